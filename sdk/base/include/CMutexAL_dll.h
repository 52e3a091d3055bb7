// The library's operating-system mutex, used for every lock that crosses
// classes (device list, device reservation, camera command lock). The owning
// thread may take it again; each take is released separately.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <pthread.h>
#include <thread>

#include "kavrixcore.h"

class KVRX_API CMutexAL_dll;

// Lets a thread that found a lock taken sleep until that lock is freed (or its
// time runs out on the process clock) instead of spinning on it. Of the
// threads waiting for one lock, a release wakes only the one whose turn it is
// (SetTurn); the others sleep until their turn is handed to them (Wake), so a
// release costs one wake-up however many wait. The lock is known only by its
// address and never touched, so it may be destroyed meanwhile: the waiter
// looks again and finds it gone. Make it, watch the lock and take the turn
// before the failed attempt, so that a release between the attempt and the
// wait is not missed.
class KVRX_API CMutexReleaseWait {
 public:
  CMutexReleaseWait();
  ~CMutexReleaseWait();
  CMutexReleaseWait(const CMutexReleaseWait&) = delete;
  CMutexReleaseWait& operator=(const CMutexReleaseWait&) = delete;

  // Which lock's releases concern this waiter.
  void Watch(const CMutexAL_dll& lock);
  // Whether a release of the watched lock wakes this waiter.
  void SetTurn(bool bTurn);
  // Ends the current or next Wait at once (a turn handed on without a release).
  void Wake();
  // Returns when woken since the last Wait, or after ms milliseconds of the
  // process clock; true when woken.
  bool Wait(uint32_t uiMs);
  // True when woken since the last Wait; never blocks.
  bool Freed() const;

 private:
  friend class CMutexAL_dll;
  // Guarded by the process-wide list of waiters.
  const void* m_pLock = nullptr;
  bool m_bTurn = false;
  CMutexReleaseWait* m_pPrev = nullptr;
  CMutexReleaseWait* m_pNext = nullptr;
  std::condition_variable m_Woken;
  std::atomic<bool> m_bWoken{false};
};

class KVRX_API CMutexAL_dll {
 public:
  CMutexAL_dll();
  // bAnnounceRelease: each full release wakes the CMutexReleaseWait waiter
  // whose turn it is (for locks that other threads wait for, such as a
  // device's reservation).
  explicit CMutexAL_dll(bool bAnnounceRelease);
  virtual ~CMutexAL_dll();

  // Copying is deleted: a copy sharing the one mutex would be destroyed twice,
  // and nothing needs a copy.
  CMutexAL_dll(const CMutexAL_dll&) = delete;
  CMutexAL_dll& operator=(const CMutexAL_dll&) = delete;

  // Waits without a time limit; true when obtained.
  bool lock();
  // Never blocks; true when obtained (also again by the owner).
  bool lockNoWait();
  // Releases one take; false, and nothing changes, when the calling thread is
  // not the owner.
  bool unlock();
  // True when the calling thread holds the lock (at any depth).
  bool IsHeldByCaller() const;

  // There is no abandonment report (a lock whose owner ended while holding it):
  // the lock is never shared with other processes, and a thread of this
  // process that ends while holding a lock is a fault of that code, which a
  // robust mutex would only hide. lock() fails only when the mutex itself fails.

 private:
  void Taken();
  friend class CMutexReleaseWait;
  static void AnnounceRelease(const void* pLock);

  pthread_mutex_t m_hMutex;
  // Lets unlock refuse a non-owner before the system sees the call and tells
  // the last release; m_iDepth is touched only by the owner.
  std::atomic<std::thread::id> m_Owner{};
  int m_iDepth = 0;
  const bool m_bAnnounceRelease = false;
};
