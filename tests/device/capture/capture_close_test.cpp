// Closing a camera while another thread waits on it, and the polling receive.
// (Run under the asan and tsan presets as well: the point is that nothing
// touches the closed camera or its wait object after it is gone.)
#include <gtest/gtest.h>

#include <thread>

#include "CaptureCamera.h"

namespace {

using captest::CaptureCamera;
using captest::ParseMeta;

constexpr uint32_t kPollWaitMs = 50;
constexpr uint32_t kArrivalStepMs = 3;  // the released wait's steps

// The wait of a raw-frame receive holds the wait object, not the
// camera: close cancels the wait, deletes the camera, and the receive finds
// the device gone.
TEST(CloseDuringReceive, ReleasedWaitEndsWithoutTouchingTheClosedCamera) {
  CaptureCamera cam("usb:gsense4040:CL1");
  const kvrx_handle_t h = cam.Handle();
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 4096, 8), 0);
  const uint32_t size = cam.FrameSize();
  ASSERT_EQ(KVRXCtrl_SetExposure(h, 20000000000ull, 0, false), 0);  // the frame is far off
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
  cam.Clock().SetGate(kArrivalStepMs, true);

  std::vector<uint8_t> frame(size);
  uint32_t length = size;
  int result = 0;
  std::thread receiver([&] { result = KVRXFrame_GetVideoFrame(h, frame.data(), &length, 5000); });
  const bool bGated = cam.Clock().AwaitGated();
  cam.Close();
  receiver.join();
  ASSERT_TRUE(bGated) << "the receive never reached its released wait";
  EXPECT_EQ(result, -1);
  EXPECT_EQ(KVRXFrame_CaptureStart(h, 1), -1);  // the handle names nothing now

  // The camera is free for a new open.
  device_info_t records[2] = {};
  uint32_t count = 2;
  ASSERT_EQ(KVRXCam_GetCameraList(records, &count), 1);
  kvrx_handle_t again = -1;
  ASSERT_GE(KVRXCam_Open(&records[0], &again), 0);
  EXPECT_NE(again, h);
  EXPECT_EQ(KVRXCam_Close(again), 0);
}

// The same for the polling receive, caught between two polls.
TEST(CloseDuringReceive, PollingReceiveEndsWhenTheCameraIsClosed) {
  CaptureCamera cam("usb:gsense400:CL2");
  const kvrx_handle_t h = cam.Handle();
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 2048, 4), 0);
  const uint32_t size = cam.FrameSize();
  cam.Clock().SetGate(kPollWaitMs, true);

  std::vector<uint8_t> frame(size);
  uint32_t length = size;
  int result = 0;
  std::thread receiver([&] { result = KVRXFrame_GetVideoFrameExt(h, frame.data(), &length); });
  const bool bGated = cam.Clock().AwaitGated();
  cam.Close();
  receiver.join();
  ASSERT_TRUE(bGated) << "the poll never reached its wait";
  EXPECT_EQ(result, -1);
}

// Several receivers at once, one closing thread.
TEST(CloseDuringReceive, ManyWaitersOneClose) {
  CaptureCamera cam("usb:gsense400:CL3");
  const kvrx_handle_t h = cam.Handle();
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 2048, 4), 0);
  const uint32_t size = cam.FrameSize();
  cam.Clock().SetGate(kArrivalStepMs, true);
  constexpr int kReceivers = 3;
  std::vector<std::vector<uint8_t>> frames(kReceivers, std::vector<uint8_t>(size));
  std::vector<uint32_t> lengths(kReceivers, size);
  std::vector<int> results(kReceivers, 0);
  std::vector<std::thread> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    receivers.emplace_back([&, i] { results[i] = KVRXFrame_GetVideoFrame(h, frames[i].data(), &lengths[i], 5000); });
  }
  const bool bGated = cam.Clock().AwaitGated(kReceivers);
  cam.Close();
  for (auto& t : receivers) t.join();
  ASSERT_TRUE(bGated) << "not every receive reached its released wait";
  for (int i = 0; i < kReceivers; ++i) EXPECT_EQ(results[i], -1) << i;
}

// The polling receive returns frames on USB (whose transport reports success
// as 0 with the bytes in the length) ...
TEST(PollingReceive, ReturnsTheFramesBytes) {
  CaptureCamera cam("usb:gsense4040:PX1");
  const kvrx_handle_t h = cam.Handle();
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 4096, 8), 0);
  const uint32_t size = cam.FrameSize();
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 2), 0);
  for (uint32_t i = 0; i < 2; ++i) {
    std::vector<uint8_t> frame(size);
    uint32_t length = size;
    EXPECT_EQ(KVRXFrame_GetVideoFrameExt(h, frame.data(), &length), static_cast<int>(size));
    EXPECT_EQ(length, size);
    const auto meta = ParseMeta(frame);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->FrameNumber, i);
  }
  // ... and checks its arguments before it touches the device.
  uint32_t zero = 0;
  uint8_t byte = 0;
  EXPECT_EQ(KVRXFrame_GetVideoFrameExt(h, &byte, &zero), 0);
  EXPECT_EQ(KVRXFrame_GetVideoFrameExt(h, nullptr, &zero), -1);
  EXPECT_EQ(KVRXFrame_GetVideoFrameExt(h, &byte, nullptr), -1);
}

// An abort between two polls ends the polling receive with 0.
TEST(PollingReceive, AbortCancelsTheWait) {
  CaptureCamera cam("usb:gsense400:PX2");
  const kvrx_handle_t h = cam.Handle();
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 2048, 4), 0);
  const uint32_t size = cam.FrameSize();
  cam.Clock().SetGate(kPollWaitMs);
  std::vector<uint8_t> frame(size);
  uint32_t length = size;
  int result = -5;
  std::thread receiver([&] { result = KVRXFrame_GetVideoFrameExt(h, frame.data(), &length); });
  ASSERT_TRUE(cam.Clock().AwaitGated());
  EXPECT_EQ(KVRXFrame_CaptureAbort(h), 0);
  receiver.join();
  EXPECT_EQ(result, 0);
}

}  // namespace
