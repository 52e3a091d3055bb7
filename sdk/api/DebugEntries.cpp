// The debug family of the C API: switching the log on, its folder, and the
// entry through which the API frame and the other deliverables write.
#include <atomic>
#include <mutex>

#include "LibraryVersion.h"
#include "DebugWrite.h"
#include "Log.h"
#include "kavrixcore.h"

namespace {

// The API's log (none until EnableLevel or SetLogPath ran) and its own level,
// on the API scale.
std::atomic<CLog*> g_pApiLog{nullptr};
std::atomic<uint32_t> g_uiApiLevel{0};
// Keeps two first calls from both writing the opening lines.
std::mutex g_EnableLock;

// Only exact API levels are translated. Any other number goes through unchanged, among them the 0
// that stands for a disabled log.
int MapApiLevel(uint32_t uiLevel) {
  switch (uiLevel) {
    case KVRXDEBUG_ERROR:
      return LOG_ERROR;
    case KVRXDEBUG_WARNING:
      return LOG_WARNING;
    case KVRXDEBUG_INFO:
      return LOG_INFO;
    case KVRXDEBUG_DEBUG:
      return LOG_DEBUG;
    case KVRXDEBUG_TRACE:
      return LOG_TRACE;
    default:
      return static_cast<int>(uiLevel);
  }
}

}  // namespace

namespace kvrx {

bool DebugPasses(uint32_t uiLevel) {
  const uint32_t set = g_uiApiLevel.load(std::memory_order_relaxed);
  // The set level is a threshold: with 16 set, info (4) passes and trace (32) does not, and 0
  // turns all lines off. The acquire load pairs with the release stores below, so a thread that
  // sees the pointer also sees the object behind it.
  if (set == 0 || uiLevel > set || g_pApiLog.load(std::memory_order_acquire) == nullptr) {
    return false;
  }
  switch (uiLevel) {
    case KVRXDEBUG_ERROR:
    case KVRXDEBUG_WARNING:
    case KVRXDEBUG_INFO:
    case KVRXDEBUG_DEBUG:
    case KVRXDEBUG_TRACE:
      return true;
    default:
      return false;  // no API entry writes register-access or other levels
  }
}

void DebugWriteV(uint32_t uiLevel, const wchar_t* pFormat, va_list args) {
  // Testing again lets a caller come here without asking DebugPasses first. It also keeps the
  // pointer loaded next from being null, as nothing here sets it back to null.
  if (!DebugPasses(uiLevel)) {
    return;
  }
  CLog* log = g_pApiLog.load(std::memory_order_acquire);
  switch (uiLevel) {
    case KVRXDEBUG_ERROR:
      log->vlogError(pFormat, args);
      break;
    case KVRXDEBUG_WARNING:
      log->vlogWarning(pFormat, args);
      break;
    case KVRXDEBUG_INFO:
      log->vlogInfo(pFormat, args);
      break;
    case KVRXDEBUG_DEBUG:
      log->vlogDebug(pFormat, args);
      break;
    case KVRXDEBUG_TRACE:
      log->vlogTrace(pFormat, args);
      break;
    default:
      break;
  }
}

}  // namespace kvrx

extern "C" {

KVRX_API int KVRXDebug_EnableLevel(bool bEnable, uint32_t uiLevel) {
  try {
    static constexpr const char* kName = "KVRXDebug_EnableLevel";
    std::lock_guard<std::mutex> guard(g_EnableLock);
    CLog* log = g_pApiLog.load(std::memory_order_acquire);
    if (log == nullptr) {
      log = CLog::GetInstance();
      g_pApiLog.store(log, std::memory_order_release);
      // Info is set first so that the opening lines are not held back by the level the log started
      // with; the requested level replaces it at the end.
      log->SetLevel(LOG_INFO);
      log->log(LOG_INFO, "%s: kavrixcore version %d.%d.%d\n", kName, kvrx::kLibraryVersionMajor,
               kvrx::kLibraryVersionMinor, kvrx::kLibraryVersionPatch);
      log->log(LOG_INFO, "%s: Level %d, Enabled: %s\n", kName, static_cast<int>(uiLevel), bEnable ? "YES" : "NO");
      log->log(LOG_INFO, "%s: FITS Support Included: %s\n", kName, "YES");
    } else {
      const uint32_t set = g_uiApiLevel.load(std::memory_order_relaxed);
      // Repeating the level in force writes nothing. With 32 set, (true, 32) is silent, while
      // (false, 32) and (true, 16) each log a line.
      if (uiLevel != set || (!bEnable && set != 0)) {
        log->log(LOG_INFO, "%s: Level %d, Enabled: %s\n", kName, static_cast<int>(uiLevel), bEnable ? "YES" : "NO");
      }
    }
    const uint32_t level = bEnable ? uiLevel : 0;
    g_uiApiLevel.store(level, std::memory_order_relaxed);
    log->SetLevel(MapApiLevel(level));
  } catch (...) {
  }
  return 0;
}

KVRX_API int KVRXDebug_SetLogPath(const wchar_t* pPath) {
  if (pPath == nullptr) {
    return 0;
  }
  try {
    CLog* log = CLog::GetInstance();
    // The level is left alone: while g_uiApiLevel is 0, DebugPasses goes on refusing lines until
    // KVRXDebug_EnableLevel sets one.
    g_pApiLog.store(log, std::memory_order_release);
    log->SetLogDirectory(pPath);
  } catch (...) {
  }
  return 0;
}

KVRX_API void KVRXDebug_Write(uint32_t uiLevel, const wchar_t* pFormat, ...) {
  // Testing before va_start spares a filtered line all formatting.
  if (!kvrx::DebugPasses(uiLevel)) {
    return;
  }
  try {
    va_list args;
    va_start(args, pFormat);
    kvrx::DebugWriteV(uiLevel, pFormat, args);
    va_end(args);
  } catch (...) {
  }
}

}  // extern "C"
