// The camera's view of the configuration image it stores (FX3 EEPROM at
// 0x38000, at most 0x8000 bytes): "KVRX", section count, total bytes of the
// sections, then the sections (type, item count, payload length, payload).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kvrxsim::config {

inline constexpr uint8_t kMagic[4] = {'K', 'V', 'R', 'X'};
inline constexpr uint32_t kHeaderBytes = 12;
inline constexpr uint32_t kSectionHeaderBytes = 12;
inline constexpr uint32_t kMaxStoredBytes = 0x8000;

enum class Section : uint32_t { Modes = 0, Startup = 1, DeviceInfo = 2 };

struct StoredSection {
  uint32_t type = 0;
  uint32_t items = 0;
  size_t payloadOffset = 0;  // from the start of the image
  uint32_t payloadBytes = 0;
};

// The sections of a well-formed image at the start of bytes (which may go on
// past it); nullopt when the magic is wrong, the total does not fit in the
// bytes or the store, or the sections do not add up to the total.
std::optional<std::vector<StoredSection>> ReadSections(const std::vector<uint8_t>& bytes);

// 12 + total for a well-formed image, else nullopt.
std::optional<uint32_t> ImageBytes(const std::vector<uint8_t>& bytes);

}  // namespace kvrxsim::config
