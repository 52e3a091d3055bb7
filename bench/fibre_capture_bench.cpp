// Full-resolution GSENSE4040 frames received over the fibre link through the
// whole stack (C API, device list, camera object, fibre transport, host
// bridge, host-card layer, simulated card and camera). The camera runs a
// continuous capture with no exposure, so the receive is the bottleneck. The
// simulated card's DMA puts each frame into the host's buffer with the
// simulator's copy on up to eight threads; that copy is measured alone, in
// turn with each receive, and the receive's time less it is the library's own share (its
// waits and its copy out of the DMA buffer). The ratio is the delivery's time
// over the receive's; a one-thread memcpy of the frame is printed beside it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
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
// every frame from one pixel buffer, as the delivery alone does. Each receive
// is timed in turn with the simulator's delivery of a frame alone.
std::map<int64_t, kvrxbench::Interleaved> g_Turns;

void BM_ReceiveFibreFrame(benchmark::State& state) { kvrxbench::ReceiveBesideBusDelivery(state, TheCamera(), g_Turns); }

void BM_MemcpyFrame(benchmark::State& state) { kvrxbench::MemcpyBytes(state, TheCamera().FrameBytes()); }

BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReceiveFibreFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseManualTime();

class RatioReporter : public kvrxbench::BestTimeReporter {
 public:
  void Finalize() override {
    BestTimeReporter::Finalize();
    const double copy = Time("BM_MemcpyFrame/real_time");
    const kvrxbench::Interleaved& still = g_Turns[1];
    const kvrxbench::Interleaved& alternating = g_Turns[2];
    if (copy > 0 && still.Ratio() > 0 && alternating.Ratio() > 0) {
      std::printf("with alternating pattern buffers: receive %.2f ms, delivery over receive %.2f\n",
                  alternating.WorkSeconds() * 1e3, alternating.Ratio());
      kvrxbench::PrintReceiveShares("fibre_receive", TheCamera().FrameBytes(), still.WorkSeconds(),
                                    still.ReferenceSeconds(), copy,
                                    "simulator_delivery_alone_in_turn_(its_bus_copy_on_up_to_8_threads)");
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
