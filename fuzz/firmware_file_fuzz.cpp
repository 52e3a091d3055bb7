// Drives the programmer's firmware-file check with arbitrary file heads: for
// every firmware type the check of the file on disk must agree with the
// check of its first bytes and size, and never read past them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "QorFlasherTables.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::string g_File;

using qor::AcceptsFirmwareHeader;
using qor::CheckFirmwareFile;
using qor::FileCheck;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_File =
      std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/kvrx_fwcheck_" + std::to_string(getpid());
  std::atexit([] { unlink(g_File.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::FILE* f = std::fopen(g_File.c_str(), "wb");
  if (f == nullptr) return 0;
  const bool bWritten = std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !bWritten) return 0;
  for (int iType = -1; iType <= 10; ++iType) {
    std::string text;
    const FileCheck eCheck = CheckFirmwareFile(iType, g_File, &text);
    if (size < 4) {
      Check(eCheck == FileCheck::ShortRead);
    } else {
      const uint8_t head[4] = {data[0], data[1], data[2], data[3]};
      Check(eCheck == (AcceptsFirmwareHeader(iType, head, size) ? FileCheck::Accepted : FileCheck::WrongFormat));
    }
  }
  return 0;
}
