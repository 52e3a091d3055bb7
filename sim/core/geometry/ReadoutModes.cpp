// The readout modes of the simulated cameras' command processors and the
// register settings each mode applies when chosen.
#include "kvrxsim/Geometry.h"
#include "kvrxsim/Models.h"

namespace kvrxsim::geometry {
namespace {

constexpr ModeRegister kHdrOff[] = {{kRegConfig, 0, kConfigHdr}};
constexpr ModeRegister kHdrOn[] = {{kRegConfig, kConfigHdr, kConfigHdr}};

// The dual-gain (GSENSE) sensors offer two HDR modes after the two single-gain ones.
constexpr ReadoutMode kGSenseModes[] = {
    {"Standard", kHdrOff},
    {"High Speed", kHdrOff},
    {"HDR", kHdrOn},
    {"HDR High Speed", kHdrOn},
};

// The CCDs' modes choose the pixel clock (TPC_SELECT bits 29-30); the other
// timing fields stay as the camera has them. Code 3 runs at 24 MHz like 0.
constexpr uint32_t kTpcClock = fpga::kTpcClockMask << fpga::kTpcClockShift;
constexpr uint32_t TpcClock(uint32_t code) { return code << fpga::kTpcClockShift; }
constexpr ModeRegister kClock24[] = {{kRegTpcSelect, TpcClock(0), kTpcClock}};
constexpr ModeRegister kClock48[] = {{kRegTpcSelect, TpcClock(1), kTpcClock}};
constexpr ModeRegister kClock96[] = {{kRegTpcSelect, TpcClock(2), kTpcClock}};
constexpr ModeRegister kClockSlow[] = {{kRegTpcSelect, TpcClock(3), kTpcClock}};
constexpr ReadoutMode kCcdModes[] = {
    {"Standard 48MHz", kClock48},
    {"Low Noise 24MHz", kClock24},
    {"High Speed 96MHz", kClock96},
    {"Slow Scan", kClockSlow},
};

constexpr ReadoutMode kPlainModes[] = {
    {"Standard", {}},
    {"High Speed", {}},
};

}  // namespace

std::span<const ReadoutMode> ReadoutModes(uint32_t deviceType) {
  if (SensorFor(deviceType).hdr) return kGSenseModes;
  if (SensorFor(deviceType).packer == PixelSensor::Umbral) return kCcdModes;
  return kPlainModes;
}

bool ApplyMode(MutableRegisters regs, uint32_t deviceType, uint32_t index) {
  const auto modes = ReadoutModes(deviceType);
  if (index >= modes.size()) return false;
  for (const ModeRegister& entry : modes[index].registers) {
    regs[entry.reg] = (regs[entry.reg] & ~entry.mask) | (entry.value & entry.mask);
  }
  return true;
}

}  // namespace kvrxsim::geometry
