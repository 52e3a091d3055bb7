// The library's version: reported by the API, written into the log and into
// the meta-data blocks the library encodes.
#pragma once

namespace kvrx {
inline constexpr int kLibraryVersionMajor = 2;
inline constexpr int kLibraryVersionMinor = 0;
inline constexpr int kLibraryVersionPatch = 8;
}  // namespace kvrx
