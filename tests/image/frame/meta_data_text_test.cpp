/*
 * Checks the text that CMetaData prints for metadata blocks of versions 1 to 4. Byte blocks from
 * the golden namespace go through Parsed, which turns them into records, and then through Text,
 * whose result must equal one of four literal templates character for character. Further tests
 * reuse the same blocks and templates for a version number above 4, for buffers that fit exactly,
 * are too small, null or of size zero, for the wide-character variant, and for a process locale
 * with a decimal comma. That last test changes process-wide state and sets the locale to "C"
 * before it compares.
 */
#include "MetaData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "MetaDataGolden.h"

namespace {

// Labels, spacing and the final newline are all part of the comparison, so this text and the
// formatter have to change together. Some values show how units are rendered: 123456 periods of 10
// usec are 1.23456 s and print as 0:0.1.234, so the milliseconds are cut, not rounded. The capture
// time 10:20.30.456 is 37230.456 s, which is 372304560000 periods of 100 nsec.
constexpr const char* kGoldenV1 = R"(MagicNumber         = 0x4d 0x65 0x74 0x61
MetadataLength      = 156
MetadataVersion     = 1
CameraModel         = Umbral CCD230-42
CameraSerialNumber  = SN-000123
CaptureYear         = 2024
CaptureMonth        = 2
CaptureDay          = 15
CaptureTime         = 10:20.30.456, 372304560000 (100nsec periods)
SensorPixelBitDepth = 16
DataPixelBitDepth   = 12
DataZeroPoint       = 3
HorizontalPixels    = 4096
VerticalPixels      = 2048
ExposureTime        = 0:0.1.234, 123456 (10usec periods)
SensorColdTemp      = -20.000000
SensorTemp          = -0.222673
GlobalGain          = 5
LDRGain             = 6
HDRGain             = 7
DummyPixelsPerRow   = 50
UnusedByte          = 50
ControlBlock        = 8
DeadPixelCorrection = FALSE
PixelOrderedImage   = FALSE
HDRMode             = FALSE
LowNoise            = FALSE
LowDarkCurrent      = TRUE
HorzScanDirInvert   = FALSE
VertScanDirInvert   = FALSE
NonRowAllignedImage = FALSE
HorizontalBinning   = 2
VerticalBinning     = 3
BlackLevelAdjust    = 66051
BlackLevelSun       = 1029
ShutterOpenDelay    = -5
ShutterCloseDelay   = 5
IlluminStartDelay   = 0
IlluminStopDelay    = 32767
TrackingStartRow    = 1
TrackingStartColumn = 2
TrackingStopRow     = 3
TrackingStopColumn  = 4
ImageStartRow       = 10
ImageStartColumn    = 20
ImageStopRow        = 109
ImageStopColumn     = 211
TrackingFramesPerImageFrame = 1
FrameNumber         = 4660
StartingExposureRow = 7
Pre Reference Rows        = 2
Post Reference Rows       = 4
NumberOfDataChannels = 4
FirmwareVersion     = 0x1020304
)";

// Version 2 has its own layout: spaced labels, indented flag lines and blank lines between groups,
// none of which can be shared with version 1. Pixel sizes are held in tenths, so 0x37 is 55 and
// prints as 5.5. The signed high black levels show their hex as 32-bit two's complement, so -123
// appears as 0xffffff85. The capture time here carries nine fractional digits, where version 3 has
// three.
constexpr const char* kGoldenV2 = R"(MagicNumber             = 0x4d 0x65 0x74 0x61
MetadataLength          = 246
MetadataVersion         = 2
CameraModel             = TALVIK ZT6060
CameraSerialNumber      = 6060-0042
FirmwareVersion         = 0x20105
Temperature Set Point   = -10.0
Cooler Duty Cycle       = 50.2
Sensor Pixel Bit Depth  = 16
Data Pixel Bit Depth    = 12
Data Zero Point         = 3
Horizontal Pixels       = 4096
Vertical Pixels         = 2048
Exposure Time           = 0:0.1.234, 123456 (10usec periods)
Sensor Cold Temp        = -20.000000
Sensor Temp             = -0.222673
Global Gain             = 5
LDR Gain                = 6
HDR Gain                = 7
Dummy Pixels Per Row    = 24
UnusedByte              = 32
Control Block           = 8
  DeadPixel Correction    = FALSE
  Pixel Ordered Image     = FALSE
  HDR Mode                = FALSE
  Low Noise               = FALSE
  Low Dark Current        = TRUE
  Horz Scan Dir Invert    = FALSE
  Vert Scan Dir Invert    = FALSE
  Non Row Alligned Image  = FALSE
Horizontal Binning      = 1
Vertical Binning        = 1
BlackLevel Adjust       = 66051
Black Level Sun         = 1029
Shutter Open Delay      = -5
Shutter Close Delay     = 5
Illumin Start Delay     = 0
Illumin Stop Delay      = 32767
Tracking Start Row      = 1
Tracking Start Column   = 2
Tracking Stop Row       = 3
Tracking Stop Column    = 4
Image Start Row         = 10
Image Start Column      = 20
Image Stop Row          = 109
Image StopC olumn       = 211
Tracking Frames Per Image Frame = 1
Frame Number            = 4660
Starting Exposure Row   = 7
Pre Reference Rows      = 2
Post Reference Rows     = 4
Number Of Data Channels = 4

Control Block 2         = 255 (0xff)
  Back Side Illuminated   = TRUE
  GPS Locked              = TRUE
  Sensor Read Quadrant UL = FALSE
  Sensor Read Quadrant UR = FALSE
  Sensor Read Quadrant LL = FALSE
  Sensor Read Quadrant LR = FALSE

Base Temperature        = 250
FPGA Temperature        = -1
Reserved [0xab, 0xcd]

Control Block Test         = 0x3f
 Test Use Shifted Averaging = TRUE
 Test Is Stacked Frame      = TRUE
 Test Is High Frame         = TRUE
 Test Is Merged Frame       = TRUE

Test Low Gain Absolute  = 3.000
Test High Gain Absolute = 10.000
Capture Time   = 2024/02/15 10:20:30.005000000
Latitude=      = 51 deg 3.0000 min N
Longitude=     = 1 deg 0.0000 min W

App Info String = QorCapture
Lib Info String = 2.0.7

Horizontal Pixel Size    = 5.5 (0x37)
Vertical Pixel Size      = 5.5 (0x37)
Black Level Adjust High  = -123 (0xffffff85)
Black Level Sun High     = -2 (0xfffffffe)

Padding = 01, 02, 03, 04, 05, 06, 07, 08, 09, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25
)";

// The flags under Control Block 2 are listed from the lowest bit to the highest. 0x6d is 0110
// 1101, so GPS Error (bit 0) is TRUE, Global Reset (bit 1) is FALSE, LR and LL (bits 2 and 3) are
// TRUE, UR (bit 4) is FALSE, UL and GPS Locked (bits 5 and 6) are TRUE, and Back Side Illuminated
// (bit 7) is FALSE. Padding bytes are decimal with at least two digits, so 00 and 162 both occur.
constexpr const char* kGoldenV3 = R"(MagicNumber             = 0x4d 0x65 0x74 0x61
MetadataLength          = 384
MetadataVersion         = 3
CameraModel             = TALVIK ZT2020
CameraSerialNumber      = 2020-0007
FirmwareVersion         = 0x30001
Temperature Set Point   = 10.0
Cooler Duty Cycle       = 100.0
Sensor Pixel Bit Depth  = 16
Data Pixel Bit Depth    = 12
Data Zero Point         = 3
Horizontal Pixels       = 4096
Vertical Pixels         = 2048
Exposure Time           = 0:0.1.234, 123456 (10usec periods)
Sensor Cold Temp        = -20.000000
Sensor Temp             = -0.222673
Global Gain             = 5
LDR Gain                = 6
HDR Gain                = 7
PostRowRefPixels        = 8
PreRowRefPixels         = 16
Control Block           = 8
    DeadPixel Correction   = FALSE
    Pixel Ordered Image    = FALSE
    HDR Mode               = FALSE
    Low Noise              = FALSE
    Low Dark Current       = TRUE
    Horz Scan Dir Invert   = FALSE
    Vert Scan Dir Invert   = FALSE
    Non Row Alligned Image = FALSE
Correlated Multiple Sample = TRUE
Horizontal Binning         = 2
Vertical Binning           = 4
BlackLevel Adjust          = 66051
Black Level Sun            = 1029
Shutter Open Delay         = -5
Shutter Close Delay        = 5
Illumin Start Delay        = 0
Illumin Stop Delay         = 32767
Tracking Start Row         = 1
Tracking Start Column      = 2
Tracking Stop Row          = 3
Tracking Stop Column       = 4
Image Start Row            = 10
Image Start Column         = 20
Image Stop Row             = 109
Image StopC olumn          = 211
Tracking Frames Per Image Frame = 1
Frame Number               = 4660
Starting Exposure Row      = 7
Pre Reference Rows         = 2
Post Reference Rows        = 4
Number Of Data Channels    = 4

Control Block 2         = 109 (0x6d)
    GPS Error               = TRUE
    Global Reset            = FALSE
    Sensor Read Quadrant LR = TRUE
    Sensor Read Quadrant LL = TRUE
    Sensor Read Quadrant UR = FALSE
    Sensor Read Quadrant UL = TRUE
    GPS Locked              = TRUE
    Back Side Illuminated   = FALSE

Base Temperature        = 250
FPGA Temperature        = -1
Reserved [0x0, 0x0]

Control Block Test         = 0xbf
    Test Use Shifted Averaging = FALSE
    Test Is Stacked Frame      = TRUE
    Test Is High Frame         = TRUE
    Test Is Merged Frame       = TRUE

Test Low Gain Absolute  = 3.000
Test High Gain Absolute = 10.000
Capture Time   = 2024/03/01 08:09:10.042
Latitude=      = 51 deg 3.0000 min N
Longitude=     = 1 deg 0.0000 min W

App Info String = QorCapture
Lib Info String = 2.0.7

Horizontal Pixel Size    = 5.5 (0x37)
Vertical Pixel Size      = 5.5 (0x37)
Black Level Adjust High  = -123 (0xffffff85)
Black Level Sun High     = -2 (0xfffffffe)

Padding = 00, 01, 02, 03, 04, 05, 06, 07, 08, 09, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143, 144, 145, 146, 147, 148, 149, 150, 151, 152, 153, 154, 155, 156, 157, 158, 159, 160, 161, 162
)";

// The version 3 layout with seven V4 lines added before the padding. The padding line agrees with
// those fields: after fifteen 90s come 00, 00, 02, 112, which read high byte first give 2 * 256 +
// 112 = 624 = 0x270, the image offset, and then 01, 16, 00 and 07 for meta info, pixel format,
// reserved and other type. This template also covers the ERROR form of the capture time and the <>
// form of the info strings.
constexpr const char* kGoldenV4 = R"(MagicNumber             = 0x4d 0x65 0x74 0x61
MetadataLength          = 384
MetadataVersion         = 4
CameraModel             = VQ-Kelp IMX183
CameraSerialNumber      = VQ00017
FirmwareVersion         = 0x9
Temperature Set Point   = 0.0
Cooler Duty Cycle       = 0.0
Sensor Pixel Bit Depth  = 16
Data Pixel Bit Depth    = 12
Data Zero Point         = 3
Horizontal Pixels       = 4096
Vertical Pixels         = 2048
Exposure Time           = 0:0.1.234, 123456 (10usec periods)
Sensor Cold Temp        = -20.000000
Sensor Temp             = -0.222673
Global Gain             = 5
LDR Gain                = 6
HDR Gain                = 7
PostRowRefPixels        = 17
PreRowRefPixels         = 18
Control Block           = 8
    DeadPixel Correction   = FALSE
    Pixel Ordered Image    = FALSE
    HDR Mode               = FALSE
    Low Noise              = FALSE
    Low Dark Current       = TRUE
    Horz Scan Dir Invert   = FALSE
    Vert Scan Dir Invert   = FALSE
    Non Row Alligned Image = FALSE
Correlated Multiple Sample = FALSE
Horizontal Binning         = 1
Vertical Binning           = 1
BlackLevel Adjust          = 66051
Black Level Sun            = 1029
Shutter Open Delay         = -5
Shutter Close Delay        = 5
Illumin Start Delay        = 0
Illumin Stop Delay         = 32767
Tracking Start Row         = 1
Tracking Start Column      = 2
Tracking Stop Row          = 3
Tracking Stop Column       = 4
Image Start Row            = 10
Image Start Column         = 20
Image Stop Row             = 109
Image StopC olumn          = 211
Tracking Frames Per Image Frame = 1
Frame Number               = 4660
Starting Exposure Row      = 7
Pre Reference Rows         = 2
Post Reference Rows        = 4
Number Of Data Channels    = 4

Control Block 2         = 128 (0x80)
    GPS Error               = FALSE
    Global Reset            = FALSE
    Sensor Read Quadrant LR = FALSE
    Sensor Read Quadrant LL = FALSE
    Sensor Read Quadrant UR = FALSE
    Sensor Read Quadrant UL = FALSE
    GPS Locked              = FALSE
    Back Side Illuminated   = TRUE

Base Temperature        = 0
FPGA Temperature        = 0
Reserved [0x0, 0x0]

Control Block Test         = 0xff
    Test Use Shifted Averaging = FALSE
    Test Is Stacked Frame      = FALSE
    Test Is High Frame         = FALSE
    Test Is Merged Frame       = FALSE

Test Low Gain Absolute  = 0.000
Test High Gain Absolute = 0.000
Capture Time   = ERROR: 0000/00/00 00:00:00.000
Latitude=      = 0 deg 0.0000 min S
Longitude=     = 0 deg 0.0000 min W

App Info String = <>
Lib Info String = <>

Horizontal Pixel Size    = 0.0 (0x0)
Vertical Pixel Size      = 0.0 (0x0)
Black Level Adjust High  = 0 (0x0)
Black Level Sun High     = 0 (0x0)

V4 Image Offset          = 0x00000270
V4 Meta Info             = 0x00000001
V4 Pixel Format          = 0x00000010
V4 Reserved              = 0x00000000
V4 Other Type            = 0x00000007
V4 Other Type Length     = 0x00000010
V4 Other Type Offset     = 0x00000000
Padding = 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 00, 00, 02, 112, 01, 16, 00, 07, 00, 00
)";

// Returns the narrow text of a record after checking that the reported length excludes the
// terminator and matches the text. The checks are EXPECT because the ASSERT macros return void and
// can't be used in a function that returns a string.
std::string Text(const CMetaData& record) {
  // Filling with 'x' instead of zeros means the terminator found by strlen must have been written
  // by ToString.
  std::vector<char> text(CMetaData::TEXT_SCRATCH_SIZE, 'x');
  const int length = record.ToString(text.data(), static_cast<uint32_t>(text.size()));
  EXPECT_GE(length, 0);
  EXPECT_EQ(static_cast<size_t>(length), std::strlen(text.data()));
  // Builds the returned string up to the first terminator, copying it before the vector is
  // destroyed.
  return text.data();
}

// Builds a record from a golden block, with defaults set first and the block parsed over them. A
// non-zero parse result is recorded as a failure, but the record is still returned, so a text
// mismatch may follow from the same cause.
CMetaData Parsed(const golden::Block& block) {
  CMetaData record;
  record.SetDefaults(false);
  EXPECT_EQ(record.ParseBuffer(block.data(), block.size()), 0);
  return record;
}

// Runs all four versions even when one differs, since EXPECT_EQ doesn't stop the loop. The left
// side is a std::string, so the template is compared by content and not by pointer.
TEST(MetaDataText, EachVersionMatchesItsTemplate) {
  struct Case {
    golden::Block block;
    const char* text;
  };
  const Case cases[] = {
      {golden::V1(), kGoldenV1}, {golden::V2(), kGoldenV2}, {golden::V3(), kGoldenV3}, {golden::V4(), kGoldenV4}};
  for (const Case& c : cases) {
    // Byte 7 is the low byte of the version number; the conversion to int makes it print as a
    // number instead of a control character.
    EXPECT_EQ(Text(Parsed(c.block)), c.text) << "version " << int{c.block.bytes[7]};
  }
}

// A block with a version above 4 must still parse successfully and use the version 4 layout, while
// the version line shows the number actually stored.
TEST(MetaDataText, UnknownVersionsPrintTheVersion4Form) {
  golden::Block block = golden::V4();
  // The version occupies bytes 6 and 7, high byte first, so 0x00 0x05 makes it 5. The rest of the
  // block stays as in version 4.
  block.At(6, {0x00, 0x05});
  std::string expected = kGoldenV4;
  const std::string line = "MetadataVersion         = 4\n";
  // The searched line must exist in the template exactly as spelled: if find returned npos,
  // replace would throw std::out_of_range.
  expected.replace(expected.find(line), line.size(), "MetadataVersion         = 5\n");
  EXPECT_EQ(Text(Parsed(block)), expected);
}

// Pins the size boundary of ToString. The buffer needs room for the text plus one terminator; a
// single byte less yields -1 and no partial text.
TEST(MetaDataText, FailsRatherThanCutTheText) {
  const CMetaData record = Parsed(golden::V3());
  const size_t length = std::strlen(kGoldenV3);
  std::vector<char> text(length + 1, 'x');
  EXPECT_EQ(record.ToString(text.data(), static_cast<uint32_t>(length + 1)), static_cast<int>(length));
  EXPECT_EQ(std::string(text.data()), kGoldenV3);
  // What the text leaves of a larger buffer is cleared.
  std::vector<char> roomy(length + 9, 'x');
  EXPECT_EQ(record.ToString(roomy.data(), static_cast<uint32_t>(roomy.size())), static_cast<int>(length));
  EXPECT_EQ(std::string(roomy.data()), kGoldenV3);
  // The nine zeros are the terminator and the eight spare bytes of a buffer of length + 9.
  EXPECT_EQ(std::count(roomy.begin() + static_cast<std::ptrdiff_t>(length), roomy.end(), '\0'), 9);

  // Refills the buffer, which still holds the text of the first call, so that the zeros counted
  // below can only come from the failing call.
  text.assign(length + 1, 'x');
  // The vector has length + 1 elements but the call is told length, one too few for the
  // terminator. The told part must come back all zero, and the last element, still 'x', shows that
  // nothing was written past the stated size.
  EXPECT_EQ(record.ToString(text.data(), static_cast<uint32_t>(length)), -1);
  EXPECT_EQ(std::count(text.begin(), text.end() - 1, '\0'), static_cast<std::ptrdiff_t>(length));
  EXPECT_EQ(text[length], 'x');
  EXPECT_EQ(record.ToString(nullptr, 100), -1);
  EXPECT_EQ(record.ToString(text.data(), 0), -1);
}

// Each narrow byte must become the wide character with the same value from 0 to 255, with no
// decoding through a code page or locale.
TEST(MetaDataText, WideTextWidensEveryByte) {
  CMetaData record = Parsed(golden::V2());
  // Puts bytes above 0x7F into the text, which the templates lack. The \xE9 escape ends at the 'r'
  // because that is not a hex digit.
  record.SetCameraModel("Cam\xE9ra \xFF", 40);
  std::string narrow = Text(record);
  std::vector<wchar_t> wide(narrow.size() + 9, L'x');
  // Has to be an ASSERT, as the loop below relies on the wide text being as long as the narrow
  // one.
  ASSERT_EQ(record.ToWideString(wide.data(), static_cast<uint32_t>(wide.size())), static_cast<int>(narrow.size()));
  for (size_t i = 0; i < narrow.size(); ++i) {
    // The step through unsigned char matters where char is signed: 0xE9 would otherwise be -23 and
    // widen to something other than 0xE9.
    ASSERT_EQ(wide[i], static_cast<wchar_t>(static_cast<unsigned char>(narrow[i]))) << i;
  }
  // The rest of the buffer is cleared.
  EXPECT_EQ(std::count(wide.begin() + static_cast<std::ptrdiff_t>(narrow.size()), wide.end(), L'\0'), 9);
  // The loop only proves that both forms agree. This confirms that the two high bytes really
  // reached the text.
  EXPECT_NE(std::wstring(wide.data()).find(L"Cam\u00e9ra \u00ff"), std::wstring::npos);
}

// Unlike ToString, which clears a buffer that is too small, ToWideString leaves the start of the
// text in it. Both return -1, so the result has to be checked before the contents are used.
TEST(MetaDataText, WideTextThatDoesNotFitIsNoSuccess) {
  const CMetaData record = Parsed(golden::V1());
  const size_t length = std::strlen(kGoldenV1);
  std::vector<wchar_t> wide(length, L'x');
  // The text is cut and terminated, and the result says it did not fit.
  EXPECT_EQ(record.ToWideString(wide.data(), static_cast<uint32_t>(length)), -1);
  // With room for length characters, the last one goes to the terminator and length - 1 characters
  // of text remain.
  EXPECT_EQ(wide[length - 1], L'\0');
  EXPECT_EQ(std::wcslen(wide.data()), length - 1);
  EXPECT_EQ(wide[0], L'M');
  EXPECT_EQ(record.ToWideString(nullptr, 10), -1);
  EXPECT_EQ(record.ToWideString(wide.data(), 0), -1);
}

// Numbers are formatted as in the C locale whatever locale the process uses.
TEST(MetaDataText, IndependentOfTheProcessLocale) {
  // Several spellings are tried because locale names differ between systems. A failed setlocale
  // returns null and leaves the current locale unchanged, so the first installed name wins.
  const char* const names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"};
  const char* chosen = nullptr;
  for (const char* name : names) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      chosen = name;
      break;
    }
  }
  if (chosen == nullptr) {
    GTEST_SKIP() << "no locale with a decimal comma is installed";
  }
  // Without a comma as decimal point the comparison would pass without proving anything.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  // Version 2 has many fractional values; a formatter that followed the locale would print 50.2 as
  // 50,2.
  const std::string text = Text(Parsed(golden::V2()));
  // The locale belongs to the whole process, so it is reset before the comparison and before later
  // tests run.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(text, kGoldenV2) << chosen;
}

}  // namespace
