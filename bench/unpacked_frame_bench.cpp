// The whole road a camera application runs per frame: full GSENSE4040 HDR
// frames (4096 x 4096, 12 bits) received and unpacked through
// KVRXFrame_GetVideoFrameUnpacked with the low, high and merged images
// requested, into the caller's buffers and into buffers the library
// allocates (released with KVRXFrame_FreeUnpackedBuffers after each frame,
// as an application that lets the library allocate does), each without and
// with the three images' statistics, against memcpy of the frame's bytes in
// the same run. Goals: at least 0.3 of memcpy with the caller's buffers, and
// the library's buffers within 1.2 times of that.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BestTimes.h"
#include "SimCamera.h"
#include "kavrixcore.h"

namespace {

// What an application passes: several seconds, so that a receive waits with
// the device released and is ended by the frame's arrival.
constexpr uint32_t kReceiveTimeoutMs = 6000;

class HdrCamera {
 public:
  HdrCamera() {
    const kvrx_handle_t h = m_Camera.Handle();
    m_bReady =
        KVRXSensor_SetHDREnable(h, KVRX_HDR_ON) == 0 && m_Camera.SizeFrame() && KVRXFrame_CaptureStart(h, 0) == 0;
    // The camera packs each pattern phase once: let it do so before timing.
    for (int i = 0; m_bReady && i < 2; ++i) m_bReady = Receive(nullptr, nullptr);
  }

  bool Ready() const { return m_bReady; }
  size_t FrameBytes() const { return m_Camera.FrameBytes(); }

  // One frame received; unpacked as the request says when one is given.
  bool Receive(unpacked_images_t* pImages, unpacked_stats_t* pStats) {
    std::vector<uint8_t>& frame = m_Camera.Frame();
    uint32_t length = static_cast<uint32_t>(frame.size());
    const int result = pImages == nullptr
                           ? KVRXFrame_GetVideoFrame(m_Camera.Handle(), frame.data(), &length, kReceiveTimeoutMs)
                           : KVRXFrame_GetVideoFrameUnpacked(m_Camera.Handle(), frame.data(), &length,
                                                             kReceiveTimeoutMs, pImages, pStats);
    return pImages == nullptr ? result == static_cast<int>(frame.size()) : result == 0;
  }

 private:
  kvrxbench::SimCamera m_Camera{"usb:gsense4040:BENCH"};
  bool m_bReady = false;
};

std::unique_ptr<HdrCamera> g_pCamera;

HdrCamera& TheCamera() {
  if (!g_pCamera) g_pCamera = std::make_unique<HdrCamera>();
  return *g_pCamera;
}

// A request for the low, high and merged images (null buffers: the library's).
unpacked_images_t ImagesRequest() {
  unpacked_images_t images{};
  images.bLowImageRequest = images.bHighImageRequest = images.bMergedImageRequest = true;
  return images;
}

void RequestStatistics(unpacked_stats_t* pStats) {
  for (image_stats_t* s : {&pStats->LowImageStats, &pStats->HighImageStats, &pStats->MergedImageStats}) {
    s->bRequest = true;
  }
}

// The caller's buffers, sized by one frame the library allocated for and
// touched once so that page faults stay out of the measurement.
struct CallerBuffers {
  std::vector<uint16_t> low, high, merged;
  bool Size(HdrCamera& camera) {
    unpacked_images_t probe = ImagesRequest();
    if (!camera.Receive(&probe, nullptr)) return false;
    low.assign(probe.ulLowBufferSize / 2, 1);
    high.assign(probe.ulHighBufferSize / 2, 1);
    merged.assign((probe.ulMergedBufferSize + 1) / 2, 1);
    KVRXFrame_FreeUnpackedBuffers(&probe);
    return true;
  }
  unpacked_images_t Request() {
    unpacked_images_t images = ImagesRequest();
    images.pLowImage = low.data();
    images.ulLowBufferSize = low.size() * 2;
    images.pHighImage = high.data();
    images.ulHighBufferSize = high.size() * 2;
    images.pMergedImage = merged.data();
    images.ulMergedBufferSize = merged.size() * 2;
    return images;
  }
};

// state.range(0): 1 the library's buffers, 0 the caller's; range(1): 1 with
// the statistics of the three images.
void BM_GetVideoFrameUnpacked(benchmark::State& state) {
  HdrCamera& camera = TheCamera();
  if (!camera.Ready()) {
    state.SkipWithError("no HDR camera");
    return;
  }
  const bool library = state.range(0) != 0;
  const bool statistics = state.range(1) != 0;
  CallerBuffers caller;
  if (!library && !caller.Size(camera)) {
    state.SkipWithError("first frame failed");
    return;
  }
  // The caller's histograms, when the caller gives them.
  std::vector<double> histograms(library ? 0 : 3 * 65535, 0.0);
  for (auto _ : state) {
    unpacked_images_t images = library ? ImagesRequest() : caller.Request();
    unpacked_stats_t stats{};
    if (statistics) {
      RequestStatistics(&stats);
      if (!library) {
        image_stats_t* blocks[] = {&stats.LowImageStats, &stats.HighImageStats, &stats.MergedImageStats};
        for (int b = 0; b < 3; ++b) {
          blocks[b]->pHistogram = histograms.data() + b * 65535;
          blocks[b]->uiHistogramCount = 65535;
        }
      }
    }
    if (!camera.Receive(&images, statistics ? &stats : nullptr)) {
      state.SkipWithError("receive or unpack failed");
      break;
    }
    benchmark::DoNotOptimize(images.pMergedImage);
    if (library) {
      KVRXFrame_FreeUnpackedBuffers(&images);
      if (statistics) KVRXFrame_FreeUnpackedStatistics(&stats);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(camera.FrameBytes()));
}

void BM_MemcpyFrame(benchmark::State& state) { kvrxbench::MemcpyBytes(state, TheCamera().FrameBytes()); }

BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetVideoFrameUnpacked)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"library", "statistics"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Prints the usual table, then each road's speed as a ratio to memcpy of the
// frame's bytes (1.0 = as fast as memcpy) and the library's buffers against
// the caller's, from the best of the repetitions.
class RatioReporter : public kvrxbench::BestTimeReporter {
 public:
  void Finalize() override {
    BestTimeReporter::Finalize();
    const double copy = Time("BM_MemcpyFrame/real_time");
    if (copy <= 0) return;
    std::printf(
        "\nFrame of %zu bytes, memcpy %.2f ms. Ratio to memcpy (goal: caller's buffers >= 0.30, library's\n"
        "within 1.2 x of the caller's):\n",
        TheCamera().FrameBytes(), copy * 1e3);
    for (const char* stats : {"0", "1"}) {
      const std::string name = std::string("BM_GetVideoFrameUnpacked/library:%/statistics:") + stats + "/real_time";
      auto with = [&](const char* library) {
        std::string n = name;
        n.replace(n.find('%'), 1, library);
        return Time(n);
      };
      const double caller = with("0");
      const double library = with("1");
      if (caller <= 0 || library <= 0) continue;
      std::printf(
          "  statistics %s: caller's buffers %.2f ms, ratio %.2f; library's %.2f ms, ratio %.2f (%.2f x the "
          "caller's time)\n",
          stats, caller * 1e3, copy / caller, library * 1e3, copy / library, library / caller);
      kvrxbench::PrintRatio((std::string("unpacked_frame_statistics_") + stats).c_str(), copy / caller, ">=0.30",
                            "memcpy_of_the_frame_1_thread_(simulator_included)");
      kvrxbench::PrintRatio((std::string("unpacked_frame_library_buffers_time_statistics_") + stats).c_str(),
                            library / caller, "<=1.20", "the_same_road_into_the_callers_buffers");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  const int result = kvrxbench::RunBenchmarks(argc, argv, reporter);
  g_pCamera.reset();
  return result;
}
