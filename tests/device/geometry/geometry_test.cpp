// Image area, binning, reference rows and dummy pixels through the C API on
// the simulated cameras, with the registers and traffic the camera sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CCamDeviceList.h"
#include "CQORCamDevice.h"
#include "SimCamera.h"
#include "kavrixcore.h"

namespace {

// Sends geometry calls through the C API to a simulated camera and compares three things: the
// values read back, the registers the camera ends up with, and the FPGA writes it saw. Area()
// reads an image area back through the public entry, while OnDevice() goes around the entry to the
// camera object, so that the checks of both layers are tested. A refused call has to leave the
// write count at zero, which is why ClearTrace() comes after the valid set-up calls and before the
// refused ones.
constexpr uint8_t kConfig = 0x0A;
constexpr uint8_t kStart = 0x34;
constexpr uint8_t kStop = 0x35;

// The result is in the order column, row, width, height. A failed read is recorded with EXPECT,
// since ASSERT cannot be used in a function that returns a value; the test then goes on with
// whatever the variables hold, zeros if the call did not touch them.
std::vector<uint32_t> Area(kvrx_handle_t h) {
  uint32_t c = 0, r = 0, w = 0, hgt = 0;
  EXPECT_EQ(KVRXFrame_GetImageArea(h, &c, &r, &w, &hgt), 0);
  return {c, r, w, hgt};
}

// Runs a call on the reserved camera object itself.
template <class Call>
int OnDevice(kvrx_handle_t h, Call&& call) {
  CCamDeviceList* pList = CCamDeviceList::GetInstance();
  CQORCamDevice* pDevice = pList->GetDevice(h);
  // Differs from the -1 that the tests expect for a refusal, so a device that could not be
  // reserved is not mistaken for one.
  int iResult = -100;
  if (pDevice != nullptr) {
    iResult = call(*pDevice);
    // The reservation is given back before the list reference, in the reverse order of taking
    // them, and just when GetDevice() returned a device.
    pDevice->DeviceRelease();
  }
  pList->Release();
  return iResult;
}

TEST(ImageArea, CamerasReadFullRowsAndTheRequestedRows) {
  SimCamera camera("usb:gsense400");
  const kvrx_handle_t h = camera.Handle();
  EXPECT_EQ(Area(h), (std::vector<uint32_t>{0, 0, 2048, 2048}));
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 100, 300, 200, 400), 0);
  // The column sits in the low 14 bits and the row above them. The requested column 100 is dropped
  // because this camera reads whole rows, so just the row remains.
  EXPECT_EQ(camera.Reg(kStart), 300u << 14);
  // The stop register holds the last column and row, both inclusive: 0 + 2048 - 1 = 2047 and 300 +
  // 400 - 1 = 699.
  EXPECT_EQ(camera.Reg(kStop), 2047u | 699u << 14);
  EXPECT_EQ(Area(h), (std::vector<uint32_t>{0, 300, 2048, 400}));
}

TEST(ImageArea, FullFrameOnlyCameras) {
  SimCamera camera("usb:xtb");
  const kvrx_handle_t h = camera.Handle();
  // A smaller area is accepted with 0 and widened to the whole sensor; a caller has to read the
  // area back to learn what it got.
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 8, 16, 64, 32), 0);
  EXPECT_EQ(camera.Reg(kStart), 0u);
  EXPECT_EQ(camera.Reg(kStop), 1023u | 1023u << 14);
  EXPECT_EQ(Area(h), (std::vector<uint32_t>{0, 0, 1024, 1024}));
}

TEST(ImageArea, OutsideTheSensorOrEmptyIsRefusedWithoutTraffic) {
  SimCamera camera("usb:gsense2020");
  const kvrx_handle_t h = camera.Handle();
  // Sets an area that differs from the full frame, so that the read-back at the end can tell
  // "kept" from "reset to default".
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 100, 2048, 200), 0);
  camera.ClearTrace();
  struct Case {
    uint32_t c, r, w, hgt;
  };
  const Case refused[] = {
      {1, 0, 2048, 10},     // column + width one past the sensor
      {0, 2000, 2048, 49},  // row + height one past
      {2049, 0, 1, 1},
      {0, 0, 2049, 1},
  };
  // The limit applies to offset plus size: 1 + 2048 and 2000 + 49 both give 2049 on a 2048-pixel
  // sensor. The last two cases exceed it with the column or the width alone.
  for (const Case& c : refused) EXPECT_EQ(KVRXFrame_SetImageArea(h, c.c, c.r, c.w, c.hgt), -1);
  // Zero sizes: the entry refuses them, and so does the camera itself (the
  // stop register would wrap to a wrong area).
  EXPECT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 2048, 0), -1);
  EXPECT_EQ(OnDevice(h, [](CQORCamDevice& d) { return d.SetImageArea(0, 0, 2048, 0, false); }), -1);
  EXPECT_EQ(OnDevice(h, [](CQORCamDevice& d) { return d.SetImageArea(0, 5, 0, 10, false); }), -1);
  EXPECT_EQ(camera.FpgaWrites(), 0u);
  EXPECT_EQ(Area(h), (std::vector<uint32_t>{0, 100, 2048, 200}));
  // The last row is fine.
  EXPECT_EQ(KVRXFrame_SetImageArea(h, 0, 2000, 2048, 48), 0);
  // 2000 + 48 - 1 = 2047, so an area that ends exactly on the sensor's edge has to pass.
  EXPECT_EQ(camera.Reg(kStop), 2047u | 2047u << 14);
}

TEST(ImageArea, EntryChecks) {
  SimCamera camera("usb:gsense2020");
  const kvrx_handle_t h = camera.Handle();
  uint32_t v = 0;
  EXPECT_EQ(KVRXFrame_GetImageArea(h, nullptr, &v, &v, &v), -1);
  EXPECT_EQ(KVRXFrame_GetImageArea(h, &v, &v, &v, nullptr), -1);
  EXPECT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 0, 10), -1);
  EXPECT_EQ(KVRXFrame_SetImageArea(-1, 0, 0, 10, 10), -1);
}

TEST(Binning, SetAndReadOnConfigAndOnTheGSense6060Register) {
  {
    SimCamera camera("usb:gsense2020");
    const kvrx_handle_t h = camera.Handle();
    const uint32_t before = camera.Reg(kConfig);
    ASSERT_GE(KVRXSensor_SetBinning(h, 3, 5), 0);
    // The mask covers bits 19 to 26: four bits for the x factor from bit 19 and four for the y
    // factor from bit 23. The other bits of this shared register must survive the change.
    EXPECT_EQ(camera.Reg(kConfig), (before & ~0x7F80000u) | 3u << 19 | 5u << 23);
    uint32_t x = 0, y = 0;
    ASSERT_GE(KVRXSensor_GetBinning(h, &x, &y), 0);
    EXPECT_EQ(x, 3u);
    EXPECT_EQ(y, 5u);
  }
  {
    SimCamera camera("usb:gsense6060");
    const kvrx_handle_t h = camera.Handle();
    const uint32_t config = camera.Reg(kConfig);
    ASSERT_GE(KVRXSensor_SetBinning(h, 3, 2), 0);
    // This model keeps the factors in a register of their own, x in the low half and y in the high
    // half, so 3 by 2 reads as 0x00020003.
    EXPECT_EQ(camera.Reg(0xF3), 0x00020003u);
    // The binning bits of the shared register must stay untouched here.
    EXPECT_EQ(camera.Reg(kConfig), config);
    uint32_t x = 0, y = 0;
    ASSERT_GE(KVRXSensor_GetBinning(h, &x, &y), 0);
    EXPECT_EQ(x, 3u);
    EXPECT_EQ(y, 2u);
  }
}

TEST(Binning, FactorsTheCameraCannotHoldAreRefused) {
  SimCamera camera("usb:gsense2020");  // its table accepts any factor below the size
  const kvrx_handle_t h = camera.Handle();
  camera.ClearTrace();
  // 16 would leave a zero field (and a division by zero in every frame size).
  EXPECT_EQ(KVRXSensor_SetBinning(h, 16, 1), -1);
  // Each factor is tested by itself, since the two go to separate four-bit fields whose largest
  // value is 15.
  EXPECT_EQ(KVRXSensor_SetBinning(h, 1, 16), -1);
  EXPECT_EQ(KVRXSensor_SetBinning(h, 0, 1), -1);
  EXPECT_EQ(camera.FpgaWrites(), 0u);
  // A table camera refuses pairs it does not list.
  SimCamera g400("usb:gsense400");
  EXPECT_EQ(KVRXSensor_SetBinning(g400.Handle(), 2, 1), -1);
  EXPECT_GE(KVRXSensor_SetBinning(g400.Handle(), 2, 2), 0);
}

TEST(Binning, ZeroFieldReadsAsUnbinned) {
  SimCamera camera("usb:gsense2020");
  const kvrx_handle_t h = camera.Handle();
  // The masked register write clears both fields behind the library's back; SetBinning refuses a
  // factor of 0, so it could not produce this state.
  ASSERT_EQ(KVRXCmd_WriteReg(h, kConfig, 0, 0x7F80000), 0);
  uint32_t x = 0, y = 0;
  ASSERT_GE(KVRXSensor_GetBinning(h, &x, &y), 0);
  EXPECT_EQ(x, 1u);
  EXPECT_EQ(y, 1u);
  // The frame size has to take the zero fields as 1 too, not just the getter.
  EXPECT_EQ(KVRXFrame_ComputeFrameSize(h), 6291456 + 246);
}

TEST(Binning, Table) {
  SimCamera camera("usb:gsense4040");
  const kvrx_handle_t h = camera.Handle();
  uint32_t table[8] = {};
  // The size counts bytes, not entries. Four entries of 4 bytes need 16, so 8 is too small: the
  // call fails but reports the size needed.
  uint32_t size = 8;
  EXPECT_EQ(KVRXSensor_GetBinningTable(h, table, &size), -1);
  EXPECT_EQ(size, 16u);
  // The size is both input and output, so it is set again before each call that depends on it.
  size = sizeof(table);
  ASSERT_EQ(KVRXSensor_GetBinningTable(h, table, &size), 0);
  EXPECT_EQ(size, 16u);
  // Each entry packs two factors into its half-words; 0x20004 pairs 2 with 4.
  EXPECT_EQ((std::vector<uint32_t>(table, table + 4)), (std::vector<uint32_t>{0x10001, 0x20002, 0x40004, 0x20004}));
  size = 16;
  EXPECT_EQ(KVRXSensor_GetBinningTable(h, nullptr, &size), -1);
  // A missing table clears the size, whereas the bad handle below leaves it as it was.
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(KVRXSensor_GetBinningTable(h, table, nullptr), -1);
  size = 16;
  EXPECT_EQ(KVRXSensor_GetBinningTable(-1, table, &size), -1);
  EXPECT_EQ(size, 16u);

  SimCamera xtb("usb:xtb");  // sends no table
  size = sizeof(table);
  // Having no table is a success with size 0, not an error.
  ASSERT_EQ(KVRXSensor_GetBinningTable(xtb.Handle(), table, &size), 0);
  EXPECT_EQ(size, 0u);
}

TEST(ReferenceRows, EvenCountsUpTo4094) {
  SimCamera camera("usb:gsense2020");
  const kvrx_handle_t h = camera.Handle();
  ASSERT_GE(KVRXFrame_SetFrameReferenceRows(h, 2, 4094), 0);
  // Each count has 12 bits, the leading rows at bit 0 and the trailing rows at bit 12. 4094 is the
  // largest even number that fits.
  EXPECT_EQ(camera.Reg(0xA2), 2u | 4094u << 12);
  uint32_t pre = 0, post = 0;
  ASSERT_GE(KVRXFrame_GetFrameReferenceRows(h, &pre, &post), 0);
  EXPECT_EQ(pre, 2u);
  EXPECT_EQ(post, 4094u);
  camera.ClearTrace();
  // 3 fails for being odd; 4096 on the next line is even but needs a thirteenth bit.
  EXPECT_EQ(KVRXFrame_SetFrameReferenceRows(h, 3, 0), -1);
  EXPECT_EQ(KVRXFrame_SetFrameReferenceRows(h, 0, 4096), -1);
  EXPECT_EQ(camera.FpgaWrites(), 0u);
  // The camera refuses a count that would spill into the other field.
  EXPECT_EQ(OnDevice(h, [](CQORCamDevice& d) { return d.SetFrameReferenceRows(0x1000, 0); }), -1);
  EXPECT_EQ(camera.FpgaWrites(), 0u);
  EXPECT_EQ(KVRXFrame_GetFrameReferenceRows(h, nullptr, &post), -1);
}

TEST(DummyPixels, EnableBitOnEveryType) {
  for (const char* model : {"gsense4040", "imx183"}) {
    SCOPED_TRACE(model);
    SimCamera camera(std::string("usb:") + model);
    const kvrx_handle_t h = camera.Handle();
    // Starts as true so that the false expected below must come from the call.
    bool enable = true;
    ASSERT_GE(KVRXFrame_GetDummyPixelEnable(h, &enable), 0);
    EXPECT_FALSE(enable);
    ASSERT_GE(KVRXFrame_SetDummyPixelEnable(h, true), 0);
    EXPECT_NE(camera.Reg(kConfig) & 0x100u, 0u);
    ASSERT_GE(KVRXFrame_GetDummyPixelEnable(h, &enable), 0);
    EXPECT_TRUE(enable);
    ASSERT_GE(KVRXFrame_SetDummyPixelEnable(h, false), 0);
    EXPECT_EQ(camera.Reg(kConfig) & 0x100u, 0u);
  }
  EXPECT_EQ(KVRXFrame_GetDummyPixelEnable(0, nullptr), -1);
}

}  // namespace
