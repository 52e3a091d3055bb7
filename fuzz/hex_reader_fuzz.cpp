// Drives the Intel HEX reader with arbitrary text: a file the scan accepts
// gives blocks inside its span, none larger than asked for, whose bytes add up
// to at most the span; the conversion writes exactly those bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FpgaFlash.h"
#include "HexReader.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    qelt::HexSetConsoleOutput(false);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  std::FILE* pFile = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (pFile == nullptr) return 0;
  uint32_t uiStart = 0, uiLength = 0, uiEntry = 0;
  if (qelt::hexScanImage(pFile, &uiStart, &uiLength, &uiEntry, 0, 0x1000000) == qelt::HEX_OK &&
      qelt::hexInitializeGetData(pFile) == qelt::HEX_OK) {
    const uint32_t uiBlock = size % 2 == 0 ? qelt::kHexBlockSize : qelt::kHexDataFlashBlockSize;
    uint8_t buffer[qelt::kHexDataFlashBlockSize];
    uint64_t uiTotal = 0;
    for (;;) {
      uint32_t uiAddress = 0;
      const int n = qelt::hexGetDataRecord(pFile, buffer, uiBlock, &uiAddress);
      Check(n >= 0);
      if (n == 0) break;
      Check(static_cast<uint32_t>(n) <= uiBlock);
      Check(uiAddress >= uiStart && uint64_t{uiAddress} + n <= uint64_t{uiStart} + uiLength);
      uiTotal += static_cast<uint32_t>(n);
    }
    char* pOut = nullptr;
    size_t uiOut = 0;
    std::FILE* pOutput = open_memstream(&pOut, &uiOut);
    if (pOutput != nullptr) {
      std::rewind(pFile);
      Check(qelt::mcsToBin(pFile, pOutput));
      std::fclose(pOutput);
      Check(uiOut == uiTotal);
      std::free(pOut);
    }
  }
  std::fclose(pFile);
  return 0;
}
