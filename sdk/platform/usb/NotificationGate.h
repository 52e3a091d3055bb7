// Keeps a notification callback from running after its unregistration has
// returned: the backends call every callback through its gate, and unregistering
// closes the gate and waits for the calls already inside it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "usb/UsbTypes.h"

namespace kvrx::usb {

class NotificationGate {
 public:
  // False once closed; a true return must be paired with Leave.
  bool Enter() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_bClosed) return false;
    m_Inside.push_back(std::this_thread::get_id());
    return true;
  }

  void Leave() {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      const auto it = std::find(m_Inside.begin(), m_Inside.end(), std::this_thread::get_id());
      if (it != m_Inside.end()) m_Inside.erase(it);
    }
    m_Left.notify_all();
  }

  // Lets no call in and waits for those inside. A callback that unregisters
  // itself is not waited for: its own thread cannot wait for its return.
  void Close() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_bClosed = true;
    const auto self = std::this_thread::get_id();
    m_Left.wait(lock,
                [&] { return std::all_of(m_Inside.begin(), m_Inside.end(), [&](auto id) { return id == self; }); });
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Left;
  std::vector<std::thread::id> m_Inside;
  bool m_bClosed = false;
};

// The callback as the backend stores it: every call passes through the gate.
inline UsbNotification Gated(std::shared_ptr<NotificationGate> pGate, UsbNotification callback) {
  return [pGate = std::move(pGate), callback = std::move(callback)](UsbEvent eEvent, const std::wstring& path) {
    if (!pGate->Enter()) return;
    struct Leaver {
      NotificationGate& gate;
      ~Leaver() { gate.Leave(); }
    } leaver{*pGate};
    callback(eEvent, path);
  };
}

}  // namespace kvrx::usb
