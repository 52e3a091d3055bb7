// Two simulated USB cameras on a bus of their own, reached through the
// simulated backend, on a virtual clock: time-outs of seconds take
// milliseconds of real time.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "TextConv.h"
#include "kvrxsim/kvrxsim.h"
#include "usb/SimUsbBus.h"
#include "CWinUSBInterface.h"

class UsbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim.LoadFromList("usb:gsense400:S400A;usb:gsense4040:S4040B", {}), 2u);
    cameras = sim.UsbDevices();
    ASSERT_EQ(cameras.size(), 2u);
  }

  static std::wstring Wide(const std::string& text) { return kvrx::Utf8ToWide(text); }

  // The enumeration record of a camera, as a camera object would open it.
  device_info_t RecordOf(size_t index) {
    CWinUSBInterface lister(&bus);
    device_info_t records[2] = {};
    uint32_t count = 2;
    EXPECT_EQ(lister.GetAvailableDeviceList(records, &count), 2);
    return records[index];
  }

  // Opens camera `index` on transport t and clears its trace.
  void Open(CWinUSBInterface& t, size_t index) {
    device_info_t record = RecordOf(index);
    ASSERT_TRUE(t.OpenNewDevice(&record));
    cameras[index]->Trace().Clear();
  }

  std::vector<kvrxsim::TraceEntry> Trace(size_t index, kvrxsim::TraceKind kind) {
    std::vector<kvrxsim::TraceEntry> out;
    for (const auto& e : cameras[index]->Trace().Entries()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  kvrx::VirtualClock clock;
  kvrx::ScopedClock scopedClock{clock};
  kvrxsim::SimBus sim;
  kvrx::usb::SimUsbBus bus{sim};
  std::vector<std::shared_ptr<kvrxsim::SimUsbDevice>> cameras;
};
