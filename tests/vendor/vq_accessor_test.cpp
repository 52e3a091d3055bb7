/*
 * Checks register accessors by the bytes they send: each test opens modules of the simulated
 * cameras, runs accessor calls with the camera's trace switched on, and compares the recorded
 * write packets with packets built by hand. The small helpers at the top build those expected
 * packets, so a wrong field, order or padding byte shows up as a mismatch. The later tests cover
 * block transfers, forced failures and the serial numbers that the camera list shows.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "IPxlRegsAccessor.h"
#include "VqFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvrxsim::VqTraceKind;
using vqtest::VqCameraTest;

// Lays each word out low byte first, whatever the host's byte order: 0x7007 becomes 07 70 00 00.
Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return b;
}
// The left side is taken by value, so the append works on a copy and neither operand changes.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The second word counts the bytes that matter, not those sent: six words make 24 bytes, plus 2 of
// value is 26. Two zero bytes then pad the packet to 28.
Bytes Le16Block(uint32_t command, uint32_t address, uint16_t value) {
  return Words({command, 26, 1, 0xFFFFFFFFu, address, 2}) +
         Bytes{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), 0, 0};
}
Bytes ReadBlock(uint32_t address, uint32_t length) { return Words({0x7003, 28, 1, 0xFFFFFFFFu, address, length, 0}); }

class VqAccessorTest : public VqCameraTest {
 protected:
  // A failed open is recorded but does not stop the test, since ASSERT cannot be used in a
  // function that returns a value. The handle is kept either way, for TearDown.
  PXL_HANDLE OpenModule(uint32_t serial) {
    PXL_HANDLE h = PXL_INVALID_HANDLE;
    EXPECT_EQ(PxLInitialize(serial, &h), PXL_OK);
    m_modules.push_back(h);
    return h;
  }
  void TearDown() override {
    for (PXL_HANDLE h : m_modules) PxLUninitialize(h);
    VqCameraTest::TearDown();
  }
  // The packets written to the camera while f runs.
  std::vector<Bytes> Written(kvrxsim::SimVqCamera& camera, const std::function<void()>& f) {
    // Cleared before tracing starts, so packets from opening the module or from earlier calls are
    // not counted.
    camera.ClearVqTrace();
    camera.SetVqTraceEnabled(true);
    f();
    camera.SetVqTraceEnabled(false);
    std::vector<Bytes> out;
    for (const auto& e : camera.VqTrace()) {
      // Other kinds of trace entry are dropped, so a test sees what was sent and not what came
      // back.
      if (e.kind == VqTraceKind::Write) out.push_back(e.bytes);
    }
    return out;
  }
  std::vector<PXL_HANDLE> m_modules;
};

TEST_F(VqAccessorTest, ControllerAndSensorPacketsAsTheWireTablesGiveThem) {
  const PXL_HANDLE h183 = OpenModule(1234);
  const PXL_HANDLE h420 = OpenModule(5678);
  // The model is matched at the start of the name: "rev B" after it does no harm, while the
  // cut-off "42" and the lower-case name further down give no accessor.
  std::unique_ptr<IPxlRegsAccessor> a183 = CreatePxlRegsAccessor("ZUTE VQ 183");
  std::unique_ptr<IPxlRegsAccessor> a420 = CreatePxlRegsAccessor("ZUTE VQ 420 rev B");
  ASSERT_NE(dynamic_cast<CPxlRegsIMX183*>(a183.get()), nullptr);
  ASSERT_NE(dynamic_cast<CPxlRegsIMX420*>(a420.get()), nullptr);
  EXPECT_EQ(CreatePxlRegsAccessor("ZUTE VQ 42"), nullptr);
  EXPECT_EQ(CreatePxlRegsAccessor("zute vq 183"), nullptr);

  // Controller: a read is a send-and-receive of the big-endian register, a
  // write a write packet of register and value.
  uint32_t version = 0;
  EXPECT_EQ(Written(*m_cameras[0], [&] { EXPECT_EQ(a183->ReadRegister(h183, 98, 0, &version), 0); }),
            (std::vector<Bytes>{Words({0x8005, 0xC4, 4, 4}) + Bytes{0, 0, 0, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(version, 0x00020005u);
  // Device 98 leads to the controller. The third word counts the payload, 8 bytes here for
  // register and value against 4 for the register alone in the read above.
  EXPECT_EQ(Written(*m_cameras[0], [&] { EXPECT_EQ(a183->WriteRegister(h183, 98, 19, 0x01020304), 0); }),
            (std::vector<Bytes>{Words({0x8006, 0xC4, 8, 0}) + Bytes{0, 0, 0, 19, 1, 2, 3, 4}}));
  EXPECT_EQ(m_cameras[0]->Controller().Read(19).value_or(0), 0x01020304u);

  // 16-bit sensor addressing on the 183: address, data, control.
  EXPECT_EQ(Written(*m_cameras[0], [&] { EXPECT_EQ(a183->WriteRegister(h183, 0, 0x3004, 0xBEEF), 0); }),
            (std::vector<Bytes>{Le16Block(0x7007, 0xD0000242, 0x3004), Le16Block(0x7007, 0xD0000244, 0xBEEF),
                                Le16Block(0x7007, 0xD0000240, 0x0181)}));
  EXPECT_EQ(m_cameras[0]->SensorRegister(0x3004), 0xBEEF);
  uint32_t value = 0;
  // The address has to be written before the control word, and the data is fetched last with a
  // block read of 2 bytes.
  EXPECT_EQ(Written(*m_cameras[0], [&] { EXPECT_EQ(a183->ReadRegister(h183, 0, 0x3004, &value), 0); }),
            (std::vector<Bytes>{Le16Block(0x7007, 0xD0000242, 0x3004), Le16Block(0x7007, 0xD0000240, 0x0280),
                                ReadBlock(0xD0000246, 2)}));
  EXPECT_EQ(value, 0xBEEFu);

  // 8-bit addressing on the 420 (device 7): register and value in one word.
  EXPECT_EQ(Written(*m_cameras[1], [&] { EXPECT_EQ(a420->WriteRegister(h420, 7, 0x30, 0x5A), 0); }),
            (std::vector<Bytes>{Le16Block(0x7007, 0xD0000242, 0x305A), Le16Block(0x7007, 0xD0000240, 0x1007)}));
  EXPECT_EQ(Written(*m_cameras[1], [&] { EXPECT_EQ(a420->ReadRegister(h420, 7, 0x30, &value), 0); }),
            (std::vector<Bytes>{Le16Block(0x7007, 0xD0000242, 0x3000), Le16Block(0x7007, 0xD0000240, 0x2087),
                                ReadBlock(0xD0000244, 2)}));
  EXPECT_EQ(value, 0x5Au);
  // A register beyond 8 bits would address another one: refused, no traffic.
  EXPECT_TRUE(Written(*m_cameras[1], [&] { EXPECT_EQ(a420->SetLongExposureMode(h420, true), -1); }).empty());
  // Cut to 8 bits, 0x230 would become 0x30, the register just written above.
  EXPECT_TRUE(Written(*m_cameras[1], [&] { EXPECT_EQ(a420->ReadRegister(h420, 7, 0x230, &value), -1); }).empty());

  // A mask of 0xFFFF writes without reading.
  const std::vector<Bytes> rmw =
      Written(*m_cameras[0], [&] { EXPECT_EQ(a183->RMWRegister(h183, 98, 14, 1, 0xFFFF), 0); });
  // A read before the write would show up as a second packet.
  ASSERT_EQ(rmw.size(), 1u);
  // The low byte of the command word tells the two apart: 0x06 from the write's 0x8006, 0x05 from
  // the read's 0x8005.
  EXPECT_EQ(Words({rmw[0][0]})[0], 0x06);
}

TEST_F(VqAccessorTest, BlockTransfersGoInChunksAndFailOnTheCameraStatus) {
  const PXL_HANDLE h = OpenModule(1234);
  CPxlRegsIMX183 accessor;
  Bytes data(1000);
  // The pattern repeats every 256 bytes, which does not divide the chunk size, so a chunk sent
  // from the wrong place is noticed: byte 0 is 3, byte 356 is 191.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  const uint32_t base = 0x00100000;
  const std::vector<Bytes> packets =
      Written(*m_cameras[0], [&] { EXPECT_EQ(accessor.BlockWrite(h, base, data.data(), 1000), 0); });
  ASSERT_EQ(packets.size(), 3u);
  // Two full chunks make 712 bytes and leave 288. The chunks therefore start at base, base + 356
  // and base + 712.
  const uint32_t chunks[3] = {356, 356, 288};
  uint32_t sent = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(packets[i], Words({0x7006, 24 + chunks[i], 1, 0xFFFFFFFFu, base + sent, chunks[i]}) +
                              Bytes(data.begin() + sent, data.begin() + sent + chunks[i]));
    sent += chunks[i];
  }
  EXPECT_EQ(m_cameras[0]->BlockMemory(base, 1000), data);
  Bytes back(1000);
  ASSERT_EQ(accessor.BlockRead(h, base, back.data(), 1000), 0);
  EXPECT_EQ(back, data);

  // A chunk the camera does not finish fails the transfer and the sensor access.
  m_cameras[0]->SetBlockStatus(1);
  EXPECT_EQ(accessor.BlockWrite(h, base, data.data(), 1000), -1);
  m_cameras[0]->SetBlockStatus(1);
  uint32_t value = 0;
  // Sensor registers are reached through block packets too, so the same camera status fails this
  // read.
  EXPECT_EQ(accessor.ReadRegister(h, 0, 0x3004, &value), -1);
  m_cameras[0]->FailCall(kvrxsim::VqCall::CameraRead);
  EXPECT_EQ(accessor.ReadControllerRegister(h, 0, &value), -1);
  m_cameras[0]->FailCall(kvrxsim::VqCall::CameraRead);
  // Mask 0x1 keeps the other bits, so the old value has to be read first. That failed read gives
  // -2, where the plain read above gives -1.
  EXPECT_EQ(accessor.RMWControllerRegister(h, 14, 1, 0x1), -2);
  m_cameras[0]->FailCall(kvrxsim::VqCall::PrivateCmd);
  EXPECT_EQ(accessor.WriteFpgaRegister(h, 0x604AC, 1), -1);
}

TEST_F(VqAccessorTest, SerialNumbersOfTheListedCameras) {
  Load(
      "vq:imx183:SB1,module=11;vq:imx420:SB2,module=22,sbserial=empty;vq:imx428:SB3,module=33,sbserial=corrupt;"
      "vq:imx428:SB4,module=44,sbserial=erased;vq:imx183:SB5,module=55,name=OTHER CAM");
  const std::vector<device_info_t> list = List();
  ASSERT_EQ(list.size(), 5u);
  // Empty and erased stores both read FFFF, a corrupt one reads asterisks, and the camera with the
  // other name has nothing before the colon. The module number stands after it in all five, so
  // each record can still be told apart.
  const std::vector<std::wstring> serials = {L"SB1:11", L"-NA-FFFF-:22", L"-NA-****-:33", L"-NA-FFFF-:44", L":55"};
  for (size_t i = 0; i < serials.size(); ++i) {
    EXPECT_EQ(std::wstring(list[i].cSerialNo), serials[i]) << i;
  }
  // The module follows the last ':' of the record.
  device_info_t record = list[0];
  // Splitting at the first colon would leave "b:55", which is no module number.
  wcscpy(record.cSerialNo, L"a:b:55");
  kvrx_handle_t h = -1;
  ASSERT_GE(KVRXCam_Open(&record, &h), 0);
  KVRXCam_Close(h);
}

}  // namespace
