// Immediate-mode vertices: the packed vertex a completed position appends to the inline buffer,
// the attribute history beside it, and the projected screen bounds of the history that the
// draw traces use.
#include <cmath>
#include <cstring>

#include "runtime/nv2a/nv2a_internal.h"

void nv2a_EmitImmediateVertex() {
  PgraphState& g = nv2a_Pgraph;
  if (g.beginEndOpen == 0) return;
  const uint32_t n = g.inlineWordCount;
  if (n + kImmediateVertexWords > kInlineBufferWords) return;  // dropped
  g.inlineData = 0;
  uint32_t* out = g.inlineBuffer + n;
  std::memcpy(&out[0], &g.immediate[0][0], 4);
  std::memcpy(&out[1], &g.immediate[0][1], 4);
  const uint32_t base = g.textureCoordinateBase;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t slot = (base + i) & 15;
    std::memcpy(&out[2 + 2 * i], &g.immediate[slot][0], 8);
  }
  out[10] = g.immediatePacked[3];
  // A flush inside the primitive empties the inline buffer but not the history: rows beyond the
  // history are not recorded, and the draw then uses the packed vertices.
  if (g.historyCount < kAttributeHistoryRows) {
    std::memcpy(g.attributeHistory[g.historyCount], g.immediate, sizeof g.immediate);
    ++g.historyCount;
  }
  g.inlineWordCount = n + kImmediateVertexWords;
}

namespace {

float Dot(const float* a, const float* b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

bool Finite(float value) {
  return std::isfinite(value);
}

}  // namespace

int nv2a_ProjectImmediateBounds(uint32_t count, float* minX, float* minY, float* maxX, float* maxY,
                                float* minW, float* maxW) {
  if (count < 1 || count > 64 || minX == nullptr || minY == nullptr || maxX == nullptr ||
      maxY == nullptr || minW == nullptr || maxW == nullptr) {
    return 0;
  }
  const PgraphState& g = nv2a_Pgraph;
  *minX = *minY = *minW = INFINITY;
  *maxX = *maxY = *maxW = -INFINITY;
  const float* c23 = g.constants[23];
  const float* c24 = g.constants[24];
  const float* c25 = g.constants[25];
  const float* c26 = g.constants[26];
  const float* c27 = g.constants[27];
  for (uint32_t i = 0; i < count; ++i) {
    const float* p = g.attributeHistory[i][0];
    const float x = Dot(p, c23);
    const float y = Dot(p, c24);
    const float w = Dot(p, c25);
    if (!Finite(x) || !Finite(y) || !Finite(w) || std::fabs(w) < 1e-20f) return 0;
    const float sx = (x * c26[0] + w * c27[0]) / w;
    const float sy = (y * c26[1] + w * c27[1]) / w;
    if (!Finite(sx) || !Finite(sy)) return 0;
    *minX = sx < *minX ? sx : *minX;
    *maxX = sx > *maxX ? sx : *maxX;
    *minY = sy < *minY ? sy : *minY;
    *maxY = sy > *maxY ? sy : *maxY;
    *minW = w < *minW ? w : *minW;
    *maxW = w > *maxW ? w : *maxW;
  }
  return 1;
}
