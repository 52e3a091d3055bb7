/*
 * Queues shared byte buffers between a producer and a blocking reader. Each Push call forms one
 * transfer whose last chunk is marked, so a Read stops there even when more is queued. One mutex
 * guards the chunks, the offset into the head chunk, the byte total and the expected arrival time,
 * and one condition variable serves readers waiting for bytes as well as producers in WaitForRoom.
 * The arrival listener has its own mutex and runs after both locks are released.
 */
#include "kvrxsim/ImageStream.h"

#include <algorithm>
#include <cstring>

#include "kvrxsim/BusCopy.h"
#include "kvrxsim/Clock.h"

namespace kvrxsim {

void ImageStream::Push(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return;
  auto bytes = std::make_shared<std::vector<uint8_t>>(length);
  std::memcpy(bytes->data(), data, length);
  const SharedBytes piece{std::move(bytes), 0, length};
  Push(std::span<const SharedBytes>(&piece, 1));
}

void ImageStream::Push(std::vector<uint8_t> bytes) {
  if (bytes.empty()) return;
  const size_t length = bytes.size();
  auto shared = std::make_shared<std::vector<uint8_t>>();
  shared->swap(bytes);
  const SharedBytes piece{std::move(shared), 0, length};
  Push(std::span<const SharedBytes>(&piece, 1));
}

void ImageStream::Push(std::span<const SharedBytes> pieces) {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    bool queued = false;
    for (const SharedBytes& piece : pieces) {
      // The length is compared with what remains behind the offset, because offset plus length
      // could wrap around. A skipped piece does not count towards the total.
      if (!piece.data || piece.length == 0 || piece.offset > piece.data->size() ||
          piece.length > piece.data->size() - piece.offset) {
        continue;
      }
      m_available += piece.length;
      m_chunks.push_back(Chunk{piece, false});
      queued = true;
    }
    if (queued) m_chunks.back().endsTransfer = true;
  }
  m_cv.notify_all();
  NotifyListener();
}

size_t ImageStream::Available() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_available;
}

void ImageStream::Clear() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_chunks.clear();
    m_headOffset = 0;
    m_available = 0;
  }
  m_cv.notify_all();  // a producer waiting for room has it now
}

// Taking the lock first means a waiter that has just tested its condition is already waiting when
// the notify comes, so the wake-up is not lost.
void ImageStream::Wake() {
  { std::lock_guard<std::mutex> guard(m_mutex); }
  m_cv.notify_all();
}

void ImageStream::SetArrivalListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> guard(m_listenerMutex);
  m_listener = std::move(listener);
}

void ImageStream::NotifyListener() {
  // A copy, so that the listener may be replaced while it runs.
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> guard(m_listenerMutex);
    listener = m_listener;
  }
  if (listener) listener();
}

void ImageStream::ExpectArrival(uint64_t atMs) {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_arrivalMs == atMs) return;
    m_arrivalMs = atMs;
  }
  m_cv.notify_all();
}

bool ImageStream::WaitForRoom(size_t maxQueued, const std::function<bool()>& cancelled) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Room means fewer than maxQueued bytes, not space for a whole frame: at a limit of 200, a
  // producer may add to 199. The callback runs under m_mutex, so it must not call back into this
  // stream.
  m_cv.wait(lock, [&] { return m_available < maxQueued || (cancelled && cancelled()); });
  return !(cancelled && cancelled());
}

long ImageStream::Read(uint8_t* dst, size_t maxLength, uint32_t timeoutMs, const std::function<bool()>& cancelled) {
  return Read(dst, maxLength, timeoutMs, cancelled, nullptr);
}

long ImageStream::Read(uint8_t* dst, size_t maxLength, uint32_t timeoutMs, const std::function<bool()>& cancelled,
                       bool* endsTransfer) {
  // The result is the byte count, 0 when cancelled, or -1 on time-out; timeoutMs 0 waits without
  // limit.
  if (endsTransfer != nullptr) *endsTransfer = false;
  std::unique_lock<std::mutex> lock(m_mutex);
  auto ready = [&] { return m_available > 0 || (cancelled && cancelled()); };
  if (!ready()) {
    if (timeoutMs == 0) {
      m_cv.wait(lock, ready);
    } else {
      const uint64_t end = NowMs() + timeoutMs;
      while (!ready()) {
        const uint64_t now = NowMs();
        if (now >= end) return -1;
        uint64_t step = end - now;
        // The wait ends at the announced arrival, or goes on in 1 ms steps once that time has
        // passed. With 500 ms left and an arrival in 30 ms, the step is 30. A new arrival time
        // ends the wait early so that the step is worked out again.
        if (m_arrivalMs != 0) step = std::min<uint64_t>(step, m_arrivalMs > now ? m_arrivalMs - now : 1);
        const uint64_t seen = m_arrivalMs;
        WaitFor(m_cv, lock, static_cast<uint32_t>(step), [&] { return ready() || m_arrivalMs != seen; });
      }
    }
  }
  if (cancelled && cancelled()) return 0;
  // The bytes are taken under the lock and copied after it: the producer
  // queues the next frame while this one is being copied out.
  std::vector<SharedBytes> taken;
  size_t total = 0;
  while (total < maxLength && !m_chunks.empty()) {
    const SharedBytes& head = m_chunks.front().bytes;
    const size_t n = std::min(maxLength - total, head.length - m_headOffset);
    taken.push_back(SharedBytes{head.data, head.offset + m_headOffset, n});
    total += n;
    m_headOffset += n;
    if (m_headOffset == head.length) {
      // Copied before pop_front destroys the chunk. Transfers of 100 and 50 bytes, read with room
      // for 512, come back as 100 and then 50.
      const bool ended = m_chunks.front().endsTransfer;
      m_chunks.pop_front();
      m_headOffset = 0;
      if (ended) {
        if (endsTransfer != nullptr) *endsTransfer = true;
        break;  // the transfer's short packet completes this read
      }
    }
  }
  m_available -= total;
  lock.unlock();
  if (total > 0) m_cv.notify_all();  // room for the producer
  size_t copied = 0;
  for (const SharedBytes& piece : taken) {
    BusCopy(dst + copied, piece.data->data() + piece.offset, piece.length);
    copied += piece.length;
  }
  return static_cast<long>(copied);
}

}  // namespace kvrxsim
