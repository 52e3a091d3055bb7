// The Umbral CCD cameras' readout, from their own registers.
#include "kvrxsim/UmbralReadout.h"

#include <algorithm>
#include <vector>

namespace kvrxsim::umbral {

using namespace fpga;

namespace {

constexpr uint32_t kRowHalfShift = 16;
constexpr uint32_t kHalfMask = 0xFFFF;
constexpr uint64_t kNsPerUs = 1000;
constexpr uint64_t kNsPerMs = 1000000;
constexpr uint64_t kNsPerMhzCycle = 1000;  // ns x MHz per clock
// Pixel clock in MHz by TPC_SELECT code.
constexpr uint32_t kPixelClockMhz[4] = {24, 48, 96, 24};

uint32_t OrOne(uint32_t v) { return v == 0 ? 1 : v; }
uint32_t Low(uint32_t v) { return v & kHalfMask; }
uint32_t High(uint32_t v) { return v >> kRowHalfShift; }
uint64_t Ceil(uint64_t v, uint64_t d) { return (v + d - 1) / d; }

// Bins over count readout positions: a first bin of first positions, then
// bins of factor; 0 positions make no bin.
uint32_t Bins(uint32_t count, uint32_t first, uint32_t factor) {
  if (count == 0) return 0;
  first = std::min(first, count);
  return static_cast<uint32_t>(1 + Ceil(count - first, factor));
}

// Positions [begin, end) of bin k.
struct Span {
  uint32_t begin, end;
};
Span BinSpan(uint32_t k, uint32_t count, uint32_t first, uint32_t factor) {
  first = std::min(first, count);
  const uint64_t begin = k == 0 ? 0 : first + uint64_t{k - 1} * factor;
  const uint64_t end = k == 0 ? first : begin + factor;
  return {static_cast<uint32_t>(std::min<uint64_t>(begin, count)),
          static_cast<uint32_t>(std::min<uint64_t>(end, count))};
}

bool IsUpper(Amplifier a) { return a == Amplifier::UpperLeft || a == Amplifier::UpperRight; }
bool IsLeft(Amplifier a) { return a == Amplifier::UpperLeft || a == Amplifier::LowerLeft; }

// The sums of one amplifier's line positions over the sensor rows of a row
// bin: pre dummies, image columns from the amplifier's edge inwards, then
// (one amplifier) the post dummies.
void SumLine(const Readout& r, Amplifier amp, Span rows, const SensorPattern& pattern, std::vector<uint16_t>& line,
             std::vector<uint64_t>& sums) {
  const uint32_t imageColumns = r.LineColumns() - r.pre;
  const uint32_t post = r.FourAmplifiers() ? 0 : r.post;
  const size_t total = size_t{r.LineColumns()} + post;
  sums.assign(total, 0);
  line.resize(std::max<size_t>(total, 1));
  for (uint32_t pos = rows.begin; pos < rows.end; ++pos) {
    const uint32_t counter = r.startRow + pos;
    const uint32_t row = IsUpper(amp) ? counter : r.sensorHeight - 1 - counter;
    if (r.pre > 0) pattern(kDummyColumn, row, r.pre, line.data());
    uint16_t* image = line.data() + r.pre;
    if (imageColumns > 0) {
      if (IsLeft(amp)) {
        pattern(0, row, imageColumns, image);
      } else {
        // Read from the right edge inwards.
        pattern(r.sensorWidth - imageColumns, row, imageColumns, image);
        std::reverse(image, image + imageColumns);
      }
    }
    if (post > 0) pattern(kDummyColumn + kPostDummyOffset, row, post, line.data() + r.LineColumns());
    for (size_t i = 0; i < total; ++i) sums[i] += line[i];
  }
}

// The binned pixels of one amplifier line, in readout order.
void BinLine(const Readout& r, Span rows, const std::vector<uint64_t>& sums, std::vector<uint16_t>& out) {
  const uint32_t columns = r.LineColumns();
  const uint64_t height = rows.end - rows.begin;
  out.clear();
  const uint32_t bins = Bins(columns, r.firstBinX, r.xBin);
  for (uint32_t k = 0; k < bins; ++k) {
    const Span s = BinSpan(k, columns, r.firstBinX, r.xBin);
    uint64_t sum = 0;
    for (uint32_t i = s.begin; i < s.end; ++i) sum += sums[i];
    const uint64_t n = uint64_t{s.end - s.begin} * height;
    out.push_back(static_cast<uint16_t>(n == 0 ? 0 : sum / n));
  }
  if (r.FourAmplifiers()) return;
  for (uint32_t begin = 0; begin < r.post; begin += r.xBin) {
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{begin} + r.xBin, r.post));
    uint64_t sum = 0;
    for (uint32_t i = begin; i < end; ++i) sum += sums[columns + i];
    const uint64_t n = uint64_t{end - begin} * height;
    out.push_back(static_cast<uint16_t>(n == 0 ? 0 : sum / n));
  }
}

// The sensor column of position p of an amplifier's line: pre dummies, image
// columns from the amplifier's edge, then the post dummies.
uint32_t PositionColumn(const Readout& r, Amplifier amp, uint32_t p) {
  const uint32_t columns = r.LineColumns();
  if (p < r.pre) return kDummyColumn + p;
  if (p >= columns) return kDummyColumn + kPostDummyOffset + (p - columns);
  const uint32_t c = p - r.pre;
  return IsLeft(amp) ? c : r.sensorWidth - 1 - c;
}

// Where pixel (x, y) of the unpacked image was read: its amplifier, and its
// bin's line positions and window rows.
struct BinPlace {
  Amplifier amp;
  Span positions;
  Span rows;
};
BinPlace PlaceOf(const Readout& r, uint32_t x, uint32_t y) {
  const uint32_t columns = r.BinnedColumns();
  const uint32_t lines = r.BinnedLines();
  BinPlace place{};
  uint32_t kx = 0;
  uint32_t ky = 0;
  if (r.FourAmplifiers()) {
    const bool upper = y < lines;
    const bool left = x < columns;
    place.amp = upper ? (left ? Amplifier::UpperLeft : Amplifier::UpperRight)
                      : (left ? Amplifier::LowerLeft : Amplifier::LowerRight);
    kx = left ? x : 2 * columns - 1 - x;
    ky = upper ? y : 2 * lines - 1 - y;
  } else {
    place.amp = r.SingleAmplifier();
    kx = IsLeft(place.amp) ? x : columns - 1 - x;
    ky = IsUpper(place.amp) ? y : lines - 1 - y;
  }
  place.rows = BinSpan(ky, r.Rows(), r.firstBinY, r.yBin);
  const uint32_t lineBins = Bins(r.LineColumns(), r.firstBinX, r.xBin);
  if (kx < lineBins) {
    place.positions = BinSpan(kx, r.LineColumns(), r.firstBinX, r.xBin);
  } else {
    // Post dummies, binned on their own from the first.
    const uint64_t begin = uint64_t{kx - lineBins} * r.xBin;
    const uint64_t end = std::min<uint64_t>(begin + r.xBin, r.post);
    place.positions = {static_cast<uint32_t>(r.LineColumns() + begin), static_cast<uint32_t>(r.LineColumns() + end)};
  }
  return place;
}

}  // namespace

Amplifier Readout::SingleAmplifier() const {
  if (readout & kReadoutUpperLeft) return Amplifier::UpperLeft;
  if (readout & kReadoutUpperRight) return Amplifier::UpperRight;
  if (readout & kReadoutLowerLeft) return Amplifier::LowerLeft;
  return Amplifier::LowerRight;
}

uint32_t Readout::LineColumns() const {
  const uint32_t half = sensorWidth / 2;
  return (FourAmplifiers() ? half : half * 2) + pre;
}

uint32_t Readout::BinnedColumns() const {
  if (!Reads()) return 0;
  const uint32_t line = Bins(LineColumns(), firstBinX, xBin);
  return FourAmplifiers() ? line : line + static_cast<uint32_t>(Ceil(post, xBin));
}

uint32_t Readout::BinnedLines() const { return Reads() ? Bins(Rows(), firstBinY, yBin) : 0; }

Readout ReadReadout(geometry::Registers regs, const geometry::SensorFacts& facts) {
  Readout r;
  r.sensorWidth = facts.maxWidth;
  r.sensorHeight = facts.maxHeight;
  r.readout = regs[kRegSensorReadout] & kReadoutMask;
  const uint32_t binning = regs[kRegBinning];
  r.rawXBin = Low(binning);
  r.rawYBin = High(binning);
  r.xBin = OrOne(r.rawXBin);
  r.yBin = OrOne(r.rawYBin);
  const uint32_t first = regs[kRegFirstBinSize];
  r.firstBinX = Low(first) == 0 || Low(first) > r.xBin ? r.xBin : Low(first);
  r.firstBinY = High(first) == 0 || High(first) > r.yBin ? r.yBin : High(first);
  // An amplifier reads no further than the sensor's far edge, or its centre
  // when all four read.
  const uint32_t lastRow = (r.FourAmplifiers() ? r.sensorHeight / 2 : r.sensorHeight) - 1;
  r.startRow = High(regs[kRegCalculatedStart]);
  r.stopRow = std::min(High(regs[kRegCalculatedStop]), lastRow);
  r.pre = facts.rowDummyPixels >> 16;
  r.post = facts.rowDummyPixels & kHalfMask;
  r.sentColumns = Low(regs[kRegFirstBinnedPixels]);
  r.sentLines = High(regs[kRegFirstBinnedPixels]);
  r.bitsPerPixel = (regs[kRegConfig] & kConfigDepthMask) + 1;
  return r;
}

uint64_t PixelBytes(const Readout& r) {
  const uint64_t line = Ceil(uint64_t{r.bitsPerPixel} * r.sentColumns * r.sentLines, 8);
  const uint64_t bytes = r.FourAmplifiers() ? 4 * line : line;
  // No more than an unbinned readout of the whole sensor, dummies included.
  const uint64_t most = 2 * (uint64_t{r.sensorWidth} + 2 * (uint64_t{r.pre} + r.post)) * r.sensorHeight;
  return std::min(bytes, most);
}

uint64_t ReadoutNs(geometry::Registers regs, const geometry::SensorFacts& facts) {
  const bool four = (regs[kRegSensorReadout] & kReadoutMask) == kReadoutAll;
  const uint64_t columns = four ? facts.maxWidth / 2 : facts.maxWidth;
  const uint64_t rows = four ? facts.maxHeight / 2 : facts.maxHeight;
  const uint32_t tpc = regs[kRegTpcSelect];
  const uint64_t mhz = kPixelClockMhz[(tpc >> kTpcClockShift) & kTpcClockMask];
  const uint64_t clocks = (tpc & kTpcClocksMask) + 1;
  uint64_t delayUs = (tpc >> kTpcRowDelayShift) & kTpcRowDelayMask;
  for (uint8_t i = 0; i < kVerticalDelayRegisters; ++i) {
    const uint32_t v = regs[kRegVerticalDelay1 + i];
    delayUs += (v & 0xFF) + ((v >> 8) & 0xFF) + ((v >> 16) & 0xFF) + (v >> 24);
  }
  // One row: columns x clocks / f plus the delays, in units of 1 / f ns.
  const uint64_t rowCycles = columns * clocks * kNsPerMhzCycle + delayUs * kNsPerUs * mhz;
  return Ceil(rows * rowCycles, mhz);
}

uint64_t FrameNs(geometry::Registers regs, const geometry::SensorFacts& facts, uint64_t exposureNs) {
  const uint32_t shutter = regs[kRegShutterDelay];
  const uint64_t open = shutter & kShutterOpenMask;
  const bool closeNegative = (shutter & kShutterCloseNegative) != 0;
  const uint64_t close = closeNegative ? 0 : (shutter >> kShutterCloseShift) & kShutterCloseMagnitude;
  return (open + close) * kNsPerMs + exposureNs + ReadoutNs(regs, facts);
}

void SetFullFrame(geometry::MutableRegisters regs, const geometry::SensorFacts& facts) {
  const uint32_t half = facts.maxWidth / 2;
  const uint32_t rows = facts.maxHeight / 2;
  const uint32_t pre = facts.rowDummyPixels >> 16;
  regs[kRegBinning] = 1u << kRowHalfShift | 1u;
  regs[kRegSensorReadout] = kReadoutAll;
  regs[kRegCalculatedStart] = 0;
  regs[kRegCalculatedStop] = (rows - 1) << kRowHalfShift | (half - 1);
  regs[kRegFirstBinSize] = 1u << kRowHalfShift | 1u;
  regs[kRegFirstBinnedPixels] = rows << kRowHalfShift | (half + pre);
}

uint16_t BinnedPixel(const Readout& r, uint32_t x, uint32_t y, const SensorPattern& pattern) {
  if (!r.Reads() || x >= r.ImageWidth() || y >= r.ImageHeight()) return 0;
  const BinPlace place = PlaceOf(r, x, y);
  uint64_t sum = 0;
  uint64_t n = 0;
  for (uint32_t pos = place.rows.begin; pos < place.rows.end; ++pos) {
    const uint32_t counter = r.startRow + pos;
    const uint32_t row = IsUpper(place.amp) ? counter : r.sensorHeight - 1 - counter;
    for (uint32_t p = place.positions.begin; p < place.positions.end; ++p, ++n) {
      uint16_t v = 0;
      pattern(PositionColumn(r, place.amp, p), row, 1, &v);
      sum += v;
    }
  }
  return static_cast<uint16_t>(n == 0 ? 0 : sum / n);
}

void BinnedRow(const Readout& r, uint32_t y, const SensorPattern& pattern, uint16_t* out) {
  const uint32_t lines = r.BinnedLines();
  const uint32_t columns = r.BinnedColumns();
  if (!r.Reads() || y >= r.ImageHeight() || columns == 0) return;
  // Called for every row of every frame: the line buffers are kept per thread
  // rather than allocated for each row.
  thread_local std::vector<uint16_t> line;
  thread_local std::vector<uint64_t> sums;
  thread_local std::vector<uint16_t> binned;
  if (r.FourAmplifiers()) {
    // Quadrant images mirrored about the centre: each amplifier's first
    // pixel and line lie at the sensor's corner.
    const bool upper = y < lines;
    const uint32_t ky = upper ? y : 2 * lines - 1 - y;
    const Span rows = BinSpan(ky, r.Rows(), r.firstBinY, r.yBin);
    for (const bool left : {true, false}) {
      const Amplifier amp = upper ? (left ? Amplifier::UpperLeft : Amplifier::UpperRight)
                                  : (left ? Amplifier::LowerLeft : Amplifier::LowerRight);
      SumLine(r, amp, rows, pattern, line, sums);
      BinLine(r, rows, sums, binned);
      for (uint32_t k = 0; k < columns; ++k) out[left ? k : 2 * columns - 1 - k] = binned[k];
    }
    return;
  }
  const Amplifier amp = r.SingleAmplifier();
  const uint32_t ky = IsUpper(amp) ? y : lines - 1 - y;
  const Span rows = BinSpan(ky, r.Rows(), r.firstBinY, r.yBin);
  SumLine(r, amp, rows, pattern, line, sums);
  BinLine(r, rows, sums, binned);
  for (uint32_t k = 0; k < columns; ++k) out[IsLeft(amp) ? k : columns - 1 - k] = binned[k];
}

}  // namespace kvrxsim::umbral
