#include "TraceText.h"
#include "CWinUSBInterface.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "CStreamBuffer.h"
#include "Clock.h"
#include "Log.h"
#include "OSHelpers.h"
#include "OSWaitObject.h"
#include "TextConv.h"
#include "usb/IUsbBus.h"

using kvrx::usb::IUsbDevice;
using kvrx::usb::UsbDeviceEntry;

namespace {
// WinUSB's own limit for requests on the default control pipe.
constexpr uint32_t kControlTimeoutMs = 5000;
constexpr uint32_t kStringDescriptorBytes = 256;
// A failed serial request still counts when its buffer holds a string
// descriptor of at most this length.
constexpr uint8_t kShortSerialDescriptorMax = 24;
constexpr uint32_t kOpenSerialCopyChars = 128;
constexpr uint32_t kResetPathPauseMs = 20;
// A camera leaves at most a reply or two behind; more than this and the
// reply pipe is reset instead of read dry.
constexpr uint32_t kMaxStaleReplies = 8;
constexpr uint32_t kStaleReplyBytes = 512;

constexpr size_t kNameChars = sizeof(device_info_t::cFriendlyName) / sizeof(wchar_t);
constexpr size_t kSerialChars = sizeof(device_info_t::cSerialNo) / sizeof(wchar_t);
constexpr size_t kPathChars = sizeof(device_info_t::cDevicePath) / sizeof(wchar_t);

// True when any byte of a vendor request's 4-byte answer is set.
bool AnswerNonZero(const uint8_t* pAnswer) { return kvrx::LoadLE32(pAnswer) != 0; }

// Reads the hexadecimal number behind a "VID_" or "PID_" tag of a hardware id.
bool ReadIdTag(const wchar_t* pHardwareId, const wchar_t* pTag, uint32_t* pValue) {
  const wchar_t* pAt = std::wcsstr(pHardwareId, pTag);
  if (pAt == nullptr || std::wcslen(pAt) <= 8) return false;
  *pValue = static_cast<uint32_t>(std::wcstoul(pAt + 4, nullptr, 16));
  return true;
}
}  // namespace

CWinUSBInterface::CWinUSBInterface() : CWinUSBInterface(&kvrx::usb::GetUsbBus()) {}

CWinUSBInterface::CWinUSBInterface(kvrx::usb::IUsbBus* pBus)
    : m_pUsbBus(pBus), m_pOpenList(CWinUSBOpenList::GetInstance()) {}

CWinUSBInterface::~CWinUSBInterface() { CWinUSBInterface::CloseDevice(); }

// ---- No host card on USB ----------------------------------------------------

int CWinUSBInterface::GetHostInterfaceInfo(host_if_info* pInfo) {
  if (pInfo != nullptr) std::memset(pInfo, 0, sizeof(*pInfo));
  return 0;
}

uint32_t CWinUSBInterface::GetHostHardwareVersion(wchar_t* pText, uint32_t uiTextLength) {
  if (pText != nullptr && uiTextLength > 0) {
    // swprintf fails rather than cut when the text does not fit; cut it here.
    wchar_t text[16];
    std::swprintf(text, sizeof(text) / sizeof(text[0]), L"0x%08x", 0u);
    kvrx::CopyWide(pText, uiTextLength, text);
  }
  return 0;
}

int CWinUSBInterface::GetHostStatus(uint32_t* pStatus0, uint32_t* pStatus1) {
  if (pStatus0 != nullptr) *pStatus0 = 0;
  if (pStatus1 != nullptr) *pStatus1 = 0;
  return 0;
}

bool CWinUSBInterface::OpenHostInterface() { return false; }
int CWinUSBInterface::GetConnectionType() { return 0; }
int CWinUSBInterface::PrepareImageCapture() { return 0; }
int CWinUSBInterface::ReservedOperation1() { return 0; }
int CWinUSBInterface::ReservedOperation2() { return 0; }
int CWinUSBInterface::StreamerReadControlRegister(uint32_t, uint32_t*) { return -1; }
int CWinUSBInterface::StreamerWriteControlRegister(uint32_t, uint32_t) { return -1; }

// ---- Enumeration ----------------------------------------------------------------

int CWinUSBInterface::GetAvailableDeviceList(device_info_t* pList, uint32_t* pInOutCount) {
  static const wchar_t* const kName = L"CWinUSBInterface::GetAvailableDeviceList";
  if (pList == nullptr || pInOutCount == nullptr) return -1;
  const uint32_t uiCapacity = *pInOutCount;
  if (uiCapacity == 0) return 0;
  std::memset(static_cast<void*>(pList), 0, sizeof(device_info_t) * uiCapacity);
  *pInOutCount = 0;

  std::vector<UsbDeviceEntry> set;
  if (m_pUsbBus->Enumerate(&set) < 0) {
    m_pLog->log(LOG_ERROR, L"%s: ERROR Getting WinUSB Device Set\n", kName);
    return -1;
  }
  if (set.empty()) m_pLog->log(LOG_WARNING, L"%s: No devices found in device set.\n", kName);

  uint32_t uiFound = 0;
  for (size_t i = 0; i < set.size() && uiFound < uiCapacity; ++i) {
    device_info_t* pRecord = &pList[uiFound];
    if (GetDeviceInfo(set[i], pRecord)) {
      pRecord->eConnType = KVRX_CONNECTION_USB;
      m_pLog->log(LOG_TRACE, L"%s: Available device found at index %d.\n", kName, static_cast<int>(i));
      ++uiFound;
    } else {
      m_pLog->log(LOG_WARNING, L"%s: Unable to extract Device Info from device at index %d\n", kName,
                  static_cast<int>(i));
      std::memset(static_cast<void*>(pRecord), 0, sizeof(*pRecord));
    }
  }
  *pInOutCount = uiFound;
  return static_cast<int>(uiFound);
}

bool CWinUSBInterface::GetDevicePath(const UsbDeviceEntry& entry, device_info_t* pInfo) {
  // A path that does not fit would be cut into another device's key.
  if (entry.devicePath.empty() || entry.devicePath.size() >= kPathChars) {
    m_pLog->log(
        LOG_ERROR, L"%s: Error %d Getting Device Path\n", L"CWinUSBInterface::GetDevicePath",
        static_cast<int>(entry.devicePath.empty() ? kvrx::usb::kUsbErrNotFound : kvrx::usb::kUsbErrInvalidParam));
    return false;
  }
  kvrx::CopyWide(pInfo->cDevicePath, kPathChars, entry.devicePath);
  return true;
}

bool CWinUSBInterface::GetDeviceInfo(const UsbDeviceEntry& entry, device_info_t* pInfo) {
  static const wchar_t* const kName = L"CWinUSBInterface::GetDeviceInfo";

  bool bAccepted = false;
  if (entry.bHasHardwareId) {
    ReadIdTag(entry.hardwareId.c_str(), L"VID_", &pInfo->uiVendorId);
    bAccepted = ReadIdTag(entry.hardwareId.c_str(), L"PID_", &pInfo->uiProdId);
  } else {
    bAccepted = entry.bHasDescription;
  }
  if (!bAccepted) return false;

  if (!GetDevicePath(entry, pInfo)) return false;

  // Open in this process: list it as it was when opened, without traffic.
  if (m_pOpenList->IsOpened(pInfo, true)) return true;

  std::unique_ptr<IUsbDevice> pDevice = DoOpenDevice(pInfo->cDevicePath);
  if (pDevice == nullptr) {
    m_pLog->log(LOG_ERROR, L"%s: Failure opening device- Usually due to device already being opened.  Checking....\n",
                kName);
    if (m_hDeviceHandle != nullptr && std::wcsncmp(m_DeviceInfo.cDevicePath, pInfo->cDevicePath, kPathChars) == 0) {
      std::wcsncpy(pInfo->cSerialNo, m_DeviceInfo.cSerialNo, kOpenSerialCopyChars);
      return true;
    }
    if (m_hDeviceHandle == nullptr) {
      m_pLog->log(LOG_ERROR, L"%s: Device %s not opened in this object- perhaps in another thread or application?.\n",
                  kName, pInfo->cDevicePath);
    } else {
      m_pLog->log(LOG_ERROR, L"%s: Device %s is opened, but looking for this one %s.\n", kName,
                  m_DeviceInfo.cDevicePath, pInfo->cDevicePath);
    }
    return false;
  }

  kvrx::usb::UsbDeviceDescriptor desc;
  if (pDevice->GetDeviceDescriptor(&desc) >= 0) {
    pInfo->uiSpeed = desc.bcdUSB >= 0x0300 ? 2 : (desc.bcdUSB >= 0x0200 ? 1 : 0);
    uint8_t product[kStringDescriptorBytes] = {};
    const int iReceived = pDevice->GetStringDescriptor(desc.iProduct, 0, product, sizeof(product));
    if (iReceived >= 0) {
      // The text is the descriptor less its header, and never more than arrived.
      const uint32_t uiLength = std::min<uint32_t>(product[0], static_cast<uint32_t>(iReceived));
      const uint32_t uiText = uiLength > 2 ? uiLength - 2 : 0;
      kvrx::CopyWide(pInfo->cFriendlyName, kNameChars, kvrx::Utf16LeToWide(product + 2, uiText));
    } else {
      m_pLog->log(LOG_TRACE, L"%s: ERROR Getting Product ID\n", kName);
      bAccepted = false;
    }
  }

  // Cleared first, so that the short-descriptor rule below never passes on
  // bytes left from another request.
  uint8_t serial[kStringDescriptorBytes] = {};
  int iSerial =
      pDevice->ControlTransfer(kvrx::usb::kRequestTypeStandardIn, kvrx::usb::kRequestGetDescriptor,
                               static_cast<uint16_t>((kvrx::usb::kDescriptorTypeString << 8) | USB_SERIAL_STRING_INDEX),
                               0, serial, sizeof(serial), kControlTimeoutMs);
  if (iSerial < 0 && serial[0] <= kShortSerialDescriptorMax && serial[1] == kvrx::usb::kDescriptorTypeString) {
    iSerial = serial[0];
  }
  if (iSerial >= 0) {
    const uint32_t uiText = iSerial > 2 ? static_cast<uint32_t>(iSerial) - 2 : 0;
    kvrx::CopyWide(pInfo->cSerialNo, kSerialChars, kvrx::Utf16LeToWide(serial + 2, uiText));
    m_pLog->log(LOG_TRACE, L"%s: Got Serial Number %s\n", kName, pInfo->cSerialNo);
  } else {
    m_pLog->log(LOG_ERROR, L"%s: Failure Getting Serial Number- ignoring\n", kName);
  }

  pDevice.reset();
  return bAccepted;
}

// ---- Open and close -----------------------------------------------------------------

std::unique_ptr<IUsbDevice> CWinUSBInterface::DoOpenDevice(const wchar_t* pDevicePath) {
  static const wchar_t* const kName = L"CWinUSBInterface::DoOpenDevice";
  std::unique_ptr<IUsbDevice> pDevice;
  kvrx::usb::OpenStage eStage = kvrx::usb::OpenStage::Open;
  const int rc = m_pUsbBus->Open(pDevicePath, &pDevice, &eStage);
  if (rc < 0 || pDevice == nullptr) {
    const int iError = rc < 0 ? rc : kvrx::usb::kUsbErrOther;
    if (eStage == kvrx::usb::OpenStage::Open) {
      m_pLog->log(LOG_ERROR, L"%s: Error Opening USB Device: error %d : %s\n", kName, iError,
                  kvrx::usb::UsbErrorText(iError));
    } else {
      m_pLog->log(LOG_ERROR, L"%s: Error Initializing WinUSB: error %d : %s\n", kName, iError,
                  kvrx::usb::UsbErrorText(iError));
    }
    return nullptr;
  }
  return pDevice;
}

void CWinUSBInterface::DoCloseDevice() {
  if (m_hDeviceHandle != nullptr) {
    m_hDeviceHandle->SetDataArrivalCallback(USB_ENDPOINT_IMAGE, nullptr);
    m_bSignalsImageArrival = false;
    m_hDeviceHandle.reset();
    m_pOpenList->RemoveDevice(&m_DeviceInfo);
  }
  std::memset(static_cast<void*>(&m_DeviceInfo), 0, sizeof(m_DeviceInfo));
  m_uiPID = 0;
}

void CWinUSBInterface::CloseDevice() {
  static const wchar_t* const kName = L"CWinUSBInterface::CloseDevice";
  m_pLog->log(LOG_TRACE, L"%s: Entered: m_hDeviceHandle= %p, m_hInterfaceHandle= %p \n", kName,
              static_cast<void*>(m_hDeviceHandle.get()), static_cast<void*>(m_hDeviceHandle.get()));
  DoCloseDevice();
  m_pLog->log(LOG_TRACE, L"%s: Leaving... \n", kName);
}

bool CWinUSBInterface::OpenNewDevice(device_info_t* pInfo) {
  static const wchar_t* const kName = L"CWinUSBInterface::OpenNewDevice";
  if (pInfo == nullptr) return false;
  m_pLog->log(LOG_TRACE, L"%s: Entered: %s\n", kName, pInfo->cDevicePath);
  DoCloseDevice();

  // The record may come from outside: its path is read only up to its end.
  wchar_t path[kPathChars];
  std::wcsncpy(path, pInfo->cDevicePath, kPathChars - 1);
  path[kPathChars - 1] = L'\0';
  std::unique_ptr<IUsbDevice> pDevice = DoOpenDevice(path);
  if (pDevice == nullptr) {
    m_pLog->log(LOG_ERROR, L"%s: DoOpenDevice FAILED\n", kName);
    m_pLog->log(LOG_TRACE, L"%s: LEAVING: bOpened= %s\n", kName, kvrx::BoolTextUpper(false));
    return false;
  }

  pDevice->ClearHalt(USB_ENDPOINT_RESPONSE);
  pDevice->AbortPipe(USB_ENDPOINT_RESPONSE);
  pDevice->FlushPipe(USB_ENDPOINT_RESPONSE);
  pDevice->ResetPipe(USB_ENDPOINT_RESPONSE);
  // A halt on the image endpoint outlives a close; without clearing it here
  // every receive of this session would fail at once.
  pDevice->ClearHalt(USB_ENDPOINT_IMAGE);

  m_uiImagePipeTimeout = DEFAULT_IMAGE_PIPE_TIMEOUT_MS;
  pDevice->SetPipePolicy(USB_ENDPOINT_IMAGE, kvrx::usb::PipePolicy::TransferTimeout, m_uiImagePipeTimeout);
  pDevice->SetPipePolicy(USB_ENDPOINT_IMAGE, kvrx::usb::PipePolicy::AllowPartialReads, 1);
  pDevice->SetPipePolicy(USB_ENDPOINT_IMAGE, kvrx::usb::PipePolicy::IgnoreShortPackets, 0);
  pDevice->SetPipePolicy(USB_ENDPOINT_IMAGE, kvrx::usb::PipePolicy::RawIo, 0);
  // Commands and replies get a limit too: a reply read with nothing pending
  // would otherwise block for good while the camera's command lock is held.
  pDevice->SetPipePolicy(USB_ENDPOINT_COMMAND, kvrx::usb::PipePolicy::TransferTimeout, RESPONSE_POLL_TIMEOUT_MS);
  pDevice->SetPipePolicy(USB_ENDPOINT_RESPONSE, kvrx::usb::PipePolicy::TransferTimeout, RESPONSE_POLL_TIMEOUT_MS);

  // The arrival of image data ends a receive's wait on the wait object; the
  // callback holds the object only weakly, as the transport may go first.
  m_bImageDeviceGone = false;
  const std::weak_ptr<IOSWaitObject> pWait = m_pWaitObject;
  m_bSignalsImageArrival = m_pWaitObject != nullptr && pDevice->SetDataArrivalCallback(USB_ENDPOINT_IMAGE, [pWait] {
    if (const std::shared_ptr<IOSWaitObject> p = pWait.lock()) p->Signal(0);
  }) == kvrx::usb::kUsbOk;

  m_hDeviceHandle = std::move(pDevice);
  m_bReplyUnread = false;
  m_uiPID = pInfo->uiProdId;
  m_pOpenList->AddDevice(pInfo);
  m_DeviceInfo = *pInfo;
  m_pLog->log(LOG_TRACE, L"%s: LEAVING: bOpened= %s\n", kName, kvrx::BoolTextUpper(true));
  return true;
}

// ---- Commands and replies --------------------------------------------------------

int CWinUSBInterface::DoQueryDataAvailable(uint8_t uiEndpoint, bool* pAvailable) {
  uint8_t answer[4] = {};
  const int rc = m_hDeviceHandle->ControlTransfer(USB_VENDOR_REQUEST_TYPE, USB_REQUEST_DATA_AVAILABLE, 1, uiEndpoint,
                                                  answer, sizeof(answer), kControlTimeoutMs);
  *pAvailable = rc >= 0 && AnswerNonZero(answer);
  return rc;
}

bool CWinUSBInterface::DoIsDataAvailable(uint8_t uiEndpoint) {
  bool bAvailable = false;
  DoQueryDataAvailable(uiEndpoint, &bAvailable);
  return bAvailable;
}

void CWinUSBInterface::DoResetReplyPipe() {
  m_hDeviceHandle->FlushPipe(USB_ENDPOINT_RESPONSE);
  m_hDeviceHandle->ResetPipe(USB_ENDPOINT_RESPONSE);
}

// Replies carry no tag: one left in the pipe would answer the next request,
// and every request after it would get its predecessor's reply.
void CWinUSBInterface::DoDrainReplies() {
  static const wchar_t* const kName = L"CWinUSBInterface::DoDrainReplies";
  m_bReplyUnread = false;
  for (uint32_t i = 0; i < kMaxStaleReplies; ++i) {
    bool bWaiting = false;
    if (DoQueryDataAvailable(USB_ENDPOINT_RESPONSE, &bWaiting) < 0 || !bWaiting) return;
    uint8_t stale[kStaleReplyBytes];
    uint32_t uiDropped = 0;
    const int rc = m_hDeviceHandle->BulkRead(USB_ENDPOINT_RESPONSE, stale, sizeof(stale), &uiDropped);
    m_pLog->log(LOG_ERROR, L"%s: Dropped %d bytes of a reply nobody read\n", kName, static_cast<int>(uiDropped));
    if (rc < 0) break;
  }
  DoResetReplyPipe();
}

int CWinUSBInterface::DoSendCommand(const uint8_t* pData, uint32_t uiLength) {
  static const wchar_t* const kName = L"CWinUSBInterface::DoSendCommand";
  if (m_hDeviceHandle == nullptr || pData == nullptr) return -1;
  if (m_bReplyUnread) DoDrainReplies();
  const uint64_t uiStart = GetTicks();
  for (uint32_t uiTurn = 0;; ++uiTurn) {
    uint8_t answer[4] = {};
    const int rc = m_hDeviceHandle->ControlTransfer(USB_VENDOR_REQUEST_TYPE, USB_REQUEST_CAMERA_BUSY, 1,
                                                    USB_ENDPOINT_RESPONSE, answer, sizeof(answer), kControlTimeoutMs);
    if (rc >= 0 && !AnswerNonZero(answer)) break;
    if (rc == kvrx::usb::kUsbErrNoDevice) {
      // Asking a removed camera again only burns the time limit.
      m_pLog->log(LOG_ERROR, L"%s: Device gone: error %d : %s\n", kName, rc, kvrx::usb::UsbErrorText(rc));
      return -1;
    }
    if (TickDifference(uiStart, GetTicks()) >= BUSY_POLL_TIMEOUT_MS) break;
    if (rc >= 0) {
      SleepMs(1);
    } else {
      kvrx::PollPause(uiTurn);  // a failed request is asked again soon
    }
  }
  // Written whether or not the camera became ready.
  uint32_t uiSent = 0;
  const int rc = m_hDeviceHandle->BulkWrite(USB_ENDPOINT_COMMAND, pData, uiLength, &uiSent);
  if (rc < 0) {
    m_pLog->log(LOG_ERROR, L"%s WinUsb_WritePipe FAILED with error %d\n\n%s", kName, rc, kvrx::usb::UsbErrorText(rc));
    return -1;
  }
  m_bReplyUnread = true;
  return 0;
}

bool CWinUSBInterface::DoWaitForResponse() {
  const uint64_t uiStart = GetTicks();
  for (uint32_t uiTurn = 0;; ++uiTurn) {
    bool bAvailable = false;
    const int rc = DoQueryDataAvailable(USB_ENDPOINT_RESPONSE, &bAvailable);
    if (bAvailable) return true;
    if (rc == kvrx::usb::kUsbErrNoDevice) return false;  // nothing will come
    if (TickDifference(uiStart, GetTicks()) >= RESPONSE_POLL_TIMEOUT_MS) return false;
    kvrx::PollPause(uiTurn);  // a reply that does not come costs no core
  }
}

int CWinUSBInterface::DoRecvReply(uint8_t* pBuffer, uint32_t* pLength) {
  uint32_t uiReceived = 0;
  const int rc = m_hDeviceHandle->BulkRead(USB_ENDPOINT_RESPONSE, pBuffer, *pLength, &uiReceived);
  *pLength = uiReceived;
  if (rc >= 0 && uiReceived > 0) m_bReplyUnread = false;
  return rc;
}

int CWinUSBInterface::DoSendRecvCommand(const uint8_t* pTx, uint32_t uiTxLength, uint8_t* pRx, uint32_t* pRxLength) {
  if (pTx == nullptr || pRx == nullptr || pRxLength == nullptr) return -1;
  if (DoSendCommand(pTx, uiTxLength) < 0) return -1;
  if (!DoWaitForResponse()) {
    // The reply may still come, after the next request went out.
    FlushResponseData();
    return -1;
  }
  const int rc = DoRecvReply(pRx, pRxLength);
  const uint32_t uiReceived = *pRxLength;
  // Only bytes that arrived are shown; the caller's buffer may be shorter than four.
  uint32_t shown[4] = {};
  for (uint32_t i = 0; i < 4 && i < uiReceived; ++i) shown[i] = pRx[i];
  m_pLog->log(LOG_ERROR, L"%s ************pRxData= 0x%x 0x%x 0x%x 0x%x", L"CWinUSBInterface::DoSendRecvCommand",
              shown[0], shown[1], shown[2], shown[3]);
  if (rc < 0) FlushResponseData();
  return rc < 0 ? -1 : 0;
}

int CWinUSBInterface::SendCommand(uint8_t* pData, uint32_t uiLength) { return DoSendCommand(pData, uiLength); }

int CWinUSBInterface::SendRecvCommand(uint8_t* pTx, uint32_t uiTxLength, uint8_t* pRx, uint32_t* pRxLength) {
  return DoSendRecvCommand(pTx, uiTxLength, pRx, pRxLength);
}

int CWinUSBInterface::RecvResponse(uint8_t* pBuffer, uint32_t* pLength) {
  if (m_hDeviceHandle == nullptr || pBuffer == nullptr || pLength == nullptr) return -1;
  return DoRecvReply(pBuffer, pLength) < 0 ? -1 : 0;
}

int CWinUSBInterface::IsCommandDataAvailable(bool* pAvailable) {
  if (pAvailable == nullptr || m_hDeviceHandle == nullptr) return -1;
  // A removed camera fails the query, so that no caller polls it out.
  return DoQueryDataAvailable(USB_ENDPOINT_RESPONSE, pAvailable) == kvrx::usb::kUsbErrNoDevice ? -1 : 0;
}

int CWinUSBInterface::IsImageDataAvailable(bool* pAvailable) {
  if (pAvailable == nullptr || m_hDeviceHandle == nullptr) return -1;
  // A removed camera fails the query, so that a receive polling for data
  // learns it at once.
  if (DoQueryDataAvailable(USB_ENDPOINT_IMAGE, pAvailable) == kvrx::usb::kUsbErrNoDevice) {
    m_bImageDeviceGone = true;
    return -1;
  }
  return 0;
}

void CWinUSBInterface::FlushResponseData() {
  static const wchar_t* const kName = L"CWinUSBInterface::FlushResponseData";
  m_pLog->log(LOG_TRACE, L"%s: ENTERED\n", kName);
  if (m_hDeviceHandle != nullptr) {
    DoDrainReplies();
    // Also what the camera still holds back: a late reply must not come
    // after the next request went out.
    DoResetReplyPipe();
  }
  m_pLog->log(LOG_TRACE, L"%s: LEAVING\n", kName);
}

// ---- Image data ----------------------------------------------------------------------

int CWinUSBInterface::RecvImageData(uint8_t* pBuffer, uint32_t* pLength) {
  return DoRecvImageData(pBuffer, pLength, nullptr);
}

int CWinUSBInterface::DoRecvImageData(uint8_t* pBuffer, uint32_t* pLength, int* pUsbError) {
  static const wchar_t* const kName = L"CWinUSBInterface::RecvImageData";
  if (m_hDeviceHandle == nullptr || pBuffer == nullptr || pLength == nullptr) return -1;
  if (pUsbError != nullptr) *pUsbError = 0;
  m_pLog->log(LOG_TRACE, L"%s: ENTERED, length %d\n", kName, static_cast<int>(*pLength));

  const uint32_t uiGranularity = m_uiImageReadGranularity;
  const uint32_t uiLength = *pLength;
  const uint32_t uiResidue = uiLength % uiGranularity;
  const uint32_t uiWhole = uiLength - uiResidue;
  const uint32_t uiBounce = uiResidue > 0 ? uiGranularity : 0;

  int iResult = 0;
  uint32_t uiPlaced = 0;
  auto read = [&](uint8_t* pDest, uint32_t uiAsk, uint32_t* pGot) {
    m_pLog->log(LOG_TRACE, L"%s: Calling WinUsb_ReadPipe for %d bytes\n", kName, static_cast<int>(uiAsk));
    const int rc = m_hDeviceHandle->BulkRead(USB_ENDPOINT_IMAGE, pDest, uiAsk, pGot);
    m_pLog->log(LOG_TRACE, L"%s: WinUsb_ReadPipe uiBytesRecvd= %d\n", kName, static_cast<int>(*pGot));
    if (rc < 0 && pUsbError != nullptr && *pUsbError == 0) *pUsbError = rc;
    // A stream receive that finds nothing within the pipe's time-out, or is
    // ended by the stream's stop, is not an error of the camera.
    const bool bQuiet =
        pUsbError != nullptr && uiPlaced == 0 && (rc == kvrx::usb::kUsbErrTimeout || rc == kvrx::usb::kUsbErrAborted);
    if (rc < 0 && !bQuiet) m_pLog->log(LOG_ERROR, L"%s: USB Read ERROR %s\n", kName, kvrx::usb::UsbErrorText(rc));
    if (rc == kvrx::usb::kUsbErrNoDevice) m_bImageDeviceGone = true;
    return rc;
  };

  // A read completes early only on the short (or zero-length) packet that
  // ends the camera's transfer: the frame is over, and reading on would take
  // the next frame's bytes as this one's.
  bool bEnded = false;
  while (uiPlaced < uiWhole) {
    const uint32_t uiAsk = uiWhole - uiPlaced;
    uint32_t uiGot = 0;
    const int rc = read(pBuffer + uiPlaced, uiAsk, &uiGot);
    uiPlaced += std::min(uiGot, uiAsk);
    if (rc < 0) {
      iResult = -2;
      break;
    }
    if (uiGot < uiAsk) {
      bEnded = true;
      break;
    }
  }

  // The last piece, smaller than the granularity, comes through the bounce
  // buffer: the camera always sends whole granules.
  uint32_t uiBounced = 0;
  uint32_t uiResidueCopied = 0;
  while (iResult == 0 && !bEnded && uiBounced < uiBounce) {
    const uint32_t uiAsk = uiBounce - uiBounced;
    uint32_t uiGot = 0;
    const int rc = read(m_BounceBuffer, uiAsk, &uiGot);
    uiGot = std::min(uiGot, uiAsk);
    const uint32_t uiCopy = std::min(uiGot, uiResidue - uiResidueCopied);
    std::memcpy(pBuffer + uiWhole + uiResidueCopied, m_BounceBuffer, uiCopy);
    uiResidueCopied += uiCopy;
    uiBounced += uiGot;
    if (rc < 0) iResult = -2;
    if (uiGot < uiAsk) bEnded = true;
  }

  *pLength = uiPlaced + uiResidueCopied;
  if (iResult == 0 && *pLength < uiLength) {
    m_pLog->log(LOG_ERROR, L"%s: Transfer ended after %d of %d bytes\n", kName, static_cast<int>(*pLength),
                static_cast<int>(uiLength));
    iResult = -2;
  }
  return iResult;
}

int CWinUSBInterface::StreamerRecvImageData(CStreamBuffer* pBuffer, uint32_t* pLength) {
  if (m_hDeviceHandle == nullptr || pBuffer == nullptr || pLength == nullptr || pBuffer->m_pData == nullptr) return -1;
  if (m_bStreamerStop.load()) {
    *pLength = 0;
    return 0;
  }
  uint32_t uiLength = static_cast<uint32_t>(std::min<size_t>(*pLength, pBuffer->m_uiCapacity));
  int iUsbError = 0;
  const int iResult = DoRecvImageData(pBuffer->m_pData, &uiLength, &iUsbError);
  *pLength = uiLength;
  if (iResult >= 0) return iResult;
  // Nothing within the pipe's own time-out: no frame, not an error.
  if (uiLength == 0 && iUsbError == kvrx::usb::kUsbErrTimeout) return 0;
  // Ended by the stream's stop: what arrived is a short frame.
  if (m_bStreamerStop.load() && (iUsbError == kvrx::usb::kUsbErrAborted || iUsbError == 0)) return 0;
  if (iUsbError == kvrx::usb::kUsbErrNoDevice || m_bImageDeviceGone) return KVRX_STREAM_STATUS_CAMERA_LOST;
  // The camera ended its transfer early: a short frame, which the stream
  // writes as it came; the next read starts the next frame.
  if (iUsbError == 0 && uiLength > 0) return 0;
  return KVRX_STREAM_STATUS_RECEIVE_ERROR;
}

int CWinUSBInterface::StreamerStopReceive() {
  ICamDriverInterface::StreamerStopReceive();
  // Ends a read in progress instead of letting it wait out the pipe's time-out.
  if (m_hDeviceHandle != nullptr) m_hDeviceHandle->AbortPipe(USB_ENDPOINT_IMAGE);
  return 0;
}

int CWinUSBInterface::ResetImageDataPath() {
  uint8_t command[2];
  kvrx::StoreLE16(command, 0x0B01);
  uint8_t reply[4] = {};
  uint32_t uiReplyLength = sizeof(reply);
  // Command write, reply wait and the 4-byte reply; only logged.
  DoSendRecvCommand(command, sizeof(command), reply, &uiReplyLength);
  SleepMs(kResetPathPauseMs);
  if (m_hDeviceHandle != nullptr) {
    m_hDeviceHandle->FlushPipe(USB_ENDPOINT_IMAGE);
    // A stalled image endpoint fails every read until its halt is cleared.
    m_hDeviceHandle->ClearHalt(USB_ENDPOINT_IMAGE);
  }
  return 0;
}

int CWinUSBInterface::AbortImageTransfer() {
  // Ends a read blocked on the image pipe, so that an aborted capture's
  // receive does not wait out the transfer timeout and take the next
  // capture's data.
  if (m_hDeviceHandle != nullptr) m_hDeviceHandle->AbortPipe(USB_ENDPOINT_IMAGE);
  return 0;
}

void CWinUSBInterface::SetImageReadGranularity(uint32_t uiBytes) {
  // 0 would divide by zero, and a granule above the bounce buffer would overrun it.
  m_uiImageReadGranularity = std::clamp<uint32_t>(uiBytes, 1, BOUNCE_BUFFER_BYTES);
}

void CWinUSBInterface::SetImagePipeTransferTimeout(uint32_t uiMs) {
  m_uiImagePipeTimeout = uiMs == 0 ? DEFAULT_IMAGE_PIPE_TIMEOUT_MS : uiMs;
  if (m_hDeviceHandle != nullptr) {
    m_hDeviceHandle->SetPipePolicy(USB_ENDPOINT_IMAGE, kvrx::usb::PipePolicy::TransferTimeout, m_uiImagePipeTimeout);
  }
}
