// The log, driven through the debug entries of the C API and through CLog.
// Every test finds its own lines by unique markers in the file that is open,
// so the tests also pass when they share one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ScriptedPrompt.h"
#include "TestFiles.h"
#include "DebugWrite.h"
#include "Log.h"
#include "TextConv.h"
#include "kavrixcore.h"

namespace {

namespace fs = std::filesystem;
using kvrx::test::ReadFile;
using kvrx::test::ScriptedPrompt;

// A regex piece without anchors or groups, so it can be joined into longer patterns. It checks the
// shape of a stamp, not whether the date is a real one.
const char* const kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3})";

fs::path Utf8Path(const std::wstring& wide) { return fs::path(kvrx::WideToUtf8(wide)); }

// The text of the open log file, with everything written so far.
std::string OpenLogText() {
  // The file is read through a separate handle, so text the log still holds in its buffer would be
  // missing without the flush.
  CLog* log = CLog::GetInstance();
  log->Flush();
  return ReadFile(Utf8Path(log->GetFilePath()));
}

// The process id keeps markers apart between processes that run at once, and the atomic counter
// keeps them apart within one. The closing ">" stops one marker from being the start of another:
// "<e#70.1>" is not found inside "<e#70.10>". The only character special to a regex is the dot,
// which also matches itself, so markers go into patterns unescaped.
std::string Marker(const std::string& what) {
  static std::atomic<int> counter{0};
  return "<" + what + "#" + std::to_string(::getpid()) + "." + std::to_string(counter++) + ">";
}

// In the log's wide formats %s takes wide text, so a narrow marker has to pass through here before
// it can be an argument.
std::wstring W(const std::string& s) { return kvrx::Utf8ToWide(s); }

// The whole line that holds the text, without its line end ("" when none).
std::string LineWith(const std::string& text, const std::string& needle) {
  // Only the first hit counts, which is enough for unique markers. In "ab\ncd\n" the needle "d" is
  // at 4, the line ends around it are at 2 and 5, and the result is the two characters from 3,
  // "cd". A first line has no line end before it and starts at 0.
  const size_t at = text.find(needle);
  if (at == std::string::npos) return {};
  const size_t begin = text.rfind('\n', at);
  const size_t end = text.find('\n', at);
  return text.substr(begin == std::string::npos ? 0 : begin + 1,
                     (end == std::string::npos ? text.size() : end) - (begin == std::string::npos ? 0 : begin + 1));
}

// The last bytes of a file (which may be a large sparse one).
std::string ReadTail(const fs::path& path, size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  // Seeking to before the start of a shorter file fails, the read then delivers nothing, and the
  // result is an empty string rather than the whole file.
  in.seekg(-static_cast<std::streamoff>(bytes), std::ios::end);
  std::string tail(bytes, '\0');
  in.read(tail.data(), static_cast<std::streamsize>(bytes));
  tail.resize(static_cast<size_t>(in.gcount()));
  return tail;
}

// True when the folder text can still take more characters (it stops growing
// at its limit when tests repeat in one process).
bool FolderCanGrowBy(size_t characters) {
  // The comparison is strict because the folder text holds at most KVRX_LOG_PATH_CHARS - 1
  // characters.
  return CLog::GetInstance()->GetLogDirectory().size() + characters < CLog::KVRX_LOG_PATH_CHARS;
}

// Makes the next line start a new file: the open file seems past 64 MiB.
// (Sparse, so it costs no disk space.)
void GrowOpenFileBeyondLimit(uint64_t size = CLog::KVRX_LOG_MAX_FILE_BYTES + 1) {
  CLog* log = CLog::GetInstance();
  // Flushed first, so that no buffered text lands in the file after its size has been set. The
  // size is changed by path, behind the log's open handle. A failed ASSERT leaves only this
  // helper, not the test that called it.
  log->Flush();
  ASSERT_EQ(::truncate(kvrx::WideToUtf8(log->GetFilePath()).c_str(), static_cast<off_t>(size)), 0);
}

TEST(Log, FirstEnableLevelOpensTheFileWithThreeInfoLines) {
  // Asked before anything calls GetInstance. Once another test in the process has used the log,
  // the file holds more lines than the exact match at the end allows.
  if (CLog::Exists()) {
    GTEST_SKIP() << "needs a fresh process (as CTest runs every test)";
  }
  ASSERT_EQ(KVRXDebug_EnableLevel(true, 32), 0);
  const fs::path folder = fs::path(std::getenv("HOME")) / "Documents" / "QORLogs";
  EXPECT_TRUE(fs::is_directory(folder));
  const fs::path file = Utf8Path(CLog::GetInstance()->GetFilePath());
  EXPECT_EQ(file.parent_path(), folder);
  EXPECT_TRUE(
      std::regex_match(file.filename().string(), std::regex(R"(Log_\d{8}_\d\d\.\d\d\.\d\d\.\d{3}(_\d+)?\.txt)")))
      << file;

  const std::string trace = Marker("trace");
  // This marker must not reach the file: the pattern below covers the whole text and ends with the
  // trace line, so a register line in between would break the match.
  const std::string regrw = Marker("regrw");
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: %s\n", L"LogTest", W(trace).c_str());
  KVRXDebug_Write(KVRXDEBUG_REGRW, L"%s: %s\n", L"LogTest", W(regrw).c_str());
  const std::string text = OpenLogText();
  const std::string expected =
      std::string("^") + kStamp + ", INFO , KVRXDebug_EnableLevel: kavrixcore version 2\\.0\\.8\n" + kStamp +
      ", INFO , KVRXDebug_EnableLevel: Level 32, Enabled: YES\n" + kStamp +
      ", INFO , KVRXDebug_EnableLevel: FITS Support Included: YES\n" + kStamp + ", TRACE, LogTest: " + trace + "\n$";
  EXPECT_TRUE(std::regex_match(text, std::regex(expected))) << text;
}

TEST(Log, LevelsFilterApiAndClassLines) {
  struct Case {
    uint32_t apiLevel;
    std::vector<int> classWritten;     // of LOG_INFO .. LOG_TRACE_FIBRE
    std::vector<uint32_t> apiWritten;  // of 1, 2, 4, 8, 16, 32
  };
  const Case cases[] = {
      {4, {LOG_INFO}, {1, 2, 4}},
      {8, {LOG_INFO, LOG_REGRW, LOG_DEBUG, LOG_TRACE, LOG_TRACE_FIBRE}, {1, 2, 4}},
      {32, {LOG_INFO, LOG_REGRW, LOG_DEBUG, LOG_TRACE}, {1, 2, 4, 16, 32}},
      {64, {LOG_INFO, LOG_REGRW, LOG_DEBUG, LOG_TRACE, LOG_TRACE_FIBRE}, {1, 2, 4, 16, 32}},
  };
  // Level 8 has no tag here because no case expects it. Adding it to an apiWritten list without a
  // tag would make at() throw.
  const std::map<uint32_t, std::string> apiTags{{1, "ERROR"}, {2, "WARN "}, {4, "INFO "}, {16, "DEBUG"}, {32, "TRACE"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("API level " + std::to_string(c.apiLevel));
    KVRXDebug_EnableLevel(true, c.apiLevel);
    std::map<int, std::string> classMarkers;
    std::map<uint32_t, std::string> apiMarkers;
    for (int level = LOG_INFO; level <= LOG_TRACE_FIBRE; ++level) {
      // New markers for each case, since all cases write to the same file and a line from an
      // earlier level would otherwise count as written.
      classMarkers[level] = Marker("class" + std::to_string(level));
      CLog::GetInstance()->log(level, L"%s", W(classMarkers[level]).c_str());
    }
    for (uint32_t level : {1u, 2u, 4u, 8u, 16u, 32u}) {
      apiMarkers[level] = Marker("api" + std::to_string(level));
      // The query must give the same answer as the write that follows, so callers can use it to
      // skip work for a line that would be dropped.
      EXPECT_EQ(kvrx::DebugPasses(level),
                std::find(c.apiWritten.begin(), c.apiWritten.end(), level) != c.apiWritten.end());
      KVRXDebug_Write(level, L"%s", W(apiMarkers[level]).c_str());
    }
    const std::string text = OpenLogText();
    for (const auto& [level, marker] : classMarkers) {
      const bool expected = std::find(c.classWritten.begin(), c.classWritten.end(), level) != c.classWritten.end();
      const std::string line = LineWith(text, marker);
      EXPECT_EQ(!line.empty(), expected) << "class level " << level;
      if (expected) {
        EXPECT_NE(line.find(std::string(", ") + CLog::LevelTag(level) + ", "), std::string::npos) << line;
      }
    }
    for (const auto& [level, marker] : apiMarkers) {
      const bool expected = std::find(c.apiWritten.begin(), c.apiWritten.end(), level) != c.apiWritten.end();
      const std::string line = LineWith(text, marker);
      EXPECT_EQ(!line.empty(), expected) << "API level " << level;
      if (expected) {
        EXPECT_NE(line.find(", " + apiTags.at(level) + ", "), std::string::npos) << line;
      }
    }
  }
}

TEST(Log, DisablingWritesTheNoLineThenNothing) {
  // Logging has to be on first: switching off when nothing is set writes no line, and the test
  // would have no "NO" line to find.
  KVRXDebug_EnableLevel(true, 32);
  const std::string before = Marker("before");
  CLog::GetInstance()->log(LOG_INFO, L"%s", W(before).c_str());
  KVRXDebug_EnableLevel(false, 32);
  const std::string after = Marker("after");
  KVRXDebug_Write(KVRXDEBUG_ERROR, L"%s", W(after).c_str());
  CLog::GetInstance()->log(LOG_ERROR, L"%s", W(after).c_str());
  EXPECT_FALSE(CLog::GetInstance()->Passes(LOG_ERROR));
  EXPECT_FALSE(kvrx::DebugPasses(KVRXDEBUG_ERROR));
  KVRXDebug_EnableLevel(false, 32);  // nothing set any more: no further line
  const std::string text = OpenLogText();
  const size_t at = text.find(before);
  ASSERT_NE(at, std::string::npos);
  // Everything after the marked line must be exactly one line. That proves in one match that both
  // "after" messages and the second disable left nothing.
  const std::string rest = text.substr(text.find('\n', at) + 1);
  EXPECT_TRUE(std::regex_match(
      rest, std::regex(std::string(kStamp) + ", INFO , KVRXDebug_EnableLevel: Level 32, Enabled: NO\n")))
      << rest;
}

TEST(Log, TagsAndTheUntestedForms) {
  // Each tag is five characters wide, padded or cut, so the text after it starts in the same
  // column. Values outside 1 to 7 give the cut "UNKNO".
  const std::pair<int, const char*> tags[] = {{1, "ERROR"}, {2, "WARN "}, {3, "INFO "}, {4, "REGRW"}, {5, "DEBUG"},
                                              {6, "TRACE"}, {7, "FIBRE"}, {8, "UNKNO"}, {0, "UNKNO"}};
  for (const auto& [level, tag] : tags) EXPECT_STREQ(CLog::LevelTag(level), tag);

  KVRXDebug_EnableLevel(false, 0);  // the fixed-tag forms have no level test
  CLog* log = CLog::GetInstance();
  const std::string e = Marker("e"), w = Marker("w"), i = Marker("i"), t = Marker("t");
  log->logError(L"%s", W(e).c_str());
  log->logWarning(L"%s", W(w).c_str());
  log->logInfo(L"%s", W(i).c_str());
  log->logTrace(L"%s", W(t).c_str());
  // Empty and null messages only have to return; what they leave in the file is not checked.
  log->logError(L"");
  log->logError(nullptr);
  // A line held back by the level returns 0. Its text is a plain word instead of a marker, so no
  // other test sharing the file may log that word.
  EXPECT_EQ(log->log(LOG_ERROR, L"%s", L"filtered"), 0);
  const std::string text = OpenLogText();
  EXPECT_NE(LineWith(text, e).find(", ERROR, "), std::string::npos);
  EXPECT_NE(LineWith(text, w).find(", WARN , "), std::string::npos);
  EXPECT_NE(LineWith(text, i).find(", INFO , "), std::string::npos);
  EXPECT_NE(LineWith(text, t).find(", TRACE, "), std::string::npos);
  EXPECT_EQ(text.find("filtered"), std::string::npos);
}

TEST(Log, MessagesWithAndWithoutLineEndGiveTheSameLine) {
  KVRXDebug_EnableLevel(true, 32);
  CLog* log = CLog::GetInstance();
  const std::string m = Marker("same");
  log->log(LOG_INFO, L"%s value %d", W(m).c_str(), 7);
  log->log(LOG_INFO, L"%s value %d\n", W(m).c_str(), 7);
  log->log(LOG_INFO, "%s value %d", m.c_str(), 7);
  log->log(LOG_INFO, "%s value %d\n", m.c_str(), 7);
  // An empty message writes nothing and returns 0, in the wide form here and in the narrow form
  // below.
  EXPECT_EQ(log->log(LOG_INFO, L""), 0);
  const char* empty = "";
  EXPECT_EQ(log->log(LOG_INFO, empty), 0);
  const std::string text = OpenLogText();
  // The line end must follow the 7 directly, and all four calls share one marker, so a count of
  // four means that each form gave this same line.
  const std::regex line(std::string(kStamp) + ", INFO , " + m + " value 7\n");
  const auto begin = std::sregex_iterator(text.begin(), text.end(), line);
  EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 4);
}

TEST(Log, LongLinesAreCutNeverOverflowed) {
  KVRXDebug_EnableLevel(true, 32);
  CLog* log = CLog::GetInstance();
  const std::string wm = Marker("wide"), nm = Marker("narrow"), um = Marker("utf8"), um2 = Marker("utf8-narrow");
  log->log(LOG_INFO, L"%s%ls", W(wm).c_str(), std::wstring(5000, L'w').c_str());
  log->log(LOG_INFO, "%s%s", nm.c_str(), std::string(5000, 'n').c_str());
  log->log(LOG_INFO, L"%s%s", W(um).c_str(), std::wstring(3000, L'\u20ac').c_str());
  // A three-byte character across the cut of a narrow line.
  const std::string narrowUtf8 =
      std::string(1500, 'a').insert(CLog::KVRX_LOG_LINE_CHARS - 2 - um2.size(), "\xe2\x82\xac");
  // Counting the marker, the euro sign starts at byte KVRX_LOG_LINE_CHARS - 2 of the message, the
  // first byte beyond the text that is kept. A cut by bytes alone could leave part of it behind.
  // The insert position must stay within the 1500 letters.
  log->log(LOG_INFO, "%s%s", um2.c_str(), narrowUtf8.c_str());
  const std::string text = OpenLogText();
  // Only the length matters: 23 characters of stamp and 9 for ", INFO , " make 32, which come on
  // top of the limit for the message.
  const size_t prefix = std::string("2026/01/01 00:00:00.000, INFO , ").size();
  const std::string wide = LineWith(text, wm);
  EXPECT_EQ(wide.size(), prefix + CLog::KVRX_LOG_LINE_CHARS - 2);
  EXPECT_EQ(LineWith(text, nm).size(), prefix + CLog::KVRX_LOG_LINE_CHARS - 2);
  // Cut by characters, so the UTF-8 text stays whole.
  const std::string utf8 = LineWith(text, um);
  EXPECT_EQ(kvrx::WideToUtf8(kvrx::Utf8ToWide(utf8)), utf8);
  // Counted in wide characters, because each euro sign takes three bytes in the file and the byte
  // length would be far above the limit.
  EXPECT_EQ(kvrx::Utf8ToWide(utf8).size(), prefix + CLog::KVRX_LOG_LINE_CHARS - 2);
  const std::string narrow = LineWith(text, um2);
  EXPECT_EQ(kvrx::WideToUtf8(kvrx::Utf8ToWide(narrow)), narrow);
  EXPECT_EQ(narrow.size(), prefix + CLog::KVRX_LOG_LINE_CHARS - 2);  // the whole character went
}

TEST(Log, WideAndNarrowArgumentsReachTheFileAsUtf8) {
  KVRXDebug_EnableLevel(true, 32);
  const std::string m = Marker("path");
  // In a wide format %S takes narrow text and %c a wide character, so this one line mixes both
  // kinds of argument.
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: %s opening %s (%S, %c)\n", L"KVRXCam_Open", W(m).c_str(),
                  L"/data/caf\u00e9/\u6e29\u5ea6.fits", "narrow", L'\u00e9');
  const std::string line = LineWith(OpenLogText(), m);
  EXPECT_NE(line.find(", TRACE, KVRXCam_Open: " + m +
                      " opening /data/caf\xc3\xa9/\xe6\xb8\xa9\xe5\xba\xa6.fits (narrow, \xc3\xa9)"),
            std::string::npos)
      << line;
}

TEST(Log, NarrowTextIsUtf8AndNumbersUseTheCLocale) {
  KVRXDebug_EnableLevel(true, 32);
  CLog* log = CLog::GetInstance();
  // Where the German locale is not installed, setlocale changes nothing and the test still passes,
  // but then it does not show that a decimal comma is kept out. The flag is printed on failure to
  // tell the two apart.
  const bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  const std::string m = Marker("narrow-args"), bad = Marker("bad");
  log->log(LOG_INFO, L"%s drvPath=%S temp=%.2f", W(m).c_str(), "/opt/caf\xc3\xa9", -12.5);
  log->log(LOG_INFO, "%s narrow %ls %.1f", m.c_str(), L"\u6e29", 0.5);
  // An argument that cannot be converted leaves the format text.
  log->log(LOG_INFO, L"%s not UTF-8: %S", W(bad).c_str(), "\xff");
  // The locale belongs to the whole process, so it is put back before the checks and before later
  // tests run.
  std::setlocale(LC_ALL, "C");
  const std::string text = OpenLogText();
  EXPECT_NE(text.find(m + " drvPath=/opt/caf\xc3\xa9 temp=-12.50\n"), std::string::npos) << german;
  EXPECT_NE(text.find(m + " narrow \xe6\xb8\xa9 0.5\n"), std::string::npos);
  // The byte 0xff cannot occur in UTF-8, so the whole line falls back to its format, %s included.
  // The marker is therefore not in the file, and the search is for the format text itself.
  EXPECT_NE(text.find(", INFO , %s not UTF-8: %S\n"), std::string::npos);
}

TEST(Log, RollsOverPast64MiB) {
  KVRXDebug_EnableLevel(true, 32);
  CLog* log = CLog::GetInstance();
  // Makes sure that a file is open, so that its path can be compared later.
  log->log(LOG_INFO, L"%s", W(Marker("open")).c_str());
  const std::wstring first = log->GetFilePath();

  // Exactly 64 MiB is not yet too large.
  GrowOpenFileBeyondLimit(CLog::KVRX_LOG_MAX_FILE_BYTES);
  // The size is tested before the line is written, and only a size above the limit starts a new
  // file. This line therefore still goes into the old one.
  log->log(LOG_INFO, L"%s", W(Marker("at-limit")).c_str());
  EXPECT_EQ(log->GetFilePath(), first);

  // The line just written has already taken the file past the limit. Setting the size to one byte
  // over it cuts that line off again and gives the size check below a known start.
  GrowOpenFileBeyondLimit();
  const std::string next = Marker("next");
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s", W(next).c_str());
  const std::wstring second = log->GetFilePath();
  ASSERT_NE(second, first);
  EXPECT_EQ(Utf8Path(second).parent_path(), Utf8Path(log->GetLogDirectory()));
  EXPECT_TRUE(std::regex_match(Utf8Path(second).filename().string(),
                               std::regex(R"(Log_\d{8}_\d\d\.\d\d\.\d\d\.\d{3}(_\d+)?\.txt)")));

  // The close line goes to the end of the old file.
  const uint64_t oldSize = fs::file_size(Utf8Path(first));
  // The close text has 34 characters up to its stamp, 23 of stamp and a line end, 58 in all, so 60
  // bytes hold it. The two bytes before it are filler from the enlarged file, which is why the
  // pattern is searched for and not matched whole.
  const std::string tail = ReadTail(Utf8Path(first), 60);
  EXPECT_TRUE(
      std::regex_search(tail, std::regex(std::string("\n\nFile Closed \\(File Too Large\\) at ") + kStamp + "\n$")))
      << tail;
  // With a tail of 60 bytes and the close text found at 2, the old file must have grown by exactly
  // 58 bytes: the close text and nothing else.
  EXPECT_EQ(oldSize, CLog::KVRX_LOG_MAX_FILE_BYTES + 1 + (tail.size() - tail.find("\n\nFile")));
  EXPECT_NE(OpenLogText().find(next), std::string::npos);
  fs::remove(Utf8Path(first));
}

TEST(Log, AnUnopenableFileIsReportedOnceAndRetried) {
  KVRXDebug_EnableLevel(true, 32);
  CLog* log = CLog::GetInstance();
  log->log(LOG_INFO, L"%s", W(Marker("open")).c_str());
  const std::wstring first = log->GetFilePath();
  const std::wstring folder = log->GetLogDirectory();
  const std::string name = "blocker" + std::to_string(::getpid());
  // One more character for the slash. If the name were cut at the limit, the folder text would not
  // point at the blocking file.
  if (!FolderCanGrowBy(name.size() + 1)) {
    GTEST_SKIP() << "the folder text is full";
  }
  kvrx::test::WriteFile(Utf8Path(folder) / name, "a file where the folder should be");

  ScriptedPrompt prompt;
  KVRXDebug_SetLogPath(W("/" + name).c_str());
  const std::wstring blocked = folder + L"/" + W(name);
  // The folder text changes even though the folder could not be made, so later attempts to open a
  // file go there and fail.
  EXPECT_EQ(log->GetLogDirectory(), blocked);
  ASSERT_EQ(prompt.Count(), 1u);
  EXPECT_EQ(prompt.Records()[0].title, L"Log Error");
  EXPECT_EQ(prompt.Records()[0].text.rfind(L"There was an error creating the Log File Directory: " + blocked + L".", 0),
            0u);

  // The old file is still open and would simply take the next lines. Only the roll-over forces a
  // new file to be opened in the blocked folder.
  GrowOpenFileBeyondLimit();
  EXPECT_EQ(log->log(LOG_INFO, L"%s", L"dropped one"), 0);
  EXPECT_EQ(log->log(LOG_INFO, L"%s", L"dropped two"), 0);
  // The old file is closed by now and no new one could be opened, so there is no path to report.
  EXPECT_EQ(log->GetFilePath(), L"");
  const auto records = prompt.Records();
  ASSERT_EQ(records.size(), 2u);  // one box for the run of failures
  EXPECT_EQ(records[1].title, L"Program Exception");
  // Error 20 is ENOTDIR on Linux: a component of the path is a plain file.
  EXPECT_TRUE(std::regex_match(
      kvrx::WideToUtf8(records[1].text),
      std::regex("An error occurred while trying to open the log file " + kvrx::WideToUtf8(blocked) +
                 R"(/Log_\d{8}_\d\d\.\d\d\.\d\d\.\d{3}\.txt\.)" +
                 "\nExecution will continue without logging\\.\n\nFailed with error \\(20\\): Not a directory")))
      << kvrx::WideToUtf8(records[1].text);

  // Once the folder can be used, the next line opens a file there.
  fs::remove(Utf8Path(blocked));
  fs::create_directory(Utf8Path(blocked));
  const std::string back = Marker("back");
  // A written line returns a positive value, in contrast to the 0 of the two dropped ones.
  EXPECT_GT(log->log(LOG_INFO, L"%s", W(back).c_str()), 0);
  EXPECT_EQ(Utf8Path(log->GetFilePath()).parent_path(), Utf8Path(blocked));
  EXPECT_NE(OpenLogText().find(back), std::string::npos);
  fs::remove(Utf8Path(first));
}

TEST(Log, SetLogPathAppendsToTheFolderAndKeepsTheOpenFile) {
  EXPECT_EQ(KVRXDebug_SetLogPath(nullptr), 0);
  KVRXDebug_EnableLevel(true, 32);
  CLog* log = CLog::GetInstance();
  log->log(LOG_INFO, L"%s", W(Marker("open")).c_str());
  const std::wstring file = log->GetFilePath();
  const std::wstring start = log->GetLogDirectory();
  // Room for the two "/x" parts added below.
  if (!FolderCanGrowBy(4)) {
    GTEST_SKIP() << "the folder text is full";
  }
  EXPECT_EQ(KVRXDebug_SetLogPath(nullptr), 0);
  EXPECT_EQ(log->GetLogDirectory(), start);

  EXPECT_EQ(KVRXDebug_SetLogPath(L"/x"), 0);
  EXPECT_EQ(KVRXDebug_SetLogPath(L"/x"), 0);
  // Each call adds to the folder already set and does not replace it, so the same argument given
  // twice nests two folders.
  EXPECT_EQ(log->GetLogDirectory(), start + L"/x/x");
  EXPECT_TRUE(fs::is_directory(Utf8Path(start + L"/x/x")));
  const std::string m = Marker("same-file");
  log->log(LOG_INFO, L"%s", W(m).c_str());
  // A new folder takes effect with the next file that is opened; the current file goes on taking
  // lines where it is.
  EXPECT_EQ(log->GetFilePath(), file);
  EXPECT_NE(OpenLogText().find(m), std::string::npos);

  // The folder text holds at most 259 characters.
  std::wstring longer;
  // Eight parts of 41 characters make 328, over the limit whatever the starting folder is.
  for (int i = 0; i < 8; ++i) longer += L"/" + std::wstring(40, static_cast<wchar_t>(L'a' + i));
  ScriptedPrompt prompt;  // in case the cut folder cannot be made
  KVRXDebug_SetLogPath(longer.c_str());
  const std::wstring cut = log->GetLogDirectory();
  EXPECT_EQ(cut.size(), CLog::KVRX_LOG_PATH_CHARS - 1);
  // The cut is a plain one by length and may fall inside a folder name. The folder text stays full
  // for the rest of the process, which is why other tests ask FolderCanGrowBy first.
  EXPECT_EQ(cut, (start + L"/x/x" + longer).substr(0, CLog::KVRX_LOG_PATH_CHARS - 1));
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  KVRXDebug_EnableLevel(true, 32);
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::string> markers;
  for (int t = 0; t < kThreads; ++t) markers.push_back(Marker("thread" + std::to_string(t)));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while the threads run. The
    // markers are shared by reference and must outlive the join.
    threads.emplace_back([&, t] {
      const std::wstring marker = W(markers[t]);
      for (int i = 0; i < kLines; ++i) {
        // Alternates between the C API and the class, 150 lines each per thread, so both ways into
        // the same file compete with each other.
        if (i % 2 == 0)
          KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s line %d of %s\n", marker.c_str(), i, L"caf\u00e9");
        else
          CLog::GetInstance()->log(LOG_DEBUG, L"%s line %d of %s\n", marker.c_str(), i, L"caf\u00e9");
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string text = OpenLogText();
  for (int t = 0; t < kThreads; ++t) {
    const std::regex line(std::string(kStamp) + ", (TRACE|DEBUG), " + markers[t] + " line \\d+ of caf\xc3\xa9\n");
    // A line broken up by another thread's text does not match, so it would bring the count for
    // its marker below 300.
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()), kLines);
  }
}

}  // namespace
