// The host bridge against a small card behind the host-card layer: the open
// with its identity checks and open count, request bounds, the register
// sequences of the QSFP reset, traffic generator and channel selection, DMA
// reads and the error texts.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "Clock.h"
#include "FakeHostCard.h"
#include "LogWatch.h"
#include "TextConv.h"
#include "hostbridge/Chostbridge.h"

namespace {

using namespace CHOSTBRIDGE;
using kvrx::test::FakeHostCard;
using kvrx::test::FakeHostCardBus;

constexpr const wchar_t* kPathA = L"card:a";
constexpr const wchar_t* kPathB = L"card:b";

class HostBridge : public ::testing::Test {
 protected:
  kvrx::VirtualClock clock;
  kvrx::ScopedClock useClock{clock};
  FakeHostCardBus bus;
  std::shared_ptr<FakeHostCard> card = bus.Add(kPathA);
  std::shared_ptr<FakeHostCard> cardB = bus.Add(kPathB);
  kvrx::hostcard::ScopedHostCardBus useBus{&bus};
  std::unique_ptr<Chostbridge> bridge = std::make_unique<Chostbridge>();

  void Open() { ASSERT_EQ(bridge->open(kPathA), 0); }
  std::vector<uint32_t> WrittenValues(uint32_t uiAddress) {
    std::vector<uint32_t> values;
    for (const auto& a : card->Writes(uiAddress)) values.push_back(a.uiValue);
    return values;
  }
};

TEST_F(HostBridge, ErrorTextsAndVersionText) {
  const struct {
    int iCode;
    const char* pText;
  } cases[] = {
      {0, "No error"},
      {-2, "Null pointer"},
      {-14, "Invalid value for parameter 4"},
      {-103, "PCIe interface is already open"},
      {-113, "Data transfer parameters are not defined"},
      {-116, "Insufficient disk space"},
      {-117, "DMA transfer failed"},
      {-200, "Driver ID does not match library build"},
      {-203, "PCIe HW version does not match library build"},
      {EIO, "Input/output error"},  // an operating-system code: the system's text
      {-9999, "ERROR(-9999)"},
      {100000, "ERROR(100000)"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(GetErrorText(c.iCode), c.pText) << c.iCode;
    EXPECT_EQ(std::wstring(GetErrorTextW(c.iCode)), kvrx::Utf8ToWide(c.pText)) << c.iCode;
  }
  // -1 is the calling thread's last error, kept apart per thread.
  EXPECT_EQ(bridge->readRegisterValue(0x20), 0u);
  EXPECT_EQ(Chostbridge::getLastError(), HB_NOT_OPEN);
  EXPECT_STREQ(GetErrorText(-1), "PCIe interface is not open");
  std::thread([] { EXPECT_STREQ(GetErrorText(-1), "No error"); }).join();

  EXPECT_EQ(FormatVersionText(0x2000302), L"2.0.3.2");
  EXPECT_EQ(FormatVersionText(0xFF00107F), L"255.0.16.127");
}

TEST_F(HostBridge, IdentityChecksInOrderAndAFailedCardIsClosed) {
  const struct {
    uint32_t uiFpgaId, uiFpgaVersion, uiDriverId, uiDriverVersion;
    int iResult;
  } cases[] = {
      {0x514F5202, 0x2030100, 0x514F5231, 0x2000302, 0},
      {0x514F5203, 0x2030100, 0x514F5231, 0x2000302, -202},
      {0x514F5203, 0x00001000, 0x0, 0x0, -202},  // the FPGA id comes first
      // The version counts without its top four bits and its low byte:
      // 1.4.0.0 is refused, 1.5.0.0 is the first accepted.
      {0x514F5202, 0x01040000, 0x514F5231, 0x2000302, -203},
      {0x514F5202, 0x0104FFFF, 0x514F5231, 0x2000302, -203},
      {0x514F5202, 0x01050000, 0x514F5231, 0x2000302, 0},
      {0x514F5202, 0x000104FF, 0x514F5231, 0x2000302, -203},
      {0x514F5202, 0x00010500, 0x514F5231, 0x2000302, -203},  // 0.1.5.0: the low byte does not count
      {0x514F5202, 0xF1050000, 0x514F5231, 0x2000302, 0},
      {0x514F5202, 0xF1040000, 0x514F5231, 0x2000302, -203},  // nor do the top four bits
      {0x514F5202, 0xF10500FF, 0x0, 0x2000302, -200},         // the version passed: the driver id is next
      {0x514F5202, 0x2030100, 0x514F5231, 0x1FFFFFF, -201},
      {0x514F5202, 0x2030100, 0x514F5231, 0x2000000, 0},
      {0x514F5202, 0x2030100, 0x514F5231, 0x200FFFF, 0},
      {0x514F5202, 0x2030100, 0x514F5231, 0x2010000, -201},
  };
  for (const auto& c : cases) {
    card->uiFpgaId = c.uiFpgaId;
    card->uiFpgaVersion = c.uiFpgaVersion;
    card->uiDriverId = c.uiDriverId;
    card->uiDriverVersion = c.uiDriverVersion;
    const int iReads = card->iDriverInfoReads;
    // Twice: a card that failed is closed, so the second open checks it again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(bridge->open(kPathA), c.iResult) << std::hex << c.uiFpgaId << " " << c.uiFpgaVersion;
      EXPECT_EQ(card->iDriverInfoReads, iReads + attempt + 1);
      if (c.iResult == 0) {
        bridge->close();
      } else {
        EXPECT_EQ(Chostbridge::getLastError(), c.iResult);
        // Nothing of the refused card is kept: the block holds the library's expected values.
        DRV_INFO info{};
        bridge->copyDriverInfo(&info);
        EXPECT_EQ(DriverInfoDriverId(info), kDriverId);
        EXPECT_EQ(DriverInfoDriverVersion(info), kLibraryDriverVersion);
        EXPECT_EQ(DriverInfoFpgaVersion(info), 0u);
      }
      EXPECT_FALSE(bridge->isOpen());
      EXPECT_EQ(bridge->getOpenCount(), 0u);
      EXPECT_EQ(card->iOpens, 0);
    }
  }
}

TEST_F(HostBridge, OpenFailuresOfThePath) {
  EXPECT_EQ(bridge->open(L"card:none"), HB_NO_INTERFACE);
  card->bBusy = true;
  EXPECT_EQ(bridge->open(kPathA), HB_BUSY);
  card->bBusy = false;
  card->Remove();
  EXPECT_EQ(bridge->open(kPathA), HB_NO_INTERFACE);
  EXPECT_EQ(bridge->open(nullptr), HB_NULL_POINTER);
  EXPECT_FALSE(bridge->isOpen());
  // A request failing with an operating-system code fails the open and closes the card.
  cardB->uiFailRequest = kvrx::hostcard::kRequestInitDriver;
  cardB->uiFailCode = 31;
  EXPECT_EQ(bridge->open(kPathB), 31);
  EXPECT_EQ(cardB->iOpens, 0);
}

TEST_F(HostBridge, OpenCountAndAnotherPathWhileOpen) {
  Open();
  ASSERT_EQ(bridge->open(kPathA), 0);
  EXPECT_EQ(bridge->getOpenCount(), 2u);
  EXPECT_EQ(card->iOpens, 1);  // one handle for all users
  EXPECT_EQ(card->iDriverInfoReads, 1);

  // Another card while one is open: refused, nothing counted, the other card untouched.
  EXPECT_EQ(bridge->open(kPathB), HB_ALREADY_OPEN);
  EXPECT_EQ(bridge->getOpenCount(), 2u);
  EXPECT_EQ(cardB->iOpens, 0);
  EXPECT_EQ(cardB->iRequests, 0);

  bridge->close();
  EXPECT_TRUE(bridge->isOpen());
  EXPECT_EQ(card->iOpens, 1);
  bridge->close();
  EXPECT_FALSE(bridge->isOpen());
  EXPECT_EQ(card->iOpens, 0);
  bridge->close();  // nothing left to close
  EXPECT_EQ(bridge->getOpenCount(), 0u);
  EXPECT_EQ(bridge->open(kPathB), 0);
  EXPECT_EQ(cardB->iOpens, 1);
}

TEST_F(HostBridge, RequestBoundsAreCheckedBeforeAnyRequest) {
  uint32_t words[kMaxMessageWords + 1] = {};
  uint32_t uiCount = 0;
  uint8_t bytes[16];
  // Not open: -102 for every card operation.
  EXPECT_EQ(bridge->readRegister(0x20, words, 1), HB_NOT_OPEN);
  EXPECT_EQ(bridge->writeRegisterValue(0x20, 1), HB_NOT_OPEN);
  EXPECT_EQ(bridge->sendMessage(words, 1), HB_NOT_OPEN);
  EXPECT_EQ(bridge->dmaRead(bytes, 16, &uiCount, 10), HB_NOT_OPEN);
  EXPECT_EQ(bridge->resetQSFP(false, true, false, 0), HB_NOT_OPEN);
  Open();
  const int iRequests = card->iRequests;
  const struct {
    const char* pWhat;
    int iResult;
    int iExpected;
  } cases[] = {
      {"read 0 words", bridge->readRegister(0x20, words, 0), HB_INVALID_LENGTH},
      {"read 65 words", bridge->readRegister(0x20, words, 65), HB_INVALID_LENGTH},
      {"read null", bridge->readRegister(0x20, nullptr, 1), HB_NULL_POINTER},
      {"write 65 words", bridge->writeRegister(0x20, words, 65), HB_INVALID_LENGTH},
      {"write null", bridge->writeRegister(0x20, nullptr, 1), HB_NULL_POINTER},
      {"fifo 0 words", bridge->writeReferenceFifo(0x1050, words, 0), HB_INVALID_LENGTH},
      {"fifo null", bridge->writeReferenceFifo(0x1050, nullptr, 4), HB_NULL_POINTER},
      {"message 0 words", bridge->sendMessage(words, 0), HB_INVALID_LENGTH},
      {"message 2,049 words", bridge->sendMessage(words, 2049), HB_INVALID_LENGTH},
      {"message null", bridge->sendMessage(nullptr, 1), HB_NULL_POINTER},
      {"response 0 words", bridge->getResponse(words, 0, &uiCount), HB_NULL_POINTER},
      {"response null count", bridge->getResponse(words, 4, nullptr), HB_NULL_POINTER},
      {"dma 0 bytes", bridge->dmaRead(bytes, 0, &uiCount, 10), HB_INVALID_LENGTH},
      {"dma over 512 MiB", bridge->dmaRead(bytes, 0x20000001, &uiCount, 10), HB_INVALID_LENGTH},
      {"dma null", bridge->dmaRead(nullptr, 16, &uiCount, 10), HB_NULL_POINTER},
      {"status null", bridge->getDmaStatus(nullptr), HB_NULL_POINTER},
      {"loopback 5", bridge->resetQSFP(false, false, false, 5), HB_INVALID_PARAM4},
  };
  for (const auto& c : cases) EXPECT_EQ(c.iResult, c.iExpected) << c.pWhat;
  EXPECT_EQ(card->iRequests, iRequests);

  // The upper bounds themselves are taken.
  EXPECT_EQ(bridge->readRegister(0x100, words, 64), 0);
  EXPECT_EQ(bridge->sendMessage(words, 2048), 0);
  ASSERT_EQ(card->messages.size(), 1u);
  EXPECT_EQ(card->messages[0].size(), 2048u);
}

TEST_F(HostBridge, RegistersMailboxAndPositiveCodes) {
  Open();
  const uint32_t values[3] = {0x11111111, 0x22222222, 0x33333333};
  ASSERT_EQ(bridge->writeRegister(0x300, values, 3), 0);
  uint32_t back[3] = {};
  ASSERT_EQ(bridge->readRegister(0x300, back, 3), 0);
  EXPECT_EQ(back[2], 0x33333333u);
  EXPECT_EQ(bridge->readRegisterValue(0x304), 0x22222222u);

  const uint32_t message[2] = {0x05000000, 0x01020304};
  ASSERT_EQ(bridge->sendMessage(message, 2), 0);
  EXPECT_EQ(card->messages.back(), std::vector<uint32_t>(message, message + 2));
  card->responses.push_back({0xAABBCCDD, 0x01020304, 0x05060708});
  uint32_t reply[2] = {};
  uint32_t uiWords = 99;
  ASSERT_EQ(bridge->getResponse(reply, 2, &uiWords), 0);
  EXPECT_EQ(uiWords, 2u);  // never more than the buffer holds
  EXPECT_EQ(reply[1], 0x01020304u);
  ASSERT_EQ(bridge->getResponse(reply, 2, &uiWords), 0);
  EXPECT_EQ(uiWords, 0u);

  // A failed request gives the system's code, kept as the thread's last error;
  // the value read is 0.
  card->uiFailRequest = kvrx::hostcard::kRequestReadRegister;
  card->uiFailCode = EIO;
  EXPECT_EQ(bridge->readRegisterValue(0x304), 0u);
  EXPECT_EQ(Chostbridge::getLastError(), EIO);
  card->uiFailRequest = kvrx::hostcard::kRequestSendMessage;
  card->uiFailCode = 1167;
  EXPECT_EQ(bridge->sendMessage(message, 2), 1167);

  // A card gone away: every request fails, and so does the next open.
  card->Remove();
  EXPECT_EQ(bridge->readRegister(0x300, back, 1), HB_NO_INTERFACE);
  bridge->close();
  EXPECT_EQ(bridge->open(kPathA), HB_NO_INTERFACE);
}

TEST_F(HostBridge, TrafficGeneratorRegisters) {
  Open();
  card->registers[0xA4] = 0x13;
  ASSERT_EQ(bridge->startTrafficGenFibre(true, 1, 7, 655, 0x55, true), 0);
  const uint32_t uiControl = (1 << 3) | 4;
  EXPECT_EQ(WrittenValues(0xB0), (std::vector<uint32_t>{2, uiControl, uiControl | 1}));
  EXPECT_EQ(WrittenValues(0xB8), std::vector<uint32_t>{0x55});
  EXPECT_EQ(WrittenValues(0xB4), std::vector<uint32_t>{7});
  EXPECT_EQ(WrittenValues(0xBC), std::vector<uint32_t>{655u * 0x640000u});
  EXPECT_EQ(WrittenValues(0xA4), std::vector<uint32_t>{0x17});

  // Mode 0 clears the option; the mode field is bits 3 to 10.
  card->accesses.clear();
  ASSERT_EQ(bridge->startTrafficGenFibre(true, 0x1FF, 1, 0, 0, false), 0);
  EXPECT_EQ(WrittenValues(0xB0), (std::vector<uint32_t>{2, 0x7F8, 0x7F9}));
  EXPECT_EQ(WrittenValues(0xA4), std::vector<uint32_t>{0x17});
  ASSERT_EQ(bridge->startTrafficGenFibre(true, 0, 1, 0, 0, false), 0);
  EXPECT_EQ(card->registers[0xA4], 0x13u);

  // A delay of 656 no longer fits: refused after the reset, nothing else written.
  card->accesses.clear();
  EXPECT_EQ(bridge->startTrafficGenFibre(true, 1, 7, 656, 0, false), HB_INVALID_PARAM4);
  EXPECT_EQ(WrittenValues(0xB0), std::vector<uint32_t>{2});
  EXPECT_EQ(card->AccessCount(), 1u);

  card->accesses.clear();
  ASSERT_EQ(bridge->startTrafficGenFibre(false, 1, 7, 10, 0, false), 0);
  EXPECT_EQ(WrittenValues(0xB0), (std::vector<uint32_t>{2, 0}));
  EXPECT_EQ(card->AccessCount(), 2u);

  ASSERT_EQ(bridge->setWaterMarks(0x3800, 0x13000), 0);
  EXPECT_EQ(card->registers[0xA0], 0x38003000u);
}

TEST_F(HostBridge, QsfpResetSequenceAndReadyWait) {
  Open();
  // Image and data reset, Far PCS loopback (4), soft reset.
  ASSERT_EQ(bridge->resetQSFP(true, true, true, 3), 0);
  EXPECT_EQ(WrittenValues(0xB0), (std::vector<uint32_t>{2, 0}));
  EXPECT_EQ(WrittenValues(0x20), (std::vector<uint32_t>{0, 0x64, 4, 0x14, 4}));

  card->accesses.clear();
  ASSERT_EQ(bridge->resetQSFP(false, false, true, 4), 0);
  EXPECT_EQ(WrittenValues(0x20), (std::vector<uint32_t>{0, 0x46, 6}));

  // Bits 16 to 18 never come back: -7 after 5,000 ms of the clock.
  card->bQsfpReady = false;
  const uint64_t uiStart = clock.NowMs();
  EXPECT_EQ(bridge->resetQSFP(false, true, false, 0), HB_TIMEOUT);
  EXPECT_GE(clock.NowMs() - uiStart, 5000u);
  EXPECT_LT(clock.NowMs() - uiStart, 5100u);
}

TEST_F(HostBridge, ChannelsLanesAndVersionsByFpgaVersion) {
  Open();                          // FPGA 0x2030100: two channels
  card->registers[0x70] = 0x3F3F;  // BOTTOM active
  EXPECT_EQ(bridge->getActiveChannel(), 0);
  ASSERT_EQ(bridge->setActiveChannel(true), 0);
  EXPECT_EQ(card->registers[0x70], 0xBF3Fu);
  EXPECT_EQ(bridge->getActiveChannel(), 1);
  card->accesses.clear();
  ASSERT_EQ(bridge->setActiveChannel(true), 0);  // unchanged: not written
  EXPECT_TRUE(card->Writes(0x70).empty());
  ASSERT_EQ(bridge->setActiveChannel(false), 0);
  EXPECT_EQ(card->registers[0x70], 0x3F3Fu);

  const struct {
    uint32_t uiRegister;
    uint32_t uiStatus;
    bool bUp;
  } lanes[] = {
      {0x3F3F, 0x0100, true}, {0x3E3F, 0x0100, false}, {0x3F00, 0x0001, false},
      {0x003F, 0x0001, true}, {0x3F3F, 0x0000, false},
  };
  for (const auto& l : lanes) {
    card->registers[0x70] = l.uiRegister;
    uint32_t uiSeen = 0;
    EXPECT_EQ(bridge->getLanesUp(l.uiStatus, &uiSeen), l.bUp) << std::hex << l.uiRegister << " " << l.uiStatus;
    EXPECT_EQ(uiSeen, l.uiRegister);
  }
  uint32_t uiFpga = 0, uiSecond = 0, uiStatus0 = 0, uiStatus1 = 0;
  bridge->getVersions(&uiFpga, &uiSecond);
  EXPECT_EQ(uiFpga, 0x2030100u);
  EXPECT_EQ(uiSecond, card->uiSecondWord);
  ASSERT_EQ(bridge->getHostStatus(&uiStatus0, &uiStatus1), 0);
  EXPECT_EQ(uiStatus0 & 0xFF0000u, 0xFF0000u);
  EXPECT_EQ(uiStatus1, card->registers[0x70]);
  DRV_INFO info{};
  bridge->copyDriverInfo(&info);
  EXPECT_EQ(DriverInfoFpgaVersion(info), 0x2030100u);
  EXPECT_EQ(DriverInfoDriverId(info), kDriverId);
  bridge->close();

  // One channel, no second version word: 0x70 and 0x1004 are never touched.
  card->uiFpgaVersion = 0x1FFFFFF;
  Open();
  card->accesses.clear();
  EXPECT_EQ(bridge->getActiveChannel(), 1);
  EXPECT_EQ(bridge->setActiveChannel(false), 0);
  bridge->getVersions(&uiFpga, &uiSecond);
  EXPECT_EQ(uiSecond, 0u);
  ASSERT_EQ(bridge->getHostStatus(&uiStatus0, &uiStatus1), 0);
  EXPECT_EQ(uiStatus1, 0u);
  EXPECT_TRUE(bridge->getLanesUp(0, nullptr));  // 0x20 bits 19 to 23
  card->bQsfpReady = false;
  EXPECT_TRUE(bridge->getLanesUp(0, nullptr));
  for (const auto& a : card->accesses) EXPECT_EQ(a.uiAddress, 0x20u);
}

TEST_F(HostBridge, DmaReadsWholePartialAndFailed) {
  Open();
  std::vector<uint8_t> frame(112);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  card->PushDma(frame);
  std::vector<uint8_t> buffer(112, 0xEE);
  uint32_t uiCount = 0;
  ASSERT_EQ(bridge->dmaRead(buffer.data(), 112, &uiCount, 2000), 0);
  EXPECT_EQ(uiCount, 112u);
  EXPECT_EQ(buffer, frame);

  // The driver's time-out: success with what arrived, counted by the DMA status.
  card->PushDma(std::vector<uint8_t>(48, 0x5A));
  ASSERT_EQ(bridge->dmaRead(buffer.data(), 112, &uiCount, 2000), 0);
  EXPECT_EQ(uiCount, 48u);
  EXPECT_EQ(Chostbridge::getLastError(), HB_DMA_TIMEOUT);
  EXPECT_EQ(buffer[47], 0x5A);

  DMA_STATUS status{};
  ASSERT_EQ(bridge->getDmaStatus(&status), 0);
  EXPECT_EQ(DmaStatusBytesTransferred(status), 48u);

  card->uiFailRequest = kvrx::hostcard::kRequestDmaRead;
  card->uiFailCode = EIO;
  EXPECT_EQ(bridge->dmaRead(buffer.data(), 112, &uiCount, 2000), HB_DMA_FAILED);
}

// A DMA read waiting for data holds its own lock, not the device lock: the
// card's registers stay usable, and closing the card ends the wait.
TEST_F(HostBridge, WaitingDmaLeavesRegistersFreeAndEndsAtClose) {
  Open();
  card->bDmaBlocks = true;
  std::atomic<int> iDmaResult{1};
  std::vector<uint8_t> buffer(64);
  std::thread reader([&] {
    uint32_t uiCount = 0;
    iDmaResult = bridge->dmaRead(buffer.data(), 64, &uiCount, 0);
  });
  // The register traffic goes on while the reader waits (its wait ends only
  // with the data below, so a held device lock would hang this test).
  while (card->DmaWaiting() == 0) std::this_thread::yield();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(bridge->writeRegisterValue(0x300, static_cast<uint32_t>(i)), 0);
  card->PushDma(std::vector<uint8_t>(64, 1));
  reader.join();
  EXPECT_EQ(iDmaResult.load(), 0);

  std::thread waiting([&] {
    uint32_t uiCount = 0;
    iDmaResult = bridge->dmaRead(buffer.data(), 64, &uiCount, 0);
  });
  while (card->DmaWaiting() == 0) std::this_thread::yield();
  bridge->close();
  waiting.join();
  EXPECT_EQ(iDmaResult.load(), HB_DMA_FAILED);
  EXPECT_EQ(card->iOpens, 0);
}

TEST_F(HostBridge, SharedInstanceIsCountedAndClosesWithItsLastUser) {
  bridge.reset();
  Chostbridge* pFirst = GetSharedInstance();
  Chostbridge* pSecond = GetSharedInstance();
  ASSERT_EQ(pFirst, pSecond);
  ASSERT_EQ(pFirst->open(kPathA), 0);
  ReleaseSharedInstance();
  EXPECT_EQ(card->iOpens, 1);
  ReleaseSharedInstance();  // the last reference: the card is closed with it
  EXPECT_EQ(card->iOpens, 0);
  Chostbridge* pNew = GetSharedInstance();
  EXPECT_FALSE(pNew->isOpen());
  ReleaseSharedInstance();
}

// The log lines keep their texts, wide and narrow arguments in their places.
TEST_F(HostBridge, LogLines) {
  kvrxtest::LogWatch log;
  Chostbridge traced;
  card->uiFpgaId = 0x514F5203;
  EXPECT_EQ(traced.open(kPathA), HB_HW_ID);
  card->uiFpgaId = kFpgaId;
  ASSERT_EQ(traced.open(kPathA), 0);
  card->registers[0x70] = 0x3F3F;
  ASSERT_EQ(traced.setActiveChannel(true), 0);
  ASSERT_EQ(traced.resetQSFP(false, true, false, 3), 0);
  card->uiFailRequest = kvrx::hostcard::kRequestWriteRegister;
  card->uiFailCode = EIO;
  EXPECT_EQ(traced.writeRegisterValue(0x300, 1), EIO);
  const uint8_t data[2] = {};
  EXPECT_EQ(traced.ispProgramBytes(0x100FF, data, 2), -1);
  traced.close();
  for (const char* pLine : {
           "<-- Chostbridge() libVer=1.1.0.0, drvVer=2.0.3.2, drvPath=/dev/qorpcie",
           "--> Chostbridge::open(card:a)",
           "    Chostbridge::open: FPGA ID (514f5203) does not match library build (514f5202)",
           "CHOSTBRIDGE::Chostbridge::setActiveChannel: Selecting TOP channel with 0x0000bf3f",
           "    resetQSFP, setting loopback mode to Far PCS",
           "<-- resetQSFP, qorpcie interface ready in ",
           "<-- ioControl: DeviceIoControl returned error(5): Input/output error. outBuf= ",
           "<-- writeRegister: unable to write register 0x0300 : Input/output error",
           "CHOSTBRIDGE::Chostbridge::ispProgramBytes: ERROR- program data crosses page boundary: uiOffset= 0x100ff, "
           "uiLength= 0x2",
           "<-> Chostbridge::close()",
           "--- Chostbridge::DoClose(): Library really closed.",
       }) {
    EXPECT_TRUE(log.Has(pLine)) << pLine;
  }
}

}  // namespace
