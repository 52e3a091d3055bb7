// Camera object: the merge controls. Every setting reaches the camera's image
// facade, which merges in software; a fibre camera's host card merges too.
#include "CAlgo.h"
#include "CQORCamDevice.h"

// No lock: a frame is merged while commands run, and only the facade is used.
int CQORCamDevice::AlgoMergeImage(uint8_t* pFrame, uint32_t uiSize, unpacked_images_t* pImages,
                                  unpacked_stats_t* pStats) {
  if (!m_pAlgo) return -1;
  return m_pAlgo->MergeImage(pFrame, uiSize, pImages, pStats);
}

// These cameras have no flat-field correction.
int CQORCamDevice::GetCameraFlatFieldCorrection(bool* pEnable) {
  if (pEnable != nullptr) *pEnable = false;
  return 0;
}
int CQORCamDevice::SetCameraFlatFieldCorrection(bool bEnable) { return bEnable ? -1 : 0; }
