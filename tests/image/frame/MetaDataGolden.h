// Hand-written meta-data blocks, one per version, with every byte placed at
// its offset from the layout tables (never produced by the encoder under test).
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace golden {

struct Block {
  std::vector<uint8_t> bytes;

  explicit Block(size_t size) : bytes(size, 0) {}
  Block& At(size_t offset, std::initializer_list<uint8_t> values) {
    for (uint8_t v : values) bytes.at(offset++) = v;
    return *this;
  }
  Block& Text(size_t offset, const char* text) {
    for (const char* c = text; *c; ++c) bytes.at(offset++) = static_cast<uint8_t>(*c);
    return *this;
  }
  Block& Fill(size_t offset, size_t count, uint8_t value) {
    for (size_t i = 0; i < count; ++i) bytes.at(offset + i) = value;
    return *this;
  }
  uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
  const uint8_t* data() const { return bytes.data(); }
};

// The common part (offsets 79-139) with one-byte binnings (versions 1 and 2).
inline void CommonPart(Block& b) {
  b.At(79, {0x10})                                                // sensor depth 16
      .At(80, {0x3B})                                             // zero point 3, data depth 0xB + 1 = 12
      .At(81, {0x10, 0x00})                                       // 4096 horizontal pixels
      .At(83, {0x08, 0x00})                                       // 2048 vertical pixels
      .At(85, {0x00, 0x01, 0xE2, 0x40})                           // exposure 123456 x 10 us
      .At(89, {0xFF, 0x38})                                       // cold temp -200 (-20.0 C)
      .At(91, {0x02, 0x69})                                       // sensor temp raw 617
      .At(93, {0x05, 0x06, 0x07})                                 // global, LDR, HDR gain
      .At(96, {0x11, 0x12})                                       // post 17, pre 18 reference pixels
      .At(98, {0x08})                                             // LowDarkCurrent only
      .At(99, {0x02, 0x03})                                       // binning 2 x 3
      .At(101, {0x01, 0x02, 0x03})                                // black level adjust 0x010203
      .At(104, {0x04, 0x05})                                      // black level sun 0x0405
      .At(106, {0x80, 0x05})                                      // shutter open -5
      .At(108, {0x00, 0x05})                                      // shutter close +5
      .At(110, {0x80, 0x00})                                      // illumination start -0
      .At(112, {0x7F, 0xFF})                                      // illumination stop 32767
      .At(114, {0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04})  // tracking area
      .At(122, {0x00, 0x0A})                                      // image start row 10
      .At(124, {0x00, 0x14})                                      // image start column 20
      .At(126, {0x00, 0x6D})                                      // image stop row 109
      .At(128, {0x00, 0xD3})                                      // image stop column 211
      .At(130, {0x00, 0x01})                                      // tracking frames per image frame
      .At(132, {0x12, 0x34})                                      // frame number 4660
      .At(134, {0x00, 0x07})                                      // starting exposure row
      .At(136, {0x00, 0x40, 0x02})                                // post 4 << 12 | pre 2 reference rows
      .At(139, {0x04});                                           // data channels
}

// Version 1, 156 bytes: a CCD230-42 Umbral camera (reference pixels default to 50).
inline Block V1() {
  Block b(156);
  b.Text(0, "Meta").At(4, {0x00, 0x9C}).At(6, {0x00, 0x01});
  b.Text(8, "Umbral CCD230-42").Text(48, "SN-000123");
  b.At(72, {0x30, 0x4F});                    // 2024-02-15
  b.At(74, {0x56, 0xAF, 0x14, 0xBF, 0x80});  // 10:20:30.456 in 100 ns
  CommonPart(b);
  for (uint8_t i = 0; i < 12; ++i) b.At(140 + i, {static_cast<uint8_t>(0xA0 + i)});
  b.At(152, {0x01, 0x02, 0x03, 0x04});  // firmware
  return b;
}

// Fields 140-220 shared by the version-2 and version-3 blocks below.
inline void V2Tail(Block& b) {
  b.At(141, {0x00, 0xFA})                 // base temperature 250
      .At(143, {0xFF, 0xFF})              // FPGA temperature -1
      .At(148, {0x01, 0x2C})              // low gain 3.00
      .At(150, {0x03, 0xE8})              // high gain 10.00
      .At(182, {0x81, 0xD3, 0x60, 0x70})  // 51.05 degrees north
      .At(186, {0x00, 0x09, 0x27, 0xC0})  // 1 degree west
      .Text(190, "QorCapture")
      .At(202, {0x00, 0x00})
      .Text(204, "2.0.7")           // leading zero bytes are skipped
      .At(214, {0x37, 0x37})        // 5.5 um pixels
      .At(216, {0xFF, 0xFF, 0x85})  // black level adjust high -123
      .At(219, {0xFF, 0xFE});       // black level sun high -2
}

// Version 2, 246 bytes: a GSENSE6060 camera with a GPS time.
inline Block V2() {
  Block b(246);
  b.Text(0, "Meta").At(4, {0x00, 0xF6}).At(6, {0x00, 0x02});
  b.Text(8, "TALVIK ZT6060").Text(48, "6060-0042");
  b.At(72, {0x00, 0x02, 0x01, 0x05});  // firmware
  b.At(76, {0xFF, 0x9C});              // set point -10.0
  b.At(78, {0x80});                    // cooler duty 128
  CommonPart(b);
  b.At(96, {0x05, 0x06});  // overridden by the GSENSE6060 defaults
  b.At(99, {0x01, 0x01});
  b.At(140, {0xFF});  // only bits 7 and 6 are decoded
  V2Tail(b);
  b.At(145, {0xAB, 0xCD});  // reserved word
  b.At(147, {0x3F});        // test byte: bits 7 and 6 clear
  b.Text(152, "2024/02/15 10:20:30.005000000");
  for (uint8_t i = 0; i < 25; ++i) b.At(221 + i, {static_cast<uint8_t>(i + 1)});
  return b;
}

// Version 3, 384 bytes: a GSENSE2020 camera without GPS; bit 7 of the first
// time character set, correlated multiple sampling on (bit 0 of byte 232).
inline Block V3() {
  Block b(384);
  b.Text(0, "Meta").At(4, {0x01, 0x80}).At(6, {0x00, 0x03});
  b.Text(8, "TALVIK ZT2020").Text(48, "2020-0007");
  b.At(72, {0x00, 0x03, 0x00, 0x01}).At(76, {0x00, 0x64}).At(78, {0xFF});
  CommonPart(b);
  b.At(96, {0x08, 0x10});  // post 8, pre 16: kept in version 3
  b.At(99, {0x00, 0x02});  // horizontal binning 2 (16-bit)
  b.At(140, {0x6D});       // GPS locked, UL, LL, LR, GPS error
  V2Tail(b);
  b.At(145, {0x00, 0x04});  // vertical binning 4
  b.At(147, {0xBF});        // test byte: bit 6 clear
  b.Text(152, "2024/03/01 08:09:10.042 NOGPS").At(152, {0xB2});
  for (uint32_t i = 0; i < 163; ++i) b.At(221 + i, {static_cast<uint8_t>(i)});
  return b;
}

// Version 4, 384 bytes and a 16-byte payload: a VQ camera with a blank time.
inline Block V4() {
  Block b(384 + 16);
  b.Text(0, "Meta").At(4, {0x01, 0x80}).At(6, {0x00, 0x04});
  b.Text(8, "VQ-Kelp IMX183").Text(48, "VQ00017");
  b.At(72, {0x00, 0x00, 0x00, 0x09});
  CommonPart(b);
  b.At(99, {0x00, 0x01}).At(145, {0x00, 0x01});
  b.At(140, {0x80});  // back side illuminated
  b.At(147, {0xFF});
  b.Fill(152, 30, ' ');  // no capture time
  for (uint32_t i = 221; i < 384; ++i) b.At(i, {0x5A});
  b.At(236, {0x00, 0x00, 0x02, 0x70})      // image offset 624
      .At(240, {0x01, 0x10, 0x00, 0x07})   // meta info, pixel format 16, reserved, other type 7
      .At(244, {0x00, 0x00, 0x00, 0x10})   // payload of 16 bytes
      .At(248, {0x00, 0x00, 0x00, 0x00});  // right after the block
  for (uint8_t i = 0; i < 16; ++i) b.At(384 + i, {static_cast<uint8_t>(0xC0 + i)});
  return b;
}

}  // namespace golden
