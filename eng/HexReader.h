// Intel HEX input: one record a line, read and checked by hand, and the data
// delivered as contiguous blocks. The reader's state is process-wide, as its
// users (flash programming, conversion) take it in turn.
#pragma once

#include <cstdint>
#include <cstdio>

namespace qelt {

enum HexResult : int {
  HEX_OK = 0,
  HEX_READ_ERROR = -1,
  HEX_END_OF_FILE = -2,
  HEX_FORMAT_ERROR = -3,
  HEX_NULL_ARGUMENT = -4,
  HEX_EMPTY_LINE = -5,
};

enum HexType : uint8_t {
  IHEX_TYPE_DATA = 0,
  IHEX_TYPE_EOF = 1,
  IHEX_TYPE_SEGMENT_BASE = 2,
  IHEX_TYPE_SEGMENT_START = 3,
  IHEX_TYPE_LINEAR_BASE = 4,
  IHEX_TYPE_LINEAR_START = 5,
};

constexpr uint32_t kHexMaxLine = 767;
constexpr uint32_t kHexBlockSize = 256;
constexpr uint32_t kHexDataFlashBlockSize = 264;

struct HexRecord {
  uint16_t uiAddress = 0;
  uint8_t uiLength = 0;
  uint8_t uiType = 0;
  uint8_t uiChecksum = 0;
  uint8_t aData[255] = {};
};

// One line into record: 0, or a HexResult.
int hexReadRecord(HexRecord* pRecord, std::FILE* pFile);

// Scans from the current position to the end record: lowest address, span
// and entry (the start when the file names none).
int hexGetImageInfo(std::FILE* pFile, uint32_t* pStart, uint32_t* pLength, uint32_t* pEntry);
// The same, refusing every data byte whose address plus uiOffset reaches
// uiLimit; each refusal is logged with its line number and reason.
int hexScanImage(std::FILE* pFile, uint32_t* pStart, uint32_t* pLength, uint32_t* pEntry, uint64_t uiOffset,
                 uint64_t uiLimit);

// Rewinds to the first data record.
int hexInitializeGetData(std::FILE* pFile);
// The next block of at most uiBlockSize contiguous bytes and its address:
// its size, 0 at the end of the data, or a HexResult.
int hexGetDataRecord(std::FILE* pFile, uint8_t* pBuffer, uint32_t uiBlockSize, uint32_t* pAddress);

// The reader's lines on standard output; tests turn them off.
void HexSetConsoleOutput(bool bOn);
void HexConsole(const char* pFormat, const char* pName);

}  // namespace qelt
