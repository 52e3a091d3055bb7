// The library's operating-system mutex, used for every lock that crosses
// classes (device list, device reservation, camera command lock). The owning
// thread may take it again; each take is released separately.
#pragma once

#include <atomic>
#include <pthread.h>
#include <thread>

#include "kavrixcore.h"

class KVRX_API CMutexAL_dll {
 public:
  CMutexAL_dll();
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

  // There is no abandonment report (a lock whose owner ended while holding it):
  // the lock is never shared with other processes, and a thread of this
  // process that ends while holding a lock is a fault of that code, which a
  // robust mutex would only hide. lock() fails only when the mutex itself fails.

 private:
  void Taken();

  pthread_mutex_t m_hMutex;
  // Lets unlock refuse a non-owner before the system sees the call and tells
  // the last release; m_iDepth is touched only by the owner.
  std::atomic<std::thread::id> m_Owner{};
  int m_iDepth = 0;
};
