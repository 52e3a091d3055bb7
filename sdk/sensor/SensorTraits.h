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

  // Meta-data defaults of version 1 and 2 records; empty: left as read.
  std::optional<uint32_t> preRowRefPixels;
  std::optional<uint32_t> postRowRefPixels;
};

// Every sensor with facts of its own.
std::span<const SensorTraits> KnownSensorTraits();

// The facts of a device type; a type without an entry gets the defaults.
const SensorTraits& TraitsOf(uint32_t uiDeviceType);

}  // namespace kvrx
