// Full-resolution IMX183 frames of 16-bit pixels received from a simulated VQ
// camera through the whole stack (C API, device list, VQ camera object, vendor
// transport, vendor library layer, simulated camera) in polling mode; and the
// VQ converters on full frames against memcpy of the bytes they write, the two
// timed in turn. The simulated camera hands each frame over with one memcpy on
// the calling thread, so the same memcpy measured alone, in turn with each
// receive, is the simulator's delivery, and the receive's time less it the
// library's own share; the ratio is the delivery's time over the receive's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSmoke.h"
#include "BestTimes.h"
#include "CImageConverter.h"
#include "MetaData.h"
#include "kavrixcore.h"
#include "kvrxsim/SimBus.h"
#include "pxl/PxLAPI40.h"

namespace {

constexpr uint32_t kReceiveTimeoutMs = 5000;
constexpr uint32_t kHeader = 384 + 624;

class VqCamera {
 public:
  VqCamera() {
    uint32_t n = 0;
    PxLGetNumberCamerasEx(&n);
    kvrxsim::SimBus& bus = kvrxsim::SimBus::Instance();
    bus.Clear();
    bus.LoadFromList("vq:imx183:BENCH,module=1", {});
    device_info_t info{};
    uint32_t count = 1;
    if (KVRXCam_GetCameraList(&info, &count) != 1 || KVRXCam_Open(&info, &m_iHandle) < 0) return;
    const uint32_t width = kvrxbench::Smoke() ? 512 : 5472;
    const uint32_t height = kvrxbench::Smoke() ? 256 : 3648;
    KVRXFrame_SetImageArea(m_iHandle, 0, 0, width, height);
    KVRXFrame_SetPixelFormat(m_iHandle, static_cast<KVRX_PIXEL_FORMAT>(22), 0);
    KVRXCtrl_SetExposure(m_iHandle, 10000, 0, false);
    const int size = KVRXFrame_ComputeFrameSize(m_iHandle);
    m_Frame.assign(size > 0 ? static_cast<size_t>(size) : 0, 0);
    KVRXFrame_CaptureStart(m_iHandle, 0);
    // The camera packs each pattern phase once: let it do so before timing.
    for (int i = 0; i < 8; ++i) Receive();
  }
  ~VqCamera() {
    KVRXFrame_CaptureAbort(m_iHandle);
    KVRXCam_Close(m_iHandle);
  }
  VqCamera(const VqCamera&) = delete;
  VqCamera& operator=(const VqCamera&) = delete;

  bool Receive() {
    uint32_t length = static_cast<uint32_t>(m_Frame.size());
    return !m_Frame.empty() && KVRXFrame_GetVideoFrame(m_iHandle, m_Frame.data(), &length, kReceiveTimeoutMs) ==
                                   static_cast<int>(m_Frame.size());
  }
  size_t FrameBytes() const { return m_Frame.size(); }

 private:
  kvrx_handle_t m_iHandle = -1;
  std::vector<uint8_t> m_Frame;
};

std::unique_ptr<VqCamera> g_pCamera;

VqCamera& TheCamera() {
  if (!g_pCamera) g_pCamera = std::make_unique<VqCamera>();
  return *g_pCamera;
}

// Each receive timed in turn with the simulated camera's hand-over alone.
kvrxbench::Interleaved g_ReceiveTurns;

void BM_VqReceiveFrame(benchmark::State& state) {
  VqCamera& camera = TheCamera();
  auto deliver = kvrxbench::MemcpyDelivery(camera.FrameBytes());
  kvrxbench::Interleaved turns;
  kvrxbench::ReceiveFramesInTurn(state, camera, deliver, turns);
  g_ReceiveTurns = turns;
}

void BM_MemcpyFrame(benchmark::State& state) { kvrxbench::MemcpyBytes(state, TheCamera().FrameBytes()); }

// A full IMX183 frame of the format's packed pixels, built here.
std::vector<uint8_t> MakeFrame(uint8_t format, uint32_t bits) {
  const uint32_t width = kvrxbench::Smoke() ? 512 : 5472;
  const uint32_t height = kvrxbench::Smoke() ? 256 : 3648;
  CMetaData record;
  record.SetVersion(4);
  record.SetImageSize(static_cast<int>(width), static_cast<int>(height));
  record.V4PixelFormat = format;
  record.V4ImageOffset = 624;
  record.V4OtherType = 1;
  const uint64_t bytes = (uint64_t{width} * height * bits + 7) / 8;
  std::vector<uint8_t> frame(kHeader + bytes);
  std::vector<uint8_t> descriptor(624, 0);
  record.EncodeWithExtra(frame.data(), kHeader, descriptor.data(), 624);
  for (uint64_t i = 0; i < bytes; ++i) frame[kHeader + i] = static_cast<uint8_t>(i * 131 + 7);
  return frame;
}

std::map<std::string, double> g_ConvertRatios;

// Each iteration copies the image's bytes (the reference) and then converts
// the frame; the time reported is the conversion's.
void BM_Convert(benchmark::State& state) {
  const auto format = static_cast<uint8_t>(state.range(0));
  const uint32_t bits = format == 5 ? 10 : (format == 16 ? 12 : 16);
  const std::vector<uint8_t> frame = MakeFrame(format, bits);
  std::unique_ptr<CImageConverterBase> converter(
      CImageConverterFactory::CImageConverter_Create(frame.data(), static_cast<uint32_t>(frame.size()), 0));
  unpacked_images_t images{};
  if (!converter || converter->Convert(&images) < 0) {
    state.SkipWithError("no conversion");
    return;
  }
  const uint64_t bytes = images.ulMergedImagePixels * 2;
  std::vector<uint8_t> source(bytes, 0x5A), target(bytes, 0);
  kvrxbench::Interleaved turns;
  for (auto _ : state) {
    int result = 0;
    turns.Turn(
        state,
        [&] {
          std::memcpy(target.data(), source.data(), bytes);
          benchmark::ClobberMemory();
        },
        [&] {
          result = converter->Convert(&images);
          benchmark::DoNotOptimize(images.pMergedImage);
        });
    if (result < 0) {
      state.SkipWithError("conversion failed");
      break;
    }
  }
  g_ConvertRatios["BM_Convert/" + std::to_string(format)] = turns.Ratio();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  std::free(images.pMergedImage);
}

BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VqReceiveFrame)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Convert)->Arg(5)->Arg(16)->Arg(22)->Unit(benchmark::kMillisecond)->UseManualTime();

class RatioReporter : public kvrxbench::RateReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double frameCopy = Rate("BM_MemcpyFrame");
    if (frameCopy > 0 && g_ReceiveTurns.Ratio() > 0) {
      const size_t bytes = TheCamera().FrameBytes();
      kvrxbench::PrintReceiveShares("vq_receive", bytes, g_ReceiveTurns.WorkSeconds(),
                                    g_ReceiveTurns.ReferenceSeconds(), static_cast<double>(bytes) / frameCopy,
                                    "simulator_delivery_alone_in_turn_(its_memcpy_of_the_frame_1_thread)");
    }
    for (const auto& [name, ratio] : g_ConvertRatios) {
      std::printf("%s: ratio to memcpy of the output bytes, timed in turn, %.2f (goal 0.90)\n", name.c_str(), ratio);
      kvrxbench::PrintRatio(name.c_str(), ratio, ">=0.90", "memcpy_of_the_output_bytes_1_thread_in_turn");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  const int rc = kvrxbench::RunBenchmarks(argc, argv, reporter);
  g_pCamera.reset();
  return rc;
}
