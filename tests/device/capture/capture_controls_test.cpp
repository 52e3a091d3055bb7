// The capture controls on the wire and in effect: external triggers and the
// pipe time-out, frame acknowledgement, thumbnails, image-data enable, burst
// mode, training and the frame-buffer bypass; and the receive entries' checks.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "CaptureCamera.h"
#include "Eventually.h"

namespace {

using captest::CaptureCamera;
using captest::ParseMeta;

constexpr uint8_t kControl = 0x09;
constexpr uint8_t kTest = 0x0C;
constexpr uint8_t kFrameCount = 0x0E;
constexpr uint8_t kFrameAck = 0x6C;

using kvrx::test::Eventually;

struct TriggerCase {
  uint32_t type;
  bool single;
  uint32_t control;     // CONTROL bits 0x80000006 after the set
  uint32_t exposeCtrl;  // TEST bit 0x40 after the set
  uint32_t readBackType;
};

class TriggerTypes : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(TriggerTypes, ProgramTheirBitsAndReadBack) {
  const TriggerCase& c = GetParam();
  CaptureCamera cam("usb:gsense4040:TT1");
  const kvrx_handle_t h = cam.Handle();
  ext_trigger_info_t info{c.type, c.single, true};
  cam.ClearTrace();
  ASSERT_EQ(KVRXCtrl_SetExternalTriggerEnable(h, 7, &info), 0);
  EXPECT_EQ(cam.Core().FpgaRegister(kControl) & 0x80000006u, c.control);
  EXPECT_EQ(cam.Core().FpgaRegister(kTest) & 0x40u, c.exposeCtrl);
  EXPECT_EQ(cam.WritesTo(kFrameCount), std::vector<uint32_t>{7});
  ext_trigger_info_t back{99, false, false};
  ASSERT_EQ(KVRXCtrl_GetExternalTriggerEnable(h, &back), 0);
  EXPECT_TRUE(back.bEnable);
  EXPECT_EQ(back.bSingleFramePerTrigger, c.single);
  EXPECT_EQ(back.eTriggerType, c.readBackType);
}

INSTANTIATE_TEST_SUITE_P(Types, TriggerTypes,
                         ::testing::Values(TriggerCase{0, false, 0x2, 0, 0}, TriggerCase{1, true, 0x80000006u, 0, 1},
                                           TriggerCase{2, false, 0x2, 0x40, 2}, TriggerCase{3, false, 0x6, 0x40, 3},
                                           // Unknown types work as type 0.
                                           TriggerCase{7, true, 0x80000002u, 0, 0}),
                         [](const ::testing::TestParamInfo<TriggerCase>& test) {
                           return "Type" + std::to_string(test.param.type);
                         });

// Re-enabling turns the trigger off first; the pipe time-out follows the
// trigger: 1,000 ms while it is on, 10,000 ms again when it is off.
TEST(ExternalTrigger, ReEnableClearsFirstAndTheTimeOutFollows) {
  CaptureCamera cam("usb:gsense4040:TR1");
  const kvrx_handle_t h = cam.Handle();
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 4096, 4), 0);
  ext_trigger_info_t info{1, false, true};
  ASSERT_EQ(KVRXCtrl_SetExternalTriggerEnable(h, 1, &info), 0);
  cam.ClearTrace();
  info.eTriggerType = 0;
  ASSERT_EQ(KVRXCtrl_SetExternalTriggerEnable(h, 1, &info), 0);
  const std::vector<uint32_t> control = cam.WritesTo(kControl);
  ASSERT_EQ(control.size(), 2u);
  EXPECT_EQ(control[0] & 0x6u, 0x4u);  // off, the old direction still set
  EXPECT_EQ(control[1] & 0x6u, 0x2u);  // on with the new type

  // No trigger, no frame: the receive gives up after its own time-out; the
  // pipe time-out it would read with is the trigger's.
  captest::LogWatch log;
  int result = 0;
  uint64_t start = kvrx::Clock().NowMs();
  cam.Receive(&result);
  EXPECT_EQ(result, -2);
  uint64_t elapsed = kvrx::Clock().NowMs() - start;
  EXPECT_GE(elapsed, 100u);
  EXPECT_LT(elapsed, 1000u);
  EXPECT_TRUE(log.Has("FSTATIC_DoReceiveRawFrame: ENTERED: Pipe Transfer Timeout= 1000\n"));

  info.bEnable = false;
  ASSERT_EQ(KVRXCtrl_SetExternalTriggerEnable(h, 1, &info), 0);
  cam.Frames().LoseNextFrame();
  EXPECT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
  start = kvrx::Clock().NowMs();
  cam.Receive(&result);
  EXPECT_EQ(result, -2);
  EXPECT_LT(kvrx::Clock().NowMs() - start, 1000u);
  EXPECT_TRUE(log.Has("FSTATIC_DoReceiveRawFrame: ENTERED: Pipe Transfer Timeout= 10000\n"));
}

// Each trigger gives one frame in single-frame mode, the frame count otherwise;
// with exposure control the trigger pulse times the exposure.
TEST(ExternalTrigger, TriggersStartFrames) {
  CaptureCamera cam("usb:gsense4040:TR2");
  const kvrx_handle_t h = cam.Handle();
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 4096, 4), 0);
  ext_trigger_info_t info{1, true, true};
  ASSERT_EQ(KVRXCtrl_SetExternalTriggerEnable(h, 3, &info), 0);
  int result = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(cam.Frames().FireTrigger());
    const auto frame = cam.Receive(&result);
    ASSERT_GT(result, 0);
    EXPECT_EQ(ParseMeta(frame)->FrameNumber, static_cast<uint32_t>(i));
  }
  EXPECT_EQ(cam.Frames().FramesSent(), 2u);

  info = ext_trigger_info_t{2, false, true};  // a burst of the count, exposure by pulse
  ASSERT_EQ(KVRXCtrl_SetExternalTriggerEnable(h, 3, &info), 0);
  const uint64_t start = kvrx::Clock().NowMs();
  ASSERT_TRUE(cam.Frames().FireTrigger(250));
  for (int i = 0; i < 3; ++i) {
    cam.Receive(&result, 1000);
    ASSERT_GT(result, 0) << i;
    if (i == 0) {
      EXPECT_GE(kvrx::Clock().NowMs() - start, 250u);
    }
  }
  EXPECT_EQ(cam.Frames().FramesSent(), 5u);
}

// With acknowledgement on, the camera holds each frame until the one before
// was acknowledged; resend repeats the last frame, flush drops the held ones.
TEST(FrameAcknowledge, FramesWaitForTheAcknowledge) {
  CaptureCamera cam("usb:gsense4040:FA1");
  const kvrx_handle_t h = cam.Handle();
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 4096, 4), 0);
  ASSERT_EQ(KVRXFAck_SetEnable(h, true), 0);
  bool enabled = false;
  ASSERT_EQ(KVRXFAck_GetEnable(h, &enabled), 0);
  EXPECT_TRUE(enabled);
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 4), 0);
  int result = 0;
  auto frame = cam.Receive(&result);
  ASSERT_GT(result, 0);
  EXPECT_EQ(ParseMeta(frame)->FrameNumber, 0u);
  ASSERT_TRUE(Eventually("three held frames", [&] { return cam.Frames().HeldFrames() == 3; }));
  bool available = true;
  EXPECT_EQ(KVRXFrame_IsAvailable(h, &available), 0);
  EXPECT_FALSE(available);

  cam.ClearTrace();
  EXPECT_EQ(KVRXFAck_FrameAcknowledge(h), 0);
  frame = cam.Receive(&result);
  ASSERT_GT(result, 0);
  EXPECT_EQ(ParseMeta(frame)->FrameNumber, 1u);
  EXPECT_EQ(KVRXFAck_FrameResend(h), 0);
  frame = cam.Receive(&result);
  ASSERT_GT(result, 0);
  EXPECT_EQ(ParseMeta(frame)->FrameNumber, 1u);
  EXPECT_EQ(KVRXFAck_FlushImageQueue(h), 0);
  EXPECT_EQ(cam.Frames().HeldFrames(), 0u);
  // Plain writes of the three strobes.
  EXPECT_EQ(cam.WritesTo(kFrameAck), (std::vector<uint32_t>{1, 2, 4}));
}

// A thumbnail is captured with one frame and read out on request.
TEST(Thumbnail, CapturedThenRead) {
  CaptureCamera cam("usb:gsense4040:TH1");
  const kvrx_handle_t h = cam.Handle();
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 4096, 16), 0);
  cam.ClearTrace();
  ASSERT_EQ(KVRXFrame_CaptureThumbnail(h), 0);
  EXPECT_EQ(cam.WritesTo(kFrameCount), std::vector<uint32_t>{1});
  const std::vector<uint32_t> test = cam.WritesTo(kTest);
  ASSERT_EQ(test.size(), 2u);
  EXPECT_EQ(test[0] & 1u, 1u);
  EXPECT_EQ(test[1] & 1u, 0u);
  ASSERT_TRUE(Eventually("the thumbnail", [&] { return cam.Frames().HasThumbnail(); }));
  EXPECT_EQ(cam.Frames().FramesSent(), 0u);  // a thumbnail is not sent as a frame

  std::vector<uint8_t> thumbnail(kvrxsim::kThumbnailBytes);
  uint32_t length = 0x5FFFF;
  EXPECT_EQ(KVRXFrame_GetThumbnailFrame(h, thumbnail.data(), &length), -1);
  length = 0;
  EXPECT_EQ(KVRXFrame_GetThumbnailFrame(h, thumbnail.data(), &length), 0);
  cam.ClearTrace();
  length = static_cast<uint32_t>(thumbnail.size());
  ASSERT_EQ(KVRXFrame_GetThumbnailFrame(h, thumbnail.data(), &length), 0);
  EXPECT_EQ(length, kvrxsim::kThumbnailBytes);
  const std::vector<uint32_t> get = cam.WritesTo(kTest);
  ASSERT_EQ(get.size(), 2u);
  EXPECT_EQ(get[0] & 0x8000000u, 0x8000000u);
  EXPECT_EQ(get[1] & 0x8000000u, 0u);
  // Pixel 0 is sampled from column 0, row 0 of the frame's pattern.
  const uint16_t p0 = static_cast<uint16_t>(thumbnail[0] << 4 | thumbnail[1] >> 4);
  EXPECT_EQ(p0, kvrxsim::FramePixel(0, 0, 0, 0) & 0x0FFF);
}

// A thumbnail that never comes is reported as a failure (after the reset).
TEST(Thumbnail, MissingThumbnailFails) {
  CaptureCamera cam("usb:gsense4040:TH2");
  std::vector<uint8_t> thumbnail(kvrxsim::kThumbnailBytes);
  uint32_t length = static_cast<uint32_t>(thumbnail.size());
  cam.ClearTrace();
  EXPECT_EQ(KVRXFrame_GetThumbnailFrame(cam.Handle(), thumbnail.data(), &length), -2);
  EXPECT_EQ(cam.CountCommand({0x01, 0x0B}), 1u);
  EXPECT_EQ(cam.Core().FpgaRegister(kTest) & 0x8000000u, 0u);
}

// Without image data enabled the camera exposes but sends nothing.
TEST(ImageDataEnable, OffMeansNoFrames) {
  CaptureCamera cam("usb:gsense400:ID1");
  const kvrx_handle_t h = cam.Handle();
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 2048, 4), 0);
  bool enabled = false;
  ASSERT_EQ(KVRXFrame_GetImageDataEnable(h, &enabled), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(KVRXFrame_GetImageDataEnable(h, nullptr), -1);
  ASSERT_EQ(KVRXFrame_SetImageDataEnable(h, false), 0);
  ASSERT_EQ(KVRXFrame_GetImageDataEnable(h, &enabled), 0);
  EXPECT_FALSE(enabled);
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 2), 0);
  ASSERT_TRUE(Eventually("two exposed frames", [&] { return cam.Frames().FramesExposed() == 2; }));
  EXPECT_EQ(cam.Frames().FramesSent(), 0u);
  ASSERT_EQ(KVRXFrame_SetImageDataEnable(h, true), 0);
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
  int result = 0;
  const auto frame = cam.Receive(&result);
  ASSERT_GT(result, 0);
  EXPECT_EQ(ParseMeta(frame)->FrameNumber, 2u);
}

// Burst mode is on after open; training and burst are single CONTROL bits; the
// frame-buffer bypass does not exist on USB.
TEST(CaptureControls, BurstTrainingAndBypass) {
  CaptureCamera cam("usb:gsense4040:BT1");
  const kvrx_handle_t h = cam.Handle();
  bool on = false;
  ASSERT_EQ(KVRXCtrl_GetBurstModeEnable(h, &on), 0);
  EXPECT_TRUE(on);
  ASSERT_EQ(KVRXCtrl_SetBurstModeEnable(h, false), 0);
  EXPECT_EQ(cam.Core().FpgaRegister(kControl) & 0x2000u, 0x2000u);
  ASSERT_EQ(KVRXCtrl_GetBurstModeEnable(h, &on), 0);
  EXPECT_FALSE(on);

  ASSERT_EQ(KVRXSensor_SetTrainingEnable(h, true), 0);
  EXPECT_EQ(cam.Core().FpgaRegister(kControl) & 0x10u, 0x10u);
  ASSERT_EQ(KVRXSensor_GetTrainingEnable(h, &on), 0);
  EXPECT_TRUE(on);

  bool camera = true;
  bool host = true;
  cam.ClearTrace();
  EXPECT_EQ(KVRXCtrl_GetCameraBufferBypass(h, &camera, &host), -1);
  EXPECT_FALSE(camera);
  EXPECT_FALSE(host);
  EXPECT_EQ(KVRXCtrl_SetCameraBufferBypass(h, true, true), -1);
  EXPECT_TRUE(cam.Commands().empty());
}

// The receive entry: arguments first; whatever the time-out, a frame is
// returned as soon as it has arrived.
TEST(ReceiveEntry, ChecksAndTheReleasedWait) {
  CaptureCamera cam("usb:gsense4040:RE1");
  const kvrx_handle_t h = cam.Handle();
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 4096, 4), 0);
  uint8_t byte = 0;
  uint32_t zero = 0;
  cam.ClearTrace();
  EXPECT_EQ(KVRXFrame_GetVideoFrame(h, &byte, &zero, 100), 0);
  EXPECT_EQ(KVRXFrame_GetVideoFrame(h, nullptr, &zero, 100), -1);
  EXPECT_EQ(KVRXFrame_GetVideoFrame(h, &byte, nullptr, 100), -1);
  EXPECT_TRUE(cam.Commands().empty());
  uint32_t one = 1;
  EXPECT_EQ(KVRXFrame_GetVideoFrame(0x7FFF00, &byte, &one, 100), -1);  // no such camera

  struct Case {
    uint32_t timeoutMs;
    uint32_t waitedAtLeast;
    uint32_t waitedBelow;
  };
  for (const Case c : {Case{199, 0, 100}, Case{4999, 0, 100}, Case{5000, 0, 100}, Case{60000, 0, 100}}) {
    ASSERT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
    const uint64_t start = kvrx::Clock().NowMs();
    int result = 0;
    cam.Receive(&result, c.timeoutMs);
    const uint64_t elapsed = kvrx::Clock().NowMs() - start;
    EXPECT_GT(result, 0) << c.timeoutMs;
    EXPECT_GE(elapsed, c.waitedAtLeast) << c.timeoutMs;
    EXPECT_LT(elapsed, c.waitedBelow) << c.timeoutMs;
  }
}

}  // namespace
