// Per-draw traces that need no other part of the draw: the draw-state line of the first draws
// and the one-time scan of guest RAM for the sky dome's vertices.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/nv2a/nv2a_internal.h"

namespace {

constexpr uint32_t kDrawStateLines = 16;
constexpr uint32_t kSkyVertexStride = 24;
constexpr uint32_t kSkyRunVertices = 8;
constexpr uint32_t kSkyCandidateLines = 16;
constexpr float kSkyMinimumRadius = 10.0f;
constexpr float kSkyRadiusTolerance = 0.02f;

bool g_skyScanned = false;

float ReadFloat(const uint8_t* at) {
  float value;
  std::memcpy(&value, at, 4);
  return value;
}

float Radius(const uint8_t* vertex) {
  const float x = ReadFloat(vertex), y = ReadFloat(vertex + 4), z = ReadFloat(vertex + 8);
  return std::sqrt(x * x + y * y + z * z);
}

// Eight vertices at `at` whose positions share one radius of at least 10 (within 2 %).
bool SkyRunAt(const uint8_t* at, float* radius) {
  const float first = Radius(at);
  if (!std::isfinite(first) || first < kSkyMinimumRadius) return false;
  for (uint32_t v = 1; v < kSkyRunVertices; ++v) {
    const float r = Radius(at + v * kSkyVertexStride);
    if (!std::isfinite(r) || std::fabs(r - first) > kSkyRadiusTolerance * first) return false;
  }
  *radius = first;
  return true;
}

}  // namespace

void nv2a_TraceDrawState() {
  const PgraphState& g = nv2a_Pgraph;
  if (g.counters.draws >= kDrawStateLines) return;
  std::fprintf(stderr,
               "[PGRAPH-DRAW-STATE] next=%u target=%08X zeta=%08X depth=%d/%d/%u alpha=%d "
               "blend=%d %04X/%04X color=%X\n",
               g.counters.draws + 1, g.colorOffset, g.zetaOffset,
               static_cast<int>(g.depthTestEnable), static_cast<int>(g.depthWriteEnable),
               g.depthFunction, static_cast<int>(g.alphaTestEnable),
               static_cast<int>(g.blendEnable), g.blendSourceFactor, g.blendDestinationFactor,
               g.colorWriteMask);
  std::fflush(stderr);
}

uint32_t nv2a_ScanSkyVerticesIn(const Nv2aGuestRam& ram) {
  constexpr uint64_t kRunBytes = uint64_t{kSkyVertexStride} * kSkyRunVertices;
  uint32_t matches = 0;
  if (ram.base != nullptr && ram.size >= kRunBytes) {
    // The last start is the one where eight vertices still end inside guest RAM.
    for (uint64_t offset = 0; offset + kRunBytes <= ram.size; offset += 4) {
      float radius = 0.0f;
      const uint8_t* at = ram.base + offset;
      if (!SkyRunAt(at, &radius)) continue;
      if (matches < kSkyCandidateLines) {
        std::fprintf(stderr,
                     "[PGRAPH-D3D11] sky vertex candidate off=%08zX radius=%.3f "
                     "v1=(%.3f,%.3f,%.3f)\n",
                     static_cast<size_t>(offset), radius, ReadFloat(at), ReadFloat(at + 4),
                     ReadFloat(at + 8));
      }
      ++matches;
    }
  }
  std::fprintf(stderr, "[PGRAPH-D3D11] sky vertex scan matches=%u\n", matches);
  std::fflush(stderr);
  return matches;
}

void nv2a_ScanSkyVertices() {
  if (g_skyScanned || nv2a_EnvSwitch("KESTRION_SCAN_SKY_VERTICES") == nullptr) return;
  g_skyScanned = true;
  nv2a_ScanSkyVerticesIn(nv2a_DiagGuestRam());
}

void nv2a_ResetTracesForTest() {
  g_skyScanned = false;
}
