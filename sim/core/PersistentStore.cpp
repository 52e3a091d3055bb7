#include "PersistentStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace kvrxsim {
namespace {

// The store's file descriptor, closed on every path out.
class FileHandle {
 public:
  explicit FileHandle(int fd) : m_fd(fd) {}
  ~FileHandle() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

enum class OpenResult { Opened, Missing, NotRegular, Failed };

// Opens without blocking and keeps only regular files: a FIFO or a device
// left in the state folder would otherwise hang the open or the first read.
OpenResult OpenRegular(const std::filesystem::path& file, int flags, int* pFd, off_t* pSize) {
  *pFd = -1;
  const int fd = ::open(file.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return errno == ENOENT ? OpenResult::Missing : OpenResult::Failed;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return OpenResult::NotRegular;
  }
  *pFd = fd;
  *pSize = st.st_size;
  return OpenResult::Opened;
}

bool WriteAll(int fd, const uint8_t* data, size_t length, size_t offset) {
  while (length > 0) {
    const ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    offset += static_cast<size_t>(n);
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

PersistentStore::PersistentStore(size_t size, uint8_t fill, std::vector<uint8_t> initial, std::filesystem::path file)
    : m_bytes(std::move(initial)), m_fill(fill), m_file(std::move(file)) {
  m_bytes.resize(size, fill);
  if (m_file.empty()) return;
  int fd = -1;
  off_t fileSize = 0;
  const OpenResult opened = OpenRegular(m_file, O_RDONLY, &fd, &fileSize);
  if (opened == OpenResult::Missing) {
    SaveRange(0, m_bytes.size());
    return;
  }
  if (opened != OpenResult::Opened) {
    ReportUnusable(opened == OpenResult::NotRegular ? "is not a regular file" : "cannot be read");
    return;
  }
  const FileHandle handle(fd);
  size_t loaded = 0;
  while (loaded < m_bytes.size()) {
    const ssize_t n = ::pread(fd, m_bytes.data() + loaded, m_bytes.size() - loaded, static_cast<off_t>(loaded));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    loaded += static_cast<size_t>(n);
  }
  // A shorter file (a store that grew) keeps the initial bytes behind it and
  // is brought to full size, so later ranged writes leave no hole.
  if (loaded < m_bytes.size()) SaveRange(0, m_bytes.size());
}

std::vector<uint8_t> PersistentStore::Read(size_t offset, size_t length) const {
  std::vector<uint8_t> out(length, m_fill);
  if (offset < m_bytes.size()) {
    const size_t n = std::min(length, m_bytes.size() - offset);
    std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
  }
  return out;
}

void PersistentStore::Write(size_t offset, const uint8_t* data, size_t length) {
  if (data == nullptr || offset >= m_bytes.size()) return;
  const size_t n = std::min(length, m_bytes.size() - offset);
  std::copy_n(data, n, m_bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  SaveRange(offset, n);
}

void PersistentStore::ReportUnusable(const char* pWhy) {
  m_unusable = true;
  if (m_reportedFailure) return;
  m_reportedFailure = true;
  std::fprintf(stderr, "kvrxsim: %s %s; the store keeps working in memory\n", m_file.c_str(), pWhy);
}

void PersistentStore::SaveRange(size_t offset, size_t length) {
  if (m_file.empty() || m_unusable || length == 0) return;
  int fd = -1;
  off_t fileSize = 0;
  const OpenResult opened = OpenRegular(m_file, O_WRONLY | O_CREAT, &fd, &fileSize);
  if (opened == OpenResult::NotRegular) {
    ReportUnusable("is not a regular file");
    return;
  }
  bool written = false;
  if (opened == OpenResult::Opened) {
    const FileHandle handle(fd);
    // A new or short file gets the whole store, so that a ranged write leaves no hole.
    if (static_cast<uint64_t>(fileSize) < m_bytes.size()) {
      written = WriteAll(fd, m_bytes.data(), m_bytes.size(), 0);
    } else {
      written = WriteAll(fd, m_bytes.data() + offset, length, offset);
    }
  }
  if (!written && !m_reportedFailure) {
    m_reportedFailure = true;
    std::fprintf(stderr, "kvrxsim: cannot write %s; the store keeps working in memory\n", m_file.c_str());
  }
}

}  // namespace kvrxsim
