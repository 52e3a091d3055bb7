/*
 * Checks and splits a configuration image: a header with magic, section count and body length,
 * then sections laid end to end. Other functions rely on ReadSections to have proved that the
 * offsets lie inside the image.
 */
#include "kvrxsim/ConfigImage.h"

#include <algorithm>

#include "Wire.h"

namespace kvrxsim::config {
namespace {

uint32_t Word(const std::vector<uint8_t>& b, size_t at) { return wire::LoadBE32(b.data() + at); }

}  // namespace

std::optional<std::vector<StoredSection>> ReadSections(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kHeaderBytes || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
    return std::nullopt;
  }
  const uint32_t count = Word(bytes, 4);
  // Kept in 64 bits so that a body length near 2^32 cannot wrap and pass the checks.
  const uint64_t end = uint64_t{kHeaderBytes} + Word(bytes, 8);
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
  // The sections must fill the stated body exactly; bytes after the body are allowed.
  if (at != end) return std::nullopt;
  return sections;
}

std::optional<uint32_t> ImageBytes(const std::vector<uint8_t>& bytes) {
  if (!ReadSections(bytes)) return std::nullopt;
  return kHeaderBytes + Word(bytes, 8);
}

}  // namespace kvrxsim::config
