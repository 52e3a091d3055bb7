/*
 * Provides the time, sleeps and timed waits of the process through one atomic pointer; while it is
 * null, calls go to a shared steady clock. The virtual clock counts its own milliseconds and lists
 * the sleeps and timed waits under way, and a wait that sees no progress in real time moves the
 * count to the earliest deadline listed. The scaled clock computes its time from the real one and
 * shortens its waits by the same factor.
 */
#include "Clock.h"

#include "KvrxClock.h"

#include <algorithm>
#include <thread>

namespace kvrx {
namespace {

class CSystemClock final : public IClock {
 public:
  uint64_t NowMs() override {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
  void SleepMs(uint32_t ms) override {
    if (ms == 0) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }
  void Yield() override { std::this_thread::yield(); }
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
               PredicateRef pred) override {
    // Tested before the conversion, as 0xFFFFFFFF ms would otherwise end the wait after about 49.7
    // days.
    if (ms == kInfiniteWait) {
      cv.wait(lock, pred);
      return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }
};

constinit std::atomic<IClock*> g_pClock{nullptr};

}  // namespace

IClock& SystemClock() {
  // Never destroyed: threads and static destructors may still ask for the time
  // while the process ends.
  static CSystemClock* const s_pSystemClock = new CSystemClock();
  return *s_pSystemClock;
}

IClock& Clock() {
  // Acquire pairs with the release in SetClock and ExchangeClock, so a thread that sees a new
  // clock also sees it fully constructed.
  IClock* p = g_pClock.load(std::memory_order_acquire);
  return p != nullptr ? *p : SystemClock();
}

void SetClock(IClock* pClock) { g_pClock.store(pClock, std::memory_order_release); }

IClock* ExchangeClock(IClock* pClock) { return g_pClock.exchange(pClock, std::memory_order_acq_rel); }

// ---- VirtualClock ---------------------------------------------------------

VirtualClock::VirtualClock(uint64_t startMs) : m_uiNow(startMs) {}

VirtualClock::~VirtualClock() = default;

uint64_t VirtualClock::NowMs() { return m_uiNow.load(std::memory_order_acquire); }

void VirtualClock::Advance(uint64_t ms) { m_uiNow.fetch_add(ms, std::memory_order_acq_rel); }

void VirtualClock::AdvanceTo(uint64_t t) {
  uint64_t now = m_uiNow.load(std::memory_order_acquire);
  // A failed exchange reloads now, so the loop also ends when another thread has moved further.
  // With now 1000 and t 1010, a rival step to 1020 leaves 1020, and time does not go back.
  while (now < t && !m_uiNow.compare_exchange_weak(now, t, std::memory_order_acq_rel)) {
  }
}

size_t VirtualClock::PendingCount() {
  std::lock_guard<std::mutex> guard(m_PendingLock);
  return m_Pending.size();
}

void VirtualClock::SetRealWaitSlice(std::chrono::microseconds slice) {
  m_iWaitSliceUs.store(slice.count(), std::memory_order_relaxed);
}

void VirtualClock::SetRealSleepPause(std::chrono::microseconds pause) {
  m_iSleepPauseUs.store(pause.count(), std::memory_order_relaxed);
}

void VirtualClock::Register(Pending* p) {
  std::lock_guard<std::mutex> guard(m_PendingLock);
  m_Pending.push_back(p);
}

void VirtualClock::Unregister(Pending* p) {
  std::lock_guard<std::mutex> guard(m_PendingLock);
  for (auto it = m_Pending.begin(); it != m_Pending.end(); ++it) {
    if (*it == p) {
      m_Pending.erase(it);
      break;
    }
  }
}

void VirtualClock::AdvanceToNextDeadline() {
  // Held until the last notify, because Unregister needs the same lock: no waiter can leave
  // WaitFor meanwhile and take its condition variable with it.
  std::lock_guard<std::mutex> guard(m_PendingLock);
  if (m_Pending.empty()) {
    return;
  }
  uint64_t next = UINT64_MAX;
  for (const Pending* p : m_Pending) {
    next = std::min(next, p->deadline);
  }
  // With deadlines 1000500 and 1006000 the clock goes to 1000500 and only the first waiter is
  // woken. Sleeps count for the minimum too, so this step does not jump over a sleeper.
  AdvanceTo(next);
  const uint64_t now = NowMs();
  // A registered waiter is inside its WaitFor, so its condition variable lives.
  for (const Pending* p : m_Pending) {
    if (p->pCv != nullptr && p->deadline <= now) {
      p->pCv->notify_all();
    }
  }
}

void VirtualClock::SetRealTurns(bool bTurns) { m_bRealTurns.store(bTurns, std::memory_order_relaxed); }

void VirtualClock::SleepMs(uint32_t ms) {
  const bool bTurns = m_bRealTurns.load(std::memory_order_relaxed);
  if (ms == 0) {
    if (bTurns) std::this_thread::yield();
    return;
  }
  Pending pending{NowMs() + ms, nullptr};
  Register(&pending);
  const int64_t pauseUs = m_iSleepPauseUs.load(std::memory_order_relaxed);
  if (pauseUs > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
  } else if (bTurns) {
    std::this_thread::yield();
  }
  // The clock reaches the deadline before the entry goes; in the other order a timed wait in
  // another thread could miss this sleep and jump to a later deadline.
  AdvanceTo(pending.deadline);
  Unregister(&pending);
}

void VirtualClock::Yield() {
  Advance(1);
  if (m_bRealTurns.load(std::memory_order_relaxed)) std::this_thread::yield();
}

bool VirtualClock::WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                           PredicateRef pred) {
  if (pred()) {
    return true;
  }
  if (ms == kInfiniteWait) {
    // An endless wait has no deadline to register, so it depends on a real notify.
    cv.wait(lock, pred);
    return true;
  }
  Pending pending{NowMs() + ms, &cv};
  Register(&pending);
  bool result = false;
  for (;;) {
    // Tested before the deadline, so a condition met just as the time runs out still counts as
    // success.
    if (pred()) {
      result = true;
      break;
    }
    if (NowMs() >= pending.deadline) {
      break;
    }
    const auto slice = std::chrono::microseconds(m_iWaitSliceUs.load(std::memory_order_relaxed));
    // The caller's lock is free only during this slice. The second look at pred catches a change
    // made without a notify; a real wake-up leaves the clock alone and just repeats the loop.
    if (cv.wait_for(lock, slice) == std::cv_status::timeout && !pred()) {
      // Nobody ended the wait in real time: let virtual time run on.
      AdvanceToNextDeadline();
    }
  }
  Unregister(&pending);
  return result;
}

// ---- ScaledClock ----------------------------------------------------------

ScaledClock::ScaledClock(double factor, uint64_t startMs)
    : m_dFactor(factor > 0.0 ? factor : 1.0), m_uiStartMs(startMs), m_RealStart(std::chrono::steady_clock::now()) {}

uint64_t ScaledClock::NowMs() {
  const std::chrono::duration<double, std::milli> real = std::chrono::steady_clock::now() - m_RealStart;
  return m_uiStartMs + static_cast<uint64_t>(real.count() * m_dFactor);
}

std::chrono::steady_clock::duration ScaledClock::RealDuration(uint32_t ms) const {
  // Rounded up so that a wait is not shorter than asked: 10 ms at factor 3 are 3.33 ms, taken up
  // to the next tick of the steady clock.
  return std::chrono::ceil<std::chrono::steady_clock::duration>(
      std::chrono::duration<double, std::milli>(static_cast<double>(ms) / m_dFactor));
}

void ScaledClock::SleepMs(uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(RealDuration(ms));
  }
}

void ScaledClock::Yield() { std::this_thread::yield(); }

bool ScaledClock::WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                          PredicateRef pred) {
  if (ms == kInfiniteWait) {
    cv.wait(lock, pred);
    return true;
  }
  return cv.wait_for(lock, RealDuration(ms), pred);
}

KVRX_API uint64_t ProcessClockMs() { return Clock().NowMs(); }

KVRX_API void ProcessClockSleep(uint32_t ms) { Clock().SleepMs(ms); }

KVRX_API void ProcessClockYield() { Clock().Yield(); }

}  // namespace kvrx
