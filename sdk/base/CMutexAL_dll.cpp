#include "CMutexAL_dll.h"

#include <condition_variable>
#include <mutex>

#include "Clock.h"

namespace {

// One list of waiters for all locks: a waiter must never wait inside a lock
// that can be deleted under it. Never destroyed, so a release during process
// exit is safe.
//
// The count of releases (high half) and of waiters (low half) share one word:
// a waiter's registration and a release are then ordered one way or the
// other, so either the release sees the waiter and looks for it in the list,
// or the waiter's next attempt on the lock comes after the release and finds
// it free.
struct ReleaseSignal {
  std::mutex lock;
  CMutexReleaseWait* pFirst = nullptr;
  std::atomic<uint64_t> uiState{0};
};

constexpr uint64_t kOneRelease = uint64_t{1} << 32;
constexpr uint64_t kWaiterMask = kOneRelease - 1;

ReleaseSignal& Signal() {
  static ReleaseSignal* const pSignal = new ReleaseSignal();
  return *pSignal;
}

}  // namespace

CMutexReleaseWait::CMutexReleaseWait() {
  ReleaseSignal& signal = Signal();
  std::lock_guard<std::mutex> lock(signal.lock);
  m_pNext = signal.pFirst;
  if (m_pNext != nullptr) m_pNext->m_pPrev = this;
  signal.pFirst = this;
  signal.uiState.fetch_add(1);
}

CMutexReleaseWait::~CMutexReleaseWait() {
  ReleaseSignal& signal = Signal();
  std::lock_guard<std::mutex> lock(signal.lock);
  signal.uiState.fetch_sub(1);
  if (m_pPrev != nullptr)
    m_pPrev->m_pNext = m_pNext;
  else
    signal.pFirst = m_pNext;
  if (m_pNext != nullptr) m_pNext->m_pPrev = m_pPrev;
}

void CMutexReleaseWait::Watch(const CMutexAL_dll& lock) {
  ReleaseSignal& signal = Signal();
  std::lock_guard<std::mutex> guard(signal.lock);
  m_pLock = &lock;
}

void CMutexReleaseWait::SetTurn(bool bTurn) {
  ReleaseSignal& signal = Signal();
  std::lock_guard<std::mutex> lock(signal.lock);
  m_bTurn = bTurn;
}

void CMutexReleaseWait::Wake() {
  ReleaseSignal& signal = Signal();
  std::lock_guard<std::mutex> lock(signal.lock);
  m_bWoken.store(true);
  m_Woken.notify_one();
}

bool CMutexReleaseWait::Wait(uint32_t uiMs) {
  ReleaseSignal& signal = Signal();
  std::unique_lock<std::mutex> lock(signal.lock);
  const bool bWoken = kvrx::WaitFor(m_Woken, lock, uiMs, [&] { return m_bWoken.load(); });
  m_bWoken.store(false);
  return bWoken;
}

bool CMutexReleaseWait::Freed() const { return m_bWoken.load(); }

void CMutexAL_dll::AnnounceRelease(const void* pLock) {
  ReleaseSignal& signal = Signal();
  if ((signal.uiState.fetch_add(kOneRelease) & kWaiterMask) == 0) return;
  std::lock_guard<std::mutex> lock(signal.lock);
  for (CMutexReleaseWait* p = signal.pFirst; p != nullptr; p = p->m_pNext) {
    if (p->m_pLock == pLock && p->m_bTurn) {
      p->m_bWoken.store(true);
      p->m_Woken.notify_one();
    }
  }
}

bool CMutexAL_dll::IsHeldByCaller() const {
  return m_Owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

CMutexAL_dll::CMutexAL_dll() : CMutexAL_dll(false) {}

CMutexAL_dll::CMutexAL_dll(bool bAnnounceRelease) : m_bAnnounceRelease(bAnnounceRelease) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m_hMutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

CMutexAL_dll::~CMutexAL_dll() { pthread_mutex_destroy(&m_hMutex); }

void CMutexAL_dll::Taken() {
  if (m_iDepth++ == 0) {
    m_Owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
}

bool CMutexAL_dll::lock() {
  if (pthread_mutex_lock(&m_hMutex) != 0) {
    return false;
  }
  Taken();
  return true;
}

bool CMutexAL_dll::lockNoWait() {
  if (pthread_mutex_trylock(&m_hMutex) != 0) {
    return false;
  }
  Taken();
  return true;
}

bool CMutexAL_dll::unlock() {
  // Only this thread ever stores its own id, so a match means it owns the lock.
  if (m_Owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    return false;
  }
  const bool bFreed = --m_iDepth == 0;
  // Read before the unlock: the lock may be destroyed as soon as it is free.
  const bool bAnnounce = bFreed && m_bAnnounceRelease;
  const void* const pThis = this;
  if (bFreed) {
    m_Owner.store(std::thread::id(), std::memory_order_relaxed);
  }
  if (pthread_mutex_unlock(&m_hMutex) != 0) {
    // Cannot happen for the owner; keep the books as they were.
    if (m_iDepth++ == 0) {
      m_Owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    return false;
  }
  if (bAnnounce) AnnounceRelease(pThis);
  return true;
}
