// The capture controls of the sensor, control and frame-acknowledge families
// of the C API: external trigger, burst mode, the camera and host frame-buffer
// bypass, sensor training and frame acknowledgement.
#include "ApiFrame.h"

namespace {
// Takes name, handle and result in that order. kvrx::kLeavingText is used here with name and
// result only, so the two texts cannot be swapped without changing the arguments.
constexpr const wchar_t* kLeavingHandleText = L"%s: LEAVING: iHandle= 0x%x, iResult= %d\n";
// Placed in eTriggerType before the device is asked; finding it afterwards together with an error
// means the device call did not fill the field.
constexpr uint32_t kTriggerTypeUnset = 2;
}  // namespace

extern "C" {

// Reads the trigger settings into *pInfo. The fields hold usable settings only when the result is
// not negative; otherwise they may still be the presets below.
KVRX_API int KVRXCtrl_GetExternalTriggerEnable(kvrx_handle_t iHandle, ext_trigger_info_t* pInfo) {
  const wchar_t* kName = L"KVRXCtrl_GetExternalTriggerEnable";
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, kName, iHandle);
  if (pInfo == nullptr) return -1;
  // The LEAVING line prints these three fields whether or not the call succeeded, so they need
  // defined values first.
  pInfo->eTriggerType = kTriggerTypeUnset;
  pInfo->bEnable = false;
  pInfo->bSingleFramePerTrigger = false;
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetExternalTriggerEnable(pInfo); });
  KVRXDebug_Write(
      KVRXDEBUG_TRACE,
      L"%s: LEAVING: iHandle= 0x%x, bEnable= %s, bSingleFramePerTrigger= %s, eTriggerType= %d, iResult= %d\n", kName,
      iHandle, kvrx::BoolText(pInfo->bEnable), kvrx::BoolText(pInfo->bSingleFramePerTrigger),
      static_cast<int>(pInfo->eTriggerType), iResult);
  return iResult;
}

// pInfo is passed on as given, and uiFrameCount goes to the device with it although the log lines
// do not show it.
KVRX_API int KVRXCtrl_SetExternalTriggerEnable(kvrx_handle_t iHandle, uint32_t uiFrameCount,
                                               ext_trigger_info_t* pInfo) {
  const wchar_t* kName = L"KVRXCtrl_SetExternalTriggerEnable";
  // Checked before the ENTERED line, which reads three fields through pInfo. A null pointer thus
  // returns -1 without any trace output.
  if (pInfo == nullptr) return -1;
  KVRXDebug_Write(KVRXDEBUG_TRACE,
                  L"%s: ENTERED: iHandle= 0x%x,  eTriggerType= %d, bEnable= %s, bSingleFramePerTrigger= %s\n", kName,
                  iHandle, static_cast<int>(pInfo->eTriggerType), kvrx::BoolText(pInfo->bEnable),
                  kvrx::BoolText(pInfo->bSingleFramePerTrigger));
  const int iResult = kvrx::CallReserved(
      iHandle, [&](CQORCamDevice& dev) { return dev.SetExternalTriggerEnable(uiFrameCount, pInfo); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeavingHandleText, kName, iHandle, iResult);
  return iResult;
}

// The preset here is true, where the training and buffer bypass getters use false. After a failed
// call *pEnable may still say true, so the caller has to look at the result before the flag.
KVRX_API int KVRXCtrl_GetBurstModeEnable(kvrx_handle_t iHandle, bool* pEnable) {
  const wchar_t* kName = L"KVRXCtrl_GetBurstModeEnable";
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, kName, iHandle);
  // Comes after the ENTERED line, which does not touch pEnable, so a null pointer shows in the
  // trace as an ENTERED without a LEAVING.
  if (pEnable == nullptr) return -1;
  *pEnable = true;
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetBurstModeEnable(pEnable); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: iResult= %d, pEnable= %s\n", kName, iResult,
                  kvrx::BoolText(*pEnable));
  return iResult;
}

// The value in the LEAVING line is the one requested, not one read back from the camera; iResult
// tells whether the device took it.
KVRX_API int KVRXCtrl_SetBurstModeEnable(kvrx_handle_t iHandle, bool bEnable) {
  const wchar_t* kName = L"KVRXCtrl_SetBurstModeEnable";
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, kName, iHandle);
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SetBurstModeEnable(bEnable); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: iResult= %d, bEnable= %s\n", kName, iResult, kvrx::BoolText(bEnable));
  return iResult;
}

// Reads the camera and host flags in one device call. Both pointers are required: if either is
// null, the entry returns -1 before writing to the other.
KVRX_API int KVRXCtrl_GetCameraBufferBypass(kvrx_handle_t iHandle, bool* pCameraBypassEnable, bool* pHostBypassEnable) {
  const wchar_t* kName = L"KVRXCtrl_GetCameraBufferBypass";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, pCameraBypassEnable= 0x%p, pHostBypassEnable= 0x%p\n",
                  kName, iHandle, static_cast<void*>(pCameraBypassEnable), static_cast<void*>(pHostBypassEnable));
  if (pCameraBypassEnable == nullptr || pHostBypassEnable == nullptr) return -1;
  *pCameraBypassEnable = false;  // shown by the line below whatever the call does
  *pHostBypassEnable = false;
  // The camera flag comes first and the host flag second, here and in SetDDRBypass. Both are of
  // type bool, so the compiler would not notice a swap.
  const int iResult = kvrx::CallReserved(
      iHandle, [&](CQORCamDevice& dev) { return dev.GetDDRBypass(pCameraBypassEnable, pHostBypassEnable); });
  KVRXDebug_Write(KVRXDEBUG_TRACE,
                  L"%s: LEAVING: iHandle= 0x%x, *pCameraBypassEnable= %s, *pHostBypassEnable= %s, iResult= %d\n", kName,
                  iHandle, kvrx::BoolText(*pCameraBypassEnable), kvrx::BoolText(*pHostBypassEnable), iResult);
  return iResult;
}

// Sets both flags together; there is no entry here for one alone. To change only the host flag,
// read both with KVRXCtrl_GetCameraBufferBypass and pass the camera flag back as it was.
KVRX_API int KVRXCtrl_SetCameraBufferBypass(kvrx_handle_t iHandle, bool bCameraBypassEnable, bool bHostBypassEnable) {
  const wchar_t* kName = L"KVRXCtrl_SetCameraBufferBypass";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, bCameraBypassEnable= %s, bHostBypassEnable= %s\n",
                  kName, iHandle, kvrx::BoolText(bCameraBypassEnable), kvrx::BoolText(bHostBypassEnable));
  const int iResult = kvrx::CallReserved(
      iHandle, [&](CQORCamDevice& dev) { return dev.SetDDRBypass(bCameraBypassEnable, bHostBypassEnable); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeavingHandleText, kName, iHandle, iResult);
  return iResult;
}

KVRX_API int KVRXSensor_GetTrainingEnable(kvrx_handle_t iHandle, bool* pEnable) {
  const wchar_t* kName = L"KVRXSensor_GetTrainingEnable";
  // Stands before the ENTERED line, unlike in KVRXCtrl_GetBurstModeEnable, so a null pointer
  // leaves no trace output.
  if (pEnable == nullptr) return -1;
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, kName, iHandle);
  *pEnable = false;  // shown by the line below whatever the call does
  // The lambda captures by reference. That works because its result is needed for iResult, so it
  // has run before this entry's parameters go away.
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetTrainingEnable(pEnable); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: iHandle= 0x%x, *pEnable= %s, iResult= %d\n", kName, iHandle,
                  kvrx::BoolText(*pEnable), iResult);
  return iResult;
}

// The ENTERED line shows only the requested state; the handle appears in the LEAVING line, so both
// are needed to match a call to its camera.
KVRX_API int KVRXSensor_SetTrainingEnable(kvrx_handle_t iHandle, bool bOn) {
  const wchar_t* kName = L"KVRXSensor_SetTrainingEnable";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: bOn= %s\n", kName, kvrx::BoolText(bOn));
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SetTrainingEnable(bOn); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeavingHandleText, kName, iHandle, iResult);
  return iResult;
}

// Differs from the other getters here: *pEnable is not preset, and the LEAVING line prints only
// the result. After an error the flag may still be what the caller had in it.
KVRX_API int KVRXFAck_GetEnable(kvrx_handle_t iHandle, bool* pEnable) {
  const wchar_t* kName = L"KVRXFAck_GetEnable";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, pEnable= 0x%p\n", kName, iHandle,
                  static_cast<void*>(pEnable));
  if (pEnable == nullptr) return -1;
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.FAckGetEnable(pEnable); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

// The requested state is logged on entry, through BoolTextUpper where the other setters here use
// BoolText, so a search of the trace must allow for both spellings.
KVRX_API int KVRXFAck_SetEnable(kvrx_handle_t iHandle, bool bEnable) {
  const wchar_t* kName = L"KVRXFAck_SetEnable";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, bEnable= %s\n", kName, iHandle,
                  kvrx::BoolTextUpper(bEnable));
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.FAckSetEnable(bEnable); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

// With no pointer to check and no value to preset or print, this entry can leave the whole frame
// to HandleEntry and supply only its name, the handle and the device call. An entry that gains an
// output parameter has to be written out like the getters above.
KVRX_API int KVRXFAck_FrameAcknowledge(kvrx_handle_t iHandle) {
  return kvrx::HandleEntry(L"KVRXFAck_FrameAcknowledge", iHandle,
                           [](CQORCamDevice& dev) { return dev.FAckFrameAcknowledge(); });
}

// Takes no frame number: which frame is meant is up to the device object, so the caller can only
// name the camera.
KVRX_API int KVRXFAck_FrameResend(kvrx_handle_t iHandle) {
  return kvrx::HandleEntry(L"KVRXFAck_FrameResend", iHandle, [](CQORCamDevice& dev) { return dev.FAckFrameResend(); });
}

// The handle selects the device whose FAckFlushImageQueue is run, and that method's result is what
// the lambda reports. Nothing is captured, as the call has no arguments.
KVRX_API int KVRXFAck_FlushImageQueue(kvrx_handle_t iHandle) {
  return kvrx::HandleEntry(L"KVRXFAck_FlushImageQueue", iHandle,
                           [](CQORCamDevice& dev) { return dev.FAckFlushImageQueue(); });
}

}  // extern "C"
