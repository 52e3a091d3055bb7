// The reference-frame merge: per-pixel corrections and the choice between the
// corrected gains worked out by hand, the start-row offset, the fixed-point
// forms and their saturation, and reference files good and bad.
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "HWMergeReferenceFrames.h"
#include "LogWatch.h"
#include "PlainStatistics.h"
#include "TestFiles.h"

namespace {

using kvrx::test::TempDir;

// Goes with 10 fraction bits, the multiplicative format used by most tests here: 40 * kOne = 40960
// is a gain of 40, and the largest raw value, 65535, is just under 64.
constexpr uint16_t kOne = 1024;  // 1.0 multiplicative

std::vector<uint16_t> MergeAll(CHWMergeReferenceFrames& m, const std::vector<uint16_t>& low,
                               const std::vector<uint16_t>& high, int* result = nullptr) {
  // The fill value marks pixels the merge never wrote, so a refused merge can be checked by
  // comparing the result with a vector of 0xABCD.
  std::vector<uint16_t> out(low.size(), 0xABCD);
  // The output is passed as bytes because other save modes put a header in front of the pixels.
  // This buffer has room for pixels alone, so the helper suits save mode 0 only. The count comes
  // from low, so high must hold at least as many values.
  const int r = m.MergeFrames(low.data(), high.data(), reinterpret_cast<uint8_t*>(out.data()), low.size());
  if (result != nullptr) *result = r;
  return out;
}

// The buffers are raw fixed-point values, and count must equal width times height of the frames
// that m already has. An ASSERT in here leaves this helper but not the calling test.
void SetFrames(CHWMergeReferenceFrames& m, uint32_t count, const std::vector<uint16_t>& addL,
               const std::vector<uint16_t>& mulL, const std::vector<uint16_t>& addH,
               const std::vector<uint16_t>& mulH) {
  ASSERT_EQ(m.SetAdditiveLowFromBuffer(addL.data(), count), 0);
  ASSERT_EQ(m.SetMultiplicativeLowFromBuffer(mulL.data(), count), 0);
  ASSERT_EQ(m.SetAdditiveHighFromBuffer(addH.data(), count), 0);
  ASSERT_EQ(m.SetMultiplicativeHighFromBuffer(mulH.data(), count), 0);
}

// The cases are laid side by side as one row of n pixels, so a single merge call runs them
// together and a failure message names the case by its index.
TEST(HWMergeFormula, PixelsAcrossTheThresholdClampAndRounding) {
  // One reference pixel per case; thresholds 3700 and 128.
  struct Case {
    // The first four are raw reference values, additive with 3 fraction bits and multiplicative
    // with 10. vL and vH are the corrected gains after rounding, and merged is the one the choice
    // must take.
    uint16_t addL, mulL, addH, mulH, low, high, vL, vH, merged;
  };
  // The high gain wins while it is below 3700 and the low gain exceeds it by at most 128. In the
  // second case 76 x 40 = 3040 is 40 above 3000, so 3000 stays; in the first 100 x 40 = 4000 is
  // 1000 above and replaces it. Raw 0xFFF8 is -8, or -1.0 in eighths, and 1536 is 1.5.
  const Case cases[] = {
      {0, 40 * kOne, 0, kOne, 100, 3000, 4000, 3000, 4000},  // vL - vH = 1000 > 128
      {0, 40 * kOne, 0, kOne, 76, 3000, 3040, 3000, 3000},   // difference 40
      {0, 40 * kOne, 0, kOne, 90, 3699, 3600, 3699, 3699},   // vL <= vH
      {0, 40 * kOne, 0, kOne, 100, 3700, 4000, 3700, 4000},  // vH not below 3700
      {0, 40 * kOne, 0, kOne, 100, 3800, 4000, 3800, 4000},
      {0, 40 * kOne, 0, kOne, 2000, 4095, 65535, 4095, 65535},  // 80,000 saturates
      {0, kOne, 0, kOne, 3128, 3000, 3128, 3000, 3000},         // difference 128 exactly
      {0, kOne, 0, kOne, 3129, 3000, 3129, 3000, 3129},         // 129
      {16, kOne, 0, kOne, 4095, 4095, 4096, 4095, 4096},        // +2.0 clamps to 4095.875, rounds up
      {0xFFF8, kOne, 0xFFF8, kOne, 0, 0, 0, 0, 0},              // -1.0 clamps at 0
      {0, 1536, 0, kOne, 3, 3, 5, 3, 3},                        // 4.5 rounds away from zero
      {0, kOne, 0, 1536, 1, 1, 1, 2, 2},                        // 1.5 -> 2
      {0xFFFC, kOne, 0, kOne, 10, 2, 10, 2, 2},                 // 9.5 -> 10
  };
  const uint32_t n = std::size(cases);
  std::vector<uint16_t> addL, mulL, addH, mulH, low, high;
  for (const Case& c : cases) {
    addL.push_back(c.addL);
    mulL.push_back(c.mulL);
    addH.push_back(c.addH);
    mulH.push_back(c.mulH);
    low.push_back(c.low);
    high.push_back(c.high);
  }
  CHWMergeReferenceFrames m;
  ASSERT_EQ(m.CreateDefaultReferenceFrames(n, 1, nullptr), 0);
  // Default frames add 0 and multiply by 1.0, so they change no pixel until the planes below
  // replace them.
  EXPECT_TRUE(m.IsIdentity());
  SetFrames(m, n, addL, mulL, addH, mulH);
  EXPECT_FALSE(m.IsIdentity());

  for (uint32_t frames : {0u, 1u, 2u}) {
    // The third field picks the output: 0 merges, 1 gives the corrected low gain and 2 the
    // corrected high gain. The second is the output format, 0 for bare pixels, 1 for TIFF and 2
    // for FITS.
    m.SetHardwareMergeEnables({true, 0, frames});
    // Neither 0 for success nor -1 for refusal, so a result that was never stored cannot pass for
    // either.
    int r = -2;
    const std::vector<uint16_t> out = MergeAll(m, low, high, &r);
    ASSERT_EQ(r, 0);
    for (uint32_t i = 0; i < n; ++i) {
      const Case& c = cases[i];
      EXPECT_EQ(out[i], frames == 1 ? c.vL : frames == 2 ? c.vH : c.merged) << "case " << i << " frames " << frames;
    }
  }
}

TEST(HWMergeFormula, GainFramesAndAdditiveLimit) {
  CHWMergeReferenceFrames m;
  ref_frames_t rf{};
  // The optional last argument receives the frames as raw planes that the caller has to release
  // with FreeRefFrames.
  ASSERT_EQ(m.CreateReferenceFramesFromGain(2, 1, 40.0, 1.0, &rf), 0);
  EXPECT_FALSE(m.IsIdentity());
  ASSERT_NE(rf.pMultiplicativeLowGain, nullptr);
  EXPECT_EQ(rf.uiWidth, 2u);
  EXPECT_EQ(rf.pMultiplicativeLowGain[1], 40960);
  EXPECT_EQ(rf.pMultiplicativeHighGain[0], kOne);
  EXPECT_EQ(rf.pAdditiveLowGain[0], 0);
  // Releasing the planes also clears the pointers. The merge that follows must still work, which
  // shows that the instance does not depend on the planes it handed out.
  CHWMergeReferenceFrames::FreeRefFrames(&rf);
  EXPECT_EQ(rf.pAdditiveLowGain, nullptr);
  EXPECT_EQ(MergeAll(m, {100, 76}, {3000, 3000}), (std::vector<uint16_t>{4000, 3000}));

  struct Limit {
    uint32_t bits;
    double want;
  };
  // The limit is the largest signed 16-bit value at that many fraction bits, 32767 / 2^bits: with
  // 3 bits 32767 / 8 = 4095.875. At 16 bits no such format is left and the limit is 0.
  for (const Limit& l : {Limit{3, 4095.875}, Limit{0, 32767.0}, Limit{15, 1.0 - 1.0 / 32768}, Limit{16, 0.0}}) {
    EXPECT_EQ(CHWMergeReferenceFrames::GetAdditiveLimit(l.bits), l.want) << l.bits;
  }
}

TEST(HWMergeFormula, UniformFramesMergeAsTheirPlanesDoForEveryValue) {
  // Uniform frames merge in integers; the same values as planes take the
  // double arithmetic. Both must agree on every 16-bit input of either gain.
  struct Case {
    // These must be whole steps of the formats given by addBits and mulBits, since ToRaw
    // truncates: 2.25 at 3 bits is exactly 18, while 2.3 would come back as 2.25.
    double addL, addH, mulL, mulH;
    uint32_t addBits, mulBits;
    uint16_t threshold, maxDifference;
    uint32_t frames;
  };
  // Frame mode 0 leaves the choice to threshold and maxDifference. A threshold of 0 can never have
  // the high gain below it, so the low gain is taken throughout; the same corrections are then
  // repeated with modes 1 and 2 to compare each gain by itself.
  const Case cases[] = {
      {0.0, 0.0, 40.0, 1.0, 3, 10, 3700, 128, 0},    // gain ratio: saturates from 1639 on
      {-3.5, 2.25, 1.5, 0.75, 3, 10, 3700, 128, 0},  // negative add, products on halves
      {-0.125, 0.875, 1.0009765625, 63.9990234375, 3, 10, 60000, 4000, 0},
      {4095.875, -4096.0, 1.0, 1.0, 3, 10, 3700, 128, 0},                   // the whole additive range and its limit
      {0.5, -0.5, 0.5, 1.5, 1, 1, 20000, 0, 0},                             // every product a quarter step
      {-5.0, 7.0, 3.0, 1.0, 0, 0, 30000, 65535, 0},                         // whole steps: no rounding at all
      {-1.0, 0.999969482421875, 0.9999847412109375, 0.5, 15, 16, 1, 0, 0},  // widest steps, limit below 1
      {0.0, 0.0, 0.0, 65535.0 / 1024, 3, 10, 65535, 65535, 0},              // no low gain, the highest gain
      {-2.625, 1.375, 2.5, 0.3330078125, 3, 10, 0, 128, 0},                 // threshold 0: low gain only
      {-2.625, 1.375, 2.5, 0.3330078125, 3, 10, 3700, 128, 1},
      {-2.625, 1.375, 2.5, 0.3330078125, 3, 10, 3700, 128, 2},
      {12.0, -9.0, 0.0078125, 255.0, 7, 8, 65535, 300, 0},
  };
  // 256 x 256 = 65536 pixels, exactly one for each 16-bit value.
  constexpr uint32_t kSide = 256;
  constexpr uint64_t kCount = uint64_t{kSide} * kSide;
  std::vector<uint16_t> all(kCount), shuffled(kCount), near(kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    all[i] = static_cast<uint16_t>(i);
    shuffled[i] = static_cast<uint16_t>(i * 40503u + 12345u);  // odd factor: every value once
    // The offset runs from -131 to +131, which spans a difference of 128 on both sides. Near the
    // ends the cast wraps, as at i = 0, where the value becomes 65405.
    near[i] = static_cast<uint16_t>(i + i % 263 - 131);        // pairs about the difference limit
  }
  // References avoid copying the 65536-value inputs, so the three vectors have to outlive the
  // passes.
  struct Pass {
    const std::vector<uint16_t>& low;
    const std::vector<uint16_t>& high;
    uint64_t count;
  };
  // The last pass ends off a block boundary.
  const Pass passes[] = {{all, shuffled, kCount}, {shuffled, all, kCount}, {all, near, kCount - 37}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "add " << c.addL << "/" << c.addH << " mul " << c.mulL << "/" << c.mulH
                                    << " bits " << c.addBits << "/" << c.mulBits << " frames " << c.frames);
    CHWMergeReferenceFrames uniform;
    CHWMergeReferenceFrames planes;
    ref_frames_t raw{};
    // No planes are requested here, which lets uniform frames stay single values and take the
    // integer path.
    ASSERT_EQ(uniform.CreateReferenceFramesFromValues(kSide, kSide, c.addL, c.addH, c.mulL, c.mulH, c.addBits,
                                                      c.mulBits, 0.0, 0.0, nullptr),
              0);
    ASSERT_EQ(planes.CreateReferenceFramesFromValues(kSide, kSide, c.addL, c.addH, c.mulL, c.mulH, c.addBits, c.mulBits,
                                                     0.0, 0.0, &raw),
              0);
    // Every value is a whole step, so none was saturated on the way in.
    EXPECT_EQ(CHWMergeReferenceFrames::FromRaw(raw.pAdditiveLowGain[0], c.addBits, true), c.addL);
    // Converting back has to give the exact value, otherwise the two instances could agree on a
    // correction other than the one listed in the case.
    EXPECT_EQ(CHWMergeReferenceFrames::FromRaw(raw.pMultiplicativeHighGain[0], c.mulBits, false), c.mulH);
    CHWMergeReferenceFrames::FreeRefFrames(&raw);
    // A plane from a buffer turns the frames into planes of doubles.
    const std::vector<uint16_t> addL(kCount, CHWMergeReferenceFrames::ToRaw(c.addL, c.addBits, true, nullptr));
    // The buffer repeats the value the frames already have, so this changes how they are held and
    // computed but not the expected pixels.
    ASSERT_EQ(planes.SetAdditiveLowFromBuffer(addL.data(), kCount), 0);
    const hw_merge_enables_t enables{false, 0, c.frames};
    for (CHWMergeReferenceFrames* m : {&uniform, &planes}) {
      // Both instances need the same limits. The first is the level the high gain must stay below,
      // the second the largest lead of the low gain that still keeps the high gain.
      m->SetThresholds(c.threshold, c.maxDifference);
      m->SetHardwareMergeEnables(enables);
    }
    for (const Pass& p : passes) {
      // Both start from the same fill and are compared over kCount, not p.count, so in the shorter
      // pass a write by just one of them into the last 37 pixels also shows up as a difference.
      std::vector<uint16_t> fast(kCount, 0xABCD), reference(kCount, 0xABCD);
      ASSERT_EQ(uniform.MergeFrames(p.low.data(), p.high.data(), reinterpret_cast<uint8_t*>(fast.data()), p.count), 0);
      ASSERT_EQ(planes.MergeFrames(p.low.data(), p.high.data(), reinterpret_cast<uint8_t*>(reference.data()), p.count),
                0);
      uint64_t differ = 0;
      uint64_t first = 0;
      // Counting down leaves the lowest differing index in first. The test before the decrement
      // ends the loop at 0 without the unsigned index wrapping.
      for (uint64_t i = kCount; i-- > 0;) {
        if (fast[i] != reference[i]) {
          ++differ;
          first = i;
        }
      }
      EXPECT_EQ(differ, 0u) << "first at " << first << ": low " << p.low[first] << " high " << p.high[first] << " -> "
                            << fast[first] << ", reference " << reference[first];
    }
  }
}

// Saturation has to be reported as well as applied, because the stored value alone cannot tell
// 4095.875 from 4096.0: both become 0x7FFF with 3 signed bits.
TEST(HWMergeFixedPoint, ConversionsSaturateInsteadOfWrapping) {
  struct Case {
    double value;
    uint32_t bits;
    bool bSigned;
    uint16_t raw;
    bool saturated;
  };
  // The scaled value is truncated, then held to the format. 1/3 x 1024 = 341.33 gives 341 and does
  // not count as saturated; 64 x 1024 = 65536 is one past 0xFFFF and does. A negative value in an
  // unsigned format becomes 0.
  const Case cases[] = {
      {1.5, 10, false, 1536, false},     {-1.0, 3, true, 0xFFF8, false},   {4095.875, 3, true, 0x7FFF, false},
      {-4096.0, 3, true, 0x8000, false}, {1.0 / 3, 10, false, 341, false},  // truncated
      {64.0, 10, false, 0xFFFF, true},   {4096.0, 3, true, 0x7FFF, true},  {-5000.0, 3, true, 0x8000, true},
      {-0.5, 10, false, 0, true},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so a flag raised by an earlier value cannot carry over.
    bool saturated = false;
    EXPECT_EQ(CHWMergeReferenceFrames::ToRaw(c.value, c.bits, c.bSigned, &saturated), c.raw) << c.value;
    EXPECT_EQ(saturated, c.saturated) << c.value;
  }
  EXPECT_EQ(CHWMergeReferenceFrames::FromRaw(1536, 10, false), 1.5);
  EXPECT_EQ(CHWMergeReferenceFrames::FromRaw(0xFFF8, 3, true), -1.0);

  // A gain ratio of 64 used to wrap to 0 and merge every low-gain pixel to 0.
  kvrxtest::LogWatch watch;
  CHWMergeReferenceFrames m;
  ref_frames_t rf{};
  ASSERT_EQ(m.CreateReferenceFramesFromGain(1, 1, 64.0, 1.0, &rf), 0);
  EXPECT_EQ(rf.pMultiplicativeLowGain[0], 0xFFFF);
  CHWMergeReferenceFrames::FreeRefFrames(&rf);
  EXPECT_TRUE(watch.Has("were saturated"));
  // Mode 1 outputs the corrected low gain by itself, so the saturated multiplier shows directly in
  // the pixel.
  m.SetHardwareMergeEnables({true, 0, 1});
  EXPECT_EQ(MergeAll(m, {100}, {100})[0], 6400);  // 100 x 63.999
}

TEST(HWMergeFormula, ValueStepsRestartAtTheirLimit) {
  // Multiplicative limit with 10 bits: 2^6 - 1 = 63; steps of 20 from 10.
  CHWMergeReferenceFrames m;
  ref_frames_t rf{};
  // The last two numbers are the additive and the multiplicative step, applied from pixel to
  // pixel.
  ASSERT_EQ(m.CreateReferenceFramesFromValues(5, 1, 1.0, -1.0, 10.0, 30.0, 3, 10, 0.5, 20.0, &rf), 0);
  EXPECT_FALSE(m.IsIdentity());
  // The third step would reach 70, above 63, so the fourth pixel goes back to the start value of
  // 10.
  const uint16_t mulLow[] = {10 * kOne, 30 * kOne, 50 * kOne, 10 * kOne, 30 * kOne};
  // The high gain starts at 30 and passes the limit one step earlier, and it returns to its own
  // start of 30, not to that of the low gain.
  const uint16_t mulHigh[] = {30 * kOne, 50 * kOne, 30 * kOne, 50 * kOne, 30 * kOne};
  // A step of 0.5 is 4 raw units at 3 fraction bits, so 1.0, 1.5, 2.0 are stored as 8, 12, 16.
  const uint16_t addLow[] = {8, 12, 16, 20, 24};
  // The same steps from -1.0 pass through zero: 0xFFF8 is -8, 0xFFFC is -4, then 0, 4 and 8.
  const uint16_t addHigh[] = {0xFFF8, 0xFFFC, 0, 4, 8};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rf.pMultiplicativeLowGain[i], mulLow[i]) << i;
    EXPECT_EQ(rf.pMultiplicativeHighGain[i], mulHigh[i]) << i;
    EXPECT_EQ(rf.pAdditiveLowGain[i], addLow[i]) << i;
    EXPECT_EQ(rf.pAdditiveHighGain[i], addHigh[i]) << i;
  }
  CHWMergeReferenceFrames::FreeRefFrames(&rf);
}

TEST(HWMergeRows, StartRowOffsetShiftsTheReferenceRows) {
  // 2 x 4 frames whose additive low value is the row number; low gain only.
  CHWMergeReferenceFrames m;
  ASSERT_EQ(m.CreateDefaultReferenceFrames(2, 4, nullptr), 0);
  // In eighths, so 8, 16 and 24 add 1.0, 2.0 and 3.0. A pixel of 100 then shows directly which
  // reference row was applied to it.
  const std::vector<uint16_t> add = {0, 0, 8, 8, 16, 16, 24, 24};
  ASSERT_EQ(m.SetAdditiveLowFromBuffer(add.data(), 8), 0);
  m.SetHardwareMergeEnables({true, 0, 1});
  const std::vector<uint16_t> img(4, 100);

  // With a width of 2 the offset skips four reference values, and the four image pixels take rows
  // 2 and 3.
  m.SetMergeStartRowOffset(2);
  int r = -2;
  EXPECT_EQ(MergeAll(m, img, img, &r), (std::vector<uint16_t>{102, 102, 103, 103}));
  EXPECT_EQ(r, 0);

  // Three rows from row 2 run past the frames: refused, the output untouched.
  kvrxtest::LogWatch watch;
  const std::vector<uint16_t> tall(6, 100);
  EXPECT_EQ(MergeAll(m, tall, tall, &r), std::vector<uint16_t>(6, 0xABCD));
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(watch.Has("The reference frames are smaller than then recieved image. Can not merge."));

  // An offset past the frames falls back to row 0.
  m.SetMergeStartRowOffset(4);
  EXPECT_EQ(MergeAll(m, img, img, &r), (std::vector<uint16_t>{100, 100, 101, 101}));
  EXPECT_EQ(r, 0);
  // The fallback is kept: the stored offset itself now reads 0, so a caller that wants another row
  // has to set it again.
  EXPECT_EQ(m.GetMergeStartRowOffset(), 0u);
  EXPECT_TRUE(watch.Has("m_uiMergeStartRowOffset: 4, larger than m_uiHeight: 4"));
}

TEST(HWMergeRefusals, MissingInputsFramesAndWrongCounts) {
  CHWMergeReferenceFrames m;
  // An instance reports a width of 4096 before it holds frames, so the width does not tell whether
  // a merge is possible; HasFrames does.
  EXPECT_EQ(m.GetWidth(), 4096u);
  EXPECT_TRUE(m.IsIdentity());
  const std::vector<uint16_t> img(4, 1);
  // Starts at the success value, so the -1 must come from the merge.
  int r = 0;
  MergeAll(m, img, img, &r);
  EXPECT_EQ(r, -1);  // no frames yet
  // A wrong count on a 4096 x 4096 instance is refused before any allocation.
  EXPECT_EQ(m.SetAdditiveLowFromBuffer(img.data(), 2048 * 2048), -1);

  ASSERT_EQ(m.CreateDefaultReferenceFrames(2, 2, nullptr), 0);
  EXPECT_EQ(m.SetMultiplicativeHighFromBuffer(nullptr, 4), -1);
  EXPECT_EQ(m.SetMultiplicativeHighFromBuffer(img.data(), 3), -1);
  uint16_t out[4];
  EXPECT_EQ(m.MergeFrames(nullptr, img.data(), reinterpret_cast<uint8_t*>(out), 4), -1);
  EXPECT_EQ(m.MergeFrames(img.data(), img.data(), nullptr, 4), -1);

  // Sizes nothing can hold, and fraction bits past 16, leave no frames behind.
  struct Bad {
    uint32_t w, h, addBits, mulBits;
  };
  // 65536 x 65536 is 2^32, which becomes 0 in 32 bits, so the size has to be checked in wider
  // arithmetic. The last two entries are one past the largest formats used above, 15 additive and
  // 16 multiplicative fraction bits.
  for (const Bad& b : {Bad{0, 4, 3, 10}, Bad{65536, 65536, 3, 10}, Bad{2, 2, 16, 10}, Bad{2, 2, 3, 17}}) {
    // Valid frames are put back in each round, so finding none afterwards is the work of the
    // refused call and not left over from the round before.
    ASSERT_EQ(m.CreateDefaultReferenceFrames(2, 2, nullptr), 0);
    EXPECT_EQ(m.CreateReferenceFramesFromValues(b.w, b.h, 0, 0, 1, 1, b.addBits, b.mulBits, 0, 0, nullptr), -1);
    EXPECT_FALSE(m.HasFrames()) << b.w;
    MergeAll(m, img, img, &r);
    EXPECT_EQ(r, -1);
  }
}

TEST(HWMergeOutput, TiffAndFitsHeadersInFrontOfThePixels) {
  CHWMergeReferenceFrames m;
  ASSERT_EQ(m.CreateReferenceFramesFromGain(4, 1, 40.0, 1.0, nullptr), 0);
  m.MetaData().SetDefaults(true);
  m.MetaData().SetImageSize(4, 1);
  m.MetaData().SetHDRMode(true);
  // 100 x 40 = 4000 replaces 3000 because of the difference and 3800 because that is not below
  // 3700, while 76 x 40 = 3040 is close enough to keep 3000.
  const std::vector<uint16_t> low = {100, 100, 76, 0}, high = {3000, 3800, 3000, 0};
  const uint16_t want[] = {4000, 4000, 3000, 0};

  m.SetHardwareMergeEnables({true, 1, 0});
  // Read after the metadata has been filled in, because the length of the encoded metadata is part
  // of the offset at which the pixels start.
  const uint32_t tiffHeader = 656 + m.MetaData().MetadataLength;
  // The extra 8 bytes are the four 16-bit pixels. The caller has to provide space for the header,
  // as MergeFrames is told only the pixel count.
  std::vector<uint8_t> tiff(tiffHeader + 8);
  ASSERT_EQ(m.MergeFrames(low.data(), high.data(), tiff.data(), 4), 0);
  EXPECT_EQ(std::memcmp(tiff.data(), "II*\0", 4), 0);
  for (int i = 0; i < 4; ++i) {
    uint16_t v;
    // Copied rather than read through a uint16_t pointer, since the offset inside a byte buffer
    // need not be aligned.
    std::memcpy(&v, tiff.data() + tiffHeader + 2 * i, 2);
    EXPECT_EQ(v, want[i]) << i;
  }

  m.SetHardwareMergeEnables({true, 2, 0});
  // FITS is made of 2880-byte blocks: two for the header here, and a third that the 8 bytes of
  // pixels do not fill but that the output still needs.
  std::vector<uint8_t> fits(5760 + 2880);
  ASSERT_EQ(m.MergeFrames(low.data(), high.data(), fits.data(), 4), 0);
  EXPECT_EQ(std::memcmp(fits.data(), "SIMPLE  =", 9), 0);
  for (int i = 0; i < 4; ++i) {
    // FITS stores 16-bit integers as signed, so unsigned pixels are shifted down by 32768. 4000
    // becomes -28768, stored as the bytes 0x8F 0xA0, and 0 becomes 0x80 0x00.
    const uint16_t stored = static_cast<uint16_t>(want[i] - 32768);  // big-endian, minus 32768
    EXPECT_EQ(fits[5760 + 2 * i], stored >> 8) << i;
    EXPECT_EQ(fits[5760 + 2 * i + 1], stored & 0xFF) << i;
  }
}

// ---- Reference files ----------------------------------------------------------

struct Geometry {
  // The image alone, without its reference pixels. A full frame is w + preRef + postRef wide and h
  // + preRows + postRows high, and that is the size a plane must have.
  int w, h;
  uint32_t preRef, postRef, preRows, postRows;
};

std::string MetaBlock(const Geometry& g) {
  CMetaData meta;
  meta.SetDefaults(true);
  meta.SetImageArea(0, 0, g.w, g.h);
  meta.PreRowRefPixels = g.preRef;
  meta.PostRowRefPixels = g.postRef;
  meta.PreReferenceRows = g.preRows;
  meta.PostReferenceRows = g.postRows;
  std::string block(384, '\0');
  // A failed encoding gives an empty string instead of a test failure, so the first file test
  // checks the size of 384 before relying on these blocks.
  if (meta.Encode(reinterpret_cast<uint8_t*>(block.data()), 384) != 384) return {};
  return block;
}

// The meta block, then the low-gain and the high-gain plane, little-endian.
std::string RefFile(const Geometry& g, const std::vector<uint16_t>& lowPlane, const std::vector<uint16_t>& highPlane) {
  std::string bytes = MetaBlock(g);
  for (const auto* plane : {&lowPlane, &highPlane}) {
    // Splitting the value by shifts fixes the byte order in the file whatever the order of the
    // machine running the test.
    for (uint16_t v : *plane) {
      bytes.push_back(static_cast<char>(v & 0xFF));
      bytes.push_back(static_cast<char>(v >> 8));
    }
  }
  return bytes;
}

// 3 x 2 image with one pre and one post reference pixel and one post row:
// 5 x 3 = 15 values per plane.
constexpr Geometry kGeom{3, 2, 1, 1, 0, 1};
constexpr uint32_t kPixels = 15;

std::vector<uint16_t> Plane(uint16_t start, uint16_t step) {
  std::vector<uint16_t> p(kPixels);
  // The cast wraps, so a start of 0xFFF8 with step 0 is a uniform -1.0 in the additive format.
  // With start 8 and step 8, pixel k holds k + 1 in whole units, up to 15.0 at pixel 14.
  for (uint32_t i = 0; i < kPixels; ++i) p[i] = static_cast<uint16_t>(start + i * step);
  return p;
}

class HWMergeFiles : public ::testing::Test {
 protected:
  // Both files share one geometry and are written anew for each test, so a test may change or lock
  // them without affecting the others.
  void SetUp() override {
    dsnuLow = Plane(8, 8);        // +1.0, +2.0, ...
    dsnuHigh = Plane(0xFFF8, 0);  // -1.0
    prnuLow = Plane(2048, 0);     // 2.0
    prnuHigh = Plane(1024, 1);    // 1.0 + k/1024
    kvrx::test::WriteFile(dsnu, RefFile(kGeom, dsnuLow, dsnuHigh));
    kvrx::test::WriteFile(prnu, RefFile(kGeom, prnuLow, prnuHigh));
  }
  // The result is a temporary, so its c_str() may be used within the same call but must not be
  // stored.
  static std::wstring W(const std::filesystem::path& p) { return p.wstring(); }

  // Has to stay ahead of the two paths, because members are initialised in the order of
  // declaration and both paths are built from it.
  TempDir dir;
  std::filesystem::path dsnu = dir / "frame.dsnu";
  std::filesystem::path prnu = dir / "frame.prnu";
  std::vector<uint16_t> dsnuLow, dsnuHigh, prnuLow, prnuHigh;
};

TEST_F(HWMergeFiles, GoodFilesAreReadAndMergedWith) {
  // Guards against an empty block from a failed encoding, which would otherwise appear further
  // down as a confusing read error.
  ASSERT_EQ(MetaBlock(kGeom).size(), 384u);
  CHWMergeReferenceFrames m;
  ref_frames_t rf{};
  // With both files given, the two gain values of 1.0 do not show in the result: the
  // multiplicative planes are those of the PRNU file.
  ASSERT_EQ(m.CreateReferenceFrames(W(dsnu).c_str(), W(prnu).c_str(), 1.0, 1.0, &rf), 0);
  EXPECT_FALSE(m.IsIdentity());
  EXPECT_EQ(rf.uiWidth, 5u);
  EXPECT_EQ(rf.uiHeight, 3u);
  EXPECT_EQ(std::vector<uint16_t>(rf.pAdditiveLowGain, rf.pAdditiveLowGain + kPixels), dsnuLow);
  EXPECT_EQ(std::vector<uint16_t>(rf.pAdditiveHighGain, rf.pAdditiveHighGain + kPixels), dsnuHigh);
  EXPECT_EQ(std::vector<uint16_t>(rf.pMultiplicativeLowGain, rf.pMultiplicativeLowGain + kPixels), prnuLow);
  EXPECT_EQ(std::vector<uint16_t>(rf.pMultiplicativeHighGain, rf.pMultiplicativeHighGain + kPixels), prnuHigh);
  CHWMergeReferenceFrames::FreeRefFrames(&rf);

  // Pixel 3: low (10 + 4.0) x 2.0 = 28; high (1001 - 1.0) x (1 + 3/1024) = 1002.9 -> 1003.
  // Pixel 14: low (10 + 15.0) x 2 = 50; high 1000 x (1 + 14/1024) = 1013.67 -> 1014.
  const std::vector<uint16_t> low(kPixels, 10), high(kPixels, 1001);
  // Each gain is output alone, since a merged pixel would reveal just the one that was chosen.
  for (uint32_t frames : {1u, 2u}) {
    m.SetHardwareMergeEnables({true, 0, frames});
    const std::vector<uint16_t> out = MergeAll(m, low, high);
    EXPECT_EQ(out[3], frames == 1 ? 28 : 1003);
    EXPECT_EQ(out[14], frames == 1 ? 50 : 1014);
  }
}

TEST_F(HWMergeFiles, OneFileLeavesTheOtherKindAtItsValues) {
  CHWMergeReferenceFrames m;
  ref_frames_t rf{};
  // Without a PRNU file the multiplicative planes are uniform at the gains passed in, 40.0 and
  // 1.5, while the frame size comes from the DSNU file.
  ASSERT_EQ(m.CreateReferenceFrames(W(dsnu).c_str(), nullptr, 40.0, 1.5, &rf), 0);
  EXPECT_EQ(rf.pMultiplicativeLowGain[7], 40 * kOne);
  EXPECT_EQ(rf.pMultiplicativeHighGain[7], 1536);
  EXPECT_EQ(rf.pAdditiveLowGain[7], dsnuLow[7]);
  CHWMergeReferenceFrames::FreeRefFrames(&rf);

  // The other way round the additive planes are 0, and the size must come from the PRNU file.
  ASSERT_EQ(m.CreateReferenceFrames(nullptr, W(prnu).c_str(), 1.0, 1.0, &rf), 0);
  EXPECT_EQ(rf.uiWidth * rf.uiHeight, kPixels);
  EXPECT_EQ(rf.pAdditiveLowGain[7], 0);
  EXPECT_EQ(rf.pMultiplicativeHighGain[7], prnuHigh[7]);
  CHWMergeReferenceFrames::FreeRefFrames(&rf);

  kvrxtest::LogWatch watch;
  EXPECT_EQ(m.CreateReferenceFrames(nullptr, nullptr, 1.0, 1.0, &rf), -1);
  EXPECT_TRUE(watch.Has("Both file pointers are null.  One must be valid!"));
}

TEST_F(HWMergeFiles, BadFilesAreRefusedWithTheirErrors) {
  std::string badMeta = RefFile(kGeom, dsnuLow, dsnuHigh);
  badMeta[4] = 0;  // declared block length 2, shorter than its own header
  badMeta[5] = 2;
  // A single missing byte, the upper half of the last high-gain value, is enough for a refusal.
  std::string truncated = RefFile(kGeom, prnuLow, prnuHigh);
  truncated.resize(truncated.size() - 1);
  const Geometry other{3, 2, 1, 1, 0, 2};  // one more reference row
  struct Case {
    const char* name;
    // An empty string passes a null path, meaning no such file was asked for, whereas "-" passes a
    // path at which nothing has been written.
    std::string dsnuBytes, prnuBytes;
    const char* error;
  };
  // The cut DSNU file keeps the whole low-gain plane and 3 bytes of the high-gain one. In the
  // geometry case the file holds 15 values per plane although 5 x 4 = 20 are declared, so the
  // expected message also requires the sizes to be compared before the length is checked.
  const Case cases[] = {
      {"truncated PRNU", RefFile(kGeom, dsnuLow, dsnuHigh), truncated, "PRNU File is too short for w: 5, h: 3."},
      {"truncated DSNU", RefFile(kGeom, dsnuLow, dsnuHigh).substr(0, 384 + 2 * kPixels + 3), "",
       "DSNU File is too short for w: 5, h: 3."},
      {"other geometry", RefFile(kGeom, dsnuLow, dsnuHigh), RefFile(other, Plane(1024, 0), Plane(1024, 0)),
       "PRNU File size w: 5, h: 4 does not match DSNU size w: 5, h: 3"},
      {"bad DSNU meta", badMeta, "", "Error parsing DSNU File Meta Data"},
      {"bad PRNU meta", "", std::string(100, 'x'), "Error parsing PRNU File Meta Data"},
      {"no DSNU file", "-", "", "Could not open DSNU File"},
      // A geometry of 3.6e9 pixels is refused before anything is allocated for it.
      {"huge geometry", RefFile({60000, 60000, 0, 0, 0, 0}, {}, {}), "", "DSNU File is too short for w: 60000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path d = dir / "case.dsnu", p = dir / "case.prnu";
    // The same two names serve each case, so files of the previous one must go first, or the
    // missing-file case would find one. Removing a file that does not exist is no error.
    std::filesystem::remove(d);
    std::filesystem::remove(p);
    if (!c.dsnuBytes.empty() && c.dsnuBytes != "-") kvrx::test::WriteFile(d, c.dsnuBytes);
    if (!c.prnuBytes.empty()) kvrx::test::WriteFile(p, c.prnuBytes);
    const std::wstring dw = W(d), pw = W(p);
    CHWMergeReferenceFrames m;
    ASSERT_EQ(m.CreateDefaultReferenceFrames(2, 2, nullptr), 0);
    // Created within the loop after the default frames, so a message from an earlier case cannot
    // satisfy this one.
    kvrxtest::LogWatch watch;
    ref_frames_t rf{};
    EXPECT_EQ(m.CreateReferenceFrames(c.dsnuBytes.empty() ? nullptr : dw.c_str(),
                                      c.prnuBytes.empty() ? nullptr : pw.c_str(), 1.0, 1.0, &rf),
              -1);
    EXPECT_TRUE(watch.Has(c.error));
    // After a refusal the caller's structure holds no planes, so there is nothing to free here.
    EXPECT_EQ(rf.pAdditiveLowGain, nullptr);
    EXPECT_EQ(rf.pMultiplicativeHighGain, nullptr);
    EXPECT_FALSE(m.HasFrames());  // the previous frames are gone, no half-loaded ones merge
  }
}

// Read-only to everyone: without write permission and, where the file system
// allows it, immutable, which even a privileged process cannot open for writing.
class ReadOnlyFile {
 public:
  // The permissions are replaced first, because an immutable file no longer accepts a change of
  // mode.
  explicit ReadOnlyFile(const std::filesystem::path& path) : m_Path(path) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
    // Remembered because setting the flag takes a privilege and a file system that supports it.
    // Where it fails, the test goes on with the permissions alone.
    m_bImmutable = SetImmutable(true);
  }
  // The flag has to be cleared before the temporary directory is removed, since an immutable file
  // cannot be deleted. Objects local to a test are destroyed before the fixture members, which
  // gives that order.
  ~ReadOnlyFile() {
    if (m_bImmutable) SetImmutable(false);
  }

 private:
  bool SetImmutable(bool on) {
    // Read access is enough to change the flags, and a writable open would fail on a file that is
    // already immutable.
    const int fd = ::open(m_Path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      // The flags are written back as a whole, so the current ones are read first and only the
      // immutable bit is changed.
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }
  std::filesystem::path m_Path;
  bool m_bImmutable = false;
};

TEST_F(HWMergeFiles, ReadOnlyFilesAreRead) {
  ReadOnlyFile roDsnu(dsnu);
  ReadOnlyFile roPrnu(prnu);
  CHWMergeReferenceFrames m;
  ref_frames_t rf{};
  // Succeeds only if the files are opened for reading alone; asking for write access as well would
  // fail on them.
  ASSERT_EQ(m.CreateReferenceFrames(W(dsnu).c_str(), W(prnu).c_str(), 1.0, 1.0, &rf), 0);
  EXPECT_EQ(rf.pAdditiveLowGain[14], dsnuLow[14]);
  EXPECT_EQ(rf.pMultiplicativeHighGain[14], prnuHigh[14]);
  CHWMergeReferenceFrames::FreeRefFrames(&rf);
}

}  // namespace

namespace {

TEST(HWMergeStatistics, OnlyImagePixelsAreCountedAndAllAreMerged) {
  // A 2 x 1 image inside a 4 x 3 frame: one reference pixel each side of the
  // row, one reference row above and below.
  CHWMergeReferenceFrames m;
  ASSERT_EQ(m.CreateDefaultReferenceFrames(4, 3, nullptr), 0);
  CMetaData& meta = m.MetaData();
  meta.SetDefaults(true);
  // The metadata must describe the frame exactly: 1 + 2 + 1 = 4 pixels per row and 1 + 1 + 1 = 3
  // rows.
  meta.SetImageArea(0, 0, 2, 1);
  meta.PreRowRefPixels = meta.PostRowRefPixels = 1;
  meta.PreReferenceRows = meta.PostReferenceRows = 1;
  m.SetStatisticsEnable(true);
  std::vector<uint16_t> px(12);
  for (uint16_t i = 0; i < 12; ++i) px[i] = static_cast<uint16_t>(100 + i);
  // Default frames leave pixels unchanged, so equality over all twelve shows that the reference
  // pixels are written too, although they are not counted.
  EXPECT_EQ(MergeAll(m, px, px), px);
  // The image occupies columns 1 and 2 of row 1, that is indices 4 + 1 = 5 and 6, with the values
  // 105 and 106.
  EXPECT_EQ(m.MergedStatistics().Count(), 2u);
  EXPECT_EQ(m.MergedStatistics().Mean(), 105.5);  // pixels 5 and 6
  EXPECT_EQ(m.MergedStatistics().Bin(105), 1u);
}

// A large frame is merged and counted in bands of rows on several threads:
// the merged pixels are those of the merge without statistics, and their
// statistics those of one pass over the image pixels in row order, to the
// last bit, with frames held as values and as planes.
TEST(HWMergeStatistics, BandsGiveTheOnePassStatistics) {
  constexpr uint32_t w = 1100, h = 1000, pre = 2, post = 3, preRows = 1, postRows = 2;
  constexpr uint32_t W = w + pre + post, H = h + preRows + postRows;
  constexpr uint64_t n = uint64_t{W} * H;
  std::vector<uint16_t> low(n), high(n);
  // A fixed nonzero seed for a xorshift generator: the inputs repeat from run to run, and a seed
  // of 0 would yield nothing but zeros.
  uint64_t z = 0x243F6A8885A308D3ull;
  for (uint64_t i = 0; i < n; ++i) {
    z ^= z << 13;
    z ^= z >> 7;
    z ^= z << 17;
    // The two gains take separate bits of the same state, each 12 bits wide, so values run from 0
    // to 4095 and the high gain falls on both sides of 3700.
    low[i] = static_cast<uint16_t>(z & 0x0FFF);
    high[i] = static_cast<uint16_t>((z >> 20) & 0x0FFF);
  }
  // The extremes once more in the last rows, where a later band finds them.
  low[n - 7] = high[n - 7] = 0x0FFF;
  low[n - 9] = high[n - 9] = 0;
  // This is the multiplicative step. At 0 the frames are uniform and held as values; a step of one
  // raw unit makes neighbouring pixels differ and forces planes.
  for (const double step : {0.0, 1.0 / 1024}) {
    SCOPED_TRACE(step == 0.0 ? "values" : "planes");
    // Both instances get the same frames and metadata and differ in the statistics switch alone,
    // so any difference in pixels comes from the counting.
    auto makeMerge = [&](CHWMergeReferenceFrames& m, bool statistics) {
      ASSERT_EQ(m.CreateReferenceFramesFromValues(W, H, 0.0, 0.0, 12.0, 1.0, 3, 10, 0.0, step, nullptr), 0);
      CMetaData& meta = m.MetaData();
      meta.SetDefaults(true);
      meta.SetImageArea(0, 0, w, h);
      meta.PreRowRefPixels = pre;
      meta.PostRowRefPixels = post;
      meta.PreReferenceRows = preRows;
      meta.PostReferenceRows = postRows;
      m.SetStatisticsEnable(statistics);
    };
    CHWMergeReferenceFrames counted;
    CHWMergeReferenceFrames plain;
    makeMerge(counted, true);
    makeMerge(plain, false);
    int result = -1;
    const std::vector<uint16_t> out = MergeAll(counted, low, high, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(out, MergeAll(plain, low, high));

    struct Pixel {
      uint16_t v;
      uint32_t x, y;
    };
    std::vector<Pixel> image;
    // Collected row by row from the merged output, because floating-point sums depend on the order
    // of addition and the comparison is to the last bit.
    for (uint32_t y = preRows; y < preRows + h; ++y)
      for (uint32_t x = pre; x < pre + w; ++x) image.push_back({out[uint64_t{y} * W + x], x, y});
    std::vector<double> histogram(65535);
    image_stats_t got{};
    // The caller provides the histogram, so pointer and bin count must be set before the call and
    // the vector must live until the comparison is done.
    got.pHistogram = histogram.data();
    got.uiHistogramCount = 65535;
    counted.GetMergedStatistics(&got);
    teststats::ExpectSameAsOnePass(got, image, "merged");
  }
}

}  // namespace

namespace {

// One pixel as the formula has it, from the raw reference values.
int32_t CorrectByHand(uint16_t v, uint16_t addRaw, uint16_t mulRaw) {
  // Written out for 3 additive fraction bits, 4095.875; the function holds for the formats 3 and
  // 10 only.
  const double limit = 4096.0 - 1.0 / 8.0;
  // The cast to int16_t restores the sign: raw 0xFFEC is -20, or -2.5. A pixel of 10 then becomes
  // 7.5, and times 22.75 gives 170.625, which rounds to 171.
  double c = v + static_cast<int16_t>(addRaw) / 8.0;
  c = std::min(std::max(c, 0.0), limit);
  const double p = c * (mulRaw / 1024.0);
  // Saturated before the conversion to an integer, so the rounding below cannot carry the result
  // past 65535.
  if (p >= 65535.0) return 65535;
  const auto t = static_cast<int32_t>(p);
  return p - t >= 0.5 ? t + 1 : t;
}

}  // namespace

// Frames large enough to be merged in bands on several threads, from a start
// row and with a count that ends inside a block: every pixel as by hand.
TEST(HWMergeFormula, LargeFramesMergeInBandsAsByHand) {
  constexpr uint32_t kWidth = 1024, kHeight = 4100, kStartRow = 3;
  // 1024 x 4097 - 5 = 4195323 pixels: the last row is incomplete and the frames are used to their
  // end from row 3 on.
  constexpr uint64_t kCount = uint64_t{kWidth} * (kHeight - kStartRow) - 5;
  std::vector<uint16_t> low(kCount), high(kCount);
  for (uint64_t i = 0; i < kCount; ++i) {
    // The low gain spans all 16 bits, so both the additive clamp and the saturation are met: with
    // -2.5 and 22.75, an input of 2883 gives 65531 and 2884 already saturates.
    low[i] = static_cast<uint16_t>((i * 2654435761u) >> 20);
    // Kept to 12 bits so that values fall on both sides of the threshold of 3700.
    high[i] = static_cast<uint16_t>((i * 40503u + (i >> 9)) & 0x0FFF);
  }
  // Uniform frames no caller takes are held as values; planes with steps.
  const struct {
    const char* name;
    double addStep, mulStep;
    bool planes;
  } cases[] = {{"uniform", 0.0, 0.0, false}, {"planes", 0.125, 1.0 / 1024, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CHWMergeReferenceFrames m;
    ref_frames_t rf{};
    ASSERT_EQ(m.CreateReferenceFramesFromValues(kWidth, kHeight, -2.5, 1.25, 22.75, 1.0, 3, 10, c.addStep, c.mulStep,
                                                c.planes ? &rf : nullptr),
              0);
    // Index of the first reference value in use, 3 x 1024 = 3072; image pixel i belongs to
    // reference pixel k0 + i.
    const uint64_t k0 = uint64_t{kStartRow} * kWidth;
    // Without planes the raw value is derived from the uniform one, and the null plane pointer is
    // not touched. Note that bSigned and bits come in the opposite order to ToRaw; swapped
    // arguments would convert silently.
    const auto raw = [&](const uint16_t* plane, double value, bool bSigned, uint32_t bits, uint64_t i) {
      return c.planes ? plane[k0 + i] : CHWMergeReferenceFrames::ToRaw(value, bits, bSigned, nullptr);
    };
    m.SetMergeStartRowOffset(kStartRow);
    int r = -2;
    const std::vector<uint16_t> out = MergeAll(m, low, high, &r);
    ASSERT_EQ(r, 0);
    uint64_t wrong = 0;
    for (uint64_t i = 0; i < kCount; ++i) {
      const int32_t vL = CorrectByHand(low[i], raw(rf.pAdditiveLowGain, -2.5, true, 3, i),
                                       raw(rf.pMultiplicativeLowGain, 22.75, false, 10, i));
      const int32_t vH = CorrectByHand(high[i], raw(rf.pAdditiveHighGain, 1.25, true, 3, i),
                                       raw(rf.pMultiplicativeHighGain, 1.0, false, 10, i));
      // Uses 3700 and 128 because this test leaves the thresholds at their defaults. The values
      // are signed 32-bit, so vL - vH cannot wrap.
      const int32_t want = vH < 3700 && (vL <= vH || vL - vH <= 128) ? vH : vL;
      // The counter goes up for each wrong pixel, but only the first five are reported, so a
      // broken merge does not print millions of lines.
      if (out[i] != want && wrong++ < 5) ADD_FAILURE() << "pixel " << i << ": " << out[i] << " want " << want;
    }
    EXPECT_EQ(wrong, 0u);
    // Also runs for the uniform case, where rf was never filled and its pointers are still null.
    CHWMergeReferenceFrames::FreeRefFrames(&rf);
  }
}
