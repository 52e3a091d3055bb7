// The FPGA configuration flashes end to end: Intel HEX files programmed,
// verified and read through the QELTFPGA_ and QELTXTB_ entries against the
// simulated camera's SPI bridge and flashes on the virtual clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "HexReader.h"
#include "QeltCameraTest.h"
#include "QeltMessages.h"
#include "ScriptedPrompt.h"
#include "TestFiles.h"
#include "kavrixcore.h"
#include "kvrxsim/CameraCore.h"
#include "kvrxsim/SimUsbDevice.h"
#include "qeltkit.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvrxsim::FlashViolation;

struct Progress {
  uint32_t done;
  uint32_t total;
  bool absolute;
  std::wstring text;
};
std::vector<Progress> g_Progress;
void RecordProgress(uint32_t uiDone, uint32_t uiTotal, bool bAbsolute, wchar_t* pText) {
  g_Progress.push_back({uiDone, uiTotal, bAbsolute, pText != nullptr ? pText : L""});
}

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  for (auto& b : out) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return out;
}

// One Intel HEX line of a record.
std::string Record(uint8_t type, uint16_t address, const Bytes& data) {
  char text[16];
  std::string line = ":";
  unsigned sum = static_cast<unsigned>(data.size() + (address >> 8) + (address & 0xFF) + type);
  std::snprintf(text, sizeof text, "%02X%04X%02X", static_cast<unsigned>(data.size()), address, type);
  line += text;
  for (uint8_t b : data) {
    std::snprintf(text, sizeof text, "%02X", b);
    line += text;
    sum += b;
  }
  std::snprintf(text, sizeof text, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  return line + text + "\n";
}

// The lines of bytes at address with linear bases, 16 data bytes a record.
std::string HexLines(uint32_t address, const Bytes& bytes, size_t recordSize = 16) {
  std::string out;
  uint32_t base = 0xFFFFFFFF;
  for (size_t i = 0; i < bytes.size(); i += recordSize) {
    const uint32_t at = address + static_cast<uint32_t>(i);
    if ((at >> 16) != base) {
      base = at >> 16;
      out += Record(4, 0, {static_cast<uint8_t>(base >> 8), static_cast<uint8_t>(base)});
    }
    const size_t n = std::min(recordSize, bytes.size() - i);
    // A record does not cross a 64 KiB boundary.
    const size_t k = std::min<size_t>(n, 0x10000 - (at & 0xFFFF));
    out += Record(0, static_cast<uint16_t>(at), Bytes(bytes.begin() + i, bytes.begin() + i + k));
    if (k < n) {
      base = (at + k) >> 16;
      out += Record(4, 0, {static_cast<uint8_t>(base >> 8), static_cast<uint8_t>(base)});
      out += Record(0, 0, Bytes(bytes.begin() + i + k, bytes.begin() + i + n));
    }
  }
  return out;
}
const std::string kEnd = ":00000001FF\n";

class FpgaFlashTest : public QeltCameraTest {
 protected:
  void SetUp() override {
    qelt::HexSetConsoleOutput(false);
    g_Progress.clear();
    ASSERT_EQ(QELTFPGA_Initialize(RecordProgress), 0);
  }
  void TearDown() override {
    QeltCameraTest::TearDown();
    qelt::HexSetConsoleOutput(true);
  }
  int Plug(const std::string& entry) {
    EXPECT_EQ(m_Usb.bus.LoadFromList(entry, {}), 1u);
    const auto serial = entry.substr(entry.rfind(':') + 1, entry.find(',') - entry.rfind(':') - 1);
    return OpenSerial(std::wstring(serial.begin(), serial.end()));
  }
  std::wstring WriteHex(const std::string& name, const std::string& text) {
    const auto path = m_Dir / name;
    kvrx::test::WriteFile(path, text);
    return path.wstring();
  }
  Bytes Flash(uint8_t isp, uint32_t address, size_t length) { return Core().FlashBytes(isp, address, length); }

  kvrx::test::ScriptedPrompt m_Prompt;
};

TEST_F(FpgaFlashTest, ProgramsVerifiesAndReadsIsp2) {
  const int h = Plug("usb:gsense4040:FL4040");
  ASSERT_GE(h, 0);
  ASSERT_EQ(QELTFPGA_SetDeviceType(h, 0x01004040, 2), 0);
  const Bytes image = Pattern(70000, 3);
  auto path = WriteHex("a.hex", HexLines(0, image) + kEnd);
  EXPECT_EQ(QELTFPGA_ProgramFile(h, path.data()), 70000);
  EXPECT_EQ(Flash(2, 0, image.size()), image);
  EXPECT_EQ(QELTFPGA_VerifyFile(h, path.data()), 70000);
  Bytes back(image.size());
  EXPECT_EQ(QELTFPGA_ReadData(h, 0, back.data(), static_cast<uint32_t>(back.size())), 70000);
  EXPECT_EQ(back, image);
  EXPECT_TRUE(Core().FlashViolations().empty());
  EXPECT_EQ(m_Prompt.Count(), 0u);
}

// The SPI transactions the host started, as the bytes clocked out: each start
// (control := n << 8 | 3) takes the FIFO bytes written since the last start.
std::vector<Bytes> Transactions(const std::vector<Bytes>& commands) {
  std::vector<Bytes> out;
  Bytes fifo;
  for (const auto& c : commands) {
    if (c.size() >= 2 && c[0] == 0x64 && c[1] == 0x12) fifo.insert(fifo.end(), c.begin() + 2, c.end());
    if (c.size() == 6 && c[0] == 0x64 && c[1] == 0x10) {
      const uint32_t v = uint32_t{c[2]} << 24 | uint32_t{c[3]} << 16 | uint32_t{c[4]} << 8 | c[5];
      if ((v & 0xFF) == 3) {
        fifo.resize(std::max<size_t>(fifo.size(), v >> 8), 0);
        out.emplace_back(fifo.begin(), fifo.begin() + (v >> 8));
      }
      fifo.clear();
    }
  }
  return out;
}

TEST(HexReader, RecordsAsTheReaderSeesThem) {
  qelt::HexSetConsoleOutput(false);
  kvrx::test::TempDir dir;
  struct Case {
    std::string line;
    int result;
  };
  const std::vector<Case> cases = {
      {":0400100001020304E2", qelt::HEX_OK},
      {":0400100001020304E3", qelt::HEX_FORMAT_ERROR},  // checksum off by one
      {":0400100001020304E2\r", qelt::HEX_OK},
      {":020000040001F9", qelt::HEX_OK},
      {":02000A00ABCD7C", qelt::HEX_OK},                // a type the users pass over
      {":0400100001020304", qelt::HEX_FORMAT_ERROR},    // truncated
      {":04001000010203G4E2", qelt::HEX_FORMAT_ERROR},  // not hex
      {"0400100001020304E2", qelt::HEX_FORMAT_ERROR},   // no colon
      {":000001", qelt::HEX_FORMAT_ERROR},              // 8 characters or fewer
      {"", qelt::HEX_EMPTY_LINE},
      {":" + std::string(800, '0'), qelt::HEX_FORMAT_ERROR},  // longer than a line may be
  };
  for (const auto& c : cases) {
    const auto path = dir / "r.hex";
    kvrx::test::WriteFile(path, c.line + "\n");
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    qelt::HexRecord record;
    EXPECT_EQ(qelt::hexReadRecord(&record, f), c.result) << c.line;
    if (c.result == qelt::HEX_OK && c.line.rfind(":04001000", 0) == 0) {
      EXPECT_EQ(record.uiAddress, 0x10);
      EXPECT_EQ(record.uiLength, 4);
      EXPECT_EQ(record.aData[3], 4);
    }
    EXPECT_EQ(qelt::hexReadRecord(&record, f), qelt::HEX_END_OF_FILE);
    std::fclose(f);
  }
  EXPECT_EQ(qelt::hexReadRecord(nullptr, nullptr), qelt::HEX_NULL_ARGUMENT);
}

// Where a record ends: the first line break or the end of the file, and not
// a character sooner or later; each case is the whole file, so a line without
// a break is the file's last. The 255-byte record fills the most a count allows.
TEST(HexReader, ARecordEndsAtItsLineBreak) {
  qelt::HexSetConsoleOutput(false);
  kvrx::test::TempDir dir;
  std::string longest = Record(0, 0x0100, Pattern(255, 3));
  longest.pop_back();
  struct Case {
    std::string text;
    int result;
    uint8_t length;
  };
  const std::vector<Case> cases = {
      {":0400100001020304E2", qelt::HEX_OK, 4},                // no break: the end of the file
      {":0400100001020304e2\n", qelt::HEX_OK, 4},              // small letters
      {":0400100001020304E2\rxyz\n", qelt::HEX_OK, 4},         // the rest after a break is not read
      {":0400100001020304E2FF\n", qelt::HEX_FORMAT_ERROR, 0},  // characters past the checksum
      {":0400100001020304E\n", qelt::HEX_FORMAT_ERROR, 0},     // one digit short
      {":04001000010\r20304E2\n", qelt::HEX_FORMAT_ERROR, 0},  // a break inside
      {std::string(":04001000\0"
                   "1020304E2\n",
                   19),
       qelt::HEX_FORMAT_ERROR, 0},  // a NUL inside
      {std::string("\0:0400100001020304E2\n", 21), qelt::HEX_EMPTY_LINE, 0},
      {"\r\n", qelt::HEX_EMPTY_LINE, 0},
      {longest + "\r\n", qelt::HEX_OK, 255},
      {longest.substr(0, longest.size() - 1) + "\n", qelt::HEX_FORMAT_ERROR, 0},
  };
  for (const auto& c : cases) {
    const auto path = dir / "e.hex";
    kvrx::test::WriteFile(path, c.text);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    qelt::HexRecord record;
    EXPECT_EQ(qelt::hexReadRecord(&record, f), c.result) << c.text;
    if (c.result == qelt::HEX_OK) {
      EXPECT_EQ(record.uiLength, c.length) << c.text;
      EXPECT_EQ(record.aData[c.length - 1], c.length == 4 ? 4 : Pattern(255, 3)[254]) << c.text;
    }
    std::fclose(f);
  }
}

TEST(HexReader, BlocksKeepTheRestOfARecordPendingAndBasesOfBothKinds) {
  qelt::HexSetConsoleOutput(false);
  kvrx::test::TempDir dir;
  // 200 bytes at 0x1000 and 100 at 0x10C8; a segment base, then a linear one
  // (as objcopy writes them past 1 MiB), a start address and a type 0x0A record.
  const Bytes a = Pattern(200, 1);
  const Bytes b = Pattern(100, 2);
  std::string text;
  for (size_t i = 0; i < 200; i += 100)
    text += Record(0, static_cast<uint16_t>(0x1000 + i), Bytes(a.begin() + i, a.begin() + i + 100));
  text += Record(0, 0x10C8, b);
  text += Record(0x0A, 0, {1, 2});
  text += Record(2, 0, {0x10, 0x00});  // segment 0x1000: 0x10000
  text += Record(0, 0x0000, {0xAA, 0xBB});
  text += Record(4, 0, {0x00, 0x12});  // linear 0x120000
  text += Record(0, 0x0010, {0xCC});
  text += Record(5, 0, {0, 0, 0x12, 0x34});
  text += kEnd;
  const auto path = dir / "b.hex";
  kvrx::test::WriteFile(path, text);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  uint32_t start = 0, length = 0, entry = 0;
  ASSERT_EQ(qelt::hexGetImageInfo(f, &start, &length, &entry), 0);
  EXPECT_EQ(start, 0x1000u);
  EXPECT_EQ(length, 0x120011u - 0x1000u);
  EXPECT_EQ(entry, 0x1234u);
  ASSERT_EQ(qelt::hexInitializeGetData(f), 0);
  struct Block {
    uint32_t address;
    Bytes bytes;
  };
  std::vector<Block> blocks;
  uint8_t buffer[256];
  for (int n; (n = qelt::hexGetDataRecord(f, buffer, 256, &start)) > 0;)
    blocks.push_back({start, Bytes(buffer, buffer + n)});
  std::fclose(f);
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].address, 0x1000u);
  EXPECT_EQ(blocks[0].bytes, Bytes(joined.begin(), joined.begin() + 256));
  EXPECT_EQ(blocks[1].address, 0x1100u);
  EXPECT_EQ(blocks[1].bytes, Bytes(joined.begin() + 256, joined.end()));
  EXPECT_EQ(blocks[2].address, 0x10000u);
  EXPECT_EQ(blocks[2].bytes, (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(blocks[3].address, 0x120010u);
  EXPECT_EQ(blocks[3].bytes, (Bytes{0xCC}));
}

TEST_F(FpgaFlashTest, BadFilesAreRefusedWholeWithNothingWritten) {
  const int h = Plug("usb:gsense4040:FLBAD");
  ASSERT_GE(h, 0);
  ASSERT_EQ(QELTFPGA_SetDeviceType(h, 0x01004040, 2), 0);
  const Bytes before = Pattern(0x20000, 5);
  Core().WriteFlashBytes(2, 0, before);
  // Good lines first, so that a reader that writes as it goes would have written them.
  const std::string good = HexLines(0, Pattern(0x11000, 6));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"checksum", good + ":0400100001020304E3\n" + kEnd},
      {"truncated", good + ":04001000010203\n" + kEnd},
      {"malformed", good + ":0400100001020304XX\n" + kEnd},
      {"no end record", good},
      {"past 24 bits", good + Record(4, 0, {0x01, 0x00}) + Record(0, 0, {1, 2, 3}) + kEnd},
      {"across 24 bits", good + Record(4, 0, {0x00, 0xFF}) + Record(0, 0xFFFE, {1, 2, 3}) + kEnd},
      {"empty line", good + "\n" + kEnd},
  };
  for (const auto& [name, text] : cases) {
    auto path = WriteHex("bad.hex", text);
    EXPECT_EQ(QELTFPGA_ProgramFile(h, path.data()), -1) << name;
    EXPECT_EQ(QELTFPGA_VerifyFile(h, path.data()), -1) << name;
  }
  // A good file pushed past the flash's end by its offset.
  auto path = WriteHex("good.hex", good + kEnd);
  EXPECT_EQ(QELTFPGA_ProgramFileAtOffset(h, path.data(), 0xFF0000), -1);
  EXPECT_EQ(Flash(2, 0, before.size()), before);
  EXPECT_EQ(Flash(2, 0xFF0000, 0x10000), Bytes(0x10000, 0xFF));
  EXPECT_TRUE(Core().FlashViolations().empty());
  EXPECT_EQ(m_Prompt.Count(), 0u);
}

TEST_F(FpgaFlashTest, SectorsEraseOnceAndBlocksAcrossPagesAreCut) {
  const int h = Plug("usb:gsense4040:FLSEC");
  ASSERT_GE(h, 0);
  ASSERT_EQ(QELTFPGA_SetDeviceType(h, 0x01004040, 2), 0);
  // Blocks at 0x00FF00 and on in sector 0, one across a page at 0x1FA, two
  // in sector 1 and one in the last sector of the flash.
  const Bytes a = Pattern(0x100, 1), b = Pattern(16, 2), c = Pattern(0x300, 3), d = Pattern(0x40, 4);
  auto path =
      WriteHex("s.hex", HexLines(0xFF00, a) + HexLines(0x1FA, b) + HexLines(0x10000, c) + HexLines(0xFFFFC0, d) + kEnd);
  Sim().Trace().Clear();
  EXPECT_EQ(QELTFPGA_ProgramFile(h, path.data()), static_cast<int>(a.size() + b.size() + c.size() + d.size()));
  const auto transactions = Transactions(Sim().Trace().Commands());
  std::vector<Bytes> erases;
  for (const auto& t : transactions) {
    if (t[0] == 0xD8) erases.push_back(t);
  }
  EXPECT_EQ(erases, (std::vector<Bytes>{{0xD8, 0x00, 0, 0}, {0xD8, 0x01, 0, 0}, {0xD8, 0xFF, 0, 0}}));
  // The block across 0x200 went as two page programs.
  std::vector<Bytes> programs;
  for (const auto& t : transactions) {
    if (t[0] == 0x02 && t[1] == 0 && t[2] == 0x01) programs.push_back(Bytes(t.begin(), t.begin() + 4));
    if (t[0] == 0x02 && t[1] == 0 && t[2] == 0x02 && t[3] == 0) programs.push_back(Bytes(t.begin(), t.begin() + 4));
  }
  EXPECT_EQ(programs, (std::vector<Bytes>{{0x02, 0x00, 0x01, 0xFA}, {0x02, 0x00, 0x02, 0x00}}));
  EXPECT_EQ(Flash(2, 0xFF00, a.size()), a);
  EXPECT_EQ(Flash(2, 0x1FA, b.size()), b);
  EXPECT_EQ(Flash(2, 0x10000, c.size()), c);
  EXPECT_EQ(Flash(2, 0xFFFFC0, d.size()), d);
  EXPECT_EQ(QELTFPGA_VerifyFile(h, path.data()), static_cast<int>(a.size() + b.size() + c.size() + d.size()));
  EXPECT_TRUE(Core().FlashViolations().empty());

  // The test-bytes entry refuses a program across a page; nothing reaches the flash.
  Bytes ten = Pattern(10, 9);
  EXPECT_EQ(QELTFPGA_ProgramTestBytes(h, 0x1FA, ten.data(), 10), -1);
  EXPECT_EQ(Flash(2, 0x1FA, b.size()), b);
  EXPECT_EQ(QELTFPGA_ProgramTestBytes(h, 0x400, ten.data(), 10), 0);
  EXPECT_EQ(Flash(2, 0x400, 10), ten);
}

TEST_F(FpgaFlashTest, DeviceTypeSelectsTheFlashInRegister10) {
  const int h = Plug("usb:gsense4040:FLSEL");
  ASSERT_GE(h, 0);
  const uint32_t other = Core().FpgaRegister(10) & ~0x18000u;
  struct Case {
    int type;
    uint32_t isp;
    int result;
    uint32_t field;
  };
  const std::vector<Case> cases = {
      {0x01004040, 3, 0, 0x8000},
      {0x01004040, 4, 0, 0x10000},
      {0x01004040, 5, 0, 0x18000},
      {0x01004040, 2, 0, 0},
      // The host card's flash: the card's selection (a USB camera has no card), no camera register.
      {0x01004040, 1, -1, 0},
      {-1, 3, -1, 0},
      {0x01004040, 6, -1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QELTFPGA_SetDeviceType(h, c.type, c.isp), c.result) << c.isp;
    EXPECT_EQ(Core().FpgaRegister(10) & 0x18000u, c.field) << c.isp;
    EXPECT_EQ(Core().FpgaRegister(10) & ~0x18000u, other);
  }
  // Each flash answers its own id; a buffer of 2 is refused before any traffic.
  const std::vector<std::pair<uint32_t, Bytes>> ids = {
      {2, {0x20, 0xBA, 0x18}}, {3, {0x1F, 0x28, 0x00}}, {4, {0xEF, 0x40, 0x18}}, {5, {0x1F, 0x27, 0x01}}};
  for (const auto& [isp, id] : ids) {
    ASSERT_EQ(QELTFPGA_SetDeviceType(h, 0x01004040, isp), 0);
    uint8_t buffer[4] = {9, 9, 9, 9};
    uint32_t length = 4;
    EXPECT_EQ(QELTFPGA_GetDeviceID(h, buffer, &length), 0);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{id[0], id[1], id[2], 0}));
  }
  Sim().Trace().Clear();
  uint8_t buffer[4];
  uint32_t length = 2;
  EXPECT_EQ(QELTFPGA_GetDeviceID(h, buffer, &length), -1);
  EXPECT_TRUE(Sim().Trace().Commands().empty());
  // Status and flag status of a ready NOR flash; the bridge's control register.
  ASSERT_EQ(QELTFPGA_SetDeviceType(h, 0x01004040, 2), 0);
  uint8_t flags = 0;
  length = 1;
  EXPECT_EQ(QELTFPGA_GetFlagStatus(h, &flags, &length), 0);
  EXPECT_EQ(flags, 0x80);
  EXPECT_EQ(QELTFPGA_WriteEnableSet(h, true), 0);
  EXPECT_EQ(QELTFPGA_GetStatus(h, &flags, &length), 0);
  EXPECT_EQ(flags, 0x02);
  EXPECT_EQ(QELTFPGA_SPIEnable(h, 1), 0);
  uint32_t control = 0;
  EXPECT_EQ(QELTFPGA_GetISPControl(h, &control), 0);
  EXPECT_EQ(control, 1u);
  EXPECT_EQ(QELTFPGA_SPIEnable(h, 0), 0);
}

TEST_F(FpgaFlashTest, DataFlashPagesAreAddressedAndProgrammedWhole) {
  const int h = Plug("usb:gsense4040:FLDF,flashpage=3000");
  ASSERT_GE(h, 0);
  ASSERT_EQ(QELTFPGA_SetDeviceType(h, 0x01004040, 3), 0);
  // Several pages, two blocks in one page (at 1000 and 1100, page 3) and a
  // block that starts inside a page.
  const Bytes image = Pattern(5000, 11);
  const Bytes x = Pattern(20, 12), y = Pattern(30, 13);
  auto path = WriteHex("d.hex", HexLines(0x4000, image, 32) + HexLines(1000, x) + HexLines(1030, y) + kEnd);
  Sim().Trace().Clear();
  ASSERT_EQ(QELTFPGA_ProgramFile(h, path.data()), 5050);
  const auto transactions = Transactions(Sim().Trace().Commands());
  std::vector<Bytes> pagePrograms;
  for (const auto& t : transactions) {
    if (t[0] == 0x83) pagePrograms.push_back(t);
  }
  // Page 3 (1000 = page 3, byte 208) programmed once.
  EXPECT_EQ(std::count(pagePrograms.begin(), pagePrograms.end(), Bytes{0x83, 0x00, 0x06, 0x00}), 1);
  EXPECT_EQ(Flash(3, 1000, 20), x);
  EXPECT_EQ(Flash(3, 1030, 30), y);
  EXPECT_EQ(Flash(3, 0x4000, image.size()), image);
  EXPECT_EQ(QELTFPGA_VerifyFile(h, path.data()), 5050);
  Sim().Trace().Clear();
  uint8_t back[20];
  EXPECT_EQ(QELTFPGA_ReadData(h, 1000, back, 20), 20);
  EXPECT_EQ(Bytes(back, back + 20), x);
  const auto reads = Transactions(Sim().Trace().Commands());
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(Bytes(reads[0].begin(), reads[0].begin() + 4), (Bytes{0x03, 0x00, 0x06, 0xD0}));
  // Every buffer load waited for the page before it.
  EXPECT_TRUE(Core().FlashViolations().empty());
}

// Intel HEX records need not come in address order: a record that returns to
// a DataFlash page already programmed keeps the bytes programmed there before.
TEST_F(FpgaFlashTest, RecordsOutOfOrderKeepEveryByteOnEachFlash) {
  const int h = Plug("usb:gsense4040:FLORD");
  ASSERT_GE(h, 0);
  const Bytes a = Pattern(16, 21), b = Pattern(16, 22), c = Pattern(16, 23);
  auto path = WriteHex("o.hex", Record(0, 0x000, a) + Record(0, 0x120, b) + Record(0, 0x010, c) + kEnd);
  Bytes front = a;
  front.insert(front.end(), c.begin(), c.end());
  for (const uint32_t isp : {2u, 3u, 5u}) {
    SCOPED_TRACE(isp);
    ASSERT_EQ(QELTFPGA_SetDeviceType(h, 0x01004040, isp), 0);
    EXPECT_EQ(QELTFPGA_ProgramFile(h, path.data()), 48);
    EXPECT_EQ(Flash(static_cast<uint8_t>(isp), 0, 32), front);
    EXPECT_EQ(Flash(static_cast<uint8_t>(isp), 0x120, 16), b);
    EXPECT_EQ(QELTFPGA_VerifyFile(h, path.data()), 48);
  }
  EXPECT_TRUE(Core().FlashViolations().empty());
}

TEST_F(FpgaFlashTest, ReadsTakeTheirDataWhereEachFpgaClocksThem) {
  // The model's FPGA clocks reads in a byte early or not; the host must know which.
  const std::vector<std::pair<std::string, int>> cameras = {
      {"usb:gsense400:FLR400", 0x01000400},   {"usb:gsense400:FLR400C,fpga=0xC", 0x01000400},
      {"usb:gsense2020:FLR2020", 0x01002020}, {"usb:gsense6060:FLR6060", 0x01006060},
      {"usb:imx183:FLR183", 0x04000183},
  };
  const Bytes image = Pattern(600, 21);
  auto path = WriteHex("r.hex", HexLines(0x100, image) + kEnd);
  for (const auto& [entry, type] : cameras) {
    const int h = Plug(entry);
    ASSERT_GE(h, 0) << entry;
    ASSERT_EQ(QELTFPGA_SetDeviceType(h, type, 2), 0);
    EXPECT_EQ(QELTFPGA_ProgramFile(h, path.data()), 600) << entry;
    EXPECT_EQ(QELTFPGA_VerifyFile(h, path.data()), 600) << entry;
    EXPECT_EQ(Flash(2, 0x100, 600), image) << entry;
  }
}

TEST_F(FpgaFlashTest, XtbBoardFlashRoundTripGainsAndSerialNumber) {
  const int h = Plug("usb:xtb:FLXTB");
  ASSERT_GE(h, 0);
  // A file programmed into the board's flash (ISP 4, behind its multiplexer).
  ASSERT_EQ(QELTFPGA_SetDeviceType(h, 0x04000F1F, 4), 0);
  const Bytes image = Pattern(0x10100, 31);
  auto path = WriteHex("x.hex", HexLines(0, image) + kEnd);
  EXPECT_EQ(QELTFPGA_ProgramFile(h, path.data()), static_cast<int>(image.size()));
  EXPECT_EQ(QELTFPGA_VerifyFile(h, path.data()), static_cast<int>(image.size()));
  EXPECT_EQ(Flash(4, 0, image.size()), image);
  EXPECT_EQ(Flash(2, 0, 16), Bytes(16, 0xFF));

  xtb_gains_t gains{0x1122, 0x3344, 0x5566, 0x7788};
  EXPECT_EQ(QELTXTB_CommitGains(h, &gains), 0);
  EXPECT_EQ(Flash(4, 0xE00000, 9), (Bytes{0x11, 0x22, 0x55, 0x66, 0x33, 0x44, 0x77, 0x88, 0xFF}));
  EXPECT_EQ(Core().FpgaRegister(10) & 0x18000u, 0u);  // ISP 2 left selected
  xtb_gains_t read{};
  EXPECT_EQ(QELTXTB_ReadGains(h, &read), 8);
  EXPECT_EQ(read.G1, 0x1122u);
  EXPECT_EQ(read.O1, 0x3344u);
  EXPECT_EQ(read.G2, 0x5566u);
  EXPECT_EQ(read.O2, 0x7788u);

  EXPECT_EQ(QELTXTB_SetSerialNumber(h, 1234), 0);
  EXPECT_EQ(Flash(4, 0xE10000, 5), (Bytes{0x12, 0x34, 0x00, 0x00, 0xFF}));
  uint16_t serial = 0;
  EXPECT_EQ(QELTXTB_ReadSerialNumber(h, &serial), 4);
  EXPECT_EQ(serial, 1234);
  // A second number over the first: its sector is erased first.
  EXPECT_EQ(QELTXTB_SetSerialNumber(h, 98765), 0);
  EXPECT_EQ(QELTXTB_ReadSerialNumber(h, &serial), 4);
  EXPECT_EQ(serial, 8765);
  EXPECT_EQ(Core().FpgaRegister(10) & 0x18000u, 0u);
  EXPECT_TRUE(Core().FlashViolations().empty());
  EXPECT_EQ(Flash(4, 0, image.size()), image);

  uint16_t value = 0;
  EXPECT_EQ(QELTXTB_WriteRegister(h, 6, 0x1234), 0);
  EXPECT_EQ(QELTXTB_ReadRegister(h, 6, &value), 0);
  EXPECT_EQ(value, 0x1234);
  EXPECT_EQ(QELTXTB_ReadGains(h, nullptr), -1);
  EXPECT_EQ(QELTXTB_ReadSerialNumber(h, nullptr), -1);
}

TEST_F(FpgaFlashTest, ConversionWritesTheBlocksEndToEnd) {
  const Bytes a = Pattern(0x100, 41), b = Pattern(0x100, 42);
  auto in = WriteHex("g.hex", HexLines(0, a) + HexLines(0x8000, b) + kEnd);
  auto out = (m_Dir / "g.bin").wstring();
  g_Progress.clear();
  ASSERT_EQ(QELT_MCSToBin(in.data(), out.data()), 0);
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  const std::string written = kvrx::test::ReadFile(m_Dir / "g.bin");
  EXPECT_EQ(Bytes(written.begin(), written.end()), joined);
  ASSERT_FALSE(g_Progress.empty());
  EXPECT_EQ(g_Progress.front().done, 0u);
  EXPECT_EQ(g_Progress.front().total, 0x8100u);
  EXPECT_EQ(g_Progress[1].text, L"Converted 0x100 (256) bytes at offset 0x0 (0)\r\n");
  EXPECT_EQ(g_Progress.back().done, 0x8100u);
  EXPECT_TRUE(g_Progress.back().text.empty());
  // A bad input leaves no doubt: -1, whatever was opened.
  auto bad = WriteHex("bad.hex", HexLines(0, a));
  EXPECT_EQ(QELT_MCSToBin(bad.data(), out.data()), -1);
  std::wstring missing = (m_Dir / "none.hex").wstring();
  EXPECT_EQ(QELT_MCSToBin(missing.data(), out.data()), -1);
  EXPECT_EQ(QELT_MCSToBin(nullptr, out.data()), -1);
}

TEST_F(FpgaFlashTest, ProgressAndOffsetsOfProgrammingAndVerification) {
  const int h = Plug("usb:gsense4040:FLOFS");
  ASSERT_GE(h, 0);
  ASSERT_EQ(QELTFPGA_SetDeviceType(h, 0x01004040, 2), 0);
  const Bytes image = Pattern(0x300, 51);
  auto path = WriteHex("o.hex", HexLines(0, image) + kEnd);
  std::filesystem::permissions(m_Dir / "o.hex", std::filesystem::perms::owner_read);  // read-only files program too
  g_Progress.clear();
  ASSERT_EQ(QELTFPGA_ProgramFileAtOffset(h, path.data(), 0x20000), 0x300);
  ASSERT_EQ(g_Progress.size(), 5u);
  EXPECT_EQ(g_Progress[0].done, 0u);
  EXPECT_EQ(g_Progress[1].text, L"Programming 0x100 (256) bytes at offset 0x0 (0)\r\n");
  EXPECT_EQ(g_Progress[3].text, L"Programming 0x100 (256) bytes at offset 0x200 (512)\r\n");
  EXPECT_EQ(g_Progress[4].done, 0x300u);
  EXPECT_EQ(g_Progress[4].total, 0x300u);
  EXPECT_TRUE(g_Progress[4].absolute);
  EXPECT_EQ(Flash(2, 0x20000, image.size()), image);
  EXPECT_EQ(Flash(2, 0, 4), Bytes(4, 0xFF));
  g_Progress.clear();
  EXPECT_EQ(QELTFPGA_VerifyFileAtOffset(h, path.data(), 0x20000), 0x300);
  EXPECT_EQ(g_Progress[1].text, L"Verified 0x100 (256) bytes at offset 0x20000 (131072)\r\n");
  EXPECT_EQ(QELTFPGA_VerifyFile(h, path.data()), -1);
  uint32_t offset = 1;
  uint8_t expected = 0, actual = 0;
  EXPECT_EQ(QELTFPGA_VerifyGetErrorInfo(&offset, &expected, &actual), 0);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(expected, image[0]);
  EXPECT_EQ(actual, 0xFF);
}

TEST_F(FpgaFlashTest, FaultsNeverEndInAFalseSuccess) {
  const Bytes image = Pattern(0x1000, 61);
  auto path = WriteHex("f.hex", HexLines(0, image) + kEnd);
  {
    // A program that does not take: the verify finds the flash's byte.
    const int h = Plug("usb:gsense4040:FLF1,flashfault=noprogram");
    ASSERT_GE(h, 0);
    ASSERT_EQ(QELTFPGA_SetDeviceType(h, 0x01004040, 2), 0);
    QELTFPGA_ProgramFile(h, path.data());
    EXPECT_EQ(QELTFPGA_VerifyFile(h, path.data()), -1);
    uint32_t offset = 1;
    uint8_t expected = 0, actual = 0;
    QELTFPGA_VerifyGetErrorInfo(&offset, &expected, &actual);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(expected, image[0]);
    EXPECT_EQ(actual, 0xFF);
  }
  {
    // A flash that stays busy: the 3,000 ms erase wait and the 10,000 ms
    // program wait end on the virtual clock.
    const int h = Plug("usb:gsense4040:FLF2,flashfault=busy");
    ASSERT_GE(h, 0);
    ASSERT_EQ(QELTFPGA_SetDeviceType(h, 0x01004040, 2), 0);
    uint64_t start = m_Usb.clock.NowMs();
    EXPECT_EQ(QELTFPGA_ProgramFile(h, path.data()), -1);
    EXPECT_GE(m_Usb.clock.NowMs() - start, 3000u);
    Bytes ten = Pattern(10, 1);
    start = m_Usb.clock.NowMs();
    EXPECT_EQ(QELTFPGA_ProgramTestBytes(h, 0x100000, ten.data(), 10), -1);
    EXPECT_GE(m_Usb.clock.NowMs() - start, 10000u);
  }
  {
    // A receive FIFO that answers nothing ends the read.
    const int h = Plug("usb:gsense4040:FLF3,flashfault=emptyfifo");
    ASSERT_GE(h, 0);
    ASSERT_EQ(QELTFPGA_SetDeviceType(h, 0x01004040, 2), 0);
    const size_t boxes = m_Prompt.Count();
    uint8_t buffer[16];
    EXPECT_EQ(QELTFPGA_ReadData(h, 0, buffer, 16), -1);
    ASSERT_EQ(m_Prompt.Count(), boxes + 1);
    EXPECT_EQ(m_Prompt.Records().back().title, L"Device Error");
    EXPECT_EQ(m_Prompt.Records().back().text, L"Error Reading command response from FPGA EEPROM FIFO");
    EXPECT_EQ(QELTFPGA_VerifyFile(h, path.data()), -1);
  }
  {
    // A bridge reply lost on USB, then the camera removed mid-programming.
    const int h = Plug("usb:gsense4040:FLF4");
    ASSERT_GE(h, 0);
    ASSERT_EQ(QELTFPGA_SetDeviceType(h, 0x01004040, 2), 0);
    ASSERT_EQ(QELTFPGA_ProgramFile(h, path.data()), static_cast<int>(image.size()));
    Sim().Faults().DropReplies(1);
    uint8_t buffer[16];
    EXPECT_EQ(QELTFPGA_ReadData(h, 0, buffer, 16), -1);
    EXPECT_EQ(QELTFPGA_ReadData(h, 0, buffer, 16), 16);
    Sim().Faults().UnplugAfterCommands(300);
    const size_t boxes = m_Prompt.Count();
    EXPECT_EQ(QELTFPGA_ProgramFile(h, path.data()), -1);
    EXPECT_GT(m_Prompt.Count(), boxes);
    EXPECT_EQ(QELTFPGA_VerifyFile(h, path.data()), -1);
  }
}

TEST(HostCardEntries, NoCardMeansAbsentAndEveryEntryFails) {
  bool present = true;
  uint32_t version = 7;
  EXPECT_EQ(QELTPCIE_CardPresent(&present, &version), 0);
  EXPECT_FALSE(present);
  EXPECT_EQ(QELTPCIE_CardPresent(nullptr, nullptr), -1);
  uint32_t value = 0;
  uint8_t bytes[4] = {};
  uint32_t length = 4;
  bool flag = false;
  EXPECT_EQ(QELTPCIE_GetISPControl(-1, &value), -1);
  EXPECT_EQ(QELTPCIE_GetFPGAEEPROMDeviceId(0, bytes, &length), -1);
  EXPECT_EQ(QELTPCIE_FPGAEEPROMReadData(0, 0, bytes, 4), -1);
  EXPECT_EQ(QELTPCIE_GetPatGenConfig(0, &flag), -1);
  EXPECT_EQ(QELTPCIE_GetHostDriverInfo(0, &value, &value, &value, &value, &value, &value, &value, &value), -1);
  EXPECT_EQ(QELTStm32BL_GetVersion(0, &value), -1);
}
}  // namespace
