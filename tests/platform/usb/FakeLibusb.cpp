/*
 * Answers the backend's libusb calls from scripted state in one FakeLibusb object, reached through
 * a global pointer because the table holds plain functions. Tests queue packets and hotplug
 * events, Submit puts transfers on a pending list, and HandleEvents fills them and runs their
 * callbacks on the calling thread with the lock released. One mutex guards the queues, lists and
 * handle count, and a condition variable wakes HandleEvents when something is queued, submitted,
 * cancelled or interrupted. The object has to exist before the backend makes its first call and
 * outlive its last one.
 */
#include "FakeLibusb.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>

namespace fake {

namespace {
// Set by the constructor and cleared by the destructor, so only one fake can be in use at a time.
FakeLibusb* g_pFake = nullptr;
// Only the address matters: it gives the backend a context pointer that is not null.
int g_ContextTag = 0;
libusb_context* const kContext = reinterpret_cast<libusb_context*>(&g_ContextTag);

// Points into the fake's device vector, so that vector must not grow or be replaced while a handle
// is open.
struct FakeHandle {
  FakeDevice* pDevice;
};

// Holds a whole descriptor tree in one allocation, with pointers from one member to the next. The
// config has to stay the first member, because FreeConfigDescriptor casts its address back to the
// holder.
struct ConfigHolder {
  libusb_config_descriptor config{};
  libusb_interface itf{};
  libusb_interface_descriptor alt{};
  libusb_endpoint_descriptor endpoints[3]{};
};

FakeDevice* DeviceOf(libusb_device* pDev) { return reinterpret_cast<FakeDevice*>(pDev); }
}  // namespace

struct Impl {
  struct Progress {
    int iFilled = 0;
  };
  // Bytes received so far by each unfinished transfer, kept between rounds of HandleEvents. Submit
  // creates the entry, finishing erases it, and both happen under the fake's lock.
  static inline std::map<libusb_transfer*, Progress> progress;

  static int Init(libusb_context** ctx) {
    if (g_pFake->iInitResult < 0) return g_pFake->iInitResult;
    *ctx = kContext;
    return 0;
  }
  static void Exit(libusb_context*) {}
  static int HasCapability(uint32_t) { return g_pFake->bHotplugCapable ? 1 : 0; }
  static const char* ErrorName(int) { return "fake"; }

  static ssize_t GetDeviceList(libusb_context*, libusb_device*** list) {
    std::lock_guard<std::mutex> lock(g_pFake->m_Mutex);
    auto& devices = g_pFake->devices;
    // One extra slot for the closing null, which the returned count leaves out. Absent devices are
    // skipped, so the slots after the null may stay unused.
    auto* pList = new libusb_device*[devices.size() + 1];
    size_t n = 0;
    for (auto& device : devices)
      if (device.bPresent) pList[n++] = reinterpret_cast<libusb_device*>(&device);
    pList[n] = nullptr;
    *list = pList;
    return static_cast<ssize_t>(n);
  }
  static void FreeDeviceList(libusb_device** list, int) { delete[] list; }
  // Reference counting does nothing here, since the device vector owns the devices.
  static libusb_device* RefDevice(libusb_device* dev) { return dev; }
  static void UnrefDevice(libusb_device*) {}
  static int GetDeviceDescriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    const FakeDevice* d = DeviceOf(dev);
    *desc = {};
    desc->bLength = 18;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = d->uiBcdUsb;
    desc->idVendor = d->uiVendorId;
    desc->idProduct = d->uiProductId;
    desc->bcdDevice = d->uiBcdDevice;
    desc->iProduct = 2;
    desc->bNumConfigurations = 1;
    return 0;
  }
  static int GetActiveConfigDescriptor(libusb_device* dev, libusb_config_descriptor** config) {
    const FakeDevice* d = DeviceOf(dev);
    auto* h = new ConfigHolder();
    // Bit 7 gives the direction: 0x01 is the OUT endpoint, 0x81 and 0x82 are IN.
    const uint8_t addresses[3] = {0x01, 0x81, 0x82};
    for (int i = 0; i < 3; ++i) {
      h->endpoints[i].bLength = 7;
      h->endpoints[i].bDescriptorType = LIBUSB_DT_ENDPOINT;
      h->endpoints[i].bEndpointAddress = addresses[i];
      h->endpoints[i].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
      h->endpoints[i].wMaxPacketSize = d->uiPacketSize;
    }
    h->alt.bInterfaceNumber = 0;
    // 0xFF is the vendor-specific class, 0x08 is mass storage. The second lets a test offer a
    // device with matching ids that is still no camera.
    h->alt.bInterfaceClass = d->bCameraInterface ? 0xFF : 0x08;
    h->alt.bNumEndpoints = 3;
    h->alt.endpoint = h->endpoints;
    h->itf.altsetting = &h->alt;
    h->itf.num_altsetting = 1;
    h->config.bNumInterfaces = 1;
    h->config.interface = &h->itf;
    *config = &h->config;
    return 0;
  }
  static void FreeConfigDescriptor(libusb_config_descriptor* config) { delete reinterpret_cast<ConfigHolder*>(config); }
  static uint8_t GetBusNumber(libusb_device* dev) { return DeviceOf(dev)->uiBus; }
  static int GetPortNumbers(libusb_device* dev, uint8_t* ports, int length) {
    const FakeDevice* d = DeviceOf(dev);
    if (d->iPortCount > length) return LIBUSB_ERROR_OVERFLOW;
    std::copy(d->ports.begin(), d->ports.begin() + d->iPortCount, ports);
    return d->iPortCount;
  }
  static int Open(libusb_device* dev, libusb_device_handle** handle) {
    std::lock_guard<std::mutex> lock(g_pFake->m_Mutex);
    ++g_pFake->m_iOpenHandles;
    *handle = reinterpret_cast<libusb_device_handle*>(new FakeHandle{DeviceOf(dev)});
    return 0;
  }
  static void Close(libusb_device_handle* handle) {
    std::lock_guard<std::mutex> lock(g_pFake->m_Mutex);
    --g_pFake->m_iOpenHandles;
    delete reinterpret_cast<FakeHandle*>(handle);
  }
  static int AutoDetach(libusb_device_handle*, int) { return 0; }
  static int Claim(libusb_device_handle*, int) { return g_pFake->iClaimResult; }
  static int Release(libusb_device_handle*, int) { return 0; }
  static int ClearHalt(libusb_device_handle*, unsigned char) { return 0; }
  static int Control(libusb_device_handle*, uint8_t, uint8_t, uint16_t, uint16_t, unsigned char* data, uint16_t length,
                     unsigned int) {
    // A control transfer succeeds at full length, and a read gets zeros.
    if (data != nullptr) std::memset(data, 0, length);
    return length;
  }

  static libusb_transfer* Alloc(int) { return static_cast<libusb_transfer*>(std::calloc(1, sizeof(libusb_transfer))); }
  static void Free(libusb_transfer* t) { std::free(t); }
  // Moves no data. The transfer waits in the pending list until some thread calls HandleEvents.
  static int Submit(libusb_transfer* t) {
    std::lock_guard<std::mutex> lock(g_pFake->m_Mutex);
    g_pFake->m_Submissions.push_back({t->endpoint, t->length});
    g_pFake->m_Pending.push_back(t);
    progress[t] = {};
    g_pFake->m_Changed.notify_all();
    return 0;
  }
  // Only marks the transfer. It stays pending until the next HandleEvents round finishes it as
  // cancelled and runs its callback, so the owner must not free it before then.
  static int Cancel(libusb_transfer* t) {
    std::lock_guard<std::mutex> lock(g_pFake->m_Mutex);
    auto& pending = g_pFake->m_Pending;
    if (std::find(pending.begin(), pending.end(), t) == pending.end()) return LIBUSB_ERROR_NOT_FOUND;
    g_pFake->m_Cancelled.push_back(t);
    g_pFake->m_Changed.notify_all();
    return 0;
  }

  // Under the fake's lock: true when the transfer is finished.
  static bool TryComplete(libusb_transfer* t) {
    FakeLibusb& f = *g_pFake;
    Progress& p = progress[t];
    // Reads the byte count before erasing the entry, because p refers to that entry and is
    // dangling afterwards.
    auto finish = [&](libusb_transfer_status status) {
      t->status = status;
      t->actual_length = p.iFilled;
      progress.erase(t);
      return true;
    };
    // Checked before the queue, so a cancelled transfer takes no more packets, even when some are
    // waiting. Bytes it already holds are still reported.
    if (std::find(f.m_Cancelled.begin(), f.m_Cancelled.end(), t) != f.m_Cancelled.end()) {
      f.m_Cancelled.erase(std::remove(f.m_Cancelled.begin(), f.m_Cancelled.end(), t), f.m_Cancelled.end());
      return finish(LIBUSB_TRANSFER_CANCELLED);
    }
    if ((t->endpoint & 0x80) == 0) {
      f.m_Written.emplace_back(t->buffer, t->buffer + t->length);
      p.iFilled = t->length;
      return finish(LIBUSB_TRANSFER_COMPLETED);
    }
    const uint16_t uiPacket = reinterpret_cast<FakeHandle*>(t->dev_handle)->pDevice->uiPacketSize;
    auto& queue = f.m_Queues[t->endpoint];
    while (!queue.empty()) {
      std::vector<uint8_t> packet = std::move(queue.front());
      queue.pop_front();
      // A packet is taken whole or not at all. With 1024 bytes asked and 512 filled, a 600-byte
      // packet ends the transfer with an overflow and a length of 512, and that packet is lost
      // because it has already left the queue.
      const int iRoom = t->length - p.iFilled;
      if (static_cast<int>(packet.size()) > iRoom) return finish(LIBUSB_TRANSFER_OVERFLOW);
      std::memcpy(t->buffer + p.iFilled, packet.data(), packet.size());
      p.iFilled += static_cast<int>(packet.size());
      // A packet below the packet size ends the transfer, an empty one included. With 1024 bytes
      // asked, packets of 512 and 100 complete it at 612, while a single 512 leaves it open for
      // more.
      if (packet.size() < uiPacket || p.iFilled == t->length) return finish(LIBUSB_TRANSFER_COMPLETED);
    }
    // Reached with room left and the queue empty. The progress entry stays, so a later round goes
    // on filling from the same place.
    if (f.bHoldWhenEmpty) return false;
    return finish(LIBUSB_TRANSFER_TIMED_OUT);
  }

  // Runs until it has delivered something, the completion flag is set, an interrupt is pending or
  // the time is up. A round may finish transfers submitted by other threads as well.
  static int HandleEvents(libusb_context* ctx, struct timeval* tv, int* completed) {
    FakeLibusb& f = *g_pFake;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
    std::unique_lock<std::mutex> lock(f.m_Mutex);
    for (;;) {
      bool bDelivered = false;
      // Without a registered callback the events stay queued for a later one.
      while (!f.m_HotplugEvents.empty() && f.m_HotplugFn != nullptr) {
        bDelivered = true;
        const auto [index, arrived] = f.m_HotplugEvents.front();
        f.m_HotplugEvents.pop_front();
        auto* dev = reinterpret_cast<libusb_device*>(&f.devices[index]);
        // Function and user pointer are copied under the lock, which is then released for the
        // call: the callback may enter the fake again, and the mutex is not recursive.
        auto fn = f.m_HotplugFn;
        void* user = f.m_pHotplugUser;
        lock.unlock();
        fn(ctx, dev, arrived ? LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED : LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, user);
        lock.lock();
      }
      if (bDelivered) return 0;
      std::vector<libusb_transfer*> done;
      for (libusb_transfer* t : f.m_Pending) {
        if (TryComplete(t)) done.push_back(t);
      }
      // Finished transfers leave the pending list before their callbacks run, so a callback can
      // free or resubmit its transfer.
      for (libusb_transfer* t : done) f.m_Pending.erase(std::find(f.m_Pending.begin(), f.m_Pending.end(), t));
      if (!done.empty()) {
        lock.unlock();
        for (libusb_transfer* t : done) t->callback(t);
        return 0;
      }
      // Written by the completing thread's callback, as libusb's own flag is.
      if (completed != nullptr && std::atomic_ref<int>(*completed).load() != 0) return 0;
      // The flag is kept until a round consumes it, so an interrupt sent while no thread is
      // waiting ends the next wait at once.
      if (f.m_bInterrupted) {
        f.m_bInterrupted = false;
        return 0;
      }
      if (f.m_Changed.wait_until(lock, deadline) == std::cv_status::timeout) return 0;
    }
  }
  static void Interrupt(libusb_context*) {
    std::lock_guard<std::mutex> lock(g_pFake->m_Mutex);
    g_pFake->m_bInterrupted = true;
    g_pFake->m_Changed.notify_all();
  }
  static int HotplugRegister(libusb_context*, int, int, int, int, int, libusb_hotplug_callback_fn fn, void* user,
                             libusb_hotplug_callback_handle* handle) {
    std::lock_guard<std::mutex> lock(g_pFake->m_Mutex);
    // There is one slot, so a second registration replaces the first.
    g_pFake->m_HotplugFn = fn;
    g_pFake->m_pHotplugUser = user;
    *handle = 1;
    return 0;
  }
  static void HotplugDeregister(libusb_context*, libusb_hotplug_callback_handle) {
    std::lock_guard<std::mutex> lock(g_pFake->m_Mutex);
    g_pFake->m_HotplugFn = nullptr;
  }
};

FakeLibusb::FakeLibusb() { g_pFake = this; }
FakeLibusb::~FakeLibusb() {
  // The map is static and would otherwise carry entries over to the next fake, where a new
  // transfer could have the same address.
  Impl::progress.clear();
  g_pFake = nullptr;
}

const kvrx::usb::LibusbApi& FakeLibusb::Api() {
  // Filled by position, so the order must match the fields of LibusbApi.
  static const kvrx::usb::LibusbApi api = {
      Impl::Init,
      Impl::Exit,
      Impl::HasCapability,
      Impl::ErrorName,
      Impl::GetDeviceList,
      Impl::FreeDeviceList,
      Impl::RefDevice,
      Impl::UnrefDevice,
      Impl::GetDeviceDescriptor,
      Impl::GetActiveConfigDescriptor,
      Impl::FreeConfigDescriptor,
      Impl::GetBusNumber,
      Impl::GetPortNumbers,
      Impl::Open,
      Impl::Close,
      Impl::AutoDetach,
      Impl::Claim,
      Impl::Release,
      Impl::ClearHalt,
      Impl::Control,
      Impl::Alloc,
      Impl::Free,
      Impl::Submit,
      Impl::Cancel,
      Impl::HandleEvents,
      Impl::Interrupt,
      Impl::HotplugRegister,
      Impl::HotplugDeregister,
  };
  return api;
}

void FakeLibusb::QueuePacket(uint8_t uiEndpoint, std::vector<uint8_t> packet) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Queues[uiEndpoint].push_back(std::move(packet));
  m_Changed.notify_all();
}

void FakeLibusb::QueueStream(uint8_t uiEndpoint, const std::vector<uint8_t>& bytes, uint16_t uiPacketSize) {
  // 612 bytes at a packet size of 512 become packets of 512 and 100. 1024 bytes become two full
  // ones, and no short packet marks the end. The size must be above zero, or the loop would not
  // advance.
  for (size_t at = 0; at < bytes.size(); at += uiPacketSize) {
    const size_t n = std::min<size_t>(uiPacketSize, bytes.size() - at);
    QueuePacket(uiEndpoint, std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + n));
  }
}

void FakeLibusb::FireHotplug(size_t deviceIndex, bool bArrived) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // The index is used unchecked when the event is delivered, so it must still be valid then. The
  // device's presence in the list is not changed here.
  m_HotplugEvents.emplace_back(deviceIndex, bArrived);
  m_Changed.notify_all();
}

void FakeLibusb::SetPresent(size_t deviceIndex, bool bPresent) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // Nobody is woken, since presence is only read when the device list is next fetched. An index
  // out of range throws.
  devices.at(deviceIndex).bPresent = bPresent;
}

std::vector<Submission> FakeLibusb::Submissions() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Submissions;
}

size_t FakeLibusb::PendingTransfers() {
  // A cancelled transfer still counts until an event round has finished it.
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Pending.size();
}

std::vector<std::vector<uint8_t>> FakeLibusb::Written() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Written;
}

int FakeLibusb::OpenHandles() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_iOpenHandles;
}

}  // namespace fake
