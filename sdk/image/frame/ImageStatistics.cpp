#include "ImageStatistics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

void RowRangeScalar(const uint16_t* run, uint64_t count, uint16_t* lo, uint16_t* hi) {
  uint16_t l = 0xFFFF;
  uint16_t h = 0;
  for (uint64_t i = 0; i < count; ++i) {
    l = std::min(l, run[i]);
    h = std::max(h, run[i]);
  }
  *lo = l;
  *hi = h;
}

#if defined(__x86_64__)
// Unsigned 16-bit minimum and maximum need more than the baseline's vector
// instructions.
__attribute__((target("avx2"))) void RowRangeAvx2(const uint16_t* run, uint64_t count, uint16_t* lo, uint16_t* hi) {
  __m256i l = _mm256_set1_epi16(-1);
  __m256i h = _mm256_setzero_si256();
  uint64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(run + i));
    l = _mm256_min_epu16(l, v);
    h = _mm256_max_epu16(h, v);
  }
  alignas(32) uint16_t ls[16];
  alignas(32) uint16_t hs[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(ls), l);
  _mm256_store_si256(reinterpret_cast<__m256i*>(hs), h);
  uint16_t tl = 0xFFFF;
  uint16_t th = 0;
  RowRangeScalar(run + i, count - i, &tl, &th);
  for (int k = 0; k < 16; ++k) {
    tl = std::min(tl, ls[k]);
    th = std::max(th, hs[k]);
  }
  *lo = tl;
  *hi = th;
}
#endif

uint64_t FindScalar(const uint16_t* run, uint64_t from, uint64_t count, uint16_t value) {
  for (uint64_t i = from; i < count; ++i) {
    if (run[i] == value) return i;
  }
  return count;
}

uint64_t FindLastScalar(const uint16_t* run, uint64_t count, uint16_t value) {
  for (uint64_t i = count; i-- > 0;) {
    if (run[i] == value) return i;
  }
  return count;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) uint64_t FindAvx2(const uint16_t* run, uint64_t count, uint16_t value) {
  const __m256i want = _mm256_set1_epi16(static_cast<short>(value));
  uint64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(run + i));
    const auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(v, want)));
    if (mask != 0) return i + static_cast<uint64_t>(__builtin_ctz(mask)) / 2;
  }
  return FindScalar(run, i, count, value);
}

__attribute__((target("avx2"))) uint64_t FindLastAvx2(const uint16_t* run, uint64_t count, uint16_t value) {
  const __m256i want = _mm256_set1_epi16(static_cast<short>(value));
  uint64_t end = count;
  for (; end >= 16; end -= 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(run + end - 16));
    const auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(v, want)));
    if (mask != 0) return end - 16 + static_cast<uint64_t>(31 - __builtin_clz(mask)) / 2;
  }
  const uint64_t at = FindLastScalar(run, end, value);
  return at == end ? count : at;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// Index of the first (Step 1) or last (Step -1) pixel of the value in memory.
template <int Step>
uint64_t FindInRun(const uint16_t* run, uint64_t count, uint16_t value) {
#if defined(__x86_64__)
  if (HasAvx2()) return Step > 0 ? FindAvx2(run, count, value) : FindLastAvx2(run, count, value);
#endif
  return Step > 0 ? FindScalar(run, 0, count, value) : FindLastScalar(run, count, value);
}

void RowRange(const uint16_t* run, uint64_t count, uint16_t* lo, uint16_t* hi) {
#if defined(__x86_64__)
  if (HasAvx2()) {
    RowRangeAvx2(run, count, lo, hi);
    return;
  }
#endif
  RowRangeScalar(run, count, lo, hi);
}

// Enough for the accumulators of a frame unpacked in bands and of its merge.
constexpr size_t kKeptCounts = 24;

// Every frame builds its accumulators anew (three, and more for bands), and
// the half megabyte of counts of each would be fresh pages every time, to be
// faulted in as the image reaches them, or cleared by the heap: cleared blocks
// are kept for the next accumulators instead, as large image buffers are.
class CountsPool {
 public:
  // A cleared block of bytes (every block asked for has the same size).
  uint32_t* Take(size_t bytes) {
    {
      const std::lock_guard<std::mutex> lock(m_Lock);
      if (m_uiKept > 0) return m_Kept[--m_uiKept];
    }
    return static_cast<uint32_t*>(std::calloc(bytes, 1));
  }
  // The block must be clear.
  void Give(uint32_t* counts) {
    {
      const std::lock_guard<std::mutex> lock(m_Lock);
      if (m_uiKept < m_Kept.size()) {
        m_Kept[m_uiKept++] = counts;
        return;
      }
    }
    std::free(counts);
  }

 private:
  std::mutex m_Lock;
  std::array<uint32_t*, kKeptCounts> m_Kept{};
  size_t m_uiKept = 0;
};

// Never destroyed: accumulators of static objects may end after it.
CountsPool& Pool() {
  static CountsPool* const pool = new CountsPool;
  return *pool;
}

}  // namespace

void CImageStatistics::ReturnCounts::operator()(uint32_t* p) const { Pool().Give(p); }

CImageStatistics::CImageStatistics() : m_Counts(Pool().Take(kCountsBytes)) {
  if (!m_Counts) throw std::bad_alloc();
  m_Histogram = m_Counts.get();
  m_Stripes = reinterpret_cast<uint16_t*>(m_Counts.get() + kBins);
}

CImageStatistics::~CImageStatistics() {
  if (m_Counts) ClearCounts();
}

void CImageStatistics::FlushStripes() {
  if (m_uiStripePending == 0) return;
  const uint32_t lo = m_uiStripeMin;
  const uint32_t span = m_uiStripeMax - lo + 1;
  uint32_t* __restrict const hist = m_Histogram + lo;
  for (uint32_t s = 0; s < kStripes; ++s) {
    uint16_t* __restrict const stripe = &m_Stripes[size_t{s} * kStripeStride + lo];
    for (uint32_t i = 0; i < span; ++i) hist[i] += stripe[i];
    std::memset(stripe, 0, span * sizeof(uint16_t));
  }
  m_uiStripePending = 0;
  m_uiStripeMin = 0xFFFF;
  m_uiStripeMax = 0;
}

void CImageStatistics::ClearCounts() {
  if (m_uiStripePending != 0) {
    const uint32_t span = m_uiStripeMax - m_uiStripeMin + 1;
    for (uint32_t s = 0; s < kStripes; ++s) {
      std::memset(&m_Stripes[size_t{s} * kStripeStride + m_uiStripeMin], 0, span * sizeof(uint16_t));
    }
    m_uiStripePending = 0;
    m_uiStripeMin = 0xFFFF;
    m_uiStripeMax = 0;
  }
  // Every counted value lies between the minimum and the maximum, so only
  // that stretch of the histogram needs clearing.
  if (m_uiMinValue <= m_uiMaxValue) {
    std::memset(&m_Histogram[m_uiMinValue], 0, sizeof(uint32_t) * (m_uiMaxValue - m_uiMinValue + 1));
  }
}

void CImageStatistics::Reset() {
  ClearCounts();
  m_uiCount = 0;
  m_dSum = 0;
  m_dSumSquares = 0;
  m_uiMaxValue = 0;
  m_uiMaxX = m_uiMaxY = 0;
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

void CImageStatistics::CountInStripes(const uint16_t* run, uint64_t count, uint16_t lo, uint16_t hi) {
  // Stripe 0 takes the row's last few pixels as well.
  const auto perStripe = static_cast<uint32_t>(count / kStripes + 4);
  if (m_uiStripePending + perStripe > kStripeLimit) FlushStripes();
  m_uiStripePending += perStripe;
  m_uiStripeMin = std::min<uint32_t>(m_uiStripeMin, lo);
  m_uiStripeMax = std::max<uint32_t>(m_uiStripeMax, hi);
  uint16_t* const h0 = m_Stripes;
  uint16_t* const h1 = h0 + kStripeStride;
  uint64_t k = 0;
  // The counters are 16-bit words like the pixels: load the pixels before
  // any counter is stored, or each store would force the next pixel to be
  // read again.
  for (; k + 8 <= count; k += 8) {
    const uint16_t a = run[k], b = run[k + 1], c = run[k + 2], d = run[k + 3];
    const uint16_t e = run[k + 4], f = run[k + 5], g = run[k + 6], h = run[k + 7];
    ++h0[a];
    ++h1[b];
    ++h0[c];
    ++h1[d];
    ++h0[e];
    ++h1[f];
    ++h0[g];
    ++h1[h];
  }
  for (; k + 4 <= count; k += 4) {
    ++h0[run[k]];
    ++h1[run[k + 1]];
    ++h0[run[k + 2]];
    ++h1[run[k + 3]];
  }
  for (; k < count; ++k) ++h0[run[k]];
}

template <int Step>
void CImageStatistics::DoAddRow(const uint16_t* run, uint64_t count, uint32_t x, uint32_t y) {
  // Rows longer than a stripe can count are taken in pieces.
  constexpr uint64_t kPiece = uint64_t{kStripeLimit - 4} * kStripes;
  while (count > kPiece) {
    if (Step > 0) {
      DoAddRow<Step>(run, kPiece, x, y);
      run += kPiece;
    } else {
      DoAddRow<Step>(run + count - kPiece, kPiece, x, y);
    }
    x += static_cast<uint32_t>(kPiece);
    count -= kPiece;
  }
  if (count == 0) return;

  uint16_t lo = 0xFFFF;
  uint16_t hi = 0;
  RowRange(run, count, &lo, &hi);

  if (m_uiCount < kDirectPixels) {
    for (uint64_t k = 0; k < count; ++k) ++m_Histogram[run[k]];
  } else {
    CountInStripes(run, count, lo, hi);
  }

  // The first pixel in adding order holds the place; earlier rows win ties.
  auto placeOf = [&](uint16_t value) -> uint32_t {
    const uint64_t at = FindInRun<Step>(run, count, value);
    return static_cast<uint32_t>(x + (Step > 0 ? at : count - 1 - at));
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

void CImageStatistics::Merge(CImageStatistics& other) {
  other.FlushStripes();
  if (other.m_uiCount == 0) return;
  FlushStripes();
  const bool empty = m_uiCount == 0;
  const uint32_t lo = other.m_uiMinValue;
  const uint32_t hi = other.m_uiMaxValue;
  for (uint32_t v = lo; v <= hi; ++v) m_Histogram[v] += other.m_Histogram[v];
  m_uiCount += other.m_uiCount;
  // Rows were added in increasing y, so of two equal extremes the one on the
  // lower row came first.
  if (empty || other.m_uiMaxValue > m_uiMaxValue || (other.m_uiMaxValue == m_uiMaxValue && other.m_uiMaxY < m_uiMaxY)) {
    m_uiMaxValue = other.m_uiMaxValue;
    m_uiMaxX = other.m_uiMaxX;
    m_uiMaxY = other.m_uiMaxY;
  }
  if (empty || other.m_uiMinValue < m_uiMinValue || (other.m_uiMinValue == m_uiMinValue && other.m_uiMinY < m_uiMinY)) {
    m_uiMinValue = other.m_uiMinValue;
    m_uiMinX = other.m_uiMinX;
    m_uiMinY = other.m_uiMinY;
  }
}

void CImageStatistics::Finish() {
  FlushStripes();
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
  m_dMidRange = static_cast<double>(lo + ((hi - lo + 1) >> 1));
  m_dMode = mode;

  const double lowLimit = static_cast<double>(count) * m_dLowerFraction;
  uint64_t below = 0;
  for (uint32_t v = lo; v <= hi && static_cast<double>(below) < lowLimit; ++v) {
    m_uiLowCut = v;
    below += m_Histogram[v];
  }
  const double highLimit = static_cast<double>(count) * m_dUpperFraction;
  uint64_t above = 0;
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
    const uint32_t bins = std::min(out->uiHistogramCount, kCopiedBins);
    const uint32_t* counts = m_Histogram;
    double* to = out->pHistogram;
    // Every count lies between the minimum and the maximum: the bins around
    // them are zero.
    const bool counted = m_uiMinValue <= m_uiMaxValue;
    const uint32_t lo = counted ? std::min(m_uiMinValue, bins) : bins;
    const uint32_t hi = counted ? std::min(m_uiMaxValue + 1, bins) : bins;
    std::fill(to, to + lo, 0.0);
    for (uint32_t v = lo; v < hi; ++v) to[v] = counts[v];
    std::fill(to + hi, to + bins, 0.0);
  }
}
