// The host card's FPGA flashes (ISP 0 and 1) through the QELTFPGA_ entries on
// a simulated card: programmed, verified and read through the host handle of
// a card without cameras and through a fibre camera's handle, and the card
// removed mid-programming.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HexReader.h"
#include "SimulatedUsb.h"
#include "TestFiles.h"
#include "TextConv.h"
#include "hostcard/IHostCardBus.h"
#include "hostcard/SimHostCardBus.h"
#include "kavrixcore.h"
#include "kvrxsim/IspEngine.h"
#include "kvrxsim/SimPcieCard.h"
#include "kvrxsim/kvrxsim.h"
#include "qeltkit.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  for (auto& b : out) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return out;
}

// Intel HEX lines of bytes at 0 with linear bases, 32 data bytes a record.
std::string Hex(const Bytes& bytes) {
  std::string out;
  char text[80];
  for (size_t at = 0; at < bytes.size(); at += 32) {
    if ((at & 0xFFFF) == 0) {
      const unsigned base = static_cast<unsigned>(at >> 16);
      std::snprintf(text, sizeof text, ":02000004%04X%02X\n", base,
                    (0x100 - ((6 + (base >> 8) + (base & 0xFF)) & 0xFF)) & 0xFF);
      out += text;
    }
    const size_t n = std::min<size_t>(32, bytes.size() - at);
    unsigned sum = static_cast<unsigned>(n + ((at >> 8) & 0xFF) + (at & 0xFF));
    std::snprintf(text, sizeof text, ":%02X%04X00", static_cast<unsigned>(n), static_cast<unsigned>(at & 0xFFFF));
    out += text;
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(text, sizeof text, "%02X", bytes[at + i]);
      out += text;
      sum += bytes[at + i];
    }
    std::snprintf(text, sizeof text, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    out += text;
  }
  return out + ":00000001FF\n";
}

class FpgaHostCard : public ::testing::Test {
 protected:
  void SetUp() override { qelt::HexSetConsoleOutput(false); }
  void TearDown() override {
    for (int h : m_Handles) KVRXCam_Close(h);
    qelt::HexSetConsoleOutput(true);
  }
  void Load(const std::string& entry) {
    ASSERT_EQ(m_Sim.LoadFromList(entry, {}), 1u);
    m_pCard = std::dynamic_pointer_cast<kvrxsim::SimPcieCard>(m_Sim.HostCards().front());
    ASSERT_NE(m_pCard, nullptr);
  }
  int HostHandle() {
    int h = -1;
    EXPECT_GE(QELT_OpenFibreHostDriver(&h), 0);
    if (h >= 0) m_Handles.push_back(h);
    return h;
  }
  std::wstring Write(const std::string& name, const Bytes& image) {
    const auto path = m_Dir / name;
    kvrx::test::WriteFile(path, Hex(image));
    return path.wstring();
  }

  kvrxsim::SimBus m_Sim;
  kvrx::hostcard::SimHostCardBus m_Bus{m_Sim};
  kvrx::hostcard::ScopedHostCardBus m_ScopedBus{&m_Bus};
  std::shared_ptr<kvrxsim::SimPcieCard> m_pCard;
  kvrx::test::TempDir m_Dir;
  std::vector<int> m_Handles;
};

TEST_F(FpgaHostCard, BothFlashesRoundTripThroughTheHostHandle) {
  Load("fibre:gsense4040:FHC1");
  const int h = HostHandle();
  ASSERT_GE(h, 0);
  for (uint32_t isp : {0u, 1u}) {
    SCOPED_TRACE(isp);
    const Bytes image = Pattern(0x10000 + 0x340, 70 + isp);
    auto path = Write("card" + std::to_string(isp) + ".mcs", image);
    ASSERT_EQ(QELTFPGA_Initialize(nullptr), 0);
    ASSERT_EQ(QELTFPGA_SetDeviceType(h, 0, isp), 0);
    uint8_t id[4] = {9, 9, 9, 9};
    uint32_t length = 3;
    EXPECT_EQ(QELTFPGA_GetDeviceID(h, id, &length), 0);
    const auto jedec = m_pCard->Isp(isp).JedecId();
    EXPECT_EQ(Bytes(id, id + 4), (Bytes{jedec[0], jedec[1], jedec[2], 9}));  // a buffer of 3 gets 3
    EXPECT_EQ(QELTFPGA_ProgramFile(h, path.data()), static_cast<int>(image.size()));
    EXPECT_EQ(QELTFPGA_VerifyFile(h, path.data()), static_cast<int>(image.size()));
    EXPECT_EQ(m_pCard->Isp(isp).FlashBytes(0, static_cast<uint32_t>(image.size())), image);
    Bytes back(0x200);
    EXPECT_EQ(QELTFPGA_ReadData(h, 0x10000, back.data(), 0x200), 0x200);
    EXPECT_EQ(back, Bytes(image.begin() + 0x10000, image.begin() + 0x10200));
    EXPECT_EQ(m_pCard->Isp(isp).IgnoredWrites(), 0u);
  }
  // The other flash kept its factory content where the images did not reach.
  EXPECT_NE(m_pCard->Isp(0).FlashBytes(0, 16), m_pCard->Isp(1).FlashBytes(0, 16));
}

TEST_F(FpgaHostCard, CameraFlashOfAFibreCameraAndTheCardRemovedMidProgramming) {
  Load("fibre:gsense4040:FHC2");
  const int camera = kvrx::test::OpenOnlyCamera();
  ASSERT_GE(camera, 0);
  m_Handles.push_back(camera);
  // The camera's own flash behind its SPI bridge, through the card's mailbox.
  const Bytes image = Pattern(0x900, 81);
  auto path = Write("camera.mcs", image);
  ASSERT_EQ(QELTFPGA_Initialize(nullptr), 0);
  ASSERT_EQ(QELTFPGA_SetDeviceType(camera, 0x01004040, 2), 0);
  EXPECT_EQ(QELTFPGA_ProgramFile(camera, path.data()), static_cast<int>(image.size()));
  EXPECT_EQ(QELTFPGA_VerifyFile(camera, path.data()), static_cast<int>(image.size()));
  // A mailbox reply lost on the card fails the read it belongs to; the next one reads the bytes.
  uint8_t buffer[16] = {};
  m_pCard->FailRequests(kvrx::hostcard::kRequestGetResponse, 21);
  EXPECT_EQ(QELTFPGA_ReadData(camera, 0, buffer, 16), -1);
  EXPECT_EQ(QELTFPGA_ReadData(camera, 0, buffer, 16), 16);
  EXPECT_EQ(Bytes(buffer, buffer + 16), Bytes(image.begin(), image.begin() + 16));
  // The card's flash through the camera's handle, then the card gone part way.
  ASSERT_EQ(QELTFPGA_SetDeviceType(camera, 0, 0), 0);
  const Bytes big = Pattern(0x8000, 82);
  auto bigPath = Write("card.mcs", big);
  m_pCard->RemoveAfterRequests(200);
  EXPECT_EQ(QELTFPGA_ProgramFile(camera, bigPath.data()), -1);
  EXPECT_EQ(QELTFPGA_VerifyFile(camera, bigPath.data()), -1);
}

// The handle of the card alone has no camera to talk to: raw commands and the
// controller registers fail like every other camera operation, whether a
// camera sits on the card or not, while the card's own requests still work.
TEST_F(FpgaHostCard, CameraCommandsFailOnTheHandleOfTheCardAlone) {
  for (const char* entry : {"fibre:gsense400,camera=none", "fibre:gsense4040:FHC4"}) {
    SCOPED_TRACE(entry);
    kvrx::VirtualClock clock;
    kvrx::ScopedClock useClock{clock};
    kvrxsim::SimBus sim;
    ASSERT_EQ(sim.LoadFromList(entry, {}), 1u);
    kvrx::hostcard::SimHostCardBus bus{sim};
    kvrx::hostcard::ScopedHostCardBus useBus{&bus};
    const int h = HostHandle();
    ASSERT_GE(h, 0);
    uint8_t packet[4] = {0x63, 0x00, 0x10, 0x01};
    EXPECT_EQ(KVRXCmd_SendRaw(h, packet, sizeof packet), -1);
    EXPECT_EQ(QELT_Write8051Register8(h, 0x10, 0x01), -1);
    EXPECT_EQ(QELT_Write8051Register32(h, 0x10, 0x01020304), -1);
    uint8_t reply[16] = {};
    uint32_t uiLength = sizeof reply;
    EXPECT_EQ(KVRXCmd_SendRecvRaw(h, packet, sizeof packet, reply, &uiLength), -1);
    uint32_t uiValue = 0;
    EXPECT_EQ(KVRXCmd_ReadReg(h, 0x00, &uiValue), -1);
    EXPECT_EQ(QELTPCIE_GetHostDriverVersion(h, &uiValue), 0);
    EXPECT_EQ(uiValue, 0x2000302u);
    KVRXCam_Close(h);
    m_Handles.clear();
  }
}

TEST_F(FpgaHostCard, EachCardsFlashIsProgrammedThroughItsOwnCamera) {
  ASSERT_EQ(m_Sim.LoadFromList("fibre:gsense4040:FHC4,card=0;fibre:gsense400:FHC5,card=1", {}), 2u);
  const auto cards = m_Sim.HostCards();
  ASSERT_EQ(cards.size(), 2u);
  int handles[2] = {-1, -1};
  const wchar_t* serials[2] = {L"FHC4", L"FHC5"};
  for (int i = 0; i < 2; ++i) {
    device_info_t info{};
    ASSERT_TRUE(kvrx::test::FindCamera(serials[i], &info));
    ASSERT_GE(KVRXCam_Open(&info, &handles[i]), 0);
    m_Handles.push_back(handles[i]);
  }
  // The camera on card 0 first: the second card's camera opens beside it.
  std::shared_ptr<kvrxsim::SimPcieCard> pCards[2];
  for (int i = 0; i < 2; ++i) {
    device_info_t info{};
    ASSERT_EQ(KVRXCam_GetDeviceInfo(handles[i], &info), 0);
    for (const auto& card : cards) {
      if (kvrx::Utf8ToWide(card->Path()) == info.cDevicePath) {
        pCards[i] = std::dynamic_pointer_cast<kvrxsim::SimPcieCard>(card);
      }
    }
    ASSERT_NE(pCards[i], nullptr);
  }
  ASSERT_NE(pCards[0], pCards[1]);
  const Bytes images[2] = {Pattern(0x340, 91), Pattern(0x340, 92)};
  ASSERT_EQ(QELTFPGA_Initialize(nullptr), 0);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto path = Write("card" + std::to_string(i) + "-own.mcs", images[i]);
    ASSERT_EQ(QELTFPGA_SetDeviceType(handles[i], 0, 0), 0);
    EXPECT_EQ(QELTFPGA_ProgramFile(handles[i], path.data()), static_cast<int>(images[i].size()));
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto path = Write("card" + std::to_string(i) + "-own.mcs", images[i]);
    EXPECT_EQ(QELTFPGA_VerifyFile(handles[i], path.data()), static_cast<int>(images[i].size()));
    Bytes back(0x40);
    EXPECT_EQ(QELTFPGA_ReadData(handles[i], 0x100, back.data(), 0x40), 0x40);
    EXPECT_EQ(back, Bytes(images[i].begin() + 0x100, images[i].begin() + 0x140));
    EXPECT_EQ(pCards[i]->Isp(0).FlashBytes(0, 0x340), images[i]);
  }
}

// Every word has a value of its own, so a word taken from the wrong place of
// the block (or the wrong register) shows.
TEST_F(FpgaHostCard, DriverInfoWordsInTheirOrder) {
  Load(
      "fibre:gsense4040:FHC3,drvid=0x514F5231,drvver=0x2000417,fpgaid=0x514F5202,hostfpga=0x2040155,"
      "hostver2=0x00C0FFEE");
  const int host = HostHandle();
  ASSERT_GE(host, 0);
  const int camera = kvrx::test::OpenOnlyCamera();
  ASSERT_GE(camera, 0);
  m_Handles.push_back(camera);
  // Words 1, 4 and 5 of the block, 0, register 0x1004, then words 7, 8 and 9 as the card sent them.
  const std::vector<uint32_t> expected = {0x2000417, 0x514F5202, 0x2040155, 0, 0x00C0FFEE, 2, 0x00400000, 0x5A5A0001};
  for (int h : {host, camera}) {
    SCOPED_TRACE(h);
    std::vector<uint32_t> w(8, 0xDEADBEEF);
    ASSERT_EQ(QELTPCIE_GetHostDriverInfo(h, &w[0], &w[1], &w[2], &w[3], &w[4], &w[5], &w[6], &w[7]), 0);
    EXPECT_EQ(w, expected);
  }
  std::vector<uint32_t> w(8, 7);
  for (size_t missing = 0; missing < 8; ++missing) {
    uint32_t* p[8];
    for (size_t i = 0; i < 8; ++i) p[i] = i == missing ? nullptr : &w[i];
    EXPECT_EQ(QELTPCIE_GetHostDriverInfo(host, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]), -1);
  }
  EXPECT_EQ(QELTPCIE_GetHostDriverInfo(-1, &w[0], &w[1], &w[2], &w[3], &w[4], &w[5], &w[6], &w[7]), -1);
  // A failed read of register 0x1004 fails the entry and leaves every output as it was.
  m_pCard->FailRequests(kvrx::hostcard::kRequestReadRegister, 31);
  EXPECT_NE(QELTPCIE_GetHostDriverInfo(host, &w[0], &w[1], &w[2], &w[3], &w[4], &w[5], &w[6], &w[7]), 0);
  EXPECT_EQ(w, std::vector<uint32_t>(8, 7));
}

}  // namespace
