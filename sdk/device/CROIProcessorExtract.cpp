// The software region of interest: the requested area cut out of a frame held
// whole in the processor's buffer, behind a meta-data block that describes
// the cut.
#include <algorithm>
#include <memory>
#include <new>

#include "device/CROIProcessor.h"
#include "image/Frame.h"
#include "image/MetaData.h"

namespace {
constexpr uint32_t kEncodedBlockBytes = 384;  // a version-4 block
}  // namespace

int CROIProcessor::ExtractImageArea(uint8_t* pDestination, uint32_t uiRoom) {
  if (pDestination == nullptr) return -1;
  const uint32_t uiReceived = m_pFrameBuffer ? std::min(m_uiReceivedLength, m_uiFrameBufferCapacity) : 0;
  area rect{};
  rect.column = m_RequestedArea.uiColOffset > m_CameraArea.uiColOffset
                    ? m_RequestedArea.uiColOffset - m_CameraArea.uiColOffset
                    : 0;
  rect.row = m_RequestedArea.uiRowOffset > m_CameraArea.uiRowOffset
                 ? m_RequestedArea.uiRowOffset - m_CameraArea.uiRowOffset
                 : 0;
  rect.width = m_RequestedArea.uiWidth;
  rect.height = m_RequestedArea.uiHeight;

  // The record carries large text buffers: not for the stack.
  std::unique_ptr<CMetaData> pRecord(new (std::nothrow) CMetaData());
  if (!pRecord) return -1;
  CMetaData& record = *pRecord;
  const int iResult = record.ParseBuffer(m_pFrameBuffer.get(), uiReceived);
  if (iResult >= 0) {
    // The extraction's own result does not decide: the caller gets the
    // described block either way.
    std::unique_ptr<IFrame> pFrame(IFrame::CreateByDeviceType(m_uiDeviceType));
    if (pFrame && pFrame->Initialize(record, m_pFrameBuffer.get(), uiReceived, nullptr) >= 0) {
      pFrame->ExtractROI(&rect, pDestination, uiRoom);
    }
  }
  record.SetImageArea(static_cast<int>(m_RequestedArea.uiColOffset), static_cast<int>(m_RequestedArea.uiRowOffset),
                      static_cast<int>(m_RequestedArea.uiWidth), static_cast<int>(m_RequestedArea.uiHeight));
  // Encoding clears the room it is given: only the block's own bytes, or it
  // would wipe the pixels just copied behind it.
  record.Encode(pDestination, std::min(uiRoom, kEncodedBlockBytes));
  return iResult;
}
