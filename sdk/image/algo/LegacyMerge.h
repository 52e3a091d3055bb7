// The legacy HDR merge: per pair of gain settings a merge calibration record
// (from the gain tables and the camera's merge calibration block), and a
// lookup table indexed by the high-gain and low-gain pixel values from which
// each merged pixel is read.
#pragma once

#include <cstdint>
#include <memory>

#include "CameraNVMergeSettings.h"
#include "CustomMergeAlgo.h"
#include "DeviceGainTables.h"
#include "TiffMaker.h"

// Rows are high-gain pixel values, columns low-gain pixel values.
class CMergeMappingArray {
 public:
  CMergeMappingArray() = default;
  virtual ~CMergeMappingArray() = default;
  CMergeMappingArray(const CMergeMappingArray&) = delete;
  CMergeMappingArray& operator=(const CMergeMappingArray&) = delete;

  // Keeps the values when the dimensions are these already; otherwise makes
  // room for columns x rows values (contents undefined). The dimensions are
  // 0 while there is no room.
  void Resize(uint32_t uiColumns, uint32_t uiRows);
  // Copies row from over row to, when both exist.
  void CopyRow(uint32_t uiFrom, uint32_t uiTo);

  uint32_t Columns() const { return m_uiColumns; }
  uint32_t Rows() const { return m_uiRows; }
  bool HasValues() const { return m_pValues != nullptr; }
  uint16_t* Row(uint32_t uiRow) { return m_pValues.get() + uint64_t{uiRow} * m_uiColumns; }
  uint16_t At(uint32_t uiRow, uint32_t uiColumn) const { return m_pValues[uint64_t{uiRow} * m_uiColumns + uiColumn]; }

 private:
  uint32_t m_uiColumns = 0;
  uint32_t m_uiRows = 0;
  std::unique_ptr<uint16_t[]> m_pValues;
};

struct legacy_merge_settings_t {
  // The deepest pixels a mapping is built for: 2^28 values (512 MiB).
  static constexpr uint32_t MAX_MAPPING_BITS = 14;

  legacy_merge_settings_t() = default;
  ~legacy_merge_settings_t();
  legacy_merge_settings_t(const legacy_merge_settings_t&) = delete;
  legacy_merge_settings_t& operator=(const legacy_merge_settings_t&) = delete;

  void Reset();
  int Initialize(const gain_tables_key_t& key, const CCameraNVMergeSettings* pNV);
  double GetGainRatio(uint32_t uiLdrDeviceIndex, uint32_t uiHdrDeviceIndex);
  // The table for pixels of bits bits at the temperature (degrees Celsius);
  // null without records, for more than MAX_MAPPING_BITS bits, or when the
  // table cannot be allocated.
  CMergeMappingArray* BuildMapping(uint32_t uiBits, uint32_t uiLdrDeviceIndex, uint32_t uiHdrDeviceIndex,
                                   double dTemperature);
  void AllocateRecords(uint32_t uiLdrCount, uint32_t uiHdrCount);
  void FreeRecords();

  // The threshold of the record at the temperature: linear through the
  // record's three points, extrapolated beyond them.
  static double ThresholdAt(const merge_calibration_t& record, double dTemperature);

  const merge_calibration_t* Record(uint32_t uiLdrPosition, uint32_t uiHdrPosition) const {
    return uiLdrPosition < uiLdrCount && uiHdrPosition < uiHdrCount ? &pRecords[uiLdrPosition][uiHdrPosition] : nullptr;
  }

  double dScale = 1.0;
  double dDefaultGainRatio = IDeviceGainTables::DEFAULT_GAIN_RATIO;
  std::unique_ptr<std::unique_ptr<merge_calibration_t[]>[]> pRecords;
  uint32_t uiLdrCount = 0;
  uint32_t uiHdrCount = 0;
  CMergeMappingArray Mapping;
  std::unique_ptr<IDeviceGainTables> pGainTables;
};

class CMergeAlgoLegacy : public CCustomMergeAlgo {
 public:
  CMergeAlgoLegacy();
  ~CMergeAlgoLegacy() override;

  int MergeFrames(const uint16_t* low, const uint16_t* high, uint8_t* out, uint64_t pixelCount) override;

  legacy_merge_settings_t& Settings() { return m_Settings; }

 private:
  void DoMergeWithStats(const CMergeMappingArray& map, const uint16_t* low, const uint16_t* high, uint8_t* out,
                        uint64_t pixelCount);

  legacy_merge_settings_t m_Settings;
  CTiffMaker m_TiffMaker;
};
