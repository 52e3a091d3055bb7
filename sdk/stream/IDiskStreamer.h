// Records a run of frames from a camera to disk: a receiving thread fills
// pool buffers through the camera's transport, numbers the frames and hands
// them to the drive writers, which write one file per frame.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CDriveWriter.h"
#include "CStreamBufferPool.h"

class CLog;
class ICamDriverInterface;
class IOSWaitObject;
struct kvrx_stream_stats_t;

// Cuts a window out of the whole frames a camera sends, for a stream whose
// files hold the window only: the receive fills WholeFrame(), the cut goes
// into the stream buffer.
class IStreamFrameCutter {
 public:
  virtual ~IStreamFrameCutter() = default;
  // Where a whole camera frame is received, with room for at least FrameBytes().
  virtual CStreamBuffer& WholeFrame() = 0;
  // The size of a whole frame as the camera sends it.
  virtual uint32_t FrameBytes() const = 0;
  // Cuts the frame of uiReceived bytes held in WholeFrame() into pOut (uiRoom
  // bytes): the bytes written, or negative when the frame cannot be cut.
  virtual int Cut(uint32_t uiReceived, uint8_t* pOut, uint32_t uiRoom) = 0;
};

// The end of one run's receiving thread, shared with whoever waits for it.
class CStreamRunEnd {
 public:
  void Set();
  // Waits until the end or until uiDeadlineMs of the process clock.
  bool WaitUntil(uint64_t uiDeadlineMs);

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  bool m_bEnded = false;
};

// A stop asked for and not yet waited out. The wait needs none of the
// camera's locks: it holds its own share of what it waits for, so that the
// stream may be torn down meanwhile.
class CStreamStop {
 public:
  ~CStreamStop();
  // The writers until their deadline, then the receiving thread until its
  // own. Nothing starts on the stream until this stop is destroyed.
  void Await();

 private:
  friend class CWinDiskStreamer;
  void Done();

  std::vector<std::shared_ptr<CDiskDrive>> m_Drives;
  std::shared_ptr<CStreamRunEnd> m_pRunEnd;
  // The streamer's count of stops still waiting; also names the streamer.
  std::shared_ptr<std::atomic<int>> m_pWaiting;
  bool m_bDone = false;
  uint64_t m_uiWriterDeadlineMs = 0;
  uint64_t m_uiReceiveDeadlineMs = 0;
};

class IDiskStreamer {
 public:
  // The platform's streamer, or null when memory is short.
  static IDiskStreamer* Create();

  virtual ~IDiskStreamer() = default;
  virtual int StartStream(uint32_t uiNumFrames, uint64_t ullIntervalMs) = 0;
  virtual int StopStream() = 0;
  virtual int Initialize(ICamDriverInterface* pTransport, uint32_t uiFrameSizeBytes, std::wstring rootPath,
                         std::wstring filePrefix, std::wstring fileExtension) = 0;
  virtual void Deinitialize() = 0;
  virtual int GetPreviewImage(uint8_t* pDest, uint32_t* pSize, uint32_t* pFrameNumber, uint32_t uiTimeoutMs) = 0;
  // StopStream in three steps, so that the wait may run outside the camera's
  // locks: the request (under them), the wait, and the end (under them
  // again), which reports 0, or -1 when the receiving thread did not end.
  virtual std::shared_ptr<CStreamStop> RequestStop() = 0;
  virtual int FinishStop(const CStreamStop& stop) = 0;
  // A stop asked for is still being waited out, or left a receiving thread
  // that has not ended yet: nothing may start meanwhile.
  bool IsStopping() const { return m_pStopsWaiting->load() > 0 || (m_bThreadLeft.load() && !m_bThreadStopped.load()); }

  int GetStatistics(kvrx_stream_stats_t* pStats);
  // Set while no run goes on; none: frames are written as received.
  void SetFrameCutter(std::unique_ptr<IStreamFrameCutter> pCutter) { m_pCutter = std::move(pCutter); }
  IStreamFrameCutter* FrameCutter() const { return m_pCutter.get(); }
  // True once Initialize succeeded: a streamer whose set-up failed never starts.
  bool IsReady() const { return m_bReady.load(); }

  // Test access.
  CDriveWriter* DriveWriter() const { return m_pDriveWriter.get(); }
  uint32_t FramesReceived() const { return m_uiFramesReceived.load(); }
  int RunStatus() const { return m_iRunStatus.load(); }

 protected:
  std::atomic<ICamDriverInterface*> m_pTransport{nullptr};
  std::unique_ptr<CDriveWriter> m_pDriveWriter;
  uint32_t m_uiFrameSize = 0;
  uint64_t m_ullInterval = 0;
  std::atomic<uint32_t> m_uiFramesReceived{0};
  std::atomic<bool> m_bStopRequested{false};
  std::wstring m_RootPath;
  std::wstring m_FilePrefix;
  std::atomic<int> m_iRunStatus{0};
  // Process-clock microseconds at the receiving thread's start and end.
  std::atomic<uint64_t> m_ullStartTime{0};
  std::atomic<uint64_t> m_ullStopTime{0};
  std::atomic<bool> m_bThreadStopped{true};
  std::atomic<bool> m_bReady{false};
  // Frames received in this run that no writer took.
  std::atomic<uint32_t> m_uiFramesDropped{0};
  std::unique_ptr<IStreamFrameCutter> m_pCutter;
  std::shared_ptr<std::atomic<int>> m_pStopsWaiting = std::make_shared<std::atomic<int>>(0);
  // A stop gave up on the receiving thread, which has not been joined since.
  std::atomic<bool> m_bThreadLeft{false};
};

class CWinDiskStreamer final : public IDiskStreamer {
 public:
  static constexpr uint64_t PACING_THRESHOLD_MS = 1000;
  static constexpr uint32_t POOL_BUFFERS = 16;
  // ReceiveFrame: a frame came in that the cutter could not cut.
  static constexpr int CUT_FAILED = -1000;
  // How long a stop waits for the receiving thread, after the writers' wait.
  static constexpr uint32_t KILL_WAIT_MS = 5000;

  CWinDiskStreamer();
  ~CWinDiskStreamer() override;
  CWinDiskStreamer(const CWinDiskStreamer&) = delete;
  CWinDiskStreamer& operator=(const CWinDiskStreamer&) = delete;

  int StartStream(uint32_t uiNumFrames, uint64_t ullIntervalMs) override;
  int StopStream() override;
  int Initialize(ICamDriverInterface* pTransport, uint32_t uiFrameSizeBytes, std::wstring rootPath,
                 std::wstring filePrefix, std::wstring fileExtension) override;
  void Deinitialize() override;
  int GetPreviewImage(uint8_t* pDest, uint32_t* pSize, uint32_t* pFrameNumber, uint32_t uiTimeoutMs) override;
  std::shared_ptr<CStreamStop> RequestStop() override;
  int FinishStop(const CStreamStop& stop) override;

  CStreamBufferPool& Pool() { return *m_pBufferPool; }

 private:
  void StreamerTask();
  // Receives one frame into pBuffer, through the cutter when there is one.
  // *pbShort: the camera's frame arrived shorter than it is.
  int ReceiveFrame(ICamDriverInterface* pTransport, CStreamBuffer* pBuffer, uint32_t* pLength, bool* pbShort);
  // Ends the receiving thread, waiting for it until uiDeadlineMs of the
  // process clock: 0, or -1 with the thread left to end on its own (it is
  // joined later, before anything it touches goes).
  int KillThread(uint64_t uiDeadlineMs);
  // The kill request, the pacing wait's cancel and the transport's stop.
  void AskThreadToEnd();
  // Ends the receiving thread however long it takes: before what it touches is freed.
  void JoinThread();
  // Ends a stop that was asked for and waited out: 0, or KillThread's -1.
  int CompleteStop();
  // A pool still held by a writer thread left blocked at a stop is left to
  // it; the streamer goes on with a pool of its own. False: no memory for one.
  bool TakeFreePool();

  CLog* m_pLog;
  std::thread m_Thread;
  std::atomic<bool> m_bKillRequested{false};
  std::atomic<uint32_t> m_uiNumFrames{0};
  std::unique_ptr<IOSWaitObject> m_pWaitObject;
  std::shared_ptr<CStreamRunEnd> m_pRunEnd;
  bool m_bStopPending = false;
  uint64_t m_uiWriterDeadlineMs = 0;
  uint64_t m_uiReceiveDeadlineMs = 0;
  std::shared_ptr<CStreamBufferPool> m_pBufferPool = std::make_shared<CStreamBufferPool>();
};
