/*
 * Checks how CMetaData turns the header block of a frame into a record and back again. Golden
 * blocks for versions 1 to 4 are patched at byte offsets, parsed from memory or from a temporary
 * file, and compared field by field. The encoding tests go the other way, parsing a block, writing
 * the record out in the version-4 form and comparing it with an expected block byte by byte.
 * Multi-byte numbers in a block have their high byte first, so a patched length or version is
 * written that way. The last tests work on the record alone, covering model lookup, setters and
 * binned geometry.
 */
#include "MetaData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MetaDataGolden.h"

namespace {

using golden::Block;

// Parses the first n bytes from a heap copy of exactly that size, so that any
// read past them is caught by the address sanitizer.
int ParseExact(CMetaData& record, const Block& block, uint32_t n) {
  // One byte is allocated even for n of 0, so the parser still gets a real pointer and must refuse
  // the input by its length. The null pointer has a check of its own.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[n == 0 ? 1 : n]);
  std::memcpy(copy.get(), block.data(), n);
  return record.ParseBuffer(copy.get(), n);
}

// A failed parse is recorded by EXPECT and the record is returned all the same, so this helper
// suits blocks that must parse. Tests that await a refusal call ParseBuffer or ParseExact
// themselves.
CMetaData Parsed(const Block& block) {
  CMetaData record;
  record.SetDefaults(false);
  EXPECT_EQ(record.ParseBuffer(block.data(), block.size()), 0);
  return record;
}

std::vector<uint8_t> Encoded(CMetaData& record) {
  // The 0xEE fill makes a byte the encoder leaves unwritten show up as a difference, where a
  // zero-filled buffer would hide it.
  std::vector<uint8_t> out(384, 0xEE);
  EXPECT_EQ(record.Encode(out.data(), static_cast<uint32_t>(out.size())), 384);
  return out;
}

// The offsets where two encodings differ, with both bytes; empty when equal.
std::string DiffBytes(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected) {
  std::string diff;
  // The sizes must be compared first, since the loop indexes both vectors by the length of the
  // first. A difference reads like " @97:50!=32": the offset, the actual byte, then the expected
  // one.
  if (actual.size() != expected.size()) {
    return "sizes " + std::to_string(actual.size()) + " and " + std::to_string(expected.size());
  }
  for (size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] != expected[i]) {
      diff += " @" + std::to_string(i) + ":" + std::to_string(actual[i]) + "!=" + std::to_string(expected[i]);
    }
  }
  return diff;
}

// Puts the common part's fields as a version-4 block carries them: the 16-bit
// binnings at 99 and 145 and the given reference pixels.
void EncodedCommonPart(Block& b, uint8_t post, uint8_t pre, uint16_t hbin, uint16_t vbin) {
  // The common part goes in first because the lines below overwrite some of its bytes. Post comes
  // before pre at 96 and 97, and a binning of 0x0102 would be stored as 0x01 then 0x02.
  golden::CommonPart(b);
  b.At(96, {post, pre});
  b.At(110, {0x00, 0x00});  // minus zero is written as zero
  b.At(99, {static_cast<uint8_t>(hbin >> 8), static_cast<uint8_t>(hbin)});
  b.At(145, {static_cast<uint8_t>(vbin >> 8), static_cast<uint8_t>(vbin)});
}

// ---- Parsing: each version's golden block gives the values of its tables ----------

TEST(MetaDataParse, Version1FieldsAndReferenceDefaults) {
  CMetaData m = Parsed(golden::V1());
  EXPECT_TRUE(m.IsValidMagic());
  EXPECT_EQ(m.MetadataLength, 156u);
  EXPECT_EQ(m.MetadataVersion, 1u);
  EXPECT_STREQ(m.CameraModel, "Umbral CCD230-42");
  EXPECT_STREQ(m.CameraSerialNumber, "SN-000123");
  EXPECT_EQ(m.CaptureYear, 2024);
  EXPECT_EQ(m.CaptureMonth, 2);
  EXPECT_EQ(m.CaptureDay, 15);
  // The time of day counts steps of 100 ns: 10:20:30.456 is 37230.456 s, and times 10,000,000 that
  // gives 372304560000. The Version1 encoding test expects the same moment back as text.
  EXPECT_EQ(m.CaptureTime, 372304560000ull);
  EXPECT_EQ(m.SensorPixelBitDepth, 16u);
  EXPECT_EQ(m.DataPixelBitDepth, 12);
  EXPECT_EQ(m.DataZeroPoint, 3);
  EXPECT_EQ(m.HorizontalPixels, 4096);
  EXPECT_EQ(m.VerticalPixels, 2048);
  EXPECT_EQ(m.ExposureTime, 123456u);
  EXPECT_EQ(m.SensorColdTemp, -200);
  EXPECT_EQ(m.SensorTemp, 617);
  EXPECT_EQ(m.GlobalGain, 5u);
  EXPECT_EQ(m.LDRGain, 6u);
  EXPECT_EQ(m.HDRGain, 7u);
  // CCD230-42: both reference pixel counts default to 50 whatever bytes 96-97 hold.
  EXPECT_EQ(m.PostRowRefPixels, 50u);
  EXPECT_EQ(m.PreRowRefPixels, 50u);
  EXPECT_EQ(m.ControlBlock, 0x08u);
  EXPECT_TRUE(m.LowDarkCurrent);
  EXPECT_FALSE(m.DeadPixelCorrection || m.PixelOrderedImage || m.HDRMode || m.LowNoise || m.HorzScanDirInvert ||
               m.VertScanDirInvert || m.NonRowAllignedImage);
  EXPECT_EQ(m.HorizontalBinning, 2u);
  EXPECT_EQ(m.VerticalBinning, 3u);
  EXPECT_EQ(m.BlackLevelAdjust, 0x010203u);
  EXPECT_EQ(m.BlackLevelSun, 0x0405u);
  EXPECT_EQ(m.ShutterOpenDelay, -5);
  EXPECT_EQ(m.ShutterCloseDelay, 5);
  // The block stores minus zero here, the sign bit with no magnitude, and it must read as plain 0.
  // This is why the encoded form has 0x00, 0x00 at byte 110.
  EXPECT_EQ(m.IlluminStartDelay, 0);
  EXPECT_EQ(m.IlluminStopDelay, 32767);
  EXPECT_EQ(m.TrackingStartRow, 1u);
  EXPECT_EQ(m.TrackingStartColumn, 2u);
  EXPECT_EQ(m.TrackingStopRow, 3u);
  EXPECT_EQ(m.TrackingStopColumn, 4u);
  // Start and stop are both part of the image: rows 10 to 109 are 100 rows, and columns 20 to 211
  // are 192 columns. The geometry test at the end builds on these sizes.
  EXPECT_EQ(m.ImageStartRow, 10u);
  EXPECT_EQ(m.ImageStartColumn, 20u);
  EXPECT_EQ(m.ImageStopRow, 109u);
  EXPECT_EQ(m.ImageStopColumn, 211u);
  EXPECT_EQ(m.TrackingFramesPerImageFrame, 1u);
  EXPECT_EQ(m.FrameNumber, 4660u);
  EXPECT_EQ(m.StartingExposureRow, 7u);
  EXPECT_EQ(m.PreReferenceRows, 2u);
  EXPECT_EQ(m.PostReferenceRows, 4u);
  EXPECT_EQ(m.NumberOfDataChannels, 4u);
  const uint8_t reserved[12] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};
  EXPECT_EQ(std::memcmp(m.ReservedV1, reserved, 12), 0);
  EXPECT_EQ(m.FirmwareVersion, 0x01020304u);
  // A version-1 block ends at byte 156, before the position words at 182 and 186, so the
  // coordinates stay at zero.
  EXPECT_DOUBLE_EQ(m.GetLatitude(), 0.0);
  EXPECT_DOUBLE_EQ(m.GetLongitude(), 0.0);
}

TEST(MetaDataParse, Version2FieldsAndGSense6060Defaults) {
  CMetaData m = Parsed(golden::V2());
  EXPECT_EQ(m.MetadataLength, 246u);
  EXPECT_STREQ(m.CameraModel, "TALVIK ZT6060");
  EXPECT_EQ(m.FirmwareVersion, 0x00020105u);
  EXPECT_EQ(m.TemperatureSetPoint, -100);
  EXPECT_EQ(m.CoolerDutyCycle, 128u);
  // These counts are the sensor's defaults, not the block's own bytes. The Version2 encoding test
  // relies on them when it expects 24 and 32 at bytes 96 and 97.
  EXPECT_EQ(m.PreRowRefPixels, 32u);
  EXPECT_EQ(m.PostRowRefPixels, 24u);
  EXPECT_EQ(m.HorizontalBinning, 1u);
  EXPECT_EQ(m.VerticalBinning, 1u);
  // Version 2 decodes only bits 7 and 6 of the second control byte.
  EXPECT_EQ(m.ControlBlock2, 0xFFu);
  EXPECT_TRUE(m.BackSideIlluminated);
  EXPECT_TRUE(m.GPSLocked);
  EXPECT_FALSE(m.SensorReadQuadrantUL || m.SensorReadQuadrantUR || m.SensorReadQuadrantLL || m.SensorReadQuadrantLR ||
               m.GlobalReset || m.GPSError);
  EXPECT_EQ(m.BaseTemperature, 250);
  EXPECT_EQ(m.FPGATemperature, -1);
  EXPECT_EQ(m.ReservedWord[0], 0xAB);
  EXPECT_EQ(m.ReservedWord[1], 0xCD);
  EXPECT_EQ(m.ControlBlockTest, 0x3Fu);
  EXPECT_TRUE(m.TestUseShiftedAveraging && m.TestIsStackedFrame && m.TestIsHighFrame && m.TestIsMergedFrame);
  EXPECT_EQ(m.TestLowGainAbsolute, 300u);
  EXPECT_EQ(m.TestHighGainAbsolute, 1000u);
  EXPECT_STREQ(m.CaptureTimeText, "2024/02/15 10:20:30.005000000");
  EXPECT_TRUE(m.CaptureTimeValid);
  EXPECT_EQ(m.CaptureHour, 10u);
  EXPECT_EQ(m.CaptureMinute, 20u);
  EXPECT_EQ(m.CaptureSecond, 30u);
  // Nine digits after the point make the fraction a count of nanoseconds, so .005000000 is
  // 5,000,000. Three digits would make it milliseconds, as in the version-3 block.
  EXPECT_EQ(m.CaptureFraction, 5000000u);
  EXPECT_TRUE(m.CaptureFractionIsNanoseconds);
  EXPECT_TRUE(m.LatitudeNorth);
  EXPECT_EQ(m.LatitudeDegrees, 51);
  EXPECT_NEAR(m.LatitudeMinutes, 3.0, 1e-9);
  EXPECT_FALSE(m.LongitudeEast);
  EXPECT_EQ(m.LongitudeDegrees, 1);
  // 51 degrees and 3 minutes are 51 + 3/60 = 51.05. West and south come out negative, hence the
  // -1.0 for one degree of longitude that is not east.
  EXPECT_NEAR(m.GetLatitude(), 51.05, 1e-12);
  EXPECT_DOUBLE_EQ(m.GetLongitude(), -1.0);
  EXPECT_STREQ(m.AppInfoString, "QorCapture");
  EXPECT_STREQ(m.LibInfoString, "2.0.7");
  EXPECT_EQ(m.HorizontalPixelSize, 0x37u);
  EXPECT_EQ(m.VerticalPixelSize, 0x37u);
  EXPECT_EQ(m.BlackLevelAdjustHigh, -123);
  EXPECT_EQ(m.BlackLevelSunHigh, -2);
  // The padding starts at byte 221 and runs to the end of the block, so its size depends on the
  // version: 246 - 221 = 25 bytes here, and 384 - 221 = 163 in version 3.
  for (int i = 0; i < 25; ++i) EXPECT_EQ(m.Padding[i], i + 1) << i;
}

TEST(MetaDataParse, Version3FieldsKeepTheirReferencePixels) {
  CMetaData m = Parsed(golden::V3());
  EXPECT_STREQ(m.CameraModel, "TALVIK ZT2020");
  EXPECT_EQ(m.PostRowRefPixels, 8u);
  EXPECT_EQ(m.PreRowRefPixels, 16u);
  EXPECT_EQ(m.HorizontalBinning, 2u);
  EXPECT_EQ(m.VerticalBinning, 4u);
  // 0x6D is 0110 1101 in binary. Read from the top bit down, those digits are the values of the
  // eight flags checked below, in the same order.
  EXPECT_EQ(m.ControlBlock2, 0x6Du);
  EXPECT_FALSE(m.BackSideIlluminated);
  EXPECT_TRUE(m.GPSLocked);
  EXPECT_TRUE(m.SensorReadQuadrantUL);
  EXPECT_FALSE(m.SensorReadQuadrantUR);
  EXPECT_TRUE(m.SensorReadQuadrantLL);
  EXPECT_TRUE(m.SensorReadQuadrantLR);
  EXPECT_FALSE(m.GlobalReset);
  EXPECT_TRUE(m.GPSError);
  EXPECT_TRUE(m.CorrelatedMultipleSample);
  EXPECT_FALSE(m.TestUseShiftedAveraging);
  EXPECT_TRUE(m.TestIsStackedFrame && m.TestIsHighFrame && m.TestIsMergedFrame);
  // Bit 7 of the first time character is ignored when reading, kept in the text.
  EXPECT_EQ(static_cast<uint8_t>(m.CaptureTimeText[0]), 0xB2);
  EXPECT_EQ(m.CaptureYear, 2024);
  EXPECT_EQ(m.CaptureMonth, 3);
  EXPECT_EQ(m.CaptureDay, 1);
  EXPECT_EQ(m.CaptureSecond, 10u);
  // The time text has three digits after the point, so this is 42 milliseconds. FormatCaptureTime
  // has to print it as .042.
  EXPECT_EQ(m.CaptureFraction, 42u);
  EXPECT_FALSE(m.CaptureFractionIsNanoseconds);
  for (int i = 0; i < 163; ++i) EXPECT_EQ(m.Padding[i], i) << i;
  // Version 3 keeps its vertical binning at bytes 145 and 146, where version 2 has the reserved
  // word, so that word stays zero.
  EXPECT_EQ(m.ReservedWord[0], 0);
}

TEST(MetaDataParse, Version4TrailerAndPayload) {
  const Block block = golden::V4();
  CMetaData m = Parsed(block);
  EXPECT_STREQ(m.CameraModel, "VQ-Kelp IMX183");
  EXPECT_FALSE(m.CaptureTimeValid);
  // An empty text field reads as "<>", which tells a field that was parsed and found empty from
  // the "" of a record that was only reset.
  EXPECT_STREQ(m.AppInfoString, "<>");
  EXPECT_FALSE(m.CorrelatedMultipleSample);  // 0x5A at byte 232
  EXPECT_EQ(m.V4ImageOffset, 624u);
  EXPECT_EQ(m.V4MetaInfo, 1);
  EXPECT_EQ(m.V4PixelFormat, 16);
  EXPECT_EQ(m.V4Reserved, 0);
  EXPECT_EQ(m.V4OtherType, 7);
  EXPECT_EQ(m.V4OtherTypeLength, 16u);
  EXPECT_EQ(m.V4OtherTypeOffset, 0u);
  // Version 4 gets no reference pixel defaults.
  EXPECT_EQ(m.PostRowRefPixels, 17u);
  EXPECT_EQ(m.PreRowRefPixels, 18u);
  // ASSERT rather than EXPECT, because the memcmp below would read past a shorter payload.
  ASSERT_EQ(m.GetExtra().length, 16u);
  EXPECT_EQ(m.GetExtra().type, 7);
  EXPECT_EQ(std::memcmp(m.GetExtra().data.get(), block.data() + 384, 16), 0);
  // The total is the block and its payload together, 384 + 16. MetadataLength counts the block
  // alone.
  EXPECT_EQ(m.GetTotalLength(), 400u);

  CMetaData copy;
  // Assignment must give the copy a payload buffer of its own. The bytes are equal but the
  // pointers differ, so a Reset of one record cannot take the payload away from the other.
  copy = m;
  ASSERT_EQ(copy.GetExtra().length, 16u);
  EXPECT_NE(copy.GetExtra().data.get(), m.GetExtra().data.get());
  EXPECT_EQ(std::memcmp(copy.GetExtra().data.get(), block.data() + 384, 16), 0);

  m.Reset();
  EXPECT_EQ(m.GetExtra().length, 0u);
}

TEST(MetaDataParse, UnknownVersionsUseTheVersion4Decoder) {
  for (uint8_t version : {0, 5, 0xFF}) {
    Block block = golden::V4();
    // Bytes 6 and 7 hold the version, high byte first. The record keeps the number it read,
    // although the version-4 layout is used to decode it.
    block.At(6, {0x00, version});
    CMetaData m = Parsed(block);
    EXPECT_EQ(m.MetadataVersion, version);
    EXPECT_EQ(m.V4ImageOffset, 624u) << int{version};
    EXPECT_EQ(m.GetExtra().length, 16u);
  }
}

TEST(MetaDataParse, MagicWithLeadingZeroBytes) {
  Block block = golden::V3();
  // The magic is read like a text field: the leading zero is skipped and the other three letters
  // move to the front. With four zeros nothing is left, and the empty marker "<>" takes their
  // place.
  block.At(0, {0x00, 'M', 'e', 't'});
  CMetaData m = Parsed(block);
  EXPECT_EQ(std::memcmp(m.MagicNumber, "Met\0", 4), 0);
  EXPECT_FALSE(m.IsValidMagic());

  block.At(0, {0, 0, 0, 0});
  m = Parsed(block);
  EXPECT_EQ(std::memcmp(m.MagicNumber, "<>\0\0", 4), 0);
  EXPECT_FALSE(m.IsValidMagic());
}

TEST(MetaDataParse, TextFieldsSkipLeadingZerosAndEndAtAZero) {
  Block block = golden::V3();
  // Clearing the whole field first keeps the golden model's letters out of the result. The two
  // zeros in front are skipped, "AB" is taken, and the next zero ends the text, so the 'C' is
  // never reached.
  block.Fill(8, 40, 0).At(8, {0, 0, 'A', 'B', 0, 'C'});
  block.Fill(48, 24, 0);
  CMetaData m = Parsed(block);
  EXPECT_STREQ(m.CameraModel, "AB");
  EXPECT_STREQ(m.CameraSerialNumber, "<>");

  // All 40 bytes of the field are text here, so the record's own array needs room for a terminator
  // beyond them. The std::string below would otherwise run on into the next member.
  block.Fill(8, 40, 'x');  // a full field without a terminator
  m = Parsed(block);
  EXPECT_EQ(std::string(m.CameraModel), std::string(40, 'x'));
}

TEST(MetaDataParse, SignMagnitudeAndGpsEdges) {
  Block block = golden::V3();
  // Delays are a sign bit and 15 bits of magnitude, not two's complement: 0xFFFF is minus 0x7FFF,
  // or -32767, where two's complement would give -1.
  block.At(106, {0xFF, 0xFF}).At(108, {0x00, 0x00});
  // Positions count ten-thousandths of a minute: 600,000 / 10,000 is 60 minutes, exactly one
  // degree with no minutes left. Bit 31 set means north or east, so the same magnitude gives -1.0
  // for the latitude and 1.0 for the longitude.
  block.At(182, {0x00, 0x09, 0x27, 0xC0});  // 600,000 without bit 31
  block.At(186, {0x80, 0x09, 0x27, 0xC0});
  CMetaData m = Parsed(block);
  EXPECT_EQ(m.ShutterOpenDelay, -32767);
  EXPECT_EQ(m.ShutterCloseDelay, 0);
  EXPECT_FALSE(m.LatitudeNorth);
  EXPECT_EQ(m.LatitudeDegrees, 1);
  EXPECT_DOUBLE_EQ(m.LatitudeMinutes, 0.0);
  EXPECT_DOUBLE_EQ(m.GetLatitude(), -1.0);
  EXPECT_TRUE(m.LongitudeEast);
  EXPECT_DOUBLE_EQ(m.GetLongitude(), 1.0);
}

// ---- Time text ---------------------------------------------------------------------

struct TimeCase {
  const char* name;
  const char* text;
  int result;
  bool valid;
  int32_t year;
  // The time members hold what the record contains after the parse, whether it succeeded or not.
  // The unit of the fraction is given by the nanoseconds flag: 250 without it is a quarter of a
  // second.
  uint32_t second;
  uint32_t fraction;
  bool nanoseconds;
};

TEST(MetaDataParse, TimeTextForms) {
  // The words around the time matter by position: "ERROR: " in front makes the time invalid though
  // its digits are still read, while a word after it does not. Refused texts show that reading
  // goes from left to right and keeps what came before the fault: a bad month leaves the year at
  // 2023 and the second at 0.
  const TimeCase cases[] = {
      {"gps", "2023/12/31 23:59:58.000000001", 0, true, 2023, 58, 1, true},
      {"nogps", "2023-12-31T23:59:58.007 NOGPS", 0, true, 2023, 58, 7, false},
      {"error word", "2023/12/31 23:59:58.250 ERROR", 0, true, 2023, 58, 250, false},
      {"own invalid form", "ERROR: 2023/12/31 23:59:58.250", 0, false, 2023, 58, 250, false},
      {"blank", " 2023/12/31", 0, false, 0, 0, 0, false},
      {"empty", "", 0, false, 0, 0, 0, false},
      {"short fraction", "2023/12/31 23:59:58.12", -1, true, 2023, 58, 0, false},
      {"letter in the month", "2023/1x/31 23:59:58.000000001", -1, true, 2023, 0, 0, false},
  };
  for (const TimeCase& c : cases) {
    Block block = golden::V3();
    // The field is cleared first so that no golden text follows a shorter one. The "ERROR: " form
    // takes 7 + 23 = 30 characters, the whole field, and so must be read without a terminator.
    block.Fill(152, 30, 0).Text(152, c.text);
    // Parsed() cannot be used here, since it expects every parse to return 0.
    CMetaData m;
    m.SetDefaults(false);
    EXPECT_EQ(m.ParseBuffer(block.data(), block.size()), c.result) << c.name;
    EXPECT_EQ(m.CaptureTimeValid, c.valid) << c.name;
    EXPECT_EQ(m.CaptureYear, c.year) << c.name;
    EXPECT_EQ(m.CaptureSecond, c.second) << c.name;
    EXPECT_EQ(m.CaptureFraction, c.fraction) << c.name;
    EXPECT_EQ(m.CaptureFractionIsNanoseconds, c.nanoseconds) << c.name;
    if (c.result != 0) {
      // Members after the failing field keep their previous (reset) values.
      EXPECT_EQ(m.GPSLatitude, 0u) << c.name;
      EXPECT_STREQ(m.AppInfoString, "") << c.name;
    }
  }
}

TEST(MetaDataParse, FormatCaptureTimeKeepsLeadingZerosOfTheFraction) {
  CMetaData m = Parsed(golden::V2());  // 5,000,000 ns
  char text[32];
  // 5,000,000 ns are 5 ms and must be padded to three digits. Printed without its zeros the
  // fraction would read .5, half a second. The text takes 23 characters and a terminator, so the
  // buffer of 10 below is refused.
  ASSERT_EQ(m.FormatCaptureTime(text, sizeof(text)), 0);
  EXPECT_STREQ(text, "2024-02-15T10:20:30.005");

  m = Parsed(golden::V3());  // 42 ms
  ASSERT_EQ(m.FormatCaptureTime(text, sizeof(text)), 0);
  EXPECT_STREQ(text, "2024-03-01T08:09:10.042");

  EXPECT_EQ(m.FormatCaptureTime(text, 10), -1);
  EXPECT_EQ(m.FormatCaptureTime(nullptr, 10), -1);
}

// ---- Refusals: truncated and inconsistent blocks -------------------------------------

TEST(MetaDataParse, EveryCutOfEveryVersionIsRefused) {
  for (const Block& block : {golden::V1(), golden::V2(), golden::V3(), golden::V4()}) {
    // The length comes from the block's own bytes 4 and 5, not from its size, because a version-4
    // block is followed by a payload. Cut at exactly 384 bytes, such a block still parses with 0.
    const uint32_t length = (uint32_t{block.bytes[4]} << 8) | block.bytes[5];
    for (uint32_t n = 0; n < length; ++n) {
      CMetaData m;
      EXPECT_EQ(ParseExact(m, block, n), -1) << "version " << int{block.bytes[7]} << " cut at " << n;
    }
    // One byte more than the last refused cut must succeed, which shows that the loop stopped at
    // the true limit.
    CMetaData m;
    EXPECT_EQ(ParseExact(m, block, length), 0) << "version " << int{block.bytes[7]};
  }
  CMetaData m;
  EXPECT_EQ(m.ParseBuffer(nullptr, 384), -1);
}

TEST(MetaDataParse, LengthFieldsThatDisagreeWithTheBytesAreRefused) {
  for (const Block& original : {golden::V1(), golden::V2(), golden::V3(), golden::V4()}) {
    const uint32_t length = (uint32_t{original.bytes[4]} << 8) | original.bytes[5];
    // Too small for the version's fields, in a buffer that holds them all.
    for (uint32_t declared = 0; declared < length; ++declared) {
      Block block = original;
      block.At(4, {static_cast<uint8_t>(declared >> 8), static_cast<uint8_t>(declared)});
      CMetaData m;
      EXPECT_EQ(ParseExact(m, block, block.size()), -1) << "declared " << declared;
    }
    // Larger than the bytes given.
    Block block = original;
    const uint32_t declared = block.size() + 1;
    block.At(4, {static_cast<uint8_t>(declared >> 8), static_cast<uint8_t>(declared)});
    CMetaData m;
    EXPECT_EQ(ParseExact(m, block, block.size()), -1);
  }
}

TEST(MetaDataParse, PayloadOutsideTheBufferIsDropped) {
  struct PayloadCase {
    const char* name;
    uint32_t length;
    uint32_t offset;
    uint32_t kept;
  };
  const PayloadCase cases[] = {
      {"fits exactly", 16, 0, 16},
      {"fits after an offset", 8, 8, 8},
      {"one byte too long", 17, 0, 0},
      {"offset past the end", 1, 16, 0},
      {"offset wraps the sum", 0x200, 0xFFFFFF00u, 0},
      {"length wraps the sum", 0xFFFFFFFFu, 1, 0},
  };
  for (const PayloadCase& c : cases) {
    // The golden block has 16 payload bytes after its 384, and the offset counts from the end of
    // the block. An offset of 8 with a length of 8 therefore just fits, while 16 with a length of
    // 1 does not. 0xFFFFFFFF + 1 is 0 in 32 bits, so a check on a 32-bit sum would let that case
    // pass.
    Block block = golden::V4();
    block.At(244, {static_cast<uint8_t>(c.length >> 24), static_cast<uint8_t>(c.length >> 16),
                   static_cast<uint8_t>(c.length >> 8), static_cast<uint8_t>(c.length)});
    block.At(248, {static_cast<uint8_t>(c.offset >> 24), static_cast<uint8_t>(c.offset >> 16),
                   static_cast<uint8_t>(c.offset >> 8), static_cast<uint8_t>(c.offset)});
    CMetaData m;
    // A payload that does not fit is no parse error. The record is kept, and its length field
    // drops to 0 along with the payload so that the two agree.
    EXPECT_EQ(ParseExact(m, block, block.size()), 0) << c.name;
    EXPECT_EQ(m.V4OtherTypeLength, c.kept) << c.name;
    EXPECT_EQ(m.GetExtra().length, c.kept) << c.name;
    if (c.kept > 0) {
      EXPECT_EQ(std::memcmp(m.GetExtra().data.get(), block.data() + 384 + c.offset, c.kept), 0) << c.name;
    }
  }
}

// ---- Files ------------------------------------------------------------------------------

struct TempFile {
  // Opened as the struct is made and closed by the destructor, which also deletes the file. It is
  // null when no temporary file could be made, and Write then reports that.
  std::FILE* file = std::tmpfile();
  ~TempFile() {
    if (file) std::fclose(file);
  }
  // Each call continues where the last one ended, so a block and the pixels after it can be
  // written in turn. A failed ASSERT leaves only this method, not the test that called it.
  void Write(const uint8_t* data, size_t n) {
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(data, 1, n, file), n);
    // C requires a flush or a seek between writing to a stream and reading from it, and the tests
    // hand the file straight to ParseFile.
    std::fflush(file);
  }
};

TEST(MetaDataFile, ParsesTheBlockAndStopsAfterIt) {
  const Block block = golden::V2();
  TempFile f;
  f.Write(block.data(), block.size());
  const uint8_t pixels[4] = {1, 2, 3, 4};
  f.Write(pixels, sizeof(pixels));
  CMetaData m;
  ASSERT_EQ(m.ParseFile(f.file), 0);
  // Writing left the position at 250, so ParseFile has to go back to the start by itself. It must
  // then stop right after the 246 bytes of the block, where the pixel data begins.
  EXPECT_EQ(std::ftell(f.file), 246);
  EXPECT_STREQ(m.CameraModel, "TALVIK ZT6060");
  EXPECT_EQ(m.PreRowRefPixels, 32u);
  EXPECT_EQ(m.FrameNumber, 4660u);
}

TEST(MetaDataFile, Version4PayloadIsReadFromAFileAsFromMemory) {
  const Block block = golden::V4();
  TempFile f;
  f.Write(block.data(), block.size());
  CMetaData m;
  ASSERT_EQ(m.ParseFile(f.file), 0);
  EXPECT_EQ(m.V4ImageOffset, 624u);
  EXPECT_EQ(m.V4OtherTypeLength, 16u);
  ASSERT_EQ(m.GetExtra().length, 16u);
  EXPECT_EQ(m.GetExtra().data[15], 0xCF);
  EXPECT_EQ(std::ftell(f.file), 384);  // the position is left after the block
  // A payload the file does not hold whole is dropped, as from a buffer.
  TempFile cut;
  // The block is whole and only the payload's last byte is missing, so the parse succeeds. The
  // record is used again on purpose: the 16 bytes from the first file must not survive in it.
  cut.Write(block.data(), block.size() - 1);
  ASSERT_EQ(m.ParseFile(cut.file), 0);
  EXPECT_EQ(m.V4OtherTypeLength, 0u);
  EXPECT_EQ(m.GetExtra().length, 0u);
}

TEST(MetaDataFile, RefusesShortFilesAndBadLengths) {
  CMetaData m;
  EXPECT_EQ(m.ParseFile(nullptr), -1);
  const Block block = golden::V3();
  for (uint32_t n = 0; n < block.size(); ++n) {
    TempFile f;
    f.Write(block.data(), n);
    EXPECT_EQ(m.ParseFile(f.file), -1) << "cut at " << n;
  }
  // The file holds 2048 bytes, so 1025 is refused for being too large and not for missing data.
  // 383 is one less than a version-3 block needs.
  for (uint32_t declared : {0u, 7u, 8u, 383u, 1025u, 0xFFFFu}) {
    Block big(2048);
    std::memcpy(big.bytes.data(), block.data(), block.size());
    big.At(4, {static_cast<uint8_t>(declared >> 8), static_cast<uint8_t>(declared)});
    TempFile f;
    f.Write(big.data(), big.size());
    EXPECT_EQ(m.ParseFile(f.file), -1) << "declared " << declared;
  }
}

// ---- Encoding: the version-4 form of each golden block -------------------------------

TEST(MetaDataEncode, Version1) {
  CMetaData m = Parsed(golden::V1());
  Block expected(384);
  expected.Text(0, "Meta").At(4, {0x01, 0x80}).At(6, {0x00, 0x04});
  expected.Text(8, "Umbral CCD230-42").Text(48, "SN-000123");
  expected.At(72, {0x01, 0x02, 0x03, 0x04});
  // The reference pixels are the defaults of 50 that the parser put in the record, so encoding
  // does not bring back the bytes the version-1 block held at 96 and 97.
  EncodedCommonPart(expected, 50, 50, 2, 3);
  expected.At(147, {0xFF});  // the test byte as reset
  // The time of day of a version-1 block is its CaptureTime.
  expected.Text(152, "2024/02/15 10:20:30.456000000");
  expected.Text(202, "2.0.8");
  expected.At(214, {0x01, 0x01});  // pixel sizes as reset
  EXPECT_EQ(DiffBytes(Encoded(m), expected.bytes), "");
}

TEST(MetaDataEncode, Version2) {
  const Block source = golden::V2();
  CMetaData m = Parsed(source);
  Block expected(384);
  // The expected block starts as a copy of the 246 source bytes, and the lines below patch the
  // places where version 4 differs. They have to come after the copy, which would undo them.
  std::memcpy(expected.bytes.data(), source.data(), source.size());
  expected.At(4, {0x01, 0x80}).At(6, {0x00, 0x04});
  expected.At(96, {24, 32});       // the GSENSE6060 defaults
  expected.At(110, {0x00, 0x00});  // minus zero is written as zero
  expected.At(99, {0x00, 0x01});   // 16-bit horizontal binning
  expected.At(145, {0x00, 0x01});  // vertical binning over the reserved word
  expected.Fill(190, 12, 0);       // no application text
  // The encoder writes its own library text here, so the "2.0.7" the source block carried is not
  // passed on.
  expected.Fill(202, 12, 0).Text(202, "2.0.8");
  expected.Fill(236, 10, 0);  // the trailer over the padding
  EXPECT_EQ(DiffBytes(Encoded(m), expected.bytes), "");
}

TEST(MetaDataEncode, Version3) {
  Block expected = golden::V3();
  CMetaData m = Parsed(expected);
  expected.At(6, {0x00, 0x04});
  expected.At(110, {0x00, 0x00});
  expected.Fill(190, 12, 0);
  expected.Fill(202, 12, 0).Text(202, "2.0.8");
  // A version-3 record has no trailer values, so bytes 236 to 251 become zero. The version-3
  // padding on both sides of them is still written out.
  expected.Fill(236, 16, 0);
  EXPECT_EQ(DiffBytes(Encoded(m), expected.bytes), "");
}

TEST(MetaDataEncode, Version4DropsPaddingAndKeepsTheTrailer) {
  const Block source = golden::V4();
  CMetaData m = Parsed(source);
  Block expected(384);
  // Copying stops at byte 221, where the padding starts, because a version-4 record does not keep
  // it.
  std::memcpy(expected.bytes.data(), source.data(), 221);
  expected.At(110, {0x00, 0x00});
  expected.Fill(202, 12, 0).Text(202, "2.0.8");
  // The trailer in order: image offset 0x270 = 624, meta info 1, pixel format 16, reserved 0,
  // payload type 7, payload length 16. The length is written even though Encode adds no payload,
  // so parsing these 384 bytes alone drops it.
  expected.At(236, {0x00, 0x00, 0x02, 0x70, 0x01, 0x10, 0x00, 0x07, 0x00, 0x00, 0x00, 0x10});
  EXPECT_EQ(DiffBytes(Encoded(m), expected.bytes), "");

  // With the record's own payload right after the block.
  std::vector<uint8_t> out(400, 0xEE);
  // A null pointer with length 0 means the record's own payload. That needs 384 + 16 = 400 bytes,
  // so 399 is refused. On success the return value is the block's length, not the total.
  EXPECT_EQ(m.EncodeWithExtra(out.data(), 399, nullptr, 0), -1);
  ASSERT_EQ(m.EncodeWithExtra(out.data(), 400, nullptr, 0), 384);
  EXPECT_TRUE(std::equal(expected.bytes.begin(), expected.bytes.end(), out.begin()));
  EXPECT_TRUE(std::equal(out.begin() + 384, out.end(), source.bytes.begin() + 384));

  // With a payload of the caller's: its length goes into the trailer.
  const uint8_t descriptor[3] = {7, 8, 9};
  std::vector<uint8_t> out2(387, 0xEE);
  ASSERT_EQ(m.EncodeWithExtra(out2.data(), 387, descriptor, 3), 384);
  // Byte 247 is the low byte of the payload length, which now follows the caller's 3 bytes. The
  // type at 243 is still the record's 7.
  EXPECT_EQ(out2[247], 3);
  EXPECT_EQ(out2[243], 7);
  EXPECT_EQ(std::memcmp(out2.data() + 384, descriptor, 3), 0);
}

TEST(MetaDataEncode, RefusesShortOrMissingBuffers) {
  CMetaData m;
  std::vector<uint8_t> out(384);
  EXPECT_EQ(m.Encode(nullptr, 384), -1);
  EXPECT_EQ(m.Encode(out.data(), 383), -1);
  EXPECT_EQ(m.EncodeWithExtra(nullptr, 384, nullptr, 0), -1);
  const uint8_t extra[1] = {1};
  EXPECT_EQ(m.EncodeWithExtra(out.data(), 384, extra, 1), -1);
  // In 32 bits 384 + 0xFFFFFFFF wraps to 383, which would seem to fit in the buffer, so the size
  // check must not rely on that sum.
  EXPECT_EQ(m.EncodeWithExtra(out.data(), 384, extra, 0xFFFFFFFFu), -1);
}

TEST(MetaDataEncode, SignMagnitudeDelays) {
  CMetaData m;
  m.ShutterOpenDelay = -5;
  m.ShutterCloseDelay = 5;
  // The magnitude of INT32_MIN is 0x80000000, which an int32_t cannot hold, so plain negation
  // would overflow. Its low 15 bits are zero, which leaves the sign bit alone: 0x80, 0x00.
  m.IlluminStartDelay = INT32_MIN;  // only the low 15 bits of the magnitude fit
  m.IlluminStopDelay = -32767;
  const std::vector<uint8_t> out = Encoded(m);
  EXPECT_EQ(out[106], 0x80);
  EXPECT_EQ(out[107], 0x05);
  EXPECT_EQ(out[108], 0x00);
  EXPECT_EQ(out[109], 0x05);
  EXPECT_EQ(out[110], 0x80);
  EXPECT_EQ(out[111], 0x00);
  EXPECT_EQ(out[112], 0xFF);
  EXPECT_EQ(out[113], 0xFF);
}

// Every version's block, encoded, parses again as the same record.
TEST(MetaDataEncode, RoundTripsThroughItsOwnParser) {
  for (const Block& block : {golden::V1(), golden::V2(), golden::V3(), golden::V4()}) {
    CMetaData first = Parsed(block);
    std::vector<uint8_t> once = Encoded(first);
    CMetaData second;
    ASSERT_EQ(second.ParseBuffer(once.data(), 384), 0) << "version " << first.MetadataVersion;
    EXPECT_EQ(second.MetadataVersion, 4u);
    EXPECT_EQ(second.HorizontalBinning, first.HorizontalBinning);
    EXPECT_EQ(second.VerticalBinning, first.VerticalBinning);
    EXPECT_EQ(second.PreRowRefPixels, first.PreRowRefPixels);
    EXPECT_EQ(second.CaptureYear, first.CaptureYear);
    EXPECT_EQ(second.CaptureMonth, first.CaptureMonth);
    EXPECT_EQ(second.CaptureDay, first.CaptureDay);
    EXPECT_EQ(second.CaptureFraction, first.CaptureFraction);
    EXPECT_EQ(second.CaptureTimeValid, first.CaptureTimeValid);
    EXPECT_STREQ(second.AppInfoString, "<>");
    EXPECT_STREQ(second.LibInfoString, "2.0.8");
    // A version-4 record keeps no padding, and a payload outside the 384 bytes
    // parsed is dropped: only bytes 221-235, 244-247 and 252-383 differ.
    Block expected(384);
    expected.bytes = once;
    // Bytes 244 to 247 are the payload length. It falls to 0 because second was parsed from the
    // 384 bytes alone, so the payload the version-4 trailer announces is not there.
    expected.Fill(221, 15, 0).Fill(244, 4, 0).Fill(252, 132, 0);
    EXPECT_EQ(DiffBytes(Encoded(second), expected.bytes), "");
  }
}

TEST(MetaDataEncode, Version1RecordWithAnInvalidTimeRoundTrips) {
  CMetaData m = Parsed(golden::V1());
  m.CaptureTimeValid = false;
  // A version-1 record holds its fraction in nanoseconds, from CaptureTime.
  m.CaptureFraction = 7000000;
  std::vector<uint8_t> out = Encoded(m);
  // With "ERROR: " in front, the 30-byte field has room for three digits of fraction only. The
  // 7,000,000 ns are therefore written as .007 and read back below as 7 milliseconds.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + 152), 30), "ERROR: 2024/02/15 10:20:30.007");
  CMetaData back;
  ASSERT_EQ(back.ParseBuffer(out.data(), 384), 0);
  EXPECT_FALSE(back.CaptureTimeValid);
  EXPECT_EQ(back.CaptureDay, 15);
  EXPECT_EQ(back.CaptureFraction, 7u);
}

TEST(MetaDataEncode, ClearsTheWholeBufferGiven) {
  CMetaData m;
  std::vector<uint8_t> out(500, 0xEE);
  ASSERT_EQ(m.Encode(out.data(), 500), 384);
  EXPECT_TRUE(std::all_of(out.begin() + 384, out.end(), [](uint8_t b) { return b == 0; }));
}

// Encodes the record with its own payload into a buffer of just the size.
std::vector<uint8_t> EncodedWithPayload(CMetaData& record) {
  // A buffer with no spare byte shows that block and payload together are all the room the encoder
  // asks for, and lets the address sanitizer catch a write past them.
  std::vector<uint8_t> out(384 + record.GetExtra().length, 0xEE);
  EXPECT_EQ(record.EncodeWithExtra(out.data(), static_cast<uint32_t>(out.size()), nullptr, 0), 384);
  return out;
}

uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t offset) {
  // Each byte is widened to uint32_t before the shift, since a byte of 0x80 or more shifted by 24
  // as an int would reach the sign bit. The caller must make sure that four bytes follow the
  // offset.
  return (uint32_t{bytes[offset]} << 24) | (uint32_t{bytes[offset + 1]} << 16) | (uint32_t{bytes[offset + 2]} << 8) |
         bytes[offset + 3];
}

// A payload two bytes after the block: re-encoded, it must stay where the
// block's own offset field says it is.
TEST(MetaDataEncode, PayloadAfterAnOffsetSurvivesReencoding) {
  Block block(384 + 2 + 4);
  block.Text(0, "Meta").At(4, {0x01, 0x80}).At(6, {0x00, 0x04});
  // Type 3, length 4, offset 2: the payload is the four bytes from 386 on. The two at 384 are a
  // gap and must not turn up in the record or in the new encoding.
  block.At(243, {0x03}).At(244, {0x00, 0x00, 0x00, 0x04}).At(248, {0x00, 0x00, 0x00, 0x02});
  block.At(384, {0x11, 0x22}).At(386, {0xDE, 0xAD, 0xBE, 0xEF});
  CMetaData first;
  ASSERT_EQ(ParseExact(first, block, block.size()), 0);
  ASSERT_EQ(first.GetExtra().length, 4u);

  const std::vector<uint8_t> out = EncodedWithPayload(first);
  // 384 + 4 without the gap of two bytes. The payload now follows the block directly, so the
  // offset written has to be 0. If the old 2 were kept, a parser would look two bytes too far and
  // drop the payload.
  ASSERT_EQ(out.size(), 388u);
  EXPECT_EQ(out[243], 3);
  EXPECT_EQ(WordAt(out, 244), 4u);
  EXPECT_EQ(WordAt(out, 248), 0u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 384, out.end()), (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));

  CMetaData second;
  ASSERT_EQ(second.ParseBuffer(out.data(), static_cast<uint32_t>(out.size())), 0);
  EXPECT_EQ(second.V4OtherTypeOffset, 0u);
  ASSERT_EQ(second.GetExtra().length, 4u);
  EXPECT_EQ(second.GetExtra().type, 3);
  EXPECT_EQ(std::memcmp(second.GetExtra().data.get(), block.data() + 386, 4), 0);

  // A caller's payload goes to the same place, whatever offset the record held.
  const uint8_t descriptor[2] = {0x5A, 0xA5};
  std::vector<uint8_t> withCallers(386);
  ASSERT_EQ(first.EncodeWithExtra(withCallers.data(), 386, descriptor, 2), 384);
  EXPECT_EQ(WordAt(withCallers, 248), 0u);
  CMetaData third;
  ASSERT_EQ(third.ParseBuffer(withCallers.data(), 386), 0);
  ASSERT_EQ(third.GetExtra().length, 2u);
  EXPECT_EQ(std::memcmp(third.GetExtra().data.get(), descriptor, 2), 0);
}

// Parse, encode, parse: the block of every version comes back with every field
// the encoding carries, and its payload whatever its offset; from then on the
// encoding is a fixed point.
TEST(MetaDataEncode, ParseEncodeParseKeepsEveryVersionAndItsPayload) {
  struct RoundTripCase {
    const char* name;
    Block block;
  };
  Block afterAnOffset = golden::V4();
  // Length 10 at offset 6 ends exactly at the golden block's 16 payload bytes, so it is the
  // longest payload that fits at that offset.
  afterAnOffset.At(244, {0x00, 0x00, 0x00, 0x0A}).At(248, {0x00, 0x00, 0x00, 0x06});
  Block unknownVersion = golden::V4();
  unknownVersion.At(6, {0x00, 0x07});
  const RoundTripCase cases[] = {
      {"version 1", golden::V1()},
      {"version 2", golden::V2()},
      {"version 3", golden::V3()},
      {"version 4, payload right after the block", golden::V4()},
      {"version 4, payload after an offset", afterAnOffset},
      {"version 7, read as version 4", unknownVersion},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    CMetaData first;
    ASSERT_EQ(ParseExact(first, c.block, c.block.size()), 0);
    const std::vector<uint8_t> once = EncodedWithPayload(first);

    CMetaData second;
    ASSERT_EQ(second.ParseBuffer(once.data(), static_cast<uint32_t>(once.size())), 0);
    ASSERT_EQ(second.GetExtra().length, first.GetExtra().length);
    EXPECT_EQ(second.GetExtra().type, first.GetExtra().type);
    if (first.GetExtra().length > 0) {
      EXPECT_EQ(std::memcmp(second.GetExtra().data.get(), first.GetExtra().data.get(), first.GetExtra().length), 0);
    }
    EXPECT_EQ(second.GetTotalLength(), 384 + first.GetExtra().length);

    // Only the padding a version-4 record does not keep may differ.
    std::vector<uint8_t> expected = once;
    // The first encoding still carries padding from a version-2 or version-3 record around the
    // trailer, but reading it back as version 4 loses it. Bytes from 384 on are left as they are,
    // so the payload is compared too.
    std::fill(expected.begin() + 221, expected.begin() + 236, 0);
    std::fill(expected.begin() + 252, expected.begin() + 384, 0);
    const std::vector<uint8_t> twice = EncodedWithPayload(second);
    EXPECT_EQ(DiffBytes(twice, expected), "");

    CMetaData third;
    // Since second has already lost the padding, encoding once more must change nothing at all.
    ASSERT_EQ(third.ParseBuffer(twice.data(), static_cast<uint32_t>(twice.size())), 0);
    EXPECT_EQ(DiffBytes(EncodedWithPayload(third), twice), "");
  }
}

// ---- Device type, setters and geometry ------------------------------------------------

TEST(MetaDataRecord, DeviceTypeFromTheModel) {
  struct ModelCase {
    const char* model;
    int result;
    uint32_t type;
  };
  // ZT names must match in case and win over the other names wherever they stand, while "umbral"
  // is accepted in either case. A sensor number such as 230-42 counts only together with that
  // word.
  const ModelCase cases[] = {
      {"TALVIK ZT400", 0, 0x01000400},
      {"TALVIK ZT2020", 0, 0x01002020},
      {"TALVIK ZT4040", 0, 0x01004040},
      {"TALVIK ZT6060", 0, 0x01006060},
      {"UMBRAL CCD230-42", 0, 0x03023042},
      {"umbral 230-84", 0, 0x03023084},
      {"Umbral CCD4320", 0, 0x03004320},
      {"UMBRAL", -1, 0xDEAD},
      {"camera IMX183", 0, 0x04000183},
      {"talvik zt400", -1, 0xDEAD},
      {"ZT400 UMBRAL 230-42", 0, 0x01000400},
      {"230-42", -1, 0xDEAD},
      // An Umbral model names one of the line's sensors or none; 230-42 is looked for first.
      {"UMBRAL IMX183", -1, 0xDEAD},
      {"UMBRAL 4320 230-42", 0, 0x03023042},
      {"IMX183 ZT6060", 0, 0x01006060},
  };
  for (const ModelCase& c : cases) {
    CMetaData m;
    m.SetCameraModel(c.model, 40);
    // The preset value shows that a failed lookup leaves the caller's variable untouched, so
    // callers must check the result before they use the type.
    uint32_t type = 0xDEAD;
    EXPECT_EQ(m.GetModelDeviceType(&type), c.result) << c.model;
    EXPECT_EQ(type, c.type) << c.model;
    EXPECT_EQ(m.GetDeviceType(&type), c.result) << c.model;
  }
  CMetaData m;
  EXPECT_EQ(m.GetModelDeviceType(nullptr), -1);
}

TEST(MetaDataRecord, ResetAndDefaults) {
  CMetaData m;
  EXPECT_TRUE(m.IsValidMagic());
  EXPECT_TRUE(m.CaptureTimeValid);
  EXPECT_EQ(m.HorizontalBinning, 1u);
  EXPECT_EQ(m.VerticalBinning, 1u);
  EXPECT_EQ(m.ControlBlockTest, 0xFFu);
  EXPECT_EQ(m.HorizontalPixelSize, 1u);
  // A new record is reset but not ready to describe a block: its length stays 0 until SetVersion,
  // SetDefaults(true) or a parse fills it in.
  EXPECT_EQ(m.MetadataLength, 0u);
  EXPECT_STREQ(m.CameraModel, "");

  m.SetDefaults(true);
  EXPECT_EQ(m.MetadataLength, 384u);
  EXPECT_EQ(m.MetadataVersion, 3u);
  EXPECT_STREQ(m.CameraModel, "TALVIK ZT4040");
  EXPECT_EQ(m.SensorPixelBitDepth, 16u);
  EXPECT_EQ(m.DataPixelBitDepth, 16);
  EXPECT_EQ(m.HorizontalPixels, 4096);
  EXPECT_EQ(m.ImageStopColumn, 4095u);
  EXPECT_EQ(m.ImageStopRow, 4095u);
}

TEST(MetaDataRecord, Setters) {
  CMetaData m;
  // Version 2 is ignored rather than refused, as the method has no result to check, and the record
  // keeps its 0.
  m.SetVersion(2);
  EXPECT_EQ(m.MetadataVersion, 0u);
  m.SetVersion(4);
  EXPECT_EQ(m.MetadataVersion, 4u);
  EXPECT_EQ(m.MetadataLength, 384u);

  m.SetImageArea(100, 200, 64, 32);
  EXPECT_EQ(m.ImageStartColumn, 100u);
  // The stop is the last column inside the area: 100 + 64 - 1 = 163. A width of 0 would put it
  // before the start, which is why the two calls below change nothing.
  EXPECT_EQ(m.ImageStopColumn, 163u);
  EXPECT_EQ(m.ImageStartRow, 200u);
  EXPECT_EQ(m.ImageStopRow, 231u);
  m.SetImageArea(0, 0, 0, 10);  // ignored
  m.SetImageSize(0, 10);        // ignored
  EXPECT_EQ(m.ImageStopColumn, 163u);

  m.SetHDRMode(true);
  m.SetPixelOrderedImage(true);
  // The setters keep the control byte in step with the flags: 0x20 for HDR and 0x40 for the pixel
  // order make 0x60. Turning HDR off must clear its own bit and leave the other.
  EXPECT_EQ(m.ControlBlock, 0x60u);
  m.SetHDRMode(false);
  EXPECT_EQ(m.ControlBlock, 0x40u);
  EXPECT_FALSE(m.HDRMode);
  EXPECT_TRUE(m.PixelOrderedImage);

  const std::string longModel(60, 'm');
  m.SetCameraModel(longModel.c_str(), 60);
  EXPECT_EQ(std::string(m.CameraModel), std::string(40, 'm'));
  m.SetCameraModel(nullptr, 5);
  EXPECT_EQ(std::string(m.CameraModel), std::string(40, 'm'));
  m.SetSerialNumber("ABCDEF", 3);
  EXPECT_STREQ(m.CameraSerialNumber, "ABC");
}

TEST(MetaDataRecord, GeometryOfTheVersion1Block) {
  CMetaData m = Parsed(golden::V1());  // 192 x 100, binning 2 x 3, 50 + 50 columns, 2 + 4 rows
  uint32_t w = 0;
  uint32_t h = 0;
  uint64_t count = 0;
  ASSERT_EQ(m.GetImageSize(&w, &h), 0);
  EXPECT_EQ(w, 192u);
  EXPECT_EQ(h, 100u);
  ASSERT_EQ(m.GetImageSizeBinned(&w, &h), 0);
  EXPECT_EQ(w, 96u);
  // Binned sizes round up: 100 rows in groups of 3 give 34, the last group being incomplete.
  EXPECT_EQ(h, 34u);
  ASSERT_EQ(m.GetImagePixelCount(&count), 0);
  EXPECT_EQ(count, 19200u);
  ASSERT_EQ(m.GetImagePixelCountBinned(&count), 0);
  EXPECT_EQ(count, 96u * 34u);
  ASSERT_EQ(m.GetFrameSize(&w, &h), 0);
  EXPECT_EQ(w, 292u);
  EXPECT_EQ(h, 106u);
  ASSERT_EQ(m.GetFrameSizeBinned(&w, &h), 0);
  EXPECT_EQ(w, 96u + 25u + 25u);
  // Image and reference rows are rounded separately before they are added: 34 + 1 + 2 = 37.
  // Binning the whole frame at once, 106 / 3, would give 36 and a frame size that is too small.
  EXPECT_EQ(h, 34u + 1u + 2u);
  ASSERT_EQ(m.GetFramePixelCount(&count), 0);
  // The frame count uses the binned sizes, unlike GetImagePixelCount above, which gives the
  // unbinned 192 x 100.
  EXPECT_EQ(count, 146u * 37u);
  ASSERT_EQ(m.GetRowReferencePixelsBinned(&w, &h), 0);
  EXPECT_EQ(w, 25u);
  EXPECT_EQ(h, 25u);
  ASSERT_EQ(m.GetReferenceRowsBinned(&w, &h), 0);
  EXPECT_EQ(w, 1u);
  EXPECT_EQ(h, 2u);
  int32_t depth = 0;
  ASSERT_EQ(m.GetDataPixelBitDepth(&depth), 0);
  EXPECT_EQ(depth, 12);
  EXPECT_NEAR(m.GetSensorTemperature(), (617 - 617.45) / 2.0209, 1e-12);
}

TEST(MetaDataRecord, GeometryEdges) {
  CMetaData m;
  m.SetImageArea(10, 10, 5, 5);
  // The binned sizes must not divide by this value as it stands. The width is 5 image columns and
  // 3 reference pixels, 8 in all.
  m.HorizontalBinning = 0;  // 0 and 1 both mean no binning
  m.PreRowRefPixels = 3;
  uint32_t w = 0;
  uint32_t h = 0;
  ASSERT_EQ(m.GetFrameSizeBinned(&w, &h), 0);
  EXPECT_EQ(w, 8u);
  EXPECT_EQ(h, 5u);

  // With a start of 10 and a stop of 9, the count 9 - 10 + 1 is 0, and a smaller stop would wrap
  // in unsigned arithmetic. The sizes and counts built on the image size must pass the failure on.
  m.ImageStopColumn = 9;  // stop below start
  EXPECT_EQ(m.GetImageSize(&w, &h), -1);
  EXPECT_EQ(m.GetFrameSizeBinned(&w, &h), -1);
  uint64_t count = 0;
  EXPECT_EQ(m.GetFramePixelCount(&count), -1);
  EXPECT_EQ(m.GetImageSize(nullptr, &h), -1);
}

}  // namespace
