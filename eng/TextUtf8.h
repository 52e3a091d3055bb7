// Wide texts at the library's edges: paths go to the file system as UTF-8,
// configuration texts are 8-bit (UTF-8) in files and images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qelt {

// At most uiMaxChars characters of a wide text as UTF-8.
std::string WideToUtf8(const wchar_t* pText, size_t uiMaxChars = static_cast<size_t>(-1));
// UTF-8 bytes as wide characters into a buffer of uiCount (terminated, cut
// to uiCount - 1 characters); a byte that is not valid UTF-8 stands for itself.
size_t Utf8ToWide(std::string_view text, wchar_t* pOut, size_t uiCount);

}  // namespace qelt
