// The USB identity of the cameras on the bus. The vendor id is the maker's,
// set when the build is configured (KVRX_USB_VENDOR_ID);
// packaging/99-kavrix.rules grants access to the same id.
#pragma once

#include <cstdint>

namespace kvrx::usb {

#ifndef KVRX_USB_VENDOR_ID
#define KVRX_USB_VENDOR_ID 0x2C9A
#endif
inline constexpr uint16_t kKavrixUsbVendorId = KVRX_USB_VENDOR_ID;

// The camera's one vendor interface: class 0xFF with bulk endpoints 0x01
// (commands), 0x81 (replies) and 0x82 (image data). It stands for the device
// interface class the cameras are found by.
inline constexpr uint8_t kCameraInterfaceClass = 0xFF;
inline constexpr uint8_t kEndpointCommand = 0x01;
inline constexpr uint8_t kEndpointReply = 0x81;
inline constexpr uint8_t kEndpointImage = 0x82;

// The description of a camera's device node.
inline constexpr const wchar_t* kCameraDescription = L"Kavrix USB Camera";

}  // namespace kvrx::usb
