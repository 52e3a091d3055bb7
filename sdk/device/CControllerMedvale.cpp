/*
 * Drives the cooler, fan and heater of one controller through 32-bit registers. The getters and
 * setters that reach the hardware go through ReadRegister or WriteRegister, which build the
 * packets and log the transfer, while the kvrx::ctrl helpers convert between raw register values
 * and degrees or percent. A negative result means failure and is passed up unchanged. Getters
 * store a converted value only after a successful read, so callers must check the result before
 * using the output.
 */
#include "CControllerMedvale.h"

#include <cwchar>

#include "ByteOrder.h"
#include "Log.h"
#include "ControllerConversions.h"
#include "ControllerText.h"
#include "ICamDriverInterface.h"

namespace {
// The lead bytes of the two packets differ only in their lowest bit: 1 asks for a read, 0
// announces a write.
constexpr uint8_t kReadByte = 0xC5;   // 0x62 << 1 | 1
constexpr uint8_t kWriteByte = 0xC4;  // 0x62 << 1
constexpr uint32_t kReplyBytes = 4;

// Register numbers go out as four big-endian bytes, although all those used here would fit in one.
constexpr uint32_t kRegVersion = 0;
constexpr uint32_t kRegSetPoint = 2;
constexpr uint32_t kRegBaseTemperature = 3;
constexpr uint32_t kRegCoolerTemperature = 4;
constexpr uint32_t kRegOverrideEnable = 5;
constexpr uint32_t kRegOverride = 6;
constexpr uint32_t kRegPidKpA = 7;
constexpr uint32_t kRegPidKpB = 8;
constexpr uint32_t kRegPidKiA = 9;
constexpr uint32_t kRegPidKiB = 10;
constexpr uint32_t kRegPidKdA = 11;
constexpr uint32_t kRegPidKdB = 12;
constexpr uint32_t kRegFanSpeed = 13;
constexpr uint32_t kRegFanEnable = 14;
constexpr uint32_t kRegDutyCycle = 15;
constexpr uint32_t kRegPidEnable = 16;
constexpr uint32_t kRegHeater = 19;
}  // namespace

CControllerMedvale::~CControllerMedvale() = default;

int CControllerMedvale::ReadRegister(ICamDriverInterface* pDriver, uint32_t uiReg, uint32_t* pValue) {
  static const wchar_t* const kName = L"CControllerMedvale::ReadRegister";
  if (pDriver == nullptr || pValue == nullptr) return -1;
  m_pLog->log(LOG_REGRW, L"%s: ENTERED: uiReg= 0x%x\n", kName, uiReg);
  // The request is the lead byte and then the register number: register 15 is sent as C5 00 00 00
  // 0F. The remaining bytes start as zero.
  uint8_t packet[5] = {kReadByte};
  kvrx::StoreBE32(packet + 1, uiReg);
  uint8_t reply[kReplyBytes] = {};
  uint32_t uiReceived = 0;
  int iResult = DoReadReply(pDriver, packet, sizeof(packet), reply, sizeof(reply), &uiReceived);
  uint32_t uiValue = 0;
  // The transfer itself can succeed with too few bytes, so the count is checked as well; otherwise
  // the zeros that reply started with would pass for register content.
  if (iResult >= 0 && uiReceived < kReplyBytes) {
    // A short reply carries no register value.
    iResult = -1;
  } else if (iResult >= 0) {
    uiValue = kvrx::LoadBE32(reply);
    *pValue = uiValue;
  }
  // Logs the local copy, which is 0 after a failure, because *pValue may never have been set by
  // the caller.
  m_pLog->log(LOG_REGRW, L"%s: LEAVING: uiReg= 0x%x, *pValue= 0x%x,iResult= %d, \n", kName, uiReg, uiValue, iResult);
  return iResult;
}

int CControllerMedvale::WriteRegister(ICamDriverInterface* pDriver, uint32_t uiReg, uint32_t uiValue) {
  static const wchar_t* const kName = L"CControllerMedvale::WriteRegister";
  if (pDriver == nullptr) return -1;
  m_pLog->log(LOG_REGRW, L"%s: ENTERED: uiReg= 0x%x, uiValue= 0x%x\n", kName, uiReg, uiValue);
  // Lead byte, register and value, 9 bytes in all: switching the fan on sends C4 00 00 00 0E 00 00
  // 00 01.
  uint8_t packet[9] = {kWriteByte};
  kvrx::StoreBE32(packet + 1, uiReg);
  kvrx::StoreBE32(packet + 5, uiValue);
  // No reply is read, so the result tells whether the command was sent and not whether the
  // controller applied the value.
  const int iResult = pDriver->SendCommand(packet, sizeof(packet));
  if (iResult < 0) {
    m_pLog->log(LOG_ERROR, L"%s: LEAVING: Error writing uiReg= 0x%x, uiValue= 0x%x\n", kName, uiReg, uiValue);
  }
  m_pLog->log(LOG_REGRW, L"%s: LEAVING: \n", kName);
  return iResult;
}

int CControllerMedvale::GetBaseTemperature(ICamDriverInterface* pDriver, double* pDegrees) {
  if (pDriver == nullptr || pDegrees == nullptr) return -1;
  uint32_t uiValue = 0;
  const int iResult = ReadRegister(pDriver, kRegBaseTemperature, &uiValue);
  // On failure *pDegrees keeps whatever the caller had in it.
  if (iResult >= 0) *pDegrees = kvrx::ctrl::MedvaleDegrees(uiValue);
  return iResult;
}

int CControllerMedvale::GetCoolerTemperature(ICamDriverInterface* pDriver, double* pDegrees) {
  if (pDriver == nullptr || pDegrees == nullptr) return -1;
  uint32_t uiValue = 0;
  const int iResult = ReadRegister(pDriver, kRegCoolerTemperature, &uiValue);
  if (iResult >= 0) *pDegrees = kvrx::ctrl::MedvaleDegrees(uiValue);
  return iResult;
}

// This controller has no cooler DAC.
int CControllerMedvale::GetCoolerDAC(ICamDriverInterface*, uint32_t*) { return -1; }

int CControllerMedvale::GetCoolerDutyCycle(ICamDriverInterface* pDriver, uint32_t* pPercent) {
  if (pDriver == nullptr || pPercent == nullptr) return -1;
  uint32_t uiValue = 0;
  const int iResult = ReadRegister(pDriver, kRegDutyCycle, &uiValue);
  // The register holds a raw value, not a percentage; SetFanSpeed and the other percent setters
  // use MedvalePercentRegister for the opposite direction.
  if (iResult >= 0) *pPercent = kvrx::ctrl::MedvalePercent(uiValue);
  return iResult;
}

int CControllerMedvale::GetCoolerDutyOverride(ICamDriverInterface* pDriver, bool* pOn, uint32_t* pPercent) {
  if (pDriver == nullptr || pOn == nullptr || pPercent == nullptr) return -1;
  *pOn = false;
  uint32_t uiValue = 0;
  // The switch and the percentage are in separate registers, so this takes two transfers. If the
  // second fails, *pOn already holds the state read while *pPercent is untouched.
  int iResult = ReadRegister(pDriver, kRegOverrideEnable, &uiValue);
  if (iResult < 0) return iResult;
  *pOn = uiValue != 0;
  iResult = ReadRegister(pDriver, kRegOverride, &uiValue);
  if (iResult >= 0) *pPercent = kvrx::ctrl::MedvalePercent(uiValue);
  return iResult;
}

int CControllerMedvale::GetFanEnable(ICamDriverInterface* pDriver, bool* pOn) {
  // A null driver is caught by ReadRegister, after *pOn has been set to false.
  if (pOn == nullptr) return -1;
  *pOn = false;
  uint32_t uiValue = 0;
  const int iResult = ReadRegister(pDriver, kRegFanEnable, &uiValue);
  if (iResult >= 0) *pOn = uiValue != 0;
  return iResult;
}

int CControllerMedvale::GetFanSpeed(ICamDriverInterface* pDriver, uint32_t* pPercent) {
  if (pDriver == nullptr || pPercent == nullptr) return -1;
  uint32_t uiValue = 0;
  const int iResult = ReadRegister(pDriver, kRegFanSpeed, &uiValue);
  if (iResult >= 0) *pPercent = kvrx::ctrl::MedvalePercent(uiValue);
  return iResult;
}

int CControllerMedvale::GetVersion(ICamDriverInterface* pDriver, wchar_t* pText, uint32_t uiLength) {
  if (pText == nullptr || pDriver == nullptr) return -1;
  uint32_t uiValue = 0;
  const int iResult = ReadRegister(pDriver, kRegVersion, &uiValue);
  if (iResult >= 0) {
    wchar_t text[kvrx::ctrl::kVersionTextChars] = {};
    // The upper 16 bits are the number before the dot and the lower 16 the one after it:
    // 0x00010002 gives "1.2". The text is built locally, so pText is written only after a
    // successful read and with its length passed along.
    std::swprintf(text, kvrx::ctrl::kVersionTextChars, L"%d.%d", static_cast<int>(uiValue >> 16),
                  static_cast<int>(uiValue & 0xFFFF));
    kvrx::ctrl::WriteVersionText(pText, uiLength, text);
  }
  return iResult;
}

int CControllerMedvale::GetHeaterPower(ICamDriverInterface* pDriver, uint32_t* pPercent) {
  if (pDriver == nullptr || pPercent == nullptr) return -1;
  uint32_t uiValue = 0;
  const int iResult = ReadRegister(pDriver, kRegHeater, &uiValue);
  if (iResult >= 0) *pPercent = kvrx::ctrl::MedvalePercent(uiValue);
  return iResult;
}

int CControllerMedvale::GetCoolerPIDEnable(ICamDriverInterface* pDriver, bool* pOn) {
  if (pDriver == nullptr || pOn == nullptr) return -1;
  *pOn = false;
  uint32_t uiValue = 0;
  const int iResult = ReadRegister(pDriver, kRegPidEnable, &uiValue);
  // Any nonzero register value counts as on; after a failed read *pOn stays false.
  if (iResult >= 0) *pOn = uiValue != 0;
  return iResult;
}

int CControllerMedvale::DoReadPair(ICamDriverInterface* pDriver, uint32_t uiFirst, uint32_t uiSecond, int* pA,
                                   int* pB) {
  if (pDriver == nullptr || pA == nullptr || pB == nullptr) return -1;
  uint32_t uiValue = 0;
  // The two registers are read one after the other, not as one snapshot. When the second read
  // fails, *pA is already new and *pB still old, so neither should be used unless the result is 0
  // or more.
  int iResult = ReadRegister(pDriver, uiFirst, &uiValue);
  if (iResult < 0) return iResult;
  *pA = static_cast<int>(uiValue);
  iResult = ReadRegister(pDriver, uiSecond, &uiValue);
  // The raw 32 bits are taken as signed, so 0xFFFFFFFF comes out as -1.
  if (iResult >= 0) *pB = static_cast<int>(uiValue);
  return iResult;
}

int CControllerMedvale::GetCoolerPIDParameterKP(ICamDriverInterface* pDriver, int* pA, int* pB) {
  return DoReadPair(pDriver, kRegPidKpA, kRegPidKpB, pA, pB);
}

int CControllerMedvale::GetCoolerPIDParameterKI(ICamDriverInterface* pDriver, int* pA, int* pB) {
  return DoReadPair(pDriver, kRegPidKiA, kRegPidKiB, pA, pB);
}

int CControllerMedvale::GetCoolerPIDParameterKD(ICamDriverInterface* pDriver, int* pA, int* pB) {
  return DoReadPair(pDriver, kRegPidKdA, kRegPidKdB, pA, pB);
}

int CControllerMedvale::GetTemperatureSetPoint(ICamDriverInterface* pDriver, double* pDegrees) {
  if (pDriver == nullptr || pDegrees == nullptr) return -1;
  uint32_t uiValue = 0;
  const int iResult = ReadRegister(pDriver, kRegSetPoint, &uiValue);
  if (iResult >= 0) *pDegrees = kvrx::ctrl::MedvaleDegrees(uiValue);
  return iResult;
}

// Fails without touching the hardware, in step with GetCoolerDAC.
int CControllerMedvale::SetCoolerDAC(ICamDriverInterface*, uint32_t) { return -1; }

int CControllerMedvale::SetCoolerDutyOverride(ICamDriverInterface* pDriver, bool bOn, uint32_t uiPercent) {
  if (pDriver == nullptr) return -1;
  // The switch is written first, and if that fails the percentage isn't sent. If only the second
  // write fails, the switch has already changed, so an error doesn't mean that the old state still
  // holds. The percentage is written even when bOn is false.
  const int iResult = WriteRegister(pDriver, kRegOverrideEnable, bOn ? 1 : 0);
  if (iResult < 0) return iResult;
  return WriteRegister(pDriver, kRegOverride, kvrx::ctrl::MedvalePercentRegister(uiPercent));
}

int CControllerMedvale::SetFanEnable(ICamDriverInterface* pDriver, bool bOn) {
  // WriteRegister checks the driver for null, so this and the setters below that call it directly
  // don't repeat the test.
  return WriteRegister(pDriver, kRegFanEnable, bOn ? 1 : 0);
}

int CControllerMedvale::SetFanSpeed(ICamDriverInterface* pDriver, uint32_t uiPercent) {
  return WriteRegister(pDriver, kRegFanSpeed, kvrx::ctrl::MedvalePercentRegister(uiPercent));
}

int CControllerMedvale::SetHeaterPower(ICamDriverInterface* pDriver, uint32_t uiPercent) {
  return WriteRegister(pDriver, kRegHeater, kvrx::ctrl::MedvalePercentRegister(uiPercent));
}

int CControllerMedvale::SetTemperatureSetPoint(ICamDriverInterface* pDriver, double dblDegrees) {
  static const wchar_t* const kName = L"CControllerMedvale::SetTemperatureSetPoint";
  if (pDriver == nullptr) return -1;
  // The conversion yields no value for a temperature it can't represent. Nothing is sent then, and
  // the controller keeps its previous set point.
  const auto uiValue = kvrx::ctrl::MedvaleSetPoint(dblDegrees);
  if (!uiValue) {
    m_pLog->log(LOG_ERROR, L"%s: Set point %f out of range\n", kName, dblDegrees);
    return -1;
  }
  return WriteRegister(pDriver, kRegSetPoint, *uiValue);
}
