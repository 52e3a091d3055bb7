// The register file of a VQ-line camera's controller (device 98): 32-bit
// registers read and written one at a time. Register 2 is the temperature set
// point (register 18 reports the one in force), 4 the temperature, 5 and 6 the cooler duty override (enable, percent
// x 10), 7 to 12 the PID parameters KP, KI and KD (two integers each), 13 the
// fan speed (percent x 10), 16 the PID enable, 17 resets the PID parameters
// when 1 is written, 19 the heater, 20 to 25 the serial store.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kvrxsim {

class VqController {
 public:
  static constexpr uint32_t kRegisterCount = 64;
  static constexpr uint32_t kDutyOverrideEnable = 5;
  static constexpr uint32_t kDutyOverrideValue = 6;
  static constexpr uint32_t kPidFirst = 7;
  static constexpr uint32_t kPidLast = 12;
  static constexpr uint32_t kFanSpeed = 13;
  static constexpr uint32_t kPidEnable = 16;
  static constexpr uint32_t kPidReset = 17;
  // Power-on PID parameters, registers 7 to 12: distinct, so a read of the
  // wrong register shows.
  static constexpr std::array<uint32_t, 6> kPidDefaults{120, 7, 35, 2, 900, 40};

  VqController();

  // nullopt for a register the controller does not have.
  std::optional<uint32_t> Read(uint32_t reg) const;
  bool Write(uint32_t reg, uint32_t value);
  // A value the controller sets itself (a measured temperature, its version,
  // a power-on value), not counted as a host write and allowed where a host
  // write is not (register 4); false for a register it lacks.
  bool SetReading(uint32_t reg, uint32_t value);

  uint32_t Writes() const;

 private:
  mutable std::mutex m_mutex;
  std::array<uint32_t, kRegisterCount> m_regs{};
  uint32_t m_writes = 0;
};

}  // namespace kvrxsim
