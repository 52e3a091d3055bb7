// The camera's image data on its way to endpoint 0x82. The frame generator
// pushes one bulk transfer (a frame) at a time; a read takes what is there but
// never runs across the end of a transfer, as a USB read completes on the
// short packet that ends one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace kvrxsim {

// A stretch of a byte buffer that may be shared by several frames (the pixels
// of a geometry are packed once and sent many times).
struct SharedBytes {
  std::shared_ptr<const std::vector<uint8_t>> data;
  size_t offset = 0;
  size_t length = 0;
};

class ImageStream {
 public:
  void Push(const uint8_t* data, size_t length);
  void Push(std::vector<uint8_t> bytes);
  // Queues the pieces back to back in one step, without copying them; they
  // make one transfer.
  void Push(std::span<const SharedBytes> pieces);
  size_t Available() const;
  void Clear();

  // Front-end side: waits (timeoutMs 0 = no limit) until data is there or
  // cancelled() is true; copies at most maxLength bytes of one transfer.
  // Returns the bytes copied, 0 when cancelled, -1 on time-out.
  long Read(uint8_t* dst, size_t maxLength, uint32_t timeoutMs, const std::function<bool()>& cancelled);
  // The same; *endsTransfer tells whether the bytes copied end a transfer.
  long Read(uint8_t* dst, size_t maxLength, uint32_t timeoutMs, const std::function<bool()>& cancelled,
            bool* endsTransfer);
  // Wakes waiting readers so that they look at their cancel condition.
  void Wake();
  // Producer side: waits without a time limit until fewer than maxQueued
  // bytes wait to be read, or cancelled() is true. Returns false when cancelled.
  bool WaitForRoom(size_t maxQueued, const std::function<bool()>& cancelled);
  // Producer side: data is expected at clock time atMs (0: none expected). A
  // reader never lets its own time-out pass an expected arrival that has not
  // come yet: it waits in clock steps of 1 ms until the data is there or the
  // expectation is withdrawn, so that a producer still at work when a virtual
  // clock jumps is not overtaken.
  void ExpectArrival(uint64_t atMs);
  // Called (outside the stream's lock, on the producer's thread) after data
  // was queued; empty: no listener. The host end uses it to end a wait for
  // data without polling.
  void SetArrivalListener(std::function<void()> listener);
  void NotifyListener();

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  struct Chunk {
    SharedBytes bytes;
    bool endsTransfer = false;
  };
  std::deque<Chunk> m_chunks;
  size_t m_headOffset = 0;  // bytes of m_chunks.front() already read
  size_t m_available = 0;
  uint64_t m_arrivalMs = 0;
  mutable std::mutex m_listenerMutex;
  std::function<void()> m_listener;
};

}  // namespace kvrxsim
