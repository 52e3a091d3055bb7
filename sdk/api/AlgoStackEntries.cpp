// The stacking entries of the algorithm family.
#include "ApiFrame.h"
#include "FrameReceive.h"

extern "C" {

KVRX_API int KVRXAlgo_StackInitialize(kvrx_handle_t iHandle) {
  return kvrx::HandleEntry(L"KVRXAlgo_StackInitialize", iHandle,
                           [](CQORCamDevice& dev) { return dev.StackerInitialize(); });
}

KVRX_API int KVRXAlgo_StackNextFrame(kvrx_handle_t iHandle, uint8_t* pFrameData, uint32_t* pSize,
                                     uint32_t uiTimeoutMS) {
  const wchar_t* kName = L"KVRXAlgo_StackNextFrame";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, uiTimeoutMS= %d\n", kName, iHandle,
                  static_cast<int>(uiTimeoutMS));
  // The receive reads up to *pSize bytes into the buffer and reports through
  // *pSize: the same checks as the plain receive.
  if (pFrameData == nullptr || pSize == nullptr) return -1;
  if (*pSize == 0) return 0;
  int iResult = -1;
  try {
    iResult = kvrx::FSTATIC_DoReceiveRawFrame(iHandle, pFrameData, pSize, uiTimeoutMS);
    if (iResult >= 0) {
      bool bReserved = false;
      const int iStacked = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) {
        bReserved = true;
        return dev.StackerNextFrame(pFrameData, *pSize);
      });
      // A device gone meanwhile leaves the frame received but not added.
      if (bReserved) iResult = iStacked;
    }
  } catch (...) {
    iResult = -1;
  }
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXAlgo_StackFinish(kvrx_handle_t iHandle, uint16_t** ppLowImage, uint16_t** ppHighImage,
                                  uint32_t* pImageSize, uint8_t** ppMetaData, uint32_t* pMetaDataSize) {
  return kvrx::HandleEntry(L"KVRXAlgo_StackFinish", iHandle, [&](CQORCamDevice& dev) {
    return dev.StackerFinish(ppLowImage, ppHighImage, pImageSize, ppMetaData, pMetaDataSize);
  });
}

KVRX_API int KVRXAlgo_StackDeinitialize(kvrx_handle_t iHandle) {
  const wchar_t* kName = L"KVRXAlgo_StackDeinitialize";
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, kName, iHandle);
  kvrx::CallReserved(iHandle, [](CQORCamDevice& dev) { return dev.StackerDeinitialize(); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, 0);
  return 0;
}

}  // extern "C"
