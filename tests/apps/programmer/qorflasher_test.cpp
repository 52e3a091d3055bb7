// The programmer's dialog driven through its widgets against simulated cameras.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <cstdlib>
#include <fstream>

#include "KvrxPrompt.h"
#include "QorFlasherDlg.h"
#include "QorFlasherTables.h"
#include "ScriptedPrompt.h"
#include "TestFiles.h"
#include "kavrixcore.h"
#include "qeltkit.h"
#include "qorflasher_fixture.h"

using kvrx::PromptAnswer;
using kvrx::test::ScriptedPrompt;
using namespace qorflasher::test;

namespace {

// Enumerated Zeta first; the list shows alpha first.
constexpr const char* kSimulation = "usb:gsense4040:S4040B,name=Zeta;usb:gsense400:S400A,name=alpha";

}  // namespace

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
      {{false, true, false, true, 0, false}, {true, true, false, false, false, false, false, false, false}},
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
  int line = 0;
  for (const auto& c : cases) {
    EXPECT_TRUE(qor::ComputeControlStates(c.in) == c.out) << "case " << line;
    ++line;
  }
}

TEST(QorFlasherRules, FirmwareTypesByDeviceTypeAndHostCard) {
  using V = std::vector<int>;
  EXPECT_EQ(qor::FirmwareTypesFor(0, false), V{});
  EXPECT_EQ(qor::FirmwareTypesFor(0, true), (V{7, 8}));
  EXPECT_EQ(qor::FirmwareTypesFor(0x01002020u, false), (V{0, 1, 2, 3}));
  EXPECT_EQ(qor::FirmwareTypesFor(0x01006060u, true), (V{0, 1, 2, 3, 7, 8}));
  EXPECT_EQ(qor::FirmwareTypesFor(0x04000F1Fu, false), (V{0, 1, 2, 4}));
  EXPECT_EQ(qor::FirmwareTypesFor(0x850F0000u, false), (V{5}));
  EXPECT_EQ(qor::FirmwareTypesFor(0x01000400u, false), (V{0, 1, 2}));
  EXPECT_EQ(qor::FirmwareTypesFor(0x05000000u, false), (V{0, 1, 2, 5}));
  EXPECT_EQ(qor::FirmwareTypesFor(0x05FFFFFFu, false), (V{0, 1, 2, 5}));
  EXPECT_EQ(qor::FirmwareTypesFor(0x06000000u, false), (V{0, 1, 2}));
  EXPECT_STREQ(qor::LongDeviceTypeName(0x03004320u), "E2V CCD 4320   (0x03004320)");
  EXPECT_STREQ(qor::ShortDeviceTypeName(0x12345678u), "UNSUPPORTED");
}

TEST(QorFlasherRules, FileCheckByType) {
  kvrx::test::TempDir dir;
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
  const auto split = write("split.mcs", ":000", 0x500000);
  const auto big = write("big.mcs", ":000", 0x500001);
  const auto small = write("small.mcs", ":000", 0x4FFFFF);
  const auto text = write("text.csv", "abcd", 8);
  const auto three = dir / "three";
  std::ofstream(three, std::ios::binary) << ":CY";
  using qor::FileCheck;
  struct Case {
    int type;
    std::filesystem::path path;
    FileCheck expected;
  };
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
  for (const auto& c : cases)
    EXPECT_EQ(qor::CheckFirmwareFile(c.type, c.path, nullptr), c.expected) << c.type << " " << c.path;
  for (int type = 0; type <= 9; ++type) EXPECT_EQ(qor::CheckFirmwareFile(type, three, nullptr), FileCheck::ShortRead);
}

TEST(QorFlasherRules, ProgressRelativeAbsoluteAndLarge) {
  auto s = qor::NextProgress(0, 40, 100, false);
  EXPECT_EQ(s.iPosition, 40);
  s = qor::NextProgress(s.iTruePosition, 70, 100, false);
  EXPECT_EQ(s.iPosition, 100);
  EXPECT_EQ(s.iPercent, 100);
  s = qor::NextProgress(90, 25, 200, true);
  EXPECT_EQ(s.iPosition, 25);
  EXPECT_EQ(s.iPercent, 12);
  s = qor::NextProgress(5, 0, 0, true);
  EXPECT_EQ(s.iPercent, 100);
  EXPECT_EQ(s.iPosition, s.iMaximum);
  // Positions whose hundredfold leaves 32 bits.
  s = qor::NextProgress(0, 3000000000u, 4000000000u, true);
  EXPECT_EQ(s.iPercent, 75);
  EXPECT_LE(s.iMaximum, INT32_MAX);
  EXPECT_EQ(s.iPosition * 4LL / s.iMaximum, 3);
}

TEST_F(QorFlasherDialog, ListsCamerasSortedAndConnectsToTheLineChosen) {
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Qor Flasher (v1.18)"));
  auto* devices = Find<QComboBox>(dlg, "cmbDevices");
  ASSERT_EQ(devices->count(), 2);
  EXPECT_EQ(devices->itemText(0), QStringLiteral("alpha[S400A]"));
  EXPECT_EQ(devices->itemText(1), QStringLiteral("Zeta[S4040B]"));
  EXPECT_EQ(Find<QLineEdit>(dlg, "edtConnected")->text(), QStringLiteral("<NOT CONNECTED>"));
  EXPECT_TRUE(Find<QLabel>(dlg, "lblApiVersion")->text().startsWith(QStringLiteral(" 2.")));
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
  ASSERT_EQ(types->count(), 3);
  EXPECT_EQ(types->itemText(1), QStringLiteral("Camera Configuration"));

  Click(dlg, "btnVersions");
  ASSERT_EQ(prompt.Count(), 1u);
  const auto box = prompt.Records()[0];
  EXPECT_EQ(box.title, L"Device Version Information");
  EXPECT_EQ(box.text.rfind(L"Cypress Firmware: ", 0), 0u) << QString::fromStdWString(box.text).toStdString();
  EXPECT_NE(box.text.find(L"\nDigital Board FPGA: "), std::wstring::npos);
  EXPECT_NE(box.text.find(L"No PCIE card detected."), std::wstring::npos);

  // Connecting to the other line opens that camera.
  SelectDevice(dlg, QStringLiteral("alpha[S400A]"));
  Click(dlg, "btnConnect");
  EXPECT_EQ(dlg.DeviceType(), 0x01000400u);
  EXPECT_EQ(Find<QLineEdit>(dlg, "edtSerial")->text(), QStringLiteral("S400A"));
}

TEST_F(QorFlasherDialog, ProgramsAConfigurationThroughTheWorker) {
  kvrx::test::TempDir dir;
  const auto file = SaveCameraConfig(L"S4040B", dir / "changed.bin", true);
  SelectDevice(dlg, QStringLiteral("Zeta[S4040B]"));
  Click(dlg, "btnConnect");
  SelectFirmwareType(dlg, 1);
  Find<QLineEdit>(dlg, "edtFilePath")->setText(QString::fromStdWString(file.wstring()));
  dlg.UpdateControls(true, true);
  QStringList statuses;
  QObject::connect(&dlg, &CQorFlasherDlg::statusTextChanged, [&](const QString& t) { statuses << t; });

  prompt.Answer(PromptAnswer::Ok);
  Click(dlg, "btnProgram");
  EXPECT_TRUE(dlg.IsBusy());
  EXPECT_FALSE(Find<QPushButton>(dlg, "btnRefresh")->isEnabled());
  ASSERT_TRUE(WaitIdle(dlg));

  const QStringList titles = Titles(prompt);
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
  EXPECT_TRUE(Find<QPushButton>(dlg, "btnProgram")->isEnabled());

  // After its reboot the camera is listed again and holds the new configuration.
  Click(dlg, "btnRefresh");
  EXPECT_GE(Find<QComboBox>(dlg, "cmbDevices")->findText(QStringLiteral("Zeta[S4040B]")), 0);
  SelectDevice(dlg, QStringLiteral("Zeta[S4040B]"));
  Click(dlg, "btnConnect");
  SelectFirmwareType(dlg, 1);
  Find<QLineEdit>(dlg, "edtFilePath")->setText(QString::fromStdWString(file.wstring()));
  dlg.UpdateControls(true, true);
  prompt.Answer(PromptAnswer::Ok);
  Click(dlg, "btnVerify");
  ASSERT_TRUE(WaitIdle(dlg));
  EXPECT_EQ(prompt.Records().back().text, L"Configuration data successfully verified!\n");
}

TEST_F(QorFlasherDialog, CancelledConfirmationWritesNothing) {
  kvrx::test::TempDir dir;
  const auto file = SaveCameraConfig(L"S400A", dir / "changed.bin", true);
  SelectDevice(dlg, QStringLiteral("alpha[S400A]"));
  Click(dlg, "btnConnect");
  SelectFirmwareType(dlg, 1);
  Find<QLineEdit>(dlg, "edtFilePath")->setText(QString::fromStdWString(file.wstring()));
  dlg.UpdateControls(true, true);

  prompt.Answer(PromptAnswer::Cancel);
  Click(dlg, "btnProgram");
  EXPECT_FALSE(dlg.IsBusy());
  EXPECT_EQ(Titles(prompt), QStringList{QStringLiteral("Confirm Programing File")});

  prompt.Answer(PromptAnswer::Ok);
  Click(dlg, "btnVerify");
  ASSERT_TRUE(WaitIdle(dlg));
  EXPECT_EQ(prompt.Records().back().title, L"Verification Failure");
  EXPECT_EQ(prompt.Records().back().text, L"An error occured during Configuration Verification!\n");
}

TEST_F(QorFlasherDialog, FileOfTheWrongFormatIsRefusedBeforeAnyQuestion) {
  kvrx::test::TempDir dir;
  const auto file = dir / "notcypress.img";
  std::ofstream(file, std::ios::binary) << "CZ0123456789";
  SelectDevice(dlg, QStringLiteral("Zeta[S4040B]"));
  Click(dlg, "btnConnect");
  SelectFirmwareType(dlg, 0);
  Find<QLineEdit>(dlg, "edtFilePath")->setText(QString::fromStdWString(file.wstring()));
  dlg.UpdateControls(true, true);
  bool bRan = false;
  QObject::connect(&dlg, &CQorFlasherDlg::operationFinished, [&](int) { bRan = true; });

  Click(dlg, "btnProgram");
  EXPECT_FALSE(dlg.IsBusy());
  EXPECT_FALSE(bRan);
  ASSERT_EQ(prompt.Count(), 1u);
  EXPECT_EQ(prompt.Records()[0].title, L"Input Error");
  EXPECT_EQ(QString::fromStdWString(prompt.Records()[0].text),
            QStringLiteral("The file %1 does not appear to be the proper format for the Firmware Type chosen!\n")
                .arg(QString::fromStdWString(file.wstring())));
  EXPECT_TRUE(Find<QPushButton>(dlg, "btnProgram")->isEnabled());
}

TEST_F(QorFlasherDialog, PendingOperationsFailWithTheirBox) {
  // Digital board FPGA programming is not in this build: the worker reports its failure.
  kvrx::test::TempDir dir;
  const auto file = dir / "digital.mcs";
  {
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

TEST_F(QorFlasherDialog, ClosingAndEscapeAreRefusedWhileBusy) {
  kvrx::test::TempDir dir;
  const auto file = dir / "any.csv";
  std::ofstream(file, std::ios::binary) << "abcdef";
  SelectDevice(dlg, QStringLiteral("Zeta[S4040B]"));
  Click(dlg, "btnConnect");
  SelectFirmwareType(dlg, 1);
  Find<QLineEdit>(dlg, "edtFilePath")->setText(QString::fromStdWString(file.wstring()));
  dlg.UpdateControls(true, true);
  dlg.show();
  // The confirmation runs while the request holds the busy flag.
  bool bStillOpen = false, bControlsOff = false;
  auto previous = kvrx::SetPromptHandler([&](const kvrx::PromptRequest&) {
    dlg.close();
    QTest::keyClick(&dlg, Qt::Key_Escape);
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
  dlg.close();
  EXPECT_FALSE(dlg.isVisible());
}

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("KVRX_SIMULATION", kSimulation, 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
