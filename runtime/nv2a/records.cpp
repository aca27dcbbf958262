// The translator's records for the rest of the runtime: what the last draw used, the frame
// counters, the vertex decoder the draw traces share, and the FNV-1a row hash.
#include <atomic>
#include <cstring>

#include "runtime/core/core.h"
#include "runtime/nv2a/nv2a_internal.h"

uint32_t GameplayCaptureGate = 0;
uint32_t GameplayReachedFlag = 0;
uint32_t StandUpFlag = 0;
uint32_t RoadblockModelFlag = 0;
uint32_t HqInteriorFlag = 0;

void nv2a_GetLastDrawState(LastDrawState* out) {
  if (out == nullptr) return;
  const PgraphState& g = nv2a_Pgraph;
  out->color = g.colorOffset;
  out->zeta = g.zetaOffset;
  out->vsh = g.programHash;
  out->comb = g.combinerControl;
  out->primitive = g.primitiveMode;
  for (uint32_t i = 0; i < 4; ++i) {
    const PgraphTextureStage& stage = g.stages[i];
    out->texAddress[i] = nv2a_StageTextureAddress(g, i);
    out->texFormat[i] = stage.format;
  }
  out->ztest = g.depthTestEnable;
  out->zwrite = g.depthWriteEnable;
  out->blend = g.blendEnable;
  out->alpha = g.alphaTestEnable;
}

void nv2a_GetFrameCounters(PgraphFrameCounters* out) {
  if (out == nullptr) return;
  *out = nv2a_Pgraph.counters;
  out->flips = nv2a_Surfaces.flipCounter;
}

void nv2a_DecodeVertex(Nv2aDecodedVertex* out, const uint8_t* bytes, uint32_t byteCount,
                       bool normalise, uint32_t textureWidth, uint32_t textureHeight) {
  // Words 0-3 are the position (w defaults to 1), words 4 and 5 the coordinates; a record holds
  // the words that fit in it whole.
  float words[6] = {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
  if (byteCount >= 24) {
    std::memcpy(words, bytes, 24);  // the common case: one copy of a known size
  } else {
    for (uint32_t i = 0; 4 * i + 4 <= byteCount; ++i) std::memcpy(&words[i], bytes + 4 * i, 4);
  }
  out->x = words[0];
  out->y = words[1];
  out->z = words[2];
  out->w = words[3];
  out->color = 0xFFFFFFFF;
  out->u = words[4];
  out->v = words[5];
  if (normalise && textureWidth != 0 && textureHeight != 0) {
    out->u /= static_cast<float>(textureWidth);
    out->v /= static_cast<float>(textureHeight);
  }
}

uint32_t nv2a_HashRowsFnv(const uint8_t* base, size_t offset, uint32_t pitch, uint32_t rowBytes,
                          uint32_t rows) {
  uint32_t hash = 0x811C9DC5u;
  for (uint32_t row = 0; row < rows; ++row) {
    const uint8_t* at = base + offset + static_cast<size_t>(row) * pitch;
    for (uint32_t i = 0; i < rowBytes; ++i) {
      hash ^= at[i];
      hash *= 16777619u;
    }
  }
  return hash;
}

Nv2aPusherReport nv2a_GetPusherReport() {
  constexpr auto relaxed = std::memory_order_relaxed;
  const PfifoProgress& progress = nv2a_PfifoProgress;
  return {progress.stage.load(relaxed), progress.submission.load(relaxed),
          progress.method.load(relaxed)};
}
