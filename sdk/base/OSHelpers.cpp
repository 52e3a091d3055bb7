/*
 * Wraps POSIX and C library calls for callers that hold wide-character paths and texts. Paths
 * given by callers pass through FileSystemPath before they reach the system, and folder creation,
 * for one level or a whole tree, ends in MakeOneDirectory. Failures come back as null, false, -1,
 * an errno or a negated errno, depending on the function. Error numbers become text through
 * SystemErrorText, and the error boxes end in Prompt.
 */
#include "OSHelpers.h"

#include "RegularFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/statvfs.h>

#include "KvrxPrompt.h"
#include "Clock.h"
#include "TextConv.h"

namespace kvrx {

std::string FileSystemPath(const wchar_t* pPath) {
  if (pPath == nullptr) {
    return {};
  }
  std::string path = WideToUtf8(pPath);
  // Replacing byte by byte works after the conversion because UTF-8 builds its longer sequences
  // from bytes of 0x80 and above, so a backslash byte is a real backslash and not part of another
  // character.
  for (char& c : path) {
    if (c == '\\') {
      c = '/';
    }
  }
  return path;
}

namespace {

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 0 when the folder exists afterwards, else the errno of the failure.
int MakeOneDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) {
    return 0;
  }
  // Saved before IsDirectory runs, because its stat call may overwrite errno.
  const int err = errno;
  if (err == EEXIST && IsDirectory(path)) {
    return 0;
  }
  // EEXIST gets here only when the name belongs to something that is not a folder, and is reported
  // as ENOTDIR.
  return err == EEXIST ? ENOTDIR : err;
}

}  // namespace

int CreateDirectoryTree(const std::string& path) {
  if (path.empty()) {
    return ENOENT;
  }
  // Starting at 1 skips a root slash. For "/a//b/c" the loop makes "/a", passes over the second
  // slash and makes "/a//b"; the call after the loop makes the full path.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    if (path[pos - 1] == '/') {
      continue;  // "//" adds no level
    }
    const std::string parent = path.substr(0, pos);
    if (const int err = MakeOneDirectory(parent); err != 0) {
      return err;
    }
  }
  return MakeOneDirectory(path);
}

const char* SystemErrorText(int iCode) { return ::strerrordesc_np(iCode); }

}  // namespace kvrx

// ---- Time ------------------------------------------------------------------

uint64_t GetTicks(uint64_t* pTicks) {
  const uint64_t now = kvrx::Clock().NowMs();
  if (pTicks != nullptr) {
    *pTicks = now;
  }
  return now;
}

void SleepMs(uint32_t ms) { kvrx::Clock().SleepMs(ms); }

void GetLocalTimeParts(int* pYear, int* pMonth, int* pDay, int* pHour, int* pMinute, int* pSecond, int* pMillisecond) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local {};
  ::localtime_r(&ts.tv_sec, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
  if (pYear != nullptr) *pYear = local.tm_year + 1900;
  if (pMonth != nullptr) *pMonth = local.tm_mon + 1;
  if (pDay != nullptr) *pDay = local.tm_mday;
  if (pHour != nullptr) *pHour = local.tm_hour;
  if (pMinute != nullptr) *pMinute = local.tm_min;
  if (pSecond != nullptr) *pSecond = local.tm_sec;
  if (pMillisecond != nullptr) *pMillisecond = static_cast<int>(ts.tv_nsec / 1000000);
}

void FormatIsoTimeText(char* pBuffer, uint32_t uiSize) {
  if (pBuffer == nullptr || uiSize == 0) {
    return;
  }
  std::memset(pBuffer, 0, uiSize);
  int y, mo, d, h, mi, s, ms;
  GetLocalTimeParts(&y, &mo, &d, &h, &mi, &s, &ms);
  // The full text takes 23 characters for a four-digit year, so 24 bytes hold it with its
  // terminator; snprintf cuts it in a smaller buffer.
  std::snprintf(pBuffer, uiSize, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
}

// ---- Files and folders -----------------------------------------------------

FILE* OpenFileWide(const wchar_t* pPath, const wchar_t* pMode) {
  if (pPath == nullptr || pMode == nullptr) {
    return nullptr;
  }
  std::string mode;
  for (const wchar_t* p = pMode; *p != L'\0'; ++p) {
    // wchar_t is signed on this platform, so both ends are tested; the cast to char below then
    // keeps the value unchanged.
    if (*p < 0 || *p > 0x7F) {
      errno = EINVAL;
      return nullptr;
    }
    mode.push_back(static_cast<char>(*p));
  }
  return std::fopen(kvrx::FileSystemPath(pPath).c_str(), mode.c_str());
}

FILE* OpenInputFileWide(const wchar_t* pPath) {
  if (pPath == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return kvrx::OpenRegularFile(kvrx::FileSystemPath(pPath), false);
}

int CopyFileChunked(const wchar_t* pSource, const wchar_t* pDestination) {
  if (pSource == nullptr || pDestination == nullptr) {
    return -1;
  }
  const std::string source = kvrx::FileSystemPath(pSource);
  const std::string destination = kvrx::FileSystemPath(pDestination);
  FILE* in = OpenInputFileWide(pSource);
  if (in == nullptr) {
    return -1;
  }
  // Opening the destination truncates it, which would empty a source that is
  // the same file (also through a link).
  struct stat src {
  }, dst{};
  // Device and inode together identify a file whatever path led to it. A destination that does not
  // exist yet fails stat, and the copy goes on.
  if (::fstat(::fileno(in), &src) == 0 && ::stat(destination.c_str(), &dst) == 0 && src.st_dev == dst.st_dev &&
      src.st_ino == dst.st_ino) {
    std::fclose(in);
    return -1;
  }
  FILE* out = kvrx::OpenRegularFile(destination, true);
  if (out == nullptr) {
    std::fclose(in);
    return -1;
  }
  // dst now describes the opened output; only a regular file is removed after a failed copy.
  const bool bRegular = ::fstat(::fileno(out), &dst) == 0 && S_ISREG(dst.st_mode);
  constexpr size_t kChunk = 8192;
  unsigned char buffer[kChunk];
  int result = 0;
  for (;;) {
    const size_t got = std::fread(buffer, 1, kChunk, in);
    if (got != 0 && std::fwrite(buffer, 1, got, out) != got) {
      result = -1;
      break;
    }
    // A short read means end of file or an error, and ferror tells them apart. A 16,384-byte
    // source takes two full chunks and a third read of 0 bytes.
    if (got < kChunk) {
      if (std::ferror(in)) {
        result = -1;
      }
      break;
    }
  }
  // Buffered bytes reach the file only here, so a full disk may show up now.
  if (std::fclose(out) != 0) {
    result = -1;
  }
  std::fclose(in);
  // A copy cut short is not left for a whole one.
  if (result != 0 && bRegular) {
    std::remove(destination.c_str());
  }
  return result;
}

bool CreateDirectoryReported(const wchar_t* pPath) {
  if (pPath == nullptr) {
    return false;
  }
  const int err = kvrx::MakeOneDirectory(kvrx::FileSystemPath(pPath));
  if (err == 0) {
    return true;
  }
  std::wstring text = L"There was an error creating the Log File Directory: ";
  text += pPath;
  text += L".";
  ShowErrorMessageBox(nullptr, err, text.c_str(), L"Log Error");
  return false;
}

int GetDiskFreeBytes(const wchar_t* pPath, uint64_t* pFreeToCaller, uint64_t* pTotal) {
  if (pPath == nullptr) {
    return -EINVAL;
  }
  struct statvfs st {};
  if (::statvfs(kvrx::FileSystemPath(pPath).c_str(), &st) != 0) {
    return -errno;
  }
  // f_bavail leaves out blocks reserved for privileged users, and f_frsize is the unit of both
  // counts. With 1,000 blocks of 4,096 bytes the result is 4,096,000.
  if (pFreeToCaller != nullptr) *pFreeToCaller = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  if (pTotal != nullptr) *pTotal = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  return 0;
}

uint32_t GetDocumentsFolder(wchar_t* pBuffer, uint32_t uiSize) {
  if (pBuffer == nullptr || uiSize == 0) {
    return 0;
  }
  std::wstring folder;
  if (const char* xdg = std::getenv("XDG_DOCUMENTS_DIR"); xdg != nullptr && *xdg != '\0') {
    folder = kvrx::Utf8ToWide(xdg);
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    folder = kvrx::Utf8ToWide(home);
    // Avoids a doubled slash: a HOME of "/" gives "/Documents".
    if (folder.back() != L'/') {
      folder += L'/';
    }
    folder += L"Documents";
  }
  return static_cast<uint32_t>(kvrx::CopyWide(pBuffer, uiSize, folder));
}

// ---- Error texts and boxes -------------------------------------------------

const wchar_t* FormatWindowsError(int iCode) {
  // Outlives the call so that the returned pointer stays usable; each thread has its own, so
  // threads do not overwrite one another's text.
  thread_local std::wstring t_Text;
  const char* system = kvrx::SystemErrorText(iCode);
  t_Text = L"Code " + std::to_wstring(iCode) + L": ";
  t_Text += system != nullptr ? kvrx::Utf8ToWide(system) : std::wstring(L"unknown");
  return t_Text.c_str();
}

void ShowErrorMessageBox(void* /*hWnd*/, int iCode, const wchar_t* pText, const wchar_t* pCaption) {
  std::wstring text = pText != nullptr ? pText : L"";
  text += L"\n\nFailed with error (" + std::to_wstring(iCode) + L")";
  if (const char* system = kvrx::SystemErrorText(iCode); system != nullptr) {
    text += L": ";
    text += kvrx::Utf8ToWide(system);
  }
  kvrx::Prompt(pCaption != nullptr ? pCaption : L"", text, kvrx::PromptButtons::Ok, kvrx::PromptIcon::Error);
}

void ShowProgramException(const wchar_t* pText) {
  // Read first, since the calls that build and show the box may change errno.
  const int err = errno;
  ShowErrorMessageBox(nullptr, err, pText, L"Program Exception");
}
