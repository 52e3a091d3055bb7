/*
 * Drives the frame API against the fixture's simulated cameras and checks streaming to disk and
 * frame stacking from end to end. The handle from Open(n) is paired with m_cameras[n], through
 * which a test holds back frames or asks what was sent. Streaming runs in a fixed order: set the
 * frame geometry, compute the frame size, initialise with that size, start, poll the statistics,
 * stop, deinitialise. Expected results come from the camera's own account of its frames and
 * pixels, not from stored images.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "ByteOrder.h"
#include "Eventually.h"
#include "TextConv.h"
#include "VqFixture.h"

namespace {

using vqtest::VqCameraTest;

// A 384-byte block and then a 624-byte descriptor precede the pixels, 1008 bytes in all, so
// descriptor fields are read at 384 plus their offset.
constexpr uint32_t kHeader = 384 + 624;

TEST_F(VqCameraTest, HundredFramesStreamToDiskEachWithBlockAndDescriptor) {
  const kvrx_handle_t h = Open(1);
  ASSERT_GE(h, 0);
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 64, 32), 0);
  ASSERT_EQ(KVRXFrame_SetPixelFormat(h, static_cast<KVRX_PIXEL_FORMAT>(5), 0), 0);
  ASSERT_EQ(KVRXCtrl_SetExposure(h, 1'000'000, 0, false), 0);
  const int size = KVRXFrame_ComputeFrameSize(h);
  // 64 * 32 pixels at 10 bits make 2560 bytes, and with the 1008 header bytes the frame is 3568.
  ASSERT_EQ(size, static_cast<int>(64 * 32 * 10 / 8 + kHeader));
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("vq_stream_" + std::to_string(::getpid()));
  // The walk below counts every regular file under root, so leftovers from an earlier run with the
  // same process id must go first.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  const std::wstring wroot = kvrx::Utf8ToWide(root.string());
  ASSERT_EQ(KVRXFrame_StreamInitialize(h, static_cast<uint32_t>(size), wroot.c_str(), L"vq"), 0);
  ASSERT_EQ(KVRXFrame_StreamStart(h, 100, 0), 0);
  kvrx_stream_stats_t stats{};
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(KVRXFrame_StreamGetStatistics(h, &stats), 0);
    // A negative status ends the polling early; the count check after the stop then reports the
    // failure.
    if (stats.uiDiskFramesWritten >= 100 || stats.iStatus < 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(KVRXFrame_StreamStop(h), 0);
  EXPECT_EQ(stats.uiDiskFramesWritten, 100u);
  EXPECT_EQ(stats.uiNumFramesDropped, 0u);
  EXPECT_EQ(stats.uiStreamControlReg, 0u);
  ASSERT_EQ(KVRXFrame_StreamDeinitialize(h), 0);

  std::vector<uint32_t> numbers;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The size must be asserted before the fixed-offset reads below, which would run past the end
    // of a short file.
    ASSERT_GE(bytes.size(), static_cast<size_t>(size)) << entry.path();
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "Meta");
    // The leading block is read big-endian, while the descriptor from byte 384 on is
    // little-endian.
    EXPECT_EQ(kvrx::LoadBE16(bytes.data() + 6), 4u);
    EXPECT_EQ(kvrx::LoadLE32(bytes.data() + 384), 624u);
    numbers.push_back(kvrx::LoadLE32(bytes.data() + 384 + PXL_DESC_FRAME_NUMBER));
  }
  // Directory iteration has no defined order, so the numbers are sorted before gaps are measured.
  std::sort(numbers.begin(), numbers.end());
  ASSERT_EQ(numbers.size(), 100u);
  // On the test clock a reader the machine holds back meets what a real
  // camera's buffer gives a late reader: older frames lost, counted by the
  // camera. Every gap in the numbers must be one of those, none the host's.
  uint64_t skipped = 0;
  for (size_t i = 1; i < numbers.size(); ++i) {
    // Strictly rising numbers rule out duplicates and keep the unsigned subtraction below from
    // wrapping. Numbers 7 and then 10 add 10 - 7 - 1 = 2 skipped frames.
    ASSERT_GT(numbers[i], numbers[i - 1]);
    skipped += numbers[i] - numbers[i - 1] - 1;
  }
  // An upper bound, not equality: frames lost before the first stored number or after the last
  // leave no gap here.
  EXPECT_LE(skipped, m_cameras[1]->FramesLost());
  std::filesystem::remove_all(root);
}

TEST_F(VqCameraTest, FramesStackToTheAverageOfThePixelsSent) {
  const kvrx_handle_t h = Open(0);
  ASSERT_GE(h, 0);
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 10, 6, 24, 12), 0);
  ASSERT_EQ(KVRXFrame_SetPixelFormat(h, static_cast<KVRX_PIXEL_FORMAT>(16), 0), 0);
  const int size = KVRXFrame_ComputeFrameSize(h);
  ASSERT_GT(size, 0);
  ASSERT_EQ(KVRXAlgo_StackInitialize(h), 0);
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
  std::vector<uint32_t> numbers;
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> frame(size);
    uint32_t length = static_cast<uint32_t>(size);
    ASSERT_EQ(KVRXAlgo_StackNextFrame(h, frame.data(), &length, 5000), 0);
    // The frame numbers are kept so that the expected pixels of exactly these four frames can be
    // recomputed later.
    numbers.push_back(kvrx::LoadLE32(frame.data() + 384 + PXL_DESC_FRAME_NUMBER));
  }
  uint16_t* pLow = nullptr;
  uint16_t* pHigh = nullptr;
  uint32_t pixels = 0;
  ASSERT_EQ(KVRXAlgo_StackFinish(h, &pLow, &pHigh, &pixels, nullptr, nullptr), 0);
  ASSERT_EQ(pixels, 24u * 12u);
  ASSERT_NE(pLow, nullptr);
  for (uint32_t y = 0; y < 12; ++y) {
    for (uint32_t x = 0; x < 24; ++x) {
      uint32_t sum = 0;
      for (uint32_t n : numbers) sum += m_cameras[0]->PixelValue(n, 0, x, y);
      // The average is truncated: values 5, 5, 6 and 6 sum to 22 and give 5. Coordinates count
      // from the corner of the image area, without the 10 and 6 offsets.
      ASSERT_EQ(pLow[y * 24 + x], sum / 4) << x << "," << y;
    }
  }
  KVRXAlgo_StackDeinitialize(h);
}

// Polling mode: the stream waits for frames outside the vendor call. A camera
// that stalls past the pipe's time-out keeps the stream running, and the
// stream's stop, during a long exposure, ends it at once as a clean end, not
// as a failed receive. All on the test clock.
TEST_F(VqCameraTest, PolledStreamSurvivesAStallAndStopsCleanlyDuringALongExposure) {
  const kvrx_handle_t h = Open(1);
  ASSERT_GE(h, 0);
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 16, 8), 0);
  ASSERT_EQ(KVRXCtrl_SetExposure(h, 1'000'000, 0, false), 0);
  const int size = KVRXFrame_ComputeFrameSize(h);
  ASSERT_GT(size, 0);
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("vq_stream_stall_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  const std::wstring wroot = kvrx::Utf8ToWide(root.string());
  kvrx_stream_stats_t stats{};
  // Polls of the stream's statistics until done says so.
  auto waitFor = [&](const std::function<bool()>& done) {
    return kvrx::test::Eventually("the stream's statistics", [&] {
      // The statistics are refreshed before done runs, so its test of stats sees current values.
      // EXPECT is used because ASSERT cannot return from a lambda that yields bool.
      EXPECT_EQ(KVRXFrame_StreamGetStatistics(h, &stats), 0);
      return done();
    });
  };

  ASSERT_EQ(KVRXFrame_StreamInitialize(h, static_cast<uint32_t>(size), wroot.c_str(), L"vq"), 0);
  // Frames are held back before the start, so none can slip through and spoil the zero count
  // checked after the stall.
  m_cameras[1]->StopFrames(true);
  ASSERT_EQ(KVRXFrame_StreamStart(h, 0, 0), 0);
  const uint64_t stalledAt = m_clock.NowMs();
  // The wait also ends if the status leaves 1, so a stream that dies early fails at the next check
  // rather than after the full 25 s.
  EXPECT_TRUE(waitFor([&] { return m_clock.NowMs() - stalledAt > 25'000 || stats.iStatus != 1; }));
  EXPECT_EQ(stats.iStatus, KVRX_STREAM_STATUS_RUNNING) << "the stall ended the stream";
  EXPECT_EQ(stats.uiDiskFramesWritten, 0u);
  m_cameras[1]->StopFrames(false);
  EXPECT_TRUE(waitFor([&] { return stats.uiDiskFramesWritten >= 5 || stats.iStatus != 1; }));
  EXPECT_GE(stats.uiDiskFramesWritten, 5u);
  ASSERT_EQ(KVRXFrame_StreamStop(h), 0);
  ASSERT_EQ(KVRXFrame_StreamDeinitialize(h), 0);

  // A 60 s exposure: the stop comes while the stream waits for its first frame.
  ASSERT_EQ(KVRXCtrl_SetExposure(h, 60'000'000'000ull, 0, false), 0);
  ASSERT_EQ(KVRXFrame_StreamInitialize(h, static_cast<uint32_t>(size), wroot.c_str(), L"vq"), 0);
  ASSERT_EQ(KVRXFrame_StreamStart(h, 0, 0), 0);
  const uint64_t startedAt = m_clock.NowMs();
  // Five of the 60 seconds pass on the test clock, leaving the stop to land well inside the
  // exposure.
  EXPECT_TRUE(waitFor([&] { return m_clock.NowMs() - startedAt > 5'000; }));
  {
    const PatientWaits patient(m_clock);
    const uint64_t stopAt = m_clock.NowMs();
    ASSERT_EQ(KVRXFrame_StreamStop(h), 0);
    // About 55 s of exposure remain, so a stop that waited for the frame would exceed this limit.
    EXPECT_LT(m_clock.NowMs() - stopAt, 1'000u);
  }
  ASSERT_EQ(KVRXFrame_StreamGetStatistics(h, &stats), 0);
  EXPECT_EQ(stats.iStatus, KVRX_STREAM_STATUS_ENDED);
  // The earlier run wrote at least five frames, so zero also shows that the count started afresh
  // with the second run.
  EXPECT_EQ(stats.uiDiskFramesWritten, 0u);
  ASSERT_EQ(KVRXFrame_StreamDeinitialize(h), 0);
  std::filesystem::remove_all(root);
}

}  // namespace
