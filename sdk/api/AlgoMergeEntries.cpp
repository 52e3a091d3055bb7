// The hardware-merge entries of the algorithm family: enables, thresholds and
// reference frames, through the camera's merge controls.
#include "ApiFrame.h"

extern "C" {

// The lambda may capture by reference because HandleEntry runs it before returning. The camera's
// result comes back unchanged; -1 also stands for a handle that could not be reserved or an
// exception.
KVRX_API int KVRXAlgo_GetHardwareMergeEnables(kvrx_handle_t iHandle, hw_merge_enables_t* pEnables) {
  return kvrx::HandleEntry(L"KVRXAlgo_GetHardwareMergeEnables", iHandle,
                           [&](CQORCamDevice& dev) { return dev.AlgoGetHardwareMergeEnables(pEnables); });
}

// Traces by hand because the standard entry text has room for the handle only. It therefore uses
// CallReserved, as HandleEntry would trace the call a second time.
KVRX_API int KVRXAlgo_SetHardwareMergeEnables(kvrx_handle_t iHandle, hw_merge_enables_t enables) {
  const wchar_t* kName = L"KVRXAlgo_SetHardwareMergeEnables";
  KVRXDebug_Write(KVRXDEBUG_TRACE,
                  L"%s: ENTERED: iHandle= 0x%x, bMergeEnable= %s, eMergeFormat= %d, eMergeFrames= %d\n", kName, iHandle,
                  kvrx::BoolTextUpper(enables.bMergeEnable), static_cast<int>(enables.eMergeFormat),
                  static_cast<int>(enables.eMergeFrames));
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.AlgoSetHardwareMergeEnables(enables); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXAlgo_GetHardwareMergeThresholds(kvrx_handle_t iHandle, uint16_t* pLow, uint16_t* pHigh) {
  return kvrx::HandleEntry(L"KVRXAlgo_GetHardwareMergeThresholds", iHandle,
                           [&](CQORCamDevice& dev) { return dev.AlgoGetHardwareMergeThresholds(pLow, pHigh); });
}

// Both thresholds travel in one camera call under one reservation, so another thread's call on
// this handle cannot come between them.
KVRX_API int KVRXAlgo_SetHardwareMergeThresholds(kvrx_handle_t iHandle, uint16_t usLow, uint16_t usHigh) {
  return kvrx::HandleEntry(L"KVRXAlgo_SetHardwareMergeThresholds", iHandle,
                           [&](CQORCamDevice& dev) { return dev.AlgoSetHardwareMergeThresholds(usLow, usHigh); });
}

// The device stays reserved for the whole camera call, so other threads using this handle wait
// until it returns or their reservation times out.
KVRX_API int KVRXAlgo_SetHardwareMergeReferenceFrames(kvrx_handle_t iHandle, ref_frames_t* pFrames) {
  return kvrx::HandleEntry(L"KVRXAlgo_SetHardwareMergeReferenceFrames", iHandle,
                           [&](CQORCamDevice& dev) { return dev.AlgoSetHardwareReferenceFrames(pFrames); });
}

KVRX_API int KVRXAlgo_SetHardwareMergeReferenceFiles(kvrx_handle_t iHandle, const wchar_t* pDSNUFile,
                                                     const wchar_t* pPRNUFile) {
  const wchar_t* kName = L"KVRXAlgo_SetHardwareMergeReferenceFiles";
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, kName, iHandle);
  // Starts as a failure so that the refused case below still reaches the LEAVING trace and returns
  // -1.
  int iResult = -1;
  // One null name is allowed and is passed on as null: with only pPRNUFile given, the camera call
  // still runs. With both null, the device is never reserved.
  if (pDSNUFile == nullptr && pPRNUFile == nullptr) {
    KVRXDebug_Write(KVRXDEBUG_ERROR,
                    L"%s: Both file name pointers are NULL.  At least one must point to a valid file name.\n", kName);
  } else {
    iResult = kvrx::CallReserved(
        iHandle, [&](CQORCamDevice& dev) { return dev.AlgoSetHardwareReferenceFiles(pDSNUFile, pPRNUFile); });
  }
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

}  // extern "C"
