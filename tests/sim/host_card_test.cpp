// The simulated PCIe host card through its driver's requests: cards on the
// bus, the open, the driver information block, the registers and the mailbox
// to the camera on the active channel.
#include <gtest/gtest.h>

#include <unistd.h>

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

TEST_F(CardBusTest, CameraBackFromASoftRebootTakesItsOwnChannel) {
  ASSERT_EQ(Load("fibre:gsense4040:T1;fibre:gsense400:B1,fpga=0x2222"), 2u);
  auto host = OpenCard();
  auto card = CardAt(0);
  const uint32_t before = card->Camera(FibreChannel::Bottom)->Id();
  // The channel's arrival listener, set before, hears of the new camera's data.
  std::atomic<int> arrivals{0};
  card->SetDmaArrivalListener(false, [&] { ++arrivals; });
  host->SelectTop(false);
  ASSERT_EQ(host->Send({0x01, 0xFE}), kSimOk);
  const auto after = card->Camera(FibreChannel::Bottom);
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after->Id(), before);
  EXPECT_EQ(after->Core().Serial(), "B1");
  const int seen = arrivals;  // the old camera's removal is heard too
  after->Core().Image().Push(Bytes(16, 1));
  EXPECT_EQ(arrivals, seen + 1);
  card->SetDmaArrivalListener(false, nullptr);
  EXPECT_EQ(card->Camera(FibreChannel::Top)->Core().Serial(), "T1");
  EXPECT_EQ(host->ReadFpga(0x00), 0x2222u);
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
  // A message in transfer shows for its time.
  {
    simtest::VirtualClock clock;
    card->SetMailboxTransferMs(3);
    ASSERT_EQ(host->Send({0x62, 0x13, 0, 0, 0, 1}), kSimOk);
    EXPECT_EQ(host->Read(0x40).value_or(0) & 0x400u, 0x400u);
    clock.Advance(3);
    EXPECT_EQ(host->Read(0x40).value_or(0) & 0x400u, 0u);
  }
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
  std::atomic<int> arrivals{0};
  CardAt(0)->SetDmaArrivalListener(true, [&] { ++arrivals; });
  image.Push(first);
  image.Push(second);
  image.Push(third);
  EXPECT_EQ(CardAt(0)->DmaBytesWaiting(true), 181u);
  EXPECT_EQ(CardAt(0)->DmaBytesWaiting(false), 0u);
  EXPECT_EQ(arrivals, 3);
  CardAt(0)->SetDmaArrivalListener(true, nullptr);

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

// A DMA piece takes the channel selected when it starts: the other channel's
// mailbox may run meanwhile.
TEST_F(CardDmaTest, WaitingPieceKeepsItsChannelWhileTheOtherIsUsed) {
  ASSERT_EQ(Load("fibre:gsense4040:T1,fpga=0x1111;fibre:gsense400:B1,fpga=0x2222"), 2u);
  auto host = OpenCard();
  auto card = CardAt(0);
  CardHost other(card);
  std::atomic<bool> done{false};
  Bytes data;
  int result = 1;
  std::thread reader([&] {
    result = Dma(*host, 64, &data, 0);
    done = true;
  });
  // Once the piece has TOP, BOTTOM's mailbox runs beside it.
  while (card->DmaReaders(FibreChannel::Top) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 20; ++i) {
    other.SelectTop(false);
    EXPECT_EQ(other.ReadFpga(0x00), 0x2222u);
  }
  EXPECT_FALSE(done);
  card->Camera(FibreChannel::Top)->Core().Image().Push(Pattern(64, 11));
  reader.join();
  EXPECT_EQ(result, kSimOk);
  EXPECT_EQ(data, Pattern(64, 11));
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

namespace {

using namespace kvrxsim;
using simtest::Bytes;
using simtest::CardHost;

// The engine's client as the card's registers want it: the opcode and data
// packed into words first byte highest, a transaction of whole words (one
// byte for the three one-byte commands), the answer read back the same way.
class IspHost {
 public:
  IspHost(CardHost& host, uint32_t device) : m_host(host), m_base(device == 0 ? 0 : 0x1000) {}

  // fill: what the words carry past the data.
  std::optional<Bytes> Transaction(uint8_t opcode, const Bytes& data = {}, bool receive = true, uint8_t fill = 0) {
    m_host.Write(m_base + 0xE0, 1);
    uint32_t count = (opcode == 0x04 || opcode == 0x06 || opcode == 0x50) ? 1 : 4;
    auto byte = [&](size_t i) { return i < data.size() ? uint32_t{data[i]} : uint32_t{fill}; };
    m_host.Write(m_base + 0xE4, (uint32_t{opcode} << 24) | (byte(0) << 16) | (byte(1) << 8) | byte(2));
    for (size_t i = 3; i < data.size(); i += 4) {
      m_host.Write(m_base + 0xE4, (byte(i) << 24) | (byte(i + 1) << 16) | (byte(i + 2) << 8) | byte(i + 3));
      count += 4;
    }
    m_host.Write(m_base + 0xE0, (count << 8) | 3);
    bool complete = false;
    for (int i = 0; i < 100 && !complete; ++i) complete = (m_host.Read(m_base + 0xEC).value_or(0) & 1) != 0;
    Bytes received;
    if (complete && receive) {
      m_host.Read(m_base + 0xD0);
      m_host.Read(m_base + 0xD4);
      for (uint32_t w = 0; w < (count + 3) / 4; ++w) {
        const uint32_t word = m_host.Read(m_base + 0xE8).value_or(0);
        for (int s = 24; s >= 0; s -= 8) received.push_back(static_cast<uint8_t>(word >> s));
      }
    }
    m_host.Write(m_base + 0xE0, 0);
    if (!complete) return std::nullopt;
    return received;
  }
  uint8_t FlagStatus() { return Transaction(0x70).value_or(Bytes(4, 0))[3]; }
  uint8_t Status() { return Transaction(0x05, Bytes(5, 0)).value_or(Bytes(8, 0))[3]; }
  void WriteEnable() { Transaction(0x06, {}, false); }
  Bytes ReadFlash(uint32_t address, uint32_t length) {
    Bytes command = {static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                     static_cast<uint8_t>(address)};
    command.resize(3 + length, 0);
    const auto rx = Transaction(0x03, command).value_or(Bytes());
    return rx.size() >= 4 + length ? Bytes(rx.begin() + 4, rx.begin() + 4 + length) : Bytes();
  }
  void Program(uint32_t address, const Bytes& data) {
    Bytes command = {static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                     static_cast<uint8_t>(address)};
    command.insert(command.end(), data.begin(), data.end());
    Transaction(0x02, command, false, 0xFF);
  }
  void Erase(uint8_t sector) { Transaction(0xD8, {sector, 0, 0}, false); }

 private:
  CardHost& m_host;
  uint32_t m_base;
};

class CardFlashTest : public simtest::HostCardTest {};

TEST_F(CardFlashTest, EnginesAnswerFromTheirOwnFlashes) {
  ASSERT_EQ(Load("fibre:gsense4040:T1"), 1u);
  auto host = OpenCard();
  IspHost fibre(*host, 0);
  IspHost pcie(*host, 1);
  // The id in bytes 1 to 3; the status repeated from byte 1 on.
  EXPECT_EQ(fibre.Transaction(0x9F), (Bytes{0xFF, 0x20, 0xBA, 0x18}));
  EXPECT_EQ(pcie.Transaction(0x9F), (Bytes{0xFF, 0x20, 0xBB, 0x18}));
  EXPECT_EQ(fibre.Transaction(0x70), (Bytes{0xFF, 0x80, 0x80, 0x80}));
  fibre.WriteEnable();
  EXPECT_EQ(fibre.Status(), 0x02);
  EXPECT_EQ(pcie.Status(), 0x00);
  // Each FPGA's identification text at 0xFF0000, within its 32 bytes.
  const Bytes text0 = fibre.ReadFlash(0xFF0000, 32);
  const Bytes text1 = pcie.ReadFlash(0xFF0000, 32);
  ASSERT_EQ(text0.size(), 32u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text0.data())), "QORFIBRE FPGA 2.4.1 SN 10027");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text1.data())), "QORPCIE FPGA 2.4.1 REV C");
  EXPECT_EQ(text0.back(), 0xFF);
  // The control register reads back what was written.
  host->Write(0x10E0, 4);
  EXPECT_EQ(host->Read(0x10E0), 4u);
  host->Write(0x10E0, 0);
}

// The camera's flash times hold for the card's flashes too, each over the
// card's own flashbusy for its kind.
TEST_F(CardFlashTest, BusyTimesFollowTheFlashOptions) {
  struct Case {
    const char* options;
    uint64_t programMs;
    uint64_t eraseMs;
  };
  const Case cases[] = {
      {"", 0, 0},
      {",flashpage=3000,flasherase=7", 3, 7},
      {",flashbusy=5", 5, 5},
      {",flashbusy=5,flashpage=2000", 2, 5},
      {",flashbusy=5,flasherase=9", 5, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    simtest::VirtualClock clock;
    m_bus.Clear();
    ASSERT_EQ(Load(std::string("fibre:gsense4040:T1") + c.options), 1u);
    auto host = OpenCard();
    for (uint32_t device : {0u, 1u}) {
      SCOPED_TRACE(device);
      IspHost isp(*host, device);
      const auto busyFor = [&](uint64_t ms) {
        if (ms > 0) {
          clock.Advance(ms - 1);
          EXPECT_EQ(isp.Status() & 0x01, 0x01);
          EXPECT_EQ(isp.FlagStatus() & 0x80, 0);
        }
        clock.Advance(ms > 0 ? 1 : 0);
        EXPECT_EQ(isp.Status() & 0x01, 0x00);
        EXPECT_EQ(isp.FlagStatus() & 0x80, 0x80);
      };
      isp.WriteEnable();
      isp.Erase(0x20);
      busyFor(c.eraseMs);
      isp.WriteEnable();
      isp.Program(0x200000, {0x5A});
      busyFor(c.programMs);
      EXPECT_EQ(isp.ReadFlash(0x200000, 2), (Bytes{0x5A, 0xFF}));
    }
  }
}

TEST_F(CardFlashTest, ProgramAndEraseNeedWriteEnableAndBehaveAsNorFlash) {
  simtest::VirtualClock clock;
  ASSERT_EQ(Load("fibre:gsense4040:T1,flashbusy=5"), 1u);
  auto host = OpenCard();
  auto card = CardAt(0);
  IspHost isp(*host, 0);
  const uint32_t page = 0x10000;

  // Without write enable nothing changes.
  isp.Program(page, {0x00, 0x00});
  EXPECT_EQ(isp.ReadFlash(page, 2), (Bytes{0xFF, 0xFF}));

  // Programming clears bits only: 0xF0 then 0x3C gives 0x30.
  isp.WriteEnable();
  isp.Program(page, {0xF0});
  EXPECT_EQ(isp.FlagStatus() & 0x80, 0);  // busy for its 5 ms
  EXPECT_EQ(isp.Status() & 0x01, 0x01);
  clock.Advance(5);
  EXPECT_EQ(isp.FlagStatus() & 0x80, 0x80);
  EXPECT_FALSE(card->Isp(0).WriteEnabled());
  isp.WriteEnable();
  isp.Program(page, {0x3C});
  clock.Advance(5);
  EXPECT_EQ(isp.ReadFlash(page, 1), (Bytes{0x30}));

  // 5 data bytes make a transaction of 12: opcode, address, data, 3 pad bytes
  // (0xFF leaves the cells as they are).
  isp.WriteEnable();
  const Bytes five = {1, 2, 3, 4, 5};
  Bytes command = {0x01, 0x00, 0x40};
  command.insert(command.end(), five.begin(), five.end());
  command.insert(command.end(), {0xFF, 0xFF, 0xFF});  // as a host that pads with 0xFF sends it
  isp.Transaction(0x02, command, false);
  EXPECT_EQ(card->Isp(0).LastTransaction().size(), 12u);
  clock.Advance(5);
  EXPECT_EQ(isp.ReadFlash(page + 0x40, 9), (Bytes{1, 2, 3, 4, 5, 0xFF, 0xFF, 0xFF, 0xFF}));

  // Within its page: 4 bytes at 0x100FE wrap to the page's start.
  isp.WriteEnable();
  isp.Program(page + 0xFE, {0xA1, 0xA2, 0xA3, 0xA4});
  clock.Advance(5);
  EXPECT_EQ(isp.ReadFlash(page + 0xFE, 2), (Bytes{0xA1, 0xA2}));
  EXPECT_EQ(isp.ReadFlash(page, 2), (Bytes{0x30 & 0xA3, 0xA4}));
  EXPECT_EQ(isp.ReadFlash(page + 0x100, 1), (Bytes{0xFF}));

  // A read runs across pages.
  EXPECT_EQ(isp.ReadFlash(page + 0xFF, 2), (Bytes{0xA2, 0xFF}));

  // Zeros after the data are programmed too.
  isp.WriteEnable();
  isp.Transaction(0x02, {0x01, 0x00, 0x80, 0x5A}, false, 0x00);
  clock.Advance(5);
  EXPECT_EQ(isp.ReadFlash(page + 0x80, 4), (Bytes{0x5A, 0x00, 0x00, 0x00}));

  // Erase: the 64 KiB sector back to 0xFF, only with write enable.
  isp.Erase(1);
  clock.Advance(5);
  EXPECT_EQ(isp.ReadFlash(page, 1), (Bytes{0xA3 & 0x30}));
  isp.Transaction(0x50, {}, false);
  isp.WriteEnable();
  isp.Erase(1);
  EXPECT_EQ(isp.FlagStatus() & 0x80, 0);
  clock.Advance(5);
  EXPECT_EQ(isp.ReadFlash(page, 4), Bytes(4, 0xFF));
  EXPECT_EQ(isp.ReadFlash(page + 0xFFFC, 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // The other flash was never touched.
  EXPECT_EQ(card->Isp(1).FlashBytes(page, 4), Bytes(4, 0xFF));
}

TEST_F(CardFlashTest, StuckEngineBusyFlashAndLostWrites) {
  ASSERT_EQ(Load("fibre:gsense4040:T1,isp=stuck;fibre:gsense400:T2,card=1,flash=busy;"
                 "fibre:gsense400:T3,card=2,flashwrite=lost"),
            3u);
  {
    auto host = OpenCard(0);
    IspHost isp(*host, 1);
    EXPECT_EQ(isp.Transaction(0x9F), std::nullopt);
  }
  {
    auto host = OpenCard(1);
    IspHost isp(*host, 0);
    EXPECT_EQ(isp.FlagStatus() & 0x80, 0);
    isp.WriteEnable();
    EXPECT_EQ(isp.Status() & 0x02, 0);  // a busy flash takes no write enable
  }
  {
    auto host = OpenCard(2);
    IspHost isp(*host, 0);
    isp.WriteEnable();
    isp.Program(0, {0x00});
    EXPECT_EQ(isp.FlagStatus() & 0x80, 0x80);
    EXPECT_EQ(isp.ReadFlash(0, 1), (Bytes{0xFF}));
  }
}

TEST_F(CardFlashTest, FlashesAreKeptInTheStateFolder) {
  // One folder per process: suites of several builds may run this test at once.
  m_state = std::filesystem::path(::testing::TempDir()) / ("hostcard-state-" + std::to_string(::getpid()));
  std::filesystem::remove_all(m_state);
  ASSERT_EQ(Load("fibre:gsense4040:T1,card=2"), 1u);
  {
    auto host = OpenCard();
    IspHost isp(*host, 1);
    isp.WriteEnable();
    isp.Program(0x123400, {0x12, 0x34});
  }
  EXPECT_TRUE(std::filesystem::exists(m_state / "hostcard-2" / "flash1.bin"));
  m_bus.Clear();
  kvrxsim::SimBus other;
  ASSERT_EQ(other.LoadFromList("fibre:gsense4040:T1,card=2", m_state), 1u);
  auto card = std::dynamic_pointer_cast<SimPcieCard>(other.HostCards().at(0));
  EXPECT_EQ(card->Isp(1).FlashBytes(0x123400, 3), (Bytes{0x12, 0x34, 0xFF}));
  EXPECT_EQ(card->Isp(0).FlashBytes(0x123400, 1), (Bytes{0xFF}));
  std::filesystem::remove_all(m_state);
}

}  // namespace

namespace {

using namespace kvrxsim;
using simtest::Bytes;
using simtest::CardHost;

class CardFeatureTest : public simtest::HostCardTest {
 protected:
  int Dma(CardHost& host, uint32_t length, Bytes* data, uint32_t timeoutMs = 2000) {
    data->assign(length, 0xEE);
    uint32_t n = 0;
    const int r = host.Request(kHostCardDmaRead, {}, data, &n, timeoutMs);
    data->resize(n);
    return r;
  }
};

TEST_F(CardFeatureTest, TrafficGeneratorSendsItsFramesByDma) {
  simtest::VirtualClock clock;
  ASSERT_EQ(Load("fibre:gsense4040:T1"), 1u);
  auto host = OpenCard();
  // 40 line bytes, 3 lines: 120 bytes, 128 on the DMA.
  host->Write(0x60, 40);
  host->Write(0x64, (3u << 16) | 20);
  host->Write(0xB0, 2);
  host->Write(0xB8, 0x100);
  host->Write(0xB4, 2);
  host->Write(0xBC, 0);
  host->Write(0xB0, 0x08);
  std::atomic<int> arrivals{0};
  CardAt(0)->SetDmaArrivalListener(true, [&] { ++arrivals; });
  host->Write(0xB0, 0x09);
  EXPECT_EQ(arrivals, 1);
  EXPECT_EQ(CardAt(0)->DmaBytesWaiting(true), 120u);
  CardAt(0)->SetDmaArrivalListener(true, nullptr);
  for (uint32_t frame = 0; frame < 2; ++frame) {
    Bytes data;
    ASSERT_EQ(Dma(*host, 128, &data), kSimOk);
    ASSERT_EQ(data.size(), 128u);
    for (uint32_t i = 0; i < 60; ++i) {
      ASSERT_EQ(simtest::LoadLE32(&data[2 * i]) & 0xFFFF, 0x100 + frame + i) << frame << " " << i;
    }
    EXPECT_EQ(Bytes(data.begin() + 120, data.end()), Bytes(8, 0));
  }
  Bytes data;
  ASSERT_EQ(Dma(*host, 128, &data, 100), kSimOk);
  EXPECT_TRUE(data.empty());

  // Until stopped with a count of 0; the reset stops it.
  host->Write(0xB4, 0);
  host->Write(0xB0, 0x09);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Dma(*host, 128, &data), kSimOk);
    EXPECT_EQ(data.size(), 128u);
  }
  host->Write(0xB0, 2);
  ASSERT_EQ(Dma(*host, 128, &data, 100), kSimOk);
  EXPECT_TRUE(data.empty());
}

// 0x1038 decides whether the card passes the camera's frames on or makes its
// own: the meta-data block, then 16-bit pixels in lines of the aligned width.
TEST_F(CardFeatureTest, HostProcessedFramesHaveTheProcessedSize) {
  simtest::VirtualClock clock;
  struct Case {
    uint32_t mergeControl;
    bool processed;
    uint32_t extra;
    bool large;  // also on the 4,096 x 4,096 sensor
  };
  const Case cases[] = {{0x01, false, 0, true},  {0x21, false, 0, false},  {0x18, false, 0, false},
                        {0x38, false, 0, false}, {0x08, true, 0, true},    {0x00, true, 0, false},
                        {0x20, true, 0, false},  {0x81, true, 656, false}, {0x99, true, 656, true}};
  for (const char* model : {"gsense400", "gsense4040"}) {
    for (const auto& c : cases) {
      if (std::string(model) == "gsense4040" && !c.large) continue;
      SCOPED_TRACE(std::string(model) + " 0x1038=" + std::to_string(c.mergeControl));
      m_bus.Clear();
      ASSERT_EQ(Load(std::string("fibre:") + model + ":P1"), 1u);
      auto host = OpenCard();
      auto camera = CardAt(0)->Camera(FibreChannel::Top);
      const FramePlan plan = camera->Core().Frames().PlanNow();
      const PixelGeometry& g = plan.pixels;
      // The aligned width: whole 8 pixels, then 8 more until the line is whole 128 bits.
      const uint32_t width = g.imageWidth / std::max<uint32_t>(g.hBin, 1);
      uint32_t aligned = (width + 7) / 8 * 8;
      while (aligned * g.dataBitDepth % 128 != 0) aligned += 8;
      const uint32_t alignedLineBytes = aligned * g.dataBitDepth / 8;
      host->Write(0x60, alignedLineBytes | (plan.metaBytes << 16));
      host->Write(0x1038, c.mergeControl);
      const uint64_t expected = c.processed
                                    ? plan.metaBytes +
                                          uint64_t{2} * aligned * (g.imageHeight + g.preRefRows + g.postRefRows) /
                                              std::max<uint32_t>(g.vBin, 1) +
                                          c.extra
                                    : camera->Core().FrameBytes();
      host->Send(simtest::Cat({{0x62, 0x0E}, simtest::BE32(1)}));
      host->Send(simtest::Cat({{0x62, 0x09}, simtest::BE32(1)}));
      Bytes data;
      const uint32_t wire = static_cast<uint32_t>((expected + 15) / 16 * 16);
      ASSERT_EQ(Dma(*host, wire + 16, &data, 10000), kSimOk);
      ASSERT_EQ(data.size(), wire);
      // Merge format 1 leads with a TIFF header area, the block behind it.
      const size_t block = c.extra;
      EXPECT_EQ(std::string(data.begin() + block + 48, data.begin() + block + 50), "P1");
      EXPECT_EQ(std::string(data.begin() + block, data.begin() + block + 4), "Meta");
      if (c.extra != 0) {
        EXPECT_EQ(std::string(data.begin(), data.begin() + 4), std::string("II*\0", 4));
      }
    }
  }
}

TEST_F(CardFeatureTest, ReferenceFifoTakesItsWordsInOrder) {
  ASSERT_EQ(Load("fibre:gsense4040:T1"), 1u);
  auto host = OpenCard();
  auto card = CardAt(0);
  auto fifo = [&](const std::vector<uint32_t>& words) {
    Bytes out(words.size() * 4);
    for (size_t i = 0; i < words.size(); ++i) simtest::StoreLE32(&out[4 * i], words[i]);
    return host->Request(kHostCardWriteReferenceFifo, CardHost::Word(0x1050), &out);
  };
  // Words while the load is off are lost.
  EXPECT_EQ(fifo({1, 2}), kSimOk);
  host->Write(0x1048, 0);
  host->Write(0x1040, 0);
  host->Write(0x1044, 3 * 8);  // three pixels
  host->Write(0x1048, 1);
  EXPECT_EQ(fifo({0x00300010, 0x00400020, 0x00310011, 0x00410021}), kSimOk);
  EXPECT_EQ(fifo({0x00320012, 0x00420022, 0xDEAD, 0xBEEF}), kSimOk);  // beyond the count: lost
  EXPECT_EQ(host->Read(0x104C), 0u);
  host->Write(0x1048, 0);
  EXPECT_EQ(card->ReferenceWords(),
            (std::vector<uint32_t>{0x00300010, 0x00400020, 0x00310011, 0x00410021, 0x00320012, 0x00420022}));
  EXPECT_EQ(host->Request(kHostCardWriteReferenceFifo, CardHost::Word(0x1054), nullptr), kSimErrorInvalidParam);
  card->StickFifo(true);
  EXPECT_GT(host->Read(0x104C).value_or(0), 0xFFFFu);
}

TEST_F(CardFeatureTest, DataChannelResetTakesTheLanesDownAndBack) {
  simtest::VirtualClock clock;
  struct Case {
    const char* options;
    bool down;        // bits 19-23 clear after 0x2C0
    uint32_t backMs;  // and are set again this long after 0x200 (0: never within 15 s)
  };
  const Case cases[] = {{"", true, 50}, {",lanesup=16000", true, 0}, {",lanesdown=stuck", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    m_bus.Clear();
    ASSERT_EQ(Load(std::string("fibre:gsense4040:T1,hostfpga=0x2010000") + c.options), 1u);
    auto host = OpenCard();
    EXPECT_EQ(host->Read(0x20).value_or(0) & 0xF80000u, 0xF80000u);
    host->Write(0x40, 0x2C0);
    EXPECT_EQ((host->Read(0x20).value_or(0) & 0xF80000u) == 0, c.down);
    host->Write(0x40, 0x200);
    if (c.backMs == 0) {
      clock.Advance(15000);
      EXPECT_EQ(host->Read(0x20).value_or(0) & 0xF80000u, 0u);
    } else {
      clock.Advance(c.backMs);
      EXPECT_EQ(host->Read(0x20).value_or(0) & 0xF80000u, 0xF80000u);
    }
  }
}

TEST_F(CardFeatureTest, TemperaturesAreSignedTenths) {
  ASSERT_EQ(Load("fibre:gsense4040:T1"), 1u);
  auto host = OpenCard();
  CardAt(0)->SetTemperatures(-23, 1005);
  EXPECT_EQ(host->Read(0xC0), 0xFFFFFFE9u);
  EXPECT_EQ(host->Read(0x10C0), 1005u);
}

}  // namespace

namespace {

using namespace kvrxsim;
using simtest::Bytes;
using simtest::CardHost;

class CardFaultTest : public simtest::HostCardTest {};

TEST_F(CardFaultTest, RequestsFailWithTheArmedOsCodeThenRecover) {
  ASSERT_EQ(Load("fibre:gsense4040:T1"), 1u);
  auto host = OpenCard();
  auto card = CardAt(0);
  card->FailRequests(kHostCardReadRegister, 31, 2);
  card->FailRequests(kHostCardDmaRead, 1117);
  Bytes out(4);
  EXPECT_EQ(host->Request(kHostCardReadRegister, CardHost::Word(0x1004), &out), 31);
  EXPECT_EQ(host->Request(kHostCardReadRegister, CardHost::Word(0x1004), &out), 31);
  EXPECT_EQ(host->Read(0x1004), card::kSecondVersionWord);
  // Other requests are not touched.
  EXPECT_EQ(host->Write(0x1070, 5), kSimOk);
  Bytes image(16);
  EXPECT_EQ(host->Request(kHostCardDmaRead, {}, &image, nullptr, 10), 1117);
  EXPECT_EQ(host->Request(kHostCardDmaRead, {}, &image, nullptr, 10), kSimOk);
}

TEST_F(CardFaultTest, CardRemovedInTheMiddleOfOperations) {
  simtest::VirtualClock clock;
  ASSERT_EQ(Load("fibre:gsense4040:T1"), 1u);
  auto host = OpenCard();
  auto card = CardAt(0);
  // The third request from now finds the card gone, and so does everything after.
  card->RemoveAfterRequests(3);
  EXPECT_TRUE(host->Read(0x20));
  EXPECT_TRUE(host->Read(0x70));
  Bytes out(4);
  EXPECT_EQ(host->Request(kHostCardReadRegister, CardHost::Word(0x1004), &out), kSimErrorNoDevice);
  EXPECT_TRUE(card->IsRemoved());
  EXPECT_EQ(host->Send({0x63, 0x00}), kSimErrorNoDevice);
  EXPECT_EQ(card->Open(), kSimErrorNoDevice);
  EXPECT_TRUE(m_bus.HostCards().empty());

  // A capture's DMA read that waits when the card goes.
  m_bus.Clear();
  ASSERT_EQ(Load("fibre:gsense4040:T2"), 1u);
  host = OpenCard();
  card = CardAt(0);
  std::atomic<bool> done{false};
  int result = 1;
  std::thread reader([&] {
    Bytes data(1 << 20);
    uint32_t n = 0;
    result = host->Request(kHostCardDmaRead, {}, &data, &n, 0);
    done = true;
  });
  while (!done) {
    card->Remove();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.join();
  EXPECT_EQ(result, kSimErrorNoDevice);
}

TEST_F(CardFaultTest, CameraUnpluggedFromItsChannelLeavesTheCardWorking) {
  simtest::VirtualClock clock;
  ASSERT_EQ(Load("fibre:gsense4040:T1;fibre:gsense400:B1"), 2u);
  auto host = OpenCard();
  auto card = CardAt(0);
  ASSERT_TRUE(m_bus.Unplug(card->Camera(FibreChannel::Top)->Id()));
  // TOP is gone from 0x70; its messages go nowhere, its DMA brings nothing.
  EXPECT_EQ(host->Read(0x70), 0x8000u | 0x3Fu);
  EXPECT_EQ(host->Exchange({0x63, 0x00}), std::nullopt);
  Bytes data(64);
  uint32_t n = 1;
  EXPECT_EQ(host->Request(kHostCardDmaRead, {}, &data, &n, 100), kSimOk);
  EXPECT_EQ(n, 0u);
  host->SelectTop(false);
  EXPECT_TRUE(host->ReadFpga(0x00));
}

}  // namespace
