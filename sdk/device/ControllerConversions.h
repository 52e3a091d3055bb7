// The fixed-point and percentage encodings of the two controller families,
// kept apart from the traffic so each can be checked on its own.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace kvrx::ctrl {

// ---- Medvale: 32-bit registers --------------------------------------------

// Signed thousandths of a degree.
inline double MedvaleDegrees(uint32_t uiRegister) { return static_cast<int32_t>(uiRegister) / 1000.0; }

// degrees x 1000 truncated toward zero; nothing for NaN, infinities and values
// that do not fit the signed 32-bit register.
inline std::optional<uint32_t> MedvaleSetPoint(double dblDegrees) {
  if (!std::isfinite(dblDegrees)) return std::nullopt;
  const double n = std::trunc(dblDegrees * 1000.0);
  if (n < -2147483648.0 || n > 2147483647.0) return std::nullopt;
  return static_cast<uint32_t>(static_cast<int32_t>(n));
}

// Percentages are held times ten.
inline uint32_t MedvalePercent(uint32_t uiRegister) { return (uiRegister + 5) / 10; }
inline uint32_t MedvalePercentRegister(uint32_t uiPercent) { return (uiPercent < 100 ? uiPercent : 100) * 10; }

// ---- Talvik: 8-bit registers ------------------------------------------------

// Signed 8.8 fixed point from its integer byte (two's complement) and fraction byte.
inline double TalvikDegrees(uint32_t uiInteger, uint32_t uiFraction) {
  return (static_cast<int8_t>(uiInteger) * 256 + static_cast<int>(uiFraction & 0xFF)) / 256.0;
}

// The 8.8 set point degrees x 256 truncated toward zero, as the 16-bit two's
// complement word; nothing for NaN, infinities and values outside -128 to
// 127.996 (which would wrap the integer byte).
inline std::optional<uint16_t> TalvikSetPoint(double dblDegrees) {
  if (!std::isfinite(dblDegrees)) return std::nullopt;
  const double n = std::trunc(dblDegrees * 256.0);
  if (n < -32768.0 || n > 32767.0) return std::nullopt;
  return static_cast<uint16_t>(static_cast<int16_t>(n));
}

// Duty cycle: register 4 the integer byte (two's complement), register 5 the
// fraction, rounded to the nearest percent. The result wraps like an int
// converted to unsigned, as a reading below zero always did.
inline uint32_t TalvikDutyCycle(uint32_t uiHigh, uint32_t uiLow) {
  const double dblPercent = (static_cast<int8_t>(uiHigh) * 256 + static_cast<int>(uiLow & 0xFF)) / 256.0 + 0.5;
  return static_cast<uint32_t>(static_cast<int>(std::trunc(dblPercent)));
}

// 0..255 scaled to percent, rounded to nearest (a remainder of 128 or more rounds up).
inline uint32_t TalvikPercent(uint32_t uiRegister) {
  const uint32_t uiScaled = (uiRegister & 0xFF) * 100;
  return uiScaled / 255 + (uiScaled % 255 >= 128 ? 1 : 0);
}
inline uint32_t TalvikPercentRegister(uint32_t uiPercent) {
  return ((uiPercent < 100 ? uiPercent : 100) * 255 + 50) / 100;
}

// The duty override: 16 bits of full scale 655.35 per percent.
inline uint16_t TalvikOverrideWord(uint32_t uiPercent) {
  return static_cast<uint16_t>(std::floor((uiPercent < 100 ? uiPercent : 100) * 655.35));
}
inline uint32_t TalvikOverridePercent(uint32_t uiHigh, uint32_t uiLow) {
  return (((uiHigh & 0xFF) << 8) | (uiLow & 0xFF)) / 655;
}

}  // namespace kvrx::ctrl
