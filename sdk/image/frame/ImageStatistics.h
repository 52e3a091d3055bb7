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

  // How rows are counted: the best the machine supports, or one a test asks
  // for (all give the same results; Supports tells which the machine has).
  enum class Kernel : uint8_t { Best, Scalar, Avx2, Avx512 };
  static bool Supports(Kernel kernel);

  // An unsupported kernel gives the best.
  explicit CImageStatistics(Kernel kernel = Kernel::Best);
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
  // Adds the counts still held in narrow counters into the histogram. A band
  // that is done with its rows calls it on its own core, so that a merge on
  // another core has less to read.
  void Settle();
  // Moves what another accumulator gathered from other rows into this one,
  // as if they had been added here: both took their rows in increasing y,
  // and no row (y) is in both. The other is left empty. The order of merges
  // does not change the result.
  void Merge(CImageStatistics& other);
  // Merge of several others in two steps, the first of which may run on
  // several threads at once for disjoint ranges of values: MergeCounts moves
  // the others' counts of values [first, end) into this histogram, and
  // MergeTotals, once every value of theirs has been moved, the rest.
  void MergeCounts(CImageStatistics* const* others, size_t n, uint32_t first, uint32_t end);
  void MergeTotals(CImageStatistics* const* others, size_t n);
  void Finish();
  // Copies the results (and, when the block has a histogram, up to
  // kCopiedBins of its entries) into a caller's block.
  void CopyTo(image_stats_t* out) const;

  uint32_t Count() const { return m_uiCount; }
  // Every value counted lies in [MinValue(), MaxValue()] (an empty
  // accumulator's minimum is above its maximum).
  uint32_t MinValue() const { return m_uiMinValue; }
  uint32_t MaxValue() const { return m_uiMaxValue; }
  // The count of a value (once finished).
  uint32_t Bin(uint32_t value) const { return value < kBins ? m_Histogram[value] : 0; }
  double Mean() const { return m_dMean; }
  double StdDev() const { return m_dStdDev; }

 private:
  // Rows are counted in kStripes histograms of 16-bit counters, pixel i of a
  // row in stripe i % kStripes, so that neighbouring pixels of one value do
  // not wait for each other and the counts of a 12- or 13-bit image stay in
  // the first cache level. They are added into the 32-bit histogram before
  // any counter could overflow, and by Settle, Finish and the merges. A block
  // of pixels of one value goes into the histogram at once and takes no
  // stripe counter.
  static constexpr uint32_t kStripes = 2;
  static constexpr uint32_t kStripeLimit = 0xFFFF;
  // Stripes lie a little more than a histogram apart: counters of nearby
  // values in different stripes would otherwise share their low address bits
  // and look like one location to the load and store queues.
  static constexpr uint32_t kStripeStride = kBins + 1024 + 32;

  // Counts a row into stripes h0 and h1 (blocks of one value into the
  // histogram), finds its smallest and largest value and returns how many of
  // its pixels went into the stripes.
  using CountRowFn = uint64_t (*)(const uint16_t* run, uint64_t count, uint16_t* h0, uint16_t* h1, uint32_t* histogram,
                                  uint16_t* lo, uint16_t* hi);

  template <int Step>
  void DoAddRow(const uint16_t* first, uint64_t count, uint32_t x, uint32_t y);
  void FlushStripes();
  uint16_t* Stripe(uint32_t s) const { return m_Stripes + size_t{s} * kStripeStride; }
  // Count and places as if other's pixels had been added; the counters are
  // left alone.
  void AddTotals(const CImageStatistics& other);
  // Empty, with counters the caller has cleared.
  void ClearTotals();

  struct FreeCounts {
    void operator()(void* p) const;
  };

  const double m_dLowerFraction = 0.05;
  const double m_dUpperFraction = 0.001;
  uint32_t m_uiLowCut = 0;
  uint32_t m_uiHighCut = 0;
  double m_dMean = 0;
  double m_dMidRange = 0;
  double m_dMode = 0;
  double m_dStdDev = 0;
  // Integer counts keep the increments cheap and the sums exact. A cleared
  // block, kept from one accumulator to the next; the
  // histogram and the stripes in one block, each from a cache line's start
  // so that threads merging neighbouring ranges of values do not share lines.
  std::unique_ptr<void, FreeCounts> m_Block;
  uint32_t* m_Histogram = nullptr;
  uint16_t* m_Stripes = nullptr;
  CountRowFn m_CountRow = nullptr;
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
