// The camera object of VQ-line cameras (product id 48): the same operations
// as every camera, answered through the vendor library's features and the
// register accessor of its transport instead of the maker's FPGA protocol.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "CQORCamDevice.h"
#include "MetaData.h"

// Presents one camera model behind the general camera interface, so callers work through the base
// class while the calls are answered by a vendor USB interface object. The methods defined
// alongside it fetch that object with Pxl() while holding the command mutex and return -1 or their
// own fallback when it is null. Cooler, fan and heater calls become reads and writes of numbered
// controller registers, which also feed the cached set point and temperature. Private Do and
// Initialize helpers take the interface pointer as an argument, so whoever calls them has to
// obtain it first.
class CPxlUSBInterface;

class CQORCamDevicePxl final : public CQORCamDevice {
 public:
  // Controller registers (device 98).
  static constexpr uint32_t REG_CONTROLLER_VERSION = 0;
  // Holds a signed number of thousandths in an unsigned register. A set point of -10.5 is written
  // as -10500, which travels as 0xFFFFD6FC, so a reader must cast to int32_t before dividing.
  static constexpr uint32_t REG_SET_POINT = 2;
  static constexpr uint32_t REG_SET_POINT_READBACK = 18;
  // Signed thousandths. GetTemperatures hands this value out through pBaseTemp, not through
  // pOtherTemp as the name might suggest.
  static constexpr uint32_t REG_TEMPERATURE_OTHER = 3;
  // Signed thousandths, handed out through pCoolerTemp and kept undivided in m_iTemperature.
  static constexpr uint32_t REG_TEMPERATURE_SENSOR = 4;
  // Written as 0 or 1; on reading, every nonzero value counts as on.
  static constexpr uint32_t REG_FAN = 14;
  // Tenths of a percent, so a raw 1000 is reported as 100.
  static constexpr uint32_t REG_COOLER_DUTY = 15;
  // Tenths of a percent, the same scale as the cooler duty. SetHeaterPower never writes more than
  // 1000.
  static constexpr uint32_t REG_HEATER = 19;
  // FPGA registers of the exposure-dependent settings and the black-level offsets.
  static constexpr uint32_t REG_EXPOSURE_A = 0x604AC;
  static constexpr uint32_t REG_EXPOSURE_B = 0x604B0;
  static constexpr uint32_t REG_EXPOSURE_C = 0x604B4;
  // Starting value of m_iSetPoint and m_iTemperature, which stays in place while no controller
  // transfer has filled them.
  static constexpr int TEMPERATURE_UNREAD = -1000;

  CQORCamDevicePxl();
  ~CQORCamDevicePxl() override;

  bool OpenNewDevice(device_info_t* pDevInfo, uint32_t uiHandle) override;
  bool OpenNewDeviceENG(device_info_t* pDevInfo, uint32_t uiHandle) override;

  int CaptureThumbnail() override;
  int ComputeFrameSize() override;
  int ComputeFrameSizePixels(uint32_t* pWidth, uint32_t* pHeight) override;
  int GetBinning(uint32_t* pXBin, uint32_t* pYBin) override;
  int GetBlackLevelAdjust(KVRXBLACKADJUSTCHAN eChan, uint32_t* pAdjustValue) override;
  // Returns 0 without touching *pAdjustValue, so a caller must give the variable a value
  // beforehand.
  int GetBlackSunAdjust(KVRXBLACKADJUSTCHAN eChan, uint32_t* pAdjustValue) override;
  int GetBurstModeEnable(bool* pEnable) override;
  int GetCameraFlatFieldCorrection(bool* pEnable) override;
  // Returns a status in an unsigned type: 0 for success, and a failure such as -1 appears as
  // 0xFFFFFFFF. Compare it with 0 and do not test for a negative number.
  uint32_t GetControllerVersion(wchar_t* pText, uint32_t uiLength) override;
  // A null pointer returns 0 here without any transfer, while GetFanEnable and GetHeaterPower
  // return -1 for one.
  int GetCoolerDutyCycle(uint32_t* pPercent) override;
  int GetDDRBypass(bool* pCamera, bool* pHost) override;
  int GetElectricallyBlackPixelEnable(bool* pEnable) override;
  int GetDummyPixelEnable(bool* pEnable) override;
  int GetExposure(uint64_t* pExposureNs, bool* pImmediate, uint64_t* pFrameDelayNs) override;
  int GetExternalTriggerEnable(ext_trigger_info_t* pInfo) override;
  int GetFanEnable(bool* pEnable) override;
  int GetFirmwareVersion(wchar_t* pText, uint32_t uiLength) override;
  int GetFrameReferenceRows(uint32_t* pPre, uint32_t* pPost) override;
  int GetFrameType(KVRX_FRAME_TYPE* pType) override;
  int GetGainIndex(KVRXGAINTABLE eTable, uint32_t* pGainIndex) override;
  uint32_t GetGainSettingsNum(KVRXGAINTABLE eTable) override;
  int GetGainTable(KVRXGAINTABLE eTable, gain_value_t* pGainValues, uint32_t* pNumEntries) override;
  int GetGPSState(KVRXGPSSTATE* pState, uint32_t* pOptions) override;
  uint32_t GetHardwareVersion(wchar_t* pText, uint32_t uiLength) override;
  int GetHardwareVersionNum(uint32_t& uiFpga, uint32_t& uiSensorFpga) override;
  int GetHeaterPower(uint32_t* pPwrPercentage) override;
  int GetHostDriverInfo(DRV_INFO* pInfo) override;
  int GetHostDriverVersion(uint32_t* pVersion) override;
  int GetHDREnable(KVRXHDR* pEnable) override;
  int GetHighGainOnlyMode(bool* pEnable) override;
  int GetHostInterfaceInfo(host_if_info* pInfo) override;
  uint32_t GetHostHardwareVersion(wchar_t* pText, uint32_t uiLength) override;
  int GetIlluminationDelay(uint32_t* pOnDelay, uint32_t* pOffDelay) override;
  int GetIlluminationOn(bool* pOn) override;
  // All four pointers are required. Once they pass that check they are zeroed, so a later failure
  // leaves an empty area and not old numbers.
  int GetImageArea(uint32_t* pColOffset, uint32_t* pRowOffset, uint32_t* pWidth, uint32_t* pHeight) override;
  int GetImageDataEnable(bool* pEnable) override;
  uint32_t GetImagePipeTransferTimeout() override;
  int GetLED(bool* pOn) override;
  int GetLEDDuration(uint32_t& uiDurationUsec) override;
  int GetMode(uint32_t uiModeIndex, sensor_mode_t* pMode) override;
  int GetModeCount(uint32_t* pCount, uint32_t* pCurrentMode) override;
  int GetPixelFormat(KVRX_PIXEL_FORMAT* pPixelDepth, uint32_t* pPixelLSB) override;
  int GetPCIETemperatures(double* pTemp1, double* pTemp2) override;
  int GetSamplesPerPixel(KVRXCMS* pSamplesPerPixel) override;
  // Both pointers are required, but *pVInverted is written only if the flip feature delivers a
  // second parameter. Set it before the call.
  int GetScanDirection(bool* pHInverted, bool* pVInverted) override;
  int GetSensorReadoutConfiguration(KVRXSENSREADCFG* pReadCfg) override;
  int GetSensorTemperature(int* pTemp) override;
  int GetSensorTemperatureReadEnable(bool* pEnable) override;
  int GetShutterDelays(uint32_t& uiOpenDelay, int& iCloseDelay) override;
  int GetShutterOpen(bool* pOpen) override;
  int GetShutterOverride(bool* pOverride) override;
  int GetSupportedPixelFormats(KVRX_PIXEL_FORMAT* pFormats, uint32_t* pCount) override;
  // Any pointer may be null. Both registers are read in either case, and *pOtherTemp is never
  // written.
  int GetTemperatures(double* pOtherTemp, double* pBaseTemp, double* pCoolerTemp) override;
  int GetTemperatureSetPoint(double* pSetPoint) override;
  int GetTestImageEnable(bool* pEnable, KVRXTESTIMAGETYPE* pFormat) override;
  int GetThumbnailFrame(uint8_t* pBuffer, uint32_t* pLength) override;
  int GetTrainingEnable(bool* pEnable) override;
  int IsBackSideIlluminated(bool* pBSI) override;
  int IsFrameDataAvailable(bool* pAvailable) override;
  int IsCommandDataAvailable(bool* pAvailable) override;
  int RecvImageData(uint8_t* pBuffer, uint32_t* pLength) override;
  int ResetImageDataPath() override;
  int ImageCaptureAbort() override;
  int ImageCaptureStart(uint32_t uiFrameCount) override;
  int SetAnalogGain(int iGainValue) override;
  int SetBinning(uint32_t uiXBin, uint32_t uiYBin) override;
  int SetBlackLevelAdjust(KVRXBLACKADJUSTCHAN eChan, uint32_t uiAdjustValue) override;
  int SetBlackSunAdjust(KVRXBLACKADJUSTCHAN eChan, uint32_t uiAdjustValue) override;
  int SetBurstModeEnable(bool bEnable) override;
  int SetCameraFlatFieldCorrection(bool bEnable) override;
  int SetDDRBypass(bool bCamera, bool bHost) override;
  int SetDummyPixelEnable(bool bEnable) override;
  int SetElectricallyBlackPixelEnable(bool bEnable) override;
  int SetExposure(uint64_t ullExposureNs, bool bImmediate, uint64_t ullFrameDelayNs) override;
  int SetExternalTriggerEnable(uint32_t uiFrameCount, ext_trigger_info_t* pInfo) override;
  int SetFanEnable(bool bEnable) override;
  int SetFrameType(KVRX_FRAME_TYPE eType) override;
  int SetGainIndex(KVRXGAINTABLE eTable, uint32_t uiGainIndex) override;
  int SetHDREnable(KVRXHDR eHDREnable) override;
  // Takes whole percent; anything above 100 is treated as 100.
  int SetHeaterPower(uint32_t uiPwrPercentage) override;
  int SetHighGainOnlyMode(bool bEnable) override;
  int SetIlluminationDelay(uint16_t uiOnDelay, uint16_t uiOffDelay) override;
  int SetIlluminationOn(bool bOn) override;
  // The software ROI flag has no influence: the area always goes to the ROI feature of the camera.
  int SetImageArea(uint32_t uiColOffset, uint32_t uiRowOffset, uint32_t uiWidth, uint32_t uiHeight,
                   bool bSoftwareROI) override;
  int SetImageDataEnable(bool bEnable) override;
  int SetLED(bool bOn) override;
  int SetLEDDuration(uint32_t uiDurationUsec) override;
  int SetMode(uint32_t uiModeIndex) override;
  int SetFrameReferenceRows(uint32_t uiPre, uint32_t uiPost) override;
  int SetPixelFormat(KVRX_PIXEL_FORMAT ePixFormat, uint32_t uiPixelLSB) override;
  int SetSamplesPerPixel(KVRXCMS eSamplesPerPixel) override;
  int SetScanDirection(bool bHInverted, bool bVInverted) override;
  int SetSensorReadoutConfiguration(KVRXSENSREADCFG eReadCfg) override;
  int SetSensorTemperatureReadEnable(bool bEnable) override;
  int SetShutterDelays(uint32_t uiOpenDelay, int iCloseDelay) override;
  int SetShutterOpen(bool bOpen) override;
  int SetShutterOverride(bool bOverride) override;
  // Rejects NaN, infinities and magnitudes above one million before anything is sent.
  int SetTemperatureSetPoint(double dblSetPoint) override;
  int SetTestImageEnable(bool bEnable, KVRXTESTIMAGETYPE eFormat) override;
  int SetTrackingArea(uint32_t uiStartRow, uint32_t uiEndRow) override;
  int SetTrackingAreaEnable(uint32_t uiFrames) override;
  int SetTrainingEnable(bool bEnable) override;
  int ThumbnailCapture(bool bEnable) override;
  int UpdateImagePipeTransferTimeout() override;
  int AuxIOGetPin(KVRXAUXIO eAuxIO, KVRXAUXIO_DIR* pDirection, KVRXAUXIO_STATE* pState) override;
  int AuxIOGetExposureActiveType(KVRXAUXIO eAuxIO, KVRXAUXIO_EXPACTIVETYPE* pType, bool* pPolarity) override;
  int AuxIOSetPin(KVRXAUXIO eAuxIO, KVRXAUXIO_DIR eDirection, KVRXAUXIO_STATE eState) override;
  int AuxIOSetExposureActiveType(KVRXAUXIO eAuxIO, KVRXAUXIO_EXPACTIVETYPE eType, bool bPolarity) override;
  int FAckFlushImageQueue() override;
  int FAckFrameAcknowledge() override;
  int FAckFrameResend() override;
  int FAckGetEnable(bool* pEnable) override;
  int FAckSetEnable(bool bEnable) override;
  int AlgoMergeImage(uint8_t* pFrame, uint32_t uiSize, unpacked_images_t* pImages, unpacked_stats_t* pStats) override;
  int StackerInitialize() override;
  int StackerNextFrame(uint8_t* pFrame, uint32_t uiSize) override;
  int StreamerCaptureStart(uint32_t uiFrames, uint64_t ullIntervalMs) override;
  int StreamerCaptureStop() override;
  int StreamerInitialize(uint32_t uiFrameSize, const wchar_t* pRootPath, const wchar_t* pPrefix) override;
  int StreamerReadControlRegister(uint32_t uiReg, uint32_t* pValue) override;
  // pBuffer is input as well as output: its first byte must already name the device to read from,
  // shifted left by one bit.
  int RecvResponse(uint8_t* pBuffer, uint32_t* pLength) override;
  // The first byte of the packet selects the device and is not sent as payload.
  int SendCommand(uint8_t* pPacket, uint32_t uiLength) override;
  int SendRecvCommand(uint8_t* pPacket, uint32_t uiLength, uint8_t* pReply, uint32_t* pReplyLength) override;
  int ReadDeviceReg(uint32_t uiDeviceId, uint32_t uiReg, uint32_t* pValue) override;
  int ReadDeviceRegEx(uint32_t uiDeviceId, uint32_t uiReg, uint8_t* pData, uint32_t* pLength) override;
  int RMWDeviceReg(uint32_t uiDeviceId, uint32_t uiReg, uint32_t uiValue, uint32_t uiMask) override;
  // Sends a bare control with this id and a zero argument. It is not a shorter form of the
  // three-argument overload, which writes a value to a register.
  int WriteDeviceReg(uint32_t uiId) override;
  int WriteDeviceReg(uint32_t uiDeviceId, uint32_t uiReg, uint32_t uiValue) override;

 private:
  // Private in this class, so outside code can reach it only through the base class, where virtual
  // dispatch still lands here.
  int GetCameraCapabilities(ICamDriverInterface* pDriver) override;

  // Can return null, so check the result before use. The callers in the operation table take
  // m_CmdMutex first and keep it until they have finished with the pointer.
  CPxlUSBInterface* Pxl() const;
  bool DoOpen(device_info_t* pDevInfo, uint32_t uiHandle, bool bEngineering);
  void DoCloseAfterFailure();
  int InitializePixelFormats(CPxlUSBInterface* pPxl);
  // The table leaves through the reference, as it does in the two Build helpers below, so it can
  // be filled apart from m_BinningTable.
  int InitializeBinningTable(CPxlUSBInterface* pPxl, std::vector<uint32_t>& table);
  int BuildSymmetricBinningTable(CPxlUSBInterface* pPxl, uint32_t uiCount, std::vector<uint32_t>& table);
  int BuildAsymmetricBinningTable(CPxlUSBInterface* pPxl, uint32_t uiX, uint32_t uiY, std::vector<uint32_t>& table);
  int InitializeGainTables(CPxlUSBInterface* pPxl);
  int InitializeBlackLevelOffsetReg(CPxlUSBInterface* pPxl, uint32_t uiReg);
  int InitializeBlackLevelOffsets(CPxlUSBInterface* pPxl);
  uint32_t BlackLevelRegister(CPxlUSBInterface* pPxl);
  // Works in seconds, whereas SetExposure takes nanoseconds, so the value has to be converted on
  // the way: 10,000,000 ns is 0.01 s.
  int DoSetExposure(CPxlUSBInterface* pPxl, double dSeconds);
  int DoSetFrameRate(CPxlUSBInterface* pPxl, double dFps);
  int DoGetFrameRate(CPxlUSBInterface* pPxl, float* pFps);
  // Seconds in a float carry about seven significant digits, so a long exposure converted back to
  // nanoseconds will not be exact to the last digit.
  int DoGetExposureSeconds(CPxlUSBInterface* pPxl, float* pSeconds);
  // Frame pixels (HDR pairs counted twice) and bytes of the present settings.
  int DoComputeFramePixels(CPxlUSBInterface* pPxl, uint64_t* pPixels);
  // The result is 64 bits wide, while StreamerInitialize takes a 32-bit frame size; check the
  // range before narrowing one to the other.
  int DoComputeFrameBytes(CPxlUSBInterface* pPxl, uint64_t* pBytes);
  // Sizes the frame callback ring for a single-frame capture; 0 or -1.
  int DoPrepareFrameRing(CPxlUSBInterface* pPxl, uint32_t uiFrames);
  int DoGpioPin(CPxlUSBInterface* pPxl, KVRXAUXIO eAuxIO, float* pPin);
  int DoConvert(uint8_t* pFrame, uint32_t uiSize, unpacked_images_t* pImages);
  uint32_t HeaderSize() const;

  std::vector<std::pair<int, uint32_t>> m_GainList;
  std::vector<gain_value_t> m_GainArray;
  std::vector<std::pair<uint32_t, uint32_t>> m_PixelFormats;
  std::vector<uint32_t> m_BinningTable;
  CMetaData m_FrameMetaData;
  CMetaData m_ScratchMetaData;
  // GetFirmwareVersion does not consult this number; it asks the vendor interface for the text on
  // each call.
  uint32_t m_uiFirmwareVersion = 0;
  // Last set point in signed thousandths, as the register holds it. The set point getter and
  // setter change it only after their transfer succeeded, so a failed write leaves the earlier
  // value.
  int m_iSetPoint = TEMPERATURE_UNREAD;
  // Last sensor temperature in signed thousandths. GetTemperatures refreshes it even when the
  // caller passes null for pCoolerTemp.
  int m_iTemperature = TEMPERATURE_UNREAD;
  int m_iBlackLevel = 0;
};
