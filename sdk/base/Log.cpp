/*
 * Turns printf-style messages into lines with a local time and a tag and writes them to a text
 * file in the log folder. The front ends turn away empty formats, those with a level also test it,
 * and all end in WriteWide or WriteNarrow. These take m_Lock, have PrepareFile open or replace the
 * file, and share the member buffers for formatting. What goes wrong under the lock is noted in a
 * Pending record and shown after the lock is released. Shutdown runs at process exit and closes
 * the file for good.
 */
#include "Log.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <stdio_ext.h>
#include <string_view>
#include <sys/stat.h>

#include "OSHelpers.h"
#include "TextConv.h"

namespace {

std::atomic<CLog*> g_pInstance{nullptr};
std::mutex g_CreateLock;

const wchar_t* LogExceptionText(int iLevel) {
  switch (iLevel) {
    case LOG_ERROR:
      return L"CLog::log(): LOG_ERROR Program Exception occurred.";
    case LOG_WARNING:
      return L"CLog::log(): LOG_WARNING Program Exception occurred.";
    case LOG_INFO:
      return L"CLog::log(): LOG_INFO Program Exception occurred.";
    case LOG_REGRW:
      return L"CLog::log(): LOG_REGRW Program Exception occurred.";
    case LOG_DEBUG:
      return L"CLog::log(): LOG_DEBUG Program Exception occurred.";
    case LOG_TRACE:
      return L"CLog::log(): LOG_TRACE Program Exception occurred.";
    case LOG_TRACE_FIBRE:
      return L"CLog::log(): LOG_TRACE_FIBRE Program Exception occurred.";
    default:
      return L"CLog::log(): LOG_UNKNOWN Program Exception occurred.";
  }
}

constexpr const wchar_t* kVlogErrorText = L"CLog::vlogError(char *): Program Exception occurred.";
constexpr const wchar_t* kVlogWarningText = L"CLog::vlogWarning(char *): Program Exception occurred.";
constexpr const wchar_t* kVlogInfoText = L"CLog::vlogInfo(char *): Program Exception occurred.";
constexpr const wchar_t* kVlogDebugText = L"CLog::vlogDebug(char *): Program Exception occurred.";
constexpr const wchar_t* kVlogTraceText = L"CLog::vlogTrace(char *): Program Exception occurred.";

bool IsEmpty(const wchar_t* p) { return p == nullptr || *p == L'\0'; }
bool IsEmpty(const char* p) { return p == nullptr || *p == '\0'; }

// Cuts a message to one log line and ends it with a line end; returns its
// length. Narrow text is UTF-8 and is cut at a character boundary.
template <class Char>
size_t EndLogLine(Char* pLine, size_t length) {
  constexpr size_t kMax = CLog::KVRX_LOG_LINE_CHARS - 1;
  if (length > kMax) {
    length = kMax;
    if constexpr (sizeof(Char) == 1) {
      // A byte of the form 10xxxxxx continues a UTF-8 character. If a three-byte character starts
      // at 1022, the byte at 1023 is such a one, so the cut moves back to 1022 and the character
      // is dropped whole.
      while (length > 0 && (static_cast<unsigned char>(pLine[length]) & 0xC0) == 0x80) {
        --length;
      }
    }
  }
  // A message that brings its own line end gets no second one. The test for 0 comes first, as
  // there is then no last character to look at; an empty message becomes a bare line end.
  if (length == 0 || pLine[length - 1] != Char('\n')) {
    if (length == kMax) {
      --length;
    }
    pLine[length++] = Char('\n');
  }
  return length;
}

}  // namespace

// Boxes are shown after the log's lock is released: a prompt handler may block
// for a long time or write to the log itself.
struct CLog::Pending {
  std::wstring openFailText;
  // Kept because unlocking and other calls may change errno before Show runs.
  int openErrno = 0;
  const wchar_t* pExceptionText = nullptr;

  void Show() const {
    if (!openFailText.empty()) {
      errno = openErrno;
      ShowProgramException(openFailText.c_str());
    }
    if (pExceptionText != nullptr) {
      ShowProgramException(pExceptionText);
    }
  }
};

CLog::CLog() {
  wchar_t documents[KVRX_LOG_PATH_CHARS];
  GetDocumentsFolder(documents, KVRX_LOG_PATH_CHARS);
  std::wstring directory = documents;
  directory += L"/QORLogs";
  kvrx::CopyWide(m_Directory, KVRX_LOG_PATH_CHARS, directory);
}

CLog::~CLog() { Shutdown(); }

CLog* CLog::GetInstance() {
  // Once the log exists, this load is all a call costs; acquire pairs with the release store
  // below, so the object is seen complete.
  CLog* p = g_pInstance.load(std::memory_order_acquire);
  if (p != nullptr) {
    return p;
  }
  std::wstring folder;
  {
    std::lock_guard<std::mutex> guard(g_CreateLock);
    // Another thread may have created the log while this one waited for the lock. Relaxed is
    // enough here because the mutex already orders the two.
    p = g_pInstance.load(std::memory_order_relaxed);
    if (p != nullptr) {
      return p;
    }
    // Never deleted: threads and static destructors may log while the process
    // ends; the exit hook closes the file and later lines are dropped.
    p = new CLog();
    folder = p->m_Directory;
    // Made before the log is published, so no line finds the folder missing.
    const bool made = kvrx::CreateDirectoryTree(kvrx::FileSystemPath(folder.c_str())) == 0;
    g_pInstance.store(p, std::memory_order_release);
    std::atexit(&CLog::ShutdownAtExit);
    if (made) {
      return p;
    }
  }
  // Reported outside the creation lock: the prompt handler may log.
  CreateDirectoryReported(folder.c_str());
  return p;
}

bool CLog::Exists() { return g_pInstance.load(std::memory_order_acquire) != nullptr; }

void CLog::ShutdownAtExit() {
  if (CLog* p = g_pInstance.load(std::memory_order_acquire); p != nullptr) {
    p->Shutdown();
  }
}

// Closing and marking share one lock hold, so a line that waits for the lock meanwhile finds the
// mark in PrepareFile and is dropped instead of opening a new file. A second call finds no open
// file and writes nothing.
void CLog::Shutdown() {
  std::lock_guard<std::mutex> guard(m_Lock);
  CloseFile("(Shutting Down)");
  m_bShutDown = true;
}

const char* CLog::LevelTag(int iLevel) {
  switch (iLevel) {
    case LOG_ERROR:
      return "ERROR";
    case LOG_WARNING:
      return "WARN ";
    case LOG_INFO:
      return "INFO ";
    case LOG_REGRW:
      return "REGRW";
    case LOG_DEBUG:
      return "DEBUG";
    case LOG_TRACE:
      return "TRACE";
    case LOG_TRACE_FIBRE:
      return "FIBRE";
    default:
      return "UNKNO";
  }
}

// ---- Front ends --------------------------------------------------------------

int CLog::log(int iLevel, const wchar_t* pFormat, ...) {
  va_list args;
  va_start(args, pFormat);
  const int written = vlog(iLevel, pFormat, args);
  va_end(args);
  return written;
}

// The level is tested before the arguments are formatted, so a rejected line costs little. With
// the level at 3, levels 1 to 3 pass and 5 does not; at 0, the initial value, nothing passes.
int CLog::vlog(int iLevel, const wchar_t* pFormat, va_list args) {
  if (!Passes(iLevel) || IsEmpty(pFormat)) {
    return 0;
  }
  return WriteWide(LevelTag(iLevel), pFormat, args, LogExceptionText(iLevel));
}

int CLog::log(int iLevel, const char* pFormat, ...) {
  va_list args;
  va_start(args, pFormat);
  const int written = vlog(iLevel, pFormat, args);
  va_end(args);
  return written;
}

int CLog::vlog(int iLevel, const char* pFormat, va_list args) {
  if (!Passes(iLevel) || IsEmpty(pFormat)) {
    return 0;
  }
  return WriteNarrow(LevelTag(iLevel), pFormat, args, LogExceptionText(iLevel));
}

// These lines are written even when the level is 0. The return for an empty format stands before
// va_start, so va_start and va_end stay paired.
#define KVRX_LOG_FIXED_TAG(name, tag, failText)  \
  void CLog::name(const wchar_t* pFormat, ...) { \
    if (IsEmpty(pFormat)) return;                \
    va_list args;                                \
    va_start(args, pFormat);                     \
    WriteWide(tag, pFormat, args, failText);     \
    va_end(args);                                \
  }
KVRX_LOG_FIXED_TAG(logError, "ERROR", kVlogErrorText)
KVRX_LOG_FIXED_TAG(logWarning, "WARN ", kVlogWarningText)
KVRX_LOG_FIXED_TAG(logInfo, "INFO ", kVlogInfoText)
KVRX_LOG_FIXED_TAG(logTrace, "TRACE", kVlogTraceText)
#undef KVRX_LOG_FIXED_TAG

#define KVRX_VLOG_FIXED_TAG(name, tag, failText)          \
  void CLog::name(const wchar_t* pFormat, va_list args) { \
    if (IsEmpty(pFormat)) return;                         \
    WriteWide(tag, pFormat, args, failText);              \
  }
KVRX_VLOG_FIXED_TAG(vlogError, "ERROR", kVlogErrorText)
KVRX_VLOG_FIXED_TAG(vlogWarning, "WARN ", kVlogWarningText)
KVRX_VLOG_FIXED_TAG(vlogInfo, "INFO ", kVlogInfoText)
KVRX_VLOG_FIXED_TAG(vlogDebug, "DEBUG", kVlogDebugText)
KVRX_VLOG_FIXED_TAG(vlogTrace, "TRACE", kVlogTraceText)
#undef KVRX_VLOG_FIXED_TAG

// ---- Writing lines -------------------------------------------------------------

int CLog::WriteWide(const char* pTag, const wchar_t* pFormat, va_list args, const wchar_t* pFailText) {
  Pending pending;
  int written = 0;
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    try {
      if (PrepareFile(pending)) {
        WritePrefix(pTag);
        // vswprintf itself reads %s as a narrow string, so the format is first rewritten for the
        // library's wide %s.
        kvrx::TranslateWideFormat(pFormat, m_Format);
        const kvrx::ScopedCLocale cLocale;
        va_list copy;
        // Each vswprintf call uses up its argument list; working on copies leaves args intact for
        // the retries below.
        va_copy(copy, args);
        int n = std::vswprintf(m_WideBuffer, KVRX_LOG_LINE_CHARS, m_Format.c_str(), copy);
        va_end(copy);
        size_t length;
        if (n >= 0) {
          length = static_cast<size_t>(n);
        } else {
          // The C library reports a line too long for the buffer like a bad
          // one; a larger buffer tells them apart. Long lines are cut.
          for (size_t capacity = 8 * KVRX_LOG_LINE_CHARS; n < 0 && capacity <= 512 * KVRX_LOG_LINE_CHARS;
               capacity *= 8) {
            // Tries 8,192, 65,536 and 524,288 characters; a format that still fails at the last
            // size counts as not formattable. The vector keeps its memory for later long lines.
            m_LongLine.resize(capacity);
            va_copy(copy, args);
            n = std::vswprintf(m_LongLine.data(), capacity, m_Format.c_str(), copy);
            va_end(copy);
          }
          if (n >= 0) {
            length = kvrx::CopyWide(m_WideBuffer, KVRX_LOG_LINE_CHARS,
                                    std::wstring_view(m_LongLine.data(), static_cast<size_t>(n)));
          } else {
            // Not formattable (for example a narrow argument that is not
            // UTF-8): the format text still tells what happened.
            length = kvrx::CopyWide(m_WideBuffer, KVRX_LOG_LINE_CHARS, pFormat);
          }
        }
        length = EndLogLine(m_WideBuffer, length);
        // A character takes at most four bytes in UTF-8, so the 1,023 that EndLogLine leaves at
        // most need 4,092 of the buffer's 4,100 bytes.
        const size_t bytes =
            kvrx::WideToUtf8(std::wstring_view(m_WideBuffer, length), m_NarrowBuffer, sizeof(m_NarrowBuffer));
        std::fwrite(m_NarrowBuffer, 1, bytes, m_pFile);
        written = static_cast<int>(bytes);
      }
    } catch (...) {
      // Only a pointer to a literal is stored, so the handler itself cannot throw.
      pending.pExceptionText = pFailText;
    }
  }
  pending.Show();
  return written;
}

int CLog::WriteNarrow(const char* pTag, const char* pFormat, va_list args, const wchar_t* pFailText) {
  Pending pending;
  int written = 0;
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    try {
      if (PrepareFile(pending)) {
        WritePrefix(pTag);
        const kvrx::ScopedCLocale cLocale;
        va_list copy;
        va_copy(copy, args);
        const int n = std::vsnprintf(m_NarrowBuffer, sizeof(m_NarrowBuffer), pFormat, copy);
        va_end(copy);
        size_t length;
        if (n >= 0) {
          // vsnprintf returns the length the whole message would need, so unlike the wide version
          // this one needs no retry. For a message of 5,000 bytes, 4,099 are in the buffer, and
          // EndLogLine then cuts these to one line.
          length = std::min(static_cast<size_t>(n), sizeof(m_NarrowBuffer) - 1);
        } else {
          length = std::min(std::strlen(pFormat), sizeof(m_NarrowBuffer) - 1);
          std::memcpy(m_NarrowBuffer, pFormat, length);
        }
        length = EndLogLine(m_NarrowBuffer, length);
        std::fwrite(m_NarrowBuffer, 1, length, m_pFile);
        written = static_cast<int>(length);
      }
    } catch (...) {
      pending.pExceptionText = pFailText;
    }
  }
  pending.Show();
  return written;
}

void CLog::WritePrefix(const char* pTag) {
  int y, mo, d, h, mi, s, ms;
  GetLocalTimeParts(&y, &mo, &d, &h, &mi, &s, &ms);
  char prefix[96];
  const int n =
      std::snprintf(prefix, sizeof(prefix), "%04d/%02d/%02d %02d:%02d:%02d.%03d, %s, ", y, mo, d, h, mi, s, ms, pTag);
  if (n > 0) {
    std::fwrite(prefix, 1, std::min(static_cast<size_t>(n), sizeof(prefix) - 1), m_pFile);
  }
}

// ---- Files ---------------------------------------------------------------------

bool CLog::PrepareFile(Pending& pending) {
  if (m_bShutDown) {
    return false;
  }
  if (m_pFile != nullptr) {
    // The size on disk plus what the stream still holds; a file grown by
    // someone else counts as well.
    struct stat st {};
    // The size is checked before a line is written, so the line that crosses 67,108,864 bytes
    // stays whole and the next one starts a new file. If fstat fails, the file is kept.
    if (::fstat(::fileno(m_pFile), &st) == 0 &&
        static_cast<uint64_t>(st.st_size) + __fpending(m_pFile) > KVRX_LOG_MAX_FILE_BYTES) {
      // The stream is not in append mode; without this seek, the closing text could overwrite what
      // another writer has added to the file.
      std::fseek(m_pFile, 0, SEEK_END);
      CloseFile("(File Too Large)");
    }
  }
  if (m_pFile == nullptr) {
    OpenFile(pending);
  }
  return m_pFile != nullptr;
}

void CLog::OpenFile(Pending& pending) {
  CloseFile(nullptr);
  int y, mo, d, h, mi, s, ms;
  GetLocalTimeParts(&y, &mo, &d, &h, &mi, &s, &ms);
  wchar_t stamp[64];
  std::swprintf(stamp, 64, L"_%04d%02d%02d_%02d.%02d.%02d.%03d", y, mo, d, h, mi, s, ms);
  const std::wstring stem = std::wstring(m_Directory) + L"/" + m_pBaseName + stamp;
  std::wstring path = stem + L".txt";
  // Never truncates an existing file: a second file opened within the same
  // millisecond (a quick roll-over, another process) gets a numbered name.
  FILE* file = nullptr;
  for (int attempt = 1; attempt <= 100; ++attempt) {
    // The x makes fopen fail with EEXIST instead of opening a file that is there. Attempt 1 takes
    // the plain name, attempt 2 adds _1 and attempt 100 adds _99. Another error ends the loop, as
    // a new number would not cure it.
    file = std::fopen(kvrx::FileSystemPath(path.c_str()).c_str(), "w+bx");
    if (file != nullptr || errno != EEXIST) {
      break;
    }
    path = stem + L"_" + std::to_wstring(attempt) + L".txt";
  }
  if (file == nullptr) {
    // One box per run of failures, not one per dropped line.
    if (!m_bOpenFailShown) {
      m_bOpenFailShown = true;
      pending.openErrno = errno;
      pending.openFailText = L"An error occurred while trying to open the log file " + path +
                             L".\nExecution will continue without logging.";
    }
    return;
  }
  m_bOpenFailShown = false;
  m_pFile = file;
  m_FilePath = path;
}

// The caller must hold m_Lock, as m_pFile and m_FilePath change here. With no open file the call
// does nothing, so it may be repeated.
void CLog::CloseFile(const char* pReason) {
  if (m_pFile == nullptr) {
    return;
  }
  int y, mo, d, h, mi, s, ms;
  GetLocalTimeParts(&y, &mo, &d, &h, &mi, &s, &ms);
  char text[160];
  const int n = pReason != nullptr
                    ? std::snprintf(text, sizeof(text), "\n\nFile Closed %s at %04d/%02d/%02d %02d:%02d:%02d.%03d\n",
                                    pReason, y, mo, d, h, mi, s, ms)
                    : std::snprintf(text, sizeof(text), "\n\nFile Closed at %04d/%02d/%02d %02d:%02d:%02d.%03d\n", y,
                                    mo, d, h, mi, s, ms);
  if (n > 0) {
    std::fwrite(text, 1, std::min(static_cast<size_t>(n), sizeof(text) - 1), m_pFile);
  }
  std::fclose(m_pFile);
  m_pFile = nullptr;
  m_FilePath.clear();
}

// ---- Folder and queries ----------------------------------------------------------

void CLog::CreateFolder(const std::wstring& folder) {
  // Missing parents are made quietly; the folder itself is reported.
  const size_t slash = folder.find_last_of(L"/\\");
  // For /a/b/c the slash at 4 gives the parent /a/b; a slash at 0, as in /logs, means the parent
  // is the root and needs no creating.
  if (slash != std::wstring::npos && slash > 0) {
    kvrx::CreateDirectoryTree(kvrx::FileSystemPath(folder.substr(0, slash).c_str()));
  }
  CreateDirectoryReported(folder.c_str());
}

void CLog::SetLogDirectory(const wchar_t* pPath) {
  if (pPath == nullptr) {
    return;
  }
  std::wstring folder;
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    std::wstring combined = m_Directory;
    // Joined without a separator, so the caller supplies it: /d/QORLogs and /a give /d/QORLogs/a,
    // and a second call extends that result.
    combined += pPath;
    kvrx::CopyWide(m_Directory, KVRX_LOG_PATH_CHARS, combined);
    // Copied so that the folder can be made after the unlock, since reporting a failure may run a
    // prompt handler that logs and would need m_Lock.
    folder = m_Directory;
    // A failure to open a file in the new folder gets its own box.
    m_bOpenFailShown = false;
  }
  CreateFolder(folder);
}

std::wstring CLog::GetFilePath() {
  // The copy is made under the lock, as another thread's line may roll the file over at the same
  // time.
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_FilePath;
}

std::wstring CLog::GetLogDirectory() {
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_Directory;
}

void CLog::Flush() {
  std::lock_guard<std::mutex> guard(m_Lock);
  if (m_pFile != nullptr) {
    std::fflush(m_pFile);
  }
}
