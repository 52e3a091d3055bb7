// Whole frames on every road, through the C API against simulated USB cameras
// on the virtual clock: over the models, depths, HDR, binning, reference rows,
// dummy pixels and windows each camera takes, every received frame has the
// announced size and starts with its block, each window is the same rectangle
// of a full frame, each unpack equals the one below (written from the packing
// rules, not the library's unpackers), the statistics equal a plain
// computation, and windowed and binned frames stack to their averages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "SimulatedUsb.h"
#include "kavrixcore.h"
#include "kvrxsim/Models.h"
#include "kvrxsim/CameraCore.h"
#include "kvrxsim/SimUsbDevice.h"

namespace {

constexpr uint32_t kTimeoutMs = 6000;

// ---- The packing rules ---------------------------------------------------------

enum class Form { Packed12, Interleaved12, Lines400, Hdr400, WholeWords16, WordsDummy16, ImageWords16, OneAmp16BE };

uint32_t Ceil(uint32_t v, uint32_t d) { return (v + d - 1) / d; }

// A frame's geometry as the test sets it up, in the frame's own (binned)
// pixels: image w x h, reference pixels before and after each row, reference
// rows before and after the image.
struct Geometry {
  Form form = Form::Packed12;
  uint32_t w = 0, h = 0, pre = 0, post = 0, preRows = 0, postRows = 0;
  bool dummyRuns = true;  // GSENSE400: the frame carries its dummy runs (unbinned)
  uint32_t Width() const { return pre + w + post; }
  uint32_t Height() const { return preRows + h + postRows; }
  bool TwoGains() const { return form == Form::Interleaved12 || form == Form::Hdr400; }
  bool Gsense400() const { return form == Form::Lines400 || form == Form::Hdr400; }
};

uint16_t Get12(const uint8_t* run, uint32_t i) {
  const uint8_t* p = run + i / 2 * 3;
  return i % 2 == 0 ? static_cast<uint16_t>(p[0] << 4 | p[1] >> 4) : static_cast<uint16_t>((p[1] & 0x0F) << 8 | p[2]);
}
uint32_t Run12(uint32_t pixels) { return (pixels + 1) / 2 * 3; }

// Reads a run of n 12-bit pixels into out; returns the bytes after it.
const uint8_t* Read12(const uint8_t* p, uint32_t n, uint16_t* out) {
  for (uint32_t i = 0; i < n; ++i) out[i] = Get12(p, i);
  return p + Run12(n);
}

// The low and high images (each Width() x Height()) of the pixel data after
// the block; false when the data is shorter than the form needs.
bool UnpackByRules(const Geometry& g, const uint8_t* p, size_t bytes, std::vector<uint16_t>& low,
                   std::vector<uint16_t>& high) {
  const uint32_t W = g.Width();
  const uint32_t H = g.Height();
  low.assign(size_t{W} * H, 0);
  high.assign(size_t{W} * H, 0);
  const uint8_t* end = p + bytes;
  auto need = [&](size_t n) { return static_cast<size_t>(end - p) >= n; };
  switch (g.form) {
    case Form::Packed12:
    case Form::Interleaved12: {
      const uint32_t gains = g.form == Form::Interleaved12 ? 2 : 1;
      for (uint32_t y = 0; y < H; ++y) {
        const bool image = y >= g.preRows && y < g.preRows + g.h;
        for (uint32_t k = 0; k < gains; ++k) {
          uint16_t* row = (k == 0 ? low : high).data() + size_t{y} * W;
          if (!image) {
            if (!need(Run12(W))) return false;
            p = Read12(p, W, row);
          } else {
            if (!need(Run12(g.pre) + Run12(g.w) + Run12(g.post))) return false;
            p = Read12(p, g.pre, row);
            p = Read12(p, g.w, row + g.pre);
            p = Read12(p, g.post, row + g.pre + g.w);
          }
        }
      }
      return true;
    }
    case Form::Lines400:
    case Form::Hdr400: {
      // Every row is a line of the image per gain, the low one first with
      // HDR. A dense run of the dummy pixels (n x 3 / 2 bytes rounded up: an
      // odd run ends with a half pair) follows each pair of lines while the
      // frame size counts one: rows / 2 runs without HDR, twice that with
      // it, none in a binned frame. Both lines of a pair carry its run.
      const uint32_t gains = g.form == Form::Hdr400 ? 2 : 1;
      const uint32_t runs = g.dummyRuns ? gains * (H / 2) : 0;
      const uint32_t dense = (g.post * 3 + 1) / 2;
      auto line = [&](uint32_t j) { return (j % gains == 0 ? low : high).data() + size_t{j / gains} * W; };
      for (uint32_t j = 0; j < gains * H; ++j) {
        if (!need(Run12(g.pre) + Run12(g.w))) return false;
        p = Read12(p, g.pre, line(j));
        p = Read12(p, g.w, line(j) + g.pre);
        if (j % 2 == 0 || j / 2 >= runs) continue;
        if (!need(dense)) return false;
        for (uint32_t i = 0; i < g.post; ++i) line(j - 1)[g.pre + g.w + i] = line(j)[g.pre + g.w + i] = Get12(p, i);
        p += dense;
      }
      return true;
    }
    case Form::WordsDummy16: {
      // Every row its words, then its dummy pixels as a dense 12-bit run, as
      // the frame size counts them.
      const uint32_t dense = (g.post * 3 + 1) / 2;
      for (uint32_t y = 0; y < H; ++y) {
        if (!need(size_t{2} * (g.pre + g.w) + dense)) return false;
        uint16_t* row = low.data() + size_t{y} * W;
        for (uint32_t x = 0; x < g.pre + g.w; ++x, p += 2) row[x] = static_cast<uint16_t>(p[0] | p[1] << 8);
        for (uint32_t i = 0; i < g.post; ++i) row[g.pre + g.w + i] = Get12(p, i);
        p += dense;
      }
      return true;
    }
    case Form::WholeWords16:
    case Form::ImageWords16:
    case Form::OneAmp16BE: {
      const size_t n = g.form == Form::ImageWords16 ? size_t{g.w} * g.h : size_t{W} * H;
      if (!need(2 * n)) return false;
      for (size_t i = 0; i < n; ++i, p += 2) {
        low[i] = g.form == Form::OneAmp16BE ? static_cast<uint16_t>(p[0] << 8 | p[1])
                                            : static_cast<uint16_t>(p[0] | p[1] << 8);
      }
      return true;
    }
  }
  return false;
}

// The image pixels of one gain, as the statistics take them.
std::vector<uint16_t> ImagePixels(const Geometry& g, const std::vector<uint16_t>& image) {
  std::vector<uint16_t> out;
  if (g.form == Form::ImageWords16) return std::vector<uint16_t>(image.begin(), image.begin() + size_t{g.w} * g.h);
  if (g.form == Form::OneAmp16BE) return std::vector<uint16_t>(image.begin(), image.begin() + g.Width() * g.Height());
  const uint32_t W = g.Width();
  for (uint32_t i = 0; i < g.h; ++i) {
    const uint16_t* row = image.data() + size_t{g.preRows + i} * W + g.pre;
    out.insert(out.end(), row, row + g.w);
  }
  return out;
}

void ExpectStatistics(const image_stats_t& s, const std::vector<uint16_t>& pixels, const char* gain) {
  SCOPED_TRACE(gain);
  ASSERT_FALSE(pixels.empty());
  double sum = 0;
  double squares = 0;
  for (uint16_t v : pixels) {
    sum += v;
    squares += static_cast<double>(v) * v;
  }
  const double n = static_cast<double>(pixels.size());
  const double mean = sum / n;
  const double deviation = std::sqrt(std::max(0.0, (squares - sum * sum / n) / n));
  EXPECT_NEAR(s.dblMean, mean, 1e-9 * std::max(1.0, mean));
  EXPECT_NEAR(s.dblStdDev, deviation, 1e-6 * std::max(1.0, deviation));
  EXPECT_EQ(s.uiMaxValue, *std::max_element(pixels.begin(), pixels.end()));
  EXPECT_EQ(s.uiMinValue, *std::min_element(pixels.begin(), pixels.end()));
}

// ---- The cases -------------------------------------------------------------------

struct Window {
  uint32_t column, row, width, height;
};

struct Case {
  const char* name;
  const char* model;
  uint32_t depth;  // 12 or 16
  bool hdr;
  uint32_t xBin, yBin;
  uint32_t preRef, postRef;
  bool dummy;
  Window full;    // the full frame the window is compared with
  Window window;  // a software window (GSENSE4040 columns) or rows the camera reads
};

// Frames of a few rows: the full frame adds nothing a band of full rows does not show.
const Case kCases[] = {
    {"G4040_12_refs", "gsense4040", 12, false, 1, 1, 2, 4, false, {0, 64, 4096, 16}, {100, 64, 300, 16}},
    {"G4040_12_dummy", "gsense4040", 12, false, 1, 1, 0, 0, true, {0, 64, 4096, 16}, {100, 64, 300, 16}},
    {"G4040_12_hdr_all", "gsense4040", 12, true, 1, 1, 2, 4, true, {0, 64, 4096, 16}, {100, 64, 300, 16}},
    {"G4040_16", "gsense4040", 16, false, 1, 1, 2, 4, true, {0, 64, 4096, 16}, {100, 64, 300, 16}},
    {"G4040_16_hdr", "gsense4040", 16, true, 1, 1, 0, 2, false, {0, 64, 4096, 16}, {2048, 64, 64, 16}},
    {"G4040_12_bin2", "gsense4040", 12, false, 2, 2, 2, 4, true, {0, 64, 4096, 16}, {100, 64, 300, 16}},
    {"G4040_12_hdr_bin2x4", "gsense4040", 12, true, 2, 4, 4, 4, true, {0, 64, 4096, 32}, {200, 64, 400, 32}},
    {"G4040_16_bin4", "gsense4040", 16, false, 4, 4, 4, 8, true, {0, 64, 4096, 32}, {400, 64, 800, 32}},
    {"G400_12_refs", "gsense400", 12, false, 1, 1, 2, 4, false, {0, 32, 2048, 32}, {0, 40, 2048, 16}},
    {"G400_12_hdr", "gsense400", 12, true, 1, 1, 2, 2, false, {0, 32, 2048, 32}, {0, 40, 2048, 16}},
    {"G400_12_bin2", "gsense400", 12, false, 2, 2, 2, 2, false, {0, 32, 2048, 32}, {0, 40, 2048, 16}},
    {"G400_16", "gsense400", 16, false, 1, 1, 0, 0, false, {0, 32, 2048, 32}, {0, 40, 2048, 16}},
    {"G2020_12_hdr_bin2", "gsense2020", 12, true, 2, 2, 2, 2, false, {0, 32, 2048, 32}, {0, 40, 2048, 16}},
    {"G2020_16", "gsense2020", 16, false, 1, 1, 2, 0, false, {0, 32, 2048, 32}, {0, 40, 2048, 16}},
    {"G6060_12_hdr", "gsense6060", 12, true, 1, 1, 2, 2, false, {0, 32, 6144, 16}, {0, 40, 6144, 8}},
    {"G6060_16_bin2", "gsense6060", 16, false, 2, 2, 0, 2, false, {0, 32, 6144, 16}, {0, 40, 6144, 8}},
    {"IMX183_16", "imx183", 16, false, 1, 1, 0, 0, false, {0, 32, 5472, 16}, {0, 40, 5472, 8}},
    {"IMX183_16_bin2", "imx183", 16, false, 2, 2, 0, 0, false, {0, 32, 5472, 16}, {0, 40, 5472, 8}},
    // GSENSE400 dummy pixels, one run for each pair of lines: over depths, HDR,
    // odd row counts (the last row has no run), binning (no runs) and windows.
    {"G400_12_dummy", "gsense400", 12, false, 1, 1, 0, 0, true, {0, 32, 2048, 32}, {0, 40, 2048, 16}},
    {"G400_12_dummy_odd_rows", "gsense400", 12, false, 1, 1, 2, 2, true, {0, 32, 2048, 33}, {0, 41, 2048, 15}},
    {"G400_16_dummy", "gsense400", 16, false, 1, 1, 2, 2, true, {0, 32, 2048, 32}, {0, 40, 2048, 16}},
    {"G400_12_hdr_dummy", "gsense400", 12, true, 1, 1, 2, 2, true, {0, 32, 2048, 32}, {0, 40, 2048, 16}},
    {"G400_12_hdr_dummy_odd_rows", "gsense400", 12, true, 1, 1, 2, 2, true, {0, 32, 2048, 32}, {0, 40, 2048, 15}},
    {"G400_16_hdr_dummy", "gsense400", 16, true, 1, 1, 0, 2, true, {0, 32, 2048, 32}, {0, 40, 2048, 16}},
    {"G400_12_bin2_dummy", "gsense400", 12, false, 2, 2, 2, 2, true, {0, 32, 2048, 32}, {0, 40, 2048, 16}},
    {"G400_12_hdr_bin2", "gsense400", 12, true, 2, 2, 2, 2, false, {0, 32, 2048, 32}, {0, 40, 2048, 16}},
    {"G400_12_hdr_bin2_dummy", "gsense400", 12, true, 2, 2, 2, 2, true, {0, 32, 2048, 32}, {0, 40, 2048, 16}},
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

class FrameRoads : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { kvrx::usb::InstallSimClockHooks(); }
  void TearDown() override {
    if (m_Handle >= 0) KVRXCam_Close(m_Handle);
  }

  void Open(const std::string& model, const std::string& options) {
    ASSERT_EQ(m_Usb.bus.LoadFromList("usb:" + model + ":FR1" + options, {}), 1u);
    m_Handle = kvrx::test::OpenOnlyCamera();
    ASSERT_GE(m_Handle, 0);
    m_Model = kvrxsim::FindModel(model);
    ASSERT_NE(m_Model, nullptr);
  }

  // A fresh camera of the case's model, for tests that walk several cases.
  void Reopen(const Case& c) {
    if (m_Handle >= 0) KVRXCam_Close(m_Handle);
    m_Handle = -1;
    m_Usb.bus.Clear();
    Open(c.model, "");
    Apply(c);
  }

  // Applies everything but the area.
  void Apply(const Case& c) {
    const kvrx_handle_t h = m_Handle;
    ASSERT_EQ(KVRXFrame_SetPixelFormat(h, c.depth == 16 ? KVRX_PIXEL_FORMAT_16BIT : KVRX_PIXEL_FORMAT_12BIT_PACKED, 0),
              0);
    if (std::string(c.model).rfind("gsense", 0) == 0) {
      ASSERT_EQ(KVRXSensor_SetHDREnable(h, c.hdr ? KVRX_HDR_ON : KVRX_HDR_OFF), 0);
      ASSERT_EQ(KVRXFrame_SetFrameReferenceRows(h, c.preRef, c.postRef), 0);
      ASSERT_EQ(KVRXFrame_SetDummyPixelEnable(h, c.dummy), 0);
    }
    ASSERT_EQ(KVRXSensor_SetBinning(h, c.xBin, c.yBin), 0);
  }

  // The geometry of a frame of the area, from the settings alone.
  Geometry GeometryOf(const Case& c, const Window& a) const {
    const bool g400 = std::string(c.model) == "gsense400";
    const bool g4040 = std::string(c.model) == "gsense4040";
    const bool switched = g400 || g4040;
    uint32_t pre = m_Model->rowDummyPixels >> 16;
    uint32_t post = m_Model->rowDummyPixels & 0xFFFF;
    if (switched) {
      pre = 0;
      post = c.dummy ? post : 0;
    }
    Geometry g;
    const bool gsense = std::string(c.model).rfind("gsense", 0) == 0;
    if (g400) {
      g.form = c.hdr ? Form::Hdr400 : Form::Lines400;
      g.dummyRuns = c.xBin == 1 && c.yBin == 1;
    } else if (c.hdr && gsense) {
      g.form = Form::Interleaved12;
    } else if (!gsense) {
      g.form = Form::ImageWords16;
    } else if (c.depth == 16) {
      g.form = g4040 && post != 0 ? Form::WordsDummy16 : Form::WholeWords16;
    } else {
      g.form = Form::Packed12;
    }
    g.w = Ceil(a.width, c.xBin);
    g.h = Ceil(a.height, c.yBin);
    g.pre = Ceil(pre, c.xBin);
    g.post = Ceil(post, c.xBin);
    g.preRows = gsense ? Ceil(c.preRef, c.yBin) : 0;
    g.postRows = gsense ? Ceil(c.postRef, c.yBin) : 0;
    if (g.form == Form::ImageWords16) g.pre = g.post = 0;
    return g;
  }

  struct Received {
    std::vector<uint8_t> raw;
    std::vector<uint16_t> low, high;  // the library's unpack
    unpacked_stats_t stats{};
  };

  // n frames of the area, each checked: the announced size, its block first,
  // the unpack from the rules, the statistics.
  std::vector<Received> Capture(const Case& c, const Window& a, uint32_t n) {
    const kvrx_handle_t h = m_Handle;
    std::vector<Received> frames;
    EXPECT_EQ(KVRXFrame_SetImageArea(h, a.column, a.row, a.width, a.height), 0);
    const int size = KVRXFrame_ComputeFrameSize(h);
    EXPECT_GT(size, 0);
    if (size <= 0) return frames;
    EXPECT_EQ(KVRXFrame_CaptureStart(h, n), 0);
    const Geometry g = GeometryOf(c, a);
    for (uint32_t i = 0; i < n; ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      Received r;
      r.raw.assign(static_cast<size_t>(size) + 4096, 0xEE);
      uint32_t length = static_cast<uint32_t>(r.raw.size());
      unpacked_images_t images{};
      images.bLowImageRequest = true;
      images.bHighImageRequest = g.TwoGains();
      r.stats.LowImageStats.bRequest = true;
      r.stats.HighImageStats.bRequest = g.TwoGains();
      const int result = KVRXFrame_GetVideoFrameUnpacked(h, r.raw.data(), &length, kTimeoutMs, &images, &r.stats);
      EXPECT_EQ(result, 0);
      EXPECT_EQ(length, static_cast<uint32_t>(size)) << "the frame has the size announced";
      r.raw.resize(std::min<size_t>(length, r.raw.size()));
      const uint32_t meta = m_Model->metaDataSize;
      EXPECT_TRUE(r.raw.size() >= 8 && std::memcmp(r.raw.data(), "Meta", 4) == 0 &&
                  (uint32_t{r.raw[4]} << 8 | r.raw[5]) == meta)
          << "a frame starts with its block";
      if (result == 0 && images.pLowImage != nullptr) {
        r.low.assign(images.pLowImage, images.pLowImage + images.ulLowImagePixels);
        if (images.pHighImage != nullptr) {
          r.high.assign(images.pHighImage, images.pHighImage + images.ulHighImagePixels);
        }
      }
      KVRXFrame_FreeUnpackedBuffers(&images);

      std::vector<uint16_t> low, high;
      if (r.raw.size() > meta && UnpackByRules(g, r.raw.data() + meta, r.raw.size() - meta, low, high)) {
        EXPECT_EQ(r.low.size(), low.size());
        EXPECT_TRUE(r.low == low) << "low image unpacked as the rules say";
        if (g.TwoGains()) {
          EXPECT_TRUE(r.high == high) << "high image unpacked as the rules say";
        }
        if (!low.empty()) ExpectStatistics(r.stats.LowImageStats, ImagePixels(g, low), "low");
        if (g.TwoGains()) ExpectStatistics(r.stats.HighImageStats, ImagePixels(g, high), "high");
      } else {
        ADD_FAILURE() << "the frame is shorter than its layout";
      }
      KVRXFrame_FreeUnpackedStatistics(&r.stats);
      frames.push_back(std::move(r));
    }
    KVRXFrame_CaptureStop(h);
    return frames;
  }

  kvrx::test::SimulatedUsb m_Usb;
  kvrx_handle_t m_Handle = -1;
  const kvrxsim::ModelInfo* m_Model = nullptr;
};

TEST_P(FrameRoads, FramesWindowsUnpacksAndStatisticsAgree) {
  const Case& c = GetParam();
  Open(c.model, ",still=1");
  Apply(c);
  const std::vector<Received> full = Capture(c, c.full, 1);
  const std::vector<Received> cut = Capture(c, c.window, 2);
  ASSERT_EQ(full.size(), 1u);
  ASSERT_EQ(cut.size(), 2u);

  // The window is the same rectangle of the full frame: its image pixels are
  // the full frame's at its columns and rows, and every line keeps the
  // reference pixels and rows the full frame has.
  const Geometry gf = GeometryOf(c, c.full);
  const Geometry gw = GeometryOf(c, c.window);
  const uint32_t dx = (c.window.column - c.full.column) / c.xBin;
  const uint32_t dy = (c.window.row - c.full.row) / c.yBin;
  for (const Received& w : cut) {
    for (uint32_t gain = 0; gain < (gw.TwoGains() ? 2u : 1u); ++gain) {
      const std::vector<uint16_t>& fi = gain == 0 ? full[0].low : full[0].high;
      const std::vector<uint16_t>& wi = gain == 0 ? w.low : w.high;
      ASSERT_GE(fi.size(), size_t{gf.Width()} * gf.Height());
      ASSERT_GE(wi.size(), size_t{gw.Width()} * gw.Height());
      uint64_t wrong = 0;
      for (uint32_t y = 0; y < gw.Height(); ++y) {
        const bool imageRow = y >= gw.preRows && y < gw.preRows + gw.h;
        // The camera reads reference rows whatever the window; image rows move with it.
        const uint32_t fy = imageRow ? y + dy : (y < gw.preRows ? y : y - gw.h + gf.h);
        // A GSENSE400 dummy run belongs to a pair of lines, which a window
        // pairs differently from the full frame.
        const uint32_t columns = gw.Gsense400() ? gw.pre + gw.w : gw.Width();
        for (uint32_t x = 0; x < columns; ++x) {
          const bool imageColumn = x >= gw.pre && x < gw.pre + gw.w;
          const uint32_t fx = imageColumn ? x + dx : (x < gw.pre ? x : x - gw.w + gf.w);
          if (wi[size_t{y} * gw.Width() + x] != fi[size_t{fy} * gf.Width() + fx] && wrong++ < 5) {
            ADD_FAILURE() << "gain " << gain << " window pixel " << x << "," << y << " is not full pixel " << fx << ","
                          << fy;
          }
        }
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryModel, FrameRoads, ::testing::ValuesIn(kCases), CaseName);

// A GSENSE4040 in HDR with high gain only sends one image; at 16 bits its
// dummy pixels take the 12-bit room the frame size gives them, and unpack.
TEST_F(FrameRoads, HighGainOnlyFramesWithDummyPixelsUnpack) {
  // One image: the geometry of a frame without HDR.
  const Case c{"G4040_16_hgo_dummy", "gsense4040", 16, false, 1, 1, 0, 0, true, {0, 64, 4096, 64}, {0, 64, 4096, 64}};
  Open(c.model, ",still=1");
  Apply(c);
  ASSERT_EQ(KVRXSensor_SetHDREnable(m_Handle, KVRX_HDR_ON), 0);
  ASSERT_EQ(KVRXSensor_SetHighGainOnlyEnable(m_Handle, true), 0);
  const std::vector<Received> frames = Capture(c, c.full, 1);
  ASSERT_EQ(frames.size(), 1u);
  // 4096 x 64 words, 12 bytes of 8 dummy pixels per row, the block.
  EXPECT_EQ(frames[0].raw.size(), 525440u);
  EXPECT_EQ(frames[0].low.size(), size_t{4104} * 64);
}

// Windowed and binned series average to the mean of the frames received:
// the scene alternates between two phases, so the average is neither frame.
TEST_F(FrameRoads, WindowedAndBinnedFramesStackToTheirAverages) {
  const Case cases[] = {kCases[0], kCases[5], kCases[6], kCases[10], kCases[17], kCases[21], kCases[26]};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reopen(c);
    const kvrx_handle_t h = m_Handle;
    ASSERT_EQ(KVRXFrame_SetImageArea(h, c.window.column, c.window.row, c.window.width, c.window.height), 0);
    const Geometry g = GeometryOf(c, c.window);
    const int size = KVRXFrame_ComputeFrameSize(h);
    ASSERT_GT(size, 0);
    // Nothing added yet: all-zero images of the window's geometry.
    ASSERT_EQ(KVRXAlgo_StackInitialize(h), 0);
    uint16_t* low = nullptr;
    uint16_t* high = nullptr;
    uint32_t pixels = 0;
    ASSERT_EQ(KVRXAlgo_StackFinish(h, &low, &high, &pixels, nullptr, nullptr), 0);
    EXPECT_EQ(pixels, g.Width() * g.Height());
    ASSERT_NE(low, nullptr);
    EXPECT_TRUE(std::all_of(low, low + pixels, [](uint16_t v) { return v == 0; }));
    ASSERT_NE(high, nullptr);
    EXPECT_TRUE(std::all_of(high, high + pixels, [](uint16_t v) { return v == 0; }));

    constexpr uint32_t kFrames = 3;
    ASSERT_EQ(KVRXFrame_CaptureStart(h, kFrames), 0);
    const size_t n = size_t{g.Width()} * g.Height();
    std::vector<uint32_t> lowSum(n, 0), highSum(n, 0);
    for (uint32_t i = 0; i < kFrames; ++i) {
      std::vector<uint8_t> frame(static_cast<size_t>(size));
      uint32_t length = static_cast<uint32_t>(frame.size());
      ASSERT_EQ(KVRXAlgo_StackNextFrame(h, frame.data(), &length, kTimeoutMs), 0);
      ASSERT_EQ(length, static_cast<uint32_t>(size));
      std::vector<uint16_t> l, hi;
      const uint32_t meta = m_Model->metaDataSize;
      ASSERT_TRUE(UnpackByRules(g, frame.data() + meta, frame.size() - meta, l, hi));
      for (size_t k = 0; k < n; ++k) {
        lowSum[k] += l[k];
        highSum[k] += hi[k];
      }
    }
    KVRXFrame_CaptureStop(h);
    ASSERT_EQ(KVRXAlgo_StackFinish(h, &low, &high, &pixels, nullptr, nullptr), 0);
    ASSERT_EQ(pixels, n);
    uint64_t wrong = 0;
    for (size_t k = 0; k < n; ++k) {
      if ((low[k] != lowSum[k] / kFrames || high[k] != highSum[k] / kFrames) && wrong++ < 5) {
        ADD_FAILURE() << "pixel " << k << ": " << low[k] << "/" << high[k] << " != " << lowSum[k] / kFrames << "/"
                      << highSum[k] / kFrames;
      }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(KVRXAlgo_StackDeinitialize(h), 0);
  }
}

// The NAXIS1 x NAXIS2 pixels of a FITS file of 16-bit data (BZERO 32768):
// big-endian words from the first 2,880-byte block after the END card.
std::vector<uint16_t> FitsPixels(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  std::string bytes;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), f)) > 0;) bytes.append(buffer, n);
  std::fclose(f);
  size_t end = std::string::npos;
  size_t axes[2] = {0, 0};
  for (size_t at = 0; at + 80 <= bytes.size(); at += 80) {
    for (size_t k = 0; k < 2; ++k) {
      if (bytes.compare(at, 8, k == 0 ? "NAXIS1  " : "NAXIS2  ") == 0) axes[k] = std::stoul(bytes.substr(at + 10, 20));
    }
    if (bytes.compare(at, 8, "END     ") == 0) {
      end = at + 80;
      break;
    }
  }
  if (end == std::string::npos) return {};
  const size_t data = (end + 2879) / 2880 * 2880;
  const size_t stop = data + 2 * axes[0] * axes[1];
  if (stop > bytes.size()) return {};
  std::vector<uint16_t> pixels;
  for (size_t at = data; at < stop; at += 2) {
    pixels.push_back(static_cast<uint16_t>((uint8_t(bytes[at]) << 8 | uint8_t(bytes[at + 1])) ^ 0x8000));
  }
  return pixels;
}

// A frame saved as it was received unpacks from its file, and converts to
// FITS files, with the images of the unpack at capture.
TEST_F(FrameRoads, SavedFramesUnpackAndConvertToTheSameImages) {
  const Case cases[] = {
      kCases[18],  // GSENSE400 dummy pixels
      kCases[21],  // the same in HDR: a low and a high file
      kCases[24],  // binned, without the dummy runs
      {"Umbral_bin3x1", "ccd230-42", 16, false, 3, 1, 0, 0, false, {}, {0, 100, 2048, 37}},
      {"Umbral_one_amp_bin2", "ccd230-84", 16, false, 2, 2, 0, 0, false, {}, {0, 10, 2048, 33}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reopen(c);
    const kvrx_handle_t h = m_Handle;
    if (std::string(c.name) == "Umbral_one_amp_bin2") {
      ASSERT_EQ(KVRXSensor_SetReadoutConfiguration(h, KVRX_SENSREADCFG_QUADRANT_3), 0);
    }
    ASSERT_EQ(KVRXFrame_SetImageArea(h, c.window.column, c.window.row, c.window.width, c.window.height), 0);
    ASSERT_EQ(KVRXSensor_SetBinning(h, c.xBin, c.yBin), 0);
    const int size = KVRXFrame_ComputeFrameSize(h);
    ASSERT_GT(size, 0);
    std::vector<uint8_t> raw(static_cast<size_t>(size));
    uint32_t length = static_cast<uint32_t>(size);
    unpacked_images_t live{};
    live.bLowImageRequest = live.bHighImageRequest = true;
    ASSERT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
    ASSERT_EQ(KVRXFrame_GetVideoFrameUnpacked(h, raw.data(), &length, kTimeoutMs, &live, nullptr), 0);
    KVRXFrame_CaptureStop(h);
    ASSERT_EQ(length, static_cast<uint32_t>(size));
    const std::vector<uint16_t> low(live.pLowImage, live.pLowImage + live.ulLowImagePixels);
    const std::vector<uint16_t> high(live.pHighImage, live.pHighImage + live.ulHighImagePixels);
    KVRXFrame_FreeUnpackedBuffers(&live);

    char dir[] = "/tmp/kvrx_saved_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string base = std::string(dir) + "/frame";
    FILE* f = std::fopen((base + ".raw").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(raw.data(), 1, raw.size(), f), raw.size());
    std::fclose(f);
    const std::wstring rawPath(base.begin(), base.end());

    unpacked_images_t fromFile{};
    fromFile.bLowImageRequest = fromFile.bHighImageRequest = true;
    ASSERT_EQ(KVRXFrame_UnpackFile((rawPath + L".raw").c_str(), &fromFile, nullptr), 0);
    EXPECT_TRUE(std::equal(low.begin(), low.end(), fromFile.pLowImage, fromFile.pLowImage + fromFile.ulLowImagePixels))
        << "low image from the file";
    if (c.hdr) {
      EXPECT_TRUE(
          std::equal(high.begin(), high.end(), fromFile.pHighImage, fromFile.pHighImage + fromFile.ulHighImagePixels))
          << "high image from the file";
    }
    KVRXFrame_FreeUnpackedBuffers(&fromFile);

    conversion_request_t request{};
    request.uiConversionType = 2;
    ASSERT_EQ(KVRXFrame_ConvertFile((rawPath + L".raw").c_str(), &request, (rawPath + L".fit").c_str()), 0);
    const std::string lowFile = base + (c.hdr ? "_LOW.fit" : ".fit");
    EXPECT_TRUE(FitsPixels(lowFile) == low) << lowFile;
    if (c.hdr) {
      EXPECT_TRUE(FitsPixels(base + "_HIGH.fit") == high);
    }
    std::filesystem::remove_all(dir);
  }
}

}  // namespace

namespace {

class FrameSettings : public ::testing::Test {
 protected:
  void SetUp() override { kvrx::usb::InstallSimClockHooks(); }
  void TearDown() override {
    if (m_Handle >= 0) KVRXCam_Close(m_Handle);
  }
  void Open(const std::string& entry) {
    ASSERT_EQ(m_Usb.bus.LoadFromList(entry, {}), 1u);
    m_Handle = kvrx::test::OpenOnlyCamera();
    ASSERT_GE(m_Handle, 0);
  }
  kvrxsim::SimUsbDevice& Sim() { return *m_Usb.bus.UsbDevices().front(); }
  // One frame of a capture of one, into room for twice the size announced.
  std::vector<uint8_t> CaptureOne(int* pResult) {
    const int size = KVRXFrame_ComputeFrameSize(m_Handle);
    std::vector<uint8_t> frame(2 * static_cast<size_t>(std::max(size, 0)) + 4096);
    uint32_t length = static_cast<uint32_t>(frame.size());
    EXPECT_EQ(KVRXFrame_CaptureStart(m_Handle, 1), 0);
    *pResult = KVRXFrame_GetVideoFrame(m_Handle, frame.data(), &length, kTimeoutMs);
    KVRXFrame_CaptureStop(m_Handle);
    frame.resize(*pResult > 0 ? length : 0);
    return frame;
  }

  kvrx::test::SimulatedUsb m_Usb;
  kvrx_handle_t m_Handle = -1;
};

uint32_t BE16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

// A window the binned frames cannot be cut at is refused when it is set, and
// so is a binning the window cannot follow; what was set before stays.
TEST_F(FrameSettings, WindowsTheBinnedFramesCannotKeepAreRefusedWhenSet) {
  Open("usb:gsense4040:SET1");
  const kvrx_handle_t h = m_Handle;
  ASSERT_EQ(KVRXSensor_SetBinning(h, 4, 4), 0);
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 100, 64, 400, 16), 0);
  EXPECT_EQ(KVRXFrame_SetImageArea(h, 102, 64, 400, 16), -1);
  EXPECT_EQ(KVRXFrame_SetImageArea(h, 100, 64, 402, 16), -1);
  uint32_t area[4] = {};
  ASSERT_EQ(KVRXFrame_GetImageArea(h, &area[0], &area[1], &area[2], &area[3]), 0);
  EXPECT_EQ(std::vector<uint32_t>(area, area + 4), (std::vector<uint32_t>{100, 64, 400, 16}));
  int result = 0;
  EXPECT_EQ(CaptureOne(&result).size(), static_cast<size_t>(KVRXFrame_ComputeFrameSize(h)));
  EXPECT_GT(result, 0);

  ASSERT_EQ(KVRXSensor_SetBinning(h, 1, 1), 0);
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 102, 64, 300, 16), 0);
  Sim().Trace().Clear();
  EXPECT_EQ(KVRXSensor_SetBinning(h, 4, 4), -1);
  uint32_t x = 0, y = 0;
  ASSERT_EQ(KVRXSensor_GetBinning(h, &x, &y), 0);
  EXPECT_EQ(x, 1u);
  EXPECT_EQ(y, 1u);
}

// A pixel format the camera has but no unpacker takes is refused with no
// write; the others are set.
TEST_F(FrameSettings, PixelFormatsNoUnpackerTakesAreRefusedWithoutAWrite) {
  for (const char* entry : {"usb:imx183:PF1", "usb:ccd230-42:PF2"}) {
    SCOPED_TRACE(entry);
    if (m_Handle >= 0) KVRXCam_Close(m_Handle);
    m_Handle = -1;
    m_Usb.bus.Clear();
    Open(entry);
    Sim().Trace().Clear();
    EXPECT_EQ(KVRXFrame_SetPixelFormat(m_Handle, KVRX_PIXEL_FORMAT_12BIT, 0), -1);
    EXPECT_EQ(KVRXFrame_SetPixelFormat(m_Handle, KVRX_PIXEL_FORMAT_12BIT_PACKED, 0), -1);
    EXPECT_TRUE(Sim().Trace().Commands().empty());
    KVRX_PIXEL_FORMAT format = KVRX_PIXEL_FORMAT_12BIT;
    ASSERT_EQ(KVRXFrame_GetPixelFormat(m_Handle, &format, nullptr), 0);
    EXPECT_EQ(format, KVRX_PIXEL_FORMAT_16BIT) << "the camera starts in a mode its frames unpack from";
    EXPECT_EQ(KVRXFrame_SetPixelFormat(m_Handle, KVRX_PIXEL_FORMAT_16BIT_ALT, 0), 0);
  }
}

// The receive takes the frame of the settings a capture starts with, not of
// the last frame-size computation.
TEST_F(FrameSettings, TheReceiveFollowsSettingsMadeAfterTheFrameSize) {
  Open("usb:gsense400:RL1");
  const kvrx_handle_t h = m_Handle;
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 2048, 64), 0);
  const int before = KVRXFrame_ComputeFrameSize(h);
  ASSERT_GT(before, 0);
  struct Change {
    const char* name;
    int (*apply)(kvrx_handle_t);
  } const changes[] = {
      {"HDR on", [](kvrx_handle_t k) { return KVRXSensor_SetHDREnable(k, KVRX_HDR_ON); }},
      {"a taller area", [](kvrx_handle_t k) { return KVRXFrame_SetImageArea(k, 0, 0, 2048, 96); }},
      {"16-bit pixels", [](kvrx_handle_t k) { return KVRXFrame_SetPixelFormat(k, KVRX_PIXEL_FORMAT_16BIT, 0); }},
  };
  std::vector<uint8_t> frame(8u << 20);
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.apply(h), 0);
    ASSERT_EQ(KVRXFrame_CaptureStart(h, 2), 0);
    for (int i = 0; i < 2; ++i) {
      uint32_t length = static_cast<uint32_t>(frame.size());
      const int result = KVRXFrame_GetVideoFrame(h, frame.data(), &length, kTimeoutMs);
      EXPECT_EQ(result, static_cast<int>(Sim().Core().FrameBytes())) << "frame " << i;
      EXPECT_EQ(std::memcmp(frame.data(), "Meta", 4), 0);
    }
    KVRXFrame_CaptureStop(h);
  }
  EXPECT_NE(KVRXFrame_ComputeFrameSize(h), before);
}

// A version-1 block's time of day is its CaptureTime, also in the block the
// unpack writes; the blocks carry the simulated sensor's temperatures.
TEST_F(FrameSettings, BlocksCarryTheCaptureTimeAndTheSensorTemperatures) {
  Open("usb:gsense400:TT1");
  const kvrx_handle_t h = m_Handle;
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 2048, 8), 0);
  m_Usb.clock.Advance((11 * 60 + 28) * 1000 + 280);  // 00:11:28.280
  const int size = KVRXFrame_ComputeFrameSize(h);
  ASSERT_GT(size, 0);
  std::vector<uint8_t> frame(static_cast<size_t>(size));
  uint32_t length = static_cast<uint32_t>(size);
  unpacked_images_t images{};
  images.bMetaDataRequest = true;
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
  ASSERT_EQ(KVRXFrame_GetVideoFrameUnpacked(h, frame.data(), &length, kTimeoutMs, &images, nullptr), 0);
  ASSERT_NE(images.pMetaData, nullptr);
  // CaptureTime at 74, 40 bits of 100 ns.
  uint64_t periods = 0;
  for (int i = 0; i < 5; ++i) periods = periods << 8 | frame[74 + i];
  const uint64_t ms = periods / 10000;
  EXPECT_GE(ms, 688280u);
  char want[16];
  std::snprintf(want, sizeof(want), "%02u:%02u:%02u", static_cast<unsigned>(ms / 3600000 % 24),
                static_cast<unsigned>(ms / 60000 % 60), static_cast<unsigned>(ms / 1000 % 60));
  const std::string text(reinterpret_cast<const char*>(images.pMetaData) + 152, 30);
  EXPECT_NE(text.find(want), std::string::npos) << text;
  KVRXFrame_FreeUnpackedBuffers(&images);

  // The same temperatures as the controller reports (the model held still).
  KVRXCam_Close(m_Handle);
  m_Handle = -1;
  m_Usb.bus.Clear();
  Open("usb:gsense4040:TT2");
  ASSERT_EQ(KVRXCtrl_SetTemperatureSetPoint(m_Handle, -10.0), 0);
  m_Usb.clock.Advance(5000);
  Sim().Core().Controller().SetHold(true);
  double other = 0, base = 0, cooler = 0;
  ASSERT_EQ(KVRXCtrl_GetTemperatures(m_Handle, &other, &base, &cooler), 0);
  ASSERT_EQ(KVRXFrame_SetImageArea(m_Handle, 0, 0, 4096, 4), 0);
  int result = 0;
  const std::vector<uint8_t> block = CaptureOne(&result);
  ASSERT_GT(result, 0);
  const auto s16 = [&](size_t at) { return static_cast<int16_t>(BE16(block.data() + at)); };
  EXPECT_NEAR(s16(89) / 10.0, cooler, 0.1);               // the sensor on the cold side
  EXPECT_NEAR((s16(91) - 617.45) / 2.0209, cooler, 0.5);  // its raw reading
  EXPECT_EQ(s16(76), -100);                               // the set point, tenths
  EXPECT_NEAR(s16(141), base, 1.0);
  EXPECT_NE(s16(89), 0);
}

// A frame file gives the same record and text as the frame in memory, its
// version-4 payload included.
TEST_F(FrameSettings, AFrameFileAndTheFrameInMemoryGiveTheSameText) {
  Open("usb:gsense4040:PL1");
  ASSERT_EQ(KVRXFrame_SetImageArea(m_Handle, 0, 0, 4096, 4), 0);
  int result = 0;
  std::vector<uint8_t> frame = CaptureOne(&result);
  ASSERT_GT(result, 384);
  // A payload of 16 bytes right after the block.
  frame[243] = 7;
  frame[244] = frame[245] = frame[246] = 0;
  frame[247] = 0x10;
  for (int i = 0; i < 16; ++i) frame.insert(frame.begin() + 384, static_cast<uint8_t>(0xA0 + i));
  char path[] = "/tmp/kvrx_payload_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  close(fd);
  const std::wstring wpath(path, path + std::strlen(path));
  std::vector<wchar_t> fromFile(16384), fromMemory(16384);
  const int nFile = KVRXFrame_MetaDataToString(wpath.c_str(), fromFile.data(), 16384);
  const int nMemory =
      KVRXFrame_MetaDataToStringBin(frame.data(), static_cast<uint32_t>(frame.size()), fromMemory.data(), 16384);
  unlink(path);
  ASSERT_GT(nFile, 0);
  EXPECT_EQ(nFile, nMemory);
  const std::wstring file(fromFile.data());
  EXPECT_EQ(file, std::wstring(fromMemory.data()));
  EXPECT_NE(file.find(L"V4 Other Type Length     = 0x00000010"), std::wstring::npos);
}

}  // namespace
