// The wait object through which a pending image wait is ended or cancelled
// from another thread. Signals stay set until Reset, so a signal that comes
// before the wait starts still ends it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class CLog;

class IOSWaitObject {
 public:
  virtual ~IOSWaitObject() = default;
  virtual void Reset() = 0;
  // 0: ended; 1: cancelled; any other value does nothing.
  virtual void Signal(int iWhich) = 0;
  // Waits up to ms milliseconds of the process clock (0xFFFFFFFF: no limit).
  // Returns OSWAIT_TIMEOUT, OSWAIT_ENDED, OSWAIT_CANCELLED or OSWAIT_OTHER.
  virtual int Wait(uint32_t uiMilliseconds) = 0;

  enum : int { OSWAIT_TIMEOUT = 0, OSWAIT_ENDED = 1, OSWAIT_CANCELLED = 2, OSWAIT_OTHER = 3 };
};

// In-process only: the signals are private to the object, so no other object
// or process can end or cancel its waits.
class CWinOSWaitObject final : public IOSWaitObject {
 public:
  CWinOSWaitObject();
  ~CWinOSWaitObject() override;
  CWinOSWaitObject(const CWinOSWaitObject&) = delete;
  CWinOSWaitObject& operator=(const CWinOSWaitObject&) = delete;

  void Reset() override;
  void Signal(int iWhich) override;
  int Wait(uint32_t uiMilliseconds) override;

  // The object's number (from a process-wide count starting at 0), for logs.
  uint32_t GetSerialNumber() const { return m_uiSerial; }

 private:
  std::mutex m_Lock;
  std::condition_variable m_Changed;
  // A "wait" signal has no sender in the library; it is kept so that the
  // result order stays wait, ended, cancelled.
  bool m_bWait = false;
  bool m_bEnded = false;
  bool m_bCancelled = false;
  const uint32_t m_uiSerial;
  CLog* m_pLog;
};
