// Pixel packings of the sensors' raw frames. Every routine reads exactly the
// bytes its Bytes() function names and writes exactly the given pixel count;
// the caller checks both against its buffers first.
#pragma once

#include <cstdint>

namespace kvrx {

// 12-bit pairs: b0 b1 b2 -> b0 << 4 | b1 >> 4, (b1 & 0x0F) << 8 | b2. A run of
// pixels takes whole pairs; the spare half of an odd run's last pair is read
// but not written.
constexpr uint64_t Packed12Bytes(uint64_t pixels) { return (pixels + 1) / 2 * 3; }
void Unpack12(const uint8_t* src, uint16_t* dst, uint64_t pixels);
// The same pixels packed densely: an odd run ends with a half pair of two
// bytes, which is all Unpack12 reads of it.
constexpr uint64_t Dense12Bytes(uint64_t pixels) { return (pixels * 3 + 1) / 2; }

// 13-bit pixels, most significant bit first, eight in thirteen bytes; a final
// partial group takes only the bytes its bits reach.
constexpr uint64_t Packed13Bytes(uint64_t pixels) { return (pixels * 13 + 7) / 8; }
void Unpack13(const uint8_t* src, uint16_t* dst, uint64_t pixels);

// 10-bit pixels, most significant bit first, four in five bytes; a final
// partial group takes only the bytes its bits reach (2 to 4 bytes for 1 to 3
// pixels).
constexpr uint64_t Packed10Bytes(uint64_t pixels) { return (pixels * 10 + 7) / 8; }
void Unpack10(const uint8_t* src, uint16_t* dst, uint64_t pixels);

// The same unpacks for images written once and read much later (or not
// from this core): from kStreamedPixels on, the stores bypass the cache, so
// an image larger than the cache is not read in before it is written. The
// pixels are those of Unpack10 and Unpack12.
inline constexpr uint64_t kStreamedPixels = uint64_t{1} << 21;
void Unpack10Streamed(const uint8_t* src, uint16_t* dst, uint64_t pixels);
void Unpack12Streamed(const uint8_t* src, uint16_t* dst, uint64_t pixels);

// 8-bit pixels widened to 16-bit words.
void Widen8(const uint8_t* src, uint16_t* dst, uint64_t pixels);

// 16-bit words, little-endian and big-endian (first byte high).
void Copy16LE(const uint8_t* src, uint16_t* dst, uint64_t pixels);
void Copy16BE(const uint8_t* src, uint16_t* dst, uint64_t pixels);
// Big-endian words written from dst backwards: dst[0], dst[-1], ...
void Copy16BEReversed(const uint8_t* src, uint16_t* dstLast, uint64_t pixels);

}  // namespace kvrx
