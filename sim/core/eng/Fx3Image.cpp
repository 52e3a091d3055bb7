/*
 * Builds a repeatable boot image in memory: a four-byte header, three sections of generated words
 * each led by count and address, then a zero count, the entry address and a checksum.
 */
#include "kvrxsim/Fx3Image.h"

#include <array>

#include "Wire.h"

namespace kvrxsim::fx3 {
namespace {

struct Section {
  uint32_t words;
  uint32_t address;
};

constexpr std::array<Section, 3> kSections = {{{0x105, 0x40000000u}, {0x35, 0x40003000u}, {0x3, 0x40008000u}}};
constexpr uint32_t kEntryAddress = 0x40000104u;

}  // namespace

std::vector<uint8_t> FixtureBootImage() {
  std::vector<uint8_t> out = {'C', 'Y', 0x1C, 0xB0};
  uint32_t checksum = 0;
  uint32_t seed = 0x2545F491u;
  for (const Section& s : kSections) {
    wire::AppendLE32(out, s.words);
    wire::AppendLE32(out, s.address);
    for (uint32_t w = 0; w < s.words; ++w) {
      seed = seed * 1664525u + 1013904223u;
      wire::AppendLE32(out, seed);
      // Sums data words only, modulo 2^32; section headers stay out.
      checksum += seed;
    }
  }
  wire::AppendLE32(out, 0);
  wire::AppendLE32(out, kEntryAddress);
  wire::AppendLE32(out, checksum);
  return out;
}

}  // namespace kvrxsim::fx3
