// One simulated USB camera opened through the C API for a benchmark: the
// simulated bus, the USB layer over it and the handle, kept for the whole run.
#pragma once

#include <cstdint>
#include <vector>

#include "kavrixcore.h"
#include "kvrxsim/kvrxsim.h"
#include "usb/IUsbBus.h"
#include "usb/SimUsbBus.h"

namespace kvrxbench {

class SimCamera {
 public:
  // entry: a KVRX_SIMULATION entry of one camera, e.g. "usb:gsense4040:BENCH".
  explicit SimCamera(const char* entry) {
    m_Sim.LoadFromList(entry, {});
    m_Sim.UsbDevices().front()->Trace().SetEnabled(false);
    device_info_t records[2] = {};
    uint32_t count = 2;
    if (KVRXCam_GetCameraList(records, &count) == 1) KVRXCam_Open(&records[0], &m_iHandle);
  }
  ~SimCamera() {
    KVRXFrame_CaptureAbort(m_iHandle);
    KVRXCam_Close(m_iHandle);
  }
  SimCamera(const SimCamera&) = delete;
  SimCamera& operator=(const SimCamera&) = delete;

  kvrx_handle_t Handle() const { return m_iHandle; }
  // The frame buffer sized for the current settings; false when the camera
  // gives no size.
  bool SizeFrame() {
    const int size = KVRXFrame_ComputeFrameSize(m_iHandle);
    m_Frame.assign(size > 0 ? static_cast<size_t>(size) : 0, 0);
    return size > 0;
  }
  void SetPatternPhases(uint32_t phases) { m_Sim.UsbDevices().front()->Core().Frames().SetPatternPhases(phases); }
  std::vector<uint8_t>& Frame() { return m_Frame; }
  size_t FrameBytes() const { return m_Frame.size(); }

 private:
  kvrxsim::SimBus m_Sim;
  kvrx::usb::SimUsbBus m_Bus{m_Sim};
  kvrx::usb::ScopedUsbBus m_ScopedBus{&m_Bus};
  kvrx_handle_t m_iHandle = -1;
  std::vector<uint8_t> m_Frame;
};

}  // namespace kvrxbench
