// The sensor family of the C API: capabilities, scan direction, gain, HDR,
// black level, readout configuration and samples per pixel.
#include <cstring>

#include "ApiFrame.h"

namespace {

using kvrx::BoolTextUpper;
using kvrx::CallReserved;
using kvrx::kEnteredText;
using kvrx::kLeavingText;

// Forwards sensor queries and settings from C callers to the camera behind a handle. Each entry
// point passes CallReserved a lambda that makes one device call, and the int it gets back becomes
// the caller's result. Trace lines bracket that call: ENTERED shows the inputs and LEAVING shows
// the result, in some getters with the value read. Arguments refused by an early return give -1
// before the device is involved and leave no LEAVING line. The functions keep no state between
// calls, and getters hand back data through the caller's pointers.
constexpr const wchar_t* kLeavingSpacedText = L"%s: LEAVING: iResult= %d \n";
// Differs from the text above in the comma after LEAVING and in the missing space before the
// newline. A log search for "LEAVING:" therefore misses the entry points that use this one.
constexpr const wchar_t* kLeavingCommaText = L"%s: LEAVING, iResult= %d\n";

// Only the low-gain and the high-gain table exist.
bool IsGainTable(KVRXGAINTABLE eTable) { return static_cast<uint32_t>(eTable) <= KVRX_GAINTABLE_HIGH; }

}  // namespace

extern "C" {

// Passes the caller's buffer and length straight to the device, with no local copy in between.
KVRX_API int KVRXSensor_GetCapabilityList(kvrx_handle_t iHandle, uint32_t* pCap, uint32_t* pCapLength) {
  const wchar_t* kName = L"KVRXSensor_GetCapabilityList";
  // Both pointers must be valid even when the device call fails, because the LEAVING line reads
  // *pCapLength whatever the result. The test stands before the ENTERED line, so a null argument
  // leaves no trace at all.
  if (pCap == nullptr || pCapLength == nullptr) return -1;
  KVRXDebug_Write(KVRXDEBUG_TRACE, kEnteredText, kName, iHandle);
  const int iResult =
      CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetDeviceCapabilities(pCap, pCapLength); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: iHandle= 0x%x, pCap= 0x%p, *pCapLength= 0x%x, iResult= %d\n", kName,
                  iHandle, static_cast<void*>(pCap), *pCapLength, iResult);
  return iResult;
}

// ---- Scan direction ----------------------------------------------------------

KVRX_API int KVRXSensor_GetScanDirection(kvrx_handle_t iHandle, bool* pHInverted, bool* pVInverted) {
  // Reads into local flags first and copies them out afterwards, so the caller's variables keep
  // their old values when CallReserved returns without running the lambda.
  const wchar_t* kName = L"KVRXSensor_GetScanDirection";
  if (pHInverted == nullptr || pVInverted == nullptr) return -1;
  KVRXDebug_Write(KVRXDEBUG_TRACE, kEnteredText, kName, iHandle);
  // The trace shows the flags this call wrote, never a caller's unwritten ones;
  // the caller gets them once the device was reached.
  bool bH = false, bV = false;
  // The result code alone cannot tell a device that was never reached from one whose own call
  // failed, so the lambda records that it ran.
  bool bReached = false;
  const int iResult = CallReserved(iHandle, [&](CQORCamDevice& dev) {
    bReached = true;
    return dev.GetScanDirection(&bH, &bV);
  });
  // Tests for reaching the device, not for success. If the device call fails after the lambda has
  // started, the caller still receives the local flags, which are false unless the call changed
  // them.
  if (bReached) {
    *pHInverted = bH;
    *pVInverted = bV;
  }
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: *pHInverted= 0x%x, *pVInverted=0x%x, iResult= %d \n", kName,
                  static_cast<unsigned>(bH), static_cast<unsigned>(bV), iResult);
  return iResult;
}

// Both directions are set in one device call, so a caller who wants to change just one should read
// the current pair first and pass the other back.
KVRX_API int KVRXSensor_SetScanDirection(kvrx_handle_t iHandle, bool bHInverted, bool bVInverted) {
  const wchar_t* kName = L"KVRXSensor_SetScanDirection";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, bHInverted= %s, bVInverted= %s\n", kName, iHandle,
                  BoolTextUpper(bHInverted), BoolTextUpper(bVInverted));
  const int iResult =
      CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SetScanDirection(bHInverted, bVInverted); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeavingText, kName, iResult);
  return iResult;
}

// ---- Gain ------------------------------------------------------------------------

KVRX_API int KVRXSensor_GetGainIndex(kvrx_handle_t iHandle, KVRXGAINTABLE eTable, uint32_t* pGainIndex) {
  // The table is traced as a number before it is checked, so a refused value can still be seen in
  // the log.
  const wchar_t* kName = L"KVRXSensor_GetGainIndex";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, eTable= 0x%x\n", kName, iHandle,
                  static_cast<unsigned>(eTable));
  // IsGainTable compares as unsigned, so one test covers both ends of the range: a table of -1
  // becomes 0xFFFFFFFF, lies above KVRX_GAINTABLE_HIGH and is refused. The null test must come
  // before the LEAVING line, which dereferences pGainIndex.
  if (!IsGainTable(eTable) || pGainIndex == nullptr) return -1;
  const int iResult = CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetGainIndex(eTable, pGainIndex); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: *pGainIndex= 0x%x, iResult= %d\n", kName, *pGainIndex, iResult);
  return iResult;
}

KVRX_API int KVRXSensor_SetGainIndex(kvrx_handle_t iHandle, KVRXGAINTABLE eTable, uint32_t uiGainIndex) {
  const wchar_t* kName = L"KVRXSensor_SetGainIndex";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, eTable= 0x%x, uiGainIndex= 0x%x\n", kName, iHandle,
                  static_cast<unsigned>(eTable), uiGainIndex);
  // Only the table is checked here; the gain index goes to the device as the caller gave it.
  if (!IsGainTable(eTable)) return -1;
  const int iResult = CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SetGainIndex(eTable, uiGainIndex); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeavingText, kName, iResult);
  return iResult;
}

// pNumEntries is read on entry for the trace and then handed to the device, so the caller must set
// it before the call.
KVRX_API int KVRXSensor_GetGainTable(kvrx_handle_t iHandle, KVRXGAINTABLE eTable, gain_value_t* pGainValues,
                                     uint32_t* pNumEntries) {
  const wchar_t* kName = L"KVRXSensor_GetGainTable";
  // This line runs before the null test below, so it guards its own read of pNumEntries and shows
  // 0 for a null pointer. A 0 in the log can therefore mean either a null pointer or a count of
  // zero.
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, eTable= 0x%x, pGainValues= 0x%p, *pNumEntries= 0x%x\n",
                  kName, iHandle, static_cast<unsigned>(eTable), static_cast<void*>(pGainValues),
                  pNumEntries != nullptr ? *pNumEntries : 0u);
  if (!IsGainTable(eTable) || pGainValues == nullptr || pNumEntries == nullptr) return -1;
  const int iResult =
      CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetGainTable(eTable, pGainValues, pNumEntries); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeavingSpacedText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXSensor_SetAnalogGain(kvrx_handle_t iHandle, int iGainValue) {
  const wchar_t* kName = L"KVRXSensor_SetAnalogGain";
  // The gain is signed, but the trace prints its bit pattern: -1 appears as 0xffffffff. The device
  // receives the signed value unchanged.
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, iGainValue= 0x%x\n", kName, iHandle,
                  static_cast<unsigned>(iGainValue));
  const int iResult = CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SetAnalogGain(iGainValue); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeavingText, kName, iResult);
  return iResult;
}

// ---- HDR and high gain only -----------------------------------------------------

KVRX_API int KVRXSensor_GetHDREnable(kvrx_handle_t iHandle, KVRXHDR* pEnable) {
  const wchar_t* kName = L"KVRXSensor_GetHDREnable";
  // Prints the pointer itself and not what it points to, which is why this can run ahead of the
  // null test.
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, pEnable= %p\n", kName, iHandle,
                  static_cast<void*>(pEnable));
  // Past this test the output is preset to off, so the caller and the LEAVING line get a defined
  // value even when the device is never reached. A failed call can thus look like HDR off; the
  // result code tells the two apart.
  if (pEnable == nullptr) return -1;
  *pEnable = KVRX_HDR_OFF;
  const int iResult = CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetHDREnable(pEnable); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING, *pEnable= %d, iResult= %d\n", kName, static_cast<int>(*pEnable),
                  iResult);
  return iResult;
}

KVRX_API int KVRXSensor_SetHDREnable(kvrx_handle_t iHandle, KVRXHDR eHDREnable) {
  const wchar_t* kName = L"KVRXSensor_SetHDREnable";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, eHDREnable= %d\n", kName, iHandle,
                  static_cast<int>(eHDREnable));
  // The setting is forwarded without a range check in this function.
  const int iResult = CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SetHDREnable(eHDREnable); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXSensor_GetHighGainOnlyEnable(kvrx_handle_t iHandle, bool* pHighGainOnly) {
  const wchar_t* kName = L"KVRXSensor_GetHighGainOnlyEnable";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, pHighGainOnly= %p\n", kName, iHandle,
                  static_cast<void*>(pHighGainOnly));
  // As in the HDR getter, the output is preset once the pointer is known to be good, so a failed
  // call that writes nothing leaves false there and not the caller's old value.
  if (pHighGainOnly == nullptr) return -1;
  *pHighGainOnly = false;
  const int iResult = CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetHighGainOnlyMode(pHighGainOnly); });
  // This line leaves out the value that was read; the log shows just the result code for this
  // getter.
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeavingCommaText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXSensor_SetHighGainOnlyEnable(kvrx_handle_t iHandle, bool bHighGainOnly) {
  const wchar_t* kName = L"KVRXSensor_SetHighGainOnlyEnable";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, pHighGainOnly= %s\n", kName, iHandle,
                  BoolTextUpper(bHighGainOnly));
  const int iResult = CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SetHighGainOnlyMode(bHighGainOnly); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeavingCommaText, kName, iResult);
  return iResult;
}

// ---- Black level and black sun ---------------------------------------------------

KVRX_API int KVRXSensor_GetBlackLevelAdjust(kvrx_handle_t iHandle, KVRXBLACKADJUSTCHAN eChan, uint32_t* pAdjustValue) {
  const wchar_t* kName = L"KVRXSensor_GetBlackLevelAdjust";
  // Needed before the device call and also for the LEAVING line, which reads the value back
  // through the pointer. Standing ahead of the ENTERED line, it refuses a null pointer silently.
  if (pAdjustValue == nullptr) return -1;
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, eChan= %d\n", kName, iHandle, static_cast<int>(eChan));
  // The channel is not checked here, unlike the gain table in the gain functions; it reaches the
  // device as given.
  const int iResult =
      CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetBlackLevelAdjust(eChan, pAdjustValue); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: *pAdjustValue= 0x%x, iResult= %d\n", kName, *pAdjustValue, iResult);
  return iResult;
}

KVRX_API int KVRXSensor_SetBlackLevelAdjust(kvrx_handle_t iHandle, KVRXBLACKADJUSTCHAN eChan, uint32_t uiAdjustValue) {
  const wchar_t* kName = L"KVRXSensor_SetBlackLevelAdjust";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, eChan= %d, uiAdjustValue= 0x%x\n", kName, iHandle,
                  static_cast<int>(eChan), uiAdjustValue);
  const int iResult =
      CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SetBlackLevelAdjust(eChan, uiAdjustValue); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXSensor_GetBlackSunAdjust(kvrx_handle_t iHandle, KVRXBLACKADJUSTCHAN eChan, uint32_t* pAdjustValue) {
  const wchar_t* kName = L"KVRXSensor_GetBlackSunAdjust";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, eChan= %d\n", kName, iHandle, static_cast<int>(eChan));
  // Unlike the black level getter, this one refuses a null pointer after the ENTERED line, so such
  // a call shows in the log as an ENTERED without a LEAVING.
  if (pAdjustValue == nullptr) return -1;
  const int iResult =
      CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetBlackSunAdjust(eChan, pAdjustValue); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: *pAdjustValue= 0x%x, iResult= %d\n", kName, *pAdjustValue, iResult);
  return iResult;
}

KVRX_API int KVRXSensor_SetBlackSunAdjust(kvrx_handle_t iHandle, KVRXBLACKADJUSTCHAN eChan, uint32_t uiAdjustValue) {
  const wchar_t* kName = L"KVRXSensor_SetBlackSunAdjust";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, eChan= %d, uiAdjustValue= 0x%x\n", kName, iHandle,
                  static_cast<int>(eChan), uiAdjustValue);
  const int iResult =
      CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SetBlackSunAdjust(eChan, uiAdjustValue); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeavingText, kName, iResult);
  return iResult;
}

// ---- Readout configuration and samples per pixel ------------------------------------

KVRX_API int KVRXSensor_GetReadoutConfiguration(kvrx_handle_t iHandle, KVRXSENSREADCFG* pReadCfg) {
  const wchar_t* kName = L"KVRXSensor_GetReadoutConfiguration";
  // Must precede the preset to 0 that follows, which writes through the pointer. That preset also
  // gives the LEAVING line a defined value if the device writes nothing.
  if (pReadCfg == nullptr) return -1;
  *pReadCfg = static_cast<KVRXSENSREADCFG>(0);
  KVRXDebug_Write(KVRXDEBUG_TRACE, kEnteredText, kName, iHandle);
  const int iResult =
      CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetSensorReadoutConfiguration(pReadCfg); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: *pReadCfg=0x%x, iResult= %d \n", kName,
                  static_cast<unsigned>(*pReadCfg), iResult);
  return iResult;
}

KVRX_API int KVRXSensor_SetReadoutConfiguration(kvrx_handle_t iHandle, KVRXSENSREADCFG eReadCfg) {
  const wchar_t* kName = L"KVRXSensor_SetReadoutConfiguration";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x eReadCfg= 0x%x\n", kName, iHandle,
                  static_cast<unsigned>(eReadCfg));
  // The configuration is passed on as one value, without checking or splitting it here.
  const int iResult =
      CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SetSensorReadoutConfiguration(eReadCfg); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeavingSpacedText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXSensor_GetSamplesPerPixel(kvrx_handle_t iHandle, KVRXCMS* pSamplesPerPixel) {
  const wchar_t* kName = L"KVRXSensor_GetSamplesPerPixel";
  // The output is not preset here, unlike in the readout configuration getter, so the caller
  // should rely on it only after a successful result.
  if (pSamplesPerPixel == nullptr) return -1;
  KVRXDebug_Write(KVRXDEBUG_TRACE, kEnteredText, kName, iHandle);
  const int iResult =
      CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetSamplesPerPixel(pSamplesPerPixel); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: *pSamplesPerPixel=0x%x, iResult= %d \n", kName,
                  static_cast<unsigned>(*pSamplesPerPixel), iResult);
  return iResult;
}

KVRX_API int KVRXSensor_SetSamplesPerPixel(kvrx_handle_t iHandle, KVRXCMS eSamplesPerPixel) {
  const wchar_t* kName = L"KVRXSensor_SetSamplesPerPixel";
  // A C caller may pass any int; it is shown, and checked, as one.
  uint32_t uiValue = 0;
  // The copy below takes exactly four bytes, so the build must stop if the enumeration ever has
  // another size.
  static_assert(sizeof(uiValue) == sizeof(eSamplesPerPixel));
  // Copies the raw bytes so that the argument is not first read as an enumeration. An int of -1
  // from a C caller arrives as 0xFFFFFFFF, which is above KVRX_CMS_2 and gives -1 without a device
  // call.
  std::memcpy(&uiValue, &eSamplesPerPixel, sizeof(uiValue));
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x eSamplesPerPixel= 0x%x\n", kName, iHandle, uiValue);
  // A value the camera refuses anyway (the same -1) is never loaded as the
  // enumeration, which cannot hold a negative one.
  const int iResult = uiValue > KVRX_CMS_2 ? -1 : CallReserved(iHandle, [&](CQORCamDevice& dev) {
    // The cast back happens only for values from 0 to KVRX_CMS_2, because the test above has
    // already turned away the rest.
    return dev.SetSamplesPerPixel(static_cast<KVRXCMS>(uiValue));
  });
  // Reached for a refused value too, so here, unlike with the early returns elsewhere, a bad
  // argument still leaves a LEAVING line with -1.
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeavingSpacedText, kName, iResult);
  return iResult;
}

}  // extern "C"
