// The Umbral CCD cameras through USB packets: the registers they start with,
// frames sized from their binned-pixels and readout registers, their own
// binning of the scene in the unpacker's quadrant order, the meta-data block,
// the frame time from their timing registers, the modes and the faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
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

// Row dummy pixels by option: the capability record reports them, the
// full-frame start counts the pre dummies into each quadrant line. Other
// models and values past a byte are refused.
TEST_F(UmbralTest, DummyPixelOptionGivesPreAndPostTerms) {
  Host host(PlugOpen("usb:ccd230-42:D1,predummy=3,postdummy=5"));
  const auto record = host.Exchange({0x02, 0x03});
  ASSERT_TRUE(record);
  EXPECT_EQ(simtest::LoadBE32(*record, 52), 0x00030005u);
  EXPECT_EQ(*host.ReadFpga(kRegBinned), Pair(1027, 1024));
  EXPECT_EQ(host.Device().Core().FrameBytes(), kMeta + 4ull * 2 * 1027 * 1024);
  for (const char* entry : {"usb:gsense400,predummy=1", "usb:ccd4320,postdummy=256", "usb:imx183,postdummy=0"}) {
    std::vector<std::string> reasons;
    EXPECT_TRUE(ParseSimulationList(entry, [&](const std::string& l) { reasons.push_back(l); }).empty()) << entry;
    EXPECT_EQ(reasons.size(), 1u) << entry;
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
    // Pixel by pixel, the scene is the same.
    for (size_t i = 0; i < image.size(); i += 5) {
      const auto x = static_cast<uint32_t>(i % w);
      const auto y = static_cast<uint32_t>(i / w);
      if (ScenePixel(plan, x, y, 0, 0) != scene[i] && wrong++ < 3) ADD_FAILURE() << "scene pixel " << x << "," << y;
    }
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

// Faults: a binned-pixels register that disagrees with the binning, or is 0,
// sizes the frame while the pixels keep the binning's layout (cut short, or
// followed by zeros); a frame can also lose its last bytes on the way.
TEST_F(UmbralBinning, FaultsGiveFramesThatDisagreeWithTheirBlock) {
  const Settings s = kSettings[1];                 // 3 x 1 over the quadrant
  const uint64_t binnedBytes = 2ull * 684 * 2048;  // its 684 x 2048 image
  struct Case {
    const char* name;
    uint8_t reg;
    uint32_t held;
    uint16_t blockBinning;
    uint64_t layoutBytes;  // of the binning the camera reads with
    uint64_t pixelBytes;   // as 0xAC makes them
  };
  const Case cases[] = {
      // 0xAC kept at the unbinned quadrant: four times 1024 x 1024 words.
      {"0xAC of 1 x 1", kRegBinned, Pair(1024, 1024), 3, binnedBytes, 4ull * 2 * 1024 * 1024},
      // 0xAC kept at a 6 x 2 binning: far fewer bytes than the layout.
      {"0xAC of 6 x 2", kRegBinned, Pair(171, 512), 3, binnedBytes, 4ull * 2 * 171 * 512},
      {"0xAC of 0", kRegBinned, 0, 3, binnedBytes, 0},
      // The binning kept at 1 x 1 while 0xAC is set for 3 x 1: the block says
      // 1 x 1, the frame has the bytes of 3 x 1.
      {"0x31 of 1 x 1", kRegBinning, 0x00010001, 1, 4ull * 2 * 1024 * 1024, binnedBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_bus.Clear();
    auto device = PlugOpen("usb:ccd230-42:F1,still=1");
    device->Core().HoldFpgaRegister(c.reg, c.held);
    Host host(device);
    // The host's writes of the held register are dropped.
    host.WriteFpga(kRegBinning, s.binning);
    host.WriteFpga(kRegFirstBin, s.firstBin);
    host.WriteFpga(kRegBinned, s.binned);
    EXPECT_EQ(*host.ReadFpga(c.reg), c.held);
    const Bytes frame = CaptureOne(host, 32u << 20);
    ASSERT_EQ(device->Core().FrameBytes(), kMeta + c.pixelBytes);
    ASSERT_GE(frame.size(), kMeta + c.pixelBytes);
    EXPECT_EQ(BE16(frame, 99), c.blockBinning);
    // The bytes sent are the layout's first ones, then zeros.
    const FramePlan plan = device->Core().Frames().PlanNow();
    const Bytes whole = BuildFrameBytes(plan, 0, 0);
    const uint64_t common = std::min(c.layoutBytes, c.pixelBytes);
    EXPECT_TRUE(std::equal(frame.begin() + kMeta, frame.begin() + static_cast<std::ptrdiff_t>(kMeta + common),
                           whole.begin() + kMeta));
    EXPECT_TRUE(std::all_of(frame.begin() + static_cast<std::ptrdiff_t>(kMeta + common),
                            frame.begin() + static_cast<std::ptrdiff_t>(kMeta + c.pixelBytes),
                            [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(PlanPixels(plan.pixels).bytes, c.layoutBytes);
  }
  // A window past the sensor's centre reads to the centre: the layout stays
  // within the sensor whatever the registers say.
  m_bus.Clear();
  Host wide(PlugOpen("usb:ccd230-84:F3"));
  wide.WriteFpga(kRegStop, 0xFFFFFFFF);
  EXPECT_EQ(PlanPixels(wide.Device().Core().Frames().PlanNow().pixels).height, 4096u);
  wide.WriteFpga(kRegReadout, 2);
  EXPECT_EQ(PlanPixels(wide.Device().Core().Frames().PlanNow().pixels).height, 4096u);
  wide.WriteFpga(kRegStart, 0xFFFF0000);
  EXPECT_EQ(PlanPixels(wide.Device().Core().Frames().PlanNow().pixels).packing, PixelPacking::Umbral16BE);
  EXPECT_EQ(PlanPixels(wide.Device().Core().Frames().PlanNow().pixels).bytes, 0u);
  // A frame cut on its way: the next one is whole again.
  m_bus.Clear();
  Host host(PlugOpen("usb:ccd230-42:F2"));
  const uint64_t wire = (host.Device().Core().FrameBytes() + 15) / 16 * 16;
  host.Device().Core().Frames().ShortenNextFrame(1000);
  EXPECT_EQ(CaptureOne(host, 32u << 20).size(), wire - 1000);
  EXPECT_EQ(CaptureOne(host, 32u << 20).size(), wire);
}

// ---- Frame time and modes -------------------------------------------------

constexpr uint8_t kRegExposure = 0x0F;
constexpr uint64_t kExposureNs = 1000 * 10000;  // 1,000 rows of 10 us

class UmbralTiming : public simtest::SimDeviceTest {
 public:
  Host& Plug(const std::string& entry) {
    m_host = std::make_unique<Host>(PlugOpen(entry));
    m_host->WriteFpga(kRegExposure, 1000);
    return *m_host;
  }
  uint64_t PeriodNs() { return m_host->Device().Core().Frames().PlanNow().periodNs; }
  bool SelectMode(uint32_t mode) {
    const auto reply = m_host->Exchange(Cat({{0x01, 0x05}, BE32(mode)}), 4);
    return reply && *reply == BE32(0);
  }

  simtest::SteppedClock m_clock;
  std::unique_ptr<Host> m_host;
};

// The readout takes (columns x clocks per pixel / pixel clock + row delay +
// vertical delays) x rows, a quadrant's columns and rows with all four
// amplifiers; the shutter's open delay and a positive close delay add to the
// exposure. The modes choose the pixel clock; binning and window change
// nothing.
TEST_F(UmbralTiming, FrameTimeFollowsTheTimingRegisters) {
  struct Case {
    const char* name;
    std::function<void(UmbralTiming&, Host&)> change;
    uint64_t readoutNs;
    uint64_t shutterNs = 0;
  };
  // CCD230-42: 48 MHz, 3 clocks per pixel, 6 + 313 us of delays per row.
  const Case cases[] = {
      {"four amplifiers", [](UmbralTiming&, Host&) {}, 1024ull * (64 + 319) * 1000},
      {"one amplifier", [](UmbralTiming&, Host& h) { h.WriteFpga(kRegReadout, 4); }, 2048ull * (128 + 319) * 1000},
      {"24 MHz mode", [](UmbralTiming& t, Host&) { ASSERT_TRUE(t.SelectMode(1)); }, 1024ull * (128 + 319) * 1000},
      {"96 MHz mode", [](UmbralTiming& t, Host&) { ASSERT_TRUE(t.SelectMode(2)); }, 1024ull * (32 + 319) * 1000},
      {"clock code 3", [](UmbralTiming& t, Host&) { ASSERT_TRUE(t.SelectMode(3)); }, 1024ull * (128 + 319) * 1000},
      {"back to 48 MHz",
       [](UmbralTiming& t, Host&) {
         ASSERT_TRUE(t.SelectMode(2));
         ASSERT_TRUE(t.SelectMode(0));
       },
       1024ull * (64 + 319) * 1000},
      // 24 MHz, one clock per pixel, no delays: 2048 x 2048 / 24 MHz.
      {"no delays",
       [](UmbralTiming&, Host& h) {
         h.WriteFpga(kRegReadout, 4);
         h.WriteFpga(kRegTpc, 0);
         for (uint8_t r = 0x87; r <= 0x8A; ++r) h.WriteFpga(r, 0);
       },
       174762667},
      {"shutter delays", [](UmbralTiming&, Host& h) { h.WriteFpga(kRegShutter, Pair(25, 40)); },
       1024ull * (64 + 319) * 1000, 65000000},
      {"closing early", [](UmbralTiming&, Host& h) { h.WriteFpga(kRegShutter, Pair(25, 0x8000 | 40)); },
       1024ull * (64 + 319) * 1000, 25000000},
      {"binning and window",
       [](UmbralTiming&, Host& h) {
         h.WriteFpga(kRegBinning, 0x00040004);
         h.WriteFpga(kRegStart, Pair(0, 100));
         h.WriteFpga(kRegBinned, Pair(256, 10));
       },
       1024ull * (64 + 319) * 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host& host = Plug("usb:ccd230-42");
    c.change(*this, host);
    EXPECT_EQ(PeriodNs(), kExposureNs + c.shutterNs + c.readoutNs);
  }
  // The other sensors' own timing: CCD230-84 2048 columns x 5 clocks at
  // 48 MHz + 304 us over 2048 rows; CCD4320 1024 x 2 at 48 MHz + 286 us over
  // 1024 rows (rounded up to the next nanosecond).
  Plug("usb:ccd230-84");
  EXPECT_EQ(PeriodNs(), kExposureNs + 1059498667);
  Plug("usb:ccd4320");
  EXPECT_EQ(PeriodNs(), kExposureNs + 336554667);
}

// A frame leaves the camera when its readout ends, not a millisecond before,
// also when a trigger pulse times its exposure.
TEST_F(UmbralTiming, AFrameArrivesWhenItsReadoutEnds) {
  Host& host = Plug("usb:ccd230-42:T1");
  host.WriteFpga(kRegShutter, Pair(25, 40));
  host.WriteFpga(kRegFrameCount, 1);
  host.WriteFpga(kRegControl, 1);
  FrameGenerator& frames = host.Device().Core().Frames();
  // 10 ms exposure + 65 ms of shutter delays + 392.192 ms readout.
  m_clock.Advance(467);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(frames.FramesSent(), 0u) << "no frame before its time";
  m_clock.Advance(1);
  EXPECT_TRUE(kvrx::test::Eventually("the first frame", [&] { return frames.FramesSent() == 1; }));

  // A trigger pulse of 50 ms that times the exposure (TEST bit 0x40), one
  // frame per trigger: the shutter delays and the readout follow it.
  host.WriteFpga(0x0C, 0x40);
  host.WriteFpga(kRegControl, 0x80000002);
  ASSERT_TRUE(frames.FireTrigger(50));
  m_clock.Advance(507);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(frames.FramesSent(), 1u) << "no frame before its time";
  m_clock.Advance(1);
  EXPECT_TRUE(kvrx::test::Eventually("the triggered frame", [&] { return frames.FramesSent() == 2; }));
}

// The mode command is answered: 0 for a mode the camera has, 1 for another;
// the mode queries name them.
TEST_F(UmbralTiming, ModeCommandIsAnswered) {
  Host& host = Plug("usb:ccd4320");
  const auto count = host.Exchange({0x02, 0x04}, 8);
  ASSERT_TRUE(count);
  EXPECT_EQ(simtest::LoadBE32(*count), 4u);
  const auto name = host.Exchange(Cat({{0x02, 0x05}, BE32(2)}), 40);
  ASSERT_TRUE(name);
  EXPECT_EQ(std::string(name->begin() + 8, name->end() - 1), "High Speed 96MHz");
  EXPECT_TRUE(SelectMode(2));
  EXPECT_EQ(*host.ReadFpga(kRegTpc), 0x4538D201u) << "only the pixel clock changes";
  EXPECT_FALSE(SelectMode(4));
  EXPECT_EQ(*host.ReadFpga(kRegTpc), 0x4538D201u);
}

}  // namespace
