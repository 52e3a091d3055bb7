// The host-card layer and the host bridge against the simulated PCIe host card
// (the KVRX_SIMULATION fibre entries): cards on the bus, opens, the identity
// table, the card's versions and resets, its flashes, DMA and the card's faults.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "Clock.h"
#include "hostbridge/Chostbridge.h"
#include "hostcard/IHostCardBus.h"
#include "hostcard/SimHostCardBus.h"
#include "kvrxsim/SimBus.h"
#include "kvrxsim/SimPcieCard.h"

namespace {

using namespace CHOSTBRIDGE;
using namespace kvrx::hostcard;

constexpr const wchar_t* kCard0 = L"sim:hostcard:0";
constexpr const wchar_t* kCard1 = L"sim:hostcard:1";

class SimHostCard : public ::testing::Test {
 protected:
  void Load(const std::string& list) {
    std::vector<std::string> lines;
    simBus.SetLogHook([&](const std::string& line) { lines.push_back(line); });
    ASSERT_GT(simBus.LoadFromList(list, {}), 0u);
    ASSERT_TRUE(lines.empty()) << lines.front();
  }
  std::shared_ptr<kvrxsim::SimPcieCard> Card(size_t i) {
    const auto cards = simBus.HostCards();
    return i < cards.size() ? std::dynamic_pointer_cast<kvrxsim::SimPcieCard>(cards[i]) : nullptr;
  }
  void SetUp() override { clock.SetRealSleepPause(std::chrono::microseconds(0)); }

  kvrx::VirtualClock clock;
  kvrx::ScopedClock useClock{clock};
  kvrxsim::SimBus simBus;
  SimHostCardBus bus{simBus};
  ScopedHostCardBus useBus{&bus};
};

TEST_F(SimHostCard, LayerListsOpensAndRequestsCards) {
  Load("fibre:gsense400:F1;fibre:gsense4040:F2,card=1;usb:gsense400:U1");
  std::vector<std::wstring> paths;
  ASSERT_EQ(bus.Enumerate(&paths), kHostCardOk);
  EXPECT_EQ(paths, (std::vector<std::wstring>{kCard0, kCard1}));

  std::unique_ptr<IHostCardDevice> device;
  EXPECT_EQ(bus.Open(L"sim:hostcard:7", &device), kHostCardErrNotFound);
  EXPECT_EQ(device, nullptr);
  ASSERT_EQ(bus.Open(kCard0, &device), kHostCardOk);
  EXPECT_EQ(Card(0)->OpenCount(), 1u);

  uint8_t info[40] = {};
  uint32_t uiReturned = 0;
  ASSERT_EQ(device->Request(kRequestGetDriverInfo, nullptr, 0, info, 40, &uiReturned, 1000), kHostCardOk);
  EXPECT_EQ(uiReturned, 40u);
  EXPECT_EQ(info[0] | (info[1] << 8) | (info[2] << 16) | (uint32_t{info[3]} << 24), 0x514F5231u);

  // A positive code the card's driver reports passes as it is.
  Card(0)->FailRequests(kRequestReadRegister, 1117);
  const uint32_t uiAddress = 0x20;
  uint32_t uiValue = 0;
  EXPECT_EQ(device->Request(kRequestReadRegister, &uiAddress, 4, &uiValue, 4, &uiReturned, 1000), 1117);

  // A DMA read whose time runs out: the layer's own code, with the bytes that came (none).
  uint8_t buffer[64];
  Card(0)->StallDma(true);
  EXPECT_EQ(device->Request(kRequestDmaRead, nullptr, 0, buffer, 64, &uiReturned, 200), kHostCardErrDmaTimeout);
  EXPECT_EQ(uiReturned, 0u);
  // Cancelling ends a read that waits without limit.
  std::atomic<int> iResult{1};
  std::thread reader([&] { iResult = device->Request(kRequestDmaRead, nullptr, 0, buffer, 64, &uiReturned, 0); });
  while (iResult == 1) {
    device->CancelRequests();
    std::this_thread::yield();
  }
  reader.join();
  EXPECT_EQ(iResult.load(), kHostCardErrCancelled);
  device.reset();
  EXPECT_EQ(Card(0)->OpenCount(), 0u);

  Card(1)->RefuseOpens(true);
  EXPECT_EQ(bus.Open(kCard1, &device), kHostCardErrBusy);
  Card(1)->RefuseOpens(false);
  ASSERT_EQ(bus.Open(kCard1, &device), kHostCardOk);
  Card(1)->Remove();
  EXPECT_EQ(device->Request(kRequestReadRegister, &uiAddress, 4, &uiValue, 4, &uiReturned, 1000), kHostCardErrNoDevice);
  device.reset();
  EXPECT_EQ(bus.Open(kCard1, &device), kHostCardErrNotFound);
}

TEST_F(SimHostCard, BridgeIdentityTableAgainstTheCard) {
  const struct {
    const char* pOptions;
    int iResult;
  } cases[] = {
      {"", 0},
      {",fpgaid=0x514F5203", -202},
      {",fpgaid=0x514F5203,drvid=0x1", -202},
      {",hostfpga=0x104FF", -203},
      {",hostfpga=0x10500", -203},
      {",hostfpga=0x1040000", -203},
      {",hostfpga=0x104FFFF", -203},
      {",hostfpga=0x1050000", 0},
      {",hostfpga=0x2040107", 0},
      {",drvid=0x514F5230", -200},
      {",drvver=0x1FFFFFF", -201},
      {",drvver=0x2010000", -201},
      {",drvver=0x200FFFF", 0},
  };
  for (const auto& c : cases) {
    simBus.Clear();
    Load(std::string("fibre:gsense400:F1") + c.pOptions);
    Chostbridge bridge;
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(bridge.open(kCard0), c.iResult) << c.pOptions;
      EXPECT_EQ(Card(0)->OpenCount(), c.iResult == 0 ? 1u : 0u) << c.pOptions;
      EXPECT_EQ(bridge.getOpenCount(), c.iResult == 0 ? 1u : 0u);
      if (c.iResult == 0) bridge.close();
    }
  }
}

TEST_F(SimHostCard, BridgeOpenCountSecondCardAndRemoval) {
  Load("fibre:gsense400:F1;fibre:gsense4040:F2;fibre:gsense400:F3,card=1");
  const auto pCard1 = Card(1);
  Chostbridge bridge;
  EXPECT_EQ(bridge.open(L"sim:hostcard:9"), HB_NO_INTERFACE);
  ASSERT_EQ(bridge.open(kCard0), 0);
  ASSERT_EQ(bridge.open(kCard0), 0);
  EXPECT_EQ(Card(0)->OpenCount(), 1u);
  EXPECT_EQ(bridge.open(kCard1), HB_ALREADY_OPEN);
  EXPECT_EQ(pCard1->OpenCount(), 0u);
  EXPECT_EQ(bridge.getOpenCount(), 2u);

  // The card's versions and status as the card has them.
  uint32_t uiFpga = 0, uiSecond = 0, uiStatus0 = 0, uiStatus1 = 0;
  bridge.getVersions(&uiFpga, &uiSecond);
  EXPECT_EQ(uiFpga, Card(0)->FpgaVersion());
  EXPECT_EQ(uiSecond, Card(0)->PeekRegister(0x1004));
  ASSERT_EQ(bridge.getHostStatus(&uiStatus0, &uiStatus1), 0);
  EXPECT_EQ(uiStatus1 & 0x3F3Fu, 0x3F3Fu);  // both cameras present with their lanes up
  uint32_t uiRegister = 0;
  EXPECT_TRUE(bridge.getLanesUp(0x100, &uiRegister));
  EXPECT_TRUE(bridge.getLanesUp(0x1, &uiRegister));
  ASSERT_EQ(bridge.setActiveChannel(false), 0);
  EXPECT_EQ(Card(0)->ActiveChannel(), kvrxsim::FibreChannel::Bottom);
  EXPECT_EQ(bridge.getActiveChannel(), 0);
  ASSERT_EQ(bridge.setActiveChannel(true), 0);
  EXPECT_EQ(Card(0)->ActiveChannel(), kvrxsim::FibreChannel::Top);

  // The QSFP reset waits for the card's ready bits.
  EXPECT_EQ(bridge.resetQSFP(false, true, false, 0), 0);
  EXPECT_EQ(bridge.resetQSFP(false, false, true, 0), 0);

  // The card goes away during a register read: a failure, and so is every open after.
  Card(0)->RemoveAfterRequests(1);
  uint32_t uiValue = 0;
  EXPECT_EQ(bridge.readRegister(0x20, &uiValue, 1), HB_NO_INTERFACE);
  EXPECT_EQ(bridge.readRegisterValue(0x1004), 0u);
  // Its users still hold it, but no new one is counted on a card that is gone.
  EXPECT_EQ(bridge.open(kCard0), HB_NO_INTERFACE);
  EXPECT_EQ(bridge.getOpenCount(), 2u);
  bridge.close();
  bridge.close();
  EXPECT_FALSE(bridge.isOpen());
  EXPECT_EQ(bridge.open(kCard0), HB_NO_INTERFACE);
  // The other card is still there.
  ASSERT_EQ(bridge.open(kCard1), 0);
  EXPECT_EQ(pCard1->OpenCount(), 1u);
}

// The edge cases of the card's access and its flashes, against the simulated card.
TEST_F(SimHostCard, EdgeCasesAgainstTheCard) {
  Load("fibre:gsense400:F1");
  Chostbridge bridge;
  EXPECT_EQ(bridge.open(L"sim:hostcard:3"), HB_NO_INTERFACE);
  ASSERT_EQ(bridge.open(kCard0), 0);
  ASSERT_EQ(bridge.open(kCard0), 0);
  EXPECT_EQ(Card(0)->OpenCount(), 1u);

  std::vector<uint32_t> words(2049, 0);
  uint8_t data[300] = {};
  const struct {
    const char* pWhat;
    int iResult;
    int iExpected;
  } cases[] = {
      {"read 64 words", bridge.readRegister(0x100, words.data(), 64), 0},
      {"read 65 words", bridge.readRegister(0x100, words.data(), 65), HB_INVALID_LENGTH},
      {"traffic delay 656", bridge.startTrafficGenFibre(true, 1, 1, 656, 0, false), HB_INVALID_PARAM4},
      {"program 256 at 0x10000", bridge.ispProgramBytes(0x10000, data, 256), 0},
      {"program 1 at 0x100FF", bridge.ispProgramBytes(0x100FF, data, 1), 0},
      {"program 2 at 0x100FF", bridge.ispProgramBytes(0x100FF, data, 2), -1},
      {"program 257", bridge.ispProgramBytes(0x20000, data, 257), -1},
      {"program beyond the flash", bridge.ispProgramBytes(0xFFFFFF, data, 2), HB_INVALID_ADDRESS},
      {"read 300", bridge.ispReadBytes(0, data, 300), -1},
      {"read 263", bridge.ispReadBytes(0xFF0000, data, 263), 0},
      {"erase sector 256", bridge.ispEraseSector(256), HB_INVALID_ADDRESS},
      {"select device 2", bridge.setISPDevice(2), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.iResult, c.iExpected) << c.pWhat;
  EXPECT_EQ(bridge.getISPBase(), 0u);
  EXPECT_EQ(bridge.sendMessage(words.data(), 2049), HB_INVALID_LENGTH);
  // 2,048 words are taken (the card drops a message whose length word claims more than it carries).
  words[0] = 0x00001FFC;
  EXPECT_EQ(bridge.sendMessage(words.data(), 2048), 0);
  ASSERT_EQ(bridge.startTrafficGenFibre(true, 1, 1, 655, 0, false), 0);
  EXPECT_EQ(Card(0)->PeekRegister(0xBC), 655u * 0x640000u);
  EXPECT_STREQ(GetErrorText(-113), "Data transfer parameters are not defined");

  bridge.close();
  EXPECT_EQ(Card(0)->OpenCount(), 1u);
  bridge.close();
  EXPECT_EQ(Card(0)->OpenCount(), 0u);
}

TEST_F(SimHostCard, BridgeQsfpStuckAndPositiveCodes) {
  Load("fibre:gsense400:F1,qsfp=stuck");
  Chostbridge bridge;
  ASSERT_EQ(bridge.open(kCard0), 0);
  const uint64_t uiStart = clock.NowMs();
  EXPECT_EQ(bridge.resetQSFP(true, false, false, 0), HB_TIMEOUT);
  EXPECT_GE(clock.NowMs() - uiStart, 5000u);

  Card(0)->FailRequests(kRequestWriteRegister, 1167);
  EXPECT_EQ(bridge.writeRegisterValue(0xA0, 1), 1167);
  EXPECT_EQ(Chostbridge::getLastError(), 1167);
  EXPECT_STREQ(GetErrorText(-1), "ERROR(1167)");
  Card(0)->FailRequests(kRequestSendMessage, EIO);
  const uint32_t message[2] = {2, 0x02150000};
  EXPECT_EQ(bridge.sendMessage(message, 2), EIO);
}

TEST_F(SimHostCard, BridgeDmaAgainstTheCard) {
  Load("fibre:gsense400:F1");
  Chostbridge bridge;
  ASSERT_EQ(bridge.open(kCard0), 0);
  std::vector<uint8_t> buffer(4096);
  uint32_t uiCount = 99;
  // Nothing arrives: the piece's time runs out, which is no failure.
  const uint64_t uiStart = clock.NowMs();
  ASSERT_EQ(bridge.dmaRead(buffer.data(), 4096, &uiCount, 2000), 0);
  EXPECT_EQ(uiCount, 0u);
  EXPECT_EQ(Chostbridge::getLastError(), HB_DMA_TIMEOUT);
  EXPECT_GE(clock.NowMs() - uiStart, 2000u);
  EXPECT_EQ(bridge.dmaBytesWaiting(true), 0u);

  // A read waiting without limit ends when the card's last user closes it,
  // while the card's registers stay usable. (A close that comes before the
  // read has begun leaves it nothing to end: it fails as not open, and the
  // round is tried again.)
  int iResult = HB_NOT_OPEN;
  for (int round = 0; round < 50 && iResult == HB_NOT_OPEN; ++round) {
    if (!bridge.isOpen()) {
      ASSERT_EQ(bridge.open(kCard0), 0);
    }
    std::thread reader([&] {
      uint32_t uiGot = 0;
      iResult = bridge.dmaRead(buffer.data(), 4096, &uiGot, 0);
    });
    for (int i = 0; i < 20; ++i) EXPECT_EQ(bridge.writeRegisterValue(0xA0, static_cast<uint32_t>(i)), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bridge.close();
    reader.join();
  }
  EXPECT_EQ(iResult, HB_DMA_FAILED);
  EXPECT_EQ(Card(0)->OpenCount(), 0u);
}

// The card's traffic generator makes the frames; a split DMA delivers each
// piece short, and the pieces the DMA status counts add up to whole frames.
TEST_F(SimHostCard, SplitDmaPiecesAddUpToTheFrames) {
  Load("fibre:gsense400:F1");
  Chostbridge bridge;
  ASSERT_EQ(bridge.open(kCard0), 0);
  ASSERT_EQ(bridge.writeRegisterValue(0x60, 64), 0);               // line bytes
  ASSERT_EQ(bridge.writeRegisterValue(0x64, (4u << 16) | 32), 0);  // 4 lines of 32 pixels: 256 bytes
  ASSERT_EQ(bridge.startTrafficGenFibre(true, 1, 2, 0, 0x100, false), 0);
  Card(0)->SplitDma(100);
  std::vector<uint8_t> frames(512, 0xEE);
  uint32_t uiDone = 0;
  int iPieces = 0;
  while (uiDone < frames.size() && iPieces < 20) {
    uint32_t uiGot = 0;
    ASSERT_EQ(bridge.dmaRead(frames.data() + uiDone, static_cast<uint32_t>(frames.size()) - uiDone, &uiGot, 2000), 0);
    EXPECT_LE(uiGot, 100u);
    uiDone += uiGot;
    ++iPieces;
  }
  ASSERT_EQ(uiDone, 512u);
  EXPECT_EQ(iPieces, 6);
  for (uint32_t i = 0; i < 256; i += 2) {
    ASSERT_EQ(frames[i] | (frames[i + 1] << 8), 0x100 + i / 2) << i;
    ASSERT_EQ(frames[256 + i] | (frames[257 + i] << 8), 0x101 + i / 2) << i;
  }
}

TEST_F(SimHostCard, BridgeFlashesOnTheCard) {
  Load("fibre:gsense400:F1");
  Chostbridge bridge;
  ASSERT_EQ(bridge.open(kCard0), 0);
  std::lock_guard<std::recursive_mutex> lock(bridge.ispLock());
  std::vector<uint8_t> ids[2];
  std::vector<uint8_t> texts[2];
  for (uint32_t uiDevice : {0u, 1u}) {
    ASSERT_EQ(bridge.setISPDevice(uiDevice), 0);
    uint8_t id[3] = {};
    ASSERT_EQ(bridge.ispGetDeviceID(id), 0);
    ids[uiDevice].assign(id, id + 3);
    EXPECT_EQ(id[0], 0x20);  // manufacturer
    EXPECT_EQ(id[2], 0x18);  // 2^24 bytes
    // The identification text each flash holds at 0xFF0000.
    uint8_t text[32] = {};
    ASSERT_EQ(bridge.ispReadBytes(0xFF0000, text, 32), 0);
    texts[uiDevice].assign(text, text + 32);
    EXPECT_NE(text[0], 0x00);
    EXPECT_NE(text[0], 0xFF);

    ASSERT_EQ(bridge.ispEraseSector(0x40), 0);
    const uint8_t data[5] = {0x11, 0x22, 0x33, 0x44, uint8_t(0x55 + uiDevice)};
    ASSERT_EQ(bridge.ispProgramBytes(0x400010, data, 5), 0);
    // The three bytes of fill after the data are clocked into the page too,
    // and leave it erased.
    uint8_t back[8] = {};
    ASSERT_EQ(bridge.ispReadBytes(0x400010, back, 8), 0);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 8),
              (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, uint8_t(0x55 + uiDevice), 0xFF, 0xFF, 0xFF}));
    const uint8_t more[3] = {0x66, 0x77, 0x88};
    ASSERT_EQ(bridge.ispProgramBytes(0x400015, more, 3), 0);
    ASSERT_EQ(bridge.ispReadBytes(0x400015, back, 3), 0);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 3), std::vector<uint8_t>(more, more + 3));
    uint8_t status = 0xFF;
    ASSERT_EQ(bridge.ispGetStatus(&status), 0);
    EXPECT_EQ(status & 0x03, 0);  // not busy, write enable taken back
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(texts[0], texts[1]);
}

TEST_F(SimHostCard, BridgeFlashFaults) {
  Load("fibre:gsense400:F1,flash=busy;fibre:gsense400:F2,card=1,isp=stuck");
  Chostbridge bridge;
  ASSERT_EQ(bridge.open(kCard0), 0);
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(bridge.ispProgramBytes(0x1000, data, 4), HB_TIMEOUT);
  EXPECT_EQ(bridge.ispEraseSector(1), HB_TIMEOUT);
  uint8_t status = 0;
  ASSERT_EQ(bridge.ispGetStatus(&status), 0);
  EXPECT_EQ(status & 0x02, 0);  // write enable taken back
  bridge.close();
  ASSERT_EQ(bridge.open(kCard1), 0);
  EXPECT_EQ(bridge.ispEraseSector(1), -1);
  EXPECT_EQ(bridge.ispGetStatus(&status), -1);
}

}  // namespace
