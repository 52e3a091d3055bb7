// Camera object: the merge controls. Every setting reaches the camera's image
// facade, which merges in software; a fibre camera's host card merges too.
#include <memory>
#include <new>

#include "CAlgo.h"
#include "CQORCamDevice.h"
#include "DeviceHelpers.h"
#include "HWMergeReferenceFrames.h"
#include "ICamDriverInterface.h"
#include "Log.h"

namespace {

// Host cards merge in hardware from this FPGA version on.
constexpr uint32_t kHostMergeVersion = 0x2000000;
// The card's merge control register and its bit for HDR frames, which the
// enables themselves do not carry.
constexpr uint32_t kHostMergeControlReg = 0x1038;
constexpr uint32_t kMergeHDRFrames = 0x20;

bool IsFibre(ICamDriverInterface* pDriver) {
  return pDriver != nullptr && pDriver->GetConnectionType() == KVRX_CONNECTION_FIBRE;
}

// Frees the planes a temporary merger handed out, whatever path is taken.
class RefFramesHold {
 public:
  RefFramesHold() = default;
  ~RefFramesHold() { CHWMergeReferenceFrames::FreeRefFrames(&frames); }
  RefFramesHold(const RefFramesHold&) = delete;
  RefFramesHold& operator=(const RefFramesHold&) = delete;
  ref_frames_t frames{};
};

std::unique_ptr<CHWMergeReferenceFrames> MakeMerger() {
  return std::unique_ptr<CHWMergeReferenceFrames>(new (std::nothrow) CHWMergeReferenceFrames());
}

}  // namespace

bool CQORCamDevice::DoHostCardMerges() {
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  return IsFibre(pDriver) && pDriver->GetHostHardwareVersion(nullptr, 0) >= kHostMergeVersion;
}

int CQORCamDevice::AlgoGetHardwareMergeEnables(hw_merge_enables_t* pEnables) {
  if (pEnables == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (DoHostCardMerges()) return m_pCamDriver->PCIEGetHardwareMergeEnables(pEnables);
  if (m_pAlgo) m_pAlgo->GetHardwareMergeEnables(pEnables);
  // An older host card cannot answer: the facade's values, reported as a failure.
  return IsFibre(m_pCamDriver.get()) ? -1 : 0;
}

int CQORCamDevice::AlgoGetHardwareMergeThresholds(uint16_t* pFirst, uint16_t* pSecond) {
  if (pFirst == nullptr || pSecond == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (DoHostCardMerges()) return m_pCamDriver->PCIEGetHardwareMergeThresholds(pFirst, pSecond);
  if (m_pAlgo) m_pAlgo->GetHardwareMergeThresholds(pFirst, pSecond);
  return IsFibre(m_pCamDriver.get()) ? -1 : 0;
}

int CQORCamDevice::AlgoSetHardwareMergeEnables(hw_merge_enables_t& enables) {
  static constexpr const wchar_t* kName = L"CQORCamDevice::AlgoSetHardwareMergeEnables";
  kvrx::MutexHold cmdLock(m_CmdMutex);
  int iResult = 0;
  if (DoHostCardMerges()) {
    bool bHDR = false;
    bool bHighGainOnly = false;
    iResult = DoGetHDRMode(bHDR, bHighGainOnly);
    // Without the mode the card is not told; the software merge still follows.
    if (iResult >= 0) {
      const bool bSingle = !bHDR || bHighGainOnly;
      iResult = m_pCamDriver->PCIESetHardwareMergeEnables(&enables, bSingle);
      if (iResult >= 0) {
        // The enables write clears the HDR-frames bit: the camera's mode sets
        // it again, so an HDR camera's frames stay HDR on the card.
        uint32_t uiMerge = 0;
        iResult = m_pCamDriver->PCIEReadRegister(kHostMergeControlReg, &uiMerge);
        if (iResult >= 0) {
          const uint32_t uiWanted = bHDR ? (uiMerge | kMergeHDRFrames) : (uiMerge & ~kMergeHDRFrames);
          if (uiWanted != uiMerge) iResult = m_pCamDriver->PCIEWriteRegister(kHostMergeControlReg, uiWanted);
        }
      }
      if (iResult < 0) m_pLog->log(LOG_ERROR, L"%s: Unable to set HW Merge enables.\n", kName);
    }
  }
  if (m_pAlgo) m_pAlgo->SetHardwareMergeEnables(enables);
  return iResult;
}

int CQORCamDevice::AlgoSetHardwareMergeThresholds(uint16_t usFirst, uint16_t usSecond) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  int iResult = 0;
  if (IsFibre(m_pCamDriver.get())) {
    iResult = DoHostCardMerges() ? m_pCamDriver->PCIESetHardwareMergeThresholds(usFirst, usSecond) : -1;
  }
  if (m_pAlgo) m_pAlgo->SetHardwareMergeThresholds(usFirst, usSecond);
  return iResult;
}

int CQORCamDevice::AlgoSetHardwareReferenceFrames(ref_frames_t* pFrames) {
  if (pFrames == nullptr) return -1;
  return DoSetHardwareReferenceFrames(L"CQORCamDevice::AlgoSetHardwareReferenceFrames", *pFrames);
}

int CQORCamDevice::AlgoSetHardwareReferenceFiles(const wchar_t* pDsnuPath, const wchar_t* pPrnuPath) {
  static constexpr const wchar_t* kName = L"CQORCamDevice::AlgoSetHardwareReferenceFiles";
  std::unique_ptr<CHWMergeReferenceFrames> pReader = MakeMerger();
  if (!pReader) {
    m_pLog->log(LOG_ERROR, L"%s: Memory Allocation Failed for reference frames.\n", kName);
    return -1;
  }
  // A missing file leaves additive 0 or multiplicative 1.0 planes: all four are there.
  RefFramesHold files;
  const int iResult = pReader->CreateReferenceFrames(pDsnuPath, pPrnuPath, 1.0, 1.0, &files.frames);
  if (iResult < 0) return iResult;
  return DoSetHardwareReferenceFrames(kName, files.frames);
}

int CQORCamDevice::DoSetHardwareReferenceFrames(const wchar_t* pName, const ref_frames_t& frames) {
  std::unique_ptr<CHWMergeReferenceFrames> pMerger = MakeMerger();
  if (!pMerger) {
    m_pLog->log(LOG_ERROR, L"%s: Memory Allocation Failed for identity frames.\n", pName);
    return -1;
  }
  uint16_t* ref_frames_t::*const planes[] = {&ref_frames_t::pAdditiveLowGain, &ref_frames_t::pAdditiveHighGain,
                                             &ref_frames_t::pMultiplicativeLowGain,
                                             &ref_frames_t::pMultiplicativeHighGain};
  bool bAllGiven = true;
  bool bNoneGiven = true;
  for (auto plane : planes) {
    const bool bGiven = frames.*plane != nullptr;
    bAllGiven = bAllGiven && bGiven;
    bNoneGiven = bNoneGiven && !bGiven;
  }
  // The caller's planes stay the caller's; only the identity ones are ours.
  ref_frames_t work = frames;
  RefFramesHold identity;
  if (!bAllGiven) {
    const int iResult = pMerger->CreateDefaultReferenceFrames(frames.uiWidth, frames.uiHeight, &identity.frames);
    if (iResult < 0) {
      m_pLog->log(LOG_ERROR, L"%s: Memory Allocation Failed for reference frames.\n", pName);
      return iResult;
    }
    for (auto plane : planes) {
      if (work.*plane == nullptr) work.*plane = identity.frames.*plane;
    }
  }
  kvrx::MutexHold cmdLock(m_CmdMutex);
  int iResult = 0;
  if (DoHostCardMerges()) iResult = m_pCamDriver->PCIESetHardwareReferenceFrames(&work);
  if (m_pAlgo) m_pAlgo->SetHardwareReferenceFrames(&work, bNoneGiven);
  return iResult;
}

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
