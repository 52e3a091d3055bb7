/*
 * Checks how CCameraNVMergeSettings reads the merge calibration block of a camera. A small builder
 * writes blocks in big-endian order: header, four ratios, four counts, then high-gain figures,
 * low-gain figures, pair records and default records. Tests cut, lengthen or corrupt such blocks
 * and look at three things: the values read, the defaults left in place, and the logged warnings.
 * ParseSettings returns 0 for damaged blocks too, so the warnings and the getters are what tell
 * the outcomes apart.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "CameraNVMergeSettings.h"
#include "LogWatch.h"

namespace {

// A merge calibration block written field by field; Finish() puts the
// length in the header unless one is forced.
class Block {
 public:
  // Writes the eight header bytes: magic, a zero length that Finish() fills in later, and the
  // version.
  Block(uint32_t uiVersion, uint32_t uiMagic = CCameraNVMergeSettings::NV_MERGE_MAGIC) {
    U32(uiMagic);
    U16(0);
    U16(uiVersion);
  }
  // Appends the low 16 bits, high byte first; higher bits are dropped. Returning the block lets
  // calls be chained in the order the fields are stored.
  Block& U16(uint32_t v) {
    m_Bytes.push_back(static_cast<uint8_t>(v >> 8));
    m_Bytes.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Block& U32(uint32_t v) { return U16(v >> 16).U16(v & 0xFFFF); }
  // The values are in thousandths: 35500 is read as 35.5.
  Block& Ratios(uint32_t r1, uint32_t r2, uint32_t rDefault, uint32_t rFallback) {
    return U32(r1).U32(r2).U32(rDefault).U32(rFallback);
  }
  // The counts come in the order in which the lists and records follow them, so entries have to be
  // appended in this order too.
  Block& Counts(uint32_t nHdr, uint32_t nLdr, uint32_t nPairs, uint32_t nDefaults) {
    return U16(nHdr).U16(nLdr).U16(nPairs).U16(nDefaults);
  }
  // Six bytes: the device index, then the figure in ten-thousandths, so 8194 is read as 0.8194.
  Block& Conversion(uint32_t uiIndex, uint32_t uiValue) { return U16(uiIndex).U32(uiValue); }
  // t0..t2 x100 and thresholds, the layout every version ends its records with.
  Block& Temps(int t0, int h0, int t1, int h1, int t2, int h2) {
    // Twelve bytes in all. The casts wrap negative values into 16 bits: -1500 becomes 0xFA24 and
    // is read back as -15.00 degrees.
    return U16(static_cast<uint16_t>(t0))
        .U16(static_cast<uint16_t>(h0))
        .U16(static_cast<uint16_t>(t1))
        .U16(static_cast<uint16_t>(h1))
        .U16(static_cast<uint16_t>(t2))
        .U16(static_cast<uint16_t>(h2));
  }
  Block& Zeros(size_t n) {
    m_Bytes.insert(m_Bytes.end(), n, 0);
    return *this;
  }
  // A negative iLength means the real size, header included. Any other value is written as it is,
  // so a block can declare a false length. The bytes are copied first, which lets one Block be
  // finished several times with different lengths.
  std::vector<uint8_t> Finish(int iLength = -1) const {
    std::vector<uint8_t> out = m_Bytes;
    const uint32_t uiLength = iLength < 0 ? static_cast<uint32_t>(out.size()) : static_cast<uint32_t>(iLength);
    out[4] = static_cast<uint8_t>(uiLength >> 8);
    out[5] = static_cast<uint8_t>(uiLength);
    return out;
  }

 private:
  std::vector<uint8_t> m_Bytes;
};

// The NV read hands over a whole kilobyte: the block padded with zeros.
std::vector<uint8_t> Kilobyte(std::vector<uint8_t> block) {
  // The padding comes after Finish(), so the length in the header still covers just the block
  // itself.
  block.resize(1024, 0);
  return block;
}

// The values a record has when nothing was read into it. Tests use this to tell an unread record
// from one filled with zeros or with part of its bytes.
void ExpectDefaultRecord(const merge_calibration_t& r) {
  EXPECT_EQ(r.dTemperature[0], -10.0);
  EXPECT_EQ(r.dTemperature[1], 5.0);
  EXPECT_EQ(r.dTemperature[2], 20.0);
  EXPECT_EQ(r.uiHighGainLimit, 3800u);
  EXPECT_EQ(r.uiAuxLevel1, 15752u);
  EXPECT_EQ(r.uiAuxLevel2, 15670u);
  EXPECT_EQ(r.uiHdrGainIndex, 0u);
  EXPECT_EQ(r.uiLdrGainIndex, 0u);
  EXPECT_EQ(r.dGainRatio, 40.0);
  EXPECT_EQ(r.iThreshold[0], 4800);
  EXPECT_EQ(r.iThreshold[1], 5000);
  EXPECT_EQ(r.iThreshold[2], 5200);
}

// The state after a refused block: the ratios at their defaults, and no figures or records. The
// magic, version and length are left out, since the length is kept even when the block is refused.
void ExpectDefaults(const CCameraNVMergeSettings& nv) {
  EXPECT_EQ(nv.GetRatio1(), 1.1);
  EXPECT_EQ(nv.GetRatio2(), 1.1);
  EXPECT_EQ(nv.GetDefaultGainRatio(), 40.0);
  EXPECT_EQ(nv.GetFallbackGainRatio(), 40.0);
  EXPECT_EQ(nv.GetHdrCount() + nv.GetLdrCount() + nv.GetPairCount() + nv.GetDefaultCount(), 0u);
  EXPECT_EQ(nv.GetPairRecords(), nullptr);
  EXPECT_TRUE(nv.GetDefaultRecords().empty());
  EXPECT_TRUE(nv.GetHdrConversions().empty());
  EXPECT_TRUE(nv.GetLdrConversions().empty());
}

// One block of each version with one gain-pair and one default record: every
// field lands where its version puts it, and fields a version does not store
// keep their defaults.
TEST(NVMergeSettings, EachVersionParsesItsRecordLayout) {
  struct Want {
    // What the records should read back for a version. Where a version does not store a field, the
    // expected value is the default, such as 3800 for the limit before version 4.
    uint32_t uiLimit, uiAux1, uiAux2;
    double dPairRatio, dDefaultRatio;
  };
  struct VersionCase {
    uint32_t uiVersion;
    Want want;
  };
  // Version 1 stores no limit, levels or ratio. Version 2 adds a ratio to its default records
  // alone, version 3 adds two levels and a ratio to both kinds, and version 4 puts a limit in
  // front.
  for (const VersionCase& c :
       {VersionCase{1, {3800, 15752, 15670, 40.0, 40.0}}, VersionCase{2, {3800, 15752, 15670, 40.0, 21.5}},
        VersionCase{3, {3800, 111, 222, 12.25, 21.5}}, VersionCase{4, {4000, 111, 222, 12.25, 21.5}}}) {
    SCOPED_TRACE(c.uiVersion);
    Block b(c.uiVersion);
    b.Ratios(1200, 1300, 35500, 36500).Counts(1, 2, 1, 1);
    b.Conversion(62, 8194).Conversion(25, 186916).Conversion(63, 80000);
    // The pair record is written first, then the default record. Different gain indices, 3 and 4
    // against 5 and 6, show that neither is taken for the other.
    for (const bool bDefault : {false, true}) {
      const uint32_t hdr = bDefault ? 5 : 3, ldr = bDefault ? 6 : 4;
      // The order of these writes is the stored layout: limit, levels, gain indices, ratio,
      // temperatures. It makes 16 bytes in version 1, 24 in version 3 and 26 in version 4; in
      // version 2 a pair record has 16 and a default record 20.
      if (c.uiVersion >= 4) b.U16(4000);
      if (c.uiVersion >= 3) b.U16(111).U16(222);
      b.U16(hdr).U16(ldr);
      if (c.uiVersion >= 3) b.U32(12250);
      if (c.uiVersion == 2 && bDefault) b.U32(21500);
      if (c.uiVersion >= 3 && bDefault) {
        // The default record of versions 3 and 4 has the same layout; its
        // ratio was written above as 12.25, so rewrite the want below.
      }
      // Read back as -15.0, 2.5 and 30.75 degrees. The last threshold, -2, is stored as 0xFFFE,
      // which shows whether the reader treats the field as signed.
      b.Temps(-1500, 4700, 250, 4900, 3075, -2);
    }
    CCameraNVMergeSettings nv;
    const auto bytes = Kilobyte(b.Finish());
    ASSERT_EQ(nv.ParseSettings(bytes.data(), static_cast<int>(bytes.size())), 0);
    EXPECT_EQ(nv.GetMagic(), 0x4D657461u);
    EXPECT_EQ(nv.GetVersion(), c.uiVersion);
    EXPECT_DOUBLE_EQ(nv.GetRatio1(), 1.2);
    EXPECT_DOUBLE_EQ(nv.GetRatio2(), 1.3);
    EXPECT_DOUBLE_EQ(nv.GetDefaultGainRatio(), 35.5);
    EXPECT_DOUBLE_EQ(nv.GetFallbackGainRatio(), 36.5);
    double d = 0;
    EXPECT_TRUE(nv.GetGainConversion(62, true, &d));
    EXPECT_DOUBLE_EQ(d, 0.8194);
    EXPECT_TRUE(nv.GetGainConversion(63, false, &d));
    EXPECT_DOUBLE_EQ(d, 8.0);
    // Each lookup searches its own list only: 62 was stored first (high gain).
    d = -7;
    EXPECT_FALSE(nv.GetGainConversion(62, false, &d));
    EXPECT_FALSE(nv.GetGainConversion(25, true, &d));
    // A failed lookup must not touch the output, so the marker -7 is still there.
    EXPECT_EQ(d, -7);

    ASSERT_EQ(nv.GetPairCount(), 1u);
    ASSERT_NE(nv.GetPairRecords(), nullptr);
    ASSERT_EQ(nv.GetDefaultRecords().size(), 1u);
    const merge_calibration_t& pair = nv.GetPairRecords()[0];
    const merge_calibration_t& def = nv.GetDefaultRecords()[0];
    EXPECT_EQ(pair.uiHdrGainIndex, 3u);
    EXPECT_EQ(pair.uiLdrGainIndex, 4u);
    EXPECT_EQ(def.uiHdrGainIndex, 5u);
    EXPECT_EQ(def.uiLdrGainIndex, 6u);
    for (const merge_calibration_t* r : {&pair, &def}) {
      EXPECT_EQ(r->uiHighGainLimit, c.want.uiLimit);
      EXPECT_EQ(r->uiAuxLevel1, c.want.uiAux1);
      EXPECT_EQ(r->uiAuxLevel2, c.want.uiAux2);
      EXPECT_DOUBLE_EQ(r->dTemperature[0], -15.0);
      EXPECT_DOUBLE_EQ(r->dTemperature[1], 2.5);
      EXPECT_DOUBLE_EQ(r->dTemperature[2], 30.75);
      EXPECT_EQ(r->iThreshold[0], 4700);
      EXPECT_EQ(r->iThreshold[1], 4900);
    }
    EXPECT_DOUBLE_EQ(pair.dGainRatio, c.want.dPairRatio);
    // Versions 3 and 4 write 12250 into the default record as well, hence 12.25. The table's value
    // applies to version 1, which keeps the default 40.0, and version 2, which stores 21.5.
    EXPECT_DOUBLE_EQ(def.dGainRatio, c.uiVersion >= 3 ? 12.25 : c.want.dDefaultRatio);
    // The last threshold 0xFFFE: signed everywhere but in a version-2 default record.
    EXPECT_EQ(pair.iThreshold[2], -2);
    EXPECT_EQ(def.iThreshold[2], c.uiVersion == 2 ? 65534 : -2);
  }
}

// Blocks that are not a calibration block: two warnings and every default.
TEST(NVMergeSettings, RejectedHeadersKeepTheDefaults) {
  struct HeaderCase {
    const char* pName;
    std::vector<uint8_t> bytes;
  };
  // Ratios of 2.0 differ from the defaults of 1.1 and 40.0, so a block that was parsed by mistake
  // would show.
  const Block v1 = Block(1).Ratios(2000, 2000, 2000, 2000).Counts(0, 0, 0, 0);
  // The length has to be more than the 8 header bytes and at most 1024, and the version 1 to 4.
  // The last two cases are memory filled with one value, where the header as a whole makes no
  // sense.
  const HeaderCase cases[] = {
      {"length 8", Kilobyte(v1.Finish(8))},
      {"length 1025", Kilobyte(v1.Finish(1025))},
      {"length 0", Kilobyte(v1.Finish(0))},
      {"version 0", Kilobyte(Block(0).Ratios(2000, 2000, 2000, 2000).Counts(0, 0, 0, 0).Finish())},
      {"version 5", Kilobyte(Block(5).Ratios(2000, 2000, 2000, 2000).Counts(0, 0, 0, 0).Finish())},
      {"bad magic", Kilobyte(Block(1, 0x4D657462).Ratios(2000, 2000, 2000, 2000).Counts(0, 0, 0, 0).Finish())},
      {"erased", std::vector<uint8_t>(1024, 0xFF)},
      {"cleared", std::vector<uint8_t>(1024, 0)},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.pName);
    kvrxtest::LogWatch log;
    CCameraNVMergeSettings nv;
    // A refused block is not an error to the caller: the result is still 0.
    EXPECT_EQ(nv.ParseSettings(c.bytes.data(), static_cast<int>(c.bytes.size())), 0);
    ExpectDefaults(nv);
    EXPECT_TRUE(log.Has("No NV Merge Settings detected on camera!"));
    EXPECT_TRUE(log.Has(":     magic= 0x"));
  }
  // Nothing to look at: no message either.
  for (int iLength : {8, 0, -5}) {
    kvrxtest::LogWatch log;
    CCameraNVMergeSettings nv;
    // The bytes form a good block; it is the length handed over, 8 or less, that leaves nothing
    // after the header.
    const auto bytes = Kilobyte(v1.Finish());
    EXPECT_EQ(nv.ParseSettings(bytes.data(), iLength), 0);
    // The magic is still 0, so not even the header was taken over.
    EXPECT_EQ(nv.GetMagic(), 0u);
    EXPECT_FALSE(log.Has("No NV Merge Settings"));
  }
  CCameraNVMergeSettings nv;
  EXPECT_EQ(nv.ParseSettings(nullptr, 1024), 0);
  ExpectDefaults(nv);
}

// Short and long lengths: the declared length bounds the body, the buffer
// bounds the declared length.
TEST(NVMergeSettings, LengthsBoundTheParse) {
  const std::vector<uint8_t> full = Block(1)
                                        .Ratios(1500, 1600, 30000, 31000)
                                        .Counts(1, 1, 1, 0)
                                        .Conversion(3, 125000)
                                        .Conversion(4, 25000)
                                        .U16(7)
                                        .U16(8)
                                        .Temps(100, 1, 200, 2, 300, 3)
                                        .Finish();
  // Header 8, four ratios and four counts 24, two figures of 6 bytes, and one version-1 record of
  // 16: 60 bytes.
  ASSERT_EQ(full.size(), 8u + 24u + 12u + 16u);
  struct LengthCase {
    const char* pName;
    int iDeclared;  // block length field
    int iBuffer;    // bytes handed to the parser
    bool bWarning;  // "Version 1 NV settings failed to parse"
    double dDefaultRatio;
    size_t uiHdr, uiLdr;
    bool bPairRead;
  };
  // The cuts follow the byte offsets: the default ratio lies at 16 to 19, the counts at 24 to 31,
  // the low-gain figure at 38 to 43 and the record at 44 to 59. A length of 43 therefore loses the
  // last byte of the low-gain figure but keeps the high-gain one. A block that declares more than
  // the buffer holds is not parsed at all, so no parse warning appears.
  const LengthCase cases[] = {
      {"exact", 60, 60, false, 30.0, 1, 1, true},
      {"kilobyte buffer", 60, 1024, false, 30.0, 1, 1, true},
      {"one byte short of the record", 59, 1024, true, 30.0, 1, 1, false},
      {"cut in the low-gain entry", 43, 1024, true, 30.0, 1, 0, false},
      {"cut in the counts", 29, 1024, true, 30.0, 0, 0, false},
      {"cut in the default ratio", 19, 1024, true, 40.0, 0, 0, false},
      {"header and one byte", 9, 1024, true, 40.0, 0, 0, false},
      {"declared beyond the buffer", 60, 59, false, 40.0, 0, 0, false},
      {"declared 1024 in a short buffer", 1024, 60, false, 40.0, 0, 0, false},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.pName);
    std::vector<uint8_t> bytes = full;
    // Only the declared length changes here; the resize below sets the buffer size independently
    // of it.
    bytes[4] = static_cast<uint8_t>(c.iDeclared >> 8);
    bytes[5] = static_cast<uint8_t>(c.iDeclared);
    bytes.resize(static_cast<size_t>(c.iBuffer), 0);
    kvrxtest::LogWatch log;
    CCameraNVMergeSettings nv;
    // The parser gets its own copy of exactly iBuffer bytes, so a read past
    // them shows under the address sanitizer.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    EXPECT_EQ(nv.ParseSettings(exact.get(), c.iBuffer), 0);
    // The declared length is reported even when it exceeds the buffer and the block was refused.
    EXPECT_EQ(nv.GetLength(), static_cast<uint32_t>(c.iDeclared));
    EXPECT_EQ(log.Has("Version 1 NV settings failed to parse"), c.bWarning);
    EXPECT_DOUBLE_EQ(nv.GetDefaultGainRatio(), c.dDefaultRatio);
    EXPECT_EQ(nv.GetHdrConversions().size(), c.uiHdr);
    EXPECT_EQ(nv.GetLdrConversions().size(), c.uiLdr);
    // If the record was not read, there may be no array at all or one holding a default record;
    // both are accepted.
    if (c.bPairRead) {
      ASSERT_NE(nv.GetPairRecords(), nullptr);
      EXPECT_EQ(nv.GetPairRecords()[0].uiHdrGainIndex, 7u);
      EXPECT_EQ(nv.GetPairRecords()[0].iThreshold[2], 3);
    } else if (nv.GetPairRecords() != nullptr) {
      ExpectDefaultRecord(nv.GetPairRecords()[0]);
    }
  }
}

// Version 3, two gain-pair records (24 bytes each): 48 bytes after the lists
// are enough, 40 leave the second record at its defaults. Version 4 default
// records take 26 bytes each.
TEST(NVMergeSettings, RecordsNeedTheirWholeSize) {
  // Writes two full records, then cuts the body to uiRecordBytes and declares the shorter length,
  // so the header agrees with what is left.
  auto v3 = [](size_t uiRecordBytes) {
    Block b(3);
    b.Ratios(1000, 1000, 1000, 1000).Counts(0, 0, 2, 0);
    for (uint32_t r = 0; r < 2; ++r) b.U16(10).U16(20).U16(r + 1).U16(r + 2).U32(5000).Temps(0, 1, 100, 2, 200, 3);
    std::vector<uint8_t> out = b.Finish();
    out.resize(8 + 24 + uiRecordBytes);
    // Both length bytes are rewritten, as Finish() had put in the size before the cut.
    out[4] = static_cast<uint8_t>(out.size() >> 8);
    out[5] = static_cast<uint8_t>(out.size());
    return Kilobyte(out);
  };
  {
    kvrxtest::LogWatch log;
    CCameraNVMergeSettings nv;
    const auto bytes = v3(48);
    nv.ParseSettings(bytes.data(), 1024);
    ASSERT_EQ(nv.GetPairCount(), 2u);
    ASSERT_EQ(nv.GetPairRecordCount(), 2u);
    EXPECT_EQ(nv.GetPairRecords()[1].uiHdrGainIndex, 2u);
    EXPECT_DOUBLE_EQ(nv.GetPairRecords()[1].dGainRatio, 5.0);
    EXPECT_FALSE(log.Has("Version 3 NV settings failed to parse"));
  }
  {
    kvrxtest::LogWatch log;
    CCameraNVMergeSettings nv;
    // 40 bytes are one record of 24 and 16 bytes of the next, which is 8 short.
    const auto bytes = v3(40);
    nv.ParseSettings(bytes.data(), 1024);
    ASSERT_EQ(nv.GetPairCount(), 2u);
    ASSERT_EQ(nv.GetPairRecordCount(), 2u);
    EXPECT_EQ(nv.GetPairRecords()[0].uiHdrGainIndex, 1u);
    // The gain indices of the second record, 2 and 3, are within those 16 bytes, yet the record is
    // expected to stay wholly at its defaults: a record is read completely or not at all.
    ExpectDefaultRecord(nv.GetPairRecords()[1]);
    EXPECT_TRUE(log.Has("Version 3 NV settings failed to parse"));
  }
  auto v4Defaults = [](size_t uiBytes) {
    Block b(4);
    b.Ratios(1000, 1000, 1000, 1000).Counts(0, 0, 0, 2);
    // 2 for the limit, 4 for the levels, 4 for the indices, 4 for the ratio and 12 for the
    // temperatures make 26 bytes.
    for (uint32_t r = 0; r < 2; ++r) b.U16(3000 + r).U16(1).U16(2).U16(r).U16(r).U32(7000).Temps(0, 9, 1, 9, 2, 9);
    std::vector<uint8_t> out = b.Finish();
    out.resize(8 + 24 + uiBytes);
    // At most 8 + 24 + 52 = 84 bytes, so the high byte of the length stays 0.
    out[5] = static_cast<uint8_t>(out.size());
    return Kilobyte(out);
  };
  for (const size_t uiBytes : {size_t{52}, size_t{51}}) {
    kvrxtest::LogWatch log;
    CCameraNVMergeSettings nv;
    const auto bytes = v4Defaults(uiBytes);
    nv.ParseSettings(bytes.data(), 1024);
    EXPECT_EQ(nv.GetDefaultCount(), 2u);
    // With 51 bytes the second record lacks one. Default records that were not read are left out
    // of the list, unlike pair records, where a default one stands in. The count still gives the
    // stored number, 2, so use the list's size for indexing.
    ASSERT_EQ(nv.GetDefaultRecords().size(), uiBytes == 52 ? 2u : 1u);
    EXPECT_EQ(nv.GetDefaultRecords()[0].uiHighGainLimit, 3000u);
    EXPECT_EQ(log.Has("Version 4 NV settings failed to parse"), uiBytes != 52);
  }
}

// Counts far beyond the block: the parse stops at the block's end.
TEST(NVMergeSettings, HugeCountsStopAtTheBlockEnd) {
  // The zeros fill the 992 bytes after header, ratios and counts, and the declared length is the
  // largest allowed.
  const auto bytes = Kilobyte(
      Block(2).Ratios(1000, 1000, 1000, 1000).Counts(0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF).Zeros(1024 - 32).Finish(1024));
  CCameraNVMergeSettings nv;
  EXPECT_EQ(nv.ParseSettings(bytes.data(), 1024), 0);
  // 992 / 6 gives 165 high-gain figures, which use 990 bytes. The 2 bytes left over are too few
  // for a low-gain figure, so the later lists stay empty.
  EXPECT_EQ(nv.GetHdrConversions().size(), (1024u - 32u) / 6u);
  EXPECT_TRUE(nv.GetLdrConversions().empty());
  EXPECT_EQ(nv.GetPairRecords(), nullptr);
}

// A pair count beyond the block: the array holds the records the block has,
// then one default record for all the others, whatever the count says.
TEST(NVMergeSettings, APairCountBeyondTheBlockHoldsOnlyWhatTheBlockHas) {
  for (const uint32_t uiCount : {3u, 4u, 0xFFFFu}) {
    SCOPED_TRACE(uiCount);
    Block b(1);
    b.Ratios(1000, 1000, 1000, 1000).Counts(0, 0, uiCount, 0);
    for (uint32_t r = 0; r < 3; ++r) b.U16(r + 1).U16(r + 2).Temps(0, 1, 100, 2, 200, 3);
    // 15 zero bytes are one short of a fourth version-1 record. With a count of 3 they are merely
    // left over and cause no warning.
    const auto bytes = Kilobyte(b.Zeros(15).Finish());
    kvrxtest::LogWatch log;
    CCameraNVMergeSettings nv;
    EXPECT_EQ(nv.ParseSettings(bytes.data(), 1024), 0);
    EXPECT_EQ(nv.GetPairCount(), uiCount);
    // GetPairCount gives the number stored in the block, up to 65535 here, while
    // GetPairRecordCount gives the array's real size. Indexing has to go by the second: three
    // records read plus one default record make 4.
    ASSERT_EQ(nv.GetPairRecordCount(), uiCount == 3u ? 3u : 4u);
    for (uint32_t r = 0; r < 3; ++r) {
      EXPECT_EQ(nv.GetPairRecords()[r].uiHdrGainIndex, r + 1);
      EXPECT_EQ(nv.GetPairRecords()[r].uiLdrGainIndex, r + 2);
    }
    if (uiCount != 3u) ExpectDefaultRecord(nv.GetPairRecords()[3]);
    EXPECT_EQ(log.Has("Version 1 NV settings failed to parse"), uiCount != 3u);
  }
}

TEST(NVMergeSettings, ParsingTwiceGivesTheSameState) {
  const auto bytes = Kilobyte(Block(2)
                                  .Ratios(1000, 1000, 2000, 3000)
                                  .Counts(1, 1, 0, 1)
                                  .Conversion(1, 10000)
                                  .Conversion(2, 20000)
                                  .U16(1)
                                  .U16(2)
                                  .U32(4000)
                                  .Temps(0, 0, 0, 0, 0, 0xFFFF)
                                  .Finish());
  CCameraNVMergeSettings nv;
  nv.ParseSettings(bytes.data(), 1024);
  // The second parse has to replace the lists; if it appended to them, the sizes below would be 2.
  nv.ParseSettings(bytes.data(), 1024);
  EXPECT_EQ(nv.GetHdrConversions().size(), 1u);
  EXPECT_EQ(nv.GetLdrConversions().size(), 1u);
  ASSERT_EQ(nv.GetDefaultRecords().size(), 1u);
  // In a version-2 default record the last threshold is unsigned, so 0xFFFF is 65535 and not -1.
  EXPECT_EQ(nv.GetDefaultRecords()[0].iThreshold[2], 65535);
  // A rejected block after a good one leaves nothing of the good one.
  const std::vector<uint8_t> erased(1024, 0xFF);
  // The erased block fails the header check, and the figures, records and ratios of the earlier
  // parse must be gone by then.
  nv.ParseSettings(erased.data(), 1024);
  ExpectDefaults(nv);
}

}  // namespace
