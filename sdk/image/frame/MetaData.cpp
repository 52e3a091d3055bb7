#include "MetaData.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ByteOrder.h"
#include "LibraryVersion.h"
#include "SensorTraits.h"
#include "TextFormatter.h"
#include "kavrixcore.h"

namespace {

using Fields = kvrx::MetaDataFields;

// The library version written into LibInfoString of every encoded block.
constexpr int kLibVersionMajor = kvrx::kLibraryVersionMajor;
constexpr int kLibVersionMinor = kvrx::kLibraryVersionMinor;
constexpr int kLibVersionPatch = kvrx::kLibraryVersionPatch;

constexpr uint32_t kHeaderLength = 8;
constexpr uint16_t kPaddingOffset = 221;
constexpr uint16_t kV2PaddingLength = 25;
constexpr uint16_t kV3PaddingLength = 163;

// ControlBlock (byte 98).
constexpr uint8_t kDeadPixelCorrection = 0x80;
constexpr uint8_t kPixelOrderedImage = 0x40;
constexpr uint8_t kHDRMode = 0x20;
constexpr uint8_t kLowNoise = 0x10;
constexpr uint8_t kLowDarkCurrent = 0x08;
constexpr uint8_t kHorzScanDirInvert = 0x04;
constexpr uint8_t kVertScanDirInvert = 0x02;
constexpr uint8_t kNonRowAllignedImage = 0x01;
// ControlBlock2 (byte 140).
constexpr uint8_t kBackSideIlluminated = 0x80;
constexpr uint8_t kGPSLocked = 0x40;
constexpr uint8_t kSensorReadQuadrantUL = 0x20;
constexpr uint8_t kSensorReadQuadrantUR = 0x10;
constexpr uint8_t kSensorReadQuadrantLL = 0x08;
constexpr uint8_t kSensorReadQuadrantLR = 0x04;
constexpr uint8_t kGlobalReset = 0x02;
constexpr uint8_t kGPSError = 0x01;
// ControlBlockTest (byte 147), active low.
constexpr uint8_t kTestShiftedAveraging = 0x80;
constexpr uint8_t kTestProcessed = 0x40;
// CorrelatedMultipleSample: bit 0 of byte 232, inside the version-3 padding.
constexpr uint16_t kCmsOffset = 232;
constexpr uint8_t kCorrelatedMultipleSample = 0x01;

// Byte 80: the zero point above the data bit depth, which is held minus one.
constexpr uint32_t kZeroPointShift = 4;
constexpr uint32_t kNibbleMask = 0x0F;
// Bytes 136-138: post reference rows above pre reference rows, 12 bits each.
constexpr uint32_t kReferenceRowBits = 12;
constexpr uint32_t kReferenceRowMask = (1u << kReferenceRowBits) - 1;
// Version-1 date (bytes 72-73): year since 2000 in bits 15-9, month 8-5, day 4-0.
constexpr int32_t kV1YearBase = 2000;
// GPS position: the hemisphere (north, east) in bit 31, degrees x 600,000 below.
constexpr uint32_t kGpsHemisphere = 0x80000000u;
constexpr uint32_t kGpsMagnitude = 0x7FFFFFFFu;
constexpr uint32_t kGpsUnitsPerDegree = 600000;
// SensorTemp is a raw reading: degrees Celsius = (raw - offset) / slope.
constexpr double kSensorTempOffset = 617.45;
constexpr double kSensorTempSlope = 2.0209;

constexpr uint32_t DeviceTypeCode(KVRXDEVICETYPE type) { return static_cast<uint32_t>(type); }

int32_t SignExtend16(uint16_t v) { return static_cast<int16_t>(v); }
int32_t SignExtend24(uint32_t v) { return static_cast<int32_t>((v & 0xFFFFFFu) ^ 0x800000u) - 0x800000; }

// A text field on the wire: leading zero bytes are skipped and the rest of the
// field is taken (so it may end early at a zero byte); all zero reads "<>".
void ReadTextField(const uint8_t* p, uint32_t width, char* out) {
  uint32_t first = 0;
  while (first < width && p[first] == 0) {
    ++first;
  }
  std::memset(out, 0, width + 1);
  if (first == width) {
    std::memcpy(out, "<>", 2);
    return;
  }
  std::memcpy(out, p + first, width - first);
}

void WriteTextField(uint8_t* p, uint32_t width, const char* text) { std::memcpy(p, text, strnlen(text, width)); }

void SetText(char* field, uint32_t width, const char* text, uint32_t length) {
  if (text == nullptr) {
    return;
  }
  std::memset(field, 0, width + 1);
  std::memcpy(field, text, strnlen(text, std::min(length, width)));
}

uint32_t CeilDiv(uint32_t value, uint32_t binning) {
  if (binning <= 1) {
    return value;
  }
  return static_cast<uint32_t>((uint64_t{value} + binning - 1) / binning);
}

// ---- Wire encodings of the block's numbers ---------------------------------------------

struct U8 {
  using Value = uint32_t;
  static constexpr uint16_t kWidth = 1;
  static Value Load(const uint8_t* p) { return p[0]; }
  static void Store(uint8_t* p, Value v) { p[0] = static_cast<uint8_t>(v); }
};

struct U16 {
  using Value = uint32_t;
  static constexpr uint16_t kWidth = 2;
  static Value Load(const uint8_t* p) { return kvrx::LoadBE16(p); }
  static void Store(uint8_t* p, Value v) { kvrx::StoreBE16(p, static_cast<uint16_t>(v)); }
};

struct U24 {
  using Value = uint32_t;
  static constexpr uint16_t kWidth = 3;
  static Value Load(const uint8_t* p) { return kvrx::LoadBE24(p); }
  static void Store(uint8_t* p, Value v) { kvrx::StoreBE24(p, v); }
};

struct U32 {
  using Value = uint32_t;
  static constexpr uint16_t kWidth = 4;
  static Value Load(const uint8_t* p) { return kvrx::LoadBE32(p); }
  static void Store(uint8_t* p, Value v) { kvrx::StoreBE32(p, v); }
};

// The version-1 capture time: 40 bits of 100-ns periods.
struct U40 {
  using Value = uint64_t;
  static constexpr uint16_t kWidth = 5;
  static Value Load(const uint8_t* p) { return (uint64_t{p[0]} << 32) | kvrx::LoadBE32(p + 1); }
};

struct S16 {
  using Value = int32_t;
  static constexpr uint16_t kWidth = 2;
  static Value Load(const uint8_t* p) { return SignExtend16(kvrx::LoadBE16(p)); }
  static void Store(uint8_t* p, Value v) { kvrx::StoreBE16(p, static_cast<uint16_t>(v)); }
};

struct S24 {
  using Value = int32_t;
  static constexpr uint16_t kWidth = 3;
  static Value Load(const uint8_t* p) { return SignExtend24(kvrx::LoadBE24(p)); }
  static void Store(uint8_t* p, Value v) { kvrx::StoreBE24(p, static_cast<uint32_t>(v)); }
};

// Bit 15 the sign, bits 0-14 the magnitude (the four delays).
struct SignMagnitude16 {
  using Value = int32_t;
  static constexpr uint16_t kWidth = 2;
  static constexpr uint16_t kSign = 0x8000;
  static constexpr uint16_t kMagnitude = 0x7FFF;
  static Value Load(const uint8_t* p) {
    const uint16_t v = kvrx::LoadBE16(p);
    const int32_t magnitude = v & kMagnitude;
    return (v & kSign) ? -magnitude : magnitude;
  }
  static void Store(uint8_t* p, Value v) {
    const int64_t wide = v;
    const uint16_t magnitude = static_cast<uint16_t>((wide < 0 ? -wide : wide) & kMagnitude);
    kvrx::StoreBE16(p, static_cast<uint16_t>(magnitude | (v < 0 ? kSign : 0)));
  }
};

// ---- Flag bytes and packed fields -----------------------------------------------------

struct FlagBit {
  uint8_t mask;
  bool Fields::*member;
};

constexpr FlagBit kControlBlockFlags[] = {
    {kDeadPixelCorrection, &Fields::DeadPixelCorrection},
    {kPixelOrderedImage, &Fields::PixelOrderedImage},
    {kHDRMode, &Fields::HDRMode},
    {kLowNoise, &Fields::LowNoise},
    {kLowDarkCurrent, &Fields::LowDarkCurrent},
    {kHorzScanDirInvert, &Fields::HorzScanDirInvert},
    {kVertScanDirInvert, &Fields::VertScanDirInvert},
    {kNonRowAllignedImage, &Fields::NonRowAllignedImage},
};

// Version 2 decodes only the first two.
constexpr FlagBit kControlBlock2Flags[] = {
    {kBackSideIlluminated, &Fields::BackSideIlluminated},
    {kGPSLocked, &Fields::GPSLocked},
    {kSensorReadQuadrantUL, &Fields::SensorReadQuadrantUL},
    {kSensorReadQuadrantUR, &Fields::SensorReadQuadrantUR},
    {kSensorReadQuadrantLL, &Fields::SensorReadQuadrantLL},
    {kSensorReadQuadrantLR, &Fields::SensorReadQuadrantLR},
    {kGlobalReset, &Fields::GlobalReset},
    {kGPSError, &Fields::GPSError},
};
constexpr size_t kControlBlock2V2Flags = 2;

// A flag byte: kept raw, with the first Count of its flags derived.
template <uint32_t Fields::*Member, const auto& Bits, size_t Count = std::size(Bits)>
bool ReadFlagByte(Fields& f, const uint8_t* p) {
  f.*Member = p[0];
  for (size_t i = 0; i < Count; ++i) {
    f.*Bits[i].member = (p[0] & Bits[i].mask) != 0;
  }
  return true;
}

bool ReadControlBlockTest(Fields& f, const uint8_t* p) {
  f.ControlBlockTest = p[0];
  f.TestUseShiftedAveraging = (p[0] & kTestShiftedAveraging) == 0;
  // Which bits tell stacked, high and merged frames apart is not settled, so
  // one bit marks all three.
  const bool bProcessed = (p[0] & kTestProcessed) == 0;
  f.TestIsStackedFrame = bProcessed;
  f.TestIsHighFrame = bProcessed;
  f.TestIsMergedFrame = bProcessed;
  return true;
}

bool ReadCorrelatedMultipleSample(Fields& f, const uint8_t* p) {
  f.CorrelatedMultipleSample = (p[0] & kCorrelatedMultipleSample) != 0;
  return true;
}

bool ReadDataFormat(Fields& f, const uint8_t* p) {
  f.DataZeroPoint = static_cast<uint8_t>(p[0] >> kZeroPointShift);
  f.DataPixelBitDepth = static_cast<int32_t>(p[0] & kNibbleMask) + 1;
  return true;
}

void WriteDataFormat(const Fields& f, uint8_t* p) {
  p[0] = static_cast<uint8_t>((f.DataZeroPoint << kZeroPointShift) | ((f.DataPixelBitDepth - 1) & kNibbleMask));
}

bool ReadReferenceRows(Fields& f, const uint8_t* p) {
  const uint32_t rows = kvrx::LoadBE24(p);
  f.PostReferenceRows = rows >> kReferenceRowBits;
  f.PreReferenceRows = rows & kReferenceRowMask;
  return true;
}

void WriteReferenceRows(const Fields& f, uint8_t* p) {
  kvrx::StoreBE24(
      p, ((f.PostReferenceRows & kReferenceRowMask) << kReferenceRowBits) | (f.PreReferenceRows & kReferenceRowMask));
}

bool ReadV1Date(Fields& f, const uint8_t* p) {
  const uint32_t date = kvrx::LoadBE16(p);
  f.CaptureYear = static_cast<int32_t>(date >> 9) + kV1YearBase;
  f.CaptureMonth = static_cast<int32_t>((date >> 5) & 0x0F);
  f.CaptureDay = static_cast<int32_t>(date & 0x1F);
  return true;
}

void DeriveGPS(Fields& f) {
  const uint32_t latitude = f.GPSLatitude & kGpsMagnitude;
  f.LatitudeNorth = (f.GPSLatitude & kGpsHemisphere) != 0;
  f.LatitudeDegrees = static_cast<int32_t>(latitude / kGpsUnitsPerDegree);
  f.LatitudeMinutes = (latitude / double{kGpsUnitsPerDegree} - f.LatitudeDegrees) * 60;
  const uint32_t longitude = f.GPSLongitude & kGpsMagnitude;
  f.LongitudeEast = (f.GPSLongitude & kGpsHemisphere) != 0;
  f.LongitudeDegrees = static_cast<int32_t>(longitude / kGpsUnitsPerDegree);
  f.LongitudeMinutes = (longitude / double{kGpsUnitsPerDegree} - f.LongitudeDegrees) * 60;
}

template <uint32_t Fields::*Member>
bool ReadGPS(Fields& f, const uint8_t* p) {
  f.*Member = kvrx::LoadBE32(p);
  DeriveGPS(f);
  return true;
}

// The 30-byte capture time text of versions 2-4; false when a digit is missing.
bool ReadTimeText(Fields& f, const uint8_t* pText) {
  constexpr uint32_t kLength = CMetaData::TIME_TEXT_LENGTH;
  std::memcpy(f.CaptureTimeText, pText, kLength);
  f.CaptureTimeText[kLength] = '\0';
  if (pText[0] == 0 || pText[0] == ' ') {
    f.CaptureTimeValid = false;
    return true;
  }
  char text[kLength + 1];
  std::memcpy(text, f.CaptureTimeText, sizeof(text));
  text[0] = static_cast<char>(text[0] & 0x7F);

  uint32_t pos = 0;
  // The form this system writes for a record whose time is not valid.
  constexpr std::string_view kErrorPrefix = "ERROR: ";
  if (std::string_view(text).substr(0, kErrorPrefix.size()) == kErrorPrefix) {
    f.CaptureTimeValid = false;
    pos = static_cast<uint32_t>(kErrorPrefix.size());
  }
  const bool bMilliseconds = std::strstr(text, "NOGPS") != nullptr || std::strstr(text, "ERROR") != nullptr;

  const auto number = [&](uint32_t digits, uint32_t& out) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < digits; ++i, ++pos) {
      if (pos >= kLength || text[pos] < '0' || text[pos] > '9') {
        return false;
      }
      value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
    }
    out = value;
    return true;
  };
  uint32_t year = 0;
  uint32_t month = 0;
  uint32_t day = 0;
  if (!number(4, year)) return false;
  f.CaptureYear = static_cast<int32_t>(year);
  ++pos;
  if (!number(2, month)) return false;
  f.CaptureMonth = static_cast<int32_t>(month);
  ++pos;
  if (!number(2, day)) return false;
  f.CaptureDay = static_cast<int32_t>(day);
  ++pos;
  if (!number(2, f.CaptureHour)) return false;
  ++pos;
  if (!number(2, f.CaptureMinute)) return false;
  ++pos;
  if (!number(2, f.CaptureSecond)) return false;
  ++pos;
  if (!number(bMilliseconds ? 3 : 9, f.CaptureFraction)) return false;
  f.CaptureFractionIsNanoseconds = !bMilliseconds;
  return true;
}

// Whatever the record read, the block names the library that wrote it.
void WriteLibraryVersion(const Fields&, uint8_t* p) {
  char lib[13] = {};
  kvrx::TextFormatter(lib, sizeof(lib)).Append("%d.%d.%d", kLibVersionMajor, kLibVersionMinor, kLibVersionPatch);
  WriteTextField(p, 12, lib);
}

// ---- The field table --------------------------------------------------------------------

// Block layouts as bits, so that one entry serves every layout that holds it.
// A version other than 1 to 3 is read as version 4.
constexpr uint8_t kV1 = 0x01;
constexpr uint8_t kV2 = 0x02;
constexpr uint8_t kV3 = 0x04;
constexpr uint8_t kV4 = 0x08;
constexpr uint8_t kV2On = kV2 | kV3 | kV4;
constexpr uint8_t kV3On = kV3 | kV4;
constexpr uint8_t kAnyVersion = kV1 | kV2 | kV3 | kV4;
constexpr uint8_t kNever = 0;

constexpr uint8_t VersionBit(uint32_t version) {
  return version >= 1 && version <= 3 ? static_cast<uint8_t>(1u << (version - 1)) : kV4;
}

// One field of the block. The parser reads the entries whose readIn holds the
// block's version, in table order (block order), each only while the block
// covers it. The encoder always writes the version-4 layout: every entry with
// a writer whose writtenFor holds the record's version.
struct FieldInfo {
  uint16_t offset;
  uint16_t width;
  uint8_t readIn;
  uint8_t writtenFor;
  // Read only when the block reaches it; a block that ends before is no failure.
  bool optional;
  bool (*read)(Fields&, const uint8_t*);
  void (*write)(const Fields&, uint8_t*);
};

template <auto Member>
constexpr uint16_t kMemberSize = sizeof(std::declval<Fields&>().*Member);

template <typename Codec, auto Member>
bool ReadNumber(Fields& f, const uint8_t* p) {
  f.*Member = static_cast<std::remove_reference_t<decltype(f.*Member)>>(Codec::Load(p));
  return true;
}

template <typename Codec, auto Member>
void WriteNumber(const Fields& f, uint8_t* p) {
  Codec::Store(p, static_cast<typename Codec::Value>(f.*Member));
}

template <auto Member, uint16_t Width>
bool ReadText(Fields& f, const uint8_t* p) {
  static_assert(kMemberSize<Member> == Width + 1, "a text member holds its field and a terminator");
  ReadTextField(p, Width, f.*Member);
  return true;
}

template <auto Member, uint16_t Width>
void WriteText(const Fields& f, uint8_t* p) {
  WriteTextField(p, Width, f.*Member);
}

template <auto Member, uint16_t Width>
bool ReadRaw(Fields& f, const uint8_t* p) {
  static_assert(kMemberSize<Member> >= Width);
  std::memcpy(f.*Member, p, Width);
  return true;
}

template <auto Member, uint16_t Width>
void WriteRaw(const Fields& f, uint8_t* p) {
  std::memcpy(p, f.*Member, Width);
}

template <typename Codec, auto Member>
constexpr FieldInfo Number(uint16_t offset, uint8_t readIn = kAnyVersion, uint8_t writtenFor = kAnyVersion) {
  return {offset,
          Codec::kWidth,
          readIn,
          writtenFor,
          false,
          &ReadNumber<Codec, Member>,
          writtenFor == kNever ? nullptr : &WriteNumber<Codec, Member>};
}

// A field only older layouts hold; the encoder writes its newer place instead.
template <typename Codec, auto Member>
constexpr FieldInfo ReadOnly(uint16_t offset, uint8_t readIn) {
  return {offset, Codec::kWidth, readIn, kNever, false, &ReadNumber<Codec, Member>, nullptr};
}

template <auto Member, uint16_t Width = kMemberSize<Member> - 1>
constexpr FieldInfo Text(uint16_t offset, uint8_t readIn = kAnyVersion, uint8_t writtenFor = kAnyVersion) {
  return {offset,
          Width,
          readIn,
          writtenFor,
          false,
          &ReadText<Member, Width>,
          writtenFor == kNever ? nullptr : &WriteText<Member, Width>};
}

template <auto Member, uint16_t Width = kMemberSize<Member>>
constexpr FieldInfo Raw(uint16_t offset, uint8_t readIn, uint8_t writtenFor) {
  return {offset,
          Width,
          readIn,
          writtenFor,
          false,
          &ReadRaw<Member, Width>,
          writtenFor == kNever ? nullptr : &WriteRaw<Member, Width>};
}

// A flag byte, written back raw as held.
template <uint32_t Fields::*Member, const auto& Bits, size_t Count = std::size(Bits)>
constexpr FieldInfo FlagByte(uint16_t offset, uint8_t readIn, uint8_t writtenFor) {
  return {offset,
          1,
          readIn,
          writtenFor,
          false,
          &ReadFlagByte<Member, Bits, Count>,
          writtenFor == kNever ? nullptr : &WriteNumber<U8, Member>};
}

using F = Fields;

// Every field of the four layouts, in block order. Where the layouts place a
// member differently, one entry per place; only the version-4 place is written.
// Units: ExposureTime in 10-us periods, CaptureTime in 100-ns periods, the cold
// and set-point temperatures in tenths of a degree, the gains absolute in
// hundredths, the pixel sizes in tenths of a micrometre.
constexpr FieldInfo kFields[] = {
    Text<&F::CameraModel>(8),
    Text<&F::CameraSerialNumber>(48),
    {72, 2, kV1, kNever, false, &ReadV1Date, nullptr},
    Number<U32, &F::FirmwareVersion>(72, kV2On),
    ReadOnly<U40, &F::CaptureTime>(74, kV1),
    Number<S16, &F::TemperatureSetPoint>(76, kV2On),
    Number<U8, &F::CoolerDutyCycle>(78, kV2On),
    // The common part, at the same offsets in every layout.
    Number<U8, &F::SensorPixelBitDepth>(79),
    {80, 1, kAnyVersion, kAnyVersion, false, &ReadDataFormat, &WriteDataFormat},
    Number<U16, &F::HorizontalPixels>(81),
    Number<U16, &F::VerticalPixels>(83),
    Number<U32, &F::ExposureTime>(85),
    Number<S16, &F::SensorColdTemp>(89),
    Number<S16, &F::SensorTemp>(91),
    Number<U8, &F::GlobalGain>(93),
    Number<U8, &F::LDRGain>(94),
    Number<U8, &F::HDRGain>(95),
    Number<U8, &F::PostRowRefPixels>(96),
    Number<U8, &F::PreRowRefPixels>(97),
    FlagByte<&F::ControlBlock, kControlBlockFlags>(98, kAnyVersion, kAnyVersion),
    ReadOnly<U8, &F::HorizontalBinning>(99, kV1 | kV2),
    Number<U16, &F::HorizontalBinning>(99, kV3On),
    ReadOnly<U8, &F::VerticalBinning>(100, kV1 | kV2),
    Number<U24, &F::BlackLevelAdjust>(101),
    Number<U16, &F::BlackLevelSun>(104),
    Number<SignMagnitude16, &F::ShutterOpenDelay>(106),
    Number<SignMagnitude16, &F::ShutterCloseDelay>(108),
    Number<SignMagnitude16, &F::IlluminStartDelay>(110),
    Number<SignMagnitude16, &F::IlluminStopDelay>(112),
    Number<U16, &F::TrackingStartRow>(114),
    Number<U16, &F::TrackingStartColumn>(116),
    Number<U16, &F::TrackingStopRow>(118),
    Number<U16, &F::TrackingStopColumn>(120),
    Number<U16, &F::ImageStartRow>(122),
    Number<U16, &F::ImageStartColumn>(124),
    Number<U16, &F::ImageStopRow>(126),
    Number<U16, &F::ImageStopColumn>(128),
    Number<U16, &F::TrackingFramesPerImageFrame>(130),
    Number<U16, &F::FrameNumber>(132),
    Number<U16, &F::StartingExposureRow>(134),
    {136, 3, kAnyVersion, kAnyVersion, false, &ReadReferenceRows, &WriteReferenceRows},
    Number<U8, &F::NumberOfDataChannels>(139),
    // After the common part.
    Raw<&F::ReservedV1>(140, kV1, kNever),
    FlagByte<&F::ControlBlock2, kControlBlock2Flags, kControlBlock2V2Flags>(140, kV2, kNever),
    FlagByte<&F::ControlBlock2, kControlBlock2Flags>(140, kV3On, kAnyVersion),
    Number<S16, &F::BaseTemperature>(141, kV2On),
    Number<S16, &F::FPGATemperature>(143, kV2On),
    Raw<&F::ReservedWord>(145, kV2, kNever),
    Number<U16, &F::VerticalBinning>(145, kV3On),
    {147, 1, kV2On, kAnyVersion, false, &ReadControlBlockTest, &WriteNumber<U8, &F::ControlBlockTest>},
    Number<U16, &F::TestLowGainAbsolute>(148, kV2On),
    Number<U16, &F::TestHighGainAbsolute>(150, kV2On),
    ReadOnly<U32, &F::FirmwareVersion>(152, kV1),
    {152, CMetaData::TIME_TEXT_LENGTH, kV2On, kAnyVersion, false, &ReadTimeText,
     &WriteRaw<&F::CaptureTimeText, CMetaData::TIME_TEXT_LENGTH>},
    {182, 4, kV2On, kAnyVersion, false, &ReadGPS<&F::GPSLatitude>, &WriteNumber<U32, &F::GPSLatitude>},
    {186, 4, kV2On, kAnyVersion, false, &ReadGPS<&F::GPSLongitude>, &WriteNumber<U32, &F::GPSLongitude>},
    // The application text is not passed on: the block is written as zero there.
    Text<&F::AppInfoString>(190, kV2On, kNever),
    {202, 12, kV2On, kAnyVersion, false, &ReadText<&F::LibInfoString, 12>, &WriteLibraryVersion},
    Number<U8, &F::HorizontalPixelSize>(214, kV2On),
    Number<U8, &F::VerticalPixelSize>(215, kV2On),
    Number<S24, &F::BlackLevelAdjustHigh>(216, kV2On),
    Number<S16, &F::BlackLevelSunHigh>(219, kV2On),
    // Read ahead of the padding that holds it; written only within that padding.
    {kCmsOffset, 1, kV3On, kNever, true, &ReadCorrelatedMultipleSample, nullptr},
    Raw<&F::Padding, kV2PaddingLength>(kPaddingOffset, kV2, kV2),
    Raw<&F::Padding, kV3PaddingLength>(kPaddingOffset, kV3On, kV3),
    // The version-4 trailer, over the padding.
    Number<U32, &F::V4ImageOffset>(236, kV4),
    Number<U8, &F::V4MetaInfo>(240, kV4),
    Number<U8, &F::V4PixelFormat>(241, kV4),
    Number<U8, &F::V4Reserved>(242, kV4),
    Number<U8, &F::V4OtherType>(243, kV4),
    Number<U32, &F::V4OtherTypeLength>(244, kV4),
    Number<U32, &F::V4OtherTypeOffset>(248, kV4),
};

constexpr uint32_t LayoutLength(uint8_t version) {
  return version == kV1 ? CMetaData::V1_LENGTH : version == kV2 ? CMetaData::V2_LENGTH : CMetaData::V3_LENGTH;
}

// Each layout's fields after the header, in block order and within its length
// (the optional bit read ahead of its padding apart); every written field
// within the encoded block.
constexpr bool TableFitsItsLayouts() {
  for (const uint8_t version : {kV1, kV2, kV3, kV4}) {
    uint32_t previous = kHeaderLength;
    for (const FieldInfo& field : kFields) {
      if ((field.readIn & version) == 0) {
        continue;
      }
      if (field.offset + field.width > LayoutLength(version)) {
        return false;
      }
      if (!field.optional) {
        if (field.offset < previous) {
          return false;
        }
        previous = field.offset;
      }
    }
  }
  for (const FieldInfo& field : kFields) {
    if (field.offset + field.width > CMetaData::ENCODED_LENGTH) {
      return false;
    }
  }
  return true;
}
static_assert(TableFitsItsLayouts());

// The table is walked at compile time, one pass per layout, so each field is
// read or written by a direct call the compiler can inline: per frame this is
// the straight-line code a hand-written decoder would be. Unchecked reads are
// for a block seen to cover its whole layout.
template <uint8_t Version, bool Checked, size_t I>
bool ReadField(Fields& f, const uint8_t* pBlock, uint32_t uiSize) {
  constexpr FieldInfo field = kFields[I];
  if constexpr ((field.readIn & Version) == 0) {
    return true;
  } else {
    if (Checked && (field.offset > uiSize || field.width > uiSize - field.offset)) {
      return field.optional;
    }
    return field.read(f, pBlock + field.offset);
  }
}

template <uint8_t Version, size_t... I>
bool ReadFields(Fields& f, const uint8_t* pBlock, uint32_t uiSize, std::index_sequence<I...>) {
  if (uiSize >= LayoutLength(Version)) {
    return (ReadField<Version, false, I>(f, pBlock, uiSize) && ...);
  }
  // A field the block does not cover fails the parse; the members after it
  // keep their previous values.
  return (ReadField<Version, true, I>(f, pBlock, uiSize) && ...);
}

template <uint8_t Version, size_t... I>
void WriteFields(const Fields& f, uint8_t* pOut, std::index_sequence<I...>) {
  const auto write = [&](const auto index) {
    constexpr FieldInfo field = kFields[decltype(index)::value];
    if constexpr ((field.writtenFor & Version) != 0) {
      field.write(f, pOut + field.offset);
    }
  };
  (write(std::integral_constant<size_t, I>{}), ...);
}

using FieldIndices = std::make_index_sequence<std::size(kFields)>;

bool ReadLayout(uint8_t version, Fields& f, const uint8_t* pBlock, uint32_t uiSize) {
  switch (version) {
    case kV1:
      return ReadFields<kV1>(f, pBlock, uiSize, FieldIndices{});
    case kV2:
      return ReadFields<kV2>(f, pBlock, uiSize, FieldIndices{});
    case kV3:
      return ReadFields<kV3>(f, pBlock, uiSize, FieldIndices{});
    default:
      return ReadFields<kV4>(f, pBlock, uiSize, FieldIndices{});
  }
}

void WriteLayout(uint8_t version, const Fields& f, uint8_t* pOut) {
  switch (version) {
    case kV1:
      return WriteFields<kV1>(f, pOut, FieldIndices{});
    case kV2:
      return WriteFields<kV2>(f, pOut, FieldIndices{});
    case kV3:
      return WriteFields<kV3>(f, pOut, FieldIndices{});
    default:
      return WriteFields<kV4>(f, pOut, FieldIndices{});
  }
}

}  // namespace

// ---- CMetaDataExtra -------------------------------------------------------------

CMetaDataExtra::CMetaDataExtra(const CMetaDataExtra& other) { *this = other; }

CMetaDataExtra& CMetaDataExtra::operator=(const CMetaDataExtra& other) {
  if (this != &other) {
    Free();
    type = other.type;
    if (other.data && other.length > 0) {
      data.reset(new (std::nothrow) uint8_t[other.length]);
      if (data) {
        std::memcpy(data.get(), other.data.get(), other.length);
        length = other.length;
      }
    }
  }
  return *this;
}

void CMetaDataExtra::Clear() {
  Free();
  type = 0;
}

void CMetaDataExtra::Free() {
  data.reset();
  length = 0;
}

void CMetaDataExtra::Set(const uint8_t* source, uint32_t sourceLength, uint8_t sourceType) {
  if (source == nullptr) {
    return;
  }
  Free();
  type = sourceType;
  if (sourceLength > 0) {
    data.reset(new (std::nothrow) uint8_t[sourceLength]);
    if (data) {
      std::memcpy(data.get(), source, sourceLength);
      length = sourceLength;
    }
  }
}

// ---- Reset and defaults -------------------------------------------------------------

CMetaData::CMetaData() { Reset(); }

void CMetaData::Reset() {
  static_cast<kvrx::MetaDataFields&>(*this) = kvrx::MetaDataFields{};
  std::memcpy(MagicNumber, "Meta", 4);
  CaptureTimeValid = true;
  HorizontalBinning = 1;
  VerticalBinning = 1;
  ControlBlockTest = 0xFF;
  HorizontalPixelSize = 1;
  VerticalPixelSize = 1;
  // A payload kept from an earlier frame would otherwise be re-encoded with
  // this one and counted in its total length.
  m_Extra.Clear();
}

void CMetaData::SetDefaults(bool bFill) {
  Reset();
  if (!bFill) {
    return;
  }
  MetadataLength = V3_LENGTH;
  MetadataVersion = 3;
  SetCameraModel("TALVIK ZT4040", 13);
  SetPixelBitDepth(16);
  SetImageSize(4096, 4096);
}

// ---- Parsing ----------------------------------------------------------------------

void CMetaData::ReadHeader(const uint8_t* pBlock, uint32_t uiSize) {
  if (uiSize >= 4) {
    uint32_t first = 0;
    while (first < 4 && pBlock[first] == 0) {
      ++first;
    }
    std::memset(MagicNumber, 0, sizeof(MagicNumber));
    if (first == 4) {
      std::memcpy(MagicNumber, "<>", 2);
    } else {
      std::memcpy(MagicNumber, pBlock + first, 4 - first);
    }
  }
  if (uiSize >= 6) {
    MetadataLength = kvrx::LoadBE16(pBlock + 4);
  }
  if (uiSize >= 8) {
    MetadataVersion = kvrx::LoadBE16(pBlock + 6);
  }
}

int CMetaData::ParseBuffer(const uint8_t* pBlock, uint32_t uiSize) {
  CaptureTimeValid = true;
  std::memset(MagicNumber, 0, sizeof(MagicNumber));
  MetadataLength = 0;
  if (pBlock == nullptr) {
    return -1;
  }
  ReadHeader(pBlock, uiSize);
  if (uiSize < kHeaderLength) {
    return -1;
  }
  // The declared block must lie within the bytes given: a frame cut short is
  // refused here, and its fields are read only within the declared length.
  if (MetadataLength > uiSize) {
    return -1;
  }
  return DecodeBlock(pBlock, MetadataLength, uiSize);
}

namespace {
// Where a version-4 block declares its payload (offset after the block, length).
constexpr uint32_t kV4PayloadLengthAt = 244;
constexpr uint32_t kV4PayloadOffsetAt = 248;
constexpr uint32_t kV4PayloadFieldsEnd = 252;
}  // namespace

int CMetaData::ParseFile(std::FILE* pFile) {
  if (pFile == nullptr) {
    return -1;
  }
  CaptureTimeValid = true;
  if (std::fseek(pFile, 0, SEEK_SET) != 0) {
    return -1;
  }
  uint8_t block[MAX_FILE_BLOCK_LENGTH] = {};
  if (std::fread(block, 1, kHeaderLength, pFile) != kHeaderLength) {
    return -1;
  }
  std::memset(MagicNumber, 0, sizeof(MagicNumber));
  MetadataLength = 0;
  ReadHeader(block, kHeaderLength);
  if (MetadataLength < kHeaderLength || MetadataLength > MAX_FILE_BLOCK_LENGTH) {
    return -1;
  }
  const size_t rest = MetadataLength - kHeaderLength;
  if (std::fread(block + kHeaderLength, 1, rest, pFile) != rest) {
    return -1;
  }
  // A version-4 payload follows the block in the file as it does in memory:
  // the bytes up to its end are read with the block, when the file holds them.
  uint64_t wholeLength = MetadataLength;
  if (VersionBit(MetadataVersion) == kV4 && MetadataLength >= kV4PayloadFieldsEnd) {
    const uint64_t payloadEnd = uint64_t{ENCODED_LENGTH} + kvrx::LoadBE32(block + kV4PayloadOffsetAt) +
                                kvrx::LoadBE32(block + kV4PayloadLengthAt);
    struct stat info {};
    if (payloadEnd > MetadataLength && fstat(fileno(pFile), &info) == 0 && S_ISREG(info.st_mode) &&
        payloadEnd <= static_cast<uint64_t>(info.st_size)) {
      wholeLength = payloadEnd;
    }
  }
  // Two 32-bit fields past the block: the length stays below 2^33 bytes.
  std::vector<uint8_t> whole;
  try {
    whole.resize(static_cast<size_t>(std::min<uint64_t>(wholeLength, uint64_t{1} << 33)));
  } catch (const std::exception&) {
    return -1;
  }
  std::memcpy(whole.data(), block, MetadataLength);
  if (whole.size() > MetadataLength) {
    const size_t more = whole.size() - MetadataLength;
    if (std::fread(whole.data() + MetadataLength, 1, more, pFile) != more) whole.resize(MetadataLength);
    std::fseek(pFile, static_cast<long>(MetadataLength), SEEK_SET);
  }
  return DecodeBlock(whole.data(), MetadataLength, whole.size());
}

int CMetaData::DecodeBlock(const uint8_t* pBlock, uint32_t uiBlockSize, uint64_t uiBufferSize) {
  const uint8_t version = VersionBit(MetadataVersion);
  if (!ReadLayout(version, *this, pBlock, uiBlockSize)) {
    return -1;
  }
  if (version == kV4) {
    TakePayload(pBlock, uiBufferSize);
  }
  if (version == kV1) {
    DeriveV1TimeOfDay();
  }
  ApplyReferencePixelDefaults();
  return 0;
}

void CMetaData::DeriveV1TimeOfDay() {
  // A version-1 block has no time text: its time of day is CaptureTime, in
  // periods of 100 ns.
  constexpr uint64_t kPeriodsPerSecond = 10000000;
  constexpr uint64_t kNanosecondsPerPeriod = 100;
  const uint64_t seconds = CaptureTime / kPeriodsPerSecond;
  CaptureHour = static_cast<uint32_t>(seconds / 3600 % 24);
  CaptureMinute = static_cast<uint32_t>(seconds / 60 % 60);
  CaptureSecond = static_cast<uint32_t>(seconds % 60);
  CaptureFraction = static_cast<uint32_t>(CaptureTime % kPeriodsPerSecond * kNanosecondsPerPeriod);
  CaptureFractionIsNanoseconds = true;
}

void CMetaData::TakePayload(const uint8_t* pBlock, uint64_t uiBufferSize) {
  // In 64 bits: a crafted offset must not wrap the sum back into the buffer.
  const uint64_t payloadEnd = uint64_t{ENCODED_LENGTH} + V4OtherTypeOffset + V4OtherTypeLength;
  if (V4OtherTypeLength != 0 && payloadEnd <= uiBufferSize) {
    m_Extra.Set(pBlock + ENCODED_LENGTH + V4OtherTypeOffset, V4OtherTypeLength, V4OtherType);
  } else {
    V4OtherTypeLength = 0;
    m_Extra.Free();
  }
}

void CMetaData::ApplyReferencePixelDefaults() {
  if (MetadataVersion != 1 && MetadataVersion != 2) {
    return;
  }
  uint32_t type = DeviceTypeCode(KVRX_CAM_DEVICE_TYPE_GSENSE400);
  GetModelDeviceType(&type);
  const kvrx::SensorTraits& traits = kvrx::TraitsOf(type);
  if (traits.preRowRefPixels) PreRowRefPixels = *traits.preRowRefPixels;
  if (traits.postRowRefPixels) PostRowRefPixels = *traits.postRowRefPixels;
}

// ---- Encoding -----------------------------------------------------------------------

uint32_t CMetaData::FractionMilliseconds() const {
  return CaptureFractionIsNanoseconds ? CaptureFraction / 1000000 : CaptureFraction;
}

uint32_t CMetaData::FractionNanoseconds() const {
  if (CaptureFractionIsNanoseconds) {
    return CaptureFraction;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{CaptureFraction} * 1000000, 999999999));
}

void CMetaData::FormatV1TimeText() {
  // Nine fraction digits (three after "ERROR: ", which fills the 30 bytes), so
  // the time text reader takes the block back.
  std::memset(CaptureTimeText, 0, sizeof(CaptureTimeText));
  kvrx::TextFormatter text(CaptureTimeText, sizeof(CaptureTimeText));
  if (CaptureTimeValid) {
    text.Append("%04d/%02d/%02d %02d:%02d:%02d.%09u", CaptureYear, CaptureMonth, CaptureDay, CaptureHour, CaptureMinute,
                CaptureSecond, FractionNanoseconds());
  } else {
    text.Append("ERROR: %04d/%02d/%02d %02d:%02d:%02d.%03u", CaptureYear, CaptureMonth, CaptureDay, CaptureHour,
                CaptureMinute, CaptureSecond, FractionMilliseconds());
  }
}

int CMetaData::Encode(uint8_t* pOut, uint32_t uiSize) {
  if (pOut == nullptr || uiSize < ENCODED_LENGTH) {
    return -1;
  }
  std::memset(pOut, 0, uiSize);
  std::memcpy(pOut, MagicNumber, 4);
  kvrx::StoreBE16(pOut + 4, static_cast<uint16_t>(ENCODED_LENGTH));
  kvrx::StoreBE16(pOut + 6, 4);
  if (MetadataVersion == 1) {
    FormatV1TimeText();
  }
  WriteLayout(VersionBit(MetadataVersion), *this, pOut);
  return static_cast<int>(ENCODED_LENGTH);
}

int CMetaData::EncodeWithExtra(uint8_t* pOut, uint32_t uiSize, const uint8_t* pExtra, uint32_t uiExtraLength) {
  if (pOut == nullptr) {
    return -1;
  }
  const uint8_t* payload = pExtra;
  uint32_t length = uiExtraLength;
  if (payload == nullptr) {
    payload = m_Extra.data.get();
    length = m_Extra.length;
  }
  if (uint64_t{ENCODED_LENGTH} + length > uiSize) {
    return -1;
  }
  if (pExtra == nullptr) {
    V4OtherType = m_Extra.type;
  }
  V4OtherTypeLength = length;
  const bool bPayload = payload != nullptr && length > 0;
  if (bPayload) {
    // The payload goes right after the block: an offset kept from a parsed
    // block would send the next reader past it.
    V4OtherTypeOffset = 0;
  }
  const int result = Encode(pOut, uiSize);
  if (result < 0) {
    return result;
  }
  if (bPayload) {
    std::memcpy(pOut + ENCODED_LENGTH, payload, length);
  }
  return result;
}

// ---- Queries ------------------------------------------------------------------------

bool CMetaData::IsValidMagic() const { return std::memcmp(MagicNumber, "Meta", 4) == 0; }

int CMetaData::GetModelDeviceType(uint32_t* pType) const {
  if (pType == nullptr) {
    return -1;
  }
  const std::optional<uint32_t> type = kvrx::DeviceTypeOfModelText(CameraModel);
  if (!type) {
    return -1;
  }
  *pType = *type;
  return 0;
}

// ---- Setters --------------------------------------------------------------------------

void CMetaData::SetVersion(int iVersion) {
  if (iVersion == 3 || iVersion == 4) {
    MetadataVersion = static_cast<uint32_t>(iVersion);
    MetadataLength = V3_LENGTH;
  }
}

void CMetaData::SetPixelBitDepth(int iDepth) {
  SensorPixelBitDepth = static_cast<uint32_t>(iDepth);
  DataPixelBitDepth = iDepth;
}

void CMetaData::SetImageSize(int iWidth, int iHeight) {
  if (iWidth <= 0 || iHeight <= 0) {
    return;
  }
  HorizontalPixels = iWidth;
  VerticalPixels = iHeight;
  SetImageArea(0, 0, iWidth, iHeight);
}

void CMetaData::SetImageArea(int iStartColumn, int iStartRow, int iWidth, int iHeight) {
  if (iWidth <= 0 || iHeight <= 0) {
    return;
  }
  ImageStartColumn = static_cast<uint32_t>(iStartColumn);
  ImageStartRow = static_cast<uint32_t>(iStartRow);
  ImageStopColumn = static_cast<uint32_t>(iStartColumn) + static_cast<uint32_t>(iWidth) - 1;
  ImageStopRow = static_cast<uint32_t>(iStartRow) + static_cast<uint32_t>(iHeight) - 1;
}

void CMetaData::SetHDRMode(bool bEnable) {
  HDRMode = bEnable;
  ControlBlock = bEnable ? (ControlBlock | kHDRMode) : (ControlBlock & ~uint32_t{kHDRMode});
}

void CMetaData::SetPixelOrderedImage(bool bEnable) {
  PixelOrderedImage = bEnable;
  ControlBlock = bEnable ? (ControlBlock | kPixelOrderedImage) : (ControlBlock & ~uint32_t{kPixelOrderedImage});
}

void CMetaData::SetCameraModel(const char* pText, uint32_t uiLength) { SetText(CameraModel, 40, pText, uiLength); }

void CMetaData::SetSerialNumber(const char* pText, uint32_t uiLength) {
  SetText(CameraSerialNumber, 24, pText, uiLength);
}

// ---- Geometry ---------------------------------------------------------------------------

int CMetaData::GetImageSize(uint32_t* pWidth, uint32_t* pHeight) const {
  if (pWidth == nullptr || pHeight == nullptr) {
    return -1;
  }
  if (ImageStopColumn < ImageStartColumn || ImageStopRow < ImageStartRow) {
    return -1;
  }
  *pWidth = ImageStopColumn - ImageStartColumn + 1;
  *pHeight = ImageStopRow - ImageStartRow + 1;
  return 0;
}

int CMetaData::GetImageSizeBinned(uint32_t* pWidth, uint32_t* pHeight) const {
  uint32_t width = 0;
  uint32_t height = 0;
  if (pWidth == nullptr || pHeight == nullptr || GetImageSize(&width, &height) != 0) {
    return -1;
  }
  *pWidth = CeilDiv(width, HorizontalBinning);
  *pHeight = CeilDiv(height, VerticalBinning);
  return 0;
}

int CMetaData::GetImagePixelCount(uint64_t* pCount) const {
  uint32_t width = 0;
  uint32_t height = 0;
  if (pCount == nullptr || GetImageSize(&width, &height) != 0) {
    return -1;
  }
  *pCount = uint64_t{width} * height;
  return 0;
}

int CMetaData::GetImagePixelCountBinned(uint64_t* pCount) const {
  uint32_t width = 0;
  uint32_t height = 0;
  if (pCount == nullptr || GetImageSizeBinned(&width, &height) != 0) {
    return -1;
  }
  *pCount = uint64_t{width} * height;
  return 0;
}

int CMetaData::GetFrameSize(uint32_t* pWidth, uint32_t* pHeight) const {
  uint32_t width = 0;
  uint32_t height = 0;
  if (pWidth == nullptr || pHeight == nullptr || GetImageSize(&width, &height) != 0) {
    return -1;
  }
  *pWidth = width + PreRowRefPixels + PostRowRefPixels;
  *pHeight = height + PreReferenceRows + PostReferenceRows;
  return 0;
}

int CMetaData::GetFrameSizeBinned(uint32_t* pWidth, uint32_t* pHeight) const {
  uint32_t width = 0;
  uint32_t height = 0;
  if (pWidth == nullptr || pHeight == nullptr || GetImageSizeBinned(&width, &height) != 0) {
    return -1;
  }
  *pWidth = width + CeilDiv(PreRowRefPixels, HorizontalBinning) + CeilDiv(PostRowRefPixels, HorizontalBinning);
  *pHeight = height + CeilDiv(PreReferenceRows, VerticalBinning) + CeilDiv(PostReferenceRows, VerticalBinning);
  return 0;
}

bool CMetaData::HasVendorDescriptor() const {
  // Only a block that says its payload comes first; the other cameras' blocks
  // use these words for their own purposes.
  return MetadataVersion >= 4 && V4MetaInfo == 1 && V4OtherType == 1 && V4OtherTypeLength != 0 &&
         V4ImageOffset == V4OtherTypeOffset + V4OtherTypeLength;
}

uint64_t CMetaData::GetPixelOffset() const {
  return uint64_t{MetadataLength} + (HasVendorDescriptor() ? V4ImageOffset : 0);
}

int CMetaData::GetFramePixelCount(uint64_t* pCount) const {
  uint32_t width = 0;
  uint32_t height = 0;
  if (pCount == nullptr || GetFrameSizeBinned(&width, &height) != 0) {
    return -1;
  }
  *pCount = uint64_t{width} * height;
  return 0;
}

int CMetaData::GetRowReferencePixelsBinned(uint32_t* pPre, uint32_t* pPost) const {
  if (pPre == nullptr || pPost == nullptr) {
    return -1;
  }
  *pPre = CeilDiv(PreRowRefPixels, HorizontalBinning);
  *pPost = CeilDiv(PostRowRefPixels, HorizontalBinning);
  return 0;
}

int CMetaData::GetReferenceRowsBinned(uint32_t* pPre, uint32_t* pPost) const {
  if (pPre == nullptr || pPost == nullptr) {
    return -1;
  }
  *pPre = CeilDiv(PreReferenceRows, VerticalBinning);
  *pPost = CeilDiv(PostReferenceRows, VerticalBinning);
  return 0;
}

int CMetaData::GetDataPixelBitDepth(int32_t* pDepth) const {
  if (pDepth == nullptr) {
    return -1;
  }
  *pDepth = DataPixelBitDepth;
  return 0;
}

double CMetaData::GetSensorTemperature() const { return (SensorTemp - kSensorTempOffset) / kSensorTempSlope; }

double CMetaData::GetLatitude() const {
  if (MetadataVersion == 1) {
    return 0.0;
  }
  const double degrees = (GPSLatitude & kGpsMagnitude) / double{kGpsUnitsPerDegree};
  return (GPSLatitude & kGpsHemisphere) ? degrees : -degrees;
}

double CMetaData::GetLongitude() const {
  if (MetadataVersion == 1) {
    return 0.0;
  }
  const double degrees = (GPSLongitude & kGpsMagnitude) / double{kGpsUnitsPerDegree};
  return (GPSLongitude & kGpsHemisphere) ? degrees : -degrees;
}

int CMetaData::FormatCaptureTime(char* pText, uint32_t uiSize) const {
  if (pText == nullptr) {
    return -1;
  }
  std::memset(pText, 0, uiSize);
  kvrx::TextFormatter text(pText, uiSize);
  // Always milliseconds: a nanosecond fraction printed as it stands would read
  // as a larger part of the second.
  text.Append("%04d-%02d-%02dT%02d:%02d:%02d.%03u", CaptureYear, CaptureMonth, CaptureDay, CaptureHour, CaptureMinute,
              CaptureSecond, FractionMilliseconds());
  return text.Overflowed() ? -1 : 0;
}
