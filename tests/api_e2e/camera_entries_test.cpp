// The camera and command entries of the C API against simulated USB cameras.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "SimulatedUsb.h"
#include "kavrixcore.h"
#include "kvrxsim/PacketTrace.h"
#include "kvrxsim/SimUsbDevice.h"

namespace {

// Ten simulated USB cameras are loaded and listed for each test, which then drives the C entries
// by handle and checks both results and output arguments. Open takes a record from the list and
// notes the handle, and TearDown closes whatever is still noted. Sim leads from the same record to
// the simulated device behind it, whose packet trace shows whether a call sent anything. A test
// that closes a handle itself must also take it off the noted list.
class CameraEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvrx::usb::InstallSimClockHooks();
    ASSERT_EQ(m_Usb.bus.LoadFromList("usb:gsense400:E400;usb:gsense2020:E2020;usb:gsense4040:E4040;"
                                     "usb:gsense6060:E6060;usb:ccd230-42:E23042;usb:ccd230-84:E23084;"
                                     "usb:ccd4320:E4320;usb:imx183:E183;usb:umbral:EUMB;usb:xtb:EXTB",
                                     {}),
              10u);
    // The count goes in as the capacity of the array and is then used as the number of records
    // filled. 16 leaves room above the expected ten, so a surplus camera would show.
    uint32_t count = 16;
    m_List.resize(count);
    ASSERT_EQ(KVRXCam_GetCameraList(m_List.data(), &count), 10);
    m_List.resize(count);
  }
  void TearDown() override {
    for (int h : m_Open) KVRXCam_Close(h);
  }
  int Open(device_info_t& info) {
    // -5 is neither a valid handle nor the -1 of a failed open, so the comparison below also
    // proves that the entry wrote its output.
    int handle = -5;
    const int result = KVRXCam_Open(&info, &handle);
    EXPECT_EQ(result, handle);
    if (result >= 0) m_Open.push_back(result);
    return result;
  }
  std::shared_ptr<kvrxsim::SimUsbDevice> Sim(const device_info_t& info) {
    for (auto& d : m_Usb.bus.UsbDevices()) {
      // Widens the serial character by character, which is enough for plain ASCII. Without a match
      // the caller gets nullptr.
      if (std::wstring(info.cSerialNo) == std::wstring(d->Core().Serial().begin(), d->Core().Serial().end())) return d;
    }
    return nullptr;
  }

  // Pauses of the open sequence run on the test clock.
  kvrx::test::SimulatedUsb m_Usb;
  std::vector<device_info_t> m_List;
  std::vector<int> m_Open;
};

TEST_F(CameraEntriesTest, EveryModelOpensReportsVersionsClosesAndOpensAgain) {
  for (device_info_t& info : m_List) {
    SCOPED_TRACE(std::string(info.cSerialNo, info.cSerialNo + std::wcslen(info.cSerialNo)));
    const int handle = Open(info);
    ASSERT_GE(handle, 0);
    device_version_info_t ver{};
    EXPECT_GE(KVRXCam_GetDeviceVersion(handle, &ver), 0);
    EXPECT_GT(std::wcslen(ver.cFirmware), 0u);
    EXPECT_GT(std::wcslen(ver.cHardware), 0u);
    EXPECT_STREQ(ver.cHostHardware, L"0x00000000");
    device_info_t back{};
    EXPECT_EQ(KVRXCam_GetDeviceInfo(handle, &back), 0);
    EXPECT_STREQ(back.cDevicePath, info.cDevicePath);

    // The same record cannot be opened twice at once.
    int second = 0;
    // The output starts at 0, so reading -1 afterwards shows that a refused open overwrites it.
    EXPECT_EQ(KVRXCam_Open(&info, &second), -1);
    EXPECT_EQ(second, -1);

    EXPECT_EQ(KVRXCam_Close(handle), 0);
    // The handle is closed already; left in the list, TearDown would close it a second time.
    m_Open.pop_back();
    EXPECT_EQ(KVRXCam_GetDeviceVersion(handle, &ver), -1);
    const int again = Open(info);
    EXPECT_GE(again, 0);
    // A reopened camera gets a new number, so the old handle does not reach it.
    EXPECT_NE(again, handle);
  }
}

TEST_F(CameraEntriesTest, RawAndRegisterEntriesCheckTheirLimits) {
  const int handle = Open(m_List[2]);
  ASSERT_GE(handle, 0);
  auto sim = Sim(m_List[2]);
  ASSERT_NE(sim, nullptr);

  // 272 bytes pass to the camera, 273 never reach it.
  std::vector<uint8_t> packet(273, 0);
  packet[0] = 0x62;  // a register write of the FPGA: no reply expected
  // Clearing before each send makes the trace speak for that one call.
  sim->Trace().Clear();
  EXPECT_EQ(KVRXCmd_SendRaw(handle, packet.data(), 272), 0);
  EXPECT_FALSE(sim->Trace().Packets().empty());
  sim->Trace().Clear();
  EXPECT_EQ(KVRXCmd_SendRaw(handle, packet.data(), 273), -1);
  EXPECT_TRUE(sim->Trace().Packets().empty());

  uint8_t rx[300] = {};
  // The receive length has the same limit of 272. The two bytes sent are well within it, so only
  // the 273 can cause the refusal.
  uint32_t rxLength = 273;
  EXPECT_EQ(KVRXCmd_SendRecvRaw(handle, packet.data(), 2, rx, &rxLength), -1);
  // Back to a legal length, which leaves the null packet as the only reason to fail.
  rxLength = 272;
  EXPECT_EQ(KVRXCmd_SendRecvRaw(handle, nullptr, 2, rx, &rxLength), -1);

  // A register write, read back through both read entries.
  EXPECT_EQ(KVRXCmd_WriteReg(handle, 0x20, 0x1234, 0xFFFFFFFF), 0);
  uint32_t value = 0;
  EXPECT_EQ(KVRXCmd_ReadReg(handle, 0x20, &value), 0);
  EXPECT_EQ(value, 0x1234u);
  // Reset so that the second read has to deliver 0x1234 itself.
  value = 0;
  EXPECT_EQ(KVRXCmd_ReadDeviceReg(handle, 0x31, 0x20, &value), 0);
  EXPECT_EQ(value, 0x1234u);
  // 255 is the last register number accepted and 256 the first refused.
  EXPECT_EQ(KVRXCmd_ReadReg(handle, 255, &value), 0);
  // Cleared once for the three refused calls that follow; none of them may send a packet. Cut to
  // one byte, 0x109 would have written register 0x09.
  sim->Trace().Clear();
  EXPECT_EQ(KVRXCmd_ReadReg(handle, 256, &value), -1);
  EXPECT_EQ(KVRXCmd_ReadReg(handle, 0, nullptr), -1);
  // A wide register number is refused instead of writing its low byte.
  EXPECT_LT(KVRXCmd_WriteReg(handle, 0x109, 0, 0xFFFFFFFF), 0);
  EXPECT_TRUE(sim->Trace().Packets().empty());

  // Host-card registers do not exist on USB.
  EXPECT_EQ(KVRXCmd_PCIEReadReg(handle, 0, &value), -1);
  EXPECT_EQ(KVRXCmd_PCIEWriteReg(handle, 0, 0), -1);
  uint8_t data[8];
  uint32_t length = sizeof data;
  EXPECT_EQ(KVRXCmd_ReadDeviceRegEx(handle, 0x31, 0, data, &length), -1);
}

TEST_F(CameraEntriesTest, HostInterfaceInfoWithoutACardLeavesTheCountAlone) {
  host_if_info info{};
  // 77 is a marker: a failing call that wrote a count, even 0, would change it.
  uint32_t num = 77;
  EXPECT_EQ(KVRXCam_GetHostInterfaceInfo(&info, &num), -1);
  EXPECT_EQ(num, 77u);
  EXPECT_EQ(KVRXCam_GetHostInterfaceInfo(nullptr, &num), -1);
}

}  // namespace
