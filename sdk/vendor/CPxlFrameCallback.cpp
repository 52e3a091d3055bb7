/*
 * Hands frames from the thread that delivers them to the thread that receives them, copying each
 * one into and out of preallocated slots. AllocateBuffers must succeed before EnqueFrame can store
 * anything; until then arriving frames are counted as dropped. GetNextFrame sleeps on the
 * condition variable in short steps, and Interrupt ends that sleep until Reset or AllocateBuffers
 * clears the flag.
 */
#include "CPxlFrameCallback.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Clock.h"
#include "Log.h"

namespace {
// Upper limit of one sleep in GetNextFrame, and so of the time between two questions to
// keepWaiting.
constexpr uint32_t WAIT_STEP_MS = 100;
}

CPxlFrameCallback::CPxlFrameCallback() : m_pLog(CLog::GetInstance()) {}

CPxlFrameCallback::~CPxlFrameCallback() { Clear(); }

uint32_t CPxlFrameCallback::GetFrameSize() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_uiFrameSize;
}

bool CPxlFrameCallback::HasFrame() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return !IsEmpty();
}

// The caller must hold m_Mutex, which is not recursive, so calling Clear from a locked method
// would deadlock. The interrupt flag and the dropped count are kept.
void CPxlFrameCallback::DoClear() {
  for (Slot& slot : m_Slots) {
    slot = Slot{};
  }
  m_uiFrameSize = 0;
  m_uiRead = 0;
  m_uiWrite = 0;
  m_uiPending = 0;
}

void CPxlFrameCallback::Clear() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  DoClear();
}

// Forgets the queued frames but keeps the buffers and the dropped count.
int CPxlFrameCallback::Reset() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_uiRead = 0;
  m_uiWrite = 0;
  m_uiPending = 0;
  m_bInterrupted = false;
  return 0;
}

void CPxlFrameCallback::Interrupt() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_bInterrupted = true;
  m_Queued.notify_all();
}

uint64_t CPxlFrameCallback::GetDroppedFrames() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_ullDropped;
}

int CPxlFrameCallback::AllocateBuffers(uint32_t uiFrameSize) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_bInterrupted = false;
  // An unchanged size keeps the buffers, and only the queued frames are discarded.
  if (uiFrameSize == m_uiFrameSize && uiFrameSize != 0) {
    m_uiRead = 0;
    m_uiWrite = 0;
    m_uiPending = 0;
    return 0;
  }
  DoClear();
  if (uiFrameSize == 0) {
    return -1;
  }
  for (Slot& slot : m_Slots) {
    slot.frame.reset(new (std::nothrow) uint8_t[uiFrameSize]);
    slot.descriptor.reset(new (std::nothrow) uint8_t[DESCRIPTOR_SIZE]);
    if (!slot.frame || !slot.descriptor) {
      // A ring with some buffers missing would take frames it cannot hold.
      DoClear();
      return -1;
    }
  }
  m_uiFrameSize = uiFrameSize;
  return 0;
}

int CPxlFrameCallback::EnqueFrame(const void* pFrame, uint32_t uiFrameBytes, uint32_t uiDataFormat,
                                  const void* pDescriptor) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // One slot always stays unused, because equal indexes already mean empty. With read at 0 and
  // write at 3, (3 + 1) & 3 is 0, so the ring is full with three frames.
  if (IsFull()) {
    m_pLog->log(LOG_ERROR, L"%ls: Q IS FULL!!!.\n", L"CPxlFrameCallback::EnqueFrame");
    ++m_ullDropped;
    return 0;
  }
  Slot& slot = m_Slots[m_uiWrite];
  if (pFrame == nullptr || pDescriptor == nullptr || !slot.frame || !slot.descriptor || uiFrameBytes == 0) {
    // A frame lost for want of a buffer is as lost as one the full ring drops.
    m_pLog->log(LOG_ERROR, L"%ls: Frame dropped, no buffer for it (frame size %u).\n", L"CPxlFrameCallback::EnqueFrame",
                m_uiFrameSize);
    ++m_ullDropped;
    return -1;
  }
  m_pLog->log(LOG_TRACE, L"%ls: Frame Queued to %u.\n", L"CPxlFrameCallback::EnqueFrame", m_uiWrite);
  slot.length = std::min(uiFrameBytes, m_uiFrameSize);
  std::memcpy(slot.frame.get(), pFrame, slot.length);
  std::memcpy(slot.descriptor.get(), pDescriptor, DESCRIPTOR_SIZE);
  slot.dataFormat = uiDataFormat;
  // The mask wraps the index only while SLOT_COUNT is a power of two.
  m_uiWrite = (m_uiWrite + 1) & (SLOT_COUNT - 1);
  ++m_uiPending;
  m_Queued.notify_all();
  return 0;
}

int CPxlFrameCallback::GetNextFrame(void* pDest, uint32_t* pLength, void* pDescriptor, uint32_t uiTimeoutMs,
                                    const std::function<bool()>& keepWaiting) {
  if (pLength == nullptr) {
    return -1;
  }
  m_pLog->log(LOG_TRACE, L"%ls: ENTERED: length = %u, timeout= %u.\n", L"CPxlFrameCallback::GetNextFrame", *pLength,
              uiTimeoutMs);
  kvrx::IClock& clock = kvrx::Clock();
  const uint64_t deadline = clock.NowMs() + uiTimeoutMs;
  std::unique_lock<std::mutex> lock(m_Mutex);
  while (IsEmpty()) {
    const uint64_t now = clock.NowMs();
    bool bEnd = m_bInterrupted || now >= deadline;
    if (!bEnd && keepWaiting) {
      // The callback runs unlocked, so it may call methods of this ring and does not hold up the
      // delivering thread.
      lock.unlock();
      bEnd = !keepWaiting();
      lock.lock();
      // A frame may have arrived while the lock was free; it is delivered rather than reported as
      // a time-out.
      bEnd = bEnd && IsEmpty();
    }
    if (bEnd && IsEmpty()) {
      *pLength = LENGTH_TIMED_OUT;
      m_pLog->log(LOG_TRACE, L"%ls: LEAVING: length = %u.\n", L"CPxlFrameCallback::GetNextFrame", *pLength);
      return -1;
    }
    // The subtraction cannot wrap: a time at or past the deadline has already returned above.
    const auto step = static_cast<uint32_t>(std::min<uint64_t>(WAIT_STEP_MS, deadline - now));
    kvrx::WaitFor(m_Queued, lock, step, [this] { return !IsEmpty() || m_bInterrupted; });
    if (m_uiPending != 0) {
      --m_uiPending;
    }
  }
  Slot& slot = m_Slots[m_uiRead];
  // A destination shorter than the frame takes only its beginning. The slot is released all the
  // same, so the rest is lost.
  const uint32_t n = std::min(*pLength, slot.length);
  *pLength = n;
  if (pDest != nullptr && slot.frame) {
    std::memcpy(pDest, slot.frame.get(), n);
  }
  if (pDescriptor != nullptr && slot.descriptor) {
    std::memcpy(pDescriptor, slot.descriptor.get(), DESCRIPTOR_SIZE);
  }
  m_uiRead = (m_uiRead + 1) & (SLOT_COUNT - 1);
  m_pLog->log(LOG_TRACE, L"%ls: LEAVING: length = %u.\n", L"CPxlFrameCallback::GetNextFrame", n);
  return static_cast<int>(n);
}
