#include "CMutexAL_dll.h"

#include <condition_variable>
#include <mutex>

#include "Clock.h"

namespace {

// One signal for all locks: a waiter must never wait inside a lock that can be
// deleted under it. Never destroyed, so a release during process exit is safe.
//
// The count of releases (high half) and of waiters (low half) share one word:
// a waiter's registration and a release are then ordered one way or the
// other, so either the release sees the waiter and wakes it, or the waiter's
// next attempt on the lock comes after the release and finds it free.
struct ReleaseSignal {
  std::mutex lock;
  std::condition_variable freed;
  std::atomic<uint64_t> uiState{0};
};

constexpr uint64_t kOneRelease = uint64_t{1} << 32;
constexpr uint64_t kWaiterMask = kOneRelease - 1;

ReleaseSignal& Signal() {
  static ReleaseSignal* const pSignal = new ReleaseSignal();
  return *pSignal;
}

uint64_t Releases(uint64_t uiState) { return uiState >> 32; }

}  // namespace

CMutexReleaseWait::CMutexReleaseWait() : m_uiSeen(Releases(Signal().uiState.fetch_add(1))) {}

CMutexReleaseWait::~CMutexReleaseWait() { Signal().uiState.fetch_sub(1); }

bool CMutexReleaseWait::Wait(uint32_t uiMs) {
  ReleaseSignal& signal = Signal();
  std::unique_lock<std::mutex> lock(signal.lock);
  const uint64_t uiSeen = m_uiSeen;
  const bool bFreed =
      kvrx::WaitFor(signal.freed, lock, uiMs, [&] { return Releases(signal.uiState.load()) != uiSeen; });
  m_uiSeen = Releases(signal.uiState.load());
  return bFreed;
}

void CMutexReleaseWait::WakeAll() { CMutexAL_dll::AnnounceRelease(); }

bool CMutexReleaseWait::Freed() const { return Releases(Signal().uiState.load()) != m_uiSeen; }

void CMutexAL_dll::AnnounceRelease() {
  ReleaseSignal& signal = Signal();
  if ((signal.uiState.fetch_add(kOneRelease) & kWaiterMask) == 0) return;
  // Taking the lock orders this wake-up after a waiter's last look at the count.
  { std::lock_guard<std::mutex> lock(signal.lock); }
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
