/*
 * Turns a decoded meta-data record into readable text, one "name = value" line per field for most
 * of the record. ToString and ToWideString both go through RenderTo, which wraps the destination
 * in a formatter, lets RenderText pick the template for MetadataVersion and only afterwards asks
 * whether everything fitted. The narrow form is written straight into the caller's buffer, while
 * the wide form is rendered into a heap scratch buffer first and then widened. Rendering only
 * reads the record, so the fields must already have been filled in. Labels, their spacing and the
 * line order differ between versions and are part of the output.
 */
#include "MetaData.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "TextFormatter.h"

// The text form of the record: one template per block version, each line a
// field's name and value.

namespace {

// Counts of Padding bytes to print, not sizes of the array, which holds 1024 bytes. The 25 is used
// for version 2 and again for the version-4 layout; the 163 is used for version 3 alone.
constexpr uint32_t kV2PaddingLength = 25;
constexpr uint32_t kV3PaddingLength = 163;

// Returns string literals, so the pointer stays valid for as long as the program runs and nobody
// has to release it.
const char* Flag(bool bValue) { return bValue ? "TRUE" : "FALSE"; }

// "hours:minutes.seconds.milliseconds" of a span given in milliseconds.
void FormatHourClock(char* text, size_t size, uint64_t milliseconds) {
  // Each part is the remainder of the one before. For 3725006 ms: hours is 1 and withinHour
  // 125006, which gives 2 minutes, then 5006 ms left, so 5 seconds and 6 milliseconds. The parts
  // are not zero-padded, so the text reads "1:2.5.6".
  const uint64_t hours = milliseconds / 3600000;
  const uint64_t withinHour = milliseconds % 3600000;
  // The formatter is a temporary that is gone after this statement; the text remains in the
  // caller's buffer.
  kvrx::TextFormatter(text, size)
      .Append("%d:%d.%d.%d", hours, withinHour / 60000, (withinHour % 60000) / 1000, (withinHour % 60000) % 1000);
}

}  // namespace

// Builds the calendar form of the capture time used by the version 2 and later templates. An
// invalid time is still printed with whatever the fields hold, but behind an "ERROR: " prefix, so
// a reader can see both the failure and the raw values.
void CMetaData::FormatCaptureTimeText(char* pText, uint32_t uiSize) const {
  // The fraction keeps its leading zeros: nine digits of nanoseconds or three
  // of milliseconds, as the camera wrote it.
  kvrx::TextFormatter text(pText, uiSize);
  // Both formats take the same arguments in the same order, so one Append call serves either.
  // CaptureFraction is printed unconverted: 5 in milliseconds gives ".005", and 5000000 in
  // nanoseconds gives ".005000000". Choosing the wrong width would change the value a reader sees.
  const char* format =
      CaptureFractionIsNanoseconds ? "%s%04d/%02d/%02d %02d:%02d:%02d.%09u" : "%s%04d/%02d/%02d %02d:%02d:%02d.%03u";
  text.Append(format, CaptureTimeValid ? "" : "ERROR: ", CaptureYear, CaptureMonth, CaptureDay, CaptureHour,
              CaptureMinute, CaptureSecond, CaptureFraction);
}

// Prints the first uiCount padding bytes in decimal on one line. uiCount must not exceed
// PADDING_SIZE, because the loop indexes Padding directly; the counts passed in this code are 25
// and 163.
void CMetaData::RenderPadding(kvrx::TextFormatter& out, uint32_t uiCount) const {
  out.AppendText("Padding = ");
  for (uint32_t i = 0; i < uiCount; ++i) {
    // Only the first byte goes without a separator, so no comma is left at the end. Bytes 0, 7 and
    // 200 come out as "00, 07, 200", since two digits is a minimum width and not a limit.
    out.Append(i == 0 ? "%02d" : ", %02d", Padding[i]);
  }
  out.AppendText("\n");
}

// Selects the template by MetadataVersion alone; the block length plays no part. Versions 3 and up
// share the body of RenderV2V3, and what differs after that body is added here.
void CMetaData::RenderText(kvrx::TextFormatter& out) const {
  switch (MetadataVersion) {
    case 1:
      RenderV1(out);
      break;
    case 2:
      RenderV2V3(out, false);
      break;
    case 3:
      RenderV2V3(out, true);
      // Version 3 padding is printed here and not inside RenderV2V3, because the version-4 layout
      // uses the same body but needs its own lines before the padding.
      RenderPadding(out, kV3PaddingLength);
      break;
    // Takes version 4 and also every value without a case of its own, so a record with version 0
    // or 7 is printed in the version-4 layout instead of giving an empty text.
    default:
      RenderV2V3(out, true);
      out.Append("V4 Image Offset          = 0x%08x\n", V4ImageOffset);
      // The single-byte V4 fields share the eight-digit hex form of the 32-bit ones, so a value of
      // 0x12 appears as 0x00000012.
      out.Append("V4 Meta Info             = 0x%08x\n", V4MetaInfo);
      out.Append("V4 Pixel Format          = 0x%08x\n", V4PixelFormat);
      out.Append("V4 Reserved              = 0x%08x\n", V4Reserved);
      out.Append("V4 Other Type            = 0x%08x\n", V4OtherType);
      out.Append("V4 Other Type Length     = 0x%08x\n", V4OtherTypeLength);
      out.Append("V4 Other Type Offset     = 0x%08x\n", V4OtherTypeOffset);
      RenderPadding(out, kV2PaddingLength);
      break;
  }
}

// The templates do not check individual appends; overflow is tested once, after the last line. A
// caller that gets -1 may therefore find partial text in the buffer and has to deal with it, as
// ToString does by clearing.
int CMetaData::RenderTo(char* pText, uint32_t uiSize) const {
  kvrx::TextFormatter out(pText, uiSize);
  RenderText(out);
  return out.Overflowed() ? -1 : static_cast<int>(out.Length());
}

// Differs from ToWideString on failure: a text that does not fit leaves an all-zero buffer here,
// not a shortened text. A null buffer is refused before anything is rendered.
int CMetaData::ToString(char* pText, uint32_t uiSize) const {
  if (pText == nullptr) {
    return -1;
  }
  // What the text leaves of the buffer is cleared; all of it when the text
  // does not fit.
  const int length = RenderTo(pText, uiSize);
  // A failed render keeps nothing, so the clearing starts at the first byte. On success it starts
  // at the terminator: with a length of 100 in a 256-byte buffer, bytes 100 to 255 are zeroed. The
  // subtraction relies on the length never being larger than uiSize, as it would otherwise wrap.
  const uint32_t kept = length < 0 ? 0 : static_cast<uint32_t>(length);
  std::memset(pText + kept, 0, uiSize - kept);
  return length;
}

// A caller needs room for the text plus one terminating character. The early failures (null or
// empty buffer, no memory, scratch too small) return before pText is written; only a text too long
// for uiCount leaves shortened text behind.
int CMetaData::ToWideString(wchar_t* pText, uint32_t uiCount) const {
  if (pText == nullptr || uiCount == 0) {
    return -1;
  }
  // The non-throwing form of new turns an allocation failure into the -1 that callers already
  // handle, instead of an exception.
  std::unique_ptr<char[]> scratch(new (std::nothrow) char[TEXT_SCRATCH_SIZE]);
  if (!scratch) {
    return -1;
  }
  // Renders with the full scratch size, whatever uiCount is, so that a short destination can still
  // receive the beginning of the text. RenderTo is used and not ToString, which would also zero
  // the unused rest of the 32768 bytes.
  const int length = RenderTo(scratch.get(), TEXT_SCRATCH_SIZE);
  if (length < 0) {
    return length;
  }
  // Byte for byte (Latin-1): the model and serial fields are raw camera bytes,
  // which a multibyte conversion in the process locale could refuse.
  const uint32_t stored = std::min<uint32_t>(static_cast<uint32_t>(length), uiCount - 1);
  for (uint32_t i = 0; i < stored; ++i) {
    // The step through unsigned char matters where plain char is signed: byte 0xE9 must become
    // 0x00E9, but widened directly it would be sign-extended into a different character.
    pText[i] = static_cast<wchar_t>(static_cast<unsigned char>(scratch[i]));
  }
  // Writes the terminator and clears the rest; stored is at most uiCount - 1, so at least one
  // element is zeroed. The size is counted in bytes, hence the factor sizeof(wchar_t). With
  // uiCount 10 and a text of 50 characters, 9 are stored, one is cleared and the result is -1.
  std::memset(pText + stored, 0, sizeof(wchar_t) * (uiCount - stored));
  // A text cut short is no success: the count must never exceed what was stored.
  return stored == static_cast<uint32_t>(length) ? length : -1;
}

// The version-1 template. It shows the time of day from the CaptureTime counter, while later
// versions print the separate hour, minute, second and fraction fields.
void CMetaData::RenderV1(kvrx::TextFormatter& out) const {
  char captureTime[64];
  // CaptureTime counts 100 ns periods, so 10000 of them make a millisecond: 36000000000 becomes
  // 3600000 ms and prints as "1:0.0.0". Even the largest 64-bit count gives only nine digits of
  // hours, which fits the buffer easily.
  FormatHourClock(captureTime, sizeof(captureTime), CaptureTime / 10000);
  char exposure[64];
  // ExposureTime counts 10 microsecond periods, 100 to the millisecond. The division drops the
  // rest, so 150 periods show as 1 ms; the raw count printed beside the clock text keeps the exact
  // value.
  FormatHourClock(exposure, sizeof(exposure), uint64_t{ExposureTime} / 100);
  out.Append("MagicNumber         = 0x%02x 0x%02x 0x%02x 0x%02x\n", MagicNumber[0], MagicNumber[1], MagicNumber[2],
             MagicNumber[3]);
  out.Append("MetadataLength      = %d\n", MetadataLength);
  out.Append("MetadataVersion     = %d\n", MetadataVersion);
  // The %s lines read up to a terminator, so the text arrays in the record must always contain
  // one.
  out.Append("CameraModel         = %s\n", CameraModel);
  out.Append("CameraSerialNumber  = %s\n", CameraSerialNumber);
  out.Append("CaptureYear         = %d\n", CaptureYear);
  out.Append("CaptureMonth        = %d\n", CaptureMonth);
  out.Append("CaptureDay          = %d\n", CaptureDay);
  out.Append("CaptureTime         = %s, %llu (100nsec periods)\n", captureTime, CaptureTime);
  out.Append("SensorPixelBitDepth = %d\n", SensorPixelBitDepth);
  out.Append("DataPixelBitDepth   = %d\n", DataPixelBitDepth);
  out.Append("DataZeroPoint       = %d\n", DataZeroPoint);
  out.Append("HorizontalPixels    = %d\n", HorizontalPixels);
  out.Append("VerticalPixels      = %d\n", VerticalPixels);
  out.Append("ExposureTime        = %s, %d (10usec periods)\n", exposure, ExposureTime);
  // Stored in tenths of a degree. Dividing by 10.0 and not 10 keeps the fraction: -205 prints as
  // -20.500000.
  out.Append("SensorColdTemp      = %f\n", SensorColdTemp / 10.0);
  out.Append("SensorTemp          = %f\n", GetSensorTemperature());
  out.Append("GlobalGain          = %d\n", GlobalGain);
  out.Append("LDRGain             = %d\n", LDRGain);
  out.Append("HDRGain             = %d\n", HDRGain);
  // This field and the next are the ones the version-3 template calls PostRowRefPixels and
  // PreRowRefPixels; versions 1 and 2 print them under these other labels.
  out.Append("DummyPixelsPerRow   = %d\n", PostRowRefPixels);
  out.Append("UnusedByte          = %d\n", PreRowRefPixels);
  out.Append("ControlBlock        = %d\n", ControlBlock);
  // The flags are printed from their own fields and are not worked out from the ControlBlock value
  // above, so the two agree only if whoever filled the record kept them in step.
  out.Append("DeadPixelCorrection = %s\n", Flag(DeadPixelCorrection));
  out.Append("PixelOrderedImage   = %s\n", Flag(PixelOrderedImage));
  out.Append("HDRMode             = %s\n", Flag(HDRMode));
  out.Append("LowNoise            = %s\n", Flag(LowNoise));
  out.Append("LowDarkCurrent      = %s\n", Flag(LowDarkCurrent));
  out.Append("HorzScanDirInvert   = %s\n", Flag(HorzScanDirInvert));
  out.Append("VertScanDirInvert   = %s\n", Flag(VertScanDirInvert));
  out.Append("NonRowAllignedImage = %s\n", Flag(NonRowAllignedImage));
  out.Append("HorizontalBinning   = %d\n", HorizontalBinning);
  out.Append("VerticalBinning     = %d\n", VerticalBinning);
  out.Append("BlackLevelAdjust    = %d\n", BlackLevelAdjust);
  out.Append("BlackLevelSun       = %d\n", BlackLevelSun);
  out.Append("ShutterOpenDelay    = %d\n", ShutterOpenDelay);
  out.Append("ShutterCloseDelay   = %d\n", ShutterCloseDelay);
  out.Append("IlluminStartDelay   = %d\n", IlluminStartDelay);
  out.Append("IlluminStopDelay    = %d\n", IlluminStopDelay);
  out.Append("TrackingStartRow    = %d\n", TrackingStartRow);
  out.Append("TrackingStartColumn = %d\n", TrackingStartColumn);
  out.Append("TrackingStopRow     = %d\n", TrackingStopRow);
  out.Append("TrackingStopColumn  = %d\n", TrackingStopColumn);
  out.Append("ImageStartRow       = %d\n", ImageStartRow);
  out.Append("ImageStartColumn    = %d\n", ImageStartColumn);
  out.Append("ImageStopRow        = %d\n", ImageStopRow);
  out.Append("ImageStopColumn     = %d\n", ImageStopColumn);
  out.Append("TrackingFramesPerImageFrame = %d\n", TrackingFramesPerImageFrame);
  out.Append("FrameNumber         = %d\n", FrameNumber);
  out.Append("StartingExposureRow = %d\n", StartingExposureRow);
  out.Append("Pre Reference Rows        = %d\n", PreReferenceRows);
  out.Append("Post Reference Rows       = %d\n", PostReferenceRows);
  out.Append("NumberOfDataChannels = %d\n", NumberOfDataChannels);
  out.Append("FirmwareVersion     = 0x%x\n", FirmwareVersion);
}

// The shared body for version 2 (bV3 false) and for versions 3 and 4 (bV3 true). The flag changes
// labels, indentation, the order of some lines and which fields appear, so an edit to a line has
// to be considered for both layouts.
void CMetaData::RenderV2V3(kvrx::TextFormatter& out, bool bV3) const {
  char exposure[64];
  FormatHourClock(exposure, sizeof(exposure), uint64_t{ExposureTime} / 100);
  char captureTime[64];
  // Formatted ahead of time into a local buffer; the line that uses it comes near the end of the
  // template.
  FormatCaptureTimeText(captureTime, sizeof(captureTime));
  out.Append("MagicNumber             = 0x%02x 0x%02x 0x%02x 0x%02x\n", MagicNumber[0], MagicNumber[1], MagicNumber[2],
             MagicNumber[3]);
  out.Append("MetadataLength          = %d\n", MetadataLength);
  out.Append("MetadataVersion         = %d\n", MetadataVersion);
  out.Append("CameraModel             = %s\n", CameraModel);
  out.Append("CameraSerialNumber      = %s\n", CameraSerialNumber);
  out.Append("FirmwareVersion         = 0x%x\n", FirmwareVersion);
  out.Append("Temperature Set Point   = %.1f\n", TemperatureSetPoint / 10.0);
  // Scales a 0 to 255 value to a percentage: 255 prints as 100.0 and 128 as 50.2.
  out.Append("Cooler Duty Cycle       = %.1f\n", CoolerDutyCycle / 2.55);
  out.Append("Sensor Pixel Bit Depth  = %d\n", SensorPixelBitDepth);
  out.Append("Data Pixel Bit Depth    = %d\n", DataPixelBitDepth);
  out.Append("Data Zero Point         = %d\n", DataZeroPoint);
  out.Append("Horizontal Pixels       = %d\n", HorizontalPixels);
  out.Append("Vertical Pixels         = %d\n", VerticalPixels);
  out.Append("Exposure Time           = %s, %d (10usec periods)\n", exposure, ExposureTime);
  out.Append("Sensor Cold Temp        = %f\n", SensorColdTemp / 10.0);
  out.Append("Sensor Temp             = %f\n", GetSensorTemperature());
  out.Append("Global Gain             = %d\n", GlobalGain);
  out.Append("LDR Gain                = %d\n", LDRGain);
  out.Append("HDR Gain                = %d\n", HDRGain);
  // The same two fields are printed in either layout, and only the labels depend on the version.
  // The conditions are exclusive, so each field appears once.
  if (!bV3) out.Append("Dummy Pixels Per Row    = %d\n", PostRowRefPixels);
  if (!bV3) out.Append("UnusedByte              = %d\n", PreRowRefPixels);
  if (bV3) out.Append("PostRowRefPixels        = %d\n", PostRowRefPixels);
  if (bV3) out.Append("PreRowRefPixels         = %d\n", PreRowRefPixels);
  out.Append("Control Block           = %d\n", ControlBlock);
  // From here on many lines choose between two whole format strings that differ only in spacing.
  // Both must keep the same conversions, because the single argument list after them serves either
  // one.
  out.Append(bV3 ? "    DeadPixel Correction   = %s\n" : "  DeadPixel Correction    = %s\n", Flag(DeadPixelCorrection));
  out.Append(bV3 ? "    Pixel Ordered Image    = %s\n" : "  Pixel Ordered Image     = %s\n", Flag(PixelOrderedImage));
  out.Append(bV3 ? "    HDR Mode               = %s\n" : "  HDR Mode                = %s\n", Flag(HDRMode));
  out.Append(bV3 ? "    Low Noise              = %s\n" : "  Low Noise               = %s\n", Flag(LowNoise));
  out.Append(bV3 ? "    Low Dark Current       = %s\n" : "  Low Dark Current        = %s\n", Flag(LowDarkCurrent));
  out.Append(bV3 ? "    Horz Scan Dir Invert   = %s\n" : "  Horz Scan Dir Invert    = %s\n", Flag(HorzScanDirInvert));
  out.Append(bV3 ? "    Vert Scan Dir Invert   = %s\n" : "  Vert Scan Dir Invert    = %s\n", Flag(VertScanDirInvert));
  out.Append(bV3 ? "    Non Row Alligned Image = %s\n" : "  Non Row Alligned Image  = %s\n", Flag(NonRowAllignedImage));
  // Printed for versions 3 and 4 only; the version-2 text leaves the field out altogether.
  if (bV3) out.Append("Correlated Multiple Sample = %s\n", Flag(CorrelatedMultipleSample));
  out.Append(bV3 ? "Horizontal Binning         = %d\n" : "Horizontal Binning      = %d\n", HorizontalBinning);
  out.Append(bV3 ? "Vertical Binning           = %d\n" : "Vertical Binning        = %d\n", VerticalBinning);
  out.Append(bV3 ? "BlackLevel Adjust          = %d\n" : "BlackLevel Adjust       = %d\n", BlackLevelAdjust);
  out.Append(bV3 ? "Black Level Sun            = %d\n" : "Black Level Sun         = %d\n", BlackLevelSun);
  out.Append(bV3 ? "Shutter Open Delay         = %d\n" : "Shutter Open Delay      = %d\n", ShutterOpenDelay);
  out.Append(bV3 ? "Shutter Close Delay        = %d\n" : "Shutter Close Delay     = %d\n", ShutterCloseDelay);
  out.Append(bV3 ? "Illumin Start Delay        = %d\n" : "Illumin Start Delay     = %d\n", IlluminStartDelay);
  out.Append(bV3 ? "Illumin Stop Delay         = %d\n" : "Illumin Stop Delay      = %d\n", IlluminStopDelay);
  out.Append(bV3 ? "Tracking Start Row         = %d\n" : "Tracking Start Row      = %d\n", TrackingStartRow);
  out.Append(bV3 ? "Tracking Start Column      = %d\n" : "Tracking Start Column   = %d\n", TrackingStartColumn);
  out.Append(bV3 ? "Tracking Stop Row          = %d\n" : "Tracking Stop Row       = %d\n", TrackingStopRow);
  out.Append(bV3 ? "Tracking Stop Column       = %d\n" : "Tracking Stop Column    = %d\n", TrackingStopColumn);
  out.Append(bV3 ? "Image Start Row            = %d\n" : "Image Start Row         = %d\n", ImageStartRow);
  out.Append(bV3 ? "Image Start Column         = %d\n" : "Image Start Column      = %d\n", ImageStartColumn);
  out.Append(bV3 ? "Image Stop Row             = %d\n" : "Image Stop Row          = %d\n", ImageStopRow);
  out.Append(bV3 ? "Image StopC olumn          = %d\n" : "Image StopC olumn       = %d\n", ImageStopColumn);
  out.Append("Tracking Frames Per Image Frame = %d\n", TrackingFramesPerImageFrame);
  out.Append(bV3 ? "Frame Number               = %d\n" : "Frame Number            = %d\n", FrameNumber);
  out.Append(bV3 ? "Starting Exposure Row      = %d\n" : "Starting Exposure Row   = %d\n", StartingExposureRow);
  out.Append(bV3 ? "Pre Reference Rows         = %d\n" : "Pre Reference Rows      = %d\n", PreReferenceRows);
  out.Append(bV3 ? "Post Reference Rows        = %d\n" : "Post Reference Rows     = %d\n", PostReferenceRows);
  out.Append(bV3 ? "Number Of Data Channels    = %d\n" : "Number Of Data Channels = %d\n", NumberOfDataChannels);
  out.Append("\n");
  out.Append("Control Block 2         = %d (0x%x)\n", ControlBlock2, ControlBlock2);
  // The two layouts list these flags in different orders, which is why they are separate runs of
  // lines and not a choice of format. GPS Error and Global Reset appear only in this run, so
  // version-2 text does not show them.
  if (bV3) out.Append("    GPS Error               = %s\n", Flag(GPSError));
  if (bV3) out.Append("    Global Reset            = %s\n", Flag(GlobalReset));
  if (bV3) out.Append("    Sensor Read Quadrant LR = %s\n", Flag(SensorReadQuadrantLR));
  if (bV3) out.Append("    Sensor Read Quadrant LL = %s\n", Flag(SensorReadQuadrantLL));
  if (bV3) out.Append("    Sensor Read Quadrant UR = %s\n", Flag(SensorReadQuadrantUR));
  if (bV3) out.Append("    Sensor Read Quadrant UL = %s\n", Flag(SensorReadQuadrantUL));
  if (bV3) out.Append("    GPS Locked              = %s\n", Flag(GPSLocked));
  // Common to both layouts, and its position matters: it closes the version-3 list above and opens
  // the version-2 list below.
  out.Append(bV3 ? "    Back Side Illuminated   = %s\n" : "  Back Side Illuminated   = %s\n",
             Flag(BackSideIlluminated));
  if (!bV3) out.Append("  GPS Locked              = %s\n", Flag(GPSLocked));
  if (!bV3) out.Append("  Sensor Read Quadrant UL = %s\n", Flag(SensorReadQuadrantUL));
  if (!bV3) out.Append("  Sensor Read Quadrant UR = %s\n", Flag(SensorReadQuadrantUR));
  if (!bV3) out.Append("  Sensor Read Quadrant LL = %s\n", Flag(SensorReadQuadrantLL));
  if (!bV3) out.Append("  Sensor Read Quadrant LR = %s\n", Flag(SensorReadQuadrantLR));
  out.Append("\n");
  // These two temperatures are printed as stored, without the division by 10 applied to the set
  // point and sensor temperatures.
  out.Append("Base Temperature        = %d\n", BaseTemperature);
  out.Append("FPGA Temperature        = %d\n", FPGATemperature);
  out.Append("Reserved [0x%x, 0x%x]\n", ReservedWord[0], ReservedWord[1]);
  out.Append("\n");
  out.Append("Control Block Test         = 0x%x\n", ControlBlockTest);
  out.Append(bV3 ? "    Test Use Shifted Averaging = %s\n" : " Test Use Shifted Averaging = %s\n",
             Flag(TestUseShiftedAveraging));
  out.Append(bV3 ? "    Test Is Stacked Frame      = %s\n" : " Test Is Stacked Frame      = %s\n",
             Flag(TestIsStackedFrame));
  out.Append(bV3 ? "    Test Is High Frame         = %s\n" : " Test Is High Frame         = %s\n",
             Flag(TestIsHighFrame));
  out.Append(bV3 ? "    Test Is Merged Frame       = %s\n" : " Test Is Merged Frame       = %s\n",
             Flag(TestIsMergedFrame));
  out.Append("\n");
  // The gains are stored in hundredths: 1234 prints as 12.340.
  out.Append("Test Low Gain Absolute  = %.3f\n", TestLowGainAbsolute / 100.0);
  out.Append("Test High Gain Absolute = %.3f\n", TestHighGainAbsolute / 100.0);
  out.Append("Capture Time   = %s\n", captureTime);
  // The hemisphere comes from a separate flag and is shown as a letter; a cleared flag reads as
  // south, and as west on the next line.
  out.Append("Latitude=      = %d deg %.4f min %s\n", LatitudeDegrees, LatitudeMinutes, LatitudeNorth ? "N" : "S");
  out.Append("Longitude=     = %d deg %.4f min %s\n", LongitudeDegrees, LongitudeMinutes, LongitudeEast ? "E" : "W");
  out.Append("\n");
  out.Append("App Info String = %s\n", AppInfoString);
  out.Append("Lib Info String = %s\n", LibInfoString);
  out.Append("\n");
  // Stored in tenths, with the raw value repeated in hex: 65 prints as "6.5 (0x41)".
  out.Append("Horizontal Pixel Size    = %.1f (0x%x)\n", HorizontalPixelSize / 10.0, HorizontalPixelSize);
  out.Append("Vertical Pixel Size      = %.1f (0x%x)\n", VerticalPixelSize / 10.0, VerticalPixelSize);
  out.Append("Black Level Adjust High  = %d (0x%x)\n", BlackLevelAdjustHigh, BlackLevelAdjustHigh);
  out.Append("Black Level Sun High     = %d (0x%x)\n", BlackLevelSunHigh, BlackLevelSunHigh);
  out.Append("\n");
  // Version 2 ends with its padding here. For versions 3 and 4 RenderText prints the padding after
  // this method returns, so dropping the condition would print it twice for them.
  if (!bV3) {
    RenderPadding(out, kV2PaddingLength);
  }
}
