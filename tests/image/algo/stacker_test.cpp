// The stacker on small hand-made images: sums, truncated averages, the checks
// that leave a series untouched, and the stacked meta-data block.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "../frame/MetaDataGolden.h"
#include "CStacker.h"
#include "DivideByMultiply.h"
#include "LogWatch.h"
#include "MetaData.h"

namespace {

// Drives the stacker through its series: Initialize fixes the pixel count, StackNextFrame adds a
// single image or a low and high pair, and Finish returns the averages and starts the next series
// at the same size. Results are compared with averages worked out by hand or by plain 64-bit
// division, and refused calls are judged by their -1, the log text and the series they leave
// behind. The division helper is checked on its own against the built-in division. The meta-data
// tests need no Initialize: a block is built from a base block and parsed back.
std::vector<uint16_t> Filled(size_t pixels, uint16_t value) { return std::vector<uint16_t>(pixels, value); }

// Uniform frames make one expected value enough for all five pixels. For example, 65535 + 65535 +
// 65534 = 196604, and 196604 / 3 = 65534.67 truncates to 65534; rounding would give 65535.
TEST(Stacker, AveragesAreTruncatedSumsOverTheFramesAdded) {
  struct Case {
    const char* name;
    std::vector<uint16_t> values;  // one frame per value
    // Value of every low pixel after Finish; the high pixels must be zero, as no high image is
    // added.
    uint16_t expected;
  };
  const Case cases[] = {
      {"1, 2 and 4 give 7 / 3", {1, 2, 4}, 2},
      {"one frame comes back unchanged", {65535}, 65535},
      {"full-scale frames do not wrap", {65535, 65535, 65534}, 65534},
  };
  // Past the frames a 32-bit sum holds: every frame full scale but one.
  std::vector<uint16_t> longSeries(CStacker::kFramesPerFold + 5, 65535);
  // One zero frame among N lowers the average by 65535 / N, so the truncated result is 65534 only
  // if N is at least 65535; a sum that wrapped would land elsewhere.
  longSeries.back() = 0;
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({"a series longer than 32-bit sums hold", longSeries, 65534});
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    CStacker stacker;
    ASSERT_EQ(stacker.Initialize(5), 0);
    // The temporary image dies at the end of this statement, so the test relies on the stacker
    // being done with the pixels when the call returns.
    for (uint16_t v : c.values) ASSERT_EQ(stacker.StackNextFrame(Filled(5, v).data(), uint64_t{5}), 0);
    uint16_t* low = nullptr;
    uint16_t* high = nullptr;
    uint32_t pixels = 0;
    ASSERT_EQ(stacker.Finish(&low, &high, &pixels), 0);
    EXPECT_EQ(pixels, 5u);
    ASSERT_NE(low, nullptr);
    ASSERT_NE(high, nullptr);
    EXPECT_EQ(std::vector<uint16_t>(low, low + 5), Filled(5, c.expected));
    EXPECT_EQ(std::vector<uint16_t>(high, high + 5), Filled(5, 0));
  }
  // A series of no frame averages to all-zero images of its size, and a
  // frame added afterwards still makes a series of its own.
  CStacker stacker;
  ASSERT_EQ(stacker.Initialize(5), 0);
  uint16_t* low = nullptr;
  uint16_t* high = nullptr;
  uint32_t pixels = 0;
  ASSERT_EQ(stacker.Finish(&low, &high, &pixels), 0);
  EXPECT_EQ(pixels, 5u);
  EXPECT_EQ(std::vector<uint16_t>(low, low + 5), Filled(5, 0));
  EXPECT_EQ(std::vector<uint16_t>(high, high + 5), Filled(5, 0));
  ASSERT_EQ(stacker.StackNextFrame(Filled(5, 9).data(), uint64_t{5}), 0);
  // A null high pointer is accepted when only the low average is wanted; the pixel count, by
  // contrast, is required.
  ASSERT_EQ(stacker.Finish(&low, nullptr, &pixels), 0);
  EXPECT_EQ(std::vector<uint16_t>(low, low + 5), Filled(5, 9));
}

TEST(Stacker, DivisionByMultiplyTruncatesAsTheDivisionDoes) {
  // Reciprocal division is most delicate at the edges, hence 1, powers of two with their
  // neighbours, and the two largest 32-bit divisors.
  const uint32_t divisors[] = {1,
                               2,
                               3,
                               5,
                               7,
                               10,
                               641,
                               65535,
                               65536,
                               65537,
                               99991,
                               1u << 24,
                               (1u << 31) - 1,
                               1u << 31,
                               (1u << 31) + 1,
                               0xFFFFFFFEu,
                               0xFFFFFFFFu};
  // The fixed seed repeats the same numerators on every run, so a failure can be reproduced.
  std::mt19937 random(50);
  for (uint32_t d : divisors) {
    SCOPED_TRACE(d);
    const kvrx::DivideByMultiply divide(d);
    // The values around d and 2 * d straddle the points where the quotient steps up, and 65535 * d
    // is the sum of d full-scale frames. For large d these products wrap modulo 2^32 (2 * d is 0
    // for d = 2^31), which still leaves a valid numerator.
    std::vector<uint32_t> numerators{0, 1, d - 1, d, d + 1, 2 * d - 1, 2 * d, 65535u * d, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (int i = 0; i < 2000; ++i) numerators.push_back(static_cast<uint32_t>(random()));
    for (uint32_t n : numerators) ASSERT_EQ(divide(n), n / d) << n;
  }
}

// Random series against sums and divisions done plainly: one image too small
// to be cut, and one cut into bands with a ragged end.
TEST(Stacker, RandomSeriesGiveThePlainTruncatedAverages) {
  std::mt19937 random(4040);
  for (uint64_t pixels : {uint64_t{37}, (uint64_t{1} << 20) + 13}) {
    for (uint32_t frames : {1u, 3u, 7u}) {
      SCOPED_TRACE(testing::Message() << pixels << " pixels, " << frames << " frames");
      CStacker stacker;
      ASSERT_EQ(stacker.Initialize(pixels), 0);
      std::vector<uint64_t> lowSum(pixels, 0), highSum(pixels, 0);
      std::vector<uint16_t> low(pixels), high(pixels);
      for (uint32_t f = 0; f < frames; ++f) {
        // Full-scale values in some frames, so that the sums reach their top.
        for (uint64_t i = 0; i < pixels; ++i) {
          low[i] = f % 2 == 0 ? static_cast<uint16_t>(random()) : 65535;
          // The shift takes another 16-bit window of the random word for each frame, and at most
          // 15 places leave 17 bits, so high values still span the full 16-bit range.
          high[i] = static_cast<uint16_t>(random() >> (f % 16));
          lowSum[i] += low[i];
          highSum[i] += high[i];
        }
        ASSERT_EQ(stacker.StackNextFrame(low.data(), high.data(), pixels), 0);
      }
      uint16_t* pLow = nullptr;
      uint16_t* pHigh = nullptr;
      uint32_t count = 0;
      ASSERT_EQ(stacker.Finish(&pLow, &pHigh, &count), 0);
      ASSERT_EQ(count, pixels);
      // Mismatches are counted and checked once, so that a broken average does not print a failure
      // for each of a million pixels.
      uint64_t wrong = 0;
      for (uint64_t i = 0; i < pixels; ++i) {
        wrong += pLow[i] != lowSum[i] / frames;
        wrong += pHigh[i] != highSum[i] / frames;
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

TEST(Stacker, EachPixelKeepsItsOwnSumAndFinishStartsANewSeries) {
  CStacker stacker;
  ASSERT_EQ(stacker.Initialize(4), 0);
  const std::vector<uint16_t> low1{10, 20, 30, 40}, high1{1000, 2000, 3000, 4000};
  const std::vector<uint16_t> low2{11, 23, 30, 41}, high2{1001, 2001, 3003, 4000};
  ASSERT_EQ(stacker.StackNextFrame(low1.data(), high1.data(), 4), 0);
  ASSERT_EQ(stacker.StackNextFrame(low2.data(), high2.data(), 4), 0);
  uint16_t* low = nullptr;
  uint16_t* high = nullptr;
  uint32_t pixels = 0;
  ASSERT_EQ(stacker.Finish(&low, &high, &pixels), 0);
  // Odd sums show the truncation: 20 + 23 = 43 gives 21, 40 + 41 = 81 gives 40, and in the high
  // image 3000 + 3003 = 6003 gives 3001.
  EXPECT_EQ(std::vector<uint16_t>(low, low + 4), (std::vector<uint16_t>{10, 21, 30, 40}));
  EXPECT_EQ(std::vector<uint16_t>(high, high + 4), (std::vector<uint16_t>{1000, 2000, 3001, 4000}));

  // The next series starts from empty sums, with the same size.
  const std::vector<uint8_t> bytes{200, 0, 7, 255};
  // The 8-bit overload adds values unscaled, so 200 stays 200. It brings no high image, so any
  // high sum left from the first series would show below.
  ASSERT_EQ(stacker.StackNextFrame(bytes.data(), 4), 0);
  ASSERT_EQ(stacker.Finish(&low, &high, &pixels), 0);
  EXPECT_EQ(std::vector<uint16_t>(low, low + 4), (std::vector<uint16_t>{200, 0, 7, 255}));
  EXPECT_EQ(std::vector<uint16_t>(high, high + 4), (std::vector<uint16_t>{0, 0, 0, 0}));
}

TEST(Stacker, HighSumsOfALongSeriesAreKeptApartFromTheLowOnes) {
  CStacker stacker;
  ASSERT_EQ(stacker.Initialize(3), 0);
  // Low and high differ at every pixel, so totals added to the wrong image change the result.
  const std::vector<uint16_t> low{65535, 1, 0}, high{65534, 65535, 2};
  // Two full folds and one frame over: the averages come out right only if the folded totals and
  // the remaining sums are both counted. As all frames are equal, each average must equal the
  // frame itself.
  const uint32_t frames = 2 * CStacker::kFramesPerFold + 1;
  for (uint32_t i = 0; i < frames; ++i) ASSERT_EQ(stacker.StackNextFrame(low.data(), high.data(), 3), 0);
  uint16_t* pLow = nullptr;
  uint16_t* pHigh = nullptr;
  uint32_t pixels = 0;
  ASSERT_EQ(stacker.Finish(&pLow, &pHigh, &pixels), 0);
  EXPECT_EQ(std::vector<uint16_t>(pLow, pLow + 3), low);
  EXPECT_EQ(std::vector<uint16_t>(pHigh, pHigh + 3), high);
  // The totals of the long series are gone with it.
  ASSERT_EQ(stacker.StackNextFrame(high.data(), low.data(), 3), 0);
  // A series of one frame divides by 1, so anything left of the long series would appear directly
  // in the pixels.
  ASSERT_EQ(stacker.Finish(&pLow, &pHigh, &pixels), 0);
  EXPECT_EQ(std::vector<uint16_t>(pLow, pLow + 3), high);
  EXPECT_EQ(std::vector<uint16_t>(pHigh, pHigh + 3), low);
}

TEST(Stacker, AMissingHighImageAddsToTheLowSumOnly) {
  CStacker stacker;
  ASSERT_EQ(stacker.Initialize(2), 0);
  const std::vector<uint16_t> low{6, 6}, high{9, 9};
  ASSERT_EQ(stacker.StackNextFrame(low.data(), high.data(), 2), 0);
  // The null high image still counts as a frame. Both images share one divisor, so the high
  // average is lowered as if this frame were black.
  ASSERT_EQ(stacker.StackNextFrame(low.data(), nullptr, 2), 0);
  ASSERT_EQ(stacker.StackNextFrame(low.data(), high.data(), 2), 0);
  uint16_t* pLow = nullptr;
  uint16_t* pHigh = nullptr;
  uint32_t pixels = 0;
  ASSERT_EQ(stacker.Finish(&pLow, &pHigh, &pixels), 0);
  EXPECT_EQ(pLow[0], 6);
  EXPECT_EQ(pHigh[0], 6);  // 18 / 3: the high average counts every frame
}

TEST(Stacker, RefusedFramesLeaveTheSeriesAsItWas) {
  kvrxtest::LogWatch log;
  CStacker stacker;
  const auto three = Filled(3, 3);
  const auto four = Filled(4, 30);
  const std::vector<uint8_t> bytes(3, 1);
  uint32_t pixels = 0;
  // Nothing sized yet.
  EXPECT_EQ(stacker.StackNextFrame(four.data(), uint64_t{4}), -1);
  // Without a size there is no series to finish, unlike the sized but empty series, which gives
  // zeros.
  EXPECT_EQ(stacker.Finish(nullptr, nullptr, &pixels), -1);

  ASSERT_EQ(stacker.Initialize(4), 0);
  ASSERT_EQ(stacker.StackNextFrame(four.data(), uint64_t{4}), 0);
  // One wrong size for each overload: 16-bit, 8-bit and low/high pair.
  EXPECT_EQ(stacker.StackNextFrame(three.data(), uint64_t{3}), -1);
  EXPECT_EQ(stacker.StackNextFrame(bytes.data(), 3), -1);
  EXPECT_EQ(stacker.StackNextFrame(three.data(), three.data(), 3), -1);
  // A pair needs its low image; only the high one may be missing.
  EXPECT_EQ(stacker.StackNextFrame(nullptr, four.data(), 4), -1);
  // The casts choose the overload, since a bare nullptr would fit both the 16-bit and the 8-bit
  // one.
  EXPECT_EQ(stacker.StackNextFrame(static_cast<const uint16_t*>(nullptr), uint64_t{4}), -1);
  EXPECT_EQ(stacker.StackNextFrame(static_cast<const uint8_t*>(nullptr), uint64_t{4}), -1);
  EXPECT_EQ(stacker.GetFrameCount(), 1u);
  // Each message names its overload, which proves that all three size checks ran.
  EXPECT_TRUE(log.Has("CStacker::StackNextFrame16: uiNumPixels= 3 != m_uiNumPixels= 4"));
  EXPECT_TRUE(log.Has("CStacker::StackNextFrame8: uiNumPixels= 3 != m_uiNumPixels= 4"));
  EXPECT_TRUE(log.Has("CStacker::StackNextFrameLH: uiNumPixels= 3 != m_uiNumPixels= 4"));
  EXPECT_TRUE(log.Has("CStacker::StackNextFrame: No Source frame provided!"));

  // The next valid frame counts on from the one already added.
  const auto ten = Filled(4, 10);
  ASSERT_EQ(stacker.StackNextFrame(ten.data(), uint64_t{4}), 0);
  uint16_t* low = nullptr;
  // Finish refuses a null pixel count without ending the series: the next call still averages both
  // frames, (30 + 10) / 2 = 20.
  EXPECT_EQ(stacker.Finish(&low, nullptr, nullptr), -1);
  ASSERT_EQ(stacker.Finish(&low, nullptr, &pixels), 0);
  EXPECT_EQ(low[3], 20);

  // Sizes beyond any sensor are refused before anything is allocated.
  EXPECT_EQ(stacker.Initialize(CStacker::kMaxPixels + 1), -1);
  // A failed Initialize also drops the earlier size, so a frame of 4 pixels that was accepted
  // before is now refused.
  EXPECT_EQ(stacker.StackNextFrame(ten.data(), uint64_t{4}), -1);

  stacker.Deinitialize();
  EXPECT_EQ(stacker.Finish(&low, nullptr, &pixels), -1);
  EXPECT_EQ(stacker.GetFrameCount(), 0u);
}

// The block parsed back, with the three fields the stacker rewrites.
struct Parsed {
  // Return value of ParseBuffer, 0 for an accepted block; callers check it before trusting the
  // record.
  int result;
  CMetaData record;
};
Parsed Reparse(const uint8_t* block, uint32_t size) {
  Parsed p{0, {}};
  p.record.SetDefaults(false);
  p.result = p.record.ParseBuffer(block, size);
  return p;
}

TEST(Stacker, StackedMetaDataDescribesA16BitPixelOrderedImage) {
  struct Case {
    const char* name;
    golden::Block base;
    // Expected size of the stacked block in bytes.
    uint32_t size;
  };
  const Case cases[] = {
      {"version 2", golden::V2(), 384},
      {"version 3", golden::V3(), 384},
      {"version 4 with a payload, which is not copied", golden::V4(), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CStacker stacker;
    uint8_t* out = nullptr;
    uint32_t outSize = 0;
    ASSERT_EQ(stacker.GetStackedMetaData(c.base.data(), c.base.size(), &out, &outSize), 0);
    ASSERT_EQ(outSize, c.size);
    const Parsed p = Reparse(out, outSize);
    ASSERT_EQ(p.result, 0);
    // The output is version 4 whatever the version of the base.
    EXPECT_EQ(p.record.MetadataVersion, 4u);
    EXPECT_EQ(p.record.SensorPixelBitDepth, 16u);
    EXPECT_EQ(p.record.DataPixelBitDepth, 16);
    EXPECT_FALSE(p.record.HDRMode);
    EXPECT_TRUE(p.record.PixelOrderedImage);
    const Parsed base = Reparse(c.base.data(), c.base.size());
    // The camera model stands for the fields carried over unchanged from the base.
    EXPECT_STREQ(p.record.CameraModel, base.record.CameraModel);
    // Bytes past the encoded fields must be zero; in the 400-byte case this shows that the
    // payload's room is kept but its content is not.
    for (uint32_t i = CMetaData::ENCODED_LENGTH; i < outSize; ++i) EXPECT_EQ(out[i], 0) << i;
  }
}

TEST(Stacker, StackedMetaDataRefusesABadBaseAndIgnoresAMissingOne) {
  kvrxtest::LogWatch log;
  CStacker stacker;
  uint8_t* out = nullptr;
  // A marker value: together with the null out it shows at the end that none of the five calls
  // wrote its outputs, whether refused or ignored.
  uint32_t outSize = 7;
  const std::vector<uint8_t> junk(384, 0x11);
  EXPECT_EQ(stacker.GetStackedMetaData(junk.data(), 384, &out, &outSize), -1);
  EXPECT_TRUE(log.Has("CStacker::GetStackedMetaData: Invalid base meta data provided!"));
  const golden::Block v3 = golden::V3();
  EXPECT_EQ(stacker.GetStackedMetaData(v3.data(), 100, &out, &outSize), -1);  // cut short
  // A missing base or a missing output pointer counts as nothing to do and returns 0, whereas a
  // bad base is an error.
  EXPECT_EQ(stacker.GetStackedMetaData(nullptr, 384, &out, &outSize), 0);
  EXPECT_EQ(stacker.GetStackedMetaData(v3.data(), v3.size(), nullptr, &outSize), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(outSize, 7u);
}

}  // namespace
