// One simulated USB camera on a bus of its own, opened through the C API, on
// a virtual clock that can hold one chosen wait until it is signalled (so a
// test knows a receive sits in its released wait). Tests capture with KVRX
// entries and look at the camera side through its core, frame generator and
// packet trace.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "Eventually.h"
#include "Log.h"
#include "LogWatch.h"
#include "TextConv.h"
#include "MetaData.h"
#include "kavrixcore.h"
#include "kvrxsim/kvrxsim.h"
#include "usb/IUsbBus.h"
#include "usb/SimUsbBus.h"

namespace captest {

// A virtual clock whose timed waits of one chosen length wait without limit
// (until their predicate holds), announcing that they began.
class GatedClock final : public kvrx::IClock {
 public:
  uint64_t NowMs() override { return m_Inner.NowMs(); }
  void SleepMs(uint32_t ms) override {
    while (Holding()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_Inner.SleepMs(ms);
  }
  void Yield() override { m_Inner.Yield(); }
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
               kvrx::PredicateRef pred) override {
    const uint32_t gate = m_uiGateMs.load();
    if (gate == 0 || ms != gate) {
      while (Holding()) {
        if (cv.wait_for(lock, std::chrono::milliseconds(1), pred)) return true;
      }
      return m_Inner.WaitFor(cv, lock, ms, pred);
    }
    m_bHold.store(false);
    m_iGated.fetch_add(1);
    cv.wait(lock, pred);
    // Lingers a moment with the waiter's lock held, so that an object freed
    // under its waiter is touched after it is gone (and the sanitizers see it).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    m_iGated.fetch_sub(1);
    return true;
  }

  // With bHoldTime the clock stands still until the first wait reaches the
  // gate: the other threads' timed waits and sleeps wait in real time without
  // moving it, so a waiter that starts late on a loaded machine still finds
  // the moment the test is about (a far-off frame still far off).
  void SetGate(uint32_t ms, bool bHoldTime = false) {
    m_bHold.store(bHoldTime && ms != 0);
    m_uiGateMs.store(ms);
  }
  // Waits in real time until n waits sit in the gate.
  ::testing::AssertionResult AwaitGated(int n = 1) {
    return kvrx::test::Eventually("waits in the clock's gate", [&] { return m_iGated.load() >= n; });
  }
  kvrx::VirtualClock& Inner() { return m_Inner; }

 private:
  kvrx::VirtualClock m_Inner;
  std::atomic<uint32_t> m_uiGateMs{0};
  std::atomic<int> m_iGated{0};
  std::atomic<bool> m_bHold{false};

  bool Holding() const { return m_bHold.load(); }
};

class CaptureCamera {
 public:
  // entry: one KVRX_SIMULATION entry, e.g. "usb:gsense4040:S1".
  explicit CaptureCamera(const std::string& entry) {
    EXPECT_EQ(m_Sim.LoadFromList(entry, {}), 1u) << entry;
    device_info_t records[4] = {};
    uint32_t count = 4;
    EXPECT_EQ(KVRXCam_GetCameraList(records, &count), 1) << entry;
    EXPECT_GE(KVRXCam_Open(&records[0], &m_iHandle), 0) << entry;
    if (!m_Sim.UsbDevices().empty()) m_pDevice = m_Sim.UsbDevices().front();
  }
  ~CaptureCamera() { Close(); }
  CaptureCamera(const CaptureCamera&) = delete;
  CaptureCamera& operator=(const CaptureCamera&) = delete;

  void Close() {
    if (m_iHandle >= 0) KVRXCam_Close(m_iHandle);
    m_iHandle = -1;
  }
  kvrx_handle_t Handle() const { return m_iHandle; }
  kvrxsim::SimUsbDevice& Device() { return *m_pDevice; }
  kvrxsim::CameraCore& Core() { return m_pDevice->Core(); }
  kvrxsim::FrameGenerator& Frames() { return Core().Frames(); }
  GatedClock& Clock() { return m_Clock; }

  uint32_t FrameSize() {
    const int iSize = KVRXFrame_ComputeFrameSize(m_iHandle);
    EXPECT_GT(iSize, 0);
    return iSize > 0 ? static_cast<uint32_t>(iSize) : 0;
  }
  // One frame of the computed size; *pResult gets the entry's result.
  std::vector<uint8_t> Receive(int* pResult, uint32_t uiTimeoutMs = 100) {
    std::vector<uint8_t> frame(FrameSize());
    uint32_t size = static_cast<uint32_t>(frame.size());
    *pResult = KVRXFrame_GetVideoFrame(m_iHandle, frame.data(), &size, uiTimeoutMs);
    frame.resize(*pResult >= 0 ? size : 0);
    return frame;
  }

  // Command packets the camera got since the trace was cleared.
  void ClearTrace() { m_pDevice->Trace().Clear(); }
  std::vector<std::vector<uint8_t>> Commands() { return m_pDevice->Trace().Commands(); }
  size_t CountCommand(const std::vector<uint8_t>& packet) {
    size_t n = 0;
    for (const auto& c : Commands()) n += c == packet ? 1 : 0;
    return n;
  }
  // Values written to one FPGA register since the trace was cleared, in order.
  std::vector<uint32_t> WritesTo(uint8_t reg) {
    std::vector<uint32_t> values;
    for (const auto& c : Commands()) {
      if (c.size() == 6 && c[0] == 0x62 && c[1] == reg) {
        values.push_back(uint32_t{c[2]} << 24 | uint32_t{c[3]} << 16 | uint32_t{c[4]} << 8 | c[5]);
      }
    }
    return values;
  }

 private:
  GatedClock m_Clock;
  kvrx::ScopedClock m_ScopedClock{m_Clock};
  kvrxsim::SimBus m_Sim;
  kvrx::usb::SimUsbBus m_Bus{m_Sim};
  kvrx::usb::ScopedUsbBus m_ScopedBus{&m_Bus};
  std::shared_ptr<kvrxsim::SimUsbDevice> m_pDevice;
  kvrx_handle_t m_iHandle = -1;
};

// The frame's meta-data block as the host reads it.
inline std::unique_ptr<CMetaData> ParseMeta(const std::vector<uint8_t>& frame) {
  auto record = std::make_unique<CMetaData>();
  record->SetDefaults(false);
  if (frame.empty() || record->ParseBuffer(frame.data(), static_cast<uint32_t>(frame.size())) < 0) return nullptr;
  return record;
}

// The bytes the camera puts after the meta-data block of a frame with this
// number, built by the simulator's slow path from its present settings.
inline std::vector<uint8_t> ExpectedAfterMeta(kvrxsim::FrameGenerator& frames, uint16_t number, size_t frameBytes) {
  const kvrxsim::FramePlan plan = frames.PlanNow();
  std::vector<uint8_t> all = kvrxsim::BuildFrameBytes(plan, number, 0);
  all.resize(frameBytes);
  all.erase(all.begin(), all.begin() + plan.metaBytes);
  return all;
}

using LogWatch = kvrxtest::LogWatch;

}  // namespace captest
