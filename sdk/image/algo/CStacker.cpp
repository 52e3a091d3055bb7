#include "CStacker.h"

#include <cstring>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "DivideByMultiply.h"
#include "Log.h"
#include "StatisticsPipeline.h"

namespace {

const wchar_t* const kStackName = L"CStacker::StackNextFrame";

template <class T>
std::unique_ptr<T[]> Allocate(uint64_t count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

// Work on whole frames runs in bands on a few cores: adding and averaging
// are bound by memory bandwidth, which one core does not reach. Bands start
// on 64-byte lines of the sums so that no two share one.
constexpr uint64_t kBandAlign = 16;

template <typename Fn>
void InBands(uint64_t uiPixels, const Fn& fn) {
  kvrx::RunInBands(uiPixels, kvrx::BandCount(uiPixels), kBandAlign,
                   [&](uint64_t, uint64_t first, uint64_t end) { fn(first, end); });
}

// Plain loops the compiler turns into vector code. The first frame of the
// sums is stored rather than added: sums holding no frame are not cleared
// (that would be a pass over them of its own).
template <class T>
void AddInto(uint32_t* __restrict pSum, const T* __restrict pFrame, uint64_t uiPixels, bool bFirst) {
  InBands(uiPixels, [=](uint64_t first, uint64_t end) {
    uint32_t* __restrict sum = pSum;
    const T* __restrict frame = pFrame;
    if (bFirst) {
      for (uint64_t i = first; i < end; ++i) sum[i] = frame[i];
    } else {
      for (uint64_t i = first; i < end; ++i) sum[i] += frame[i];
    }
  });
}

// The sum of an image that a frame does not carry: cleared with the frame's
// first, else left as it is.
void NothingInto(uint32_t* pSum, uint64_t uiPixels, bool bFirst) {
  if (!bFirst) return;
  InBands(uiPixels,
          [=](uint64_t first, uint64_t end) { std::memset(pSum + first, 0, (end - first) * sizeof(uint32_t)); });
}

// Quotients of a run of sums.
void DivideRunPlain(uint16_t* __restrict pOut, const uint32_t* __restrict pSum, uint64_t first, uint64_t end,
                    kvrx::DivideByMultiply divide) {
  for (uint64_t i = first; i < end; ++i) pOut[i] = static_cast<uint16_t>(divide(pSum[i]));
}

#if defined(__x86_64__)
// The steps of DivideByMultiply in each of eight lanes.
__attribute__((target("avx2"))) inline __m256i Quotients(__m256i n, __m256i m, __m128i s1, __m128i s2) {
  // t = the high half of m * n in each lane: even lanes, then odd ones.
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(n, m), 32);
  const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(n, 32), m);
  const __m256i t = _mm256_blend_epi32(even, odd, 0xAA);
  return _mm256_srl_epi32(_mm256_add_epi32(t, _mm256_srl_epi32(_mm256_sub_epi32(n, t), s1)), s2);
}

// The same, sixteen at a time with the stores past the cache: the image is
// read long after (or by another core), and a store that first reads its
// line would move as many bytes again.
__attribute__((target("avx2"))) void DivideRunAvx2(uint16_t* pOut, const uint32_t* pSum, uint64_t first, uint64_t end,
                                                   kvrx::DivideByMultiply divide) {
  // Up to the first 32-byte boundary of the output as the plain loop does.
  uint64_t i = first;
  if (reinterpret_cast<uintptr_t>(pOut) % 2 != 0) {
    DivideRunPlain(pOut, pSum, first, end, divide);
    return;
  }
  while (i < end && reinterpret_cast<uintptr_t>(pOut + i) % 32 != 0) {
    pOut[i] = static_cast<uint16_t>(divide(pSum[i]));
    ++i;
  }
  const __m256i m = _mm256_set1_epi32(static_cast<int>(divide.Multiplier()));
  const __m128i s1 = _mm_cvtsi32_si128(static_cast<int>(divide.Shift1()));
  const __m128i s2 = _mm_cvtsi32_si128(static_cast<int>(divide.Shift2()));
  bool streamed = false;
  for (; i + 16 <= end; i += 16) {
    const __m256i a = Quotients(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pSum + i)), m, s1, s2);
    const __m256i b = Quotients(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pSum + i + 8)), m, s1, s2);
    // The quotients are below 2^16: the pack keeps them; it interleaves the
    // halves of a and b, which the permute puts back in order.
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(pOut + i), words);
    streamed = true;
  }
  if (streamed) _mm_sfence();
  DivideRunPlain(pOut, pSum, i, end, divide);
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#else
constexpr auto DivideRunAvx2 = DivideRunPlain;
constexpr bool HasAvx2() { return false; }
#endif

// One image's averages over [first, end); pSum is null when the sums hold no
// frame.
struct AverageJob {
  uint16_t* pOut;
  const uint32_t* pSum;
  const double* pTotal;
};

void AverageRun(const AverageJob& job, uint64_t first, uint64_t end, uint32_t uiFrames,
                const kvrx::DivideByMultiply& divide) {
  if (job.pSum == nullptr && job.pTotal == nullptr) {
    std::memset(job.pOut + first, 0, (end - first) * sizeof(uint16_t));
  } else if (job.pTotal == nullptr) {
    // The truncated quotient of the integer division, without a division.
    (HasAvx2() ? DivideRunAvx2 : DivideRunPlain)(job.pOut, job.pSum, first, end, divide);
  } else {
    // Whole numbers below 2^53: the quotient of the double division
    // truncates to the integer one.
    const double frames = uiFrames;
    for (uint64_t i = first; i < end; ++i) {
      job.pOut[i] = static_cast<uint16_t>((job.pTotal[i] + (job.pSum != nullptr ? job.pSum[i] : 0)) / frames);
    }
  }
}

// Both images in one run of bands.
void Average(const AverageJob& low, const AverageJob& high, uint64_t uiPixels, uint32_t uiFrames) {
  const kvrx::DivideByMultiply divide(uiFrames);
  InBands(uiPixels, [&](uint64_t first, uint64_t end) {
    AverageRun(low, first, end, uiFrames, divide);
    AverageRun(high, first, end, uiFrames, divide);
  });
}

// The sums then hold no frame.
void Fold(double* __restrict pTotal, const uint32_t* __restrict pSum, uint64_t uiPixels) {
  InBands(uiPixels, [=](uint64_t first, uint64_t end) {
    for (uint64_t i = first; i < end; ++i) pTotal[i] += pSum[i];
  });
}

}  // namespace

CStacker::CStacker() : m_pLog(CLog::GetInstance()) { m_MetaData.Reset(); }

CStacker::~CStacker() = default;

void CStacker::ReleaseAll() {
  m_pMetaBuffer.reset();
  m_uiMetaBufferSize = 0;
  m_pLowSum.reset();
  m_pHighSum.reset();
  m_pLowTotal.reset();
  m_pHighTotal.reset();
  m_uiFramesInSums = 0;
  m_pLowImage.reset();
  m_pHighImage.reset();
}

int CStacker::Initialize(uint64_t uiPixels) {
  ReleaseAll();
  m_uiNumPixels = 0;
  m_uiFrameCount = 0;
  if (uiPixels > kMaxPixels) return -1;
  m_uiNumPixels = uiPixels;
  m_pLowImage = Allocate<uint16_t>(uiPixels);
  m_pHighImage = Allocate<uint16_t>(uiPixels);
  m_pLowSum = Allocate<uint32_t>(uiPixels);
  m_pHighSum = Allocate<uint32_t>(uiPixels);
  if (!m_pLowImage || !m_pHighImage || !m_pLowSum || !m_pHighSum) {
    ReleaseAll();
    return -1;
  }
  ClearSums();
  return 0;
}

void CStacker::ClearSums() {
  // Sums of no frame are not read: the next frame stores its values in them.
  m_pLowTotal.reset();
  m_pHighTotal.reset();
  m_uiFramesInSums = 0;
}

bool CStacker::RoomForFrame() {
  if (m_uiFramesInSums < kFramesPerFold) return true;
  if (!m_pLowTotal || !m_pHighTotal) {
    m_pLowTotal = Allocate<double>(m_uiNumPixels);
    m_pHighTotal = Allocate<double>(m_uiNumPixels);
    if (!m_pLowTotal || !m_pHighTotal) {
      m_pLowTotal.reset();
      m_pHighTotal.reset();
      m_pLog->log(LOG_ERROR, L"%s: Unable to allocate memory for the totals of a long series!\n", kStackName);
      return false;
    }
    std::memset(m_pLowTotal.get(), 0, m_uiNumPixels * sizeof(double));
    std::memset(m_pHighTotal.get(), 0, m_uiNumPixels * sizeof(double));
  }
  Fold(m_pLowTotal.get(), m_pLowSum.get(), m_uiNumPixels);
  Fold(m_pHighTotal.get(), m_pHighSum.get(), m_uiNumPixels);
  m_uiFramesInSums = 0;
  return true;
}

bool CStacker::CheckPixels(const wchar_t* pFormat, uint64_t uiPixels) const {
  if (uiPixels == m_uiNumPixels) return true;
  m_pLog->log(LOG_ERROR, pFormat, kStackName, static_cast<int>(uiPixels), static_cast<long long>(m_uiNumPixels));
  return false;
}

int CStacker::StackNextFrame(const uint8_t* pFrame, uint64_t uiPixels) {
  if (!m_pLowSum || !m_pHighSum || pFrame == nullptr) return -1;
  if (!CheckPixels(L"%s8: uiNumPixels= %d != m_uiNumPixels= %lld\n", uiPixels) || !RoomForFrame()) return -1;
  const bool bFirst = m_uiFramesInSums == 0;
  AddInto(m_pLowSum.get(), pFrame, uiPixels, bFirst);
  NothingInto(m_pHighSum.get(), uiPixels, bFirst);
  ++m_uiFramesInSums;
  ++m_uiFrameCount;
  return 0;
}

int CStacker::StackNextFrame(const uint16_t* pLow, const uint16_t* pHigh, uint64_t uiPixels) {
  if (!m_pLowSum || !m_pHighSum) return -1;
  if (pLow == nullptr) {
    m_pLog->log(LOG_ERROR, L"%s: No Source frame provided!\n", kStackName);
    return -1;
  }
  if (!CheckPixels(L"%sLH: uiNumPixels= %d != m_uiNumPixels= %lld\n", uiPixels) || !RoomForFrame()) return -1;
  const bool bFirst = m_uiFramesInSums == 0;
  AddInto(m_pLowSum.get(), pLow, uiPixels, bFirst);
  if (pHigh != nullptr) {
    AddInto(m_pHighSum.get(), pHigh, uiPixels, bFirst);
  } else {
    NothingInto(m_pHighSum.get(), uiPixels, bFirst);
  }
  ++m_uiFramesInSums;
  ++m_uiFrameCount;
  return 0;
}

int CStacker::StackNextFrame(const uint16_t* pFrame, uint64_t uiPixels) {
  if (!m_pLowSum || !m_pHighSum || pFrame == nullptr) return -1;
  if (!CheckPixels(L"%s16: uiNumPixels= %d != m_uiNumPixels= %lld\n", uiPixels) || !RoomForFrame()) return -1;
  const bool bFirst = m_uiFramesInSums == 0;
  AddInto(m_pLowSum.get(), pFrame, uiPixels, bFirst);
  NothingInto(m_pHighSum.get(), uiPixels, bFirst);
  ++m_uiFramesInSums;
  ++m_uiFrameCount;
  return 0;
}

int CStacker::Finish(uint16_t** ppLow, uint16_t** ppHigh, uint32_t* pPixels) {
  if (!m_pLowSum || !m_pHighSum || !m_pLowImage || !m_pHighImage || pPixels == nullptr) return -1;
  // The count crosses the interface in 32 bits; Initialize keeps it below 2^28.
  *pPixels = static_cast<uint32_t>(m_uiNumPixels);
  const bool bSums = m_uiFramesInSums != 0;
  Average({m_pLowImage.get(), bSums ? m_pLowSum.get() : nullptr, m_pLowTotal.get()},
          {m_pHighImage.get(), bSums ? m_pHighSum.get() : nullptr, m_pHighTotal.get()}, m_uiNumPixels, m_uiFrameCount);
  if (ppLow != nullptr) *ppLow = m_pLowImage.get();
  if (ppHigh != nullptr) *ppHigh = m_pHighImage.get();
  ClearSums();
  m_uiFrameCount = 0;
  return 0;
}

int CStacker::GetStackedMetaData(const uint8_t* pBase, uint32_t uiSize, uint8_t** ppOut, uint32_t* pOutSize) {
  static const wchar_t* const kName = L"CStacker::GetStackedMetaData";
  if (ppOut == nullptr || pBase == nullptr) return 0;
  const int iResult = m_MetaData.ParseBuffer(pBase, uiSize);
  if (iResult < 0) {
    m_pLog->log(LOG_ERROR, L"%s: Invalid base meta data provided!\n", kName);
    return -1;
  }
  // An older base block is too short for the version-4 block; left at its
  // length it would come back cleared, which no reader can parse.
  if (m_MetaData.MetadataVersion < 3) m_MetaData.SetVersion(4);
  const uint32_t uiTotal = m_MetaData.GetTotalLength();
  if (m_uiMetaBufferSize < uiTotal) {
    m_pMetaBuffer = Allocate<uint8_t>(uiTotal);
    m_uiMetaBufferSize = m_pMetaBuffer ? uiTotal : 0;
    if (!m_pMetaBuffer) {
      m_pLog->log(LOG_ERROR, L"%s: Unable to allocate memory for meta data!\n", kName);
      return -1;
    }
  }
  m_MetaData.SetPixelBitDepth(16);
  m_MetaData.SetHDRMode(false);
  m_MetaData.SetPixelOrderedImage(true);
  // The base's auxiliary payload is not copied: its room stays zero.
  std::memset(m_pMetaBuffer.get(), 0, uiTotal);
  if (uiTotal >= CMetaData::ENCODED_LENGTH) m_MetaData.Encode(m_pMetaBuffer.get(), uiTotal);
  *ppOut = m_pMetaBuffer.get();
  if (pOutSize != nullptr) *pOutSize = uiTotal;
  return iResult;
}

void CStacker::Deinitialize() {
  ReleaseAll();
  m_uiNumPixels = 0;
  m_uiFrameCount = 0;
}
