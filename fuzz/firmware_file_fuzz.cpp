// Drives the programmer's firmware-file check with arbitrary file heads: for
// every firmware type the check of the file on disk must agree with the
// check of its first bytes and size, and never read past them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "QorFlasherTables.h"
#include "ScratchFiles.h"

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
  g_File = kvrxfuzz::ScratchPath("fwcheck");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  if (!kvrxfuzz::WriteFile(g_File, data, size)) return 0;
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
