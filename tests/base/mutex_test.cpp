#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CMutexAL_dll.h"

namespace {

using namespace std::chrono_literals;

bool TryFromOtherThread(CMutexAL_dll& mutex) {
  bool got = false;
  std::thread([&] {
    got = mutex.lockNoWait();
    if (got) mutex.unlock();
  }).join();
  return got;
}

TEST(CMutexAL_dll, OwnerMayTakeAgainOthersFailAtOnce) {
  CMutexAL_dll mutex;
  ASSERT_TRUE(mutex.lock());
  EXPECT_TRUE(mutex.lockNoWait());  // the owner again
  EXPECT_FALSE(TryFromOtherThread(mutex));
  EXPECT_TRUE(mutex.unlock());
  EXPECT_FALSE(TryFromOtherThread(mutex));  // still taken once
  EXPECT_TRUE(mutex.unlock());
  EXPECT_TRUE(TryFromOtherThread(mutex));
}

TEST(CMutexAL_dll, UnlockByANonOwnerFailsCleanly) {
  CMutexAL_dll mutex;
  EXPECT_FALSE(mutex.unlock());  // nobody owns it
  ASSERT_TRUE(mutex.lock());
  bool otherUnlocked = true;
  std::thread([&] { otherUnlocked = mutex.unlock(); }).join();
  EXPECT_FALSE(otherUnlocked);
  EXPECT_FALSE(TryFromOtherThread(mutex));  // the failed unlock changed nothing
  EXPECT_TRUE(mutex.unlock());
  EXPECT_FALSE(mutex.unlock());
}

TEST(CMutexAL_dll, LockWaitsForTheOwner) {
  CMutexAL_dll mutex;
  ASSERT_TRUE(mutex.lock());
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    EXPECT_TRUE(mutex.lock());
    taken = true;
    EXPECT_TRUE(mutex.unlock());
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(taken.load());
  EXPECT_TRUE(mutex.unlock());
  waiter.join();
  EXPECT_TRUE(taken.load());
}

TEST(CMutexAL_dll, GuardsSharedDataAcrossThreads) {
  CMutexAL_dll mutex;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        while (!mutex.lockNoWait()) std::this_thread::yield();
        mutex.lock();  // nested take
        ++counter;
        mutex.unlock();
        mutex.unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

// Of the threads waiting for a lock, a release wakes only the one whose turn
// it is; waiters on other locks, and locks that do not announce, wake no one.
TEST(CMutexReleaseWait, AReleaseWakesOnlyTheWaiterWhoseTurnItIs) {
  CMutexAL_dll lock(true);
  CMutexAL_dll other(true);
  CMutexAL_dll quiet;
  CMutexReleaseWait first;
  CMutexReleaseWait second;
  CMutexReleaseWait elsewhere;
  first.Watch(lock);
  second.Watch(lock);
  elsewhere.Watch(other);
  first.SetTurn(true);
  elsewhere.SetTurn(true);

  for (CMutexAL_dll* pFreed : {&quiet, &lock}) {
    ASSERT_TRUE(pFreed->lock());
    ASSERT_TRUE(pFreed->lockNoWait());
    ASSERT_TRUE(pFreed->unlock());
    EXPECT_FALSE(first.Freed()) << "only the last of nested takes frees the lock";
    ASSERT_TRUE(pFreed->unlock());
  }
  EXPECT_TRUE(first.Freed());
  EXPECT_FALSE(second.Freed());
  EXPECT_FALSE(elsewhere.Freed());
  EXPECT_TRUE(first.Wait(0));
  EXPECT_FALSE(first.Freed()) << "a wait takes the wake-up it returns for";

  // The turn handed on: the next waiter is woken by the hand-over and by the
  // releases after it, the one that gave it up no longer.
  first.SetTurn(false);
  second.SetTurn(true);
  second.Wake();
  EXPECT_TRUE(second.Wait(0));
  ASSERT_TRUE(lock.lock());
  ASSERT_TRUE(lock.unlock());
  EXPECT_TRUE(second.Freed());
  EXPECT_FALSE(first.Freed());
}

// A release from another thread wakes the waiter whose turn it is, also when
// it comes before the waiter sleeps, and the waiter then takes the lock.
TEST(CMutexReleaseWait, TheWaiterWhoseTurnItIsIsWokenByTheRelease) {
  CMutexAL_dll lock(true);
  ASSERT_TRUE(lock.lock());
  std::atomic<bool> ready{false};
  bool woken = false;
  bool taken = false;
  std::thread waiter([&] {
    CMutexReleaseWait wait;
    wait.Watch(lock);
    wait.SetTurn(true);
    if (lock.lockNoWait()) return;
    ready = true;
    woken = wait.Wait(60000);
    taken = lock.lockNoWait();
    if (taken) lock.unlock();
  });
  while (!ready) std::this_thread::yield();
  ASSERT_TRUE(lock.unlock());
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_TRUE(taken);
}

}  // namespace
