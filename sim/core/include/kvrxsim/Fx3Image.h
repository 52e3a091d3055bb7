// The FX3 boot image a simulated camera ships with in its EEPROM at 0: "CY"
// header, sections of little-endian (length in words, address) and data, an
// empty section that ends the list, and a 4-byte checksum.
#pragma once

#include <cstdint>
#include <vector>

namespace kvrxsim::fx3 {

inline constexpr uint32_t kHeaderBytes = 4;
inline constexpr uint32_t kSectionHeaderBytes = 8;
inline constexpr uint32_t kTrailerBytes = 4;

// Sections of odd sizes, so that their data and headers straddle EEPROM pages.
std::vector<uint8_t> FixtureBootImage();

}  // namespace kvrxsim::fx3
