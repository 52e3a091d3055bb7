#pragma once
// Intel HEX image files for the flash benchmarks: pseudo-random bytes in
// 16-byte records, as the standard tools write them.
#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace kvrxbench {

// size bytes from address base, an extended linear address record at the
// start and wherever the upper half changes; the bytes follow from seed.
inline bool WriteHexImage(const std::filesystem::path& path, uint32_t base, uint32_t size, uint32_t seed) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  for (uint32_t at = 0; at < size; at += 16) {
    const uint32_t address = base + at;
    if (at == 0 || (address & 0xFFFF) == 0) {
      const unsigned upper = address >> 16;
      std::fprintf(f, ":02000004%04X%02X\n", upper, (0x100 - ((6 + (upper >> 8) + (upper & 0xFF)) & 0xFF)) & 0xFF);
    }
    unsigned sum = 16 + ((address >> 8) & 0xFF) + (address & 0xFF);
    std::fprintf(f, ":10%04X00", address & 0xFFFF);
    for (int i = 0; i < 16; ++i) {
      seed = seed * 1103515245u + 12345u;
      const unsigned b = (seed >> 16) & 0xFF;
      sum += b;
      std::fprintf(f, "%02X", b);
    }
    std::fprintf(f, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
  }
  std::fputs(":00000001FF\n", f);
  return std::fclose(f) == 0;
}

}  // namespace kvrxbench
