// Camera object: operations whose behaviour arrives with later parts of the
// library. Each group answers -1 (not available) until its code replaces it;
// the operations with a defined answer of their own are listed first.
#include "CQORCamDevice.h"

// Shared bodies: no behaviour in the base camera (the Umbral model overrides
// the readout configuration).
int CQORCamDevice::GetSensorReadoutConfiguration(KVRXSENSREADCFG*) { return 0; }
int CQORCamDevice::SetSensorReadoutConfiguration(KVRXSENSREADCFG) { return 0; }

// These cameras have no flat-field correction.
int CQORCamDevice::GetCameraFlatFieldCorrection(bool* pEnable) {
  if (pEnable != nullptr) *pEnable = false;
  return 0;
}
int CQORCamDevice::SetCameraFlatFieldCorrection(bool bEnable) { return bEnable ? -1 : 0; }

// No gain tables exist yet: 0 entries for a valid table.
uint32_t CQORCamDevice::GetGainSettingsNum(KVRXGAINTABLE eTable) {
  return static_cast<uint32_t>(eTable) > 1 ? 0xFFFFFFFF : 0;
}

// No image facade exists yet.
int CQORCamDevice::AlgoMergeImage(uint8_t*, uint32_t, unpacked_images_t*, unpacked_stats_t*) { return -1; }

// ceil(bits x width x height / 8), the product taken modulo 2^32.
int CQORCamDevice::DoComputeFrameSizeFromPixelSize(uint32_t uiBitsPerPixel, uint32_t uiWidth, uint32_t uiHeight) {
  const uint32_t uiBits = uiBitsPerPixel * uiWidth * uiHeight;
  return static_cast<int>((static_cast<uint64_t>(uiBits) + 7) / 8);
}

// ---- Pixel format, scan direction, test image and tracking area
int CQORCamDevice::GetPixelFormat(KVRX_PIXEL_FORMAT*, uint32_t*) { return -1; }
int CQORCamDevice::GetScanDirection(bool*, bool*) { return -1; }
int CQORCamDevice::GetSupportedPixelFormats(KVRX_PIXEL_FORMAT*, uint32_t*) { return -1; }
int CQORCamDevice::GetTestImageEnable(bool*, KVRXTESTIMAGETYPE*) { return -1; }
int CQORCamDevice::SetPixelFormat(KVRX_PIXEL_FORMAT, uint32_t) { return -1; }
int CQORCamDevice::SetScanDirection(bool, bool) { return -1; }
int CQORCamDevice::SetTestImageEnable(bool, KVRXTESTIMAGETYPE) { return -1; }
int CQORCamDevice::SetTrackingArea(uint32_t, uint32_t) { return -1; }
int CQORCamDevice::SetTrackingAreaEnable(uint32_t) { return -1; }

// ---- Gain, HDR and black level
int CQORCamDevice::GetBlackLevelAdjust(KVRXBLACKADJUSTCHAN, uint32_t*) { return -1; }
int CQORCamDevice::GetBlackSunAdjust(KVRXBLACKADJUSTCHAN, uint32_t*) { return -1; }
int CQORCamDevice::GetElectricallyBlackPixelEnable(bool*) { return -1; }
int CQORCamDevice::GetGainIndex(KVRXGAINTABLE, uint32_t*) { return -1; }
int CQORCamDevice::GetGainTable(KVRXGAINTABLE, gain_value_t*, uint32_t*) { return -1; }
int CQORCamDevice::GetHDREnable(KVRXHDR*) { return -1; }
int CQORCamDevice::GetHighGainOnlyMode(bool*) { return -1; }
int CQORCamDevice::GetSamplesPerPixel(KVRXCMS*) { return -1; }
int CQORCamDevice::SetAnalogGain(int) { return -1; }
int CQORCamDevice::SetBlackLevelAdjust(KVRXBLACKADJUSTCHAN, uint32_t) { return -1; }
int CQORCamDevice::SetBlackSunAdjust(KVRXBLACKADJUSTCHAN, uint32_t) { return -1; }
int CQORCamDevice::SetElectricallyBlackPixelEnable(bool) { return -1; }
int CQORCamDevice::SetGainIndex(KVRXGAINTABLE, uint32_t) { return -1; }
int CQORCamDevice::SetHDREnable(KVRXHDR) { return -1; }
int CQORCamDevice::SetHighGainOnlyMode(bool) { return -1; }
int CQORCamDevice::SetSamplesPerPixel(KVRXCMS) { return -1; }

// ---- Non-volatile storage
int CQORCamDevice::ReadNVData(uint32_t, uint8_t*, uint32_t) { return -1; }
int CQORCamDevice::SaveNVData(uint32_t, uint8_t*, uint32_t) { return -1; }

// ---- Stacking and streaming
int CQORCamDevice::StackerInitialize() { return -1; }
int CQORCamDevice::StackerNextFrame(uint8_t*, uint32_t) { return -1; }
int CQORCamDevice::StackerFinish(uint16_t**, uint16_t**, uint32_t*, uint8_t**, uint32_t*) { return -1; }
int CQORCamDevice::StackerDeinitialize() { return -1; }
int CQORCamDevice::StreamerCaptureStart(uint32_t, uint64_t) { return -1; }
int CQORCamDevice::StreamerCaptureStop() { return -1; }
int CQORCamDevice::StreamerInitialize(uint32_t, const wchar_t*, const wchar_t*) { return -1; }
int CQORCamDevice::StreamerDeInitialize() { return -1; }
int CQORCamDevice::StreamerGetStatistics(kvrx_stream_stats_t*) { return -1; }
int CQORCamDevice::StreamerReadControlRegister(uint32_t, uint32_t*) { return -1; }
int CQORCamDevice::StreamerGetPreviewImage(uint8_t*, uint32_t*, kvrx_stream_preview_info_t*, uint32_t) { return -1; }
