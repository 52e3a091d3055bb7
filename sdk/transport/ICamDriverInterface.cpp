/*
 * Supplies the behaviour shared by the transports: reading a camera's name and serial number,
 * holding the wait object, and keeping the streamer's stop flag. The identity reads go through the
 * virtual SendRecvCommand, so each transport brings its own way of exchanging bytes while the
 * two-step protocol stays here. A first exchange asks for the text's length and a second fetches
 * the text, so both need a transport that can already talk to its camera.
 */
#include "ICamDriverInterface.h"

#include <array>

#include "ByteOrder.h"
#include "Log.h"
#include "OSWaitObject.h"
#include "TextConv.h"

namespace {
// Identity commands: 16-bit values sent low byte first.
constexpr uint16_t CMD_NAME_LENGTH = 0x1502;
constexpr uint16_t CMD_NAME_TEXT = 0x1602;
constexpr uint16_t CMD_SERIAL_LENGTH = 0x1702;
constexpr uint16_t CMD_SERIAL_TEXT = 0x1802;
}  // namespace

ICamDriverInterface::ICamDriverInterface() : m_pLog(CLog::GetInstance()) {}

ICamDriverInterface::~ICamDriverInterface() = default;

// Attaching again replaces the transport's share of the earlier object; a holder that got it from
// ShareWaitObject keeps it alive until it lets go.
void ICamDriverInterface::AttachWaitObject(std::unique_ptr<IOSWaitObject> pWaitObject) {
  m_pWaitObject = std::move(pWaitObject);
}

int ICamDriverInterface::AbortImageTransfer() { return 0; }

void ICamDriverInterface::SetStreamerMetaData(CMetaData*, uint32_t) {}

// The flag starts out true, so a transport counts as stopped until this call clears it.
int ICamDriverInterface::StreamerStartReceive() {
  m_bStreamerStop = false;
  return 0;
}

int ICamDriverInterface::StreamerStopReceive() {
  m_bStreamerStop = true;
  return 0;
}

int ICamDriverInterface::GetCamFriendlyName(device_info_t* pInfo) {
  if (pInfo == nullptr) return -1;
  return DoGetIdentityText(L"ICamDriverInterface::GetCamFriendlyName", CMD_NAME_LENGTH, CMD_NAME_TEXT,
                           pInfo->cFriendlyName, sizeof(pInfo->cFriendlyName) / sizeof(wchar_t),
                           L"%s: ERROR: Unable to get Friendly Name length!\n",
                           L"%s: ERROR: buffer not large enough for Friendly Name: got %d, need %d\n", true);
}

int ICamDriverInterface::GetCamSerialNumber(device_info_t* pInfo) {
  if (pInfo == nullptr) return -1;
  return DoGetIdentityText(L"ICamDriverInterface::GetCamSerialNumber", CMD_SERIAL_LENGTH, CMD_SERIAL_TEXT,
                           pInfo->cSerialNo, sizeof(pInfo->cSerialNo) / sizeof(wchar_t),
                           L"%s: ERROR: Unable to get Serial Number length!\n",
                           L"%s: ERROR: buffer not large enough for Serial Number: got %d, need %d\n", false);
}

// A negative result from either exchange is passed on unchanged, while a short length reply or an
// oversized text gives -1. In all these cases pDest is left as it was; it is written only after
// the second exchange succeeds.
int ICamDriverInterface::DoGetIdentityText(const wchar_t* pName, uint16_t uiLengthCommand, uint16_t uiTextCommand,
                                           wchar_t* pDest, uint32_t uiDestChars, const wchar_t* pLengthError,
                                           const wchar_t* pSizeError, bool bTrace) {
  uint8_t tx[2];
  // Low byte first: 0x1502 goes out as 02 15.
  kvrx::StoreLE16(tx, uiLengthCommand);
  uint8_t lengthReply[4] = {};
  uint32_t rxLength = sizeof(lengthReply);
  if (bTrace) m_pLog->log(LOG_TRACE, L"%s: Getting Friendly Name Length (uiRxLength= %d)\n", pName, 4);
  int iResult = SendRecvCommand(tx, sizeof(tx), lengthReply, &rxLength);
  if (iResult < 0) {
    m_pLog->log(LOG_ERROR, pLengthError, pName);
    return iResult;
  }
  // A short reply carries no length; reading the missing bytes would be guesswork.
  if (rxLength < sizeof(lengthReply)) {
    m_pLog->log(LOG_ERROR, pLengthError, pName);
    return -1;
  }
  // The reply is big-endian although the commands are little-endian. Bytes 00 00 00 20 mean 32
  // bytes, which is 16 UTF-16 code units.
  const uint32_t uiLength = kvrx::LoadBE32(lengthReply);
  if (bTrace) m_pLog->log(LOG_TRACE, L"%s: Got Friendly Name Length %d\n", pName, static_cast<int>(uiLength));
  // This check must come before the second exchange, because uiLength becomes the receive capacity
  // given for the fixed 256-byte array. A length of exactly 256 still passes.
  if (uiLength > IDENTITY_TEXT_MAX_BYTES) {
    m_pLog->log(LOG_ERROR, pSizeError, pName, static_cast<int>(IDENTITY_TEXT_MAX_BYTES), static_cast<int>(uiLength));
    return -1;
  }
  std::array<uint8_t, IDENTITY_TEXT_MAX_BYTES> text{};
  kvrx::StoreLE16(tx, uiTextCommand);
  // The length goes in as capacity and comes back as the count received, so it has to be set again
  // after the first exchange.
  rxLength = uiLength;
  iResult = SendRecvCommand(tx, sizeof(tx), text.data(), &rxLength);
  if (iResult >= 0) {
    // The camera sends UTF-16LE; decode it instead of copying bytes into wchar_t.
    const uint32_t uiReceived = rxLength < uiLength ? rxLength : uiLength;
    kvrx::CopyWide(pDest, uiDestChars, kvrx::Utf16LeToWide(text.data(), uiReceived));
  }
  return iResult;
}
