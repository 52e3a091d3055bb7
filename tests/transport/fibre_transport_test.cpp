// The fibre transport against the simulated host card: enumeration per card
// and channel, the open by card version, the mailbox and DMA on the wire, the
// host operations, two cameras on one card, and the card's faults.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CStreamBuffer.h"
#include "FibreFixture.h"
#include "PixelGeneratorConfig.h"
#include "TextConv.h"
#include "hostbridge/Chostbridge.h"

namespace {

using kvrxsim::FibreChannel;
namespace hc = kvrx::hostcard;

class FibreTransportTest : public FibreFixture {
 protected:
  // Users of the open card: the bridge holds one handle for all of them.
  static uint32_t BridgeOpenCount() {
    CHOSTBRIDGE::Chostbridge* pBridge = CHOSTBRIDGE::GetSharedInstance();
    const uint32_t n = pBridge->getOpenCount();
    CHOSTBRIDGE::ReleaseSharedInstance();
    return n;
  }
  std::vector<CardRequest> Requests(uint32_t uiCode) {
    std::vector<CardRequest> out;
    for (CardRequest& r : bus.Take()) {
      if (r.uiCode == uiCode) out.push_back(std::move(r));
    }
    return out;
  }
  // Queues one frame of the card's traffic generator: lines of 100 bytes.
  static void GenerateFrame(CFibreInterfaceBase& t, uint32_t uiLines) {
    pcie_patgen_config_ex_t config{};
    config.uiWidth = 50;
    config.uiHeight = uiLines;
    config.uiBitsPerPixel = 16;
    config.uiMergeControl = 0x01;
    ASSERT_EQ(t.PCIEConfigPixelGeneratorFibre(&config), 0);
    ASSERT_EQ(t.PCIEEnablePixelGeneratorFibre(true, 1, false), 0);
  }
};

TEST(FibreEnumeration, RecordsPerCardAndChannel) {
  struct Case {
    const char* list;
    std::vector<uint32_t> statuses;  // of the records, in order
    uint32_t uiFpga;
  };
  const Case cases[] = {
      {"fibre:gsense4040:T1;fibre:gsense400:B1", {0x3F00, 0x3F}, 0x2040107},
      {"fibre:gsense400:B1,channel=bottom", {0x3F}, 0x2040107},
      {"fibre:gsense400:T1,lanes=down", {0x100}, 0x2040107},
      // An older card: one record with the QSFP status word.
      {"fibre:gsense4040:T1,hostfpga=0x2010000", {0xFFFFFFFF}, 0x2010000},
      {"fibre:gsense400,camera=none", {}, 0x2040107},
      // A card that fails its identity check is skipped; the next is listed.
      {"fibre:gsense4040:T1,drvid=0x1;fibre:gsense400:C1,card=1", {0x3F00}, 0x2040107},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    kvrx::VirtualClock clock;
    kvrx::ScopedClock scopedClock{clock};
    kvrxsim::SimBus sim;
    ASSERT_GT(sim.LoadFromList(c.list, {}), 0u);
    hc::SimHostCardBus simBus{sim};
    hc::ScopedHostCardBus scoped{&simBus};
    CWinFibreInterface lister;
    device_info_t records[4];
    std::memset(static_cast<void*>(records), 0xAB, sizeof(records));
    uint32_t count = 4;
    const int n = lister.GetAvailableDeviceList(records, &count);
    ASSERT_EQ(n, static_cast<int>(c.statuses.size()));
    EXPECT_EQ(count, c.statuses.size());
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      if (c.statuses[i] == 0xFFFFFFFF) {
        EXPECT_EQ(records[i].uiSpeed & 0xF80000u, 0xF80000u);  // the lanes of register 0x20
      } else {
        EXPECT_EQ(records[i].uiSpeed, c.statuses[i]);
      }
      EXPECT_EQ(records[i].eConnType, static_cast<uint32_t>(KVRX_CONNECTION_FIBRE));
      EXPECT_EQ(records[i].uiHostVersion >> 32, c.uiFpga);
      EXPECT_EQ(std::wcscmp(records[i].cDevicePath, records[0].cDevicePath), 0);
      EXPECT_EQ(records[i].cSerialNo[0], L'\0');  // the device list asks the camera
    }
    // Beyond the records nothing is left of the walk, and every card is closed again.
    if (c.statuses.size() < 4) {
      EXPECT_EQ(records[c.statuses.size()].cDevicePath[0], L'\0');
    }
    for (const auto& card : sim.HostCards()) {
      EXPECT_EQ(std::dynamic_pointer_cast<kvrxsim::SimPcieCard>(card)->OpenCount(), 0u);
    }
  }
}

TEST_F(FibreTransportTest, OpenByCardVersion) {
  struct Case {
    const char* options;
    bool bOpens;
    std::vector<uint32_t> mailboxWrites;  // register 0x40
    std::vector<uint32_t> waterMarks;     // register 0xA0
    uint64_t uiMinMs, uiMaxMs;            // time of the open on the virtual clock
  };
  const Case cases[] = {
      {"hostfpga=0x1FFFFFF", true, {}, {0x38003000}, 0, 100},
      {"hostfpga=0x2010000", true, {0x2C0, 0x200}, {}, 0, 1000},
      {"hostfpga=0x2010000,lanesdown=stuck", false, {0x2C0}, {}, 100, 1000},
      {"hostfpga=0x2010000,lanesup=16000", false, {0x2C0, 0x200}, {}, 15000, 16000},
      {"hostfpga=0x2040107", true, {}, {}, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    sim.Clear();
    ASSERT_EQ(Load(std::string("fibre:gsense4040:T1,") + c.options), 1u);
    device_info_t record = List().at(0);
    bus.Clear();
    CWinFibreInterface t;
    const uint64_t uiStart = clock.NowMs();
    EXPECT_EQ(t.OpenNewDevice(&record), c.bOpens);
    const uint64_t uiTook = clock.NowMs() - uiStart;
    EXPECT_GE(uiTook, c.uiMinMs);
    EXPECT_LE(uiTook, c.uiMaxMs);
    const std::vector<CardRequest> requests = bus.Take();
    EXPECT_EQ(bus.WritesTo(requests, 0x40), c.mailboxWrites);
    EXPECT_EQ(bus.WritesTo(requests, 0xA0), c.waterMarks);
    // A failed open closes the card it opened.
    EXPECT_EQ(CardAt(0)->OpenCount(), c.bOpens ? 1u : 0u);
    if (c.bOpens) {
      EXPECT_EQ(SerialOf(t), "T1");
    }
  }
}

TEST_F(FibreTransportTest, RefusedCardsAndLanesDown) {
  struct Case {
    const char* list;
    int iBridge;  // the bridge's open of the card
  };
  const Case cases[] = {
      {"fibre:gsense400:T1,drvid=0x514F5230", CHOSTBRIDGE::HB_DRIVER_ID},
      {"fibre:gsense400:T1,drvver=0x2010000", CHOSTBRIDGE::HB_DRIVER_VERSION},
      {"fibre:gsense400:T1,fpgaid=0x514F5203", CHOSTBRIDGE::HB_HW_ID},
      {"fibre:gsense400:T1,hostfpga=0x10400", CHOSTBRIDGE::HB_HW_VERSION},
      {"fibre:gsense400:T1,lanes=down", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    sim.Clear();
    ASSERT_EQ(Load(c.list), 1u);
    CHOSTBRIDGE::Chostbridge* pBridge = CHOSTBRIDGE::GetSharedInstance();
    const std::wstring path = kvrx::Utf8ToWide(CardAt(0)->Path());
    EXPECT_EQ(pBridge->open(path.c_str()), c.iBridge);
    if (c.iBridge == 0) pBridge->close();
    CHOSTBRIDGE::ReleaseSharedInstance();
    device_info_t record{};
    kvrx::CopyWide(record.cDevicePath, 1024, path);
    record.eConnType = KVRX_CONNECTION_FIBRE;
    record.uiSpeed = 0x100;
    record.uiHostVersion = uint64_t{0x2040107} << 32;
    CWinFibreInterface t;
    EXPECT_FALSE(t.OpenNewDevice(&record));
    EXPECT_FALSE(t.IsCardOpen());
    EXPECT_EQ(CardAt(0)->OpenCount(), 0u);
  }
}

TEST_F(FibreTransportTest, HostOnlyOpenTakesACardWithoutCameras) {
  ASSERT_EQ(Load("fibre:gsense400,camera=none"), 1u);
  EXPECT_TRUE(List().empty());
  {
    CWinFibreInterface host;
    ASSERT_TRUE(host.OpenHostInterface());
    host_if_info info{};
    EXPECT_GE(host.GetHostInterfaceInfo(&info), 0);
    EXPECT_EQ(info.uiHardwareVersion, uint64_t{0x2040107} << 32 | 0x20231107);
    EXPECT_EQ(info.uiDriverVersion, 0x2000302u);
    EXPECT_EQ(CardAt(0)->OpenCount(), 1u);
  }
  // One close for the one open, also through the destructor.
  EXPECT_EQ(CardAt(0)->OpenCount(), 0u);
}

TEST_F(FibreTransportTest, SecondCardWhileOneIsOpen) {
  ASSERT_EQ(Load("fibre:gsense4040:T1;fibre:gsense400:C1,card=1"), 2u);
  CWinFibreInterface t;
  device_info_t record = List().at(0);
  kvrx::CopyWide(record.cSerialNo, 256, L"T1");  // as the device list fills it
  ASSERT_TRUE(t.OpenNewDevice(&record));
  EXPECT_EQ(BridgeOpenCount(), 1u);
  // Each card has a bridge of its own: with the first card open, both cards'
  // cameras are listed, the first from the open list without traffic.
  const std::vector<device_info_t> listed = List();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(std::wcscmp(listed[0].cSerialNo, L"T1"), 0);
  EXPECT_EQ(BridgeOpenCount(), 1u);
  EXPECT_EQ(CardAt(1)->OpenCount(), 0u);
  // The second card's camera opens beside the first; each answers on its own card.
  CWinFibreInterface second;
  device_info_t other = listed[1];
  kvrx::CopyWide(other.cSerialNo, 256, L"C1");
  ASSERT_TRUE(second.OpenNewDevice(&other));
  EXPECT_EQ(CardAt(0)->OpenCount(), 1u);
  EXPECT_EQ(CardAt(1)->OpenCount(), 1u);
  EXPECT_EQ(SerialOf(t), "T1");
  EXPECT_EQ(SerialOf(second), "C1");
  second.CloseDevice();
  EXPECT_EQ(CardAt(1)->OpenCount(), 0u);
  EXPECT_EQ(CardAt(0)->OpenCount(), 1u);
  EXPECT_EQ(SerialOf(t), "T1");
}

TEST_F(FibreTransportTest, MailboxOnTheWire) {
  ASSERT_EQ(Load("fibre:gsense4040:T1"), 1u);
  CWinFibreInterface t;
  Open(t, 0);
  bus.Clear();
  uint8_t command[5] = {0x63, 0x12, 0xA1, 0xB2, 0xC3};
  EXPECT_EQ(t.SendCommand(command, 5), 0);
  std::vector<CardRequest> sent = Requests(hc::kRequestSendMessage);
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<uint8_t> words = {0, 0, 0, 5, 0x63, 0x12, 0xA1, 0xB2, 0xC3, 0, 0, 0};
  EXPECT_EQ(sent[0].in, words);

  // Commands that do not fit behind the length word are refused unsent.
  std::vector<uint8_t> big(CFibreInterfaceBase::MAX_COMMAND_BYTES + 1, 0x02);
  EXPECT_EQ(t.SendCommand(big.data(), static_cast<uint32_t>(big.size())), -1);
  EXPECT_TRUE(Requests(hc::kRequestSendMessage).empty());

  // A reply that never comes fails the query after 10 s; the next exchange gets its own.
  CardAt(0)->Camera(FibreChannel::Top)->Faults().DropReplies(1);
  const uint64_t uiStart = clock.NowMs();
  int rc = 0;
  Exchange(t, {0x02, 0x17}, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_GE(clock.NowMs() - uiStart, CFibreInterfaceBase::RESPONSE_POLL_TIMEOUT_MS);
  EXPECT_EQ(SerialOf(t), "T1");
}

TEST_F(FibreTransportTest, ImageReadsByDma) {
  ASSERT_EQ(Load("fibre:gsense4040:T1"), 1u);
  CWinFibreInterface t;
  Open(t, 0);
  // 100 bytes read 112: the whole pieces straight, the tail through the DMA buffer.
  GenerateFrame(t, 1);
  bus.Clear();
  std::vector<uint8_t> image(200, 0xEE);
  uint32_t uiLength = 100;
  EXPECT_EQ(t.RecvImageData(image.data(), &uiLength), 0);
  EXPECT_EQ(uiLength, 100u);
  EXPECT_EQ(image[100], 0xEE);  // nothing beyond the request
  uint32_t uiAsked = 0;
  for (const CardRequest& r : Requests(hc::kRequestDmaRead)) uiAsked += r.uiOutLength;
  EXPECT_EQ(uiAsked, 112u);

  // Split pieces still give the whole frame.
  GenerateFrame(t, 10);
  std::vector<uint8_t> whole(1000);
  CardAt(0)->SplitDma(48);
  uiLength = 1000;
  EXPECT_EQ(t.RecvImageData(whole.data(), &uiLength), 0);
  EXPECT_EQ(uiLength, 1000u);
  CardAt(0)->ClearFaults();

  // A stalled DMA: nothing within the pipe time-out, and no more than it.
  CardAt(0)->StallDma(true);
  t.SetImagePipeTransferTimeout(3000);
  const uint64_t uiStart = clock.NowMs();
  uiLength = 1000;
  EXPECT_EQ(t.RecvImageData(whole.data(), &uiLength), 0);
  EXPECT_EQ(uiLength, 0u);
  EXPECT_GE(clock.NowMs() - uiStart, 3000u);
  EXPECT_LE(clock.NowMs() - uiStart, 3000u + CFibreInterfaceBase::DMA_WAIT_PIECE_MS);
  CardAt(0)->StallDma(false);

  // A failed DMA request's positive system code reaches the caller negative.
  CardAt(0)->FailRequests(hc::kRequestDmaRead, 31);
  uiLength = 1000;
  EXPECT_LT(t.RecvImageData(whole.data(), &uiLength), 0);
  CardAt(0)->FailRequests(hc::kRequestReadRegister, 5);
  uint32_t uiValue = 0;
  EXPECT_LT(t.PCIEReadRegister(0x1004, &uiValue), 0);
  EXPECT_EQ(t.PCIEReadRegister(0x1004, &uiValue), 0);
  EXPECT_EQ(uiValue, 0x20231107u);
}

TEST_F(FibreTransportTest, StreamedFramesGoStraightIntoTheStreamBuffer) {
  ASSERT_EQ(Load("fibre:gsense4040:T1"), 1u);
  CWinFibreInterface t;
  Open(t, 0);
  GenerateFrame(t, 4);  // 400 bytes, padded to 400
  std::vector<uint8_t> memory(512, 0xEE);
  CStreamBuffer buffer(memory.data(), 400);
  uint32_t uiLength = 0;
  t.StreamerStartReceive();
  bus.Clear();
  EXPECT_EQ(t.StreamerRecvImageData(&buffer, &uiLength), 0);
  EXPECT_EQ(uiLength, 400u);
  std::vector<CardRequest> dma = Requests(hc::kRequestDmaRead);
  ASSERT_EQ(dma.size(), 1u);
  EXPECT_EQ(dma[0].uiOutLength, 400u);
  EXPECT_EQ(memory[400], 0xEE);

  // A stopped streamer ends its read after the current piece.
  CardAt(0)->StallDma(true);
  t.StreamerStopReceive();
  const uint64_t uiStart = clock.NowMs();
  uiLength = 0;
  EXPECT_EQ(t.StreamerRecvImageData(&buffer, &uiLength), 0);
  EXPECT_EQ(uiLength, 0u);
  EXPECT_EQ(Requests(hc::kRequestDmaRead).size(), 1u);
  EXPECT_LE(clock.NowMs() - uiStart, CFibreInterfaceBase::DMA_WAIT_PIECE_MS);
}

TEST_F(FibreTransportTest, HostOperationsOnTheCard) {
  ASSERT_EQ(Load("fibre:gsense4040:T1"), 1u);
  CWinFibreInterface t;
  Open(t, 0);
  auto card = CardAt(0);

  // Reference frames: 31 pixels are refused without touching the card.
  std::vector<uint16_t> planes[4];
  for (int p = 0; p < 4; ++p) {
    planes[p].resize(32);
    for (uint16_t i = 0; i < 32; ++i) planes[p][i] = static_cast<uint16_t>(0x1000 * (p + 1) + i);
  }
  ref_frames_t frames{31, 1, planes[0].data(), planes[1].data(), planes[2].data(), planes[3].data()};
  bus.Clear();
  EXPECT_EQ(t.PCIESetHardwareReferenceFrames(&frames), -1);
  EXPECT_TRUE(bus.Take().empty());
  // 32 pixels: two words each, multiplicative plane high, additive low.
  frames.uiWidth = 32;
  EXPECT_EQ(t.PCIESetHardwareReferenceFrames(&frames), 0);
  const std::vector<uint32_t> words = card->ReferenceWords();
  ASSERT_EQ(words.size(), 64u);
  EXPECT_EQ(words[0], 0x30001000u);  // multiplicative low << 16 | additive low
  EXPECT_EQ(words[1], 0x40002000u);  // multiplicative high << 16 | additive high
  EXPECT_EQ(words[62], 0x301F101Fu);
  EXPECT_EQ(words[63], 0x401F201Fu);
  // A FIFO that does not drain did not take the frames.
  card->StickFifo(true);
  EXPECT_LT(t.PCIESetHardwareReferenceFrames(&frames), 0);
  card->StickFifo(false);

  // The streamer's control write replaces the low 8 bits only.
  card->PokeRegister(0x1234, 0xABCD12);
  EXPECT_EQ(t.StreamerWriteControlRegister(0x1234, 0x1FF), 0);
  EXPECT_EQ(card->PeekRegister(0x1234), 0xABCDFFu);

  // Flash texts: both flashes, never a third; the selection is the caller's after.
  wchar_t fibreText[] = L"FIBRE-FPGA-0123";
  wchar_t pcieText[] = L"PCIE-FPGA-4567";
  wchar_t* texts[3] = {fibreText, pcieText, fibreText};
  EXPECT_EQ(t.PCIESetHostSerialNumbers(texts, 3), -1);
  ASSERT_EQ(t.PCIESetISPDevice(1), 0);
  EXPECT_EQ(t.PCIESetHostSerialNumbers(texts, 2), 0);
  CHOSTBRIDGE::Chostbridge* pBridge = CHOSTBRIDGE::GetSharedInstance();
  EXPECT_EQ(pBridge->getISPDevice(), 1u);
  host_if_info info{};
  EXPECT_GT(t.GetHostInterfaceInfo(&info), 0);
  EXPECT_STREQ(info.cFibreFlashText, fibreText);
  EXPECT_STREQ(info.cPCIeFlashText, pcieText);
  EXPECT_EQ(pBridge->getISPDevice(), 1u);
  // A text that fills its 32 bytes ends there.
  ASSERT_EQ(t.PCIESetISPDevice(0), 0);
  ASSERT_EQ(t.PCIESetFpgaEEPROMWriteEnable(true), 0);
  ASSERT_EQ(t.PCIEFpgaEEPROMEraseSector(255), 0);
  std::vector<uint8_t> full(40, 'Z');
  ASSERT_EQ(t.PCIESetFpgaEEPROMWriteEnable(true), 0);
  ASSERT_EQ(t.PCIEFpgaEEPROMProgramBytes(0xFF0000, full.data(), 40), 0);
  EXPECT_GT(t.GetHostInterfaceInfo(&info), 0);
  EXPECT_EQ(std::wcslen(info.cFibreFlashText), 32u);
  CHOSTBRIDGE::ReleaseSharedInstance();

  // Versions and status agree with the card.
  wchar_t text[32] = {};
  EXPECT_EQ(t.GetHostHardwareVersion(text, 32), 0x2040107u);
  EXPECT_STREQ(text, L"0x02040107:0x20231107");
  uint32_t uiQsfp = 0, uiChannels = 0;
  EXPECT_EQ(t.GetHostStatus(&uiQsfp, &uiChannels), 0);
  EXPECT_EQ(uiChannels & 0x3F00u, 0x3F00u);
}

TEST_F(FibreTransportTest, TwoCamerasOnOneCard) {
  ASSERT_EQ(Load("fibre:gsense4040:T1;fibre:gsense400:B1"), 2u);
  CWinFibreInterface top, bottom;
  Open(top, 0);
  Open(bottom, 1);
  EXPECT_EQ(BridgeOpenCount(), 2u);
  // The same camera is not opened twice in one process.
  CWinFibreInterface again;
  device_info_t record = List().at(0);
  EXPECT_FALSE(again.OpenNewDevice(&record));
  EXPECT_EQ(BridgeOpenCount(), 2u);

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(SerialOf(top), "T1");
    EXPECT_EQ(SerialOf(bottom), "B1");
  }
  // The geometry's line-length write to 0x70 leaves the writer's channel selected.
  EXPECT_EQ(bottom.PCIEWriteRegister(0x70, 0x1800), 0);
  EXPECT_EQ(CardAt(0)->ActiveChannel(), FibreChannel::Bottom);
  EXPECT_EQ(top.PCIEWriteRegister(0x70, 0x1800), 0);
  EXPECT_EQ(CardAt(0)->ActiveChannel(), FibreChannel::Top);
  EXPECT_EQ(SerialOf(bottom), "B1");

  // The image-path reset acts on the whole card: with the other camera open
  // only this camera's channel is read away.
  bus.Clear();
  EXPECT_EQ(bottom.ResetImageDataPath(), 0);
  EXPECT_TRUE(bus.WritesTo(bus.Take(), 0x20).empty());
  EXPECT_EQ(SerialOf(top), "T1");
  top.CloseDevice();
  EXPECT_EQ(bottom.ResetImageDataPath(), 0);
  EXPECT_FALSE(bus.WritesTo(bus.Take(), 0x20).empty());
  EXPECT_EQ(BridgeOpenCount(), 1u);
}

TEST_F(FibreTransportTest, ExchangeWaitsBehindTheOtherCamerasDmaOneShortPiece) {
  ASSERT_EQ(Load("fibre:gsense4040:T1;fibre:gsense400:B1"), 2u);
  CWinFibreInterface top, bottom;
  Open(top, 0);
  Open(bottom, 1);
  CardAt(0)->StallDma(true);
  bottom.SetImagePipeTransferTimeout(3000);
  bus.Clear();
  std::atomic<bool> bDone{false};
  std::thread receive([&] {
    std::vector<uint8_t> image(4096);
    uint32_t uiLength = 4096;
    bottom.RecvImageData(image.data(), &uiLength);
    bDone = true;
  });
  // Once the receive waits in its DMA piece, each exchange of the other
  // camera waits for one piece at most.
  while (Requests(hc::kRequestDmaRead).empty() && !bDone) std::this_thread::yield();
  uint64_t uiLongest = 0;
  for (int i = 0; i < 5 && !bDone; ++i) {
    const uint64_t uiStart = clock.NowMs();
    EXPECT_EQ(SerialOf(top), "T1");
    uiLongest = std::max(uiLongest, clock.NowMs() - uiStart);
  }
  receive.join();
  EXPECT_LE(uiLongest, CFibreInterfaceBase::DMA_WAIT_PIECE_MS + 20);
  RecordProperty("longest_exchange_ms", static_cast<int>(uiLongest));
}

TEST_F(FibreTransportTest, StuckEngineOrBusyFlashIsNoSuccess) {
  for (const char* options : {"isp=stuck", "flash=busy", "flashwrite=lost"}) {
    SCOPED_TRACE(options);
    sim.Clear();
    ASSERT_EQ(Load(std::string("fibre:gsense4040:T1,") + options), 1u);
    CWinFibreInterface t;
    Open(t, 0);
    wchar_t text[] = L"NEW-TEXT";
    wchar_t* texts[1] = {text};
    const int iWritten = t.PCIESetHostSerialNumbers(texts, 1);
    host_if_info info{};
    t.GetHostInterfaceInfo(&info);
    // Either the write reports its failure or the text is really there.
    if (iWritten >= 0) {
      EXPECT_STREQ(info.cFibreFlashText, text);
    } else {
      EXPECT_STRNE(info.cFibreFlashText, text);
    }
    if (std::string(options) != "flashwrite=lost") {
      EXPECT_LT(iWritten, 0);
    }
    uint8_t id[3] = {};
    uint32_t uiLength = 3;
    if (std::string(options) == "isp=stuck") {
      EXPECT_LT(t.PCIEGetFpgaEEPROMDeviceID(id, &uiLength), 0);
    }
  }
}

TEST_F(FibreTransportTest, CardRemovedMidOperation) {
  ASSERT_EQ(Load("fibre:gsense4040:T1"), 1u);
  CWinFibreInterface t;
  Open(t, 0);
  const std::wstring path = kvrx::Utf8ToWide(CardAt(0)->Path());
  CardAt(0)->RemoveAfterRequests(1);
  uint32_t uiValue = 0;
  EXPECT_LT(t.PCIEReadRegister(0x1004, &uiValue), 0);
  int rc = 0;
  Exchange(t, {0x02, 0x17}, &rc);
  EXPECT_EQ(rc, -1);
  std::vector<uint8_t> image(256);
  uint32_t uiLength = 256;
  EXPECT_LT(t.RecvImageData(image.data(), &uiLength), 0);
  t.CloseDevice();
  // Later opens fail: the bridge reports the card missing.
  CHOSTBRIDGE::Chostbridge* pBridge = CHOSTBRIDGE::GetSharedInstance();
  EXPECT_EQ(pBridge->open(path.c_str()), CHOSTBRIDGE::HB_NO_INTERFACE);
  CHOSTBRIDGE::ReleaseSharedInstance();
  EXPECT_TRUE(List().empty());
}

}  // namespace
