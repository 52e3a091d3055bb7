// Camera object: the non-volatile store and the host card pass-throughs of
// the engineering tools.
#include "CNVStorageInterface.h"
#include "CQORCamDevice.h"
#include "DeviceHelpers.h"
#include "ICamDriverInterface.h"

// Passes engineering requests on to two places: a storage helper that works over the camera
// driver, and the driver's own host card calls. The two storage methods take m_CmdMutex, refuse
// with -1 when there is no driver, and build a fresh CNVStorageInterface for the one transfer, so
// no storage state lives between calls. The host card methods wrap their driver call in a lambda
// and give it to ForwardToHostCard, which decides whether it runs at all. In both groups the
// result of the lower call comes back unchanged.
int CQORCamDevice::ReadNVData(uint32_t uiOffset, uint8_t* pData, uint32_t uiLength) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  CNVStorageInterface storage;
  return storage.ReadNVData(m_pCamDriver.get(), uiOffset, pData, uiLength);
}

// Mirrors ReadNVData: the lock is taken before the driver is tested and is held until the transfer
// returns, so another command that takes m_CmdMutex cannot fall in the middle of a save. Offset,
// data and length are not checked here.
int CQORCamDevice::SaveNVData(uint32_t uiOffset, uint8_t* pData, uint32_t uiLength) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  CNVStorageInterface storage;
  return storage.SaveNVData(m_pCamDriver.get(), uiOffset, pData, uiLength);
}

// ---- Host card pass-throughs ---------------------------------------------------

namespace {

// -1 without a transport or host card: nothing was done, so nothing succeeded.
template <typename Call>
int ForwardToHostCard(ICamDriverInterface* pDriver, Call call) {
  // The null test has to come first because the next line calls through the pointer. The lambda
  // runs at most once, and gets a reference, so the lambdas need no null test of their own for the
  // driver.
  if (pDriver == nullptr) return -1;
  if (pDriver->GetConnectionType() != KVRX_CONNECTION_FIBRE) return -1;
  return call(*pDriver);
}

// The flash identity and status replies need room for more than two bytes.
constexpr uint32_t kFlashReplyMinLength = 3;

}  // namespace

int CQORCamDevice::PCIEEnablePatternGeneratorPcie(bool bEnable, uint32_t uiFirst, uint32_t uiSecond) {
  return ForwardToHostCard(m_pCamDriver.get(), [&](ICamDriverInterface& d) {
    return d.PCIEEnablePatternGeneratorPcie(bEnable, uiFirst, uiSecond);
  });
}

int CQORCamDevice::PCIEEnablePixelGeneratorFibre(bool bEnable, uint32_t uiFrameCount, bool bContinuous) {
  return ForwardToHostCard(m_pCamDriver.get(), [&](ICamDriverInterface& d) {
    return d.PCIEEnablePixelGeneratorFibre(bEnable, uiFrameCount, bContinuous);
  });
}

int CQORCamDevice::PCIEConfigPixelGeneratorFibre(pcie_patgen_config_ex_t* pConfig) {
  return ForwardToHostCard(m_pCamDriver.get(),
                           [&](ICamDriverInterface& d) { return d.PCIEConfigPixelGeneratorFibre(pConfig); });
}

// The connection is tested before the arguments, so a camera without a host card gives -1 whatever
// is passed. With a card, a null pointer or a length of 2 returns 0 without asking it, while a
// length of 3 goes through. pLength holds the room on entry and is handed to the driver.
int CQORCamDevice::PCIEGetFpgaEEPROMDeviceID(uint8_t* pId, uint32_t* pLength) {
  return ForwardToHostCard(m_pCamDriver.get(), [&](ICamDriverInterface& d) {
    if (pId == nullptr || pLength == nullptr || *pLength < kFlashReplyMinLength) return 0;
    return d.PCIEGetFpgaEEPROMDeviceID(pId, pLength);
  });
}

int CQORCamDevice::PCIEGetFpgaEEPROMStatus(uint8_t* pStatus, uint32_t* pLength) {
  return ForwardToHostCard(m_pCamDriver.get(), [&](ICamDriverInterface& d) {
    if (pStatus == nullptr || pLength == nullptr || *pLength < kFlashReplyMinLength) return 0;
    return d.PCIEGetFpgaEEPROMStatus(pStatus, pLength);
  });
}

// Unlike the identity and status reads, no minimum length applies here: any length, even 0,
// reaches the driver as long as both pointers are given.
int CQORCamDevice::PCIEFpgaEEPROMGetFlagStatus(uint8_t* pFlags, uint32_t* pLength) {
  return ForwardToHostCard(m_pCamDriver.get(), [&](ICamDriverInterface& d) {
    if (pFlags == nullptr || pLength == nullptr) return 0;
    return d.PCIEFpgaEEPROMGetFlagStatus(pFlags, pLength);
  });
}

int CQORCamDevice::PCIEFpgaEEPROMClearFlagStatus() {
  return ForwardToHostCard(m_pCamDriver.get(),
                           [](ICamDriverInterface& d) { return d.PCIEFpgaEEPROMClearFlagStatus(); });
}

// Write enable, sector erase, programming and the flag status calls are separate requests. None of
// them calls or checks another, so their order is in the caller's hands.
int CQORCamDevice::PCIESetFpgaEEPROMWriteEnable(bool bEnable) {
  return ForwardToHostCard(m_pCamDriver.get(),
                           [&](ICamDriverInterface& d) { return d.PCIESetFpgaEEPROMWriteEnable(bEnable); });
}

int CQORCamDevice::PCIEFpgaEEPROMEraseSector(uint32_t uiAddress) {
  return ForwardToHostCard(m_pCamDriver.get(),
                           [&](ICamDriverInterface& d) { return d.PCIEFpgaEEPROMEraseSector(uiAddress); });
}

int CQORCamDevice::PCIEFpgaEEPROMProgramBytes(uint32_t uiAddress, uint8_t* pData, uint32_t uiLength) {
  return ForwardToHostCard(m_pCamDriver.get(), [&](ICamDriverInterface& d) {
    return d.PCIEFpgaEEPROMProgramBytes(uiAddress, pData, uiLength);
  });
}

int CQORCamDevice::PCIEFpgaEEPROMReadBytes(uint32_t uiAddress, uint8_t* pData, uint32_t uiLength) {
  return ForwardToHostCard(m_pCamDriver.get(), [&](ICamDriverInterface& d) {
    return d.PCIEFpgaEEPROMReadBytes(uiAddress, pData, uiLength);
  });
}

int CQORCamDevice::PCIEISPSPIReset() {
  return ForwardToHostCard(m_pCamDriver.get(), [](ICamDriverInterface& d) { return d.PCIEISPSPIReset(); });
}

int CQORCamDevice::PCIEGetISPControl(uint32_t* pValue) {
  return ForwardToHostCard(m_pCamDriver.get(),
                           [&](ICamDriverInterface& d) { return d.PCIEFpgaReadISPControl(pValue); });
}

int CQORCamDevice::PCIESetISPControl(uint32_t uiValue) {
  return ForwardToHostCard(m_pCamDriver.get(),
                           [&](ICamDriverInterface& d) { return d.PCIEFpgaWriteISPControl(uiValue); });
}

int CQORCamDevice::PCIESetISPDevice(uint32_t uiDevice) {
  return ForwardToHostCard(m_pCamDriver.get(), [&](ICamDriverInterface& d) { return d.PCIESetISPDevice(uiDevice); });
}

int CQORCamDevice::PCIESetHostSerialNumbers(wchar_t* pFirst, wchar_t* pSecond) {
  return ForwardToHostCard(m_pCamDriver.get(), [&](ICamDriverInterface& d) {
    // The driver takes an array and its count, so the two texts are gathered here with pFirst at
    // index 0. The array lives on the stack for this one call, and the count must stay equal to
    // its size.
    wchar_t* texts[2] = {pFirst, pSecond};
    return d.PCIESetHostSerialNumbers(texts, 2);
  });
}
