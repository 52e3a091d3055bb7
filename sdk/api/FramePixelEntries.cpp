// The frame family of the C API, readout part: pixel format, test image,
// tracking area, and the sensor's scan direction.
#include "ApiFrame.h"

extern "C" {

// Gives C callers access to pixel format, test image, tracking area, scan direction and a byte
// range of non-volatile storage. Each entry turns its arguments into one CQORCamDevice method
// call, wrapped in a lambda that kvrx::CallReserved runs for the handle, and returns that result
// unchanged. Trace lines surround the call, and the entries keep no state of their own between
// calls. Where an entry checks its pointers, a null gives -1 before CallReserved is reached.
KVRX_API int KVRXFrame_GetPixelFormat(kvrx_handle_t iHandle, KVRX_PIXEL_FORMAT* pPixelDepth, uint32_t* pPixelLSB) {
  const wchar_t* kName = L"KVRXFrame_GetPixelFormat";
  // Only pPixelDepth is mandatory here. A null pPixelLSB is not rejected and goes to the device's
  // GetPixelFormat as it is.
  if (pPixelDepth == nullptr) return -1;
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, pPixelDepth= 0x%p, pPixelLSB= 0x%p\n", kName, iHandle,
                  static_cast<void*>(pPixelDepth), static_cast<void*>(pPixelLSB));
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetPixelFormat(pPixelDepth, pPixelLSB); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

// Neither pointer is tested or read in this entry: the trace prints the addresses only, and the
// device method receives both as given. How a null pointer or a short count is answered is
// therefore decided there.
KVRX_API int KVRXFrame_GetSupportedPixelFormats(kvrx_handle_t iHandle, KVRX_PIXEL_FORMAT* pPixelDepth,
                                                uint32_t* pCount) {
  const wchar_t* kName = L"KVRXFrame_GetSupportedPixelFormats";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, pPixelDepth= 0x%p, pPixelLSB= 0x%p\n", kName, iHandle,
                  static_cast<void*>(pPixelDepth), static_cast<void*>(pCount));
  const int iResult = kvrx::CallReserved(
      iHandle, [&](CQORCamDevice& dev) { return dev.GetSupportedPixelFormats(pPixelDepth, pCount); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

// Format and LSB are applied by one device call, so a caller that wants to change just one must
// pass the current value of the other, which KVRXFrame_GetPixelFormat can supply.
KVRX_API int KVRXFrame_SetPixelFormat(kvrx_handle_t iHandle, KVRX_PIXEL_FORMAT pixFormat, uint32_t uiPixelLSB) {
  const wchar_t* kName = L"KVRXFrame_SetPixelFormat";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, pixFormat= 0x%x, uiPixelLSB= 0x%x\n", kName, iHandle,
                  static_cast<uint32_t>(pixFormat), uiPixelLSB);
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SetPixelFormat(pixFormat, uiPixelLSB); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXFrame_GetTestImageEnable(kvrx_handle_t iHandle, bool* pEnable, KVRXTESTIMAGETYPE* pFormat) {
  const wchar_t* kName = L"KVRXFrame_GetTestImageEnable";
  // This trace may run ahead of the null check because %p prints the addresses without following
  // them; printing the values here would need the check first.
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, pEnable= %p, pFormat= %p\n", kName, iHandle,
                  static_cast<void*>(pEnable), static_cast<void*>(pFormat));
  if (pEnable == nullptr || pFormat == nullptr) return -1;
  *pEnable = false;
  *pFormat = KVRX_TESTIMAGE_COLUMN;
  // Both outputs already hold defaults, false and KVRX_TESTIMAGE_COLUMN, so a call that fails
  // before the device writes them leaves defined values. The result decides whether they describe
  // the camera.
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetTestImageEnable(pEnable, pFormat); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

// eFormat is passed on even when bEnable is false, so a caller switching the test image off still
// has to supply a value.
KVRX_API int KVRXFrame_SetTestImageEnable(kvrx_handle_t iHandle, bool bEnable, KVRXTESTIMAGETYPE eFormat) {
  const wchar_t* kName = L"KVRXFrame_SetTestImageEnable";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, bEnable= %s, eFormat= 0x%x\n", kName, iHandle,
                  kvrx::BoolText(bEnable), static_cast<uint32_t>(eFormat));
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SetTestImageEnable(bEnable, eFormat); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

// The two rows are forwarded in the order given, with no comparison or range check at this level;
// the returned code is the caller's only word on whether they were accepted. The number of
// tracking frames is set separately through KVRXFrame_SetTrackingAreaEnable.
KVRX_API int KVRXFrame_SetTrackingArea(kvrx_handle_t iHandle, uint32_t uiStartRow, uint32_t uiEndRow) {
  const wchar_t* kName = L"KVRXFrame_SetTrackingArea";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, uiStartRow= 0x%x, uiEndRow= 0x%x\n", kName, iHandle,
                  uiStartRow, uiEndRow);
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SetTrackingArea(uiStartRow, uiEndRow); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

// There is no bool despite the name: the frame count is the only setting, and 0 is forwarded like
// any other number.
KVRX_API int KVRXFrame_SetTrackingAreaEnable(kvrx_handle_t iHandle, uint32_t uiNumTrackingFrames) {
  const wchar_t* kName = L"KVRXFrame_SetTrackingAreaEnable";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, uiNumTrackingFrames= 0x%x\n", kName, iHandle,
                  uiNumTrackingFrames);
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SetTrackingAreaEnable(uiNumTrackingFrames); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXSensor_GetScanDirection(kvrx_handle_t iHandle, bool* pHInverted, bool* pVInverted) {
  const wchar_t* kName = L"KVRXSensor_GetScanDirection";
  // Both pointers are required, even for a caller that wants one axis, because the LEAVING trace
  // reads through both of them after the device call.
  if (pHInverted == nullptr || pVInverted == nullptr) return -1;
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, kName, iHandle);
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetScanDirection(pHInverted, pVInverted); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: *pHInverted= 0x%x, *pVInverted=0x%x, iResult= %d \n", kName,
                  *pHInverted ? 1u : 0u, *pVInverted ? 1u : 0u, iResult);
  return iResult;
}

// Both axes are written by one call. To flip just one, read the pair with
// KVRXSensor_GetScanDirection first and pass the other value back unchanged.
KVRX_API int KVRXSensor_SetScanDirection(kvrx_handle_t iHandle, bool bHInverted, bool bVInverted) {
  const wchar_t* kName = L"KVRXSensor_SetScanDirection";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, bHInverted= %s, bVInverted= %s\n", kName, iHandle,
                  kvrx::BoolTextUpper(bHInverted), kvrx::BoolTextUpper(bVInverted));
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SetScanDirection(bHInverted, bVInverted); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXNV_ReadNVStorage(kvrx_handle_t iHandle, uint32_t uiOffset, uint8_t* pData, uint32_t uiLength) {
  const wchar_t* kName = L"KVRXNV_ReadNVStorage";
  // Returns ahead of the trace, so a call with a null buffer leaves no line at all.
  if (pData == nullptr) return -1;
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x,uiOffset= %d, pData= %p, uiLength= %d\n", kName,
                  iHandle, uiOffset, static_cast<void*>(pData), uiLength);
  // uiLength is the only statement of the buffer's size, so pData must have room for that many
  // bytes. Offset and length are not checked here.
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.ReadNVData(uiOffset, pData, uiLength); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXNV_WriteNVStorage(kvrx_handle_t iHandle, uint32_t uiOffset, uint8_t* pData, uint32_t uiLength) {
  const wchar_t* kName = L"KVRXNV_WriteNVStorage";
  if (pData == nullptr) return -1;
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x,uiOffset= %d, pData= %p, uiLength= %d\n", kName,
                  iHandle, uiOffset, static_cast<void*>(pData), uiLength);
  // The write goes to the device method SaveNVData, with pData as the source holding at least
  // uiLength bytes. The parameter is not const, so callers with read-only data need a copy or a
  // cast.
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SaveNVData(uiOffset, pData, uiLength); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

}  // extern "C"
