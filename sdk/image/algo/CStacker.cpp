#include "CStacker.h"

#include <cstring>
#include <new>

#include "Log.h"

namespace {

const wchar_t* const kStackName = L"CStacker::StackNextFrame";

template <class T>
std::unique_ptr<T[]> Allocate(uint64_t count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

// Plain loops the compiler turns into vector code.
template <class T>
void AddInto(uint32_t* __restrict pSum, const T* __restrict pFrame, uint64_t uiPixels) {
  for (uint64_t i = 0; i < uiPixels; ++i) pSum[i] += pFrame[i];
}

void Average(uint16_t* __restrict pOut, const uint32_t* __restrict pSum, const double* __restrict pTotal,
             uint64_t uiPixels, uint32_t uiFrames) {
  if (uiFrames == 0) {
    std::memset(pOut, 0, uiPixels * sizeof(uint16_t));
    return;
  }
  if (pTotal == nullptr) {
    for (uint64_t i = 0; i < uiPixels; ++i) pOut[i] = static_cast<uint16_t>(pSum[i] / uiFrames);
    return;
  }
  // Whole numbers below 2^53: the quotient of the double division truncates
  // to the integer one.
  const double frames = uiFrames;
  for (uint64_t i = 0; i < uiPixels; ++i) pOut[i] = static_cast<uint16_t>((pTotal[i] + pSum[i]) / frames);
}

void Fold(double* __restrict pTotal, uint32_t* __restrict pSum, uint64_t uiPixels) {
  for (uint64_t i = 0; i < uiPixels; ++i) pTotal[i] += pSum[i];
  std::memset(pSum, 0, uiPixels * sizeof(uint32_t));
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
  std::memset(m_pLowSum.get(), 0, m_uiNumPixels * sizeof(uint32_t));
  std::memset(m_pHighSum.get(), 0, m_uiNumPixels * sizeof(uint32_t));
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
  AddInto(m_pLowSum.get(), pFrame, uiPixels);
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
  AddInto(m_pLowSum.get(), pLow, uiPixels);
  if (pHigh != nullptr) AddInto(m_pHighSum.get(), pHigh, uiPixels);
  ++m_uiFramesInSums;
  ++m_uiFrameCount;
  return 0;
}

int CStacker::StackNextFrame(const uint16_t* pFrame, uint64_t uiPixels) {
  if (!m_pLowSum || !m_pHighSum || pFrame == nullptr) return -1;
  if (!CheckPixels(L"%s16: uiNumPixels= %d != m_uiNumPixels= %lld\n", uiPixels) || !RoomForFrame()) return -1;
  AddInto(m_pLowSum.get(), pFrame, uiPixels);
  ++m_uiFramesInSums;
  ++m_uiFrameCount;
  return 0;
}

int CStacker::Finish(uint16_t** ppLow, uint16_t** ppHigh, uint32_t* pPixels) {
  if (!m_pLowSum || !m_pHighSum || !m_pLowImage || !m_pHighImage || pPixels == nullptr) return -1;
  // An average of no frame is no image.
  if (m_uiFrameCount == 0) return -1;
  // The count crosses the interface in 32 bits; Initialize keeps it below 2^28.
  *pPixels = static_cast<uint32_t>(m_uiNumPixels);
  Average(m_pLowImage.get(), m_pLowSum.get(), m_pLowTotal.get(), m_uiNumPixels, m_uiFrameCount);
  Average(m_pHighImage.get(), m_pHighSum.get(), m_pHighTotal.get(), m_uiNumPixels, m_uiFrameCount);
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
