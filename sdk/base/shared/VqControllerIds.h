// Facts of the VQ-line controller that the SDK and the engineering library
// share: its register device, the boot-loader channel and the command port.
#pragma once

#include <cstdint>

namespace kvrx {

inline constexpr uint32_t kVqControllerDevice = 98;  // 'b'
inline constexpr uint32_t kVqBootLoaderDevice = 86;  // 'V'
// The 32-bit register address on the controller device that takes command
// codes and answers the item that registers 24 and 25 select.
inline constexpr uint32_t kVqCommandPort = 0xFFFFFF00u;
inline constexpr uint32_t kVqRegItemCode = 24;
inline constexpr uint32_t kVqRegItemLength = 25;
inline constexpr uint32_t kVqItemSensorBoardSerialLength = 0xF0000001u;
inline constexpr uint32_t kVqItemSensorBoardSerial = 0xF0000002u;

}  // namespace kvrx
