// One simulated USB camera on a bus of its own, opened through the C API, on
// a virtual clock. Tests drive it with KVRX entries and look at the camera
// side through its core and packet trace.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SimulatedUsb.h"
#include "kavrixcore.h"
#include "kvrxsim/kvrxsim.h"

class SimCamera {
 public:
  // list: one KVRX_SIMULATION entry, e.g. "usb:gsense400,fpga=12".
  explicit SimCamera(const std::string& list) {
    EXPECT_EQ(m_Usb.bus.LoadFromList(list, {}), 1u) << list;
    device_info_t records[4] = {};
    uint32_t count = 4;
    EXPECT_EQ(KVRXCam_GetCameraList(records, &count), 1) << list;
    EXPECT_EQ(KVRXCam_Open(&records[0], &m_iHandle), m_iHandle) << list;
    EXPECT_GE(m_iHandle, 0) << list;
    if (!m_Usb.bus.UsbDevices().empty()) m_pDevice = m_Usb.bus.UsbDevices().front();
  }
  ~SimCamera() { KVRXCam_Close(m_iHandle); }
  SimCamera(const SimCamera&) = delete;
  SimCamera& operator=(const SimCamera&) = delete;

  kvrx_handle_t Handle() const { return m_iHandle; }
  kvrxsim::CameraCore& Core() { return m_pDevice->Core(); }
  uint32_t Reg(uint8_t reg) { return Core().FpgaRegister(reg); }
  void ClearTrace() { m_pDevice->Trace().Clear(); }
  // FPGA register writes ([0x62, reg, ...]) sent since the trace was cleared.
  size_t WritesTo(uint8_t reg) {
    size_t n = 0;
    for (const auto& packet : m_pDevice->Trace().Commands()) {
      if (packet.size() == 6 && packet[0] == 0x62 && packet[1] == reg) ++n;
    }
    return n;
  }
  size_t FpgaWrites() {
    size_t n = 0;
    for (const auto& packet : m_pDevice->Trace().Commands()) {
      if (packet.size() == 6 && packet[0] == 0x62) ++n;
    }
    return n;
  }

 private:
  kvrx::test::SimulatedUsb m_Usb;
  std::shared_ptr<kvrxsim::SimUsbDevice> m_pDevice;
  kvrx_handle_t m_iHandle = -1;
};
