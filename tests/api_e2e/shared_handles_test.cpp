// Sixteen threads share two simulated cameras through the C API, each making
// a long run of calls: register reads, captures with short receives, aborts,
// settings and non-volatile reads. On the virtual clock no call may run past
// its window (the reservation's 10 s and its own limit), no register read may
// fail for want of the device, and no waiting thread may spin: every look at
// the clock is counted per thread and per call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "kavrixcore.h"
#include "kvrxsim/SimBus.h"
#include "usb/IUsbBus.h"
#include "usb/SimUsbBus.h"

namespace {

thread_local uint64_t t_uiClockLooks = 0;

// The virtual clock, counting every use by the calling thread.
class CountingClock final : public kvrx::IClock {
 public:
  uint64_t NowMs() override {
    ++t_uiClockLooks;
    return m_Inner.NowMs();
  }
  void SleepMs(uint32_t ms) override {
    ++t_uiClockLooks;
    m_Inner.SleepMs(ms);
  }
  void Yield() override {
    ++t_uiClockLooks;
    m_Inner.Yield();
  }
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
               kvrx::PredicateRef pred) override {
    ++t_uiClockLooks;
    return m_Inner.WaitFor(cv, lock, ms, pred);
  }
  uint64_t Now() { return m_Inner.NowMs(); }

 private:
  kvrx::VirtualClock m_Inner;
};

constexpr int kThreads = 16;
// 600 calls a thread keep the suite's time reasonable on every preset;
// KVRX_SHARED_HANDLE_CALLS asks for a longer run (10000 for the full mix).
int CallsPerThread() {
  const char* pText = std::getenv("KVRX_SHARED_HANDLE_CALLS");
  const int n = pText != nullptr ? std::atoi(pText) : 0;
  return n > 0 ? n : 600;
}
constexpr uint64_t kReserveWindowMs = 10000;
constexpr uint64_t kRegisterReadMs = 6000;
constexpr uint32_t kReceiveTimeoutMs = 30;
// A waiter that spins looks at the clock thousands of times in one call; a
// call that sleeps or waits between its looks needs a few dozen.
constexpr uint64_t kMostLooksPerCall = 2000;

enum Kind { kRead, kCapture, kAbort, kSetting, kNvRead, kKinds };
constexpr const char* kKindNames[kKinds] = {"register read", "capture", "abort", "setting", "NV read"};

struct Tally {
  uint64_t calls[kKinds] = {};
  uint64_t failures[kKinds] = {};
  uint64_t longestMs[kKinds] = {};
  uint64_t mostLooks[kKinds] = {};
  uint64_t looks = 0;
};

TEST(SharedHandles, SixteenThreadsOfMixedCallsStayInTheirWindows) {
  CountingClock clock;
  kvrx::ScopedClock useClock(clock);
  kvrxsim::SimBus bus;
  kvrx::usb::SimUsbBus usb(bus);
  kvrx::usb::ScopedUsbBus useBus(&usb);
  ASSERT_EQ(bus.LoadFromList("usb:gsense400:SHARED1;usb:gsense4040:SHARED2", {}), 2u);
  device_info_t records[4] = {};
  uint32_t count = 4;
  ASSERT_EQ(KVRXCam_GetCameraList(records, &count), 2);
  kvrx_handle_t handles[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    ASSERT_GE(KVRXCam_Open(&records[i], &handles[i]), 0);
    // Small frames keep the simulated calls fast.
    ASSERT_EQ(KVRXFrame_SetImageArea(handles[i], 0, 0, i == 0 ? 2048 : 4096, 2), 0);
    ASSERT_EQ(KVRXCtrl_SetExposure(handles[i], 100000, 0, false), 0);
  }
  const int frameSize = KVRXFrame_ComputeFrameSize(handles[1]);
  ASSERT_GT(frameSize, 0);

  const int kCallsPerThread = CallsPerThread();
  std::vector<Tally> tallies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Twelve threads share the first camera, four the second.
      const kvrx_handle_t h = handles[t % 4 == 3 ? 1 : 0];
      std::vector<uint8_t> frame(static_cast<size_t>(frameSize) * 2);
      Tally& tally = tallies[t];
      for (int i = 0; i < kCallsPerThread; ++i) {
        const int step = (i + t) % 10;
        const Kind kind = step < 5 ? kRead : step < 7 ? kCapture : step == 7 ? kAbort : step == 8 ? kSetting : kNvRead;
        const uint64_t uiLooks = t_uiClockLooks;
        const uint64_t uiStart = clock.Now();
        bool bFailed = false;
        uint64_t uiWindow = kReserveWindowMs;
        switch (kind) {
          case kRead: {
            uint32_t value = 0;
            bFailed = KVRXCmd_ReadReg(h, (i & 1) != 0 ? 0x0F : 0x00, &value) != 0;
            uiWindow += kRegisterReadMs;
            break;
          }
          case kCapture: {
            // A receive shorter than any frame's way: it may find a frame, none
            // (-2) or one aborted by another thread (-1), but never waits longer.
            if (KVRXFrame_CaptureStart(h, 1) < 0) bFailed = true;
            uint32_t size = static_cast<uint32_t>(frame.size());
            const int r = KVRXFrame_GetVideoFrame(h, frame.data(), &size, kReceiveTimeoutMs);
            bFailed = bFailed || r < -2;
            uiWindow = 3 * kReserveWindowMs + kReceiveTimeoutMs;  // start, receive and its re-reservation
            break;
          }
          case kAbort:
            bFailed = KVRXFrame_CaptureAbort(h) != 0;
            break;
          case kSetting:
            bFailed = KVRXCtrl_SetExposure(h, 100000 + 10000 * static_cast<uint64_t>(i % 3), 0, false) != 0;
            uiWindow += kRegisterReadMs;
            break;
          case kNvRead: {
            uint8_t nv[16] = {};
            bFailed = KVRXNV_ReadNVStorage(h, 0, nv, sizeof(nv)) < 0;
            uiWindow += kRegisterReadMs;
            break;
          }
          default:
            break;
        }
        const uint64_t uiTook = clock.Now() - uiStart;
        const uint64_t uiCallLooks = t_uiClockLooks - uiLooks;
        ++tally.calls[kind];
        if (bFailed) ++tally.failures[kind];
        if (uiTook > uiWindow) ++tally.failures[kind];
        tally.longestMs[kind] = std::max(tally.longestMs[kind], uiTook);
        tally.mostLooks[kind] = std::max(tally.mostLooks[kind], uiCallLooks);
      }
      tally.looks = t_uiClockLooks;
    });
  }
  for (std::thread& th : threads) th.join();

  Tally all;
  for (const Tally& t : tallies) {
    for (int k = 0; k < kKinds; ++k) {
      all.calls[k] += t.calls[k];
      all.failures[k] += t.failures[k];
      all.longestMs[k] = std::max(all.longestMs[k], t.longestMs[k]);
      all.mostLooks[k] = std::max(all.mostLooks[k], t.mostLooks[k]);
    }
  }
  uint64_t total = 0;
  for (int k = 0; k < kKinds; ++k) {
    SCOPED_TRACE(kKindNames[k]);
    total += all.calls[k];
    EXPECT_EQ(all.failures[k], 0u);
    EXPECT_LE(all.mostLooks[k], kMostLooksPerCall);
    std::printf("%-14s calls %6llu, longest %6llu ms (virtual), most clock looks in one call %llu\n", kKindNames[k],
                static_cast<unsigned long long>(all.calls[k]), static_cast<unsigned long long>(all.longestMs[k]),
                static_cast<unsigned long long>(all.mostLooks[k]));
  }
  EXPECT_EQ(total, uint64_t{kThreads} * static_cast<uint64_t>(kCallsPerThread));
  for (kvrx_handle_t h : handles) EXPECT_EQ(KVRXCam_Close(h), 0);
}

}  // namespace
