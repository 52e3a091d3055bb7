// Which bus the process sees: the simulated one when KVRX_SIMULATION is set
// at first use, and whatever a test installs over it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kvrxsim/SimBus.h"
#include "usb/IUsbBus.h"
#include "usb/SimUsbBus.h"

using namespace kvrx::usb;

namespace {

TEST(UsbBusSelection, SimulationSeesOnlySimulatedCamerasAndTestsCanOverride) {
  // The first use in this program decides; nothing before this test asks.
  ::setenv("KVRX_SIMULATION", "usb:gsense400:SEL1;usb:bogus-model", 1);
  IUsbBus& process = GetUsbBus();
  std::vector<UsbDeviceEntry> entries;
  ASSERT_EQ(process.Enumerate(&entries), 1);
  EXPECT_EQ(entries[0].devicePath.rfind(L"sim:usb:", 0), 0u);
  EXPECT_EQ(entries[0].hardwareId.find(L"USB\\VID_2C9A&PID_0400&REV_"), 0u);

  kvrxsim::SimBus empty;
  SimUsbBus other(empty);
  {
    ScopedUsbBus scoped(&other);
    EXPECT_EQ(&GetUsbBus(), &other);
    EXPECT_EQ(GetUsbBus().Enumerate(&entries), 0);
  }
  EXPECT_EQ(&GetUsbBus(), &process);
}

TEST(UsbBusSelection, SimulatedArrivalAndRemovalAreNotified) {
  kvrxsim::SimBus sim;
  SimUsbBus bus(sim);
  std::vector<std::pair<UsbEvent, std::wstring>> seen;
  const int id = bus.RegisterNotification([&](UsbEvent e, const std::wstring& path) { seen.emplace_back(e, path); });
  ASSERT_GT(id, 0);
  kvrxsim::DeviceConfig config;
  config.model = "gsense4040";
  const uint32_t device = sim.Plug(config);
  ASSERT_GT(device, 0u);
  ASSERT_TRUE(sim.Unplug(device));
  bus.UnregisterNotification(id);
  sim.Plug(config);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, UsbEvent::Arrived);
  EXPECT_EQ(seen[1].first, UsbEvent::Removed);
  EXPECT_EQ(seen[0].second, seen[1].second);
}

}  // namespace
