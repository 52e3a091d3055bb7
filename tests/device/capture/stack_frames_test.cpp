// Stacking captured frames through the C API: the averages of the simulated
// camera's pattern (a still scene, and the default one that alternates with
// the frame number), the stacked block, and the refusals that leave a series
// as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "CaptureCamera.h"

namespace {

using captest::CaptureCamera;
using captest::ParseMeta;

constexpr uint32_t kWidth = 4096;  // the GSENSE4040 reads whole rows
constexpr uint32_t kRow = 64;
constexpr uint32_t kHeight = 16;
constexpr uint32_t kPixels = kWidth * kHeight;

// The pattern's value as the camera sends it: 12 bits. The scene is fixed to
// the sensor, so row y of the frame is the sensor's row kRow + y.
uint32_t Sent(uint32_t x, uint32_t y, uint32_t phase) { return kvrxsim::FramePixel(x, kRow + y, 0, phase) & 0x0FFFu; }

// Stacks n frames; the frame numbers received go to *pNumbers.
void StackFrames(CaptureCamera& cam, int n, std::vector<uint32_t>* pNumbers) {
  const kvrx_handle_t h = cam.Handle();
  const uint32_t size = cam.FrameSize();
  ASSERT_EQ(KVRXFrame_CaptureStart(h, static_cast<uint32_t>(n)), 0);
  std::vector<uint8_t> frame(size);
  for (int i = 0; i < n; ++i) {
    uint32_t length = size;
    ASSERT_EQ(KVRXAlgo_StackNextFrame(h, frame.data(), &length, 100), 0) << "frame " << i;
    ASSERT_EQ(length, size);
    const auto meta = ParseMeta(frame);
    ASSERT_NE(meta, nullptr);
    pNumbers->push_back(meta->FrameNumber);
  }
}

TEST(StackFrames, AveragesOfTheCamerasPatternAreTheSumsOverTheFrames) {
  struct Case {
    const char* entry;
    bool still;
    int frames;
  };
  const Case cases[] = {
      {"usb:gsense4040:STILL1,still=1", true, 5},
      {"usb:gsense4040:MOVE1", false, 3},  // two frames of one phase, one of the other
      {"usb:gsense4040:MOVE2", false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    CaptureCamera cam(c.entry);
    const kvrx_handle_t h = cam.Handle();
    ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, kRow, kWidth, kHeight), 0);
    ASSERT_EQ(KVRXAlgo_StackInitialize(h), 0);
    std::vector<uint32_t> numbers;
    StackFrames(cam, c.frames, &numbers);
    if (HasFatalFailure()) return;

    uint16_t* low = nullptr;
    uint16_t* high = nullptr;
    uint32_t pixels = 0;
    uint8_t* meta = nullptr;
    uint32_t metaSize = 0;
    ASSERT_EQ(KVRXAlgo_StackFinish(h, &low, &high, &pixels, &meta, &metaSize), 0);
    ASSERT_EQ(pixels, kPixels);
    ASSERT_NE(low, nullptr);
    ASSERT_NE(high, nullptr);
    int bad = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        uint32_t sum = 0;
        for (uint32_t number : numbers) sum += Sent(x, y, c.still ? 0 : number);
        const uint32_t expected = sum / static_cast<uint32_t>(numbers.size());
        if (low[y * kWidth + x] != expected && bad++ < 5) {
          ADD_FAILURE() << "pixel " << x << "," << y << ": " << low[y * kWidth + x] << " != " << expected;
        }
      }
    }
    EXPECT_EQ(bad, 0);
    // Without HDR the frame carries no high-gain image.
    EXPECT_EQ(std::vector<uint16_t>(high, high + kPixels), std::vector<uint16_t>(kPixels, 0));

    // The block describes the stacked image: the last frame's record as a
    // 16-bit, pixel-ordered, non-HDR image.
    ASSERT_NE(meta, nullptr);
    ASSERT_EQ(metaSize, 384u);
    const auto record = ParseMeta(std::vector<uint8_t>(meta, meta + metaSize));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->MetadataVersion, 4u);
    EXPECT_EQ(record->DataPixelBitDepth, 16);
    EXPECT_TRUE(record->PixelOrderedImage);
    EXPECT_FALSE(record->HDRMode);
    EXPECT_EQ(record->FrameNumber, numbers.back());
    EXPECT_EQ(record->ImageStartRow, kRow);
    EXPECT_EQ(record->ImageStopRow, kRow + kHeight - 1);
  }
}

TEST(StackFrames, RefusedCallsLeaveTheSeriesAsItWas) {
  CaptureCamera cam("usb:gsense4040:REFUSE1,still=1");
  captest::LogWatch log;
  const kvrx_handle_t h = cam.Handle();
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, kRow, kWidth, kHeight), 0);
  uint16_t* low = nullptr;
  uint32_t pixels = 0;
  // Nothing to finish before a series is sized.
  EXPECT_EQ(KVRXAlgo_StackFinish(h, &low, nullptr, &pixels, nullptr, nullptr), -1);

  const uint32_t size = cam.FrameSize();
  std::vector<uint8_t> frame(size);
  uint32_t length = size;
  EXPECT_EQ(KVRXAlgo_StackNextFrame(h, nullptr, &length, 100), -1);
  EXPECT_EQ(KVRXAlgo_StackNextFrame(h, frame.data(), nullptr, 100), -1);
  length = 0;
  EXPECT_EQ(KVRXAlgo_StackNextFrame(h, frame.data(), &length, 100), 0);
  EXPECT_EQ(KVRXAlgo_StackNextFrame(-5, frame.data(), &length, 100), 0);  // size 0 is looked at first
  length = size;
  EXPECT_EQ(KVRXAlgo_StackNextFrame(-5, frame.data(), &length, 100), -1);

  ASSERT_EQ(KVRXAlgo_StackInitialize(h), 0);
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
  // One frame in the series.
  length = size;
  ASSERT_EQ(KVRXAlgo_StackNextFrame(h, frame.data(), &length, 100), 0);
  // A buffer too small for the frame reads nothing and adds nothing.
  length = size - 1;
  EXPECT_LT(KVRXAlgo_StackNextFrame(h, frame.data(), &length, 100), 0);
  ASSERT_EQ(KVRXFrame_CaptureAbort(h), 0);

  // Frames of another geometry are refused whole.
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, kRow, kWidth, kHeight / 2), 0);
  const uint32_t halfSize = cam.FrameSize();
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
  length = halfSize;
  EXPECT_EQ(KVRXAlgo_StackNextFrame(h, frame.data(), &length, 100), -1);
  EXPECT_EQ(length, halfSize);
  char entered[96];
  std::snprintf(entered, sizeof(entered), "KVRXAlgo_StackNextFrame: ENTERED: iHandle= 0x%x, uiTimeoutMS= 100", h);
  EXPECT_TRUE(log.Has(entered));
  EXPECT_TRUE(log.Has("KVRXAlgo_StackNextFrame: LEAVING: iResult= -1"));
  EXPECT_TRUE(log.Has("CStacker::StackNextFrameLH: uiNumPixels= 32768 != m_uiNumPixels= 65536"));

  // Back to the series' geometry: a second frame; the first and second have
  // the still scene's pixels, so a frame counted twice or lost would show.
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, kRow, kWidth, kHeight), 0);
  ASSERT_EQ(cam.FrameSize(), size);
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
  length = size;
  ASSERT_EQ(KVRXAlgo_StackNextFrame(h, frame.data(), &length, 100), 0);
  ASSERT_EQ(length, size);
  ASSERT_EQ(KVRXAlgo_StackFinish(h, &low, nullptr, &pixels, nullptr, nullptr), 0);
  ASSERT_EQ(pixels, kPixels);
  EXPECT_EQ(low[kWidth + 7], Sent(7, 1, 0));

  EXPECT_EQ(KVRXAlgo_StackDeinitialize(h), 0);
  EXPECT_EQ(KVRXAlgo_StackFinish(h, &low, nullptr, &pixels, nullptr, nullptr), -1);
  EXPECT_EQ(KVRXAlgo_StackDeinitialize(-5), 0);  // no such device: still 0
  EXPECT_TRUE(log.Has("KVRXAlgo_StackDeinitialize: LEAVING: iResult= 0"));
  EXPECT_TRUE(log.Has("KVRXAlgo_StackFinish: LEAVING: iResult= -1"));
}

}  // namespace
