// The libusb backend through the real libusb: a simulated camera behind an
// emulated usbfs node (UsbfsTestbed), driven through the C APIs exactly as on
// a machine with the camera plugged in. Each test is its own process under
// umockdev-wrapper, so that libusb starts with the bed in place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KvrxUsbNotify.h"
#include "UsbfsTestbed.h"
#include "kavrixcore.h"
#include "kvrxsim/SimBus.h"
#include "qeltkit.h"

namespace {

using Packet = std::vector<uint8_t>;

// Packs a register write into six bytes: the code 0x62, the register, then the value with its most
// significant byte first. Write(0x09, 0x12345678) gives 62 09 12 34 56 78. The open test compares
// these packets byte for byte, so the order matters.
Packet Write(uint8_t uiReg, uint32_t uiValue) {
  return {0x62,
          uiReg,
          static_cast<uint8_t>(uiValue >> 24),
          static_cast<uint8_t>(uiValue >> 16),
          static_cast<uint8_t>(uiValue >> 8),
          static_cast<uint8_t>(uiValue)};
}

// Holds one simulated camera, its emulated node and at most one open handle. An m_iHandle of -1
// means nothing is open, so a test that closes the handle itself must set it back to -1 or
// TearDown closes it a second time.
class LibusbUmockdev : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable goes before the first library call, so a value inherited from the calling shell
    // cannot affect the test.
    if (std::getenv("KVRX_SIMULATION") != nullptr) unsetenv("KVRX_SIMULATION");
    // Exactly one camera must load, since the next line takes the front of the list and ListOne
    // expects a count of 1.
    ASSERT_EQ(m_Bus.LoadFromList("usb:gsense4040:U4040-0007,fpga=0x2A", {}), 1u);
    m_pDevice = m_Bus.UsbDevices().front();
    m_pBed = std::make_unique<kvrxtest::UsbfsTestbed>(m_pDevice);
    // A skip in SetUp keeps the test body from running, but TearDown still runs; it copes because
    // m_iHandle is still -1.
    if (!m_pBed->Ready()) GTEST_SKIP() << "not under umockdev-wrapper";
  }
  void TearDown() override {
    // The close comes before the bed is destroyed, so its last requests still find the emulated
    // node and its handler.
    if (m_iHandle >= 0) KVRXCam_Close(m_iHandle);
    m_pBed.reset();
  }

  // uiCount goes in as the room in the list and comes back as the number of cameras found. The
  // checks here don't end the function, so with no camera the caller gets a zeroed entry.
  device_info_t ListOne() {
    device_info_t list[4] = {};
    uint32_t uiCount = 4;
    EXPECT_GE(KVRXCam_GetCameraList(list, &uiCount), 0);
    EXPECT_EQ(uiCount, 1u);
    return list[0];
  }
  void Open() {
    device_info_t info = ListOne();
    ASSERT_GE(KVRXCam_Open(&info, &m_iHandle), 0);
  }
  // A small window keeps full frames quick.
  int StartCapture(uint32_t uiFrames) {
    // The window is set before the size is computed, because the size depends on it. Callers use
    // the returned size both for their buffer and as the result each full frame must give.
    EXPECT_GE(KVRXFrame_SetImageArea(m_iHandle, 0, 0, 256, 128), 0);
    EXPECT_GE(KVRXCtrl_SetExposure(m_iHandle, 1000, 0, true), 0);
    const int iSize = KVRXFrame_ComputeFrameSize(m_iHandle);
    EXPECT_GT(iSize, 0);
    EXPECT_EQ(KVRXFrame_CaptureStart(m_iHandle, uiFrames), 0);
    return iSize;
  }

  kvrxsim::SimBus m_Bus;
  std::shared_ptr<kvrxsim::SimUsbDevice> m_pDevice;
  std::unique_ptr<kvrxtest::UsbfsTestbed> m_pBed;
  kvrx_handle_t m_iHandle = -1;
};

TEST_F(LibusbUmockdev, ListsOpensAndRunsTheOpenSequence) {
  const device_info_t info = ListOne();
  EXPECT_EQ(info.uiVendorId, 0x2C9Au);
  EXPECT_EQ(info.uiProdId, m_pDevice->ProductId());
  EXPECT_STREQ(info.cSerialNo, L"U4040-0007");
  EXPECT_NE(std::wcslen(info.cFriendlyName), 0u);
  EXPECT_EQ(info.uiSpeed, 2u);  // SuperSpeed
  // Listing may have sent commands too, so the trace is emptied here and holds only what the open
  // sends.
  m_pDevice->Trace().Clear();
  Open();
  // Read after the open, when both pulses of bit 0x8 have been taken back, so this is the value
  // each pulse started from and ended on. With 0x01 in the register, the expected writes are 0x09,
  // 0x01, 0x09, 0x01.
  const uint32_t uiControl = m_pDevice->Core().FpgaRegister(0x09);
  // The whole sequence is compared, so an added, missing or reordered command fails the test. The
  // four 0x12 packets differ only in their fifth byte, which runs from 0 to 3.
  const std::vector<Packet> expected = {
      {0x02, 0x02},
      {0x02, 0x03},
      {0x02, 0x14},
      {0x63, 0x0A},
      {0x02, 0x10},
      {0x02, 0x12, 0, 0, 0x00, 0x00, 0, 0, 0x01, 0x00},
      {0x02, 0x12, 0, 0, 0x01, 0x00, 0, 0, 0x01, 0x00},
      {0x02, 0x12, 0, 0, 0x02, 0x00, 0, 0, 0x01, 0x00},
      {0x02, 0x12, 0, 0, 0x03, 0x00, 0, 0, 0x01, 0x00},
      {0x63, 0x00},
      {0x63, 0x09},
      Write(0x09, uiControl | 0x8),
      Write(0x09, uiControl),
      {0x01, 0x0B},
      {0x63, 0x09},
      {0x63, 0x09},
      Write(0x09, uiControl | 0x8),
      Write(0x09, uiControl),
      {0x63, 0x09},
      {0x63, 0x0C},
      {0x63, 0x09},
      {0x63, 0x34},
      {0x63, 0x35},
  };
  EXPECT_EQ(m_pDevice->Trace().Commands(), expected);
  device_version_info_t version{};
  EXPECT_GE(KVRXCam_GetDeviceVersion(m_iHandle, &version), 0);
  // The fpga=0x2A of the bus list comes back as eight hexadecimal digits.
  EXPECT_STREQ(version.cHardware, L"0000002A");
  // The requests came through usbfs: the interface claimed, URBs reaped.
  EXPECT_GE(m_pBed->Count("CLAIMINTERFACE") + m_pBed->Count("DISCONNECT_CLAIM"), 1);
  // The list above has 23 commands, so this is a loose lower bound and not an exact count.
  EXPECT_GT(m_pBed->Count("SUBMITURB"), 20);
  // Closed here and not in TearDown, so that the release of the interface can be counted while the
  // bed still exists.
  EXPECT_EQ(KVRXCam_Close(m_iHandle), 0);
  m_iHandle = -1;
  EXPECT_GE(m_pBed->Count("RELEASEINTERFACE"), 1);
}

TEST_F(LibusbUmockdev, CapturesFullFramesAtArrival) {
  Open();
  const int iSize = StartCapture(3);
  std::vector<uint8_t> frame(static_cast<size_t>(iSize));
  for (int i = 0; i < 3; ++i) {
    // The call overwrites uiLength with the length received, so the buffer's room is set again for
    // each frame.
    uint32_t uiLength = static_cast<uint32_t>(frame.size());
    ASSERT_EQ(KVRXFrame_GetVideoFrame(m_iHandle, frame.data(), &uiLength, 6000), iSize) << "frame " << i;
    EXPECT_EQ(uiLength, static_cast<uint32_t>(iSize));
    EXPECT_EQ(std::string(frame.begin(), frame.begin() + 4), "Meta");
  }
  EXPECT_GE(KVRXFrame_CaptureStop(m_iHandle), 0);
}

TEST_F(LibusbUmockdev, RecoversFromAHaltedImageEndpoint) {
  Open();
  const int iSize = StartCapture(0);
  std::vector<uint8_t> frame(static_cast<size_t>(iSize));
  uint32_t uiLength = static_cast<uint32_t>(frame.size());
  // The stall is set once the capture runs, so it hits the image transfers and not the setup
  // before them.
  m_pDevice->Faults().StallEndpoint(0x82);
  EXPECT_LT(KVRXFrame_GetVideoFrame(m_iHandle, frame.data(), &uiLength, 6000), 0);
  EXPECT_GE(m_pBed->PipeErrors(0x82), 1);
  // The failed receive's path reset cleared the halt through usbfs (and
  // stopped the capture): the next capture returns full frames.
  EXPECT_GE(m_pBed->Count("CLEAR_HALT"), 1);
  EXPECT_FALSE(m_pDevice->Faults().IsStalled(0x82));
  // CaptureStart is called directly because the window and exposure are still set; iSize therefore
  // still fits the frame.
  ASSERT_EQ(KVRXFrame_CaptureStart(m_iHandle, 0), 0);
  uiLength = static_cast<uint32_t>(frame.size());
  EXPECT_EQ(KVRXFrame_GetVideoFrame(m_iHandle, frame.data(), &uiLength, 6000), iSize);
  EXPECT_GE(KVRXFrame_CaptureStop(m_iHandle), 0);
}

TEST_F(LibusbUmockdev, ProgramsAndVerifiesTheFx3Eeprom) {
  device_info_t info = ListOne();
  // This handle comes from QELTCam_Open and stays out of m_iHandle, so the test closes it itself
  // at the end.
  int iHandle = -1;
  ASSERT_GE(QELTCam_Open(&info, &iHandle), 0);
  std::vector<uint8_t> image(4096);
  image[0] = 'C';
  image[1] = 'Y';
  // The pattern wraps at a byte: index 19 gives 252 and index 20 gives 265 - 256 = 9. It repeats
  // only after 256 bytes, so data shifted by less than that doesn't match.
  for (size_t i = 2; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 5);
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("kvrx_umockdev_fx3_" + std::to_string(getpid()) + ".img");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the library opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
  const std::string narrow = path.string();
  std::wstring wide(narrow.begin(), narrow.end());
  EXPECT_GE(QELTCam_ProgramFW(iHandle, wide.data(), nullptr), 0);
  EXPECT_GE(QELTCam_VerifyFW(iHandle, wide.data(), nullptr), 0);
  // A changed byte is found.
  image[100] ^= 0xFF;
  // Only the file changes; the EEPROM keeps the programmed image. Byte 100 is 0x19 there and 0xE6
  // in the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
  EXPECT_LT(QELTCam_VerifyFW(iHandle, wide.data(), nullptr), 0);
  std::filesystem::remove(path);
  KVRXCam_Close(iHandle);
}

TEST_F(LibusbUmockdev, RemovalMidCaptureIsAFailureAndACleanClose) {
  Open();
  const int iSize = StartCapture(0);
  std::vector<uint8_t> frame(static_cast<size_t>(iSize));
  uint32_t uiLength = static_cast<uint32_t>(frame.size());
  // One whole frame first proves that the capture is running when the device goes away.
  ASSERT_EQ(KVRXFrame_GetVideoFrame(m_iHandle, frame.data(), &uiLength, 6000), iSize);
  std::thread remover([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    m_pBed->Remove();
  });
  int rc = 0;
  // Frames may still arrive before the removal takes effect, so the loop reads until the first
  // failure; 50 passes bound it if none comes.
  for (int i = 0; i < 50 && rc >= 0; ++i) {
    uiLength = static_cast<uint32_t>(frame.size());
    rc = KVRXFrame_GetVideoFrame(m_iHandle, frame.data(), &uiLength, 6000);
  }
  // Joined before anything can leave the test, since destroying a joinable std::thread ends the
  // process.
  remover.join();
  EXPECT_LT(rc, 0);
  EXPECT_EQ(KVRXCam_Close(m_iHandle), 0);
  m_iHandle = -1;
}

// The USB notices a registered callback received, for the thread that waits.
struct Notices {
  // Guards events, which the callback's thread appends to while the test's thread searches it.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<KVRXUSBEVENT> events;

  // A static function with a user pointer fits the C callback. The Notices object must outlive its
  // registration.
  static void Record(KVRXUSBEVENT eEvent, void* pUser) {
    auto* pSelf = static_cast<Notices*>(pUser);
    {
      std::lock_guard<std::mutex> lock(pSelf->mutex);
      pSelf->events.push_back(eEvent);
    }
    pSelf->cv.notify_all();
  }
  // The uevents travel through umockdev's socket and libusb's own thread, so
  // the wait is in real time; the bound is only a safety net.
  bool WaitFor(KVRXUSBEVENT eEvent) {
    // The predicate looks through all events recorded so far, so one that arrived before the wait
    // began is not missed. Events are never removed, so a second wait for the same kind returns at
    // once.
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return std::find(events.begin(), events.end(), eEvent) != events.end(); });
  }
};

// Hot-plug through libusb's udev monitor: umockdev's "remove" and "add"
// uevents for the camera reach the registered callback, and the camera list
// and an open follow the device out and back in.
TEST_F(LibusbUmockdev, HotPlugThroughTheUdevMonitor) {
  ListOne();
  Notices notices;
  const int iId = KVRXUsb_RegisterNotification(&Notices::Record, &notices);
  ASSERT_GT(iId, 0);
  // Allowed here because the test has opened no handle yet.
  m_pBed->Unplug();
  EXPECT_TRUE(notices.WaitFor(KVRX_USB_DEVICE_REMOVED));
  device_info_t list[4] = {};
  uint32_t uiCount = 4;
  EXPECT_GE(KVRXCam_GetCameraList(list, &uiCount), 0);
  EXPECT_EQ(uiCount, 0u);

  ASSERT_TRUE(m_pBed->Plug());
  EXPECT_TRUE(notices.WaitFor(KVRX_USB_DEVICE_ARRIVED));
  // Open lists the cameras again, so it uses a fresh entry and also checks that exactly one camera
  // is back.
  Open();
  device_version_info_t version{};
  EXPECT_GE(KVRXCam_GetDeviceVersion(m_iHandle, &version), 0);
  EXPECT_STREQ(version.cHardware, L"0000002A");
  EXPECT_EQ(KVRXUsb_UnregisterNotification(iId), 0);
  {
    std::lock_guard<std::mutex> lock(notices.mutex);
    // The exact comparison also rules out duplicate notices: one removal, then one arrival.
    EXPECT_EQ(notices.events, (std::vector<KVRXUSBEVENT>{KVRX_USB_DEVICE_REMOVED, KVRX_USB_DEVICE_ARRIVED}));
  }
}

}  // namespace
