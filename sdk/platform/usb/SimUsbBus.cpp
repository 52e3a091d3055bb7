/*
 * Puts the USB layer on top of simulated cameras, so that code written against IUsbBus and
 * IUsbDevice runs without hardware. The bus lists the plugged devices and opens one by its path.
 * The handle it gives out shares ownership of the simulated device, forwards transfers to it and
 * closes it when destroyed. Plug events travel from the simulated bus through one gate per
 * registration to the callback, so that unregistering can wait for calls under way. Simulator
 * result codes are translated before they leave here, and the simulator's time comes from Clock().
 */
#include "usb/SimUsbBus.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "Clock.h"
#include "TextConv.h"
#include "kvrxsim/Clock.h"
#include "kvrxsim/SimBus.h"
#include "kvrxsim/SimUsbDevice.h"
#include "kvrxsim/UsbTypes.h"
#include "usb/UsbIds.h"

namespace kvrx::usb {

namespace {

// Zero and positive results pass through unchanged, so a transfer's byte count survives the
// mapping and callers need not test for failure first. A negative code without a case becomes
// kUsbErrOther.
int MapSimError(int iResult) {
  if (iResult >= 0) return iResult;
  switch (iResult) {
    case kvrxsim::kSimUsbErrorIo:
      return kUsbErrIo;
    case kvrxsim::kSimUsbErrorInvalidParam:
      return kUsbErrInvalidParam;
    case kvrxsim::kSimUsbErrorAccess:
      return kUsbErrAccess;
    case kvrxsim::kSimUsbErrorNoDevice:
      return kUsbErrNoDevice;
    case kvrxsim::kSimUsbErrorNotFound:
      return kUsbErrNotFound;
    case kvrxsim::kSimUsbErrorBusy:
      return kUsbErrBusy;
    case kvrxsim::kSimUsbErrorTimeout:
      return kUsbErrTimeout;
    case kvrxsim::kSimUsbErrorOverflow:
      return kUsbErrOverflow;
    case kvrxsim::kSimUsbErrorPipe:
      return kUsbErrPipe;
    case kvrxsim::kSimUsbErrorInterrupted:
      return kUsbErrAborted;
    default:
      return kUsbErrOther;
  }
}

// Bit 7 of an endpoint address is its direction: 0x81 and 0x82 are IN, 0x01 is OUT.
bool IsIn(uint8_t uiEndpoint) { return (uiEndpoint & 0x80) != 0; }

// One opened camera. Open builds it only after the simulated device's own Open has succeeded, so
// the Close in the destructor pairs with exactly that open. Copying is deleted because a second
// handle would close the device twice.
class SimUsbDeviceHandle final : public IUsbDevice {
 public:
  explicit SimUsbDeviceHandle(std::shared_ptr<kvrxsim::SimUsbDevice> pDevice) : m_pDevice(std::move(pDevice)) {}
  ~SimUsbDeviceHandle() override { m_pDevice->Close(); }  // also drops the arrival listener
  SimUsbDeviceHandle(const SimUsbDeviceHandle&) = delete;
  SimUsbDeviceHandle& operator=(const SimUsbDeviceHandle&) = delete;

  int GetDeviceDescriptor(UsbDeviceDescriptor* pOut) override {
    if (pOut == nullptr) return kUsbErrInvalidParam;
    std::array<uint8_t, kDeviceDescriptorLength> bytes{};
    // The descriptor type goes in the high byte of wValue and the index in the low byte, here
    // 0x0100. A nonnegative rc is the number of bytes received; fewer than 18 make the parse fail,
    // which is reported as kUsbErrIo.
    const int rc = ControlTransfer(kRequestTypeStandardIn, kRequestGetDescriptor, kDescriptorTypeDevice << 8, 0,
                                   bytes.data(), static_cast<uint16_t>(bytes.size()), kControlTimeoutMs);
    if (rc < 0) return rc;
    return ParseDeviceDescriptor(bytes.data(), static_cast<uint32_t>(rc), pOut) ? kUsbOk : kUsbErrIo;
  }

  // Returns the number of bytes received or a negative code. String index 2 gives wValue 0x0302.
  int GetStringDescriptor(uint8_t uiIndex, uint16_t uiLanguage, uint8_t* pBuffer, uint32_t uiLength) override {
    if (pBuffer == nullptr) return kUsbErrInvalidParam;
    // wLength has only 16 bits, so the length is capped first; a plain cast would turn a buffer of
    // 0x10000 bytes into a request for 0.
    return ControlTransfer(kRequestTypeStandardIn, kRequestGetDescriptor,
                           static_cast<uint16_t>((kDescriptorTypeString << 8) | uiIndex), uiLanguage, pBuffer,
                           static_cast<uint16_t>(std::min<uint32_t>(uiLength, 0xFFFF)), kControlTimeoutMs);
  }

  int ControlTransfer(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint8_t* pData,
                      uint16_t wLength, uint32_t uiTimeoutMs) override {
    if (pData == nullptr && wLength != 0) return kUsbErrInvalidParam;
    return MapSimError(
        m_pDevice->ControlTransfer(bmRequestType, bRequest, wValue, wIndex, pData, wLength, uiTimeoutMs));
  }

  // Success is kUsbOk and the byte count goes only to pTransferred, which may be null. It is
  // zeroed before any check, so a failed write reports 0 bytes.
  int BulkWrite(uint8_t uiEndpoint, const uint8_t* pData, uint32_t uiLength, uint32_t* pTransferred) override {
    if (pTransferred != nullptr) *pTransferred = 0;
    if (IsIn(uiEndpoint) || (pData == nullptr && uiLength != 0)) return kUsbErrInvalidParam;
    const int rc = m_pDevice->BulkWrite(uiEndpoint, pData, uiLength, Timeout(uiEndpoint));
    if (rc < 0) return MapSimError(rc);
    if (pTransferred != nullptr) *pTransferred = static_cast<uint32_t>(rc);
    return kUsbOk;
  }

  int BulkRead(uint8_t uiEndpoint, uint8_t* pData, uint32_t uiLength, uint32_t* pTransferred) override {
    // Required here, unlike in BulkWrite: the return value says only that the read succeeded, and
    // a read may bring fewer bytes than asked for.
    if (pTransferred == nullptr) return kUsbErrInvalidParam;
    *pTransferred = 0;
    if (!IsIn(uiEndpoint) || (pData == nullptr && uiLength != 0)) return kUsbErrInvalidParam;
    // The simulated device keeps the rest of a longer reply or stream itself.
    const int rc = m_pDevice->BulkRead(uiEndpoint, pData, uiLength, Timeout(uiEndpoint));
    if (rc < 0) return MapSimError(rc);
    *pTransferred = static_cast<uint32_t>(rc);
    return kUsbOk;
  }

  // Only the timeout is stored. Each bulk transfer looks it up as it starts, so a change applies
  // from the next transfer and not to one already waiting.
  int SetPipePolicy(uint8_t uiEndpoint, PipePolicy ePolicy, uint32_t uiValue) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    switch (ePolicy) {
      case PipePolicy::TransferTimeout:
        m_Timeouts[uiEndpoint] = uiValue;
        return kUsbOk;
      case PipePolicy::AllowPartialReads:
        return kUsbOk;  // the simulated device always keeps what a read left
      // These two can only be left off: zero is accepted, and turning either on is refused.
      case PipePolicy::IgnoreShortPackets:
      case PipePolicy::RawIo:
        return uiValue == 0 ? kUsbOk : kUsbErrNotSupported;
    }
    // Reached only for a value outside the enumerators.
    return kUsbErrInvalidParam;
  }

  int AbortPipe(uint8_t uiEndpoint) override { return MapSimError(m_pDevice->AbortPipe(uiEndpoint)); }
  int FlushPipe(uint8_t uiEndpoint) override { return MapSimError(m_pDevice->FlushPipe(uiEndpoint)); }
  int ResetPipe(uint8_t uiEndpoint) override { return MapSimError(m_pDevice->ResetPipe(uiEndpoint)); }
  int ClearHalt(uint8_t uiEndpoint) override { return MapSimError(m_pDevice->ClearHalt(uiEndpoint)); }
  // Arrival notices exist for the image endpoint alone; others are refused before the listener is
  // touched.
  int SetDataArrivalCallback(uint8_t uiEndpoint, std::function<void()> callback) override {
    if (uiEndpoint != kImageEndpoint) return kUsbErrNotSupported;
    m_pDevice->SetImageArrivalListener(std::move(callback));
    return kUsbOk;
  }

 private:
  static constexpr uint32_t kControlTimeoutMs = 1000;
  static constexpr uint8_t kImageEndpoint = 0x82;

  // Copies the value and releases the lock before the transfer begins, so a read that blocks for
  // long does not hold up SetPipePolicy on another thread.
  uint32_t Timeout(uint8_t uiEndpoint) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto it = m_Timeouts.find(uiEndpoint);
    return it == m_Timeouts.end() ? 0 : it->second;
  }

  // Shared ownership keeps the device object alive for this handle even if the bus lets go of it.
  std::shared_ptr<kvrxsim::SimUsbDevice> m_pDevice;
  std::mutex m_Mutex;
  std::map<uint8_t, uint32_t> m_Timeouts;  // 0: no limit, as with a fresh pipe
};

}  // namespace

// The hooks call Clock() anew each time instead of keeping a reference, so a clock replaced after
// installation is used too.
void InstallSimClockHooks() {
  kvrxsim::ClockHooks hooks;
  hooks.nowMs = [] { return Clock().NowMs(); };
  // The system clock in microseconds, for the simulator's sub-millisecond busy times.
  hooks.nowUs = []() -> uint64_t {
    IClock& clock = Clock();
    // A replaced clock offers only milliseconds, so they are scaled, 5 ms becoming 5000 us, and
    // simulated time stays in step with it. Reading steady_clock here would mix real time into a
    // virtual run.
    if (&clock != &SystemClock()) return clock.NowMs() * 1000;
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
  };
  hooks.waitFor = [](std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                     const std::function<bool()>& pred) {
    // The simulator's 0 means no limit, as a USB pipe timeout does.
    return Clock().WaitFor(cv, lock, ms == 0 ? kInfiniteWait : ms, PredicateRef(pred));
  };
  kvrxsim::SetClockHooks(std::move(hooks));
}

// The bus is held by reference and must outlive this object, whose destructor still unsubscribes
// from it.
SimUsbBus::SimUsbBus(kvrxsim::SimBus& bus) : m_Bus(bus) { InstallSimClockHooks(); }

SimUsbBus::~SimUsbBus() {
  std::map<int, Registration> registrations;
  {
    // The registrations are moved out so that the loop below runs without m_Mutex. Close waits for
    // running callbacks, and one that calls UnregisterNotification needs that mutex; holding it
    // here would deadlock.
    std::lock_guard<std::mutex> lock(m_Mutex);
    registrations.swap(m_Registrations);
  }
  for (const auto& entry : registrations) {
    m_Bus.Unsubscribe(entry.second.uiToken);
    entry.second.pGate->Close();
  }
}

// Returns the number of entries, so 0 means no camera is plugged in and is not an error.
int SimUsbBus::Enumerate(std::vector<UsbDeviceEntry>* pEntries) {
  if (pEntries == nullptr) return kUsbErrInvalidParam;
  pEntries->clear();
  for (const auto& pDevice : m_Bus.UsbDevices()) {
    if (!pDevice->IsPlugged()) continue;
    UsbDeviceEntry entry;
    entry.devicePath = Utf8ToWide(pDevice->Path());
    const std::vector<uint8_t> bytes = pDevice->DeviceDescriptor();
    UsbDeviceDescriptor desc;
    // A descriptor that does not parse only leaves the entry without a hardware id; the camera is
    // still listed.
    if (ParseDeviceDescriptor(bytes.data(), static_cast<uint32_t>(bytes.size()), &desc)) {
      entry.bHasHardwareId = true;
      entry.hardwareId = MakeHardwareId(desc.idVendor, desc.idProduct, desc.bcdDevice);
    }
    entry.bHasDescription = true;
    entry.description = kCameraDescription;
    pEntries->push_back(std::move(entry));
  }
  return static_cast<int>(pEntries->size());
}

// The failed stage is set to Open up front and not changed again, since there is no separate
// initialize step here.
int SimUsbBus::Open(std::wstring_view devicePath, std::unique_ptr<IUsbDevice>* pDevice, OpenStage* pFailedStage) {
  if (pFailedStage != nullptr) *pFailedStage = OpenStage::Open;
  if (pDevice == nullptr) return kUsbErrInvalidParam;
  // Destroys any handle the caller still holds in this pointer, which closes its device before the
  // new open is tried. It also leaves the pointer empty on each later failure.
  pDevice->reset();
  std::shared_ptr<kvrxsim::SimUsbDevice> pSim = m_Bus.FindUsbDevice(WideToUtf8(devicePath));
  if (pSim == nullptr || !pSim->IsPlugged()) return kUsbErrNotFound;
  // The exclusive open fails while another user holds the device.
  const int rc = pSim->Open();
  if (rc < 0) return MapSimError(rc);
  *pDevice = std::make_unique<SimUsbDeviceHandle>(std::move(pSim));
  return kUsbOk;
}

// Returns an id from 1 upwards, so an id cannot be confused with kUsbOk or a negative error code.
int SimUsbBus::RegisterNotification(UsbNotification callback) {
  if (!callback) return kUsbErrInvalidParam;
  auto pGate = std::make_shared<NotificationGate>();
  // The simulated bus notifies on the thread that plugs or unplugs, which may
  // be a camera command's (a soft reboot): the gate keeps unregistering safe.
  UsbNotification gated = Gated(pGate, std::move(callback));
  // The lambda's copy of the gated callback shares the gate with the registration stored below.
  // Events can arrive as soon as this returns, before the caller has the id.
  const uint64_t uiToken = m_Bus.Subscribe([gated](const kvrxsim::BusEvent& event) {
    // Every camera kind arrives and leaves through the same notices: a VQ
    // camera is a USB device behind its vendor's library, and a listener that
    // heard only of some would keep showing a camera that left.
    if (event.device == nullptr) return;
    gated(event.type == kvrxsim::BusEvent::Type::Arrived ? UsbEvent::Arrived : UsbEvent::Removed,
          Utf8ToWide(event.device->Path()));
  });
  std::lock_guard<std::mutex> lock(m_Mutex);
  const int iId = m_iNextId++;
  m_Registrations.emplace(iId, Registration{uiToken, std::move(pGate)});
  return iId;
}

// An id that is unknown or already removed is ignored, and such a call does not wait for anything.
void SimUsbBus::UnregisterNotification(int iId) {
  Registration registration;
  {
    // The entry is taken out under the lock, but the waiting happens after its release, for the
    // same reason as in the destructor.
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto it = m_Registrations.find(iId);
    if (it == m_Registrations.end()) return;
    registration = std::move(it->second);
    m_Registrations.erase(it);
  }
  m_Bus.Unsubscribe(registration.uiToken);
  // The bus may have taken the hook for a notification just before.
  registration.pGate->Close();
}

}  // namespace kvrx::usb
