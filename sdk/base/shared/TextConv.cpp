/*
 * Converts text between UTF-32 wide characters, UTF-8 and UTF-16LE, and rewrites Windows-style
 * wide printf formats for the C library. Going out from wide text, NextWide yields one valid
 * scalar value at a time and EncodeUtf8 or EncodeUtf16 turns it into units, so the encoders need
 * no error path. Coming in, Utf8ToWide and Utf16LeToWide check the input themselves and put U+FFFD
 * where it is malformed. The forms that fill a caller's buffer stop before a character that
 * doesn't fit instead of splitting it. ScopedCLocale is separate from the conversions: it switches
 * the calling thread's locale for its lifetime and shares one locale object across all instances.
 */
#include "TextConv.h"

#include <cwchar>

namespace kvrx {
namespace {

static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32 on this platform");

constexpr bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
// Each half carries 10 bits above the 0x10000 base: D83D, DE00 gives 0x10000 + (0x3D << 10) +
// 0x200 = 0x1F600.
constexpr char32_t JoinSurrogates(char32_t hi, char32_t lo) { return 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00); }

// Reads one code point from wide text at i (joining a surrogate pair) and
// replaces what no scalar value can be.
char32_t NextWide(std::wstring_view text, size_t& i) {
  // Needs i < text.size(). i moves on before any check, so the callers' loops advance even on bad
  // input. Going through uint32_t turns a negative wchar_t into a huge value, which the range
  // check below replaces.
  const char32_t c = static_cast<char32_t>(static_cast<uint32_t>(text[i++]));
  if (IsHighSurrogate(c) && i < text.size()) {
    const char32_t lo = static_cast<char32_t>(static_cast<uint32_t>(text[i]));
    if (IsLowSurrogate(lo)) {
      ++i;
      return JoinSurrogates(c, lo);
    }
  }
  // A high surrogate without its partner ends up here with only itself consumed, so the character
  // after it is still read on its own.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    return kReplacementChar;
  }
  return c;
}

// Encodes a scalar value as UTF-8 into out (room for 4); returns the length.
size_t EncodeUtf8(char32_t c, char* out) {
  // c must already be a valid scalar value, as NextWide returns; nothing is checked here. U+20AC
  // takes the three-byte branch and becomes E2 82 AC.
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Encodes a scalar value as UTF-16 code units; returns their count (1 or 2).
size_t EncodeUtf16(char32_t c, uint16_t* out) {
  if (c < 0x10000) {
    out[0] = static_cast<uint16_t>(c);
    return 1;
  }
  // Taking off 0x10000 leaves at most 20 bits, 10 for each half: U+1F600 leaves 0xF600, which
  // splits into D83D and DE00.
  c -= 0x10000;
  out[0] = static_cast<uint16_t>(0xD800 + (c >> 10));
  out[1] = static_cast<uint16_t>(0xDC00 + (c & 0x3FF));
  return 2;
}

}  // namespace

void WideToUtf8(std::wstring_view text, std::string& out) {
  out.clear();
  // Exact for ASCII text only; anything else needs more bytes and lets the string grow.
  out.reserve(text.size());
  char buf[4];
  for (size_t i = 0; i < text.size();) {
    out.append(buf, EncodeUtf8(NextWide(text, i), buf));
  }
}

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  WideToUtf8(text, out);
  return out;
}

size_t WideToUtf8(std::wstring_view text, char* dst, size_t capacity) {
  if (dst == nullptr) {
    return 0;
  }
  size_t used = 0;
  char buf[4];
  for (size_t i = 0; i < text.size();) {
    const size_t n = EncodeUtf8(NextWide(text, i), buf);
    // The whole character is measured before a byte is copied. With capacity 4, two euro signs of
    // 3 bytes each give 3 bytes written, and the loop ends there even if a later, shorter
    // character would fit.
    if (used + n > capacity) {
      break;
    }
    for (size_t k = 0; k < n; ++k) {
      dst[used++] = buf[k];
    }
  }
  return used;
}

std::wstring Utf8ToWide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t b0 = byte(i);
    if (b0 < 0x80) {
      out.push_back(static_cast<wchar_t>(b0));
      ++i;
      continue;
    }
    size_t need;                   // continuation bytes
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    char32_t c;
    // C0 and C1 could only start overlong forms, so they fall to the last branch, together with
    // stray continuation bytes and F5 to FF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
      c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      c = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      c = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      out.push_back(static_cast<wchar_t>(kReplacementChar));
      ++i;
      continue;
    }
    // k counts the bytes accepted so far, lead included. The byte that fails is not counted and is
    // decoded afresh: E2 82 41 stops at k = 2, giving one U+FFFD and then 'A'.
    size_t k = 1;
    bool ok = true;
    for (; k <= need; ++k) {
      if (i + k >= text.size()) {
        ok = false;
        break;
      }
      const uint8_t b = byte(i + k);
      const uint8_t min = (k == 1) ? lo : 0x80;
      const uint8_t max = (k == 1) ? hi : 0xBF;
      if (b < min || b > max) {
        ok = false;
        break;
      }
      c = (c << 6) | (b & 0x3F);
    }
    if (ok) {
      out.push_back(static_cast<wchar_t>(c));
      i += need + 1;
    } else {
      // The lead byte and the valid continuation bytes seen form one bad unit.
      out.push_back(static_cast<wchar_t>(kReplacementChar));
      i += k;
    }
  }
  return out;
}

std::wstring Utf16LeToWide(const uint8_t* bytes, size_t byteCount) {
  std::wstring out;
  if (bytes == nullptr) {
    return out;
  }
  const size_t units = byteCount / 2;
  const auto unit = [&](size_t k) { return static_cast<char32_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8)); };
  size_t i = 0;
  for (; i < units; ++i) {
    const char32_t c = unit(i);
    // Returning here also skips the odd-byte check below, so a dangling byte after the terminator
    // adds no replacement character.
    if (c == 0) {
      return out;
    }
    // The bound on i + 1 keeps a high surrogate in the last unit from reading past the buffer; it
    // is then replaced as unpaired.
    if (IsHighSurrogate(c) && i + 1 < units && IsLowSurrogate(unit(i + 1))) {
      out.push_back(static_cast<wchar_t>(JoinSurrogates(c, unit(i + 1))));
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      out.push_back(static_cast<wchar_t>(kReplacementChar));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  if (byteCount % 2 != 0) {
    out.push_back(static_cast<wchar_t>(kReplacementChar));
  }
  return out;
}

size_t WideToUtf16Le(std::wstring_view text, uint8_t* dst, size_t capacity) {
  if (dst == nullptr) {
    return 0;
  }
  size_t used = 0;
  uint16_t units[2];
  for (size_t i = 0; i < text.size();) {
    const size_t n = EncodeUtf16(NextWide(text, i), units);
    // n counts 16-bit units, so a pair needs 4 free bytes; it is written whole or not at all.
    if (used + 2 * n > capacity) {
      break;
    }
    for (size_t k = 0; k < n; ++k) {
      dst[used++] = static_cast<uint8_t>(units[k]);
      dst[used++] = static_cast<uint8_t>(units[k] >> 8);
    }
  }
  return used;
}

std::vector<uint8_t> WideToUtf16Le(std::wstring_view text) {
  // Four bytes per wide character is the worst case, a surrogate pair, so the bounded form never
  // runs out of room; the resize then trims the excess.
  std::vector<uint8_t> out(text.size() * 4);
  out.resize(WideToUtf16Le(text, out.data(), out.size()));
  return out;
}

size_t Utf8ToWide(std::string_view text, wchar_t* dst, size_t capacity) {
  // The text is converted in full and cut afterwards, so the cut falls between code points and
  // never inside a UTF-8 sequence.
  return CopyWide(dst, capacity, Utf8ToWide(text));
}

std::wstring_view WideField(const wchar_t* text, size_t maxChars) {
  if (text == nullptr) {
    return {};
  }
  // wcsnlen looks at no more than maxChars characters, so a completely filled field needs no
  // terminator.
  return std::wstring_view(text, wcsnlen(text, maxChars));
}

size_t CopyWide(wchar_t* dst, size_t capacity, std::wstring_view text) {
  if (dst == nullptr || capacity == 0) {
    return 0;
  }
  // One place is kept for the terminator: capacity 1 stores just the NUL and returns 0.
  const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  // An empty view may hold a null pointer, which wmemcpy must not be given even for a zero count.
  if (n != 0) {
    wmemcpy(dst, text.data(), n);
  }
  dst[n] = L'\0';
  return n;
}

void TranslateWideFormat(std::wstring_view fmt, std::wstring& out) {
  // fmt must not be a view of out, because out is emptied before fmt is read.
  out.clear();
  out.reserve(fmt.size() + 8);
  size_t i = 0;
  const auto isDigit = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
  while (i < fmt.size()) {
    const wchar_t ch = fmt[i++];
    out.push_back(ch);
    // A '%' that ends the format has nothing to translate and stays as it is.
    if (ch != L'%' || i >= fmt.size()) {
      continue;
    }
    if (fmt[i] == L'%') {
      out.push_back(fmt[i++]);
      continue;
    }
    // Argument position ("%2$s"), flags, width and precision pass unchanged.
    size_t start = i;
    while (i < fmt.size() && isDigit(fmt[i])) ++i;
    // Digits are an argument position only when '$' follows. In "%08x" they are not, so i goes
    // back and 0 is read as a flag, 8 as the width.
    if (i < fmt.size() && fmt[i] == L'$') {
      ++i;
    } else {
      i = start;
    }
    while (i < fmt.size() && std::wstring_view(L"-+ #0'").find(fmt[i]) != std::wstring_view::npos) ++i;
    if (i < fmt.size() && fmt[i] == L'*') {
      ++i;
      while (i < fmt.size() && (isDigit(fmt[i]) || fmt[i] == L'$')) ++i;
    } else {
      while (i < fmt.size() && isDigit(fmt[i])) ++i;
    }
    if (i < fmt.size() && fmt[i] == L'.') {
      ++i;
      if (i < fmt.size() && fmt[i] == L'*') {
        ++i;
        while (i < fmt.size() && (isDigit(fmt[i]) || fmt[i] == L'$')) ++i;
      } else {
        while (i < fmt.size() && isDigit(fmt[i])) ++i;
      }
    }
    out.append(fmt.substr(start, i - start));
    // Length modifier.
    std::wstring_view length;
    start = i;
    if (i < fmt.size() && fmt[i] == L'I') {
      ++i;
      if (fmt.substr(i, 2) == L"64" || fmt.substr(i, 2) == L"32") i += 2;
    } else {
      while (i < fmt.size() && std::wstring_view(L"hlLqjztw").find(fmt[i]) != std::wstring_view::npos) ++i;
    }
    // The length modifier is held back until the conversion is known, since the same modifier may
    // be kept, replaced or dropped.
    length = fmt.substr(start, i - start);
    if (i >= fmt.size()) {
      out.append(length);
      break;
    }
    const wchar_t conv = fmt[i++];
    const bool narrow = (length == L"h");
    const bool wide = (length == L"l" || length == L"w");
    switch (conv) {
      case L's':
      case L'c':
        // Windows: plain means wide; h means narrow.
        if (!narrow) out.push_back(L'l');
        out.push_back(conv);
        break;
      case L'S':
      case L'C':
        // Windows: capital means narrow unless l or w makes it wide.
        if (wide) out.push_back(L'l');
        out.push_back(conv == L'S' ? L's' : L'c');
        break;
      case L'd':
      case L'i':
      case L'o':
      case L'u':
      case L'x':
      case L'X':
        // "%I64u" becomes "%llu" and "%Iu" becomes "%zu"; I32 is dropped because int already has
        // 32 bits here.
        if (length == L"I64")
          out.append(L"ll");
        else if (length == L"I")
          out.push_back(L'z');
        else if (length != L"I32")
          out.append(length);
        out.push_back(conv);
        break;
      case L'p':
        // The texts write "0x%p" for one "0x" and the address's hex digits
        // (the C library's %p adds its own "0x", and "(nil)" for null). A
        // plain %p prints the same way. A pointer and an unsigned long are
        // passed alike on every LP64 target this builds for.
        static_assert(sizeof(void*) == sizeof(unsigned long), "pointer printed as unsigned long");
        // A '%' at the end of out means that no flag, width or precision was copied. Both "%p" and
        // "0x%p" then become "0x%lx"; a decorated one such as "%20p" keeps its own conversion.
        if (length.empty() && !out.empty() && out.back() == L'%') {
          const bool bPrefixed = out.size() >= 3 && out.compare(out.size() - 3, 3, L"0x%") == 0;
          if (!bPrefixed) out.insert(out.size() - 1, L"0x");
          out.append(L"lx");
        } else {
          out.append(length);
          out.push_back(conv);
        }
        break;
      default:
        out.append(length);
        out.push_back(conv);
        break;
    }
  }
}

namespace {

locale_t CreateFormatLocale() {
  // Everything from "C" but the character type, which is UTF-8.
  locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // Where the system has no "C.UTF-8", plain "C" still fixes the number format, though not the
  // UTF-8 handling.
  if (l == static_cast<locale_t>(nullptr)) {
    l = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  }
  return l;
}

}  // namespace

ScopedCLocale::ScopedCLocale() {
  // A static local is initialised once even if several threads arrive together. The locale is
  // never freed, as another thread may still be using it.
  static const locale_t s_Locale = CreateFormatLocale();  // kept for the whole run
  if (s_Locale != static_cast<locale_t>(nullptr)) {
    // uselocale affects the calling thread alone, so the object must be destroyed on the thread
    // that made it, and nested ones in reverse order.
    m_Previous = ::uselocale(s_Locale);
  }
}

ScopedCLocale::~ScopedCLocale() {
  // Null means that the constructor switched nothing, so there is nothing to restore.
  if (m_Previous != static_cast<locale_t>(nullptr)) {
    ::uselocale(m_Previous);
  }
}

std::wstring TranslateWideFormat(std::wstring_view format) {
  std::wstring out;
  TranslateWideFormat(format, out);
  return out;
}

}  // namespace kvrx
