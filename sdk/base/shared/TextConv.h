// Text conversions at the library's edges: UTF-8 (file system, log files,
// configuration texts), UTF-16LE (wire strings and descriptors) and wchar_t
// (UTF-32 here). None of them depends on the process locale. Invalid input
// becomes U+FFFD. Built into kavrixcore and qeltkit alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <locale.h>
#include <string>
#include <string_view>
#include <vector>

namespace kvrx {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// UTF-8 from wide text. A surrogate pair held in two wchar_t is joined; lone
// surrogates and values above U+10FFFF are replaced.
std::string WideToUtf8(std::wstring_view text);
void WideToUtf8(std::wstring_view text, std::string& out);
// Bounded form: writes whole characters only, at most capacity bytes, no
// terminator; returns the bytes written.
size_t WideToUtf8(std::wstring_view text, char* dst, size_t capacity);

// Wide text from UTF-8; each maximal invalid subsequence becomes one U+FFFD.
std::wstring Utf8ToWide(std::string_view text);
// Bounded form: into a caller's buffer of capacity characters, cut to fit and
// always terminated; returns the characters written (0 for no buffer).
size_t Utf8ToWide(std::string_view text, wchar_t* dst, size_t capacity);

// The text of a terminated wide field: up to its first NUL and at most
// maxChars characters; empty for no field.
std::wstring_view WideField(const wchar_t* text, size_t maxChars = static_cast<size_t>(-1));

// Wide text from UTF-16LE bytes: stops at a zero code unit and never reads past
// byteCount; unpaired surrogates and a dangling odd byte become U+FFFD.
std::wstring Utf16LeToWide(const uint8_t* bytes, size_t byteCount);
// UTF-16LE bytes (no terminator) from wide text.
std::vector<uint8_t> WideToUtf16Le(std::wstring_view text);
// Bounded form: whole code units and pairs only; returns the bytes written.
size_t WideToUtf16Le(std::wstring_view text, uint8_t* dst, size_t capacity);

// Copies text into a caller's buffer of capacity characters, cut to fit and
// always terminated; returns the characters copied (0 for no buffer).
size_t CopyWide(wchar_t* dst, size_t capacity, std::wstring_view text);

// The library's wide formats follow the Windows convention (%s and %c take
// wide arguments, %S, %hs and %hc narrow ones, %I64 is a 64-bit size). This
// rewrites such a format for the C library's wide printf: %s -> %ls,
// %c -> %lc, %S and %hs -> %s, %C and %hc -> %c, %I64 -> %ll, %I32 -> (none),
// %I -> %z; flags, width, precision, other length modifiers and %% stay.
std::wstring TranslateWideFormat(std::wstring_view format);
void TranslateWideFormat(std::wstring_view format, std::wstring& out);

// While it lives, the calling thread formats numbers as the C locale does and
// treats multibyte text as UTF-8, whatever locale the process has set. For
// the C library's printf family in files and logs.
class ScopedCLocale {
 public:
  ScopedCLocale();
  ~ScopedCLocale();
  ScopedCLocale(const ScopedCLocale&) = delete;
  ScopedCLocale& operator=(const ScopedCLocale&) = delete;

 private:
  locale_t m_Previous = static_cast<locale_t>(nullptr);
};

}  // namespace kvrx
