// The frame the camera's FPGA reads out, from its own registers.
#include <algorithm>

#include "kvrxsim/Geometry.h"
#include "kvrxsim/Models.h"
#include "kvrxsim/UmbralReadout.h"

namespace kvrxsim::geometry {
namespace {

// Dummy pixels are always packed at 12 bits, whatever the image depth.
constexpr uint64_t kDummyPixelBits = 12;

uint64_t PackedBytes(uint64_t bits, uint64_t pixels) { return (bits * pixels + 7) / 8; }

uint32_t OrOne(uint32_t factor) { return factor == 0 ? 1 : factor; }

}  // namespace

FrameLayout ReadLayout(Registers regs, const SensorFacts& facts) {
  FrameLayout layout;
  const uint32_t start = regs[kRegImageStart];
  const uint32_t stop = regs[kRegImageStop];
  layout.column = start & fpga::kAreaFieldMask;
  layout.row = (start >> fpga::kAreaRowShift) & fpga::kAreaFieldMask;
  const uint32_t lastColumn = stop & fpga::kAreaFieldMask;
  const uint32_t lastRow = (stop >> fpga::kAreaRowShift) & fpga::kAreaFieldMask;
  layout.width = lastColumn >= layout.column ? lastColumn - layout.column + 1 : 0;
  layout.height = lastRow >= layout.row ? lastRow - layout.row + 1 : 0;

  const uint32_t config = regs[kRegConfig];
  layout.bitsPerPixel = (config & kConfigDepthMask) + 1;
  // A zero factor in the register reads out unbinned.
  const SensorInfo& sensor = SensorFor(facts.deviceType);
  if (sensor.ownBinningRegister) {
    layout.xBin = OrOne(regs[kRegBin6060] & fpga::kPairMask);
    layout.yBin = OrOne(regs[kRegBin6060] >> fpga::kPairHighShift);
  } else {
    layout.xBin = OrOne((config >> kConfigXBinShift) & kConfigBinFieldMask);
    layout.yBin = OrOne((config >> kConfigYBinShift) & kConfigBinFieldMask);
  }

  const uint32_t pre = facts.rowDummyPixels >> 16;
  const uint32_t post = facts.rowDummyPixels & 0xFFFF;
  if (sensor.switchedDummyPixels) {
    layout.dummyPerRow = (config & kConfigDummyEnable) != 0 ? post : 0;
  } else {
    layout.dummyPerRow = pre + post;
  }

  const uint32_t ref = regs[kRegReferenceRows];
  layout.referenceRows =
      (ref & fpga::kReferenceRowsMask) + ((ref >> fpga::kReferenceRowsPostShift) & fpga::kReferenceRowsMask);

  if (sensor.hdr) {
    layout.hdr = (config & kConfigHdr) != 0;
    layout.highGainOnly = (regs[kRegControl] & kControlHighGainOnly) != 0;
  }
  return layout;
}

uint64_t PixelBytes(const FrameLayout& layout, uint32_t deviceType) {
  const uint64_t rows = uint64_t{layout.height} + layout.referenceRows;
  const uint64_t binning = uint64_t{layout.xBin} * layout.yBin;
  // HDR frames carry a low-gain and a high-gain image; high-gain-only mode one.
  const bool twoImages = layout.hdr && !layout.highGainOnly;
  const SensorInfo& sensor = SensorFor(deviceType);

  if (sensor.switchedDummyPixels) {
    uint64_t bytes = PackedBytes(layout.bitsPerPixel, uint64_t{layout.width} * rows);
    // The dummy block, with every row or with every second row only.
    const uint64_t dummyRows = sensor.dummyEverySecondRow ? rows / 2 : rows;
    bytes += PackedBytes(kDummyPixelBits, layout.dummyPerRow) * dummyRows;
    if ((twoImages || sensor.bothGainChannels) && !layout.highGainOnly) bytes *= 2;
    return bytes / binning;
  }

  uint64_t bytes = PackedBytes(layout.bitsPerPixel, (uint64_t{layout.width} + layout.dummyPerRow) * rows) / binning;
  if (twoImages) bytes *= 2;
  return bytes;
}

uint64_t FrameBytes(Registers regs, const SensorFacts& facts) {
  // The CCDs size their frames from the binned pixels register.
  if (SensorFor(facts.deviceType).packer == PixelSensor::Umbral) {
    return facts.metaDataSize + umbral::PixelBytes(umbral::ReadReadout(regs, facts));
  }
  return facts.metaDataSize + PixelBytes(ReadLayout(regs, facts), facts.deviceType);
}

// ---- Exposure timing -------------------------------------------------------

namespace {

constexpr uint64_t kFixedRowTimeNs = 10000;
// The sensor exposes for no fewer rows than this, whatever was programmed, and
// needs one row after the exposure before the next frame can start: its
// actual values differ from the programmed ones there.
constexpr uint64_t kMinExposureRows = 4;
constexpr uint64_t kFrameTransferRows = 1;

uint32_t Revision(Registers regs) { return regs[kRegRevision] & fpga::kRevisionMask; }

}  // namespace

uint64_t RowTimeNs(Registers regs, const SensorFacts& facts) {
  // Up to the sensor's limit revision the row time is the capability
  // record's; from there on it is fixed.
  const uint32_t limit = SensorFor(facts.deviceType).ownRowTimeBelowRevision;
  const bool ownRowTime = Revision(regs) < limit;
  return ownRowTime && facts.rowScanTimeNs != 0 ? facts.rowScanTimeNs : kFixedRowTimeNs;
}

uint32_t ActualExposureRows(Registers regs, const SensorFacts& facts) {
  const uint64_t rows = regs[kRegExposureRows];
  // Older FPGAs of some sensors count the exposure register in double rows
  // while HDR is on.
  const bool doubleRows =
      Revision(regs) < SensorFor(facts.deviceType).hdrDoubleRowsBelowRevision && (regs[kRegConfig] & kConfigHdr) != 0;
  const uint64_t whole = std::max<uint64_t>(doubleRows ? rows * 2 : rows, kMinExposureRows);
  return static_cast<uint32_t>(std::min<uint64_t>(whole, 0xFFFFFFFFu));
}

uint32_t ActualFrameIntervalRows(Registers regs, const SensorFacts& facts) {
  const uint64_t programmed = regs[kRegFrameInterval] & kFrameIntervalMask;
  const uint64_t shortest = uint64_t{ActualExposureRows(regs, facts)} + kFrameTransferRows;
  return static_cast<uint32_t>(std::min<uint64_t>(std::max(programmed, shortest), kFrameIntervalMask));
}

Timing ExposureTiming(Registers regs, const SensorFacts& facts, uint16_t xtbExposureRows) {
  const uint64_t t = RowTimeNs(regs, facts);
  const uint64_t exposureRows = SensorFor(facts.deviceType).commandPort == CommandPort::Xtb
                                    ? uint64_t{xtbExposureRows}
                                    : uint64_t{ActualExposureRows(regs, facts)};
  return Timing{exposureRows * t, uint64_t{ActualFrameIntervalRows(regs, facts)} * t};
}

std::optional<uint32_t> ReadRegister(Registers regs, const SensorFacts& facts, uint8_t reg) {
  if (reg == kRegExposureActual) return ActualExposureRows(regs, facts);
  if (reg == kRegFrameIntervalActual) return ActualFrameIntervalRows(regs, facts);
  return std::nullopt;
}

bool IsReadOnly(uint8_t reg) { return reg == kRegExposureActual || reg == kRegFrameIntervalActual; }

}  // namespace kvrxsim::geometry
