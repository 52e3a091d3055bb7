// Camera object: direct access to the thermal controller for engineering
// tools. Each call holds the command lock for its one controller operation.
#include "CQORCamDevice.h"
#include "DeviceHelpers.h"
#include "IControllerInterface.h"
#include "ICamDriverInterface.h"

// Passes register, cooler, PID and fan requests from the camera object to m_pController, handing
// over the camera driver that carries the traffic. A call refuses null output pointers first, then
// takes m_CmdMutex, then tests that a controller exists, and returns the controller's own result
// unchanged. The value -1 therefore covers a bad pointer and a camera without a controller, and in
// both cases the caller's outputs stay as they were. The driver pointer is not tested here, so the
// controller can receive a null one.
int CQORCamDevice::ControllerReadReg(uint32_t uiReg, uint32_t* pValue) {
  if (pValue == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pController) return -1;
  return m_pController->ReadRegister(m_pCamDriver.get(), uiReg, pValue);
}

int CQORCamDevice::ControllerWriteReg(uint32_t uiReg, uint32_t uiValue) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pController) return -1;
  return m_pController->WriteRegister(m_pCamDriver.get(), uiReg, uiValue);
}

int CQORCamDevice::ControllerGetCoolerDAC(uint32_t* pValue) {
  if (pValue == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  // Tested after the lock is taken, so the test and the call that depends on it share one locked
  // section.
  if (!m_pController) return -1;
  return m_pController->GetCoolerDAC(m_pCamDriver.get(), pValue);
}

int CQORCamDevice::ControllerSetCoolerDAC(uint32_t uiValue) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pController) return -1;
  return m_pController->SetCoolerDAC(m_pCamDriver.get(), uiValue);
}

int CQORCamDevice::ControllerGetCoolerDutyOverride(bool* pOn, uint32_t* pPercent) {
  // Both outputs are required, even from a caller interested in one of them; a null in either
  // place ends the call before the lock.
  if (pOn == nullptr || pPercent == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pController) return -1;
  return m_pController->GetCoolerDutyOverride(m_pCamDriver.get(), pOn, pPercent);
}

int CQORCamDevice::ControllerSetCoolerDutyOverride(bool bOn, uint32_t uiPercent) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pController) return -1;
  // No range check happens at this level: a percentage of 150 reaches the controller as 150,
  // whether bOn is true or false.
  return m_pController->SetCoolerDutyOverride(m_pCamDriver.get(), bOn, uiPercent);
}

int CQORCamDevice::ControllerGetCoolerPIDEnable(bool* pEnable) {
  if (pEnable == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pController) return -1;
  return m_pController->GetCoolerPIDEnable(m_pCamDriver.get(), pEnable);
}

int CQORCamDevice::ControllerGetCoolerPIDParameterKP(int* pFirst, int* pSecond) {
  if (pFirst == nullptr || pSecond == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pController) return -1;
  // The two integers are handed through in order and not combined or scaled here.
  return m_pController->GetCoolerPIDParameterKP(m_pCamDriver.get(), pFirst, pSecond);
}

int CQORCamDevice::ControllerGetCoolerPIDParameterKI(int* pFirst, int* pSecond) {
  if (pFirst == nullptr || pSecond == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pController) return -1;
  return m_pController->GetCoolerPIDParameterKI(m_pCamDriver.get(), pFirst, pSecond);
}

int CQORCamDevice::ControllerGetCoolerPIDParameterKD(int* pFirst, int* pSecond) {
  if (pFirst == nullptr || pSecond == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pController) return -1;
  return m_pController->GetCoolerPIDParameterKD(m_pCamDriver.get(), pFirst, pSecond);
}

int CQORCamDevice::ControllerGetFanSpeed(uint32_t* pPercent) {
  if (pPercent == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pController) return -1;
  return m_pController->GetFanSpeed(m_pCamDriver.get(), pPercent);
}

int CQORCamDevice::ControllerSetFanSpeed(uint32_t uiPercent) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pController) return -1;
  return m_pController->SetFanSpeed(m_pCamDriver.get(), uiPercent);
}
