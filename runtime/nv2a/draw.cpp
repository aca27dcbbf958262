// The draw flush: which of the three vertex supplies a closed primitive used, the layout of
// inline-array vertices, and the immediate-mode draw of packed vertices (52-byte transformed
// vertices, or the 256-byte attribute rows under a vertex program) with its quad and line-loop
// plans.
#include <cstdlib>
#include <cstring>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

namespace {

// Turns a closed guest primitive into a host draw. nv2a_FlushDraw picks the route: inline-array
// data is laid out and handed to nv2a_DrawVertexData, a pending array or element count with an
// empty inline buffer goes there too, and other buffered words go to ImmediateDraw. That path
// plans the host primitive, builds host vertices in heap buffers, sets targets, states, vertex
// shader and stages in that order, then draws and frees the buffers. Guest input and the draw
// counters live in the shared nv2a_Pgraph.
constexpr uint32_t kTransformedFloats = 13;  // x, y, z, 1/w, diffuse, four (u, v) pairs
constexpr uint32_t kTransformedStride = kTransformedFloats * 4;
constexpr uint32_t kAttributeStride = 256;
constexpr uint32_t kTransformedFvf = 0x344;

// Bytes a component of each attribute type takes; 0 for types an inline array cannot carry.
uint32_t ComponentBytes(uint32_t type) {
  switch (type) {
    case 0:
    case 4:
      return 1;
    case 1:
    case 5:
      return 2;
    case 2:
    case 6:
      return 4;
    default:
      return 0;
  }
}

// Lays out the inline array's attributes; false drops the primitive (a type with no size).
bool LayOutInlineArray(PgraphState& g) {
  uint32_t running = 0;
  for (uint32_t& offset : g.inlineLayout) offset = 0;
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t format = g.vertexArrays[i].format;
    const uint32_t components = (format >> 4) & 0xF;
    if (components == 0) continue;
    const uint32_t bytes = ComponentBytes(format & 0xF);
    if (bytes == 0) return false;
    // Rounds the running size up to a multiple of the component size. After three 2-byte
    // components running is 6, so a 4-byte attribute starts at (6 + 3) / 4 * 4 = 8.
    const uint32_t offset = (running + bytes - 1) / bytes * bytes;
    g.inlineLayout[i] = offset;
    running = offset + components * bytes;
  }
  // The stride ends right after the last attribute, with no tail padding: three 4-byte components
  // followed by three 1-byte ones give 15. It stays 0 when no attribute has components, which the
  // caller must check before dividing.
  g.inlineArrayStride = running;
  return true;
}

struct ImmediatePlan {
  uint32_t hostType;
  uint32_t hostVertices;
  uint32_t primitives;
};

// The host primitive for n packed vertices; primitives 0 when nothing is drawn.
ImmediatePlan PlanImmediate(uint32_t mode, uint32_t hostType, uint32_t n) {
  // Host types 2 and 3 are lines and need two vertices. The early return below also keeps n - 1
  // and n - 2 from wrapping below zero.
  const uint32_t needed = hostType == 2 || hostType == 3 ? 2 : 3;
  if (n < needed) return {hostType, 0, 0};
  // Each full group of four vertices becomes two triangles and a remainder adds none: n = 9 gives
  // 4 triangles, n = 3 gives 0 and so no draw.
  if (mode == 8) return {4, nv2a_ExpandedVertexCount(mode, n), 2 * (n / 4)};
  // A loop has as many segments as vertices, the last one closing it: n = 4 gives 4 lines, where
  // the plain strip below gives 3.
  if (mode == 3) return {3, nv2a_ExpandedVertexCount(mode, n), n};
  switch (hostType) {
    case 1:
      return {1, n, n};
    case 2:
      return {2, n, n / 2};
    case 3:
      return {3, n, n - 1};
    case 4:
      return {4, n, n / 3};
    default:
      return {hostType, n, n - 2};
  }
}

// Reads words 0 to 10 of each packed vertex, so the guest stride must be at least 11 words:
// position in 0-1, the four coordinate pairs in 2-9, diffuse in 10. The diffuse is copied as raw
// bits, since v[4] holds a packed colour and not a number. Depth and 1/w are constants.
void BuildTransformed(const PgraphState& g, const ImmediatePlan& plan, uint32_t n, float* out) {
  const uint32_t stride = g.inlineStride;
  for (uint32_t j = 0; j < plan.hostVertices; ++j) {
    const uint32_t source = nv2a_ExpandedSourceVertex(g.primitiveMode, j, n);
    const uint32_t* packed = g.inlineBuffer + size_t{source} * stride;
    float* v = out + size_t{j} * kTransformedFloats;
    std::memcpy(&v[0], &packed[0], 8);
    v[2] = 0.0f;
    v[3] = 1.0f;
    std::memcpy(&v[4], &packed[10], 4);
    std::memcpy(&v[5], &packed[2], 32);
  }
}

// Indexes the history with the same source vertex as BuildTransformed, so it needs a row for each
// of the n packed vertices; the caller checks that.
void BuildAttributeRows(const PgraphState& g, const ImmediatePlan& plan, uint32_t n, uint8_t* out) {
  for (uint32_t j = 0; j < plan.hostVertices; ++j) {
    std::memcpy(out + size_t{j} * kAttributeStride,
                g.attributeHistory[nv2a_ExpandedSourceVertex(g.primitiveMode, j, n)],
                kAttributeStride);
  }
}

// Without combiner programs the guest's linear-texture coordinates are texels; the host samples
// normalised coordinates.
void NormaliseCoordinates(const PgraphState& g, uint32_t count, float* vertices) {
  for (uint32_t k = 0; k < 4; ++k) {
    const PgraphTextureStage& stage = g.stages[k];
    if (!nv2a_IsLinearFormat((stage.format >> 8) & 0xFF)) continue;
    const uint32_t width = stage.imageRect >> 16;
    const uint32_t height = stage.imageRect & 0xFFFF;
    for (uint32_t j = 0; j < count; ++j) {
      // Coordinates start at float 5, so stage 1 has its pair at floats 7 and 8. With a width of
      // 640, u = 320 becomes 0.5. A zero size leaves the coordinate as it is.
      float* pair = vertices + size_t{j} * kTransformedFloats + 5 + 2 * k;
      if (width != 0) pair[0] /= static_cast<float>(width);
      if (height != 0) pair[1] /= static_cast<float>(height);
    }
  }
}

void ImmediateDraw() {
  PgraphState& g = nv2a_Pgraph;
  // A partial vertex at the end is dropped: 23 words at stride 11 make 2 vertices. A zero stride
  // gives 0, which the plan turns into no draw.
  const uint32_t n = g.inlineStride != 0 ? g.inlineWordCount / g.inlineStride : 0;
  const ImmediatePlan plan = PlanImmediate(g.primitiveMode, g.hostPrimitive, n);
  // The cull test comes last because it also counts the culled draw, so an empty plan must not
  // reach it.
  if (plan.primitives == 0 || nv2a_CullsEveryTriangle(plan.hostType, plan.primitives)) return;
  float* transformed =
      static_cast<float*>(std::malloc(size_t{plan.hostVertices} * kTransformedStride));
  if (transformed == nullptr) return;
  BuildTransformed(g, plan, n, transformed);
  uint8_t* rows = nullptr;
  // Rows are built only if the history matches the packed vertices one to one. A mismatch or a
  // failed allocation leaves rows null, and the draw goes on with the transformed vertices.
  if ((g.transformMode & 3) == 2 && n == g.historyCount) {
    rows = static_cast<uint8_t*>(std::malloc(size_t{plan.hostVertices} * kAttributeStride));
    if (rows != nullptr) BuildAttributeRows(g, plan, n, rows);
  }
  if (g.combinerWritten == 0) NormaliseCoordinates(g, plan.hostVertices, transformed);
  nv2a_MirrorImmediateQuad(transformed, plan.hostVertices);
  HostD3DDevice* device = d3d8_GetHostDevice();
  if (device == nullptr) {
    std::free(rows);
    std::free(transformed);
    return;
  }
  Nv2aDrawBinding draw{};
  draw.kind = Nv2aDrawKind::kImmediate;
  draw.depthEnable = g.depthTestEnable;
  // The haze plan reads the bound colour surface, so targets are bound first, and the stages ask
  // for the haze view, so they are applied after it.
  nv2a_BindDrawTargets(&draw);
  nv2a_BeginHazePass();
  nv2a_ApplyDrawStates(device, &draw, false);
  if (rows != nullptr) {
    nv2a_SetVertexProgramAllFloat4(true);
    draw.programHandle = nv2a_UpdateVertexProgram(0, kAttributeStride);
    nv2a_SetVertexProgramAllFloat4(false);
  }
  // A zero handle selects the transformed format. The vertex pointer and stride below follow the
  // same test, so shader and data agree.
  draw.vertexShader = draw.programHandle != 0 ? draw.programHandle : kTransformedFvf;
  device->ops->SetVertexShader(device, draw.vertexShader);
  nv2a_ApplyDrawStages(device, &draw, false);
  const bool attributes = draw.programHandle != 0;
  Nv2aDrawTrace trace{};
  trace.kind = Nv2aDrawKind::kImmediate;
  trace.guestVertices = n;
  trace.guestData = g.inlineBuffer;
  trace.guestStride = g.inlineStride * 4;
  trace.hostVertices = attributes ? static_cast<const void*>(rows) : transformed;
  trace.hostStride = attributes ? kAttributeStride : kTransformedStride;
  trace.hostVertexCount = plan.hostVertices;
  trace.primitiveCount = plan.primitives;
  trace.hostPrimitive = plan.hostType;
  trace.programHandle = draw.programHandle;
  trace.vertexShader = draw.vertexShader;
  trace.depthEnable = draw.depthEnable;
  nv2a_TraceDrawBefore(trace);
  device->ops->BeginScene(device);
  device->ops->DrawPrimitiveUP(device, plan.hostType, plan.primitives, trace.hostVertices,
                               trace.hostStride);
  nv2a_EndHazePass();
  nv2a_CaptureDrawAfter(trace);
  nv2a_FinishDraw(&draw);
  nv2a_NoteResolve("immediate");
  g.counters.vertices += n;
  g.counters.draws += 1;
  nv2a_TraceDrawAfter(trace);
  // The trace points into both buffers, so they are freed only after the last trace call.
  std::free(rows);
  std::free(transformed);
}

}  // namespace

void nv2a_FlushDraw() {
  PgraphState& g = nv2a_Pgraph;
  if (g.inlineData != 0) {
    if (LayOutInlineArray(g) && g.inlineArrayStride != 0) {
      g.drawArraysStart = 0;
      // The product is widened to 64 bits so that a large word count cannot overflow. 24 words are
      // 96 bytes, or 6 vertices at stride 16.
      g.drawArraysCount =
          static_cast<uint32_t>(uint64_t{g.inlineWordCount} * 4 / g.inlineArrayStride);
      nv2a_DrawVertexData();
    }
    // Cleared even when the layout failed, so these words cannot be taken for part of the next
    // primitive.
    g.inlineWordCount = 0;
    return;
  }
  if (g.inlineWordCount == 0) {
    if (g.drawArraysCount != 0 || g.elementCount != 0) nv2a_DrawVertexData();
    return;
  }
  ImmediateDraw();
}
