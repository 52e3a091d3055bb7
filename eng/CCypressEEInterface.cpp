/*
 * Programs, verifies and reads back a camera's I2C EEPROMs over raw commands: the FX3 boot image,
 * a configuration area and the USB serial number. Each public operation stores the handle in
 * m_iHandle for its helpers, then moves data in pieces through SendWrite or DoReadEEPROMData. Both
 * build their request at the start of the shared m_CmdBuffer, while its second half takes register
 * replies or file bytes. Writes belong between EnableFx3EEPromWrite(true) and
 * EnableFx3EEPromWrite(false), since a register bit blocks them otherwise. Command buffer, message
 * text and progress total are members without a lock here, so one object carries one operation at
 * a time.
 */
#include "CCypressEEInterface.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

#include "ByteOrder.h"
#include "ConfigFileParser.h"
#include "KvrxClock.h"
#include "QeltFrame.h"
#include "QeltMessages.h"
#include "PathText.h"
#include "ReplacedFile.h"
#include "TextConv.h"

namespace {

using kvrx::PromptAnswer;
using kvrx::PromptButtons;
using kvrx::PromptIcon;
namespace msg = qelt::msg;

// 1 + 4 + 4 bytes, both numbers big-endian. Reads send the same header with nothing behind it;
// writes put their data right after it.
constexpr uint32_t kStoreHeaderBytes = 9;  // command byte, address, length
constexpr uint8_t kResetWpRegister = 0x0B;
// A set bit blocks EEPROM writes, so enabling writes means clearing it.
constexpr uint32_t kCypressPromWp = 0x1;
// Firmware above 1.11 counts completed command transactions.
constexpr uint32_t kCountingFirmware = 0x10B;
// Longest wait for one write to be counted; after it, programming from a file gives up.
constexpr uint32_t kTransactionTimeoutMs = 2000;
// Slept after each programmed piece. Where no transaction count is consulted, this pause alone
// spaces the writes.
constexpr uint32_t kWritePauseMs = 50;
constexpr uint8_t kSerialStoreDevice = 0x58;  // the USB serial-number string descriptor
// Counted in UTF-16 units, so the largest descriptor is 2 + 2 * 24 = 50 bytes.
constexpr uint32_t kSerialMaxCharacters = 24;
constexpr uint8_t kStringDescriptorType = 3;
// Section data is copied in pieces of this size (each split at pages).
constexpr uint32_t kSectionCopyChunk = 512;

// The 7-bit bus address sits above the read/write bit: device 0x58 gives the write command 0xB0.
// ReadCommand sets the read bit on the same shifted address.
constexpr uint8_t WriteCommand(uint8_t uiBusAddress) { return static_cast<uint8_t>(uiBusAddress << 1); }
constexpr uint8_t ReadCommand(uint8_t uiBusAddress) {
  return static_cast<uint8_t>(uiBusAddress << 1 | CCypressEEInterface::I2C_READCMD_BIT);
}

// The C runtime's text for an error, wide.
std::wstring ErrorText(int iError) {
  // The text is copied at once, because a later strerror call may reuse the storage behind this
  // pointer.
  const char* pText = std::strerror(iError);
  return std::wstring(pText, pText + std::strlen(pText));
}

// Lets File close the stream on each early return; unique_ptr does not call it for a null pointer.
struct FileCloser {
  void operator()(std::FILE* p) const { std::fclose(p); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The room left in the page that holds uiAddress.
constexpr uint32_t PageRoom(uint32_t uiAddress, uint32_t uiPage) { return uiPage - uiAddress % uiPage; }

}  // namespace

CCypressEEInterface::CCypressEEInterface() = default;

CCypressEEInterface::~CCypressEEInterface() = default;

uint32_t CCypressEEInterface::GetConfigMaxSize() { return QORCAM_FX3_CONFIG_SIZE_MAX; }

// A null callback turns progress reports off; Report tests for it.
void CCypressEEInterface::SetProgressCallback(progress_callback_t pCallback) { m_pCallback = pCallback; }

// Summarises the write times, in milliseconds, gathered by WaitForCmdTransactionToComplete since
// ProgramDeviceFromFile last cleared them. With no samples, as after a run on firmware that keeps
// no count, all four results are zero. Times of 2, 4 and 9 give count 3, average 5, minimum 2 and
// maximum 9.
void CCypressEEInterface::GetProgramStats(uint32_t& uiCount, double& dAverage, uint32_t& uiMinimum,
                                          uint32_t& uiMaximum) {
  uiCount = std::min(m_uiXactionStatsCount, QOR_FXEEPROM_PROG_XACTION_STATS_MAX);
  dAverage = 0;
  uiMinimum = 0;
  uiMaximum = 0;
  // Leaves before the division by the count and before min_element would return the end pointer,
  // which must not be read.
  if (uiCount == 0) return;
  const uint32_t* pFirst = m_XactionStats;
  const uint32_t* pLast = m_XactionStats + uiCount;
  // 64 bits, so that adding many 32-bit times cannot wrap.
  uint64_t uiSum = 0;
  for (const uint32_t* p = pFirst; p != pLast; ++p) uiSum += *p;
  dAverage = static_cast<double>(uiSum) / uiCount;
  uiMinimum = *std::min_element(pFirst, pLast);
  uiMaximum = *std::max_element(pFirst, pLast);
}

// With bAbsolute set, uiDone is the progress so far; without it, uiDone is only the step since the
// last report, which is how the section copy counts.
void CCypressEEInterface::Report(uint32_t uiDone, uint32_t uiTotal, bool bAbsolute) {
  if (m_pCallback != nullptr) m_pCallback(uiDone, uiTotal, bAbsolute, nullptr);
}

// Formats into m_ErrorText, which keeps the last message afterwards and is overwritten by the next
// one. Arguments therefore must not point into m_ErrorText. The return value is the user's answer,
// which matters only to callers offering a choice.
kvrx::PromptAnswer CCypressEEInterface::Box(const wchar_t* pCaption, kvrx::PromptButtons eButtons,
                                            kvrx::PromptIcon eIcon, const wchar_t* pFormat, ...) {
  va_list args;
  va_start(args, pFormat);
  qelt::FormatTextV(m_ErrorText, QORCAM_ERROR_MSG_MAX_LENGTH, pFormat, args);
  va_end(args);
  return kvrx::Prompt(pCaption, m_ErrorText, eButtons, eIcon);
}

// ---- Transactions ------------------------------------------------------------

int CCypressEEInterface::SendWrite(uint8_t uiBusAddress, uint32_t uiAddress, const uint8_t* pData, uint32_t uiLength) {
  // Refused before the buffer is touched. Page limits are not checked here: callers that program
  // longer data split it with PageRoom first.
  if (uiLength > QOR_FXEEPROM_MAX_WRITE_CHUNK) return -1;
  uint8_t* pTx = m_CmdBuffer;
  // The header goes in before the data is moved, so pData must not point into the first nine bytes
  // of m_CmdBuffer.
  pTx[0] = WriteCommand(uiBusAddress);
  kvrx::StoreBE32(pTx + 1, uiAddress);
  kvrx::StoreBE32(pTx + 5, uiLength);
  // The data may already sit in place (read from a file behind the header).
  if (pData != pTx + kStoreHeaderBytes) std::memmove(pTx + kStoreHeaderBytes, pData, uiLength);
  return KVRXCmd_SendRaw(m_iHandle, pTx, kStoreHeaderBytes + uiLength);
}

// Returns uiLength when all bytes arrived, otherwise -1; bytes already stored in pBuffer stay
// there on failure. Each turn rewrites only the first nine bytes of m_CmdBuffer, so pBuffer may
// lie in that same buffer from the tenth byte on, as VerifyDeviceFW uses it.
int CCypressEEInterface::DoReadEEPROMData(uint8_t uiBusAddress, uint32_t uiAddress, uint8_t* pBuffer,
                                          uint32_t uiLength) {
  if (pBuffer == nullptr) return -1;
  if (uiLength == 0) return 0;
  // Subtracting the address from the size, rather than adding the length to the address, keeps a
  // huge length from wrapping past the check. The first comparison makes sure the subtraction
  // cannot go below zero.
  if (uiAddress >= QOR_FXEEPROM_MAX_LENGTH || uiLength > QOR_FXEEPROM_MAX_LENGTH - uiAddress) return -1;
  uint32_t uiDone = 0;
  while (uiDone < uiLength) {
    // No request crosses a page. With a page of 256 bytes, address 250 would leave room for 6
    // bytes, and the next request would start on the page boundary.
    const uint32_t uiChunk =
        std::min({uiLength - uiDone, QOR_FXEEPROM_MAX_READ_CHUNK, PageRoom(uiAddress, QOR_FXEEPROM_PAGESIZE)});
    uint8_t packet[kStoreHeaderBytes];
    packet[0] = ReadCommand(uiBusAddress);
    kvrx::StoreBE32(packet + 1, uiAddress);
    kvrx::StoreBE32(packet + 5, uiChunk);
    std::memcpy(m_CmdBuffer, packet, sizeof packet);
    // In: the room offered; out: the bytes that came.
    uint32_t uiReceived = uiChunk;
    if (KVRXCmd_SendRecvRaw(m_iHandle, m_CmdBuffer, kStoreHeaderBytes, pBuffer + uiDone, &uiReceived) < 0) return -1;
    // An empty reply makes no progress: the read fails instead of asking again.
    if (uiReceived == 0 || uiReceived > uiChunk) return -1;
    // A short reply is accepted: the next turn asks for the rest from where this one stopped, with
    // the page room worked out anew.
    uiDone += uiReceived;
    uiAddress += uiReceived;
  }
  return static_cast<int>(uiDone);
}

// Reads the register that holds the write-protect bit. Anything but a full four-byte reply is a
// failure and leaves uiValue as it was. The request overwrites the first two bytes of m_CmdBuffer.
bool CCypressEEInterface::ReadResetWpRegister(uint32_t& uiValue) {
  uint8_t* pRx = m_CmdBuffer + QORCAM_PROG_CMD_BUFFER_SIZE;
  m_CmdBuffer[0] = ReadCommand(I2C_DEVICE_ID_FPGA);
  m_CmdBuffer[1] = kResetWpRegister;
  uint32_t uiReceived = 4;
  if (KVRXCmd_SendRecvRaw(m_iHandle, m_CmdBuffer, 2, pRx, &uiReceived) < 0 || uiReceived != 4) return false;
  uiValue = kvrx::LoadBE32(pRx);
  return true;
}

// Sets or clears write protection and returns true only if the register shows the wanted state. It
// overwrites the transmit part of m_CmdBuffer, so no data waiting to be sent may be kept there
// across a call.
bool CCypressEEInterface::EnableFx3EEPromWrite(bool bEnable) {
  std::memset(m_CmdBuffer + 2, 0xFF, QORCAM_PROG_CMD_BUFFER_SIZE - 2);
  uint32_t uiValue = 0;
  if (!ReadResetWpRegister(uiValue)) return false;
  const bool bProtected = (uiValue & kCypressPromWp) != 0;
  // The two flags have opposite senses: protected while enabling, or unprotected while disabling,
  // needs a change; the other two cases are already as wanted.
  if (bProtected != bEnable) return true;
  // Only the protect bit changes and the register's other bits go back as read: enabling turns 0x5
  // into 0x4, disabling turns 0x4 into 0x5.
  const uint32_t uiWanted = bEnable ? (uiValue & ~kCypressPromWp) : (uiValue | kCypressPromWp);
  m_CmdBuffer[0] = WriteCommand(I2C_DEVICE_ID_FPGA);
  m_CmdBuffer[1] = kResetWpRegister;
  kvrx::StoreBE32(m_CmdBuffer + 2, uiWanted);
  if (KVRXCmd_SendRaw(m_iHandle, m_CmdBuffer, 6) < 0) return false;
  // Writes are not read back, so a protect bit that did not move would let
  // every later write vanish unnoticed: the change counts once it reads back.
  uint32_t uiAfter = 0;
  return ReadResetWpRegister(uiAfter) && ((uiAfter & kCypressPromWp) != 0) == !bEnable;
}

// Packs "major.minor" into one number that compares in version order: "1.11" becomes 1 << 8 | 11 =
// 0x10B, the value of kCountingFirmware. On failure uiVersion is left alone.
bool CCypressEEInterface::DoGetFirmwareVersion(uint32_t& uiVersion) {
  device_version_info_t info{};
  if (KVRXCam_GetDeviceVersion(m_iHandle, &info) < 0) return false;
  // swscanf reads up to a terminator, so one is forced into the last place of the fixed-size
  // field.
  info.cFirmware[std::size(info.cFirmware) - 1] = L'\0';
  int iMajor = -1;
  int iMinor = -1;
  if (std::swscanf(info.cFirmware, L"%d.%d", &iMajor, &iMinor) != 2) return false;
  // A minor number above 0xFF would spill into the major's bits: 1.300 would pack to 0x12C, the
  // same as 1.44.
  if (iMajor < 0 || iMinor < 0 || iMajor > 0xFFFF || iMinor > 0xFF) return false;
  uiVersion = static_cast<uint32_t>(iMajor) << 8 | static_cast<uint32_t>(iMinor);
  return true;
}

// Waits until the device has counted a transaction beyond uiStartCount, which the caller must have
// read before sending. Returns false only on timeout.
bool CCypressEEInterface::WaitForCmdTransactionToComplete(uint32_t uiVersion, uint32_t uiStartCount,
                                                          uint32_t uiTimeoutMs) {
  // No count to wait for: a register is read, its result ignored, and the caller's fixed pause
  // does the spacing. Version 0, used when the version could not be read, also comes here.
  if (uiVersion <= kCountingFirmware) {
    uint32_t uiIgnored = 0;
    KVRXCmd_ReadReg(m_iHandle, 0, &uiIgnored);
    return true;
  }
  const uint64_t uiStart = kvrx::ProcessClockMs();
  for (;;) {
    uint32_t uiCount = 0;
    // Later than the start also across a wrap of the 32-bit counter.
    if (QELT_GetDeviceTransactionCount(m_iHandle, &uiCount) >= 0 && static_cast<int32_t>(uiCount - uiStartCount) > 0) {
      // The elapsed time becomes a sample for GetProgramStats. Once the array is full, further
      // writes still complete but leave no sample.
      const uint64_t uiElapsed = kvrx::ProcessClockMs() - uiStart;
      if (m_uiXactionStatsCount < QOR_FXEEPROM_PROG_XACTION_STATS_MAX) {
        m_XactionStats[m_uiXactionStatsCount++] = static_cast<uint32_t>(std::min<uint64_t>(uiElapsed, UINT32_MAX));
      }
      return true;
    }
    // Checked after the count, so the counter is looked at at least once. A failed count query is
    // not an error in itself; it is tried again until the time is up.
    if (kvrx::ProcessClockMs() - uiStart >= uiTimeoutMs) return false;
    // A counter that does not move is looked at each millisecond, not spun on.
    kvrx::ProcessClockSleep(1);
  }
}

// ---- Files -------------------------------------------------------------------

std::FILE* CCypressEEInterface::ValidateFileName(const wchar_t* pPath, uint32_t& uiSize) {
  File file(kvrx::OpenRegularFile(kvrx::WideToUtf8(kvrx::WideField(pPath)), false));
  if (!file) {
    // Saved first, because building and showing the message may change errno. The same is done at
    // the other file errors.
    const int iError = errno;
    Box(msg::kCaptionInputError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorOpeningFile, pPath,
        ErrorText(iError).c_str());
    return nullptr;
  }
  struct stat st {};
  if (::fstat(::fileno(file.get()), &st) != 0) {
    const int iError = errno;
    Box(msg::kCaptionInputError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorFileSize, pPath,
        ErrorText(iError).c_str());
    return nullptr;
  }
  // Nothing the EEPROM could hold is larger; the size also feeds progress totals.
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > QOR_FXEEPROM_MAX_LENGTH) {
    Box(msg::kCaptionInputError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorFileSize, pPath,
        ErrorText(S_ISREG(st.st_mode) ? EFBIG : EINVAL).c_str());
    return nullptr;
  }
  uiSize = static_cast<uint32_t>(st.st_size);
  // Ownership passes to the caller, which must close the stream; both callers here wrap it in a
  // File at once.
  return file.release();
}

std::FILE* CCypressEEInterface::ValidateWriteFileName(const wchar_t* pPath) {
  std::FILE* pFile = kvrx::OpenRegularFile(kvrx::WideToUtf8(kvrx::WideField(pPath)), true);
  if (pFile == nullptr) {
    const int iError = errno;
    Box(msg::kCaptionInputError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorOpeningFile, pPath,
        ErrorText(iError).c_str());
  }
  return pFile;
}

// ---- Programming -------------------------------------------------------------

int CCypressEEInterface::ProgramDeviceFromFile(uint8_t uiBusAddress, uint32_t uiOffset, std::FILE* pFile,
                                               uint32_t uiLimit) {
  // Returns the number of bytes written, or -1 after a message. The caller must have lifted write
  // protection and set m_uiProgressTotal. uiLimit is compared with the EEPROM address, so it is an
  // end address and not a byte count.
  uint32_t uiVersion = 0;
  if (!DoGetFirmwareVersion(uiVersion)) {
    if (Box(msg::kCaptionProgrammingError, PromptButtons::OkCancel, PromptIcon::Warning, msg::kVersionsUnknown) !=
        PromptAnswer::Ok) {
      return -1;
    }
    // The user chose to go on without a known version: 0 selects the path without transaction
    // counts.
    uiVersion = 0;
  }
  // Each run starts its own statistics.
  m_uiXactionStatsCount = 0;
  uint32_t uiSum = 0;
  uint8_t* pData = m_CmdBuffer + kStoreHeaderBytes;
  while (uiOffset < uiLimit) {
    // Three limits: what one command may carry, what is left of the page, and what is left before
    // uiLimit.
    const uint32_t uiWant =
        std::min({QOR_FXEEPROM_MAX_WRITE_CHUNK, PageRoom(uiOffset, QOR_FXEEPROM_PAGESIZE), uiLimit - uiOffset});
    // Read straight to where the write command carries its data, so SendWrite has nothing to move.
    const auto uiRead = static_cast<uint32_t>(std::fread(pData, 1, uiWant, pFile));
    // Both end of file and a read error arrive here; ferror after the loop tells them apart.
    if (uiRead == 0) break;
    uint32_t uiStartCount = 0;
    // Taken before the write goes out. Read afterwards, the count might already include this
    // write, and the wait would then run into its timeout.
    if (uiVersion > kCountingFirmware && QELT_GetDeviceTransactionCount(m_iHandle, &uiStartCount) < 0) {
      Box(msg::kCaptionProgrammingError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorProgrammingNoCount,
          static_cast<int>(uiRead), uiOffset);
      return -1;
    }
    if (SendWrite(uiBusAddress, uiOffset, pData, uiRead) < 0) {
      Box(msg::kCaptionProgrammingError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorProgramming,
          static_cast<int>(uiRead), uiOffset);
      return -1;
    }
    if (!WaitForCmdTransactionToComplete(uiVersion, uiStartCount, kTransactionTimeoutMs)) {
      Box(msg::kCaptionProgrammingError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorProgrammingIncomplete,
          static_cast<int>(uiRead), uiOffset);
      return -1;
    }
    kvrx::ProcessClockSleep(kWritePauseMs);
    // Moves on by what was read, not by what was wanted, so a short read leaves no gap in the
    // EEPROM.
    uiOffset += uiRead;
    uiSum += uiRead;
    Report(uiSum, m_uiProgressTotal, true);
  }
  if (std::ferror(pFile)) {
    const int iError = errno;
    Box(msg::kCaptionFileError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorReadingFile,
        ErrorText(iError).c_str());
    return -1;
  }
  return static_cast<int>(uiSum);
}

// Like ProgramDeviceFromFile, but asks for neither firmware version nor transaction count: the
// pause after each piece is the only wait, and no statistics are added.
int CCypressEEInterface::ProgramDeviceFromMemory(uint8_t uiBusAddress, uint32_t uiOffset, const uint8_t* pData,
                                                 uint32_t uiLength) {
  uint32_t uiSum = 0;
  while (uiSum < uiLength) {
    const uint32_t uiChunk =
        std::min({QOR_FXEEPROM_MAX_WRITE_CHUNK, PageRoom(uiOffset, QOR_FXEEPROM_PAGESIZE), uiLength - uiSum});
    if (SendWrite(uiBusAddress, uiOffset, pData + uiSum, uiChunk) < 0) {
      Box(msg::kCaptionProgrammingError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorProgramming,
          static_cast<int>(uiChunk), uiOffset);
      return -1;
    }
    kvrx::ProcessClockSleep(kWritePauseMs);
    uiOffset += uiChunk;
    uiSum += uiChunk;
    Report(uiSum, m_uiProgressTotal, true);
  }
  return static_cast<int>(uiSum);
}

int CCypressEEInterface::ProgramDeviceFW(int iHandle, wchar_t* pPath) {
  m_iHandle = iHandle;
  if (pPath == nullptr) return -1;
  uint32_t uiSize = 0;
  // Opened and measured before the EEPROM is touched, so a bad path or an oversized file changes
  // nothing on the device.
  const File file(ValidateFileName(pPath, uiSize));
  if (!file) return -1;
  // The boot image ends where the configuration area begins.
  if (uiSize > QOR_FXEEPROM_IMAGE_MAX_SIZE) {
    Box(msg::kCaptionInputError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorFileSize, pPath,
        ErrorText(EFBIG).c_str());
    return -1;
  }
  m_uiProgressTotal = uiSize;
  Report(0, uiSize, true);
  const bool bEnabled = EnableFx3EEPromWrite(true);
  if (!bEnabled) {
    // A failed enable does not end the run by itself: the user may go on, and the protection is
    // then checked once the writes are done.
    if (Box(msg::kCaptionProgammingWarning, PromptButtons::YesNo, PromptIcon::Warning, msg::kProgramAnyways) !=
        PromptAnswer::Yes) {
      EnableFx3EEPromWrite(false);
      return -1;
    }
  }
  int iResult = ProgramDeviceFromFile(I2C_DEVICE_ID_FX3_FW_EEPROM, QORCAM_FX3_FW_OFFSET, file.get(), uiSize);
  // Programmed on after a failed enable: a protected EEPROM took none of the
  // writes, so only a protection that reads back off counts as programmed.
  uint32_t uiResetWp = 0;
  // Must come before protection is put back below, or the bit would read as set after a good run
  // too.
  if (iResult >= 0 && !bEnabled && (!ReadResetWpRegister(uiResetWp) || (uiResetWp & kCypressPromWp) != 0)) {
    Box(msg::kCaptionProgrammingError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorProgramming, iResult,
        QORCAM_FX3_FW_OFFSET);
    iResult = -1;
  }
  if (iResult >= 0) Report(uiSize, uiSize, true);
  EnableFx3EEPromWrite(false);
  return iResult;
}

// Compares the file with the EEPROM piece by piece and stops at the first difference, naming its
// address and both bytes. Protection is not touched, since nothing is written.
bool CCypressEEInterface::VerifyDeviceFW(int iHandle, wchar_t* pPath) {
  m_iHandle = iHandle;
  if (pPath == nullptr) return false;
  uint32_t uiSize = 0;
  const File file(ValidateFileName(pPath, uiSize));
  if (!file) return false;
  m_uiProgressTotal = uiSize;
  Report(0, uiSize, true);
  // Two areas of one buffer: the request and the device's bytes in the first half, the file's
  // bytes in the second, so neither read overwrites the other.
  uint8_t* pDevice = m_CmdBuffer;
  uint8_t* pFileBytes = m_CmdBuffer + QORCAM_PROG_CMD_BUFFER_SIZE;
  uint32_t uiOffset = QORCAM_FX3_FW_OFFSET;
  for (;;) {
    const uint32_t uiWant = std::min(QOR_FXEEPROM_MAX_READ_CHUNK, PageRoom(uiOffset, QOR_FXEEPROM_PAGESIZE));
    const auto uiRead = static_cast<uint32_t>(std::fread(pFileBytes, 1, uiWant, file.get()));
    if (uiRead == 0) break;
    // The read packet goes out of the transmit half; the reply lands behind it.
    if (DoReadEEPROMData(I2C_DEVICE_ID_FX3_FW_EEPROM, uiOffset, pDevice + kStoreHeaderBytes, uiRead) !=
        static_cast<int>(uiRead)) {
      Box(msg::kCaptionVerificationError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorReadingBytes,
          static_cast<int>(uiRead), uiOffset);
      return false;
    }
    for (uint32_t i = 0; i < uiRead; ++i) {
      if (pFileBytes[i] != pDevice[kStoreHeaderBytes + i]) {
        Box(msg::kCaptionVerificationError, PromptButtons::Ok, PromptIcon::Error, msg::kVerifyFileDevice, uiOffset + i,
            pFileBytes[i], pDevice[kStoreHeaderBytes + i]);
        return false;
      }
    }
    uiOffset += uiRead;
    Report(uiOffset, uiSize, true);
  }
  if (std::ferror(file.get())) {
    const int iError = errno;
    Box(msg::kCaptionFileError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorReadingFile,
        ErrorText(iError).c_str());
    return false;
  }
  Report(uiSize, uiSize, true);
  return true;
}

// ---- Upload ------------------------------------------------------------------

bool CCypressEEInterface::DoGetImageHeader(std::FILE* pFile, uint32_t& uiOffset, const wchar_t* pPath) {
  // Copies the image header to the file and moves uiOffset to the first section. The "CY"
  // signature is checked before anything is written, so an EEPROM without a boot image is refused
  // here.
  uint8_t header[QOR_FXEEPROM_IMAGE_HDRSIZE] = {};
  if (DoReadEEPROMData(I2C_DEVICE_ID_FX3_FW_EEPROM, uiOffset, header, sizeof header) != sizeof header) {
    Box(msg::kCaptionImageSectionError, PromptButtons::Ok, PromptIcon::Error, msg::kFailedReadHeader);
    return false;
  }
  if (header[0] != 'C' || header[1] != 'Y') {
    Box(msg::kCaptionImageSectionError, PromptButtons::Ok, PromptIcon::Error, msg::kInvalidFileHeader, header[0],
        header[1], header[2], header[3]);
    return false;
  }
  if (std::fwrite(header, 1, sizeof header, pFile) != sizeof header) {
    Box(msg::kCaptionFileError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorWritingFile, pPath);
    return false;
  }
  uiOffset += sizeof header;
  Report(sizeof header, QOR_FXEEPROM_IMAGE_MAX_SIZE, true);
  return true;
}

bool CCypressEEInterface::DoGetImageSections(std::FILE* pFile, uint32_t& uiOffset, bool& bWholeFlash,
                                             uint32_t& uiChecksum, const wchar_t* pPath) {
  // Walks the sections: an eight-byte header whose first little-endian word counts the 32-bit data
  // words, then the data. The header's second word is copied but not interpreted. A count of zero
  // ends the list, leaving uiOffset at the trailer.
  bWholeFlash = false;
  uiChecksum = 0;
  uint64_t uiCopied = 0;
  uint8_t piece[kSectionCopyChunk];
  // Shows the first bytes of the command buffer, where the last request was built: its command
  // byte and the upper address bytes.
  auto readFailed = [&] {
    Box(msg::kCaptionImageSectionError, PromptButtons::Ok, PromptIcon::Error, msg::kFailedToData, m_CmdBuffer[0],
        m_CmdBuffer[1], m_CmdBuffer[2], m_CmdBuffer[3]);
    return false;
  };
  auto writeOut = [&](const uint8_t* pBytes, uint32_t uiLength) {
    if (std::fwrite(pBytes, 1, uiLength, pFile) == uiLength) return true;
    Box(msg::kCaptionFileError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorWritingFile, pPath);
    return false;
  };
  // Each turn moves at least one section header on, and every read past the
  // end of the EEPROM fails, so the walk ends.
  for (;;) {
    uint8_t header[8];
    if (DoReadEEPROMData(I2C_DEVICE_ID_FX3_FW_EEPROM, uiOffset, header, sizeof header) != sizeof header) {
      return readFailed();
    }
    if (!writeOut(header, sizeof header)) return false;
    uiOffset += sizeof header;
    Report(sizeof header, QOR_FXEEPROM_IMAGE_MAX_SIZE, false);
    // Widened before multiplying: a count of 0x40000001 times 4 would wrap to 4 in 32 bits and
    // pass for a tiny section.
    const uint64_t uiBytes = uint64_t{kvrx::LoadLE32(header)} * 4;
    // Tested after the header was written out, because the closing header belongs to the image
    // file as well.
    if (uiBytes == 0) break;
    uint64_t uiEnd = uiOffset + uiBytes;
    if (uiEnd > QOR_FXEEPROM_MAX_LENGTH) {
      Box(msg::kCaptionImageSectionError, PromptButtons::Ok, PromptIcon::Warning,
          L"WARNING: Offset 0x%x and Section Length 0x%x are too large.  Reading the entire flash!\n", uiOffset,
          static_cast<uint32_t>(std::min<uint64_t>(uiBytes, UINT32_MAX)));
      // A length that runs past the EEPROM is cut to its end and flagged; UploadDeviceFW does not
      // accept such a copy as an image.
      uiEnd = QOR_FXEEPROM_MAX_LENGTH;
      bWholeFlash = true;
    }
    while (uiOffset < uiEnd) {
      // A section of 0x100 words is 1024 bytes, copied as two pieces of 512. Pieces and whole
      // sections are multiples of four bytes, so no checksum word is split between two pieces.
      const auto uiChunk = static_cast<uint32_t>(std::min<uint64_t>(kSectionCopyChunk, uiEnd - uiOffset));
      if (DoReadEEPROMData(I2C_DEVICE_ID_FX3_FW_EEPROM, uiOffset, piece, uiChunk) != static_cast<int>(uiChunk)) {
        return readFailed();
      }
      if (!writeOut(piece, uiChunk)) return false;
      // The boot image's checksum: the sum of its data words.
      for (uint32_t i = 0; i + 4 <= uiChunk; i += 4) uiChecksum += kvrx::LoadLE32(piece + i);
      uiOffset += uiChunk;
      uiCopied += uiChunk;
      Report(uiChunk, QOR_FXEEPROM_IMAGE_MAX_SIZE, false);
    }
    if (bWholeFlash) break;
  }
  // An image whose list ends before any data was copied counts as a failure.
  return uiCopied > 0;
}

// Reads the word behind the last section, compares it with the sum made during the copy, and only
// then writes it to the file.
bool CCypressEEInterface::DoGetImageTrailer(std::FILE* pFile, uint32_t uiOffset, uint32_t uiChecksum,
                                            const wchar_t* pPath) {
  uint8_t trailer[QOR_FXEEPROM_IMAGE_TRAILERSIZE] = {};
  if (DoReadEEPROMData(I2C_DEVICE_ID_FX3_FW_EEPROM, uiOffset, trailer, sizeof trailer) != sizeof trailer) {
    // A failed read at or beyond the image area's end returns false without a message.
    if (uiOffset < QOR_FXEEPROM_IMAGE_MAX_SIZE) {
      Box(msg::kCaptionFileError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorReadingTrailer, pPath);
    }
    return false;
  }
  // A byte that changed on its way from the EEPROM shows here.
  if (kvrx::LoadLE32(trailer) != uiChecksum) {
    Box(msg::kCaptionImageSectionError, PromptButtons::Ok, PromptIcon::Error, msg::kImageChecksumMismatch, uiChecksum,
        kvrx::LoadLE32(trailer));
    return false;
  }
  if (std::fwrite(trailer, 1, sizeof trailer, pFile) != sizeof trailer) {
    Box(msg::kCaptionFileError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorWritingFile, pPath);
    return false;
  }
  return true;
}

bool CCypressEEInterface::UploadDeviceFW(int iHandle, wchar_t* pPath) {
  m_iHandle = iHandle;
  if (pPath == nullptr) return false;
  // Written beside the target and put in its place only when whole: a failed
  // upload leaves the file that was there, and no file that could pass for a
  // good image.
  qelt::ReplacedFile file(kvrx::WideToUtf8(kvrx::WideField(pPath)));
  if (!file) {
    const int iError = errno;
    Box(msg::kCaptionInputError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorOpeningFile, pPath,
        ErrorText(iError).c_str());
    return false;
  }
  // The image's real length is known only when the section list ends, so progress runs against the
  // largest possible image and the final report jumps to full.
  m_uiProgressTotal = QOR_FXEEPROM_IMAGE_MAX_SIZE;
  Report(0, QOR_FXEEPROM_IMAGE_MAX_SIZE, true);
  uint32_t uiOffset = QORCAM_FX3_FW_OFFSET;
  // The three steps share uiOffset and must run in this order: each starts where the one before it
  // stopped, and the trailer check needs the sections' checksum.
  if (!DoGetImageHeader(file.get(), uiOffset, pPath)) return false;
  bool bWholeFlash = false;
  uint32_t uiChecksum = 0;
  if (!DoGetImageSections(file.get(), uiOffset, bWholeFlash, uiChecksum, pPath)) return false;
  // Copied to the end of the flash: no trailer behind it, so nothing shows
  // the copy to be the boot image.
  if (bWholeFlash || !DoGetImageTrailer(file.get(), uiOffset, uiChecksum, pPath)) return false;
  if (!file.Commit()) {
    Box(msg::kCaptionFileError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorWritingFile, pPath);
    return false;
  }
  Report(QOR_FXEEPROM_IMAGE_MAX_SIZE, QOR_FXEEPROM_IMAGE_MAX_SIZE, true);
  return true;
}

// Reads part of the configuration EEPROM into the caller's buffer, which must hold uiLength bytes.
// A length of zero succeeds without a read; an address range outside the EEPROM fails in
// DoReadEEPROMData, after any earlier pieces have been stored.
bool CCypressEEInterface::UploadEEData(int iHandle, uint32_t uiAddress, uint8_t* pBuffer, uint32_t uiLength) {
  m_iHandle = iHandle;
  if (iHandle < 0 || pBuffer == nullptr) return false;
  m_uiProgressTotal = uiLength;
  Report(0, uiLength, true);
  uint32_t uiDone = 0;
  while (uiDone < uiLength) {
    const uint32_t uiChunk = std::min(QOR_FXEEPROM_MAX_READ_CHUNK, uiLength - uiDone);
    if (DoReadEEPROMData(I2C_DEVICE_ID_FX3_CONFIG_EEPROM, uiAddress + uiDone, pBuffer + uiDone, uiChunk) !=
        static_cast<int>(uiChunk)) {
      Box(msg::kCaptionImageSectionError, PromptButtons::Ok, PromptIcon::Error, msg::kFailedToData, m_CmdBuffer[0],
          m_CmdBuffer[1], m_CmdBuffer[2], m_CmdBuffer[3]);
      return false;
    }
    uiDone += uiChunk;
    Report(uiDone, uiLength, true);
  }
  return true;
}

// ---- Configuration area --------------------------------------------------------

bool CCypressEEInterface::ProgramConfigurationData(int iHandle, qelt::cfg::CConfigFileParser& parser) {
  // The parser keeps its image; only a pointer and length are passed on, and the other overload
  // refuses a null or empty one.
  return ProgramConfigurationData(iHandle, parser.Image(), parser.ImageLength());
}

bool CCypressEEInterface::VerifyConfigurationData(int iHandle, qelt::cfg::CConfigFileParser& parser) {
  return VerifyConfigurationData(iHandle, parser.Image(), parser.ImageLength());
}

// Writes the image to the configuration EEPROM. Past the null and empty check, each way out asks
// for write protection again, including the refusal of an oversized image. Unlike ProgramDeviceFW,
// a failed enable ends the run without asking the user.
bool CCypressEEInterface::ProgramConfigurationData(int iHandle, const uint8_t* pImage, uint32_t uiSize) {
  m_iHandle = iHandle;
  if (pImage == nullptr || uiSize == 0) return false;
  if (uiSize > QORCAM_FX3_CONFIG_SIZE_MAX) {
    Box(msg::kCaptionProgammingError, PromptButtons::Ok, PromptIcon::Error, msg::kConfigTooLarge,
        static_cast<int>(uiSize), QORCAM_FX3_CONFIG_SIZE_MAX, QORCAM_FX3_CONFIG_SIZE_MAX);
    EnableFx3EEPromWrite(false);
    return false;
  }
  m_uiProgressTotal = uiSize;
  Report(0, uiSize, true);
  if (!EnableFx3EEPromWrite(true)) {
    Box(msg::kCaptionProgammingError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorEnablingWrites);
    EnableFx3EEPromWrite(false);
    return false;
  }
  if (ProgramDeviceFromMemory(I2C_DEVICE_ID_FX3_CONFIG_EEPROM, QORCAM_FX3_CONFIG_OFFSET, pImage, uiSize) < 0) {
    EnableFx3EEPromWrite(false);
    return false;
  }
  Report(uiSize, uiSize, true);
  EnableFx3EEPromWrite(false);
  return true;
}

// Compares the stored size first and the bytes after it, so an image of another length is refused
// before any EEPROM data is read.
bool CCypressEEInterface::VerifyConfigurationData(int iHandle, const uint8_t* pImage, uint32_t uiSize) {
  m_iHandle = iHandle;
  if (pImage == nullptr || uiSize == 0) return false;
  // The camera's stored size: the total of its image plus the 12-byte header.
  uint8_t query[2] = {0x02, 0x0F};
  uint8_t* pRx = m_CmdBuffer + QORCAM_PROG_CMD_BUFFER_SIZE;
  std::memcpy(m_CmdBuffer, query, sizeof query);
  uint32_t uiReceived = 4;
  // Stays -1 if the size query fails, which matches no uiSize, so that case is reported as a size
  // mismatch.
  int64_t iDeviceSize = -1;
  if (KVRXCmd_SendRecvRaw(m_iHandle, m_CmdBuffer, sizeof query, pRx, &uiReceived) >= 0 && uiReceived == 4) {
    // Added in 64 bits so that a reply near the 32-bit maximum cannot wrap to a small size. A
    // reply of 500 stands for a stored size of 512.
    iDeviceSize = int64_t{kvrx::LoadBE32(pRx)} + 12;
  }
  if (iDeviceSize != uiSize) {
    Box(msg::kCaptionVerificationError, PromptButtons::Ok, PromptIcon::Error, msg::kConfigSizeMismatch,
        static_cast<int>(iDeviceSize), static_cast<int>(uiSize));
    return false;
  }
  m_uiProgressTotal = uiSize;
  Report(0, uiSize, true);
  // The replies go to the second half, clear of the requests built at the start of the buffer.
  uint8_t* pDevice = m_CmdBuffer + QORCAM_PROG_CMD_BUFFER_SIZE;
  uint32_t uiDone = 0;
  while (uiDone < uiSize) {
    const uint32_t uiChunk = std::min(QOR_FXEEPROM_MAX_READ_CHUNK, uiSize - uiDone);
    const uint32_t uiAddress = QORCAM_FX3_CONFIG_OFFSET + uiDone;
    if (DoReadEEPROMData(I2C_DEVICE_ID_FX3_CONFIG_EEPROM, uiAddress, pDevice, uiChunk) != static_cast<int>(uiChunk)) {
      Box(msg::kCaptionVerificationError, PromptButtons::Ok, PromptIcon::Error, msg::kErrorReadingBytes,
          static_cast<int>(uiChunk), uiAddress);
      return false;
    }
    for (uint32_t i = 0; i < uiChunk; ++i) {
      if (pImage[uiDone + i] != pDevice[i]) {
        Box(msg::kCaptionVerificationError, PromptButtons::Ok, PromptIcon::Error, msg::kVerifyWantedDevice,
            uiAddress + i, pImage[uiDone + i], pDevice[i]);
        return false;
      }
    }
    uiDone += uiChunk;
    Report(uiDone, uiSize, true);
  }
  return true;
}

// ---- Serial number ---------------------------------------------------------------

bool CCypressEEInterface::SetSerialNumber(int iHandle, wchar_t* pSerial, uint32_t uiLength) {
  // Builds a USB string descriptor and stores it with one write at address 0. For "AB12" that is
  // 10 bytes: 0x0A, 0x03, then 0x41 0x00 0x42 0x00 0x31 0x00 0x32 0x00.
  m_iHandle = iHandle;
  if (pSerial == nullptr) return false;
  const bool bEnabled = EnableFx3EEPromWrite(true);
  bool bResult = false;
  // The given length is tested, not the text's: more than 24 is refused even if a terminator comes
  // earlier.
  if (bEnabled && iHandle >= 0 && uiLength <= kSerialMaxCharacters) {
    // Characters up to a terminator at most; UTF-16 code units, explicitly
    // little-endian (wchar_t is wider here).
    size_t uiChars = 0;
    while (uiChars < uiLength && pSerial[uiChars] != L'\0') ++uiChars;
    uint8_t descriptor[2 + 2 * kSerialMaxCharacters] = {};
    uint32_t uiUnits = 0;
    bool bFits = true;
    // Appends one UTF-16 unit, low byte first. When the descriptor is full it only clears bFits,
    // so a text that is too long is not stored at all rather than cut off.
    auto put = [&](uint32_t uiUnit) {
      if (uiUnits >= kSerialMaxCharacters) {
        bFits = false;
        return;
      }
      descriptor[2 + 2 * uiUnits] = static_cast<uint8_t>(uiUnit);
      descriptor[3 + 2 * uiUnits] = static_cast<uint8_t>(uiUnit >> 8);
      ++uiUnits;
    };
    for (size_t i = 0; i < uiChars; ++i) {
      auto c = static_cast<uint32_t>(pSerial[i]);
      // Values that are not Unicode characters, lone surrogates included, become the replacement
      // character U+FFFD.
      if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
      // Characters beyond 16 bits take two units, so fewer than 24 of them may fill the
      // descriptor. U+1F600 leaves 0xF600 after the subtraction and becomes 0xD83D, 0xDE00.
      if (c >= 0x10000) {
        put(0xD800 + ((c - 0x10000) >> 10));
        put(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        put(c);
      }
    }
    if (bFits) {
      // The descriptor's first byte is its full length, these two leading bytes included.
      const uint32_t uiBytes = 2 * uiUnits + 2;
      descriptor[0] = static_cast<uint8_t>(uiBytes);
      descriptor[1] = kStringDescriptorType;
      bResult = SendWrite(kSerialStoreDevice, 0, descriptor, uiBytes) >= 0;
    }
  }
  // Asked for on the failure paths too, so a refused text or a failed write does not leave the
  // EEPROM open to writes by intent.
  EnableFx3EEPromWrite(false);
  return bResult;
}
