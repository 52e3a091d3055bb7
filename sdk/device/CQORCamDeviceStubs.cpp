// Camera object: operations whose behaviour arrives with later parts of the
// library. Each group answers -1 (not available) until its code replaces it;
// the operations with a defined answer of their own are listed first.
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
