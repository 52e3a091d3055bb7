// The programmer's FPGA flash types against simulated cameras: Intel HEX files
// made by objcopy programmed and verified into the digital, sensor and XTB
// board flashes with the success boxes, and a changed file's failure details.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Clock.h"
#include "QorFlasherDlg.h"
#include "ScriptedPrompt.h"
#include "SimulatedUsb.h"
#include "TestFiles.h"
#include "kvrxsim/CameraCore.h"
#include "hostcard/IHostCardBus.h"
#include "hostcard/SimHostCardBus.h"
#include "kvrxsim/IspEngine.h"
#include "kvrxsim/SimPcieCard.h"
#include "kvrxsim/SimUsbDevice.h"
#include <QComboBox>
#include "qeltkit.h"
#include "qorflasher_fixture.h"

using kvrx::PromptAnswer;
using namespace qorflasher::test;

namespace {

using Bytes = std::vector<uint8_t>;

// Drives the dialog through its widgets to write known byte patterns into simulated flash, then
// checks both the boxes shown and the bytes that arrived. Each image is generated from a seed,
// turned into Intel HEX on disk, put in the path box and programmed or verified by a button click.
// The flash is then read straight from the simulator, so a result does not rest on the dialog's
// own verify alone. One fixture connects to USB cameras by their list line, the other works on a
// host card with no camera. In both, the simulated bus has to be loaded before the dialog is
// built.
Bytes Pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  // A linear congruential step modulo 2^32, of which bits 16 to 23 become the byte. The same seed
  // gives the same image again, and different seeds give different ones: seed 2 starts with 0x8C,
  // seed 3 with 0x53. Data left by one case therefore cannot pass for that of the next.
  for (auto& b : out) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return out;
}

// As WaitIdle, with room for a digital board image of 2 MiB on a slow (sanitized, loaded) build.
bool WaitLongIdle(CQorFlasherDlg& dlg) {
  // One WaitIdle gives up after 60000 passes with a 500 microsecond sleep each, about 30 seconds,
  // so twenty allow at least ten minutes. An operation that ends early returns at once.
  for (int i = 0; i < 20; ++i) {
    if (WaitIdle(dlg)) return true;
  }
  return false;
}

// The dialog is held by pointer because it must be built after SetUp has filled the bus. It is
// declared last, so it is destroyed before the prompt, the directory and the bus.
class QorFlasherFpga : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(usb.bus.LoadFromList("usb:gsense2020:SF2020,name=Delta;usb:xtb:SFXTB,name=Tau", {}), 2u);
    // Connect selects a line without first running events for an arrival, so the cameras must be
    // on the bus by now.
    dlg = std::make_unique<CQorFlasherDlg>(TestServices());
  }
  void Connect(const QString& line) {
    SelectDevice(*dlg, line);
    Click(*dlg, "btnConnect");
    // A fatal assertion here leaves only this helper; the calling test goes on with its next line.
    ASSERT_GE(dlg->CameraHandle(), 0);
  }
  kvrxsim::CameraCore& Core(const std::string& serial) {
    for (const auto& d : usb.bus.UsbDevices())
      if (d->Core().Serial() == serial) return d->Core();
    ADD_FAILURE() << serial;
    // A reference must be returned even for an unknown serial. The failure is already recorded,
    // and the first device stands in, which needs at least one on the bus.
    return usb.bus.UsbDevices().front()->Core();
  }
  // An image made into Intel HEX by objcopy.
  std::filesystem::path HexFile(const std::string& name, const Bytes& image) {
    const auto bin = dir / (name + ".bin");
    kvrx::test::WriteFile(bin, std::string(image.begin(), image.end()));
    const auto hex = dir / name;
    // The quotes keep paths with spaces in one piece. Raw binary input has no addresses of its
    // own, so the HEX data starts at address 0, which is why the tests compare flash from offset
    // 0.
    const std::string command = "objcopy -I binary -O ihex '" + bin.string() + "' '" + hex.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return hex;
  }
  void Run(int type, const std::filesystem::path& file, const char* button) {
    // The type comes first because choosing one empties the path box; the other way round the file
    // would be lost.
    SelectFirmwareType(*dlg, type);
    Find<QLineEdit>(*dlg, "edtFilePath")->setText(QString::fromStdWString(file.wstring()));
    // Setting the text from code is not enough for the button state the click relies on, so the
    // controls are brought up to date here. Click fails on a disabled button.
    dlg->UpdateControls(true, true);
    // Queued before the click, since the confirmation is asked while the click is being handled.
    prompt.Answer(PromptAnswer::Ok);
    Click(*dlg, button);
    ASSERT_TRUE(WaitLongIdle(*dlg));
  }

  kvrx::test::SimulatedUsb usb;
  kvrx::test::TempDir dir;
  ScriptedPrompt prompt;
  std::unique_ptr<CQorFlasherDlg> dlg;
};

TEST_F(QorFlasherFpga, ProgramsAndVerifiesEachBoardsFlash) {
  // One board: the line to connect to, the serial that finds its simulator, the firmware type in
  // the combo box, the ISP whose flash is read back, the image size and the name expected in the
  // boxes.
  struct Case {
    const char* line;
    std::string serial;
    int type;
    uint8_t isp;
    size_t size;
    const char* name;
  };
  // The digital board's files are over 0x500000 bytes of text, the sensor board's under.
  const std::vector<Case> cases = {
      {"Delta[SF2020]", "SF2020", 2, 2, 0x200000, "Digital Board FPGA"},
      {"Delta[SF2020]", "SF2020", 3, 3, 0x30000, "Sensor Board FPGA"},
      {"Tau[SFXTB]", "SFXTB", 4, 4, 0x30000, "XTB Board FPGA"},
  };
  for (const auto& c : cases) {
    Connect(QString::fromUtf8(c.line));
    const Bytes image = Pattern(c.size, static_cast<uint32_t>(c.type));
    const auto file = HexFile("type" + std::to_string(c.type) + ".mcs", image);
    // The prompt keeps its records across the cases, so each case counts from where the last one
    // stopped.
    const size_t before = prompt.Count();
    Run(c.type, file, "btnProgram");
    const auto records = prompt.Records();
    // One click on Program gives three boxes: the confirmation, the programming result and the
    // result of the verify that follows by itself. This is asserted fatally because the lines
    // below index all three.
    ASSERT_EQ(records.size(), before + 3) << c.type;
    EXPECT_EQ(records[before].title, L"Confirm Programing File");
    EXPECT_EQ(records[before + 1].title, L"Progamming Success");
    EXPECT_EQ(QString::fromStdWString(records[before + 1].text),
              QStringLiteral("%1: Successfully programmed from file: %2\n\nVerification will Proceed.")
                  .arg(QString::fromUtf8(c.name), QString::fromStdWString(file.wstring())));
    EXPECT_EQ(records[before + 2].title, L"Verification Success");
    EXPECT_EQ(QString::fromStdWString(records[before + 2].text),
              QStringLiteral("%1: FW successfully verified!\n").arg(QString::fromUtf8(c.name)));
    EXPECT_EQ(Core(c.serial).FlashBytes(c.isp, 0, image.size()), image) << c.type;
    EXPECT_TRUE(Core(c.serial).FlashViolations().empty());
    // The camera's flash selection is back on ISP 2.
    EXPECT_EQ(Core(c.serial).FpgaRegister(10) & 0x18000u, 0u);
  }
}

TEST_F(QorFlasherFpga, AChangedFileFailsTheVerifyWithItsDetails) {
  Connect(QStringLiteral("Delta[SF2020]"));
  Bytes image = Pattern(0x30000, 9);
  Run(3, HexFile("sensor.mcs", image), "btnProgram");
  ASSERT_EQ(prompt.Records().back().title, L"Verification Success");
  // XOR with a nonzero value is sure to change the byte, and only this one differs from what was
  // programmed.
  image[0x12345] ^= 0x5A;
  // Only a verify, so the flash still holds the first image while the file holds the changed one.
  Run(3, HexFile("changed.mcs", image), "btnVerify");
  const auto last = prompt.Records().back();
  EXPECT_EQ(last.title, L"Verification Failure");
  // Expected is the file's byte and Actual the flash's, recovered by applying the same XOR again.
  // The offset is printed in decimal: 0x12345 appears as 74565.
  EXPECT_EQ(QString::fromStdWString(last.text),
            QString::asprintf("Sensor Board FPGA: FW verification FAILED!\n\nDetails:\n    Offset: %d\n    Expected: "
                              "0x%02x\n    Actual: 0x%02x\n",
                              0x12345, image[0x12345], image[0x12345] ^ 0x5A));
}

TEST_F(QorFlasherFpga, AFlashThatTakesNoProgramIsCaughtByTheVerify) {
  Connect(QStringLiteral("Delta[SF2020]"));
  // Set before programming, so the write itself runs into the fault. The last box is still the
  // verify's, which shows that the programming step went through without stopping the operation.
  Core("SF2020").SetFlashFaults({false, true});
  const Bytes image = Pattern(0x1000, 4);
  Run(3, HexFile("sensor.mcs", image), "btnProgram");
  const auto last = prompt.Records().back();
  EXPECT_EQ(last.title, L"Verification Failure");
  // Only the opening of the text is matched; the offset and bytes after it are left open.
  EXPECT_NE(last.text.find(L"Sensor Board FPGA: FW verification FAILED!"), std::wstring::npos);
}

}  // namespace

namespace {

// The dialog with a host card alone on the bus: only the card's two flash types.
class QorFlasherCardAlone : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim.LoadFromList("fibre:gsense400,camera=none", {}), 1u);
    // The bus hands out the general card type; the cast gives access to the simulated card's flash
    // for the final comparison.
    card = std::dynamic_pointer_cast<kvrxsim::SimPcieCard>(sim.HostCards().front());
    ASSERT_NE(card, nullptr);
    dlg = std::make_unique<CQorFlasherDlg>(TestServices());
  }
  std::filesystem::path HexFile(const std::string& name, const Bytes& image) {
    const auto bin = dir / (name + ".bin");
    kvrx::test::WriteFile(bin, std::string(image.begin(), image.end()));
    const auto hex = dir / name;
    const std::string command = "objcopy -I binary -O ihex '" + bin.string() + "' '" + hex.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return hex;
  }

  // The library's waits on the missing camera's replies run on this clock.
  kvrx::VirtualClock clock;
  // Declared after the clock it refers to, so that it is destroyed first. The bus, the host bus
  // and its scoped user below are in order for the same reason.
  kvrx::ScopedClock useClock{clock};
  kvrxsim::SimBus sim;
  kvrx::hostcard::SimHostCardBus hostBus{sim};
  kvrx::hostcard::ScopedHostCardBus useHostBus{&hostBus};
  std::shared_ptr<kvrxsim::SimPcieCard> card;
  kvrx::test::TempDir dir;
  ScriptedPrompt prompt;
  std::unique_ptr<CQorFlasherDlg> dlg;
};

TEST_F(QorFlasherCardAlone, ProgramsAndVerifiesBothCardFlashes) {
  Click(*dlg, "btnRefresh");
  auto* types = Find<QComboBox>(*dlg, "cmbFirmwareType");
  // Nothing is connected in this test: a refresh alone has to offer the card's types.
  ASSERT_EQ(types->count(), 2);
  for (int type : {7, 8}) {
    const Bytes image = Pattern(0x3000, static_cast<uint32_t>(type));
    const auto file = HexFile("card" + std::to_string(type) + ".mcs", image);
    SelectFirmwareType(*dlg, type);
    Find<QLineEdit>(*dlg, "edtFilePath")->setText(QString::fromStdWString(file.wstring()));
    dlg->UpdateControls(true, true);
    prompt.Answer(PromptAnswer::Ok);
    const size_t before = prompt.Count();
    Click(*dlg, "btnProgram");
    // The images are only 0x3000 bytes (12 KiB), so the plain wait is enough here.
    ASSERT_TRUE(WaitIdle(*dlg));
    const auto records = prompt.Records();
    ASSERT_EQ(records.size(), before + 3) << type;
    const QString name = type == 7 ? QStringLiteral("PCIE Card: Fibre FPGA") : QStringLiteral("PCIE Card: PCIE FPGA");
    EXPECT_EQ(QString::fromStdWString(records[before + 1].text),
              QStringLiteral("%1: Successfully programmed from file: %2\n\nVerification will Proceed.")
                  .arg(name, QString::fromStdWString(file.wstring())));
    EXPECT_EQ(QString::fromStdWString(records[before + 2].text),
              QStringLiteral("%1: FW successfully verified!\n").arg(name));
    // Type 7 lands in the card's ISP 0 and type 8 in ISP 1; the bytes are read from the card
    // itself, past the dialog.
    EXPECT_EQ(card->Isp(type == 7 ? 0 : 1).FlashBytes(0, static_cast<uint32_t>(image.size())), image);
  }
}

}  // namespace
