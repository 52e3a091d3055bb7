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

// The host card's driver information comes with the host card's transport.
QELT_API int QELTPCIE_GetHostDriverInfo(int, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*,
                                        uint32_t*, uint32_t*) {
  return NotAvailable(L"QELTPCIE_GetHostDriverInfo");
}
