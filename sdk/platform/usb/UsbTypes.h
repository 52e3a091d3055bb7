// Types shared by the USB layer's interface and its backends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kvrx::usb {

// Results: 0 or more success, these negative codes failure.
enum UsbError : int {
  kUsbOk = 0,
  kUsbErrIo = -1,
  kUsbErrInvalidParam = -2,
  kUsbErrAccess = -3,
  kUsbErrNoDevice = -4,
  kUsbErrNotFound = -5,
  kUsbErrBusy = -6,
  kUsbErrTimeout = -7,
  kUsbErrOverflow = -8,
  kUsbErrPipe = -9,
  kUsbErrAborted = -10,
  kUsbErrNoMem = -11,
  kUsbErrNotSupported = -12,
  kUsbErrOther = -99,
};

// Short text for an error code, in place of the system's message text.
const wchar_t* UsbErrorText(int iError);

// Standard request fields used by the transports.
inline constexpr uint8_t kRequestTypeStandardIn = 0x80;
inline constexpr uint8_t kRequestTypeStandardEndpointOut = 0x02;
inline constexpr uint8_t kRequestGetDescriptor = 0x06;
inline constexpr uint8_t kRequestClearFeature = 0x01;
inline constexpr uint16_t kFeatureEndpointHalt = 0;
inline constexpr uint8_t kDescriptorTypeDevice = 1;
inline constexpr uint8_t kDescriptorTypeString = 3;
inline constexpr uint32_t kDeviceDescriptorLength = 18;

// The fields of a device descriptor the transports read.
struct UsbDeviceDescriptor {
  uint16_t bcdUSB = 0;
  uint8_t bDeviceClass = 0;
  uint8_t bMaxPacketSize0 = 0;
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint16_t bcdDevice = 0;
  uint8_t iManufacturer = 0;
  uint8_t iProduct = 0;
  uint8_t iSerialNumber = 0;
  uint8_t bNumConfigurations = 0;
};

// Parses the 18 bytes of a device descriptor field by field; false when the
// bytes are too short or not a device descriptor.
bool ParseDeviceDescriptor(const uint8_t* pBytes, uint32_t uiLength, UsbDeviceDescriptor* pOut);

// One present camera as enumeration reports it, before it is opened.
struct UsbDeviceEntry {
  std::wstring devicePath;  // stable for a bus position; the key of a device
  bool bHasHardwareId = false;
  std::wstring hardwareId;  // "USB\VID_xxxx&PID_xxxx&REV_xxxx"
  bool bHasDescription = false;
  std::wstring description;
};

std::wstring MakeHardwareId(uint16_t uiVendorId, uint16_t uiProductId, uint16_t uiRevision);

// Pipe policies a transport may set on an endpoint.
enum class PipePolicy {
  TransferTimeout,     // milliseconds; 0 waits without limit
  AllowPartialReads,   // nonzero: the unread rest of a packet is kept for the next read
  IgnoreShortPackets,  // nonzero: a short packet does not end a read
  RawIo,               // accepted; no equivalent here
};

// Which step of an open failed.
enum class OpenStage { Open, Initialize };

enum class UsbEvent { Arrived, Removed };
using UsbNotification = std::function<void(UsbEvent, const std::wstring& devicePath)>;

}  // namespace kvrx::usb
