// The merge calibration block that a camera may carry in the first kilobyte
// of its non-volatile storage: per pair of gain settings how to combine the
// low-gain and high-gain images of an HDR frame, and per gain setting a
// conversion figure that replaces the gain tables' built-in one. All numbers
// in the block are big-endian; every read is bounded by the declared block
// length and by the buffer the block was read into.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class CLog;

// One gain-pair or default record in memory; a field the block's version
// does not store keeps its default.
struct merge_calibration_t {
  double dTemperature[3] = {-10.0, 5.0, 20.0};
  uint32_t uiHighGainLimit = 3800;
  uint32_t uiAuxLevel1 = 15752;
  uint32_t uiAuxLevel2 = 15670;
  uint32_t uiHdrGainIndex = 0;
  uint32_t uiLdrGainIndex = 0;
  double dGainRatio = 40.0;
  int32_t iThreshold[3] = {4800, 5000, 5200};
};

// A conversion figure of one gain setting (its device index).
struct nv_gain_conversion_t {
  uint32_t uiDeviceIndex = 0;
  double dValue = 0.0;
};

class CCameraNVMergeSettings {
 public:
  static constexpr uint32_t NV_MERGE_MAGIC = 0x4D657461;  // "Meta"
  static constexpr uint32_t NV_MERGE_HEADER_BYTES = 8;
  static constexpr uint32_t NV_MERGE_MIN_LENGTH = 9;
  static constexpr uint32_t NV_MERGE_MAX_LENGTH = 1024;
  static constexpr uint32_t NV_MERGE_MIN_VERSION = 1;
  static constexpr uint32_t NV_MERGE_MAX_VERSION = 4;

  CCameraNVMergeSettings();
  virtual ~CCameraNVMergeSettings();
  CCameraNVMergeSettings(const CCameraNVMergeSettings&) = delete;
  CCameraNVMergeSettings& operator=(const CCameraNVMergeSettings&) = delete;

  // Defaults back, header and counts zero, no records or conversions.
  void Reset();
  // Reset, then parse; a missing or broken block leaves the defaults (with
  // warnings) and is never an error: always 0.
  int ParseSettings(const uint8_t* pBuffer, int iLength);

  // The first conversion figure stored for this device index in the
  // high-gain (bHighGain) or low-gain list; *pValue untouched when none.
  bool GetGainConversion(uint32_t uiDeviceIndex, bool bHighGain, double* pValue) const;

  // ---- Read access for the merge settings
  uint32_t GetMagic() const { return m_uiMagic; }
  uint32_t GetLength() const { return m_uiLength; }
  uint32_t GetVersion() const { return m_uiVersion; }
  double GetRatio1() const { return m_dRatio1; }
  double GetRatio2() const { return m_dRatio2; }
  double GetDefaultGainRatio() const { return m_dDefaultGainRatio; }
  double GetFallbackGainRatio() const { return m_dFallbackGainRatio; }
  uint32_t GetHdrCount() const { return m_uiHdrCount; }
  uint32_t GetLdrCount() const { return m_uiLdrCount; }
  // The count as the block declares it.
  uint32_t GetPairCount() const { return m_uiPairCount; }
  // The records the array holds: the declared count when the body holds them
  // all; otherwise those it holds, then one record with the defaults that
  // stands for all it misses.
  uint32_t GetPairRecordCount() const { return m_uiPairRecordCount; }
  const merge_calibration_t* GetPairRecords() const { return m_pPairRecords.get(); }
  uint32_t GetDefaultCount() const { return m_uiDefaultCount; }
  const std::vector<merge_calibration_t>& GetDefaultRecords() const { return m_DefaultRecords; }
  const std::vector<nv_gain_conversion_t>& GetHdrConversions() const { return m_HdrConversions; }
  const std::vector<nv_gain_conversion_t>& GetLdrConversions() const { return m_LdrConversions; }

 protected:
  int DoParseSettings(const uint8_t* pBuffer, uint32_t uiLength);

 private:
  class Reader;
  // Sizes of one record of a block version.
  struct RecordSizes {
    uint32_t uiPair;
    uint32_t uiDefault;
  };
  static RecordSizes RecordSizesOf(uint32_t uiVersion);
  // false at the first field that does not fit in what is left of the body.
  bool DoParseBody(Reader& body, uint32_t uiVersion);
  static bool DoParseRecord(Reader& body, uint32_t uiVersion, bool bDefaultRecord, merge_calibration_t& record);

  uint32_t m_uiMagic = 0;
  uint32_t m_uiLength = 0;
  uint32_t m_uiVersion = 0;
  double m_dRatio1 = 1.1;
  double m_dRatio2 = 1.1;
  double m_dDefaultGainRatio = 40.0;
  double m_dFallbackGainRatio = 40.0;
  uint32_t m_uiHdrCount = 0;
  uint32_t m_uiLdrCount = 0;
  uint32_t m_uiPairCount = 0;
  uint32_t m_uiDefaultCount = 0;
  uint32_t m_uiPairRecordCount = 0;
  std::unique_ptr<merge_calibration_t[]> m_pPairRecords;
  std::vector<merge_calibration_t> m_DefaultRecords;
  std::vector<nv_gain_conversion_t> m_HdrConversions;
  std::vector<nv_gain_conversion_t> m_LdrConversions;
  CLog* m_pLog;
};
