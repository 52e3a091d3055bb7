// Full-size GSENSE4040 frames streamed from the simulated camera to a folder
// on the local disk, as a ratio to the sequential write throughput of the same
// disk measured in the same run: four threads writing files of the same size
// in a plain loop. The camera runs with no exposure, so the stream is as fast
// as the receive and the writers let it be. Files are deleted after each run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "TextConv.h"
#include "kavrixcore.h"
#include "kvrxsim/kvrxsim.h"
#include "usb/IUsbBus.h"
#include "usb/SimUsbBus.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFrames = 48;  // about 2.4 GB per run
constexpr int kWriters = 4;

fs::path BenchRoot() {
  const char* env = std::getenv("KVRX_BENCH_DIR");
  fs::path root = env != nullptr ? fs::path(env) : fs::current_path() / "stream_bench_files";
  fs::create_directories(root);
  return root;
}

size_t Rounded(size_t n) { return (n + 15) & ~size_t{15}; }

// Seconds for four threads to write count files of size bytes, round robin.
double PlainWrite(const fs::path& dir, size_t size, uint32_t count) {
  fs::create_directories(dir);
  std::vector<std::vector<uint8_t>> data(kWriters, std::vector<uint8_t>(size, 0x5A));
  std::atomic<uint32_t> next{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (uint32_t i = next++; i < count; i = next++) {
        char name[64];
        std::snprintf(name, sizeof(name), "/plain_%07u.wjd", i);
        const int fd = ::open((dir.string() + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        size_t done = 0;
        while (done < size) {
          const ssize_t n = ::write(fd, data[w].data() + done, size - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        ::close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class Camera {
 public:
  Camera() {
    m_Sim.LoadFromList("usb:gsense4040:BENCH", {});
    m_Sim.UsbDevices().front()->Trace().SetEnabled(false);
    device_info_t records[2] = {};
    uint32_t count = 2;
    if (KVRXCam_GetCameraList(records, &count) == 1) KVRXCam_Open(&records[0], &m_iHandle);
    const int size = KVRXFrame_ComputeFrameSize(m_iHandle);
    m_uiFrameSize = size > 0 ? static_cast<uint32_t>(size) : 0;
  }
  ~Camera() { KVRXCam_Close(m_iHandle); }
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // Seconds from the start to the last frame written; the statistics at the end.
  double Stream(const fs::path& root, kvrx_stream_stats_t* pStats) {
    const std::wstring wroot = kvrx::Utf8ToWide(root.string());
    if (KVRXFrame_StreamInitialize(m_iHandle, m_uiFrameSize, wroot.c_str(), L"bench") != 0) return -1;
    const auto t0 = std::chrono::steady_clock::now();
    if (KVRXFrame_StreamStart(m_iHandle, kFrames, 0) != 0) return -1;
    kvrx_stream_stats_t s{};
    for (;;) {
      KVRXFrame_StreamGetStatistics(m_iHandle, &s);
      if (s.iStatus != 1 && s.uiDiskFramesWritten == s.uiNumFramesQueued) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    KVRXFrame_StreamStop(m_iHandle);
    KVRXFrame_StreamDeinitialize(m_iHandle);
    *pStats = s;
    return seconds;
  }
  uint32_t FrameSize() const { return m_uiFrameSize; }

 private:
  kvrxsim::SimBus m_Sim;
  kvrx::usb::SimUsbBus m_Bus{m_Sim};
  kvrx::usb::ScopedUsbBus m_ScopedBus{&m_Bus};
  kvrx_handle_t m_iHandle = -1;
  uint32_t m_uiFrameSize = 0;
};

void BM_StreamToDiskVsPlainWrite(benchmark::State& state) {
  Camera camera;
  const size_t fileBytes = Rounded(camera.FrameSize());
  const fs::path root = BenchRoot();
  double streamSeconds = 0;
  double plainSeconds = 0;
  uint64_t lost = 0;
  for (auto _ : state) {
    // Alternating, so that both see the same state of the disk's cache.
    fs::remove_all(root / "plain");
    plainSeconds += PlainWrite(root / "plain", fileBytes, kFrames);
    fs::remove_all(root / "plain");
    kvrx_stream_stats_t s{};
    const double t = camera.Stream(root, &s);
    if (t < 0) {
      state.SkipWithError("stream set-up failed");
      break;
    }
    streamSeconds += t;
    lost += kFrames - s.uiDiskFramesWritten;
    for (const auto& e : fs::directory_iterator(root)) {
      if (e.path().filename() != "plain") fs::remove_all(e.path());
    }
  }
  const double bytes = static_cast<double>(fileBytes) * kFrames * static_cast<double>(state.iterations());
  const double streamMBs = bytes / 1048576.0 / streamSeconds;
  const double plainMBs = bytes / 1048576.0 / plainSeconds;
  state.counters["frame_MB"] = static_cast<double>(fileBytes) / 1048576.0;
  state.counters["stream_MBps"] = streamMBs;
  state.counters["plain_write_MBps"] = plainMBs;
  state.counters["ratio"] = streamMBs / plainMBs;
  state.counters["frames_lost"] = static_cast<double>(lost);
  std::printf("stream %.0f MB/s, plain four-thread write %.0f MB/s, ratio %.3f, frames lost %llu\n", streamMBs,
              plainMBs, streamMBs / plainMBs, static_cast<unsigned long long>(lost));
}
BENCHMARK(BM_StreamToDiskVsPlainWrite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
