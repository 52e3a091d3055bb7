// FPGA revisions from which a feature behaves the newer way: facts of the
// sensors' firmware, read by the sensor table and through it by the camera.
#pragma once

#include <cstdint>

namespace kvrx {

inline constexpr uint32_t KVRX_CAMERA_NEW_EXPOSURE_400FPGA_VERSION = 13;
inline constexpr uint32_t KVRX_CAMERA_NEW_EXPOSURE_4040FPGA_VERSION = 38;
inline constexpr uint32_t KVRX_CAMERA_NEW_EXPOSURE_6060FPGA_VERSION = 4;
inline constexpr uint32_t KVRX_CAMERA_NOHDR_EXPOSURE_400FPGA_VERSION = 16;
inline constexpr uint32_t KVRX_CAMERA_LED_DURATION_400FPGA_VERSION = 13;
inline constexpr uint32_t KVRX_CAMERA_LED_DURATION_4040FPGA_VERSION = 42;
inline constexpr uint32_t KVRX_CAMERA_LED_DURATION_6060_SENSORFPGA_VERSION = 5;
inline constexpr uint32_t KVRX_CAMERA_EEREAD_DIFFERENCE_400FPGA_VERSION = 13;

}  // namespace kvrx
