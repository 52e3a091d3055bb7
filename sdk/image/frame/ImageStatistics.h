// Statistics of one unpacked 16-bit image: histogram, mean, deviation, mode,
// mid-range, display cuts and the places of the first maximum and minimum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kavrixcore.h"

class CImageStatistics {
 public:
  static constexpr uint32_t kBins = 65536;
  // The caller's histograms end one entry short: the bin of 65535 stays here.
  static constexpr uint32_t kCopiedBins = 65535;

  CImageStatistics();
  ~CImageStatistics();
  CImageStatistics(const CImageStatistics&) = delete;
  CImageStatistics& operator=(const CImageStatistics&) = delete;

  void Reset();
  void Add(uint16_t value, uint32_t x, uint32_t y);
  // Adds count pixels of row y at columns x, x + 1, ... in memory order.
  void AddRow(const uint16_t* pixels, uint64_t count, uint32_t x, uint32_t y);
  // Adds count pixels of row y at columns x, x + 1, ... taken from the end of
  // the run backwards (the row was written mirrored).
  void AddRowReversed(const uint16_t* pixels, uint64_t count, uint32_t x, uint32_t y);
  // Adds what another accumulator gathered from other rows, as if they had
  // been added here: both took their rows in increasing y, and no row (y) is
  // in both. The order of merges does not change the result.
  void Merge(CImageStatistics& other);
  void Finish();
  // Copies the results (and, when the block has a histogram, up to
  // kCopiedBins of its entries) into a caller's block.
  void CopyTo(image_stats_t* out) const;

  uint32_t Count() const { return m_uiCount; }
  // The count of a value (once finished).
  uint32_t Bin(uint32_t value) const { return value < kBins ? m_Histogram[value] : 0; }
  double Mean() const { return m_dMean; }
  double StdDev() const { return m_dStdDev; }

 private:
  // Rows are counted in kStripes histograms of 16-bit counters, pixel i of a
  // row in stripe i % kStripes, so that neighbouring pixels of one value do
  // not wait for each other and a narrow image's counts stay in the first
  // cache level. They are added into the 32-bit histogram before any counter
  // could overflow, and by Finish.
  static constexpr uint32_t kStripes = 2;
  static constexpr uint32_t kStripeLimit = 0xFFFF;
  // Stripes lie a little more than a histogram apart: counters of nearby
  // values in different stripes would otherwise share their low address bits
  // and look like one location to the load and store queues.
  static constexpr uint32_t kStripeStride = kBins + 2048 + 16;
  static constexpr size_t kCountsBytes =
      size_t{kBins} * sizeof(uint32_t) + size_t{kStripeStride} * kStripes * sizeof(uint16_t);

  // The first pixels of an image are counted straight into the histogram:
  // the stripes pay off only once many pixels share their flush, a pass over
  // every value they hold.
  static constexpr uint32_t kDirectPixels = 1u << 16;

  template <int Step>
  void DoAddRow(const uint16_t* first, uint64_t count, uint32_t x, uint32_t y);
  // Counts a row whose values lie in [lo, hi] into the stripes.
  void CountInStripes(const uint16_t* run, uint64_t count, uint16_t lo, uint16_t hi);
  void FlushStripes();
  // Clears every count the image reached; the others are clear already.
  void ClearCounts();

  struct ReturnCounts {
    void operator()(uint32_t* p) const;
  };

  const double m_dLowerFraction = 0.05;
  const double m_dUpperFraction = 0.001;
  uint32_t m_uiLowCut = 0;
  uint32_t m_uiHighCut = 0;
  double m_dMean = 0;
  double m_dMidRange = 0;
  double m_dMode = 0;
  double m_dStdDev = 0;
  // Integer counts keep the increments cheap and the sums exact. One cleared
  // block holds the histogram and, behind it, the stripes; it goes back
  // cleared for the next accumulator (see ImageStatistics.cpp).
  std::unique_ptr<uint32_t[], ReturnCounts> m_Counts;
  uint32_t* m_Histogram = nullptr;
  uint16_t* m_Stripes = nullptr;
  uint32_t m_uiStripePending = 0;   // most counts any stripe counter holds
  uint32_t m_uiStripeMin = 0xFFFF;  // values the stripes hold lie in [min, max]
  uint32_t m_uiStripeMax = 0;
  uint32_t m_uiCount = 0;
  double m_dSum = 0;
  double m_dSumSquares = 0;
  uint32_t m_uiMaxValue = 0;
  uint32_t m_uiMaxX = 0;
  uint32_t m_uiMaxY = 0;
  uint32_t m_uiMinValue = 0xFFFF;
  uint32_t m_uiMinX = 0;
  uint32_t m_uiMinY = 0;
};
