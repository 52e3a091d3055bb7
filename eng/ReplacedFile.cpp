#include "ReplacedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace qelt {

namespace {

constexpr int kNameTries = 16;

std::atomic<unsigned> g_uiSequence{0};

}  // namespace

ReplacedFile::ReplacedFile(std::string target) : m_target(std::move(target)) {
  // Through a link to the file it names, as writing in place would have gone:
  // the rename must not put a plain file where the link was.
  struct stat st {};
  if (::lstat(m_target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* pResolved = ::realpath(m_target.c_str(), nullptr);
    if (pResolved != nullptr) {
      m_target = pResolved;
      std::free(pResolved);
    }
  }
  if (::stat(m_target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return;
  }
  // Created with the mode a new file gets, so the umask holds as it would for
  // the target itself.
  for (int i = 0; i < kNameTries; ++i) {
    std::string temp = m_target + ".part" + std::to_string(::getpid()) + "-" + std::to_string(g_uiSequence++);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return;
    }
    m_pFile = ::fdopen(fd, "wb");
    if (m_pFile == nullptr) {
      const int iError = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      errno = iError;
      return;
    }
    m_temp = std::move(temp);
    return;
  }
}

ReplacedFile::~ReplacedFile() { Drop(); }

void ReplacedFile::Drop() {
  if (m_pFile != nullptr) std::fclose(m_pFile);
  m_pFile = nullptr;
  if (!m_temp.empty()) ::unlink(m_temp.c_str());
  m_temp.clear();
}

bool ReplacedFile::Commit() {
  if (m_pFile == nullptr) return false;
  bool bOk = std::fflush(m_pFile) == 0 && ::fsync(::fileno(m_pFile)) == 0;
  bOk = std::fclose(m_pFile) == 0 && bOk;
  m_pFile = nullptr;
  if (bOk && ::rename(m_temp.c_str(), m_target.c_str()) == 0) {
    m_temp.clear();
    return true;
  }
  Drop();
  return false;
}

}  // namespace qelt
