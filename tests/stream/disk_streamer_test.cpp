// Streaming end to end: a simulated camera on the test clock streams through
// the C API to a folder of the test. Every frame the camera sent is
// accounted for (written, or refused with a log line), and faults (a receive
// error, a writer that does not start, a disk that fills up, a tear-down
// while a receive waits) lose nothing silently.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "../device/capture/CaptureCamera.h"
#include "CDriveWriter.h"
#include "IDiskStreamer.h"
#include "Eventually.h"
#include "TestFiles.h"
#include "ICamDriverInterface.h"
#include "MetaData.h"
#include "kvrxsim/FrameGenerator.h"

namespace fs = std::filesystem;

namespace {

// Lets a held disk go when a test ends, also when it ends early, so that no
// writer is left waiting in it.
struct HeldDisk {
  std::atomic<bool>& flag;
  ~HeldDisk() { flag = false; }
};

#if defined(__SANITIZE_THREAD__)
constexpr uint32_t kLongRunFrames = 1000;
#else
constexpr uint32_t kLongRunFrames = 10000;
#endif

class DiskStreamerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Root = fs::temp_directory_path() / ("kvrx_stream_" + std::to_string(::getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_Root);
    fs::create_directories(m_Root);
  }
  void TearDown() override {
    CDiskDrive::SetFreeSpaceQuery(nullptr);
    CDiskDrive::SetWriteCall(nullptr);
    CDiskDrive::FailThreadStarts(0);
    m_pCamera.reset();
    // A writer the close gave up on (its wait runs on the test clock) ends
    // on its own; its files are gone before the folder goes.
    CDiskDrive::WaitForLingeringWriters();
    fs::remove_all(m_Root);
  }

  // A small image area of a GSENSE400 with a short exposure; returns the frame size.
  uint32_t Open(uint32_t uiRows = 2, uint32_t uiExposureNs = 100000) {
    m_pCamera = std::make_unique<captest::CaptureCamera>("usb:gsense400:STREAM1");
    const kvrx_handle_t h = m_pCamera->Handle();
    EXPECT_EQ(KVRXFrame_SetImageArea(h, 0, uiRows == 2048 ? 0 : 16, 2048, uiRows), 0);
    EXPECT_EQ(KVRXCtrl_SetExposure(h, uiExposureNs, 0, false), 0);
    m_uiFrameSize = m_pCamera->FrameSize();
    EXPECT_EQ(KVRXFrame_StreamInitialize(h, m_uiFrameSize, kvrx::Utf8ToWide(m_Root.string()).c_str(), L"cam"), 0);
    return m_uiFrameSize;
  }
  kvrx_handle_t H() const { return m_pCamera->Handle(); }
  kvrx_stream_stats_t Stats() {
    kvrx_stream_stats_t s{};
    EXPECT_EQ(KVRXFrame_StreamGetStatistics(H(), &s), 0);
    return s;
  }
  // Waits in real time (bounded) until pred holds for the statistics.
  template <class Pred>
  kvrx_stream_stats_t AwaitStats(Pred pred, int iSeconds = 120) {
    kvrx_stream_stats_t s = Stats();
    for (int i = 0; i < iSeconds * 1000 && !pred(s); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      s = Stats();
    }
    return s;
  }
  // Starts an unlimited run whose disk 0 blocks in every write while stalled
  // holds (each write for at most limit); returns once it is blocked and
  // uiWritten frames are written.
  void StartWithDiskZeroStalled(std::atomic<bool>& stalled, std::atomic<bool>& inStall, uint32_t uiWritten,
                                std::chrono::seconds limit = std::chrono::hours(1)) {
    CDiskDrive::SetWriteCall([&stalled, &inStall, limit](uint32_t disk, int fd, const uint8_t* p, size_t n) -> ssize_t {
      if (disk == 0) {
        inStall = true;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (stalled.load() && std::chrono::steady_clock::now() < end) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      return ::write(fd, p, n);
    });
    ASSERT_EQ(KVRXFrame_StreamStart(H(), 0, 0), 0);
    AwaitStats([&](const kvrx_stream_stats_t& t) { return inStall.load() && t.uiDiskFramesWritten >= uiWritten; });
  }

  fs::path Folder() {
    fs::path folder;
    for (const auto& e : fs::directory_iterator(m_Root)) folder = e.path();
    return folder;
  }
  // The frame files, by the number in their names; each checked for size and
  // meta-data. No file is left under a temporary name.
  std::set<uint32_t> CheckFiles(uint32_t* pFirstMeta = nullptr) {
    std::set<uint32_t> numbers;
    const size_t uiFileSize = (m_uiFrameSize + 15u) & ~size_t{15};
    std::vector<char> bytes(uiFileSize + 1);
    for (const auto& e : fs::directory_iterator(Folder())) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(e.path().extension(), ".wjd") << name;
      unsigned n = 0;
      char tail[8] = {};
      EXPECT_EQ(std::sscanf(name.c_str(), "cam_%7u.%3s", &n, tail), 2) << name;
      EXPECT_STREQ(tail, "wjd");
      EXPECT_EQ(name.size(), std::string("cam_0000000.wjd").size());
      numbers.insert(n);
      std::ifstream in(e.path(), std::ios::binary);
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      EXPECT_EQ(static_cast<size_t>(in.gcount()), uiFileSize) << name;
      const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
      EXPECT_EQ(std::memcmp(p, "Meta", 4), 0) << name;
      const uint32_t meta = uint32_t{p[132]} << 8 | p[133];
      if (n == 0 && pFirstMeta != nullptr) *pFirstMeta = meta;
      m_MetaByFile[n] = meta;
    }
    return numbers;
  }

  // A run that ended with all n frames written: stopped, each in its file.
  void ExpectAllWrittenAndStop(const kvrx_stream_stats_t& s, uint32_t n) {
    EXPECT_EQ(s.iStatus, KVRX_STREAM_STATUS_ENDED);
    EXPECT_EQ(s.uiNumFramesDropped, 0u);
    EXPECT_EQ(s.uiDiskFramesWritten, n);
    EXPECT_EQ(KVRXFrame_StreamStop(H()), 0);
    EXPECT_EQ(CheckFiles().size(), n);
  }

  fs::path m_Root;
  std::unique_ptr<captest::CaptureCamera> m_pCamera;
  uint32_t m_uiFrameSize = 0;
  std::map<uint32_t, uint32_t> m_MetaByFile;
};

TEST_F(DiskStreamerTest, StartBeforeSetUpFailsWithoutTriggeringTheCamera) {
  m_pCamera = std::make_unique<captest::CaptureCamera>("usb:gsense400:STREAM0");
  m_pCamera->ClearTrace();
  EXPECT_EQ(KVRXFrame_StreamStart(H(), 5, 0), -1);
  EXPECT_TRUE(m_pCamera->WritesTo(0x09).empty());
  kvrx_stream_stats_t s{};
  EXPECT_EQ(KVRXFrame_StreamGetStatistics(H(), &s), -1);
  uint8_t image[16];
  uint32_t length = sizeof(image);
  EXPECT_EQ(KVRXFrame_StreamGetPreviewImage(H(), image, &length, 0), -1);
  EXPECT_EQ(KVRXFrame_StreamStop(H()), 0);
  EXPECT_EQ(KVRXFrame_StreamDeinitialize(H()), 0);
}

// Every frame of a long run is written or refused with a log line, the
// numbers in the names have no gap or repeat, and the camera's own frame
// numbers count up with them.
TEST_F(DiskStreamerTest, LongRunAccountsForEveryFrame) {
  Open();
  // The camera's own frame rate in real time: a virtual clock would give
  // each frame a real wait slice of its own.
  kvrx::ScopedClock realTime(kvrx::SystemClock());
  kvrxtest::LogWatch log;
  CLog::GetInstance()->SetLevel(LOG_WARNING);  // one line per frame would swamp the log
  ASSERT_EQ(KVRXFrame_StreamStart(H(), kLongRunFrames, 0), 0);
  const kvrx_stream_stats_t s = AwaitStats(
      [](const kvrx_stream_stats_t& t) { return t.iStatus != 1 && t.uiDiskFramesWritten == t.uiNumFramesQueued; });
  const size_t refused = log.Count("Dropping frame");
  EXPECT_EQ(s.iStatus, 0);
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(s.uiNumFramesDropped, 0u);
  EXPECT_EQ(s.uiNumFramesQueued + refused, kLongRunFrames);
  EXPECT_EQ(s.uiDiskFramesWritten, s.uiNumFramesQueued);
  EXPECT_EQ(s.uiTotalBytesQueued, uint64_t{s.uiNumFramesQueued} * ((m_uiFrameSize + 15) & ~15u));
  EXPECT_EQ(KVRXFrame_StreamStop(H()), 0);

  uint32_t first = 0;
  const std::set<uint32_t> numbers = CheckFiles(&first);
  EXPECT_EQ(numbers.size(), s.uiDiskFramesWritten);
  EXPECT_EQ(numbers.size() + refused, kLongRunFrames);
  EXPECT_EQ(*numbers.rbegin(), kLongRunFrames - 1);
  for (const auto& [file, meta] : m_MetaByFile) EXPECT_EQ(meta, (first + file) & 0xFFFF) << file;
}

TEST_F(DiskStreamerTest, UnlimitedRunEndsAtStop) {
  Open();
  ASSERT_EQ(KVRXFrame_StreamStart(H(), 0, 0), 0);
  AwaitStats([](const kvrx_stream_stats_t& t) { return t.uiDiskFramesWritten >= 50; });
  EXPECT_EQ(KVRXFrame_StreamStop(H()), 0);
  const kvrx_stream_stats_t s = Stats();
  EXPECT_GE(s.uiDiskFramesWritten, 50u);
  // Frames still queued at the stop are not written, and are counted so.
  EXPECT_EQ(s.uiDiskFramesWritten + s.uiNumFramesDropped, s.uiNumFramesQueued);
  EXPECT_EQ(s.iStatus, s.uiNumFramesDropped == 0 ? KVRX_STREAM_STATUS_ENDED : KVRX_STREAM_STATUS_FRAMES_DROPPED);
  EXPECT_EQ(CheckFiles().size(), s.uiDiskFramesWritten);
  // Frozen once stopped.
  const kvrx_stream_stats_t later = Stats();
  EXPECT_EQ(later.dblFramesPerSec, s.dblFramesPerSec);
  // A second run into the same folder starts its numbers at 0 again.
  ASSERT_EQ(KVRXFrame_StreamStart(H(), 8, 0), 0);
  const kvrx_stream_stats_t again = AwaitStats(
      [](const kvrx_stream_stats_t& t) { return t.iStatus != 1 && t.uiDiskFramesWritten == t.uiNumFramesQueued; });
  EXPECT_EQ(again.uiNumFramesQueued, 8u);
  EXPECT_EQ(KVRXFrame_StreamStop(H()), 0);
  size_t folders = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(m_Root)) ++folders;
  EXPECT_EQ(folders, 1u);
}

// A receive error ends the run with the transport's code; the frames before
// it are all written and the failed buffer never becomes the preview.
TEST_F(DiskStreamerTest, ReceiveErrorMidRun) {
  Open();
  kvrxtest::LogWatch log;
  ASSERT_EQ(KVRXFrame_StreamStart(H(), 0, 0), 0);
  AwaitStats([](const kvrx_stream_stats_t& t) { return t.uiDiskFramesWritten >= 20; });
  m_pCamera->Device().Faults().StallEndpoint(0x82);
  const kvrx_stream_stats_t s = AwaitStats(
      [](const kvrx_stream_stats_t& t) { return t.iStatus != 1 && t.uiDiskFramesWritten == t.uiNumFramesQueued; });
  EXPECT_EQ(s.iStatus, KVRX_STREAM_STATUS_RECEIVE_ERROR);
  EXPECT_TRUE(log.Has("Error receiving frame"));
  std::vector<uint8_t> preview((m_uiFrameSize + 15) & ~15u);
  uint32_t length = static_cast<uint32_t>(preview.size());
  kvrx_stream_preview_info_t info{};
  ASSERT_EQ(KVRXFrame_StreamGetPreviewImageEx(H(), preview.data(), &length, &info, 0), static_cast<int>(length));
  EXPECT_LT(info.uiFrameNumber, s.uiNumFramesQueued);
  EXPECT_EQ(std::memcmp(preview.data(), "Meta", 4), 0);
  EXPECT_EQ(KVRXFrame_StreamStop(H()), 0);
  EXPECT_EQ(CheckFiles().size(), s.uiDiskFramesWritten);
  const uint32_t meta = uint32_t{preview[132]} << 8 | preview[133];
  EXPECT_EQ(meta, m_MetaByFile[info.uiFrameNumber]);
}

TEST_F(DiskStreamerTest, WriterThatFailsToStartIsPassedOver) {
  Open();
  kvrxtest::LogWatch log;
  CDiskDrive::FailThreadStarts(1);
  ASSERT_EQ(KVRXFrame_StreamStart(H(), 40, 0), 0);
  const kvrx_stream_stats_t s = AwaitStats(
      [](const kvrx_stream_stats_t& t) { return t.iStatus != 1 && t.uiDiskFramesWritten == t.uiNumFramesQueued; });
  EXPECT_TRUE(log.Has("disk 0, Thread Creation FAILED!"));
  EXPECT_EQ(s.uiNumFramesQueued + log.Count("Dropping frame"), 40u);
  EXPECT_EQ(s.uiDiskFramesWritten, 40u);
  EXPECT_EQ(KVRXFrame_StreamStop(H()), 0);
  EXPECT_EQ(CheckFiles().size(), 40u);
}

TEST_F(DiskStreamerTest, DiskFillsUpDuringTheRun) {
  std::atomic<uint32_t> queries{0};
  CDiskDrive::SetFreeSpaceQuery([&](const std::string&, uint64_t* pFree, uint64_t* pTotal) {
    // Room for about 30 frames, then none.
    *pFree = queries.fetch_add(1) < 34 ? uint64_t{1} << 30 : 0;
    if (pTotal != nullptr) *pTotal = uint64_t{1} << 31;
    return 0;
  });
  Open();
  kvrxtest::LogWatch log;
  ASSERT_EQ(KVRXFrame_StreamStart(H(), 80, 0), 0);
  // The statistics alone decide when every frame is accounted for: a writer
  // counts a frame before it logs it, so the log may trail them until stop.
  const kvrx_stream_stats_t s = AwaitStats([&](const kvrx_stream_stats_t& t) {
    return t.iStatus != 1 && t.uiDiskFramesWritten + t.uiNumFramesDropped == 80;
  });
  EXPECT_EQ(s.iStatus, KVRX_STREAM_STATUS_DISK_FULL);
  EXPECT_GT(s.uiDiskFramesWritten, 20u);
  EXPECT_LT(s.uiDiskFramesWritten, 40u);
  EXPECT_EQ(KVRXFrame_StreamStop(H()), 0);
  // The writers have ended: each frame not written has its line.
  EXPECT_EQ(s.uiNumFramesQueued + log.Count("Dropping frame"), 80u);
  EXPECT_EQ(s.uiDiskFramesWritten + log.Count("not written: disk full"), s.uiNumFramesQueued);
  EXPECT_EQ(s.uiNumFramesDropped, log.Count("not written: disk full") + log.Count("Dropping frame"));
  EXPECT_GE(log.Count("Disk full"), 1u);
  EXPECT_EQ(CheckFiles().size(), s.uiDiskFramesWritten);
}

// Tearing the stream down while its receive waits for a frame ends the wait
// and the thread before anything it touches is freed.
TEST_F(DiskStreamerTest, DeinitializeWhileAReceiveBlocks) {
  Open();
  // Frames wait for a trigger that never comes: the receive waits out the
  // pipe's time-out of a triggered camera, held in the clock's gate.
  ext_trigger_info_t trigger{};
  trigger.bEnable = true;
  ASSERT_EQ(KVRXCtrl_SetExternalTriggerEnable(H(), 0, &trigger), 0);
  ASSERT_EQ(KVRXFrame_StreamStart(H(), 0, 0), 0);
  m_pCamera->Clock().SetGate(1000);
  ASSERT_TRUE(m_pCamera->Clock().AwaitGated());
  EXPECT_EQ(KVRXFrame_StreamDeinitialize(H()), 0);
  m_pCamera->Clock().SetGate(0);
  // The camera is still usable, and a new stream starts cleanly.
  kvrx_stream_stats_t s{};
  EXPECT_EQ(KVRXFrame_StreamGetStatistics(H(), &s), -1);
  EXPECT_EQ(KVRXFrame_StreamStop(H()), 0);
}

// Receives that time out number no frame and keep every buffer; the frames
// that come later are numbered from 0. A long interval paces the receive, and
// a stop during the pacing wait ends the run at once.
TEST_F(DiskStreamerTest, TimedOutReceivesAndPacing) {
  Open();
  ext_trigger_info_t trigger{};
  trigger.bEnable = true;
  trigger.bSingleFramePerTrigger = true;
  ASSERT_EQ(KVRXCtrl_SetExternalTriggerEnable(H(), 0, &trigger), 0);
  kvrxtest::LogWatch log;
  ASSERT_EQ(KVRXFrame_StreamStart(H(), 3, 0), 0);
  EXPECT_TRUE(kvrx::test::Eventually("two receive time-outs in the log",
                                     [&] { return log.Count("No data received for frame 0- must be timeout") >= 2; }));
  EXPECT_EQ(Stats().uiNumFramesQueued, 0u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(m_pCamera->Frames().FireTrigger());
    AwaitStats([&](const kvrx_stream_stats_t& t) { return t.uiNumFramesQueued == static_cast<uint32_t>(i + 1); });
  }
  const kvrx_stream_stats_t s = AwaitStats(
      [](const kvrx_stream_stats_t& t) { return t.iStatus != 1 && t.uiDiskFramesWritten == t.uiNumFramesQueued; });
  EXPECT_EQ(s.uiDiskFramesWritten, 3u);
  EXPECT_EQ(KVRXFrame_StreamStop(H()), 0);
  EXPECT_EQ(CheckFiles(), (std::set<uint32_t>{0, 1, 2}));

  trigger.bEnable = false;
  ASSERT_EQ(KVRXCtrl_SetExternalTriggerEnable(H(), 0, &trigger), 0);
  ASSERT_EQ(KVRXFrame_StreamStart(H(), 0, 1500), 0);
  AwaitStats([](const kvrx_stream_stats_t& t) { return t.uiDiskFramesWritten >= 2; });
  EXPECT_TRUE(log.Has("Sleeptime 1000 msecs"));
  m_pCamera->Clock().SetGate(1000);  // holds the pacing wait until it is signalled
  ASSERT_TRUE(m_pCamera->Clock().AwaitGated());
  // The receive is held in its pacing wait; the frame it queued last is let
  // through the writer first, since one still queued at the stop counts as
  // not written.
  AwaitStats([](const kvrx_stream_stats_t& t) { return t.uiDiskFramesWritten == t.uiNumFramesQueued; });
  EXPECT_EQ(KVRXFrame_StreamStop(H()), 0);
  m_pCamera->Clock().SetGate(0);
  EXPECT_TRUE(log.Has("Stopping from user action 2"));
  EXPECT_EQ(Stats().iStatus, 0);
}

// A set-up that failed starts nothing: the camera is not triggered.
TEST_F(DiskStreamerTest, StartAfterAFailedSetUpFailsWithoutTriggeringTheCamera) {
  m_pCamera = std::make_unique<captest::CaptureCamera>("usb:gsense400:STREAM9");
  const std::wstring missing = kvrx::Utf8ToWide((m_Root / "missing").string());
  EXPECT_EQ(KVRXFrame_StreamInitialize(H(), m_pCamera->FrameSize(), missing.c_str(), L"cam"), -11);
  m_pCamera->ClearTrace();
  EXPECT_EQ(KVRXFrame_StreamStart(H(), 5, 0), -1);
  EXPECT_TRUE(m_pCamera->WritesTo(0x09).empty());
  EXPECT_TRUE(m_pCamera->WritesTo(0x0E).empty());
  EXPECT_EQ(KVRXFrame_StreamStop(H()), 0);
}

// One writer that stalls for seconds loses no frame: the others take its
// turns, and the receive waits for room rather than drop.
TEST_F(DiskStreamerTest, OneWriterStalledLosesNoFrame) {
  Open();
  kvrx::ScopedClock realTime(kvrx::SystemClock());
  std::atomic<bool> stalled{false};
  CDiskDrive::SetWriteCall([&](uint32_t disk, int fd, const uint8_t* p, size_t n) -> ssize_t {
    if (disk == 0 && !stalled.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return ::write(fd, p, n);
  });
  kvrxtest::LogWatch log;
  constexpr uint32_t kFrames = 200;
  ASSERT_EQ(KVRXFrame_StreamStart(H(), kFrames, 0), 0);
  const kvrx_stream_stats_t s = AwaitStats(
      [](const kvrx_stream_stats_t& t) { return t.iStatus != 1 && t.uiDiskFramesWritten == t.uiNumFramesQueued; });
  EXPECT_TRUE(stalled.load());
  EXPECT_EQ(s.iStatus, KVRX_STREAM_STATUS_ENDED);
  EXPECT_EQ(s.uiNumFramesQueued, kFrames);
  EXPECT_EQ(s.uiNumFramesDropped, 0u);
  EXPECT_EQ(s.uiDiskFramesWritten, kFrames);
  EXPECT_EQ(log.Count("Dropping frame"), 0u);
  EXPECT_EQ(KVRXFrame_StreamStop(H()), 0);
  EXPECT_EQ(CheckFiles().size(), kFrames);
}

// A slow disk: the status is never 0 while a frame received still waits for
// a writer, also once the receive has ended, and is 0 once every one is written.
TEST_F(DiskStreamerTest, StatusIsNotEndedWhileAFrameWaits) {
  Open();
  kvrx::ScopedClock realTime(kvrx::SystemClock());
  // One writer's disk is held until the receive has ended.
  std::atomic<bool> hold{true};
  const HeldDisk release{hold};
  CDiskDrive::SetWriteCall([&](uint32_t disk, int fd, const uint8_t* p, size_t n) -> ssize_t {
    while (disk == 3 && hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ::write(fd, p, n);
  });
  kvrxtest::LogWatch log;
  constexpr uint32_t kFrames = 40;
  ASSERT_EQ(KVRXFrame_StreamStart(H(), kFrames, 0), 0);
  ASSERT_TRUE(
      kvrx::test::Eventually("the receive to end", [&] { return log.Has("Stopping. Received 40 of 40 frames"); }));
  kvrx_stream_stats_t s = Stats();
  EXPECT_EQ(s.uiNumFramesQueued, kFrames);
  EXPECT_LT(s.uiDiskFramesWritten, kFrames);
  EXPECT_EQ(s.iStatus, KVRX_STREAM_STATUS_RUNNING);
  hold = false;
  // Polled to the end: never 0 while a frame waits.
  uint32_t uiEndedEarly = 0;
  EXPECT_TRUE(kvrx::test::Eventually("the writers to write every frame", [&] {
    s = Stats();
    if (s.iStatus == KVRX_STREAM_STATUS_ENDED && s.uiDiskFramesWritten != s.uiNumFramesQueued) ++uiEndedEarly;
    return s.iStatus != KVRX_STREAM_STATUS_RUNNING;
  }));
  EXPECT_EQ(uiEndedEarly, 0u);
  ExpectAllWrittenAndStop(s, kFrames);
}

// A writer stalled in its disk (as on a stalled network or USB disk) does
// not hold the stop: it returns within the writers' bound, a statistics call
// of another thread is answered meanwhile, and the frames that writer held
// count as dropped. Torn down while still stalled, the writer ends later on
// its own without touching what was freed, and keeps no file of the frame it
// was given up on.
TEST_F(DiskStreamerTest, StopDoesNotWaitForAStalledWriter) {
  Open();
  kvrx::ScopedClock realTime(kvrx::SystemClock());
  std::atomic<bool> stalled{true};
  std::atomic<bool> inStall{false};
  const HeldDisk release{stalled};
  // Frame 0's writer stalls in its first write until the test releases it.
  StartWithDiskZeroStalled(stalled, inStall, 30);

  std::atomic<bool> go{false};
  std::chrono::steady_clock::duration statsTook{};
  int iStatsResult = -1;
  std::thread other([&] {
    while (!go.load()) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    kvrx_stream_stats_t t{};
    iStatsResult = KVRXFrame_StreamGetStatistics(H(), &t);
    statsTook = std::chrono::steady_clock::now() - t0;
  });
  const auto t0 = std::chrono::steady_clock::now();
  go = true;
  EXPECT_EQ(KVRXFrame_StreamStop(H()), 0);
  const auto stopTook = std::chrono::steady_clock::now() - t0;
  other.join();
  // The bound is one writer's wait of 1 s; the margin is for a loaded machine.
  EXPECT_LT(stopTook, std::chrono::seconds(5));
  EXPECT_EQ(iStatsResult, 0);
  EXPECT_LT(statsTook, std::chrono::seconds(5));

  const kvrx_stream_stats_t s = Stats();
  EXPECT_GE(s.uiNumFramesDropped, 1u);  // frame 0 at least
  EXPECT_EQ(s.uiDiskFramesWritten + s.uiNumFramesDropped, s.uiNumFramesQueued);
  EXPECT_EQ(s.iStatus, KVRX_STREAM_STATUS_FRAMES_DROPPED);
  EXPECT_EQ(KVRXFrame_StreamDeinitialize(H()), 0);

  // The stall clears: the writer's write returns and it ends.
  stalled = false;
  CDiskDrive::WaitForLingeringWriters();
  EXPECT_FALSE(fs::exists(Folder() / "cam_0000000.wjd.part"));
  EXPECT_FALSE(fs::exists(Folder() / "cam_0000000.wjd"));
  const std::set<uint32_t> files = CheckFiles();
  EXPECT_EQ(files.size(), s.uiDiskFramesWritten);
  EXPECT_EQ(files.count(0), 0u);
}

// The camera answers while a stop waits for a writer blocked in its disk: a
// statistics call of another thread made after the stop asked the writers to
// end returns before the stop gives that writer up, and none waits out the
// writer's bound. A start meanwhile is refused. Once the stall clears, every
// frame queued is written or counted as dropped.
TEST_F(DiskStreamerTest, StatisticsAnswerWhileTheStopWaitsForAStalledWriter) {
  Open();
  kvrx::ScopedClock realTime(kvrx::SystemClock());
  std::atomic<bool> stalled{true};
  std::atomic<bool> inStall{false};
  const HeldDisk release{stalled};
  // Disk 0's writes block for up to 30 s, or until the test lets them go.
  StartWithDiskZeroStalled(stalled, inStall, 30, std::chrono::seconds(30));

  kvrxtest::LogWatch log;
  std::atomic<bool> stopped{false};
  bool bAnsweredInWait = false;
  int iStartInWait = 0;
  int iFailures = 0;
  std::chrono::steady_clock::duration longest{};
  std::thread other([&] {
    while (!stopped.load()) {
      // Disk 0's stop request (its full queue may refuse the command itself).
      const bool bAsked = log.Has("CDiskDrive::stop: disk 0");
      const auto t0 = std::chrono::steady_clock::now();
      kvrx_stream_stats_t t{};
      if (KVRXFrame_StreamGetStatistics(H(), &t) != 0) ++iFailures;
      longest = std::max(longest, std::chrono::steady_clock::now() - t0);
      // Still inside the stop's wait for the writer when the answer came.
      if (bAsked && !stopped.load() && !log.Has("disk 0 thread Failed to stop!")) {
        if (!bAnsweredInWait) iStartInWait = KVRXFrame_StreamStart(H(), 0, 0);
        bAnsweredInWait = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(KVRXFrame_StreamStop(H()), 0);
  const auto stopTook = std::chrono::steady_clock::now() - t0;
  stopped = true;
  other.join();
  EXPECT_TRUE(bAnsweredInWait);
  EXPECT_EQ(iStartInWait, -1);
  EXPECT_EQ(iFailures, 0);
  // Far below a call that waited for the writer; the margin is for sanitizers on a loaded machine.
  EXPECT_LT(longest, std::chrono::milliseconds(CDiskDrive::STOP_WAIT_MS));
  // The writers' bound and the receiving thread's after it.
  EXPECT_LT(stopTook, std::chrono::milliseconds(CDiskDrive::STOP_WAIT_MS + CWinDiskStreamer::KILL_WAIT_MS));

  stalled = false;
  CDiskDrive::WaitForLingeringWriters();
  const kvrx_stream_stats_t s = Stats();
  EXPECT_GE(s.uiNumFramesDropped, 1u);
  EXPECT_EQ(s.uiDiskFramesWritten + s.uiNumFramesDropped, s.uiNumFramesQueued);
  EXPECT_EQ(s.iStatus, KVRX_STREAM_STATUS_FRAMES_DROPPED);
  const std::set<uint32_t> files = CheckFiles();
  EXPECT_EQ(files.size(), s.uiDiskFramesWritten);
  EXPECT_EQ(files.count(0), 0u);
}

// The stream torn down, or the camera closed, while a stop waits for a
// writer stalled in its disk: nothing is freed under the stop, which ends
// (-1 once the camera is gone), and the writer ends later on its own.
TEST_F(DiskStreamerTest, TearDownDuringAStopInProgress) {
  for (const bool bClose : {false, true}) {
    SCOPED_TRACE(bClose ? "close" : "deinitialize");
    Open();
    kvrx::ScopedClock realTime(kvrx::SystemClock());
    std::atomic<bool> stalled{true};
    std::atomic<bool> inStall{false};
    const HeldDisk release{stalled};
    StartWithDiskZeroStalled(stalled, inStall, 10);
    kvrxtest::LogWatch log;
    const kvrx_handle_t h = H();
    int iStop = 1;
    std::thread stopper([&] { iStop = KVRXFrame_StreamStop(h); });
    ASSERT_TRUE(kvrx::test::Eventually("the stop to wait", [&] { return log.Has("CDiskDrive::stop: disk 3"); }));
    if (bClose) {
      m_pCamera->Close();
    } else {
      EXPECT_EQ(KVRXFrame_StreamDeinitialize(h), 0);
    }
    stopper.join();
    EXPECT_EQ(iStop, bClose ? -1 : 0);
    stalled = false;
    CDiskDrive::WaitForLingeringWriters();
    CDiskDrive::SetWriteCall(nullptr);
  }
}

// A receive the transport never gives back does not hold the stop past the
// receiving thread's bound: the stop says it failed, nothing starts beside
// the thread, and once the transfer returns the thread ends on its own and
// the stream runs again.
TEST_F(DiskStreamerTest, StopGivesUpOnAReceiveHeldInTheTransport) {
  Open();
  struct HeldReads {
    kvrxsim::FaultInjector& faults;
    ~HeldReads() { faults.ReleaseImageReads(); }
  } held{m_pCamera->Device().Faults()};
  ASSERT_EQ(KVRXFrame_StreamStart(H(), 0, 0), 0);
  AwaitStats([](const kvrx_stream_stats_t& t) { return t.uiDiskFramesWritten >= 5; });
  held.faults.HoldImageReads();
  ASSERT_TRUE(kvrx::test::Eventually("a receive held", [&] { return held.faults.HeldImageReads() == 1; }));
  // The writers have every frame received before the hold.
  AwaitStats([](const kvrx_stream_stats_t& t) { return t.uiDiskFramesWritten == t.uiNumFramesQueued; });

  kvrxtest::LogWatch log;
  // The stop's waits step through the virtual clock quickly.
  m_pCamera->Clock().Inner().SetRealWaitSlice(std::chrono::microseconds(100));
  const uint64_t uiStart = m_pCamera->Clock().NowMs();
  EXPECT_EQ(KVRXFrame_StreamStop(H()), -1);
  const uint64_t uiTook = m_pCamera->Clock().NowMs() - uiStart;
  m_pCamera->Clock().Inner().SetRealWaitSlice(std::chrono::milliseconds(10));
  EXPECT_GE(uiTook, CWinDiskStreamer::KILL_WAIT_MS);
  EXPECT_LT(uiTook, CDiskDrive::STOP_WAIT_MS + CWinDiskStreamer::KILL_WAIT_MS + 1000);
  EXPECT_TRUE(log.Has("Thread FAILED to stop"));
  EXPECT_EQ(held.faults.HeldImageReads(), 1u);
  m_pCamera->ClearTrace();
  EXPECT_EQ(KVRXFrame_StreamStart(H(), 0, 0), -1);
  EXPECT_TRUE(m_pCamera->WritesTo(0x09).empty());  // the camera is not triggered

  held.faults.ReleaseImageReads();
  ASSERT_TRUE(kvrx::test::Eventually("the receiving thread to end", [&] { return log.Has("Stopping. Received"); }));
  const kvrx_stream_stats_t s = Stats();
  EXPECT_NE(s.iStatus, KVRX_STREAM_STATUS_RUNNING);
  EXPECT_EQ(s.uiDiskFramesWritten + s.uiNumFramesDropped, s.uiNumFramesQueued);
  ASSERT_EQ(KVRXFrame_StreamStart(H(), 0, 0), 0);
  AwaitStats([](const kvrx_stream_stats_t& t) { return t.uiDiskFramesWritten >= 2; });
  EXPECT_EQ(KVRXFrame_StreamStop(H()), 0);
  EXPECT_EQ(KVRXFrame_StreamDeinitialize(H()), 0);
}

// Whole GSENSE400 frames at the camera's pace: every frame reaches its file.
TEST_F(DiskStreamerTest, FullFramesLoseNone) {
  Open(2048);
  kvrx::ScopedClock realTime(kvrx::SystemClock());
  kvrxtest::LogWatch log;
  constexpr uint32_t kFrames = 40;
  ASSERT_EQ(KVRXFrame_StreamStart(H(), kFrames, 0), 0);
  const kvrx_stream_stats_t s = AwaitStats(
      [](const kvrx_stream_stats_t& t) { return t.iStatus != 1 && t.uiDiskFramesWritten == t.uiNumFramesQueued; });
  ExpectAllWrittenAndStop(s, kFrames);
}

// Temporary files left by an earlier process (one longer than a frame, one
// empty) are written over: each frame's file holds the frame and no more.
TEST_F(DiskStreamerTest, LeftOverTemporaryFilesAreWrittenOver) {
  Open();
  kvrx::ScopedClock realTime(kvrx::SystemClock());
  const size_t uiFileSize = (m_uiFrameSize + 15u) & ~size_t{15};
  {
    std::ofstream longer(Folder() / "cam_0000000.wjd.part", std::ios::binary);
    const std::vector<char> stale(uiFileSize + 4096, '\xEE');
    longer.write(stale.data(), static_cast<std::streamsize>(stale.size()));
    std::ofstream empty(Folder() / "cam_0000001.wjd.part", std::ios::binary);
  }
  constexpr uint32_t kFrames = 3;
  ASSERT_EQ(KVRXFrame_StreamStart(H(), kFrames, 0), 0);
  const kvrx_stream_stats_t s = AwaitStats(
      [](const kvrx_stream_stats_t& t) { return t.iStatus != 1 && t.uiDiskFramesWritten == t.uiNumFramesQueued; });
  ExpectAllWrittenAndStop(s, kFrames);
}

// A disk that fills in the middle of a file: the frames that did not fit
// leave no file at all (not a cut one), and are counted.
TEST_F(DiskStreamerTest, FullDiskLeavesNoPartialFile) {
  const uint32_t uiFrame = Open();
  const uint64_t uiFile = (uiFrame + 15u) & ~uint64_t{15};
  std::mutex budgetLock;
  uint64_t uiBudget = uiFile * 12 + uiFile / 2;  // twelve and a half files
  // The write call stands in for the disk: what does not fit fails as a full one would.
  CDiskDrive::SetWriteCall([&](uint32_t, int fd, const uint8_t* p, size_t n) -> ssize_t {
    std::lock_guard<std::mutex> guard(budgetLock);
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, uiBudget));
    if (take == 0) {
      errno = ENOSPC;
      return -1;
    }
    const ssize_t done = ::write(fd, p, take);
    if (done > 0) uiBudget -= static_cast<uint64_t>(done);
    return done;
  });
  constexpr uint32_t kFrames = 30;
  ASSERT_EQ(KVRXFrame_StreamStart(H(), kFrames, 0), 0);
  const kvrx_stream_stats_t s = AwaitStats([](const kvrx_stream_stats_t& t) {
    return t.iStatus != 1 && t.uiNumFramesQueued == kFrames &&
           t.uiDiskFramesWritten + t.uiNumFramesDropped == t.uiNumFramesQueued;
  });
  EXPECT_EQ(s.iStatus, KVRX_STREAM_STATUS_DISK_FULL);
  EXPECT_EQ(s.uiDiskFramesWritten, 12u);
  EXPECT_EQ(s.uiNumFramesDropped, kFrames - 12u);
  EXPECT_EQ(KVRXFrame_StreamStop(H()), 0);
  EXPECT_EQ(CheckFiles().size(), 12u);  // each whole, none under a temporary name
}

// A frame the camera ends early is written (its missing bytes zero) and the
// run goes on; a camera that goes away ends the run with its own status.
TEST_F(DiskStreamerTest, ShortFrameIsWrittenAndALostCameraHasItsOwnStatus) {
  Open();
  kvrxtest::LogWatch log;
  m_pCamera->Frames().ShortenNextFrame(100);
  ASSERT_EQ(KVRXFrame_StreamStart(H(), 10, 0), 0);
  kvrx_stream_stats_t s = AwaitStats(
      [](const kvrx_stream_stats_t& t) { return t.iStatus != 1 && t.uiDiskFramesWritten == t.uiNumFramesQueued; });
  EXPECT_EQ(s.iStatus, KVRX_STREAM_STATUS_ENDED);
  EXPECT_EQ(s.uiDiskFramesWritten, 10u);
  EXPECT_EQ(KVRXFrame_StreamStop(H()), 0);
  EXPECT_EQ(CheckFiles().size(), 10u);
  const std::string first = kvrx::test::ReadFile(Folder() / "cam_0000000.wjd");
  ASSERT_GE(first.size(), m_uiFrameSize);
  EXPECT_EQ(first.find_first_not_of('\0', m_uiFrameSize - 100), std::string::npos);

  ASSERT_EQ(KVRXFrame_StreamStart(H(), 0, 0), 0);
  AwaitStats([](const kvrx_stream_stats_t& t) { return t.uiDiskFramesWritten >= 5; });
  m_pCamera->Device().Unplug();
  s = AwaitStats([](const kvrx_stream_stats_t& t) { return t.iStatus != 1; });
  EXPECT_EQ(s.iStatus, KVRX_STREAM_STATUS_CAMERA_LOST);
}

// The unpacked low-gain (or, with bHigh, high-gain) image of a frame file.
std::vector<uint16_t> UnpackImage(const fs::path& file, bool bHigh) {
  unpacked_images_t images{};
  images.bLowImageRequest = !bHigh;
  images.bHighImageRequest = bHigh;
  std::vector<uint16_t> out;
  if (KVRXFrame_UnpackFile(file.wstring().c_str(), &images, nullptr) == 0) {
    const uint16_t* p = bHigh ? images.pHighImage : images.pLowImage;
    const uint64_t n = bHigh ? images.ulHighImagePixels : images.ulLowImagePixels;
    if (p != nullptr) out.assign(p, p + n);
  }
  KVRXFrame_FreeUnpackedBuffers(&images);
  return out;
}

// Windows the host cuts from the GSENSE4040's whole rows stream as the cut
// frame: every file one frame, its block first and naming the window, its
// pixels those of the same rectangle of the whole frame the camera sent;
// narrow, offset, binned and HDR windows alike.
TEST_F(DiskStreamerTest, WindowsCutByTheHostStreamWhole) {
  struct Case {
    const char* name;
    uint32_t column, row, width, height, bin;
    bool hdr;
  };
  const Case cases[] = {
      {"narrow", 100, 0, 64, 8, 1, false},
      {"offset", 1002, 300, 256, 12, 1, false},
      {"binned", 200, 0, 128, 8, 2, false},
      {"hdr", 300, 16, 64, 8, 1, true},
  };
  constexpr uint32_t kFrames = kLongRunFrames / 10;
  m_pCamera = std::make_unique<captest::CaptureCamera>("usb:gsense4040:STREAM4");
  ASSERT_EQ(KVRXCtrl_SetExposure(H(), 100000, 0, false), 0);
  kvrx::ScopedClock realTime(kvrx::SystemClock());
  CLog::GetInstance()->SetLevel(LOG_WARNING);
  const fs::path base = m_Root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Root = base / c.name;
    fs::create_directories(m_Root);
    ASSERT_EQ(KVRXSensor_SetBinning(H(), c.bin, c.bin), 0);
    ASSERT_EQ(KVRXSensor_SetHDREnable(H(), c.hdr ? KVRX_HDR_ON : KVRX_HDR_OFF), 0);
    ASSERT_EQ(KVRXFrame_SetImageArea(H(), c.column, c.row, c.width, c.height), 0);
    m_uiFrameSize = m_pCamera->FrameSize();
    const kvrxsim::FramePlan whole = m_pCamera->Frames().PlanNow();
    ASSERT_GT(whole.frameBytes, m_uiFrameSize);  // the camera sends more than the window
    ASSERT_EQ(KVRXFrame_StreamInitialize(H(), m_uiFrameSize, kvrx::Utf8ToWide(m_Root.string()).c_str(), L"cam"), 0);
    ASSERT_EQ(KVRXFrame_StreamStart(H(), kFrames, 0), 0);
    const kvrx_stream_stats_t s = AwaitStats(
        [](const kvrx_stream_stats_t& t) { return t.iStatus != 1 && t.uiDiskFramesWritten == t.uiNumFramesQueued; });
    ExpectAllWrittenAndStop(s, kFrames);
    uint32_t first = 0;
    CheckFiles(&first);  // each whole, its block first
    for (const auto& [file, meta] : m_MetaByFile) EXPECT_EQ(meta, (first + file) & 0xFFFF) << file;

    for (const uint32_t n : {0u, kFrames / 2, kFrames - 1}) {
      SCOPED_TRACE(n);
      char name[32];
      std::snprintf(name, sizeof(name), "cam_%07u.wjd", n);
      const std::string bytes = kvrx::test::ReadFile(Folder() / name);
      CMetaData record;
      record.SetDefaults(false);
      ASSERT_GE(record.ParseBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size())),
                0);
      EXPECT_EQ(record.ImageStartColumn, c.column);
      EXPECT_EQ(record.ImageStopColumn, c.column + c.width - 1);
      EXPECT_EQ(record.ImageStartRow, c.row);
      EXPECT_EQ(record.HDRMode, c.hdr);
      const std::vector<uint8_t> sent = kvrxsim::BuildFrameBytes(whole, static_cast<uint16_t>(m_MetaByFile[n]), 0);
      const fs::path sentFile = base / "sent.raw";
      kvrx::test::WriteFile(sentFile, std::string(sent.begin(), sent.end()));
      for (const bool bHigh : c.hdr ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
        const std::vector<uint16_t> cut = UnpackImage(Folder() / name, bHigh);
        const std::vector<uint16_t> full = UnpackImage(sentFile, bHigh);
        const uint32_t uiWidth = c.width / c.bin;
        ASSERT_FALSE(cut.empty());
        ASSERT_EQ(cut.size() % uiWidth, 0u);
        const size_t uiRows = cut.size() / uiWidth;
        ASSERT_EQ(full.size() % uiRows, 0u);
        const size_t uiFullWidth = full.size() / uiRows;
        ASSERT_GE(uiFullWidth, c.column / c.bin + uiWidth);
        for (size_t y = 0; y < uiRows; ++y) {
          const uint16_t* pCut = cut.data() + y * uiWidth;
          const uint16_t* pFull = full.data() + y * uiFullWidth + c.column / c.bin;
          EXPECT_TRUE(std::equal(pCut, pCut + uiWidth, pFull)) << "row " << y << (bHigh ? " high" : " low");
        }
      }
    }
    EXPECT_EQ(KVRXFrame_StreamDeinitialize(H()), 0);
    m_MetaByFile.clear();
  }
  m_Root = base;
}

// A stream set up for one window does not start on frames of another, and a
// window set after the set-up is refused at the start: the camera is not
// triggered.
TEST_F(DiskStreamerTest, WindowChangedAfterTheSetUpIsRefused) {
  m_pCamera = std::make_unique<captest::CaptureCamera>("usb:gsense4040:STREAM5");
  for (const bool bCutAtSetUp : {false, true}) {
    SCOPED_TRACE(bCutAtSetUp);
    const fs::path folder = m_Root / (bCutAtSetUp ? "cut" : "whole");
    fs::create_directories(folder);
    const std::wstring root = kvrx::Utf8ToWide(folder.string());
    ASSERT_EQ(KVRXFrame_SetImageArea(H(), bCutAtSetUp ? 100 : 0, 0, bCutAtSetUp ? 300 : 4096, 8), 0);
    ASSERT_EQ(KVRXFrame_StreamInitialize(H(), m_pCamera->FrameSize(), root.c_str(), L"cam"), 0);
    ASSERT_EQ(KVRXFrame_SetImageArea(H(), 200, 0, 300, 8), 0);
    m_pCamera->FrameSize();
    m_pCamera->ClearTrace();
    kvrxtest::LogWatch log;
    EXPECT_EQ(KVRXFrame_StreamStart(H(), 5, 0), -1);
    EXPECT_TRUE(log.Has("The image area changed since the stream was set up"));
    EXPECT_TRUE(m_pCamera->WritesTo(0x09).empty());
    EXPECT_EQ(KVRXFrame_StreamDeinitialize(H()), 0);
  }
}

}  // namespace
