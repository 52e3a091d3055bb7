// The SPI configuration flashes of the FPGAs: those behind the camera FPGA's
// SPI bridge (ISP 2 to 5) and those of the PCIe host card (ISP 0 and 1), and
// the programming, verification and conversion of Intel HEX images.
#pragma once

#include <bitset>
#include <cstdint>
#include <cstdio>

#include "qeltkit.h"

namespace qelt {

constexpr uint32_t kIspHostCard0 = 0;
constexpr uint32_t kIspHostCard1 = 1;
constexpr uint32_t kIspCameraNor = 2;
constexpr uint32_t kIspCameraDataFlash = 3;
constexpr uint32_t kIspXtbNor = 4;
constexpr uint32_t kIspLast = 5;
constexpr auto kDeviceTypeGSense400 = static_cast<uint32_t>(KVRX_CAM_DEVICE_TYPE_GSENSE400);
constexpr auto kDeviceTypeGSense2020 = static_cast<uint32_t>(KVRX_CAM_DEVICE_TYPE_GSENSE2020);
constexpr auto kDeviceTypeGSense4040 = static_cast<uint32_t>(KVRX_CAM_DEVICE_TYPE_GSENSE4040);
constexpr auto kDeviceTypeGSense6060 = static_cast<uint32_t>(KVRX_CAM_DEVICE_TYPE_GSENSE6060);
constexpr auto kDeviceTypeXtb = static_cast<uint32_t>(KVRX_CAM_DEVICE_TYPE_XTB);

// FPGA register 10 selects the bridge's flash in its bits 15 and 16.
constexpr uint32_t KVRX_FPGA_CONFIG_REG = 10;
constexpr uint32_t FPGAEEPROM_DEVTYPE_WRITE_MASK = 0x18000;
constexpr uint32_t FPGAEEPROM_DEVTYPE_SHIFT = 15;
constexpr uint32_t KVRX_FPGA_SPI_MUX_REG = 0xFF;

constexpr uint32_t kSectorEraseTimeoutMs = 3000;
constexpr uint32_t kPageProgramTimeoutMs = 10000;

// The process-wide programming state (one file operation at a time).
struct FpgaState {
  uint32_t uiIsp = kIspCameraNor;
  uint32_t uiDeviceType = kDeviceTypeGSense400;
  progress_callback_t pCallback = nullptr;
  std::bitset<256> erased;  // one flag per 64 KiB sector of the 16 MiB a flash address reaches
  uint32_t uiMismatchOffset = 0;
  uint8_t uiMismatchExpected = 0;
  uint8_t uiMismatchActual = 0;
};
FpgaState& Fpga();

constexpr bool IsHostCard(uint32_t uiIsp) { return uiIsp <= kIspHostCard1; }
constexpr bool IsDataFlash(uint32_t uiIsp) { return uiIsp == kIspCameraDataFlash || uiIsp == kIspLast; }
// Bytes a flash address can reach on the selected flash.
uint64_t FlashLimit(uint32_t uiIsp);

// One device's flash, reached by handle with the current state.
class FpgaFlash {
 public:
  explicit FpgaFlash(int iHandle) : m_iHandle(iHandle) {}

  bool spiTransaction(uint8_t uiOpcode, const uint8_t* pTx, uint32_t uiTxLength, uint8_t* pReply,
                      uint32_t uiReplyLength);
  bool spiWrite(uint8_t uiOpcode, const uint8_t* pBytes, uint32_t uiLength);
  bool spiReadFlash(const uint8_t* pAddress, uint32_t uiLength, uint8_t* pReply);
  bool spiReadFifo(uint8_t* pBuffer, uint32_t uiLength);
  bool spiWaitReady(uint32_t uiTimeoutMs);
  bool spiSectorErase(uint32_t uiSector);
  bool spiPageProgram(uint32_t uiAddress, const uint8_t* pData, uint32_t uiLength);
  bool spiDataFlashPageProgram(uint32_t uiAddress, const uint8_t* pData, uint32_t uiLength);
  bool spiReadData(uint32_t uiAddress, uint8_t* pBuffer, uint32_t uiLength);

  // The same operations on whichever flash the state selects.
  bool ClearFlagStatus();
  bool ReadStatus(uint8_t* pStatus);
  bool ReadFlagStatus(uint8_t* pFlags);
  bool ReadDeviceId(uint8_t* pId, uint32_t uiLength);
  bool WriteEnable(bool bEnable);
  bool EraseSector(uint32_t uiSector);
  bool ReadData(uint32_t uiAddress, uint8_t* pBuffer, uint32_t uiLength);

 private:
  bool XtbStep();
  bool SetControl(uint32_t uiValue);
  void DeviceError(const wchar_t* pText);
  // The flash address bytes of a byte address on the selected flash.
  void AddressBytes(uint32_t uiAddress, uint8_t* pBytes) const;
  uint32_t ReadDataOffset();

  int m_iHandle;
};

int fpgaProgramFile(int iHandle, std::FILE* pFile, uint32_t uiOffset);
int fpgaVerifyFile(int iHandle, std::FILE* pFile, uint32_t uiOffset);
bool mcsToBin(std::FILE* pInput, std::FILE* pOutput);

}  // namespace qelt
