// Talvik: 16-bit register addresses, 8-bit registers. Sixteen-bit quantities
// sit in register pairs; temperatures and the set point are signed 8.8 fixed
// point with the fraction byte at the lower address, the duty cycle the other
// way round. Register 74 (cooler DAC) and every other register are plain
// storage.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <utility>

#include "BoardWire.h"
#include "kvrxsim/ControllerBoard.h"

namespace kvrxsim {
namespace {

constexpr uint16_t kCoolerLo = 0;
constexpr uint16_t kCoolerHi = 1;
constexpr uint16_t kBaseLo = 2;
constexpr uint16_t kBaseHi = 3;
constexpr uint16_t kDutyHi = 4;
constexpr uint16_t kDutyLo = 5;
constexpr uint16_t kVersionHi = 14;
constexpr uint16_t kVersionLo = 15;
constexpr uint16_t kSetPointLo = 64;
constexpr uint16_t kSetPointHi = 65;
constexpr uint16_t kFanEnable = 66;
constexpr uint16_t kFanSpeed = 67;
constexpr uint16_t kHeater = 68;
constexpr uint16_t kOverrideHi = 70;
constexpr uint16_t kOverrideLo = 71;
constexpr uint16_t kOverrideEnable = 72;
constexpr uint8_t kOverrideOn = 0xAA;
constexpr double kOverrideFullScale = 65535.0;

// Power-on set point -10 degrees: 0xF600 in 8.8.
constexpr uint8_t kDefaultSetPointHi = 0xF6;

uint16_t Encode88(double value) {
  const double n = std::clamp(std::round(value * 256.0), -32768.0, 32767.0);
  return static_cast<uint16_t>(static_cast<int16_t>(n));
}

double Decode88(uint8_t hi, uint8_t lo) { return (static_cast<int8_t>(hi) * 256 + lo) / 256.0; }

class TalvikBoard final : public ControllerBoard {
 public:
  TalvikBoard(uint16_t version, NowFn now) : ControllerBoard(std::move(now)) {
    m_reg[kVersionHi] = static_cast<uint8_t>(version >> 8);
    m_reg[kVersionLo] = static_cast<uint8_t>(version);
    m_reg[kSetPointHi] = kDefaultSetPointHi;
    m_reg[kFanEnable] = 1;
    m_reg[kFanSpeed] = 0xFF;
  }

 private:
  bool DoPacket(const uint8_t* data, size_t length, std::optional<std::vector<uint8_t>>& reply) override {
    if (data[0] == board::kReadByte && length == 3) {
      reply = std::vector<uint8_t>{static_cast<uint8_t>(DoRead(board::LoadBE16(data + 1)))};
      return true;
    }
    if (data[0] == board::kWriteByte && length == 4) {
      DoWrite(board::LoadBE16(data + 1), data[3], true);
      return true;
    }
    return false;
  }

  uint32_t DoRead(uint32_t reg) override {
    const uint16_t r = static_cast<uint16_t>(reg);
    switch (r) {
      case kCoolerLo:
      case kCoolerHi:
        return PairByte(Encode88(Present().coolerC), r == kCoolerHi);
      case kBaseLo:
      case kBaseHi:
        return PairByte(Encode88(Present().baseC), r == kBaseHi);
      case kDutyHi:
      case kDutyLo:
        return PairByte(Encode88(Present().dutyPercent), r == kDutyHi);
      default:
        return std::as_const(m_reg)[r];
    }
  }

  void DoWrite(uint32_t reg, uint32_t value, bool fromHost) override {
    const uint16_t r = static_cast<uint16_t>(reg);
    const uint8_t v = static_cast<uint8_t>(value);
    switch (r) {
      case kCoolerLo:
      case kCoolerHi:
      case kBaseLo:
      case kBaseHi:
      case kDutyHi:
      case kDutyLo:
        // Measured values: the host cannot write them.
        if (!fromHost) SetMeasured(r, v);
        return;
      case kVersionHi:
      case kVersionLo:
        if (!fromHost) m_reg[r] = v;
        return;
      default:
        m_reg[r] = v;
        return;
    }
  }

  ThermalInputs DoInputs() const override {
    ThermalInputs in;
    in.setPointC = Decode88(m_reg[kSetPointHi], m_reg[kSetPointLo]);
    in.regulate = true;
    in.fanOn = m_reg[kFanEnable] != 0;
    in.fanPercent = m_reg[kFanSpeed] * 100.0 / 255.0;
    in.heaterPercent = m_reg[kHeater] * 100.0 / 255.0;
    in.overrideOn = m_reg[kOverrideEnable] == kOverrideOn;
    in.overridePercent = ((m_reg[kOverrideHi] << 8) | m_reg[kOverrideLo]) * 100.0 / kOverrideFullScale;
    return in;
  }

  static uint8_t PairByte(uint16_t word, bool high) { return static_cast<uint8_t>(high ? word >> 8 : word & 0xFF); }

  void SetMeasured(uint16_t r, uint8_t v) {
    auto pair = [&](double& target, uint16_t hi) {
      const uint16_t word = Encode88(target);
      uint8_t h = PairByte(word, true);
      uint8_t l = PairByte(word, false);
      (r == hi ? h : l) = v;
      target = Decode88(h, l);
    };
    if (r == kCoolerLo || r == kCoolerHi) pair(Present().coolerC, kCoolerHi);
    if (r == kBaseLo || r == kBaseHi) pair(Present().baseC, kBaseHi);
    if (r == kDutyLo || r == kDutyHi) pair(Present().dutyPercent, kDutyHi);
  }

  // The 64 Ki addresses, of which a host touches a few beyond the first
  // ones: those are kept apart, so that a board (one is made at every power
  // on) has no 64 KiB to clear. Unwritten registers read 0.
  class Registers {
   public:
    uint8_t& operator[](uint16_t r) { return r < m_low.size() ? m_low[r] : m_high[r]; }
    uint8_t operator[](uint16_t r) const {
      if (r < m_low.size()) return m_low[r];
      const auto it = m_high.find(r);
      return it == m_high.end() ? 0 : it->second;
    }

   private:
    std::array<uint8_t, 0x100> m_low{};
    std::map<uint16_t, uint8_t> m_high;
  };
  Registers m_reg;
};

}  // namespace

std::unique_ptr<ControllerBoard> MakeTalvikBoard(uint16_t version, ControllerBoard::NowFn now) {
  return std::make_unique<TalvikBoard>(version, std::move(now));
}

}  // namespace kvrxsim
