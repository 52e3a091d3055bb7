/*
 * Lets a thread block until another ends or cancels its wait: Signal sets a flag under the lock
 * and wakes the waiters, Wait returns the code of the flag it finds, and only Reset clears the
 * flags.
 */
#include "OSWaitObject.h"

#include <atomic>

#include "Clock.h"
#include "Log.h"
#include "OSHelpers.h"

namespace {
std::atomic<uint32_t> g_uiNextSerial{0};
}

CWinOSWaitObject::CWinOSWaitObject()
    : m_uiSerial(g_uiNextSerial.fetch_add(1, std::memory_order_relaxed)), m_pLog(CLog::GetInstance()) {}

CWinOSWaitObject::~CWinOSWaitObject() = default;

void CWinOSWaitObject::Reset() {
  std::lock_guard<std::mutex> guard(m_Lock);
  m_bWait = m_bEnded = m_bCancelled = false;
}

void CWinOSWaitObject::Signal(int iWhich) {
  if (iWhich != 0 && iWhich != 1) {
    return;
  }
  if (iWhich == 1) {
    SleepMs(0);  // give up the rest of the time slice first
  }
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    (iWhich == 0 ? m_bEnded : m_bCancelled) = true;
  }
  m_Changed.notify_all();
}

int CWinOSWaitObject::Wait(uint32_t uiMilliseconds) {
  std::unique_lock<std::mutex> lock(m_Lock);
  kvrx::WaitFor(m_Changed, lock, uiMilliseconds, [this] { return m_bWait || m_bEnded || m_bCancelled; });
  // When several flags are set the first test wins: ended and cancelled together return
  // OSWAIT_ENDED.
  if (m_bWait) return OSWAIT_OTHER;
  if (m_bEnded) return OSWAIT_ENDED;
  if (m_bCancelled) return OSWAIT_CANCELLED;
  return OSWAIT_TIMEOUT;
}
