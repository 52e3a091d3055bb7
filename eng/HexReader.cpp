#include "HexReader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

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

// Hex digit values by character, -1 for any other: one look-up a digit on
// the hot path of a 16 MiB image's million lines.
constexpr std::array<int8_t, 256> kHexDigits = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'a' + 10);
  return t;
}();

// Two hex digits at p, or -1.
int HexByte(const char* p) {
  const int hi = kHexDigits[static_cast<uint8_t>(p[0])];
  const int lo = kHexDigits[static_cast<uint8_t>(p[1])];
  return (hi | lo) < 0 ? -1 : hi << 4 | lo;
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
  size_t n = std::strcspn(line, "\r\n");
  // A line longer than the reader takes: its rest would be read as a record of its own.
  if (line[n] == '\0' && n == sizeof line - 1 && !std::feof(pFile)) {
    int c = 0;
    while ((c = std::fgetc(pFile)) != EOF && c != '\n') {
    }
    return HEX_FORMAT_ERROR;
  }
  line[n] = '\0';
  if (n == 0) return HEX_EMPTY_LINE;
  if (n <= 8 || line[0] != ':') return HEX_FORMAT_ERROR;
  const int count = HexByte(line + 1);
  const int addrHi = HexByte(line + 3);
  const int addrLo = HexByte(line + 5);
  const int type = HexByte(line + 7);
  if (count < 0 || addrHi < 0 || addrLo < 0 || type < 0) return HEX_FORMAT_ERROR;
  if (n != 11 + 2 * static_cast<size_t>(count)) return HEX_FORMAT_ERROR;
  unsigned sum = static_cast<unsigned>(count + addrHi + addrLo + type);
  // A bad digit anywhere makes bad negative; checked once after the loop.
  int bad = 0;
  const char* p = line + 9;
  for (int i = 0; i < count; ++i, p += 2) {
    const int hi = kHexDigits[static_cast<uint8_t>(p[0])];
    const int lo = kHexDigits[static_cast<uint8_t>(p[1])];
    bad |= hi | lo;
    const auto b = static_cast<uint8_t>(hi << 4 | lo);
    pRecord->aData[i] = b;
    sum += b;
  }
  if (bad < 0) return HEX_FORMAT_ERROR;
  const int checksum = HexByte(line + 9 + 2 * count);
  if (checksum < 0 || ((sum + static_cast<unsigned>(checksum)) & 0xFF) != 0) return HEX_FORMAT_ERROR;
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
  std::memcpy(pBuffer, s.record.aData + s.uiTaken, n);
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
    std::memcpy(pBuffer + n, r.aData, k);
    n += k;
    s.uiTaken = k;
    if (k < r.uiLength) break;
    s.bPending = false;
  }
  return static_cast<int>(n);
}

}  // namespace qelt
