// The FPGA configuration flash on the real clock. Programming: a 4 MiB Intel
// HEX image into ISP 2 of a simulated camera whose flash takes realistic
// times (0.5 ms a page program, 150 ms a 64 KiB sector erase), and into ISP 0
// of a simulated host card (1 ms a page, 150 ms a sector); the measured
// time as a ratio to the sum of the modelled erase and program times shows
// what the bridge exchanges add (goal: at most 1.05; below 0.99 a wait was
// skipped). Parsing: the data of a 16 MiB image's HEX file read as blocks, as
// a ratio of reading the file's lines with the same line input to it (goal:
// at least 0.4).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSmoke.h"
#include "BestTimes.h"
#include "HexImage.h"
#include "HexReader.h"
#include "SimCamera.h"
#include "hostcard/IHostCardBus.h"
#include "hostcard/SimHostCardBus.h"
#include "kavrixcore.h"
#include "kvrxsim/IspEngine.h"
#include "kvrxsim/SimPcieCard.h"
#include "kvrxsim/kvrxsim.h"
#include "qeltkit.h"

namespace {

constexpr uint32_t kPageUs = 500;
constexpr uint32_t kSectorEraseMs = 150;
constexpr uint32_t kPage = 256;
constexpr uint32_t kSector = 0x10000;

// The flash images from address 0, the same bytes in every benchmark.
bool WriteHex(const std::filesystem::path& path, uint32_t size) {
  return kvrxbench::WriteHexImage(path, 0, size, 12345);
}

void BM_ProgramIsp2(benchmark::State& state) {
  const uint32_t size = kvrxbench::Smoke() ? 2 * kSector : 4u << 20;
  const std::string entry =
      "usb:gsense4040:BENCHSPI,flashpage=" + std::to_string(kPageUs) + ",flasherase=" + std::to_string(kSectorEraseMs);
  kvrxbench::SimCamera camera(entry.c_str());
  const int h = camera.Handle();
  const auto path = std::filesystem::temp_directory_path() / "qelt_fpga_flash_bench_program.hex";
  if (h < 0 || !WriteHex(path, size)) {
    state.SkipWithError("no simulated camera or no image file");
    return;
  }
  std::wstring wide = path.wstring();
  qelt::HexSetConsoleOutput(false);
  const double modelledMs = (size / kSector) * double{kSectorEraseMs} + (size / kPage) * (kPageUs / 1000.0);
  double ratio = 0;
  for (auto _ : state) {
    QELTFPGA_Initialize(nullptr);
    QELTFPGA_SetDeviceType(h, 0x01004040, 2);
    const auto start = std::chrono::steady_clock::now();
    const int result = QELTFPGA_ProgramFile(h, wide.data());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (result != static_cast<int>(size)) state.SkipWithError("programming failed");
    ratio = ms / modelledMs;
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["modelled_ms"] = modelledMs;
  state.counters["ratio_to_flash"] = ratio;
  std::printf("ISP 2 programming: %.3f x the modelled flash times (%.0f ms; goal 0.99 to 1.05)\n", ratio, modelledMs);
  kvrxbench::PrintRatio("isp2_program_time", ratio, "0.99..1.05", "modelled_flash_times");
  std::filesystem::remove(path);
}
BENCHMARK(BM_ProgramIsp2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The host card's fibre FPGA flash through the host handle of a card without
// cameras; the card's flash counts its busy times in whole milliseconds.
constexpr uint32_t kCardPageMs = 1;

void BM_ProgramIsp0(benchmark::State& state) {
  const uint32_t size = kvrxbench::Smoke() ? 2 * kSector : 4u << 20;
  kvrxsim::SimBus sim;
  sim.LoadFromList("fibre:gsense400,camera=none", {});
  kvrx::hostcard::SimHostCardBus bus(sim);
  kvrx::hostcard::ScopedHostCardBus useBus(&bus);
  auto card = std::dynamic_pointer_cast<kvrxsim::SimPcieCard>(sim.HostCards().front());
  int h = -1;
  const auto path = std::filesystem::temp_directory_path() / "qelt_fpga_flash_bench_card.hex";
  if (card == nullptr || QELT_OpenFibreHostDriver(&h) < 0 || !WriteHex(path, size)) {
    state.SkipWithError("no simulated card or no image file");
    return;
  }
  card->Isp(0).SetTimings(kCardPageMs, kSectorEraseMs, 0);
  std::wstring wide = path.wstring();
  qelt::HexSetConsoleOutput(false);
  const double modelledMs = (size / kSector) * double{kSectorEraseMs} + (size / kPage) * double{kCardPageMs};
  double ratio = 0;
  for (auto _ : state) {
    QELTFPGA_Initialize(nullptr);
    QELTFPGA_SetDeviceType(h, 0, 0);
    const auto start = std::chrono::steady_clock::now();
    const int result = QELTFPGA_ProgramFile(h, wide.data());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (result != static_cast<int>(size)) state.SkipWithError("programming failed");
    ratio = ms / modelledMs;
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["modelled_ms"] = modelledMs;
  state.counters["ratio_to_flash"] = ratio;
  std::printf("ISP 0 programming: %.3f x the modelled flash times (%.0f ms; goal 0.99 to 1.05)\n", ratio, modelledMs);
  kvrxbench::PrintRatio("isp0_program_time", ratio, "0.99..1.05", "modelled_flash_times");
  KVRXCam_Close(h);
  std::filesystem::remove(path);
}
BENCHMARK(BM_ProgramIsp0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

struct ParseFile {
  std::filesystem::path path = std::filesystem::temp_directory_path() / "qelt_fpga_flash_bench_parse.hex";
  bool ok = WriteHex(path, kvrxbench::Smoke() ? 0x10000 : 16u << 20);
  ~ParseFile() { std::filesystem::remove(path); }
};
ParseFile& Parsed() {
  static ParseFile file;
  return file;
}
double g_LinesSeconds = 0;
double g_ParseSeconds = 0;

template <typename Fn>
double Best(benchmark::State& state, Fn&& fn) {
  double best = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, s);
    state.SetIterationTime(s);
  }
  return best;
}

void BM_ReadLines(benchmark::State& state) {
  if (!Parsed().ok) return state.SkipWithError("no HEX file");
  size_t lines = 0;
  g_LinesSeconds = Best(state, [&] {
    std::FILE* f = std::fopen(Parsed().path.c_str(), "rb");
    char line[qelt::kHexMaxLine + 2];
    while (std::fgets(line, sizeof line, f) != nullptr) ++lines;
    std::fclose(f);
  });
  benchmark::DoNotOptimize(lines);
}
BENCHMARK(BM_ReadLines)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ParseBlocks(benchmark::State& state) {
  if (!Parsed().ok) return state.SkipWithError("no HEX file");
  qelt::HexSetConsoleOutput(false);
  uint64_t bytes = 0;
  g_ParseSeconds = Best(state, [&] {
    std::FILE* f = std::fopen(Parsed().path.c_str(), "rb");
    uint8_t block[qelt::kHexBlockSize];
    uint32_t address = 0;
    qelt::hexInitializeGetData(f);
    for (int n; (n = qelt::hexGetDataRecord(f, block, qelt::kHexBlockSize, &address)) > 0;) bytes += n;
    std::fclose(f);
  });
  benchmark::DoNotOptimize(bytes);
  if (g_ParseSeconds > 0) {
    std::printf("HEX parsing: %.3f x the speed of reading the lines (goal >= 0.4)\n", g_LinesSeconds / g_ParseSeconds);
    kvrxbench::PrintRatio("hex_parse", g_LinesSeconds / g_ParseSeconds, ">=0.40", "reading_the_lines_1_thread");
  }
}
BENCHMARK(BM_ParseBlocks)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
