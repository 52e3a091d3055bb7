// The thermal controller board behind device 0x62: cooler, base-plate
// temperature sensor, fan and heater. Two boards exist: Talvik (16-bit register
// addresses, 8-bit registers, 8.8 fixed-point temperatures) and Medvale (32-bit
// addresses and registers, thousandths of a degree).
//
// The measured temperatures follow the set point over time through a simple
// thermal model that reads the time source given at construction (the camera
// core passes kvrxsim::NowMs, so a test clock drives it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kvrxsim {

// Inputs of the thermal model, decoded from a board's registers.
struct ThermalInputs {
  double setPointC = 0;
  bool regulate = true;  // the board's own regulation loop runs
  bool fanOn = false;
  double fanPercent = 0;
  double heaterPercent = 0;
  bool overrideOn = false;
  double overridePercent = 0;
};

// Present values of the thermal model.
struct ThermalState {
  double coolerC = 0;
  double baseC = 0;
  double dutyPercent = 0;
};

// What the board is doing, in degrees Celsius and percent.
struct ThermalReading {
  double coolerC = 0;
  double baseC = 0;
  double setPointC = 0;
  double dutyPercent = 0;
  bool fanOn = false;
  double fanPercent = 0;
  double heaterPercent = 0;
  bool overrideOn = false;
  double overridePercent = 0;
};

class ControllerBoard {
 public:
  using NowFn = std::function<uint64_t()>;

  static constexpr double kDefaultAmbientC = 22.0;

  virtual ~ControllerBoard();
  ControllerBoard(const ControllerBoard&) = delete;
  ControllerBoard& operator=(const ControllerBoard&) = delete;

  // One packet addressed to device 0x62 (byte 0 0xC5 read, 0xC4 write). A read
  // of the right length is answered with the register value (4 bytes Medvale,
  // 1 byte Talvik); writes are never answered. recognised is false for a
  // packet of the wrong form, which is ignored.
  std::optional<std::vector<uint8_t>> ProcessPacket(const uint8_t* data, size_t length, bool& recognised);

  // Test access without traffic. Setting a measured register (temperature,
  // duty cycle) sets the model's present value to what the register encodes.
  uint32_t Register(uint32_t reg);
  void SetRegister(uint32_t reg, uint32_t value);

  ThermalReading Reading();
  void SetAmbient(double celsius);
  // Held: the measured values stop changing, so a test reads back exactly the
  // register values it set.
  void SetHold(bool hold);

  uint32_t ReadPackets() const;
  uint32_t WritePackets() const;

 protected:
  explicit ControllerBoard(NowFn now);

  // Variant part; called with m_mutex held and the model brought up to date.
  virtual bool DoPacket(const uint8_t* data, size_t length, std::optional<std::vector<uint8_t>>& reply) = 0;
  virtual uint32_t DoRead(uint32_t reg) = 0;
  virtual void DoWrite(uint32_t reg, uint32_t value, bool fromHost) = 0;
  virtual ThermalInputs DoInputs() const = 0;

  ThermalState& Present() { return m_state; }
  const ThermalState& Present() const { return m_state; }

 private:
  void Advance();

  NowFn m_now;
  mutable std::mutex m_mutex;
  ThermalState m_state{kDefaultAmbientC, kDefaultAmbientC, 0};
  double m_ambientC = kDefaultAmbientC;
  uint64_t m_lastMs = 0;
  bool m_hold = false;
  uint32_t m_reads = 0;
  uint32_t m_writes = 0;
};

// version: Talvik registers 14 (high byte) and 15 (low byte); Medvale register 0.
std::unique_ptr<ControllerBoard> MakeTalvikBoard(uint16_t version, ControllerBoard::NowFn now);
std::unique_ptr<ControllerBoard> MakeMedvaleBoard(uint32_t version, ControllerBoard::NowFn now);

}  // namespace kvrxsim
