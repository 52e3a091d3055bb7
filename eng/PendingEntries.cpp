// Entries the programmer calls whose work is not in this build yet: each one
// says so in the log and fails, so that no caller takes it for done.
#include "QeltFrame.h"
#include "qeltkit.h"

namespace {

int NotAvailable(const wchar_t* pName) {
  KVRXDebug_Write(qelt::QELT_LOG_ERROR, L"%s: ERROR: not available in this build\n", pName);
  return -1;
}

}  // namespace

QELT_API int QELTVQKelp_Initialize(progress_callback_t) { return NotAvailable(L"QELTVQKelp_Initialize"); }
QELT_API int QELTVQKelp_ProgramFile(int, wchar_t*) { return NotAvailable(L"QELTVQKelp_ProgramFile"); }
QELT_API int QELTVQKelp_VerifyFile(int, wchar_t*) { return NotAvailable(L"QELTVQKelp_VerifyFile"); }
QELT_API int QELTVQKelp_GetErrorInfo(int, uint8_t*, uint8_t*, uint32_t*) {
  return NotAvailable(L"QELTVQKelp_GetErrorInfo");
}
// The host card's driver information comes with the host card's transport.
QELT_API int QELTPCIE_GetHostDriverInfo(int, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*,
                                        uint32_t*, uint32_t*) {
  return NotAvailable(L"QELTPCIE_GetHostDriverInfo");
}
