// How a requested image area is obtained from a camera: the area the camera's
// FPGA reads (the camera area, programmed into the image start and stop
// registers) and the area the caller asked for (the requested area). When the
// two differ, frames are received whole into the processor's full-frame buffer
// and the requested part is cut out in software.
//
// The processor has no lock of its own: area changes and buffer resizing run
// under the camera's command lock, and the buffer is resized under its
// image-data lock as well, so that no receive writes into a buffer being
// replaced.
#pragma once

#include <cstdint>
#include <memory>

class CROIProcessor {
 public:
  // ROI type: low 16 bits describe columns, high 16 bits rows.
  static constexpr uint32_t ROI_TYPE_ANY = 1;       // the camera reads any extent
  static constexpr uint32_t ROI_TYPE_SOFTWARE = 2;  // full extent read, cropped here on 2-pixel boundaries

  struct Area {
    uint32_t uiColOffset = 0;
    uint32_t uiRowOffset = 0;
    uint32_t uiWidth = 0;
    uint32_t uiHeight = 0;
    bool operator==(const Area&) const = default;
  };

  CROIProcessor();
  virtual ~CROIProcessor();
  CROIProcessor(const CROIProcessor&) = delete;
  CROIProcessor& operator=(const CROIProcessor&) = delete;

  // Clears both areas, the active flag and the buffer; stores the camera's
  // ROI type and limits.
  void Initialize(uint32_t uiDeviceType, uint32_t uiROIType, uint32_t uiMaxWidth, uint32_t uiMaxHeight);
  // Splits a request into the camera area and the requested area; true when
  // the request can be served. A refused request leaves both areas as they were.
  bool CheckROIArea(uint32_t uiColOffset, uint32_t uiWidth, uint32_t uiRowOffset, uint32_t uiHeight, bool bSoftwareROI);
  // Whether the requested area can be cut from frames binned uiXBin columns
  // to a pixel: its columns must lie on binned pixels. True without a
  // software region of interest.
  bool CanCut(uint32_t uiXBin) const;
  // Requested area := camera area; ends any software region of interest.
  void ResetROIArea();
  // The requested area when a software region of interest is active, else the
  // camera area; nothing when any pointer is null.
  void GetImageArea(uint32_t* pColOffset, uint32_t* pRowOffset, uint32_t* pWidth, uint32_t* pHeight) const;
  // Replaces the full-frame buffer with one of uiBytes (none for 0); a size
  // that is negative as a signed value is ignored. A failed allocation leaves
  // no buffer.
  void SetFrameBufferSize(uint32_t uiBytes);
  // Copies the requested area of the frame held in the buffer into the
  // destination (room bytes) behind a meta-data block that describes it.
  // -1 when the held frame cannot be read or the cut does not fit the room;
  // *pWritten: the bytes written (0 on failure).
  int ExtractImageArea(uint8_t* pDestination, uint32_t uiRoom, uint32_t* pWritten);

  const Area& CameraArea() const { return m_CameraArea; }
  const Area& RequestedArea() const { return m_RequestedArea; }
  bool IsSoftwareROIActive() const { return m_bSoftwareROIActive; }
  uint32_t MaxWidth() const { return m_uiMaxWidth; }
  uint32_t MaxHeight() const { return m_uiMaxHeight; }
  uint32_t ROIType() const { return m_uiROIType; }
  uint32_t DeviceType() const { return m_uiDeviceType; }

  uint8_t* FrameBuffer() { return m_pFrameBuffer.get(); }
  uint32_t FrameBufferCapacity() const { return m_uiFrameBufferCapacity; }
  uint32_t ReceivedLength() const { return m_uiReceivedLength; }
  void SetReceivedLength(uint32_t uiBytes) { m_uiReceivedLength = uiBytes; }

 private:
  Area m_CameraArea;
  uint32_t m_uiReceivedLength = 0;
  Area m_RequestedArea;
  bool m_bSoftwareROIActive = false;
  std::unique_ptr<uint8_t[]> m_pFrameBuffer;
  uint32_t m_uiFrameBufferCapacity = 0;
  uint32_t m_uiMaxWidth = 0;
  uint32_t m_uiMaxHeight = 0;
  uint32_t m_uiROIType = 0;
  uint32_t m_uiDeviceType = 0;
};
