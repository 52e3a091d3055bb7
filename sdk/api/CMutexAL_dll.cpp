#include "CMutexAL_dll.h"

#include <condition_variable>
#include <mutex>

#include "api/Clock.h"

namespace {

// One signal for all locks: a waiter must never wait inside a lock that can be
// deleted under it. Never destroyed, so a release during process exit is safe.
struct ReleaseSignal {
  std::mutex lock;
  std::condition_variable freed;
  std::atomic<uint64_t> uiReleases{0};
  std::atomic<int> iWaiters{0};
};

ReleaseSignal& Signal() {
  static ReleaseSignal* const pSignal = new ReleaseSignal();
  return *pSignal;
}

}  // namespace

CMutexReleaseWait::CMutexReleaseWait() {
  ReleaseSignal& signal = Signal();
  signal.iWaiters.fetch_add(1);
  // Pairs with the fence in AnnounceRelease: either the releaser sees this
  // waiter, or the caller's next attempt sees the lock free.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  m_uiSeen = signal.uiReleases.load();
}

CMutexReleaseWait::~CMutexReleaseWait() { Signal().iWaiters.fetch_sub(1); }

bool CMutexReleaseWait::Wait(uint32_t uiMs) {
  ReleaseSignal& signal = Signal();
  std::unique_lock<std::mutex> lock(signal.lock);
  const uint64_t uiSeen = m_uiSeen;
  const bool bFreed = kvrx::WaitFor(signal.freed, lock, uiMs, [&] { return signal.uiReleases.load() != uiSeen; });
  m_uiSeen = signal.uiReleases.load();
  return bFreed;
}

bool CMutexReleaseWait::Freed() const { return Signal().uiReleases.load() != m_uiSeen; }

void CMutexAL_dll::AnnounceRelease() {
  ReleaseSignal& signal = Signal();
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (signal.iWaiters.load() == 0) return;
  {
    std::lock_guard<std::mutex> lock(signal.lock);
    signal.uiReleases.fetch_add(1);
  }
  signal.freed.notify_all();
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
  if (bAnnounce) AnnounceRelease();
  return true;
}
