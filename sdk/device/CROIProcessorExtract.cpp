// The software region of interest: the requested area cut out of a frame held
// whole in the processor's buffer, behind a meta-data block that describes
// the cut.
#include <algorithm>
#include <memory>
#include <new>

#include "CROIProcessor.h"
#include "Frame.h"
#include "MetaData.h"

namespace {
constexpr uint32_t kEncodedBlockBytes = 384;  // a version-4 block
}  // namespace

int CROIProcessor::ExtractImageArea(uint8_t* pDestination, uint32_t uiRoom, uint32_t* pWritten) {
  if (pWritten != nullptr) *pWritten = 0;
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
  int iResult = record.ParseBuffer(m_pFrameBuffer.get(), uiReceived);
  uint64_t uiWritten = 0;
  if (iResult >= 0) {
    // A cut that fails (a room too small above all) fails the receive: a
    // block describing pixels that are not there would pass for a frame.
    std::unique_ptr<IFrame> pFrame(IFrame::CreateByDeviceType(m_uiDeviceType));
    if (!pFrame || pFrame->Initialize(record, m_pFrameBuffer.get(), uiReceived, nullptr) < 0 ||
        pFrame->ExtractROI(&rect, pDestination, uiRoom, &uiWritten) < 0) {
      iResult = -1;
    }
  }
  if (iResult < 0) return iResult;
  record.SetImageArea(static_cast<int>(m_RequestedArea.uiColOffset), static_cast<int>(m_RequestedArea.uiRowOffset),
                      static_cast<int>(m_RequestedArea.uiWidth), static_cast<int>(m_RequestedArea.uiHeight));
  // Encoding clears the room it is given: only the block's own bytes, or it
  // would wipe the pixels just copied behind it.
  record.Encode(pDestination, std::min(uiRoom, kEncodedBlockBytes));
  if (pWritten != nullptr)
    *pWritten = static_cast<uint32_t>(std::max<uint64_t>(uiWritten, std::min(uiRoom, kEncodedBlockBytes)));
  return iResult;
}
