#include "kvrxsim/VqController.h"

#include <algorithm>

namespace kvrxsim {
namespace {

constexpr uint32_t kSetPoint = 2;
constexpr uint32_t kTemperature = 4;
// The controller reports the set point in force, the one written through
// register 2; the host cannot write it.
constexpr uint32_t kReportedSetPoint = 18;
// Power-on: set point 0 degrees, sensor at 22 degrees (in hundredths), fan at
// full speed, PID regulation on.
constexpr uint32_t kDefaultTemperature = 2200;
constexpr uint32_t kDefaultFan = 1000;

}  // namespace

VqController::VqController() {
  m_regs[kSetPoint] = 0;
  m_regs[kTemperature] = kDefaultTemperature;
  m_regs[kFanSpeed] = kDefaultFan;
  m_regs[kPidEnable] = 1;
  std::copy(kPidDefaults.begin(), kPidDefaults.end(), m_regs.begin() + kPidFirst);
}

std::optional<uint32_t> VqController::Read(uint32_t reg) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (reg >= kRegisterCount) return std::nullopt;
  return m_regs[reg];
}

bool VqController::Write(uint32_t reg, uint32_t value) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (reg >= kRegisterCount || reg == kTemperature || reg == kReportedSetPoint) return false;
  ++m_writes;
  if (reg == kPidReset) {
    // A strobe: 1 restores the parameters, the register itself keeps nothing.
    if (value == 1) std::copy(kPidDefaults.begin(), kPidDefaults.end(), m_regs.begin() + kPidFirst);
    return true;
  }
  m_regs[reg] = value;
  if (reg == kSetPoint) m_regs[kReportedSetPoint] = value;
  return true;
}

bool VqController::SetReading(uint32_t reg, uint32_t value) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (reg >= kRegisterCount) return false;
  m_regs[reg] = value;
  if (reg == kSetPoint) m_regs[kReportedSetPoint] = value;
  return true;
}

uint32_t VqController::Writes() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_writes;
}

}  // namespace kvrxsim
