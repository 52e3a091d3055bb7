// Result codes and wire constants of the simulated USB device. The error codes
// are the link's (the libusb-1.0 values), so that a host backend maps both the
// same way.
#pragma once

#include <cstdint>

#include "kvrxsim/CoreLink.h"
#include "kvrxsim/UsbProtocol.h"

namespace kvrxsim {

enum SimUsbResult : int {
  kSimUsbOk = kSimOk,
  kSimUsbErrorIo = kSimErrorIo,
  kSimUsbErrorInvalidParam = kSimErrorInvalidParam,
  kSimUsbErrorAccess = kSimErrorAccess,
  kSimUsbErrorNoDevice = kSimErrorNoDevice,  // unplugged, also in the middle of a transfer
  kSimUsbErrorNotFound = kSimErrorNotFound,
  kSimUsbErrorBusy = kSimErrorBusy,  // second exclusive open
  kSimUsbErrorTimeout = kSimErrorTimeout,
  kSimUsbErrorOverflow = kSimErrorOverflow,
  kSimUsbErrorPipe = kSimErrorPipe,                // stall: unknown request, halted endpoint
  kSimUsbErrorInterrupted = kSimErrorInterrupted,  // pipe aborted while the transfer waited
  kSimUsbErrorNotOpen = kSimErrorNotOpen,          // transfer on a device that is not open (libusb: other)
};

// The USB protocol's endpoints, requests and string indexes, under the names
// the front end's users know.
using usb::kEndpointCommand;
using usb::kEndpointImage;
using usb::kEndpointReply;
using usb::kRequestBusy;
using usb::kRequestDataWaiting;
using usb::kStringManufacturer;
using usb::kStringProduct;
using usb::kStringSerial;
using usb::kVendorRequestType;

}  // namespace kvrxsim
