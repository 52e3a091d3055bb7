/*
 * Talks to one camera through the bridge of the fibre host card it is plugged into, and also gives
 * access to the card's own registers and flashes. Opening a device moves the transport to that
 * card's bridge, checks the lanes, enters the camera in the process-wide open list and installs a
 * listener for arriving data. Commands then go through the mailbox and frames through DMA. On a
 * two-channel card both cameras share one channel selection, so an exchange holds the card's lock,
 * selects its own channel and only then touches the mailbox or the DMA. Bridge errors leave here
 * as negative numbers, because callers read 0 and above as success.
 */
#include "CFibreInterfaceBase.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "CFibreOpenList.h"
#include "CStreamBuffer.h"
#include "Clock.h"
#include "Log.h"
#include "OSHelpers.h"
#include "OSWaitObject.h"
#include "PixelGeneratorConfig.h"
#include "TextConv.h"
#include "hostbridge/Chostbridge.h"

namespace {

// Both masks are tested against REG_CHANNEL on a two-channel card: the top channel uses bits 8-13,
// the bottom one bits 0-5, and all six bits of a channel must be set for it to count as up.
constexpr uint32_t kTopLanes = 0x3F00;
constexpr uint32_t kBottomLanes = 0x3F;
constexpr uint32_t kQsfpLanesUp = 0xF80000;  // bits 19-23
constexpr uint32_t kDataChannelDown = 0x2C0;
constexpr uint32_t kDataChannelUp = 0x200;
constexpr uint32_t kWaterMarkHigh = 0x3800;
constexpr uint32_t kWaterMarkLow = 0x3000;
// The address and the sector below must name the same place: PCIESetHostSerialNumbers erases the
// sector and then programs at the address.
constexpr uint32_t kFlashTextAddress = 0xFF0000;
constexpr uint32_t kFlashTextSector = 255;
constexpr uint32_t kFlashTextBytes = 32;
// One less than kFlashTextBytes, so that the zero end mark still fits in the 32 bytes that are
// read back.
constexpr uint32_t kFlashTextMaxChars = 31;
constexpr uint32_t kIspDeviceCount = 2;
// Applied to twice the pixel count in PCIESetHardwareReferenceFrames, which comes down to a pixel
// count that is a multiple of 32.
constexpr uint32_t kRefPixelBytesMultiple = 64;
// A reference status up to and including this value counts as drained, which means its upper 16
// bits are all clear.
constexpr uint32_t kRefFifoEmpty = 0xFFFF;
constexpr uint32_t kLowByte = 0xFF;
constexpr uint32_t kDrainPieceBytes = 64 * 1024;
constexpr uint32_t kDrainPieceMs = 1;
// A drain gives up after this much: a camera still sending is not waited out.
constexpr uint32_t kDrainMaxMs = 200;

// The card's lock, kept by the card's bridge and shared by its cameras' transports.
using CardHold = std::lock_guard<CHOSTBRIDGE::CardLock>;

// A failed device request reports the system's code, a positive number; the
// callers of the transport read 0 and above as success.
int Failure(int iResult) { return iResult > 0 ? -iResult : iResult; }

// The response flag alone is not enough: a status that shows the flag with a word count of zero
// has nothing to fetch and counts as no response.
bool ResponseWaiting(uint32_t uiStatus) {
  return (uiStatus & CFibreInterfaceBase::MAILBOX_RESPONSE) != 0 &&
         (uiStatus & CFibreInterfaceBase::MAILBOX_WORD_COUNT) != 0;
}

// Time since uiStart in the ticks of GetTicks, compared throughout with the limits in
// milliseconds.
uint64_t Elapsed(uint64_t uiStart) { return TickDifference(uiStart, GetTicks()); }

// Holds the ISP lock and gives the card back the flash selection it had.
class IspSelection {
 public:
  // The members are initialized in the order they are declared, so the lock is already held when
  // the current selection is read. Reading it first could save a selection that another thread is
  // about to change back.
  explicit IspSelection(CHOSTBRIDGE::Chostbridge& bridge)
      : m_Bridge(bridge), m_Lock(bridge.ispLock()), m_uiDevice(bridge.getISPDevice()) {}
  // The body runs before the members are destroyed, so the old selection is restored while the
  // lock is still held.
  ~IspSelection() { m_Bridge.setISPDevice(m_uiDevice); }
  IspSelection(const IspSelection&) = delete;
  IspSelection& operator=(const IspSelection&) = delete;

 private:
  CHOSTBRIDGE::Chostbridge& m_Bridge;
  std::lock_guard<std::recursive_mutex> m_Lock;
  uint32_t m_uiDevice;
};

}  // namespace

CFibreInterfaceBase::CFibreInterfaceBase() : m_pHostBridge(CHOSTBRIDGE::GetSharedInstance()) {}

// The close comes first because it removes the listener and closes the card through the bridge,
// which is given up only afterwards.
CFibreInterfaceBase::~CFibreInterfaceBase() {
  DoCloseCard();
  CHOSTBRIDGE::ReleaseSharedInstance(m_pHostBridge);
}

// The new bridge is obtained before the old one is released, so a failed lookup returns false with
// m_pHostBridge still pointing at the previous bridge.
bool CFibreInterfaceBase::DoUseCard(const wchar_t* pDevicePath) {
  // Every card has a bridge of its own: a transport moves to the bridge of
  // the card it opens (it holds no card while it moves).
  CHOSTBRIDGE::Chostbridge* pBridge = CHOSTBRIDGE::GetSharedInstance(pDevicePath);
  if (pBridge == nullptr) return false;
  CHOSTBRIDGE::ReleaseSharedInstance(m_pHostBridge);
  m_pHostBridge = pBridge;
  return true;
}

// ---- Open and close -------------------------------------------------------------

bool CFibreInterfaceBase::DoGetLanesUp(uint32_t uiChannelStatus, uint32_t* pRegister) {
  // A single-channel card needs all five QSFP bits and ignores uiChannelStatus. A two-channel card
  // needs the lanes of a channel that uiChannelStatus names: a register value of 0x3F00 is up for
  // a top-channel record, but not for a bottom one, since 0x3F00 & 0x3F is 0. pRegister, when
  // given, receives the register value for the caller's log even when the answer is false.
  uint32_t uiValue = 0;
  if (!IsTwoChannelCard()) {
    const int rc = m_pHostBridge->readRegister(REG_QSFP, &uiValue, 1);
    if (pRegister != nullptr) *pRegister = uiValue;
    return rc == 0 && (uiValue & kQsfpLanesUp) == kQsfpLanesUp;
  }
  const int rc = m_pHostBridge->readRegister(REG_CHANNEL, &uiValue, 1);
  if (pRegister != nullptr) *pRegister = uiValue;
  if (rc != 0) return false;
  if ((uiChannelStatus & CHANNEL_TOP_PRESENT) != 0 && (uiValue & kTopLanes) == kTopLanes) return true;
  return (uiChannelStatus & CHANNEL_BOTTOM_PRESENT) != 0 && (uiValue & kBottomLanes) == kBottomLanes;
}

// Takes the link down and up again, waiting for each state in turn. The wait for all five lane
// bits to clear is needed because the second loop would otherwise accept lanes that had not
// dropped yet. A value with only some bits set, such as 0x080000, counts as neither down nor up.
bool CFibreInterfaceBase::DoResetDataChannel() {
  static const wchar_t* const kName = L"CFibreInterfaceBase::ResetDataChannel";
  m_pHostBridge->writeRegisterValue(REG_MAILBOX, kDataChannelDown);
  uint64_t uiStart = GetTicks();
  uint32_t uiStatus = 0;
  for (uint32_t uiTurn = 0;; ++uiTurn) {
    if (m_pHostBridge->readRegister(REG_QSFP, &uiStatus, 1) != 0) {
      m_pLog->log(LOG_ERROR, L"%s (down): ERROR reading register %d\n", kName, static_cast<int>(REG_QSFP));
    } else if ((uiStatus & kQsfpLanesUp) == 0) {
      break;
    }
    // The time is checked after the read, so the register is looked at at least once, and a failed
    // read is retried until the limit just like lanes that are still up.
    if (Elapsed(uiStart) >= DATA_CHANNEL_DOWN_MS) {
      m_pLog->log(LOG_ERROR, L"%s: Unable to bring interface down: uiStatusVal= 0x%x\n", kName, uiStatus);
      return false;
    }
    kvrx::PollPause(uiTurn);
  }
  m_pHostBridge->writeRegisterValue(REG_MAILBOX, kDataChannelUp);
  uiStart = GetTicks();
  for (uint32_t uiTurn = 0;; ++uiTurn) {
    // The channel status of 0 does no harm: DoOpenDevice resets only cards that are not
    // two-channel, and for those DoGetLanesUp does not look at it.
    if (DoGetLanesUp(0, &uiStatus)) {
      m_pLog->log(LOG_TRACE, L"%s: interface back up in %llu msecs\n", kName,
                  static_cast<unsigned long long>(Elapsed(uiStart)));
      return true;
    }
    if (Elapsed(uiStart) >= DATA_CHANNEL_UP_MS) {
      m_pLog->log(LOG_ERROR, L"%s: Unable to bring interface back up: uiStatusVal= 0x%x\n", kName, uiStatus);
      return false;
    }
    kvrx::PollPause(uiTurn);
  }
}

// Opens the card for one record and leaves it ready for exchanges. Every failure after the bridge
// was opened goes through DoCloseCard, so false means that no card is held. Entering the camera in
// the open list is left to OpenNewDevice.
bool CFibreInterfaceBase::DoOpenDevice(const device_info_t& info, bool bLanesCheck) {
  static const wchar_t* const kName = L"CFibreInterfaceBase::DoOpenDevice";
  if (m_pHostBridge == nullptr) return false;
  // The record may come from outside: its path is read only up to its end.
  constexpr size_t kPathChars = sizeof(info.cDevicePath) / sizeof(wchar_t);
  wchar_t path[kPathChars];
  std::wcsncpy(path, info.cDevicePath, kPathChars - 1);
  path[kPathChars - 1] = L'\0';
  if (!DoUseCard(path) || m_pHostBridge->open(path) != 0) {
    m_pLog->log(LOG_ERROR, L"%s: ERROR opening Fibre device.\n", kName);
    return false;
  }
  // Set as soon as the bridge is open, because DoCloseCard closes the bridge only when this flag
  // is set and the checks below rely on it to undo the open.
  m_bCardOpen = true;
  uint32_t uiSecond = 0;
  // The version and the channel must be known before the steps below: the version decides how the
  // card is set up, and DoSelectChannel selects by m_bTopChannel.
  m_pHostBridge->getVersions(&m_uiFpgaVersion, &uiSecond);
  m_DeviceInfo = info;
  m_bTopChannel = CFibreOpenList::IsTopChannel(info);

  uint32_t uiStatus = 0;
  const bool bLanesUp = DoGetLanesUp(info.uiSpeed, &uiStatus);
  // Without the lanes check the open ends here: no channel is selected, no water marks are set and
  // the data channel is not reset.
  if (!bLanesCheck) {
    m_pLog->log(LOG_TRACE, L"%s: Bypassing Lanes up check: qsfp status 0x%x- device opened.\n", kName, uiStatus);
    return true;
  }
  if (!bLanesUp) {
    m_pLog->log(LOG_ERROR, L"%s: Device opened but Lanes not up (0x%x).\n", kName, uiStatus);
    DoCloseCard();
    return false;
  }
  // Three ways to make the card ready: a two-channel card only gets its channel selected, a card
  // below HOST_VERSION_DATA_RESET gets its water marks, and a newer one has its data channel
  // reset. Water marks that fail are logged and the open goes on, while a failed reset closes the
  // card again.
  if (IsTwoChannelCard()) {
    CardHold card(m_pHostBridge->cardLock());
    DoSelectChannel();
  } else if (m_uiFpgaVersion < HOST_VERSION_DATA_RESET) {
    const int rc = m_pHostBridge->setWaterMarks(kWaterMarkHigh, kWaterMarkLow);
    if (rc != 0) m_pLog->log(LOG_ERROR, L"%s: Error %d setting water marks.\n", kName, rc);
  } else if (!DoResetDataChannel()) {
    m_pLog->log(LOG_ERROR, L"%s: Failed to reset the data channel.\n", kName);
    DoCloseCard();
    return false;
  }
  return true;
}

// Undoes an open in whatever state it is, and may be called repeatedly, since each step is guarded
// by its own flag. The listener goes first, while the bridge is still open, so that no arrival is
// signalled for a closed camera. The open list is touched only when this transport made the entry,
// so a failed open never removes the entry of another object that has the same camera.
void CFibreInterfaceBase::DoCloseCard() {
  if (m_bSignalsImageArrival && m_pHostBridge != nullptr) m_pHostBridge->setDmaArrivalListener(m_bTopChannel, {});
  m_bSignalsImageArrival = false;
  if (m_bInOpenList) {
    CFibreOpenList::GetInstance().RemoveDevice(m_DeviceInfo);
    m_bInOpenList = false;
  }
  if (m_bCardOpen && m_pHostBridge != nullptr) m_pHostBridge->close();
  m_bCardOpen = false;
  m_bCardAlone = false;
  m_uiPID = 0;
}

// Closes whatever was open, then opens the camera of pInfo. False leaves the transport closed,
// also when another object in this process already has the camera.
bool CFibreInterfaceBase::OpenNewDevice(device_info_t* pInfo) {
  static const wchar_t* const kName = L"CFibreInterfaceBase::OpenNewDevice";
  if (pInfo == nullptr) return false;
  m_pLog->log(LOG_TRACE, L"%s: ENTERED: %s\n", kName, pInfo->cDevicePath);
  DoCloseCard();
  // A camera open in this process is not opened a second time: both objects
  // would take each other's replies and frames.
  bool bOpened = !CFibreOpenList::GetInstance().IsOpened(*pInfo) && DoOpenDevice(*pInfo, true);
  // The check above and the entry here are two separate steps, so another thread may enter the
  // same camera in between. AddDevice therefore has the last word, and the loser closes its card
  // again.
  if (bOpened) {
    m_DeviceInfo = *pInfo;
    m_bInOpenList = CFibreOpenList::GetInstance().AddDevice(m_DeviceInfo);
    if (!m_bInOpenList) {
      DoCloseCard();  // opened meanwhile on another thread
      bOpened = false;
    }
  }
  // State left by an earlier camera is reset here: a timeout set for it goes back to the default,
  // and its lost-card flag, which DoDmaPiece only ever sets, is cleared.
  if (bOpened) {
    m_uiPID = pInfo->uiProdId;
    m_uiImagePipeTimeout = DEFAULT_IMAGE_PIPE_TIMEOUT_MS;
    m_bImageDeviceGone = false;
    // The card tells when data for this channel arrives: a receive waits for
    // its frame on the wait object, as on USB, without holding the camera.
    // The listener holds the object only weakly, as the transport may go first.
    m_bBlockingImageRead = m_pWaitObject == nullptr;
    // Without a wait object there is nobody to signal, so no listener is installed and
    // m_bBlockingImageRead stays true.
    if (m_pWaitObject != nullptr) {
      const std::weak_ptr<IOSWaitObject> pWait = m_pWaitObject;
      m_pHostBridge->setDmaArrivalListener(m_bTopChannel, [pWait] {
        // The shared pointer from lock() keeps the object alive for the length of the Signal call,
        // and an object that is already gone is simply skipped.
        if (const std::shared_ptr<IOSWaitObject> p = pWait.lock()) p->Signal(0);
      });
      m_bSignalsImageArrival = true;
    }
  }
  m_pLog->log(LOG_TRACE, L"%s: LEAVING\n", kName);
  return bOpened;
}

void CFibreInterfaceBase::CloseDevice() { DoCloseCard(); }

// The selection belongs to the whole card, so the caller holds the card's lock from here to the
// end of the access that depends on it. On a card with a single channel this does nothing.
void CFibreInterfaceBase::DoSelectChannel() {
  if (IsTwoChannelCard()) m_pHostBridge->setActiveChannel(m_bTopChannel);
}

// ---- Identity ------------------------------------------------------------------

int CFibreInterfaceBase::DoIdentity(device_info_t* pInfo, bool bSerial) {
  // Serves both the serial number and the friendly name, in one of three ways: from the open list
  // when another object has the camera open, by a plain exchange, or by an exchange on the
  // record's channel of a two-channel card. A camera that this transport has open itself skips the
  // first way and is asked.
  if (pInfo == nullptr) return -1;
  // An open camera answers from its record: no exchange disturbs it.
  device_info_t stored{};
  if (CFibreOpenList::GetInstance().IsOpened(*pInfo, &stored) && !m_bInOpenList) {
    if (bSerial) {
      std::wmemcpy(pInfo->cSerialNo, stored.cSerialNo, sizeof(stored.cSerialNo) / sizeof(wchar_t));
    } else {
      std::wmemcpy(pInfo->cFriendlyName, stored.cFriendlyName, sizeof(stored.cFriendlyName) / sizeof(wchar_t));
    }
    return 0;
  }
  // The upper 32 bits of uiHostVersion decide: below HOST_VERSION_TWO_CHANNELS there is no channel
  // to select and the exchange runs as it is.
  if (m_pHostBridge == nullptr || (pInfo->uiHostVersion >> 32) < HOST_VERSION_TWO_CHANNELS) {
    return bSerial ? ICamDriverInterface::GetCamSerialNumber(pInfo) : ICamDriverInterface::GetCamFriendlyName(pInfo);
  }
  // Every exchange selects this transport's channel: the record's for its
  // length, and the card's own afterwards.
  CardHold card(m_pHostBridge->cardLock());
  // Two things are borrowed and both are put back: m_bTopChannel, from which DoSelectChannel takes
  // the channel, and the card's active channel, which may belong to the other camera. The lock
  // spans it all, so that no other exchange sees the borrowed selection.
  const bool bSavedTop = m_pHostBridge->getActiveChannel() == 1;
  const bool bOwnTop = m_bTopChannel;
  m_bTopChannel = CFibreOpenList::IsTopChannel(*pInfo);
  const int iResult =
      bSerial ? ICamDriverInterface::GetCamSerialNumber(pInfo) : ICamDriverInterface::GetCamFriendlyName(pInfo);
  m_bTopChannel = bOwnTop;
  m_pHostBridge->setActiveChannel(bSavedTop);
  return iResult;
}

int CFibreInterfaceBase::GetCamFriendlyName(device_info_t* pInfo) { return DoIdentity(pInfo, false); }
int CFibreInterfaceBase::GetCamSerialNumber(device_info_t* pInfo) { return DoIdentity(pInfo, true); }

// ---- Mailbox ----------------------------------------------------------------------

bool CFibreInterfaceBase::DoWaitForTransfer(uint32_t uiMs) {
  // Polls until the mailbox is no longer busy, and returns false once uiMs have passed. A failed
  // register read is logged and tried again. With uiMs at 0 the register is still read once.
  static const wchar_t* const kName = L"CFibreInterfaceBase::DoWaitForTransfer";
  const uint64_t uiStart = GetTicks();
  for (uint32_t uiTurn = 0;; ++uiTurn) {
    uint32_t uiStatus = 0;
    const int rc = m_pHostBridge->readRegister(REG_MAILBOX, &uiStatus, 1);
    if (rc != 0) {
      m_pLog->log(LOG_ERROR, L"%s: ERROR reading register %d: %s\n", kName, static_cast<int>(REG_MAILBOX),
                  CHOSTBRIDGE::GetErrorTextW(rc));
    } else if ((uiStatus & MAILBOX_BUSY) == 0) {
      return true;
    }
    if (Elapsed(uiStart) >= uiMs) return false;
    kvrx::PollPause(uiTurn);
  }
}

int CFibreInterfaceBase::DoIsCommandDataAvailable(bool* pAvailable) {
  uint32_t uiStatus = 0;
  const int rc = m_pHostBridge->readRegister(REG_MAILBOX, &uiStatus, 1);
  *pAvailable = rc == 0 && ResponseWaiting(uiStatus);
  if (rc != 0) {
    m_pLog->log(LOG_ERROR, L"%s: ERROR reading register %d\n", L"CFibreInterfaceBase::DoIsCommandDataAvailable",
                static_cast<int>(REG_MAILBOX));
  }
  return Failure(rc);
}

// Reads away replies that nobody fetched, so that the next reply found belongs to the command
// about to be sent. The caller holds the card's lock with the channel selected. It stops at the
// first error or when nothing is waiting, and reports neither.
void CFibreInterfaceBase::DoFlushResponseData() {
  static const wchar_t* const kName = L"CFibreInterfaceBase::DoFlushResponseData";
  // Bounded: a card that always shows a response must not keep the drain going.
  for (uint32_t i = 0; i < RX_RESPONSE_WORDS; ++i) {
    bool bWaiting = false;
    if (DoIsCommandDataAvailable(&bWaiting) < 0 || !bWaiting) return;
    uint32_t uiWords = 0;
    if (m_pHostBridge->getResponse(m_RxResponse, RX_RESPONSE_WORDS, &uiWords) != 0) return;
    m_pLog->log(LOG_ERROR, L"%s: Got %d dwords, First one= 0x%x \n", kName, static_cast<int>(uiWords),
                static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(m_RxResponse)[0]));
  }
}

void CFibreInterfaceBase::FlushResponseData() {
  if (!m_bCardOpen) return;
  CardHold card(m_pHostBridge->cardLock());
  DoSelectChannel();
  DoFlushResponseData();
}

// Sends one command as a big-endian length word followed by the bytes, padded with zeros to whole
// 32-bit words. A command of 5 bytes gives 00 00 00 05, the 5 bytes and 3 zeros: (5 + 4 + 3) / 4 =
// 3 words. The caller holds the card's lock and has selected the channel. Any failure is -1,
// whatever code the bridge gave.
int CFibreInterfaceBase::DoSendCommand(const uint8_t* pData, uint32_t uiLength, const wchar_t* pName) {
  // The card takes a message whether or not a camera will hear it.
  if (!m_bCardOpen || m_bCardAlone || pData == nullptr) return -1;
  m_pLog->log(LOG_TRACE, L"%s: ENTERED: [0x%x,0x%x], length= %d \n", pName, uiLength > 0 ? pData[0] : 0u,
              uiLength > 1 ? pData[1] : 0u, static_cast<int>(uiLength));
  // Checked before the mailbox is touched: a command that is too long is refused whole, never cut,
  // and a reply that is still waiting is left alone.
  if (uiLength > MAX_COMMAND_BYTES) {
    m_pLog->log(LOG_ERROR, L"%s: Command of %d bytes is longer than %d\n", pName, static_cast<int>(uiLength),
                static_cast<int>(MAX_COMMAND_BYTES));
    return -1;
  }
  DoWaitForTransfer(TRANSFER_WAIT_MS);  // its outcome does not matter
  DoFlushResponseData();
  // Clears what an earlier, longer command left behind, which would otherwise go out as padding.
  std::memset(m_TxMessage, 0, sizeof(m_TxMessage));
  // The length word is big-endian; the bytes go to the card in memory order.
  m_TxMessage[0] = static_cast<uint8_t>(uiLength >> 24);
  m_TxMessage[1] = static_cast<uint8_t>(uiLength >> 16);
  m_TxMessage[2] = static_cast<uint8_t>(uiLength >> 8);
  m_TxMessage[3] = static_cast<uint8_t>(uiLength);
  std::memcpy(m_TxMessage + 4, pData, uiLength);
  const uint32_t uiWords = (uiLength + 4 + 3) / 4;
  uint32_t words[TX_MESSAGE_BYTES / 4];
  // Copied into real words instead of casting the byte buffer, which keeps clear of alignment and
  // aliasing trouble and leaves the byte order in memory as it is.
  std::memcpy(words, m_TxMessage, uiWords * 4);
  return m_pHostBridge->sendMessage(words, uiWords) == 0 ? 0 : -1;
}

int CFibreInterfaceBase::SendCommand(uint8_t* pData, uint32_t uiLength) {
  if (!m_bCardOpen || pData == nullptr) return -1;
  CardHold card(m_pHostBridge->cardLock());
  DoSelectChannel();
  return DoSendCommand(pData, uiLength, L"CFibreInterfaceBase::SendCommand");
}

// On entry *pLength is the room in pBuffer, on success the bytes placed there, counted in whole
// words. A reply of 3 words with room for 64 bytes sets it to 12; with room for 8 it stays 8, the
// first 8 bytes are copied and the rest is dropped. On failure *pLength keeps its value.
int CFibreInterfaceBase::DoRecvResponse(uint8_t* pBuffer, uint32_t* pLength) {
  uint32_t uiWords = 0;
  const int rc = m_pHostBridge->getResponse(m_RxResponse, RX_RESPONSE_WORDS, &uiWords);
  if (rc != 0) return -1;
  const uint32_t uiBytes = std::min(uiWords, RX_RESPONSE_WORDS) * 4;
  if (*pLength >= uiBytes) *pLength = uiBytes;
  std::memcpy(pBuffer, m_RxResponse, std::min(*pLength, uiBytes));
  return 0;
}

// Fetches a reply without polling for it, unlike SendRecvCommand; a caller that sends by itself
// looks with IsCommandDataAvailable first.
int CFibreInterfaceBase::RecvResponse(uint8_t* pBuffer, uint32_t* pLength) {
  if (!m_bCardOpen || pBuffer == nullptr || pLength == nullptr) return -1;
  CardHold card(m_pHostBridge->cardLock());
  DoSelectChannel();
  return DoRecvResponse(pBuffer, pLength);
}

int CFibreInterfaceBase::IsCommandDataAvailable(bool* pAvailable) {
  if (pAvailable == nullptr) return -1;
  *pAvailable = false;
  if (!m_bCardOpen) return -1;
  CardHold card(m_pHostBridge->cardLock());
  DoSelectChannel();
  return DoIsCommandDataAvailable(pAvailable);
}

int CFibreInterfaceBase::SendRecvCommand(uint8_t* pTx, uint32_t uiTxLength, uint8_t* pRx, uint32_t* pRxLength) {
  static const wchar_t* const kName = L"CFibreInterfaceBase::SendRecvCommand";
  if (pTx == nullptr || pRx == nullptr || pRxLength == nullptr || !m_bCardOpen) return -1;
  m_pLog->log(LOG_TRACE, L"%s: Entered\n", kName);
  // The whole exchange on this camera's channel: the reply waits on it.
  CardHold card(m_pHostBridge->cardLock());
  DoSelectChannel();
  int iResult = DoSendCommand(pTx, uiTxLength, L"CFibreInterfaceBase::DoSendCommand");
  if (iResult == 0) {
    // The look comes before the time check, so a reply that is already there is taken even if this
    // thread was held up. A failed status read counts as no reply yet and is tried again. The
    // card's lock stays held throughout, so the other camera's exchanges wait up to
    // RESPONSE_POLL_TIMEOUT_MS for this one.
    const uint64_t uiStart = GetTicks();
    bool bWaiting = false;
    for (uint32_t uiTurn = 0;; ++uiTurn) {
      if (DoIsCommandDataAvailable(&bWaiting) == 0 && bWaiting) break;
      if (Elapsed(uiStart) >= RESPONSE_POLL_TIMEOUT_MS) break;
      kvrx::PollPause(uiTurn);  // a reply that does not come costs no core
    }
    iResult = bWaiting ? DoRecvResponse(pRx, pRxLength) : -1;
  }
  m_pLog->log(LOG_TRACE, L"%s: Leaving\n", kName);
  return iResult;
}

// ---- Image data -----------------------------------------------------------------

bool CFibreInterfaceBase::IsAborted() const {
  // Waits for 0 ms, so it only looks and never blocks the receive loop. Without a wait object a
  // receive cannot be aborted and ends by its data, its time limit or an error.
  return m_pWaitObject != nullptr && m_pWaitObject->Wait(0) == IOSWaitObject::OSWAIT_CANCELLED;
}

int CFibreInterfaceBase::DoDmaPiece(uint8_t* pDest, uint32_t uiBytes, uint32_t* pGot, uint32_t uiTimeoutMs) {
  *pGot = 0;
  // The lock is held for this one piece only. A long frame thus lets the other channel's exchanges
  // in between its pieces, which is also why the channel is selected anew each time.
  CardHold card(m_pHostBridge->cardLock());
  DoSelectChannel();
  const int rc = m_pHostBridge->dmaRead(pDest, uiBytes, pGot, uiTimeoutMs);
  *pGot = std::min(*pGot, uiBytes);
  // The card went away: its camera's frames are lost, not merely late.
  if (rc != 0 && m_pHostBridge->isCardGone()) m_bImageDeviceGone = true;
  // The receive loops take 0 with few or no bytes as a reason to go on until their own limit, and
  // a negative result as the end of the frame.
  return Failure(rc);
}

// On entry *pLength is the number of bytes wanted, on return the bytes placed, also after an abort
// or an error. Running out of time is not a failure: the result is 0 with a shorter *pLength, so
// the caller has to compare the length.
int CFibreInterfaceBase::RecvImageData(uint8_t* pBuffer, uint32_t* pLength) {
  static const wchar_t* const kName = L"CFibreInterfaceBase::RecvImageData";
  if (!m_bCardOpen || pBuffer == nullptr || pLength == nullptr) return -1;
  m_pLog->log(LOG_TRACE, L"%s: ENTERED\n", kName);
  const uint32_t uiWanted = *pLength;
  *pLength = 0;
  // Keeps the rounding up to 16 in the next step from wrapping around to a small number.
  if (uiWanted > UINT32_MAX - 15) return -1;
  const uint32_t uiDma = (uiWanted + 15) & ~15u;
  // The whole 16-byte pieces go straight to the caller; only a shorter tail
  // passes through the DMA buffer.
  uint32_t uiPlaced = 0;
  // uiRead counts what the DMA delivered, padding included, and ends the loop; uiPlaced counts
  // what the caller got. For 100 bytes wanted uiDma is 112: 96 bytes go straight to pBuffer, then
  // 16 go to m_DmaTail, of which 4 are copied.
  uint32_t uiRead = 0;
  int iResult = 0;
  const uint64_t uiStart = GetTicks();
  const uint32_t uiLimit = m_uiImagePipeTimeout;
  while (uiRead < uiDma) {
    const uint64_t uiElapsed = Elapsed(uiStart);
    if (uiElapsed >= uiLimit) break;
    if (IsAborted()) {
      m_pLog->log(LOG_TRACE, L"%s: Receive aborted after %d bytes\n", kName, static_cast<int>(uiPlaced));
      iResult = -1;
      break;
    }
    // Short pieces let the loop look for an abort between them. The subtraction cannot go below
    // zero, because an elapsed time at or over the limit has just left the loop.
    const uint32_t uiPieceMs = static_cast<uint32_t>(std::min<uint64_t>(DMA_WAIT_PIECE_MS, uiLimit - uiElapsed));
    const uint32_t uiLeft = uiWanted - uiPlaced;
    uint32_t uiGot = 0;
    int rc = 0;
    if (uiLeft >= 16) {
      rc = DoDmaPiece(pBuffer + uiPlaced, std::min(uiDma - uiRead, uiLeft & ~15u), &uiGot, uiPieceMs);
      uiPlaced += uiGot;
    } else {
      rc = DoDmaPiece(m_DmaTail, std::min<uint32_t>(uiDma - uiRead, sizeof(m_DmaTail)), &uiGot, uiPieceMs);
      // Only what the caller still lacks is copied, so the padding of the last piece never lands
      // behind the end of pBuffer.
      const uint32_t uiCopy = std::min(uiLeft, uiGot);
      std::memcpy(pBuffer + uiPlaced, m_DmaTail, uiCopy);
      uiPlaced += uiCopy;
    }
    uiRead += uiGot;
    if (rc < 0) {
      iResult = rc;
      break;
    }
  }
  *pLength = uiPlaced;
  return iResult;
}

// Receives one frame for the disk streamer. A *pLength of 0 asks for as much as the buffer holds.
// The result is 0 even when time ran out with part of a frame or none, so the caller has to look
// at *pLength. An abort on the wait object is not looked at here; the loop ends early on
// m_bStreamerStop instead.
int CFibreInterfaceBase::StreamerRecvImageData(CStreamBuffer* pBuffer, uint32_t* pLength) {
  static const wchar_t* const kName = L"CFibreInterfaceBase::StreamerRecvImageData";
  if (!m_bCardOpen || pBuffer == nullptr || pLength == nullptr || pBuffer->m_pData == nullptr) return -1;
  m_pLog->log(LOG_TRACE, L"%s: ENTERED\n", kName);
  // Streamed frames go straight into the stream buffer, a whole number of
  // 16-byte pieces of it.
  const uint32_t uiCapacity = static_cast<uint32_t>(std::min<size_t>(pBuffer->m_uiCapacity, UINT32_MAX & ~15u));
  uint32_t uiWanted = *pLength > 0 ? std::min(*pLength, uiCapacity) : uiCapacity;
  // Rounded up to 16, but never past the whole pieces that fit: 100 bytes wanted become 112 in a
  // buffer of 4096, and 96 in a buffer of exactly 100. The cap on uiCapacity above keeps the
  // addition of 15 from overflowing.
  uiWanted = std::min((uiWanted + 15) & ~15u, uiCapacity & ~15u);
  uint32_t uiTotal = 0;
  int iResult = 0;
  bool bStopSeen = false;
  const uint64_t uiStart = GetTicks();
  while (uiTotal < uiWanted && !bStopSeen) {
    const uint64_t uiElapsed = Elapsed(uiStart);
    if (uiElapsed >= STREAMER_FRAME_TIMEOUT_MS) break;
    // A stop does not break off at once: one more piece is read, so that data already waiting is
    // still taken, and then the loop condition ends it.
    if (m_bStreamerStop.load()) {
      m_pLog->log(LOG_TRACE, L"%s: dma read timeout and streamer was stopped, so stopping...\n", kName);
      bStopSeen = true;
    }
    const uint32_t uiPieceMs =
        static_cast<uint32_t>(std::min<uint64_t>(DMA_WAIT_PIECE_MS, STREAMER_FRAME_TIMEOUT_MS - uiElapsed));
    uint32_t uiGot = 0;
    iResult = DoDmaPiece(pBuffer->m_pData + uiTotal, uiWanted - uiTotal, &uiGot, uiPieceMs);
    uiTotal += uiGot;
    if (iResult < 0) {
      m_pLog->log(LOG_ERROR, L"%s: dma read failed: %d\n", kName, iResult);
      break;
    }
  }
  // No bytes at all just means that no frame came within the time, so only a frame that began and
  // fell short is logged.
  if (uiTotal != uiWanted && uiTotal > 0) {
    m_pLog->log(LOG_ERROR, L"%s: Incorrect number of bytes, got %d , wanted %d\n", kName, static_cast<int>(uiTotal),
                static_cast<int>(uiWanted));
  }
  *pLength = uiTotal;
  m_pLog->log(LOG_TRACE, L"%s: LEAVING, iResult= %d\n", kName, iResult);
  // The streamer gets status codes of its own in place of the bridge's: a card that went away is
  // told apart from a receive that merely failed.
  if (iResult >= 0) return 0;
  return m_bImageDeviceGone.load() ? KVRX_STREAM_STATUS_CAMERA_LOST : KVRX_STREAM_STATUS_RECEIVE_ERROR;
}

// Names the channel in the call instead of selecting it, so it needs neither the card's lock nor
// the selection. A closed camera is reported as no data with result 0, not as an error.
int CFibreInterfaceBase::IsImageDataAvailable(bool* pAvailable) {
  // Image data the channel's DMA could take now, as the card's arrival
  // signal reports it.
  if (pAvailable == nullptr) return -1;
  *pAvailable = m_bCardOpen && m_bInOpenList && m_pHostBridge->dmaBytesWaiting(m_bTopChannel) > 0;
  return 0;
}

int CFibreInterfaceBase::PrepareImageCapture() {
  // Cards up to HOST_VERSION_SECOND_WORD are left alone. On newer ones the register is set to 2
  // and straight back to 0, so the order of the two writes matters.
  if (m_bCardOpen && m_uiFpgaVersion > HOST_VERSION_SECOND_WORD) {
    m_pHostBridge->writeRegisterValue(REG_TRAFFIC_GEN, 2);
    m_pHostBridge->writeRegisterValue(REG_TRAFFIC_GEN, 0);
  }
  return 0;
}

int CFibreInterfaceBase::ResetImageDataPath() {
  if (!m_bCardOpen) return 0;
  device_info_t other = m_DeviceInfo;
  // Turns a copy of this camera's record into that of its neighbour on the same card by naming the
  // opposite channel, so that the open list can tell whether the other camera is in use.
  other.uiSpeed = m_bTopChannel ? CHANNEL_BOTTOM_PRESENT : CHANNEL_TOP_PRESENT;
  if (IsTwoChannelCard() && CFibreOpenList::GetInstance().IsOpened(other)) {
    // The QSFP reset acts on the whole card and would cut the other camera's
    // link and frames: only what is left on this camera's channel is read away.
    std::vector<uint8_t> scratch(kDrainPieceBytes);
    const uint64_t uiStart = GetTicks();
    uint32_t uiGot = 0;
    // Reads at least one piece and goes on while data keeps coming, until a piece comes back empty
    // or fails, or kDrainMaxMs has passed. DoDmaPiece takes the lock for each piece, so the other
    // camera is not shut out during the drain.
    do {
      if (DoDmaPiece(scratch.data(), kDrainPieceBytes, &uiGot, kDrainPieceMs) < 0) break;
    } while (uiGot > 0 && Elapsed(uiStart) < kDrainMaxMs);
    return 0;
  }
  // Reached when no other camera is open on the card, so a reset of the whole link disturbs nobody
  // else.
  CardHold card(m_pHostBridge->cardLock());
  m_pHostBridge->resetQSFP(false, true, false, 0);
  m_pHostBridge->resetQSFP(false, false, true, 0);
  return 0;
}

// Nothing to set: the receives here work in 16-byte pieces whatever is asked for.
void CFibreInterfaceBase::SetImageReadGranularity(uint32_t) {}

// 0 brings back the default. RecvImageData reads the value once at its start, so a change applies
// from the next receive; streamed frames keep STREAMER_FRAME_TIMEOUT_MS.
void CFibreInterfaceBase::SetImagePipeTransferTimeout(uint32_t uiMs) {
  m_uiImagePipeTimeout = uiMs == 0 ? DEFAULT_IMAGE_PIPE_TIMEOUT_MS : uiMs;
}

int CFibreInterfaceBase::GetConnectionType() { return KVRX_CONNECTION_FIBRE; }
int CFibreInterfaceBase::ReservedOperation1() { return 0; }
int CFibreInterfaceBase::ReservedOperation2() { return 0; }

int CFibreInterfaceBase::StreamerReadControlRegister(uint32_t uiReg, uint32_t* pValue) {
  if (!m_bCardOpen || pValue == nullptr) return -1;
  *pValue = 0;
  const int rc = m_pHostBridge->readRegister(uiReg, pValue, 1);
  if (rc != 0) {
    m_pLog->log(LOG_ERROR, L"%s: ERROR reading register %d (%d)\n", L"CFibreInterfaceBase::StreamerReadControlRegister",
                static_cast<int>(uiReg), static_cast<int>(uiReg));
  }
  return Failure(rc);
}

// Changes the low byte only and writes the other 24 bits back as they were read: an old value of
// 0x12345678 and a uiValue of 0xABCD give 0x123456CD. The read also covers the check for an open
// card, and nothing is written when it fails.
int CFibreInterfaceBase::StreamerWriteControlRegister(uint32_t uiReg, uint32_t uiValue) {
  uint32_t uiOld = 0;
  const int rc = StreamerReadControlRegister(uiReg, &uiOld);
  if (rc < 0) return rc;
  return Failure(m_pHostBridge->writeRegisterValue(uiReg, (uiOld & ~kLowByte) | (uiValue & kLowByte)));
}

// ---- Host card ---------------------------------------------------------------------

int CFibreInterfaceBase::GetHostDriverInfo(DRV_INFO* pInfo) {
  // From here on the functions need only a bridge, not an open camera, so they also work before
  // OpenNewDevice and after CloseDevice.
  if (m_pHostBridge == nullptr || pInfo == nullptr) return -1;
  m_pHostBridge->copyDriverInfo(pInfo);
  return 0;
}

int CFibreInterfaceBase::GetHostDriverVersion(uint32_t* pVersion) {
  if (m_pHostBridge == nullptr || pVersion == nullptr) return -1;
  DRV_INFO info{};
  m_pHostBridge->copyDriverInfo(&info);
  *pVersion = CHOSTBRIDGE::DriverInfoDriverVersion(info);
  return 0;
}

// Returns the characters copied, not a status: 0 stands for a failed read as well as for an empty
// text. The caller selects the flash first and holds an IspSelection meanwhile.
int CFibreInterfaceBase::DoReadFlashText(wchar_t* pText, uint32_t uiChars) {
  std::memset(m_SerialBuffer, 0, sizeof(m_SerialBuffer));
  if (m_pHostBridge->ispReadBytes(kFlashTextAddress, m_SerialBuffer, kFlashTextBytes) != 0) return 0;
  // Erased flash reads as 0xFF, so a first byte of 0xFF means that no text was ever programmed,
  // just as a zero means an empty one.
  if (m_SerialBuffer[0] == 0x00 || m_SerialBuffer[0] == 0xFF) return 0;
  // Only the 32 bytes read, up to their end mark: an unmarked text never
  // runs into older bytes of the buffer.
  uint32_t uiBytes = 0;
  while (uiBytes < kFlashTextBytes && m_SerialBuffer[uiBytes] != 0x00 && m_SerialBuffer[uiBytes] != 0xFF) ++uiBytes;
  const std::wstring text = kvrx::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(m_SerialBuffer), uiBytes));
  return static_cast<int>(kvrx::CopyWide(pText, uiChars, text));
}

int CFibreInterfaceBase::GetHostInterfaceInfo(host_if_info* pInfo) {
  if (m_pHostBridge == nullptr || pInfo == nullptr) return -1;
  constexpr uint32_t kTextChars = sizeof(pInfo->cFibreFlashText) / sizeof(wchar_t);
  // Both texts are cleared first, since the second flash is read only on newer cards and a failed
  // read leaves its field untouched.
  std::wmemset(pInfo->cFibreFlashText, 0, kTextChars);
  std::wmemset(pInfo->cPCIeFlashText, 0, kTextChars);
  uint32_t uiFpga = 0;
  uint32_t uiSecond = 0;
  m_pHostBridge->getVersions(&uiFpga, &uiSecond);
  // Ends up as the text length of the flash read last, so a positive result is normal, and 0 means
  // that this flash gave no text.
  int iResult = 0;
  {
    // The selection is the card's: whoever selected a flash before finds it selected after.
    IspSelection keep(*m_pHostBridge);
    m_pHostBridge->setISPDevice(0);
    iResult = DoReadFlashText(pInfo->cFibreFlashText, kTextChars);
    if (uiFpga > HOST_VERSION_SECOND_WORD) {
      m_pHostBridge->setISPDevice(1);
      iResult = DoReadFlashText(pInfo->cPCIeFlashText, kTextChars);
    }
  }
  // The FPGA version goes into the upper half: 0x00020001 with a second word of 5 gives
  // 0x0002000100000005.
  pInfo->uiHardwareVersion = static_cast<uint64_t>(uiFpga) << 32 | uiSecond;
  GetHostDriverVersion(&pInfo->uiDriverVersion);
  return iResult;
}

// Returns the FPGA version alone, or 0 without a bridge; the text is optional and holds both
// words. It takes 21 characters and its end mark, which fits the local array, and CopyWide then
// keeps to the caller's length.
uint32_t CFibreInterfaceBase::GetHostHardwareVersion(wchar_t* pText, uint32_t uiTextLength) {
  if (m_pHostBridge == nullptr) return 0;
  uint32_t uiFpga = 0;
  uint32_t uiSecond = 0;
  m_pHostBridge->getVersions(&uiFpga, &uiSecond);
  if (pText != nullptr && uiTextLength > 0) {
    wchar_t text[32];
    std::swprintf(text, sizeof(text) / sizeof(text[0]), L"0x%08x:0x%08x", uiFpga, uiSecond);
    kvrx::CopyWide(pText, uiTextLength, text);
  }
  return uiFpga;
}

int CFibreInterfaceBase::GetHostStatus(uint32_t* pStatus0, uint32_t* pStatus1) {
  if (m_pHostBridge == nullptr) return -1;
  uint32_t uiFirst = 0;
  uint32_t uiSecond = 0;
  const int rc = m_pHostBridge->getHostStatus(&uiFirst, &uiSecond);
  if (pStatus0 != nullptr) *pStatus0 = uiFirst;
  if (pStatus1 != nullptr) *pStatus1 = uiSecond;
  return Failure(rc);
}

// Bit 0 is a disable bit, so it is inverted for bMergeEnable. Bit 3 is looked at before bit 4 and
// wins when both are set. A value of 0x90 reads as enabled, format 1, frames 2.
int CFibreInterfaceBase::PCIEGetHardwareMergeEnables(hw_merge_enables_t* pEnables) {
  if (m_pHostBridge == nullptr || pEnables == nullptr) return -1;
  uint32_t uiValue = 0;
  const int rc = m_pHostBridge->readRegister(REG_MERGE_CONTROL, &uiValue, 1);
  if (rc != 0) return Failure(rc);
  pEnables->bMergeEnable = (uiValue & 0x01) == 0;
  pEnables->eMergeFormat = (uiValue & 0x80) != 0 ? 1 : 0;
  pEnables->eMergeFrames = (uiValue & 0x08) != 0 ? 1 : ((uiValue & 0x10) != 0 ? 2 : 0);
  return 0;
}

// Builds the whole register anew in the layout that PCIEGetHardwareMergeEnables reads. Disabled is
// 0x01 alone, so format and frames are not kept. bSingle counts only when eMergeFrames is neither
// 1 nor 2: with format 1 it gives 0x88, which reads back as frames 1.
int CFibreInterfaceBase::PCIESetHardwareMergeEnables(hw_merge_enables_t* pEnables, bool bSingle) {
  if (m_pHostBridge == nullptr || pEnables == nullptr) return -1;
  uint32_t uiValue = 0x01;
  if (pEnables->bMergeEnable) {
    const uint32_t uiFormat = pEnables->eMergeFormat == 1 ? 0x80 : 0;
    if (pEnables->eMergeFrames == 1) {
      uiValue = 0x08 | uiFormat;
    } else if (pEnables->eMergeFrames == 2) {
      uiValue = 0x10 | uiFormat;
    } else {
      uiValue = (bSingle ? 0x08 : 0) | uiFormat;
    }
  }
  return Failure(m_pHostBridge->writeRegisterValue(REG_MERGE_CONTROL, uiValue));
}

int CFibreInterfaceBase::PCIESetReferenceFrameSize(uint32_t, uint32_t uiRowOffset, uint32_t uiMaxWidth, uint32_t) {
  if (m_pHostBridge == nullptr) return -1;
  // The 8 is the size of one reference pixel in bytes, the two 32-bit words that
  // PCIESetHardwareReferenceFrames packs. An offset of 10 rows at a width of 2048 gives 163840.
  return Failure(m_pHostBridge->writeRegisterValue(REG_REF_SIZE, uiRowOffset * uiMaxWidth * 8));
}

int CFibreInterfaceBase::PCIEGetHardwareMergeThresholds(uint16_t* pLow, uint16_t* pHigh) {
  if (m_pHostBridge == nullptr) return -1;
  uint32_t uiValue = 0;
  const int rc = m_pHostBridge->readRegister(REG_MERGE_THRESHOLDS, &uiValue, 1);
  if (rc != 0) return Failure(rc);
  if (pLow != nullptr) *pLow = static_cast<uint16_t>(uiValue);
  if (pHigh != nullptr) *pHigh = static_cast<uint16_t>(uiValue >> 16);
  return 0;
}

int CFibreInterfaceBase::PCIESetHardwareMergeThresholds(uint16_t uiLow, uint16_t uiHigh) {
  if (m_pHostBridge == nullptr) return -1;
  // Both thresholds share one register, the high one in the upper half: 0x0010 and 0x0200 give
  // 0x02000010. They are therefore always written together.
  return Failure(m_pHostBridge->writeRegisterValue(REG_MERGE_THRESHOLDS, static_cast<uint32_t>(uiHigh) << 16 | uiLow));
}

int CFibreInterfaceBase::PCIEEnablePixelGeneratorFibre(bool bEnable, uint32_t uiFrameCount, bool bFlag) {
  if (m_pHostBridge == nullptr) return -1;
  return Failure(m_pHostBridge->startTrafficGenFibre(bEnable, 1, uiFrameCount, 0, 0, bFlag));
}

int CFibreInterfaceBase::PCIEConfigPixelGeneratorFibre(pcie_patgen_config_ex_t* pConfig) {
  if (m_pHostBridge == nullptr || pConfig == nullptr) return -1;
  // Bits are rounded up to whole bytes, in 64 bits so that the product cannot overflow: 1921
  // pixels of 12 bits are 23052 bits, which gives 2882 bytes.
  const uint64_t uiLineBytes = (static_cast<uint64_t>(pConfig->uiWidth) * pConfig->uiBitsPerPixel + 7) / 8;
  const uint32_t uiLine =
      (static_cast<uint32_t>(uiLineBytes) & 0x1FFFFFFF) | pConfig->uiLineField << 16 | (pConfig->bHDR ? 1u << 28 : 0u);
  int rc = m_pHostBridge->writeRegisterValue(REG_PIXGEN_LINE, uiLine);
  if (rc == 0) rc = m_pHostBridge->writeRegisterValue(REG_PIXGEN_FRAME, pConfig->uiHeight << 16 | pConfig->uiWidth);
  // Mode 1 writes the value with bit 16 set, the three listed modes are written as they are and
  // ignore the value, and any other mode leaves the register as it was.
  auto writeMode = [&](uint32_t uiReg, uint32_t uiMode, uint32_t uiValue) {
    if (uiMode == 1) {
      m_pHostBridge->writeRegisterValue(uiReg, uiValue | 0x10000);
    } else if (uiMode == 0x20000 || uiMode == 0x40000 || uiMode == 0x80000) {
      m_pHostBridge->writeRegisterValue(uiReg, uiMode);
    }
  };
  writeMode(REG_PIXGEN_MODE_A, pConfig->uiModeA, pConfig->uiValueA);
  writeMode(REG_PIXGEN_MODE_B, pConfig->uiModeB, pConfig->uiValueB);
  // The merge register is written whole, so this replaces what PCIESetHardwareMergeEnables put
  // there, and a later call of that one replaces this.
  return Failure(
      m_pHostBridge->writeRegisterValue(REG_MERGE_CONTROL, pConfig->uiMergeControl | (pConfig->bHDR ? 0x20u : 0u)));
}

// The ID takes 3 bytes, so a smaller buffer is refused before the flash is asked. *pLength is set
// only on success.
int CFibreInterfaceBase::PCIEGetFpgaEEPROMDeviceID(uint8_t* pId, uint32_t* pLength) {
  if (m_pHostBridge == nullptr || pId == nullptr || pLength == nullptr || *pLength < 3) return -1;
  const int rc = m_pHostBridge->ispGetDeviceID(pId);
  if (rc == 0) *pLength = 3;
  return Failure(rc);
}

int CFibreInterfaceBase::PCIEGetFpgaEEPROMStatus(uint8_t* pStatus, uint32_t* pLength) {
  if (m_pHostBridge == nullptr || pStatus == nullptr || pLength == nullptr || *pLength == 0) return -1;
  const int rc = m_pHostBridge->ispGetStatus(pStatus);
  if (rc == 0) *pLength = 1;
  return Failure(rc);
}

int CFibreInterfaceBase::PCIEFpgaEEPROMClearFlagStatus() {
  if (m_pHostBridge == nullptr) return -1;
  return Failure(m_pHostBridge->ispClearFlagStatus());
}

int CFibreInterfaceBase::PCIEFpgaEEPROMGetFlagStatus(uint8_t* pFlags, uint32_t* pLength) {
  if (m_pHostBridge == nullptr || pFlags == nullptr || pLength == nullptr || *pLength == 0) return -1;
  const int rc = m_pHostBridge->ispGetFlagStatus(pFlags);
  if (rc == 0) *pLength = 1;
  return Failure(rc);
}

int CFibreInterfaceBase::PCIESetFpgaEEPROMWriteEnable(bool bEnable) {
  if (m_pHostBridge == nullptr) return -1;
  return Failure(m_pHostBridge->ispSetWriteEnable(bEnable));
}

int CFibreInterfaceBase::PCIEISPSPIReset() {
  if (m_pHostBridge == nullptr) return -1;
  return Failure(m_pHostBridge->ispReset());
}

// Like the other flash calls here, this acts on the flash that is selected on the card at the
// moment, so PCIESetISPDevice comes first.
int CFibreInterfaceBase::PCIEFpgaEEPROMEraseSector(uint32_t uiSector) {
  if (m_pHostBridge == nullptr) return -1;
  return Failure(m_pHostBridge->ispEraseSector(uiSector));
}

int CFibreInterfaceBase::PCIEFpgaEEPROMProgramBytes(uint32_t uiAddress, uint8_t* pData, uint32_t uiLength) {
  if (m_pHostBridge == nullptr || pData == nullptr) return -1;
  return Failure(m_pHostBridge->ispProgramBytes(uiAddress, pData, uiLength));
}

int CFibreInterfaceBase::PCIEFpgaEEPROMReadBytes(uint32_t uiAddress, uint8_t* pData, uint32_t uiLength) {
  if (m_pHostBridge == nullptr || pData == nullptr) return -1;
  return Failure(m_pHostBridge->ispReadBytes(uiAddress, pData, uiLength));
}

int CFibreInterfaceBase::PCIEFpgaReadISPControl(uint32_t* pValue) {
  static const wchar_t* const kName = L"CFibreInterfaceBase::PCIEFpgaReadISPControl";
  if (m_pHostBridge == nullptr || pValue == nullptr) return -1;
  m_pLog->log(LOG_REGRW, L"%s:  ENTERED:\n", kName);
  const int iResult = Failure(m_pHostBridge->ispReadControl(pValue));
  m_pLog->log(LOG_REGRW, L"%s:  LEAVING: *pVal= 0x%x, iResult= %d\n", kName, *pValue, iResult);
  return iResult;
}

int CFibreInterfaceBase::PCIEFpgaWriteISPControl(uint32_t uiValue) {
  static const wchar_t* const kName = L"CFibreInterfaceBase::PCIEFpgaWriteISPControl";
  if (m_pHostBridge == nullptr) return -1;
  m_pLog->log(LOG_REGRW, L"%s: ENTERED: uiVal= %d\n", kName, uiValue);
  const int iResult = Failure(m_pHostBridge->ispWriteControl(uiValue));
  m_pLog->log(LOG_REGRW, L"%s: LEAVING: iResult= %d\n", kName, iResult);
  return iResult;
}

// The selection stays until someone changes it; unlike IspSelection, nothing here puts the former
// one back.
int CFibreInterfaceBase::PCIESetISPDevice(uint32_t uiDevice) {
  if (m_pHostBridge == nullptr) return -1;
  m_pLog->log(LOG_REGRW, L"%s: ENTERED: uiVal= %d\n", L"CFibreInterfaceBase::PCIESetISPDevice", uiDevice);
  return Failure(m_pHostBridge->setISPDevice(uiDevice));
}

int CFibreInterfaceBase::PCIEReadRegister(uint32_t uiAddress, uint32_t* pValue) {
  static const wchar_t* const kName = L"CFibreInterfaceBase::PCIEReadRegister";
  if (m_pHostBridge == nullptr || pValue == nullptr) return -1;
  m_pLog->log(LOG_REGRW, L"%s:  ENTERED: uiOffset= 0x%x\n", kName, uiAddress);
  const int iResult = Failure(m_pHostBridge->readRegister(uiAddress, pValue, 1));
  m_pLog->log(LOG_REGRW, L"%s:  LEAVING: uiOffset= 0x%x, *pVal= 0x%x, iResult= %d\n", kName, uiAddress, *pValue,
              iResult);
  return iResult;
}

int CFibreInterfaceBase::PCIEWriteRegister(uint32_t uiAddress, uint32_t uiValue) {
  static const wchar_t* const kName = L"CFibreInterfaceBase::PCIEWriteRegister";
  if (m_pHostBridge == nullptr) return -1;
  m_pLog->log(LOG_REGRW, L"%s: ENTERED: uiOffset= 0x%x, uiVal= 0x%x\n", kName, uiAddress, uiValue);
  int iResult = 0;
  // The lock covers both the write and the new selection, so the other camera's exchanges cannot
  // slip in while the written value decides the channel.
  if (uiAddress == REG_CHANNEL && IsTwoChannelCard() && m_bCardOpen) {
    // The channel register also holds the line length of the frame geometry:
    // whatever the value says of the channel, this camera's stays selected.
    CardHold card(m_pHostBridge->cardLock());
    iResult = Failure(m_pHostBridge->writeRegisterValue(uiAddress, uiValue));
    DoSelectChannel();
  } else {
    iResult = Failure(m_pHostBridge->writeRegisterValue(uiAddress, uiValue));
  }
  m_pLog->log(LOG_REGRW, L"%s: LEAVING: iResult= %d\n", kName, iResult);
  return iResult;
}

// Loads the gain and offset frames into the card: load off, offset 0, byte count, load on, then
// the packed words through the FIFO, and load off again. The four frames must each hold uiWidth *
// uiHeight values. The result is 0 only when every step worked and the FIFO was seen to drain.
int CFibreInterfaceBase::PCIESetHardwareReferenceFrames(ref_frames_t* pFrames) {
  static const wchar_t* const kName = L"CFibreInterfaceBase::PCIESetHardwareReferenceFrames";
  if (m_pHostBridge == nullptr || pFrames == nullptr || pFrames->pAdditiveLowGain == nullptr ||
      pFrames->pAdditiveHighGain == nullptr || pFrames->pMultiplicativeLowGain == nullptr ||
      pFrames->pMultiplicativeHighGain == nullptr) {
    return -1;
  }
  // Multiplied in 64 bits so that the limits below are tested on the true count. 1024 x 1024
  // passes with 8388608 bytes; 10 x 3 fails, as its 60 words are no multiple of 64.
  const uint64_t uiPixels = static_cast<uint64_t>(pFrames->uiWidth) * pFrames->uiHeight;
  // Each pixel is two words; the byte count must fit the card's register.
  if (uiPixels == 0 || (uiPixels * 2) % kRefPixelBytesMultiple != 0 || uiPixels * 8 > UINT32_MAX) return -1;
  m_pHostBridge->writeRegisterValue(REG_REF_LOAD, 0);
  int rc = m_pHostBridge->writeRegisterValue(REG_REF_OFFSET, 0);
  if (rc == 0) rc = m_pHostBridge->writeRegisterValue(REG_REF_BYTES, static_cast<uint32_t>(uiPixels * 8));
  if (rc == 0) rc = m_pHostBridge->writeRegisterValue(REG_REF_LOAD, 1);
  if (rc == 0) {
    std::vector<uint32_t> words;
    // The card is already in load mode here, so a lack of memory has to switch it off again before
    // returning.
    try {
      words.resize(static_cast<size_t>(uiPixels) * 2);
    } catch (const std::bad_alloc&) {
      m_pLog->log(LOG_ERROR, L"%s: Unable to allocate and pack reference frames.\n", kName);
      m_pHostBridge->writeRegisterValue(REG_REF_LOAD, 0);
      return -1;
    }
    const uint16_t* pAddLow = pFrames->pAdditiveLowGain;
    const uint16_t* pAddHigh = pFrames->pAdditiveHighGain;
    const uint16_t* pMulLow = pFrames->pMultiplicativeLowGain;
    const uint16_t* pMulHigh = pFrames->pMultiplicativeHighGain;
    for (size_t i = 0; i < uiPixels; ++i) {
      // Each pixel becomes two words, low gain first and high gain second, with the multiplier in
      // the upper half and the additive value in the lower: 0x4000 and 0x0010 give 0x40000010.
      words[2 * i] = static_cast<uint32_t>(pMulLow[i]) << 16 | pAddLow[i];
      words[2 * i + 1] = static_cast<uint32_t>(pMulHigh[i]) << 16 | pAddHigh[i];
    }
    rc = m_pHostBridge->writeReferenceFifo(REG_REF_PORT, words.data(), static_cast<uint32_t>(words.size()));
    uint32_t uiStatus = 0;
    const uint64_t uiStart = GetTicks();
    // Skipped when the FIFO write failed. Otherwise the load must stay on until the card has taken
    // the words, since switching it off is the next step.
    for (uint32_t uiTurn = 0; rc == 0; ++uiTurn) {
      const int rcStatus = m_pHostBridge->readRegister(REG_REF_STATUS, &uiStatus, 1);
      if (rcStatus != 0) {
        m_pLog->log(LOG_ERROR, L"%s: Error Sending Reference frames.  Pixels Left= %d status= 0x%x\n", kName,
                    static_cast<int>(uiPixels), uiStatus);
        rc = rcStatus;
        break;
      }
      if (uiStatus <= kRefFifoEmpty) break;
      if (Elapsed(uiStart) >= REFERENCE_FIFO_DRAIN_MS) {
        m_pLog->log(LOG_ERROR, L"%s: Reference FIFO Not empty! status= 0x%x\n", kName, uiStatus);
        rc = CHOSTBRIDGE::HB_TIMEOUT;  // the card did not take every word
        break;
      }
      kvrx::PollPause(uiTurn);
    }
  }
  // Runs after success and failure alike, so the card does not stay in load mode. The earlier
  // error takes precedence over one from this write.
  const int rcEnd = m_pHostBridge->writeRegisterValue(REG_REF_LOAD, 0);
  return Failure(rc != 0 ? rc : rcEnd);
}

int CFibreInterfaceBase::PCIESetHostSerialNumbers(wchar_t** pTexts, uint32_t uiCount) {
  if (m_pHostBridge == nullptr || pTexts == nullptr) return -1;
  // Only the two flashes have a text: a third would overwrite the second's.
  if (uiCount > kIspDeviceCount) return -1;
  // The first failure is the result: a later text that took does not hide it.
  int iFirstFailure = 0;
  IspSelection keep(*m_pHostBridge);
  for (uint32_t i = 0; i < uiCount; ++i) {
    // A null entry leaves the text of that flash as it is; an empty string replaces it with an end
    // mark only.
    if (pTexts[i] == nullptr) continue;
    std::memset(m_SerialBuffer, 0, sizeof(m_SerialBuffer));
    m_pHostBridge->setISPDevice(i);
    // Flash programming can only clear bits, so the sector has to be erased first. If that fails,
    // this flash is not programmed and the loop goes on with the next.
    int iResult = Failure(m_pHostBridge->ispEraseSector(kFlashTextSector));
    if (iResult < 0) {
      if (iFirstFailure == 0) iFirstFailure = iResult;
      continue;
    }
    // At most 31 bytes of UTF-8, never cut inside a character.
    std::string text = kvrx::WideToUtf8(kvrx::WideField(pTexts[i]));
    // The loop below steps back while the first byte left out is a continuation byte. With 30
    // plain characters and one of two bytes, 32 in all, the cut at 31 falls inside the last
    // character and moves back to 30. A text of 31 bytes or fewer is kept whole.
    size_t uiBytes = std::min<size_t>(text.size(), kFlashTextMaxChars);
    while (uiBytes > 0 && uiBytes < text.size() && (static_cast<uint8_t>(text[uiBytes]) & 0xC0) == 0x80) --uiBytes;
    std::memcpy(m_SerialBuffer, text.data(), uiBytes);
    // One byte more for the zero end mark, which the cleared buffer already holds; at most 32
    // bytes in all.
    const uint32_t uiProgrammed = static_cast<uint32_t>(uiBytes + 1);
    iResult = Failure(m_pHostBridge->ispProgramBytes(kFlashTextAddress, m_SerialBuffer, uiProgrammed));
    // Success is the text in the flash: a program that did not take is a failure.
    uint8_t readBack[kFlashTextBytes] = {};
    // The comparison includes the end mark, and the read is skipped when programming has already
    // failed.
    if (iResult == 0 && (m_pHostBridge->ispReadBytes(kFlashTextAddress, readBack, uiProgrammed) != 0 ||
                         std::memcmp(readBack, m_SerialBuffer, uiProgrammed) != 0)) {
      m_pLog->log(LOG_ERROR, L"%s: Flash text of ISP device %d did not take\n",
                  L"CFibreInterfaceBase::PCIESetHostSerialNumbers", static_cast<int>(i));
      iResult = -1;
    }
    if (iResult < 0 && iFirstFailure == 0) iFirstFailure = iResult;
  }
  return iFirstFailure;
}
