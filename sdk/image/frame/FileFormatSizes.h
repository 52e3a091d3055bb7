// Sizes of the image file formats, for the writers and for the code that
// reserves room around merged pixels: one place for each number.
#pragma once

#include <cstdint>

namespace kvrx {

// TIFF: the fixed header area before the frame's meta-data block.
inline constexpr uint32_t kTiffHeaderArea = 656;

// FITS: the header (two blocks), the block every part is padded to, one card.
inline constexpr uint32_t kFitsBlockSize = 2880;
inline constexpr uint32_t kFitsHeaderSize = 2 * kFitsBlockSize;
inline constexpr uint32_t kFitsCardSize = 80;

}  // namespace kvrx
