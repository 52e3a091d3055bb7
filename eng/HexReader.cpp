#include "HexReader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <string_view>

#include "QeltFrame.h"
#include "kavrixcore.h"

namespace qelt {
namespace {

std::atomic<bool> g_console{true};

// What the reader keeps between calls.
struct HexState {
  HexRecord record;
  uint32_t uiBase = 0;
  bool bSegment = false;
  uint32_t uiTaken = 0;  // bytes of record already delivered
  bool bPending = false;
  bool bEnded = false;
  uint32_t uiLine = 0;
};

HexState& State() {
  static HexState state;
  return state;
}

// Byte values of two hex digits, indexed by the two characters as they lie
// in memory; -1 for any pair that is not two digits. One look-up a byte on
// the hot path of a 16 MiB image's million lines.
constexpr char kDigits[] = "0123456789ABCDEFabcdef";

constexpr int DigitValue(char c) { return c <= '9' ? c - '0' : (c <= 'F' ? c - 'A' : c - 'a') + 10; }

constexpr std::array<int16_t, 65536> kHexPairs = [] {
  std::array<int16_t, 65536> t{};
  t.fill(-1);
  for (const char first : std::string_view(kDigits)) {
    for (const char second : std::string_view(kDigits)) {
      const int a = static_cast<uint8_t>(first);
      const int b = static_cast<uint8_t>(second);
      const int key = std::endian::native == std::endian::little ? a | b << 8 : a << 8 | b;
      t[static_cast<size_t>(key)] = static_cast<int16_t>(DigitValue(first) << 4 | DigitValue(second));
    }
  }
  return t;
}();

// Two hex digits at p, or -1.
int HexByte(const char* p) {
  uint16_t key = 0;
  std::memcpy(&key, p, sizeof key);
  return kHexPairs[key];
}

// What ends a line's record: its end, or a line break.
bool IsLineEnd(char c) { return c == '\0' || c == '\r' || c == '\n'; }

// A record's bytes into a block, in words: left to itself the compiler turns
// a copy this short, of a length known only at run time, into a string
// instruction that costs more than the record's parsing.
void CopyData(uint8_t* pTo, const uint8_t* pFrom, uint32_t uiLength) {
  uint32_t i = 0;
  for (; i + 8 <= uiLength; i += 8) std::memcpy(pTo + i, pFrom + i, 8);
  for (; i < uiLength; ++i) pTo[i] = pFrom[i];
}

uint32_t RecordAddress(const HexState& s, const HexRecord& r) {
  return s.bSegment ? s.uiBase * 16 + r.uiAddress : s.uiBase + r.uiAddress;
}

const wchar_t* ResultText(int iResult) {
  switch (iResult) {
    case HEX_READ_ERROR:
      return L"read error";
    case HEX_END_OF_FILE:
      return L"no end record before the end of the file";
    case HEX_EMPTY_LINE:
      return L"empty line";
    default:
      return L"malformed record or bad checksum";
  }
}

void LogRefusal(const wchar_t* pName, uint32_t uiLine, const wchar_t* pReason) {
  KVRXDebug_Write(QELT_LOG_ERROR, L"%s: ERROR: line %d: %s\n", pName, static_cast<int>(uiLine), pReason);
}

// Base and start records: the latest base of either kind applies; a start
// address is only read.
int ApplyAddressRecord(HexState& s, const HexRecord& r, const char* pName) {
  switch (r.uiType) {
    case IHEX_TYPE_SEGMENT_BASE:
    case IHEX_TYPE_LINEAR_BASE:
      if (r.uiLength != 2) return HEX_FORMAT_ERROR;
      s.uiBase = static_cast<uint32_t>(r.aData[0] << 8 | r.aData[1]);
      s.bSegment = r.uiType == IHEX_TYPE_SEGMENT_BASE;
      if (!s.bSegment) s.uiBase <<= 16;
      return HEX_OK;
    case IHEX_TYPE_SEGMENT_START:
    case IHEX_TYPE_LINEAR_START:
      if (r.uiLength != 4) return HEX_FORMAT_ERROR;
      if (r.uiType == IHEX_TYPE_SEGMENT_START) HexConsole("%s: GOT IHEX_TYPE_03!!!!\n", pName);
      return HEX_OK;
    default:
      return HEX_OK;  // other record types are read and passed over
  }
}

// The next record of the file into the state, counting lines.
int ReadNext(HexState& s, std::FILE* pFile) {
  ++s.uiLine;
  return hexReadRecord(&s.record, pFile);
}

}  // namespace

void HexSetConsoleOutput(bool bOn) { g_console = bOn; }

void HexConsole(const char* pFormat, const char* pName) {
  if (!g_console) return;
  std::printf(pFormat, pName);
  std::fflush(stdout);
}

int hexReadRecord(HexRecord* pRecord, std::FILE* pFile) {
  if (pRecord == nullptr || pFile == nullptr) return HEX_NULL_ARGUMENT;
  char line[kHexMaxLine + 2];
  if (std::fgets(line, sizeof line, pFile) == nullptr) return std::ferror(pFile) ? HEX_READ_ERROR : HEX_END_OF_FILE;
  const size_t len = std::strlen(line);
  // A line longer than the reader takes: its rest would be read as a record of its own.
  if (len == sizeof line - 1 && line[len - 1] != '\n' && std::memchr(line, '\r', len) == nullptr && !std::feof(pFile)) {
    int c = 0;
    while ((c = std::fgetc(pFile)) != EOF && c != '\n') {
    }
    return HEX_FORMAT_ERROR;
  }
  // The record ends at the first line break; every character before it must
  // be a digit, so a break or a stray character inside fails the digit checks.
  if (IsLineEnd(line[0])) return HEX_EMPTY_LINE;
  if (len < 11 || line[0] != ':') return HEX_FORMAT_ERROR;
  const int count = HexByte(line + 1);
  const int addrHi = HexByte(line + 3);
  const int addrLo = HexByte(line + 5);
  const int type = HexByte(line + 7);
  if ((count | addrHi | addrLo | type) < 0) return HEX_FORMAT_ERROR;
  const size_t end = 11 + 2 * static_cast<size_t>(count);
  if (end > len || !IsLineEnd(line[end])) return HEX_FORMAT_ERROR;
  unsigned sum = static_cast<unsigned>(count + addrHi + addrLo + type);
  // A bad digit anywhere makes bad negative; checked once after the loop.
  int bad = 0;
  const char* p = line + 9;
  for (int i = 0; i < count; ++i, p += 2) {
    const int b = HexByte(p);
    bad |= b;
    pRecord->aData[i] = static_cast<uint8_t>(b);
    sum += static_cast<unsigned>(b);
  }
  const int checksum = HexByte(p);
  if ((bad | checksum) < 0 || ((sum + static_cast<unsigned>(checksum)) & 0xFF) != 0) return HEX_FORMAT_ERROR;
  pRecord->uiLength = static_cast<uint8_t>(count);
  pRecord->uiAddress = static_cast<uint16_t>(addrHi << 8 | addrLo);
  pRecord->uiType = static_cast<uint8_t>(type);
  pRecord->uiChecksum = static_cast<uint8_t>(checksum);
  return HEX_OK;
}

int hexGetImageInfo(std::FILE* pFile, uint32_t* pStart, uint32_t* pLength, uint32_t* pEntry) {
  return hexScanImage(pFile, pStart, pLength, pEntry, 0, uint64_t{1} << 32);
}

int hexScanImage(std::FILE* pFile, uint32_t* pStart, uint32_t* pLength, uint32_t* pEntry, uint64_t uiOffset,
                 uint64_t uiLimit) {
  static const wchar_t* const kName = L"hexGetImageInfo";
  if (pFile == nullptr || pStart == nullptr || pLength == nullptr || pEntry == nullptr) return HEX_READ_ERROR;
  HexConsole("%s: ENTERED\n", "hexGetImageInfo");
  HexState s;
  uint64_t uiLow = UINT64_MAX;
  uint64_t uiHigh = 0;
  bool bEntry = false;
  uint32_t uiEntry = 0;
  for (;;) {
    const int rc = ReadNext(s, pFile);
    if (rc != HEX_OK) {
      LogRefusal(kName, s.uiLine, ResultText(rc));
      return rc;
    }
    const HexRecord& r = s.record;
    if (r.uiType == IHEX_TYPE_EOF) break;
    if (r.uiType == IHEX_TYPE_DATA) {
      if (r.uiLength == 0) continue;
      const uint64_t uiAddress = RecordAddress(s, r);
      if (uiAddress + r.uiLength + uiOffset > uiLimit) {
        wchar_t reason[96];
        FormatWide(reason, 96, L"data at 0x%llx past the end of the flash (0x%llx)",
                   static_cast<unsigned long long>(uiAddress + uiOffset), static_cast<unsigned long long>(uiLimit));
        LogRefusal(kName, s.uiLine, reason);
        return HEX_FORMAT_ERROR;
      }
      uiLow = std::min(uiLow, uiAddress);
      uiHigh = std::max(uiHigh, uiAddress + r.uiLength);
      continue;
    }
    if (ApplyAddressRecord(s, r, "hexGetImageInfo") != HEX_OK) {
      LogRefusal(kName, s.uiLine, L"address record of a wrong length");
      return HEX_FORMAT_ERROR;
    }
    if (r.uiType == IHEX_TYPE_SEGMENT_START || r.uiType == IHEX_TYPE_LINEAR_START) {
      bEntry = true;
      uiEntry = static_cast<uint32_t>(r.aData[0]) << 24 | static_cast<uint32_t>(r.aData[1]) << 16 |
                static_cast<uint32_t>(r.aData[2]) << 8 | r.aData[3];
    }
  }
  if (uiLow == UINT64_MAX) uiLow = uiHigh = 0;
  if (uiHigh - uiLow > UINT32_MAX) {
    LogRefusal(kName, s.uiLine, L"image spans more than 4 GiB");
    return HEX_FORMAT_ERROR;
  }
  *pStart = static_cast<uint32_t>(uiLow);
  *pLength = static_cast<uint32_t>(uiHigh - uiLow);
  *pEntry = bEntry ? uiEntry : *pStart;
  return HEX_OK;
}

int hexInitializeGetData(std::FILE* pFile) {
  if (pFile == nullptr) return HEX_NULL_ARGUMENT;
  HexState& s = State();
  s = HexState();
  std::rewind(pFile);
  for (;;) {
    const int rc = ReadNext(s, pFile);
    if (rc != HEX_OK) return rc;
    const HexRecord& r = s.record;
    if (r.uiType == IHEX_TYPE_EOF) {
      s.bEnded = true;
      return HEX_OK;
    }
    if (r.uiType == IHEX_TYPE_DATA) {
      if (r.uiLength == 0) continue;
      s.bPending = true;
      return HEX_OK;
    }
    if (ApplyAddressRecord(s, r, "hexInitializeGetData") != HEX_OK) return HEX_FORMAT_ERROR;
  }
}

int hexGetDataRecord(std::FILE* pFile, uint8_t* pBuffer, uint32_t uiBlockSize, uint32_t* pAddress) {
  if (pFile == nullptr || pBuffer == nullptr || pAddress == nullptr || uiBlockSize == 0) return HEX_NULL_ARGUMENT;
  HexState& s = State();
  // The last block ended with a record taken whole: on to the next data record.
  while (!s.bPending && !s.bEnded) {
    const int rc = ReadNext(s, pFile);
    if (rc != HEX_OK) return rc;
    const HexRecord& r = s.record;
    if (r.uiType == IHEX_TYPE_EOF) {
      s.bEnded = true;
    } else if (r.uiType == IHEX_TYPE_DATA) {
      s.bPending = r.uiLength > 0;
      s.uiTaken = 0;
    } else if (ApplyAddressRecord(s, r, "hexGetDataRecord") != HEX_OK) {
      return HEX_FORMAT_ERROR;
    }
  }
  if (!s.bPending) return 0;
  // The pending record's untaken bytes start the block.
  uint32_t n = std::min<uint32_t>(s.record.uiLength - s.uiTaken, uiBlockSize);
  *pAddress = RecordAddress(s, s.record) + s.uiTaken;
  CopyData(pBuffer, s.record.aData + s.uiTaken, n);
  s.uiTaken += n;
  if (s.uiTaken < s.record.uiLength) return static_cast<int>(n);
  s.bPending = false;
  while (n < uiBlockSize) {
    const int rc = ReadNext(s, pFile);
    if (rc != HEX_OK) return rc;
    const HexRecord& r = s.record;
    if (r.uiType == IHEX_TYPE_EOF) {
      s.bEnded = true;
      break;
    }
    if (r.uiType != IHEX_TYPE_DATA) {
      if (ApplyAddressRecord(s, r, "hexGetDataRecord") != HEX_OK) return HEX_FORMAT_ERROR;
      continue;
    }
    if (r.uiLength == 0) continue;
    s.bPending = true;
    s.uiTaken = 0;
    // A record elsewhere ends the block and starts the next.
    if (RecordAddress(s, r) != *pAddress + n) break;
    const uint32_t k = std::min<uint32_t>(r.uiLength, uiBlockSize - n);
    CopyData(pBuffer + n, r.aData, k);
    n += k;
    s.uiTaken = k;
    if (k < r.uiLength) break;
    s.bPending = false;
  }
  return static_cast<int>(n);
}

}  // namespace qelt
