// The Umbral CCD cameras through USB packets: the registers they start with,
// frames sized from their binned-pixels and readout registers, their own
// binning of the scene in the unpacker's quadrant order, the meta-data block,
// the frame time from their timing registers, the modes and the faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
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

// ---- Binned frames ---------------------------------------------------------

uint16_t BE16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1)); }

// One readout set up register by register, with the register values a host
// computes for it.
struct Settings {
  const char* entry;
  uint32_t readout, binning, start, stop, firstBin, binned;
};

// The image the unpacker makes of a frame's pixel words: four quadrant
// images in line pairs (a top row and its mirror row from the bottom, the
// right half of each line read from the far edge), or one amplifier's rows
// turned by the first quadrant flag. w x h from the binned-pixels register.
std::vector<uint16_t> UnpackByQuadrants(const Bytes& frame, uint8_t flags, uint32_t w, uint32_t h) {
  std::vector<uint16_t> image(size_t{w} * h, 0);
  auto word = [&](size_t i) { return BE16(frame, kMeta + 2 * i); };
  if ((flags & 0x3C) == 0x3C) {
    for (uint32_t i = 0; i < h / 2; ++i) {
      const size_t a = size_t{2 * i} * w;
      const size_t b = a + w;
      for (uint32_t k = 0; k < w / 2; ++k) {
        image[size_t{i} * w + k] = word(a + k);
        image[size_t{i} * w + (w - 1 - k)] = word(a + w / 2 + k);
        image[size_t{h - 1 - i} * w + k] = word(b + k);
        image[size_t{h - 1 - i} * w + (w - 1 - k)] = word(b + w / 2 + k);
      }
    }
    return image;
  }
  const bool flipX = (flags & 0x20) == 0 && ((flags & 0x10) != 0 || (flags & 0x08) == 0);
  const bool flipY = (flags & 0x30) == 0;
  for (uint32_t i = 0; i < h; ++i) {
    for (uint32_t j = 0; j < w; ++j) {
      image[size_t{flipY ? h - 1 - i : i} * w + (flipX ? w - 1 - j : j)] = word(size_t{i} * w + j);
    }
  }
  return image;
}

class UmbralBinning : public UmbralTest {
 protected:
  // Sets the readout up and captures one frame of the still scene.
  Bytes Capture(const Settings& c, Host*& out) {
    m_host = std::make_unique<Host>(PlugOpen(c.entry));
    Host& host = *m_host;
    out = m_host.get();
    host.WriteFpga(kRegBinning, c.binning);
    host.WriteFpga(kRegReadout, c.readout);
    host.WriteFpga(kRegStart, c.start);
    host.WriteFpga(kRegStop, c.stop);
    host.WriteFpga(kRegFirstBin, c.firstBin);
    host.WriteFpga(kRegBinned, c.binned);
    return CaptureOne(host, 32u << 20);
  }
  std::unique_ptr<Host> m_host;
};

// W = 2048 (CCD230-42, CCD4320) or 4096 (CCD230-84); rows count from the
// amplifier's edge; first bins are columns mod x (x when 0) and rows mod y.
const Settings kSettings[] = {
    // Four amplifiers over the 24 rows nearest the centre, unbinned.
    {"usb:ccd230-42:B1,still=1", 15, 0x00010001, Pair(0, 1000), Pair(1023, 1023), 0x00010001, Pair(1024, 24)},
    // 3 x 1 over the whole quadrant: a first bin of one column (1024 mod 3).
    {"usb:ccd230-42:B2,still=1", 15, 0x00010003, 0, 0x03FF03FF, 0x00010001, 0x04000156},
    // The upper-right amplifier, 2 x 2 over rows 100 to 299.
    {"usb:ccd230-42:B3,still=1", 4, 0x00020002, 0x00640000, 0x012B07FF, 0x00020002, 0x00640400},
    // The lower-right amplifier, the same area counted from the bottom edge.
    {"usb:ccd230-42:B4,still=1", 1, 0x00010001, 0x06D40000, 0x079B07FF, 0x00010001, Pair(2048, 200)},
    // The upper-left amplifier, 3 x 1: 683 columns, a first bin of two.
    {"usb:ccd4320:B5,still=1", 8, 0x00010003, Pair(0, 10), Pair(2047, 19), 0x00010002, Pair(683, 10)},
    // The lower-left amplifier, 4 x 4 over ten rows: a first bin of two rows.
    {"usb:ccd4320:B6,still=1", 2, 0x00040004, 0, Pair(2047, 9), Pair(4, 2), Pair(512, 3)},
    // 8 x 8 and the widest binning (W / 2 x 1) through four amplifiers.
    {"usb:ccd230-84:B7,still=1", 15, 0x00080008, Pair(0, 2040), Pair(2047, 2047), Pair(8, 8), Pair(256, 1)},
    {"usb:ccd230-84:B8,still=1", 15, 0x00010800, Pair(0, 2046), Pair(2047, 2047), Pair(2048, 1), Pair(1, 2)},
    // 1 x 2 through the lower-right amplifier.
    {"usb:umbral:B9,still=1", 1, 0x00020001, Pair(0, 100), Pair(4095, 103), Pair(1, 2), Pair(4096, 2)},
    // Dummy pixels: 3 before each line (1027 columns a quadrant), 5 after it
    // with one amplifier (2051 columns and two post bins of 3).
    {"usb:ccd230-42:B10,still=1,predummy=3,postdummy=5", 15, 0x00020002, Pair(0, 1020), Pair(1023, 1023), Pair(1, 2),
     Pair(514, 2)},
    {"usb:ccd230-42:B11,still=1,predummy=3,postdummy=5", 4, 0x00020003, 0, Pair(2047, 4), Pair(2, 1), Pair(686, 3)},
};

// The camera's own binning gives the binned-pixels register's counts, its
// frame unpacks by quadrants into exactly the scene the simulator renders,
// and the frame is just as long as that image.
TEST_F(UmbralBinning, FramesUnpackByQuadrantsIntoTheRenderedScene) {
  for (const Settings& c : kSettings) {
    SCOPED_TRACE(c.entry);
    Host* host = nullptr;
    const Bytes frame = Capture(c, host);
    const FramePlan plan = host->Device().Core().Frames().PlanNow();
    const bool four = c.readout == 15;
    const uint32_t w = (c.binned & 0xFFFF) * (four ? 2 : 1);
    const uint32_t h = (c.binned >> 16) * (four ? 2 : 1);
    const PixelPlan layout = PlanPixels(plan.pixels);
    ASSERT_EQ(layout.width, w);
    ASSERT_EQ(layout.height, h);
    ASSERT_EQ(host->Device().Core().FrameBytes(), kMeta + 2ull * w * h);
    ASSERT_GE(frame.size(), kMeta + 2ull * w * h);
    const std::vector<uint16_t> image = UnpackByQuadrants(frame, frame.at(140), w, h);
    const std::vector<uint16_t> scene = SceneImage(plan, 0, 0);
    ASSERT_EQ(scene.size(), image.size());
    size_t wrong = 0;
    for (size_t i = 0; i < image.size(); ++i) {
      if (image[i] != scene[i] && wrong++ < 3) ADD_FAILURE() << "pixel " << i % w << "," << i / w;
    }
    EXPECT_EQ(wrong, 0u);
    // A scene worth comparing: neighbours differ.
    EXPECT_NE(scene.front(), scene.back());
  }
}

// A binned pixel is the mean of its bin's sensor pixels, the first bin of
// each line and column the partial one nearest the amplifier, the dummy
// pixels read before (pre) and after (post) the image columns.
TEST_F(UmbralBinning, EachPixelIsTheMeanOfItsBin) {
  struct Bin {
    uint32_t x, y;             // in the unpacked image
    uint32_t column, columns;  // sensor columns, or dummies from kDummyColumn
    uint32_t row, rows;        // sensor rows
    uint32_t dummyColumn = 0, dummies = 0;
  };
  struct Case {
    size_t setup;
    std::vector<Bin> bins;
  };
  const uint32_t D = umbral::kDummyColumn;
  const uint32_t P = umbral::kDummyColumn + umbral::kPostDummyOffset;
  const Case cases[] = {
      // 3 x 1, four amplifiers: upper left, upper right, lower left corners.
      {1,
       {{0, 0, 0, 1, 0, 1},
        {1, 0, 1, 3, 0, 1},
        {683, 0, 2047, 1, 0, 1},
        {682, 0, 2044, 3, 0, 1},
        {0, 2047, 0, 1, 2047, 1},
        {683, 2047, 2047, 1, 2047, 1}}},
      // The lower-right amplifier unbinned: the image as the sensor has it.
      {3, {{0, 0, 0, 1, 100, 1}, {2047, 199, 2047, 1, 299, 1}, {5, 7, 5, 1, 107, 1}}},
      // 2 x 2 with three pre dummies: the first bin is dummy 0 alone.
      {9,
       {{0, 0, D, 1, 1020, 2},
        {1, 0, D + 1, 2, 1020, 2},
        {2, 0, 0, 2, 1020, 2},
        {1027, 0, D, 1, 1020, 2},
        {1025, 0, 2046, 2, 1020, 2},
        {0, 3, D, 1, 1026, 2}}},
      // 3 x 2 through the upper-right amplifier with 3 pre and 5 post dummies:
      // the right edge starts with two dummies, the left edge ends with the
      // post bins (3, then 2).
      {10,
       {{685, 0, D, 2, 0, 1},
        {684, 0, 2046, 2, 0, 1, D + 2, 1},
        {1, 0, P, 3, 0, 1},
        {0, 0, P + 3, 2, 0, 1},
        {685, 1, D, 2, 1, 2},
        {685, 2, D, 2, 3, 2}}},
  };
  for (const Case& c : cases) {
    const Settings& setup = kSettings[c.setup];
    SCOPED_TRACE(setup.entry);
    Host* host = nullptr;
    Capture(setup, host);
    const FramePlan plan = host->Device().Core().Frames().PlanNow();
    const std::vector<uint16_t> scene = SceneImage(plan, 0, 0);
    const uint32_t w = PlanPixels(plan.pixels).width;
    for (const Bin& b : c.bins) {
      uint64_t sum = 0;
      uint64_t n = 0;
      for (uint32_t r = b.row; r < b.row + b.rows; ++r) {
        for (uint32_t k = 0; k < b.columns; ++k, ++n) sum += TestPattern(b.column + k, r, 0, 0);
        for (uint32_t k = 0; k < b.dummies; ++k, ++n) sum += TestPattern(b.dummyColumn + k, r, 0, 0);
      }
      EXPECT_EQ(scene.at(size_t{b.y} * w + b.x), sum / n) << b.x << "," << b.y;
    }
  }
}

// The block tells the unpacker the sensor size, the amplifier line's columns,
// the row window, the factors of 0x31 as the register holds them, the dummy
// pixels and the quadrants read; CONFIG's binning stays where it was.
TEST_F(UmbralBinning, TheBlockCarriesTheReadout) {
  struct Case {
    size_t setup;
    uint8_t quadrants;
    uint16_t stopColumn;
  };
  const Case cases[] = {{0, 0x3C, 1023}, {2, 0x10, 2047}, {3, 0x04, 2047}, {4, 0x20, 2047}, {5, 0x08, 2047}};
  for (const Case& c : cases) {
    const Settings& setup = kSettings[c.setup];
    SCOPED_TRACE(setup.entry);
    Host* host = nullptr;
    const Bytes frame = Capture(setup, host);
    ASSERT_GE(frame.size(), kMeta);
    EXPECT_EQ(BE16(frame, 4), kMeta);
    EXPECT_EQ(BE16(frame, 81), 2048);  // HorizontalPixels
    EXPECT_EQ(BE16(frame, 83), 2048);  // VerticalPixels
    EXPECT_EQ(BE16(frame, 99), setup.binning & 0xFFFF);
    EXPECT_EQ(BE16(frame, 145), setup.binning >> 16);
    EXPECT_EQ(BE16(frame, 122), setup.start >> 16);  // ImageStartRow
    EXPECT_EQ(BE16(frame, 124), 0);                  // ImageStartColumn
    EXPECT_EQ(BE16(frame, 126), setup.stop >> 16);   // ImageStopRow
    EXPECT_EQ(BE16(frame, 128), c.stopColumn);
    EXPECT_EQ(frame[140] & 0x3C, c.quadrants);
    EXPECT_EQ(frame[136] | frame[137] | frame[138], 0) << "no reference rows";
    EXPECT_EQ((*host->ReadFpga(0x0A) >> 19) & 0xFF, 0x11u) << "0x31 is not mirrored into CONFIG";
  }
  // Dummy pixels (post at 96, pre at 97) and a zero factor as it stands.
  Host* host = nullptr;
  Settings zero = kSettings[10];
  zero.binning = 0x00000003;
  const Bytes frame = Capture(zero, host);
  ASSERT_GE(frame.size(), kMeta);
  EXPECT_EQ(frame[96], 5);
  EXPECT_EQ(frame[97], 3);
  EXPECT_EQ(BE16(frame, 99), 3);
  EXPECT_EQ(BE16(frame, 145), 0);
}

}  // namespace
