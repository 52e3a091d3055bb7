/*
 * Drives a temperature controller whose registers are one byte wide, through short packets sent
 * over the camera transport. Everything ends in ReadRegister or WriteRegister; the getters and
 * setters above them pick register numbers, join or split two-byte quantities, and leave the
 * scaling to the kvrx::ctrl conversions. A negative result means failure, and numeric outputs are
 * then left as the caller had them, whereas the on/off getters clear their flag first. Quantities
 * spread over several registers are moved one register at a time, and the sequence stops at the
 * first error.
 */
#include "CControllerTalvik.h"

#include <cwchar>

#include "Log.h"
#include "ControllerConversions.h"
#include "ControllerText.h"
#include "ICamDriverInterface.h"

namespace {
constexpr uint8_t kReadByte = 0xC5;   // 0x62 << 1 | 1
constexpr uint8_t kWriteByte = 0xC4;  // 0x62 << 1
// A read yields a single byte, which is why wider quantities below occupy two registers.
constexpr uint32_t kReplyBytes = 1;

// Temperatures keep the fraction at the lower address and the integer part one above it.
constexpr uint32_t kRegCoolerFraction = 0;
constexpr uint32_t kRegCoolerInteger = 1;
constexpr uint32_t kRegBaseFraction = 2;
constexpr uint32_t kRegBaseInteger = 3;
// Here the order turns round: duty cycle, version and override hold their high byte at the lower
// address, unlike the temperature pairs.
constexpr uint32_t kRegDutyHigh = 4;
constexpr uint32_t kRegDutyLow = 5;
constexpr uint32_t kRegVersionHigh = 14;
constexpr uint32_t kRegVersionLow = 15;
constexpr uint32_t kRegSetPointFraction = 64;
constexpr uint32_t kRegSetPointInteger = 65;
constexpr uint32_t kRegFanEnable = 66;
constexpr uint32_t kRegFanSpeed = 67;
constexpr uint32_t kRegHeater = 68;
constexpr uint32_t kRegOverrideHigh = 70;
constexpr uint32_t kRegOverrideLow = 71;
constexpr uint32_t kRegOverrideEnable = 72;
constexpr uint32_t kRegCoolerDac = 74;
// The enable register counts as on only at exactly this value; GetCoolerDutyOverride reports any
// other content as off.
constexpr uint32_t kOverrideOn = 0xAA;
}  // namespace

CControllerTalvik::~CControllerTalvik() = default;

// Sends the read byte and a 16-bit register number, high byte first, then takes one byte back.
// Register 74 goes out as C5 00 4A. *pValue is written only when that byte really arrived, so
// callers may rely on their own initial value after a failure.
int CControllerTalvik::ReadRegister(ICamDriverInterface* pDriver, uint32_t uiReg, uint32_t* pValue) {
  static const wchar_t* const kName = L"CControllerTalvik::ReadRegister";
  if (pDriver == nullptr || pValue == nullptr) return -1;
  m_pLog->log(LOG_REGRW, L"%s: ENTERED: uiReg= 0x%x\n", kName, uiReg);
  // Only the low 16 bits of uiReg reach the packet.
  uint8_t packet[3] = {kReadByte, static_cast<uint8_t>(uiReg >> 8), static_cast<uint8_t>(uiReg & 0xFF)};
  uint8_t reply[kReplyBytes] = {};
  uint32_t uiReceived = 0;
  int iResult = DoReadReply(pDriver, packet, sizeof(packet), reply, sizeof(reply), &uiReceived);
  uint32_t uiValue = 0;
  if (iResult >= 0 && uiReceived < kReplyBytes) {
    // An empty reply carries no register value.
    iResult = -1;
  } else if (iResult >= 0) {
    uiValue = reply[0];
    *pValue = uiValue;
  }
  // The local copy is logged because *pValue may never have been set; after a failure it prints as
  // 0.
  m_pLog->log(LOG_REGRW, L"%s: LEAVING: uiReg= 0x%x, *pValue= 0x%x,iResult= %d, \n", kName, uiReg, uiValue, iResult);
  return iResult;
}

// Puts register number and data into one four-byte packet. Just the low byte of uiValue is sent,
// so 0x1FF would arrive as 0xFF; callers with a 16-bit word must split it into two writes
// themselves.
int CControllerTalvik::WriteRegister(ICamDriverInterface* pDriver, uint32_t uiReg, uint32_t uiValue) {
  static const wchar_t* const kName = L"CControllerTalvik::WriteRegister";
  if (pDriver == nullptr) return -1;
  m_pLog->log(LOG_REGRW, L"%s: ENTERED: uiReg= 0x%x, 0x%x\n", kName, uiReg, uiValue);
  uint8_t packet[4] = {kWriteByte, static_cast<uint8_t>(uiReg >> 8), static_cast<uint8_t>(uiReg & 0xFF),
                       static_cast<uint8_t>(uiValue & 0xFF)};
  const int iResult = pDriver->SendCommand(packet, sizeof(packet));
  m_pLog->log(LOG_REGRW, L"%s: LEAVING: iResult= %d\n", kName, iResult);
  return iResult;
}

// Reads the fraction register, then the integer register, and converts them together. The degrees
// are stored only if both reads succeed, so a half-read temperature never reaches the caller. Note
// the argument order: fraction first here, integer first in TalvikDegrees.
int CControllerTalvik::DoReadFixed88(ICamDriverInterface* pDriver, uint32_t uiFractionReg, uint32_t uiIntegerReg,
                                     double* pDegrees) {
  if (pDriver == nullptr || pDegrees == nullptr) return -1;
  uint32_t uiFraction = 0;
  uint32_t uiInteger = 0;
  int iResult = ReadRegister(pDriver, uiFractionReg, &uiFraction);
  if (iResult < 0) return iResult;
  iResult = ReadRegister(pDriver, uiIntegerReg, &uiInteger);
  if (iResult >= 0) *pDegrees = kvrx::ctrl::TalvikDegrees(uiInteger, uiFraction);
  return iResult;
}

int CControllerTalvik::DoReadPercent(ICamDriverInterface* pDriver, uint32_t uiReg, uint32_t* pPercent) {
  // Just the output pointer is tested here, since ReadRegister rejects a null driver itself.
  if (pPercent == nullptr) return -1;
  uint32_t uiValue = 0;
  const int iResult = ReadRegister(pDriver, uiReg, &uiValue);
  if (iResult >= 0) *pPercent = kvrx::ctrl::TalvikPercent(uiValue);
  return iResult;
}

int CControllerTalvik::GetBaseTemperature(ICamDriverInterface* pDriver, double* pDegrees) {
  return DoReadFixed88(pDriver, kRegBaseFraction, kRegBaseInteger, pDegrees);
}

int CControllerTalvik::GetCoolerTemperature(ICamDriverInterface* pDriver, double* pDegrees) {
  return DoReadFixed88(pDriver, kRegCoolerFraction, kRegCoolerInteger, pDegrees);
}

// The DAC value is passed through raw, with no scaling in either direction.
int CControllerTalvik::GetCoolerDAC(ICamDriverInterface* pDriver, uint32_t* pValue) {
  return ReadRegister(pDriver, kRegCoolerDac, pValue);
}

int CControllerTalvik::GetCoolerDutyCycle(ICamDriverInterface* pDriver, uint32_t* pPercent) {
  if (pPercent == nullptr) return -1;
  uint32_t uiHigh = 0;
  uint32_t uiLow = 0;
  int iResult = ReadRegister(pDriver, kRegDutyHigh, &uiHigh);
  if (iResult < 0) return iResult;
  iResult = ReadRegister(pDriver, kRegDutyLow, &uiLow);
  // Both bytes must be in hand before converting, as the scaling works on the joined quantity.
  if (iResult >= 0) *pPercent = kvrx::ctrl::TalvikDutyCycle(uiHigh, uiLow);
  return iResult;
}

// Reads the enable register first, then the two percentage bytes. *pOn is settled before the
// percentage is known, so after a negative result it may already be true while *pPercent is
// unchanged; check the result before using either.
int CControllerTalvik::GetCoolerDutyOverride(ICamDriverInterface* pDriver, bool* pOn, uint32_t* pPercent) {
  if (pOn == nullptr || pPercent == nullptr) return -1;
  *pOn = false;
  uint32_t uiEnable = 0;
  int iResult = ReadRegister(pDriver, kRegOverrideEnable, &uiEnable);
  if (iResult < 0) return iResult;
  *pOn = uiEnable == kOverrideOn;
  uint32_t uiHigh = 0;
  uint32_t uiLow = 0;
  iResult = ReadRegister(pDriver, kRegOverrideHigh, &uiHigh);
  if (iResult < 0) return iResult;
  iResult = ReadRegister(pDriver, kRegOverrideLow, &uiLow);
  if (iResult >= 0) *pPercent = kvrx::ctrl::TalvikOverridePercent(uiHigh, uiLow);
  return iResult;
}

int CControllerTalvik::GetFanEnable(ICamDriverInterface* pDriver, bool* pOn) {
  if (pOn == nullptr) return -1;
  *pOn = false;
  uint32_t uiValue = 0;
  const int iResult = ReadRegister(pDriver, kRegFanEnable, &uiValue);
  // Any nonzero content means on, a looser test than the exact match used for the override.
  if (iResult >= 0) *pOn = uiValue != 0;
  return iResult;
}

int CControllerTalvik::GetFanSpeed(ICamDriverInterface* pDriver, uint32_t* pPercent) {
  return DoReadPercent(pDriver, kRegFanSpeed, pPercent);
}

int CControllerTalvik::GetVersion(ICamDriverInterface* pDriver, wchar_t* pText, uint32_t uiLength) {
  if (pText == nullptr || pDriver == nullptr) return -1;
  uint32_t uiHigh = 0;
  uint32_t uiLow = 0;
  int iResult = ReadRegister(pDriver, kRegVersionHigh, &uiHigh);
  if (iResult < 0) return iResult;
  iResult = ReadRegister(pDriver, kRegVersionLow, &uiLow);
  if (iResult >= 0) {
    wchar_t text[kvrx::ctrl::kVersionTextChars] = {};
    // High byte 0x01 and low byte 0x2C join to 0x012C and print as 0x0000012c.
    std::swprintf(text, kvrx::ctrl::kVersionTextChars, L"0x%08x", (uiHigh << 8) | uiLow);
    kvrx::ctrl::WriteVersionText(pText, uiLength, text);
  }
  return iResult;
}

int CControllerTalvik::GetHeaterPower(ICamDriverInterface* pDriver, uint32_t* pPercent) {
  return DoReadPercent(pDriver, kRegHeater, pPercent);
}

// This controller has no PID parameters.
int CControllerTalvik::GetCoolerPIDEnable(ICamDriverInterface*, bool*) { return -1; }
int CControllerTalvik::GetCoolerPIDParameterKP(ICamDriverInterface*, int*, int*) { return -1; }
int CControllerTalvik::GetCoolerPIDParameterKI(ICamDriverInterface*, int*, int*) { return -1; }
int CControllerTalvik::GetCoolerPIDParameterKD(ICamDriverInterface*, int*, int*) { return -1; }

int CControllerTalvik::GetTemperatureSetPoint(ICamDriverInterface* pDriver, double* pDegrees) {
  return DoReadFixed88(pDriver, kRegSetPointFraction, kRegSetPointInteger, pDegrees);
}

int CControllerTalvik::SetCoolerDAC(ICamDriverInterface* pDriver, uint32_t uiValue) {
  return WriteRegister(pDriver, kRegCoolerDac, uiValue);
}

// Writes the enable register, then the high and low bytes of the converted percentage. The
// percentage is written when switching off too, so uiPercent matters even with bOn false.
int CControllerTalvik::SetCoolerDutyOverride(ICamDriverInterface* pDriver, bool bOn, uint32_t uiPercent) {
  if (pDriver == nullptr) return -1;
  int iResult = WriteRegister(pDriver, kRegOverrideEnable, bOn ? kOverrideOn : 0);
  if (iResult < 0) return iResult;
  const uint16_t uiWord = kvrx::ctrl::TalvikOverrideWord(uiPercent);
  // A word of 0x0123 puts 0x01 into register 70 and 0x23 into register 71.
  iResult = WriteRegister(pDriver, kRegOverrideHigh, uiWord >> 8);
  if (iResult < 0) return iResult;
  return WriteRegister(pDriver, kRegOverrideLow, uiWord & 0xFF);
}

int CControllerTalvik::SetFanEnable(ICamDriverInterface* pDriver, bool bOn) {
  return WriteRegister(pDriver, kRegFanEnable, bOn ? 1 : 0);
}

int CControllerTalvik::SetFanSpeed(ICamDriverInterface* pDriver, uint32_t uiPercent) {
  return WriteRegister(pDriver, kRegFanSpeed, kvrx::ctrl::TalvikPercentRegister(uiPercent));
}

int CControllerTalvik::SetHeaterPower(ICamDriverInterface* pDriver, uint32_t uiPercent) {
  return WriteRegister(pDriver, kRegHeater, kvrx::ctrl::TalvikPercentRegister(uiPercent));
}

// Converts and range-checks the temperature before anything is sent, so a refused set point leaves
// the controller untouched. The integer byte is written before the fraction, the reverse of the
// read order in DoReadFixed88.
int CControllerTalvik::SetTemperatureSetPoint(ICamDriverInterface* pDriver, double dblDegrees) {
  static const wchar_t* const kName = L"CControllerTalvik::SetTemperatureSetPoint";
  if (pDriver == nullptr) return -1;
  const auto uiWord = kvrx::ctrl::TalvikSetPoint(dblDegrees);
  // This tests for a missing result, not for zero: a word of 0 is a valid set point and is
  // written.
  if (!uiWord) {
    m_pLog->log(LOG_ERROR, L"%s: Set point %f out of range\n", kName, dblDegrees);
    return -1;
  }
  // With a word of 0x1980, register 65 receives 0x19 and register 64 receives 0x80.
  const int iResult = WriteRegister(pDriver, kRegSetPointInteger, *uiWord >> 8);
  if (iResult < 0) return iResult;
  return WriteRegister(pDriver, kRegSetPointFraction, *uiWord & 0xFF);
}
