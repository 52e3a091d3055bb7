// The frame object around the layouts: output preparation and reuse, the
// hand-off to the merge algorithm, the output record, region extraction and
// files.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "frame_support.h"
#include "CustomMergeAlgo.h"
#include "Frame.h"
#include "PixelUnpack.h"

namespace {

using namespace frametest;
using S = PixelSensor;

PixelGeometry Hdr4040(uint32_t w, uint32_t h) {
  PixelGeometry g;
  g.sensor = S::GSense4040;
  g.imageWidth = w;
  g.imageHeight = h;
  g.dataBitDepth = 12;
  g.hdr = true;
  g.postRowRefPixels = 2;
  g.preRefRows = 2;
  g.postRefRows = 1;
  return g;
}

PixelGeometry Plain4040(uint32_t w, uint32_t h) {
  PixelGeometry g = Hdr4040(w, h);
  g.hdr = false;
  return g;
}

std::unique_ptr<IFrame> FrameFor(const TestFrame& f, CCustomMergeAlgo* merge = nullptr) {
  std::unique_ptr<IFrame> frame(IFrame::CreateFromMetaData(f.record));
  frame->Initialize(f.record, f.bytes.data(), f.bytes.size(), merge);
  return frame;
}

// Records what a merge is handed and answers with a fixed result.
class RecordingMerge : public CCustomMergeAlgo {
 public:
  int MergeFrames(const uint16_t* low, const uint16_t* high, uint8_t* out, uint64_t pixelCount) override {
    ++calls;
    lowSeen.assign(low, low + pixelCount);
    highSeen.assign(high, high + pixelCount);
    out_ = out;
    pixels = pixelCount;
    statistics = GetStatisticsEnable();
    MergedStatistics().Add(1234, 5, 6);
    MergedStatistics().Finish();
    return result;
  }
  void SetMergeStartRowOffset(uint32_t rows) override { startRow = rows; }

  int calls = 0;
  int result = 0;
  std::vector<uint16_t> lowSeen, highSeen;
  uint8_t* out_ = nullptr;
  uint64_t pixels = 0;
  bool statistics = false;
  uint32_t startRow = 0;
};

TEST(FrameOutputs, CallerBuffersAreCheckedClearedAndReused) {
  const TestFrame big = MakeFrame(Hdr4040(64, 10), 1);
  const TestFrame small = MakeFrame(Hdr4040(30, 4), 2);
  const uint64_t nBig = Binned(big.geometry).Frame();
  const uint64_t nSmall = Binned(small.geometry).Frame();

  // Caller buffers larger than any frame, filled with a marker.
  const uint64_t room = nBig + 100;
  std::vector<uint16_t> low(room, 0xAAAA), high(room, 0xAAAA);
  unpacked_images_t req{};
  req.bLowImageRequest = req.bHighImageRequest = true;
  req.pLowImage = low.data();
  req.pHighImage = high.data();
  req.ulLowBufferSize = req.ulHighBufferSize = room * 2;

  std::unique_ptr<IFrame> frame(IFrame::CreateFromMetaData(big.record));
  for (const TestFrame* f : {&big, &small}) {
    frame->Initialize(f->record, f->bytes.data(), f->bytes.size(), nullptr);
    ASSERT_EQ(frame->UnpackAndMerge(&req), 0);
    const uint64_t n = Binned(f->geometry).Frame();
    EXPECT_EQ(req.ulLowImagePixels, n);
    EXPECT_EQ(req.pLowImage, low.data());  // the caller's buffer is used, not replaced
    const auto wantLow = ExpectedImage(*f, 0, room);
    const auto wantHigh = ExpectedImage(*f, 1, room);
    EXPECT_EQ(low, wantLow);  // the rest of the buffer is cleared, also after a larger frame
    EXPECT_EQ(high, wantHigh);
  }
  EXPECT_LT(nSmall, nBig);

  // A buffer below two bytes per pixel is refused, and cleared.
  std::fill(low.begin(), low.end(), 0xAAAA);
  req.ulLowBufferSize = 2 * nSmall - 1;
  EXPECT_EQ(frame->UnpackAndMerge(&req), -1);
  for (uint64_t i = 0; i < (2 * nSmall - 1) / 2; ++i) ASSERT_EQ(low[i], 0) << i;
}

TEST(FrameOutputs, UnrequestedImagesFeedTheMerge) {
  const TestFrame big = MakeFrame(Hdr4040(64, 10), 1);
  const TestFrame small = MakeFrame(Hdr4040(30, 4), 2);
  RecordingMerge merge;
  hw_merge_enables_t enables{true, kvrx::kMergeFormatFits, 0};
  merge.SetHardwareMergeEnables(enables);

  std::unique_ptr<IFrame> frame(IFrame::CreateFromMetaData(big.record));
  for (const TestFrame* f : {&big, &small}) {
    frame->Initialize(f->record, f->bytes.data(), f->bytes.size(), &merge);
    frame->SetStatisticsEnable(true);
    Outputs out;
    out.images.bLowImageRequest = out.images.bHighImageRequest = false;
    ASSERT_EQ(frame->UnpackAndMerge(&out.images), 0);
    const uint64_t n = Binned(f->geometry).Frame();
    // The internal images reach the merge as the pattern, whatever an
    // earlier frame left in them.
    EXPECT_EQ(merge.lowSeen, ExpectedImage(*f, 0, n));
    EXPECT_EQ(merge.highSeen, ExpectedImage(*f, 1, n));
    EXPECT_EQ(merge.pixels, n);
    EXPECT_TRUE(merge.statistics);
    EXPECT_EQ(merge.startRow, 7u);  // the record's image start row
    EXPECT_EQ(merge.out_, reinterpret_cast<uint8_t*>(out.images.pMergedImage));
    // FITS output: header and padding to whole 2880-byte blocks around the pixels.
    const uint64_t data = 2 * n;
    const uint64_t padding = data % 2880 == 0 ? 0 : 2880 - data % 2880;
    EXPECT_EQ(out.images.ulMergedBufferSize, data + 5760 + padding);
    EXPECT_EQ(out.images.ulMergedImagePixels, n);

    image_stats_t merged{};
    frame->GetMergedStatistics(&merged);
    EXPECT_EQ(merged.uiMaxValue, 1234u);  // from the merge algorithm's own accumulator
  }
  EXPECT_EQ(merge.calls, 2);

  // The merge's result is the result; frames without HDR are not merged.
  merge.result = -7;
  frame->Initialize(big.record, big.bytes.data(), big.bytes.size(), &merge);
  Outputs out;
  EXPECT_EQ(frame->UnpackAndMerge(&out.images), -7);
  const TestFrame plain = MakeFrame(Plain4040(32, 4));
  frame->Initialize(plain.record, plain.bytes.data(), plain.bytes.size(), &merge);
  Outputs plainOut;
  EXPECT_EQ(frame->UnpackAndMerge(&plainOut.images), 0);
  EXPECT_EQ(merge.calls, 3);
}

TEST(FrameOutputs, StatisticsOnlyWhenAsked) {
  const TestFrame f = MakeFrame(Hdr4040(32, 4));
  auto frame = FrameFor(f);
  Outputs out;
  ASSERT_EQ(frame->UnpackAndMerge(&out.images), 0);
  image_stats_t low{};
  frame->GetLowStatistics(&low);
  EXPECT_EQ(low.uiMaxValue, 0u);
  EXPECT_EQ(low.dblMean, 0.0);
}

TEST(FrameOutputs, ConstantFrameHasNoSpread) {
  PixelGeometry g = Plain4040(256, 64);
  TestFrame f = MakeFrame(g);
  // Every pixel 0xFA0 (4000): the packed bytes repeat FA 0F A0.
  for (size_t i = CMetaData::ENCODED_LENGTH; i < f.bytes.size(); i += 3) {
    f.bytes[i] = 0xFA;
    f.bytes[i + 1] = 0x0F;
    f.bytes[i + 2] = 0xA0;
  }
  auto frame = FrameFor(f);
  frame->SetStatisticsEnable(true);
  Outputs out;
  ASSERT_EQ(frame->UnpackAndMerge(&out.images), 0);
  frame->GetLowStatistics(&out.stats.LowImageStats);
  EXPECT_EQ(out.stats.LowImageStats.dblMean, 4000.0);
  EXPECT_EQ(out.stats.LowImageStats.dblStdDev, 0.0);
  EXPECT_EQ(out.stats.LowImageStats.pHistogram[4000], 256.0 * 64);
}

TEST(FrameOutputs, OutputRecord) {
  const TestFrame f = MakeFrame(Hdr4040(32, 4));
  auto frame = FrameFor(f);
  Outputs out;
  ASSERT_EQ(frame->UnpackAndMerge(&out.images), 0);
  ASSERT_EQ(out.images.uiMetaDataSize, 384u);
  ASSERT_EQ(frame->BuildOutputMetaData(out.images.pMetaData, out.images.uiMetaDataSize), 0);
  CMetaData parsed;
  parsed.SetDefaults(false);
  ASSERT_EQ(parsed.ParseBuffer(out.images.pMetaData, out.images.uiMetaDataSize), 0);
  EXPECT_EQ(parsed.DataPixelBitDepth, 16);
  EXPECT_EQ(parsed.SensorPixelBitDepth, 16u);
  EXPECT_FALSE(parsed.HDRMode);
  EXPECT_TRUE(parsed.PixelOrderedImage);
  EXPECT_EQ(frame->BuildOutputMetaData(out.images.pMetaData, 383), -1);
  EXPECT_EQ(frame->BuildOutputMetaData(nullptr, 384), -1);
}

TEST(FrameOutputs, ShortSourceBlockStillGetsAWholeOutputRecord) {
  // A version-2 source block is 246 bytes; the encoded output takes 384.
  TestFrame f = MakeFrame(Plain4040(32, 4));
  f.record.MetadataLength = CMetaData::V2_LENGTH;
  f.bytes.erase(f.bytes.begin() + CMetaData::V2_LENGTH, f.bytes.begin() + CMetaData::ENCODED_LENGTH);
  auto frame = FrameFor(f);
  Outputs out;
  ASSERT_EQ(frame->UnpackAndMerge(&out.images), 0);
  EXPECT_EQ(out.images.uiMetaDataSize, 384u);
  EXPECT_EQ(frame->BuildOutputMetaData(out.images.pMetaData, out.images.uiMetaDataSize), 0);
  // A caller buffer of the source block's length is taken, but the record
  // does not fit in it: a failure, not an empty block.
  uint8_t block[CMetaData::V2_LENGTH];
  EXPECT_EQ(frame->BuildOutputMetaData(block, sizeof block), -1);
}

TEST(FrameObject, EntryChecks) {
  const TestFrame f = MakeFrame(Hdr4040(32, 4));
  std::unique_ptr<IFrame> frame(IFrame::CreateFromMetaData(f.record));
  Outputs out;
  EXPECT_EQ(frame->UnpackAndMerge(&out.images), -1);  // no source yet
  frame->Initialize(f.record, f.bytes.data(), f.bytes.size(), nullptr);
  EXPECT_EQ(frame->UnpackAndMerge(nullptr), 0);
  EXPECT_EQ(frame->Unpack(nullptr), -1);
  EXPECT_EQ(frame->GetLowStatistics(nullptr), -1);

  // A record whose image area is reversed has no geometry.
  CMetaData broken = f.record;
  broken.ImageStopColumn = broken.ImageStartColumn - 1;
  frame->Initialize(broken, f.bytes.data(), f.bytes.size(), nullptr);
  EXPECT_EQ(frame->UnpackAndMerge(&out.images), -1);

  // A meta-data length beyond the source.
  CMetaData longBlock = f.record;
  longBlock.MetadataLength = static_cast<uint32_t>(f.bytes.size() + 1);
  frame->Initialize(longBlock, f.bytes.data(), f.bytes.size(), nullptr);
  EXPECT_EQ(frame->UnpackAndMerge(&out.images), -1);

  // The base class unpacks nothing.
  IFrame* generic = IFrame::CreateByDeviceType(0x12345678);
  std::unique_ptr<IFrame> owner(generic);
  EXPECT_EQ(generic->ExtractROI(nullptr, nullptr, 0), -1);
}

TEST(FrameObject, FactoryPicksTheClassOfTheModel) {
  // A 12-bit frame of an unknown model goes to the 16-bit-only class.
  PixelGeometry g = Plain4040(32, 4);
  TestFrame f = MakeFrame(g);
  f.record.SetCameraModel("ANOTHER", 7);
  auto frame = FrameFor(f);
  Outputs out;
  EXPECT_EQ(frame->UnpackAndMerge(&out.images), -1);
  // The same frame as a GSENSE4040 unpacks.
  std::unique_ptr<IFrame> byType(IFrame::CreateByDeviceType(0x01004040));
  byType->Initialize(f.record, f.bytes.data(), f.bytes.size(), nullptr);
  Outputs typed;
  EXPECT_EQ(byType->UnpackAndMerge(&typed.images), 0);
}

TEST(FrameObject, FromFile) {
  const TestFrame f = MakeFrame(Hdr4040(40, 6), 4);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::fwrite(f.bytes.data(), 1, f.bytes.size(), file);
  std::unique_ptr<IFrame> frame(IFrame::CreateFromMetaData(f.record));
  ASSERT_EQ(frame->InitializeFromFile(f.record, file, nullptr), 0);
  std::fclose(file);
  Outputs out;
  ASSERT_EQ(frame->UnpackAndMerge(&out.images), 0);
  const uint64_t n = Binned(f.geometry).Frame();
  EXPECT_EQ(std::vector<uint16_t>(out.images.pHighImage, out.images.pHighImage + n), ExpectedImage(f, 1, n));

  std::FILE* empty = std::tmpfile();
  EXPECT_EQ(frame->InitializeFromFile(f.record, empty, nullptr), -1);
  std::fclose(empty);
  EXPECT_EQ(frame->InitializeFromFile(f.record, nullptr, nullptr), -1);
  EXPECT_EQ(frame->UnpackAndMerge(&out.images), -1);  // the file's source is gone
}

// The edge cases the layouts are known by.
TEST(FrameLayouts, UmbralFourQuadrantsOfTwoByTwo) {
  // A 2 x 2 sensor read through four amplifiers: each line one column of
  // each half, over a window of one row.
  PixelGeometry g;
  g.sensor = S::Umbral;
  g.imageWidth = g.imageHeight = 1;
  g.dataBitDepth = 16;
  g.quadrants = kvrxsim::kQuadrantsAll;
  TestFrame f = MakeFrame(g);
  const uint8_t pixels[] = {0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04};
  f.bytes.resize(CMetaData::ENCODED_LENGTH);
  f.bytes.insert(f.bytes.end(), pixels, pixels + 8);
  auto frame = FrameFor(f);
  Outputs out;
  ASSERT_EQ(frame->UnpackAndMerge(&out.images), 0);
  EXPECT_EQ(out.images.pLowImage[0], 1);
  EXPECT_EQ(out.images.pLowImage[1], 2);
  EXPECT_EQ(out.images.pLowImage[2], 3);  // row 1 from the second line
  EXPECT_EQ(out.images.pLowImage[3], 4);
  // Umbral statistics are gathered even when not asked for.
  image_stats_t low{};
  frame->GetLowStatistics(&low);
  EXPECT_EQ(low.uiMaxValue, 4u);
  EXPECT_EQ(low.dblMean, 2.5);
}

TEST(FrameLayouts, Gsense400HdrPostPixelsInBothImages) {
  PixelGeometry g;
  g.sensor = S::GSense400;
  g.imageWidth = 20;
  g.imageHeight = 3;
  g.dataBitDepth = 12;
  g.hdr = true;
  g.postRowRefPixels = 2;
  const TestFrame f = MakeFrame(g);
  auto frame = FrameFor(f);
  Outputs out;
  ASSERT_EQ(frame->UnpackAndMerge(&out.images), 0);
  for (uint32_t row = 0; row < 3; ++row) {
    const uint64_t last = row * 22 + 21;
    EXPECT_EQ(out.images.pLowImage[last - 1], out.images.pHighImage[last - 1]);
    EXPECT_EQ(out.images.pLowImage[last], out.images.pHighImage[last]);
    EXPECT_NE(out.images.pLowImage[row * 22], out.images.pHighImage[row * 22]);
  }
}

TEST(FrameLayouts, Imx183TakesTheWordsAfterTheBlock) {
  PixelGeometry g;
  g.sensor = S::IMX183;
  g.imageWidth = 4;
  g.imageHeight = 1;
  g.dataBitDepth = 16;
  TestFrame f = MakeFrame(g);
  const uint8_t words[] = {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0xF0, 0xDE};
  std::copy(words, words + 8, f.bytes.begin() + CMetaData::ENCODED_LENGTH);
  auto frame = FrameFor(f);
  Outputs out;
  ASSERT_EQ(frame->UnpackAndMerge(&out.images), 0);
  EXPECT_EQ(out.images.pLowImage[0], 0x1234);
  EXPECT_EQ(out.images.pLowImage[3], 0xDEF0);
}

// Region extraction keeps the packed form: the cut of each line is the
// packed bytes of those pixels, low line then high line in HDR.
TEST(FrameRegions, Gsense4040CutsPackedLines) {
  struct Variant {
    const char* name;
    bool hdr;
    uint32_t depth;
    uint32_t post;
  };
  // 16-bit words keep their dummy pixels as a dense 12-bit run, an odd one
  // ending with a half pair.
  for (const Variant v :
       {Variant{"single", false, 12, 2}, Variant{"HDR", true, 12, 2}, Variant{"16-bit", false, 16, 3}}) {
    SCOPED_TRACE(v.name);
    PixelGeometry g = v.hdr ? Hdr4040(40, 8) : Plain4040(40, 8);
    g.dataBitDepth = v.depth;
    g.postRowRefPixels = v.post;
    g.preRowRefPixels = 3;  // an odd count: the image run starts at a whole pair
    const TestFrame f = MakeFrame(g, 5);
    auto frame = FrameFor(f);
    const area rect{6, 2, 10, 3};
    // The cut is the frame a camera reading the rectangle sends: the same
    // reference rows and pixels around the rectangle's image pixels.
    PixelGeometry cg = g;
    cg.imageWidth = rect.width;
    cg.imageHeight = rect.height;
    const Binned b(g);
    const Binned cb(cg);
    const std::vector<uint8_t> want = kvrxsim::PackPixels(cg, [&](uint32_t x, uint32_t y, uint32_t gain) {
      const uint32_t sx = x < cb.pre ? x : x < cb.pre + cb.w ? x + rect.column : x - cb.w + b.w;
      const uint32_t sy = y < cb.preRows ? y : y < cb.preRows + cb.h ? y + rect.row : y - cb.h + b.h;
      return kvrxsim::TestPattern(sx, sy, gain, 5);
    });
    ASSERT_FALSE(want.empty());
    std::vector<uint8_t> out(384 + want.size(), 0xEE);
    uint64_t written = 0;
    ASSERT_EQ(frame->ExtractROI(&rect, out.data(), out.size(), &written), 0);
    EXPECT_EQ(written, out.size());
    EXPECT_TRUE(std::vector<uint8_t>(out.begin() + 384, out.end()) == want);
    EXPECT_EQ(out[0], 0xEE);  // the room of the meta-data block is the caller's

    const area oddColumn{3, 0, 4, 1};
    const area oddWidth{2, 0, 5, 1};
    const area outside{36, 0, 6, 1};
    const area tooLow{0, 6, 2, 3};
    EXPECT_EQ(frame->ExtractROI(&oddColumn, out.data(), out.size()), -1);
    EXPECT_EQ(frame->ExtractROI(&oddWidth, out.data(), out.size()), -1);
    EXPECT_EQ(frame->ExtractROI(&outside, out.data(), out.size()), -1);
    EXPECT_EQ(frame->ExtractROI(&tooLow, out.data(), out.size()), -1);
    EXPECT_EQ(frame->ExtractROI(&rect, out.data(), out.size() - 1), -1);

    // A source that ends one byte into the last image line.
    const uint64_t refLine =
        v.depth == 16 ? 2 * (uint64_t{b.pre} + b.w) + kvrx::Dense12Bytes(b.post) : kvrx::Packed12Bytes(b.W);
    const size_t length = f.bytes.size() - (v.hdr ? 2 : 1) * b.postRows * refLine - 1;
    const auto cut = ExactCopy(f.bytes, length);
    frame->Initialize(f.record, cut.get(), length, nullptr);
    // The cut keeps the reference rows after the image: a frame cut short is
    // refused whole.
    const area last{0, 7, 2, 1};
    const area before{0, 6, 2, 1};
    EXPECT_EQ(frame->ExtractROI(&last, out.data(), out.size()), -1);
    EXPECT_EQ(frame->ExtractROI(&before, out.data(), out.size()), -1);
  }
  // Only the GSENSE4040 cuts regions.
  PixelGeometry g = Plain4040(40, 8);
  g.sensor = S::GSense2020;
  const TestFrame f = MakeFrame(g);
  auto frame = FrameFor(f);
  const area rect{0, 0, 2, 1};
  std::vector<uint8_t> out(1024);
  EXPECT_EQ(frame->ExtractROI(&rect, out.data(), out.size()), -1);
}

TEST(FrameBuffers, FreeEntriesReleaseAndClear) {
  KVRXFrame_FreeUnpackedBuffers(nullptr);
  KVRXFrame_FreeUnpackedStatistics(nullptr);
  Outputs out;
  const TestFrame f = MakeFrame(Hdr4040(32, 4));
  auto frame = FrameFor(f);
  ASSERT_EQ(frame->UnpackAndMerge(&out.images), 0);
  KVRXFrame_FreeUnpackedBuffers(&out.images);
  EXPECT_EQ(out.images.pLowImage, nullptr);
  EXPECT_EQ(out.images.ulLowBufferSize, 0u);
  EXPECT_EQ(out.images.pMetaData, nullptr);
  EXPECT_TRUE(out.images.bLowImageRequest);  // the request stands: the record can be used again
  ASSERT_EQ(frame->UnpackAndMerge(&out.images), 0);
  EXPECT_NE(out.images.pLowImage, nullptr);
  KVRXFrame_FreeUnpackedStatistics(&out.stats);
  EXPECT_EQ(out.stats.HighImageStats.pHistogram, nullptr);
  EXPECT_EQ(out.stats.HighImageStats.uiHistogramCount, 0u);
}

}  // namespace
