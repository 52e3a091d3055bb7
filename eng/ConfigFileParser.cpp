/*
 * Turns a camera configuration, given as CSV text or as a binary big-endian image, into one image
 * in memory with a table of its sections, decodes records from that image and writes records back
 * as CSV. A load ends in ParseCsv, which builds the image line by line, or in LoadImage, which
 * copies it and checks its framing. Both fill m_Image and m_Sections, and the decoders work from
 * these two, so a load has to succeed before decoding. The writers append to m_Csv and do not
 * touch the image. Failures return -1 or false, many with a text in m_ErrorText; the process-wide
 * text behind the C entry is separate.
 */
#include "ConfigFileParser.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "QeltFrame.h"
#include "PathText.h"
#include "TextConv.h"

namespace qelt::cfg {
namespace {

// One text for the whole process, apart from the m_ErrorText of each parser. A parser's error
// shows up here when somebody passes it to SetGlobalConfigError.
std::array<wchar_t, CONFIG_ERROR_TEXT_SIZE> g_ConfigError{};

constexpr const wchar_t* kNoError = L"No Error";
constexpr const wchar_t* kLineTooLong = L"Line Too Long";
// The placeholders must match the variadic arguments of SetError and AppendError in number and
// type, which is why callers cast counts and line numbers to int for %d.
constexpr const wchar_t* kUnableToOpen = L"Unable to open file %s.\n";
constexpr const wchar_t* kInvalidFormat = L"Invalid File Format.";
constexpr const wchar_t* kUnexpectedInput = L"CSV File parsing Error Line %d: Unexpected Input Format\n";
constexpr const wchar_t* kTooManySections = L"CSV File parsing Error Line %d: Too many sections (%d)\n";
constexpr const wchar_t* kInvalidDeviceInfoLine = L"Invalid Device Info Subsection Line %d\n";
constexpr const wchar_t* kParseErrorLine = L"Parse error Line %d.\n";
constexpr const wchar_t* kLineNumber = L"Line %d.\n";
constexpr const wchar_t* kInvalidModeName = L"Invalid Mode Name Line %d\n";
constexpr const wchar_t* kFirstLine = L" Line 1";
// Texts of images whose records do not fit their sections.
constexpr const wchar_t* kImageTooLarge = L"CSV File parsing Error Line %d: Configuration too large\n";
constexpr const wchar_t* kInvalidSerialLength = L"Invalid Device Info Serial Number Length %d\n";
constexpr const wchar_t* kInvalidDeviceInfoItem = L"Invalid Device Info Item at offset 0x%x\n";
constexpr const wchar_t* kInvalidModeRecord = L"Invalid Mode Record %d at offset 0x%x\n";
constexpr const wchar_t* kInvalidSectionTable = L"Invalid Section Table.";
constexpr const wchar_t* kInvalidStartupSection = L"Invalid Startup Section: %d entries in %d bytes\n";
// A text the CSV cannot hold: it would read back as other fields or lines.
constexpr const wchar_t* kUnwritableText = L"CSV Write Error: %s holds a comma or a line end\n";
constexpr const wchar_t* kUnwritableModeName = L"CSV Write Error: Name of mode %d holds a comma or a line end\n";

bool HoldsSeparator(std::string_view text) { return text.find_first_of(",\r\n") != std::string_view::npos; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // tolower is undefined for negative values other than EOF, and a plain char of 0x80 or more
    // can be negative, so the bytes go through unsigned char.
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(prefix[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

void SkipBlanks(std::string_view& text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
}

void SkipCommasAndBlanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ',' || IsBlank(text.front()))) text.remove_prefix(1);
}

// Up to the next comma (or the end of the line).
std::string_view TakeField(std::string_view& text) {
  // Without a comma find gives npos, and the minimum turns that into the length of the text. The
  // comma itself stays at the front of the rest, so a second call without removing it yields an
  // empty field.
  const size_t end = std::min(text.find(','), text.size());
  std::string_view field = text.substr(0, end);
  text.remove_prefix(end);
  return field;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hexadecimal number, with or without 0x, after optional blanks; the rest of
// the text stays. Values beyond 32 bits do not scan.
bool ScanHex(std::string_view& text, uint32_t& value) {
  SkipBlanks(text);
  // The prefix goes only when a hex digit follows it. "0x1F" scans as 0x1F, while "0xZ" scans as
  // the number 0 and leaves "xZ" for the caller.
  if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && HexDigit(text[2]) >= 0) {
    text.remove_prefix(2);
  }
  uint64_t v = 0;
  size_t n = 0;
  while (n < text.size() && HexDigit(text[n]) >= 0) {
    v = v << 4 | static_cast<uint64_t>(HexDigit(text[n]));
    // Tested after each digit, so v holds at most 36 bits and the shift cannot lose any.
    // "1FFFFFFFF" fails at its ninth digit, while leading zeros do no harm.
    if (v > UINT32_MAX) return false;
    ++n;
  }
  // Without a digit the value stays as it was, but the text may already have lost its blanks, so
  // callers give up on the line instead of trying another format.
  if (n == 0) return false;
  text.remove_prefix(n);
  value = static_cast<uint32_t>(v);
  return true;
}

// A signed decimal number; negative values are the 32-bit patterns that "%d"
// writes for values of 2^31 and more.
bool ScanDecimal(std::string_view& text, uint32_t& value) {
  SkipBlanks(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  uint64_t v = 0;
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    v = v * 10 + static_cast<uint64_t>(text[n] - '0');
    // The magnitude may reach 2^31 after a minus sign and 2^32 - 1 otherwise, so both the signed
    // and the unsigned spelling of a 32-bit value are accepted.
    if (v > (negative ? uint64_t{1} << 31 : uint64_t{UINT32_MAX})) return false;
    ++n;
  }
  if (n == 0) return false;
  text.remove_prefix(n);
  // The subtraction is unsigned and wraps by definition: "-1" gives 0xFFFFFFFF and "-2147483648"
  // gives 0x80000000.
  value = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
  return true;
}

// Deleter for unique_ptr, which does not call it for a null pointer; early returns in
// LoadNamedFile therefore close the file without further code.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

void ClearGlobalConfigError() { g_ConfigError.fill(L'\0'); }

void SetGlobalConfigError(const wchar_t* pText) {
  g_ConfigError.fill(L'\0');
  // wcsncpy adds no terminator to a text it cuts. The zero fill above and the one character held
  // back keep the text terminated. A null text just clears it.
  if (pText != nullptr) std::wcsncpy(g_ConfigError.data(), pText, g_ConfigError.size() - 1);
}

// Meant to run before DecodeDeviceInfo, which overwrites the fields that have an item in the
// section and leaves the others at these defaults. It also adds binning entries behind the count
// it finds, so the record has to start fresh.
void SetDeviceInfoDefaults(config_device_info_t& info) {
  info = config_device_info_t{};
  info.uiMaxImageWidth = CONFIG_DEFAULT_MAX_WIDTH;
  info.uiMaxImageHeight = CONFIG_DEFAULT_MAX_HEIGHT;
  info.uiPixelDepths = CONFIG_DEFAULT_PIXEL_DEPTHS;
  info.uiRowScanTime = CONFIG_DEFAULT_ROW_SCAN_TIME;
  info.uiHorizontalInversion = CONFIG_DEFAULT_INVERSION;
  info.uiVerticalInversion = CONFIG_DEFAULT_INVERSION;
  info.uiRowDummyPixels = CONFIG_DEFAULT_ROW_DUMMY_PIXELS;
  info.uiFrameRefRows = CONFIG_DEFAULT_FRAME_REF_ROWS;
  info.uiBlackLevelMax = CONFIG_DEFAULT_BLACK_LEVEL_MAX;
  info.uiBlackSunMax = CONFIG_DEFAULT_BLACK_SUN_MAX;
}

// Reads 16 bytes in the order ReadRegisters appends them: device id, register, value, mask. The
// length is not checked here; ReadModeRecords and ReadStartupEntries check it for the entries they
// hand out.
config_reg_t LoadRegisterEntry(const uint8_t* p) {
  return config_reg_t{LoadBE32(p), LoadBE32(p + 4), LoadBE32(p + 8), LoadBE32(p + 12)};
}

// The image buffer is made as an image is loaded or written (Fits), sized by
// what it holds rather than by the largest image a camera takes.
CConfigFileParser::CConfigFileParser() { FormatWide(m_ErrorText.data(), m_ErrorText.size(), kNoError); }

CConfigFileParser::~CConfigFileParser() = default;

// Drops what the old buffer held and leaves the new one uninitialised. m_uiImageLength is not
// touched, so the caller has to set it afterwards. Unlike Fits, a failed allocation throws here,
// before the capacity is changed.
void CConfigFileParser::Allocate(uint32_t uiCapacity) {
  m_Image = std::make_unique_for_overwrite<uint8_t[]>(uiCapacity);
  m_uiImageCapacity = uiCapacity;
}

// Replaces the text that was there; AppendError keeps it and adds to it.
void CConfigFileParser::SetError(const wchar_t* pFormat, ...) {
  va_list args;
  va_start(args, pFormat);
  FormatTextV(m_ErrorText.data(), m_ErrorText.size(), pFormat, args);
  va_end(args);
}

void CConfigFileParser::AppendError(const wchar_t* pFormat, ...) {
  // The new text starts on the old terminator and gets the room that is left. ReadLine sets the
  // cause and its callers use this to add the place.
  const size_t used = std::wcslen(m_ErrorText.data());
  va_list args;
  va_start(args, pFormat);
  FormatTextV(m_ErrorText.data() + used, m_ErrorText.size() - used, pFormat, args);
  va_end(args);
}

// Makes room for uiBytes more bytes without changing the image length. Growing moves the buffer
// and frees the old one, so pointers into m_Image are void afterwards; code that comes back to a
// header later keeps its offset instead.
bool CConfigFileParser::Fits(size_t uiBytes) {
  // Length never exceeds capacity, so the difference cannot wrap, whereas a sum of length and
  // request could.
  if (uiBytes <= m_uiImageCapacity - m_uiImageLength) return true;
  // The image grows up to CONFIG_IMAGE_CAPACITY (or the size of an image
  // loaded whole), keeping what it holds.
  const uint32_t uiLimit = std::max(CONFIG_IMAGE_CAPACITY, m_uiImageCapacity);
  if (uiBytes > uiLimit - m_uiImageLength) return false;
  // Doubling keeps the number of copies low. With 0x1000 bytes held in a buffer of 0x1000, a
  // request for 16 gives max(0x1010, 0x2000, 0x1000) = 0x2000, which the next line caps at the
  // limit.
  const uint64_t uiWanted = std::max<uint64_t>({m_uiImageLength + uiBytes, uint64_t{m_uiImageCapacity} * 2, 0x1000});
  const auto uiCapacity = static_cast<uint32_t>(std::min<uint64_t>(uiWanted, uiLimit));
  // The nothrow form turns a lack of memory into false, with the old buffer and its contents still
  // in place.
  std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[uiCapacity]);
  if (!grown) return false;
  if (m_uiImageLength != 0) std::memcpy(grown.get(), m_Image.get(), m_uiImageLength);
  m_Image = std::move(grown);
  m_uiImageCapacity = uiCapacity;
  return true;
}

// Adds the bytes whole or not at all. The source must not lie inside m_Image, because growing
// would free it before the copy.
bool CConfigFileParser::AppendBytes(const void* pData, size_t uiBytes) {
  if (!Fits(uiBytes)) {
    SetError(kImageTooLarge, static_cast<int>(m_uiLineCounter));
    return false;
  }
  // An empty piece may come with a null pointer, which memcpy does not allow even for a size of
  // zero.
  if (uiBytes != 0) std::memcpy(m_Image.get() + m_uiImageLength, pData, uiBytes);
  m_uiImageLength += static_cast<uint32_t>(uiBytes);
  return true;
}

bool CConfigFileParser::AppendWord(uint32_t uiValue) {
  uint8_t bytes[4];
  StoreBE32(bytes, uiValue);
  return AppendBytes(bytes, sizeof bytes);
}

// ---- Reading lines ---------------------------------------------------------------

int CConfigFileParser::ReadLine() {
  // A line ends at a line feed, a carriage return or both (files saved on
  // any system); a CR followed by LF is one line end.
  const auto lineEnd = [this](size_t at) { return m_pInput[at] == '\n' || m_pInput[at] == '\r'; };
  // Leaves the next line with content in m_Line and its length in m_iLineLength. Zero means the
  // input has ended, -1 that the line is too long; loops over m_iLineLength > 0 stop on both. In
  // file form, comment lines and rows of nothing but commas and blanks are passed over.
  for (;;) {
    // Blanks and line ends before the line; in files a comment runs to the line's end.
    while (m_uiInputPos < m_uiInputLength) {
      const char c = static_cast<char>(m_pInput[m_uiInputPos]);
      if (c == '\n' || (c == '\r' && (m_uiInputPos + 1 >= m_uiInputLength || m_pInput[m_uiInputPos + 1] != '\n'))) {
        ++m_uiLineFeeds;
      } else if (m_bFileForm && (c == '"' || c == '#')) {
        while (m_uiInputPos < m_uiInputLength && !lineEnd(m_uiInputPos)) ++m_uiInputPos;
        // The line end stays in the input for the next turn, which counts it; otherwise later line
        // numbers would be too low.
        continue;
      } else if (!IsBlank(c) && c != '\r') {
        break;
      }
      ++m_uiInputPos;
    }
    // Fixed before the line is taken, so messages name the line now in the buffer, counted from 1.
    m_uiLineCounter = m_uiLineFeeds + 1;
    size_t length = 0;
    while (m_uiInputPos + length < m_uiInputLength && !lineEnd(m_uiInputPos + length)) ++length;
    // The terminator needs a place too, so a line as long as the buffer is refused. The position
    // stays at the start of the line, and another call would fail on it again.
    if (length >= CONFIG_LINE_BUFFER_SIZE) {
      m_Line[0] = '\0';
      SetError(kLineTooLong);
      m_iLineLength = -1;
      return -1;
    }
    if (length != 0) std::memcpy(m_Line.data(), m_pInput + m_uiInputPos, length);
    m_Line[length] = '\0';
    m_uiInputPos += length;
    const bool atEnd = m_uiInputPos >= m_uiInputLength;
    bool blank = length == 0;
    if (m_bFileForm && !blank) {
      // A row such as ",,,," separates nothing in a file and counts as blank. In text that is not
      // in file form it is returned like other lines.
      blank = std::all_of(m_Line.begin(), m_Line.begin() + static_cast<ptrdiff_t>(length),
                          [](char c) { return c == ',' || IsBlank(c); });
    }
    // A blank row in the middle is passed over; one that ends the input is reported as length 0,
    // the sign for the end.
    if (blank && !atEnd) continue;
    if (blank) length = 0;
    m_iLineLength = static_cast<int>(length);
    return m_iLineLength;
  }
}

CConfigFileParser::LineKind CConfigFileParser::ClassifyLine() const {
  const std::string_view line(m_Line.data(), m_iLineLength > 0 ? static_cast<size_t>(m_iLineLength) : 0);
  // The key is matched first, so the substr below cannot start beyond the end. What follows the
  // section name is not looked at, which lets trailing commas pass.
  if (line.size() < 9 || !StartsWithNoCase(line, kCsvSectionKey)) return kKindOther;
  const std::string_view name = line.substr(kCsvSectionKey.size());
  if (StartsWithNoCase(name, kCsvSectionModes)) return kKindModes;
  if (StartsWithNoCase(name, kCsvSectionStartup)) return kKindStartup;
  if (StartsWithNoCase(name, kCsvSectionDeviceInfo)) return kKindDeviceInfo;
  return kKindOther;
}

// ---- Loading ---------------------------------------------------------------------

int CConfigFileParser::LoadFile(const wchar_t* pPath) {
  // Returns before anything is cleared: the configuration loaded earlier and the error text stay.
  if (pPath == nullptr) return -1;
  return LoadNamedFile(kvrx::WideToUtf8(kvrx::WideField(pPath)), pPath);
}

int CConfigFileParser::LoadFile(const std::string& path) { return LoadNamedFile(path, PathForDisplay(path).c_str()); }

int CConfigFileParser::LoadNamedFile(const std::string& path, const wchar_t* pShown) {
  // Cleared before the file is opened, so a failed load does not leave the sections of the
  // previous one to be decoded. pShown serves the messages alone.
  m_Sections.clear();
  m_uiImageLength = 0;

  std::unique_ptr<std::FILE, FileCloser> file(kvrx::OpenRegularFile(path, false));
  if (!file) {
    SetError(kUnableToOpen, pShown);
    return -1;
  }
  // The whole file, bounded: a configuration is a few kilobytes.
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
    // Tested before the chunk is added, so the buffer never holds more than CONFIG_FILE_MAX bytes
    // however long the file is.
    if (bytes.size() + got > CONFIG_FILE_MAX) {
      SetError(kInvalidFormat);
      return -1;
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  // fread returns 0 both at the end and on a read error. Without this test a file read halfway
  // would be parsed as if it were complete.
  if (std::ferror(file.get())) {
    SetError(kUnableToOpen, pShown);
    return -1;
  }
  file.reset();
  return LoadFileBytes(bytes.data(), bytes.size());
}

int CConfigFileParser::LoadFileBytes(const uint8_t* pBytes, size_t uiLength) {
  if (pBytes == nullptr && uiLength > 0) return -1;
  m_Sections.clear();
  m_uiImageLength = 0;
  if (uiLength > CONFIG_FILE_MAX) {
    SetError(kInvalidFormat);
    return -1;
  }
  // Works on a copy, so the source may even lie in m_Image, which both ways of loading overwrite.
  const std::vector<uint8_t> bytes =
      uiLength != 0 ? std::vector<uint8_t>(pBytes, pBytes + uiLength) : std::vector<uint8_t>();

  // CSV when the first line (after a possible byte-order mark) is a section line.
  m_pInput = bytes.data();
  m_uiInputLength = bytes.size();
  m_uiInputPos = 0;
  m_uiLineFeeds = 0;
  m_bFileForm = true;
  // The trial read below runs on binary images as well and may leave "Line Too Long" behind. The
  // text is put back once the kind of file is known.
  const std::array<wchar_t, CONFIG_ERROR_TEXT_SIZE> errorBefore = m_ErrorText;
  const int iFirst = ReadLine();
  size_t uiCsvStart = SIZE_MAX;
  if (iFirst > 0 && ClassifyLine() != kKindOther) {
    uiCsvStart = 0;
  } else if (iFirst >= 4) {
    // A byte-order mark before the section line.
    std::memmove(m_Line.data(), m_Line.data() + 3, static_cast<size_t>(iFirst) - 3 + 1);
    m_iLineLength = iFirst - 3;
    if (ClassifyLine() != kKindOther) uiCsvStart = 3;
  }
  m_ErrorText = errorBefore;
  // The input pointer refers to the local copy, which ends with this call.
  m_pInput = nullptr;
  if (uiCsvStart != SIZE_MAX) {
    const int iResult = ParseCsv(bytes.data() + uiCsvStart, bytes.size() - uiCsvStart, true);
    return iResult;
  }
  if (bytes.size() > m_uiImageCapacity) {
    Allocate(static_cast<uint32_t>(bytes.size()));
  }
  if (!LoadImage(bytes.data(), static_cast<uint32_t>(bytes.size()))) return -1;
  return static_cast<int>(m_uiImageLength);
}

// Text from memory is not in file form: quotes, # and rows of commas have no special meaning. A
// negative length counts as empty, and empty text fails in ParseCsv for want of a first line.
int CConfigFileParser::LoadCsvText(const uint8_t* pText, int iLength) {
  if (pText == nullptr && iLength > 0) return -1;
  return ParseCsv(pText, iLength > 0 ? static_cast<size_t>(iLength) : 0, false);
}

bool CConfigFileParser::LoadImage(const uint8_t* pData, uint32_t uiLength) {
  m_Sections.clear();
  // At least four bytes are needed to read the magic number below; the full header length is
  // checked in BuildSectionTable.
  if (pData == nullptr || uiLength <= 3 || uiLength > CONFIG_FILE_MAX) {
    m_uiImageLength = 0;
    return false;
  }
  if (uiLength > m_uiImageCapacity) Allocate(uiLength);
  // memmove allows pData to point into the image itself. On the failures that follow, the bytes
  // stay but the section table is empty, so the decoders find nothing.
  std::memmove(m_Image.get(), pData, uiLength);
  m_uiImageLength = uiLength;
  if (LoadBE32(m_Image.get()) != CONFIG_IMAGE_MAGIC) {
    SetError(kInvalidFormat);
    return false;
  }
  if (!BuildSectionTable()) {
    SetError(kInvalidSectionTable);
    return false;
  }
  return true;
}

// Walks the section headers and records where each section lies. Just the framing is checked;
// whether a payload makes sense is left to the decoder of its type. Each failure empties the
// table, so a part of it is never seen.
bool CConfigFileParser::BuildSectionTable() {
  m_Sections.clear();
  if (m_uiImageLength < CONFIG_IMAGE_HEADER_SIZE) return false;
  const uint32_t uiCount = LoadBE32(m_Image.get() + 4);
  // Added in 64 bits because the stored length may be near 2^32. The sum must match the image
  // length exactly, so neither a cut image nor extra bytes at its end pass.
  const uint64_t ullEnd = uint64_t{CONFIG_IMAGE_HEADER_SIZE} + LoadBE32(m_Image.get() + 8);
  if (ullEnd != m_uiImageLength) return false;
  uint64_t at = CONFIG_IMAGE_HEADER_SIZE;
  while (at < ullEnd) {
    if (ullEnd - at < CONFIG_SECTION_HEADER_SIZE || m_Sections.size() >= CONFIG_SECTION_MAX) {
      m_Sections.clear();
      return false;
    }
    const uint8_t* p = m_Image.get() + at;
    // The offset is that of the section header, counted from the start of the image; readers add
    // CONFIG_SECTION_HEADER_SIZE to reach the payload.
    ConfigSectionEntry entry{LoadBE32(p), LoadBE32(p + 4), LoadBE32(p + 8), static_cast<uint32_t>(at)};
    // The room left is compared by subtraction, which the test above keeps from wrapping. It also
    // bounds the step at the end of the loop to ullEnd.
    if (ullEnd - at - CONFIG_SECTION_HEADER_SIZE < entry.uiPayloadLength) {
      m_Sections.clear();
      return false;
    }
    m_Sections.push_back(entry);
    at += CONFIG_SECTION_HEADER_SIZE + uint64_t{entry.uiPayloadLength};
  }
  if (at != ullEnd || m_Sections.size() != uiCount) {
    m_Sections.clear();
    return false;
  }
  return true;
}

// ---- CSV parsing -----------------------------------------------------------------

int CConfigFileParser::ParseCsv(const uint8_t* pText, size_t uiLength, bool bFileForm) {
  m_Sections.clear();
  m_uiLineCounter = 0;
  m_pInput = pText;
  m_uiInputLength = pText != nullptr ? uiLength : 0;
  m_uiInputPos = 0;
  m_uiLineFeeds = 0;
  m_bFileForm = bFileForm;
  m_uiImageLength = 0;
  // Clears the input pointer on every way out, since the text belongs to the caller and may be
  // gone after the call.
  struct InputReset {
    CConfigFileParser& self;
    ~InputReset() { self.m_pInput = nullptr; }
  } reset{*this};

  const uint8_t header[CONFIG_IMAGE_HEADER_SIZE] = {};
  // Holds the place of the image header with zeros. Count and total length are known at the end,
  // where the three words are filled in.
  if (!AppendBytes(header, sizeof header)) return -1;
  if (ReadLine() <= 0) {
    AppendError(kFirstLine);
    return -1;
  }
  uint32_t uiTotal = 0;
  // No line is read in this loop head: each section reader stops at the first line it does not
  // take and leaves it in the buffer for the next turn.
  while (m_iLineLength > 0) {
    const LineKind eKind = ClassifyLine();
    // Also the place where a misspelt item or register line surfaces, when its reader has taken it
    // for the end of the section.
    if (eKind == kKindOther) {
      SetError(kUnexpectedInput, static_cast<int>(m_uiLineCounter));
      return -1;
    }
    // Checked before the section is read, so the table never overflows.
    if (m_Sections.size() >= CONFIG_SECTION_MAX) {
      SetError(kTooManySections, static_cast<int>(m_uiLineCounter), static_cast<int>(CONFIG_SECTION_MAX));
      return -1;
    }
    const uint32_t uiHeaderAt = m_uiImageLength;
    // Takes the section header from the zeros of the image header, so CONFIG_SECTION_HEADER_SIZE
    // must not exceed CONFIG_IMAGE_HEADER_SIZE.
    if (!AppendBytes(header, CONFIG_SECTION_HEADER_SIZE)) return -1;
    uint32_t uiItems = 0;
    bool ok = false;
    if (eKind == kKindDeviceInfo) {
      ok = ReadDeviceInfo(uiItems);
    } else if (eKind == kKindModes) {
      ok = ReadModes(uiItems);
    } else {
      // ReadRegisters starts with the line in the buffer, which is still the section line here.
      // The other two readers move on by themselves.
      if (ReadLine() < 0) {
        AppendError(kLineNumber, static_cast<int>(m_uiLineCounter));
        return -1;
      }
      ok = ReadRegisters(uiItems);
    }
    if (!ok) return -1;
    // What was appended since the section began, less its header. Two startup registers of four
    // words each give a payload of 32 bytes and an item count of 2.
    const uint32_t uiPayload = m_uiImageLength - uiHeaderAt - CONFIG_SECTION_HEADER_SIZE;
    // Taken after the section was read, since reading it may have moved the buffer.
    uint8_t* p = m_Image.get() + uiHeaderAt;
    // The line kind is stored as the section type and later compared with SectionType, so the
    // numbers of the two enumerations must agree.
    StoreBE32(p, static_cast<uint32_t>(eKind));
    StoreBE32(p + 4, uiItems);
    StoreBE32(p + 8, uiPayload);
    m_Sections.push_back({static_cast<uint32_t>(eKind), uiItems, uiPayload, uiHeaderAt});
    uiTotal += uiPayload + CONFIG_SECTION_HEADER_SIZE;
  }
  if (m_iLineLength < 0) return -1;
  StoreBE32(m_Image.get(), CONFIG_IMAGE_MAGIC);
  StoreBE32(m_Image.get() + 4, static_cast<uint32_t>(m_Sections.size()));
  StoreBE32(m_Image.get() + 8, uiTotal);
  return static_cast<int>(m_uiImageLength);
}

bool CConfigFileParser::ReadDeviceInfo(uint32_t& uiItems) {
  for (;;) {
    if (ReadLine() < 0) {
      AppendError(m_bFileForm ? kParseErrorLine : kLineNumber, static_cast<int>(m_uiLineCounter));
      return false;
    }
    std::string_view line(m_Line.data(), static_cast<size_t>(m_iLineLength));
    size_t lead = 0, commas = 0;
    while (lead < line.size() && (line[lead] == ',' || IsBlank(line[lead]))) commas += line[lead++] == ',';
    // An item line has exactly one leading comma. A section line has none and ends the section, as
    // does a line with two or more, or the end of the input. The line stays in the buffer.
    if (line.empty() || commas != 1) return true;
    if (!ParseDeviceInfoLine(line.substr(lead))) {
      if (m_bFileForm) SetError(kInvalidDeviceInfoLine, static_cast<int>(m_uiLineCounter));
      return false;
    }
    ++uiItems;
  }
}

bool CConfigFileParser::ParseDeviceInfoLine(std::string_view line) {
  // Type and serial number share a line and are stored without a tag: type, length, then the
  // bytes. "DeviceType=0x1A,SerialNumber=AB12" gives 0x1A, 4 and "AB12", 12 bytes.
  // DecodeDeviceInfo expects them at the start of the payload, so this line has to come first in
  // its section.
  if (StartsWithNoCase(line, kCsvDeviceTypeKey)) {
    line.remove_prefix(kCsvDeviceTypeKey.size());
    uint32_t uiType = 0;
    if (!ScanHex(line, uiType)) return false;
    SkipBlanks(line);
    if (line.empty() || line.front() != ',') return false;
    line.remove_prefix(1);
    SkipBlanks(line);
    if (!StartsWithNoCase(line, kCsvSerialKey)) return false;
    line.remove_prefix(kCsvSerialKey.size());
    std::string_view serial = TakeField(line);
    // A longer serial number is cut without an error. DecodeDeviceInfo refuses lengths above the
    // same limit.
    serial = serial.substr(0, CONFIG_SERIAL_MAX);
    // The room for the whole record is secured first, so the three appends cannot stop halfway.
    if (!Fits(8 + serial.size())) return false;
    return AppendWord(uiType) && AppendWord(static_cast<uint32_t>(serial.size())) &&
           AppendBytes(serial.data(), serial.size());
  }
  for (const TagInfo& tag : kDeviceInfoTags) {
    // The first key that begins the line wins; if one key is the start of another, the longer one
    // has to stand earlier in the table.
    if (!StartsWithNoCase(line, tag.key)) continue;
    line.remove_prefix(tag.key.size());
    if (tag.eBase == ValueBase::Text) {
      std::string_view text = TakeField(line);
      text = text.substr(0, CONFIG_PRODUCT_NAME_MAX);
      if (!Fits(8 + text.size())) return false;
      return AppendWord(tag.uiTag) && AppendWord(static_cast<uint32_t>(text.size())) &&
             AppendBytes(text.data(), text.size());
    }
    // The number is scanned from the front of the field and what follows it up to the comma is
    // ignored. The item becomes tag, length 4 and value, 12 bytes.
    std::string_view field = TakeField(line);
    uint32_t uiValue = 0;
    const bool scanned = tag.eBase == ValueBase::Hex ? ScanHex(field, uiValue) : ScanDecimal(field, uiValue);
    if (!scanned) return false;
    return AppendWord(tag.uiTag) && AppendWord(4) && AppendWord(uiValue);
  }
  return false;
}

bool CConfigFileParser::ReadModes(uint32_t& uiItems) {
  if (ReadLine() < 0) {
    AppendError(kLineNumber, static_cast<int>(m_uiLineCounter));
    return false;
  }
  while (m_iLineLength > 0) {
    if (ClassifyLine() != kKindOther) return true;
    std::string_view line(m_Line.data(), static_cast<size_t>(m_iLineLength));
    // A line that is not a Name line ends the section without an error. The view is what gets
    // shortened here, so m_Line is still whole when ParseCsv judges it.
    if (line.front() != ',') return true;
    line.remove_prefix(1);
    SkipBlanks(line);
    if (!StartsWithNoCase(line, kCsvNameKey)) return true;
    line.remove_prefix(kCsvNameKey.size());
    SkipBlanks(line);
    const size_t comma = line.find(',');
    // The name needs a comma behind it, must not be empty and must keep to the limit. Its length
    // goes into a single byte of the record, so the limit may not exceed 255.
    if (line.empty() || line.front() == ',' || comma == std::string_view::npos || comma > CONFIG_MODE_NAME_MAX) {
      SetError(kInvalidModeName, static_cast<int>(m_uiLineCounter));
      return false;
    }
    const std::string_view name = line.substr(0, comma);
    const uint32_t uiRecordAt = m_uiImageLength;
    // The first byte is the name length; the register count at +1 and the byte count at +5 stay
    // zero until the registers are read. A mode "Std" with two registers ends up with 3, 2 and 32,
    // then the name and the entries.
    const uint8_t recordHeader[CONFIG_MODE_HEADER_SIZE] = {static_cast<uint8_t>(name.size())};
    if (!AppendBytes(recordHeader, sizeof recordHeader) || !AppendBytes(name.data(), name.size())) return false;
    if (ReadLine() < 0) {
      AppendError(kLineNumber, static_cast<int>(m_uiLineCounter));
      return false;
    }
    uint32_t uiRegisters = 0;
    if (!ReadRegisters(uiRegisters)) return false;
    // Goes through the offset kept above, because the appended registers may have moved the
    // buffer. Skipped registers are not in the count.
    StoreBE32(m_Image.get() + uiRecordAt + 1, uiRegisters);
    StoreBE32(m_Image.get() + uiRecordAt + 5, uiRegisters * CONFIG_REGISTER_ENTRY_SIZE);
    ++uiItems;
  }
  return true;
}

namespace {

bool ParseRegisterLine(std::string_view line, config_reg_t& reg) {
  uint32_t* fields[] = {&reg.uiDeviceId, &reg.uiRegister, &reg.uiValue, &reg.uiMask};
  const std::string_view keys[] = {kCsvDeviceIdKey, kCsvRegisterKey, kCsvValueKey, kCsvMaskKey};
  // The four fields must come in this order, with no limit on the commas and blanks before each.
  // That lets the deeper-indented lines of modes and those of the startup section share this code.
  // Text after the mask is ignored, and on failure reg may be half filled.
  for (size_t i = 0; i < 4; ++i) {
    SkipCommasAndBlanks(line);
    if (!StartsWithNoCase(line, keys[i])) return false;
    line.remove_prefix(keys[i].size());
    if (!ScanHex(line, *fields[i])) return false;
  }
  return true;
}

}  // namespace

// Register lines from the line in the buffer on; the first other line stays there.
bool CConfigFileParser::ReadRegisters(uint32_t& uiItems) {
  while (m_iLineLength > 0) {
    config_reg_t reg{};
    if (!ParseRegisterLine(std::string_view(m_Line.data(), static_cast<size_t>(m_iLineLength)), reg)) return true;
    // Entries with this device id, register and a mask from the minimum up are read but neither
    // stored nor counted, so they do not appear in the image or in CSV written from it.
    const bool skipped = reg.uiDeviceId == CONFIG_SKIPPED_DEVICE_ID && reg.uiRegister == CONFIG_SKIPPED_REGISTER &&
                         reg.uiMask >= CONFIG_SKIPPED_MASK_MIN;
    if (!skipped) {
      if (!AppendWord(reg.uiDeviceId) || !AppendWord(reg.uiRegister) || !AppendWord(reg.uiValue) ||
          !AppendWord(reg.uiMask)) {
        return false;
      }
      ++uiItems;
    }
    if (ReadLine() < 0) {
      AppendError(kLineNumber, static_cast<int>(m_uiLineCounter));
      return false;
    }
  }
  return true;
}

// ---- Decoding --------------------------------------------------------------------

const ConfigSectionEntry* CConfigFileParser::FirstSection(SectionType eType) const {
  // The first section of the type wins; later ones of the same type are not seen by callers of
  // this function. The pointer is valid until the table changes.
  for (const auto& entry : m_Sections) {
    if (entry.uiType == static_cast<uint32_t>(eType)) return &entry;
  }
  return nullptr;
}

// Fills info from the first device info section. Fields without an item keep their value, and
// after a failure the fields decoded so far stay changed, so the record is to be used only when 0
// comes back.
int CConfigFileParser::DecodeDeviceInfo(config_device_info_t& info) {
  const ConfigSectionEntry* pEntry = FirstSection(SectionType::DeviceInfo);
  if (pEntry == nullptr) return -1;
  const uint8_t* p = m_Image.get() + pEntry->uiOffset + CONFIG_SECTION_HEADER_SIZE;
  const uint32_t uiPayload = pEntry->uiPayloadLength;
  // Eight bytes hold the device type and the length of the serial number, which are read without a
  // further test.
  if (uiPayload < 8) {
    SetError(kInvalidDeviceInfoItem, pEntry->uiOffset + CONFIG_SECTION_HEADER_SIZE);
    return -1;
  }
  info.uiDeviceType = LoadBE32(p);
  const uint32_t uiSerial = LoadBE32(p + 4);
  // Emptied before the length is checked, so a refused section does not leave the previous serial
  // number in the record.
  info.uiSerialNumberLength = 0;
  info.cSerialNumber[0] = L'\0';
  if (uiSerial > CONFIG_SERIAL_MAX || uiSerial > uiPayload - 8) {
    SetError(kInvalidSerialLength, static_cast<int>(uiSerial));
    return -1;
  }
  info.uiSerialNumberLength = uiSerial;
  kvrx::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(p + 8), uiSerial), info.cSerialNumber,
                   std::size(info.cSerialNumber));
  // Each item must lie whole inside the payload; the cursor only moves forward.
  uint32_t at = 8 + uiSerial;
  // The cursor never passes the end of the payload, so this unsigned difference cannot wrap. With
  // a serial number of 4 characters it starts at 12; one numeric item of 12 bytes takes it to 24.
  while (uiPayload - at >= CONFIG_ITEM_HEADER_SIZE) {
    const uint32_t uiTag = LoadBE32(p + at);
    const uint32_t uiLength = LoadBE32(p + at + 4);
    const uint8_t* pValue = p + at + CONFIG_ITEM_HEADER_SIZE;
    if (uiLength > uiPayload - at - CONFIG_ITEM_HEADER_SIZE) {
      SetError(kInvalidDeviceInfoItem, pEntry->uiOffset + CONFIG_SECTION_HEADER_SIZE + at);
      return -1;
    }
    // An unknown tag gives null, and the item is stepped over by its length.
    const TagInfo* pTag = FindTag(uiTag);
    // A number needs four bytes. A longer item is accepted, and its first four bytes count.
    if (pTag != nullptr && pTag->eBase != ValueBase::Text && uiLength < 4) {
      SetError(kInvalidDeviceInfoItem, pEntry->uiOffset + CONFIG_SECTION_HEADER_SIZE + at);
      return -1;
    }
    const uint32_t uiValue = pTag != nullptr && uiLength >= 4 ? LoadBE32(pValue) : 0;
    if (pTag != nullptr) {
      switch (pTag->eFact) {
        case DeviceFact::UsbProductId:
          // Keeps the low 8 bits: 0x1234 becomes 0x34.
          info.ucUsbProductId = static_cast<uint8_t>(uiValue);
          break;
        case DeviceFact::ProductName:
          // The recorded length is the one in the image, which may be larger than the text kept in
          // cProductName. It must not serve as an index into that array; CutText limits it before
          // use.
          info.uiProductNameLength = uiLength;
          kvrx::Utf8ToWide(
              std::string_view(reinterpret_cast<const char*>(pValue), std::min(uiLength, CONFIG_PRODUCT_NAME_MAX)),
              info.cProductName, std::size(info.cProductName));
          break;
        case DeviceFact::MaxPixelWidth:
          info.uiMaxImageWidth = uiValue;
          break;
        case DeviceFact::MaxPixelHeight:
          info.uiMaxImageHeight = uiValue;
          break;
        case DeviceFact::PixelDepths:
          info.uiPixelDepths = uiValue;
          break;
        case DeviceFact::RowScanTime:
          info.uiRowScanTime = uiValue;
          break;
        case DeviceFact::Binning:
          // May occur several times, each adding an entry. Those beyond CONFIG_BINNING_MAX are
          // dropped without an error.
          if (info.uiBinningTableCount < CONFIG_BINNING_MAX) info.uiBinningTable[info.uiBinningTableCount++] = uiValue;
          break;
        case DeviceFact::HorizontalInversion:
          info.uiHorizontalInversion = uiValue;
          break;
        case DeviceFact::VerticalInversion:
          info.uiVerticalInversion = uiValue;
          break;
        case DeviceFact::RowDummyPixels:
          info.uiRowDummyPixels = uiValue;
          break;
        case DeviceFact::FrameRefRows:
          info.uiFrameRefRows = uiValue;
          break;
        case DeviceFact::BlackLevelMax:
          info.uiBlackLevelMax = uiValue;
          break;
        case DeviceFact::BlackSunMax:
          info.uiBlackSunMax = uiValue;
          break;
      }
    }
    at += CONFIG_ITEM_HEADER_SIZE + uiLength;
  }
  // A tail too short for an item header is not an item.
  if (at != uiPayload) {
    SetError(kInvalidDeviceInfoItem, pEntry->uiOffset + CONFIG_SECTION_HEADER_SIZE + at);
    return -1;
  }
  return 0;
}

int CConfigFileParser::ReadModeRecords(uint32_t uiEntry, std::vector<ModeRecordView>& records) {
  // The records are views into m_Image: the next load, or growth of the buffer, leaves them
  // dangling. After a failure the list is empty.
  records.clear();
  if (uiEntry >= m_Sections.size()) return -1;
  const ConfigSectionEntry& entry = m_Sections[uiEntry];
  if (entry.uiType != static_cast<uint32_t>(SectionType::Modes)) return -1;
  const uint32_t uiStart = entry.uiOffset + CONFIG_SECTION_HEADER_SIZE;
  const uint8_t* p = m_Image.get() + uiStart;
  const uint64_t ullPayload = entry.uiPayloadLength;
  uint64_t at = 0;
  // Every record holds at least its header and one name byte: a count the
  // payload cannot hold fails before anything is reserved.
  if (uint64_t{entry.uiItems} * (CONFIG_MODE_HEADER_SIZE + 1) > ullPayload) {
    SetError(kInvalidModeRecord, static_cast<int>(entry.uiItems), uiStart);
    return -1;
  }
  records.reserve(entry.uiItems);
  for (uint32_t i = 0; i < entry.uiItems; ++i) {
    const uint64_t left = ullPayload - at;
    const uint8_t* pRecord = p + at;
    bool valid = left >= CONFIG_MODE_HEADER_SIZE;
    uint32_t uiCount = 0, uiBytes = 0, uiName = 0;
    if (valid) {
      uiName = pRecord[0];
      uiCount = LoadBE32(pRecord + 1);
      uiBytes = LoadBE32(pRecord + 5);
      // The product is formed in 64 bits. In 32 bits a count of 0x10000001 times 16 would wrap to
      // 16 and match a record with a single register.
      valid = uiName != 0 && uint64_t{uiCount} * CONFIG_REGISTER_ENTRY_SIZE == uiBytes &&
              uint64_t{CONFIG_MODE_HEADER_SIZE} + uiName + uiBytes <= left;
    }
    if (!valid) {
      SetError(kInvalidModeRecord, static_cast<int>(i), static_cast<uint32_t>(uiStart + at));
      records.clear();
      return -1;
    }
    // The entries follow the name directly, so they may start at an odd address. They are to be
    // read with LoadRegisterEntry, not through a pointer to config_reg_t.
    records.push_back({std::string_view(reinterpret_cast<const char*>(pRecord + CONFIG_MODE_HEADER_SIZE), uiName),
                       uiCount, pRecord + CONFIG_MODE_HEADER_SIZE + uiName});
    at += CONFIG_MODE_HEADER_SIZE + uiName + uiBytes;
  }
  // The records must use up the payload; bytes left behind the last one make the whole section
  // invalid.
  if (at != ullPayload) {
    SetError(kInvalidModeRecord, static_cast<int>(entry.uiItems), static_cast<uint32_t>(uiStart + at));
    records.clear();
    return -1;
  }
  return 0;
}

int CConfigFileParser::FindModeRecord(uint32_t uiIndex, uint32_t& uiOffset) {
  const ConfigSectionEntry* pEntry = FirstSection(SectionType::Modes);
  if (pEntry == nullptr || uiIndex >= pEntry->uiItems) return -1;
  std::vector<ModeRecordView> records;
  // Reads the whole section although one record is wanted, since a record's place follows from the
  // lengths of those before it. On success there is one record per item, so the index checked
  // above is in range.
  if (ReadModeRecords(static_cast<uint32_t>(pEntry - m_Sections.data()), records) < 0) return -1;
  // The name starts right behind the record header, so going back by the header size gives the
  // record's offset from the start of the image.
  uiOffset = static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(records[uiIndex].name.data()) - m_Image.get()) -
             CONFIG_MODE_HEADER_SIZE;
  return 0;
}

int CConfigFileParser::ReadStartupEntries(uint32_t uiEntry, const uint8_t*& pEntries, uint32_t& uiCount) {
  if (uiEntry >= m_Sections.size()) return -1;
  const ConfigSectionEntry& entry = m_Sections[uiEntry];
  // Unlike a mode section, this payload is bare entries, so count times entry size must match it
  // exactly. The section type is not checked here; the caller has to pick a startup entry.
  if (uint64_t{entry.uiItems} * CONFIG_REGISTER_ENTRY_SIZE != entry.uiPayloadLength) {
    SetError(kInvalidStartupSection, static_cast<int>(entry.uiItems), static_cast<int>(entry.uiPayloadLength));
    return -1;
  }
  // Points into m_Image and lasts no longer than that buffer. With a count of zero there is
  // nothing to read behind it.
  pEntries = m_Image.get() + entry.uiOffset + CONFIG_SECTION_HEADER_SIZE;
  uiCount = entry.uiItems;
  return 0;
}

// ---- Writing CSV -----------------------------------------------------------------

bool CConfigFileParser::AppendText(std::string_view text) {
  // This bound makes the single enlargement below sufficient: a text shorter than CONFIG_CSV_CHUNK
  // fits into one more chunk.
  if (text.size() >= CONFIG_CSV_CHUNK) return false;
  if (m_Csv.capacity() - m_Csv.size() < text.size()) m_Csv.reserve(m_Csv.capacity() + CONFIG_CSV_CHUNK);
  m_Csv.append(text);
  return true;
}

namespace {

template <typename... Args>
std::string Format(const char* pFormat, Args... args) {
  // Room for a register line of four full 32-bit fields (72 characters): a
  // shorter buffer cut the mask off lines with large device ids or registers.
  char buffer[128];
  const int n = std::snprintf(buffer, sizeof buffer, pFormat, args...);
  // snprintf returns the length it would have liked, not what it wrote: a result of 300 means 127
  // characters in the buffer. A negative result gives an empty string.
  return std::string(buffer, n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1) : 0);
}

std::string RegisterFields(const config_reg_t& reg) {
  // Names and order are those ParseRegisterLine insists on, so a written line can be read back.
  return Format("DeviceID=0x%X,Register=0x%X,Value=0x%08X,Mask=0x%08X", reg.uiDeviceId, reg.uiRegister, reg.uiValue,
                reg.uiMask);
}

// Appends the pieces in order. Written out instead of "," + body + tail: at -O3
// GCC 12 takes the insert that operator+ does at the front of a string for a
// memcpy that may overlap (a false -Wrestrict).
std::string Line(std::string_view lead, std::string_view body, std::string_view tail) {
  std::string text;
  text.reserve(lead.size() + body.size() + tail.size());
  text.append(lead).append(body).append(tail);
  return text;
}

// A text of the record cut at its recorded length when that is shorter than
// the limit, else at the limit; the cut is made in the record.
void CutText(wchar_t* pText, size_t uiRoom, uint32_t uiRecorded, size_t uiLimit) {
  // With a limit of 32 and a text of 40 characters, a recorded length of 20 cuts at 20 and one of
  // 50 at 32. A text within the limit is left alone whatever its recorded length. The index lies
  // inside the array because the measured length is above the limit.
  if (wcsnlen(pText, uiRoom) > uiLimit) pText[std::min<size_t>(uiRecorded, uiLimit)] = L'\0';
}

}  // namespace

// Shortens the two texts in the caller's record, not just in the CSV.
int CConfigFileParser::WriteDeviceInfoSection(config_device_info_t& info) {
  CutText(info.cSerialNumber, std::size(info.cSerialNumber), info.uiSerialNumberLength, CONFIG_CSV_SERIAL_MAX);
  CutText(info.cProductName, std::size(info.cProductName), info.uiProductNameLength, CONFIG_CSV_PRODUCT_NAME_MAX);
  const std::string serial = kvrx::WideToUtf8(kvrx::WideField(info.cSerialNumber, std::size(info.cSerialNumber)));
  const std::string productName = kvrx::WideToUtf8(kvrx::WideField(info.cProductName, std::size(info.cProductName)));
  // Done before anything is appended, so this failure leaves m_Csv unchanged. The product name
  // matters only if it has a recorded length, as it is not written otherwise.
  if (HoldsSeparator(serial) || (info.uiProductNameLength != 0 && HoldsSeparator(productName))) {
    SetError(kUnwritableText, HoldsSeparator(serial) ? L"SerialNumber" : L"ProductName");
    return -1;
  }
  const std::string tail(kCsvDeviceInfoTail);
  std::string text = std::string(kCsvSectionKey) + std::string(kCsvSectionDeviceInfo) + std::string(kCsvSectionTail);
  text += Line(",", Format("DeviceType=0x%X,SerialNumber=", info.uiDeviceType), serial);
  text += kCsvSerialTail;
  if (!AppendText(text)) return -1;
  // The leading comma is the single one by which ReadDeviceInfo recognises an item line.
  const auto line = [&](const std::string& body) { return AppendText(Line(",", body, tail)); };
  if (info.ucUsbProductId != 0 && !line(Format("USBPID=0x%X", info.ucUsbProductId))) return -1;
  if (info.uiProductNameLength != 0 && !line("ProductName=" + productName)) return -1;
  // Base and key must agree with kDeviceInfoTags: a decimal 16 scanned as hexadecimal would come
  // back as 0x16, and "0x10" scanned as decimal as 0. Values from 2^31 up are printed negative,
  // which ScanDecimal takes back.
  if (!line(Format("MaxPixelWidth=%d", info.uiMaxImageWidth)) ||
      !line(Format("MaxPixelHeight=%d", info.uiMaxImageHeight)) ||
      !line(Format("PixelDepths=0x%X", info.uiPixelDepths)) || !line(Format("RowScanTime=%d", info.uiRowScanTime))) {
    return -1;
  }
  // The count comes from the caller's record and is capped to keep the loop within the table.
  const uint32_t uiBinning = std::min(info.uiBinningTableCount, CONFIG_BINNING_MAX);
  for (uint32_t i = 0; i < uiBinning; ++i) {
    if (!line(Format("Binning=0x%X", info.uiBinningTable[i]))) return -1;
  }
  if (!line(Format("HorizontalInversion=%d", info.uiHorizontalInversion)) ||
      !line(Format("VerticalInversion=%d", info.uiVerticalInversion)) ||
      !line(Format("RowDummyPixels=0x%X", info.uiRowDummyPixels)) ||
      !line(Format("FrameRefRows=0x%X", info.uiFrameRefRows)) ||
      !line(Format("BlackLevelMax=%d", info.uiBlackLevelMax)) || !line(Format("BlackSunMax=%d", info.uiBlackSunMax))) {
    return -1;
  }
  return 0;
}

int CConfigFileParser::WriteModesSection(const config_mode_t* pModes, uint32_t uiCount) {
  // Without modes the section is left out and the call succeeds, whereas WriteStartupSection
  // writes its section line even for an empty list.
  if (pModes == nullptr || uiCount == 0) return 0;
  if (!AppendText(std::string(kCsvSectionKey) + std::string(kCsvSectionModes) + std::string(kCsvSectionTail))) {
    return -1;
  }
  for (uint32_t i = 0; i < uiCount; ++i) {
    const config_mode_t& mode = pModes[i];
    const std::string name = kvrx::WideToUtf8(kvrx::WideField(
        mode.mode.cModeName, std::min<size_t>(std::size(mode.mode.cModeName), CONFIG_CSV_MODE_NAME_MAX)));
    if (HoldsSeparator(name)) {
      // The mode number in the message counts from 0. The section line and earlier modes are
      // already in m_Csv by then, so the text is incomplete after this failure.
      SetError(kUnwritableModeName, static_cast<int>(i));
      return -1;
    }
    if (!AppendText(",Name=" + name + std::string(kCsvDeviceInfoTail))) return -1;
    // A mode without a register list still keeps its Name line.
    if (mode.pRegisters == nullptr) continue;
    for (uint32_t r = 0; r < mode.uiRegisterCount; ++r) {
      if (!AppendText(std::string(kCsvModeRegisterLead) + RegisterFields(mode.pRegisters[r]) + "\n")) return -1;
    }
  }
  return 0;
}

int CConfigFileParser::WriteStartupSection(const config_reg_t* pEntries, uint32_t uiCount) {
  if (!AppendText(std::string(kCsvSectionKey) + std::string(kCsvSectionStartup) + std::string(kCsvSectionTail))) {
    return -1;
  }
  // A null list yields a section with no entries, whatever the count says.
  if (pEntries == nullptr) return 0;
  for (uint32_t i = 0; i < uiCount; ++i) {
    if (!AppendText(Line(",", RegisterFields(pEntries[i]), kCsvStartupRegisterTail))) return -1;
  }
  return 0;
}

}  // namespace qelt::cfg

// ---- The C entry ---------------------------------------------------------------------

QELT_API int QELTCam_GetConfigError(wchar_t* pBuffer, uint32_t uiCount) {
  if (pBuffer == nullptr || uiCount == 0) return -1;
  // uiCount is in characters, not bytes, and the whole buffer is written. These zeros also supply
  // the terminator, which wcsncpy leaves out when it cuts a text.
  std::fill(pBuffer, pBuffer + uiCount, L'\0');
  // The text and its terminator fit in count - 1 characters.
  const size_t uiRoom = uiCount >= 2 ? uiCount - 2 : 0;
  // For a buffer of 10 characters up to 8 are copied; with 1 or 2 the result is an empty text.
  // Reading does not clear the stored error.
  std::wcsncpy(pBuffer, qelt::cfg::g_ConfigError.data(), uiRoom);
  return 0;
}
