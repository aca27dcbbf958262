// Per-draw traces that need no other part of the draw: the draw-state line of the first draws,
// the line, point and texture-edge traces, and the one-time scan of guest RAM for the sky dome's
// vertices.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/nv2a/nv2a_internal.h"

// Prints capped diagnostic lines to stderr from the current nv2a_Pgraph state, without changing
// that state. The line, point and edge traces are called per draw with a path name and vertex
// count, check their switch and filters, and stop for good once their cap is spent. They number a
// draw as counters.draws + 1, so they expect to run before the draw is counted. The edge trace
// also remembers which combinations it has reported and can hand textures to the capture sinks.
// The sky scan is separate: it walks guest RAM once and looks for runs of vertices at equal
// distance from the origin.
extern uint32_t GameplayReachedFlag;  // written by the hooks when gameplay is reached

namespace {

constexpr uint32_t kDrawStateLines = 16;
// Distance in bytes between vertices in the layout searched for. The position is read from the
// first 12 bytes, and the other 12 are not looked at.
constexpr uint32_t kSkyVertexStride = 24;
constexpr uint32_t kSkyRunVertices = 8;
// Limits the printed candidates only; the scan goes on counting matches past it.
constexpr uint32_t kSkyCandidateLines = 16;
constexpr float kSkyMinimumRadius = 10.0f;
constexpr float kSkyRadiusTolerance = 0.02f;

bool g_skyScanned = false;

constexpr uint32_t kLineCap = 256;
constexpr uint32_t kPointCap = 256;
constexpr uint32_t kEdgeCap = 256;
constexpr uint32_t kFlareTextureCap = 8;

// Both the number of lines printed and the next sample number, so samples run from 0 to 255.
uint32_t g_lineLines = 0;
uint32_t g_pointLines = 0;

// One distinct stage-0 combination the texture-edge trace reported.
struct EdgeKey {
  uint32_t address, format, filter, addressMode, program;
  uint32_t alphaTest, alphaFunction, alphaReference, blend;
  // Comparing raw bytes works because each member is a uint32_t and the struct has no padding. A
  // narrower member could add padding bytes with arbitrary contents, and equal keys might then
  // compare as different.
  bool operator==(const EdgeKey& other) const { return std::memcmp(this, &other, sizeof *this) == 0; }
};
EdgeKey g_edges[kEdgeCap];
uint32_t g_edgeCount = 0;
uint32_t g_flareTextures = 0;
bool g_edgeClockStarted = false;
uint64_t g_edgeClockStart = 0;

// Copies the bytes rather than casting the pointer, which keeps the read valid for any alignment
// and under the aliasing rules.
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
  // The finite test is needed as well as the minimum, since a NaN compares false with everything
  // and would pass the second check. The minimum keeps zeroed memory from matching, where each
  // radius is 0.
  if (!std::isfinite(first) || first < kSkyMinimumRadius) return false;
  for (uint32_t v = 1; v < kSkyRunVertices; ++v) {
    const float r = Radius(at + v * kSkyVertexStride);
    // Each vertex is compared with the first, not with its neighbour, so a slow drift cannot add
    // up. With a first radius of 100, the others must lie between 98 and 102.
    if (!std::isfinite(r) || std::fabs(r - first) > kSkyRadiusTolerance * first) return false;
  }
  *radius = first;
  return true;
}

}  // namespace

void nv2a_TraceDrawState() {
  const PgraphState& g = nv2a_Pgraph;
  // The limit is on the draw count, not on lines printed: counts 0 to 15 print as next=1 to
  // next=16, and a second call before the same draw prints again.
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

// Tries each 4-byte offset as the start of a 192-byte run (8 vertices of 24 bytes). Starts
// overlap, so one long dome counts many times: ten matching vertices in a row give at least three
// matches, at 0, 24 and 48 bytes. Null or short RAM skips the loop but still prints a total of 0.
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
  // The scan is marked done only when the switch is present, so calls made without it do not use
  // up the single run.
  if (g_skyScanned || nv2a_EnvSwitch("KESTRION_SCAN_SKY_VERTICES") == nullptr) return;
  g_skyScanned = true;
  nv2a_ScanSkyVerticesIn(nv2a_DiagGuestRam());
}

void nv2a_TraceLineDraw(const char* kind, uint32_t vertexCount) {
  const PgraphState& g = nv2a_Pgraph;
  if (g_lineLines >= kLineCap || nv2a_EnvSwitch("KESTRION_TRACE_LINE_EFFECTS") == nullptr) return;
  // Draws before gameplay leave here without touching g_lineLines, so menus and loading cannot
  // spend the 256 lines.
  if (nv2a_EnvSwitch("KESTRION_TRACE_LINE_EFFECTS_GAMEPLAY_ONLY") != nullptr &&
      GameplayReachedFlag == 0) {
    return;
  }
  // Only host primitives 2 and 3 pass, which in D3D11's topology numbering are the line list and
  // the line strip.
  if (g.hostPrimitive != 2 && g.hostPrimitive != 3) return;
  std::fprintf(stderr,
               "[PGRAPH-LINE] sample=%u kind=%s draw=%u verts=%u prim=%u mode=%u target=%08X "
               "vsh=%08X blend=%d/%04X/%04X depth=%d/%d/%u smooth=%u color_mask=%08X\n",
               g_lineLines, kind, g.counters.draws + 1, vertexCount, g.hostPrimitive,
               g.primitiveMode, nv2a_ColorTargetAddress(), g.programHash,
               static_cast<int>(g.blendEnable), g.blendSourceFactor, g.blendDestinationFactor,
               static_cast<int>(g.depthTestEnable), static_cast<int>(g.depthWriteEnable),
               g.depthFunction, g.lineSmooth, g.colorWriteMask);
  std::fflush(stderr);
  ++g_lineLines;
}

void nv2a_TracePointDraw(const char* kind, uint32_t vertexCount) {
  const PgraphState& g = nv2a_Pgraph;
  if (g_pointLines >= kPointCap || nv2a_EnvSwitch("KESTRION_TRACE_POINT_SPRITES") == nullptr ||
      g.hostPrimitive != 1) {
    return;
  }
  // The point size method counts eighths of a pixel.
  std::fprintf(stderr,
               "[PGRAPH-POINT] sample=%u kind=%s draw=%u verts=%u size=%u/8 (%.3f px) "
               "parameters=%u smooth=%u target=%08X vsh=%08X tex0=%08X\n",
               g_pointLines, kind, g.counters.draws + 1, vertexCount, g.pointSize,
               static_cast<double>(g.pointSize) / 8.0, g.pointParameterEnable, g.pointSmooth,
               nv2a_ColorTargetAddress(), g.programHash, nv2a_StageTextureAddress(nv2a_Pgraph, 0));
  std::fflush(stderr);
  ++g_pointLines;
}

// Reports each distinct stage-0 setup once, up to 256 of them, and may capture its textures at
// that moment. A setup already in the table returns early, so a capture happens only on the draw
// that first showed it.
void nv2a_TraceTextureEdges(const char* kind, uint32_t vertexCount) {
  if (nv2a_EnvSwitch("KESTRION_TRACE_TEXTURE_EDGES") == nullptr) return;
  const uint64_t now = nv2a_ClockTickCount();
  if (!g_edgeClockStarted) {
    g_edgeClockStarted = true;
    // The delay counts from the first call made with the switch set, not from program start. That
    // first call measures 0 elapsed, so any non-zero delay holds it back.
    g_edgeClockStart = now;
  }
  const char* delay = nv2a_EnvSwitch("KESTRION_TRACE_TEXTURE_EDGES_DELAY_MS");
  if (delay != nullptr && now - g_edgeClockStart < std::strtoull(delay, nullptr, 0)) return;
  const PgraphState& g = nv2a_Pgraph;
  const PgraphTextureStage& stage = g.stages[0];
  // Edges matter here only where texels can be cut or mixed, so opaque draws and draws without a
  // stage-0 texture are left out and take no table slot.
  if (stage.enabled == 0 || (g.alphaTestEnable == 0 && g.blendEnable == 0)) return;
  // The values fill EdgeKey by position, so their order must follow its members. Blend factors and
  // the target are printed but not part of the key: draws that differ only in those count as one.
  const EdgeKey key{nv2a_StageTextureAddress(nv2a_Pgraph, 0), stage.format, stage.filter, stage.address,
                    g.programHash, g.alphaTestEnable, g.alphaFunction, g.alphaReference,
                    g.blendEnable};
  for (uint32_t i = 0; i < g_edgeCount; ++i) {
    if (g_edges[i] == key) return;
  }
  // A full table ends the captures below as well, since they are reached only through a new entry.
  if (g_edgeCount >= kEdgeCap) return;
  const uint32_t number = g_edgeCount;
  g_edges[g_edgeCount++] = key;
  std::fprintf(stderr,
               "[PGRAPH-TEXTURE-EDGE] n=%u kind=%s draw=%u verts=%u tex0=%08X fmt=%08X "
               "filter=%08X address=%08X vsh=%08X alpha=%d/%u/%u blend=%d/%04X/%04X "
               "target=%08X\n",
               number, kind, g.counters.draws + 1, vertexCount, key.address, key.format,
               key.filter, key.addressMode, key.program, static_cast<int>(key.alphaTest),
               key.alphaFunction, key.alphaReference, static_cast<int>(key.blend),
               g.blendSourceFactor, g.blendDestinationFactor, nv2a_ColorTargetAddress());
  for (uint32_t i = 0; i < 4; ++i) {
    const PgraphTextureStage& s = g.stages[i];
    if (s.enabled == 0) continue;
    std::fprintf(stderr,
                 "  [PGRAPH-TEXTURE-EDGE-STAGE] stage=%u offset=%08X resolved=%08X format=%08X "
                 "control0=%08X control1=%08X rect=%08X filter=%08X address=%08X\n",
                 i, s.offset, nv2a_StageTextureAddress(nv2a_Pgraph, i), s.format, s.control0, s.control1,
                 s.imageRect, s.filter, s.address);
  }
  std::fflush(stderr);
  const char* prefix = nv2a_EnvSwitch("KESTRION_CAPTURE_FLARE_TEXTURE_PREFIX");
  const bool additive =
      g.blendEnable != 0 && g.blendSourceFactor == 0x302 && g.blendDestinationFactor == 1;
  // Signed, so a negative value can be told apart from a slot. The range check that follows is
  // what makes it usable as an index into the colour surfaces.
  const int32_t bound = nv2a_Surfaces.boundColor;
  if (prefix == nullptr || !additive || g_flareTextures >= kFlareTextureCap || bound < 0 ||
      bound >= static_cast<int32_t>(kColorSurfaceCount)) {
    return;
  }
  // The number is taken once for the pair, even if one picture is not written, so a source and a
  // target file with the same number belong to the same draw.
  const uint32_t capture = g_flareTextures++;
  char path[kCapturePathLength];
  const PgraphSurface* source = nv2a_FindColorSurface(key.address);
  // The sampled texture has a source picture only if its address is also a known colour surface;
  // otherwise the target is captured alone.
  if (source != nullptr && nv2a_FormatCapturePath(path, sizeof path, "flare texture",
                                            "%s-%02u-source-%08X.bmp", prefix, capture,
                                            key.address)) {
    nv2a_CaptureTextureBmp(source->texture, path);
  }
  if (nv2a_FormatCapturePath(path, sizeof path, "flare texture", "%s-%02u-target-%08X.bmp",
                             prefix, capture, nv2a_ColorTargetAddress())) {
    nv2a_CaptureTextureBmp(nv2a_Surfaces.color[bound].texture, path);
  }
}
