// Full IMX183 16-bit frames taken from the vendor library layer in polling
// mode (PxLGetNextFrame into the caller's buffer), as a ratio to memcpy of the
// same bytes in the same run: the layer's share of the VQ frame path. The
// camera runs free with the shortest exposure, so the take is the bottleneck.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "BenchSmoke.h"
#include "BestTimes.h"
#include "kvrxsim/SimBus.h"
#include "pxl/PxLAPI40.h"

namespace {

class Camera {
 public:
  Camera() {
    uint32_t n = 0;
    PxLGetNumberCamerasEx(&n);
    kvrxsim::SimBus::Instance().LoadFromList("vq:imx183:BENCH183,module=4242", {});
    if (PxLInitialize(4242, &m_Handle) != PXL_OK) return;
    // A smoke run takes a small window: its figures mean nothing.
    const float roi[4] = {0, 0, kvrxbench::Smoke() ? 256.0f : 5472.0f, kvrxbench::Smoke() ? 128.0f : 3648.0f};
    const float format = PIXEL_FORMAT_MONO16, exposure = 10e-6f, rate = 1000.0f;
    PxLSetFeature(m_Handle, FEATURE_ROI, FEATURE_FLAG_MANUAL, 4, roi);
    PxLSetFeature(m_Handle, FEATURE_PIXEL_FORMAT, FEATURE_FLAG_MANUAL, 1, &format);
    PxLSetFeature(m_Handle, FEATURE_EXPOSURE, FEATURE_FLAG_MANUAL, 1, &exposure);
    PxLSetFeature(m_Handle, FEATURE_FRAME_RATE, FEATURE_FLAG_OFF, 1, &rate);
    PxLSetStreamState(m_Handle, STREAM_START);
    m_Frame.assign(static_cast<size_t>(roi[2] * roi[3] * 2), 0);
    // The camera packs each pattern phase once: let it do so before timing.
    for (uint32_t i = 0; i < kvrxsim::SimVqCamera::kPatternPhases; ++i) Take();
  }
  ~Camera() {
    if (m_Handle != PXL_INVALID_HANDLE) PxLUninitialize(m_Handle);
    kvrxsim::SimBus::Instance().Clear();
  }
  bool Take() {
    std::memset(m_Descriptor, 0, 4);
    m_Descriptor[0] = PXL_FRAME_DESC_SIZE & 0xFF;
    m_Descriptor[1] = PXL_FRAME_DESC_SIZE >> 8;
    return PxLGetNextFrame(m_Handle, static_cast<uint32_t>(m_Frame.size()), m_Frame.data(), m_Descriptor) == PXL_OK;
  }
  size_t FrameBytes() const { return m_Handle == PXL_INVALID_HANDLE ? 0 : m_Frame.size(); }

 private:
  PXL_HANDLE m_Handle = PXL_INVALID_HANDLE;
  std::vector<uint8_t> m_Frame;
  uint8_t m_Descriptor[PXL_FRAME_DESC_SIZE] = {};
};

std::unique_ptr<Camera> g_pCamera;

Camera& TheCamera() {
  if (!g_pCamera) g_pCamera = std::make_unique<Camera>();
  return *g_pCamera;
}

void BM_TakeFrame(benchmark::State& state) {
  Camera& camera = TheCamera();
  if (camera.FrameBytes() == 0) {
    state.SkipWithError("no camera");
    return;
  }
  for (auto _ : state) {
    if (!camera.Take()) {
      state.SkipWithError("take failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(camera.FrameBytes()));
}

void BM_MemcpyFrame(benchmark::State& state) { kvrxbench::MemcpyBytes(state, TheCamera().FrameBytes()); }

BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TakeFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public kvrxbench::BestTimeReporter {
 public:
  void Finalize() override {
    BestTimeReporter::Finalize();
    const double copy = Time("BM_MemcpyFrame/real_time"), take = Time("BM_TakeFrame/real_time");
    if (copy > 0 && take > 0) {
      std::printf("frame of %zu bytes: memcpy %.2f ms, take %.2f ms, ratio %.2f (goal 0.90)\n",
                  TheCamera().FrameBytes(), copy * 1e3, take * 1e3, copy / take);
      kvrxbench::PrintRatio("pxl_take_frame", copy / take, ">=0.90", "memcpy_of_the_frame_1_thread");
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
