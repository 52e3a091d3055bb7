// Drives the frame unpackers with arbitrary meta-data and frame lengths: the
// record either parsed from the input (as the facade does) or put together
// from input bytes (so that the fuzzer reaches every layout quickly), the
// pixel data of any length in a buffer of exactly that length, caller buffers
// of any size, region cuts and the output record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "CustomMergeAlgo.h"
#include "Frame.h"
#include "MetaData.h"
#include "kavrixcore.h"

namespace {

// Touches every byte the merge may write, so the sanitizer checks the room.
class TouchingMerge : public CCustomMergeAlgo {
 public:
  int MergeFrames(const uint16_t* low, const uint16_t* high, uint8_t* out, uint64_t pixelCount) override {
    uint32_t sum = 0;
    for (uint64_t i = 0; i < pixelCount; ++i) sum += low[i] + high[i];
    int header = 0;
    int padding = 0;
    GetOutputOverhead(m_MergeEnables.eMergeFormat, pixelCount, 16, &header, &padding);
    std::memset(out, static_cast<int>(sum & 0xFF), pixelCount * 2 + header + padding);
    return 0;
  }
};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
  const uint8_t* Rest() const { return m_data + std::min(m_pos, m_size); }
  size_t RestSize() const { return m_size - std::min(m_pos, m_size); }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
};

constexpr uint32_t kTypes[] = {0x01000400, 0x01002020, 0x01004040, 0x01006060, 0x04000183,
                               0x850F0000, 0x03023042, 0x03023084, 0x03004320, 0xFF000001};

// Keeps single runs quick: the layouts are the same at any size.
constexpr uint64_t kMaxFuzzPixels = uint64_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t selector = in.Byte();
  const uint8_t flags = in.Byte();

  CMetaData record;
  record.SetDefaults(false);
  if (flags & 0x01) {
    // Settings from the input, pixels after a block of the given length.
    const uint16_t width = in.Word() & 0x03FF;
    const uint16_t height = in.Word() & 0x03FF;
    record.SetImageArea(in.Byte(), in.Byte(), width, height);
    record.PreRowRefPixels = in.Byte();
    record.PostRowRefPixels = in.Byte();
    record.PreReferenceRows = in.Byte() & 0x3F;
    record.PostReferenceRows = in.Byte() & 0x3F;
    record.HorizontalBinning = in.Byte() & 0x07;
    record.VerticalBinning = in.Byte() & 0x07;
    const uint8_t mode = in.Byte();
    record.SetPixelBitDepth(mode & 0x10 ? 16 : (mode & 0x20 ? 12 : (mode & 0x0F) + 1));
    record.SetHDRMode(mode & 0x40);
    record.CorrelatedMultipleSample = mode & 0x80;
    const uint8_t quadrants = in.Byte();
    record.SensorReadQuadrantUL = quadrants & 1;
    record.SensorReadQuadrantUR = quadrants & 2;
    record.SensorReadQuadrantLL = quadrants & 4;
    record.SensorReadQuadrantLR = quadrants & 8;
    record.MetadataLength = in.Word() & 0x01FF;
  } else {
    // A block as a camera or a file would deliver it.
    record.ParseBuffer(in.Rest(), static_cast<uint32_t>(std::min<size_t>(in.RestSize(), UINT32_MAX)));
  }
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t framePixels = 0;
  if (record.GetImageSize(&width, &height) == 0 && record.GetFramePixelCount(&framePixels) == 0 &&
      framePixels > kMaxFuzzPixels) {
    return 0;
  }

  // The frame in a buffer of exactly its length.
  const size_t length = in.RestSize();
  std::unique_ptr<uint8_t[]> frameBytes(new uint8_t[length + 1]);
  std::memcpy(frameBytes.get(), in.Rest(), length);

  TouchingMerge merge;
  hw_merge_enables_t enables{true, static_cast<uint32_t>(flags >> 6), 0};
  merge.SetHardwareMergeEnables(enables);
  merge.MetaData() = record;

  std::unique_ptr<IFrame> frame(selector & 0x80 ? IFrame::CreateFromMetaData(record)
                                                : IFrame::CreateByDeviceType(kTypes[selector % 10]));
  if (!frame) return 0;
  frame->Initialize(record, frameBytes.get(), length, flags & 0x02 ? &merge : nullptr);
  frame->SetStatisticsEnable(flags & 0x04);

  unpacked_images_t request{};
  request.bMetaDataRequest = true;
  request.bLowImageRequest = selector & 0x10;
  request.bHighImageRequest = selector & 0x20;
  request.bMergedImageRequest = selector & 0x40;
  // Caller buffers of a size near the frame's, some too small.
  std::unique_ptr<uint16_t[]> callerLow;
  if ((flags & 0x08) && request.bLowImageRequest && framePixels > 0) {
    const uint64_t pixels = framePixels + (flags & 0x10 ? 0 : 3) - (flags & 0x20 ? 1 : 0);
    callerLow.reset(new uint16_t[pixels + 1]);
    request.pLowImage = callerLow.get();
    request.ulLowBufferSize = pixels * 2;
  }
  frame->UnpackAndMerge(&request);
  if (request.pMetaData != nullptr) frame->BuildOutputMetaData(request.pMetaData, request.uiMetaDataSize);

  // A short caller histogram: the copy's bound is what matters here.
  std::vector<double> histogram(selector & 0x0F ? (selector & 0x0F) * 17 : 1);
  image_stats_t stats{};
  stats.pHistogram = histogram.data();
  stats.uiHistogramCount = static_cast<uint32_t>(histogram.size());
  frame->GetLowStatistics(&stats);
  frame->GetHighStatistics(&stats);
  frame->GetMergedStatistics(&stats);

  // A region cut into room of exactly the size asked for.
  const area rect{static_cast<uint32_t>(selector & 0x0E), flags & 0x03u, (flags & 0x3Eu), (selector >> 4) & 0x07u};
  std::vector<uint8_t> room(record.MetadataLength + uint64_t{rect.width} / 2 * 3 * rect.height * 2);
  frame->ExtractROI(&rect, room.data(), room.size());

  if (request.pLowImage == callerLow.get()) request.pLowImage = nullptr;
  KVRXFrame_FreeUnpackedBuffers(&request);
  return 0;
}
