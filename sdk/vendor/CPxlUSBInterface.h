// The transport of VQ-line cameras: the outside vendor's library reached
// through its PxL calls. Lists and opens cameras, reads and writes the
// vendor's features, runs the frame stream in callback or polling mode and
// owns the register accessor that reaches the maker's controller, the FPGA
// registers and the sensor behind the vendor's module.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CPxlFrameCallback.h"
#include "ICamDriverInterface.h"
#include "IPxlRegsAccessor.h"
#include "MetaData.h"
#include "kavrixcore.h"
#include "pxl/PxLAPI40.h"

// A feature value the camera sent as a count, code or size: one that is no
// whole number of that range (negative, or beyond it) reads as none, so that
// it matches no valid code.
inline constexpr uint32_t PXL_NO_CODE = 0xFFFFFFFFu;
inline uint32_t PxlCode(float fValue) {
  return fValue >= 0.0f && fValue < 4294967296.0f ? static_cast<uint32_t>(fValue) : PXL_NO_CODE;
}

class CPxlUSBInterface final : public ICamDriverInterface {
 public:
  // No vendor feature has a value this large; one that is (or no number at
  // all) is a broken reply.
  static constexpr float MAX_FEATURE_MAGNITUDE = 1.0e9f;

  static constexpr uint32_t DESCRIPTOR_SIZE = PXL_FRAME_DESC_SIZE;
  static constexpr uint32_t CALLBACK_TIMEOUT_MS = 10000;
  // How often a waiting receive asks whether the camera is still attached.
  static constexpr uint32_t PRESENCE_CHECK_MS = 100;
  static constexpr uint32_t MAX_LISTED_SERIALS = 256;
  static constexpr uint32_t FEATURE_FLAG_MANUAL_VALUE = FEATURE_FLAG_MANUAL;

  struct VendorFormat {
    uint32_t uiBits;
    uint32_t uiKvrxCode;
    bool bPixelOrdered;
  };

  CPxlUSBInterface();
  ~CPxlUSBInterface() override;

  // ---- Host-card slots (no host card behind this transport)
  int GetHostInterfaceInfo(host_if_info* pInfo) override;
  uint32_t GetHostHardwareVersion(wchar_t* pText, uint32_t uiTextLength) override;
  int GetHostStatus(uint32_t* pStatus0, uint32_t* pStatus1) override;
  bool OpenHostInterface() override;

  // ---- Transport slots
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
  void SetStreamerMetaData(CMetaData* pMetaData, uint32_t uiFlag) override;
  int StreamerStopReceive() override;
  int StreamerRecvImageData(CStreamBuffer* pBuffer, uint32_t* pLength) override;
  int StreamerReadControlRegister(uint32_t uiReg, uint32_t* pValue) override;
  int StreamerWriteControlRegister(uint32_t uiReg, uint32_t uiValue) override;
  virtual int ReservedOperation3();

  // ---- Capture and trigger
  int StartCapture(uint32_t uiFrames);
  int SetTriggerMode(uint32_t uiType);
  int SetExternalTrigger(float fMode, float fType, float fPolarity);

  // ---- Features
  int GetFeatureValue(uint32_t uiFeature, float* pValue);
  int GetFeatureValues(uint32_t uiFeature, uint32_t* pFlags, std::vector<float>& values);
  int GetFeatureParams(uint32_t uiFeature, std::vector<float>& values);
  int GetFeatureArray(uint32_t uiFeature, float* pValues, uint32_t uiCount);
  int GetFeatureLimits(uint32_t uiFeature, float* pMin, float* pMax);
  int GetFeatureParamLimits(uint32_t uiFeature, std::vector<float>& minima, std::vector<float>& maxima);
  int GetFeatureDescription(uint32_t uiFeature, std::vector<uint8_t>& description);
  int SetFeature(uint32_t uiFeature, uint32_t uiFlags, const float* pValues, uint32_t uiCount);
  int SetFeatureValue(uint32_t uiFeature, float fValue);
  int SetFeatureParams(uint32_t uiFeature, uint32_t uiFlags, const std::vector<float>& values);
  int GetHDRMode();

  // ---- Pixel formats and depths
  static int MapPixelFormatToVendor(uint32_t uiKvrxCode, uint32_t* pVendorCode);
  static VendorFormat MapVendorPixelFormat(uint32_t uiVendorCode);
  int GetSensorBitDepth(uint32_t uiVendorCode, int* pDepth);
  int GetSupportedDepthMask(uint32_t* pMask);

  // ---- Identity
  int GetFirmwareVersionText(wchar_t* pText, uint32_t uiLength);
  int GetFPGAVersionText(wchar_t* pText, uint32_t uiLength);
  int GetFirmwareVersionNumber(uint32_t* pVersion);
  std::string GetCameraName() const;
  std::string GetSerialNumberString() const;

  int GetFlatFieldCorrectionState(bool* pEnabled);
  int SetFlatFieldCorrectionState(uint32_t uiState);
  int AllocateFrameBuffers(uint32_t uiFrameSize);

  // ---- Registers through the accessor (-1 without one)
  int ReadRegister(uint32_t uiDevice, uint32_t uiReg, uint32_t* pValue);
  int WriteRegister(uint32_t uiDevice, uint32_t uiReg, uint32_t uiValue);
  int RMWRegister(uint32_t uiDevice, uint32_t uiReg, uint32_t uiValue, uint32_t uiMask);
  int ReadFpgaRegister(uint32_t uiReg, uint32_t* pValue);
  int WriteFpgaRegister(uint32_t uiReg, uint32_t uiValue);
  int SendDeviceControl(uint32_t uiDevice, uint32_t uiValue);
  int SendDeviceData(char cDevice, const uint8_t* pData, uint32_t uiLength);
  int RecvDeviceResponse(char cDevice, uint8_t* pBuffer, uint32_t uiLength);
  int ExchangeDeviceData(char cDevice, const uint8_t* pData, uint32_t uiLength, uint8_t* pReply,
                         uint32_t uiReplyLength);

  // The pixel bytes of a frame of this capture by its descriptor's geometry
  // and pixel format (0 for a geometry out of range).
  uint32_t FramePixelBytes(const uint8_t* pDescriptor) const;
  // A descriptor of whole numbers in range, a known pixel format and pixel
  // bytes that its geometry gives.
  bool FrameDescriptorValid(const uint8_t* pDescriptor) const;
  // Fills the record from the last frame's descriptor.
  int FillFrameMetaData(CMetaData& record);
  // The last frame's descriptor (624 bytes).
  void CopyLastDescriptor(uint8_t* pDest);

  bool IsCameraOpen() const { return m_hCamera != PXL_INVALID_HANDLE; }
  bool IsImageCallbackEnabled() const { return m_bImageCallbackEnabled.load(); }

  // The sensor-board and module serials as listed: "<board>:<module>".
  static std::wstring DoConstructSerialNumber(PXL_HANDLE hCamera, const uint8_t* pInfo);

 private:
  static uint32_t PxlFrameCallbackProc(PXL_HANDLE hCamera, const void* pFrame, uint32_t uiDataFormat,
                                       const uint8_t* pDescriptor, void* pContext);
  static int ReadSensorBoardItem(PXL_HANDLE hCamera, IPxlRegsAccessor* pAccessor, uint32_t uiItem, uint32_t uiBytes,
                                 uint8_t* pBuffer, uint32_t* pLength);
  // One frame into pBuffer (at most uiRoom bytes); the bytes received or -1.
  int DoRecvFrame(uint8_t* pBuffer, uint32_t uiRoom);
  // False once the camera's module serial is no longer listed (asked at most
  // every PRESENCE_CHECK_MS; the image device is then gone).
  bool IsCameraAttached();
  int StreamState(uint32_t uiState);
  const uint8_t* FindDescription(uint32_t uiFeature, uint32_t* pLength) const;
  int QueryFlatField(PXL_HANDLE hCamera, uint8_t* pReply);

  std::atomic<PXL_HANDLE> m_hCamera{PXL_INVALID_HANDLE};
  uint8_t m_CameraInfo[PXL_CAMERA_INFO_SIZE] = {};
  device_info_t m_DeviceRecord{};
  uint32_t m_uiOpenSerial = 0;  // the module serial the open claimed
  std::vector<uint8_t> m_FeatureList;
  // Written by the receiving thread, read by the meta-data fill.
  mutable std::mutex m_DescriptorMutex;
  uint8_t m_LastDescriptor[DESCRIPTOR_SIZE] = {};
  CPxlFrameCallback m_FrameCallback;
  std::atomic<bool> m_bImageCallbackEnabled{false};
  // Polling mode: the stream runs and PxLGetNextFrame has a frame to wait for.
  std::atomic<bool> m_bStreaming{false};
  // Images per frame of this capture (2 with HDR mode 2).
  std::atomic<uint32_t> m_uiCaptureImages{1};
  // Polling mode: the camera's frame period (0: unknown) and when the next
  // frame is due on the clock.
  std::atomic<double> m_dFramePeriodMs{0};
  std::atomic<double> m_dNextFrameDueMs{0};
  // The last polled read failed on the vendor's time-out (retryable).
  std::atomic<bool> m_bLastReadTimedOut{false};
  std::atomic<uint32_t> m_uiModuleSerial{0};
  std::atomic<uint64_t> m_ullLastPresenceCheckMs{0};
  std::unique_ptr<IPxlRegsAccessor> m_pAccessor;
  char m_CameraName[260] = {};
  CMetaData m_MetaData;
};

// The transport factory's maker for connection 0, subtype 2.
ICamDriverInterface* CreatePxlUSBInterface();
