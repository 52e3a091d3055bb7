// VQ frames built in the test: a version-4 block, a 624-byte descriptor and
// the pixels at 1,008 bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "MetaData.h"

namespace vqtest {

constexpr uint32_t kDescriptorSize = 624;
constexpr uint32_t kHeader = 384 + kDescriptorSize;

// The pixels go to kHeader whatever descriptorLength is. bHDR only sets the flag; the caller
// passes the pixels of both images, one after the other.
inline std::vector<uint8_t> MakeFrame(uint32_t width, uint32_t height, uint8_t kvrxFormat,
                                      const std::vector<uint8_t>& pixels, bool bHDR = false,
                                      uint32_t descriptorLength = kDescriptorSize) {
  CMetaData record;
  record.SetVersion(4);
  record.SetImageSize(static_cast<int>(width), static_cast<int>(height));
  record.SetHDRMode(bHDR);
  record.V4PixelFormat = kvrxFormat;
  record.V4ImageOffset = kDescriptorSize;
  record.V4MetaInfo = 1;
  record.V4OtherType = 1;
  // The filler is not zero, so a converter that reads the descriptor as pixels gives wrong values.
  std::vector<uint8_t> descriptor(descriptorLength, 0xD5);
  std::vector<uint8_t> frame(kHeader + pixels.size());
  record.EncodeWithExtra(frame.data(), static_cast<uint32_t>(frame.size()), descriptor.data(), descriptorLength);
  std::copy(pixels.begin(), pixels.end(), frame.begin() + kHeader);
  return frame;
}

// The 10-bit packing the converters unpack: four pixels in five bytes, the
// most significant bits first.
inline std::vector<uint8_t> Pack10(const std::vector<uint16_t>& values) {
  std::vector<uint8_t> out;
  uint64_t bits = 0;
  int count = 0;
  for (uint16_t v : values) {
    // Bits already written out move up and are cut off by the cast to a byte. {1023, 0, 1023, 0}
    // gives FF C0 0F FC 00.
    bits = (bits << 10) | (v & 0x3FF);
    count += 10;
    while (count >= 8) {
      out.push_back(static_cast<uint8_t>(bits >> (count - 8)));
      count -= 8;
    }
  }
  // Leftover bits fill the last byte from the top: 513 alone gives 80 40.
  if (count > 0) out.push_back(static_cast<uint8_t>(bits << (8 - count)));
  return out;
}

// Two pixels take three bytes: 0xABC and 0xDEF give AB CD EF. An odd last pixel takes two, so
// 0xABC alone gives AB C0.
inline std::vector<uint8_t> Pack12(const std::vector<uint16_t>& values) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < values.size(); i += 2) {
    const uint16_t a = values[i] & 0xFFF;
    const uint16_t b = i + 1 < values.size() ? values[i + 1] & 0xFFF : 0;
    out.push_back(static_cast<uint8_t>(a >> 4));
    out.push_back(static_cast<uint8_t>(((a & 0x0F) << 4) | (b >> 8)));
    if (i + 1 < values.size()) out.push_back(static_cast<uint8_t>(b));
  }
  return out;
}

}  // namespace vqtest
