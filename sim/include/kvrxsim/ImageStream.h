// The camera's image data on its way to endpoint 0x82: one byte stream without
// frame boundaries. The frame generator pushes; reads of any length take what
// is there.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace kvrxsim {

class ImageStream {
 public:
  void Push(const uint8_t* data, size_t length);
  void Push(std::vector<uint8_t> bytes);
  size_t Available() const;
  void Clear();

  // Front-end side: waits (timeoutMs 0 = no limit) until data is there or
  // cancelled() is true; copies at most maxLength bytes. Returns the bytes
  // copied, 0 when cancelled, -1 on time-out.
  long Read(uint8_t* dst, size_t maxLength, uint32_t timeoutMs, const std::function<bool()>& cancelled);
  // Wakes waiting readers so that they look at their cancel condition.
  void Wake();

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::vector<uint8_t>> m_chunks;
  size_t m_headOffset = 0;  // bytes of m_chunks.front() already read
  size_t m_available = 0;
};

}  // namespace kvrxsim
