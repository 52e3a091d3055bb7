// The library's log: one text file per run in Documents/QORLogs, one line per
// message with the local time and a five-character level tag. Lines are UTF-8.
//
// Wide formats follow the library's convention (%s takes a wide string; see
// kvrx::TranslateWideFormat); narrow formats are plain printf formats.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

// Levels of CLog. (Do not include <syslog.h> next to this header.)
enum : int {
  LOG_ERROR = 1,
  LOG_WARNING = 2,
  LOG_INFO = 3,
  LOG_REGRW = 4,
  LOG_DEBUG = 5,
  LOG_TRACE = 6,
  LOG_TRACE_FIBRE = 7
};

class CLog {
 public:
  // Files are rolled over once they pass this size.
  static constexpr uint64_t KVRX_LOG_MAX_FILE_BYTES = 64ull * 1024 * 1024;
  // Longer messages are cut to this many characters, line end included.
  static constexpr size_t KVRX_LOG_LINE_CHARS = 1024;
  // Folder texts hold at most this many characters, terminator included.
  static constexpr size_t KVRX_LOG_PATH_CHARS = 260;

  // The process's log, created on first use (which also creates its folder).
  static CLog* GetInstance();
  // True once GetInstance has created the log (it never creates it).
  static bool Exists();
  virtual ~CLog();
  CLog(const CLog&) = delete;
  CLog& operator=(const CLog&) = delete;

  // A line at a level, when the level passes; nothing for an empty format.
  // Returns the bytes written for the message (0 when nothing was written).
  int log(int iLevel, const wchar_t* pFormat, ...);
  int log(int iLevel, const char* pFormat, ...) __attribute__((format(printf, 3, 4)));
  int vlog(int iLevel, const wchar_t* pFormat, va_list args);
  int vlog(int iLevel, const char* pFormat, va_list args) __attribute__((format(printf, 3, 0)));

  // Lines with a fixed tag and no level test.
  void logError(const wchar_t* pFormat, ...);
  void logWarning(const wchar_t* pFormat, ...);
  void logInfo(const wchar_t* pFormat, ...);
  void logTrace(const wchar_t* pFormat, ...);
  void vlogError(const wchar_t* pFormat, va_list args);
  void vlogWarning(const wchar_t* pFormat, va_list args);
  void vlogInfo(const wchar_t* pFormat, va_list args);
  void vlogDebug(const wchar_t* pFormat, va_list args);
  void vlogTrace(const wchar_t* pFormat, va_list args);

  // Appends pPath to the folder text used for the next file (the whole text
  // cut to KVRX_LOG_PATH_CHARS - 1 characters) and creates that folder. The
  // open file is kept.
  void SetLogDirectory(const wchar_t* pPath);

  // True when a line of this level is written (cheap: one atomic load).
  bool Passes(int iLevel) const {
    const int set = m_iLevel.load(std::memory_order_relaxed);
    return set != 0 && iLevel <= set;
  }
  void SetLevel(int iLevel) { m_iLevel.store(iLevel, std::memory_order_relaxed); }
  int GetLevel() const { return m_iLevel.load(std::memory_order_relaxed); }

  // The path of the open file (empty when none is open).
  std::wstring GetFilePath();
  // The folder the next file is opened in.
  std::wstring GetLogDirectory();
  // Hands buffered lines to the system (lines are not flushed one by one).
  void Flush();
  // The five-character tag of a level ("UNKNO" for levels without one).
  static const char* LevelTag(int iLevel);

 private:
  CLog();

  struct Pending;  // boxes to show once the lock is released
  int WriteWide(const char* pTag, const wchar_t* pFormat, va_list args, const wchar_t* pFailText);
  int WriteNarrow(const char* pTag, const char* pFormat, va_list args, const wchar_t* pFailText);
  bool PrepareFile(Pending& pending);
  void OpenFile(Pending& pending);
  void CloseFile(const char* pReason);
  void WritePrefix(const char* pTag);
  void Shutdown();
  static void CreateFolder(const std::wstring& folder);
  static void ShutdownAtExit();

  std::mutex m_Lock;
  FILE* m_pFile = nullptr;
  std::wstring m_FilePath;
  wchar_t m_Directory[KVRX_LOG_PATH_CHARS] = {};
  const wchar_t* const m_pBaseName = L"Log";
  std::atomic<int> m_iLevel{0};
  bool m_bShutDown = false;
  bool m_bOpenFailShown = false;

  // Formatting buffers, used under the lock.
  std::wstring m_Format;
  wchar_t m_WideBuffer[KVRX_LOG_LINE_CHARS];
  std::vector<wchar_t> m_LongLine;
  char m_NarrowBuffer[4 * KVRX_LOG_LINE_CHARS + 4];
};
