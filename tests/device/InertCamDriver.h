// The parts of a stand-in transport that the camera object's tests leave
// alone: no image pipe, no streamer, no host-card status.
#pragma once

#include <cstdint>

#include "ICamDriverInterface.h"

class InertCamDriver : public ICamDriverInterface {
 public:
  int PrepareImageCapture() override { return 0; }
  int RecvImageData(uint8_t*, uint32_t*) override { return -1; }
  int ReservedOperation1() override { return 0; }
  int ReservedOperation2() override { return 0; }
  int StreamerRecvImageData(CStreamBuffer*, uint32_t*) override { return -1; }
  int StreamerReadControlRegister(uint32_t, uint32_t*) override { return -1; }
  int StreamerWriteControlRegister(uint32_t, uint32_t) override { return -1; }
  int GetHostInterfaceInfo(host_if_info*) override { return -1; }
  int GetHostStatus(uint32_t*, uint32_t*) override { return -1; }
};
