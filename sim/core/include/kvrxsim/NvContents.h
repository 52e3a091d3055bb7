// What a camera's non-volatile storage holds when it leaves the factory: the
// merge calibration block at offset 0, then erased bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace kvrxsim {

// The block's own layout: "Meta", BE16 length, BE16 version, then the body.
inline constexpr uint32_t kMergeBlockMagic = 0x4D657461;
inline constexpr uint32_t kMergeBlockHeaderBytes = 8;

// The calibration one record carries. Temperatures are in hundredths of a
// degree and ratios in thousandths, as they are stored.
struct MergeRecord {
  uint16_t highGainLimit;
  uint16_t auxLevel1;
  uint16_t auxLevel2;
  uint16_t hdrIndex;
  uint16_t ldrIndex;
  uint32_t ratio1000;
  int16_t temperature100[3];
  int16_t threshold[3];
};

// One figure of a gain setting: device index and value x 10000.
struct GainConversion {
  uint16_t deviceIndex;
  uint32_t value10000;
};

struct MergeCalibration {
  uint16_t version;  // 1 to 4: decides the record layouts
  uint32_t ratio1_1000;
  uint32_t ratio2_1000;
  uint32_t defaultRatio1000;
  uint32_t fallbackRatio1000;
  std::vector<GainConversion> hdr;
  std::vector<GainConversion> ldr;
  std::vector<MergeRecord> pairs;
  std::vector<MergeRecord> defaults;
};

// The calibration the factory programs into a model, by device type; empty
// (version 0) for a model that carries none.
MergeCalibration FactoryCalibration(uint32_t deviceType);
// Each sensor's factory calibration (the models' rows name them).
MergeCalibration GSense400Calibration();
MergeCalibration GSense2020Calibration();
MergeCalibration GSense4040Calibration();
MergeCalibration GSense6060Calibration();
// The calibration as bytes; empty for version 0.
std::vector<uint8_t> EncodeMergeBlock(const MergeCalibration& calibration);
// The initial contents of a new store of this model (erased bytes follow).
std::vector<uint8_t> FactoryNvContents(uint32_t deviceType);

}  // namespace kvrxsim
