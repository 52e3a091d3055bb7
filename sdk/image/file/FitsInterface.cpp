/*
 * Writes a frame and its metadata in FITS form: a header of 80-character cards, then pixels as
 * big-endian 16-bit values shifted down by 32768, then zeros up to a whole FITS block.
 * DoWriteCards lists the cards and CardWriter places them in header room that BuildHeader has
 * filled with blanks. CreateImageFile sends header, converted pixels and padding to a file in
 * pieces, while FillImageBuffer builds the header and converts pixels within a caller's buffer.
 * The piece buffer is a member kept between calls, so CreateImageFile must not run twice at once
 * on one object.
 */
#include "FitsInterface.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <string_view>

#include "LibraryVersion.h"
#include "Log.h"
#include "MetaDataGainConversion.h"
#include "OSHelpers.h"
#include "RegularFile.h"
#include "TextFormatter.h"

namespace {

constexpr const char* kFitsComment =
    "FITS (Flexible Image Transport System) format is defined in 'Astronomy and Astrophysics', volume 376, page 359; "
    "bibcode: 2001A&A...376..359H";
constexpr size_t kFitsCardSize = kvrx::kFitsCardSize;
constexpr size_t kValueColumn = 10;        // zero-based: column 11
constexpr size_t kFixedValueEnd = 30;      // fixed-format values end in column 30
constexpr size_t kMaxValueChars = 70;      // columns 11 to 80
constexpr size_t kMaxStringChars = 68;     // inside the quotes
constexpr size_t kCommentPieceChars = 70;  // one COMMENT card's text
// FITS 16-bit data is signed, so unsigned pixels are stored minus 32768 and the BZERO card tells
// readers to add it back.
constexpr uint16_t kDataZero = 0x8000;
// Bytes converted and written at a time: whole FITS blocks, about 1 MiB.
constexpr uint64_t kFitsWriteChunk = uint64_t{kvrx::kFitsBlockSize} * 364;

// Bytes a header may carry: printable ASCII.
char Printable(unsigned char c) { return (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '?'; }

// The year must fit four digits, and second 60 is let through for leap seconds. The day is checked
// against 31 whatever the month.
bool ValidCaptureDate(const CMetaData& r) {
  return r.CaptureTimeValid && r.CaptureYear >= 0 && r.CaptureYear <= 9999 && r.CaptureMonth >= 1 &&
         r.CaptureMonth <= 12 && r.CaptureDay >= 1 && r.CaptureDay <= 31 && r.CaptureHour < 24 &&
         r.CaptureMinute < 60 && r.CaptureSecond < 61;
}

// The data form of a pixel: minus 32768, big-endian.
inline void StoreDataPixel(uint8_t* p, uint16_t v) {
  // Flipping the top bit is the same as subtracting 32768 in 16 bits: 0 becomes 0x8000 (-32768),
  // 32768 becomes 0 and 65535 becomes 0x7FFF (32767).
  const uint16_t w = static_cast<uint16_t>(v ^ kDataZero);
  p[0] = static_cast<uint8_t>(w >> 8);
  p[1] = static_cast<uint8_t>(w);
}

void ConvertPixels(uint8_t* pOut, const uint16_t* pIn, uint64_t uiCount) {
  for (uint64_t i = 0; i < uiCount; ++i) {
    StoreDataPixel(pOut + 2 * i, pIn[i]);
  }
}

// A short write is no success: go on until every byte is out.
bool WriteAll(int fd, const uint8_t* p, uint64_t bytes) {
  while (bytes > 0) {
    const ssize_t n = ::write(fd, p, static_cast<size_t>(bytes));
    // A signal arrived before any byte was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A result of 0 counts as failure too; going on without progress could loop forever.
    if (n <= 0) {
      return false;
    }
    p += n;
    bytes -= static_cast<uint64_t>(n);
  }
  return true;
}

// Each pixel is read whole into v before its two bytes are overwritten. memcpy is used because the
// byte pointer need not be aligned for 16-bit access.
void ConvertPixelsInPlace(uint8_t* p, uint64_t uiCount) {
  for (uint64_t i = 0; i < uiCount; ++i) {
    uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    StoreDataPixel(p + 2 * i, v);
  }
}

}  // namespace

// Lays cards out one after another in the header room, until it is used up.
class CFitsInterface::CardWriter {
 public:
  // The room stays the caller's and must already be filled with blanks: the cards write just their
  // text and rely on the blanks for the gaps between fields.
  CardWriter(char* pHeader, uint32_t uiSize) : m_pHeader(pHeader), m_uiSize(uiSize) {}

  uint32_t Written() const { return m_uiPos; }

  void Logical(const char* keyword, bool bValue, const char* comment, bool bFixed = false) {
    Value(keyword, bValue ? "T" : "F", comment, bFixed);
  }
  void Unsigned(const char* keyword, uint32_t uiValue, const char* comment, bool bFixed = false) {
    // Ten digits are the most a 32-bit value takes, so 24 characters leave room to spare.
    char text[24];
    kvrx::TextFormatter f(text, sizeof(text));
    f.Append("%u", uiValue);
    Value(keyword, f.Overflowed() ? "0" : text, comment, bFixed);
  }
  void Signed(const char* keyword, int32_t iValue, const char* comment) {
    char text[24];
    kvrx::TextFormatter f(text, sizeof(text));
    f.Append("%d", iValue);
    Value(keyword, f.Overflowed() ? "0" : text, comment, false);
  }
  void Floating(const char* keyword, double dValue, const char* comment) {
    // The value is narrowed to float first, so the card carries no more than float precision.
    const float fValue = static_cast<float>(dValue);
    char text[kFitsCardSize + 1];
    kvrx::TextFormatter f(text, sizeof(text));
    f.Append("%f", static_cast<double>(fValue));
    // FITS header values have no form for NaN or infinity, so these become 0, as does text that
    // does not fit the value field.
    if (!std::isfinite(fValue) || f.Overflowed() || f.Length() > kMaxValueChars) {
      Value(keyword, "0", comment, false);
    } else {
      Value(keyword, f.Length() == 0 ? "0." : text, comment, false);
    }
  }
  // A quoted string: quotes doubled, bytes outside printable ASCII replaced,
  // cut to 68 characters without splitting a doubled quote.
  void String(const char* keyword, const char* text, const char* comment) {
    // Room for 68 characters, the two enclosing quotes and the terminator.
    char value[kMaxStringChars + 3];
    size_t n = 0;
    value[n++] = '\'';
    // Null and empty text both give a string of one blank.
    const char* p = (text == nullptr || *text == '\0') ? " " : text;
    for (; *p != '\0'; ++p) {
      const char c = Printable(static_cast<unsigned char>(*p));
      const size_t need = c == '\'' ? 2 : 1;
      // n - 1 is the count of characters inside the quotes so far. With 67 used, a quote needs two
      // more, making 69, so the text ends there instead of keeping half of the pair.
      if (n - 1 + need > kMaxStringChars) {
        break;
      }
      value[n++] = c;
      if (c == '\'') {
        value[n++] = '\'';
      }
    }
    value[n++] = '\'';
    value[n] = '\0';
    Value(keyword, value, comment, false);
  }
  // COMMENT cards of at most 70 characters each, from column 11.
  void Commentary(const char* keyword, std::string_view text) {
    // One card per pass: 150 characters make cards of 70, 70 and 10. Empty text writes no card.
    while (!text.empty()) {
      char* card = Next();
      if (card == nullptr) {
        return;
      }
      // No "= " follows the keyword; blanks in columns 9 and 10 mark a card without a value.
      Put(card, 0, keyword);
      const std::string_view piece = text.substr(0, kCommentPieceChars);
      for (size_t i = 0; i < piece.size(); ++i) {
        card[kValueColumn + i] = Printable(static_cast<unsigned char>(piece[i]));
      }
      text.remove_prefix(piece.size());
    }
  }
  void KeywordOnly(const char* keyword) {
    char* card = Next();
    if (card != nullptr) {
      Put(card, 0, keyword);
    }
  }

 private:
  // The next card's room, or null once the header is full (and from then on).
  char* Next() {
    // m_uiPos moves on only after this test, so it never passes m_uiSize and the subtraction
    // cannot wrap. A rest of less than 80 bytes is not used, which keeps cards whole.
    if (m_bFull || m_uiSize - m_uiPos < kFitsCardSize) {
      m_bFull = true;
      return nullptr;
    }
    char* card = m_pHeader + m_uiPos;
    m_uiPos += kFitsCardSize;
    return card;
  }

  static size_t Put(char* card, size_t column, std::string_view text) {
    // Text is cut at the end of the card. The inner min keeps the subtraction from wrapping for a
    // column past 80. The result is the column after the text, where the next part goes.
    const size_t n = std::min(text.size(), kFitsCardSize - std::min(column, kFitsCardSize));
    std::memcpy(card + column, text.data(), n);
    return column + n;
  }

  // keyword in columns 1-8, "= " in 9-10, the value from column 11 (right-
  // justified to column 30 in fixed format), then " / comment" cut at 80.
  void Value(const char* keyword, std::string_view value, const char* comment, bool bFixed) {
    char* card = Next();
    if (card == nullptr) {
      return;
    }
    Put(card, 0, keyword);
    // Column 10 stays the blank that the header was filled with, which completes the "= "
    // indicator.
    card[8] = '=';
    value = value.substr(0, kMaxValueChars);
    size_t column = kValueColumn;
    // Example: "4096" starts at zero-based column 26 and so ends in column 30. A longer value than
    // the 20 columns hold starts at column 11 like a free-format one.
    if (bFixed && value.size() <= kFixedValueEnd - kValueColumn) {
      column = kFixedValueEnd - value.size();
    }
    column = Put(card, column, value);
    // The comment is added only if at least one of its characters fits after the " / ". A value of
    // 70 characters fills the card and gets none.
    if (comment != nullptr && column + 3 < kFitsCardSize) {
      column = Put(card, column, " / ");
      Put(card, column, comment);
    }
  }

  char* m_pHeader;
  uint32_t m_uiSize;
  uint32_t m_uiPos = 0;
  bool m_bFull = false;
};

// Returns the number of blocks the data takes, without the header. A 4096 x 4096 frame of 16 bits
// has 33554432 bytes, which need 11651 blocks of 2880 with 448 bytes of padding.
uint64_t GetFitsOverhead(uint64_t uiPixels, uint32_t uiBitsPerPixel, int* pHeaderSize, int* pPadding) {
  // Bits as 128-bit so that no count a caller passes can wrap.
  const unsigned __int128 bits = static_cast<unsigned __int128>(uiPixels) * uiBitsPerPixel;
  // Rounds up to whole bytes: 3 pixels of 12 bits are 36 bits and take 5 bytes.
  const uint64_t dataBytes = static_cast<uint64_t>((bits + 7) / 8);
  const uint64_t remainder = dataBytes % kvrx::kFitsBlockSize;
  if (pHeaderSize != nullptr) {
    *pHeaderSize = static_cast<int>(kvrx::kFitsHeaderSize);
  }
  if (pPadding != nullptr) {
    *pPadding = remainder == 0 ? 0 : static_cast<int>(kvrx::kFitsBlockSize - remainder);
  }
  return dataBytes / kvrx::kFitsBlockSize + (remainder == 0 ? 0 : 1);
}

bool FitsSupportIncluded() { return true; }

CFitsInterface::CFitsInterface() = default;
CFitsInterface::~CFitsInterface() = default;

void CFitsInterface::DoWriteCards(CardWriter& cards, const CMetaData& r) {
  uint32_t width = 0;
  uint32_t height = 0;
  r.GetFrameSizeBinned(&width, &height);

  // The FITS standard demands these five cards first, in this order and in fixed format. New cards
  // belong after them and before END.
  cards.Logical("SIMPLE", true, "file does conform to FITS standard", true);
  cards.Unsigned("BITPIX", 16, "number of bits per data pixel", true);
  cards.Unsigned("NAXIS", 2, "number of data axes", true);
  cards.Unsigned("NAXIS1", width, "The X Axis (width) of Image", true);
  cards.Unsigned("NAXIS2", height, "The Y Axis (height) of Image", true);
  cards.Logical("EXTEND", true, "FITS dataset may contain extensions            ");
  cards.Commentary("COMMENT", kFitsComment);
  // Readers compute BZERO + BSCALE * stored value, so a stored -32768 reads as pixel value 0.
  // These two cards must agree with StoreDataPixel.
  cards.Floating("BSCALE", 1.0, nullptr);
  cards.Floating("BZERO", 32768.0, nullptr);
  cards.String("INSTRUME", r.CameraModel, "Camera Model");
  cards.String("SERIAL", r.CameraSerialNumber, "Camera serial number");
  cards.Unsigned("FIRMVER", r.FirmwareVersion, "Firmware Version");
  // Reused for several cards in turn, which works because String copies the text into its card
  // before returning.
  char text[128];
  {
    kvrx::TextFormatter f(text, sizeof(text));
    f.Append("Created By kavrixcore %d.%d.%d", kvrx::kLibraryVersionMajor, kvrx::kLibraryVersionMinor,
             kvrx::kLibraryVersionPatch);
  }
  cards.String("APIVER", text, "Kavrix API Version");
  cards.Unsigned("METAVER", r.MetadataVersion, "Metadata Version");
  // A record without a valid capture time has no date to give; a date card
  // with zeros in it would make the file invalid.
  if (ValidCaptureDate(r) && r.FormatCaptureTime(text, sizeof(text)) == 0) {
    cards.String("DATE-OBS", text, "Date of observation (capture)");
  }
  FormatIsoTimeText(text, sizeof(text));
  cards.String("DATE", text, "File create date");
  cards.Signed("CCD-TEMP", r.SensorColdTemp, "CCD Temperature (C)");
  cards.Signed("FPGATEMP", r.FPGATemperature, "FPGA Temperature (C)");
  cards.Signed("BASETEMP", r.BaseTemperature, "Heatsink Temperature (C)");
  cards.Floating("SENSTEMP", r.GetSensorTemperature(), "Sensor Temperature (C)");
  cards.Unsigned("BKSDILL", r.BackSideIlluminated ? 1 : 0, "Back Side Illuminated");
  cards.Unsigned("XBINNING", r.HorizontalBinning, "Binning factor used on the X axis");
  cards.Unsigned("YBINNING", r.VerticalBinning, "Binning factor used on the Y axis");
  cards.Unsigned("BLKLVLAD", r.BlackLevelAdjust, "Black Level Adjust value");
  cards.Unsigned("BLKLVLSN", r.BlackLevelSun, "Black Level Sun value");
  cards.Unsigned("DEADPXCR", r.DeadPixelCorrection ? 1 : 0, "Dead Pixel Correction flag");
  cards.Unsigned("EXPTIME", r.ExposureTime, "Duration of exposure in 10us periods");
  cards.Unsigned("FRAMENUM", r.FrameNumber, "Frame Number");
  cards.Unsigned("ISHIFRM", r.TestIsHighFrame ? 1 : 0, "Is High Frame flag");
  cards.Unsigned("ISMRGFRM", r.TestIsMergedFrame ? 1 : 0, "Is Merged Frame flag");
  // Only a frame flagged as high takes the high-gain conversion; any other, merged ones included
  // unless so flagged, takes the low-gain one.
  const double gain = r.TestIsHighFrame ? GetHighGainConversion(r) : GetLowGainConversion(r);
  cards.Floating("GAIN", gain, "Gain Value");
  cards.Unsigned("LOWDARK", r.LowDarkCurrent ? 1 : 0, "Low Dark Current flag");
  cards.Unsigned("LOWNOISE", r.LowNoise ? 1 : 0, "Low Noise flag");
  // The GPS cards are written for metadata versions 2 to 4 only; other versions get none of the
  // three.
  if (r.MetadataVersion >= 2 && r.MetadataVersion <= 4) {
    cards.Unsigned("GPS_LOCK", r.GPSLocked ? 1 : 0, "GPS Present at Capture Time");
    cards.Floating("GEO_LAT", r.GetLatitude(), "[deg] Geocentric latitude");
    cards.Floating("GEO_LONG", r.GetLongitude(), "[deg] Geocentric longitude");
  }
  cards.Unsigned("HDR-MODE", r.HDRMode ? 1 : 0, "Image captured in HDR Mode");
  cards.Unsigned("HRZDIRIN", r.HorzScanDirInvert ? 1 : 0, "Horizontal Scan Direction Invert flag");
  cards.Unsigned("VRTDIRIN", r.VertScanDirInvert ? 1 : 0, "Vertical Scan Direction Invert flag");
  cards.Signed("ILLSTRDL", r.IlluminStartDelay, "Illumination Start Delay");
  cards.Signed("ILLSTPDL", r.IlluminStopDelay, "Illumination Stop Delay");
  cards.Unsigned("STRTCOL", r.ImageStartColumn, "Starting Exposure Column");
  cards.Unsigned("STRTEXRW", r.ImageStartRow, "Starting Exposure Row");
  cards.Unsigned("IMGSTPCL", r.ImageStopColumn, "Image Stop Exposure Column");
  cards.Unsigned("IMGSTPRW", r.ImageStopRow, "Image Stop Exposure Row");
  cards.Unsigned("NONRWALL", r.NonRowAllignedImage ? 1 : 0, "Non-Row Alligned Image flag");
  cards.Unsigned("NUMDTCH", r.NumberOfDataChannels, "Number Of Data Channels");
  cards.Unsigned("PXLORDIM", r.PixelOrderedImage ? 1 : 0, "Pixel Ordered Image flag");
  cards.Unsigned("PREREFRW", r.PreReferenceRows, "Number of Pre-Reference Rows");
  cards.Unsigned("PSTREFRW", r.PostReferenceRows, "Number of Post-Reference Rows");
  cards.Unsigned("PRFPXPRW", r.PreRowRefPixels, "Number of Pre Reference pixels per row");
  cards.Unsigned("RFPXLPRW", r.PostRowRefPixels, "Number of Post Reference pixels per row");
  cards.Unsigned("SNRPXLDP", r.SensorPixelBitDepth, "Sensor Pixel Depth capability");
  cards.Signed("SHUTOPDL", r.ShutterOpenDelay, "Shutter Open Delay");
  cards.Signed("SHUTCLDL", r.ShutterCloseDelay, "Shutter Close Delay");
  cards.Unsigned("TRKFRMPR", r.TrackingFramesPerImageFrame, "Tracking Frames Per Image Frame");
  cards.Unsigned("TRKSTRCL", r.TrackingStartColumn, "Tracking Start Column");
  cards.Unsigned("TRKSTRRW", r.TrackingStartRow, "Tracking Start Row");
  cards.Unsigned("TRKSTPCL", r.TrackingStopColumn, "Tracking Stop Column");
  cards.Unsigned("TRKSTPRW", r.TrackingStopRow, "Tracking Stop Row");
  // END closes the header, so no card may follow it; the room after it stays blank.
  cards.KeywordOnly("END");
}

int CFitsInterface::BuildHeader(char* pHeader, uint32_t uiSize, const CMetaData& record) {
  if (pHeader == nullptr || uiSize < kvrx::kFitsCardSize) {
    return -1;
  }
  // Blanks, not zeros: FITS headers are padded with spaces, and CardWriter leaves the gaps in its
  // cards to this fill.
  std::memset(pHeader, ' ', uiSize);
  CardWriter cards(pHeader, uiSize);
  DoWriteCards(cards, record);
  return 0;
}

// The caller has the pixels in place already, starting uiHeaderSize bytes into the buffer. No
// padding is written behind them.
int CFitsInterface::FillImageBuffer(uint8_t* pBuffer, uint32_t uiHeaderSize, uint32_t uiPixels, const CMetaData& record,
                                    bool bKeepByteOrder) {
  if (pBuffer == nullptr || uiHeaderSize < kvrx::kFitsHeaderSize) {
    return -1;
  }
  if (BuildHeader(reinterpret_cast<char*>(pBuffer), uiHeaderSize, record) != 0) {
    return -1;
  }
  // With bKeepByteOrder the pixels stay exactly as they are: neither the byte order nor the 32768
  // shift is applied.
  if (!bKeepByteOrder) {
    ConvertPixelsInPlace(pBuffer + uiHeaderSize, uiPixels);
  }
  return 0;
}

int CFitsInterface::CreateImageFile(const std::string& path, const uint16_t* pPixels, const CMetaData& record) {
  static constexpr const char* kName = "CFitsInterface::CreateImageFile";
  uint32_t width = 0;
  uint32_t height = 0;
  if (pPixels == nullptr || record.GetFrameSizeBinned(&width, &height) != 0) {
    return -1;
  }
  // Widened before multiplying, so that the product of two 32-bit sizes cannot wrap ahead of the
  // limit check.
  const uint64_t pixels = uint64_t{width} * height;
  if (pixels > kvrx::kFitsMaxPixels) {
    return -1;
  }
  int padding = 0;
  GetFitsOverhead(pixels, 16, nullptr, &padding);
  const uint64_t dataBytes = 2 * pixels;
  const uint64_t dataEnd = kvrx::kFitsHeaderSize + dataBytes;
  const uint64_t total = dataEnd + static_cast<uint64_t>(padding);
  // The file goes out in pieces converted into a buffer that stays in cache,
  // instead of a second copy of the whole image.
  const uint64_t chunk = std::min<uint64_t>(total, kFitsWriteChunk);
  // The buffer only grows and is kept for later files. Its size is zeroed before the new request,
  // so a failed allocation leaves a state the next call can start from.
  if (m_uiFileBufferSize < chunk) {
    m_pFileBuffer.reset();
    m_uiFileBufferSize = 0;
    m_pFileBuffer.reset(new (std::nothrow) uint8_t[chunk]);
    if (m_pFileBuffer == nullptr) {
      return -1;
    }
    m_uiFileBufferSize = chunk;
  }
  char header[kvrx::kFitsHeaderSize];
  BuildHeader(header, kvrx::kFitsHeaderSize, record);

  CLog* log = CLog::GetInstance();
  const int fd = kvrx::OpenRegularFd(path, true);
  if (fd < 0) {
    // Saved at once, as building the log message may change errno.
    const int err = errno;
    log->log(LOG_ERROR, "%s: Unable to open file %s, err %d\n", kName, path.c_str(), err);
    return -1;
  }
  struct stat st {};
  // Asked of the open descriptor, so the cleanup below removes a regular file only and leaves a
  // device or the like in place.
  const bool bRegular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  uint8_t* buffer = m_pFileBuffer.get();
  uint64_t offset = 0;
  bool ok = true;
  // Each pass fills one piece from whichever regions it covers, in file order: header, pixels,
  // padding. The position at runs ahead from offset as the regions are added.
  while (ok && offset < total) {
    const uint64_t n = std::min(chunk, total - offset);
    uint64_t at = offset;
    uint8_t* p = buffer;
    if (at < kvrx::kFitsHeaderSize) {
      const uint64_t take = std::min(n, kvrx::kFitsHeaderSize - at);
      std::memcpy(p, header + at, take);
      p += take;
      at += take;
    }
    // The second test skips the pixels when the header alone has filled the piece.
    if (at < dataEnd && at < offset + n) {
      // Chunks and the header are of even size, so pixels are never split.
      const uint64_t take = std::min(offset + n, dataEnd) - at;
      // The byte position behind the header is halved to get the pixel: 2048 bytes into the data
      // is pixel 1024.
      ConvertPixels(p, pPixels + (at - kvrx::kFitsHeaderSize) / 2, take / 2);
      p += take;
      at += take;
    }
    // What is left of the piece lies behind the last pixel and is padding, which FITS wants as
    // zeros for image data. In a piece full of data the length is 0.
    std::memset(p, 0, static_cast<size_t>(offset + n - at));
    ok = WriteAll(fd, buffer, n);
    offset += n;
  }
  // Closed even after a failed write, so the descriptor is not leaked. The result counts because
  // some file systems report a write error only at close.
  const bool closed = ::close(fd) == 0;
  if (!ok || !closed) {
    log->log(LOG_ERROR, "%s: Error writing file %s, size %d\n", kName, path.c_str(), static_cast<int>(total));
    if (bRegular) ::unlink(path.c_str());  // a file cut short is no FITS file
    return -1;
  }
  log->log(LOG_ERROR, "%s: Successfully wrote file %s, size %d\n", kName, path.c_str(), static_cast<int>(total));
  return 0;
}
