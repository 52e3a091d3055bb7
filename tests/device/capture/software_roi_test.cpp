// The GSENSE4040's software region of interest through the C API: the camera
// reads whole rows, the library cuts the requested columns out of them. Each
// cut is compared with a full-width capture of the same simulated scene.
// (Run under the asan and tsan presets as well: an area changing while
// another thread receives must neither race nor touch a freed buffer.)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "CQORCamDevice.h"
#include "CaptureCamera.h"

namespace {

using captest::CaptureCamera;
using captest::ParseMeta;

constexpr uint32_t kWidth = 4096;
constexpr uint32_t kMetaBytes = 384;
constexpr uint32_t kLineBytes = kWidth * 3 / 2;  // 12-bit pixels, two in three bytes
constexpr uint32_t kFirstRow = 20;
constexpr uint32_t kRows = 6;
constexpr uint32_t kLines = kRows * 2;  // a low-gain and a high-gain line per row
constexpr uint32_t kTimeoutMs = 6000;

struct Area {
  uint32_t column, row, width, height;
};

// One frame of the area through the receive entry, from a capture of its own.
std::vector<uint8_t> CaptureOne(CaptureCamera& cam, const Area& a) {
  const kvrx_handle_t h = cam.Handle();
  EXPECT_EQ(KVRXFrame_SetImageArea(h, a.column, a.row, a.width, a.height), 0);
  EXPECT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
  int result = 0;
  std::vector<uint8_t> frame = cam.Receive(&result, kTimeoutMs);
  EXPECT_GT(result, 0);
  KVRXFrame_CaptureStop(h);
  return frame;
}

// Two full-width frames in a row: the simulated scene alternates between
// even and odd frame numbers, so a cut is compared with the one of its parity.
struct FullFrames {
  std::vector<uint8_t> frames[2];
};
FullFrames CaptureFull(CaptureCamera& cam) {
  const kvrx_handle_t h = cam.Handle();
  EXPECT_EQ(KVRXFrame_SetImageArea(h, 0, kFirstRow, kWidth, kRows), 0);
  EXPECT_EQ(KVRXFrame_CaptureStart(h, 2), 0);
  FullFrames full;
  for (int i = 0; i < 2; ++i) {
    int result = 0;
    std::vector<uint8_t> frame = cam.Receive(&result, kTimeoutMs);
    EXPECT_GT(result, 0);
    const auto meta = ParseMeta(frame);
    if (meta != nullptr) full.frames[meta->FrameNumber & 1] = std::move(frame);
  }
  KVRXFrame_CaptureStop(h);
  return full;
}

// The cut holds, line by line, exactly the requested columns of the full frame.
void ExpectCutOf(const FullFrames& fulls, const std::vector<uint8_t>& cut, const Area& a) {
  const auto meta = ParseMeta(cut);
  ASSERT_NE(meta, nullptr);
  const std::vector<uint8_t>& full = fulls.frames[meta->FrameNumber & 1];
  const uint32_t segment = a.width * 3 / 2;
  ASSERT_EQ(cut.size(), kMetaBytes + size_t{kLines} * segment);
  ASSERT_EQ(full.size(), kMetaBytes + size_t{kLines} * kLineBytes);
  for (uint32_t line = 0; line < kLines; ++line) {
    const uint8_t* source = full.data() + kMetaBytes + line * kLineBytes + a.column * 3 / 2;
    const uint8_t* got = cut.data() + kMetaBytes + line * segment;
    EXPECT_TRUE(std::equal(got, got + segment, source)) << "line " << line << " of " << a.column << "+" << a.width;
  }
  EXPECT_EQ(meta->ImageStartColumn, a.column);
  EXPECT_EQ(meta->ImageStopColumn, a.column + a.width - 1);
  EXPECT_EQ(meta->ImageStartRow, a.row);
  EXPECT_EQ(meta->ImageStopRow, a.row + a.height - 1);
}

TEST(SoftwareROICapture, CutsAreTheRequestedPixelsOfTheFullFrame) {
  CaptureCamera cam("usb:gsense4040:SROI1");
  const FullFrames full = CaptureFull(cam);
  // The first and last columns, a narrow cut, one inside.
  const Area cuts[] = {{0, kFirstRow, 64, kRows},
                       {kWidth - 2, kFirstRow, 2, kRows},
                       {1000, kFirstRow, 512, kRows},
                       {2, kFirstRow, kWidth - 4, kRows}};
  for (const Area& a : cuts) {
    SCOPED_TRACE(a.column);
    const std::vector<uint8_t> cut = CaptureOne(cam, a);
    ExpectCutOf(full, cut, a);
  }
}

TEST(SoftwareROICapture, OddColumnsAreRefusedAndTheNextValidRequestWorks) {
  CaptureCamera cam("usb:gsense4040:SROI2");
  const kvrx_handle_t h = cam.Handle();
  const FullFrames full = CaptureFull(cam);
  const Area before{100, kFirstRow, 64, kRows};
  ASSERT_EQ(KVRXFrame_SetImageArea(h, before.column, before.row, before.width, before.height), 0);
  const int sizeBefore = KVRXFrame_ComputeFrameSize(h);

  {
    captest::LogWatch log;
    EXPECT_EQ(KVRXFrame_SetImageArea(h, 101, 0, 64, 8), -1);
    EXPECT_TRUE(
        log.Has("CROIProcessor::CheckROIArea: ROI Must be on 2 pixel boundaries: ColOffset= 101, ImageWidth= 64"));
  }
  EXPECT_EQ(KVRXFrame_SetImageArea(h, 100, 0, 63, 8), -1);
  // Both refusals left the area, and the frame, as they were.
  uint32_t column = 0, row = 0, width = 0, height = 0;
  ASSERT_EQ(KVRXFrame_GetImageArea(h, &column, &row, &width, &height), 0);
  EXPECT_EQ(column, before.column);
  EXPECT_EQ(row, before.row);
  EXPECT_EQ(width, before.width);
  EXPECT_EQ(height, before.height);
  EXPECT_EQ(KVRXFrame_ComputeFrameSize(h), sizeBefore);
  ExpectCutOf(full, CaptureOne(cam, before), before);

  const Area next{2048, kFirstRow, 200, kRows};
  ExpectCutOf(full, CaptureOne(cam, next), next);
}

// After a cut the full-frame buffer holds whole rows; an area changed back to
// full width without the frame size computed again makes the camera send
// those whole rows to a caller whose buffer was sized for the cut. The receive
// refuses rather than write past that buffer.
TEST(SoftwareROICapture, AReceiveNeverWritesPastTheRoomItWasGiven) {
  CaptureCamera cam("usb:gsense4040:SROI4");
  const kvrx_handle_t h = cam.Handle();
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 100, kFirstRow, 64, kRows), 0);
  const uint32_t cutSize = cam.FrameSize();
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, kFirstRow, kWidth, kRows), 0);
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 2), 0);
  std::vector<uint8_t> small(cutSize + 64, 0xEE);
  uint32_t length = cutSize;
  EXPECT_LT(KVRXFrame_GetVideoFrame(h, small.data(), &length, kTimeoutMs), 0);
  EXPECT_TRUE(std::all_of(small.begin() + cutSize, small.end(), [](uint8_t b) { return b == 0xEE; }));
  // With the frame size computed again the whole frame comes.
  int result = 0;
  const std::vector<uint8_t> frame = cam.Receive(&result, kTimeoutMs);
  EXPECT_EQ(result, static_cast<int>(kMetaBytes + kLines * kLineBytes));
  KVRXFrame_CaptureStop(h);
}

// One thread changes the image area (cut, full width, other rows) and has the
// frame size computed again, which resizes the full-frame buffer; the other
// receives meanwhile into a buffer large enough for any of the areas.
// Receives fail while frames of another area arrive; none may write past the
// buffer, and a capture started afterwards is whole again.
TEST(SoftwareROICapture, AreaChangesWhileAnotherThreadReceives) {
  CaptureCamera cam("usb:gsense4040:SROI3");
  const kvrx_handle_t h = cam.Handle();
  const Area areas[] = {{100, 0, 64, 4}, {0, 0, kWidth, 4}, {512, 8, 1024, 2}, {0, 4, kWidth, 8}, {6, 0, 8, 8}};
  const size_t room = kMetaBytes + size_t{kLineBytes} * 2 * 8;
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, kWidth, 4), 0);
  ASSERT_GT(KVRXFrame_ComputeFrameSize(h), 0);
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> received{0};
  std::thread receiver([&] {
    std::vector<uint8_t> frame(room + 64, 0xEE);
    while (!stop.load()) {
      uint32_t length = static_cast<uint32_t>(room);
      const int result = KVRXFrame_GetVideoFrame(h, frame.data(), &length, 200);
      // Whole frames, or frames of an area no longer asked for: both reached data.
      if (result > 0 || result == CQORCamDevice::RECV_FRAME_BROKEN) received.fetch_add(1);
      if (result > 0) {
        EXPECT_LE(length, room);
      }
      EXPECT_EQ(frame[room], 0xEE);
    }
  });
  // A call may find the device reserved by the receive for longer than the
  // reservation wait on the test clock: it fails, and the next one goes on.
  int changed = 0;
  for (int round = 0; round < 20; ++round) {
    const Area& a = areas[round % std::size(areas)];
    if (KVRXFrame_SetImageArea(h, a.column, a.row, a.width, a.height) == 0) ++changed;
    KVRXFrame_ComputeFrameSize(h);
    cam.Clock().Inner().SleepMs(5);
  }
  // Let the receiver finish at least one receive that reached frame data.
  EXPECT_TRUE(kvrx::test::Eventually("a receive that reached frame data", [&] { return received.load() > 0; }));
  stop.store(true);
  receiver.join();
  KVRXFrame_CaptureStop(h);
  EXPECT_GT(changed, 0);
  EXPECT_GT(received.load(), 0);

  const FullFrames full = CaptureFull(cam);
  const Area last{300, kFirstRow, 100, kRows};
  ExpectCutOf(full, CaptureOne(cam, last), last);
}

}  // namespace
