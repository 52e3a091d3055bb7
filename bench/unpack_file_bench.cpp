// KVRXFrame_UnpackFile of frame files as a user runs it, one call per frame
// into the caller's image, against what any unpack of the file must do: read
// the file's bytes (open, read, close, into a buffer kept from call to call)
// and unpack them through a frame object kept from call to call, in the same
// run, the two timed in turn. The difference is what a call costs beyond
// that work. A small binned CCD4320
// frame shows the fixed cost of a call; a full CCD230-84 frame the cost that
// grows with the pixels. The files go to $TMPDIR (else /tmp), so they are
// read from the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSmoke.h"
#include "BestTimes.h"
#include "Frame.h"
#include "MetaData.h"
#include "ScratchDir.h"
#include "kavrixcore.h"

namespace {

namespace fs = std::filesystem;

struct BenchFile {
  fs::path path;
  uint64_t pixels = 0;  // of the unpacked image
};

// An Umbral frame of all four quadrants, binned by the camera: big-endian
// words of a smooth scene with some noise.
BenchFile MakeFile(const fs::path& dir, const char* model, uint32_t side, uint32_t bin) {
  CMetaData record;
  record.SetDefaults(false);
  record.SetVersion(4);
  record.SetCameraModel(model, static_cast<uint32_t>(std::strlen(model)));
  record.SetImageArea(0, 0, static_cast<int>(side / 2), static_cast<int>(side / 2));
  record.SetPixelBitDepth(16);
  record.HorizontalBinning = record.VerticalBinning = bin;
  record.SensorReadQuadrantUL = record.SensorReadQuadrantUR = true;
  record.SensorReadQuadrantLL = record.SensorReadQuadrantLR = true;
  record.ControlBlock2 = 0x3C;
  std::vector<uint8_t> bytes(CMetaData::ENCODED_LENGTH, 0);
  record.Encode(bytes.data(), CMetaData::ENCODED_LENGTH);
  BenchFile f;
  f.pixels = uint64_t{side / bin} * (side / bin);
  uint32_t noise = 12345;
  for (uint64_t i = 0; i < f.pixels; ++i) {
    noise = noise * 1103515245u + 12345u;
    const auto v = static_cast<uint16_t>(1000 + (i % (side / bin)) * 3 + ((noise >> 16) & 0xFF));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
    bytes.push_back(static_cast<uint8_t>(v));
  }
  f.path = dir / (std::string(model + 7) + "_" + std::to_string(bin) + ".raw");
  if (std::FILE* out = std::fopen(f.path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  return f;
}

struct BenchFiles {
  kvrxbench::ScratchDir dir{"kvrx_unpack_file_bench"};
  // 512 x 512 binned pixels (0.5 MB); the full frame shrinks in the short form.
  BenchFile small = MakeFile(dir.Path(), "Umbral CCD4320", 2048, 4);
  BenchFile large = MakeFile(dir.Path(), "Umbral CCD230-84", kvrxbench::Smoke() ? 1024 : 4096, 1);
};

BenchFiles& Files() {
  static BenchFiles files;
  return files;
}

// What any unpack of the file must do, with a buffer and a frame object kept
// from call to call.
class ReadAndUnpack {
 public:
  explicit ReadAndUnpack(const BenchFile& f) : m_File(f), m_Buffer(fs::file_size(f.path)) {}
  bool operator()(unpacked_images_t& request) {
    const int fd = open(m_File.path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd < 0 ? -1 : read(fd, m_Buffer.data(), m_Buffer.size());
    if (fd >= 0) close(fd);
    CMetaData record;
    record.SetDefaults(false);
    if (got != static_cast<ssize_t>(m_Buffer.size()) ||
        record.ParseBuffer(m_Buffer.data(), CMetaData::ENCODED_LENGTH) != 0) {
      return false;
    }
    if (!m_pFrame) m_pFrame.reset(IFrame::CreateFromMetaData(record));
    return m_pFrame && m_pFrame->Initialize(record, m_Buffer.data(), m_Buffer.size(), nullptr) == 0 &&
           m_pFrame->UnpackAndMerge(&request) == 0;
  }

 private:
  const BenchFile& m_File;
  std::vector<uint8_t> m_Buffer;
  std::unique_ptr<IFrame> m_pFrame;
};

std::map<std::string, double> g_Ratios;

// Each iteration reads and unpacks the file (the reference), then unpacks it
// through the call; the time reported is the call's.
void UnpackFile(benchmark::State& state, const BenchFile& (*which)(), const char* name) {
  const BenchFile& f = which();
  const std::wstring path = f.path.wstring();
  std::vector<uint16_t> image(f.pixels, 1);
  ReadAndUnpack reference(f);
  kvrxbench::Interleaved turns;
  auto request = [&] {
    unpacked_images_t r{};
    r.bLowImageRequest = true;
    r.pLowImage = image.data();
    r.ulLowBufferSize = f.pixels * 2;
    return r;
  };
  for (auto _ : state) {
    bool ok = true;
    turns.Turn(
        state,
        [&] {
          unpacked_images_t r = request();
          ok = reference(r) && r.ulLowImagePixels == f.pixels;
          benchmark::ClobberMemory();
        },
        [&] {
          unpacked_images_t r = request();
          ok = ok && KVRXFrame_UnpackFile(path.c_str(), &r, nullptr) == 0 && r.ulLowImagePixels == f.pixels;
          benchmark::ClobberMemory();
        });
    if (!ok) {
      state.SkipWithError("unpack failed");
      break;
    }
  }
  g_Ratios[name] = turns.Ratio();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * f.pixels));
}

const BenchFile& Small() { return Files().small; }
const BenchFile& Large() { return Files().large; }

BENCHMARK_CAPTURE(UnpackFile, CCD4320_4x4, Small, "unpack_file_CCD4320_4x4")
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(UnpackFile, CCD230_84, Large, "unpack_file_CCD230_84")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// After the table: each call's speed against reading its file and unpacking
// it (1.0 = as fast), both timed in turn, from the last run of each.
class RatioReporter : public kvrxbench::BestTimeReporter {
 public:
  void Finalize() override {
    BestTimeReporter::Finalize();
    for (const auto& [name, ratio] : g_Ratios) {
      kvrxbench::PrintRatio(name.c_str(), ratio, ">=0.60",
                            "read_of_the_file_and_unpack_from_memory_with_a_kept_frame_object_in_turn");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return kvrxbench::RunBenchmarks(argc, argv, reporter);
}
