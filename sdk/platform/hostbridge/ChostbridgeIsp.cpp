// The card's SPI flashes through its ISP engine: command packing, one
// transaction at a time, the waits, and the flash operations built on them.
#include <algorithm>
#include <cstring>

#include "Clock.h"
#include "hostbridge/Chostbridge.h"
#include "hostbridge/ChostbridgeImpl.h"

namespace CHOSTBRIDGE {

namespace {

// Opcodes travel in the top byte of the first transmit word, so 0xD8 goes out as 0xD8xxxxxx with
// up to three command bytes below it.
constexpr uint8_t kOpWriteEnable = 0x06;
constexpr uint8_t kOpWriteDisable = 0x04;
constexpr uint8_t kOpClearFlagStatus = 0x50;
constexpr uint8_t kOpReadStatus = 0x05;
constexpr uint8_t kOpReadFlagStatus = 0x70;
constexpr uint8_t kOpReadId = 0x9F;
constexpr uint8_t kOpPageProgram = 0x02;
constexpr uint8_t kOpRead = 0x03;
constexpr uint8_t kOpSectorErase = 0xD8;

constexpr uint32_t kControlDisable = 0;
constexpr uint32_t kControlEnable = 1;
// Contains the kControlEnable bit, so starting a transaction keeps the engine enabled. The byte
// count is ORed in from bit 8 upwards.
constexpr uint32_t kControlStart = 3;
constexpr uint32_t kControlReset = 4;
constexpr uint32_t kFlagReady = 0x80;

// Limits one engine transaction; the two limits below bound the flash's own busy time, which
// ispWaitReady polls with many such transactions.
constexpr uint32_t kCompleteLimitMs = 10000;
constexpr uint32_t kEraseReadyMs = 3000;
constexpr uint32_t kProgramReadyMs = 10000;
constexpr uint32_t kReadChunkBytes = 256;

// Bytes the engine clocks for a command: one for the commands without an
// answer, else whole words.
uint32_t FirstWordBytes(uint8_t uiOpcode) {
  // The transmit register still takes a full word for the one-byte commands; only the count passed
  // with the start differs.
  return (uiOpcode == kOpWriteEnable || uiOpcode == kOpWriteDisable || uiOpcode == kOpClearFlagStatus) ? 1 : 4;
}

// Packs most significant byte first and fills the missing tail: bytes AB CD with uiCount 2 and
// fill 0xFF give 0xABCDFFFF.
uint32_t WordOf(const uint8_t* pBytes, uint32_t uiCount, uint8_t uiFill) {
  uint32_t uiWord = 0;
  for (uint32_t i = 0; i < 4; ++i) uiWord = (uiWord << 8) | (i < uiCount ? pBytes[i] : uiFill);
  return uiWord;
}

// Bits 24 to 31 are dropped, so callers check the range against kFlashBytes first. 0x012345 is
// stored as 01 23 45.
void StoreAddress(uint8_t* pTo, uint32_t uiAddress) {
  pTo[0] = static_cast<uint8_t>(uiAddress >> 16);
  pTo[1] = static_cast<uint8_t>(uiAddress >> 8);
  pTo[2] = static_cast<uint8_t>(uiAddress);
}

}  // namespace

// A device number other than 0 or 1 still returns HB_OK, so a caller that must know the selection
// reads it back with getISPDevice.
int Chostbridge::setISPDevice(uint32_t uiDevice) {
  std::lock_guard<std::recursive_mutex> lock(m_IspLock);
  if (uiDevice == 0 || uiDevice == 1) {
    m_pImpl->uiIspDevice = uiDevice;
    m_pImpl->uiIspBase = uiDevice == 0 ? 0u : kIspDeviceBase1;
  }
  return SetLastError(HB_OK);
}

uint32_t Chostbridge::getISPDevice() const { return m_pImpl->uiIspDevice; }

// Read without the ISP lock, and operations fetch it again at each step. A selection changed
// between two steps would send them to different engines, hence the lock across a selection and
// its operations.
uint32_t Chostbridge::getISPBase() const { return m_pImpl->uiIspBase; }

int Chostbridge::ispReadControl(uint32_t* pValue) {
  std::lock_guard<std::recursive_mutex> lock(m_IspLock);
  return readRegister(getISPBase() + kIspRegControl, pValue, 1);
}

int Chostbridge::ispWriteControl(uint32_t uiValue) {
  std::lock_guard<std::recursive_mutex> lock(m_IspLock);
  return writeRegisterValue(getISPBase() + kIspRegControl, uiValue);
}

// Fills the transmit register and reports in pCount how many bytes the engine must clock. After
// the first word it counts whole words: uiLength 5 sends three bytes with the opcode and two in a
// second word with two uiPad bytes, giving 8. The caller holds the ISP lock and has enabled the
// engine.
int Chostbridge::IspPackAndSend(uint8_t uiOpcode, const uint8_t* pData, uint32_t uiLength, uint8_t uiPad,
                                uint32_t* pCount) {
  if (pData == nullptr && uiLength != 0) return SetLastError(-1);
  const uint32_t uiTransmit = getISPBase() + kIspRegTransmit;
  // The first word: the opcode, then up to three bytes, zeros where there are fewer.
  uint8_t first[4] = {uiOpcode, 0, 0, 0};
  const uint32_t uiFirstData = std::min<uint32_t>(uiLength, 3);
  // With a null pData the count is 0, so `first` is merely a valid source pointer from which
  // nothing is copied.
  std::copy_n(pData == nullptr ? first : pData, uiFirstData, first + 1);
  uint32_t uiCount = FirstWordBytes(uiOpcode);
  int iResult = writeRegisterValue(uiTransmit, WordOf(first, 4, 0));
  for (uint32_t uiOffset = uiFirstData; iResult == HB_OK && uiOffset < uiLength; uiOffset += 4) {
    const uint32_t uiBytes = std::min<uint32_t>(uiLength - uiOffset, 4);
    iResult = writeRegisterValue(uiTransmit, WordOf(pData + uiOffset, uiBytes, uiPad));
    uiCount += 4;
  }
  *pCount = uiCount;
  return iResult;
}

// Runs enable, fill, start, wait, optional read-back and disable as one unit under the ISP lock.
// uiPad fills the last word beyond the data. pReceive must hold the clocked count rounded up to
// whole words: 266 data bytes clock 268.
int Chostbridge::IspDoTransaction(uint8_t uiOpcode, const uint8_t* pData, uint32_t uiLength, uint8_t uiPad,
                                  uint8_t* pReceive, bool bReceive) {
  std::lock_guard<std::recursive_mutex> lock(m_IspLock);
  Impl& impl = *m_pImpl;
  if (uiLength > kIspCommandBytes) return SetLastError(-1);
  int iResult = ispWriteControl(kControlEnable);
  if (iResult != HB_OK) {
    impl.Log(LOG_ERROR, L"Unable to Enable SPI on PCIe card!");
    return iResult;
  }
  uint32_t uiCount = 0;
  iResult = IspPackAndSend(uiOpcode, pData, uiLength, uiPad, &uiCount);
  if (iResult != HB_OK) {
    impl.Log(LOG_ERROR, L"Unable to send Command to EEPROM!");
  } else {
    // The start value carries the byte count above bit 8: 1 byte gives 0x103, 4 bytes 0x403, 268
    // bytes 0x10C03.
    iResult = ispWriteControl((uiCount << 8) | kControlStart);
    if (iResult != HB_OK) {
      impl.Log(LOG_ERROR, L"Unable to initiate SPI transaction on FPGA!");
    } else {
      iResult = ispWaitForSPIComplete();
    }
  }
  if (iResult == HB_OK && pReceive != nullptr && bReceive) {
    const uint32_t uiBase = getISPBase();
    uint32_t uiIgnored = 0;
    // Both words are read and discarded before the receive register, in the same order as in
    // ispWaitReady.
    iResult = readRegister(uiBase + kIspRegRx0, &uiIgnored, 1);
    if (iResult == HB_OK) iResult = readRegister(uiBase + kIspRegRx1, &uiIgnored, 1);
    // Rounds up, so a one-byte command still reads one word.
    const uint32_t uiWords = uiCount / 4 + (uiCount % 4 != 0 ? 1 : 0);
    for (uint32_t i = 0; iResult == HB_OK && i < uiWords; ++i) {
      uint32_t uiWord = 0;
      iResult = readRegister(uiBase + kIspRegReceive, &uiWord, 1);
      if (iResult == HB_OK) {
        // The first byte clocked is the top byte of the word. Index 0 therefore holds what came in
        // while the opcode went out, and answers start at index 1 or later.
        pReceive[4 * i] = static_cast<uint8_t>(uiWord >> 24);
        pReceive[4 * i + 1] = static_cast<uint8_t>(uiWord >> 16);
        pReceive[4 * i + 2] = static_cast<uint8_t>(uiWord >> 8);
        pReceive[4 * i + 3] = static_cast<uint8_t>(uiWord);
      }
    }
  }
  // The engine is left disabled whatever failed before.
  const int iDisable = ispWriteControl(kControlDisable);
  // The first failure outranks the result of disabling the engine.
  return SetLastError(iResult != HB_OK ? iResult : iDisable);
}

// Pads with zeros. Page programs go through IspDoTransaction with 0xFF instead, because zero fill
// behind a data length that is not a multiple of four would be programmed into the page.
int Chostbridge::ispTransaction(uint8_t uiOpcode, const uint8_t* pData, uint32_t uiLength, uint8_t* pReceive,
                                bool bReceive) {
  return IspDoTransaction(uiOpcode, pData, uiLength, 0, pReceive, bReceive);
}

// Polls bit 0 of the status register, looking at least once before the time counts. A failed
// register read ends the wait at once and also comes back as -1, not as its own code.
int Chostbridge::ispWaitForSPIComplete() {
  std::lock_guard<std::recursive_mutex> lock(m_IspLock);
  const uint32_t uiStatusReg = getISPBase() + kIspRegStatus;
  const uint64_t uiStart = kvrx::Clock().NowMs();
  for (uint32_t uiTurn = 0;; ++uiTurn) {
    uint32_t uiStatus = 0;
    const int iResult = readRegister(uiStatusReg, &uiStatus, 1);
    if (iResult == HB_OK && (uiStatus & 1u) != 0) return SetLastError(HB_OK);
    if (iResult != HB_OK || kvrx::Clock().NowMs() - uiStart >= kCompleteLimitMs) break;
    kvrx::PollPause(uiTurn);
  }
  m_pImpl->Log(LOG_ERROR, L"%s: SPI transaction FAILED to complete- must be timeout!",
               L"CHOSTBRIDGE::Chostbridge::ispWaitForSPIComplete");
  return SetLastError(-1);
}

// Each look is a complete transaction of its own, so the engine must be idle on entry. A failed
// look returns 0 immediately, just like an expired time, and uiMs 0 returns 0 without looking. The
// ISP lock is held for the whole wait.
int Chostbridge::ispWaitReady(uint32_t uiMs) {
  std::lock_guard<std::recursive_mutex> lock(m_IspLock);
  const uint64_t uiStart = kvrx::Clock().NowMs();
  while (kvrx::Clock().NowMs() - uiStart < uiMs) {
    const uint32_t uiBase = getISPBase();
    int iResult = ispWriteControl(kControlEnable);
    if (iResult == HB_OK) iResult = writeRegisterValue(uiBase + kIspRegTransmit, uint32_t{kOpReadFlagStatus} << 24);
    if (iResult == HB_OK) iResult = ispWriteControl((4u << 8) | kControlStart);
    if (iResult == HB_OK) iResult = ispWaitForSPIComplete();
    uint32_t uiWord = 0;
    if (iResult == HB_OK) iResult = readRegister(uiBase + kIspRegRx0, &uiWord, 1);
    if (iResult == HB_OK) iResult = readRegister(uiBase + kIspRegRx1, &uiWord, 1);
    if (iResult == HB_OK) iResult = readRegister(uiBase + kIspRegReceive, &uiWord, 1);
    // Runs after a failed step too, so no look leaves the engine enabled.
    const int iDisable = ispWriteControl(kControlDisable);
    if (iResult != HB_OK || iDisable != HB_OK) return 0;
    // Bits 16 to 23 are the second byte: a word of 0x00800000 means ready.
    if (((uiWord >> 16) & kFlagReady) != 0) return 1;  // the flag status, second byte clocked
    // A page program takes about a millisecond: a sleep per look would add
    // most of another to every page.
    kvrx::PollPauseAfter(uiStart);
  }
  return 0;
}

int Chostbridge::ispGetDeviceID(uint8_t* pId) {
  if (pId == nullptr) return SetLastError(HB_NULL_POINTER);
  std::lock_guard<std::recursive_mutex> lock(m_IspLock);
  // The receive buffer is shared by the ISP operations, so the lock taken above must last until
  // the answer has been copied out.
  uint8_t* pRx = m_pImpl->receive;
  const int iResult = ispTransaction(kOpReadId, nullptr, 0, pRx, true);
  // Only the opcode word is clocked: byte 0 belongs to the opcode, bytes 1 to 3 are the identity.
  if (iResult == HB_OK) std::copy_n(pRx + 1, 3, pId);
  return iResult;
}

int Chostbridge::ispGetStatus(uint8_t* pStatus) {
  if (pStatus == nullptr) return SetLastError(HB_NULL_POINTER);
  std::lock_guard<std::recursive_mutex> lock(m_IspLock);
  static constexpr uint8_t kZeros[5] = {};
  uint8_t* pRx = m_pImpl->receive;
  // Five zeros make two words, three beside the opcode and two padded to four, so eight bytes are
  // clocked and received.
  const int iResult = ispTransaction(kOpReadStatus, kZeros, sizeof(kZeros), pRx, true);
  if (iResult == HB_OK) *pStatus = pRx[3];
  return iResult;
}

int Chostbridge::ispGetFlagStatus(uint8_t* pFlags) {
  if (pFlags == nullptr) return SetLastError(HB_NULL_POINTER);
  std::lock_guard<std::recursive_mutex> lock(m_IspLock);
  uint8_t* pRx = m_pImpl->receive;
  const int iResult = ispTransaction(kOpReadFlagStatus, nullptr, 0, pRx, true);
  if (iResult == HB_OK) *pFlags = pRx[3];
  return iResult;
}

int Chostbridge::ispClearFlagStatus() { return ispTransaction(kOpClearFlagStatus, nullptr, 0, nullptr, false); }

int Chostbridge::ispSetWriteEnable(bool bEnable) {
  return ispTransaction(bEnable ? kOpWriteEnable : kOpWriteDisable, nullptr, 0, nullptr, false);
}

int Chostbridge::ispReset() {
  std::lock_guard<std::recursive_mutex> lock(m_IspLock);
  int iResult = ispWriteControl(kControlReset);
  uint32_t uiControl = 0;
  // The value read is not examined; only a failed read counts.
  if (iResult == HB_OK) iResult = ispReadControl(&uiControl);
  const int iDisable = ispWriteControl(kControlDisable);
  return SetLastError(iResult != HB_OK ? iResult : iDisable);
}

// Clears old flags, enables writing, sends the erase and waits until the flash is ready, all under
// one hold of the ISP lock so that no other flash command gets in between.
int Chostbridge::ispEraseSector(uint32_t uiSector) {
  // The command carries one byte of sector number: a larger one would erase another sector.
  if (uiSector > kFlashLastSector) return SetLastError(HB_INVALID_ADDRESS);
  std::lock_guard<std::recursive_mutex> lock(m_IspLock);
  Impl& impl = *m_pImpl;
  int iResult = ispClearFlagStatus();
  if (iResult == HB_OK) iResult = ispSetWriteEnable(true);
  if (iResult == HB_OK) {
    iResult = ispWriteControl(kControlEnable);
    if (iResult != HB_OK) {
      impl.Log(LOG_ERROR, L"Unable to Enable SPI on PCIe card!");
    } else {
      // The sector number is the top address byte: sector 5 sends 0xD8050000, the 64 KiB from
      // 0x050000.
      iResult = writeRegisterValue(getISPBase() + kIspRegTransmit, (uint32_t{kOpSectorErase} << 24) | (uiSector << 16));
      if (iResult != HB_OK) {
        impl.Log(LOG_ERROR, L"Unable to send Command to EEPROM!");
      } else {
        iResult = ispWriteControl((4u << 8) | kControlStart);
        if (iResult != HB_OK) {
          impl.Log(LOG_ERROR, L"Unable to initiate SPI transaction on FPGA!");
        } else {
          iResult = ispWaitForSPIComplete();
        }
      }
      const int iDisable = ispWriteControl(kControlDisable);
      if (iResult == HB_OK) iResult = iDisable;
    }
    // Waits only once the engine is disabled, since ispWaitReady runs its own transactions. A
    // failed look is reported as HB_TIMEOUT too.
    if (iResult == HB_OK && ispWaitReady(kEraseReadyMs) != 1) iResult = HB_TIMEOUT;
  }
  // The write enable is always taken back; an earlier failure is what is reported.
  const int iWriteDisable = ispSetWriteEnable(false);
  return SetLastError(iResult != HB_OK ? iResult : iWriteDisable);
}

int Chostbridge::ispProgramBytes(uint32_t uiAddress, const uint8_t* pData, uint32_t uiLength) {
  Impl& impl = *m_pImpl;
  if (uiLength > kIspCommandBytes - 3) return SetLastError(-1);
  if (pData == nullptr && uiLength != 0) return SetLastError(-1);
  // Three address bytes: an address beyond the flash would wrap to its start.
  if (uint64_t{uiAddress} + uiLength > kFlashBytes) return SetLastError(HB_INVALID_ADDRESS);
  // The end may touch the page boundary but not pass it: at 0x1F0, 0x10 bytes end at 0x200 and
  // pass, 0x11 are refused.
  if ((uiAddress & ~0xFFu) + kFlashPageBytes < uiAddress + uiLength) {
    impl.Log(LOG_ERROR, L"%s: ERROR- program data crosses page boundary: uiOffset= 0x%x, uiLength= 0x%x",
             L"CHOSTBRIDGE::Chostbridge::ispProgramBytes", uiAddress, uiLength);
    return SetLastError(-1);
  }
  std::lock_guard<std::recursive_mutex> lock(m_IspLock);
  int iResult = ispSetWriteEnable(true);
  if (iResult == HB_OK) {
    uint8_t* pCommand = impl.command;
    // Bytes 0 to 2 take the address and fill the opcode word, so the page data starts on a word of
    // its own.
    StoreAddress(pCommand, uiAddress);
    if (uiLength != 0) std::memcpy(pCommand + 3, pData, uiLength);
    // The fill after the last byte is clocked into the page too: 0xFF leaves
    // the flash's cells as they are.
    // The transaction has waited for its completion before it disabled the
    // engine; the flash's own busy time follows.
    iResult = IspDoTransaction(kOpPageProgram, pCommand, uiLength + 3, 0xFF, nullptr, false);
    if (iResult == HB_OK) iResult = ispWaitReady(kProgramReadyMs) == 1 ? HB_OK : HB_TIMEOUT;
  }
  // This call overwrites the thread's last error, so iResult is stored again afterwards. Its own
  // result is not reported.
  ispSetWriteEnable(false);
  return SetLastError(iResult);
}

int Chostbridge::ispReadBytes(uint32_t uiAddress, uint8_t* pData, uint32_t uiLength) {
  if (uiLength > kIspCommandBytes - 3) return SetLastError(-1);
  if (pData == nullptr && uiLength != 0) return SetLastError(-1);
  if (uint64_t{uiAddress} + uiLength > kFlashBytes) return SetLastError(HB_INVALID_ADDRESS);
  std::lock_guard<std::recursive_mutex> lock(m_IspLock);
  Impl& impl = *m_pImpl;
  // The bytes behind the address go out as dummies, and the buffer may still hold data from an
  // earlier page program.
  std::memset(impl.command, 0, sizeof(impl.command));
  uint32_t uiRemaining = uiLength;
  uint32_t uiDone = 0;
  // A length of 263 takes two passes: the first clocks 268 bytes and keeps 256, the second sends
  // the address advanced by 256 and fetches the last 7. A length of 0 starts no transaction.
  while (uiRemaining > 0) {
    const uint32_t uiChunk = std::min(uiRemaining, kReadChunkBytes);
    StoreAddress(impl.command, uiAddress);
    // The address, then as many dummy bytes as remain: the data comes back behind the first four bytes.
    const int iResult = IspDoTransaction(kOpRead, impl.command, uiRemaining + 3, 0, impl.receive, true);
    // The last error is already set by the transaction; chunks copied before the failure stay in
    // pData.
    if (iResult != HB_OK) return iResult;
    std::memcpy(pData + uiDone, impl.receive + 4, uiChunk);
    uiAddress += uiChunk;
    uiDone += uiChunk;
    uiRemaining -= uiChunk;
  }
  return SetLastError(HB_OK);
}

}  // namespace CHOSTBRIDGE
