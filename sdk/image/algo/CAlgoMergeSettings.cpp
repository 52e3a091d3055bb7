// The hardware-merge settings a camera keeps for its software merge: the
// enables, the two thresholds and the reference frames, all handed on to the
// reference-frame merger every frame is merged with.
#include <mutex>

#include "CAlgo.h"

void CAlgo::GetHardwareMergeEnables(hw_merge_enables_t* pOut) const {
  if (pOut != nullptr) m_RefFrames.GetHardwareMergeEnables(pOut);
}

// The setters wait for a merge running on another thread: the camera merges
// frames without its command lock.
void CAlgo::SetHardwareMergeEnables(const hw_merge_enables_t& enables) {
  const std::lock_guard<std::mutex> lock(m_WorkLock);
  m_RefFrames.SetHardwareMergeEnables(enables);
}

void CAlgo::GetHardwareMergeThresholds(uint16_t* pFirst, uint16_t* pSecond) const {
  if (pFirst != nullptr) *pFirst = m_usHighGainThreshold;
  if (pSecond != nullptr) *pSecond = m_usMaxDifference;
}

// The merger gets them too: a software merge follows the thresholds set.
void CAlgo::SetHardwareMergeThresholds(uint16_t usFirst, uint16_t usSecond) {
  const std::lock_guard<std::mutex> lock(m_WorkLock);
  m_usHighGainThreshold = usFirst;
  m_usMaxDifference = usSecond;
  m_RefFrames.SetThresholds(usFirst, usSecond);
}

int CAlgo::SetHardwareReferenceFrames(const ref_frames_t* pFrames, bool bIdentity) {
  if (pFrames == nullptr) return 0;
  const std::lock_guard<std::mutex> lock(m_WorkLock);
  if (bIdentity) {
    m_RefFrames.CreateDefaultReferenceFrames(pFrames->uiWidth, pFrames->uiHeight, nullptr);
    return 0;
  }
  const uint64_t ulCount = uint64_t{pFrames->uiWidth} * pFrames->uiHeight;
  // Frames of no pixels would drop the ones held and refuse every later merge.
  if (ulCount == 0 || ulCount > CHWMergeReferenceFrames::MAX_REFERENCE_PIXELS) return -1;
  const auto uiCount = static_cast<uint32_t>(ulCount);
  using Loader = int (CHWMergeReferenceFrames::*)(const uint16_t*, uint32_t);
  const struct {
    const uint16_t* pPlane;
    Loader load;
  } planes[] = {
      {pFrames->pAdditiveLowGain, &CHWMergeReferenceFrames::SetAdditiveLowFromBuffer},
      {pFrames->pAdditiveHighGain, &CHWMergeReferenceFrames::SetAdditiveHighFromBuffer},
      {pFrames->pMultiplicativeLowGain, &CHWMergeReferenceFrames::SetMultiplicativeLowFromBuffer},
      {pFrames->pMultiplicativeHighGain, &CHWMergeReferenceFrames::SetMultiplicativeHighFromBuffer},
  };
  m_RefFrames.SetSize(pFrames->uiWidth, pFrames->uiHeight);
  int iResult = 0;
  for (const auto& plane : planes) {
    if (plane.pPlane == nullptr) continue;
    iResult = (m_RefFrames.*plane.load)(plane.pPlane, uiCount);
    if (iResult < 0) return iResult;
  }
  return iResult;
}
