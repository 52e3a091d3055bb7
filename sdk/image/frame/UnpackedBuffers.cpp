#include "UnpackedBuffers.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kvrx {
namespace {

// Buffers from this size on get pages of their own from the C heap, which
// returns them to the system when they are freed: these are the ones kept.
constexpr uint64_t kKeptFromBytes = uint64_t{1} << 20;
// Two frames' images of the largest sensors.
constexpr size_t kKeptBuffers = 6;
constexpr uint64_t kKeptBytes = uint64_t{512} << 20;

class Recycler {
 public:
  // A kept buffer of at least bytes (and not much more), or a new one.
  void* Take(uint64_t bytes) {
    void* buffer = nullptr;
    {
      const std::lock_guard<std::mutex> lock(m_Lock);
      size_t best = m_Kept.size();
      for (size_t i = 0; i < m_Kept.size(); ++i) {
        const uint64_t size = m_Kept[i].second;
        if (size >= bytes && size - bytes <= bytes / 4 && (best == m_Kept.size() || size < m_Kept[best].second)) {
          best = i;
        }
      }
      if (best != m_Kept.size()) {
        buffer = m_Kept[best].first;
        const uint64_t size = m_Kept[best].second;
        m_uiKeptBytes -= size;
        m_Kept.erase(m_Kept.begin() + static_cast<std::ptrdiff_t>(best));
        try {
          m_HandedOut[buffer] = size;
        } catch (const std::exception&) {
          std::free(buffer);
          return nullptr;
        }
        return buffer;
      }
    }
    buffer = std::malloc(static_cast<size_t>(bytes));
    if (buffer == nullptr) return nullptr;
    try {
      const std::lock_guard<std::mutex> lock(m_Lock);
      m_HandedOut[buffer] = bytes;
    } catch (const std::exception&) {
      std::free(buffer);
      return nullptr;
    }
    return buffer;
  }

  // False when the buffer was not handed out here.
  bool Keep(void* buffer) {
    std::vector<void*> released;
    {
      const std::lock_guard<std::mutex> lock(m_Lock);
      const auto it = m_HandedOut.find(buffer);
      if (it == m_HandedOut.end()) return false;
      const uint64_t size = it->second;
      m_HandedOut.erase(it);
      try {
        m_Kept.emplace_back(buffer, size);
        m_uiKeptBytes += size;
      } catch (const std::exception&) {
        released.push_back(buffer);
      }
      // The longest kept go first.
      while (!m_Kept.empty() && (m_Kept.size() > kKeptBuffers || m_uiKeptBytes > kKeptBytes)) {
        m_uiKeptBytes -= m_Kept.front().second;
        released.push_back(m_Kept.front().first);
        m_Kept.erase(m_Kept.begin());
      }
    }
    for (void* p : released) std::free(p);
    return true;
  }

 private:
  std::mutex m_Lock;
  std::unordered_map<void*, uint64_t> m_HandedOut;  // large buffers callers hold, by size
  std::vector<std::pair<void*, uint64_t>> m_Kept;   // freed ones, the longest kept first
  uint64_t m_uiKeptBytes = 0;
};

// Never destroyed: callers may free their buffers while the process ends.
Recycler& TheRecycler() {
  static Recycler* const recycler = new Recycler;
  return *recycler;
}

}  // namespace

void* AllocateUnpackedBuffer(uint64_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX) return nullptr;
  if (bytes < kKeptFromBytes) return std::calloc(static_cast<size_t>(bytes), 1);
  void* buffer = TheRecycler().Take(bytes);
  if (buffer != nullptr) std::memset(buffer, 0, static_cast<size_t>(bytes));
  return buffer;
}

void* AllocateUnclearedUnpackedBuffer(uint64_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX) return nullptr;
  if (bytes < kKeptFromBytes) return std::malloc(static_cast<size_t>(bytes));
  return TheRecycler().Take(bytes);
}

void FreeUnpackedBuffer(void* buffer) {
  if (buffer == nullptr || TheRecycler().Keep(buffer)) return;
  std::free(buffer);
}

void FreeUnpackedBuffers(uint8_t* metaData, uint16_t* low, uint16_t* high, uint16_t* merged) {
  FreeUnpackedBuffer(metaData);
  FreeUnpackedBuffer(low);
  FreeUnpackedBuffer(high);
  FreeUnpackedBuffer(merged);
}

void FreeUnpackedImages(unpacked_images_t* images) {
  if (images == nullptr) return;
  FreeUnpackedBuffers(images->pMetaData, images->pLowImage, images->pHighImage, images->pMergedImage);
  images->pMetaData = nullptr;
  images->uiMetaDataSize = 0;
  images->pLowImage = nullptr;
  images->ulLowBufferSize = 0;
  images->pHighImage = nullptr;
  images->ulHighBufferSize = 0;
  images->pMergedImage = nullptr;
  images->ulMergedBufferSize = 0;
}

double* AllocateHistogram() { return static_cast<double*>(std::malloc(kCallerHistogramEntries * sizeof(double))); }

void FreeUnpackedStatistics(unpacked_stats_t* stats) {
  if (stats == nullptr) return;
  for (image_stats_t* block : {&stats->LowImageStats, &stats->HighImageStats, &stats->MergedImageStats}) {
    std::free(block->pHistogram);
    block->pHistogram = nullptr;
    block->uiHistogramCount = 0;
  }
}

}  // namespace kvrx
