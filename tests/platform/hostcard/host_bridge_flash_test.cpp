// The card's SPI flashes through the host bridge's ISP-engine client: the
// packing of commands into the engine's words, page and address bounds, the
// bytes each answer is taken from, and a busy flash or stuck engine reported.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "Clock.h"
#include "FakeHostCard.h"
#include "hostbridge/Chostbridge.h"

namespace {

using namespace CHOSTBRIDGE;
using kvrx::test::FakeHostCard;
using kvrx::test::FakeHostCardBus;

class HostBridgeFlash : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.SetRealSleepPause(
        std::chrono::microseconds(0));  // long polls on the virtual clock, no thread to keep pace with
    ASSERT_EQ(bridge.open(L"card:a"), 0);
  }

  kvrx::VirtualClock clock;
  kvrx::ScopedClock useClock{clock};
  FakeHostCardBus bus;
  std::shared_ptr<FakeHostCard> card = bus.Add(L"card:a");
  kvrx::hostcard::ScopedHostCardBus useBus{&bus};
  Chostbridge bridge;

  std::vector<uint32_t> Written(uint32_t uiAddress) {
    std::vector<uint32_t> values;
    for (const auto& a : card->Writes(uiAddress)) values.push_back(a.uiValue);
    return values;
  }
  static std::vector<uint8_t> Pattern(size_t n, uint8_t uiSeed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(uiSeed + 7 * i);
    return bytes;
  }
};

TEST_F(HostBridgeFlash, PageAndAddressBounds) {
  const struct {
    uint32_t uiAddress;
    uint32_t uiLength;
    int iResult;
  } cases[] = {
      {0x10000, 256, 0},  {0x100FF, 1, 0},  {0x100FF, 2, -1},   {0x10000, 257, -1},  {0x10001, 256, -1},
      {0xFFFF00, 256, 0}, {0xFFFFFF, 1, 0}, {0x1000000, 1, -4}, {0xFFFFFFFF, 2, -4}, {0x10080, 0, 0},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> data(300, 0x3C);
    const size_t uiBefore = card->AccessCount();
    EXPECT_EQ(bridge.ispProgramBytes(c.uiAddress, data.data(), c.uiLength), c.iResult)
        << std::hex << c.uiAddress << " " << c.uiLength;
    if (c.iResult != 0) {
      EXPECT_EQ(card->AccessCount(), uiBefore) << "refused before any access";
    }
  }
  std::vector<uint8_t> buffer(300);
  EXPECT_EQ(bridge.ispReadBytes(0, buffer.data(), 300), -1);  // 300 + 3 exceeds the 266-byte command
  EXPECT_EQ(bridge.ispReadBytes(0xFFFFF0, buffer.data(), 17), -4);
  EXPECT_EQ(bridge.ispReadBytes(0xFFFFF0, buffer.data(), 16), 0);
  EXPECT_EQ(bridge.ispEraseSector(256), -4);  // would erase sector 0
  EXPECT_EQ(bridge.ispEraseSector(0x1FF), -4);
  EXPECT_EQ(card->Flash(0)[0x100], 0xFF);
}

TEST_F(HostBridgeFlash, FiveByteProgramIsPaddedWithErasedBytes) {
  const uint8_t data[5] = {0x10, 0x20, 0x30, 0x40, 0x50};
  card->accesses.clear();
  ASSERT_EQ(bridge.ispProgramBytes(0x123456, data, 5), 0);
  // Write enable, the program, then the ready wait's flag reads and write disable.
  const std::vector<uint32_t> tx = Written(0xE4);
  ASSERT_GE(tx.size(), 4u);
  EXPECT_EQ(tx[0], 0x06000000u);
  EXPECT_EQ(tx[1], 0x02123456u);
  EXPECT_EQ(tx[2], 0x10203040u);
  EXPECT_EQ(tx[3], 0x50FFFFFFu);  // 12 bytes: opcode, address, data and three 0xFF
  EXPECT_EQ(tx.back(), 0x04000000u);
  const std::vector<uint32_t> control = Written(0xE0);
  EXPECT_EQ(control[0], 1u);
  EXPECT_EQ(control[1], 0x103u);  // write enable clocks one byte
  EXPECT_EQ(control[2], 0u);
  EXPECT_EQ(control[3], 1u);
  EXPECT_EQ(control[4], 0xC03u);

  // The padding leaves the following bytes as they are, so they can still be programmed.
  const uint8_t more[3] = {0x61, 0x62, 0x63};
  ASSERT_EQ(bridge.ispProgramBytes(0x12345B, more, 3), 0);
  std::vector<uint8_t> back(8);
  ASSERT_EQ(bridge.ispReadBytes(0x123456, back.data(), 8), 0);
  EXPECT_EQ(back, (std::vector<uint8_t>{0x10, 0x20, 0x30, 0x40, 0x50, 0x61, 0x62, 0x63}));
}

TEST_F(HostBridgeFlash, EraseProgramReadRoundTripOnBothFlashes) {
  for (uint32_t uiDevice : {0u, 1u}) {
    std::lock_guard<std::recursive_mutex> lock(bridge.ispLock());
    ASSERT_EQ(bridge.setISPDevice(uiDevice), 0);
    EXPECT_EQ(bridge.getISPBase(), uiDevice == 0 ? 0u : 0x1000u);
    ASSERT_EQ(bridge.ispEraseSector(0x12), 0);
    const std::vector<uint8_t> page = Pattern(256, static_cast<uint8_t>(uiDevice + 1));
    ASSERT_EQ(bridge.ispProgramBytes(0x120100, page.data(), 256), 0);
    ASSERT_EQ(bridge.ispProgramBytes(0x120200, page.data(), 7), 0);
    // 263 bytes: two transactions, the first for all 263 (266 command bytes), the second for 7.
    card->accesses.clear();
    std::vector<uint8_t> back(263);
    ASSERT_EQ(bridge.ispReadBytes(0x120100, back.data(), 263), 0);
    const uint32_t uiBase = uiDevice == 0 ? 0 : 0x1000;
    const std::vector<uint32_t> starts = [&] {
      std::vector<uint32_t> v;
      for (uint32_t c : Written(uiBase + 0xE0)) {
        if ((c & 0xFF) == 3) v.push_back(c);
      }
      return v;
    }();
    EXPECT_EQ(starts, (std::vector<uint32_t>{(268u << 8) | 3, (12u << 8) | 3}));
    EXPECT_TRUE(std::equal(page.begin(), page.end(), back.begin()));
    EXPECT_TRUE(std::equal(page.begin(), page.begin() + 7, back.begin() + 256));
  }
  // The flashes are apart, and an erase sets a whole sector to 0xFF.
  EXPECT_EQ(card->Flash(0)[0x120100], Pattern(1, 1)[0]);
  EXPECT_EQ(card->Flash(1)[0x120100], Pattern(1, 2)[0]);
  EXPECT_EQ(bridge.setISPDevice(2), 0);  // keeps device 1
  EXPECT_EQ(bridge.getISPBase(), 0x1000u);
  ASSERT_EQ(bridge.ispEraseSector(0x12), 0);
  EXPECT_EQ(card->Flash(1)[0x120100], 0xFF);
  EXPECT_EQ(card->Flash(0)[0x120100], Pattern(1, 1)[0]);
}

TEST_F(HostBridgeFlash, AnswersComeFromTheirBytes) {
  uint8_t id[3] = {};
  ASSERT_EQ(bridge.ispGetDeviceID(id), 0);
  EXPECT_EQ(id[0], 0x20);
  EXPECT_EQ(id[1], 0xBA);
  EXPECT_EQ(id[2], 0x19);
  uint8_t status = 0xEE;
  ASSERT_EQ(bridge.ispSetWriteEnable(true), 0);
  ASSERT_EQ(bridge.ispGetStatus(&status), 0);
  EXPECT_EQ(status, 0x02);  // write enable latch, from the fourth byte
  ASSERT_EQ(bridge.ispSetWriteEnable(false), 0);
  ASSERT_EQ(bridge.ispGetStatus(&status), 0);
  EXPECT_EQ(status, 0x00);
  uint8_t flags = 0;
  ASSERT_EQ(bridge.ispGetFlagStatus(&flags), 0);
  EXPECT_EQ(flags, 0x80);
  ASSERT_EQ(bridge.ispClearFlagStatus(), 0);
  // The status read clocks the opcode, five zero bytes and two of fill: 8 bytes.
  card->accesses.clear();
  ASSERT_EQ(bridge.ispGetStatus(&status), 0);
  EXPECT_EQ(Written(0xE4), (std::vector<uint32_t>{0x05000000, 0x00000000}));
  EXPECT_EQ(Written(0xE0), (std::vector<uint32_t>{1, 0x803, 0}));

  card->accesses.clear();
  uint32_t uiControl = 0;
  ASSERT_EQ(bridge.ispReset(), 0);
  EXPECT_EQ(Written(0xE0), (std::vector<uint32_t>{4, 0}));
  ASSERT_EQ(bridge.ispWriteControl(0x1234), 0);
  ASSERT_EQ(bridge.ispReadControl(&uiControl), 0);
  EXPECT_EQ(uiControl, 0x1234u);
}

TEST_F(HostBridgeFlash, BusyFlashAndStuckEngineAreFailures) {
  // A flash that turns ready after a few polls: success.
  card->uiFlashBusyPolls = 3;
  const std::vector<uint8_t> data = Pattern(16, 9);
  ASSERT_EQ(bridge.ispProgramBytes(0x2000, data.data(), 16), 0);
  ASSERT_EQ(bridge.ispEraseSector(0), 0);

  // Stuck busy: -7 once its wait has passed (10,000 ms for a program, 3,000 for an erase),
  // and the write enable is still taken back.
  card->bFlashStuckBusy = true;
  uint64_t uiStart = clock.NowMs();
  card->accesses.clear();
  EXPECT_EQ(bridge.ispProgramBytes(0x2000, data.data(), 16), HB_TIMEOUT);
  EXPECT_GE(clock.NowMs() - uiStart, 10000u);
  EXPECT_EQ(Written(0xE4).back(), 0x04000000u);
  uiStart = clock.NowMs();
  card->accesses.clear();
  EXPECT_EQ(bridge.ispEraseSector(1), HB_TIMEOUT);
  EXPECT_GE(clock.NowMs() - uiStart, 3000u);
  EXPECT_LT(clock.NowMs() - uiStart, 10000u);
  EXPECT_EQ(Written(0xE4).back(), 0x04000000u);
  EXPECT_EQ(bridge.ispWaitReady(50), 0);
  card->bFlashStuckBusy = false;

  // An engine that never completes: each transaction fails after 10,000 ms; the
  // erase reports that failure, not its closing write disable.
  card->bEngineStuck = true;
  EXPECT_EQ(bridge.ispEraseSector(2), -1);
  EXPECT_EQ(bridge.ispProgramBytes(0x2000, data.data(), 16), -1);
  uint8_t id[3];
  EXPECT_EQ(bridge.ispGetDeviceID(id), -1);
  card->bEngineStuck = false;

  // A register request failing with a system code: that code, with the engine disabled after it.
  card->uiFailRequest = kvrx::hostcard::kRequestWriteRegister;
  card->uiFailCode = 5;
  EXPECT_EQ(bridge.ispEraseSector(3), 5);
  std::vector<uint8_t> back(16);
  ASSERT_EQ(bridge.ispReadBytes(0x2000, back.data(), 16), 0);
  EXPECT_EQ(back, data);  // the failed program wrote nothing
}

// Two threads, each selecting its own flash and reading it under the ISP
// lock, always read their own flash.
TEST_F(HostBridgeFlash, SelectionAndOperationHoldTheIspLock) {
  card->Flash(0)[0xFF0000] = 0xA0;
  card->Flash(1)[0xFF0000] = 0xB1;
  std::atomic<int> iWrong{0};
  auto reader = [&](uint32_t uiDevice, uint8_t uiExpected) {
    for (int i = 0; i < 200; ++i) {
      std::lock_guard<std::recursive_mutex> lock(bridge.ispLock());
      bridge.setISPDevice(uiDevice);
      uint8_t b = 0;
      if (bridge.ispReadBytes(0xFF0000, &b, 1) != 0 || b != uiExpected) ++iWrong;
    }
  };
  std::thread a(reader, 0u, uint8_t{0xA0});
  std::thread b(reader, 1u, uint8_t{0xB1});
  a.join();
  b.join();
  EXPECT_EQ(iWrong.load(), 0);
}

}  // namespace
