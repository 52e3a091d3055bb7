// A fixture with one simulated camera on the simulated bus, opened through the
// C API on the virtual clock; its command trace starts empty after the open.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "kavrixcore.h"
#include "kvrxsim/SimBus.h"
#include "kvrxsim/SimUsbDevice.h"
#include "usb/IUsbBus.h"
#include "usb/SimUsbBus.h"

class SimCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pClock = std::make_unique<kvrx::ScopedClock>(m_Clock);
    m_pUsbBus = std::make_unique<kvrx::usb::SimUsbBus>(m_SimBus);
    m_pScopedBus = std::make_unique<kvrx::usb::ScopedUsbBus>(m_pUsbBus.get());
  }
  void TearDown() override {
    if (m_iHandle >= 0) KVRXCam_Close(m_iHandle);
    m_pScopedBus.reset();
    m_pUsbBus.reset();
    m_SimBus.Clear();
    m_pClock.reset();
  }

  void PlugAndOpen(const std::string& simulation) {
    ASSERT_EQ(m_SimBus.LoadFromList(simulation, {}), 1u);
    m_pDevice = m_SimBus.UsbDevices().front();
    device_info_t list[2] = {};
    uint32_t uiCount = 2;
    ASSERT_EQ(KVRXCam_GetCameraList(list, &uiCount), 1);
    ASSERT_GE(KVRXCam_Open(&list[0], &m_iHandle), 0);
    m_pDevice->Trace().Clear();
  }
  kvrxsim::CameraCore& Core() { return m_pDevice->Core(); }
  std::vector<std::vector<uint8_t>> Sent() const { return m_pDevice->Trace().Commands(); }

  kvrx::VirtualClock m_Clock;
  std::unique_ptr<kvrx::ScopedClock> m_pClock;
  kvrxsim::SimBus m_SimBus;
  std::unique_ptr<kvrx::usb::SimUsbBus> m_pUsbBus;
  std::unique_ptr<kvrx::usb::ScopedUsbBus> m_pScopedBus;
  std::shared_ptr<kvrxsim::SimUsbDevice> m_pDevice;
  kvrx_handle_t m_iHandle = -1;
};
