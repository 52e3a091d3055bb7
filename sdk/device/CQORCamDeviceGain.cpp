// Camera object: analog gain (an index into the sensor's gain tables), HDR,
// high-gain-only, correlated samples, electrically black pixels, the IMX183
// analog gain, and black level and black sun per channel. Everything lives in
// camera FPGA registers whose field and encoding depend on the sensor.
#include <cstring>

#include "ByteOrder.h"
#include "CFPGADevice.h"
#include "CQORCamDevice.h"
#include "DeviceGainTables.h"
#include "DeviceHelpers.h"
#include "ICamDriverInterface.h"
#include "SensorTraits.h"

namespace {

using F = CFPGADevice;
using kvrx::BlackLevel;
using kvrx::BlackSun;
// Turns gain, HDR, sampling and black-level requests into reads and masked writes of FPGA
// registers, with the sensor's traits deciding whether a feature exists and how its value is
// encoded. Public methods take the command lock, while the Do helpers take none and leave that to
// their caller. Gain requests go through m_pGainTables, which supplies the register, shift and
// mask of each table's field. The HDR bit in the config register steers SetGainIndex, so HDR has
// to be on before the high table can be given its own index. Negative results mean failure
// throughout.
constexpr uint32_t kFpga = CQORCamDevice::DEVICE_ID_FPGA;

// Serves both as the index of the high-gain table and as the upper limit for table arguments; the
// low-gain table is 0.
constexpr uint32_t kTableHigh = 1;
constexpr uint8_t kAction = 0x01;
// Tells the camera the gain setting for its frames' meta data; no reply.
constexpr uint8_t kCmdGainNotification = 0x19;
// The data byte occupies the top eight bits of a sensor port word, so 0x2A becomes 0x2A000000 and
// the lower 24 bits are left for the constant that is ORed in.
constexpr uint32_t kIMX183DataShift = 24;
constexpr uint32_t kIMX183AnalogHighShift = 8;
constexpr uint32_t kIMX183AnalogHighMask = 0x0F;
// Six bits, 0 to 63. Larger values lose their upper bits: 0x45 is stored as 0x05.
constexpr uint32_t kBlackSunValueMask = 0x3F;
constexpr uint32_t kBlackLevelFieldMask = 0xFFFF;

using kvrx::Traits;

// Decides in DoSetGainIndex between a plain write and a read-modify-write, and in GetGainIndex
// whether there is anything to read.
bool WritesSensorPort(const CCamCapabilities& caps) { return Traits(caps).eGainPort == kvrx::GainPort::kSensorPort; }

}  // namespace

// ---- Gain --------------------------------------------------------------------

int CQORCamDevice::DoMapGainRegs(uint32_t uiTable, uint32_t* pReg, uint32_t* pShift, uint32_t* pMask) {
  // Without gain tables (an engineering connection) there is no field.
  if (!m_pGainTables) {
    *pReg = 0;
    *pShift = 0;
    *pMask = 0;
    // This counts as success. The zero mask then gives GetGainIndex an index of 0, whatever the
    // register it reads holds.
    return 0;
  }
  return m_pGainTables->MapGainRegs(uiTable, pReg, pShift, pMask);
}

int CQORCamDevice::DoGetGainTable(uint32_t uiTable, gain_value_t* pDest, uint32_t uiCapacity) {
  // Fails before the destination is touched. With tables present, the capacity goes along so that
  // the copy knows how much room there is.
  if (!m_pGainTables) return -1;
  return m_pGainTables->CopyGainTable(uiTable, pDest, uiCapacity, true);
}

int CQORCamDevice::DoSetGainIndex(uint32_t uiTable, uint32_t uiGainIndex) {
  uint32_t uiReg = 0;
  uint32_t uiShift = 0;
  uint32_t uiMask = 0;
  DoMapGainRegs(uiTable, &uiReg, &uiShift, &uiMask);
  // Shifting a 32-bit value by 32 or more is undefined in C++, hence the & 31. The mask drops
  // index bits that do not fit: with a shift of 4 and a mask of 0xF0, index 3 gives 0x30, while
  // 0x12 gives 0x120 and is cut to 0x20.
  const uint32_t uiValue = uiMask & (uiGainIndex << (uiShift & 31));
  if (WritesSensorPort(m_caps)) {
    // A write-only sensor port: without a field nothing can be sent.
    if (!m_pGainTables) return -1;
    // The complete word is written in one go, because there is no readable old value to merge the
    // field into.
    return DoWriteDeviceReg(m_pCamDriver.get(), kFpga, uiReg, uiValue | F::KVRX_FPGA_IMX183_DIGITAL_GAIN_MASK);
  }
  return DoRMWDeviceReg(m_pCamDriver.get(), kFpga, uiReg, uiValue, uiMask);
}

int CQORCamDevice::SetGainIndex(KVRXGAINTABLE eTable, uint32_t uiGainIndex) {
  // The conversion to unsigned turns a negative table number into a very large one, so the single
  // upper-bound test below refuses it too.
  const auto uiTable = static_cast<uint32_t>(eTable);
  if (uiTable > kTableHigh) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  uint32_t uiConfig = 0;
  // The HDR state is read from the camera under the same lock as the gain writes, so SetHDREnable
  // and SetMode cannot change it in between.
  int iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_CONFIG_REG, &uiConfig);
  if (iResult < 0) return iResult;
  const bool bHDR = (uiConfig & F::KVRX_FPGA_CONFIGREG_HDRMODE_ENABLE) != 0;
  // The high table can be set on its own in HDR mode and is refused otherwise. This path returns
  // at once, so the camera gets no gain notification for it.
  if (uiTable == kTableHigh) return bHDR ? DoSetGainIndex(kTableHigh, uiGainIndex) : -1;
  // The low-gain field is written first; if that fails, neither the high channel nor the
  // notification is attempted.
  iResult = DoSetGainIndex(0, uiGainIndex);
  if (iResult < 0) return iResult;
  // Outside HDR mode the high-gain channel follows the low-gain setting.
  if (!bHDR) {
    // A failure here leaves the low channel already at the new index, and the camera is not
    // notified.
    iResult = DoSetGainIndex(kTableHigh, uiGainIndex);
    if (iResult < 0) return iResult;
  }
  // The packet is two code bytes followed by the index, most significant byte first: index 5 is
  // sent as 01 19 00 00 00 05.
  uint8_t command[6] = {kAction, kCmdGainNotification};
  kvrx::StoreBE32(command + 2, uiGainIndex);
  // The result is that of the notification. An error at this point does not mean the gain is
  // unchanged, since the registers have already been written.
  return m_pCamDriver->SendCommand(command, sizeof(command));
}

int CQORCamDevice::GetGainIndex(KVRXGAINTABLE eTable, uint32_t* pGainIndex) {
  const auto uiTable = static_cast<uint32_t>(eTable);
  if (uiTable > kTableHigh || pGainIndex == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  // The sensor port cannot be read back.
  if (WritesSensorPort(m_caps)) {
    *pGainIndex = 0;
    // Success with a fixed 0, so on these sensors the result says nothing about the gain last set.
    return 0;
  }
  uint32_t uiReg = 0;
  uint32_t uiShift = 0;
  uint32_t uiMask = 0;
  DoMapGainRegs(uiTable, &uiReg, &uiShift, &uiMask);
  uint32_t uiValue = 0;
  const int iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, uiReg, &uiValue);
  // Reverses the packing in DoSetGainIndex: with a shift of 4 and a mask of 0xF0, a register value
  // of 0x35 gives 0x30 and then index 3. After a failed read the caller's value is left alone.
  if (iResult >= 0) *pGainIndex = (uiValue & uiMask) >> (uiShift & 31);
  return iResult;
}

uint32_t CQORCamDevice::GetGainSettingsNum(KVRXGAINTABLE eTable) {
  const auto uiTable = static_cast<uint32_t>(eTable);
  // A bad table number yields the invalid-size constant, whereas 0 is the answer when there are no
  // gain tables. Callers have to tell the two apart.
  if (uiTable > kTableHigh) return IDeviceGainTables::GAIN_TABLE_INVALID_SIZE;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return m_pGainTables ? m_pGainTables->GetGainTableSize(uiTable) : 0;
}

// On entry *pNumEntries is the room in pGainValues, counted in entries; on success it becomes the
// number in the table. For a table of 10 entries, room for 16 returns 10, while room for 8 returns
// -1 and leaves the 8 in place. GetGainSettingsNum gives the size to allocate.
int CQORCamDevice::GetGainTable(KVRXGAINTABLE eTable, gain_value_t* pGainValues, uint32_t* pNumEntries) {
  const auto uiTable = static_cast<uint32_t>(eTable);
  if (uiTable > kTableHigh || pGainValues == nullptr || pNumEntries == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  // No tables (an engineering connection): nothing to copy, whatever the room.
  if (!m_pGainTables) return -1;
  // GetGainSettingsNum takes m_CmdMutex again on the same thread, so this call relies on the mutex
  // being recursive.
  const uint32_t uiCount = GetGainSettingsNum(eTable);
  if (*pNumEntries < uiCount) return -1;
  const int iResult = DoGetGainTable(uiTable, pGainValues, *pNumEntries);
  if (iResult >= 0) *pNumEntries = uiCount;
  return iResult;
}

// ---- HDR and related modes ---------------------------------------------------

int CQORCamDevice::SetHDREnable(KVRXHDR eHDREnable) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  // Sensors without HDR modes are refused before any register is touched.
  if (!Traits(m_caps).bHDRModes) return -1;
  const uint32_t uiBit = F::KVRX_FPGA_CONFIGREG_HDRMODE_ENABLE;
  // Any value other than KVRX_HDR_OFF switches HDR on. The mask is the single HDR bit, which keeps
  // the other configuration bits out of the update.
  return DoRMWDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_CONFIG_REG, eHDREnable != KVRX_HDR_OFF ? uiBit : 0,
                        uiBit);
}

int CQORCamDevice::GetHDREnable(KVRXHDR* pEnable) {
  if (pEnable == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  uint32_t uiConfig = 0;
  const int iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_CONFIG_REG, &uiConfig);
  if (iResult >= 0 && (uiConfig & F::KVRX_FPGA_CONFIGREG_HDRMODE_ENABLE) != 0) *pEnable = KVRX_HDR_ON;
  return iResult;
}

int CQORCamDevice::SetHighGainOnlyMode(bool bEnable) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  const uint32_t uiBit = F::KVRX_FPGA_CONTROLREG_HIGH_GAIN_ONLY_MODE;
  // The control register also holds the expose-immediate flag that SetExposure writes, so the
  // update is confined to this one bit.
  return DoRMWDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_CONTROL_REG, bEnable ? uiBit : 0, uiBit);
}

int CQORCamDevice::GetHighGainOnlyMode(bool* pEnable) {
  if (pEnable == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  uint32_t uiControl = 0;
  const int iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_CONTROL_REG, &uiControl);
  if (iResult >= 0) *pEnable = (uiControl & F::KVRX_FPGA_CONTROLREG_HIGH_GAIN_ONLY_MODE) != 0;
  return iResult;
}

// Takes no lock, so the caller must hold the command lock. A sensor without the mode bit reports
// false with success, and a failed read also leaves false, together with the error code.
int CQORCamDevice::DoGetCMSMode(bool& bCMS) {
  bCMS = false;
  if (!Traits(m_caps).bCMSModeBit) return 0;
  uint32_t uiControl = 0;
  const int iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_CONTROL_REG, &uiControl);
  if (iResult >= 0) bCMS = (uiControl & F::KVRX_FPGA_CONTROLREG_CMS_MODE) != 0;
  return iResult;
}

int CQORCamDevice::SetSamplesPerPixel(KVRXCMS eSamplesPerPixel) {
  // Only 0, 1 and 2 are sample counts; a negative value would reach the
  // two-bit field as the undefined code 3.
  // Read as the int a C caller passed: a negative value is outside the
  // enumeration's range, so it is not loaded as one.
  int iValue = 0;
  // The memcpy below needs both sides to be the same size. A build whose enumeration is smaller or
  // larger than int stops here at compile time.
  static_assert(sizeof(iValue) == sizeof(eSamplesPerPixel));
  std::memcpy(&iValue, &eSamplesPerPixel, sizeof(iValue));
  // Checked ahead of the lock and the sensor test, so a bad count is refused on every sensor,
  // including those where a good one has no effect.
  if (iValue < 0 || iValue > KVRX_CMS_2) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  // A sensor without correlated sampling accepts the request as a success and nothing is written.
  if (!Traits(m_caps).bCMS) return 0;
  return DoRMWDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_CMS_SAMPLES_PER_PIXEL_REG,
                        static_cast<uint32_t>(iValue) & F::KVRX_FPGA_CMS_MASK, F::KVRX_FPGA_CMS_MASK);
}

int CQORCamDevice::GetSamplesPerPixel(KVRXCMS* pSamplesPerPixel) {
  if (pSamplesPerPixel == nullptr) return -1;
  *pSamplesPerPixel = KVRX_CMS_0;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  // This comes before the driver test, so such a sensor reports KVRX_CMS_0 with success even when
  // no driver is present.
  if (!Traits(m_caps).bCMS) return 0;
  if (!m_pCamDriver) return -1;
  uint32_t uiValue = 0;
  const int iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_CMS_SAMPLES_PER_PIXEL_REG, &uiValue);
  if (iResult >= 0) *pSamplesPerPixel = static_cast<KVRXCMS>(uiValue & F::KVRX_FPGA_CMS_MASK);
  return iResult;
}

int CQORCamDevice::SetElectricallyBlackPixelEnable(bool bEnable) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  // Unlike the sample count, this request is an error on a sensor without the feature, for
  // switching off as well as on.
  if (!Traits(m_caps).bElectricallyBlackPixels) return -1;
  const uint32_t uiBit = F::KVRX_FPGA_OTHERCTRLREG_ELECTRICALLY_BLACK_PIX_ENABLE;
  return DoRMWDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_OTHER_CTRL_REG, bEnable ? uiBit : 0, uiBit);
}

int CQORCamDevice::GetElectricallyBlackPixelEnable(bool* pEnable) {
  if (pEnable == nullptr) return -1;
  *pEnable = false;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  if (!Traits(m_caps).bElectricallyBlackPixels) return -1;
  uint32_t uiValue = 0;
  const int iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_OTHER_CTRL_REG, &uiValue);
  if (iResult >= 0) *pEnable = (uiValue & F::KVRX_FPGA_OTHERCTRLREG_ELECTRICALLY_BLACK_PIX_ENABLE) != 0;
  return iResult;
}

// Splits the gain code over two sensor port writes, low byte first. For 0x5A3 the first word
// carries data 0xA3 and the second 0x05. Bits above the twelfth are dropped without an error, so
// 0x1000 is sent as 0.
int CQORCamDevice::SetAnalogGain(int iGainValue) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  if (!Traits(m_caps).bAnalogGain) return -1;
  // The 12-bit gain code goes to sensor registers 0x09 (low 8 bits) and 0x0A.
  const auto uiGain = static_cast<uint32_t>(iGainValue);
  int iResult = DoWriteDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_IMX183_SENSOR_REGISTER,
                                 ((uiGain & 0xFF) << kIMX183DataShift) | F::KVRX_FPGA_IMX183_ANALOG_GAIN_MASK1);
  // The high bits are sent after the low byte has been accepted; if this second write fails, the
  // low byte has already gone out.
  if (iResult >= 0) {
    iResult = DoWriteDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_IMX183_SENSOR_REGISTER,
                               (((uiGain >> kIMX183AnalogHighShift) & kIMX183AnalogHighMask) << kIMX183DataShift) |
                                   F::KVRX_FPGA_IMX183_ANALOG_GAIN_MASK2);
  }
  return iResult;
}

// ---- Black level and black sun ----------------------------------------------

int CQORCamDevice::SetBlackLevelAdjust(KVRXBLACKADJUSTCHAN eChan, uint32_t uiAdjustValue) {
  // The lock and the driver test are done here because DoSetBlackLevel does neither.
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  return DoSetBlackLevel(eChan, uiAdjustValue);
}

// Picks the encoding from the sensor's traits. The sensor port and kGSense400 branches ignore
// eChan, so an unknown channel is refused just for the sensors that keep one level per channel.
int CQORCamDevice::DoSetBlackLevel(KVRXBLACKADJUSTCHAN eChan, uint32_t uiValue) {
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  const BlackLevel eBlackLevel = Traits(m_caps).eBlackLevel;
  // The shift by 24 keeps the low eight bits of the value: 300 is 0x12C and goes out as 0x2C.
  if (eBlackLevel == BlackLevel::kSensorPort) {
    // One level for both channels, one data byte through the sensor port.
    return DoWriteDeviceReg(pDriver, kFpga, F::KVRX_FPGA_IMX183_SENSOR_REGISTER,
                            (uiValue << kIMX183DataShift) | F::KVRX_FPGA_IMX183_BLACK_LEVEL_MASK);
  }
  if (eBlackLevel == BlackLevel::kGSense400) {
    // One level for both channels, split over two registers.
    uint32_t uiLow = 0;
    uint32_t uiHigh = 0;
    // The conversion yields both register parts before any traffic; each is then written under its
    // own mask.
    F::BlackLevelValueToRegister400(uiValue, uiLow, uiHigh);
    int iResult =
        DoRMWDeviceReg(pDriver, kFpga, F::KVRX_FPGA_G400_BLACKLEVEL_LOW_REG, uiLow, F::KVRX_FPGA_G400_BLACKLEVEL_LMASK);
    if (iResult >= 0) {
      iResult = DoRMWDeviceReg(pDriver, kFpga, F::KVRX_FPGA_G400_BLACKLEVEL_HIGH_REG, uiHigh,
                               F::KVRX_FPGA_G400_BLACKLEVEL_HMASK);
    }
    return iResult;
  }
  uint32_t uiCode = 0;
  if (eBlackLevel == BlackLevel::kGSense6060) {
    uiCode = F::BlackLevelValueToRegister6060(uiValue);
  } else if (eBlackLevel == BlackLevel::kGSense4040) {
    uiCode = F::BlackLevelValueToRegister4040(uiValue);
  } else if (eBlackLevel == BlackLevel::kGSense2020) {
    // Starts as false, so the 2020FSI conversion is used unless the call reports back-side
    // illumination.
    bool bBackSide = false;
    IsBackSideIlluminated(&bBackSide);
    uiCode = bBackSide ? F::BlackLevelValueToRegister2020BSI(uiValue) : F::BlackLevelValueToRegister2020FSI(uiValue);
  } else {
    // Sensors with no known black level encoding end here, before any register access.
    return -1;
  }
  // Cuts the code to 16 bits before it is shifted, so an oversized result cannot reach bits beyond
  // the field.
  uiCode &= kBlackLevelFieldMask;
  // The 6060, 4040 and 2020 sensors share this register pair despite the G4040 in its names; what
  // differs between them is the code computed above.
  switch (eChan) {
    case KVRX_BLACKADJUST_CHAN_LOW:
      return DoRMWDeviceReg(pDriver, kFpga, F::KVRX_FPGA_G4040_BLACKLEVEL_LDR_REG,
                            uiCode << F::KVRX_FPGA_GSENSE_BLACKLEVEL_LDR_SHIFT,
                            F::KVRX_FPGA_GSENSE_BLACKLEVEL_LDR_MASK);
    case KVRX_BLACKADJUST_CHAN_HIGH:
      return DoRMWDeviceReg(pDriver, kFpga, F::KVRX_FPGA_G4040_BLACKLEVEL_HDR_REG,
                            uiCode << F::KVRX_FPGA_GSENSE_BLACKLEVEL_HDR_SHIFT,
                            F::KVRX_FPGA_GSENSE_BLACKLEVEL_HDR_MASK);
    default:
      return -1;
  }
}

// Undoes DoSetBlackLevel: fetch the field for the channel, then convert the code back with the
// conversion for the same sensor. *pAdjustValue is written after the reads have succeeded, so an
// error leaves it unchanged.
int CQORCamDevice::GetBlackLevelAdjust(KVRXBLACKADJUSTCHAN eChan, uint32_t* pAdjustValue) {
  if (pAdjustValue == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  const BlackLevel eBlackLevel = Traits(m_caps).eBlackLevel;
  if (eBlackLevel == BlackLevel::kGSense400) {
    uint32_t uiLow = 0;
    uint32_t uiHigh = 0;
    int iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_G400_BLACKLEVEL_LOW_REG, &uiLow);
    if (iResult >= 0) iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_G400_BLACKLEVEL_HIGH_REG, &uiHigh);
    // The value needs both register parts, so it is computed when both reads have succeeded.
    if (iResult >= 0) F::BlackLevelRegisterToValue400(uiLow, uiHigh, *pAdjustValue);
    return iResult;
  }
  // Sensors whose level is written through the sensor port also land here: their level can be set
  // but not read back.
  if (eBlackLevel != BlackLevel::kGSense6060 && eBlackLevel != BlackLevel::kGSense4040 &&
      eBlackLevel != BlackLevel::kGSense2020) {
    return -1;
  }
  uint32_t uiReg = 0;
  uint32_t uiShift = 0;
  switch (eChan) {
    case KVRX_BLACKADJUST_CHAN_LOW:
      uiReg = F::KVRX_FPGA_G4040_BLACKLEVEL_LDR_REG;
      uiShift = F::KVRX_FPGA_GSENSE_BLACKLEVEL_LDR_SHIFT;
      break;
    case KVRX_BLACKADJUST_CHAN_HIGH:
      uiReg = F::KVRX_FPGA_G4040_BLACKLEVEL_HDR_REG;
      uiShift = F::KVRX_FPGA_GSENSE_BLACKLEVEL_HDR_SHIFT;
      break;
    default:
      return -1;
  }
  uint32_t uiValue = 0;
  const int iResult = DoReadDeviceReg(pDriver, kFpga, uiReg, &uiValue);
  if (iResult < 0) return iResult;
  // The shift comes first and the 16-bit mask second, the reverse of the write path. With a shift
  // of 16, a register value of 0x12340000 would give 0x1234.
  const uint32_t uiCode = (uiValue >> uiShift) & kBlackLevelFieldMask;
  if (eBlackLevel == BlackLevel::kGSense6060) {
    *pAdjustValue = F::BlackLevelRegisterToValue6060(uiCode);
  } else if (eBlackLevel == BlackLevel::kGSense4040) {
    *pAdjustValue = F::BlackLevelRegisterToValue4040(uiCode);
  } else {
    // The same choice as in DoSetBlackLevel; a code written with one 2020 conversion has to be
    // read with its counterpart.
    bool bBackSide = false;
    IsBackSideIlluminated(&bBackSide);
    *pAdjustValue =
        bBackSide ? F::BlackLevelRegisterToValue2020BSI(uiCode) : F::BlackLevelRegisterToValue2020FSI(uiCode);
  }
  return iResult;
}

int CQORCamDevice::SetBlackSunAdjust(KVRXBLACKADJUSTCHAN eChan, uint32_t uiAdjustValue) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  const BlackSun eBlackSun = Traits(m_caps).eBlackSun;
  if (eBlackSun == BlackSun::kGSense400) {
    // This sensor has one setting for both channels, so eChan is not looked at, and the value goes
    // in unshifted.
    return DoRMWDeviceReg(pDriver, kFpga, F::KVRX_FPGA_G400_BLACKSUN_REG, uiAdjustValue & kBlackSunValueMask,
                          F::KVRX_FPGA_G400_BLACKSUN_MASK);
  }
  // Sensors marked kPerChannelReadOnly are turned away here, although GetBlackSunAdjust accepts
  // them.
  if (eBlackSun != BlackSun::kPerChannel) return -1;
  const uint32_t uiField = (uiAdjustValue & kBlackSunValueMask) << F::KVRX_FPGA_GSENSE_BLACKSUN_SHIFT;
  switch (eChan) {
    case KVRX_BLACKADJUST_CHAN_LOW:
      return DoRMWDeviceReg(pDriver, kFpga, F::KVRX_FPGA_G4040_BLACKSUN_LDR_REG, uiField,
                            F::KVRX_FPGA_GSENSE_BLACKSUN_MASK);
    case KVRX_BLACKADJUST_CHAN_HIGH:
      return DoRMWDeviceReg(pDriver, kFpga, F::KVRX_FPGA_G4040_BLACKSUN_HDR_REG, uiField,
                            F::KVRX_FPGA_GSENSE_BLACKSUN_MASK);
    default:
      return -1;
  }
}

int CQORCamDevice::GetBlackSunAdjust(KVRXBLACKADJUSTCHAN eChan, uint32_t* pAdjustValue) {
  if (pAdjustValue == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  const BlackSun eBlackSun = Traits(m_caps).eBlackSun;
  uint32_t uiValue = 0;
  if (eBlackSun == BlackSun::kGSense400) {
    const int iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_G400_BLACKSUN_REG, &uiValue);
    // No shift is needed, since SetBlackSunAdjust places the value at bit 0 for this sensor.
    if (iResult >= 0) *pAdjustValue = uiValue & F::KVRX_FPGA_G400_BLACKSUN_MASK;
    return iResult;
  }
  if (eBlackSun != BlackSun::kPerChannel && eBlackSun != BlackSun::kPerChannelReadOnly) return -1;
  uint32_t uiReg = 0;
  // Selects just the register; both channels use the same mask and shift within it.
  switch (eChan) {
    case KVRX_BLACKADJUST_CHAN_LOW:
      uiReg = F::KVRX_FPGA_G4040_BLACKSUN_LDR_REG;
      break;
    case KVRX_BLACKADJUST_CHAN_HIGH:
      uiReg = F::KVRX_FPGA_G4040_BLACKSUN_HDR_REG;
      break;
    default:
      return -1;
  }
  const int iResult = DoReadDeviceReg(pDriver, kFpga, uiReg, &uiValue);
  if (iResult >= 0) {
    *pAdjustValue = (uiValue & F::KVRX_FPGA_GSENSE_BLACKSUN_MASK) >> F::KVRX_FPGA_GSENSE_BLACKSUN_SHIFT;
  }
  return iResult;
}
