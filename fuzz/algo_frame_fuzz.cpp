// Drives the image facade with arbitrary frames in memory, as a camera's
// facade gets them: the unpack and merge with gain-ratio frames sized from
// the record (any region start row), the output block and the statistics,
// then the meta-data text of the same bytes. The first byte chooses the
// requests; the rest is the frame.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "CAlgo.h"
#include "MetaData.h"
#include "UnpackedBuffers.h"
#include "kavrixcore.h"

namespace {

// Keeps single runs quick: the layouts are the same at any size.
constexpr uint64_t kMaxFuzzPixels = uint64_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const uint8_t* frame = data + 1;
  const size_t length = size - 1;

  CMetaData record;
  record.SetDefaults(false);
  if (record.ParseBuffer(frame, static_cast<uint32_t>(length)) == 0) {
    uint64_t pixels = 0;
    if (record.GetFramePixelCount(&pixels) != 0 || pixels > kMaxFuzzPixels) return 0;
    uint32_t w = 0;
    uint32_t h = 0;
    if (record.GetFrameSize(&w, &h) == 0 && uint64_t{w} * h > kMaxFuzzPixels) return 0;
  }

  static CAlgo algo;
  static bool initialised = false;
  if (!initialised) {
    algo.Initialize({0x01004040, false}, nullptr);
    initialised = true;
  }
  unpacked_images_t images{};
  images.bMetaDataRequest = (flags & 1) != 0;
  images.bLowImageRequest = (flags & 2) != 0;
  images.bHighImageRequest = (flags & 4) != 0;
  images.bMergedImageRequest = (flags & 8) != 0;
  unpacked_stats_t stats{};
  stats.LowImageStats.bRequest = (flags & 16) != 0;
  stats.MergedImageStats.bRequest = (flags & 32) != 0;
  algo.MergeImage(frame, length, &images, (flags & 64) != 0 ? &stats : nullptr);
  kvrx::FreeUnpackedImages(&images);
  kvrx::FreeUnpackedStatistics(&stats);

  std::vector<wchar_t> text((flags & 128) != 0 ? 64 : 16384);
  algo.MetaDataToStringBin(frame, static_cast<uint32_t>(length), text.data(), static_cast<uint32_t>(text.size()));
  return 0;
}
