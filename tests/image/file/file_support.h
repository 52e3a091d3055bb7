// Frames for the file-writer tests: each sensor's frame unpacked from a raw
// frame of the simulator's packer, in each mode (low gain, high gain, merged),
// with a record whose fields differ per sensor; and the outside readers the
// written files are checked with.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../frame/frame_support.h"
#include "Frame.h"
#include "LegacyMerge.h"
#include "MetaData.h"
#include "MetaDataGainConversion.h"

namespace filetest {

using frametest::PixelGeometry;
using frametest::PixelSensor;

enum class Mode { Low, High, Merged };

inline const char* ModeName(Mode m) { return m == Mode::Low ? "low" : m == Mode::High ? "high" : "merged"; }

struct FileCase {
  std::string name;
  Mode mode;
  CMetaData record;
  std::vector<uint16_t> pixels;  // binned frame size
};

inline PixelGeometry GeometryOf(PixelSensor s) {
  PixelGeometry g;
  g.sensor = s;
  g.imageWidth = 20;
  g.imageHeight = 6;
  g.dataBitDepth = 12;
  switch (s) {
    case PixelSensor::GSense400:
      g.hdr = true;
      g.postRowRefPixels = 4;
      break;
    case PixelSensor::GSense2020:
    case PixelSensor::GSense4040:
      g.hdr = true;
      g.postRowRefPixels = 2;
      g.preRefRows = 2;
      g.postRefRows = 1;
      break;
    case PixelSensor::GSense6060:
      g.hdr = true;
      g.preRowRefPixels = 4;
      g.postRowRefPixels = 2;
      break;
    case PixelSensor::Umbral:
      // One amplifier: its frame is the record's image area as it stands.
      g.dataBitDepth = 16;
      g.quadrants = kvrxsim::kQuadrantUL;
      break;
    default:
      g.dataBitDepth = 16;
      break;
  }
  return g;
}

// The values the headers must carry, different for every sensor and mode.
inline void FillRecord(CMetaData& r, uint32_t k, Mode mode) {
  r.ExposureTime = 1000 + 37 * k;
  r.SensorColdTemp = -150 - 11 * static_cast<int32_t>(k);
  r.SensorTemp = 700 + static_cast<int32_t>(k);
  r.FPGATemperature = 40 + static_cast<int32_t>(k);
  r.BaseTemperature = 25 + static_cast<int32_t>(k);
  r.FrameNumber = 300 + 3 * k + static_cast<uint32_t>(mode);
  r.FirmwareVersion = 0x01020000 + k;
  r.LDRGain = 1 + k % 4;
  r.HDRGain = 5 + k % 3;
  r.HorizontalPixelSize = 90 + k;
  r.VerticalPixelSize = 95 + k;
  r.CaptureTimeValid = true;
  r.CaptureYear = 2026;
  r.CaptureMonth = 1 + static_cast<int32_t>(k);
  r.CaptureDay = 10 + static_cast<int32_t>(k);
  r.CaptureHour = 12;
  r.CaptureMinute = 34;
  r.CaptureSecond = 56;
  // 5 ms in nanoseconds: the fraction's leading zeros must survive.
  r.CaptureFractionIsNanoseconds = true;
  r.CaptureFraction = 5000000 + 1000000 * k;
  const char serial[] = "SN-00042";
  r.SetSerialNumber(serial, sizeof(serial) - 1);
  // High-gain and merged frames have the processed bit (6) of the test byte clear.
  r.ControlBlockTest = mode == Mode::Low ? 0xFF : 0xBF;
  r.TestIsHighFrame = r.TestIsMergedFrame = r.TestIsStackedFrame = mode != Mode::Low;
  r.PixelOrderedImage = true;
}

// The GAIN card's figure: the high-gain table's for high-gain and merged
// frames, the low-gain table's otherwise.
inline double ExpectedGain(const CMetaData& r, Mode m) {
  return m == Mode::Low ? GetLowGainConversion(r) : GetHighGainConversion(r);
}

inline std::vector<FileCase> MakeCases() {
  const PixelSensor sensors[] = {PixelSensor::GSense400,  PixelSensor::GSense2020, PixelSensor::GSense4040,
                                 PixelSensor::GSense6060, PixelSensor::IMX183,     PixelSensor::Umbral};
  std::vector<FileCase> cases;
  uint32_t k = 0;
  for (PixelSensor s : sensors) {
    const PixelGeometry g = GeometryOf(s);
    const frametest::TestFrame f = frametest::MakeFrame(g, 7 + k);
    const uint64_t n = frametest::Binned(g).Frame();
    std::vector<uint16_t> low(n), high(n);
    unpacked_images_t req{};
    req.bLowImageRequest = true;
    req.pLowImage = low.data();
    req.ulLowBufferSize = 2 * n;
    if (g.hdr) {
      req.bHighImageRequest = true;
      req.pHighImage = high.data();
      req.ulHighBufferSize = 2 * n;
    }
    std::unique_ptr<IFrame> frame(IFrame::CreateFromMetaData(f.record));
    frame->Initialize(f.record, f.bytes.data(), f.bytes.size(), nullptr);
    EXPECT_EQ(frame->Unpack(&req), 0) << frametest::ModelOf(s);
    std::vector<Mode> modes = {Mode::Low};
    if (g.hdr) modes = {Mode::Low, Mode::High, Mode::Merged};
    for (Mode m : modes) {
      FileCase c;
      c.name = std::string("s") + std::to_string(k) + "_" + ModeName(m);
      c.mode = m;
      c.record = f.record;
      FillRecord(c.record, k, m);
      if (m == Mode::Low) {
        c.pixels = low;
      } else if (m == Mode::High) {
        c.pixels = high;
      } else {
        // The legacy merge of the pair with the sensor's gain tables.
        CMergeAlgoLegacy merge;
        uint32_t type = 0;
        c.record.GetModelDeviceType(&type);
        merge.Settings().Initialize({type, false}, nullptr);
        merge.MetaData() = c.record;
        c.pixels.resize(n);
        EXPECT_EQ(merge.MergeFrames(low.data(), high.data(), reinterpret_cast<uint8_t*>(c.pixels.data()), n), 0)
            << frametest::ModelOf(s);
        EXPECT_GT(*std::max_element(c.pixels.begin(), c.pixels.end()), 4095) << frametest::ModelOf(s);
        c.record.SetPixelBitDepth(16);
        c.record.SetHDRMode(false);
      }
      cases.push_back(std::move(c));
    }
    ++k;
  }
  return cases;
}

struct ToolResult {
  int status = -1;
  std::string output;
};

// Runs a shell command, stdout and stderr together.
inline ToolResult RunTool(const std::string& command) {
  ToolResult r;
  std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), p)) > 0) r.output.append(buffer.data(), n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The system's Python, which carries the distribution's astropy and tifffile.
inline constexpr const char* kPython = "/usr/bin/python3";

inline bool HaveProgram(const char* name) { return RunTool(std::string("command -v ") + name).status == 0; }
inline bool HavePythonModule(const char* module) {
  return RunTool(std::string(kPython) + " -c 'import " + module + "'").status == 0;
}

inline void WritePixels(const std::filesystem::path& path, const std::vector<uint16_t>& pixels) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(pixels.data(), 2, pixels.size(), f), pixels.size());
  std::fclose(f);
}

}  // namespace filetest
