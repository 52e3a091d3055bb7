// The gain-conversion figures of a frame: the meta-data record lives below
// the gain tables, so these lookups sit here and take the record.
#pragma once

class CMetaData;

// The low-gain table's figure for the record's LDRGain, or the high-gain
// table's for its HDRGain, from the gain tables of the record's camera model
// (built-in figures; no calibration block); 1.0 when none can be made.
double GetLowGainConversion(const CMetaData& meta);
double GetHighGainConversion(const CMetaData& meta);
