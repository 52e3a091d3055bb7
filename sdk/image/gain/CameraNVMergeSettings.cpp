/*
 * Decodes a big-endian block of merge settings into ratios, gain conversions and calibration
 * records. ParseSettings clears the old state, DoParseSettings checks the header, and DoParseBody
 * walks the rest with a single Reader, so each section starts where the one before it ended. A
 * field or record that does not fit therefore ends the parse, and what was decoded before it stays
 * in the members. The record layout depends on the version, and RecordSizesOf must agree with what
 * DoParseRecord reads.
 */
#include "CameraNVMergeSettings.h"

#include <new>

#include "ByteOrder.h"
#include "Log.h"

namespace {

constexpr double kTemperatureDivisor = 100.0;
constexpr double kRatioDivisor = 1000.0;
constexpr double kConversionDivisor = 10000.0;
constexpr uint32_t kConversionEntryBytes = 6;

}  // namespace

// Reads big-endian fields off the body; a field that does not fit in what is
// left fails and consumes nothing.
class CCameraNVMergeSettings::Reader {
 public:
  Reader(const uint8_t* pData, uint32_t uiLength) : m_pData(pData), m_uiLeft(uiLength) {}
  uint32_t Left() const { return m_uiLeft; }
  bool U16(uint32_t& uiValue) {
    if (m_uiLeft < 2) return false;
    uiValue = kvrx::LoadBE16(m_pData);
    Skip(2);
    return true;
  }
  bool S16(int32_t& iValue) {
    uint32_t uiRaw = 0;
    if (!U16(uiRaw)) return false;
    // Narrowing to 16 bits first restores the sign: 0xFF38 becomes -200 rather than 65336.
    iValue = static_cast<int16_t>(static_cast<uint16_t>(uiRaw));
    return true;
  }
  bool U32(uint32_t& uiValue) {
    if (m_uiLeft < 4) return false;
    uiValue = kvrx::LoadBE32(m_pData);
    Skip(4);
    return true;
  }
  // On failure dValue is left alone, so a ratio missing from the body keeps the default set by
  // Reset.
  bool Scaled32(double& dValue, double dDivisor) {
    uint32_t uiRaw = 0;
    if (!U32(uiRaw)) return false;
    dValue = uiRaw / dDivisor;
    return true;
  }

 private:
  void Skip(uint32_t uiBytes) {
    m_pData += uiBytes;
    m_uiLeft -= uiBytes;
  }
  const uint8_t* m_pData;
  uint32_t m_uiLeft;
};

CCameraNVMergeSettings::CCameraNVMergeSettings() : m_pLog(CLog::GetInstance()) {}

CCameraNVMergeSettings::~CCameraNVMergeSettings() = default;

// Runs before each parse, so nothing from an earlier block survives a rejected or truncated one.
void CCameraNVMergeSettings::Reset() {
  m_uiMagic = 0;
  m_uiLength = 0;
  m_uiVersion = 0;
  m_dRatio1 = 1.1;
  m_dRatio2 = 1.1;
  m_dDefaultGainRatio = 40.0;
  m_dFallbackGainRatio = 40.0;
  m_uiHdrCount = 0;
  m_uiLdrCount = 0;
  m_uiPairCount = 0;
  m_uiDefaultCount = 0;
  m_uiPairRecordCount = 0;
  m_pPairRecords.reset();
  m_DefaultRecords.clear();
  m_HdrConversions.clear();
  m_LdrConversions.clear();
}

int CCameraNVMergeSettings::ParseSettings(const uint8_t* pBuffer, int iLength) {
  Reset();
  // A negative length holds no block.
  return DoParseSettings(pBuffer, iLength < 0 ? 0 : static_cast<uint32_t>(iLength));
}

// The first entry wins when a device index is repeated. pValue may be null to test for presence,
// and it is not written when nothing matches.
bool CCameraNVMergeSettings::GetGainConversion(uint32_t uiDeviceIndex, bool bHighGain, double* pValue) const {
  const auto& list = bHighGain ? m_HdrConversions : m_LdrConversions;
  for (const nv_gain_conversion_t& entry : list) {
    if (entry.uiDeviceIndex == uiDeviceIndex) {
      if (pValue != nullptr) *pValue = entry.dValue;
      return true;
    }
  }
  return false;
}

// Bytes of a pair record, then of a default record. Version 1 takes two gain indices (4) and three
// temperature and threshold pairs (12), so 16. A 4-byte ratio makes the version 2 default 20, two
// aux levels and the ratio make version 3 24, and the high gain limit makes later ones 26. Change
// these together with DoParseRecord.
CCameraNVMergeSettings::RecordSizes CCameraNVMergeSettings::RecordSizesOf(uint32_t uiVersion) {
  switch (uiVersion) {
    case 1:
      return {16, 16};
    case 2:
      return {16, 20};
    case 3:
      return {24, 24};
    default:
      return {26, 26};
  }
}

// Each path returns 0, so the outcome shows in the members and the log rather than in the result.
// The header members keep the values read even when the block is rejected.
int CCameraNVMergeSettings::DoParseSettings(const uint8_t* pBuffer, uint32_t uiLength) {
  static const char* const kName = "CCameraNVMergeSettings::DoParseSettings";
  if (pBuffer == nullptr || uiLength <= NV_MERGE_HEADER_BYTES) return 0;
  m_uiMagic = kvrx::LoadBE32(pBuffer);
  m_uiLength = kvrx::LoadBE16(pBuffer + 4);
  m_uiVersion = kvrx::LoadBE16(pBuffer + 6);
  if (m_uiMagic != NV_MERGE_MAGIC || m_uiVersion < NV_MERGE_MIN_VERSION || m_uiVersion > NV_MERGE_MAX_VERSION ||
      m_uiLength < NV_MERGE_MIN_LENGTH || m_uiLength > NV_MERGE_MAX_LENGTH) {
    m_pLog->log(LOG_WARNING, "%s: No NV Merge Settings detected on camera!\n", kName);
    m_pLog->log(LOG_WARNING, "%s:     magic= 0x%x, vers= 0x%x, length= 0x%x\n", kName, m_uiMagic, m_uiVersion,
                m_uiLength);
    return 0;
  }
  m_pLog->log(LOG_TRACE, "%s: NV Data: magic= 0x%x, vers= 0x%x, length= 0x%x\n", kName, m_uiMagic, m_uiVersion,
              m_uiLength);
  // The declared length counts the header too. A block claiming more bytes than were passed in is
  // dropped before its body is read, while bytes beyond the declared length are ignored.
  if (m_uiLength > uiLength) return 0;
  // The subtraction relies on NV_MERGE_MIN_LENGTH being no smaller than the header; otherwise the
  // body length would wrap.
  Reader body(pBuffer + NV_MERGE_HEADER_BYTES, m_uiLength - NV_MERGE_HEADER_BYTES);
  if (!DoParseBody(body, m_uiVersion)) {
    m_pLog->log(LOG_WARNING, "%s: Version %u NV settings failed to parse\n", kName, m_uiVersion);
  }
  return 0;
}

bool CCameraNVMergeSettings::DoParseBody(Reader& body, uint32_t uiVersion) {
  // The reads run in stored order and stop at the first that fails: four 4-byte ratios, then four
  // 2-byte counts, 24 bytes in all.
  if (!body.Scaled32(m_dRatio1, kRatioDivisor) || !body.Scaled32(m_dRatio2, kRatioDivisor) ||
      !body.Scaled32(m_dDefaultGainRatio, kRatioDivisor) || !body.Scaled32(m_dFallbackGainRatio, kRatioDivisor) ||
      !body.U16(m_uiHdrCount) || !body.U16(m_uiLdrCount) || !body.U16(m_uiPairCount) || !body.U16(m_uiDefaultCount)) {
    return false;
  }
  // Conversion entries: the high-gain list is stored first.
  for (auto* list : {&m_HdrConversions, &m_LdrConversions}) {
    const uint32_t uiCount = list == &m_HdrConversions ? m_uiHdrCount : m_uiLdrCount;
    for (uint32_t i = 0; i < uiCount; ++i) {
      // Checking all six bytes here is what lets the results of the two reads below go unused.
      if (body.Left() < kConversionEntryBytes) return false;
      nv_gain_conversion_t entry;
      uint32_t uiRaw = 0;
      body.U16(entry.uiDeviceIndex);
      body.U32(uiRaw);
      entry.dValue = uiRaw / kConversionDivisor;
      list->push_back(entry);
    }
  }
  const RecordSizes sizes = RecordSizesOf(uiVersion);
  if (m_uiPairCount > 0) {
    // The array is sized by what the body can hold, not by the declared
    // count: records past the body would all keep their defaults, so a single
    // default record stands for them (a search for the first match finds the
    // same record either way).
    const uint32_t uiHeld = body.Left() / sizes.uiPair;
    const bool bShort = m_uiPairCount > uiHeld;
    // With 100 bytes left, 24-byte records and a declared count of 10, four records fit and five
    // are allocated, the fifth keeping its defaults.
    const uint32_t uiRecords = bShort ? uiHeld + 1 : m_uiPairCount;
    m_pPairRecords.reset(new (std::nothrow) merge_calibration_t[uiRecords]);
    if (!m_pPairRecords) return false;
    // Set once the array exists, so it gives the number of records that may be indexed;
    // m_uiPairCount keeps the declared count, which can be larger.
    m_uiPairRecordCount = uiRecords;
    for (uint32_t i = 0; i < uiRecords && body.Left() >= sizes.uiPair; ++i) {
      DoParseRecord(body, uiVersion, false, m_pPairRecords[i]);
    }
    // The default records would follow the missing pair records, so they cannot be read either.
    if (bShort) return false;
  }
  // The list grows as records are found in the body, so a large declared count reserves no memory
  // by itself.
  for (uint32_t i = 0; i < m_uiDefaultCount; ++i) {
    if (body.Left() < sizes.uiDefault) return false;
    merge_calibration_t record;
    DoParseRecord(body, uiVersion, true, record);
    m_DefaultRecords.push_back(record);
  }
  return true;
}

// The caller has checked that the whole record is left in the body.
bool CCameraNVMergeSettings::DoParseRecord(Reader& body, uint32_t uiVersion, bool bDefaultRecord,
                                           merge_calibration_t& record) {
  // Once a read fails, the && chains skip the later ones, so no field is filled from the wrong
  // position.
  bool bOk = true;
  if (uiVersion >= 4) bOk = bOk && body.U16(record.uiHighGainLimit);
  if (uiVersion >= 3) bOk = bOk && body.U16(record.uiAuxLevel1) && body.U16(record.uiAuxLevel2);
  bOk = bOk && body.U16(record.uiHdrGainIndex) && body.U16(record.uiLdrGainIndex);
  // Version 1 records carry no ratio, version 2 has it in default records alone, and from version
  // 3 on both kinds do.
  const bool bRatio = uiVersion >= 3 || (uiVersion == 2 && bDefaultRecord);
  if (bRatio) bOk = bOk && body.Scaled32(record.dGainRatio, kRatioDivisor);
  for (int i = 0; i < 3 && bOk; ++i) {
    int32_t iTemperature = 0;
    if (!body.S16(iTemperature)) return false;
    // Stored in hundredths: 2550 becomes 25.5.
    record.dTemperature[i] = iTemperature / kTemperatureDivisor;
    // A version-2 default record stores its last threshold unsigned.
    if (i == 2 && uiVersion == 2 && bDefaultRecord) {
      // Read as unsigned, 50000 stays 50000; the signed read used for the other thresholds would
      // give -15536.
      uint32_t uiThreshold = 0;
      bOk = body.U16(uiThreshold);
      record.iThreshold[i] = static_cast<int32_t>(uiThreshold);
    } else {
      bOk = body.S16(record.iThreshold[i]);
    }
  }
  return bOk;
}
