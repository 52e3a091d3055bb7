// Frames are returned as they arrive, one whole frame per receive, whatever
// the time-out, the caller's room or the camera's faults.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "CaptureCamera.h"

namespace {

using captest::CaptureCamera;
using captest::ExpectedAfterMeta;
using captest::LogWatch;
using captest::ParseMeta;

constexpr uint32_t kLongTimeoutMs = 6000;
constexpr uint32_t kMetaBytes = 384;  // the GSENSE4040 block

void SmallArea(CaptureCamera& cam) { ASSERT_EQ(KVRXFrame_SetImageArea(cam.Handle(), 0, 0, 4096, 8), 0); }

// The frame is whole: its block, its number and the camera's bytes after it.
void ExpectWhole(CaptureCamera& cam, const std::vector<uint8_t>& frame, uint32_t size, uint32_t number) {
  ASSERT_EQ(frame.size(), size);
  const auto meta = ParseMeta(frame);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->FrameNumber, number);
  EXPECT_TRUE(std::vector<uint8_t>(frame.begin() + kMetaBytes, frame.end()) ==
              ExpectedAfterMeta(cam.Frames(), static_cast<uint16_t>(number), size))
      << "frame " << number;
}

// A long time-out does not delay frames: 100 frames take 100 frame periods of
// the camera, not 100 time-outs.
TEST(FrameArrival, HundredFramesTakeFramePeriodsNotTimeOuts) {
  CaptureCamera cam("usb:gsense4040:AR1");
  SmallArea(cam);
  const kvrx_handle_t h = cam.Handle();
  constexpr uint32_t kPeriodMs = 40;
  constexpr uint32_t kFrames = 100;
  ASSERT_EQ(KVRXCtrl_SetExposure(h, kPeriodMs * 1000000ull, 0, false), 0);
  const uint32_t size = cam.FrameSize();
  const uint64_t start = kvrx::Clock().NowMs();
  ASSERT_EQ(KVRXFrame_CaptureStart(h, kFrames), 0);
  int result = 0;
  for (uint32_t i = 0; i < kFrames; ++i) {
    const auto frame = cam.Receive(&result, kLongTimeoutMs);
    ASSERT_EQ(result, static_cast<int>(size)) << "frame " << i;
  }
  const uint64_t elapsed = kvrx::Clock().NowMs() - start;
  EXPECT_GE(elapsed, uint64_t{kFrames} * kPeriodMs);
  EXPECT_LT(elapsed, uint64_t{kFrames} * (kPeriodMs + 5));
}

// With no frame coming the time-out bounds the wait (not the 10 s pipe
// time-out), nothing is reset, and a frame that comes later is whole.
TEST(FrameArrival, NoFrameEndsAtTheTimeOut) {
  CaptureCamera cam("usb:gsense4040:AR2");
  SmallArea(cam);
  const kvrx_handle_t h = cam.Handle();
  const uint32_t size = cam.FrameSize();
  for (const uint32_t timeoutMs : {150u, 300u, kLongTimeoutMs}) {
    cam.ClearTrace();
    const uint64_t start = kvrx::Clock().NowMs();
    int result = 0;
    cam.Receive(&result, timeoutMs);
    const uint64_t elapsed = kvrx::Clock().NowMs() - start;
    EXPECT_EQ(result, -2) << timeoutMs;
    EXPECT_GE(elapsed, timeoutMs);
    EXPECT_LT(elapsed, timeoutMs + 100u);
    EXPECT_EQ(cam.CountCommand({0x01, 0x0B}), 0u) << timeoutMs;  // no path reset
  }
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
  int result = 0;
  const auto frame = cam.Receive(&result, kLongTimeoutMs);
  ASSERT_EQ(result, static_cast<int>(size));
  ExpectWhole(cam, frame, size, 0);
}

// Rooms other than the frame's: too small is refused with nothing read (the
// frame stays for the next receive); larger receives one frame, not two.
TEST(OneFramePerReceive, RoomDoesNotMoveFrameBoundaries) {
  CaptureCamera cam("usb:gsense4040:OF1");
  SmallArea(cam);
  const kvrx_handle_t h = cam.Handle();
  const uint32_t size = cam.FrameSize();
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 4), 0);
  struct Case {
    uint32_t room;
    int result;
  };
  uint32_t number = 0;
  for (const Case c : {Case{size / 2, -1}, Case{size, static_cast<int>(size)}, Case{size - 1, -1},
                       Case{size * 2, static_cast<int>(size)}, Case{size * 2 + 7, static_cast<int>(size)},
                       Case{size + 1, static_cast<int>(size)}}) {
    std::vector<uint8_t> frame(c.room, 0xEE);
    uint32_t length = c.room;
    EXPECT_EQ(KVRXFrame_GetVideoFrame(h, frame.data(), &length, kLongTimeoutMs), c.result) << c.room;
    if (c.result < 0) continue;
    EXPECT_EQ(length, size);
    if (c.room > size) {
      EXPECT_EQ(frame[size], 0xEE) << "room " << c.room;  // nothing of the next frame
    }
    frame.resize(size);
    ExpectWhole(cam, frame, size, number++);
  }
  EXPECT_EQ(number, 4u);
}

// A frame that does not start with its meta-data block, or that ends short,
// fails its own receive, the path is reset (stopping the capture) and the
// next capture's frames are whole.
TEST(OneFramePerReceive, BrokenFramesFailAndTheNextCaptureIsWhole) {
  struct Fault {
    const char* name;
    bool shorten;  // else: the first bytes of the first frame are corrupted
  };
  for (const Fault f : {Fault{"short", true}, Fault{"no block", false}}) {
    SCOPED_TRACE(f.name);
    CaptureCamera cam("usb:gsense4040:OF2");
    SmallArea(cam);
    const kvrx_handle_t h = cam.Handle();
    const uint32_t size = cam.FrameSize();
    if (f.shorten) {
      cam.Frames().ShortenNextFrame(1600);
    } else {
      cam.Device().Faults().CorruptNextImageRead(0, 0xFF);
    }
    LogWatch log;
    ASSERT_EQ(KVRXFrame_CaptureStart(h, 3), 0);
    int result = 0;
    cam.ClearTrace();
    cam.Receive(&result, kLongTimeoutMs);
    EXPECT_EQ(result, -2);
    EXPECT_TRUE(log.Has(f.shorten ? "Transfer ended after " + std::to_string(size - 1600) + " of " +
                                        std::to_string(size) + " bytes"
                                  : std::string("does not start with its meta-data block")));
    EXPECT_EQ(cam.CountCommand({0x01, 0x0B}), 1u);  // the path reset
    EXPECT_FALSE(cam.Frames().Capturing());

    ASSERT_EQ(KVRXFrame_CaptureStart(h, 2), 0);
    for (int i = 0; i < 2; ++i) {
      const auto frame = cam.Receive(&result, kLongTimeoutMs);
      ASSERT_EQ(result, static_cast<int>(size));
      const auto meta = ParseMeta(frame);
      ASSERT_NE(meta, nullptr);
      ExpectWhole(cam, frame, size, meta->FrameNumber);
    }
  }
}

// A lost frame shows only as a gap in the frame numbers; the frames around
// it are whole.
TEST(OneFramePerReceive, LostFrameIsAGapInTheNumbers) {
  CaptureCamera cam("usb:gsense4040:OF3");
  SmallArea(cam);
  const kvrx_handle_t h = cam.Handle();
  const uint32_t size = cam.FrameSize();
  ASSERT_EQ(KVRXCtrl_SetExposure(h, 20000000ull, 0, false), 0);  // 20 ms: one frame at a time
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
  int result = 0;
  ExpectWhole(cam, cam.Receive(&result, kLongTimeoutMs), size, 0);
  cam.Frames().LoseNextFrame();
  std::vector<uint32_t> numbers;
  for (int i = 0; i < 4; ++i) {
    const auto frame = cam.Receive(&result, kLongTimeoutMs);
    ASSERT_EQ(result, static_cast<int>(size));
    const auto meta = ParseMeta(frame);
    ASSERT_NE(meta, nullptr);
    numbers.push_back(meta->FrameNumber);
    ExpectWhole(cam, frame, size, meta->FrameNumber);
  }
  KVRXFrame_CaptureAbort(h);
  // Four frames after frame 0, one number skipped among them.
  int gaps = 0;
  uint32_t previous = 0;
  for (const uint32_t n : numbers) {
    ASSERT_GT(n, previous);
    gaps += static_cast<int>(n - previous - 1);
    previous = n;
  }
  EXPECT_EQ(gaps, 1) << numbers[0] << " " << numbers[1] << " " << numbers[2] << " " << numbers[3];
}

// The polling receive ends when the camera is removed, with the error.
TEST(PollingReceive, EndsWhenTheCameraIsUnplugged) {
  CaptureCamera cam("usb:gsense4040:UP1");
  SmallArea(cam);
  const kvrx_handle_t h = cam.Handle();
  std::vector<uint8_t> frame(cam.FrameSize());
  uint32_t length = static_cast<uint32_t>(frame.size());
  std::atomic<int> result{1};
  std::thread receiver([&] { result = KVRXFrame_GetVideoFrameExt(h, frame.data(), &length); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cam.Device().Unplug();
  receiver.join();
  EXPECT_LT(result.load(), 0);
  cam.Close();
}

// The GSENSE4040 reads a low and a high line per row, HDR or not: the cut
// out of such a frame is both lines of every requested row, and the receive
// reports the bytes it wrote. A room smaller than the cut is refused.
TEST(SoftwareRegionOfInterest, CutHoldsEveryRowAndReportsItsLength) {
  CaptureCamera cam("usb:gsense4040:ROI2");
  const kvrx_handle_t h = cam.Handle();
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 100, 0, 64, 8), 0);
  const uint32_t size = cam.FrameSize();
  EXPECT_EQ(size, 1920u);
  const kvrxsim::FramePlan whole = cam.Frames().PlanNow();
  const std::vector<uint8_t> full = kvrxsim::BuildFrameBytes(whole, 0, 0);
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 2), 0);

  std::vector<uint8_t> small(1000);
  uint32_t smallLength = 1000;
  EXPECT_EQ(KVRXFrame_GetVideoFrame(h, small.data(), &smallLength, kLongTimeoutMs), -1);

  std::vector<uint8_t> frame(size + 64, 0xEE);
  uint32_t length = static_cast<uint32_t>(frame.size());
  ASSERT_EQ(KVRXFrame_GetVideoFrame(h, frame.data(), &length, kLongTimeoutMs), static_cast<int>(size));
  EXPECT_EQ(length, size);
  EXPECT_EQ(frame[size], 0xEE);
  const auto meta = ParseMeta(frame);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->FrameNumber, 0u);  // the refused receive left the frame in place
  EXPECT_EQ(meta->ImageStartColumn, 100u);
  EXPECT_EQ(meta->ImageStopColumn, 163u);
  constexpr uint32_t kLine = 4096 * 3 / 2;
  constexpr uint32_t kSegment = 64 * 3 / 2;
  for (uint32_t line = 0; line < 16; ++line) {  // rows 0..7, low line then high line
    const uint8_t* source = full.data() + kMetaBytes + line * kLine + 150;
    const uint8_t* cut = frame.data() + kMetaBytes + line * kSegment;
    EXPECT_TRUE(std::equal(cut, cut + kSegment, source)) << "line " << line;
  }
}

}  // namespace
