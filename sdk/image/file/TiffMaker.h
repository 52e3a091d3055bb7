// Single-strip, uncompressed, 16-bit grey TIFF images that carry the frame's
// meta-data block between a fixed 656-byte header area and the pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "FileFormatSizes.h"
#include "MetaData.h"

namespace kvrx {

inline constexpr uint32_t kTiffMaxEntries = 31;
inline constexpr uint32_t kTiffFirstFreeOffset = 400;

inline constexpr uint16_t kTiffByte = 1;
inline constexpr uint16_t kTiffAscii = 2;
inline constexpr uint16_t kTiffShort = 3;
inline constexpr uint16_t kTiffLong = 4;
inline constexpr uint16_t kTiffRational = 5;

struct TiffEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  uint32_t value = 0;  // the value itself, or the offset of the values
  // Values given with the entry (host order, written in the file's order):
  // in the entry when they fit in 4 bytes, else at value.
  std::unique_ptr<uint8_t[]> data;
  uint32_t dataSize = 0;
};

}  // namespace kvrx

class CTiffMaker {
 public:
  CTiffMaker();
  virtual ~CTiffMaker();
  CTiffMaker(const CTiffMaker&) = delete;
  CTiffMaker& operator=(const CTiffMaker&) = delete;

  // Inserts in tag order (never ahead of the first entry); count values of the
  // entry's type are copied from data when given. 0, or -1 when full.
  int AddEntry(const kvrx::TiffEntry& entry, const void* pData, uint32_t uiCount);
  // Updates the entry of the tag (type, count 1, value) or adds one; -1 for
  // ASCII and RATIONAL.
  int SetEntry(uint16_t usTag, uint16_t usType, uint32_t uiValue);
  void Clear();

  // Writes the header area and the re-encoded meta-data block into out; the
  // pixel offset (656 + MetadataLength), or -1.
  int BuildHeader(uint8_t* pOut, uint32_t uiSize, CMetaData& record, bool bBigEndian);
  // One TIFF file: 656 + MetadataLength on success, -1 on failure.
  int WriteFile(const std::string& path, const uint16_t* pPixels, CMetaData& record);

  uint32_t GetEntryCount() const { return m_uiCount; }
  const kvrx::TiffEntry& GetEntry(uint32_t uiIndex) const { return m_Entries[uiIndex]; }

 private:
  void DoAddBaseEntries(uint32_t uiMetadataLength);
  int DoBuildDirectory(CMetaData& record);
  void DoSerialise(uint8_t* pOut, bool bBigEndian) const;

  kvrx::TiffEntry m_Entries[kvrx::kTiffMaxEntries];
  uint32_t m_uiCount = 0;
  uint32_t m_uiFreeOffset = kvrx::kTiffFirstFreeOffset;
};
