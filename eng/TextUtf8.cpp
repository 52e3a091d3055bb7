/*
 * Converts between wide text and UTF-8 one code point at a time, with no state between calls. The
 * two directions treat bad input differently: encoding puts U+FFFD in its place, while decoding
 * passes the byte through as a character. A stray byte 0xE9 therefore decodes to U+00E9 and
 * encodes again as C3 A9, not as the original byte.
 */
#include "TextUtf8.h"

namespace qelt {

std::string WideToUtf8(const wchar_t* pText, size_t uiMaxChars) {
  std::string out;
  if (pText == nullptr) return out;
  for (size_t i = 0; i < uiMaxChars && pText[i] != L'\0'; ++i) {
    auto c = static_cast<uint32_t>(pText[i]);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // For example, 0x20AC gives E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

size_t Utf8ToWide(std::string_view text, wchar_t* pOut, size_t uiCount) {
  if (pOut == nullptr || uiCount == 0) return 0;
  size_t n = 0;
  size_t i = 0;
  // One place is kept for the terminator; with uiCount 1 only the terminator is written.
  while (i < text.size() && n + 1 < uiCount) {
    const auto b = static_cast<uint8_t>(text[i]);
    uint32_t c = b;
    size_t extra = 0;
    if (b >= 0xF0 && b < 0xF5) {
      c = b & 0x07u, extra = 3;
    } else if (b >= 0xE0 && b < 0xF0) {
      c = b & 0x0Fu, extra = 2;
    } else if (b >= 0xC2 && b < 0xE0) {
      c = b & 0x1Fu, extra = 1;
    }
    bool valid = extra > 0;
    for (size_t k = 1; valid && k <= extra; ++k) {
      if (i + k >= text.size() || (static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) {
        valid = false;
      } else {
        c = (c << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3Fu);
      }
    }
    if (valid) {
      i += extra + 1;
    } else {
      // Drops the bits gathered so far and steps one byte, so a cut-off E2 82 at the end gives two
      // characters, 0xE2 and 0x82. ASCII bytes take this path too.
      c = b;
      ++i;
    }
    pOut[n++] = static_cast<wchar_t>(c);
  }
  pOut[n] = L'\0';
  return n;
}

}  // namespace qelt
