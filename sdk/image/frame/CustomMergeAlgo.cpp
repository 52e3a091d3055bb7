/*
 * Supplies what merge algorithms share: output overhead, offset subtraction and statistics over
 * the image pixels. The piecewise defaults decline, so an algorithm that merges in pieces has to
 * override that whole group. AddMergedRows reads the geometry from m_MetaData and passes it to the
 * static AddImagePixelStatistics, which also serves the whole-image overload that feeds
 * m_MergedStats.
 */
#include "CustomMergeAlgo.h"

#include <algorithm>
#include <cstring>

namespace kvrx {

void MergeOutputOverhead(uint32_t format, uint64_t pixelCount, uint32_t bitsPerPixel, uint32_t metaDataLength,
                         int* headerBytes, int* paddingBytes) {
  int header = 0;
  int padding = 0;
  if (format == kMergeFormatTiff) {
    header = kTiffHeaderBytes + static_cast<int>(metaDataLength);
  } else if (format == kMergeFormatFits) {
    header = kFitsHeaderBytes;
    // Rounds bits up to whole bytes. 1,000 pixels of 16 bits make 2,000 bytes and so 880 of
    // padding; data that already fills its blocks gets none, not a whole extra block.
    const uint64_t dataBytes = (pixelCount * bitsPerPixel + 7) / 8;
    const uint64_t rest = dataBytes % kFitsBlockBytes;
    padding = rest == 0 ? 0 : static_cast<int>(kFitsBlockBytes - rest);
  }
  if (headerBytes) *headerBytes = header;
  if (paddingBytes) *paddingBytes = padding;
}

}  // namespace kvrx

// Takes the meta-data length from m_MetaData, so the record must be in place first. An unknown
// format yields zeros and still returns 0.
int CCustomMergeAlgo::GetOutputOverhead(uint32_t eMergeFormat, uint64_t pixelCount, uint32_t bitsPerPixel,
                                        int* headerBytes, int* paddingBytes) {
  kvrx::MergeOutputOverhead(eMergeFormat, pixelCount, bitsPerPixel, m_MetaData.MetadataLength, headerBytes,
                            paddingBytes);
  return 0;
}

void CCustomMergeAlgo::SetMergeStartRowOffset(uint32_t) {}

bool CCustomMergeAlgo::MergesInPieces() const { return false; }

int64_t CCustomMergeAlgo::BeginPieces(uint64_t) { return -1; }

void CCustomMergeAlgo::MergePiece(const uint16_t*, const uint16_t*, uint8_t*, uint64_t, uint64_t) const {}

void CCustomMergeAlgo::EndPieces(uint8_t*, uint64_t) {}

uint64_t CCustomMergeAlgo::MergedRowPixels() const {
  uint32_t W = 0, H = 0;
  m_MetaData.GetFrameSizeBinned(&W, &H);
  return W;
}

void CCustomMergeAlgo::AddMergedRows(const uint8_t* pixels, uint64_t pixelCount, uint64_t firstRow, uint64_t endRow,
                                     CImageStatistics& stats) const {
  uint32_t W = 0, H = 0, w = 0, h = 0, pre = 0, post = 0, preRows = 0, postRows = 0;
  m_MetaData.GetFrameSizeBinned(&W, &H);
  m_MetaData.GetImageSizeBinned(&w, &h);
  m_MetaData.GetRowReferencePixelsBinned(&pre, &post);
  m_MetaData.GetReferenceRowsBinned(&preRows, &postRows);
  if (W != 0) AddImagePixelStatistics(pixels, pixelCount, W, w, h, pre, preRows, firstRow, endRow, stats);
}

void CCustomMergeAlgo::GetHardwareMergeEnables(hw_merge_enables_t* out) const {
  if (out) *out = m_MergeEnables;
}

void CCustomMergeAlgo::SetHardwareMergeEnables(const hw_merge_enables_t& enables) { m_MergeEnables = enables; }

void CCustomMergeAlgo::SubtractOffsetFrame(uint16_t* image, uint32_t width, uint32_t height, CImageStatistics& stats,
                                           bool highGain) {
  const uint16_t* offset = highGain ? m_pHighOffsetFrame : m_pLowOffsetFrame;
  // Checked before the reset, so without an offset frame the statistics already gathered stay as
  // they are.
  if (image == nullptr || offset == nullptr) return;
  stats.Reset();
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint64_t at = uint64_t{y} * width + x;
      // Clamped before the narrowing: 100 - 120 gives 0, where a plain 16-bit difference would
      // wrap to 65516.
      const uint16_t v = image[at] > offset[at] ? static_cast<uint16_t>(image[at] - offset[at]) : 0;
      image[at] = v;
      stats.Add(v, x, y);
    }
  }
}

void CCustomMergeAlgo::AddImagePixelStatistics(const uint8_t* out, uint64_t pixelCount, uint32_t frameWidth,
                                               uint32_t imageWidth, uint32_t imageHeight, uint32_t preRefPixels,
                                               uint32_t preRefRows) {
  // The range ends at the last image row, so the clipping in the shared version cuts nothing here.
  AddImagePixelStatistics(out, pixelCount, frameWidth, imageWidth, imageHeight, preRefPixels, preRefRows, 0,
                          uint64_t{preRefRows} + imageHeight, m_MergedStats);
}

void CCustomMergeAlgo::AddImagePixelStatistics(const uint8_t* out, uint64_t pixelCount, uint32_t frameWidth,
                                               uint32_t imageWidth, uint32_t imageHeight, uint32_t preRefPixels,
                                               uint32_t preRefRows, uint64_t firstRow, uint64_t endRow,
                                               CImageStatistics& stats) {
  // Clips the band to image rows. With 4 reference rows before 100 image rows, band [0, 50) counts
  // rows 4 to 49 and band [50, 200) rows 50 to 103, so adjoining bands count no row twice.
  const uint64_t first = std::max<uint64_t>(firstRow, preRefRows);
  const uint64_t end = std::min<uint64_t>(endRow, uint64_t{preRefRows} + imageHeight);
  // Merged pixels may follow a header of odd length, so out can start at an odd address; such rows
  // are read pixel by pixel through memcpy.
  const bool aligned = reinterpret_cast<uintptr_t>(out) % alignof(uint16_t) == 0;
  for (uint64_t row = first; row < end; ++row) {
    const uint64_t at = row * frameWidth + preRefPixels;
    // A buffer shorter than the frame ends the loop at the first row starting past it, and the row
    // it cuts through counts only the pixels present.
    if (at >= pixelCount) break;
    const uint64_t count = std::min<uint64_t>(imageWidth, pixelCount - at);
    const auto y = static_cast<uint32_t>(row);
    if (aligned) {
      // Positions are those of the full frame: x starts at preRefPixels and y includes the leading
      // reference rows.
      stats.AddRow(reinterpret_cast<const uint16_t*>(out) + at, count, preRefPixels, y);
      continue;
    }
    for (uint64_t x = 0; x < count; ++x) {
      uint16_t v;
      std::memcpy(&v, out + 2 * (at + x), 2);
      stats.Add(v, static_cast<uint32_t>(preRefPixels + x), y);
    }
  }
}
