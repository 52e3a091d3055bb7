// The static facts of each sensor the SDK knows, keyed by device type, so that
// code asks for a fact instead of testing the type.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kavrixcore.h"

namespace kvrx {

// The frame object that unpacks a sensor's frames.
enum class FrameClass : uint8_t {
  kGeneric,
  kGSense400,
  kGSense2020,
  kGSense4040,
  kGSense6060,
  kIMX183,
  kVQGen,
  kUmbral
};

// Whether a behaviour applies, and on which side of an FPGA revision.
enum class RevisionRule : uint8_t { kNever, kAlways, kBelowFpga, kFromFpga, kBelowSensorFpga };

struct RevisionGate {
  RevisionRule eRule = RevisionRule::kNever;
  uint32_t uiRevision = 0;

  // bRead: the revisions could be read; a gated behaviour needs them.
  constexpr bool Applies(bool bRead, uint32_t uiFpga, uint32_t uiSensorFpga = 0) const {
    switch (eRule) {
      case RevisionRule::kAlways:
        return true;
      case RevisionRule::kBelowFpga:
        return bRead && uiFpga < uiRevision;
      case RevisionRule::kFromFpga:
        return bRead && uiFpga >= uiRevision;
      case RevisionRule::kBelowSensorFpga:
        return bRead && uiSensorFpga < uiRevision;
      case RevisionRule::kNever:
        break;
    }
    return false;
  }
};

// When a frame carries both gain images.
enum class GainImages : uint8_t { kNever, kInHDR, kAlways };

// The gain tables of a sensor (the GSENSE2020's depend on its illumination side).
enum class GainTableClass : uint8_t { kGeneric, kGSense400, kGSense2020, kGSense4040, kGSense6060, kIMX183, kVQGen };

// Where the gain index goes: a field of a camera FPGA register (read, changed
// and written back), or the IMX183's sensor port, which is written only.
enum class GainPort : uint8_t { kFpgaField, kSensorPort };

// How a black level is encoded and where it goes.
enum class BlackLevel : uint8_t {
  kNone,
  // One level for both channels, one data byte through the sensor port.
  kSensorPort,
  // One level for both channels, split over two registers.
  kGSense400,
  // Per channel; the encoding depends on the illumination side.
  kGSense2020,
  kGSense4040,
  kGSense6060,
};

// Black sun: one register, or a field per channel that is written and read or
// only read.
enum class BlackSun : uint8_t { kNone, kGSense400, kPerChannel, kPerChannelReadOnly };

// How the camera model text of a frame's meta data names the sensor: the
// names checked before the Umbral line, those of the Umbral line (only in a
// model text that names the line), and those checked after it.
enum class ModelTextRule : uint8_t { kNone, kBeforeUmbral, kUmbral, kAfterUmbral };

struct SensorTraits {
  uint32_t uiDeviceType = 0;
  FrameClass eFrameClass = FrameClass::kGeneric;

  // Capabilities.
  uint32_t uiROICapability = 0;
  bool bSensorFpga = false;
  bool bThermalController = true;
  // The image pipe delivers data in 4-byte steps (else 16).
  RevisionGate fineReadGranularity;

  // Geometry.
  bool bHDRModes = false;
  // Row dummy pixels are sent only when CONFIG enables them.
  bool bSwitchedDummyPixels = false;
  // Binning lives in its own register with 16-bit fields instead of CONFIG.
  bool bWideBinningRegister = false;
  // Dummy pixels travel packed at 12 bits beside the pixel rows.
  bool bPackedDummyPixels = false;
  // Rows per row of dummy pixels.
  uint32_t uiRowsPerDummyRow = 1;
  GainImages eGainImagesInBytes = GainImages::kNever;
  GainImages eGainImagesInPixels = GainImages::kNever;
  // The pixel count doubles for the gain images before it is divided by the
  // binning (else after: the rounding differs).
  bool bPixelsDoubledBeforeBinning = false;

  // Exposure.
  RevisionGate rowScanTimeFromCaps;
  RevisionGate exposureActualRegister;
  // The exposure register counts double rows while HDR is on.
  RevisionGate hdrDoubleRowExposure;
  bool bXtbExposure = false;

  // Peripherals: register 0x3C holds the LED duration divided by ten.
  RevisionGate ledDurationScaled;

  // Gain, black level and the sensor's own modes.
  GainTableClass eGainTables = GainTableClass::kGeneric;
  GainPort eGainPort = GainPort::kFpgaField;
  BlackLevel eBlackLevel = BlackLevel::kNone;
  BlackSun eBlackSun = BlackSun::kNone;
  // Correlated multiple sampling (samples per pixel).
  bool bCMS = false;
  // A CMS mode bit in the control register, read back as the CMS state.
  bool bCMSModeBit = false;
  bool bElectricallyBlackPixels = false;
  // A 12-bit analog gain code through the sensor port.
  bool bAnalogGain = false;

  // The camera model text of the meta data that names this sensor.
  const char* pModelText = nullptr;
  ModelTextRule eModelTextRule = ModelTextRule::kNone;

  // Meta-data defaults of version 1 and 2 records; empty: left as read.
  std::optional<uint32_t> preRowRefPixels;
  std::optional<uint32_t> postRowRefPixels;
};

// Every sensor with facts of its own.
std::span<const SensorTraits> KnownSensorTraits();

// The facts of a device type; a type without an entry gets the defaults.
const SensorTraits& TraitsOf(uint32_t uiDeviceType);

// The device type a meta-data camera model text names, or nothing.
std::optional<uint32_t> DeviceTypeOfModelText(const char* pModel);

// The top byte of a device type names its camera line.
constexpr uint32_t DeviceTypeLine(uint32_t uiDeviceType) { return uiDeviceType >> 24; }
// Cameras with a Medvale controller.
constexpr bool IsMedvaleLine(uint32_t uiDeviceType) { return DeviceTypeLine(uiDeviceType) == 0x05; }
// Cameras of the VQ line: every type from the VQ CMOS up.
constexpr bool IsVQLine(uint32_t uiDeviceType) {
  return uiDeviceType >= static_cast<uint32_t>(KVRX_CAM_DEVICE_TYPE_VQCMOS);
}

}  // namespace kvrx
