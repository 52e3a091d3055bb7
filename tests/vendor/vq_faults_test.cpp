#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

}  // namespace
