/*
 * Translates black levels to and from several register layouts by arithmetic alone, without
 * touching a device.
 */
#include "CFPGADevice.h"

const CFPGADevice g_FPGADevice;

namespace {
constexpr uint32_t kBlackLevelValueMask = 0x3FFF;
}  // namespace

void CFPGADevice::BlackLevelValueToRegister400(uint32_t uiValue, uint32_t& uiLow, uint32_t& uiHigh) {
  uiLow = uiValue << 24;
  uiHigh = (uiValue >> 8) & 0x3F;
}

void CFPGADevice::BlackLevelRegisterToValue400(uint32_t uiLow, uint32_t uiHigh, uint32_t& uiValue) {
  uiValue = ((uiHigh & 0x3F) << 8) | (uiLow >> 24);
}

// The fine part always has bit 7 set, and the coarse part counts steps of 64. Value 1000 gives
// fine 168 and coarse 13, register 0x0DA8. Below 128 the subtraction wraps: 100 becomes 0xFFA4,
// which decodes to 16484, and the 14-bit mask brings back 100.
uint32_t CFPGADevice::BlackLevelValueToRegister4040(uint32_t uiValue) {
  const uint32_t uiFine = (uiValue & 0x3F) | 0x80;
  return uiFine | (((uiValue - uiFine) << 2) & 0xFF00);
}

uint32_t CFPGADevice::BlackLevelRegisterToValue4040(uint32_t uiRegister) {
  return (((uiRegister >> 8) & 0xFF) * 64 + (uiRegister & 0xFF)) & kBlackLevelValueMask;
}

// Same scheme with steps of 32 and bit 5 forced on: 10 becomes 0xFFAA and decodes to 10 again.
uint32_t CFPGADevice::BlackLevelValueToRegister2020BSI(uint32_t uiValue) {
  const uint32_t uiFine = (uiValue & 0x1F) | 0x20;
  return uiFine | (((uiValue - uiFine) << 2) & 0xFF80);
}

uint32_t CFPGADevice::BlackLevelRegisterToValue2020BSI(uint32_t uiRegister) {
  return (((uiRegister >> 7) & 0x1FF) * 32 + (uiRegister & 0x7F)) & kBlackLevelValueMask;
}

uint32_t CFPGADevice::BlackLevelValueToRegister6060(uint32_t uiValue) { return uiValue; }
