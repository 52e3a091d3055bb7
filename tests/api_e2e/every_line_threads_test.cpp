// Sixteen threads on cameras of every line at once, through the C API: two
// USB cameras, two fibre cameras on one simulated host card and two VQ
// cameras. Fifteen threads make a fixed number of calls each on the six open
// handles (two or three threads share each handle, and the handles of
// different cameras run side by side) while the sixteenth lists the cameras
// again and again. No call may fail, every listing shows all six cameras, and
// every thread ends (a deadlock ends the suite by its time-out).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "hostcard/SimHostCardBus.h"
#include "kavrixcore.h"
#include "kvrxsim/SimBus.h"
#include "pxl/PxLAPI40.h"
#include "usb/IUsbBus.h"
#include "usb/SimUsbBus.h"

namespace {

constexpr const char* kCameras =
    "usb:gsense400:TU400;usb:gsense4040:TU4040;fibre:gsense400:TF400;fibre:gsense4040:TF4040;"
    "vq:imx183:TV183,module=3183;vq:imx420:TV420,module=3420";
constexpr uint32_t kCameraCount = 6;
constexpr int kWorkers = 15;
constexpr int kRoundsPerWorker = 25;
constexpr int kListings = 20;

enum Kind { kVersion, kTemperatures, kGetExposure, kSetExposure, kKinds };
constexpr const char* kKindNames[kKinds] = {"device version", "temperatures", "get exposure", "set exposure"};

TEST(EveryLineThreads, SixteenThreadsOnUsbFibreAndVqCamerasWithOneListing) {
  kvrx::VirtualClock clock;
  clock.SetRealWaitSlice(std::chrono::milliseconds(2));
  kvrx::ScopedClock useClock(clock);
  kvrxsim::SimBus& bus = kvrxsim::SimBus::Instance();
  uint32_t uiAttached = 0;
  PxLGetNumberCamerasEx(&uiAttached);  // the vendor layer's bus is this one from here on
  bus.Clear();
  bus.SetLogHook([](const std::string&) {});
  kvrx::usb::SimUsbBus usb(bus);
  kvrx::usb::ScopedUsbBus useUsb(&usb);
  kvrx::hostcard::SimHostCardBus cards(bus);
  kvrx::hostcard::ScopedHostCardBus useCards(&cards);
  ASSERT_EQ(bus.LoadFromList(kCameras, {}), kCameraCount);

  device_info_t records[8] = {};
  uint32_t count = 8;
  ASSERT_EQ(KVRXCam_GetCameraList(records, &count), static_cast<int>(kCameraCount));
  std::vector<std::wstring> serials;
  kvrx_handle_t handles[kCameraCount];
  for (uint32_t i = 0; i < kCameraCount; ++i) {
    serials.emplace_back(records[i].cSerialNo);
    ASSERT_GE(KVRXCam_Open(&records[i], &handles[i]), 0) << i;
  }

  std::atomic<int> failures[kKinds] = {};
  std::atomic<int> badListings{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWorkers; ++t) {
    threads.emplace_back([&, t] {
      const kvrx_handle_t h = handles[t % kCameraCount];
      for (int i = 0; i < kRoundsPerWorker; ++i) {
        device_version_info_t version{};
        if (KVRXCam_GetDeviceVersion(h, &version) != 0) ++failures[kVersion];
        double dOther = 0, dBase = 0, dCooler = 0;
        if (KVRXCtrl_GetTemperatures(h, &dOther, &dBase, &dCooler) != 0) ++failures[kTemperatures];
        uint64_t uiExposure = 0, uiDelay = 0;
        bool bImmediate = false;
        if (KVRXCtrl_GetExposure(h, &uiExposure, &uiDelay, &bImmediate) != 0) ++failures[kGetExposure];
        if (KVRXCtrl_SetExposure(h, 100000 + 10000 * static_cast<uint64_t>(i % 3), 0, false) != 0) {
          ++failures[kSetExposure];
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kListings; ++i) {
      device_info_t list[8] = {};
      uint32_t uiCount = 8;
      if (KVRXCam_GetCameraList(list, &uiCount) != static_cast<int>(kCameraCount)) {
        ++badListings;
        continue;
      }
      for (uint32_t c = 0; c < kCameraCount; ++c) {
        if (serials[c] != list[c].cSerialNo) ++badListings;
      }
    }
  });
  for (std::thread& th : threads) th.join();

  for (int k = 0; k < kKinds; ++k) EXPECT_EQ(failures[k].load(), 0) << kKindNames[k];
  EXPECT_EQ(badListings.load(), 0);
  for (kvrx_handle_t h : handles) EXPECT_EQ(KVRXCam_Close(h), 0);
  bus.Clear();
  bus.SetLogHook({});
}

}  // namespace
