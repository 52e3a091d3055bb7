/*
 * Presents a simulated camera to libusb as a usbfs device node inside a umockdev testbed. Setting
 * up creates the sysfs entry and the node and attaches a handler that answers the node's ioctls. A
 * submitted URB is queued on its endpoint, whose thread runs it against the camera and puts it on
 * the done list; a later reap writes the result into the client's memory. A discard moves a queued
 * URB straight to the done list or interrupts a running read. One mutex guards the queues, lists
 * and counters, and it is released while a transfer runs.
 */
#include "UsbfsTestbed.h"

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kvrxsim/UsbTypes.h"

namespace kvrxtest {

// One URB as libusb submitted it: the client's URB record and buffer (kept
// to write the result back at reap time) and the transfer's outcome.
struct UsbfsTestbed::Urb {
  UMockdevIoctlData* pUrbData = nullptr;
  // This stays null for a URB without a buffer, so Reap checks it before writing data back.
  UMockdevIoctlData* pBufData = nullptr;
  // The address of the record in the client is the key of the in-flight map, and it is what a
  // discard names.
  unsigned long ulAddress = 0;
  uint8_t uiType = 0;
  uint8_t uiEndpoint = 0;
  // A control URB has its 8-byte setup packet at the front. For a bulk read just the size matters,
  // as it sets how much to ask for.
  std::vector<uint8_t> out;  // the buffer at submit time
  std::vector<uint8_t> in;   // data read, written back at reap
  size_t uiInOffset = 0;     // control transfers: after the setup packet
  int iStatus = 0;
  int iActual = 0;
  bool bCancelled = false;
  // The URB owns both references, so they are dropped when the last of the queue, the in-flight
  // map, the done list and the running transfer lets go of it.
  ~Urb() {
    if (pBufData) g_object_unref(pBufData);
    if (pUrbData) g_object_unref(pUrbData);
  }
};

// Transfers on one endpoint run in order on a thread of their own, as the
// host controller would run them, so a read that waits for data blocks only
// its endpoint.
struct UsbfsTestbed::Endpoint {
  uint8_t uiAddress = 0;
  std::deque<std::shared_ptr<Urb>> queue;
  // Discard compares against this to tell a URB that is being transferred from one that still
  // waits in the queue.
  std::shared_ptr<Urb> current;
  std::condition_variable cv;
  std::thread thread;
};

namespace {

// This bounds how long a read that finds no data can overlook a cancel or the end of the testbed.
constexpr uint32_t kReadSliceMs = 20;

// A URB carries a negative errno as its status, and its byte count in a separate field. A result
// of 512 therefore gives status 0 here, and Transfer stores the 512.
int StatusOf(int rc) {
  if (rc >= 0) return 0;
  switch (rc) {
    case kvrxsim::kSimUsbErrorNoDevice:
      return -ENODEV;
    case kvrxsim::kSimUsbErrorPipe:
      return -EPIPE;
    case kvrxsim::kSimUsbErrorInterrupted:
      // This is also the status that a discarded URB gets in RunEndpoint and Discard.
      return -ENOENT;
    case kvrxsim::kSimUsbErrorTimeout:
      return -ETIMEDOUT;
    case kvrxsim::kSimUsbErrorOverflow:
      return -EOVERFLOW;
    default:
      return -EPROTO;
  }
}

// These strings are the keys for Count, so a changed spelling makes a caller's lookup return 0.
// Requests without a name share the "other" counter.
const char* RequestName(unsigned long request) {
  switch (request) {
    case USBDEVFS_SUBMITURB:
      return "SUBMITURB";
    case USBDEVFS_REAPURBNDELAY:
      return "REAPURBNDELAY";
    case USBDEVFS_REAPURB:
      return "REAPURB";
    case USBDEVFS_DISCARDURB:
      return "DISCARDURB";
    case USBDEVFS_CLAIMINTERFACE:
      return "CLAIMINTERFACE";
    case USBDEVFS_RELEASEINTERFACE:
      return "RELEASEINTERFACE";
    case USBDEVFS_CLEAR_HALT:
      return "CLEAR_HALT";
    case USBDEVFS_RESET:
      return "RESET";
    case USBDEVFS_GET_CAPABILITIES:
      return "GET_CAPABILITIES";
    case USBDEVFS_GETDRIVER:
      return "GETDRIVER";
    case USBDEVFS_IOCTL:
      return "IOCTL";
    case USBDEVFS_SETINTERFACE:
      return "SETINTERFACE";
    case USBDEVFS_SETCONFIGURATION:
      return "SETCONFIGURATION";
    case USBDEVFS_CONNECTINFO:
      return "CONNECTINFO";
    case USBDEVFS_DISCONNECT_CLAIM:
      return "DISCONNECT_CLAIM";
    case USBDEVFS_GET_SPEED:
      return "GET_SPEED";
    default:
      return "other";
  }
}

// The argument of a usbfs request is a pointer into the client; this is the
// data it points to (a new reference, or null).
UMockdevIoctlData* Pointee(UMockdevIoctlData* pArg, gsize uiBytes) {
  if (pArg->data_len < static_cast<int>(sizeof(void*))) return nullptr;
  return umockdev_ioctl_data_resolve(pArg, 0, uiBytes, nullptr);
}

// The mask keeps the low 16 bits, so the result is four lowercase digits: 0x2C9A gives "2c9a" and
// 0x15 gives "0015".
std::string Hex4(unsigned v) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04x", v & 0xFFFF);
  return text;
}

}  // namespace

UsbfsTestbed::UsbfsTestbed(std::shared_ptr<kvrxsim::SimUsbDevice> pDevice, int iBus, int iDevice)
    : m_pDevice(std::move(pDevice)) {
  // umockdev's own check wants a path in LD_PRELOAD; umockdev-wrapper gives
  // the bare library name.
  const char* pPreload = std::getenv("LD_PRELOAD");
  // Returning here creates no testbed, and Plug refuses to work without one.
  if (pPreload == nullptr || std::strstr(pPreload, "umockdev-preload") == nullptr) {
    std::fprintf(stderr, "umockdev: not in a mock environment (run under umockdev-wrapper)\n");
    return;
  }
  m_pTestbed = umockdev_testbed_new();
  char node[64];
  std::snprintf(node, sizeof(node), "/dev/bus/usb/%03d/%03d", iBus, iDevice);
  m_DevNode = node;
  m_iBus = iBus;
  m_iDevice = iDevice;
  m_pHandler = umockdev_ioctl_base_new();
  // The handler gets a raw pointer to this object, so the object must stay in place until the
  // destructor has detached the handler.
  g_signal_connect(m_pHandler, "handle-ioctl", G_CALLBACK(&UsbfsTestbed::HandleIoctlThunk), this);
  AddToSysfs();
}

bool UsbfsTestbed::AddToSysfs() {
  const std::string bus = std::to_string(m_iBus);
  const std::string dev = std::to_string(m_iDevice);
  const std::string name = bus + "-1";
  const std::string product = Hex4(m_pDevice->VendorId()) + "/" + Hex4(m_pDevice->ProductId()) + "/100";
  // sysfs attributes end with a newline, as the kernel writes them.
  auto line = [](const std::string& text) { return text + "\n"; };
  auto padded = [](const std::string& number) {
    // The number is filled up to three digits: "5" becomes "005". The min keeps the unsigned
    // subtraction from wrapping when there are more than three.
    return std::string(3 - std::min<size_t>(3, number.size()), '0') + number;
  };
  // Each bus has a block of 128 minor numbers, and both numbers count from 1. Bus 2, device 3
  // gives (2 - 1) * 128 + 3 - 1 = 130, so "189:130".
  const std::string major_minor = "189:" + std::to_string((m_iBus - 1) * 128 + m_iDevice - 1);
  // Attributes and properties are two lists of name and value pairs, each closed by a null
  // pointer. The temporary strings live until the end of this full expression, so their c_str
  // pointers must be used inside the call.
  char* pSysPath = umockdev_testbed_add_device(
      m_pTestbed, "usb", name.c_str(), nullptr,
      // sysfs attributes
      "idVendor", line(Hex4(m_pDevice->VendorId())).c_str(), "idProduct", line(Hex4(m_pDevice->ProductId())).c_str(),
      "bcdDevice", "0100\n", "busnum", line(bus).c_str(), "devnum", line(dev).c_str(), "speed",
      m_pDevice->BcdUsb() >= 0x0300 ? "5000\n" : "480\n", "bConfigurationValue", "1\n", "bNumConfigurations", "1\n",
      "dev", line(major_minor).c_str(), nullptr,
      // udev properties
      "DEVNAME", m_DevNode.c_str(), "DEVTYPE", "usb_device", "BUSNUM", padded(bus).c_str(), "DEVNUM",
      padded(dev).c_str(), "PRODUCT", product.c_str(), nullptr);
  if (pSysPath == nullptr) {
    std::fprintf(stderr, "umockdev: the camera device could not be added\n");
    return false;
  }
  std::vector<uint8_t> descriptors = m_pDevice->DeviceDescriptor();
  const std::vector<uint8_t> config = m_pDevice->ConfigurationDescriptor();
  // The sysfs file holds the device descriptor followed directly by the configuration descriptor,
  // and libusb parses it in that order.
  descriptors.insert(descriptors.end(), config.begin(), config.end());
  umockdev_testbed_set_attribute_binary(m_pTestbed, pSysPath, "descriptors", descriptors.data(),
                                        static_cast<int>(descriptors.size()));
  // The node itself: umockdev routes its ioctls to the handler once it exists.
  {
    char* pRoot = umockdev_testbed_get_root_dir(m_pTestbed);
    // Paths under /dev are redirected into the testbed's root directory for the client, so the
    // file has to be made below that root.
    const std::string nodeFile = std::string(pRoot) + m_DevNode;
    g_free(pRoot);
    g_mkdir_with_parents(nodeFile.substr(0, nodeFile.rfind('/')).c_str(), 0755);
    g_file_set_contents(nodeFile.c_str(), "", 0, nullptr);
  }
  GError* pError = nullptr;
  if (!umockdev_testbed_attach_ioctl(m_pTestbed, m_DevNode.c_str(), m_pHandler, &pError)) {
    std::fprintf(stderr, "attach_ioctl %s: %s\n", m_DevNode.c_str(), pError ? pError->message : "?");
    if (pError) g_error_free(pError);
    g_free(pSysPath);
    return false;
  }
  // The path is stored last, after the node and its handler are in place.
  m_SysPath = pSysPath;
  g_free(pSysPath);
  return true;
}

// This takes the device out of sysfs and announces it. Remove, in contrast, makes the camera fail
// and leaves the sysfs entry alone.
void UsbfsTestbed::Unplug() {
  if (!Ready()) return;
  // The uevent is built from the device's sysfs entry, so it goes out first.
  umockdev_testbed_uevent(m_pTestbed, m_SysPath.c_str(), "remove");
  umockdev_testbed_detach_ioctl(m_pTestbed, m_DevNode.c_str(), nullptr);
  umockdev_testbed_remove_device(m_pTestbed, m_SysPath.c_str());
  m_SysPath.clear();
}

bool UsbfsTestbed::Plug() {
  if (m_pTestbed == nullptr || Ready()) return false;
  if (!AddToSysfs()) return false;
  // umockdev announced the device as it was added, before its descriptors
  // and node were in place; a listener that looked then found no camera.
  // This "add" finds it whole, as the kernel's would.
  umockdev_testbed_uevent(m_pTestbed, m_SysPath.c_str(), "add");
  return true;
}

UsbfsTestbed::~UsbfsTestbed() {
  {
    // The flag is set under the mutex so that an endpoint thread cannot miss it between testing
    // its wait condition and going to sleep.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bStopping = true;
    for (auto& [address, ep] : m_Endpoints) ep->cv.notify_all();
  }
  // A read blocked in the camera does not listen to the condition variable, so it is ended by an
  // abort. The mutex is already free here, because the threads need it to finish their transfer.
  for (uint8_t ep : {uint8_t{0x81}, uint8_t{0x82}}) m_pDevice->AbortPipe(ep);
  for (auto& [address, ep] : m_Endpoints) {
    // The threads use their endpoint and the done list, so they must have ended before the
    // containers are cleared below.
    if (ep->thread.joinable()) ep->thread.join();
  }
  if (Ready()) {
    umockdev_testbed_detach_ioctl(m_pTestbed, m_DevNode.c_str(), nullptr);
  }
  // The done list and the in-flight map both hold URBs. Both are emptied before the testbed goes,
  // so the client data references are dropped first.
  m_Done.clear();
  m_InFlight.clear();
  m_Endpoints.clear();
  if (m_pHandler) g_object_unref(m_pHandler);
  if (m_pTestbed) g_object_unref(m_pTestbed);
  if (m_pDevice->IsOpen()) m_pDevice->Close();
}

void UsbfsTestbed::Remove() {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A second call returns here, so the camera is unplugged once.
    if (m_bRemoved) return;
    m_bRemoved = true;
  }
  // The camera drops off: blocked transfers end with "no device", and every
  // request from now on is answered ENODEV, as usbfs does for a node whose
  // device went away.
  m_pDevice->Unplug();
}

int UsbfsTestbed::Count(const std::string& request) const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  const auto it = m_Counts.find(request);
  // A request that was not seen counts as 0 and is not added to the map.
  return it == m_Counts.end() ? 0 : it->second;
}

int UsbfsTestbed::PipeErrors(uint8_t uiEndpoint) const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  const auto it = m_PipeErrors.find(uiEndpoint);
  return it == m_PipeErrors.end() ? 0 : it->second;
}

// The caller must hold m_Mutex, as HandleIoctl does.
void UsbfsTestbed::Note(const char* pRequest) { ++m_Counts[pRequest]; }

int UsbfsTestbed::HandleIoctlThunk(UMockdevIoctlBase*, UMockdevIoctlClient* pClient, void* pSelf) {
  // TRUE tells umockdev that the request was handled here. The self pointer is the one given when
  // the signal was connected.
  return static_cast<UsbfsTestbed*>(pSelf)->HandleIoctl(pClient) ? TRUE : FALSE;
}

// Each path completes the client exactly once, here or in Submit, Reap and Discard. A request left
// without completion would keep the client waiting in its ioctl.
bool UsbfsTestbed::HandleIoctl(UMockdevIoctlClient* pClient) {
  const unsigned long request = umockdev_ioctl_client_get_request(pClient);
  UMockdevIoctlData* pArg = umockdev_ioctl_client_get_arg(pClient);
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The request is counted before the removal check, so requests refused with ENODEV are counted
    // too.
    Note(RequestName(request));
    // As usbfs after a disconnect: URBs that completed can still be reaped;
    // everything else fails with ENODEV.
    if (m_bRemoved && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB) {
      umockdev_ioctl_client_complete(pClient, -1, ENODEV);
      return true;
    }
  }
  switch (request) {
    case USBDEVFS_SUBMITURB:
      Submit(pClient, pArg);
      return true;
    case USBDEVFS_REAPURBNDELAY:
    case USBDEVFS_REAPURB:
      Reap(pClient, pArg);
      return true;
    case USBDEVFS_DISCARDURB:
      Discard(pClient, pArg);
      return true;
    case USBDEVFS_GET_CAPABILITIES: {
      // Large bulk transfers go as one URB each.
      uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      UMockdevIoctlData* pCaps = Pointee(pArg, sizeof(caps));
      if (pCaps != nullptr) umockdev_ioctl_data_update(pCaps, 0, reinterpret_cast<guint8*>(&caps), sizeof(caps));
      umockdev_ioctl_client_complete(pClient, pCaps ? 0 : -1, pCaps ? 0 : EFAULT);
      if (pCaps != nullptr) g_object_unref(pCaps);
      return true;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM: {
      // Claiming the interface is what opens the simulated camera. A camera that is already open
      // counts as success, and a failed open is reported as EBUSY.
      const int rc = m_pDevice->IsOpen() ? 0 : m_pDevice->Open();
      umockdev_ioctl_client_complete(pClient, rc < 0 ? -1 : 0, rc < 0 ? EBUSY : 0);
      return true;
    }
    case USBDEVFS_RELEASEINTERFACE:
      if (m_pDevice->IsOpen()) m_pDevice->Close();
      umockdev_ioctl_client_complete(pClient, 0, 0);
      return true;
    case USBDEVFS_CLEAR_HALT: {
      unsigned int ep = 0;
      if (UMockdevIoctlData* pEp = Pointee(pArg, sizeof(ep))) {
        std::memcpy(&ep, pEp->data, sizeof(ep));
        g_object_unref(pEp);
      }
      const int rc = m_pDevice->ClearHalt(static_cast<uint8_t>(ep));
      umockdev_ioctl_client_complete(pClient, rc < 0 ? -1 : 0, rc < 0 ? EPIPE : 0);
      return true;
    }
    case USBDEVFS_RESET:
      // A device reset is modelled as a reset of the two input pipes.
      m_pDevice->ResetPipe(0x81);
      m_pDevice->ResetPipe(0x82);
      umockdev_ioctl_client_complete(pClient, 0, 0);
      return true;
    case USBDEVFS_GET_SPEED:
      // The speed is the return value of the ioctl and is not written through the argument. The
      // version limit is the same as for the sysfs speed, so 5 goes with "5000" and 3 with "480".
      umockdev_ioctl_client_complete(pClient, m_pDevice->BcdUsb() >= 0x0300 ? 5 : 3, 0);
      return true;
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
      umockdev_ioctl_client_complete(pClient, 0, 0);
      return true;
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
      // No kernel driver is bound to the vendor interface.
      umockdev_ioctl_client_complete(pClient, -1, ENODATA);
      return true;
    default:
      umockdev_ioctl_client_complete(pClient, -1, ENOTTY);
      return true;
  }
}

// The caller must hold m_Mutex. The thread starts with the first URB for an address and blocks on
// the mutex until Submit has queued that URB. The endpoint lives on the heap, so the pointer given
// to the thread stays valid as the map grows.
UsbfsTestbed::Endpoint& UsbfsTestbed::EndpointFor(uint8_t uiAddress) {
  auto& slot = m_Endpoints[uiAddress];
  if (!slot) {
    slot = std::make_unique<Endpoint>();
    slot->uiAddress = uiAddress;
    Endpoint* pEp = slot.get();
    slot->thread = std::thread([this, pEp] { RunEndpoint(*pEp); });
  }
  return *slot;
}

void UsbfsTestbed::Submit(UMockdevIoctlClient* pClient, UMockdevIoctlData* pArg) {
  UMockdevIoctlData* pUrbData = Pointee(pArg, sizeof(usbdevfs_urb));
  if (pUrbData == nullptr) {
    umockdev_ioctl_client_complete(pClient, -1, EFAULT);
    return;
  }
  usbdevfs_urb record;
  std::memcpy(&record, pUrbData->data, sizeof(record));
  auto pUrb = std::make_shared<Urb>();
  // From here the URB owns the reference, so the early return below releases it as well.
  pUrb->pUrbData = pUrbData;
  pUrb->uiType = record.type;
  pUrb->uiEndpoint = record.endpoint;
  pUrb->ulAddress = pUrbData->client_addr;
  if (record.buffer_length > 0) {
    // The buffer pointer sits inside the URB record, so it is resolved from its offset in there.
    pUrb->pBufData = umockdev_ioctl_data_resolve(pUrbData, offsetof(usbdevfs_urb, buffer),
                                                 static_cast<gsize>(record.buffer_length), nullptr);
    if (pUrb->pBufData == nullptr) {
      umockdev_ioctl_client_complete(pClient, -1, EFAULT);
      return;
    }
    // The copy lets the transfer thread work without touching the client's data.
    pUrb->out.assign(pUrb->pBufData->data, pUrb->pBufData->data + pUrb->pBufData->data_len);
  }
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The URB enters the map and the queue under one lock, so a discard cannot find it in one and
    // not the other.
    m_InFlight[pUrb->ulAddress] = pUrb;
    // Control URBs share key 0, whatever endpoint the record names, and so run in order on one
    // thread.
    Endpoint& ep = EndpointFor(record.type == USBDEVFS_URB_TYPE_CONTROL ? 0 : record.endpoint);
    ep.queue.push_back(pUrb);
    ep.cv.notify_all();
  }
  // Success here means that the URB was accepted; the outcome of the transfer arrives with the
  // reap.
  umockdev_ioctl_client_complete(pClient, 0, 0);
}

void UsbfsTestbed::RunEndpoint(Endpoint& ep) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  for (;;) {
    ep.cv.wait(lock, [&] { return m_bStopping || !ep.queue.empty(); });
    // URBs still queued when the testbed stops are not run.
    if (m_bStopping) return;
    std::shared_ptr<Urb> pUrb = ep.queue.front();
    ep.queue.pop_front();
    ep.current = pUrb;
    // The mutex is released for the transfer, so that submits, discards and the other endpoints
    // can go on while this one waits.
    lock.unlock();
    Transfer(*pUrb);
    lock.lock();
    ep.current.reset();
    // A cancel overrides whatever the transfer returned. This comes before the pipe error count,
    // so a cancelled URB is not counted there.
    if (pUrb->bCancelled) pUrb->iStatus = -ENOENT;
    if (pUrb->iStatus == -EPIPE) ++m_PipeErrors[pUrb->uiEndpoint];
    // URBs are added as they complete, so the order can differ from the order of submission across
    // endpoints.
    m_Done.push_back(pUrb);
  }
}

void UsbfsTestbed::Transfer(Urb& urb) {
  int rc;
  if (urb.uiType == USBDEVFS_URB_TYPE_CONTROL) {
    // A control URB starts with an 8-byte setup packet, and the reads below rely on it.
    if (urb.out.size() < 8) {
      urb.iStatus = -EINVAL;
      return;
    }
    const uint8_t* s = urb.out.data();
    const uint16_t wValue = static_cast<uint16_t>(s[2] | s[3] << 8);
    const uint16_t wIndex = static_cast<uint16_t>(s[4] | s[5] << 8);
    // The setup fields are little-endian: bytes 0x00, 0x01 give 0x0100, a length of 256.
    const uint16_t wLength = static_cast<uint16_t>(s[6] | s[7] << 8);
    std::vector<uint8_t> data(urb.out.begin() + 8, urb.out.end());
    // The buffer is sized by the setup packet, whatever the client sent, so it matches the length
    // passed to the camera.
    data.resize(wLength);
    rc = m_pDevice->ControlTransfer(s[0], s[1], wValue, wIndex, data.data(), wLength, 1000);
    // Bit 7 of the request type marks a transfer to the host, the one direction with data to
    // return.
    if (rc > 0 && (s[0] & 0x80) != 0) {
      urb.in.assign(data.begin(), data.begin() + std::min<int>(rc, wLength));
      urb.uiInOffset = 8;
    }
  } else if ((urb.uiEndpoint & 0x80) != 0) {
    std::vector<uint8_t> data(urb.out.size());
    // Short slices, so that a discard or the end of the bed is seen soon.
    for (;;) {
      rc = m_pDevice->BulkRead(urb.uiEndpoint, data.data(), static_cast<uint32_t>(data.size()), kReadSliceMs);
      if (rc != kvrxsim::kSimUsbErrorTimeout) break;
      std::lock_guard<std::mutex> lock(m_Mutex);
      // On this exit the result is still the timeout code. For a cancelled URB, RunEndpoint
      // replaces that status with -ENOENT.
      if (urb.bCancelled || m_bStopping) break;
    }
    if (rc > 0) urb.in.assign(data.begin(), data.begin() + rc);
  } else {
    rc = m_pDevice->BulkWrite(urb.uiEndpoint, urb.out.data(), static_cast<uint32_t>(urb.out.size()), 1000);
  }
  urb.iStatus = StatusOf(rc);
  // A failed transfer reports zero bytes, as the negative code is carried by the status alone.
  urb.iActual = rc > 0 ? rc : 0;
}

void UsbfsTestbed::Reap(UMockdevIoctlClient* pClient, UMockdevIoctlData* pArg) {
  std::shared_ptr<Urb> pUrb;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Done.empty()) {
      pUrb = m_Done.front();
      m_Done.pop_front();
      // After this a discard of the same address gets EINVAL, and the client may submit the record
      // again.
      m_InFlight.erase(pUrb->ulAddress);
    }
  }
  if (!pUrb) {
    bool bRemoved;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      bRemoved = m_bRemoved;
    }
    // After a removal the finished URBs are handed out first, and ENODEV comes once none is left.
    umockdev_ioctl_client_complete(pClient, -1, bRemoved ? ENODEV : EAGAIN);
    return;
  }
  if (pUrb->pBufData != nullptr && !pUrb->in.empty()) {
    // Only the bytes received are written. For a control read they go in at offset 8, leaving the
    // setup packet as it was: 18 bytes fill offsets 8 to 25.
    umockdev_ioctl_data_update(pUrb->pBufData, pUrb->uiInOffset, pUrb->in.data(), static_cast<int>(pUrb->in.size()));
  }
  usbdevfs_urb record;
  std::memcpy(&record, pUrb->pUrbData->data, sizeof(record));
  record.status = pUrb->iStatus;
  record.actual_length = pUrb->iActual;
  record.error_count = 0;
  // Just the three result fields are written back, so the rest of the client's record is left
  // alone.
  umockdev_ioctl_data_update(pUrb->pUrbData, offsetof(usbdevfs_urb, status), reinterpret_cast<guint8*>(&record.status),
                             sizeof(record.status));
  umockdev_ioctl_data_update(pUrb->pUrbData, offsetof(usbdevfs_urb, actual_length),
                             reinterpret_cast<guint8*>(&record.actual_length), sizeof(record.actual_length));
  umockdev_ioctl_data_update(pUrb->pUrbData, offsetof(usbdevfs_urb, error_count),
                             reinterpret_cast<guint8*>(&record.error_count), sizeof(record.error_count));
  // The reap's argument points at the client's slot for the URB's address.
  UMockdevIoctlData* pSlot = Pointee(pArg, sizeof(void*));
  if (pSlot == nullptr) {
    umockdev_ioctl_client_complete(pClient, -1, EFAULT);
    return;
  }
  // The client gets the address of its own URB record back, which is how libusb finds the transfer
  // it belongs to.
  umockdev_ioctl_data_set_ptr(pSlot, 0, pUrb->pUrbData);
  umockdev_ioctl_client_complete(pClient, 0, 0);
  g_object_unref(pSlot);
}

void UsbfsTestbed::Discard(UMockdevIoctlClient* pClient, UMockdevIoctlData* pArg) {
  // The argument is the URB's address in the client.
  unsigned long ulAddress = 0;
  if (pArg->data_len >= static_cast<int>(sizeof(ulAddress))) std::memcpy(&ulAddress, pArg->data, sizeof(ulAddress));
  uint8_t uiAbort = 0;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto it = m_InFlight.find(ulAddress);
    // The address was not submitted or its URB has already been reaped.
    if (it == m_InFlight.end()) {
      umockdev_ioctl_client_complete(pClient, -1, EINVAL);
      return;
    }
    std::shared_ptr<Urb> pUrb = it->second;
    pUrb->bCancelled = true;
    for (auto& [address, ep] : m_Endpoints) {
      auto q = std::find(ep->queue.begin(), ep->queue.end(), pUrb);
      if (q != ep->queue.end()) {
        // A queued URB has not reached the camera and now will not. RunEndpoint no longer sees it,
        // so its status and its place on the done list are set here.
        ep->queue.erase(q);
        pUrb->iStatus = -ENOENT;
        m_Done.push_back(pUrb);
      } else if (ep->current == pUrb && (pUrb->uiEndpoint & 0x80) != 0) {
        // Running bulk writes and control transfers on endpoint 0 are not interrupted. They run to
        // their end and then get -ENOENT because of the flag.
        uiAbort = pUrb->uiEndpoint;
      }
    }
  }
  // A read that waits ends now; its slice loop sees the flag otherwise.
  if (uiAbort != 0) m_pDevice->AbortPipe(uiAbort);
  // A discarded URB still has to be reaped, and it then carries its cancelled status.
  umockdev_ioctl_client_complete(pClient, 0, 0);
}

}  // namespace kvrxtest
