// The image facade: output file names, and the software merge of a camera's
// facade as settings change from frame to frame: regions below row 0, other
// sizes and gains, and reference frames a caller loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "AlgoFrames.h"
#include "CAlgo.h"
#include "DeviceGainTables.h"
#include "UnpackedBuffers.h"

namespace {

constexpr uint32_t kGSense4040 = 0x01004040;

TEST(AlgoOutputNames, BaseIsCutAtTheLastDotOfTheLastComponent) {
  struct Case {
    const wchar_t* path;
    const char* suffix;
    const char* extension;
    const char* name;
  };
  const Case cases[] = {
      {L"/data/frame.raw", "_LOW", ".fit", "/data/frame_LOW.fit"},
      {L"/data/frame", "", ".fit", "/data/frame.fit"},
      {L"/data/frame.x.raw", "_MERGED", ".tiff", "/data/frame.x_MERGED.tiff"},
      {L"/data/dir.x/frame", "_HIGH", ".fit", "/data/dir.x/frame_HIGH.fit"},  // a dotted folder is no extension
      {L"dir.x\\frame", "_LOW", ".tiff", "dir.x/frame_LOW.tiff"},             // either separator
      {L"../out/frame", "", ".fit", "../out/frame.fit"},
      {L"/home/u/.cache/frame.raw", "_LOW", ".fit", "/home/u/.cache/frame_LOW.fit"},
      {L"frame", "_LOW", ".fit", "frame_LOW.fit"},
      {L"/data/caf\u00e9.raw", "", ".fit", "/data/caf\xc3\xa9.fit"},
  };
  CAlgo algo;
  for (const Case& c : cases) {
    std::string name;
    ASSERT_EQ(algo.MakeOutputFileName(c.path, c.suffix, c.extension, &name), 0) << c.name;
    EXPECT_EQ(name, c.name);
  }
}

TEST(AlgoOutputNames, PathThatDoesNotFitTheBufferIsRefused) {
  CAlgo algo;
  std::string name = "untouched";
  const std::wstring fits(2047, L'a');
  EXPECT_EQ(algo.MakeOutputFileName(fits.c_str(), "", ".fit", &name), 0);
  EXPECT_EQ(name.size(), 2047u + 4);
  // 2,048 bytes leave no room for the terminator; a 2-byte character at the
  // end must not be cut in half either.
  EXPECT_EQ(algo.MakeOutputFileName(std::wstring(2048, L'a').c_str(), "", ".fit", &name), -1);
  EXPECT_EQ(algo.MakeOutputFileName((std::wstring(2046, L'a') + L"\u00e9").c_str(), "", ".fit", &name), -1);
}

// Unpacks and merges one frame through the facade; the low, high and merged images.
struct Merged {
  int result = -1;
  std::vector<uint16_t> low, high, merged;
};
Merged MergeThrough(CAlgo& algo, const algotest::Frame& f) {
  unpacked_images_t images{};
  images.bLowImageRequest = images.bHighImageRequest = images.bMergedImageRequest = true;
  Merged m;
  m.result = algo.MergeImage(f.bytes.data(), f.bytes.size(), &images, nullptr);
  if (m.result == 0) {
    m.low.assign(images.pLowImage, images.pLowImage + images.ulLowImagePixels);
    m.high.assign(images.pHighImage, images.pHighImage + images.ulHighImagePixels);
    m.merged.assign(images.pMergedImage, images.pMergedImage + images.ulMergedImagePixels);
  }
  kvrx::FreeUnpackedImages(&images);
  return m;
}

TEST(AlgoMergeImage, GainFramesFollowTheRegionAndTheGainsOfEachFrame) {
  CAlgo algo;
  ASSERT_EQ(algo.Initialize({kGSense4040, false}, nullptr), 0);
  struct Step {
    uint32_t w, h, startRow, ldr, hdr;
    double ratio;
  };
  // A region below row 0, a taller one further down, the full width from
  // row 0, then other gains: each merges with its own gain ratio.
  const Step steps[] = {
      {64, 8, 7, 25, 62, algotest::kRatio25To62},
      {64, 16, 300, 25, 62, algotest::kRatio25To62},
      {128, 4, 0, 25, 62, algotest::kRatio25To62},
      {128, 4, 0, 49, 49, 1.0},
      {64, 8, 4000, 25, 62, algotest::kRatio25To62},
      // Rows above the region beyond what planes could cover (a large sensor).
      {4096, 2, 17000, 25, 62, algotest::kRatio25To62},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " from row " << s.startRow << ", gains " << s.ldr << "/"
                                    << s.hdr);
    const Merged m = MergeThrough(algo, algotest::Make4040(s.w, s.h, s.startRow, true, s.ldr, s.hdr));
    ASSERT_EQ(m.result, 0);
    ASSERT_EQ(m.merged.size(), uint64_t{s.w} * s.h);
    algotest::Correction c;
    c.mulLow = algotest::Multiplicative(s.ratio);
    EXPECT_EQ(m.merged, algotest::Merge(m.low.data(), m.high.data(), m.low.size(), c));
    size_t nonZero = 0;
    for (uint16_t v : m.merged) nonZero += v != 0;
    EXPECT_GT(nonZero, m.merged.size() / 2);
  }
}

TEST(AlgoMergeImage, ReferenceFramesOfTheCallerAreKept) {
  CAlgo algo;
  ASSERT_EQ(algo.Initialize({kGSense4040, false}, nullptr), 0);
  const algotest::Frame f = algotest::Make4040(64, 8, 0, true);
  // Frames covering the region: low-gain values doubled, high-gain ones kept.
  std::vector<uint16_t> zero(64 * 8, 0), two(64 * 8, 2048), one(64 * 8, 1024);
  ref_frames_t frames{64, 8, zero.data(), zero.data(), two.data(), one.data()};
  ASSERT_EQ(algo.SetHardwareReferenceFrames(&frames, false), 0);
  for (uint32_t round = 0; round < 2; ++round) {
    const Merged m = MergeThrough(algo, round == 0 ? f : algotest::Make4040(64, 8, 0, true, 49, 49));
    ASSERT_EQ(m.result, 0);
    algotest::Correction c;
    c.mulLow = 2.0;
    EXPECT_EQ(m.merged, algotest::Merge(m.low.data(), m.high.data(), m.low.size(), c)) << round;
  }
  // A frame the caller's frames do not cover is refused, not merged to zeros.
  EXPECT_LT(MergeThrough(algo, algotest::Make4040(64, 8, 1, true)).result, 0);
}

TEST(AlgoMergeImage, NoImagesNoFrameAndABrokenFrame) {
  CAlgo algo;
  const algotest::Frame f = algotest::Make4040(64, 8, 0, true);
  EXPECT_EQ(algo.MergeImage(f.bytes.data(), f.bytes.size(), nullptr, nullptr), 0);
  unpacked_images_t images{};
  images.bLowImageRequest = images.bMergedImageRequest = true;
  EXPECT_EQ(algo.MergeImage(nullptr, 100, &images, nullptr), -1);
  // Cut short: refused, and nothing is left for the caller to free.
  EXPECT_EQ(algo.MergeImage(f.bytes.data(), f.bytes.size() - 1, &images, nullptr), -1);
  EXPECT_EQ(images.pLowImage, nullptr);
  EXPECT_EQ(images.pMergedImage, nullptr);
  // A buffer the caller gave stays the caller's.
  std::vector<uint16_t> given(64 * 8);
  images.pLowImage = given.data();
  images.ulLowBufferSize = given.size() * 2;
  EXPECT_EQ(algo.MergeImage(f.bytes.data(), f.bytes.size() - 1, &images, nullptr), -1);
  EXPECT_EQ(images.pLowImage, given.data());
  EXPECT_EQ(images.pMergedImage, nullptr);
}

// The library keeps the large buffers a caller frees for the next frames:
// whatever an earlier frame left in them, an image the unpack does not write
// comes back cleared (here the high-gain and merged images of a frame without
// HDR after an HDR frame), and the written one equals an unpack into cleared
// buffers of the caller's.
TEST(AlgoMergeImage, KeptLibraryBuffersShowNothingOfEarlierFrames) {
  CAlgo algo;
  ASSERT_EQ(algo.Initialize({kGSense4040, false}, nullptr), 0);
  const algotest::Frame hdr = algotest::Make4040(1024, 600, 0, true);
  const algotest::Frame plain = algotest::Make4040(1024, 600, 0, false, 25, 62, 2);
  for (int round = 0; round < 2; ++round) {
    const Merged first = MergeThrough(algo, hdr);
    ASSERT_EQ(first.result, 0);
    ASSERT_NE(std::count(first.high.begin(), first.high.end(), 0), static_cast<long>(first.high.size()));
    ASSERT_NE(std::count(first.merged.begin(), first.merged.end(), 0), static_cast<long>(first.merged.size()));
    const Merged second = MergeThrough(algo, plain);
    ASSERT_EQ(second.result, 0);
    EXPECT_EQ(std::count(second.high.begin(), second.high.end(), 0), static_cast<long>(second.high.size()));
    EXPECT_EQ(std::count(second.merged.begin(), second.merged.end(), 0), static_cast<long>(second.merged.size()));

    std::vector<uint16_t> low(second.low.size(), 0), high(second.low.size(), 0xAAAA);
    unpacked_images_t images{};
    images.bLowImageRequest = images.bHighImageRequest = true;
    images.pLowImage = low.data();
    images.ulLowBufferSize = low.size() * 2;
    images.pHighImage = high.data();
    images.ulHighBufferSize = high.size() * 2;
    ASSERT_EQ(algo.MergeImage(plain.bytes.data(), plain.bytes.size(), &images, nullptr), 0);
    EXPECT_EQ(second.low, low);
    EXPECT_EQ(std::count(high.begin(), high.end(), 0), static_cast<long>(high.size()));
  }
}

// The facade keeps its frame object (with its statistics and internal images)
// from frame to frame: frames of other sensors, modes and requests after one
// another give what a fresh facade gives each of them.
TEST(AlgoMergeImage, EachFrameAsAFreshFacadeGivesIt) {
  using frametest::PixelGeometry;
  using frametest::PixelSensor;
  struct Step {
    const char* name;
    PixelSensor sensor;
    uint32_t w, h;
    bool hdr, low, high, merged, statistics;
  };
  const Step steps[] = {
      {"4040 HDR, all, statistics", PixelSensor::GSense4040, 1024, 1100, true, true, true, true, true},
      {"400 HDR, all", PixelSensor::GSense400, 512, 300, true, true, true, true, false},
      {"4040, low, statistics", PixelSensor::GSense4040, 640, 480, false, true, false, false, true},
      {"4040 HDR, merged, statistics", PixelSensor::GSense4040, 1024, 1100, true, false, false, true, true},
      {"4040 HDR, low and high", PixelSensor::GSense4040, 1024, 1100, true, true, true, false, false},
      {"4040 HDR, all, statistics again", PixelSensor::GSense4040, 1024, 1100, true, true, true, true, true},
  };
  struct Got {
    int result = -1;
    std::vector<uint16_t> images[3];
    std::vector<double> histograms[3];
    double means[3] = {}, deviations[3] = {};
    uint32_t extremes[3][6] = {};
  };
  auto merge = [](CAlgo& algo, const frametest::TestFrame& f, const Step& s) {
    unpacked_images_t images{};
    images.bLowImageRequest = s.low;
    images.bHighImageRequest = s.high;
    images.bMergedImageRequest = s.merged;
    unpacked_stats_t stats{};
    image_stats_t* blocks[] = {&stats.LowImageStats, &stats.HighImageStats, &stats.MergedImageStats};
    for (image_stats_t* b : blocks) b->bRequest = s.statistics;
    Got g;
    g.result = algo.MergeImage(f.bytes.data(), f.bytes.size(), &images, &stats);
    const uint16_t* pixels[] = {images.pLowImage, images.pHighImage, images.pMergedImage};
    const uint64_t counts[] = {images.ulLowImagePixels, images.ulHighImagePixels, images.ulMergedImagePixels};
    for (int i = 0; i < 3; ++i) {
      if (pixels[i] != nullptr) g.images[i].assign(pixels[i], pixels[i] + counts[i]);
      const image_stats_t& b = *blocks[i];
      if (b.pHistogram != nullptr) g.histograms[i].assign(b.pHistogram, b.pHistogram + b.uiHistogramCount);
      g.means[i] = b.dblMean;
      g.deviations[i] = b.dblStdDev;
      const uint32_t e[] = {b.uiMinValue, b.uiMinX, b.uiMinY, b.uiMaxValue, b.uiMaxX, b.uiMaxY};
      std::copy(std::begin(e), std::end(e), g.extremes[i]);
    }
    kvrx::FreeUnpackedImages(&images);
    kvrx::FreeUnpackedStatistics(&stats);
    return g;
  };
  CAlgo kept;
  ASSERT_EQ(kept.Initialize({kGSense4040, false}, nullptr), 0);
  uint32_t number = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    PixelGeometry g;
    g.sensor = s.sensor;
    g.imageWidth = s.w;
    g.imageHeight = s.h;
    g.dataBitDepth = 12;
    g.hdr = s.hdr;
    g.postRowRefPixels = 2;
    g.preRefRows = 1;
    const frametest::TestFrame f = frametest::MakeFrame(g, number++);
    CAlgo fresh;
    ASSERT_EQ(fresh.Initialize({kGSense4040, false}, nullptr), 0);
    const Got want = merge(fresh, f, s);
    ASSERT_EQ(want.result, 0);
    const Got got = merge(kept, f, s);
    EXPECT_EQ(got.result, 0);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got.images[i], want.images[i]);
      EXPECT_EQ(got.histograms[i], want.histograms[i]);
      EXPECT_EQ(got.means[i], want.means[i]);
      EXPECT_EQ(got.deviations[i], want.deviations[i]);
      EXPECT_TRUE(std::equal(std::begin(got.extremes[i]), std::end(got.extremes[i]), std::begin(want.extremes[i])));
    }
  }
}

// A camera's frames arrive on the threads the application receives them on.
TEST(AlgoMergeImage, FramesOfOtherRegionsMergedOnTwoThreads) {
  CAlgo algo;
  ASSERT_EQ(algo.Initialize({kGSense4040, false}, nullptr), 0);
  const algotest::Frame frames[] = {algotest::Make4040(64, 8, 7, true), algotest::Make4040(32, 16, 100, true)};
  int bad[2] = {0, 0};
  auto run = [&](int t) {
    for (int i = 0; i < 20; ++i) {
      const Merged m = MergeThrough(algo, frames[(t + i) % 2]);
      algotest::Correction c;
      c.mulLow = algotest::Multiplicative(algotest::kRatio25To62);
      if (m.result != 0 || m.merged != algotest::Merge(m.low.data(), m.high.data(), m.low.size(), c)) ++bad[t];
    }
  };
  std::thread other(run, 1);
  run(0);
  other.join();
  EXPECT_EQ(bad[0] + bad[1], 0);
}

}  // namespace
