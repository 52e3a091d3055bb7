#include "PixelUnpack.h"

#include <algorithm>
#include <cstring>

#include "ByteOrder.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kvrx {
namespace {

inline void UnpackPair(const uint8_t* s, uint16_t* d) {
  d[0] = static_cast<uint16_t>((s[0] << 4) | (s[1] >> 4));
  d[1] = static_cast<uint16_t>(((s[1] & 0x0F) << 8) | s[2]);
}

// Four pixels from one 8-byte big-endian load that uses its first six bytes;
// run only while at least eight bytes of the run remain.
inline void UnpackQuad(const uint8_t* s, uint16_t* d) {
  const uint64_t v = LoadBE64(s);
  d[0] = static_cast<uint16_t>(v >> 52);
  d[1] = static_cast<uint16_t>((v >> 40) & 0x0FFF);
  d[2] = static_cast<uint16_t>((v >> 28) & 0x0FFF);
  d[3] = static_cast<uint16_t>((v >> 16) & 0x0FFF);
}

void Unpack12Scalar(const uint8_t*& src, uint16_t*& dst, uint64_t& pixels) {
  while (pixels >= 6) {  // the run still holds at least nine bytes
    UnpackQuad(src, dst);
    src += 6;
    dst += 4;
    pixels -= 4;
  }
}

#if defined(__x86_64__)
// Sixteen pixels from 24 bytes per step. Each 128-bit lane takes twelve bytes;
// the byte shuffle builds the words b0b1 and b1b2 of every pair, then even
// words drop their low nibble and odd words their high one.
//
// Streamed stores (to a 32-byte aligned dst) bypass the cache: an image
// larger than the cache is then written without first being read in.
template <bool kStreamed>
__attribute__((target("avx2"))) inline void Store32(uint16_t* dst, __m256i v) {
  if constexpr (kStreamed) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst), v);
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
  }
}

// Streamed runs are large: their source is fetched ahead of the loads.
constexpr int kPrefetchAhead = 1024;

template <bool kStreamed>
__attribute__((target("avx2"))) void Unpack12Avx2(const uint8_t*& src, uint16_t*& dst, uint64_t& pixels) {
  const __m256i shuffle = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                           1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i low12 = _mm256_set1_epi16(0x0FFF);
  // A step reads 28 bytes (the upper lane loads 16 from byte 12); keep it
  // inside the run, which holds Packed12Bytes(pixels) bytes.
  // The stores may alias the arguments' references: the loop keeps its own.
  const uint8_t* s = src;
  uint16_t* d = dst;
  uint64_t n = pixels;
  while (n >= 20) {
    if constexpr (kStreamed) _mm_prefetch(reinterpret_cast<const char*>(s) + kPrefetchAhead, _MM_HINT_T0);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 12));
    const __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
    const __m256i words = _mm256_shuffle_epi8(bytes, shuffle);
    const __m256i even = _mm256_srli_epi16(words, 4);
    const __m256i odd = _mm256_and_si256(words, low12);
    Store32<kStreamed>(d, _mm256_blend_epi16(even, odd, 0xAA));
    s += 24;
    d += 16;
    n -= 16;
  }
  src = s;
  dst = d;
  pixels = n;
}

// Sixteen pixels from 20 bytes per step, eight from ten bytes in each 128-bit
// lane. Each pixel's bits lie in the big-endian word at its first byte; the
// byte shuffle builds those words, the multiply moves each pixel's bits to
// the top (a shift of 0, 2, 4 or 6 in the pixel's place of its group of
// four) and the shift right takes them down.
template <bool kStreamed>
__attribute__((target("avx2"))) void Unpack10Avx2(const uint8_t*& src, uint16_t*& dst, uint64_t& pixels) {
  const __m256i shuffle = _mm256_setr_epi8(1, 0, 2, 1, 3, 2, 4, 3, 6, 5, 7, 6, 8, 7, 9, 8,  //
                                           1, 0, 2, 1, 3, 2, 4, 3, 6, 5, 7, 6, 8, 7, 9, 8);
  const __m256i align = _mm256_setr_epi16(1, 4, 16, 64, 1, 4, 16, 64, 1, 4, 16, 64, 1, 4, 16, 64);
  // A step reads 26 bytes (the upper lane loads 16 from byte 10); keep it
  // inside the run, which holds Packed10Bytes(pixels) bytes.
  const uint8_t* s = src;
  uint16_t* d = dst;
  uint64_t n = pixels;
  while (n >= 24) {
    if constexpr (kStreamed) _mm_prefetch(reinterpret_cast<const char*>(s) + kPrefetchAhead, _MM_HINT_T0);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 10));
    const __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
    const __m256i words = _mm256_mullo_epi16(_mm256_shuffle_epi8(bytes, shuffle), align);
    Store32<kStreamed>(d, _mm256_srli_epi16(words, 6));
    s += 20;
    d += 16;
    n -= 16;
  }
  src = s;
  dst = d;
  pixels = n;
}

// Big-endian words, sixteen per step: a byte shuffle swaps each word's bytes.
__attribute__((target("avx2"))) void Copy16BEAvx2(const uint8_t*& src, uint16_t*& dst, uint64_t& pixels) {
  const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,  //
                                        1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  while (pixels >= 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_shuffle_epi8(v, swap));
    src += 32;
    dst += 16;
    pixels -= 16;
  }
}

// The same, written backwards from dstLast: reversing the bytes of each lane
// swaps each word's bytes and reverses the words, then the lanes trade places.
__attribute__((target("avx2"))) void Copy16BEReversedAvx2(const uint8_t*& src, uint16_t*& dstLast, uint64_t& pixels) {
  const __m256i reverse = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,  //
                                           15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  while (pixels >= 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    const __m256i r = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, reverse), 0x4E);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dstLast - 15), r);
    src += 32;
    dstLast -= 16;
    pixels -= 16;
  }
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

void Unpack12(const uint8_t* src, uint16_t* dst, uint64_t pixels) {
#if defined(__x86_64__)
  if (pixels >= 20 && HasAvx2()) Unpack12Avx2<false>(src, dst, pixels);
#endif
  Unpack12Scalar(src, dst, pixels);
  while (pixels >= 2) {
    UnpackPair(src, dst);
    src += 3;
    dst += 2;
    pixels -= 2;
  }
  if (pixels == 1) dst[0] = static_cast<uint16_t>((src[0] << 4) | (src[1] >> 4));
}

void Unpack13(const uint8_t* src, uint16_t* dst, uint64_t pixels) {
  const uint64_t bytes = Packed13Bytes(pixels);
  for (uint64_t i = 0; i < pixels; ++i) {
    const uint64_t bit = i * 13;
    const uint64_t at = bit >> 3;
    // The 13 bits lie within three bytes; the third may lie past the end of
    // a final partial group, where it is not needed.
    uint32_t v = (uint32_t{src[at]} << 16) | (uint32_t{src[at + 1]} << 8);
    if (at + 2 < bytes) v |= src[at + 2];
    dst[i] = static_cast<uint16_t>((v >> (11 - (bit & 7))) & 0x1FFF);
  }
}

void Unpack10(const uint8_t* src, uint16_t* dst, uint64_t pixels) {
#if defined(__x86_64__)
  if (pixels >= 24 && HasAvx2()) Unpack10Avx2<false>(src, dst, pixels);
#endif
  const uint64_t bytes = Packed10Bytes(pixels);
  uint64_t groups = pixels / 4;
  // Whole groups whose 8-byte load stays inside the run: the group's 40 bits
  // at once, its four pixels stored in one word.
  const uint64_t wide = bytes >= 8 ? std::min(groups, (bytes - 8) / 5 + 1) : 0;
  auto unpackGroup = [](const uint8_t* from, uint16_t* to) {
    uint64_t bits = 0;
    std::memcpy(&bits, from, sizeof(bits));
    bits = __builtin_bswap64(bits) >> 24;
    const uint64_t four = ((bits >> 30) & 0x3FF) | (((bits >> 20) & 0x3FF) << 16) | (((bits >> 10) & 0x3FF) << 32) |
                          ((bits & 0x3FF) << 48);
    std::memcpy(to, &four, sizeof(four));
  };
  uint64_t i = 0;
  for (; i + 4 <= wide; i += 4) {
    unpackGroup(src, dst);
    unpackGroup(src + 5, dst + 4);
    unpackGroup(src + 10, dst + 8);
    unpackGroup(src + 15, dst + 12);
    src += 20;
    dst += 16;
  }
  for (; i < wide; ++i) {
    unpackGroup(src, dst);
    src += 5;
    dst += 4;
  }
  for (groups -= wide; groups != 0; --groups) {
    const uint32_t b0 = src[0], b1 = src[1], b2 = src[2], b3 = src[3], b4 = src[4];
    dst[0] = static_cast<uint16_t>((b0 << 2) | (b1 >> 6));
    dst[1] = static_cast<uint16_t>(((b1 & 0x3F) << 4) | (b2 >> 4));
    dst[2] = static_cast<uint16_t>(((b2 & 0x0F) << 6) | (b3 >> 2));
    dst[3] = static_cast<uint16_t>(((b3 & 0x03) << 8) | b4);
    src += 5;
    dst += 4;
  }
  const uint64_t tail = pixels % 4;
  if (tail >= 1) dst[0] = static_cast<uint16_t>((uint32_t{src[0]} << 2) | (src[1] >> 6));
  if (tail >= 2) dst[1] = static_cast<uint16_t>(((uint32_t{src[1]} & 0x3F) << 4) | (src[2] >> 4));
  if (tail >= 3) dst[2] = static_cast<uint16_t>(((uint32_t{src[2]} & 0x0F) << 6) | (src[3] >> 2));
}

namespace {

using StreamedSteps = void (*)(const uint8_t*&, uint16_t*&, uint64_t&);
#if defined(__x86_64__)
constexpr StreamedSteps kStreamed10 = Unpack10Avx2<true>;
constexpr StreamedSteps kStreamed12 = Unpack12Avx2<true>;
#else
constexpr StreamedSteps kStreamed10 = nullptr;
constexpr StreamedSteps kStreamed12 = nullptr;
#endif

// A streamed unpack of pixels packed in groups of group pixels in
// groupBytes bytes: the cached unpack up to dst's first 32-byte boundary (in
// whole groups; none when dst cannot reach one that way), the vector steps
// with streamed stores, then the cached unpack of the rest.
template <uint64_t group, uint64_t groupBytes>
void UnpackStreamed(const uint8_t* src, uint16_t* dst, uint64_t pixels,
                    void (*cached)(const uint8_t*, uint16_t*, uint64_t), [[maybe_unused]] StreamedSteps streamed) {
#if defined(__x86_64__)
  const auto at = reinterpret_cast<uintptr_t>(dst);
  if (pixels >= kStreamedPixels && HasAvx2() && at % (2 * group) == 0) {
    const uint64_t head = (32 - at % 32) % 32 / 2;
    cached(src, dst, head);
    src += head / group * groupBytes;
    dst += head;
    pixels -= head;
    streamed(src, dst, pixels);
    _mm_sfence();
  }
#endif
  cached(src, dst, pixels);
}

}  // namespace

void Unpack10Streamed(const uint8_t* src, uint16_t* dst, uint64_t pixels) {
  UnpackStreamed<4, 5>(src, dst, pixels, Unpack10, kStreamed10);
}

void Unpack12Streamed(const uint8_t* src, uint16_t* dst, uint64_t pixels) {
  UnpackStreamed<2, 3>(src, dst, pixels, Unpack12, kStreamed12);
}

void Widen8(const uint8_t* src, uint16_t* dst, uint64_t pixels) {
  for (uint64_t i = 0; i < pixels; ++i) dst[i] = src[i];
}

void Copy16LE(const uint8_t* src, uint16_t* dst, uint64_t pixels) {
  // The host is little-endian (ByteOrder.h checks it), so the words copy as they are.
  std::memcpy(dst, src, pixels * 2);
}

void Copy16BE(const uint8_t* src, uint16_t* dst, uint64_t pixels) {
#if defined(__x86_64__)
  if (pixels >= 16 && HasAvx2()) Copy16BEAvx2(src, dst, pixels);
#endif
  for (uint64_t i = 0; i < pixels; ++i) dst[i] = LoadBE16(src + 2 * i);
}

void Copy16BEReversed(const uint8_t* src, uint16_t* dstLast, uint64_t pixels) {
#if defined(__x86_64__)
  if (pixels >= 16 && HasAvx2()) Copy16BEReversedAvx2(src, dstLast, pixels);
#endif
  for (uint64_t i = 0; i < pixels; ++i) *(dstLast - i) = LoadBE16(src + 2 * i);
}

}  // namespace kvrx
