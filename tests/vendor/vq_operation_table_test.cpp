/*
 * Runs operations of a camera device object against a simulated camera and compares results,
 * outputs and traffic with fixed values. The first test loads registers and features with known
 * values, builds a table of checks and walks it in order on one open device; a trace kept by the
 * simulator then tells whether a row's calls reached the camera. Since the rows share that device
 * and camera, what one row sets stays for the rows after it, and the readers stand before the
 * writers that would change their values. The other two tests open their own device: one makes a
 * chosen temperature read fail, the other writes and reads back settings through the handle-based
 * C functions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CCamDeviceList.h"
#include "CQORCamDevice.h"
#include "ByteOrder.h"
#include "VqFixture.h"

namespace {

using vqtest::VqCameraTest;

// Every operation of the camera object, one row per slot in the slot order.
// Quiet rows answer from constants (or refuse their input) and must not reach
// the camera; Camera rows read or write one vendor feature or controller
// register and are checked against distinct values the simulator holds; Own
// rows have logic of their own, covered in depth by the other VQ tests, and
// are only called here the way a user would. Rows without a call cannot be
// called from outside the object (destructor, open, protected or private).
TEST_F(VqCameraTest, EveryOperationInSlotOrder) {
  // A handle of zero or more means the open succeeded. The device list turns the handle into the
  // object itself, so the rows can call its methods directly, while the simulator behind it stays
  // reachable through m_cameras[0].
  const kvrx_handle_t h = Open(0);
  ASSERT_GE(h, 0);
  CQORCamDevice* pDevice = CCamDeviceList::GetInstance()->GetDevice(h);
  ASSERT_NE(pDevice, nullptr);
  CQORCamDevice& dev = *pDevice;
  kvrxsim::SimVqCamera& camera = *m_cameras[0];
  auto& controller = camera.Controller();

  // Distinct values in every register and feature the rows read.
  ASSERT_TRUE(controller.SetReading(0, 0x00030007u));
  // Registers 2, 3, 4 and 18 hold signed thousandths of a degree stored as unsigned words. -15250
  // must come back as -15.25, so a reader that took register 18 instead would give -9 and fail its
  // row.
  ASSERT_TRUE(controller.SetReading(2, static_cast<uint32_t>(-15250)));
  ASSERT_TRUE(controller.SetReading(3, 21375u));
  ASSERT_TRUE(controller.SetReading(4, static_cast<uint32_t>(-4125)));
  // The fan row expects true from this 6, so a value other than 1 also has to count as on.
  ASSERT_TRUE(controller.SetReading(14, 6u));
  // 437 and 829 end in digits that tell truncation from rounding: the duty cycle must read 43 and
  // not 44, the heater power 82 and not 83.
  ASSERT_TRUE(controller.SetReading(15, 437u));
  ASSERT_TRUE(controller.SetReading(18, static_cast<uint32_t>(-9000)));
  ASSERT_TRUE(controller.SetReading(19, 829u));
  // Selects two bytes per pixel, which the expected frame size further down depends on.
  ASSERT_EQ(dev.SetPixelFormat(KVRX_PIXEL_FORMAT_16BIT, 0), 0);
  // Four different numbers, in the order column, row, width, height, so that two swapped outputs
  // in GetImageArea cannot go unnoticed.
  ASSERT_EQ(camera.SetFeature(FEATURE_ROI, FEATURE_FLAG_MANUAL, {16, 8, 100, 50}), kvrxsim::VqStatus::Ok);
  ASSERT_EQ(camera.SetFeature(FEATURE_FLIP, FEATURE_FLAG_MANUAL, {1, 0}), kvrxsim::VqStatus::Ok);
  ASSERT_EQ(camera.SetFeature(FEATURE_HDR_MODE, FEATURE_FLAG_MANUAL, {1}), kvrxsim::VqStatus::Ok);
  // The camera holds seconds while the object reports nanoseconds: 0.25 has to come back as
  // 250000000.
  ASSERT_EQ(camera.SetFeature(FEATURE_EXPOSURE, FEATURE_FLAG_MANUAL, {0.25f}), kvrxsim::VqStatus::Ok);
  // One gain index is a step of 0.1, so 7.3 has to be found as index 73.
  ASSERT_EQ(camera.SetFeature(FEATURE_GAIN, FEATURE_FLAG_MANUAL, {7.3f}), kvrxsim::VqStatus::Ok);
  // Turned on here so that the getter row has a true to find; the setter row later turns it off
  // and looks at the same simulator state.
  ASSERT_EQ(dev.SetCameraFlatFieldCorrection(true), 0);
  ASSERT_EQ(camera.FlatFieldState(), 1u);

  // A failed register read gives 0xDEADBEEF, which none of the rows expects, so the comparison
  // fails instead of an empty optional being used.
  auto reg = [&](uint32_t r) { return controller.Read(r).value_or(0xDEADBEEFu); };
  // A feature as the camera holds it, read without adding to the trace.
  auto feature = [&](uint32_t id) {
    // Tracing is off during this read because a Camera row passes when its trace is not empty; the
    // helper's own read could otherwise hide an operation that never reached the camera. It is
    // switched on again without a look at its earlier state, so the helper belongs inside a row,
    // where the loop has tracing on.
    camera.SetVqTraceEnabled(false);
    uint32_t flags = 0;
    std::vector<float> values;
    camera.GetFeature(id, &flags, &values);
    camera.SetVqTraceEnabled(true);
    // The status of the read is not checked. Callers use at(0) or compare the whole vector, so a
    // read that yields no values fails the row instead of reading past the end.
    return values;
  };
  // Widens character by character without any decoding, which is right for plain ASCII version
  // texts only.
  auto wide = [](std::string_view text) { return std::wstring(text.begin(), text.end()); };
  // Outputs start as "dirty" values, so that a row that leaves one is seen.
  auto flag = [](bool want, const std::function<int(bool*)>& f) {
    // Starting from the opposite of the wanted value means that a call which returns 0 but writes
    // nothing is caught.
    bool b = !want;
    return f(&b) == 0 && b == want;
  };
  auto zeros = [](const std::function<int(uint32_t*, uint32_t*)>& f) {
    // 77 is an arbitrary start that differs from the expected 0 in both outputs.
    uint32_t a = 77, b = 77;
    return f(&a, &b) == 0 && a == 0 && b == 0;
  };
  // Looks at the result code only. That the call really did nothing at the camera is proved by the
  // empty trace that the loop demands of Quiet rows.
  auto nothingDone = [](int result) { return result == 0; };

  // The kind decides the trace check made after the call: Quiet needs an empty trace, Camera needs
  // at least one entry, and Own gets no trace check, so a row of that kind rests on its own
  // condition alone.
  enum class Kind { Quiet, Camera, Own };
  // The name serves only as the label in failure messages, which is why it can carry remarks such
  // as "(unchanged)".
  struct Row {
    const char* name;
    Kind kind;
    std::function<bool(CQORCamDevice&)> check;  // empty: not callable from outside
  };
  using D = CQORCamDevice;
  // 100 x 50 pixels at 2 bytes are 10000 bytes, and the fixed 1008 on top makes 11008. The figures
  // follow the image area and pixel format set above and must change with them.
  const uint32_t frameBytes = 100 * 50 * 2 + 1008;
  // Many checks capture local variables by reference, so the table may only be used inside this
  // test. Order matters as well: the getters rely on the values loaded above and have to run
  // before the setters replace them.
  const std::vector<Row> rows = {
      {"~CQORCamDevice", Kind::Own, {}},
      {"OpenNewDevice", Kind::Own, {}},
      {"OpenNewDeviceENG", Kind::Own, {}},
      {"IsOpen", Kind::Quiet, [](D& d) { return d.IsOpen(); }},
      {"IsEngineeringConnection", Kind::Quiet, [](D& d) { return !d.IsEngineeringConnection(); }},
      {"IsHandle", Kind::Quiet, [&](D& d) { return d.IsHandle(h) && !d.IsHandle(h + 1); }},
      {"SetHandle", Kind::Quiet,
       [&](D& d) {
         // Sets the handle the object already has, so the device keeps its identity for the rows
         // that follow.
         d.SetHandle(h);
         return d.IsHandle(h);
       }},
      {"CaptureThumbnail", Kind::Quiet, [](D& d) { return d.CaptureThumbnail() == -1; }},
      {"ComputeFrameSize", Kind::Own, [&](D& d) { return d.ComputeFrameSize() == static_cast<int>(frameBytes); }},
      {"ComputeFrameSizePixels", Kind::Own,
       [](D& d) {
         // Only the returned product of 5000 pixels is checked here; the width and height outputs
         // are not compared.
         uint32_t w = 0, ht = 0;
         return d.ComputeFrameSizePixels(&w, &ht) == 100 * 50;
       }},
      {"GetBinning", Kind::Own,
       [](D& d) {
         // Both factors start at 0, a value the check does not accept, so the 1 x 1 must have been
         // written by the call.
         uint32_t bx = 0, by = 0;
         return d.GetBinning(&bx, &by) == 0 && bx == 1 && by == 1;
       }},
      {"GetBinningTable", Kind::Quiet,
       [](D& d) {
         // The size goes in as bytes, 256 for the 64 entries, and must come back above zero
         // together with a first entry that is not zero.
         uint32_t table[64] = {};
         uint32_t bytes = sizeof(table);
         return d.GetBinningTable(table, &bytes) == 0 && bytes > 0 && table[0] != 0;
       }},
      {"GetBlackLevelAdjust", Kind::Own,
       [](D& d) {
         // Checks the result code only; the SetBlackLevelAdjust row compares an actual value by
         // reading back the 37 it wrote.
         uint32_t v = 0;
         return d.GetBlackLevelAdjust(static_cast<KVRXBLACKADJUSTCHAN>(0), &v) == 0;
       }},
      {"GetBlackSunAdjust (unchanged)", Kind::Quiet,
       [](D& d) {
         // Success is reported although the output is not touched, so a caller keeps whatever was
         // in the variable. The 77 has to survive the call.
         uint32_t v = 77;
         return d.GetBlackSunAdjust(static_cast<KVRXBLACKADJUSTCHAN>(0), &v) == 0 && v == 77;
       }},
      {"GetBurstModeEnable", Kind::Quiet,
       [&](D& d) { return flag(false, [&](bool* p) { return d.GetBurstModeEnable(p); }); }},
      {"GetCameraFlatFieldCorrection", Kind::Camera,
       [&](D& d) {
         // The null call belongs to the contract under test: a missing output is refused with -1.
         return flag(true, [&](bool* p) { return d.GetCameraFlatFieldCorrection(p); }) &&
                d.GetCameraFlatFieldCorrection(nullptr) == -1;
       }},
      {"GetControllerVersion", Kind::Camera,
       [](D& d) {
         // The upper half of register 0 is the major number and the lower half the minor one, so
         // 0x00030007 reads as "3.7".
         wchar_t text[33] = L"dirty";
         return d.GetControllerVersion(text, 33) == 0 && std::wstring(text) == L"3.7";
       }},
      {"GetCoolerDutyCycle", Kind::Camera,
       [](D& d) {
         // Register 15 counts tenths of a percent: 437 / 10 gives 43, with the remainder dropped.
         // A null output returns 0 here, unlike the fan and heater getters, which return -1.
         uint32_t v = 0;
         return d.GetCoolerDutyCycle(&v) == 0 && v == 43 && d.GetCoolerDutyCycle(nullptr) == 0;
       }},
      {"GetDDRBypass", Kind::Quiet,
       [](D& d) {
         bool a = true, b = true;
         return d.GetDDRBypass(&a, &b) == 0 && !a && !b;
       }},
      {"GetElectricallyBlackPixelEnable", Kind::Quiet,
       [&](D& d) { return flag(false, [&](bool* p) { return d.GetElectricallyBlackPixelEnable(p); }); }},
      {"GetDeviceCapabilities", Kind::Quiet,
       [](D& d) {
         // The count goes in as the number of entries, not as bytes the way GetBinningTable takes
         // it.
         uint32_t caps[KVRXCAP_NUM] = {};
         uint32_t count = KVRXCAP_NUM;
         return d.GetDeviceCapabilities(caps, &count) == 0 && caps[KVRXCAP_DEVICE_TYPE] == 0x850F0000u &&
                caps[KVRXCAP_MAX_PIXEL_WIDTH] == 5472u;
       }},
      {"GetDeviceInfo", Kind::Quiet,
       [](D& d) {
         device_info_t info{};
         return d.GetDeviceInfo(&info) == 0 && info.uiProdId == 48u &&
                std::wstring(info.cSerialNo) == L"SB183A:1234";
       }},
      {"GetDummyPixelEnable", Kind::Quiet,
       [&](D& d) { return flag(false, [&](bool* p) { return d.GetDummyPixelEnable(p); }); }},
      {"GetExposure", Kind::Own,
       [](D& d) {
         // The flag starts true and has to come back false, and the third output may be left out
         // by passing null.
         uint64_t ns = 0;
         bool immediate = true;
         return d.GetExposure(&ns, &immediate, nullptr) == 0 && ns == 250000000u && !immediate;
       }},
      {"GetExternalTriggerEnable", Kind::Own,
       [](D& d) {
         // Both flags start true, so finding bEnable false shows that the call wrote it.
         ext_trigger_info_t info{7, true, true};
         return d.GetExternalTriggerEnable(&info) == 0 && !info.bEnable;
       }},
      {"GetFanEnable", Kind::Camera,
       [&](D& d) {
         // Register 14 still holds 6 at this point, because the SetFanEnable row that overwrites
         // it comes later.
         return flag(true, [&](bool* p) { return d.GetFanEnable(p); }) && d.GetFanEnable(nullptr) == -1;
       }},
      // The version texts come from the information record read at open.
      {"GetFirmwareVersion", Kind::Quiet,
       [&](D& d) {
         wchar_t text[64] = L"dirty";
         return d.GetFirmwareVersion(text, 64) == 0 && std::wstring(text) == wide(camera.Vq().firmware);
       }},
      {"GetFrameReferenceRows", Kind::Quiet,
       [&](D& d) { return zeros([&](uint32_t* a, uint32_t* b) { return d.GetFrameReferenceRows(a, b); }); }},
      {"GetFrameType", Kind::Quiet,
       [](D& d) {
         KVRX_FRAME_TYPE t = KVRX_FRAME_TYPE_MAX;
         return d.GetFrameType(&t) == 0 && t == KVRX_FRAME_TYPE_0;
       }},
      {"GetGainIndex", Kind::Own,
       [](D& d) {
         // The gain of 7.3 divided by the step of 0.1 gives index 73. SetGainIndex uses the same
         // scale the other way round, with 120 becoming 12.0.
         uint32_t index = 0;
         return d.GetGainIndex(KVRX_GAINTABLE_LOW, &index) == 0 && index == 73;
       }},
      {"GetGainSettingsNum", Kind::Quiet, [](D& d) { return d.GetGainSettingsNum(KVRX_GAINTABLE_LOW) == 241; }},
      {"GetGainTable", Kind::Quiet,
       [](D& d) {
         // 241 has to match the count that GetGainSettingsNum returns; n passes the capacity in
         // and the number of entries out.
         std::vector<gain_value_t> table(241);
         uint32_t n = 241;
         return d.GetGainTable(KVRX_GAINTABLE_LOW, table.data(), &n) == 0 && n == 241;
       }},
      {"GetGPSState", Kind::Quiet,
       [](D& d) {
         KVRXGPSSTATE s = static_cast<KVRXGPSSTATE>(5);
         uint32_t o = 5;
         return d.GetGPSState(&s, &o) == 0 && s == KVRX_GPSSTATE_0 && o == 0;
       }},
      {"GetHardwareVersion", Kind::Quiet,
       [&](D& d) {
         wchar_t text[64] = L"dirty";
         return d.GetHardwareVersion(text, 64) == 0 && std::wstring(text) == wide(camera.Vq().fpga);
       }},
      {"GetHardwareVersionNum", Kind::Quiet,
       [](D& d) {
         uint32_t a = 5, b = 5;
         return d.GetHardwareVersionNum(a, b) == 0 && a == 0 && b == 0;
       }},
      {"GetHeaterPower", Kind::Camera,
       [](D& d) {
         // 829 tenths of a percent become 82, again without rounding up.
         uint32_t v = 0;
         return d.GetHeaterPower(&v) == 0 && v == 82 && d.GetHeaterPower(nullptr) == -1;
       }},
      {"GetHostDriverInfo", Kind::Quiet, [](D& d) { return d.GetHostDriverInfo(nullptr) == -1; }},
      {"GetHostDriverVersion", Kind::Quiet,
       [](D& d) {
         uint32_t v = 5;
         return d.GetHostDriverVersion(&v) == 0 && v == 0;
       }},
      {"GetHDREnable", Kind::Camera,
       [](D& d) {
         // Starts at off, so the 1 stored in the HDR feature must really have been fetched.
         KVRXHDR mode = KVRX_HDR_OFF;
         return d.GetHDREnable(&mode) == 0 && mode == static_cast<KVRXHDR>(1) && d.GetHDREnable(nullptr) == -1;
       }},
      {"GetHighGainOnlyMode", Kind::Quiet,
       [&](D& d) { return flag(false, [&](bool* p) { return d.GetHighGainOnlyMode(p); }); }},
      {"GetHostInterfaceInfo", Kind::Quiet,
       [](D& d) {
         // Both flash texts are a formatted zero, and a null structure counts as success here
         // instead of being refused.
         host_if_info info{};
         return d.GetHostInterfaceInfo(&info) == 0 && std::wstring(info.cFibreFlashText) == L"0x00000000" &&
                std::wstring(info.cPCIeFlashText) == L"0x00000000" && d.GetHostInterfaceInfo(nullptr) == 0;
       }},
      {"GetHostHardwareVersion", Kind::Quiet,
       [](D& d) {
         wchar_t text[32] = L"x";
         return d.GetHostHardwareVersion(text, 32) == 0 && std::wstring(text) == L"0x00000000";
       }},
      {"GetIlluminationDelay", Kind::Quiet,
       [&](D& d) { return zeros([&](uint32_t* a, uint32_t* b) { return d.GetIlluminationDelay(a, b); }); }},
      {"GetIlluminationOn", Kind::Quiet,
       [&](D& d) { return flag(false, [&](bool* p) { return d.GetIlluminationOn(p); }); }},
      {"GetImageArea", Kind::Camera,
       [](D& d) {
         uint32_t c = 0, r = 0, w = 0, ht = 0;
         return d.GetImageArea(&c, &r, &w, &ht) == 0 && c == 16 && r == 8 && w == 100 && ht == 50;
       }},
      {"GetImageDataEnable", Kind::Quiet,
       [&](D& d) { return flag(true, [&](bool* p) { return d.GetImageDataEnable(p); }); }},
      {"GetImagePipeTransferTimeout (unchanged)", Kind::Quiet,
       [](D& d) { return d.GetImagePipeTransferTimeout() == d.CQORCamDevice::GetImagePipeTransferTimeout(); }},
      {"GetLED", Kind::Quiet, [&](D& d) { return flag(false, [&](bool* p) { return d.GetLED(p); }); }},
      {"GetLEDDuration", Kind::Quiet,
       [](D& d) {
         uint32_t v = 5;
         return d.GetLEDDuration(v) == 0 && v == 0;
       }},
      {"GetMode", Kind::Quiet,
       [](D& d) {
         // Filling the structure with 0x55 makes sure that the index 0 and the terminated name
         // "Default" were both written. Mode 3 is asked for and mode 0 comes back with success, in
         // line with the single mode that GetModeCount reports.
         sensor_mode_t mode;
         std::memset(&mode, 0x55, sizeof(mode));
         return d.GetMode(3, &mode) == 0 && mode.uiModeIndex == 0 && std::wstring(mode.cModeName) == L"Default";
       }},
      {"GetModeCount", Kind::Quiet,
       [](D& d) {
         uint32_t n = 5, cur = 5;
         return d.GetModeCount(&n, &cur) == 0 && n == 1 && cur == 0;
       }},
      {"GetPixelFormat", Kind::Quiet,
       [](D& d) {
         // The call fails with -1 and still overwrites the format with 0, even though 16 bit is
         // selected. A caller therefore cannot rely on its old value after the failure.
         KVRX_PIXEL_FORMAT f = static_cast<KVRX_PIXEL_FORMAT>(9);
         uint32_t lsb = 0;
         return d.GetPixelFormat(&f, &lsb) == -1 && f == 0;
       }},
      {"GetPCIETemperatures", Kind::Quiet,
       [](D& d) {
         double a = 5, b = 5;
         return d.GetPCIETemperatures(&a, &b) == 0 && a == 0 && b == 0;
       }},
      {"GetSamplesPerPixel", Kind::Quiet,
       [](D& d) {
         KVRXCMS c = KVRX_CMS_2;
         return d.GetSamplesPerPixel(&c) == 0 && c == KVRX_CMS_0;
       }},
      {"GetScanDirection", Kind::Camera,
       [](D& d) {
         // The flip feature holds {1, 0}, horizontal first. Each flag starts as the opposite of
         // its expected value, so both have to be written.
         bool hz = false, vt = true;
         return d.GetScanDirection(&hz, &vt) == 0 && hz && !vt;
       }},
      {"GetSensorReadoutConfiguration", Kind::Quiet,
       [](D& d) {
         KVRXSENSREADCFG c = KVRX_SENSREADCFG_QUADRANT_1;
         return d.GetSensorReadoutConfiguration(&c) == 0 && c == 15;
       }},
      {"GetSensorTemperature", Kind::Camera,
       [&](D& d) {
         // The fraction is cut off by the conversion to int, and the expected value is cut in the
         // same way. This reading comes from the simulated camera's own temperature, not from the
         // controller registers loaded above.
         int t = 0;
         return d.GetSensorTemperature(&t) == 0 && t == static_cast<int>(camera.Vq().temperature) &&
                d.GetSensorTemperature(nullptr) == -1;
       }},
      {"GetSensorTemperatureReadEnable", Kind::Quiet,
       [&](D& d) { return flag(false, [&](bool* p) { return d.GetSensorTemperatureReadEnable(p); }); }},
      {"GetShutterDelays (unchanged)", Kind::Quiet,
       [](D& d) {
         // Success again leaves the outputs alone: the caller's 77 and -77 must both still be
         // there.
         uint32_t open = 77;
         int close = -77;
         return d.GetShutterDelays(open, close) == 0 && open == 77 && close == -77;
       }},
      {"GetShutterOpen (unchanged)", Kind::Quiet,
       [](D& d) {
         bool b = true;
         return d.GetShutterOpen(&b) == 0 && b;
       }},
      {"GetShutterOverride (unchanged)", Kind::Quiet,
       [](D& d) {
         bool b = true;
         return d.GetShutterOverride(&b) == 0 && b;
       }},
      {"GetSupportedPixelFormats", Kind::Own,
       [](D& d) {
         // n goes in as room for 8 formats and comes out as the 5 that were filled in.
         KVRX_PIXEL_FORMAT formats[8] = {};
         uint32_t n = 8;
         return d.GetSupportedPixelFormats(formats, &n) == 0 && n == 5;
       }},
      {"GetTemperatures", Kind::Camera,
       [](D& d) {
         // The first output is not written, so 99 has to remain. Registers 3 and 4 are divided by
         // 1000, and the second one must be treated as signed to give -4.125. These fractions are
         // exact in binary, so plain equality is enough.
         double other = 99, base = 0, cooler = 0;
         return d.GetTemperatures(&other, &base, &cooler) == 0 && other == 99 && base == 21.375 && cooler == -4.125;
       }},
      {"GetTemperatureSetPoint", Kind::Camera,
       [](D& d) {
         // -15.25 can only come from the -15250 in register 2; register 18 holds -9000 at this
         // point.
         double v = 0;
         return d.GetTemperatureSetPoint(&v) == 0 && v == -15.25 && d.GetTemperatureSetPoint(nullptr) == -1;
       }},
      {"GetTestImageEnable", Kind::Quiet,
       [](D& d) {
         bool b = true;
         KVRXTESTIMAGETYPE t = KVRX_TESTIMAGE_COLUMN;
         return d.GetTestImageEnable(&b, &t) == 0 && !b && t == KVRX_TESTIMAGE_ROW;
       }},
      {"GetThumbnailFrame", Kind::Quiet, [](D& d) { return d.GetThumbnailFrame(nullptr, nullptr) == -1; }},
      {"GetTrainingEnable", Kind::Quiet,
       [&](D& d) { return flag(false, [&](bool* p) { return d.GetTrainingEnable(p); }); }},
      {"IsBackSideIlluminated", Kind::Quiet,
       [&](D& d) { return flag(false, [&](bool* p) { return d.IsBackSideIlluminated(p); }); }},
      {"IsFrameDataAvailable", Kind::Own,
       [&](D& d) { return flag(false, [&](bool* p) { return d.IsFrameDataAvailable(p); }); }},
      {"IsCommandDataAvailable", Kind::Quiet,
       [&](D& d) { return flag(false, [&](bool* p) { return d.IsCommandDataAvailable(p); }); }},
      {"RecvImageData", Kind::Own,
       [](D& d) {
         // Without a buffer the call has to fail and report a length of zero.
         uint32_t n = 0;
         return d.RecvImageData(nullptr, &n) == -1 && n == 0;
       }},
      {"ResetImageDataPath", Kind::Quiet, [&](D& d) { return nothingDone(d.ResetImageDataPath()); }},
      {"ImageCaptureAbort", Kind::Own, [](D& d) { return d.ImageCaptureAbort() == 0; }},
      {"ImageCaptureStart", Kind::Own, {}},  // starts the stream: the capture tests
      {"SetAnalogGain", Kind::Quiet, [&](D& d) { return nothingDone(d.SetAnalogGain(7)); }},
      {"SetBinning", Kind::Own,
       [](D& d) {
         // The last call goes back to 1 x 1 so that the rows below run on an unbinned camera.
         uint32_t bx = 0, by = 0;
         const bool ok = d.SetBinning(2, 2) == 0 && d.GetBinning(&bx, &by) == 0 && bx == 2 && by == 2;
         return ok && d.SetBinning(1, 1) == 0;
       }},
      {"SetBlackLevelAdjust", Kind::Own,
       [](D& d) {
         // v starts at 0, so reading 37 shows that the level was kept between the two calls.
         uint32_t v = 0;
         return d.SetBlackLevelAdjust(static_cast<KVRXBLACKADJUSTCHAN>(0), 37) == 0 &&
                d.GetBlackLevelAdjust(static_cast<KVRXBLACKADJUSTCHAN>(0), &v) == 0 && v == 37;
       }},
      {"SetBlackSunAdjust", Kind::Quiet,
       [&](D& d) { return nothingDone(d.SetBlackSunAdjust(static_cast<KVRXBLACKADJUSTCHAN>(0), 9)); }},
      {"SetBurstModeEnable", Kind::Quiet, [&](D& d) { return nothingDone(d.SetBurstModeEnable(true)); }},
      {"SetCameraFlatFieldCorrection", Kind::Camera,
       [&](D& d) { return d.SetCameraFlatFieldCorrection(false) == 0 && camera.FlatFieldState() == 0; }},
      {"SetDDRBypass", Kind::Quiet, [&](D& d) { return nothingDone(d.SetDDRBypass(true, true)); }},
      {"SetDummyPixelEnable", Kind::Quiet, [&](D& d) { return nothingDone(d.SetDummyPixelEnable(true)); }},
      {"SetElectricallyBlackPixelEnable", Kind::Quiet,
       [&](D& d) { return nothingDone(d.SetElectricallyBlackPixelEnable(true)); }},
      {"SetExposure", Kind::Own,
       [&](D& d) { return d.SetExposure(40000000u, false, 0) == 0 && feature(FEATURE_EXPOSURE).at(0) == 0.04f; }},
      {"SetExternalTriggerEnable", Kind::Own, {}},  // changes the trigger: the trigger tests
      {"SetFanEnable", Kind::Camera,
       [&](D& d) {
         // Register 14 goes from 6 to 0 and then to 1, so both writes are visible. The fan is left
         // on, which also means the WriteDeviceReg row near the end really changes the register
         // when it writes 0.
         const bool off = d.SetFanEnable(false) == 0 && reg(14) == 0;
         return off && d.SetFanEnable(true) == 0 && reg(14) == 1;
       }},
      {"SetFrameType", Kind::Quiet, [&](D& d) { return nothingDone(d.SetFrameType(KVRX_FRAME_TYPE_MAX)); }},
      {"SetGainIndex", Kind::Own,
       [&](D& d) {
         // Index 120 is checked in two ways: as the gain of 12.0 held by the camera, and as the
         // index computed back from it.
         uint32_t index = 0;
         return d.SetGainIndex(KVRX_GAINTABLE_LOW, 120) == 0 && feature(FEATURE_GAIN).at(0) == 12.0f &&
                d.GetGainIndex(KVRX_GAINTABLE_LOW, &index) == 0 && index == 120;
       }},
      // No FPGA register of the GPS options behind the vendor library: the base
      // class's read-modify-write fails at its read.
      {"SetGPSOptions", Kind::Own, [](D& d) { return d.SetGPSOptions(0) == -2; }},
      {"SetHDREnable", Kind::Camera,
       [&](D& d) {
         // A mode above the range is not refused but lowered to 2, and the call still succeeds.
         // The second half shows that off is stored as 0.
         const bool capped = d.SetHDREnable(static_cast<KVRXHDR>(5)) == 0 && feature(FEATURE_HDR_MODE).at(0) == 2.0f;
         return capped && d.SetHDREnable(KVRX_HDR_OFF) == 0 && feature(FEATURE_HDR_MODE).at(0) == 0.0f;
       }},
      {"SetHeaterPower", Kind::Camera,
       [&](D& d) {
         // Percent are stored as tenths, so 50 becomes 500. 150 is limited to 100 and stored as
         // 1000, with a result of 0 in both cases.
         const bool half = d.SetHeaterPower(50) == 0 && reg(19) == 500;
         return half && d.SetHeaterPower(150) == 0 && reg(19) == 1000;
       }},
      {"SetHighGainOnlyMode", Kind::Quiet, [&](D& d) { return nothingDone(d.SetHighGainOnlyMode(true)); }},
      {"SetIlluminationDelay", Kind::Quiet, [&](D& d) { return nothingDone(d.SetIlluminationDelay(1, 2)); }},
      {"SetIlluminationOn", Kind::Quiet, [&](D& d) { return nothingDone(d.SetIlluminationOn(true)); }},
      {"SetImageArea", Kind::Camera,
       [&](D& d) {
         // All four numbers differ from the area loaded at the start, so a call that changes
         // nothing fails. The whole vector is compared, which also fixes the order of the values.
         return d.SetImageArea(24, 12, 64, 32, false) == 0 &&
                feature(FEATURE_ROI) == std::vector<float>{24, 12, 64, 32};
       }},
      {"SetImageDataEnable", Kind::Quiet, [&](D& d) { return nothingDone(d.SetImageDataEnable(false)); }},
      {"SetLED", Kind::Quiet, [&](D& d) { return nothingDone(d.SetLED(true)); }},
      {"SetLEDDuration", Kind::Quiet, [&](D& d) { return nothingDone(d.SetLEDDuration(5)); }},
      {"SetMode", Kind::Quiet, [&](D& d) { return nothingDone(d.SetMode(4)); }},
      {"SetFrameReferenceRows", Kind::Quiet, [&](D& d) { return nothingDone(d.SetFrameReferenceRows(2, 2)); }},
      {"SetPixelFormat", Kind::Own,
       [&](D& d) {
         // The check looks at the camera's feature because GetPixelFormat answers -1 and cannot
         // confirm the change.
         return d.SetPixelFormat(KVRX_PIXEL_FORMAT_12BIT_PACKED, 0) == 0 &&
                feature(FEATURE_PIXEL_FORMAT).at(0) == 20.0f;
       }},
      {"SetSamplesPerPixel", Kind::Quiet, [&](D& d) { return nothingDone(d.SetSamplesPerPixel(KVRX_CMS_2)); }},
      {"SetScanDirection", Kind::Camera,
       [&](D& d) { return d.SetScanDirection(false, true) == 0 && feature(FEATURE_FLIP) == std::vector<float>{0, 1}; }},
      {"SetSensorReadoutConfiguration", Kind::Quiet,
       [&](D& d) { return nothingDone(d.SetSensorReadoutConfiguration(KVRX_SENSREADCFG_QUADRANT_1)); }},
      {"SetSensorTemperatureReadEnable", Kind::Quiet,
       [&](D& d) { return nothingDone(d.SetSensorTemperatureReadEnable(true)); }},
      {"SetShutterDelays", Kind::Quiet, [&](D& d) { return nothingDone(d.SetShutterDelays(1, 1)); }},
      {"SetShutterOpen", Kind::Quiet, [&](D& d) { return nothingDone(d.SetShutterOpen(true)); }},
      {"SetShutterOverride", Kind::Quiet, [&](D& d) { return nothingDone(d.SetShutterOverride(true)); }},
      // Register 2 takes the set point; register 18 reports it.
      {"SetTemperatureSetPoint", Kind::Camera,
       [&](D& d) {
         // -12.5 degrees become -12500 thousandths, held as the unsigned word 4294954796. The sign
         // has to survive the conversion for both registers to match.
         return d.SetTemperatureSetPoint(-12.5) == 0 && reg(2) == static_cast<uint32_t>(-12500) &&
                reg(18) == static_cast<uint32_t>(-12500);
       }},
      {"SetTestImageEnable", Kind::Quiet,
       [&](D& d) { return nothingDone(d.SetTestImageEnable(true, KVRX_TESTIMAGE_COLUMN)); }},
      {"SetTrackingArea", Kind::Quiet, [&](D& d) { return nothingDone(d.SetTrackingArea(1, 2)); }},
      {"SetTrackingAreaEnable", Kind::Quiet, [&](D& d) { return nothingDone(d.SetTrackingAreaEnable(3)); }},
      {"SetTrainingEnable", Kind::Quiet, [&](D& d) { return nothingDone(d.SetTrainingEnable(true)); }},
      {"ThumbnailCapture", Kind::Quiet, [](D& d) { return d.ThumbnailCapture(true) == -1; }},
      {"UpdateImagePipeTransferTimeout", Kind::Quiet,
       [&](D& d) { return nothingDone(d.UpdateImagePipeTransferTimeout()); }},
      {"AuxIOGetPin", Kind::Own,
       [](D& d) {
         // The values of direction and state are not compared here; the row checks that a read
         // with outputs succeeds and one without them is refused.
         KVRXAUXIO_DIR dir = KVRX_AUXIO_DIR_OUTPUT;
         KVRXAUXIO_STATE state = KVRX_AUXIO_STATE_SET;
         return d.AuxIOGetPin(KVRX_AUXIO_1, &dir, &state) == 0 && d.AuxIOGetPin(KVRX_AUXIO_1, nullptr, nullptr) == -1;
       }},
      {"AuxIOGetExposureActiveType", Kind::Own,
       [](D& d) {
         KVRXAUXIO_EXPACTIVETYPE type{};
         bool polarity = false;
         return d.AuxIOGetExposureActiveType(KVRX_AUXIO_3, &type, &polarity) == 0;
       }},
      {"AuxIOSetPin", Kind::Own,
       [](D& d) {
         // The direction starts as input, so reading output back shows that the pin was changed.
         // The state is fetched but not compared.
         KVRXAUXIO_DIR dir = KVRX_AUXIO_DIR_INPUT;
         KVRXAUXIO_STATE state = KVRX_AUXIO_STATE_CLEAR;
         return d.AuxIOSetPin(KVRX_AUXIO_2, KVRX_AUXIO_DIR_OUTPUT, KVRX_AUXIO_STATE_SET) == 0 &&
                d.AuxIOGetPin(KVRX_AUXIO_2, &dir, &state) == 0 && dir == KVRX_AUXIO_DIR_OUTPUT;
       }},
      {"AuxIOSetExposureActiveType", Kind::Own,
       [](D& d) { return d.AuxIOSetExposureActiveType(KVRX_AUXIO_3, KVRX_AUXIO_EXPACTIVETYPE_0, true) == 0; }},
      {"FAckFlushImageQueue", Kind::Quiet, [&](D& d) { return nothingDone(d.FAckFlushImageQueue()); }},
      {"FAckFrameAcknowledge", Kind::Quiet, [&](D& d) { return nothingDone(d.FAckFrameAcknowledge()); }},
      {"FAckFrameResend", Kind::Quiet, [](D& d) { return d.FAckFrameResend() == -1; }},
      {"FAckGetEnable", Kind::Quiet, [&](D& d) { return flag(false, [&](bool* p) { return d.FAckGetEnable(p); }); }},
      {"FAckSetEnable", Kind::Quiet, [](D& d) { return d.FAckSetEnable(true) == -1; }},
      {"AlgoMergeImage", Kind::Quiet,
       [](D& d) { return d.AlgoMergeImage(nullptr, 0, nullptr, nullptr) == -1; }},
      {"StackerInitialize", Kind::Own, {}},   // the stacking tests
      {"StackerNextFrame", Kind::Own, {}},    // the stacking tests
      {"StackerFinish", Kind::Quiet,
       [](D& d) { return d.StackerFinish(nullptr, nullptr, nullptr, nullptr, nullptr) == -1; }},
      {"StackerDeinitialize", Kind::Quiet, [](D& d) { return d.StackerDeinitialize() == 0; }},
      {"StreamerCaptureStart", Kind::Quiet, [](D& d) { return d.StreamerCaptureStart(1, 0) == -1; }},
      {"StreamerCaptureStop", Kind::Own, {}},  // the streaming tests
      {"StreamerInitialize", Kind::Own, {}},   // the streaming tests
      {"StreamerDeInitialize", Kind::Quiet, [](D& d) { return d.StreamerDeInitialize() == 0; }},
      {"StreamerGetStatistics", Kind::Quiet,
       [](D& d) {
         kvrx_stream_stats_t stats{};
         return d.StreamerGetStatistics(&stats) == -1;
       }},
      {"StreamerReadControlRegister", Kind::Quiet,
       [](D& d) {
         // Reports success with a value of 0 in place of the 77, without asking the camera.
         uint32_t v = 77;
         return d.StreamerReadControlRegister(3, &v) == 0 && v == 0;
       }},
      {"StreamerGetPreviewImage", Kind::Quiet,
       [](D& d) {
         uint8_t pixel[4];
         uint32_t size = sizeof(pixel);
         return d.StreamerGetPreviewImage(pixel, &size, nullptr, 0) == -1;
       }},
      // The raw channels refuse devices other than 'b' and 'V', and empty or
      // missing buffers, before any transfer; their golden traces are elsewhere.
      {"RecvResponse", Kind::Quiet,
       [](D& d) {
         // The first call has a valid buffer and length, so only its device byte can be the reason
         // for the refusal; the second drops the buffer.
         uint8_t buffer[4] = {0x63, 0, 0, 0};
         uint32_t n = 4;
         return d.RecvResponse(buffer, &n) == -1 && d.RecvResponse(nullptr, &n) == -1;
       }},
      {"SendCommand", Kind::Quiet,
       [](D& d) {
         // Three separate grounds for refusal: the device of a full packet, a length of zero, and
         // a missing buffer.
         uint8_t packet[4] = {0x63, 1, 2, 3};
         uint8_t control[1] = {0xC4};
         return d.SendCommand(packet, 4) == -1 && d.SendCommand(control, 0) == -1 && d.SendCommand(nullptr, 4) == -1;
       }},
      {"SendRecvCommand", Kind::Quiet,
       [](D& d) {
         // The empty packet is refused even with a reply buffer, and a packet with content is
         // refused when the reply buffer is missing.
         uint8_t packet[1] = {0xC4};
         uint8_t reply[4];
         uint32_t n = 4;
         return d.SendRecvCommand(packet, 0, reply, &n) == -1 && d.SendRecvCommand(packet, 1, nullptr, &n) == -1;
       }},
      {"ReadDeviceReg", Kind::Camera,
       [](D& d) {
         // Device 98 is the character 'b', the controller. The register comes back raw as 437, not
         // scaled to 43. This has to run before the RMWDeviceReg row, which replaces the low byte
         // with 0xF0 and so turns 437 (0x1B5) into 496 (0x1F0).
         uint32_t v = 0;
         return d.ReadDeviceReg(98, 15, &v) == 0 && v == 437 && d.ReadDeviceReg(98, 15, nullptr) == -1;
       }},
      {"ReadDeviceRegEx", Kind::Camera,
       [](D& d) {
         // The reply is raw bytes with the most significant first: 21375 arrives as 00 00 53 7F,
         // so it must be assembled as big-endian before the comparison.
         uint8_t reply[4] = {};
         uint32_t n = sizeof(reply);
         return d.ReadDeviceRegEx(98, 3, reply, &n) == 0 && kvrx::LoadBE32(reply) == 21375;
       }},
      {"RMWDeviceReg", Kind::Camera,
       [&](D& d) { return d.RMWDeviceReg(98, 15, 0x0F0, 0x0FF) == 0 && reg(15) == ((437u & ~0x0FFu) | 0x0F0u); }},
      {"WriteDeviceReg (one argument)", Kind::Camera, [](D& d) { return d.WriteDeviceReg(86) == 0; }},
      {"WriteDeviceReg", Kind::Camera,
       [&](D& d) { return d.WriteDeviceReg(98, 14, 0) == 0 && reg(14) == 0; }},
      {"DoComputeFrameSizeFromPixelSize", Kind::Own, {}},  // protected
      {"GetCameraCapabilities", Kind::Own, {}},            // private: the open
  };
  // Stops the test before any row runs if a row was added or lost without the count being
  // adjusted.
  ASSERT_EQ(rows.size(), 146u);
  for (const Row& row : rows) {
    // An empty function has to be skipped, because calling it would throw std::bad_function_call.
    if (!row.check) continue;
    // Cleared for each row, so that the entries found afterwards belong to this row alone.
    camera.ClearVqTrace();
    camera.SetVqTraceEnabled(true);
    // A failed expectation does not end the loop, so one run reports all failing rows by name.
    EXPECT_TRUE(row.check(dev)) << row.name;
    // Recording stops before the trace is examined; the entries gathered so far must stay readable
    // after that.
    camera.SetVqTraceEnabled(false);
    if (row.kind == Kind::Quiet) {
      EXPECT_TRUE(camera.VqTrace().empty()) << row.name << " reached the camera";
    } else if (row.kind == Kind::Camera) {
      // One entry is enough, so a row with several calls proves only that at least one of them
      // reached the camera.
      EXPECT_FALSE(camera.VqTrace().empty()) << row.name << " did not reach the camera";
    }
  }
  // The one-argument write sends nothing for devices other than 86.
  camera.ClearVqTrace();
  camera.SetVqTraceEnabled(true);
  // The result is 0 although nothing is sent, so the return value alone cannot tell this case from
  // the write to 86, which the table lists as a Camera row.
  EXPECT_EQ(dev.WriteDeviceReg(0x31), 0);
  camera.SetVqTraceEnabled(false);
  EXPECT_TRUE(camera.VqTrace().empty());
  // Released last, because the rows and the extra write above all need the open device.
  dev.DeviceRelease();
}

// A failed read of either temperature is the result, whichever read failed:
// a good second read must not report the first one's failure as success.
TEST_F(VqCameraTest, TemperaturesReportTheFirstFailedRead) {
  // Works on a freshly opened device, with only the two registers that GetTemperatures turns into
  // its second and third outputs loaded.
  const kvrx_handle_t h = Open(0);
  ASSERT_GE(h, 0);
  CQORCamDevice* pDevice = CCamDeviceList::GetInstance()->GetDevice(h);
  ASSERT_NE(pDevice, nullptr);
  ASSERT_TRUE(m_cameras[0]->Controller().SetReading(3, 21375u));
  ASSERT_TRUE(m_cameras[0]->Controller().SetReading(4, static_cast<uint32_t>(-4125)));
  // 0 makes the first read fail; 1 lets the first one through and makes the second fail.
  for (uint32_t skip : {0u, 1u}) {
    m_cameras[0]->FailCall(kvrxsim::VqCall::CameraRead, 1, skip);
    // 99 marks an output that was not written, since neither register can produce it.
    double other = 99, base = 99, cooler = 99;
    // With skip 0 the later read succeeds and the result must still be negative, so the second
    // status may not replace the first.
    EXPECT_LT(pDevice->GetTemperatures(&other, &base, &cooler), 0) << "failed read " << skip;
    // The outputs are independent. When the first read fails, base keeps its 99 but cooler is
    // still read as -4.125; when the second fails, base already holds 21.375 and cooler keeps its
    // 99.
    EXPECT_EQ(base, skip == 0 ? 99 : 21.375) << "failed read " << skip;
    EXPECT_EQ(cooler, skip == 1 ? 99 : -4.125) << "failed read " << skip;
    // Clears the injected fault so that the next pass starts with working reads and fails only
    // where its own skip value says.
    m_cameras[0]->ResetFaults();
  }
  pDevice->DeviceRelease();
}

// Operations of one feature or register: each reaches the camera and reads
// back what it wrote.
TEST_F(VqCameraTest, FeatureOperationsRoundTrip) {
  // Uses the second simulated camera, and calls the handle-based C functions instead of the
  // object's methods.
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
  // A mode out of range is accepted and limited; the getter then has to report KVRX_HDR_ON and not
  // the 5 that was passed in.
  ASSERT_EQ(KVRXSensor_SetHDREnable(h, static_cast<KVRXHDR>(5)), 0);
  ASSERT_EQ(KVRXSensor_GetHDREnable(h, &hdr), 0);
  EXPECT_EQ(hdr, KVRX_HDR_ON);
  ASSERT_EQ(KVRXSensor_SetHDREnable(h, KVRX_HDR_OFF), 0);
  uint32_t bx = 0, by = 0;
  // Different factors for the two directions, so that swapped arguments or outputs would show.
  ASSERT_EQ(KVRXSensor_SetBinning(h, 3, 2), 0);
  ASSERT_EQ(KVRXSensor_GetBinning(h, &bx, &by), 0);
  EXPECT_EQ(bx, 3u);
  EXPECT_EQ(by, 2u);
  int temperature = 0;
  ASSERT_EQ(KVRXCtrl_GetSensorTemperature(h, &temperature), 0);
  EXPECT_EQ(temperature, 28);
  // The type of 3 is read back below to show that the structure was stored, and the separate
  // argument of 1 asks for the trigger to be enabled.
  ext_trigger_info_t trigger{3, false, true};
  ASSERT_EQ(KVRXCtrl_SetExternalTriggerEnable(h, 1, &trigger), 0);
  // Zeroed first, so the type of 3 and the true flag can only come from the getter.
  ext_trigger_info_t back{};
  ASSERT_EQ(KVRXCtrl_GetExternalTriggerEnable(h, &back), 0);
  EXPECT_EQ(back.eTriggerType, 3u);
  EXPECT_TRUE(back.bEnable);
}

}  // namespace
