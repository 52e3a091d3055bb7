// One opened camera on the libusb backend (see LibusbBus.h for the read
// semantics). Transfers are asynchronous libusb transfers waited for on the
// calling thread, so that AbortPipe from another thread can cancel them.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "usb/IUsbBus.h"
#include "usb/LibusbApi.h"

namespace kvrx::usb {

class LibusbDevice final : public IUsbDevice {
 public:
  // Takes over the reference on pDevice and the open handle with its claimed interface.
  LibusbDevice(const LibusbApi& api, libusb_context* pContext, libusb_device* pDevice, libusb_device_handle* pHandle,
               int iInterface, uint16_t uiPacketSize81, uint16_t uiPacketSize82);
  ~LibusbDevice() override;
  LibusbDevice(const LibusbDevice&) = delete;
  LibusbDevice& operator=(const LibusbDevice&) = delete;

  int GetDeviceDescriptor(UsbDeviceDescriptor* pOut) override;
  int GetStringDescriptor(uint8_t uiIndex, uint16_t uiLanguage, uint8_t* pBuffer, uint32_t uiLength) override;
  int ControlTransfer(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint8_t* pData,
                      uint16_t wLength, uint32_t uiTimeoutMs) override;
  int BulkWrite(uint8_t uiEndpoint, const uint8_t* pData, uint32_t uiLength, uint32_t* pTransferred) override;
  int BulkRead(uint8_t uiEndpoint, uint8_t* pData, uint32_t uiLength, uint32_t* pTransferred) override;
  int SetPipePolicy(uint8_t uiEndpoint, PipePolicy ePolicy, uint32_t uiValue) override;
  int AbortPipe(uint8_t uiEndpoint) override;
  int FlushPipe(uint8_t uiEndpoint) override;
  int ResetPipe(uint8_t uiEndpoint) override;
  int ClearHalt(uint8_t uiEndpoint) override;

  // Largest max-packet size of a bulk endpoint; the carry buffer holds one read of it.
  static constexpr uint32_t kMaxPacketBytes = 1024;

 private:
  struct Pipe {
    std::mutex mutex;                        // everything below
    std::vector<libusb_transfer*> inFlight;  // cancelled by AbortPipe
    uint64_t uiAbortGeneration = 0;
    uint32_t uiTimeoutMs = 0;  // 0: no limit
    bool bAllowPartialReads = true;
    uint32_t uiPacketSize = kMaxPacketBytes;
    std::array<uint8_t, kMaxPacketBytes> carry{};
    uint32_t uiCarryPos = 0;
    uint32_t uiCarryEnd = 0;
    bool bCarryEndsTransfer = false;  // the carried bytes are the end of a short packet
  };
  Pipe* FindPipe(uint8_t uiEndpoint);
  // One libusb bulk transfer, waited for here. *pActual is what arrived.
  int RunTransfer(Pipe& pipe, uint8_t uiEndpoint, uint8_t* pBuffer, uint32_t uiLength, uint32_t uiTimeoutMs,
                  uint64_t uiGeneration, uint32_t* pActual);
  static bool TimeLeft(uint32_t uiTimeoutMs, uint64_t uiStartMs, uint32_t* pLeftMs);

  const LibusbApi& m_Api;
  libusb_context* const m_pContext;
  libusb_device* const m_pDevice;
  libusb_device_handle* const m_pHandle;
  const int m_iInterface;
  std::array<Pipe, 32> m_Pipes;  // OUT endpoints 0..15, IN endpoints 16..31
};

// libusb result codes to the layer's.
int MapLibusbError(int iLibusbError);

}  // namespace kvrx::usb
