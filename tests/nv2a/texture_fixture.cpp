/*
 * Puts a texture stage into a known register state and builds test bytes in linear and swizzled
 * order. Swizzle moves the texels of a linear buffer to the slots MortonIndex gives, as a
 * reference for the runtime's unswizzling. Pattern derives its bytes from the seed, so a failure
 * repeats.
 */
#include "tests/nv2a/texture_fixture.h"

namespace nv2atest {

void SetStage(uint32_t stage, uint32_t offset, uint32_t format, uint32_t control0,
              uint32_t control1, uint32_t rect) {
  PgraphTextureStage& s = nv2a_Pgraph.stages[stage];
  s = PgraphTextureStage{};
  s.offset = offset;
  s.format = format;
  s.control0 = control0;
  s.control1 = control1;
  s.imageRect = rect;
  s.enabled = (control0 >> 30) & 1;
  // Context A is reset here, so a test that needs another base sets it after this call.
  nv2a_Pgraph.textureDmaA = PgraphDmaBinding{0, 0};
}

uint32_t MortonIndex(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  uint32_t index = 0, out = 0;
  // When one side runs out of bits, the other's remaining bits follow without gaps: in 4x2, x = 2
  // gives index 4.
  for (uint32_t wx = width, hy = height; wx > 1 || hy > 1;) {
    if (wx > 1) {
      index |= (x & 1) << out++;
      x >>= 1;
      wx >>= 1;
    }
    if (hy > 1) {
      index |= (y & 1) << out++;
      y >>= 1;
      hy >>= 1;
    }
  }
  return index;
}

std::vector<uint8_t> Swizzle(const std::vector<uint8_t>& linear, uint32_t width, uint32_t height,
                             uint32_t texelBytes) {
  std::vector<uint8_t> out(linear.size());
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t b = 0; b < texelBytes; ++b)
        out[size_t{MortonIndex(x, y, width, height)} * texelBytes + b] =
            linear[(size_t{y} * width + x) * texelBytes + b];
  return out;
}

std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
  std::vector<uint8_t> out(bytes);
  uint32_t state = seed * 2654435761u + 12345;
  for (uint8_t& b : out) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(state >> 24);
  }
  return out;
}

}  // namespace nv2atest
