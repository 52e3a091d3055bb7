// The buffers the library hands to callers in unpacked_images_t and
// unpacked_stats_t: allocated here and released only through these helpers,
// so that every buffer goes back to the heap it came from.
#pragma once

#include <cstdint>

#include "kavrixcore.h"

namespace kvrx {

// Entries of a histogram the library allocates for a caller.
inline constexpr uint32_t kCallerHistogramEntries = 65535;

// A cleared buffer of the given bytes, or null.
void* AllocateUnpackedBuffer(uint64_t bytes);
// The same, not cleared: for images whose every byte the caller writes or
// clears itself.
void* AllocateUnclearedUnpackedBuffer(uint64_t bytes);
// Large buffers are kept for the next images (and histograms) of their size
// (a few, bounded in bytes), so that a camera's stream of frames does not
// fault in fresh pages for every image; the rest go back to the heap.
void FreeUnpackedBuffer(void* buffer);

// Releases each of the four buffers that is not null; the record keeps its
// pointers.
void FreeUnpackedBuffers(uint8_t* metaData, uint16_t* low, uint16_t* high, uint16_t* merged);
// Releases the four buffers and clears their pointers and sizes.
void FreeUnpackedImages(unpacked_images_t* images);

// A histogram of kCallerHistogramEntries doubles, or null; not cleared, since
// the statistics copied into it write every entry.
double* AllocateHistogram();
// Releases the three histograms; each pointer becomes null and its count 0.
void FreeUnpackedStatistics(unpacked_stats_t* stats);

}  // namespace kvrx
