// Full-resolution GSENSE4040 frames received over the fibre link through the
// whole stack (C API, device list, camera object, fibre transport, host
// bridge, host-card layer, simulated card and camera) as a ratio to memcpy of
// the same bytes in the same run. The camera runs a continuous capture with no
// exposure, so the receive is the bottleneck.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "BestTimes.h"
#include "hostcard/IHostCardBus.h"
#include "hostcard/SimHostCardBus.h"
#include "kavrixcore.h"
#include "kvrxsim/SimPcieCard.h"
#include "kvrxsim/kvrxsim.h"

namespace {

// What an application passes: seconds, ended by the frame's arrival.
constexpr uint32_t kReceiveTimeoutMs = 6000;

// One simulated fibre camera opened through the C API, kept for the whole run.
class FibreCamera {
 public:
  FibreCamera() {
    m_Sim.LoadFromList("fibre:gsense4040:FBENCH", {});
    device_info_t records[2] = {};
    uint32_t count = 2;
    if (KVRXCam_GetCameraList(records, &count) != 1 || KVRXCam_Open(&records[0], &m_iHandle) < 0) return;
    const int size = KVRXFrame_ComputeFrameSize(m_iHandle);
    m_Frame.assign(size > 0 ? static_cast<size_t>(size) : 0, 0);
    KVRXFrame_CaptureStart(m_iHandle, 0);
    // The camera packs each pattern phase once: let it do so before timing.
    for (int i = 0; i < 2 && !m_Frame.empty(); ++i) Receive();
  }
  ~FibreCamera() {
    KVRXFrame_CaptureAbort(m_iHandle);
    KVRXCam_Close(m_iHandle);
  }
  FibreCamera(const FibreCamera&) = delete;
  FibreCamera& operator=(const FibreCamera&) = delete;

  bool Receive() {
    uint32_t length = static_cast<uint32_t>(m_Frame.size());
    return KVRXFrame_GetVideoFrame(m_iHandle, m_Frame.data(), &length, kReceiveTimeoutMs) ==
           static_cast<int>(m_Frame.size());
  }
  void SetPatternPhases(uint32_t phases) {
    const auto card = std::dynamic_pointer_cast<kvrxsim::SimPcieCard>(m_Sim.HostCards().front());
    card->Camera(kvrxsim::FibreChannel::Top)->Core().Frames().SetPatternPhases(phases);
  }
  size_t FrameBytes() const { return m_Frame.size(); }

 private:
  kvrxsim::SimBus m_Sim;
  kvrx::hostcard::SimHostCardBus m_Bus{m_Sim};
  kvrx::hostcard::ScopedHostCardBus m_ScopedBus{&m_Bus};
  kvrx_handle_t m_iHandle = -1;
  std::vector<uint8_t> m_Frame;
};

std::unique_ptr<FibreCamera> g_pCamera;

FibreCamera& TheCamera() {
  if (!g_pCamera) g_pCamera = std::make_unique<FibreCamera>();
  return *g_pCamera;
}

// state.range(0): pattern phases, as in the USB capture benchmark: 1 copies
// every frame from one pixel buffer, as memcpy does.
void BM_ReceiveFibreFrame(benchmark::State& state) { kvrxbench::ReceiveFrames(state, TheCamera()); }

void BM_MemcpyFrame(benchmark::State& state) { kvrxbench::MemcpyBytes(state, TheCamera().FrameBytes()); }

BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReceiveFibreFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public kvrxbench::BestTimeReporter {
 public:
  void Finalize() override {
    BestTimeReporter::Finalize();
    const double copy = Time("BM_MemcpyFrame/real_time");
    const double still = Time("BM_ReceiveFibreFrame/1/real_time");
    const double alternating = Time("BM_ReceiveFibreFrame/2/real_time");
    if (copy > 0 && still > 0 && alternating > 0) {
      const double bytes = static_cast<double>(TheCamera().FrameBytes());
      std::printf(
          "fibre frame of %.0f bytes, memcpy %.0f MB/s: receive %.0f MB/s, ratio %.2f (goal 0.90); "
          "with alternating pattern buffers %.0f MB/s, ratio %.2f\n",
          bytes, bytes / copy / 1e6, bytes / still / 1e6, copy / still, bytes / alternating / 1e6, copy / alternating);
      // The receive includes the simulated camera's making of each frame
      // (on threads of its own): the figure is the road's, not the library's alone.
      kvrxbench::PrintRatio("fibre_receive", copy / still, ">=0.90",
                            "memcpy_of_the_frame_1_thread_(simulator_included)");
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
