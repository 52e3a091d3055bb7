// The Umbral unpack of full CCD230-84 frames (4096 x 4096, all four
// quadrants), unbinned and binned 2 x 2, against memcpy of the frame's source
// bytes in the same run. These cameras always gather their statistics, so
// the unpack includes them. The caller's image is reused from frame to frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BestTimes.h"
#include "Frame.h"
#include "MetaData.h"

namespace {

constexpr uint32_t kWidth = 4096;
constexpr uint32_t kHeight = 4096;

struct BenchFrame {
  CMetaData record;
  std::vector<uint8_t> bytes;
  uint64_t pixels = 0;  // of the unpacked image
};

BenchFrame MakeFrame(uint32_t bin) {
  BenchFrame f;
  f.record.SetDefaults(false);
  f.record.SetVersion(4);
  f.record.SetCameraModel("Umbral CCD230-84", 16);
  // As the camera describes a full frame through four amplifiers: the image
  // columns of one amplifier line and the rows of the readout window.
  f.record.SetImageArea(0, 0, static_cast<int>(kWidth / 2), static_cast<int>(kHeight / 2));
  f.record.SetPixelBitDepth(16);
  f.record.HorizontalBinning = f.record.VerticalBinning = bin;
  f.record.SensorReadQuadrantUL = f.record.SensorReadQuadrantUR = true;
  f.record.SensorReadQuadrantLL = f.record.SensorReadQuadrantLR = true;
  f.record.ControlBlock2 = 0x3C;
  f.bytes.assign(CMetaData::ENCODED_LENGTH, 0);
  f.record.Encode(f.bytes.data(), CMetaData::ENCODED_LENGTH);
  f.pixels = uint64_t{kWidth / bin} * (kHeight / bin);
  // Camera-like content: a smooth scene with some noise in 16 bits.
  f.bytes.reserve(f.bytes.size() + 2 * f.pixels);
  uint32_t noise = 12345;
  for (uint64_t i = 0; i < f.pixels; ++i) {
    noise = noise * 1103515245u + 12345u;
    const auto v = static_cast<uint16_t>(1000 + (i % (kWidth / bin)) * 3 + ((noise >> 16) & 0xFF));
    f.bytes.push_back(static_cast<uint8_t>(v >> 8));
    f.bytes.push_back(static_cast<uint8_t>(v));
  }
  f.record.ParseBuffer(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()));
  return f;
}

const BenchFrame& Unbinned() {
  static const BenchFrame f = MakeFrame(1);
  return f;
}

const BenchFrame& Binned2x2() {
  static const BenchFrame f = MakeFrame(2);
  return f;
}

void Memcpy(benchmark::State& state, const BenchFrame& f) { kvrxbench::MemcpyBytes(state, f.pixels * 2); }

void Unpack(benchmark::State& state, const BenchFrame& f) {
  std::vector<uint16_t> image(f.pixels, 1);
  unpacked_images_t request{};
  request.bLowImageRequest = true;
  request.pLowImage = image.data();
  request.ulLowBufferSize = f.pixels * 2;
  std::unique_ptr<IFrame> frame(IFrame::CreateFromMetaData(f.record));
  for (auto _ : state) {
    frame->Initialize(f.record, f.bytes.data(), f.bytes.size(), nullptr);
    if (frame->UnpackAndMerge(&request) != 0 || request.ulLowImagePixels != f.pixels) {
      state.SkipWithError("unpack failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * f.pixels));
}

BENCHMARK_CAPTURE(Memcpy, CCD230_84, Unbinned())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Unpack, CCD230_84, Unbinned())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Memcpy, CCD230_84_2x2, Binned2x2())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Unpack, CCD230_84_2x2, Binned2x2())->Unit(benchmark::kMillisecond)->UseRealTime();

// After the table: each unpack's speed as a ratio to memcpy of the same
// frame's source bytes (1.0 = as fast as memcpy), from the best repetitions
// and from the medians of both (on a busy machine the two part).
class RatioReporter : public kvrxbench::BestTimeReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    BestTimeReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0 || run.run_type == Run::RT_Aggregate) continue;
      m_Runs[run.benchmark_name()].push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
    }
  }
  void Finalize() override {
    BestTimeReporter::Finalize();
    std::printf("\nRatio to memcpy of the source bytes (goal: >= 0.50, statistics included)\n");
    std::printf("  %-28s %6s %6s\n", "", "best", "median");
    for (const auto& [name, seconds] : Times()) {
      if (name.rfind("Unpack/", 0) != 0) continue;
      const std::string memcpyName = "Memcpy/" + name.substr(7);
      const double reference = Time(memcpyName);
      if (reference <= 0) continue;
      std::printf("  %-28s %6.2f %6.2f\n", name.c_str(), reference / seconds, Median(memcpyName) / Median(name));
      kvrxbench::PrintRatio(name.c_str(), reference / seconds, ">=0.50", "memcpy_of_the_source_bytes_1_thread");
    }
  }

 private:
  double Median(const std::string& name) {
    std::vector<double>& times = m_Runs[name];
    if (times.empty()) return 0;
    std::sort(times.begin(), times.end());
    const size_t n = times.size();
    return n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  }

  std::map<std::string, std::vector<double>> m_Runs;
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return kvrxbench::RunBenchmarks(argc, argv, reporter);
}
