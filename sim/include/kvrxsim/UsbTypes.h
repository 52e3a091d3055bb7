// Result codes and wire constants of the simulated USB device. The error codes
// carry the libusb-1.0 values so that a host backend maps both the same way.
#pragma once

#include <cstdint>

namespace kvrxsim {

enum SimUsbResult : int {
  kSimUsbOk = 0,
  kSimUsbErrorIo = -1,
  kSimUsbErrorInvalidParam = -2,
  kSimUsbErrorAccess = -3,
  kSimUsbErrorNoDevice = -4,      // unplugged, also in the middle of a transfer
  kSimUsbErrorNotFound = -5,
  kSimUsbErrorBusy = -6,          // second exclusive open
  kSimUsbErrorTimeout = -7,
  kSimUsbErrorOverflow = -8,
  kSimUsbErrorPipe = -9,          // stall: unknown request, halted endpoint
  kSimUsbErrorInterrupted = -10,  // pipe aborted while the transfer waited
  kSimUsbErrorNotOpen = -99,      // transfer on a device that is not open (libusb: other)
};

// Endpoints of the camera's one vendor interface.
inline constexpr uint8_t kEndpointCommand = 0x01;  // bulk OUT: command packets
inline constexpr uint8_t kEndpointReply = 0x81;    // bulk IN: replies
inline constexpr uint8_t kEndpointImage = 0x82;    // bulk IN: image data

// Vendor control requests (bmRequestType 0xC2, wValue 1, wLength 4).
inline constexpr uint8_t kVendorRequestType = 0xC2;
inline constexpr uint8_t kRequestDataWaiting = 0xF0;  // wIndex 0x81 or 0x82
inline constexpr uint8_t kRequestBusy = 0xF1;         // wIndex 0x81

// String descriptor indexes.
inline constexpr uint8_t kStringManufacturer = 1;
inline constexpr uint8_t kStringProduct = 2;
inline constexpr uint8_t kStringSerial = 3;

}  // namespace kvrxsim
