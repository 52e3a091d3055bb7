// Fixture of the camera object's tests: the transport factory hands out
// scripted fakes, time runs on a virtual clock, and the log can be searched.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CQORCamDevice.h"
#include "FakeCamDriver.h"
#include "Clock.h"

// Turns the process log on at every level and counts what was written to it
// since the watch began.
class LogWatch {
 public:
  LogWatch();
  ~LogWatch();
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;
  size_t Count(const std::string& text);

 private:
  std::wstring m_Path;
  long m_lStart = 0;
  int m_iOldLevel = 0;
};

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The fake the next transport creation returns (made on first use).
  FakeCamDriver& Next();
  // A fake answering a complete open of a camera of this type and record.
  static void ScriptCamera(FakeCamDriver& fake, const CapRecord& record, uint32_t uiFpgaRevision);
  static device_info_t UsbRecord();

  kvrx::VirtualClock m_Clock;
  std::unique_ptr<kvrx::ScopedClock> m_pScopedClock;
  std::unique_ptr<FakeCamDriver> m_pNext;
  FakeCamDriver* m_pLast = nullptr;  // the fake handed out last (owned by a camera)
  int m_iMade = 0;
  KVRXCONNECTION m_eLastConn = KVRX_CONNECTION_USB;
  ECONNECTION_SUBTYPE m_eLastSub = CONNECTION_SUBTYPE_STANDARD;
};
