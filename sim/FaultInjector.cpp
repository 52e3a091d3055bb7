#include "kvrxsim/FaultInjector.h"

#include "kvrxsim/Clock.h"

namespace kvrxsim {
namespace {

uint32_t StallBit(uint8_t ep) { return 1u << ((ep & 0x0F) + ((ep & 0x80) ? 16 : 0)); }

}  // namespace

void FaultInjector::StayBusyFor(uint32_t ms) {
  const uint64_t until = NowMs() + ms;
  std::lock_guard<std::mutex> guard(m_mutex);
  if (until > m_busyUntil) m_busyUntil = until;
}

void FaultInjector::DropReplies(uint32_t count) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_dropReplies += count;
}

void FaultInjector::DelayReplies(uint32_t ms, uint32_t count) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_delayMs = ms;
  m_delayCount = count;
}

void FaultInjector::CorruptNextReply(size_t byteIndex, uint8_t xorMask) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_replyCorruption = std::make_pair(byteIndex, xorMask);
}

void FaultInjector::LimitImageReads(uint32_t maxBytes) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_imageLimit = maxBytes;
}

void FaultInjector::ShortenImageReads(uint32_t maxBytes, uint32_t count) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_shortLimit = maxBytes;
  m_shortCount = count;
}

void FaultInjector::CorruptNextImageRead(size_t byteIndex, uint8_t xorMask) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_imageCorruption = std::make_pair(byteIndex, xorMask);
}

void FaultInjector::StallEndpoint(uint8_t ep) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_stalledMask |= StallBit(ep);
}

void FaultInjector::FailControlRequests(uint8_t bRequest, uint32_t count) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_failRequest = bRequest;
  m_failCount = count;
}

void FaultInjector::UnplugAfterCommands(uint32_t n) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_unplugCountdown = n;
}

void FaultInjector::HoldImageReads() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_holdImage = true;
}

void FaultInjector::ReleaseImageReads() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_holdImage = false;
  }
  m_holdReleased.notify_all();
}

uint32_t FaultInjector::HeldImageReads() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_heldReads;
}

void FaultInjector::WaitOutImageHold() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_holdImage) return;
  ++m_heldReads;
  // Real time: the hold stands for a transfer no clock ends.
  m_holdReleased.wait(lock, [&] { return !m_holdImage; });
  --m_heldReads;
}

void FaultInjector::Reset() {
  ReleaseImageReads();
  std::lock_guard<std::mutex> guard(m_mutex);
  m_busyUntil = 0;
  m_dropReplies = 0;
  m_delayCount = 0;
  m_delayMs = 0;
  m_replyCorruption.reset();
  m_imageLimit = 0;
  m_shortLimit = 0;
  m_shortCount = 0;
  m_imageCorruption.reset();
  m_stalledMask = 0;
  m_failRequest = 0;
  m_failCount = 0;
  m_unplugCountdown = 0;
}

FaultInjector::ReplyFault FaultInjector::TakeReplyFault() {
  std::lock_guard<std::mutex> guard(m_mutex);
  ReplyFault fault;
  if (m_dropReplies > 0) {
    --m_dropReplies;
    fault.drop = true;
    return fault;
  }
  if (m_delayCount > 0) {
    --m_delayCount;
    fault.delayMs = m_delayMs;
  }
  fault.corrupt = m_replyCorruption;
  m_replyCorruption.reset();
  return fault;
}

bool FaultInjector::BusyAt(uint64_t nowMs) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return nowMs < m_busyUntil;
}

uint32_t FaultInjector::TakeImageReadLimit() {
  std::lock_guard<std::mutex> guard(m_mutex);
  uint32_t limit = m_imageLimit;
  if (m_shortCount > 0) {
    --m_shortCount;
    if (limit == 0 || m_shortLimit < limit) limit = m_shortLimit;
    // A short read of 0 bytes would look like no data at all; keep at least one.
    if (limit == 0) limit = 1;
  }
  return limit;
}

std::optional<std::pair<size_t, uint8_t>> FaultInjector::TakeImageCorruption() {
  std::lock_guard<std::mutex> guard(m_mutex);
  auto c = m_imageCorruption;
  m_imageCorruption.reset();
  return c;
}

bool FaultInjector::IsStalled(uint8_t ep) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return (m_stalledMask & StallBit(ep)) != 0;
}

void FaultInjector::ClearStall(uint8_t ep) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_stalledMask &= ~StallBit(ep);
}

bool FaultInjector::TakeControlFailure(uint8_t bRequest) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_failCount == 0 || m_failRequest != bRequest) return false;
  --m_failCount;
  return true;
}

bool FaultInjector::TakeUnplugOnCommand() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_unplugCountdown == 0) return false;
  return --m_unplugCountdown == 0;
}

}  // namespace kvrxsim
