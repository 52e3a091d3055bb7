// The programmer's dialog driven through its widgets against simulated cameras.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "KvrxPrompt.h"
#include "QorFlasherDlg.h"
#include "QorFlasherTables.h"
#include "QtPromptHandler.h"
#include "ScriptedPrompt.h"
#include "SimulatedUsb.h"
#include "TestFiles.h"
#include "kavrixcore.h"
#include "kvrxsim/CameraCore.h"
#include "kvrxsim/SimUsbDevice.h"
#include "qeltkit.h"
#include "qorflasher_fixture.h"

using kvrx::PromptAnswer;
using kvrx::test::ScriptedPrompt;
using namespace qorflasher::test;

namespace {

// Enumerated Zeta first; the list shows alpha first.
constexpr const char* kSimulation = "usb:gsense4040:S4040B,name=Zeta;usb:gsense400:S400A,name=alpha";

}  // namespace

// Each row builds the inputs of one moment and the nine button states they must give, in the order
// the two lines below name. Rows change one input at a time against the first, so a failing row
// points at the rule that moved: an empty path takes away only Program and Verify, type 6 only
// Verify, and types 2, 3, 5, 7 and 8 only Upload.
TEST(QorFlasherRules, ControlStatesFollowEnableDevicesBusyTypeAndPath) {
  struct Case {
    qor::ControlInputs in;
    qor::ControlStates out;
  };
  // {enable, devices, busy, device selected, type, path empty}
  // -> {connect, versions, browse, done, list, refresh, upload, program, verify}
  const Case cases[] = {
      {{true, true, false, true, 1, false}, {true, true, true, true, true, true, true, true, true}},
      {{true, true, false, true, 1, true}, {true, true, true, true, true, true, true, false, false}},
      // No handle: Done and Refresh still work, nothing else of an operation does.
      {{false, true, false, true, 0, false}, {true, true, false, true, false, true, false, false, false}},
      {{true, false, false, true, 0, false}, {false, true, true, true, true, true, true, true, true}},
      {{true, true, false, false, 0, false}, {false, true, true, true, true, true, true, true, true}},
      {{true, true, false, true, 6, false}, {true, true, true, true, true, true, true, true, false}},
      {{true, true, false, true, 2, false}, {true, true, true, true, true, true, false, true, true}},
      {{true, true, false, true, 3, false}, {true, true, true, true, true, true, false, true, true}},
      {{true, true, false, true, 5, false}, {true, true, true, true, true, true, false, true, true}},
      {{true, true, false, true, 7, false}, {true, true, true, true, true, true, false, true, true}},
      {{true, true, false, true, 8, false}, {true, true, true, true, true, true, false, true, true}},
      {{true, true, false, true, 4, false}, {true, true, true, true, true, true, true, true, true}},
      {{true, true, false, true, qor::kNoFirmwareType, false}, {true, true, true, true, true, true, true, true, true}},
      // Busy: nothing can start another operation, also when a refresh asks for enable.
      {{true, true, true, true, 1, false}, {false, false, false, false, false, false, false, false, false}},
      {{false, false, true, true, 0, false}, {false, false, false, false, false, false, false, false, false}},
  };
  // Counts from 0 in table order, so "case 9" in a failure is the row with type 7.
  int line = 0;
  for (const auto& c : cases) {
    // The two structures are compared whole. One wrong state fails the row, and the message gives
    // the row's number but not which state differs.
    EXPECT_TRUE(qor::ComputeControlStates(c.in) == c.out) << "case " << line;
    ++line;
  }
}

// The types depend on the device type and on whether a host card is present. A card adds 7 and 8
// after the camera's own types, and it gives them even for device type 0, that is, with no camera
// type to go by. The order counts as well, since the vectors are compared element by element.
TEST(QorFlasherRules, FirmwareTypesByDeviceTypeAndHostCard) {
  using V = std::vector<int>;
  EXPECT_EQ(qor::FirmwareTypesFor(0, false), V{});
  // The extra parentheses are needed wherever a list has a comma: the preprocessor does not treat
  // braces as grouping and would split the macro's argument at it.
  EXPECT_EQ(qor::FirmwareTypesFor(0, true), (V{7, 8}));
  EXPECT_EQ(qor::FirmwareTypesFor(0x01002020u, false), (V{0, 1, 2, 3}));
  EXPECT_EQ(qor::FirmwareTypesFor(0x01006060u, true), (V{0, 1, 2, 3, 7, 8}));
  EXPECT_EQ(qor::FirmwareTypesFor(0x04000F1Fu, false), (V{0, 1, 2, 4}));
  // This device type gets 5 alone, without the 0, 1 and 2 that the other known cameras here share.
  EXPECT_EQ(qor::FirmwareTypesFor(0x850F0000u, false), (V{5}));
  EXPECT_EQ(qor::FirmwareTypesFor(0x01000400u, false), (V{0, 1, 2}));
  // The next three lines mark the edges of a range: the lowest and the highest value with 0x05 as
  // top byte both add type 5, and 0x06000000, one past the end, falls back to 0, 1 and 2.
  EXPECT_EQ(qor::FirmwareTypesFor(0x05000000u, false), (V{0, 1, 2, 5}));
  EXPECT_EQ(qor::FirmwareTypesFor(0x05FFFFFFu, false), (V{0, 1, 2, 5}));
  EXPECT_EQ(qor::FirmwareTypesFor(0x06000000u, false), (V{0, 1, 2}));
  EXPECT_STREQ(qor::LongDeviceTypeName(0x03004320u), "E2V CCD 4320   (0x03004320)");
  EXPECT_STREQ(qor::ShortDeviceTypeName(0x12345678u), "UNSUPPORTED");
}

// The long names as the configuration messages print them, row by row.
TEST(QorFlasherRules, LongDeviceTypeNames) {
  // The names are padded so that the opening bracket stands in the same column of each row that
  // has one; the spaces are part of what is compared. Zero and a number not in the table both give
  // the bare "UNSUPPORTED", without the number in brackets.
  const std::pair<uint32_t, const char*> names[] = {
      {0u, "UNSUPPORTED"},
      {0xFF000001u, "GENERIC        (0xFF000001)"},
      {0x01000400u, "GSENSE 400     (0x01000400)"},
      {0x01002020u, "GSENSE 2020    (0x01002020)"},
      {0x01004040u, "GSENSE 4040    (0x01004040)"},
      {0x01006060u, "GSENSE 6060    (0x01006060)"},
      {0x03023042u, "E2V CCD 230-42 (0x03023042)"},
      {0x03023084u, "E2V CCD 230-84 (0x03023084)"},
      {0x03004320u, "E2V CCD 4320   (0x03004320)"},
      {0x04000183u, "Sony IMX183    (0x04000183)"},
      {0x04000F1Fu, "XTB            (0x04000F1F)"},
      {0x850F0000u, "VQ CMOS        (0x850F0000)"},
      {0x12345678u, "UNSUPPORTED"},
  };
  // The type is streamed in hexadecimal, so a failure can be matched with the table at a glance.
  for (const auto& [uiType, pName] : names) {
    EXPECT_STREQ(qor::LongDeviceTypeName(uiType), pName) << std::hex << uiType;
  }
}

// The check runs in stages that this test tells apart: opening the file, reading its first four
// bytes, then judging its content and size for the type. Each kind of failure has its own result,
// and the optional last argument receives the reason in words.
TEST(QorFlasherRules, FileCheckByType) {
  kvrx::test::TempDir dir;
  // Makes a file of an exact size without writing all of it: the head goes first, then one zero
  // byte at offset size - 1. For "CYxx" and 16 that byte lands at offset 15. The size has to be
  // larger than the head, or the zero byte would overwrite part of it.
  const auto write = [&](const std::string& name, const std::string& head, uint64_t size) {
    const auto p = dir / name;
    std::ofstream f(p, std::ios::binary);
    f << head;
    f.seekp(static_cast<std::streamoff>(size - 1));
    f.put('\0');
    return p;
  };
  const auto cy = write("cy.img", "CYxx", 16);
  const auto cz = write("cz.img", "CZxx", 16);
  // Three sizes around the limit of 0x500000 bytes. Type 2 wants more than that and type 3 wants
  // less, so the file of exactly 0x500000 bytes is refused for both, the one a byte longer passes
  // only as 2, and the one a byte shorter passes as 3.
  const auto split = write("split.mcs", ":000", 0x500000);
  const auto big = write("big.mcs", ":000", 0x500001);
  const auto small = write("small.mcs", ":000", 0x4FFFFF);
  const auto text = write("text.csv", "abcd", 8);
  const auto three = dir / "three";
  // Three bytes, one fewer than the check reads. The stream is a temporary, so it is closed at the
  // end of this statement and the bytes are on disk before the checks open the file.
  std::ofstream(three, std::ios::binary) << ":CY";
  using qor::FileCheck;
  struct Case {
    int type;
    std::filesystem::path path;
    FileCheck expected;
  };
  // Types 1 and 6 take a file whatever its first bytes are, while type 0 insists on "CY". Type 9
  // is not a type the programmer knows and refuses even a file that type 0 accepts. A missing file
  // fails at opening; a folder gets as far as the read and is reported as a short read.
  const Case cases[] = {
      {0, cy, FileCheck::Accepted},
      {0, cz, FileCheck::WrongFormat},
      {1, text, FileCheck::Accepted},
      {6, cz, FileCheck::Accepted},
      {2, split, FileCheck::WrongFormat},
      {3, split, FileCheck::WrongFormat},
      {2, big, FileCheck::Accepted},
      {3, small, FileCheck::Accepted},
      {3, big, FileCheck::WrongFormat},
      {4, small, FileCheck::Accepted},
      {7, text, FileCheck::WrongFormat},
      {8, big, FileCheck::Accepted},
      {5, big, FileCheck::Accepted},
      {9, cy, FileCheck::WrongFormat},
      {1, dir / "none", FileCheck::OpenFailed},
      {1, dir.Path(), FileCheck::ShortRead},
  };
  // A null pointer for the reason is allowed; the caller then gets the result alone.
  for (const auto& c : cases)
    EXPECT_EQ(qor::CheckFirmwareFile(c.type, c.path, nullptr), c.expected) << c.type << " " << c.path;
  // The length is judged before the type: even type 9, refused as a wrong format above, reports a
  // short read for a three-byte file.
  for (int type = 0; type <= 9; ++type) EXPECT_EQ(qor::CheckFirmwareFile(type, three, nullptr), FileCheck::ShortRead);

  // Why: the system's text where a call failed, else what is wrong with the file.
  const auto fifo = dir / "pipe.csv";
  // The modes need only let this user open the pipe. If it cannot be made, the rest of the test
  // has nothing to check, so the failure is fatal.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::filesystem::path, std::string> reasons[] = {
      {three, "The file is too short: 3 bytes, at least 4 needed."},
      {dir / "empty", "The file is too short: 0 bytes, at least 4 needed."},
      {dir.Path(), std::strerror(EISDIR)},
      {dir / "none", std::strerror(ENOENT)},
      // Refused at once: a read would wait for a writer that never comes.
      {fifo, "Not a regular file"},
  };
  // The table above holds only the path; the empty file itself has to exist before the loop opens
  // it, or its row would give the text for a missing file.
  std::ofstream(dir / "empty", std::ios::binary).flush();
  for (const auto& [path, reason] : reasons) {
    // Declared inside the loop, so a reason left from the row before can't satisfy this one.
    std::string why;
    EXPECT_NE(qor::CheckFirmwareFile(1, path, &why), FileCheck::Accepted) << path;
    EXPECT_EQ(why, reason) << path;
  }
  // A file chosen by name: a regular file that opens, as the file dialog gives.
  std::string why;
  // This check asks less than the one above: the three-byte file passes here, because neither
  // length nor format is looked at until an operation starts.
  EXPECT_TRUE(qor::OpensAsRegularFile(three, &why));
  EXPECT_FALSE(qor::OpensAsRegularFile(dir.Path(), &why));
  EXPECT_EQ(why, std::strerror(EISDIR));
  EXPECT_FALSE(qor::OpensAsRegularFile(fifo, &why));
  EXPECT_EQ(why, "Not a regular file");
}

// The arguments are the position so far, the amount, the total, and whether the amount is
// absolute. A relative amount is added to the position so far; an absolute one replaces it.
TEST(QorFlasherRules, ProgressRelativeAbsoluteAndLarge) {
  auto s = qor::NextProgress(0, 40, 100, false);
  EXPECT_EQ(s.iPosition, 40);
  // The next step starts from the true position handed back by the last one, not from what the bar
  // shows. Here 40 + 70 = 110 of 100, which is held at 100 for both the bar and the percent.
  s = qor::NextProgress(s.iTruePosition, 70, 100, false);
  EXPECT_EQ(s.iPosition, 100);
  EXPECT_EQ(s.iPercent, 100);
  // Absolute: the earlier 90 is ignored. 25 of 200 is 12.5 percent, and the fraction is dropped,
  // giving 12.
  s = qor::NextProgress(90, 25, 200, true);
  EXPECT_EQ(s.iPosition, 25);
  EXPECT_EQ(s.iPercent, 12);
  // An absolute amount past the total fills the bar rather than leaving it behind.
  s = qor::NextProgress(0, 150, 100, true);
  EXPECT_EQ(s.iPosition, s.iMaximum);
  EXPECT_EQ(s.iPercent, 100);
  // A total of zero must not lead to a division by zero; it counts as complete, with a full bar
  // and 100 percent.
  s = qor::NextProgress(5, 0, 0, true);
  EXPECT_EQ(s.iPercent, 100);
  EXPECT_EQ(s.iPosition, s.iMaximum);
  // Positions whose hundredfold leaves 32 bits.
  s = qor::NextProgress(0, 3000000000u, 4000000000u, true);
  EXPECT_EQ(s.iPercent, 75);
  // A progress bar takes int values, so position and maximum must both be scaled down to fit while
  // their ratio stays. With 1500000000 of 2000000000, for instance, the next line works out
  // 6000000000 / 2000000000 = 3; the LL keeps that product out of 32 bits.
  EXPECT_LE(s.iMaximum, INT32_MAX);
  EXPECT_EQ(s.iPosition * 4LL / s.iMaximum, 3);
}

// Goes through a whole session without programming: the list before any connection, a connection,
// the version box, then a second connection made straight from the first with no step to
// disconnect.
TEST_F(QorFlasherDialog, ListsCamerasSortedAndConnectsToTheLineChosen) {
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Qor Flasher (v1.18)"));
  auto* devices = Find<QComboBox>(dlg, "cmbDevices");
  ASSERT_EQ(devices->count(), 2);
  // The order is alphabetical without regard to case. The cameras are enumerated with Zeta first,
  // and plain character codes would also put "Z" (0x5A) before "a" (0x61), so neither of those
  // orders passes.
  EXPECT_EQ(devices->itemText(0), QStringLiteral("alpha[S400A]"));
  EXPECT_EQ(devices->itemText(1), QStringLiteral("Zeta[S4040B]"));
  EXPECT_EQ(Find<QLineEdit>(dlg, "edtConnected")->text(), QStringLiteral("<NOT CONNECTED>"));
  EXPECT_TRUE(Find<QLabel>(dlg, "lblApiVersion")->text().startsWith(QStringLiteral(" 2.")));
  // With no camera connected and no host card there is no type to offer, and without a type there
  // is nothing to program.
  EXPECT_EQ(Find<QComboBox>(dlg, "cmbFirmwareType")->count(), 0);
  EXPECT_FALSE(Find<QPushButton>(dlg, "btnProgram")->isEnabled());
  EXPECT_FALSE(Find<QPushButton>(dlg, "btnProgramSn")->isVisible());

  SelectDevice(dlg, QStringLiteral("Zeta[S4040B]"));
  Click(dlg, "btnConnect");
  ASSERT_GE(dlg.CameraHandle(), 0);
  EXPECT_EQ(dlg.DeviceType(), 0x01004040u);
  EXPECT_TRUE(Find<QLabel>(dlg, "lblConnection")->text().startsWith(QStringLiteral("Camera: GSENSE 4040 (USB: ")))
      << Find<QLabel>(dlg, "lblConnection")->text().toStdString();
  EXPECT_EQ(Find<QLineEdit>(dlg, "edtConnected")->text(), QStringLiteral("Zeta[S4040B]"));
  EXPECT_EQ(Find<QLineEdit>(dlg, "edtSerial")->text(), QStringLiteral("S4040B"));
  auto* types = Find<QComboBox>(dlg, "cmbFirmwareType");
  // A GSENSE 4040 has the types 0, 1 and 2 only; the configuration is type 1 and so stands second
  // in the list.
  ASSERT_EQ(types->count(), 3);
  EXPECT_EQ(types->itemText(1), QStringLiteral("Camera Configuration"));

  Click(dlg, "btnVersions");
  ASSERT_EQ(prompt.Count(), 1u);
  const auto box = prompt.Records()[0];
  EXPECT_EQ(box.title, L"Device Version Information");
  // Searching backwards from position 0 can match only at the start, so this asks whether the text
  // begins with the words. The later searches accept any position, the first of them tied to the
  // start of a line by its newline.
  EXPECT_EQ(box.text.rfind(L"Cypress Firmware: ", 0), 0u) << QString::fromStdWString(box.text).toStdString();
  EXPECT_NE(box.text.find(L"\nDigital Board FPGA: "), std::wstring::npos);
  EXPECT_NE(box.text.find(L"No PCIE card detected."), std::wstring::npos);

  // Connecting to the other line opens that camera.
  SelectDevice(dlg, QStringLiteral("alpha[S400A]"));
  Click(dlg, "btnConnect");
  EXPECT_EQ(dlg.DeviceType(), 0x01000400u);
  EXPECT_EQ(Find<QLineEdit>(dlg, "edtSerial")->text(), QStringLiteral("S400A"));
}

// Follows type 1 from the confirmation to the result box and the reboot, then connects again and
// verifies the same file, which shows that the new data outlived the reboot.
TEST_F(QorFlasherDialog, ProgramsAConfigurationThroughTheWorker) {
  kvrx::test::TempDir dir;
  const auto file = SaveCameraConfig(L"S4040B", dir / "changed.bin", true);
  SelectDevice(dlg, QStringLiteral("Zeta[S4040B]"));
  Click(dlg, "btnConnect");
  ChooseConfigFile(dlg, file);
  QStringList statuses;
  // Connected before the click, because the first status text is sent while the operation starts.
  QObject::connect(&dlg, &CQorFlasherDlg::statusTextChanged, [&](const QString& t) { statuses << t; });

  // The answer has to be in place before the click: the confirmation is asked inside it, and the
  // click returns once the worker has been started.
  prompt.Answer(PromptAnswer::Ok);
  Click(dlg, "btnProgram");
  // Checked before any wait, while the operation still runs. The worker's results need the event
  // loop, which WaitIdle turns.
  EXPECT_TRUE(dlg.IsBusy());
  EXPECT_FALSE(Find<QPushButton>(dlg, "btnRefresh")->isEnabled());
  ASSERT_TRUE(WaitIdle(dlg));

  const QStringList titles = Titles(prompt);
  // Only the first and the last box are fixed here. The texts are compared letter for letter, so a
  // change of wording in the dialog has to be made here as well.
  ASSERT_GE(titles.size(), 2);
  EXPECT_EQ(titles.first(), QStringLiteral("Confirm Programing File"));
  EXPECT_EQ(QString::fromStdWString(prompt.Records()[0].text),
            QStringLiteral("Download the following file for programming the Camera Configuration device:\n\n  ") +
                QString::fromStdWString(file.wstring()));
  EXPECT_EQ(titles.last(), QStringLiteral("Progamming Success")) << titles.join(u'|').toStdString();
  EXPECT_EQ(prompt.Records().back().text,
            L"Successfully programmed configuration data.\n\nThe Camera should have rebooted.\n");
  auto* bar = Find<QProgressBar>(dlg, "barProgress");
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(Find<QLabel>(dlg, "lblPercent")->text(), QStringLiteral("100 %"));
  ASSERT_GE(statuses.size(), 2);
  EXPECT_EQ(statuses.first(),
            QStringLiteral("Programming mode entered- downloading configuration data.\nPlease be patient, this "
                           "process can not be cancelled..."));
  EXPECT_EQ(statuses.last(), QStringLiteral("Choose a file and press the Program button to program the device."));
  // The camera rebooted: its connection is gone with it.
  EXPECT_EQ(dlg.CameraHandle(), -1);
  EXPECT_FALSE(Find<QPushButton>(dlg, "btnProgram")->isEnabled());

  // After its reboot the camera is listed again, still chosen, and holds the new configuration.
  EXPECT_EQ(Find<QComboBox>(dlg, "cmbDevices")->currentText(), QStringLiteral("Zeta[S4040B]"));
  // The old handle ended with the reboot, so a new connection is needed, and the file is chosen
  // again for it.
  Click(dlg, "btnConnect");
  ChooseConfigFile(dlg, file);
  prompt.Answer(PromptAnswer::Ok);
  Click(dlg, "btnVerify");
  ASSERT_TRUE(WaitIdle(dlg));
  EXPECT_EQ(prompt.Records().back().text, L"Configuration data successfully verified!\n");
}

// Shows in two ways that a cancelled question has no effect: no operation starts, and the camera
// still differs from the file afterwards.
TEST_F(QorFlasherDialog, CancelledConfirmationWritesNothing) {
  kvrx::test::TempDir dir;
  const auto file = SaveCameraConfig(L"S400A", dir / "changed.bin", true);
  SelectDevice(dlg, QStringLiteral("alpha[S400A]"));
  Click(dlg, "btnConnect");
  ChooseConfigFile(dlg, file);

  prompt.Answer(PromptAnswer::Cancel);
  Click(dlg, "btnProgram");
  // No wait is needed: a request that is cancelled ends within the click, and one box, the
  // question, is all that was shown.
  EXPECT_FALSE(dlg.IsBusy());
  EXPECT_EQ(Titles(prompt), QStringList{QStringLiteral("Confirm Programing File")});

  // The file differs from what the camera holds, so this verification has to fail. Had the
  // cancelled request written the file after all, it would succeed.
  prompt.Answer(PromptAnswer::Ok);
  Click(dlg, "btnVerify");
  ASSERT_TRUE(WaitIdle(dlg));
  EXPECT_EQ(prompt.Records().back().title, L"Verification Failure");
  EXPECT_EQ(prompt.Records().back().text, L"An error occured during Configuration Verification!\n");
}

TEST_F(QorFlasherDialog, FileOfTheWrongFormatIsRefusedBeforeAnyQuestion) {
  kvrx::test::TempDir dir;
  const auto file = dir / "notcypress.img";
  // Twelve bytes, long enough for the length check, so the refusal comes from the second letter:
  // type 0 wants "CY".
  std::ofstream(file, std::ios::binary) << "CZ0123456789";
  SelectDevice(dlg, QStringLiteral("Zeta[S4040B]"));
  Click(dlg, "btnConnect");
  SelectFirmwareType(dlg, 0);
  Find<QLineEdit>(dlg, "edtFilePath")->setText(QString::fromStdWString(file.wstring()));
  // Setting the text from code is neither Browse nor Enter, so the buttons have to be brought up
  // to date by hand; otherwise Program would still be off for the empty path and the click would
  // do nothing.
  dlg.UpdateControls(true, true);
  bool bRan = false;
  QObject::connect(&dlg, &CQorFlasherDlg::operationFinished, [&](int) { bRan = true; });

  Click(dlg, "btnProgram");
  EXPECT_FALSE(dlg.IsBusy());
  EXPECT_FALSE(bRan);
  // One box in all: the file is judged before the confirmation, so the technician is never asked
  // about a file that can't be used.
  ASSERT_EQ(prompt.Count(), 1u);
  EXPECT_EQ(prompt.Records()[0].title, L"Input Error");
  EXPECT_EQ(QString::fromStdWString(prompt.Records()[0].text),
            QStringLiteral("The file %1 does not appear to be the proper format for the Firmware Type chosen!\n")
                .arg(QString::fromStdWString(file.wstring())));
  // The refusal leaves the controls as they were, ready for another file.
  EXPECT_TRUE(Find<QPushButton>(dlg, "btnProgram")->isEnabled());
}

TEST_F(QorFlasherDialog, PendingOperationsFailWithTheirBox) {
  // A file the HEX reader refuses (a record of nothing but its colon): the worker reports the failure.
  kvrx::test::TempDir dir;
  const auto file = dir / "digital.mcs";
  {
    // The first bytes satisfy the format check and the newline at offset 0x500000 makes the file
    // 0x500001 bytes long, just above the limit for type 2. It therefore gets past the check in
    // the dialog and fails only when the worker reads its records. The inner block closes the file
    // before the dialog opens it.
    std::ofstream f(file, std::ios::binary);
    f << ":0000";
    f.seekp(0x500000);
    f.put('\n');
  }
  SelectDevice(dlg, QStringLiteral("Zeta[S4040B]"));
  Click(dlg, "btnConnect");
  SelectFirmwareType(dlg, 2);
  Find<QLineEdit>(dlg, "edtFilePath")->setText(QString::fromStdWString(file.wstring()));
  dlg.UpdateControls(true, true);
  prompt.Answer(PromptAnswer::Ok);
  Click(dlg, "btnProgram");
  ASSERT_TRUE(WaitIdle(dlg));
  const auto records = prompt.Records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.back().title, L"Progamming Error");
  EXPECT_EQ(QString::fromStdWString(records.back().text),
            QStringLiteral("Digital Board FPGA: ERROR: Failed to complete programming from file: %1\n")
                .arg(QString::fromStdWString(file.wstring())));
}

// The prompt handler is used as a foothold inside the request: while the question is open, it
// tries each way to close the window or turn the controls back on.
TEST_F(QorFlasherDialog, ClosingAndEscapeAreRefusedWhileBusy) {
  kvrx::test::TempDir dir;
  const auto file = dir / "any.csv";
  // Six bytes are enough for the configuration's check, so the request gets as far as its
  // question.
  std::ofstream(file, std::ios::binary) << "abcdef";
  SelectDevice(dlg, QStringLiteral("Zeta[S4040B]"));
  Click(dlg, "btnConnect");
  ChooseConfigFile(dlg, file);
  dlg.show();
  // The confirmation runs while the request holds the busy flag.
  bool bStillOpen = false, bControlsOff = false;
  // Replaces the scripted answers for this one click. It writes to local variables, so the
  // previous handler is put back right after the click, before they go out of scope.
  auto previous = kvrx::SetPromptHandler([&](const kvrx::PromptRequest&) {
    dlg.close();
    QTest::keyClick(&dlg, Qt::Key_Escape);
    // Asks for enabled controls in the middle of the request; the busy state outweighs that, as in
    // the last two rows of the control state table.
    dlg.UpdateControls(true, true);
    bStillOpen = dlg.isVisible();
    bControlsOff = !Find<QPushButton>(dlg, "btnConnect")->isEnabled() &&
                   !Find<QPushButton>(dlg, "btnRefresh")->isEnabled() &&
                   !Find<QPushButton>(dlg, "btnProgram")->isEnabled();
    return PromptAnswer::Cancel;
  });
  Click(dlg, "btnProgram");
  kvrx::SetPromptHandler(previous);
  EXPECT_TRUE(bStillOpen);
  EXPECT_TRUE(bControlsOff);
  EXPECT_FALSE(dlg.IsBusy());
  // The same call that was refused above now closes the window, so it was the busy state that held
  // it open.
  dlg.close();
  EXPECT_FALSE(dlg.isVisible());
}

namespace {

using Bytes = std::vector<uint8_t>;

// A USB-controller boot image: "CY" header, sections of (length in words,
// address) with data, the empty section that ends them and a checksum; the
// data differ from every simulated camera's own image.
Bytes BootImage(const std::vector<uint32_t>& words) {
  Bytes out = {'C', 'Y', 0x1C, 0xB0};
  // Puts the lowest byte first whatever the machine's own byte order: 0x40001000 becomes 00 10 00
  // 40.
  const auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  uint8_t next = 0x33;
  uint32_t checksum = 0;  // the sum of the data words
  for (size_t s = 0; s < words.size(); ++s) {
    le32(words[s]);
    // The sections lie 0x1000 bytes apart, so a length of up to 0x400 words keeps them from
    // overlapping. The longest used here is 0x1C3 words, or 0x70C bytes.
    le32(0x40000000u + static_cast<uint32_t>(s) * 0x1000);
    for (uint32_t i = 0; i < words[s] * 4; ++i) {
      // The byte wraps at 256: 0x33 gives 0x5C, 0x85, 0xAE, 0xD7 and then 0x00. As 41 is odd, all
      // 256 values appear before the pattern repeats, so data shifted or written to the wrong
      // place would show.
      out.push_back(next += 41);
      // Adds the data as little-endian words, byte by byte: each byte is shifted to its place in
      // its word, so the first four add up to 0xD7AE855C. The sum wraps at 32 bits. Sections hold
      // whole words, so restarting i in each keeps the places right.
      checksum += uint32_t{next} << (8 * (i % 4));
    }
  }
  le32(0);
  le32(0x40000000u);
  le32(checksum);
  return out;
}

// Bytes above 127 may be negative as char; the conversion to an unsigned byte keeps their bits, so
// the result compares with an image directly.
Bytes FileBytes(const std::filesystem::path& p) {
  const std::string s = kvrx::test::ReadFile(p);
  return Bytes(s.begin(), s.end());
}

QString Q(const std::filesystem::path& p) { return QString::fromStdWString(p.wstring()); }

}  // namespace

// The dialog over a bus of its own, on the virtual clock: cameras of different
// types whose names and serials differ, and the desktop's file dialogs
// answered from the test.
class QorFlasherOnBus : public ::testing::Test {
 protected:
  // The bus is filled before the dialog is built on it, and the two file services are replaced
  // first because the dialog receives them in its constructor. Each records what it was asked and
  // returns chosenFile as it stands then, so a test sets that before the click.
  void SetUp() override {
    ASSERT_EQ(usb.bus.LoadFromList("usb:imx183:S183P,name=Pico;usb:gsense400:S400Q,name=Quill", {}), 2u);
    QorFlasherServices s = TestServices();
    s.openFile = [this](QWidget*, const QString& filter) {
      fileDialogs << filter;
      return chosenFile;
    };
    s.saveFile = [this](QWidget*, const QString& defaultName, const QString& filter) {
      // The proposed name and the filter are joined by a bar, so one string in the list checks
      // both.
      fileDialogs << defaultName + u'|' + filter;
      return chosenFile;
    };
    dlg = std::make_unique<CQorFlasherDlg>(s);
  }

  // Returns nothing because a fatal assertion can be used only in a function returning void.
  void Connect(const QString& line) {
    SelectDevice(*dlg, line);
    Click(*dlg, "btnConnect");
    ASSERT_GE(dlg->CameraHandle(), 0);
  }
  // Searched anew on each call, by the serial the camera reports at that moment. If none matches,
  // the failure is recorded and the first camera is returned, since a reference must refer to
  // something; that needs at least one camera on the bus.
  kvrxsim::CameraCore& Core(const std::string& serial) {
    for (const auto& d : usb.bus.UsbDevices())
      if (d->Core().Serial() == serial) return d->Core();
    ADD_FAILURE() << serial;
    return usb.bus.UsbDevices().front()->Core();
  }
  Bytes Eeprom(const std::string& serial, size_t offset, size_t length) {
    return Core(serial).ReadStore(kvrxsim::StoreId::Eeprom, offset, length);
  }
  // Connected to the IMX183, with a boot image of its own chosen through Browse.
  std::filesystem::path ConnectAndBrowseBootImage(const char* name) {
    Connect(QStringLiteral("Pico[S183P]"));
    SelectFirmwareType(*dlg, 0);
    const Bytes image = BootImage({0x80, 0x11});
    const auto file = dir / name;
    kvrx::test::WriteFile(file, std::string(image.begin(), image.end()));
    chosenFile = Q(file);
    Click(*dlg, "btnBrowse");
    return file;
  }
  QStringList Lines() {
    QStringList lines;
    auto* c = Find<QComboBox>(*dlg, "cmbDevices");
    for (int i = 0; i < c->count(); ++i) lines << c->itemText(i);
    return lines;
  }

  kvrx::test::SimulatedUsb usb;
  kvrx::test::TempDir dir;
  ScriptedPrompt prompt;
  // Empty stands for a file dialog that was cancelled.
  QString chosenFile;
  QStringList fileDialogs;
  // Declared last and so destroyed first: the dialog's services point into this fixture, and its
  // camera lives on the bus above, so both must still exist while it closes.
  std::unique_ptr<CQorFlasherDlg> dlg;
};

// Takes one image the whole way round: file to camera, camera checked against the file, camera
// back to a second file. The bytes are also read from the simulated EEPROM itself, so the result
// does not rest on the dialog's own verification.
TEST_F(QorFlasherOnBus, ProgramsUsbControllerFirmwareVerifiesAndUploadsTheSameBytes) {
  Connect(QStringLiteral("Pico[S183P]"));
  EXPECT_EQ(dlg->DeviceType(), 0x04000183u);
  SelectFirmwareType(*dlg, 0);
  const Bytes image = BootImage({0x1C3, 0x41, 0x7});
  const auto file = dir / "pico.img";
  kvrx::test::WriteFile(file, std::string(image.begin(), image.end()));
  const Bytes before = Eeprom("S183P", 0, image.size());
  // Guards the comparison at the end: if the camera already held the image, finding it there later
  // would prove nothing.
  ASSERT_NE(before, image);

  // Browse fills the path from the file dialog, with the type's filter.
  chosenFile = Q(file);
  Click(*dlg, "btnBrowse");
  EXPECT_EQ(fileDialogs, QStringList{QStringLiteral("Cypress Image Files (*.img);;All Files (*)")});
  EXPECT_EQ(Find<QLineEdit>(*dlg, "edtFilePath")->text(), Q(file));
  EXPECT_EQ(Find<QLabel>(*dlg, "lblPercent")->text(), QStringLiteral("0 %"));

  QStringList statuses, percents;
  // Both connections are made after Browse, so they record the operation alone. The percent is
  // read from the label at each move of the bar, which shows what the technician would see beside
  // it.
  QObject::connect(dlg.get(), &CQorFlasherDlg::statusTextChanged, [&](const QString& t) { statuses << t; });
  QObject::connect(Find<QProgressBar>(*dlg, "barProgress"), &QProgressBar::valueChanged,
                   [&] { percents << Find<QLabel>(*dlg, "lblPercent")->text(); });
  prompt.Answer(PromptAnswer::Ok);
  Click(*dlg, "btnProgram");
  ASSERT_TRUE(WaitIdle(*dlg));

  const QString path = Q(file);
  const auto records = prompt.Records();
  // One question and two results. For this type, programming goes on to verification by itself,
  // with no second question, unlike the configuration, which ends with its success box.
  ASSERT_EQ(records.size(), 3u) << Titles(prompt).join(u'|').toStdString();
  EXPECT_EQ(records[0].title, L"Confirm Programing File");
  EXPECT_EQ(QString::fromStdWString(records[0].text),
            QStringLiteral("Download the following file for programming the Cypress Firmware device:\n\n  ") + path);
  EXPECT_EQ(records[1].title, L"Progamming Success");
  EXPECT_EQ(QString::fromStdWString(records[1].text),
            QStringLiteral("Successfully programmed from file: %1\n\nVerification will Proceed.").arg(path));
  EXPECT_EQ(records[2].title, L"Verification Success");
  EXPECT_EQ(records[2].text, L"Program FW successfully verified!\n");
  // The whole list is compared: the idle text comes once, after the verification, and not between
  // the two stages.
  EXPECT_EQ(statuses,
            (QStringList{QStringLiteral("Programming mode entered- downloading code.\nPlease be patient, this process "
                                        "can not be cancelled..."),
                         QStringLiteral("Verifying file against device contents.\nPlease be patient, this process can "
                                        "not be cancelled..."),
                         QStringLiteral("Choose a file and press the Program button to program the device.")}));
  ASSERT_FALSE(percents.isEmpty());
  EXPECT_TRUE(percents.contains(QStringLiteral("100 %")));
  auto* bar = Find<QProgressBar>(*dlg, "barProgress");
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(Find<QLabel>(*dlg, "lblPercent")->text(), QStringLiteral("100 %"));
  EXPECT_EQ(Eeprom("S183P", 0, image.size()), image);
  // The other camera was not touched.
  EXPECT_NE(Eeprom("S400Q", 0, image.size()), image);

  // Upload through the save dialog, proposed under the camera's name and serial.
  fileDialogs.clear();
  const auto uploaded = dir / "back.img";
  chosenFile = Q(uploaded);
  prompt.Answer(PromptAnswer::Ok);
  Click(*dlg, "btnUpload");
  ASSERT_TRUE(WaitIdle(*dlg));
  EXPECT_EQ(fileDialogs, QStringList{QStringLiteral("Pico_S183P_FW.img|Cypress Image Files (*.img);;All Files (*)")});
  ASSERT_GE(prompt.Count(), 5u);
  EXPECT_EQ(
      QString::fromStdWString(prompt.Records()[3].text),
      QStringLiteral("Are you sure you want to upload the device firmware to the file:\n\n  %1?").arg(Q(uploaded)));
  EXPECT_EQ(prompt.Records().back().title, L"Device Firmware");
  EXPECT_EQ(QString::fromStdWString(prompt.Records().back().text),
            QStringLiteral("Successfully completed upload of Device Firmware to file:\n\n%1\n").arg(Q(uploaded)));
  // The whole file is compared, length included: the upload has to stop where the image ends and
  // not carry on into the rest of the EEPROM.
  EXPECT_EQ(FileBytes(uploaded), image);
}

// Runs four operations one after another, each starting from the full bar the last one left, and
// notes the bar and the percent at the start and end of each.
TEST_F(QorFlasherOnBus, EveryOperationStartsItsBarAtZero) {
  ConnectAndBrowseBootImage("pico.img");
  auto* bar = Find<QProgressBar>(*dlg, "barProgress");
  auto* percent = Find<QLabel>(*dlg, "lblPercent");
  const QString idle = QStringLiteral("Choose a file and press the Program button to program the device.");
  // The bar as each operation shows its first status, and as it ends.
  QStringList atStart, atEnd;
  QObject::connect(dlg.get(), &CQorFlasherDlg::statusTextChanged, [&](const QString& t) {
    // The two lists take turns: a start is noted only while both have the same length, and the end
    // of the operation makes them equal again. Program's first status makes it 1 to 0, so the
    // status of the verification that follows is passed over, and the end gives 1 to 1.
    if (t != idle && atStart.size() == atEnd.size()) atStart << QString::number(bar->value()) + u'|' + percent->text();
  });
  QObject::connect(dlg.get(), &CQorFlasherDlg::operationFinished,
                   [&](int) { atEnd << QString::number(bar->value() == bar->maximum()) + u'|' + percent->text(); });

  prompt.Answer(PromptAnswer::Ok);
  Click(*dlg, "btnProgram");  // programs, then verifies
  ASSERT_TRUE(WaitIdle(*dlg));
  prompt.Answer(PromptAnswer::Ok);
  Click(*dlg, "btnVerify");
  ASSERT_TRUE(WaitIdle(*dlg));
  chosenFile = Q(dir / "back.img");
  prompt.Answer(PromptAnswer::Ok);
  Click(*dlg, "btnUpload");
  ASSERT_TRUE(WaitIdle(*dlg));
  SelectFirmwareType(*dlg, 1);
  chosenFile = Q(dir / "back.bin");
  prompt.Answer(PromptAnswer::Ok);
  Click(*dlg, "btnUpload");
  ASSERT_TRUE(WaitIdle(*dlg));

  EXPECT_EQ(prompt.Records().back().title, L"Configuration Data") << Titles(prompt).join(u'|').toStdString();
  EXPECT_EQ(atStart, QStringList(4, QStringLiteral("0|0 %")));
  // Each of them ran to its end, so a bar left over would have shown.
  EXPECT_EQ(atEnd.mid(0, 3), QStringList(3, QStringLiteral("1|100 %")));
}

TEST_F(QorFlasherOnBus, EnterInTheFileFieldChoosesTheTypedFileAndKeepsTheWindow) {
  Connect(QStringLiteral("Pico[S183P]"));
  SelectFirmwareType(*dlg, 0);
  const Bytes image = BootImage({0x80, 0x11});
  const auto file = dir / "typed.img";
  kvrx::test::WriteFile(file, std::string(image.begin(), image.end()));
  dlg->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
  auto* edit = Find<QLineEdit>(*dlg, "edtFilePath");
  auto* program = Find<QPushButton>(*dlg, "btnProgram");
  bool bEnded = false;
  // Watched beside the visibility, because Enter in a dialog normally presses its default button,
  // which would end the dialog.
  QObject::connect(dlg.get(), &QDialog::finished, [&] { bEnded = true; });

  // A path that names no file is refused with the reason; the window stays.
  edit->setFocus();
  QTest::keyClicks(edit, Q(dir / "missing.img"));
  // Typing alone does not choose a file: Program stays off until Enter has had the path checked.
  EXPECT_FALSE(program->isEnabled());
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_FALSE(bEnded);
  ASSERT_EQ(prompt.Count(), 1u);
  EXPECT_EQ(prompt.Records()[0].title, L"Input Error");
  EXPECT_EQ(QString::fromStdWString(prompt.Records()[0].text),
            QStringLiteral("Error opening file %1\n%2\n")
                .arg(Q(dir / "missing.img"), QString::fromUtf8(std::strerror(ENOENT))));

  // A file that opens is taken as a browsed one is: the bar at 0, Program enabled.
  edit->clear();
  QTest::keyClicks(edit, Q(file));
  // Qt tells the keypad's Enter from the main Return key; this test uses one for the refused path
  // and the other for the accepted one, so both are covered.
  QTest::keyClick(edit, Qt::Key_Enter);
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_FALSE(bEnded);
  EXPECT_EQ(prompt.Count(), 1u);
  EXPECT_EQ(edit->text(), Q(file));
  EXPECT_TRUE(program->isEnabled());
  EXPECT_EQ(Find<QLabel>(*dlg, "lblPercent")->text(), QStringLiteral("0 %"));
  // The typed path was taken without opening the file dialog.
  EXPECT_TRUE(fileDialogs.isEmpty());

  prompt.Answer(PromptAnswer::Ok);
  Click(*dlg, "btnProgram");
  ASSERT_TRUE(WaitIdle(*dlg));
  EXPECT_EQ(prompt.Records().back().title, L"Verification Success");
  EXPECT_EQ(Eeprom("S183P", 0, image.size()), image);
  // Enter elsewhere still presses Done.
  QTest::keyClick(Find<QComboBox>(*dlg, "cmbFirmwareType"), Qt::Key_Return);
  EXPECT_TRUE(bEnded);
}

TEST_F(QorFlasherOnBus, AFileTooShortForItsCheckIsNamedSo) {
  Connect(QStringLiteral("Pico[S183P]"));
  const auto file = dir / "three.csv";
  // Three bytes that begin with "CY": even type 0, which looks for those letters, must speak of
  // the length and not of the format.
  kvrx::test::WriteFile(file, "CY\n");
  // Two types with two buttons each make four refusals. The count of 4 after the loop also shows
  // that Browse took the file without a box: the content is judged only when an operation is asked
  // for.
  for (const int type : {0, 1}) {
    SelectFirmwareType(*dlg, type);
    chosenFile = Q(file);
    Click(*dlg, "btnBrowse");
    for (const char* button : {"btnProgram", "btnVerify"}) {
      Click(*dlg, button);
      EXPECT_FALSE(dlg->IsBusy());
      EXPECT_EQ(prompt.Records().back().title, L"Input Error");
      EXPECT_EQ(QString::fromStdWString(prompt.Records().back().text),
                QStringLiteral("Error validating file data for file %1\nThe file is too short: 3 bytes, at least 4 "
                               "needed.\n")
                    .arg(Q(file)))
          << type << button;
    }
  }
  EXPECT_EQ(prompt.Count(), 4u);
}

TEST_F(QorFlasherOnBus, UploadsTheConfigurationTheCameraHoldsForEitherExtension) {
  Connect(QStringLiteral("Quill[S400Q]"));
  SelectFirmwareType(*dlg, 1);
  // Browse offers the configuration files.
  chosenFile.clear();
  Click(*dlg, "btnBrowse");
  EXPECT_EQ(fileDialogs.value(0), QStringLiteral("Configuration Files (*.csv);;Bin Files (*.bin);;All Files (*)"));
  EXPECT_TRUE(Find<QLineEdit>(*dlg, "edtFilePath")->text().isEmpty());

  struct Case {
    const char* chosen;
    const char* written;
  };
  // Only a ".bin" in any case is taken as the extension.
  for (const Case& c : {Case{"plain", "plain.bin"}, Case{"upper.BIN", "upper.BIN"}, Case{"q.csv", "q.csv.bin"}}) {
    SCOPED_TRACE(c.chosen);
    fileDialogs.clear();
    // Boxes pile up over the loop, so each round counts from here: its question is at this index
    // and its result is the one after.
    const size_t before = prompt.Count();
    chosenFile = Q(dir / c.chosen);
    prompt.Answer(PromptAnswer::Ok);
    Click(*dlg, "btnUpload");
    ASSERT_TRUE(WaitIdle(*dlg));
    EXPECT_EQ(fileDialogs,
              QStringList{QStringLiteral("Quill_S400Q_CFG.bin|Configuration Data Files (*.bin);;All Files (*)")});
    const auto records = prompt.Records();
    ASSERT_EQ(records.size(), before + 2);
    // The question names the file as chosen, before the extension is added; the result box below
    // names the file that was written.
    EXPECT_EQ(QString::fromStdWString(records[before].text),
              QStringLiteral("Are you sure you want to upload the device configuration data to the file:\n\n  %1?")
                  .arg(chosenFile));
    EXPECT_EQ(records.back().title, L"Configuration Data");
    EXPECT_EQ(QString::fromStdWString(records.back().text),
              QStringLiteral("Successfully completed upload of Configuration Data to file: \n\n%1\n")
                  .arg(Q(dir / c.written)));
    // The file holds the image the camera's EEPROM holds.
    const Bytes written = FileBytes(dir / c.written);
    // Without this, an empty file would pass the next comparison, as it would be set against zero
    // bytes of the EEPROM.
    ASSERT_GT(written.size(), 16u);
    EXPECT_EQ(written, Eeprom("S400Q", 0x38000, written.size()));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "upper.BIN.bin"));

  // What was uploaded verifies against the camera.
  Find<QLineEdit>(*dlg, "edtFilePath")->setText(Q(dir / "plain.bin"));
  dlg->UpdateControls(true, true);
  prompt.Answer(PromptAnswer::Ok);
  Click(*dlg, "btnVerify");
  ASSERT_TRUE(WaitIdle(*dlg));
  EXPECT_EQ(prompt.Records().back().text, L"Configuration data successfully verified!\n");

  // A cancelled save dialog or upload question starts nothing.
  for (bool bChooses : {false, true}) {
    const size_t before = prompt.Count();
    chosenFile = bChooses ? Q(dir / "never.bin") : QString();
    prompt.Answer(PromptAnswer::Cancel);
    bool bRan = false;
    auto c = QObject::connect(dlg.get(), &CQorFlasherDlg::operationFinished, [&](int) { bRan = true; });
    Click(*dlg, "btnUpload");
    ASSERT_TRUE(WaitIdle(*dlg));
    // The connected function refers to bRan, which ends with this round; left connected, it would
    // write to a dead variable at the next operation.
    QObject::disconnect(c);
    EXPECT_FALSE(bRan);
    EXPECT_EQ(prompt.Count(), before + (bChooses ? 1 : 0));
    EXPECT_FALSE(std::filesystem::exists(dir / "never.bin"));
    EXPECT_TRUE(Find<QPushButton>(*dlg, "btnUpload")->isEnabled());
  }
}

// Tries a serial that is too long, a cancelled question and a confirmed one, and compares the
// stored descriptor each time. The list takes up the new serial only after a reboot and a refresh.
TEST_F(QorFlasherOnBus, ProgramSnWritesTheSerialThatIsListedAfterTheReboot) {
  Connect(QStringLiteral("Pico[S183P]"));
  auto* serial = Find<QLineEdit>(*dlg, "edtSerial");
  auto* button = Find<QPushButton>(*dlg, "btnProgramSn");
  EXPECT_EQ(serial->text(), QStringLiteral("S183P"));
  EXPECT_FALSE(serial->isEnabled());
  // The button is reached by a service technician only: the test plays that part.
  button->setEnabled(true);
  // Finds the camera by its old serial, which goes on working after the write, because the camera
  // reports the new one only once it has rebooted.
  const auto descriptor = [&] { return Core("S183P").ReadStore(kvrxsim::StoreId::SerialDescriptor, 0, 64); };
  const Bytes original = descriptor();

  // Longer than 24 characters: nothing is asked and nothing written.
  serial->setText(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXY"));
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(prompt.Count(), 0u);
  // Cancelled: nothing written.
  serial->setText(QStringLiteral("NEW183-0001"));
  prompt.Answer(PromptAnswer::Cancel);
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_EQ(prompt.Count(), 1u);
  EXPECT_EQ(prompt.Records()[0].title, L"Confirm Serial Number");
  EXPECT_EQ(prompt.Records()[0].text,
            L"You can only set the serial number once!\n\nAre you sure you want to proceed with setting the serial "
            L"number to\nNEW183-0001\n\nClick OK to proceed, or Cancel to abort.");
  EXPECT_EQ(descriptor(), original);

  prompt.Answer(PromptAnswer::Ok);
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_EQ(prompt.Count(), 2u);
  EXPECT_NE(descriptor(), original);

  // The camera comes back from its reboot under the new serial.
  ASSERT_EQ(QELT_SoftReboot(dlg->CameraHandle()), 0);
  Click(*dlg, "btnRefresh");
  EXPECT_EQ(Lines(), (QStringList{QStringLiteral("Pico[NEW183-0001]"), QStringLiteral("Quill[S400Q]")}));
  Connect(QStringLiteral("Pico[NEW183-0001]"));
  EXPECT_EQ(serial->text(), QStringLiteral("NEW183-0001"));
}

TEST_F(QorFlasherOnBus, ScreenshotOfTheDialogConnectedToACamera) {
  ConnectAndBrowseBootImage("X183_fw_1.12.img");
  prompt.Answer(PromptAnswer::Ok);
  Click(*dlg, "btnProgram");
  ASSERT_TRUE(WaitIdle(*dlg));
  // Fatal, so that no picture is saved of a dialog in some other state.
  ASSERT_EQ(prompt.Records().back().title, L"Verification Success");
  // The path shows a readable name, not the temporary folder.
  Find<QLineEdit>(*dlg, "edtFilePath")->setText(QStringLiteral("/home/tech/firmware/X183_fw_1.12.img"));
  dlg->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));

  const QPixmap shot = dlg->grab();
  // A grabbed picture is measured in device pixels, so the sizes agree at a scale of 1.
  EXPECT_EQ(shot.size(), dlg->size());
  // The folder is a string literal defined by the build, joined to the file name at compile time;
  // it has to exist already, or saving fails.
  const QString target = QStringLiteral(QORFLASHER_SCREENSHOT_DIR "/qorflasher.png");
  ASSERT_TRUE(shot.save(target, "PNG")) << target.toStdString();
  EXPECT_GT(std::filesystem::file_size(target.toStdString()), 4096u);
}

// Measures the layout as it is drawn with the font set in main, with a camera connected so that
// the labels hold their longer texts.
TEST_F(QorFlasherDialog, LabelsHoldTheirTextsFramesRunAboveTheControlsAndTheSizeIsFixed) {
  SelectDevice(dlg, QStringLiteral("Zeta[S4040B]"));
  Click(dlg, "btnConnect");
  for (QLabel* l : dlg.findChildren<QLabel*>()) {
    // A label that wraps may hold a text longer than its width.
    if (l->wordWrap()) continue;
    EXPECT_GE(l->width(), l->fontMetrics().horizontalAdvance(l->text())) << l->objectName().toStdString();
  }
  // A label that leads a field ends before it, its text clear of the field.
  const std::pair<const char*, const char*> leads[] = {{"lblFile", "edtFilePath"},
                                                       {"lblProgress", "barProgress"},
                                                       {"lblFwType", "cmbFirmwareType"},
                                                       {"lblSerial", "edtSerial"},
                                                       {"lblApiCaption", "lblApiVersion"}};
  for (const auto& [label, field] : leads) {
    QLabel* l = Find<QLabel>(dlg, label);
    const int iText = l->fontMetrics().horizontalAdvance(l->text());
    // For a centred text the right edge is half the spare width short of the label's own: at x 10,
    // width 100 and text 60 it is 10 + (100 + 60) / 2 = 90. Otherwise the text starts at the
    // label's left edge.
    const int iTextRight = (l->alignment() & Qt::AlignHCenter) ? l->x() + (l->width() + iText) / 2 : l->x() + iText;
    EXPECT_LT(iTextRight, Find<QWidget>(dlg, field)->x()) << label;
  }
  // Each group's title sits on its frame's top line, inside the frame, and no
  // control lies across that line.
  for (const char* name : {"grpStatus", "grpProgram"}) {
    auto* g = Find<QGroupBox>(dlg, name);
    QStyleOptionGroupBox opt;
    // The group box fills in its own style option only through a protected method, so the test
    // builds an equal one: the general state from the widget, then title, line width and the parts
    // to be laid out.
    opt.initFrom(g);
    opt.text = g->title();
    opt.lineWidth = 1;
    opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    const QRect frame = g->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxFrame, g);
    const QRect title = g->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, g);
    EXPECT_GT(title.left(), frame.left()) << name;
    EXPECT_LT(title.right(), frame.right()) << name;
    EXPECT_LE(title.top(), frame.top()) << name;
    EXPECT_GE(title.bottom(), frame.top()) << name;
    // The frame is given in the group's own coordinates; adding the group's y turns it into the
    // dialog's, in which its direct children are placed.
    const int iLine = g->y() + frame.top();
    for (QWidget* w : dlg.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (w == g || qobject_cast<QGroupBox*>(w) != nullptr || w->isHidden()) continue;
      const QRect r = w->geometry();
      // A control crosses the line when the line lies between its top and bottom and the two also
      // overlap from left to right. Both are needed, since a control beside the group may well
      // stand at that height.
      EXPECT_FALSE(r.top() <= iLine && r.bottom() >= iLine && r.right() > g->x() && r.left() < g->x() + g->width())
          << name << " runs behind " << w->objectName().toStdString();
    }
  }
  // Equal minimum and maximum sizes are what keep the window from being resized.
  EXPECT_EQ(dlg.minimumSize(), dlg.maximumSize());
  EXPECT_EQ(dlg.size(), dlg.minimumSize());
  EXPECT_FALSE(dlg.windowFlags() & Qt::WindowMaximizeButtonHint);
}

// The text is a single letter, so the width of the box can only come from its title.
TEST(QorFlasherPrompt, AShortBoxIsAsWideAsItsTitle) {
  QWidget owner;
  const kvrx::PromptHandler previous = kvrx::SetPromptHandler(MakeQtPromptHandler(&owner));
  int iWidth = 0;
  QFont bold;
  QTimer user;
  // Prompt does not return until the box is answered, so the answer has to come from a timer
  // running in the box's own event loop. The width and font are taken before the click, as the box
  // is gone afterwards.
  QObject::connect(&user, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // The timer may fire before the box is up; it then simply tries again two milliseconds later.
    if (box == nullptr) return;
    iWidth = box->width();
    bold = box->font();
    box->button(QMessageBox::Ok)->click();
  });
  user.start(2);
  const wchar_t* kTitle = L"Configuration File Error";
  kvrx::Prompt(kTitle, L"x", kvrx::PromptButtons::Ok, kvrx::PromptIcon::None);
  user.stop();
  // The handler installed here works with owner, so it is replaced before that window goes out of
  // scope.
  kvrx::SetPromptHandler(previous);
  bold.setBold(true);
  const QFontMetrics m(bold);
  // The title in a bold face, and room beside it for a title bar's icon and buttons.
  EXPECT_GT(iWidth, m.horizontalAdvance(QString::fromWCharArray(kTitle)) + 4 * m.height());
}

TEST(QorFlasherPrompt, BoxesAskedOnAnyThreadRunOnTheWindowsThread) {
  QWidget owner;
  const kvrx::PromptHandler previous = kvrx::SetPromptHandler(MakeQtPromptHandler(&owner));
  struct Seen {
    QString title;
    QString text;
    QMessageBox::Icon icon;
    bool bWindowThread;
    bool bOwned;
  };
  std::vector<Seen> seen;
  // Read by the timer at each box, so setting it before a prompt decides which button is pressed
  // there.
  QMessageBox::StandardButton press = QMessageBox::Cancel;
  // Answers each box as the user would, from the box's own event loop.
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    // Everything is copied while the box is still open. The thread is noted twice: where this code
    // runs and where the box belongs, and both must be the window's.
    seen.push_back({box->windowTitle(), box->text(), box->icon(),
                    QThread::currentThread() == qApp->thread() && box->thread() == qApp->thread(),
                    box->parentWidget() == &owner});
    box->button(press)->click();
  });
  user.start(2);

  press = QMessageBox::Cancel;
  EXPECT_EQ(
      kvrx::Prompt(L"Here", L"Asked on the window's thread", kvrx::PromptButtons::OkCancel, kvrx::PromptIcon::None),
      PromptAnswer::Cancel);
  // A worker waits for its answer while the window's thread shows the box.
  press = QMessageBox::Yes;
  std::atomic<bool> bAnswered{false};
  PromptAnswer answer = PromptAnswer::Abort;
  // Asks from a thread that is not allowed to show widgets itself; the handler has to pass the
  // request to the window's thread and bring the answer back.
  std::thread worker([&] {
    answer =
        kvrx::Prompt(L"There", L"Asked by a worker", kvrx::PromptButtons::YesNoCancel, kvrx::PromptIcon::Information);
    bAnswered = true;
  });
  // The worker's box can appear only while this thread handles events, so joining at once would
  // leave each thread waiting for the other. The limit of 20000 rounds, with 200 microseconds of
  // sleep in each, allows at least 4 seconds.
  for (int i = 0; i < 20000 && !bAnswered; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::usleep(200);
  }
  // After the join the worker's writes can be read here, so answer itself needs no atomic type.
  worker.join();
  user.stop();
  kvrx::SetPromptHandler(previous);

  EXPECT_EQ(answer, PromptAnswer::Yes);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].title, QStringLiteral("Here"));
  EXPECT_EQ(seen[0].text, QStringLiteral("Asked on the window's thread"));
  EXPECT_EQ(seen[1].title, QStringLiteral("There"));
  EXPECT_EQ(seen[1].text, QStringLiteral("Asked by a worker"));
  EXPECT_EQ(seen[1].icon, QMessageBox::Information);
  for (const Seen& s : seen) {
    EXPECT_TRUE(s.bWindowThread) << s.title.toStdString();
    EXPECT_TRUE(s.bOwned) << s.title.toStdString();
  }
}

// The tests have their own main because the environment must be set before QApplication is built:
// Qt chooses its platform in that constructor. A platform set from outside is kept, so the tests
// can also run on a real screen, while the simulated cameras are always put in place.
int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("KVRX_SIMULATION", kSimulation, 1);
  // Lives until main returns, so it outlasts the widgets that the tests create.
  QApplication app(argc, argv);
  // The same face on every machine (the set-up installs it), so the screenshot reads the same.
  QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
