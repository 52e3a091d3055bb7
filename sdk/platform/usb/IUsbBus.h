// The USB layer the USB transport talks through: enumeration of present
// cameras, exclusive open, control and bulk transfers with WinUSB-like pipe
// semantics, and arrival and removal notifications. Two backends: libusb for
// real cameras, the simulated bus when KVRX_SIMULATION is set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "usb/UsbTypes.h"

namespace kvrx::usb {

// An opened, exclusively claimed camera. Transfers on different endpoints may
// run on different threads; AbortPipe may be called from any thread and ends
// the transfers pending on that endpoint.
class IUsbDevice {
 public:
  virtual ~IUsbDevice() = default;

  virtual int GetDeviceDescriptor(UsbDeviceDescriptor* pOut) = 0;
  // A string descriptor as the device sends it (header included); bytes received or an error.
  virtual int GetStringDescriptor(uint8_t uiIndex, uint16_t uiLanguage, uint8_t* pBuffer, uint32_t uiLength) = 0;
  // Bytes transferred in the data stage, or an error.
  virtual int ControlTransfer(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint8_t* pData,
                              uint16_t wLength, uint32_t uiTimeoutMs) = 0;
  // Bulk transfers bounded by the endpoint's transfer-timeout policy. A read
  // returns at most uiLength bytes; a short packet ends it, and the bytes of a
  // packet beyond uiLength stay for the next read (with partial reads allowed).
  // On failure *pTransferred still holds the bytes that did arrive.
  virtual int BulkWrite(uint8_t uiEndpoint, const uint8_t* pData, uint32_t uiLength, uint32_t* pTransferred) = 0;
  virtual int BulkRead(uint8_t uiEndpoint, uint8_t* pData, uint32_t uiLength, uint32_t* pTransferred) = 0;

  virtual int SetPipePolicy(uint8_t uiEndpoint, PipePolicy ePolicy, uint32_t uiValue) = 0;
  virtual int AbortPipe(uint8_t uiEndpoint) = 0;  // ends pending transfers
  virtual int FlushPipe(uint8_t uiEndpoint) = 0;  // drops data kept on the host side
  virtual int ResetPipe(uint8_t uiEndpoint) = 0;  // clears the halt and the data toggle
  virtual int ClearHalt(uint8_t uiEndpoint) = 0;  // CLEAR_FEATURE(ENDPOINT_HALT) request

  // Calls callback (on any thread, possibly at once) whenever data arrives
  // for the IN endpoint uiEndpoint and when the device goes away, so that a
  // wait for data needs no polling. An empty callback unregisters. Backends
  // that cannot tell return kUsbErrNotSupported.
  virtual int SetDataArrivalCallback(uint8_t uiEndpoint, std::function<void()> callback) {
    (void)uiEndpoint;
    (void)callback;
    return kUsbErrNotSupported;
  }
};

class IUsbBus {
 public:
  virtual ~IUsbBus() = default;

  // Present cameras in a stable order; an error when the set cannot be read.
  virtual int Enumerate(std::vector<UsbDeviceEntry>* pEntries) = 0;
  // Opens a device path exclusively (across processes). On failure
  // *pFailedStage tells whether the path or the interface claim failed.
  virtual int Open(std::wstring_view devicePath, std::unique_ptr<IUsbDevice>* pDevice, OpenStage* pFailedStage) = 0;
  // Arrival and removal of any USB device (not only cameras); callbacks run
  // on a thread of the layer. Returns a registration id, or an error when the
  // backend cannot notify.
  virtual int RegisterNotification(UsbNotification callback) = 0;
  // When this returns, the callback runs no more: a call in flight on another
  // thread has ended (a callback may unregister itself).
  virtual void UnregisterNotification(int iId) = 0;
};

// The process-wide bus: the simulated one when KVRX_SIMULATION is set at first
// use, else libusb.
IUsbBus& GetUsbBus();

// Replaces the bus for tests (nullptr restores the process-wide one). The
// caller keeps ownership and restores before the bus goes away.
void SetUsbBusOverride(IUsbBus* pBus);

class ScopedUsbBus {
 public:
  explicit ScopedUsbBus(IUsbBus* pBus);
  ~ScopedUsbBus();
  ScopedUsbBus(const ScopedUsbBus&) = delete;
  ScopedUsbBus& operator=(const ScopedUsbBus&) = delete;

 private:
  IUsbBus* m_pPrevious;
};

}  // namespace kvrx::usb
