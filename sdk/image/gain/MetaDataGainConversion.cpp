/*
 * Picks a frame's gain-conversion figure: table 0 is asked with the record's LDRGain and table 1
 * with its HDRGain.
 */
#include "MetaDataGainConversion.h"

#include <memory>

#include "DeviceGainTables.h"
#include "MetaData.h"

namespace {

double Conversion(const CMetaData& meta, uint32_t uiTable, uint32_t uiDeviceIndex) {
  uint32_t uiType = 0;
  // A record whose device type cannot be read is looked up as type 0.
  if (meta.GetModelDeviceType(&uiType) < 0) uiType = 0;
  const std::unique_ptr<IDeviceGainTables> pTables(
      IDeviceGainTables::Create({uiType, meta.BackSideIlluminated}, nullptr));
  return pTables ? pTables->GetConversionValue(uiTable, uiDeviceIndex) : 1.0;
}

}  // namespace

double GetLowGainConversion(const CMetaData& meta) { return Conversion(meta, 0, meta.LDRGain); }
double GetHighGainConversion(const CMetaData& meta) { return Conversion(meta, 1, meta.HDRGain); }
