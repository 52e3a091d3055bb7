// Two simulated VQ cameras on the simulated bus, reached through the KVRX
// API, on the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "kavrixcore.h"
#include "kvrxsim/SimBus.h"
#include "kvrxsim/SimVqCamera.h"
#include "pxl/PxLAPI40.h"

namespace vqtest {

class VqCameraTest : public ::testing::Test {
 protected:
  static constexpr const char* kTwoCameras = "vq:imx183:SB183A,module=1234;vq:imx420:SB420B,module=5678";

  void SetUp() override { Load(kTwoCameras); }
  void TearDown() override {
    for (kvrx_handle_t h : m_handles) KVRXCam_Close(h);
    Bus().Clear();
    Bus().SetLogHook({});
  }
  void Load(const char* list) {
    m_clock.SetRealWaitSlice(kWaitSlice);
    uint32_t n = 0;
    PxLGetNumberCamerasEx(&n);
    Bus().Clear();
    Bus().SetLogHook([](const std::string&) {});
    ASSERT_GT(Bus().LoadFromList(list, {}), 0u);
    m_cameras = Bus().VqCameras();
  }
  static kvrxsim::SimBus& Bus() { return kvrxsim::SimBus::Instance(); }

  std::vector<device_info_t> List() {
    std::vector<device_info_t> list(8);
    uint32_t count = 8;
    EXPECT_GE(KVRXCam_GetCameraList(list.data(), &count), 0);
    list.resize(count);
    return list;
  }
  // Opens the listed camera whose serial ends with the module's; -1 when none.
  kvrx_handle_t Open(size_t index) {
    std::vector<device_info_t> list = List();
    if (index >= list.size()) return -1;
    kvrx_handle_t h = -1;
    EXPECT_GE(KVRXCam_Open(&list[index], &h), 0);
    if (h >= 0) m_handles.push_back(h);
    return h;
  }
  void Close(kvrx_handle_t h) {
    KVRXCam_Close(h);
    std::erase(m_handles, h);
  }
  // The library's bounded waits for its own threads (a stop's, a close's) end
  // as soon as the threads do; under the fixture's short real slice a loaded
  // machine's late turn reads as the whole bound. While one lives, the clock
  // gives such waits a slice a loaded machine can meet.
  class PatientWaits {
   public:
    explicit PatientWaits(kvrx::VirtualClock& clock) : m_clock(clock) {
      m_clock.SetRealWaitSlice(std::chrono::milliseconds(250));
    }
    ~PatientWaits() { m_clock.SetRealWaitSlice(kWaitSlice); }
    PatientWaits(const PatientWaits&) = delete;
    PatientWaits& operator=(const PatientWaits&) = delete;

   private:
    kvrx::VirtualClock& m_clock;
  };
  static constexpr std::chrono::milliseconds kWaitSlice{2};

  kvrx::VirtualClock m_clock;
  kvrx::ScopedClock m_scoped{m_clock};
  std::vector<std::shared_ptr<kvrxsim::SimVqCamera>> m_cameras;
  std::vector<kvrx_handle_t> m_handles;
};

}  // namespace vqtest
