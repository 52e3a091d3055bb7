// Stacking full-resolution GSENSE4040 frames (4096 x 4096, a low and a high
// image of 16-bit pixels) against memcpy of the same input bytes. The images
// stand in for a camera's unpacked frames and are reused from frame to frame;
// the stacker's sums stay sized for the whole run, as in a long series.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BestTimes.h"
#include "CStacker.h"
#include "HdrFrameInputs.h"

namespace {

using kvrxbench::kPixels;
using Inputs = kvrxbench::HdrInputs;
constexpr auto& Frame = kvrxbench::HdrFrame;
constexpr auto& Memcpy = kvrxbench::MemcpyInputs;

void Stack(benchmark::State& state) {
  const Inputs& f = Frame();
  CStacker stacker;
  if (stacker.Initialize(kPixels) != 0) {
    state.SkipWithError("no memory for the stacker");
    return;
  }
  for (auto _ : state) {
    if (stacker.StackNextFrame(f.low.data(), f.high.data(), kPixels) != 0) {
      state.SkipWithError("frame refused");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 4 * kPixels));
}

BENCHMARK(Memcpy)->Name("Memcpy/GSENSE4040_LH")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Stack)->Name("Stack/GSENSE4040_LH")->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints, after the usual table, the stacker's speed as a ratio to memcpy of
// the same input bytes in this run (1.0 = as fast as memcpy), from the best
// of the repetitions (--benchmark_repetitions) of each.
class RatioReporter : public kvrxbench::BestTimeReporter {
 public:
  void Finalize() override {
    BestTimeReporter::Finalize();
    const double reference = Time("Memcpy/GSENSE4040_LH/real_time");
    const double stack = Time("Stack/GSENSE4040_LH/real_time");
    if (reference <= 0 || stack <= 0) return;
    std::printf("\nRatio to memcpy of the input bytes (goal: stack >= 0.50)\n");
    std::printf("  %-28s %5.2f\n", "Stack/GSENSE4040_LH/real_time", reference / stack);
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return kvrxbench::RunBenchmarks(argc, argv, reporter);
}
