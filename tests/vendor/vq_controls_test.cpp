/*
 * Sets gain, exposure, heater, fan and temperature through the public API, then checks both what
 * the API reads back and what landed in the simulated camera's registers. Looking at both sides
 * catches a scaling that is wrong in the same way on write and read. The last test follows a
 * temperature set point further, into the metadata at the start of a captured frame.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "CCamDeviceList.h"
#include "CQORCamDevice.h"
#include "MetaData.h"
#include "VqFixture.h"

namespace {

using vqtest::VqCameraTest;

constexpr uint32_t kBlack10 = 0x60490;
constexpr uint32_t kBlack12 = 0x60494;

TEST_F(VqCameraTest, GainTableAndTheBlackLevelOffsetsThatFollowIt) {
  const kvrx_handle_t h = Open(0);
  ASSERT_GE(h, 0);
  // Larger than the table, so the 241 that comes back in n is the driver's own count and not the
  // capacity passed in.
  std::vector<gain_value_t> table(300);
  uint32_t n = static_cast<uint32_t>(table.size());
  ASSERT_EQ(KVRXSensor_GetGainTable(h, KVRX_GAINTABLE_LOW, table.data(), &n), 0);
  ASSERT_EQ(n, 241u);
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(table[i].uiGainValue, i * 100) << i;
  }
  struct Case {
    uint32_t index;
    uint32_t offset;
  };
  // The cases sit on both sides of the jumps: 119 to 120 goes from 32 to 48, 179 to 180 from 64 to
  // 69. Between 120 and 150 the offset stays the same.
  for (const Case c : {Case{60, 21}, Case{119, 32}, Case{120, 48}, Case{150, 48}, Case{179, 64}, Case{180, 69}}) {
    ASSERT_EQ(KVRXSensor_SetGainIndex(h, KVRX_GAINTABLE_LOW, table[c.index].uiDeviceIndex), 0);
    EXPECT_EQ(m_cameras[0]->FpgaRegister(kBlack10), c.offset) << c.index;
    EXPECT_EQ(m_cameras[0]->FpgaRegister(kBlack12), c.offset) << c.index;
    uint32_t index = 0;
    ASSERT_EQ(KVRXSensor_GetGainIndex(h, KVRX_GAINTABLE_LOW, &index), 0);
    EXPECT_EQ(index, table[c.index].uiDeviceIndex);
  }
  // Valid indices run from 0 to 240, so 241 is the first one past the end.
  EXPECT_EQ(KVRXSensor_SetGainIndex(h, KVRX_GAINTABLE_LOW, 241), -1);
}

TEST_F(VqCameraTest, ExposureSetsTheSensorRegistersAndReadsBack) {
  const kvrx_handle_t h = Open(1);
  ASSERT_GE(h, 0);
  struct Case {
    uint64_t ns;
    uint32_t value;
  };
  // The register value depends on the range the exposure falls in: just under 5 s it is 33088, and
  // from 5 s on 65535, the largest 16-bit value. All three registers get the same value.
  for (const Case c : {Case{10'000, 640}, Case{700'000'000, 8112}, Case{1'000'000'000, 16864},
                       Case{4'900'000'000, 33088}, Case{5'000'000'000, 65535}, Case{60'000'000'000, 65535}}) {
    ASSERT_EQ(KVRXCtrl_SetExposure(h, c.ns, 0, false), 0) << c.ns;
    for (uint32_t reg : {0x604ACu, 0x604B0u, 0x604B4u}) {
      EXPECT_EQ(m_cameras[1]->FpgaRegister(reg), c.value) << c.ns;
    }
    uint64_t exposure = 0;
    uint64_t delay = 1;
    bool bImmediate = true;
    ASSERT_EQ(KVRXCtrl_GetExposure(h, &exposure, &delay, &bImmediate), 0);
    // Allows one millionth of the exposure plus 1000 ns: about 1 us at 10 us, and 61 us at 60 s.
    EXPECT_NEAR(static_cast<double>(exposure), static_cast<double>(c.ns), c.ns * 1e-6 + 1000) << c.ns;
    EXPECT_FALSE(bImmediate);
  }
  // A delay slows the frame rate; a rate above the fastest is the fastest.
  ASSERT_EQ(KVRXCtrl_SetExposure(h, 10'000'000, 90'000'000, false), 0);
  uint64_t exposure = 0;
  uint64_t delay = 0;
  bool bImmediate = true;
  ASSERT_EQ(KVRXCtrl_GetExposure(h, &exposure, &delay, &bImmediate), 0);
  // 10 ms of exposure and 90 ms of delay make a period of 100 ms, or 10 frames a second. The delay
  // that reads back may differ by 0.1 ms.
  EXPECT_NEAR(static_cast<double>(delay), 90e6, 1e5);
  // Below the camera's 10 us: refused.
  EXPECT_EQ(KVRXCtrl_SetExposure(h, 0, 0, false), -1);
}

TEST_F(VqCameraTest, ControllerRegistersAndTheirScalings) {
  const kvrx_handle_t h = Open(0);
  ASSERT_GE(h, 0);
  // A register the controller does not have reads as 0xDEAD, which matches none of the values
  // expected here.
  auto reg = [&](uint32_t r) { return m_cameras[0]->Controller().Read(r).value_or(0xDEAD); };
  ASSERT_EQ(KVRXCtrl_SetHeaterPower(h, 50), 0);
  // The register counts in tenths of a percent, so 50 becomes 500; the 150 set below is held at
  // 1000.
  EXPECT_EQ(reg(19), 500u);
  uint32_t power = 0;
  ASSERT_EQ(KVRXCtrl_GetHeaterPower(h, &power), 0);
  EXPECT_EQ(power, 50u);
  ASSERT_EQ(KVRXCtrl_SetHeaterPower(h, 150), 0);
  EXPECT_EQ(reg(19), 1000u);
  ASSERT_EQ(KVRXCtrl_SetTemperatureSetPoint(h, -12.5), 0);
  // Negative set points are stored in two's complement, so -12500 is compared as 4294954796.
  EXPECT_EQ(reg(2), static_cast<uint32_t>(-12500));
  // Rounded, not cut: 2.01 degrees are 2010 thousandths.
  ASSERT_EQ(KVRXCtrl_SetTemperatureSetPoint(h, 2.01), 0);
  // In floating point 2.01 * 1000 falls just short of 2010, and cutting it off would store 2009.
  EXPECT_EQ(reg(2), 2010u);
  ASSERT_EQ(KVRXCtrl_SetFanEnable(h, true), 0);
  EXPECT_EQ(reg(14), 1u);
  bool bFan = false;
  ASSERT_EQ(KVRXCtrl_GetFanEnable(h, &bFan), 0);
  EXPECT_TRUE(bFan);
  device_version_info_t versions{};
  ASSERT_EQ(KVRXCam_GetDeviceVersion(h, &versions), 0);
  EXPECT_EQ(std::wstring(versions.cController), L"2.5");
  EXPECT_EQ(std::wstring(versions.cFirmware), L"2.1.0.7");
  EXPECT_EQ(std::wstring(versions.cHardware), L"1.0.4.2");
  double other = -1;
  double base = 0;
  double cooler = 0;
  ASSERT_EQ(KVRXCtrl_GetTemperatures(h, &other, &base, &cooler), 0);
  // The register is taken as signed before it is scaled, so that temperatures below zero come out
  // right.
  EXPECT_DOUBLE_EQ(base, static_cast<int32_t>(reg(3)) / 1000.0);
  EXPECT_DOUBLE_EQ(cooler, static_cast<int32_t>(reg(4)) / 1000.0);
  EXPECT_EQ(other, -1);
  // The entry reads the set point the controller reports (register 18), the
  // camera's operation the one written (register 2): the same value.
  double setPoint = 0;
  ASSERT_EQ(KVRXCtrl_GetTemperatureSetPoint(h, &setPoint), 0);
  EXPECT_DOUBLE_EQ(setPoint, 2.01);
  EXPECT_EQ(reg(18), reg(2));
  CQORCamDevice* pCamera = CCamDeviceList::GetInstance()->GetDevice(h);
  ASSERT_NE(pCamera, nullptr);
  ASSERT_EQ(pCamera->GetTemperatureSetPoint(&setPoint), 0);
  // The device taken from the list is given back once its one call is done.
  pCamera->DeviceRelease();
  EXPECT_DOUBLE_EQ(setPoint, 2.01);
}

TEST_F(VqCameraTest, SetPointReadsBackAsWrittenAndTravelsInTheNextFrame) {
  Load("vq:imx183:SB1,module=11;vq:imx420:SB2,module=22;vq:imx428:SB3,module=33");
  ASSERT_EQ(m_cameras.size(), 3u);
  // The start-up set point reads back before any write, too.
  const kvrx_handle_t first = Open(0);
  ASSERT_GE(first, 0);
  double setPoint = 0;
  ASSERT_EQ(KVRXCtrl_GetTemperatureSetPoint(first, &setPoint), 0);
  EXPECT_DOUBLE_EQ(setPoint, -15.0);
  // The loop opens this camera again, and a second open of an open camera is refused.
  Close(first);
  for (size_t i = 0; i < m_cameras.size(); ++i) {
    SCOPED_TRACE("camera " + std::to_string(i));
    const kvrx_handle_t h = Open(i);
    ASSERT_GE(h, 0);
    // Gives -12.5, -9.5 and -6.5, a different value for each camera, so a value left over from
    // another one would be noticed.
    const double wanted = -12.5 + static_cast<double>(i) * 3.0;
    // Set before the capture starts, so the first frame fetched must already carry it.
    ASSERT_EQ(KVRXCtrl_SetTemperatureSetPoint(h, wanted), 0);
    ASSERT_EQ(KVRXCtrl_GetTemperatureSetPoint(h, &setPoint), 0);
    EXPECT_DOUBLE_EQ(setPoint, wanted);
    ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 16, 8), 0);
    const int size = KVRXFrame_ComputeFrameSize(h);
    ASSERT_GT(size, 0);
    ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
    std::vector<uint8_t> frame(static_cast<size_t>(size));
    uint32_t length = static_cast<uint32_t>(size);
    ASSERT_EQ(KVRXFrame_GetVideoFrame(h, frame.data(), &length, 5000), size);
    KVRXFrame_CaptureAbort(h);
    CMetaData block;
    ASSERT_EQ(block.ParseBuffer(frame.data(), length), 0);
    // The block counts in tenths of a degree.
    EXPECT_EQ(block.TemperatureSetPoint, static_cast<int32_t>(std::lround(wanted * 10)));
    Close(h);
  }
}

}  // namespace
