/*
 * Gathers brightness statistics of 16-bit pixels into a histogram and derives the summary figures
 * from it. Reset opens a measurement; Add takes single pixels, while AddRow and AddRowReversed
 * take whole runs, and these update just the bins, the count and the places of the extremes.
 * Finish then walks the bins between minimum and maximum to fill in sums, mean, deviation, mode
 * and cuts, so it must run after the last pixel and before CopyTo hands the results out.
 */
#include "image/ImageStatistics.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The trailing parentheses zero the bins, which the adding methods increment without setting them
// first.
CImageStatistics::CImageStatistics() : m_Histogram(new uint32_t[kBins]()) {}

void CImageStatistics::Reset() {
  // Every counted value lies between the minimum and the maximum, so only
  // that stretch of the histogram needs clearing.
  if (m_uiCount != 0 && m_uiMinValue <= m_uiMaxValue) {
    std::memset(&m_Histogram[m_uiMinValue], 0, sizeof(uint32_t) * (m_uiMaxValue - m_uiMinValue + 1));
  }
  m_uiCount = 0;
  m_dSum = 0;
  m_dSumSquares = 0;
  m_uiMaxValue = 0;
  m_uiMaxX = m_uiMaxY = 0;
  // The extremes start reversed, minimum above maximum, so that pixel values can pull them inward;
  // Reset also tests this order before clearing.
  m_uiMinValue = 0xFFFF;
  m_uiMinX = m_uiMinY = 0;
  m_uiLowCut = m_uiHighCut = 0;
  m_dMean = m_dMidRange = m_dMode = m_dStdDev = 0;
}

void CImageStatistics::Add(uint16_t value, uint32_t x, uint32_t y) {
  ++m_Histogram[value];
  ++m_uiCount;
  if (value > m_uiMaxValue) {
    m_uiMaxValue = value;
    m_uiMaxX = x;
    m_uiMaxY = y;
  }
  if (value < m_uiMinValue) {
    m_uiMinValue = value;
    m_uiMinX = x;
    m_uiMinY = y;
  }
}

template <int Step>
void CImageStatistics::DoAddRow(const uint16_t* run, uint64_t count, uint32_t x, uint32_t y) {
  if (count == 0) return;
  uint32_t* const hist = m_Histogram.get();
  for (uint64_t i = 0; i < count; ++i) ++hist[run[i]];

  uint16_t lo = 0xFFFF;
  uint16_t hi = 0;
  for (uint64_t i = 0; i < count; ++i) {
    lo = std::min(lo, run[i]);
    hi = std::max(hi, run[i]);
  }
  // The first pixel in adding order holds the place; earlier rows win ties.
  auto placeOf = [&](uint16_t value) -> uint32_t {
    for (uint64_t i = 0; i < count; ++i) {
      // In a reversed run the last element in memory is added first. With count 4 and x 10, run[3]
      // lies at column 10 and run[0] at column 13.
      const uint64_t at = Step > 0 ? i : count - 1 - i;
      if (run[at] == value) return static_cast<uint32_t>(x + i);
    }
    return x;
  };
  if (hi > m_uiMaxValue) {
    m_uiMaxValue = hi;
    m_uiMaxX = placeOf(hi);
    m_uiMaxY = y;
  }
  if (lo < m_uiMinValue) {
    m_uiMinValue = lo;
    m_uiMinX = placeOf(lo);
    m_uiMinY = y;
  }
  m_uiCount += static_cast<uint32_t>(count);
}

void CImageStatistics::AddRow(const uint16_t* pixels, uint64_t count, uint32_t x, uint32_t y) {
  DoAddRow<1>(pixels, count, x, y);
}

void CImageStatistics::AddRowReversed(const uint16_t* pixels, uint64_t count, uint32_t x, uint32_t y) {
  DoAddRow<-1>(pixels, count, x, y);
}

void CImageStatistics::Finish() {
  m_uiLowCut = m_uiHighCut = 0;
  m_dMean = m_dMidRange = m_dMode = m_dStdDev = 0;
  m_dSum = m_dSumSquares = 0;
  if (m_uiCount == 0) return;

  const uint32_t lo = m_uiMinValue;
  const uint32_t hi = m_uiMaxValue;
  // Sums from the histogram, exact in 64 bits: 65535^2 * (2^32 - 1) < 2^64.
  uint64_t sum = 0;
  uint64_t sumSquares = 0;
  uint32_t modeCount = 0;
  uint32_t mode = lo;
  for (uint32_t v = lo; v <= hi; ++v) {
    const uint64_t n = m_Histogram[v];
    sum += n * v;
    sumSquares += n * v * v;
    // The strict comparison gives a tie to the lowest value.
    if (n > modeCount) {
      modeCount = static_cast<uint32_t>(n);
      mode = v;
    }
  }
  const uint64_t count = m_uiCount;
  m_dSum = static_cast<double>(sum);
  m_dSumSquares = static_cast<double>(sumSquares);
  m_dMean = static_cast<double>(sum) / static_cast<double>(count);
  // count * sumSquares - sum^2 is an exact non-negative integer, so a constant
  // image gives exactly 0 and rounding can never make the variance negative.
  const unsigned __int128 spread =
      static_cast<unsigned __int128>(count) * sumSquares - static_cast<unsigned __int128>(sum) * sum;
  const long double variance =
      static_cast<long double>(spread) / (static_cast<long double>(count) * static_cast<long double>(count));
  m_dStdDev = static_cast<double>(std::sqrt(variance));
  // Halves round up: extremes 10 and 13 give 10 + (4 >> 1) = 12.
  m_dMidRange = static_cast<double>(lo + ((hi - lo + 1) >> 1));
  m_dMode = mode;

  // The low cut is the first value at which the running count reaches the limit. For 1000 pixels
  // and a fraction of 0.01 that is the value holding the tenth darkest pixel. A fraction of 0
  // leaves the cut at 0.
  const double lowLimit = static_cast<double>(count) * m_dLowerFraction;
  uint64_t below = 0;
  for (uint32_t v = lo; v <= hi && static_cast<double>(below) < lowLimit; ++v) {
    m_uiLowCut = v;
    below += m_Histogram[v];
  }
  const double highLimit = static_cast<double>(count) * m_dUpperFraction;
  uint64_t above = 0;
  // Testing before decrementing visits hi down to lo and still ends when lo is 0, where a plain v
  // >= lo test on an unsigned value would not.
  for (uint32_t v = hi + 1; v-- > lo && static_cast<double>(above) < highLimit;) {
    m_uiHighCut = v;
    above += m_Histogram[v];
  }
}

void CImageStatistics::CopyTo(image_stats_t* out) const {
  if (out == nullptr) return;
  out->uiLowCut = m_uiLowCut;
  out->uiHighCut = m_uiHighCut;
  out->dblMean = m_dMean;
  out->dblMidRange = m_dMidRange;
  out->dblMode = m_dMode;
  out->dblStdDev = m_dStdDev;
  out->uiMaxX = m_uiMaxX;
  out->uiMaxY = m_uiMaxY;
  out->uiMaxValue = m_uiMaxValue;
  out->uiMinX = m_uiMinX;
  out->uiMinY = m_uiMinY;
  out->uiMinValue = m_uiMinValue;
  if (out->pHistogram != nullptr) {
    // The caller's capacity limits the copy, and entries past the copied bins stay untouched.
    const uint32_t bins = std::min(out->uiHistogramCount, kCopiedBins);
    for (uint32_t v = 0; v < bins; ++v) out->pHistogram[v] = m_Histogram[v];
  }
}
