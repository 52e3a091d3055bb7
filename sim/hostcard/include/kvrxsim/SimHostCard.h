// The simulated PCIe host card as its driver's host sees it: a card found on
// the bus by its path, opened and closed, and driven by the nine device
// requests of the card's driver. Up to two fibre cameras (TOP and BOTTOM
// channel) sit behind one card; each is a SimDevice of kind Fibre whose core
// the card reaches through its link.
//
// Every request is synchronous: it returns when it is done or when its time
// runs out on the process clock (kvrxsim/Clock.h). Thread-safe: several
// handles in one process, a DMA read waiting on one thread while registers
// and the mailbox are used on another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kvrxsim {

// Device-request codes of the card's driver.
enum HostCardRequest : uint32_t {
  kHostCardInitDriver = 0x80002003,          // in: one word; out: none
  kHostCardGetDriverInfo = 0x80002004,       // in: none; out: the 40-byte driver information block
  kHostCardReadRegister = 0x80002040,        // in: the word address; out: n words
  kHostCardWriteRegister = 0x80002045,       // in: the word address; out buffer: n words to write
  kHostCardWriteReferenceFifo = 0x80002049,  // in: the port address; out buffer: n words to write
  kHostCardSendMessage = 0x80002082,         // in: n message words; out: none
  kHostCardGetResponse = 0x80002085,         // in: none; out: up to the buffer's words
  kHostCardDmaRead = 0x80002102,             // in: none; out: the image buffer, n bytes
  kHostCardGetDmaStatus = 0x8000210C,        // in: none; out: the 48-byte DMA status
};

// Results beyond the SimResult values of CoreLink.h (kSimOk, kSimErrorNoDevice
// for a removed card, kSimErrorBusy, kSimErrorTimeout, kSimErrorInvalidParam,
// kSimErrorInterrupted for a request ended by CancelRequests): a positive
// value is an operating-system error code the driver reports (a fault the
// tests arm), which the host passes on as its Parts say.
class SimHostCard {
 public:
  virtual ~SimHostCard() = default;

  // card=N of the KVRX_SIMULATION entries that put cameras on it.
  virtual uint32_t Index() const = 0;
  // "sim:hostcard:<N>": stays the same for the card's life, unique on the bus.
  virtual const std::string& Path() const = 0;

  // One open of the card: kSimOk, kSimErrorNoDevice (removed) or kSimErrorBusy
  // (held elsewhere, a fault the tests arm). Several opens may be held at once;
  // each Open that succeeded is matched by one Close.
  virtual int Open() = 0;
  virtual void Close() = 0;

  // One device request. in/inLength is the request's input buffer, out/
  // outLength its output buffer (for writeRegister and writeReferenceFifo the
  // words to write travel in the output buffer, as the driver takes them).
  // On kSimOk *returned holds the bytes placed in out (a DMA read: the bytes
  // that arrived before its time ran out, possibly fewer than asked).
  // timeoutMs 0 waits without limit.
  virtual int Request(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                      uint32_t* returned, uint32_t timeoutMs) = 0;

  // Ends every request waiting on this card (a DMA read) with
  // kSimErrorInterrupted: what closing a handle with requests in flight does.
  virtual void CancelRequests() = 0;

  // What tells the host a frame is there without a DMA read. A real card
  // would raise its DMA interrupt (the driver's completion event) when a
  // frame's data reaches its buffer; the simulated card offers the bytes its
  // DMA on a channel (TOP when top, else BOTTOM) could take now, and a
  // listener called on the camera's thread when data for it arrives (empty:
  // none).
  virtual size_t DmaBytesWaiting(bool /*top*/) { return 0; }
  virtual void SetDmaArrivalListener(bool /*top*/, std::function<void()> /*listener*/) {}
};

}  // namespace kvrxsim
