/*
 * Checks how a wait object reports its state: Wait gives 0 on a time-out, 1 after Signal(0) and 2
 * after Signal(1), and a signal stays set until Reset clears it. Signals come from the waiting
 * thread or from a second one. Real time bounds how long a wait may take, and the last test puts a
 * virtual clock in its place for the time-out itself.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Clock.h"
#include "OSWaitObject.h"

namespace {

using namespace std::chrono_literals;
using RealClock = std::chrono::steady_clock;

TEST(CWinOSWaitObject, SignalsStayUntilResetAndKeepTheirOrder) {
  CWinOSWaitObject wait;
  EXPECT_EQ(wait.Wait(0), 0);
  wait.Signal(1);
  EXPECT_EQ(wait.Wait(0), 2);
  EXPECT_EQ(wait.Wait(0), 2);  // manual reset: still set
  wait.Reset();
  EXPECT_EQ(wait.Wait(0), 0);
  wait.Signal(0);
  EXPECT_EQ(wait.Wait(0), 1);
  wait.Signal(1);
  EXPECT_EQ(wait.Wait(0), 1);  // ended counts before cancelled
  wait.Reset();
  // Values other than 0 and 1 set nothing, so the wait below still times out.
  for (int other : {2, -1, 3, 100}) wait.Signal(other);
  EXPECT_EQ(wait.Wait(0), 0);
}

TEST(CWinOSWaitObject, ObjectsAreIndependentAndNumbered) {
  CWinOSWaitObject a, b;
  EXPECT_EQ(b.GetSerialNumber(), a.GetSerialNumber() + 1);
  a.Signal(1);
  EXPECT_EQ(a.Wait(0), 2);
  EXPECT_EQ(b.Wait(0), 0);
}

TEST(CWinOSWaitObject, CancelFromAnotherThreadEndsALongWaitPromptly) {
  CWinOSWaitObject wait;
  const auto start = RealClock::now();
  std::thread aborter([&] {
    std::this_thread::sleep_for(20ms);
    wait.Signal(1);
  });
  EXPECT_EQ(wait.Wait(5000), 2);
  // Far above the 20 ms delay yet below the 5000 ms time-out, so an expired wait cannot pass as a
  // wake-up.
  EXPECT_LT(RealClock::now() - start, 2s);
  aborter.join();
}

TEST(CWinOSWaitObject, SignalBeforeTheWaitStillEndsIt) {
  CWinOSWaitObject wait;
  // Joined at once, so the signal is complete before the endless wait begins.
  std::thread([&] { wait.Signal(0); }).join();
  EXPECT_EQ(wait.Wait(kvrx::kInfiniteWait), 1);
}

TEST(CWinOSWaitObject, TimeOutRunsOnTheVirtualClock) {
  kvrx::VirtualClock clock(0);
  kvrx::ScopedClock scoped(clock);
  CWinOSWaitObject wait;
  const auto start = RealClock::now();
  EXPECT_EQ(wait.Wait(10000), 0);
  EXPECT_EQ(clock.NowMs(), 10000u);
  EXPECT_LT(RealClock::now() - start, 1s);
}

}  // namespace
