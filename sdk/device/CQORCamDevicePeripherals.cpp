// Camera object: everything around the sensor. Temperatures, cooling, fan and
// heater go through the controller; shutter, LED, illumination, GPS options
// and the auxiliary IO pins are bits and fields of FPGA registers.
//
// Multi-step operations stop at the first failed step and return it, so a
// failed read or write is never reported as success by a later good step.
#include "CFPGADevice.h"
#include "CQORCamDevice.h"
#include "ByteOrder.h"
#include "Log.h"
#include "OSHelpers.h"
#include "DeviceHelpers.h"
#include "IControllerInterface.h"
#include "ICamDriverInterface.h"
#include "SensorTraits.h"

namespace {

using F = CFPGADevice;

constexpr uint32_t kFpga = CQORCamDevice::DEVICE_ID_FPGA;
constexpr uint32_t kControlReg = F::KVRX_FPGA_CONTROL_REG;

constexpr uint8_t kQuery = 0x02;
constexpr uint8_t kCmdGpsState = 0x1A;
constexpr uint32_t kGpsStateBytes = 4;
constexpr uint32_t kGpsOptionsMask = F::KVRX_FPGA_GPSOPT_WAAS_EGNOS_ENABLE | F::KVRX_FPGA_GPSOPT_GLONAS_ENABLE;
// Moves the two public option bits up to register bits 6 and 7: option 1 becomes 0x40 and option 2
// becomes 0x80.
constexpr uint32_t kGpsOptionsShift = 6;
constexpr uint32_t kGpsOptionWaas = 1;
constexpr uint32_t kGpsOptionGlonass = 2;

constexpr uint32_t kHostTemperatureReg1 = 0x10C0;
constexpr uint32_t kHostTemperatureReg2 = 0xC0;

// Sign and magnitude fields.
constexpr uint32_t kSensorTempSign = 0x8000;
// Fifteen bits of magnitude below the sign bit, so this is no two's complement number: 0x8005
// means -5, and a plain cast to a 16-bit integer would give -32763.
constexpr uint32_t kSensorTempMagnitude = 0x7FFF;
constexpr uint32_t kCloseDelaySign = 0x8000;
constexpr int kCloseDelayMax = 0x7FFF;

constexpr uint32_t kLedDurationScale = 10;
// This duration is passed through as it is in both directions. Scaling it would turn it into an
// ordinary number and the value would be lost on the way back.
constexpr uint32_t kLedDurationUnscaled = 0xFFFFFFFF;

constexpr uint32_t kMaxExposureActiveType = 3;

// The enum value is used directly as a bit mask in the register, so exactly one of the four named
// pins is accepted. A zero or a combination of pins would otherwise read or change the wrong set
// of bits.
bool IsAuxPin(KVRXAUXIO ePin) {
  return ePin == KVRX_AUXIO_1 || ePin == KVRX_AUXIO_2 || ePin == KVRX_AUXIO_3 || ePin == KVRX_AUXIO_4;
}

// Whether register 0x3C holds the LED duration divided by ten; the caller
// has read both revisions.
bool LedDurationScaled(uint32_t uiDeviceType, uint32_t uiFpga, uint32_t uiSensorFpga) {
  // Both callers return early when GetHardwareVersionNum fails, so the revisions that decide the
  // scaling here come from a successful read.
  return kvrx::TraitsOf(uiDeviceType).ledDurationScaled.Applies(true, uiFpga, uiSensorFpga);
}

}  // namespace

// ---- CONTROL-register flags --------------------------------------------------
// Each getter reports false unless the read succeeded and the bit is set; each
// setter changes its bit only.

namespace {
// The null test comes before any register access. The flag is cleared before the read, which is
// what leaves it false when the read fails; callers still need the result to tell a failure from a
// clear bit.
int GetControlFlag(CQORCamDevice& dev, uint32_t uiBit, bool* pFlag) {
  if (pFlag == nullptr) return -1;
  *pFlag = false;
  uint32_t uiValue = 0;
  const int iResult = dev.ReadFpgaReg(kControlReg, &uiValue);
  if (iResult >= 0) *pFlag = (uiValue & uiBit) != 0;
  return iResult;
}

// The last argument is the mask of bits to change and the middle one their new value. Passing 0
// with the same mask is what clears the flag.
int SetControlFlag(CQORCamDevice& dev, uint32_t uiBit, bool bFlag) {
  return dev.RMWFpgaReg(kControlReg, bFlag ? uiBit : 0, uiBit);
}
}  // namespace

int CQORCamDevice::GetLED(bool* pOn) { return GetControlFlag(*this, F::KVRX_FPGA_CONTROLREG_LEDON, pOn); }
int CQORCamDevice::SetLED(bool bOn) { return SetControlFlag(*this, F::KVRX_FPGA_CONTROLREG_LEDON, bOn); }

int CQORCamDevice::GetShutterOverride(bool* pOverride) {
  return GetControlFlag(*this, F::KVRX_FPGA_CONTROLREG_SHUTTEROVERRIDE, pOverride);
}
int CQORCamDevice::SetShutterOverride(bool bOverride) {
  return SetControlFlag(*this, F::KVRX_FPGA_CONTROLREG_SHUTTEROVERRIDE, bOverride);
}

// The matching setter, SetShutterOpen, stands apart in the shutter section because opening is also
// subject to a minimum interval.
int CQORCamDevice::GetShutterOpen(bool* pOpen) {
  return GetControlFlag(*this, F::KVRX_FPGA_CONTROLREG_SHUTTEROPEN, pOpen);
}

int CQORCamDevice::GetIlluminationOn(bool* pOn) {
  return GetControlFlag(*this, F::KVRX_FPGA_CONTROLREG_ILLUMINATIONON, pOn);
}
int CQORCamDevice::SetIlluminationOn(bool bOn) {
  return SetControlFlag(*this, F::KVRX_FPGA_CONTROLREG_ILLUMINATIONON, bOn);
}

int CQORCamDevice::GetSensorTemperatureReadEnable(bool* pEnable) {
  return GetControlFlag(*this, F::KVRX_FPGA_CONTROLREG_SENSORTEMP_EXP_ENABLE, pEnable);
}
int CQORCamDevice::SetSensorTemperatureReadEnable(bool bEnable) {
  return SetControlFlag(*this, F::KVRX_FPGA_CONTROLREG_SENSORTEMP_EXP_ENABLE, bEnable);
}

// ---- Temperatures and thermal control ---------------------------------------

int CQORCamDevice::GetTemperatures(double* pOtherTemp, double* pBaseTemp, double* pCoolerTemp) {
  // The three readings are independent: a null pointer skips one, and with all three null the
  // result is 0. They run in the order other, base, cooler, so a failure leaves the earlier
  // outputs filled and the later ones untouched. The lock is taken anew for each, so other
  // commands may run in between. Without a controller the base and cooler outputs are left as they
  // were, so callers should set them beforehand.
  int iResult = 0;
  if (pOtherTemp != nullptr) {
    kvrx::MutexHold cmdLock(m_CmdMutex);
    uint32_t uiValue = 0;
    // The register counts in thousandths and is taken as unsigned: 45500 is reported as 45.5.
    iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_FPGA_TEMP_REGISTER, &uiValue);
    if (iResult < 0) return iResult;
    *pOtherTemp = uiValue / 1000.0;
  }
  if (pBaseTemp != nullptr) {
    kvrx::MutexHold cmdLock(m_CmdMutex);
    if (m_pController) {
      iResult = m_pController->GetBaseTemperature(m_pCamDriver.get(), pBaseTemp);
      if (iResult < 0) return iResult;
    }
  }
  if (pCoolerTemp != nullptr) {
    kvrx::MutexHold cmdLock(m_CmdMutex);
    if (m_pController) {
      iResult = m_pController->GetCoolerTemperature(m_pCamDriver.get(), pCoolerTemp);
      if (iResult < 0) return iResult;
    }
  }
  return iResult;
}

int CQORCamDevice::GetSensorTemperature(int* pTemp) {
  if (pTemp == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  if (pDriver == nullptr) return -1;
  // The toggle comes before the status read, so the value reported is one read after the sensor
  // bit was worked. If the toggle fails, the status register is not read and *pTemp keeps its old
  // value.
  int iResult = DoToggleRegisterBits(pDriver, kControlReg, F::KVRX_FPGA_CONTROLREG_READ_SENSOR);
  if (iResult < 0) return iResult;
  uint32_t uiStatus = 0;
  iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_SYSTEM_STATUS1_REG, &uiStatus);
  if (iResult >= 0) {
    // The same status register also carries the auxiliary input states that AuxIOGetPin reads, so
    // the magnitude is masked out before use. The number is returned without any scaling: 0x0019
    // gives 25 and 0x8019 gives -25.
    const int iMagnitude = static_cast<int>(uiStatus & kSensorTempMagnitude);
    *pTemp = (uiStatus & kSensorTempSign) != 0 ? -iMagnitude : iMagnitude;
  }
  return iResult;
}

int CQORCamDevice::GetTemperatureSetPoint(double* pSetPoint) {
  if (pSetPoint == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  // Without a controller this returns 0 and leaves *pSetPoint alone, whereas the setter returns
  // -1.
  if (!m_pController) return 0;
  return m_pController->GetTemperatureSetPoint(m_pCamDriver.get(), pSetPoint);
}

int CQORCamDevice::SetTemperatureSetPoint(double dblSetPoint) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pController) return -1;
  return m_pController->SetTemperatureSetPoint(m_pCamDriver.get(), dblSetPoint);
}

int CQORCamDevice::GetCoolerDutyCycle(uint32_t* pPercent) {
  if (pPercent == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pController) return -1;
  return m_pController->GetCoolerDutyCycle(m_pCamDriver.get(), pPercent);
}

int CQORCamDevice::GetFanEnable(bool* pEnable) {
  if (pEnable == nullptr) return -1;
  *pEnable = false;
  // The output is already false at this point, so a missing controller gives -1 together with a
  // defined value.
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pController) return -1;
  return m_pController->GetFanEnable(m_pCamDriver.get(), pEnable);
}

int CQORCamDevice::SetFanEnable(bool bEnable) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pController) return 0;
  return m_pController->SetFanEnable(m_pCamDriver.get(), bEnable);
}

int CQORCamDevice::GetHeaterPower(uint32_t* pPwrPercentage) {
  if (pPwrPercentage == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver || !m_pController) return -1;
  return m_pController->GetHeaterPower(m_pCamDriver.get(), pPwrPercentage);
}

int CQORCamDevice::SetHeaterPower(uint32_t uiPwrPercentage) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pController) return -1;
  return m_pController->SetHeaterPower(m_pCamDriver.get(), uiPwrPercentage);
}

uint32_t CQORCamDevice::GetControllerVersion(wchar_t* pText, uint32_t uiLength) {
  if (pText == nullptr) return 0xFFFFFFFF;
  // A device type without a thermal controller gets 0 before the lock is taken or the controller
  // is asked. A null text gives 0xFFFFFFFF instead, so the two cases can be told apart. In the 0
  // cases pText is not written.
  if (!kvrx::TraitsOf(m_caps.CapGetDeviceType()).bThermalController) return 0;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pController) return 0;
  return static_cast<uint32_t>(m_pController->GetVersion(m_pCamDriver.get(), pText, uiLength));
}

int CQORCamDevice::GetPCIETemperatures(double* pTemp1, double* pTemp2) {
  if (pTemp1 == nullptr || pTemp2 == nullptr) return -1;
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  // With no driver both temperatures are set to 0.0 and the call succeeds. A driver on another
  // connection than fibre gives -1 and leaves both outputs untouched.
  if (pDriver == nullptr) {
    *pTemp1 = 0.0;
    *pTemp2 = 0.0;
    return 0;
  }
  if (pDriver->GetConnectionType() != KVRX_CONNECTION_FIBRE) return -1;
  uint32_t uiValue = 0;
  // The second temperature is read first, so if the other read fails *pTemp2 is already set. Both
  // registers hold signed tenths; the cast to int32_t before the division keeps negative values:
  // 0xFFFFFFF6 is -10 and becomes -1.0, where the unsigned value would give over 429 million.
  int iResult = pDriver->PCIEReadRegister(kHostTemperatureReg2, &uiValue);
  if (iResult < 0) return iResult;
  *pTemp2 = static_cast<int32_t>(uiValue) / 10.0;
  iResult = pDriver->PCIEReadRegister(kHostTemperatureReg1, &uiValue);
  if (iResult < 0) return iResult;
  *pTemp1 = static_cast<int32_t>(uiValue) / 10.0;
  return iResult;
}

// ---- Shutter ------------------------------------------------------------------

int CQORCamDevice::GetShutterDelays(uint32_t& uiOpenDelay, int& iCloseDelay) {
  // Both outputs are zeroed first, so a failed read leaves 0 and 0 rather than old values.
  uiOpenDelay = 0;
  iCloseDelay = 0;
  uint32_t uiValue = 0;
  const int iResult = ReadFpgaReg(F::KVRX_FPGA_SHUTTER_DELAY_REG, &uiValue);
  if (iResult < 0) return iResult;
  uiOpenDelay = uiValue & F::KVRX_FPGA_SHUTTER_OPENDELAY_MASK;
  // The close delay is a sign and magnitude field above the open delay. A field of 0x8005 has
  // magnitude 5 and the sign bit set, giving -5; 0x8000 gives plain 0.
  const uint32_t uiClose = uiValue >> F::KVRX_FPGA_SHUTTER_CLOSEDELAY_SHIFT;
  const int iMagnitude = static_cast<int>(uiClose & ~kCloseDelaySign);
  iCloseDelay = (uiClose & kCloseDelaySign) != 0 ? -iMagnitude : iMagnitude;
  return iResult;
}

int CQORCamDevice::SetShutterDelays(uint32_t uiOpenDelay, int iCloseDelay) {
  static const wchar_t* const kName = L"CQORCamDevice::SetShutterDelays";
  // The close delay is 15 bits of magnitude and a sign bit: a larger delay
  // would come back with the other sign.
  if (iCloseDelay > kCloseDelayMax || iCloseDelay < -kCloseDelayMax) {
    m_pLog->log(LOG_ERROR, L"%s: Close delay %d out of range\n", kName, iCloseDelay);
    return -1;
  }
  // Packs the form GetShutterDelays unpacks: -5 becomes 0x8005 and -32767 becomes 0xFFFF. The
  // range check above keeps the magnitude clear of the sign bit and makes the negation free of
  // overflow. The open delay has no such check; bits outside its mask are dropped.
  const uint32_t uiClose =
      iCloseDelay < 0 ? static_cast<uint32_t>(-iCloseDelay) | kCloseDelaySign : static_cast<uint32_t>(iCloseDelay);
  const uint32_t uiValue =
      (uiClose << F::KVRX_FPGA_SHUTTER_CLOSEDELAY_SHIFT) | (uiOpenDelay & F::KVRX_FPGA_SHUTTER_OPENDELAY_MASK);
  return WriteFpgaReg(F::KVRX_FPGA_SHUTTER_DELAY_REG, uiValue);
}

int CQORCamDevice::SetShutterOpen(bool bOpen) {
  static const wchar_t* const kName = L"CQORCamDevice::SetShutterOpen";
  if (bOpen) {
    const uint64_t ullNow = GetTicks();
    // Zero stands for no earlier opening, so the first one is not held to the interval. Closing
    // skips this block and neither checks nor changes the stored time.
    if (m_ullShutterOpenTime != 0) {
      const uint64_t ullInterval = TickDifference(m_ullShutterOpenTime, ullNow);
      if (ullInterval < KVRX_SHUTTER_MIN_OPEN_INTERVAL_MS) {
        m_pLog->log(LOG_ERROR, L"%s: Shutter Open interval %u ms too short. Min is %u ms.\n", kName,
                    static_cast<uint32_t>(ullInterval), KVRX_SHUTTER_MIN_OPEN_INTERVAL_MS);
        // A rejected attempt starts the interval again.
        m_ullShutterOpenTime = ullNow;
        return -1;
      }
    }
    // The time is stored before the register write, so an opening whose write fails still counts
    // for the next interval.
    m_ullShutterOpenTime = ullNow;
  }
  return SetControlFlag(*this, F::KVRX_FPGA_CONTROLREG_SHUTTEROPEN, bOpen);
}

// ---- LED and illumination ---------------------------------------------------

int CQORCamDevice::GetLEDDuration(uint32_t& uiDurationUsec) {
  // The lock covers the version query and the register read together, and the duration is assigned
  // only once both have succeeded.
  kvrx::MutexHold cmdLock(m_CmdMutex);
  uint32_t uiFpga = 0;
  uint32_t uiSensorFpga = 0;
  // Without the revisions the scaling is unknown: report that, not a guess.
  int iResult = GetHardwareVersionNum(uiFpga, uiSensorFpga);
  if (iResult < 0) return iResult;
  uint32_t uiValue = 0;
  iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_LED_DURATION_REG, &uiValue);
  if (iResult < 0) return iResult;
  const bool bScaled = LedDurationScaled(m_caps.CapGetDeviceType(), uiFpga, uiSensorFpga);
  // On scaled revisions a register value of 50 is reported as 500. The largest value
  // SetLEDDuration stores after scaling is 429496729, and ten times that still fits in 32 bits.
  uiDurationUsec = bScaled && uiValue != kLedDurationUnscaled ? uiValue * kLedDurationScale : uiValue;
  return iResult;
}

int CQORCamDevice::SetLEDDuration(uint32_t uiDurationUsec) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  uint32_t uiFpga = 0;
  uint32_t uiSensorFpga = 0;
  const int iResult = GetHardwareVersionNum(uiFpga, uiSensorFpga);
  if (iResult < 0) return iResult;
  const bool bScaled = LedDurationScaled(m_caps.CapGetDeviceType(), uiFpga, uiSensorFpga);
  // The division rounds down: on scaled revisions 505 is stored as 50 and reads back as 500, and a
  // duration below 10 is stored as 0. Other revisions get the number unchanged.
  const uint32_t uiValue =
      bScaled && uiDurationUsec != kLedDurationUnscaled ? uiDurationUsec / kLedDurationScale : uiDurationUsec;
  return DoWriteDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_LED_DURATION_REG, uiValue);
}

int CQORCamDevice::GetIlluminationDelay(uint32_t* pOnDelay, uint32_t* pOffDelay) {
  if (pOnDelay == nullptr || pOffDelay == nullptr) return -1;
  uint32_t uiValue = 0;
  const int iResult = ReadFpgaReg(F::KVRX_FPGA_ILLUMINATION_DELAY_REG, &uiValue);
  if (iResult < 0) return iResult;
  *pOnDelay = uiValue & F::KVRX_FPGA_ILLUMINATION_ONDELAY_MASK;
  *pOffDelay = uiValue >> F::KVRX_FPGA_ILLUMINATION_OFFDELAY_SHIFT;
  return iResult;
}

int CQORCamDevice::SetIlluminationDelay(uint16_t uiOnDelay, uint16_t uiOffDelay) {
  // The off delay is widened to an unsigned 32-bit value before the shift; a uint16_t would be
  // promoted to signed int, and a high bit could land in its sign. The on delay needs no mask
  // because its type already limits it to 16 bits.
  const uint32_t uiValue = (uint32_t{uiOffDelay} << F::KVRX_FPGA_ILLUMINATION_OFFDELAY_SHIFT) | uiOnDelay;
  return WriteFpgaReg(F::KVRX_FPGA_ILLUMINATION_DELAY_REG, uiValue);
}

// ---- GPS ----------------------------------------------------------------------

int CQORCamDevice::GetGPSState(KVRXGPSSTATE* pState, uint32_t* pOptions) {
  if (pState == nullptr) return -1;
  int iResult;
  {
    kvrx::MutexHold cmdLock(m_CmdMutex);
    if (!m_pCamDriver) return -1;
    // The state is asked for by a two-byte command, not read from a register. uiLength goes in as
    // the room in reply and comes back as the bytes received, which is why it is checked before
    // the word is used.
    uint8_t command[2] = {kQuery, kCmdGpsState};
    uint8_t reply[kGpsStateBytes] = {};
    uint32_t uiLength = sizeof(reply);
    iResult = m_pCamDriver->SendRecvCommand(command, sizeof(command), reply, &uiLength);
    if (iResult >= 0 && uiLength < kGpsStateBytes) iResult = -1;  // no whole state word
    // A failed state query is the result, whatever the options read says.
    if (iResult < 0) return iResult;
    // The state type holds 0 to 0x7FFFFFFF: a word past it names no state and
    // cannot be handed over as one.
    const uint32_t uiState = kvrx::LoadBE32(reply);
    if (uiState > static_cast<uint32_t>(KVRX_GPSSTATE_FORCE32)) return -1;
    *pState = static_cast<KVRXGPSSTATE>(uiState);
  }
  // The options are a second, separately locked step. If it fails, *pState is already valid,
  // *pOptions is untouched and the failure is returned.
  if (pOptions != nullptr) {
    kvrx::MutexHold cmdLock(m_CmdMutex);
    uint32_t uiValue = 0;
    iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_GPSOPT_REG, &uiValue);
    if (iResult >= 0) {
      *pOptions = ((uiValue & F::KVRX_FPGA_GPSOPT_WAAS_EGNOS_ENABLE) != 0 ? kGpsOptionWaas : 0) |
                  ((uiValue & F::KVRX_FPGA_GPSOPT_GLONAS_ENABLE) != 0 ? kGpsOptionGlonass : 0);
    }
  }
  return iResult;
}

int CQORCamDevice::SetGPSOptions(uint32_t uiOptions) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  // Bits of uiOptions above the lowest two are dropped. The mask covers both option bits, so an
  // option left out is switched off: 1 enables the first and clears the second, and 0 clears both.
  return RMWFpgaReg(F::KVRX_FPGA_GPSOPT_REG, (uiOptions & 3) << kGpsOptionsShift, kGpsOptionsMask);
}

// ---- Auxiliary IO ---------------------------------------------------------------

int CQORCamDevice::AuxIOGetPin(KVRXAUXIO eAuxIO, KVRXAUXIO_DIR* pDirection, KVRXAUXIO_STATE* pState) {
  if (!IsAuxPin(eAuxIO) || pDirection == nullptr) return -1;
  const uint32_t uiPin = static_cast<uint32_t>(eAuxIO);
  kvrx::MutexHold cmdLock(m_CmdMutex);
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  uint32_t uiValue = 0;
  int iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_AUXIO_REG, &uiValue);
  if (iResult < 0) return iResult;
  // Each pin has two bits in this register: its state at the enum value itself and its direction
  // at that value shifted up. Set means output.
  const bool bOutput = (uiValue & (uiPin << F::KVRX_FPGA_AUXIO_DIR_SHIFT)) != 0;
  *pDirection = bOutput ? KVRX_AUXIO_DIR_OUTPUT : KVRX_AUXIO_DIR_INPUT;
  if (pState == nullptr) return iResult;
  // For an output the state is what was written to the register. For an input it has to come from
  // the status register, which costs a second read; callers that need just the direction pass a
  // null pState and avoid it.
  if (bOutput) {
    *pState = (uiValue & uiPin) != 0 ? KVRX_AUXIO_STATE_SET : KVRX_AUXIO_STATE_CLEAR;
    return iResult;
  }
  uint32_t uiStatus = 0;
  iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_SYSTEM_STATUS1_REG, &uiStatus);
  if (iResult >= 0) {
    // The input states sit higher up in the status word, so they are shifted down to line up with
    // the pin's bit.
    const bool bSet = ((uiStatus >> F::KVRX_FPGA_STATUS1_AUXIN_STATE_SHIFT) & uiPin) != 0;
    *pState = bSet ? KVRX_AUXIO_STATE_SET : KVRX_AUXIO_STATE_CLEAR;
  }
  return iResult;
}

int CQORCamDevice::AuxIOSetPin(KVRXAUXIO eAuxIO, KVRXAUXIO_DIR eDirection, KVRXAUXIO_STATE eState) {
  if (!IsAuxPin(eAuxIO)) return -1;
  const uint32_t uiPin = static_cast<uint32_t>(eAuxIO);
  const uint32_t uiDirBit = uiPin << F::KVRX_FPGA_AUXIO_DIR_SHIFT;
  // Direction and state go out in one read-modify-write masked to this pin's two bits, so the
  // other pins keep theirs and the new direction never stands with the old state. The state bit is
  // written for an input too, though AuxIOGetPin then reports the level from the status register.
  const uint32_t uiValue =
      (eDirection == KVRX_AUXIO_DIR_OUTPUT ? uiDirBit : 0) | (eState == KVRX_AUXIO_STATE_SET ? uiPin : 0);
  return RMWFpgaReg(F::KVRX_FPGA_AUXIO_REG, uiValue, uiDirBit | uiPin);
}

// The pin argument is unnamed and unused: one type and one polarity apply whichever pin is passed.
// The type is a field of the TEST register and the polarity a bit of CONTROL, so a failed second
// read returns an error with *pType already set and the polarity false.
int CQORCamDevice::AuxIOGetExposureActiveType(KVRXAUXIO, KVRXAUXIO_EXPACTIVETYPE* pType, bool* pPolarity) {
  if (pType == nullptr) return -1;
  if (pPolarity != nullptr) *pPolarity = false;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  uint32_t uiTest = 0;
  int iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_TEST_REG, &uiTest);
  // Without the TEST register there is no type to report.
  if (iResult < 0) return iResult;
  *pType = static_cast<KVRXAUXIO_EXPACTIVETYPE>((uiTest & F::KVRX_FPGA_TESTREG_EXPTYPE_MASK) >>
                                                F::KVRX_FPGA_TESTREG_EXPTYPE_SHIFT);
  if (pPolarity == nullptr) return iResult;
  uint32_t uiControl = 0;
  iResult = DoReadDeviceReg(pDriver, kFpga, kControlReg, &uiControl);
  if (iResult >= 0) *pPolarity = (uiControl & F::KVRX_FPGA_CONTROLREG_EXPOSURE_ACTIVE_POLARITY) != 0;
  return iResult;
}

int CQORCamDevice::AuxIOSetExposureActiveType(KVRXAUXIO, KVRXAUXIO_EXPACTIVETYPE eType, bool bPolarity) {
  const uint32_t uiType = static_cast<uint32_t>(eType);
  // The type must be 0 to 3. Converting to unsigned first makes a negative enum value large, so
  // this one comparison rejects it as well.
  if (uiType > kMaxExposureActiveType) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  const int iResult = DoRMWDeviceReg(pDriver, kFpga, F::KVRX_FPGA_TEST_REG,
                                     uiType << F::KVRX_FPGA_TESTREG_EXPTYPE_SHIFT, F::KVRX_FPGA_TESTREG_EXPTYPE_MASK);
  // A failed type step is the result; the polarity is left as it was.
  if (iResult < 0) return iResult;
  // The polarity is the second step, so if it fails the new type is already in place. Both steps
  // run under the one lock, which keeps a reader that takes it from seeing the new type with the
  // old polarity.
  const uint32_t uiBit = F::KVRX_FPGA_CONTROLREG_EXPOSURE_ACTIVE_POLARITY;
  return DoRMWDeviceReg(pDriver, kFpga, kControlReg, bPolarity ? uiBit : 0, uiBit);
}
