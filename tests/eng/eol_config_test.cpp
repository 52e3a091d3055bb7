// End-of-line configuration: the camera's configuration out as CSV, the
// current mode's and start-up registers read back from the running camera
// under their masks, the result saved and programmed; register lists to one
// device and to the HSM and VSM timing devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "LogWatch.h"
#include "QeltCameraTest.h"
#include "TestFiles.h"
#include "kavrixcore.h"
#include "kvrxsim/CameraCore.h"
#include "kvrxsim/SimUsbDevice.h"
#include "qeltkit.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Row = std::array<uint32_t, 4>;

struct Config : config_simple_t {
  Config() : config_simple_t{} {}
  ~Config() { QELTCam_FreeConfigSimple(this); }
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
};

std::vector<Row> Rows(const config_reg_t* p, uint32_t n) {
  std::vector<Row> out;
  for (uint32_t i = 0; i < n; ++i) out.push_back({p[i].uiDeviceId, p[i].uiRegister, p[i].uiValue, p[i].uiMask});
  return out;
}

constexpr uint32_t kFpga = 0x31;
constexpr uint32_t kController = 0x62;
constexpr uint32_t kRegTest = 0x0C;
constexpr uint32_t kRegTuned = 0x40;

class EOLConfigTest : public QeltCameraTest {
 protected:
  void SetUp() override { kvrx::usb::InstallSimClockHooks(); }
  int Plug(const std::string& entry, const std::wstring& serial) {
    EXPECT_EQ(m_Usb.bus.LoadFromList(entry, {}), 1u);
    return OpenSerial(serial);
  }
  std::vector<Bytes> Commands() { return Sim().Trace().Commands(); }
  std::string P(const std::string& name) { return (m_Dir / name).string(); }
  std::wstring W(const std::string& name) { return (m_Dir / name).wstring(); }
};

TEST_F(EOLConfigTest, StartWritesTheCamerasConfigurationToEachCsvGiven) {
  const int h = Plug("usb:gsense2020:EOL2020", L"EOL2020");
  ASSERT_GE(h, 0);
  Config camera;
  ASSERT_GE(QELTCam_GetConfigSimple(h, &camera, nullptr), 0);

  std::string one = P("one.csv"), two = P("two.csv");
  const int iBytes = QELTCam_StartEOLConfig(h, one.data(), two.data());
  ASSERT_GT(iBytes, 0);
  const std::string text = kvrx::test::ReadFile(one);
  EXPECT_EQ(static_cast<int>(text.size()), iBytes);
  EXPECT_EQ(kvrx::test::ReadFile(two), text);
  Config csv;
  std::wstring path = W("one.csv");
  ASSERT_GE(QELTCam_GetConfigFromFileSimple(0, path.data(), &csv), 0);
  ASSERT_EQ(csv.uiModeCount, camera.uiModeCount);
  for (uint32_t m = 0; m < csv.uiModeCount; ++m) {
    EXPECT_STREQ(csv.pModes[m].mode.cModeName, camera.pModes[m].mode.cModeName);
    EXPECT_EQ(Rows(csv.pModes[m].pRegisters, csv.pModes[m].uiRegisterCount),
              Rows(camera.pModes[m].pRegisters, camera.pModes[m].uiRegisterCount));
  }
  EXPECT_EQ(Rows(csv.pStartup, csv.uiStartupCount), Rows(camera.pStartup, camera.uiStartupCount));
  EXPECT_EQ(csv.deviceInfo.uiDeviceType, Core().DeviceType());

  // Without paths the camera is read and nothing is written; the wide form alike.
  std::wstring wide = W("wide.csv");
  EXPECT_EQ(QELTCam_StartEOLConfigW(h, nullptr, nullptr), 0);
  EXPECT_EQ(QELTCam_StartEOLConfigW(h, wide.data(), nullptr), iBytes);
  EXPECT_EQ(kvrx::test::ReadFile(P("wide.csv")), text);
  EXPECT_EQ(QELTCam_StartEOLConfig(-1, one.data(), nullptr), -1);
}

TEST_F(EOLConfigTest, UpdateTakesTheCurrentModesAndStartupRegistersUnderTheirMasksAndPrograms) {
  const int h = Plug("usb:gsense4040:EOL4040", L"EOL4040");
  ASSERT_GE(h, 0);
  ASSERT_EQ(KVRXSensor_SetMode(h, 1), 0);
  // A CSV whose current mode holds a tuned register under a 16-bit mask.
  Config config;
  ASSERT_GE(QELTCam_GetConfigSimple(h, &config, nullptr), 0);
  ASSERT_EQ(config.uiModeCount, 4u);
  ASSERT_EQ(QELTCam_ConfigAddModeRegister(&config.pModes[1], kFpga, kRegTuned, 0, 0x0000FFFF), 0);
  const std::vector<Row> mode0 = Rows(config.pModes[0].pRegisters, config.pModes[0].uiRegisterCount);
  std::wstring in = W("in.csv");
  ASSERT_GT(QELTCam_SaveSimpleConfigToCSV(in.data(), &config), 0);
  const std::string inText = kvrx::test::ReadFile(P("in.csv"));

  Core().SetFpgaRegister(kRegTuned, 0x12345678);
  Core().SetFpgaRegister(kRegTest, 0xCAFEF00D);
  const uint32_t controller = Core().ControllerRegister(0x20);
  const uint32_t hdr = Core().FpgaRegister(0x0A) & 0x08000000;

  std::string csv = P("in.csv"), out = P("out.csv");
  EXPECT_GT(QELTCam_UpdateEOLConfig(h, csv.data(), out.data()), 0);
  EXPECT_EQ(kvrx::test::ReadFile(P("in.csv")), inText);
  Config updated;
  std::wstring outW = W("out.csv");
  ASSERT_GE(QELTCam_GetConfigFromFileSimple(0, outW.data(), &updated), 0);
  // Mode 1's entries from the registers, masked; the other modes as they were.
  EXPECT_EQ(Rows(updated.pModes[1].pRegisters, updated.pModes[1].uiRegisterCount),
            (std::vector<Row>{{kFpga, 0x0A, hdr, 0x08000000}, {kFpga, kRegTuned, 0x00005678, 0x0000FFFF}}));
  EXPECT_EQ(Rows(updated.pModes[0].pRegisters, updated.pModes[0].uiRegisterCount), mode0);
  EXPECT_EQ(Rows(updated.pStartup, updated.uiStartupCount),
            (std::vector<Row>{{kFpga, kRegTest, 0xCAFEF00D, 0xFFFFFFFF},
                              {kController, 0x20, controller & 0xFF, 0x000000FF}}));

  // The camera now stores what the file holds (it rebooted: a new handle).
  const int h2 = OpenSerial(L"EOL4040");
  ASSERT_GE(h2, 0);
  Config stored;
  ASSERT_GE(QELTCam_GetConfigSimple(h2, &stored, nullptr), 0);
  EXPECT_EQ(Rows(stored.pModes[1].pRegisters, stored.pModes[1].uiRegisterCount),
            Rows(updated.pModes[1].pRegisters, updated.pModes[1].uiRegisterCount));
  EXPECT_EQ(Rows(stored.pStartup, stored.uiStartupCount), Rows(updated.pStartup, updated.uiStartupCount));

  // Without an output path the input is rewritten with the new values.
  Core().SetFpgaRegister(kRegTest, 0x0BADF00D);
  std::wstring csvW = W("in.csv");
  EXPECT_GT(QELTCam_UpdateEOLConfigW(h2, csvW.data(), nullptr), 0);
  Config rewritten;
  ASSERT_GE(QELTCam_GetConfigFromFileSimple(0, csvW.data(), &rewritten), 0);
  ASSERT_GE(rewritten.uiStartupCount, 1u);
  EXPECT_EQ(rewritten.pStartup[0].uiValue, 0x0BADF00Du);
}

// Only the VQ CMOS keeps its configuration in its controller. A USB camera
// that reports the generic type has its configuration read, end-of-line
// updated with its current mode and programmed through the EEPROM, which is
// how it is given its real type.
TEST_F(EOLConfigTest, AGenericTypeCameraTakesTheEepromRoadWithItsModes) {
  int h = Plug("usb:gsense400:EOLGEN,type=0xFF000001", L"EOLGEN");
  ASSERT_GE(h, 0);
  Config config;
  ASSERT_GE(QELTCam_GetConfigSimple(h, &config, nullptr), 0);
  EXPECT_EQ(config.deviceInfo.uiDeviceType, 0xFF000001u);
  ASSERT_GT(config.uiModeCount, 0u);
  uint32_t modes = 0, current = 0;
  ASSERT_EQ(KVRXSensor_GetModeCount(h, &modes, &current), 0);
  ASSERT_LT(current, config.uiModeCount);
  ASSERT_EQ(QELTCam_ConfigAddModeRegister(&config.pModes[current], kFpga, kRegTuned, 0, 0x0000FFFF), 0);
  config.deviceInfo.uiDeviceType = KVRX_CAM_DEVICE_TYPE_GSENSE400;
  std::wstring in = W("gen.csv");
  ASSERT_GT(QELTCam_SaveSimpleConfigToCSV(in.data(), &config), 0);

  Core().SetFpgaRegister(kRegTuned, 0x0000BEEF);
  std::string csv = P("gen.csv"), out = P("gen-out.csv");
  EXPECT_GT(QELTCam_UpdateEOLConfig(h, csv.data(), out.data()), 0);
  Config updated;
  std::wstring outW = W("gen-out.csv");
  ASSERT_GE(QELTCam_GetConfigFromFileSimple(0, outW.data(), &updated), 0);
  const auto rows = Rows(updated.pModes[current].pRegisters, updated.pModes[current].uiRegisterCount);
  EXPECT_NE(std::find(rows.begin(), rows.end(), Row{kFpga, kRegTuned, 0x0000BEEF, 0x0000FFFF}), rows.end());

  // Programmed and rebooted: the stored image carries the real type.
  h = OpenSerial(L"EOLGEN");
  ASSERT_GE(h, 0);
  Config stored;
  ASSERT_GE(QELTCam_GetConfigSimple(h, &stored, nullptr), 0);
  EXPECT_EQ(stored.deviceInfo.uiDeviceType, static_cast<uint32_t>(KVRX_CAM_DEVICE_TYPE_GSENSE400));
  EXPECT_EQ(Rows(stored.pModes[current].pRegisters, stored.pModes[current].uiRegisterCount), rows);
}

TEST_F(EOLConfigTest, AFactoryCsvUpdatedOnAFreshCameraKeepsItsStartupValues) {
  // The camera applied its stored start-up list when it powered on, so the
  // registers read back hold the image's values, model by model.
  for (const char* model : {"gsense2020", "gsense6060", "gsense400"}) {
    const std::string serial = std::string("EOLF") + model;
    SCOPED_TRACE(serial);
    const int h = Plug("usb:" + std::string(model) + ":" + serial, std::wstring(serial.begin(), serial.end()));
    ASSERT_GE(h, 0);
    std::string factory = P(serial + ".csv"), out = P(serial + "-out.csv");
    ASSERT_GT(QELTCam_StartEOLConfig(h, factory.data(), nullptr), 0);
    Config before;
    std::wstring factoryW = W(serial + ".csv");
    ASSERT_GE(QELTCam_GetConfigFromFileSimple(0, factoryW.data(), &before), 0);
    ASSERT_EQ(before.uiStartupCount, 2u);
    EXPECT_EQ(before.pStartup[0].uiValue, Core().Model().sensorFpgaRevision << 16);
    EXPECT_EQ(before.pStartup[1].uiValue, Core().Model().controllerVersion & 0xFF);
    EXPECT_NE(before.pStartup[1].uiValue, 0u);
    EXPECT_GT(QELTCam_UpdateEOLConfig(h, factory.data(), out.data()), 0);
    Config after;
    std::wstring outW = W(serial + "-out.csv");
    ASSERT_GE(QELTCam_GetConfigFromFileSimple(0, outW.data(), &after), 0);
    EXPECT_EQ(Rows(after.pStartup, after.uiStartupCount), Rows(before.pStartup, before.uiStartupCount));
  }
}

TEST_F(EOLConfigTest, EightBitPathsNameTheirFilesByteForByte) {
  const int h = Plug("usb:gsense400:EOL8BIT", L"EOL8BIT");
  ASSERT_GE(h, 0);
  // Latin-1 bytes, not UTF-8: the file system gets them as they are.
  std::string latin1 = P("caf\xE9.csv"), out = P("\xE9t\xE9.csv");
  ASSERT_GT(QELTCam_StartEOLConfig(h, latin1.data(), nullptr), 0);
  EXPECT_TRUE(std::filesystem::exists(latin1));
  EXPECT_FALSE(std::filesystem::exists(P("caf\xC3\xA9.csv")));
  EXPECT_GT(QELTCam_UpdateEOLConfig(h, latin1.data(), out.data()), 0);
  EXPECT_TRUE(std::filesystem::exists(out));
  EXPECT_FALSE(std::filesystem::exists(P("\xC3\xA9t\xC3\xA9.csv")));
  // The wide forms go to the file system as UTF-8.
  const int h2 = OpenSerial(L"EOL8BIT");
  ASSERT_GE(h2, 0);
  std::wstring wide = W("") + L"\u00e9.csv";
  ASSERT_GT(QELTCam_StartEOLConfigW(h2, wide.data(), nullptr), 0);
  EXPECT_TRUE(std::filesystem::exists(P("\xC3\xA9.csv")));
}

TEST_F(EOLConfigTest, AModeTheCsvDoesNotHaveFailsBeforeAnyReadOrWrite) {
  kvrxtest::LogWatch log;
  const int h = Plug("usb:gsense4040:EOLMODE", L"EOLMODE");
  ASSERT_GE(h, 0);
  ASSERT_EQ(KVRXSensor_SetMode(h, 3), 0);
  Config config;
  ASSERT_GE(QELTCam_GetConfigSimple(h, &config, nullptr), 0);
  ASSERT_EQ(config.uiModeCount, 4u);
  // The CSV of the first three modes only.
  config.uiModeCount = 3;
  std::wstring in = W("three.csv");
  const int iSaved = QELTCam_SaveSimpleConfigToCSV(in.data(), &config);
  config.uiModeCount = 4;
  ASSERT_GT(iSaved, 0);

  const size_t before = Commands().size();
  std::string csv = P("three.csv"), out = P("never.csv");
  EXPECT_EQ(QELTCam_UpdateEOLConfig(h, csv.data(), out.data()), -1);
  EXPECT_TRUE(log.Has("UpdateModeSettingsFromDevice: Mode 3 on camera does not exist provided config- must be < 3"));
  EXPECT_FALSE(std::filesystem::exists(P("never.csv")));
  const auto commands = Commands();
  for (size_t i = before; i < commands.size(); ++i) {
    EXPECT_NE(commands[i][0], 0x63) << "register read " << i;  // FPGA register reads
    EXPECT_NE(commands[i][0], 0xA0) << "EEPROM write " << i;
  }

  // No CSV at all, and no path.
  std::string missing = P("missing.csv");
  EXPECT_EQ(QELTCam_UpdateEOLConfig(h, missing.data(), nullptr), -1);
  EXPECT_EQ(QELTCam_UpdateEOLConfig(h, nullptr, nullptr), -1);
  EXPECT_EQ(QELTCam_UpdateEOLConfigW(h, nullptr, nullptr), -1);
}

TEST_F(EOLConfigTest, RegisterListsGoToTheirDeviceInOrder) {
  const int h = Plug("usb:gsense400:EOLTIME", L"EOLTIME");
  ASSERT_GE(h, 0);
  // Only register and value count; device ids and masks are ignored.
  config_reg_t list1[] = {{0x99, 0x01, 0x11111111, 0}, {0x99, 0x02, 0x22222222, 0}};
  config_reg_t list2[] = {{0, 0x03, 0x33333333, 0}, {0, 0x04, 0x44444444, 0}, {0, 0xFF, 0x55555555, 0}};
  auto writesSince = [&](size_t from, uint8_t byte0) {
    std::vector<Bytes> out;
    const auto commands = Commands();
    for (size_t i = from; i < commands.size(); ++i) {
      if (!commands[i].empty() && commands[i][0] == byte0) out.push_back(commands[i]);
    }
    return out;
  };
  size_t from = Commands().size();
  EXPECT_EQ(QELTCfg_SetHSMTimings(h, list1, 2, list2, 3), 0);
  EXPECT_EQ(writesSince(from, 0xEA), (std::vector<Bytes>{{0xEA, 0x01, 0x11, 0x11, 0x11, 0x11},
                                                         {0xEA, 0x02, 0x22, 0x22, 0x22, 0x22},
                                                         {0xEA, 0x03, 0x33, 0x33, 0x33, 0x33},
                                                         {0xEA, 0x04, 0x44, 0x44, 0x44, 0x44},
                                                         {0xEA, 0xFF, 0x55, 0x55, 0x55, 0x55}}));
  EXPECT_EQ(Core().TimingRegister(false, 0xFF), 0x55555555u);

  from = Commands().size();
  EXPECT_EQ(QELTCfg_SetVSMTimings(h, list2, 1, list1, 1), 0);
  EXPECT_EQ(writesSince(from, 0xEC),
            (std::vector<Bytes>{{0xEC, 0x03, 0x33, 0x33, 0x33, 0x33}, {0xEC, 0x01, 0x11, 0x11, 0x11, 0x11}}));
  EXPECT_EQ(Core().TimingRegister(true, 0x01), 0x11111111u);

  from = Commands().size();
  config_reg_t fpga[] = {{0, 0x40, 0x01020304, 0}};
  EXPECT_EQ(QELTCfg_SetDeviceRegs(h, kFpga, fpga, 1), 0);
  EXPECT_EQ(writesSince(from, 0x62), (std::vector<Bytes>{{0x62, 0x40, 0x01, 0x02, 0x03, 0x04}}));
  EXPECT_EQ(Core().FpgaRegister(0x40), 0x01020304u);

  // A failed write ends its list, and the second list is not written.
  config_reg_t bad[] = {{0, 0x05, 1, 0}, {0, 0x100, 2, 0}, {0, 0x06, 3, 0}};
  from = Commands().size();
  EXPECT_LT(QELTCfg_SetHSMTimings(h, bad, 3, list2, 3), 0);
  EXPECT_EQ(writesSince(from, 0xEA), (std::vector<Bytes>{{0xEA, 0x05, 0, 0, 0, 1}}));

  // Empty or null lists and a handle without a device give 0, a negative handle -1.
  EXPECT_EQ(QELTCfg_SetDeviceRegs(h, kFpga, nullptr, 4), 0);
  EXPECT_EQ(QELTCfg_SetDeviceRegs(h, kFpga, fpga, 0), 0);
  EXPECT_EQ(QELTCfg_SetHSMTimings(h, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(QELTCfg_SetDeviceRegs(0x7FFF0000, kFpga, fpga, 1), 0);
  EXPECT_EQ(QELTCfg_SetVSMTimings(-1, list1, 2, list2, 3), -1);
}

}  // namespace
