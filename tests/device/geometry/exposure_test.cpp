// Exposure and frame delay through the C API on the simulated cameras: the
// nanoseconds set come back as the camera runs them, and the worked
// conversions to rows of the row scan time reach the camera's registers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "SimCamera.h"
#include "kavrixcore.h"
#include "kvrxsim/Models.h"

namespace {

constexpr uint32_t kConfig = 0x0A;
constexpr uint32_t kHdr = 0x8000000;
constexpr uint8_t kExposureRows = 0x0F;
constexpr uint8_t kFrameInterval = 0x0D;
constexpr uint8_t kXtbExposure = 6;

TEST(Exposure, SetAndReadBackOnEverySimulatedModel) {
  for (const kvrxsim::ModelInfo& model : kvrxsim::AllModels()) {
    SCOPED_TRACE(std::string(model.name));
    SimCamera camera("usb:" + std::string(model.name));
    const kvrx_handle_t h = camera.Handle();
    ASSERT_GE(KVRXCtrl_SetExposure(h, 1000000, 500000, true), 0);
    uint64_t exposure = 0;
    uint64_t delay = 0;
    bool immediate = false;
    ASSERT_GE(KVRXCtrl_GetExposure(h, &exposure, &delay, &immediate), 0);
    // What the camera now runs with, in its own terms.
    const auto timing = camera.Core().ExposureTiming();
    EXPECT_EQ(exposure, timing.exposureNs);
    EXPECT_EQ(exposure + delay, timing.frameIntervalNs);
    EXPECT_TRUE(immediate);
    // Within one row of what was asked for.
    EXPECT_LE(exposure, 1000000u);
    EXPECT_GT(exposure + 10000, 1000000u);
    EXPECT_LE(exposure + delay, 1500000u);
    EXPECT_GT(exposure + delay + 10000, 1500000u);
  }
}

struct Conversion {
  const char* list;  // simulated camera
  bool hdr;          // CONFIG HDR bit before the set
  uint64_t exposureNs;
  uint64_t delayNs;
  uint32_t exposureRows;  // register 0x0F afterwards
  uint32_t intervalRows;  // register 0x0D afterwards
  uint64_t readExposure;
  uint64_t readDelay;
};

TEST(Exposure, WorkedConversions) {
  const Conversion cases[] = {
      // Default row scan time of 10 us: 100 rows each; the camera runs one
      // transfer row between frames, read back as delay.
      {"usb:gsense4040", false, 1000000, 0, 100, 100, 1000000, 10000},
      // Shorter than two rows: two rows; the sensor runs its shortest, four.
      {"usb:gsense4040", false, 15000, 0, 2, 1, 40000, 10000},
      {"usb:gsense4040", false, 1000000, 250000, 100, 125, 1000000, 250000},
      // Old GSENSE400 FPGA: capability row time, double rows in HDR, read
      // back from the programmed register and doubled.
      {"usb:gsense400,fpga=12,rowscan=20000", true, 1000000, 0, 25, 50, 1000000, 0},
      // Revision 14: fixed row time, still halved in HDR, read from the
      // actual-value register without doubling.
      {"usb:gsense400,fpga=14,rowscan=20000", true, 1000000, 0, 50, 100, 1000000, 10000},
      // Revision 16 and later: whole rows in HDR.
      {"usb:gsense400,fpga=16", true, 1000000, 0, 100, 100, 1000000, 10000},
      // GSENSE2020: always its own row scan time.
      {"usb:gsense2020,rowscan=12000", false, 1200000, 0, 100, 100, 1200000, 12000},
      // Old GSENSE4040 FPGA: capability row time of 14 us.
      {"usb:gsense4040,fpga=37", false, 1400000, 0, 100, 100, 1400000, 0},
      // Too long for the registers: the longest period they hold, not the
      // short one the low bits would give.
      {"usb:gsense6060", false, 50000000000000000ull, 0, 0xFFFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFull * 10000, 0},
  };
  for (const Conversion& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " " + std::to_string(c.exposureNs));
    SimCamera camera(c.list);
    const kvrx_handle_t h = camera.Handle();
    ASSERT_EQ(KVRXCmd_WriteReg(h, kConfig, c.hdr ? kHdr : 0, kHdr), 0);
    ASSERT_GE(KVRXCtrl_SetExposure(h, c.exposureNs, c.delayNs, false), 0);
    EXPECT_EQ(camera.Reg(kExposureRows), c.exposureRows);
    EXPECT_EQ(camera.Reg(kFrameInterval), c.intervalRows);
    uint64_t exposure = 0;
    uint64_t delay = 1;
    bool immediate = true;
    ASSERT_GE(KVRXCtrl_GetExposure(h, &exposure, &delay, &immediate), 0);
    EXPECT_EQ(exposure, c.readExposure);
    EXPECT_EQ(delay, c.readDelay);
    EXPECT_FALSE(immediate);
  }
}

// Where the camera runs other values than were programmed (an exposure below
// the sensor's shortest, a frame without room for its transfer row), the read
// back shows which registers the host reads for each type and FPGA revision:
// the actual-value registers give 4 rows and 1 row of delay, the programmed
// ones 2 rows and none.
TEST(Exposure, ReadBackRegisterByTypeAndRevision) {
  struct Case {
    const char* list;
    bool actual;     // read from 0x71/0x72
    uint64_t rowNs;  // row scan time the host converts with
  };
  const Case cases[] = {
      {"usb:gsense400", true, 10000},  // revision 16
      {"usb:gsense400,fpga=13", true, 10000},
      {"usb:gsense400,fpga=12", false, 10000},
      {"usb:gsense2020", true, 10000},
      {"usb:gsense2020,fpga=0", true, 10000},  // whatever the revision
      {"usb:gsense4040", true, 10000},         // revision 42
      {"usb:gsense4040,fpga=38", true, 10000},
      {"usb:gsense4040,fpga=37", false, 14000},
      {"usb:gsense6060", true, 10000},  // revision 5
      {"usb:gsense6060,fpga=4", true, 10000},
      {"usb:gsense6060,fpga=3", false, 10000},
      {"usb:ccd230-42", false, 10000},
      {"usb:ccd230-84", false, 10000},
      {"usb:ccd4320", false, 10000},
      {"usb:umbral", false, 10000},
      {"usb:imx183", false, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    SimCamera camera(c.list);
    const kvrx_handle_t h = camera.Handle();
    ASSERT_GE(KVRXCtrl_SetExposure(h, 15000, 0, false), 0);
    ASSERT_EQ(camera.Reg(kExposureRows), 2u);
    ASSERT_EQ(camera.Reg(kFrameInterval), 1u);
    uint64_t exposure = 0, delay = 7;
    bool immediate = true;
    ASSERT_GE(KVRXCtrl_GetExposure(h, &exposure, &delay, &immediate), 0);
    EXPECT_EQ(exposure, (c.actual ? 4 : 2) * c.rowNs);
    EXPECT_EQ(delay, c.actual ? c.rowNs : 0u);
  }
  // The XTB board times its exposure in its own register and reads the
  // interval from the programmed one: 200 rows of 75 ns each.
  SimCamera xtb("usb:xtb");
  ASSERT_GE(KVRXCtrl_SetExposure(xtb.Handle(), 15000, 0, false), 0);
  uint64_t exposure = 0, delay = 7;
  bool immediate = true;
  ASSERT_GE(KVRXCtrl_GetExposure(xtb.Handle(), &exposure, &delay, &immediate), 0);
  EXPECT_EQ(exposure, 15000u);
  EXPECT_EQ(delay, 0u);
  EXPECT_EQ(xtb.Core().ExposureTiming().frameIntervalNs, 201u * 75u) << "the camera runs a longer interval";
}

TEST(Exposure, XtbBoardTimesTheExposureInItsOwnRegister) {
  SimCamera camera("usb:xtb");
  const kvrx_handle_t h = camera.Handle();
  ASSERT_GE(KVRXCtrl_SetExposure(h, 0, 0, false), 0);
  EXPECT_EQ(camera.Core().XtbRegister(kXtbExposure), 5u);
  EXPECT_EQ(camera.Reg(kExposureRows), 2u);
  // 75 ns rows: 10 ms is 133,333 rows, more than the board's 16 bits hold.
  ASSERT_GE(KVRXCtrl_SetExposure(h, 10000000, 0, false), 0);
  EXPECT_EQ(camera.Core().XtbRegister(kXtbExposure), 0xFFFFu);
  ASSERT_GE(KVRXCtrl_SetExposure(h, 75 * 1000, 0, false), 0);
  uint64_t exposure = 0, delay = 0;
  bool immediate = false;
  ASSERT_GE(KVRXCtrl_GetExposure(h, &exposure, &delay, &immediate), 0);
  EXPECT_EQ(exposure, 75u * 1000u);
  EXPECT_EQ(camera.Reg(0x11), 0xFFFFFFFFu);  // the port is left idle
}

TEST(Exposure, FrameIntervalShorterThanTheExposureMeansNoDelay) {
  // Read back from the programmed registers, which may hold any pair.
  SimCamera camera("usb:ccd4320");
  const kvrx_handle_t h = camera.Handle();
  ASSERT_GE(KVRXCtrl_SetExposure(h, 1000000, 0, false), 0);
  ASSERT_EQ(KVRXCmd_WriteReg(h, kFrameInterval, 50, 0x7FFFFFFF), 0);
  uint64_t exposure = 0, delay = 1;
  bool immediate = false;
  ASSERT_GE(KVRXCtrl_GetExposure(h, &exposure, &delay, &immediate), 0);
  EXPECT_EQ(exposure, 1000000u);
  EXPECT_EQ(delay, 0u);
}

TEST(Exposure, SetExposureExReadsBackWhatTheCameraRuns) {
  SimCamera camera("usb:gsense4040");
  const kvrx_handle_t h = camera.Handle();
  // No outputs: the setter's result.
  EXPECT_EQ(KVRXCtrl_SetExposureEx(h, 1000000, 0, false, nullptr, nullptr), 0);
  // One output only: filled, the other never touched.
  uint64_t exposure = 0;
  EXPECT_GE(KVRXCtrl_SetExposureEx(h, 1234567, 0, false, &exposure, nullptr), 0);
  EXPECT_EQ(exposure, 1230000u);
  uint64_t delay = 7;
  EXPECT_GE(KVRXCtrl_SetExposureEx(h, 1000000, 333333, false, nullptr, &delay), 0);
  EXPECT_EQ(delay, 330000u);
  exposure = 0;
  delay = 0;
  EXPECT_GE(KVRXCtrl_SetExposureEx(h, 2000000, 1000000, true, &exposure, &delay), 0);
  EXPECT_EQ(exposure, 2000000u);
  EXPECT_EQ(delay, 1000000u);
}

TEST(Exposure, EntryChecks) {
  SimCamera camera("usb:gsense2020");
  const kvrx_handle_t h = camera.Handle();
  uint64_t exposure = 0, delay = 0;
  bool immediate = false;
  EXPECT_EQ(KVRXCtrl_GetExposure(h, nullptr, &delay, &immediate), -1);
  EXPECT_EQ(KVRXCtrl_GetExposure(h, &exposure, nullptr, &immediate), -1);
  EXPECT_EQ(KVRXCtrl_GetExposure(h, &exposure, &delay, nullptr), -1);
  EXPECT_EQ(KVRXCtrl_SetExposure(h + 1, 1000, 0, false), -1);
  EXPECT_EQ(KVRXCtrl_GetExposure(-1, &exposure, &delay, &immediate), -1);
}

}  // namespace
