// The drive writers on a folder of the test: the stream folder and file
// names, the turn over the four writers, refusals that hand the buffer back,
// full disks and short writes, and buffers returned at stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "CDriveWriter.h"
#include "Eventually.h"
#include "FileSizeLimit.h"
#include "LogWatch.h"
#include "TextConv.h"
#include "kavrixcore.h"

namespace fs = std::filesystem;

namespace {

class DriveWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Root = fs::temp_directory_path() / ("kvrx_drive_" + std::to_string(::getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_Root);
    fs::create_directories(m_Root);
    ASSERT_EQ(m_Pool.allocate(1000, 48), 0);
  }
  void TearDown() override {
    CDiskDrive::SetFreeSpaceQuery(nullptr);
    CDiskDrive::FailThreadStarts(0);
    m_Writer.reset();
    fs::remove_all(m_Root);
  }
  std::wstring Root() const { return kvrx::Utf8ToWide(m_Root.string()); }
  void Init() {
    m_Writer = std::make_unique<CDriveWriter>();
    ASSERT_EQ(m_Writer->initialize(Root(), L"cam", L"wjd", &m_Pool), 0);
  }
  // A buffer of the pool holding frame n.
  CStreamBuffer* Frame(uint32_t n, size_t used = 1000) {
    CStreamBuffer* p = m_Pool.getBuffer();
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return nullptr;
    std::memset(p->m_pData, static_cast<int>(0x40 + n % 64), p->m_uiCapacity);
    p->m_uiUsedLength = used;
    p->m_uiFrameNumber = n;
    return p;
  }
  // Waits until every buffer is back in the pool.
  ::testing::AssertionResult AllReturned() {
    return kvrx::test::Eventually("every buffer back in the pool",
                                  [&] { return m_Pool.freeCount() + (m_Pool.hasPreview() ? 1u : 0u) == 48u; });
  }
  uint64_t Written() {
    kvrx_stream_stats_t s{};
    m_Writer->getStatistics(&s);
    return s.uiDiskFramesWritten;
  }
  fs::path Folder() const { return fs::path(kvrx::WideToUtf8(m_Writer->streamDirectory())); }
  std::vector<uint8_t> ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  fs::path m_Root;
  CStreamBufferPool m_Pool;
  std::unique_ptr<CDriveWriter> m_Writer;
};

TEST_F(DriveWriterTest, StreamFolderAndFileNames) {
  Init();
  const std::string name = Folder().filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{8}_\d{2}\.\d{2}\.\d{2}\.\d{3})"))) << name;
  EXPECT_EQ(Folder().parent_path(), m_Root);
  ASSERT_EQ(m_Writer->startWriting(), 0);
  ASSERT_EQ(m_Writer->enqueue(Frame(17)), 0);
  ASSERT_TRUE(AllReturned());
  m_Writer->stopWriting();
  const std::vector<uint8_t> bytes = ReadFile(Folder() / "cam_0000017.wjd");
  ASSERT_EQ(bytes.size(), 1008u);  // the buffer: the frame rounded up to 16
  EXPECT_EQ(bytes[999], 0x40 + 17);

  // A root that does not exist: no folder, no writer.
  CDriveWriter missing;
  EXPECT_EQ(missing.initialize(Root() + L"/absent", L"cam", L"wjd", &m_Pool), DRIVE_ERR_CREATE_DIRECTORY);
  EXPECT_EQ(missing.drive(0), nullptr);
  EXPECT_EQ(missing.startWriting(), DRIVE_ERR_NOT_CONFIGURED);
  EXPECT_EQ(missing.enqueue(Frame(1)), DRIVE_ERR_NOT_CONFIGURED);
}

TEST_F(DriveWriterTest, WriterSetUpCodes) {
  CDriveWriter w;
  EXPECT_EQ(w.addDiskDrive(Root(), L"p", L"e", nullptr), DRIVE_ERR_NOT_CONFIGURED);
  EXPECT_EQ(w.addDiskDrive(L"", L"p", L"e", &m_Pool), DRIVE_ERR_FILE);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(w.addDiskDrive(Root(), L"p", L"e", &m_Pool), 0);
  EXPECT_EQ(w.addDiskDrive(Root(), L"p", L"e", &m_Pool), DRIVE_ERR_MAX_DRIVES);
  CDiskDrive d;
  EXPECT_EQ(d.configure(0, L"", L"p", L"e", &m_Pool), DRIVE_ERR_EMPTY_PATH);
  EXPECT_EQ(d.configure(0, Root(), L"p", L"e", nullptr), DRIVE_ERR_NO_POOL);
  EXPECT_EQ(d.start(), DRIVE_ERR_NOT_CONFIGURED);
  EXPECT_LT(d.configure(0, Root() + L"/absent", L"p", L"e", &m_Pool), 0);  // no disk to ask
  EXPECT_EQ(d.enqueue(nullptr), DRIVE_ERR_NOT_RUNNING);
}

// The turn: 0, 1, 2, 3, 0, ... across runs; a writer that did not start is
// passed over instead of refusing every frame dealt to it.
TEST_F(DriveWriterTest, RoundRobinCarriesOverAndSkipsADeadWriter) {
  Init();
  ASSERT_EQ(m_Writer->startWriting(), 0);
  std::vector<uint32_t> turns;
  for (uint32_t n = 0; n < 6; ++n) {
    turns.push_back(m_Writer->nextDrive());
    ASSERT_EQ(m_Writer->enqueue(Frame(n)), 0);
  }
  EXPECT_EQ(turns, (std::vector<uint32_t>{0, 1, 2, 3, 0, 1}));
  ASSERT_TRUE(AllReturned());
  m_Writer->stopWriting();
  EXPECT_EQ(m_Writer->nextDrive(), 2u);

  // Second run into the same folder: the same names again, the turn goes on.
  kvrxtest::LogWatch log;
  CDiskDrive::FailThreadStarts(1);  // writer 0 of this run
  ASSERT_EQ(m_Writer->startWriting(), 0);
  EXPECT_TRUE(log.Has("CDiskDrive::start: disk 0, Thread Creation FAILED!"));
  EXPECT_FALSE(m_Writer->drive(0)->isRunning());
  turns.clear();
  for (uint32_t n = 0; n < 6; ++n) {
    ASSERT_EQ(m_Writer->enqueue(Frame(n)), 0) << n;
    turns.push_back((m_Writer->nextDrive() + 3) % 4);  // the writer that took it
  }
  EXPECT_EQ(turns, (std::vector<uint32_t>{2, 3, 1, 2, 3, 1}));
  ASSERT_TRUE(AllReturned());
  kvrx_stream_stats_t s{};
  m_Writer->getStatistics(&s);
  EXPECT_EQ(s.uiNumFramesQueued, 6u);
  EXPECT_EQ(s.uiTotalBytesQueued, 6u * 1008u);
  EXPECT_EQ(s.uiDiskFramesWritten, 6u);
  m_Writer->stopWriting();
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(Folder())) ++files;
  EXPECT_EQ(files, 6u);

  // No writer at all: refused, nothing counted.
  CDiskDrive::FailThreadStarts(4);
  EXPECT_EQ(m_Writer->startWriting(), DRIVE_ERR_NO_WRITER_STARTED);
  CStreamBuffer* p = Frame(9);
  EXPECT_EQ(m_Writer->enqueue(p), DRIVE_ERR_NOT_CONFIGURED);
  m_Pool.putBuffer(p, false);
}

// Writers held inside their free-space query after their first frame fill
// their queues: the frame that finds no room is refused (its buffer stays
// with the caller) and does not move the turn; everything accepted is
// written once the writers go on, and stop returns what is still queued.
TEST_F(DriveWriterTest, FullQueueRefusesAndStopReturnsQueuedBuffers) {
  std::mutex m;
  std::condition_variable cv;
  bool hold = true;
  CDiskDrive::SetFreeSpaceQuery([&](const std::string& path, uint64_t* pFree, uint64_t* pTotal) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return !hold || pTotal != nullptr; });  // configure passes
    *pFree = uint64_t{1} << 40;
    if (pTotal != nullptr) *pTotal = uint64_t{1} << 41;
    return path.empty() ? -1 : 0;
  });
  Init();
  ASSERT_EQ(m_Writer->startWriting(), 0);
  uint32_t accepted = 0;
  int refused = 0;
  CStreamBuffer* pRefused = nullptr;
  for (uint32_t n = 0; n < 40 && pRefused == nullptr; ++n) {
    CStreamBuffer* p = Frame(n);
    const uint32_t turn = m_Writer->nextDrive();
    refused = m_Writer->enqueue(p);
    if (refused == 0) {
      ++accepted;
    } else {
      pRefused = p;
      EXPECT_EQ(m_Writer->nextDrive(), turn);
    }
    // Each writer takes its first frame and then waits in the query.
    if (n < 4) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Refused only when every writer's queue is full.
  EXPECT_EQ(refused, DRIVE_ERR_QUEUE_FULL);
  ASSERT_NE(pRefused, nullptr);
  EXPECT_GE(accepted, 32u);
  EXPECT_LE(accepted, 36u);
  m_Pool.putBuffer(pRefused, false);
  {
    std::lock_guard<std::mutex> lock(m);
    hold = false;
  }
  cv.notify_all();
  ASSERT_TRUE(AllReturned());
  EXPECT_EQ(Written(), accepted);

  // Stop with frames queued: they come back unwritten.
  hold = true;
  const uint64_t before = Written();
  for (uint32_t n = 0; n < 12; ++n) ASSERT_EQ(m_Writer->enqueue(Frame(100 + n)), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> lock(m);
    hold = false;
    cv.notify_all();
  });
  m_Writer->stopWriting();
  release.join();
  EXPECT_TRUE(AllReturned());
  EXPECT_LT(Written(), before + 12);
  kvrx_stream_stats_t stats{};
  m_Writer->getStatistics(&stats);
  EXPECT_EQ(stats.uiNumFramesDropped, before + 12 - Written());  // returned unwritten, and counted
}

// Statistics sampled while four writers run: a frame is counted as queued
// before a writer can write it, so no sample shows more frames written (or
// written and dropped) than queued.
TEST_F(DriveWriterTest, NoStatisticsSampleShowsMoreWrittenThanQueued) {
  constexpr uint32_t kFrames = 400;
  Init();
  ASSERT_EQ(m_Writer->startWriting(), 0);
  std::atomic<bool> bDone{false};
  std::atomic<uint32_t> uiSamples{0};
  std::atomic<uint32_t> uiBad{0};
  kvrx_stream_stats_t bad{};
  std::thread sampler([&] {
    while (!bDone.load()) {
      kvrx_stream_stats_t s{};
      m_Writer->getStatistics(&s);
      if (s.uiDiskFramesWritten + s.uiNumFramesDropped > s.uiNumFramesQueued && uiBad.fetch_add(1) == 0) bad = s;
      uiSamples.fetch_add(1);
    }
  });
  // The sampler runs before the first frame, however late its thread starts.
  EXPECT_TRUE(kvrx::test::Eventually("the sampler's first sample", [&] { return uiSamples.load() > 0; }));
  const std::atomic<bool> bNoStop{false};
  for (uint32_t n = 0; n < kFrames; ++n) {
    CStreamBuffer* p = nullptr;
    while ((p = m_Pool.getBuffer()) == nullptr) std::this_thread::yield();
    p->m_uiUsedLength = 1000;
    p->m_uiFrameNumber = n;
    ASSERT_EQ(m_Writer->enqueueWait(p, bNoStop, bNoStop), 0) << n;
  }
  const bool bReturned = AllReturned();
  bDone = true;
  sampler.join();
  ASSERT_TRUE(bReturned);
  EXPECT_EQ(uiBad.load(), 0u) << "e.g. written " << bad.uiDiskFramesWritten << ", dropped " << bad.uiNumFramesDropped
                              << ", queued " << bad.uiNumFramesQueued;
  EXPECT_GT(uiSamples.load(), 0u);
  EXPECT_EQ(Written(), kFrames);
  m_Writer->stopWriting();
}

// The free space falls below a frame during the run: frames are skipped
// (each logged), "Disk full" once per writer and full period, status -2;
// when space comes back writing goes on.
TEST_F(DriveWriterTest, DiskFillsUpDuringTheRun) {
  std::atomic<uint64_t> free{uint64_t{1} << 40};
  CDiskDrive::SetFreeSpaceQuery([&](const std::string&, uint64_t* pFree, uint64_t* pTotal) {
    *pFree = free.load();
    if (pTotal != nullptr) *pTotal = uint64_t{1} << 41;
    return 0;
  });
  Init();
  kvrxtest::LogWatch log;
  ASSERT_EQ(m_Writer->startWriting(), 0);
  for (uint32_t n = 0; n < 8; ++n) ASSERT_EQ(m_Writer->enqueue(Frame(n)), 0);
  ASSERT_TRUE(AllReturned());
  free = 500;  // less than one buffer
  for (uint32_t n = 8; n < 24; ++n) ASSERT_EQ(m_Writer->enqueue(Frame(n)), 0);
  ASSERT_TRUE(AllReturned());
  kvrx_stream_stats_t s{};
  m_Writer->getStatistics(&s);
  EXPECT_EQ(s.iStatus, -2);
  EXPECT_EQ(s.uiNumFramesQueued, 24u);
  // Each writer still writes the frame it judged by the old figure.
  EXPECT_EQ(s.uiDiskFramesWritten, 12u);
  EXPECT_EQ(log.Count("Disk full"), 4u);
  EXPECT_EQ(log.Count("not written: disk full"), 12u);

  free = uint64_t{1} << 40;
  for (uint32_t n = 24; n < 32; ++n) ASSERT_EQ(m_Writer->enqueue(Frame(n)), 0);
  ASSERT_TRUE(AllReturned());
  m_Writer->getStatistics(&s);
  EXPECT_EQ(s.uiDiskFramesWritten, 16u);  // the first frame of each writer after it is judged full
  EXPECT_EQ(s.iStatus, 0);
  m_Writer->stopWriting();
}

// A file cut short by the file-size limit is a failed write that marks the
// disk full, not a written file; a short frame's file has zeros past it.
TEST_F(DriveWriterTest, ShortWriteFailsAndShortFrameIsZeroFilled) {
  Init();
  ASSERT_EQ(m_Writer->startWriting(), 0);
  // A short frame over a buffer that held an earlier frame.
  CStreamBuffer* p = Frame(3, 600);
  ASSERT_EQ(m_Writer->enqueue(p), 0);
  ASSERT_TRUE(AllReturned());
  std::vector<uint8_t> bytes = ReadFile(Folder() / "cam_0000003.wjd");
  ASSERT_EQ(bytes.size(), 1008u);
  EXPECT_EQ(bytes[599], 0x43);
  EXPECT_EQ(std::count(bytes.begin() + 600, bytes.end(), 0), 408);

  kvrxtest::LogWatch log;
  bool returned = false;
  {
    const kvrx::test::FileSizeLimit limit(512);
    ASSERT_TRUE(limit.Active());
    ASSERT_EQ(m_Writer->enqueue(Frame(5)), 0);
    returned = AllReturned();
  }
  ASSERT_TRUE(returned);
  kvrx_stream_stats_t s{};
  m_Writer->getStatistics(&s);
  EXPECT_EQ(s.uiDiskFramesWritten, 1u);
  EXPECT_EQ(s.iStatus, -2);
  EXPECT_EQ(s.uiNumFramesDropped, 1u);
  EXPECT_TRUE(log.Has("Error writing file"));
  // The cut frame leaves nothing behind, under its name or a temporary one.
  EXPECT_EQ(ReadFile(Folder() / "cam_0000003.wjd").size(), 1008u);
  EXPECT_EQ(std::distance(fs::directory_iterator(Folder()), fs::directory_iterator()), 1);
  m_Writer->stopWriting();
}

}  // namespace
