// The Umbral CCD camera object on a simulated CCD230-42 (2048 x 2048): the
// row window, first bin and binned pixels it programs, the frame size it
// reads back, what it refuses, and the image pipe timeout it computes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CCamDeviceList.h"
#include "CQORCamDevice.h"
#include "DeviceTestSupport.h"
#include "SimCameraTest.h"
#include "kavrixcore.h"

namespace {

using Packet = std::vector<uint8_t>;

// Builds the six bytes of a register write as they appear on the wire: opcode, register, then the
// value high byte first. Write(0x31, 0x00020002) is 62 31 00 02 00 02.
Packet Write(uint8_t uiReg, uint32_t uiValue) {
  Packet out = {0x62, uiReg};
  const Packet value = BE32(uiValue);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
Packet Read(uint8_t uiReg) { return {0x63, uiReg}; }

constexpr uint8_t kControl = 0x09;
constexpr uint8_t kTest = 0x0C;
constexpr uint8_t kTpc = 0x10;
constexpr uint8_t kBinning = 0x31;
constexpr uint8_t kShutter = 0x38;
// First of four consecutive registers, 0x87 to 0x8A, which are addressed as kDelay1 + i.
constexpr uint8_t kDelay1 = 0x87;
constexpr uint8_t kRefRows = 0xA2;
constexpr uint8_t kFirstBin = 0xAB;
constexpr uint8_t kBinned = 0xAC;
// Start and stop pack a row in the upper 16 bits and a column in the lower 16, and the stop is
// inclusive. The binning, first bin and binned pixel registers use the same split, with y above x.
constexpr uint8_t kStart = 0xAD;
constexpr uint8_t kStop = 0xAE;
constexpr uint8_t kReadout = 0xAF;

// Each test starts with an opened simulated camera. It acts through the public entries on
// m_iHandle and checks two sides: the packets in Sent(), and the register contents held by the
// simulated core.
class UmbralTest : public SimCameraTest {
 protected:
  void SetUp() override { PlugAndOpen("usb:ccd230-42:U42A"); }
  void Clear() { m_pDevice->Trace().Clear(); }
  std::vector<Packet> WritesTo(uint8_t uiReg) const {
    std::vector<Packet> out;
    for (const Packet& p : Sent()) {
      // The opcode has to be checked as well as the length, since the mode command 01 05 plus four
      // value bytes is also six bytes long.
      if (p.size() == 6 && p[0] == 0x62 && p[1] == uiReg) out.push_back(p);
    }
    return out;
  }
  uint32_t Reg(uint8_t uiReg) { return Core().FpgaRegister(uiReg); }
  // The camera object itself, for what no entry reaches.
  void WithDevice(const std::function<void(CQORCamDevice&)>& use) {
    // GetInstance() is paired with Release() and GetDevice() with DeviceRelease(), given back in
    // reverse order. The reference passed to use is meant for the duration of that call only.
    CCamDeviceList* pList = CCamDeviceList::GetInstance();
    CQORCamDevice* pDevice = pList->GetDevice(m_iHandle);
    ASSERT_NE(pDevice, nullptr);
    use(*pDevice);
    pDevice->DeviceRelease();
    pList->Release();
  }
  uint32_t Timeout() {
    // Stays 0 if the device cannot be fetched, which matches none of the expected timeouts.
    uint32_t uiMs = 0;
    WithDevice([&](CQORCamDevice& d) { uiMs = d.GetImagePipeTransferTimeout(); });
    return uiMs;
  }
  void Window(KVRXSENSREADCFG eReadout, uint32_t uiRow, uint32_t uiHeight) {
    // The readout goes first because the row window that SetImageArea programs depends on it.
    ASSERT_EQ(KVRXSensor_SetReadoutConfiguration(m_iHandle, eReadout), 0);
    ASSERT_EQ(KVRXFrame_SetImageArea(m_iHandle, 0, uiRow, 2048, uiHeight), 0);
  }
};

// Quadrants 3 and 4 count rows from the top: row 100 with height 200 gives 100 to 299, or 0x64 to
// 0x12B. Quadrants 1 and 2 count from the opposite edge, so the start is 2048 - 100 - 200 = 1748
// (0x6D4) and the stop 1947 (0x79B).
TEST_F(UmbralTest, RowWindowOfEachReadout) {
  struct Case {
    KVRXSENSREADCFG eReadout;
    uint32_t uiRow, uiHeight, uiStart, uiStop;
  };
  // With all quadrants each half is counted from its own outer edge and a line has 1024 columns,
  // so the stop column is 0x3FF. Rows 900 to 1299 put 124 rows in the upper half and 276 in the
  // lower; the window must cover the larger share, so it runs from 2048 - 1300 = 748 to 1023. Rows
  // 1100 to 1299 mirror to 748 to 947.
  const Case cases[] = {
      {KVRX_SENSREADCFG_QUADRANT_3, 100, 200, 0x00640000, 0x012B07FF},
      {KVRX_SENSREADCFG_QUADRANT_4, 100, 200, 0x00640000, 0x012B07FF},
      {KVRX_SENSREADCFG_QUADRANT_1, 100, 200, 0x06D40000, 0x079B07FF},
      {KVRX_SENSREADCFG_QUADRANT_2, 100, 200, 0x06D40000, 0x079B07FF},
      {KVRX_SENSREADCFG_ALL_QUADRANTS, 0, 2048, 0, 0x03FF03FF},
      // Within the upper half, across the middle, within the lower half.
      {KVRX_SENSREADCFG_ALL_QUADRANTS, 100, 200, 0x00640000, 0x012B03FF},
      {KVRX_SENSREADCFG_ALL_QUADRANTS, 900, 400, 748u << 16, 0x03FF03FF},
      {KVRX_SENSREADCFG_ALL_QUADRANTS, 1100, 200, 748u << 16, 947u << 16 | 0x3FF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.eReadout) + " row " + std::to_string(c.uiRow));
    ASSERT_EQ(KVRXSensor_SetReadoutConfiguration(m_iHandle, c.eReadout), 0);
    // Clearing after the readout change leaves only the packets of SetImageArea, so the checks
    // below also prove that each register is written exactly once.
    Clear();
    ASSERT_EQ(KVRXFrame_SetImageArea(m_iHandle, 0, c.uiRow, 2048, c.uiHeight), 0);
    EXPECT_EQ(WritesTo(kStart), (std::vector<Packet>{Write(kStart, c.uiStart)}));
    EXPECT_EQ(WritesTo(kStop), (std::vector<Packet>{Write(kStop, c.uiStop)}));
    // Preset to a value that no case uses, so a getter that leaves its output alone is noticed.
    KVRXSENSREADCFG eRead = KVRX_SENSREADCFG_FORCE32;
    EXPECT_EQ(KVRXSensor_GetReadoutConfiguration(m_iHandle, &eRead), 0);
    EXPECT_EQ(eRead, c.eReadout);
  }
}

TEST_F(UmbralTest, BinningWireSequence) {
  Window(KVRX_SENSREADCFG_QUADRANT_3, 100, 200);
  Clear();
  ASSERT_EQ(KVRXSensor_SetBinning(m_iHandle, 2, 2), 0);
  // The order matters: the new binning and the row window are written first, then read back, and
  // the last two writes are derived from them. Here 200 rows and 2048 columns in bins of 2 give
  // 100 (0x64) by 1024 (0x400).
  EXPECT_EQ(Sent(), (std::vector<Packet>{Write(kBinning, 0x00020002), Read(kReadout), Write(kStart, 0x00640000),
                                         Write(kStop, 0x012B07FF), Read(kBinning), Read(kRefRows), Read(kStart),
                                         Read(kStop), Write(kFirstBin, 0x00020002), Write(kBinned, 0x00640400)}));
  // The base camera's binning fields are not the Umbral binning register.
  uint32_t x = 0, y = 0;
  ASSERT_EQ(KVRXSensor_GetBinning(m_iHandle, &x, &y), 0);
  EXPECT_EQ(x, 1u);
  EXPECT_EQ(y, 1u);
}

// The first bin takes the remainder, or a whole bin when nothing is left over, and the binned
// count is rounded up. For 1024 columns in bins of 3 the first bin is 1 and the count 342 (0x156);
// in bins of 1 they are 1 and 1024.
TEST_F(UmbralTest, FirstBinAndFrameSizeFollowBinningAndReadout) {
  struct Case {
    KVRXSENSREADCFG eReadout;
    uint32_t uiRow, uiHeight, x, y, uiFirstBin, uiBinned;
  };
  const Case cases[] = {
      {KVRX_SENSREADCFG_ALL_QUADRANTS, 0, 2048, 3, 1, 0x00010001, 0x04000156},
      {KVRX_SENSREADCFG_ALL_QUADRANTS, 0, 2048, 1, 1, 0x00010001, 0x04000400},
      // 1024 columns in bins of 5 leave 4; 276 rows in bins of 7 leave 3.
      {KVRX_SENSREADCFG_ALL_QUADRANTS, 900, 400, 5, 7, 0x00030004, 40u << 16 | 205},
      {KVRX_SENSREADCFG_QUADRANT_3, 100, 200, 2, 2, 0x00020002, 0x00640400},
      {KVRX_SENSREADCFG_QUADRANT_1, 100, 199, 3, 4, 0x00030002, 50u << 16 | 683},
      {KVRX_SENSREADCFG_QUADRANT_2, 0, 2048, 1024, 1, 0x00010400, 0x08000002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + " x " + std::to_string(c.y) + " readout " + std::to_string(c.eReadout));
    // This still runs under the previous case's binning. The registers are checked only after
    // SetBinning has computed them again.
    Window(c.eReadout, c.uiRow, c.uiHeight);
    ASSERT_EQ(KVRXSensor_SetBinning(m_iHandle, c.x, c.y), 0);
    EXPECT_EQ(Reg(kBinning), c.y << 16 | c.x);
    EXPECT_EQ(Reg(kFirstBin), c.uiFirstBin);
    EXPECT_EQ(Reg(kBinned), c.uiBinned);

    // Reading all quadrants yields four images. The returned pixel count covers all four, while w
    // and h describe one: 1024 x 1024 each makes 4194304 pixels in total.
    const uint32_t uiImages = c.eReadout == KVRX_SENSREADCFG_ALL_QUADRANTS ? 4 : 1;
    const uint32_t uiWidth = c.uiBinned & 0xFFFF;
    const uint32_t uiHeight = c.uiBinned >> 16;
    uint32_t w = 0, h = 0;
    EXPECT_EQ(KVRXFrame_ComputeFrameSizePixels(m_iHandle, &w, &h), static_cast<int>(uiWidth * uiHeight * uiImages));
    EXPECT_EQ(w, uiWidth);
    EXPECT_EQ(h, uiHeight);
    // 16-bit pixels after the meta-data block.
    const int iMeta = KVRXFrame_ComputeFrameSize(m_iHandle) - static_cast<int>(2 * uiWidth * uiHeight * uiImages);
    // The block has the same size in each case, so it depends on neither binning nor readout.
    EXPECT_EQ(iMeta, 384);
  }
}

// Row dummy pixels: the pre ones lead each amplifier line, the post ones
// follow one amplifier's line and are binned on their own.
class UmbralDummyTest : public UmbralTest {
 protected:
  // The two counts differ so that swapping the pre and post pixels would change the expected
  // registers.
  void SetUp() override { PlugAndOpen("usb:ccd230-42:U42D,predummy=5,postdummy=7"); }
};

TEST_F(UmbralDummyTest, DummyPixelsEnterFirstBinAndBinnedPixels) {
  Window(KVRX_SENSREADCFG_QUADRANT_3, 100, 200);
  ASSERT_EQ(KVRXSensor_SetBinning(m_iHandle, 3, 2), 0);
  // 2053 columns in bins of 3 leave 1; 685 bins and ceil(7 / 3) post bins.
  EXPECT_EQ(Reg(kFirstBin), 0x00020001u);
  EXPECT_EQ(Reg(kBinned), 100u << 16 | 688u);
  // SetBinning is not called again: changing the area is enough to recompute both registers with
  // the 3 x 2 binning still in force.
  Window(KVRX_SENSREADCFG_ALL_QUADRANTS, 0, 2048);
  // 1029 columns per quadrant: whole bins of 3, no post pixels.
  EXPECT_EQ(Reg(kFirstBin), 0x00020003u);
  EXPECT_EQ(Reg(kBinned), 512u << 16 | 343u);
}

TEST_F(UmbralTest, RefusalsWriteNothing) {
  Window(KVRX_SENSREADCFG_QUADRANT_3, 100, 200);
  ASSERT_EQ(KVRXSensor_SetBinning(m_iHandle, 2, 2), 0);
  Clear();
  // Zero is refused on either axis, and so is an x above 1024. A y that needs more than 16 bits
  // would lose its top when packed: 2 x 0x10002 would come out as 0x00020002, the very value
  // already set, so only the packet trace could show that write.
  const std::pair<uint32_t, uint32_t> binnings[] = {{1025, 1}, {0, 1}, {1, 0}, {0, 0}, {1, 0x10000}, {2, 0x10002}};
  for (const auto& [x, y] : binnings) {
    EXPECT_EQ(KVRXSensor_SetBinning(m_iHandle, x, y), -1) << x << " x " << y;
  }
  // These are zero, values that combine several low bits, and two numbers that do not fit in the
  // register's low four bits.
  for (const uint32_t uiReadout : {0u, 3u, 5u, 7u, 16u, 0xFFu}) {
    EXPECT_EQ(KVRXSensor_SetReadoutConfiguration(m_iHandle, static_cast<KVRXSENSREADCFG>(uiReadout)), -1) << uiReadout;
  }
  // Sent() also holds register reads, so a refusal is decided before any traffic at all.
  EXPECT_EQ(Sent(), std::vector<Packet>{});
  EXPECT_EQ(Reg(kBinning), 0x00020002u);
  // Still the quadrant 3 readout chosen at the start of the test.
  EXPECT_EQ(Reg(kReadout) & 0xF, 4u);
  // Half the width is the widest allowed.
  EXPECT_EQ(KVRXSensor_SetBinning(m_iHandle, 1024, 1), 0);
  EXPECT_EQ(Reg(kBinning), 0x00010400u);
}

TEST_F(UmbralTest, ZeroBinningReadBackCountsAsOne) {
  ASSERT_EQ(KVRXSensor_SetReadoutConfiguration(m_iHandle, KVRX_SENSREADCFG_ALL_QUADRANTS), 0);
  for (const uint32_t uiValue : {0u, 0x00000003u, 0x00050000u}) {
    SCOPED_TRACE(uiValue);
    // Planted in the simulated core because SetBinning refuses zero. SetImageArea then reads the
    // register back and has to divide by it, each half on its own: 0x00050000 counts as x = 1 and
    // y = 5, which gives 1024 columns and 205 rows.
    Core().SetFpgaRegister(kBinning, uiValue);
    ASSERT_EQ(KVRXFrame_SetImageArea(m_iHandle, 0, 0, 2048, 2048), 0);
    const uint32_t x = (uiValue & 0xFFFF) == 0 ? 1 : uiValue & 0xFFFF;
    const uint32_t y = (uiValue >> 16) == 0 ? 1 : uiValue >> 16;
    EXPECT_EQ(Reg(kBinned), ((1024 + y - 1) / y) << 16 | ((1024 + x - 1) / x));
  }
}

TEST_F(UmbralTest, ModeTestImageAndTheirWires) {
  ASSERT_EQ(KVRXSensor_SetReadoutConfiguration(m_iHandle, KVRX_SENSREADCFG_QUADRANT_3), 0);
  Clear();
  // A mode the camera refuses stops at the command.
  EXPECT_EQ(KVRXSensor_SetMode(m_iHandle, 0x01020304), -1);
  EXPECT_EQ(Sent(), (std::vector<Packet>{{0x01, 0x05, 0x01, 0x02, 0x03, 0x04}}));
  Clear();
  ASSERT_EQ(KVRXSensor_SetMode(m_iHandle, 0), 0);
  // An accepted mode makes the host read its settings again, among them the readout, the four
  // delay registers and kTpc that the image timeout is computed from.
  EXPECT_EQ(Sent(), (std::vector<Packet>{{0x01, 0x05, 0, 0, 0, 0},
                                         Read(kReadout),
                                         Read(kDelay1),
                                         Read(kDelay1 + 1),
                                         Read(kDelay1 + 2),
                                         Read(kDelay1 + 3),
                                         Read(kTpc),
                                         Read(kShutter),
                                         Read(kControl),
                                         Read(kTest)}));

  // Only bits 1 and 2 belong to the test image; the others must survive. Enabling type 1 turns a
  // low byte of 0xF9 into 0xFB, setting bit 1 and leaving bit 2 clear. Disabling clears both, so 6
  // becomes 0.
  Core().SetFpgaRegister(kTest, 0xFFFFFFF9);
  ASSERT_EQ(KVRXFrame_SetTestImageEnable(m_iHandle, true, static_cast<KVRXTESTIMAGETYPE>(1)), 0);
  EXPECT_EQ(Reg(kTest), 0xFFFFFFFBu);
  Core().SetFpgaRegister(kTest, 0x00000006);
  ASSERT_EQ(KVRXFrame_SetTestImageEnable(m_iHandle, false, static_cast<KVRXTESTIMAGETYPE>(0)), 0);
  EXPECT_EQ(Reg(kTest), 0u);
}

// Pixel timing the camera reports: TPC_SELECT and sixteen delay bytes.
void SetTiming(kvrxsim::CameraCore& core, uint32_t uiTpc, const uint32_t (&delays)[4]) {
  // The values go straight into the simulated core, so the host's timeout does not change until a
  // later call reads them again.
  core.SetFpgaRegister(kTpc, uiTpc);
  for (uint8_t i = 0; i < 4; ++i) core.SetFpgaRegister(static_cast<uint8_t>(kDelay1 + i), delays[i]);
}

TEST_F(UmbralTest, TimeoutFromThePixelClock) {
  constexpr uint32_t kNoDelays[4] = {0, 0, 0, 0};
  // 48 MHz, 2 clocks per pixel, 3 us per row; 25 us of vertical delays
  // spread over bytes that a misread field would count differently.
  constexpr uint32_t kSlow = 1u << 29 | 3u << 20 | 1u;
  constexpr uint32_t kDelays[4] = {0x01020304, 0x05000000, 0, 0x00000A00};
  struct Case {
    uint32_t uiTpc;
    const uint32_t (&delays)[4];
    KVRXSENSREADCFG eReadout;
    uint32_t uiTimeoutMs;
  };
  // The timeout is a 10000 ms margin plus the full-frame readout time, cut to whole milliseconds.
  // At 24 MHz, 2048 x 2048 pixels take 174.76 ms, giving 10174; a quadrant of 1024 x 1024 takes
  // 43.69 ms. For kSlow the pixels again take 174.76 ms, and 2048 rows at 3 + 25 us add 57.34 ms,
  // giving 10232.
  const Case cases[] = {
      {0, kNoDelays, KVRX_SENSREADCFG_QUADRANT_3, 10174},
      {3u << 29, kNoDelays, KVRX_SENSREADCFG_QUADRANT_3, 10174},  // clock code 3 is 24 MHz
      {2u << 29, kNoDelays, KVRX_SENSREADCFG_QUADRANT_1, 10043},  // 96 MHz
      {0, kNoDelays, KVRX_SENSREADCFG_ALL_QUADRANTS, 10043},
      {kSlow, kDelays, KVRX_SENSREADCFG_QUADRANT_3, 10232},
      {kSlow, kDelays, KVRX_SENSREADCFG_ALL_QUADRANTS, 10072},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uiTimeoutMs);
    SetTiming(Core(), c.uiTpc, c.delays);
    // This call also makes the host read the planted timing registers and compute the timeout
    // anew.
    ASSERT_EQ(KVRXSensor_SetReadoutConfiguration(m_iHandle, c.eReadout), 0);
    EXPECT_EQ(Timeout(), c.uiTimeoutMs);
  }

  // Shutter delays: the close delay counts only when positive.
  SetTiming(Core(), kSlow, kDelays);
  ASSERT_EQ(KVRXSensor_SetReadoutConfiguration(m_iHandle, KVRX_SENSREADCFG_QUADRANT_3), 0);
  WithDevice([](CQORCamDevice& d) { EXPECT_EQ(d.SetShutterDelays(250, 120), 0); });
  // 10232 + 250 + 120. With a close delay of -50 only the 250 is added, giving 10482; the negative
  // value is not subtracted.
  EXPECT_EQ(Timeout(), 10602u);
  WithDevice([](CQORCamDevice& d) { EXPECT_EQ(d.SetShutterDelays(250, -50), 0); });
  EXPECT_EQ(Timeout(), 10482u);
  WithDevice([](CQORCamDevice& d) { EXPECT_EQ(d.SetShutterDelays(0, 0), 0); });
  EXPECT_EQ(Timeout(), 10232u);

  // An external trigger shortens the margin to a second.
  ext_trigger_info_t trigger{};
  trigger.bEnable = true;
  trigger.eTriggerType = 0;
  ASSERT_EQ(KVRXCtrl_SetExternalTriggerEnable(m_iHandle, 0, &trigger), 0);
  // 1000 ms of margin plus the same 232 ms of readout; only the margin depends on the trigger.
  EXPECT_EQ(Timeout(), 1232u);
  trigger.bEnable = false;
  ASSERT_EQ(KVRXCtrl_SetExternalTriggerEnable(m_iHandle, 0, &trigger), 0);
  EXPECT_EQ(Timeout(), 10232u);
}

TEST_F(UmbralTest, TimeoutFollowsTheChangesThatEnterIt) {
  constexpr uint32_t kNoDelays[4] = {0, 0, 0, 0};
  ASSERT_EQ(KVRXSensor_SetReadoutConfiguration(m_iHandle, KVRX_SENSREADCFG_QUADRANT_3), 0);
  // Zeroed, so the trigger stays disabled and the margin remains ten seconds. The trigger case
  // captures it by reference, so it has to outlive the table.
  ext_trigger_info_t off{};
  struct Case {
    const char* pName;
    std::function<int()> change;
    bool bRecomputes;
  };
  const Case cases[] = {
      {"readout", [this] { return KVRXSensor_SetReadoutConfiguration(m_iHandle, KVRX_SENSREADCFG_QUADRANT_3); }, true},
      {"mode", [this] { return KVRXSensor_SetMode(m_iHandle, 2); }, true},
      {"shutter",
       [this] {
         // Remains -1 if the device cannot be fetched, which makes the result check in the loop
         // fail.
         int r = -1;
         WithDevice([&](CQORCamDevice& d) { r = d.SetShutterDelays(0, 0); });
         return r;
       },
       true},
      {"trigger", [this, &off] { return KVRXCtrl_SetExternalTriggerEnable(m_iHandle, 0, &off); }, true},
      {"binning", [this] { return KVRXSensor_SetBinning(m_iHandle, 2, 2); }, false},
      {"area", [this] { return KVRXFrame_SetImageArea(m_iHandle, 0, 10, 2048, 300); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pName);
    SetTiming(Core(), 0, kNoDelays);
    // Brings each case back to the 24 MHz timeout, whatever the one before it did. The area case
    // still starts from 10174 although the binning case has just set 2 x 2, so the timeout does
    // not shrink with binning.
    ASSERT_EQ(KVRXSensor_SetReadoutConfiguration(m_iHandle, KVRX_SENSREADCFG_QUADRANT_3), 0);
    ASSERT_EQ(Timeout(), 10174u);
    // The camera's clock halves behind the host's back: 96 MHz.
    SetTiming(Core(), 2u << 29, kNoDelays);
    ASSERT_GE(c.change(), 0);
    // A change that reads the timing again picks up the 96 MHz planted above and gives 10043.
    // Binning and area leave the stored 10174 alone.
    EXPECT_EQ(Timeout(), c.bRecomputes ? 10043u : 10174u);
  }
}

TEST_F(UmbralTest, OpenSetsTheUmbralTimeout) {
  // The simulated camera's own timing at open: not the base camera's 10 s.
  const uint32_t uiAtOpen = Timeout();
  // Applying the readout already in the register forces a fresh computation without changing the
  // setup. An equal result shows that opening the camera had computed the same timeout.
  ASSERT_EQ(KVRXSensor_SetReadoutConfiguration(m_iHandle, static_cast<KVRXSENSREADCFG>(Reg(kReadout) & 0xF)), 0);
  EXPECT_EQ(Timeout(), uiAtOpen);
  EXPECT_GT(uiAtOpen, 10000u);
}

}  // namespace
