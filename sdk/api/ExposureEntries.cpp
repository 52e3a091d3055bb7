// The exposure entries of the control family. The API orders the arguments
// (exposure, frame delay, immediate); the camera takes (exposure, immediate,
// frame delay).
#include "ApiFrame.h"

namespace {
constexpr const wchar_t* kLeavingHandleText = L"%s: LEAVING: iHandle= 0x%x, iResult= %d\n";
// The %llx placeholder needs unsigned long long, while uint64_t is unsigned long on some
// platforms, so both setters cast the two times before the variadic call.
constexpr const wchar_t* kSetEnteredText =
    L"%s: ENTERED: iHandle= 0x%x, uiExposureTime= 0x%llx, uiFrameDelay= 0x%llx, bImmediate= %s\n";
}  // namespace

extern "C" {

KVRX_API int KVRXCtrl_GetExposure(kvrx_handle_t iHandle, uint64_t* pExposureTime, uint64_t* pFrameDelay,
                                  bool* pImmediate) {
  const wchar_t* kName = L"KVRXCtrl_GetExposure";
  KVRXDebug_Write(
      KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, pExposureTime= 0x%p, pFrameDelay= 0x%p, pImmediate= 0x%p\n", kName,
      iHandle, static_cast<void*>(pExposureTime), static_cast<void*>(pFrameDelay), static_cast<void*>(pImmediate));
  // All three outputs are required, even from a caller that wants one value. A null pointer ends
  // the call after the ENTERED line, before the device is asked.
  if (pExposureTime == nullptr || pFrameDelay == nullptr || pImmediate == nullptr) return -1;
  // The last two pointers change places on the way to the camera. Their types differ, so a wrong
  // order would not compile here.
  const int iResult = kvrx::CallReserved(
      iHandle, [&](CQORCamDevice& dev) { return dev.GetExposure(pExposureTime, pImmediate, pFrameDelay); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: iHandle= 0x%x, *pExposureTime= 0x%x, iResult= %d\n", kName, iHandle,
                  static_cast<unsigned>(*pExposureTime), iResult);
  return iResult;
}

KVRX_API int KVRXCtrl_SetExposure(kvrx_handle_t iHandle, uint64_t uiExposureTime, uint64_t uiFrameDelay,
                                  bool bImmediate) {
  const wchar_t* kName = L"KVRXCtrl_SetExposure";
  KVRXDebug_Write(KVRXDEBUG_TRACE, kSetEnteredText, kName, iHandle, static_cast<unsigned long long>(uiExposureTime),
                  static_cast<unsigned long long>(uiFrameDelay), kvrx::BoolTextUpper(bImmediate));
  // A wrong order would compile here, since bool and uint64_t convert to each other: a frame delay
  // of 1000 passed second would become true, and an immediate flag of true would become a delay of
  // 1.
  const int iResult = kvrx::CallReserved(
      iHandle, [&](CQORCamDevice& dev) { return dev.SetExposure(uiExposureTime, bImmediate, uiFrameDelay); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeavingHandleText, kName, iHandle, iResult);
  return iResult;
}

KVRX_API int KVRXCtrl_SetExposureEx(kvrx_handle_t iHandle, uint64_t uiExposureTime, uint64_t uiFrameDelay,
                                    bool bImmediate, uint64_t* pActualExposure, uint64_t* pActualFrameDelay) {
  const wchar_t* kName = L"KVRXCtrl_SetExposureEx";
  KVRXDebug_Write(KVRXDEBUG_TRACE, kSetEnteredText, kName, iHandle, static_cast<unsigned long long>(uiExposureTime),
                  static_cast<unsigned long long>(uiFrameDelay), kvrx::BoolTextUpper(bImmediate));
  // Setting and reading back share one callback and so one reservation of the device, which keeps
  // another reserved call from coming between them.
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) {
    const int iSet = dev.SetExposure(uiExposureTime, bImmediate, uiFrameDelay);
    // With neither value wanted, the read-back is skipped and the result of the set is returned.
    if (pActualExposure == nullptr && pActualFrameDelay == nullptr) return iSet;
    // The camera's read-back needs all three outputs; the caller may want
    // only one of the two values, so both are read into locals first.
    uint64_t ullExposure = 0;
    uint64_t ullFrameDelay = 0;
    bool bActualImmediate = false;
    const int iRead = dev.GetExposure(&ullExposure, &bActualImmediate, &ullFrameDelay);
    // After a failed read the caller's variables keep their old contents; the zeros of the locals
    // are not copied out.
    if (iRead >= 0) {
      if (pActualExposure != nullptr) *pActualExposure = ullExposure;
      if (pActualFrameDelay != nullptr) *pActualFrameDelay = ullFrameDelay;
    }
    return iRead;
  });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeavingHandleText, kName, iHandle, iResult);
  return iResult;
}

}  // extern "C"
