// Base of every merge algorithm: the record of the frame being merged, the
// statistics of the merged image, the merge settings and the room a merge
// output format puts around the merged pixels.
#pragma once

#include <cstdint>

#include "FileFormatSizes.h"
#include "ImageStatistics.h"
#include "MetaData.h"
#include "kavrixcore.h"

namespace kvrx {

inline constexpr uint32_t kMergeFormatTiff = 1;
inline constexpr uint32_t kMergeFormatFits = 2;
inline constexpr int kTiffHeaderBytes = static_cast<int>(kTiffHeaderArea);
inline constexpr int kFitsHeaderBytes = static_cast<int>(kFitsHeaderSize);
inline constexpr uint64_t kFitsBlockBytes = kFitsBlockSize;

// Header and padding bytes of a merge output format for pixelCount pixels of
// bitsPerPixel bits: TIFF 656 + the meta-data length, FITS its header and the
// padding of the data to whole blocks, anything else none.
void MergeOutputOverhead(uint32_t format, uint64_t pixelCount, uint32_t bitsPerPixel, uint32_t metaDataLength,
                         int* headerBytes, int* paddingBytes);

}  // namespace kvrx

class CCustomMergeAlgo {
 public:
  CCustomMergeAlgo() = default;
  CCustomMergeAlgo(const CCustomMergeAlgo&) = delete;
  CCustomMergeAlgo& operator=(const CCustomMergeAlgo&) = delete;
  virtual ~CCustomMergeAlgo() = default;

  virtual int GetOutputOverhead(uint32_t eMergeFormat, uint64_t pixelCount, uint32_t bitsPerPixel, int* headerBytes,
                                int* paddingBytes);
  virtual int MergeFrames(const uint16_t* low, const uint16_t* high, uint8_t* out, uint64_t pixelCount) = 0;
  virtual void SetMergeStartRowOffset(uint32_t rows);

  void GetHardwareMergeEnables(hw_merge_enables_t* out) const;
  void SetHardwareMergeEnables(const hw_merge_enables_t& enables);

  // Replaces each pixel by max(pixel - offset, 0) and gathers its statistics
  // anew, when an offset frame of that gain is held; otherwise does nothing.
  void SubtractOffsetFrame(uint16_t* image, uint32_t width, uint32_t height, CImageStatistics& stats, bool highGain);

  void SetStatisticsEnable(bool enable) { m_bStatistics = enable; }
  bool GetStatisticsEnable() const { return m_bStatistics; }
  CImageStatistics& MergedStatistics() { return m_MergedStats; }
  void GetMergedStatistics(image_stats_t* out) const { m_MergedStats.CopyTo(out); }

  CMetaData& MetaData() { return m_MetaData; }
  const CMetaData& MetaData() const { return m_MetaData; }

 protected:
  // Adds the merged pixels in out (16 bits, host order) to the merged
  // statistics: only image pixels count, each at its place in the frame of
  // frameWidth pixels a row.
  void AddImagePixelStatistics(const uint8_t* out, uint64_t pixelCount, uint32_t frameWidth, uint32_t imageWidth,
                               uint32_t imageHeight, uint32_t preRefPixels, uint32_t preRefRows);
  // The same for the frame rows [firstRow, endRow) alone, into stats: rows
  // taken in order, band after band, add up to the whole.
  static void AddImagePixelStatistics(const uint8_t* out, uint64_t pixelCount, uint32_t frameWidth, uint32_t imageWidth,
                                      uint32_t imageHeight, uint32_t preRefPixels, uint32_t preRefRows,
                                      uint64_t firstRow, uint64_t endRow, CImageStatistics& stats);

  CMetaData m_MetaData;
  bool m_bStatistics = false;
  CImageStatistics m_MergedStats;
  bool m_bBigEndian = false;
  hw_merge_enables_t m_MergeEnables{};
  const uint16_t* m_pLowOffsetFrame = nullptr;
  const uint16_t* m_pHighOffsetFrame = nullptr;
};
