// The non-volatile storage family of the C API: a range of the camera's store
// read into, or written from, the caller's buffer.
#include "ApiFrame.h"

namespace {
// Moves a byte range between the camera's non-volatile store and the caller's buffer. Both entries
// trace their arguments with this one format, reject a null buffer, then call the device through
// kvrx::CallReserved and return its result.
constexpr const wchar_t* kNVEnteredText = L"%s: ENTERED: iHandle= 0x%x,uiOffset= %d, pData= %p, uiLength= %d\n";
}  // namespace

extern "C" {

KVRX_API int KVRXNV_ReadNVStorage(kvrx_handle_t iHandle, uint32_t uiOffset, uint8_t* pData, uint32_t uiLength) {
  const wchar_t* kName = L"KVRXNV_ReadNVStorage";
  // The casts match the %d fields and affect the trace only: an offset of 0x80000000 is shown as
  // -2147483648 while the device still gets the unsigned value.
  KVRXDebug_Write(KVRXDEBUG_TRACE, kNVEnteredText, kName, iHandle, static_cast<int>(uiOffset),
                  static_cast<void*>(pData), static_cast<int>(uiLength));
  if (pData == nullptr) return -1;
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.ReadNVData(uiOffset, pData, uiLength); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXNV_WriteNVStorage(kvrx_handle_t iHandle, uint32_t uiOffset, uint8_t* pData, uint32_t uiLength) {
  const wchar_t* kName = L"KVRXNV_WriteNVStorage";
  KVRXDebug_Write(KVRXDEBUG_TRACE, kNVEnteredText, kName, iHandle, static_cast<int>(uiOffset),
                  static_cast<void*>(pData), static_cast<int>(uiLength));
  // Placed after the trace, so a refused write is still visible as an ENTERED line without a
  // LEAVING line.
  if (pData == nullptr) return -1;
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SaveNVData(uiOffset, pData, uiLength); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

}  // extern "C"
