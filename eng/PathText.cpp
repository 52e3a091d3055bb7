/*
 * Widens a path into one character per byte plus a terminator, then trims the unused tail.
 */
#include "PathText.h"

#include <cwchar>

#include "TextConv.h"

namespace qelt {

std::wstring PathForDisplay(const std::string& path) {
  std::wstring out(path.size() + 1, L'\0');
  kvrx::Utf8ToWide(path, out.data(), out.size());
  out.resize(std::wcslen(out.c_str()));
  return out;
}

}  // namespace qelt
