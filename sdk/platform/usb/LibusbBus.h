// The libusb-1.0 backend of the USB layer, for real cameras.
//
// Device paths are "usb:<bus>-<port.port...>", stable for a bus position
// across re-plugging (the device address is not). A camera is a device of the
// maker's vendor id whose active configuration has the camera interface; open
// claims that interface, which fails while another process holds it.
//
// libusb has no partial reads: a read shorter than the packet the device sends
// fails with an overflow and the packet is lost. Reads therefore ask for whole
// max-packet multiples and keep the unread rest of the last packet in a carry
// buffer that serves the next read. Large transfers are split so that no
// single request exceeds the kernel's per-transfer memory.
//
// Notifications cover every USB device, camera or not, from libusb's hotplug
// events; where the platform has none, from a scan of the device list about
// once a second (a device replaced on the same port between two scans is missed).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "usb/IUsbBus.h"
#include "usb/LibusbApi.h"
#include "usb/NotificationGate.h"
#include "usb/UsbIds.h"

namespace kvrx::usb {

class LibusbBus final : public IUsbBus {
 public:
  // Largest single libusb transfer; bigger reads and writes are split.
  static constexpr uint32_t kMaxTransferBytes = 4u << 20;
  // Scan interval of the device list where libusb has no hotplug events.
  static constexpr uint32_t kPollIntervalMs = 1000;

  explicit LibusbBus(const LibusbApi& api, std::vector<uint16_t> vendorIds = {kKavrixUsbVendorId});
  ~LibusbBus() override;
  LibusbBus(const LibusbBus&) = delete;
  LibusbBus& operator=(const LibusbBus&) = delete;

  int Enumerate(std::vector<UsbDeviceEntry>* pEntries) override;
  int Open(std::wstring_view devicePath, std::unique_ptr<IUsbDevice>* pDevice, OpenStage* pFailedStage) override;
  int RegisterNotification(UsbNotification callback) override;
  void UnregisterNotification(int iId) override;

 private:
  struct CameraMatch {
    int iInterface = -1;
    uint16_t uiPacketSize81 = 0;
    uint16_t uiPacketSize82 = 0;
  };
  int EnsureContext();
  bool IsCameraVendor(uint16_t uiVendorId) const;
  bool MatchCamera(libusb_device* pDevice, libusb_device_descriptor* pDesc, CameraMatch* pMatch) const;
  std::wstring PathOf(libusb_device* pDevice) const;
  struct StopSignal {
    std::atomic<bool> bStop{false};
    std::mutex mutex;
    std::condition_variable cv;
  };
  struct Registration {
    UsbNotification callback;  // gated
    std::shared_ptr<NotificationGate> pGate;
  };
  static int HotplugThunk(libusb_context* ctx, libusb_device* dev, libusb_hotplug_event event, void* user);
  void EventLoop(std::shared_ptr<StopSignal> pStop, bool bPolling);
  // The paths of every device present; false when the list cannot be read.
  bool ScanPaths(std::set<std::wstring>* pPaths) const;
  // Queues the difference between the last scan and this one.
  void PollDevices();
  void DispatchNotifications();
  // Deregisters from libusb and tells the event thread to end; the caller
  // joins the returned thread after releasing m_NotifyMutex.
  std::thread StopEventThreadLocked();

  const LibusbApi& m_Api;
  const std::vector<uint16_t> m_VendorIds;

  std::mutex m_ContextMutex;
  libusb_context* m_pContext = nullptr;

  std::mutex m_NotifyMutex;  // callbacks, hotplug registration, event thread
  std::map<int, Registration> m_Callbacks;
  int m_iNextId = 1;
  bool m_bEventsRunning = false;
  bool m_bHotplugRegistered = false;
  libusb_hotplug_callback_handle m_HotplugHandle = 0;
  std::thread m_EventThread;
  std::shared_ptr<StopSignal> m_pStopEvents;
  std::set<std::wstring> m_Present;  // the last scan, under m_QueueMutex
  std::mutex m_QueueMutex;
  std::deque<std::pair<UsbEvent, std::wstring>> m_Queue;
};

}  // namespace kvrx::usb
