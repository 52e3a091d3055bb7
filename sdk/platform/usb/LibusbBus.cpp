/*
 * Finds cameras through libusb, opens them, and reports USB arrivals and removals. Enumerate and
 * Open create the context on first need, then walk a fresh device list with the same match and
 * path rules, so a path from one is found by the other while the device stays on its port. The
 * first registration starts an event thread that either handles libusb events or compares scans.
 * Both ways fill m_Queue, which that thread drains into the callbacks. Where both locks are
 * needed, m_NotifyMutex is taken before m_QueueMutex, and neither is held while a callback runs.
 */
#include "usb/LibusbBus.h"

#include <algorithm>
#include <cwchar>

#include "Clock.h"
#include "usb/LibusbDevice.h"

namespace kvrx::usb {

namespace {
// Owns a libusb device list for one scan.
class DeviceList {
 public:
  DeviceList(const LibusbApi& api, libusb_context* pContext) : m_Api(api) {
    // The result is a count or a negative error. A failure is kept as an error with a count of
    // zero, so a loop over the list does nothing.
    const ssize_t n = api.get_device_list(pContext, &m_ppList);
    m_iCount = n < 0 ? 0 : n;
    m_iError = n < 0 ? static_cast<int>(n) : 0;
  }
  ~DeviceList() {
    // The 1 drops the list's reference on each device. A device that has to outlive the scan needs
    // a reference of its own, as Open takes.
    if (m_ppList != nullptr) m_Api.free_device_list(m_ppList, 1);
  }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  int Error() const { return m_iError; }
  ssize_t Count() const { return m_iCount; }
  // There is no bounds check: i must be below Count().
  libusb_device* At(ssize_t i) const { return m_ppList[i]; }

 private:
  const LibusbApi& m_Api;
  libusb_device** m_ppList = nullptr;
  ssize_t m_iCount = 0;
  int m_iError = 0;
};

bool HasBulkEndpoint(const libusb_interface_descriptor& alt, uint8_t uiAddress, uint16_t* pPacketSize) {
  for (int e = 0; e < alt.bNumEndpoints; ++e) {
    const libusb_endpoint_descriptor& ep = alt.endpoint[e];
    if (ep.bEndpointAddress == uiAddress &&
        (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK) {
      // The low 11 bits hold the packet size; the bits above them carry other information for
      // high-speed endpoints. 0x0200 gives 512.
      if (pPacketSize != nullptr) *pPacketSize = ep.wMaxPacketSize & 0x7FF;
      return true;
    }
  }
  return false;
}
}  // namespace

LibusbBus::LibusbBus(const LibusbApi& api, std::vector<uint16_t> vendorIds)
    : m_Api(api), m_VendorIds(std::move(vendorIds)) {}

LibusbBus::~LibusbBus() {
  // The thread is moved out under the lock and joined after it, because DispatchNotifications
  // takes m_NotifyMutex: joining with the lock held could deadlock. The context goes last, since
  // the event thread uses it until it ends.
  std::thread eventThread;
  {
    std::lock_guard<std::mutex> lock(m_NotifyMutex);
    m_Callbacks.clear();
    eventThread = StopEventThreadLocked();
  }
  if (eventThread.joinable()) eventThread.join();
  std::lock_guard<std::mutex> lock(m_ContextMutex);
  // A LibusbDevice keeps this context as a raw pointer, so opened devices must be destroyed before
  // the bus.
  if (m_pContext != nullptr) m_Api.exit(m_pContext);
  m_pContext = nullptr;
}

int LibusbBus::EnsureContext() {
  std::lock_guard<std::mutex> lock(m_ContextMutex);
  if (m_pContext != nullptr) return kUsbOk;
  // A machine without USB (no usbfs) fails here; later calls try again.
  libusb_context* pContext = nullptr;
  const int rc = m_Api.init(&pContext);
  if (rc < 0) return MapLibusbError(rc);
  // Set once and then unchanged until the destructor, which is why the other methods read it
  // without the lock after EnsureContext has succeeded.
  m_pContext = pContext;
  return kUsbOk;
}

bool LibusbBus::IsCameraVendor(uint16_t uiVendorId) const {
  return std::find(m_VendorIds.begin(), m_VendorIds.end(), uiVendorId) != m_VendorIds.end();
}

// Accepts a device when one interface of the camera class has the command, reply and image
// endpoints, all bulk. *pMatch is written only on success; *pDesc is filled along the way and
// serves Enumerate for the hardware id.
bool LibusbBus::MatchCamera(libusb_device* pDevice, libusb_device_descriptor* pDesc, CameraMatch* pMatch) const {
  if (m_Api.get_device_descriptor(pDevice, pDesc) < 0 || !IsCameraVendor(pDesc->idVendor)) return false;
  libusb_config_descriptor* pConfig = nullptr;
  // A device that is not configured has no active configuration and is passed over like any other
  // non-camera.
  if (m_Api.get_active_config_descriptor(pDevice, &pConfig) < 0 || pConfig == nullptr) return false;
  bool bFound = false;
  for (int i = 0; i < pConfig->bNumInterfaces && !bFound; ++i) {
    const libusb_interface& itf = pConfig->interface[i];
    if (itf.num_altsetting < 1) continue;
    // Alternate setting 0 is the one in effect after a claim, and Open selects no other.
    const libusb_interface_descriptor& alt = itf.altsetting[0];
    if (alt.bInterfaceClass != kCameraInterfaceClass) continue;
    CameraMatch m;
    m.iInterface = alt.bInterfaceNumber;
    if (HasBulkEndpoint(alt, kEndpointCommand, nullptr) && HasBulkEndpoint(alt, kEndpointReply, &m.uiPacketSize81) &&
        HasBulkEndpoint(alt, kEndpointImage, &m.uiPacketSize82)) {
      *pMatch = m;
      bFound = true;
    }
  }
  m_Api.free_config_descriptor(pConfig);
  return bFound;
}

std::wstring LibusbBus::PathOf(libusb_device* pDevice) const {
  // USB nests at most seven ports deep, so eight entries hold any chain.
  uint8_t ports[8];
  const int n = m_Api.get_port_numbers(pDevice, ports, static_cast<int>(sizeof(ports)));
  std::wstring path = L"usb:" + std::to_wstring(m_Api.get_bus_number(pDevice)) + L"-";
  // A root hub has no port numbers and becomes port 0, as does a device whose ports cannot be
  // read. Bus 3 with ports 1 and 4 gives usb:3-1.4.
  if (n <= 0) return path + L"0";
  for (int i = 0; i < n; ++i) {
    if (i > 0) path += L'.';
    path += std::to_wstring(ports[i]);
  }
  return path;
}

int LibusbBus::Enumerate(std::vector<UsbDeviceEntry>* pEntries) {
  if (pEntries == nullptr) return kUsbErrInvalidParam;
  // Cleared before anything can fail, so an error leaves no entries of an earlier call behind.
  pEntries->clear();
  const int rc = EnsureContext();
  if (rc < 0) return rc;
  DeviceList list(m_Api, m_pContext);
  if (list.Error() < 0) return MapLibusbError(list.Error());
  for (ssize_t i = 0; i < list.Count(); ++i) {
    libusb_device_descriptor desc{};
    CameraMatch match;
    if (!MatchCamera(list.At(i), &desc, &match)) continue;
    UsbDeviceEntry entry;
    entry.devicePath = PathOf(list.At(i));
    entry.bHasHardwareId = true;
    entry.hardwareId = MakeHardwareId(desc.idVendor, desc.idProduct, desc.bcdDevice);
    entry.bHasDescription = true;
    entry.description = kCameraDescription;
    pEntries->push_back(std::move(entry));
  }
  // The order is that of the text, not of the numbers: usb:1-10 comes before usb:1-2. It does not
  // depend on the order in which libusb lists devices.
  std::sort(pEntries->begin(), pEntries->end(),
            [](const UsbDeviceEntry& a, const UsbDeviceEntry& b) { return a.devicePath < b.devicePath; });
  // The result is the number of cameras, so zero is a success with none present.
  return static_cast<int>(pEntries->size());
}

int LibusbBus::Open(std::wstring_view devicePath, std::unique_ptr<IUsbDevice>* pDevice, OpenStage* pFailedStage) {
  OpenStage eDummy;
  OpenStage& eStage = pFailedStage != nullptr ? *pFailedStage : eDummy;
  // Each failure up to and including the libusb open reports this stage; a failed claim changes
  // it.
  eStage = OpenStage::Open;
  if (pDevice == nullptr) return kUsbErrInvalidParam;
  pDevice->reset();
  int rc = EnsureContext();
  if (rc < 0) return rc;
  DeviceList list(m_Api, m_pContext);
  if (list.Error() < 0) return MapLibusbError(list.Error());
  for (ssize_t i = 0; i < list.Count(); ++i) {
    libusb_device* pDev = list.At(i);
    libusb_device_descriptor desc{};
    CameraMatch match;
    // The path is matched against the devices present now. A device on that port that is no camera
    // leads to kUsbErrNotFound.
    if (!MatchCamera(pDev, &desc, &match) || PathOf(pDev) != devicePath) continue;
    libusb_device_handle* pHandle = nullptr;
    rc = m_Api.open(pDev, &pHandle);
    if (rc < 0) return MapLibusbError(rc);
    // A vendor interface normally has no kernel driver; detach one if bound.
    m_Api.set_auto_detach_kernel_driver(pHandle, 1);
    rc = m_Api.claim_interface(pHandle, match.iInterface);
    if (rc < 0) {
      // No LibusbDevice owns the handle yet, so it has to be closed here.
      m_Api.close(pHandle);
      eStage = OpenStage::Initialize;
      return MapLibusbError(rc);
    }
    *pDevice = std::make_unique<LibusbDevice>(m_Api, m_pContext, m_Api.ref_device(pDev), pHandle, match.iInterface,
                                              match.uiPacketSize81, match.uiPacketSize82);
    // The new device now owns the handle, the claim and the extra reference. The list drops its
    // own reference on return.
    return kUsbOk;
  }
  return kUsbErrNotFound;
}

int LibusbBus::HotplugThunk(libusb_context*, libusb_device* pDevice, libusb_hotplug_event event, void* pUser) {
  auto* pBus = static_cast<LibusbBus*>(pUser);
  // Every device counts, as with the system's device-change notices: callers
  // look at the camera list again themselves. Delivered by the event thread
  // after libusb's event handling returns, so that callbacks may call back
  // into the layer.
  {
    // This can run inside a camera's transfer wait, since any thread that handles events may
    // deliver it, so it just queues. The path is built now, while pDevice is valid.
    std::lock_guard<std::mutex> lock(pBus->m_QueueMutex);
    pBus->m_Queue.emplace_back(event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? UsbEvent::Arrived : UsbEvent::Removed,
                               pBus->PathOf(pDevice));
  }
  // Another thread's transfer wait may have handled the event: wake the event thread.
  pBus->m_Api.interrupt_event_handler(pBus->m_pContext);
  // A nonzero result would make libusb deregister the callback.
  return 0;
}

bool LibusbBus::ScanPaths(std::set<std::wstring>* pPaths) const {
  pPaths->clear();
  DeviceList list(m_Api, m_pContext);
  if (list.Error() < 0) return false;
  for (ssize_t i = 0; i < list.Count(); ++i) pPaths->insert(PathOf(list.At(i)));
  return true;
}

void LibusbBus::PollDevices() {
  std::set<std::wstring> now;
  // A failed scan says nothing about the devices: no removal from it.
  if (!ScanPaths(&now)) return;
  // Comparing and replacing m_Present happen under one lock. With A and B in the last scan and B
  // and C in this one, the queue gets the removal of A, then the arrival of C.
  std::lock_guard<std::mutex> lock(m_QueueMutex);
  for (const auto& path : m_Present)
    if (now.count(path) == 0) m_Queue.emplace_back(UsbEvent::Removed, path);
  for (const auto& path : now)
    if (m_Present.count(path) == 0) m_Queue.emplace_back(UsbEvent::Arrived, path);
  m_Present.swap(now);
}

void LibusbBus::DispatchNotifications() {
  std::deque<std::pair<UsbEvent, std::wstring>> events;
  {
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    // Taking the whole queue at once keeps the order and lets new events queue up while the
    // callbacks run.
    events.swap(m_Queue);
  }
  for (const auto& [eEvent, path] : events) {
    // The callbacks are copied afresh for each event, so a registration made by one callback
    // counts from the next event on. Calling them without the lock lets them register and
    // unregister.
    std::vector<UsbNotification> callbacks;
    {
      std::lock_guard<std::mutex> lock(m_NotifyMutex);
      for (const auto& entry : m_Callbacks) callbacks.push_back(entry.second.callback);
    }
    // Each passes its gate, so an unregistration in the meantime holds.
    for (const auto& callback : callbacks) callback(eEvent, path);
  }
}

// The thread holds its own share of the stop signal. A later thread gets a new one, so an old
// thread that is still ending cannot be set going again.
void LibusbBus::EventLoop(std::shared_ptr<StopSignal> pStop, bool bPolling) {
  while (!pStop->bStop.load()) {
    if (bPolling) {
      PollDevices();
      DispatchNotifications();
      std::unique_lock<std::mutex> lock(pStop->mutex);
      WaitFor(pStop->cv, lock, kPollIntervalMs, [&] { return pStop->bStop.load(); });
    } else {
      // The 200 ms limit brings the loop back to the stop flag and the queue even when no event
      // arrives.
      timeval tv{0, 200000};
      m_Api.handle_events_timeout_completed(m_pContext, &tv, nullptr);
      DispatchNotifications();
    }
  }
}

int LibusbBus::RegisterNotification(UsbNotification callback) {
  if (!callback) return kUsbErrInvalidParam;
  const int rc = EnsureContext();
  if (rc < 0) return rc;
  std::lock_guard<std::mutex> lock(m_NotifyMutex);
  // The thread may still be running without callbacks, after the last one unregistered itself; it
  // is then used again.
  if (!m_bEventsRunning) {
    const bool bPolling = m_Api.has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0;
    if (bPolling) {
      // What is there now is no arrival.
      std::lock_guard<std::mutex> queueLock(m_QueueMutex);
      if (!ScanPaths(&m_Present)) m_Present.clear();
    } else {
      // With flags 0 libusb does not report devices already present, which matches the first scan
      // of the polling mode.
      const int reg = m_Api.hotplug_register_callback(
          m_pContext, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0,
          LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &LibusbBus::HotplugThunk, this,
          &m_HotplugHandle);
      // m_bEventsRunning is still false here, so the next registration tries again from the start.
      if (reg < 0) return MapLibusbError(reg);
      m_bHotplugRegistered = true;
    }
    m_bEventsRunning = true;
    m_pStopEvents = std::make_shared<StopSignal>();
    m_EventThread = std::thread(&LibusbBus::EventLoop, this, m_pStopEvents, bPolling);
  }
  // The thread may already be running, but DispatchNotifications needs m_NotifyMutex, held here
  // until the callback is in the map. An early event therefore waits for it.
  const int iId = m_iNextId++;
  auto pGate = std::make_shared<NotificationGate>();
  m_Callbacks.emplace(iId, Registration{Gated(pGate, std::move(callback)), pGate});
  return iId;
}

void LibusbBus::UnregisterNotification(int iId) {
  std::thread eventThread;
  std::shared_ptr<NotificationGate> pGate;
  {
    std::lock_guard<std::mutex> lock(m_NotifyMutex);
    const auto it = m_Callbacks.find(iId);
    if (it == m_Callbacks.end()) return;
    // Copied before the erase, which destroys the map's registration; the gate is still needed
    // below.
    pGate = it->second.pGate;
    m_Callbacks.erase(it);
    // A callback that unregisters itself runs on the event thread, which
    // cannot join itself; the thread then ends with the bus.
    if (m_Callbacks.empty() && std::this_thread::get_id() != m_EventThread.get_id())
      eventThread = StopEventThreadLocked();
  }
  // Outside the lock: a callback in flight may take it to call the layer.
  pGate->Close();
  if (eventThread.joinable()) eventThread.join();
}

std::thread LibusbBus::StopEventThreadLocked() {
  if (!m_bEventsRunning) return {};
  // The caller holds m_NotifyMutex. Deregistering comes first, so libusb reports no further events
  // to a bus whose thread is ending.
  if (m_bHotplugRegistered) m_Api.hotplug_deregister_callback(m_pContext, m_HotplugHandle);
  m_bHotplugRegistered = false;
  m_bEventsRunning = false;
  {
    std::lock_guard<std::mutex> lock(m_pStopEvents->mutex);
    // Stored under the signal's mutex, so the polling loop cannot miss the notify between testing
    // the flag and starting its wait.
    m_pStopEvents->bStop.store(true);
  }
  m_pStopEvents->cv.notify_all();
  // The condition variable ends a polling wait; this ends a wait inside libusb's event handling.
  m_Api.interrupt_event_handler(m_pContext);
  // The move leaves m_EventThread empty, so a later registration can assign a new thread to it.
  return std::move(m_EventThread);
}

}  // namespace kvrx::usb
