// Stacking full-resolution GSENSE4040 frames (4096 x 4096, a low and a high
// image of 16-bit pixels) against memcpy of the same input bytes, on one
// thread and in the bands the stacker works in; and the finish of a series
// against adding one frame to it. Each work is timed in turn with its
// reference within every iteration. The images stand in for a camera's
// unpacked frames and are reused from frame to frame; the stacker's sums stay
// sized for the whole run, as in a long series.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BestTimes.h"
#include "CStacker.h"
#include "HdrFrameInputs.h"
#include "StatisticsPipeline.h"

namespace {

using kvrxbench::kPixels;
using Inputs = kvrxbench::HdrInputs;
constexpr auto& Frame = kvrxbench::HdrFrame;

std::map<std::string, double> g_Ratios;

void MemcpyOnce(const Inputs& f, std::vector<uint16_t>& low, std::vector<uint16_t>& high) {
  std::memcpy(low.data(), f.low.data(), kPixels * 2);
  std::memcpy(high.data(), f.high.data(), kPixels * 2);
  benchmark::ClobberMemory();
}

// The same copies in as many bands as the stacker adds in.
void MemcpyInBands(const Inputs& f, std::vector<uint16_t>& low, std::vector<uint16_t>& high) {
  kvrx::RunInBands(kPixels, kvrx::BandCount(kPixels), 16, [&](uint64_t, uint64_t first, uint64_t end) {
    std::memcpy(low.data() + first, f.low.data() + first, (end - first) * 2);
    std::memcpy(high.data() + first, f.high.data() + first, (end - first) * 2);
  });
  benchmark::ClobberMemory();
}

// Adding a frame to a series, each iteration in turn with memcpy of the
// input bytes on one thread (range 0) or in the stacker's bands (range 1).
void Stack(benchmark::State& state) {
  const Inputs& f = Frame();
  const bool banded = state.range(0) != 0;
  CStacker stacker;
  std::vector<uint16_t> low(kPixels, 1), high(kPixels, 1);
  if (stacker.Initialize(kPixels) != 0 || stacker.StackNextFrame(f.low.data(), f.high.data(), kPixels) != 0) {
    state.SkipWithError("no memory for the stacker");
    return;
  }
  kvrxbench::Interleaved turns;
  for (auto _ : state) {
    int result = 0;
    turns.Turn(
        state, [&] { banded ? MemcpyInBands(f, low, high) : MemcpyOnce(f, low, high); },
        [&] {
          result = stacker.StackNextFrame(f.low.data(), f.high.data(), kPixels);
          benchmark::ClobberMemory();
        });
    if (result != 0) {
      state.SkipWithError("frame refused");
      break;
    }
  }
  g_Ratios[banded ? "stack_add_banded" : "stack_add"] = turns.Ratio();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 4 * kPixels));
}

// The finish of a series, each iteration in turn with adding a frame to it
// (the series' first frame is added outside the timing).
void Finish(benchmark::State& state) {
  const Inputs& f = Frame();
  CStacker stacker;
  if (stacker.Initialize(kPixels) != 0) {
    state.SkipWithError("no memory for the stacker");
    return;
  }
  kvrxbench::Interleaved turns;
  for (auto _ : state) {
    int result = stacker.StackNextFrame(f.low.data(), f.high.data(), kPixels);
    turns.Turn(
        state,
        [&] {
          if (result == 0) result = stacker.StackNextFrame(f.high.data(), f.low.data(), kPixels);
          benchmark::ClobberMemory();
        },
        [&] {
          uint16_t* low = nullptr;
          uint16_t* high = nullptr;
          uint32_t pixels = 0;
          if (result == 0) result = stacker.Finish(&low, &high, &pixels);
          benchmark::DoNotOptimize(low);
          benchmark::ClobberMemory();
        });
    if (result != 0) {
      state.SkipWithError("series refused");
      break;
    }
  }
  g_Ratios["stack_finish"] = turns.Ratio();
}

BENCHMARK(Stack)->Name("Stack/GSENSE4040_LH")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(Finish)->Name("Finish/GSENSE4040_LH")->Unit(benchmark::kMillisecond)->UseManualTime();

// Prints, after the usual table, the ratios of the last run of each (1.0 =
// as fast as the reference): adding a frame against memcpy of its input
// bytes, on one thread and in the bands the stacker uses; finishing a series
// against adding a frame to it.
class RatioReporter : public kvrxbench::BestTimeReporter {
 public:
  void Finalize() override {
    BestTimeReporter::Finalize();
    std::printf("\nStacking uses %u bands on %u cores\n", static_cast<unsigned>(kvrx::BandCount(kPixels)),
                std::thread::hardware_concurrency());
    const auto line = [](const char* measure, const char* goal, const char* reference) {
      const auto it = g_Ratios.find(measure);
      if (it != g_Ratios.end()) kvrxbench::PrintRatio(measure, it->second, goal, reference);
    };
    line("stack_add", ">=0.50", "memcpy_of_the_inputs_1_thread_in_turn");
    line("stack_add_banded", ">=0.50", "memcpy_of_the_inputs_in_the_same_bands_in_turn");
    line("stack_finish", ">=1.00", "adding_one_frame_to_the_series_in_turn");
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return kvrxbench::RunBenchmarks(argc, argv, reporter);
}
