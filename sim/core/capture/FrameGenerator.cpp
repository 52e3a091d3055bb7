/*
 * Simulates a camera's image side: it turns register state into a frame plan, renders and packs
 * the pixels, and sends frames when their exposure would end. Register writes, triggers and
 * acknowledgements change scheduling state under m_mutex and call Changed, which wakes the worker
 * thread in Run. Run takes a register snapshot, plans and packs with the lock released, then takes
 * it again and compares the generation counter, so that an abort or power-on in between drops the
 * frame. Finished frames go to the ImageStream, or wait in m_held while the host owes an
 * acknowledgement. Locks are taken in the order m_mutex, then the stream's.
 */
#include "kvrxsim/FrameGenerator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kvrxsim/Clock.h"
#include "kvrxsim/Models.h"

namespace kvrxsim {

using namespace fpga;

namespace {

constexpr uint32_t kGranularityFine = 4;
constexpr uint32_t kGranularityDefault = 16;

// Once this many frames wait for an acknowledgement, Run stops exposing until the host acts.
constexpr size_t kMaxHeldFrames = 4;
// Frames the camera lets wait on the pipe before it holds the next one back.
constexpr uint64_t kQueuedFrames = 2;
constexpr size_t kCacheEntries = 2;
// A camera left idle holds at most this much of its rendered frames (both
// phases of a 4096 x 4096 HDR frame fit), whatever geometries it was given.
constexpr size_t kCacheBytes = size_t{160} << 20;
constexpr uint64_t kNsPerMs = 1000000;
constexpr uint64_t kNsPer10us = 10000;
constexpr uint64_t kMsPerDay = 86400000;

// The step must not be zero. RoundUp(100, 16) is 112, and a value already on a step stays as it
// is.
uint64_t RoundUp(uint64_t value, uint64_t step) { return (value + step - 1) / step * step; }

uint16_t Low16(uint32_t v) { return static_cast<uint16_t>(v & 0xFFFF); }
uint8_t Low8(uint32_t v) { return static_cast<uint8_t>(v & 0xFF); }

// The key of a packed-pixel buffer: everything its bytes depend on.
std::vector<uint32_t> CacheKey(const FramePlan& plan, uint32_t phase) {
  const PixelGeometry& g = plan.pixels;
  // PixelBytes reuses a buffer when these words match, so any new plan field that changes the
  // packed bytes must be added here, or frames would show old pixels. The 64-bit sizes are split
  // into two words each so that no bits are lost.
  return {static_cast<uint32_t>(g.sensor),
          g.imageWidth,
          g.imageHeight,
          g.preRowRefPixels,
          g.postRowRefPixels,
          g.preRefRows,
          g.postRefRows,
          g.hBin,
          g.vBin,
          g.dataBitDepth,
          g.hdr ? 1u : 0u,
          g.correlatedMultipleSample ? 1u : 0u,
          g.quadrants,
          static_cast<uint32_t>(plan.frameBytes),
          static_cast<uint32_t>(plan.frameBytes >> 32),
          static_cast<uint32_t>(plan.wireBytes),
          static_cast<uint32_t>(plan.wireBytes >> 32),
          plan.metaBytes,
          static_cast<uint32_t>(plan.content.source),
          plan.content.hInverted ? 1u : 0u,
          plan.content.vInverted ? 1u : 0u,
          plan.content.column,
          plan.content.row,
          phase,
          g.umbral.sensorWidth,
          g.umbral.sensorHeight,
          g.umbral.readout,
          g.umbral.xBin,
          g.umbral.yBin,
          g.umbral.firstBinX,
          g.umbral.firstBinY,
          g.umbral.startRow,
          g.umbral.stopRow,
          g.umbral.pre,
          g.umbral.post};
}

// Reference pixels and rows lie off the sensor's image, past any column or
// row it has.
constexpr uint32_t kOffImage = 0x10000;

// The scene as one frame of a plan reads it.
struct SceneView {
  ImageRegions regions;
  ImageContent content;
  uint32_t phase = 0;

  const PixelGeometry* umbral = nullptr;  // a CCD binned in the camera

  // The view may keep a pointer into the plan, so it must not outlive the plan it was made from.
  SceneView(const FramePlan& plan, uint32_t p) : regions(RegionsOf(plan.pixels)), content(plan.content), phase(p) {
    if (plan.pixels.sensor == PixelSensor::Umbral) umbral = &plan.pixels;
  }

  uint32_t SensorRow(uint32_t y) const {
    const ImageRegions& r = regions;
    // Rows off the image continue one numbering across both ends. With preRows 2 and h 2048, y 0
    // and 1 give 0x10000 and 0x10001, and y 2050 goes on with 0x10002.
    if (y < r.preRows || y - r.preRows >= r.h) return kOffImage + (y < r.preRows ? y : y - r.h);
    // Inversion mirrors within the read window, not the whole sensor, and the window's origin and
    // step are applied afterwards. Uninverted, with preRows 2, row origin 100 and yStep 2, y 5
    // gives i = 3 and sensor row 106.
    const uint32_t i = content.vInverted ? r.h - 1 - (y - r.preRows) : y - r.preRows;
    return content.row + i * r.yStep;
  }
  uint32_t SensorColumn(uint32_t x) const {
    const ImageRegions& r = regions;
    if (x < r.pre || x - r.pre >= r.w) return kOffImage + (x < r.pre ? x : x - r.w);
    const uint32_t j = content.hInverted ? r.w - 1 - (x - r.pre) : x - r.pre;
    return content.column + j * r.xStep;
  }
  void Row(uint32_t x0, uint32_t y, uint32_t gain, uint32_t count, uint16_t* out) const {
    if (umbral != nullptr) {
      UmbralRow(x0, y, gain, count, out);
      return;
    }
    const ImageRegions& r = regions;
    const uint32_t sy = SensorRow(y);
    // Only an uninverted row with a column step of 1 meets the sensor's columns in rising order
    // without gaps, which a run needs. Other rows are made pixel by pixel.
    const bool straight = !content.hInverted && r.xStep == 1;
    for (uint32_t i = 0; i < count;) {
      const uint32_t x = x0 + i;
      if (straight && x >= r.pre && x - r.pre < r.w) {
        // A run of image columns in one call.
        const uint32_t run = std::min(count - i, r.pre + r.w - x);
        TestPatternRow(content.column + (x - r.pre), sy, gain, phase, run, out + i);
        i += run;
      } else {
        out[i++] = TestPattern(SensorColumn(x), sy, gain, phase);
      }
    }
  }
  void UmbralRow(uint32_t x0, uint32_t y, uint32_t gain, uint32_t count, uint16_t* out) const {
    const umbral::Readout& u = umbral->umbral;
    const uint32_t width = u.ImageWidth();
    const uint32_t p = phase;
    const umbral::SensorPattern pattern = [gain, p](uint32_t c0, uint32_t row, uint32_t n, uint16_t* values) {
      TestPatternRow(c0, row, gain, p, n, values);
    };
    // BinnedRow makes whole rows, so a part of a row is put together from single binned pixels
    // instead. Both use the same pattern function.
    if (x0 == 0 && count == width) {
      umbral::BinnedRow(u, y, pattern, out);
      return;
    }
    for (uint32_t i = 0; i < count; ++i) out[i] = umbral::BinnedPixel(u, x0 + i, y, pattern);
  }
};

// The bytes after the meta-data block: the packed pixels cut to the frame's
// size or filled up with zeros, then the padding to the granularity.
std::vector<uint8_t> PackedAfterMeta(const FramePlan& plan, uint16_t frameNumber) {
  // Here wire counts the bytes after the meta-data block with the padding, and room counts them
  // without it. Both become 0 when the meta-data takes up the whole frame, where the subtraction
  // would wrap.
  const uint64_t wire = plan.wireBytes > plan.metaBytes ? plan.wireBytes - plan.metaBytes : 0;
  const uint64_t room = plan.frameBytes > plan.metaBytes ? plan.frameBytes - plan.metaBytes : 0;
  const PixelPlan pixels = PlanPixels(plan.pixels);
  // A sensor without a packing still sends a frame of the right size, filled with zeros.
  if (pixels.packing == PixelPacking::None || pixels.bytes == 0) return std::vector<uint8_t>(wire, 0);
  // A layout longer than the frame is packed whole and cut, so that the bytes
  // sent are the layout's first ones.
  std::vector<uint8_t> out(std::max(wire, pixels.bytes), 0);
  // Just the lowest bit of the frame number reaches the pixels, so two buffers cover all frame
  // numbers.
  const uint32_t phase = frameNumber & 1u;
  const ImageContent content = plan.content;
  const uint32_t width = pixels.width;
  const uint32_t height = pixels.height;
  if (content.source == ImageSource::Sensor) {
    const SceneView scene(plan, phase);
    PackPixelRows(
        plan.pixels,
        [&scene](uint32_t x0, uint32_t y, uint32_t gain, uint32_t count, uint16_t* values) {
          scene.Row(x0, y, gain, count, values);
        },
        out.data(), out.size());
  } else {
    PackPixelRows(
        plan.pixels,
        [phase, content, width, height](uint32_t x0, uint32_t y, uint32_t gain, uint32_t count, uint16_t* values) {
          for (uint32_t i = 0; i < count; ++i) values[i] = ContentPixel(content, width, height, x0 + i, y, gain, phase);
        },
        out.data(), out.size());
  }
  if (pixels.bytes > room) {
    // With room 100, wire 112 and a layout of 120, bytes 100 to 119 are cleared and the buffer is
    // cut to 112: 100 pixel bytes and 12 of padding. Cutting alone would leave pixel data in the
    // padding.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(room), out.end(), uint8_t{0});
    out.resize(wire);
  }
  return out;
}

}  // namespace

uint32_t ImageReadGranularity(uint32_t deviceType, uint32_t fpgaRevision) {
  // The register may hold more than the revision, so it is masked before the comparison.
  const uint32_t revision = fpgaRevision & kRevisionMask;
  return revision < SensorFor(deviceType).fineReadsBelowRevision ? kGranularityFine : kGranularityDefault;
}

std::string MetaModelText(uint32_t deviceType) { return std::string(SensorFor(deviceType).metaModel); }

uint16_t FramePixel(uint32_t x, uint32_t y, uint32_t gain, uint32_t frameNumber) {
  return TestPattern(x, y, gain, frameNumber & 1u);
}

// Gives the unpacked value that PackedAfterMeta packs at the same place, by way of the same
// SceneView. Each call builds a new view, so use SceneImage for whole frames.
uint16_t ScenePixel(const FramePlan& plan, uint32_t x, uint32_t y, uint32_t gain, uint32_t frameNumber) {
  if (plan.content.source != ImageSource::Sensor) {
    const PixelPlan pixels = PlanPixels(plan.pixels);
    return ContentPixel(plan.content, pixels.width, pixels.height, x, y, gain, frameNumber);
  }
  uint16_t value = 0;
  SceneView(plan, frameNumber & 1u).Row(x, y, gain, 1, &value);
  return value;
}

std::vector<uint16_t> SceneImage(const FramePlan& plan, uint32_t gain, uint32_t frameNumber) {
  const PixelPlan pixels = PlanPixels(plan.pixels);
  // The product is taken in 64 bits so that large geometries do not wrap. The image stays all zero
  // when the sensor has no packing.
  std::vector<uint16_t> image(uint64_t{pixels.width} * pixels.height, 0);
  if (pixels.packing == PixelPacking::None) return image;
  const SceneView scene(plan, frameNumber & 1u);
  for (uint32_t y = 0; y < pixels.height; ++y) {
    uint16_t* row = image.data() + uint64_t{y} * pixels.width;
    if (plan.content.source == ImageSource::Sensor) {
      scene.Row(0, y, gain, pixels.width, row);
    } else {
      for (uint32_t x = 0; x < pixels.width; ++x) {
        row[x] = ContentPixel(plan.content, pixels.width, pixels.height, x, y, gain, frameNumber);
      }
    }
  }
  return image;
}

uint16_t ContentPixel(const ImageContent& content, uint32_t width, uint32_t height, uint32_t x, uint32_t y,
                      uint32_t gain, uint32_t frameNumber) {
  constexpr uint16_t kLow = 0;
  constexpr uint16_t kHigh = 0xFFFF;
  constexpr uint32_t kStripe = 8;
  switch (content.source) {
    case ImageSource::Sensor: {
      // Columns at or past the width are not mirrored, as width - 1 - x would wrap. At width 100,
      // column 0 reads 99.
      const uint32_t col = content.hInverted && x < width ? width - 1 - x : x;
      const uint32_t row = content.vInverted && y < height ? height - 1 - y : y;
      return TestPattern(col, row, gain, frameNumber & 1u);
    }
    case ImageSource::RowType:
      // The ramp wraps at 16 bits: at gain 0, row 4095 gives 65520 and row 4096 gives 0 again. The
      // gain channel shifts it by 8, half a step, so the two channels never share a value.
      return static_cast<uint16_t>(y * 16 + gain * 8);
    case ImageSource::ColumnType:
      return static_cast<uint16_t>(x * 16 + gain * 8);
    case ImageSource::AllLow:
      return kLow;
    case ImageSource::AllHigh:
      return kHigh;
    case ImageSource::RepeatLowHigh:
      return (x & 1u) ? kHigh : kLow;
    case ImageSource::RepeatHighLow:
      return (x & 1u) ? kLow : kHigh;
    case ImageSource::Vertical:
      // Columns 0 to 7 are low, 8 to 15 high, and so on.
      return ((x / kStripe) & 1u) ? kHigh : kLow;
    case ImageSource::Horizontal:
      return ((y / kStripe) & 1u) ? kHigh : kLow;
  }
  return kLow;
}

namespace {

ImageSource Imx183Source(uint8_t pattern) {
  switch (pattern) {
    case 0x01:
      return ImageSource::AllHigh;
    case 0x02:
      return ImageSource::RepeatLowHigh;
    case 0x03:
      return ImageSource::RepeatHighLow;
    case 0x0A:
      return ImageSource::Vertical;
    case 0x0B:
      return ImageSource::Horizontal;
    default:
      // Pattern codes not listed above also give a dark image.
      return ImageSource::AllLow;
  }
}

ImageContent ContentOf(uint32_t type, const RegisterSnapshot& snapshot) {
  const auto& r = snapshot.fpga;
  ImageContent c;
  c.hInverted = (r[kRegSensor7] & kSensor7HScan) != 0;
  // The two scan bits have opposite polarity: a set bit inverts columns, but a clear bit inverts
  // rows.
  c.vInverted = (r[kRegSensor7] & kSensor7VScan) == 0;
  if (SensorFor(type).commandPort == CommandPort::Imx183) {
    // The sensor makes its own test image; the FPGA's test bits do nothing here.
    if (snapshot.imx183TestMode == kImx183TestModeOn) c.source = Imx183Source(snapshot.imx183Pattern);
  } else if ((r[kRegTest] & kTestPatternEnable) != 0) {
    c.source = (r[kRegTest] & kTestPatternRowType) != 0 ? ImageSource::RowType : ImageSource::ColumnType;
  }
  return c;
}

}  // namespace

// The gain settings and black levels the sensor runs with, from its own
// register fields, for the meta-data block.
void SetGainFields(MetaBlockFields& m, uint32_t type, const RegisterSnapshot& snapshot) {
  const auto& r = snapshot.fpga;
  const auto bits = [](uint32_t value, uint32_t shift, uint32_t width) {
    // The width must stay below 32, since a shift by 32 is undefined.
    return (value >> shift) & ((1u << width) - 1);
  };
  // A GSENSE4040/2020 level code: coarse steps of 64 (32 on the back-side
  // illuminated 2020) plus a fine part, 14 bits.
  const auto coarseFine = [](uint32_t code, uint32_t fineBits) {
    // The split between coarse and fine moves with fineBits, and the coarse step shrinks with it.
    // Code 0x0310 gives 3 * 64 + 16 = 208 with 8 fine bits, and 6 * 32 + 16 = 208 with 7.
    const uint32_t coarse = fineBits == 7 ? (code >> 7) & 0x1FF : (code >> 8) & 0xFF;
    const uint32_t fine = code & ((1u << fineBits) - 1);
    return ((coarse << (fineBits == 7 ? 5 : 6)) + fine) & 0x3FFF;
  };
  switch (SensorFor(type).gainFields) {
    case GainFields::GSenseCoarseFine:
    case GainFields::GSense6060: {
      m.ldrGain = static_cast<uint8_t>(bits(r[0x03], 14, 6));
      m.hdrGain = static_cast<uint8_t>(bits(r[0xA3], 19, 6));
      const uint32_t low = bits(r[0x05], 5, 16);
      const uint32_t high = bits(r[0x06], 3, 16);
      if (SensorFor(type).gainFields == GainFields::GSense6060) {
        // These codes are used as the full 16-bit values. The black-sun fields are not set for
        // this family and keep their defaults.
        m.blackLevel = low;
        m.blackLevelHigh = high;
      } else {
        const uint32_t fineBits = (r[kRegConfig] & kConfigBacksideIllumination) != 0 ? 7 : 8;
        m.blackLevel = coarseFine(low, fineBits);
        m.blackLevelHigh = coarseFine(high, fineBits);
        m.blackSun = static_cast<uint16_t>(bits(r[0x04], 7, 6));
        m.blackSunHigh = static_cast<uint16_t>(bits(r[0xA5], 7, 6));
      }
      break;
    }
    case GainFields::GSense400:
      m.ldrGain = static_cast<uint8_t>(bits(r[0x07], 18, 3));
      m.hdrGain = static_cast<uint8_t>(bits(r[0x07], 15, 3));
      // Two registers hold one 14-bit level: six high bits in 0x06, eight low bits at the top of
      // 0x05. A 2 and a 0x10 make 0x210, or 528. The sensor has one level for both channels, hence
      // the copy below.
      m.blackLevel = bits(r[0x06], 0, 6) << 8 | bits(r[0x05], 24, 8);
      m.blackLevelHigh = m.blackLevel;
      m.blackSun = static_cast<uint16_t>(bits(r[0x05], 0, 6));
      m.blackSunHigh = m.blackSun;
      break;
    case GainFields::Imx183:
      m.ldrGain = static_cast<uint8_t>(snapshot.imx183DigitalGain & 0x3);
      // There is one gain and one black level here, so the second gain field repeats the first and
      // the high black level keeps its default.
      m.hdrGain = m.ldrGain;
      m.blackLevel = snapshot.imx183BlackLevel;
      break;
    case GainFields::Plain:
      m.ldrGain = static_cast<uint8_t>(bits(r[0x07], 18, 3));
      m.hdrGain = static_cast<uint8_t>(bits(r[0x07], 15, 3));
      break;
  }
}

namespace {

// The temperatures in the block's units: tenths of a degree for the cold side
// and the set point, the sensor's raw reading, whole degrees otherwise.
void SetTemperatureFields(MetaBlockFields& m, const RegisterSnapshot& snapshot) {
  constexpr double kRawOffset = 617.45;
  constexpr double kRawPerDegree = 2.0209;
  // Clamping comes before the cast, so an extreme temperature ends at the limit of the field and
  // does not change sign.
  const auto s16 = [](double v) { return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L)); };
  m.sensorColdTemp = s16(snapshot.sensorC * 10.0);
  // At -10 degrees this is 617.45 - 20.209, which rounds to 597, while the cold-side field above
  // holds -100.
  m.sensorTemp = s16(snapshot.sensorC * kRawPerDegree + kRawOffset);
  m.setPoint = s16(snapshot.setPointC * 10.0);
  m.baseTemp = s16(snapshot.baseC);
  m.fpgaTemp = s16(snapshot.fpgaC);
}

}  // namespace

namespace {

// An Umbral CCD's frame: binned in the camera, timed by its pixel clock.
FramePlan PlanUmbralFrame(const CameraIdentity& identity, const RegisterSnapshot& snapshot) {
  const auto& r = snapshot.fpga;
  const geometry::Registers regs(r);
  const geometry::SensorFacts& facts = identity.sensor;
  const uint32_t type = facts.deviceType;
  const umbral::Readout u = umbral::ReadReadout(regs, facts);

  FramePlan plan;
  plan.frameBytes = geometry::FrameBytes(regs, facts);
  // The block can be no longer than the frame, nor than a 16-bit length can express. A small frame
  // thus cuts the meta-data, not the other way round.
  plan.metaBytes = static_cast<uint32_t>(std::min<uint64_t>({facts.metaDataSize, plan.frameBytes, 0xFFFF}));
  plan.granularity = ImageReadGranularity(type, r[kRegRevision]);
  plan.wireBytes = RoundUp(plan.frameBytes, plan.granularity);
  const geometry::Timing timing = geometry::ExposureTiming(regs, facts, snapshot.xtbExposureRows);
  plan.readoutNs = umbral::FrameNs(regs, facts, 0);
  // Exposure and readout follow one another here, so their sum sets the period unless the
  // programmed interval is longer: 100 ms plus 40 ms with an interval of 120 ms gives 140 ms.
  plan.periodNs = std::max(timing.exposureNs + plan.readoutNs, timing.frameIntervalNs);

  PixelGeometry& g = plan.pixels;
  g.sensor = PixelSensor::Umbral;
  g.imageWidth = u.ImageWidth();
  g.imageHeight = u.ImageHeight();
  g.dataBitDepth = u.bitsPerPixel;
  g.quadrants = u.QuadrantFlags();
  g.umbral = u;

  MetaBlockFields& m = plan.meta;
  m.model = MetaModelText(type);
  m.serial = identity.serial;
  m.firmware = identity.firmware;
  m.sensorBits = Low8(u.bitsPerPixel);
  m.dataBits = Low8(u.bitsPerPixel);
  m.horizontalPixels = Low16(u.sensorWidth);
  m.verticalPixels = Low16(u.sensorHeight);
  // Units of 10 us, so 1 ms is 100. Longer exposures than the field can hold stay at its maximum
  // and do not wrap.
  m.exposure10us = static_cast<uint32_t>(std::min<uint64_t>(timing.exposureNs / kNsPer10us, 0xFFFFFFFFu));
  m.postRowRefPixels = Low8(u.post);
  m.preRowRefPixels = Low8(u.pre);
  // Each amplifier reads from its own corner: no scan direction applies.
  plan.content = ContentOf(type, snapshot);
  plan.content.hInverted = plan.content.vInverted = false;
  m.hBin = Low16(u.rawXBin);
  m.vBin = Low16(u.rawYBin);
  m.startColumn = 0;
  m.stopColumn = Low16(u.LineColumns() - u.pre - 1);
  m.startRow = Low16(u.startRow);
  m.stopRow = Low16(u.stopRow);
  m.dataChannels = 1;
  m.controlBlock2 = static_cast<uint8_t>(
      ((r[kRegConfig] & kConfigBacksideIllumination) != 0 ? kControlBlock2BackSide : 0) | u.QuadrantFlags());
  m.pixelFormat = Low8(u.bitsPerPixel);
  SetGainFields(m, type, snapshot);
  SetTemperatureFields(m, snapshot);
  return plan;
}

}  // namespace

FramePlan PlanFrame(const CameraIdentity& identity, const RegisterSnapshot& snapshot) {
  // The CCDs take another path because their size, binning and timing come from a readout
  // description, not from a frame layout.
  if (SensorFor(identity.sensor.deviceType).packer == PixelSensor::Umbral) return PlanUmbralFrame(identity, snapshot);
  const auto& r = snapshot.fpga;
  const geometry::Registers regs(r);
  const geometry::SensorFacts& facts = identity.sensor;
  const uint32_t type = facts.deviceType;
  const SensorInfo& sensor = SensorFor(type);
  const geometry::FrameLayout layout = geometry::ReadLayout(regs, facts);

  FramePlan plan;
  plan.frameBytes = geometry::FrameBytes(regs, facts);
  plan.metaBytes = static_cast<uint32_t>(std::min<uint64_t>({facts.metaDataSize, plan.frameBytes, 0xFFFF}));
  plan.granularity = ImageReadGranularity(type, r[kRegRevision]);
  plan.wireBytes = RoundUp(plan.frameBytes, plan.granularity);
  const geometry::Timing timing = geometry::ExposureTiming(regs, facts, snapshot.xtbExposureRows);
  // Unlike the CCD plan, this takes the longer of the two and adds no readout time.
  plan.periodNs = std::max(timing.exposureNs, timing.frameIntervalNs);

  // One word holds both counts, leading pixels in the upper half and trailing ones in the lower:
  // 0x00000003 is none before a row and 3 after it.
  uint32_t preDummy = facts.rowDummyPixels >> 16;
  uint32_t postDummy = facts.rowDummyPixels & 0xFFFF;
  if (sensor.switchedDummyPixels) {
    preDummy = 0;
    if ((r[kRegConfig] & kConfigDummyEnable) == 0) postDummy = 0;
  }
  const uint32_t preRows = r[kRegReferenceRows] & kReferenceRowsMask;
  const uint32_t postRows = (r[kRegReferenceRows] >> kReferenceRowsPostShift) & kReferenceRowsMask;
  // A readout of the high-gain channel alone sends one value per pixel, so it is planned as a
  // plain frame even in HDR mode.
  const bool hdr = layout.hdr && !layout.highGainOnly;
  const uint32_t metaVersion = MetaBlockVersion(facts.metaDataSize);
  // Only a version-4 block tells the host about correlated multiple sampling.
  const bool cms = sensor.cms && (r[kRegControl] & kControlCms) != 0 && metaVersion >= 4;

  PixelGeometry& g = plan.pixels;
  g.sensor = sensor.packer;
  g.imageWidth = layout.width;
  g.imageHeight = layout.height;
  g.preRowRefPixels = preDummy;
  g.postRowRefPixels = postDummy;
  g.preRefRows = preRows;
  g.postRefRows = postRows;
  g.hBin = layout.xBin;
  g.vBin = layout.yBin;
  g.dataBitDepth = layout.bitsPerPixel;
  g.hdr = hdr;
  g.correlatedMultipleSample = cms;

  MetaBlockFields& m = plan.meta;
  m.model = MetaModelText(type);
  m.serial = identity.serial;
  m.firmware = identity.firmware;
  m.sensorBits = Low8(layout.bitsPerPixel);
  m.dataBits = Low8(layout.bitsPerPixel);
  m.horizontalPixels = Low16(layout.width);
  m.verticalPixels = Low16(layout.height);
  m.exposure10us = static_cast<uint32_t>(std::min<uint64_t>(timing.exposureNs / kNsPer10us, 0xFFFFFFFFu));
  m.postRowRefPixels = Low8(postDummy);
  m.preRowRefPixels = Low8(preDummy);
  plan.content = ContentOf(type, snapshot);
  // ContentOf knows nothing of the window, so its origin is added here. Without it the scene would
  // start at the sensor's corner whatever window is set.
  plan.content.column = layout.column;
  plan.content.row = layout.row;
  m.controlBlock =
      static_cast<uint8_t>((hdr ? kControlBlockHdr : 0) | (plan.content.hInverted ? kControlBlockHScanInverted : 0) |
                           (plan.content.vInverted ? kControlBlockVScanInverted : 0));
  m.hBin = Low16(layout.xBin);
  m.vBin = Low16(layout.yBin);
  m.startColumn = Low16(layout.column);
  m.startRow = Low16(layout.row);
  // The stop values are inclusive: column 100 with width 200 ends at 299.
  m.stopColumn = Low16(layout.column + layout.width - 1);
  m.stopRow = Low16(layout.row + layout.height - 1);
  m.preRefRows = Low16(preRows);
  m.postRefRows = Low16(postRows);
  m.dataChannels = hdr ? 2 : 1;
  m.controlBlock2 = static_cast<uint8_t>(
      ((r[kRegConfig] & kConfigBacksideIllumination) != 0 ? kControlBlock2BackSide : 0) | g.quadrants);
  m.correlatedMultipleSample = cms;
  m.pixelFormat = Low8(layout.bitsPerPixel);
  SetGainFields(m, type, snapshot);
  SetTemperatureFields(m, snapshot);
  return plan;
}

// Builds one contiguous frame without the generator's cache or thread. The caller supplies number
// and time, so equal arguments give equal bytes.
std::vector<uint8_t> BuildFrameBytes(const FramePlan& plan, uint16_t frameNumber, uint32_t timeOfDayMs) {
  MetaBlockFields meta = plan.meta;
  meta.frameNumber = frameNumber;
  meta.timeOfDayMs = timeOfDayMs;
  std::vector<uint8_t> out = WriteMetaBlock(meta, plan.metaBytes);
  const std::vector<uint8_t> rest = PackedAfterMeta(plan, frameNumber);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// ---- FrameGenerator --------------------------------------------------------------

FrameGenerator::FrameGenerator(CameraIdentity identity, ImageStream& stream, SnapshotSource source)
    : m_identity(std::move(identity)), m_stream(stream), m_source(std::move(source)) {}

FrameGenerator::~FrameGenerator() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // m_stop and the change count are set under the lock, so that Run cannot test them and then
    // miss the notify.
    m_stop = true;
    ++m_changes;
  }
  m_cv.notify_all();
  // Run may be blocked in the stream's WaitForRoom, which m_cv does not reach. The join has to
  // happen without m_mutex, because Run needs it to see m_stop and return.
  m_stream.Wake();
  if (m_thread.joinable()) m_thread.join();
}

void FrameGenerator::EnsureThread() {
  // The thread starts with the first work and then stays until destruction, so a camera that is
  // never used has none. Callers hold m_mutex, which keeps two of them from starting it at once.
  if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
}

void FrameGenerator::Changed() {
  // Call with m_mutex held. The waits in Run compare this count with the value they saw, which
  // tells a real change from a spurious wake-up.
  ++m_changes;
  UpdateArrivalLocked();
  m_cv.notify_all();
}

void FrameGenerator::UpdateArrivalLocked() {
  const bool held = m_ackEnabled && (m_awaitingAck || !m_held.empty());
  uint64_t at = 0;
  // 0 tells the reader that no frame is on its way: nothing is pending, image data is off, or a
  // frame waits for an acknowledgement. Before the due time is known the current time is given, so
  // the reader polls in short steps until the real one arrives.
  if (m_pending > 0 && m_imageData && !held) at = m_dueKnown ? DueMsLocked() : NowMs();
  m_stream.ExpectArrival(at);
}

void FrameGenerator::OnRegisterWrite(uint8_t reg, uint32_t value, const std::array<uint32_t, kRegisterCount>& regs) {
  std::lock_guard<std::mutex> guard(m_mutex);
  switch (reg) {
    case kRegControl: {
      const bool abort = (value & kControlAbort) != 0;
      // The abort acts once, when the bit goes from 0 to 1. While it stays set it still masks the
      // trigger and capture bits below.
      const bool abortEdge = abort && !m_abortHigh;
      m_abortHigh = abort;
      if (abortEdge) DoAbort();
      const bool trigger = (value & kControlTrigger) != 0 && !abort;
      // A triggered burst ends with the trigger.
      if (!trigger && m_triggerEnabled && !m_capturing) m_pending = 0;
      // Set before the capture bit is looked at, so one write that sets both arms the camera and
      // does not start frames by itself.
      m_triggerEnabled = trigger;
      m_singlePerTrigger = (value & kControlSinglePerTrigger) != 0;
      const bool capture = (value & kControlCapture) != 0 && !abort;
      if (capture && !m_capturing) {
        m_capturing = true;
        m_thumbnailCapture = (regs[kRegTest] & kTestThumbnailCapture) != 0;
        m_latchedThumbnail = m_thumbnailCapture;
        // In trigger mode the capture bit alone queues nothing; FireTrigger adds the frames.
        if (!m_triggerEnabled) {
          m_frameCount = regs[kRegFrameCount];
          // A frame count of 0 means no limit.
          m_pending = m_frameCount != 0 ? m_frameCount : kUnlimited;
          m_startMs = NowMs();
          // The period depends on other registers, so the due time is left for Run to work out
          // from a fresh snapshot.
          m_dueKnown = false;
          m_firstExposureMs.reset();
          EnsureThread();
        }
      } else if (!capture && m_capturing) {
        m_capturing = false;
        // The frame being exposed is still read out.
        if (!m_triggerEnabled && m_pending > 1) m_pending = 1;
      }
      Changed();
      return;
    }
    case kRegConfig:
      // With image data off, frames are still exposed and numbered but not sent.
      m_imageData = (value & kConfigImageDataEnable) != 0;
      Changed();
      return;
    case kRegFrameCount:
      m_frameCount = value;
      // A running burst starts over with the new count, whatever was already sent. In trigger mode
      // the new count waits for the next trigger.
      if (m_capturing && !m_triggerEnabled) m_pending = value != 0 ? value : kUnlimited;
      Changed();
      return;
    case kRegTest: {
      m_thumbnailCapture = (value & kTestThumbnailCapture) != 0;
      m_exposeControl = (value & kTestExposeControl) != 0;
      const bool ack = (value & kTestAck) != 0;
      if (!ack && m_ackEnabled) {
        // Cleared before the held frames go out, because SendLocked would otherwise mark each one
        // as awaiting an acknowledgement.
        m_ackEnabled = false;
        m_awaitingAck = false;
        ReleaseHeldLocked();
      }
      m_ackEnabled = ack;
      const bool get = (value & kTestThumbnailGet) != 0;
      if (get && !m_thumbnailGet) {
        // The request is remembered: with no thumbnail stored yet, the next one made is sent as
        // soon as it is ready.
        m_thumbnailWanted = true;
        PushThumbnailLocked();
      }
      m_thumbnailGet = get;
      Changed();
      return;
    }
    // Other registers do not affect the schedule directly. Their values reach a frame through the
    // snapshot Run takes.
    default:
      return;
  }
}

void FrameGenerator::OnFrameAck(uint32_t value) {
  std::lock_guard<std::mutex> guard(m_mutex);
  // One write may carry several of these bits, and the order matters: the flush comes first, so an
  // acknowledge in the same write finds no held frame to send.
  if (value & kFrameAckFlush) m_held.clear();
  if ((value & kFrameAckResend) && m_lastSent) {
    // Sends the whole last frame, even if it went out shortened before.
    m_stream.Push(m_lastSent->pieces);
    ++m_framesSent;
  }
  if (value & kFrameAckAcknowledge) {
    m_awaitingAck = false;
    if (!m_held.empty()) {
      // Each acknowledgement lets one held frame go. SendLocked then sets m_awaitingAck again, so
      // the next one waits its turn.
      Frame next = std::move(m_held.front());
      m_held.pop_front();
      SendLocked(next);
    }
  }
  Changed();
}

void FrameGenerator::OnImagePathReset() {
  std::lock_guard<std::mutex> guard(m_mutex);
  // The capture goes on; just the frames waiting for the host are given up.
  m_held.clear();
  m_awaitingAck = false;
  Changed();
}

void FrameGenerator::PowerOn() {
  std::lock_guard<std::mutex> guard(m_mutex);
  // A frame that Run is building at this moment sees the new generation and is dropped, so it
  // cannot appear after the restart.
  ++m_generation;
  m_capturing = m_triggerEnabled = m_singlePerTrigger = m_exposeControl = m_abortHigh = false;
  m_frameCount = 0;
  m_pending = 0;
  m_dueKnown = false;
  m_firstExposureMs.reset();
  m_frameNumber = 0;
  m_latchedThumbnail = m_thumbnailCapture = false;
  m_ackEnabled = m_awaitingAck = false;
  m_held.clear();
  m_lastSent.reset();
  m_thumbnail.reset();
  m_thumbnailGet = m_thumbnailWanted = false;
  m_framesSent = m_framesExposed = 0;
  // Image data is on after power-up, in contrast to the flags cleared above. The faults set
  // through ShortenNextFrame and LoseNextFrame, and the number of pattern phases, are kept.
  m_imageData = true;
  Changed();
}

uint32_t FrameGenerator::ControlReadBack(uint32_t stored) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  // The capture bit shows the live state, so a host polling the register sees it fall when a burst
  // ends, though its last write had it set.
  return (stored & ~kControlCapture) | (m_capturing ? kControlCapture : 0u);
}

void FrameGenerator::DoAbort() {
  // Needs m_mutex held. The new generation makes Run discard the frame in progress, and the Clear
  // below frees a Run that is waiting for room. The frame number and the last sent frame survive,
  // so counting goes on and a resend still works.
  ++m_generation;
  m_capturing = false;
  m_pending = 0;
  m_dueKnown = false;
  m_held.clear();
  m_awaitingAck = false;
  m_thumbnailWanted = false;
  m_stream.Clear();
}

bool FrameGenerator::FireTrigger(uint32_t pulseMs) {
  std::lock_guard<std::mutex> guard(m_mutex);
  // False tells the caller that the pulse was ignored.
  if (!m_triggerEnabled) return false;
  const uint64_t add = m_singlePerTrigger ? 1 : (m_frameCount != 0 ? m_frameCount : kUnlimited);
  // A pulse that comes while frames are pending just adds more and keeps their timing. With 2
  // pending and a frame count of 5, 7 are then due. A pulse from idle starts a new schedule.
  if (m_pending == 0) {
    m_startMs = NowMs();
    m_dueKnown = false;
    m_firstExposureMs.reset();
    if (m_exposeControl) m_firstExposureMs = pulseMs;
  }
  // kUnlimited is a marker, not a number to add to: the sum could wrap to a small count.
  m_pending = (m_pending == kUnlimited || add == kUnlimited) ? kUnlimited : m_pending + add;
  EnsureThread();
  Changed();
  return true;
}

void FrameGenerator::ShortenNextFrame(uint32_t missingBytes) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_shortenBy = missingBytes;
}

// Any value but 1 means two alternating images. With 1, each frame shows phase 0 and needs one
// cache entry.
void FrameGenerator::SetPatternPhases(uint32_t phases) { m_patternPhases = phases == 1 ? 1 : 2; }

void FrameGenerator::LoseNextFrame() {
  std::lock_guard<std::mutex> guard(m_mutex);
  // Requests add up, one frame each. A lost frame still takes a frame number, so the host sees a
  // gap.
  ++m_lose;
}

bool FrameGenerator::Capturing() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_capturing;
}

uint32_t FrameGenerator::FramesSent() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_framesSent;
}

uint32_t FrameGenerator::FramesExposed() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_framesExposed;
}

uint16_t FrameGenerator::NextFrameNumber() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_frameNumber;
}

size_t FrameGenerator::HeldFrames() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_held.size();
}

bool FrameGenerator::HasThumbnail() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_thumbnail.has_value();
}

void FrameGenerator::SendLocked(const Frame& frame) {
  if (m_shortenBy == 0) {
    // Push calls the arrival listener on this thread while m_mutex is held, so a listener must not
    // call generator methods that lock it.
    m_stream.Push(frame.pieces);
  } else {
    // Cut from the end: the camera lost the frame's last bytes.
    std::vector<SharedBytes> pieces = frame.pieces;
    // The copied pieces share their bytes with the cache and with m_lastSent, so just their
    // lengths are changed. Taking 1100 bytes from pieces of 156 and 1000 drops the second and
    // leaves 56 of the first. A cut of the whole frame or more sends nothing.
    uint64_t cut = std::min<uint64_t>(m_shortenBy, frame.bytes);
    m_shortenBy = 0;
    while (cut > 0 && !pieces.empty()) {
      SharedBytes& last = pieces.back();
      const uint64_t n = std::min<uint64_t>(cut, last.length);
      last.length -= n;
      cut -= n;
      if (last.length == 0) pieces.pop_back();
    }
    m_stream.Push(pieces);
  }
  m_lastSent = frame;
  ++m_framesSent;
  if (m_ackEnabled) m_awaitingAck = true;
}

void FrameGenerator::ReleaseHeldLocked() {
  while (!m_held.empty()) {
    Frame next = std::move(m_held.front());
    m_held.pop_front();
    SendLocked(next);
  }
}

void FrameGenerator::PushThumbnailLocked() {
  // The stored thumbnail stays after it is sent, so a later request can get it again; clearing the
  // flag makes one request yield one copy.
  if (!m_thumbnailWanted || !m_thumbnail) return;
  m_stream.Push(m_thumbnail->pieces);
  m_thumbnailWanted = false;
}

std::shared_ptr<const std::vector<uint8_t>> FrameGenerator::PixelBytes(const FramePlan& plan, uint32_t phase) {
  // m_cache has no lock. That works because Run's thread is the one that calls this, with m_mutex
  // released for the slow packing.
  std::vector<uint32_t> key = CacheKey(plan, phase);
  for (const PixelCacheEntry& entry : m_cache) {
    if (entry.key == key) return entry.bytes;
  }
  auto bytes = std::make_shared<const std::vector<uint8_t>>(PackedAfterMeta(plan, static_cast<uint16_t>(phase)));
  size_t kept = bytes->size();
  for (const PixelCacheEntry& entry : m_cache) kept += entry.bytes->size();
  // The oldest buffers go first until both limits hold, counting the new one. Two buffers of 100
  // MiB cannot stay together, so each evicts the other. One that is over the limit by itself is
  // still kept, since the loop ends on an empty cache. Queued frames hold their own reference and
  // outlive the eviction.
  while (!m_cache.empty() && (m_cache.size() >= kCacheEntries || kept > kCacheBytes)) {
    kept -= m_cache.front().bytes->size();
    m_cache.erase(m_cache.begin());
  }
  m_cache.push_back(PixelCacheEntry{std::move(key), bytes});
  return bytes;
}

FrameGenerator::Frame FrameGenerator::BuildFrame(const FramePlan& plan, uint16_t number) {
  MetaBlockFields meta = plan.meta;
  meta.frameNumber = number;
  meta.timeOfDayMs = static_cast<uint32_t>(NowMs() % kMsPerDay);
  // The meta-data is new for each frame, while the pixel piece is shared, so repeated frames cost
  // no new packing or copying here.
  auto block = std::make_shared<const std::vector<uint8_t>>(WriteMetaBlock(meta, plan.metaBytes));
  Frame frame;
  frame.pieces.push_back(SharedBytes{block, 0, block->size()});
  auto pixels = PixelBytes(plan, m_patternPhases == 1 ? 0u : number & 1u);
  if (!pixels->empty()) frame.pieces.push_back(SharedBytes{pixels, 0, pixels->size()});
  frame.bytes = block->size() + pixels->size();
  return frame;
}

FrameGenerator::Frame FrameGenerator::BuildThumbnail(const FramePlan& plan, uint16_t number) const {
  PixelGeometry g;
  // The thumbnail uses this packing whatever sensor the camera has.
  g.sensor = PixelSensor::GSense400;
  g.imageWidth = g.imageHeight = kThumbnailSide;
  g.dataBitDepth = kThumbnailBits;
  const uint32_t phase = m_patternPhases == 1 ? 0u : number & 1u;
  const uint32_t w = std::max<uint32_t>(plan.pixels.imageWidth, 1);
  const uint32_t h = std::max<uint32_t>(plan.pixels.imageHeight, 1);
  auto bytes = std::make_shared<std::vector<uint8_t>>(PackPixels(g, [&](uint32_t x, uint32_t y, uint32_t) {
    // Picks single points spread over the image without averaging: half-way along the thumbnail
    // reads half-way along the frame. The sizes above are at least 1.
    return FramePixel(x * w / kThumbnailSide, y * h / kThumbnailSide, 0, phase);
  }));
  // Padded or cut to the fixed size the host expects, however much the packer gave.
  bytes->resize(kThumbnailBytes, 0);
  return Frame{{SharedBytes{bytes, 0, bytes->size()}}, bytes->size()};
}

// Rounded up so that a frame never leaves early: 1,500,001 ns becomes 2 ms.
uint64_t FrameGenerator::DueMsLocked() const { return (m_nextDueNs + kNsPerMs - 1) / kNsPerMs; }

void FrameGenerator::Run() {
  // Each pass does one step and starts over: wait for work, find the due time, pack ahead, wait
  // for the due time, or read out. Starting over after each unlock makes the loop look at the
  // current state, not at what held before.
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (m_stop) return;
    const bool heldFull = m_ackEnabled && m_held.size() >= kMaxHeldFrames;
    if (m_pending == 0 || heldFull) {
      const uint64_t seen = m_changes;
      m_cv.wait(lock, [&] { return m_stop || m_changes != seen; });
      continue;
    }
    const uint64_t generation = m_generation;
    if (!m_dueKnown) {
      lock.unlock();
      const FramePlan plan = PlanFrame(m_identity, m_source());
      lock.lock();
      // An abort, a power-on or a cleared trigger may have come while the lock was open, and then
      // this plan no longer applies.
      if (generation != m_generation || m_dueKnown || m_pending == 0) continue;
      // A trigger pulse that times the exposure is followed by the readout.
      m_nextDueNs =
          m_startMs * kNsPerMs + (m_firstExposureMs ? *m_firstExposureMs * kNsPerMs + plan.readoutNs : plan.periodNs);
      m_firstExposureMs.reset();
      m_dueKnown = true;
      UpdateArrivalLocked();
      continue;
    }
    const uint64_t now = NowMs();
    const uint64_t dueMs = DueMsLocked();
    if (now < dueMs && m_preparedDueNs != m_nextDueNs) {
      // The pixels are packed while the frame is exposed, so that it leaves
      // the camera when its exposure ends.
      m_preparedDueNs = m_nextDueNs;
      const bool thumbnail = m_latchedThumbnail;
      const uint32_t phase = m_patternPhases == 1 ? 0u : m_frameNumber & 1u;
      lock.unlock();
      // The result is dropped on purpose: the call fills the cache for BuildFrame. If registers
      // change before readout, the key differs and the pixels are packed again.
      if (!thumbnail) PixelBytes(PlanFrame(m_identity, m_source()), phase);
      lock.lock();
      continue;
    }
    if (now < dueMs) {
      const uint64_t seen = m_changes;
      const auto waitMs = static_cast<uint32_t>(std::min<uint64_t>(dueMs - now, 0x7FFFFFFF));
      WaitFor(m_cv, lock, waitMs, [&] { return m_stop || m_changes != seen; });
      continue;
    }

    // The exposure is over: read the frame out.
    const uint16_t number = m_frameNumber;
    const bool thumbnail = m_latchedThumbnail;
    const bool lost = m_lose > 0;
    if (lost) --m_lose;
    lock.unlock();
    // The registers are read again at readout, so changes made during the exposure show in this
    // frame.
    const RegisterSnapshot snapshot = m_source();
    const FramePlan plan = PlanFrame(m_identity, snapshot);
    const bool imageData = (snapshot.fpga[kRegConfig] & kConfigImageDataEnable) != 0;
    std::optional<Frame> frame;
    if (!lost && thumbnail) {
      frame = BuildThumbnail(plan, number);
    } else if (!lost && imageData) {
      frame = BuildFrame(plan, number);
      // Checked under the stream's lock: only atomics, never this object's lock.
      m_stream.WaitForRoom(kQueuedFrames * plan.wireBytes,
                           [&] { return m_stop.load() || m_generation.load() != generation; });
    }
    lock.lock();
    if (m_stop) return;
    // This comes before the counters move, so a dropped frame uses up no number.
    if (generation != m_generation) continue;  // aborted: the frame is dropped

    ++m_framesExposed;
    ++m_frameNumber;
    if (frame && thumbnail) {
      m_thumbnail = std::move(*frame);
      PushThumbnailLocked();
    } else if (frame) {
      // A new frame also queues behind held ones when no acknowledgement is due, so that frames
      // stay in order.
      if (m_ackEnabled && (m_awaitingAck || !m_held.empty())) {
        m_held.push_back(std::move(*frame));
      } else {
        SendLocked(*frame);
      }
    }
    // The count may have dropped to 0 while the lock was open, when the host cleared the trigger
    // bit, and must not wrap below it.
    if (m_pending != kUnlimited && m_pending > 0) --m_pending;
    // A free-running burst ends itself here, which ControlReadBack then shows. In trigger mode the
    // camera stays armed.
    if (m_pending == 0 && !m_triggerEnabled) m_capturing = false;
    // A change of thumbnail mode takes effect with the next frame, not in the middle of one.
    m_latchedThumbnail = m_thumbnailCapture;
    m_nextDueNs += plan.periodNs;
    const uint64_t after = NowMs() * kNsPerMs;
    // Lost time is not made up. If a frame due at 100 ms with a period of 10 ms is done at 150,
    // the next is due at 150 and not at 110, so a stall is not followed by a rush of late frames.
    if (m_nextDueNs < after) m_nextDueNs = after;
    UpdateArrivalLocked();
  }
}

}  // namespace kvrxsim
