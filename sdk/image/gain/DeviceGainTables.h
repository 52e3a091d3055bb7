// The analog gains of one sensor family: for the low-gain (table 0) and the
// high-gain (table 1) channel the gains with the device index the camera
// takes in its gain register field, that field, a conversion figure per
// device index (turning gain settings into a merge gain ratio) and the ratio
// to use when no figure is known. Made only through IDeviceGainTables::Create.
//
// Every object owns what it holds: the tables and conversion entries it is
// given are copied, so neither a caller's array nor another object's update
// can change them.
#pragma once

#include <cstdint>
#include <vector>

#include "kavrixtypes.h"

class CCameraNVMergeSettings;

// A conversion figure of one gain-table position.
struct gain_conversion_t {
  double dValue;
  int32_t iDeviceIndex;
};

// What a gain-tables object is made for.
struct gain_tables_key_t {
  uint32_t uiDeviceType;
  bool bBackSideIlluminated;
};

class IDeviceGainTables {
 public:
  static constexpr uint32_t GAIN_TABLE_COUNT = 2;
  static constexpr uint32_t GAIN_TABLE_INVALID_SIZE = 0xFFFFFFFF;
  static constexpr uint32_t GAIN_VALUE_UNITY = 1000;
  static constexpr double DEFAULT_GAIN_RATIO = 40.0;
  // A gain register field holds at most a few bits; tables a caller installs
  // are bounded well above any sensor's.
  static constexpr uint32_t GAIN_TABLE_MAX_ENTRIES = 4096;

  // The tables of the sensor the key names (the generic ones for any type
  // not known), their conversion figures updated from nv where the sensor
  // takes them. Null when memory runs out; the caller owns the object.
  static IDeviceGainTables* Create(const gain_tables_key_t& key, const CCameraNVMergeSettings* pNV);

  // A built-in calibration figure: device index -> conversion value.
  struct Calibration {
    uint32_t uiDeviceIndex;
    double dValue;
  };
  // The figures of a sensor whose calibration block may cover its settings:
  // defaults and built-in lists for the settings the block leaves out.
  struct CalibrationSet {
    double dLdrDefault;
    double dHdrDefault;
    const Calibration* pLdrList;
    uint32_t uiLdrCount;
    const Calibration* pHdrList;
    uint32_t uiHdrCount;
  };

  virtual ~IDeviceGainTables();
  IDeviceGainTables(const IDeviceGainTables&) = delete;
  IDeviceGainTables& operator=(const IDeviceGainTables&) = delete;

  // The register field of a table on the camera FPGA; outputs written only
  // where not null; -1 (outputs untouched) for a table other than 0 or 1.
  virtual int MapGainRegs(uint32_t uiTable, uint32_t* pReg, uint32_t* pShift, uint32_t* pMask) = 0;
  // Value x 1000 at a position of the stored order; 1000 when there is none.
  virtual uint32_t GetGainValue(uint32_t uiTable, uint32_t uiPosition);
  // Entry count; 0xFFFFFFFF for a table other than 0 or 1.
  virtual uint32_t GetGainTableSize(uint32_t uiTable);
  // -1 for a bad table or a capacity below the count; sorted by value or in
  // stored order.
  virtual int CopyGainTable(uint32_t uiTable, gain_value_t* pDest, uint32_t uiCapacity, bool bSorted);
  virtual uint32_t GetPositionOfDeviceIndex(uint32_t uiTable, uint32_t uiDeviceIndex);
  virtual uint32_t GetPositionOfValue(uint32_t uiTable, uint32_t uiValue);
  virtual double GetGainRatio(uint32_t uiLdrDeviceIndex, uint32_t uiHdrDeviceIndex);
  virtual double GetConversionValue(uint32_t uiTable, uint32_t uiDeviceIndex);
  virtual uint32_t GetConversionDeviceIndex(uint32_t uiTable, uint32_t uiPosition);
  virtual uint32_t GetConversionTableSize(uint32_t uiTable);
  // Replaces the conversion figures from nv and the built-in lists; the base
  // has none to replace.
  virtual int UpdateConversionTables(const CCameraNVMergeSettings* pNV);

  // Installs a table (a copy of uiCount entries, and its sorted copy). -1 for
  // a null array, more than GAIN_TABLE_MAX_ENTRIES entries, a bad table or
  // no memory; the table is then empty.
  int InitGainTable(uint32_t uiTable, const gain_value_t* pEntries, uint32_t uiCount);
  // The same, replacing what the table held.
  int SetGainTable(uint32_t uiTable, const gain_value_t* pEntries, uint32_t uiCount);
  // Installs a copy of a conversion table; -1 for a null array, more than
  // GAIN_TABLE_MAX_ENTRIES entries or a bad table.
  int SetConversionTable(uint32_t uiTable, const gain_conversion_t* pEntries, uint32_t uiCount);

  double GetDefaultGainRatio() const { return m_dDefaultGainRatio; }
  // GetGainRatio for the device indices of every pair of conversion entries:
  // the low-gain entry at position i and the high-gain entry at position j
  // give element i x (high-gain count) + j. Throws std::bad_alloc when memory
  // runs out.
  std::vector<double> GetGainRatiosByPosition() const;

 protected:
  IDeviceGainTables() = default;
  // Conversion entries built from the gain tables: value gain/1000.
  void BuildConversionTablesFromGains();
  static bool IsTable(uint32_t uiTable) { return uiTable < GAIN_TABLE_COUNT; }

  int DoUpdateConversionTables(const CCameraNVMergeSettings* pNV, const CalibrationSet& set);
  // The GSENSE2020/4040/6060 fields: registers 0x03 and 0xA3.
  static int DoMapGSENSEGainRegs(uint32_t uiTable, uint32_t* pReg, uint32_t* pShift, uint32_t* pMask);

  double m_dDefaultGainRatio = DEFAULT_GAIN_RATIO;
  std::vector<gain_value_t> m_Tables[GAIN_TABLE_COUNT];
  std::vector<gain_value_t> m_SortedTables[GAIN_TABLE_COUNT];
  std::vector<gain_conversion_t> m_Conversions[GAIN_TABLE_COUNT];
};

class CGainTablesGeneric : public IDeviceGainTables {
 public:
  CGainTablesGeneric();
  int MapGainRegs(uint32_t uiTable, uint32_t* pReg, uint32_t* pShift, uint32_t* pMask) override;
};

class CGainTablesGSENSE400 : public IDeviceGainTables {
 public:
  CGainTablesGSENSE400();
  int MapGainRegs(uint32_t uiTable, uint32_t* pReg, uint32_t* pShift, uint32_t* pMask) override;
};

class CGainTablesGSENSE2020_FSI : public IDeviceGainTables {
 public:
  CGainTablesGSENSE2020_FSI();
  int MapGainRegs(uint32_t uiTable, uint32_t* pReg, uint32_t* pShift, uint32_t* pMask) override;
  int UpdateConversionTables(const CCameraNVMergeSettings* pNV) override;
};

class CGainTablesGSENSE2020_BSI : public IDeviceGainTables {
 public:
  CGainTablesGSENSE2020_BSI();
  int MapGainRegs(uint32_t uiTable, uint32_t* pReg, uint32_t* pShift, uint32_t* pMask) override;
  int UpdateConversionTables(const CCameraNVMergeSettings* pNV) override;
};

class CGainTablesGSENSE4040 : public IDeviceGainTables {
 public:
  CGainTablesGSENSE4040();
  int MapGainRegs(uint32_t uiTable, uint32_t* pReg, uint32_t* pShift, uint32_t* pMask) override;
  int UpdateConversionTables(const CCameraNVMergeSettings* pNV) override;
};

class CGainTablesGSENSE6060 : public IDeviceGainTables {
 public:
  CGainTablesGSENSE6060();
  int MapGainRegs(uint32_t uiTable, uint32_t* pReg, uint32_t* pShift, uint32_t* pMask) override;
  int UpdateConversionTables(const CCameraNVMergeSettings* pNV) override;
};

class CGainTablesIMX183 : public IDeviceGainTables {
 public:
  CGainTablesIMX183();
  int MapGainRegs(uint32_t uiTable, uint32_t* pReg, uint32_t* pShift, uint32_t* pMask) override;
};

class CGainTablesVQGEN : public IDeviceGainTables {
 public:
  CGainTablesVQGEN();
  int MapGainRegs(uint32_t uiTable, uint32_t* pReg, uint32_t* pShift, uint32_t* pMask) override;
};
