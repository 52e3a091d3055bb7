// The control family of the C API, peripheral part: temperatures and cooling,
// fan, heater, shutter, LED, illumination and GPS.
#include <memory>
#include <new>

#include "ApiFrame.h"
#include "SensorTraits.h"

namespace {

using kvrx::BoolText;

// The arguments must come in the order name, handle, result, as SetterEntry passes them. A changed
// placeholder would misread them, since a variadic call converts nothing to the type the format
// expects.
constexpr const wchar_t* kLeavingHandleText = L"%s: LEAVING: iHandle= 0x%x, iResult= %d\n";

// Cameras of the VQ line keep the set point in controller register 18.
constexpr uint32_t kVqSetPointRegister = 18;

// Getters of one flag: the device writes a flag of the frame's own (preset
// false), handed to the caller whenever the device was reached, so the LEAVING
// line never loads a caller's bool that a failed call left unwritten.
template <class Call>
int FlagEntry(const wchar_t* pName, int iHandle, bool* pOut, const wchar_t* pLeavingText, Call&& call) {
  // This line comes before the null check, so a call refused for a null pointer still shows in the
  // trace, as an ENTERED line with no LEAVING line after it.
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, pName, iHandle);
  if (pOut == nullptr) return -1;
  bool bValue = false;
  bool bReached = false;
  // The callback may not run at all, and iResult alone does not tell that apart from a device call
  // that failed; bReached does.
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) {
    bReached = true;
    return call(dev, &bValue);
  });
  // A device call that ran and failed still writes here, giving false unless the device had set
  // the flag first. If the callback never ran, the caller's bool keeps its old value while the
  // trace shows false.
  if (bReached) *pOut = bValue;
  KVRXDebug_Write(KVRXDEBUG_TRACE, pLeavingText, pName, iHandle, BoolText(bValue), iResult);
  return iResult;
}

// Entries whose only check is one output pointer, made after the ENTERED line.
template <class Call>
int PointerEntry(const wchar_t* pName, int iHandle, const void* pOut, Call&& call, int& iResult) {
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, pName, iHandle);
  // A return of -1 means the pointer was refused and no device call was made; 0 means only that
  // the call was attempted, with its own result in iResult. The caller must therefore return
  // iResult and not this value. pOut is only compared with null, so const void* serves outputs of
  // different types.
  if (pOut == nullptr) return -1;
  iResult = kvrx::CallReserved(iHandle, static_cast<Call&&>(call));
  return 0;
}

// Setters: their own ENTERED line, the frame, the leaving-h line.
template <class Call>
int SetterEntry(const wchar_t* pName, int iHandle, Call&& call) {
  // The ENTERED line is left to each setter because its text names that setter's own argument.
  // Nothing is checked here: the value goes to the device as the callback captured it.
  const int iResult = kvrx::CallReserved(iHandle, static_cast<Call&&>(call));
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeavingHandleText, pName, iHandle, iResult);
  return iResult;
}

}  // namespace

extern "C" {

// ---- Temperatures and cooling ------------------------------------------------

KVRX_API int KVRXCtrl_GetTemperatures(kvrx_handle_t iHandle, double* pOtherTemp, double* pBaseTemp,
                                      double* pCoolerTemp) {
  const wchar_t* kName = L"KVRXCtrl_GetTemperatures";
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, kName, iHandle);
  // The three pointers go on to the device as given, and the trace below prints 0.0 in place of a
  // null one. A 0.000000 in that line can thus mean a null pointer as well as a reading of zero.
  const int iResult = kvrx::CallReserved(
      iHandle, [&](CQORCamDevice& dev) { return dev.GetTemperatures(pOtherTemp, pBaseTemp, pCoolerTemp); });
  KVRXDebug_Write(KVRXDEBUG_TRACE,
                  L"%s: LEAVING: iHandle= 0x%x, *pOtherTemp= %f, *pBaseTemp= %f, *pCoolerTemp= %f, iResult= %d\n",
                  kName, iHandle, pOtherTemp != nullptr ? *pOtherTemp : 0.0, pBaseTemp != nullptr ? *pBaseTemp : 0.0,
                  pCoolerTemp != nullptr ? *pCoolerTemp : 0.0, iResult);
  return iResult;
}

KVRX_API int KVRXCtrl_GetSensorTemperature(kvrx_handle_t iHandle, int32_t* pTemp) {
  const wchar_t* kName = L"KVRXCtrl_GetSensorTemperature";
  int iResult = -1;
  if (PointerEntry(
          kName, iHandle, pTemp, [&](CQORCamDevice& dev) { return dev.GetSensorTemperature(pTemp); }, iResult) < 0) {
    return -1;
  }
  // The placeholder %x takes an unsigned value, so a negative temperature shows in two's
  // complement: -5 is printed as 0xfffffffb, while the caller's int32_t holds -5.
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: iHandle= 0x%x, *pTemp= 0x%x, iResult= %d\n", kName, iHandle,
                  static_cast<unsigned>(*pTemp), iResult);
  return iResult;
}

KVRX_API int KVRXCtrl_GetSensorTemperatureReadEnable(kvrx_handle_t iHandle, bool* pEnable) {
  const wchar_t* kName = L"KVRXCtrl_GetSensorTemperatureReadEnable";
  // The check comes first because the flag is preset right after it, so a refused call leaves no
  // trace line at all. The preset gives the caller false even when the callback never runs, where
  // FlagEntry would leave the caller's bool alone.
  if (pEnable == nullptr) return -1;
  *pEnable = false;
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, kName, iHandle);
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetSensorTemperatureReadEnable(pEnable); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: iHandle= 0x%x, *pEnable= %s, iResult= %d\n", kName, iHandle,
                  BoolText(*pEnable), iResult);
  return iResult;
}

KVRX_API int KVRXCtrl_SetSensorTemperatureReadEnable(kvrx_handle_t iHandle, bool bEnable) {
  const wchar_t* kName = L"KVRXCtrl_SetSensorTemperatureReadEnable";
  // This line carries only the new value; the handle appears in the LEAVING line that SetterEntry
  // writes, so the two have to be read together.
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: bEnable= %s\n", kName, BoolText(bEnable));
  return SetterEntry(kName, iHandle, [&](CQORCamDevice& dev) { return dev.SetSensorTemperatureReadEnable(bEnable); });
}

KVRX_API int KVRXCtrl_GetTemperatureSetPoint(kvrx_handle_t iHandle, double* pSetPoint) {
  const wchar_t* kName = L"KVRXCtrl_GetTemperatureSetPoint";
  int iResult = -1;
  // The lambda writes through pSetPoint without a check of its own, which holds because
  // PointerEntry refuses a null pointer before it runs the callback. Both return paths must yield
  // int, or the lambda's return type could not be deduced.
  auto call = [&](CQORCamDevice& dev) {
    if (!kvrx::IsVQLine(dev.CapGetDeviceType())) return dev.GetTemperatureSetPoint(pSetPoint);
    uint32_t uiValue = 0;
    // The register holds the set point as a signed 32-bit number of thousandths. A raw 0xFFFFD8F0
    // becomes -10000 through the cast below and -10.0 after the division; divided as unsigned it
    // would come out as 4294957.296.
    const int iRead = dev.ReadDeviceReg(CQORCamDevice::DEVICE_ID_CONTROLLER, kVqSetPointRegister, &uiValue);
    // Assigned whatever the read gave: a failed read leaves the value 0, never
    // the caller's stale or uninitialised one (the LEAVING line prints it).
    *pSetPoint = static_cast<int32_t>(uiValue) / 1000.0;
    return iRead;
  };
  if (PointerEntry(kName, iHandle, pSetPoint, call, iResult) < 0) return -1;
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: iHandle= 0x%x, *pSetPoint= %f, iResult= %d\n", kName, iHandle,
                  *pSetPoint, iResult);
  return iResult;
}

KVRX_API int KVRXCtrl_SetTemperatureSetPoint(kvrx_handle_t iHandle, double dblSetPoint) {
  const wchar_t* kName = L"KVRXCtrl_SetTemperatureSetPoint";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: dblSetPoint= %f\n", kName, dblSetPoint);
  // The VQ line is not told apart here as it is in the getter: the value goes to the device class
  // unscaled, and any conversion to register units is left to that class.
  return SetterEntry(kName, iHandle, [&](CQORCamDevice& dev) { return dev.SetTemperatureSetPoint(dblSetPoint); });
}

KVRX_API int KVRXCtrl_GetCoolerDutyCycle(kvrx_handle_t iHandle, uint32_t* pDutyCycle) {
  const wchar_t* kName = L"KVRXCtrl_GetCoolerDutyCycle";
  int iResult = -1;
  // The device writes straight into the caller's variable, which is why the null check in
  // PointerEntry has to come before the call. The number is handed over as the device gives it,
  // with no scaling or range check.
  if (PointerEntry(
          kName, iHandle, pDutyCycle, [&](CQORCamDevice& dev) { return dev.GetCoolerDutyCycle(pDutyCycle); }, iResult) <
      0) {
    return -1;
  }
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: iHandle= 0x%x, pDutyCycle= 0x%x\n", kName, iHandle, *pDutyCycle);
  return iResult;
}

KVRX_API int KVRXCtrl_GetPCIETemperatures(kvrx_handle_t iHandle, double* pTemp1, double* pTemp2) {
  // Handles of 0 and above name a camera. A negative one, such as -1, takes the path below, which
  // does not go through CallReserved. Neither path writes an ENTERED or LEAVING line here.
  if (iHandle >= 0) {
    return kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetPCIETemperatures(pTemp1, pTemp2); });
  }
  // No camera named: ask the host card alone.
  try {
    // The device object is built for this one query, and unique_ptr destroys it on return, after
    // the temperatures were read. The nothrow form covers only a failed allocation, which gives
    // null; an exception from the constructor still has to be stopped by the catch below, since
    // none may pass out through a C interface.
    std::unique_ptr<CQORCamDevice> pHost(new (std::nothrow)
                                             CQORCamDevice(KVRX_CONNECTION_FIBRE, CONNECTION_SUBTYPE_FIBRE));
    // The null test must stand before IsOpen. An object that was built but is not open ends the
    // call with both outputs unwritten.
    if (!pHost || !pHost->IsOpen()) return -1;
    return pHost->GetPCIETemperatures(pTemp1, pTemp2);
  } catch (...) {
    return -1;
  }
}

// ---- Electrically black pixels ----------------------------------------------------

KVRX_API int KVRXCtrl_GetElectricallyBlackPixelEnable(kvrx_handle_t iHandle, bool* pEnable) {
  const wchar_t* kName = L"KVRXCtrl_GetElectricallyBlackPixelEnable";
  // FlagEntry could not write this line, as its ENTERED text has no place for the pointer, so its
  // steps are spelled out here. Standing before the null check, the line shows the null pointer of
  // a refused call.
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, pEnable= 0x%p\n", kName, iHandle,
                  static_cast<void*>(pEnable));
  if (pEnable == nullptr) return -1;
  bool bEnable = false;
  bool bReached = false;
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) {
    bReached = true;
    return dev.GetElectricallyBlackPixelEnable(&bEnable);
  });
  // This follows the output rule of FlagEntry; a change to that rule has to be made here as well.
  if (bReached) *pEnable = bEnable;
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: iHandle= 0x%x, *pEnable= %s, iResult= %d\n", kName, iHandle,
                  BoolText(bEnable), iResult);
  return iResult;
}

KVRX_API int KVRXCtrl_SetElectricallyBlackPixelEnable(kvrx_handle_t iHandle, bool bEnable) {
  const wchar_t* kName = L"KVRXCtrl_SetElectricallyBlackPixelEnable";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, bEnable= %s\n", kName, iHandle, BoolText(bEnable));
  return SetterEntry(kName, iHandle, [&](CQORCamDevice& dev) { return dev.SetElectricallyBlackPixelEnable(bEnable); });
}

// ---- Fan and heater ------------------------------------------------------------

KVRX_API int KVRXCtrl_GetFanEnable(kvrx_handle_t iHandle, bool* pOn) {
  const wchar_t* kName = L"KVRXCtrl_GetFanEnable";
  // The p given to the lambda is FlagEntry's local flag and not pOn, so the lambda captures
  // nothing and the device does not write to the caller's memory itself. The LEAVING text must
  // take name, handle, flag text and result in that order.
  return FlagEntry(kName, iHandle, pOn, L"%s: LEAVING: iHandle= 0x%x, *pOn= %s, iResult= %d\n",
                   [](CQORCamDevice& dev, bool* p) { return dev.GetFanEnable(p); });
}

KVRX_API int KVRXCtrl_SetFanEnable(kvrx_handle_t iHandle, bool bOn) {
  const wchar_t* kName = L"KVRXCtrl_SetFanEnable";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, bOn= %s\n", kName, iHandle, BoolText(bOn));
  return SetterEntry(kName, iHandle, [&](CQORCamDevice& dev) { return dev.SetFanEnable(bOn); });
}

KVRX_API int KVRXCtrl_GetHeaterPower(kvrx_handle_t iHandle, uint32_t* pPwrPercentage) {
  const wchar_t* kName = L"KVRXCtrl_GetHeaterPower";
  int iResult = -1;
  if (PointerEntry(
          kName, iHandle, pPwrPercentage, [&](CQORCamDevice& dev) { return dev.GetHeaterPower(pPwrPercentage); },
          iResult) < 0) {
    return -1;
  }
  // The percentage is traced in hex: 50 shows as 0x32 and 100 as 0x64.
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: iHandle= 0x%x, *pPwrPercentage= 0x%x, iResult= %d\n", kName, iHandle,
                  *pPwrPercentage, iResult);
  return iResult;
}

KVRX_API int KVRXCtrl_SetHeaterPower(kvrx_handle_t iHandle, uint32_t uiPwrPercentage) {
  const wchar_t* kName = L"KVRXCtrl_SetHeaterPower";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, uiPwrPercentage= 0x%x\n", kName, iHandle,
                  uiPwrPercentage);
  // The range is left to the device: a value such as 150, traced as 0x96, is passed on unchanged.
  return SetterEntry(kName, iHandle, [&](CQORCamDevice& dev) { return dev.SetHeaterPower(uiPwrPercentage); });
}

// ---- Shutter ---------------------------------------------------------------------

KVRX_API int KVRXCtrl_GetShutterOpen(kvrx_handle_t iHandle, bool* pOpen) {
  const wchar_t* kName = L"KVRXCtrl_GetShutterOpen";
  return FlagEntry(kName, iHandle, pOpen, L"%s: LEAVING: iHandle= 0x%x, *pOpen= %s, iResult= %d\n",
                   [](CQORCamDevice& dev, bool* p) { return dev.GetShutterOpen(p); });
}

KVRX_API int KVRXCtrl_SetShutterOpen(kvrx_handle_t iHandle, bool bOpen) {
  const wchar_t* kName = L"KVRXCtrl_SetShutterOpen";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: bOpen=%s\n", kName, BoolText(bOpen));
  return SetterEntry(kName, iHandle, [&](CQORCamDevice& dev) { return dev.SetShutterOpen(bOpen); });
}

KVRX_API int KVRXCtrl_GetShutterOverride(kvrx_handle_t iHandle, bool* pOverride) {
  const wchar_t* kName = L"KVRXCtrl_GetShutterOverride";
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, kName, iHandle);
  // The preset comes after the ENTERED line, so a null pointer still leaves that line. The device
  // then writes directly to the caller's bool; if the callback never runs, the caller gets false
  // and the LEAVING line reads a defined value.
  if (pOverride == nullptr) return -1;
  *pOverride = false;
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetShutterOverride(pOverride); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: iHandle= 0x%x, *pOverride= %s, iResult= %d\n", kName, iHandle,
                  BoolText(*pOverride), iResult);
  return iResult;
}

KVRX_API int KVRXCtrl_SetShutterOverride(kvrx_handle_t iHandle, bool bOverride) {
  const wchar_t* kName = L"KVRXCtrl_SetShutterOverride";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: bOpen=%s\n", kName, BoolText(bOverride));
  return SetterEntry(kName, iHandle, [&](CQORCamDevice& dev) { return dev.SetShutterOverride(bOverride); });
}

// ---- LED and illumination ---------------------------------------------------------

KVRX_API int KVRXCtrl_GetLED(kvrx_handle_t iHandle, bool* pOn) {
  const wchar_t* kName = L"KVRXCtrl_GetLED";
  return FlagEntry(kName, iHandle, pOn, L"%s: LEAVING: iHandle= 0x%x, *pOn= %s, iResult= %d\n",
                   [](CQORCamDevice& dev, bool* p) { return dev.GetLED(p); });
}

KVRX_API int KVRXCtrl_SetLED(kvrx_handle_t iHandle, bool bOn) {
  const wchar_t* kName = L"KVRXCtrl_SetLED";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: bOn= %s\n", kName, BoolText(bOn));
  return SetterEntry(kName, iHandle, [&](CQORCamDevice& dev) { return dev.SetLED(bOn); });
}

KVRX_API int KVRXCtrl_GetLEDDuration(kvrx_handle_t iHandle, uint32_t* pDurationUsec) {
  const wchar_t* kName = L"KVRXCtrl_GetLEDDuration";
  if (pDurationUsec == nullptr) return -1;
  *pDurationUsec = 0;
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, kName, iHandle);
  // The device call takes this local itself and no pointer, and the local is copied out whatever
  // the result. A failed call that wrote nothing therefore gives the caller 0.
  uint32_t uiDuration = 0;
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetLEDDuration(uiDuration); });
  *pDurationUsec = uiDuration;
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: iHandle= 0x%x,*pDurationUsec= 0x%x, iResult= %d\n", kName, iHandle,
                  *pDurationUsec, iResult);
  return iResult;
}

KVRX_API int KVRXCtrl_SetLEDDuration(kvrx_handle_t iHandle, uint32_t uiDuration) {
  const wchar_t* kName = L"KVRXCtrl_SetLEDDuration";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: uiDuration= 0x%x\n", kName, uiDuration);
  return SetterEntry(kName, iHandle, [&](CQORCamDevice& dev) { return dev.SetLEDDuration(uiDuration); });
}

KVRX_API int KVRXCtrl_GetIlluminationOn(kvrx_handle_t iHandle, bool* pOn) {
  const wchar_t* kName = L"KVRXCtrl_GetIlluminationOn";
  return FlagEntry(kName, iHandle, pOn, L"%s: LEAVING: iHandle= 0x%x, *pOn= %s, iResult= %d\n",
                   [](CQORCamDevice& dev, bool* p) { return dev.GetIlluminationOn(p); });
}

KVRX_API int KVRXCtrl_SetIlluminationOn(kvrx_handle_t iHandle, bool bOn) {
  const wchar_t* kName = L"KVRXCtrl_SetIlluminationOn";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: bOn= %s\n", kName, BoolText(bOn));
  return SetterEntry(kName, iHandle, [&](CQORCamDevice& dev) { return dev.SetIlluminationOn(bOn); });
}

KVRX_API int KVRXCtrl_GetIlluminationDelay(kvrx_handle_t iHandle, uint32_t* pOnDelay, uint32_t* pOffDelay) {
  const wchar_t* kName = L"KVRXCtrl_GetIlluminationDelay";
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, kName, iHandle);
  // Both pointers are required, even from a caller that wants one delay, because both go to the
  // device and both are printed below. PointerEntry tests a single pointer, so the check is made
  // here.
  if (pOnDelay == nullptr || pOffDelay == nullptr) return -1;
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetIlluminationDelay(pOnDelay, pOffDelay); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: iHandle= 0x%x, *pOnDelay= 0x%x,, *pOffDelay= 0x%x, iResult= %d\n",
                  kName, iHandle, *pOnDelay, *pOffDelay, iResult);
  return iResult;
}

KVRX_API int KVRXCtrl_SetIlluminationDelay(kvrx_handle_t iHandle, uint32_t uiOnDelay, uint32_t uiOffDelay) {
  const wchar_t* kName = L"KVRXCtrl_SetIlluminationDelay";
  // Both delays are cut to their low 16 bits before they are traced, so the ENTERED line shows
  // what the device gets and not what the caller passed: 0x12345 is printed and sent as 0x2345.
  // The largest delay kept whole is 65535.
  const uint16_t uiOn = static_cast<uint16_t>(uiOnDelay);
  const uint16_t uiOff = static_cast<uint16_t>(uiOffDelay);
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, uiOnDelay= 0x%x, uiOffDelay= 0x%x\n", kName, iHandle,
                  static_cast<unsigned>(uiOn), static_cast<unsigned>(uiOff));
  return SetterEntry(kName, iHandle, [&](CQORCamDevice& dev) { return dev.SetIlluminationDelay(uiOn, uiOff); });
}

// ---- GPS ------------------------------------------------------------------------------

KVRX_API int KVRXCtrl_GetGPSState(kvrx_handle_t iHandle, KVRXGPSSTATE* pState, uint32_t* pOptions) {
  const wchar_t* kName = L"KVRXCtrl_GetGPSState";
  int iResult = -1;
  // pState alone is checked and traced; pOptions goes to the device as given.
  if (PointerEntry(
          kName, iHandle, pState, [&](CQORCamDevice& dev) { return dev.GetGPSState(pState, pOptions); }, iResult) < 0) {
    return -1;
  }
  // A failed call leaves the caller's state as it was, possibly never set:
  // the trace shows only a state the camera reported.
  const unsigned uiShown = iResult >= 0 ? static_cast<unsigned>(*pState) : 0u;
  // uiShown is 0 for a failed call and also for a reported state of 0, so iResult has to be read
  // along with it.
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: iHandle= 0x%x, *pState= 0x%x, iResult= %d\n", kName, iHandle, uiShown,
                  iResult);
  return iResult;
}

KVRX_API int KVRXCtrl_SetGPSOptions(kvrx_handle_t iHandle, uint32_t uiOptions) {
  const wchar_t* kName = L"KVRXCtrl_SetGPSOptions";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, uiOptions= 0x%x\n", kName, iHandle, uiOptions);
  // The option word is passed on unmasked; accepting or refusing single bits is up to the device
  // class.
  return SetterEntry(kName, iHandle, [&](CQORCamDevice& dev) { return dev.SetGPSOptions(uiOptions); });
}

}  // extern "C"
