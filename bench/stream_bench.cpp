// Full-size GSENSE4040 frames streamed from one simulated camera, and from
// four at once, to folders on the local disk, as a ratio to the sequential
// write throughput of the same disk measured in the same run: as many threads
// as the stream has writers (four per camera) writing files of the same size
// in a plain loop, from resident huge-page buffers like the stream's pool.
// The camera runs with no exposure, so its frame period is the sensor's
// shortest; its delivery rate is reported, and the ratio is also given against
// the lower of that rate and the disk's. Each run is timed twice: until its
// last file is written (into the page cache, where the plain loop runs at
// memory speed while the stream must also carry every frame across the
// simulated bus), and until the filesystem has synced it, which is the disk's
// own throughput and the figure the goal is set for. The stream's frames are
// carried into its buffers by the simulated bus (the simulator's copy, on its
// own copier threads) before they are written, which the plain loop does not
// pay; a second plain loop that makes the same bus copy of each frame before
// writing it is the same work done plainly, and the written rate is given
// against it as well, so that the library's share stands apart from the
// simulator's. One warm-up round, then alternating repetitions; the figures
// are medians. Files are deleted after each run.
//
// A second benchmark streams a narrow GSENSE4040 window, which the camera
// sends as whole rows and the host cuts: its frame rate against the rate the
// modelled camera delivers frames at.
#include <benchmark/benchmark.h>

#include "BenchSmoke.h"
#include "BestTimes.h"
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TextConv.h"
#include "kavrixcore.h"
#include "kvrxsim/BusCopy.h"
#include "kvrxsim/CameraCore.h"
#include "kvrxsim/SimUsbDevice.h"
#include "kvrxsim/kvrxsim.h"
#include "usb/IUsbBus.h"
#include "usb/SimUsbBus.h"

namespace fs = std::filesystem;

namespace {

const uint32_t kFrames = kvrxbench::Smoke() ? 4 : 48;  // about 1.6 GB per run, over all cameras
constexpr int kWriters = 4;
const int kRepetitions = kvrxbench::Smoke() ? 1 : 5;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double LoadAverage() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// A resident buffer in huge pages, as the stream's pool has them.
class MappedBuffer {
 public:
  explicit MappedBuffer(size_t size) : m_uiSize(size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    ::madvise(p, size, MADV_HUGEPAGE);
    m_pData = static_cast<uint8_t*>(p);
    std::memset(m_pData, 0x5A, size);
  }
  ~MappedBuffer() {
    if (m_pData != nullptr) ::munmap(m_pData, m_uiSize);
  }
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  uint8_t* data() const { return m_pData; }

 private:
  size_t m_uiSize;
  uint8_t* m_pData = nullptr;
};

fs::path BenchRoot() {
  const char* env = std::getenv("KVRX_BENCH_DIR");
  fs::path root = env != nullptr ? fs::path(env) : fs::current_path() / "stream_bench_files";
  fs::create_directories(root);
  return root;
}

size_t Rounded(size_t n) { return (n + 15) & ~size_t{15}; }

// Seconds of a run: until the last file is written (in the page cache), and
// until the filesystem has it on the disk.
struct Seconds {
  double cached = -1;
  double synced = -1;
};

void SyncFilesystem(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

template <typename Clock>
Seconds Finish(const fs::path& dir, typename Clock::time_point t0) {
  Seconds s;
  s.cached = std::chrono::duration<double>(Clock::now() - t0).count();
  SyncFilesystem(dir);
  s.synced = std::chrono::duration<double>(Clock::now() - t0).count();
  return s;
}

// Seconds for threads (four per camera, as the stream's writers) to write
// count files of size bytes, round robin. With bDeliver each file's bytes are
// first put into its buffer by the simulated bus's copy (the one that fills
// the stream's buffers, on its own copier threads), so that the loop does the
// stream's work plainly: the frame carried into memory, then written.
Seconds PlainWrite(const fs::path& dir, size_t size, uint32_t count, int writers, bool bDeliver) {
  fs::create_directories(dir);
  std::vector<std::unique_ptr<MappedBuffer>> data;
  std::vector<std::unique_ptr<MappedBuffer>> sources;
  for (int w = 0; w < writers; ++w) {
    data.push_back(std::make_unique<MappedBuffer>(size));
    if (bDeliver) sources.push_back(std::make_unique<MappedBuffer>(size));
  }
  for (const auto& d : data) {
    if (d->data() == nullptr) return {};
  }
  for (const auto& d : sources) {
    if (d->data() == nullptr) return {};
  }
  std::atomic<uint32_t> next{0};
  SyncFilesystem(dir);  // nothing of an earlier run is still being written
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (uint32_t i = next++; i < count; i = next++) {
        char name[64];
        std::snprintf(name, sizeof(name), "/plain_%07u.wjd", i);
        if (bDeliver) kvrxsim::BusCopy(data[w]->data(), sources[w]->data(), size);
        const int fd = ::open((dir.string() + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        size_t done = 0;
        while (done < size) {
          const ssize_t n = ::write(fd, data[w]->data() + done, size - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        ::close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  return Finish<std::chrono::steady_clock>(dir, t0);
}

// The cameras stream at once, each into its own folder under the root.
class Cameras {
 public:
  explicit Cameras(int count) {
    std::string list;
    for (int i = 0; i < count; ++i)
      list += (i == 0 ? "" : ";") + std::string("usb:gsense4040:BENCH") + std::to_string(i);
    m_Sim.LoadFromList(list, {});
    for (const auto& device : m_Sim.UsbDevices()) device->Trace().SetEnabled(false);
    std::vector<device_info_t> records(static_cast<size_t>(count) + 1);
    uint32_t found = static_cast<uint32_t>(records.size());
    if (KVRXCam_GetCameraList(records.data(), &found) != count) return;
    for (int i = 0; i < count; ++i) {
      kvrx_handle_t handle = -1;
      KVRXCam_Open(&records[static_cast<size_t>(i)], &handle);
      if (handle < 0) return;
      m_Handles.push_back(handle);
    }
    const int size = KVRXFrame_ComputeFrameSize(m_Handles.front());
    m_uiFrameSize = size > 0 ? static_cast<uint32_t>(size) : 0;
  }
  ~Cameras() {
    for (const kvrx_handle_t handle : m_Handles) KVRXCam_Close(handle);
  }
  Cameras(const Cameras&) = delete;
  Cameras& operator=(const Cameras&) = delete;

  // A window the host cuts from the cameras' whole rows.
  bool SetWindow(uint32_t uiColumn, uint32_t uiRow, uint32_t uiWidth, uint32_t uiHeight) {
    for (const kvrx_handle_t handle : m_Handles) {
      if (KVRXFrame_SetImageArea(handle, uiColumn, uiRow, uiWidth, uiHeight) != 0) return false;
      const int size = KVRXFrame_ComputeFrameSize(handle);
      m_uiFrameSize = size > 0 ? static_cast<uint32_t>(size) : 0;
    }
    return m_uiFrameSize > 0;
  }
  bool SetExposure(uint64_t ullNs) {
    for (const kvrx_handle_t handle : m_Handles) {
      if (KVRXCtrl_SetExposure(handle, ullNs, 0, false) != 0) return false;
    }
    return true;
  }

  // From the start to the last frame of every camera written; frames
  // written and the receive rate, over all cameras.
  Seconds Stream(const fs::path& root, uint32_t frames, uint32_t* pWritten, double* pReceiveMBs) {
    *pWritten = 0;
    *pReceiveMBs = 0;
    const std::wstring wroot = kvrx::Utf8ToWide(root.string());
    for (const kvrx_handle_t handle : m_Handles) {
      if (KVRXFrame_StreamInitialize(handle, m_uiFrameSize, wroot.c_str(), L"bench") != 0) return {};
    }
    SyncFilesystem(root);
    const auto t0 = std::chrono::steady_clock::now();
    for (const kvrx_handle_t handle : m_Handles) {
      if (KVRXFrame_StreamStart(handle, frames, 0) != 0) return {};
    }
    for (const kvrx_handle_t handle : m_Handles) {
      kvrx_stream_stats_t s{};
      for (;;) {
        KVRXFrame_StreamGetStatistics(handle, &s);
        if (s.iStatus != 1 && s.uiDiskFramesWritten == s.uiNumFramesQueued) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      *pWritten += s.uiDiskFramesWritten;
      *pReceiveMBs += s.dblMBPerSec;
      m_dReceiveFps = s.dblFramesPerSec;
    }
    const Seconds seconds = Finish<std::chrono::steady_clock>(root, t0);
    for (const kvrx_handle_t handle : m_Handles) {
      KVRXFrame_StreamStop(handle);
      KVRXFrame_StreamDeinitialize(handle);
    }
    return seconds;
  }
  int Count() const { return static_cast<int>(m_Handles.size()); }
  // The last camera's receive rate of the last run, in frames per second.
  double ReceiveFps() const { return m_dReceiveFps; }
  uint32_t FrameSize() const { return m_uiFrameSize; }
  // The modelled camera's frame period: the longer of exposure and frame interval.
  double FramePeriodSeconds() {
    const auto timing = m_Sim.UsbDevices().front()->Core().ExposureTiming();
    return static_cast<double>(std::max(timing.exposureNs, timing.frameIntervalNs)) * 1e-9;
  }

 private:
  kvrxsim::SimBus m_Sim;
  kvrx::usb::SimUsbBus m_Bus{m_Sim};
  kvrx::usb::ScopedUsbBus m_ScopedBus{&m_Bus};
  std::vector<kvrx_handle_t> m_Handles;
  uint32_t m_uiFrameSize = 0;
  double m_dReceiveFps = 0;
};

// One camera, or four at once sharing the run's frames; the plain loop
// writes the same files with as many threads as the stream has writers.
void BM_StreamToDiskVsPlainWrite(benchmark::State& state) {
  Cameras cameras(static_cast<int>(state.range(0)));
  if (cameras.Count() != state.range(0) || cameras.FrameSize() == 0) {
    state.SkipWithError("no cameras");
    return;
  }
  const uint32_t perCamera = kFrames / static_cast<uint32_t>(cameras.Count());
  const uint32_t frames = perCamera * static_cast<uint32_t>(cameras.Count());
  const size_t fileBytes = Rounded(cameras.FrameSize());
  const fs::path root = BenchRoot();
  const double runMB = static_cast<double>(fileBytes) * frames / 1048576.0;
  std::vector<double> streamMBs;
  std::vector<double> plainMBs;
  std::vector<double> deliveredMBs;
  std::vector<double> streamSyncedMBs;
  std::vector<double> plainSyncedMBs;
  std::vector<double> receiveMBs;
  uint64_t lost = 0;
  const double loadBefore = LoadAverage();
  for (auto _ : state) {
    // Alternating, so that both see the same state of the disk's cache; the
    // first pair warms the page cache, the pool and the simulator up.
    for (int rep = 0; rep <= kRepetitions; ++rep) {
      fs::remove_all(root / "plain");
      const Seconds plainSeconds = PlainWrite(root / "plain", fileBytes, frames, kWriters * cameras.Count(), false);
      fs::remove_all(root / "plain");
      const Seconds deliveredSeconds = PlainWrite(root / "plain", fileBytes, frames, kWriters * cameras.Count(), true);
      fs::remove_all(root / "plain");
      uint32_t written = 0;
      double receive = 0;
      const Seconds streamSeconds = cameras.Stream(root, perCamera, &written, &receive);
      for (const auto& e : fs::directory_iterator(root)) {
        if (e.path().filename() != "plain") fs::remove_all(e.path());
      }
      if (streamSeconds.synced <= 0 || plainSeconds.synced <= 0 || deliveredSeconds.synced <= 0) {
        state.SkipWithError("set-up failed");
        return;
      }
      lost += frames - written;
      if (rep == 0) continue;
      plainMBs.push_back(runMB / plainSeconds.cached);
      deliveredMBs.push_back(runMB / deliveredSeconds.cached);
      streamMBs.push_back(runMB / streamSeconds.cached);
      plainSyncedMBs.push_back(runMB / plainSeconds.synced);
      streamSyncedMBs.push_back(runMB / streamSeconds.synced);
      receiveMBs.push_back(receive);
    }
  }
  const double period = cameras.FramePeriodSeconds();
  const double cameraMBs =
      period > 0 ? static_cast<double>(cameras.FrameSize()) * cameras.Count() / 1048576.0 / period : 0;
  const std::string tag = cameras.Count() == 1 ? "" : std::to_string(cameras.Count()) + "_cameras_";
  std::printf(
      "%d camera(s): load average %.2f before, %.2f after; %d repetitions of %u frames after one warm-up, medians\n",
      cameras.Count(), loadBefore, LoadAverage(), kRepetitions, frames);
  std::printf("camera frame period %.3f ms: the cameras can deliver %.0f MB/s; receive rate %.0f MB/s\n", period * 1e3,
              cameraMBs, Median(receiveMBs));
  // Written: the last file is in the page cache. Synced: the filesystem has
  // it on the disk, which is the disk's own throughput.
  auto report = [&](const char* what, const char* key, const std::vector<double>& s, const std::vector<double>& p) {
    const double stream = Median(s);
    const double plain = Median(p);
    const double comparable = cameraMBs > 0 ? std::min(cameraMBs, plain) : plain;
    state.counters[std::string(key) + "_stream_MBps"] = stream;
    state.counters[std::string(key) + "_plain_MBps"] = plain;
    state.counters[std::string(key) + "_ratio"] = stream / comparable;
    std::printf("%s: stream %.0f MB/s, plain write %.0f MB/s (%d threads), ratio %.3f, to min(camera, plain) %.3f\n",
                what, stream, plain, kWriters * cameras.Count(), stream / plain, stream / comparable);
    kvrxbench::PrintRatio(("stream_" + tag + key).c_str(), stream / comparable,
                          std::string(key) == "synced" ? ">=1.00" : ">=0.80",
                          "plain_write_of_the_same_files_on_as_many_threads_(or_the_camera_rate_when_lower)");
  };
  report("written", "written", streamMBs, plainMBs);
  {
    // The same files carried by the simulated bus and then written plainly:
    // the stream's own work without the library's share of it.
    const double stream = Median(streamMBs);
    const double delivered = Median(deliveredMBs);
    state.counters["written_delivered_plain_MBps"] = delivered;
    std::printf(
        "written, against the bus's copy of each frame then a plain write (%d threads): %.0f MB/s, ratio %.3f\n",
        kWriters * cameras.Count(), delivered, stream / delivered);
    kvrxbench::PrintRatio(("stream_" + tag + "written_vs_delivered").c_str(), stream / delivered, ">=0.80",
                          "bus_copy_then_plain_write_of_the_same_files_on_as_many_threads");
  }
  report("synced", "synced", streamSyncedMBs, plainSyncedMBs);
  state.counters["frame_MB"] = static_cast<double>(fileBytes) / 1048576.0;
  state.counters["camera_MBps"] = cameraMBs;
  state.counters["frames_lost"] = static_cast<double>(lost);
  std::printf("frames lost %llu\n", static_cast<unsigned long long>(lost));
}
BENCHMARK(BM_StreamToDiskVsPlainWrite)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 256-column window of 512 rows: the camera sends 4096 columns of each row
// and the stream cuts them. The exposure is the window's readout time (512
// rows of 10 us), the sensor's shortest frame period for it. Keeping up means
// the stream's frame rate, from its start to its last file written, equals
// the camera's: the receive rate (the stream's intake, held back through its
// buffers when the writers fall behind) to the camera's is the ratio, 1 when
// it keeps up; the rate to the last file written is also given, which adds
// the start and the writing of the last frames to the run.
void BM_NarrowWindowStreamVsCameraRate(benchmark::State& state) {
  const uint32_t uiFrames = kvrxbench::Smoke() ? 8 : 400;
  Cameras camera(1);
  if (camera.Count() != 1 || !camera.SetWindow(1024, 0, 256, 512) || !camera.SetExposure(512 * 10000ull)) {
    state.SkipWithError("window refused");
    return;
  }
  const fs::path root = BenchRoot();
  std::vector<double> streamFps;
  std::vector<double> receiveFps;
  uint64_t lost = 0;
  for (auto _ : state) {
    for (int rep = 0; rep <= kRepetitions; ++rep) {
      uint32_t written = 0;
      double receiveMBs = 0;
      const Seconds seconds = camera.Stream(root, uiFrames, &written, &receiveMBs);
      for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
      if (seconds.cached <= 0) {
        state.SkipWithError("stream failed");
        return;
      }
      lost += uiFrames - written;
      if (rep == 0) continue;
      streamFps.push_back(uiFrames / seconds.cached);
      receiveFps.push_back(camera.ReceiveFps());
    }
  }
  const double period = camera.FramePeriodSeconds();
  const double cameraFps = period > 0 ? 1.0 / period : 0;
  const double stream = Median(streamFps);
  state.counters["camera_fps"] = cameraFps;
  state.counters["stream_fps"] = stream;
  state.counters["receive_fps"] = Median(receiveFps);
  const double receive = Median(receiveFps);
  state.counters["ratio"] = cameraFps > 0 ? receive / cameraFps : 0;
  state.counters["written_ratio"] = cameraFps > 0 ? stream / cameraFps : 0;
  state.counters["frames_lost"] = static_cast<double>(lost);
  std::printf(
      "window 256 x 512 of 4096 columns, %u frames of %u bytes: camera %.0f frames/s, received %.0f frames/s, "
      "ratio %.3f; to the last file written %.0f frames/s, ratio %.3f; frames lost %llu\n",
      uiFrames, camera.FrameSize(), cameraFps, receive, cameraFps > 0 ? receive / cameraFps : 0, stream,
      cameraFps > 0 ? stream / cameraFps : 0, static_cast<unsigned long long>(lost));
  // The stream's intake against the camera; the smoke form's few frames are too few to hold the goal.
  kvrxbench::PrintRatio("stream_narrow_window_receive", cameraFps > 0 ? receive / cameraFps : 0, ">=0.95",
                        "the_modelled_camera_frame_rate_for_the_window");
}
BENCHMARK(BM_NarrowWindowStreamVsCameraRate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
