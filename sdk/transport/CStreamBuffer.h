// One frame buffer of a stream buffer pool. It lives here, below the pool, so
// that a transport can receive straight into it; the pool (stream layer) owns
// the memory and the buffer objects.
#pragma once

#include <cstddef>
#include <cstdint>

class CStreamBuffer {
 public:
  CStreamBuffer() = default;
  CStreamBuffer(uint8_t* pData, size_t uiCapacity) : m_pData(pData), m_uiCapacity(uiCapacity) {}
  virtual ~CStreamBuffer() = default;
  CStreamBuffer(const CStreamBuffer&) = delete;
  CStreamBuffer& operator=(const CStreamBuffer&) = delete;

  uint8_t* m_pData = nullptr;  // inside the pool's block; not owned
  size_t m_uiCapacity = 0;     // the pool's rounded buffer size
  // Bytes the producer placed; the writer zero-fills the rest of the file.
  size_t m_uiUsedLength = 0;
  uint32_t m_uiFrameNumber = 0;
};
