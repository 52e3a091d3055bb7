// Drives the descriptor parsing of the USB layer with arbitrary bytes: the
// device descriptor the backends read, and string descriptors (product name,
// serial number) decoded from UTF-16LE as the listing does, with unpaired
// surrogates and odd lengths. The text is never longer than the bytes allow
// and survives a round trip through the encoder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TextConv.h"
#include "usb/UsbTypes.h"

namespace {
void Check(bool condition) {
  if (!condition) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvrx::usb::UsbDeviceDescriptor desc;
  if (kvrx::usb::ParseDeviceDescriptor(data, static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX)), &desc)) {
    Check(size >= 18);
  }
  // A string descriptor: its length byte bounds the text, never the buffer.
  if (size >= 2) {
    const uint32_t uiLength = std::min<uint32_t>(data[0], static_cast<uint32_t>(std::min<size_t>(size, 255)));
    const uint32_t uiText = uiLength > 2 ? uiLength - 2 : 0;
    const std::wstring text = kvrx::Utf16LeToWide(data + 2, std::min<size_t>(uiText, size - 2));
    Check(text.size() <= uiText / 2 + 1);
  }
  const std::wstring whole = kvrx::Utf16LeToWide(data, size);
  Check(whole.size() <= size / 2 + 1);
  // What was decoded encodes back to bytes that decode to the same text.
  const std::vector<uint8_t> again = kvrx::WideToUtf16Le(whole);
  Check(kvrx::Utf16LeToWide(again.data(), again.size()) == whole);
  return 0;
}
