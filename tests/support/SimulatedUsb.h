// The simulated USB bus on the virtual clock: cameras loaded into `bus` are
// the ones the library lists and opens, and every wait of the library and of
// the simulated cameras runs on `clock`. Both are installed for its lifetime.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Clock.h"
#include "kavrixcore.h"
#include "kvrxsim/SimBus.h"
#include "usb/IUsbBus.h"
#include "usb/SimUsbBus.h"

namespace kvrx::test {

// Members in the order they depend on each other: the clock outlives the bus
// and the bus outlives its use by the library.
struct SimulatedUsb {
  SimulatedUsb() = default;
  SimulatedUsb(const SimulatedUsb&) = delete;
  SimulatedUsb& operator=(const SimulatedUsb&) = delete;

  kvrx::VirtualClock clock;
  kvrx::ScopedClock useClock{clock};
  kvrxsim::SimBus bus;
  kvrx::usb::SimUsbBus usb{bus};
  kvrx::usb::ScopedUsbBus useBus{&usb};
};

// The record of the listed camera with this serial number, false when none is listed.
inline bool FindCamera(const std::wstring& serial, device_info_t* pInfo) {
  device_info_t list[8];
  uint32_t count = 8;
  if (KVRXCam_GetCameraList(list, &count) < 0) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (serial != list[i].cSerialNo) continue;
    *pInfo = list[i];
    return true;
  }
  return false;
}

// Lists the cameras, expecting just one, and opens it: its handle, or -1.
inline kvrx_handle_t OpenOnlyCamera() {
  device_info_t info{};
  uint32_t count = 1;
  const int iListed = KVRXCam_GetCameraList(&info, &count);
  EXPECT_EQ(iListed, 1);
  kvrx_handle_t iHandle = -1;
  if (iListed == 1) {
    EXPECT_GE(KVRXCam_Open(&info, &iHandle), 0);
  }
  return iHandle;
}

}  // namespace kvrx::test
