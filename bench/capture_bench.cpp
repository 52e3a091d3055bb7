// Full-resolution GSENSE4040 frames received through the whole stack (C API,
// device list, camera object, USB transport, USB layer, simulated camera). The
// camera runs a continuous capture with no exposure, so the receive is the
// bottleneck. The simulated bus puts each frame into the caller's buffer with
// its own copy on up to eight threads; that copy is measured alone, in turn
// with each receive, and the receive's time less it is the library's own share. The ratio is
// the delivery's time over the receive's (1 when the library adds nothing); a
// one-thread memcpy of the frame is printed beside it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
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

// One simulated camera opened through the C API, kept for the whole run.
class Camera {
 public:
  Camera() {
    m_Camera.SizeFrame();
    KVRXFrame_CaptureStart(m_Camera.Handle(), 0);
    // The camera packs each pattern phase once: let it do so before timing.
    for (int i = 0; i < 2; ++i) Receive();
  }

  void SetPatternPhases(uint32_t phases) { m_Camera.SetPatternPhases(phases); }
  bool Receive() {
    std::vector<uint8_t>& frame = m_Camera.Frame();
    uint32_t length = static_cast<uint32_t>(frame.size());
    return KVRXFrame_GetVideoFrame(m_Camera.Handle(), frame.data(), &length, kReceiveTimeoutMs) ==
           static_cast<int>(frame.size());
  }
  size_t FrameBytes() const { return m_Camera.FrameBytes(); }

 private:
  kvrxbench::SimCamera m_Camera{"usb:gsense4040:BENCH"};
};

std::unique_ptr<Camera> g_pCamera;

Camera& TheCamera() {
  if (!g_pCamera) g_pCamera = std::make_unique<Camera>();
  return *g_pCamera;
}

// state.range(0): pattern phases. With 1 every frame is copied from the same
// pixel buffer, as the delivery alone copies from one source; with 2 the
// camera alternates between two buffers (the cache holds less of either).
// Each receive is timed in turn with the simulator's delivery of a frame alone.
std::map<int64_t, kvrxbench::Interleaved> g_Turns;

void BM_ReceiveFrame(benchmark::State& state) { kvrxbench::ReceiveBesideBusDelivery(state, TheCamera(), g_Turns); }

void BM_MemcpyFrame(benchmark::State& state) { kvrxbench::MemcpyBytes(state, TheCamera().FrameBytes()); }

BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReceiveFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseManualTime();

// Prints the usual table, then the receive parted into the simulator's
// delivery and the library's own share.
class RatioReporter : public kvrxbench::RateReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double copy = Rate("BM_MemcpyFrame");
    const kvrxbench::Interleaved& still = g_Turns[1];
    const kvrxbench::Interleaved& alternating = g_Turns[2];
    if (copy > 0 && still.Ratio() > 0 && alternating.Ratio() > 0) {
      const size_t bytes = TheCamera().FrameBytes();
      std::printf("with alternating pattern buffers: receive %.2f ms, delivery over receive %.2f\n",
                  alternating.WorkSeconds() * 1e3, alternating.Ratio());
      kvrxbench::PrintReceiveShares("usb_receive", bytes, still.WorkSeconds(), still.ReferenceSeconds(),
                                    static_cast<double>(bytes) / copy,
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
