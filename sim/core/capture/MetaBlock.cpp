#include "kvrxsim/MetaBlock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Wire.h"

namespace kvrxsim {
namespace {

[[maybe_unused]] constexpr uint32_t kLengthV1 = 156;
constexpr uint32_t kLengthV2 = 246;
constexpr uint32_t kLengthV4 = 384;
constexpr uint32_t kHeaderLength = 8;
// The camera's clock has no date: every frame carries this one.
constexpr uint32_t kYear = 2026;
constexpr uint32_t kMonth = 1;
constexpr uint32_t kDay = 1;
constexpr uint32_t kTimeTextLength = 30;
constexpr uint32_t kModelLength = 40;
constexpr uint32_t kSerialLength = 24;

// Writes into a block of fixed size; a field past its end is dropped.
class Block {
 public:
  explicit Block(uint32_t length) : m_bytes(length, 0) {}
  void U8(size_t at, uint32_t v) { Put(at, v, 1); }
  void U16(size_t at, uint32_t v) { Put(at, v, 2); }
  void U24(size_t at, uint32_t v) { Put(at, v, 3); }
  void U32(size_t at, uint32_t v) { Put(at, v, 4); }
  void U40(size_t at, uint64_t v) { Put(at, v, 5); }
  void Text(size_t at, const std::string& text, size_t width) {
    if (at + width > m_bytes.size()) return;
    std::memcpy(m_bytes.data() + at, text.data(), std::min(text.size(), width));
  }
  std::vector<uint8_t> Take() { return std::move(m_bytes); }

 private:
  // Big-endian, as every number of the block.
  void Put(size_t at, uint64_t v, size_t n) {
    if (at + n > m_bytes.size()) return;
    wire::PutBE(m_bytes.data() + at, v, n);
  }
  std::vector<uint8_t> m_bytes;
};

// Offsets 79-139, shared by every version (binning at 99 differs).
void WriteCommonPart(Block& b, const MetaBlockFields& f, uint32_t version) {
  b.U8(79, f.sensorBits);
  b.U8(80, (f.dataBits - 1u) & 0x0F);  // zero point 0 in the high nibble
  b.U16(81, f.horizontalPixels);
  b.U16(83, f.verticalPixels);
  b.U32(85, f.exposure10us);
  b.U16(89, static_cast<uint16_t>(f.sensorColdTemp));
  b.U16(91, static_cast<uint16_t>(f.sensorTemp));
  b.U8(93, f.globalGain);
  b.U8(94, f.ldrGain);
  b.U8(95, f.hdrGain);
  b.U8(96, f.postRowRefPixels);
  b.U8(97, f.preRowRefPixels);
  b.U8(98, f.controlBlock);
  if (version < 3) {
    b.U8(99, f.hBin);
    b.U8(100, f.vBin);
  } else {
    b.U16(99, f.hBin);
  }
  b.U24(101, f.blackLevel);
  b.U16(104, f.blackSun);
  // 106-121: delays (sign-magnitude) and tracking area, all 0.
  b.U16(122, f.startRow);
  b.U16(124, f.startColumn);
  b.U16(126, f.stopRow);
  b.U16(128, f.stopColumn);
  b.U16(130, 0);  // tracking frames per image frame
  b.U16(132, f.frameNumber);
  b.U16(134, 0);  // starting exposure row
  b.U24(136, (uint32_t{f.postRefRows} & 0xFFF) << 12 | (uint32_t{f.preRefRows} & 0xFFF));
  b.U8(139, f.dataChannels);
}

std::string TimeText(uint32_t ms) {
  char text[40];
  std::snprintf(text, sizeof(text), "%04u/%02u/%02u %02u:%02u:%02u.%03u NOGPS", kYear, kMonth, kDay,
                ms / 3600000u % 24u, ms / 60000u % 60u, ms / 1000u % 60u, ms % 1000u);
  return text;
}

}  // namespace

uint32_t MetaBlockVersion(uint32_t length) {
  if (length < kLengthV2) return 1;
  if (length < kLengthV4) return 2;
  return 4;
}

std::vector<uint8_t> WriteMetaBlock(const MetaBlockFields& f, uint32_t length) {
  const uint32_t version = MetaBlockVersion(length);
  Block b(length);
  b.Text(0, "Meta", 4);
  b.U16(4, length);
  b.U16(6, version);
  if (length < kHeaderLength) return b.Take();
  b.Text(8, f.model, kModelLength);
  b.Text(48, f.serial, kSerialLength);
  if (version == 1) {
    b.U16(72, (kYear - 2000) << 9 | kMonth << 5 | kDay);
    b.U40(74, uint64_t{f.timeOfDayMs} * 10000);  // 100 ns periods
    WriteCommonPart(b, f, version);
    b.U32(152, f.firmware);
    return b.Take();
  }
  b.U32(72, f.firmware);
  b.U16(76, static_cast<uint16_t>(f.setPoint));
  b.U8(78, 0);  // cooler duty cycle
  WriteCommonPart(b, f, version);
  b.U8(140, f.controlBlock2);
  b.U16(141, static_cast<uint16_t>(f.baseTemp));
  b.U16(143, static_cast<uint16_t>(f.fpgaTemp));
  if (version >= 3) b.U16(145, f.vBin);
  b.U8(147, 0xFF);  // test control byte: no test flags
  b.U16(148, 0);
  b.U16(150, 0);
  b.Text(152, TimeText(f.timeOfDayMs), kTimeTextLength);
  // 182-213: GPS position and the two info texts stay zero.
  b.U24(216, f.blackLevelHigh);
  b.U16(219, f.blackSunHigh);
  if (version >= 4) {
    if (f.correlatedMultipleSample) b.U8(232, 1);
    b.U32(236, kLengthV4);  // image data right after the block
    b.U8(240, 0);
    b.U8(241, f.pixelFormat);
    b.U8(242, 0);
    b.U8(243, 0);
    b.U32(244, 0);  // no auxiliary payload
    b.U32(248, 0);
  }
  return b.Take();
}

}  // namespace kvrxsim
