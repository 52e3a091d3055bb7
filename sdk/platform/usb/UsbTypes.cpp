/*
 * Turns raw USB values into the layer's own forms: result codes into text, descriptor bytes into a
 * struct and ids into a hardware id string.
 */
#include "usb/UsbTypes.h"

#include <cwchar>

#include "ByteOrder.h"

namespace kvrx::usb {

// Returns string literals, which the caller must not free. Unlisted codes, positive byte counts
// among them, give the default text.
const wchar_t* UsbErrorText(int iError) {
  switch (iError) {
    case kUsbOk:
      return L"Success";
    case kUsbErrIo:
      return L"Input/output error";
    case kUsbErrInvalidParam:
      return L"Invalid parameter";
    case kUsbErrAccess:
      return L"Access denied (insufficient permissions)";
    case kUsbErrNoDevice:
      return L"No such device (it may have been disconnected)";
    case kUsbErrNotFound:
      return L"Entity not found";
    case kUsbErrBusy:
      return L"Resource busy";
    case kUsbErrTimeout:
      return L"Operation timed out";
    case kUsbErrOverflow:
      return L"Overflow";
    case kUsbErrPipe:
      return L"Pipe error";
    case kUsbErrAborted:
      return L"The I/O operation has been aborted";
    case kUsbErrNoMem:
      return L"Insufficient memory";
    case kUsbErrNotSupported:
      return L"Operation not supported or unimplemented on this platform";
    default:
      return L"Other error";
  }
}

bool ParseDeviceDescriptor(const uint8_t* pBytes, uint32_t uiLength, UsbDeviceDescriptor* pOut) {
  if (pBytes == nullptr || pOut == nullptr || uiLength < kDeviceDescriptorLength) return false;
  // The length byte may be larger than 18, but not smaller, as offsets up to 17 are read below.
  if (pBytes[0] < kDeviceDescriptorLength || pBytes[1] != kDescriptorTypeDevice) return false;
  UsbDeviceDescriptor d;
  d.bcdUSB = LoadLE16(pBytes + 2);
  d.bDeviceClass = pBytes[4];
  d.bMaxPacketSize0 = pBytes[7];
  // Descriptor words are little-endian: bytes 0x9A 0x2C give 0x2C9A on any host.
  d.idVendor = LoadLE16(pBytes + 8);
  d.idProduct = LoadLE16(pBytes + 10);
  d.bcdDevice = LoadLE16(pBytes + 12);
  d.iManufacturer = pBytes[14];
  d.iProduct = pBytes[15];
  d.iSerialNumber = pBytes[16];
  d.bNumConfigurations = pBytes[17];
  *pOut = d;
  return true;
}

std::wstring MakeHardwareId(uint16_t uiVendorId, uint16_t uiProductId, uint16_t uiRevision) {
  wchar_t text[64];
  // Four digits hold any 16-bit value, so the text always has 30 characters. Ids 0x2C9A, 0x12 and
  // 0x100 give USB\VID_2C9A&PID_0012&REV_0100.
  std::swprintf(text, sizeof(text) / sizeof(text[0]), L"USB\\VID_%04X&PID_%04X&REV_%04X", uiVendorId, uiProductId,
                uiRevision);
  return text;
}

}  // namespace kvrx::usb
