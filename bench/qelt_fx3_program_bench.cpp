// A full firmware image (the whole 0x38000-byte boot area) programmed into a
// simulated camera's EEPROM through QELTCam_ProgramFW on the real clock. Each
// 256-byte write is followed by a 50 ms pause, so the pauses alone take
// 896 x 50 ms; the ratio of the measured time to that sum shows what the
// transactions, the counter waits and the file reads add (goal: at most 1.05).
#include <benchmark/benchmark.h>

#include "BenchSmoke.h"
#include "BestTimes.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kavrixcore.h"
#include "kvrxsim/kvrxsim.h"
#include "qeltkit.h"
#include "usb/IUsbBus.h"
#include "usb/SimUsbBus.h"

namespace {

// The whole boot area; a smoke run programs eight chunks.
const uint32_t kImageBytes = kvrxbench::Smoke() ? 0x800 : 0x38000;
constexpr uint32_t kChunkBytes = 256;
constexpr double kPauseMs = 50.0;

void BM_ProgramFullFirmware(benchmark::State& state) {
  kvrxsim::SimBus sim;
  // Counting firmware: every write also waits for the transaction counter.
  sim.LoadFromList("usb:gsense2020:BENCHFW,fw=1.12.0.0", {});
  sim.UsbDevices().front()->Trace().SetEnabled(false);
  kvrx::usb::SimUsbBus usb(sim);
  kvrx::usb::ScopedUsbBus useBus(&usb);

  device_info_t records[2] = {};
  uint32_t count = 2;
  int handle = -1;
  if (KVRXCam_GetCameraList(records, &count) != 1 || QELTCam_Open(&records[0], &handle) < 0) {
    state.SkipWithError("no simulated camera");
    return;
  }
  const auto path = std::filesystem::temp_directory_path() / "qelt_fx3_program_bench.img";
  {
    std::vector<unsigned char> image(kImageBytes);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 131 + 7);
    image[0] = 'C';
    image[1] = 'Y';
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(image.data(), 1, image.size(), f) != image.size()) {
      if (f != nullptr) std::fclose(f);
      state.SkipWithError("cannot write the image file");
      return;
    }
    std::fclose(f);
  }
  std::wstring widePath = path.wstring();

  const double pausesMs = (kImageBytes / kChunkBytes) * kPauseMs;
  double ratio = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int result = QELTCam_ProgramFW(handle, widePath.data(), nullptr);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (result != 0) state.SkipWithError("programming failed");
    ratio = ms / pausesMs;
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["pauses_ms"] = pausesMs;
  state.counters["ratio_to_pauses"] = ratio;
  std::printf("full firmware programming: %.3f x the sum of the pauses (%.0f ms; goal <= 1.05)\n", ratio, pausesMs);
  kvrxbench::PrintRatio("fx3_program_time", ratio, "<=1.05", "sum_of_the_prescribed_pauses");
  KVRXCam_Close(handle);
  std::filesystem::remove(path);
}
BENCHMARK(BM_ProgramFullFirmware)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
