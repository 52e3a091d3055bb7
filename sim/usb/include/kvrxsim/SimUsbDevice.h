// What a USB host sees of one simulated camera: descriptors, the vendor
// requests, the three bulk endpoints and the pipe operations. Thread-safe: a
// frame may be read on 0x82 while commands run on 0x01 and 0x81.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kvrxsim/CameraCore.h"
#include "kvrxsim/DeviceConfig.h"
#include "kvrxsim/FaultInjector.h"
#include "kvrxsim/PacketTrace.h"
#include "kvrxsim/UsbTypes.h"

namespace kvrxsim {

class SimUsbDevice {
 public:
  SimUsbDevice(uint32_t id, const DeviceConfig& config, const ModelInfo& model,
               const std::filesystem::path& stateFolder);
  ~SimUsbDevice();
  SimUsbDevice(const SimUsbDevice&) = delete;
  SimUsbDevice& operator=(const SimUsbDevice&) = delete;

  // Identity on the bus. The path ("sim:usb:<id>") stays the same for the
  // device's life and is unique on the bus.
  uint32_t Id() const { return m_id; }
  const std::string& Path() const { return m_path; }
  uint16_t VendorId() const;
  uint16_t ProductId() const;
  uint16_t BcdUsb() const;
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
  bool IsPlugged() const;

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

  // Removal: every call from now on fails with kSimUsbErrorNoDevice, blocked
  // reads included. The bus's Unplug(id) calls this and drops the device.
  void Unplug();

  // Called after a soft reboot command went through (outside every lock of
  // the device): the bus makes the camera drop off and come back.
  void SetRebootHook(std::function<void()> hook);

  // Test access.
  CameraCore& Core() { return *m_core; }
  PacketTrace& Trace() { return m_trace; }
  FaultInjector& Faults() { return m_faults; }
  size_t PendingReplies() const;  // replies queued and not yet read

 private:
  struct Reply {
    std::vector<uint8_t> bytes;
    size_t offset = 0;  // bytes already read by a shorter read
    uint64_t dueMs = 0;
  };
  bool ReplyReadyLocked(uint64_t now) const;
  int DoVendorRequest(uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint8_t* data, uint16_t length);
  int DoStandardRequest(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint8_t* data,
                        uint16_t length);
  int ReadReply(uint8_t* data, uint32_t length, uint32_t timeoutMs);
  int ReadImage(uint8_t* data, uint32_t length, uint32_t timeoutMs);
  void DropEndpointData(uint8_t endpoint);
  int DropPipe(uint8_t endpoint, PipeOp op);
  void TracePipe(uint8_t endpoint, PipeOp op, int result);
  int CheckUsable() const;

  const uint32_t m_id;
  const std::string m_path;
  std::unique_ptr<CameraCore> m_core;
  PacketTrace m_trace;
  FaultInjector m_faults;

  mutable std::mutex m_mutex;
  std::condition_variable m_replyCv;
  std::deque<Reply> m_replies;
  bool m_open = false;
  std::atomic<bool> m_plugged{true};
  uint64_t m_replyAbortGeneration = 0;
  std::atomic<uint64_t> m_imageAbortGeneration{0};
  std::function<void()> m_rebootHook;
};

}  // namespace kvrxsim
