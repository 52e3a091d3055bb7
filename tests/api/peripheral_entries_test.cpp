// End to end: the control and auxiliary-IO entries of the C API against
// simulated cameras of both controller variants. Values are set through the
// API and read back through it, and checked against what the simulated camera
// holds; time runs on the test clock.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "CQORCamDevice.h"
#include "SimulatedUsb.h"
#include "Log.h"
#include "TextConv.h"
#include "kavrixcore.h"

namespace {

using Packet = std::vector<uint8_t>;

// Register indices serve in two ways here: they index the simulated camera's register store
// through Core(), and they are the second byte of a register read packet, as in {0x63,
// kRegStatus1}.
constexpr uint8_t kRegControl = 0x09;
constexpr uint8_t kRegTest = 0x0C;
constexpr uint8_t kRegIlluminationDelay = 0x37;
constexpr uint8_t kRegShutterDelay = 0x38;
constexpr uint8_t kRegAuxIO = 0x3A;
constexpr uint8_t kRegLedDuration = 0x3C;
constexpr uint8_t kRegGpsOptions = 0x6C;
constexpr uint8_t kRegStatus1 = 0x7F;

// The text the log received since the mark.
class LogMark {
 public:
  // The flush comes before the size is taken, so text logged earlier and still buffered counts as
  // before the mark. The path must be set before Size(), which opens it.
  LogMark() {
    CLog::GetInstance()->Flush();
    m_Path = kvrx::WideToUtf8(CLog::GetInstance()->GetFilePath());
    m_Start = Size();
  }
  // Reads from the marked offset to the end of the file. The mark does not move, so a second call
  // returns the same text and whatever followed it. A log that cannot be opened gives an empty
  // string.
  std::string Since() const {
    CLog::GetInstance()->Flush();
    std::string text;
    FILE* f = std::fopen(m_Path.c_str(), "rb");
    if (f == nullptr) return text;
    std::fseek(f, m_Start, SEEK_SET);
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) text.append(chunk, n);
    std::fclose(f);
    return text;
  }

 private:
  // A log file that cannot be opened counts as 0 bytes, so the mark then covers the file from its
  // start.
  long Size() const {
    FILE* f = std::fopen(m_Path.c_str(), "rb");
    if (f == nullptr) return 0;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    return size;
  }
  std::string m_Path;
  long m_Start = 0;
};

// Fixture that puts one simulated camera on a simulated USB bus. Plug replaces the camera and
// finds it through the API, and PlugAndOpen also opens it. Core(), Board() and Commands() then
// look at the camera's side, so a value set through the API can be checked without trusting the
// API's own getter.
class SimCameraTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A negative handle means nothing is open, as in tests that use Plug alone and open the camera
    // object themselves. The close runs while m_Usb still exists, because members are destroyed
    // after TearDown.
    if (m_iHandle >= 0) KVRXCam_Close(m_iHandle);
  }

  // Clears the bus first, so exactly one camera is listed however often a test calls this. The
  // count goes in as the room in the list and comes back as the number of cameras found.
  device_info_t Plug(const std::string& simulation) {
    m_Usb.bus.Clear();
    EXPECT_EQ(m_Usb.bus.LoadFromList(simulation, {}), 1u) << simulation;
    m_pDevice = m_Usb.bus.UsbDevices().front();
    device_info_t list[2] = {};
    uint32_t uiCount = 2;
    EXPECT_GE(KVRXCam_GetCameraList(list, &uiCount), 0);
    EXPECT_EQ(uiCount, 1u);
    return list[0];
  }
  // May be called repeatedly in one test, since it closes the previous handle before its camera is
  // replaced. The trace is cleared after the open, so Commands() starts with the test's own
  // traffic and not with the packets of the open.
  kvrx_handle_t PlugAndOpen(const std::string& simulation) {
    if (m_iHandle >= 0) KVRXCam_Close(m_iHandle);
    // Reset before the next open, so that if the open fails TearDown does not close the old handle
    // a second time.
    m_iHandle = -1;
    device_info_t info = Plug(simulation);
    EXPECT_GE(KVRXCam_Open(&info, &m_iHandle), 0) << simulation;
    m_pDevice->Trace().Clear();
    return m_iHandle;
  }
  kvrxsim::CameraCore& Core() { return m_pDevice->Core(); }
  kvrxsim::ControllerBoard& Board() { return Core().Controller(); }
  // The packets traced since the last Trace().Clear(). Tests clear the trace just before a call to
  // prove what that call sent, or that it sent nothing.
  std::vector<Packet> Commands() const { return m_pDevice->Trace().Commands(); }

  kvrx::test::SimulatedUsb m_Usb;
  // Null until Plug has run, so Core(), Board() and Commands() must not be used before it.
  std::shared_ptr<kvrxsim::SimUsbDevice> m_pDevice;
  kvrx_handle_t m_iHandle = -1;
};

// ---- Every peripheral, on a camera of each controller variant ----------------

struct VariantCase {
  // Becomes the suffix of the test name, so it must hold characters that GoogleTest accepts there:
  // letters, digits and underscores.
  const char* pName;
  const char* pSpec;
  // Selects the expected values where the two controllers differ: the register layout, the limit
  // of the set point and the form of the version text.
  bool bMedvale;
};

class PeripheralEntriesTest : public SimCameraTest, public ::testing::WithParamInterface<VariantCase> {
 protected:
  // Each parameterised test therefore starts with an open camera of its variant and an empty
  // trace.
  void SetUp() override {
    SimCameraTest::SetUp();
    PlugAndOpen(GetParam().pSpec);
  }
  bool Medvale() const { return GetParam().bMedvale; }
};

// -20.5 is exact both as an 8.8 fixed-point number and in thousandths of a degree (-20500), so the
// values can be compared without a tolerance on either variant.
TEST_P(PeripheralEntriesTest, SetPointIsSetReadBackAndRefusedOutOfRange) {
  double dblSetPoint = 0;
  ASSERT_EQ(KVRXCtrl_SetTemperatureSetPoint(m_iHandle, -20.5), 0);
  ASSERT_EQ(KVRXCtrl_GetTemperatureSetPoint(m_iHandle, &dblSetPoint), 0);
  EXPECT_EQ(dblSetPoint, -20.5);
  EXPECT_EQ(Board().Reading().setPointC, -20.5);

  // 200 degrees would wrap the 8.8 integer byte; NaN has no register value.
  m_pDevice->Trace().Clear();
  // Medvale holds thousandths in a signed 32-bit register, where 200 degrees fits easily. It takes
  // 3.0e6 degrees, or 3.0e9 thousandths, to pass the limit of 2,147,483,647.
  EXPECT_EQ(KVRXCtrl_SetTemperatureSetPoint(m_iHandle, Medvale() ? 3.0e6 : 200.0), -1);
  EXPECT_EQ(KVRXCtrl_SetTemperatureSetPoint(m_iHandle, __builtin_nan("")), -1);
  // The refusal must come before any packet is sent, so the camera keeps the earlier set point.
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(Board().Reading().setPointC, -20.5);
  EXPECT_EQ(KVRXCtrl_GetTemperatureSetPoint(m_iHandle, nullptr), -1);
}

TEST_P(PeripheralEntriesTest, MeasuredTemperaturesFollowTheSetPoint) {
  double dblOther = 0, dblBase = 0, dblCooler = 0;
  ASSERT_EQ(KVRXCtrl_GetTemperatures(m_iHandle, &dblOther, &dblBase, &dblCooler), 0);
  EXPECT_EQ(dblOther, 45.0);  // the FPGA's own sensor, thousandths of a degree
  EXPECT_NEAR(dblCooler, kvrxsim::ControllerBoard::kDefaultAmbientC, 0.5);

  ASSERT_EQ(KVRXCtrl_SetTemperatureSetPoint(m_iHandle, -15.0), 0);
  // Ten minutes pass on the simulated clock without a real wait, long enough for the modelled
  // cooler to settle within 0.01 degrees of the set point.
  m_Usb.clock.Advance(10 * 60 * 1000);
  ASSERT_EQ(KVRXCtrl_GetTemperatures(m_iHandle, &dblOther, &dblBase, &dblCooler), 0);
  EXPECT_NEAR(dblCooler, -15.0, 0.01);
  EXPECT_GT(dblBase, kvrxsim::ControllerBoard::kDefaultAmbientC);
  uint32_t uiDuty = 0;
  ASSERT_EQ(KVRXCtrl_GetCoolerDutyCycle(m_iHandle, &uiDuty), 0);
  EXPECT_GT(uiDuty, 0u);
  EXPECT_LE(uiDuty, 100u);
  // The entry reports whole percents and the board a fractional value, hence the tolerance of one
  // percent.
  EXPECT_NEAR(uiDuty, Board().Reading().dutyPercent, 1.0);

  // Nothing asked, nothing sent.
  m_pDevice->Trace().Clear();
  EXPECT_EQ(KVRXCtrl_GetTemperatures(m_iHandle, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(Commands().empty());
}

TEST_P(PeripheralEntriesTest, WorkedRegisterValuesThroughTheEntries) {
  Board().SetHold(true);
  // Base -9.5, cooler 25.25, set point -10.25, duty 50.5 (rounds to 51), heater 25 %.
  if (Medvale()) {
    // Medvale keeps each value in one register: temperatures in signed thousandths, so -9.5 is
    // -9500 in two's complement, and duty and heater in tenths of a percent, so 505 is 50.5 and
    // 250 is 25.
    for (auto [reg, value] : std::vector<std::pair<uint32_t, uint32_t>>{
             {3, static_cast<uint32_t>(-9500)}, {4, 25250}, {2, static_cast<uint32_t>(-10250)}, {15, 505}, {19, 250}}) {
      Board().SetRegister(reg, value);
    }
  } else {
    // Talvik splits values over byte registers. For temperatures the fraction comes first and the
    // signed integer byte second: 0x80, 0xF6 is -10 + 128/256 = -9.5, and 0xC0, 0xF5 is -11 + 0.75
    // = -10.25. The duty has the integer byte first: 0x32, 0x80 is 50.5. The heater value 64 reads
    // as 25 percent.
    for (auto [reg, value] : std::vector<std::pair<uint32_t, uint32_t>>{
             {2, 0x80}, {3, 0xF6}, {0, 0x40}, {1, 0x19}, {64, 0xC0}, {65, 0xF5}, {4, 0x32}, {5, 0x80}, {68, 64}}) {
      Board().SetRegister(reg, value);
    }
  }
  double dblOther = 0, dblBase = 0, dblCooler = 0, dblSetPoint = 0;
  uint32_t uiDuty = 0, uiHeater = 0;
  ASSERT_EQ(KVRXCtrl_GetTemperatures(m_iHandle, &dblOther, &dblBase, &dblCooler), 0);
  ASSERT_EQ(KVRXCtrl_GetTemperatureSetPoint(m_iHandle, &dblSetPoint), 0);
  ASSERT_EQ(KVRXCtrl_GetCoolerDutyCycle(m_iHandle, &uiDuty), 0);
  ASSERT_EQ(KVRXCtrl_GetHeaterPower(m_iHandle, &uiHeater), 0);
  EXPECT_EQ(dblBase, -9.5);
  EXPECT_EQ(dblCooler, 25.25);
  EXPECT_EQ(dblSetPoint, -10.25);
  EXPECT_EQ(uiDuty, 51u);
  EXPECT_EQ(uiHeater, 25u);
}

TEST_P(PeripheralEntriesTest, FanHeaterAndControllerVersion) {
  // Starts as the opposite of what the first read must give, so a getter that succeeds without
  // assigning its output is caught.
  bool bOn = true;
  ASSERT_EQ(KVRXCtrl_SetFanEnable(m_iHandle, false), 0);
  ASSERT_EQ(KVRXCtrl_GetFanEnable(m_iHandle, &bOn), 0);
  EXPECT_FALSE(bOn);
  EXPECT_FALSE(Board().Reading().fanOn);
  ASSERT_EQ(KVRXCtrl_SetFanEnable(m_iHandle, true), 0);
  ASSERT_EQ(KVRXCtrl_GetFanEnable(m_iHandle, &bOn), 0);
  EXPECT_TRUE(bOn);

  uint32_t uiHeater = 0;
  ASSERT_EQ(KVRXCtrl_SetHeaterPower(m_iHandle, 40), 0);
  ASSERT_EQ(KVRXCtrl_GetHeaterPower(m_iHandle, &uiHeater), 0);
  EXPECT_EQ(uiHeater, 40u);
  EXPECT_NEAR(Board().Reading().heaterPercent, 40.0, 0.5);
  ASSERT_EQ(KVRXCtrl_SetHeaterPower(m_iHandle, 250), 0);  // limited to 100
  ASSERT_EQ(KVRXCtrl_GetHeaterPower(m_iHandle, &uiHeater), 0);
  EXPECT_EQ(uiHeater, 100u);

  device_version_info_t version{};
  ASSERT_GE(KVRXCam_GetDeviceVersion(m_iHandle, &version), 0);
  // The texts follow from the ctrl values in the variant list: Medvale's 0x00020003 is printed as
  // its two halves, 2 and 3, and Talvik's 0x0104 as eight hex digits.
  EXPECT_STREQ(version.cController, Medvale() ? L"2.3" : L"0x00000104");
}

// ---- Shutter, LED, illumination ------------------------------------------------

TEST_P(PeripheralEntriesTest, ShutterOpeningsKeepTheMinimumInterval) {
  bool bOpen = false;
  ASSERT_EQ(KVRXCtrl_SetShutterOverride(m_iHandle, true), 0);
  ASSERT_EQ(KVRXCtrl_GetShutterOverride(m_iHandle, &bOpen), 0);
  EXPECT_TRUE(bOpen);

  // The refusals are logged at error level, so the level must be on before the first refused
  // opening or the texts looked for below would be absent.
  KVRXDebug_EnableLevel(true, KVRXDEBUG_ERROR);
  LogMark mark;
  ASSERT_EQ(KVRXCtrl_SetShutterOpen(m_iHandle, true), 0);
  ASSERT_EQ(KVRXCtrl_GetShutterOpen(m_iHandle, &bOpen), 0);
  EXPECT_TRUE(bOpen);
  EXPECT_TRUE(Core().Peripherals().ShutterOpen());
  EXPECT_EQ(KVRXCtrl_SetShutterOpen(m_iHandle, false), 0);  // closing has no time rule
  EXPECT_FALSE(Core().Peripherals().ShutterOpen());

  // Each attempt, refused or not, starts the interval again.
  const uint64_t ullStart = m_Usb.clock.NowMs();
  m_Usb.clock.AdvanceTo(ullStart + 500);
  EXPECT_EQ(KVRXCtrl_SetShutterOpen(m_iHandle, true), -1);
  const uint64_t ullSecond = m_Usb.clock.NowMs();
  // This attempt comes 2400 ms after the successful opening but 1900 ms after the refused one. A
  // rule measured from the last success would let it pass.
  m_Usb.clock.AdvanceTo(ullSecond + 1900);
  EXPECT_EQ(KVRXCtrl_SetShutterOpen(m_iHandle, true), -1);
  const uint64_t ullThird = m_Usb.clock.NowMs();
  // Exactly 2000 ms is enough: the minimum itself is allowed.
  m_Usb.clock.AdvanceTo(ullThird + 2000);
  EXPECT_EQ(KVRXCtrl_SetShutterOpen(m_iHandle, true), 0);
  // The first and the last opening count. The two refused attempts did not reach the shutter.
  EXPECT_EQ(Core().Peripherals().ShutterOpenings(), 2u);
  EXPECT_EQ(KVRXCtrl_SetShutterOpen(m_iHandle, false), 0);

  const std::string log = mark.Since();
  EXPECT_NE(log.find("Shutter Open interval 500 ms too short. Min is 2000 ms."), std::string::npos) << log;
  EXPECT_NE(log.find("Shutter Open interval 1900 ms too short. Min is 2000 ms."), std::string::npos) << log;
  // The log is one object shared by the whole process, so the level is switched off again for the
  // tests that follow.
  KVRXDebug_EnableLevel(false, 0);
}

TEST_P(PeripheralEntriesTest, LedAndIllumination) {
  bool bOn = false;
  ASSERT_EQ(KVRXCtrl_SetLED(m_iHandle, true), 0);
  ASSERT_EQ(KVRXCtrl_GetLED(m_iHandle, &bOn), 0);
  EXPECT_TRUE(bOn);
  ASSERT_EQ(KVRXCtrl_SetIlluminationOn(m_iHandle, true), 0);
  ASSERT_EQ(KVRXCtrl_GetIlluminationOn(m_iHandle, &bOn), 0);
  EXPECT_TRUE(bOn);
  // Both switches live in the control register, the LED as 0x80 and the illumination as 0x400.
  // Each setter has to keep the other's bit, which is why clearing the LED below must leave 0x400.
  EXPECT_EQ(Core().FpgaRegister(kRegControl) & 0x480u, 0x480u);
  ASSERT_EQ(KVRXCtrl_SetLED(m_iHandle, false), 0);
  ASSERT_EQ(KVRXCtrl_GetLED(m_iHandle, &bOn), 0);
  EXPECT_FALSE(bOn);
  EXPECT_EQ(Core().FpgaRegister(kRegControl) & 0x480u, 0x400u);

  uint32_t uiOn = 0, uiOff = 0;
  ASSERT_EQ(KVRXCtrl_SetIlluminationDelay(m_iHandle, 5, 7), 0);
  // The on delay is the low half and the off delay the high half: 5 and 7 give 0x00070005.
  EXPECT_EQ(Core().FpgaRegister(kRegIlluminationDelay), 0x00070005u);
  ASSERT_EQ(KVRXCtrl_GetIlluminationDelay(m_iHandle, &uiOn, &uiOff), 0);
  EXPECT_EQ(uiOn, 5u);
  EXPECT_EQ(uiOff, 7u);
  ASSERT_EQ(KVRXCtrl_SetIlluminationDelay(m_iHandle, 0x12345, 0x1FFFF), 0);  // low 16 bits of each
  // 0x12345 is cut to 0x2345 and 0x1FFFF to 0xFFFF. Without the cut, the on delay's extra bit
  // would spill into the off delay.
  EXPECT_EQ(Core().FpgaRegister(kRegIlluminationDelay), 0xFFFF2345u);
  // Both outputs are required here, unlike the options output of KVRXCtrl_GetGPSState, which may
  // be null.
  EXPECT_EQ(KVRXCtrl_GetIlluminationDelay(m_iHandle, &uiOn, nullptr), -1);
}

// Some cameras take the register in units ten times coarser, so 1000 is stored as 100 and
// multiplied back on reading. For three models this depends on the firmware revision, and the rows
// sit on both sides of each change. The durations are multiples of ten, so the division loses
// nothing. 0xFFFFFFFF is passed through unscaled in both directions, even on a revision that
// scales.
TEST_F(SimCameraTest, LedDurationIsScaledByTypeAndRevision) {
  const struct {
    const char* pSpec;
    uint32_t uiDuration;
    uint32_t uiRegister;
  } cases[] = {
      {"usb:gsense4040,fpga=41", 1000, 100},
      {"usb:gsense4040,fpga=42", 1000, 1000},
      {"usb:gsense400,fpga=12", 1000, 100},
      {"usb:gsense400,fpga=13", 1000, 1000},
      {"usb:gsense6060,sfpga=4", 1000, 100},
      {"usb:gsense6060,sfpga=5", 1000, 1000},
      {"usb:ccd4320", 1230, 123},
      {"usb:gsense2020", 1230, 1230},
      {"usb:gsense4040,fpga=41", 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    PlugAndOpen(c.pSpec);
    ASSERT_EQ(KVRXCtrl_SetLEDDuration(m_iHandle, c.uiDuration), 0) << c.pSpec;
    EXPECT_EQ(Core().FpgaRegister(kRegLedDuration), c.uiRegister) << c.pSpec;
    uint32_t uiRead = 0;
    ASSERT_EQ(KVRXCtrl_GetLEDDuration(m_iHandle, &uiRead), 0) << c.pSpec;
    EXPECT_EQ(uiRead, c.uiDuration) << c.pSpec;
  }
}

// ---- GPS and auxiliary IO ----------------------------------------------------------

TEST_P(PeripheralEntriesTest, GpsStateAndOptions) {
  Core().Peripherals().SetGpsState(0x00010203);
  KVRXGPSSTATE eState = KVRX_GPSSTATE_0;
  // Options are two bits, 0 to 3, so 9 cannot come from the camera. It shows whether the output
  // was written, here and in the refused cases below.
  uint32_t uiOptions = 9;
  ASSERT_EQ(KVRXCtrl_GetGPSState(m_iHandle, &eState, &uiOptions), 0);
  EXPECT_EQ(static_cast<uint32_t>(eState), 0x00010203u);
  EXPECT_EQ(uiOptions, 0u);
  ASSERT_EQ(KVRXCtrl_SetGPSOptions(m_iHandle, 3), 0);
  // The two options sit in bits 6 and 7 of the register: 3 << 6 is 0xC0.
  EXPECT_EQ(Core().FpgaRegister(kRegGpsOptions) & 0xC0u, 0xC0u);
  ASSERT_EQ(KVRXCtrl_GetGPSState(m_iHandle, &eState, &uiOptions), 0);
  EXPECT_EQ(uiOptions, 3u);
  ASSERT_EQ(KVRXCtrl_SetGPSOptions(m_iHandle, 2 | 4), 0);  // only bits 0 and 1 count
  ASSERT_EQ(KVRXCtrl_GetGPSState(m_iHandle, &eState, nullptr), 0);
  // 2 | 4 is reduced to 2, and 2 << 6 is 0x80. Bit 6, set by the earlier call, must be cleared as
  // well.
  EXPECT_EQ(Core().FpgaRegister(kRegGpsOptions) & 0xC0u, 0x80u);
  EXPECT_EQ(KVRXCtrl_GetGPSState(m_iHandle, nullptr, &uiOptions), -1);

  // The largest state the type holds passes; a word past it is refused and
  // leaves both outputs as they were.
  Core().Peripherals().SetGpsState(0x7FFFFFFF);
  ASSERT_EQ(KVRXCtrl_GetGPSState(m_iHandle, &eState, nullptr), 0);
  EXPECT_EQ(static_cast<uint32_t>(eState), 0x7FFFFFFFu);
  for (const uint32_t uiWord : {0x80000000u, 0xFFFFFFFFu}) {
    Core().Peripherals().SetGpsState(uiWord);
    eState = KVRX_GPSSTATE_0;
    uiOptions = 9;
    EXPECT_EQ(KVRXCtrl_GetGPSState(m_iHandle, &eState, &uiOptions), -1) << std::hex << uiWord;
    EXPECT_EQ(eState, KVRX_GPSSTATE_0);
    EXPECT_EQ(uiOptions, 9u);
  }
}

TEST_P(PeripheralEntriesTest, AuxiliaryPinsOutputsAndInputs) {
  // The state bit of KVRX_AUXIO_3 starts set, so the call below has to clear it and not just leave
  // it at zero.
  Core().SetFpgaRegister(kRegAuxIO, 0x04);
  ASSERT_EQ(KVRXAuxIO_SetPin(m_iHandle, KVRX_AUXIO_3, KVRX_AUXIO_DIR_OUTPUT, KVRX_AUXIO_STATE_CLEAR), 0);
  // Directions are the high four bits and output states the low four. This pin has the value 4, so
  // output with a clear state is 4 << 4 = 0x40, and setting the state adds 0x04.
  EXPECT_EQ(Core().FpgaRegister(kRegAuxIO), 0x40u);
  KVRXAUXIO_DIR eDir = KVRX_AUXIO_DIR_INPUT;
  KVRXAUXIO_STATE eState = KVRX_AUXIO_STATE_SET;
  ASSERT_EQ(KVRXAuxIO_GetPin(m_iHandle, KVRX_AUXIO_3, &eDir, &eState), 0);
  EXPECT_EQ(eDir, KVRX_AUXIO_DIR_OUTPUT);
  EXPECT_EQ(eState, KVRX_AUXIO_STATE_CLEAR);
  ASSERT_EQ(KVRXAuxIO_SetPin(m_iHandle, KVRX_AUXIO_3, KVRX_AUXIO_DIR_OUTPUT, KVRX_AUXIO_STATE_SET), 0);
  ASSERT_EQ(KVRXAuxIO_GetPin(m_iHandle, KVRX_AUXIO_3, &eDir, &eState), 0);
  EXPECT_EQ(eState, KVRX_AUXIO_STATE_SET);
  EXPECT_EQ(Core().FpgaRegister(kRegAuxIO), 0x44u);

  // An input reports the level at the connector, from status register 1.
  ASSERT_EQ(KVRXAuxIO_SetPin(m_iHandle, KVRX_AUXIO_2, KVRX_AUXIO_DIR_INPUT, KVRX_AUXIO_STATE_CLEAR), 0);
  // 0x2 raises pin 2 alone and 0xD raises the other three, so reading a wrong bit fails both
  // times. The pin's own state bit was written as clear, so the set result must come from the
  // input level.
  for (uint8_t levels : {uint8_t{0x2}, uint8_t{0xD}}) {
    Core().Peripherals().SetAuxInputLevels(levels);
    ASSERT_EQ(KVRXAuxIO_GetPin(m_iHandle, KVRX_AUXIO_2, &eDir, &eState), 0);
    EXPECT_EQ(eDir, KVRX_AUXIO_DIR_INPUT);
    EXPECT_EQ(eState, (levels & 2) != 0 ? KVRX_AUXIO_STATE_SET : KVRX_AUXIO_STATE_CLEAR);
  }
  ASSERT_EQ(KVRXAuxIO_GetPin(m_iHandle, KVRX_AUXIO_2, &eDir, nullptr), 0);  // the state is optional

  // Pin 3 does not exist (the pins are 1, 2, 4 and 8), and the direction is required.
  m_pDevice->Trace().Clear();
  EXPECT_EQ(KVRXAuxIO_GetPin(m_iHandle, static_cast<KVRXAUXIO>(3), &eDir, &eState), -1);
  EXPECT_EQ(KVRXAuxIO_SetPin(m_iHandle, static_cast<KVRXAUXIO>(3), KVRX_AUXIO_DIR_OUTPUT, KVRX_AUXIO_STATE_SET), -1);
  EXPECT_EQ(KVRXAuxIO_GetPin(m_iHandle, KVRX_AUXIO_1, nullptr, &eState), -1);
  // Both the invalid pin and the missing direction are refused before anything is sent.
  EXPECT_TRUE(Commands().empty());
}

TEST_P(PeripheralEntriesTest, ExposureActiveTypeAndPolarity) {
  ASSERT_EQ(KVRXAuxIO_SetExposureActiveType(m_iHandle, KVRX_AUXIO_1, KVRX_AUXIO_EXPACTIVETYPE_2, true), 0);
  // The type is a two-bit field from bit 9 of the TEST register: 2 << 9 is 0x400. The polarity is
  // bit 15 of the control register, so one call changes two registers.
  EXPECT_EQ(Core().FpgaRegister(kRegTest) & 0x600u, 0x400u);
  EXPECT_EQ(Core().FpgaRegister(kRegControl) & 0x8000u, 0x8000u);
  KVRXAUXIO_EXPACTIVETYPE eType = KVRX_AUXIO_EXPACTIVETYPE_0;
  bool bPolarity = false;
  // Set through pin 1 and read through pin 4: the type and polarity are shared by the pins, not
  // kept for each.
  ASSERT_EQ(KVRXAuxIO_GetExposureActiveType(m_iHandle, KVRX_AUXIO_4, &eType, &bPolarity), 0);
  EXPECT_EQ(eType, KVRX_AUXIO_EXPACTIVETYPE_2);
  EXPECT_TRUE(bPolarity);
  // Type 4 does not fit the two-bit field. The read below shows that the refusal left type 2 in
  // place.
  EXPECT_EQ(KVRXAuxIO_SetExposureActiveType(m_iHandle, KVRX_AUXIO_1, static_cast<KVRXAUXIO_EXPACTIVETYPE>(4), false),
            -1);
  ASSERT_EQ(KVRXAuxIO_GetExposureActiveType(m_iHandle, KVRX_AUXIO_1, &eType, nullptr), 0);
  EXPECT_EQ(eType, KVRX_AUXIO_EXPACTIVETYPE_2);
}

TEST_P(PeripheralEntriesTest, SensorTemperatureIsSignAndMagnitude) {
  bool bEnable = true;
  ASSERT_EQ(KVRXCtrl_GetSensorTemperatureReadEnable(m_iHandle, &bEnable), 0);
  EXPECT_FALSE(bEnable);
  ASSERT_EQ(KVRXCtrl_SetSensorTemperatureReadEnable(m_iHandle, true), 0);
  ASSERT_EQ(KVRXCtrl_GetSensorTemperatureReadEnable(m_iHandle, &bEnable), 0);
  EXPECT_TRUE(bEnable);
  EXPECT_EQ(Core().FpgaRegister(kRegControl) & 0x400000u, 0x400000u);

  // Bit 15 is the sign and the bits below it the magnitude: 0x8010 is -16, where two's complement
  // would give -32752. 0x0015 is plain 21.
  for (auto [status, expected] : std::vector<std::pair<uint32_t, int32_t>>{{0x8010, -16}, {0x0015, 21}}) {
    Core().SetFpgaRegister(kRegStatus1, status);
    m_pDevice->Trace().Clear();
    int32_t iTemp = 0;
    ASSERT_EQ(KVRXCtrl_GetSensorTemperature(m_iHandle, &iTemp), 0);
    EXPECT_EQ(iTemp, expected);
    // The read is triggered by a pulse of the read bit before status 1 is read.
    const std::vector<Packet> commands = Commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands.back(), (Packet{0x63, kRegStatus1}));
  }
}

// ---- Faults of multi-step operations: the first failure is the result ------------

TEST_P(PeripheralEntriesTest, AFailedFirstStepIsReportedAndEndsTheOperation) {
  // The GPS state query goes unanswered: a good options read does not hide it.
  m_pDevice->Faults().DropReplies(1);
  // Values the camera is not set up to report, so any write to the outputs on the failed path
  // shows.
  KVRXGPSSTATE eState = static_cast<KVRXGPSSTATE>(7);
  uint32_t uiOptions = 9;
  EXPECT_LT(KVRXCtrl_GetGPSState(m_iHandle, &eState, &uiOptions), 0);
  EXPECT_EQ(static_cast<uint32_t>(eState), 7u);
  EXPECT_EQ(uiOptions, 9u);

  // The TEST read of the type step goes unanswered: the polarity is left alone.
  m_pDevice->Trace().Clear();
  m_pDevice->Faults().DropReplies(1);
  EXPECT_EQ(KVRXAuxIO_SetExposureActiveType(m_iHandle, KVRX_AUXIO_1, KVRX_AUXIO_EXPACTIVETYPE_1, true), -2);
  // The lone packet is the read of the TEST register. With its value unknown, nothing may be
  // written back, and the control register is not touched either.
  EXPECT_EQ(Commands(), (std::vector<Packet>{{0x63, kRegTest}}));
  EXPECT_EQ(Core().FpgaRegister(kRegControl) & 0x8000u, 0u);

  // The TEST read of the getter goes unanswered: no type from an unread value.
  Core().SetFpgaRegister(kRegControl, Core().FpgaRegister(kRegControl) | 0x8000u);
  m_pDevice->Faults().DropReplies(1);
  KVRXAUXIO_EXPACTIVETYPE eType = KVRX_AUXIO_EXPACTIVETYPE_3;
  bool bPolarity = true;
  EXPECT_LT(KVRXAuxIO_GetExposureActiveType(m_iHandle, KVRX_AUXIO_1, &eType, &bPolarity), 0);
  EXPECT_EQ(eType, KVRX_AUXIO_EXPACTIVETYPE_3);
  // The variable starts true and the camera's polarity bit is set, so false shows that the getter
  // assigned its output without taking it from the camera. The type, in contrast, keeps its old
  // value.
  EXPECT_FALSE(bPolarity);
}

TEST_F(SimCameraTest, HostCardTemperaturesNeedAFibreConnection) {
  PlugAndOpen("usb:gsense4040");
  double dblTemp1 = 1, dblTemp2 = 2;
  EXPECT_EQ(KVRXCtrl_GetPCIETemperatures(m_iHandle, &dblTemp1, &dblTemp2), -1);
  EXPECT_EQ(KVRXCtrl_GetPCIETemperatures(-1, &dblTemp1, &dblTemp2), -1);  // no host card
  // A refused call leaves both outputs as they were.
  EXPECT_EQ(dblTemp1, 1);
  EXPECT_EQ(dblTemp2, 2);
}

TEST_P(PeripheralEntriesTest, EntriesTraceTheirOwnTexts) {
  KVRXDebug_EnableLevel(true, KVRXDEBUG_TRACE);
  LogMark mark;
  uint32_t uiOn = 0, uiOff = 0;
  // The on delay is above 16 bits on purpose: the ENTERED text below must show the reduced value,
  // 0x5.
  KVRXCtrl_SetIlluminationDelay(m_iHandle, 0x10005, 7);
  KVRXCtrl_GetIlluminationDelay(m_iHandle, &uiOn, &uiOff);
  KVRXCtrl_SetShutterOverride(m_iHandle, true);
  bool bOn = false;
  KVRXCtrl_GetFanEnable(m_iHandle, nullptr);  // a failed check: ENTERED only
  KVRXCtrl_GetFanEnable(m_iHandle, &bOn);
  const std::string log = mark.Since();
  KVRXDebug_EnableLevel(false, 0);
  char handle[16];
  std::snprintf(handle, sizeof(handle), "0x%x", static_cast<unsigned>(m_iHandle));
  const std::string h = handle;
  const std::string expected[] = {
      "KVRXCtrl_SetIlluminationDelay: ENTERED: iHandle= " + h + ", uiOnDelay= 0x5, uiOffDelay= 0x7",
      "KVRXCtrl_SetIlluminationDelay: LEAVING: iHandle= " + h + ", iResult= 0",
      "KVRXCtrl_GetIlluminationDelay: LEAVING: iHandle= " + h + ", *pOnDelay= 0x5,, *pOffDelay= 0x7, iResult= 0",
      "KVRXCtrl_SetShutterOverride: ENTERED: bOpen=true",
      "KVRXCtrl_GetFanEnable: LEAVING: iHandle= " + h + ", *pOn= true, iResult= 0",
  };
  for (const std::string& text : expected) EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  size_t uiEntered = 0;
  // Counts each occurrence by searching again one character after the last hit. Two are expected,
  // one for each call, including the one that failed its check.
  for (size_t pos = log.find("KVRXCtrl_GetFanEnable: ENTERED"); pos != std::string::npos;
       pos = log.find("KVRXCtrl_GetFanEnable: ENTERED", pos + 1)) {
    ++uiEntered;
  }
  EXPECT_EQ(uiEntered, 2u);
  // First and last occurrence at the same place means there is just one. That it exists at all was
  // established by the expected texts above.
  EXPECT_EQ(log.find("KVRXCtrl_GetFanEnable: LEAVING"), log.rfind("KVRXCtrl_GetFanEnable: LEAVING"));
}

INSTANTIATE_TEST_SUITE_P(Variants, PeripheralEntriesTest,
                         ::testing::Values(VariantCase{"Talvik", "usb:gsense4040,ctrl=0x0104", false},
                                           VariantCase{"Medvale", "usb:gsense2020,type=0x05000001,ctrl=0x00020003",
                                                       true}),
                         [](const auto& param) { return std::string(param.param.pName); });

// ---- Operations without an entry of their own: through the camera object ----------

TEST_F(SimCameraTest, ShutterDelaysKeepTheirSignOrAreRefused) {
  // Plug without opening: the camera object opens the device itself, and m_iHandle stays at -1 so
  // TearDown has nothing to close.
  device_info_t info = Plug("usb:gsense4040");
  CQORCamDevice camera;
  ASSERT_TRUE(camera.OpenNewDevice(&info, 1));
  ASSERT_EQ(camera.SetShutterDelays(100, -50), 0);
  // The close delay is the high half, as sign and magnitude: 50 is 0x32, with the sign bit 0x8032,
  // so the register holds 0x80320064.
  EXPECT_EQ(Core().FpgaRegister(kRegShutterDelay), ((50u | 0x8000u) << 16) | 100u);
  uint32_t uiOpen = 0;
  int iClose = 0;
  ASSERT_EQ(camera.GetShutterDelays(uiOpen, iClose), 0);
  EXPECT_EQ(uiOpen, 100u);
  EXPECT_EQ(iClose, -50);
  // 32767 is the largest magnitude that leaves the sign bit free, and it must survive the round
  // trip with either sign.
  for (int iEdge : {0x7FFF, -0x7FFF}) {
    ASSERT_EQ(camera.SetShutterDelays(1, iEdge), 0);
    ASSERT_EQ(camera.GetShutterDelays(uiOpen, iClose), 0);
    EXPECT_EQ(iClose, iEdge);
  }
  // A magnitude of 15 bits or more would read back with the other sign.
  m_pDevice->Trace().Clear();
  const uint32_t uiBefore = Core().FpgaRegister(kRegShutterDelay);
  // -0x8000 would fit a 16-bit two's complement number but not this format. INT_MIN has no
  // positive counterpart in an int, so the range check must hold without negating it.
  for (int iTooLarge : {0x8000, 40000, -0x8000, INT_MIN, INT_MAX}) {
    EXPECT_EQ(camera.SetShutterDelays(1, iTooLarge), -1) << iTooLarge;
  }
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(Core().FpgaRegister(kRegShutterDelay), uiBefore);
}

TEST_F(SimCameraTest, XtbHasNoControllerVersion) {
  device_info_t info = Plug("usb:xtb");
  CQORCamDevice camera;
  ASSERT_TRUE(camera.OpenNewDevice(&info, 1));
  m_pDevice->Trace().Clear();
  wchar_t text[32] = L"untouched";
  // Zero characters and an untouched buffer mean that the camera has no such version. 0xFFFFFFFF,
  // tested below with a null buffer, is the failure value.
  EXPECT_EQ(camera.GetControllerVersion(text, 32), 0u);
  EXPECT_STREQ(text, L"untouched");
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(camera.GetControllerVersion(nullptr, 32), 0xFFFFFFFFu);
}

TEST_F(SimCameraTest, VqLineSetPointIsControllerRegister18) {
  // A camera reporting the VQ line's type keeps its set point, in signed
  // thousandths of a degree, in controller register 18.
  PlugAndOpen("usb:gsense4040,type=0x850F0000");
  Board().SetRegister(18, 0x7B);
  m_pDevice->Trace().Clear();
  double dblSetPoint = 0;
  ASSERT_EQ(KVRXCtrl_GetTemperatureSetPoint(m_iHandle, &dblSetPoint), 0);
  // 0x7B is 123 thousandths, or 0.123 degrees.
  EXPECT_EQ(dblSetPoint, 0.123);
  // One controller read is expected, with the register number as the packet's last byte.
  EXPECT_EQ(Commands(), (std::vector<Packet>{{0xC5, 0x00, 18}}));

  // An unanswered read fails and still assigns the output: the caller never
  // keeps a stale value (nor the trace line an uninitialised one).
  m_pDevice->Faults().DropReplies(1);
  // A plausible old temperature, so an output left alone by the failed read would be noticed.
  dblSetPoint = 99.5;
  KVRXDebug_EnableLevel(true, KVRXDEBUG_TRACE);
  const LogMark mark;
  EXPECT_LT(KVRXCtrl_GetTemperatureSetPoint(m_iHandle, &dblSetPoint), 0);
  EXPECT_EQ(dblSetPoint, 0.0);
  const std::string log = mark.Since();
  KVRXDebug_EnableLevel(false, 0);
  EXPECT_NE(log.find("KVRXCtrl_GetTemperatureSetPoint: LEAVING: iHandle= 0x"), std::string::npos) << log;
  // The text ends at the minus sign, so any negative result matches. The zero shows that the
  // output was assigned before the trace line was written.
  EXPECT_NE(log.find("*pSetPoint= 0.000000, iResult= -"), std::string::npos) << log;
}

}  // namespace
