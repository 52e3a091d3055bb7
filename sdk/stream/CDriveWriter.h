// The drive writers: one time-stamped folder per stream set-up and four
// writer threads on it, each with a small queue; frames are dealt to them in
// turn and every buffer goes back to the pool after its file is written.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "CStreamBufferPool.h"

struct kvrx_stream_stats_t;

// A reference to the shared host-card access, held for an object's life, so
// that the card stays reachable while frames of a fibre camera are written.
class CHostBridgeHold {
 public:
  CHostBridgeHold();
  ~CHostBridgeHold();
  CHostBridgeHold(const CHostBridgeHold&) = delete;
  CHostBridgeHold& operator=(const CHostBridgeHold&) = delete;
};

// Codes of the drive writers.
enum : int {
  DRIVE_ERR_MAX_DRIVES = -6,
  DRIVE_ERR_CREATE_DIRECTORY = -11,
  DRIVE_ERR_EMPTY_PATH = -12,
  DRIVE_ERR_NO_POOL = -13,
  DRIVE_ERR_NO_WRITER_STARTED = -101,
  DRIVE_ERR_NO_WRITER_OBJECT = -105,
  DRIVE_ERR_NOT_CONFIGURED = -112,
  DRIVE_ERR_NOT_VALID = -113,
  DRIVE_ERR_NOT_RUNNING = -114,
  DRIVE_ERR_FILE = -115,
  // The writer's queue holds all it can; another writer may have room.
  DRIVE_ERR_QUEUE_FULL = -116,
  // The writer was given up on at its stop while the file call went on: the
  // frame was counted as not written then, and its file is not kept.
  DRIVE_ERR_ABANDONED = -117,
};

// Wakes a receive that waits for room in the writers' queues: every writer
// announces each frame it takes from its queue, and its stop.
class CWriterRoom {
 public:
  void Announce();
  // A count of announcements, to wait for the next one.
  uint64_t Seen();
  // Returns when an announcement after seen came, or after ms of the process clock.
  void WaitAfter(uint64_t uiSeen, uint32_t uiMs);

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  uint64_t m_uiCount = 0;
};

// Frames and bytes given to the writers in a run. A writer counts a frame
// under its queue lock before it can take it, and publishes what it wrote with
// release: a statistics sample that reads the written counts first (acquire)
// and these second never shows more written than queued.
struct CQueuedCount {
  std::atomic<uint32_t> uiFrames{0};
  std::atomic<uint64_t> uiBytes{0};
};

// Owned through std::shared_ptr where a stop may give up on its thread: a
// thread blocked in the file system then keeps the object (and through it
// the pool and the room signal) alive until it lets go.
class CDiskDrive : public std::enable_shared_from_this<CDiskDrive> {
 public:
  static constexpr uint32_t QUEUE_SLOTS = 9;  // at most 8 frames wait
  static constexpr uint32_t CMD_STOP = 0;
  static constexpr uint32_t CMD_WRITE = 1;
  // How long a stop waits for the thread to end.
  static constexpr uint32_t STOP_WAIT_MS = 1000;

  CDiskDrive();
  virtual ~CDiskDrive();
  CDiskDrive(const CDiskDrive&) = delete;
  CDiskDrive& operator=(const CDiskDrive&) = delete;

  int configure(uint32_t uiDiskNumber, const std::wstring& directory, const std::wstring& prefix,
                const std::wstring& extension, CStreamBufferPool* pPool);
  int start();
  int stop();
  // The two halves of stop, so that several writers stop side by side: the
  // request, then a wait until uiDeadlineMs of the process clock. A thread
  // still inside a file call then is left to end on its own; its frames are
  // counted as not written.
  void requestStop();
  void waitStopped(uint64_t uiDeadlineMs);
  // Waits until the thread asked to stop has ended or uiDeadlineMs of the
  // process clock has come, and nothing more: safe beside any other call.
  void awaitEnded(uint64_t uiDeadlineMs);
  // pCount, if given, counts the frame as queued once it is accepted.
  int enqueue(CStreamBuffer* pBuffer, CQueuedCount* pCount = nullptr);
  int writeBuffer(CStreamBuffer* pBuffer);
  void clearStatistics();
  bool isConfigured() const { return m_pReturnPool != nullptr; }
  bool isRunning() const { return m_bRunning.load(); }

  uint32_t filesWritten() const { return m_uiFilesWritten.load(std::memory_order_acquire); }
  uint64_t bytesWritten() const { return m_uiBytesWritten.load(std::memory_order_relaxed); }
  double peakRate() const { return m_dPeakRate.load(std::memory_order_relaxed); }
  double averageRate() const { return m_dAverageRate.load(std::memory_order_relaxed); }
  bool diskFull() const { return m_bDiskFull.load(std::memory_order_relaxed); }
  // Frames this writer was given and did not write (disk full, a failed
  // write, or still queued at its stop).
  uint32_t framesNotWritten() const { return m_uiNotWritten.load(std::memory_order_acquire); }
  void setRoomSignal(std::shared_ptr<CWriterRoom> pRoom) { m_pRoom = std::move(pRoom); }
  // Keeps the return pool alive while this writer (or its thread) lives.
  void setPoolOwner(std::shared_ptr<CStreamBufferPool> pOwner) { m_pPoolOwner = std::move(pOwner); }
  // A thread given up on at a stop has not ended yet.
  bool isLingering() const { return m_bLingering.load(); }
  // Test seam: blocks until no writer thread given up on at a stop still runs.
  static void WaitForLingeringWriters();

  // Test seams, process-wide. The next n thread starts fail as a failed
  // thread creation would; the free-space query can be replaced.
  using FreeSpaceQuery = std::function<int(const std::string& utf8Path, uint64_t* pFree, uint64_t* pTotal)>;
  static void FailThreadStarts(uint32_t uiCount);
  static void SetFreeSpaceQuery(FreeSpaceQuery query);
  // Replaces the write call of the frame files (disk number, file, bytes);
  // it returns what write would, with errno set on failure.
  using WriteCall = std::function<ssize_t(uint32_t uiDisk, int fd, const uint8_t* pData, size_t uiBytes)>;
  static void SetWriteCall(WriteCall call);

 private:
  void TaskDiskWriter();
  ssize_t writeSome(int fd, const uint8_t* pData, size_t uiBytes);
  int queryFreeSpace(uint64_t* pFree, uint64_t* pTotal);
  void returnLatentBuffers();
  // Under the queue lock: the queued frames go back to the pool unwritten.
  void returnQueuedLocked();

  CHostBridgeHold m_HostBridge;
  CLog* m_pLog;
  std::wstring m_Directory;
  std::wstring m_Prefix;
  std::wstring m_Extension;
  std::string m_DirectoryUtf8;
  std::string m_PrefixUtf8;
  std::string m_ExtensionUtf8;
  uint32_t m_uiDiskNumber = 0;
  uint64_t m_uiDiskSize = 0;
  std::atomic<uint64_t> m_uiFreeBytes{0};
  std::atomic<bool> m_bDiskFull{false};
  std::atomic<uint64_t> m_uiBytesWritten{0};
  std::atomic<uint32_t> m_uiFilesWritten{0};
  std::atomic<double> m_dPeakRate{0};
  std::atomic<double> m_dAverageRate{0};
  std::atomic<double> m_dTotalTimeUs{0};
  std::atomic<uint32_t> m_uiNotWritten{0};
  std::shared_ptr<CWriterRoom> m_pRoom;
  std::shared_ptr<CStreamBufferPool> m_pPoolOwner;

  CStreamBufferPool* m_pReturnPool = nullptr;
  std::thread m_Thread;
  std::mutex m_QueueMutex;  // the queues, the pending count and the latent return
  std::condition_variable m_Signal;
  uint32_t m_uiPending = 0;
  CRing<CStreamBuffer*> m_BufferQueue;
  CRing<uint32_t> m_CommandQueue;
  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bStopRequested{false};
  std::condition_variable m_Ended;  // the thread ended (under the queue lock)
  bool m_bThreadEnded = true;
  std::atomic<bool> m_bLingering{false};
  // The frame in the thread's hands: FRAME_NONE, FRAME_WRITING until its file
  // is kept, FRAME_ABANDONED once a stop counted it as not written.
  enum : int { FRAME_NONE = 0, FRAME_WRITING = 1, FRAME_ABANDONED = 2 };
  std::atomic<int> m_iFrameState{FRAME_NONE};
  std::string m_WorkingDirectory;  // the thread's copy
};

class CDriveWriter {
 public:
  static constexpr uint32_t MAX_DRIVES = 4;
  static constexpr size_t PATH_CHARS = 1024;

  CDriveWriter();
  ~CDriveWriter();
  CDriveWriter(const CDriveWriter&) = delete;
  CDriveWriter& operator=(const CDriveWriter&) = delete;

  int initialize(const std::wstring& root, const std::wstring& prefix, const std::wstring& extension,
                 CStreamBufferPool* pPool);
  // The owner of the pool given to initialize, held by every writer, so that
  // a writer thread left blocked at a stop never returns a buffer to a freed pool.
  void setPoolOwner(std::shared_ptr<CStreamBufferPool> pOwner) { m_pPoolOwner = std::move(pOwner); }
  int addDiskDrive(const std::wstring& directory, const std::wstring& prefix, const std::wstring& extension,
                   CStreamBufferPool* pPool);
  int startWriting();
  int stopWriting();
  // The two halves of stopWriting. The request returns the writers it asked,
  // shared, so that a wait for them outlives this object; the end gives every
  // writer until uiDeadlineMs of the process clock.
  std::vector<std::shared_ptr<CDiskDrive>> requestStop();
  int stopWriting(uint64_t uiDeadlineMs);
  int enqueue(CStreamBuffer* pBuffer);
  // As enqueue, but while every running writer's queue is full it waits for
  // room until bStop says to give up: the pool's buffers hold the camera back
  // instead of a frame being dropped.
  int enqueueWait(CStreamBuffer* pBuffer, const std::atomic<bool>& bStop, const std::atomic<bool>& bKill);
  int getStatistics(kvrx_stream_stats_t* pStats);
  void clearStatistics();
  bool isValid(bool bCheckWriters) const;

  const std::wstring& streamDirectory() const { return m_StreamDirectory; }
  uint32_t nextDrive() const { return m_uiNextDrive; }
  CDiskDrive* drive(uint32_t i) const { return i < MAX_DRIVES ? m_Drives[i].get() : nullptr; }

 private:
  int startNewDirectory();

  std::wstring m_RootPath = L"./";
  std::wstring m_StreamDirectory;
  CHostBridgeHold m_HostBridge;
  CLog* m_pLog;
  uint32_t m_uiNextDrive = 0;  // only the receiving thread moves it while running
  uint32_t m_DriveCount = 0;
  std::shared_ptr<CDiskDrive> m_Drives[MAX_DRIVES];
  CStreamBufferPool* m_pReturnPool = nullptr;
  bool m_bRunning = false;
  CQueuedCount m_Queued;
  std::shared_ptr<CWriterRoom> m_pRoom = std::make_shared<CWriterRoom>();
  std::shared_ptr<CStreamBufferPool> m_pPoolOwner;
};
