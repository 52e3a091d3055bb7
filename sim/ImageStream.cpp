#include "kvrxsim/ImageStream.h"

#include <algorithm>
#include <cstring>

#include "kvrxsim/Clock.h"

namespace kvrxsim {

void ImageStream::Push(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return;
  Push(std::vector<uint8_t>(data, data + length));
}

void ImageStream::Push(std::vector<uint8_t> bytes) {
  if (bytes.empty()) return;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_available += bytes.size();
    m_chunks.push_back(std::move(bytes));
  }
  m_cv.notify_all();
}

size_t ImageStream::Available() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_available;
}

void ImageStream::Clear() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_chunks.clear();
  m_headOffset = 0;
  m_available = 0;
}

void ImageStream::Wake() {
  { std::lock_guard<std::mutex> guard(m_mutex); }
  m_cv.notify_all();
}

long ImageStream::Read(uint8_t* dst, size_t maxLength, uint32_t timeoutMs, const std::function<bool()>& cancelled) {
  std::unique_lock<std::mutex> lock(m_mutex);
  auto ready = [&] { return m_available > 0 || (cancelled && cancelled()); };
  if (!ready()) {
    if (timeoutMs == 0) {
      m_cv.wait(lock, ready);
    } else if (!WaitFor(m_cv, lock, timeoutMs, ready)) {
      return -1;
    }
  }
  if (cancelled && cancelled()) return 0;
  size_t copied = 0;
  while (copied < maxLength && !m_chunks.empty()) {
    auto& head = m_chunks.front();
    const size_t n = std::min(maxLength - copied, head.size() - m_headOffset);
    std::memcpy(dst + copied, head.data() + m_headOffset, n);
    copied += n;
    m_headOffset += n;
    if (m_headOffset == head.size()) {
      m_chunks.pop_front();
      m_headOffset = 0;
    }
  }
  m_available -= copied;
  return static_cast<long>(copied);
}

}  // namespace kvrxsim
