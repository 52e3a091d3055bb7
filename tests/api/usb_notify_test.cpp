// USB arrival and removal notices through the C API, over a simulated bus of
// the test's own.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "InFlightCallback.h"
#include "KvrxUsbNotify.h"
#include "kvrxsim/SimBus.h"
#include "usb/IUsbBus.h"
#include "usb/SimUsbBus.h"

namespace {

// The tests register a C callback, plug and unplug simulated cameras, and compare the events the
// callback saw with the expected order. The user pointer given at registration carries the
// recorder, or the in-flight probe, into a captureless callback. That object is a local of the
// test, so each test unregisters before it ends and the pointer never outlives its target on the
// normal path.
struct Recorder {
  std::mutex mutex;
  std::vector<KVRXUSBEVENT> events;
  static void Callback(KVRXUSBEVENT eEvent, void* pUser) {
    auto* self = static_cast<Recorder*>(pUser);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->events.push_back(eEvent);
  }
  // Returns a copy made under the lock, so a comparison never walks a vector that a callback is
  // appending to.
  std::vector<KVRXUSBEVENT> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

kvrxsim::DeviceConfig Camera(const char* serial) {
  kvrxsim::DeviceConfig config;
  config.model = "gsense2020";
  config.serial = serial;
  return config;
}

class UsbNotify : public ::testing::Test {
 protected:
  // The order of these members matters: the bus is built on the simulator and the scope on the
  // bus's address. Destruction runs in reverse, so the scope ends while its bus still exists.
  kvrxsim::SimBus sim;
  kvrx::usb::SimUsbBus bus{sim};
  kvrx::usb::ScopedUsbBus scoped{&bus};
};

TEST_F(UsbNotify, PlugUnplugAndRebootReachTheCallbackWithItsPointer) {
  Recorder recorder;
  const int id = KVRXUsb_RegisterNotification(&Recorder::Callback, &recorder);
  ASSERT_GT(id, 0);
  const uint32_t device = sim.Plug(Camera("N1"));
  ASSERT_NE(device, 0u);
  // A soft reboot: the camera leaves and comes back.
  const uint32_t rebooted = sim.Reconnect(device);
  ASSERT_NE(rebooted, 0u);
  // Unplugs by the id that Reconnect returned. Plug, reconnect and unplug give 1 + 2 + 1 = 4
  // events.
  ASSERT_TRUE(sim.Unplug(rebooted));
  EXPECT_EQ(recorder.Events(), (std::vector<KVRXUSBEVENT>{KVRX_USB_DEVICE_ARRIVED, KVRX_USB_DEVICE_REMOVED,
                                                          KVRX_USB_DEVICE_ARRIVED, KVRX_USB_DEVICE_REMOVED}));

  EXPECT_EQ(KVRXUsb_UnregisterNotification(id), 0);
  // An id is good for one unregister; the second try gets -1.
  EXPECT_EQ(KVRXUsb_UnregisterNotification(id), -1);
  // A plug after unregistering must leave the count at 4.
  sim.Plug(Camera("N2"));
  EXPECT_EQ(recorder.Events().size(), 4u);
  EXPECT_EQ(KVRXUsb_RegisterNotification(nullptr, &recorder), -1);
  EXPECT_EQ(KVRXUsb_UnregisterNotification(0), -1);
}

TEST_F(UsbNotify, VqCamerasArriveAndLeaveAsUsbOnesDo) {
  Recorder recorder;
  const int id = KVRXUsb_RegisterNotification(&Recorder::Callback, &recorder);
  ASSERT_GT(id, 0);
  kvrxsim::DeviceConfig vq;
  vq.kind = kvrxsim::DeviceKind::Vq;
  vq.model = "imx183";
  vq.serial = "VQN1";
  const uint32_t device = sim.Plug(vq);
  ASSERT_NE(device, 0u);
  ASSERT_TRUE(sim.Unplug(device));
  EXPECT_EQ(recorder.Events(), (std::vector<KVRXUSBEVENT>{KVRX_USB_DEVICE_ARRIVED, KVRX_USB_DEVICE_REMOVED}));
  EXPECT_EQ(KVRXUsb_UnregisterNotification(id), 0);
}

TEST_F(UsbNotify, UnregisteringWaitsForACallbackInFlight) {
  kvrx::test::InFlightCallback probe;
  const int id = KVRXUsb_RegisterNotification(
      [](KVRXUSBEVENT, void* pUser) { static_cast<kvrx::test::InFlightCallback*>(pUser)->Run(); }, &probe);
  ASSERT_GT(id, 0);
  // The simulated bus notifies on the plugging thread.
  std::thread plugger([&] { sim.Plug(Camera("N3")); });
  // Unregistering before the callback has entered would have nothing to wait for, and the test
  // would prove nothing.
  ASSERT_TRUE(probe.WaitEntered());
  probe.BeginUnregister();
  EXPECT_EQ(KVRXUsb_UnregisterNotification(id), 0);
  probe.EndUnregister();
  EXPECT_TRUE(probe.Waited());
  plugger.join();
  sim.Clear();
  // The one call is the arrival; Clear ran with no registration left to notify.
  EXPECT_EQ(probe.Calls(), 1);
}

}  // namespace
