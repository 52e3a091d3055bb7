#include "ImageStatistics.h"

#include <algorithm>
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

bool HasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512bw");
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

// Pixels into stripes h0 and h1, pixel k in stripe k % 2. The counters are
// 16-bit words like the pixels: load the pixels before any counter is
// stored, or each store would force the next pixel to be read again.
[[gnu::always_inline]] inline void CountPixels(const uint16_t* p, uint64_t count, uint16_t* h0, uint16_t* h1) {
  uint64_t k = 0;
  for (; k + 8 <= count; k += 8) {
    const uint16_t a = p[k], b = p[k + 1], c = p[k + 2], d = p[k + 3];
    const uint16_t e = p[k + 4], f = p[k + 5], g = p[k + 6], h = p[k + 7];
    ++h0[a];
    ++h1[b];
    ++h0[c];
    ++h1[d];
    ++h0[e];
    ++h1[f];
    ++h0[g];
    ++h1[h];
  }
  for (; k + 2 <= count; k += 2) {
    ++h0[p[k]];
    ++h1[p[k + 1]];
  }
  if (k < count) ++h0[p[k]];
}

// Rows are counted in blocks of this many pixels; a block of one value (a
// saturated or flat stretch of the image) is one addition. Counting each of
// its pixels would chain every increment to the previous one through memory,
// and stretches of one value amid varied pixels defeat the core's
// prediction of which loads depend on earlier stores.
constexpr uint64_t kBlock = 32;

// Counts a block; striped loses the block's pixels when they are one value.
[[gnu::always_inline]] inline void CountBlock(const uint16_t* p, bool oneValue, uint16_t* h0, uint16_t* h1,
                                              uint32_t* hist, uint64_t& striped) {
  if (oneValue) {
    hist[p[0]] += kBlock;
    striped -= kBlock;
  } else {
    CountPixels(p, kBlock, h0, h1);
  }
}

uint64_t CountRowScalar(const uint16_t* run, uint64_t count, uint16_t* h0, uint16_t* h1, uint32_t* hist, uint16_t* lo,
                        uint16_t* hi) {
  RowRangeScalar(run, count, lo, hi);
  uint64_t striped = count;
  uint64_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    uint16_t differ = 0;
    for (uint64_t k = 1; k < kBlock; ++k) differ |= static_cast<uint16_t>(run[i + k] ^ run[i]);
    CountBlock(run + i, differ == 0, h0, h1, hist, striped);
  }
  CountPixels(run + i, count - i, h0, h1);
  return striped;
}

// The stripes' counts of values [first, end) into the histogram, and the
// counts of one histogram into another, each cleared where it was taken.
[[gnu::always_inline]] inline void FlushBody(uint16_t* __restrict h0, uint16_t* __restrict h1,
                                             uint32_t* __restrict hist, uint32_t first, uint32_t end) {
  for (uint32_t v = first; v < end; ++v) {
    hist[v] += uint32_t{h0[v]} + h1[v];
    h0[v] = 0;
    h1[v] = 0;
  }
}
[[gnu::always_inline]] inline void MoveBody(uint32_t* __restrict from, uint32_t* __restrict to, uint32_t first,
                                            uint32_t end) {
  for (uint32_t v = first; v < end; ++v) {
    to[v] += from[v];
    from[v] = 0;
  }
}
void FlushScalar(uint16_t* h0, uint16_t* h1, uint32_t* hist, uint32_t first, uint32_t end) {
  FlushBody(h0, h1, hist, first, end);
}
void MoveScalar(uint32_t* from, uint32_t* to, uint32_t first, uint32_t end) { MoveBody(from, to, first, end); }

#if defined(__x86_64__)
// The smallest and largest of eight words and a row's tail.
[[gnu::target("sse4.1")]] inline void FinishRange(__m128i l, __m128i h, const uint16_t* tail, uint64_t count,
                                                  uint16_t* lo, uint16_t* hi) {
  uint16_t tl = 0xFFFF;
  uint16_t th = 0;
  RowRangeScalar(tail, count, &tl, &th);
  const auto vl = static_cast<uint16_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(l)));
  const auto vh = static_cast<uint16_t>(~_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_xor_si128(h, _mm_set1_epi16(-1)))));
  *lo = std::min(tl, vl);
  *hi = std::max(th, vh);
}

[[gnu::target("avx2")]] uint64_t CountRowAvx2(const uint16_t* run, uint64_t count, uint16_t* h0, uint16_t* h1,
                                              uint32_t* hist, uint16_t* lo, uint16_t* hi) {
  __m256i l = _mm256_set1_epi16(-1);
  __m256i h = _mm256_setzero_si256();
  uint64_t striped = count;
  uint64_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(run + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(run + i + 16));
    l = _mm256_min_epu16(l, _mm256_min_epu16(a, b));
    h = _mm256_max_epu16(h, _mm256_max_epu16(a, b));
    const __m256i first = _mm256_set1_epi16(static_cast<short>(run[i]));
    const __m256i same = _mm256_and_si256(_mm256_cmpeq_epi16(a, first), _mm256_cmpeq_epi16(b, first));
    CountBlock(run + i, _mm256_movemask_epi8(same) == -1, h0, h1, hist, striped);
  }
  FinishRange(_mm_min_epu16(_mm256_castsi256_si128(l), _mm256_extracti128_si256(l, 1)),
              _mm_max_epu16(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1)), run + i, count - i, lo, hi);
  CountPixels(run + i, count - i, h0, h1);
  return striped;
}

[[gnu::target("avx512bw")]] uint64_t CountRowAvx512(const uint16_t* run, uint64_t count, uint16_t* h0, uint16_t* h1,
                                                    uint32_t* hist, uint16_t* lo, uint16_t* hi) {
  __m512i l = _mm512_set1_epi16(-1);
  __m512i h = _mm512_setzero_si512();
  uint64_t striped = count;
  uint64_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    const __m512i v = _mm512_loadu_si512(run + i);
    l = _mm512_min_epu16(l, v);
    h = _mm512_max_epu16(h, v);
    CountBlock(run + i, _mm512_cmpneq_epi16_mask(v, _mm512_set1_epi16(static_cast<short>(run[i]))) == 0, h0, h1, hist,
               striped);
  }
  // (The masked extracts: the plain ones trip an uninitialised-value
  // warning in the compiler's own header.)
  const __m256i l2 =
      _mm256_min_epu16(_mm512_maskz_extracti64x4_epi64(0xFF, l, 0), _mm512_maskz_extracti64x4_epi64(0xFF, l, 1));
  const __m256i h2 =
      _mm256_max_epu16(_mm512_maskz_extracti64x4_epi64(0xFF, h, 0), _mm512_maskz_extracti64x4_epi64(0xFF, h, 1));
  FinishRange(_mm_min_epu16(_mm256_castsi256_si128(l2), _mm256_extracti128_si256(l2, 1)),
              _mm_max_epu16(_mm256_castsi256_si128(h2), _mm256_extracti128_si256(h2, 1)), run + i, count - i, lo, hi);
  CountPixels(run + i, count - i, h0, h1);
  return striped;
}

[[gnu::target("avx512bw")]] void FlushAvx512(uint16_t* h0, uint16_t* h1, uint32_t* hist, uint32_t first, uint32_t end) {
  FlushBody(h0, h1, hist, first, end);
}
[[gnu::target("avx512bw")]] void MoveAvx512(uint32_t* from, uint32_t* to, uint32_t first, uint32_t end) {
  MoveBody(from, to, first, end);
}
[[gnu::target("avx2")]] void FlushAvx2(uint16_t* h0, uint16_t* h1, uint32_t* hist, uint32_t first, uint32_t end) {
  FlushBody(h0, h1, hist, first, end);
}
[[gnu::target("avx2")]] void MoveAvx2(uint32_t* from, uint32_t* to, uint32_t first, uint32_t end) {
  MoveBody(from, to, first, end);
}
#endif

void Flush(uint16_t* h0, uint16_t* h1, uint32_t* hist, uint32_t first, uint32_t end) {
#if defined(__x86_64__)
  if (HasAvx512()) return FlushAvx512(h0, h1, hist, first, end);
  if (HasAvx2()) return FlushAvx2(h0, h1, hist, first, end);
#endif
  FlushScalar(h0, h1, hist, first, end);
}

void Move(uint32_t* from, uint32_t* to, uint32_t first, uint32_t end) {
#if defined(__x86_64__)
  if (HasAvx512()) return MoveAvx512(from, to, first, end);
  if (HasAvx2()) return MoveAvx2(from, to, first, end);
#endif
  MoveScalar(from, to, first, end);
}

// Every frame builds its accumulators anew, and the half megabyte of counts
// of each would be fresh pages every time, faulted in as the image reaches
// them: cleared blocks are kept for the next accumulators instead.
class CountsPool {
 public:
  // A cleared block of bytes (every block asked for has the same size).
  void* Take(size_t bytes) {
    {
      const std::lock_guard<std::mutex> lock(m_Lock);
      if (m_uiKept > 0) return m_Kept[--m_uiKept];
    }
    return std::calloc(bytes, 1);
  }
  // The block must be clear.
  void Give(void* block) {
    {
      const std::lock_guard<std::mutex> lock(m_Lock);
      if (m_uiKept < kKept) {
        m_Kept[m_uiKept++] = block;
        return;
      }
    }
    std::free(block);
  }

 private:
  // Enough for the accumulators of a frame unpacked in bands and of its merge.
  static constexpr size_t kKept = 24;
  std::mutex m_Lock;
  void* m_Kept[kKept] = {};
  size_t m_uiKept = 0;
};

// Never destroyed: accumulators of static objects may end after it.
CountsPool& Pool() {
  static CountsPool* const pool = new CountsPool;
  return *pool;
}

}  // namespace

void CImageStatistics::FreeCounts::operator()(void* p) const { Pool().Give(p); }

CImageStatistics::~CImageStatistics() {
  // The block goes back to the pool cleared.
  if (m_Block) Reset();
}

bool CImageStatistics::Supports(Kernel kernel) {
#if defined(__x86_64__)
  if (kernel == Kernel::Avx2) return HasAvx2();
  if (kernel == Kernel::Avx512) return HasAvx512();
  return true;
#else
  return kernel == Kernel::Best || kernel == Kernel::Scalar;
#endif
}

CImageStatistics::CImageStatistics(Kernel kernel) : m_CountRow(CountRowScalar) {
#if defined(__x86_64__)
  const bool best = kernel == Kernel::Best || !Supports(kernel);
  if (HasAvx512() && (best || kernel == Kernel::Avx512)) {
    m_CountRow = CountRowAvx512;
  } else if (HasAvx2() && (best || kernel == Kernel::Avx2)) {
    m_CountRow = CountRowAvx2;
  }
#endif
  // The histogram, then the stripes, each from a cache line's start.
  constexpr size_t kLine = 64;
  constexpr size_t kHistogramBytes = size_t{kBins} * sizeof(uint32_t);
  m_Block.reset(Pool().Take(kLine + kHistogramBytes + size_t{kStripeStride} * kStripes * sizeof(uint16_t)));
  if (!m_Block) throw std::bad_alloc();
  const auto at = reinterpret_cast<uintptr_t>(m_Block.get());
  auto* const start = static_cast<uint8_t*>(m_Block.get()) + (kLine - at % kLine) % kLine;
  m_Histogram = reinterpret_cast<uint32_t*>(start);
  m_Stripes = reinterpret_cast<uint16_t*>(start + kHistogramBytes);
}

void CImageStatistics::FlushStripes() {
  if (m_uiStripePending == 0) return;
  Flush(Stripe(0), Stripe(1), m_Histogram, m_uiStripeMin, m_uiStripeMax + 1);
  m_uiStripePending = 0;
  m_uiStripeMin = 0xFFFF;
  m_uiStripeMax = 0;
}

void CImageStatistics::Settle() { FlushStripes(); }

void CImageStatistics::Reset() {
  // Every counted value lies between the minimum and the maximum, so only
  // that stretch of the counters needs clearing.
  if (m_uiCount != 0 && m_uiMinValue <= m_uiMaxValue) {
    std::memset(&m_Histogram[m_uiMinValue], 0, sizeof(uint32_t) * (m_uiMaxValue - m_uiMinValue + 1));
  }
  if (m_uiStripePending != 0) {
    const size_t bytes = sizeof(uint16_t) * (m_uiStripeMax - m_uiStripeMin + 1);
    for (uint32_t st = 0; st < kStripes; ++st) std::memset(&Stripe(st)[m_uiStripeMin], 0, bytes);
  }
  ClearTotals();
}

void CImageStatistics::ClearTotals() {
  m_uiStripePending = 0;
  m_uiStripeMin = 0xFFFF;
  m_uiStripeMax = 0;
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

template <int Step>
void CImageStatistics::DoAddRow(const uint16_t* run, uint64_t count, uint32_t x, uint32_t y) {
  // Rows longer than a stripe can count are taken in pieces.
  constexpr uint64_t kPiece = uint64_t{kStripeLimit} * kStripes;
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

  // A stripe takes at most every other pixel of those that go into stripes.
  if (m_uiStripePending + (count + 1) / 2 > kStripeLimit) FlushStripes();
  uint16_t lo = 0xFFFF;
  uint16_t hi = 0;
  const uint64_t striped = m_CountRow(run, count, Stripe(0), Stripe(1), m_Histogram, &lo, &hi);
  if (striped != 0) {
    m_uiStripePending += static_cast<uint32_t>((striped + 1) / 2);
    m_uiStripeMin = std::min<uint32_t>(m_uiStripeMin, lo);
    m_uiStripeMax = std::max<uint32_t>(m_uiStripeMax, hi);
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
  CImageStatistics* const others[1] = {&other};
  MergeCounts(others, 1, 0, kBins);
  MergeTotals(others, 1);
}

void CImageStatistics::MergeCounts(CImageStatistics* const* others, size_t n, uint32_t first, uint32_t end) {
  for (size_t k = 0; k < n; ++k) {
    CImageStatistics& other = *others[k];
    if (other.m_uiCount == 0) continue;
    if (other.m_uiStripePending != 0) {
      const uint32_t from = std::max(first, other.m_uiStripeMin);
      const uint32_t to = std::min(end, other.m_uiStripeMax + 1);
      if (from < to) Flush(other.Stripe(0), other.Stripe(1), m_Histogram, from, to);
    }
    const uint32_t from = std::max(first, other.m_uiMinValue);
    const uint32_t to = std::min(end, other.m_uiMaxValue + 1);
    if (from < to) Move(other.m_Histogram, m_Histogram, from, to);
  }
}

void CImageStatistics::MergeTotals(CImageStatistics* const* others, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    AddTotals(*others[k]);
    others[k]->ClearTotals();
  }
}

void CImageStatistics::AddTotals(const CImageStatistics& other) {
  if (other.m_uiCount == 0) return;
  const bool empty = m_uiCount == 0;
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
