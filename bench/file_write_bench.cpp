// Writing a full GSENSE4040 frame (4096 x 4096, 16-bit) as a FITS file and as
// a TIFF file, against the reference libraries (cfitsio, libtiff) writing the
// same image into the same folder in the same run. The folder is
// $KVRX_BENCH_DIR when set, else a fresh one under the temporary folder.
#include <benchmark/benchmark.h>
#include <fitsio.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "BestTimes.h"
#include "FitsInterface.h"
#include "MetaData.h"
#include "TiffMaker.h"

namespace {

// Times four file writers on one shared in-memory image, so both formats and both sides of each
// comparison handle the same pixels. Image and folder are built once on first use, and each
// benchmark fetches them before its loop, which keeps that setup out of the measured time. Every
// iteration writes a whole file to the same path, and the first failure ends that benchmark. The
// reporter then pairs the results by benchmark name, and main removes the temporary folder only
// after the reporter has printed its path.
constexpr uint32_t kSide = 4096;

struct BenchImage {
  CMetaData record;
  std::vector<uint16_t> pixels;
};

const BenchImage& Image() {
  static const BenchImage image = [] {
    BenchImage b;
    b.record.SetDefaults(true);  // a GSENSE4040 record of 4096 x 4096
    b.record.SetVersion(4);
    b.record.SetPixelOrderedImage(true);
    b.record.HorizontalPixelSize = b.record.VerticalPixelSize = 90;
    b.pixels.resize(uint64_t{kSide} * kSide);
    for (uint64_t i = 0; i < b.pixels.size(); ++i) {
      // Keeps bits 16 to 31 of the 64-bit product, giving a repeatable, noise-like pattern without
      // a random generator: pixel 0 is 0, pixel 1 is 40503, and pixel 2 is 15470 once the cast has
      // dropped the higher bits.
      b.pixels[i] = static_cast<uint16_t>((i * 2654435761u) >> 16);
    }
    return b;
  }();
  return image;
}

const std::filesystem::path& Folder() {
  static const std::filesystem::path folder = [] {
    const char* env = std::getenv("KVRX_BENCH_DIR");
    // An empty variable counts as unset here. The process id keeps runs that overlap in time out
    // of each other's folder.
    std::filesystem::path p = env != nullptr && *env != '\0' ? std::filesystem::path(env)
                                                             : std::filesystem::temp_directory_path() /
                                                                   ("kvrx-file-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  return folder;
}

std::string PathOf(const char* name) { return (Folder() / name).string(); }

// Two bytes a pixel: 4096 x 4096 x 2 = 33554432. Headers are not counted, so the reported
// throughput covers pixel data only.
constexpr int64_t kImageBytes = int64_t{kSide} * kSide * 2;

void FitsKavrix(benchmark::State& state) {
  const BenchImage& b = Image();
  CFitsInterface fits;
  const std::string path = PathOf("kavrix.fits");
  for (auto _ : state) {
    if (fits.CreateImageFile(path, b.pixels.data(), b.record) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}

void FitsReference(benchmark::State& state) {
  const BenchImage& b = Image();
  // A leading '!' lets cfitsio replace the file, as the project's writer does.
  std::string path(1, '!');
  path += PathOf("cfitsio.fits");
  long axes[2] = {kSide, kSide};
  for (auto _ : state) {
    fitsfile* f = nullptr;
    // Starts at zero for every file, because cfitsio calls do nothing useful once status holds an
    // error. That also lets the single check after the close cover the whole sequence.
    int status = 0;
    fits_create_file(&f, path.c_str(), &status);
    fits_create_img(f, USHORT_IMG, 2, axes, &status);
    fits_write_img(f, TUSHORT, 1, static_cast<LONGLONG>(b.pixels.size()), const_cast<uint16_t*>(b.pixels.data()),
                   &status);
    fits_close_file(f, &status);
    if (status != 0) {
      state.SkipWithError("cfitsio failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}

void TiffKavrix(benchmark::State& state) {
  // A private copy, made before timing starts, gives the writer non-const pixels and a non-const
  // record while the shared image stays unchanged.
  BenchImage b = Image();
  CTiffMaker tiff;
  const std::string path = PathOf("kavrix.tif");
  for (auto _ : state) {
    if (tiff.WriteFile(path, b.pixels.data(), b.record) < 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}

void TiffReference(benchmark::State& state) {
  const BenchImage& b = Image();
  const std::string path = PathOf("libtiff.tif");
  for (auto _ : state) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (t == nullptr) {
      state.SkipWithError("libtiff open failed");
      break;
    }
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kSide);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kSide);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    // One strip holds all the rows, so the single write of strip 0 below delivers the whole image.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kSide);
    // 100000 / 90 is about 1111.1 pixels per centimetre, a pitch of 9 micrometres; the 90 matches
    // the pixel size set in the record.
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 100000.0 / 90);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 100000.0 / 90);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
    const bool ok = TIFFWriteEncodedStrip(t, 0, const_cast<uint16_t*>(b.pixels.data()), kImageBytes) == kImageBytes;
    // Closes before the result is checked, so the handle is released on failure too. The close
    // also writes the TIFF directory, so it belongs in the measured time.
    TIFFClose(t);
    if (!ok) {
      state.SkipWithError("libtiff write failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}

// UseRealTime measures wall-clock time and appends "/real_time" to the benchmark's name. The
// reporter looks results up by that full name, so the two must change together.
BENCHMARK(FitsReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FitsKavrix)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TiffReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TiffKavrix)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints, after the usual table, each writer's time as a ratio to the
// reference library's for the same format in this run (goal: <= 1.0), from the
// best of the repetitions (--benchmark_repetitions) of each.
class RatioReporter : public kvrxbench::BestTimeReporter {
 public:
  void Finalize() override {
    BestTimeReporter::Finalize();
    std::printf("\nTime against the reference writer of the same format (goal: <= 1.00), folder %s\n",
                Folder().c_str());
    for (const char* format : {"Fits", "Tiff"}) {
      const double ours = Time(std::string(format) + "Kavrix/real_time");
      const double ref = Time(std::string(format) + "Reference/real_time");
      // A format lacking a positive time for either writer is left out, which also avoids dividing
      // by zero.
      if (ours <= 0 || ref <= 0) continue;
      // Times are in seconds, hence the factor 1e3. For example, 30 ms against a reference of 40
      // ms gives 0.75, which meets the goal.
      std::printf("  %s: kavrixcore %.2f ms, reference %.2f ms, ratio %.2f\n", format, ours * 1e3, ref * 1e3,
                  ours / ref);
      kvrxbench::PrintRatio(
          (std::string("write_time_") + format).c_str(), ours / ref, "<=1.00",
          std::string(format) == "Fits" ? "cfitsio_write_of_the_same_image" : "libtiff_write_of_the_same_image");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  const int result = kvrxbench::RunBenchmarks(argc, argv, reporter);
  if (std::getenv("KVRX_BENCH_DIR") == nullptr) {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, so cleanup cannot change
    // the benchmark's exit code.
    std::filesystem::remove_all(Folder(), ec);
  }
  return result;
}
