// Operations on a PCIe host card. Transports that have no card keep the
// defaults (-1: not supported), so the camera object reports its own failure.
#pragma once

#include <cstdint>

#include "kavrixcore.h"

// Forward declarations suffice because these types appear only behind pointers. Code that fills in
// or reads one needs its full definition, which for pcie_patgen_config_ex_t is in
// PixelGeneratorConfig.h.
struct DRV_INFO;
struct hw_merge_enables_t;
struct pcie_patgen_config_ex_t;
struct ref_frames_t;

class IQORHostInterface {
 public:
  // Virtual so that deleting a transport through a pointer to this base also runs the derived
  // destructor.
  virtual ~IQORHostInterface() = default;

  virtual int GetHostDriverInfo(DRV_INFO* pInfo);
  virtual int GetHostDriverVersion(uint32_t* pVersion);
  // This and the next three operations are pure, so even a transport without a card has to answer
  // them; CWinUSBInterface, for example, declares overrides for all four.
  virtual int GetHostInterfaceInfo(host_if_info* pInfo) = 0;
  virtual uint32_t GetHostHardwareVersion(wchar_t* pText, uint32_t uiTextLength) = 0;
  virtual int GetHostStatus(uint32_t* pStatus0, uint32_t* pStatus1) = 0;
  // Failure is false here, not a negative number: a test for a result below zero would never
  // detect it.
  virtual bool OpenHostInterface() = 0;
  // From here on an override is optional. Mark it override in the derived class: a signature that
  // differs slightly would otherwise compile as a separate function, and calls through the base
  // would still get -1.
  virtual int PCIEGetHardwareMergeEnables(hw_merge_enables_t* pEnables);
  virtual int PCIESetHardwareMergeEnables(hw_merge_enables_t* pEnables, bool bApply);
  virtual int PCIESetReferenceFrameSize(uint32_t uiColOffset, uint32_t uiRowOffset, uint32_t uiMaxWidth,
                                        uint32_t uiMaxHeight);
  virtual int PCIEGetHardwareMergeThresholds(uint16_t* pLow, uint16_t* pHigh);
  virtual int PCIESetHardwareMergeThresholds(uint16_t uiLow, uint16_t uiHigh);
  virtual int PCIEEnablePatternGeneratorPcie(bool bEnable, uint32_t uiFirst, uint32_t uiSecond);
  virtual int PCIEEnablePixelGeneratorFibre(bool bEnable, uint32_t uiFrameCount, bool bContinuous);
  virtual int PCIEConfigPixelGeneratorFibre(pcie_patgen_config_ex_t* pConfig);
  virtual int PCIEGetFpgaEEPROMDeviceID(uint8_t* pId, uint32_t* pLength);
  virtual int PCIEGetFpgaEEPROMStatus(uint8_t* pStatus, uint32_t* pLength);
  virtual int PCIEFpgaEEPROMClearFlagStatus();
  virtual int PCIEFpgaEEPROMGetFlagStatus(uint8_t* pFlags, uint32_t* pLength);
  virtual int PCIESetFpgaEEPROMWriteEnable(bool bEnable);
  virtual int PCIEISPSPIReset();
  virtual int PCIEFpgaEEPROMEraseSector(uint32_t uiAddress);
  virtual int PCIEFpgaEEPROMProgramBytes(uint32_t uiAddress, uint8_t* pData, uint32_t uiLength);
  virtual int PCIEFpgaEEPROMReadBytes(uint32_t uiAddress, uint8_t* pData, uint32_t uiLength);
  virtual int PCIEFpgaReadISPControl(uint32_t* pValue);
  virtual int PCIEFpgaWriteISPControl(uint32_t uiValue);
  virtual int PCIESetISPDevice(uint32_t uiDevice);
  virtual int PCIEReadRegister(uint32_t uiAddress, uint32_t* pValue);
  virtual int PCIEWriteRegister(uint32_t uiAddress, uint32_t uiValue);
  virtual int PCIESetHardwareReferenceFrames(ref_frames_t* pFrames);
  virtual int PCIESetHostSerialNumbers(wchar_t** pTexts, uint32_t uiCount);
};
