// The layer in place of the PCIe host card's kernel driver: the cards present,
// an open of one by its path, and the driver's nine device requests. Every
// request is synchronous and ends within its time-out; nothing is left pending.
// No Linux driver for the card exists, so the only backend is the simulated
// card (KVRX_SIMULATION); without it no card is present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kvrx::hostcard {

// Device-request codes of the card's driver.
enum HostCardRequest : uint32_t {
  kRequestInitDriver = 0x80002003,          // in: one word; out: none
  kRequestGetDriverInfo = 0x80002004,       // in: none; out: the 40-byte driver information block
  kRequestReadRegister = 0x80002040,        // in: the word address; out: n words
  kRequestWriteRegister = 0x80002045,       // in: the word address; out buffer: n words to write
  kRequestWriteReferenceFifo = 0x80002049,  // in: the port address; out buffer: n words to write
  kRequestSendMessage = 0x80002082,         // in: n message words; out: none
  kRequestGetResponse = 0x80002085,         // in: none; out: up to the buffer's words
  kRequestDmaRead = 0x80002102,             // in: none; out: the image buffer, n bytes
  kRequestGetDmaStatus = 0x8000210C,        // in: none; out: the 48-byte DMA status
};

// Results: 0 success; a positive value is the operating system's error code
// that the driver reported for the request; the negative codes are the layer's
// own conditions.
enum HostCardError : int {
  kHostCardOk = 0,
  kHostCardErrNotFound = -1,       // no card at that path
  kHostCardErrBusy = -2,           // the card is held open elsewhere
  kHostCardErrNoDevice = -3,       // the card went away
  kHostCardErrDmaTimeout = -4,     // a DMA read ran out of time; *pReturned holds what arrived
  kHostCardErrIncomplete = -5,     // the request did not complete within its time-out
  kHostCardErrCancelled = -6,      // ended by CancelRequests (the handle is being closed)
  kHostCardErrInvalidParam = -7,   // a buffer the request cannot take
  kHostCardErrInvalidHandle = -8,  // the device is not open
};

// A short text for a result: the layer's codes, and the system's text of an
// operating-system code; nullptr when there is none.
const char* HostCardErrorText(int iError);

// One open of a card. Requests may run on several threads at once (a DMA read
// waiting on one while registers are used on another). Destroying the object
// closes the open.
class IHostCardDevice {
 public:
  virtual ~IHostCardDevice() = default;

  // One device request. pIn/uiInLength is the request's input, pOut/
  // uiOutLength its output buffer (writeRegister and writeReferenceFifo carry
  // the words to write in the output buffer). *pReturned gets the bytes placed
  // in pOut, also for a DMA read that ran out of time. uiTimeoutMs 0: no limit.
  virtual int Request(uint32_t uiCode, const void* pIn, uint32_t uiInLength, void* pOut, uint32_t uiOutLength,
                      uint32_t* pReturned, uint32_t uiTimeoutMs) = 0;
  // Ends every request waiting on this open with kHostCardErrCancelled.
  virtual void CancelRequests() = 0;

  // What tells that a frame is there before a DMA read (a real card raises
  // its DMA interrupt, the driver's completion event, when a frame's data
  // reaches its buffer): the bytes a DMA read of a channel (TOP when bTop)
  // could take now, and a listener called on any thread when data for that
  // channel arrives (empty: none). Backends that cannot tell report 0 and
  // never call.
  virtual size_t DmaBytesWaiting(bool bTop) {
    (void)bTop;
    return 0;
  }
  virtual void SetDmaArrivalListener(bool bTop, std::function<void()> listener) {
    (void)bTop;
    (void)listener;
  }
};

class IHostCardBus {
 public:
  virtual ~IHostCardBus() = default;

  // The present cards' device paths, in card order.
  virtual int Enumerate(std::vector<std::wstring>* pPaths) = 0;
  // Opens a card: kHostCardOk with *pDevice set, kHostCardErrNotFound or
  // kHostCardErrBusy (or another code).
  virtual int Open(std::wstring_view devicePath, std::unique_ptr<IHostCardDevice>* pDevice) = 0;
};

// The process-wide bus: the simulated cards when KVRX_SIMULATION is set at
// first use, else a bus without cards.
IHostCardBus& GetHostCardBus();

// Replaces the bus for tests (nullptr restores the process-wide one). The
// caller keeps ownership and restores it before the bus goes away.
class ScopedHostCardBus {
 public:
  explicit ScopedHostCardBus(IHostCardBus* pBus);
  ~ScopedHostCardBus();
  ScopedHostCardBus(const ScopedHostCardBus&) = delete;
  ScopedHostCardBus& operator=(const ScopedHostCardBus&) = delete;

 private:
  IHostCardBus* m_pPrevious;
};

}  // namespace kvrx::hostcard
