// What the image benchmarks share: a console reporter that keeps each
// benchmark's best real time per iteration over its repetitions
// (--benchmark_repetitions; the least disturbed measurement of each), for
// ratios printed after the table, the memcpy they are measured against, and
// the main that runs them with the reporter.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kvrxsim/BusCopy.h"

namespace kvrxbench {

class BestTimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0 || run.run_type == Run::RT_Aggregate) continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      const auto [it, added] = m_Time.emplace(run.benchmark_name(), seconds);
      if (!added) it->second = std::min(it->second, seconds);
    }
  }

 protected:
  // Seconds per iteration of the benchmark of that full name, 0 when it did
  // not run.
  double Time(const std::string& name) const {
    const auto it = m_Time.find(name);
    return it != m_Time.end() ? it->second : 0;
  }
  const std::map<std::string, double>& Times() const { return m_Time; }

 private:
  std::map<std::string, double> m_Time;
};

// The console table, and each run's bytes per second by "function" or
// "function/args": single runs, or the median of repetitions.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      const std::string& function = run.run_name.function_name;
      m_Rates[run.run_name.args.empty() ? function : function + "/" + run.run_name.args] = it->second.value;
    }
  }

 protected:
  // Bytes per second of that benchmark, 0 when it did not run.
  double Rate(const std::string& name) const {
    const auto it = m_Rates.find(name);
    return it != m_Rates.end() ? it->second : 0;
  }

 private:
  std::map<std::string, double> m_Rates;
};

// memcpy of bytes between two buffers touched once: the reference the
// frame-sized benchmarks are measured against.
inline void MemcpyBytes(benchmark::State& state, size_t bytes) {
  std::vector<uint8_t> source(std::max<size_t>(bytes, 1), 0x5A);
  std::vector<uint8_t> target(source.size(), 0);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), bytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// Seconds of a reference and of the work measured against it, timed in turn
// within each iteration, so that a machine whose load changes during the run
// moves both alike; the ratio is of their sums.
class Interleaved {
 public:
  template <typename Fn>
  double Time(const Fn& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  template <typename Reference, typename Work>
  void Turn(benchmark::State& state, const Reference& reference, const Work& work) {
    m_Reference += Time(reference);
    const double seconds = Time(work);
    m_Work += seconds;
    ++m_uiTurns;
    state.SetIterationTime(seconds);
  }
  // Reference seconds over work seconds: above 1 the work is faster.
  double Ratio() const { return m_Work > 0 ? m_Reference / m_Work : 0; }
  // Mean seconds of one turn's reference and work.
  double ReferenceSeconds() const { return m_uiTurns > 0 ? m_Reference / static_cast<double>(m_uiTurns) : 0; }
  double WorkSeconds() const { return m_uiTurns > 0 ? m_Work / static_cast<double>(m_uiTurns) : 0; }

 private:
  double m_Reference = 0;
  double m_Work = 0;
  uint64_t m_uiTurns = 0;
};

// The simulated bus's delivery of a frame alone: the copy into the host's
// buffer that the simulator makes for every frame it sends, without the
// library. copy(target, source, bytes) is the simulator's own: its bus copy
// (shared with its copier threads, up to eight) or a plain memcpy.
template <typename Copy>
class Delivery {
 public:
  Delivery(size_t bytes, Copy copy)
      : m_Source(std::max<size_t>(bytes, 1), 0x5A), m_Target(m_Source.size(), 0), m_uiBytes(bytes), m_Copy(copy) {}
  void operator()() {
    m_Copy(m_Target.data(), m_Source.data(), m_uiBytes);
    benchmark::ClobberMemory();
  }

 private:
  std::vector<uint8_t> m_Source;
  std::vector<uint8_t> m_Target;
  size_t m_uiBytes;
  Copy m_Copy;
};

inline auto BusDelivery(size_t bytes) {
  return Delivery(bytes, [](uint8_t* d, const uint8_t* s, size_t n) { kvrxsim::BusCopy(d, s, n); });
}
inline auto MemcpyDelivery(size_t bytes) {
  return Delivery(bytes, [](uint8_t* d, const uint8_t* s, size_t n) { std::memcpy(d, s, n); });
}

// Whole frames received one after another through the camera's Receive(),
// each timed in turn with the simulator's delivery of one frame alone, so that
// a changing load moves both alike; the time reported is the receive's
// (manual time) and turns keeps both. state.range(0), where the benchmark has
// one, sets the pattern phases first (1: every frame from one pixel buffer, as
// the delivery copies from one source).
template <typename Camera, typename Deliver>
void ReceiveFramesInTurn(benchmark::State& state, Camera& camera, Deliver& deliver, Interleaved& turns) {
  if (camera.FrameBytes() == 0) {
    state.SkipWithError("no camera");
    return;
  }
  if constexpr (requires { camera.SetPatternPhases(1u); }) {
    camera.SetPatternPhases(static_cast<uint32_t>(state.range(0)));
    for (int i = 0; i < 3; ++i) camera.Receive();  // frames queued with the other setting
  }
  for (auto _ : state) {
    bool bReceived = false;
    turns.Turn(
        state, [&] { deliver(); }, [&] { bReceived = camera.Receive(); });
    if (!bReceived) {
      state.SkipWithError("receive failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(camera.FrameBytes()));
}

// Receives of a camera on the simulated bus, each in turn with the bus's
// delivery alone; the turns are kept by state.range(0) (the pattern phases).
template <typename Camera>
void ReceiveBesideBusDelivery(benchmark::State& state, Camera& camera, std::map<int64_t, Interleaved>& kept) {
  auto deliver = BusDelivery(camera.FrameBytes());
  Interleaved turns;
  ReceiveFramesInTurn(state, camera, deliver, turns);
  kept[state.range(0)] = turns;
}

// The one line per ratio that scripts read (bench/ratios.sh):
//   RATIO <measure> <value> goal <goal> reference <what it is measured against>
// The goal is ">=x" (higher is better), "<=x" (lower is better) or "x..y".
inline void PrintRatio(const char* measure, double value, const char* goal, const char* reference) {
  std::printf("RATIO %s %.3f goal %s reference %s\n", measure, value, goal, reference);
}

// A receive's seconds per frame parted into the simulator's delivery (measured
// alone, in turn with it) and the library's own rest: its waits, hand-overs
// and any copy it makes. The ratio line is delivery over receive, 1 when the library adds
// nothing; a single-thread memcpy of the frame is printed beside it.
inline void PrintReceiveShares(const char* measure, size_t bytes, double receiveSeconds, double deliverySeconds,
                               double memcpySeconds, const char* reference) {
  const double library = receiveSeconds - deliverySeconds;
  std::printf(
      "%s: frame of %zu bytes, receive %.2f ms = simulator's delivery %.2f ms (measured alone) + library's own "
      "%.2f ms (%.0f%%); memcpy of the frame on one thread %.2f ms\n",
      measure, bytes, receiveSeconds * 1e3, deliverySeconds * 1e3, library * 1e3,
      receiveSeconds > 0 ? library / receiveSeconds * 100 : 0, memcpySeconds * 1e3);
  // Two measurements, each with its own noise: a share below 0 says the library adds nothing measurable.
  if (library < 0) std::printf("%s: the library's share is within the noise of the two measurements\n", measure);
  PrintRatio(measure, receiveSeconds > 0 ? deliverySeconds / receiveSeconds : 0, ">=0.90", reference);
}

inline int RunBenchmarks(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kvrxbench
