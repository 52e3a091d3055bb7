// A fixed set of equally sized frame buffers carved from one block, handed
// between the receiving thread and the disk writers without allocation, with
// the last finished frame kept aside as the preview.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "CStreamBuffer.h"

class CLog;

// A ring of pointers with one slot always empty: at most slots - 1 entries.
template <class T>
class CRing {
 public:
  bool create(uint32_t uiSlots) {
    m_Slots.clear();
    m_uiRead = m_uiWrite = 0;
    try {
      m_Slots.assign(uiSlots, T{});
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  void release() {
    m_Slots.clear();
    m_Slots.shrink_to_fit();
    m_uiRead = m_uiWrite = 0;
  }
  bool exists() const { return !m_Slots.empty(); }
  uint32_t slots() const { return static_cast<uint32_t>(m_Slots.size()); }
  bool full() const { return m_Slots.empty() || (m_uiWrite + 1) % m_Slots.size() == m_uiRead; }
  bool empty() const { return m_uiRead == m_uiWrite; }
  bool push(T value) {
    if (full()) return false;
    m_Slots[m_uiWrite] = value;
    m_uiWrite = static_cast<uint32_t>((m_uiWrite + 1) % m_Slots.size());
    return true;
  }
  bool pop(T* pValue) {
    if (m_Slots.empty() || empty()) return false;
    *pValue = m_Slots[m_uiRead];
    m_uiRead = static_cast<uint32_t>((m_uiRead + 1) % m_Slots.size());
    return true;
  }

 private:
  uint32_t m_uiRead = 0;
  uint32_t m_uiWrite = 0;
  std::vector<T> m_Slots;
};

class CStreamBufferPool {
 public:
  CStreamBufferPool();
  virtual ~CStreamBufferPool();
  CStreamBufferPool(const CStreamBufferPool&) = delete;
  CStreamBufferPool& operator=(const CStreamBufferPool&) = delete;

  // 0, or -1 when memory could not be obtained. A frame size of 0 changes nothing.
  virtual int allocate(size_t uiFrameSize, uint32_t uiCount);
  virtual int freeBuffers();

  // A free buffer, or null when none is free.
  CStreamBuffer* getBuffer();
  // Waits up to uiTimeoutMs of the process clock for a free buffer.
  CStreamBuffer* waitBuffer(uint32_t uiTimeoutMs);
  // 0, or -1 for a null buffer or an unallocated pool.
  int putBuffer(CStreamBuffer* pBuffer, bool bPreview);
  // Bytes copied, or -1.
  int getPreviewImage(uint8_t* pDest, uint32_t* pSize, uint32_t* pFrameNumber, uint32_t uiTimeoutMs);

  // Test access.
  uint32_t bufferCount() const;
  size_t bufferSize() const;
  uint32_t ringSlots() const;
  uint32_t freeCount() const;
  bool hasPreview() const;

 private:
  bool waitForPreview(uint32_t uiTimeoutMs);
  void doFreeBuffers();

  // Lock order: preview, then pool; putBuffer only tries the preview lock.
  mutable std::mutex m_PreviewMutex;
  mutable std::mutex m_PoolMutex;
  std::condition_variable m_Returned;  // a buffer came back or a preview appeared
  CLog* m_pLog;
  CRing<CStreamBuffer*> m_FreeRing;
  CStreamBuffer* m_pPreview = nullptr;
  std::vector<std::unique_ptr<CStreamBuffer>> m_Buffers;
  struct BlockUnmap {
    size_t uiBytes;
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, BlockUnmap> m_pBlock;
  uint32_t m_uiCount = 0;
  size_t m_uiFrameSize = 0;
  size_t m_uiBufferSize = 0;
};
