/*
 * Maps one anonymous block, cuts it into equal buffers and keeps the free ones in a ring. A buffer
 * leaves through getBuffer or waitBuffer and returns through putBuffer, which either frees it or
 * holds it as the preview and frees the one held before. getPreviewImage copies the held buffer
 * out. The pool lock guards the ring, the preview pointer and the sizes; the preview lock keeps
 * the held buffer in place during a copy.
 */
#include "CStreamBufferPool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "Clock.h"
#include "Log.h"

namespace {

// Must stay a power of two, because allocate rounds up to it with a bit mask.
constexpr size_t kHugePageBytes = size_t{2} << 20;

// The block is mapped in whole huge pages and its pages are made resident
// here, so that the receive does not take a page fault every few kilobytes
// of a frame while the camera is sending. Where the system refuses either,
// the pages come in on first use as before.
uint8_t* MapBlock(size_t uiBytes) {
  void* p = ::mmap(nullptr, uiBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  ::madvise(p, uiBytes, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  ::madvise(p, uiBytes, MADV_POPULATE_WRITE);
#endif
  return static_cast<uint8_t*>(p);
}

}  // namespace

void CStreamBufferPool::BlockUnmap::operator()(uint8_t* p) const {
  if (p != nullptr) ::munmap(p, uiBytes);
}

CStreamBufferPool::CStreamBufferPool() : m_pLog(CLog::GetInstance()) {}

CStreamBufferPool::~CStreamBufferPool() { freeBuffers(); }

// The caller holds both locks. The ring and buffer objects go before the block they point into; a
// buffer still handed out must not be touched afterwards.
void CStreamBufferPool::doFreeBuffers() {
  m_FreeRing.release();
  m_Buffers.clear();
  m_pBlock.reset();
  m_pPreview = nullptr;
  m_uiCount = 0;
  m_uiFrameSize = 0;
  m_uiBufferSize = 0;
}

int CStreamBufferPool::freeBuffers() {
  // The preview lock first: a reader copying the preview is never freed under.
  std::lock_guard<std::mutex> preview(m_PreviewMutex);
  std::lock_guard<std::mutex> pool(m_PoolMutex);
  doFreeBuffers();
  return 0;
}

int CStreamBufferPool::allocate(size_t uiFrameSize, uint32_t uiCount) {
  if (uiFrameSize == 0) return 0;
  std::lock_guard<std::mutex> preview(m_PreviewMutex);
  std::lock_guard<std::mutex> pool(m_PoolMutex);
  doFreeBuffers();
  if (uiCount == 0) uiCount = 1;
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  // Each limit is tested before the sum or product it protects, so nothing wraps. Sizes go up to a
  // multiple of 16: a frame of 100 bytes gets 112.
  bool bOk = uiFrameSize <= kMax - 15;
  const size_t uiRounded = bOk ? (uiFrameSize + 15) & ~size_t{15} : 0;
  bOk = bOk && uiRounded <= kMax / uiCount;
  if (bOk) {
    m_uiFrameSize = uiFrameSize;
    m_uiBufferSize = uiRounded;
    // The ring keeps one slot empty, so 20 buffers take 21 slots, while 3 take the minimum of 8.
    // Pushes then fit as long as each buffer comes back once per hand-out.
    bOk = m_FreeRing.create(std::max<uint32_t>(uiCount + 1, 8));
  }
  if (bOk) {
    const size_t uiBytes = uiRounded * uiCount;
    bOk = uiBytes <= kMax - (kHugePageBytes - 1);
    // Five buffers of 1,000,000 bytes become three huge pages, 6,291,456 bytes. The deleter keeps
    // this rounded length, as munmap has to cover the whole mapping.
    const size_t uiMapped = bOk ? (uiBytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1) : 0;
    if (bOk) m_pBlock = std::unique_ptr<uint8_t, BlockUnmap>(MapBlock(uiMapped), BlockUnmap{uiMapped});
    bOk = m_pBlock != nullptr;
  }
  if (bOk) {
    try {
      m_Buffers.reserve(uiCount);
      for (uint32_t i = 0; i < uiCount; ++i) {
        m_Buffers.push_back(std::make_unique<CStreamBuffer>(m_pBlock.get() + size_t{i} * uiRounded, uiRounded));
        m_FreeRing.push(m_Buffers.back().get());
      }
      m_uiCount = uiCount;
    } catch (const std::bad_alloc&) {
      bOk = false;
    }
  }
  if (!bOk) {
    m_pLog->log(LOG_ERROR, L"%s unable to allocate memory", L"CStreamBufferPool::allocate");
    // Nothing half made is left to hand out.
    doFreeBuffers();
    return -1;
  }
  return 0;
}

CStreamBuffer* CStreamBufferPool::getBuffer() {
  std::lock_guard<std::mutex> pool(m_PoolMutex);
  if (!m_FreeRing.exists()) return nullptr;
  CStreamBuffer* pBuffer = nullptr;
  if (!m_FreeRing.pop(&pBuffer)) return nullptr;
  m_pLog->log(LOG_TRACE, L"%s: Supplying buffer %p, q size= %d", L"CStreamBufferPool::getBuffer",
              static_cast<void*>(pBuffer), static_cast<int>(m_FreeRing.slots()));
  return pBuffer;
}

CStreamBuffer* CStreamBufferPool::waitBuffer(uint32_t uiTimeoutMs) {
  {
    std::unique_lock<std::mutex> pool(m_PoolMutex);
    // A missing ring also satisfies the wait, since nothing could come back to it. The lock is
    // dropped before getBuffer retakes it, so another thread may win the buffer and leave null
    // here.
    kvrx::WaitFor(m_Returned, pool, uiTimeoutMs, [&] { return !m_FreeRing.exists() || !m_FreeRing.empty(); });
  }
  return getBuffer();
}

int CStreamBufferPool::putBuffer(CStreamBuffer* pBuffer, bool bPreview) {
  static const wchar_t* const kName = L"CStreamBufferPool::putBuffer";
  // While a reader copies the preview this attempt fails, and the buffer goes to the ring instead
  // of becoming the preview; the returning thread does not wait for the copy.
  std::unique_lock<std::mutex> preview(m_PreviewMutex, std::try_to_lock);
  {
    std::lock_guard<std::mutex> pool(m_PoolMutex);
    if (pBuffer == nullptr || !m_FreeRing.exists()) {
      m_pLog->log(LOG_ERROR, L"%s: null buffer pointer", kName);
      return -1;
    }
    const int iSlots = static_cast<int>(m_FreeRing.slots());
    if (bPreview && preview.owns_lock()) {
      if (m_pPreview != nullptr) {
        m_FreeRing.push(m_pPreview);
        m_pLog->log(LOG_TRACE, L"%s: Enqueued previous preview buffer %p, q size= %d", kName,
                    static_cast<void*>(m_pPreview), iSlots);
      } else {
        m_pLog->log(LOG_TRACE, L"%s: Saving first buffer %p for preview, q size= %d", kName,
                    static_cast<void*>(pBuffer), iSlots);
      }
      m_pPreview = pBuffer;
    } else {
      m_FreeRing.push(pBuffer);
    }
  }
  // Wakes all, because waiters for a free buffer and waiters for a first preview share this
  // condition; waking one could pick the wrong kind.
  m_Returned.notify_all();
  return 0;
}

bool CStreamBufferPool::waitForPreview(uint32_t uiTimeoutMs) {
  std::unique_lock<std::mutex> pool(m_PoolMutex);
  return kvrx::WaitFor(m_Returned, pool, uiTimeoutMs, [&] { return m_pPreview != nullptr; });
}

int CStreamBufferPool::getPreviewImage(uint8_t* pDest, uint32_t* pSize, uint32_t* pFrameNumber, uint32_t uiTimeoutMs) {
  if (pDest == nullptr || pSize == nullptr) return -1;
  std::unique_lock<std::mutex> preview(m_PreviewMutex);
  bool bWaited = false;
  auto held = [&] {
    std::lock_guard<std::mutex> pool(m_PoolMutex);
    return m_pPreview;
  };
  CStreamBuffer* pBuffer = held();
  if (pBuffer == nullptr) {
    // Let go during the wait: putBuffer sets a preview only if it gets this lock, so holding it
    // would keep the awaited preview from appearing.
    preview.unlock();
    bWaited = !waitForPreview(uiTimeoutMs);
    preview.lock();
    pBuffer = held();
  }
  if (pBuffer == nullptr) {
    if (bWaited) *pSize = 0;
    return -1;
  }
  // While the preview lock is held the buffer can be neither replaced nor freed.
  const size_t n = std::min<size_t>(*pSize, pBuffer->m_uiCapacity);
  *pSize = static_cast<uint32_t>(n);
  // The used length plays no part: asking 200 bytes of a 112-byte buffer copies 112 and reports
  // 112 in pSize.
  std::memcpy(pDest, pBuffer->m_pData, n);
  if (pFrameNumber != nullptr) *pFrameNumber = pBuffer->m_uiFrameNumber;
  return static_cast<int>(std::min<size_t>(n, static_cast<size_t>(std::numeric_limits<int>::max())));
}

uint32_t CStreamBufferPool::bufferCount() const {
  std::lock_guard<std::mutex> pool(m_PoolMutex);
  return m_uiCount;
}
size_t CStreamBufferPool::bufferSize() const {
  std::lock_guard<std::mutex> pool(m_PoolMutex);
  return m_uiBufferSize;
}
uint32_t CStreamBufferPool::ringSlots() const {
  std::lock_guard<std::mutex> pool(m_PoolMutex);
  return m_FreeRing.slots();
}
uint32_t CStreamBufferPool::freeCount() const {
  std::lock_guard<std::mutex> pool(m_PoolMutex);
  // Popping a copy counts the entries without disturbing the live ring; the held preview is not
  // among them.
  CRing<CStreamBuffer*> copy = m_FreeRing;
  uint32_t n = 0;
  CStreamBuffer* p = nullptr;
  while (copy.pop(&p)) ++n;
  return n;
}
bool CStreamBufferPool::hasPreview() const {
  std::lock_guard<std::mutex> pool(m_PoolMutex);
  return m_pPreview != nullptr;
}
