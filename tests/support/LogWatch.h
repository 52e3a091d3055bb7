// Turns tracing on for the API and the library and reads what was written
// since it started.
#pragma once

#include <cstdio>
#include <string>

#include "Log.h"
#include "TextConv.h"
#include "kavrixcore.h"

namespace kvrxtest {

class LogWatch {
 public:
  // Flushing first puts lines logged earlier into the file before its size is taken, so they fall
  // ahead of m_lStart and are not counted.
  LogWatch() {
    KVRXDebug_EnableLevel(true, KVRXDEBUG_TRACE);
    CLog::GetInstance()->Flush();
    m_Path = CLog::GetInstance()->GetFilePath();
    m_lStart = Size(m_Path);
  }
  ~LogWatch() { KVRXDebug_EnableLevel(false, KVRXDEBUG_TRACE); }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  bool Has(const std::string& text) { return Count(text) > 0; }

  // Lines (or parts of lines) holding text since the watch started.
  size_t Count(const std::string& text) {
    CLog::GetInstance()->Flush();
    const std::wstring path = CLog::GetInstance()->GetFilePath();
    FILE* f = std::fopen(kvrx::WideToUtf8(path).c_str(), "rb");
    if (f == nullptr) return 0;
    // The offset only fits the file it was measured in. If the log has moved to another path
    // since, that file is read from its first byte.
    std::fseek(f, path == m_Path ? m_lStart : 0, SEEK_SET);
    std::string content;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) content.append(chunk, n);
    std::fclose(f);
    size_t count = 0;
    // Hits do not overlap, as the search resumes behind each one: "aa" counts once in "aaa". The
    // text needs at least one character for the search to advance.
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + text.size())) ++count;
    return count;
  }

 private:
  // Gives 0 for an empty path or a file that cannot be opened.
  static long Size(const std::wstring& path) {
    FILE* f = path.empty() ? nullptr : std::fopen(kvrx::WideToUtf8(path).c_str(), "rb");
    if (f == nullptr) return 0;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    return size;
  }
  std::wstring m_Path;
  long m_lStart = 0;
};

}  // namespace kvrxtest
