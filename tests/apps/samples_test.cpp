// The sample programs run on simulated cameras: what the capture sample
// prints per camera and frame, the counts it refuses, and the cameras and
// folders the image sample takes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "TestFiles.h"

namespace {

namespace fs = std::filesystem;
using apptest::ProgramRun;

int ExitCode(const ProgramRun& run) { return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1; }

class Samples : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(m_Folder); }
  ProgramRun Capture(const std::vector<std::string>& args, const std::string& list) {
    return apptest::RunProgram(KVRXCAPTURE_PROGRAM, args, m_Folder, list, m_State, "");
  }
  ProgramRun Hdr(const std::vector<std::string>& args, const std::string& list) {
    return apptest::RunProgram(KVRXHDR_PROGRAM, args, m_Folder, list, m_State, "");
  }

  kvrx::test::TempDir m_Dir;
  fs::path m_Folder = m_Dir / "run";
  fs::path m_State = m_Dir / "state";
};

// A fibre camera's record carries its channel status where a USB one has its
// speed; the GSENSE400's version-1 blocks carry frame numbers too.
TEST_F(Samples, CaptureLabelsTheChannelStatusAndNumbersEveryFrame) {
  const ProgramRun run = Capture({"2"}, "fibre:gsense400:CF400;usb:gsense400:CU400");
  EXPECT_EQ(ExitCode(run), 0) << run.out << run.err;
  EXPECT_NE(run.out.find("serial CF400 (VID 0x0000, PID 0x0000, channel status 0x3f00)\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("speed 16128"), std::string::npos);
  EXPECT_NE(run.out.find("serial CU400 (VID 0x2c9a, PID 0x0400, speed 1)\n"), std::string::npos) << run.out;

  const std::regex frame(R"(  frame (\d): \d+ bytes, meta-data frame number (\d+)\n)");
  std::vector<long> numbers;
  for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), frame); it != std::sregex_iterator(); ++it) {
    numbers.push_back(std::stol((*it)[2]));
  }
  EXPECT_EQ(numbers, (std::vector<long>{0, 1, 0, 1})) << run.out;
}

TEST_F(Samples, CaptureRefusesACountThatIsNotAPositiveNumber) {
  for (const char* count : {"abc", "-1", "0", "", "5x", " 5", "+5", "4294967296", "99999999999999999999"}) {
    SCOPED_TRACE(count);
    const ProgramRun run = Capture({count}, "usb:gsense400:CN400");
    EXPECT_EQ(ExitCode(run), 2);
    EXPECT_EQ(run.out, "");  // nothing listed, nothing captured
    EXPECT_NE(run.err.find("the frame count is a whole number from 1 up"), std::string::npos) << run.err;
  }
}

// Without a GSENSE4040 the image sample takes the first camera that has HDR,
// past those that have none or no low- and high-gain pair (the VQ line), and
// makes the whole folder path.
TEST_F(Samples, HdrTakesACameraWithHdrAndMakesTheWholeFolderPath) {
  const struct {
    const char* list;
    const char* folder;
    const char* camera;
  } cases[] = {
      {"usb:ccd230-42:HU1;vq:imx183:HV1;usb:gsense400:H400", "nest/a/b", "Kavrix GSENSE400, serial H400"},
      {"usb:gsense2020:H2020", "nest/2020", "Kavrix GSENSE2020, serial H2020"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    const ProgramRun run = Hdr({c.folder}, c.list);
    ASSERT_EQ(ExitCode(run), 0) << run.out << run.err;
    EXPECT_EQ(run.out.rfind(std::string(c.camera) + ": one HDR frame into " + c.folder + "\n", 0), 0u) << run.out;
    for (const char* file : {"hdr_frame.raw", "hdr_frame_LOW.fit", "hdr_frame_HIGH.fit", "hdr_frame_MERGED.fit",
                             "hdr_frame_LOW.tiff", "hdr_frame_HIGH.tiff", "hdr_frame_MERGED.tiff"}) {
      EXPECT_TRUE(fs::is_regular_file(m_Folder / c.folder / file)) << file;
    }
  }
}

TEST_F(Samples, HdrSaysTheStepIsSkippedWithoutACameraThatHasHdr) {
  for (const char* list : {"usb:ccd230-42:HS1;vq:imx183:HS2", ""}) {
    SCOPED_TRACE(list);
    const ProgramRun run = Hdr({"images"}, list);
    EXPECT_EQ(ExitCode(run), 0) << run.err;
    EXPECT_EQ(run.out, "no camera with HDR found: the image step is skipped\n");
  }
}

TEST_F(Samples, HdrRefusesAFolderItCannotMake) {
  kvrx::test::WriteFile(m_Folder / "plain", "x");
  for (const char* folder : {"plain", "plain/below"}) {
    SCOPED_TRACE(folder);
    const ProgramRun run = Hdr({folder}, "usb:gsense400:HF400");
    EXPECT_EQ(ExitCode(run), 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(std::string("cannot make the folder ") + folder), std::string::npos) << run.err;
  }
}

}  // namespace
