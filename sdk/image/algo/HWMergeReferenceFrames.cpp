/*
 * Corrects a low-gain and a high-gain 16-bit image pixel by pixel with additive and multiplicative
 * reference values, then writes one of the two images or a merge of both. The reference values
 * come from four numbers, generated ramps, raw files or caller buffers; all pass through 16-bit
 * fixed point and are then held as four doubles or as four planes of doubles. A merge runs
 * BeginPieces, then ranges of pixels, then EndPieces, and MergeFrames does these in order. The
 * ranges only read the object, so bands can run at once, but frames, thresholds and enables must
 * not change until they end. Integer, AVX2 and double loops exist for the same arithmetic and have
 * to stay in step.
 */
#include "HWMergeReferenceFrames.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "ByteOrder.h"
#include "Log.h"
#include "OSHelpers.h"
#include "StatisticsPipeline.h"
#include "TextConv.h"

namespace {

// Image objects log above every level the API enables.
constexpr int kImageLogLevel = 8;
// Values per fread in ReadPlanePair, whose stack buffer is therefore 16,384 bytes.
constexpr uint64_t kReadChunkValues = 8192;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The output is a byte pointer placed after a header of some length, so it need not be aligned for
// 16-bit stores; memcpy works at any address and keeps the host's byte order.
inline void StorePixel(uint8_t* out, uint64_t i, uint16_t v) { std::memcpy(out + 2 * i, &v, 2); }

// The array is not initialised and is null when memory runs out, so a caller must check it and
// then fill every value.
std::unique_ptr<double[]> AllocateDoubles(uint64_t count) {
  return std::unique_ptr<double[]>(new (std::nothrow) double[count]);
}
std::unique_ptr<uint16_t[]> AllocateRaw(uint64_t count) {
  return std::unique_ptr<uint16_t[]>(new (std::nothrow) uint16_t[count]);
}

// Bytes from the position to the end of the file; the position is kept.
// -1 when the file cannot be measured.
int64_t RemainingBytes(std::FILE* f) {
  const long at = std::ftell(f);
  if (at < 0 || std::fseek(f, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(f);
  if (end < 0 || std::fseek(f, at, SEEK_SET) != 0) return -1;
  return end - at;
}

// The correction planes from the first reference pixel of a merge on.
struct Planes {
  // In MergeRange these point either into the four full planes or at the four single values of
  // uniform frames; MergeRun's Uniform argument must match, or it would index past a single value.
  const double* addLow;
  const double* addHigh;
  const double* mulLow;
  const double* mulHigh;
  // Upper bound of pixel plus additive value, from GetAdditiveLimit.
  double limit;
  int32_t threshold;
  int32_t maxDifference;
};

// (v + add) kept within [0, limit], times mul, rounded half away from zero
// and kept within 16 bits. The product is never negative, so the rounding is
// the truncation plus one from a half on, exact where adding 0.5 is not.
inline int32_t Correct(uint16_t v, double add, double mul, double limit) {
  // For example v = 1000, add = -24.5 and mul = 1.5 give c = 975.5 and p = 1463.25, stored as
  // 1463; with mul = 1 the product 975.5 has a fraction of one half and becomes 976.
  double c = v + add;
  c = c < 0.0 ? 0.0 : c;
  c = c > limit ? limit : c;
  const double p = c * mul;
  // Large products leave before the conversion to int32_t, which is undefined for values outside
  // its range. A product of 65534.5 or more still rounds up to 65535, so the result fits 16 bits.
  if (!(p < 65535.0)) return 65535;
  const int32_t t = static_cast<int32_t>(p);
  return p - t >= 0.5 ? t + 1 : t;
}

// Frames 1 the corrected low gain, 2 the corrected high gain, else the merge.
// Uniform planes hold one value each.
template <int Frames, bool Uniform>
void MergeRun(const Planes& r, const uint16_t* low, const uint16_t* high, uint8_t* out, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t k = Uniform ? 0 : i;
    // With Frames 2 the low image is not read, and with Frames 1 the high image is not; the
    // constant 0 lets the compiler drop that half of the work.
    const int32_t vL = Frames == 2 ? 0 : Correct(low[i], r.addLow[k], r.mulLow[k], r.limit);
    const int32_t vH = Frames == 1 ? 0 : Correct(high[i], r.addHigh[k], r.mulHigh[k], r.limit);
    int32_t v;
    if constexpr (Frames == 1) {
      v = vL;
    } else if constexpr (Frames == 2) {
      v = vH;
    } else {
      // The high-gain value wins while it is below the threshold and the low-gain value does not
      // exceed it by more than maxDifference. With threshold 3700 and difference 128, vH = 3000
      // and vL = 3100 store 3000; vL = 3200 differs by 200 and is stored itself; vH = 3700 gives
      // way to vL.
      v = vH < r.threshold && (vL <= vH || vL - vH <= r.maxDifference) ? vH : vL;
    }
    StorePixel(out, i, static_cast<uint16_t>(v));
  }
}

// Uniform frames whose values are whole steps of the fixed-point forms merge
// in integers counted in those steps: c and the product are exact in doubles
// too, so the result is the same bit for bit. The sum v * 2^addBits + add
// stays below 2^31, the clamped sum below 2^15 and its product below 2^31.
struct FixedGain {
  // One image's pair of corrections as integers. With one additive fraction bit, -2.5 is held as
  // -5.
  int32_t add;   // additive value in steps of 2^-addBits
  uint32_t mul;  // multiplicative value in steps of 2^-mulBits
};
struct Fixed {
  FixedGain low, high;
  uint32_t addBits;
  uint32_t shift;  // addBits + mulBits
  uint32_t half;   // one half in steps of the product, 0 when steps are whole
  int32_t threshold;
  int32_t maxDifference;
};

// The value in steps of 2^-bits when it is a whole one within [lo, hi].
bool ToSteps(double dValue, uint32_t uiBits, int64_t lo, int64_t hi, int64_t* pSteps) {
  // Scaling by a power of two is exact, so the whole-number test is too: with 2 bits, 1.25 becomes
  // 5 and passes, while 1.3 becomes 5.2 and is refused. The negated range test also refuses NaN.
  // On refusal *pSteps is left alone and the caller merges in doubles.
  const double scaled = std::ldexp(dValue, static_cast<int>(uiBits));
  if (!(scaled >= static_cast<double>(lo) && scaled <= static_cast<double>(hi)) || std::trunc(scaled) != scaled) {
    return false;
  }
  *pSteps = static_cast<int64_t>(scaled);
  return true;
}

// The integer twin of Correct. With addBits = 2, shift = 5 and half = 16, v = 100, add = -6 (-1.5)
// and mul = 12 (1.5) give c = 394 and (4728 + 16) >> 5 = 148, the rounded value of 98.5 * 1.5 =
// 147.75.
[[gnu::always_inline]] inline int32_t CorrectFixed(uint32_t v, FixedGain g, uint32_t addBits, uint32_t shift,
                                                   uint32_t half) {
  int32_t c = static_cast<int32_t>(v << addBits) + g.add;
  c = c < 0 ? 0 : c;
  // 32767 steps equal GetAdditiveLimit for any number of fraction bits up to 15, so this clamp and
  // the one in Correct cut at the same value.
  c = c > 32767 ? 32767 : c;
  const uint32_t p = (static_cast<uint32_t>(c) * g.mul + half) >> shift;
  return static_cast<int32_t>(p < 65535u ? p : 65535u);
}

// Blocks of a fixed length into a local buffer: the loop has no tail and
// writes nothing the images could alias, so it vectorises at -O2.
constexpr uint64_t kFixedBlock = 64;

// Inlined by force so that the constant block length passed by MergeRunFixed becomes the loop
// bound here. The choice of pixel must stay equal to the one in MergeRun and MergeRunFixedAvx2.
template <int Frames>
[[gnu::always_inline]] inline void MergeBlockFixed(const Fixed& r, const uint16_t* low, const uint16_t* high,
                                                   uint16_t* block, uint64_t count) {
  for (uint64_t j = 0; j < count; ++j) {
    const int32_t vL = Frames == 2 ? 0 : CorrectFixed(low[j], r.low, r.addBits, r.shift, r.half);
    const int32_t vH = Frames == 1 ? 0 : CorrectFixed(high[j], r.high, r.addBits, r.shift, r.half);
    int32_t v;
    if constexpr (Frames == 1) {
      v = vL;
    } else if constexpr (Frames == 2) {
      v = vH;
    } else {
      // Without branches, so that the choice vectorises. The difference
      // limit is never negative, so vL <= vH passes it anyway.
      const bool takeHigh = (vH < r.threshold) & (vL - vH <= r.maxDifference);
      v = takeHigh ? vH : vL;
    }
    block[j] = static_cast<uint16_t>(v);
  }
}

// Also finishes what the AVX2 loop leaves over. 100 pixels make one block of 64 and a rest of 36;
// a rest of 0 computes and copies nothing.
template <int Frames>
[[gnu::always_inline]] inline void MergeRunFixed(const Fixed& r, const uint16_t* low, const uint16_t* high,
                                                 uint8_t* out, uint64_t count) {
  uint16_t block[kFixedBlock];
  uint64_t i = 0;
  for (; i + kFixedBlock <= count; i += kFixedBlock) {
    MergeBlockFixed<Frames>(r, low + i, high + i, block, kFixedBlock);
    std::memcpy(out + 2 * i, block, sizeof block);
  }
  const uint64_t rest = count - i;
  MergeBlockFixed<Frames>(r, low + i, high + i, block, rest);
  std::memcpy(out + 2 * i, block, 2 * rest);
}

#if defined(__x86_64__) || defined(__i386__)
// Sixteen pixels a step in AVX2, the product in 16-bit halves: the clamp is a
// signed saturating pack and a maximum, the 16-bit limit an unsigned
// saturating pack. Both packs leave the pixels in the same order within the
// 64-bit quarters, so the choice works on that order and one permute puts it
// right at the end.
struct FixedGainAvx2 {
  // The additive value fills 32-bit lanes, as it is added to widened pixels, while the multiplier
  // fills 16-bit lanes for the split product.
  __m256i add, mul;
};

[[gnu::target("avx2")]] inline __m256i CorrectAvx2(__m256i v, const FixedGainAvx2& g, __m256i addBits, __m256i shift,
                                                   __m256i half) {
  // Pixels are widened to 32 bits first: shifted left by addBits they no longer fit in 16.
  const __m256i v0 = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(v));
  const __m256i v1 = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(v, 1));
  const __m256i c0 = _mm256_add_epi32(_mm256_sllv_epi32(v0, addBits), g.add);
  const __m256i c1 = _mm256_add_epi32(_mm256_sllv_epi32(v1, addBits), g.add);
  // The signed pack cuts the sums to at most 32767 and the maximum lifts negative ones to 0, which
  // is the clamp of CorrectFixed in two instructions.
  const __m256i c = _mm256_max_epi16(_mm256_packs_epi32(c0, c1), _mm256_setzero_si256());
  const __m256i lo = _mm256_mullo_epi16(c, g.mul);
  const __m256i hi = _mm256_mulhi_epu16(c, g.mul);
  // Interleaving the low and high product halves rebuilds 32-bit products. The unpacks work within
  // 128-bit halves, which undoes the order of the first pack: p0 holds pixels 0 to 7 again and p1
  // pixels 8 to 15.
  const __m256i p0 = _mm256_srlv_epi32(_mm256_add_epi32(_mm256_unpacklo_epi16(lo, hi), half), shift);
  const __m256i p1 = _mm256_srlv_epi32(_mm256_add_epi32(_mm256_unpackhi_epi16(lo, hi), half), shift);
  // This pack reads its input as signed; the shifted products stay below 2^31, so none is mistaken
  // for a negative number and cut to 0.
  return _mm256_packus_epi32(p0, p1);
}

template <int Frames>
[[gnu::target("avx2")]] void MergeRunFixedAvx2(const Fixed& r, const uint16_t* low, const uint16_t* high, uint8_t* out,
                                               uint64_t count) {
  // A multiplier above 32767 turns negative in the cast but keeps its bits, and CorrectAvx2
  // multiplies with the unsigned high half, so the value is read back as meant.
  const FixedGainAvx2 gl{_mm256_set1_epi32(r.low.add), _mm256_set1_epi16(static_cast<int16_t>(r.low.mul))};
  const FixedGainAvx2 gh{_mm256_set1_epi32(r.high.add), _mm256_set1_epi16(static_cast<int16_t>(r.high.mul))};
  const __m256i addBits = _mm256_set1_epi32(static_cast<int>(r.addBits));
  const __m256i shift = _mm256_set1_epi32(static_cast<int>(r.shift));
  const __m256i half = _mm256_set1_epi32(static_cast<int>(r.half));
  const __m256i threshold = _mm256_set1_epi16(static_cast<int16_t>(r.threshold));
  const __m256i maxDifference = _mm256_set1_epi16(static_cast<int16_t>(r.maxDifference));
  const __m256i zero = _mm256_setzero_si256();
  uint64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m256i v;
    if constexpr (Frames == 1) {
      v = CorrectAvx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(low + i)), gl, addBits, shift, half);
    } else if constexpr (Frames == 2) {
      v = CorrectAvx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(high + i)), gh, addBits, shift, half);
    } else {
      const __m256i vL =
          CorrectAvx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(low + i)), gl, addBits, shift, half);
      const __m256i vH =
          CorrectAvx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(high + i)), gh, addBits, shift, half);
      // vH < threshold, and vL - vH (0 when vL <= vH) within the difference.
      const __m256i highAbove = _mm256_cmpeq_epi16(_mm256_subs_epu16(threshold, vH), zero);
      // Two saturating steps: vL = 3200, vH = 3000 and a difference of 128 leave 200 and then 72,
      // not zero, so the pixel is not close and the low value is taken.
      const __m256i close = _mm256_cmpeq_epi16(_mm256_subs_epu16(_mm256_subs_epu16(vL, vH), maxDifference), zero);
      v = _mm256_blendv_epi8(vL, vH, _mm256_andnot_si256(highAbove, close));
    }
    // 0xD8 swaps the two middle 64-bit quarters, giving pixels 0 to 15 in order. The store is the
    // unaligned form because a header may precede the pixels.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), _mm256_permute4x64_epi64(v, 0xD8));
  }
  // At most 15 pixels are left for the portable loop, which rounds and chooses in the same way, so
  // the seam does not show in the image.
  MergeRunFixed<Frames>(r, low + i, high + i, out + 2 * i, count - i);
}

bool HasAvx2() {
  // The processor is asked once; initialisation of a function-local static is guarded by the
  // language, so bands on several threads may arrive here together.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// Calls run with the frames choice (1 low, 2 high, else the merge) as a
// constant, so that each loop is built for its choice.
template <typename Run>
void ForFrames(uint32_t eMergeFrames, const Run& run) {
  // The choice travels as the type of the argument, which is why the callers read
  // decltype(frames)::value instead of a runtime number. Any value other than 1 and 2 merges both
  // images.
  switch (eMergeFrames) {
    case 1:
      run(std::integral_constant<int, 1>{});
      break;
    case 2:
      run(std::integral_constant<int, 2>{});
      break;
    default:
      run(std::integral_constant<int, 0>{});
      break;
  }
}

void MergeRunsFixed(uint32_t eMergeFrames, const Fixed& r, const uint16_t* low, const uint16_t* high, uint8_t* out,
                    uint64_t pixelCount) {
  ForFrames(eMergeFrames, [&](auto frames) {
#if defined(__x86_64__) || defined(__i386__)
    // The AVX2 loop lies behind a runtime test because a processor without those instructions
    // would fault on it.
    if (HasAvx2()) {
      MergeRunFixedAvx2<decltype(frames)::value>(r, low, high, out, pixelCount);
      return;
    }
#endif
    MergeRunFixed<decltype(frames)::value>(r, low, high, out, pixelCount);
  });
}

template <bool Uniform>
void MergeRuns(uint32_t eMergeFrames, const Planes& planes, const uint16_t* low, const uint16_t* high, uint8_t* out,
               uint64_t pixelCount) {
  ForFrames(eMergeFrames,
            [&](auto frames) { MergeRun<decltype(frames)::value, Uniform>(planes, low, high, out, pixelCount); });
}

// A full frame is merged in bands on a few threads: the merge is bound by its
// arithmetic, so one core leaves most of the memory bandwidth unused. Bands
// start on whole 64-pixel blocks.
constexpr uint64_t kBandAlign = 64;

}  // namespace

// A frames choice of 0 selects the merge of both images in ForFrames.
CHWMergeReferenceFrames::CHWMergeReferenceFrames() { m_MergeEnables = {false, 0, 0}; }

CHWMergeReferenceFrames::~CHWMergeReferenceFrames() = default;

// Equals 32767 / 2^uiBits, the largest positive value of a signed 16-bit number with that many
// fraction bits: 3 bits give 4096 - 0.125 = 4095.875. More than 15 bits give 0.
double CHWMergeReferenceFrames::GetAdditiveLimit(uint32_t uiBits) {
  if (uiBits > 15) return 0.0;
  return std::ldexp(1.0, 15 - static_cast<int>(uiBits)) - std::ldexp(1.0, -static_cast<int>(uiBits));
}

uint16_t CHWMergeReferenceFrames::ToRaw(double dValue, uint32_t uiFracBits, bool bSigned, bool* pSaturated) {
  // The raw magnitude is trunc(|x| * 2^bits); what the 16 bits cannot hold
  // is pinned to their end instead of wrapping.
  const double scaled = std::trunc(std::ldexp(std::fabs(dValue), static_cast<int>(uiFracBits)));
  // The sign is put back after truncating the magnitude, so values round toward zero: with 2 bits,
  // -1.3 scales to 5.2, becomes -5 and is returned as 65531, its two's complement bits.
  const bool negative = dValue < 0.0;
  double lo = bSigned ? -32768.0 : 0.0;
  double hi = bSigned ? 32767.0 : 65535.0;
  double raw = negative ? -scaled : scaled;
  bool saturated = false;
  // Only NaN differs from itself. It passes both range tests below and must not reach the integer
  // conversion, so it becomes 0 and counts as saturated.
  if (!(raw == raw)) {
    raw = 0.0;
    saturated = true;
  } else if (raw < lo) {
    raw = lo;
    saturated = true;
  } else if (raw > hi) {
    raw = hi;
    saturated = true;
  }
  // The flag is set but not cleared here, so one variable can gather the result of many
  // conversions; the caller starts it at false.
  if (saturated && pSaturated != nullptr) *pSaturated = true;
  const int32_t v = static_cast<int32_t>(raw);
  return static_cast<uint16_t>(v & 0xFFFF);
}

double CHWMergeReferenceFrames::FromRaw(uint16_t usRaw, uint32_t uiFracBits, bool bSigned) {
  const double v = bSigned ? static_cast<double>(static_cast<int16_t>(usRaw)) : static_cast<double>(usRaw);
  return std::ldexp(v, -static_cast<int>(uiFracBits));
}

// Drops both forms of the frames, the four single values through the flag and the planes
// themselves. Size and fraction bits stay, so SetFrameFromBuffer can still check counts against
// them.
void CHWMergeReferenceFrames::FreeFrames() {
  m_bUniform = false;
  m_pAddLow.reset();
  m_pAddHigh.reset();
  m_pMulLow.reset();
  m_pMulHigh.reset();
}

// For planes allocated with new[], such as those CreateReferenceFramesFromValues hands out. Null
// planes are allowed, and clearing the structure afterwards makes a second call do nothing.
void CHWMergeReferenceFrames::FreeRefFrames(ref_frames_t* pFrames) {
  if (pFrames == nullptr) return;
  delete[] pFrames->pAdditiveLowGain;
  delete[] pFrames->pAdditiveHighGain;
  delete[] pFrames->pMultiplicativeLowGain;
  delete[] pFrames->pMultiplicativeHighGain;
  *pFrames = ref_frames_t{};
}

// Builds all four frames at once in one of three forms: four single values when there is no step
// and no pOut, constant planes when a caller wants the raw data, or ramps when a step is given.
// Planes returned in pOut belong to the caller and are released with FreeRefFrames. After a
// failure the object holds no frames and pOut is empty.
int CHWMergeReferenceFrames::CreateReferenceFramesFromValues(uint32_t uiWidth, uint32_t uiHeight, double dAddLow,
                                                             double dAddHigh, double dMulLow, double dMulHigh,
                                                             uint32_t uiAddFracBits, uint32_t uiMulFracBits,
                                                             double dAddStep, double dMulStep, ref_frames_t* pOut) {
  static constexpr const char* kName = "CHWMergeReferenceFrames::CreateReferenceFramesFromValues";
  CLog* log = CLog::GetInstance();
  // Emptied before any return, so a caller who frees the structure after a failure does not free
  // stale pointers.
  if (pOut != nullptr) *pOut = ref_frames_t{};
  // CreateReferenceFramesFromGain sets this again after the call; frames made in any other way
  // must not pass for gain frames.
  m_bFromGain = false;
  // Every plane goes with a change of size, so none is ever shorter than
  // width x height.
  FreeFrames();
  // Judged on the values as given, before conversion to fixed point.
  m_bIdentity =
      dAddLow == 0.0 && dAddHigh == 0.0 && dMulLow == 1.0 && dMulHigh == 1.0 && dAddStep == 0.0 && dMulStep == 0.0;
  const uint64_t n = uint64_t{uiWidth} * uiHeight;
  // Only planes take memory: frames held as four values may cover a region
  // and the sensor rows above it on any sensor.
  const bool bPlanes = dAddStep != 0.0 || dMulStep != 0.0 || pOut != nullptr;
  // The product was formed in 64 bits, so two large 32-bit sides cannot wrap past this check.
  if (n == 0 || n > (bPlanes ? MAX_REFERENCE_PIXELS : MAX_UNIFORM_PIXELS) || uiAddFracBits > MAX_ADD_FRAC_BITS ||
      uiMulFracBits > MAX_MUL_FRAC_BITS) {
    log->log(LOG_ERROR, "%s: Invalid reference frames: w: %u, h: %u, add bits: %u, mul bits: %u\n", kName, uiWidth,
             uiHeight, uiAddFracBits, uiMulFracBits);
    return -1;
  }
  // The fraction bits are stored along with the size: planes loaded later from buffers or files
  // are decoded with them, and the merge takes its limit from them.
  m_uiWidth = uiWidth;
  m_uiHeight = uiHeight;
  m_uiAddFracBits = uiAddFracBits;
  m_uiMulFracBits = uiMulFracBits;

  // Frames of one value per plane (no step) need one conversion per plane,
  // and raw planes only for a caller who takes them.
  const bool bUniform = dAddStep == 0.0 && dMulStep == 0.0;
  const bool bRaw = bPlanes;
  bool saturated = false;
  if (!bRaw) {
    // The order low additive, high additive, low multiplicative, high multiplicative is shared
    // with MaterializeUniform and MergeRange, which index m_dUniform by it.
    const uint16_t values[4] = {
        ToRaw(dAddLow, uiAddFracBits, true, &saturated), ToRaw(dAddHigh, uiAddFracBits, true, &saturated),
        ToRaw(dMulLow, uiMulFracBits, false, &saturated), ToRaw(dMulHigh, uiMulFracBits, false, &saturated)};
    m_dUniform[0] = FromRaw(values[0], uiAddFracBits, true);
    m_dUniform[1] = FromRaw(values[1], uiAddFracBits, true);
    m_dUniform[2] = FromRaw(values[2], uiMulFracBits, false);
    m_dUniform[3] = FromRaw(values[3], uiMulFracBits, false);
    m_bUniform = true;
    if (saturated) {
      log->log(LOG_WARNING, "%s: Reference values beyond the 16-bit fixed-point range were saturated.\n", kName);
    }
    return 0;
  }
  // Held by unique_ptr until release at the end, so a failed allocation of one plane frees the
  // others.
  std::unique_ptr<uint16_t[]> raw[4];
  for (auto& plane : raw) plane = AllocateRaw(n);
  m_pAddLow = AllocateDoubles(n);
  m_pAddHigh = AllocateDoubles(n);
  m_pMulLow = AllocateDoubles(n);
  m_pMulHigh = AllocateDoubles(n);
  if (!raw[0] || !raw[1] || !raw[2] || !raw[3] || !HasFrames()) {
    FreeFrames();
    log->log(LOG_ERROR, "%s: Unable to allocate memory for reference frames: uiNumValues= %llu\n", kName,
             static_cast<unsigned long long>(n));
    return -1;
  }

  // Writes a low and a high ramp by the same step, each falling back to its own start once past
  // the limit. With 8 fraction bits the limit is 255, so a start of 254 and a step of 1 give 254,
  // 255, 254 and so on. A step of 0 keeps the pair constant while the other pair may ramp.
  auto fill = [&](uint16_t* lowRaw, uint16_t* highRaw, double startLow, double startHigh, double step, uint32_t bits,
                  bool bSigned) {
    const double limit = std::ldexp(1.0, 16 - static_cast<int>(bits)) - 1.0;
    double a = startLow;
    double b = startHigh;
    for (uint64_t i = 0; i < n; ++i) {
      lowRaw[i] = ToRaw(a, bits, bSigned, &saturated);
      highRaw[i] = ToRaw(b, bits, bSigned, &saturated);
      if (step != 0.0) {
        a += step;
        b += step;
        if (a > limit) a = startLow;
        if (b > limit) b = startHigh;
      }
    }
  };
  // Reached only when the caller takes the raw planes, since uniform frames without pOut have
  // returned above. Each value is converted once rather than once per pixel.
  if (bUniform) {
    const uint16_t values[4] = {
        ToRaw(dAddLow, uiAddFracBits, true, &saturated), ToRaw(dAddHigh, uiAddFracBits, true, &saturated),
        ToRaw(dMulLow, uiMulFracBits, false, &saturated), ToRaw(dMulHigh, uiMulFracBits, false, &saturated)};
    for (int p = 0; p < 4; ++p) std::fill_n(raw[p].get(), n, values[p]);
    std::fill_n(m_pAddLow.get(), n, FromRaw(values[0], uiAddFracBits, true));
    std::fill_n(m_pAddHigh.get(), n, FromRaw(values[1], uiAddFracBits, true));
    std::fill_n(m_pMulLow.get(), n, FromRaw(values[2], uiMulFracBits, false));
    std::fill_n(m_pMulHigh.get(), n, FromRaw(values[3], uiMulFracBits, false));
  } else {
    fill(raw[0].get(), raw[1].get(), dAddLow, dAddHigh, dAddStep, uiAddFracBits, true);
    fill(raw[2].get(), raw[3].get(), dMulLow, dMulHigh, dMulStep, uiMulFracBits, false);
    // The doubles are derived from the raw planes, not from the ramps, so that this merger and a
    // user of the raw planes apply equal corrections.
    for (uint64_t i = 0; i < n; ++i) {
      m_pAddLow[i] = FromRaw(raw[0][i], uiAddFracBits, true);
      m_pAddHigh[i] = FromRaw(raw[1][i], uiAddFracBits, true);
      m_pMulLow[i] = FromRaw(raw[2][i], uiMulFracBits, false);
      m_pMulHigh[i] = FromRaw(raw[3][i], uiMulFracBits, false);
    }
  }
  if (saturated) {
    log->log(LOG_WARNING, "%s: Reference values beyond the 16-bit fixed-point range were saturated.\n", kName);
  }
  if (pOut != nullptr) {
    pOut->uiWidth = uiWidth;
    pOut->uiHeight = uiHeight;
    // Ownership of the raw planes passes to the caller here; the merger keeps only its own
    // doubles.
    pOut->pAdditiveLowGain = raw[0].release();
    pOut->pAdditiveHighGain = raw[1].release();
    pOut->pMultiplicativeLowGain = raw[2].release();
    pOut->pMultiplicativeHighGain = raw[3].release();
  }
  return 0;
}

int CHWMergeReferenceFrames::CreateReferenceFramesFromGain(uint32_t uiWidth, uint32_t uiHeight, double dMulLow,
                                                           double dMulHigh, ref_frames_t* pOut) {
  const int iResult = CreateReferenceFramesFromValues(uiWidth, uiHeight, 0.0, 0.0, dMulLow, dMulHigh, m_uiAddFracBits,
                                                      m_uiMulFracBits, 0.0, 0.0, pOut);
  // Set after the call because CreateReferenceFramesFromValues clears it. It holds until the size
  // changes, a plane is replaced or frames are built from other values.
  m_bFromGain = iResult == 0;
  return iResult;
}

int CHWMergeReferenceFrames::CreateDefaultReferenceFrames(uint32_t uiWidth, uint32_t uiHeight, ref_frames_t* pOut) {
  return CreateReferenceFramesFromValues(uiWidth, uiHeight, 0.0, 0.0, 1.0, 1.0, m_uiAddFracBits, m_uiMulFracBits, 0.0,
                                         0.0, pOut);
}

// Checks the one or two files and, on success, leaves each positioned just behind its meta-data
// block, where RemainingBytes and ReadPlanePair start. When both are given their sizes must agree,
// because one width and height serve all four planes. The outputs are written only on success.
int CHWMergeReferenceFrames::CheckReferenceMetaData(std::FILE* pDsnu, std::FILE* pPrnu, uint32_t* pWidth,
                                                    uint32_t* pHeight) {
  static constexpr const char* kName = "CHWMergeReferenceFrames::CheckReferenceMetaData";
  CLog* log = CLog::GetInstance();
  if (pDsnu == nullptr && pPrnu == nullptr) {
    log->log(LOG_ERROR, "%s: Both file pointers are null.  One must be valid!\n", kName);
    return -1;
  }
  if (pWidth == nullptr || pHeight == nullptr) return -1;
  uint32_t w = 0;
  uint32_t h = 0;
  if (pDsnu != nullptr) {
    CMetaData meta;
    // A file whose block is no meta-data block is no reference file.
    if (meta.ParseFile(pDsnu) != 0 || !meta.IsValidMagic() || meta.GetFrameSize(&w, &h) != 0 ||
        std::fseek(pDsnu, static_cast<long>(meta.MetadataLength), SEEK_SET) != 0) {
      log->log(LOG_ERROR, "%s: Error parsing DSNU File Meta Data\n", kName);
      return -1;
    }
    log->log(LOG_DEBUG, "%s: DSNU File size w: %d, h: %d.\n", kName, w, h);
  }
  if (pPrnu != nullptr) {
    CMetaData meta;
    uint32_t pw = 0;
    uint32_t ph = 0;
    if (meta.ParseFile(pPrnu) != 0 || !meta.IsValidMagic() || meta.GetFrameSize(&pw, &ph) != 0) {
      log->log(LOG_ERROR, "%s: Error parsing PRNU File Meta Data\n", kName);
      return -1;
    }
    if (pDsnu != nullptr && (pw != w || ph != h)) {
      log->log(LOG_ERROR, "%s: PRNU File size w: %d, h: %d does not match DSNU size w: %d, h: %d\n", kName, pw, ph, w,
               h);
      return -1;
    }
    if (std::fseek(pPrnu, static_cast<long>(meta.MetadataLength), SEEK_SET) != 0) {
      log->log(LOG_ERROR, "%s: Error parsing PRNU File Meta Data\n", kName);
      return -1;
    }
    w = pw;
    h = ph;
  }
  *pWidth = w;
  *pHeight = h;
  return 0;
}

int CHWMergeReferenceFrames::ReadPlanePair(std::FILE* pFile, uint64_t uiCount, uint16_t* pLow, uint16_t* pHigh) {
  // Little-endian on disk whatever the host.
  uint8_t bytes[kReadChunkValues * 2];
  // A file holds the whole low plane followed by the whole high plane, not alternating values. A
  // plane of 20,000 values is read in chunks of 8192, 8192 and 3616; a short read returns -1 with
  // the planes partly filled.
  for (uint16_t* plane : {pLow, pHigh}) {
    for (uint64_t done = 0; done < uiCount;) {
      const uint64_t chunk = std::min<uint64_t>(kReadChunkValues, uiCount - done);
      if (std::fread(bytes, 2, chunk, pFile) != chunk) return -1;
      for (uint64_t i = 0; i < chunk; ++i) plane[done + i] = kvrx::LoadLE16(bytes + 2 * i);
      done += chunk;
    }
  }
  return 0;
}

// Takes the additive planes from the DSNU file and the multiplicative ones from the PRNU file. The
// planes of a file not given stay uniform: 0 for the additive pair, dMulLow and dMulHigh for the
// multiplicative one.
int CHWMergeReferenceFrames::CreateReferenceFrames(const wchar_t* pDsnuPath, const wchar_t* pPrnuPath, double dMulLow,
                                                   double dMulHigh, ref_frames_t* pOut) {
  static constexpr const char* kName = "CHWMergeReferenceFrames::CreateReferenceFrames";
  CLog* log = CLog::GetInstance();
  // The old frames go first, so a file that cannot be opened or parsed leaves the merger without
  // frames rather than with those of an earlier call.
  FreeFrames();
  // Only read: reference files on read-only media must load.
  FilePtr dsnu;
  FilePtr prnu;
  if (pDsnuPath != nullptr) {
    dsnu.reset(OpenInputFileWide(pDsnuPath));
    if (!dsnu) {
      log->log(LOG_ERROR, "%s: Could not open DSNU File %s\n", kName, kvrx::WideToUtf8(pDsnuPath).c_str());
      return -1;
    }
  }
  if (pPrnuPath != nullptr) {
    prnu.reset(OpenInputFileWide(pPrnuPath));
    if (!prnu) {
      log->log(LOG_ERROR, "%s: Could not open PRNU File %s\n", kName, kvrx::WideToUtf8(pPrnuPath).c_str());
      return -1;
    }
  }
  uint32_t w = 0;
  uint32_t h = 0;
  if (CheckReferenceMetaData(dsnu.get(), prnu.get(), &w, &h) != 0) return -1;
  const uint64_t n = uint64_t{w} * h;
  // A file too short for its own geometry is refused before anything is
  // allocated for that geometry.
  for (std::FILE* f : {dsnu.get(), prnu.get()}) {
    if (f == nullptr) continue;
    const int64_t left = RemainingBytes(f);
    // Two planes of two bytes per value need 4 * n bytes: 1000 x 1000 pixels need 4,000,000. The
    // pixel limit is tested first, which keeps 4 * n from overflowing.
    if (n > MAX_REFERENCE_PIXELS || left < 0 || static_cast<uint64_t>(left) < 4 * n) {
      log->log(LOG_ERROR, "%s: %s File is too short for w: %d, h: %d.\n", kName, f == dsnu.get() ? "DSNU" : "PRNU", w,
               h);
      return -1;
    }
  }
  if (CreateReferenceFramesFromValues(w, h, 0.0, 0.0, dMulLow, dMulHigh, m_uiAddFracBits, m_uiMulFracBits, 0.0, 0.0,
                                      pOut) != 0) {
    return -1;
  }
  // Without pOut the call above holds just four values, but the loader writes into planes. With
  // pOut the planes exist already and this does nothing.
  if (MaterializeUniform() != 0) {
    FreeRefFrames(pOut);
    return -1;
  }
  int result = 0;
  // Reads one file's pair of planes into the caller's raw planes, or into temporary ones when
  // there is no pOut, then converts them into the doubles used for merging.
  auto load = [&](std::FILE* f, uint16_t* outLow, uint16_t* outHigh, std::unique_ptr<double[]>& low,
                  std::unique_ptr<double[]>& high, bool bSigned, uint32_t bits, const char* allocError,
                  const char* kind) {
    std::unique_ptr<uint16_t[]> tmpLow;
    std::unique_ptr<uint16_t[]> tmpHigh;
    if (outLow == nullptr || outHigh == nullptr) {
      tmpLow = AllocateRaw(n);
      tmpHigh = AllocateRaw(n);
      if (!tmpLow || !tmpHigh) {
        log->log(LOG_ERROR, allocError, kName);
        return -1;
      }
      outLow = tmpLow.get();
      outHigh = tmpHigh.get();
    }
    if (ReadPlanePair(f, n, outLow, outHigh) != 0) {
      log->log(LOG_ERROR, "%s: Short read of %s File\n", kName, kind);
      return -1;
    }
    for (uint64_t i = 0; i < n; ++i) {
      low[i] = FromRaw(outLow[i], bits, bSigned);
      high[i] = FromRaw(outHigh[i], bits, bSigned);
    }
    // Any loaded file ends the identity state, whatever values it holds.
    m_bIdentity = false;
    return 0;
  };
  const bool toOut = pOut != nullptr;
  if (dsnu) {
    result =
        load(dsnu.get(), toOut ? pOut->pAdditiveLowGain : nullptr, toOut ? pOut->pAdditiveHighGain : nullptr, m_pAddLow,
             m_pAddHigh, true, m_uiAddFracBits, "%s: Unable to allocate memory for DSNU data\n", "DSNU");
  }
  if (prnu && result == 0) {
    result = load(prnu.get(), toOut ? pOut->pMultiplicativeLowGain : nullptr,
                  toOut ? pOut->pMultiplicativeHighGain : nullptr, m_pMulLow, m_pMulHigh, false, m_uiMulFracBits,
                  "%s: Unable to allocate memory for PRNU data\n", "PRNU");
  }
  if (result != 0) {
    // Half-loaded frames would merge with a correction no file holds.
    FreeFrames();
    FreeRefFrames(pOut);
  }
  return result;
}

void CHWMergeReferenceFrames::SetSize(uint32_t uiWidth, uint32_t uiHeight) {
  // An unchanged size keeps the frames, so a caller can replace a single plane and leave the other
  // three in force. A new size drops them all, as they would no longer match pixel for pixel.
  if (uiWidth == m_uiWidth && uiHeight == m_uiHeight) return;
  m_bFromGain = false;
  FreeFrames();
  m_uiWidth = uiWidth;
  m_uiHeight = uiHeight;
}

// Replaces one plane and keeps the other three; the count must match the current size exactly, so
// SetSize comes first.
int CHWMergeReferenceFrames::SetFrameFromBuffer(std::unique_ptr<double[]>& frame, const uint16_t* pValues,
                                                uint32_t uiCount, bool bSigned, uint32_t uiFracBits) {
  static constexpr const char* kName = "CHWMergeReferenceFrames::SetFrameFromBuffer";
  if (pValues == nullptr || uint64_t{uiCount} != uint64_t{m_uiWidth} * m_uiHeight) return -1;
  m_bFromGain = false;
  // Uniform frames are expanded before the replacement: while m_bUniform is set, MergeRange uses
  // the four single values and would ignore the new plane.
  if (MaterializeUniform() != 0) return -1;
  // The old plane is released before the new one is allocated, so that both are not in memory at
  // once. If the allocation then fails, this plane is gone.
  frame.reset();
  frame = AllocateDoubles(uiCount);
  if (!frame) {
    CLog::GetInstance()->log(LOG_ERROR, "%s: Unable to allocate memory for FPN data: uiNumValues= %d\n", kName,
                             uiCount);
    return -1;
  }
  for (uint32_t i = 0; i < uiCount; ++i) frame[i] = FromRaw(pValues[i], uiFracBits, bSigned);
  m_bIdentity = false;
  return 0;
}

// Turns four single values into four filled planes without changing the correction they stand for;
// frames already held as planes are left alone. Any failure drops all the frames.
int CHWMergeReferenceFrames::MaterializeUniform() {
  if (!m_bUniform) return 0;
  const uint64_t n = uint64_t{m_uiWidth} * m_uiHeight;
  // Uniform frames may cover more pixels than planes are allowed to, so frames that merged well as
  // four values can be refused here.
  if (n > MAX_REFERENCE_PIXELS) {
    FreeFrames();
    return -1;
  }
  std::unique_ptr<double[]>* planes[4] = {&m_pAddLow, &m_pAddHigh, &m_pMulLow, &m_pMulHigh};
  for (int p = 0; p < 4; ++p) {
    *planes[p] = AllocateDoubles(n);
    if (!*planes[p]) {
      CLog::GetInstance()->log(LOG_ERROR, "%s: Unable to allocate memory for FPN data: uiNumValues= %llu\n",
                               "CHWMergeReferenceFrames::MaterializeUniform", static_cast<unsigned long long>(n));
      FreeFrames();
      return -1;
    }
    std::fill_n(planes[p]->get(), n, m_dUniform[p]);
  }
  m_bUniform = false;
  return 0;
}

int CHWMergeReferenceFrames::SetAdditiveLowFromBuffer(const uint16_t* pValues, uint32_t uiCount) {
  // Additive values are signed, as a correction may lower a pixel; multiplicative ones are
  // unsigned, which keeps every product from going below zero.
  return SetFrameFromBuffer(m_pAddLow, pValues, uiCount, true, m_uiAddFracBits);
}
int CHWMergeReferenceFrames::SetAdditiveHighFromBuffer(const uint16_t* pValues, uint32_t uiCount) {
  return SetFrameFromBuffer(m_pAddHigh, pValues, uiCount, true, m_uiAddFracBits);
}
int CHWMergeReferenceFrames::SetMultiplicativeLowFromBuffer(const uint16_t* pValues, uint32_t uiCount) {
  return SetFrameFromBuffer(m_pMulLow, pValues, uiCount, false, m_uiMulFracBits);
}
int CHWMergeReferenceFrames::SetMultiplicativeHighFromBuffer(const uint16_t* pValues, uint32_t uiCount) {
  return SetFrameFromBuffer(m_pMulHigh, pValues, uiCount, false, m_uiMulFracBits);
}

void CHWMergeReferenceFrames::DoMerge(const uint16_t* low, const uint16_t* high, uint8_t* out, uint64_t pixelCount,
                                      uint64_t k0) const {
  // k0 is the plane index that belongs to the first image pixel. Each band writes its own part of
  // the output, so the bands need no lock.
  kvrx::RunInBands(pixelCount, kvrx::BandCount(pixelCount), kBandAlign,
                   [&](uint64_t, uint64_t first, uint64_t end) { MergeRange(low, high, out, first, end - first, k0); });
}

void CHWMergeReferenceFrames::MergeRange(const uint16_t* low, const uint16_t* high, uint8_t* out, uint64_t start,
                                         uint64_t count, uint64_t k0) const {
  // The pointers passed in are those of the whole image; start moves all three, the output by two
  // bytes per pixel.
  low += start;
  high += start;
  out += 2 * start;
  const double limit = GetAdditiveLimit(m_uiAddFracBits);
  if (m_bUniform) {
    int64_t steps[4];
    // Values made by ToRaw and FromRaw are whole steps and pass. The limits on the fraction bits
    // keep the sums and products of the integer loops within 32 bits.
    if (ToSteps(m_dUniform[0], m_uiAddFracBits, -32768, 32767, &steps[0]) &&
        ToSteps(m_dUniform[1], m_uiAddFracBits, -32768, 32767, &steps[1]) &&
        ToSteps(m_dUniform[2], m_uiMulFracBits, 0, 65535, &steps[2]) &&
        ToSteps(m_dUniform[3], m_uiMulFracBits, 0, 65535, &steps[3]) && m_uiAddFracBits <= MAX_ADD_FRAC_BITS &&
        m_uiMulFracBits <= MAX_MUL_FRAC_BITS) {
      const uint32_t shift = m_uiAddFracBits + m_uiMulFracBits;
      const Fixed fixed{{static_cast<int32_t>(steps[0]), static_cast<uint32_t>(steps[2])},
                        {static_cast<int32_t>(steps[1]), static_cast<uint32_t>(steps[3])},
                        m_uiAddFracBits,
                        shift,
                        shift == 0 ? 0u : 1u << (shift - 1),
                        m_usHighGainThreshold,
                        m_usMaxDifference};
      MergeRunsFixed(m_MergeEnables.eMergeFrames, fixed, low, high, out, count);
      return;
    }
    // Values between the steps merge as doubles.
    const Planes values{&m_dUniform[0], &m_dUniform[1],        &m_dUniform[2],   &m_dUniform[3],
                        limit,          m_usHighGainThreshold, m_usMaxDifference};
    MergeRuns<true>(m_MergeEnables.eMergeFrames, values, low, high, out, count);
    return;
  }
  // Planes are indexed by sensor position: with a width of 2000 and a start row of 100, k0 is
  // 200,000 and image pixel 0 uses plane value 200,000. Uniform frames need no index.
  const uint64_t k = k0 + start;
  const Planes planes{m_pAddLow.get() + k,   m_pAddHigh.get() + k, m_pMulLow.get() + k, m_pMulHigh.get() + k, limit,
                      m_usHighGainThreshold, m_usMaxDifference};
  MergeRuns<false>(m_MergeEnables.eMergeFrames, planes, low, high, out, count);
}

// The output buffer needs room for the header and two bytes per pixel. Pixels are written behind
// the header's place first, and EndPieces fills in the header last.
int CHWMergeReferenceFrames::MergeFrames(const uint16_t* low, const uint16_t* high, uint8_t* out, uint64_t pixelCount) {
  if (low == nullptr || high == nullptr || out == nullptr) return -1;
  const int64_t headerBytes = BeginPieces(pixelCount);
  if (headerBytes < 0) return -1;
  uint8_t* pixels = out + headerBytes;
  if (m_bStatistics) {
    DoMergeWithStats(low, high, pixels, pixelCount, m_uiPiecesK0);
  } else {
    DoMerge(low, high, pixels, pixelCount, m_uiPiecesK0);
  }
  EndPieces(out, pixelCount);
  return 0;
}

// Checks that the frames cover the image and returns the header length, which is where the pixels
// start, or -1. A caller that merges in pieces runs this once before the first MergePiece, as it
// stores the plane offset and header length the later steps use.
int64_t CHWMergeReferenceFrames::BeginPieces(uint64_t pixelCount) {
  static constexpr const char* kName = "CHWMergeReferenceFrames::MergeFrames";
  CLog* log = CLog::GetInstance();
  if (!HasFrames()) return -1;
  uint64_t n = uint64_t{m_uiWidth} * m_uiHeight;
  if (m_uiMergeStartRowOffset != 0) {
    if (m_uiMergeStartRowOffset < m_uiHeight) {
      // Rows above the start row do not count: frames of 2000 x 1000 with a start row of 100 leave
      // 1,800,000 values, and an image with more pixels is refused.
      n -= uint64_t{m_uiWidth} * m_uiMergeStartRowOffset;
    } else {
      log->log(LOG_WARNING,
               "%s: m_uiMergeStartRowOffset: %d, larger than m_uiHeight: %d, m_uiWidth= %d. Setting to 0.\n", kName,
               m_uiMergeStartRowOffset, m_uiHeight, m_uiWidth);
      // The member itself is reset, so later merges also start at row 0 until a new offset is set.
      m_uiMergeStartRowOffset = 0;
    }
  }
  if (n < pixelCount) {
    // Refused: the caller must not take the untouched buffer for a merge.
    log->log(LOG_ERROR, "%s: The reference frames are smaller than then recieved image. Can not merge.\n", kName);
    log->log(LOG_ERROR, "%s: m_uiWidth: %d, m_uiHeight: %d, m_uiMergeStartRowOffset: %d, image pixels: %d\n", kName,
             m_uiWidth, m_uiHeight, m_uiMergeStartRowOffset, static_cast<uint32_t>(pixelCount));
    return -1;
  }
  int headerBytes = 0;
  GetOutputOverhead(m_MergeEnables.eMergeFormat, pixelCount, 16, &headerBytes, nullptr);
  m_uiPiecesK0 = uint64_t{m_uiMergeStartRowOffset} * m_uiWidth;
  m_iPiecesHeaderBytes = headerBytes;
  return headerBytes;
}

void CHWMergeReferenceFrames::MergePiece(const uint16_t* low, const uint16_t* high, uint8_t* pixels, uint64_t first,
                                         uint64_t count) const {
  // first counts from the start of the image, and low, high and pixels are the bases of the whole
  // image, with pixels already behind the header. Pieces may come in any order if they do not
  // overlap, since nothing in the object changes.
  MergeRange(low, high, pixels, first, count, m_uiPiecesK0);
}

void CHWMergeReferenceFrames::EndPieces(uint8_t* out, uint64_t pixelCount) {
  const int headerBytes = m_iPiecesHeaderBytes;
  // Works on a copy so that m_MetaData keeps describing the source frame; the header describes the
  // merged one, with 16 bits and no HDR.
  CMetaData copy = m_MetaData;
  copy.SetPixelBitDepth(16);
  copy.SetHDRMode(false);
  copy.SetPixelOrderedImage(!m_bBigEndian);
  // For any format other than TIFF and FITS the output is left as the merge wrote it.
  if (m_MergeEnables.eMergeFormat == kvrx::kMergeFormatTiff) {
    m_TiffMaker.BuildHeader(out, static_cast<uint32_t>(headerBytes), copy, m_bBigEndian);
  } else if (m_MergeEnables.eMergeFormat == kvrx::kMergeFormatFits) {
    m_FitsInterface.FillImageBuffer(out, static_cast<uint32_t>(headerBytes), static_cast<uint32_t>(pixelCount), copy,
                                    m_bBigEndian);
  }
}

void CHWMergeReferenceFrames::DoMergeWithStats(const uint16_t* low, const uint16_t* high, uint8_t* out,
                                               uint64_t pixelCount, uint64_t k0) {
  static constexpr const char* kName = "CHWMergeReferenceFrames::DoMergeWithStats";
  uint32_t W = 0, H = 0, w = 0, h = 0, pre = 0, post = 0, preRows = 0, postRows = 0;
  m_MetaData.GetFrameSizeBinned(&W, &H);
  m_MetaData.GetImageSizeBinned(&w, &h);
  m_MetaData.GetRowReferencePixelsBinned(&pre, &post);
  m_MetaData.GetReferenceRowsBinned(&preRows, &postRows);
  CLog* log = CLog::GetInstance();
  log->log(kImageLogLevel, "%s: uiTotalFrameWidth= %d, uiTotalFrameHeight= %d\n", kName, W, H);
  log->log(kImageLogLevel, "%s: uiImageWidth= %d, uiImageHeight= %d\n", kName, w, h);
  m_MergedStats.Reset();
  // With no row length the image cannot be split into rows, so it is merged whole and counted
  // afterwards. The merge has to come first because the statistics read the merged pixels.
  if (W == 0) {
    DoMerge(low, high, out, pixelCount, k0);
    AddImagePixelStatistics(out, pixelCount, W, w, h, pre, preRows);
    m_MergedStats.Finish();
    return;
  }
  // Bands of whole frame rows, each merged a few rows at a time and counted
  // while those rows are still in the core's cache.
  constexpr uint64_t kChunkRows = 8;
  // Rounded up so that a partial last row is merged too: 2050 pixels with W = 1000 make 3 rows,
  // and the minimum below ends the last chunk at 2050 instead of 3000.
  const uint64_t rows = (pixelCount + W - 1) / W;
  m_StatisticsBands.Run(rows, kvrx::StatisticsBandCount(pixelCount), &m_MergedStats, nullptr,
                        [&](uint64_t first, uint64_t end, CImageStatistics* stats, CImageStatistics*) {
                          for (uint64_t r = first; r < end; r += kChunkRows) {
                            const uint64_t chunkEnd = std::min(end, r + kChunkRows);
                            const uint64_t from = r * W;
                            const uint64_t to = std::min(pixelCount, chunkEnd * W);
                            // The same rows are merged and then counted, in that order, and the
                            // counts go to the object handed to this band, so bands do not update
                            // shared counters.
                            MergeRange(low, high, out, from, to - from, k0);
                            AddImagePixelStatistics(out, pixelCount, W, w, h, pre, preRows, r, chunkEnd, *stats);
                          }
                        });
  // Runs once, after every band has returned, as the figures are complete only then.
  m_MergedStats.Finish();
}
