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

}  // namespace
