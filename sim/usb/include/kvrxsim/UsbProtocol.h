// What the camera's USB controller adds to the camera's own protocol: the
// endpoints that carry command packets, replies and image data, the two vendor
// requests, and the identity on the bus.
#pragma once

#include <cstdint>

namespace kvrxsim::usb {

// Endpoints of the camera's one vendor interface.
inline constexpr uint8_t kEndpointCommand = 0x01;  // bulk OUT: command packets
inline constexpr uint8_t kEndpointReply = 0x81;    // bulk IN: replies
inline constexpr uint8_t kEndpointImage = 0x82;    // bulk IN: image data

// Vendor control requests (bmRequestType 0xC2, wValue 1, wLength 4).
inline constexpr uint8_t kVendorRequestType = 0xC2;
inline constexpr uint8_t kRequestDataWaiting = 0xF0;  // wIndex 0x81 or 0x82
inline constexpr uint8_t kRequestBusy = 0xF1;         // wIndex 0x81
inline constexpr uint16_t kVendorRequestValue = 1;
inline constexpr uint16_t kVendorAnswerBytes = 4;

// String descriptor indexes.
inline constexpr uint8_t kStringManufacturer = 1;
inline constexpr uint8_t kStringProduct = 2;
inline constexpr uint8_t kStringSerial = 3;

// The maker's vendor id on the simulated bus (any value; a scenario may set
// another with vid=).
inline constexpr uint16_t kSimVendorId = 0x2C9A;

}  // namespace kvrxsim::usb
