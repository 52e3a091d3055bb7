// The Umbral CCD cameras through USB packets: the registers they start with,
// frames sized from their binned-pixels and readout registers, their own
// binning of the scene in the unpacker's quadrant order, the meta-data block,
// the frame time from their timing registers, the modes and the faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "SimTestUtil.h"
#include "kvrxsim/UmbralReadout.h"

namespace {

using namespace kvrxsim;
using simtest::BE32;
using simtest::Bytes;
using simtest::Cat;
using simtest::Host;

constexpr uint8_t kRegControl = 0x09;
constexpr uint8_t kRegFrameCount = 0x0E;
constexpr uint8_t kRegTpc = 0x10;
constexpr uint8_t kRegBinning = 0x31;
constexpr uint8_t kRegShutter = 0x38;
constexpr uint8_t kRegFirstBin = 0xAB;
constexpr uint8_t kRegBinned = 0xAC;
constexpr uint8_t kRegStart = 0xAD;
constexpr uint8_t kRegStop = 0xAE;
constexpr uint8_t kRegReadout = 0xAF;
constexpr uint32_t kMeta = 384;

constexpr uint32_t Pair(uint32_t low, uint32_t high) { return high << 16 | low; }

const char* const kUmbralModels[] = {"ccd230-42", "ccd230-84", "ccd4320", "umbral"};

class UmbralTest : public simtest::SimDeviceTest {
 protected:
  // One frame captured and read whole from the image endpoint.
  Bytes CaptureOne(Host& host, uint32_t room) {
    host.WriteFpga(kRegFrameCount, 1);
    host.WriteFpga(kRegControl, 1);
    Bytes frame(room);
    const int n = host.Device().BulkRead(kEndpointImage, frame.data(), room, 60000);
    frame.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return frame;
  }

  simtest::VirtualClock m_clock;
};

// Each model starts reading its full frame through all four amplifiers,
// unbinned, with registers that agree with each other, and CONFIG's binning
// fields at 1 x 1.
TEST_F(UmbralTest, ModelsStartWithAConsistentFullFrame) {
  for (const char* name : kUmbralModels) {
    SCOPED_TRACE(name);
    Host host(PlugOpen(std::string("usb:") + name));
    const ModelInfo& model = *FindModel(name);
    const uint32_t half = model.maxWidth / 2;
    const uint32_t rows = model.maxHeight / 2;
    EXPECT_EQ(*host.ReadFpga(kRegBinning), 0x00010001u);
    EXPECT_EQ(*host.ReadFpga(kRegReadout), 15u);
    EXPECT_EQ(*host.ReadFpga(kRegStart), 0u);
    EXPECT_EQ(*host.ReadFpga(kRegStop), Pair(half - 1, rows - 1));
    EXPECT_EQ(*host.ReadFpga(kRegFirstBin), 0x00010001u);
    EXPECT_EQ(*host.ReadFpga(kRegBinned), Pair(half, rows));
    EXPECT_EQ((*host.ReadFpga(0x0A) >> 19) & 0xFF, 0x11u);
  }
  // The values of the CCD230-42 (2048 x 2048) and CCD230-84 (4096 x 4096).
  Host small(PlugOpen("usb:ccd230-42:A1"));
  EXPECT_EQ(*small.ReadFpga(kRegStop), 0x03FF03FFu);
  EXPECT_EQ(*small.ReadFpga(kRegBinned), 0x04000400u);
}

// TPC_SELECT and the four vertical-delay registers hold twenty different
// bytes in each model, and the models differ from each other, so a host that
// reads one field for another computes another time-out.
TEST_F(UmbralTest, TimingRegistersHoldDistinctBytes) {
  std::set<std::vector<uint32_t>> seen;
  for (const char* name : {"ccd230-42", "ccd230-84", "ccd4320"}) {
    SCOPED_TRACE(name);
    Host host(PlugOpen(std::string("usb:") + name));
    std::vector<uint32_t> words = {*host.ReadFpga(kRegTpc)};
    for (uint8_t r = 0x87; r <= 0x8A; ++r) words.push_back(*host.ReadFpga(r));
    std::set<uint32_t> bytes;
    for (uint32_t w : words) {
      for (int s = 0; s < 32; s += 8) bytes.insert((w >> s) & 0xFF);
    }
    EXPECT_EQ(bytes.size(), 20u);
    EXPECT_TRUE(seen.insert(words).second);
  }
}

// Frames are as long as the binned-pixels register says, four times with all
// four amplifiers, whatever the area and binning registers hold.
TEST_F(UmbralTest, FramesAreSizedFromTheBinnedPixelsAndReadoutRegisters) {
  struct Case {
    uint32_t readout;
    uint32_t binned;
    uint32_t pixelBytes;
  };
  const Case cases[] = {
      {15, Pair(1024, 1024), 4 * 2 * 1024 * 1024},
      {15, Pair(342, 1024), 4 * 2 * 342 * 1024},
      {4, Pair(1024, 100), 2 * 1024 * 100},
      {1, Pair(683, 7), 2 * 683 * 7},
      {8, Pair(2048, 1), 2 * 2048},
      {15, 0, 0},
      {2, Pair(0, 5), 0},
  };
  Host host(PlugOpen("usb:ccd230-42:S1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binned);
    host.WriteFpga(kRegReadout, c.readout);
    host.WriteFpga(kRegBinned, c.binned);
    const Bytes frame = CaptureOne(host, 16u << 20);
    EXPECT_EQ(host.Device().Core().FrameBytes(), kMeta + c.pixelBytes);
    // Sent padded to whole reads of 16 bytes.
    EXPECT_EQ(frame.size(), (kMeta + c.pixelBytes + 15) / 16 * 16);
  }
}

}  // namespace
