// The transport for cameras on USB: commands on endpoint 0x01, replies on
// 0x81, image data on 0x82, with the camera's two vendor requests (0xF0 data
// waiting, 0xF1 busy). There is no host card on USB: the host operations keep
// their defaults.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "CWinUSBOpenList.h"
#include "ICamDriverInterface.h"

namespace kvrx::usb {
class IUsbBus;
class IUsbDevice;
struct UsbDeviceEntry;
}  // namespace kvrx::usb

class CWinUSBInterface : public ICamDriverInterface {
 public:
  static constexpr uint8_t USB_ENDPOINT_COMMAND = 0x01;
  static constexpr uint8_t USB_ENDPOINT_RESPONSE = 0x81;
  static constexpr uint8_t USB_ENDPOINT_IMAGE = 0x82;
  static constexpr uint8_t USB_VENDOR_REQUEST_TYPE = 0xC2;
  static constexpr uint8_t USB_REQUEST_DATA_AVAILABLE = 0xF0;
  static constexpr uint8_t USB_REQUEST_CAMERA_BUSY = 0xF1;
  static constexpr uint8_t USB_SERIAL_STRING_INDEX = 3;
  static constexpr uint32_t BUSY_POLL_TIMEOUT_MS = 1000;
  static constexpr uint32_t RESPONSE_POLL_TIMEOUT_MS = 10000;
  static constexpr uint32_t BOUNCE_BUFFER_BYTES = 1024;
  static constexpr uint32_t DEFAULT_IMAGE_READ_GRANULARITY = 4;

  // Uses the process-wide USB bus.
  CWinUSBInterface();
  // Uses the given bus, which must outlive the transport.
  explicit CWinUSBInterface(kvrx::usb::IUsbBus* pBus);
  ~CWinUSBInterface() override;

  int GetHostInterfaceInfo(host_if_info* pInfo) override;
  uint32_t GetHostHardwareVersion(wchar_t* pText, uint32_t uiTextLength) override;
  int GetHostStatus(uint32_t* pStatus0, uint32_t* pStatus1) override;
  bool OpenHostInterface() override;

  int AbortImageTransfer() override;
  int GetAvailableDeviceList(device_info_t* pList, uint32_t* pInOutCount) override;
  int GetConnectionType() override;
  bool OpenNewDevice(device_info_t* pInfo) override;
  void CloseDevice() override;
  int PrepareImageCapture() override;
  int ResetImageDataPath() override;
  void FlushResponseData() override;
  int IsCommandDataAvailable(bool* pAvailable) override;
  int IsImageDataAvailable(bool* pAvailable) override;
  int RecvImageData(uint8_t* pBuffer, uint32_t* pLength) override;
  int RecvResponse(uint8_t* pBuffer, uint32_t* pLength) override;
  int SendCommand(uint8_t* pData, uint32_t uiLength) override;
  int SendRecvCommand(uint8_t* pTx, uint32_t uiTxLength, uint8_t* pRx, uint32_t* pRxLength) override;
  void SetImageReadGranularity(uint32_t uiBytes) override;
  void SetImagePipeTransferTimeout(uint32_t uiMs) override;
  int ReservedOperation1() override;
  int ReservedOperation2() override;
  int StreamerRecvImageData(CStreamBuffer* pBuffer, uint32_t* pLength) override;
  int StreamerStopReceive() override;
  int StreamerReadControlRegister(uint32_t uiReg, uint32_t* pValue) override;
  int StreamerWriteControlRegister(uint32_t uiReg, uint32_t uiValue) override;

  uint32_t GetImageReadGranularity() const { return m_uiImageReadGranularity; }

 private:
  bool GetDeviceInfo(const kvrx::usb::UsbDeviceEntry& entry, device_info_t* pInfo);
  bool GetDevicePath(const kvrx::usb::UsbDeviceEntry& entry, device_info_t* pInfo);
  std::unique_ptr<kvrx::usb::IUsbDevice> DoOpenDevice(const wchar_t* pDevicePath);
  void DoCloseDevice();
  int DoSendCommand(const uint8_t* pData, uint32_t uiLength);
  int DoSendRecvCommand(const uint8_t* pTx, uint32_t uiTxLength, uint8_t* pRx, uint32_t* pRxLength);
  // Asks 0xF0 whether data waits on an IN endpoint; false also when the request fails.
  bool DoIsDataAvailable(uint8_t uiEndpoint);
  // The same, with the request's result.
  int DoQueryDataAvailable(uint8_t uiEndpoint, bool* pAvailable);
  bool DoWaitForResponse();
  int DoRecvReply(uint8_t* pBuffer, uint32_t* pLength);
  // pUsbError (may be null) gets the first error of the pipe reads.
  int DoRecvImageData(uint8_t* pBuffer, uint32_t* pLength, int* pUsbError);
  void DoDrainReplies();
  void DoResetReplyPipe();

  kvrx::usb::IUsbBus* const m_pUsbBus;
  // The open camera: the claimed device stands for both the file handle and
  // the interface handle.
  std::unique_ptr<kvrx::usb::IUsbDevice> m_hDeviceHandle;
  device_info_t m_DeviceInfo{};
  uint32_t m_uiImageReadGranularity = DEFAULT_IMAGE_READ_GRANULARITY;
  uint8_t m_BounceBuffer[BOUNCE_BUFFER_BYTES] = {};
  // A command went out and no reply has been read since: whatever waits on
  // the reply endpoint is dropped before the next command. Atomic: a few
  // pass-throughs send without the camera's command lock.
  std::atomic<bool> m_bReplyUnread{false};
  CWinUSBOpenList* const m_pOpenList;
};
