/*
 * Drives a host card through the host-card layer and hands out one shared, reference-counted
 * bridge per device path. Register, message and status calls check their arguments and the open
 * state, then go through IoControl, which holds the recursive device lock for the whole request
 * and maps the layer's result. dmaRead instead borrows the device pointer and waits without that
 * lock, so register traffic continues beside a long read. Opens are counted, and the last close
 * lets the card go. Results are also kept as a per-thread last error, from which GetErrorText
 * makes its text.
 */
#include "hostbridge/Chostbridge.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <functional>
#include <vector>

#include "ByteOrder.h"
#include "Clock.h"
#include "TextConv.h"
#include "hostbridge/ChostbridgeImpl.h"

namespace CHOSTBRIDGE {

namespace {

using kvrx::hostcard::IHostCardDevice;

constexpr uint32_t kInitDriverWord = 0;
// A register, message or status request never waits longer than this; only
// DMA reads wait for data.
constexpr uint32_t kRequestTimeoutMs = 10000;
// resetQSFP measures this from its last control write and tests it after a status read, so at
// least one read is made.
constexpr uint32_t kQsfpReadyLimitMs = 5000;
constexpr uint32_t kQsfpPollMs = 10;
// The delay register takes the caller's delay times this unit: 655 gives 0xFFDC0000, while 656
// would give 0x100400000 and wrap in 32 bits.
constexpr uint32_t kTrafficDelayUnit = 0x640000;
constexpr uint32_t kTrafficDelayLimit = 656;  // the first delay whose register value no longer fits

// Kept per thread, so that a failure on one thread cannot replace the last error or the text
// another thread is still reading. The pointers returned by GetErrorText and GetErrorTextW point
// in here, and the next call on the same thread overwrites what they show.
struct ThreadState {
  int iLastError = 0;
  int iLastCode = 0;  // the code whose text the buffers hold
  char text[128] = {};
  wchar_t textW[128] = {};
  wchar_t defaultPath[64] = {};
};
thread_local ThreadState t_State;

// Callers of resetQSFP pass the index of a row, not the register value: index 3 selects Far PCS
// and writes 4. Reordering the rows would change what existing callers get.
struct LoopbackMode {
  const char* pName;
  uint32_t uiValue;
};
constexpr LoopbackMode kLoopbackModes[] = {
    {"No Loopback", 0}, {"Near PCS", 1}, {"Near PMA", 2}, {"Far PCS", 4}, {"Far PMA", 6},
};

struct ErrorEntry {
  int iCode;
  const char* pText;
};
// GetErrorText scans the whole table without stopping, so of two rows with the same code the last
// would win. A positive code without a row takes its text from the host-card layer.
constexpr ErrorEntry kErrorTexts[] = {
    {HB_OK, "No error"},
    {HB_NULL_POINTER, "Null pointer"},
    {HB_INVALID_ADDRESS, "Invalid address"},
    {HB_INVALID_LENGTH, "Invalid length"},
    {HB_INVALID_COUNT, "Invalid count"},
    {HB_TIMEOUT, "Operation timed out"},
    {HB_READ_ONLY, "Register is read only"},
    {HB_WRITE_ONLY, "Register is write only"},
    {-11, "Invalid value for parameter 1"},
    {-12, "Invalid value for parameter 2"},
    {-13, "Invalid value for parameter 3"},
    {-14, "Invalid value for parameter 4"},
    {-15, "Invalid value for parameter 5"},
    {-16, "Invalid value for parameter 6"},
    {-17, "Invalid value for parameter 7"},
    {-18, "Invalid value for parameter 8"},
    {-19, "Invalid value for parameter 9"},
    {HB_NO_INTERFACE, "No PCIe interface found"},
    {HB_INVALID_HANDLE, "Invalid device handle"},
    {HB_NOT_OPEN, "PCIe interface is not open"},
    {HB_ALREADY_OPEN, "PCIe interface is already open"},
    {HB_BUSY, "PCIe interface is busy"},
    {HB_NO_BUFFER, "No memory buffer has been allocated"},
    {HB_BUFFER_TOO_SMALL, "Allocated memory buffer is too small"},
    {HB_NO_DATA, "No data was transferred"},
    {HB_DMA_TIMEOUT, "DMA transfer timed out"},
    {HB_INVALID_ALLOC_LENGTH, "Invalid memory allocation length"},
    {HB_ALREADY_ALLOCATED, "Memory has already been allocated"},
    {HB_FRAME_NOT_MULTIPLE_16, "Frame length must be multiple of 16 bytes"},
    {HB_NOT_READY, "Function is not ready to start"},
    {HB_NO_TRANSFER_PARAMS, "Data transfer parameters are not defined"},
    {HB_DISK_WRITE, "Cannot write to disk drive"},
    {HB_INVALID_PATH, "Invalid disk/file path"},
    {HB_DISK_SPACE, "Insufficient disk space"},
    {HB_DMA_FAILED, "DMA transfer failed"},
    {HB_DRIVER_ID, "Driver ID does not match library build"},
    {HB_DRIVER_VERSION, "Driver version does not match library build"},
    {HB_HW_ID, "PCIe HW ID does not match library build"},
    {HB_HW_VERSION, "PCIe HW version does not match library build"},
};

// A result of the host-card layer as this component reports it.
int MapLayerResult(int iResult) {
  using namespace kvrx::hostcard;
  if (iResult >= 0) return iResult;  // 0, or the operating system's code
  switch (iResult) {
    case kHostCardErrNotFound:
    case kHostCardErrNoDevice:
      return HB_NO_INTERFACE;
    case kHostCardErrBusy:
      return HB_BUSY;
    case kHostCardErrDmaTimeout:
      return HB_DMA_TIMEOUT;
    case kHostCardErrIncomplete:
      return HB_TIMEOUT;
    case kHostCardErrInvalidParam:
      return HB_INVALID_LENGTH;
    // Cancelled requests, bad handles and negative codes not listed above all end as
    // HB_INVALID_HANDLE; a new layer code needs its own case to be told apart.
    case kHostCardErrCancelled:
    case kHostCardErrInvalidHandle:
    default:
      return HB_INVALID_HANDLE;
  }
}

std::string Narrow(const std::wstring& text) { return kvrx::WideToUtf8(text); }

// One device request under the device lock (every request but a DMA read).
int IoControl(Chostbridge::Impl& impl, uint32_t uiCode, const void* pIn, uint32_t uiInSize, void* pOut,
              uint32_t uiOutSize, uint32_t* pTransferred) {
  uint32_t uiReturned = 0;
  int iResult;
  {
    std::lock_guard<std::recursive_mutex> lock(impl.deviceLock);
    // CheckOpen's answer may be out of date by now, because another thread can close in between.
    // The pointer is therefore tested again under the lock the request runs in.
    if (!impl.pDevice) return SetLastError(HB_INVALID_HANDLE);
    const int iLayer = impl.pDevice->Request(uiCode, pIn, uiInSize, pOut, uiOutSize, &uiReturned, kRequestTimeoutMs);
    // This only marks the card. The device stays open until its users close it, while open()
    // refuses to count new ones.
    if (iLayer == kvrx::hostcard::kHostCardErrNoDevice) impl.bCardGone = true;
    iResult = MapLayerResult(iLayer);
  }
  // The count is handed over on a failed request too, but not when no device is open, so callers
  // preset their variable to 0.
  if (pTransferred != nullptr) *pTransferred = uiReturned;
  if (iResult == HB_TIMEOUT) {
    impl.Log(LOG_WARNING, L"<-- ioControl: io timed out: %u mSec", kRequestTimeoutMs);
  } else if (iResult != 0) {
    impl.Log(LOG_ERROR, L"<-- ioControl: DeviceIoControl returned error(%d): %s. outBuf= %p, outSize= %d, code= 0x%x",
             iResult, GetErrorTextW(iResult), pOut, static_cast<int>(uiOutSize), uiCode);
  }
  return SetLastError(iResult);
}

// The card's FPGA version, as its driver information block gives it.
uint32_t FpgaVersion(Chostbridge::Impl& impl) {
  // The version reads 0 before the first successful open, because the preset block fills only the
  // driver fields. close() leaves the last card's block in place.
  std::lock_guard<std::recursive_mutex> lock(impl.deviceLock);
  return DriverInfoFpgaVersion(impl.info);
}

// The open check of every register, message and DMA operation.
bool CheckOpen(Chostbridge::Impl& impl, const wchar_t* pName) {
  bool bOpen;
  {
    std::lock_guard<std::recursive_mutex> lock(impl.deviceLock);
    bOpen = static_cast<bool>(impl.pDevice);
  }
  if (!bOpen) {
    impl.Log(LOG_ERROR, L"<-- %s PCIe interface is not connected", pName);
    // The last error is set here, so callers can return HB_NOT_OPEN directly. An open bridge
    // leaves it as it was.
    SetLastError(HB_NOT_OPEN);
  }
  return bOpen;
}

// The words of a register access as the trace lines show them: up to four,
// then how many more.
std::wstring WordList(const uint32_t* pWords, uint32_t uiCount, const wchar_t* pWordFormat, bool bAnd) {
  // Six words give four values followed by " and 2 more", or ", and 2 more" with bAnd set; exactly
  // four words get no tail.
  std::wstring text;
  wchar_t item[32];
  const uint32_t uiShown = std::min<uint32_t>(uiCount, 4);
  for (uint32_t i = 0; i < uiShown; ++i) {
    std::swprintf(item, 32, pWordFormat, pWords[i]);
    if (i > 0) text += L", ";
    text += item;
  }
  if (uiCount > 4) {
    std::swprintf(item, 32, bAnd ? L", and %u more" : L" and %u more", uiCount - 4);
    text += item;
  }
  return text;
}

}  // namespace

// Hands the code back, so that a caller can record and return it in one statement.
int SetLastError(int iResult) {
  t_State.iLastError = iResult;
  return iResult;
}

// The status block is kept as raw bytes and decoded at fixed offsets, lowest byte first: 32-bit
// fields at 16 and 20, 64-bit fields at 24 and 40. Bytes 01 02 00 00 read as 0x201.
uint32_t DmaStatusStatus(const DMA_STATUS& status) { return kvrx::LoadLE32(status.bytes + 16); }
uint32_t DmaStatusDescriptor(const DMA_STATUS& status) { return kvrx::LoadLE32(status.bytes + 20); }
uint64_t DmaStatusBytesTransferred(const DMA_STATUS& status) { return kvrx::LoadLE64(status.bytes + 24); }
uint64_t DmaStatusElapsedUs(const DMA_STATUS& status) { return kvrx::LoadLE64(status.bytes + 40); }

// The driver's id and version sit at offsets 0 and 4, the FPGA's at 16 and 20. PresetDriverInfo
// writes the first pair at the same offsets, so the two places must change together.
uint32_t DriverInfoDriverId(const DRV_INFO& info) { return kvrx::LoadLE32(info.bytes + 0); }
uint32_t DriverInfoDriverVersion(const DRV_INFO& info) { return kvrx::LoadLE32(info.bytes + 4); }
uint32_t DriverInfoFpgaId(const DRV_INFO& info) { return kvrx::LoadLE32(info.bytes + 16); }
uint32_t DriverInfoFpgaVersion(const DRV_INFO& info) { return kvrx::LoadLE32(info.bytes + 20); }

namespace {
// Leaves the FPGA fields at zero and fills in the library's own driver id and version, which is
// what copyDriverInfo gives until a card's block replaces it. open() comes back to this state when
// a card fails its checks.
void PresetDriverInfo(DRV_INFO& info) {
  std::memset(info.bytes, 0, sizeof(info.bytes));
  kvrx::StoreLE32(info.bytes + 0, kDriverId);
  kvrx::StoreLE32(info.bytes + 4, kLibraryDriverVersion);
}
}  // namespace

Chostbridge::Chostbridge() : m_pImpl(std::make_unique<Impl>()) {
  Impl& impl = *m_pImpl;
  impl.pLog = CLog::GetInstance();
  impl.Log(LOG_TRACE, L"--> Chostbridge()");
  PresetDriverInfo(impl.info);
  // Copying at most 63 characters leaves the zeroed last element as the terminator.
  std::wcsncpy(t_State.defaultPath, L"/dev/qorpcie", 63);
  impl.Log(LOG_TRACE, L"<-- Chostbridge() libVer=%S, drvVer=%S, drvPath=%S",
           Narrow(FormatVersionText(kLibraryVersion)).c_str(), Narrow(FormatVersionText(kLibraryDriverVersion)).c_str(),
           Narrow(t_State.defaultPath).c_str());
}

// Ends all opens at once, whatever the count. The order matters: take the pointer out, remove both
// listeners, cancel, let the device go, and only then wait for the DMA lock. Waiting before the
// cancel could last as long as the read's own timeout.
Chostbridge::~Chostbridge() {
  Impl& impl = *m_pImpl;
  SetLastError(HB_OK);
  std::shared_ptr<IHostCardDevice> pDevice;
  {
    std::lock_guard<std::recursive_mutex> lock(impl.deviceLock);
    impl.uiOpenCount = 0;
    pDevice = std::move(impl.pDevice);
    impl.openPath.clear();
  }
  if (pDevice) {
    pDevice->SetDmaArrivalListener(true, {});
    pDevice->SetDmaArrivalListener(false, {});
    pDevice->CancelRequests();
    pDevice.reset();
    impl.Log(LOG_TRACE, L"--- Chostbridge::DoClose(): Library really closed.");
  }
  // A DMA read still running on another thread ends with the cancel; wait for it.
  std::lock_guard<std::mutex> dmaLock(impl.dmaLock);
}

// The device lock is held from the first test to the count, so two threads opening together cannot
// both open the card; the checks' own requests take it again, which the recursive mutex allows.
// Opening the same path twice gives a count of 2: the first close() lowers it to 1 and the second
// closes the card.
int Chostbridge::open(const wchar_t* pDevicePath) {
  Impl& impl = *m_pImpl;
  const std::wstring path = pDevicePath != nullptr ? std::wstring(pDevicePath) : std::wstring();
  impl.Log(LOG_TRACE, L"--> Chostbridge::open(%s)", path.c_str());
  std::lock_guard<std::recursive_mutex> lock(impl.deviceLock);
  SetLastError(HB_OK);
  int iResult = HB_OK;
  if (pDevicePath == nullptr) return SetLastError(HB_NULL_POINTER);
  if (impl.pDevice) {
    // The mark is cleared only by a fresh open, so a card that has come back can be used once its
    // earlier users have all closed.
    if (impl.bCardGone) {
      // The card went away under its users: no new user is counted on it.
      impl.Log(LOG_ERROR, L"<-- Chostbridge::open: %s is no longer present", impl.openPath.c_str());
      return SetLastError(HB_NO_INTERFACE);
    }
    if (path != impl.openPath) {
      // Another card while one is open: one handle serves one card.
      impl.Log(LOG_ERROR, L"<-- Chostbridge::open: %s is already open, not %s", impl.openPath.c_str(), path.c_str());
      return SetLastError(HB_ALREADY_OPEN);
    }
    impl.Log(LOG_WARNING, L"    Chostbridge::open: device is already open)");
  } else {
    std::unique_ptr<IHostCardDevice> pOpened;
    iResult = MapLayerResult(kvrx::hostcard::GetHostCardBus().Open(path, &pOpened));
    if (iResult != HB_OK || !pOpened) {
      // Success without a device is treated as a failure, because the steps below use the pointer.
      if (iResult == HB_OK) iResult = HB_NO_INTERFACE;
      impl.Log(LOG_ERROR, L"<-- Chostbridge::open: CreateFile returned error %d: %s", iResult, GetErrorTextW(iResult));
      return SetLastError(iResult);
    }
    // Stored before the checks run, because DoOpenChecks sends its requests through impl.pDevice.
    impl.pDevice = std::move(pOpened);
    impl.openPath = path;
    impl.bCardGone = false;
    iResult = DoOpenChecks();
    if (iResult != HB_OK) {
      // A card that failed is closed again, so that the next open checks it anew.
      impl.pDevice->CancelRequests();
      impl.pDevice.reset();
      impl.openPath.clear();
      impl.uiOpenCount = 0;
      PresetDriverInfo(impl.info);
      return SetLastError(iResult);
    }
  }
  // Reached by a first open that passed its checks and by a repeated open of the same path; each
  // of them needs its own close().
  ++impl.uiOpenCount;
  impl.Log(LOG_TRACE, L"<-- Chostbridge::open");
  return SetLastError(HB_OK);
}

// Initialises the driver, reads its information block, then compares FPGA id, FPGA version, driver
// id and driver version in that order, so the first mismatch decides the code. It only reports the
// result; undoing the half-made open is left to open().
int Chostbridge::DoOpenChecks() {
  Impl& impl = *m_pImpl;
  const uint32_t uiInit = kInitDriverWord;
  int iResult = IoControl(impl, kvrx::hostcard::kRequestInitDriver, &uiInit, sizeof(uiInit), nullptr, 0, nullptr);
  if (iResult != HB_OK) {
    impl.Log(LOG_ERROR, L"<-- Chostbridge::open: initDriver ioctl returned error: %s", GetErrorTextW(iResult));
    return iResult;
  }
  // Receiving into a local block keeps the stored one unchanged when the request fails or comes
  // back short.
  DRV_INFO received{};
  uint32_t uiReturned = 0;
  iResult = IoControl(impl, kvrx::hostcard::kRequestGetDriverInfo, nullptr, 0, received.bytes, sizeof(received.bytes),
                      &uiReturned);
  if (iResult == HB_OK && uiReturned != sizeof(received.bytes)) iResult = HB_NO_DATA;  // a short block is no block
  if (iResult != HB_OK) {
    impl.Log(LOG_ERROR, L"<-- Chostbridge::open: getDriverInfo ioctl returned error: %s", GetErrorTextW(iResult));
    return iResult;
  }
  // Stored before the comparisons, so a card that fails them has already replaced the preset
  // block; open() puts the preset back.
  impl.info = received;
  const uint32_t uiFpgaId = DriverInfoFpgaId(received);
  const uint32_t uiFpgaVersion = DriverInfoFpgaVersion(received);
  const uint32_t uiDriverId = DriverInfoDriverId(received);
  const uint32_t uiDriverVersion = DriverInfoDriverVersion(received);
  if (uiFpgaId != kFpgaId) {
    impl.Log(LOG_ERROR, L"    Chostbridge::open: FPGA ID (%08x) does not match library build (%08x)", uiFpgaId,
             kFpgaId);
    return HB_HW_ID;
  }
  // The version's top four bits and its low byte do not count: 2.4.1.7
  // (0x2040107) compares as 0x20401, 1.4.0.0 as 0x10400.
  if (((uiFpgaVersion >> 8) & 0xFFFFFu) < kFpgaVersionLimit) {
    impl.Log(LOG_ERROR, L"    Chostbridge::open: FPGA version (%08x) is earlier than library minimum version (%08x)",
             uiFpgaVersion, kFpgaVersionMinimum);
    return HB_HW_VERSION;
  }
  if (uiDriverId != kDriverId) {
    impl.Log(LOG_ERROR, L"    Chostbridge::open: Driver ID (%08x) does not match library build (%08x)", uiDriverId,
             kDriverId);
    return HB_DRIVER_ID;
  }
  // Both ends of the driver range are accepted, whereas the FPGA version above has only a lower
  // bound.
  if (uiDriverVersion < kDriverVersionFirst || uiDriverVersion > kDriverVersionLast) {
    impl.Log(LOG_ERROR, L"    Chostbridge::open: Driver version (%08x) does not match library build (%08x)",
             uiDriverVersion, kLibraryDriverVersion);
    return HB_DRIVER_VERSION;
  }
  return HB_OK;
}

// Ends one open. While others are counted only the count drops, and with nothing open there is no
// device to release, so just the last error is reset.
void Chostbridge::close() {
  Impl& impl = *m_pImpl;
  std::shared_ptr<IHostCardDevice> pDevice;
  {
    std::lock_guard<std::recursive_mutex> lock(impl.deviceLock);
    impl.Log(LOG_TRACE, L"<-> Chostbridge::close()");
    SetLastError(HB_OK);
    if (impl.uiOpenCount > 1) {
      --impl.uiOpenCount;
      return;
    }
    impl.uiOpenCount = 0;
    // Requests that take the lock after this find no device and fail, while a DMA read already
    // running keeps its own reference.
    pDevice = std::move(impl.pDevice);
    impl.openPath.clear();
    if (pDevice) {
      pDevice->SetDmaArrivalListener(true, {});
      pDevice->SetDmaArrivalListener(false, {});
      pDevice->CancelRequests();  // a DMA read in flight ends now
    }
  }
  if (pDevice) {
    // The last holder (a DMA read ending on another thread, or this one) closes the open.
    pDevice.reset();
    impl.Log(LOG_TRACE, L"--- Chostbridge::DoClose(): Library really closed.");
  }
}

// Stays true after the card has vanished, until the last close(); isCardGone() tells that case.
bool Chostbridge::isOpen() const {
  std::lock_guard<std::recursive_mutex> lock(m_pImpl->deviceLock);
  return static_cast<bool>(m_pImpl->pDevice);
}

// Reads the flag without the device lock, so it does not wait behind a request that may hold that
// lock for up to kRequestTimeoutMs.
bool Chostbridge::isCardGone() const { return m_pImpl->bCardGone.load(); }

uint32_t Chostbridge::getOpenCount() const {
  std::lock_guard<std::recursive_mutex> lock(m_pImpl->deviceLock);
  return m_pImpl->uiOpenCount;
}

// Arguments are checked before the open state, so a null pointer on a closed bridge gives
// HB_NULL_POINTER. The words in pData count only when the result is HB_OK.
int Chostbridge::readRegister(uint32_t uiAddress, uint32_t* pData, uint32_t uiWords) {
  Impl& impl = *m_pImpl;
  if (pData == nullptr) {
    impl.Log(LOG_ERROR, L"<-> readRegister: null data pointer");
    return SetLastError(HB_NULL_POINTER);
  }
  if (uiWords < 1 || uiWords > kMaxRegisterWords) {
    impl.Log(LOG_ERROR, L"<-> readRegister: invalid length: %s", std::to_wstring(uiWords).c_str());
    return SetLastError(HB_INVALID_LENGTH);
  }
  if (!CheckOpen(impl, L"readRegister")) return HB_NOT_OPEN;
  impl.Log(LOG_TRACE_FIBRE, L"--> readRegister, addr=0x%04x, nwords=%u", uiAddress, uiWords);
  uint32_t uiReturned = 0;
  int iResult = IoControl(impl, kvrx::hostcard::kRequestReadRegister, &uiAddress, sizeof(uiAddress), pData, uiWords * 4,
                          &uiReturned);
  // The last error must be set again here, because IoControl has just recorded a success. A reply
  // of 4 bytes to a two-word read ends this way.
  if (iResult == HB_OK && uiReturned != uiWords * 4) iResult = SetLastError(HB_NO_DATA);  // every word, or none
  if (iResult != HB_OK) {
    impl.Log(LOG_ERROR, L"<-- readRegister: unable to read register 0x%04x : %s", uiAddress, GetErrorTextW(iResult));
    return iResult;
  }
  // The level is asked for first, so that the word text is built only when it will be logged.
  if (impl.Logs(LOG_TRACE_FIBRE)) {
    if (uiWords == 1) {
      impl.Log(LOG_TRACE_FIBRE, L"<--- readRegister: 0x%04x = 0x%08x", uiAddress, pData[0]);
    } else {
      impl.Log(LOG_TRACE_FIBRE, uiWords == 2 ? L"<--- readRegister: 0x%4x = %s" : L"<--- readRegister: 0x%04x = %s",
               uiAddress, WordList(pData, uiWords, L"0x%08x", false).c_str());
    }
    impl.Log(LOG_TRACE_FIBRE, L"--> readRegister, addr=0x%04x, val=0x%08x", uiAddress, pData[0]);
  }
  return HB_OK;
}

// A failed read gives 0, just like a register that holds 0. getLastError() tells them apart,
// because the read records its result either way.
uint32_t Chostbridge::readRegisterValue(uint32_t uiAddress) {
  uint32_t uiValue = 0;
  return readRegister(uiAddress, &uiValue, 1) == HB_OK ? uiValue : 0;
}

namespace {

// Register writes and reference-FIFO writes are one request shape: an address
// in, the words in the output buffer; only their name, code and bound differ.
int WriteWords(Chostbridge::Impl& impl, const wchar_t* pName, uint32_t uiCode, uint32_t uiAddress,
               const uint32_t* pData, uint32_t uiWords, uint32_t uiMaxWords) {
  if (pData == nullptr) {
    impl.Log(LOG_ERROR, L"<-> %s: null data pointer", pName);
    return SetLastError(HB_NULL_POINTER);
  }
  if (uiWords < 1 || uiWords > uiMaxWords) {
    impl.Log(LOG_ERROR, L"<-> %s: invalid length: %d", pName, static_cast<int>(uiWords));
    return SetLastError(HB_INVALID_LENGTH);
  }
  if (!CheckOpen(impl, pName)) return HB_NOT_OPEN;
  // Reading pData[0] needs the checks above: the pointer is not null and there is at least one
  // word.
  impl.Log(LOG_TRACE, L"--> %s, addr=0x%04x, val=0x%08x, nwords=%u", pName, uiAddress, pData[0], uiWords);
  // The driver takes the words to write in the request's output buffer.
  const int iResult =
      IoControl(impl, uiCode, &uiAddress, sizeof(uiAddress), const_cast<uint32_t*>(pData), uiWords * 4, nullptr);
  if (iResult != HB_OK) {
    impl.Log(LOG_ERROR, L"<-- %s: unable to write register 0x%04x : %s", pName, uiAddress, GetErrorTextW(iResult));
    return iResult;
  }
  if (impl.Logs(LOG_TRACE_FIBRE)) {
    impl.Log(LOG_TRACE_FIBRE, L"<-- %s: 0x%04x = %s", pName, uiAddress,
             WordList(pData, uiWords, L"%08x", false).c_str());
  }
  return HB_OK;
}

}  // namespace

int Chostbridge::writeRegister(uint32_t uiAddress, const uint32_t* pData, uint32_t uiWords) {
  return WriteWords(*m_pImpl, L"writeRegister", kvrx::hostcard::kRequestWriteRegister, uiAddress, pData, uiWords,
                    kMaxRegisterWords);
}

int Chostbridge::writeRegisterValue(uint32_t uiAddress, uint32_t uiValue) {
  return writeRegister(uiAddress, &uiValue, 1);
}

// 0xFFFFFFFF / 4 is 1073741823 words, or 4294967292 bytes, the largest whole-word length that fits
// the 32-bit byte count.
int Chostbridge::writeReferenceFifo(uint32_t uiPort, const uint32_t* pData, uint32_t uiWords) {
  // No limit of its own; the byte count of one request bounds it.
  return WriteWords(*m_pImpl, L"writeReferenceFifo", kvrx::hostcard::kRequestWriteReferenceFifo, uiPort, pData, uiWords,
                    0xFFFFFFFFu / 4);
}

int Chostbridge::sendMessage(const uint32_t* pMsg, uint32_t uiWords) {
  Impl& impl = *m_pImpl;
  // This trace comes before the null check, so it shows 0 in place of the first word of a null
  // message.
  impl.Log(LOG_TRACE_FIBRE, L"--> sendMessage *pMsg= 0x%x,nWords=%d", pMsg != nullptr ? pMsg[0] : 0u,
           static_cast<int>(uiWords));
  if (pMsg == nullptr) {
    impl.Log(LOG_ERROR, L"<-- sendMessage: Null message");
    return SetLastError(HB_NULL_POINTER);
  }
  if (uiWords < 1 || uiWords > kMaxMessageWords) {
    impl.Log(LOG_ERROR, L"<-- sendMessage: invalid length: %d words", static_cast<int>(uiWords));
    return SetLastError(HB_INVALID_LENGTH);
  }
  if (!CheckOpen(impl, L"sendMessage")) return HB_NOT_OPEN;
  // The message travels in the request's input buffer, unlike register writes, whose input is the
  // address.
  const int iResult = IoControl(impl, kvrx::hostcard::kRequestSendMessage, pMsg, uiWords * 4, nullptr, 0, nullptr);
  if (iResult != HB_OK) {
    impl.Log(LOG_ERROR, L"<-- sendMessage: unable to send message : %s", GetErrorTextW(iResult));
    return iResult;
  }
  if (impl.Logs(LOG_DEBUG)) {
    impl.Log(LOG_DEBUG, L"<-- sendMessage: %s", WordList(pMsg, uiWords, L"%08x", true).c_str());
  }
  return HB_OK;
}

// An empty answer is a success with a count of 0, so callers must look at *pWordCount as well as
// the result. Returned bytes are rounded down to whole words: 10 bytes give 2. A zero-length
// buffer is reported as HB_NULL_POINTER too.
int Chostbridge::getResponse(uint32_t* pBuffer, uint32_t uiMaxWords, uint32_t* pWordCount) {
  Impl& impl = *m_pImpl;
  impl.Log(LOG_TRACE_FIBRE, L"--> getResponse: maxWords = %d", static_cast<int>(uiMaxWords));
  if (pBuffer == nullptr || pWordCount == nullptr || uiMaxWords == 0) {
    impl.Log(LOG_ERROR, L"<-- getResponse: null pointer or empty buffer");
    return SetLastError(HB_NULL_POINTER);
  }
  *pWordCount = 0;
  // Larger counts would wrap in the multiplication below: 0x40000001 words would ask for 4 bytes.
  if (uiMaxWords > 0xFFFFFFFFu / 4) return SetLastError(HB_INVALID_LENGTH);
  if (!CheckOpen(impl, L"getResponse")) return HB_NOT_OPEN;
  uint32_t uiReturned = 0;
  const int iResult =
      IoControl(impl, kvrx::hostcard::kRequestGetResponse, nullptr, 0, pBuffer, uiMaxWords * 4, &uiReturned);
  if (iResult != HB_OK) {
    impl.Log(LOG_ERROR, L"<-- getResponse: unable to get message response : %s", GetErrorTextW(iResult));
    return iResult;
  }
  *pWordCount = std::min(uiReturned / 4, uiMaxWords);
  if (impl.Logs(LOG_DEBUG)) {
    if (*pWordCount == 0) {
      impl.Log(LOG_DEBUG, L"<-- getResponse: No data");
    } else {
      impl.Log(LOG_DEBUG, L"<-- getResponse: %s", WordList(pBuffer, *pWordCount, L"%08x", true).c_str());
    }
  }
  return HB_OK;
}

// HB_OK does not promise a full buffer. When the driver ends the read for taking too long, the
// result is still HB_OK, the last error is HB_DMA_TIMEOUT and *pTransferred tells what arrived,
// for example 1024 of 4096 bytes. Other failures of the request return HB_DMA_FAILED, and their
// mapped cause appears only in the log.
int Chostbridge::dmaRead(void* pBuffer, uint32_t uiBytes, uint32_t* pTransferred, uint32_t uiTimeoutMs) {
  Impl& impl = *m_pImpl;
  impl.Log(LOG_TRACE_FIBRE, L"--> dmaRead (blocking), addr=0x%p, nBytes=%d", pBuffer, static_cast<int>(uiBytes));
  if (pTransferred != nullptr) *pTransferred = 0;
  if (pBuffer == nullptr) {
    impl.Log(LOG_ERROR, L"dmaRead: null address");
    return SetLastError(HB_NULL_POINTER);
  }
  if (uiBytes < 1 || uiBytes > kMaxDmaBytes) {
    impl.Log(LOG_ERROR, L"dmaRead: invalid length: %d", static_cast<int>(uiBytes));
    return SetLastError(HB_INVALID_LENGTH);
  }
  if (!CheckOpen(impl, L"dmaRead")) return HB_NOT_OPEN;

  // One DMA read runs at a time, and a second caller waits here before its own timeout starts.
  // This lock is taken before the device lock; code that already holds the device lock must not
  // take it, because the reverse order could deadlock.
  std::lock_guard<std::mutex> dmaLock(impl.dmaLock);
  std::shared_ptr<IHostCardDevice> pDevice;
  {
    std::lock_guard<std::recursive_mutex> lock(impl.deviceLock);
    // The copied pointer keeps the device alive if close() runs during the read, and lets the read
    // wait without blocking other requests.
    pDevice = impl.pDevice;
  }
  // A close() may have come between the open check and this point, for instance while the call
  // waited for an earlier read.
  if (!pDevice) return SetLastError(HB_INVALID_HANDLE);
  uint32_t uiReturned = 0;
  const int iLayer =
      pDevice->Request(kvrx::hostcard::kRequestDmaRead, nullptr, 0, pBuffer, uiBytes, &uiReturned, uiTimeoutMs);
  if (iLayer == kvrx::hostcard::kHostCardErrNoDevice) impl.bCardGone = true;
  const int iResult = MapLayerResult(iLayer);
  // Keeps the reported count within the caller's buffer, whatever the layer returned.
  uiReturned = std::min(uiReturned, uiBytes);
  if (iResult == HB_OK) {
    if (pTransferred != nullptr) *pTransferred = uiReturned;
    impl.Log(LOG_TRACE_FIBRE, L"<-- dmaRead (blocking), bytes read = %d, iResult= %d", static_cast<int>(uiReturned), 0);
    return SetLastError(HB_OK);
  }
  if (iResult == HB_DMA_TIMEOUT) {
    // The driver ended a read that ran too long: what arrived is in the buffer,
    // and the DMA status counts it.
    uint32_t uiCount = uiReturned;
    DMA_STATUS status{};
    uint32_t uiStatusBytes = 0;
    // Keeps the status request in turn with those of IoControl. It goes to the borrowed pointer,
    // because a close() may have emptied impl.pDevice meanwhile.
    std::lock_guard<std::recursive_mutex> lock(impl.deviceLock);
    if (pDevice->Request(kvrx::hostcard::kRequestGetDmaStatus, nullptr, 0, status.bytes, sizeof(status.bytes),
                         &uiStatusBytes, kRequestTimeoutMs) == 0 &&
        uiStatusBytes == sizeof(status.bytes)) {
      // The 64-bit count is limited to uiBytes before the cast, so the narrowing loses nothing. If
      // the status request fails, the count from the read itself is used.
      uiCount = static_cast<uint32_t>(std::min<uint64_t>(DmaStatusBytesTransferred(status), uiBytes));
      impl.Log(LOG_WARNING, L"    dmaRead, bytes read = %d, timeout", static_cast<int>(uiCount));
    }
    if (pTransferred != nullptr) *pTransferred = uiCount;
    SetLastError(HB_DMA_TIMEOUT);
    return HB_OK;
  }
  if (pTransferred != nullptr) *pTransferred = uiReturned;
  impl.Log(LOG_ERROR, L"<-- dmaRead (blocking), bytes read = %d, error: %s", static_cast<int>(uiReturned),
           GetErrorTextW(iResult));
  return SetLastError(HB_DMA_FAILED);
}

int Chostbridge::getDmaStatus(DMA_STATUS* pStatus) {
  Impl& impl = *m_pImpl;
  impl.Log(LOG_TRACE_FIBRE, L"--> getDmaStatus");
  if (pStatus == nullptr) {
    impl.Log(LOG_ERROR, L"<-- getDmaStatus, NULL pointer");
    return SetLastError(HB_NULL_POINTER);
  }
  if (!CheckOpen(impl, L"getDmaStatus")) return HB_NOT_OPEN;
  uint32_t uiReturned = 0;
  int iResult = IoControl(impl, kvrx::hostcard::kRequestGetDmaStatus, nullptr, 0, pStatus->bytes,
                          sizeof(pStatus->bytes), &uiReturned);
  // The fields are decoded at fixed offsets, so a block that came back short is reported as no
  // data.
  if (iResult == HB_OK && uiReturned != sizeof(pStatus->bytes)) iResult = SetLastError(HB_NO_DATA);
  if (iResult != HB_OK) {
    impl.Log(LOG_ERROR, L"<-- getDmaStatus, unable to get status, error: %s", GetErrorTextW(iResult));
    return iResult;
  }
  impl.Log(LOG_TRACE_FIBRE, L"<-- getDmaStatus status=0x%08x, desc=0x%08x, data=0x%08llx, usec=0x%08llx",
           DmaStatusStatus(*pStatus), DmaStatusDescriptor(*pStatus),
           static_cast<unsigned long long>(DmaStatusBytesTransferred(*pStatus)),
           static_cast<unsigned long long>(DmaStatusElapsedUs(*pStatus)));
  return HB_OK;
}

// Takes the pointer under the lock but asks the device outside it. A result of 0 also stands for
// no open device.
size_t Chostbridge::dmaBytesWaiting(bool bTop) {
  std::shared_ptr<IHostCardDevice> pDevice;
  {
    std::lock_guard<std::recursive_mutex> lock(m_pImpl->deviceLock);
    pDevice = m_pImpl->pDevice;
  }
  return pDevice ? pDevice->DmaBytesWaiting(bTop) : 0;
}

// The listener is held by the open device. With none open it is dropped, and after a full close it
// must be set again, because close() clears the listeners of both channels.
void Chostbridge::setDmaArrivalListener(bool bTop, std::function<void()> listener) {
  std::lock_guard<std::recursive_mutex> lock(m_pImpl->deviceLock);
  if (m_pImpl->pDevice) m_pImpl->pDevice->SetDmaArrivalListener(bTop, std::move(listener));
}

// Stops the traffic generator, pulses the chosen reset bits, optionally pulses the soft reset,
// then polls until the ready bits are all set. With image, data and loopback index 3 the control
// register receives 0, 0x64 and 0x04; a soft reset adds 0x14 and 0x04. The loopback bits stay set
// after the pulses.
int Chostbridge::resetQSFP(bool bSoft, bool bImage, bool bData, uint32_t uiLoopback) {
  Impl& impl = *m_pImpl;
  impl.Log(LOG_TRACE, L"--> resetQSFP, soft=%u, image=%u, data=%u, loopback=%u", bSoft ? 1u : 0u, bImage ? 1u : 0u,
           bData ? 1u : 0u, uiLoopback);
  if (!CheckOpen(impl, L"resetQSFP")) return HB_NOT_OPEN;
  if (uiLoopback >= std::size(kLoopbackModes)) return SetLastError(HB_INVALID_PARAM4);
  const LoopbackMode& mode = kLoopbackModes[uiLoopback];
  impl.Log(LOG_INFO, L"    resetQSFP, setting loopback mode to %S", mode.pName);
  const uint32_t uiL = mode.uiValue;
  impl.Log(LOG_TRACE, L"    resetQSFP, stopping traffic generator");
  // The generator is stopped before the control register is touched; if that fails, no reset bit
  // is written.
  int iResult = startTrafficGenFibre(false, 0, 0, 0, 0, false);
  if (iResult == HB_OK) {
    impl.Log(LOG_TRACE, L"    resetQSFP, resetting QSFP control");
    iResult = writeRegisterValue(kRegQsfpControl, 0);
    if (iResult == HB_OK) {
      iResult = writeRegisterValue(kRegQsfpControl, (bImage ? 0x20u : 0u) | (bData ? 0x40u : 0u) | uiL);
    }
    if (iResult == HB_OK) iResult = writeRegisterValue(kRegQsfpControl, uiL);
  }
  if (iResult == HB_OK && bSoft) {
    impl.Log(LOG_TRACE, L"    resetQSFP, Soft Reset....");
    iResult = writeRegisterValue(kRegQsfpControl, uiL | 0x10u);
    if (iResult == HB_OK) iResult = writeRegisterValue(kRegQsfpControl, uiL);
  }
  if (iResult != HB_OK) {
    impl.Log(LOG_ERROR, L"<-- resetQSFP, writeRegister returned error: %s", GetErrorTextW(iResult));
    return SetLastError(iResult);
  }
  const uint64_t uiStart = kvrx::Clock().NowMs();
  uint32_t uiStatus = 0;
  for (;;) {
    iResult = readRegister(kRegQsfpControl, &uiStatus, 1);
    // Taken after the read, so time spent in the request counts towards the limit. A card found
    // ready is accepted even when the limit has passed, because readiness is tested first.
    const uint64_t uiElapsed = kvrx::Clock().NowMs() - uiStart;
    if (iResult != HB_OK) {
      impl.Log(LOG_ERROR, L"<-- resetQSFP, readRegister returned error: %s", GetErrorTextW(iResult));
      return SetLastError(iResult);
    }
    if ((uiStatus & kQsfpReadyBits) == kQsfpReadyBits) {
      impl.Log(LOG_TRACE, L"<-- resetQSFP, qorpcie interface ready in %d mSec, status: 0x%08x",
               static_cast<int>(uiElapsed), uiStatus);
      return SetLastError(HB_OK);
    }
    if (uiElapsed >= kQsfpReadyLimitMs) {
      impl.Log(LOG_ERROR, L"<-- resetQSFP, qorpcie interface not ready after %d mSec, status: 0x%08x",
               static_cast<int>(uiElapsed), uiStatus);
      return SetLastError(HB_TIMEOUT);
    }
    // The pause between polls leaves the device lock free for requests from other threads.
    kvrx::Clock().SleepMs(kQsfpPollMs);
  }
}

// Both marks share one register, the high one in the upper 16 bits: high 0x1234 and low 0x56 write
// 0x12340056. Bits above the sixteenth are lost from either value.
int Chostbridge::setWaterMarks(uint32_t uiHigh, uint32_t uiLow) {
  Impl& impl = *m_pImpl;
  static constexpr const wchar_t* kName = L"CHOSTBRIDGE::Chostbridge::setWaterMarks";
  impl.Log(LOG_TRACE, L"%s: ENTERED: uiHigh= 0x%x, uiLow= 0x%x\n", kName, uiHigh, uiLow);
  const int iResult = writeRegisterValue(kRegWaterMarks, (uiHigh << 16) | (uiLow & 0xFFFFu));
  impl.Log(LOG_TRACE, L"%s: LEAVING: s_LastError= %d\n", kName, getLastError());
  return SetLastError(iResult);
}

// With bEnable false the control register gets 2 and then 0, and the other arguments are not used.
// resetQSFP relies on that form to stop the generator.
int Chostbridge::startTrafficGenFibre(bool bEnable, uint32_t uiMode, uint32_t uiFrames, uint32_t uiDelay,
                                      uint32_t uiStart, bool bFlag) {
  Impl& impl = *m_pImpl;
  impl.Log(LOG_TRACE, L"--> startTrafficGenFibre en=%u, n=%u, dly=%u, start=%u", bEnable ? 1u : 0u, uiFrames, uiDelay,
           uiStart);
  impl.Log(LOG_TRACE, L"    startTrafficGenFibre, Resetting traffic generator...");
  // This write comes before the delay is judged, so a refused delay has still reset the generator.
  int iResult = writeRegisterValue(kRegTrafficControl, 2);
  if (iResult != HB_OK) return SetLastError(iResult);
  if (!bEnable) {
    iResult = writeRegisterValue(kRegTrafficControl, 0);
  } else if (uiDelay >= kTrafficDelayLimit) {
    impl.Log(LOG_ERROR, L"startTrafficGenFibre, invalid frame DELAY: %u", uiDelay);
    iResult = HB_INVALID_PARAM4;
  } else {
    // The settings go in before the control word, and each write runs only if the one before it
    // succeeded, so a failure never reaches the start bit.
    iResult = writeRegisterValue(kRegTrafficStart, uiStart);
    if (iResult == HB_OK) iResult = writeRegisterValue(kRegTrafficFrameCount, uiFrames);
    if (iResult == HB_OK) iResult = writeRegisterValue(kRegTrafficDelay, uiDelay * kTrafficDelayUnit);
    if (iResult == HB_OK) {
      uint32_t uiOptions = 0;
      iResult = readRegister(kRegTrafficOptions, &uiOptions, 1);
      if (iResult == HB_OK) {
        // Bit 2 follows whether a mode is given; the other option bits are written back as they
        // were read.
        uiOptions = uiMode != 0 ? (uiOptions | 0x4u) : (uiOptions & ~0x4u);
        iResult = writeRegisterValue(kRegTrafficOptions, uiOptions);
      }
    }
    // The mode goes into bits 3 to 10 and the flag into bit 2. Mode 2 with the flag gives 0x14,
    // which is written first without and then with bit 0, so 0x15 starts the generator.
    const uint32_t uiControl = ((uiMode << 3) & 0x7FFu) | (bFlag ? 4u : 0u);
    if (iResult == HB_OK) iResult = writeRegisterValue(kRegTrafficControl, uiControl);
    if (iResult == HB_OK) iResult = writeRegisterValue(kRegTrafficControl, uiControl | 1u);
  }
  if (iResult != HB_OK) {
    impl.Log(LOG_ERROR, L"<-- startTrafficGenFibre: writeRegister returned error: %s", GetErrorTextW(iResult));
    return SetLastError(iResult);
  }
  impl.Log(LOG_TRACE, L"<-- startTrafficGenFibre");
  return SetLastError(HB_OK);
}

int Chostbridge::setActiveChannel(bool bTop) {
  Impl& impl = *m_pImpl;
  // A version below the limit has no channel to select, so the call succeeds without touching the
  // card.
  if (FpgaVersion(impl) < kFpgaFirstTwoChannels) return SetLastError(HB_OK);
  // One read-modify-write of the card's channel bit.
  std::lock_guard<std::recursive_mutex> lock(impl.deviceLock);
  // Both register calls take the device lock again. Holding it around the pair keeps another
  // thread's request from changing the register between the read and the write.
  uint32_t uiValue = 0;
  int iResult = readRegister(kRegChannelStatus, &uiValue, 1);
  if (iResult != HB_OK) return iResult;
  const uint32_t uiNew = bTop ? (uiValue | kChannelTopActive) : (uiValue & ~kChannelTopActive);
  // The wanted channel is already selected, so the write is saved.
  if (uiNew == uiValue) return SetLastError(HB_OK);
  impl.Log(LOG_DEBUG, L"%s: Selecting %ls channel with 0x%08x", L"CHOSTBRIDGE::Chostbridge::setActiveChannel",
           bTop ? L"TOP" : L"BOTTOM", uiNew);
  iResult = writeRegisterValue(kRegChannelStatus, uiNew);
  return SetLastError(iResult);
}

// Gives 1 for TOP and 0 for BOTTOM; when the register cannot be read, the result code of that read
// is returned instead.
int Chostbridge::getActiveChannel() {
  if (FpgaVersion(*m_pImpl) < kFpgaFirstTwoChannels) {
    SetLastError(HB_OK);
    return 1;  // one channel: always TOP
  }
  uint32_t uiValue = 0;
  const int iResult = readRegister(kRegChannelStatus, &uiValue, 1);
  if (iResult != HB_OK) return iResult;
  return (uiValue & kChannelTopActive) != 0 ? 1 : 0;
}

// One-channel cards need all five bits of 0xF80000. On others each channel needs its six lane bits
// and counts only if uiStatus selects it: 0x100 for top, 0x1 for bottom. With uiStatus 0x1 and a
// register of 0x3F00 the answer is false, because only the top lanes are up. A failed read gives
// false.
bool Chostbridge::getLanesUp(uint32_t uiStatus, uint32_t* pRegValue) {
  uint32_t uiValue = 0;
  bool bUp = false;
  if (FpgaVersion(*m_pImpl) < kFpgaFirstTwoChannels) {
    if (readRegister(kRegQsfpControl, &uiValue, 1) == HB_OK) bUp = (uiValue & 0xF80000u) == 0xF80000u;
  } else if (readRegister(kRegChannelStatus, &uiValue, 1) == HB_OK) {
    const bool bTop = (uiStatus & 0x100u) != 0 && (uiValue & 0x3F00u) == 0x3F00u;
    const bool bBottom = (uiStatus & 0x1u) != 0 && (uiValue & 0x3Fu) == 0x3Fu;
    bUp = bTop || bBottom;
  }
  if (pRegValue != nullptr) *pRegValue = uiValue;
  return bUp;
}

// Both words are cleared first, so on a one-channel card *pStatus1 stays 0 although the result is
// HB_OK.
int Chostbridge::getHostStatus(uint32_t* pStatus0, uint32_t* pStatus1) {
  if (pStatus0 == nullptr || pStatus1 == nullptr) return SetLastError(HB_NULL_POINTER);
  *pStatus0 = 0;
  *pStatus1 = 0;
  int iResult = readRegister(kRegQsfpControl, pStatus0, 1);
  if (iResult == HB_OK && FpgaVersion(*m_pImpl) >= kFpgaFirstTwoChannels) {
    iResult = readRegister(kRegChannelStatus, pStatus1, 1);
  }
  return iResult;
}

// The FPGA version comes from the stored block and costs no request. The second word is read from
// the card, and is 0 both for versions that lack it and when the read fails. Either pointer may be
// null.
void Chostbridge::getVersions(uint32_t* pFpgaVersion, uint32_t* pSecondWord) {
  const uint32_t uiFpga = FpgaVersion(*m_pImpl);
  if (pFpgaVersion != nullptr) *pFpgaVersion = uiFpga;
  if (pSecondWord != nullptr)
    *pSecondWord = uiFpga > kFpgaLastWithoutSecondWord ? readRegisterValue(kRegSecondVersion) : 0;
}

void Chostbridge::copyDriverInfo(DRV_INFO* pInfo) {
  if (pInfo == nullptr) return;
  // open() replaces the block under this lock, so the copy cannot mix two cards' data.
  std::lock_guard<std::recursive_mutex> lock(m_pImpl->deviceLock);
  *pInfo = m_pImpl->info;
}

int Chostbridge::getLastError() { return t_State.iLastError; }

namespace {
// One bridge per card, keyed by the card's device path: each card keeps its
// own handle, open count, driver block and flash selection, so that cameras
// on several cards are open at once. The empty path is the bridge of a
// process without cards.
struct SharedEntry {
  std::wstring path;
  Chostbridge* pBridge;
  // Counts takes not yet released, and is separate from the bridge's open count: when it reaches 0
  // the bridge is deleted, which closes the card even if opens remain.
  uint32_t uiReferences;
};
std::mutex g_InstanceLock;  // constant-initialised: usable before any constructor runs
// Created by the first TakeInstance and never freed, so it is still there for a release made while
// static objects are being destroyed.
std::vector<SharedEntry>* g_pInstances = nullptr;

// A failed enumeration and an empty list both give the empty path, so the caller still gets a
// bridge, though one without a card.
std::wstring FirstCardPath() {
  std::vector<std::wstring> paths;
  if (kvrx::hostcard::GetHostCardBus().Enumerate(&paths) < 0 || paths.empty()) return std::wstring();
  return paths.front();
}

// Search and creation happen under one lock, so two threads asking for the same new path get the
// same bridge. Each take needs one release.
Chostbridge* TakeInstance(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(g_InstanceLock);
  if (g_pInstances == nullptr) g_pInstances = new std::vector<SharedEntry>();
  for (SharedEntry& entry : *g_pInstances) {
    if (entry.path == path) {
      ++entry.uiReferences;
      return entry.pBridge;
    }
  }
  g_pInstances->push_back({path, new Chostbridge(), 1});
  return g_pInstances->back().pBridge;
}

// Takes one reference from the first entry that matches; without a match nothing happens.
void DropInstance(const std::function<bool(const SharedEntry&)>& match) {
  Chostbridge* pGone = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_InstanceLock);
    if (g_pInstances == nullptr) return;
    for (auto it = g_pInstances->begin(); it != g_pInstances->end(); ++it) {
      if (!match(*it)) continue;
      if (--it->uiReferences == 0) {
        pGone = it->pBridge;
        g_pInstances->erase(it);
      }
      // The loop must end here, because the erase has made the iterator invalid.
      break;
    }
  }
  // Deleted outside the lock, because the destructor may wait for a DMA read to end and would hold
  // up threads asking for other cards' bridges.
  delete pGone;
}
}  // namespace

Chostbridge* GetSharedInstance() { return TakeInstance(FirstCardPath()); }

// A null path selects the bridge with the empty path, not the first card's.
Chostbridge* GetSharedInstance(const wchar_t* pDevicePath) {
  return TakeInstance(pDevicePath != nullptr ? std::wstring(pDevicePath) : std::wstring());
}

void ReleaseSharedInstance() {
  const std::wstring path = FirstCardPath();
  DropInstance([&](const SharedEntry& entry) { return entry.path == path; });
}

// Matches on the pointer, so it serves bridges from both forms of GetSharedInstance without asking
// the bus for its cards.
void ReleaseSharedInstance(Chostbridge* pBridge) {
  if (pBridge == nullptr) return;
  DropInstance([&](const SharedEntry& entry) { return entry.pBridge == pBridge; });
}

// Looks in the table first, then asks the host-card layer about positive codes, and otherwise
// prints the number, as in "ERROR(-n)". HB_LAST_ERROR stands for the calling thread's last error,
// which this call leaves unchanged. Longer texts are cut to 127 characters.
const char* GetErrorText(int iCode) {
  ThreadState& state = t_State;
  if (iCode == HB_LAST_ERROR) iCode = state.iLastError;
  state.iLastCode = iCode;
  const char* pText = nullptr;
  for (const ErrorEntry& entry : kErrorTexts) {
    if (entry.iCode == iCode) pText = entry.pText;
  }
  if (pText == nullptr && iCode > 0) pText = kvrx::hostcard::HostCardErrorText(iCode);
  if (pText != nullptr) {
    std::snprintf(state.text, sizeof(state.text), "%s", pText);
    // Trailing line breaks are removed, so the text can stand inside a log line.
    size_t length = std::strlen(state.text);
    while (length > 0 && (state.text[length - 1] == '\n' || state.text[length - 1] == '\r')) state.text[--length] = 0;
  } else {
    std::snprintf(state.text, sizeof(state.text), "ERROR(%d)", iCode);
  }
  // The wide copy is refreshed on each call, because GetErrorTextW returns that buffer.
  kvrx::Utf8ToWide(state.text, state.textW, std::size(state.textW));
  return state.text;
}

// The call fills both buffers, so it also replaces the text an earlier GetErrorText pointer on
// this thread shows. Copy the text if it must outlive the next call.
const wchar_t* GetErrorTextW(int iCode) {
  GetErrorText(iCode);
  return t_State.textW;
}

std::wstring FormatVersionText(uint32_t uiVersion) {
  wchar_t text[20];
  std::swprintf(text, std::size(text), L"%u.%u.%u.%u", (uiVersion >> 24) & 0xFFu, (uiVersion >> 16) & 0xFFu,
                (uiVersion >> 8) & 0xFFu, uiVersion & 0xFFu);
  return text;
}

}  // namespace CHOSTBRIDGE
