// Abort, stop and the image path reset after a failed receive.
#include <gtest/gtest.h>

#include <thread>

#include "CaptureCamera.h"

namespace {

using captest::CaptureCamera;
using captest::LogWatch;
using captest::ParseMeta;

constexpr uint32_t kReleasedWaitTimeoutMs = 5000;
constexpr uint32_t kArrivalStepMs = 3;  // the released wait's steps

void SmallArea(CaptureCamera& cam) { ASSERT_EQ(KVRXFrame_SetImageArea(cam.Handle(), 0, 0, 4096, 8), 0); }

// The receive waits with the device free; an abort from another thread ends
// that wait, the receive reports the abort, and the next capture works.
TEST(CaptureAbort, AbortDuringTheReleasedWaitEndsTheReceive) {
  CaptureCamera cam("usb:gsense4040:AB1");
  SmallArea(cam);
  const kvrx_handle_t h = cam.Handle();
  const uint32_t size = cam.FrameSize();
  LogWatch log;
  // A long exposure: the receive waits for its frame. The camera's wait for
  // the exposure's end is the only deadline on the clock until the receive
  // sits in its gate; a long real slice keeps the clock from leaping there
  // first on a slow machine.
  ASSERT_EQ(KVRXCtrl_SetExposure(h, 20000000000ull, 0, false), 0);
  cam.Clock().Inner().SetRealWaitSlice(std::chrono::seconds(3));
  cam.Clock().SetGate(kArrivalStepMs);
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);

  std::vector<uint8_t> frame(size);
  uint32_t length = size;
  int result = 0;
  std::thread receiver([&] { result = KVRXFrame_GetVideoFrame(h, frame.data(), &length, kReleasedWaitTimeoutMs); });
  ASSERT_TRUE(cam.Clock().AwaitGated());
  cam.ClearTrace();
  EXPECT_EQ(KVRXFrame_CaptureAbort(h), 0);
  receiver.join();
  cam.Clock().SetGate(0);
  cam.Clock().Inner().SetRealWaitSlice(std::chrono::milliseconds(10));

  EXPECT_EQ(result, -1);
  EXPECT_TRUE(log.Has("FSTATIC_DoReceiveRawFrame: Capture aborted by user."));
  // The abort pulse, then the USB image path reset; the frames are gone.
  const std::vector<uint32_t> control = cam.WritesTo(0x09);
  ASSERT_EQ(control.size(), 2u);
  EXPECT_EQ(control[0] & 0xBu, 0x8u);
  EXPECT_EQ(control[1] & 0xBu, 0x0u);
  EXPECT_EQ(cam.CountCommand({0x01, 0x0B}), 1u);
  EXPECT_FALSE(cam.Frames().Capturing());
  bool available = true;
  EXPECT_EQ(KVRXFrame_IsAvailable(h, &available), 0);
  EXPECT_FALSE(available);

  ASSERT_EQ(KVRXCtrl_SetExposure(h, 0, 0, false), 0);
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 2), 0);
  uint32_t previous = 0;
  for (int i = 0; i < 2; ++i) {
    const auto next = cam.Receive(&result);
    ASSERT_EQ(result, static_cast<int>(size));
    const auto meta = ParseMeta(next);
    ASSERT_NE(meta, nullptr);
    if (i > 0) {
      EXPECT_EQ(meta->FrameNumber, previous + 1);
    }
    previous = meta->FrameNumber;
    EXPECT_EQ(std::vector<uint8_t>(next.begin() + 384, next.end()),
              captest::ExpectedAfterMeta(cam.Frames(), static_cast<uint16_t>(meta->FrameNumber), size));
  }
}

struct FaultCase {
  const char* name;
  bool shorten;  // else the frame is lost
};

class FailedReceive : public ::testing::TestWithParam<FaultCase> {};

// A frame that arrives short fails the receive at once (its transfer ended
// early), and the failure resets the image path; a frame that never comes fails at the
// receive's own time-out with nothing to reset. The next frame arrives whole.
TEST_P(FailedReceive, ResetsThePathAndTheNextFrameArrivesWhole) {
  CaptureCamera cam("usb:gsense4040:FR1");
  SmallArea(cam);
  const kvrx_handle_t h = cam.Handle();
  const uint32_t size = cam.FrameSize();
  constexpr uint32_t kMissing = 1600;
  if (GetParam().shorten) {
    cam.Frames().ShortenNextFrame(kMissing);
  } else {
    cam.Frames().LoseNextFrame();
  }
  LogWatch log;
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
  cam.ClearTrace();
  const uint64_t start = kvrx::Clock().NowMs();
  int result = 0;
  cam.Receive(&result);
  EXPECT_EQ(result, -2);
  if (GetParam().shorten) {
    EXPECT_LT(kvrx::Clock().NowMs() - start, 1000u);  // not the pipe's transfer time-out
    EXPECT_TRUE(log.Has("FSTATIC_DoReceiveRawFrame: RecvImageData FAILED with iResult= -2, may have gotten " +
                        std::to_string(size - kMissing) + " bytes, resetting end point"));
    EXPECT_EQ(cam.CountCommand({0x01, 0x0B}), 1u);
    EXPECT_EQ(cam.WritesTo(0x09).size(), 2u);
  } else {
    EXPECT_LT(kvrx::Clock().NowMs() - start, 1000u);  // the receive's own 100 ms
    EXPECT_TRUE(log.Has("FSTATIC_DoReceiveRawFrame: No frame within 100 ms"));
    EXPECT_EQ(cam.CountCommand({0x01, 0x0B}), 0u);
  }

  ASSERT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
  const auto frame = cam.Receive(&result);
  ASSERT_EQ(result, static_cast<int>(size));
  const auto meta = ParseMeta(frame);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->FrameNumber, 1u);
  EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 384, frame.end()), captest::ExpectedAfterMeta(cam.Frames(), 1, size));
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedReceive,
                         ::testing::Values(FaultCase{"ShortFrame", true}, FaultCase{"LostFrame", false}),
                         [](const auto& test) { return std::string(test.param.name); });

// Frames the camera had queued do not survive an abort; frames already
// received are not repeated.
TEST(CaptureAbort, QueuedFramesAreDropped) {
  CaptureCamera cam("usb:gsense400:AB2");
  ASSERT_EQ(KVRXFrame_SetImageArea(cam.Handle(), 0, 0, 2048, 4), 0);
  const kvrx_handle_t h = cam.Handle();
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
  bool available = false;
  EXPECT_TRUE(kvrx::test::Eventually("a queued frame", [&] {
    EXPECT_EQ(KVRXFrame_IsAvailable(h, &available), 0);
    return available;
  }));
  EXPECT_EQ(KVRXFrame_CaptureAbort(h), 0);
  EXPECT_EQ(KVRXFrame_IsAvailable(h, &available), 0);
  EXPECT_FALSE(available);
  EXPECT_FALSE(cam.Frames().Capturing());
}

}  // namespace
