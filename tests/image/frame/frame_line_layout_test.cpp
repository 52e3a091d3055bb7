// The 12-bit line layout with odd counts, on frames packed by hand: each line
// is three runs (pre reference pixels, image pixels, post reference pixels),
// each a whole number of pairs, for the unpack and the region extraction alike.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "frame_support.h"

namespace {

using frametest::PixelGeometry;
using frametest::PixelSensor;

PixelGeometry Geometry(PixelSensor sensor, uint32_t w, uint32_t h, uint32_t pre, uint32_t post, uint32_t preRows) {
  PixelGeometry g;
  g.sensor = sensor;
  g.imageWidth = w;
  g.imageHeight = h;
  g.preRowRefPixels = pre;
  g.postRowRefPixels = post;
  g.preRefRows = preRows;
  g.dataBitDepth = 12;
  return g;
}

// The record's block followed by the given pixel bytes.
std::vector<uint8_t> FrameOf(const CMetaData& record, const std::vector<uint8_t>& pixels) {
  CMetaData copy = record;
  std::vector<uint8_t> bytes(CMetaData::ENCODED_LENGTH, 0);
  copy.Encode(bytes.data(), CMetaData::ENCODED_LENGTH);
  bytes.insert(bytes.end(), pixels.begin(), pixels.end());
  return bytes;
}

CMetaData Parsed(const std::vector<uint8_t>& frame) {
  CMetaData r;
  r.SetDefaults(false);
  r.ParseBuffer(frame.data(), static_cast<uint32_t>(frame.size()));
  return r;
}

// GSENSE2020 without HDR, one reference row, then one image row of 1 + 3 + 1
// pixels. The reference row of 5 pixels is one run (three pairs, the last
// half empty); the image row is three runs of one, two and one pairs: 21
// bytes, where one run of 5 pixels per line would take 8 bytes a line.
TEST(FrameLineLayout, OddRunsEachEndWithAWholePair) {
  const CMetaData record = frametest::RecordFor(Geometry(PixelSensor::GSense2020, 3, 1, 1, 1, 1));
  const std::vector<uint8_t> pixels = {
      0x10, 0x12, 0x02, 0x30, 0x34, 0x04, 0x50, 0x50, 0x00,  // 101 202 | 303 404 | 505 -
      0xA0, 0x10, 0x00,                                      // A01 -
      0xB0, 0x2C, 0x03, 0xD0, 0x40, 0x00,                    // B02 C03 | D04 -
      0xE0, 0x50, 0x00,                                      // E05 -
  };
  const std::vector<uint8_t> frame = FrameOf(record, pixels);
  const CMetaData meta = Parsed(frame);
  std::unique_ptr<IFrame> unpacker(IFrame::CreateFromMetaData(meta));
  ASSERT_NE(unpacker, nullptr);
  ASSERT_EQ(unpacker->Initialize(meta, frame.data(), frame.size(), nullptr), 0);
  unpacked_images_t images{};
  images.bLowImageRequest = true;
  ASSERT_EQ(unpacker->Unpack(&images), 0);
  ASSERT_EQ(images.ulLowImagePixels, 10u);
  const std::vector<uint16_t> low(images.pLowImage, images.pLowImage + 10);
  EXPECT_EQ(low, (std::vector<uint16_t>{0x101, 0x202, 0x303, 0x404, 0x505, 0xA01, 0xB02, 0xC03, 0xD04, 0xE05}));
  KVRXFrame_FreeUnpackedBuffers(&images);

  // One byte short of the three-run layout: refused, nothing read past the end.
  const std::vector<uint8_t> cut(frame.begin(), frame.end() - 1);
  ASSERT_EQ(unpacker->Initialize(meta, cut.data(), cut.size(), nullptr), 0);
  unpacked_images_t again{};
  again.bLowImageRequest = true;
  EXPECT_EQ(unpacker->Unpack(&again), -1);
  KVRXFrame_FreeUnpackedBuffers(&again);
}

// GSENSE4040 region extraction steps through the lines by the same layout. A
// frame of 4 image pixels and 1 post reference pixel has image lines of 6 + 3
// bytes (not 8); the reference row is 5 pixels in 9 bytes. Each byte below
// names its line (high digit) and place (low digit).
TEST(FrameLineLayout, RegionExtractionStepsByWholePairLines) {
  const CMetaData record = frametest::RecordFor(Geometry(PixelSensor::GSense4040, 4, 3, 0, 1, 1));
  std::vector<uint8_t> pixels;
  for (uint8_t line = 0; line < 4; ++line) {
    for (uint8_t i = 0; i < 9; ++i) pixels.push_back(static_cast<uint8_t>(line << 4 | i));
  }
  const std::vector<uint8_t> frame = FrameOf(record, pixels);
  const CMetaData meta = Parsed(frame);
  std::unique_ptr<IFrame> roi(IFrame::CreateFromMetaData(meta));
  ASSERT_NE(roi, nullptr);
  ASSERT_EQ(roi->Initialize(meta, frame.data(), frame.size(), nullptr), 0);

  const uint32_t metaLength = meta.MetadataLength;
  // Columns 2-3 of image rows 1-2, as a camera reading them sends them: the
  // reference line cut to the same columns and its post pixel (pixels 2, 3
  // and 4 of line 0), then image lines 2 and 3 with bytes 3 to 5 and their
  // post pixel, each odd run ending in a whole pair.
  const area rect{2, 1, 2, 2};
  std::vector<uint8_t> out(metaLength + 18, 0xEE);
  ASSERT_EQ(roi->ExtractROI(&rect, out.data(), out.size()), 0);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + metaLength, out.end()),
            (std::vector<uint8_t>{0x03, 0x04, 0x05, 0x06, 0x00, 0x00, 0x23, 0x24, 0x25, 0x26, 0x20, 0x00, 0x33, 0x34,
                                  0x35, 0x36, 0x30, 0x00}));

  // The last row reaches the frame's end only in the whole-pair layout.
  const std::vector<uint8_t> cut(frame.begin(), frame.end() - 1);
  ASSERT_EQ(roi->Initialize(meta, cut.data(), cut.size(), nullptr), 0);
  EXPECT_EQ(roi->ExtractROI(&rect, out.data(), out.size()), -1);
}

}  // namespace
