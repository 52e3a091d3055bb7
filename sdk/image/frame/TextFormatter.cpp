/*
 * Builds printf-style text in a caller's buffer while counting the length the whole text would
 * need. AppendArgs walks the format, turns one argument per conversion into digits or text, and
 * passes it to PutPadded, which emits it through AppendText and Fill. Put, AppendText and Fill
 * share one rule: store what fits, keep the buffer terminated, and advance m_Length by the full
 * amount even when nothing was stored.
 */
#include "TextFormatter.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kvrx {

// A null buffer gets size 0, which makes the room check in each writing method fail, so the
// pointer is not touched.
TextFormatter::TextFormatter(char* out, size_t size) : m_pOut(out), m_Size(out ? size : 0) {
  if (m_Size > 0) {
    m_pOut[0] = '\0';
  }
}

void TextFormatter::Put(char c) {
  if (m_Length + 1 < m_Size) {
    m_pOut[m_Length] = c;
    m_pOut[m_Length + 1] = '\0';
  }
  ++m_Length;
}

// Whole runs at once: the terminator is written once per run instead of once
// per character.
void TextFormatter::AppendText(std::string_view text) {
  // The check also keeps the subtraction below from wrapping. With size 4 and "ab" stored,
  // appending "cdef" stores min(4, 4 - 1 - 2) = 1 character, giving "abc" and a length of 6.
  if (m_Length + 1 < m_Size) {
    const size_t stored = std::min(text.size(), m_Size - 1 - m_Length);
    if (stored > 0) std::memcpy(m_pOut + m_Length, text.data(), stored);
    m_pOut[m_Length + stored] = '\0';
  }
  m_Length += text.size();
}

void TextFormatter::Fill(char c, size_t count) {
  if (m_Length + 1 < m_Size) {
    const size_t stored = std::min(count, m_Size - 1 - m_Length);
    std::memset(m_pOut + m_Length, c, stored);
    m_pOut[m_Length + stored] = '\0';
  }
  m_Length += count;
}

// Left alignment wins over zero padding. Zeros go between sign and body, spaces before the sign:
// -42 in width 6 becomes "-00042" or "   -42".
void TextFormatter::PutPadded(std::string_view body, std::string_view sign, size_t width, bool zeroPad, bool left) {
  const size_t used = sign.size() + body.size();
  const size_t fill = width > used ? width - used : 0;
  if (left) {
    AppendText(sign);
    AppendText(body);
    Fill(' ', fill);
  } else if (zeroPad) {
    AppendText(sign);
    Fill('0', fill);
    AppendText(body);
  } else {
    Fill(' ', fill);
    AppendText(sign);
    AppendText(body);
  }
}

void TextFormatter::AppendArgs(const char* format, const Arg* args, size_t count) {
  if (format == nullptr) {
    return;
  }
  size_t next = 0;
  const Arg none{Arg::Kind::Integer, 0, 0.0, nullptr};
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      const size_t run = std::strcspn(p, "%");
      AppendText({p, run});
      // Stops on the run's last character, since the loop's own increment then reaches the '%' or
      // the terminator.
      p += run - 1;
      continue;
    }
    ++p;
    if (*p == '%') {
      Put('%');
      continue;
    }
    bool zeroPad = false;
    bool left = false;
    for (; *p == '0' || *p == '-'; ++p) {
      (*p == '0' ? zeroPad : left) = true;
    }
    size_t width = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      width = width * 10 + static_cast<size_t>(*p - '0');
    }
    // -1 means no precision was given, which %f turns into 6; a bare "." means 0.
    int precision = -1;
    if (*p == '.') {
      precision = 0;
      for (++p; *p >= '0' && *p <= '9'; ++p) {
        precision = precision * 10 + (*p - '0');
      }
    }
    int longs = 0;
    for (; *p == 'l' || *p == 'h'; ++p) {
      if (*p == 'l') ++longs;
    }
    // The format ended inside a conversion. Leaving here keeps the loop's increment from stepping
    // past the terminator.
    if (*p == '\0') {
      break;
    }
    // A conversion without an argument reads as integer 0, so %d prints 0 and %s prints "(null)".
    const Arg& arg = next < count ? args[next] : none;
    ++next;
    char digits[512];
    char* const end = digits + sizeof(digits);
    switch (*p) {
      case 'd':
      case 'i': {
        const int64_t v = longs >= 2 ? static_cast<int64_t>(arg.bits)
                                     : static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(arg.bits)));
        // Negating as unsigned keeps the most negative 64-bit value defined; its magnitude, 2^63,
        // fits.
        const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        const auto r = std::to_chars(digits, end, magnitude);
        PutPadded({digits, static_cast<size_t>(r.ptr - digits)}, v < 0 ? "-" : "", width, zeroPad, left);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        const uint64_t v = longs >= 2 ? arg.bits : static_cast<uint32_t>(arg.bits);
        const auto r = std::to_chars(digits, end, v, *p == 'u' ? 10 : 16);
        if (*p == 'X') {
          for (char* c = digits; c < r.ptr; ++c) {
            if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
          }
        }
        PutPadded({digits, static_cast<size_t>(r.ptr - digits)}, "", width, zeroPad, left);
        break;
      }
      case 'f': {
        const double v = arg.kind == Arg::Kind::Real ? arg.real : static_cast<double>(static_cast<int64_t>(arg.bits));
        const auto r = std::to_chars(digits, end, v, std::chars_format::fixed, precision < 0 ? 6 : precision);
        // A very large precision can exceed the digit buffer; to_chars then reports an error and
        // "?" is printed.
        std::string_view body =
            r.ec == std::errc{} ? std::string_view(digits, static_cast<size_t>(r.ptr - digits)) : std::string_view("?");
        std::string_view sign;
        if (!body.empty() && body.front() == '-') {
          sign = "-";
          body.remove_prefix(1);
        }
        // Infinities, NaN and "?" are padded with spaces, as zeros before them would make no
        // sense.
        const bool finite = !body.empty() && body.front() >= '0' && body.front() <= '9';
        PutPadded(body, sign, width, zeroPad && finite, left);
        break;
      }
      case 's': {
        const char* text = arg.kind == Arg::Kind::Text && arg.text != nullptr ? arg.text : "(null)";
        PutPadded(text, "", width, false, left);
        break;
      }
      case 'c': {
        const char c = static_cast<char>(arg.bits);
        PutPadded({&c, 1}, "", width, false, left);
        break;
      }
      default:
        // An unknown conversion is printed as written, so a template error shows.
        Put('%');
        Put(*p);
        break;
    }
  }
}

}  // namespace kvrx
