/*
 * Checks triggering, auxiliary pins and the stopping of a waiting stream, with the test acting on
 * both sides: it calls the API on a handle and plays the outside world through the matching entry
 * in m_cameras. Trigger settings are made before capture start, which is where they take effect.
 * Exposure is timed on the fixture's clock, while short real sleeps let another thread reach its
 * wait first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <thread>
#include <vector>

#include "VqFixture.h"

namespace {

using vqtest::VqCameraTest;

// An external trigger set by the caller stays in force at capture start: the
// frame comes with the trigger's edge, not with a software trigger.
TEST_F(VqCameraTest, HardwareTriggerKeptAtCaptureStartAndAFrameComesWithItsEdge) {
  const kvrx_handle_t h = Open(1);
  ASSERT_GE(h, 0);
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 16, 8), 0);
  ASSERT_EQ(KVRXFrame_SetPixelFormat(h, static_cast<KVRX_PIXEL_FORMAT>(22), 0), 0);
  const int size = KVRXFrame_ComputeFrameSize(h);
  ASSERT_GT(size, 0);
  ext_trigger_info_t trigger{2, true, true};
  ASSERT_EQ(KVRXCtrl_SetExternalTriggerEnable(h, 1, &trigger), 0);
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
  // The 2 set in the trigger above must still be in force after capture start.
  EXPECT_EQ(m_cameras[1]->TriggerType(), 2u);
  std::vector<uint8_t> frame(size);
  uint32_t length = static_cast<uint32_t>(size);
  // No edge: no frame within the time-out.
  EXPECT_LT(KVRXFrame_GetVideoFrame(h, frame.data(), &length, 1000), 0);
  // The start value 1 is neither a frame size nor an error, so it cannot pass for a received
  // frame.
  std::atomic<int> result{1};
  std::thread receiver([&] {
    uint32_t n = static_cast<uint32_t>(size);
    // Success returns the frame's size in bytes, and the time-out case above a negative value. The
    // main thread leaves the frame buffer alone until the join.
    result = KVRXFrame_GetVideoFrame(h, frame.data(), &n, 60000);
  });
  // Gives the receiver real time to enter its wait, so that the edge meets a pending receive.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m_cameras[1]->FireHardwareTrigger();
  receiver.join();
  EXPECT_EQ(result, size);
  // Switched off, capture start goes back to the software trigger.
  trigger.bEnable = false;
  ASSERT_EQ(KVRXCtrl_SetExternalTriggerEnable(h, 1, &trigger), 0);
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
  // The earlier call was given this variable's address, so it is set again before reuse.
  length = static_cast<uint32_t>(size);
  EXPECT_EQ(KVRXFrame_GetVideoFrame(h, frame.data(), &length, 5000), size);
}

TEST_F(VqCameraTest, GpioPinsSetAndReadThroughTheAuxiliaryIo) {
  const kvrx_handle_t h = Open(0);
  ASSERT_GE(h, 0);
  // Both start as the opposite of the first expected values, so a read that wrote nothing would
  // fail the checks.
  KVRXAUXIO_DIR direction = KVRX_AUXIO_DIR_INPUT;
  KVRXAUXIO_STATE state = KVRX_AUXIO_STATE_CLEAR;
  // An output reads back the level it drives, high and low.
  for (const KVRXAUXIO_STATE level : {KVRX_AUXIO_STATE_SET, KVRX_AUXIO_STATE_CLEAR, KVRX_AUXIO_STATE_SET}) {
    ASSERT_EQ(KVRXAuxIO_SetPin(h, KVRX_AUXIO_2, KVRX_AUXIO_DIR_OUTPUT, level), 0);
    ASSERT_EQ(KVRXAuxIO_GetPin(h, KVRX_AUXIO_2, &direction, &state), 0);
    EXPECT_EQ(direction, KVRX_AUXIO_DIR_OUTPUT);
    EXPECT_EQ(state, level);
  }
  // An input reads the level on the pin.
  ASSERT_EQ(KVRXAuxIO_SetPin(h, KVRX_AUXIO_1, KVRX_AUXIO_DIR_INPUT, KVRX_AUXIO_STATE_CLEAR), 0);
  // Camera input 1 is the line behind KVRX_AUXIO_1; driving it both ways shows that the pin is
  // read afresh, not echoed from the state given to SetPin.
  m_cameras[0]->SetGpioInput(1, true);
  ASSERT_EQ(KVRXAuxIO_GetPin(h, KVRX_AUXIO_1, &direction, &state), 0);
  EXPECT_EQ(direction, KVRX_AUXIO_DIR_INPUT);
  EXPECT_EQ(state, KVRX_AUXIO_STATE_SET);
  m_cameras[0]->SetGpioInput(1, false);
  ASSERT_EQ(KVRXAuxIO_GetPin(h, KVRX_AUXIO_1, &direction, &state), 0);
  EXPECT_EQ(state, KVRX_AUXIO_STATE_CLEAR);
  ASSERT_EQ(KVRXAuxIO_SetExposureActiveType(h, KVRX_AUXIO_3, KVRX_AUXIO_EXPACTIVETYPE_0, true), 0);
  // Type 3 and false differ from what was set, so the checks pass only if the getter fills both
  // in.
  KVRXAUXIO_EXPACTIVETYPE type = KVRX_AUXIO_EXPACTIVETYPE_3;
  bool bHigh = false;
  ASSERT_EQ(KVRXAuxIO_GetExposureActiveType(h, KVRX_AUXIO_3, &type, &bHigh), 0);
  EXPECT_EQ(type, KVRX_AUXIO_EXPACTIVETYPE_0);
  EXPECT_TRUE(bHigh);
  // Type 1 is refused on the same pin that accepted type 0, and a pin value of 0x100 is refused as
  // well, both with -1.
  EXPECT_EQ(KVRXAuxIO_SetExposureActiveType(h, KVRX_AUXIO_3, KVRX_AUXIO_EXPACTIVETYPE_1, true), -1);
  EXPECT_EQ(KVRXAuxIO_SetPin(h, static_cast<KVRXAUXIO>(0x100), KVRX_AUXIO_DIR_OUTPUT, KVRX_AUXIO_STATE_SET), -1);
}

TEST_F(VqCameraTest, StreamStopWakesAReceiveWaitingForAFrame) {
  const kvrx_handle_t h = Open(1);
  ASSERT_GE(h, 0);
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 16, 8), 0);
  const int size = KVRXFrame_ComputeFrameSize(h);
  ASSERT_GT(size, 0);
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("vq_stream_stop_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::wstring root = folder.wstring();
  ASSERT_EQ(KVRXFrame_StreamInitialize(h, static_cast<uint32_t>(size), root.c_str(), L"vq"), 0);
  // With no frames coming from before the start, the stream has nothing to receive and the stop
  // must end a wait.
  m_cameras[1]->StopFrames(true);
  ASSERT_EQ(KVRXFrame_StreamStart(h, 0, 0), 0);
  // Leaves the stream real time to begin waiting; an immediate stop might come before any receive.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(KVRXFrame_StreamStop(h), 0);
  EXPECT_EQ(KVRXFrame_StreamDeinitialize(h), 0);
  m_cameras[1]->StopFrames(false);
  std::filesystem::remove_all(folder);
}

// A software-triggered frame is exposed after its trigger: it arrives when the
// exposure has run, on the test clock, not at once.
TEST_F(VqCameraTest, ASoftwareTriggeredFrameArrivesAfterItsExposure) {
  const kvrx_handle_t h = Open(1);
  ASSERT_GE(h, 0);
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 16, 8), 0);
  ASSERT_EQ(KVRXCtrl_SetExposure(h, 3'000'000'000ull, 0, false), 0);
  const int size = KVRXFrame_ComputeFrameSize(h);
  ASSERT_GT(size, 0);
  std::vector<uint8_t> frame(static_cast<size_t>(size));
  // The clock is read before capture start, so the interval covers the trigger as well as the
  // exposure.
  const uint64_t start = m_clock.NowMs();
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
  uint32_t length = static_cast<uint32_t>(size);
  // The 10000 ms time-out exceeds the exposure of 3'000'000'000 ns, which is 3000 ms, so the
  // receive can outlast it.
  ASSERT_EQ(KVRXFrame_GetVideoFrame(h, frame.data(), &length, 10000), size);
  const uint64_t elapsed = m_clock.NowMs() - start;
  EXPECT_GE(elapsed, 3000u);
  // The frame may come at most just under 500 ms after the exposure ends, which also catches a
  // second exposure being waited for.
  EXPECT_LT(elapsed, 3500u);
}

}  // namespace
