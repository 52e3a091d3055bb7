// Command and register protocol of the camera object against a scripted transport.
#include <chrono>
#include <functional>

#include "DeviceTestSupport.h"

namespace {

// Tests that need a transport call MakeCamera() first, script the answers through the fake's regs,
// regReply, queries or result fields, and then read the traffic back from events. m_pCam owns the
// camera object; m_pFake is a plain pointer copied from m_pLast and is not deleted here.
class RegisterTest : public DeviceTest {
 protected:
  // A camera object with a transport and no open traffic: the object for the
  // host card alone keeps its transport even when the host open fails.
  void MakeCamera() {
    m_pCam = std::make_unique<CQORCamDevice>(KVRX_CONNECTION_USB, CONNECTION_SUBTYPE_STANDARD);
    ASSERT_NE(m_pLast, nullptr);
    m_pFake = m_pLast;
    // Creating the camera may already have recorded events. Dropping them lets the tests count
    // from events[0] and assert that the list is empty.
    m_pFake->events.clear();
  }
  std::unique_ptr<CQORCamDevice> m_pCam;
  FakeCamDriver* m_pFake = nullptr;
};

// Register numbers come in wider than the one byte a packet carries, so a number that does not fit
// is refused before a packet goes out. For a DAC the packet byte is 0x10 plus twice the register:
// 0x85 gives 0x11A, which cut to a byte would be 0x1A, the byte of register 5.
TEST_F(RegisterTest, RegisterNumbersOutsideTheByteAreRefusedWithoutTraffic) {
  MakeCamera();
  uint32_t uiValue = 0xABCD;
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"ReadDeviceReg FPGA", [&] { return m_pCam->ReadDeviceReg(0x31, 0x100, &uiValue); }},
      {"ReadDeviceReg DAC", [&] { return m_pCam->ReadDeviceReg(0x4C, 0x100, &uiValue); }},
      {"WriteDeviceReg", [&] { return m_pCam->WriteDeviceReg(0x31, 0x109, 1); }},
      {"RMWDeviceReg", [&] { return m_pCam->RMWDeviceReg(0x31, 0x109, 1, 1); }},
      {"RMWDeviceReg writeall", [&] { return m_pCam->RMWDeviceReg(0x31, 0x109, 1, 0xFFFFFFFF); }},
      {"ReadFpgaReg", [&] { return m_pCam->ReadFpgaReg(0x100, &uiValue); }},
      {"WriteFpgaReg", [&] { return m_pCam->WriteFpgaReg(0x1FF, 1); }},
      {"RMWFpgaReg", [&] { return m_pCam->RMWFpgaReg(0xFFFFFFFF, 1, 1); }},
      {"DAC register whose packet byte would wrap", [&] { return m_pCam->ReadDeviceReg(0x4C, 0x85, &uiValue); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call(), -1) << name;
  }
  EXPECT_TRUE(m_pFake->events.empty());
  EXPECT_EQ(uiValue, 0xABCDu);
  // 0x109 cut to eight bits is 0x09, so this register would have changed if one of the refused
  // writes had gone through.
  EXPECT_EQ(m_pFake->regs[0x09], 0u);
}

// The first byte is the most significant of those that arrived, so a short reply is not padded on
// the right: 12 34 gives 0x1234, not 0x12340000. A fifth byte is ignored.
TEST_F(RegisterTest, ReplyIsDecodedBigEndianFromItsFirstFourBytes) {
  MakeCamera();
  struct Case {
    Bytes reply;
    uint32_t uiExpected;
  };
  const Case cases[] = {
      {{0x7F}, 0x7F},
      {{0x12, 0x34}, 0x1234},
      {{0x12, 0x34, 0x56}, 0x123456},
      {{0x12, 0x34, 0x56, 0x78}, 0x12345678},
      {{0x12, 0x34, 0x56, 0x78, 0x9A}, 0x12345678},
  };
  for (const Case& c : cases) {
    m_pFake->regReply[0x0A] = c.reply;
    uint32_t uiValue = 0;
    EXPECT_EQ(m_pCam->ReadDeviceReg(0x31, 0x0A, &uiValue), 0);
    EXPECT_EQ(uiValue, c.uiExpected) << c.reply.size() << " bytes";
  }
  // The read packet and the 4 bytes offered.
  ASSERT_GE(m_pFake->events.size(), 3u);
  EXPECT_EQ(m_pFake->events[0].bytes, (Bytes{0x63, 0x0A}));
  EXPECT_EQ(m_pFake->events[1].kind, FakeEvent::Recv);
  EXPECT_EQ(m_pFake->events[1].uiValue, 4u);
}

// An empty reply differs from silence: an answer is there, but it holds nothing to decode, so the
// read fails instead of reporting 0.
TEST_F(RegisterTest, EmptyReplyIsAFailureAndLeavesTheValue) {
  MakeCamera();
  m_pFake->regReply[0x0A] = {};
  uint32_t uiValue = 0x5555;
  EXPECT_LT(m_pCam->ReadDeviceReg(0x31, 0x0A, &uiValue), 0);
  EXPECT_EQ(uiValue, 0x5555u);
}

// The wait runs on m_Clock, not on real time: at least 6000 ms pass there, with less than 100 ms
// of overshoot allowed, while the test itself must finish the read within three real seconds.
TEST_F(RegisterTest, NoReplyTimesOutAfterSixSecondsWithOneLogLine) {
  MakeCamera();
  LogWatch watch;
  m_pFake->regSilent[0x0A] = true;
  uint32_t uiValue = 0x5555;
  const uint64_t ullStart = m_Clock.NowMs();
  const auto realStart = std::chrono::steady_clock::now();
  EXPECT_EQ(m_pCam->ReadDeviceReg(0x31, 0x0A, &uiValue), -1);
  EXPECT_GE(m_Clock.NowMs() - ullStart, 6000u);
  EXPECT_LT(m_Clock.NowMs() - ullStart, 6100u);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(3));
  EXPECT_EQ(uiValue, 0x5555u);
  EXPECT_EQ(watch.Count("Read Timed Out!!!"), 1u);
}

// An error from the availability query is not retried until the six seconds are over. The caller
// sees -1, not the transport's -5, and the log line is the same as for a real timeout.
TEST_F(RegisterTest, FailingAvailabilityQueryEndsTheWaitAtOnce) {
  MakeCamera();
  LogWatch watch;
  m_pFake->iAvailabilityResult = -5;
  uint32_t uiValue = 0;
  const uint64_t ullStart = m_Clock.NowMs();
  EXPECT_EQ(m_pCam->ReadDeviceReg(0x31, 0x0A, &uiValue), -1);
  EXPECT_LT(m_Clock.NowMs() - ullStart, 10u);
  EXPECT_EQ(watch.Count("Read Timed Out!!!"), 1u);
}

TEST_F(RegisterTest, ReadModifyWriteWritesOnlyAChangedValue) {
  MakeCamera();
  m_pFake->regs[0x09] = 0x00012001;
  EXPECT_EQ(m_pCam->RMWDeviceReg(0x31, 0x09, 0xFFFFFFFF, 0), 0);  // mask 0: read only
  EXPECT_EQ(m_pCam->RMWDeviceReg(0x31, 0x09, 0x1, 0x1), 0);       // already set
  EXPECT_EQ(m_pFake->CountWrites(), 0u);
  EXPECT_EQ(m_pFake->Packets(), (std::vector<Bytes>{{0x63, 0x09}, {0x63, 0x09}}));

  m_pFake->events.clear();
  // The new value is (old & ~mask) | (value & mask). With 0x00012001, mask 0x2040 and value 0x40,
  // bit 0x2000 is cleared and bit 0x40 set, which gives 0x00010041. A full mask keeps nothing of
  // the old value, so the call further down needs no read.
  EXPECT_EQ(m_pCam->RMWDeviceReg(0x31, 0x09, 0x40, 0x2040), 0);
  EXPECT_EQ(m_pFake->Packets(), (std::vector<Bytes>{{0x63, 0x09}, {0x62, 0x09, 0x00, 0x01, 0x00, 0x41}}));

  m_pFake->events.clear();
  EXPECT_EQ(m_pCam->RMWDeviceReg(0x31, 0x0E, 0xCAFEF00D, 0xFFFFFFFF), 0);  // plain write, no read
  EXPECT_EQ(m_pFake->Packets(), (std::vector<Bytes>{{0x62, 0x0E, 0xCA, 0xFE, 0xF0, 0x0D}}));
}

// -2 tells the caller that the read half failed and the register was left alone; the transport's
// own -7 is not passed on.
TEST_F(RegisterTest, ReadModifyWriteWhoseReadFailsGivesMinusTwoAndNoWrite) {
  MakeCamera();
  m_pFake->iRecvResult = -7;
  EXPECT_EQ(m_pCam->RMWDeviceReg(0x31, 0x09, 0x1, 0x1), -2);
  EXPECT_EQ(m_pCam->RMWFpgaReg(0x09, 0x1, 0x1), -2);
  EXPECT_EQ(m_pFake->CountWrites(), 0u);
}

// The first packet byte is the device address shifted left with the low bit set: 0x4C gives 0x99
// and 0x4D gives 0x9B. Register 5 becomes 0x10 + 2 * 5 = 0x1A. The exchange is one SendRecv
// instead of a send and a polled receive, and only the first reply byte is the value.
TEST_F(RegisterTest, DacReadPacketAndValue) {
  MakeCamera();
  m_pFake->queries[{0x99, 0x1A, 0x00, 0x00}] = {0x42, 0x99};
  uint32_t uiValue = 0;
  EXPECT_EQ(m_pCam->ReadDeviceReg(0x4C, 0x05, &uiValue), 0);
  EXPECT_EQ(uiValue, 0x42u);
  ASSERT_EQ(m_pFake->events.size(), 1u);
  EXPECT_EQ(m_pFake->events[0].kind, FakeEvent::SendRecv);
  EXPECT_EQ(m_pFake->events[0].bytes, (Bytes{0x99, 0x1A, 0x00, 0x00}));
  EXPECT_EQ(m_pFake->events[0].uiValue, 16u);

  m_pFake->queries[{0x9B, 0x1E, 0x00, 0x00}] = {};  // second DAC, register 7: an empty reply
  uiValue = 0x77;
  EXPECT_LT(m_pCam->ReadDeviceReg(0x4D, 0x07, &uiValue), 0);
  EXPECT_EQ(uiValue, 0x77u);
}

TEST_F(RegisterTest, ControllerRegistersWithoutAControllerFailWithoutTraffic) {
  MakeCamera();
  uint32_t uiValue = 0;
  EXPECT_EQ(m_pCam->ReadDeviceReg(0x62, 0x03, &uiValue), -1);
  EXPECT_EQ(m_pCam->WriteDeviceReg(0x62, 0x03, 7), -1);
  EXPECT_TRUE(m_pFake->events.empty());
}

TEST_F(RegisterTest, WritePacketAndRawPassThroughs) {
  MakeCamera();
  EXPECT_EQ(m_pCam->WriteDeviceReg(0x31, 0x0F, 0x01020304), 0);
  uint8_t action[] = {0x01, 0xFE};
  EXPECT_EQ(m_pCam->SendCommand(action, sizeof(action)), 0);
  // WriteDeviceReg adds the 0x62 opcode and the register and sends the value high byte first,
  // whereas SendCommand passes its bytes on unchanged.
  EXPECT_EQ(m_pFake->Packets(), (std::vector<Bytes>{{0x62, 0x0F, 0x01, 0x02, 0x03, 0x04}, {0x01, 0xFE}}));
  EXPECT_EQ(m_pCam->SendCommand(nullptr, 2), -1);
  EXPECT_EQ(m_pCam->RecvResponse(action, nullptr), -1);
  EXPECT_EQ(m_pCam->IsCommandDataAvailable(nullptr), -1);
  EXPECT_EQ(m_pCam->ReadDeviceRegEx(0x31, 0, action, nullptr), -1);
  EXPECT_EQ(m_pCam->WriteDeviceReg(0x56u), -1);
}

// A default-constructed camera has no transport, so this test does not use MakeCamera(). Each
// access has to report -1 instead of reaching for the absent driver.
TEST_F(RegisterTest, WithoutTransportEveryAccessFails) {
  CQORCamDevice cam;
  uint32_t uiValue = 0;
  bool bAvailable = false;
  uint8_t packet[2] = {0x02, 0x0A};
  uint32_t uiLength = 2;
  EXPECT_EQ(cam.ReadDeviceReg(0x31, 0, &uiValue), -1);
  EXPECT_EQ(cam.WriteDeviceReg(0x31, 0, 0), -1);
  EXPECT_EQ(cam.RMWDeviceReg(0x31, 0, 0, 1), -1);
  EXPECT_EQ(cam.ReadFpgaReg(0, &uiValue), -1);
  EXPECT_EQ(cam.SendCommand(packet, 2), -1);
  EXPECT_EQ(cam.RecvResponse(packet, &uiLength), -1);
  EXPECT_EQ(cam.SendRecvCommand(packet, 2, packet, &uiLength), -1);
  EXPECT_EQ(cam.IsCommandDataAvailable(&bAvailable), -1);
  EXPECT_EQ(cam.PCIEReadRegister(0xC0, &uiValue), -1);  // nothing done: no success
  EXPECT_EQ(cam.GetWaitObject(), nullptr);
}

TEST_F(RegisterTest, HostCardRegistersOnlyOnFibre) {
  MakeCamera();
  uint32_t uiValue = 0;
  EXPECT_EQ(m_pCam->PCIEReadRegister(0xC0, &uiValue), -1);
  EXPECT_EQ(m_pCam->PCIEWriteRegister(0xC0, 1), -1);
}

// SetResponseBufferSize returns the size in force, not the size asked for: 100 leaves the initial
// 256, 1000 enlarges it, and 10 then keeps 1000. The pointer is fetched again after each call
// because growing may move the buffer.
TEST_F(RegisterTest, ResponseBufferOnlyGrowsAndIsZeroedEachTime) {
  CQORCamDevice cam;
  ASSERT_NE(cam.GetResponseBuffer(), nullptr);
  cam.GetResponseBuffer()[255] = 0xEE;
  EXPECT_EQ(cam.SetResponseBufferSize(100), 256u);
  EXPECT_EQ(cam.GetResponseBuffer()[255], 0u);
  EXPECT_EQ(cam.SetResponseBufferSize(1000), 1000u);
  cam.GetResponseBuffer()[999] = 1;
  EXPECT_EQ(cam.SetResponseBufferSize(10), 1000u);
  EXPECT_EQ(cam.GetResponseBuffer()[999], 0u);
}

}  // namespace
