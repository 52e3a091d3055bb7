// The frame family of the C API: image area, reference rows, dummy pixels,
// frame type and the frame size.
#include "ApiFrame.h"

namespace {
// Reference rows come in pairs and fit the camera's 12-bit fields.
constexpr uint32_t kReferenceRowsMax = 4094;
}  // namespace

extern "C" {

// The return value carries the frame size itself, so there is no separate status to test; callers
// have to tell a size from an error code by its value.
KVRX_API int KVRXFrame_ComputeFrameSize(kvrx_handle_t iHandle) {
  const wchar_t* kName = L"KVRXFrame_ComputeFrameSize";
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, kName, iHandle);
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.ComputeFrameSize(); });
  // The result is passed twice because the format shows it in decimal and in hex: 4096 appears as
  // 4096 (0x1000), and an error of -1 as -1 (0xffffffff).
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: frame size %d (0x%x)\n", kName, iResult, iResult);
  return iResult;
}

// Unlike KVRXFrame_ComputeFrameSize, the dimensions leave through the two pointers and the return
// value is the call's result code. That code is returned but does not appear in the LEAVING line.
KVRX_API int KVRXFrame_ComputeFrameSizePixels(kvrx_handle_t iHandle, uint32_t* pWidth, uint32_t* pHeight) {
  const wchar_t* kName = L"KVRXFrame_ComputeFrameSizePixels";
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, kName, iHandle);
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.ComputeFrameSizePixels(pWidth, pHeight); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING\n", kName);
  return iResult;
}

KVRX_API int KVRXFrame_GetDummyPixelEnable(kvrx_handle_t iHandle, bool* pEnable) {
  const wchar_t* kName = L"KVRXFrame_GetDummyPixelEnable";
  // Must stay ahead of the preset below, which writes through the pointer. A null pointer returns
  // without any trace.
  if (pEnable == nullptr) return -1;
  // The flag is preset before it is traced: the caller's may be unwritten.
  *pEnable = false;
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, *pEnable= %s\n", kName, iHandle,
                  kvrx::BoolText(*pEnable));
  // If the call ends before the device method writes the flag, the caller reads the preset false,
  // so the result has to be checked before false is taken as the camera's setting.
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetDummyPixelEnable(pEnable); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXFrame_SetDummyPixelEnable(kvrx_handle_t iHandle, bool bEnable) {
  const wchar_t* kName = L"KVRXFrame_SetDummyPixelEnable";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, bEnable= %s\n", kName, iHandle,
                  kvrx::BoolText(bEnable));
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SetDummyPixelEnable(bEnable); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

// Both counts are fetched together, so a caller interested in one still has to supply both
// pointers. The trace prints the addresses and not the values, since the caller's variables may
// not be set yet; they are not preset here either.
KVRX_API int KVRXFrame_GetFrameReferenceRows(kvrx_handle_t iHandle, uint32_t* pPreRows, uint32_t* pPostRows) {
  const wchar_t* kName = L"KVRXFrame_GetFrameReferenceRows";
  if (pPreRows == nullptr || pPostRows == nullptr) return -1;
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, pPreRows= 0x%p, pPostRows= 0x%p\n", kName, iHandle,
                  static_cast<void*>(pPreRows), static_cast<void*>(pPostRows));
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetFrameReferenceRows(pPreRows, pPostRows); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXFrame_SetFrameReferenceRows(kvrx_handle_t iHandle, uint32_t uiPreRows, uint32_t uiPostRows) {
  const wchar_t* kName = L"KVRXFrame_SetFrameReferenceRows";
  // Traced ahead of the range check, so rejected values still show up in the trace, as an ENTERED
  // line with no LEAVING line after it.
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, uiPreRows= 0x%x, uiPostRows= 0x%x\n", kName, iHandle,
                  uiPreRows, uiPostRows);
  // Each count must be even and at most 4094; the largest 12-bit value, 4095, is odd, which makes
  // 4094 the highest usable one. For example 0 and 4094 pass, 3 fails the low-bit test and 4096
  // fails the limit. One bad count rejects the pair before the device is called, so neither is
  // applied alone.
  if (uiPreRows > kReferenceRowsMax || uiPostRows > kReferenceRowsMax || (uiPreRows & 1) != 0 ||
      (uiPostRows & 1) != 0) {
    return -1;
  }
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SetFrameReferenceRows(uiPreRows, uiPostRows); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

// The type is preset to KVRX_FRAME_TYPE_0 before the device call, so a failed call can leave that
// value behind; only the result tells it from a type that was really read.
KVRX_API int KVRXFrame_GetFrameType(kvrx_handle_t iHandle, KVRX_FRAME_TYPE* pType) {
  const wchar_t* kName = L"KVRXFrame_GetFrameType";
  if (pType == nullptr) return -1;
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, kName, iHandle);
  *pType = KVRX_FRAME_TYPE_0;
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetFrameType(pType); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXFrame_SetFrameType(kvrx_handle_t iHandle, KVRX_FRAME_TYPE eType) {
  const wchar_t* kName = L"KVRXFrame_SetFrameType";
  // The cast gives the variadic trace call the unsigned int that %x expects. The enum value is not
  // range-checked here and goes to the device as passed.
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, eType= 0x%x\n", kName, iHandle,
                  static_cast<unsigned>(eType));
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SetFrameType(eType); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXFrame_GetImageArea(kvrx_handle_t iHandle, uint32_t* pColOffset, uint32_t* pRowOffset, uint32_t* pWidth,
                                    uint32_t* pHeight) {
  // All four outputs are required; one null pointer rejects the whole query before HandleEntry
  // runs. This entry writes no trace line itself and passes its name to HandleEntry instead.
  if (pColOffset == nullptr || pRowOffset == nullptr || pWidth == nullptr || pHeight == nullptr) return -1;
  return kvrx::HandleEntry(L"KVRXFrame_GetImageArea", iHandle, [&](CQORCamDevice& dev) {
    return dev.GetImageArea(pColOffset, pRowOffset, pWidth, pHeight);
  });
}

KVRX_API int KVRXFrame_SetImageArea(kvrx_handle_t iHandle, uint32_t uiColOffset, uint32_t uiRowOffset, uint32_t uiWidth,
                                    uint32_t uiHeight) {
  const wchar_t* kName = L"KVRXFrame_SetImageArea";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED:\n", kName);
  // An area with no columns or no rows is refused before the device is called: width 0 with height
  // 100 gives -1. Offsets of 0 are accepted, and the upper bounds are left to the device method.
  if (uiWidth == 0 || uiHeight == 0) return -1;
  // The last argument is fixed to false, so callers of the C API have no way to choose it.
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) {
    return dev.SetImageArea(uiColOffset, uiRowOffset, uiWidth, uiHeight, false);
  });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

}  // extern "C"
