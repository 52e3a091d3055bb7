/*
 * Converts the metadata block of a camera frame between big-endian bytes and the fields of
 * CMetaData, and answers questions about geometry, model, position and time. Parsing reads an
 * eight-byte header, then picks a decoder by version; the decoders share a bounds-checked reader
 * that stops at the first missing field. Encoding writes a version 4 block whatever version was
 * read. Control bytes are held both raw and as flags, and Encode writes the raw ones, so a setter
 * has to change both. An optional payload is kept in CMetaDataExtra and placed behind the block.
 */
#include "image/MetaData.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string_view>

#include "api/ByteOrder.h"
#include "api/LibraryVersion.h"
#include "image/TextFormatter.h"
#include "kavrixcore.h"

namespace {

// The library version written into LibInfoString of every encoded block.
constexpr int kLibVersionMajor = kvrx::kLibraryVersionMajor;
constexpr int kLibVersionMinor = kvrx::kLibraryVersionMinor;
constexpr int kLibVersionPatch = kvrx::kLibraryVersionPatch;

// Four magic bytes, a two-byte length and a two-byte version. All must be present before a decoder
// can be chosen.
constexpr uint32_t kHeaderLength = 8;
// The padding starts right after BlackLevelSunHigh, which takes bytes 219 and 220. Its 25 bytes
// end a version 2 block at 246, and its 163 bytes end a version 3 block at 384.
constexpr uint32_t kPaddingOffset = 221;
constexpr uint32_t kV2PaddingLength = 25;
constexpr uint32_t kV3PaddingLength = 163;
// This byte lies inside the version 3 padding, so it is decoded as a flag and also kept raw in
// Padding.
constexpr uint32_t kCmsOffset = 232;

// Being constexpr lets the switch in ApplyReferencePixelDefaults use the result in its case
// labels.
constexpr uint32_t DeviceTypeCode(KVRXDEVICETYPE type) { return static_cast<uint32_t>(type); }

int32_t SignExtend16(uint16_t v) { return static_cast<int16_t>(v); }
// Flipping bit 23 and subtracting its weight extends the sign without a branch: 0xFFFFFE becomes
// 0x7FFFFE, and minus 0x800000 that is -2.
int32_t SignExtend24(uint32_t v) { return static_cast<int32_t>((v & 0xFFFFFFu) ^ 0x800000u) - 0x800000; }

// Bit 15 is the sign and the low 15 bits the size, unlike two's complement: 0x8005 is -5, and
// 0x8000 reads as plain 0.
int32_t DecodeSignMagnitude(uint16_t v) {
  const int32_t magnitude = v & 0x7FFF;
  return (v & 0x8000) ? -magnitude : magnitude;
}

uint16_t EncodeSignMagnitude(int32_t v) {
  // Widening first lets the most negative 32-bit value be negated without overflow. Just 15 bits
  // of the size are kept, so values beyond 32767 either way do not survive: 32768 is stored as 0.
  const int64_t wide = v;
  const uint16_t magnitude = static_cast<uint16_t>((wide < 0 ? -wide : wide) & 0x7FFF);
  return static_cast<uint16_t>(magnitude | (v < 0 ? 0x8000 : 0));
}

// The top byte of v is dropped, which also makes this fit for negative values cast to unsigned;
// SignExtend24 restores them.
void StoreBE24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}

// A text field on the wire: leading zero bytes are skipped and the rest of the
// field is taken (so it may end early at a zero byte); all zero reads "<>".
void ReadTextField(const uint8_t* p, uint32_t width, char* out) {
  uint32_t first = 0;
  while (first < width && p[first] == 0) {
    ++first;
  }
  // The output must hold width + 1 bytes. Clearing them all supplies the terminator even when the
  // text fills the whole field.
  std::memset(out, 0, width + 1);
  if (first == width) {
    std::memcpy(out, "<>", 2);
    return;
  }
  std::memcpy(out, p + first, width - first);
}

// Writes no terminator and does not clear the rest of the field, so the caller must have zeroed
// it, as Encode does. A text of full width ends without a zero byte.
void WriteTextField(uint8_t* p, uint32_t width, const char* text) {
  std::memcpy(p, text, strnlen(text, width));
}

// The field must have width + 1 bytes. A null text leaves it as it was, while an empty one clears
// it; longer text is cut at the smaller of length and width.
void SetText(char* field, uint32_t width, const char* text, uint32_t length) {
  if (text == nullptr) {
    return;
  }
  std::memset(field, 0, width + 1);
  std::memcpy(field, text, strnlen(text, std::min(length, width)));
}

// Rounds up so that a partial bin still counts: 4097 pixels binned by 2 give 2049. A binning of 0
// or 1 returns the value unchanged, which also avoids dividing by zero. The sum is formed in 64
// bits so it cannot wrap.
uint32_t CeilDiv(uint32_t value, uint32_t binning) {
  if (binning <= 1) {
    return value;
  }
  return static_cast<uint32_t>((uint64_t{value} + binning - 1) / binning);
}

// Just the text is converted to upper case, so the needle has to be given in capitals or it will
// not match.
bool ContainsNoCase(const char* text, std::string_view upperNeedle) {
  const size_t length = std::strlen(text);
  for (size_t start = 0; start + upperNeedle.size() <= length; ++start) {
    size_t i = 0;
    while (i < upperNeedle.size() &&
           std::toupper(static_cast<unsigned char>(text[start + i])) == upperNeedle[i]) {
      ++i;
    }
    if (i == upperNeedle.size()) {
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- CMetaDataExtra -------------------------------------------------------------

CMetaDataExtra::CMetaDataExtra(const CMetaDataExtra& other) { *this = other; }

// Makes a deep copy. The length is set together with the data, so after a failed allocation the
// copy has the type but an empty payload of length 0, and users of length never read through a
// null pointer.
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

// A null source keeps the present payload, whereas a non-null source of length 0 empties it and
// still sets the type. The old bytes are freed before the copy, so source must not point into
// them.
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

// ---- Block reader -----------------------------------------------------------------

// Reads fields at their block offsets, each only when the block holds it. Once
// a field is missing every later read is skipped, so the members after it keep
// their previous values.
class CMetaData::CBlockReader {
 public:
  CBlockReader(const uint8_t* block, uint32_t size) : m_pBlock(block), m_Size(size) {}

  bool Ok() const { return m_bOk; }
  bool Has(uint32_t offset, uint32_t length) const {
    // Subtracting from the size, after checking the offset, avoids a sum that could wrap: offset
    // 0xFFFFFFFF plus length 2 would come out as 1 and look in range.
    return m_bOk && offset <= m_Size && length <= m_Size - offset;
  }
  const uint8_t* Take(uint32_t offset, uint32_t length) {
    if (!Has(offset, length)) {
      m_bOk = false;
      return nullptr;
    }
    return m_pBlock + offset;
  }
  void Fail() { m_bOk = false; }

  template <typename T>
  void U8(uint32_t offset, T& out) {
    if (const uint8_t* p = Take(offset, 1)) out = static_cast<T>(p[0]);
  }
  template <typename T>
  void U16(uint32_t offset, T& out) {
    if (const uint8_t* p = Take(offset, 2)) out = static_cast<T>(kvrx::LoadBE16(p));
  }
  template <typename T>
  void U24(uint32_t offset, T& out) {
    if (const uint8_t* p = Take(offset, 3)) out = static_cast<T>(kvrx::LoadBE24(p));
  }
  template <typename T>
  void U32(uint32_t offset, T& out) {
    if (const uint8_t* p = Take(offset, 4)) out = static_cast<T>(kvrx::LoadBE32(p));
  }
  void S16(uint32_t offset, int32_t& out) {
    if (const uint8_t* p = Take(offset, 2)) out = SignExtend16(kvrx::LoadBE16(p));
  }
  void S24(uint32_t offset, int32_t& out) {
    if (const uint8_t* p = Take(offset, 3)) out = SignExtend24(kvrx::LoadBE24(p));
  }
  void SignMagnitude(uint32_t offset, int32_t& out) {
    if (const uint8_t* p = Take(offset, 2)) out = DecodeSignMagnitude(kvrx::LoadBE16(p));
  }
  void Text(uint32_t offset, uint32_t width, char* out) {
    if (const uint8_t* p = Take(offset, width)) ReadTextField(p, width, out);
  }
  void Raw(uint32_t offset, uint32_t length, uint8_t* out) {
    if (const uint8_t* p = Take(offset, length)) std::memcpy(out, p, length);
  }

 private:
  const uint8_t* m_pBlock;
  uint32_t m_Size;
  bool m_bOk = true;
};

// ---- Reset and defaults -------------------------------------------------------------

CMetaData::CMetaData() { Reset(); }

void CMetaData::Reset() {
  // Assigning through the base class resets the plain fields in one step; the payload is not part
  // of them and is cleared separately below.
  static_cast<kvrx::MetaDataFields&>(*this) = kvrx::MetaDataFields{};
  std::memcpy(MagicNumber, "Meta", 4);
  CaptureTimeValid = true;
  HorizontalBinning = 1;
  VerticalBinning = 1;
  // The test bits are active low, so all ones means that no test flag is set.
  ControlBlockTest = 0xFF;
  HorizontalPixelSize = 1;
  VerticalPixelSize = 1;
  // A payload kept from an earlier frame would otherwise be re-encoded with
  // this one and counted in its total length.
  m_Extra.Clear();
}

// Without bFill this is the same as Reset. With it, the object describes a full 4096 by 4096 frame
// of 16 bits in version 3.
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
  // Each header part is read once enough bytes exist. The magic follows the text field rule, so
  // leading zero bytes are skipped: 00 4D 65 74 becomes "Met", which IsValidMagic then rejects.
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

// Does not test the magic; a caller who cares asks IsValidMagic. It does not call Reset either, so
// members that the version at hand lacks keep what an earlier frame left in them.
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
  // Both lengths are passed on because fields must lie within the declared block, while a version
  // 4 payload may lie behind it in the rest of the buffer.
  return DecodeBlock(pBlock, MetadataLength, uiSize);
}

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
  // The lower bound keeps the subtraction below from wrapping, and the upper bound keeps the read
  // inside the local array.
  if (MetadataLength < kHeaderLength || MetadataLength > MAX_FILE_BLOCK_LENGTH) {
    return -1;
  }
  const size_t rest = MetadataLength - kHeaderLength;
  if (std::fread(block + kHeaderLength, 1, rest, pFile) != rest) {
    return -1;
  }
  // The buffer ends with the declared block here, so a payload is taken from a file only if it
  // lies within that length.
  return DecodeBlock(block, MetadataLength, MetadataLength);
}

int CMetaData::DecodeBlock(const uint8_t* pBlock, uint32_t uiBlockSize, uint64_t uiBufferSize) {
  CBlockReader reader(pBlock, uiBlockSize);
  int result;
  switch (MetadataVersion) {
    case 1:
      result = DecodeV1(reader);
      break;
    case 2:
      result = DecodeV2V3(reader, false);
      break;
    case 3:
      result = DecodeV2V3(reader, true);
      break;
    // Any version other than 1 to 3, 0 included, is read with the version 4 layout.
    default:
      result = DecodeV4(reader, pBlock, uiBufferSize);
      break;
  }
  // Runs after a complete decode because it replaces reference pixel counts read from the block
  // and needs the camera model.
  if (result == 0) {
    ApplyReferencePixelDefaults();
  }
  return result;
}

void CMetaData::DecodeCommon(CBlockReader& reader, bool bWideBinning) {
  reader.U8(79, SensorPixelBitDepth);
  // The high nibble is the zero point and the low nibble the depth minus one, so 16 bits fit: 0x1B
  // gives zero point 1 and depth 12.
  if (const uint8_t* p = reader.Take(80, 1)) {
    DataZeroPoint = static_cast<uint8_t>(p[0] >> 4);
    DataPixelBitDepth = (p[0] & 0x0F) + 1;
  }
  reader.U16(81, HorizontalPixels);
  reader.U16(83, VerticalPixels);
  reader.U32(85, ExposureTime);
  reader.S16(89, SensorColdTemp);
  reader.S16(91, SensorTemp);
  reader.U8(93, GlobalGain);
  reader.U8(94, LDRGain);
  reader.U8(95, HDRGain);
  reader.U8(96, PostRowRefPixels);
  reader.U8(97, PreRowRefPixels);
  if (const uint8_t* p = reader.Take(98, 1)) {
    DecodeControlBlock(p[0]);
  }
  // The wide layout spends both bytes on horizontal binning; its vertical binning is read from
  // offset 145 by DecodeV2V3. The narrow one has a byte for each.
  if (bWideBinning) {
    reader.U16(99, HorizontalBinning);
  } else {
    reader.U8(99, HorizontalBinning);
    reader.U8(100, VerticalBinning);
  }
  reader.U24(101, BlackLevelAdjust);
  reader.U16(104, BlackLevelSun);
  // These four delays are stored as sign and magnitude, unlike the two's complement temperatures
  // above, so S16 would misread negative ones.
  reader.SignMagnitude(106, ShutterOpenDelay);
  reader.SignMagnitude(108, ShutterCloseDelay);
  reader.SignMagnitude(110, IlluminStartDelay);
  reader.SignMagnitude(112, IlluminStopDelay);
  reader.U16(114, TrackingStartRow);
  reader.U16(116, TrackingStartColumn);
  reader.U16(118, TrackingStopRow);
  reader.U16(120, TrackingStopColumn);
  reader.U16(122, ImageStartRow);
  reader.U16(124, ImageStartColumn);
  reader.U16(126, ImageStopRow);
  reader.U16(128, ImageStopColumn);
  reader.U16(130, TrackingFramesPerImageFrame);
  reader.U16(132, FrameNumber);
  reader.U16(134, StartingExposureRow);
  if (const uint8_t* p = reader.Take(136, 3)) {
    // Two 12-bit counts share three bytes: 0x008010 gives 8 post rows and 16 pre rows.
    const uint32_t rows = kvrx::LoadBE24(p);
    PostReferenceRows = rows >> 12;
    PreReferenceRows = rows & 0xFFF;
  }
  reader.U8(139, NumberOfDataChannels);
}

int CMetaData::DecodeV1(CBlockReader& reader) {
  reader.Text(8, 40, CameraModel);
  reader.Text(48, 24, CameraSerialNumber);
  // The date is packed into 16 bits as seven for the year from 2000, four for the month and five
  // for the day. Bytes 0x31 0x4F give 49 >> 1 = 24, so 2024, then month 8 + 2 = 10 and day 15.
  if (const uint8_t* p = reader.Take(72, 2)) {
    CaptureYear = (p[0] >> 1) + 2000;
    CaptureMonth = ((p[0] & 1) << 3) | (p[1] >> 5);
    CaptureDay = p[1] & 0x1F;
  }
  if (const uint8_t* p = reader.Take(74, 5)) {
    // The time is a 40-bit count; the first byte has to be widened before the shift by 32.
    CaptureTime = (uint64_t{p[0]} << 32) | kvrx::LoadBE32(p + 1);
  }
  DecodeCommon(reader, false);
  reader.Raw(140, sizeof(ReservedV1), ReservedV1);
  reader.U32(152, FirmwareVersion);
  return reader.Ok() ? 0 : -1;
}

// Versions 2 and 3 share this layout and differ in the binning fields, the quadrant bits of the
// second control byte and the padding length. DecodeV4 calls it as well, with bV3 set.
int CMetaData::DecodeV2V3(CBlockReader& reader, bool bV3) {
  reader.Text(8, 40, CameraModel);
  reader.Text(48, 24, CameraSerialNumber);
  reader.U32(72, FirmwareVersion);
  reader.S16(76, TemperatureSetPoint);
  reader.U8(78, CoolerDutyCycle);
  DecodeCommon(reader, bV3);
  if (const uint8_t* p = reader.Take(140, 1)) {
    DecodeControlBlock2(p[0], bV3);
  }
  reader.S16(141, BaseTemperature);
  reader.S16(143, FPGATemperature);
  if (bV3) {
    reader.U16(145, VerticalBinning);
  } else {
    reader.Raw(145, sizeof(ReservedWord), ReservedWord);
  }
  if (const uint8_t* p = reader.Take(147, 1)) {
    DecodeControlBlockTest(p[0]);
  }
  reader.U16(148, TestLowGainAbsolute);
  reader.U16(150, TestHighGainAbsolute);
  if (const uint8_t* p = reader.Take(152, TIME_TEXT_LENGTH)) {
    // An unreadable time ends decoding at once, so the position, the strings and the padding
    // behind it keep their earlier values.
    if (DecodeTimeText(p) != 0) {
      return -1;
    }
  }
  // DecodeGPS works out both coordinates from the raw words each time, so after the longitude
  // below has been read both sets of fields are current.
  if (const uint8_t* p = reader.Take(182, 4)) {
    GPSLatitude = kvrx::LoadBE32(p);
    DecodeGPS();
  }
  if (const uint8_t* p = reader.Take(186, 4)) {
    GPSLongitude = kvrx::LoadBE32(p);
    DecodeGPS();
  }
  reader.Text(190, 12, AppInfoString);
  reader.Text(202, 12, LibInfoString);
  reader.U8(214, HorizontalPixelSize);
  reader.U8(215, VerticalPixelSize);
  reader.S24(216, BlackLevelAdjustHigh);
  reader.S16(219, BlackLevelSunHigh);
  // Has is asked first because Take returns null for a missing byte, and its result is indexed
  // directly.
  if (bV3 && reader.Has(kCmsOffset, 1)) {
    CorrelatedMultipleSample = (reader.Take(kCmsOffset, 1)[0] & 0x01) != 0;
  }
  // The whole padding is required: a version 3 block shorter than 384 bytes fails here even though
  // its named fields were read.
  reader.Raw(kPaddingOffset, bV3 ? kV3PaddingLength : kV2PaddingLength, Padding);
  return reader.Ok() ? 0 : -1;
}

int CMetaData::DecodeV4(CBlockReader& reader, const uint8_t* pBlock, uint64_t uiBufferSize) {
  if (DecodeV2V3(reader, true) != 0) {
    return -1;
  }
  // From here the version 4 fields reuse bytes that DecodeV2V3 has already stored as padding.
  reader.U32(236, V4ImageOffset);
  reader.U8(240, V4MetaInfo);
  reader.U8(241, V4PixelFormat);
  reader.U8(242, V4Reserved);
  reader.U8(243, V4OtherType);
  reader.U32(244, V4OtherTypeLength);
  reader.U32(248, V4OtherTypeOffset);
  if (!reader.Ok()) {
    return -1;
  }
  // In 64 bits: a crafted offset must not wrap the sum back into the buffer.
  const uint64_t payloadEnd = uint64_t{ENCODED_LENGTH} + V4OtherTypeOffset + V4OtherTypeLength;
  // The payload offset counts from the end of the encoded block, not from its start. If the
  // payload is absent or reaches past the buffer, the block is still accepted, but length and
  // payload are cleared so that none from an earlier frame remains.
  if (V4OtherTypeLength != 0 && payloadEnd <= uiBufferSize) {
    m_Extra.Set(pBlock + ENCODED_LENGTH + V4OtherTypeOffset, V4OtherTypeLength, V4OtherType);
  } else {
    V4OtherTypeLength = 0;
    m_Extra.Free();
  }
  return 0;
}

int CMetaData::DecodeTimeText(const uint8_t* pText) {
  std::memcpy(CaptureTimeText, pText, TIME_TEXT_LENGTH);
  CaptureTimeText[TIME_TEXT_LENGTH] = '\0';
  // A blank text is accepted as a frame without a valid time. The date and time members are not
  // touched, so CaptureTimeValid must be checked before using them.
  if (pText[0] == 0 || pText[0] == ' ') {
    CaptureTimeValid = false;
    return 0;
  }
  char text[TIME_TEXT_LENGTH + 1];
  std::memcpy(text, CaptureTimeText, sizeof(text));
  // The top bit of the first character is removed in the working copy alone. CaptureTimeText keeps
  // the byte as received, and Encode writes it back that way.
  text[0] = static_cast<char>(text[0] & 0x7F);

  uint32_t pos = 0;
  // The form this system writes for a record whose time is not valid.
  constexpr std::string_view kErrorPrefix = "ERROR: ";
  if (std::string_view(text).substr(0, kErrorPrefix.size()) == kErrorPrefix) {
    CaptureTimeValid = false;
    pos = static_cast<uint32_t>(kErrorPrefix.size());
  }
  // Texts with either marker carry three fraction digits, others nine. NOGPS alone does not make
  // the time invalid.
  const bool bMilliseconds = std::strstr(text, "NOGPS") != nullptr || std::strstr(text, "ERROR") != nullptr;

  // Reads exactly the given number of digits and advances pos past them. It fails at the first
  // non-digit or at the end of the text, and sets out just on success.
  const auto number = [&](uint32_t digits, uint32_t& out) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < digits; ++i, ++pos) {
      if (pos >= TIME_TEXT_LENGTH || text[pos] < '0' || text[pos] > '9') {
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
  if (!number(4, year)) return -1;
  CaptureYear = static_cast<int32_t>(year);
  // Separators are stepped over unchecked, so slashes, dashes or spaces all parse alike.
  ++pos;
  if (!number(2, month)) return -1;
  CaptureMonth = static_cast<int32_t>(month);
  ++pos;
  if (!number(2, day)) return -1;
  CaptureDay = static_cast<int32_t>(day);
  ++pos;
  if (!number(2, CaptureHour)) return -1;
  ++pos;
  if (!number(2, CaptureMinute)) return -1;
  ++pos;
  if (!number(2, CaptureSecond)) return -1;
  ++pos;
  if (!number(bMilliseconds ? 3 : 9, CaptureFraction)) return -1;
  // FractionMilliseconds and FractionNanoseconds depend on this unit: "123" is stored as 123
  // milliseconds, "123456789" as nanoseconds.
  CaptureFractionIsNanoseconds = !bMilliseconds;
  return 0;
}

void CMetaData::DecodeControlBlock(uint8_t uiByte) {
  // The raw byte is kept beside the flags because Encode writes it back; changing a flag alone has
  // no effect on the encoded block.
  ControlBlock = uiByte;
  DeadPixelCorrection = (uiByte & 0x80) != 0;
  PixelOrderedImage = (uiByte & 0x40) != 0;
  HDRMode = (uiByte & 0x20) != 0;
  LowNoise = (uiByte & 0x10) != 0;
  LowDarkCurrent = (uiByte & 0x08) != 0;
  HorzScanDirInvert = (uiByte & 0x04) != 0;
  VertScanDirInvert = (uiByte & 0x02) != 0;
  NonRowAllignedImage = (uiByte & 0x01) != 0;
}

void CMetaData::DecodeControlBlock2(uint8_t uiByte, bool bFull) {
  ControlBlock2 = uiByte;
  BackSideIlluminated = (uiByte & 0x80) != 0;
  GPSLocked = (uiByte & 0x40) != 0;
  // For version 2 the lower six bits are kept just in the raw byte, and the flags for them retain
  // their previous values.
  if (bFull) {
    SensorReadQuadrantUL = (uiByte & 0x20) != 0;
    SensorReadQuadrantUR = (uiByte & 0x10) != 0;
    SensorReadQuadrantLL = (uiByte & 0x08) != 0;
    SensorReadQuadrantLR = (uiByte & 0x04) != 0;
    GlobalReset = (uiByte & 0x02) != 0;
    GPSError = (uiByte & 0x01) != 0;
  }
}

void CMetaData::DecodeControlBlockTest(uint8_t uiByte) {
  ControlBlockTest = uiByte;
  // The test byte is active low; which bits tell stacked, high and merged
  // frames apart is not settled, so bit 6 marks all three.
  TestUseShiftedAveraging = (uiByte & 0x80) == 0;
  const bool bProcessed = (uiByte & 0x40) == 0;
  TestIsStackedFrame = bProcessed;
  TestIsHighFrame = bProcessed;
  TestIsMergedFrame = bProcessed;
}

// The low 31 bits count ten-thousandths of a minute, 600000 to the degree, and bit 31 set means
// north or east. A latitude count of 27300000 gives 45.5, so 45 degrees and 30 minutes.
void CMetaData::DecodeGPS() {
  const uint32_t latitude = GPSLatitude & 0x7FFFFFFFu;
  LatitudeNorth = (GPSLatitude & 0x80000000u) != 0;
  LatitudeDegrees = static_cast<int32_t>(latitude / 600000);
  LatitudeMinutes = (latitude / 600000.0 - LatitudeDegrees) * 60;
  const uint32_t longitude = GPSLongitude & 0x7FFFFFFFu;
  LongitudeEast = (GPSLongitude & 0x80000000u) != 0;
  LongitudeDegrees = static_cast<int32_t>(longitude / 600000);
  LongitudeMinutes = (longitude / 600000.0 - LongitudeDegrees) * 60;
}

// In version 1 and 2 blocks the reference pixel counts are replaced by fixed ones for the sensor
// type; from version 3 on the block's own values stand.
void CMetaData::ApplyReferencePixelDefaults() {
  if (MetadataVersion != 1 && MetadataVersion != 2) {
    return;
  }
  // GetModelDeviceType leaves its output alone when it fails, so an unrecognised model is treated
  // as this type and the result need not be checked.
  uint32_t type = DeviceTypeCode(KVRX_CAM_DEVICE_TYPE_GSENSE400);
  GetModelDeviceType(&type);
  switch (type) {
    case DeviceTypeCode(KVRX_CAM_DEVICE_TYPE_GSENSE400):
    case DeviceTypeCode(KVRX_CAM_DEVICE_TYPE_GSENSE2020):
    case DeviceTypeCode(KVRX_CAM_DEVICE_TYPE_GSENSE4040):
      PreRowRefPixels = 0;
      break;
    case DeviceTypeCode(KVRX_CAM_DEVICE_TYPE_GSENSE6060):
      PreRowRefPixels = 32;
      PostRowRefPixels = 24;
      break;
    case DeviceTypeCode(KVRX_CAM_DEVICE_TYPE_CCD230_42):
    case DeviceTypeCode(KVRX_CAM_DEVICE_TYPE_CCD230_84):
    case DeviceTypeCode(KVRX_CAM_DEVICE_TYPE_CCD4320):
      PreRowRefPixels = 50;
      PostRowRefPixels = 50;
      break;
    default:
      break;
  }
}

// ---- Encoding -----------------------------------------------------------------------

uint32_t CMetaData::FractionMilliseconds() const {
  return CaptureFractionIsNanoseconds ? CaptureFraction / 1000000 : CaptureFraction;
}

uint32_t CMetaData::FractionNanoseconds() const {
  if (CaptureFractionIsNanoseconds) {
    return CaptureFraction;
  }
  // Milliseconds are scaled in 64 bits and capped to fit nine digits: 678 becomes 678000000, while
  // 1000 or more becomes 999999999.
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{CaptureFraction} * 1000000, 999999999));
}

void CMetaData::FormatV1TimeText() {
  // Nine fraction digits (three after "ERROR: ", which fills the 30 bytes), so
  // the time text reader takes the block back.
  std::memset(CaptureTimeText, 0, sizeof(CaptureTimeText));
  kvrx::TextFormatter text(CaptureTimeText, sizeof(CaptureTimeText));
  if (CaptureTimeValid) {
    text.Append("%04d/%02d/%02d %02d:%02d:%02d.%09u", CaptureYear, CaptureMonth, CaptureDay, CaptureHour,
                CaptureMinute, CaptureSecond, FractionNanoseconds());
  } else {
    text.Append("ERROR: %04d/%02d/%02d %02d:%02d:%02d.%03u", CaptureYear, CaptureMonth, CaptureDay, CaptureHour,
                CaptureMinute, CaptureSecond, FractionMilliseconds());
  }
}

// Writes the header as version 4 without changing MetadataVersion, which still decides below how
// the time text and the padding are treated. Values are cut to the width of their field. Returns
// the block length, or -1 if the buffer is null or too small.
int CMetaData::Encode(uint8_t* pOut, uint32_t uiSize) {
  if (pOut == nullptr || uiSize < ENCODED_LENGTH) {
    return -1;
  }
  // Clears the whole buffer, not just the block. Text fields and unused bytes rely on this, and a
  // payload can be copied in only after this call.
  std::memset(pOut, 0, uiSize);
  uint8_t* const b = pOut;
  std::memcpy(b, MagicNumber, 4);
  kvrx::StoreBE16(b + 4, static_cast<uint16_t>(ENCODED_LENGTH));
  kvrx::StoreBE16(b + 6, 4);
  WriteTextField(b + 8, 40, CameraModel);
  WriteTextField(b + 48, 24, CameraSerialNumber);
  kvrx::StoreBE32(b + 72, FirmwareVersion);
  kvrx::StoreBE16(b + 76, static_cast<uint16_t>(TemperatureSetPoint));
  b[78] = static_cast<uint8_t>(CoolerDutyCycle);
  b[79] = static_cast<uint8_t>(SensorPixelBitDepth);
  // Reverses the packing read in DecodeCommon: zero point 0 and depth 16 give 0x0F. Depths outside
  // 1 to 16 do not fit the nibble.
  b[80] = static_cast<uint8_t>((DataZeroPoint << 4) | ((DataPixelBitDepth - 1) & 0x0F));
  kvrx::StoreBE16(b + 81, static_cast<uint16_t>(HorizontalPixels));
  kvrx::StoreBE16(b + 83, static_cast<uint16_t>(VerticalPixels));
  kvrx::StoreBE32(b + 85, ExposureTime);
  kvrx::StoreBE16(b + 89, static_cast<uint16_t>(SensorColdTemp));
  kvrx::StoreBE16(b + 91, static_cast<uint16_t>(SensorTemp));
  b[93] = static_cast<uint8_t>(GlobalGain);
  b[94] = static_cast<uint8_t>(LDRGain);
  b[95] = static_cast<uint8_t>(HDRGain);
  b[96] = static_cast<uint8_t>(PostRowRefPixels);
  b[97] = static_cast<uint8_t>(PreRowRefPixels);
  b[98] = static_cast<uint8_t>(ControlBlock);
  kvrx::StoreBE16(b + 99, static_cast<uint16_t>(HorizontalBinning));
  StoreBE24(b + 101, BlackLevelAdjust);
  kvrx::StoreBE16(b + 104, static_cast<uint16_t>(BlackLevelSun));
  kvrx::StoreBE16(b + 106, EncodeSignMagnitude(ShutterOpenDelay));
  kvrx::StoreBE16(b + 108, EncodeSignMagnitude(ShutterCloseDelay));
  kvrx::StoreBE16(b + 110, EncodeSignMagnitude(IlluminStartDelay));
  kvrx::StoreBE16(b + 112, EncodeSignMagnitude(IlluminStopDelay));
  kvrx::StoreBE16(b + 114, static_cast<uint16_t>(TrackingStartRow));
  kvrx::StoreBE16(b + 116, static_cast<uint16_t>(TrackingStartColumn));
  kvrx::StoreBE16(b + 118, static_cast<uint16_t>(TrackingStopRow));
  kvrx::StoreBE16(b + 120, static_cast<uint16_t>(TrackingStopColumn));
  kvrx::StoreBE16(b + 122, static_cast<uint16_t>(ImageStartRow));
  kvrx::StoreBE16(b + 124, static_cast<uint16_t>(ImageStartColumn));
  kvrx::StoreBE16(b + 126, static_cast<uint16_t>(ImageStopRow));
  kvrx::StoreBE16(b + 128, static_cast<uint16_t>(ImageStopColumn));
  kvrx::StoreBE16(b + 130, static_cast<uint16_t>(TrackingFramesPerImageFrame));
  kvrx::StoreBE16(b + 132, static_cast<uint16_t>(FrameNumber));
  kvrx::StoreBE16(b + 134, static_cast<uint16_t>(StartingExposureRow));
  // Each row count is limited to 12 bits so that a large pre count cannot spill into the post
  // count.
  StoreBE24(b + 136, ((PostReferenceRows & 0xFFF) << 12) | (PreReferenceRows & 0xFFF));
  b[139] = static_cast<uint8_t>(NumberOfDataChannels);
  b[140] = static_cast<uint8_t>(ControlBlock2);
  kvrx::StoreBE16(b + 141, static_cast<uint16_t>(BaseTemperature));
  kvrx::StoreBE16(b + 143, static_cast<uint16_t>(FPGATemperature));
  kvrx::StoreBE16(b + 145, static_cast<uint16_t>(VerticalBinning));
  b[147] = static_cast<uint8_t>(ControlBlockTest);
  kvrx::StoreBE16(b + 148, static_cast<uint16_t>(TestLowGainAbsolute));
  kvrx::StoreBE16(b + 150, static_cast<uint16_t>(TestHighGainAbsolute));
  // A version 1 block has no time text, so one is built from the separate fields. For other
  // versions the stored text is written as it is, and changes to the time members do not show up
  // in it.
  if (MetadataVersion == 1) {
    FormatV1TimeText();
  }
  std::memcpy(b + 152, CaptureTimeText, TIME_TEXT_LENGTH);
  kvrx::StoreBE32(b + 182, GPSLatitude);
  kvrx::StoreBE32(b + 186, GPSLongitude);
  // AppInfoString (190) stays zero.
  char lib[13] = {};
  kvrx::TextFormatter(lib, sizeof(lib)).Append("%d.%d.%d", kLibVersionMajor, kLibVersionMinor, kLibVersionPatch);
  WriteTextField(b + 202, 12, lib);
  b[214] = static_cast<uint8_t>(HorizontalPixelSize);
  b[215] = static_cast<uint8_t>(VerticalPixelSize);
  StoreBE24(b + 216, static_cast<uint32_t>(BlackLevelAdjustHigh));
  kvrx::StoreBE16(b + 219, static_cast<uint16_t>(BlackLevelSunHigh));
  // The padding has to go in before the version 4 fields, which then overwrite bytes 236 to 251 of
  // it. In the other order old padding would replace them.
  if (MetadataVersion == 2) {
    std::memcpy(b + kPaddingOffset, Padding, kV2PaddingLength);
  } else if (MetadataVersion == 3) {
    std::memcpy(b + kPaddingOffset, Padding, kV3PaddingLength);
  }
  kvrx::StoreBE32(b + 236, V4ImageOffset);
  b[240] = V4MetaInfo;
  b[241] = V4PixelFormat;
  b[242] = V4Reserved;
  b[243] = V4OtherType;
  kvrx::StoreBE32(b + 244, V4OtherTypeLength);
  kvrx::StoreBE32(b + 248, V4OtherTypeOffset);
  return static_cast<int>(ENCODED_LENGTH);
}

// With pExtra null the stored payload and its type are used; otherwise the caller's bytes go out
// under the present V4OtherType. The result is the one from Encode, so the payload is not counted
// in it.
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
  // Adding in 64 bits keeps a huge length from wrapping and passing the test. It runs before any
  // member is changed.
  if (uint64_t{ENCODED_LENGTH} + length > uiSize) {
    return -1;
  }
  if (pExtra == nullptr) {
    V4OtherType = m_Extra.type;
  }
  V4OtherTypeLength = length;
  const int result = Encode(pOut, uiSize);
  if (result < 0) {
    return result;
  }
  // Copied after Encode, which clears the entire buffer.
  if (payload != nullptr && length > 0) {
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
  // Finds the type by parts of the model name. These matches are case-sensitive; just the UMBRAL
  // series name is not, and its sensor number must then be present too. On failure the output
  // stays untouched, which ApplyReferencePixelDefaults relies on.
  const auto has = [this](const char* part) { return std::strstr(CameraModel, part) != nullptr; };
  uint32_t type = 0;
  if (has("ZT400")) {
    type = DeviceTypeCode(KVRX_CAM_DEVICE_TYPE_GSENSE400);
  } else if (has("ZT2020")) {
    type = DeviceTypeCode(KVRX_CAM_DEVICE_TYPE_GSENSE2020);
  } else if (has("ZT4040")) {
    type = DeviceTypeCode(KVRX_CAM_DEVICE_TYPE_GSENSE4040);
  } else if (has("ZT6060")) {
    type = DeviceTypeCode(KVRX_CAM_DEVICE_TYPE_GSENSE6060);
  } else if (ContainsNoCase(CameraModel, "UMBRAL")) {
    if (has("230-42")) {
      type = DeviceTypeCode(KVRX_CAM_DEVICE_TYPE_CCD230_42);
    } else if (has("230-84")) {
      type = DeviceTypeCode(KVRX_CAM_DEVICE_TYPE_CCD230_84);
    } else if (has("4320")) {
      type = DeviceTypeCode(KVRX_CAM_DEVICE_TYPE_CCD4320);
    } else {
      return -1;
    }
  } else if (has("IMX183")) {
    type = DeviceTypeCode(KVRX_CAM_DEVICE_TYPE_IMX183);
  } else {
    return -1;
  }
  *pType = type;
  return 0;
}

// ---- Setters --------------------------------------------------------------------------

void CMetaData::SetVersion(int iVersion) {
  // Other versions are ignored without notice. Both accepted ones set the version 3 length; Encode
  // writes its own length regardless.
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
  // A new size also resets the image area to the full sensor, so a smaller area has to be set
  // afterwards.
  SetImageArea(0, 0, iWidth, iHeight);
}

void CMetaData::SetImageArea(int iStartColumn, int iStartRow, int iWidth, int iHeight) {
  if (iWidth <= 0 || iHeight <= 0) {
    return;
  }
  ImageStartColumn = static_cast<uint32_t>(iStartColumn);
  ImageStartRow = static_cast<uint32_t>(iStartRow);
  // Stop positions are inclusive: start column 100 and width 200 give stop column 299.
  // GetImageSize adds the 1 back.
  ImageStopColumn = static_cast<uint32_t>(iStartColumn) + static_cast<uint32_t>(iWidth) - 1;
  ImageStopRow = static_cast<uint32_t>(iStartRow) + static_cast<uint32_t>(iHeight) - 1;
}

// Updates the flag and its bit 5 in the raw byte together, as Encode reads the byte and other code
// may read the flag.
void CMetaData::SetHDRMode(bool bEnable) {
  HDRMode = bEnable;
  ControlBlock = bEnable ? (ControlBlock | 0x20u) : (ControlBlock & ~0x20u);
}

// Keeps the flag and bit 6 of the raw byte in step, in the same way.
void CMetaData::SetPixelOrderedImage(bool bEnable) {
  PixelOrderedImage = bEnable;
  ControlBlock = bEnable ? (ControlBlock | 0x40u) : (ControlBlock & ~0x40u);
}

void CMetaData::SetCameraModel(const char* pText, uint32_t uiLength) {
  SetText(CameraModel, 40, pText, uiLength);
}

void CMetaData::SetSerialNumber(const char* pText, uint32_t uiLength) {
  SetText(CameraSerialNumber, 24, pText, uiLength);
}

// ---- Geometry ---------------------------------------------------------------------------

int CMetaData::GetImageSize(uint32_t* pWidth, uint32_t* pHeight) const {
  if (pWidth == nullptr || pHeight == nullptr) {
    return -1;
  }
  // Stops before starts would make the unsigned differences wrap to huge sizes, so such an area is
  // refused and the outputs are left alone.
  if (ImageStopColumn < ImageStartColumn || ImageStopRow < ImageStartRow) {
    return -1;
  }
  *pWidth = ImageStopColumn - ImageStartColumn + 1;
  *pHeight = ImageStopRow - ImageStartRow + 1;
  return 0;
}

// Divides the area by the binning and rounds up, so a partial last bin counts as a pixel. The
// outputs are written just on success.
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

// Counts unbinned pixels, formed in 64 bits because two 32-bit sides can exceed 32 bits when
// multiplied.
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

// Adds the reference pixels on both sides and the reference rows at both ends to the unbinned
// image.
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

// Image and reference parts are rounded up separately. A width of 2048 with 50 reference pixels
// each side, binned by 4, gives 512 + 13 + 13 = 538, where rounding the total of 2148 would give
// 537.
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

// Counts the binned frame including its reference pixels, although the name does not say so;
// GetImagePixelCount, by contrast, is unbinned.
int CMetaData::GetFramePixelCount(uint64_t* pCount) const {
  uint32_t width = 0;
  uint32_t height = 0;
  if (pCount == nullptr || GetFrameSizeBinned(&width, &height) != 0) {
    return -1;
  }
  *pCount = uint64_t{width} * height;
  return 0;
}

// Uses the same rounding as GetFrameSizeBinned, so these counts add up with the binned image width
// to the frame width.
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

// Linear conversion of the raw reading: 718 gives about 49.8, and readings below 617.45 come out
// negative.
double CMetaData::GetSensorTemperature() const { return (SensorTemp - 617.45) / 2.0209; }

double CMetaData::GetLatitude() const {
  // Version 1 blocks carry no position, so stale words from an earlier frame are not reported.
  if (MetadataVersion == 1) {
    return 0.0;
  }
  const double degrees = (GPSLatitude & 0x7FFFFFFFu) / 600000.0;
  // Returns signed degrees, south negative: a count of 27300000 with bit 31 clear gives -45.5.
  return (GPSLatitude & 0x80000000u) ? degrees : -degrees;
}

double CMetaData::GetLongitude() const {
  if (MetadataVersion == 1) {
    return 0.0;
  }
  const double degrees = (GPSLongitude & 0x7FFFFFFFu) / 600000.0;
  // West is negative, following the same rule as the latitude.
  return (GPSLongitude & 0x80000000u) ? degrees : -degrees;
}

// Formats the separate time fields, not CaptureTimeText, and does not look at CaptureTimeValid.
// With a four-digit year the text has 23 characters; if it does not fit, the result is -1.
int CMetaData::FormatCaptureTime(char* pText, uint32_t uiSize) const {
  if (pText == nullptr) {
    return -1;
  }
  std::memset(pText, 0, uiSize);
  kvrx::TextFormatter text(pText, uiSize);
  // Always milliseconds: a nanosecond fraction printed as it stands would read
  // as a larger part of the second.
  text.Append("%04d-%02d-%02dT%02d:%02d:%02d.%03u", CaptureYear, CaptureMonth, CaptureDay, CaptureHour,
              CaptureMinute, CaptureSecond, FractionMilliseconds());
  return text.Overflowed() ? -1 : 0;
}
