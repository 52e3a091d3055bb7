// A bounded printf-style formatter that is independent of the process locale.
// The texts of frame records and files must read the same whatever locale a
// host application switched to, so numbers are formatted here with
// std::to_chars instead of the C library's locale-aware printf family.
//
// Supported conversions: %d %i %u %x %X %f %s %c %% with the '0' and '-' flags,
// a field width, a precision (for %f) and the length modifiers h, l and ll.
// Integer conversions follow C's argument rules: without ll the value is taken
// as a 32-bit int (so an unsigned value above INT_MAX prints negative with %d
// and a negative value prints as its 32-bit two's complement with %x).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace kvrx {

class TextFormatter {
 public:
  struct Arg {
    enum class Kind { Integer, Real, Text };
    Kind kind;
    uint64_t bits;  // two's complement bits of an integer argument
    double real;
    const char* text;
  };

  template <typename T>
  static Arg MakeArg(T value) {
    if constexpr (std::is_same_v<T, bool>) {
      return {Arg::Kind::Integer, value ? 1u : 0u, 0.0, nullptr};
    } else if constexpr (std::is_floating_point_v<T>) {
      return {Arg::Kind::Real, 0, static_cast<double>(value), nullptr};
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
      if constexpr (std::is_signed_v<T>) {
        return {Arg::Kind::Integer, static_cast<uint64_t>(static_cast<int64_t>(value)), 0.0, nullptr};
      } else {
        return {Arg::Kind::Integer, static_cast<uint64_t>(value), 0.0, nullptr};
      }
    } else {
      static_assert(std::is_convertible_v<T, const char*>, "unsupported argument type");
      return {Arg::Kind::Text, 0, 0.0, static_cast<const char*>(value)};
    }
  }

  // out may be null (then only the length is counted); size counts the
  // terminating zero, which is always written when size > 0.
  TextFormatter(char* out, size_t size);

  template <typename... A>
  void Append(const char* format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      AppendArgs(format, nullptr, 0);
    } else {
      const Arg list[] = {MakeArg(args)...};
      AppendArgs(format, list, sizeof...(A));
    }
  }
  void AppendArgs(const char* format, const Arg* args, size_t count);
  void AppendText(std::string_view text);

  // Characters the full text needs, without the terminating zero.
  size_t Length() const { return m_Length; }
  // True when the text (and its terminating zero) did not fit.
  bool Overflowed() const { return m_Size == 0 || m_Length + 1 > m_Size; }

 private:
  void Put(char c);
  void Fill(char c, size_t count);
  void PutPadded(std::string_view body, std::string_view sign, size_t width, bool zeroPad, bool left);

  char* m_pOut;
  size_t m_Size;
  size_t m_Length = 0;
};

}  // namespace kvrx
