// Camera configurations between simulated cameras and the caller's record:
// the stored image read and programmed, the rebuild from the command
// processor's lists when no image can be read, corrupt stored sizes, verify
// and device-type checks, and a camera of the VQ type with no boot loader
// behind its controller failing cleanly.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "LogWatch.h"
#include "ProgressLog.h"
#include "QeltCameraTest.h"
#include "QeltMessages.h"
#include "ScriptedPrompt.h"
#include "TestFiles.h"
#include "kavrixcore.h"
#include "kvrxsim/CameraCore.h"
#include "kvrxsim/SimUsbDevice.h"
#include "qeltkit.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvrxsim::StoreId;
namespace msg = qelt::msg;

constexpr uint32_t kConfigOffset = 0x38000;
constexpr uint32_t kConfigArea = 0x8000;

// A configuration record owned by the test, freed through the library.
struct Config : config_simple_t {
  Config() : config_simple_t{} {}
  ~Config() { QELTCam_FreeConfigSimple(this); }
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
};

class ConfigTransferTest : public QeltCameraTest {
 protected:
  void SetUp() override {
    kvrx::usb::InstallSimClockHooks();
    g_Reports.clear();
  }
  int Plug(const std::string& entry) {
    EXPECT_EQ(m_Usb.bus.LoadFromList(entry, {}), 1u);
    const std::string serial = entry.substr(entry.rfind(':') + 1, entry.find(',') - entry.rfind(':') - 1);
    return OpenSerial(std::wstring(serial.begin(), serial.end()));
  }
  Bytes Area() { return Core().ReadStore(StoreId::Eeprom, kConfigOffset, kConfigArea); }
  size_t EepromWrites() {
    size_t n = 0;
    for (const auto& c : Sim().Trace().Commands()) n += !c.empty() && c[0] == 0xA0;
    return n;
  }
  std::wstring Path(const std::string& name) { return (m_Dir / name).wstring(); }
};

TEST_F(ConfigTransferTest, TheStoredImageIsTheConfiguration) {
  const int h = Plug("usb:gsense2020:CT2020");
  ASSERT_GE(h, 0);
  Config stored;
  ASSERT_GE(QELTCam_GetConfigSimple(h, &stored, Record), 0);
  // The stored image is read without progress reports.
  EXPECT_TRUE(g_Reports.empty());
  ASSERT_EQ(stored.uiModeCount, 4u);
  EXPECT_STREQ(stored.pModes[3].mode.cModeName, L"HDR High Speed");
  EXPECT_EQ(stored.pModes[3].mode.uiModeIndex, 3u);
  ASSERT_EQ(stored.uiStartupCount, 2u);
  EXPECT_EQ(stored.deviceInfo.uiDeviceType, Core().DeviceType());
  EXPECT_STREQ(stored.deviceInfo.cSerialNumber, L"CT2020");
  // The image's facts, not the capability values: the image carries no frame
  // reference rows, so they are the image's 0.
  EXPECT_EQ(stored.deviceInfo.uiMaxImageWidth, Core().Model().maxWidth);
  EXPECT_EQ(stored.deviceInfo.uiRowScanTime, Core().Model().rowScanTimeNs);
}

TEST_F(ConfigTransferTest, NoStoredImageRebuildsFromTheCameraWithItsCapabilities) {
  const int h = Plug("usb:gsense400:CT400E,config=erased");
  ASSERT_GE(h, 0);
  Config config;
  ASSERT_GE(QELTCam_GetConfigSimple(h, &config, Record), 0);
  ASSERT_EQ(config.uiModeCount, 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(config.pModes[i].uiRegisterCount, 0u);
  EXPECT_EQ(config.uiStartupCount, 0u);
  EXPECT_EQ(config.deviceInfo.uiDeviceType, Core().DeviceType());
  EXPECT_EQ(config.deviceInfo.uiMaxImageWidth, Core().Model().maxWidth);
  EXPECT_EQ(config.deviceInfo.uiBlackLevelMax, Core().Model().blackLevelMax);
  // Progress in the rebuild's forms: mode names, each mode's entries (none
  // here), each start-up entry (none), against the header-only size.
  const std::vector<Report> expected = {{0, 12, true},  {9, 12, false},  {11, 12, false},
                                        {4, 12, false}, {15, 12, false}, {12, 12, true}};
  EXPECT_EQ(g_Reports, expected);
}

TEST_F(ConfigTransferTest, CorruptStoredSizeFailsTheReadAndChangesNothing) {
  kvrxtest::LogWatch log;
  kvrx::test::ScriptedPrompt prompt;
  const int h = Plug("usb:gsense4040:CT4040C,configtotal=0x00FFFFF0");
  ASSERT_GE(h, 0);
  const Bytes before = Area();
  Config config;
  EXPECT_EQ(QELTCam_GetConfigSimple(h, &config, nullptr), -1);
  EXPECT_TRUE(log.Has("ReadConfigImageFromEEPROM: ERROR: Stored configuration size 16777200 exceeds 32768 bytes"));
  // Nothing was read from the EEPROM for the bad size, and nothing rebuilt.
  for (const auto& c : Sim().Trace().Commands()) EXPECT_NE(c[0], 0xA1);
  EXPECT_EQ(config.uiModeCount, 0u);
  EXPECT_EQ(config.pModes, nullptr);

  const std::wstring csv = Path("c.csv");
  ASSERT_GT(QELTCam_SaveSimpleConfigToCSV(const_cast<wchar_t*>(csv.c_str()), &config), 0);
  EXPECT_EQ(QELTCam_VerifyConfigFromFile(h, 0, const_cast<wchar_t*>(csv.c_str()), nullptr), -1);
  ASSERT_EQ(prompt.Count(), 1u);
  EXPECT_EQ(prompt.Records()[0].title, msg::kCaptionVerificationError);
  EXPECT_EQ(prompt.Records()[0].text.rfind(L"Configuration size mismatch: device: 16777212", 0), 0u);
  EXPECT_EQ(Area(), before);
  EXPECT_EQ(EepromWrites(), 0u);
}

// A camera that says it stores an image whose answer is lost, late or
// corrupted, or whose EEPROM read fails part-way: the read fails, no
// configuration is rebuilt in its place, and no road programs one.
TEST_F(ConfigTransferTest, AFailedFirstQueryOrStoredReadFailsAndProgramsNothing) {
  struct Case {
    const char* name;
    const char* options;
    char fault;  // on the first reply (the size query): drop, late, corrupt high or low byte
  };
  const Case cases[] = {
      {"DROP", "", 'd'},
      {"LATE", "", 'l'},
      {"HIGH", "", 'h'},
      {"LOW", "", 'c'},
      {"SHORT1", ",eeshort=0x38010", 0},
      {"SHORT2", ",eeshort=0x38123", 0},
  };
  for (const Case& c : cases) {
    for (bool eol : {false, true}) {
      const std::string serial = std::string("CTF") + c.name + (eol ? "E" : "G");
      SCOPED_TRACE(serial);
      const int h = Plug("usb:gsense4040:" + serial + ",modes=binning" + c.options);
      ASSERT_GE(h, 0);
      const Bytes before = Area();
      kvrx::test::ScriptedPrompt prompt;
      auto& faults = Sim().Faults();
      if (c.fault == 'd') faults.DropReplies(1);
      if (c.fault == 'l') faults.DelayReplies(60000, 1);
      if (c.fault == 'h') faults.CorruptNextReply(0, 0x80);
      if (c.fault == 'c') faults.CorruptNextReply(3, 0x04);
      if (eol) {
        const std::string csv = (m_Dir / (serial + ".csv")).string();
        EXPECT_LT(QELTCam_StartEOLConfig(h, const_cast<char*>(csv.c_str()), nullptr), 0);
        EXPECT_FALSE(std::filesystem::exists(csv));
      } else {
        Config config;
        EXPECT_EQ(QELTCam_GetConfigSimple(h, &config, nullptr), -1);
        EXPECT_EQ(config.uiModeCount, 0u);
        EXPECT_EQ(config.uiStartupCount, 0u);
        EXPECT_EQ(config.deviceInfo.uiDeviceType, 0u);
      }
      // A failed EEPROM read shows its box.
      if (c.fault == 0) {
        ASSERT_EQ(prompt.Count(), 1u);
        EXPECT_EQ(prompt.Records()[0].title, msg::kCaptionImageSectionError);
      }
      EXPECT_EQ(EepromWrites(), 0u);
      EXPECT_EQ(Area(), before);
      KVRXCam_Close(h);
      m_Usb.bus.Unplug(Sim().Id());
    }
  }
}

TEST_F(ConfigTransferTest, ProgrammingTakesTheCamerasIdentityAndVerifyShowsTheFirstDifference) {
  kvrx::test::ScriptedPrompt prompt;
  int h = Plug("usb:gsense6060:CT6060");
  ASSERT_GE(h, 0);
  Config config;
  ASSERT_GE(QELTCam_GetConfigSimple(h, &config, nullptr), 0);
  uint32_t type = 0;
  bool match = false;
  EXPECT_EQ(QELTCam_VerifyConfigDeviceType(h, &config, &type, &match), 0);
  EXPECT_TRUE(match);
  EXPECT_EQ(type, Core().DeviceType());

  // Someone else's identity in the record: programming with keepDeviceInfo 0
  // writes the camera's own into it.
  config.deviceInfo.uiDeviceType = 0x1234;
  std::wcscpy(config.deviceInfo.cSerialNumber, L"OTHER");
  config.deviceInfo.uiSerialNumberLength = 5;
  EXPECT_EQ(QELTCam_VerifyConfigDeviceType(h, &config, &type, &match), 0);
  EXPECT_FALSE(match);
  ASSERT_GT(config.uiStartupCount, 0u);
  config.pStartup[0].uiValue ^= 0x00010000;
  const int iSize = QELTCam_SetConfigSimple(h, &config, 0, nullptr);
  ASSERT_GT(iSize, 0);
  EXPECT_STREQ(config.deviceInfo.cSerialNumber, L"CT6060");
  EXPECT_EQ(config.deviceInfo.uiDeviceType, Core().DeviceType());
  // The soft reboot took the camera off the bus: the handle is dead.
  EXPECT_LT(QELT_GetDeviceTransactionCount(h, &type), 0);
  const std::wstring changed = Path("changed.csv");
  ASSERT_GT(QELTCam_SaveSimpleConfigToCSV(const_cast<wchar_t*>(changed.c_str()), &config), 0);

  // The same size, one value different: the box names the EEPROM address.
  config.pStartup[0].uiValue ^= 0x00010000;
  const std::wstring original = Path("original.csv");
  ASSERT_GT(QELTCam_SaveSimpleConfigToCSV(const_cast<wchar_t*>(original.c_str()), &config), 0);
  h = OpenSerial(L"CT6060");
  ASSERT_GE(h, 0);
  EXPECT_EQ(QELTCam_VerifyConfigFromFile(h, 0, const_cast<wchar_t*>(changed.c_str()), nullptr), iSize);
  EXPECT_EQ(prompt.Count(), 0u);
  EXPECT_EQ(QELTCam_VerifyConfigFromFile(h, 0, const_cast<wchar_t*>(original.c_str()), nullptr), -1);
  ASSERT_EQ(prompt.Count(), 1u);
  // The start-up section is the image's last: its first entry's value byte
  // lies 32 + 8 bytes before the end, the changed byte one further on.
  const uint32_t at = kConfigOffset + static_cast<uint32_t>(iSize) - 32 + 8 + 1;
  wchar_t text[128];
  std::swprintf(text, 128, L"Verification error at offset 0x%x: wanted 0x%02x, device 0x%02x\n", at,
                Core().ReadStore(StoreId::Eeprom, at, 1)[0] ^ 0x01, Core().ReadStore(StoreId::Eeprom, at, 1)[0]);
  EXPECT_EQ(prompt.Records()[0].text, text);
}

TEST_F(ConfigTransferTest, VqTypeWithoutABootLoaderFailsWithALogLineAndKeepsTheEeprom) {
  kvrxtest::LogWatch log;
  const int h = Plug("usb:gsense400:CTVQ,type=0x850F0000");
  ASSERT_GE(h, 0);
  const Bytes before = Area();
  Config config;
  const std::wstring csv = Path("c.csv");
  kvrx::test::WriteFile(m_Dir / "c.csv", "Section=Startup\n,DeviceID=0x62,Register=0x2,Value=0x1,Mask=0xFF,\n");
  ASSERT_GE(QELTCam_GetConfigFromFileSimple(0x850F0000, const_cast<wchar_t*>(csv.c_str()), &config), 0);
  // This controller has no STM32 boot loader behind it: the programming fails.
  EXPECT_EQ(QELTCam_SetConfigSimple(h, &config, 1, nullptr), -1);
  EXPECT_TRUE(log.Has("QELTCam_SetConfigSimple: ERROR: Failed"));
  EXPECT_EQ(Area(), before);
  uint32_t type = 0;
  EXPECT_GE(QELT_GetDeviceTransactionCount(h, &type), 0);  // no reboot
}

}  // namespace
