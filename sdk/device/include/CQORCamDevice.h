// One camera: its transport, capability block, controller and image helpers,
// the three locks, the open sequence and every camera operation.
//
// The virtual operations are declared in their fixed slot order: the
// engineering library calls through this table and compiles the inline
// capability accessors into its own code, so neither the order of the
// virtual operations nor the layout of the members may change.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "CCamCapabilities.h"
#include "CMutexAL_dll.h"
#include "KvrxExport.h"
#include "KvrxOwned.h"
#include "kavrixcore.h"
#include "kavrixtypes.h"

class CAlgo;
class CCameraNVMergeSettings;
class CLog;
class CROIProcessor;
class CStacker;
class ICamDriverInterface;
class IControllerInterface;
class IDeviceGainTables;
class CStreamStop;
class IDiskStreamer;
class IOSWaitObject;
struct DRV_INFO;
struct pcie_patgen_config_ex_t;
struct kvrx_stream_preview_info_t;
struct kvrx_stream_stats_t;
struct unpacked_images_t;
struct unpacked_stats_t;

class KVRX_EXPORT CQORCamDevice {
 public:
  static constexpr uint32_t KVRX_CMD_RESPONSE_BUFFER_SIZE_DEFAULT = 0x100;
  static constexpr uint32_t QORUSBDEV_CMDPARAM_INVALID_INDEX = 0xFFFFFFFF;
  static constexpr uint32_t QORUSBDEV_CAP_ROWSCANTIME_DEFAULT_NSECS = 0x2710;
  static constexpr uint32_t QORUSBDEV_CAP_XTBSCANTIME_DEFAULT_NSECS = 0x4B;
  static constexpr uint32_t QORUSBDEV_CAP_XTBSCANTIME_MIN = 0x5;
  static constexpr uint32_t QORUSBDEV_CAP_XTBSCANTIME_MAX = 0xFFFF;
  static constexpr uint32_t KVRX_SHUTTER_MIN_OPEN_INTERVAL_MS = 0x7D0;

  // Device ids of the command and register protocol.
  static constexpr uint32_t DEVICE_ID_COMMAND_PROCESSOR = 0x01;
  static constexpr uint32_t DEVICE_ID_FPGA = 0x31;
  static constexpr uint32_t DEVICE_ID_DAC_A = 0x4C;
  static constexpr uint32_t DEVICE_ID_DAC_B = 0x4D;
  static constexpr uint32_t DEVICE_ID_FX3_EEPROM = 0x50;
  static constexpr uint32_t DEVICE_ID_SERIAL_DESCRIPTOR = 0x58;
  static constexpr uint32_t DEVICE_ID_CONTROLLER = 0x62;
  // Write-only timing devices; their write byte is the id shifted out of 8 bits.
  static constexpr uint32_t DEVICE_ID_HSM_TIMING = 0xF5;
  static constexpr uint32_t DEVICE_ID_VSM_TIMING = 0xF6;
  // Registers of the one-byte register address of a device packet.
  static constexpr uint32_t DEVICE_REGISTER_COUNT = 0x100;
  static constexpr uint32_t REGISTER_READ_TIMEOUT_MS = 6000;

  CQORCamDevice();
  // For the PCIe host card alone: opens only the host interface.
  CQORCamDevice(KVRXCONNECTION eConnType, ECONNECTION_SUBTYPE eSubType);
  // A copy would share the transport, buffers and locks it would free twice.
  CQORCamDevice(const CQORCamDevice&) = delete;
  CQORCamDevice& operator=(const CQORCamDevice&) = delete;

  // ---- Lifetime, open and identity -------------------------------------
  virtual ~CQORCamDevice();
  virtual bool OpenNewDevice(device_info_t* pDevInfo, uint32_t uiHandle);
  virtual bool OpenNewDeviceENG(device_info_t* pDevInfo, uint32_t uiHandle);
  virtual bool IsOpen();
  virtual bool IsEngineeringConnection();
  virtual bool IsHandle(int iHandle);
  virtual void SetHandle(int iHandle);

  // ---- Camera operations, in slot order ---------------------------------
  // Complete: capabilities, versions, host identity, commands, registers,
  // frame geometry, exposure, readout modes and frame type, capture, the
  // image data path, the peripherals (CQORCamDevicePeripherals.cpp), pixel
  // format, gain, HDR and black level, non-volatile storage, stacking and
  // streaming. Answers of their own: the readout-configuration pair (0,
  // output left) and DoComputeFrameSizeFromPixelSize (CQORCamDeviceReadout.cpp),
  // the flat-field pair, GetControllerVersion (0 without a controller) and
  // the image pipe timeout pair.
  virtual int CaptureThumbnail();
  virtual int ComputeFrameSize();
  virtual int ComputeFrameSizePixels(uint32_t* pWidth, uint32_t* pHeight);
  virtual int GetBinning(uint32_t* pXBin, uint32_t* pYBin);
  virtual int GetBinningTable(uint32_t* pBinTable, uint32_t* pTableSizeBytes);
  virtual int GetBlackLevelAdjust(KVRXBLACKADJUSTCHAN eChan, uint32_t* pAdjustValue);
  virtual int GetBlackSunAdjust(KVRXBLACKADJUSTCHAN eChan, uint32_t* pAdjustValue);
  virtual int GetBurstModeEnable(bool* pEnable);
  virtual int GetCameraFlatFieldCorrection(bool* pEnable);
  virtual uint32_t GetControllerVersion(wchar_t* pText, uint32_t uiLength);
  virtual int GetCoolerDutyCycle(uint32_t* pPercent);
  virtual int GetDDRBypass(bool* pCamera, bool* pHost);
  virtual int GetElectricallyBlackPixelEnable(bool* pEnable);
  virtual int GetDeviceCapabilities(uint32_t* pCaps, uint32_t* pCount);
  virtual int GetDeviceInfo(device_info_t* pDevInfo);
  virtual int GetDummyPixelEnable(bool* pEnable);
  virtual int GetExposure(uint64_t* pExposureNs, bool* pImmediate, uint64_t* pFrameDelayNs);
  virtual int GetExternalTriggerEnable(ext_trigger_info_t* pInfo);
  virtual int GetFanEnable(bool* pEnable);
  virtual int GetFirmwareVersion(wchar_t* pText, uint32_t uiLength);
  virtual int GetFrameReferenceRows(uint32_t* pPre, uint32_t* pPost);
  virtual int GetFrameType(KVRX_FRAME_TYPE* pType);
  virtual int GetGainIndex(KVRXGAINTABLE eTable, uint32_t* pGainIndex);
  virtual uint32_t GetGainSettingsNum(KVRXGAINTABLE eTable);
  virtual int GetGainTable(KVRXGAINTABLE eTable, gain_value_t* pGainValues, uint32_t* pNumEntries);
  virtual int GetGPSState(KVRXGPSSTATE* pState, uint32_t* pOptions);
  virtual uint32_t GetHardwareVersion(wchar_t* pText, uint32_t uiLength);
  virtual int GetHardwareVersionNum(uint32_t& uiFpga, uint32_t& uiSensorFpga);
  virtual int GetHeaterPower(uint32_t* pPwrPercentage);
  virtual int GetHostDriverInfo(DRV_INFO* pInfo);
  virtual int GetHostDriverVersion(uint32_t* pVersion);
  virtual int GetHDREnable(KVRXHDR* pEnable);
  virtual int GetHighGainOnlyMode(bool* pEnable);
  virtual int GetHostInterfaceInfo(host_if_info* pInfo);
  virtual uint32_t GetHostHardwareVersion(wchar_t* pText, uint32_t uiLength);
  virtual int GetIlluminationDelay(uint32_t* pOnDelay, uint32_t* pOffDelay);
  virtual int GetIlluminationOn(bool* pOn);
  virtual int GetImageArea(uint32_t* pColOffset, uint32_t* pRowOffset, uint32_t* pWidth, uint32_t* pHeight);
  virtual int GetImageDataEnable(bool* pEnable);
  virtual uint32_t GetImagePipeTransferTimeout();
  virtual int GetLED(bool* pOn);
  virtual int GetLEDDuration(uint32_t& uiDurationUsec);
  virtual int GetMode(uint32_t uiModeIndex, sensor_mode_t* pMode);
  virtual int GetModeCount(uint32_t* pCount, uint32_t* pCurrentMode);
  virtual int GetPixelFormat(KVRX_PIXEL_FORMAT* pPixelDepth, uint32_t* pPixelLSB);
  virtual int GetPCIETemperatures(double* pTemp1, double* pTemp2);
  virtual int GetSamplesPerPixel(KVRXCMS* pSamplesPerPixel);
  virtual int GetScanDirection(bool* pHInverted, bool* pVInverted);
  virtual int GetSensorReadoutConfiguration(KVRXSENSREADCFG* pReadCfg);
  virtual int GetSensorTemperature(int* pTemp);
  virtual int GetSensorTemperatureReadEnable(bool* pEnable);
  virtual int GetShutterDelays(uint32_t& uiOpenDelay, int& iCloseDelay);
  virtual int GetShutterOpen(bool* pOpen);
  virtual int GetShutterOverride(bool* pOverride);
  virtual int GetSupportedPixelFormats(KVRX_PIXEL_FORMAT* pFormats, uint32_t* pCount);
  virtual int GetTemperatures(double* pOtherTemp, double* pBaseTemp, double* pCoolerTemp);
  virtual int GetTemperatureSetPoint(double* pSetPoint);
  virtual int GetTestImageEnable(bool* pEnable, KVRXTESTIMAGETYPE* pFormat);
  // A thumbnail is 512 x 512 pixels at 12 bits, without a meta-data block.
  static constexpr uint32_t THUMBNAIL_FRAME_BYTES = 0x60000;
  virtual int GetThumbnailFrame(uint8_t* pBuffer, uint32_t* pLength);
  virtual int GetTrainingEnable(bool* pEnable);
  virtual int IsBackSideIlluminated(bool* pBSI);
  virtual int IsFrameDataAvailable(bool* pAvailable);
  virtual int IsCommandDataAvailable(bool* pAvailable);
  // One whole frame per call. Beyond the transport's codes: a room smaller
  // than the frame is refused with nothing read; a frame that does not start
  // with its meta-data block (or is cut short) fails, and the caller resets
  // the image path.
  static constexpr int RECV_BUFFER_TOO_SMALL = -1;
  static constexpr int RECV_FRAME_BROKEN = -2;
  virtual int RecvImageData(uint8_t* pBuffer, uint32_t* pLength);
  // RecvImageData with every read of the image pipe bounded by uiMaxMs (0:
  // the pipe's own time-out), which is never lengthened.
  int RecvImageDataWithin(uint8_t* pBuffer, uint32_t* pLength, uint32_t uiMaxMs);
  virtual int ResetImageDataPath();
  virtual int ImageCaptureAbort();
  virtual int ImageCaptureStart(uint32_t uiFrameCount);
  virtual int SetAnalogGain(int iGainValue);
  virtual int SetBinning(uint32_t uiXBin, uint32_t uiYBin);
  virtual int SetBlackLevelAdjust(KVRXBLACKADJUSTCHAN eChan, uint32_t uiAdjustValue);
  virtual int SetBlackSunAdjust(KVRXBLACKADJUSTCHAN eChan, uint32_t uiAdjustValue);
  virtual int SetBurstModeEnable(bool bEnable);
  virtual int SetCameraFlatFieldCorrection(bool bEnable);
  virtual int SetDDRBypass(bool bCamera, bool bHost);
  virtual int SetDummyPixelEnable(bool bEnable);
  virtual int SetElectricallyBlackPixelEnable(bool bEnable);
  virtual int SetExposure(uint64_t ullExposureNs, bool bImmediate, uint64_t ullFrameDelayNs);
  virtual int SetExternalTriggerEnable(uint32_t uiFrameCount, ext_trigger_info_t* pInfo);
  virtual int SetFanEnable(bool bEnable);
  virtual int SetFrameType(KVRX_FRAME_TYPE eType);
  virtual int SetGainIndex(KVRXGAINTABLE eTable, uint32_t uiGainIndex);
  virtual int SetGPSOptions(uint32_t uiOptions);
  virtual int SetHDREnable(KVRXHDR eHDREnable);
  virtual int SetHeaterPower(uint32_t uiPwrPercentage);
  virtual int SetHighGainOnlyMode(bool bEnable);
  virtual int SetIlluminationDelay(uint16_t uiOnDelay, uint16_t uiOffDelay);
  virtual int SetIlluminationOn(bool bOn);
  virtual int SetImageArea(uint32_t uiColOffset, uint32_t uiRowOffset, uint32_t uiWidth, uint32_t uiHeight,
                           bool bSoftwareROI);
  virtual int SetImageDataEnable(bool bEnable);
  virtual int SetLED(bool bOn);
  virtual int SetLEDDuration(uint32_t uiDurationUsec);
  virtual int SetMode(uint32_t uiModeIndex);
  virtual int SetFrameReferenceRows(uint32_t uiPre, uint32_t uiPost);
  virtual int SetPixelFormat(KVRX_PIXEL_FORMAT ePixFormat, uint32_t uiPixelLSB);
  virtual int SetSamplesPerPixel(KVRXCMS eSamplesPerPixel);
  virtual int SetScanDirection(bool bHInverted, bool bVInverted);
  virtual int SetSensorReadoutConfiguration(KVRXSENSREADCFG eReadCfg);
  virtual int SetSensorTemperatureReadEnable(bool bEnable);
  virtual int SetShutterDelays(uint32_t uiOpenDelay, int iCloseDelay);
  virtual int SetShutterOpen(bool bOpen);
  virtual int SetShutterOverride(bool bOverride);
  virtual int SetTemperatureSetPoint(double dblSetPoint);
  virtual int SetTestImageEnable(bool bEnable, KVRXTESTIMAGETYPE eFormat);
  virtual int SetTrackingArea(uint32_t uiStartRow, uint32_t uiEndRow);
  virtual int SetTrackingAreaEnable(uint32_t uiFrames);
  virtual int SetTrainingEnable(bool bEnable);
  virtual int ThumbnailCapture(bool bEnable);
  virtual int UpdateImagePipeTransferTimeout();
  virtual int AuxIOGetPin(KVRXAUXIO eAuxIO, KVRXAUXIO_DIR* pDirection, KVRXAUXIO_STATE* pState);
  virtual int AuxIOGetExposureActiveType(KVRXAUXIO eAuxIO, KVRXAUXIO_EXPACTIVETYPE* pType, bool* pPolarity);
  virtual int AuxIOSetPin(KVRXAUXIO eAuxIO, KVRXAUXIO_DIR eDirection, KVRXAUXIO_STATE eState);
  virtual int AuxIOSetExposureActiveType(KVRXAUXIO eAuxIO, KVRXAUXIO_EXPACTIVETYPE eType, bool bPolarity);
  virtual int FAckFlushImageQueue();
  virtual int FAckFrameAcknowledge();
  virtual int FAckFrameResend();
  virtual int FAckGetEnable(bool* pEnable);
  virtual int FAckSetEnable(bool bEnable);
  virtual int AlgoMergeImage(uint8_t* pFrame, uint32_t uiSize, unpacked_images_t* pImages, unpacked_stats_t* pStats);
  // Merge settings: always to the facade, and to a fibre camera's host card
  // when it is new enough to merge; reads from that card, else the facade.
  int AlgoGetHardwareMergeEnables(hw_merge_enables_t* pEnables);
  int AlgoGetHardwareMergeThresholds(uint16_t* pFirst, uint16_t* pSecond);
  int AlgoSetHardwareMergeEnables(hw_merge_enables_t& enables);
  int AlgoSetHardwareMergeThresholds(uint16_t usFirst, uint16_t usSecond);
  int AlgoSetHardwareReferenceFiles(const wchar_t* pDsnuPath, const wchar_t* pPrnuPath);
  int AlgoSetHardwareReferenceFrames(ref_frames_t* pFrames);
  virtual int StackerInitialize();
  virtual int StackerNextFrame(uint8_t* pFrame, uint32_t uiSize);
  virtual int StackerFinish(uint16_t** ppLow, uint16_t** ppHigh, uint32_t* pPixels, uint8_t** ppMeta,
                            uint32_t* pMetaSize);
  virtual int StackerDeinitialize();
  virtual int StreamerCaptureStart(uint32_t uiFrames, uint64_t ullIntervalMs);
  virtual int StreamerCaptureStop();
  virtual int StreamerInitialize(uint32_t uiFrameSize, const wchar_t* pRootPath, const wchar_t* pPrefix);
  virtual int StreamerDeInitialize();
  virtual int StreamerGetStatistics(kvrx_stream_stats_t* pStats);
  virtual int StreamerReadControlRegister(uint32_t uiReg, uint32_t* pValue);
  virtual int StreamerGetPreviewImage(uint8_t* pDest, uint32_t* pSize, kvrx_stream_preview_info_t* pInfo,
                                      uint32_t uiTimeoutMs);
  // StreamerCaptureStop in two halves around the stop's wait, for a caller
  // that gives the device back meanwhile (CStreamStop::Await needs no lock of
  // the camera): the request fills *pStop; the finish ends the stop.
  int StreamerCaptureStopRequest(std::shared_ptr<CStreamStop>* pStop);
  int StreamerCaptureStopFinish(const CStreamStop& stop);
  // False where the camera's stop is its own and runs whole.
  bool StreamerStopsInParts() const { return m_bStreamerStopsInParts; }
  virtual int RecvResponse(uint8_t* pBuffer, uint32_t* pLength);
  virtual int SendCommand(uint8_t* pPacket, uint32_t uiLength);
  virtual int SendRecvCommand(uint8_t* pPacket, uint32_t uiLength, uint8_t* pReply, uint32_t* pReplyLength);
  virtual int ReadDeviceReg(uint32_t uiDeviceId, uint32_t uiReg, uint32_t* pValue);
  virtual int ReadDeviceRegEx(uint32_t uiDeviceId, uint32_t uiReg, uint8_t* pData, uint32_t* pLength);
  virtual int RMWDeviceReg(uint32_t uiDeviceId, uint32_t uiReg, uint32_t uiValue, uint32_t uiMask);
  virtual int ReadNVData(uint32_t uiOffset, uint8_t* pData, uint32_t uiLength);
  virtual int SaveNVData(uint32_t uiOffset, uint8_t* pData, uint32_t uiLength);
  virtual int WriteDeviceReg(uint32_t uiId);
  virtual int WriteDeviceReg(uint32_t uiDeviceId, uint32_t uiReg, uint32_t uiValue);

 protected:
  virtual int DoComputeFrameSizeFromPixelSize(uint32_t uiBitsPerPixel, uint32_t uiWidth, uint32_t uiHeight);

 private:
  virtual int GetCameraCapabilities(ICamDriverInterface* pDriver);

 public:
  // ---- Reservation (taken by the device list, never with the command lock)
  bool DeviceReserve();
  bool DeviceRelease();
  // True when the calling thread holds the reservation already.
  bool IsReservedByCaller() const;
  // The reservation's lock, for threads that wait for its release.
  const CMutexAL_dll& ReserveLock() const { return m_ReserveMutex; }
  IOSWaitObject* GetWaitObject();
  // The same object, shared: a receive that waits with the reservation given
  // back keeps it alive while the camera may be closed.
  std::shared_ptr<IOSWaitObject> ShareWaitObject();
  // The transport ends waits on that object when image data arrives.
  bool SignalsImageArrival();
  // The transport's image read waits for its data itself.
  bool ImageReadWaits();
  // An image read found the camera removed.
  bool IsImageDeviceGone();

  // ---- FPGA registers and the response buffer ---------------------------
  int ReadFpgaReg(uint32_t uiReg, uint32_t* pValue);
  int WriteFpgaReg(uint32_t uiReg, uint32_t uiValue);
  int RMWFpgaReg(uint32_t uiReg, uint32_t uiValue, uint32_t uiMask);
  uint8_t* GetResponseBuffer() { return m_pResponseBuffer.get(); }
  uint32_t SetResponseBufferSize(uint32_t uiSize);

  // ---- Host card pass-throughs (no lock; -1 without a transport and on a
  // transport other than the fibre link)
  int PCIEReadRegister(uint32_t uiOffset, uint32_t* pValue);
  int PCIEWriteRegister(uint32_t uiOffset, uint32_t uiValue);
  int PCIEEnablePatternGeneratorPcie(bool bEnable, uint32_t uiFirst, uint32_t uiSecond);
  int PCIEEnablePixelGeneratorFibre(bool bEnable, uint32_t uiFrameCount, bool bContinuous);
  int PCIEConfigPixelGeneratorFibre(pcie_patgen_config_ex_t* pConfig);
  int PCIEGetFpgaEEPROMDeviceID(uint8_t* pId, uint32_t* pLength);
  int PCIEGetFpgaEEPROMStatus(uint8_t* pStatus, uint32_t* pLength);
  int PCIEFpgaEEPROMGetFlagStatus(uint8_t* pFlags, uint32_t* pLength);
  int PCIEFpgaEEPROMClearFlagStatus();
  int PCIESetFpgaEEPROMWriteEnable(bool bEnable);
  int PCIEFpgaEEPROMEraseSector(uint32_t uiAddress);
  int PCIEFpgaEEPROMProgramBytes(uint32_t uiAddress, uint8_t* pData, uint32_t uiLength);
  int PCIEFpgaEEPROMReadBytes(uint32_t uiAddress, uint8_t* pData, uint32_t uiLength);
  int PCIEISPSPIReset();
  int PCIEGetISPControl(uint32_t* pValue);
  int PCIESetISPControl(uint32_t uiValue);
  int PCIESetISPDevice(uint32_t uiDevice);
  int PCIESetHostSerialNumbers(wchar_t* pFirst, wchar_t* pSecond);

  // ---- Capability words, read without lock or transport -----------------
  uint32_t CapGetDeviceType() const { return m_caps.CapGetDeviceType(); }
  uint32_t CapGetMaxImageWidth() const { return m_caps.CapGetMaxImageWidth(); }
  uint32_t CapGetMaxImageHeight() const { return m_caps.CapGetMaxImageHeight(); }
  uint32_t CapGetPixelDepths() const { return m_caps.CapGetPixelDepths(); }
  uint32_t CapGetBinningTableSize() const { return m_caps.CapGetBinningTableSize(); }
  uint8_t* CapGetBinningTableBuffer() { return m_caps.GetBinningBuffer(); }
  uint32_t CapGetBlackLevelMax() const { return m_caps.CapGetBlackLevelMax(); }
  uint32_t CapGetBlackSunMax() const { return m_caps.CapGetBlackSunMax(); }
  uint32_t CapGetRowScanTime() const { return m_caps.CapGetRowScanTime(); }
  uint32_t CapGetRowDummyPixels() const { return m_caps.CapGetRowDummyPixels(); }
  uint32_t CapGetFrameRefRows() const { return m_caps.CapGetFrameRefRows(); }
  uint32_t CapGetHorizontalInversion() const { return m_caps.CapGetHorizontalInversion() ? 1u : 0u; }
  uint32_t CapGetVerticalInversion() const { return m_caps.CapGetVerticalInversion() ? 1u : 0u; }
  bool CapValidateBinning(uint32_t uiXBin, uint32_t uiYBin) const { return m_caps.CapValidateBinning(uiXBin, uiYBin); }

  // ---- XTB board registers behind the command port (no lock; the caller
  // serialises, as the exposure operations do under the command lock)
  int XTBReadRegister(uint32_t uiReg, uint16_t* pValue);
  int XTBWriteRegister(uint32_t uiReg, uint16_t uiValue);

  // ---- Thermal controller pass-throughs (command lock; -1 without a
  // controller or with a null output)
  int ControllerReadReg(uint32_t uiReg, uint32_t* pValue);
  int ControllerWriteReg(uint32_t uiReg, uint32_t uiValue);
  int ControllerGetCoolerDAC(uint32_t* pValue);
  int ControllerSetCoolerDAC(uint32_t uiValue);
  int ControllerGetCoolerDutyOverride(bool* pOn, uint32_t* pPercent);
  int ControllerSetCoolerDutyOverride(bool bOn, uint32_t uiPercent);
  int ControllerGetCoolerPIDEnable(bool* pEnable);
  int ControllerGetCoolerPIDParameterKP(int* pFirst, int* pSecond);
  int ControllerGetCoolerPIDParameterKI(int* pFirst, int* pSecond);
  int ControllerGetCoolerPIDParameterKD(int* pFirst, int* pSecond);
  int ControllerGetFanSpeed(uint32_t* pPercent);
  int ControllerSetFanSpeed(uint32_t uiPercent);

 protected:
  // Workers: the caller holds m_CmdMutex; each fails with -1 without a transport.
  int DoReadDeviceReg(ICamDriverInterface* pDriver, uint32_t uiDeviceId, uint32_t uiReg, uint32_t* pValue);
  int DoWriteDeviceReg(ICamDriverInterface* pDriver, uint32_t uiDeviceId, uint32_t uiReg, uint32_t uiValue);
  int DoRMWDeviceReg(ICamDriverInterface* pDriver, uint32_t uiDeviceId, uint32_t uiReg, uint32_t uiValue,
                     uint32_t uiMask);
  int DoToggleRegisterBits(ICamDriverInterface* pDriver, uint32_t uiReg, uint32_t uiBits);
  uint32_t DoSetResponseBufferSize(uint32_t uiSize);
  int DoInitializeROIProcessor();
  int DoResetImageDataPath(ICamDriverInterface* pDriver, bool bResetHost);
  // bVideoFrame: the receive takes exactly one frame and checks it.
  int DoRecvImageData(uint8_t* pBuffer, uint32_t* pLength, bool bVideoFrame);
  int DoImageCaptureStart(uint32_t uiFrameCount);
  int DoImageCaptureStop();
  int DoThumbnailGet(bool bEnable);
  int DoSetDDRBypass(bool bCamera, bool bHost);
  int DoGetExternalTriggerEnable(ext_trigger_info_t* pInfo);
  // The mode selection command; a mode the camera refuses is -1, logged under pName.
  int DoSelectMode(uint32_t uiModeIndex, const wchar_t* pName);
  int ValidateDDRBypass();
  int DoSetMetaDataFlushBuffer(uint32_t uiSize);

  // Streaming: true (logged) when the image area cannot be streamed.
  bool DoStreamerWindowRefused(const wchar_t* pName);
  // True (logged) while the streamer's stop is still waited out; a streamer is set.
  bool DoStreamerStopping(const wchar_t* pName);
  // Frame geometry and frame size (command lock held by the caller).
  int DoComputeFrameSize(CROIProcessor* pROI, uint32_t& uiWidth, uint32_t& uiHeight);
  // Every frame-size computation ends here: the frame as it arrives and as
  // the caller receives it, which every later receive holds to.
  void DoSetFrameSizes(uint32_t uiDelivered, uint32_t uiCaller);
  // Pixels of each image a received frame unpacks into.
  int DoGetUnpackedFramePixels(uint64_t& uiPixels);
  // A new series of images of uiPixels each, with an empty work record.
  int DoStackerInitialize(uint64_t uiPixels);
  // The reference rows, dummy pixels and binning that frame sizes count.
  struct FrameExtras {
    uint32_t uiPreRef = 0, uiPostRef = 0, uiPreDummy = 0, uiPostDummy = 0, uiXBin = 1, uiYBin = 1;
  };
  int DoGetFrameExtras(FrameExtras& extras);
  // Returns the frame size to use: iSize, or the host card's when it processes the frames.
  int DoProgramHostGeometry(CROIProcessor* pROI, int iSize, uint32_t uiWidth, uint32_t uiBits, uint32_t uiYBin,
                            uint32_t uiRefRows, bool bHDR);
  int DoComputeFrameSizeFromSettings(uint32_t uiWidth, uint32_t uiHeight, uint32_t uiBitsPerPixel, uint32_t uiBinning,
                                     uint32_t uiDummyPixels, uint32_t uiReferenceRows, bool bHDR, bool bHighGainOnly);
  uint32_t DoComputeLineLengthAligned(uint32_t uiWidth, uint32_t uiBitsPerPixel, uint32_t& uiAlignedLineBytes,
                                      uint32_t& uiLineBytes);
  int DoGetImageArea(uint32_t& uiColOffset, uint32_t& uiRowOffset, uint32_t& uiWidth, uint32_t& uiHeight);
  int DoGetCameraImageArea(uint32_t& uiColOffset, uint32_t& uiRowOffset, uint32_t& uiWidth, uint32_t& uiHeight);
  int DoSetImageArea(uint32_t uiColOffset, uint32_t uiRowOffset, uint32_t uiWidth, uint32_t uiHeight,
                     bool bSoftwareROI);
  int DoGetBinning(uint32_t& uiXBin, uint32_t& uiYBin);
  int DoSetBinning(uint32_t uiXBin, uint32_t uiYBin);
  int DoGetRefRows(uint32_t& uiPre, uint32_t& uiPost);
  int DoSetReferenceRows(uint32_t uiPre, uint32_t uiPost);
  int DoGetDummyPixels(uint32_t& uiPre, uint32_t& uiPost);
  int DoGetDummyPixelEnable(bool* pEnable);
  int DoSetDummyPixelEnable(bool bEnable);
  int DoGetPixelSize(uint32_t& uiBits);
  int DoGetHDRMode(bool& bHDR, bool& bHighGainOnly);
  int DoGetCMSMode(bool& bCMS);

 private:
  // Gain, HDR and black level (command lock held by the caller).
  int DoSetGainIndex(uint32_t uiTable, uint32_t uiGainIndex);
  int DoGetGainTable(uint32_t uiTable, gain_value_t* pDest, uint32_t uiCapacity);
  int DoMapGainRegs(uint32_t uiTable, uint32_t* pReg, uint32_t* pShift, uint32_t* pMask);
  int DoSetBlackLevel(KVRXBLACKADJUSTCHAN eChan, uint32_t uiValue);
  // Merge controls: the host card merges on fibre from this host hardware version on.
  bool DoHostCardMerges();
  // Fills missing planes with identity planes and loads the frames into the
  // host card and the facade; errors are logged under pName.
  int DoSetHardwareReferenceFrames(const wchar_t* pName, const ref_frames_t& frames);

 private:
  int DoReadDACReg(ICamDriverInterface* pDriver, uint32_t uiDeviceId, uint32_t uiReg, uint32_t* pValue);
  int SensorTriggerRead(ICamDriverInterface* pDriver);
  int SensorTriggerWrite(ICamDriverInterface* pDriver);
  int DoGetBaseCapabilities(ICamDriverInterface* pDriver);
  // Depth code of CONFIG bits 0-3 for a pixel format; -1 for a format the
  // camera has no depth for.
  static int PixelFormatToPixelDepth(KVRX_PIXEL_FORMAT ePixFormat, uint32_t& uiDepthCode);
  // Reads the merge calibration block; a failure only leaves it empty.
  void DoReadNVMergeBlock(ICamDriverInterface* pDriver);
  static uint32_t GetROICapability(KVRXDEVICETYPE eType);
  int DoGetCameraFPGAVersions(uint32_t& uiFpga, uint32_t& uiSensorFpga);
  void DoReplaceController();
  void DoCloseTransport();
  bool DoOpenTransport(device_info_t* pDevInfo);
  // Exposure in rows of the row scan time (command lock held by the caller).
  int DoSetExposure(uint64_t ullExposureNs, uint64_t ullRowScanTimeNs);
  int DoGetExposure(uint64_t* pExposureNs, uint64_t ullRowScanTimeNs);
  uint64_t DoGetRowScanTime();
  uint32_t DoGetExposureActualRegister();
  uint32_t DoGetFrameIntervalActualRegister();
  // The camera FPGA's revision; 0 when it cannot be read.
  uint32_t DoGetFPGARevisionOrZero(bool* pRead = nullptr);

 protected:
  std::unique_ptr<ICamDriverInterface> m_pCamDriver;
  int m_iHandle = -1;
  bool m_bIsOpen = false;
  bool m_bHostOnly = false;
  device_info_t m_DeviceInfo{};
  uint32_t m_uiFPGARevision = 0;
  CCamCapabilities m_caps;
  int m_iCapParseResult = 0;
  // Set by frame-size computations, read by receives under the image-data lock.
  std::atomic<bool> m_bMetaDataInFrame{true};
  // The frame size last computed for the caller (the cut-out one with a
  // software region of interest); 0 until computed. Read under the image lock.
  std::atomic<uint32_t> m_uiFrameSize{0};
  // The bytes of one frame as it arrives on the image pipe for the same
  // settings (the whole rows of a software region of interest, the host
  // card's frame when it processes them): what one receive takes. 0 until
  // computed.
  std::atomic<uint32_t> m_uiDeliveredFrameSize{0};
  // Where a received frame's meta-data block begins: behind the TIFF header
  // area of a host card that sends its merged frames as TIFF images.
  std::atomic<uint32_t> m_uiFrameBlockOffset{0};
  std::unique_ptr<uint8_t[]> m_pMetaFlushBuffer;
  kvrx::OwnedPtr<CStacker> m_pStacker = kvrx::NoOwned<CStacker>();
  kvrx::OwnedPtr<CAlgo> m_pAlgo = kvrx::NoOwned<CAlgo>();
  // The stacking work record (images and their request flags).
  kvrx::OwnedPtr<unpacked_images_t> m_StackImages = kvrx::NoOwned<unpacked_images_t>();
  // Whoever makes the streamer supplies a deleter that first stops its
  // threads: they read through the transport, which outlives it.
  kvrx::OwnedPtr<IDiskStreamer> m_pDiskStreamer = kvrx::NoOwned<IDiskStreamer>();
  kvrx::OwnedPtr<IDeviceGainTables> m_pGainTables = kvrx::NoOwned<IDeviceGainTables>();
  CLog* m_pLog = nullptr;
  CMutexAL_dll m_CmdMutex;
  CMutexAL_dll m_ImageMutex;
  std::unique_ptr<uint8_t[]> m_pResponseBuffer;
  uint32_t m_uiResponseBufferSize = 0;
  kvrx::OwnedPtr<CROIProcessor> m_pROIProcessor = kvrx::NoOwned<CROIProcessor>();
  kvrx::OwnedPtr<IControllerInterface> m_pController = kvrx::NoOwned<IControllerInterface>();
  CMutexAL_dll m_ReserveMutex{true};
  bool m_bEngineeringConnection = false;
  uint64_t m_ullShutterOpenTime = 0;
  // The first kilobyte of the camera's non-volatile storage as the open read
  // it: the merge calibration block. Empty when the storage is smaller than
  // that or could not be read.
  std::vector<uint8_t> m_NVMergeBlock;
  // The merge settings parsed from that block at the last capability read
  // (defaults when the camera has none); the gain tables took their figures.
  kvrx::OwnedPtr<CCameraNVMergeSettings> m_pNVMergeSettings = kvrx::NoOwned<CCameraNVMergeSettings>();
  // False where the camera's stream stop is its own (StreamerStopsInParts).
  bool m_bStreamerStopsInParts = true;

 public:
  const std::vector<uint8_t>& GetNVMergeBlock() const { return m_NVMergeBlock; }
  // Both are replaced by every open: read them under the command lock.
  const CCameraNVMergeSettings* GetNVMergeSettings() const { return m_pNVMergeSettings.get(); }
  IDeviceGainTables* GetGainTables() const { return m_pGainTables.get(); }
};
