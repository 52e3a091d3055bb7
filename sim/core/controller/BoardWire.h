// Big-endian fields of the controller packets.
#pragma once

#include <cstdint>
#include <vector>

#include "kvrxsim/Protocol.h"

namespace kvrxsim::board {

inline uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t LoadBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline std::vector<uint8_t> BE32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// Byte 0 of a packet for the controller board.
inline constexpr uint8_t kReadByte = protocol::ReadByte(protocol::kDeviceController);
inline constexpr uint8_t kWriteByte = protocol::WriteByte(protocol::kDeviceController);

}  // namespace kvrxsim::board
