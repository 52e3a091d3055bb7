/*
 * Programs a controller's flash from a hex file, verifies it against such a file, and stores a
 * serial number. ProgramFile and VerifyFile take the same path: enter the boot loader, check that
 * the file has bytes for the flash, handle one data record after another, then leave the boot
 * loader whether or not the run succeeded. ProgramSerialNumber works without the boot loader, by
 * register writes and commands with a wait after each store. One State for the whole process holds
 * the progress callback, the erased pages and the last mismatch, so runs must follow one another,
 * with Initialize before them.
 */
#include "CVQKelpInterface.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "HexReader.h"
#include "KvrxClock.h"
#include "QeltFrame.h"
#include "Stm32Entries.h"
#include "VqControllerIds.h"

namespace {

using qelt::QELT_LOG_ERROR;

// A and B carry two words per store, and the offset register says where they go. In the first
// store A holds the length instead of text.
constexpr uint32_t kRegSerialA = 20, kRegSerialB = 21, kRegSerialOffset = 22, kRegStatus = 23;
// The busy bit lies outside the error mask, so the two can be tested separately; errors are judged
// only once busy has cleared.
constexpr uint32_t kStatusBusy = 0x10000u, kStatusErrors = 0xC3FAu;
constexpr uint32_t kBeginSerial = 0x80000002u, kEndSerial = 0x80000003u, kStoreSerialWords = 0x80000004u,
                   kFlashWriteWaited = 0x80000006u;
constexpr uint64_t kFlashDoneTimeoutMs = 2000;
constexpr uint32_t kTextSize = 256;

// The mutex is not recursive: code that holds it must not call Report, because a callback may ask
// for GetErrorInfo, which takes the same lock.
struct State {
  std::mutex lock;
  progress_callback_t pCallback = nullptr;
  // One flag per page, counted from the start of the flash. A set flag means the page was erased
  // in this run and may already hold new data.
  std::array<bool, CVQKelpInterface::kPages> erased{};
  uint32_t uiAddress = 0;
  uint8_t uFileByte = 0, uDeviceByte = 0;
};
State& Programmer() {
  static State s;
  return s;
}

// Without a format the callback gets a null text and only the two counts, so it must accept null.
// With no callback set, nothing is formatted.
void Report(uint32_t uiDone, uint32_t uiTotal, const wchar_t* pFormat = nullptr, ...) {
  progress_callback_t pCallback = Programmer().pCallback;
  if (pCallback == nullptr) return;
  if (pFormat == nullptr) {
    pCallback(uiDone, uiTotal, true, nullptr);
    return;
  }
  wchar_t text[kTextSize] = {};
  va_list args;
  va_start(args, pFormat);
  qelt::FormatTextV(text, kTextSize, pFormat, args);
  va_end(args);
  pCallback(uiDone, uiTotal, true, text);
}

int WriteReg(int iHandle, uint32_t uiReg, uint32_t uiValue) {
  return KVRXCmd_WriteDeviceReg(iHandle, kvrx::kVqControllerDevice, uiReg, uiValue, 0xFFFFFFFFu);
}

// Reverses the byte order: a length of 12, 0x0000000C, becomes 0x0C000000.
uint32_t Swap32(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24); }

// Blocks below the flash are not written but count as done, in programming
// and verification alike; a block that starts below and ends inside is
// clipped to its part in the flash.
struct Clipped {
  // pData points into the caller's block and lives no longer than it does. With n at 0 there is
  // nothing to write or compare.
  uint32_t uiAddress;
  const uint8_t* pData;
  uint32_t n;
};
// Only the lower end is clipped; callers must check the upper end themselves. A block of 16 bytes
// that starts 8 below the base becomes 8 bytes at the base, taken from pData + 8.
Clipped ClipToFlash(uint32_t uiAddress, const uint8_t* pData, uint32_t n) {
  if (uiAddress >= CVQKelpInterface::kFlashBase) return {uiAddress, pData, n};
  // Summed in 64 bits so that address plus length cannot wrap round.
  const uint64_t uiEnd = uint64_t{uiAddress} + n;
  if (uiEnd <= CVQKelpInterface::kFlashBase) return {uiAddress, pData, 0};
  const uint32_t uiSkip = CVQKelpInterface::kFlashBase - uiAddress;
  return {CVQKelpInterface::kFlashBase, pData + uiSkip, n - uiSkip};
}

// How many of the file's data bytes the controller's flash can hold and how
// many lie outside it; the data records are then read again from the start.
bool CountFlashBytes(std::FILE* pFile, uint32_t& uiInside, uint32_t& uiOutside) {
  uiInside = uiOutside = 0;
  uint8_t block[qelt::kHexBlockSize];
  for (;;) {
    uint32_t uiAddress = 0;
    const int iSize = qelt::hexGetDataRecord(pFile, block, sizeof block, &uiAddress);
    if (iSize < 0) return false;
    if (iSize == 0) break;
    // The part inside is the overlap of two ranges: the later start to the earlier end. A record
    // of 16 bytes that starts 4 below the base counts 12 inside and 4 outside.
    const uint64_t uiBegin = std::max<uint64_t>(uiAddress, CVQKelpInterface::kFlashBase);
    const uint64_t uiEnd = std::min<uint64_t>(uint64_t{uiAddress} + static_cast<uint32_t>(iSize),
                                              uint64_t{CVQKelpInterface::kFlashBase} + CVQKelpInterface::kFlashSize);
    // Without an overlap the end is not above the start, and a plain subtraction would wrap to a
    // huge count.
    const uint32_t uiIn = uiEnd > uiBegin ? static_cast<uint32_t>(uiEnd - uiBegin) : 0;
    uiInside += uiIn;
    uiOutside += static_cast<uint32_t>(iSize) - uiIn;
  }
  // Counting has used up the records; without this restart the caller's loop would find none left.
  return qelt::hexInitializeGetData(pFile) == qelt::HEX_OK;
}

}  // namespace

void CVQKelpInterface::Initialize(progress_callback_t pCallback) {
  State& s = Programmer();
  std::lock_guard<std::mutex> hold(s.lock);
  s.pCallback = pCallback;
  s.erased.fill(false);
  s.uiAddress = 0;
  s.uFileByte = s.uDeviceByte = 0;
}

// Reports the first difference found by the latest VerifyFile. All three values stay zero when
// that run found none, even if it failed for another reason, so zeros alone do not prove a match.
int CVQKelpInterface::GetErrorInfo(uint8_t* pFileByte, uint8_t* pDeviceByte, uint32_t* pAddress) {
  if (pFileByte == nullptr || pDeviceByte == nullptr || pAddress == nullptr) return -1;
  State& s = Programmer();
  std::lock_guard<std::mutex> hold(s.lock);
  *pFileByte = s.uFileByte;
  *pDeviceByte = s.uDeviceByte;
  *pAddress = s.uiAddress;
  return 0;
}

int CVQKelpInterface::EnterBootLoader(int iHandle, const wchar_t* pName, const wchar_t* pPurpose) {
  uint32_t uiVersion = 0;
  int iChip = 0;
  const int iResult = QELTStm32BL_EnterBootLoader(iHandle, &uiVersion, &iChip);
  if (iResult < 0) {
    KVRXDebug_Write(QELT_LOG_ERROR, L"%s: Unable to enter the boot loader for %s.\nTry Power cycling.", pName,
                    pPurpose);
    // Callers return at once on a negative result, so the way out is taken here. Its own result is
    // dropped in favour of the first error.
    QELTStm32BL_ExitBootLoader(iHandle);
  }
  return iResult;
}

// The image's length, once the file is known to hold bytes for the flash: a
// file with none (an FPGA image from address 0, say) would otherwise program
// and verify nothing and still count as done. Leaves the boot loader on
// failure.
int CVQKelpInterface::OpenImage(int iHandle, std::FILE* pFile, const wchar_t* pName, uint32_t& uiLength) {
  // iResult stays -1 unless all three file steps succeed. The reader is set to the first record
  // again before counting, since the image info comes from the same file.
  uint32_t uiStart = 0, uiEntry = 0, uiInside = 0, uiOutside = 0;
  int iResult = -1;
  if (qelt::hexGetImageInfo(pFile, &uiStart, &uiLength, &uiEntry) == qelt::HEX_OK &&
      qelt::hexInitializeGetData(pFile) == qelt::HEX_OK && CountFlashBytes(pFile, uiInside, uiOutside)) {
    iResult = 0;
    if (uiInside == 0) {
      KVRXDebug_Write(QELT_LOG_ERROR, L"%s: No byte of the file lies in the flash 0x%08x to 0x%08x.", pName, kFlashBase,
                      kFlashBase + kFlashSize - 1);
      iResult = QELT_VQKELP_NOTHING_IN_FLASH;
    } else if (uiOutside != 0) {
      // Only a message: the run goes on. Records below the flash are then passed over, while one
      // that reaches past its end makes programming or verification fail.
      KVRXDebug_Write(QELT_LOG_ERROR, L"%s: %d bytes of the file lie outside the flash 0x%08x to 0x%08x.", pName,
                      static_cast<int>(uiOutside), kFlashBase, kFlashBase + kFlashSize - 1);
    }
  }
  if (iResult < 0) QELTStm32BL_ExitBootLoader(iHandle);
  return iResult;
}

int CVQKelpInterface::DoProgramBytesFromFile(int iHandle, uint32_t uiAddress, const uint8_t* pData, uint32_t n) {
  static const wchar_t* const kName = L"CVQKelpInterface::DoProgramBytesFromFile";
  const Clipped c = ClipToFlash(uiAddress, pData, n);
  if (c.uiAddress != uiAddress)
    KVRXDebug_Write(QELT_LOG_ERROR, L"%s: Programming address 0x%08x out of range.", kName, uiAddress);
  // A block wholly below the flash is a success with nothing written, so the run goes on to the
  // next record.
  if (c.n == 0) return 0;
  const uint32_t uiOffset = c.uiAddress - kFlashBase;
  // The first test keeps the subtraction in the second from wrapping. A block of 16 bytes that
  // starts 8 before the end is refused whole, before any page is erased.
  if (uiOffset > kFlashSize - 1 || c.n > kFlashSize - uiOffset) {
    KVRXDebug_Write(QELT_LOG_ERROR, L"%s: Programming address 0x%08x out of range.", kName, c.uiAddress);
    return -1;
  }
  // A block need not keep to one page: every page it touches is erased,
  // once per run, before its first write.
  for (uint32_t uiPage = uiOffset / kPageSize; uiPage <= (uiOffset + c.n - 1) / kPageSize; ++uiPage) {
    // Erasing a page a second time would wipe the records already written to it. A block of 16
    // bytes at offset kPageSize - 8 touches pages 0 and 1, and the next record in page 1 must find
    // its flag set.
    if (Programmer().erased[uiPage]) continue;
    const int iResult = QELTStm32BL_ErasePage(iHandle, static_cast<int>(uiPage));
    if (iResult < 0) return iResult;
    // Set only after the erase succeeded, so a failed page is not taken for an empty one.
    Programmer().erased[uiPage] = true;
  }
  return QELTStm32BL_WriteFlash(iHandle, static_cast<int>(uiOffset), const_cast<uint8_t*>(c.pData),
                                static_cast<int>(c.n));
}

int CVQKelpInterface::ProgramFile(int iHandle, std::FILE* pFile) {
  int iResult = EnterBootLoader(iHandle, L"CVQKelpInterface::ProgramFile", L"programming");
  if (iResult < 0) return iResult;
  uint32_t uiLength = 0;
  iResult = OpenImage(iHandle, pFile, L"CVQKelpInterface::ProgramFile", uiLength);
  if (iResult < 0) return iResult;
  Report(0, uiLength);
  // Flags left from an earlier run would make this one write over pages that still hold old data.
  Programmer().erased.fill(false);
  uint32_t uiDone = 0;
  uint8_t block[qelt::kHexBlockSize];
  for (;;) {
    uint32_t uiAddress = 0;
    const int iSize = qelt::hexGetDataRecord(pFile, block, sizeof block, &uiAddress);
    // Zero is the regular end of the records; a negative size is a read error and fails the run.
    if (iSize == 0) break;
    if (iSize < 0) {
      iResult = -1;
      break;
    }
    iResult = DoProgramBytesFromFile(iHandle, uiAddress, block, static_cast<uint32_t>(iSize));
    if (iResult < 0) break;
    // Counts the whole record, including any part clipped off below the flash, and so does the
    // result.
    uiDone += static_cast<uint32_t>(iSize);
    Report(uiDone, uiLength, L"Programming 0x%x bytes (0x%x bytes of 0x%x) at offset 0x%x (%d)\r\n", iSize, uiDone,
           uiLength, uiAddress, uiAddress);
  }
  // Brings the display to its full length whatever the records added up to.
  if (iResult >= 0) Report(uiLength, uiLength);
  // Done after a failure too. A programming error takes precedence over the result of leaving;
  // otherwise a failed exit makes the whole run fail.
  const int iGo = QELTStm32BL_ExitBootLoader(iHandle);
  if (iResult < 0) return iResult;
  return iGo < 0 ? iGo : static_cast<int>(uiDone);
}

int CVQKelpInterface::VerifyFile(int iHandle, std::FILE* pFile) {
  static const wchar_t* const kName = L"CVQKelpInterface::VerifyFile";
  {
    // Clears the last mismatch, so that GetErrorInfo cannot return one from an earlier run. The
    // block ends the lock before the slow device work starts.
    std::lock_guard<std::mutex> hold(Programmer().lock);
    Programmer().uiAddress = 0;
    Programmer().uFileByte = Programmer().uDeviceByte = 0;
  }
  int iResult = EnterBootLoader(iHandle, kName, L"verification");
  if (iResult < 0) return iResult;
  uint32_t uiLength = 0;
  iResult = OpenImage(iHandle, pFile, kName, uiLength);
  if (iResult < 0) return iResult;
  Report(0, uiLength);
  uint32_t uiDone = 0;
  uint8_t block[qelt::kHexBlockSize], device[qelt::kHexBlockSize];
  for (;;) {
    uint32_t uiAddress = 0;
    const int iSize = qelt::hexGetDataRecord(pFile, block, sizeof block, &uiAddress);
    if (iSize == 0) break;
    if (iSize < 0) {
      iResult = -1;
      break;
    }
    const Clipped c = ClipToFlash(uiAddress, block, static_cast<uint32_t>(iSize));
    if (c.n > 0) {
      int iCount = static_cast<int>(c.n);
      const uint32_t uiOffset = c.uiAddress - kFlashBase;
      // As in programming, the offset is tested first so that the subtraction cannot wrap. A
      // record past the end fails without a read.
      iResult = uiOffset < kFlashSize && c.n <= kFlashSize - uiOffset
                    ? QELTStm32BL_ReadFlash(iHandle, static_cast<int>(uiOffset), device, &iCount)
                    : -1;
      if (iResult < 0) {
        KVRXDebug_Write(QELT_LOG_ERROR, L"%s: Error reading device at offser 0x%08x.\n", kName, c.uiAddress);
        break;
      }
      const auto mismatch = std::mismatch(c.pData, c.pData + c.n, device);
      if (mismatch.first != c.pData + c.n) {
        // The position within the clipped data gives the address in flash: a difference in the
        // third byte is reported at c.uiAddress + 2.
        const uint32_t uiAt = c.uiAddress + static_cast<uint32_t>(mismatch.first - c.pData);
        {
          // The lock is released before Report below, so the callback can fetch these values
          // through GetErrorInfo.
          std::lock_guard<std::mutex> hold(Programmer().lock);
          Programmer().uiAddress = uiAt;
          Programmer().uFileByte = *mismatch.first;
          Programmer().uDeviceByte = *mismatch.second;
        }
        Report(uiDone, uiLength, L"Verified Error file has 0x%x device has 0x%x at offset 0x%x (%d)\r\n",
               *mismatch.first, *mismatch.second, uiAt, uiAt);
        iResult = -1;
        break;
      }
    }
    uiDone += static_cast<uint32_t>(iSize);
    Report(uiDone, uiLength, L"Verified 0x%x bytes (0x%x bytes of 0x%x) at offset 0x%x (%d)\r\n", iSize, uiDone,
           uiLength, uiAddress, uiAddress);
  }
  if (iResult >= 0) Report(uiLength, uiLength);
  // Unlike in ProgramFile, the result of leaving does not change the outcome.
  QELTStm32BL_ExitBootLoader(iHandle);
  return iResult < 0 ? iResult : static_cast<int>(uiDone);
}

int CVQKelpInterface::DoWaitForFlashProgramDone(int iHandle) {
  static const wchar_t* const kName = L"CVQKelpInterface::DoWaitForFlashProgramDone";
  const uint64_t uiStart = kvrx::ProcessClockMs();
  // Starts as busy, so that a failure of the very first read logs a busy status and not zero.
  // Later it keeps the last value read successfully.
  uint32_t uiStatus = kStatusBusy;
  int iResult = -1;
  for (;;) {
    uint32_t uiRead = 0;
    const bool bRead = KVRXCmd_ReadDeviceReg(iHandle, kvrx::kVqControllerDevice, kRegStatus, &uiRead) >= 0;
    if (bRead) uiStatus = uiRead;
    // Tested before the timeout, so a store found finished on a late read still counts as done.
    if (bRead && (uiStatus & kStatusBusy) == 0) {
      if ((uiStatus & kStatusErrors) != 0) {
        KVRXDebug_Write(QELT_LOG_ERROR, L"%s: Error occured during programming: status= 0x%08x.", kName, uiStatus);
      } else {
        iResult = 0;
      }
      break;
    }
    // A failed register read ends the wait at once, with the same message as a real timeout. The
    // loop does not sleep; the register reads alone set its pace.
    if (!bRead || kvrx::ProcessClockMs() - uiStart >= kFlashDoneTimeoutMs) {
      KVRXDebug_Write(QELT_LOG_ERROR, L"%s: Waiting for flash program done timed out: status= 0x%08x.", kName,
                      uiStatus);
      break;
    }
  }
  // Sent after success, error and timeout alike; its result does not affect the one returned.
  qelt::WriteCommandPort(iHandle, kFlashWriteWaited);
  return iResult;
}

int CVQKelpInterface::ProgramSerialNumber(int iHandle, const wchar_t* pSerial, uint32_t uiLength) {
  if (pSerial == nullptr) return -1;
  if (uiLength == 0) return 0;
  // The store's text ends where a 256-byte buffer does: a longer serial is
  // refused before anything is written.
  if (uiLength > kMaxSerial) {
    KVRXDebug_Write(QELT_LOG_ERROR, L"%s: ERROR: Serial number too long: length= %d\n",
                    L"CVQKelpInterface::ProgramSerialNumber", uiLength);
    return -1;
  }
  // Zero filled, so the bytes after the text go out as zeros.
  uint8_t text[kTextSize + 8] = {};  // the last pair of words may run past the text
  // A terminator before uiLength ends the copy, but the length sent to the controller remains
  // uiLength. Characters outside ASCII become question marks.
  for (uint32_t i = 0; i < uiLength && pSerial[i] != L'\0'; ++i)
    text[i] = pSerial[i] < 0x80 ? static_cast<uint8_t>(pSerial[i]) : static_cast<uint8_t>('?');
  uint32_t uiNext = 0;
  auto nextWord = [&] {
    // The first character goes into the lowest byte: "ABCD" becomes 0x44434241.
    const uint32_t w = static_cast<uint32_t>(text[uiNext]) | static_cast<uint32_t>(text[uiNext + 1]) << 8 |
                       static_cast<uint32_t>(text[uiNext + 2]) << 16 | static_cast<uint32_t>(text[uiNext + 3]) << 24;
    uiNext += 4;
    return w;
  };
  // Every write must land: the first failure ends the programming.
  int iResult = qelt::WriteCommandPort(iHandle, kBeginSerial);
  // The length is byte swapped, the text words are not. Together with the first four characters it
  // fills the first 8 bytes of the store.
  if (iResult >= 0) iResult = WriteReg(iHandle, kRegSerialA, Swap32(uiLength));
  if (iResult >= 0) iResult = WriteReg(iHandle, kRegSerialB, nextWord());
  if (iResult >= 0) iResult = WriteReg(iHandle, kRegSerialOffset, 0);
  if (iResult >= 0) iResult = qelt::WriteCommandPort(iHandle, kStoreSerialWords);
  uint32_t uiOffset = 8;
  while (iResult >= 0) {
    iResult = DoWaitForFlashProgramDone(iHandle);
    // Waits for the previous store before looking for more text. A serial of 10 characters takes
    // two stores: the length and characters 0 to 3 at offset 0, then characters 4 to 11 at offset
    // 8, the last two of them zero.
    if (iResult < 0 || uiNext >= uiLength) break;
    // The words must be read in this order, as each call moves uiNext on by 4. A text of 253 to
    // 256 bytes is read up to byte 260, within the 8 spare bytes.
    iResult = WriteReg(iHandle, kRegSerialA, nextWord());
    if (iResult >= 0) iResult = WriteReg(iHandle, kRegSerialB, nextWord());
    if (iResult >= 0) iResult = WriteReg(iHandle, kRegSerialOffset, uiOffset);
    if (iResult >= 0) iResult = qelt::WriteCommandPort(iHandle, kStoreSerialWords);
    uiOffset += 8;
  }
  // The closing command is sent even after a failure, so that a begun sequence gets its end; the
  // first error is still the one returned.
  const int iEnd = qelt::WriteCommandPort(iHandle, kEndSerial);
  return iResult < 0 ? iResult : iEnd;
}
