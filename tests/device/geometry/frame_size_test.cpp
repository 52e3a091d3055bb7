// The frame size the library computes, through the C API, against the bytes
// the simulated camera sends for the same settings: the worked table of every
// model, binning, HDR and high-gain-only case.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SimCamera.h"
#include "kavrixcore.h"
#include "kvrxsim/Geometry.h"
#include "kvrxsim/Models.h"

namespace {

using kvrxsim::geometry::FrameSizeCase;

constexpr uint32_t kConfig = 0x0A;
constexpr uint32_t kControl = 0x09;

std::string Describe(const FrameSizeCase& c) {
  return std::string(c.model) + " bits " + std::to_string(c.bitsPerPixel) + " bin " + std::to_string(c.xBin) + "x" +
         std::to_string(c.yBin) + (c.hdr ? " hdr" : "") + (c.highGainOnly ? " hgo" : "") +
         (c.dummyEnable ? " dummy" : "") + " ref " + std::to_string(c.preReferenceRows) + "/" +
         std::to_string(c.postReferenceRows) + " rows " + std::to_string(c.rowOffset) + "+" + std::to_string(c.height);
}

// The settings of a case, made through the entries; depth, HDR and high gain
// only belong to other families and go straight to their registers.
void Program(kvrx_handle_t h, const FrameSizeCase& c) {
  const kvrxsim::ModelInfo* model = kvrxsim::FindModel(c.model);
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(KVRXCmd_WriteReg(h, kConfig, c.bitsPerPixel - 1, 0xF), 0);
  ASSERT_EQ(KVRXCmd_WriteReg(h, kConfig, c.hdr ? 0x8000000 : 0, 0x8000000), 0);
  ASSERT_EQ(KVRXCmd_WriteReg(h, kControl, c.highGainOnly ? 0x4000 : 0, 0x4000), 0);
  ASSERT_GE(KVRXSensor_SetBinning(h, c.xBin, c.yBin), 0);
  ASSERT_GE(KVRXFrame_SetDummyPixelEnable(h, c.dummyEnable), 0);
  ASSERT_GE(KVRXFrame_SetFrameReferenceRows(h, c.preReferenceRows, c.postReferenceRows), 0);
  const uint32_t height = c.height != 0 ? c.height : model->maxHeight;
  ASSERT_GE(KVRXFrame_SetImageArea(h, 0, c.rowOffset, model->maxWidth, height), 0);
}

TEST(FrameSize, HostSizeEqualsTheCamerasForEveryWorkedCase) {
  // Each camera installs its own bus and clock over the one before: they go
  // in the reverse order, so that every camera closes while its bus is there.
  std::vector<std::unique_ptr<SimCamera>> cameras;
  std::map<std::string, SimCamera*> byModel;
  for (const FrameSizeCase& c : kvrxsim::geometry::FrameSizeTable()) {
    SimCamera*& camera = byModel[std::string(c.model)];
    if (camera == nullptr) {
      cameras.push_back(std::make_unique<SimCamera>("usb:" + std::string(c.model)));
      camera = cameras.back().get();
    }
    SCOPED_TRACE(Describe(c));
    Program(camera->Handle(), c);
    EXPECT_EQ(KVRXFrame_ComputeFrameSize(camera->Handle()), static_cast<int>(c.frameBytes));
    EXPECT_EQ(camera->Core().FrameBytes(), c.frameBytes);
  }
  // Every base model of the simulator appears in the table.
  for (const kvrxsim::ModelInfo& model : kvrxsim::AllModels()) {
    if (model.productId == kvrxsim::kUmbralProductId) continue;  // their own frame layout
    EXPECT_EQ(byModel.count(std::string(model.name)), 1u) << model.name;
  }
  while (!cameras.empty()) cameras.pop_back();
}

TEST(FrameSize, PixelCountsFollowTheSensorsReadout) {
  struct Case {
    const char* model;
    bool dummy;
    bool hdr;
    uint32_t xBin;
    int pixels;
    uint32_t width;
    uint32_t height;
  };
  const Case cases[] = {
      // Both gain images always counted on the GSENSE2020, even without HDR.
      {"gsense2020", false, false, 1, 2048 * 2048 * 2, 2048, 2048},
      // 3 dummy pixels on every second row; widths and heights are unbinned.
      {"gsense400", true, false, 1, 2048 * 2048 + 3 * 1024, 2051, 2048},
      {"gsense400", true, false, 2, (2048 * 2048 + 3 * 1024) / 4, 2051, 2048},
      {"gsense6060", false, true, 2, 6144 * 6144 / 4 * 2, 6144, 6144},
      {"imx183", false, true, 1, 5472 * 3648, 5472, 3648},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    SimCamera camera(std::string("usb:") + c.model);
    const kvrx_handle_t h = camera.Handle();
    ASSERT_GE(KVRXFrame_SetDummyPixelEnable(h, c.dummy), 0);
    ASSERT_EQ(KVRXCmd_WriteReg(h, kConfig, c.hdr ? 0x8000000 : 0, 0x8000000), 0);
    ASSERT_GE(KVRXSensor_SetBinning(h, c.xBin, c.xBin), 0);
    uint32_t width = 0;
    uint32_t height = 0;
    EXPECT_EQ(KVRXFrame_ComputeFrameSizePixels(h, &width, &height), c.pixels);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(KVRXFrame_ComputeFrameSizePixels(h, nullptr, nullptr), c.pixels);
  }
}

TEST(FrameSize, SoftwareRegionOfInterestSizesTheCroppedFrame) {
  SimCamera camera("usb:gsense4040");
  const kvrx_handle_t h = camera.Handle();
  // Columns are read whole and cut on two-pixel boundaries here.
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 100, 0, 200, 4096), 0);
  EXPECT_EQ(camera.Reg(0x34), 0u);
  EXPECT_EQ(camera.Reg(0x35), 4095u | 4095u << 14);
  uint32_t c = 0, r = 0, w = 0, hgt = 0;
  ASSERT_EQ(KVRXFrame_GetImageArea(h, &c, &r, &w, &hgt), 0);
  EXPECT_EQ((std::vector<uint32_t>{c, r, w, hgt}), (std::vector<uint32_t>{100, 0, 200, 4096}));
  // 12 x 200 x 4096 / 8, both gain images, and the meta-data block; the
  // camera itself still sends the full-width frame.
  EXPECT_EQ(KVRXFrame_ComputeFrameSize(h), 1228800 * 2 + 384);
  EXPECT_EQ(camera.Core().FrameBytes(), 25165824u * 2 + 384);

  // An odd column is refused and the area stays as it was.
  camera.ClearTrace();
  EXPECT_EQ(KVRXFrame_SetImageArea(h, 101, 0, 200, 4096), -1);
  EXPECT_EQ(camera.FpgaWrites(), 0u);
  ASSERT_EQ(KVRXFrame_GetImageArea(h, &c, &r, &w, &hgt), 0);
  EXPECT_EQ((std::vector<uint32_t>{c, r, w, hgt}), (std::vector<uint32_t>{100, 0, 200, 4096}));
  EXPECT_EQ(KVRXFrame_ComputeFrameSize(h), 1228800 * 2 + 384);
}

}  // namespace
