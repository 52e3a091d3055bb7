/*
 * Keeps two rectangles, the area the camera reads and the area the caller asked for, and decides
 * whether software must cut the second out of the first. Initialize supplies the sensor limits and
 * the ROI type of each axis, so it has to run before CheckROIArea. A successful check stores both
 * areas, which GetImageArea and CanCut then use. The object also owns the frame buffer, which is
 * sized independently of the areas.
 */
#include "CROIProcessor.h"

#include <new>

#include "Log.h"

namespace {
constexpr uint32_t kHalfMask = 0xFFFF;
constexpr uint32_t kRowShift = 16;
}  // namespace

CROIProcessor::CROIProcessor() = default;
CROIProcessor::~CROIProcessor() = default;

void CROIProcessor::Initialize(uint32_t uiDeviceType, uint32_t uiROIType, uint32_t uiMaxWidth, uint32_t uiMaxHeight) {
  m_CameraArea = Area{};
  m_RequestedArea = Area{};
  m_bSoftwareROIActive = false;
  SetFrameBufferSize(0);
  m_uiDeviceType = uiDeviceType;
  m_uiROIType = uiROIType;
  m_uiMaxWidth = uiMaxWidth;
  m_uiMaxHeight = uiMaxHeight;
}

bool CROIProcessor::CheckROIArea(uint32_t uiColOffset, uint32_t uiWidth, uint32_t uiRowOffset, uint32_t uiHeight,
                                 bool /*bSoftwareROI*/) {
  static const wchar_t* const kName = L"CROIProcessor::CheckROIArea";
  const uint32_t uiColumns = m_uiROIType & kHalfMask;
  const uint32_t uiRows = (m_uiROIType >> kRowShift) & kHalfMask;

  // Worked on copies: a refused request must not leave the processor
  // describing an area the camera was never programmed with.
  Area camera{uiColOffset, uiRowOffset, uiWidth, uiHeight};
  Area requested = camera;

  // An axis that is not ROI_TYPE_ANY is read in full. For a maximum width of 2048, offset 100 and
  // width 200, the camera gets 0 and 2048; a software axis keeps 100 and 200 as the requested
  // part, any other type widens the request too.
  if (uiColumns != ROI_TYPE_ANY && (uiColOffset != 0 || uiWidth != m_uiMaxWidth)) {
    camera.uiColOffset = 0;
    camera.uiWidth = m_uiMaxWidth;
  }
  if (uiRows != ROI_TYPE_ANY && (uiRowOffset != 0 || uiHeight != m_uiMaxHeight)) {
    camera.uiRowOffset = 0;
    camera.uiHeight = m_uiMaxHeight;
  }
  if (uiColumns != ROI_TYPE_SOFTWARE) {
    requested.uiColOffset = camera.uiColOffset;
    requested.uiWidth = camera.uiWidth;
  } else if ((uiColOffset & 1) != 0 || (uiWidth & 1) != 0) {
    CLog::GetInstance()->log(LOG_ERROR, L"%s: ROI Must be on 2 pixel boundaries: ColOffset= %d, ImageWidth= %d\n",
                             kName, static_cast<int>(uiColOffset), static_cast<int>(uiWidth));
    return false;
  }
  if (uiRows != ROI_TYPE_SOFTWARE) {
    requested.uiRowOffset = camera.uiRowOffset;
    requested.uiHeight = camera.uiHeight;
  }
  // The flag passed in is only a proposal: the areas decide.
  m_CameraArea = camera;
  m_RequestedArea = requested;
  m_bSoftwareROIActive = !(requested == camera);
  return true;
}

bool CROIProcessor::CanCut(uint32_t uiXBin) const {
  // A factor of 0 or 1 returns here, so the remainders below never divide by zero. Offset 100 and
  // width 200 can be cut at factor 4, but not at 8, where 100 leaves 4.
  if (!m_bSoftwareROIActive || uiXBin <= 1) return true;
  const uint32_t uiColumn = m_RequestedArea.uiColOffset - m_CameraArea.uiColOffset;
  return uiColumn % uiXBin == 0 && m_RequestedArea.uiWidth % uiXBin == 0;
}

void CROIProcessor::ResetROIArea() {
  m_RequestedArea = m_CameraArea;
  m_bSoftwareROIActive = false;
}

void CROIProcessor::GetImageArea(uint32_t* pColOffset, uint32_t* pRowOffset, uint32_t* pWidth,
                                 uint32_t* pHeight) const {
  if (pColOffset == nullptr || pRowOffset == nullptr || pWidth == nullptr || pHeight == nullptr) return;
  const Area& area = m_bSoftwareROIActive ? m_RequestedArea : m_CameraArea;
  *pColOffset = area.uiColOffset;
  *pRowOffset = area.uiRowOffset;
  *pWidth = area.uiWidth;
  *pHeight = area.uiHeight;
}

void CROIProcessor::SetFrameBufferSize(uint32_t uiBytes) {
  if (static_cast<int32_t>(uiBytes) < 0) return;
  m_uiReceivedLength = 0;
  // A buffer of the right size is kept: frame-size computations run often and
  // a full frame reaches a hundred megabytes and more.
  if (uiBytes != 0 && uiBytes == m_uiFrameBufferCapacity && m_pFrameBuffer) return;
  // The old buffer is freed before the new one is allocated, so the two never exist together. If
  // allocation fails, the pointer stays null and the capacity 0, and a later call with the same
  // size tries again.
  m_pFrameBuffer.reset();
  m_uiFrameBufferCapacity = 0;
  if (uiBytes == 0) return;
  m_pFrameBuffer.reset(new (std::nothrow) uint8_t[uiBytes]);
  if (m_pFrameBuffer) m_uiFrameBufferCapacity = uiBytes;
}
