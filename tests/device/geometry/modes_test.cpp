// Readout modes and the frame type through the C API on the simulated
// cameras; the GSENSE400's exposure rescale when a mode switches HDR.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "CCamDeviceList.h"
#include "CQORCamDevice.h"
#include "SimCamera.h"
#include "kavrixcore.h"

namespace {

// Lists and switches readout modes through the C API, then looks at the camera's registers to see
// that a switch really arrived. On the GSENSE400 a mode change can also alter the exposure, which
// is held as a number of rows, so those tests compare rows and time together. The error cases
// separate calls refused at the entry, which leave the output alone, from calls that fail further
// down, which clear it. The frame type is tested the same way, as a field of a shared register.
constexpr uint8_t kExposureRows = 0x0F;
constexpr uint32_t kHdr = 0x8000000;

TEST(Modes, ListedAndChosen) {
  SimCamera camera("usb:gsense2020");
  const kvrx_handle_t h = camera.Handle();
  uint32_t count = 0, current = 99;
  ASSERT_EQ(KVRXSensor_GetModeCount(h, &count, &current), 0);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(current, 0u);

  // The order is the mode index. Indexes 2 and 3 are the HDR modes, which the exposure tests below
  // depend on.
  const wchar_t* const names[] = {L"Standard", L"High Speed", L"HDR", L"HDR High Speed"};
  for (uint32_t i = 0; i < count; ++i) {
    sensor_mode_t mode{};
    ASSERT_GE(KVRXSensor_GetMode(h, i, &mode), 0);
    EXPECT_EQ(mode.uiModeIndex, i);
    EXPECT_STREQ(mode.cModeName, names[i]);
  }

  ASSERT_GE(KVRXSensor_SetMode(h, 2), 0);
  ASSERT_EQ(KVRXSensor_GetModeCount(h, &count, &current), 0);
  EXPECT_EQ(current, 2u);
  // Shows that the mode changed the sensor configuration and not just the reported index.
  EXPECT_NE(camera.Reg(0x0A) & kHdr, 0u);
}

TEST(Modes, IndexesWithoutAMode) {
  SimCamera camera("usb:imx183");
  const kvrx_handle_t h = camera.Handle();
  sensor_mode_t mode{};
  // A marker: a refusal at the entry must leave it, while a failed camera query replaces it with
  // 0xFFFFFFFF.
  mode.uiModeIndex = 5;
  // The entry refuses the "no mode" index without reaching the camera.
  EXPECT_EQ(KVRXSensor_GetMode(h, 0xFFFFFFFF, &mode), -1);
  EXPECT_EQ(mode.uiModeIndex, 5u);
  EXPECT_EQ(KVRXSensor_GetMode(h, 0, nullptr), -1);
  // The camera answers an unknown index with a short reply.
  EXPECT_EQ(KVRXSensor_GetMode(h, 9, &mode), -1);
  EXPECT_EQ(mode.uiModeIndex, 0xFFFFFFFFu);
  EXPECT_STREQ(mode.cModeName, L"");

  // The camera operation itself, through the reserved device.
  CCamDeviceList* pList = CCamDeviceList::GetInstance();
  CQORCamDevice* pDevice = pList->GetDevice(h);
  ASSERT_NE(pDevice, nullptr);
  // Old contents, to prove that a failed query empties the name instead of leaving the previous
  // mode's.
  std::wcscpy(mode.cModeName, L"stale");
  mode.uiModeIndex = 1;
  EXPECT_EQ(pDevice->GetMode(0xFFFFFFFF, &mode), -1);
  EXPECT_EQ(mode.uiModeIndex, 0xFFFFFFFFu);
  EXPECT_STREQ(mode.cModeName, L"");
  pDevice->DeviceRelease();
  pList->Release();

  uint32_t count = 0;
  EXPECT_EQ(KVRXSensor_GetModeCount(h, nullptr, &count), -1);
  EXPECT_EQ(KVRXSensor_GetModeCount(h, &count, nullptr), -1);
}

TEST(Modes, OldGSense400RescalesTheExposureWhenHdrChanges) {
  SimCamera camera("usb:gsense400,fpga=12");
  const kvrx_handle_t h = camera.Handle();
  ASSERT_GE(KVRXSensor_SetMode(h, 0), 0);
  ASSERT_GE(KVRXCtrl_SetExposure(h, 1000000, 0, false), 0);
  // 1,000,000 ns in 100 rows is 10,000 ns per row. The same time in 50 rows under HDR means 20,000
  // ns per row, which is why the row count must change to keep the exposure.
  EXPECT_EQ(camera.Reg(kExposureRows), 100u);

  struct Step {
    uint32_t mode;
    uint32_t rows;
  };
  // Into HDR halves, HDR to HDR leaves, out of HDR doubles.
  const Step steps[] = {{2, 50}, {3, 50}, {1, 100}, {0, 100}};
  // The steps share one camera and each starts from the mode the last one left, so their order
  // matters: 0 to 2 enters HDR, 2 to 3 stays in it, 3 to 1 leaves it.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.mode);
    ASSERT_GE(KVRXSensor_SetMode(h, s.mode), 0);
    EXPECT_EQ(camera.Reg(kExposureRows), s.rows);
    uint64_t exposure = 0, delay = 0;
    bool immediate = false;
    ASSERT_GE(KVRXCtrl_GetExposure(h, &exposure, &delay, &immediate), 0);
    EXPECT_EQ(exposure, 1000000u);
    // The simulated camera works out its own exposure, so a wrong row count cannot hide behind a
    // value the library merely remembers.
    EXPECT_EQ(camera.Core().ExposureTiming().exposureNs, 1000000u);
  }
}

TEST(Modes, NewGSense400LeavesTheExposureAlone) {
  SimCamera camera("usb:gsense400,fpga=16");
  const kvrx_handle_t h = camera.Handle();
  ASSERT_GE(KVRXCtrl_SetExposure(h, 1000000, 0, false), 0);
  ASSERT_GE(KVRXSensor_SetMode(h, 2), 0);
  // Mode 2 turns HDR on, yet the count stays at 100, where the older FPGA number above goes to 50.
  EXPECT_EQ(camera.Reg(kExposureRows), 100u);
}

TEST(FrameType, SetAndRead) {
  SimCamera camera("usb:gsense4040");
  const kvrx_handle_t h = camera.Handle();
  const uint32_t before = camera.Reg(0x0C);
  ASSERT_GE(KVRXFrame_SetFrameType(h, static_cast<KVRX_FRAME_TYPE>(5)), 0);
  // The type fills the top three bits, so 5 becomes 0xA0000000 and the lower 29 bits must be kept.
  EXPECT_EQ(camera.Reg(0x0C), (before & 0x1FFFFFFFu) | 5u << 29);
  KVRX_FRAME_TYPE type = KVRX_FRAME_TYPE_MAX;
  ASSERT_GE(KVRXFrame_GetFrameType(h, &type), 0);
  EXPECT_EQ(type, 5);
  EXPECT_EQ(KVRXFrame_GetFrameType(h, nullptr), -1);
  type = KVRX_FRAME_TYPE_MAX;
  EXPECT_EQ(KVRXFrame_GetFrameType(-1, &type), -1);
  EXPECT_EQ(type, KVRX_FRAME_TYPE_0);  // cleared before the camera is asked
}

}  // namespace
