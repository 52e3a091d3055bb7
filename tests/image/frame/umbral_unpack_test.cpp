// Umbral CCD frames binned by the camera: frames built here in the layout the
// camera sends (line pairs of mirrored quadrants, or one amplifier's rows)
// unpack to the image they were built from, in the binned geometry of the
// readout; short frames are refused; a saved frame unpacks the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Frame.h"
#include "ImageStatistics.h"
#include "MetaData.h"
#include "TestFiles.h"
#include "kavrixcore.h"

namespace {

enum Quad : uint8_t { kUL = 0x20, kUR = 0x10, kLL = 0x08, kLR = 0x04, kAll = 0x3C };

// One frame's settings: the sensor width W, the readout window's rows n, the
// row dummy pixels, the camera's binning and the amplifiers read.
struct Settings {
  uint32_t W, n, pre, post, x, y;
  uint8_t quadrants;
};

uint32_t Ceil(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// The image a frame of these settings unpacks to, and a pixel value of it.
struct Image {
  uint32_t width, height;
};
Image ImageOf(const Settings& s) {
  const uint32_t x = s.x == 0 ? 1 : s.x;
  const uint32_t y = s.y == 0 ? 1 : s.y;
  if (s.quadrants == kAll) return {2 * Ceil(s.W / 2 + s.pre, x), 2 * Ceil(s.n, y)};
  return {Ceil((s.W / 2) * 2 + s.pre, x) + Ceil(s.post, x), Ceil(s.n, y)};
}
uint16_t Pixel(uint32_t col, uint32_t row) { return static_cast<uint16_t>(1 + col * 7 + row * 131); }

void PutBE(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The block: the image area is the image columns of one amplifier line (half
// the sensor's width with four amplifiers, whole rows with one) and the rows
// of the readout window.
std::vector<uint8_t> Block(const Settings& s) {
  CMetaData r;
  r.SetDefaults(false);
  r.SetCameraModel("Umbral CCD230-84", 16);
  const uint32_t columns = s.quadrants == kAll ? s.W / 2 : (s.W / 2) * 2;
  r.SetImageArea(0, 40, static_cast<int>(columns), static_cast<int>(s.n));
  r.SetPixelBitDepth(16);
  r.PreRowRefPixels = s.pre;
  r.PostRowRefPixels = s.post;
  // Reference rows are not sent by these cameras.
  r.PreReferenceRows = 3;
  r.PostReferenceRows = 5;
  r.HorizontalBinning = s.x;
  r.VerticalBinning = s.y;
  r.ControlBlock2 = s.quadrants;
  std::vector<uint8_t> out(CMetaData::ENCODED_LENGTH);
  EXPECT_EQ(r.Encode(out.data(), CMetaData::ENCODED_LENGTH), static_cast<int>(CMetaData::ENCODED_LENGTH));
  return out;
}

// The frame as the camera sends it: each line pair the top row i and the
// bottom row, each line the left quadrant from the outer edge, then the right
// one from the outer edge; one amplifier sends its rows from its own corner.
using PixelFn = uint16_t (*)(uint32_t col, uint32_t row);

std::vector<uint8_t> Frame(const Settings& s, PixelFn pixel = Pixel) {
  std::vector<uint8_t> out = Block(s);
  const Image im = ImageOf(s);
  if (s.quadrants == kAll) {
    const uint32_t half = im.width / 2;
    for (uint32_t i = 0; i < im.height / 2; ++i) {
      for (const uint32_t row : {i, im.height - 1 - i}) {
        for (uint32_t k = 0; k < half; ++k) PutBE(out, pixel(k, row));
        for (uint32_t k = 0; k < half; ++k) PutBE(out, pixel(im.width - 1 - k, row));
      }
    }
    return out;
  }
  const bool fromRight = (s.quadrants & kUL) == 0 && (s.quadrants & (kUR | kLR)) != 0 &&
                         ((s.quadrants & kUR) != 0 || (s.quadrants & kLL) == 0);
  const bool fromBottom = (s.quadrants & (kUL | kUR)) == 0;
  for (uint32_t i = 0; i < im.height; ++i) {
    const uint32_t row = fromBottom ? im.height - 1 - i : i;
    for (uint32_t j = 0; j < im.width; ++j) PutBE(out, pixel(fromRight ? im.width - 1 - j : j, row));
  }
  return out;
}

struct Unpacked {
  unpacked_images_t images{};
  ~Unpacked() { KVRXFrame_FreeUnpackedBuffers(&images); }
};

std::unique_ptr<IFrame> FrameObject(const std::vector<uint8_t>& bytes) {
  CMetaData record;
  record.SetDefaults(false);
  EXPECT_EQ(record.ParseBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
  std::unique_ptr<IFrame> frame(IFrame::CreateFromMetaData(record));
  frame->Initialize(record, bytes.data(), bytes.size(), nullptr);
  return frame;
}

void ExpectImage(const Settings& s, const unpacked_images_t& images) {
  const Image im = ImageOf(s);
  ASSERT_EQ(images.ulLowImagePixels, uint64_t{im.width} * im.height);
  ASSERT_NE(images.pLowImage, nullptr);
  for (uint32_t row = 0; row < im.height; ++row) {
    for (uint32_t col = 0; col < im.width; ++col) {
      ASSERT_EQ(images.pLowImage[uint64_t{row} * im.width + col], Pixel(col, row)) << col << ", " << row;
    }
  }
}

std::string Name(const Settings& s) {
  return std::to_string(s.W) + "x" + std::to_string(s.n) + " pre " + std::to_string(s.pre) + " post " +
         std::to_string(s.post) + " bin " + std::to_string(s.x) + "x" + std::to_string(s.y) + " q " +
         std::to_string(s.quadrants);
}

const Settings kSettings[] = {
    // Four amplifiers: unbinned, binned, odd width, partial first bins, dummy pixels.
    {16, 4, 0, 0, 1, 1, kAll},
    {16, 4, 0, 0, 2, 2, kAll},
    {33, 7, 0, 0, 2, 2, kAll},
    {40, 9, 3, 2, 3, 1, kAll},
    {40, 9, 3, 2, 1, 2, kAll},
    {64, 16, 0, 0, 4, 4, kAll},
    {64, 16, 5, 0, 8, 8, kAll},
    {64, 3, 0, 0, 32, 1, kAll},  // the widest binning: half the sensor
    // One amplifier from each corner.
    {30, 6, 2, 3, 1, 1, kUL},
    {30, 6, 2, 3, 2, 2, kUR | kLR},
    {31, 5, 1, 4, 3, 2, kLL | kLR},
    {31, 5, 0, 0, 1, 1, kLR},
    {32, 8, 2, 3, 16, 1, kUL},
};

TEST(UmbralUnpack, BinnedFramesUnpackToTheirImage) {
  for (const Settings& s : kSettings) {
    SCOPED_TRACE(Name(s));
    const std::vector<uint8_t> bytes = Frame(s);
    auto frame = FrameObject(bytes);
    Unpacked out;
    out.images.bLowImageRequest = true;
    ASSERT_EQ(frame->UnpackAndMerge(&out.images), 0);
    ExpectImage(s, out.images);

    // The statistics are gathered whatever the flag. The maximum is the
    // image's last pixel, as the values grow along both axes; one amplifier
    // places it in the order the camera sent the pixels.
    const Image im = ImageOf(s);
    const bool one = s.quadrants != kAll;
    const bool mirrorX = one && (s.quadrants & kUL) == 0 && ((s.quadrants & kUR) != 0 || (s.quadrants & kLL) == 0);
    const bool mirrorY = one && (s.quadrants & (kUL | kUR)) == 0;
    image_stats_t low{};
    ASSERT_EQ(frame->GetLowStatistics(&low), 0);
    EXPECT_EQ(low.uiMaxValue, Pixel(im.width - 1, im.height - 1));
    EXPECT_EQ(low.uiMaxX, mirrorX ? 0 : im.width - 1);
    EXPECT_EQ(low.uiMaxY, mirrorY ? 0 : im.height - 1);
    EXPECT_EQ(low.uiMinValue, Pixel(0, 0));
    const double mean = 1 + 7.0 * (im.width - 1) / 2 + 131.0 * (im.height - 1) / 2;
    EXPECT_DOUBLE_EQ(low.dblMean, mean);

    // The output block describes the unpacked image.
    Unpacked meta;
    meta.images.bMetaDataRequest = true;
    meta.images.bLowImageRequest = true;
    ASSERT_EQ(frame->UnpackAndMerge(&meta.images), 0);
    ASSERT_EQ(frame->BuildOutputMetaData(meta.images.pMetaData, meta.images.uiMetaDataSize), 0);
    CMetaData output;
    output.SetDefaults(false);
    ASSERT_EQ(output.ParseBuffer(meta.images.pMetaData, meta.images.uiMetaDataSize), 0);
    uint32_t w = 0, h = 0;
    ASSERT_EQ(output.GetFrameSizeBinned(&w, &h), 0);
    EXPECT_EQ(w, im.width);
    EXPECT_EQ(h, im.height);
    // And the frame still unpacks as before.
    ExpectImage(s, meta.images);
  }
}

// Large frames are counted in bands side by side; their statistics are those
// of one pass over the image in row order, down to the place of the first
// maximum and minimum among many ties in every band, and the next frame on
// the same object starts from nothing.
uint16_t TiedPixel(uint32_t col, uint32_t row) {
  // The maximum and the minimum, on rows down the lower part of the image,
  // so that the first of each lies past the first band.
  if (row >= 700 && row % 97 == 13 && col == (row * 31) % 2048) return 60000;
  if (row >= 700 && row % 89 == 50 && col == (row * 17) % 2048) return 3;
  return static_cast<uint16_t>(100 + (col * 7 + row * 131) % 4000);
}
uint16_t OtherPixel(uint32_t col, uint32_t row) { return static_cast<uint16_t>(5000 + (col ^ row) % 700); }

image_stats_t OnePass(const uint16_t* image, uint32_t width, uint32_t height, std::vector<double>& histogram) {
  CImageStatistics stats;
  for (uint32_t row = 0; row < height; ++row) stats.AddRow(image + uint64_t{row} * width, width, 0, row);
  stats.Finish();
  image_stats_t out{};
  histogram.assign(CImageStatistics::kCopiedBins, -1);
  out.uiHistogramCount = CImageStatistics::kCopiedBins;
  out.pHistogram = histogram.data();
  stats.CopyTo(&out);
  return out;
}

TEST(UmbralUnpack, BandedStatisticsEqualOnePassInRowOrder) {
  const Settings s{2048, 1024, 0, 0, 1, 1, kAll};
  const Image im = ImageOf(s);
  const std::vector<uint8_t> tied = Frame(s, TiedPixel);
  const std::vector<uint8_t> other = Frame(s, OtherPixel);
  auto frame = FrameObject(tied);
  for (const std::vector<uint8_t>* bytes : {&tied, &other}) {
    CMetaData record;
    record.SetDefaults(false);
    ASSERT_EQ(record.ParseBuffer(bytes->data(), static_cast<uint32_t>(bytes->size())), 0);
    frame->Initialize(record, bytes->data(), bytes->size(), nullptr);
    Unpacked out;
    out.images.bLowImageRequest = true;
    ASSERT_EQ(frame->UnpackAndMerge(&out.images), 0);
    ASSERT_EQ(out.images.ulLowImagePixels, uint64_t{im.width} * im.height);

    std::vector<double> want;
    const image_stats_t expected = OnePass(out.images.pLowImage, im.width, im.height, want);
    std::vector<double> got(CImageStatistics::kCopiedBins, -1);
    image_stats_t low{};
    low.uiHistogramCount = CImageStatistics::kCopiedBins;
    low.pHistogram = got.data();
    ASSERT_EQ(frame->GetLowStatistics(&low), 0);
    EXPECT_EQ(low.uiMaxValue, expected.uiMaxValue);
    EXPECT_EQ(low.uiMaxX, expected.uiMaxX);
    EXPECT_EQ(low.uiMaxY, expected.uiMaxY);
    EXPECT_EQ(low.uiMinValue, expected.uiMinValue);
    EXPECT_EQ(low.uiMinX, expected.uiMinX);
    EXPECT_EQ(low.uiMinY, expected.uiMinY);
    EXPECT_EQ(low.uiLowCut, expected.uiLowCut);
    EXPECT_EQ(low.uiHighCut, expected.uiHighCut);
    EXPECT_EQ(low.dblMean, expected.dblMean);
    EXPECT_EQ(low.dblStdDev, expected.dblStdDev);
    EXPECT_EQ(low.dblMode, expected.dblMode);
    EXPECT_EQ(low.dblMidRange, expected.dblMidRange);
    EXPECT_EQ(got, want);
  }
  // The first of the ties, as laid out above.
  image_stats_t low{};
  ASSERT_EQ(frame->GetLowStatistics(&low), 0);
  auto tiedFrame = FrameObject(tied);
  Unpacked out;
  out.images.bLowImageRequest = true;
  ASSERT_EQ(tiedFrame->UnpackAndMerge(&out.images), 0);
  ASSERT_EQ(tiedFrame->GetLowStatistics(&low), 0);
  EXPECT_EQ(low.uiMaxValue, 60000u);
  EXPECT_EQ(low.uiMaxY, 789u);
  EXPECT_EQ(low.uiMaxX, (789u * 31) % 2048);
  EXPECT_EQ(low.uiMinValue, 3u);
  EXPECT_EQ(low.uiMinY, 762u);
  EXPECT_EQ(low.uiMinX, (762u * 17) % 2048);
}

TEST(UmbralUnpack, ShortFramesAreRefused) {
  for (const Settings& s : {kSettings[3], kSettings[10]}) {
    SCOPED_TRACE(Name(s));
    const std::vector<uint8_t> whole = Frame(s);
    for (const size_t cut : {size_t{1}, size_t{2}, size_t{64}, (whole.size() - CMetaData::ENCODED_LENGTH) / 2}) {
      // A buffer of exactly the short length, so a read past it is caught.
      std::vector<uint8_t> bytes(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(cut));
      bytes.shrink_to_fit();
      auto frame = FrameObject(bytes);
      Unpacked out;
      out.images.bLowImageRequest = true;
      EXPECT_EQ(frame->UnpackAndMerge(&out.images), -1) << cut;
    }
  }
}

TEST(UmbralUnpack, BlockFactorsOfZeroReadAsOne) {
  const Settings zero{20, 6, 1, 2, 0, 0, kAll};
  const Settings one{20, 6, 1, 2, 1, 1, kAll};
  std::vector<uint8_t> bytes = Frame(zero);
  ASSERT_EQ(bytes.size(), Frame(one).size());
  auto frame = FrameObject(bytes);
  Unpacked out;
  out.images.bLowImageRequest = true;
  ASSERT_EQ(frame->UnpackAndMerge(&out.images), 0);
  ExpectImage(one, out.images);

  // No amplifier named: nothing to unpack.
  Settings none = one;
  none.quadrants = 0;
  bytes = Frame(one);
  std::vector<uint8_t> block = Block(none);
  std::copy(block.begin(), block.end(), bytes.begin());
  auto refused = FrameObject(bytes);
  Unpacked nothing;
  nothing.images.bLowImageRequest = true;
  EXPECT_EQ(refused->UnpackAndMerge(&nothing.images), -1);
}

std::wstring Wide(const std::filesystem::path& p) {
  const std::string s = p.string();
  return std::wstring(s.begin(), s.end());
}

TEST(UmbralUnpack, SavedFrameUnpacksTheSame) {
  kvrx::test::TempDir dir;
  for (const Settings& s : {kSettings[3], kSettings[6], kSettings[10]}) {
    SCOPED_TRACE(Name(s));
    const std::vector<uint8_t> bytes = Frame(s);
    kvrx::test::WriteFile(dir / "umbral.raw", std::string(bytes.begin(), bytes.end()));
    Unpacked out;
    out.images.bLowImageRequest = true;
    ASSERT_EQ(KVRXFrame_UnpackFile(Wide(dir / "umbral.raw").c_str(), &out.images, nullptr), 0);
    ExpectImage(s, out.images);

    // The FITS file has the image's width and height.
    conversion_request_t request{};
    request.uiConversionType = 2;
    ASSERT_EQ(KVRXFrame_ConvertFile(Wide(dir / "umbral.raw").c_str(), &request, Wide(dir / "umbral").c_str()), 0);
    const std::string fits = kvrx::test::ReadFile(dir / "umbral.fit");
    const Image im = ImageOf(s);
    auto card = [&](const char* key) {
      const size_t at = fits.find(key);
      return at == std::string::npos ? std::string() : fits.substr(at + 10, 20);
    };
    EXPECT_EQ(std::stoul(card("NAXIS1  =")), im.width);
    EXPECT_EQ(std::stoul(card("NAXIS2  =")), im.height);
  }
}

}  // namespace
