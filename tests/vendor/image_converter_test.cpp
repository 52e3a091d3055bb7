/*
 * Checks that packed VQ pixels come back as the values they were made from, and that the factory
 * picks or refuses a converter by the frame's record. Known values are packed, wrapped by
 * MakeFrame and given to the factory, and the converter's Convert fills an unpacked_images_t for
 * comparison. UnpackProbe skips the frame and calls the unpackers directly. The image buffers
 * belong to the test and must be freed before the structure is used again. The last test reads
 * such a frame through IFrame instead.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "CImageConverter.h"
#include "VqFrames.h"

namespace {

using vqtest::MakeFrame;

// Freeing null does nothing, so a zeroed structure is fine here. The pointers keep their old
// values, so the structure must be zeroed before it is used or released again.
struct Released {
  void operator()(unpacked_images_t* p) const {
    std::free(p->pMergedImage);
    std::free(p->pMetaData);
  }
};

class ImageConverterTest : public ::testing::Test {
 protected:
  // The destructor also runs after a failed ASSERT, so buffers from a test that stopped early are
  // still freed.
  ~ImageConverterTest() override { Released{}(&images); }
  unpacked_images_t images{};
};

// The count is in 16-bit pixels, so this fits only images with two bytes per pixel.
std::vector<uint16_t> Merged(const unpacked_images_t& images) {
  return {images.pMergedImage, images.pMergedImage + images.ulMergedImagePixels};
}

// Values start 5, 42, 79 and wrap at the mask: with 0xFF, index 7 gives 264 & 0xFF = 8. The odd
// step means no value repeats within mask + 1 pixels, so a lost or swapped pixel shows.
std::vector<uint16_t> Ramp(size_t n, uint16_t mask) {
  std::vector<uint16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint16_t>((i * 37 + 5) & mask);
  return v;
}

// Gives an object on which the inherited DoConvert methods can be called without a frame; the
// Convert overrides only answer -1.
class UnpackProbe final : public CImageConverterBase {
 public:
  int Convert(unpacked_images_t*) override { return -1; }
  int Convert(const uint8_t*, uint64_t, unpacked_images_t*) override { return -1; }
};

// Joins the written bytes into words, low byte first. A negative or zero result gives an empty
// list, and an odd last byte is left out.
std::vector<uint16_t> Words(const std::vector<uint8_t>& bytes, int written) {
  std::vector<uint16_t> out;
  for (int i = 0; i + 1 < written; i += 2) out.push_back(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return out;
}

TEST(ImageConverterUnpack, PackedGroupsAndTheirTails) {
  struct Case {
    const char* name;
    int bits;
    std::vector<uint8_t> src;
    uint32_t dstBytes;
    std::vector<uint16_t> expected;
  };
  // A tail gives as many whole pixels as its bits hold. Two bytes 80 40 give one 10-bit pixel,
  // (0x80 << 2) | (0x40 >> 6) = 513; four bytes give three with two bits left over; one byte gives
  // none. Room counts in bytes, so 6 bytes take three pixels even when the source has more.
  const std::vector<Case> cases = {
      {"10-bit group", 10, {0xFF, 0xC0, 0x0F, 0xFC, 0x00}, 64, {1023, 0, 1023, 0}},
      {"10-bit tail of 2", 10, {0xFF, 0xC0, 0x0F, 0xFC, 0x00, 0x80, 0x40}, 64, {1023, 0, 1023, 0, 513}},
      {"10-bit tail of 4", 10, {0, 0, 0, 0, 0, 0x00, 0x40, 0x20, 0x0C}, 64, {0, 0, 0, 0, 1, 2, 3}},
      {"10-bit tail of 1 gives none", 10, {0, 0, 0, 0, 0, 0xFF}, 64, {0, 0, 0, 0}},
      {"10-bit room for one group", 10, std::vector<uint8_t>(10, 0xFF), 8, {1023, 1023, 1023, 1023}},
      {"10-bit room for three pixels", 10, std::vector<uint8_t>(10, 0xFF), 6, {1023, 1023, 1023}},
      {"12-bit seventh byte ignored", 12, {0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56, 0x78}, 64, {0xABC, 0xDEF, 0x123, 0x456}},
      {"12-bit tail of 2", 12, {0xAB, 0xCD, 0xEF, 0x12, 0x34}, 64, {0xABC, 0xDEF, 0x123}},
      {"12-bit room for three pixels", 12, {0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56}, 6, {0xABC, 0xDEF, 0x123}},
  };
  UnpackProbe probe;
  for (const Case& c : cases) {
    // The 0xEE filler shows any write past the byte count the unpacker returns.
    std::vector<uint8_t> dst(c.dstBytes, 0xEE);
    const int written =
        c.bits == 10 ? probe.DoConvert10(c.src.data(), static_cast<uint32_t>(c.src.size()), dst.data(), c.dstBytes)
                     : probe.DoConvert12(c.src.data(), static_cast<uint32_t>(c.src.size()), dst.data(), c.dstBytes);
    EXPECT_EQ(Words(dst, written), c.expected) << c.name;
    // Nothing past the pixels written is touched.
    for (uint32_t i = static_cast<uint32_t>(written); i < c.dstBytes; ++i) ASSERT_EQ(dst[i], 0xEE) << c.name;
  }
  uint8_t byte = 0;
  EXPECT_EQ(probe.DoConvert8(nullptr, 1, &byte, 1), -1);
  EXPECT_EQ(probe.DoConvert16(&byte, 1, nullptr, 1), -1);
  EXPECT_EQ(probe.DoConvert10(nullptr, 5, &byte, 1), -1);
}

TEST_F(ImageConverterTest, EachOwnFormatConvertsToThePackedValues) {
  // 13 x 5 is 65 pixels, one more than a multiple of four, so both packed formats end in a
  // two-byte tail: 82 bytes at 10 bits, 98 at 12. Rows follow each other without padding.
  constexpr uint32_t kWidth = 13;
  constexpr uint32_t kHeight = 5;
  const size_t n = kWidth * kHeight;
  struct Case {
    uint8_t format;
    uint16_t mask;
  };
  // Each mask keeps the values within the bits its format can carry: 8, 10, 12 and 16.
  for (const Case c : {Case{0, 0xFF}, Case{5, 0x3FF}, Case{16, 0xFFF}, Case{22, 0xFFFF}}) {
    const std::vector<uint16_t> values = Ramp(n, c.mask);
    std::vector<uint8_t> packed;
    if (c.format == 0) {
      for (uint16_t v : values) packed.push_back(static_cast<uint8_t>(v));
    } else if (c.format == 5) {
      packed = vqtest::Pack10(values);
    } else if (c.format == 16) {
      packed = vqtest::Pack12(values);
    } else {
      for (uint16_t v : values) {
        packed.push_back(static_cast<uint8_t>(v));
        packed.push_back(static_cast<uint8_t>(v >> 8));
      }
    }
    const std::vector<uint8_t> frame = MakeFrame(kWidth, kHeight, c.format, packed);
    std::unique_ptr<CImageConverterBase> converter(
        CImageConverterFactory::CImageConverter_Create(frame.data(), static_cast<uint32_t>(frame.size()), 0));
    ASSERT_NE(dynamic_cast<CImageConverterWJD*>(converter.get()), nullptr) << int{c.format};
    images.bMetaDataRequest = true;
    ASSERT_GE(converter->Convert(&images), 0) << int{c.format};
    ASSERT_EQ(images.ulMergedImagePixels, n);
    if (c.format == 0) {
      // An 8-bit image holds one byte per pixel behind the 16-bit pointer, so Merged would read
      // twice the 65 bytes it has.
      const auto* bytes = reinterpret_cast<const uint8_t*>(images.pMergedImage);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(bytes[i], values[i]) << i;
    } else {
      EXPECT_EQ(Merged(images), values) << int{c.format};
    }
    // The block handed back is the frame's, with the depth of the image made.
    CMetaData back;
    ASSERT_EQ(back.ParseBuffer(images.pMetaData, images.uiMetaDataSize), 0);
    // The 10-bit and 12-bit values are stored unscaled in 16-bit words, so the record reports 16
    // for them and not the packed depth.
    EXPECT_EQ(back.DataPixelBitDepth, c.format == 0 ? 8 : 16);
    Released{}(&images);
    images = unpacked_images_t{};
  }
}

TEST_F(ImageConverterTest, HdrFrameConvertsBothImages) {
  constexpr uint32_t kWidth = 8;
  constexpr uint32_t kHeight = 3;
  // Both images are packed as one run of 2 x 8 x 3 = 48 pixels, while the record keeps the height
  // of one. The merged image must hold all 48.
  const std::vector<uint16_t> values = Ramp(2 * kWidth * kHeight, 0xFFF);
  const std::vector<uint8_t> frame = MakeFrame(kWidth, kHeight, 16, vqtest::Pack12(values), true);
  std::unique_ptr<CImageConverterBase> converter(
      CImageConverterFactory::CImageConverter_Create(frame.data(), static_cast<uint32_t>(frame.size()), 0));
  ASSERT_NE(converter, nullptr);
  ASSERT_GE(converter->Convert(&images), 0);
  EXPECT_EQ(Merged(images), values);
}

TEST_F(ImageConverterTest, ShortFrameIsAFailureWithNoPixelsReported) {
  const std::vector<uint16_t> values = Ramp(40, 0x3FF);
  std::vector<uint8_t> packed = vqtest::Pack10(values);
  // 40 pixels at 10 bits take 50 bytes, so 43 remain. The factory still makes a converter; it is
  // Convert that fails.
  packed.resize(packed.size() - 7);
  const std::vector<uint8_t> frame = MakeFrame(8, 5, 5, packed);
  std::unique_ptr<CImageConverterBase> converter(
      CImageConverterFactory::CImageConverter_Create(frame.data(), static_cast<uint32_t>(frame.size()), 0));
  ASSERT_NE(converter, nullptr);
  // A stale count shows that the failing call sets it to zero and doesn't just leave it alone.
  images.ulMergedImagePixels = 1234;
  EXPECT_EQ(converter->Convert(&images), -1);
  EXPECT_EQ(images.ulMergedImagePixels, 0u);
  EXPECT_EQ(converter->Convert(nullptr), -1);
}

TEST(ImageConverterFactory, PicksOrRefusesByTheRecord) {
  const std::vector<uint8_t> pixels(64, 1);
  // An older block has no descriptor to go by.
  CMetaData v3;
  v3.SetImageSize(8, 8);
  std::vector<uint8_t> old(384 + 64);
  ASSERT_GE(v3.Encode(old.data(), static_cast<uint32_t>(old.size())), 0);
  old[6] = 0;  // the big-endian version word
  old[7] = 3;
  EXPECT_EQ(CImageConverterFactory::CImageConverter_Create(old.data(), static_cast<uint32_t>(old.size()), 0), nullptr);

  // Format 7 is none of the four that the tests above convert; the factory answers with the
  // generic converter, not with null.
  const std::vector<uint8_t> unknown = MakeFrame(8, 8, 7, pixels);
  std::unique_ptr<CImageConverterBase> generic(
      CImageConverterFactory::CImageConverter_Create(unknown.data(), static_cast<uint32_t>(unknown.size()), 0));
  EXPECT_NE(dynamic_cast<CImageConverterGeneric*>(generic.get()), nullptr);

  // With 0 as the last argument format 0 gets a CImageConverterWJD; the 1 passed here asks for the
  // generic one instead.
  const std::vector<uint8_t> own = MakeFrame(8, 8, 0, pixels);
  std::unique_ptr<CImageConverterBase> asked(
      CImageConverterFactory::CImageConverter_Create(own.data(), static_cast<uint32_t>(own.size()), 1));
  EXPECT_NE(dynamic_cast<CImageConverterGeneric*>(asked.get()), nullptr);

  // A frame that ends before its pixels, or inside its descriptor, is refused.
  const std::vector<uint8_t> headerOnly = MakeFrame(8, 8, 0, {});
  EXPECT_EQ(
      CImageConverterFactory::CImageConverter_Create(headerOnly.data(), static_cast<uint32_t>(headerOnly.size()), 0),
      nullptr);
  std::vector<uint8_t> cut = own;
  // 484 bytes hold the whole block but only 100 of the descriptor's 624.
  cut.resize(384 + 100);
  EXPECT_EQ(CImageConverterFactory::CImageConverter_Create(cut.data(), static_cast<uint32_t>(cut.size()), 0), nullptr);
  EXPECT_EQ(CImageConverterFactory::CImageConverter_Create(nullptr, 2000, 0), nullptr);
}

}  // namespace

#include "Frame.h"

namespace {

// The frame classes of the file paths read a VQ frame's pixels after its
// descriptor, as the converters do.
TEST(VqFrameFile, PixelsStartAfterTheDescriptor) {
  constexpr uint32_t kWidth = 9;
  constexpr uint32_t kHeight = 4;
  std::vector<uint16_t> values(kWidth * kHeight);
  std::vector<uint8_t> packed;
  for (size_t i = 0; i < values.size(); ++i) {
    // The largest value is 35 x 1009 + 17 = 35332, so nothing wraps. Index 1 gives 1026, stored as
    // 02 04, so swapped bytes would show.
    values[i] = static_cast<uint16_t>(i * 1009 + 17);
    packed.push_back(static_cast<uint8_t>(values[i]));
    packed.push_back(static_cast<uint8_t>(values[i] >> 8));
  }
  std::vector<uint8_t> frame = vqtest::MakeFrame(kWidth, kHeight, 22, packed);
  CMetaData record;
  ASSERT_EQ(record.ParseBuffer(frame.data(), static_cast<uint32_t>(frame.size())), 0);
  // MakeFrame doesn't set the pixel depth, so it is set on the record before the frame class is
  // created from it.
  record.SetPixelBitDepth(16);
  EXPECT_EQ(record.GetPixelOffset(), vqtest::kHeader);
  std::unique_ptr<IFrame> file(IFrame::CreateFromMetaData(record));
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->Initialize(record, frame.data(), frame.size(), nullptr), 0);
  unpacked_images_t images{};
  images.bLowImageRequest = true;
  ASSERT_GE(file->Unpack(&images), 0);
  // Must hold before the next line, which reads this many pixels through pLowImage.
  ASSERT_EQ(images.ulLowImagePixels, values.size());
  EXPECT_EQ(std::vector<uint16_t>(images.pLowImage, images.pLowImage + values.size()), values);
  KVRXFrame_FreeUnpackedBuffers(&images);
}

}  // namespace
