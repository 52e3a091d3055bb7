// A notification callback that shows whether an unregistration waits for a
// call in flight: its first call holds until the unregistration has begun,
// then gives it a bounded time to return early and records whether it did.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kvrx::test {

class InFlightCallback {
 public:
  // The callback's body.
  void Run() {
    if (m_iCalls.fetch_add(1) > 0) return;
    Set(m_bEntered);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_bUnregistering.load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    // A wrong unregistration returns within this window.
    const auto window = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (!m_bReturned.load() && std::chrono::steady_clock::now() < window) std::this_thread::yield();
    m_bReturnedEarly = m_bReturned.load();
    Set(m_bDone);
  }

  bool WaitEntered() { return Wait(m_bEntered); }
  // Around the unregistration, on the unregistering thread.
  void BeginUnregister() { m_bUnregistering = true; }
  void EndUnregister() { m_bReturned = true; }
  // True when the unregistration returned only after the call had ended.
  bool Waited() { return Wait(m_bDone) && !m_bReturnedEarly.load(); }
  int Calls() const { return m_iCalls.load(); }

 private:
  void Set(bool& flag) {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      flag = true;
    }
    m_Changed.notify_all();
  }
  bool Wait(bool& flag) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Changed.wait_for(lock, std::chrono::seconds(10), [&] { return flag; });
  }

  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  bool m_bEntered = false;
  bool m_bDone = false;
  std::atomic<int> m_iCalls{0};
  std::atomic<bool> m_bUnregistering{false};
  std::atomic<bool> m_bReturned{false};
  std::atomic<bool> m_bReturnedEarly{false};
};

}  // namespace kvrx::test
