// The BT.601 conversion of packed YUV, shared by the video overlay's picture and the texture
// upload of the two packed-YUV texture formats.
#include <emmintrin.h>

#include "runtime/nv2a/nv2a_internal.h"

// The vector steps are inlined into the row loop: returned by value through memory they would
// cost more than the arithmetic.
#if defined(_MSC_VER)
#define KV_YUV_INLINE __forceinline
#else
#define KV_YUV_INLINE inline __attribute__((always_inline))
#endif

namespace {

uint8_t Clamp8(int32_t value) {
  return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// Two 16-bit coefficients as one 32-bit lane for _mm_madd_epi16: `low` multiplies the lane's
// low half, `high` its high half.
KV_YUV_INLINE __m128i Pair(int32_t low, int32_t high) {
  return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(low) & 0xFFFF) |
                                             (static_cast<uint32_t>(high) << 16)));
}

// Four texels (two groups) whose bytes are zero-extended to 16 bits: `words` holds, per texel,
// its Y and the group's first chroma byte as one 32-bit lane (in the group's byte order). The
// three channels come out as 32-bit lanes exactly as nv2a_ConvertYuvPixel computes them.
struct YuvLanes {
  __m128i first, green, third;
};
template <bool kUFirst>
KV_YUV_INLINE YuvLanes ConvertFour(__m128i words) {
  // Per texel lane: its own Y and, from the group's lanes, its U and its V; each term is one
  // multiply-add whose other half is multiplied by 0. Bytes Y0 U Y1 V put Y in the low halves
  // and the chroma in the high ones; U Y0 V Y1 the other way round.
  const __m128i uLanes = _mm_shuffle_epi32(words, _MM_SHUFFLE(2, 2, 0, 0));
  const __m128i vLanes = _mm_shuffle_epi32(words, _MM_SHUFFLE(3, 3, 1, 1));
  const auto term = [](int32_t coefficient, bool inLow) {
    return inLow ? Pair(coefficient, 0) : Pair(0, coefficient);
  };
  const bool yLow = !kUFirst;
  const __m128i y = _mm_madd_epi16(words, term(298, yLow));
  YuvLanes out;
  out.first = _mm_add_epi32(y, _mm_madd_epi16(uLanes, term(516, !yLow)));
  out.green = _mm_add_epi32(_mm_add_epi32(y, _mm_madd_epi16(uLanes, term(-100, !yLow))),
                            _mm_madd_epi16(vLanes, term(-208, !yLow)));
  out.third = _mm_add_epi32(y, _mm_madd_epi16(vLanes, term(409, !yLow)));
  out.first = _mm_srai_epi32(_mm_add_epi32(out.first, _mm_set1_epi32(-70688)), 8);
  out.green = _mm_srai_epi32(_mm_add_epi32(out.green, _mm_set1_epi32(34784)), 8);
  out.third = _mm_srai_epi32(_mm_add_epi32(out.third, _mm_set1_epi32(-56992)), 8);
  return out;
}

// Eight texels (16 source bytes) into 32 bytes; saturation packing is the clamp to 0..255.
template <bool kUFirst>
KV_YUV_INLINE void ConvertEight(uint8_t* out, const uint8_t* in) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i zero = _mm_setzero_si128();
  const YuvLanes a = ConvertFour<kUFirst>(_mm_unpacklo_epi8(bytes, zero));
  const YuvLanes b = ConvertFour<kUFirst>(_mm_unpackhi_epi8(bytes, zero));
  const __m128i first = _mm_packs_epi32(a.first, b.first);
  const __m128i green = _mm_packs_epi32(a.green, b.green);
  const __m128i third = _mm_packs_epi32(a.third, b.third);
  const __m128i firstThird = _mm_packus_epi16(first, third);  // 8 x first, 8 x third
  const __m128i greenAlpha = _mm_packus_epi16(green, _mm_set1_epi16(255));
  const __m128i firstGreen = _mm_unpacklo_epi8(firstThird, greenAlpha);
  const __m128i thirdAlpha = _mm_unpackhi_epi8(firstThird, greenAlpha);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(firstGreen, thirdAlpha));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                   _mm_unpackhi_epi16(firstGreen, thirdAlpha));
}

}  // namespace

void nv2a_ConvertYuvPixel(int32_t y, int32_t u, int32_t v, uint8_t out[4]) {
  // Studio range: the offsets 16 and 128 and the rounding term are folded into the constants.
  const int32_t c = 298 * y;
  out[0] = Clamp8((c + 516 * u - 70688) >> 8);
  out[1] = Clamp8((c - 100 * u - 208 * v + 34784) >> 8);
  out[2] = Clamp8((c + 409 * v - 56992) >> 8);
  out[3] = 255;
}

void nv2a_ConvertYuvTexel(const uint8_t* row, uint32_t x, bool uFirst, uint8_t out[4]) {
  const uint32_t group = 4 * (x / 2);
  if (uFirst) {
    nv2a_ConvertYuvPixel(row[2 * x + 1], row[group], row[group + 2], out);
  } else {
    nv2a_ConvertYuvPixel(row[2 * x], row[group + 1], row[group + 3], out);
  }
}

void nv2a_ConvertYuvRow(uint8_t* out, const uint8_t* row, uint32_t texels, bool uFirst) {
  // Two texels share one group of four bytes and so their U and V.
  const uint32_t yAt = uFirst ? 1 : 0, uAt = uFirst ? 0 : 1, vAt = uFirst ? 2 : 3;
  uint32_t x = 0;
  if (uFirst) {
    for (; x + 8 <= texels; x += 8) ConvertEight<true>(out + 4 * x, row + 2 * x);
  } else {
    for (; x + 8 <= texels; x += 8) ConvertEight<false>(out + 4 * x, row + 2 * x);
  }
  for (; x + 1 < texels; x += 2) {
    const uint8_t* group = row + 2 * x;
    nv2a_ConvertYuvPixel(group[yAt], group[uAt], group[vAt], out + 4 * x);
    nv2a_ConvertYuvPixel(group[yAt + 2], group[uAt], group[vAt], out + 4 * x + 4);
  }
  if (texels & 1) nv2a_ConvertYuvTexel(row, texels - 1, uFirst, out + 4 * (texels - 1));
}
