/*
 * Exercises listing, opening and closing through the public API on the fixture's two simulated
 * cameras. The first test pins down what the list and the capability table report, the second runs
 * listings on one thread while another calls an open camera, and the third tries to open a camera
 * twice. Handles, list records and image settings are compared before and after, so that one
 * caller's work is shown not to disturb another's.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "VqFixture.h"

namespace {

using vqtest::VqCameraTest;

TEST_F(VqCameraTest, ListsAndOpensBothCameras) {
  const std::vector<device_info_t> list = List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(std::wstring(list[0].cFriendlyName), L"ZUTE VQ 183");
  EXPECT_EQ(std::wstring(list[0].cSerialNo), L"SB183A:1234");
  EXPECT_EQ(std::wstring(list[1].cFriendlyName), L"ZUTE VQ 420");
  EXPECT_EQ(std::wstring(list[1].cSerialNo), L"SB420B:5678");
  for (const device_info_t& info : list) {
    EXPECT_EQ(info.uiProdId, 48u);
    EXPECT_EQ(info.uiSpeed, 2u);
    EXPECT_EQ(info.eConnType, KVRX_CONNECTION_USB);
    EXPECT_EQ(info.uiVendorId, static_cast<uint32_t>(KVRX_USB_VENDOR_ID));
  }
  const kvrx_handle_t h183 = Open(0);
  const kvrx_handle_t h420 = Open(1);
  ASSERT_GE(h183, 0);
  ASSERT_GE(h420, 0);
  uint32_t caps[KVRXCAP_NUM] = {};
  uint32_t count = KVRXCAP_NUM;
  ASSERT_EQ(KVRXSensor_GetCapabilityList(h183, caps, &count), 0);
  EXPECT_EQ(caps[KVRXCAP_DEVICE_TYPE], 0x850F0000u);
  EXPECT_EQ(caps[KVRXCAP_META_DATA_SIZE], 384u);
  EXPECT_EQ(caps[KVRXCAP_MAX_PIXEL_WIDTH], 5472u);
  EXPECT_EQ(caps[KVRXCAP_MAX_PIXEL_HEIGHT], 3648u);
  EXPECT_EQ(caps[KVRXCAP_IMAGE_INVERTABLE], 0x10001u);
  EXPECT_EQ(caps[KVRXCAP_LOW_GAIN_TABLE_SIZE], 241u);
  // Bit n - 1 stands for a depth of n bits, so 8, 10, 12 and 16 give 0x8A80.
  EXPECT_EQ(caps[KVRXCAP_PIXEL_BIT_DEPTHS], (1u << 7) | (1u << 9) | (1u << 11) | (1u << 15));
  // The count is passed by pointer, so it is set to the array's capacity again before the second
  // call.
  count = KVRXCAP_NUM;
  ASSERT_EQ(KVRXSensor_GetCapabilityList(h420, caps, &count), 0);
  EXPECT_EQ(caps[KVRXCAP_MAX_PIXEL_WIDTH], 3208u);
  EXPECT_EQ(caps[KVRXCAP_MAX_PIXEL_HEIGHT], 2200u);
}

// Listing on one thread beside calls on an open camera on another: the open
// camera's controller exchanges never meet the listing's serial-store reads,
// and the listing shows the open camera with the record it was opened with.
TEST_F(VqCameraTest, ListingBesideAnOpenCameraDisturbsNoCall) {
  const std::vector<device_info_t> before = List();
  ASSERT_EQ(before.size(), 2u);
  const kvrx_handle_t h = Open(0);
  ASSERT_GE(h, 0);
  constexpr int kCalls = 60;
  constexpr int kListings = 30;
  // The threads only count what goes wrong; the checks are made on the main thread after both have
  // ended.
  std::atomic<int> failedCalls{0};
  std::atomic<int> wrongListings{0};
  std::thread caller([&] {
    for (int i = 0; i < kCalls; ++i) {
      double dOther = 0, dBase = 0, dCooler = 0;
      if (KVRXCtrl_GetTemperatures(h, &dOther, &dBase, &dCooler) != 0) ++failedCalls;
      device_version_info_t version{};
      if (KVRXCam_GetDeviceVersion(h, &version) != 0) ++failedCalls;
    }
  });
  std::thread lister([&] {
    for (int i = 0; i < kListings; ++i) {
      device_info_t list[4] = {};
      uint32_t count = 4;
      const int n = KVRXCam_GetCameraList(list, &count);
      // Room is given for four cameras, so an extra entry would show in n. The names are compared
      // as strings with the list taken before the camera was opened.
      if (n != 2 || std::wstring(list[0].cSerialNo) != before[0].cSerialNo ||
          std::wstring(list[1].cSerialNo) != before[1].cSerialNo) {
        ++wrongListings;
      }
    }
  });
  // Both threads must end before the counters are read and before h, which the caller uses, is
  // closed.
  caller.join();
  lister.join();
  EXPECT_EQ(failedCalls.load(), 0);
  EXPECT_EQ(wrongListings.load(), 0);
  // Once closed, the camera is listed from its own store again.
  Close(h);
  const std::vector<device_info_t> after = List();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(std::wstring(after[0].cSerialNo), L"SB183A:1234");
}

TEST_F(VqCameraTest, ASecondOpenOfAnOpenCameraIsRefusedAndTheFirstKeepsWorking) {
  std::vector<device_info_t> list = List();
  ASSERT_EQ(list.size(), 2u);
  const kvrx_handle_t h = Open(1);
  ASSERT_GE(h, 0);
  // An offset area serves as a mark: reading back 4, 2, 32, 16 later shows that the first handle
  // kept its settings.
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 4, 2, 32, 16), 0);
  // Listed again while open: the same record opens nothing more.
  list = List();
  ASSERT_EQ(list.size(), 2u);
  // Starts as a positive number, so the check for a negative handle proves that the refused open
  // overwrote it.
  kvrx_handle_t second = 12345;
  EXPECT_EQ(KVRXCam_Open(&list[1], &second), -1);
  EXPECT_LT(second, 0);
  // The other camera opens, and the first handle still drives its own.
  const kvrx_handle_t other = Open(0);
  ASSERT_GE(other, 0);
  uint32_t x = 0, y = 0, w = 0, hh = 0;
  ASSERT_EQ(KVRXFrame_GetImageArea(h, &x, &y, &w, &hh), 0);
  EXPECT_EQ(std::vector<uint32_t>({x, y, w, hh}), std::vector<uint32_t>({4, 2, 32, 16}));
  const int size = KVRXFrame_ComputeFrameSize(h);
  ASSERT_GT(size, 0);
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
  std::vector<uint8_t> frame(static_cast<size_t>(size));
  uint32_t length = static_cast<uint32_t>(size);
  EXPECT_EQ(KVRXFrame_GetVideoFrame(h, frame.data(), &length, 5000), size);
  KVRXFrame_CaptureAbort(h);
  // Once closed, the camera opens again.
  Close(h);
  EXPECT_GE(Open(1), 0);
}

}  // namespace
