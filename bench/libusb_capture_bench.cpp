// Full-resolution GSENSE4040 frames received through the real libusb: the
// simulated camera sits behind an emulated usbfs node (umockdev), so the
// receive runs the SDK's libusb backend, libusb's URB handling and the
// emulated node. Reported as a ratio to memcpy of the same bytes in the same
// run, beside capture_bench's figure for the simulated bus. Runs only under
// umockdev-wrapper.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "BenchSmoke.h"
#include "BestTimes.h"
#include "UsbfsTestbed.h"
#include "kavrixcore.h"
#include "kvrxsim/SimBus.h"

namespace {

// What an application passes.
constexpr uint32_t kReceiveTimeoutMs = 6000;

class Camera {
 public:
  Camera() {
    unsetenv("KVRX_SIMULATION");
    if (m_Bus.LoadFromList("usb:gsense4040:ULIBUSB", {}) != 1) return;
    m_pDevice = m_Bus.UsbDevices().front();
    m_pDevice->Trace().SetEnabled(false);
    m_pBed = std::make_unique<kvrxtest::UsbfsTestbed>(m_pDevice);
    if (!m_pBed->Ready()) return;
    device_info_t list[2] = {};
    uint32_t count = 2;
    if (KVRXCam_GetCameraList(list, &count) < 0 || count != 1 || KVRXCam_Open(&list[0], &m_iHandle) < 0) return;
    // A smoke run takes a small window; a measurement the whole sensor.
    if (kvrxbench::Smoke()) KVRXFrame_SetImageArea(m_iHandle, 0, 0, 256, 128);
    KVRXCtrl_SetExposure(m_iHandle, 0, 0, true);
    const int size = KVRXFrame_ComputeFrameSize(m_iHandle);
    if (size <= 0 || KVRXFrame_CaptureStart(m_iHandle, 0) != 0) return;
    m_Frame.assign(static_cast<size_t>(size), 0);
    for (int i = 0; i < 2; ++i) Receive();  // each pattern phase packed once
  }
  ~Camera() {
    if (m_iHandle >= 0) {
      KVRXFrame_CaptureAbort(m_iHandle);
      KVRXCam_Close(m_iHandle);
    }
  }
  bool Receive() {
    uint32_t length = static_cast<uint32_t>(m_Frame.size());
    return KVRXFrame_GetVideoFrame(m_iHandle, m_Frame.data(), &length, kReceiveTimeoutMs) ==
           static_cast<int>(m_Frame.size());
  }
  size_t FrameBytes() const { return m_Frame.size(); }

 private:
  kvrxsim::SimBus m_Bus;
  std::shared_ptr<kvrxsim::SimUsbDevice> m_pDevice;
  std::unique_ptr<kvrxtest::UsbfsTestbed> m_pBed;
  kvrx_handle_t m_iHandle = -1;
  std::vector<uint8_t> m_Frame;
};

std::unique_ptr<Camera> g_pCamera;

Camera& TheCamera() {
  if (!g_pCamera) g_pCamera = std::make_unique<Camera>();
  return *g_pCamera;
}

void BM_MemcpyFrame(benchmark::State& state) { kvrxbench::MemcpyBytes(state, TheCamera().FrameBytes()); }

void BM_ReceiveFrameLibusb(benchmark::State& state) {
  Camera& camera = TheCamera();
  if (camera.FrameBytes() == 0) {
    state.SkipWithError("no camera behind the emulated node (run under umockdev-wrapper)");
    return;
  }
  for (auto _ : state) {
    if (!camera.Receive()) {
      state.SkipWithError("receive failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(camera.FrameBytes()));
}

BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReceiveFrameLibusb)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      if (run.run_name.function_name == "BM_MemcpyFrame") m_Copy = it->second.value;
      if (run.run_name.function_name == "BM_ReceiveFrameLibusb") m_Receive = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (m_Copy > 0 && m_Receive > 0) {
      std::printf("frame of %zu bytes through the real libusb: memcpy %.0f MB/s, receive %.0f MB/s, ratio %.2f\n",
                  TheCamera().FrameBytes(), m_Copy / 1e6, m_Receive / 1e6, m_Receive / m_Copy);
      kvrxbench::PrintRatio("libusb_receive", m_Receive / m_Copy, ">=0.90",
                            "memcpy_of_the_frame_1_thread_(simulator_included)");
    }
  }

 private:
  double m_Copy = 0;
  double m_Receive = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g_pCamera.reset();
  return 0;
}
