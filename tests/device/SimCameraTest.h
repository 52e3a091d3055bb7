// A fixture with one simulated camera on the simulated bus, opened through the
// C API on the virtual clock; its command trace starts empty after the open.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SimulatedUsb.h"
#include "kavrixcore.h"
#include "kvrxsim/SimUsbDevice.h"

class SimCameraTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (m_iHandle >= 0) KVRXCam_Close(m_iHandle);
  }

  void PlugAndOpen(const std::string& simulation) {
    ASSERT_EQ(m_Usb.bus.LoadFromList(simulation, {}), 1u);
    m_pDevice = m_Usb.bus.UsbDevices().front();
    device_info_t list[2] = {};
    uint32_t uiCount = 2;
    ASSERT_EQ(KVRXCam_GetCameraList(list, &uiCount), 1);
    ASSERT_GE(KVRXCam_Open(&list[0], &m_iHandle), 0);
    m_pDevice->Trace().Clear();
  }
  kvrxsim::CameraCore& Core() { return m_pDevice->Core(); }
  std::vector<std::vector<uint8_t>> Sent() const { return m_pDevice->Trace().Commands(); }

  kvrx::test::SimulatedUsb m_Usb;
  std::shared_ptr<kvrxsim::SimUsbDevice> m_pDevice;
  kvrx_handle_t m_iHandle = -1;
};
