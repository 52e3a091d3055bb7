// Drives the reference-frame file reader with arbitrary DSNU and PRNU files:
// the first byte says where the DSNU file ends and the PRNU file starts in
// the rest (0 no DSNU file, 255 no PRNU file). Reading must never crash nor
// allocate for more pixels than the files hold; on success the planes cover
// the geometry and merge an image of that size, on failure none is left.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "HWMergeReferenceFrames.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool WriteAll(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  static const std::string base = "/tmp/kvrx-hwmerge-fuzz-" + std::to_string(::getpid());
  static const std::string dsnuPath = base + ".dsnu";
  static const std::string prnuPath = base + ".prnu";
  const size_t rest = size - 1;
  const size_t split = data[0] == 255 ? rest : rest * data[0] / 255;
  const bool haveDsnu = data[0] != 0;
  const bool havePrnu = data[0] != 255;
  if (haveDsnu) Check(WriteAll(dsnuPath, data + 1, split));
  if (havePrnu) Check(WriteAll(prnuPath, data + 1 + split, rest - split));
  const std::wstring dsnu = Wide(dsnuPath), prnu = Wide(prnuPath);

  CHWMergeReferenceFrames merge;
  ref_frames_t rf{};
  const int result =
      merge.CreateReferenceFrames(haveDsnu ? dsnu.c_str() : nullptr, havePrnu ? prnu.c_str() : nullptr, 1.5, 1.0, &rf);
  if (result == 0) {
    const uint64_t n = uint64_t{rf.uiWidth} * rf.uiHeight;
    Check(n > 0 && 4 * n <= rest);
    Check(rf.pAdditiveLowGain && rf.pAdditiveHighGain && rf.pMultiplicativeLowGain && rf.pMultiplicativeHighGain);
    std::vector<uint16_t> out(n);
    Check(merge.MergeFrames(rf.pAdditiveLowGain, rf.pMultiplicativeHighGain, reinterpret_cast<uint8_t*>(out.data()),
                            n) == 0);
    Check(merge.MergeFrames(rf.pAdditiveLowGain, rf.pAdditiveLowGain, reinterpret_cast<uint8_t*>(out.data()), n + 1) ==
          -1);
  } else {
    Check(rf.pAdditiveLowGain == nullptr && rf.pMultiplicativeHighGain == nullptr && !merge.HasFrames());
  }
  CHWMergeReferenceFrames::FreeRefFrames(&rf);
  std::remove(dsnuPath.c_str());
  std::remove(prnuPath.c_str());
  return 0;
}
