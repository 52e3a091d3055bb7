#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CCamDeviceList.h"
#include "CQORCamDevice.h"
#include "VqFixture.h"

namespace {

using vqtest::VqCameraTest;

// The operations that answer from constants: each row's result and outputs,
// with the camera's trace showing no call at all.
TEST_F(VqCameraTest, ConstantOperationsAnswerWithoutTraffic) {
  const kvrx_handle_t h = Open(0);
  ASSERT_GE(h, 0);
  CQORCamDevice* pDevice = CCamDeviceList::GetInstance()->GetDevice(h);
  ASSERT_NE(pDevice, nullptr);
  CQORCamDevice& dev = *pDevice;
  struct Row {
    const char* name;
    int expected;
    std::function<int(CQORCamDevice&)> call;
  };
  // Outputs start as "dirty" values, so that a row that leaves one is seen.
  auto flag = [](bool want, const std::function<int(bool*)>& f) {
    bool b = !want;
    const int r = f(&b);
    return b == want ? r : 1000;
  };
  auto two = [](uint32_t want, const std::function<int(uint32_t*, uint32_t*)>& f) {
    uint32_t a = 77;
    uint32_t b = 77;
    const int r = f(&a, &b);
    return a == want && b == want ? r : 1000;
  };
  const std::vector<Row> rows = {
      {"CaptureThumbnail", -1, [](CQORCamDevice& d) { return d.CaptureThumbnail(); }},
      {"GetBurstModeEnable", 0,
       [&](CQORCamDevice& d) { return flag(false, [&](bool* p) { return d.GetBurstModeEnable(p); }); }},
      {"GetDDRBypass", 0,
       [](CQORCamDevice& d) {
         bool a = true, b = true;
         return d.GetDDRBypass(&a, &b) == 0 && !a && !b ? 0 : 1000;
       }},
      {"GetElectricallyBlackPixelEnable", 0,
       [&](CQORCamDevice& d) { return flag(false, [&](bool* p) { return d.GetElectricallyBlackPixelEnable(p); }); }},
      {"GetDummyPixelEnable", 0,
       [&](CQORCamDevice& d) { return flag(false, [&](bool* p) { return d.GetDummyPixelEnable(p); }); }},
      {"GetFrameReferenceRows", 0,
       [&](CQORCamDevice& d) {
         return two(0, [&](uint32_t* a, uint32_t* b) { return d.GetFrameReferenceRows(a, b); });
       }},
      {"GetFrameType", 0,
       [](CQORCamDevice& d) {
         KVRX_FRAME_TYPE t = KVRX_FRAME_TYPE_MAX;
         return d.GetFrameType(&t) == 0 && t == KVRX_FRAME_TYPE_0 ? 0 : 1000;
       }},
      {"GetGPSState", 0,
       [](CQORCamDevice& d) {
         KVRXGPSSTATE s = static_cast<KVRXGPSSTATE>(5);
         uint32_t o = 5;
         return d.GetGPSState(&s, &o) == 0 && s == KVRX_GPSSTATE_0 && o == 0 ? 0 : 1000;
       }},
      {"GetHardwareVersionNum", 0,
       [](CQORCamDevice& d) {
         uint32_t a = 5, b = 5;
         return d.GetHardwareVersionNum(a, b) == 0 && a == 0 && b == 0 ? 0 : 1000;
       }},
      {"GetHostDriverInfo", -1, [](CQORCamDevice& d) { return d.GetHostDriverInfo(nullptr); }},
      {"GetHostDriverVersion", 0,
       [](CQORCamDevice& d) {
         uint32_t v = 5;
         return d.GetHostDriverVersion(&v) == 0 && v == 0 ? 0 : 1000;
       }},
      {"GetHighGainOnlyMode", 0,
       [&](CQORCamDevice& d) { return flag(false, [&](bool* p) { return d.GetHighGainOnlyMode(p); }); }},
      {"GetHostInterfaceInfo", 0,
       [](CQORCamDevice& d) {
         host_if_info info{};
         return d.GetHostInterfaceInfo(&info) == 0 && std::wstring(info.cFibreFlashText) == L"0x00000000" &&
                        std::wstring(info.cPCIeFlashText) == L"0x00000000"
                    ? 0
                    : 1000;
       }},
      {"GetHostHardwareVersion", 0,
       [](CQORCamDevice& d) {
         wchar_t text[32] = L"x";
         return d.GetHostHardwareVersion(text, 32) == 0 && std::wstring(text) == L"0x00000000" ? 0 : 1000;
       }},
      {"GetIlluminationDelay", 0,
       [&](CQORCamDevice& d) {
         return two(0, [&](uint32_t* a, uint32_t* b) { return d.GetIlluminationDelay(a, b); });
       }},
      {"GetIlluminationOn", 0,
       [&](CQORCamDevice& d) { return flag(false, [&](bool* p) { return d.GetIlluminationOn(p); }); }},
      {"GetImageDataEnable", 0,
       [&](CQORCamDevice& d) { return flag(true, [&](bool* p) { return d.GetImageDataEnable(p); }); }},
      {"GetLED", 0, [&](CQORCamDevice& d) { return flag(false, [&](bool* p) { return d.GetLED(p); }); }},
      {"GetLEDDuration", 0,
       [](CQORCamDevice& d) {
         uint32_t v = 5;
         return d.GetLEDDuration(v) == 0 && v == 0 ? 0 : 1000;
       }},
      {"GetMode", 0,
       [](CQORCamDevice& d) {
         sensor_mode_t mode;
         std::memset(&mode, 0x55, sizeof(mode));
         return d.GetMode(3, &mode) == 0 && mode.uiModeIndex == 0 && std::wstring(mode.cModeName) == L"Default" ? 0
                                                                                                                : 1000;
       }},
      {"GetModeCount", 0,
       [](CQORCamDevice& d) {
         uint32_t n = 5, cur = 5;
         return d.GetModeCount(&n, &cur) == 0 && n == 1 && cur == 0 ? 0 : 1000;
       }},
      {"GetPixelFormat", -1,
       [](CQORCamDevice& d) {
         KVRX_PIXEL_FORMAT f = static_cast<KVRX_PIXEL_FORMAT>(9);
         uint32_t lsb = 0;
         const int r = d.GetPixelFormat(&f, &lsb);
         return f == 0 ? r : 1000;
       }},
      {"GetPCIETemperatures", 0,
       [](CQORCamDevice& d) {
         double a = 5, b = 5;
         return d.GetPCIETemperatures(&a, &b) == 0 && a == 0 && b == 0 ? 0 : 1000;
       }},
      {"GetSamplesPerPixel", 0,
       [](CQORCamDevice& d) {
         KVRXCMS c = KVRX_CMS_2;
         return d.GetSamplesPerPixel(&c) == 0 && c == KVRX_CMS_0 ? 0 : 1000;
       }},
      {"GetSensorReadoutConfiguration", 0,
       [](CQORCamDevice& d) {
         KVRXSENSREADCFG c = KVRX_SENSREADCFG_QUADRANT_1;
         return d.GetSensorReadoutConfiguration(&c) == 0 && c == 15 ? 0 : 1000;
       }},
      {"GetSensorTemperatureReadEnable", 0,
       [&](CQORCamDevice& d) { return flag(false, [&](bool* p) { return d.GetSensorTemperatureReadEnable(p); }); }},
      {"GetTestImageEnable", 0,
       [](CQORCamDevice& d) {
         bool b = true;
         KVRXTESTIMAGETYPE t = KVRX_TESTIMAGE_COLUMN;
         return d.GetTestImageEnable(&b, &t) == 0 && !b && t == KVRX_TESTIMAGE_ROW ? 0 : 1000;
       }},
      {"GetThumbnailFrame", -1, [](CQORCamDevice& d) { return d.GetThumbnailFrame(nullptr, nullptr); }},
      {"GetTrainingEnable", 0,
       [&](CQORCamDevice& d) { return flag(false, [&](bool* p) { return d.GetTrainingEnable(p); }); }},
      {"IsBackSideIlluminated", 0,
       [&](CQORCamDevice& d) { return flag(false, [&](bool* p) { return d.IsBackSideIlluminated(p); }); }},
      {"IsCommandDataAvailable", 0,
       [&](CQORCamDevice& d) { return flag(false, [&](bool* p) { return d.IsCommandDataAvailable(p); }); }},
      {"ResetImageDataPath", 0, [](CQORCamDevice& d) { return d.ResetImageDataPath(); }},
      {"SetAnalogGain", 0, [](CQORCamDevice& d) { return d.SetAnalogGain(7); }},
      {"SetBlackSunAdjust", 0,
       [](CQORCamDevice& d) { return d.SetBlackSunAdjust(static_cast<KVRXBLACKADJUSTCHAN>(0), 9); }},
      {"SetBurstModeEnable", 0, [](CQORCamDevice& d) { return d.SetBurstModeEnable(true); }},
      {"SetDDRBypass", 0, [](CQORCamDevice& d) { return d.SetDDRBypass(true, true); }},
      {"SetDummyPixelEnable", 0, [](CQORCamDevice& d) { return d.SetDummyPixelEnable(true); }},
      {"SetElectricallyBlackPixelEnable", 0, [](CQORCamDevice& d) { return d.SetElectricallyBlackPixelEnable(true); }},
      {"SetFrameType", 0, [](CQORCamDevice& d) { return d.SetFrameType(KVRX_FRAME_TYPE_MAX); }},
      {"SetHighGainOnlyMode", 0, [](CQORCamDevice& d) { return d.SetHighGainOnlyMode(true); }},
      {"SetIlluminationDelay", 0, [](CQORCamDevice& d) { return d.SetIlluminationDelay(1, 2); }},
      {"SetIlluminationOn", 0, [](CQORCamDevice& d) { return d.SetIlluminationOn(true); }},
      {"SetImageDataEnable", 0, [](CQORCamDevice& d) { return d.SetImageDataEnable(false); }},
      {"SetLED", 0, [](CQORCamDevice& d) { return d.SetLED(true); }},
      {"SetLEDDuration", 0, [](CQORCamDevice& d) { return d.SetLEDDuration(5); }},
      {"SetMode", 0, [](CQORCamDevice& d) { return d.SetMode(4); }},
      {"SetFrameReferenceRows", 0, [](CQORCamDevice& d) { return d.SetFrameReferenceRows(2, 2); }},
      {"SetSamplesPerPixel", 0, [](CQORCamDevice& d) { return d.SetSamplesPerPixel(KVRX_CMS_2); }},
      {"SetSensorReadoutConfiguration", 0,
       [](CQORCamDevice& d) { return d.SetSensorReadoutConfiguration(KVRX_SENSREADCFG_QUADRANT_1); }},
      {"SetSensorTemperatureReadEnable", 0, [](CQORCamDevice& d) { return d.SetSensorTemperatureReadEnable(true); }},
      {"SetShutterDelays", 0, [](CQORCamDevice& d) { return d.SetShutterDelays(1, 1); }},
      {"SetShutterOpen", 0, [](CQORCamDevice& d) { return d.SetShutterOpen(true); }},
      {"SetShutterOverride", 0, [](CQORCamDevice& d) { return d.SetShutterOverride(true); }},
      {"SetTestImageEnable", 0, [](CQORCamDevice& d) { return d.SetTestImageEnable(true, KVRX_TESTIMAGE_COLUMN); }},
      {"SetTrackingArea", 0, [](CQORCamDevice& d) { return d.SetTrackingArea(1, 2); }},
      {"SetTrackingAreaEnable", 0, [](CQORCamDevice& d) { return d.SetTrackingAreaEnable(3); }},
      {"SetTrainingEnable", 0, [](CQORCamDevice& d) { return d.SetTrainingEnable(true); }},
      {"ThumbnailCapture", -1, [](CQORCamDevice& d) { return d.ThumbnailCapture(true); }},
      {"UpdateImagePipeTransferTimeout", 0, [](CQORCamDevice& d) { return d.UpdateImagePipeTransferTimeout(); }},
      {"FAckFlushImageQueue", 0, [](CQORCamDevice& d) { return d.FAckFlushImageQueue(); }},
      {"FAckFrameAcknowledge", 0, [](CQORCamDevice& d) { return d.FAckFrameAcknowledge(); }},
      {"FAckFrameResend", -1, [](CQORCamDevice& d) { return d.FAckFrameResend(); }},
      {"FAckGetEnable", 0, [&](CQORCamDevice& d) { return flag(false, [&](bool* p) { return d.FAckGetEnable(p); }); }},
      {"FAckSetEnable", -1, [](CQORCamDevice& d) { return d.FAckSetEnable(true); }},
      {"StreamerReadControlRegister", 0,
       [](CQORCamDevice& d) {
         uint32_t v = 77;
         return d.StreamerReadControlRegister(3, &v) == 0 && v == 0 ? 0 : 1000;
       }},
      {"GetBlackSunAdjust (unchanged)", 0,
       [](CQORCamDevice& d) {
         uint32_t v = 77;
         return d.GetBlackSunAdjust(static_cast<KVRXBLACKADJUSTCHAN>(0), &v) == 0 && v == 77 ? 0 : 1000;
       }},
      {"GetShutterOpen (unchanged)", 0,
       [](CQORCamDevice& d) {
         bool b = true;
         return d.GetShutterOpen(&b) == 0 && b ? 0 : 1000;
       }},
      {"SendCommand to device 0x31", -1,
       [](CQORCamDevice& d) {
         uint8_t packet[4] = {0x63, 1, 2, 3};
         return d.SendCommand(packet, 4);
       }},
      {"SendCommand of no bytes", -1,
       [](CQORCamDevice& d) {
         uint8_t packet[1] = {0xC4};
         return d.SendCommand(packet, 0);
       }},
      {"SendRecvCommand of no bytes", -1,
       [](CQORCamDevice& d) {
         uint8_t packet[1] = {0xC4};
         uint8_t reply[4];
         uint32_t n = 4;
         return d.SendRecvCommand(packet, 0, reply, &n);
       }},
  };
  kvrxsim::SimVqCamera& camera = *m_cameras[0];
  for (const Row& row : rows) {
    camera.ClearVqTrace();
    camera.SetVqTraceEnabled(true);
    EXPECT_EQ(row.call(dev), row.expected) << row.name;
    camera.SetVqTraceEnabled(false);
    EXPECT_TRUE(camera.VqTrace().empty()) << row.name << " reached the camera";
  }
  dev.DeviceRelease();
}

// The register rows read the controller and scale what it holds: distinct
// raw values per register, so that a row reading the wrong one is seen, and
// each reaches the camera.
TEST_F(VqCameraTest, RegisterOperationsScaleTheControllerValues) {
  const kvrx_handle_t h = Open(0);
  ASSERT_GE(h, 0);
  auto& controller = m_cameras[0]->Controller();
  ASSERT_TRUE(controller.SetReading(0, 0x00030007u));
  ASSERT_TRUE(controller.SetReading(2, static_cast<uint32_t>(-15250)));
  ASSERT_TRUE(controller.SetReading(3, 21375u));
  ASSERT_TRUE(controller.SetReading(4, static_cast<uint32_t>(-4125)));
  ASSERT_TRUE(controller.SetReading(14, 6u));
  ASSERT_TRUE(controller.SetReading(15, 437u));
  ASSERT_TRUE(controller.SetReading(19, 829u));
  CQORCamDevice* pDevice = CCamDeviceList::GetInstance()->GetDevice(h);
  ASSERT_NE(pDevice, nullptr);
  CQORCamDevice& dev = *pDevice;
  struct Row {
    const char* name;
    std::function<bool(CQORCamDevice&)> check;
  };
  const std::vector<Row> rows = {
      {"GetControllerVersion",
       [](CQORCamDevice& d) {
         wchar_t text[33] = L"dirty";
         return d.GetControllerVersion(text, 33) == 0 && std::wstring(text) == L"3.7";
       }},
      {"GetCoolerDutyCycle",
       [](CQORCamDevice& d) {
         uint32_t v = 0;
         return d.GetCoolerDutyCycle(&v) == 0 && v == 43;
       }},
      {"GetHeaterPower",
       [](CQORCamDevice& d) {
         uint32_t v = 0;
         return d.GetHeaterPower(&v) == 0 && v == 82;
       }},
      {"GetFanEnable",
       [](CQORCamDevice& d) {
         bool b = false;
         return d.GetFanEnable(&b) == 0 && b;
       }},
      {"GetTemperatureSetPoint",
       [](CQORCamDevice& d) {
         double v = 0;
         return d.GetTemperatureSetPoint(&v) == 0 && v == -15.25;
       }},
      {"GetTemperatures",
       [](CQORCamDevice& d) {
         double other = 99, base = 0, cooler = 0;
         return d.GetTemperatures(&other, &base, &cooler) == 0 && other == 99 && base == 21.375 && cooler == -4.125;
       }},
  };
  kvrxsim::SimVqCamera& camera = *m_cameras[0];
  for (const Row& row : rows) {
    camera.ClearVqTrace();
    camera.SetVqTraceEnabled(true);
    EXPECT_TRUE(row.check(dev)) << row.name;
    camera.SetVqTraceEnabled(false);
    EXPECT_FALSE(camera.VqTrace().empty()) << row.name << " did not reach the camera";
  }
  dev.DeviceRelease();
}

// Operations of one feature or register: each reaches the camera and reads
// back what it wrote.
TEST_F(VqCameraTest, FeatureOperationsRoundTrip) {
  const kvrx_handle_t h = Open(1);
  ASSERT_GE(h, 0);
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 16, 8, 100, 50), 0);
  uint32_t c = 0, r = 0, w = 0, ht = 0;
  ASSERT_EQ(KVRXFrame_GetImageArea(h, &c, &r, &w, &ht), 0);
  EXPECT_EQ(c, 16u);
  EXPECT_EQ(r, 8u);
  EXPECT_EQ(w, 100u);
  EXPECT_EQ(ht, 50u);
  KVRXHDR hdr = KVRX_HDR_OFF;
  ASSERT_EQ(KVRXSensor_SetHDREnable(h, static_cast<KVRXHDR>(5)), 0);
  ASSERT_EQ(KVRXSensor_GetHDREnable(h, &hdr), 0);
  EXPECT_EQ(hdr, KVRX_HDR_ON);
  ASSERT_EQ(KVRXSensor_SetHDREnable(h, KVRX_HDR_OFF), 0);
  uint32_t bx = 0, by = 0;
  ASSERT_EQ(KVRXSensor_SetBinning(h, 3, 2), 0);
  ASSERT_EQ(KVRXSensor_GetBinning(h, &bx, &by), 0);
  EXPECT_EQ(bx, 3u);
  EXPECT_EQ(by, 2u);
  int temperature = 0;
  ASSERT_EQ(KVRXCtrl_GetSensorTemperature(h, &temperature), 0);
  EXPECT_EQ(temperature, 28);
  ext_trigger_info_t trigger{3, false, true};
  ASSERT_EQ(KVRXCtrl_SetExternalTriggerEnable(h, 1, &trigger), 0);
  ext_trigger_info_t back{};
  ASSERT_EQ(KVRXCtrl_GetExternalTriggerEnable(h, &back), 0);
  EXPECT_EQ(back.eTriggerType, 3u);
  EXPECT_TRUE(back.bEnable);
}

}  // namespace
