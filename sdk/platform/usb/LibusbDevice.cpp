/*
 * Runs the control and bulk transfers of one claimed camera interface. BulkRead and BulkWrite cut
 * a request into pieces, and RunTransfer submits each as an asynchronous libusb transfer and
 * handles events until its callback sets a flag. Policies, carry buffer, transfers in flight and
 * the abort generation belong to a Pipe per endpoint and are guarded by its mutex. That mutex is
 * free during the wait, so AbortPipe can get in from another thread. A call copies timeout and
 * generation at its start: a new policy counts from the next call, while an abort ends the
 * remaining pieces.
 */
#include "usb/LibusbDevice.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Clock.h"
#include "usb/LibusbBus.h"

namespace kvrx::usb {

int MapLibusbError(int iLibusbError) {
  switch (iLibusbError) {
    case LIBUSB_SUCCESS:
      return kUsbOk;
    case LIBUSB_ERROR_IO:
      return kUsbErrIo;
    case LIBUSB_ERROR_INVALID_PARAM:
      return kUsbErrInvalidParam;
    case LIBUSB_ERROR_ACCESS:
      return kUsbErrAccess;
    case LIBUSB_ERROR_NO_DEVICE:
      return kUsbErrNoDevice;
    case LIBUSB_ERROR_NOT_FOUND:
      return kUsbErrNotFound;
    case LIBUSB_ERROR_BUSY:
      return kUsbErrBusy;
    case LIBUSB_ERROR_TIMEOUT:
      return kUsbErrTimeout;
    case LIBUSB_ERROR_OVERFLOW:
      return kUsbErrOverflow;
    case LIBUSB_ERROR_PIPE:
      return kUsbErrPipe;
    case LIBUSB_ERROR_INTERRUPTED:
      return kUsbErrAborted;
    case LIBUSB_ERROR_NO_MEM:
      return kUsbErrNoMem;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return kUsbErrNotSupported;
    default:
      // libusb errors are negative, so a positive value passes through unchanged and an unlisted
      // error becomes kUsbErrOther.
      return iLibusbError >= 0 ? iLibusbError : kUsbErrOther;
  }
}

namespace {
// Transfer statuses are a separate libusb enumeration from its error codes and are not negative,
// so MapLibusbError would misread them as successes.
int MapTransferStatus(int iStatus) {
  switch (iStatus) {
    case LIBUSB_TRANSFER_COMPLETED:
      return kUsbOk;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return kUsbErrTimeout;
    case LIBUSB_TRANSFER_CANCELLED:
      return kUsbErrAborted;
    case LIBUSB_TRANSFER_STALL:
      return kUsbErrPipe;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return kUsbErrNoDevice;
    case LIBUSB_TRANSFER_OVERFLOW:
      return kUsbErrOverflow;
    default:
      return kUsbErrIo;
  }
}

// The callback runs on whichever thread is handling events, possibly another
// pipe's reader, while the submitter polls the flag outside libusb's locks: the
// flag is written and read atomically, and the release/acquire pair makes the
// transfer's status and length visible to the submitter.
void LIBUSB_CALL OnTransferDone(libusb_transfer* pTransfer) {
  // The flag lives on the stack of RunTransfer, which therefore must not return before this has
  // run. Once it is set the submitter may free the transfer, so nothing here may touch pTransfer
  // after the store.
  std::atomic_ref<int>(*static_cast<int*>(pTransfer->user_data)).store(1, std::memory_order_release);
}

bool TransferDone(int& iDone) { return std::atomic_ref<int>(iDone).load(std::memory_order_acquire) != 0; }

// The top bit of an endpoint address gives the direction: 0x81 is IN, 0x01 is OUT.
bool IsIn(uint8_t uiEndpoint) { return (uiEndpoint & LIBUSB_ENDPOINT_IN) != 0; }
}  // namespace

LibusbDevice::LibusbDevice(const LibusbApi& api, libusb_context* pContext, libusb_device* pDevice,
                           libusb_device_handle* pHandle, int iInterface, uint16_t uiPacketSize81,
                           uint16_t uiPacketSize82)
    : m_Api(api), m_pContext(pContext), m_pDevice(pDevice), m_pHandle(pHandle), m_iInterface(iInterface) {
  auto packetSize = [](uint16_t uiSize) -> uint32_t {
    // BulkRead divides by this size and reads that many bytes into a buffer of kMaxPacketBytes, so
    // zero or a larger value must not get through.
    return uiSize == 0 || uiSize > kMaxPacketBytes ? kMaxPacketBytes : uiSize;
  };
  FindPipe(0x81)->uiPacketSize = packetSize(uiPacketSize81);
  FindPipe(0x82)->uiPacketSize = packetSize(uiPacketSize82);
}

LibusbDevice::~LibusbDevice() {
  // The claim is released while the handle is still open, and the device reference goes last. No
  // transfer may be running any more, as RunTransfer uses the handle and the pipes.
  m_Api.release_interface(m_pHandle, m_iInterface);
  m_Api.close(m_pHandle);
  m_Api.unref_device(m_pDevice);
}

LibusbDevice::Pipe* LibusbDevice::FindPipe(uint8_t uiEndpoint) {
  // Bits 4 to 6 are reserved in an endpoint address. Refusing them keeps the index between 0 and
  // 31: 0x01 gives 1, and 0x81 gives 1 + 16 = 17.
  if ((uiEndpoint & 0x70) != 0) return nullptr;
  return &m_Pipes[(uiEndpoint & 0x0F) + (IsIn(uiEndpoint) ? 16 : 0)];
}

int LibusbDevice::GetDeviceDescriptor(UsbDeviceDescriptor* pOut) {
  if (pOut == nullptr) return kUsbErrInvalidParam;
  libusb_device_descriptor desc{};
  // libusb answers from its cached copy, so this causes no traffic to the camera.
  const int rc = m_Api.get_device_descriptor(m_pDevice, &desc);
  if (rc < 0) return MapLibusbError(rc);
  pOut->bcdUSB = desc.bcdUSB;
  pOut->bDeviceClass = desc.bDeviceClass;
  pOut->bMaxPacketSize0 = desc.bMaxPacketSize0;
  pOut->idVendor = desc.idVendor;
  pOut->idProduct = desc.idProduct;
  pOut->bcdDevice = desc.bcdDevice;
  pOut->iManufacturer = desc.iManufacturer;
  pOut->iProduct = desc.iProduct;
  pOut->iSerialNumber = desc.iSerialNumber;
  pOut->bNumConfigurations = desc.bNumConfigurations;
  return kUsbOk;
}

int LibusbDevice::GetStringDescriptor(uint8_t uiIndex, uint16_t uiLanguage, uint8_t* pBuffer, uint32_t uiLength) {
  if (pBuffer == nullptr) return kUsbErrInvalidParam;
  // The request's length field has 16 bits. Without the limit a length of 0x10000 would be cast to
  // 0.
  const uint16_t wLength = static_cast<uint16_t>(std::min<uint32_t>(uiLength, 0xFFFF));
  // The high byte of the value names the descriptor type and the low byte the index; the language
  // goes into wIndex.
  return ControlTransfer(kRequestTypeStandardIn, kRequestGetDescriptor,
                         static_cast<uint16_t>((kDescriptorTypeString << 8) | uiIndex), uiLanguage, pBuffer, wLength,
                         1000);
}

int LibusbDevice::ControlTransfer(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                  uint8_t* pData, uint16_t wLength, uint32_t uiTimeoutMs) {
  // A null buffer is fine for a request without a data stage.
  if (pData == nullptr && wLength != 0) return kUsbErrInvalidParam;
  // This call is synchronous and not in any pipe's list of transfers, so AbortPipe does not end
  // it. A timeout of 0 waits without limit.
  const int rc =
      m_Api.control_transfer(m_pHandle, bmRequestType, bRequest, wValue, wIndex, pData, wLength, uiTimeoutMs);
  return rc < 0 ? MapLibusbError(rc) : rc;
}

bool LibusbDevice::TimeLeft(uint32_t uiTimeoutMs, uint64_t uiStartMs, uint32_t* pLeftMs) {
  // Zero means no limit, for the policy as for libusb's own timeout. A used-up budget must
  // therefore return false: passing on 0 ms left would wait forever.
  if (uiTimeoutMs == 0) {
    *pLeftMs = 0;
    return true;
  }
  // One budget covers all pieces of a call. With 500 ms from a start at 1000, the time 1200 leaves
  // 300 ms, and 1500 leaves none.
  const uint64_t uiElapsed = Clock().NowMs() - uiStartMs;
  if (uiElapsed >= uiTimeoutMs) return false;
  *pLeftMs = static_cast<uint32_t>(uiTimeoutMs - uiElapsed);
  return true;
}

int LibusbDevice::RunTransfer(Pipe& pipe, uint8_t uiEndpoint, uint8_t* pBuffer, uint32_t uiLength, uint32_t uiTimeoutMs,
                              uint64_t uiGeneration, uint32_t* pActual) {
  *pActual = 0;
  libusb_transfer* pTransfer = m_Api.alloc_transfer(0);
  if (pTransfer == nullptr) return kUsbErrNoMem;
  // libusb reads the flag as a plain int; atomic_ref keeps that layout.
  alignas(std::atomic_ref<int>::required_alignment) int iDone = 0;
  pTransfer->dev_handle = m_pHandle;
  pTransfer->flags = 0;
  pTransfer->endpoint = uiEndpoint;
  pTransfer->type = LIBUSB_TRANSFER_TYPE_BULK;
  pTransfer->timeout = uiTimeoutMs;
  pTransfer->buffer = pBuffer;
  pTransfer->length = static_cast<int>(uiLength);
  pTransfer->num_iso_packets = 0;
  pTransfer->user_data = &iDone;
  pTransfer->callback = OnTransferDone;
  {
    // Test, submit and listing share one lock with AbortPipe. An abort thus either finds the
    // transfer listed and cancels it, or has already raised the generation and is noticed here.
    std::lock_guard<std::mutex> lock(pipe.mutex);
    // An abort that came between two pieces of one read ends the read too.
    if (pipe.uiAbortGeneration != uiGeneration) {
      m_Api.free_transfer(pTransfer);
      return kUsbErrAborted;
    }
    const int rc = m_Api.submit_transfer(pTransfer);
    if (rc < 0) {
      // A transfer that was not accepted gets no callback, so it is freed without waiting.
      m_Api.free_transfer(pTransfer);
      return MapLibusbError(rc);
    }
    pipe.inFlight.push_back(pTransfer);
  }
  while (!TransferDone(iDone)) {
    // The wait is cut into 100 ms turns, after each of which the flag is tested again. The events
    // handled here may belong to other transfers or to hotplug.
    timeval tv{0, 100000};
    const int rc = m_Api.handle_events_timeout_completed(m_pContext, &tv, &iDone);
    // As libusb's own synchronous calls do: on an event-handling error cancel,
    // and keep handling events until the transfer has been given back.
    if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED) m_Api.cancel_transfer(pTransfer);
  }
  {
    // Unlisted before it is freed; otherwise AbortPipe could cancel a transfer that no longer
    // exists.
    std::lock_guard<std::mutex> lock(pipe.mutex);
    pipe.inFlight.erase(std::remove(pipe.inFlight.begin(), pipe.inFlight.end(), pTransfer), pipe.inFlight.end());
  }
  const int iStatus = pTransfer->status;
  const int iActual = pTransfer->actual_length;
  m_Api.free_transfer(pTransfer);
  *pActual = iActual < 0 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(iActual), uiLength);
  // *pActual is set even when the status is an error, so the callers can count bytes that moved
  // before a timeout or an abort.
  return MapTransferStatus(iStatus);
}

int LibusbDevice::BulkWrite(uint8_t uiEndpoint, const uint8_t* pData, uint32_t uiLength, uint32_t* pTransferred) {
  if (pTransferred != nullptr) *pTransferred = 0;
  Pipe* pPipe = FindPipe(uiEndpoint);
  if (pPipe == nullptr || IsIn(uiEndpoint) || (pData == nullptr && uiLength != 0)) return kUsbErrInvalidParam;
  uint64_t uiGeneration;
  uint32_t uiTimeoutMs;
  {
    std::lock_guard<std::mutex> lock(pPipe->mutex);
    uiGeneration = pPipe->uiAbortGeneration;
    uiTimeoutMs = pPipe->uiTimeoutMs;
  }
  const uint64_t uiStart = Clock().NowMs();
  uint32_t uiSent = 0;
  int iResult = kUsbOk;
  // The body runs at least once, so a write of length 0 still sends a zero-length packet.
  do {
    uint32_t uiLeftMs;
    if (!TimeLeft(uiTimeoutMs, uiStart, &uiLeftMs)) {
      iResult = kUsbErrTimeout;
      break;
    }
    // A write of 10 MiB goes out as pieces of 4, 4 and 2 MiB.
    const uint32_t uiPiece = std::min(uiLength - uiSent, LibusbBus::kMaxTransferBytes);
    uint32_t uiActual = 0;
    // libusb reads the buffer only; the transfer structure wants it writable.
    iResult = RunTransfer(*pPipe, uiEndpoint, const_cast<uint8_t*>(pData) + uiSent, uiPiece, uiLeftMs, uiGeneration,
                          &uiActual);
    uiSent += uiActual;
    // A piece taken only in part ends the write even without an error; the caller sees it from
    // *pTransferred.
    if (iResult < 0 || uiActual < uiPiece) break;
  } while (uiSent < uiLength);
  if (pTransferred != nullptr) *pTransferred = uiSent;
  return iResult;
}

int LibusbDevice::BulkRead(uint8_t uiEndpoint, uint8_t* pData, uint32_t uiLength, uint32_t* pTransferred) {
  if (pTransferred == nullptr) return kUsbErrInvalidParam;
  *pTransferred = 0;
  Pipe* pPipe = FindPipe(uiEndpoint);
  // A read of length 0 is valid and returns kUsbOk without starting a transfer.
  if (pPipe == nullptr || !IsIn(uiEndpoint) || (pData == nullptr && uiLength != 0)) return kUsbErrInvalidParam;
  uint64_t uiGeneration;
  uint32_t uiTimeoutMs;
  uint32_t uiUnit;
  bool bAllowPartial;
  uint32_t uiGot = 0;
  {
    std::lock_guard<std::mutex> lock(pPipe->mutex);
    uiGeneration = pPipe->uiAbortGeneration;
    uiTimeoutMs = pPipe->uiTimeoutMs;
    uiUnit = pPipe->uiPacketSize;
    bAllowPartial = pPipe->bAllowPartialReads;
    // The rest of a packet an earlier read did not take comes first.
    if (pPipe->uiCarryPos < pPipe->uiCarryEnd) {
      // With 300 bytes kept and 100 asked for, 100 are copied and 200 stay for the next read.
      const uint32_t uiTake = std::min(pPipe->uiCarryEnd - pPipe->uiCarryPos, uiLength);
      std::memcpy(pData, pPipe->carry.data() + pPipe->uiCarryPos, uiTake);
      pPipe->uiCarryPos += uiTake;
      uiGot = uiTake;
      // If the kept bytes came from a short packet, the device's transfer ended with them. The
      // read stops there instead of joining them to the next transfer.
      if (uiGot == uiLength || pPipe->bCarryEndsTransfer) {
        *pTransferred = uiGot;
        return kUsbOk;
      }
    }
  }
  const uint64_t uiStart = Clock().NowMs();
  while (uiGot < uiLength) {
    uint32_t uiLeftMs;
    if (!TimeLeft(uiTimeoutMs, uiStart, &uiLeftMs)) {
      *pTransferred = uiGot;
      return kUsbErrTimeout;
    }
    const uint32_t uiMissing = uiLength - uiGot;
    uint32_t uiActual = 0;
    // With 512-byte packets a read of 1300 takes 1024 bytes directly, then the missing 276 through
    // the packet buffer below.
    if (uiMissing >= uiUnit) {
      // Whole packets go straight into the caller's buffer.
      const uint32_t uiPiece = std::min(uiMissing - uiMissing % uiUnit, LibusbBus::kMaxTransferBytes);
      const int rc = RunTransfer(*pPipe, uiEndpoint, pData + uiGot, uiPiece, uiLeftMs, uiGeneration, &uiActual);
      // Added before the result is tested, so a failed read still reports what arrived.
      uiGot += uiActual;
      if (rc < 0) {
        *pTransferred = uiGot;
        return rc;
      }
      if (uiActual < uiPiece) break;  // a short packet ends the read
      continue;
    }
    // Less than a packet missing: read one packet's room and keep the rest.
    std::array<uint8_t, kMaxPacketBytes> packet;
    const int rc = RunTransfer(*pPipe, uiEndpoint, packet.data(), uiUnit, uiLeftMs, uiGeneration, &uiActual);
    const uint32_t uiTake = std::min(uiActual, uiMissing);
    std::memcpy(pData + uiGot, packet.data(), uiTake);
    uiGot += uiTake;
    if (rc < 0) {
      *pTransferred = uiGot;
      return rc;
    }
    if (uiActual > uiTake) {
      // Without partial reads the surplus is dropped and reported as an overflow, though the
      // caller's buffer has been filled.
      if (!bAllowPartial) {
        *pTransferred = uiGot;
        return kUsbErrOverflow;
      }
      // The carry is empty by now, because a read gets this far only after using it up. With 276
      // bytes missing, a full packet of 512 leaves 236 to keep; a short one of 400 leaves 124 and
      // marks the end of the transfer.
      std::lock_guard<std::mutex> lock(pPipe->mutex);
      const uint32_t uiRest = uiActual - uiTake;
      std::memcpy(pPipe->carry.data(), packet.data() + uiTake, uiRest);
      pPipe->uiCarryPos = 0;
      pPipe->uiCarryEnd = uiRest;
      pPipe->bCarryEndsTransfer = uiActual < uiUnit;
    }
    // One packet settles the read: it either filled the request or was short.
    break;
  }
  *pTransferred = uiGot;
  return kUsbOk;
}

int LibusbDevice::SetPipePolicy(uint8_t uiEndpoint, PipePolicy ePolicy, uint32_t uiValue) {
  Pipe* pPipe = FindPipe(uiEndpoint);
  if (pPipe == nullptr) return kUsbErrInvalidParam;
  std::lock_guard<std::mutex> lock(pPipe->mutex);
  switch (ePolicy) {
    case PipePolicy::TransferTimeout:
      pPipe->uiTimeoutMs = uiValue;
      return kUsbOk;
    case PipePolicy::AllowPartialReads:
      pPipe->bAllowPartialReads = uiValue != 0;
      return kUsbOk;
    case PipePolicy::IgnoreShortPackets:
    case PipePolicy::RawIo:
      // Short packets always end a read, and there is no raw mode to switch.
      return uiValue == 0 ? kUsbOk : kUsbErrNotSupported;
  }
  // Reached only with a value outside the listed policies.
  return kUsbErrInvalidParam;
}

int LibusbDevice::AbortPipe(uint8_t uiEndpoint) {
  Pipe* pPipe = FindPipe(uiEndpoint);
  if (pPipe == nullptr) return kUsbErrInvalidParam;
  std::lock_guard<std::mutex> lock(pPipe->mutex);
  // Raised even when nothing is in flight, to catch a call that is between two pieces. A call that
  // starts later copies the new value and runs normally.
  ++pPipe->uiAbortGeneration;
  // Cancelling is a request, so this returns before the transfers have ended; each RunTransfer
  // still waits for its own callback.
  for (libusb_transfer* pTransfer : pPipe->inFlight) m_Api.cancel_transfer(pTransfer);
  return kUsbOk;
}

int LibusbDevice::FlushPipe(uint8_t uiEndpoint) {
  Pipe* pPipe = FindPipe(uiEndpoint);
  if (pPipe == nullptr) return kUsbErrInvalidParam;
  std::lock_guard<std::mutex> lock(pPipe->mutex);
  // Only bytes kept on the host are dropped. Transfers in flight go on, and nothing is sent to the
  // camera.
  pPipe->uiCarryPos = pPipe->uiCarryEnd = 0;
  pPipe->bCarryEndsTransfer = false;
  return kUsbOk;
}

int LibusbDevice::ResetPipe(uint8_t uiEndpoint) {
  if (FindPipe(uiEndpoint) == nullptr) return kUsbErrInvalidParam;
  // The carry buffer is left alone; dropping it takes a FlushPipe.
  return MapLibusbError(m_Api.clear_halt(m_pHandle, uiEndpoint));
}

int LibusbDevice::ClearHalt(uint8_t uiEndpoint) {
  // libusb sends CLEAR_FEATURE(ENDPOINT_HALT) and resets the host's data
  // toggle with it; a bare control request would leave the toggles apart.
  if (FindPipe(uiEndpoint) == nullptr) return kUsbErrInvalidParam;
  return MapLibusbError(m_Api.clear_halt(m_pHandle, uiEndpoint));
}

}  // namespace kvrx::usb
