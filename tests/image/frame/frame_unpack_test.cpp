// Every sensor and mode: a frame packed by the simulated camera unpacks to the
// pixels its test pattern predicts, with the statistics a plain computation
// gives; short frames are refused without a byte read past their end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Frame.h"
#include "PlainStatistics.h"
#include "frame_support.h"

namespace {

using namespace frametest;

struct Case {
  const char* name;
  PixelGeometry g;
  uint32_t deviceType = 0;  // 0: chosen from the record's model
};

PixelGeometry Geo(PixelSensor s, uint32_t w, uint32_t h, uint32_t depth, bool hdr = false) {
  PixelGeometry g;
  g.sensor = s;
  g.imageWidth = w;
  g.imageHeight = h;
  g.dataBitDepth = depth;
  g.hdr = hdr;
  return g;
}

PixelGeometry Refs(PixelGeometry g, uint32_t pre, uint32_t post, uint32_t preRows, uint32_t postRows) {
  g.preRowRefPixels = pre;
  g.postRowRefPixels = post;
  g.preRefRows = preRows;
  g.postRefRows = postRows;
  return g;
}

PixelGeometry Bin(PixelGeometry g, uint32_t h, uint32_t v) {
  g.hBin = h;
  g.vBin = v;
  return g;
}

PixelGeometry Quad(PixelGeometry g, uint8_t q) {
  g.quadrants = q;
  return g;
}

PixelGeometry Cms(PixelGeometry g) {
  g.correlatedMultipleSample = true;
  return g;
}

using S = PixelSensor;
const Case kCases[] = {
    {"GSense400_12bit", Refs(Geo(S::GSense400, 61, 9, 12), 3, 5, 2, 1)},
    {"GSense400_12bit_odd", Refs(Geo(S::GSense400, 63, 11, 12), 1, 4, 3, 0)},
    {"GSense400_HDR", Refs(Geo(S::GSense400, 61, 7, 12, true), 0, 2, 2, 1)},
    {"GSense400_HDR_odd_post", Refs(Geo(S::GSense400, 40, 5, 12, true), 0, 3, 0, 2)},
    // An odd count of rows: the last row has no pair and no dummy run.
    {"GSense400_12bit_odd_rows", Refs(Geo(S::GSense400, 64, 6, 12), 0, 3, 1, 0)},
    {"GSense2020_HDR", Refs(Geo(S::GSense2020, 57, 6, 12, true), 2, 1, 1, 2)},
    {"GSense2020_12bit", Refs(Geo(S::GSense2020, 45, 8, 12), 0, 1, 2, 0)},
    {"GSense2020_CMS_13bit", Refs(Cms(Geo(S::GSense2020, 37, 5, 12)), 1, 2, 1, 1)},
    {"GSense2020_CMS_16bit", Refs(Cms(Geo(S::GSense2020, 33, 5, 16)), 0, 2, 1, 0)},
    {"GSense2020_16bit", Geo(S::GSense2020, 31, 4, 16)},
    {"GSense4040_HDR", Refs(Geo(S::GSense4040, 64, 8, 12, true), 0, 4, 2, 2)},
    {"GSense4040_HDR_binned", Bin(Refs(Geo(S::GSense4040, 65, 9, 12, true), 1, 3, 2, 3), 2, 2)},
    {"GSense4040_12bit", Refs(Geo(S::GSense4040, 50, 6, 12), 0, 0, 1, 1)},
    {"GSense4040_16bit", Refs(Geo(S::GSense4040, 30, 5, 16), 0, 2, 1, 0)},
    {"GSense6060_12bit", Refs(Geo(S::GSense6060, 47, 5, 12), 32, 24, 2, 1)},
    {"GSense6060_12bit_HDR", Refs(Geo(S::GSense6060, 48, 4, 12, true), 32, 24, 0, 0)},
    {"GSense6060_16bit", Refs(Geo(S::GSense6060, 29, 3, 16), 32, 24, 1, 1)},
    {"IMX183_16bit", Geo(S::IMX183, 41, 7, 16)},
    {"IMX183_16bit_refs", Refs(Geo(S::IMX183, 21, 5, 16), 2, 3, 1, 1)},
    {"VQ_16bit", Geo(S::VQ, 25, 6, 16), 0x850F0000u},
    {"Generic_16bit", Geo(S::Generic, 19, 4, 16)},
    // Umbral frames of one amplifier without dummy pixels or binning; the
    // camera's binned geometry has tests of its own.
    {"Umbral_UR", Quad(Geo(S::Umbral, 30, 6, 16), kvrxsim::kQuadrantUR | kvrxsim::kQuadrantLR)},
    {"Umbral_LL", Quad(Geo(S::Umbral, 30, 6, 16), kvrxsim::kQuadrantLL | kvrxsim::kQuadrantLR)},
    {"Umbral_LR", Quad(Geo(S::Umbral, 31, 5, 16), kvrxsim::kQuadrantLR)},
    // Images from a million pixels on gather their statistics on worker threads.
    {"GSense4040_HDR_large", Refs(Geo(S::GSense4040, 1040, 1010, 12, true), 0, 2, 2, 1)},
    {"GSense4040_12bit_large", Refs(Geo(S::GSense4040, 1030, 1020, 12), 1, 2, 1, 2)},
    {"GSense400_HDR_large", Refs(Geo(S::GSense400, 1030, 1020, 12, true), 0, 2, 1, 1)},
    // Binned frames in their binned sizes, as the camera sends them.
    {"GSense400_binned", Bin(Refs(Geo(S::GSense400, 63, 11, 12), 3, 4, 3, 2), 2, 3)},
    {"GSense400_HDR_binned", Bin(Refs(Geo(S::GSense400, 32, 8, 12, true), 0, 2, 0, 0), 1, 2)},
    // A binned frame carries no dummy run, however many dummy pixels are set.
    {"GSense400_HDR_binned_many_post", Bin(Refs(Geo(S::GSense400, 2, 2, 12, true), 0, 100, 0, 0), 1, 2)},
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

std::unique_ptr<IFrame> MakeFrameObject(const Case& c, const TestFrame& f) {
  if (c.deviceType != 0) {
    std::unique_ptr<IFrame> frame(IFrame::CreateByDeviceType(c.deviceType));
    frame->Initialize(f.record, nullptr, 0, nullptr);
    return frame;
  }
  return std::unique_ptr<IFrame>(IFrame::CreateFromMetaData(f.record));
}

void ExpectStats(const image_stats_t& got, const RefStats& want, const char* which) {
  SCOPED_TRACE(which);
  EXPECT_EQ(got.uiLowCut, want.lowCut);
  EXPECT_EQ(got.uiHighCut, want.highCut);
  EXPECT_NEAR(got.dblMean, want.mean, 1e-9 * std::max(1.0, want.mean));
  EXPECT_NEAR(got.dblStdDev, want.stdDev, 1e-9 * std::max(1.0, want.stdDev));
  EXPECT_EQ(got.dblMidRange, want.midRange);
  EXPECT_EQ(got.dblMode, want.mode);
  EXPECT_EQ(got.uiMaxValue, want.maxValue);
  EXPECT_EQ(got.uiMaxX, want.maxX);
  EXPECT_EQ(got.uiMaxY, want.maxY);
  EXPECT_EQ(got.uiMinValue, want.minValue);
  EXPECT_EQ(got.uiMinX, want.minX);
  EXPECT_EQ(got.uiMinY, want.minY);
  ASSERT_NE(got.pHistogram, nullptr);
  int mismatches = 0;
  for (uint32_t v = 0; v < 65535 && mismatches < 5; ++v) {
    if (got.pHistogram[v] != want.histogram[v]) {
      ADD_FAILURE() << "histogram bin " << v << ": " << got.pHistogram[v] << " != " << want.histogram[v];
      ++mismatches;
    }
  }
}

void ExpectImage(const uint16_t* got, const std::vector<uint16_t>& want, const char* which) {
  ASSERT_NE(got, nullptr) << which;
  for (size_t i = 0; i < want.size(); ++i) {
    if (got[i] != want[i]) {
      ADD_FAILURE() << which << " pixel " << i << ": " << got[i] << " != " << want[i];
      return;
    }
  }
}

class FrameUnpack : public ::testing::TestWithParam<Case> {};

TEST_P(FrameUnpack, UnpacksThePatternWithItsStatistics) {
  const Case& c = GetParam();
  const TestFrame f = MakeFrame(c.g, 7);
  ASSERT_NE(f.plan.packing, PixelPacking::None);
  auto frame = MakeFrameObject(c, f);
  ASSERT_NE(frame, nullptr);
  const auto source = ExactCopy(f.bytes, f.bytes.size());
  ASSERT_EQ(frame->Initialize(f.record, source.get(), f.bytes.size(), nullptr), 0);
  frame->SetStatisticsEnable(true);

  Outputs out;
  ASSERT_EQ(frame->UnpackAndMerge(&out.images), 0);
  const uint64_t n = Binned(c.g).Frame();
  EXPECT_EQ(out.images.ulLowImagePixels, n);
  EXPECT_EQ(out.images.ulHighImagePixels, n);
  EXPECT_EQ(out.images.ulLowBufferSize, 2 * n);

  const auto low = ExpectedImage(f, 0, n);
  const auto high = ExpectedImage(f, 1, n);
  ExpectImage(out.images.pLowImage, low, "low");
  ExpectImage(out.images.pHighImage, high, "high");

  frame->GetLowStatistics(&out.stats.LowImageStats);
  frame->GetHighStatistics(&out.stats.HighImageStats);
  ExpectStats(out.stats.LowImageStats, Reference(AddOrder(f, 0, low)), "low statistics");
  ExpectStats(out.stats.HighImageStats, Reference(AddOrder(f, 1, high)), "high statistics");
  teststats::ExpectSameAsOnePass(out.stats.LowImageStats, AddOrder(f, 0, low), "low, one pass");
  teststats::ExpectSameAsOnePass(out.stats.HighImageStats, AddOrder(f, 1, high), "high, one pass");
}

TEST_P(FrameUnpack, RefusesEveryShorterFrame) {
  const Case& c = GetParam();
  const TestFrame f = MakeFrame(c.g, 3);
  auto frame = MakeFrameObject(c, f);
  const size_t full = f.bytes.size();
  // The lengths just short of the whole frame, a spread below them, the edge
  // of the meta-data block and nothing at all; each in a buffer of exactly
  // that size.
  std::vector<size_t> lengths;
  for (size_t cut = 1; cut <= 24 && cut <= full; ++cut) lengths.push_back(full - cut);
  for (size_t length = full; length > 400; length = length * 3 / 4) lengths.push_back(length);
  for (size_t length : {385, 384, 383, 8, 0}) lengths.push_back(length);
  const uint64_t n = Binned(c.g).Frame();
  for (size_t length : lengths) {
    if (length >= full) continue;
    const auto source = ExactCopy(f.bytes, length);
    frame->Initialize(f.record, source.get(), length, nullptr);
    Outputs out;
    ASSERT_EQ(frame->UnpackAndMerge(&out.images), -1) << "length " << length << " of " << full;
    // No image is made for it, and the images the caller gave are left cleared.
    EXPECT_EQ(out.images.pLowImage, nullptr);
    EXPECT_EQ(out.images.pMergedImage, nullptr);
    std::vector<uint16_t> low(n, 0x5555);
    std::vector<uint16_t> high(n, 0x5555);
    Outputs given;
    given.images.pLowImage = low.data();
    given.images.ulLowBufferSize = 2 * n;
    given.images.pHighImage = high.data();
    given.images.ulHighBufferSize = 2 * n;
    ASSERT_EQ(frame->UnpackAndMerge(&given.images), -1) << "length " << length << " of " << full;
    given.images.pLowImage = given.images.pHighImage = nullptr;  // the caller's, not the library's
    ASSERT_EQ(std::count(low.begin(), low.end(), 0), static_cast<std::ptrdiff_t>(n));
    ASSERT_EQ(std::count(high.begin(), high.end(), 0), static_cast<std::ptrdiff_t>(n));
  }
}

INSTANTIATE_TEST_SUITE_P(AllSensors, FrameUnpack, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// Settings for which a sensor has no layout are refused, and so are frames
// whose record asks for more than the output images hold.
TEST(FrameUnpackRefusals, UnsupportedSettingsAndGeometry) {
  struct Refusal {
    const char* name;
    PixelGeometry g;
  } const cases[] = {
      {"GSENSE6060 16-bit HDR", Geo(S::GSense6060, 32, 4, 16, true)},
      {"GSENSE6060 14-bit", Geo(S::GSense6060, 32, 4, 14)},
      {"IMX183 12-bit", Geo(S::IMX183, 32, 4, 12)},
      {"Generic 12-bit", Geo(S::Generic, 32, 4, 12)},
      {"Umbral without a quadrant", Geo(S::Umbral, 32, 4, 16)},
  };
  for (const Refusal& r : cases) {
    SCOPED_TRACE(r.name);
    TestFrame f = MakeFrame(r.g);
    // Give the frame plenty of bytes, so that only the settings can refuse it.
    f.bytes.resize(f.bytes.size() + (1 << 16), 0x5A);
    std::unique_ptr<IFrame> frame(IFrame::CreateFromMetaData(f.record));
    frame->Initialize(f.record, f.bytes.data(), f.bytes.size(), nullptr);
    Outputs out;
    EXPECT_EQ(frame->UnpackAndMerge(&out.images), -1);
  }
}

// Large frames of the 12-bit layouts are unpacked in bands of rows side by
// side; the statistics must come out as if every row had been added in order,
// to the last bit: the first place of a value repeated in later bands wins,
// a flat image has no spread at all, and random values over the whole 12-bit
// range give the cuts and mode of a plain computation.
TEST(FrameUnpackBands, StatisticsAsIfAddedInRowOrder) {
  struct Pattern {
    const char* name;
    kvrxsim::PixelPattern pixel;
    double stdDev;  // < 0: not checked
  } const patterns[] = {
      {"flat", [](uint32_t, uint32_t, uint32_t) { return uint16_t{0x0ABC}; }, 0.0},
      // The extremes first appear in the last rows, then again in rows of
      // every band after, and once in the reference column, which does not count.
      {"late extremes",
       [](uint32_t x, uint32_t y, uint32_t gain) -> uint16_t {
         if (x >= 1030) return gain == 0 ? 0x0FFF : 0;
         if ((y == 1000 && x == 17) || (y % 100 == 50 && y > 300 && x == 9)) return gain == 0 ? 0x0FFE : 3;
         if ((y == 1001 && x == 40) || (y % 100 == 60 && y > 300 && x == 2)) return gain == 0 ? 5 : 0x0FFD;
         return static_cast<uint16_t>(100 + (x * 7 + y * 3 + gain) % 900);
       },
       -1.0},
      {"random",
       [](uint32_t x, uint32_t y, uint32_t gain) -> uint16_t {
         uint64_t z = (uint64_t{y} << 32 | uint64_t{x} << 1 | gain) * 0x9E3779B97F4A7C15ull;
         z ^= z >> 29;
         z *= 0xBF58476D1CE4E5B9ull;
         return static_cast<uint16_t>((z >> 40) & 0x0FFF);
       },
       -1.0},
  };
  struct Layout {
    const char* name;
    PixelGeometry g;
    uint32_t gains;
    uint32_t rowsPerLine;  // 2 where the statistics count interleaved lines
  } const layouts[] = {
      {"GSENSE400 HDR", Refs(Geo(S::GSense400, 1030, 1020, 12, true), 0, 2, 1, 1), 2, 2},
      {"GSENSE4040 HDR", Refs(Geo(S::GSense4040, 1030, 1020, 12, true), 0, 2, 1, 1), 2, 2},
      {"GSENSE4040 12-bit", Refs(Geo(S::GSense4040, 1030, 1020, 12), 0, 2, 1, 1), 1, 1},
  };
  for (const Layout& l : layouts) {
    for (const Pattern& p : patterns) {
      SCOPED_TRACE(std::string(l.name) + ", " + p.name);
      const PixelGeometry& g = l.g;
      CMetaData source = RecordFor(g);
      std::vector<uint8_t> bytes(CMetaData::ENCODED_LENGTH, 0);
      source.Encode(bytes.data(), CMetaData::ENCODED_LENGTH);
      const std::vector<uint8_t> pixels = kvrxsim::PackPixels(g, p.pixel);
      bytes.insert(bytes.end(), pixels.begin(), pixels.end());
      CMetaData record;
      record.SetDefaults(false);
      record.ParseBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));

      std::unique_ptr<IFrame> frame(IFrame::CreateFromMetaData(record));
      ASSERT_EQ(frame->Initialize(record, bytes.data(), bytes.size(), nullptr), 0);
      frame->SetStatisticsEnable(true);
      Outputs out;
      ASSERT_EQ(frame->UnpackAndMerge(&out.images), 0);
      frame->GetLowStatistics(&out.stats.LowImageStats);
      frame->GetHighStatistics(&out.stats.HighImageStats);
      for (uint32_t gain = 0; gain < l.gains; ++gain) {
        std::vector<Added> added;
        for (uint32_t i = 0; i < g.imageHeight; ++i)
          for (uint32_t j = 0; j < g.imageWidth; ++j)
            added.push_back({static_cast<uint16_t>(p.pixel(j, i + 1, gain) & 0x0FFF), j, l.rowsPerLine * i + gain});
        const image_stats_t& got = gain == 0 ? out.stats.LowImageStats : out.stats.HighImageStats;
        ExpectStats(got, Reference(added), gain == 0 ? "low" : "high");
        teststats::ExpectSameAsOnePass(got, added, gain == 0 ? "low, one pass" : "high, one pass");
        if (p.stdDev >= 0) {
          EXPECT_EQ(got.dblStdDev, p.stdDev);
        }
      }
    }
  }
}

}  // namespace
