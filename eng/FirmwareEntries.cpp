// USB-controller firmware and serial number: one EEPROM object per call.
#include <memory>

#include "CCypressEEInterface.h"
#include "QeltEntry.h"
#include "QeltFrame.h"
#include "qeltkit.h"

namespace {

using qelt::QELT_LOG_ERROR;

// Frame of the firmware entries: it checks the arguments, makes the EEPROM object, gives it the
// callback and runs fn. The object lives until fn returns. pArgument is just tested for null; fn
// captures the real pointer itself.
template <typename Fn>
int WithEEPROM(int iHandle, const wchar_t* pName, const void* pArgument, progress_callback_t pCallback, Fn&& fn) {
  if (iHandle < 0 || pArgument == nullptr) {
    KVRXDebug_Write(QELT_LOG_ERROR, L"%s: ERROR: invalid handle or argument\n", pName);
    return -1;
  }
  return qelt::Boundary([&] {
    auto pEE = std::make_unique<CCypressEEInterface>();
    // Set before fn runs, so that the operation has its callback from the start.
    pEE->SetProgressCallback(pCallback);
    return fn(*pEE);
  });
}

}  // namespace

// ProgramDeviceFW reports by number, negative for failure, while the verify and upload methods are
// tested as true or false; the entries reduce both to 0 or -1.
QELT_API int QELTCam_ProgramFW(int iHandle, wchar_t* pPath, progress_callback_t pCallback) {
  return WithEEPROM(iHandle, L"QELTCam_ProgramFW", pPath, pCallback,
                    [&](CCypressEEInterface& ee) { return ee.ProgramDeviceFW(iHandle, pPath) >= 0 ? 0 : -1; });
}

QELT_API int QELTCam_VerifyFW(int iHandle, wchar_t* pPath, progress_callback_t pCallback) {
  return WithEEPROM(iHandle, L"QELTCam_VerifyFW", pPath, pCallback,
                    [&](CCypressEEInterface& ee) { return ee.VerifyDeviceFW(iHandle, pPath) ? 0 : -1; });
}

QELT_API int QELTCam_UploadFW(int iHandle, wchar_t* pPath, progress_callback_t pCallback) {
  return WithEEPROM(iHandle, L"QELTCam_UploadFW", pPath, pCallback,
                    [&](CCypressEEInterface& ee) { return ee.UploadDeviceFW(iHandle, pPath) ? 0 : -1; });
}
