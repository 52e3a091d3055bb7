// The USB controller's EEPROM end to end: firmware files programmed, verified
// and uploaded, the configuration area, ranged reads and the serial number,
// through the QELT entries against simulated cameras on the virtual clock.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "CCypressEEInterface.h"
#include "ConfigFileParser.h"
#include "ProgressLog.h"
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
using kvrx::PromptAnswer;
using kvrxsim::StoreId;
namespace msg = qelt::msg;
using qelt::cfg::CConfigFileParser;

constexpr uint32_t kImageArea = 0x38000;
constexpr uint32_t kConfigOffset = 0x38000;

void AppendLE32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A boot image whose sections have the given lengths in words; data bytes
// follow a pattern that differs from the simulator's own fixture.
// The trailer is the checksum: the sum of the data words.
Bytes BootImage(const std::vector<uint32_t>& words) {
  Bytes out = {'C', 'Y', 0x1C, 0xB0};
  uint8_t next = 0x5A;
  uint32_t checksum = 0;
  for (size_t s = 0; s < words.size(); ++s) {
    AppendLE32(out, words[s]);
    AppendLE32(out, 0x40000000u + static_cast<uint32_t>(s) * 0x1000);
    for (uint32_t w = 0; w < words[s]; ++w) {
      uint32_t word = 0;
      for (int i = 0; i < 4; ++i) {
        out.push_back(next += 37);
        word |= uint32_t{next} << (8 * i);
      }
      checksum += word;
    }
  }
  AppendLE32(out, 0);
  AppendLE32(out, 0x40000000u);
  AppendLE32(out, checksum);
  return out;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A configuration image of n bytes: its header and one section of patterned
// payload, loaded into parser.
Bytes LoadConfigImage(CConfigFileParser& parser, size_t n) {
  Bytes image(n);
  for (size_t i = 0; i < n; ++i) image[i] = static_cast<uint8_t>(0xC3 ^ i);
  auto be32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) image[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
  };
  be32(0, 0x4B565258);  // "KVRX"
  be32(4, 1);
  be32(8, static_cast<uint32_t>(n - 12));
  be32(12, 0x7F);
  be32(16, 0);
  be32(20, static_cast<uint32_t>(n - 24));
  EXPECT_TRUE(parser.LoadImage(image.data(), static_cast<uint32_t>(n)));
  return image;
}
Bytes FileBytes(const std::filesystem::path& p) {
  const std::string s = kvrx::test::ReadFile(p);
  return Bytes(s.begin(), s.end());
}

class CypressEETest : public QeltCameraTest {
 protected:
  void SetUp() override {
    kvrx::usb::InstallSimClockHooks();
    g_Reports.clear();
  }
  // Plugs one camera with these options and opens it for engineering.
  int Plug(const std::string& serial, const std::string& options = "") {
    EXPECT_EQ(m_Usb.bus.LoadFromList("usb:gsense2020:" + serial + options, {}), 1u);
    return OpenSerial(std::wstring(serial.begin(), serial.end()));
  }
  bool Listed(const std::wstring& serial) {
    device_info_t info{};
    return kvrx::test::FindCamera(serial, &info);
  }
  Bytes Eeprom(uint32_t offset, uint32_t length) { return Core().ReadStore(StoreId::Eeprom, offset, length); }

  std::wstring WritePath(const std::string& name, const Bytes& bytes) {
    const auto path = m_Dir / name;
    kvrx::test::WriteFile(path, Text(bytes));
    return path.wstring();
  }

  // The EEPROM commands the host sent: (command byte, address, length).
  struct StoreCommand {
    uint8_t command;
    uint32_t address;
    uint32_t length;
    bool operator==(const StoreCommand&) const = default;
  };
  std::vector<StoreCommand> StoreCommands() {
    std::vector<StoreCommand> out;
    for (const auto& c : Sim().Trace().Commands()) {
      if (c.size() < 9 || (c[0] != 0xA0 && c[0] != 0xA1 && c[0] != 0xB0)) continue;
      auto be = [&](size_t at) {
        return uint32_t{c[at]} << 24 | uint32_t{c[at + 1]} << 16 | uint32_t{c[at + 2]} << 8 | c[at + 3];
      };
      out.push_back({c[0], be(1), be(5)});
    }
    return out;
  }
  size_t CountCommands(const Bytes& packet) {
    size_t n = 0;
    for (const auto& c : Sim().Trace().Commands()) n += c == packet ? 1 : 0;
    return n;
  }
};

TEST_F(CypressEETest, AFirmwareFileIsProgrammedVerifiedAndUploadedAgainWithoutCrossingAPage) {
  // Counting firmware and the old flush protocol program the same bytes.
  for (const char* fw : {"1.12.0.0", "1.11.0.0"}) {
    SCOPED_TRACE(fw);
    const std::string serial = std::string("FW") + fw[2] + fw[3];
    const int h = Plug(serial, std::string(",fw=") + fw);
    ASSERT_GE(h, 0);
    const uint32_t resetWpOther = Core().FpgaRegister(0x0B) & ~1u;
    const Bytes config = Eeprom(kConfigOffset, 0x100);
    // Sections of odd lengths: headers and data straddle pages.
    const Bytes image = BootImage({0x1C3, 0x41, 0x7});
    std::wstring path = WritePath(serial + ".img", image);
    Sim().Trace().Clear();
    g_Reports.clear();

    ASSERT_EQ(QELTCam_ProgramFW(h, path.data(), Record), 0);
    const auto size = static_cast<uint32_t>(image.size());
    EXPECT_EQ(Eeprom(0, size), image);
    EXPECT_EQ(Eeprom(kConfigOffset, 0x100), config);
    // Write protect set again, its other bits untouched.
    EXPECT_EQ(Core().FpgaRegister(0x0B), resetWpOther | 1u);

    std::vector<Report> expected = {{0, size, true}};
    std::vector<StoreCommand> writes;
    for (uint32_t at = 0; at < size; at += 256) {
      const uint32_t n = std::min(256u, size - at);
      expected.push_back({at + n, size, true});
      writes.push_back({0xA0, at, n});
    }
    expected.push_back({size, size, true});
    EXPECT_EQ(g_Reports, expected);
    EXPECT_EQ(StoreCommands(), writes);
    // Old firmware: one register 0 read flushes each write; newer firmware
    // waits for the transaction counter instead. (One more read of register 0
    // is the hardware version in the version record.)
    const bool old = std::string(fw) == "1.11.0.0";
    EXPECT_EQ(CountCommands({0x63, 0x00}), (old ? writes.size() : 0u) + 1);
    EXPECT_EQ(CountCommands({0x02, 0x1C}) >= 2 * writes.size(), !old);

    g_Reports.clear();
    ASSERT_EQ(QELTCam_VerifyFW(h, path.data(), Record), 0);
    ASSERT_FALSE(g_Reports.empty());
    EXPECT_EQ(g_Reports.front(), (Report{0, size, true}));
    EXPECT_EQ(g_Reports.back(), (Report{size, size, true}));

    g_Reports.clear();
    auto upload = (m_Dir / (serial + ".up")).wstring();
    ASSERT_EQ(QELTCam_UploadFW(h, upload.data(), Record), 0);
    EXPECT_EQ(FileBytes(upload), image);
    // Absolute 4 after the header, increments for the rest, absolute end.
    ASSERT_GE(g_Reports.size(), 3u);
    EXPECT_EQ(g_Reports[0], (Report{0, kImageArea, true}));
    EXPECT_EQ(g_Reports[1], (Report{4, kImageArea, true}));
    EXPECT_EQ(g_Reports.back(), (Report{kImageArea, kImageArea, true}));
    uint64_t increments = 0;
    for (size_t i = 2; i + 1 < g_Reports.size(); ++i) {
      EXPECT_FALSE(g_Reports[i].absolute);
      increments += g_Reports[i].done;
    }
    EXPECT_EQ(increments + 4 + 4, size);  // header and trailer are not increments

    EXPECT_TRUE(Core().EepromPageViolations().empty());
  }
}

TEST_F(CypressEETest, AFullFirmwareAreaTakesItsPausesOnTheClockAndKeepsTheConfiguration) {
  const int h = Plug("FULL", ",fw=1.12.0.0");
  ASSERT_GE(h, 0);
  Sim().Trace().SetEnabled(false);
  const Bytes config = Eeprom(kConfigOffset, 0x8000);
  Bytes image(kImageArea);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 131 + 7);
  std::wstring path = WritePath("full.img", image);
  CCypressEEInterface ee;
  const uint64_t start = m_Usb.clock.NowMs();
  ASSERT_EQ(ee.ProgramDeviceFW(h, path.data()), static_cast<int>(kImageArea));
  // 896 writes of 256 bytes, each followed by its 50 ms pause.
  EXPECT_GE(m_Usb.clock.NowMs() - start, 896u * 50u);
  EXPECT_EQ(Eeprom(0, kImageArea), image);
  EXPECT_EQ(Eeprom(kConfigOffset, 0x8000), config);
  uint32_t count = 0, minimum = 1, maximum = 1;
  double average = 1;
  ee.GetProgramStats(count, average, minimum, maximum);
  EXPECT_EQ(count, 896u);
  EXPECT_LE(minimum, maximum);
  EXPECT_TRUE(Core().EepromPageViolations().empty());
}

TEST_F(CypressEETest, A300ByteFileIsTwoWritesAndAVerifyMismatchNamesTheByte) {
  const int h = Plug("F300");
  ASSERT_GE(h, 0);
  Bytes file(300);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7 + 1);
  std::wstring path = WritePath("f300.bin", file);
  Sim().Trace().Clear();
  ASSERT_EQ(QELTCam_ProgramFW(h, path.data(), Record), 0);
  EXPECT_EQ(StoreCommands(), (std::vector<StoreCommand>{{0xA0, 0, 256}, {0xA0, 0x100, 44}}));
  EXPECT_EQ(g_Reports, (std::vector<Report>{{0, 300, true}, {256, 300, true}, {300, 300, true}, {300, 300, true}}));

  // One byte differs on the device: verify fails with its offset and both bytes.
  Core().WriteStore(StoreId::Eeprom, 0x105, {0x00});
  kvrx::test::ScriptedPrompt prompt;
  EXPECT_EQ(QELTCam_VerifyFW(h, path.data(), nullptr), -1);
  ASSERT_EQ(prompt.Count(), 1u);
  EXPECT_EQ(prompt.Records()[0].title, msg::kCaptionVerificationError);
  EXPECT_EQ(prompt.Records()[0].text, L"Verification error at offset 0x105: file 0x24, device 0x00\n");
}

TEST_F(CypressEETest, RangedReadsSplitAtPagesAndEndAtTheEeprom) {
  const int h = Plug("RANGE");
  ASSERT_GE(h, 0);
  CCypressEEInterface ee;
  Bytes buffer(10);
  Sim().Trace().Clear();
  ASSERT_TRUE(ee.UploadEEData(h, 0xFA, buffer.data(), 10));
  EXPECT_EQ(buffer, Eeprom(0xFA, 10));
  EXPECT_EQ(StoreCommands(), (std::vector<StoreCommand>{{0xA1, 0xFA, 6}, {0xA1, 0x100, 4}}));

  // Past the end of the EEPROM: refused before any traffic, with its box.
  kvrx::test::ScriptedPrompt prompt;
  Sim().Trace().Clear();
  EXPECT_FALSE(ee.UploadEEData(h, 0x3FFFC, buffer.data(), 8));
  EXPECT_TRUE(StoreCommands().empty());
  EXPECT_EQ(prompt.Count(), 1u);
  EXPECT_EQ(std::wstring(ee.GetErrorText()), prompt.Records().back().text);
  EXPECT_TRUE(Core().EepromPageViolations().empty());
}

TEST_F(CypressEETest, TheConfigurationAreaIsWrittenPageByPageAndReadBack) {
  const int h = Plug("CFG1");
  ASSERT_GE(h, 0);
  const Bytes firmware = Eeprom(0, 0x400);
  CConfigFileParser parser;
  const Bytes image = LoadConfigImage(parser, 0x2A3);
  CCypressEEInterface ee;
  ee.SetProgressCallback(Record);
  Sim().Trace().Clear();
  ASSERT_TRUE(ee.ProgramConfigurationData(h, parser));
  EXPECT_EQ(Eeprom(kConfigOffset, static_cast<uint32_t>(image.size())), image);
  EXPECT_EQ(Eeprom(0, 0x400), firmware);
  EXPECT_EQ(StoreCommands(),
            (std::vector<StoreCommand>{{0xA0, 0x38000, 256}, {0xA0, 0x38100, 256}, {0xA0, 0x38200, 0xA3}}));
  // No transaction wait on this path.
  EXPECT_EQ(CountCommands({0x02, 0x1C}), 0u);
  EXPECT_EQ(g_Reports,
            (std::vector<Report>{
                {0, 0x2A3, true}, {256, 0x2A3, true}, {512, 0x2A3, true}, {0x2A3, 0x2A3, true}, {0x2A3, 0x2A3, true}}));
  EXPECT_EQ(Core().FpgaRegister(0x0B) & 1, 1u);

  Bytes back(image.size());
  ASSERT_TRUE(ee.UploadEEData(h, kConfigOffset, back.data(), static_cast<uint32_t>(back.size())));
  EXPECT_EQ(back, image);
  EXPECT_TRUE(Core().EepromPageViolations().empty());
}

TEST_F(CypressEETest, ConfigurationImagesTheAreaCannotTakeOrThatDifferInSizeAreRefusedWithTheirBox) {
  const int h = Plug("CFG2");
  ASSERT_GE(h, 0);
  kvrx::test::ScriptedPrompt prompt;
  CCypressEEInterface ee;
  const Bytes before = Eeprom(kConfigOffset, 0x8000);

  CConfigFileParser large;
  LoadConfigImage(large, 0x8001);
  Sim().Trace().Clear();
  EXPECT_FALSE(ee.ProgramConfigurationData(h, large));
  ASSERT_EQ(prompt.Count(), 1u);
  EXPECT_EQ(prompt.Records()[0].title, msg::kCaptionProgammingError);
  EXPECT_EQ(prompt.Records()[0].text, L"Configuration data size 32769 too large.\n\nMax size is 32768 (0x8000)\n");
  // Write protect was set already: nothing written at all.
  for (const auto& c : Sim().Trace().Commands()) EXPECT_NE(c[0], 0x62);
  EXPECT_EQ(Eeprom(kConfigOffset, 0x8000), before);

  // The camera's stored size differs: the box, and no EEPROM read.
  uint8_t query[] = {0x02, 0x0F};
  uint8_t reply[4] = {};
  uint32_t length = 4;
  ASSERT_GE(KVRXCmd_SendRecvRaw(h, query, 2, reply, &length), 0);
  const uint32_t stored = (uint32_t{reply[0]} << 24 | uint32_t{reply[1]} << 16 | uint32_t{reply[2]} << 8 | reply[3]);
  CConfigFileParser shorter;
  LoadConfigImage(shorter, stored + 12 + 4);
  Sim().Trace().Clear();
  EXPECT_FALSE(ee.VerifyConfigurationData(h, shorter));
  ASSERT_EQ(prompt.Count(), 2u);
  EXPECT_EQ(prompt.Records()[1].title, msg::kCaptionVerificationError);
  EXPECT_EQ(prompt.Records()[1].text, L"Configuration size mismatch: device: " + std::to_wstring(stored + 12) +
                                          L", file : " + std::to_wstring(stored + 12 + 4) + L"\n");
  EXPECT_TRUE(StoreCommands().empty());
}

TEST_F(CypressEETest, ANewSerialNumberIsListedAfterTheSoftReboot) {
  const int h = Plug("OLDSER");
  ASSERT_GE(h, 0);
  std::wstring serial = L"NEWSER-42";
  ASSERT_EQ(QELTCam_SetSerialNumber(h, serial.data(), static_cast<uint32_t>(serial.size())), 0);
  const auto writes = StoreCommands();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back(), (StoreCommand{0xB0, 0, 20}));
  const Bytes descriptor = {20, 3, 'N', 0, 'E', 0, 'W', 0, 'S', 0, 'E', 0, 'R', 0, '-', 0, '4', 0, '2', 0};
  EXPECT_EQ(Core().ReadStore(StoreId::SerialDescriptor, 0, 20), descriptor);
  EXPECT_EQ(Core().FpgaRegister(0x0B) & 1, 1u);

  ASSERT_GE(QELT_SoftReboot(h), 0);
  KVRXCam_Close(h);
  m_Open.clear();
  EXPECT_TRUE(Listed(L"NEWSER-42"));
  EXPECT_FALSE(Listed(L"OLDSER"));

  // 25 characters are refused, and write protect is set again.
  const int again = OpenSerial(L"NEWSER-42");
  ASSERT_GE(again, 0);
  std::wstring tooLong(25, L'X');
  EXPECT_EQ(QELTCam_SetSerialNumber(again, tooLong.data(), 25), -1);
  EXPECT_EQ(Core().FpgaRegister(0x0B) & 1, 1u);
  EXPECT_TRUE(Listed(L"NEWSER-42"));
  // UTF-16 little-endian unit by unit: a character beyond the basic plane is a
  // surrogate pair; the length stops at a terminator.
  std::wstring wide = L"\u00C5\U0001F600";
  wide.push_back(L'\0');
  wide += L"JUNK";
  ASSERT_EQ(QELTCam_SetSerialNumber(again, wide.data(), 7), 0);
  EXPECT_EQ(Core().ReadStore(StoreId::SerialDescriptor, 0, 8), (Bytes{8, 3, 0xC5, 0x00, 0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_EQ(QELTCam_SetSerialNumber(-1, serial.data(), 3), -1);
  EXPECT_EQ(QELTCam_SetSerialNumber(again, nullptr, 3), -1);
}

TEST_F(CypressEETest, WriteProtectThatCannotBeClearedFailsProgrammingAndChangesNothing) {
  // No stops at the question; Yes programs on, and the writes that could not
  // land make it a failure with its box.
  for (PromptAnswer answer : {PromptAnswer::No, PromptAnswer::Yes}) {
    const std::string serial = answer == PromptAnswer::Yes ? "LOCKEDY" : "LOCKEDN";
    SCOPED_TRACE(serial);
    const int h = Plug(serial, ",eewp=locked");
    ASSERT_GE(h, 0);
    const Bytes before = Eeprom(0, 0x1000);
    const Bytes descriptor = Core().ReadStore(StoreId::SerialDescriptor, 0, 64);
    const Bytes image = BootImage({0x100});
    std::wstring path = WritePath(serial + ".img", image);
    kvrx::test::ScriptedPrompt prompt;
    prompt.Answer(answer);

    EXPECT_EQ(QELTCam_ProgramFW(h, path.data(), nullptr), -1);
    ASSERT_EQ(prompt.Count(), answer == PromptAnswer::Yes ? 2u : 1u);
    EXPECT_EQ(prompt.Records()[0].title, msg::kCaptionProgammingWarning);
    EXPECT_EQ(prompt.Records()[0].text, msg::kProgramAnyways);
    if (answer == PromptAnswer::Yes) {
      EXPECT_EQ(prompt.Records()[1].title, msg::kCaptionProgrammingError);
      EXPECT_EQ(prompt.Records()[1].text,
                L"Error programming " + std::to_wstring(image.size()) + L" bytes at offset 0x0\n");
    }
    std::wstring serialText = L"X1";
    EXPECT_EQ(QELTCam_SetSerialNumber(h, serialText.data(), 2), -1);
    EXPECT_EQ(Eeprom(0, 0x1000), before);
    EXPECT_EQ(Core().ReadStore(StoreId::SerialDescriptor, 0, 64), descriptor);
    if (answer == PromptAnswer::No) {
      for (const auto& c : StoreCommands()) EXPECT_EQ(c.command, 0xA1);
    }
  }
}

TEST_F(CypressEETest, AStuckTransactionCounterEndsTheRunAfterTwoSecondsOfTheClock) {
  const int h = Plug("STUCK", ",fw=1.12.0.0,xcount=stuck");
  ASSERT_GE(h, 0);
  const Bytes image = BootImage({0x100});
  std::wstring path = WritePath("stuck.img", image);
  kvrx::test::ScriptedPrompt prompt;
  const uint64_t start = m_Usb.clock.NowMs();
  const auto realStart = std::chrono::steady_clock::now();
  EXPECT_EQ(QELTCam_ProgramFW(h, path.data(), Record), -1);
  EXPECT_GE(m_Usb.clock.NowMs() - start, 2000u);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(5));
  ASSERT_EQ(prompt.Count(), 1u);
  EXPECT_EQ(prompt.Records()[0].title, msg::kCaptionProgrammingError);
  EXPECT_EQ(prompt.Records()[0].text,
            L"Error programming 256 bytes at offset 0x0\n\nCommand Transaction did not complete.");
  // The one write sent stands; nothing after it, and write protect is back.
  EXPECT_EQ(StoreCommands().size(), 1u);
  EXPECT_EQ(Core().FpgaRegister(0x0B) & 1, 1u);
  EXPECT_EQ(g_Reports, (std::vector<Report>{{0, static_cast<uint32_t>(image.size()), true}}));
}

TEST_F(CypressEETest, AShortReplyDuringAnUploadFailsIt) {
  // Cut inside a section's data (a partial reply, then an empty one) and at a
  // page start (an empty reply at once): both fail, neither loops.
  for (uint32_t cut : {0x1F3u, 0x200u}) {
    SCOPED_TRACE(cut);
    const std::string serial = "SHORT" + std::to_string(cut);
    const int h = Plug(serial, ",eeshort=" + std::to_string(cut));
    ASSERT_GE(h, 0);
    const Bytes eeprom = Eeprom(0, 0x40000);
    kvrx::test::ScriptedPrompt prompt;
    auto upload = (m_Dir / (serial + ".up")).wstring();
    EXPECT_EQ(QELTCam_UploadFW(h, upload.data(), nullptr), -1);
    ASSERT_EQ(prompt.Count(), 1u);
    EXPECT_EQ(prompt.Records()[0].title, msg::kCaptionImageSectionError);
    EXPECT_EQ(prompt.Records()[0].text.rfind(L"ERROR: Failed to data from device.  Unable to read flash (0xa1, ", 0),
              0u);
    EXPECT_EQ(Eeprom(0, 0x40000), eeprom);
    EXPECT_FALSE(std::filesystem::exists(upload)) << "no part of an image is left";
  }
}

TEST_F(CypressEETest, AnUnreadableFirmwareVersionAsksBeforeProgrammingWithTheFlush) {
  for (PromptAnswer answer : {PromptAnswer::Cancel, PromptAnswer::Ok}) {
    const std::string serial = answer == PromptAnswer::Ok ? "NOVER1" : "NOVER2";
    const int h = Plug(serial, ",fwquery=fail");
    ASSERT_GE(h, 0);
    const Bytes image = BootImage({0x10});
    const Bytes before = Eeprom(0, static_cast<uint32_t>(image.size()));
    std::wstring path = WritePath(serial + ".img", image);
    kvrx::test::ScriptedPrompt prompt;
    prompt.Answer(answer);
    Sim().Trace().Clear();
    EXPECT_EQ(QELTCam_ProgramFW(h, path.data(), nullptr), answer == PromptAnswer::Ok ? 0 : -1);
    ASSERT_EQ(prompt.Count(), 1u);
    EXPECT_EQ(prompt.Records()[0].title, msg::kCaptionProgrammingError);
    EXPECT_EQ(prompt.Records()[0].text, msg::kVersionsUnknown);
    EXPECT_EQ(Eeprom(0, static_cast<uint32_t>(image.size())), answer == PromptAnswer::Ok ? image : before);
    // The hardware version's read of register 0, and with OK one flush.
    EXPECT_EQ(CountCommands({0x63, 0x00}), answer == PromptAnswer::Ok ? 2u : 1u);
    EXPECT_EQ(Core().FpgaRegister(0x0B) & 1, 1u);
  }
}

TEST_F(CypressEETest, EntriesRefuseBadArgumentsAndFilesTheyCannotUse) {
  const int h = Plug("ARGS");
  ASSERT_GE(h, 0);
  kvrx::test::ScriptedPrompt prompt;
  std::wstring missing = (m_Dir / "missing.img").wstring();
  EXPECT_EQ(QELTCam_ProgramFW(-1, missing.data(), nullptr), -1);
  EXPECT_EQ(QELTCam_ProgramFW(h, nullptr, nullptr), -1);
  EXPECT_EQ(QELTCam_VerifyFW(h, nullptr, nullptr), -1);
  EXPECT_EQ(QELTCam_UploadFW(-1, missing.data(), nullptr), -1);
  EXPECT_EQ(prompt.Count(), 0u);

  EXPECT_EQ(QELTCam_ProgramFW(h, missing.data(), nullptr), -1);
  ASSERT_EQ(prompt.Count(), 1u);
  EXPECT_EQ(prompt.Records()[0].title, msg::kCaptionInputError);
  EXPECT_EQ(prompt.Records()[0].text, L"Error opening file " + missing + L"\nNo such file or directory\n");

  // A file larger than the firmware area would run into the configuration.
  const Bytes config = Eeprom(kConfigOffset, 0x100);
  std::wstring large = WritePath("large.img", Bytes(kImageArea + 1, 0x55));
  EXPECT_EQ(QELTCam_ProgramFW(h, large.data(), nullptr), -1);
  ASSERT_EQ(prompt.Count(), 2u);
  EXPECT_EQ(prompt.Records()[1].title, msg::kCaptionInputError);
  EXPECT_EQ(Eeprom(kConfigOffset, 0x100), config);
  EXPECT_EQ(Eeprom(0, 4), (Bytes{'C', 'Y', 0x1C, 0xB0}));
}

}  // namespace

namespace {

TEST_F(CypressEETest, UploadsOfBootImagesTheWalkCannotTakeWhole) {
  struct Case {
    const char* name;
    Bytes start;  // written over the EEPROM's first bytes
    int result;
    const wchar_t* caption;  // null: no box
    std::wstring text;
    size_t fileSize;
  };
  Bytes overrun = {'C', 'Y', 0x1C, 0xB0};
  AppendLE32(overrun, 0x00FFFFFF);
  AppendLE32(overrun, 0x40000000);
  Bytes empty = {'C', 'Y', 0x1C, 0xB0};
  AppendLE32(empty, 0);
  AppendLE32(empty, 0x40000000);
  const std::vector<Case> cases = {
      {"BADHDR",
       {'X', 'Y'},
       -1,
       msg::kCaptionImageSectionError,
       L"ERROR: Invalid File Header (0x58,0x59,0x1c,0xb0).  Unable to read flash!\n",
       0},
      // A section running past the EEPROM: the rest of the flash is copied,
      // but with no trailer behind it nothing shows it to be the boot image.
      {"OVERRUN", overrun, -1, msg::kCaptionImageSectionError,
       L"WARNING: Offset 0xc and Section Length 0x3fffffc are too large.  Reading the entire flash!\n", 0},
      // No section at all: nothing worth keeping.
      {"EMPTY", empty, -1, nullptr, L"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int h = Plug(c.name);
    ASSERT_GE(h, 0);
    Core().WriteStore(StoreId::Eeprom, 0, c.start);
    kvrx::test::ScriptedPrompt prompt;
    auto upload = (m_Dir / (std::string(c.name) + ".up")).wstring();
    EXPECT_EQ(QELTCam_UploadFW(h, upload.data(), nullptr), c.result);
    ASSERT_EQ(prompt.Count(), c.caption != nullptr ? 1u : 0u);
    if (c.caption != nullptr) {
      EXPECT_EQ(prompt.Records()[0].title, c.caption);
      EXPECT_EQ(prompt.Records()[0].text, c.text);
    }
    EXPECT_EQ(std::filesystem::exists(upload), c.fileSize != 0);
    EXPECT_TRUE(Core().EepromPageViolations().empty());
  }
}

// The upload goes to a file beside the target: one that fails part way (the
// link lost inside a section) leaves the technician's file as it was and
// nothing else behind; a good one replaces it.
TEST_F(CypressEETest, AFailedUploadKeepsTheFileThatWasThere) {
  const std::filesystem::path dir = m_Dir / "keep";
  std::filesystem::create_directories(dir);
  const std::filesystem::path keep = dir / "keep.img";
  kvrx::test::WriteFile(keep, "an image the technician keeps");
  const Bytes before = FileBytes(keep.wstring());
  std::wstring path = keep.wstring();
  {
    const int h = Plug("LOST", ",eeshort=499");
    ASSERT_GE(h, 0);
    kvrx::test::ScriptedPrompt prompt;
    EXPECT_EQ(QELTCam_UploadFW(h, path.data(), nullptr), -1);
    EXPECT_EQ(prompt.Count(), 1u);
    KVRXCam_Close(h);
    m_Usb.bus.Unplug(Sim().Id());
  }
  EXPECT_EQ(FileBytes(path), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);

  // Through a link the upload lands in the file it names; the link stays.
  const std::filesystem::path link = dir / "link.img";
  std::filesystem::create_symlink(keep, link);
  std::wstring linkPath = link.wstring();
  const int h = Plug("WHOLE");
  ASSERT_GE(h, 0);
  ASSERT_EQ(QELTCam_UploadFW(h, linkPath.data(), nullptr), 0);
  const Bytes uploaded = FileBytes(path);
  ASSERT_GT(uploaded.size(), 16u);
  EXPECT_EQ(uploaded, Eeprom(0, static_cast<uint32_t>(uploaded.size())));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2);
}

TEST_F(CypressEETest, AnUploadThatCannotBeWrittenOutFails) {
  const int h = Plug("FULLDISK");
  ASSERT_GE(h, 0);
  kvrx::test::ScriptedPrompt prompt;
  // A file system that takes no more than 100 bytes of a file.
  struct FileSizeLimit {
    rlimit old{};
    void (*handler)(int) = nullptr;
    FileSizeLimit() {
      getrlimit(RLIMIT_FSIZE, &old);
      handler = std::signal(SIGXFSZ, SIG_IGN);
      rlimit small = old;
      small.rlim_cur = 100;
      setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
      setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, handler);
    }
  };
  std::wstring full = (m_Dir / "full.up").wstring();
  {
    FileSizeLimit limit;
    EXPECT_EQ(QELTCam_UploadFW(h, full.data(), nullptr), -1);
  }
  ASSERT_EQ(prompt.Count(), 1u);
  EXPECT_EQ(prompt.Records()[0].title, msg::kCaptionFileError);
  EXPECT_EQ(prompt.Records()[0].text, L"Error writing to file: " + full + L"\n");
  EXPECT_FALSE(std::filesystem::exists(full));
}

// Arms one reply fault on the camera just before the upload's n-th read
// after its first: the progress report comes between two reads.
kvrxsim::FaultInjector* g_pFaults = nullptr;
int g_iArmAt = 0;
int g_iReportCount = 0;
char g_cFault = 0;
void ArmFault(uint32_t, uint32_t, bool, wchar_t*) {
  if (g_iReportCount++ != g_iArmAt) return;
  if (g_cFault == 'd') g_pFaults->DropReplies(1);
  if (g_cFault == 'l') g_pFaults->DelayReplies(60000, 1);
  if (g_cFault == 'c') g_pFaults->CorruptNextReply(1, 0x10);
}

TEST_F(CypressEETest, AReplyDroppedLateOrCorruptedAtAnyStepOfAnUploadFailsIt) {
  // The good run counts the reads: one report after each.
  const int good = Plug("UPGOOD");
  ASSERT_GE(good, 0);
  const Bytes eeprom = Eeprom(0, 0x40000);
  auto clean = (m_Dir / "good.up").wstring();
  g_Reports.clear();
  ASSERT_EQ(QELTCam_UploadFW(good, clean.data(), Record), 0);
  const size_t reads = g_Reports.size() - 1;  // the last report follows the trailer
  const Bytes uploaded = FileBytes(clean);
  ASSERT_GT(uploaded.size(), 16u);
  EXPECT_EQ(uploaded, Bytes(eeprom.begin(), eeprom.begin() + static_cast<ptrdiff_t>(uploaded.size())));

  int n = 0;
  for (char fault : {'d', 'l', 'c'}) {
    for (size_t at = 0; at < reads; ++at) {
      const std::string serial = std::string("UP") + fault + std::to_string(at);
      SCOPED_TRACE(serial);
      const int h = Plug(serial);
      ASSERT_GE(h, 0);
      kvrx::test::ScriptedPrompt prompt;
      g_pFaults = &Sim().Faults();
      g_iArmAt = static_cast<int>(at);
      g_iReportCount = 0;
      g_cFault = fault;
      auto upload = (m_Dir / (serial + ".up")).wstring();
      EXPECT_EQ(QELTCam_UploadFW(h, upload.data(), ArmFault), -1);
      EXPECT_GE(prompt.Count(), 1u);
      EXPECT_FALSE(std::filesystem::exists(upload));
      KVRXCam_Close(h);
      m_Usb.bus.Unplug(Sim().Id());
      ++n;
    }
  }
  EXPECT_GT(n, 20);
}

TEST_F(CypressEETest, AChangedDataWordFailsTheUploadOnItsChecksum) {
  const int h = Plug("UPSUM");
  ASSERT_GE(h, 0);
  Bytes word = Eeprom(0x100, 1);
  word[0] ^= 0x04;
  Core().WriteStore(StoreId::Eeprom, 0x100, word);
  kvrx::test::ScriptedPrompt prompt;
  auto upload = (m_Dir / "sum.up").wstring();
  EXPECT_EQ(QELTCam_UploadFW(h, upload.data(), nullptr), -1);
  ASSERT_EQ(prompt.Count(), 1u);
  EXPECT_EQ(prompt.Records()[0].title, msg::kCaptionImageSectionError);
  EXPECT_EQ(prompt.Records()[0].text.rfind(L"ERROR: Image checksum 0x", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(upload));
}

TEST_F(CypressEETest, NamedPipesAndFoldersAreRefusedAtOnce) {
  const int h = Plug("FIFO");
  ASSERT_GE(h, 0);
  const auto fifo = m_Dir / "pipe.img";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::wstring path = fifo.wstring();
  std::wstring folder = m_Dir.Path().wstring();
  kvrx::test::ScriptedPrompt prompt;
  // No other end opens the pipe: each call returns at once.
  EXPECT_EQ(QELTCam_ProgramFW(h, path.data(), nullptr), -1);
  EXPECT_EQ(QELTCam_VerifyFW(h, path.data(), nullptr), -1);
  EXPECT_EQ(QELTCam_ProgramFW(h, folder.data(), nullptr), -1);
  EXPECT_EQ(QELTCam_UploadFW(h, path.data(), nullptr), -1);
  ASSERT_EQ(prompt.Count(), 4u);
  for (const auto& r : prompt.Records()) EXPECT_EQ(r.title, msg::kCaptionInputError);
  EXPECT_EQ(prompt.Records()[0].text, L"Error opening file " + path + L"\nInvalid argument\n");
  EXPECT_EQ(prompt.Records()[2].text, L"Error opening file " + folder + L"\nIs a directory\n");
  EXPECT_EQ(prompt.Records()[3].text.rfind(L"Error opening file " + path + L"\n", 0), 0u);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_EQ(StoreCommands().size(), 0u);
}

}  // namespace
