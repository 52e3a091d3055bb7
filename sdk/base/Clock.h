// The process-wide clock. Every pause, tick count and timed wait of the library
// goes through it, so tests can replace it with a virtual or a scaled clock and
// run long time-outs in milliseconds of real time.
//
// An installed clock must outlive every call made through it: install it before
// the threads that use it start, and restore the previous one after they end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace kvrx {

// A wait of this many milliseconds never times out.
inline constexpr uint32_t kInfiniteWait = 0xFFFFFFFFu;

// A non-owning reference to a predicate, so that a virtual timed wait needs no
// allocation. It must not outlive the predicate it refers to.
class PredicateRef {
 public:
  template <class Pred, class = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<Pred>, PredicateRef>>>
  PredicateRef(Pred&& pred) noexcept  // NOLINT: implicit on purpose
      : m_pObject(const_cast<void*>(static_cast<const void*>(std::addressof(pred)))),
        m_pCall([](void* p) { return static_cast<bool>((*static_cast<std::remove_reference_t<Pred>*>(p))()); }) {}
  bool operator()() const { return m_pCall(m_pObject); }

 private:
  void* m_pObject;
  bool (*m_pCall)(void*);
};

class IClock {
 public:
  virtual ~IClock() = default;
  // Milliseconds since an arbitrary start; never goes back.
  virtual uint64_t NowMs() = 0;
  // Suspends the calling thread; 0 only gives up the rest of the time slice.
  virtual void SleepMs(uint32_t ms) = 0;
  // For retry loops: gives other threads a turn (a virtual clock counts 1 ms).
  virtual void Yield() = 0;
  // Waits on cv (lock held by the caller) until pred holds or ms clock
  // milliseconds pass (kInfiniteWait: no limit). Returns pred's last value.
  virtual bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                       PredicateRef pred) = 0;
};

// The clock in use (the system clock unless another is installed).
IClock& Clock();
// Installs a clock for the whole process; nullptr returns to the system clock.
void SetClock(IClock* pClock);
// Installs a clock and returns the one installed before (nullptr: the system clock).
IClock* ExchangeClock(IClock* pClock);
// The steady system clock (monotonic milliseconds).
IClock& SystemClock();

// The pause between two looks of a poll (a reply, a flag of the camera): the
// first few looks only give other threads a turn, later ones sleep 1 ms, so
// that a poll that waits long costs no core while a quick answer is seen at once.
inline constexpr uint32_t kPollQuickTurns = 8;
inline void PollPause(uint32_t uiTurn) {
  if (uiTurn < kPollQuickTurns) {
    Clock().Yield();
  } else {
    Clock().SleepMs(1);
  }
}

// The pause between two looks of a poll for a device that is often ready
// within a millisecond or two (a flash page program): for the first
// uiQuickMs clock milliseconds since uiStartMs it only gives other threads a
// turn, so the end is seen within one look instead of a sleep's length (or a
// loaded machine's wake-up) later; a longer wait then sleeps 1 ms a look.
inline constexpr uint32_t kPollQuickMs = 3;
inline void PollPauseAfter(uint64_t uiStartMs, uint32_t uiQuickMs = kPollQuickMs) {
  IClock& clock = Clock();
  if (clock.NowMs() - uiStartMs < uiQuickMs) {
    clock.Yield();
  } else {
    clock.SleepMs(1);
  }
}

// Timed condition wait in milliseconds of the current clock.
template <class Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms, Pred pred) {
  return Clock().WaitFor(cv, lock, ms, PredicateRef(pred));
}

// A test clock whose time moves only when a thread sleeps, yields or lets a
// timed wait expire. A sleep moves it to the sleeper's own deadline (so two
// threads sleeping 10 ms side by side end at the same time). When a timed wait
// is not ended within a short real slice, the clock moves to the earliest
// deadline of all pending sleeps and waits and wakes that waiter, so waits
// expire in the order of their deadlines: a simulated device that answers
// after 500 ms still answers before a 6,000 ms time-out of the host.
class VirtualClock final : public IClock {
 public:
  // Starts well away from 0, so that callers' "no time yet" markers are not hit.
  explicit VirtualClock(uint64_t startMs = 1000000);
  ~VirtualClock() override;

  uint64_t NowMs() override;
  void SleepMs(uint32_t ms) override;
  void Yield() override;
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
               PredicateRef pred) override;

  // Moves the clock forward by ms (test control).
  void Advance(uint64_t ms);
  // Moves the clock to t when t is later than now.
  void AdvanceTo(uint64_t t);
  // Sleeps and timed waits under way (test control: a test sees that a thread
  // is inside its wait instead of guessing it from real time).
  size_t PendingCount();
  // Real time a timed wait gives other threads to end it before the clock
  // moves on (default 10 ms).
  void SetRealWaitSlice(std::chrono::microseconds slice);
  // Real pause of each non-zero sleep (default 50 us), so that threads that
  // answer in real time keep pace with a thread polling in virtual time.
  void SetRealSleepPause(std::chrono::microseconds pause);
  // false: sleeps and yields move the clock without giving up the core, for a
  // process whose only other threads need no turn to answer (on a loaded
  // machine each turn given away may cost a time slice). Default true.
  void SetRealTurns(bool bTurns);

 private:
  struct Pending {
    uint64_t deadline;
    std::condition_variable* pCv;  // null for a sleep
  };
  void Register(Pending* p);
  void Unregister(Pending* p);
  // Moves the clock to the earliest pending deadline and wakes who reached it.
  void AdvanceToNextDeadline();

  std::atomic<uint64_t> m_uiNow;
  std::atomic<int64_t> m_iWaitSliceUs{10000};
  std::atomic<int64_t> m_iSleepPauseUs{50};
  std::atomic<bool> m_bRealTurns{true};
  std::mutex m_PendingLock;  // taken after any caller's lock, never before
  std::vector<Pending*> m_Pending;
};

// A test clock whose time runs factor times faster than real time.
class ScaledClock final : public IClock {
 public:
  explicit ScaledClock(double factor, uint64_t startMs = 1000000);

  uint64_t NowMs() override;
  void SleepMs(uint32_t ms) override;
  void Yield() override;
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
               PredicateRef pred) override;

 private:
  std::chrono::steady_clock::duration RealDuration(uint32_t ms) const;

  const double m_dFactor;
  const uint64_t m_uiStartMs;
  const std::chrono::steady_clock::time_point m_RealStart;
};

// Installs a clock for the lifetime of the object and then restores the one
// that was installed before.
class ScopedClock {
 public:
  explicit ScopedClock(IClock& clock) : m_pPrevious(ExchangeClock(&clock)) {}
  ~ScopedClock() { SetClock(m_pPrevious); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  IClock* m_pPrevious;
};

}  // namespace kvrx
