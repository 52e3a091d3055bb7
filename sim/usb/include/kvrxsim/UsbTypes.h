// Result codes and wire constants of the simulated USB device. The error codes
// carry the libusb-1.0 values so that a host backend maps both the same way.
#pragma once

#include <cstdint>

#include "kvrxsim/Protocol.h"

namespace kvrxsim {

enum SimUsbResult : int {
  kSimUsbOk = 0,
  kSimUsbErrorIo = -1,
  kSimUsbErrorInvalidParam = -2,
  kSimUsbErrorAccess = -3,
  kSimUsbErrorNoDevice = -4,  // unplugged, also in the middle of a transfer
  kSimUsbErrorNotFound = -5,
  kSimUsbErrorBusy = -6,  // second exclusive open
  kSimUsbErrorTimeout = -7,
  kSimUsbErrorOverflow = -8,
  kSimUsbErrorPipe = -9,          // stall: unknown request, halted endpoint
  kSimUsbErrorInterrupted = -10,  // pipe aborted while the transfer waited
  kSimUsbErrorNotOpen = -99,      // transfer on a device that is not open (libusb: other)
};

// The protocol's endpoints and vendor requests, under the names the front
// end's users know.
using protocol::kEndpointCommand;
using protocol::kEndpointImage;
using protocol::kEndpointReply;
using protocol::kRequestBusy;
using protocol::kRequestDataWaiting;
using protocol::kVendorRequestType;

// String descriptor indexes.
inline constexpr uint8_t kStringManufacturer = 1;
inline constexpr uint8_t kStringProduct = 2;
inline constexpr uint8_t kStringSerial = 3;

}  // namespace kvrxsim
