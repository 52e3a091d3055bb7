// A fixture of simulated USB cameras on the virtual clock, opened through the
// engineering entries by serial number and closed after each test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimulatedUsb.h"
#include "TestFiles.h"
#include "kavrixcore.h"
#include "kvrxsim/CameraCore.h"
#include "kvrxsim/SimUsbDevice.h"
#include "qeltkit.h"

class QeltCameraTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int h : m_Open) KVRXCam_Close(h);
  }

  // Opens the listed camera of this serial number: its handle, or -1.
  int OpenSerial(const std::wstring& serial) {
    device_info_t info{};
    if (!kvrx::test::FindCamera(serial, &info)) return -1;
    int h = -1;
    EXPECT_GE(QELTCam_Open(&info, &h), 0);
    if (h >= 0) m_Open.push_back(h);
    return h;
  }
  // The camera plugged last.
  kvrxsim::SimUsbDevice& Sim() { return *m_Usb.bus.UsbDevices().back(); }
  kvrxsim::CameraCore& Core() { return Sim().Core(); }

  kvrx::test::SimulatedUsb m_Usb;
  kvrx::test::TempDir m_Dir;
  std::vector<int> m_Open;
};
