#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "Clock.h"
#include "ICamDriverInterface.h"
#include "IDiskStreamer.h"
#include "Log.h"
#include "OSWaitObject.h"
#include "kavrixcore.h"

namespace {

uint64_t NowUs() { return kvrx::Clock().NowMs() * 1000; }

// The receiving thread asks for a higher share of the processor where the
// process may; real-time scheduling is never used.
constexpr int kReceiveNice = -5;
// How long the receiving thread waits for a buffer to come back before it
// looks at its stop flags again.
constexpr uint32_t kNoBufferWaitMs = 1;
// The longest single wait for the receiving thread's end.
constexpr uint32_t kEndWaitStepMs = 10;

}  // namespace

IDiskStreamer* IDiskStreamer::Create() { return new (std::nothrow) CWinDiskStreamer(); }

void CStreamRunEnd::Set() {
  {
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_bEnded = true;
  }
  m_Changed.notify_all();
}

bool CStreamRunEnd::WaitUntil(uint64_t uiDeadlineMs) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  while (!m_bEnded) {
    const uint64_t uiNow = kvrx::Clock().NowMs();
    if (uiNow >= uiDeadlineMs) break;
    // In short steps: a replaced clock that leaps to the deadline would give
    // up on a thread that is only waiting for its turn on a core.
    kvrx::WaitFor(m_Changed, lock, static_cast<uint32_t>(std::min<uint64_t>(uiDeadlineMs - uiNow, kEndWaitStepMs)),
                  [&] { return m_bEnded; });
  }
  return m_bEnded;
}

CStreamStop::~CStreamStop() { Done(); }

void CStreamStop::Done() {
  if (m_bDone) return;
  m_bDone = true;
  if (m_pWaiting) m_pWaiting->fetch_sub(1);
}

void CStreamStop::Await() {
  for (const auto& pDrive : m_Drives) pDrive->awaitEnded(m_uiWriterDeadlineMs);
  if (m_pRunEnd) m_pRunEnd->WaitUntil(m_uiReceiveDeadlineMs);
}

int IDiskStreamer::GetStatistics(kvrx_stream_stats_t* pStats) {
  if (pStats == nullptr) return -1;
  kvrx_stream_stats_t s{};
  const int iRunStatus = m_iRunStatus.load();
  if (m_pDriveWriter) {
    m_pDriveWriter->getStatistics(&s);
    if (s.iStatus >= 0) s.iStatus = iRunStatus;
  } else {
    s.iStatus = iRunStatus;
  }
  // Frames the writers were given and have neither written nor given up:
  // the run is not over while one waits, however the receive ended.
  const bool bWaiting = s.uiDiskFramesWritten + s.uiNumFramesDropped < s.uiNumFramesQueued;
  s.uiNumFramesDropped += m_uiFramesDropped.load();
  if (s.iStatus == KVRX_STREAM_STATUS_ENDED && bWaiting) {
    s.iStatus = KVRX_STREAM_STATUS_RUNNING;
  } else if (s.iStatus == KVRX_STREAM_STATUS_ENDED && s.uiNumFramesDropped != 0) {
    // A run that ended with frames lost does not say it ended well.
    s.iStatus = KVRX_STREAM_STATUS_FRAMES_DROPPED;
  }
  CLog::GetInstance()->log(LOG_TRACE, L"%s: streamStats.iStatus= %d, m_iRunStatus= %d.\n",
                           L"IDiskStreamer::GetStatistics", s.iStatus, iRunStatus);
  // Rates run until the receiving thread ends, however it ended.
  const uint64_t ullEnd = m_bThreadStopped.load() ? m_ullStopTime.load() : NowUs();
  const uint64_t ullStart = m_ullStartTime.load();
  const uint64_t ullElapsed = ullEnd > ullStart ? ullEnd - ullStart : 0;
  if (ullElapsed > 0) {
    const double dFrames = static_cast<double>(m_uiFramesReceived.load());
    s.dblFramesPerSec = dFrames * 1e6 / static_cast<double>(ullElapsed);
    s.dblMBPerSec = static_cast<double>(m_uiFrameSize) / 1048576.0 * dFrames * 1e6 / static_cast<double>(ullElapsed);
  }
  const uint32_t uiControl = pStats->uiStreamControlReg;
  *pStats = s;
  pStats->uiStreamControlReg = uiControl;
  return 0;
}

CWinDiskStreamer::CWinDiskStreamer() : m_pLog(CLog::GetInstance()), m_pWaitObject(new CWinOSWaitObject()) {
  m_pWaitObject->Reset();
}

CWinDiskStreamer::~CWinDiskStreamer() {
  CompleteStop();
  JoinThread();
  // The writers give buffers back to the pool: they end before it goes.
  m_pDriveWriter.reset();
}

int CWinDiskStreamer::Initialize(ICamDriverInterface* pTransport, uint32_t uiFrameSizeBytes, std::wstring rootPath,
                                 std::wstring filePrefix, std::wstring fileExtension) {
  static const wchar_t* const kName = L"CWinDiskStreamer::Initialize";
  m_pLog->log(LOG_TRACE, L"%s: ENTERED: uiFrameSizeBytes= %d\n", kName, static_cast<int>(uiFrameSizeBytes));
  m_bReady = false;
  if (pTransport == nullptr) return -1;
  CompleteStop();
  JoinThread();  // a run of an earlier set-up
  m_pTransport = pTransport;
  if (m_pDriveWriter) {
    m_pDriveWriter->stopWriting();
    m_pDriveWriter.reset();
  }
  m_RootPath = std::move(rootPath);
  m_FilePrefix = std::move(filePrefix);
  m_uiFrameSize = uiFrameSizeBytes;
  int iResult = TakeFreePool() ? m_pBufferPool->allocate(uiFrameSizeBytes, POOL_BUFFERS) : -1;
  if (iResult >= 0) {
    m_pDriveWriter.reset(new (std::nothrow) CDriveWriter());
    if (m_pDriveWriter) m_pDriveWriter->setPoolOwner(m_pBufferPool);
    iResult =
        m_pDriveWriter ? m_pDriveWriter->initialize(m_RootPath, m_FilePrefix, fileExtension, m_pBufferPool.get()) : -1;
  }
  m_bReady = iResult == 0;
  m_pLog->log(LOG_TRACE, L"%s: LEAVING.\n", kName);
  return iResult;
}

int CWinDiskStreamer::StartStream(uint32_t uiNumFrames, uint64_t ullIntervalMs) {
  static const wchar_t* const kName = L"CWinDiskStreamer::StartStream";
  // Nothing starts while a stop is waited out, nor beside a thread of an
  // earlier run that has not ended.
  if (IsStopping()) return -1;
  CompleteStop();
  if (KillThread(kvrx::Clock().NowMs() + KILL_WAIT_MS) != 0) return -1;
  m_bKillRequested = false;
  m_bStopRequested = false;
  m_pWaitObject->Reset();
  ICamDriverInterface* pTransport = m_pTransport.load();
  if (pTransport == nullptr || !m_pDriveWriter || !m_bReady.load()) return -1;
  pTransport->StreamerStartReceive();
  m_uiNumFrames = uiNumFrames;
  m_ullInterval = ullIntervalMs;
  m_pDriveWriter->clearStatistics();
  // Not checked: a writer that did not start refuses its frames, which are counted.
  m_pDriveWriter->startWriting();
  m_uiFramesReceived = 0;
  m_uiFramesDropped = 0;
  // Running from the moment the thread exists, so that the caller never
  // waits on a clock for the thread to be scheduled.
  m_iRunStatus = 1;
  m_bThreadStopped = false;
  try {
    m_pRunEnd = std::make_shared<CStreamRunEnd>();
    m_Thread = std::thread([this, pEnd = m_pRunEnd] {
      StreamerTask();
      pEnd->Set();  // the last this thread does with the streamer
    });
  } catch (const std::exception&) {
    m_iRunStatus = 0;
    m_bThreadStopped = true;
    m_pLog->log(LOG_ERROR, L"%s: Streamer Thread Creation FAILED!\n", kName);
    return -1;
  }
  const int iStatus = m_iRunStatus.load();
  if (iStatus == 1 || (uiNumFrames != 0 && m_uiFramesReceived.load() == uiNumFrames)) {
    m_pLog->log(LOG_TRACE, L"%s: Thread Started Sucessfully.\n", kName);
    return 0;
  }
  if (iStatus != 0) {
    m_pLog->log(LOG_ERROR, L"%s: Thread Stopped with error %d\n", kName, iStatus);
  } else {
    m_pLog->log(LOG_ERROR, L"%s: Thread FAILED to Start\n", kName);
  }
  return -1;
}

void CWinDiskStreamer::StreamerTask() {
  static const wchar_t* const kName = L"CWinDiskStreamer::StreamerTask";
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  if (::setpriority(PRIO_PROCESS, tid, kReceiveNice) == 0) {
    m_pLog->log(LOG_TRACE, L"%s: Thread Priority Set to %d", L"CWinDiskStreamer::StartStream", 2);
  } else {
    m_pLog->log(LOG_ERROR, L"%s: FAILED to set Thread Priority!", L"CWinDiskStreamer::StartStream");
  }
  const uint32_t uiNumFrames = m_uiNumFrames.load();
  const uint64_t ullInterval = m_ullInterval;
  const uint64_t ullWait = ullInterval > PACING_THRESHOLD_MS ? ullInterval - PACING_THRESHOLD_MS / 2 : 0;
  m_pLog->log(LOG_TRACE, L"%s: ENTERED. Num Frames= %d, Sleeptime %lld msecs.\n", kName, static_cast<int>(uiNumFrames),
              static_cast<long long>(ullWait));
  m_ullStartTime = NowUs();
  bool bWarned = false;
  bool bDone = false;
  bool bStopped = false;
  int iStatus = 1;
  while (!bStopped && !m_bKillRequested.load() && !bDone) {
    if (ullWait != 0) {
      const int r = m_pWaitObject->Wait(static_cast<uint32_t>(std::min<uint64_t>(ullWait, 0xFFFFFFFEu)));
      if (r != IOSWaitObject::OSWAIT_TIMEOUT) {
        m_pLog->log(LOG_DEBUG, L"%s: Stopping from user action %d. Frames Received= %d\n", kName, r,
                    static_cast<int>(m_uiFramesReceived.load()));
        iStatus = 0;
        bStopped = true;
        break;
      }
    }
    ICamDriverInterface* pTransport = m_pTransport.load();
    if (pTransport == nullptr) {
      m_pLog->log(LOG_ERROR,
                  L"%s: Stopping because Driver Interface disappeared! Was the program terminated? Received %d of %d "
                  L"frames.\n",
                  kName, static_cast<int>(m_uiFramesReceived.load()), static_cast<int>(uiNumFrames));
      iStatus = -1;
      bStopped = true;
      break;
    }
    CStreamBuffer* pBuffer = m_pBufferPool->getBuffer();
    if (pBuffer == nullptr) {
      if (!bWarned) {
        m_pLog->log(LOG_WARNING,
                    L"%s: No Buffers available.  Your machine may be too slow to keep up with the given exposure "
                    L"rates.\n",
                    kName);
        bWarned = true;
      }
      // Waits for a returned buffer instead of spinning, and takes it.
      pBuffer = m_pBufferPool->waitBuffer(kNoBufferWaitMs);
      if (pBuffer == nullptr) continue;
    }
    const uint32_t uiFrame = m_uiFramesReceived.load();
    uint32_t uiLength = 0;
    bool bShort = false;
    const int iResult = ReceiveFrame(pTransport, pBuffer, &uiLength, &bShort);
    if (iResult == CUT_FAILED) {
      // Received, but no frame to write: counted, and the run goes on.
      m_uiFramesReceived = uiFrame + 1;
      m_uiFramesDropped.fetch_add(1);
      m_pBufferPool->putBuffer(pBuffer, false);
      m_pLog->log(LOG_ERROR, L"%s: Enqueue failed for frame %d. Dropping frame.\n", kName,
                  static_cast<int>(uiFrame + 1));
      if (uiNumFrames != 0 && uiFrame + 1 >= uiNumFrames) bDone = true;
      continue;
    }
    if (iResult < 0) {
      m_pLog->log(LOG_ERROR, L"%s: Error receiving frame %d.\n", kName, static_cast<int>(uiFrame));
      // A failed receive holds no frame: it never becomes the preview.
      m_pBufferPool->putBuffer(pBuffer, false);
      // The status tells a lost camera from any other failed receive.
      iStatus = iResult == KVRX_STREAM_STATUS_CAMERA_LOST ? iResult : KVRX_STREAM_STATUS_RECEIVE_ERROR;
      bStopped = true;
      break;
    }
    if (uiLength != 0) {
      m_pLog->log(LOG_DEBUG, L"%s: Received %d bytes for frame %d.\n", kName, static_cast<int>(uiLength),
                  static_cast<int>(uiFrame));
      pBuffer->m_uiUsedLength = uiLength;
      pBuffer->m_uiFrameNumber = uiFrame;
      m_uiFramesReceived = uiFrame + 1;
      if (m_pDriveWriter->enqueueWait(pBuffer, m_bStopRequested, m_bKillRequested) != 0) {
        m_uiFramesDropped.fetch_add(1);
        m_pBufferPool->putBuffer(pBuffer, true);
        m_pLog->log(LOG_ERROR, L"%s: Enqueue failed for frame %d. Dropping frame.\n", kName,
                    static_cast<int>(uiFrame + 1));
      }
      if (uiNumFrames != 0 && uiFrame + 1 >= uiNumFrames) bDone = true;
    } else {
      m_pLog->log(LOG_DEBUG, L"%s: No data received for frame %d- must be timeout.\n", kName,
                  static_cast<int>(uiFrame));
      m_pBufferPool->putBuffer(pBuffer, false);
    }
    if (m_bStopRequested.load() && bShort) {
      m_bKillRequested = true;
      m_pLog->log(LOG_DEBUG, L"%s: Stopping on short frame %d.  Got %d, wanted %d\n", kName,
                  static_cast<int>(m_uiFramesReceived.load()), static_cast<int>(uiLength),
                  static_cast<int>(m_uiFrameSize));
    }
  }
  m_ullStopTime = NowUs();
  m_pLog->log(LOG_TRACE, L"%s: Stopping. Received %d of %d frames. Status= %d\n", kName,
              static_cast<int>(m_uiFramesReceived.load()), static_cast<int>(uiNumFrames), iStatus == 1 ? 0 : iStatus);
  m_iRunStatus = iStatus == 1 ? 0 : iStatus;
  m_bThreadStopped = true;
}

int CWinDiskStreamer::ReceiveFrame(ICamDriverInterface* pTransport, CStreamBuffer* pBuffer, uint32_t* pLength,
                                   bool* pbShort) {
  if (!m_pCutter) {
    uint32_t uiLength = static_cast<uint32_t>(std::min<size_t>(m_uiFrameSize, pBuffer->m_uiCapacity));
    const int iResult = pTransport->StreamerRecvImageData(pBuffer, &uiLength);
    *pLength = static_cast<uint32_t>(std::min<size_t>(uiLength, pBuffer->m_uiCapacity));
    *pbShort = *pLength < m_uiFrameSize;
    return iResult;
  }
  // The camera sends whole rows: the whole frame comes in first, then the
  // window is cut out of it into the stream buffer.
  CStreamBuffer& whole = m_pCutter->WholeFrame();
  const uint32_t uiRoom = static_cast<uint32_t>(whole.m_uiCapacity);
  const uint32_t uiWhole = std::min(m_pCutter->FrameBytes(), uiRoom);
  uint32_t uiReceived = uiWhole;
  const int iResult = pTransport->StreamerRecvImageData(&whole, &uiReceived);
  uiReceived = std::min(uiReceived, uiRoom);
  *pbShort = uiReceived < uiWhole;
  *pLength = 0;
  if (iResult < 0 || uiReceived == 0) return iResult;
  // A frame ended early is cut with its missing bytes zero, as it is written uncut.
  if (uiReceived < uiWhole) std::memset(whole.m_pData + uiReceived, 0, uiWhole - uiReceived);
  const int iCut = m_pCutter->Cut(uiWhole, pBuffer->m_pData, static_cast<uint32_t>(pBuffer->m_uiCapacity));
  if (iCut <= 0) {
    m_pLog->log(LOG_ERROR, L"%s: Frame %d cannot be cut to the image area.\n", L"CWinDiskStreamer::StreamerTask",
                static_cast<int>(m_uiFramesReceived.load()));
    return CUT_FAILED;
  }
  *pLength = static_cast<uint32_t>(std::min<size_t>(static_cast<uint32_t>(iCut), pBuffer->m_uiCapacity));
  return iResult;
}

int CWinDiskStreamer::KillThread(uint64_t uiDeadlineMs) {
  static const wchar_t* const kName = L"CWinDiskStreamer::KillThread";
  if (!m_Thread.joinable()) return 0;
  AskThreadToEnd();
  if (!m_pRunEnd->WaitUntil(uiDeadlineMs)) {
    // Still inside the transport: left to end on its own. The streamer keeps
    // what it touches until JoinThread.
    m_bThreadLeft = true;
    m_pLog->log(LOG_ERROR, L"%s: Thread FAILED to stop (status %d)\n", kName, m_iRunStatus.load());
    return -1;
  }
  m_Thread.join();
  m_bThreadLeft = false;
  m_pLog->log(LOG_TRACE, L"%s: Thread Stopped (status %d).\n", kName, m_iRunStatus.load());
  return 0;
}

void CWinDiskStreamer::AskThreadToEnd() {
  m_bKillRequested = true;
  m_pWaitObject->Signal(1);
  // A receive in progress ends early, so that the wait does not wait out the
  // transport's time-out.
  if (ICamDriverInterface* pTransport = m_pTransport.load()) pTransport->StreamerStopReceive();
}

void CWinDiskStreamer::JoinThread() {
  if (!m_Thread.joinable()) return;
  AskThreadToEnd();
  m_Thread.join();
  m_bThreadLeft = false;
  m_pLog->log(LOG_TRACE, L"%s: Thread Stopped (status %d).\n", L"CWinDiskStreamer::KillThread", m_iRunStatus.load());
}

std::shared_ptr<CStreamStop> CWinDiskStreamer::RequestStop() {
  m_pLog->log(LOG_TRACE, L"%s: ENTERED.\n", L"CWinDiskStreamer::StopStream");
  auto pStop = std::make_shared<CStreamStop>();
  pStop->m_pWaiting = m_pStopsWaiting;
  m_pStopsWaiting->fetch_add(1);
  m_bStopRequested = true;
  if (ICamDriverInterface* pTransport = m_pTransport.load()) pTransport->StreamerStopReceive();
  if (m_pDriveWriter) pStop->m_Drives = m_pDriveWriter->requestStop();
  if (m_Thread.joinable()) {
    // Asked at once, so that the thread ends while the writers do.
    m_bKillRequested = true;
    m_pWaitObject->Signal(1);
    pStop->m_pRunEnd = m_pRunEnd;
  }
  // The writers' wait, then the receiving thread's after it.
  pStop->m_uiWriterDeadlineMs = kvrx::Clock().NowMs() + CDiskDrive::STOP_WAIT_MS;
  pStop->m_uiReceiveDeadlineMs = pStop->m_uiWriterDeadlineMs + KILL_WAIT_MS;
  if (!m_bStopPending) {
    m_uiWriterDeadlineMs = pStop->m_uiWriterDeadlineMs;
    m_uiReceiveDeadlineMs = pStop->m_uiReceiveDeadlineMs;
  }
  m_bStopPending = true;
  return pStop;
}

int CWinDiskStreamer::FinishStop(const CStreamStop& stop) {
  // A stop of a streamer that is gone meanwhile was ended by its tear-down.
  if (stop.m_pWaiting != m_pStopsWaiting) return 0;
  return CompleteStop();
}

int CWinDiskStreamer::CompleteStop() {
  if (!m_bStopPending) return 0;
  m_bStopPending = false;
  if (m_pDriveWriter) m_pDriveWriter->stopWriting(m_uiWriterDeadlineMs);
  const int iResult = KillThread(m_uiReceiveDeadlineMs);
  m_pLog->log(LOG_TRACE, L"%s: LEAVING.\n", L"CWinDiskStreamer::StopStream");
  return iResult;
}

int CWinDiskStreamer::StopStream() {
  const std::shared_ptr<CStreamStop> pStop = RequestStop();
  pStop->Await();
  return FinishStop(*pStop);
}

void CWinDiskStreamer::Deinitialize() {
  m_bReady = false;
  ICamDriverInterface* pTransport = m_pTransport.exchange(nullptr);
  // The receive in progress is ended through the transport the thread uses.
  m_bKillRequested = true;
  m_pWaitObject->Signal(1);
  if (pTransport != nullptr) pTransport->StreamerStopReceive();
  CompleteStop();
  JoinThread();
  if (m_pDriveWriter) {
    m_pDriveWriter->stopWriting();
    m_pDriveWriter.reset();
  }
  // Only now that nothing can touch them.
  if (TakeFreePool()) m_pBufferPool->freeBuffers();
}

bool CWinDiskStreamer::TakeFreePool() {
  if (m_pBufferPool.use_count() == 1) return true;
  try {
    m_pBufferPool = std::make_shared<CStreamBufferPool>();
  } catch (const std::bad_alloc&) {
    return false;  // the old pool stays, untouched, with its holder
  }
  return true;
}

int CWinDiskStreamer::GetPreviewImage(uint8_t* pDest, uint32_t* pSize, uint32_t* pFrameNumber, uint32_t uiTimeoutMs) {
  return m_pBufferPool->getPreviewImage(pDest, pSize, pFrameNumber, uiTimeoutMs);
}
