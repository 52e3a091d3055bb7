// The USB controller's EEPROM: the FX3 boot image at 0, the camera's
// configuration image at 0x38000 and the USB serial-number string descriptor,
// programmed, verified and read back through the camera's raw command channel.
// One object serves one operation on the caller's thread; it is large (the
// write statistics), so keep it on the heap.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cwchar>

#include "KvrxExport.h"
#include "KvrxPrompt.h"
#include "qeltkit.h"

namespace qelt::cfg {
class CConfigFileParser;
}

class KVRX_EXPORT CCypressEEInterface {
 public:
  static constexpr uint32_t QORCAM_ERROR_MSG_MAX_LENGTH = 1024;
  static constexpr uint32_t QORCAM_FX3_CONFIG_OFFSET = 0x38000;
  static constexpr uint32_t QORCAM_FX3_CONFIG_SIZE_MAX = 0x8000;
  static constexpr uint32_t QORCAM_FX3_FW_OFFSET = 0;
  static constexpr uint8_t I2C_DEVICE_ID_FPGA = 0x31;
  static constexpr uint8_t I2C_DEVICE_ID_FX3_CONFIG_EEPROM = 0x50;
  static constexpr uint8_t I2C_DEVICE_ID_FX3_FW_EEPROM = 0x50;
  static constexpr uint8_t I2C_READCMD_BIT = 0x01;

  CCypressEEInterface();
  CCypressEEInterface(const CCypressEEInterface&) = default;
  CCypressEEInterface& operator=(const CCypressEEInterface&) = default;
  virtual ~CCypressEEInterface();

  uint32_t GetConfigMaxSize();
  void SetProgressCallback(progress_callback_t pCallback);
  // Write transactions of the last firmware programming and their times in ms.
  void GetProgramStats(uint32_t& uiCount, double& dAverage, uint32_t& uiMinimum, uint32_t& uiMaximum);

  // Bytes programmed, or -1.
  int ProgramDeviceFW(int iHandle, wchar_t* pPath);
  bool VerifyDeviceFW(int iHandle, wchar_t* pPath);
  bool UploadDeviceFW(int iHandle, wchar_t* pPath);
  // The configuration area: the parser's binary configuration image, of at
  // most 0x8000 bytes.
  bool ProgramConfigurationData(int iHandle, qelt::cfg::CConfigFileParser& parser);
  bool VerifyConfigurationData(int iHandle, qelt::cfg::CConfigFileParser& parser);
  // Any EEPROM range; false for a range past the end of the EEPROM.
  bool UploadEEData(int iHandle, uint32_t uiAddress, uint8_t* pBuffer, uint32_t uiLength);
  // uiLength in characters, at most 24.
  bool SetSerialNumber(int iHandle, wchar_t* pSerial, uint32_t uiLength);

  // The text of the last message box (empty when none was shown).
  const wchar_t* GetErrorText() const { return m_ErrorText; }

 private:
  static constexpr uint32_t QORCAM_PROG_CMD_BUFFER_SIZE = 512;
  static constexpr uint32_t QOR_FXEEPROM_IMAGE_HDRSIZE = 4;
  static constexpr uint32_t QOR_FXEEPROM_IMAGE_MAX_SIZE = 0x38000;
  static constexpr uint32_t QOR_FXEEPROM_IMAGE_TRAILERSIZE = 4;
  static constexpr uint32_t QOR_FXEEPROM_MAX_LENGTH = 0x40000;
  static constexpr uint32_t QOR_FXEEPROM_MAX_READ_CHUNK = 256;
  static constexpr uint32_t QOR_FXEEPROM_MAX_WRITE_CHUNK = 256;
  static constexpr uint32_t QOR_FXEEPROM_MAX_WRITE_HDRSIZE = 16;
  static constexpr uint32_t QOR_FXEEPROM_PAGESIZE = 256;
  static constexpr uint32_t QOR_FXEEPROM_PROG_XACTION_STATS_MAX = 8192;

  bool ProgramConfigurationData(int iHandle, const uint8_t* pImage, uint32_t uiSize);
  bool VerifyConfigurationData(int iHandle, const uint8_t* pImage, uint32_t uiSize);
  bool DoGetFirmwareVersion(uint32_t& uiVersion);
  bool DoGetImageHeader(std::FILE* pFile, uint32_t& uiOffset, const wchar_t* pPath);
  bool DoGetImageSections(std::FILE* pFile, uint32_t& uiOffset, bool& bWholeFlash, uint32_t& uiChecksum,
                          const wchar_t* pPath);
  bool DoGetImageTrailer(std::FILE* pFile, uint32_t uiOffset, uint32_t uiChecksum, const wchar_t* pPath);
  int DoReadEEPROMData(uint8_t uiBusAddress, uint32_t uiAddress, uint8_t* pBuffer, uint32_t uiLength);
  bool EnableFx3EEPromWrite(bool bEnable);
  int ProgramDeviceFromFile(uint8_t uiBusAddress, uint32_t uiOffset, std::FILE* pFile, uint32_t uiLimit);
  int ProgramDeviceFromMemory(uint8_t uiBusAddress, uint32_t uiOffset, const uint8_t* pData, uint32_t uiLength);
  std::FILE* ValidateFileName(const wchar_t* pPath, uint32_t& uiSize);
  std::FILE* ValidateWriteFileName(const wchar_t* pPath);
  bool WaitForCmdTransactionToComplete(uint32_t uiVersion, uint32_t uiStartCount, uint32_t uiTimeoutMs);

  int SendWrite(uint8_t uiBusAddress, uint32_t uiAddress, const uint8_t* pData, uint32_t uiLength);
  bool ReadResetWpRegister(uint32_t& uiValue);
  void Report(uint32_t uiDone, uint32_t uiTotal, bool bAbsolute);
  // Shows one message box and keeps its text as the error text.
  kvrx::PromptAnswer Box(const wchar_t* pCaption, kvrx::PromptButtons eButtons, kvrx::PromptIcon eIcon,
                         const wchar_t* pFormat, ...);

  uint8_t m_CmdBuffer[2 * QORCAM_PROG_CMD_BUFFER_SIZE] = {};
  int m_iHandle = -1;
  uint32_t m_uiProgressTotal = 0;
  progress_callback_t m_pCallback = nullptr;
  uint32_t m_XactionStats[QOR_FXEEPROM_PROG_XACTION_STATS_MAX] = {};
  uint32_t m_uiXactionStatsCount = 0;
  wchar_t m_ErrorText[QORCAM_ERROR_MSG_MAX_LENGTH] = {};
};
