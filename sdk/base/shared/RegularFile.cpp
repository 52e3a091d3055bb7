#include "RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kvrx {

int OpenRegularFd(const std::string& path, bool bWrite) {
  // Without blocking: opening a pipe would otherwise wait for its other end.
  const int iFlags = (bWrite ? O_WRONLY | O_CREAT : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int fd = ::open(path.c_str(), iFlags, 0666);
  if (fd < 0) return -1;
  struct stat st {};
  int iError = 0;
  if (::fstat(fd, &st) != 0) {
    iError = errno;
  } else if (!S_ISREG(st.st_mode)) {
    iError = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else if (bWrite && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
    // Emptied only once it is known to be a regular file, and only when it
    // holds bytes: ext4 flushes a file truncated to nothing when it is
    // closed, so the close of every new file would wait for its writeback.
    iError = errno;
  } else {
    const int iStatus = ::fcntl(fd, F_GETFL);
    if (iStatus < 0 || ::fcntl(fd, F_SETFL, iStatus & ~O_NONBLOCK) != 0) iError = errno;
  }
  if (iError == 0) return fd;
  ::close(fd);
  errno = iError;
  return -1;
}

std::FILE* OpenRegularFile(const std::string& path, bool bWrite) {
  const int fd = OpenRegularFd(path, bWrite);
  if (fd < 0) return nullptr;
  std::FILE* pFile = ::fdopen(fd, bWrite ? "wb" : "rb");
  if (pFile != nullptr) return pFile;
  const int iError = errno;
  ::close(fd);
  errno = iError;
  return nullptr;
}

}  // namespace kvrx
