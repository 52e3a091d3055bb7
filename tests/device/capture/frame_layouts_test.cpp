// Every pixel layout the simulated models offer, end to end: a frame captured
// through KVRXFrame_GetVideoFrame has the computed size and unpacks with the
// host's frame classes into exactly the camera's pattern, or is refused where
// the frame classes refuse that sensor and mode.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CaptureCamera.h"
#include "Frame.h"

namespace {

using captest::CaptureCamera;
using captest::ParseMeta;

constexpr uint32_t kRegControl = 0x09;
constexpr uint32_t kRegConfig = 0x0A;
constexpr uint32_t kConfigDepthMask = 0xF;
constexpr uint32_t kConfigHdr = 0x8000000;
constexpr uint32_t kControlHighGainOnly = 0x4000;
// A band of full-width rows keeps the frames small; every binning divides it.
constexpr uint32_t kFirstRow = 48;
constexpr uint32_t kRows = 48;

struct LayoutCase {
  const char* model;
  uint32_t depth;
  uint32_t xBin, yBin;
  bool hdr;
  bool highGainOnly;
  bool unpacks;  // false: the frame class refuses this sensor and mode
};

std::string Name(const ::testing::TestParamInfo<LayoutCase>& info) {
  const LayoutCase& c = info.param;
  std::string name = std::string(c.model) + "_" + std::to_string(c.depth) + "bit_" + std::to_string(c.xBin) + "x" +
                     std::to_string(c.yBin) + (c.hdr ? "_hdr" : "") + (c.highGainOnly ? "_hgo" : "");
  for (char& ch : name) {
    if (ch == '-') ch = '_';
  }
  return name;
}

// Captures a frame of the case (with the row dummy pixels when dummy) and
// unpacks it, comparing with the camera's pattern.
void CheckLayout(const LayoutCase& c, bool dummy) {
  CaptureCamera cam(std::string("usb:") + c.model + ":L1");
  const kvrx_handle_t h = cam.Handle();
  ASSERT_GE(h, 0);
  const uint32_t width = cam.Core().Model().maxWidth;
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, kFirstRow, width, kRows), 0);
  ASSERT_EQ(KVRXCmd_WriteReg(h, kRegConfig, c.depth - 1, kConfigDepthMask), 0);
  ASSERT_EQ(KVRXCmd_WriteReg(h, kRegConfig, c.hdr ? kConfigHdr : 0, kConfigHdr), 0);
  ASSERT_EQ(KVRXCmd_WriteReg(h, kRegControl, c.highGainOnly ? kControlHighGainOnly : 0, kControlHighGainOnly), 0);
  ASSERT_EQ(KVRXFrame_SetDummyPixelEnable(h, dummy), 0);
  if (c.xBin != 1 || c.yBin != 1) {
    ASSERT_EQ(KVRXSensor_SetBinning(h, c.xBin, c.yBin), 0);
  }
  const uint32_t size = cam.FrameSize();
  const kvrxsim::FramePlan plan = cam.Frames().PlanNow();
  ASSERT_EQ(size, plan.frameBytes) << "the camera sends the size the host computes";

  ASSERT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
  int result = 0;
  const std::vector<uint8_t> frame = cam.Receive(&result, 3000);
  ASSERT_EQ(result, static_cast<int>(size));
  const auto meta = ParseMeta(frame);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->DataPixelBitDepth, c.depth);
  EXPECT_EQ(meta->HorizontalBinning, c.xBin);
  EXPECT_EQ(meta->VerticalBinning, c.yBin);

  std::unique_ptr<IFrame> unpacker(IFrame::CreateFromMetaData(*meta));
  ASSERT_NE(unpacker, nullptr);
  ASSERT_EQ(unpacker->Initialize(*meta, frame.data(), frame.size(), nullptr), 0);
  unpacked_images_t images{};
  images.bLowImageRequest = true;
  images.bHighImageRequest = true;
  const int unpacked = unpacker->Unpack(&images);
  if (!c.unpacks) {
    EXPECT_EQ(unpacked, -1);
    KVRXFrame_FreeUnpackedBuffers(&images);
    return;
  }
  ASSERT_EQ(unpacked, 0);

  // The images hold the camera's pattern at every pixel the layout carries,
  // and nothing (0) elsewhere.
  const kvrxsim::PixelPlan layout = kvrxsim::PlanPixels(plan.pixels);
  ASSERT_NE(layout.packing, kvrxsim::PixelPacking::None);
  ASSERT_GE(images.ulLowImagePixels, uint64_t{layout.width} * layout.height);
  const uint16_t mask = static_cast<uint16_t>((1u << layout.valueBits) - 1);
  const bool hdr400 = layout.packing == kvrxsim::PixelPacking::Hdr400;
  const uint32_t imageWidth = plan.pixels.imageWidth;
  const uint32_t number = meta->FrameNumber;
  uint64_t wrong = 0;
  for (uint32_t gain = 0; gain < (layout.twoGains ? 2u : 1u); ++gain) {
    const uint16_t* image = gain == 0 ? images.pLowImage : images.pHighImage;
    for (uint64_t i = 0; i < uint64_t{layout.width} * layout.height; ++i) {
      const auto x = static_cast<uint32_t>(i % layout.width);
      const auto y = static_cast<uint32_t>(i / layout.width);
      // The GSENSE400 HDR form sends its post-row pixels once, for both images.
      const uint32_t g = hdr400 && x >= imageWidth ? 0 : gain;
      // Dummy pixels beside 16-bit words travel at 12 bits.
      const uint16_t m = layout.dummyColumn != 0 && x >= layout.dummyColumn ? 0x0FFF : mask;
      const uint16_t want = i < layout.pixels ? kvrxsim::ScenePixel(plan, x, y, g, number) & m : 0;
      if (image[i] != want && wrong++ < 5) {
        ADD_FAILURE() << "gain " << gain << " pixel " << x << "," << y << ": " << image[i] << " != " << want;
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
  KVRXFrame_FreeUnpackedBuffers(&images);
}

class FrameLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FrameLayouts, CapturedFrameUnpacksToThePatternOrIsRefused) { CheckLayout(GetParam(), false); }

INSTANTIATE_TEST_SUITE_P(
    EveryModel, FrameLayouts,
    ::testing::Values(
        // GSENSE400: 12 and 16 bits, binning 1x1 and 2x2, HDR and high gain only.
        LayoutCase{"gsense400", 12, 1, 1, false, false, true}, LayoutCase{"gsense400", 12, 1, 1, true, false, true},
        LayoutCase{"gsense400", 12, 1, 1, true, true, true}, LayoutCase{"gsense400", 16, 1, 1, false, false, true},
        LayoutCase{"gsense400", 16, 1, 1, true, false, true},
        // Binned frames unpack with their binned sizes, HDR ones too.
        LayoutCase{"gsense400", 12, 2, 2, false, false, true}, LayoutCase{"gsense400", 12, 2, 2, true, false, true},
        LayoutCase{"gsense400", 16, 2, 2, false, false, true},
        // GSENSE2020: any binning. At 3x3 the frame size is the 1x1 size / 9,
        // shorter than 683-pixel lines of whole pairs need.
        LayoutCase{"gsense2020", 12, 1, 1, false, false, true}, LayoutCase{"gsense2020", 12, 1, 1, true, false, true},
        LayoutCase{"gsense2020", 12, 1, 1, true, true, true}, LayoutCase{"gsense2020", 12, 2, 2, false, false, true},
        LayoutCase{"gsense2020", 12, 2, 2, true, false, true}, LayoutCase{"gsense2020", 12, 3, 3, false, false, false},
        LayoutCase{"gsense2020", 16, 1, 1, false, false, true}, LayoutCase{"gsense2020", 16, 1, 1, true, false, true},
        LayoutCase{"gsense2020", 16, 2, 2, false, false, true},
        // GSENSE4040: binning 1x1, 2x2, 4x4, 2x4.
        LayoutCase{"gsense4040", 12, 1, 1, false, false, true}, LayoutCase{"gsense4040", 12, 1, 1, false, true, true},
        LayoutCase{"gsense4040", 12, 1, 1, true, false, true}, LayoutCase{"gsense4040", 12, 1, 1, true, true, true},
        LayoutCase{"gsense4040", 12, 2, 2, false, false, true}, LayoutCase{"gsense4040", 12, 2, 2, true, false, true},
        LayoutCase{"gsense4040", 12, 4, 4, false, false, true}, LayoutCase{"gsense4040", 12, 2, 4, true, false, true},
        LayoutCase{"gsense4040", 16, 1, 1, false, false, true}, LayoutCase{"gsense4040", 16, 1, 1, true, false, true},
        LayoutCase{"gsense4040", 16, 2, 2, false, false, true},
        // GSENSE6060: any binning; 16-bit HDR data has no layout.
        LayoutCase{"gsense6060", 12, 1, 1, false, false, true}, LayoutCase{"gsense6060", 12, 1, 1, true, false, true},
        LayoutCase{"gsense6060", 12, 1, 1, true, true, true}, LayoutCase{"gsense6060", 12, 2, 2, false, false, true},
        LayoutCase{"gsense6060", 12, 3, 3, true, false, true}, LayoutCase{"gsense6060", 16, 1, 1, false, false, true},
        LayoutCase{"gsense6060", 16, 2, 2, false, false, true}, LayoutCase{"gsense6060", 16, 1, 1, true, false, false},
        LayoutCase{"gsense6060", 16, 1, 1, true, true, true},
        // IMX183: its class copies 16-bit data only.
        LayoutCase{"imx183", 16, 1, 1, false, false, true}, LayoutCase{"imx183", 16, 2, 2, false, false, true},
        LayoutCase{"imx183", 16, 3, 3, false, false, true}, LayoutCase{"imx183", 12, 1, 1, false, false, false},
        LayoutCase{"imx183", 12, 2, 2, false, false, false},
        // The XTB board: 16 bits. The Umbral CCDs bin in the camera over a row
        // window of their own registers: the plain camera object does not set
        // those up.
        LayoutCase{"xtb", 16, 1, 1, false, false, true}),
    Name);

// The GSENSE4040's dummy pixels travel at 12 bits beside 16-bit words too, in
// frames of one image (high gain only) as in frames of two.
class FrameLayoutsWithDummyPixels : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FrameLayoutsWithDummyPixels, CapturedFrameUnpacksToThePattern) { CheckLayout(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(SwitchedDummyPixels, FrameLayoutsWithDummyPixels,
                         ::testing::Values(LayoutCase{"gsense4040", 16, 1, 1, true, true, true},
                                           LayoutCase{"gsense4040", 16, 1, 1, false, true, true},
                                           LayoutCase{"gsense4040", 16, 1, 1, false, false, true},
                                           LayoutCase{"gsense4040", 16, 2, 2, true, true, true},
                                           LayoutCase{"gsense4040", 12, 1, 1, true, true, true},
                                           LayoutCase{"gsense4040", 12, 1, 1, true, false, true}),
                         Name);

}  // namespace
