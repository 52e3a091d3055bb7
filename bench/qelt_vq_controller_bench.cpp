// The controller firmware of a simulated VQ CMOS camera: a 16 KB Intel HEX
// image programmed through the controller's boot loader with
// QELTVQKelp_ProgramFile on the real clock, as a ratio to the waits the
// transfer is made of: 50 ms after every controller or boot-loader packet
// written (counted from the camera's packet trace of the same run) and the
// 500 ms entry wait. The same programming on the virtual clock, in the same
// run, shows that the waits are the ones made (goal: both 1.00 to 1.05).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "BenchSmoke.h"
#include "BestTimes.h"
#include "Clock.h"
#include "HexImage.h"
#include "HexReader.h"
#include "kavrixcore.h"
#include "kvrxsim/SimBus.h"
#include "kvrxsim/SimVqCamera.h"
#include "pxl/PxLAPI40.h"
#include "qeltkit.h"

namespace {

constexpr double kPacketWaitMs = 50.0;
constexpr double kEntryWaitMs = 500.0;
// 16 KB: eight flash pages; a smoke run programs one record block.
const uint32_t kImageBytes = kvrxbench::Smoke() ? 256 : 16 * 1024;

struct Figures {
  double ms = 0;
  double waitsMs = 0;
};
Figures g_Real, g_Virtual;

// One programming of the file into a fresh simulated camera: the time it took
// on the clock in use and the sum of the waits its packet trace calls for.
std::optional<Figures> ProgramOnce(benchmark::State& state, kvrx::VirtualClock* pVirtual) {
  const auto path = std::filesystem::temp_directory_path() / "qelt_vq_controller_bench.hex";
  if (!kvrxbench::WriteHexImage(path, 0x08000000, kImageBytes, 2024)) {
    state.SkipWithError("cannot write the HEX file");
    return std::nullopt;
  }
  uint32_t n = 0;
  PxLGetNumberCamerasEx(&n);
  kvrxsim::SimBus& bus = kvrxsim::SimBus::Instance();
  bus.Clear();
  bus.LoadFromList("vq:imx183:BENCHVQ,module=1", {});
  const auto cameras = bus.VqCameras();
  device_info_t info{};
  uint32_t count = 1;
  int h = -1;
  if (cameras.size() != 1 || KVRXCam_GetCameraList(&info, &count) != 1 || QELTCam_Open(&info, &h) < 0) {
    state.SkipWithError("no simulated VQ camera");
    return std::nullopt;
  }
  qelt::HexSetConsoleOutput(false);
  std::wstring wide = path.wstring();
  Figures figures;
  for (auto _ : state) {
    QELTVQKelp_Initialize(nullptr);
    cameras[0]->ClearVqTrace();
    const auto realStart = std::chrono::steady_clock::now();
    const uint64_t virtualStart = pVirtual != nullptr ? pVirtual->NowMs() : 0;
    const int result = QELTVQKelp_ProgramFile(h, wide.data());
    figures.ms = pVirtual != nullptr
                     ? static_cast<double>(pVirtual->NowMs() - virtualStart)
                     : std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - realStart).count();
    if (result != static_cast<int>(kImageBytes)) state.SkipWithError("programming failed");
    uint32_t packets = 0;
    for (const auto& e : cameras[0]->VqTrace()) packets += e.kind == kvrxsim::VqTraceKind::Write;
    figures.waitsMs = packets * kPacketWaitMs + kEntryWaitMs;
    state.SetIterationTime(figures.ms / 1000.0);
    state.counters["packets"] = packets;
  }
  state.counters["waits_ms"] = figures.waitsMs;
  KVRXCam_Close(h);
  bus.Clear();
  std::filesystem::remove(path);
  return figures;
}

void BM_ProgramRealClock(benchmark::State& state) {
  if (auto f = ProgramOnce(state, nullptr)) g_Real = *f;
}
BENCHMARK(BM_ProgramRealClock)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ProgramVirtualClock(benchmark::State& state) {
  kvrx::VirtualClock clock;
  clock.SetRealWaitSlice(std::chrono::milliseconds(2));
  kvrx::ScopedClock useClock(clock);
  if (auto f = ProgramOnce(state, &clock)) g_Virtual = *f;
}
BENCHMARK(BM_ProgramVirtualClock)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

class RatioReporter : public kvrxbench::BestTimeReporter {
 public:
  void Finalize() override {
    BestTimeReporter::Finalize();
    std::printf("\n%u bytes into the VQ controller: ratio to the packet and entry waits (goal 1.00 to 1.05)\n",
                kImageBytes);
    const auto line = [](const char* name, const char* measure, const Figures& f) {
      if (f.waitsMs <= 0) return;
      std::printf("  %-14s %6.3f (%.0f ms of %.0f ms)\n", name, f.ms / f.waitsMs, f.ms, f.waitsMs);
      kvrxbench::PrintRatio(measure, f.ms / f.waitsMs, "1.00..1.05", "packet_and_entry_waits");
    };
    line("real clock", "vq_controller_time_real_clock", g_Real);
    line("virtual clock", "vq_controller_time_virtual_clock", g_Virtual);
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return kvrxbench::RunBenchmarks(argc, argv, reporter);
}
