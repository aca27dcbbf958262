// The BT.601 conversion of packed YUV, shared by the video overlay's picture and the texture
// upload of the two packed-YUV texture formats.
#include "runtime/nv2a/nv2a_internal.h"

namespace {

uint8_t Clamp8(int32_t value) {
  return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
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
  for (uint32_t x = 0; x + 1 < texels; x += 2) {
    const uint8_t* group = row + 2 * x;
    nv2a_ConvertYuvPixel(group[yAt], group[uAt], group[vAt], out + 4 * x);
    nv2a_ConvertYuvPixel(group[yAt + 2], group[uAt], group[vAt], out + 4 * x + 4);
  }
  if (texels & 1) nv2a_ConvertYuvTexel(row, texels - 1, uFirst, out + 4 * (texels - 1));
}
