// Intel HEX files and random images for the controller-flash tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qelttest {

using Segment = std::pair<uint32_t, std::vector<uint8_t>>;

// Intel HEX as a binary-to-HEX converter writes it: 16 bytes a record, an
// extended linear address record wherever the upper half changes.
inline std::string HexText(const std::vector<Segment>& segments) {
  std::string out;
  auto record = [&](uint8_t type, uint16_t address, const uint8_t* data, size_t n) {
    char line[80];
    uint8_t sum = static_cast<uint8_t>(n + (address >> 8) + (address & 0xFF) + type);
    std::snprintf(line, sizeof line, ":%02X%04X%02X", static_cast<unsigned>(n), address, type);
    out += line;
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(line, sizeof line, "%02X", data[i]);
      out += line;
      sum = static_cast<uint8_t>(sum + data[i]);
    }
    std::snprintf(line, sizeof line, "%02X\n", static_cast<uint8_t>(-sum) & 0xFF);
    out += line;
  };
  int64_t upper = -1;
  for (const auto& [base, bytes] : segments) {
    for (size_t i = 0; i < bytes.size(); i += 16) {
      const uint32_t a = base + static_cast<uint32_t>(i);
      if ((a >> 16) != upper) {
        upper = a >> 16;
        const uint8_t hi[2] = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16)};
        record(4, 0, hi, 2);
      }
      record(0, static_cast<uint16_t>(a), bytes.data() + i, std::min<size_t>(16, bytes.size() - i));
    }
  }
  record(1, 0, nullptr, 0);
  return out;
}

inline std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> b(n);
  for (auto& v : b) v = static_cast<uint8_t>(gen());
  return b;
}

}  // namespace qelttest
