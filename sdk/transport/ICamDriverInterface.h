// The transport a camera object talks through: enumeration, open and close,
// commands and replies, image data and streaming, on top of the host-card
// operations. The camera object serialises every call with its command lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "IQORHostInterface.h"

class CLog;
class CMetaData;
class CStreamBuffer;
class IOSWaitObject;

class ICamDriverInterface : public IQORHostInterface {
 public:
  static constexpr uint32_t DEFAULT_IMAGE_PIPE_TIMEOUT_MS = 10000;
  // Longest camera name or serial number the identity queries accept, in bytes.
  static constexpr uint32_t IDENTITY_TEXT_MAX_BYTES = 256;

  ICamDriverInterface();
  ~ICamDriverInterface() override;
  ICamDriverInterface(const ICamDriverInterface&) = delete;
  ICamDriverInterface& operator=(const ICamDriverInterface&) = delete;

  virtual int AbortImageTransfer();
  virtual int GetAvailableDeviceList(device_info_t* pList, uint32_t* pInOutCount) = 0;
  virtual int GetConnectionType() = 0;
  virtual int GetCamFriendlyName(device_info_t* pInfo);
  virtual int GetCamSerialNumber(device_info_t* pInfo);
  virtual bool OpenNewDevice(device_info_t* pInfo) = 0;
  virtual void CloseDevice() = 0;
  virtual int PrepareImageCapture() = 0;
  virtual int ResetImageDataPath() = 0;
  virtual void FlushResponseData() = 0;
  virtual int IsCommandDataAvailable(bool* pAvailable) = 0;
  virtual int IsImageDataAvailable(bool* pAvailable) = 0;
  virtual int RecvImageData(uint8_t* pBuffer, uint32_t* pLength) = 0;
  virtual int RecvResponse(uint8_t* pBuffer, uint32_t* pLength) = 0;
  virtual int SendCommand(uint8_t* pData, uint32_t uiLength) = 0;
  virtual int SendRecvCommand(uint8_t* pTx, uint32_t uiTxLength, uint8_t* pRx, uint32_t* pRxLength) = 0;
  virtual void SetImageReadGranularity(uint32_t uiBytes) = 0;
  virtual void SetImagePipeTransferTimeout(uint32_t uiMs) = 0;
  virtual int ReservedOperation1() = 0;
  virtual int ReservedOperation2() = 0;
  virtual void SetStreamerMetaData(CMetaData* pMetaData, uint32_t uiFlag);
  virtual int StreamerStartReceive();
  virtual int StreamerStopReceive();
  virtual int StreamerRecvImageData(CStreamBuffer* pBuffer, uint32_t* pLength) = 0;
  virtual int StreamerReadControlRegister(uint32_t uiReg, uint32_t* pValue) = 0;
  virtual int StreamerWriteControlRegister(uint32_t uiReg, uint32_t uiValue) = 0;

  // The factory attaches the wait object; the transport owns it from then on.
  void AttachWaitObject(std::unique_ptr<IOSWaitObject> pWaitObject);
  IOSWaitObject* GetWaitObject() const { return m_pWaitObject.get(); }
  std::shared_ptr<IOSWaitObject> ShareWaitObject() const { return m_pWaitObject; }
  uint32_t GetImagePipeTimeout() const { return m_uiImagePipeTimeout; }
  // True when the transport signals "ended" on its wait object as image data
  // arrives, so that a receive may wait on the object for its frame.
  bool SignalsImageArrival() const { return m_bSignalsImageArrival.load(); }
  // True when the transport's image read itself waits for data (within the
  // pipe time-out), having no way to tell that a frame is waiting.
  bool ImageReadWaits() const { return m_bBlockingImageRead.load(); }
  // True once an image read has found the device removed.
  bool IsImageDeviceGone() const { return m_bImageDeviceGone.load(); }

 protected:
  // Shared: a waiting receive may hold it past the transport's end.
  std::shared_ptr<IOSWaitObject> m_pWaitObject;
  uint32_t m_uiImagePipeTimeout = DEFAULT_IMAGE_PIPE_TIMEOUT_MS;
  std::atomic<bool> m_bSignalsImageArrival{false};
  std::atomic<bool> m_bImageDeviceGone{false};
  std::atomic<bool> m_bBlockingImageRead{false};
  // Read by the streamer's receiving thread while the caller's thread sets it.
  std::atomic<bool> m_bStreamerStop{true};
  uint32_t m_uiPID = 0;
  uint32_t m_bStreamerMetaData = 0;
  // The meta-data record is held by the one transport that builds meta data
  // itself (the vendor transport), not by every transport.
  CLog* m_pLog = nullptr;

 private:
  // Reads one identity text: a 4-byte big-endian length query, then the text.
  int DoGetIdentityText(const wchar_t* pName, uint16_t uiLengthCommand, uint16_t uiTextCommand, wchar_t* pDest,
                        uint32_t uiDestChars, const wchar_t* pLengthError, const wchar_t* pSizeError, bool bTrace);
};
