// The simulated PCIe host card through its driver's requests: cards on the
// bus, the open, the driver information block, the registers and the mailbox
// to the camera on the active channel.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "HostCardUtil.h"

namespace {

using namespace kvrxsim;
using simtest::Bytes;
using simtest::CardHost;
using simtest::LoadLE32;

class CardBusTest : public simtest::HostCardTest {};

TEST_F(CardBusTest, FibreEntriesPutCamerasOnCardsAndChannels) {
  ASSERT_EQ(Load("fibre:gsense4040:T1;usb:gsense400:U1;fibre:gsense400:B1;fibre:gsense2020:C1,card=1,channel=bottom"),
            4u);
  const auto cards = m_bus.HostCards();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0]->Path(), "sim:hostcard:0");
  EXPECT_EQ(cards[1]->Path(), "sim:hostcard:1");
  EXPECT_EQ(cards[1]->Index(), 1u);
  EXPECT_EQ(m_bus.FindHostCard("sim:hostcard:1"), cards[1]);
  EXPECT_EQ(m_bus.FindHostCard("sim:hostcard:2"), nullptr);

  auto card0 = CardAt(0);
  ASSERT_EQ(card0->Camera(FibreChannel::Top)->Core().Serial(), "T1");
  EXPECT_EQ(card0->Camera(FibreChannel::Bottom)->Core().Serial(), "B1");
  EXPECT_EQ(CardAt(1)->Camera(FibreChannel::Top), nullptr);
  EXPECT_EQ(CardAt(1)->Camera(FibreChannel::Bottom)->Core().Serial(), "C1");

  // A third camera finds no channel; a named channel that is taken is refused.
  EXPECT_EQ(m_bus.LoadFromList("fibre:gsense400:X1;fibre:gsense400:X2,card=1,channel=bottom", {}), 0u);
  ASSERT_EQ(m_log.size(), 2u);
  EXPECT_NE(m_log[0].find("no free channel"), std::string::npos) << m_log[0];
  EXPECT_NE(m_log[1].find("BOTTOM channel of host card 1 is taken"), std::string::npos) << m_log[1];
  m_log.clear();

  // A camera unplugged leaves its channel; the card stays while an entry of it does.
  const auto top = card0->Camera(FibreChannel::Top);
  EXPECT_TRUE(m_bus.Unplug(top->Id()));
  EXPECT_EQ(card0->Camera(FibreChannel::Top), nullptr);
  EXPECT_EQ(m_bus.HostCards().size(), 2u);
  EXPECT_EQ(Load("fibre:gsense4040:T2"), 1u);
  EXPECT_EQ(card0->Camera(FibreChannel::Top)->Core().Serial(), "T2");

  // A card without cameras.
  EXPECT_EQ(Load("fibre:gsense400:E1,card=3,camera=none"), 1u);
  ASSERT_EQ(m_bus.HostCards().size(), 3u);
  EXPECT_EQ(CardAt(2)->Camera(FibreChannel::Top), nullptr);
  EXPECT_EQ(CardAt(2)->Camera(FibreChannel::Bottom), nullptr);
}

TEST_F(CardBusTest, OpensAreCountedAndRefusedWhenTheCardIsGoneOrHeld) {
  ASSERT_EQ(Load("fibre:gsense400:A1;fibre:gsense400:A2,card=1,cardopen=busy"), 2u);
  auto card = CardAt(0);
  CardHost host(card);
  // No request before an open.
  EXPECT_EQ(host.Read(0x1004), std::nullopt);
  Bytes out(4);
  EXPECT_EQ(host.Request(kHostCardReadRegister, CardHost::Word(0x1004), &out), kSimErrorNotOpen);

  EXPECT_EQ(card->Open(), kSimOk);
  EXPECT_EQ(card->Open(), kSimOk);
  EXPECT_EQ(card->OpenCount(), 2u);
  card->Close();
  EXPECT_EQ(host.Read(0x1004), card::kSecondVersionWord);
  card->Close();
  card->Close();  // one too many changes nothing
  EXPECT_EQ(card->OpenCount(), 0u);

  EXPECT_EQ(CardAt(1)->Open(), kSimErrorBusy);

  ASSERT_EQ(card->Open(), kSimOk);
  card->Remove();
  EXPECT_EQ(host.Request(kHostCardReadRegister, CardHost::Word(0x1004), &out), kSimErrorNoDevice);
  EXPECT_EQ(card->Open(), kSimErrorNoDevice);
  // A removed card is no longer on the bus.
  ASSERT_EQ(m_bus.HostCards().size(), 1u);
  EXPECT_EQ(m_bus.FindHostCard("sim:hostcard:0"), nullptr);
}

TEST_F(CardBusTest, DriverInformationBlockCarriesTheIdentityAtItsOffsets) {
  struct Case {
    const char* options;
    uint32_t driverId, driverVersion, fpgaId, fpgaVersion, secondWord;
  };
  const Case cases[] = {
      {"", 0x514F5231, 0x2000302, 0x514F5202, card::kFpgaVersion, card::kSecondVersionWord},
      {",hostfpga=0x1050203,hostver2=0", 0x514F5231, 0x2000302, 0x514F5202, 0x1050203, 0},
      {",drvid=0x514F5230,drvver=0x2010000,fpgaid=0x514F5203", 0x514F5230, 0x2010000, 0x514F5203, card::kFpgaVersion,
       card::kSecondVersionWord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    m_bus.Clear();
    ASSERT_EQ(Load(std::string("fibre:gsense400:D1") + c.options), 1u);
    auto host = OpenCard();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->Request(kHostCardInitDriver, CardHost::Word(0), nullptr), kSimOk);
    Bytes info(40);
    uint32_t n = 0;
    ASSERT_EQ(host->Request(kHostCardGetDriverInfo, {}, &info, &n), kSimOk);
    EXPECT_EQ(n, 40u);
    EXPECT_EQ(LoadLE32(&info[0]), c.driverId);
    EXPECT_EQ(LoadLE32(&info[4]), c.driverVersion);
    EXPECT_EQ(LoadLE32(&info[16]), c.fpgaId);
    EXPECT_EQ(LoadLE32(&info[20]), c.fpgaVersion);
    EXPECT_EQ(host->Read(0x1004), c.secondWord);
    // Too small a buffer is refused.
    Bytes shortInfo(39);
    EXPECT_EQ(host->Request(kHostCardGetDriverInfo, {}, &shortInfo), kSimErrorInvalidParam);
  }
}

TEST_F(CardBusTest, RegistersOfTheCardAtPowerUp) {
  ASSERT_EQ(Load("fibre:gsense4040:T1;fibre:gsense400:B1,lanes=down"), 2u);
  auto host = OpenCard();
  EXPECT_EQ(host->Read(0x1038), 0x01u);
  EXPECT_EQ(host->Read(0xC0), 452u);
  EXPECT_EQ(host->Read(0x10C0), 387u);
  // TOP active and up (bits 8-13), BOTTOM present with its lanes down (bit 0 only).
  EXPECT_EQ(host->Read(0x70), 0x8000u | 0x3F00u | 0x01u);
  // Ready and the active channel's lanes.
  EXPECT_EQ(host->Read(0x20), 0x70000u | 0xF80000u);

  // Several words at once; a bad count or address is refused.
  Bytes two(8);
  ASSERT_EQ(host->Request(kHostCardReadRegister, CardHost::Word(0xC0), &two), kSimOk);
  EXPECT_EQ(LoadLE32(&two[0]), 452u);
  Bytes many(65 * 4);
  EXPECT_EQ(host->Request(kHostCardReadRegister, CardHost::Word(0x20), &many), kSimErrorInvalidParam);
  Bytes ragged(6);
  EXPECT_EQ(host->Request(kHostCardReadRegister, CardHost::Word(0x20), &ragged), kSimErrorInvalidParam);
  Bytes one(4);
  EXPECT_EQ(host->Request(kHostCardReadRegister, CardHost::Word(0x22), &one), kSimErrorInvalidParam);
  // Plain registers keep what was written; read-only ones do not change.
  EXPECT_EQ(host->Write(0x1070, 0x00800E74), kSimOk);
  EXPECT_EQ(host->Read(0x1070), 0x00800E74u);
  host->Write(0x1004, 1);
  EXPECT_EQ(host->Read(0x1004), card::kSecondVersionWord);
}

TEST_F(CardBusTest, ChannelRegisterKeepsItsLaneBitsBesideLineLengthWrites) {
  ASSERT_EQ(Load("fibre:gsense4040:T1;fibre:gsense400:B1"), 2u);
  auto host = OpenCard();
  auto card = CardAt(0);
  // A line length of 6,144 bytes (0x1800) lands on the lane bits and clears bit 15.
  ASSERT_EQ(host->Write(0x70, 0x1800), kSimOk);
  EXPECT_EQ(host->Read(0x70), 0x3F3Fu | 0x0000u);
  EXPECT_EQ(card->ActiveChannel(), FibreChannel::Bottom);
  ASSERT_EQ(host->Write(0x70, 0x8000 | 0x4080), kSimOk);
  EXPECT_EQ(host->Read(0x70), 0x8000u | 0x4080u | 0x3F3Fu);
  EXPECT_EQ(card->ActiveChannel(), FibreChannel::Top);

  // Older cards have one channel and no lane bits in 0x70.
  m_bus.Clear();
  ASSERT_EQ(Load("fibre:gsense4040:T2,hostfpga=0x2010000"), 1u);
  host = OpenCard();
  EXPECT_EQ(host->Write(0x70, 0x1234), kSimOk);
  EXPECT_EQ(host->Read(0x70), 0x1234u);
  EXPECT_EQ(CardAt(0)->ActiveChannel(), FibreChannel::Top);
  EXPECT_EQ(host->Read(0x20).value_or(0) & 0xF80000u, 0xF80000u);
}

TEST_F(CardBusTest, QsfpResetBitsComeBackAfterTheReset) {
  simtest::VirtualClock clock;
  ASSERT_EQ(Load("fibre:gsense4040:T1"), 1u);
  auto host = OpenCard();
  // The QSFP reset of an image-path reset: 0, the reset bits with the loopback, the loopback.
  host->Write(0x20, 0);
  host->Write(0x20, 0x20 | 0x2);
  host->Write(0x20, 0x2);
  EXPECT_EQ(host->Read(0x20).value_or(0) & 0x70000u, 0u);
  clock.Advance(10);
  EXPECT_EQ(host->Read(0x20), 0x70000u | 0xF80000u | 0x2u);

  // Stuck: never within the host's 5,000 ms.
  CardAt(0)->SetQsfpTiming(10, true);
  host->Write(0x20, 0x40);
  clock.Advance(6000);
  EXPECT_EQ(host->Read(0x20).value_or(0) & 0x70000u, 0u);
}

TEST_F(CardBusTest, MailboxReachesTheCameraOnTheActiveChannel) {
  ASSERT_EQ(Load("fibre:gsense4040:T1,fpga=0x1111;fibre:gsense400:B1,fpga=0x2222"), 2u);
  auto host = OpenCard();
  auto card = CardAt(0);
  EXPECT_FALSE(host->ResponseWaiting());
  EXPECT_EQ(host->ReadFpga(0x00), 0x1111u);
  host->SelectTop(false);
  EXPECT_EQ(host->ReadFpga(0x00), 0x2222u);
  host->SelectTop(true);
  EXPECT_EQ(host->ReadFpga(0x00), 0x1111u);

  // The reply waits raw, in memory order: the register's four bytes, one word.
  const auto top = card->Camera(FibreChannel::Top);
  top->Core().SetFpgaRegister(0x12, 0xA1B2C3D4);
  ASSERT_EQ(host->Send({0x63, 0x12}), kSimOk);
  EXPECT_EQ(host->Read(0x40).value_or(0) & 0xFFF0100u, 0x10100u);
  const auto reply = host->Response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_FALSE(host->ResponseWaiting());

  // A reply waits with its own channel while the other is selected.
  ASSERT_EQ(host->Send({0x63, 0x12}), kSimOk);
  host->SelectTop(false);
  EXPECT_FALSE(host->ResponseWaiting());
  host->SelectTop(true);
  EXPECT_TRUE(host->ResponseWaiting());
  EXPECT_EQ(host->Response()->size(), 4u);

  // The command bytes reach the camera as sent: a 5-byte command is three words.
  top->Trace().Clear();
  const Bytes message = {0x00, 0x00, 0x00, 0x05, 0x62, 0x12, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00};
  ASSERT_EQ(host->Request(kHostCardSendMessage, message, nullptr), kSimOk);
  const auto sent = top->Trace().Commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Bytes{0x62, 0x12, 0x01, 0x02, 0x03}));

  // A length word that claims more than the message carries: dropped.
  const Bytes bad = {0x00, 0x00, 0x00, 0x09, 0x63, 0x12, 0x00, 0x00};
  EXPECT_EQ(host->Request(kHostCardSendMessage, bad, nullptr), kSimOk);
  EXPECT_EQ(card->DroppedMessages(), 1u);
  EXPECT_FALSE(host->ResponseWaiting());
  // Message sizes of the driver: 1 to 2,048 words.
  EXPECT_EQ(host->Request(kHostCardSendMessage, Bytes(2049 * 4), nullptr), kSimErrorInvalidParam);
  EXPECT_EQ(host->Request(kHostCardSendMessage, Bytes(6), nullptr), kSimErrorInvalidParam);
}

TEST_F(CardBusTest, LostReplyLeavesTheNextExchangeItsOwn) {
  ASSERT_EQ(Load("fibre:gsense4040:T1"), 1u);
  auto host = OpenCard();
  auto camera = CardAt(0)->Camera(FibreChannel::Top);
  camera->Core().SetFpgaRegister(0x12, 0x12345678);
  camera->Core().SetFpgaRegister(0x13, 0x9ABCDEF0);
  camera->Faults().DropReplies(1);
  ASSERT_EQ(host->Send({0x63, 0x12}), kSimOk);
  EXPECT_FALSE(host->ResponseWaiting());
  EXPECT_EQ(host->ReadFpga(0x13), 0x9ABCDEF0u);
}

}  // namespace

namespace {

using namespace kvrxsim;
using simtest::Bytes;
using simtest::CardHost;

class CardDmaTest : public simtest::HostCardTest {
 protected:
  int Dma(CardHost& host, uint32_t length, Bytes* data, uint32_t timeoutMs = 2000) {
    data->assign(length, 0xEE);
    uint32_t n = 0;
    const int r = host.Request(kHostCardDmaRead, {}, data, &n, timeoutMs);
    data->resize(n);
    return r;
  }
  uint64_t StatusBytes(CardHost& host) {
    Bytes status(48);
    EXPECT_EQ(host.Request(kHostCardGetDmaStatus, {}, &status), kSimOk);
    return simtest::LoadLE64(&status[24]);
  }
  static Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
  }
};

TEST_F(CardDmaTest, FramesLeavePaddedToSixteenAndReadsRunAcrossThem) {
  simtest::VirtualClock clock;
  ASSERT_EQ(Load("fibre:gsense4040:T1"), 1u);
  auto host = OpenCard();
  auto& image = CardAt(0)->Camera(FibreChannel::Top)->Core().Image();
  const Bytes first = Pattern(100, 1);
  const Bytes second = Pattern(48, 2);
  const Bytes third = Pattern(33, 3);
  image.Push(first);
  image.Push(second);
  image.Push(third);
  EXPECT_EQ(CardAt(0)->DmaBytesWaiting(true), 181u);

  // 100 bytes read as 112: the frame and 12 zeros.
  Bytes data;
  ASSERT_EQ(Dma(*host, 112, &data), kSimOk);
  ASSERT_EQ(data.size(), 112u);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), data.begin()));
  EXPECT_EQ(Bytes(data.begin() + 100, data.end()), Bytes(12, 0));
  EXPECT_EQ(StatusBytes(*host), 112u);

  // One read over two frames: 48, then 33 and 15 zeros.
  ASSERT_EQ(Dma(*host, 96, &data), kSimOk);
  ASSERT_EQ(data.size(), 96u);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), data.begin()));
  EXPECT_TRUE(std::equal(third.begin(), third.end(), data.begin() + 48));
  EXPECT_EQ(Bytes(data.begin() + 81, data.end()), Bytes(15, 0));
}

TEST_F(CardDmaTest, PieceThatRunsOutOfTimeDeliversWhatArrived) {
  simtest::VirtualClock clock;
  ASSERT_EQ(Load("fibre:gsense4040:T1"), 1u);
  auto host = OpenCard();
  auto card = CardAt(0);
  card->Camera(FibreChannel::Top)->Core().Image().Push(Pattern(50, 4));
  Bytes data;
  const uint64_t before = clock.Now();
  ASSERT_EQ(Dma(*host, 256, &data, 2000), kSimOk);
  EXPECT_EQ(data.size(), 64u);
  EXPECT_EQ(StatusBytes(*host), 64u);
  EXPECT_GE(clock.Now() - before, 2000u);

  // Nothing at all: 0 bytes, no error.
  ASSERT_EQ(Dma(*host, 16, &data, 500), kSimOk);
  EXPECT_TRUE(data.empty());

  // Split: each piece ends after its share, at once.
  card->Camera(FibreChannel::Top)->Core().Image().Push(Pattern(96, 5));
  card->SplitDma(32);
  ASSERT_EQ(Dma(*host, 96, &data), kSimOk);
  EXPECT_EQ(data, Pattern(32, 5));
  ASSERT_EQ(Dma(*host, 64, &data), kSimOk);
  EXPECT_EQ(data.size(), 32u);
  card->ClearFaults();
  ASSERT_EQ(Dma(*host, 32, &data), kSimOk);
  EXPECT_EQ(data.size(), 32u);

  // Stalled: nothing arrives although data waits.
  card->Camera(FibreChannel::Top)->Core().Image().Push(Pattern(16, 6));
  card->StallDma(true);
  ASSERT_EQ(Dma(*host, 16, &data, 300), kSimOk);
  EXPECT_TRUE(data.empty());
  card->StallDma(false);
  ASSERT_EQ(Dma(*host, 16, &data, 300), kSimOk);
  EXPECT_EQ(data, Pattern(16, 6));

  // Lengths the driver refuses.
  Bytes none;
  EXPECT_EQ(host->Request(kHostCardDmaRead, {}, &none), kSimErrorInvalidParam);
}

TEST_F(CardDmaTest, EachChannelHasItsOwnStreamAndAnImageResetDropsABegunFrame) {
  simtest::VirtualClock clock;
  ASSERT_EQ(Load("fibre:gsense4040:T1;fibre:gsense400:B1"), 2u);
  auto host = OpenCard();
  auto card = CardAt(0);
  card->Camera(FibreChannel::Top)->Core().Image().Push(Pattern(64, 7));
  card->Camera(FibreChannel::Bottom)->Core().Image().Push(Pattern(32, 8));
  card->Camera(FibreChannel::Bottom)->Core().Image().Push(Pattern(32, 9));
  EXPECT_EQ(card->DmaBytesWaiting(false), 64u);
  Bytes data;
  host->SelectTop(false);
  ASSERT_EQ(Dma(*host, 16, &data), kSimOk);
  EXPECT_EQ(data, Pattern(16, 8));
  host->SelectTop(true);
  ASSERT_EQ(Dma(*host, 64, &data), kSimOk);
  EXPECT_EQ(data, Pattern(64, 7));

  // BOTTOM's frame was begun: an image-path reset with BOTTOM selected drops its rest.
  host->SelectTop(false);
  host->Write(0x20, 0x20);
  host->Write(0x20, 0);
  ASSERT_EQ(Dma(*host, 32, &data), kSimOk);
  EXPECT_EQ(data, Pattern(32, 9));
}

TEST_F(CardDmaTest, WaitingReadEndsOnCancelAndOnRemoval) {
  ASSERT_EQ(Load("fibre:gsense4040:T1"), 1u);
  auto host = OpenCard();
  auto card = CardAt(0);
  for (const bool removal : {false, true}) {
    SCOPED_TRACE(removal ? "removal" : "cancel");
    std::atomic<bool> done{false};
    int result = 1;
    std::thread reader([&] {
      Bytes data;
      result = Dma(*host, 1024, &data, 0);
      done = true;
    });
    // Until the read has seen it: a cancel before the read begins ends nothing.
    while (!done) {
      removal ? card->Remove() : card->CancelRequests();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    EXPECT_EQ(result, removal ? kSimErrorNoDevice : kSimErrorInterrupted);
  }
}

TEST_F(CardDmaTest, CapturesOnBothChannelsReachTheirOwnStreams) {
  simtest::VirtualClock clock;
  ASSERT_EQ(Load("fibre:gsense400:T1;fibre:gsense400:B1"), 2u);
  auto host = OpenCard();
  auto card = CardAt(0);
  const uint64_t frameBytes = card->Camera(FibreChannel::Top)->Core().FrameBytes();
  const uint32_t wire = static_cast<uint32_t>((frameBytes + 15) / 16 * 16);
  for (bool top : {true, false}) {
    host->SelectTop(top);
    host->Send(simtest::Cat({{0x62, 0x0E}, simtest::BE32(3)}));
    host->Send(simtest::Cat({{0x62, 0x09}, simtest::BE32(1)}));
  }
  for (int frame = 0; frame < 3; ++frame) {
    for (bool top : {false, true}) {
      SCOPED_TRACE(std::to_string(frame) + (top ? " TOP" : " BOTTOM"));
      host->SelectTop(top);
      Bytes data;
      ASSERT_EQ(Dma(*host, wire, &data, 10000), kSimOk);
      ASSERT_EQ(data.size(), wire);
      EXPECT_EQ(std::string(data.begin() + 48, data.begin() + 50), top ? "T1" : "B1");
    }
  }
}

}  // namespace
