// The host card's line and frame geometry on the fibre link, and a cut reply
// of the mode count: a camera object over a stand-in fibre transport whose
// camera side is the simulated camera core and whose host-card registers are
// recorded.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "CQORCamDevice.h"
#include "Clock.h"
#include "Factories.h"
#include "kvrxsim/CameraCore.h"
#include "kvrxsim/Models.h"
#include "../FibreCoreTransport.h"

namespace {

// What the host card holds and what was done to it.
struct HostCard {
  // The lowest version these tests treat as having the geometry registers; one less, 0x01FFFFFF,
  // must cause no register traffic at all.
  uint32_t uiVersion = 0x2000000;
  // An address that was never set reads as 0, because the map's index operator inserts a zero
  // entry.
  std::map<uint32_t, uint32_t> regs;
  // Fails reads of 0x1038 alone; other registers still answer.
  bool bFailMergeRead = false;
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  std::vector<uint32_t> reads;
  std::vector<std::vector<uint32_t>> referenceFrameSizes;
  // The next camera reply arrives cut to this many bytes (0: whole).
  uint32_t uiCutNextReply = 0;
};

// Keeps a reference to the card, so a test can change registers and failure switches while the
// camera is open, and the card must outlive the transport.
class FibreTransport final : public FibreCoreTransport {
 public:
  FibreTransport(kvrxsim::CameraCore& core, HostCard& card) : FibreCoreTransport(core, card.uiVersion), m_Card(card) {}

  int PCIEReadRegister(uint32_t uiAddress, uint32_t* pValue) override {
    // Recorded before the failure check, so a failed read counts as traffic as well.
    m_Card.reads.push_back(uiAddress);
    if (uiAddress == 0x1038 && m_Card.bFailMergeRead) return -1;
    *pValue = m_Card.regs[uiAddress];
    return 0;
  }
  int PCIEWriteRegister(uint32_t uiAddress, uint32_t uiValue) override {
    m_Card.writes.emplace_back(uiAddress, uiValue);
    m_Card.regs[uiAddress] = uiValue;
    return 0;
  }
  int PCIESetReferenceFrameSize(uint32_t uiCol, uint32_t uiRow, uint32_t uiW, uint32_t uiH) override {
    m_Card.referenceFrameSizes.push_back({uiCol, uiRow, uiW, uiH});
    return 0;
  }

 private:
  void Arrived(std::vector<uint8_t>& reply) override {
    if (m_Card.uiCutNextReply != 0 && reply.size() > m_Card.uiCutNextReply) reply.resize(m_Card.uiCutNextReply);
    // Cleared even when the reply was too short to be cut, so a request affects one reply and
    // cannot leak into a later one.
    m_Card.uiCutNextReply = 0;
  }

  HostCard& m_Card;
};

class HostGeometry : public FibreCameraTest<CQORCamDevice, FibreTransport, HostCard> {
 protected:
  // Setting up the base fixture may already touch the card. The logs are emptied afterwards so
  // that they show just the test's own traffic; the register contents stay.
  void SetUp() override {
    FibreCameraTest::SetUp();
    m_Card.writes.clear();
    m_Card.reads.clear();
  }

  // Returns the first value written to the address, not the last, so a test that repeats a
  // calculation has to clear the log in between. A missing write fails the test and yields 0.
  uint32_t Written(uint32_t uiAddress) {
    for (const auto& [address, value] : m_Card.writes) {
      if (address == uiAddress) return value;
    }
    ADD_FAILURE() << "no write to 0x" << std::hex << uiAddress;
    return 0;
  }
  bool WroteTo(uint32_t uiAddress) {
    for (const auto& write : m_Card.writes) {
      if (write.first == uiAddress) return true;
    }
    return false;
  }
};

// 12 x 4096 x 4096 / 8, both gain images, and the 384-byte meta-data block.
constexpr int kCameraFrame = 25165824 * 2 + 384;
// 6,144 bytes of packed 12-bit pixels per 4,096-pixel line.
constexpr uint32_t kLineBytes = 6144;
// Register 0x60 carries the meta-data length in its upper half and the line length in its lower
// half: 384 and 6144 together give 0x01801800.
constexpr uint32_t kMetaInDescriptor = 384u << 16;
// The merged frame: 16-bit pixels of the aligned width, whole camera height.
constexpr int kHostFrame = 384 + 4096 * 4096 * 2;

TEST_F(HostGeometry, OlderHostCardsAreLeftAlone) {
  m_Card.uiVersion = 0x01FFFFFF;
  EXPECT_EQ(m_pCamera->ComputeFrameSize(), kCameraFrame);
  EXPECT_TRUE(m_Card.writes.empty());
  EXPECT_TRUE(m_Card.reads.empty());
  EXPECT_TRUE(m_Card.referenceFrameSizes.empty());
}

TEST_F(HostGeometry, PassThroughDescribesTheCamerasLines) {
  for (uint32_t merge : {0x01u, 0x21u, 0x18u}) {
    SCOPED_TRACE(merge);
    m_Card.regs[0x1038] = merge;
    m_Card.writes.clear();
    m_Card.referenceFrameSizes.clear();
    EXPECT_EQ(m_pCamera->ComputeFrameSize(), kCameraFrame);
    EXPECT_EQ(Written(0xA8), static_cast<uint32_t>(kCameraFrame));
    // The control value is left alone in this mode, even 0x21, whose 0x20 bit would be cleared if
    // the host were merging.
    EXPECT_FALSE(WroteTo(0x1038));
    EXPECT_EQ(Written(0x60), kLineBytes | kMetaInDescriptor);
    EXPECT_EQ(Written(0x70), kLineBytes);
    EXPECT_EQ(m_Card.referenceFrameSizes, (std::vector<std::vector<uint32_t>>{{0, 0, 4096, 4096}}));
  }
}

TEST_F(HostGeometry, HostProcessedFramesHaveTheHostsSize) {
  m_Card.regs[0x1038] = 0x20;  // merging, stale HDR flag
  EXPECT_EQ(m_pCamera->ComputeFrameSize(), kHostFrame);
  // Bit 0x20 has to follow the camera's HDR setting. HDR is off here, so 0x20 is rewritten as
  // 0x00.
  EXPECT_EQ(Written(0x1038), 0x00u);
  EXPECT_EQ(Written(0x60), kLineBytes | kMetaInDescriptor);
  EXPECT_EQ(Written(0x70), kLineBytes);
}

TEST_F(HostGeometry, MergeFormatOneWithHdrEndsTheSoftwareRegionOfInterest) {
  // A software region 200 columns wide, set first so that the calculation has something to cancel.
  ASSERT_EQ(m_pCamera->SetImageArea(100, 0, 200, 4096, false), 0);
  // Turns HDR on directly in the simulated core, keeping its other configuration bits.
  m_pCore->SetFpgaRegister(0x0A, m_pCore->FpgaRegister(0x0A) | 0x8000000);
  m_Card.regs[0x1038] = 0x80;
  m_Card.writes.clear();
  // 656 bytes more per frame in this format.
  EXPECT_EQ(m_pCamera->ComputeFrameSize(), kHostFrame + 656);
  // With HDR on, the flag 0x20 is added to 0x80, giving 0xA0.
  EXPECT_EQ(Written(0x1038), 0xA0u);
  EXPECT_EQ(Written(0x60), kLineBytes | kMetaInDescriptor | 0x10000000u);
  // The start values all differ from the expected ones, so an output left unwritten shows up.
  uint32_t c = 1, r = 1, w = 0, h = 0;
  ASSERT_EQ(m_pCamera->GetImageArea(&c, &r, &w, &h), 0);
  EXPECT_EQ((std::vector<uint32_t>{c, r, w, h}), (std::vector<uint32_t>{0, 0, 4096, 4096}));
}

TEST_F(HostGeometry, UnreadableMergeControlIsTreatedAsPassThrough) {
  m_Card.bFailMergeRead = true;
  // A failed read is not passed on as an error: the camera's own frame size is still returned and
  // the line registers are still written.
  EXPECT_EQ(m_pCamera->ComputeFrameSize(), kCameraFrame);
  EXPECT_FALSE(WroteTo(0x1038));
  EXPECT_EQ(Written(0x60), kLineBytes | kMetaInDescriptor);
}

TEST_F(HostGeometry, ShortModeCountReplyIsRefused) {
  uint32_t count = 77, current = 77;
  // Four bytes can hold just one of the two 32-bit numbers. Neither output may change then, so the
  // valid first half must not be stored either.
  m_Card.uiCutNextReply = 4;
  EXPECT_EQ(m_pCamera->GetModeCount(&count, &current), -1);
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(current, 77u);
  // The cut applied to one reply, so the same camera must answer normally straight afterwards.
  EXPECT_EQ(m_pCamera->GetModeCount(&count, &current), 0);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(current, 0u);
}

// The using-declaration makes the calculation callable from the test, which needs no open camera
// for it.
struct LineProbe : CQORCamDevice {
  using CQORCamDevice::DoComputeLineLengthAligned;
};

TEST(LineLength, AlignedToWholeHostWords) {
  struct Case {
    uint32_t width, bits, aligned, alignedBytes, lineBytes;
  };
  // The packed length rounds up to whole bytes: 2051 x 12 / 8 = 3076.5 becomes 3077. The aligned
  // line grows until it fills whole 16-byte units with whole pixels, which takes steps of 32
  // pixels at 12 bits and 8 pixels at 16 bits: 2051 becomes 2080, or 3120 bytes, and 100 becomes
  // 104, or 208 bytes.
  const Case cases[] = {
      {1, 12, 32, 48, 2},
      {4096, 12, 4096, 6144, 6144},
      {100, 16, 104, 208, 200},
      {2051, 12, 2080, 3120, 3077},
  };
  LineProbe probe;
  for (const Case& c : cases) {
    uint32_t alignedBytes = 0, lineBytes = 0;
    EXPECT_EQ(probe.DoComputeLineLengthAligned(c.width, c.bits, alignedBytes, lineBytes), c.aligned) << c.width;
    EXPECT_EQ(alignedBytes, c.alignedBytes) << c.width;
    EXPECT_EQ(lineBytes, c.lineBytes) << c.width;
  }
}

}  // namespace
