/*
 * Keeps the facts about each supported sensor in one constant table and finds entries by device
 * type code or by a camera's model text. Facts that depend on firmware are stored as a rule with a
 * revision and are not resolved here. Both lookups take the first entry that fits, so device types
 * must be unique and the order of entries matters for model texts. The table is built at compile
 * time and never changes, so references and spans into it stay valid and reading needs no lock.
 */
#include "SensorTraits.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "FpgaRevisions.h"

namespace kvrx {

namespace {

using R = RevisionRule;

// Lets entries be compared with the plain uint32_t codes that TraitsOf receives.
constexpr uint32_t Code(KVRXDEVICETYPE eType) { return static_cast<uint32_t>(eType); }

constexpr uint32_t kROIFull = 0x10000;
constexpr uint32_t kROIFullAndRows = 0x10002;

// The CCDs of the Umbral line share every fact.
constexpr SensorTraits UmbralCcd(KVRXDEVICETYPE eType, const char* pModelText) {
  // Designated initializers must follow the order in which SensorTraits declares its members, and
  // a member left out takes the default given there. Changing such a default therefore changes
  // each entry that does not name the member.
  return {
      .uiDeviceType = Code(eType),
      .eFrameClass = FrameClass::kUmbral,
      .uiROICapability = kROIFull,
      .ledDurationScaled = {R::kAlways},
      .pModelText = pModelText,
      .eModelTextRule = ModelTextRule::kUmbral,
      .preRowRefPixels = 50,
      .postRowRefPixels = 50,
  };
}

// The array's size is deduced, so a new sensor needs only a new entry. Where rowScanTimeFromCaps
// is kBelowFpga, exposureActualRegister is kFromFpga with the same constant, 13 for the GSENSE400
// and 38 for the GSENSE4040. The two rules thus meet at one revision; giving them different
// constants would leave revisions where both or neither apply.
constexpr std::array kTraits{
    SensorTraits{
        .uiDeviceType = Code(KVRX_CAM_DEVICE_TYPE_GSENSE400),
        .eFrameClass = FrameClass::kGSense400,
        .uiROICapability = kROIFull,
        .fineReadGranularity = {R::kBelowFpga, 256},
        .bHDRModes = true,
        .bSwitchedDummyPixels = true,
        .bPackedDummyPixels = true,
        .uiRowsPerDummyRow = 2,
        .eGainImagesInBytes = GainImages::kInHDR,
        .eGainImagesInPixels = GainImages::kInHDR,
        .bPixelsDoubledBeforeBinning = true,
        .rowScanTimeFromCaps = {R::kBelowFpga, KVRX_CAMERA_NEW_EXPOSURE_400FPGA_VERSION},
        .exposureActualRegister = {R::kFromFpga, KVRX_CAMERA_NEW_EXPOSURE_400FPGA_VERSION},
        .hdrDoubleRowExposure = {R::kBelowFpga, KVRX_CAMERA_NOHDR_EXPOSURE_400FPGA_VERSION},
        .ledDurationScaled = {R::kBelowFpga, KVRX_CAMERA_LED_DURATION_400FPGA_VERSION},
        .eGainTables = GainTableClass::kGSense400,
        .eBlackLevel = BlackLevel::kGSense400,
        .eBlackSun = BlackSun::kGSense400,
        .pModelText = "ZT400",
        .eModelTextRule = ModelTextRule::kBeforeUmbral,
        .preRowRefPixels = 0,
    },
    SensorTraits{
        .uiDeviceType = Code(KVRX_CAM_DEVICE_TYPE_GSENSE2020),
        .eFrameClass = FrameClass::kGSense2020,
        .uiROICapability = kROIFull,
        .bSensorFpga = true,
        .fineReadGranularity = {R::kBelowFpga, 15},
        .bHDRModes = true,
        .eGainImagesInBytes = GainImages::kInHDR,
        .eGainImagesInPixels = GainImages::kAlways,
        .bPixelsDoubledBeforeBinning = true,
        .rowScanTimeFromCaps = {R::kAlways},
        .exposureActualRegister = {R::kAlways},
        .eGainTables = GainTableClass::kGSense2020,
        .eBlackLevel = BlackLevel::kGSense2020,
        .eBlackSun = BlackSun::kPerChannelReadOnly,
        .bCMSModeBit = true,
        .pModelText = "ZT2020",
        .eModelTextRule = ModelTextRule::kBeforeUmbral,
        .preRowRefPixels = 0,
    },
    SensorTraits{
        .uiDeviceType = Code(KVRX_CAM_DEVICE_TYPE_GSENSE4040),
        .eFrameClass = FrameClass::kGSense4040,
        .uiROICapability = kROIFullAndRows,
        .bHDRModes = true,
        .bSwitchedDummyPixels = true,
        .bPackedDummyPixels = true,
        .eGainImagesInBytes = GainImages::kAlways,
        .eGainImagesInPixels = GainImages::kAlways,
        .bPixelsDoubledBeforeBinning = true,
        .rowScanTimeFromCaps = {R::kBelowFpga, KVRX_CAMERA_NEW_EXPOSURE_4040FPGA_VERSION},
        .exposureActualRegister = {R::kFromFpga, KVRX_CAMERA_NEW_EXPOSURE_4040FPGA_VERSION},
        .ledDurationScaled = {R::kBelowFpga, KVRX_CAMERA_LED_DURATION_4040FPGA_VERSION},
        .eGainTables = GainTableClass::kGSense4040,
        .eBlackLevel = BlackLevel::kGSense4040,
        .eBlackSun = BlackSun::kPerChannel,
        .pModelText = "ZT4040",
        .eModelTextRule = ModelTextRule::kBeforeUmbral,
        .preRowRefPixels = 0,
    },
    SensorTraits{
        .uiDeviceType = Code(KVRX_CAM_DEVICE_TYPE_GSENSE6060),
        .eFrameClass = FrameClass::kGSense6060,
        .uiROICapability = kROIFull,
        .bSensorFpga = true,
        .bHDRModes = true,
        .bWideBinningRegister = true,
        .eGainImagesInBytes = GainImages::kInHDR,
        .eGainImagesInPixels = GainImages::kInHDR,
        .exposureActualRegister = {R::kFromFpga, KVRX_CAMERA_NEW_EXPOSURE_6060FPGA_VERSION},
        .ledDurationScaled = {R::kBelowSensorFpga, KVRX_CAMERA_LED_DURATION_6060_SENSORFPGA_VERSION},
        .eGainTables = GainTableClass::kGSense6060,
        .eBlackLevel = BlackLevel::kGSense6060,
        .bCMS = true,
        .bElectricallyBlackPixels = true,
        .pModelText = "ZT6060",
        .eModelTextRule = ModelTextRule::kBeforeUmbral,
        .preRowRefPixels = 32,
        .postRowRefPixels = 24,
    },
    // In this order the model texts are matched.
    UmbralCcd(KVRX_CAM_DEVICE_TYPE_CCD230_42, "230-42"),
    UmbralCcd(KVRX_CAM_DEVICE_TYPE_CCD230_84, "230-84"),
    UmbralCcd(KVRX_CAM_DEVICE_TYPE_CCD4320, "4320"),
    SensorTraits{
        .uiDeviceType = Code(KVRX_CAM_DEVICE_TYPE_IMX183),
        .eFrameClass = FrameClass::kIMX183,
        .uiROICapability = kROIFull,
        .rowScanTimeFromCaps = {R::kAlways},
        .ledDurationScaled = {R::kAlways},
        .eGainTables = GainTableClass::kIMX183,
        .eGainPort = GainPort::kSensorPort,
        .eBlackLevel = BlackLevel::kSensorPort,
        .bAnalogGain = true,
        .pModelText = "IMX183",
        .eModelTextRule = ModelTextRule::kAfterUmbral,
    },
    SensorTraits{
        .uiDeviceType = Code(KVRX_CAM_DEVICE_TYPE_XTB),
        .eFrameClass = FrameClass::kGeneric,
        .bThermalController = false,
        .rowScanTimeFromCaps = {R::kAlways},
        .bXtbExposure = true,
        .ledDurationScaled = {R::kAlways},
    },
    SensorTraits{
        .uiDeviceType = Code(KVRX_CAM_DEVICE_TYPE_VQCMOS),
        .eFrameClass = FrameClass::kVQGen,
        .eGainTables = GainTableClass::kVQGen,
    },
};

// Compares each pair of entries once, at compile time. TraitsOf stops at the first match, so a
// second entry for a type would never be reached by it; the assertion below turns that mistake
// into a build error.
constexpr bool UniqueTypes() {
  for (size_t i = 0; i < kTraits.size(); ++i) {
    for (size_t j = i + 1; j < kTraits.size(); ++j) {
      if (kTraits[i].uiDeviceType == kTraits[j].uiDeviceType) return false;
    }
  }
  return true;
}
static_assert(UniqueTypes(), "one entry per device type");

// Stands in for device types without an entry. Its uiDeviceType is the struct's default, so a
// caller should not read the requested code back from it.
constexpr SensorTraits kDefaultTraits{};

// Folds only the ASCII letters A to Z, which keeps the result independent of the locale; other
// bytes must match exactly.
bool ContainsNoCase(std::string_view text, std::string_view part) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

}  // namespace

std::span<const SensorTraits> KnownSensorTraits() { return kTraits; }

// Does not fail: an unknown type gets the default traits, so callers need no null check but also
// get no sign that the type was unknown.
const SensorTraits& TraitsOf(uint32_t uiDeviceType) {
  for (const SensorTraits& traits : kTraits) {
    if (traits.uiDeviceType == uiDeviceType) return traits;
  }
  return kDefaultTraits;
}

// Tries three groups in turn, so a kBeforeUmbral name wins even in a text that also contains
// UMBRAL. "Umbral 230-84" matches nothing in the first group, is recognized as the Umbral line in
// any letter case, and then matches the 230-84 entry. "4320" without the word UMBRAL gives no
// type, because only the kAfterUmbral group is left to try.
std::optional<uint32_t> DeviceTypeOfModelText(const char* pModel) {
  if (pModel == nullptr) return std::nullopt;
  const auto named = [&](ModelTextRule eRule) -> std::optional<uint32_t> {
    for (const SensorTraits& traits : kTraits) {
      // The rule is tested first because entries without a model text, such as the XTB one, name
      // no rule either, and strstr must not be given a null pointer. The search is case-sensitive
      // and finds the name anywhere in the text.
      if (traits.eModelTextRule == eRule && std::strstr(pModel, traits.pModelText) != nullptr) {
        return traits.uiDeviceType;
      }
    }
    return std::nullopt;
  };
  if (auto type = named(ModelTextRule::kBeforeUmbral)) return type;
  // A model text of the Umbral line names one of its sensors or none at all.
  if (ContainsNoCase(pModel, "UMBRAL")) return named(ModelTextRule::kUmbral);
  return named(ModelTextRule::kAfterUmbral);
}

}  // namespace kvrx
