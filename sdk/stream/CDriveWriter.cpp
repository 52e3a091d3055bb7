#include "CDriveWriter.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "Clock.h"
#include "Log.h"
#include "OSHelpers.h"
#include "RegularFile.h"
#include "TextConv.h"
#include "hostbridge/Chostbridge.h"
#include "kavrixcore.h"

namespace {

std::atomic<uint32_t> g_uiFailThreadStarts{0};
std::mutex g_FreeSpaceMutex;
CDiskDrive::FreeSpaceQuery g_FreeSpaceQuery;
std::mutex g_WriteCallMutex;
CDiskDrive::WriteCall g_WriteCall;
std::atomic<bool> g_bWriteCallSet{false};

// Writer threads ask for a higher share of the processor where the process
// may; real-time scheduling is never used.
bool RaiseThreadPriority(int iNice) {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  return ::setpriority(PRIO_PROCESS, tid, iNice) == 0;
}

constexpr int kWriterNice = -10;

// Longest single wait of a receive for room in the writers' queues: a bound on
// what a missed announcement could cost, never the pace of the wait.
constexpr uint32_t kRoomWaitSliceMs = 10;

// The disk's writeback of finished frame files, started on a thread of its
// own: the disk gets each file as soon as it is whole, not in bursts at the
// kernel's dirty limits, and the writer threads do not wait while the
// writeback is queued for the device. Each file comes as a descriptor of its
// own; when the thread is behind or absent the file is left to the kernel.
class CWriteback {
 public:
  static CWriteback& Instance() {
    static CWriteback* const pWriteback = new CWriteback;  // never destroyed: its thread serves the process
    return *pWriteback;
  }

  // Takes fd (closed by the thread); false when it was not taken.
  bool Offer(int fd) {
    {
      std::lock_guard<std::mutex> guard(m_Mutex);
      // A forked child has no thread to serve it.
      if (!m_bServing || ::getpid() != m_Pid || m_uiCount == kSlots) return false;
      m_Fds[(m_uiFirst + m_uiCount) % kSlots] = fd;
      ++m_uiCount;
    }
    m_Offered.notify_one();
    return true;
  }

 private:
  static constexpr size_t kSlots = 64;

  CWriteback() : m_Pid(::getpid()) {
    try {
      std::thread([this] { Serve(); }).detach();
      m_bServing = true;
    } catch (const std::system_error&) {
      // No early writeback: the kernel writes the files back in its own time.
    }
  }

  void Serve() {
    for (;;) {
      int fd = -1;
      {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Offered.wait(lock, [&] { return m_uiCount > 0; });
        fd = m_Fds[m_uiFirst];
        m_uiFirst = (m_uiFirst + 1) % kSlots;
        --m_uiCount;
      }
      ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      ::close(fd);
    }
  }

  std::mutex m_Mutex;
  std::condition_variable m_Offered;
  int m_Fds[kSlots] = {};
  size_t m_uiFirst = 0;
  size_t m_uiCount = 0;
  bool m_bServing = false;
  const pid_t m_Pid;
};

// Writer threads given up on at a stop that have not ended yet. Never
// destroyed: such a thread may still end while the process exits.
struct LingeringWriters {
  std::mutex mutex;
  std::condition_variable ended;
  uint32_t count = 0;
};
LingeringWriters& Lingering() {
  static LingeringWriters* const pLingering = new LingeringWriters;
  return *pLingering;
}

}  // namespace

// ---- CWriterRoom ----------------------------------------------------------------

void CWriterRoom::Announce() {
  {
    std::lock_guard<std::mutex> guard(m_Mutex);
    ++m_uiCount;
  }
  m_Changed.notify_all();
}

uint64_t CWriterRoom::Seen() {
  std::lock_guard<std::mutex> guard(m_Mutex);
  return m_uiCount;
}

void CWriterRoom::WaitAfter(uint64_t uiSeen, uint32_t uiMs) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  kvrx::WaitFor(m_Changed, lock, uiMs, [&] { return m_uiCount != uiSeen; });
}

// ---- CDiskDrive -----------------------------------------------------------------

void CDiskDrive::FailThreadStarts(uint32_t uiCount) { g_uiFailThreadStarts.store(uiCount); }

void CDiskDrive::SetFreeSpaceQuery(FreeSpaceQuery query) {
  std::lock_guard<std::mutex> guard(g_FreeSpaceMutex);
  g_FreeSpaceQuery = std::move(query);
}

void CDiskDrive::SetWriteCall(WriteCall call) {
  std::lock_guard<std::mutex> guard(g_WriteCallMutex);
  g_bWriteCallSet = static_cast<bool>(call);
  g_WriteCall = std::move(call);
}

CHostBridgeHold::CHostBridgeHold() { CHOSTBRIDGE::GetSharedInstance(); }
CHostBridgeHold::~CHostBridgeHold() { CHOSTBRIDGE::ReleaseSharedInstance(); }

CDiskDrive::CDiskDrive() : m_pLog(CLog::GetInstance()) {
  m_BufferQueue.create(QUEUE_SLOTS);
  m_CommandQueue.create(QUEUE_SLOTS);
}

CDiskDrive::~CDiskDrive() {
  // The last reference may be the thread's own, let go as it ends.
  if (m_Thread.joinable() && m_Thread.get_id() == std::this_thread::get_id()) m_Thread.detach();
  stop();
}

void CDiskDrive::WaitForLingeringWriters() {
  LingeringWriters& lingering = Lingering();
  std::unique_lock<std::mutex> lock(lingering.mutex);
  lingering.ended.wait(lock, [&] { return lingering.count == 0; });
}

int CDiskDrive::queryFreeSpace(uint64_t* pFree, uint64_t* pTotal) {
  {
    std::lock_guard<std::mutex> guard(g_FreeSpaceMutex);
    if (g_FreeSpaceQuery) return g_FreeSpaceQuery(m_DirectoryUtf8, pFree, pTotal);
  }
  return GetDiskFreeBytes(m_Directory.c_str(), pFree, pTotal);
}

int CDiskDrive::configure(uint32_t uiDiskNumber, const std::wstring& directory, const std::wstring& prefix,
                          const std::wstring& extension, CStreamBufferPool* pPool) {
  static const wchar_t* const kName = L"CDiskDrive::configure";
  if (directory.empty()) {
    m_pLog->log(LOG_ERROR, L"%s: %u, null or empty path", kName, uiDiskNumber);
    return DRIVE_ERR_EMPTY_PATH;
  }
  if (pPool == nullptr) {
    m_pLog->log(LOG_ERROR, L"%s: %u, null return queue", kName, uiDiskNumber);
    return DRIVE_ERR_NO_POOL;
  }
  m_uiDiskNumber = uiDiskNumber;
  m_Directory = directory;
  m_Prefix = prefix;
  m_Extension = extension;
  m_DirectoryUtf8 = kvrx::FileSystemPath(directory.c_str());
  m_PrefixUtf8 = kvrx::WideToUtf8(prefix);
  m_ExtensionUtf8 = kvrx::WideToUtf8(extension);
  uint64_t uiFree = 0;
  uint64_t uiTotal = 0;
  const int iResult = queryFreeSpace(&uiFree, &uiTotal);
  if (iResult < 0) return iResult;
  m_uiFreeBytes = uiFree;
  m_uiDiskSize = uiTotal;
  m_pReturnPool = pPool;
  m_pLog->log(LOG_INFO, L"%s: %u, '%s', disk size=%llu MB, available=%llu MB", kName, uiDiskNumber, m_Directory.c_str(),
              static_cast<unsigned long long>(uiTotal >> 20), static_cast<unsigned long long>(uiFree >> 20));
  return 0;
}

int CDiskDrive::start() {
  static const wchar_t* const kName = L"CDiskDrive::start";
  m_pLog->log(LOG_TRACE, L"%s: ENTERED: disk %u", kName, m_uiDiskNumber);
  if (m_pReturnPool == nullptr) {
    m_pLog->log(LOG_ERROR, L"%s: configuration not valid", kName);
    return DRIVE_ERR_NOT_CONFIGURED;
  }
  if (m_bLingering) {
    // A thread given up on at the last stop gets the same time to end before
    // this writer runs again; until it ends, the writer is passed over.
    std::unique_lock<std::mutex> lock(m_QueueMutex);
    kvrx::WaitFor(m_Ended, lock, STOP_WAIT_MS, [&] { return m_bThreadEnded; });
  }
  if (m_bRunning) {
    m_pLog->log(LOG_INFO, L"%s: disk %u, thread already running", kName, m_uiDiskNumber);
  } else if (m_bLingering) {
    m_pLog->log(LOG_ERROR, L"%s: disk %u, thread Failed to start!", kName, m_uiDiskNumber);
  } else {
    m_pLog->log(LOG_TRACE, L"%s: disk %u, starting thread", kName, m_uiDiskNumber);
    if (m_Thread.joinable()) m_Thread.join();  // a thread that ended on its own
    {
      std::lock_guard<std::mutex> guard(m_QueueMutex);
      m_bStopRequested = false;
      m_bThreadEnded = false;
      m_iFrameState = FRAME_NONE;
      m_uiPending = 0;
      m_CommandQueue.create(QUEUE_SLOTS);
      // Running from the moment the thread exists: a frame queued before it
      // is scheduled waits in its queue.
      m_bRunning = true;
    }
    bool bStarted = false;
    try {
      uint32_t uiFail = g_uiFailThreadStarts.load();
      while (uiFail > 0 && !g_uiFailThreadStarts.compare_exchange_weak(uiFail, uiFail - 1)) {
      }
      if (uiFail > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      // The thread holds the object where it is shared, so that a stop may
      // leave a thread blocked in the file system to end on its own.
      m_Thread = std::thread([this, self = weak_from_this().lock()] { TaskDiskWriter(); });
      bStarted = true;
    } catch (const std::exception&) {
      m_pLog->log(LOG_ERROR, L"%s: disk %u, Thread Creation FAILED!", kName, m_uiDiskNumber);
    }
    if (!bStarted) {
      std::lock_guard<std::mutex> guard(m_QueueMutex);
      m_bRunning = false;
      m_bThreadEnded = true;
    }
    m_pLog->log(LOG_TRACE, bStarted ? L"%s: disk %u, thread started" : L"%s: disk %u, thread Failed to start!", kName,
                m_uiDiskNumber);
  }
  m_pLog->log(LOG_TRACE, L"%s: LEAVING: disk %u", kName, m_uiDiskNumber);
  return 0;
}

int CDiskDrive::stop() {
  static const wchar_t* const kName = L"CDiskDrive::stop";
  m_pLog->log(LOG_TRACE, L"%s: ENTERED: disk %u", kName, m_uiDiskNumber);
  if (!m_Thread.joinable()) {
    m_pLog->log(LOG_INFO, L"%s: disk %u, already stopped", kName, m_uiDiskNumber);
  } else {
    requestStop();
    waitStopped(kvrx::Clock().NowMs() + STOP_WAIT_MS);
  }
  m_pLog->log(LOG_TRACE, L"%s: LEAVING: disk %u", kName, m_uiDiskNumber);
  return 0;
}

void CDiskDrive::requestStop() {
  static const wchar_t* const kName = L"CDiskDrive::stop";
  if (!m_Thread.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(m_QueueMutex);
    if (m_CommandQueue.push(CMD_STOP)) {
      m_pLog->log(LOG_TRACE, L"%s: disk %u, Thread stop requested", kName, m_uiDiskNumber);
    } else {
      m_pLog->log(LOG_TRACE, L"%s: disk %u, ERROR requesting thread to stop", kName, m_uiDiskNumber);
    }
    ++m_uiPending;
    m_bStopRequested = true;
  }
  m_Signal.notify_all();
}

void CDiskDrive::waitStopped(uint64_t uiDeadlineMs) {
  static const wchar_t* const kName = L"CDiskDrive::stop";
  if (!m_Thread.joinable()) return;
  {
    std::unique_lock<std::mutex> lock(m_QueueMutex);
    const uint64_t uiNow = kvrx::Clock().NowMs();
    const uint64_t uiLeft = uiDeadlineMs > uiNow ? uiDeadlineMs - uiNow : 0;
    kvrx::WaitFor(m_Ended, lock, static_cast<uint32_t>(std::min<uint64_t>(uiLeft, STOP_WAIT_MS)),
                  [&] { return m_bThreadEnded; });
    // Only a thread that holds this object may be left running; any other
    // is joined, however long its file call takes.
    if (!m_bThreadEnded && !weak_from_this().expired()) {
      m_pLog->log(LOG_ERROR, L"%s: disk %u thread Failed to stop!", kName, m_uiDiskNumber);
      returnQueuedLocked();
      int iState = FRAME_WRITING;
      if (m_iFrameState.compare_exchange_strong(iState, FRAME_ABANDONED)) {
        m_uiNotWritten.fetch_add(1, std::memory_order_release);
      }
      m_bRunning = false;
      {
        std::lock_guard<std::mutex> guard(Lingering().mutex);
        ++Lingering().count;
      }
      m_bLingering = true;
      m_Thread.detach();
      if (m_pRoom) m_pRoom->Announce();
      return;
    }
  }
  m_Thread.join();
}

void CDiskDrive::awaitEnded(uint64_t uiDeadlineMs) {
  std::unique_lock<std::mutex> lock(m_QueueMutex);
  const uint64_t uiNow = kvrx::Clock().NowMs();
  const uint64_t uiLeft = uiDeadlineMs > uiNow ? uiDeadlineMs - uiNow : 0;
  kvrx::WaitFor(m_Ended, lock, static_cast<uint32_t>(std::min<uint64_t>(uiLeft, STOP_WAIT_MS)),
                [&] { return m_bThreadEnded; });
}

int CDiskDrive::enqueue(CStreamBuffer* pBuffer, CQueuedCount* pCount) {
  {
    std::lock_guard<std::mutex> guard(m_QueueMutex);
    if (!m_bRunning) {
      m_pLog->log(LOG_ERROR, L"DiskDrive %u::enqueue: Disk writer thread is not running", m_uiDiskNumber);
      return DRIVE_ERR_NOT_RUNNING;
    }
    // A full queue refuses the frame, so that its buffer goes to another
    // writer (or waits) instead of being lost with it.
    if (m_BufferQueue.full() || m_CommandQueue.full()) {
      m_pLog->log(LOG_DEBUG, L"DiskDrive %u::enqueue: queue full", m_uiDiskNumber);
      return DRIVE_ERR_QUEUE_FULL;
    }
    if (pCount != nullptr) {
      pCount->uiFrames.fetch_add(1, std::memory_order_relaxed);
      pCount->uiBytes.fetch_add(pBuffer->m_uiCapacity, std::memory_order_relaxed);
    }
    m_BufferQueue.push(pBuffer);
    m_CommandQueue.push(CMD_WRITE);
    ++m_uiPending;
  }
  m_Signal.notify_one();
  return 0;
}

ssize_t CDiskDrive::writeSome(int fd, const uint8_t* pData, size_t uiBytes) {
  if (g_bWriteCallSet.load()) {
    std::unique_lock<std::mutex> guard(g_WriteCallMutex);
    if (g_WriteCall) {
      WriteCall call = g_WriteCall;
      guard.unlock();
      return call(m_uiDiskNumber, fd, pData, uiBytes);
    }
  }
  return ::write(fd, pData, uiBytes);
}

int CDiskDrive::writeBuffer(CStreamBuffer* pBuffer) {
  static const wchar_t* const kName = L"CDiskDrive::writeBuffer";
  char name[CDriveWriter::PATH_CHARS];
  const int iChars = std::snprintf(name, sizeof(name), "%s/%s_%07u.%s", m_WorkingDirectory.c_str(),
                                   m_PrefixUtf8.c_str(), pBuffer->m_uiFrameNumber, m_ExtensionUtf8.c_str());
  // The wide name only for the log lines that print it: no allocation per frame.
  auto wideName = [&] { return kvrx::Utf8ToWide(name); };
  if (iChars < 0 || static_cast<size_t>(iChars) >= sizeof(name)) {
    m_pLog->log(LOG_ERROR, L"%s: Unable to open file %s, err %d\n", kName, wideName().c_str(), ENAMETOOLONG);
    return DRIVE_ERR_FILE;
  }
  // The frame is written under a temporary name and renamed when whole, so
  // that a file of the frame's name is never a part of it.
  char partName[CDriveWriter::PATH_CHARS];
  const int iPartChars = std::snprintf(partName, sizeof(partName), "%s.part", name);
  if (iPartChars < 0 || static_cast<size_t>(iPartChars) >= sizeof(partName)) {
    m_pLog->log(LOG_ERROR, L"%s: Unable to open file %s, err %d\n", kName, wideName().c_str(), ENAMETOOLONG);
    return DRIVE_ERR_FILE;
  }
  const int fd = kvrx::OpenRegularFd(partName, true);
  if (fd < 0) {
    m_pLog->log(LOG_ERROR, L"%s: Unable to open file %s, err %d\n", kName, wideName().c_str(), errno);
    return DRIVE_ERR_FILE;
  }
  const size_t uiCapacity = pBuffer->m_uiCapacity;
  // A frame that arrived short carries no bytes of an earlier frame.
  const size_t uiUsed = std::min(pBuffer->m_uiUsedLength, uiCapacity);
  if (uiUsed < uiCapacity) std::memset(pBuffer->m_pData + uiUsed, 0, uiCapacity - uiUsed);

  m_pLog->log(LOG_DEBUG, L"%s: disk %u, starting _write", kName, m_uiDiskNumber);
  const auto t0 = std::chrono::steady_clock::now();
  size_t uiDone = 0;
  int iErrno = 0;
  while (uiDone < uiCapacity) {
    const ssize_t n = writeSome(fd, pBuffer->m_pData + uiDone, uiCapacity - uiDone);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      iErrno = n < 0 ? errno : ENOSPC;
      break;
    }
    uiDone += static_cast<size_t>(n);
  }
  const auto t1 = std::chrono::steady_clock::now();
  m_pLog->log(LOG_DEBUG, L"%s: disk %u, _write completed", kName, m_uiDiskNumber);
  const unsigned long long uiAvail = m_uiFreeBytes.load(std::memory_order_relaxed);
  int iResult = 0;
  if (uiDone < uiCapacity) {
    // A file cut short is a failure, and the disk is taken to be full.
    m_pLog->log(LOG_ERROR, L"%s: Error writing file %s, size %d, disk available= %d\n", kName, wideName().c_str(),
                static_cast<int>(uiCapacity), static_cast<int>(uiAvail));
    m_pLog->log(LOG_ERROR, L"%s: disk %u, wrote %llu of %llu bytes, err %d", kName, m_uiDiskNumber,
                static_cast<unsigned long long>(uiDone), static_cast<unsigned long long>(uiCapacity), iErrno);
    m_bDiskFull = true;
    iResult = DRIVE_ERR_NOT_RUNNING;
  } else {
    if (m_pLog->Passes(LOG_TRACE)) {
      m_pLog->log(LOG_TRACE, L"%s: Wrote file %s, size %d, disk available= %d\n", kName, wideName().c_str(),
                  static_cast<int>(uiCapacity), static_cast<int>(uiAvail));
    }
    const uint64_t uiBytes = m_uiBytesWritten.fetch_add(uiDone, std::memory_order_relaxed) + uiDone;
    const double dElapsedUs =
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
    const double dTotal = m_dTotalTimeUs.load(std::memory_order_relaxed) + dElapsedUs;
    m_dTotalTimeUs.store(dTotal, std::memory_order_relaxed);
    constexpr double kMB = 1.0 / 1048576.0;
    if (dTotal > 0) m_dAverageRate.store(static_cast<double>(uiBytes) * kMB / dTotal * 1e6, std::memory_order_relaxed);
    if (dElapsedUs > 0) {
      const double dRate = static_cast<double>(uiDone) * kMB / dElapsedUs * 1e6;
      if (dRate > m_dPeakRate.load(std::memory_order_relaxed)) m_dPeakRate.store(dRate, std::memory_order_relaxed);
    }
  }
  // The disk starts on the file now instead of when the kernel's dirty
  // limits are reached, so a long stream is not throttled in bursts; the
  // writeback thread waits for the device, this one goes on.
  if (iResult == 0) {
    const int fdWriteback = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fdWriteback >= 0 && !CWriteback::Instance().Offer(fdWriteback)) ::close(fdWriteback);
  }
  if (::close(fd) != 0 && iResult == 0) {
    m_pLog->log(LOG_ERROR, L"%s: Error writing file %s, size %d, disk available= %d\n", kName, wideName().c_str(),
                static_cast<int>(uiCapacity), static_cast<int>(uiAvail));
    iResult = DRIVE_ERR_NOT_RUNNING;
  }
  // A stop that gave up on this frame counted it as not written: its file is not kept.
  int iState = FRAME_WRITING;
  if (iResult == 0 && !m_iFrameState.compare_exchange_strong(iState, FRAME_NONE) && iState == FRAME_ABANDONED) {
    iResult = DRIVE_ERR_ABANDONED;
  }
  if (iResult == 0 && ::rename(partName, name) != 0) {
    m_pLog->log(LOG_ERROR, L"%s: Unable to open file %s, err %d\n", kName, wideName().c_str(), errno);
    iResult = DRIVE_ERR_FILE;
  }
  if (iResult != 0) {
    ::unlink(partName);
    return iResult;
  }
  m_uiFilesWritten.fetch_add(1, std::memory_order_release);
  return 0;
}

void CDiskDrive::returnQueuedLocked() {
  static const wchar_t* const kName = L"CDiskDrive::TaskDiskWriter";
  CStreamBuffer* pBuffer = nullptr;
  while (m_BufferQueue.pop(&pBuffer)) {
    if (pBuffer == nullptr) continue;
    m_pLog->log(LOG_TRACE, L"%s: Returning latent buffer %p", kName, static_cast<void*>(pBuffer));
    m_uiNotWritten.fetch_add(1, std::memory_order_release);
    m_pReturnPool->putBuffer(pBuffer, true);
  }
  m_CommandQueue.create(QUEUE_SLOTS);
  m_uiPending = 0;
}

void CDiskDrive::returnLatentBuffers() {
  {
    std::lock_guard<std::mutex> guard(m_QueueMutex);
    returnQueuedLocked();
    // Under the queue lock: no frame is queued after the latent ones went back.
    m_bRunning = false;
    m_bThreadEnded = true;
    if (m_bLingering) {
      m_bLingering = false;
      LingeringWriters& lingering = Lingering();
      std::lock_guard<std::mutex> lingeringGuard(lingering.mutex);
      if (--lingering.count == 0) lingering.ended.notify_all();
    }
    if (m_pRoom) m_pRoom->Announce();
  }
  m_Ended.notify_all();
}

void CDiskDrive::TaskDiskWriter() {
  static const wchar_t* const kName = L"CDiskDrive::TaskDiskWriter";
  m_pLog->log(LOG_TRACE, L"%s: ENTERED: %u: starting", kName, m_uiDiskNumber);
  if (RaiseThreadPriority(kWriterNice)) {
    m_pLog->log(LOG_TRACE, L"%s: disk %u, Thread Priority Set", L"CDiskDrive::start", m_uiDiskNumber);
  } else {
    m_pLog->log(LOG_ERROR, L"%s: disk %u, FAILED to set Thread Priority!", L"CDiskDrive::start", m_uiDiskNumber);
  }
  m_WorkingDirectory = m_DirectoryUtf8;
  m_bDiskFull = false;
  try {
    for (;;) {
      CStreamBuffer* pBuffer = nullptr;
      {
        std::unique_lock<std::mutex> lock(m_QueueMutex);
        m_Signal.wait(lock, [&] { return m_uiPending > 0 || m_bStopRequested.load(); });
        if (m_bStopRequested) break;
        --m_uiPending;
        uint32_t uiCommand = CMD_WRITE;
        if (m_CommandQueue.pop(&uiCommand)) {
          m_pLog->log(LOG_DEBUG, L"%s: disk %u, Got command %d", kName, m_uiDiskNumber, static_cast<int>(uiCommand));
          if (uiCommand == CMD_STOP) {
            m_bStopRequested = true;
            break;
          }
        }
        if (!m_BufferQueue.pop(&pBuffer) || pBuffer == nullptr) continue;
        m_iFrameState = FRAME_WRITING;
      }
      if (m_pRoom) m_pRoom->Announce();
      if (m_uiFreeBytes.load(std::memory_order_relaxed) >= pBuffer->m_uiCapacity) {
        m_bDiskFull = false;
        m_pLog->log(LOG_TRACE, L"%s: disk %u, Total starting write", kName, m_uiDiskNumber);
        const int iWrite = writeBuffer(pBuffer);
        // A frame a stop gave up on was counted then.
        int iState = FRAME_WRITING;
        const bool bOwn = m_iFrameState.compare_exchange_strong(iState, FRAME_NONE) || iState == FRAME_NONE;
        if (iWrite != 0 && iWrite != DRIVE_ERR_ABANDONED && bOwn) {
          m_uiNotWritten.fetch_add(1, std::memory_order_release);
        }
        m_pLog->log(LOG_TRACE, L"%s: disk %u, Total write completed returning buffer %p to pool %p", kName,
                    m_uiDiskNumber, static_cast<void*>(pBuffer), static_cast<void*>(m_pReturnPool));
      } else {
        if (!m_bDiskFull) m_pLog->log(LOG_ERROR, L"%s: disk %u: Disk full", kName, m_uiDiskNumber);
        m_bDiskFull = true;
        int iState = FRAME_WRITING;
        if (m_iFrameState.compare_exchange_strong(iState, FRAME_NONE)) {
          m_uiNotWritten.fetch_add(1, std::memory_order_release);
        }
        m_pLog->log(LOG_WARNING, L"%s: disk %u, frame %u not written: disk full", kName, m_uiDiskNumber,
                    pBuffer->m_uiFrameNumber);
      }
      m_iFrameState = FRAME_NONE;
      uint64_t uiFree = 0;
      if (queryFreeSpace(&uiFree, nullptr) == 0) m_uiFreeBytes = uiFree;
      m_pReturnPool->putBuffer(pBuffer, true);
    }
  } catch (const std::runtime_error& e) {
    m_pLog->log(LOG_ERROR, L"%s: disk %u: runtime error: %s", kName, m_uiDiskNumber,
                kvrx::Utf8ToWide(e.what()).c_str());
  } catch (const std::exception& e) {
    m_pLog->log(LOG_ERROR, L"%s: disk %u: exception: %s", kName, m_uiDiskNumber, kvrx::Utf8ToWide(e.what()).c_str());
  } catch (...) {
    m_pLog->log(LOG_ERROR, L"%s: disk %u: unknown exception", kName, m_uiDiskNumber);
  }
  returnLatentBuffers();
  m_pLog->log(LOG_TRACE, L"%s: LEAVING: disk %u stopped", kName, m_uiDiskNumber);
}

void CDiskDrive::clearStatistics() {
  m_uiBytesWritten = 0;
  m_uiFilesWritten = 0;
  m_dPeakRate = 0;
  m_dAverageRate = 0;
  m_dTotalTimeUs = 0;
  m_uiNotWritten = 0;
}

// ---- CDriveWriter ---------------------------------------------------------------

CDriveWriter::CDriveWriter() : m_pLog(CLog::GetInstance()) {}

CDriveWriter::~CDriveWriter() {
  stopWriting();
  for (auto& pDrive : m_Drives) pDrive.reset();
}

int CDriveWriter::startNewDirectory() {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  GetLocalTimeParts(&year, &month, &day, &hour, &minute, &second, &ms);
  wchar_t path[PATH_CHARS];
  const int iChars = std::swprintf(path, PATH_CHARS, L"%ls/%04d%02d%02d_%02d.%02d.%02d.%03d", m_RootPath.c_str(), year,
                                   month, day, hour, minute, second, ms);
  const bool bFits = iChars > 0 && static_cast<size_t>(iChars) < PATH_CHARS;
  if (!bFits || ::mkdir(kvrx::FileSystemPath(path).c_str(), 0777) != 0) {
    m_pLog->log(LOG_ERROR, L"%s: Error creating directory %s\n", L"CDriveWriter::startNewDirectory",
                bFits ? path : m_RootPath.c_str());
    return DRIVE_ERR_CREATE_DIRECTORY;
  }
  m_StreamDirectory = path;
  return 0;
}

int CDriveWriter::initialize(const std::wstring& root, const std::wstring& prefix, const std::wstring& extension,
                             CStreamBufferPool* pPool) {
  m_RootPath = root;
  const int iResult = startNewDirectory();
  if (iResult != 0) return iResult;
  for (uint32_t i = 0; i < MAX_DRIVES; ++i) {
    const int iAdd = addDiskDrive(m_StreamDirectory, prefix, extension, pPool);
    if (iAdd != 0) return iAdd;
  }
  return 0;
}

int CDriveWriter::addDiskDrive(const std::wstring& directory, const std::wstring& prefix, const std::wstring& extension,
                               CStreamBufferPool* pPool) {
  static const wchar_t* const kName = L"CDriveWriter::addDiskDrive";
  if (pPool == nullptr) {
    m_pLog->log(LOG_ERROR, L"%s: pReturnPool is NULL", kName);
    return DRIVE_ERR_NOT_CONFIGURED;
  }
  if (directory.empty()) {
    m_pLog->log(LOG_ERROR, L"%s: null or empty path", kName);
    return DRIVE_ERR_FILE;
  }
  m_pLog->log(LOG_TRACE, L"%s:, disk number %u, %s", kName, m_DriveCount, directory.c_str());
  if (m_DriveCount >= MAX_DRIVES) {
    m_pLog->log(LOG_ERROR, L"%s: already at max drive count of %u", kName, MAX_DRIVES);
    return DRIVE_ERR_MAX_DRIVES;
  }
  m_pReturnPool = pPool;
  try {
    m_Drives[m_DriveCount] = std::make_shared<CDiskDrive>();
  } catch (const std::bad_alloc&) {
    return DRIVE_ERR_NO_WRITER_OBJECT;
  }
  m_Drives[m_DriveCount]->setRoomSignal(m_pRoom);
  m_Drives[m_DriveCount]->setPoolOwner(m_pPoolOwner);
  const int iResult = m_Drives[m_DriveCount]->configure(m_DriveCount, directory, prefix, extension, pPool);
  if (iResult != 0) {
    m_pLog->log(LOG_ERROR, L"%s: unable to configure drive %s: %d", kName, directory.c_str(), iResult);
    return iResult;
  }
  ++m_DriveCount;
  if (isValid(true)) {
    m_pLog->log(LOG_TRACE, L"%s: LEAVING parameters are STILL valid!, drivecount= %d, return pool= %p", kName,
                static_cast<int>(m_DriveCount), static_cast<void*>(m_pReturnPool));
    return 0;
  }
  m_pLog->log(LOG_TRACE, L"%s: LEAVING parameters are NOT valid!, drivecount= %d, return pool= %p", kName,
              static_cast<int>(m_DriveCount), static_cast<void*>(m_pReturnPool));
  return DRIVE_ERR_NOT_VALID;
}

bool CDriveWriter::isValid(bool bCheckWriters) const {
  if (m_pReturnPool == nullptr || m_DriveCount == 0) return false;
  if (!bCheckWriters) return true;
  for (uint32_t i = 0; i < m_DriveCount; ++i) {
    if (!m_Drives[i] || !m_Drives[i]->isConfigured()) return false;
  }
  return true;
}

int CDriveWriter::startWriting() {
  static const wchar_t* const kName = L"CDriveWriter::startWriting";
  if (!isValid(true)) {
    m_pLog->log(LOG_ERROR, L"%s: parameters are not valid, drive count= %d, return pool= %p", kName,
                static_cast<int>(m_DriveCount), static_cast<void*>(m_pReturnPool));
    return DRIVE_ERR_NOT_CONFIGURED;
  }
  clearStatistics();
  bool bAny = false;
  for (uint32_t i = 0; i < m_DriveCount; ++i) {
    if (m_Drives[i]->start() != 0) m_pLog->log(LOG_ERROR, L"%s: DiskDrive %u failed to start", kName, i);
    bAny = bAny || m_Drives[i]->isRunning();
  }
  m_bRunning = bAny;
  return bAny ? 0 : DRIVE_ERR_NO_WRITER_STARTED;
}

int CDriveWriter::stopWriting() {
  // All are asked first and then given one common wait, so that the stop
  // takes at most one writer's wait whatever the writers' file systems do.
  requestStop();
  return stopWriting(kvrx::Clock().NowMs() + CDiskDrive::STOP_WAIT_MS);
}

std::vector<std::shared_ptr<CDiskDrive>> CDriveWriter::requestStop() {
  std::vector<std::shared_ptr<CDiskDrive>> asked;
  for (uint32_t i = 0; i < m_DriveCount; ++i) {
    if (!m_Drives[i]) continue;
    m_Drives[i]->requestStop();
    asked.push_back(m_Drives[i]);
  }
  return asked;
}

int CDriveWriter::stopWriting(uint64_t uiDeadlineMs) {
  for (uint32_t i = 0; i < m_DriveCount; ++i) {
    if (m_Drives[i]) m_Drives[i]->waitStopped(uiDeadlineMs);
  }
  return 0;
}

int CDriveWriter::enqueue(CStreamBuffer* pBuffer) {
  static const wchar_t* const kName = L"CDriveWriter::enqueue";
  if (!m_bRunning || m_DriveCount == 0) {
    m_pLog->log(LOG_ERROR, L"DriveWriter::enqueue, not running");
    return DRIVE_ERR_NOT_CONFIGURED;
  }
  // The frame goes to the writer whose turn it is, or else to the next one
  // that runs and has room: a stopped or busy writer does not refuse frames
  // that another can take.
  bool bAnyFull = false;
  for (uint32_t k = 0; k < m_DriveCount; ++k) {
    const uint32_t i = (m_uiNextDrive + k) % m_DriveCount;
    if (!m_Drives[i]) {
      m_pLog->log(LOG_ERROR, L"%s: DiskDrive %u does not exists! m_DriveCount= %d", kName, i,
                  static_cast<int>(m_DriveCount));
      continue;
    }
    if (!m_Drives[i]->isRunning()) continue;
    const int iResult = m_Drives[i]->enqueue(pBuffer, &m_Queued);
    if (iResult == DRIVE_ERR_QUEUE_FULL) {
      bAnyFull = true;
      continue;
    }
    if (iResult != 0) {
      m_pLog->log(LOG_ERROR, L"%s: DiskDrive %u enqueue failed, %d", kName, i, iResult);
      continue;
    }
    m_uiNextDrive = (i + 1) % m_DriveCount;
    return 0;
  }
  return bAnyFull ? DRIVE_ERR_QUEUE_FULL : DRIVE_ERR_NOT_RUNNING;
}

int CDriveWriter::enqueueWait(CStreamBuffer* pBuffer, const std::atomic<bool>& bStop, const std::atomic<bool>& bKill) {
  for (;;) {
    // Taken before the attempt, so that room made between the attempt and
    // the wait is not missed.
    const uint64_t uiSeen = m_pRoom->Seen();
    const int iResult = enqueue(pBuffer);
    if (iResult != DRIVE_ERR_QUEUE_FULL || bStop.load() || bKill.load()) return iResult;
    m_pRoom->WaitAfter(uiSeen, kRoomWaitSliceMs);
  }
}

int CDriveWriter::getStatistics(kvrx_stream_stats_t* pStats) {
  const uint32_t uiControl = pStats->uiStreamControlReg;
  *pStats = kvrx_stream_stats_t{};
  pStats->uiStreamControlReg = uiControl;
  for (uint32_t i = 0; i < m_DriveCount; ++i) {
    if (!m_Drives[i]) continue;
    pStats->uiDiskFramesWritten += m_Drives[i]->filesWritten();
    pStats->dblDiskPeakMBPerSec += m_Drives[i]->peakRate();
    pStats->dblDiskAvgMBPerSec += m_Drives[i]->averageRate();
    if (m_Drives[i]->diskFull()) pStats->iStatus = KVRX_STREAM_STATUS_DISK_FULL;
    pStats->uiNumFramesDropped += m_Drives[i]->framesNotWritten();
  }
  // Read after the written counts: see CQueuedCount.
  pStats->uiNumFramesQueued = m_Queued.uiFrames.load(std::memory_order_acquire);
  pStats->uiTotalBytesQueued = m_Queued.uiBytes.load(std::memory_order_acquire);
  return 0;
}

void CDriveWriter::clearStatistics() {
  for (uint32_t i = 0; i < m_DriveCount; ++i) {
    if (m_Drives[i]) m_Drives[i]->clearStatistics();
  }
  m_Queued.uiFrames = 0;
  m_Queued.uiBytes = 0;
}
