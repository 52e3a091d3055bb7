// The STM32 boot-loader entries: one client object per call, its receive form
// from the device type.
#include <algorithm>
#include <cstdint>

#include "CSTM32BootloaderIF.h"
#include "KvrxClock.h"
#include "QeltEntry.h"
#include "QeltFrame.h"
#include "Stm32Entries.h"
#include "VqControllerIds.h"
#include "qeltkit.h"

namespace qelt {

// The type is read before Boundary is entered, so a handle whose type cannot be read costs no
// client and no buffers. Each call builds its own client with two zeroed buffers; no client object
// is shared between entries.
int WithBootLoader(int iHandle, const std::function<int(CSTM32BootloaderIF&)>& fn) {
  uint32_t uiType = 0;
  if (QELT_GetDeviceType(iHandle, &uiType) < 0) return -1;
  return Boundary([&] {
    CSTM32BootloaderIF loader;
    loader.SetBuffers(new uint8_t[CSTM32BootloaderIF::kBufferSize](), new uint8_t[CSTM32BootloaderIF::kBufferSize]());
    loader.SetFunctions(KVRXCmd_SendRaw, KVRXCmd_RecvRaw, KVRXCmd_SendRecvRaw);
    // The comparison is exact: a type other than VQ CMOS, however close, gets true here.
    loader.SetReadRequestForm(uiType != kVqCmosType);
    loader.SetHandle(iHandle);
    return fn(loader);
  });
}

// The mask of all ones covers the full 32-bit code. The result goes back unchanged, and its sign
// is what the retry in QELTStm32BL_EnterBootLoader tests.
int WriteCommandPort(int iHandle, uint32_t uiCommand) {
  return KVRXCmd_WriteDeviceReg(iHandle, kvrx::kVqControllerDevice, kvrx::kVqCommandPort, uiCommand, 0xFFFFFFFFu);
}

}  // namespace qelt

namespace {

constexpr uint32_t kEnterBootLoader = 0x80000001u;
constexpr int kEnterAttempts = 3;
// The longer wait follows a failed command write, the shorter one a successful write, before the
// first query.
constexpr uint32_t kFailedEntryWaitMs = 1000, kEntryWaitMs = 500;

// A transfer of length bytes from offset into the flash, in chunks; no
// traffic for nothing to do, -1 for a range that leaves the address space.
template <typename Fn>
int Chunked(int iOffset, int iLength, Fn&& fn) {
  // Refused before the casts below, which would turn a negative offset into a huge unsigned one.
  if (iOffset < 0) return -1;
  if (iLength <= 0) return 0;
  // Summed in 64 bits so that it cannot wrap: an offset and a length of 0x7FFFFFFF each make
  // 0xFFFFFFFE, which fits 32 bits only until the flash base is added. The sum is the address just
  // past the range.
  if (uint64_t{CSTM32BootloaderIF::kFlashBase} + static_cast<uint64_t>(iOffset) + static_cast<uint64_t>(iLength) >
      0xFFFFFFFFull)
    return -1;
  int iResult = 0;
  // A length of 2 * kMaxTransfer + 1 gives three calls, the last with n = 1. uiDone moves the
  // flash address and the caller's buffer position together. The first negative result ends the
  // loop; chunks already done are not undone.
  for (uint32_t uiDone = 0; uiDone < static_cast<uint32_t>(iLength);) {
    const uint32_t n = std::min<uint32_t>(CSTM32BootloaderIF::kMaxTransfer, static_cast<uint32_t>(iLength) - uiDone);
    iResult = fn(CSTM32BootloaderIF::kFlashBase + static_cast<uint32_t>(iOffset) + uiDone, uiDone, n);
    if (iResult < 0) return iResult;
    uiDone += n;
  }
  // On success this is the last chunk's own result, not a count of bytes.
  return iResult;
}

}  // namespace

// Only a failed command write is retried, with a wait after each failure, so three failures take
// about 3 seconds before the last result is returned. The return value is that of the write; the
// two queries after it do not change it.
QELT_API int QELTStm32BL_EnterBootLoader(int iHandle, uint32_t* pVersion, int* pChipId) {
  int iResult = -1;
  for (int iAttempt = 0; iAttempt < kEnterAttempts; ++iAttempt) {
    iResult = qelt::WriteCommandPort(iHandle, kEnterBootLoader);
    if (iResult >= 0) {
      kvrx::ProcessClockSleep(kEntryWaitMs);
      uint32_t uiVersion = 0;
      int iChipId = 0;
      // Both queries refuse a null pointer before any traffic, so locals take the place of outputs
      // the caller left out and the queries are still made.
      QELTStm32BL_GetVersion(iHandle, pVersion != nullptr ? pVersion : &uiVersion);
      QELTStm32BL_GetChipID(iHandle, pChipId != nullptr ? pChipId : &iChipId);
      return iResult;
    }
    kvrx::ProcessClockSleep(kFailedEntryWaitMs);
  }
  return iResult;
}

QELT_API int QELTStm32BL_ExitBootLoader(int iHandle) {
  return qelt::WithBootLoader(iHandle, [](CSTM32BootloaderIF& bl) { return bl.Go(); });
}

QELT_API int QELTStm32BL_GetChipID(int iHandle, int* pId) {
  if (pId == nullptr) return -1;
  return qelt::WithBootLoader(iHandle, [&](CSTM32BootloaderIF& bl) {
    uint32_t uiId = 0;
    const int iResult = bl.GetID(uiId);
    // Written only on success, so a failed query leaves the caller's value alone.
    if (iResult >= 0) *pId = static_cast<int>(uiId);
    return iResult;
  });
}

QELT_API int QELTStm32BL_GetVersion(int iHandle, uint32_t* pVersion) {
  if (pVersion == nullptr) return -1;
  return qelt::WithBootLoader(iHandle, [&](CSTM32BootloaderIF& bl) { return bl.GetVersion(*pVersion); });
}

QELT_API int QELTStm32BL_ErasePage(int iHandle, int iPage) {
  return qelt::WithBootLoader(iHandle,
                              [&](CSTM32BootloaderIF& bl) { return bl.ExtendedErase(static_cast<uint8_t>(iPage)); });
}

QELT_API int QELTStm32BL_ReadFlash(int iHandle, int iOffset, uint8_t* pBuffer, int* pLength) {
  if (pLength == nullptr || pBuffer == nullptr) return -1;
  // Chunked would refuse this too, but only after the device type had been read.
  if (iOffset < 0) return -1;
  // Nothing to read still needs an open handle: Chunked sends nothing for it.
  return qelt::WithBootLoader(iHandle, [&](CSTM32BootloaderIF& bl) {
    return Chunked(iOffset, *pLength, [&](uint32_t uiAddress, uint32_t uiDone, uint32_t n) {
      return bl.ReadMemory(uiAddress, pBuffer + uiDone, n);
    });
  });
}

// Nothing is erased here; ProgramVqConfigPage erases its page first. When a chunk fails, the
// earlier ones have already been sent.
QELT_API int QELTStm32BL_WriteFlash(int iHandle, int iOffset, uint8_t* pData, int iLength) {
  if (pData == nullptr || iOffset < 0) return -1;
  return qelt::WithBootLoader(iHandle, [&](CSTM32BootloaderIF& bl) {
    return Chunked(iOffset, iLength, [&](uint32_t uiAddress, uint32_t uiDone, uint32_t n) {
      return bl.WriteMemory(uiAddress, pData + uiDone, n);
    });
  });
}

namespace qelt {

int ProgramVqConfigPage(int iHandle, const uint8_t* pImage, uint32_t uiSize) {
  static const wchar_t* const kName = L"QELTCam_SetConfigSimple";
  constexpr uint32_t kConfigPage = 31;
  // A byte offset from the flash base, as QELTStm32BL_WriteFlash expects: 31 whole pages, 0 to 30,
  // lie before it.
  constexpr uint32_t kConfigOffset = kConfigPage * CSTM32BootloaderIF::kPageSize;
  // An image the page cannot hold is refused before the page is erased.
  if (pImage == nullptr || uiSize == 0 || uiSize > CSTM32BootloaderIF::kPageSize) {
    KVRXDebug_Write(QELT_LOG_ERROR, L"%s: ERROR: Failed writing %d config bytes\n", kName, uiSize);
    return -1;
  }
  uint32_t uiVersion = 0;
  int iChip = 0;
  if (QELTStm32BL_EnterBootLoader(iHandle, &uiVersion, &iChip) < 0) {
    KVRXDebug_Write(QELT_LOG_ERROR, L"%s: ERROR: Failed to enter STM32 Bootloader\n", kName);
    return -1;
  }
  // The erase comes only after the size check and a successful entry, so a refused image or a
  // failed entry leaves the page's old content in place.
  int iResult = QELTStm32BL_ErasePage(iHandle, static_cast<int>(kConfigPage));
  if (iResult < 0) {
    KVRXDebug_Write(QELT_LOG_ERROR, L"%s: ERROR: Failed erasing config flash page %d\n", kName, kConfigPage);
    return iResult;
  }
  iResult = QELTStm32BL_WriteFlash(iHandle, static_cast<int>(kConfigOffset), const_cast<uint8_t*>(pImage),
                                   static_cast<int>(uiSize));
  if (iResult < 0) {
    KVRXDebug_Write(QELT_LOG_ERROR, L"%s: ERROR: Failed writing %d config bytes\n", kName, uiSize);
    return iResult;
  }
  iResult = QELTStm32BL_ExitBootLoader(iHandle);
  // A failed Go makes the whole call fail although the image has already been written.
  if (iResult < 0) KVRXDebug_Write(QELT_LOG_ERROR, L"%s: ERROR: Failed to reboot the stm32\n", kName);
  return iResult;
}

}  // namespace qelt
