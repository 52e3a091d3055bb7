// Firmware of a VQ-line controller's STM32 from an Intel HEX file, through its
// boot loader, and the camera's serial number in the controller's store.
#pragma once

#include <cstdint>
#include <cstdio>

#include "qeltkit.h"

class CVQKelpInterface {
 public:
  static constexpr uint32_t kFlashBase = 0x08000000u;
  static constexpr uint32_t kFlashSize = 0x10000u;
  static constexpr uint32_t kPageSize = 2048;
  static constexpr uint32_t kPages = kFlashSize / kPageSize;
  static constexpr uint32_t kMaxSerial = 255;

  // Process-wide state of the programmer.
  static void Initialize(progress_callback_t pCallback);
  static int GetErrorInfo(uint8_t* pFileByte, uint8_t* pDeviceByte, uint32_t* pAddress);

  int ProgramFile(int iHandle, std::FILE* pFile);
  int VerifyFile(int iHandle, std::FILE* pFile);
  int ProgramSerialNumber(int iHandle, const wchar_t* pSerial, uint32_t uiLength);
  int DoWaitForFlashProgramDone(int iHandle);

 private:
  int EnterBootLoader(int iHandle, const wchar_t* pName, const wchar_t* pPurpose);
  int OpenImage(int iHandle, std::FILE* pFile, const wchar_t* pName, uint32_t& uiLength);
  int DoProgramBytesFromFile(int iHandle, uint32_t uiAddress, const uint8_t* pData, uint32_t n);
};
