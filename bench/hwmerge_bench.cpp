// The reference-frame merge of a full 4096 x 4096 HDR frame (a low and a high
// image of 16-bit pixels, gain-ratio frames held as values or as planes), with
// and without the merged image's statistics, against memcpy of the input bytes
// and against memcpy of the merged image's bytes (the goal: a merge at least
// half as fast as the latter). A merge with planes reads four planes of
// doubles, eight times the bytes it writes: its reference is a read of the
// bytes it must read (both images and the planes) in the merge's bands.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BestTimes.h"
#include "HWMergeReferenceFrames.h"
#include "HdrFrameInputs.h"
#include "StatisticsPipeline.h"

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

// Reads the two images and four planes of doubles in the bands the merge
// uses: the bytes a merge with planes must read, at the machine's bandwidth.
void ReadPlanes(benchmark::State& state) {
  const Inputs& f = Frame();
  std::vector<double> planes[4];
  for (auto& plane : planes) plane.assign(kPixels, 1.0);
  std::vector<double> bandSums(64, 0.0);
  for (auto _ : state) {
    kvrx::RunInBands(kPixels, kvrx::BandCount(kPixels), 16, [&](uint64_t band, uint64_t first, uint64_t end) {
      double sum = 0;
      for (uint64_t i = first; i < end; ++i) {
        sum += planes[0][i] + planes[1][i] + planes[2][i] + planes[3][i] + f.low[i] + f.high[i];
      }
      bandSums[band % bandSums.size()] += sum;
    });
    benchmark::DoNotOptimize(bandSums.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 36 * kPixels));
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
BENCHMARK(ReadPlanes)->UseRealTime()->Unit(benchmark::kMillisecond);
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
    const double read = Time("ReadPlanes/real_time");
    if (reference <= 0 || read <= 0) return;
    std::printf(
        "\nRatio to memcpy of the merged bytes, or with planes to a read of the bytes it must read\n"
        "(goal: >= 0.50 with and without statistics)\n");
    for (const auto& [name, seconds] : Times()) {
      if (name.rfind("Merge/", 0) != 0) continue;
      const bool planes = name.find("planes:1") != std::string::npos;
      const double ratio = (planes ? read : reference) / seconds;
      std::printf("  %-40s %5.2f\n", name.c_str(), ratio);
      kvrxbench::PrintRatio(
          name.c_str(), ratio, ">=0.50",
          planes ? "read_of_the_images_and_planes_in_the_same_bands" : "memcpy_of_the_merged_image_1_thread");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return kvrxbench::RunBenchmarks(argc, argv, reporter);
}
