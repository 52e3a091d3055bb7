// Waits for something another thread does: the simulator's frame thread, a
// library worker, a writer. The bound only keeps a broken build from hanging
// until CTest kills it; it lies far above what any machine needs for the event
// (sanitizer builds on two loaded cores included), so no verdict depends on
// the machine's speed. On giving up it names what it waited for.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace kvrx::test {

inline constexpr std::chrono::seconds kEventBound{120};

template <class Pred>
::testing::AssertionResult Eventually(const std::string& what, Pred pred,
                                      std::chrono::milliseconds bound = kEventBound) {
  const auto limit = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= limit) {
      if (pred()) break;
      return ::testing::AssertionFailure()
             << "gave up after " << std::chrono::duration_cast<std::chrono::seconds>(bound).count()
             << " s of real time waiting for " << what;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kvrx::test
