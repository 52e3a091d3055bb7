// Drives the reference-frame file reader with arbitrary DSNU and PRNU files:
// the first byte says where the DSNU file ends and the PRNU file starts in
// the rest (0 no DSNU file, 255 no PRNU file). Reading must never crash nor
// allocate for more pixels than the files hold; on success the planes cover
// the geometry and merge an image of that size, on failure none is left.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "HWMergeReferenceFrames.h"
#include "ScratchFiles.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::string g_DsnuPath;
std::string g_PrnuPath;
std::wstring g_Dsnu;
std::wstring g_Prnu;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_DsnuPath = kvrxfuzz::ScratchPath("hwmerge", ".dsnu");
  g_PrnuPath = kvrxfuzz::ScratchPath("hwmerge", ".prnu");
  g_Dsnu = kvrxfuzz::Wide(g_DsnuPath);
  g_Prnu = kvrxfuzz::Wide(g_PrnuPath);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const size_t rest = size - 1;
  const size_t split = data[0] == 255 ? rest : rest * data[0] / 255;
  const bool haveDsnu = data[0] != 0;
  const bool havePrnu = data[0] != 255;
  if (haveDsnu) Check(kvrxfuzz::WriteFile(g_DsnuPath, data + 1, split));
  if (havePrnu) Check(kvrxfuzz::WriteFile(g_PrnuPath, data + 1 + split, rest - split));

  CHWMergeReferenceFrames merge;
  ref_frames_t rf{};
  const int result = merge.CreateReferenceFrames(haveDsnu ? g_Dsnu.c_str() : nullptr,
                                                 havePrnu ? g_Prnu.c_str() : nullptr, 1.5, 1.0, &rf);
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
  std::remove(g_DsnuPath.c_str());
  std::remove(g_PrnuPath.c_str());
  return 0;
}
