// The USB front end of one simulated camera: descriptors, the vendor
// requests, the three bulk endpoints and the pipe operations, over the link
// to the camera core. Thread-safe: a frame may be read on 0x82 while commands
// run on 0x01 and 0x81.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kvrxsim/DeviceConfig.h"
#include "kvrxsim/SimDevice.h"
#include "kvrxsim/UsbTypes.h"

namespace kvrxsim {

class SimUsbDevice final : public SimDevice {
 public:
  SimUsbDevice(uint32_t id, const DeviceConfig& config, const ModelInfo& model,
               const std::filesystem::path& stateFolder);
  ~SimUsbDevice() override;

  // USB identity: the model's, unless the entry sets vid=, pid= or bcd=.
  uint16_t VendorId() const { return m_vendorId; }
  uint16_t ProductId() const { return m_productId; }
  uint16_t BcdUsb() const { return m_bcdUsb; }
  uint16_t MaxPacketSize() const;  // 1,024 for USB 3, else 512
  // Descriptor bytes as a GET_DESCRIPTOR request returns them; readable
  // without opening (enumeration data).
  std::vector<uint8_t> DeviceDescriptor() const;
  std::vector<uint8_t> ConfigurationDescriptor() const;
  // Index 0: the language list (0x0409); 1 manufacturer; 2 product; 3 serial.
  // Any language id is answered. Empty for an index without a string.
  std::vector<uint8_t> StringDescriptor(uint8_t index, uint16_t langId = 0) const;

  // Exclusive open: a second Open while open fails with kSimUsbErrorBusy.
  int Open();
  void Close();
  bool IsOpen() const;

  // Transfers: bytes transferred or a negative SimUsbResult. timeoutMs 0 waits
  // without limit. A read returns as soon as any data is there (at most length
  // bytes); a reply read takes at most one reply and leaves the rest of a
  // longer reply for the next read.
  int ControlTransfer(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint8_t* data,
                      uint16_t length, uint32_t timeoutMs);
  int BulkWrite(uint8_t endpoint, const uint8_t* data, uint32_t length, uint32_t timeoutMs);
  int BulkRead(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t timeoutMs);

  // Pipe operations. Abort wakes reads blocked on that endpoint (they return
  // kSimUsbErrorInterrupted); Flush has no effect on the device; Reset and
  // ClearHalt clear a stall and drop what the device holds for that IN
  // endpoint (queued replies on 0x81, image data on 0x82).
  int AbortPipe(uint8_t endpoint);
  int FlushPipe(uint8_t endpoint);
  int ResetPipe(uint8_t endpoint);
  int ClearHalt(uint8_t endpoint);

  // Called when image data is queued for 0x82 and when the device is removed.
  // Cleared by Close.
  void SetImageArrivalListener(std::function<void()> listener);

 private:
  int DoVendorRequest(uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint8_t* data, uint16_t length);
  int DoStandardRequest(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint8_t* data,
                        uint16_t length);
  void DropEndpointData(uint8_t endpoint);
  int DropPipe(uint8_t endpoint, PipeOp op);
  void TracePipe(uint8_t endpoint, PipeOp op, int result);
  int CheckUsable() const;

  const uint16_t m_vendorId;
  const uint16_t m_productId;
  const uint16_t m_bcdUsb;

  mutable std::mutex m_mutex;
  bool m_open = false;
};

// The bus's factory for usb entries.
std::shared_ptr<SimDevice> MakeUsbFrontEnd(const FrontEndArgs& args, std::string* reason);

}  // namespace kvrxsim
