/*
 * Reads and writes the camera's non-volatile store as a series of page-bounded commands. A public
 * transfer remembers the driver, asks the camera for the store's size, checks the request against
 * it and then loops over chunks; a save also lifts write protection before the loop and restores
 * it after. All commands are built in one shared buffer, and the info and register replies share
 * another. No lock is taken here, so calls on one object must not overlap.
 */
#include "CNVStorageInterface.h"

#include <algorithm>
#include <cstring>

#include "ByteOrder.h"
#include "CFPGADevice.h"
#include "ICamDriverInterface.h"
#include "Log.h"
#include "OSHelpers.h"

namespace {

// Byte 0 of a store command: queries go through SendRecvCommand and expect an answer, actions go
// through SendCommand.
constexpr uint8_t kQuery = 0x02;
constexpr uint8_t kAction = 0x01;
constexpr uint8_t kCmdNVInfo = 0x10;
constexpr uint8_t kCmdNVWrite = 0x11;
constexpr uint8_t kCmdNVRead = 0x12;
constexpr uint8_t kFpgaWrite = 0x62;
constexpr uint8_t kFpgaRead = 0x63;
constexpr uint32_t kNVInfoBytes = 8;
// Two command bytes, a four-byte offset and a four-byte length. With a full page behind it a write
// is 266 bytes, which fits the 512-byte command buffer.
constexpr uint32_t kNVCommandBytes = 10;
constexpr uint32_t kRegisterBytes = 4;

const wchar_t* const kRangeText = L"%s: Error offset (%d) + length (%d) out of range.  Max= %d\n";
const wchar_t* const kReadErrorText = L"%s: Error reading NV Data from camera- check the device!\n";

// Bytes of a request starting at uiOffset: up to the end of its page.
uint32_t ChunkAt(uint32_t uiOffset, uint32_t uiRemaining) {
  // The mask gives the position within the page and works only while the page size is a power of
  // two. For 20 bytes at offset 250 the first chunk is 6 bytes, and the next, at 256, is the
  // remaining 14.
  return std::min(CNVStorageInterface::KVRX_NV_PAGE_BYTES - (uiOffset & (CNVStorageInterface::KVRX_NV_PAGE_BYTES - 1)),
                  uiRemaining);
}

}  // namespace

CNVStorageInterface::CNVStorageInterface() : m_pLog(CLog::GetInstance()) {
  // GetCache can be called before any read, and then shows zeros.
  std::memset(m_Cache, 0, sizeof(m_Cache));
  std::memset(m_CommandBuffer, 0, sizeof(m_CommandBuffer));
  std::memset(m_ReplyBuffer, 0, sizeof(m_ReplyBuffer));
}

CNVStorageInterface::~CNVStorageInterface() { m_pCamDriver = nullptr; }

// Asks for the eight-byte info record and takes the store's size from its last four bytes,
// big-endian. *pSize is set only on success.
int CNVStorageInterface::DoReadInfo(uint32_t* pSize) {
  m_CommandBuffer[0] = kQuery;
  m_CommandBuffer[1] = kCmdNVInfo;
  uint32_t uiRxLength = kNVInfoBytes;
  const int iResult = m_pCamDriver->SendRecvCommand(m_CommandBuffer, 2, m_ReplyBuffer, &uiRxLength);
  // A short answer has no size in it.
  if (iResult < 0 || uiRxLength < kNVInfoBytes) return -1;
  *pSize = kvrx::LoadBE32(m_ReplyBuffer + 4);
  return 0;
}

// In 64 bits: a 32-bit sum could wrap and let a range past the end through.
bool CNVStorageInterface::DoCheckRange(const wchar_t* pName, uint32_t uiOffset, uint32_t uiLength, uint32_t uiSize) {
  if (uint64_t{uiOffset} + uiLength <= uiSize) return true;
  m_pLog->log(LOG_ERROR, kRangeText, pName, uiOffset, uiLength, uiSize);
  return false;
}

int CNVStorageInterface::ReadNVData(ICamDriverInterface* pDriver, uint32_t uiOffset) {
  // The offset test also protects the subtraction below, which would wrap for an offset past the
  // cache size.
  if (uiOffset >= KVRX_NV_CACHE_BYTES || pDriver == nullptr) return -1;
  m_pCamDriver = pDriver;
  uint32_t uiSize = 0;
  if (DoReadInfo(&uiSize) < 0) return -1;
  const uint32_t uiLength = KVRX_NV_CACHE_BYTES - uiOffset;
  // The read always ends at byte 1024 of the store, so the store must be at least that large
  // whatever the offset. Offset 1000 reads 24 bytes, placed from the start of the cache.
  if (uiSize < KVRX_NV_CACHE_BYTES) {
    m_pLog->log(LOG_ERROR, kRangeText, L"CNVStorageInterface::ReadNVData", uiOffset, uiLength, uiSize);
    return -1;
  }
  return DoReadNVData(uiOffset, m_Cache, uiLength);
}

int CNVStorageInterface::ReadNVData(ICamDriverInterface* pDriver, uint32_t uiOffset, uint8_t* pData,
                                    uint32_t uiLength) {
  if (pData == nullptr || pDriver == nullptr) return -1;
  // An empty request succeeds without any traffic to the camera.
  if (uiLength == 0) return 0;
  m_pCamDriver = pDriver;
  uint32_t uiSize = 0;
  if (DoReadInfo(&uiSize) < 0) return -1;
  if (!DoCheckRange(L"CNVStorageInterface::ReadNVData", uiOffset, uiLength, uiSize)) return -1;
  return DoReadNVData(uiOffset, pData, uiLength);
}

// Expects a range already checked by the caller. Each round advances by what actually arrived, so
// a short answer is simply continued: if 100 of 256 bytes come back from offset 0, the next
// request asks for 156 at offset 100. On failure the chunks already received stay in pData.
int CNVStorageInterface::DoReadNVData(uint32_t uiOffset, uint8_t* pData, uint32_t uiLength) {
  static const wchar_t* const kName = L"CNVStorageInterface::DoReadNVData";
  m_pLog->log(LOG_DEBUG, L"%s: Reading %d bytes from offset %d\n", kName, uiLength, uiOffset);
  uint32_t uiTotal = 0;
  while (uiTotal < uiLength) {
    const uint32_t uiChunk = ChunkAt(uiOffset, uiLength - uiTotal);
    uint8_t* pCmd = m_CommandBuffer;
    pCmd[0] = kQuery;
    pCmd[1] = kCmdNVRead;
    kvrx::StoreBE32(pCmd + 2, uiOffset);
    kvrx::StoreBE32(pCmd + 6, uiChunk);
    m_pLog->log(LOG_DEBUG,
                L"%s: sending command: 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x\n", kName,
                pCmd[0], pCmd[1], pCmd[2], pCmd[3], pCmd[4], pCmd[5], pCmd[6], pCmd[7], pCmd[8], pCmd[9]);
    // Goes in as the room available and comes back as the number of bytes received.
    uint32_t uiRxLength = uiChunk;
    const int iResult = m_pCamDriver->SendRecvCommand(pCmd, kNVCommandBytes, pData + uiTotal, &uiRxLength);
    // An empty answer would repeat the same request for ever.
    if (iResult < 0 || uiRxLength == 0 || uiRxLength > uiChunk) {
      m_pLog->log(LOG_ERROR, kReadErrorText, kName);
      return -1;
    }
    uiOffset += uiRxLength;
    uiTotal += uiRxLength;
  }
  m_pLog->log(LOG_INFO, L"%s: Read %d bytes from NV Storage on camera!\n", kName, uiTotal);
  return static_cast<int>(uiTotal);
}

// Returns the number of bytes written, 0 for an empty request, or -1. Protection is lifted only
// after the size and range checks pass, so a request that does not fit never opens the store for
// writing.
int CNVStorageInterface::SaveNVData(ICamDriverInterface* pDriver, uint32_t uiOffset, const uint8_t* pData,
                                    uint32_t uiLength) {
  static const wchar_t* const kName = L"CNVStorageInterface::SaveNVData";
  if (pData == nullptr || pDriver == nullptr) return -1;
  if (uiLength == 0) return 0;
  m_pCamDriver = pDriver;
  int iResult = -1;
  uint32_t uiSize = 0;
  if (DoReadInfo(&uiSize) < 0) {
    iResult = -1;
  } else if (!DoCheckRange(kName, uiOffset, uiLength, uiSize)) {
    iResult = -1;
  } else if (!SetWriteEnable(true)) {
    m_pLog->log(LOG_ERROR, L"%s: Error Enabling EEPROM Writes- check the device!\n", kName);
    iResult = -1;
  } else {
    iResult = DoWriteNVData(uiOffset, pData, uiLength);
    if (iResult < 0) {
      m_pLog->log(LOG_ERROR, L"%s: Error writing NV Data to camera- check the device!\n", kName);
    } else {
      m_pLog->log(LOG_INFO, L"%s: Wrote %d bytes to NV Storage on camera!\n", kName, iResult);
    }
  }
  // The store goes back to protected whatever happened above.
  SetWriteEnable(false);
  return iResult;
}

// Needs write protection lifted beforehand. A failure returns -1 without undoing chunks already
// sent, so the store may then hold a mix of old and new data.
int CNVStorageInterface::DoWriteNVData(uint32_t uiOffset, const uint8_t* pData, uint32_t uiLength) {
  static const wchar_t* const kName = L"CNVStorageInterface::DoWriteNVData";
  uint32_t uiTotal = 0;
  while (uiTotal < uiLength) {
    const uint32_t uiChunk = ChunkAt(uiOffset, uiLength - uiTotal);
    m_CommandBuffer[0] = kAction;
    m_CommandBuffer[1] = kCmdNVWrite;
    kvrx::StoreBE32(m_CommandBuffer + 2, uiOffset);
    kvrx::StoreBE32(m_CommandBuffer + 6, uiChunk);
    // The payload follows the header in the same buffer, so each chunk goes out as one command.
    std::memcpy(m_CommandBuffer + kNVCommandBytes, pData + uiTotal, uiChunk);
    if (m_pCamDriver->SendCommand(m_CommandBuffer, uiChunk + kNVCommandBytes) < 0) {
      m_pLog->log(LOG_ERROR, L"%s: Error programming %d bytes at offset 0x%x\n", kName, uiChunk, uiOffset);
      return -1;
    }
    // The pause follows the last chunk too, which keeps SaveNVData from restoring protection right
    // behind a write still in progress.
    SleepMs(KVRX_NV_WRITE_PAUSE_MS);
    uiOffset += uiChunk;
    uiTotal += uiChunk;
  }
  return static_cast<int>(uiTotal);
}

// Reads the protection register, changes its one bit if needed and reads it again to confirm. A
// set bit means protected, so enabling writes clears it.
bool CNVStorageInterface::SetWriteEnable(bool bEnable) {
  if (m_pCamDriver == nullptr) return false;
  std::memset(m_CommandBuffer + 2, 0xFF, sizeof(m_CommandBuffer) - 2);
  // The register number stays in byte 1 for both reads and the write; only byte 0 changes between
  // them.
  m_CommandBuffer[1] = static_cast<uint8_t>(CFPGADevice::KVRX_FPGA_RESETWP_REG);
  auto readProtected = [this](uint32_t& uiValue) {
    m_CommandBuffer[0] = kFpgaRead;
    uint32_t uiRxLength = kRegisterBytes;
    if (m_pCamDriver->SendRecvCommand(m_CommandBuffer, 2, m_ReplyBuffer, &uiRxLength) < 0 ||
        uiRxLength < kRegisterBytes) {
      return false;
    }
    uiValue = kvrx::LoadBE32(m_ReplyBuffer);
    return true;
  };
  uint32_t uiValue = 0;
  if (!readProtected(uiValue)) return false;
  const bool bProtected = (uiValue & CFPGADevice::KVRX_FPGA_RESETREG_CYPRESS_PROM_WP) != 0;
  // Unequal means there is nothing to do: protected false with bEnable true is a store already
  // open.
  if (bProtected != bEnable) return true;
  // The register's other bits are carried over from the value just read.
  const uint32_t uiNew = bEnable ? uiValue & ~CFPGADevice::KVRX_FPGA_RESETREG_CYPRESS_PROM_WP
                                 : uiValue | CFPGADevice::KVRX_FPGA_RESETREG_CYPRESS_PROM_WP;
  m_CommandBuffer[0] = kFpgaWrite;
  kvrx::StoreBE32(m_CommandBuffer + 2, uiNew);
  if (m_pCamDriver->SendCommand(m_CommandBuffer, 2 + kRegisterBytes) < 0) return false;
  // Writes are not answered: a protection the camera keeps on would let every
  // page written after it vanish, so the change counts once it reads back.
  return readProtected(uiValue) && ((uiValue & CFPGADevice::KVRX_FPGA_RESETREG_CYPRESS_PROM_WP) != 0) == !bEnable;
}
