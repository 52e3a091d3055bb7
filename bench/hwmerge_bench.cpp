// The reference-frame merge of a full 4096 x 4096 HDR frame (a low and a high
// image of 16-bit pixels, gain-ratio frames held as values or as planes), with
// and without the merged image's statistics, against memcpy of the input bytes
// and against memcpy of the merged image's bytes (the goal: a merge at least
// half as fast as the latter).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "BestTimes.h"
#include "HWMergeReferenceFrames.h"
#include "HdrFrameInputs.h"

namespace {

constexpr uint32_t kSide = 4096;
using kvrxbench::kPixels;
using Inputs = kvrxbench::HdrInputs;
constexpr auto& Frame = kvrxbench::HdrFrame;
constexpr auto& Memcpy = kvrxbench::MemcpyInputs;

// The merged image alone: 2 bytes a pixel, what the merge writes.
void MemcpyOutput(benchmark::State& state) {
  const Inputs& f = Frame();
  std::vector<uint16_t> out(kPixels, 1);
  for (auto _ : state) {
    std::memcpy(out.data(), f.low.data(), kPixels * 2);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kPixels));
}

void Merge(benchmark::State& state) {
  const Inputs& f = Frame();
  CHWMergeReferenceFrames merge;
  // Uniform gain-ratio frames are held as four values; a step per pixel
  // (too small to change a value) gives planes as reference files do.
  const double step = state.range(1) != 0 ? 1e-9 : 0.0;
  if (merge.CreateReferenceFramesFromValues(kSide, kSide, 0.0, 0.0, 40.0, 1.0, 3, 10, 0.0, step, nullptr) != 0) {
    state.SkipWithError("no memory for the reference frames");
    return;
  }
  merge.MetaData().SetDefaults(true);
  merge.SetStatisticsEnable(state.range(0) != 0);
  std::vector<uint16_t> out(kPixels);
  for (auto _ : state) {
    if (merge.MergeFrames(f.low.data(), f.high.data(), reinterpret_cast<uint8_t*>(out.data()), kPixels) != 0) {
      state.SkipWithError("merge refused");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 4 * kPixels));
}

BENCHMARK(Memcpy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(MemcpyOutput)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Merge)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"statistics", "planes"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Prints, after the usual table, each merge's speed as a ratio to memcpy of
// the merged image's bytes in this run, from the best of the repetitions.
class RatioReporter : public kvrxbench::BestTimeReporter {
 public:
  void Finalize() override {
    BestTimeReporter::Finalize();
    const double reference = Time("MemcpyOutput/real_time");
    if (reference <= 0) return;
    std::printf("\nRatio to memcpy of the merged bytes (goal: >= 0.50 with and without statistics)\n");
    for (const auto& [name, seconds] : Times()) {
      if (name.rfind("Merge/", 0) == 0) std::printf("  %-40s %5.2f\n", name.c_str(), reference / seconds);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return kvrxbench::RunBenchmarks(argc, argv, reporter);
}
