// The programmer's controller types against a simulated VQ CMOS camera: its
// controller firmware, an Intel HEX file made by objcopy, programmed and
// verified through the boot loader with the boxes the user sees, a changed
// byte found by its flash address, and the controller's configuration.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../vendor/VqFixture.h"
#include "HexReader.h"
#include "QorFlasherDlg.h"
#include "ScriptedPrompt.h"
#include "TestFiles.h"
#include "qeltkit.h"
#include "qorflasher_fixture.h"

using kvrx::PromptAnswer;
using namespace qorflasher::test;

namespace {

using Bytes = std::vector<uint8_t>;

// The address HexFile gives the first byte of an image; the address shown for a difference counts
// from here.
constexpr uint32_t kFlashBase = 0x08000000;

// The standard fixes the output of mt19937 for a given seed, so every run programs the same bytes.
Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(gen());
  return b;
}

// Opens the dialog, connects it to one newly added camera and drives it through its widgets. The
// boxes it shows are recorded by the prompt, and the simulated camera's flash can be read
// directly, so a test can compare what the user is told with what was written.
class QorFlasherController : public vqtest::VqCameraTest {
 protected:
  // The camera joins the suite's USB cameras on the process's bus, and leaves
  // them there for the suites after this one.
  void SetUp() override {
    qelt::HexSetConsoleOutput(false);
    m_clock.SetRealWaitSlice(std::chrono::milliseconds(2));
    uint32_t n = 0;
    PxLGetNumberCamerasEx(&n);
    // The bus is shared by the whole process and may already hold cameras, so the new one is
    // checked against the count before it.
    const size_t before = Bus().VqCameras().size();
    ASSERT_EQ(Bus().LoadFromList("vq:imx183:SBQF183,module=4321", {}), 1u);
    m_cameras = Bus().VqCameras();
    ASSERT_EQ(m_cameras.size(), before + 1);
    // Keeps the new camera alone: the tests reach it as m_cameras[0], and TearDown unplugs nothing
    // else.
    m_cameras = {m_cameras.back()};
    dlg = std::make_unique<CQorFlasherDlg>(TestServices());
    auto* devices = Find<QComboBox>(*dlg, "cmbDevices");
    // Picked by serial, since the position in the list depends on the other cameras of the bus. If
    // none matches, the assertion below prints what is selected.
    for (int i = 0; i < devices->count(); ++i)
      if (devices->itemText(i).contains(QStringLiteral("SBQF183"))) devices->setCurrentIndex(i);
    ASSERT_TRUE(devices->currentText().contains(QStringLiteral("SBQF183"))) << devices->currentText().toStdString();
    Click(*dlg, "btnConnect");
    ASSERT_GE(dlg->CameraHandle(), 0);
    ASSERT_EQ(dlg->DeviceType(), 0x850F0000u);
  }
  void TearDown() override {
    // The dialog goes first, while the camera it is connected to is still on the bus.
    dlg.reset();
    for (const auto& camera : m_cameras) Bus().Unplug(camera->Id());
    m_cameras.clear();
  }
  // The image as the controller's flash holds it, made into Intel HEX by objcopy.
  std::filesystem::path HexFile(const std::string& name, const Bytes& image) {
    // A raw binary has no addresses and objcopy would start it at 0; the change moves byte 0 to
    // 0x08000000. The quotes keep a path with blanks in one piece for the shell.
    const auto bin = dir / (name + ".bin");
    kvrx::test::WriteFile(bin, std::string(image.begin(), image.end()));
    const auto hex = dir / name;
    const std::string command =
        "objcopy -I binary -O ihex --change-addresses 0x08000000 '" + bin.string() + "' '" + hex.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return hex;
  }
  void SetPath(const std::filesystem::path& file) {
    Find<QLineEdit>(*dlg, "edtFilePath")->setText(QString::fromStdWString(file.wstring()));
    // The controls are refreshed after the path is set and before any click, so that they reflect
    // the new path.
    dlg->UpdateControls(true, true);
  }
  void Run(const std::filesystem::path& file, const char* button) {
    SelectFirmwareType(*dlg, 5);
    SetPath(file);
    // Queued before the click, because the confirmation box appears while the operation runs. One
    // answer covers one call of Run.
    prompt.Answer(PromptAnswer::Ok);
    Click(*dlg, button);
    // A failed assertion here returns from Run only; the test that called it goes on.
    ASSERT_TRUE(WaitIdle(*dlg));
  }
  // The offset counts from the start of the flash and not from its address, so 0 is the first byte
  // of the image. The boot loader is read under its lock.
  Bytes Flash(uint32_t offset, uint32_t n) {
    auto lock = m_cameras[0]->BootLoaderLock();
    return m_cameras[0]->BootLoader().Flash(offset, n);
  }
  QString PathText(const std::filesystem::path& file) { return QString::fromStdWString(file.wstring()); }

  kvrx::test::TempDir dir;
  ScriptedPrompt prompt;
  std::unique_ptr<CQorFlasherDlg> dlg;
};

TEST_F(QorFlasherController, ProgramsAndVerifiesTheControllerFirmware) {
  // A VQ CMOS camera is offered the controller firmware only.
  auto* types = Find<QComboBox>(*dlg, "cmbFirmwareType");
  ASSERT_EQ(types->count(), 1);
  EXPECT_EQ(types->itemText(0), QStringLiteral("Controller Board Firmware"));

  const Bytes image = Random(3000, 1);
  const auto file = HexFile("controller.hex", image);
  Run(file, "btnProgram");
  const auto records = prompt.Records();
  // One confirmation, the programming result and the result of the verify that follows by itself;
  // the second file type of box is not asked for again.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].title, L"Confirm Programing File");
  EXPECT_EQ(QString::fromStdWString(records[0].text),
            QStringLiteral("Download the following file for programming the Controller Board Firmware device:\n\n  ") +
                PathText(file));
  EXPECT_EQ(records[1].title, L"Progamming Success");
  EXPECT_EQ(QString::fromStdWString(records[1].text),
            QStringLiteral("Successfully programmed from file: %1\n\nVerification will Proceed.").arg(PathText(file)));
  EXPECT_EQ(records[2].title, L"Verification Success");
  EXPECT_EQ(records[2].text, L"Program FW successfully verified!\n");
  EXPECT_EQ(Flash(0, static_cast<uint32_t>(image.size())), image);
  EXPECT_FALSE(m_cameras[0]->BootLoader().Active()) << "the controller runs its firmware again";
  // The verify's last report fills the bar.
  auto* bar = Find<QProgressBar>(*dlg, "barProgress");
  // The range of the bar is the image size, 3000 here, so firmware progress counts bytes.
  EXPECT_EQ(bar->maximum(), static_cast<int>(image.size()));
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(Find<QLabel>(*dlg, "lblPercent")->text(), QStringLiteral("100 %"));

  // Verify alone passes on the programmed flash.
  Run(file, "btnVerify");
  EXPECT_EQ(prompt.Records().back().title, L"Verification Success");
}

// Programs one image, then verifies a file that differs in a single byte.
TEST_F(QorFlasherController, AChangedByteShowsItsFlashAddressAndBothBytes) {
  const Bytes image = Random(2500, 2);
  Run(HexFile("controller.hex", image), "btnProgram");
  ASSERT_EQ(prompt.Records().back().title, L"Verification Success");

  Bytes changed = image;
  // Offset 2049 is 0x801, so the box must show 0x08000801. The XOR with a value other than 0 makes
  // the byte differ whatever the random image holds.
  constexpr size_t kAt = 2049;
  changed[kAt] ^= 0xA5;
  const size_t before = prompt.Count();
  Run(HexFile("changed.hex", changed), "btnVerify");
  const auto records = prompt.Records();
  // Two more boxes, the confirmation and the failure. Expected is the byte of the file, actual the
  // one in the flash.
  ASSERT_EQ(records.size(), before + 2);
  EXPECT_EQ(records[before].title, L"Confirm Verify File");
  EXPECT_EQ(records[before + 1].title, L"Verification Failure");
  EXPECT_EQ(QString::fromStdWString(records[before + 1].text),
            QString::asprintf("Verification error:\n  Expected 0x%02x\n  Actual: 0x%02x\n  Offset 0x%08x\n",
                              static_cast<unsigned>(changed[kAt]), static_cast<unsigned>(image[kAt]),
                              static_cast<unsigned>(kFlashBase + kAt)));
  EXPECT_EQ(Flash(0, static_cast<uint32_t>(image.size())), image) << "a verify writes nothing";
}

TEST_F(QorFlasherController, FailuresShowTheirBoxesAndNeverSuccess) {
  const auto file = HexFile("controller.hex", Random(1024, 3));
  // The boot loader refuses every read: programming passes, its verify fails.
  {
    // Held in a block of its own, so the lock is free again before Run starts an operation that
    // uses the boot loader.
    auto lock = m_cameras[0]->BootLoaderLock();
    m_cameras[0]->BootLoader().RefuseAt(0x11, kvrxsim::Stm32BootLoader::Stage::Command);
  }
  Run(file, "btnProgram");
  auto records = prompt.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].title, L"Progamming Success");
  EXPECT_EQ(records[2].title, L"Verification Failure");
  // Only the start of the text is compared.
  EXPECT_EQ(records[2].text.rfind(L"Verification error:\n", 0), 0u);

  // The camera gone: the programming fails with its box and no verify follows.
  m_cameras[0]->Unplug();
  Run(file, "btnProgram");
  records = prompt.Records();
  // The three from before, then a confirmation and the error; a sixth box would mean that a verify
  // had followed.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[4].title, L"Progamming Error");
  EXPECT_EQ(QString::fromStdWString(records[4].text),
            QStringLiteral("ERROR: Failed to complete programming from file: %1\n").arg(PathText(file)));
}

TEST_F(QorFlasherController, ProgramsTheControllersConfiguration) {
  const auto csv = dir / "controller.csv";
  kvrx::test::WriteFile(csv, "Section=Startup\n,DeviceID=0x62,Register=0x2,Value=0x5A5A,Mask=0xFFFFFFFF,\n");
  SetPath(csv);
  // Started directly instead of through a button, so no answer is queued for a confirmation.
  ASSERT_TRUE(dlg->StartOperation(qor::Operation::ProgramVqConfiguration));
  ASSERT_TRUE(WaitIdle(*dlg));
  const auto records = prompt.Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().title, L"Progamming Success");
  EXPECT_EQ(records.back().text,
            L"Successfully programmed configuration data.\n\nDisconnect power and USB, then reconnect to reboot the "
            L"camera.\n");
  // Here the bar ends at 100, unlike the firmware run, where it ends at the image size.
  EXPECT_EQ(Find<QProgressBar>(*dlg, "barProgress")->value(), 100);

  // The controller's last page holds it: the camera reads it back.
  config_simple_t back{};
  // Read through the camera's own interface, so the check covers the stored data and not just the
  // box. The one startup entry must be the CSV's register 0x2 with 0x5A5A.
  ASSERT_GE(QELTCam_GetConfigSimple(dlg->CameraHandle(), &back, nullptr), 0);
  ASSERT_EQ(back.uiStartupCount, 1u);
  EXPECT_EQ(back.pStartup[0].uiRegister, 2u);
  EXPECT_EQ(back.pStartup[0].uiValue, 0x5A5Au);
  QELTCam_FreeConfigSimple(&back);

  // A file that does not parse: its box, then the failure.
  const auto bad = dir / "bad.csv";
  // The section name is not one the parser accepts.
  kvrx::test::WriteFile(bad, "Section=Nothing\n,,,\n");
  SetPath(bad);
  const size_t before = prompt.Count();
  ASSERT_TRUE(dlg->StartOperation(qor::Operation::ProgramVqConfiguration));
  ASSERT_TRUE(WaitIdle(*dlg));
  const auto after = prompt.Records();
  // Counted from the boxes already shown: the parser's own comes first, then the general failure,
  // and no success.
  ASSERT_EQ(after.size(), before + 2);
  EXPECT_EQ(after[before].title, L"Parsing Error");
  EXPECT_EQ(after[before + 1].title, L"Progamming Error");
  EXPECT_EQ(after[before + 1].text, L"Error programming configuration data.\n");
}

}  // namespace
