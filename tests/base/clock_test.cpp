#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "Clock.h"
#include "Eventually.h"

namespace {

using namespace std::chrono_literals;
using RealClock = std::chrono::steady_clock;

TEST(VirtualClock, SleepsAndYieldsMoveOnlyVirtualTime) {
  kvrx::VirtualClock clock(100);
  const auto realStart = RealClock::now();
  clock.SleepMs(10000);
  EXPECT_EQ(clock.NowMs(), 10100u);
  clock.SleepMs(0);
  EXPECT_EQ(clock.NowMs(), 10100u);
  clock.Yield();
  EXPECT_EQ(clock.NowMs(), 10101u);
  clock.Advance(9);
  clock.AdvanceTo(5);  // never backwards
  EXPECT_EQ(clock.NowMs(), 10110u);
  EXPECT_LT(RealClock::now() - realStart, 5s);  // a real wait would take 10 s
}

// The order of the two threads is seen, not assumed from real time: a round
// in which the sleeper's pause ended before the other thread's step proves
// nothing and runs again.
TEST(VirtualClock, ASleepEndsAtItsOwnDeadlineWhateverOthersDid) {
  for (int round = 0;; ++round) {
    ASSERT_LT(round, 50) << "the sleeper's pause ended first in every round";
    kvrx::VirtualClock clock(0);
    clock.SetRealSleepPause(200ms);
    std::thread sleeper([&] { clock.SleepMs(10); });  // deadline 10
    EXPECT_TRUE(kvrx::test::Eventually("the sleeper inside its sleep", [&] { return clock.PendingCount() == 1; }));
    clock.Advance(5);  // another thread's time passes meanwhile
    const bool bInPause = clock.NowMs() == 5;
    sleeper.join();
    if (!bInPause) continue;
    EXPECT_EQ(clock.NowMs(), 10u);
    break;
  }
}

TEST(VirtualClock, TimedWaitExpiresToItsDeadlineInRealMilliseconds) {
  kvrx::VirtualClock clock(1000);
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  const auto realStart = RealClock::now();
  EXPECT_FALSE(clock.WaitFor(cv, lock, 10000, [] { return false; }));
  EXPECT_EQ(clock.NowMs(), 11000u);
  EXPECT_LT(RealClock::now() - realStart, 5s);  // a real wait would take 10 s
  // A zero wait only looks.
  EXPECT_FALSE(clock.WaitFor(cv, lock, 0, [] { return false; }));
  EXPECT_TRUE(clock.WaitFor(cv, lock, 0, [] { return true; }));
  EXPECT_EQ(clock.NowMs(), 11000u);
}

TEST(VirtualClock, SignalledWaitEndsWithoutMovingTime) {
  kvrx::VirtualClock clock(0);
  clock.SetRealWaitSlice(60s);  // the signal must be what ends the wait
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::thread signaller([&] {
    std::this_thread::sleep_for(5ms);
    std::lock_guard<std::mutex> g(m);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  EXPECT_TRUE(clock.WaitFor(cv, lock, 10000, [&] { return ready; }));
  lock.unlock();
  signaller.join();
  EXPECT_EQ(clock.NowMs(), 0u);
}

TEST(VirtualClock, WaitEndsWhenAnotherThreadMovesTimePastItsDeadline) {
  kvrx::VirtualClock clock(0);
  clock.SetRealWaitSlice(10s);
  std::mutex m;
  std::condition_variable cv;
  bool waiting = false;
  std::thread mover([&] {
    // waiting is seen under m only once the wait below holds its deadline and
    // sleeps: time moved any earlier would only move the deadline with it.
    std::unique_lock<std::mutex> g(m);
    while (!waiting) {
      g.unlock();
      std::this_thread::yield();
      g.lock();
    }
    clock.Advance(500);
    cv.notify_all();  // a wake-up without the predicate
  });
  std::unique_lock<std::mutex> lock(m);
  waiting = true;
  const auto realStart = RealClock::now();
  EXPECT_FALSE(clock.WaitFor(cv, lock, 100, [] { return false; }));
  EXPECT_LT(RealClock::now() - realStart, 5s);
  lock.unlock();
  mover.join();
}

// A simulated device delays its reply by 500 ms while the host waits up to
// 6,000 ms for it: the earlier deadline comes first, so the reply arrives in time.
TEST(VirtualClock, WaitsExpireInTheOrderOfTheirDeadlines) {
  kvrx::VirtualClock clock(0);
  std::mutex m;
  std::condition_variable hostCv, deviceCv;
  bool reply = false;
  bool deviceWaiting = false;
  std::thread device([&] {
    std::unique_lock<std::mutex> lock(m);
    deviceWaiting = true;  // seen by the host only once the wait below has released m
    EXPECT_FALSE(clock.WaitFor(deviceCv, lock, 500, [] { return false; }));
    reply = true;
    hostCv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  // The device's wait must be registered before the host's starts, however
  // late the device thread gets its first turn on a loaded machine.
  while (!deviceWaiting) {
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
  const auto realStart = RealClock::now();
  EXPECT_TRUE(clock.WaitFor(hostCv, lock, 6000, [&] { return reply; }));
  EXPECT_EQ(clock.NowMs(), 500u);
  EXPECT_LT(RealClock::now() - realStart, 2s);
  lock.unlock();
  device.join();
}

TEST(ScaledClock, RunsFactorTimesFaster) {
  kvrx::ScaledClock clock(100.0, 0);
  const auto realStart = RealClock::now();
  clock.SleepMs(2000);  // 20 ms of real time
  const auto real = RealClock::now() - realStart;
  EXPECT_GE(clock.NowMs(), 2000u);
  EXPECT_GE(real, 19ms);
  EXPECT_LT(real, 1s);
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  const uint64_t before = clock.NowMs();
  EXPECT_FALSE(clock.WaitFor(cv, lock, 1000, [] { return false; }));
  EXPECT_GE(clock.NowMs() - before, 1000u);
}

TEST(ProcessClock, ScopedClockInstallsAndRestores) {
  EXPECT_EQ(&kvrx::Clock(), &kvrx::SystemClock());
  kvrx::VirtualClock outer(10), inner(20);
  {
    kvrx::ScopedClock a(outer);
    EXPECT_EQ(kvrx::Clock().NowMs(), 10u);
    {
      kvrx::ScopedClock b(inner);
      EXPECT_EQ(kvrx::Clock().NowMs(), 20u);
    }
    EXPECT_EQ(&kvrx::Clock(), &outer);
  }
  EXPECT_EQ(&kvrx::Clock(), &kvrx::SystemClock());
  kvrx::SetClock(&inner);
  kvrx::SetClock(nullptr);
  EXPECT_EQ(&kvrx::Clock(), &kvrx::SystemClock());
}

TEST(ProcessClock, FreeWaitForUsesTheCurrentClock) {
  kvrx::VirtualClock clock(0);
  kvrx::ScopedClock scoped(clock);
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  int calls = 0;
  EXPECT_FALSE(kvrx::WaitFor(cv, lock, 6000, [&] {
    ++calls;
    return false;
  }));
  EXPECT_EQ(clock.NowMs(), 6000u);
  EXPECT_GE(calls, 1);
}

// Many threads sleep, yield and wait on the virtual clock while the clock in use
// is swapped between two live clocks: no races (run under ThreadSanitizer).
TEST(ProcessClock, SwappingClocksUnderLoad) {
  kvrx::VirtualClock a(0), b(0);
  a.SetRealWaitSlice(100us);
  b.SetRealWaitSlice(100us);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::mutex m;
      std::condition_variable cv;
      while (!stop.load()) {
        kvrx::Clock().SleepMs(1);
        kvrx::Clock().Yield();
        std::unique_lock<std::mutex> lock(m);
        kvrx::WaitFor(cv, lock, 5, [] { return false; });
        (void)kvrx::Clock().NowMs();
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    kvrx::SetClock((i % 2) != 0 ? &a : &b);
    std::this_thread::sleep_for(100us);
  }
  stop = true;
  for (auto& t : threads) t.join();
  kvrx::SetClock(nullptr);
  EXPECT_GT(a.NowMs() + b.NowMs(), 0u);
}

}  // namespace
