#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ByteOrder.h"
#include "Eventually.h"
#include "kvrxsim/SimVqCamera.h"
#include "TextConv.h"
#include "TestFiles.h"
#include "VqFixture.h"

namespace {

using kvrxsim::VqCall;
using vqtest::VqCameraTest;

class VqFaultsTest : public VqCameraTest {
 protected:
  // Opens camera 1 with a small window of 12-bit pixels; the frame size.
  int Prepare(kvrx_handle_t* pHandle) {
    *pHandle = Open(1);
    if (*pHandle < 0) return -1;
    EXPECT_EQ(KVRXFrame_SetImageArea(*pHandle, 0, 0, 32, 16), 0);
    EXPECT_EQ(KVRXFrame_SetPixelFormat(*pHandle, static_cast<KVRX_PIXEL_FORMAT>(16), 0), 0);
    return KVRXFrame_ComputeFrameSize(*pHandle);
  }
  static int Receive(kvrx_handle_t h, int size, uint32_t timeout = 5000) {
    std::vector<uint8_t> frame(size);
    uint32_t length = static_cast<uint32_t>(size);
    return KVRXFrame_GetVideoFrame(h, frame.data(), &length, timeout);
  }
};

TEST_F(VqFaultsTest, EachFailingCallOfTheOpenFailsItCleanly) {
  for (VqCall call : {VqCall::Initialize, VqCall::GetCameraInfo, VqCall::GetCameraFeatures, VqCall::SetStreamState}) {
    std::vector<device_info_t> list = List();
    ASSERT_EQ(list.size(), 2u);
    m_cameras[1]->FailCall(call);
    kvrx_handle_t h = -1;
    const int iOpen = KVRXCam_Open(&list[1], &h);
    if (call == VqCall::SetStreamState) {
      // The stop before the information is read is not needed for the open.
      EXPECT_GE(iOpen, 0);
      KVRXCam_Close(h);
    } else {
      EXPECT_LT(iOpen, 0) << static_cast<int>(call);
    }
    m_cameras[1]->ResetFaults();
    // Nothing is left behind: the camera opens again.
    kvrx_handle_t again = -1;
    ASSERT_GE(KVRXCam_Open(&list[1], &again), 0) << static_cast<int>(call);
    KVRXCam_Close(again);
  }
}

TEST_F(VqFaultsTest, EachFailingCallOfTheCaptureIsAFailure) {
  kvrx_handle_t h = -1;
  const int size = Prepare(&h);
  ASSERT_GT(size, 0);
  struct Case {
    VqCall call;
    uint32_t frames;
  };
  for (const Case c : {Case{VqCall::GetFeature, 0}, Case{VqCall::SetFeature, 0}, Case{VqCall::SetStreamState, 0},
                       Case{VqCall::SetFeature, 1}, Case{VqCall::SetCallback, 1}, Case{VqCall::SetStreamState, 1},
                       Case{VqCall::GetNextFrame, 1}}) {
    m_cameras[1]->FailCall(c.call);
    EXPECT_EQ(KVRXFrame_CaptureStart(h, c.frames), -1) << static_cast<int>(c.call) << " frames " << c.frames;
    m_cameras[1]->ResetFaults();
    KVRXFrame_CaptureAbort(h);
  }
  // Polling: one failed frame is tried again, two end the receive.
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
  m_cameras[1]->FailCall(VqCall::GetNextFrame, 1);
  EXPECT_EQ(Receive(h, size), size);
  m_cameras[1]->FailCall(VqCall::GetNextFrame, 2);
  EXPECT_LT(Receive(h, size), 0);
  m_cameras[1]->ResetFaults();
  // Nothing stale: the next frame after a failure is whole.
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
  EXPECT_EQ(Receive(h, size), size);
}

TEST_F(VqFaultsTest, FramesThatStopComingTimeOutOnTheTestClock) {
  kvrx_handle_t h = -1;
  const int size = Prepare(&h);
  ASSERT_GT(size, 0);
  for (uint32_t frames : {1u, 0u}) {
    m_cameras[1]->StopFrames(true);
    ASSERT_EQ(KVRXFrame_CaptureStart(h, frames), 0);
    EXPECT_LT(Receive(h, size, 2000), 0) << frames;
    m_cameras[1]->StopFrames(false);
    KVRXFrame_CaptureAbort(h);
  }
}

TEST_F(VqFaultsTest, AbortFromAnotherThreadEndsAWaitingReceive) {
  kvrx_handle_t h = -1;
  const int size = Prepare(&h);
  ASSERT_GT(size, 0);
  // Stopped first: the capture's trigger must not bring a frame before the abort.
  m_cameras[1]->StopFrames(true);
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
  std::atomic<int> result{1};
  std::thread receiver([&] { result = Receive(h, size, 60000); });
  // The abort reaches the camera while the receive waits; the virtual clock
  // moves only when both wait, so the receive cannot time out first.
  while (result == 1) {
    KVRXFrame_CaptureAbort(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  receiver.join();
  EXPECT_EQ(result, -1);
  m_cameras[1]->StopFrames(false);
}

TEST_F(VqFaultsTest, AWaitingPollingReceiveEndsAtItsTimeOutOrAnAbort) {
  kvrx_handle_t h = -1;
  const int size = Prepare(&h);
  ASSERT_GT(size, 0);
  // A 60 s frame period: a receive waiting inside the layer would sit out two
  // periods there, far past the receive's own time-out.
  ASSERT_EQ(KVRXCtrl_SetExposure(h, 60'000'000'000, 0, false), 0);
  m_cameras[1]->StopFrames(true);
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
  // The caller's time-out bounds the wait, not the layer's.
  uint64_t start = kvrx::Clock().NowMs();
  EXPECT_LT(Receive(h, size, 2000), 0);
  EXPECT_LT(kvrx::Clock().NowMs() - start, 2100u);
  start = kvrx::Clock().NowMs();
  std::atomic<int> result{1};
  std::thread receiver([&] { result = Receive(h, size, 30000); });
  while (result == 1) {
    KVRXFrame_CaptureAbort(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  receiver.join();
  EXPECT_EQ(result, -1);
  // Ended by the abort: neither the receive's time-out nor the layer's wait ran out.
  EXPECT_LT(kvrx::Clock().NowMs() - start, 30000u);
  m_cameras[1]->StopFrames(false);
  // The camera streams again after the abort.
  ASSERT_EQ(KVRXCtrl_SetExposure(h, 10'000'000, 0, false), 0);
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
  EXPECT_EQ(Receive(h, size), size);
}

TEST_F(VqFaultsTest, PolledFramesArriveWhenDueEachOnce) {
  kvrx_handle_t h = -1;
  const int size = Prepare(&h);
  ASSERT_GT(size, 0);
  ASSERT_EQ(KVRXCtrl_SetExposure(h, 100'000'000, 0, false), 0);
  const double period = m_cameras[1]->FramePeriodMs();
  ASSERT_NEAR(period, 100.0, 1.0);
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
  const uint64_t start = kvrx::Clock().NowMs();
  std::vector<uint8_t> frame(size);
  uint32_t previous = 0;
  for (uint32_t i = 1; i <= 10; ++i) {
    uint32_t length = static_cast<uint32_t>(size);
    ASSERT_EQ(KVRXFrame_GetVideoFrame(h, frame.data(), &length, 5000), size) << i;
    // Each frame is handed over within a polling step of its due time, not
    // after the time-out.
    const double elapsed = static_cast<double>(kvrx::Clock().NowMs() - start);
    EXPECT_GE(elapsed, i * period - 1) << i;
    EXPECT_LE(elapsed, i * period + 15) << i;
    const uint32_t number = kvrx::LoadLE32(frame.data() + 384 + PXL_DESC_FRAME_NUMBER);
    if (i > 1) {
      EXPECT_EQ(number, previous + 1) << i;
    }
    previous = number;
  }
  KVRXFrame_CaptureAbort(h);
}

TEST_F(VqFaultsTest, RemovalMidCaptureFailsTheReceiveAndTheCloseIsClean) {
  kvrx_handle_t h = -1;
  const int size = Prepare(&h);
  ASSERT_GT(size, 0);
  for (uint32_t frames : {0u, 1u}) {
    ASSERT_EQ(KVRXFrame_CaptureStart(h, frames), 0);
    ASSERT_EQ(Receive(h, size), size);
    if (frames == 1) break;
  }
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
  m_cameras[1]->Unplug();
  EXPECT_LT(Receive(h, size), 0);
  EXPECT_EQ(KVRXFrame_CaptureStart(h, 1), -1);
  Close(h);
}

TEST_F(VqFaultsTest, BadInputIsRefusedAndLeavesTheCameraAsItWas) {
  kvrx_handle_t h = -1;
  const int size = Prepare(&h);
  ASSERT_GT(size, 0);
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
  std::vector<uint8_t> none(8);
  uint32_t zero = 0;
  EXPECT_EQ(KVRXFrame_GetVideoFrame(h, none.data(), &zero, 5000), 0);
  for (uint32_t length : {1u, 1007u, 1008u}) {
    std::vector<uint8_t> frame(1008);
    uint32_t n = length;
    EXPECT_LT(KVRXFrame_GetVideoFrame(h, frame.data(), &n, 5000), 0) << length;
  }
  // A room that holds the header but not the pixels takes no frame.
  EXPECT_LT(Receive(h, size - 1), 0);
  EXPECT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
  EXPECT_EQ(Receive(h, size), size);
  KVRXFrame_CaptureAbort(h);

  m_cameras[1]->ClearVqTrace();
  m_cameras[1]->SetVqTraceEnabled(true);
  for (int format : {10, 21, 23, 42, 99, 0x7FFFFFFF}) {
    EXPECT_EQ(KVRXFrame_SetPixelFormat(h, static_cast<KVRX_PIXEL_FORMAT>(format), 0), -1) << format;
  }
  // Outside the table, or a pair the camera does not bin: no traffic at all.
  for (auto bin : std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {5, 5}, {1, 0x10001}, {0xFFFF, 1}}) {
    EXPECT_EQ(KVRXSensor_SetBinning(h, bin.first, bin.second), -1);
  }
  EXPECT_TRUE(m_cameras[1]->VqTrace().empty());
  uint8_t packet[4] = {0x63, 0, 0, 0};
  EXPECT_EQ(KVRXCmd_SendRaw(h, packet, 4), -1);
  EXPECT_EQ(KVRXCmd_SendRaw(h, packet, 0), -1);
  EXPECT_EQ(KVRXCmd_SendRaw(h, nullptr, 4), -1);
  EXPECT_TRUE(m_cameras[1]->VqTrace().empty());
  m_cameras[1]->SetVqTraceEnabled(false);
  EXPECT_EQ(KVRXFrame_ComputeFrameSize(h), size);
}

// Callback mode (single frames, one-frame streams) ends its wait on the ring
// at a stop or a removal, well within half a second of the test clock.
TEST_F(VqFaultsTest, StopAndRemovalEndCallbackWaitsAtOnce) {
  kvrx_handle_t h = -1;
  const int size = Prepare(&h);
  ASSERT_GT(size, 0);
  kvrx::test::TempDir dir;
  const std::wstring root = kvrx::Utf8ToWide(dir.Path().string());
  m_cameras[1]->StopFrames(true);
  // Until the test clock shows the other thread has waited a while.
  auto waited = [&](uint64_t since) {
    return kvrx::test::Eventually("a wait of 1 s on the test clock", [&] { return m_clock.NowMs() - since >= 1000; });
  };
  ASSERT_EQ(KVRXFrame_StreamInitialize(h, static_cast<uint32_t>(size), root.c_str(), L"vq"), 0);
  uint64_t start = m_clock.NowMs();
  ASSERT_EQ(KVRXFrame_StreamStart(h, 1, 0), 0);
  ASSERT_TRUE(waited(start));
  uint64_t t0 = 0;
  {
    const PatientWaits patient(m_clock);
    t0 = m_clock.NowMs();
    EXPECT_GE(KVRXFrame_StreamStop(h), 0);
    EXPECT_LT(m_clock.NowMs() - t0, 500u);
    ASSERT_EQ(KVRXFrame_StreamDeinitialize(h), 0);
  }

  ASSERT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
  std::atomic<int> result{1};
  start = m_clock.NowMs();
  std::thread receiver([&] { result = Receive(h, size, 60000); });
  EXPECT_TRUE(waited(start));
  t0 = m_clock.NowMs();
  m_cameras[1]->Unplug();
  receiver.join();
  EXPECT_LT(result, 0);
  EXPECT_LT(m_clock.NowMs() - t0, 500u);
  const PatientWaits patient(m_clock);
  t0 = m_clock.NowMs();
  Close(h);
  EXPECT_LT(m_clock.NowMs() - t0, 500u);
}

// A camera removed during a stream ends it as lost (-3), polled or through
// the callback ring.
TEST_F(VqFaultsTest, ARemovedCameraEndsItsStreamAsLost) {
  kvrx::test::TempDir dir;
  const std::wstring root = kvrx::Utf8ToWide(dir.Path().string());
  for (const uint32_t frames : {0u, 1u}) {
    SCOPED_TRACE("frames " + std::to_string(frames));
    // A fresh pair of cameras each time: a removal is for good.
    Load(kTwoCameras);
    kvrx_handle_t h = -1;
    const int size = Prepare(&h);
    ASSERT_GT(size, 0);
    ASSERT_EQ(KVRXFrame_StreamInitialize(h, static_cast<uint32_t>(size), root.c_str(), L"vq"), 0);
    if (frames == 1) m_cameras[1]->StopFrames(true);
    ASSERT_EQ(KVRXFrame_StreamStart(h, frames, 0), 0);
    kvrx_stream_stats_t stats{};
    if (frames == 0) {
      ASSERT_TRUE(kvrx::test::Eventually("two frames written", [&] {
        return KVRXFrame_StreamGetStatistics(h, &stats) == 0 && stats.uiDiskFramesWritten >= 2;
      }));
    }
    const uint64_t t0 = m_clock.NowMs();
    m_cameras[1]->Unplug();
    ASSERT_TRUE(kvrx::test::Eventually("the stream to end", [&] {
      return KVRXFrame_StreamGetStatistics(h, &stats) == 0 && stats.iStatus != KVRX_STREAM_STATUS_RUNNING;
    }));
    EXPECT_EQ(stats.iStatus, KVRX_STREAM_STATUS_CAMERA_LOST);
    EXPECT_LT(m_clock.NowMs() - t0, 500u);
    const PatientWaits patient(m_clock);
    KVRXFrame_StreamStop(h);
    EXPECT_EQ(KVRXFrame_StreamDeinitialize(h), 0);
    Close(h);
  }
}

// A reader that pauses meets what a camera's buffer gives it: the last few
// frames at once, the older ones lost, counted and their numbers skipped.
TEST_F(VqFaultsTest, APausedReaderAtAHundredFramesASecondLosesFramesCounted) {
  kvrx_handle_t h = -1;
  const int size = Prepare(&h);
  ASSERT_GT(size, 0);
  ASSERT_EQ(KVRXCtrl_SetExposure(h, 10'000'000, 0, false), 0);
  const double period = m_cameras[1]->FramePeriodMs();
  ASSERT_NEAR(period, 10.0, 0.1);
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
  std::vector<uint8_t> frame(static_cast<size_t>(size));
  auto receive = [&] {
    uint32_t length = static_cast<uint32_t>(size);
    EXPECT_EQ(KVRXFrame_GetVideoFrame(h, frame.data(), &length, 5000), size);
    return kvrx::LoadLE32(frame.data() + 384 + PXL_DESC_FRAME_NUMBER);
  };
  const uint32_t before = receive();
  EXPECT_EQ(m_cameras[1]->FramesLost(), 0u);
  m_clock.Advance(1000);
  const uint64_t resumed = m_clock.NowMs();
  std::vector<uint32_t> numbers;
  for (uint32_t i = 0; i < kvrxsim::SimVqCamera::kBufferFrames + 1; ++i) numbers.push_back(receive());
  const uint64_t lost = m_cameras[1]->FramesLost();
  // 100 frames fell due in the pause; the camera held the last of them.
  const uint64_t held = kvrxsim::SimVqCamera::kBufferFrames;
  EXPECT_GE(lost, 99 - held);
  EXPECT_LE(lost, 101 - held);
  EXPECT_EQ(numbers[0], before + 1 + lost);
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
  // The held frames came at once; the one after them at the camera's pace.
  EXPECT_LE(static_cast<double>(m_clock.NowMs() - resumed), 2 * period + 5);
  KVRXFrame_CaptureAbort(h);
}

}  // namespace
