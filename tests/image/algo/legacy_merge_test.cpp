// The legacy merge: the temperature threshold, the lookup table and merged
// pairs worked out by hand from the formulas, the settings built from the gain
// tables and from a calibration block, and the cases it must refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "ByteOrder.h"
#include "LegacyMerge.h"

namespace {

constexpr uint32_t kGSense400 = 0x01000400;

merge_calibration_t Calibration(double t0, double t1, double t2, int32_t h0, int32_t h1, int32_t h2) {
  merge_calibration_t c;
  c.dTemperature[0] = t0;
  c.dTemperature[1] = t1;
  c.dTemperature[2] = t2;
  c.iThreshold[0] = h0;
  c.iThreshold[1] = h1;
  c.iThreshold[2] = h2;
  return c;
}

TEST(LegacyMergeThreshold, PiecewiseLinearInTemperature) {
  struct Row {
    merge_calibration_t rec;
    double T, want;
  };
  const merge_calibration_t def;  // 4800/5000/5200 at -10/5/20
  const Row rows[] = {
      {def, 12.5, 5100.0},             // 5000 + 200/15 * 7.5
      {def, -20.0, 4666.0 + 2.0 / 3},  // extrapolated below the first point
      {def, 5.0, 5000.0},
      {def, 35.0, 5400.0},  // extrapolated above the last
      // Falling temperatures: the first segment above t1.
      {Calibration(20, 5, -10, 4800, 5000, 5200), 12.5, 4900.0},
      {Calibration(20, 5, -10, 4800, 5000, 5200), 0.0, 5000.0 + 200.0 / 15 * 5},
      // Equal temperatures: the segment's start threshold, no division by zero.
      {Calibration(5, 5, 20, 4800, 5000, 5200), 0.0, 4800.0},
      {Calibration(5, 5, 20, 4800, 5000, 5200), 12.5, 5100.0},
      {Calibration(-10, 5, 5, 4800, 5000, 5200), 0.0, 5000.0},
      {Calibration(5, 5, 5, 4800, 5000, 5200), 0.0, 5000.0},
      {Calibration(5, 5, 5, 4800, 5000, 5200), 9.0, 4800.0},
  };
  for (const Row& r : rows) {
    EXPECT_NEAR(legacy_merge_settings_t::ThresholdAt(r.rec, r.T), r.want, 1e-9) << r.T;
  }
}

// Settings with one default record and no gain tables: s = 1.
struct PlainSettings : legacy_merge_settings_t {
  PlainSettings() { AllocateRecords(1, 1); }
};

TEST(LegacyMergeMapping, TableValuesFromTheFormulas) {
  PlainSettings settings;
  const CMergeMappingArray* map = settings.BuildMapping(12, 0, 0, 12.5);
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->Rows(), 4096u);
  ASSERT_EQ(map->Columns(), 4096u);
  // thr = 5100; H = 3800; ratio 40.
  struct Cell {
    uint16_t high, low, want;
  };
  const Cell cells[] = {
      {0, 0, 0},           {0, 4095, 0},       {1, 9, 1},
      {3800, 0, 3800},     {3801, 200, 3800},   // |8000 - 5100| = 2900, raised to H
      {3801, 127, 3800},                        // |5080 - 5100| = 20
      {3801, 500, 14900},  {4095, 500, 14900},  // rows above H + 1 copy it
      {3801, 2000, 65535},                      // 74,900 capped
  };
  for (const Cell& c : cells) EXPECT_EQ(map->At(c.high, c.low), c.want) << c.high << "," << c.low;

  // At -20 C the threshold 4666.67 is used as 4666: |200 * 40 - 4666| = 3334 -> 3800,
  // |400 * 40 - 4666| = 11334.
  map = settings.BuildMapping(12, 0, 0, -20.0);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->At(3801, 200), 3800);
  EXPECT_EQ(map->At(3801, 400), 11334);
}

TEST(LegacyMergeMapping, RefusedDepthsAndMissingRecords) {
  PlainSettings settings;
  for (uint32_t bits : {15u, 16u, 32u, 255u}) EXPECT_EQ(settings.BuildMapping(bits, 0, 0, 0.0), nullptr) << bits;
  legacy_merge_settings_t empty;
  EXPECT_EQ(empty.BuildMapping(12, 0, 0, 0.0), nullptr);

  // A high-gain limit at or above the table's last row: no mixed row at all.
  PlainSettings high;
  high.pRecords[0][0].uiHighGainLimit = 5000;
  const CMergeMappingArray* map = high.BuildMapping(12, 0, 0, 0.0);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->At(4095, 4095), 4095);
}

TEST(LegacyMerge, ConstructedPairMergesAsWorkedByHand) {
  CMergeAlgoLegacy merge;
  // GSENSE400 tables: LDR device index 2 (12.6904 e/ADU), HDR 3 (1.0896).
  merge.Settings().Initialize({kGSense400, false}, nullptr);
  CMetaData& r = merge.MetaData();
  r.SetDefaults(true);
  r.SetImageArea(0, 0, 6, 1);
  r.SensorPixelBitDepth = 12;
  r.LDRGain = 2;
  r.HDRGain = 3;
  r.SensorColdTemp = 125;  // 12.5 C
  // ratio = 12.6904 / 1.0896 = 11.64684; thresholds 1397, 1455, 1514; at 12.5 C
  // thr = 1455 + 59 / 15 * 7.5 = 1484.5 -> 1484; s = 1.0896; H * s = 4140.48.
  const uint16_t high[6] = {0, 1000, 3800, 3801, 3801, 4095};
  const uint16_t low[6] = {4095, 7, 9, 100, 500, 4095};
  const uint16_t want[6] = {
      0,
      1089,   // 1000 * 1.0896
      4140,   // 3800 * 1.0896
      4140,   // |100 r - 1484| = 319 -> 347.6, raised to H * s
      4727,   // |500 r - 1484| = 4339 -> 4727.8
      50349,  // |4095 r - 1484| = 46209 -> 50349.3
  };
  std::vector<uint8_t> out(12, 0xEE);
  ASSERT_EQ(merge.MergeFrames(low, high, out.data(), 6), 0);
  for (int i = 0; i < 6; ++i) {
    uint16_t v;
    std::memcpy(&v, out.data() + 2 * i, 2);
    EXPECT_EQ(v, want[i]) << i;
  }

  // With statistics: the image pixels only, here all six.
  merge.SetStatisticsEnable(true);
  ASSERT_EQ(merge.MergeFrames(low, high, out.data(), 6), 0);
  image_stats_t stats{};
  merge.GetMergedStatistics(&stats);
  EXPECT_NEAR(stats.dblMean, (0 + 1089 + 4140 + 4140 + 4727 + 50349) / 6.0, 1e-9);

  // TIFF output: the header and the re-encoded block in front of the pixels.
  merge.SetStatisticsEnable(false);
  merge.SetHardwareMergeEnables({true, kvrx::kMergeFormatTiff, 0});
  std::vector<uint8_t> tiff(656 + 384 + 12, 0xEE);
  ASSERT_EQ(merge.MergeFrames(low, high, tiff.data(), 6), 0);
  EXPECT_EQ(std::vector<uint8_t>(tiff.begin(), tiff.begin() + 4), (std::vector<uint8_t>{0x49, 0x49, 0x2A, 0x00}));
  EXPECT_EQ(kvrx::LoadLE16(tiff.data() + 656 + 384 + 10), 50349);
  CMetaData back;
  ASSERT_EQ(back.ParseBuffer(tiff.data() + 656, 384), 0);
  EXPECT_FALSE(back.HDRMode);
  EXPECT_TRUE(back.PixelOrderedImage);
}

TEST(LegacyMerge, NoRecordsOrTooDeepPixelsRefuseTheMerge) {
  CMergeAlgoLegacy merge;  // generic tables: no conversion entries, no records
  merge.MetaData().SensorPixelBitDepth = 12;
  const uint16_t px[2] = {1, 2};
  uint8_t out[4];
  EXPECT_EQ(merge.MergeFrames(px, px, out, 2), -1);
  merge.Settings().Initialize({kGSense400, false}, nullptr);
  merge.MetaData().SensorPixelBitDepth = 16;  // would be a 2^32-entry table
  EXPECT_EQ(merge.MergeFrames(px, px, out, 2), -1);
  merge.MetaData().SensorPixelBitDepth = 12;
  EXPECT_EQ(merge.MergeFrames(px, px, out, 2), 0);
  EXPECT_EQ(merge.MergeFrames(nullptr, px, out, 2), -1);
}

struct PairRecord {
  uint16_t hdr;
  uint16_t ldr;
  int16_t threshold;
};

// A version-1 calibration block, big-endian: the gain-pair records given
// under a declared count that may be larger than they are.
std::vector<uint8_t> Block(std::initializer_list<PairRecord> pairs, uint16_t declaredPairs, double ratioFallback,
                           bool withDefault) {
  std::vector<uint8_t> b(32);
  std::memcpy(b.data(), "Meta", 4);
  kvrx::StoreBE16(&b[6], 1);
  kvrx::StoreBE32(&b[8], 1100);
  kvrx::StoreBE32(&b[12], 1100);
  kvrx::StoreBE32(&b[16], 33000);
  kvrx::StoreBE32(&b[20], static_cast<uint32_t>(ratioFallback * 1000));
  kvrx::StoreBE16(&b[28], declaredPairs);
  kvrx::StoreBE16(&b[30], withDefault ? 1 : 0);
  auto record = [&](uint16_t h, uint16_t l, int16_t thr) {
    const int16_t fields[8] = {
        static_cast<int16_t>(h),        static_cast<int16_t>(l), -500, thr, 1000, static_cast<int16_t>(thr + 100), 2500,
        static_cast<int16_t>(thr + 300)};
    for (int16_t f : fields) {
      b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(f) >> 8));
      b.push_back(static_cast<uint8_t>(f));
    }
  };
  for (const PairRecord& p : pairs) record(p.hdr, p.ldr, p.threshold);
  if (withDefault) record(0, 0, 3000);
  kvrx::StoreBE16(&b[4], static_cast<uint16_t>(b.size()));
  b.resize(1024, 0);
  return b;
}

TEST(LegacyMergeSettings, RecordsFromGainTablesAndFromTheBlock) {
  legacy_merge_settings_t s;
  s.Initialize({kGSense400, false}, nullptr);
  ASSERT_EQ(s.uiLdrCount, 8u);
  ASSERT_EQ(s.uiHdrCount, 8u);
  const merge_calibration_t* first = s.Record(0, 0);
  EXPECT_NEAR(first->dGainRatio, 47.8469 / 7.5988, 1e-9);
  EXPECT_EQ(first->iThreshold[0], static_cast<int32_t>(47.8469 / 7.5988 * 120));
  EXPECT_EQ(first->iThreshold[2], static_cast<int32_t>(47.8469 / 7.5988 * 130));
  EXPECT_EQ(s.Record(7, 3)->uiLdrGainIndex, 7u);  // positions, not device indices
  EXPECT_EQ(s.Record(7, 3)->uiHdrGainIndex, 3u);
  EXPECT_NEAR(s.GetGainRatio(2, 3), 12.6904 / 1.0896, 1e-9);
  // Same dimensions again: the records are kept.
  const merge_calibration_t* before = s.Record(0, 0);
  s.Initialize({kGSense400, false}, nullptr);
  EXPECT_EQ(s.Record(0, 0), before);

  // A block: its pair record for (LDR 2, HDR 3), the fallback ratio elsewhere.
  for (bool withDefault : {false, true}) {
    SCOPED_TRACE(withDefault);
    CCameraNVMergeSettings nv;
    const std::vector<uint8_t> block = Block({{3, 2, 2000}}, 1, 25.0, withDefault);
    nv.ParseSettings(block.data(), static_cast<int>(block.size()));
    s.Initialize({kGSense400, false}, &nv);
    EXPECT_DOUBLE_EQ(s.dDefaultGainRatio, 33.0);
    const merge_calibration_t* pair = s.Record(2, 3);
    EXPECT_EQ(pair->iThreshold[0], 2000);
    EXPECT_EQ(pair->iThreshold[1], 2100);
    EXPECT_EQ(pair->iThreshold[2], 2300);
    EXPECT_DOUBLE_EQ(pair->dTemperature[0], -5.0);
    EXPECT_DOUBLE_EQ(pair->dTemperature[2], 25.0);
    const merge_calibration_t* other = s.Record(0, 0);
    if (withDefault) {
      EXPECT_EQ(other->iThreshold[0], 3000);  // the first default record
    } else {
      EXPECT_DOUBLE_EQ(other->dGainRatio, 25.0);
      EXPECT_EQ(other->iThreshold[0], 3000);  // 25 * 120
      EXPECT_EQ(other->iThreshold[1], 3125);
      EXPECT_DOUBLE_EQ(other->dTemperature[1], 5.0);
    }
  }
}

TEST(LegacyMergeSettings, TheFirstPairRecordOfAGainPairServesIt) {
  // Two records for (LDR 2, HDR 3), and a count far beyond the records the
  // block holds: those it does not hold keep their defaults (gain pair 0, 0).
  CCameraNVMergeSettings nv;
  const std::vector<uint8_t> block = Block({{3, 2, 2000}, {3, 2, 4000}, {1, 1, 1500}}, 0xFFFF, 25.0, false);
  nv.ParseSettings(block.data(), static_cast<int>(block.size()));
  ASSERT_EQ(nv.GetPairCount(), 0xFFFFu);
  legacy_merge_settings_t s;
  s.Initialize({kGSense400, false}, &nv);
  ASSERT_EQ(s.uiLdrCount, 8u);
  EXPECT_EQ(s.Record(2, 3)->iThreshold[0], 2000);
  EXPECT_EQ(s.Record(1, 1)->iThreshold[0], 1500);
  EXPECT_EQ(s.Record(0, 0)->iThreshold[0], merge_calibration_t{}.iThreshold[0]);
  EXPECT_EQ(s.Record(3, 2)->iThreshold[0], 3000);  // no record: the fallback ratio, 25 * 120
  EXPECT_EQ(s.Record(3, 2)->uiLdrGainIndex, 3u);
}

}  // namespace
