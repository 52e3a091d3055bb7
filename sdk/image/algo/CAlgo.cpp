#include "CAlgo.h"

#include "Log.h"
#include "Frame.h"
#include "UnpackedBuffers.h"

CAlgo::CAlgo() : m_pLog(CLog::GetInstance()) { m_RefFrames.SetThresholds(m_usHighGainThreshold, m_usMaxDifference); }

CAlgo::~CAlgo() = default;

int CAlgo::Initialize(const gain_tables_key_t& key, const CCameraNVMergeSettings* pSettings) {
  static const wchar_t* const kName = L"CAlgo::Initialize";
  m_pLog->log(8, L"%s: ENTERED pNVMergeSettings= %p\n", kName, static_cast<const void*>(pSettings));
  const int iResult = m_LegacySettings.Initialize(key, pSettings);
  m_pLog->log(8, L"%s: LEAVING\n", kName);
  return iResult;
}

int CAlgo::MergeImage(const uint8_t*, uint64_t, unpacked_images_t*, unpacked_stats_t*) { return -1; }

int CAlgo::MergeFile(const wchar_t*, unpacked_images_t*, unpacked_stats_t*, const wchar_t*, const wchar_t*) {
  return -1;
}

int CAlgo::ConvertFile(const wchar_t*, const conversion_request_t*, const wchar_t*) { return -1; }

int CAlgo::MetaDataToStringBin(const uint8_t*, uint32_t, wchar_t*, uint32_t) { return -1; }

int CAlgo::MetaDataToString(const wchar_t*, wchar_t*, uint32_t) { return -1; }

void CAlgo::FreeUnpackedBuffers(uint8_t* pMeta, uint16_t* pLow, uint16_t* pHigh, uint16_t* pMerged) {
  kvrx::FreeUnpackedBuffers(pMeta, pLow, pHigh, pMerged);
}

void CAlgo::FreeUnpackedImages(unpacked_images_t* pImages) {
  if (pImages != nullptr) kvrx::FreeUnpackedImages(pImages);
}

void CAlgo::FreeUnpackedStatistics(unpacked_stats_t* pStats) {
  if (pStats != nullptr) kvrx::FreeUnpackedStatistics(pStats);
}

void CAlgo::CopyStatistics(const IFrame&, unpacked_stats_t*) {}
