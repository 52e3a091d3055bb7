// Camera object: the stacking operations. Each raw frame is unpacked into
// the work record (whose buffers are kept from frame to frame) and its low
// and high images are added to the stacker; the record's output block is the
// base of the stacked block.
#include <cstring>
#include <memory>

#include "CQORCamDevice.h"
#include "CROIProcessor.h"
#include "CStacker.h"
#include "DeviceHelpers.h"
#include "Frame.h"
#include "MetaData.h"
#include "UnpackedBuffers.h"

namespace {

// The low, high and output-block parts of one raw frame, into the record.
int UnpackForStack(const uint8_t* pFrame, uint32_t uiSize, unpacked_images_t* pImages) {
  if (pFrame == nullptr) return -1;
  CMetaData record;
  record.SetDefaults(false);
  int iResult = record.ParseBuffer(pFrame, uiSize);
  if (iResult < 0) return iResult;
  std::unique_ptr<IFrame> frame(IFrame::CreateFromMetaData(record));
  if (!frame) return -1;
  iResult = frame->Initialize(record, pFrame, uiSize, nullptr);
  if (iResult >= 0) iResult = frame->Unpack(pImages);
  if (iResult >= 0 && pImages->bMetaDataRequest) {
    iResult = frame->BuildOutputMetaData(pImages->pMetaData, pImages->uiMetaDataSize);
  }
  return iResult;
}

}  // namespace

int CQORCamDevice::StackerInitialize() {
  if (!m_pStacker || !m_StackImages) return -1;
  uint32_t uiWidth = 0;
  uint32_t uiHeight = 0;
  uint64_t uiPixels = 0;
  {
    // The geometry is read from the camera and sizes the ROI buffer that the
    // receive fills: the same lock as every other camera command.
    kvrx::MutexHold cmdLock(m_CmdMutex);
    const int iResult = DoComputeFrameSize(m_pROIProcessor.get(), uiWidth, uiHeight);
    if (iResult < 0) return iResult;
    const int iPixels = DoGetUnpackedFramePixels(uiPixels);
    if (iPixels < 0) return iPixels;
  }
  return DoStackerInitialize(uiPixels);
}

int CQORCamDevice::DoStackerInitialize(uint64_t uiPixels) {
  if (!m_pStacker || !m_StackImages) return -1;
  unpacked_images_t& work = *m_StackImages;
  kvrx::FreeUnpackedImages(&work);
  std::memset(&work, 0, sizeof(work));
  work.bMetaDataRequest = true;
  work.bLowImageRequest = true;
  work.bHighImageRequest = true;
  return m_pStacker->Initialize(uiPixels);
}

// The pixels of each image a received frame unpacks into: the frame of the
// area the receive delivers (the window, when one is cut in software), as its
// meta-data block describes it.
int CQORCamDevice::DoGetUnpackedFramePixels(uint64_t& uiPixels) {
  uiPixels = 0;
  if (!m_pROIProcessor) return -1;
  FrameExtras extras;
  const int iResult = DoGetFrameExtras(extras);
  if (iResult < 0) return iResult;
  CROIProcessor::Area area;
  m_pROIProcessor->GetImageArea(&area.uiColOffset, &area.uiRowOffset, &area.uiWidth, &area.uiHeight);
  auto pRecord = std::make_unique<CMetaData>();
  pRecord->SetImageArea(static_cast<int>(area.uiColOffset), static_cast<int>(area.uiRowOffset),
                        static_cast<int>(area.uiWidth), static_cast<int>(area.uiHeight));
  pRecord->HorizontalBinning = extras.uiXBin;
  pRecord->VerticalBinning = extras.uiYBin;
  pRecord->PreRowRefPixels = extras.uiPreDummy;
  pRecord->PostRowRefPixels = extras.uiPostDummy;
  pRecord->PreReferenceRows = extras.uiPreRef;
  pRecord->PostReferenceRows = extras.uiPostRef;
  return pRecord->GetFramePixelCount(&uiPixels) < 0 ? -1 : 0;
}

int CQORCamDevice::StackerNextFrame(uint8_t* pFrame, uint32_t uiSize) {
  if (!m_pStacker || !m_StackImages) return -1;
  unpacked_images_t& work = *m_StackImages;
  const int iResult = UnpackForStack(pFrame, uiSize, &work);
  if (iResult < 0) return iResult;
  return m_pStacker->StackNextFrame(work.pLowImage, work.pHighImage, work.ulLowImagePixels);
}

int CQORCamDevice::StackerFinish(uint16_t** ppLow, uint16_t** ppHigh, uint32_t* pPixels, uint8_t** ppMeta,
                                 uint32_t* pMetaSize) {
  if (!m_pStacker) return -1;
  const int iResult = m_pStacker->Finish(ppLow, ppHigh, pPixels);
  if (ppMeta != nullptr && m_StackImages) {
    m_pStacker->GetStackedMetaData(m_StackImages->pMetaData, m_StackImages->uiMetaDataSize, ppMeta, pMetaSize);
  }
  return iResult;
}

int CQORCamDevice::StackerDeinitialize() {
  if (!m_pStacker) return -1;
  m_pStacker->Deinitialize();
  if (m_StackImages) kvrx::FreeUnpackedImages(m_StackImages.get());
  return 0;
}
