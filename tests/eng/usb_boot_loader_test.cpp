// The controller's STM32 boot loader on a USB camera: entered through the
// Medvale controller's command port, its answers fetched with read requests,
// end to end through the boot-loader and controller-programmer entries.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BootLoaderCalls.h"
#include "HexReader.h"
#include "HexText.h"
#include "QeltCameraTest.h"
#include "kvrxsim/Stm32BootLoader.h"
#include "qeltkit.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Stage = kvrxsim::Stm32BootLoader::Stage;
using qelttest::HexText;
using qelttest::Random;

const Bytes kEnterPacket = {0xC4, 0xFF, 0xFF, 0xFF, 0x00, 0x80, 0x00, 0x00, 0x01};

// The progress callback has no context argument, so it leaves its figures here. They hold the
// latest report, which after a finished run is the final one.
uint32_t g_lastDone = 0, g_lastTotal = 0;
void OnProgress(uint32_t done, uint32_t total, bool, wchar_t*) {
  g_lastDone = done;
  g_lastTotal = total;
}

class UsbBootLoaderTest : public QeltCameraTest {
 protected:
  void SetUp() override {
    qelt::HexSetConsoleOutput(false);
    QELTVQKelp_Initialize(OnProgress);
    Plug({});
  }
  // Replaces the camera on the bus and opens the new one. Calling it again with the same folder
  // acts as a restart, with the flash taken from what that folder holds.
  void Plug(const std::filesystem::path& state) {
    // Handles are closed before the bus is cleared, so none is left open on a camera that has
    // gone.
    for (int h : m_Open) KVRXCam_Close(h);
    m_Open.clear();
    m_Usb.bus.Clear();
    ASSERT_EQ(1u, m_Usb.bus.LoadFromList("usb:medvale:MV3-0001", state));
    m_h = OpenSerial(L"MV3-0001");
    ASSERT_GE(m_h, 0);
    ASSERT_NE(nullptr, Core().BootLoader());
  }
  // Enters through the public entry, then clears the trace so that Packets() starts with the
  // test's own traffic.
  void Enter() {
    uint32_t version = 0;
    int chip = 0;
    ASSERT_GE(QELTStm32BL_EnterBootLoader(m_h, &version, &chip), 0);
    ASSERT_TRUE(Active());
    Sim().Trace().Clear();
  }
  bool Active() {
    auto lock = Core().BootLoaderLock();
    return Core().BootLoader()->Active();
  }
  // Runs fn with the loader lock held. The loader should be used inside fn and its reference not
  // kept, since the lock ends with the call.
  template <typename Fn>
  void WithLoader(Fn&& fn) {
    auto lock = Core().BootLoaderLock();
    fn(*Core().BootLoader());
  }
  // Boot-loader frames, read requests and controller writes since the last call.
  std::vector<Bytes> Packets() {
    std::vector<Bytes> out;
    // Other commands in the trace are skipped here and then lost with the Clear below.
    for (const auto& p : Sim().Trace().Commands()) {
      if (!p.empty() && (p[0] == 0xAC || p[0] == 0xAD || p[0] == 0xC4)) out.push_back(p);
    }
    Sim().Trace().Clear();
    return out;
  }
  // The result is kept in a non-const wstring by the tests because the programmer entries take its
  // data() as a writable pointer.
  std::wstring File(const std::string& name, const std::string& text) {
    return qelttest::WriteTextFile(m_Dir / name, text);
  }
  int m_h = -1;
};

TEST_F(UsbBootLoaderTest, EntryAndGoldenFramesWithReadRequests) {
  Sim().Trace().Clear();
  uint32_t version = 0;
  int chip = 0;
  ASSERT_GE(QELTStm32BL_EnterBootLoader(m_h, &version, &chip), 0);
  EXPECT_EQ(0x22u, version) << "the model's own loader, not the VQ line's";
  EXPECT_EQ(0x0413, chip);
  const auto entry = Packets();
  ASSERT_FALSE(entry.empty());
  EXPECT_EQ(kEnterPacket, entry[0]) << "the Medvale write packet to the command port";
  EXPECT_TRUE(Active());

  EXPECT_GE(QELTStm32BL_GetChipID(m_h, &chip), 0);
  // Unlike the trace of the VQ loader, this one shows the read requests between the frames. Their
  // second byte is the length minus one: 0x02 fetches the three id bytes, 0x00 an acknowledge.
  EXPECT_EQ((std::vector<Bytes>{{0xAC, 0x02, 0xFD}, {0xAD, 0x00}, {0xAD, 0x02}, {0xAD, 0x00}}), Packets());

  Bytes back(256, 0);
  int length = 256;
  EXPECT_GE(QELTStm32BL_ReadFlash(m_h, 0xF800, back.data(), &length), 0);
  const auto read = Packets();
  // Three frames with an acknowledge request after each make six, and the data request is the
  // seventh. Frames are therefore at 0, 2 and 4, and index 6 asks for 256 bytes as 0xFF.
  ASSERT_EQ(7u, read.size());
  EXPECT_EQ((Bytes{0xAC, 0x08, 0x00, 0xF8, 0x00, 0xF0}), read[2]);
  EXPECT_EQ((Bytes{0xAC, 0xFF, 0x00}), read[4]);
  EXPECT_EQ((Bytes{0xAD, 0xFF}), read[6]);
  WithLoader([&](kvrxsim::Stm32BootLoader& bl) { EXPECT_EQ(bl.Flash(0xF800, 256), back) << "the factory page"; });

  EXPECT_GE(QELTStm32BL_ExitBootLoader(m_h), 0);
  EXPECT_EQ((std::vector<Bytes>{{0xAC, 0x21, 0xDE}, {0xAD, 0x00}, {0xAC, 0x08, 0x00, 0x00, 0x00, 0x08}, {0xAD, 0x00}}),
            Packets());
  EXPECT_FALSE(Active());
  EXPECT_EQ(0u, Core().UnknownPacketCount());
}

TEST_F(UsbBootLoaderTest, ProgramVerifyReadBackAndAMismatch) {
  const Bytes image = Random(5000, 11);
  std::wstring path = File("fw.hex", HexText({{0x08000000, image}}));
  // The result is the number of bytes programmed, or negative on failure.
  EXPECT_EQ(5000, QELTVQKelp_ProgramFile(m_h, path.data()));
  EXPECT_EQ(5000u, g_lastDone);
  EXPECT_EQ(5000u, g_lastTotal);
  EXPECT_FALSE(Active()) << "Go at the end";
  WithLoader([&](kvrxsim::Stm32BootLoader& bl) {
    // With pages of 2048 bytes, 5000 bytes reach into the third page, so pages 0 to 2 are erased
    // and no others.
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), bl.ErasedPages());
    EXPECT_EQ(image, bl.Flash(0, 5000));
  });
  // The loader was left by the Go above, so the verify has to enter it again by itself.
  EXPECT_EQ(5000, QELTVQKelp_VerifyFile(m_h, path.data()));

  Enter();
  qelttest::ExpectReadBackAndOneByteMismatch(m_h, m_Dir.Path(), image, 4097, 0xA5);
}

TEST_F(UsbBootLoaderTest, ProgrammedFlashOutlivesTheProcessInTheStateFolder) {
  const auto state = m_Dir / "state";
  Plug(state);
  // The data starts at offset 0x400, inside page 0, and 3000 bytes carry it to offset 4024 in page
  // 1, so neither end lies on a page boundary.
  std::wstring path = File("fw.hex", HexText({{0x08000400, Random(3000, 12)}}));
  EXPECT_EQ(3000, QELTVQKelp_ProgramFile(m_h, path.data()));
  bool kept = false;
  // Searched recursively, so the test does not depend on the subfolder in which the file is kept.
  for (const auto& e : std::filesystem::recursive_directory_iterator(state))
    kept = kept || e.path().filename() == "stm32-flash.bin";
  EXPECT_TRUE(kept);
  // Nothing is programmed after this, so the verify can succeed only if the flash came back from
  // the folder.
  Plug(state);
  EXPECT_EQ(3000, QELTVQKelp_VerifyFile(m_h, path.data()));
}

// A refused Go leaves the controller in its boot loader: a failure, here and
// at the end of a programming run.
TEST_F(UsbBootLoaderTest, RefusedGoIsAFailure) {
  Enter();
  WithLoader([](kvrxsim::Stm32BootLoader& bl) { bl.RefuseAt(0x21, Stage::Command); });
  EXPECT_EQ(-1, QELTStm32BL_ExitBootLoader(m_h));
  EXPECT_EQ((std::vector<Bytes>{{0xAC, 0x21, 0xDE}, {0xAD, 0x00}}), Packets()) << "no address after the refusal";
  EXPECT_TRUE(Active());

  std::wstring path = File("fw.hex", HexText({{0x08000000, Random(600, 13)}}));
  // Armed a second time because the exit above used up the first refusal. The programming run
  // starts with the loader still active.
  WithLoader([](kvrxsim::Stm32BootLoader& bl) { bl.RefuseAt(0x21, Stage::Command); });
  // The refused Go comes at the end of the run, yet the result is -1 and not the 600 bytes of the
  // file.
  EXPECT_EQ(-1, QELTVQKelp_ProgramFile(m_h, path.data()));
}

// A reply shorter than the read request asked for: -1, and nothing of it
// reaches the caller.
TEST_F(UsbBootLoaderTest, ShortRepliesFailAndCopyNothing) {
  Enter();
  struct Case {
    const char* what;
    uint32_t after, bytes;
  };
  // The field after counts the reads let through first: three reach the data, none hits the
  // acknowledge of the command itself. The first case falls a single byte short, 15 of 16.
  const Case cases[] = {
      {"data read", 3, 15},
      {"empty data", 3, 0},
      {"empty acknowledge", 0, 0},
  };
  // The id's three bytes arrive as two.
  WithLoader([](kvrxsim::Stm32BootLoader& bl) { bl.ShortenRead(1, 2); });
  // A marker value that must survive: the shortened read is the one after the command's
  // acknowledge, so the id arrives incomplete and is not stored.
  int chip = 77;
  EXPECT_EQ(-1, QELTStm32BL_GetChipID(m_h, &chip));
  EXPECT_EQ(77, chip);
  // The empty acknowledge comes last: it leaves the loader mid-command.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WithLoader([&](kvrxsim::Stm32BootLoader& bl) { bl.ShortenRead(c.after, c.bytes); });
    // The fill byte shows that the 15 bytes which did arrive were not copied either.
    Bytes out(16, 0x5A);
    int length = 16;
    EXPECT_EQ(-1, QELTStm32BL_ReadFlash(m_h, 0xF800, out.data(), &length));
    EXPECT_EQ(Bytes(16, 0x5A), out);
  }
}

}  // namespace
