// Camera object: the sensor readout configuration (no behaviour in the base
// camera) and the frame size computed from a pixel size.
#include "CQORCamDevice.h"

// Shared bodies: no behaviour in the base camera (the Umbral model overrides
// the readout configuration).
int CQORCamDevice::GetSensorReadoutConfiguration(KVRXSENSREADCFG*) { return 0; }
int CQORCamDevice::SetSensorReadoutConfiguration(KVRXSENSREADCFG) { return 0; }

// ceil(bits x width x height / 8), the product taken modulo 2^32.
int CQORCamDevice::DoComputeFrameSizeFromPixelSize(uint32_t uiBitsPerPixel, uint32_t uiWidth, uint32_t uiHeight) {
  const uint32_t uiBits = uiBitsPerPixel * uiWidth * uiHeight;
  return static_cast<int>((static_cast<uint64_t>(uiBits) + 7) / 8);
}
