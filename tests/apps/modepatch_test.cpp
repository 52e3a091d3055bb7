// modepatch: the mode fixer's cases, the file name a camera's serial gives,
// the answers, and the program itself run on simulated cameras with its
// standard input and output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ModeFixer.h"
#include "ProgramRun.h"
#include "TestFiles.h"
#include "qeltkit.h"

namespace {

namespace fs = std::filesystem;
using Row = std::array<uint32_t, 4>;  // device id, register, value, mask

// Copies the registers into plain arrays, which the tests can compare and print as a whole. A
// count of 0 gives an empty list without reading pRegisters.
std::vector<Row> Rows(const config_mode_t& mode) {
  std::vector<Row> out;
  for (uint32_t i = 0; i < mode.uiRegisterCount; ++i) {
    const config_reg_t& r = mode.pRegisters[i];
    out.push_back({r.uiDeviceId, r.uiRegister, r.uiValue, r.uiMask});
  }
  return out;
}

// ---- The mode fixer ----------------------------------------------------------------

struct FixCase {
  const wchar_t* name;
  std::vector<Row> before;
  // The expected result of FixModes, checked apart from the rows: a false one must also leave the
  // rows untouched.
  bool changed;
  std::vector<Row> after;
};

// The bin field is bits 19-26, mask 0x07F80000, of register 0x0A on device 0x31. It must read
// 0x00880000 for a 1x1 mode and 0x01100000 for a 2x2 mode, which is 0x11 and 0x22 once shifted
// down by 19.
TEST(ModeFixer, CorrectsTheBinFieldOfOneAndTwoBinModesOnly) {
  // A patch clears the field, sets the wanted one and ORs the field's mask into the entry's mask.
  // For 2x2, 0xF8880003 loses the field and becomes 0xF8000003, then 0xF9100003. An added entry
  // has bit 27 set as well, in value and mask: 0x08000000 with 0x01100000 gives 0x09100000 under
  // 0x0FF80000.
  const std::vector<FixCase> cases = {
      // Already right: one entry, or two whose masked values OR to the field.
      {L"Bin 1x1", {{0x31, 0x0A, 0x00880000, 0x07F80000}}, false, {{0x31, 0x0A, 0x00880000, 0x07F80000}}},
      {L"2x2 HS",
       {{0x31, 0x0A, 0x01000000, 0x01000000}, {0x31, 0x0A, 0x00100000, 0x00100000}},
       false,
       {{0x31, 0x0A, 0x01000000, 0x01000000}, {0x31, 0x0A, 0x00100000, 0x00100000}}},
      // The field counts only under the mask: mask 0 patches, keeping the other bits.
      {L"1X1", {{0x31, 0x0A, 0xF0880001, 0x00000000}}, true, {{0x31, 0x0A, 0xF0880001, 0x07F80000}}},
      // Wrong field: bits outside 19-26 kept, the mask widened.
      {L"2x2", {{0x31, 0x0A, 0xF8880003, 0xFFFFFFFF}}, true, {{0x31, 0x0A, 0xF9100003, 0xFFFFFFFF}}},
      {L"Fast 1x1", {{0x31, 0x0A, 0x79100005, 0x00000005}}, true, {{0x31, 0x0A, 0x78880005, 0x07F80005}}},
      // Two entries that do not add up: only the last is patched.
      {L"2X2",
       {{0x31, 0x0A, 0x00880000, 0x07F80000}, {0x31, 0x0A, 0x00000000, 0x00000000}},
       true,
       {{0x31, 0x0A, 0x00880000, 0x07F80000}, {0x31, 0x0A, 0x01100000, 0x07F80000}}},
      // No entry (other devices and registers do not count): one is added.
      {L"2X2 STD",
       {{0x32, 0x0A, 0x01100000, 0x07F80000}, {0x31, 0x0B, 0x01100000, 0x07F80000}},
       true,
       {{0x32, 0x0A, 0x01100000, 0x07F80000},
        {0x31, 0x0B, 0x01100000, 0x07F80000},
        {0x31, 0x0A, 0x09100000, 0x0FF80000}}},
      {L"1x1", {}, true, {{0x31, 0x0A, 0x08880000, 0x0FF80000}}},
      // A name with both is a 1x1 mode.
      {L"1x1 2x2", {{0x31, 0x0A, 0x01100000, 0x07F80000}}, true, {{0x31, 0x0A, 0x00880000, 0x07F80000}}},
      // Left alone: short names and names without a bin spelling.
      {L"1x", {}, false, {}},
      {L"Full", {{0x31, 0x0A, 0x01100000, 0x07F80000}}, false, {{0x31, 0x0A, 0x01100000, 0x07F80000}}},
      {L"1 x 1", {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << modepatch::ToUtf8(c.name, 32));
    config_simple_t config{};
    config.uiModeCount = 1;
    // On the C heap, because QELTCam_FreeConfigSimple releases the configuration at the end. The
    // zero bytes give the mode an empty register list for the calls below to extend.
    config.pModes = static_cast<config_mode_t*>(std::calloc(1, sizeof(config_mode_t)));
    ASSERT_NE(config.pModes, nullptr);
    // wcsncpy adds no terminator to a name that fills all 31 characters; the zeroed array supplies
    // it.
    std::wcsncpy(config.pModes[0].mode.cModeName, c.name, 31);
    for (const Row& r : c.before)
      ASSERT_EQ(QELTCam_ConfigAddModeRegister(&config.pModes[0], r[0], r[1], r[2], r[3]), 0);
    // FixModes edits the configuration in place, so the rows are read from the same mode
    // afterwards.
    EXPECT_EQ(modepatch::FixModes(config), c.changed);
    EXPECT_EQ(Rows(config.pModes[0]), c.after);
    QELTCam_FreeConfigSimple(&config);
  }
}

// The first mode has a 2x2 name and no registers, so it gains an entry; the second has no bin
// spelling and changes nothing. One change is enough for a true result.
TEST(ModeFixer, OneChangedModeAmongOthersIsAChangeAndNoModeArrayIsNone) {
  config_simple_t config{};
  config.uiModeCount = 2;
  config.pModes = static_cast<config_mode_t*>(std::calloc(2, sizeof(config_mode_t)));
  ASSERT_NE(config.pModes, nullptr);
  std::wcscpy(config.pModes[0].mode.cModeName, L"2x2 wrong");
  std::wcscpy(config.pModes[1].mode.cModeName, L"Standard");
  EXPECT_TRUE(modepatch::FixModes(config));
  EXPECT_EQ(Rows(config.pModes[0]), (std::vector<Row>{{0x31, 0x0A, 0x09100000, 0x0FF80000}}));
  QELTCam_FreeConfigSimple(&config);

  config_simple_t absent{};
  // A count without an array: FixModes has to look at the pointer before it trusts the count.
  absent.uiModeCount = 3;
  EXPECT_FALSE(modepatch::FixModes(absent));
}

// ---- File name and answers -----------------------------------------------------------

TEST(ModeFixer, TheSerialNamesAFileInTheCurrentFolderOnly) {
  // Separators, wildcards, quotes and control characters each become one underscore. A single dot
  // stays, as in SN-1.2_x, but a pair of dots becomes two underscores: "../up/x" turns into
  // "___up_x", and "..." into "__." with the third dot kept. An empty serial leaves just the
  // suffix.
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"S4040A", L"./S4040A_FIXEDConfig.bin"},
      {L"SN-1.2_x", L"./SN-1.2_x_FIXEDConfig.bin"},
      {L"../up/x", L"./___up_x_FIXEDConfig.bin"},
      {L"/etc/passwd", L"./_etc_passwd_FIXEDConfig.bin"},
      {L"a\\b:c*d?e\"f<g>h|i", L"./a_b_c_d_e_f_g_h_i_FIXEDConfig.bin"},
      {L"...", L"./__._FIXEDConfig.bin"},
      {L"x\x01y\x7Fz", L"./x_y_z_FIXEDConfig.bin"},
      {L"", L"./_FIXEDConfig.bin"},
  };
  for (const auto& [serial, path] : cases) {
    // The second argument limits how many characters are read; 256 is more than any serial here
    // has, so the terminator ends them.
    EXPECT_EQ(modepatch::FixedConfigPath(serial.c_str(), 256), path);
  }
  // A serial without its terminator is read no further than its record.
  wchar_t unterminated[4] = {L'A', L'B', L'C', L'D'};
  EXPECT_EQ(modepatch::FixedConfigPath(unterminated, 4), L"./ABCD_FIXEDConfig.bin");
}

// The whole answer is compared, without trimming: a blank before or after the y, or words after
// yes, make it a no.
TEST(ModeFixer, OnlyYAndYesInAnyCaseAreYes) {
  for (const char* yes : {"y", "Y", "yes", "YES", "yEs"}) EXPECT_TRUE(modepatch::IsYes(yes)) << yes;
  for (const char* no : {"", "n", "no", "ye", "yes please", " y", "y ", "yy"}) EXPECT_FALSE(modepatch::IsYes(no)) << no;
}

// ---- The program on simulated cameras ------------------------------------------------

using apptest::ProgramRun;

// The folder becomes the program's working directory, so its "./" files land there. The state path
// is handed to the simulation, and runs that share it see what earlier runs wrote to the cameras.
ProgramRun RunModepatch(const std::vector<std::string>& args, const fs::path& folder, const std::string& list,
                        const fs::path& state, const std::string& input, bool bMerged = false) {
  return apptest::RunProgram(MODEPATCH_PROGRAM, args, folder, list, state, input, bMerged);
}

// Cameras: one to fix, one of another type, one whose capability record cannot
// be read, and one to fix whose USB serial points out of the folder.
const std::string kCameras =
    "usb:gsense4040:MP4040A,modes=binning;usb:gsense400:MP400B;usb:gsense4040:MP4040C,capread=short;"
    "usb:gsense4040:MP4040D,modes=binning,usbserial=../up/x";
const std::string kA = "Kavrix GSENSE4040, serial # MP4040A";
const std::string kB = "Kavrix GSENSE400, serial # MP400B";
// A GSENSE4040 by name, yet reported as not a 4040, because its capability record cannot be read.
const std::string kC = "Kavrix GSENSE4040, serial # MP4040C";
// The USB serial is the one shown, not the MP4040D given first in the list.
const std::string kD = "Kavrix GSENSE4040, serial # ../up/x";
// The wording does not follow the number: one camera still gives "There were 1 cameras found."
std::string CheckHead(int iCameras) {
  return "There were " + std::to_string(iCameras) +
         " cameras found.\n"
         "Checking configurations only, no updates will be performed.\n"
         "Run with option --update to update your cameras.\n\n";
}
const std::string kCheckHead = CheckHead(4);

// The prompt ends without a newline and piped answers are not echoed, so the program's next text
// follows on the same line in the expected outputs.
std::string Ask(const std::string& who) { return "Do you want to update the configuration for " + who + "? [y|n]: "; }

// Runs the program in a fresh temporary directory for each test. The working folder and the camera
// state lie side by side in it, and RunProgram puts stderr.txt beside the state, so the listing of
// the working folder holds only what the program saved.
class ModepatchProgram : public ::testing::Test {
 protected:
  // The folder has to exist before the first run: the child changes into it and exits with 127 if
  // it cannot.
  void SetUp() override { fs::create_directories(m_Folder); }
  // No argument selects check mode, which asks nothing, so the input is empty.
  ProgramRun Check(const std::string& list = kCameras) { return RunModepatch({}, m_Folder, list, m_State, ""); }
  // The input holds one line for each question, in the order of the camera list.
  ProgramRun Update(const std::string& input, const std::string& list = kCameras) {
    return RunModepatch({"--update"}, m_Folder, list, m_State, input);
  }
  // Sorted, because a directory iterator gives no fixed order. Capitals sort before the
  // underscore, so MP4040A comes before ___up_x.
  std::vector<std::string> Files(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared before the two paths, which are initialised from it; members are built in the order
  // of their declaration.
  kvrx::test::TempDir m_Dir;
  fs::path m_Folder = m_Dir / "run";
  fs::path m_State = m_Dir / "state";
};

TEST_F(ModepatchProgram, CheckModeListsEachCameraAndSavesTheFixedConfigurations) {
  const std::string expected = kCheckHead + "Checking " + kA + "...\n" + kA + ": Needs updating.\n" + kB +
                               " NOT a 4040, ignoring.\n" + kC + " NOT a 4040, ignoring.\n" + "Checking " + kD +
                               "...\n" + kD + ": Needs updating.\n";
  const ProgramRun run = Check();
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, "");
  // The exit status has a meaning only after a normal exit, so a program ended by a signal stops
  // the test here.
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  // The serial's "../" and "/" stay inside the folder.
  EXPECT_EQ(Files(m_Folder), (std::vector<std::string>{"MP4040A_FIXEDConfig.bin", "___up_x_FIXEDConfig.bin"}));
  // Where "../up" would lead from the working folder.
  EXPECT_FALSE(fs::exists(m_Dir / "up"));

  // The saved file holds the corrected modes: the wrong field patched with its
  // other bits kept, the missing entry added, the rest as stored.
  config_simple_t saved{};
  // Not const, so that data() gives the writable pointer passed to the call.
  std::wstring path = (m_Folder / "MP4040A_FIXEDConfig.bin").wstring();
  ASSERT_GE(QELTCam_GetConfigFromFileSimple(0, path.data(), &saved), 0);
  ASSERT_EQ(saved.uiModeCount, 6u);
  EXPECT_STREQ(saved.pModes[0].mode.cModeName, L"Bin 1x1 HDR");
  // 0x08880001 is the 1x1 field 0x00880000 with bits 27 and 0, both outside the field and so left
  // in place by the patch.
  EXPECT_EQ(Rows(saved.pModes[0]),
            (std::vector<Row>{{0x31, 0x05, 0x1234, 0xFFFF}, {0x31, 0x0A, 0x08880001, 0x0FF80001}}));
  // Exactly the value and mask the fixer gives an entry it adds for a 2x2 mode, behind the
  // register that was already there.
  EXPECT_EQ(Rows(saved.pModes[1]), (std::vector<Row>{{0x31, 0x05, 0x42, 0xFF}, {0x31, 0x0A, 0x09100000, 0x0FF80000}}));
  EXPECT_EQ(Rows(saved.pModes[5]),
            (std::vector<Row>{{0x31, 0x05, 0x1234, 0xFFFF}, {0x31, 0x0A, 0x09100001, 0x0FF80001}}));
  QELTCam_FreeConfigSimple(&saved);

  // Check mode changes no camera.
  EXPECT_EQ(Check().out, expected);
}

// The four answers go to the cameras in list order. Those that turn out not to be a 4040 are asked
// for too and use up theirs, so "yes" and "Y" are spent on the second and third camera and "n"
// reaches the last.
TEST_F(ModepatchProgram, UpdateModeAsksForEachCameraAndFixesOnlyWhatIsConfirmed) {
  const ProgramRun run = Update("y\nyes\nY\nn\n");
  EXPECT_EQ(run.out, "There were 4 cameras found.\n" + Ask(kA) + "Updating " + kA + "...\n" + kA +
                         ": SUCCESSFULLY Updated.\n" + Ask(kB) + kB + " NOT a 4040, ignoring.\n" + Ask(kC) + kC +
                         " NOT a 4040, ignoring.\n" + Ask(kD) + "Skipping " + kD);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  // The updated camera's file is kept; the skipped one wrote none.
  EXPECT_EQ(Files(m_Folder), (std::vector<std::string>{"MP4040A_FIXEDConfig.bin"}));

  // A new process on the same state finds the first camera correct, which shows that the update
  // reached the camera and not just the file. The skipped one still needs it.
  const ProgramRun next = Check();
  EXPECT_EQ(next.out, kCheckHead + "Checking " + kA + "...\n" + kA + ": Already correct, no need to update.\n" + kB +
                          " NOT a 4040, ignoring.\n" + kC + " NOT a 4040, ignoring.\n" + "Checking " + kD + "...\n" +
                          kD + ": Needs updating.\n");
}

// Besides a plain no, an empty line, no input at all and the incomplete "ye" count as a refusal.
TEST_F(ModepatchProgram, NoAnEmptyLineAndEndOfInputLeaveTheCameraAsItWas) {
  const std::string one = "usb:gsense4040:MP4040A,modes=binning";
  for (const std::string input : {"n\n", "\n", "", "ye\n"}) {
    SCOPED_TRACE("input \"" + input + "\"");
    const ProgramRun run = Update(input, one);
    EXPECT_EQ(run.out, "There were 1 cameras found.\n" + Ask(kA) + "Skipping " + kA);
    // The four inputs share one state, so a write made by mistake for one of them would show in
    // this check and in those after it.
    EXPECT_EQ(Check(one).out, CheckHead(1) + "Checking " + kA + "...\n" + kA + ": Needs updating.\n");
  }
}

TEST_F(ModepatchProgram, CheckModeUnlessTheOnlyArgumentIsUpdate) {
  // Without the binning modes this camera has nothing to fix.
  const std::string one = "usb:gsense4040:MP4040A";
  const std::string expected =
      CheckHead(1) + "Checking " + kA + "...\n" + kA + ": Already correct, no need to update.\n";
  // A repeated --update, another spelling of it and a bare answer all select check mode. The "y"
  // on standard input then has no question to answer, and RunProgram accepts a program that ends
  // without reading it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--update", "--update"},
                                               std::vector<std::string>{"--Update"}, std::vector<std::string>{"y"}}) {
    EXPECT_EQ(RunModepatch(args, m_Folder, one, m_State, "y\n").out, expected) << args.size() << " " << args[0];
  }
}

// The question comes before the open, so the first "y" is used up by the camera that fails and the
// second goes to the next one. No line reports the failure: the two questions follow each other
// directly, and the exit status stays 0.
TEST_F(ModepatchProgram, ACameraThatDoesNotOpenIsAskedForAndThenPassedOverSilently) {
  // A meta-data size above the library's limit fails the open.
  const std::string list = "usb:gsense4040:MP4040E,record=2,meta=0xFFFF;usb:gsense4040:MP4040A,modes=binning";
  const ProgramRun run = Update("y\ny\n", list);
  EXPECT_EQ(run.out, "There were 2 cameras found.\n" + Ask("Kavrix GSENSE4040, serial # MP4040E") + Ask(kA) +
                         "Updating " + kA + "...\n" + kA + ": SUCCESSFULLY Updated.\n");
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
}

TEST_F(ModepatchProgram, AFailedWriteIsReportedAndTheSavedFileStays) {
  // The EEPROM's write protect cannot be cleared: programming fails.
  const std::string one = "usb:gsense4040:MP4040F,modes=binning,eewp=locked";
  const std::string who = "Kavrix GSENSE4040, serial # MP4040F";
  const ProgramRun run = Update("yes\n", one);
  // The failure is told on standard output only and does not change the exit status.
  EXPECT_EQ(run.out, "There were 1 cameras found.\n" + Ask(who) + "Updating " + who + "...\n" + who +
                         ": ERROR while updating.\n");
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(Files(m_Folder), (std::vector<std::string>{"MP4040F_FIXEDConfig.bin"}));
  // A check on the same state still finds the wrong modes in the camera.
  EXPECT_NE(Check(one).out.find(who + ": Needs updating.\n"), std::string::npos);
}

// An empty list gives a bus without cameras. The program then asks nothing, leaves the "y" unread
// and still exits with 0.
TEST_F(ModepatchProgram, NoCamerasIsSaidOnce) {
  const ProgramRun run = Update("y\n", "");
  EXPECT_EQ(run.out, "No cameras found to update!\n");
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
}

// The failed save does not touch the verdict: the camera is listed as needing the update and the
// exit status is 0, with the warning apart on standard error.
TEST_F(ModepatchProgram, AFailedSaveWarnsOnStandardErrorAndKeepsStandardOutput) {
  // A folder in the file's place: the save cannot create the file.
  fs::create_directories(m_Folder / "MP4040A_FIXEDConfig.bin");
  const std::string one = "usb:gsense4040:MP4040A,modes=binning";
  const ProgramRun run = Check(one);
  EXPECT_EQ(run.out, CheckHead(1) + "Checking " + kA + "...\n" + kA + ": Needs updating.\n");
  // With the system's reason.
  EXPECT_EQ(run.err, "Warning: could not save ./MP4040A_FIXEDConfig.bin: " + std::string(std::strerror(EISDIR)) + "\n");
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
}

// The bytes C2 9B are the UTF-8 form of the control character U+009B, shown as \x9B. The name is
// split after \x07 because the C of Cam is a hex digit and would be read as part of the escape.
TEST_F(ModepatchProgram, CameraTextsReachTheConsoleWithTheirControlCharactersEscaped) {
  // Escape sequences and a bell in the serial and the name, on every line that names a camera.
  const std::string list =
      "usb:gsense4040:MP4040G,modes=binning,usbserial=\x1B[31mRED\x1B[0m;"
      "usb:gsense400:MP400H,name=Bell\x07"
      "Cam\xC2\x9B;usb:gsense4040:MP4040I,modes=binning,usbserial=x\x7Fy";
  const std::string g = "Kavrix GSENSE4040, serial # \\x1B[31mRED\\x1B[0m";
  const std::string h = "Bell\\x07Cam\\x9B, serial # MP400H";
  const std::string i = "Kavrix GSENSE4040, serial # x\\x7Fy";
  const ProgramRun check = Check(list);
  EXPECT_EQ(check.out, CheckHead(3) + "Checking " + g + "...\n" + g + ": Needs updating.\n" + h +
                           " NOT a 4040, ignoring.\n" + "Checking " + i + "...\n" + i + ": Needs updating.\n");
  const ProgramRun update = Update("y\ny\nn\n", list);
  EXPECT_EQ(update.out, "There were 3 cameras found.\n" + Ask(g) + "Updating " + g + "...\n" + g +
                            ": SUCCESSFULLY Updated.\n" + Ask(h) + h + " NOT a 4040, ignoring.\n" + Ask(i) +
                            "Skipping " + i);
  // Newline is the one control character allowed. The test for c >= 0 skips bytes above 0x7F,
  // which are negative where char is signed; the C2 9B pair is therefore searched for on its own.
  for (const std::string& out : {check.out, check.err, update.out, update.err}) {
    EXPECT_EQ(
        std::count_if(out.begin(), out.end(), [](char c) { return (c >= 0 && c < 0x20 && c != '\n') || c == 0x7F; }), 0)
        << out;
    EXPECT_EQ(out.find("\xC2\x9B"), std::string::npos);
  }
  // The file names replace them, as before.
  EXPECT_EQ(Files(m_Folder), (std::vector<std::string>{"_[31mRED_[0m_FIXEDConfig.bin", "x_y_FIXEDConfig.bin"}));
}

// The serial a/b becomes a_b and takes that name. The second camera's a_b is then taken and moves
// to a_b_2, which in turn pushes the third, whose serial really is a_b_2, on to a_b_2_2.
TEST_F(ModepatchProgram, SerialsThatBecomeTheSameNameSaveTwoFiles) {
  const std::string list =
      "usb:gsense4040:MP4040J,modes=binning,usbserial=a/b;usb:gsense4040:MP4040K,modes=binning,usbserial=a_b;"
      "usb:gsense4040:MP4040L,modes=binning,usbserial=a_b_2";
  // The second round starts with the three files in place. Only names used in the same run count
  // as taken, so the notes and the file list come out the same again.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const ProgramRun r = Check(list);
    // The camera's text on standard output keeps its own serial, whatever name its file was given.
    EXPECT_NE(r.out.find("serial # a_b_2: Needs updating.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err,
              "Note: ./a_b_FIXEDConfig.bin holds another camera's configuration of this run: saving "
              "./a_b_2_FIXEDConfig.bin\n"
              "Note: ./a_b_2_FIXEDConfig.bin holds another camera's configuration of this run: saving "
              "./a_b_2_2_FIXEDConfig.bin\n");
    // A second run replaces this run's files as the first left them, and adds none.
    EXPECT_EQ(Files(m_Folder),
              (std::vector<std::string>{"a_b_2_2_FIXEDConfig.bin", "a_b_2_FIXEDConfig.bin", "a_b_FIXEDConfig.bin"}));
  }
  // Each file holds its own camera's configuration.
  const std::pair<const char*, const wchar_t*> files[] = {{"a_b_FIXEDConfig.bin", L"MP4040J"},
                                                          {"a_b_2_FIXEDConfig.bin", L"MP4040K"},
                                                          {"a_b_2_2_FIXEDConfig.bin", L"MP4040L"}};
  // The serial inside the file is the record's, MP4040J to MP4040L, and not the USB serial that
  // formed the name, so it tells which camera each file came from.
  for (const auto& [name, serial] : files) {
    config_simple_t saved{};
    std::wstring path = (m_Folder / name).wstring();
    ASSERT_GE(QELTCam_GetConfigFromFileSimple(0, path.data(), &saved), 0) << name;
    EXPECT_STREQ(saved.deviceInfo.cSerialNumber, serial) << name;
    QELTCam_FreeConfigSimple(&saved);
  }
}

// Standard output to a pipe is fully buffered by the C library while standard error is not.
// Without a flush before the library writes, its error would arrive ahead of the line that
// announces the update.
TEST_F(ModepatchProgram, PipedOutputKeepsTheLibrarysLinesAfterTheLineTheyFollow) {
  // The locked EEPROM makes the library report its error while the camera is updated.
  const std::string one = "usb:gsense4040:MP4040M,modes=binning,eewp=locked";
  const std::string who = "Kavrix GSENSE4040, serial # MP4040M";
  const ProgramRun run = RunModepatch({"--update"}, m_Folder, one, m_State, "y\n", true);
  const size_t updating = run.out.find("Updating " + who + "...\n");
  const size_t library = run.out.find("[error] ");
  const size_t result = run.out.find(who + ": ERROR while updating.\n");
  // These must stop the test: npos is the largest value, and comparing it below would say nothing
  // about the order.
  ASSERT_NE(updating, std::string::npos) << run.out;
  ASSERT_NE(library, std::string::npos) << run.out;
  ASSERT_NE(result, std::string::npos) << run.out;
  EXPECT_LT(updating, library) << run.out;
  EXPECT_LT(library, result) << run.out;
  // rfind from position 0 matches at the very start or not at all, so the head and the question
  // must open the output.
  EXPECT_EQ(run.out.rfind("There were 1 cameras found.\n" + Ask(who), 0), 0u) << run.out;
}

}  // namespace
