// The thermal controller behind the camera (device 0x62): cooler, fan, heater
// and their temperatures. Two controller families exist with different register
// widths and maps; the camera object owns one, picked from the device type at
// every capability read, and passes its transport into every call.
//
// The virtual operations are in their fixed slot order: the engineering
// library calls through this table.
#pragma once

#include <cstdint>

#include "KvrxExport.h"
#include "KvrxOwned.h"
#include "kavrixcore.h"

class CLog;
class ICamDriverInterface;

class KVRX_EXPORT IControllerInterface {
 public:
  // How long a register read waits for the reply.
  static constexpr uint64_t REPLY_TIMEOUT_MS = 2000;

  IControllerInterface();
  IControllerInterface(const IControllerInterface&) = delete;
  IControllerInterface& operator=(const IControllerInterface&) = delete;

  // Every operation returns 0 or more on success and -1 at once without a
  // transport or with a null output.
  virtual ~IControllerInterface();
  virtual int ReadRegister(ICamDriverInterface* pDriver, uint32_t uiReg, uint32_t* pValue) = 0;
  virtual int WriteRegister(ICamDriverInterface* pDriver, uint32_t uiReg, uint32_t uiValue) = 0;
  virtual int GetBaseTemperature(ICamDriverInterface* pDriver, double* pDegrees) = 0;
  virtual int GetCoolerTemperature(ICamDriverInterface* pDriver, double* pDegrees) = 0;
  virtual int GetCoolerDAC(ICamDriverInterface* pDriver, uint32_t* pValue) = 0;
  virtual int GetCoolerDutyCycle(ICamDriverInterface* pDriver, uint32_t* pPercent) = 0;
  virtual int GetCoolerDutyOverride(ICamDriverInterface* pDriver, bool* pOn, uint32_t* pPercent) = 0;
  virtual int GetFanEnable(ICamDriverInterface* pDriver, bool* pOn) = 0;
  virtual int GetFanSpeed(ICamDriverInterface* pDriver, uint32_t* pPercent) = 0;
  virtual int GetVersion(ICamDriverInterface* pDriver, wchar_t* pText, uint32_t uiLength) = 0;
  virtual int GetHeaterPower(ICamDriverInterface* pDriver, uint32_t* pPercent) = 0;
  virtual int GetCoolerPIDEnable(ICamDriverInterface* pDriver, bool* pOn) = 0;
  virtual int GetCoolerPIDParameterKP(ICamDriverInterface* pDriver, int* pA, int* pB) = 0;
  virtual int GetCoolerPIDParameterKI(ICamDriverInterface* pDriver, int* pA, int* pB) = 0;
  virtual int GetCoolerPIDParameterKD(ICamDriverInterface* pDriver, int* pA, int* pB) = 0;
  virtual int GetTemperatureSetPoint(ICamDriverInterface* pDriver, double* pDegrees) = 0;
  virtual int SetCoolerDAC(ICamDriverInterface* pDriver, uint32_t uiValue) = 0;
  virtual int SetCoolerDutyOverride(ICamDriverInterface* pDriver, bool bOn, uint32_t uiPercent) = 0;
  virtual int SetFanEnable(ICamDriverInterface* pDriver, bool bOn) = 0;
  virtual int SetFanSpeed(ICamDriverInterface* pDriver, uint32_t uiPercent) = 0;
  virtual int SetHeaterPower(ICamDriverInterface* pDriver, uint32_t uiPercent) = 0;
  // A set point the controller cannot represent is refused (-1, no traffic).
  virtual int SetTemperatureSetPoint(ICamDriverInterface* pDriver, double dblDegrees) = 0;

 protected:
  // Sends the read packet and waits up to REPLY_TIMEOUT_MS for the reply;
  // pReply receives up to uiReplySize bytes and pReceived the count. Returns
  // the receive result, or -1 for a failed send or no reply in time.
  int DoReadReply(ICamDriverInterface* pDriver, uint8_t* pPacket, uint32_t uiPacketSize, uint8_t* pReply,
                  uint32_t uiReplySize, uint32_t* pReceived);

  CLog* m_pLog;
};

// Medvale for the device types of its line (top byte 0x05), Talvik for every
// other type; null when the allocation fails.
IControllerInterface* CreateController(KVRXDEVICETYPE eType);

namespace kvrx {
// The controller for the camera object's owning pointer (empty on failure).
OwnedPtr<IControllerInterface> MakeController(KVRXDEVICETYPE eType);
}  // namespace kvrx
