// The controller packets: their first byte, and their big-endian fields read
// and written with the simulator's one set of byte-order helpers.
#pragma once

#include <cstdint>
#include <vector>

#include "Wire.h"
#include "kvrxsim/Protocol.h"

namespace kvrxsim::board {

using wire::BE32;
using wire::LoadBE16;
using wire::LoadBE32;

// Byte 0 of a packet for the controller board.
inline constexpr uint8_t kReadByte = protocol::ReadByte(protocol::kDeviceController);
inline constexpr uint8_t kWriteByte = protocol::WriteByte(protocol::kDeviceController);

}  // namespace kvrxsim::board
