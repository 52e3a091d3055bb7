// The VQ controller's firmware programmed and verified from Intel HEX files,
// and its serial store, against a simulated VQ camera on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../vendor/VqFixture.h"
#include "BootLoaderCalls.h"
#include "HexReader.h"
#include "HexText.h"
#include "ScriptedPrompt.h"
#include "qeltkit.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qelttest::HexText;
using qelttest::Random;

struct Report {
  uint32_t done, total;
  std::wstring text;
};
std::vector<Report> g_reports;
void OnProgress(uint32_t done, uint32_t total, bool, wchar_t* text) {
  g_reports.push_back({done, total, text != nullptr ? std::wstring(text) : std::wstring()});
}

class VqKelpTest : public vqtest::VqCameraTest {
 protected:
  void SetUp() override {
    qelt::HexSetConsoleOutput(false);
    m_dir = std::filesystem::temp_directory_path() / ("vq-kelp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(m_dir);
    Start("vq:imx183:SB183A,module=1234");
    g_reports.clear();
    QELTVQKelp_Initialize(OnProgress);
  }
  void TearDown() override {
    vqtest::VqCameraTest::TearDown();
    std::filesystem::remove_all(m_dir);
  }
  void Start(const char* list) {
    for (kvrx_handle_t h : m_handles) KVRXCam_Close(h);
    m_handles.clear();
    Load(list);
    m_h = Open(0);
    ASSERT_GE(m_h, 0);
  }
  std::wstring File(const std::string& name, const std::string& text) {
    return qelttest::WriteTextFile(m_dir / name, text);
  }
  kvrxsim::Stm32BootLoader& Loader() { return m_cameras[0]->BootLoader(); }
  Bytes Flash(uint32_t offset, uint32_t n) {
    auto lock = m_cameras[0]->BootLoaderLock();
    return Loader().Flash(offset, n);
  }
  std::vector<uint32_t> Erased() {
    auto lock = m_cameras[0]->BootLoaderLock();
    return Loader().ErasedPages();
  }
  // Controller register writes (register, value) in order.
  std::vector<std::pair<uint32_t, uint32_t>> ControllerWrites() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    auto le = [](const uint8_t* p) {
      return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    auto be = [](const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; };
    for (const auto& e : m_cameras[0]->VqTrace()) {
      if (e.kind != kvrxsim::VqTraceKind::Write || e.status != kvrxsim::VqStatus::Ok || e.bytes.size() < 24) continue;
      if (le(e.bytes.data()) == 0x8006 && le(e.bytes.data() + 4) == 98 * 2 && le(e.bytes.data() + 8) == 8)
        out.emplace_back(be(e.bytes.data() + 16), be(e.bytes.data() + 20));
    }
    return out;
  }
  std::filesystem::path m_dir;
  kvrx_handle_t m_h = -1;
};

TEST_F(VqKelpTest, ProgramVerifyReadBackAndAMismatch) {
  const Bytes image = Random(5000, 1);
  std::wstring path = File("fw.hex", HexText({{0x08000000, image}}));
  EXPECT_EQ(5000, QELTVQKelp_ProgramFile(m_h, path.data()));
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), Erased());
  EXPECT_FALSE(Loader().Active()) << "Go at the end";
  EXPECT_EQ(image, Flash(0, 5000));
  ASSERT_GE(g_reports.size(), 3u);
  EXPECT_EQ(0u, g_reports.front().done);
  EXPECT_EQ(L"Programming 0x100 bytes (0x100 bytes of 0x1388) at offset 0x8000000 (134217728)\r\n", g_reports[1].text);
  EXPECT_EQ(5000u, g_reports.back().done);
  EXPECT_EQ(5000u, g_reports.back().total);
  EXPECT_TRUE(g_reports.back().text.empty());

  g_reports.clear();
  EXPECT_EQ(5000, QELTVQKelp_VerifyFile(m_h, path.data()));
  EXPECT_EQ(L"Verified 0x100 bytes (0x100 bytes of 0x1388) at offset 0x8000000 (134217728)\r\n", g_reports[1].text);

  uint32_t version = 0;
  int chip = 0;
  ASSERT_GE(QELTStm32BL_EnterBootLoader(m_h, &version, &chip), 0);
  qelttest::ExpectReadBackAndOneByteMismatch(m_h, m_dir, image, 3001, 0x5A);
  uint8_t deviceByte = 0;
  uint32_t address = 0;
  EXPECT_FALSE(Loader().Active());
  EXPECT_EQ(-1, QELTVQKelp_GetErrorInfo(0, nullptr, &deviceByte, &address));
}

// A listing on another thread while the controller is programmed and
// verified (as the programmer lists again on every arrival): the boot
// loader's exchanges are never interleaved with a serial-store read.
TEST_F(VqKelpTest, ProgrammingBesideAListingOnAnotherThread) {
  const Bytes image = Random(8192, 5);
  std::wstring path = File("fw.hex", HexText({{0x08000000, image}}));
  std::atomic<bool> done{false};
  int iListings = 0;
  std::thread lister([&] {
    // Bounded in work: one listing at least, at most 200, fewer when programming ends first.
    do {
      device_info_t list[4] = {};
      uint32_t count = 4;
      KVRXCam_GetCameraList(list, &count);
    } while (++iListings < 200 && !done.load());
  });
  EXPECT_EQ(8192, QELTVQKelp_ProgramFile(m_h, path.data()));
  EXPECT_EQ(8192, QELTVQKelp_VerifyFile(m_h, path.data()));
  done = true;
  lister.join();
  EXPECT_EQ(image, Flash(0, 8192));
}

TEST_F(VqKelpTest, ProgrammedFlashOutlivesTheProcessInTheStateFolder) {
  const auto state = m_dir / "state";
  std::filesystem::create_directories(state);
  auto restart = [&] {
    for (kvrx_handle_t h : m_handles) KVRXCam_Close(h);
    m_handles.clear();
    Bus().Clear();
    ASSERT_GT(Bus().LoadFromList("vq:imx183:SB183A,module=1234", state), 0u);
    m_cameras = Bus().VqCameras();
    m_h = Open(0);
    ASSERT_GE(m_h, 0);
  };
  restart();
  std::wstring path = File("fw.hex", HexText({{0x08000000, Random(3000, 9)}}));
  EXPECT_EQ(3000, QELTVQKelp_ProgramFile(m_h, path.data()));
  restart();
  EXPECT_EQ(3000, QELTVQKelp_VerifyFile(m_h, path.data())) << "a fresh flash reads 0xFF";
}

TEST_F(VqKelpTest, SetConfigSimpleProgramsPage31) {
  config_simple_t config{};
  std::string csv = "Section=Startup\n,DeviceID=0x62,Register=0x2,Value=0x1234,Mask=0xFFFFFFFF,\n";
  std::wstring path = File("c.csv", csv);
  ASSERT_GE(QELTCam_GetConfigFromFileSimple(0x850F0000, path.data(), &config), 0);
  EXPECT_GE(QELTCam_SetConfigSimple(m_h, &config, 1, nullptr), 0);
  EXPECT_FALSE(Loader().Active()) << "Go after the write";
  EXPECT_EQ((std::vector<uint32_t>{31}), Erased());
  const Bytes page = Flash(31 * 2048, 2048);
  const uint32_t total = uint32_t(page[8]) << 24 | uint32_t(page[9]) << 16 | uint32_t(page[10]) << 8 | page[11];
  ASSERT_LT(total, 2048u - 12);
  EXPECT_NE(0u, total);
  EXPECT_EQ(0xFF, page[12 + total]) << "nothing written past the image";
  QELTCam_FreeConfigSimple(&config);

  config_simple_t back{};
  ASSERT_GE(QELTCam_GetConfigSimple(m_h, &back, nullptr), 0);
  EXPECT_EQ(0u, back.uiModeCount);
  ASSERT_EQ(1u, back.uiStartupCount);
  EXPECT_EQ(0x62u, back.pStartup[0].uiDeviceId);
  EXPECT_EQ(0x1234u, back.pStartup[0].uiValue);
  EXPECT_EQ(0x850F0000u, back.deviceInfo.uiDeviceType);
  QELTCam_FreeConfigSimple(&back);

  // An erased page: the start-up list from controller registers 2 and up,
  // as many as the controller's own register 1 counts (2 to 18).
  {
    auto lock = m_cameras[0]->BootLoaderLock();
    Loader().SetFlash(31 * 2048, Bytes(2048, 0xFF));
  }
  ASSERT_EQ(17u, m_cameras[0]->Controller().Read(1).value_or(0));
  ASSERT_GE(QELTCam_GetConfigSimple(m_h, &back, nullptr), 0);
  ASSERT_EQ(17u, back.uiStartupCount);
  for (uint32_t i = 0; i < 17; ++i) {
    EXPECT_EQ(98u, back.pStartup[i].uiDeviceId);
    EXPECT_EQ(2 + i, back.pStartup[i].uiRegister);
    EXPECT_EQ(m_cameras[0]->Controller().Read(2 + i).value_or(0), back.pStartup[i].uiValue);
    EXPECT_EQ(0xFFFFFFFFu, back.pStartup[i].uiMask);
  }
  QELTCam_FreeConfigSimple(&back);

  // A refused erase: -1, and no Go (the controller stays in its boot loader).
  {
    auto lock = m_cameras[0]->BootLoaderLock();
    Loader().RefuseAt(0x44, kvrxsim::Stm32BootLoader::Stage::Final);
  }
  ASSERT_GE(QELTCam_GetConfigFromFileSimple(0x850F0000, path.data(), &config), 0);
  EXPECT_EQ(-1, QELTCam_SetConfigSimple(m_h, &config, 1, nullptr));
  EXPECT_TRUE(Loader().Active());
  QELTCam_FreeConfigSimple(&config);
}

TEST_F(VqKelpTest, EndOfLineUpdateProgramsPage31AndTheFileVerifyNeverPasses) {
  kvrx::test::ScriptedPrompt prompt;
  // The running controller holds other start-up values than the file.
  ASSERT_TRUE(m_cameras[0]->Controller().SetReading(2, 0x00C0FFEE));
  ASSERT_TRUE(m_cameras[0]->Controller().SetReading(3, 0x12345678));
  File("eol.csv",
       "Section=Startup\n,DeviceID=0x62,Register=0x2,Value=0x1,Mask=0xFFFFFFFF,\n"
       ",DeviceID=0x62,Register=0x3,Value=0x1,Mask=0x0000FFFF,\n");
  std::string csv = (m_dir / "eol.csv").string(), out = (m_dir / "out.csv").string();
  EXPECT_GE(QELTCam_UpdateEOLConfig(m_h, csv.data(), out.data()), 0);
  EXPECT_EQ((std::vector<uint32_t>{31}), Erased());
  EXPECT_FALSE(Loader().Active()) << "Go after the write";

  // The page holds the values read from the camera under their masks.
  config_simple_t back{};
  ASSERT_GE(QELTCam_GetConfigSimple(m_h, &back, nullptr), 0);
  ASSERT_EQ(2u, back.uiStartupCount);
  EXPECT_EQ(0x00C0FFEEu, back.pStartup[0].uiValue);
  EXPECT_EQ(0x5678u, back.pStartup[1].uiValue);
  QELTCam_FreeConfigSimple(&back);
  config_simple_t saved{};
  std::wstring outWide = (m_dir / "out.csv").wstring();
  ASSERT_GE(QELTCam_GetConfigFromFileSimple(0x850F0000, outWide.data(), &saved), 0);
  ASSERT_EQ(2u, saved.uiStartupCount);
  EXPECT_EQ(0x5678u, saved.pStartup[1].uiValue);
  QELTCam_FreeConfigSimple(&saved);

  // The file verify asks the size the way FX3 cameras answer it; this camera
  // does not, so even the file just programmed fails, never a false pass.
  EXPECT_EQ(-1, QELTCam_VerifyConfigFromFile(m_h, 0x850F0000, outWide.data(), nullptr));
  ASSERT_EQ(1u, prompt.Count());
  EXPECT_EQ(0u, prompt.Records()[0].text.rfind(L"Configuration size mismatch: device: -1, file : ", 0))
      << std::string(prompt.Records()[0].text.begin(), prompt.Records()[0].text.end());
}

TEST_F(VqKelpTest, BlocksOutsideTheFlash) {
  // Below the flash: skipped and counted; a block across its start is clipped.
  const Bytes below = Random(256, 2), across = Random(64, 3);
  std::wstring path = File("low.hex", HexText({{0x07FFF000, below}, {0x07FFFFF0, across}}));
  EXPECT_EQ(320, QELTVQKelp_ProgramFile(m_h, path.data()));
  EXPECT_EQ(Bytes(across.begin() + 16, across.end()), Flash(0, 48));
  EXPECT_EQ(320, QELTVQKelp_VerifyFile(m_h, path.data()));

  // Past the flash: the run ends with -1, and Go.
  std::wstring high = File("high.hex", HexText({{0x0800F000, Random(16, 4)}, {0x08010000, Random(16, 5)}}));
  EXPECT_EQ(-1, QELTVQKelp_ProgramFile(m_h, high.data()));
  EXPECT_FALSE(Loader().Active());
}

// A file with no byte the flash can hold (an FPGA image from address 0, or
// data only on both sides of the flash) programs nothing and verifies nothing:
// refused before any erase, never counted as done.
TEST_F(VqKelpTest, AFileWithNoByteInTheFlashIsRefused) {
  const std::vector<std::vector<qelttest::Segment>> files = {
      {{0x00000000, Random(600, 10)}},
      {{0x07FFF000, Random(64, 11)}, {0x08010000, Random(64, 12)}},
  };
  for (const auto& segments : files) {
    std::wstring path = File("outside.hex", HexText(segments));
    EXPECT_EQ(QELT_VQKELP_NOTHING_IN_FLASH, QELTVQKelp_ProgramFile(m_h, path.data()));
    EXPECT_EQ(QELT_VQKELP_NOTHING_IN_FLASH, QELTVQKelp_VerifyFile(m_h, path.data()));
    EXPECT_TRUE(Erased().empty());
    EXPECT_FALSE(Loader().Active());
  }
}

TEST_F(VqKelpTest, BlocksAcrossPagesEraseEveryPageTheyTouch) {
  const Bytes a = Random(0x200, 6), b = Random(0x300, 7);
  std::wstring path = File("gap.hex", HexText({{0x08000704, a}, {0x08000A10, b}}));
  EXPECT_EQ(0x500, QELTVQKelp_ProgramFile(m_h, path.data()));
  EXPECT_EQ((std::vector<uint32_t>{0, 1}), Erased());
  EXPECT_EQ(0x500, QELTVQKelp_VerifyFile(m_h, path.data()));
}

TEST_F(VqKelpTest, BadFilesFailBeforeAnyErase) {
  std::wstring missing = (m_dir / "none.hex").wstring();
  EXPECT_EQ(-1, QELTVQKelp_ProgramFile(m_h, missing.data()));
  std::wstring bad = File("bad.hex", ":10000000ZZ\n");
  EXPECT_EQ(-1, QELTVQKelp_ProgramFile(m_h, bad.data()));
  EXPECT_EQ(-1, QELTVQKelp_ProgramFile(m_h, nullptr));
  EXPECT_TRUE(Erased().empty());
  EXPECT_FALSE(Loader().Active());
}

TEST_F(VqKelpTest, FailuresDuringProgrammingAreNeverSuccess) {
  std::wstring path = File("fw.hex", HexText({{0x08000000, Random(4096, 8)}}));
  {
    auto lock = m_cameras[0]->BootLoaderLock();
    Loader().RefuseAt(0x31, kvrxsim::Stm32BootLoader::Stage::Final);
  }
  EXPECT_EQ(-1, QELTVQKelp_ProgramFile(m_h, path.data()));
  EXPECT_FALSE(Loader().Active());
  EXPECT_EQ(-1, QELTVQKelp_VerifyFile(m_h, path.data())) << "what failed to program does not verify";

  m_cameras[0]->FailCall(kvrxsim::VqCall::CameraWrite, 3);
  EXPECT_LT(QELTVQKelp_ProgramFile(m_h, path.data()), 0) << "three failed entries";

  m_cameras[0]->Unplug();
  EXPECT_LT(QELTVQKelp_ProgramFile(m_h, path.data()), 0);
}

// A verify never passes on bytes it did not read: the flash holds 0xFF past
// byte 100, the file zeros, and the controller's reply is cut to 100 bytes
// (which would have left exactly the file's zeros behind).
TEST_F(VqKelpTest, ShortReadBackFailsTheVerify) {
  Bytes head = Random(100, 9);
  std::wstring programmed = File("head.hex", HexText({{0x08000000, head}}));
  ASSERT_EQ(100, QELTVQKelp_ProgramFile(m_h, programmed.data()));
  head.resize(256, 0x00);
  std::wstring zeros = File("zeros.hex", HexText({{0x08000000, head}}));
  {
    // Version and chip id (three reads each), then the read's three acknowledges.
    auto lock = m_cameras[0]->BootLoaderLock();
    Loader().ShortenRead(9, 100);
  }
  EXPECT_LT(QELTVQKelp_VerifyFile(m_h, zeros.data()), 0);
  EXPECT_FALSE(Loader().Active());
}

TEST_F(VqKelpTest, SerialProgrammedOnceOnly) {
  Start("vq:imx183:SB183A,module=1234,sbserial=empty");
  m_cameras[0]->ClearVqTrace();
  wchar_t serial[] = L"AB12345";
  EXPECT_GE(QELTCam_SetSerialNumber(m_h, serial, 7), 0);
  constexpr uint32_t port = kvrxsim::kVqCommandPort;
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{24, 0xF0000001},
                                                               {25, 4},
                                                               {port, 0x80000002},
                                                               {20, 0x07000000},
                                                               {21, 0x32314241},
                                                               {22, 0},
                                                               {port, 0x80000004},
                                                               {port, 0x80000006},
                                                               {20, 0x00353433},
                                                               {21, 0},
                                                               {22, 8},
                                                               {port, 0x80000004},
                                                               {port, 0x80000006},
                                                               {port, 0x80000003}};
  EXPECT_EQ(expected, ControllerWrites());
  EXPECT_EQ("AB12345", m_cameras[0]->SensorBoardSerial());
  Close(m_h);
  m_h = Open(0);
  ASSERT_GE(m_h, 0);
  EXPECT_EQ(std::wstring(L"AB12345:1234"), List()[0].cSerialNo);

  const Bytes store = m_cameras[0]->SerialStore();
  EXPECT_EQ(-1, QELTCam_SetSerialNumber(m_h, serial, 7));
  EXPECT_EQ(store, m_cameras[0]->SerialStore());
}

TEST_F(VqKelpTest, SerialRefusals) {
  // A store that holds a serial of 9 characters: refused, nothing written.
  Start("vq:imx183:SB183A123,module=1234");
  m_cameras[0]->ClearVqTrace();
  wchar_t serial[300];
  std::fill(std::begin(serial), std::end(serial), L'7');
  EXPECT_EQ(-1, QELTCam_SetSerialNumber(m_h, serial, 5));
  for (const auto& [reg, value] : ControllerWrites()) EXPECT_TRUE(reg == 24 || reg == 25) << reg;

  Start("vq:imx183:SB183A,module=1234,sbserial=empty");
  m_cameras[0]->ClearVqTrace();
  EXPECT_EQ(-1, QELTCam_SetSerialNumber(m_h, serial, 256));
  for (const auto& [reg, value] : ControllerWrites()) EXPECT_TRUE(reg == 24 || reg == 25) << reg;

  // A register write that fails ends the programming; the end command still goes out.
  m_cameras[0]->FailCall(kvrxsim::VqCall::CameraWrite, 1, 4);
  EXPECT_EQ(-1, QELTCam_SetSerialNumber(m_h, serial, 5));
  EXPECT_EQ(kvrxsim::kVqCommandPort, ControllerWrites().back().first);
  EXPECT_EQ(0x80000003u, ControllerWrites().back().second);

  // An error bit in the status, and a status that stays busy.
  Start("vq:imx183:SB183A,module=1234,sbserial=empty");
  m_cameras[0]->Controller().SetReading(23, 0x0002);
  EXPECT_EQ(-1, QELTCam_SetSerialNumber(m_h, serial, 5));
  EXPECT_EQ(kvrxsim::kVqCommandPort, ControllerWrites().back().first);
  EXPECT_EQ(0x80000003u, ControllerWrites().back().second);
  Start("vq:imx183:SB183A,module=1234,sbserial=empty");
  m_cameras[0]->Controller().SetReading(23, 0x10000);
  const uint64_t start = m_clock.NowMs();
  EXPECT_EQ(-1, QELTCam_SetSerialNumber(m_h, serial, 5));
  EXPECT_GE(m_clock.NowMs() - start, 2000u);
}

}  // namespace
