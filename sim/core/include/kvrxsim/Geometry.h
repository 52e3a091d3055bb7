// The camera's side of frame geometry, exposure timing and readout modes: what
// the FPGA makes of its image-area, binning, reference-row, dummy-pixel, depth
// and HDR registers (the bytes of one frame), how it times exposure and frame
// interval, and the readout modes its command processor offers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kvrxsim/Protocol.h"

namespace kvrxsim::geometry {

// The FPGA register file (device 0x31).
using Registers = std::span<const uint32_t, fpga::kRegisterCount>;
using MutableRegisters = std::span<uint32_t, fpga::kRegisterCount>;

// The registers and fields this side gives meaning to.
using fpga::kConfigBinFieldMask;
using fpga::kConfigDepthMask;
using fpga::kConfigDummyEnable;
using fpga::kConfigHdr;
using fpga::kConfigXBinShift;
using fpga::kConfigYBinShift;
using fpga::kControlHighGainOnly;
using fpga::kFrameIntervalMask;
using fpga::kRegBin6060;
using fpga::kRegBinning;
using fpga::kRegCalculatedStart;
using fpga::kRegCalculatedStop;
using fpga::kRegConfig;
using fpga::kRegControl;
using fpga::kRegExposureActual;
using fpga::kRegExposureRows;
using fpga::kRegFirstBinnedPixels;
using fpga::kRegFirstBinSize;
using fpga::kRegFrameInterval;
using fpga::kRegFrameIntervalActual;
using fpga::kRegImageStart;
using fpga::kRegImageStop;
using fpga::kRegReferenceRows;
using fpga::kRegRevision;
using fpga::kRegSensorReadout;
using fpga::kRegTpcSelect;
using fpga::kRegVerticalDelay1;

// What the camera knows of itself besides its registers (its capability record).
struct SensorFacts {
  uint32_t deviceType = 0;
  uint32_t metaDataSize = 0;
  uint32_t rowDummyPixels = 0;  // pre << 16 | post
  uint32_t rowScanTimeNs = 0;   // capability word; 0: none given
  uint32_t maxWidth = 0;        // the sensor's pixels
  uint32_t maxHeight = 0;
};

// One frame as the FPGA reads it out.
struct FrameLayout {
  uint32_t column = 0;
  uint32_t row = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitsPerPixel = 0;
  uint32_t xBin = 1;
  uint32_t yBin = 1;
  uint32_t dummyPerRow = 0;  // dummy pixels sent with each row
  uint32_t referenceRows = 0;
  bool hdr = false;
  bool highGainOnly = false;
};

FrameLayout ReadLayout(Registers regs, const SensorFacts& facts);
// Bytes of the packed pixels of one frame (the meta-data block not included).
uint64_t PixelBytes(const FrameLayout& layout, uint32_t deviceType);
// Bytes of one frame as sent: meta-data block and packed pixels.
uint64_t FrameBytes(Registers regs, const SensorFacts& facts);

// ---- Exposure timing -------------------------------------------------------

// Row time the FPGA counts exposure and frame interval in.
uint64_t RowTimeNs(Registers regs, const SensorFacts& facts);
// Values the actual-value registers report: exposure rows (counted in whole
// rows whatever the mode, never below the sensor's shortest exposure) and
// frame-interval rows (never shorter than the exposure and its transfer row).
uint32_t ActualExposureRows(Registers regs, const SensorFacts& facts);
uint32_t ActualFrameIntervalRows(Registers regs, const SensorFacts& facts);

struct Timing {
  uint64_t exposureNs = 0;
  uint64_t frameIntervalNs = 0;
};
// xtbExposureRows: XTB register 6 on the XTB board, which times its exposure
// there; ignored for every other camera.
Timing ExposureTiming(Registers regs, const SensorFacts& facts, uint16_t xtbExposureRows);

// A register read this side answers instead of the plain register file.
std::optional<uint32_t> ReadRegister(Registers regs, const SensorFacts& facts, uint8_t reg);
// True when the host cannot write the register (it reports camera state).
bool IsReadOnly(uint8_t reg);

// ---- Readout modes ---------------------------------------------------------

struct ModeRegister {
  uint8_t reg;
  uint32_t value;
  uint32_t mask;
};

struct ReadoutMode {
  std::string_view name;  // at most 31 characters (the reply holds 40 bytes)
  std::span<const ModeRegister> registers;
};

std::span<const ReadoutMode> ReadoutModes(uint32_t deviceType);
// Applies a mode's register entries; false for an index the camera lacks.
bool ApplyMode(MutableRegisters regs, uint32_t deviceType, uint32_t index);

// ---- Frame sizes of the worked cases -----------------------------------------

// One camera set-up (full-width area unless rows are given) and the bytes the
// camera sends per frame for it, meta-data block included.
struct FrameSizeCase {
  std::string_view model;  // a model name of Models.h
  uint32_t bitsPerPixel;
  uint32_t xBin;
  uint32_t yBin;
  bool hdr;
  bool highGainOnly;
  bool dummyEnable;
  uint32_t preReferenceRows;
  uint32_t postReferenceRows;
  uint32_t rowOffset;  // with height 0: the full height
  uint32_t height;
  uint32_t frameBytes;
};

std::span<const FrameSizeCase> FrameSizeTable();

}  // namespace kvrxsim::geometry
