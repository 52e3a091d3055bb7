#include "CMutexAL_dll.h"

CMutexAL_dll::CMutexAL_dll() {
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
  if (--m_iDepth == 0) {
    m_Owner.store(std::thread::id(), std::memory_order_relaxed);
  }
  if (pthread_mutex_unlock(&m_hMutex) != 0) {
    // Cannot happen for the owner; keep the books as they were.
    if (m_iDepth++ == 0) {
      m_Owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    return false;
  }
  return true;
}
