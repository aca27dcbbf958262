// The draw pair's diagnostic points: the traces and captures before and after each draw, in one
// fixed order, and the few lines every run prints for its first draws. None of them changes what
// is drawn.
#include <bit>
#include <cstdio>

#include "runtime/nv2a/nv2a_internal.h"

namespace {

// Each draw passes its Nv2aDrawTrace through nv2a_TraceDrawBefore ahead of drawing and
// nv2a_CaptureDrawAfter behind it, while nv2a_TraceDrawAfter prints a summary line. The first two
// form a pair: g_satellitePass carries the capture begun before an immediate draw to the call that
// finishes it. The remembered depth address lets a change of depth surface be reported once
// instead of at every draw.
constexpr uint32_t kImmediateVertexLines = 3;  // draws whose vertices are listed
constexpr uint32_t kArrayTextureLines = 8;     // draws whose stage 0 is listed
constexpr uint32_t kArrayVertexLines = 3;      // ... with vertices (8 with the splash trace)
constexpr uint32_t kListedVertices = 8;
// In bytes: 11 words of 4, the last of them the colour in word 10.
constexpr uint32_t kImmediateDataStride = 44;

// Set before a draw and consumed after it; -1 means that no pass is being captured.
int32_t g_satellitePass = -1;
// Address 0 is a possible result, so a separate flag tells "nothing recorded yet" from a depth
// surface at 0.
bool g_hostDepthValid = false;
uint32_t g_hostDepthAddress = 0;

// The packed guest vertices: position in words 0-1, stage 0's coordinates in 2-3, colour in 10.
void ListImmediateVertices(const PgraphState& g, const Nv2aDrawTrace& t) {
  std::fprintf(stderr, "[PGRAPH-D3D11] Draw verts (mode=%u, %u in -> %u out):\n", g.primitiveMode,
               t.guestVertices, t.hostVertexCount);
  const uint32_t* packed = static_cast<const uint32_t*>(t.guestData);
  const uint32_t stride = t.guestStride / 4;
  // Word 10 is read below, so a vertex needs at least 11 words. The heading above is printed even
  // when the data is missing or too narrow.
  if (packed == nullptr || stride < 11) return;
  for (uint32_t i = 0; i < t.guestVertices && i < kListedVertices; ++i) {
    const uint32_t* v = packed + size_t{i} * stride;
    std::fprintf(stderr, "  [%u] pos=(%.1f, %.1f) uv=(%.3f, %.3f) color=0x%08X\n", i,
                 std::bit_cast<float>(v[0]), std::bit_cast<float>(v[1]), std::bit_cast<float>(v[2]), std::bit_cast<float>(v[3]), v[10]);
  }
}

// The texture size is looked up first because the vertex decoder takes it as well as the log line.
void ListArrayStage0(const PgraphState& g, const Nv2aDrawTrace& t) {
  const PgraphTextureStage& s = g.stages[0];
  uint32_t width = 0, height = 0;
  nv2a_StageTextureSize(s, &width, &height);
  std::fprintf(stderr,
               "[PGRAPH-D3D11] TEX0 enabled=%d off=%08X fmt=%08X color=%02X ctl0=%08X ctl1=%08X "
               "rect=%08X (%ux%u)\n",
               static_cast<int>((s.control0 >> 30) & 1), s.offset, s.format, (s.format >> 8) & 0xFF,
               s.control0, s.control1, s.imageRect, width, height);
  // Without the switch, draws 3 to 7 get the texture line but no vertices.
  const uint32_t vertexDraws =
      nv2a_EnvSwitch("KESTRION_TRACE_SPLASH_VSH") != nullptr ? kArrayTextureLines : kArrayVertexLines;
  const uint8_t* data = static_cast<const uint8_t*>(t.guestData);
  if (g.counters.draws >= vertexDraws || data == nullptr) return;
  for (uint32_t i = 0; i < t.guestVertices && i < kListedVertices; ++i) {
    Nv2aDecodedVertex v{};
    nv2a_DecodeVertex(&v, data + size_t{i} * t.guestStride, t.guestStride, false, width, height);
    std::fprintf(stderr, "  [%u] pos=(%.1f, %.1f, %.1f, %.1f) uv=(%.3f, %.3f)\n", i, v.x, v.y, v.z,
                 v.w, v.u, v.v);
  }
}

void UnconditionalLines(const PgraphState& g, const Nv2aDrawTrace& t) {
  if (t.kind == Nv2aDrawKind::kImmediate) {
    // Both kinds test the same draw counter, so an array draw among the first three leaves fewer
    // immediate ones to list. Draws of one or two vertices are passed over.
    if (g.counters.draws < kImmediateVertexLines && t.guestVertices > 2) ListImmediateVertices(g, t);
  } else if (g.counters.draws < kArrayTextureLines) {
    ListArrayStage0(g, t);
  }
}

}  // namespace

void nv2a_RecordHostDepth() {
  const PgraphState& g = nv2a_Pgraph;
  // The sum is cut to 27 bits, so an offset of 0x07000000 on a base of 0x01000000 wraps to 0.
  const uint32_t address = (g.zetaOffset + g.zetaDma.base) & 0x7FFFFFF;
  if (g_hostDepthValid && address == g_hostDepthAddress) return;
  // Stored whether or not the trace is on, so the comparison above follows the latest depth
  // surface.
  g_hostDepthAddress = address;
  g_hostDepthValid = true;
  if (nv2a_EnvSwitch("KESTRION_TRACE_IMMEDIATE") != nullptr) {
    std::fprintf(stderr, "[PGRAPH-ZETA] host depth now represents %08X\n", address);
    std::fflush(stderr);
  }
}

// Forgetting the depth address makes the next nv2a_RecordHostDepth report again, even for the same
// surface.
void nv2a_ResetDrawTracesForTest() {
  g_satellitePass = -1;
  g_hostDepthValid = false;
  g_hostDepthAddress = 0;
}

void nv2a_TraceDrawBefore(const Nv2aDrawTrace& t) {
  const PgraphState& g = nv2a_Pgraph;
  const bool immediate = t.kind == Nv2aDrawKind::kImmediate;
  const char* kind = nv2a_DrawKindName(t.kind);
  // A draw without depth leaves the recorded address alone.
  if (t.depthEnable != 0) nv2a_RecordHostDepth();
  // Array draws store -1, so a pass left over from an earlier draw cannot be mistaken for theirs.
  g_satellitePass = immediate ? nv2a_BeginSatellitePassCapture() : -1;
  nv2a_TraceTextureEdges(kind, t.guestVertices);
  nv2a_TracePointDraw(kind, t.guestVertices);
  nv2a_TraceLineDraw(kind, t.guestVertices);
  nv2a_TraceDrawState();
  if (immediate) {
    // Immediate vertices come from the inline buffer and have no guest address, hence the base of
    // 0 and the fixed stride.
    nv2a_CaptureGameplayDraw(kind, t.guestVertices, 0, g.inlineBuffer, kImmediateDataStride,
                             g.combinerWritten != 0);
  } else {
    nv2a_CaptureGameplayDraw(kind, t.guestVertices, t.base, t.guestData, t.guestStride, true);
  }
  nv2a_CaptureSatellitePreTarget(kind);
  if (!immediate && nv2a_TracePgraphDraws()) {
    std::fprintf(stderr,
                 "[PGRAPH-D3D11] DRAW_ARRAYS start=%u count=%u stream=%08X stride=%u fvf=%08X\n",
                 t.first, t.guestVertices, t.base, t.guestStride, t.vertexShader);
  }
  UnconditionalLines(g, t);
  // These three look at the rows before the draw touches them; their counterparts in
  // nv2a_CaptureDrawAfter run in the same order.
  nv2a_TraceFilterRowsBefore(t);
  nv2a_TraceSceneRowsBefore(t);
  nv2a_CaptureRowsBefore(t);
  std::fflush(stderr);
}

void nv2a_CaptureDrawAfter(const Nv2aDrawTrace& t) {
  const bool immediate = t.kind == Nv2aDrawKind::kImmediate;
  const char* kind = nv2a_DrawKindName(t.kind);
  if (immediate) {
    nv2a_FinishSatellitePass(g_satellitePass);
    // Cleared at once, so the same pass is not finished twice.
    g_satellitePass = -1;
    // With no guest stream behind an immediate draw, start and base are 0 and the host stride
    // fills both stride arguments.
    nv2a_TraceSatelliteDraw(kind, 0, t.guestVertices, 0, t.hostStride, t.hostVertices,
                            t.hostStride, t.guestVertices);
  } else {
    // Guest and host counts are passed separately here, as they can differ for an array draw.
    nv2a_TraceSatelliteDraw(kind, t.first, t.guestVertices, t.base, t.guestStride, t.hostVertices,
                            t.hostStride, t.hostVertexCount);
  }
  nv2a_FinishGameplayDraw(kind);
  nv2a_TraceFilterRowsAfter(t);
  nv2a_TraceSceneRowsAfter(t);
  nv2a_CaptureRowsAfter(t);
}

// With the trace on, array draws are all logged, while immediate ones are thinned out to the first
// five and then every thousandth: 1 to 5, 1000, 2000 and so on.
void nv2a_TraceDrawAfter(const Nv2aDrawTrace& t) {
  if (!nv2a_TracePgraphDraws()) return;
  const uint32_t draws = nv2a_Pgraph.counters.draws;
  if (t.kind == Nv2aDrawKind::kArray) {
    std::fprintf(stderr,
                 "[PGRAPH-D3D11] Draw #%u: %u array verts, prim=%d, prims=%u indexed=%s "
                 "texture=%s\n",
                 draws, t.guestVertices, static_cast<int>(t.hostPrimitive), t.primitiveCount,
                 t.indexed ? "yes" : "no", t.textured ? "yes" : "no");
  } else if (draws <= 5 || draws % 1000 == 0) {
    std::fprintf(stderr, "[PGRAPH-D3D11] Draw #%u: %u verts, prim=%d, prims=%u\n", draws,
                 t.guestVertices, static_cast<int>(t.hostPrimitive), t.primitiveCount);
  }
  std::fflush(stderr);
}
