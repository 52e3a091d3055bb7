// The host bridge's private state, shared by its card and its ISP-engine code.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Log.h"
#include "hostbridge/Chostbridge.h"
#include "hostcard/IHostCardBus.h"

namespace CHOSTBRIDGE {

struct Chostbridge::Impl {
  CLog* pLog = nullptr;
  // Held around every device request but a DMA read, and around open and close.
  std::recursive_mutex deviceLock;
  // Held around a DMA read and the status read that may follow it.
  std::mutex dmaLock;
  std::shared_ptr<kvrx::hostcard::IHostCardDevice> pDevice;  // null when closed
  std::wstring openPath;
  std::atomic<bool> bCardGone{false};  // a request found the open card gone
  uint32_t uiOpenCount = 0;
  DRV_INFO info{};
  std::atomic<uint32_t> uiIspDevice{0};
  std::atomic<uint32_t> uiIspBase{0};
  // The ISP engine's command and receive buffers (used under the ISP lock).
  uint8_t command[kIspCommandBytes] = {};
  uint8_t receive[kIspCommandBytes + 4] = {};  // whole words of the longest transaction

  void Log(int iLevel, const wchar_t* pFormat, ...) {
    if (pLog == nullptr || !pLog->Passes(iLevel)) return;
    va_list args;
    va_start(args, pFormat);
    pLog->vlog(iLevel, pFormat, args);
    va_end(args);
  }
  bool Logs(int iLevel) const { return pLog != nullptr && pLog->Passes(iLevel); }
};

// Stores a result as the calling thread's last error and returns it.
int SetLastError(int iResult);

}  // namespace CHOSTBRIDGE
