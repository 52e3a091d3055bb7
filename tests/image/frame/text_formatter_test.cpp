/*
 * Checks the text and the lengths kvrx::TextFormatter produces for printf-like formats. Most cases
 * go through a helper that formats into a 256-byte buffer and expects no overflow. The last test
 * drives the formatter directly with buffers that are too small, or absent.
 */
#include "TextFormatter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

template <typename... A>
std::string Format(const char* format, const A&... args) {
  char text[256];
  kvrx::TextFormatter out(text, sizeof(text));
  out.Append(format, args...);
  EXPECT_FALSE(out.Overflowed());
  return text;
}

// The conversions follow C's rules for 32-bit int arguments.
TEST(TextFormatter, IntegerConversionsAsInC) {
  EXPECT_EQ(Format("%d|%5d|%-4d|%03d|%02d", -7, 42, 3, -5, 123), "-7|   42|3   |-05|123");
  // With its top bit set, the value reads as signed: 3000000000 - 4294967296 = -1294967296.
  EXPECT_EQ(Format("%d", uint32_t{3000000000u}), "-1294967296");
  // The uint8_t argument must print as the number 4d, not as a character.
  EXPECT_EQ(Format("%x|%X|%08x|0x%02x", -123, 0xABCDu, 0x270u, uint8_t{0x4D}), "ffffff85|ABCD|00000270|0x4d");
  EXPECT_EQ(Format("%u|%llu|%lld", -1, uint64_t{372304560000ull}, int64_t{-372304560000ll}),
            "4294967295|372304560000|-372304560000");
  EXPECT_EQ(Format("%09u|%04d/%02d", 5000000u, 2024, 2), "005000000|2024/02");
}

TEST(TextFormatter, FixedPointConversions) {
  EXPECT_EQ(Format("%f|%.1f|%.3f|%.4f", -0.22267306645554, 128 / 2.55, 10.0, 2.9999999999998295),
            "-0.222673|50.2|10.000|3.0000");
  // 2.5 lies halfway and goes to the even neighbour, 2.
  EXPECT_EQ(Format("%.1f|%f|%.0f", -10.0, 0.0, 2.5), "-10.0|0.000000|2");
  // Zeros go between sign and digits, making eight characters in all.
  EXPECT_EQ(Format("%08.2f", -3.14159), "-0003.14");
}

TEST(TextFormatter, TextsAndLiterals) {
  const char model[] = "TALVIK ZT4040";
  EXPECT_EQ(Format("%s = %s|%c|100%%", model, "TRUE", 'A'), "TALVIK ZT4040 = TRUE|A|100%");
  EXPECT_EQ(Format("[%s]", static_cast<const char*>(nullptr)), "[(null)]");
}

TEST(TextFormatter, ReportsWhatDoesNotFit) {
  char text[6];
  kvrx::TextFormatter exact(text, sizeof(text));
  exact.Append("%d", 12345);
  EXPECT_FALSE(exact.Overflowed());
  EXPECT_STREQ(text, "12345");

  kvrx::TextFormatter over(text, sizeof(text));
  over.Append("%d", 123456);
  EXPECT_TRUE(over.Overflowed());
  // Length counts what the text needs, here 6, although five characters and the terminator fit.
  EXPECT_EQ(over.Length(), 6u);
  EXPECT_STREQ(text, "12345");

  // Every buffer size cuts the same text at its end, keeps it terminated and
  // writes nothing past it: literal runs, padding and conversions alike.
  const std::string full = "ab   7|-0042|x  |12.50";
  // The text has 22 characters, so size 22 still overflows for want of the terminator and 23 is
  // the first that fits.
  for (size_t size = 1; size <= full.size() + 2; ++size) {
    SCOPED_TRACE(size);
    char buffer[40];
    std::memset(buffer, '#', sizeof(buffer));
    kvrx::TextFormatter cut(buffer, size);
    cut.Append("ab%4d|%05d|%-3s|%.2f", 7, -42, "x", 12.5);
    EXPECT_EQ(cut.Length(), full.size());
    EXPECT_EQ(cut.Overflowed(), size <= full.size());
    EXPECT_EQ(std::string(buffer), full.substr(0, size - 1));
    for (size_t i = size; i < sizeof(buffer); ++i) ASSERT_EQ(buffer[i], '#') << i;
  }

  kvrx::TextFormatter counting(nullptr, 0);
  counting.Append("abc%d", 7);
  EXPECT_EQ(counting.Length(), 4u);
  EXPECT_TRUE(counting.Overflowed());
}

}  // namespace
