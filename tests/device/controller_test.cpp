// The controller variants against the simulated controller boards: packets on
// the wire, the fixed-point and percentage conversions with the worked values
// of the register maps, the 2,000 ms reply wait on the test clock, and the
// failure rules (refused set points, unsupported operations, first failure ends).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "BoardTransport.h"
#include "Clock.h"
#include "CControllerMedvale.h"
#include "CControllerTalvik.h"
#include "IControllerInterface.h"

namespace {

using Variant = BoardTransport::Variant;

// 0x05000001 lies inside the range 0x05000000 to 0x05FFFFFF that selects the Medvale class; the
// GSENSE4040 type lies outside it and gives Talvik. The cast is needed because the Medvale number
// is passed as a plain constant.
KVRXDEVICETYPE TypeOf(Variant eVariant) {
  return eVariant == Variant::Medvale ? static_cast<KVRXDEVICETYPE>(0x05000001) : KVRX_CAM_DEVICE_TYPE_GSENSE4040;
}

const char* NameOf(Variant eVariant) { return eVariant == Variant::Medvale ? "Medvale" : "Talvik"; }

// Each test calls Make() for a simulated board and the controller class that matches it, runs
// operations through Driver(), then looks at the packets recorded in sent, the board's registers
// or the time on m_Clock.
class ControllerTest : public ::testing::Test {
 protected:
  // The test clock is installed before a test body can call Make(), so the transport and the
  // controller are created and used with it in place.
  void SetUp() override { m_pScopedClock = std::make_unique<kvrx::ScopedClock>(m_Clock); }
  // Releases in reverse order of creation: the controller, the transport, and the clock scope
  // last, so the clock is still installed while the other two are destroyed.
  void TearDown() override {
    m_pController.reset();
    m_pDriver.reset();
    m_pScopedClock.reset();
  }

  // Replaces both objects, so a reference from an earlier call dangles afterwards, and Driver()
  // then means the new transport. Settings such as bSilent or iFailSend must therefore be made
  // after this call, and each table row starts with an empty sent list.
  IControllerInterface& Make(Variant eVariant) {
    m_pDriver = std::make_unique<BoardTransport>(eVariant);
    m_pController.reset(CreateController(TypeOf(eVariant)));
    return *m_pController;
  }
  BoardTransport& Driver() { return *m_pDriver; }

  // Declared first, so it is destroyed after m_pScopedClock, which was constructed from it.
  kvrx::VirtualClock m_Clock;
  std::unique_ptr<kvrx::ScopedClock> m_pScopedClock;
  std::unique_ptr<BoardTransport> m_pDriver;
  std::unique_ptr<IControllerInterface> m_pController;
};

// Default stream formatting keeps six significant digits and drops trailing zeros, so -9.5 gives
// "-9.5" and 25.25 gives "25.25", which is the form the expected strings use.
std::string Text(double d) {
  std::ostringstream out;
  out << d;
  return out.str();
}

TEST(ControllerFactoryTest, PicksTheVariantByTheSignedDeviceType) {
  // Both ends of the Medvale range and the values just outside them. 0x850F0000 is negative as a
  // signed 32-bit number, so it falls below the lower end and goes to Talvik.
  const struct {
    uint32_t uiType;
    bool bMedvale;
  } cases[] = {
      {0x05000000, true},  {0x05FFFFFF, true},  {0x05000001, true},
      {0x04FFFFFF, false}, {0x06000000, false}, {0x850F0000, false},  // bit 31 set: below the range
      {0x01004040, false}, {0x04000F1F, false}, {0x00000000, false},
  };
  for (const auto& c : cases) {
    std::unique_ptr<IControllerInterface> p(CreateController(static_cast<KVRXDEVICETYPE>(c.uiType)));
    ASSERT_NE(p, nullptr);
    // Together with the next check this requires one class and excludes the other; a null cast
    // result alone would not tell which class was made.
    EXPECT_EQ(dynamic_cast<CControllerMedvale*>(p.get()) != nullptr, c.bMedvale) << std::hex << c.uiType;
    EXPECT_EQ(dynamic_cast<CControllerTalvik*>(p.get()) != nullptr, !c.bMedvale) << std::hex << c.uiType;
  }
}

// ---- Wire ------------------------------------------------------------------

TEST_F(ControllerTest, PacketsOfReadsAndSetters) {
  using Op = std::function<int(IControllerInterface&, ICamDriverInterface*)>;
  // Talvik packets are an opcode (0xC5 read, 0xC4 write), a two-byte address and, for writes, one
  // data byte. Medvale uses four bytes for the address and four for the data, high byte first.
  // Talvik set point: -10.25 x 256 = -2624 = 0xF5C0, sent as 0xF5 to register 65, then 0xC0 to 64.
  // Medvale set point: -20.5 x 1000 = -20500 = 0xFFFFAFEC.
  const struct {
    Variant eVariant;
    const char* pWhat;
    Op op;
    // The complete expected traffic in order. Percentages above 100 are limited first: Talvik fan
    // 150 sends 0xFF, Medvale fan 101 sends 1000 = 0x03E8. The Talvik DAC keeps the low byte, so
    // 0x1234 goes out as 0x34.
    std::vector<Bytes> packets;
  } cases[] = {
      {Variant::Talvik,
       "read 0x1234",
       [](auto& c, auto* d) {
         uint32_t v;
         return c.ReadRegister(d, 0x1234, &v);
       },
       {{0xC5, 0x12, 0x34}}},
      {Variant::Talvik,
       "set point -10.25",
       [](auto& c, auto* d) { return c.SetTemperatureSetPoint(d, -10.25); },
       {{0xC4, 0x00, 65, 0xF5}, {0xC4, 0x00, 64, 0xC0}}},
      {Variant::Talvik, "fan 50", [](auto& c, auto* d) { return c.SetFanSpeed(d, 50); }, {{0xC4, 0x00, 67, 0x80}}},
      {Variant::Talvik, "fan 150", [](auto& c, auto* d) { return c.SetFanSpeed(d, 150); }, {{0xC4, 0x00, 67, 0xFF}}},
      {Variant::Talvik, "heater 20", [](auto& c, auto* d) { return c.SetHeaterPower(d, 20); }, {{0xC4, 0x00, 68, 51}}},
      {Variant::Talvik, "fan on", [](auto& c, auto* d) { return c.SetFanEnable(d, true); }, {{0xC4, 0x00, 66, 1}}},
      {Variant::Talvik, "DAC", [](auto& c, auto* d) { return c.SetCoolerDAC(d, 0x1234); }, {{0xC4, 0x00, 74, 0x34}}},
      {Variant::Talvik,
       "override on 100",
       [](auto& c, auto* d) { return c.SetCoolerDutyOverride(d, true, 100); },
       {{0xC4, 0x00, 72, 0xAA}, {0xC4, 0x00, 70, 0xFF}, {0xC4, 0x00, 71, 0xFF}}},
      {Variant::Talvik,
       "override off 33",
       [](auto& c, auto* d) { return c.SetCoolerDutyOverride(d, false, 33); },
       {{0xC4, 0x00, 72, 0x00}, {0xC4, 0x00, 70, 0x54}, {0xC4, 0x00, 71, 0x7A}}},  // floor(33 x 655.35) = 21626
      {Variant::Medvale,
       "read 0x01020304",
       [](auto& c, auto* d) {
         uint32_t v;
         return c.ReadRegister(d, 0x01020304, &v);
       },
       {{0xC5, 0x01, 0x02, 0x03, 0x04}}},
      {Variant::Medvale,
       "set point -20.5",
       [](auto& c, auto* d) { return c.SetTemperatureSetPoint(d, -20.5); },
       {{0xC4, 0, 0, 0, 2, 0xFF, 0xFF, 0xAF, 0xEC}}},
      {Variant::Medvale,
       "fan 101",
       [](auto& c, auto* d) { return c.SetFanSpeed(d, 101); },
       {{0xC4, 0, 0, 0, 13, 0, 0, 0x03, 0xE8}}},
      {Variant::Medvale,
       "heater 42",
       [](auto& c, auto* d) { return c.SetHeaterPower(d, 42); },
       {{0xC4, 0, 0, 0, 19, 0, 0, 0x01, 0xA4}}},
      {Variant::Medvale,
       "fan off",
       [](auto& c, auto* d) { return c.SetFanEnable(d, false); },
       {{0xC4, 0, 0, 0, 14, 0, 0, 0, 0}}},
      {Variant::Medvale,
       "override on 55",
       [](auto& c, auto* d) { return c.SetCoolerDutyOverride(d, true, 55); },
       {{0xC4, 0, 0, 0, 5, 0, 0, 0, 1}, {0xC4, 0, 0, 0, 6, 0, 0, 0x02, 0x26}}},
  };
  for (const auto& c : cases) {
    IControllerInterface& ctrl = Make(c.eVariant);
    EXPECT_GE(c.op(ctrl, &Driver()), 0) << NameOf(c.eVariant) << ": " << c.pWhat;
    // Compares whole lists, so an extra, missing or reordered packet fails the row as much as a
    // wrong byte does.
    EXPECT_EQ(Driver().sent, c.packets) << NameOf(c.eVariant) << ": " << c.pWhat;
  }
}

// ---- Conversions -------------------------------------------------------------

TEST_F(ControllerTest, GettersDecodeTheWorkedRegisterValues) {
  using Get = std::function<std::string(IControllerInterface&, ICamDriverInterface*)>;
  // Turns a member function pointer into a Get that returns the decoded value as text. A negative
  // result becomes "fail", which no expected string equals, so a failed read cannot pass for a
  // value.
  auto degrees = [](int (IControllerInterface::*pGet)(ICamDriverInterface*, double*)) -> Get {
    return [pGet](auto& c, auto* d) {
      double v = 0;
      return (c.*pGet)(d, &v) >= 0 ? Text(v) : "fail";
    };
  };
  auto percent = [](int (IControllerInterface::*pGet)(ICamDriverInterface*, uint32_t*)) -> Get {
    return [pGet](auto& c, auto* d) {
      uint32_t v = 0;
      return (c.*pGet)(d, &v) >= 0 ? std::to_string(v) : "fail";
    };
  };
  const Get override = [](auto& c, auto* d) {
    bool on = false;
    uint32_t v = 0;
    return c.GetCoolerDutyOverride(d, &on, &v) >= 0 ? std::string(on ? "on " : "off ") + std::to_string(v) : "fail";
  };
  // The text is narrowed one character at a time, which loses nothing for the digits, dots and
  // "0x" prefix expected here.
  const Get version = [](auto& c, auto* d) {
    wchar_t text[32] = {};
    if (c.GetVersion(d, text, 32) < 0) return std::string("fail");
    std::string out;
    for (const wchar_t* p = text; *p != 0; ++p) out += static_cast<char>(*p);
    return out;
  };
  const Get kp = [](auto& c, auto* d) {
    int a = 0, b = 0;
    return c.GetCoolerPIDParameterKP(d, &a, &b) >= 0 ? std::to_string(a) + "," + std::to_string(b) : "fail";
  };
  const Get pid = [](auto& c, auto* d) {
    bool on = false;
    return c.GetCoolerPIDEnable(d, &on) >= 0 ? std::string(on ? "on" : "off") : "fail";
  };
  using I = IControllerInterface;
  // Talvik temperatures are signed 16-bit values in 1/256 degree: 0xF6 and 0x80 make 0xF680 =
  // -2432, and -2432 / 256 = -9.5. Its fan byte is a share of 255: 128 x 100 / 255 = 50.2, read as
  // 50. Medvale holds thousandths of a degree and tenths of a percent, with halves rounded up: 995
  // is 99.5, read as 100, while 994 gives 99.
  const struct {
    Variant eVariant;
    // Must not be empty, because the failure message names a row by its first register.
    std::vector<std::pair<uint32_t, uint32_t>> registers;  // set in this order
    Get get;
    std::string expected;
  } cases[] = {
      {Variant::Talvik, {{2, 0x80}, {3, 0xF6}}, degrees(&I::GetBaseTemperature), "-9.5"},
      {Variant::Talvik, {{0, 0x40}, {1, 0x19}}, degrees(&I::GetCoolerTemperature), "25.25"},
      {Variant::Talvik, {{64, 0xC0}, {65, 0xF5}}, degrees(&I::GetTemperatureSetPoint), "-10.25"},
      {Variant::Talvik, {{67, 128}}, percent(&I::GetFanSpeed), "50"},
      {Variant::Talvik, {{67, 255}}, percent(&I::GetFanSpeed), "100"},
      {Variant::Talvik, {{67, 1}}, percent(&I::GetFanSpeed), "0"},  // remainder 100: down
      {Variant::Talvik, {{67, 2}}, percent(&I::GetFanSpeed), "1"},  // remainder 200: up
      {Variant::Talvik, {{68, 64}}, percent(&I::GetHeaterPower), "25"},
      {Variant::Talvik, {{4, 0x32}, {5, 0x80}}, percent(&I::GetCoolerDutyCycle), "51"},  // 50.5 rounds up
      {Variant::Talvik, {{4, 0x32}, {5, 0x7F}}, percent(&I::GetCoolerDutyCycle), "50"},
      {Variant::Talvik, {{72, 0xAA}, {70, 0xFF}, {71, 0xFF}}, override, "on 100"},
      {Variant::Talvik, {{72, 0x55}, {70, 0x80}, {71, 0x00}}, override, "off 50"},  // only 0xAA is on
      {Variant::Talvik, {{74, 0x5A}}, percent(&I::GetCoolerDAC), "90"},
      {Variant::Talvik, {{14, 0x01}, {15, 0x04}}, version, "0x00000104"},
      {Variant::Medvale, {{3, static_cast<uint32_t>(-9500)}}, degrees(&I::GetBaseTemperature), "-9.5"},
      {Variant::Medvale, {{4, 25250}}, degrees(&I::GetCoolerTemperature), "25.25"},
      {Variant::Medvale, {{2, static_cast<uint32_t>(-20500)}}, degrees(&I::GetTemperatureSetPoint), "-20.5"},
      {Variant::Medvale, {{13, 995}}, percent(&I::GetFanSpeed), "100"},
      {Variant::Medvale, {{13, 994}}, percent(&I::GetFanSpeed), "99"},
      {Variant::Medvale, {{19, 425}}, percent(&I::GetHeaterPower), "43"},
      {Variant::Medvale, {{15, 505}}, percent(&I::GetCoolerDutyCycle), "51"},
      {Variant::Medvale, {{5, 1}, {6, 1000}}, override, "on 100"},
      {Variant::Medvale, {{5, 0}, {6, 254}}, override, "off 25"},
      {Variant::Medvale, {{16, 1}}, pid, "on"},
      {Variant::Medvale, {{7, 200}, {8, 10}}, kp, "200,10"},
      {Variant::Medvale, {{0, 0x00020003}}, version, "2.3"},
  };
  for (const auto& c : cases) {
    IControllerInterface& ctrl = Make(c.eVariant);
    Driver().board->SetHold(true);
    for (const auto& [reg, value] : c.registers) Driver().board->SetRegister(reg, value);
    EXPECT_EQ(c.get(ctrl, &Driver()), c.expected) << NameOf(c.eVariant) << " register " << c.registers[0].first;
  }
}

TEST_F(ControllerTest, SettersAreReadBackThroughTheBoard) {
  for (Variant v : {Variant::Talvik, Variant::Medvale}) {
    IControllerInterface& ctrl = Make(v);
    double d = 0;
    // -10.25 is exact in both encodings (-2624 / 256 and -10250 / 1000), so the value read back
    // can be compared without a tolerance.
    ASSERT_EQ(ctrl.SetTemperatureSetPoint(&Driver(), -10.25), 0);
    ASSERT_GE(ctrl.GetTemperatureSetPoint(&Driver(), &d), 0);
    EXPECT_EQ(d, -10.25) << NameOf(v);
    // The board's own view of the set point is checked too; an encoding error that the getter
    // happened to undo would pass the round trip alone.
    EXPECT_EQ(Driver().board->Reading().setPointC, -10.25) << NameOf(v);

    uint32_t u = 0;
    bool on = false;
    // 50 percent has no exact Talvik byte: it is stored as 128, which is 50.2 percent, and
    // rounding on the way back restores 50.
    ASSERT_GE(ctrl.SetFanSpeed(&Driver(), 50), 0);
    ASSERT_GE(ctrl.GetFanSpeed(&Driver(), &u), 0);
    EXPECT_EQ(u, 50u) << NameOf(v);
    ASSERT_GE(ctrl.SetHeaterPower(&Driver(), 30), 0);
    ASSERT_GE(ctrl.GetHeaterPower(&Driver(), &u), 0);
    EXPECT_EQ(u, 30u) << NameOf(v);
    ASSERT_GE(ctrl.SetFanEnable(&Driver(), false), 0);
    ASSERT_GE(ctrl.GetFanEnable(&Driver(), &on), 0);
    EXPECT_FALSE(on) << NameOf(v);
    ASSERT_GE(ctrl.SetCoolerDutyOverride(&Driver(), true, 150), 0);  // limited to 100
    ASSERT_GE(ctrl.GetCoolerDutyOverride(&Driver(), &on, &u), 0);
    EXPECT_TRUE(on) << NameOf(v);
    EXPECT_EQ(u, 100u) << NameOf(v);
  }
  // Truncation toward zero of the fixed-point set point.
  IControllerInterface& talvik = Make(Variant::Talvik);
  double d = 0;
  // 127.99 x 256 = 32765.44, stored as 32765, so the value read back is slightly below the one
  // set.
  ASSERT_EQ(talvik.SetTemperatureSetPoint(&Driver(), 127.99), 0);
  ASSERT_GE(talvik.GetTemperatureSetPoint(&Driver(), &d), 0);
  EXPECT_EQ(d, 32765 / 256.0);
  IControllerInterface& medvale = Make(Variant::Medvale);
  ASSERT_EQ(medvale.SetTemperatureSetPoint(&Driver(), -12.3456), 0);
  ASSERT_GE(medvale.GetTemperatureSetPoint(&Driver(), &d), 0);
  // -12.3456 x 1000 = -12345.6. Rounding to nearest or downward would both give -12.346, so this
  // negative value singles out truncation toward zero.
  EXPECT_EQ(d, -12.345);
}

// ---- Failures ------------------------------------------------------------------

TEST_F(ControllerTest, SetPointsTheRegisterCannotHoldAreRefusedWithoutTraffic) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The edges follow from the scaled integer. Talvik has 16 signed bits: 128.0 x 256 = 32768 is
  // one too many, 127.996 truncates to 32766 and fits, -128.0 is exactly -32768, and -128.004
  // truncates to -32769. Medvale has 32 signed bits: 2147484 x 1000 exceeds 2147483647, while
  // 2147483 x 1000 fits.
  const struct {
    Variant eVariant;
    double dblDegrees;
    bool bAccepted;
  } cases[] = {
      {Variant::Talvik, nan, false},       {Variant::Talvik, inf, false},        {Variant::Talvik, -inf, false},
      {Variant::Talvik, 128.0, false},     {Variant::Talvik, 130.0, false},      {Variant::Talvik, -128.004, false},
      {Variant::Talvik, 127.996, true},    {Variant::Talvik, -128.0, true},      {Variant::Medvale, nan, false},
      {Variant::Medvale, inf, false},      {Variant::Medvale, 2147484.0, false}, {Variant::Medvale, -2147484.0, false},
      {Variant::Medvale, 2147483.0, true},
  };
  for (const auto& c : cases) {
    IControllerInterface& ctrl = Make(c.eVariant);
    const int iResult = ctrl.SetTemperatureSetPoint(&Driver(), c.dblDegrees);
    EXPECT_EQ(iResult >= 0, c.bAccepted) << NameOf(c.eVariant) << " " << c.dblDegrees;
    // Traffic must appear exactly when the value is accepted, so the range check has to come
    // before the first write; a late refusal could leave half a set point in the Talvik register
    // pair.
    EXPECT_EQ(Driver().sent.empty(), !c.bAccepted) << NameOf(c.eVariant) << " " << c.dblDegrees;
  }
}

TEST_F(ControllerTest, OperationsAVariantLacksFailWithoutTraffic) {
  uint32_t u = 7;
  bool on = true;
  int a = 1, b = 2;
  IControllerInterface& medvale = Make(Variant::Medvale);
  EXPECT_EQ(medvale.GetCoolerDAC(&Driver(), &u), -1);
  EXPECT_EQ(medvale.SetCoolerDAC(&Driver(), 5), -1);
  // Checked before the next Make(), which replaces this transport and its packet list.
  EXPECT_TRUE(Driver().sent.empty());
  IControllerInterface& talvik = Make(Variant::Talvik);
  EXPECT_EQ(talvik.GetCoolerPIDEnable(&Driver(), &on), -1);
  EXPECT_EQ(talvik.GetCoolerPIDParameterKP(&Driver(), &a, &b), -1);
  EXPECT_EQ(talvik.GetCoolerPIDParameterKI(&Driver(), &a, &b), -1);
  EXPECT_EQ(talvik.GetCoolerPIDParameterKD(&Driver(), &a, &b), -1);
  EXPECT_TRUE(Driver().sent.empty());
  // The refused Medvale DAC read left its output at the starting value.
  EXPECT_EQ(u, 7u);
}

TEST_F(ControllerTest, NoReplyWithinTwoSecondsOfTheClockFailsAndLeavesTheOutput) {
  for (Variant v : {Variant::Talvik, Variant::Medvale}) {
    IControllerInterface& ctrl = Make(v);
    Driver().bSilent = true;
    // A marker value, so that a write to the output on the failure path shows up.
    uint32_t uiValue = 0xDEADBEEF;
    const uint64_t ullStart = m_Clock.NowMs();
    EXPECT_EQ(ctrl.ReadRegister(&Driver(), 2, &uiValue), -1) << NameOf(v);
    const uint64_t ullElapsed = m_Clock.NowMs() - ullStart;
    EXPECT_GE(ullElapsed, IControllerInterface::REPLY_TIMEOUT_MS) << NameOf(v);
    // The wait may overshoot the timeout by less than 20 ms, which leaves room for the step in
    // which the clock advances while still catching a second full wait.
    EXPECT_LT(ullElapsed, IControllerInterface::REPLY_TIMEOUT_MS + 20) << NameOf(v);
    EXPECT_EQ(uiValue, 0xDEADBEEF) << NameOf(v);
    // The same rule one level up: a getter whose register read fails must not store a converted
    // value.
    double d = 99;
    EXPECT_EQ(ctrl.GetBaseTemperature(&Driver(), &d), -1);
    EXPECT_EQ(d, 99) << NameOf(v);
  }
}

TEST_F(ControllerTest, AFailedStepEndsTheOperation) {
  using Op = std::function<int(IControllerInterface&, ICamDriverInterface*)>;
  const struct {
    Variant eVariant;
    const char* pWhat;
    // Zero-based index of the send that fails.
    int iFailSend;
    Op op;
    // Packets recorded by the end, counting the failed one: failure at send 0 leaves 1 packet, at
    // send 1 leaves 2. A larger number would mean the operation went on after the failure.
    size_t uiPackets;
  } cases[] = {
      {Variant::Talvik, "override, enable write", 0,
       [](auto& c, auto* d) { return c.SetCoolerDutyOverride(d, true, 50); }, 1},
      {Variant::Talvik, "override, high write", 1,
       [](auto& c, auto* d) { return c.SetCoolerDutyOverride(d, true, 50); }, 2},
      {Variant::Talvik, "set point, integer write", 0, [](auto& c, auto* d) { return c.SetTemperatureSetPoint(d, -5); },
       1},
      {Variant::Talvik, "base temperature, fraction read", 0,
       [](auto& c, auto* d) {
         double v = 1;
         const int r = c.GetBaseTemperature(d, &v);
         // Passes the result on only if the output is untouched; otherwise it returns 0, which
         // fails the comparison with -1 in the loop.
         return v == 1 ? r : 0;
       },
       1},
      {Variant::Talvik, "version, high read", 0,
       [](auto& c, auto* d) {
         wchar_t t[32] = L"x";
         const int r = c.GetVersion(d, t, 32);
         return t[0] == L'x' ? r : 0;
       },
       1},
      {Variant::Medvale, "override, enable write", 0,
       [](auto& c, auto* d) { return c.SetCoolerDutyOverride(d, true, 50); }, 1},
      {Variant::Medvale, "override, enable read", 0,
       [](auto& c, auto* d) {
         bool on = true;
         uint32_t p = 7;
         const int r = c.GetCoolerDutyOverride(d, &on, &p);
         // Here the two outputs differ: when the enable read fails, the flag has been cleared to
         // false, but the percentage keeps its old value.
         return !on && p == 7 ? r : 0;
       },
       1},
      {Variant::Medvale, "KP, first read", 0,
       [](auto& c, auto* d) {
         int a, b;
         return c.GetCoolerPIDParameterKP(d, &a, &b);
       },
       1},
  };
  for (const auto& c : cases) {
    IControllerInterface& ctrl = Make(c.eVariant);
    Driver().iFailSend = c.iFailSend;
    EXPECT_EQ(c.op(ctrl, &Driver()), -1) << NameOf(c.eVariant) << ": " << c.pWhat;
    EXPECT_EQ(Driver().sent.size(), c.uiPackets) << NameOf(c.eVariant) << ": " << c.pWhat;
  }
}

TEST_F(ControllerTest, RepliesTooShortForTheRegisterAreFailures) {
  IControllerInterface& medvale = Make(Variant::Medvale);
  // Two bytes are fewer than the four of a Medvale register, so the reply must be rejected as a
  // whole rather than decoded in part.
  Driver().uiReplyCut = 2;
  uint32_t uiValue = 0xDEADBEEF;
  EXPECT_EQ(medvale.ReadRegister(&Driver(), 13, &uiValue), -1);
  EXPECT_EQ(uiValue, 0xDEADBEEF);
  IControllerInterface& talvik = Make(Variant::Talvik);
  // Zero is a cut as well: a Talvik register is a single byte, so only an empty reply is too short
  // for it.
  Driver().uiReplyCut = 0;
  EXPECT_EQ(talvik.ReadRegister(&Driver(), 67, &uiValue), -1);
  EXPECT_EQ(uiValue, 0xDEADBEEF);
}

TEST_F(ControllerTest, WithoutATransportEveryOperationFails) {
  for (Variant v : {Variant::Talvik, Variant::Medvale}) {
    IControllerInterface& ctrl = Make(v);
    // Starts as true so that the check below proves GetFanEnable clears the flag even when it
    // fails.
    bool on = true;
    uint32_t u = 0;
    double d = 0;
    wchar_t text[32] = {};
    EXPECT_EQ(ctrl.GetFanEnable(nullptr, &on), -1);
    EXPECT_FALSE(on) << NameOf(v);
    EXPECT_EQ(ctrl.GetFanSpeed(nullptr, &u), -1);
    EXPECT_EQ(ctrl.GetHeaterPower(nullptr, &u), -1);
    EXPECT_EQ(ctrl.GetCoolerDutyCycle(nullptr, &u), -1);
    EXPECT_EQ(ctrl.GetTemperatureSetPoint(nullptr, &d), -1);
    EXPECT_EQ(ctrl.GetVersion(nullptr, text, 32), -1);
    EXPECT_EQ(ctrl.SetTemperatureSetPoint(nullptr, 1.0), -1);
    EXPECT_EQ(ctrl.SetFanEnable(nullptr, true), -1);
    // The opposite case: the transport is present but the text buffer is null, and that is refused
    // too.
    EXPECT_EQ(ctrl.GetVersion(&Driver(), nullptr, 32), -1);
  }
}

TEST_F(ControllerTest, VersionTextIsCutToTheGivenLength) {
  IControllerInterface& ctrl = Make(Variant::Medvale);
  // The high half is the major number and the low half the minor, both printed in decimal: 0x12 =
  // 18 and 0x34 = 52.
  Driver().board->SetRegister(0, 0x00120034);  // "18.52"
  // Filled with letters so that a missing terminator would show as trailing characters in the
  // comparisons.
  wchar_t text[8] = {L'a', L'b', L'c', L'd', L'e', L'f', L'g', 0};
  // The length includes the terminator: 3 leaves room for two characters, and the cut still counts
  // as success.
  ASSERT_GE(ctrl.GetVersion(&Driver(), text, 3), 0);
  EXPECT_STREQ(text, L"18");
  // Length 0 has no room even for a terminator, so the call succeeds and the buffer keeps the
  // earlier text.
  ASSERT_GE(ctrl.GetVersion(&Driver(), text, 0), 0);
  EXPECT_STREQ(text, L"18");
  ASSERT_GE(ctrl.GetVersion(&Driver(), text, 8), 0);
  EXPECT_STREQ(text, L"18.52");
}

}  // namespace
