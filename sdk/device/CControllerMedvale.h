// The Medvale controller: 32-bit register addresses and values; temperatures
// in signed thousandths of a degree, percentages times ten.
#pragma once

#include "IControllerInterface.h"

// Declares a register-level controller driver whose calls each receive the camera transport as an
// argument, so the class declares no data members of its own. Getters hand their values back
// through pointers and use the int for the result, while setters take plain values. The register
// pair helper matches the two-integer shape of the KP, KI and KD getters.
class KVRX_EXPORT CControllerMedvale final : public IControllerInterface {
 public:
  ~CControllerMedvale() override;
  int ReadRegister(ICamDriverInterface* pDriver, uint32_t uiReg, uint32_t* pValue) override;
  int WriteRegister(ICamDriverInterface* pDriver, uint32_t uiReg, uint32_t uiValue) override;
  int GetBaseTemperature(ICamDriverInterface* pDriver, double* pDegrees) override;
  // By the units given above, minus 5 degrees is minus 5000 in the register, bit pattern
  // 0xFFFFEC78, so the 32-bit value has to be taken as signed before it is scaled.
  int GetCoolerTemperature(ICamDriverInterface* pDriver, double* pDegrees) override;
  int GetCoolerDAC(ICamDriverInterface* pDriver, uint32_t* pValue) override;
  int GetCoolerDutyCycle(ICamDriverInterface* pDriver, uint32_t* pPercent) override;
  int GetCoolerDutyOverride(ICamDriverInterface* pDriver, bool* pOn, uint32_t* pPercent) override;
  int GetFanEnable(ICamDriverInterface* pDriver, bool* pOn) override;
  // At ten times the percentage, 45 percent stands in a register as 450.
  int GetFanSpeed(ICamDriverInterface* pDriver, uint32_t* pPercent) override;
  int GetVersion(ICamDriverInterface* pDriver, wchar_t* pText, uint32_t uiLength) override;
  int GetHeaterPower(ICamDriverInterface* pDriver, uint32_t* pPercent) override;
  int GetCoolerPIDEnable(ICamDriverInterface* pDriver, bool* pOn) override;
  int GetCoolerPIDParameterKP(ICamDriverInterface* pDriver, int* pA, int* pB) override;
  int GetCoolerPIDParameterKI(ICamDriverInterface* pDriver, int* pA, int* pB) override;
  int GetCoolerPIDParameterKD(ICamDriverInterface* pDriver, int* pA, int* pB) override;
  int GetTemperatureSetPoint(ICamDriverInterface* pDriver, double* pDegrees) override;
  int SetCoolerDAC(ICamDriverInterface* pDriver, uint32_t uiValue) override;
  // On/off state and percentage travel together in one call, mirroring the two outputs of
  // GetCoolerDutyOverride.
  int SetCoolerDutyOverride(ICamDriverInterface* pDriver, bool bOn, uint32_t uiPercent) override;
  int SetFanEnable(ICamDriverInterface* pDriver, bool bOn) override;
  int SetFanSpeed(ICamDriverInterface* pDriver, uint32_t uiPercent) override;
  int SetHeaterPower(ICamDriverInterface* pDriver, uint32_t uiPercent) override;
  int SetTemperatureSetPoint(ICamDriverInterface* pDriver, double dblDegrees) override;

 private:
  // Two registers read one after the other, the second only when the first succeeded.
  int DoReadPair(ICamDriverInterface* pDriver, uint32_t uiFirst, uint32_t uiSecond, int* pA, int* pB);
};
