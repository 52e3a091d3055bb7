// Frames from capture to the caller's buffer: size, meta-data block, pixels,
// finite and continuous captures, and the software region of interest.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CaptureCamera.h"
#include "Frame.h"

namespace {

using captest::CaptureCamera;
using captest::ParseMeta;

struct AreaCase {
  const char* entry;
  uint32_t column, row, width, height;
  uint32_t xBin, yBin;
  uint32_t metaVersion;
};

class CaptureFrames : public ::testing::TestWithParam<AreaCase> {};

// Every frame has the computed size, a meta-data block that describes the area
// and counts up, and the pixels the camera's pattern predicts; the host's
// unpacker reads those pixels back.
TEST_P(CaptureFrames, FramesCarryTheComputedSizeMetaDataAndPattern) {
  const AreaCase& c = GetParam();
  CaptureCamera cam(c.entry);
  const kvrx_handle_t h = cam.Handle();
  ASSERT_EQ(KVRXFrame_SetImageArea(h, c.column, c.row, c.width, c.height), 0);
  if (c.xBin != 1 || c.yBin != 1) {
    ASSERT_EQ(KVRXSensor_SetBinning(h, c.xBin, c.yBin), 0);
  }
  const uint32_t size = cam.FrameSize();
  ASSERT_EQ(size, cam.Frames().PlanNow().frameBytes);

  constexpr int kFrames = 4;
  ASSERT_EQ(KVRXFrame_CaptureStart(h, kFrames), 0);
  uint32_t firstNumber = 0;
  for (int i = 0; i < kFrames; ++i) {
    int result = 0;
    const std::vector<uint8_t> frame = cam.Receive(&result);
    ASSERT_EQ(result, static_cast<int>(size)) << "frame " << i;
    const auto meta = ParseMeta(frame);
    ASSERT_NE(meta, nullptr);
    EXPECT_TRUE(meta->IsValidMagic());
    EXPECT_EQ(meta->MetadataVersion, c.metaVersion);
    if (i == 0) firstNumber = meta->FrameNumber;
    EXPECT_EQ(meta->FrameNumber, firstNumber + static_cast<uint32_t>(i));
    EXPECT_EQ(meta->ImageStartColumn, 0u);  // these sensors read whole rows
    EXPECT_EQ(meta->ImageStopColumn, cam.Core().Model().maxWidth - 1);
    EXPECT_EQ(meta->ImageStartRow, c.row);
    EXPECT_EQ(meta->ImageStopRow, c.row + c.height - 1);
    EXPECT_EQ(meta->HorizontalBinning, c.xBin);
    EXPECT_EQ(meta->VerticalBinning, c.yBin);
    EXPECT_EQ(meta->DataPixelBitDepth, 12);
    const std::vector<uint8_t> pixels(frame.begin() + meta->MetadataLength, frame.end());
    EXPECT_EQ(pixels, captest::ExpectedAfterMeta(cam.Frames(), static_cast<uint16_t>(meta->FrameNumber), size))
        << "frame " << i;

    // The host's own unpacker finds the camera's pattern.
    std::unique_ptr<IFrame> unpacker(IFrame::CreateFromMetaData(*meta));
    ASSERT_NE(unpacker, nullptr);
    ASSERT_EQ(unpacker->Initialize(*meta, frame.data(), frame.size(), nullptr), 0);
    unpacked_images_t images{};
    images.bLowImageRequest = true;
    ASSERT_EQ(unpacker->Unpack(&images), 0);
    const uint32_t width = cam.Core().Model().maxWidth / c.xBin;
    const kvrxsim::FramePlan plan = cam.Frames().PlanNow();
    for (uint32_t y : {0u, c.height / c.yBin - 1}) {
      for (uint32_t x : {0u, 1u, width - 1}) {
        EXPECT_EQ(images.pLowImage[uint64_t{y} * width + x],
                  kvrxsim::ScenePixel(plan, x, y, 0, meta->FrameNumber) & 0x0FFF)
            << x << "," << y;
      }
    }
    KVRXFrame_FreeUnpackedBuffers(&images);
  }
  // A finite capture ends by itself: the camera clears its capture bit.
  uint32_t control = 0;
  EXPECT_EQ(KVRXCmd_ReadReg(h, 0x09, &control), 0);
  EXPECT_EQ(control & 1u, 0u);
}

INSTANTIATE_TEST_SUITE_P(Models, CaptureFrames,
                         ::testing::Values(AreaCase{"usb:gsense4040:F4040", 0, 100, 4096, 24, 1, 1, 4},
                                           AreaCase{"usb:gsense4040:F4040B", 0, 0, 4096, 32, 2, 2, 4},
                                           AreaCase{"usb:gsense400:F400", 0, 10, 2048, 16, 1, 1, 1},
                                           AreaCase{"usb:gsense2020:F2020", 0, 20, 2048, 8, 1, 1, 2},
                                           // Columns of a GSENSE400 cannot be cropped: the camera reads full rows.
                                           AreaCase{"usb:gsense400:F400B", 300, 0, 500, 8, 1, 1, 1}),
                         // The entry's serial: unique among the cases.
                         [](const ::testing::TestParamInfo<AreaCase>& test) {
                           const std::string entry = test.param.entry;
                           return entry.substr(entry.rfind(':') + 1);
                         });

// Capture start writes the count, then sets the capture bit: 0 runs until stopped.
TEST(CaptureStart, ZeroFramesRunsUntilStopped) {
  CaptureCamera cam("usb:gsense4040:Z1");
  const kvrx_handle_t h = cam.Handle();
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 4096, 8), 0);
  cam.ClearTrace();
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
  EXPECT_EQ(cam.WritesTo(0x0E), std::vector<uint32_t>{0});
  ASSERT_EQ(cam.WritesTo(0x09).size(), 1u);
  EXPECT_EQ(cam.WritesTo(0x09)[0] & 1u, 1u);
  for (int i = 0; i < 6; ++i) {
    int result = 0;
    cam.Receive(&result);
    EXPECT_GT(result, 0) << i;
  }
  EXPECT_TRUE(cam.Frames().Capturing());
  EXPECT_EQ(KVRXFrame_CaptureStop(h), 0);
  EXPECT_FALSE(cam.Frames().Capturing());
  // Stop drops what the camera had not sent.
  bool available = true;
  EXPECT_EQ(KVRXFrame_IsAvailable(h, &available), 0);
  EXPECT_FALSE(available);
}

// A second start after a finite capture ended starts again (the capture bit
// was cleared by the camera, so the host sets it anew).
TEST(CaptureStart, RepeatedFiniteCaptures) {
  CaptureCamera cam("usb:gsense400:R1");
  const kvrx_handle_t h = cam.Handle();
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 2048, 4), 0);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(KVRXFrame_CaptureStart(h, 2), 0);
    for (int i = 0; i < 2; ++i) {
      int result = 0;
      const auto frame = cam.Receive(&result);
      ASSERT_GT(result, 0);
      EXPECT_EQ(ParseMeta(frame)->FrameNumber, static_cast<uint32_t>(round * 2 + i));
    }
  }
  EXPECT_EQ(cam.Frames().FramesSent(), 6u);
}

// One frame per frame period on the camera's clock.
TEST(CaptureStart, FramesComeOneExposureApart) {
  CaptureCamera cam("usb:gsense4040:T1");
  const kvrx_handle_t h = cam.Handle();
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 4096, 4), 0);
  ASSERT_EQ(KVRXCtrl_SetExposure(h, 40000000, 0, false), 0);  // 40 ms
  const uint64_t start = kvrx::Clock().NowMs();
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 3), 0);
  int result = 0;
  for (int i = 0; i < 3; ++i) {
    cam.Receive(&result);
    ASSERT_GT(result, 0);
  }
  EXPECT_GE(kvrx::Clock().NowMs() - start, 120u);
}

// GSENSE4040 columns are cut in software: the camera sends whole rows, the
// caller gets the requested columns behind a block that describes them.
TEST(SoftwareRegionOfInterest, RequestedColumnsAreCutFromWholeRows) {
  CaptureCamera cam("usb:gsense4040:ROI1");
  const kvrx_handle_t h = cam.Handle();
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 100, 8, 200, 6), 0);
  const uint32_t size = cam.FrameSize();
  EXPECT_EQ(size, 200u * 6 * 3 / 2 * 2 + 384);  // both gain channels, as the camera reads them
  const kvrxsim::FramePlan whole = cam.Frames().PlanNow();
  EXPECT_EQ(whole.pixels.imageWidth, 4096u);

  ASSERT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
  std::vector<uint8_t> frame(size, 0xEE);
  uint32_t length = size;
  EXPECT_EQ(KVRXFrame_GetVideoFrame(h, frame.data(), &length, 100), static_cast<int>(size));
  EXPECT_EQ(length, size);
  const auto meta = ParseMeta(frame);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->ImageStartColumn, 100u);
  EXPECT_EQ(meta->ImageStopColumn, 299u);
  EXPECT_EQ(meta->ImageStartRow, 8u);
  EXPECT_EQ(meta->ImageStopRow, 13u);
  // Line l of the cut (a low and a high line per row) is the 300 bytes of
  // columns 100..299 of camera line l.
  const std::vector<uint8_t> full = kvrxsim::BuildFrameBytes(whole, 0, 0);
  for (uint32_t l = 0; l < 12; ++l) {
    const uint8_t* source = full.data() + 384 + l * (4096 * 3 / 2) + 150;
    const uint8_t* cut = frame.data() + 384 + l * 300;
    EXPECT_TRUE(std::equal(cut, cut + 300, source)) << "line " << l;
  }
}

}  // namespace
