/*
 * Checks the per-sensor gain tables that IDeviceGainTables::Create picks from a device type and a
 * back-side flag. Table 0 is the low-gain one and table 1 the high-gain one; other table numbers
 * exercise the refusals and fallbacks. Two kinds of data are covered: gain settings, pairs of a
 * gain value and a device index, and conversion figures, whose quotient gives the gain ratio. The
 * later tests feed in figures from a caller or a calibration block, and finally look figures up
 * from a frame's camera model and gain fields.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "CameraNVMergeSettings.h"
#include "DeviceGainTables.h"
#include "MetaData.h"
#include "MetaDataGainConversion.h"

namespace {

// The caller owns the returned tables. Without pNV the conversion figures are the built-in ones.
std::unique_ptr<IDeviceGainTables> Make(uint32_t uiType, bool bBackSide = false,
                                        const CCameraNVMergeSettings* pNV = nullptr) {
  return std::unique_ptr<IDeviceGainTables>(IDeviceGainTables::Create({uiType, bBackSide}, pNV));
}

// The vector is sized from the table itself, because a copy into fewer entries is refused. Pass
// only 0 or 1 as uiTable: for another number the size comes back as 0xFFFFFFFF, which would become
// the vector's length.
std::vector<gain_value_t> Sorted(IDeviceGainTables& tables, uint32_t uiTable) {
  std::vector<gain_value_t> out(tables.GetGainTableSize(uiTable));
  EXPECT_EQ(tables.CopyGainTable(uiTable, out.data(), static_cast<uint32_t>(out.size()), true), 0);
  return out;
}

// The mask is already shifted into place: for shift 18, 0x1C0000 is 7 << 18, a three-bit field.
struct Reg {
  uint32_t uiReg, uiShift, uiMask;
};

// uiCount applies to both tables, while sortedStart is just the beginning of the sorted list and
// may be shorter than the table.
struct ClassCase {
  const char* pName;
  uint32_t uiType;
  bool bBackSide;
  uint32_t uiCount;
  Reg ldr, hdr;
  std::vector<gain_value_t> sortedStart;  // of the low-gain table
  double dDefaultRatio;
};

// Both members count, so two entries of equal gain but different device index are unequal. The
// stable-sort test depends on that.
bool operator==(const gain_value_t& a, const gain_value_t& b) {
  return a.uiGainValue == b.uiGainValue && a.uiDeviceIndex == b.uiDeviceIndex;
}

// Counts, register fields, sorted starts and default ratios of each class,
// chosen through the factory by device type.
TEST(GainTables, EachClassHasItsCountFieldsAndSortedStart) {
  const Reg generic0{7, 18, 0x1C0000}, generic1{7, 15, 0x38000};
  // Both GSENSE fields are six bits wide (0xFC000 >> 14 = 63), enough for device indices 0 to 63.
  const Reg gsense0{3, 14, 0xFC000}, gsense1{0xA3, 19, 0x1F80000};
  const Reg imx{0x11, 24, 0x3000000};
  const ClassCase cases[] = {
      {"Generic", 0xFF000001, false, 1, generic0, generic1, {{1000, 0}}, 1.0},
      {"CCD230-42", 0x03023042, false, 1, generic0, generic1, {{1000, 0}}, 1.0},
      {"CCD4320", 0x03004320, false, 1, generic0, generic1, {{1000, 0}}, 1.0},
      {"unknown", 0x04000F1F, false, 1, generic0, generic1, {{1000, 0}}, 1.0},
      {"GSENSE400", 0x01000400, false, 8, generic0, generic1, {{660, 0}, {1290, 4}, {1850, 1}, {2490, 2}}, 40.0},
      {"GSENSE2020 FSI", 0x01002020, false, 64, gsense0, gsense1, {{127, 9}, {316, 0}, {458, 1}, {501, 2}}, 40.0},
      {"GSENSE2020 BSI", 0x01002020, true, 26, gsense0, gsense1, {{1000, 0}, {1500, 1}, {2000, 2}}, 40.0},
      {"GSENSE4040", 0x01004040, false, 58, gsense0, gsense1, {{400, 1}, {600, 3}, {800, 5}, {1000, 0}}, 40.0},
      {"GSENSE6060", 0x01006060, false, 58, gsense0, gsense1, {{400, 0}, {600, 1}, {800, 2}, {1000, 3}}, 14.32},
      {"IMX183", 0x04000183, false, 4, imx, imx, {{0, 0}, {6000, 1}, {12000, 2}, {18000, 3}}, 1.0},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.pName);
    auto tables = Make(c.uiType, c.bBackSide);
    ASSERT_NE(tables, nullptr);
    EXPECT_EQ(tables->GetGainTableSize(0), c.uiCount);
    EXPECT_EQ(tables->GetGainTableSize(1), c.uiCount);
    // A table number that does not exist reports 0xFFFFFFFF and not 0, since 0 is the size of an
    // empty table.
    EXPECT_EQ(tables->GetGainTableSize(2), 0xFFFFFFFFu);
    EXPECT_EQ(tables->GetDefaultGainRatio(), c.dDefaultRatio);
    Reg got{};
    EXPECT_EQ(tables->MapGainRegs(0, &got.uiReg, &got.uiShift, &got.uiMask), 0);
    EXPECT_EQ(got.uiReg, c.ldr.uiReg);
    EXPECT_EQ(got.uiShift, c.ldr.uiShift);
    EXPECT_EQ(got.uiMask, c.ldr.uiMask);
    EXPECT_EQ(tables->MapGainRegs(1, &got.uiReg, &got.uiShift, &got.uiMask), 0);
    EXPECT_EQ(got.uiReg, c.hdr.uiReg);
    EXPECT_EQ(got.uiShift, c.hdr.uiShift);
    EXPECT_EQ(got.uiMask, c.hdr.uiMask);
    // The values 11 to 13 are markers: after a refusal the register number must still be 11.
    Reg untouched{11, 12, 13};
    EXPECT_EQ(tables->MapGainRegs(2, &untouched.uiReg, &untouched.uiShift, &untouched.uiMask), -1);
    EXPECT_EQ(untouched.uiReg, 11u);
    const auto sorted = Sorted(*tables, 0);
    // Stops here if the table is too short, as the loop below indexes it by the positions of
    // sortedStart.
    ASSERT_GE(sorted.size(), c.sortedStart.size());
    for (size_t i = 0; i < c.sortedStart.size(); ++i) EXPECT_TRUE(sorted[i] == c.sortedStart[i]) << i;
    // Equal neighbours are allowed, because a table may hold the same gain twice, as the
    // front-side GSENSE2020 does with 7564.
    for (size_t i = 1; i < sorted.size(); ++i) EXPECT_LE(sorted[i - 1].uiGainValue, sorted[i].uiGainValue);
  }
}

TEST(GainTables, VQLineMapsNoRegisterField) {
  auto tables = Make(0x850F0000);
  ASSERT_NE(tables, nullptr);
  EXPECT_EQ(tables->GetGainTableSize(0), 1u);
  uint32_t uiReg = 5, uiShift = 6, uiMask = 7;
  // The call succeeds and yet leaves its outputs alone, so a return of 0 does not mean they were
  // filled. A caller has to give them values beforehand.
  EXPECT_EQ(tables->MapGainRegs(0, &uiReg, &uiShift, &uiMask), 0);
  EXPECT_EQ(uiReg, 5u);
  EXPECT_EQ(uiShift, 6u);
  EXPECT_EQ(uiMask, 7u);
}

// The stored orders the Part gives, and the positions looked up in them.
TEST(GainTables, StoredOrderAndPositions) {
  auto g4040 = Make(0x01004040);
  const std::vector<gain_value_t> head = {{1000, 0}, {400, 1}, {1500, 2}, {600, 3},
                                          {2000, 4}, {800, 5}, {2500, 6}, {3000, 8}};
  std::vector<gain_value_t> stored(58);
  ASSERT_EQ(g4040->CopyGainTable(0, stored.data(), 58, false), 0);
  for (size_t i = 0; i < head.size(); ++i) EXPECT_TRUE(stored[i] == head[i]) << i;
  // Position and device index drift apart because some indices are skipped: position 54 already
  // holds index 60. The extra parentheses keep the macro from splitting its argument at the comma
  // inside the braces.
  EXPECT_TRUE(stored[54] == (gain_value_t{16000, 60}));
  EXPECT_TRUE(stored[57] == (gain_value_t{6600, 63}));

  struct PositionCase {
    uint32_t uiTable, uiIndex, uiPosition;
  };
  // Index 7 belongs to no setting and gives position 7, the same as index 8, which is stored
  // there. Index 70 gives the last position, 57. With the nonexistent table 2 the index comes back
  // unchanged.
  for (const PositionCase& p : {PositionCase{0, 7, 7}, {0, 70, 57}, {0, 8, 7}, {0, 63, 57}, {1, 25, 23}, {2, 99, 99}}) {
    EXPECT_EQ(g4040->GetPositionOfDeviceIndex(p.uiTable, p.uiIndex), p.uiPosition) << p.uiTable << "/" << p.uiIndex;
  }
  EXPECT_EQ(g4040->GetPositionOfValue(0, 3000), 7u);
  // The value has to match exactly. A miss gives 0, which is also the position of the first entry,
  // so the result alone does not show whether the value was found.
  EXPECT_EQ(g4040->GetPositionOfValue(0, 3001), 0u);
  EXPECT_EQ(g4040->GetPositionOfValue(2, 3000), 0u);
  EXPECT_EQ(g4040->GetGainValue(0, 7), 3000u);
  // GetGainValue takes a position, not a device index. Position 58 is one past the end and, like
  // an unknown table, yields 1000.
  EXPECT_EQ(g4040->GetGainValue(0, 58), 1000u);
  EXPECT_EQ(g4040->GetGainValue(3, 0), 1000u);

  auto g6060 = Make(0x01006060);
  for (const gain_value_t& e :
       {gain_value_t{1500, 6}, {1600, 7}, {6500, 36}, {6600, 37}, {7000, 38}, {7500, 39}, {16500, 57}}) {
    // In this table position and device index coincide, so the index can serve as the position
    // here; the next check confirms it.
    EXPECT_EQ(g6060->GetGainValue(0, e.uiDeviceIndex), e.uiGainValue);
    EXPECT_EQ(g6060->GetPositionOfDeviceIndex(1, e.uiDeviceIndex), e.uiDeviceIndex);
  }
}

TEST(GainTables, CopyNeedsRoomForTheWholeTable) {
  auto g4040 = Make(0x01004040);
  // Filled with marker values so that a refused copy can be seen to have left the first entry
  // alone.
  std::vector<gain_value_t> dst(58, gain_value_t{0xAAAA, 0xBBBB});
  // 57 entries for a table of 58: the copy is refused as a whole and not cut short.
  EXPECT_EQ(g4040->CopyGainTable(1, dst.data(), 57, true), -1);
  EXPECT_EQ(dst[0].uiGainValue, 0xAAAAu);
  EXPECT_EQ(g4040->CopyGainTable(2, dst.data(), 58, true), -1);
  EXPECT_EQ(g4040->CopyGainTable(1, dst.data(), 58, true), 0);
  EXPECT_TRUE(dst[0] == (gain_value_t{400, 1}));
  // In sorted order 1000 stands fourth, after 400, 600 and 800, though it is stored first.
  EXPECT_TRUE(dst[3] == (gain_value_t{1000, 0}));
}

// Equal gains keep their stored order; the high-gain table differs at 41.
TEST(GainTables, SortIsStable) {
  auto fsi = Make(0x01002020, false);
  const auto ldr = Sorted(*fsi, 0);
  // Finds the first of the two equal gains; index 40 is stored before 41 and has to stay before
  // it.
  size_t uiFirst = 0;
  while (ldr[uiFirst].uiGainValue != 7564) ++uiFirst;
  EXPECT_TRUE(ldr[uiFirst] == (gain_value_t{7564, 40}));
  EXPECT_TRUE(ldr[uiFirst + 1] == (gain_value_t{7564, 41}));
  EXPECT_EQ(fsi->GetGainValue(1, 41), 7565u);
  EXPECT_EQ(fsi->GetGainValue(0, 41), 7564u);

  // A caller's table with equal values, sorted the same way.
  const gain_value_t mine[] = {{5, 0}, {3, 1}, {5, 2}, {3, 3}, {1, 4}};
  // Five entries replace the 64 built-in ones, and Sorted() then sizes its copy from the new
  // count. Both 3s and both 5s must come out in the order given: indices 1, 3 and 0, 2.
  ASSERT_EQ(fsi->SetGainTable(0, mine, 5), 0);
  const auto sorted = Sorted(*fsi, 0);
  const std::vector<gain_value_t> want = {{1, 4}, {3, 1}, {3, 3}, {5, 0}, {5, 2}};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(sorted[i] == want[i]) << i;
}

// The object keeps copies: the caller's array may change or go away.
TEST(GainTables, OwnsWhatItIsGiven) {
  auto tables = Make(0xFF000001);
  {
    std::vector<gain_value_t> mine = {{2000, 3}, {1000, 4}};
    ASSERT_EQ(tables->SetGainTable(1, mine.data(), 2), 0);
    // Changed after the call, and freed at the end of this block; the lookups below must still see
    // 2000 and index 4.
    mine[0] = {9, 9};
  }
  EXPECT_EQ(tables->GetGainValue(1, 0), 2000u);
  EXPECT_EQ(tables->GetPositionOfDeviceIndex(1, 4), 1u);
  EXPECT_EQ(tables->SetGainTable(1, nullptr, 2), -1);
  const gain_value_t one[] = {{1, 1}};
  EXPECT_EQ(tables->SetGainTable(2, one, 1), -1);
  // One entry more than the limit, so the size is the reason for the refusal.
  std::vector<gain_value_t> huge(IDeviceGainTables::GAIN_TABLE_MAX_ENTRIES + 1);
  EXPECT_EQ(tables->SetGainTable(0, huge.data(), static_cast<uint32_t>(huge.size())), -1);
  // A refused table is left empty, and a lookup in it stays in range.
  EXPECT_EQ(tables->GetGainTableSize(0), 0u);
  EXPECT_EQ(tables->GetPositionOfDeviceIndex(0, 5), 0u);
  EXPECT_EQ(tables->GetGainValue(0, 0), 1000u);
}

TEST(GainTables, RatiosAndConversionValues) {
  // The ratio is the low-gain figure of the first index divided by the high-gain figure of the
  // second.
  EXPECT_DOUBLE_EQ(Make(0x01000400)->GetGainRatio(0, 0), 47.8469 / 7.5988);
  EXPECT_DOUBLE_EQ(Make(0x01000400)->GetGainRatio(7, 3), 4.8544 / 1.0896);
  EXPECT_DOUBLE_EQ(Make(0xFF000001)->GetGainRatio(0, 0), 1.0);
  // Index 99 has no figure, so the sensor's default ratio is returned instead of a quotient.
  EXPECT_DOUBLE_EQ(Make(0x01006060)->GetGainRatio(99, 3), 14.32);
  EXPECT_DOUBLE_EQ(Make(0x01006060)->GetGainRatio(21, 37), 3.226 / 2.494);
  EXPECT_EQ(Make(0xFF000001)->GetConversionTableSize(0), 0u);
  EXPECT_EQ(Make(0x01004040)->GetConversionTableSize(2), 0xFFFFFFFFu);
  // An unknown table gives a figure of 1.0, the same value an index without a figure gives.
  EXPECT_DOUBLE_EQ(Make(0x01004040)->GetConversionValue(5, 0), 1.0);

  // Built-in lists without calibration data.
  auto g4040 = Make(0x01004040);
  struct Figure {
    uint32_t uiTable, uiIndex;
    double dValue;
  };
  for (const Figure& f : {Figure{0, 25, 18.6916},
                          {0, 63, 8.0},
                          {0, 0, 18.6916},
                          {0, 50, 1.0},
                          {1, 62, 0.8194},
                          {1, 49, 10.0},
                          {1, 1, 0.8194},
                          {0, 7, 1.0}}) {
    EXPECT_DOUBLE_EQ(g4040->GetConversionValue(f.uiTable, f.uiIndex), f.dValue) << f.uiTable << "/" << f.uiIndex;
  }
  EXPECT_EQ(g4040->GetConversionTableSize(0), 58u);
  // Takes a position and returns the device index there: position 7 holds index 8. Past the end,
  // at 58, the position itself comes back.
  EXPECT_EQ(g4040->GetConversionDeviceIndex(0, 7), 8u);
  EXPECT_EQ(g4040->GetConversionDeviceIndex(0, 58), 58u);
  auto g6060 = Make(0x01006060);
  // The same index has separate figures in the two tables; their quotient is not checked here.
  EXPECT_DOUBLE_EQ(g6060->GetConversionValue(0, 37), 35.714);
  EXPECT_DOUBLE_EQ(g6060->GetConversionValue(1, 37), 2.494);
  EXPECT_DOUBLE_EQ(g6060->GetConversionValue(0, 10), 12.5);
  EXPECT_DOUBLE_EQ(g6060->GetConversionValue(1, 10), 2.494);
  // GSENSE400 keeps its built-in figures.
  EXPECT_DOUBLE_EQ(Make(0x01000400)->GetConversionValue(1, 4), 3.7979);
}

// The ratios by position are GetGainRatio of the positions' device indices,
// for every sensor and for tables whose device indices repeat (the first
// entry of an index serves it) or whose values give the default ratio.
TEST(GainTables, RatiosByPositionAreTheRatiosOfTheirDeviceIndices) {
  // The ratios come as one flat array with a row for each low-gain position: entry (i, j) is at i
  // * nH + j. The comparison is exact, without a tolerance. Where a conversion table is empty, as
  // with the generic sensor, the array must be empty too.
  auto expectSame = [](IDeviceGainTables& tables) {
    const uint32_t nL = tables.GetConversionTableSize(0);
    const uint32_t nH = tables.GetConversionTableSize(1);
    const std::vector<double> ratios = tables.GetGainRatiosByPosition();
    ASSERT_EQ(ratios.size(), size_t{nL} * nH);
    for (uint32_t i = 0; i < nL; ++i) {
      for (uint32_t j = 0; j < nH; ++j) {
        const double dExpected =
            tables.GetGainRatio(tables.GetConversionDeviceIndex(0, i), tables.GetConversionDeviceIndex(1, j));
        EXPECT_EQ(ratios[size_t{i} * nH + j], dExpected) << i << "/" << j;
      }
    }
  };
  for (const uint32_t uiType :
       {0xFF000001u, 0x01000400u, 0x01002020u, 0x01004040u, 0x01006060u, 0x04000183u, 0x850F0000u}) {
    for (const bool bBackSide : {false, true}) {
      SCOPED_TRACE(uiType);
      auto tables = Make(uiType, bBackSide);
      ASSERT_NE(tables, nullptr);
      expectSame(*tables);
    }
  }
  auto tables = Make(0x01000400);
  // Index 5 and index 3 both occur twice, with different figures, and one figure is negative, so
  // position and device index lead to different results.
  const gain_conversion_t ldr[] = {{2.0, 5}, {-1.0, 3}, {4.0, 5}, {6.0, -1}, {8.0, 3}};
  const gain_conversion_t hdr[] = {{0.0, 1}, {0.5, 2}, {0.25, 1}, {2.0, 5}};
  ASSERT_EQ(tables->SetConversionTable(0, ldr, 5), 0);
  ASSERT_EQ(tables->SetConversionTable(1, hdr, 4), 0);
  expectSame(*tables);
  const std::vector<double> ratios = tables->GetGainRatiosByPosition();
  // Row 2 holds 4.0, but the first entry of index 5 holds 2.0, and 2.0 / 0.5 = 4.0; using the
  // row's own figure would give 8.0.
  EXPECT_EQ(ratios[2 * 4 + 1], 4.0);   // index 5 is served by 2.0, index 2 by 0.5
  // A figure that is not positive cannot form a ratio, so the sensor's default of 40.0 is used.
  EXPECT_EQ(ratios[4 * 4 + 3], 40.0);  // index 3 is served by -1.0
  EXPECT_EQ(ratios[0 * 4 + 2], 40.0);  // index 1 is served by 0.0
  // Index -1 is looked up like the others: 6.0 / 2.0 = 3.0. The high-gain index 5 has its own
  // figure, apart from the low-gain one.
  EXPECT_EQ(ratios[3 * 4 + 3], 3.0);
}

// A figure in the calibration block wins over the built-in list and the
// default; another object's figures stay as they were.
TEST(GainTables, CalibrationBlockFiguresReplaceBuiltIns) {
  // Version 1, one high-gain figure (62 -> 2.5) and two low-gain ones
  // (25 -> 20.0, 7 -> 3.0).
  std::vector<uint8_t> block = {'M', 'e', 't', 'a', 0, 0, 0, 1};
  // The block is big-endian, so the high byte goes first.
  auto be16 = [&](uint32_t v) {
    block.push_back(static_cast<uint8_t>(v >> 8));
    block.push_back(static_cast<uint8_t>(v));
  };
  auto be32 = [&](uint32_t v) {
    be16(v >> 16);
    be16(v & 0xFFFF);
  };
  // Four ratios in thousandths, 40.0 each.
  for (int i = 0; i < 4; ++i) be32(40000);
  // The four counts: one high-gain figure, two low-gain figures, no pair records and no default
  // records. The entries must follow in this same order.
  be16(1);
  be16(2);
  be16(0);
  be16(0);
  // An entry is a 16-bit device index and a 32-bit figure in ten-thousandths: 25000 reads as 2.5.
  be16(62);
  be32(25000);
  be16(25);
  be32(200000);
  be16(7);
  be32(30000);
  // The length can be set only once everything is written. It is 8 + 16 + 8 + 18 = 50 bytes, so
  // the low byte of the field is enough.
  block[5] = static_cast<uint8_t>(block.size());
  CCameraNVMergeSettings nv;
  ASSERT_EQ(nv.ParseSettings(block.data(), static_cast<int>(block.size())), 0);
  ASSERT_EQ(nv.GetLdrCount(), 2u);

  auto calibrated = Make(0x01004040, false, &nv);
  auto plain = Make(0x01004040);
  EXPECT_DOUBLE_EQ(calibrated->GetConversionValue(0, 25), 20.0);
  EXPECT_DOUBLE_EQ(calibrated->GetConversionValue(1, 62), 2.5);
  EXPECT_DOUBLE_EQ(calibrated->GetConversionValue(0, 63), 8.0);
  EXPECT_DOUBLE_EQ(calibrated->GetConversionValue(1, 25), 18.6916);  // the LDR figure is not the HDR one
  // Both figures come from the block: 20.0 / 2.5 = 8.0.
  EXPECT_DOUBLE_EQ(calibrated->GetGainRatio(25, 62), 20.0 / 2.5);
  EXPECT_DOUBLE_EQ(plain->GetConversionValue(0, 25), 18.6916);
  // Index 7 is not a GSENSE4040 setting: its figure is never looked up.
  EXPECT_DOUBLE_EQ(calibrated->GetConversionValue(0, 7), 1.0);
  // The GSENSE400 takes no figures from the block.
  EXPECT_DOUBLE_EQ(Make(0x01000400, false, &nv)->GetConversionValue(0, 7), 4.8544);
}

TEST(GainTables, FrameConversionFromItsCameraModel) {
  CMetaData meta;
  // The camera model text selects the sensor's tables, and the two gain fields are used as device
  // indices in them: 63 in the low-gain table gives 8.0, as in the GSENSE4040 list above.
  std::snprintf(meta.CameraModel, sizeof(meta.CameraModel), "%s", "ZT4040");
  meta.LDRGain = 63;
  meta.HDRGain = 62;
  EXPECT_DOUBLE_EQ(GetLowGainConversion(meta), 8.0);
  EXPECT_DOUBLE_EQ(GetHighGainConversion(meta), 0.8194);
  std::snprintf(meta.CameraModel, sizeof(meta.CameraModel), "%s", "ZT400");
  meta.LDRGain = 1;
  meta.HDRGain = 2;
  EXPECT_DOUBLE_EQ(GetLowGainConversion(meta), 17.3611);
  EXPECT_DOUBLE_EQ(GetHighGainConversion(meta), 1.7492);
  // No model: the generic tables have no figures.
  meta.CameraModel[0] = '\0';
  EXPECT_DOUBLE_EQ(GetLowGainConversion(meta), 1.0);
}

}  // namespace
