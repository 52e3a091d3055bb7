// Stands in for a disk that fills up: while it lives, files of the process
// cannot grow past the given size, and a write beyond it fails (EFBIG)
// instead of raising SIGXFSZ. Process-wide: for tests whose writes are all
// meant to meet it.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace kvrx::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t uiBytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    m_bSignal = ::sigaction(SIGXFSZ, &ignore, &m_OldAction) == 0;
    if (::getrlimit(RLIMIT_FSIZE, &m_Saved) != 0) return;
    rlimit limit = m_Saved;
    limit.rlim_cur = uiBytes;
    m_bLimit = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    if (m_bLimit) ::setrlimit(RLIMIT_FSIZE, &m_Saved);
    if (m_bSignal) ::sigaction(SIGXFSZ, &m_OldAction, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  bool Active() const { return m_bSignal && m_bLimit; }

 private:
  struct sigaction m_OldAction {};
  rlimit m_Saved{};
  bool m_bSignal = false;
  bool m_bLimit = false;
};

}  // namespace kvrx::test
