// Texture stage answers the diagnostics need before the texture side of the translator exists:
// the same rules it will follow, so the captures name the same addresses and sizes.
#include "runtime/nv2a/nv2a_internal.h"

uint32_t nv2a_StageTextureAddress(uint32_t stage) {
  const PgraphState& g = nv2a_Pgraph;
  const PgraphTextureStage& s = g.stages[stage & 3];
  const uint32_t base = (s.format & 3) != 0 ? g.textureDmaB.base : g.textureDmaA.base;
  return (base + s.offset) & 0x7FFFFFF;
}

void nv2a_StageTextureSize(uint32_t stage, uint32_t* width, uint32_t* height) {
  const PgraphTextureStage& s = nv2a_Pgraph.stages[stage & 3];
  if (nv2a_IsLinearFormat((s.format >> 8) & 0xFF)) {
    *width = s.imageRect >> 16;
    *height = s.imageRect & 0xFFFF;
  } else {
    *width = 1u << ((s.format >> 20) & 0xF);
    *height = 1u << ((s.format >> 24) & 0xF);
  }
}
