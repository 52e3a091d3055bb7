// The whole image path of one full GSENSE4040 HDR frame file as a user runs
// it, KVRXFrame_ConvertFile to FITS (unpack, gain-ratio frames, merge, three
// files), against its parts measured alone: the unpack and merge of the same
// file through KVRXFrame_UnpackFile, and the FITS writes of the three images
// it gives through the library's writer. The files go to $TMPDIR (else /tmp),
// so the writes end in the page cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BestTimes.h"
#include "FitsInterface.h"
#include "MetaData.h"
#include "ScratchDir.h"
#include "kavrixcore.h"
#include "kvrxsim/PixelPacker.h"

namespace {

namespace fs = std::filesystem;
constexpr uint32_t kSide = 4096;

struct BenchFiles {
  kvrxbench::ScratchDir scratch{"kvrx_convert_bench"};
  fs::path dir = scratch.Path();
  fs::path raw = dir / "frame.raw";
  BenchFiles() {
    kvrxsim::PixelGeometry g;
    g.sensor = kvrxsim::PixelSensor::GSense4040;
    g.imageWidth = kSide;
    g.imageHeight = kSide;
    g.dataBitDepth = 12;
    g.hdr = true;
    CMetaData record;
    record.SetDefaults(false);
    record.SetVersion(4);
    record.SetCameraModel("TALVIK ZT4040", 13);
    record.SetImageArea(0, 0, kSide, kSide);
    record.SetPixelBitDepth(12);
    record.SetHDRMode(true);
    record.LDRGain = 25;
    record.HDRGain = 62;
    std::vector<uint8_t> bytes(CMetaData::ENCODED_LENGTH, 0);
    record.Encode(bytes.data(), CMetaData::ENCODED_LENGTH);
    // A smooth scene with noise across the merge threshold.
    const auto pixels = kvrxsim::PackPixels(g, [](uint32_t x, uint32_t y, uint32_t gain) {
      return static_cast<uint16_t>(((x + y) * (gain ? 3 : 1) + (kvrxsim::TestPattern(x, y, gain, 0) & 0x3F)) & 0x0FFF);
    });
    bytes.insert(bytes.end(), pixels.begin(), pixels.end());
    std::FILE* f = std::fopen(raw.c_str(), "wb");
    if (f != nullptr) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
  }
};

BenchFiles& Files() {
  static BenchFiles files;
  return files;
}

unpacked_images_t Request() {
  unpacked_images_t images{};
  images.bMetaDataRequest = images.bLowImageRequest = images.bHighImageRequest = images.bMergedImageRequest = true;
  return images;
}

void ConvertToFits(benchmark::State& state) {
  BenchFiles& files = Files();
  const std::wstring in = files.raw.wstring();
  const std::wstring out = (files.dir / "converted").wstring();
  const conversion_request_t request{2, nullptr, nullptr};
  for (auto _ : state) {
    if (KVRXFrame_ConvertFile(in.c_str(), &request, out.c_str()) != 0) {
      state.SkipWithError("conversion failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void UnpackAndMerge(benchmark::State& state) {
  const std::wstring in = Files().raw.wstring();
  for (auto _ : state) {
    unpacked_images_t images = Request();
    const int result = KVRXFrame_UnpackFile(in.c_str(), &images, nullptr);
    KVRXFrame_FreeUnpackedBuffers(&images);
    if (result != 0) {
      state.SkipWithError("unpack failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void WriteThreeFits(benchmark::State& state) {
  BenchFiles& files = Files();
  unpacked_images_t images = Request();
  if (KVRXFrame_UnpackFile(files.raw.wstring().c_str(), &images, nullptr) != 0) {
    state.SkipWithError("unpack failed");
    return;
  }
  CMetaData record;
  record.SetDefaults(false);
  record.ParseBuffer(images.pMetaData, images.uiMetaDataSize);
  CFitsInterface fits;
  const uint16_t* planes[] = {images.pLowImage, images.pHighImage, images.pMergedImage};
  const char* names[] = {"parts_LOW.fit", "parts_HIGH.fit", "parts_MERGED.fit"};
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      if (fits.CreateImageFile((files.dir / names[i]).string(), planes[i], record) != 0) {
        state.SkipWithError("write failed");
        break;
      }
    }
  }
  KVRXFrame_FreeUnpackedBuffers(&images);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(ConvertToFits)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(UnpackAndMerge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WriteThreeFits)->Unit(benchmark::kMillisecond)->UseRealTime();

// After the table: the conversion's time against the sum of its parts' (goal:
// at most 1.0), from the best of the repetitions of each.
class RatioReporter : public kvrxbench::BestTimeReporter {
 public:
  void Finalize() override {
    BestTimeReporter::Finalize();
    const double convert = Time("ConvertToFits/real_time");
    const double parts = Time("UnpackAndMerge/real_time") + Time("WriteThreeFits/real_time");
    if (convert <= 0 || parts <= 0) return;
    kvrxbench::PrintRatio("convert_file_time", convert / parts, "<=1.00",
                          "unpack_file_and_three_fits_writes_measured_alone");
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return kvrxbench::RunBenchmarks(argc, argv, reporter);
}
