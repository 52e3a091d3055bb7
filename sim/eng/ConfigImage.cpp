/*
 * Checks and walks a stored configuration image, and builds a new one with a single section. The
 * layout is a magic, a section count and a body length, then sections that each carry type, item
 * count and payload length, all numbers big-endian. ImageBytes uses the length word only once
 * ReadSections has accepted the whole image.
 */
#include "kvrxsim/ConfigImage.h"

#include <algorithm>

#include "../Wire.h"

namespace kvrxsim::config {
namespace {

// No bounds check here: the caller makes sure that four bytes are there.
uint32_t Word(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | uint32_t{b[at + 3]};
}

}  // namespace

std::optional<std::vector<StoredSection>> ReadSections(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kHeaderBytes || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
    return std::nullopt;
  }
  const uint32_t count = Word(bytes, 4);
  const uint64_t end = uint64_t{kHeaderBytes} + Word(bytes, 8);
  // The buffer may run on past the image; an image that runs past the buffer is refused.
  if (end > bytes.size() || end > kMaxStoredBytes) return std::nullopt;
  std::vector<StoredSection> sections;
  uint64_t at = kHeaderBytes;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + kSectionHeaderBytes > end) return std::nullopt;
    StoredSection s;
    s.type = Word(bytes, at);
    s.items = Word(bytes, at + 4);
    s.payloadBytes = Word(bytes, at + 8);
    s.payloadOffset = at + kSectionHeaderBytes;
    at = s.payloadOffset + uint64_t{s.payloadBytes};
    if (at > end) return std::nullopt;
    sections.push_back(s);
  }
  // Sections have to fill the body exactly, so a count that is too small fails as well.
  if (at != end) return std::nullopt;
  return sections;
}

std::optional<uint32_t> ImageBytes(const std::vector<uint8_t>& bytes) {
  if (!ReadSections(bytes)) return std::nullopt;
  return kHeaderBytes + Word(bytes, 8);
}

std::vector<uint8_t> FactoryImage(uint32_t deviceType, std::string_view serial, uint32_t width, uint32_t height) {
  constexpr size_t kMaxSerial = 24;
  serial = serial.substr(0, std::min(serial.size(), kMaxSerial));
  std::vector<uint8_t> payload;
  wire::AppendBE32(payload, deviceType);
  wire::AppendBE32(payload, static_cast<uint32_t>(serial.size()));
  payload.insert(payload.end(), serial.begin(), serial.end());
  auto item = [&](const char(&tag)[5], uint32_t value) {
    // The tag's closing NUL stays out.
    payload.insert(payload.end(), tag, tag + 4);
    wire::AppendBE32(payload, 4);
    wire::AppendBE32(payload, value);
  };
  item("CMPW", width);
  item("CMPH", height);
  constexpr uint32_t kItems = 3;  // the device type line and two tagged items

  std::vector<uint8_t> out(std::begin(kMagic), std::end(kMagic));
  wire::AppendBE32(out, 1);
  // A 5-character serial gives a payload of 4 + 4 + 5 + 2 x 12 = 37 bytes.
  wire::AppendBE32(out, static_cast<uint32_t>(kSectionHeaderBytes + payload.size()));
  wire::AppendBE32(out, static_cast<uint32_t>(Section::DeviceInfo));
  wire::AppendBE32(out, kItems);
  wire::AppendBE32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace kvrxsim::config
