/* qeltkit: the engineering library's C API (QELT).
 *
 * Programs, verifies and reads back what a camera stores (USB-controller boot
 * firmware, camera configuration, FPGA images, controller firmware, serial
 * numbers) and offers low-level controls for production and service tools.
 *
 * Every entry returns an int: 0 or more is success (some return a count, a
 * byte size or a handle), -1 a failure the library detected; a negative result
 * of a kavrixcore call is passed through unchanged. A handle from
 * KVRXCam_Open or QELTCam_Open works with every entry; a negative handle fails
 * with -1 before any device access. Progress callbacks are optional (null:
 * no progress is reported). */
#ifndef QELTKIT_H
#define QELTKIT_H

#include <stdbool.h>
#include <stdint.h>
#include <wchar.h>

#include "kavrixcore.h"

#if defined(QELT_BUILDING_LIBRARY)
#define QELT_API __attribute__((visibility("default")))
#else
#define QELT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Shared types ------------------------------------------------------ */

/* Progress of a long operation: with bAbsolute true, uiDone is the new
 * position out of uiTotal; with false, an amount to add. pText is null, or
 * for the FPGA flash, conversion and VQ controller-firmware reports a line
 * on the block just done (the first and last report of a VQ run carry none),
 * valid during the call only. Called on the caller's thread between two
 * transactions. */
typedef void (*progress_callback_t)(uint32_t uiDone, uint32_t uiTotal, bool bAbsolute, wchar_t* pText);

/* One register entry of a configuration: device id, register, value, mask. */
typedef struct config_reg_t {
  uint32_t uiDeviceId;
  uint32_t uiRegister;
  uint32_t uiValue;
  uint32_t uiMask;
} config_reg_t;

/* Records of the configuration transfer, the XTB board and the host card's
 * pattern generator; their members come with the entries that fill them. */
typedef struct config_mode_t {
  sensor_mode_t mode;
  uint32_t uiRegisterCount;
  config_reg_t* pRegisters; /* C heap, freed by QELTCam_FreeConfigSimple */
} config_mode_t;

/* The device facts of a configuration. */
typedef struct config_device_info_t {
  uint32_t uiDeviceType;
  uint32_t uiSerialNumberLength;
  wchar_t cSerialNumber[24];
  uint32_t uiProductNameLength;
  wchar_t cProductName[64];
  uint8_t ucUsbProductId; /* low byte of the USB product id */
  uint32_t uiMaxImageWidth;
  uint32_t uiMaxImageHeight;
  uint32_t uiPixelDepths;
  uint32_t uiRowScanTime;
  uint32_t uiBinningTableCount;
  uint32_t uiBinningTable[256];
  uint32_t uiHorizontalInversion;
  uint32_t uiVerticalInversion;
  uint32_t uiRowDummyPixels;
  uint32_t uiFrameRefRows;
  uint32_t uiBlackLevelMax;
  uint32_t uiBlackSunMax;
} config_device_info_t;

/* A configuration: the modes with their register lists, the start-up list and
 * the device facts. The caller owns the record, the library the arrays in it. */
typedef struct config_simple_t {
  config_mode_t* pModes;
  uint32_t uiModeCount;
  uint32_t uiStartupCount;
  config_reg_t* pStartup;
  config_device_info_t deviceInfo;
} config_simple_t;
/* The XTB board's gains and offsets, each a 16-bit value in a 32-bit field. */
typedef struct xtb_gains_t {
  uint32_t G1;
  uint32_t O1;
  uint32_t G2;
  uint32_t O2;
} xtb_gains_t;
typedef struct pcie_patgen_config_ex_t pcie_patgen_config_ex_t;

/* ---- Camera family: opening, image pipe, configuration, FX3 firmware -- */
QELT_API int QELTCam_Open(device_info_t* pDevInfo, int* pHandle);
/* Bytes read from the image pipe; 0 (nothing read) when the handle names no device. */
QELT_API int QELTCam_ImagePipeRead(int iHandle, uint8_t* pBuffer, uint32_t* pLength);
QELT_API int QELTCam_GetConfigError(wchar_t* pBuffer, uint32_t uiCount);
QELT_API int QELTCam_GetConfigSimple(int iHandle, config_simple_t* pConfig, progress_callback_t pCallback);
QELT_API int QELTCam_GetConfigFromFileSimple(uint32_t uiDeviceType, wchar_t* pPath, config_simple_t* pConfig);
QELT_API int QELTCam_ConfigAddModeRegister(config_mode_t* pMode, uint32_t uiDeviceId, uint32_t uiRegister,
                                           uint32_t uiValue, uint32_t uiMask);
QELT_API int QELTCam_FreeConfigSimple(config_simple_t* pConfig);
QELT_API int QELTCam_SaveSimpleConfigToBin(wchar_t* pPath, config_simple_t* pConfig);
QELT_API int QELTCam_SaveSimpleConfigToCSV(wchar_t* pPath, config_simple_t* pConfig);
QELT_API int QELTCam_SetConfigSimple(int iHandle, config_simple_t* pConfig, int iKeepDeviceInfo,
                                     progress_callback_t pCallback);
QELT_API int QELTCam_VerifyConfigFromFile(int iHandle, uint32_t uiDeviceType, wchar_t* pPath,
                                          progress_callback_t pCallback);
QELT_API int QELTCam_VerifyConfigDeviceType(int iHandle, config_simple_t* pConfig, uint32_t* pType, bool* pMatch);
QELT_API int QELTCam_SetConfigFromFile(int iReserved, uint32_t uiDeviceType, wchar_t* pPath);
QELT_API int QELTCam_ProgramFW(int iHandle, wchar_t* pPath, progress_callback_t pCallback);
QELT_API int QELTCam_VerifyFW(int iHandle, wchar_t* pPath, progress_callback_t pCallback);
QELT_API int QELTCam_UploadFW(int iHandle, wchar_t* pPath, progress_callback_t pCallback);
QELT_API int QELTCam_SetSerialNumber(int iHandle, wchar_t* pSerial, uint32_t uiLength);
QELT_API int QELTCam_StartEOLConfigW(int iHandle, wchar_t* pCsvPath1, wchar_t* pCsvPath2);
QELT_API int QELTCam_StartEOLConfig(int iHandle, char* pCsvPath1, char* pCsvPath2);
QELT_API int QELTCam_UpdateEOLConfig(int iHandle, char* pCsvPath, char* pOutPath);
QELT_API int QELTCam_UpdateEOLConfigW(int iHandle, wchar_t* pCsvPath, wchar_t* pOutPath);

/* ---- Configuration register lists -------------------------------------- */
/* These three return 0 and do nothing when the handle names no device. */
QELT_API int QELTCfg_SetDeviceRegs(int iHandle, uint32_t uiDeviceId, config_reg_t* pRegs, uint32_t uiCount);
QELT_API int QELTCfg_SetHSMTimings(int iHandle, config_reg_t* pList1, uint32_t uiCount1, config_reg_t* pList2,
                                   uint32_t uiCount2);
QELT_API int QELTCfg_SetVSMTimings(int iHandle, config_reg_t* pList1, uint32_t uiCount1, config_reg_t* pList2,
                                   uint32_t uiCount2);

/* ---- General entries: host card, device facts, fan, shutter, registers - */
QELT_API int QELT_OpenFibreHostDriver(int* pHandle);
QELT_API int QELT_MCSToBin(wchar_t* pInPath, wchar_t* pOutPath);
QELT_API int QELT_GetDeviceType(int iHandle, uint32_t* pType);
QELT_API int QELT_GetDeviceTransactionCount(int iHandle, uint32_t* pCount);
QELT_API int QELT_SoftReboot(int iHandle);
/* Fan speed in percent. */
QELT_API int QELT_GetFanSpeed(int iHandle, uint32_t* pSpeed);
QELT_API int QELT_SetFanSpeed(int iHandle, uint32_t uiSpeed);
QELT_API int QELT_GetShutterDelay(int iHandle, uint32_t* pOpenDelay, uint32_t* pCloseDelay);
QELT_API int QELT_SetShutterDelay(int iHandle, uint32_t uiOpenDelay, uint32_t uiCloseDelay);
/* The 8-bit full-power time field of the FPGA control register. */
QELT_API int QELT_GetShutterFullPowerTime(int iHandle, uint32_t* pTime);
QELT_API int QELT_SetShutterFullPowerTime(int iHandle, uint32_t uiTime);
QELT_API int QELT_GetSerialInversionEnable(int iHandle, bool* pEnable);
QELT_API int QELT_SetSerialInversionEnable(int iHandle, bool bEnable);
/* Registers of the controller's microcontroller: wider values occupy
 * consecutive registers, the most significant byte at the lowest. */
QELT_API int QELT_Read8051Register8(int iHandle, uint32_t uiRegister, uint32_t* pValue);
QELT_API int QELT_Read8051Register16(int iHandle, uint32_t uiRegister, uint32_t* pValue);
QELT_API int QELT_Read8051Register32(int iHandle, uint32_t uiRegister, uint32_t* pValue);
QELT_API int QELT_Write8051Register8(int iHandle, uint32_t uiRegister, uint32_t uiValue);
QELT_API int QELT_Write8051Register16(int iHandle, uint32_t uiRegister, uint32_t uiValue);
QELT_API int QELT_Write8051Register32(int iHandle, uint32_t uiRegister, uint32_t uiValue);
QELT_API int QELT_WriteRegisterIdOnly(int iHandle, uint32_t uiId);

/* ---- FPGA SPI flash on the camera -------------------------------------- */
QELT_API int QELTFPGA_Initialize(progress_callback_t pCallback);
QELT_API int QELTFPGA_SetDeviceType(int iHandle, int iDeviceType, uint32_t uiIsp);
QELT_API int QELTFPGA_GetDeviceID(int iHandle, uint8_t* pId, uint32_t* pLength);
QELT_API int QELTFPGA_GetISPControl(int iHandle, uint32_t* pValue);
QELT_API int QELTFPGA_GetStatus(int iHandle, uint8_t* pStatus, uint32_t* pLength);
QELT_API int QELTFPGA_ClearFlagStatus(int iHandle);
QELT_API int QELTFPGA_GetFlagStatus(int iHandle, uint8_t* pFlags, uint32_t* pLength);
QELT_API int QELTFPGA_WriteEnableSet(int iHandle, bool bEnable);
QELT_API int QELTFPGA_EraseSector(int iHandle, int iSector);
QELT_API int QELTFPGA_ProgramTestBytes(int iHandle, int iAddress, uint8_t* pData, uint32_t uiLength);
QELT_API int QELTFPGA_ProgramFile(int iHandle, wchar_t* pPath);
QELT_API int QELTFPGA_ProgramFileAtOffset(int iHandle, wchar_t* pPath, int iOffset);
QELT_API int QELTFPGA_ReadData(int iHandle, int iAddress, uint8_t* pBuffer, uint32_t uiLength);
QELT_API int QELTFPGA_VerifyFile(int iHandle, wchar_t* pPath);
QELT_API int QELTFPGA_VerifyFileAtOffset(int iHandle, wchar_t* pPath, int iOffset);
QELT_API int QELTFPGA_VerifyGetErrorInfo(uint32_t* pOffset, uint8_t* pExpected, uint8_t* pActual);
QELT_API int QELTFPGA_SPIEnable(int iHandle, uint32_t uiValue);
QELT_API int QELTFPGA_SPIReset(int iHandle);

/* ---- PCIe host card ---------------------------------------------------- */
QELT_API int QELTPCIE_GetFPGAEEPROMDeviceId(int iHandle, uint8_t* pId, uint32_t* pLength);
QELT_API int QELTPCIE_GetFPGAEEPROMStatus(int iHandle, uint8_t* pStatus, uint32_t* pLength);
QELT_API int QELTPCIE_FPGAEEPROMClearFlagStatus(int iHandle);
QELT_API int QELTPCIE_FPGAEEPROMGetFlagStatus(int iHandle, uint8_t* pFlags, uint32_t* pLength);
QELT_API int QELTPCIE_SetFPGAEEPROMWriteEnable(int iHandle, bool bEnable);
QELT_API int QELTPCIE_FPGAEEPROMEraseSector(int iHandle, uint32_t uiSector);
QELT_API int QELTPCIE_FPGAEEPROMProgramBytes(int iHandle, uint32_t uiAddress, uint8_t* pData, uint32_t uiLength);
QELT_API int QELTPCIE_FPGAEEPROMReadData(int iHandle, uint32_t uiAddress, uint8_t* pBuffer, uint32_t uiLength);
QELT_API int QELTPCIE_GetISPControl(int iHandle, uint32_t* pValue);
QELT_API int QELTPCIE_ISPSPIReset(int iHandle);
QELT_API int QELTPCIE_SetISPControl(int iHandle, uint32_t uiValue);
QELT_API int QELTPCIE_SetISPFpga(int iHandle, uint32_t uiFpga);
QELT_API int QELTPCIE_GetHostDriverVersion(int iHandle, uint32_t* pVersion);
QELT_API int QELTPCIE_GetHostDriverInfo(int iHandle, uint32_t* pInfo1, uint32_t* pInfo2, uint32_t* pInfo3,
                                        uint32_t* pInfo4, uint32_t* pInfo5, uint32_t* pInfo6, uint32_t* pInfo7,
                                        uint32_t* pInfo8);
QELT_API int QELTPCIE_SetHostSerialNumbers(int iHandle, wchar_t* pSerial1, wchar_t* pSerial2);
QELT_API int QELTPCIE_EnablePatternGeneratorPcie(int iHandle, bool bEnable, uint32_t uiValue1, uint32_t uiValue2);
QELT_API int QELTPCIE_EnablePixelGeneratorFibre(int iHandle, bool bEnable, uint32_t uiValue, bool bFlag);
QELT_API int QELTPCIE_ConfigPixelGeneratorFibre(int iHandle, pcie_patgen_config_ex_t* pConfig);
QELT_API int QELTPCIE_GetPatGenConfig(int iHandle, bool* pEnable);
QELT_API int QELTPCIE_SetPatGenConfig(int iHandle, bool* pEnable);
QELT_API int QELTPCIE_CardPresent(bool* pPresent, uint32_t* pHardwareVersion);

/* ---- XTB board --------------------------------------------------------- */
QELT_API int QELTXTB_WriteRegister(int iHandle, uint32_t uiRegister, uint16_t uiValue);
QELT_API int QELTXTB_ReadRegister(int iHandle, uint32_t uiRegister, uint16_t* pValue);
QELT_API int QELTXTB_CommitGains(int iHandle, xtb_gains_t* pGains);
QELT_API int QELTXTB_ReadGains(int iHandle, xtb_gains_t* pGains);
QELT_API int QELTXTB_ReadSerialNumber(int iHandle, uint16_t* pSerial);
QELT_API int QELTXTB_SetSerialNumber(int iHandle, uint32_t uiNumber);

/* ---- STM32 boot loader of VQ-line controllers -------------------------- */
QELT_API int QELTStm32BL_EnterBootLoader(int iHandle, uint32_t* pVersion, int* pChipId);
QELT_API int QELTStm32BL_ExitBootLoader(int iHandle);
QELT_API int QELTStm32BL_GetChipID(int iHandle, int* pId);
QELT_API int QELTStm32BL_GetVersion(int iHandle, uint32_t* pVersion);
QELT_API int QELTStm32BL_ErasePage(int iHandle, int iPage);
QELT_API int QELTStm32BL_ReadFlash(int iHandle, int iOffset, uint8_t* pBuffer, int* pLength);
QELT_API int QELTStm32BL_WriteFlash(int iHandle, int iOffset, uint8_t* pData, int iLength);

/* ---- VQKelp controller firmware ---------------------------------------- */
/* Program and verify: the file holds no byte the controller's flash can hold. */
#define QELT_VQKELP_NOTHING_IN_FLASH (-2)
QELT_API int QELTVQKelp_Initialize(progress_callback_t pCallback);
QELT_API int QELTVQKelp_ProgramFile(int iHandle, wchar_t* pPath);
QELT_API int QELTVQKelp_VerifyFile(int iHandle, wchar_t* pPath);
QELT_API int QELTVQKelp_GetErrorInfo(int iReserved, uint8_t* pFileByte, uint8_t* pDeviceByte, uint32_t* pAddress);

/* ---- Cooler through the controller ------------------------------------- */
QELT_API int QELT8051_GetCoolerDAC(int iHandle, uint32_t* pDAC);
QELT_API int QELT8051_SetCoolerDAC(int iHandle, uint32_t uiValue);
/* Duty in percent. */
QELT_API int QELT8051_GetCoolerDutyOverride(int iHandle, bool* pOn, uint32_t* pDuty);
QELT_API int QELT8051_SetCoolerDutyOverride(int iHandle, bool bOn, uint32_t uiDuty);

/* ---- Cooler PID controller (setters and reset: VQ-line cameras only) --- */
QELT_API int QELTController_GetCoolerPIDEnable(int iHandle, bool* pEnable);
QELT_API int QELTController_SetCoolerPIDEnable(int iHandle, bool bEnable);
QELT_API int QELTController_ResetCoolerPIDParameters(int iHandle);
QELT_API int QELTController_GetCoolerPIDParameter_KP(int iHandle, int32_t* pFirst, int32_t* pSecond);
QELT_API int QELTController_GetCoolerPIDParameter_KI(int iHandle, int32_t* pFirst, int32_t* pSecond);
QELT_API int QELTController_GetCoolerPIDParameter_KD(int iHandle, int32_t* pFirst, int32_t* pSecond);
QELT_API int QELTController_SetCoolerPIDParameter_KP(int iHandle, uint32_t uiFirst, uint32_t uiSecond);
QELT_API int QELTController_SetCoolerPIDParameter_KI(int iHandle, uint32_t uiFirst, uint32_t uiSecond);
QELT_API int QELTController_SetCoolerPIDParameter_KD(int iHandle, uint32_t uiFirst, uint32_t uiSecond);

#ifdef __cplusplus
}
#endif

#endif /* QELTKIT_H */
