// The auxiliary IO family of the C API: the four pins and the exposure-active output.
#include "ApiFrame.h"

extern "C" {

// A handle holds the slot in its low byte and a counter above it: 0x302 is slot 2, counter 3. Once
// that slot has been reused under another counter, the old handle gets -1 instead of the new
// device's pins.
KVRX_API int KVRXAuxIO_GetPin(kvrx_handle_t iHandle, KVRXAUXIO eAuxIO, KVRXAUXIO_DIR* pDirection,
                              KVRXAUXIO_STATE* pState) {
  const wchar_t* kName = L"KVRXAuxIO_GetPin";
  // The enum and the pointers are cast because the trace call is variadic: %d needs an int and %p
  // a void pointer.
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, eAuxIO= %d, pDirection= 0x%p, pState= 0x%p\n", kName,
                  iHandle, static_cast<int>(eAuxIO), static_cast<void*>(pDirection), static_cast<void*>(pState));
  // Only the direction pointer is required here; pState goes to the camera as given. This refusal
  // returns before any reservation, so its trace shows ENTERED without LEAVING.
  if (pDirection == nullptr) return -1;
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.AuxIOGetPin(eAuxIO, pDirection, pState); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

// Direction and state go down in one camera call, so no other thread can use the device between
// the two.
KVRX_API int KVRXAuxIO_SetPin(kvrx_handle_t iHandle, KVRXAUXIO eAuxIO, KVRXAUXIO_DIR eDirection,
                              KVRXAUXIO_STATE eState) {
  const wchar_t* kName = L"KVRXAuxIO_SetPin";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, eAuxIO= %d, eDirection= %d, eState= %d\n", kName,
                  iHandle, static_cast<int>(eAuxIO), static_cast<int>(eDirection), static_cast<int>(eState));
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.AuxIOSetPin(eAuxIO, eDirection, eState); });
  // The reservation has already been given back here, so writing the trace does not hold up other
  // callers of the device.
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

// Type and polarity are read under a single reservation, so they belong together. A later set
// reserves again, and another thread may change them in between.
KVRX_API int KVRXAuxIO_GetExposureActiveType(kvrx_handle_t iHandle, KVRXAUXIO eAuxIO, KVRXAUXIO_EXPACTIVETYPE* pType,
                                             bool* pPolarity) {
  const wchar_t* kName = L"KVRXAuxIO_GetExposureActiveType";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, pType= 0x%p\n", kName, iHandle,
                  static_cast<void*>(pType));
  const int iResult = kvrx::CallReserved(
      iHandle, [&](CQORCamDevice& dev) { return dev.AuxIOGetExposureActiveType(eAuxIO, pType, pPolarity); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXAuxIO_SetExposureActiveType(kvrx_handle_t iHandle, KVRXAUXIO eAuxIO, KVRXAUXIO_EXPACTIVETYPE eType,
                                             bool bPolarity) {
  const wchar_t* kName = L"KVRXAuxIO_SetExposureActiveType";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, eType= %d\n", kName, iHandle, static_cast<int>(eType));
  const int iResult = kvrx::CallReserved(
      iHandle, [&](CQORCamDevice& dev) { return dev.AuxIOSetExposureActiveType(eAuxIO, eType, bPolarity); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

}  // extern "C"
