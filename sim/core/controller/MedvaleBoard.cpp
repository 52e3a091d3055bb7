// Medvale: 32-bit register addresses and values. Temperatures and the set point
// are signed thousandths of a degree; percentages are held times ten.
#include <algorithm>
#include <cmath>
#include <map>

#include "BoardWire.h"
#include "kvrxsim/ControllerBoard.h"

namespace kvrxsim {
namespace {

constexpr uint32_t kVersion = 0;
constexpr uint32_t kSetPoint = 2;
constexpr uint32_t kBase = 3;
constexpr uint32_t kCooler = 4;
constexpr uint32_t kOverrideEnable = 5;
constexpr uint32_t kOverride = 6;
constexpr uint32_t kPidKpA = 7;
constexpr uint32_t kPidKpB = 8;
constexpr uint32_t kPidKiA = 9;
constexpr uint32_t kPidKiB = 10;
constexpr uint32_t kPidKdA = 11;
constexpr uint32_t kPidKdB = 12;
constexpr uint32_t kFanSpeed = 13;
constexpr uint32_t kFanEnable = 14;
constexpr uint32_t kDuty = 15;
constexpr uint32_t kPidEnable = 16;
constexpr uint32_t kHeater = 19;
constexpr uint32_t kPercentFullScale = 1000;

// Rounds to the nearest thousandth and clamps before the cast, since converting a double outside
// the int32 range is undefined. For example -10.0 becomes -10000, stored as 0xFFFFD8F0.
uint32_t EncodeMilli(double value) {
  const double n = std::clamp(std::round(value * 1000.0), -2147483648.0, 2147483647.0);
  return static_cast<uint32_t>(static_cast<int32_t>(n));
}

double DecodeMilli(uint32_t v) { return static_cast<int32_t>(v) / 1000.0; }

// Caps at 1000 tenths, so a larger register value acts as 100 %; 255 gives 25.5.
double Percent(uint32_t tenths) { return std::min(tenths, kPercentFullScale) / 10.0; }

// Registers fall into two groups: temperatures and duty live in the thermal state behind
// Present(), while the rest sit in m_reg exactly as written.
class MedvaleBoard final : public ControllerBoard {
 public:
  MedvaleBoard(uint32_t version, NowFn now) : ControllerBoard(std::move(now)) {
    // Registers left out here read as 0, so the heater and the override start off.
    m_reg = {{kVersion, version},
             {kSetPoint, EncodeMilli(-10.0)},
             {kPidKpA, 200},
             {kPidKpB, 10},
             {kPidKiA, 20},
             {kPidKiB, 10},
             {kPidKdA, 0},
             {kPidKdB, 10},
             {kFanSpeed, kPercentFullScale},
             {kFanEnable, 1},
             {kPidEnable, 1}};
  }

 private:
  // May look at data[0] unchecked because ProcessPacket has ruled out null and empty packets.
  // Lengths must match exactly: 1 + 4 bytes for a read, 1 + 4 + 4 for a write. A write leaves
  // reply empty, which is how the caller tells the two apart.
  bool DoPacket(const uint8_t* data, size_t length, std::optional<std::vector<uint8_t>>& reply) override {
    if (data[0] == board::kReadByte && length == 5) {
      reply = board::BE32(DoRead(board::LoadBE32(data + 1)));
      return true;
    }
    if (data[0] == board::kWriteByte && length == 9) {
      DoWrite(board::LoadBE32(data + 1), board::LoadBE32(data + 5), true);
      return true;
    }
    return false;
  }

  uint32_t DoRead(uint32_t reg) override {
    switch (reg) {
      case kBase:
        return EncodeMilli(Present().baseC);
      case kCooler:
        return EncodeMilli(Present().coolerC);
      case kDuty:
        // Tenths of a percent, rounded: a duty of 45.67 reads as 457.
        return static_cast<uint32_t>(std::lround(Present().dutyPercent * 10.0));
      default: {
        const auto it = m_reg.find(reg);
        return it == m_reg.end() ? 0 : it->second;
      }
    }
  }

  // fromHost is true for packets and false for SetRegister, which may therefore set measured
  // values too.
  void DoWrite(uint32_t reg, uint32_t value, bool fromHost) override {
    switch (reg) {
      // Measured values and the version: the host cannot write them.
      case kBase:
        if (!fromHost) Present().baseC = DecodeMilli(value);
        return;
      case kCooler:
        if (!fromHost) Present().coolerC = DecodeMilli(value);
        return;
      case kDuty:
        // The next thermal step works out the duty afresh, so a value set here lasts until then,
        // or longer under hold.
        if (!fromHost) Present().dutyPercent = value / 10.0;
        return;
      case kVersion:
        if (!fromHost) m_reg[reg] = value;
        return;
      default:
        // Addresses without a meaning of their own are stored as well and read back unchanged.
        m_reg[reg] = value;
        return;
    }
  }

  // Built from the registers at each call, so a write needs no further step to reach the thermal
  // model. Percentages are capped here, while the register keeps the value written.
  ThermalInputs DoInputs() const override {
    ThermalInputs in;
    in.setPointC = DecodeMilli(Get(kSetPoint));
    in.regulate = Get(kPidEnable) != 0;
    in.fanOn = Get(kFanEnable) != 0;
    in.fanPercent = Percent(Get(kFanSpeed));
    in.heaterPercent = Percent(Get(kHeater));
    in.overrideOn = Get(kOverrideEnable) != 0;
    in.overridePercent = Percent(Get(kOverride));
    return in;
  }

  // Uses find because operator[] would insert a missing register and cannot be called on a const
  // map.
  uint32_t Get(uint32_t reg) const {
    const auto it = m_reg.find(reg);
    return it == m_reg.end() ? 0 : it->second;
  }

  std::map<uint32_t, uint32_t> m_reg;
};

}  // namespace

std::unique_ptr<ControllerBoard> MakeMedvaleBoard(uint32_t version, ControllerBoard::NowFn now) {
  return std::make_unique<MedvaleBoard>(version, std::move(now));
}

}  // namespace kvrxsim
