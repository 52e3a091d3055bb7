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

  // A merge in pieces, for a caller that makes the low and high images band
  // by band and merges each piece while its rows are still in the core's
  // cache, where MergesInPieces says so (else MergeFrames takes whole
  // images). BeginPieces checks the images as MergeFrames does and gives the
  // offset of the merged pixels in out, or -1 when it refuses them (the merge
  // has failed). MergePiece then merges pixels [first, first + count) into
  // those pixels on the calling thread, for any number of pieces at once, and
  // EndPieces lays out the rest of out: out is what MergeFrames makes. The
  // statistics of the merged pixels are the caller's to gather (AddMergedRows).
  virtual bool MergesInPieces() const;
  virtual int64_t BeginPieces(uint64_t pixelCount);
  virtual void MergePiece(const uint16_t* low, const uint16_t* high, uint8_t* pixels, uint64_t first,
                          uint64_t count) const;
  virtual void EndPieces(uint8_t* out, uint64_t pixelCount);
  // Adds the image pixels of frame rows [firstRow, endRow) of merged pixels
  // (16 bits, host order, pixelCount of them) to stats, as a merge with
  // statistics counts them (none when the record has no frame width).
  void AddMergedRows(const uint8_t* pixels, uint64_t pixelCount, uint64_t firstRow, uint64_t endRow,
                     CImageStatistics& stats) const;
  // The merged image's rows: of the record's binned frame width.
  uint64_t MergedRowPixels() const;
  // True when an offset frame is held: the images change between unpack and merge.
  bool HasOffsetFrames() const { return m_pLowOffsetFrame != nullptr || m_pHighOffsetFrame != nullptr; }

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
