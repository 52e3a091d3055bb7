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

constexpr ReadoutMode kPlainModes[] = {
    {"Standard", {}},
    {"High Speed", {}},
};

}  // namespace

std::span<const ReadoutMode> ReadoutModes(uint32_t deviceType) {
  if (SensorFor(deviceType).hdr) return kGSenseModes;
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
