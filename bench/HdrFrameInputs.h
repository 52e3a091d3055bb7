// A synthetic full-resolution GSENSE4040 HDR frame (4096 x 4096, a low and a
// high image of 12-bit values in 16-bit pixels) and the memcpy of its bytes
// that the image benchmarks are measured against.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace kvrxbench {

constexpr uint64_t kPixels = uint64_t{4096} * 4096;

struct HdrInputs {
  std::vector<uint16_t> low, high;
  HdrInputs() : low(kPixels), high(kPixels) {
    for (uint64_t i = 0; i < kPixels; ++i) {
      low[i] = static_cast<uint16_t>((i * 7 + (i >> 12)) & 0x0FFF);
      high[i] = static_cast<uint16_t>((i * 13 + (i >> 11)) & 0x0FFF);
    }
  }
};

inline const HdrInputs& HdrFrame() {
  static const HdrInputs f;
  return f;
}

// memcpy of both images' bytes.
inline void MemcpyInputs(benchmark::State& state) {
  const HdrInputs& f = HdrFrame();
  std::vector<uint16_t> low(kPixels, 1), high(kPixels, 1);
  for (auto _ : state) {
    std::memcpy(low.data(), f.low.data(), kPixels * 2);
    std::memcpy(high.data(), f.high.data(), kPixels * 2);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 4 * kPixels));
}

}  // namespace kvrxbench
