// Register access behind a VQ camera's vendor module: the maker's controller
// (device 98), its boot-loader channel (device 86), the FPGA registers and the
// Sony sensor, all reached through the vendor library's raw packets and
// private commands.
#pragma once

#include <cstdint>
#include <memory>

#include "pxl/PxLAPI40.h"

class CLog;

class IPxlRegsAccessor {
 public:
  static constexpr uint32_t DEVICE_CONTROLLER = 98;  // 'b'
  static constexpr uint32_t DEVICE_BOOTLOADER = 86;  // 'V'

  virtual ~IPxlRegsAccessor() = default;
  virtual int ReadRegister(PXL_HANDLE h, uint32_t uiDevice, uint32_t uiReg, uint32_t* pValue) = 0;
  virtual int RMWRegister(PXL_HANDLE h, uint32_t uiDevice, uint32_t uiReg, uint32_t uiValue, uint32_t uiMask) = 0;
  virtual int WriteRegister(PXL_HANDLE h, uint32_t uiDevice, uint32_t uiReg, uint32_t uiValue) = 0;
  virtual int ReadSensorRegister16(PXL_HANDLE h, uint32_t uiDevice, uint32_t uiReg, uint32_t* pValue) = 0;
  virtual int WriteSensorRegister16(PXL_HANDLE h, uint32_t uiDevice, uint32_t uiReg, uint32_t uiValue) = 0;
  virtual int SendDeviceControl(PXL_HANDLE h, uint32_t uiDevice, uint32_t uiIgnored) = 0;
  virtual int SetLongExposureMode(PXL_HANDLE h, bool bEnable) = 0;
  virtual int ReadControllerRegister(PXL_HANDLE h, uint32_t uiReg, uint32_t* pValue) = 0;
  virtual int RMWControllerRegister(PXL_HANDLE h, uint32_t uiReg, uint32_t uiValue, uint32_t uiMask) = 0;
  virtual int WriteControllerRegister(PXL_HANDLE h, uint32_t uiReg, uint32_t uiValue) = 0;
  virtual int SendDeviceCommand(PXL_HANDLE h, uint32_t uiDevice) = 0;
  virtual int ReadFpgaRegister(PXL_HANDLE h, uint32_t uiReg, uint32_t* pValue) = 0;
  virtual int RMWFpgaRegister(PXL_HANDLE h, uint32_t uiReg, uint32_t uiValue, uint32_t uiMask) = 0;
  virtual int WriteFpgaRegister(PXL_HANDLE h, uint32_t uiReg, uint32_t uiValue) = 0;
  virtual uint32_t GetSupportedDepthMask() = 0;
  virtual int GetSensorBitDepth(int iBits) = 0;
  virtual int ExchangePacket(PXL_HANDLE h, uint32_t uiDevice, const uint8_t* pSend, uint32_t uiSendLength,
                             uint8_t* pReceive, uint32_t uiReceiveLength) = 0;
  virtual int WritePacket(PXL_HANDLE h, uint32_t uiDevice, const uint8_t* pData, uint32_t uiLength) = 0;
};

class CPxlSonyRegsBase : public IPxlRegsAccessor {
 public:
  // Pauses after a packet and around a sensor access, in milliseconds.
  static constexpr uint32_t PACKET_PAUSE_MS = 50;
  static constexpr uint32_t SENSOR_PAUSE_MS = 10;
  // The most bytes one block packet carries.
  static constexpr uint32_t BLOCK_CHUNK_MAX = 356;
  static constexpr uint32_t BLOCK_REPLY_SIZE = 384;
  // The sensor window among the FPGA addresses.
  static constexpr uint32_t SENSOR_CONTROL = 0xD0000240;
  static constexpr uint32_t SENSOR_ADDRESS = 0xD0000242;
  static constexpr uint32_t SENSOR_DATA = 0xD0000244;
  static constexpr uint32_t SENSOR_RESULT16 = 0xD0000246;
  static constexpr uint32_t SENSOR_LONG_EXPOSURE_REG = 0x230;

  explicit CPxlSonyRegsBase(uint32_t uiSensorDevice);
  ~CPxlSonyRegsBase() override = default;

  int ReadRegister(PXL_HANDLE h, uint32_t uiDevice, uint32_t uiReg, uint32_t* pValue) override;
  int RMWRegister(PXL_HANDLE h, uint32_t uiDevice, uint32_t uiReg, uint32_t uiValue, uint32_t uiMask) override;
  int WriteRegister(PXL_HANDLE h, uint32_t uiDevice, uint32_t uiReg, uint32_t uiValue) override;
  int ReadSensorRegister16(PXL_HANDLE h, uint32_t uiDevice, uint32_t uiReg, uint32_t* pValue) override;
  int WriteSensorRegister16(PXL_HANDLE h, uint32_t uiDevice, uint32_t uiReg, uint32_t uiValue) override;
  int SendDeviceControl(PXL_HANDLE h, uint32_t uiDevice, uint32_t uiIgnored) override;
  int SetLongExposureMode(PXL_HANDLE h, bool bEnable) override;
  int ReadControllerRegister(PXL_HANDLE h, uint32_t uiReg, uint32_t* pValue) override;
  int RMWControllerRegister(PXL_HANDLE h, uint32_t uiReg, uint32_t uiValue, uint32_t uiMask) override;
  int WriteControllerRegister(PXL_HANDLE h, uint32_t uiReg, uint32_t uiValue) override;
  int SendDeviceCommand(PXL_HANDLE h, uint32_t uiDevice) override;
  int ReadFpgaRegister(PXL_HANDLE h, uint32_t uiReg, uint32_t* pValue) override;
  int RMWFpgaRegister(PXL_HANDLE h, uint32_t uiReg, uint32_t uiValue, uint32_t uiMask) override;
  int WriteFpgaRegister(PXL_HANDLE h, uint32_t uiReg, uint32_t uiValue) override;
  uint32_t GetSupportedDepthMask() override;
  int GetSensorBitDepth(int iBits) override;
  int ExchangePacket(PXL_HANDLE h, uint32_t uiDevice, const uint8_t* pSend, uint32_t uiSendLength, uint8_t* pReceive,
                     uint32_t uiReceiveLength) override;
  int WritePacket(PXL_HANDLE h, uint32_t uiDevice, const uint8_t* pData, uint32_t uiLength) override;

  // Block transfers over the FPGA address space; 0 or -1 (a failed call, or a
  // chunk the camera did not finish).
  int BlockWrite(PXL_HANDLE h, uint32_t uiAddress, const uint8_t* pData, uint32_t uiSize);
  int BlockRead(PXL_HANDLE h, uint32_t uiAddress, uint8_t* pData, uint32_t uiSize);

  uint32_t GetSensorDevice() const { return m_uiSensorDevice; }

 private:
  int SensorRead(PXL_HANDLE h, uint32_t uiDevice, uint32_t uiReg, uint32_t* pValue);
  int SensorWrite(PXL_HANDLE h, uint32_t uiDevice, uint32_t uiReg, uint32_t uiValue);
  int Write16(PXL_HANDLE h, uint32_t uiAddress, uint32_t uiValue);
  int Read16(PXL_HANDLE h, uint32_t uiAddress, uint32_t* pValue);

  uint32_t m_uiSensorDevice;
};

class CPxlRegsIMX183 final : public CPxlSonyRegsBase {
 public:
  CPxlRegsIMX183() : CPxlSonyRegsBase(0) {}
  ~CPxlRegsIMX183() override = default;
};

class CPxlRegsIMX420 final : public CPxlSonyRegsBase {
 public:
  CPxlRegsIMX420() : CPxlSonyRegsBase(7) {}
  ~CPxlRegsIMX420() override = default;
};

class CPxlRegsIMX428 final : public CPxlSonyRegsBase {
 public:
  CPxlRegsIMX428() : CPxlSonyRegsBase(7) {}
  ~CPxlRegsIMX428() override = default;
};

// The accessor for a camera name that begins with one of the VQ model names;
// null for any other name.
std::unique_ptr<IPxlRegsAccessor> CreatePxlRegsAccessor(const char* pModel);
