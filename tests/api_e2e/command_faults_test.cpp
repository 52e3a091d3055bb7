// The command road under the simulator's faults, through the C API: replies
// that nobody read, late and dropped replies, a stalled image endpoint, an
// unplugged camera, refused modes and device ids that do not fit a packet.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../capture/CaptureCamera.h"
#include "kavrixcore.h"

namespace {

using captest::CaptureCamera;
using LogWatchTrace = captest::LogWatch;

constexpr uint8_t kFpgaRead = 0x63;
constexpr uint8_t kFpgaWrite = 0x62;
constexpr uint32_t kControlReg = 0x09;
constexpr uint32_t kExposureRows = 0x0F;
constexpr uint32_t kRowScanReg = 0x0D;

uint32_t ReadReg(int handle, uint32_t reg, int* pResult = nullptr) {
  uint32_t value = 0xDEADBEEF;
  const int result = KVRXCmd_ReadReg(handle, reg, &value);
  if (pResult != nullptr) *pResult = result;
  EXPECT_TRUE(pResult != nullptr || result >= 0) << "register 0x" << std::hex << reg;
  return value;
}

// Three registers with distinct values, so that a reply that answers the
// wrong request shows.
struct Truth {
  uint32_t r0, r0F, r0D;
};
Truth ReadTruth(int handle) {
  Truth t{ReadReg(handle, 0), ReadReg(handle, kExposureRows), ReadReg(handle, kRowScanReg)};
  EXPECT_NE(t.r0, t.r0F);
  EXPECT_NE(t.r0F, t.r0D);
  EXPECT_NE(t.r0, t.r0D);
  return t;
}
void ExpectTruth(int handle, const Truth& t) {
  EXPECT_EQ(ReadReg(handle, kExposureRows), t.r0F);
  EXPECT_EQ(ReadReg(handle, kRowScanReg), t.r0D);
  EXPECT_EQ(ReadReg(handle, 0), t.r0);
  EXPECT_EQ(ReadReg(handle, kExposureRows), t.r0F);
}

class CommandFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A distinct exposure, so that 0x0F differs from every other register read.
    ASSERT_EQ(KVRXCmd_WriteDeviceReg(cam.Handle(), 0x31, kExposureRows, 0x00012345, 0xFFFFFFFF), 0);
    truth = ReadTruth(cam.Handle());
  }
  uint64_t Now() { return cam.Clock().NowMs(); }

  CaptureCamera cam{"usb:gsense4040:CF4040"};
  Truth truth{};
};

// ---- Replies matched to their requests ---------------------------------------

TEST_F(CommandFaultsTest, AReplyNobodyReadNeverAnswersALaterRead) {
  struct Case {
    const char* name;
    std::function<void(int)> leaveReply;
  };
  const std::vector<Case> cases = {
      {"raw send of a read packet without its receive",
       [](int h) {
         uint8_t packet[2] = {kFpgaRead, kRowScanReg};
         EXPECT_EQ(KVRXCmd_SendRaw(h, packet, sizeof(packet)), 0);
       }},
      {"raw exchange with a receive length of 0",
       [](int h) {
         uint8_t packet[2] = {kFpgaRead, kRowScanReg};
         uint8_t rx[4] = {};
         uint32_t rxLength = 0;
         KVRXCmd_SendRecvRaw(h, packet, sizeof(packet), rx, &rxLength);
       }},
      {"two raw sends without their receives",
       [](int h) {
         uint8_t packet[2] = {kFpgaRead, kRowScanReg};
         EXPECT_EQ(KVRXCmd_SendRaw(h, packet, sizeof(packet)), 0);
         packet[1] = 0;
         EXPECT_EQ(KVRXCmd_SendRaw(h, packet, sizeof(packet)), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.leaveReply(cam.Handle());
    ExpectTruth(cam.Handle(), truth);
    EXPECT_EQ(cam.Device().PendingReplies(), 0u);
  }
}

TEST_F(CommandFaultsTest, ALateReplyCostsOneFailedCallAndNothingAfterIt) {
  // Late for the register read (6 s) and for the raw exchange (10 s).
  for (const uint32_t delayMs : {7000u, 12000u}) {
    SCOPED_TRACE(delayMs);
    cam.Device().Faults().DelayReplies(delayMs, 1);
    int result = 0;
    if (delayMs < 10000) {
      ReadReg(cam.Handle(), kRowScanReg, &result);
    } else {
      uint8_t packet[2] = {kFpgaRead, kRowScanReg};
      uint8_t rx[4] = {};
      uint32_t rxLength = sizeof(rx);
      result = KVRXCmd_SendRecvRaw(cam.Handle(), packet, sizeof(packet), rx, &rxLength);
    }
    EXPECT_LT(result, 0);
    ExpectTruth(cam.Handle(), truth);
    // Long after the reply's due time it still answers nothing.
    cam.Clock().Inner().Advance(delayMs);
    ExpectTruth(cam.Handle(), truth);
  }
  // The frame size, which comes from register reads, is right again too.
  EXPECT_GT(KVRXFrame_ComputeFrameSize(cam.Handle()), 0);
}

TEST_F(CommandFaultsTest, ADroppedReplyFailsItsReadOnly) {
  cam.Device().Faults().DropReplies(1);
  int result = 0;
  ReadReg(cam.Handle(), kExposureRows, &result);
  EXPECT_EQ(result, -1);
  ExpectTruth(cam.Handle(), truth);
}

TEST_F(CommandFaultsTest, ReadsInARowAddNoTrafficForTheDrain) {
  ReadReg(cam.Handle(), kExposureRows);
  cam.ClearTrace();
  ReadReg(cam.Handle(), kRowScanReg);
  // Busy query, command, one availability query, reply: nothing more.
  std::vector<uint8_t> requests;
  for (const auto& e : cam.Device().Trace().Entries()) {
    if (e.kind == kvrxsim::TraceKind::Control) requests.push_back(e.request);
  }
  EXPECT_EQ(requests, (std::vector<uint8_t>{0xF1, 0xF0}));
}

// ---- Failures reported as failures -----------------------------------------------

TEST_F(CommandFaultsTest, StopAndAbortReportAFailedControlReadAfterTheirPausesAndHostReset) {
  struct Case {
    const char* name;
    int (*entry)(kvrx_handle_t);
  };
  for (const Case& c : {Case{"stop", KVRXFrame_CaptureStop}, Case{"abort", KVRXFrame_CaptureAbort}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(KVRXFrame_CaptureStart(cam.Handle(), 0), 0);
    cam.Device().Faults().DropReplies(1);
    cam.ClearTrace();
    const uint64_t start = Now();
    EXPECT_LT(c.entry(cam.Handle()), 0);
    // The pulse could not be built, but the pauses and the host's path reset ran.
    EXPECT_GE(Now() - start, 90u);
    EXPECT_EQ(cam.CountCommand({0x01, 0x0B}), 1u);
    EXPECT_TRUE(cam.WritesTo(kControlReg).empty());
    // With the camera answering again the same call succeeds.
    EXPECT_EQ(c.entry(cam.Handle()), 0);
  }
}

TEST_F(CommandFaultsTest, SetModeReportsAModeTheCameraRefuses) {
  uint32_t count = 0;
  uint32_t current = 0;
  ASSERT_EQ(KVRXSensor_GetModeCount(cam.Handle(), &count, &current), 0);
  ASSERT_GT(count, 0u);
  EXPECT_EQ(KVRXSensor_SetMode(cam.Handle(), count - 1), 0);
  EXPECT_EQ(KVRXSensor_SetMode(cam.Handle(), count + 7), -1);
  EXPECT_EQ(KVRXSensor_SetMode(cam.Handle(), 0xFFFFFFF0u), -1);
  // The refused mode changed nothing.
  EXPECT_EQ(KVRXSensor_GetModeCount(cam.Handle(), &count, &current), 0);
  EXPECT_EQ(current, count - 1);
}

TEST_F(CommandFaultsTest, DeviceIdsBeyondTheAddressFieldAreRefusedWithoutTraffic) {
  for (const uint32_t id : {0x80u, 0xB1u, 0xFFu, 0x131u, 0x80000031u}) {
    SCOPED_TRACE(id);
    cam.ClearTrace();
    // 0xB1 << 1 would be the FPGA's write byte 0x62 and change 0x0F.
    EXPECT_EQ(KVRXCmd_WriteDeviceReg(cam.Handle(), id, kExposureRows, 0x777, 0xFFFFFFFF), -1);
    EXPECT_LT(KVRXCmd_WriteDeviceReg(cam.Handle(), id, kExposureRows, 0x777, 0x0000FFFF), 0);
    uint32_t value = 0x5A5A5A5A;
    EXPECT_EQ(KVRXCmd_ReadDeviceReg(cam.Handle(), id, kExposureRows, &value), -1);
    EXPECT_EQ(value, 0x5A5A5A5Au);
    EXPECT_TRUE(cam.Commands().empty());
  }
  EXPECT_EQ(ReadReg(cam.Handle(), kExposureRows), truth.r0F);
  // The highest id that fits still reaches its device.
  cam.ClearTrace();
  KVRXCmd_WriteDeviceReg(cam.Handle(), 0x7F, 0x01, 0x2, 0xFFFFFFFF);
  EXPECT_EQ(cam.Commands(), (std::vector<std::vector<uint8_t>>{{0xFE, 0x01, 0, 0, 0, 2}}));
}

TEST(GpsStateEntry, ABadHandleNeitherReadsNorWritesTheState) {
  // A value no enumerator has: loading it as the enum is what a sanitizer
  // catches when the trace line reads an output nobody wrote.
  KVRXGPSSTATE state;
  std::memset(&state, 0xA5, sizeof(state));
  uint32_t options = 0x77;
  LogWatchTrace watch;
  EXPECT_EQ(KVRXCtrl_GetGPSState(-1, &state, &options), -1);
  EXPECT_EQ(KVRXCtrl_GetGPSState(0x12345, &state, nullptr), -1);
  uint32_t raw = 0;
  std::memcpy(&raw, &state, sizeof(raw));
  EXPECT_EQ(raw, 0xA5A5A5A5u);
  EXPECT_EQ(options, 0x77u);
  EXPECT_TRUE(watch.Has("KVRXCtrl_GetGPSState: LEAVING: iHandle= 0xffffffff, *pState= 0x0, iResult= -1"));
}

// ---- Endpoints that recover ------------------------------------------------------

TEST_F(CommandFaultsTest, ACaptureWorksAgainAfterTheImageEndpointStalled) {
  const uint32_t frameSize = cam.FrameSize();
  ASSERT_EQ(KVRXFrame_CaptureStart(cam.Handle(), 0), 0);
  cam.Device().Faults().StallEndpoint(0x82);
  int result = 0;
  // Long enough for the first full frame to be there: the stall shows on its read.
  cam.Receive(&result, 3000);
  EXPECT_LT(result, 0);
  // The failed receive's path reset cleared the halt (and stopped the
  // capture): the next capture returns whole frames.
  EXPECT_FALSE(cam.Device().Faults().IsStalled(0x82));
  ASSERT_EQ(KVRXFrame_CaptureStart(cam.Handle(), 0), 0);
  std::vector<uint8_t> frame = cam.Receive(&result, 3000);
  EXPECT_EQ(result, static_cast<int>(frameSize));
  EXPECT_NE(captest::ParseMeta(frame), nullptr);
  EXPECT_EQ(KVRXFrame_CaptureStop(cam.Handle()), 0);

  // A stall left at close is cleared by the next open.
  cam.Device().Faults().StallEndpoint(0x82);
  device_info_t info{};
  ASSERT_EQ(KVRXCam_GetDeviceInfo(cam.Handle(), &info), 0);
  cam.Close();
  int handle = -1;
  ASSERT_GE(KVRXCam_Open(&info, &handle), 0);
  EXPECT_FALSE(cam.Device().Faults().IsStalled(0x82));
  ASSERT_EQ(KVRXFrame_CaptureStart(handle, 0), 0);
  std::vector<uint8_t> again(frameSize);
  uint32_t size = frameSize;
  EXPECT_EQ(KVRXFrame_GetVideoFrame(handle, again.data(), &size, 3000), static_cast<int>(frameSize));
  EXPECT_EQ(KVRXFrame_CaptureStop(handle), 0);
  EXPECT_EQ(KVRXCam_Close(handle), 0);
}

TEST_F(CommandFaultsTest, AnUnpluggedCameraFailsEachCommandAtOnce) {
  ASSERT_EQ(KVRXFrame_CaptureStart(cam.Handle(), 0), 0);
  cam.Device().Unplug();
  uint64_t start = Now();
  int result = 0;
  ReadReg(cam.Handle(), kExposureRows, &result);
  EXPECT_EQ(result, -1);
  EXPECT_LT(Now() - start, 50u);
  // Only the stop's own pauses remain, and it reports the failure.
  start = Now();
  EXPECT_LT(KVRXFrame_CaptureStop(cam.Handle()), 0);
  EXPECT_LT(Now() - start, 200u);
  uint8_t packet[2] = {kFpgaRead, 0};
  uint8_t rx[4] = {};
  uint32_t rxLength = sizeof(rx);
  start = Now();
  EXPECT_EQ(KVRXCmd_SendRecvRaw(cam.Handle(), packet, sizeof(packet), rx, &rxLength), -1);
  EXPECT_LT(Now() - start, 50u);
  EXPECT_EQ(KVRXCam_Close(cam.Handle()), 0);
}

}  // namespace
