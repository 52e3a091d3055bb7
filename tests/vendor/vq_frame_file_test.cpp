// VQ frames saved as raw frame files in every offered format: the file
// unpacks to the pixels of the live unpack, and converts to FITS and TIFF
// files whose pixels and sizes outside readers confirm.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef KVRX_HAVE_IMAGE_READERS
#include <fitsio.h>
#include <tiffio.h>
#endif

#include "../image/file/file_support.h"
#include "Eventually.h"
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

// One saved frame as the later checks need it: name is the path stem inside the temp folder,
// shared by the .raw, .u16, .fit and .tiff files, and pixels holds one 16-bit word per pixel,
// whatever the frame's own format.
struct Saved {
  std::string name;
  std::vector<uint16_t> pixels;  // the live unpack's
};

// An odd width and pixel count, so that the packed formats end inside a group.
constexpr uint32_t kWidth = 37;
// With kWidth this gives 777 pixels: at 12 bits they fill 1165.5 bytes and at 10 bits 971.25, so
// the last byte of a packed frame is only partly used.
constexpr uint32_t kHeight = 21;

// Capture, unpack and conversion run for each format first; the outside programs run over the
// collected files at the end. A failed ASSERT leaves the whole test, so the later formats are then
// not tried.
TEST_F(VqCameraTest, FrameFilesOfEveryFormatUnpackAndConvertToThePixelsSent) {
  // Only noted here and acted on after the loop, so a machine without these tools still runs all
  // the checks that need just the library.
  const bool readers = HaveProgram("fitsverify") && HaveProgram("tiffinfo") && HavePythonModule("astropy") &&
                       HavePythonModule("tifffile");
  const kvrx_handle_t h = Open(1);
  ASSERT_GE(h, 0);
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 6, 3, kWidth, kHeight), 0);
  kvrx::test::TempDir dir;
  std::vector<Saved> saved;
  std::ofstream manifest(dir / "manifest.txt");
  // Format 0 is the special case in this loop: its live image comes as one byte per pixel, that of
  // the others as 16-bit words.
  for (const uint32_t format : {0u, 22u, 1u, 16u, 5u}) {
    SCOPED_TRACE("format " + std::to_string(format));
    ASSERT_EQ(KVRXFrame_SetPixelFormat(h, static_cast<KVRX_PIXEL_FORMAT>(format), 0), 0);
    // Asked for after the window and format are set, as both decide the size.
    const int size = KVRXFrame_ComputeFrameSize(h);
    ASSERT_GT(size, 0);
    ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
    std::vector<uint8_t> frame(size);
    uint32_t length = static_cast<uint32_t>(size);
    unpacked_images_t live{};
    live.bMergedImageRequest = true;
    ASSERT_GE(KVRXFrame_GetVideoFrameUnpacked(h, frame.data(), &length, 5000, &live, nullptr), 0);
    ASSERT_EQ(length, static_cast<uint32_t>(size));
    // The capture started with 0 frames goes on by itself, so it is ended before the next pass
    // changes the pixel format.
    ASSERT_EQ(KVRXFrame_CaptureAbort(h), 0);
    // Without HDR the merged image is just the one image, 777 pixels. The count also bounds the
    // copy loop below.
    ASSERT_EQ(live.ulMergedImagePixels, uint64_t{kWidth} * kHeight);
    // Appended, not "f" + std::string: GCC 12's -Wrestrict misreads that when optimised.
    std::string name = "f";
    name += std::to_string(format);
    Saved s{name, {}};
    for (uint64_t i = 0; i < live.ulMergedImagePixels; ++i) {
      // The pointer's type is 16-bit for every format, but for format 0 it must be indexed as
      // bytes: pixel 5 is byte 5 there, and bytes 10 and 11 otherwise.
      s.pixels.push_back(format == 0 ? reinterpret_cast<const uint8_t*>(live.pMergedImage)[i] : live.pMergedImage[i]);
    }
    KVRXFrame_FreeUnpackedBuffers(&live);
    // The simulator's own values, so that a wrong live unpack is not copied.
    CMetaData record;
    // Parsed for the frame number, which the simulator needs to tell what pixels this very frame
    // carried.
    ASSERT_EQ(record.ParseBuffer(frame.data(), length), 0);
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        ASSERT_EQ(s.pixels[y * kWidth + x], m_cameras[1]->PixelValue(record.FrameNumber, 0, x, y)) << x << "," << y;
      }
    }

    // The output stream is a temporary that closes at the end of its statement, so all bytes are
    // in the file before the unpack opens it.
    const auto raw = dir / (s.name + ".raw");
    { std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()), length); }
    const std::wstring wraw = kvrx::Utf8ToWide(raw.string());
    unpacked_images_t fromFile{};
    // The low image is asked for here while the live road gave the merged one; without HDR both
    // hold the same 777 pixels.
    fromFile.bLowImageRequest = true;
    ASSERT_EQ(KVRXFrame_UnpackFile(wraw.c_str(), &fromFile, nullptr), 0);
    ASSERT_EQ(fromFile.ulLowImagePixels, uint64_t{kWidth} * kHeight);
    // Compared as 16-bit words for format 0 too, unlike the live image. std::equal trusts the
    // second range to be long enough, which the count checked above makes sure of.
    EXPECT_TRUE(std::equal(s.pixels.begin(), s.pixels.end(), fromFile.pLowImage));
    KVRXFrame_FreeUnpackedBuffers(&fromFile);

    // A frame cut short by one byte is refused, not unpacked with stale pixels.
    const auto cut = dir / (s.name + "_cut.raw");
    { std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()), length - 1); }
    // For format 16 the whole file has 1166 pixel bytes after 1008 of header, 2174 in all, and the
    // cut one 2173.
    unpacked_images_t shortFile{};
    shortFile.bLowImageRequest = true;
    EXPECT_EQ(KVRXFrame_UnpackFile(kvrx::Utf8ToWide(cut.string()).c_str(), &shortFile, nullptr), -1);
    KVRXFrame_FreeUnpackedBuffers(&shortFile);

    // Both conversions get the same output path without an extension; the results are read back
    // below as that path plus .fit and .tiff.
    for (const uint32_t type : {1u, 2u}) {
      conversion_request_t request{};
      request.uiConversionType = type;
      const std::wstring out = kvrx::Utf8ToWide((dir / s.name).string());
      ASSERT_GE(KVRXFrame_ConvertFile(wraw.c_str(), &request, out.c_str()), 0) << "type " << type;
    }
    // The expected pixels for the Python script, which reads them as little-endian 16-bit words
    // without any header, so the shape has to be passed to it separately.
    WritePixels(dir / (s.name + ".u16"), s.pixels);
    // One path stem a line. The script splits at line ends and drops the empty piece after the
    // last one.
    manifest << (dir / s.name).string() << '\n';
    // Must stay the last use of s in the pass, since its name and pixels are moved away.
    saved.push_back(std::move(s));
  }
  // Closed by hand because the script reads the manifest while this object is still in scope;
  // unflushed lines would be absent from its list.
  manifest.close();
  // Leaves the test here, reported as skipped, although the library's own checks above have run
  // for all formats.
  if (!readers) GTEST_SKIP() << "fitsverify, tiffinfo, astropy or tifffile is not installed";
  for (const Saved& s : saved) {
    // The verdict is taken from the summary text, so a mere warning fails the check as well. The
    // single quotes keep a path with spaces one argument for the shell.
    const filetest::ToolResult verify = RunTool("fitsverify '" + (dir / (s.name + ".fit")).string() + "'");
    EXPECT_NE(verify.output.find("0 warning(s) and 0 error(s)"), std::string::npos) << s.name << verify.output;
    // Shows only that the file can be parsed; its pixels are compared by the script below.
    EXPECT_EQ(RunTool("tiffinfo '" + (dir / (s.name + ".tiff")).string() + "'").status, 0) << s.name;
  }
  // Arguments are the manifest, the width and the height. numpy puts rows first, hence the shape
  // (argv[3], argv[2]), here (21, 37). The FITS data must also arrive as unsigned 16-bit, while
  // for TIFF shape and values count. A mismatch is printed and counted but does not end the
  // script, so one run names every bad file.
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
  // The order of the arguments must match the sys.argv indexes in the script.
  const filetest::ToolResult r =
      RunTool(std::string(kPython) + " '" + (dir / "check.py").string() + "' '" + (dir / "manifest.txt").string() +
              "' " + std::to_string(kWidth) + " " + std::to_string(kHeight));
  // Catches a script that broke off, as on an unreadable file or a wrong pixel count. Mismatches
  // alone still end it with status 0.
  EXPECT_EQ(r.status, 0) << r.output;
  // The 5 is the number of formats in the capture loop and has to change with that list. Checking
  // it also catches a manifest that lost entries.
  EXPECT_NE(r.output.find("CHECKED 5 BAD 0"), std::string::npos) << r.output;
}

// An image read back by the reference readers: its size as the file gives
// it and its pixels; empty when the file is not a readable 16-bit image.
struct ReadBack {
  // The zeros stay when reading fails, so the caller's comparison with kWidth fails without a
  // separate error flag.
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint16_t> pixels;
};

#ifdef KVRX_HAVE_IMAGE_READERS
// Fills the result only after the pixels were read in full; each failure after the open still
// passes through the close at the end.
ReadBack ReadFits(const std::string& path) {
  ReadBack r;
  fitsfile* file = nullptr;
  int status = 0;
  // cfitsio calls return at once when status is already non-zero, so it has to start at 0 and is
  // handed on from call to call.
  if (fits_open_file(&file, path.c_str(), READONLY, &status) != 0) return r;
  int bitpix = 0;
  int axes = 0;
  long size[2] = {0, 0};
  // At most two axis lengths are fetched, to fit the size array, while axes tells the real number,
  // so an image with three axes is turned down. The bitpix test sees the stored type, which is 16
  // for unsigned data too.
  if (fits_get_img_param(file, 2, &bitpix, &axes, size, &status) == 0 && axes == 2 && bitpix == 16) {
    std::vector<uint16_t> pixels(static_cast<size_t>(size[0] * size[1]));
    int nulls = 0;
    // TUSHORT makes cfitsio apply the file's zero offset, with which FITS stores unsigned words as
    // signed ones. Pixels count from 1, and the null pointer turns off the check for undefined
    // pixels.
    if (fits_read_img(file, TUSHORT, 1, static_cast<LONGLONG>(pixels.size()), nullptr, pixels.data(), &nulls,
                      &status) == 0) {
      // The first FITS axis runs fastest, so size[0] is the width and size[1] the number of rows.
      r = {static_cast<uint32_t>(size[0]), static_cast<uint32_t>(size[1]), std::move(pixels)};
    }
  }
  // A status of its own, so that an error from reading is not carried into the close.
  int closing = 0;
  fits_close_file(file, &closing);
  return r;
}

// Like ReadFits, gives an empty result for a file it cannot open, an unexpected layout or a row
// that fails to read.
ReadBack ReadTiff(const std::string& path) {
  ReadBack r;
  // This setting holds for the whole process, so libtiff warnings stay off for later calls too;
  // errors are still reported.
  TIFFSetWarningHandler(nullptr);
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) return r;
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bits = 0;
  // The samples tag may be absent from a file, in which case the Defaulted call gives 1. The other
  // fields stay 0 when absent, and bits of 0 is turned down below.
  uint16_t samples = 1;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  // TIFFReadScanline writes a full scanline whatever room it is given. Requiring exactly two bytes
  // a pixel, 74 for a width of 37, keeps each row inside its part of the vector.
  if (bits == 16 && samples == 1 && TIFFScanlineSize(tiff) == static_cast<tmsize_t>(width) * 2) {
    std::vector<uint16_t> pixels(size_t{width} * height);
    bool ok = true;
    // Ends at the first row that fails, and the partly filled pixels are then dropped.
    for (uint32_t y = 0; y < height && ok; ++y) ok = TIFFReadScanline(tiff, pixels.data() + size_t{y} * width, y) == 1;
    if (ok) r = {width, height, std::move(pixels)};
  }
  TIFFClose(tiff);
  return r;
}
#endif

// Appends in place, as the first test does for its name: Named("_f", 16) gives "_f16".
std::string Named(const char* what, uint32_t value) {
  std::string name = what;
  name += std::to_string(value);
  return name;
}

// Every VQ model and every format HDR 2 takes: a frame saved as received
// and read back gives the live road's images, the merged one included (the
// pair one after the other, or without HDR the image), and the converted
// files hold them at their own sizes. 8-bit frames give the live pixels as
// 16-bit words, the form of every unpacked file.
TEST_F(VqCameraTest, HdrFrameFilesKeepBothImages) {
  // Takes the place of the fixture's own cameras. The index model below picks both the camera to
  // open and the simulator that tells its pixels, so the two must keep the same order.
  Load("vq:imx183:SB1,module=11;vq:imx420:SB2,module=22;vq:imx428:SB3,module=33");
  ASSERT_EQ(m_cameras.size(), 3u);
  kvrx::test::TempDir dir;
  const uint64_t pixels = uint64_t{kWidth} * kHeight;
  for (size_t model = 0; model < m_cameras.size(); ++model) {
    const kvrx_handle_t h = Open(model);
    ASSERT_GE(h, 0);
    ASSERT_EQ(KVRXFrame_SetImageArea(h, 6, 3, kWidth, kHeight), 0);
    for (const KVRXHDR hdr : {KVRX_HDR_ON, KVRX_HDR_OFF}) {
      ASSERT_EQ(KVRXSensor_SetHDREnable(h, hdr), 0);
      const bool pair = hdr == KVRX_HDR_ON;
      // 1554 words for a pair, 777 for a single image.
      const uint64_t mergedPixels = pair ? 2 * pixels : pixels;
      for (const uint32_t format : {0u, 5u, 16u, 22u}) {
        // Model, HDR setting and format all go into the name, because every file of the test lands
        // in one folder and would otherwise overwrite another.
        const std::string name = Named("m", static_cast<uint32_t>(model)) + Named("_hdr", hdr) + Named("_f", format);
        SCOPED_TRACE(name);
        ASSERT_EQ(KVRXFrame_SetPixelFormat(h, static_cast<KVRX_PIXEL_FORMAT>(format), 0), 0);
        // Depends on HDR as well as on the format: a 12-bit pair takes 1554 * 12 / 8 = 2331 pixel
        // bytes, twice what one image needs.
        const int size = KVRXFrame_ComputeFrameSize(h);
        ASSERT_GT(size, 0);
        ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
        std::vector<uint8_t> frame(static_cast<size_t>(size));
        uint32_t length = static_cast<uint32_t>(size);
        unpacked_images_t live{};
        live.bMergedImageRequest = true;
        ASSERT_GE(KVRXFrame_GetVideoFrameUnpacked(h, frame.data(), &length, 5000, &live, nullptr), 0);
        ASSERT_EQ(KVRXFrame_CaptureAbort(h), 0);
        ASSERT_EQ(live.ulMergedImagePixels, mergedPixels);
        std::vector<uint16_t> merged(mergedPixels);
        for (uint64_t i = 0; i < mergedPixels; ++i) {
          merged[i] = format == 0 ? reinterpret_cast<const uint8_t*>(live.pMergedImage)[i] : live.pMergedImage[i];
        }
        KVRXFrame_FreeUnpackedBuffers(&live);
        // The simulator's own pixels, so that a wrong live road is not copied.
        CMetaData record;
        ASSERT_EQ(record.ParseBuffer(frame.data(), length), 0);
        for (uint32_t image = 0; image < (pair ? 2u : 1u); ++image) {
          for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
              // The second image starts at index 777, right after the last pixel of the first.
              ASSERT_EQ(merged[image * pixels + y * kWidth + x],
                        m_cameras[model]->PixelValue(record.FrameNumber, image, x, y))
                  << image << ":" << x << "," << y;
            }
          }
        }
        const std::vector<uint16_t> low(merged.begin(), merged.begin() + static_cast<ptrdiff_t>(pixels));
        // Without HDR both ends are merged.end(), which gives an empty vector.
        const std::vector<uint16_t> high(pair ? merged.begin() + static_cast<ptrdiff_t>(pixels) : merged.end(),
                                         merged.end());

        const auto raw = dir / (name + ".raw");
        { std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()), length); }
        const std::wstring wraw = kvrx::Utf8ToWide(raw.string());
        unpacked_images_t all{};
        // All three images from one call. Their pointers are left null, so the buffers come from
        // the library and go back to it through the free below.
        all.bLowImageRequest = all.bHighImageRequest = all.bMergedImageRequest = true;
        ASSERT_EQ(KVRXFrame_UnpackFile(wraw.c_str(), &all, nullptr), 0);
        ASSERT_EQ(all.ulLowImagePixels, pixels);
        EXPECT_TRUE(std::equal(low.begin(), low.end(), all.pLowImage));
        if (pair) {
          ASSERT_EQ(all.ulHighImagePixels, pixels);
          EXPECT_TRUE(std::equal(high.begin(), high.end(), all.pHighImage));
        }
        ASSERT_EQ(all.ulMergedImagePixels, mergedPixels);
        EXPECT_TRUE(std::equal(merged.begin(), merged.end(), all.pMergedImage));
        KVRXFrame_FreeUnpackedBuffers(&all);

        // The merged image alone, in a buffer of the caller's: exactly its
        // size is enough, a pixel less is refused.
        std::vector<uint16_t> given(mergedPixels, 0xBEEF);
        for (const uint64_t room : {mergedPixels, mergedPixels - 1}) {
          unpacked_images_t mergedOnly{};
          mergedOnly.bMergedImageRequest = true;
          mergedOnly.pMergedImage = given.data();
          // The room is told in bytes: 3108 for a pair of 1554 pixels, and 3106 for the buffer
          // that is a pixel short. The memory belongs to the vector given, so this request is not
          // passed to KVRXFrame_FreeUnpackedBuffers.
          mergedOnly.ulMergedBufferSize = room * 2;
          if (room == mergedPixels) {
            ASSERT_EQ(KVRXFrame_UnpackFile(wraw.c_str(), &mergedOnly, nullptr), 0);
            EXPECT_EQ(mergedOnly.ulMergedImagePixels, mergedPixels);
            EXPECT_EQ(given, merged);
          } else {
            EXPECT_EQ(KVRXFrame_UnpackFile(wraw.c_str(), &mergedOnly, nullptr), -1);
          }
        }

        for (const uint32_t type : {1u, 2u}) {
          conversion_request_t request{};
          request.uiConversionType = type;
          const std::wstring out = kvrx::Utf8ToWide((dir / name).string());
          ASSERT_GE(KVRXFrame_ConvertFile(wraw.c_str(), &request, out.c_str()), 0) << "type " << type;
        }
#ifdef KVRX_HAVE_IMAGE_READERS
        // One expected output of a conversion: what is added to the path stem, the pixels it must
        // hold and its height. The image pointers refer to the vectors of this pass.
        struct Written {
          const char* suffix;
          const std::vector<uint16_t>* image;
          uint32_t rows;
        };
        // A pair is converted to three files per type, the merged one a single image of 42 rows
        // with the second image below the first. A single image keeps the plain name.
        const std::vector<Written> files = pair ? std::vector<Written>{{"_LOW", &low, kHeight},
                                                                       {"_HIGH", &high, kHeight},
                                                                       {"_MERGED", &merged, 2 * kHeight}}
                                                : std::vector<Written>{{"", &low, kHeight}};
        for (const Written& w : files) {
          const std::string base = (dir / name).string() + w.suffix;
          for (const ReadBack& r : {ReadFits(base + ".fit"), ReadTiff(base + ".tiff")}) {
            EXPECT_EQ(r.width, kWidth) << base;
            EXPECT_EQ(r.height, w.rows) << base;
            // Vector equality compares the lengths too, so an empty result from a failed read
            // cannot pass.
            EXPECT_TRUE(r.pixels == *w.image) << base;
          }
        }
#endif
      }
    }
    Close(h);
  }
#ifndef KVRX_HAVE_IMAGE_READERS
  // Comes last, so everything but the read-back has been checked by the time the test is reported
  // as skipped.
  GTEST_SKIP() << "cfitsio or libtiff is not installed: the converted files were not read back";
#endif
}

// A streamed HDR-2 frame, as the stream writes it to disk, unpacks to the
// pixels the camera sent, its merged image the pair one after the other.
TEST_F(VqCameraTest, StreamedHdrFrameFileUnpacksToBothImagesSent) {
  const kvrx_handle_t h = Open(0);
  ASSERT_GE(h, 0);
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 6, 3, kWidth, kHeight), 0);
  ASSERT_EQ(KVRXSensor_SetHDREnable(h, KVRX_HDR_ON), 0);
  ASSERT_EQ(KVRXFrame_SetPixelFormat(h, static_cast<KVRX_PIXEL_FORMAT>(16), 0), 0);
  const int size = KVRXFrame_ComputeFrameSize(h);
  ASSERT_GT(size, 0);
  kvrx::test::TempDir dir;
  const std::wstring root = kvrx::Utf8ToWide(dir.Path().string());
  ASSERT_EQ(KVRXFrame_StreamInitialize(h, static_cast<uint32_t>(size), root.c_str(), L"hdr"), 0);
  ASSERT_EQ(KVRXFrame_StreamStart(h, 1, 0), 0);
  kvrx_stream_stats_t stats{};
  EXPECT_TRUE(kvrx::test::Eventually("the frame on disk", [&] {
    // Also ends the wait when the statistics cannot be had or the stream reports an error, instead
    // of sitting out the whole time. The count asserted after the stop then tells success from
    // failure.
    return KVRXFrame_StreamGetStatistics(h, &stats) < 0 || stats.uiDiskFramesWritten >= 1 || stats.iStatus < 0;
  }));
  // Stopped and taken down before the file is looked for. The stats checked next are those of the
  // last poll, not new ones.
  KVRXFrame_StreamStop(h);
  KVRXFrame_StreamDeinitialize(h);
  ASSERT_EQ(stats.uiDiskFramesWritten, 1u);
  std::filesystem::path streamed;
  // Searches all folders under the root, so the test does not depend on how the stream names its
  // folders and files.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path())) {
    if (entry.is_regular_file()) streamed = entry.path();
  }
  ASSERT_FALSE(streamed.empty());
  const std::string bytes = kvrx::test::ReadFile(streamed);
  CMetaData record;
  ASSERT_EQ(record.ParseBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size())), 0);
  // Without this a frame taken with HDR off would only show up later, as wrong image counts.
  ASSERT_TRUE(record.HDRMode);

  unpacked_images_t images{};
  images.bLowImageRequest = images.bHighImageRequest = images.bMergedImageRequest = true;
  ASSERT_EQ(KVRXFrame_UnpackFile(kvrx::Utf8ToWide(streamed.string()).c_str(), &images, nullptr), 0);
  const uint64_t pixels = uint64_t{kWidth} * kHeight;
  ASSERT_EQ(images.ulLowImagePixels, pixels);
  ASSERT_EQ(images.ulHighImagePixels, pixels);
  // The three counts are checked before the loop because it indexes all the buffers without
  // further bounds, the merged one up to 1553.
  ASSERT_EQ(images.ulMergedImagePixels, 2 * pixels);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      const uint64_t at = uint64_t{y} * kWidth + x;
      const uint16_t low = m_cameras[0]->PixelValue(record.FrameNumber, 0, x, y);
      const uint16_t high = m_cameras[0]->PixelValue(record.FrameNumber, 1, x, y);
      ASSERT_EQ(images.pLowImage[at], low) << x << "," << y;
      ASSERT_EQ(images.pHighImage[at], high) << x << "," << y;
      ASSERT_EQ(images.pMergedImage[at], low) << x << "," << y;
      // The pair lies one image after the other, not interleaved: pixel (0, 0) of the second image
      // is at index 777.
      ASSERT_EQ(images.pMergedImage[pixels + at], high) << x << "," << y;
    }
  }
  KVRXFrame_FreeUnpackedBuffers(&images);
}

}  // namespace
