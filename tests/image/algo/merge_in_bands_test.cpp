// HDR pairs merged by the unpack's own bands, each band merging (and
// counting) the rows it has just unpacked: the images, the merged output with
// its header and the statistics of all three are those of the merge that
// follows the whole unpack, and a merge refused in bands fails as that one does.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../frame/frame_support.h"
#include "Frame.h"
#include "HWMergeReferenceFrames.h"
#include "PlainStatistics.h"

namespace {

using namespace frametest;

// The same merge, handed only whole images.
class WholeImagesMerge : public CHWMergeReferenceFrames {
 public:
  bool MergesInPieces() const override { return false; }
};

struct Case {
  const char* name;
  PixelSensor sensor;
  uint32_t w, h, pre, post, preRows, postRows;
  uint32_t format;  // 0 raw, 1 TIFF
  bool statistics;
  bool planes;  // reference planes rather than uniform values
};

struct Result {
  int result = -1;
  std::vector<uint16_t> low, high;
  std::vector<uint8_t> merged;  // the whole buffer, header and padding included
  std::vector<double> histograms[3];
  image_stats_t stats[3] = {};
};

PixelGeometry GeometryOf(const Case& c) {
  PixelGeometry g;
  g.sensor = c.sensor;
  g.imageWidth = c.w;
  g.imageHeight = c.h;
  g.dataBitDepth = 12;
  g.hdr = true;
  g.preRowRefPixels = c.pre;
  g.postRowRefPixels = c.post;
  g.preRefRows = c.preRows;
  g.postRefRows = c.postRows;
  return g;
}

// Unpacks and merges the frame into buffers of the caller (marked, so that
// anything left unwritten shows), with merge as the facade sets it up.
Result UnpackAndMerge(const TestFrame& f, CHWMergeReferenceFrames& merge, const Case& c, uint32_t referenceRows) {
  const Binned b(f.geometry);
  const double step = c.planes ? 1.0 / 1024 : 0.0;
  Result r;
  if (merge.CreateReferenceFramesFromValues(b.W, referenceRows, 0.0, 0.5, 12.0, 1.0, 3, 10, 0.0, step, nullptr) != 0) {
    ADD_FAILURE() << "no reference frames";
    return r;
  }
  merge.MetaData() = f.record;
  merge.SetHardwareMergeEnables(hw_merge_enables_t{true, c.format, 0});
  std::unique_ptr<IFrame> frame(IFrame::CreateFromMetaData(f.record));
  frame->Initialize(f.record, f.bytes.data(), f.bytes.size(), &merge);
  frame->SetStatisticsEnable(c.statistics);

  const uint64_t n = b.Frame();
  r.low.assign(n, 0xAAAA);
  r.high.assign(n, 0xAAAA);
  r.merged.assign(2 * n + 4096, 0xAA);
  unpacked_images_t images{};
  images.bLowImageRequest = images.bHighImageRequest = images.bMergedImageRequest = true;
  images.pLowImage = r.low.data();
  images.ulLowBufferSize = 2 * n;
  images.pHighImage = r.high.data();
  images.ulHighBufferSize = 2 * n;
  images.pMergedImage = reinterpret_cast<uint16_t*>(r.merged.data());
  images.ulMergedBufferSize = r.merged.size();
  r.result = frame->UnpackAndMerge(&images);
  if (c.statistics) {
    for (int i = 0; i < 3; ++i) {
      r.histograms[i].assign(65535, -1.0);
      r.stats[i].pHistogram = r.histograms[i].data();
      r.stats[i].uiHistogramCount = 65535;
    }
    frame->GetLowStatistics(&r.stats[0]);
    frame->GetHighStatistics(&r.stats[1]);
    frame->GetMergedStatistics(&r.stats[2]);
  }
  return r;
}

void ExpectSame(const Result& got, const Result& want) {
  EXPECT_EQ(got.result, want.result);
  EXPECT_EQ(got.low, want.low);
  EXPECT_EQ(got.high, want.high);
  EXPECT_EQ(got.merged, want.merged);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i == 0 ? "low" : i == 1 ? "high" : "merged");
    teststats::ExpectSameFigures(got.stats[i], want.stats[i]);
    EXPECT_EQ(got.histograms[i], want.histograms[i]);
  }
}

TEST(MergeInBands, SameImagesHeadersAndStatisticsAsTheMergeAfterTheUnpack) {
  using S = PixelSensor;
  // Frames large enough for bands (with statistics for the widest count),
  // with rows that do not come in whole groups of the bands' merge, and one
  // of a single band; TIFF headers are laid out once the pixels are merged.
  const Case cases[] = {
      {"4040, statistics", S::GSense4040, 2048, 2049, 0, 2, 2, 1, 0, true, false},
      {"4040, TIFF, planes", S::GSense4040, 2048, 2049, 0, 2, 2, 1, 1, false, true},
      {"4040, TIFF, statistics, planes", S::GSense4040, 1100, 1003, 0, 2, 1, 2, 1, true, true},
      {"400, statistics", S::GSense400, 1100, 1000, 4, 0, 0, 0, 0, true, false},
      {"400, TIFF", S::GSense400, 2048, 2050, 4, 0, 0, 0, 1, false, false},
      {"4040, one band, statistics", S::GSense4040, 64, 10, 0, 2, 2, 1, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestFrame f = MakeFrame(GeometryOf(c), 3);
    // The region starts at row 7 of the sensor: the planes reach below it.
    const uint32_t rows = Binned(f.geometry).H + 7;
    CHWMergeReferenceFrames inBands;
    WholeImagesMerge after;
    const Result got = UnpackAndMerge(f, inBands, c, rows);
    const Result want = UnpackAndMerge(f, after, c, rows);
    ASSERT_EQ(want.result, 0);
    ExpectSame(got, want);
  }
}

// Reference frames that do not reach the region's last row: the merge is
// refused, the merged image cleared, and the low and high images still given.
TEST(MergeInBands, RefusedMergeFailsAsAfterTheUnpack) {
  const Case c{"4040", PixelSensor::GSense4040, 2048, 1000, 0, 2, 2, 1, 0, true, false};
  const TestFrame f = MakeFrame(GeometryOf(c), 3);
  CHWMergeReferenceFrames inBands;
  WholeImagesMerge after;
  const uint32_t rows = Binned(f.geometry).H;  // 7 rows short
  const Result got = UnpackAndMerge(f, inBands, c, rows);
  const Result want = UnpackAndMerge(f, after, c, rows);
  EXPECT_EQ(want.result, -1);
  ExpectSame(got, want);
  EXPECT_EQ(got.low, ExpectedImage(f, 0, got.low.size()));
}

}  // namespace
