// Camera object: command and register protocol, raw command pass-throughs and
// the response buffer.
//
// Device packets carry the register number in one byte. A register number
// that does not fit is refused before any traffic, on every path, rather
// than sent as its low byte (which would change a different register).
#include <cstring>
#include <new>

#include "CFPGADevice.h"
#include "CQORCamDevice.h"
#include "ByteOrder.h"
#include "Log.h"
#include "OSHelpers.h"
#include "DeviceHelpers.h"
#include "IControllerInterface.h"
#include "ICamDriverInterface.h"

namespace {

constexpr uint32_t kRegisterReplyBytes = 4;
// Room offered for a DAC reply; DoReadDACReg takes only the first byte as the value.
constexpr uint32_t kDacReplyBytes = 16;
// The DAC packet doubles the register number into one byte.
constexpr uint32_t kDacRegisterCount = 0x80;
constexpr uint32_t kSensorTriggerPauseMs = 2;
// Byte 0 carries the device id above the read bit: seven bits of address.
constexpr uint32_t kDeviceIdCount = 0x80;

// Keeps the casts to one byte in the packet builders from losing bits. Device 0x7F still fits,
// since 0x7F << 1 | 1 is 0xFF; device 0x80 would shift out its top bit and address device 0.
bool FitsDevicePacket(uint32_t uiDeviceId, uint32_t uiReg) {
  // The controller builds its own packets with its own address width.
  if (uiDeviceId == CQORCamDevice::DEVICE_ID_CONTROLLER) return true;
  return uiDeviceId < kDeviceIdCount && uiReg < CQORCamDevice::DEVICE_REGISTER_COUNT;
}

bool IsDac(uint32_t uiDeviceId) {
  return uiDeviceId == CQORCamDevice::DEVICE_ID_DAC_A || uiDeviceId == CQORCamDevice::DEVICE_ID_DAC_B;
}

// The low bit tells a read from a write: device 0x10 gives 0x21 here and 0x20 from WriteByte0.
uint8_t ReadByte0(uint32_t uiDeviceId) { return static_cast<uint8_t>((uiDeviceId << 1) | 1); }
uint8_t WriteByte0(uint32_t uiDeviceId) { return static_cast<uint8_t>(uiDeviceId << 1); }

}  // namespace

// ---- Public operations ----------------------------------------------------

int CQORCamDevice::ReadDeviceReg(uint32_t uiDeviceId, uint32_t uiReg, uint32_t* pValue) {
  // This range check also covers the controller, which the worker itself would let through with
  // any register number.
  if (pValue == nullptr || uiReg >= DEVICE_REGISTER_COUNT) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  if (pDriver == nullptr) return -1;
  // DAC reads need a packet of their own, and this is where they are routed to it. DoReadDeviceReg
  // makes no such distinction, so a worker that wants a DAC value has to call DoReadDACReg itself.
  if (IsDac(uiDeviceId)) return DoReadDACReg(pDriver, uiDeviceId, uiReg, pValue);
  return DoReadDeviceReg(pDriver, uiDeviceId, uiReg, pValue);
}

// The driver pointer is fetched with the lock held, and the worker turns a null one into -1. The
// other thin wrappers that pass it straight on rely on the same check.
int CQORCamDevice::WriteDeviceReg(uint32_t uiDeviceId, uint32_t uiReg, uint32_t uiValue) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoWriteDeviceReg(m_pCamDriver.get(), uiDeviceId, uiReg, uiValue);
}

// Returns -2 when the read half failed; see DoRMWDeviceReg for when the write is left out.
int CQORCamDevice::RMWDeviceReg(uint32_t uiDeviceId, uint32_t uiReg, uint32_t uiValue, uint32_t uiMask) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoRMWDeviceReg(m_pCamDriver.get(), uiDeviceId, uiReg, uiValue, uiMask);
}

// No device of the base camera answers these.
int CQORCamDevice::ReadDeviceRegEx(uint32_t, uint32_t, uint8_t*, uint32_t*) { return -1; }
int CQORCamDevice::WriteDeviceReg(uint32_t) { return -1; }

// The packet goes out as given: the device and register checks of the workers do not apply to raw
// commands.
int CQORCamDevice::SendCommand(uint8_t* pPacket, uint32_t uiLength) {
  if (pPacket == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  return m_pCamDriver->SendCommand(pPacket, uiLength);
}

// The lock covers this one call. A caller that pairs SendCommand with RecvResponse gives it up in
// between, and another thread's command may then come first; SendRecvCommand holds it for the
// whole exchange.
int CQORCamDevice::RecvResponse(uint8_t* pBuffer, uint32_t* pLength) {
  if (pLength == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  return m_pCamDriver->RecvResponse(pBuffer, pLength);
}

int CQORCamDevice::SendRecvCommand(uint8_t* pPacket, uint32_t uiLength, uint8_t* pReply, uint32_t* pReplyLength) {
  if (!m_pCamDriver) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  return m_pCamDriver->SendRecvCommand(pPacket, uiLength, pReply, pReplyLength);
}

int CQORCamDevice::IsCommandDataAvailable(bool* pAvailable) {
  if (pAvailable == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  return m_pCamDriver->IsCommandDataAvailable(pAvailable);
}

int CQORCamDevice::ReadFpgaReg(uint32_t uiReg, uint32_t* pValue) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoReadDeviceReg(m_pCamDriver.get(), DEVICE_ID_FPGA, uiReg, pValue);
}

int CQORCamDevice::WriteFpgaReg(uint32_t uiReg, uint32_t uiValue) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoWriteDeviceReg(m_pCamDriver.get(), DEVICE_ID_FPGA, uiReg, uiValue);
}

int CQORCamDevice::RMWFpgaReg(uint32_t uiReg, uint32_t uiValue, uint32_t uiMask) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoRMWDeviceReg(m_pCamDriver.get(), DEVICE_ID_FPGA, uiReg, uiValue, uiMask);
}

// Returns the size now in force, not a status; 0 means there is no buffer.
uint32_t CQORCamDevice::SetResponseBufferSize(uint32_t uiSize) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoSetResponseBufferSize(uiSize);
}

// The buffer grows but does not shrink: asking for 100 bytes when 256 are held keeps and returns
// 256. Growing replaces the block, so pointers to the old one become invalid.
uint32_t CQORCamDevice::DoSetResponseBufferSize(uint32_t uiSize) {
  if (uiSize > m_uiResponseBufferSize) {
    // The old block is freed first, so the two do not take up memory together. If the new
    // allocation then fails, the old one is gone as well and the size drops to 0.
    m_pResponseBuffer.reset();
    m_pResponseBuffer.reset(new (std::nothrow) uint8_t[uiSize]);
    m_uiResponseBufferSize = m_pResponseBuffer ? uiSize : 0;
  }
  // The whole buffer is cleared on each call, also when its size did not change, so earlier
  // response bytes are lost.
  if (m_pResponseBuffer) std::memset(m_pResponseBuffer.get(), 0, m_uiResponseBufferSize);
  return m_uiResponseBufferSize;
}

// ---- Workers (command lock held by the caller) ------------------------------

int CQORCamDevice::DoReadDeviceReg(ICamDriverInterface* pDriver, uint32_t uiDeviceId, uint32_t uiReg,
                                   uint32_t* pValue) {
  // Sends a two-byte request, polls until a reply is there or time runs out, and decodes it by its
  // length. Request and reply are matched by order alone, which is why the caller must hold the
  // command lock throughout and why failures flush the response data.
  static const wchar_t* const kName = L"CQORCamDevice::DoReadDeviceReg";
  if (pDriver == nullptr || pValue == nullptr) return -1;
  m_pLog->log(LOG_REGRW, L"%s:  ENTERED: uiDeviceId= 0x%x, uiReg= 0x%x\n", kName, uiDeviceId, uiReg);
  if (uiDeviceId == DEVICE_ID_CONTROLLER) {
    // The thermal controller builds its own packets.
    return m_pController ? m_pController->ReadRegister(pDriver, uiReg, pValue) : -1;
  }
  if (!FitsDevicePacket(uiDeviceId, uiReg)) {
    m_pLog->log(LOG_ERROR, L"%s: Register 0x%x does not exist on device 0x%x\n", kName, uiReg, uiDeviceId);
    return -1;
  }

  // The casts lose nothing because FitsDevicePacket has passed: device 0x10, register 5 is sent as
  // 21 05.
  uint8_t packet[2] = {ReadByte0(uiDeviceId), static_cast<uint8_t>(uiReg)};
  if (pDriver->SendCommand(packet, sizeof(packet)) < 0) return -1;

  const uint64_t ullStart = GetTicks();
  bool bAvailable = false;
  int iAvailable = 0;
  for (;;) {
    // A failed poll ends the wait here on the next pass, by the same exit as a timeout, so both
    // log the timeout message and return -1.
    if (TickDifference(ullStart, GetTicks()) >= REGISTER_READ_TIMEOUT_MS || iAvailable < 0) {
      if (!bAvailable) {
        m_pLog->log(LOG_ERROR, L"%s: Read Timed Out!!!\n", kName);
        // A reply that comes after all would answer the next request.
        pDriver->FlushResponseData();
        return -1;
      }
      break;
    }
    iAvailable = pDriver->IsCommandDataAvailable(&bAvailable);
    if (bAvailable) break;
    // Gives up the processor between polls; the reply is noticed up to about a millisecond late.
    SleepMs(1);
  }

  uint8_t reply[kRegisterReplyBytes] = {};
  uint32_t uiRxLength = sizeof(reply);
  int iResult = pDriver->RecvResponse(reply, &uiRxLength);
  // An empty reply carries no value; reporting one would report stale bytes.
  if (iResult >= 0 && uiRxLength == 0) iResult = -1;
  if (iResult < 0) {
    m_pLog->log(LOG_ERROR, L"%s: Error RecvResponse iresult= %d, uiRxlen= %d\n", kName, iResult,
                static_cast<int>(uiRxLength));
    pDriver->FlushResponseData();
    return iResult;
  }
  // The reply's length sets the width of the value, high byte first: 01 02 03 gives 0x010203. A
  // reported length above four counts as four, the size of the buffer. Zero was turned into an
  // error above, so the default case means one byte.
  switch (uiRxLength >= kRegisterReplyBytes ? kRegisterReplyBytes : uiRxLength) {
    case 4:
      *pValue = kvrx::LoadBE32(reply);
      break;
    case 3:
      *pValue = kvrx::LoadBE24(reply);
      break;
    case 2:
      *pValue = kvrx::LoadBE16(reply);
      break;
    default:
      *pValue = reply[0];
      break;
  }
  m_pLog->log(LOG_REGRW, L"%s:  LEAVING: uiDeviceId= 0x%x, uiReg= 0x%x, *pValue= 0x%x, iResult= %d\n", kName,
              uiDeviceId, uiReg, *pValue, iResult);
  return iResult;
}

// Sends six bytes: device, register, then the value high byte first. Device 0x10, register 5,
// value 0x12345678 goes out as 20 05 12 34 56 78. No reply is awaited, so success means that the
// driver took the packet, not that the register holds the value.
int CQORCamDevice::DoWriteDeviceReg(ICamDriverInterface* pDriver, uint32_t uiDeviceId, uint32_t uiReg,
                                    uint32_t uiValue) {
  static const wchar_t* const kName = L"CQORCamDevice::DoWriteDeviceReg";
  if (pDriver == nullptr) return -1;
  m_pLog->log(LOG_REGRW, L"%s: ENTERED: uiDeviceId= 0x%x, uiReg= 0x%x, uiVal= 0x%x\n", kName, uiDeviceId, uiReg,
              uiValue);
  if (uiDeviceId == DEVICE_ID_CONTROLLER) {
    return m_pController ? m_pController->WriteRegister(pDriver, uiReg, uiValue) : -1;
  }
  // The two timing devices are exempt from the seven-bit limit on device ids, but their register
  // number must still fit. WriteByte0 keeps the low eight bits of the shifted id. Reads and masked
  // writes have no such exemption.
  const bool bTiming = uiDeviceId == DEVICE_ID_HSM_TIMING || uiDeviceId == DEVICE_ID_VSM_TIMING;
  if (!(bTiming && uiReg < DEVICE_REGISTER_COUNT) && !FitsDevicePacket(uiDeviceId, uiReg)) {
    m_pLog->log(LOG_ERROR, L"%s: Register 0x%x does not exist on device 0x%x\n", kName, uiReg, uiDeviceId);
    return -1;
  }
  uint8_t packet[6] = {WriteByte0(uiDeviceId), static_cast<uint8_t>(uiReg)};
  kvrx::StoreBE32(packet + 2, uiValue);
  const int iResult = pDriver->SendCommand(packet, sizeof(packet));
  m_pLog->log(LOG_REGRW, L"%s: LEAVING: iResult= %d\n", kName, iResult);
  return iResult;
}

// Changes only the bits in uiMask. Nothing in here takes the lock, so the caller's hold is what
// keeps another thread from changing the register between the read and the write.
int CQORCamDevice::DoRMWDeviceReg(ICamDriverInterface* pDriver, uint32_t uiDeviceId, uint32_t uiReg, uint32_t uiValue,
                                  uint32_t uiMask) {
  static const wchar_t* const kName = L"CQORCamDevice::DoRMWDeviceReg";
  if (pDriver == nullptr) return -1;
  m_pLog->log(LOG_REGRW, L"%s:   ENTERED: uiDeviceId= 0x%x, uiReg= 0x%x, uiVal= 0x%x, uiMask= 0x%x\n", kName,
              uiDeviceId, uiReg, uiValue, uiMask);
  int iResult;
  if (!FitsDevicePacket(uiDeviceId, uiReg)) {
    m_pLog->log(LOG_ERROR, L"%s: Register 0x%x does not exist on device 0x%x\n", kName, uiReg, uiDeviceId);
    iResult = -1;
  } else if (uiMask == CFPGADevice::KVRX_FPGA_WRITEALL_BITMASK) {
    // With all bits replaced the old value does not matter, so the read is saved and the write is
    // sent even if the register already holds the value.
    iResult = DoWriteDeviceReg(pDriver, uiDeviceId, uiReg, uiValue);
  } else {
    uint32_t uiOld = 0;
    iResult = DoReadDeviceReg(pDriver, uiDeviceId, uiReg, &uiOld);
    if (iResult < 0) {
      // -2 replaces the read's own error code, so a caller can tell that the old value was not
      // obtained and nothing was written.
      iResult = -2;
    } else {
      // Value bits outside the mask are dropped: old 0xF0, value 0x35 and mask 0x0F give 0xF5.
      const uint32_t uiNew = (uiOld & ~uiMask) | (uiValue & uiMask);
      // An unchanged value sends nothing and returns the read's result. A register that acts on
      // being written, even with the same value, therefore needs DoWriteDeviceReg or the full
      // mask.
      if (uiNew != uiOld) iResult = DoWriteDeviceReg(pDriver, uiDeviceId, uiReg, uiNew);
    }
  }
  m_pLog->log(LOG_REGRW, L"%s:   LEAVING: iResult= %d\n", kName, iResult);
  return iResult;
}

// Pulses FPGA bits: set, then clear, leaving the register's other bits alone. Bits that were
// already set cause no first write, so the device then sees only the clearing. The clearing runs
// whatever the first step returned, and its result is the one returned.
int CQORCamDevice::DoToggleRegisterBits(ICamDriverInterface* pDriver, uint32_t uiReg, uint32_t uiBits) {
  if (uiReg >= DEVICE_REGISTER_COUNT) return -1;
  DoRMWDeviceReg(pDriver, DEVICE_ID_FPGA, uiReg, uiBits, uiBits);
  return DoRMWDeviceReg(pDriver, DEVICE_ID_FPGA, uiReg, 0, uiBits);
}

int CQORCamDevice::DoReadDACReg(ICamDriverInterface* pDriver, uint32_t uiDeviceId, uint32_t uiReg, uint32_t* pValue) {
  static const wchar_t* const kName = L"CQORCamDevice::DoReadDACReg";
  if (pDriver == nullptr || pValue == nullptr) return -1;
  // The shift below doubles the register number, so 0x7F is the highest that still fits the byte.
  if (uiReg >= kDacRegisterCount) {
    m_pLog->log(LOG_ERROR, L"%s: Register 0x%x does not exist on device 0x%x\n", kName, uiReg, uiDeviceId);
    return -1;
  }
  // The second byte is the register with bit 3 set, moved up by one: register 3 becomes 11, sent
  // as 0x16. Two zero bytes complete the four-byte request.
  uint8_t packet[4] = {ReadByte0(uiDeviceId), static_cast<uint8_t>(((uiReg | 8) << 1) & 0xFF), 0, 0};
  uint8_t reply[kDacReplyBytes] = {};
  uint32_t uiRxLength = sizeof(reply);
  int iResult = pDriver->SendRecvCommand(packet, sizeof(packet), reply, &uiRxLength);
  if (iResult >= 0 && uiRxLength == 0) iResult = -1;  // no byte, no value
  if (iResult < 0) {
    m_pLog->log(LOG_ERROR, L"%s: Error sending commmand to read dac register\n", kName);
    return iResult;
  }
  *pValue = reply[0];
  m_pLog->log(LOG_REGRW, L"%s: LEAVING: iResult= %d\n", kName, iResult);
  return iResult;
}

// Raises the read-sensor bit in the control register and lowers it again, then waits 2 ms before
// the caller goes on. If raising fails there is no clearing and no pause. The wait happens with
// the caller's command lock held.
int CQORCamDevice::SensorTriggerRead(ICamDriverInterface* pDriver) {
  const uint32_t uiBit = CFPGADevice::KVRX_FPGA_CONTROLREG_READ_SENSOR;
  int iResult = DoRMWDeviceReg(pDriver, DEVICE_ID_FPGA, CFPGADevice::KVRX_FPGA_CONTROL_REG, uiBit, uiBit);
  if (iResult >= 0) {
    iResult = DoRMWDeviceReg(pDriver, DEVICE_ID_FPGA, CFPGADevice::KVRX_FPGA_CONTROL_REG, 0, uiBit);
    SleepMs(kSensorTriggerPauseMs);
  }
  return iResult;
}

// The same pulse as SensorTriggerRead, on the write-sensor bit.
int CQORCamDevice::SensorTriggerWrite(ICamDriverInterface* pDriver) {
  const uint32_t uiBit = CFPGADevice::KVRX_FPGA_CONTROLREG_WRITE_SENSOR;
  int iResult = DoRMWDeviceReg(pDriver, DEVICE_ID_FPGA, CFPGADevice::KVRX_FPGA_CONTROL_REG, uiBit, uiBit);
  if (iResult >= 0) {
    iResult = DoRMWDeviceReg(pDriver, DEVICE_ID_FPGA, CFPGADevice::KVRX_FPGA_CONTROL_REG, 0, uiBit);
    SleepMs(kSensorTriggerPauseMs);
  }
  return iResult;
}

// ---- Host card pass-throughs -------------------------------------------------

// -1 without a transport too: nothing was done, so nothing succeeded.
int CQORCamDevice::PCIEReadRegister(uint32_t uiOffset, uint32_t* pValue) {
  // Host card registers are reached only over a fibre connection; any other connection type is
  // refused without calling the driver's register access.
  if (!m_pCamDriver || m_pCamDriver->GetConnectionType() != KVRX_CONNECTION_FIBRE) return -1;
  return m_pCamDriver->PCIEReadRegister(uiOffset, pValue);
}

int CQORCamDevice::PCIEWriteRegister(uint32_t uiOffset, uint32_t uiValue) {
  if (!m_pCamDriver || m_pCamDriver->GetConnectionType() != KVRX_CONNECTION_FIBRE) return -1;
  return m_pCamDriver->PCIEWriteRegister(uiOffset, uiValue);
}
