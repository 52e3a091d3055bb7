// Unpacking full-resolution frames against memcpy of the same output bytes:
// a GSENSE4040 HDR frame (4096 x 4096, two images) and a GSENSE400 HDR frame
// (2048 x 2048), each without and with statistics. The caller's buffers are
// reused from frame to frame, as a streaming client does.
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
#include "kvrxsim/PixelPacker.h"

namespace {

struct BenchFrame {
  CMetaData record;
  std::vector<uint8_t> bytes;
  uint64_t pixels = 0;  // per image
};

BenchFrame MakeHdrFrame(kvrxsim::PixelSensor sensor, const char* model, uint32_t width, uint32_t height) {
  kvrxsim::PixelGeometry g;
  g.sensor = sensor;
  g.imageWidth = width;
  g.imageHeight = height;
  g.dataBitDepth = 12;
  g.hdr = true;
  BenchFrame f;
  f.record.SetDefaults(false);
  f.record.SetVersion(4);
  f.record.SetCameraModel(model, static_cast<uint32_t>(std::strlen(model)));
  f.record.SetImageArea(0, 0, static_cast<int>(width), static_cast<int>(height));
  f.record.SetPixelBitDepth(12);
  f.record.SetHDRMode(true);
  f.bytes.assign(CMetaData::ENCODED_LENGTH, 0);
  f.record.Encode(f.bytes.data(), CMetaData::ENCODED_LENGTH);
  // Camera-like content: a smooth scene with noise, in the 12-bit range.
  const auto pixels = kvrxsim::PackPixels(g, [](uint32_t x, uint32_t y, uint32_t gain) {
    return static_cast<uint16_t>(((x + y) * (gain ? 3 : 1) + (kvrxsim::TestPattern(x, y, gain, 0) & 0x3F)) & 0x0FFF);
  });
  f.bytes.insert(f.bytes.end(), pixels.begin(), pixels.end());
  f.pixels = uint64_t{width} * height;
  return f;
}

const BenchFrame& Gsense4040() {
  static const BenchFrame f = MakeHdrFrame(kvrxsim::PixelSensor::GSense4040, "TALVIK ZT4040", 4096, 4096);
  return f;
}

const BenchFrame& Gsense400() {
  static const BenchFrame f = MakeHdrFrame(kvrxsim::PixelSensor::GSense400, "TALVIK ZT400", 2048, 2048);
  return f;
}

// The caller's two output images, touched once so that page faults stay out
// of the measurement.
struct Outputs {
  std::vector<uint16_t> low, high;
  unpacked_images_t request{};
  explicit Outputs(uint64_t pixels) : low(pixels, 1), high(pixels, 1) {
    request.bLowImageRequest = request.bHighImageRequest = true;
    request.pLowImage = low.data();
    request.pHighImage = high.data();
    request.ulLowBufferSize = request.ulHighBufferSize = pixels * 2;
  }
};

void Memcpy(benchmark::State& state, const BenchFrame& f) {
  const uint64_t bytes = f.pixels * 2;
  std::vector<uint8_t> source(2 * bytes, 7);
  Outputs out(f.pixels);
  for (auto _ : state) {
    std::memcpy(out.low.data(), source.data(), bytes);
    std::memcpy(out.high.data(), source.data() + bytes, bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * bytes));
}

void Unpack(benchmark::State& state, const BenchFrame& f, bool statistics) {
  Outputs out(f.pixels);
  std::unique_ptr<IFrame> frame(IFrame::CreateFromMetaData(f.record));
  for (auto _ : state) {
    frame->Initialize(f.record, f.bytes.data(), f.bytes.size(), nullptr);
    frame->SetStatisticsEnable(statistics);
    if (frame->UnpackAndMerge(&out.request) != 0) {
      state.SkipWithError("unpack failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 4 * f.pixels));
}

BENCHMARK_CAPTURE(Memcpy, GSENSE4040_HDR, Gsense4040())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Unpack, GSENSE4040_HDR, Gsense4040(), false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Unpack, GSENSE4040_HDR_stats, Gsense4040(), true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Memcpy, GSENSE400_HDR, Gsense400())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Unpack, GSENSE400_HDR, Gsense400(), false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Unpack, GSENSE400_HDR_stats, Gsense400(), true)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints, after the usual table, each unpack's speed as a ratio to memcpy of
// the same frame's output bytes in this run (1.0 = as fast as memcpy), from
// the best of the repetitions of each.
class RatioReporter : public kvrxbench::BestTimeReporter {
 public:
  void Finalize() override {
    BestTimeReporter::Finalize();
    std::printf("\nRatio to memcpy of the output bytes (goal: unpack >= 0.70, with statistics >= 0.50)\n");
    for (const auto& [name, seconds] : Times()) {
      if (name.rfind("Unpack/", 0) != 0) continue;
      std::string frame = name.substr(7);
      frame = frame.substr(0, frame.find('/'));
      const std::string suffix = "_stats";
      const bool stats =
          frame.size() > suffix.size() && frame.compare(frame.size() - suffix.size(), suffix.size(), suffix) == 0;
      if (stats) frame.resize(frame.size() - suffix.size());
      const double reference = Time("Memcpy/" + frame + "/real_time");
      if (reference <= 0) continue;
      std::printf("  %-28s %5.2f\n", name.c_str(), reference / seconds);
      kvrxbench::PrintRatio(name.c_str(), reference / seconds, stats ? ">=0.50" : ">=0.70",
                            "memcpy_of_the_output_bytes_1_thread");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return kvrxbench::RunBenchmarks(argc, argv, reporter);
}
