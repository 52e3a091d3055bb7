/*
 * Checks the conversions between wide text, UTF-8 and UTF-16LE, the bounded copies into a caller's
 * buffer, the translation of wide format strings and the scoped C locale. Valid text has to
 * survive a round trip, while malformed input turns into U+FFFD instead of failing or cutting the
 * text. The expectations assume a wchar_t of 32 bits, which holds any code point in one element.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <vector>

#include "TextConv.h"

namespace {

using kvrx::Utf16LeToWide;
using kvrx::Utf8ToWide;
using kvrx::WideToUtf16Le;
using kvrx::WideToUtf8;

// The samples cover UTF-8 sequences of one to four bytes. The last needs its explicit length of
// 10, since building it from the bare literal would stop at the zero.
const std::wstring kSamples[] = {L"",
                                 L"plain ASCII",
                                 L"caf\u00e9 \u00fc\u00df",
                                 L"\u6e29\u5ea6\u30bb\u30f3\u30b5",
                                 L"\U0001F4F7 camera",
                                 L"\uFFFD\uFFFF\U0010FFFF",
                                 std::wstring(L"nul\0inside", 10)};

TEST(TextConv, RoundTrips) {
  for (const std::wstring& text : kSamples) {
    EXPECT_EQ(Utf8ToWide(WideToUtf8(text)), text);
    const std::vector<uint8_t> utf16 = WideToUtf16Le(text);
    // Utf16LeToWide ends at a zero unit, so the sample with an inner zero would come back as
    // "nul"; the UTF-8 round trip keeps it whole.
    if (text.find(L'\0') == std::wstring::npos) {
      EXPECT_EQ(Utf16LeToWide(utf16.data(), utf16.size()), text);
    }
  }
  EXPECT_EQ(WideToUtf8(L"\u00e9\U0001F4F7"), "\xc3\xa9\xf0\x9f\x93\xb7");
  // U+1F4F7 less 0x10000 is 0xF4F7. Its upper bits, 0x3D, give the unit D83D and its low ten bits,
  // 0xF7, give DCF7, each stored low byte first.
  EXPECT_EQ(WideToUtf16Le(L"A\U0001F4F7"), (std::vector<uint8_t>{0x41, 0x00, 0x3D, 0xD8, 0xF7, 0xDC}));
}

TEST(TextConv, MalformedUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::wstring out;
  };
  // A sequence that starts validly but is cut gives one replacement for all its bytes, as with F0
  // 9F 93. When the second byte is not allowed after the first, as 80 after E0, every byte is
  // replaced by itself.
  const Case cases[] = {
      {"\x80", L"\uFFFD"},                                // lone continuation byte
      {"a\xc3", L"a\uFFFD"},                              // cut sequence at the end
      {"\xc3(", L"\uFFFD("},                              // bad continuation: the next byte stays
      {"\xc0\xaf", L"\uFFFD\uFFFD"},                      // overlong form
      {"\xe0\x80\xaf", L"\uFFFD\uFFFD\uFFFD"},            // overlong three-byte form
      {"\xe0\x80\x80", L"\uFFFD\uFFFD\uFFFD"},            // overlong NUL: nothing cuts the text
      {"\xed\xa0\x80", L"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xf4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xf0\x9f\x93", L"\uFFFD"},                        // one maximal cut sequence, one replacement
      {"\xff\xfe", L"\uFFFD\uFFFD"},
      {"ok\xe2\x82\xacok", L"ok\u20acok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToWide(c.in), c.out) << testing::PrintToString(c.in);
    // The bounded form into a caller's buffer decodes by the same rules.
    wchar_t buffer[8];
    // The count leaves out the terminator. Eight elements are enough for the longest result here,
    // five characters; a longer case would be cut and fail.
    EXPECT_EQ(Utf8ToWide(c.in, buffer, std::size(buffer)), c.out.size());
    EXPECT_EQ(std::wstring(buffer), c.out) << testing::PrintToString(c.in);
  }
}

TEST(TextConv, InvalidWideValuesAreReplacedAndPairsJoined) {
  const std::wstring loneHigh{static_cast<wchar_t>(0xD800), L'x'};
  // Two elements that hold a surrogate pair are joined into U+1F4F7 and written as one four-byte
  // sequence, not as two encoded surrogates.
  const std::wstring pair{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDCF7)};
  // One past U+10FFFF, the last code point.
  const std::wstring tooBig{static_cast<wchar_t>(0x110000)};
  EXPECT_EQ(WideToUtf8(loneHigh), "\xef\xbf\xbdx");
  EXPECT_EQ(WideToUtf8(pair), "\xf0\x9f\x93\xb7");
  EXPECT_EQ(WideToUtf8(tooBig), "\xef\xbf\xbd");
  EXPECT_EQ(WideToUtf16Le(tooBig), (std::vector<uint8_t>{0xFD, 0xFF}));
}

TEST(TextConv, Utf16LeStopsAtNulAndNeverReadsPastTheCount) {
  struct Case {
    std::vector<uint8_t> in;
    size_t count;
    std::wstring out;
  };
  const Case cases[] = {
      {{0x41, 0, 0x42, 0, 0, 0, 0x43, 0}, 8, L"AB"},  // stops at the zero unit
      {{0x41, 0, 0x42, 0, 0x43, 0}, 4, L"AB"},        // only the given bytes
      {{0x41, 0, 0x42}, 3, L"A\uFFFD"},               // dangling odd byte
      {{0x3D, 0xD8, 0xF7, 0xDC}, 4, L"\U0001F4F7"},   // surrogate pair
      {{0x3D, 0xD8, 0x41, 0x00}, 4, L"\uFFFDA"},      // high surrogate without low
      {{0x3D, 0xD8}, 2, L"\uFFFD"},                   // high surrogate at the end
      {{0xF7, 0xDC, 0x41, 0x00}, 4, L"\uFFFDA"},      // lone low surrogate
      {{}, 0, L""},
  };
  for (const Case& c : cases) {
    // A copy of exactly count bytes lets AddressSanitizer catch a read past it.
    std::vector<uint8_t> exact(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(c.count));
    EXPECT_EQ(Utf16LeToWide(exact.data(), exact.size()), c.out);
  }
  // A null pointer gives empty text even though the count claims 8 bytes.
  EXPECT_EQ(Utf16LeToWide(nullptr, 8), L"");
}

TEST(TextConv, BoundedFormsWriteWholeCharactersOnly) {
  char utf8[5];
  EXPECT_EQ(kvrx::WideToUtf8(L"ab\u20ac", utf8, 4), 2u);  // the 3-byte euro does not fit in 2
  // All five bytes are used for text, so these forms add no terminator; the caller has to go by
  // the returned count.
  EXPECT_EQ(kvrx::WideToUtf8(L"ab\u20ac", utf8, 5), 5u);
  EXPECT_EQ(std::string(utf8, 5), "ab\xe2\x82\xac");
  uint8_t utf16[6];
  // The letter takes two bytes and leaves two, but the pair needs four, so no lone surrogate is
  // written.
  EXPECT_EQ(kvrx::WideToUtf16Le(L"a\U0001F4F7", utf16, 4), 2u);  // the pair does not fit
  EXPECT_EQ(kvrx::WideToUtf16Le(L"a\U0001F4F7", utf16, 6), 6u);
}

TEST(TextConv, CopyWideCutsAndTerminates) {
  wchar_t buffer[6];
  std::wmemset(buffer, L'#', 6);
  // The capacity includes the terminator, so 4 leaves room for three characters, and index 4 stays
  // untouched.
  EXPECT_EQ(kvrx::CopyWide(buffer, 4, L"abcdef"), 3u);
  EXPECT_STREQ(buffer, L"abc");
  EXPECT_EQ(buffer[4], L'#');
  EXPECT_EQ(kvrx::CopyWide(buffer, 6, L"ab"), 2u);
  EXPECT_STREQ(buffer, L"ab");
  // A capacity of 1 still yields a terminated empty text, while 0 leaves no room even for the
  // terminator.
  EXPECT_EQ(kvrx::CopyWide(buffer, 1, L"ab"), 0u);
  EXPECT_STREQ(buffer, L"");
  EXPECT_EQ(kvrx::CopyWide(buffer, 0, L"ab"), 0u);
  EXPECT_EQ(kvrx::CopyWide(nullptr, 6, L"ab"), 0u);
}

TEST(WideFormat, TranslationTable) {
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  };
  const Case cases[] = {
      {L"%s: ENTERED: iHandle= 0x%x\n", L"%ls: ENTERED: iHandle= 0x%x\n"},
      {L"%c", L"%lc"},
      {L"%S and %hs", L"%s and %s"},
      {L"%hc %C %lc %wc", L"%c %c %lc %lc"},
      {L"%ls %ws %lS", L"%ls %ls %ls"},
      {L"100%% %s", L"100%% %ls"},
      {L"%-20s|%5.3s|%*s|%.*s", L"%-20ls|%5.3ls|%*ls|%.*ls"},
      {L"%2$s %1$d", L"%2$ls %1$d"},
      {L"%08x %lld %llu %016llx %zu %hhd % p %.1f %Lf", L"%08x %lld %llu %016llx %zu %hhd % p %.1f %Lf"},
      {L"%I64d %I64x %I32u %Iu", L"%lld %llx %u %zu"},
      {L"p= 0x%p q= %p", L"p= 0x%lx q= 0x%lx"},
      {L"trailing %", L"trailing %"},
      {L"cut %l", L"cut %l"},
      {L"", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kvrx::TranslateWideFormat(c.in), c.out) << testing::PrintToString(std::wstring(c.in));
  }
}

TEST(WideFormat, TranslatedFormatsPrintWideAndNarrowArguments) {
  wchar_t out[128];
  const std::wstring format = kvrx::TranslateWideFormat(L"%s opened %S (%c%c) %5s|%-4hs|");
  ASSERT_GE(std::swprintf(out, 128, format.c_str(), L"KVRXCam_Open", "dev0", L'\u00e9', L'x', L"ab", "cd"), 0);
  EXPECT_STREQ(out, L"KVRXCam_Open opened dev0 (\u00e9x)    ab|cd  |");
}

TEST(ScopedCLocale, NumbersAndTextDoNotFollowTheProcessLocale) {
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "no German locale here";
  }
  wchar_t out[64];
  std::swprintf(out, 64, L"%.2f", 3.25);
  // Confirms that the decimal comma is in force; without it the check inside the block would prove
  // nothing.
  EXPECT_STREQ(out, L"3,25");  // the process locale
  {
    const kvrx::ScopedCLocale scoped;
    // In a wide printf, %s decodes its narrow argument by the locale's character encoding, so the
    // scoped locale has to supply UTF-8 as well as the decimal point.
    std::swprintf(out, 64, L"%.2f %s", 3.25, "caf\xc3\xa9");
    EXPECT_STREQ(out, L"3.25 caf\u00e9");
  }
  std::swprintf(out, 64, L"%.2f", 3.25);
  EXPECT_STREQ(out, L"3,25");  // restored
  // setlocale acts on the whole process. The EXPECT checks above do not leave the test when they
  // fail, so this line is still reached.
  std::setlocale(LC_ALL, "C");
}

}  // namespace
