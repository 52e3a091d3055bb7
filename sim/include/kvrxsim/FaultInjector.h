// Faults a test can arm on one simulated USB device. Each call adds to what is
// armed; Reset() disarms everything. Times are clock milliseconds (Clock.h).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace kvrxsim {

class FaultInjector {
 public:
  // 0xF1 answers busy for the next ms clock milliseconds.
  void StayBusyFor(uint32_t ms);
  // The next count replies the camera produces are never queued.
  void DropReplies(uint32_t count = 1);
  // The next count replies become visible (0xF0 and 0x81) only ms after they
  // were produced.
  void DelayReplies(uint32_t ms, uint32_t count = 1);
  // The next reply has byte byteIndex XOR-ed with xorMask (no effect when the
  // reply is shorter).
  void CorruptNextReply(size_t byteIndex, uint8_t xorMask);
  // Every image read returns at most maxBytes (0: no limit): split reads.
  void LimitImageReads(uint32_t maxBytes);
  // The next count image reads return at most maxBytes each: short reads.
  void ShortenImageReads(uint32_t maxBytes, uint32_t count = 1);
  // Byte byteIndex of what the next image read returns is XOR-ed with xorMask.
  void CorruptNextImageRead(size_t byteIndex, uint8_t xorMask);
  // Transfers on endpoint ep fail with a stall until its halt is cleared.
  void StallEndpoint(uint8_t ep);
  // The next count control requests with bRequest fail with a stall.
  void FailControlRequests(uint8_t bRequest, uint32_t count = 1);
  // The device is removed when the n-th next command packet arrives (n >= 1);
  // that write already fails with a no-device error.
  void UnplugAfterCommands(uint32_t n);
  // Image reads on 0x82 do not return, whatever aborts or time-outs say,
  // until the hold is released: a transfer the host controller keeps.
  void HoldImageReads();
  void ReleaseImageReads();
  // Image reads waiting in the hold.
  uint32_t HeldImageReads() const;
  void Reset();

  // Used by the front end.
  struct ReplyFault {
    bool drop = false;
    uint32_t delayMs = 0;
    std::optional<std::pair<size_t, uint8_t>> corrupt;
  };
  ReplyFault TakeReplyFault();
  bool BusyAt(uint64_t nowMs) const;
  uint32_t TakeImageReadLimit();  // 0: no limit
  std::optional<std::pair<size_t, uint8_t>> TakeImageCorruption();
  bool IsStalled(uint8_t ep) const;
  void ClearStall(uint8_t ep);
  bool TakeControlFailure(uint8_t bRequest);
  bool TakeUnplugOnCommand();
  // Returns once no hold is set (at once without one).
  void WaitOutImageHold();

 private:
  mutable std::mutex m_mutex;
  uint64_t m_busyUntil = 0;
  uint32_t m_dropReplies = 0;
  uint32_t m_delayCount = 0;
  uint32_t m_delayMs = 0;
  std::optional<std::pair<size_t, uint8_t>> m_replyCorruption;
  uint32_t m_imageLimit = 0;
  uint32_t m_shortLimit = 0;
  uint32_t m_shortCount = 0;
  std::optional<std::pair<size_t, uint8_t>> m_imageCorruption;
  uint32_t m_stalledMask = 0;  // bit per endpoint number, IN endpoints at bit 16 + n
  uint8_t m_failRequest = 0;
  uint32_t m_failCount = 0;
  uint32_t m_unplugCountdown = 0;
  bool m_holdImage = false;
  uint32_t m_heldReads = 0;
  std::condition_variable m_holdReleased;
};

}  // namespace kvrxsim
