// The simulated camera's side of frame geometry, exposure timing and readout
// modes, driven through its packet interface and register file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvrxsim/CameraCore.h"
#include "kvrxsim/Geometry.h"
#include "kvrxsim/Models.h"

namespace kvrxsim {
namespace {

using geometry::FrameSizeCase;

// Each call gives a new core built straight from a config and the model's entry, with no bus or
// host card around it, so registers programmed for one case don't carry over to the next.
std::unique_ptr<CameraCore> MakeCore(const std::string& model, std::map<std::string, std::string> options = {}) {
  DeviceConfig config;
  config.model = model;
  config.options = std::move(options);
  const ModelInfo* info = FindModel(model);
  EXPECT_NE(info, nullptr) << model;
  return std::make_unique<CameraCore>(config, *info, std::filesystem::path());
}

// No reply and an empty reply both come back as an empty vector, so a caller that expects data
// must check the size or read through BE32At.
std::vector<uint8_t> Send(CameraCore& core, std::vector<uint8_t> packet) {
  auto reply = core.ProcessPacket(packet.data(), packet.size());
  return reply.value_or(std::vector<uint8_t>());
}

// Words travel highest byte first: 00 00 4E 20 reads as 20000. Reading through at() turns a reply
// that is too short into an exception, which fails the test, and widening each byte before its
// shift keeps the top byte out of a signed int's sign bit.
uint32_t BE32At(const std::vector<uint8_t>& bytes, size_t offset) {
  return (uint32_t{bytes.at(offset)} << 24) | (uint32_t{bytes.at(offset + 1)} << 16) |
         (uint32_t{bytes.at(offset + 2)} << 8) | uint32_t{bytes.at(offset + 3)};
}

uint32_t ReadReg(CameraCore& core, uint8_t reg) { return BE32At(Send(core, {0x63, reg}), 0); }

// The value follows the register number highest byte first. A register write has no reply, so any
// bytes that come back count as a failure.
void WriteReg(CameraCore& core, uint8_t reg, uint32_t value) {
  EXPECT_TRUE(Send(core, {0x62, reg, static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)})
                  .empty());
}

// Puts a case's set-up into the register file the way the host programs it.
void Program(CameraCore& core, const FrameSizeCase& c) {
  const ModelInfo& model = core.Model();
  uint32_t config = core.FpgaRegister(geometry::kRegConfig);
  // The low four bits hold the depth less one, so 12 bits are stored as 11. The value isn't
  // masked, so a depth outside 1 to 16 would spill into other fields.
  config = (config & ~0xFu) | (c.bitsPerPixel - 1);
  // Two four-bit fields, x from bit 19 and y from bit 23: 2x2 binning gives 0x100000 | 0x1000000.
  // Both are cleared first, or the power-on binning would be mixed in.
  config = (config & ~0x7F80000u) | (c.xBin << 19) | (c.yBin << 23);
  config = c.dummyEnable ? config | 0x100 : config & ~0x100u;
  config = c.hdr ? config | 0x8000000 : config & ~0x8000000u;
  core.SetFpgaRegister(geometry::kRegConfig, config);
  // This type gets its binning in a register of its own as well, y in the upper half and x in the
  // lower: 2x2 is 0x20002.
  if (model.deviceType == kDeviceTypeGSense6060) core.SetFpgaRegister(geometry::kRegBin6060, c.yBin << 16 | c.xBin);
  const uint32_t control = core.FpgaRegister(geometry::kRegControl);
  core.SetFpgaRegister(geometry::kRegControl, c.highGainOnly ? control | 0x4000 : control & ~0x4000u);
  core.SetFpgaRegister(geometry::kRegReferenceRows, c.preReferenceRows | c.postReferenceRows << 12);
  // A height of 0 in the table stands for the model's full height.
  const uint32_t height = c.height != 0 ? c.height : model.maxHeight;
  core.SetFpgaRegister(geometry::kRegImageStart, c.rowOffset << 14);
  // The stop corner is inclusive, hence the two subtractions: 2048 rows from offset 0 end at row
  // 2047. Columns take the low 14 bits and rows start at bit 14, as in the start register, whose
  // column is left at 0.
  core.SetFpgaRegister(geometry::kRegImageStop, (model.maxWidth - 1) | (c.rowOffset + height - 1) << 14);
}

TEST(SimGeometry, FrameBytesMatchTheWorkedTable) {
  for (const FrameSizeCase& c : geometry::FrameSizeTable()) {
    auto core = MakeCore(std::string(c.model));
    Program(*core, c);
    EXPECT_EQ(core->FrameBytes(), c.frameBytes)
        << c.model << " bits " << c.bitsPerPixel << " bin " << c.xBin << "x" << c.yBin << " hdr " << c.hdr << " hgo "
        << c.highGainOnly << " dummy " << c.dummyEnable << " ref " << c.preReferenceRows << "/" << c.postReferenceRows
        << " rows " << c.rowOffset << "+" << c.height;
  }
}

TEST(SimGeometry, PowerOnFrameIsTheFullUnbinnedArea) {
  auto core = MakeCore("gsense2020");
  // 12 x 2048 x 2048 / 8 + 246.
  EXPECT_EQ(core->FrameBytes(), 6291456u + 246u);
}

TEST(SimGeometry, ZeroBinningFieldReadsOutUnbinned) {
  auto core = MakeCore("gsense2020");
  // Clears the x and y fields together. A factor of 0 has to count as 1, so the size must equal
  // the power-on one.
  core->SetFpgaRegister(geometry::kRegConfig, core->FpgaRegister(geometry::kRegConfig) & ~0x7F80000u);
  EXPECT_EQ(core->FrameBytes(), 6291456u + 246u);
}

// An exposure is first scaled or raised to what the sensor can run, then the interval is raised to
// at least one row more. With FPGA 14 in HDR, 50 rows become 100, and the programmed interval of
// 70 gives way to 101. In the last case one row more would not fit in 31 bits, so the interval
// stays at 0x7FFFFFFF.
TEST(SimGeometry, ActualRegistersReportWhatTheSensorRunsAndIgnoreWrites) {
  struct Case {
    const char* model;
    const char* fpga;
    bool hdr;
    uint32_t exposureRows, intervalRows;  // programmed into 0x0F and 0x0D
    uint32_t actualExposure, actualInterval;
  };
  const Case cases[] = {
      {"gsense4040", "42", false, 50, 70, 50, 70},
      {"gsense400", "16", true, 50, 70, 50, 70},    // whole-row FPGA: no scaling
      {"gsense400", "14", true, 50, 70, 100, 101},  // counts double rows in HDR
      {"gsense400", "14", false, 50, 70, 50, 70},
      // Below the sensor's shortest exposure of 4 rows; the interval holds
      // the exposure and one transfer row.
      {"gsense2020", "15", false, 2, 1, 4, 5},
      {"gsense6060", "5", false, 50, 50, 50, 51},
      // The interval register keeps 31 bits.
      {"gsense6060", "5", false, 0xFFFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x7FFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " fpga " + c.fpga + " rows " + std::to_string(c.exposureRows));
    auto core = MakeCore(c.model, {{"fpga", c.fpga}});
    if (c.hdr) core->SetFpgaRegister(geometry::kRegConfig, core->FpgaRegister(geometry::kRegConfig) | 0x8000000);
    WriteReg(*core, 0x0F, c.exposureRows);
    // The top bit is set on purpose: it must be dropped and not show up in the interval read back
    // from 0x72.
    WriteReg(*core, 0x0D, 0x80000000u | c.intervalRows);
    EXPECT_EQ(ReadReg(*core, 0x71), c.actualExposure);
    EXPECT_EQ(ReadReg(*core, 0x72), c.actualInterval);
    WriteReg(*core, 0x71, 1234);
    WriteReg(*core, 0x72, 1234);
    EXPECT_EQ(ReadReg(*core, 0x71), c.actualExposure);
    EXPECT_EQ(ReadReg(*core, 0x72), c.actualInterval);
  }
}

// The rowscan option counts only for some types: gsense400 uses it whole at FPGA 12 and halved at
// 13, gsense2020 takes it as given but falls back to 10000 ns on 0, and gsense6060 keeps 10000 ns
// despite a setting of 30000.
TEST(SimGeometry, RowTimeFollowsTypeAndRevision) {
  struct Case {
    const char* model;
    std::map<std::string, std::string> options;
    uint64_t rowNs;
  };
  const Case cases[] = {
      {"gsense400", {{"fpga", "12"}, {"rowscan", "20000"}}, 20000},
      {"gsense400", {{"fpga", "13"}, {"rowscan", "20000"}}, 10000},
      {"gsense4040", {{"fpga", "37"}}, 14000},
      {"gsense4040", {{"fpga", "38"}}, 10000},
      {"gsense6060", {{"rowscan", "30000"}}, 10000},
      {"gsense2020", {{"rowscan", "12000"}}, 12000},
      {"gsense2020", {{"rowscan", "0"}}, 10000},
      {"xtb", {}, 75},
  };
  for (const Case& c : cases) {
    auto core = MakeCore(c.model, c.options);
    WriteReg(*core, 0x0F, 10);
    // 12 rows leave room for the 10 exposed rows and one more, so the interval isn't raised and
    // the expected time is a plain product: 12 x 20000 = 240000 ns in the first case.
    WriteReg(*core, 0x0D, 12);
    const auto timing = core->ExposureTiming();
    EXPECT_EQ(timing.frameIntervalNs, 12 * c.rowNs) << c.model;
    // The xtb doesn't take its exposure from 0x0F, so only its interval is checked here; the next
    // test covers the exposure.
    if (std::string(c.model) != "xtb") {
      EXPECT_EQ(timing.exposureNs, 10 * c.rowNs) << c.model;
    }
  }
  // The capability record carries the row scan time option (word 10, bytes 48-51).
  auto core = MakeCore("gsense400", {{"rowscan", "20000"}});
  EXPECT_EQ(BE32At(core->CapabilityRecord(), 48), 20000u);
}

TEST(SimGeometry, XtbTimesItsExposureInBoardRegisterSix) {
  auto core = MakeCore("xtb");
  // The board register's number sits from bit 16 and its value in the low bits, so this puts 40
  // into register 6.
  WriteReg(*core, 0x11, 0x1000000u | 6u << 16 | 40u);
  // A word of all ones after it must leave the stored 40 as it is.
  WriteReg(*core, 0x11, 0xFFFFFFFFu);
  // This must have no effect: 2 rows would give 150 ns instead of the expected 3000.
  WriteReg(*core, 0x0F, 2);
  EXPECT_EQ(core->ExposureTiming().exposureNs, 40u * 75u);
}

TEST(SimGeometry, ModesAreListedAndChosenWithTheirRegisters) {
  auto core = MakeCore("gsense400");
  const auto count = Send(*core, {0x02, 0x04});
  ASSERT_EQ(count.size(), 8u);
  EXPECT_EQ(BE32At(count, 0), 4u);
  EXPECT_EQ(BE32At(count, 4), 0u);

  const auto mode = Send(*core, {0x02, 0x05, 0, 0, 0, 2});
  // Two leading words and "HDR" with its terminating zero make 12 bytes; the string built below
  // relies on that zero.
  ASSERT_GE(mode.size(), 12u);
  EXPECT_LE(mode.size(), 40u);
  EXPECT_EQ(BE32At(mode, 4), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mode.data() + 8)), "HDR");

  // The reply word is 0 when the mode is taken and 1 when it is refused. Mode 2 must set the HDR
  // bit in the config register, and going to mode 1 must clear it again.
  EXPECT_EQ(BE32At(Send(*core, {0x01, 0x05, 0, 0, 0, 2}), 0), 0u);
  EXPECT_EQ(core->CurrentMode(), 2u);
  EXPECT_NE(core->FpgaRegister(geometry::kRegConfig) & 0x8000000u, 0u);
  EXPECT_EQ(BE32At(Send(*core, {0x01, 0x05, 0, 0, 0, 1}), 0), 0u);
  EXPECT_EQ(core->FpgaRegister(geometry::kRegConfig) & 0x8000000u, 0u);

  // An index the camera lacks: refused, nothing changes; the query says so
  // with a short length.
  EXPECT_EQ(BE32At(Send(*core, {0x01, 0x05, 0, 0, 0, 9}), 0), 1u);
  // Still the mode chosen last, not 9 and not a reset to 0.
  EXPECT_EQ(core->CurrentMode(), 1u);
  EXPECT_LT(BE32At(Send(*core, {0x02, 0x05, 0, 0, 0, 9}), 0), 4u);

  // The number of modes depends on the model: two here against four above.
  auto plain = MakeCore("imx183");
  EXPECT_EQ(BE32At(Send(*plain, {0x02, 0x04}), 0), 2u);
}

}  // namespace
}  // namespace kvrxsim
