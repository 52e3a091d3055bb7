// What sits around the sensor besides the thermal controller: the mechanical
// shutter, the GPS receiver and the levels on the auxiliary input pins. Their
// settings live in FPGA registers; this board is the outside world those
// registers drive or report.
#pragma once

#include <atomic>
#include <cstdint>

#include "kvrxsim/Protocol.h"

namespace kvrxsim {

class PeripheralBoard {
 public:
  // CONTROL bits that drive the shutter (the host opens it under override).
  static constexpr uint32_t kShutterOverride = fpga::kControlShutterOverride;
  static constexpr uint32_t kShutterOpen = fpga::kControlShutterOpen;
  // Status register 1 reports the four input pins in bits 28-31 (pin n: bit n of the nibble).
  static constexpr uint32_t kAuxInputShift = fpga::kStatus1AuxInShift;

  // A write of the CONTROL register: the shutter follows its override and open bits.
  void OnControlWrite(uint32_t control);
  bool ShutterOpen() const { return m_shutterOpen.load(); }
  uint32_t ShutterOpenings() const { return m_shutterOpenings.load(); }

  // The receiver's state word, answered to the GPS state query.
  uint32_t GpsState() const { return m_gpsState.load(); }
  void SetGpsState(uint32_t state) { m_gpsState.store(state); }

  // Levels at the input pins: bit n set when pin n (1, 2, 4, 8) is high.
  void SetAuxInputLevels(uint8_t pins) { m_auxInputs.store(pins & fpga::kStatus1AuxInMask); }
  uint8_t AuxInputLevels() const { return m_auxInputs.load(); }
  // Status register 1 as the host reads it: the stored bits with the input levels.
  uint32_t Status1(uint32_t stored) const;

 private:
  std::atomic<bool> m_shutterOpen{false};
  std::atomic<uint32_t> m_shutterOpenings{0};
  std::atomic<uint32_t> m_gpsState{0};
  std::atomic<uint8_t> m_auxInputs{0};
};

}  // namespace kvrxsim
