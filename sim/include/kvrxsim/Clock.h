// The simulator's time source. Nothing a test times reads the wall clock
// directly: the host installs hooks that go through its own replaceable clock,
// so a virtual test clock turns a 10,000 ms time-out into milliseconds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kvrxsim {

struct ClockHooks {
  // Milliseconds of a monotonic clock.
  std::function<uint64_t()> nowMs;
  // Timed condition wait in clock milliseconds: waits on cv (lock held on entry
  // and on return) until pred() is true or ms clock milliseconds have passed;
  // returns pred(). Spurious wake-ups are the hook's business, as with
  // std::condition_variable::wait_for with a predicate.
  std::function<bool(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                     const std::function<bool()>& pred)>
      waitFor;
  // Microseconds of the same clock; empty: nowMs x 1000 when nowMs is set.
  std::function<uint64_t()> nowUs;
};

// Installs the hooks for the whole process; an empty member keeps the default
// (std::chrono::steady_clock) for that member. Safe to call while devices run.
void SetClockHooks(ClockHooks hooks);
void ResetClockHooks();

uint64_t NowMs();
// Microseconds of the same clock (a hooked clock counts in whole milliseconds).
uint64_t NowUs();
// A timed wait through the installed hook.
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
             const std::function<bool()>& pred);

}  // namespace kvrxsim
