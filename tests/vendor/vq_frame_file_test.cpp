// VQ frames saved as raw frame files in every offered format: the file
// unpacks to the pixels of the live unpack, and converts to FITS and TIFF
// files whose pixels and sizes outside readers confirm.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../image/file/file_support.h"
#include "TestFiles.h"
#include "TextConv.h"
#include "VqFixture.h"

namespace {

using filetest::HaveProgram;
using filetest::HavePythonModule;
using filetest::kPython;
using filetest::RunTool;
using filetest::WritePixels;
using vqtest::VqCameraTest;

struct Saved {
  std::string name;
  std::vector<uint16_t> pixels;  // the live unpack's
};

// An odd width and pixel count, so that the packed formats end inside a group.
constexpr uint32_t kWidth = 37;
constexpr uint32_t kHeight = 21;

TEST_F(VqCameraTest, FrameFilesOfEveryFormatUnpackAndConvertToThePixelsSent) {
  const bool readers = HaveProgram("fitsverify") && HaveProgram("tiffinfo") && HavePythonModule("astropy") &&
                       HavePythonModule("tifffile");
  const kvrx_handle_t h = Open(1);
  ASSERT_GE(h, 0);
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 6, 3, kWidth, kHeight), 0);
  kvrx::test::TempDir dir;
  std::vector<Saved> saved;
  std::ofstream manifest(dir / "manifest.txt");
  for (const uint32_t format : {0u, 22u, 1u, 16u, 5u}) {
    SCOPED_TRACE("format " + std::to_string(format));
    ASSERT_EQ(KVRXFrame_SetPixelFormat(h, static_cast<KVRX_PIXEL_FORMAT>(format), 0), 0);
    const int size = KVRXFrame_ComputeFrameSize(h);
    ASSERT_GT(size, 0);
    ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
    std::vector<uint8_t> frame(size);
    uint32_t length = static_cast<uint32_t>(size);
    unpacked_images_t live{};
    live.bMergedImageRequest = true;
    ASSERT_GE(KVRXFrame_GetVideoFrameUnpacked(h, frame.data(), &length, 5000, &live, nullptr), 0);
    ASSERT_EQ(length, static_cast<uint32_t>(size));
    ASSERT_EQ(KVRXFrame_CaptureAbort(h), 0);
    ASSERT_EQ(live.ulMergedImagePixels, uint64_t{kWidth} * kHeight);
    // Appended, not "f" + std::string: GCC 12's -Wrestrict misreads that when optimised.
    std::string name = "f";
    name += std::to_string(format);
    Saved s{name, {}};
    for (uint64_t i = 0; i < live.ulMergedImagePixels; ++i) {
      s.pixels.push_back(format == 0 ? reinterpret_cast<const uint8_t*>(live.pMergedImage)[i] : live.pMergedImage[i]);
    }
    KVRXFrame_FreeUnpackedBuffers(&live);
    // The simulator's own values, so that a wrong live unpack is not copied.
    CMetaData record;
    ASSERT_EQ(record.ParseBuffer(frame.data(), length), 0);
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        ASSERT_EQ(s.pixels[y * kWidth + x], m_cameras[1]->PixelValue(record.FrameNumber, 0, x, y)) << x << "," << y;
      }
    }

    const auto raw = dir / (s.name + ".raw");
    { std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()), length); }
    const std::wstring wraw = kvrx::Utf8ToWide(raw.string());
    unpacked_images_t fromFile{};
    fromFile.bLowImageRequest = true;
    ASSERT_EQ(KVRXFrame_UnpackFile(wraw.c_str(), &fromFile, nullptr), 0);
    ASSERT_EQ(fromFile.ulLowImagePixels, uint64_t{kWidth} * kHeight);
    EXPECT_TRUE(std::equal(s.pixels.begin(), s.pixels.end(), fromFile.pLowImage));
    KVRXFrame_FreeUnpackedBuffers(&fromFile);

    // A frame cut short by one byte is refused, not unpacked with stale pixels.
    const auto cut = dir / (s.name + "_cut.raw");
    { std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()), length - 1); }
    unpacked_images_t shortFile{};
    shortFile.bLowImageRequest = true;
    EXPECT_EQ(KVRXFrame_UnpackFile(kvrx::Utf8ToWide(cut.string()).c_str(), &shortFile, nullptr), -1);
    KVRXFrame_FreeUnpackedBuffers(&shortFile);

    for (const uint32_t type : {1u, 2u}) {
      conversion_request_t request{};
      request.uiConversionType = type;
      const std::wstring out = kvrx::Utf8ToWide((dir / s.name).string());
      ASSERT_GE(KVRXFrame_ConvertFile(wraw.c_str(), &request, out.c_str()), 0) << "type " << type;
    }
    WritePixels(dir / (s.name + ".u16"), s.pixels);
    manifest << (dir / s.name).string() << '\n';
    saved.push_back(std::move(s));
  }
  manifest.close();
  if (!readers) GTEST_SKIP() << "fitsverify, tiffinfo, astropy or tifffile is not installed";
  for (const Saved& s : saved) {
    const filetest::ToolResult verify = RunTool("fitsverify '" + (dir / (s.name + ".fit")).string() + "'");
    EXPECT_NE(verify.output.find("0 warning(s) and 0 error(s)"), std::string::npos) << s.name << verify.output;
    EXPECT_EQ(RunTool("tiffinfo '" + (dir / (s.name + ".tiff")).string() + "'").status, 0) << s.name;
  }
  const std::string script = R"(
import sys, numpy as np, tifffile
from astropy.io import fits
bad = 0
names = list(filter(None, open(sys.argv[1]).read().split('\n')))
for base in names:
    want = np.fromfile(base + '.u16', dtype='<u2').reshape(int(sys.argv[3]), int(sys.argv[2]))
    with fits.open(base + '.fit') as hdul:
        data = hdul[0].data
        ok_fits = data.dtype == np.uint16 and data.shape == want.shape and np.array_equal(data, want)
    tif = tifffile.imread(base + '.tiff')
    ok_tiff = tif.shape == want.shape and np.array_equal(tif, want)
    if not (ok_fits and ok_tiff):
        bad += 1
        print('MISMATCH', base, ok_fits, ok_tiff)
print('CHECKED', len(names), 'BAD', bad)
)";
  { std::ofstream(dir / "check.py") << script; }
  const filetest::ToolResult r =
      RunTool(std::string(kPython) + " '" + (dir / "check.py").string() + "' '" + (dir / "manifest.txt").string() +
              "' " + std::to_string(kWidth) + " " + std::to_string(kHeight));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("CHECKED 5 BAD 0"), std::string::npos) << r.output;
}

// The 16-bit pixels of a FITS file: the header's cards up to END, then the
// big-endian data after BZERO; empty when the file is not one.
std::vector<uint16_t> FitsPixels(const std::filesystem::path& path, size_t count) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  int64_t zero = 0;
  size_t at = 0;
  for (; at + 80 <= bytes.size(); at += 80) {
    const std::string card(bytes.data() + at, 80);
    if (card.rfind("BZERO", 0) == 0) zero = std::stoll(card.substr(10, 20));
    if (card.rfind("END ", 0) == 0) break;
  }
  const size_t data = (at / 2880 + 1) * 2880;
  if (data + count * 2 > bytes.size()) return {};
  std::vector<uint16_t> pixels(count);
  for (size_t i = 0; i < count; ++i) {
    const auto raw = static_cast<int16_t>((static_cast<uint8_t>(bytes[data + 2 * i]) << 8) |
                                          static_cast<uint8_t>(bytes[data + 2 * i + 1]));
    pixels[i] = static_cast<uint16_t>(raw + zero);
  }
  return pixels;
}

// An HDR-2 frame carries both images: saved and read back, the low image is
// the first and the high image the second, as the live frame holds them, and
// the converted files hold both.
TEST_F(VqCameraTest, HdrFrameFilesKeepBothImages) {
  const kvrx_handle_t h = Open(1);
  ASSERT_GE(h, 0);
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 6, 3, kWidth, kHeight), 0);
  ASSERT_EQ(KVRXSensor_SetHDREnable(h, KVRX_HDR_ON), 0);
  kvrx::test::TempDir dir;
  const uint64_t pixels = uint64_t{kWidth} * kHeight;
  for (const uint32_t format : {22u, 16u, 5u}) {
    SCOPED_TRACE("format " + std::to_string(format));
    ASSERT_EQ(KVRXFrame_SetPixelFormat(h, static_cast<KVRX_PIXEL_FORMAT>(format), 0), 0);
    const int size = KVRXFrame_ComputeFrameSize(h);
    ASSERT_GT(size, 0);
    ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
    std::vector<uint8_t> frame(static_cast<size_t>(size));
    uint32_t length = static_cast<uint32_t>(size);
    unpacked_images_t live{};
    live.bMergedImageRequest = true;
    ASSERT_GE(KVRXFrame_GetVideoFrameUnpacked(h, frame.data(), &length, 5000, &live, nullptr), 0);
    ASSERT_EQ(KVRXFrame_CaptureAbort(h), 0);
    ASSERT_EQ(live.ulMergedImagePixels, 2 * pixels);
    const std::vector<uint16_t> low(live.pMergedImage, live.pMergedImage + pixels);
    const std::vector<uint16_t> high(live.pMergedImage + pixels, live.pMergedImage + 2 * pixels);
    KVRXFrame_FreeUnpackedBuffers(&live);
    CMetaData record;
    ASSERT_EQ(record.ParseBuffer(frame.data(), length), 0);
    EXPECT_EQ(high[5], m_cameras[1]->PixelValue(record.FrameNumber, 1, 5, 0));
    ASSERT_NE(low, high);

    const auto raw = dir / ("hdr" + std::to_string(format) + ".raw");
    { std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()), length); }
    const std::wstring wraw = kvrx::Utf8ToWide(raw.string());
    unpacked_images_t fromFile{};
    fromFile.bLowImageRequest = true;
    fromFile.bHighImageRequest = true;
    ASSERT_EQ(KVRXFrame_UnpackFile(wraw.c_str(), &fromFile, nullptr), 0);
    ASSERT_EQ(fromFile.ulLowImagePixels, pixels);
    ASSERT_EQ(fromFile.ulHighImagePixels, pixels);
    EXPECT_TRUE(std::equal(low.begin(), low.end(), fromFile.pLowImage));
    EXPECT_TRUE(std::equal(high.begin(), high.end(), fromFile.pHighImage));
    KVRXFrame_FreeUnpackedBuffers(&fromFile);

    conversion_request_t request{};
    request.uiConversionType = 2;
    const auto out = dir / ("hdr" + std::to_string(format));
    ASSERT_GE(KVRXFrame_ConvertFile(wraw.c_str(), &request, kvrx::Utf8ToWide(out.string()).c_str()), 0);
    EXPECT_EQ(FitsPixels(out.string() + "_LOW.fit", pixels), low);
    EXPECT_EQ(FitsPixels(out.string() + "_HIGH.fit", pixels), high);
    EXPECT_EQ(FitsPixels(out.string() + "_MERGED.fit", pixels).size(), pixels);
  }
}

}  // namespace
