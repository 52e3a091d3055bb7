// The facade's merge settings change while another thread merges a camera's
// frames (the camera merges without its command lock): each merge sees one
// whole set of reference frames, never planes being replaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "AlgoFrames.h"
#include "CAlgo.h"
#include "UnpackedBuffers.h"

namespace {

TEST(AlgoMergeSettings, ReferenceFramesReplacedDuringMerges) {
  CAlgo algo;
  ASSERT_EQ(algo.Initialize({0x01004040, false}, nullptr), 0);
  const algotest::Frame frame = algotest::Make4040(64, 8, 0, true);
  // Two sets, both large enough for the frame: +1.0 and +2.0 on the low gain.
  constexpr uint32_t w = 4096, h = 32;
  std::vector<uint16_t> add[2] = {std::vector<uint16_t>(w * h, 8), std::vector<uint16_t>(w * h, 16)};
  hw_merge_enables_t lowOnly{true, 0, 1};
  algo.SetHardwareMergeEnables(lowOnly);

  std::vector<uint16_t> zero(w * h, 0), one(w * h, 1024);
  auto load = [&](int set) {
    ref_frames_t frames{w, h - static_cast<uint32_t>(set) * 8, add[set].data(), zero.data(), one.data(), one.data()};
    return algo.SetHardwareReferenceFrames(&frames, false);
  };
  ASSERT_EQ(load(0), 0);

  int bad = 0;
  std::thread merging([&] {
    for (int i = 0; i < 40; ++i) {
      unpacked_images_t images{};
      images.bLowImageRequest = images.bMergedImageRequest = true;
      const int iResult = algo.MergeImage(frame.bytes.data(), frame.bytes.size(), &images, nullptr);
      if (iResult != 0 || images.pMergedImage == nullptr || images.pLowImage == nullptr) {
        ++bad;
      } else {
        // One offset for the whole image: the set it was merged with.
        const int offset = images.pMergedImage[0] - images.pLowImage[0];
        for (uint64_t k = 0; k < images.ulMergedImagePixels; ++k) {
          const int want = std::min(images.pLowImage[k] + offset, 4096);
          if ((offset != 1 && offset != 2) || images.pMergedImage[k] != want) {
            ++bad;
            break;
          }
        }
      }
      kvrx::FreeUnpackedImages(&images);
    }
  });
  for (int i = 1; i <= 40; ++i) {
    EXPECT_EQ(load(i % 2), 0);
    algo.SetHardwareMergeThresholds(static_cast<uint16_t>(3000 + i), 64);
  }
  merging.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
