/*
 * Exercises the operating system helpers for byte order, ticks and local time, file and folder
 * work, and error texts, against the real file system and process environment. The file tests
 * build their input in a TempDir, pass wide paths to the helpers and check the outcome through
 * ReadFile or std::filesystem. Environment variables and the clock belong to the whole process, so
 * tests replace them through scoped objects that live for one block. Many expectations are tied to
 * Linux: errno numbers, their message texts and /dev/full.
 */
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

#include "ScriptedPrompt.h"
#include "TestFiles.h"
#include "Clock.h"
#include "OSHelpers.h"

namespace {

using kvrx::test::ReadFile;
using kvrx::test::ScriptedPrompt;
using kvrx::test::TempDir;
using kvrx::test::WriteFile;

// Callers often take c_str() of the returned temporary. That pointer lives only until the end of
// the full expression, so a path that is used later is kept in a named wstring instead.
std::wstring Wide(const std::filesystem::path& p) { return p.wstring(); }

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_Name(name) {
    // The old value is copied before setenv or unsetenv runs, because either may invalidate the
    // pointer getenv returned. The comma keeps both assignments under the one if.
    if (const char* old = std::getenv(name)) m_Old = old, m_bHad = true;
    // Null removes the variable, which is not the same as setting it to an empty text; the
    // documents folder test uses both.
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Objects in one block are destroyed in reverse order, so nested overrides of the same name
  // would also unwind to the first value.
  ~ScopedEnv() {
    if (m_bHad)
      ::setenv(m_Name.c_str(), m_Old.c_str(), 1);
    else
      ::unsetenv(m_Name.c_str());
  }

 private:
  std::string m_Name, m_Old;
  // Tells a variable that was set but empty from one that was not set at all; m_Old is empty in
  // both cases.
  bool m_bHad = false;
};

// ---- Bits and bytes -------------------------------------------------------

TEST(BitsAndBytes, LowestSetBitIndex) {
  // The index counts from the least significant bit: 6 is binary 110, so its lowest set bit is 1.
  // Zero has no set bit and gives -1.
  const std::array<std::pair<uint32_t, int>, 6> cases{
      {{0x80000000u, 31}, {0, -1}, {6, 1}, {1, 0}, {0xFFFFFFFFu, 0}, {0x00010000u, 16}}};
  for (const auto& [value, index] : cases) {
    EXPECT_EQ(LowestSetBitIndex(value), index) << std::hex << value;
  }
}

TEST(BitsAndBytes, GetUIntFromBytesHonoursTheByteOrderFlag) {
  // With the flag false the first byte is the most significant, giving 0x1234; with true it is the
  // least significant, giving 0x3412.
  const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(GetUInt16FromBytes(bytes, false), 0x1234);
  EXPECT_EQ(GetUInt16FromBytes(bytes, true), 0x3412);
  EXPECT_EQ(GetUInt32FromBytes(bytes, false), 0x12345678u);
  EXPECT_EQ(GetUInt32FromBytes(bytes, true), 0x78563412u);
}

TEST(BitsAndBytes, PutUIntBigEndian) {
  struct Case {
    uint32_t value;
    uint32_t length;
    std::array<uint8_t, 6> expected;  // buffer starts as 0xAA everywhere
  };
  // A short length keeps the low bytes: 0xA1B2C3D4 in 3 bytes is B2 C3 D4. A length of 4 pads
  // 0x1234 in front with zeros. Lengths 0 and 5 must leave the buffer untouched, which the 0xAA
  // filling makes visible.
  const Case cases[] = {
      {0x1234, 2, {0x12, 0x34, 0xAA, 0xAA, 0xAA, 0xAA}}, {0x1234, 1, {0x34, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
      {0x1234, 5, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}}, {0x1234, 0, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
      {0x1234, 4, {0x00, 0x00, 0x12, 0x34, 0xAA, 0xAA}}, {0xA1B2C3D4u, 3, {0xB2, 0xC3, 0xD4, 0xAA, 0xAA, 0xAA}},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 6> buffer;
    buffer.fill(0xAA);
    PutUIntBigEndian(c.value, buffer.data(), c.length);
    EXPECT_EQ(buffer, c.expected) << "length " << c.length;
  }
}

// ---- Time -----------------------------------------------------------------

TEST(Ticks, TickDifference) {
  EXPECT_EQ(TickDifference(1234, 1234), 0u);
  EXPECT_EQ(TickDifference(1000, 1500), 500u);
  // Across a wrap of the counter: from the last value to 0 is one tick.
  EXPECT_EQ(TickDifference(UINT64_MAX, 0), 1u);
  // Nine ticks lead to UINT64_MAX, one more wraps to 0 and five follow, 15 in all; unsigned
  // subtraction modulo 2^64 gives the same.
  EXPECT_EQ(TickDifference(UINT64_MAX - 9, 5), 15u);
}

TEST(Ticks, GetTicksAndSleepMsFollowTheProcessClock) {
  kvrx::VirtualClock clock(5000);
  kvrx::ScopedClock scoped(clock);
  uint64_t stored = 0;
  EXPECT_EQ(GetTicks(&stored), 5000u);
  EXPECT_EQ(stored, 5000u);
  const auto realStart = std::chrono::steady_clock::now();
  // The sleep moves the virtual clock from 5000 to 65000 instead of blocking. The steady_clock
  // limit below, half of the requested minute, would catch a real sleep.
  SleepMs(60000);
  EXPECT_EQ(GetTicks(), 65000u);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(30));
}

TEST(LocalTime, PartsAndIsoText) {
  // Each start value lies outside the range checked below, so an output that is never written
  // fails the test.
  int y = 0, mo = 0, d = 0, h = -1, mi = -1, s = -1, ms = -1;
  GetLocalTimeParts(&y, &mo, &d, &h, &mi, &s, &ms);
  EXPECT_GE(y, 2024);
  EXPECT_TRUE(mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h >= 0 && h < 24 && mi >= 0 && mi < 60 && s >= 0 && s <= 60 &&
              ms >= 0 && ms < 1000);
  GetLocalTimeParts(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);  // null outputs are skipped

  char text[32];
  std::memset(text, 'x', sizeof(text));
  FormatIsoTimeText(text, sizeof(text));
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})"))) << text;
  // The text takes 23 characters, so its terminator is at index 23. A zero at index 31, where an
  // 'x' stood, shows that the tail was overwritten too.
  EXPECT_EQ(text[sizeof(text) - 1], '\0');  // the rest is cleared

  char small[8];
  std::memset(small, 'x', sizeof(small));
  FormatIsoTimeText(small, sizeof(small));
  // Eight elements hold seven characters and the terminator, so the text is cut after the first
  // digit of the month.
  EXPECT_EQ(std::strlen(small), 7u);
  EXPECT_EQ(std::string(small, 2), "20");
  FormatIsoTimeText(nullptr, 10);
}

// ---- Files ----------------------------------------------------------------

TEST(CopyFileChunked, CopiesEmptyAndMultiChunkFiles) {
  TempDir dir;
  // No data, exactly 8192 bytes, and a length that is no multiple of it: 20000 is two such blocks
  // and 3616 bytes. The sizes grow, so each later pass replaces a shorter out.bin.
  for (size_t size : {size_t{0}, size_t{8192}, size_t{20000}}) {
    std::string data(size, '\0');
    // The pattern passes through all 256 byte values before it repeats, so zero bytes and values
    // above 0x7F are copied as well.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 3);
    WriteFile(dir / "in.bin", data);
    EXPECT_EQ(CopyFileChunked(Wide(dir / "in.bin").c_str(), Wide(dir / "out.bin").c_str()), 0);
    EXPECT_EQ(ReadFile(dir / "out.bin"), data) << size;
  }
}

TEST(CopyFileChunked, FailuresReturnMinusOne) {
  TempDir dir;
  WriteFile(dir / "in.bin", std::string(20000, 'a'));
  WriteFile(dir / "small.bin", std::string(100, 'b'));
  const std::wstring in = Wide(dir / "in.bin");
  EXPECT_EQ(CopyFileChunked(nullptr, in.c_str()), -1);
  EXPECT_EQ(CopyFileChunked(in.c_str(), nullptr), -1);
  EXPECT_EQ(CopyFileChunked(Wide(dir / "missing.bin").c_str(), Wide(dir / "o.bin").c_str()), -1);
  EXPECT_EQ(CopyFileChunked(in.c_str(), Wide(dir / "no" / "such" / "o.bin").c_str()), -1);
  // A full disk: chunk writes fail, and a small copy fails when it is closed.
  EXPECT_EQ(CopyFileChunked(in.c_str(), L"/dev/full"), -1);
  EXPECT_EQ(CopyFileChunked(Wide(dir / "small.bin").c_str(), L"/dev/full"), -1);
  // A read that fails (a folder is no file).
  EXPECT_EQ(CopyFileChunked(Wide(dir.Path()).c_str(), Wide(dir / "o.bin").c_str()), -1);
}

TEST(CopyFileChunked, RefusesToCopyAFileOntoItself) {
  TempDir dir;
  const std::string data(20000, 'z');
  WriteFile(dir / "same.bin", data);
  // A hard link is a second name for the same file, so comparing path texts would not notice it.
  // Opening the target for writing would empty the source before it was read.
  std::filesystem::create_hard_link(dir / "same.bin", dir / "link.bin");
  EXPECT_EQ(CopyFileChunked(Wide(dir / "same.bin").c_str(), Wide(dir / "same.bin").c_str()), -1);
  EXPECT_EQ(CopyFileChunked(Wide(dir / "same.bin").c_str(), Wide(dir / "link.bin").c_str()), -1);
  EXPECT_EQ(ReadFile(dir / "same.bin"), data);
}

TEST(FilePaths, BackslashesAndNonAsciiNamesReachTheFileSystem) {
  TempDir dir;
  WriteFile(dir / "in.bin", "abc");
  std::filesystem::create_directory(dir / "sub");
  // On Linux a backslash is an ordinary character in a file name, so the helper has to turn it
  // into a separator. U+00E9 must reach the disk as the UTF-8 bytes C3 A9.
  std::wstring windowsStyle = Wide(dir.Path()) + L"\\sub\\caf\u00e9.bin";
  EXPECT_EQ(CopyFileChunked(Wide(dir / "in.bin").c_str(), windowsStyle.c_str()), 0);
  EXPECT_EQ(ReadFile(dir / "sub" / "caf\xc3\xa9.bin"), "abc");

  FILE* f = OpenFileWide(windowsStyle.c_str(), L"rb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(OpenFileWide(nullptr, L"rb"), nullptr);
  EXPECT_EQ(OpenFileWide(windowsStyle.c_str(), nullptr), nullptr);
  EXPECT_EQ(OpenFileWide(Wide(dir / "none").c_str(), L"rb"), nullptr);
}

TEST(CreateDirectoryReported, CreatesOneLevelAndReportsRealFailures) {
  TempDir dir;
  ScriptedPrompt prompt;
  EXPECT_TRUE(CreateDirectoryReported(Wide(dir / "a").c_str()));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a"));
  EXPECT_TRUE(CreateDirectoryReported(Wide(dir / "a").c_str()));  // exists already: fine
  EXPECT_FALSE(CreateDirectoryReported(nullptr));
  // Neither the folder that exists already nor the null path may raise a box.
  EXPECT_EQ(prompt.Count(), 0u);

  WriteFile(dir / "file", "x");
  const std::wstring bad = Wide(dir / "file");            // a file of that name
  const std::wstring deep = Wide(dir / "missing" / "b");  // one level only
  EXPECT_FALSE(CreateDirectoryReported(bad.c_str()));
  EXPECT_FALSE(CreateDirectoryReported(deep.c_str()));
  const auto records = prompt.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].title, L"Log Error");
  EXPECT_EQ(records[0].icon, kvrx::PromptIcon::Error);
  // rfind with position 0 can match only at the start, so this is a prefix check and whatever
  // follows the error text is left open.
  EXPECT_EQ(records[1].text.rfind(L"There was an error creating the Log File Directory: " + deep +
                                      L".\n\nFailed with error (2): No such file or directory",
                                  0),
            0u)
      << std::string(records[1].text.begin(), records[1].text.end());
}

TEST(GetDiskFreeBytes, ReportsTheVolumeOrMinusErrno) {
  TempDir dir;
  uint64_t freeBytes = 0, total = 0;
  EXPECT_EQ(GetDiskFreeBytes(Wide(dir.Path()).c_str(), &freeBytes, &total), 0);
  EXPECT_GT(total, 0u);
  EXPECT_LE(freeBytes, total);
  EXPECT_EQ(GetDiskFreeBytes(Wide(dir.Path()).c_str(), nullptr, nullptr), 0);
  // The error comes back as a negative errno value, here -2, so 0 remains the one success result.
  EXPECT_EQ(GetDiskFreeBytes(Wide(dir / "none").c_str(), &freeBytes, &total), -ENOENT);
  EXPECT_LT(GetDiskFreeBytes(nullptr, &freeBytes, &total), 0);
}

TEST(GetDocumentsFolder, XdgThenHomeAndAlwaysBounded) {
  wchar_t buffer[64];
  {
    ScopedEnv xdg("XDG_DOCUMENTS_DIR", "/srv/docs");
    EXPECT_EQ(GetDocumentsFolder(buffer, 64), 9u);
    EXPECT_STREQ(buffer, L"/srv/docs");
  }
  {
    ScopedEnv xdg("XDG_DOCUMENTS_DIR", "");
    ScopedEnv home("HOME", "/home/t\xc3\xa9st");
    // The count is in wide characters without the terminator: 10 for the home folder, where the
    // two bytes of the accented letter become one character, and 10 for "/Documents". The empty
    // XDG variable is passed over like an unset one.
    EXPECT_EQ(GetDocumentsFolder(buffer, 64), 20u);
    EXPECT_STREQ(buffer, L"/home/t\u00e9st/Documents");
    // Cut to the buffer, never past it.
    wchar_t small[8];
    std::fill(std::begin(small), std::end(small), L'#');
    // A capacity of 5 leaves four characters and the terminator at index 4; the '#' at index 5 has
    // to survive.
    EXPECT_EQ(GetDocumentsFolder(small, 5), 4u);
    EXPECT_STREQ(small, L"/hom");
    EXPECT_EQ(small[5], L'#');
    EXPECT_EQ(GetDocumentsFolder(nullptr, 64), 0u);
    EXPECT_EQ(GetDocumentsFolder(buffer, 0), 0u);
  }
  {
    ScopedEnv xdg("XDG_DOCUMENTS_DIR", nullptr);
    ScopedEnv home("HOME", nullptr);
    // The marker shows that the call itself empties the buffer when neither variable is set.
    buffer[0] = L'#';
    EXPECT_EQ(GetDocumentsFolder(buffer, 64), 0u);
    EXPECT_STREQ(buffer, L"");
  }
}

// ---- Error texts and boxes ------------------------------------------------

TEST(ErrorTexts, FormatWindowsErrorPerThread) {
  EXPECT_STREQ(FormatWindowsError(ENOENT), L"Code 2: No such file or directory");
  EXPECT_STREQ(FormatWindowsError(99999), L"Code 99999: unknown");
  // Each thread has its own text: another thread's call does not change ours.
  const wchar_t* mine = FormatWindowsError(EACCES);
  // Joining first makes sure the other thread has formatted its text before ours is compared.
  std::thread([] { FormatWindowsError(ENOSPC); }).join();
  EXPECT_STREQ(mine, L"Code 13: Permission denied");
}

TEST(ErrorTexts, BoxesGoThroughThePromptHandler) {
  ScriptedPrompt prompt;
  ShowErrorMessageBox(nullptr, ENOSPC, L"Writing failed", L"Caption");
  ShowErrorMessageBox(nullptr, 99999, L"Odd", L"Caption");
  // ShowProgramException takes its code from errno, so nothing that might change errno may come
  // between these two lines.
  errno = EIO;
  ShowProgramException(L"Something broke");
  const auto records = prompt.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].title, L"Caption");
  EXPECT_EQ(records[0].text, L"Writing failed\n\nFailed with error (28): No space left on device");
  EXPECT_EQ(records[0].buttons, kvrx::PromptButtons::Ok);
  EXPECT_EQ(records[0].icon, kvrx::PromptIcon::Error);
  // A code without a known message gets the number only, whereas FormatWindowsError writes
  // "unknown" for it.
  EXPECT_EQ(records[1].text, L"Odd\n\nFailed with error (99999)");
  EXPECT_EQ(records[2].title, L"Program Exception");
  EXPECT_EQ(records[2].text, L"Something broke\n\nFailed with error (5): Input/output error");
}

}  // namespace
