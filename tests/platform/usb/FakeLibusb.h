// A stand-in for libusb-1.0 and one camera behind it, reached through the
// backend's function table. IN endpoints deliver scripted packets the way a
// device does: a transfer takes whole packets, a short packet ends it, and a
// packet larger than the room left fails it with an overflow.
#pragma once

#include <array>
#include <condition_variable>
#include <initializer_list>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "usb/LibusbApi.h"

namespace fake {

struct FakeDevice {
  uint8_t uiBus = 1;
  std::array<uint8_t, 7> ports{2, 3};
  int iPortCount = 2;
  void SetPorts(std::initializer_list<uint8_t> list) {
    iPortCount = 0;
    for (uint8_t p : list) ports[iPortCount++] = p;
  }
  uint16_t uiVendorId = 0x2C9A;
  uint16_t uiProductId = 0x0015;
  uint16_t uiBcdDevice = 0x0100;
  uint16_t uiBcdUsb = 0x0300;
  bool bCameraInterface = true;
  uint16_t uiPacketSize = 512;
  bool bPresent = true;  // listed by get_device_list
};

struct Submission {
  uint8_t uiEndpoint;
  int iLength;
};

class FakeLibusb {
 public:
  FakeLibusb();
  ~FakeLibusb();
  FakeLibusb(const FakeLibusb&) = delete;
  FakeLibusb& operator=(const FakeLibusb&) = delete;

  static const kvrx::usb::LibusbApi& Api();

  // Scenario.
  std::vector<FakeDevice> devices{FakeDevice{}};
  int iInitResult = 0;
  int iClaimResult = 0;
  bool bHotplugCapable = true;
  // With nothing queued an IN transfer waits (for a cancel) instead of timing out.
  bool bHoldWhenEmpty = false;
  void QueuePacket(uint8_t uiEndpoint, std::vector<uint8_t> packet);
  // Splits bytes into packets of uiPacketSize (the last one short unless the
  // length is a multiple of it).
  void QueueStream(uint8_t uiEndpoint, const std::vector<uint8_t>& bytes, uint16_t uiPacketSize);
  void FireHotplug(size_t deviceIndex, bool bArrived);
  // Plugs or unplugs a device of the list while the bus runs (the list itself
  // must not grow then).
  void SetPresent(size_t deviceIndex, bool bPresent);

  // Observation.
  std::vector<Submission> Submissions();
  size_t PendingTransfers();
  std::vector<std::vector<uint8_t>> Written();
  int OpenHandles();

 private:
  friend struct Impl;
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  std::map<uint8_t, std::deque<std::vector<uint8_t>>> m_Queues;
  std::vector<libusb_transfer*> m_Pending;
  std::vector<libusb_transfer*> m_Cancelled;
  std::vector<Submission> m_Submissions;
  std::vector<std::vector<uint8_t>> m_Written;
  std::deque<std::pair<size_t, bool>> m_HotplugEvents;
  libusb_hotplug_callback_fn m_HotplugFn = nullptr;
  void* m_pHotplugUser = nullptr;
  bool m_bInterrupted = false;
  int m_iOpenHandles = 0;
};

}  // namespace fake
