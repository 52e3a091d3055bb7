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

}  // namespace
