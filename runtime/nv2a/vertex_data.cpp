// The vertex-array draw: vertices from guest RAM (a run or an element list, gathered on the CPU
// into one linear buffer) or from the inline buffer, checked against the end of guest RAM in
// 64 bits, converted into 28-byte host vertices when no vertex program applies, with quads and
// line loops expanded, and drawn through one user-pointer draw.
#include <cstdlib>
#include <cstring>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

static_assert(sizeof(Nv2aDecodedVertex) == 28, "the converted vertex is the host's 28 bytes");

namespace {

constexpr uint32_t kConvertedFvf = 0x144;
constexpr uint32_t kSkyVertices = 528;

struct VertexSource {
  uint32_t base;
  uint32_t stride;
};

VertexSource ChooseSource(const PgraphState& g) {
  VertexSource source{g.streams[0].offset, g.streams[0].stride};
  const uint32_t format = g.vertexArrays[0].format;
  if ((g.transformMode & 3) == 2 && nv2a_AttributeFormat(format) != 0 && (format >> 8) != 0) {
    const uint32_t dma = g.vertexArrays[0].dmaSelect != 0 ? g.vertexDmaB.base : g.vertexDmaA.base;
    source = {(g.vertexArrays[0].offset + dma) & 0x7FFFFFF, format >> 8};
  }
  if (g.inlineData != 0) source = {0, g.inlineArrayStride};
  return source;
}

// Bytes a host input format reads (the DXGI numbers nv2a_AttributeFormat gives).
uint32_t HostFormatBytes(uint32_t format) {
  switch (format) {
    case 58:  // R16_SNORM
    case 59:  // R16_SINT
      return 2;
    case 13:  // R16G16B16A16_SNORM
    case 14:  // R16G16B16A16_SINT
    case 16:  // R32G32_FLOAT
      return 8;
    case 6:  // R32G32B32_FLOAT
      return 12;
    case 2:  // R32G32B32A32_FLOAT
      return 16;
    default:  // R8G8B8A8_UNORM, R16G16 (SNORM and SINT), R32_FLOAT, R32_SINT
      return 4;
  }
}

// Guest bytes of one element: packed bytes and the packed 32-bit type take one word, 16-bit
// types two bytes a component, floats four.
uint32_t GuestElementBytes(uint32_t formatRegister) {
  const uint32_t type = formatRegister & 0xF;
  const uint32_t size = (formatRegister >> 4) & 0xF;
  if (type == 1 || type == 5) return 2 * size;
  if (type == 2) return 4 * size;
  return 4;
}

// The largest vertex a draw reads: its last one, or the largest index of its list.
uint64_t LargestVertex(const uint32_t* indices, uint32_t first, uint32_t count) {
  if (indices == nullptr) return uint64_t{first} + count - 1;
  uint32_t largest = 0;
  for (uint32_t j = 0; j < count; ++j) largest = indices[j] > largest ? indices[j] : largest;
  return largest;
}

// The enabled arrays of a program draw up to vertex `largest`. True (with `out` filled) when one
// of them lies outside the interleaved vertex at the source's base and stride, so the draw needs
// them packed; false when every array is inside it and the guest's vertices are drawn as they
// are. An array whose elements would end beyond guest RAM is left out: its attribute takes the
// inline value, and the rest of the draw stands.
bool PlanArrays(const PgraphState& g, const VertexSource& source, uint64_t largest,
                uint64_t ramSize, Nv2aPackedArrays* out) {
  out->count = 0;
  out->stride = 0;
  bool separate = false;
  for (uint32_t i = 0; i < 16; ++i) {
    const PgraphVertexArray& array = g.vertexArrays[i];
    const uint32_t format = nv2a_AttributeFormat(array.format);
    if (format == 0) continue;
    const uint32_t dma = array.dmaSelect != 0 ? g.vertexDmaB.base : g.vertexDmaA.base;
    Nv2aPackedArray a{};
    a.attribute = i;
    a.address = (array.offset + dma) & 0x7FFFFFF;
    a.stride = array.format >> 8;
    a.hostBytes = HostFormatBytes(format);
    a.guestBytes = GuestElementBytes(array.format);
    if (a.guestBytes > a.hostBytes) a.guestBytes = a.hostBytes;
    const bool inside = a.stride == source.stride && a.address >= source.base &&
                        uint64_t{a.address} < uint64_t{source.base} + source.stride;
    separate = separate || !inside;
    if (uint64_t{a.address} + uint64_t{a.stride} * largest + a.guestBytes > ramSize) {
      separate = true;
      continue;
    }
    a.offset = out->stride;
    out->stride += a.hostBytes;
    out->arrays[out->count++] = a;
  }
  return separate && out->count != 0;
}

// Packs `count` vertices (vertex j is `indices[j]`, or first + j without indices) of every
// planned array; null when the buffer cannot be had.
uint8_t* PackArrays(const Nv2aPackedArrays& plan, const uint8_t* ram, const uint32_t* indices,
                    uint32_t first, uint32_t count) {
  uint8_t* out = static_cast<uint8_t*>(std::calloc(size_t{count}, plan.stride));
  if (out == nullptr) return nullptr;
  for (uint32_t j = 0; j < count; ++j) {
    const uint64_t vertex = indices != nullptr ? indices[j] : uint64_t{first} + j;
    uint8_t* at = out + size_t{j} * plan.stride;
    for (uint32_t k = 0; k < plan.count; ++k) {
      const Nv2aPackedArray& a = plan.arrays[k];
      std::memcpy(at + a.offset, ram + a.address + a.stride * vertex, a.guestBytes);
    }
  }
  return out;
}

uint32_t PrimitiveCount(uint32_t mode, uint32_t hostType, uint32_t count) {
  if (mode == 8) return count / 4 * 2;
  if (mode == 3) return count;
  switch (hostType) {
    case 2:
      return count / 2;
    case 3:
      return count - 1;
    case 4:
      return count / 3;
    case 5:
    case 6:
      return count - 2;
    default:
      return 0;  // point lists are not drawn here
  }
}

// The copy loop of the gather; the common strides get a copy of a size known here, which the
// compiler turns into a few moves instead of a call per vertex.
template <uint32_t kBytes>
void GatherFixed(uint8_t* out, const uint8_t* from, const uint32_t* indices, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    std::memcpy(out + size_t{i} * kBytes, from + size_t{indices[i]} * kBytes, kBytes);
  }
}

void GatherAny(uint8_t* out, const uint8_t* from, uint32_t stride, const uint32_t* indices,
               uint32_t count) {
  switch (stride) {
    case 12:
      return GatherFixed<12>(out, from, indices, count);
    case 16:
      return GatherFixed<16>(out, from, indices, count);
    case 20:
      return GatherFixed<20>(out, from, indices, count);
    case 24:
      return GatherFixed<24>(out, from, indices, count);
    case 28:
      return GatherFixed<28>(out, from, indices, count);
    case 32:
      return GatherFixed<32>(out, from, indices, count);
    case 36:
      return GatherFixed<36>(out, from, indices, count);
    case 40:
      return GatherFixed<40>(out, from, indices, count);
    case 44:
      return GatherFixed<44>(out, from, indices, count);
    case 48:
      return GatherFixed<48>(out, from, indices, count);
    case 56:
      return GatherFixed<56>(out, from, indices, count);
    case 64:
      return GatherFixed<64>(out, from, indices, count);
    default:
      for (uint32_t i = 0; i < count; ++i) {
        std::memcpy(out + size_t{i} * stride, from + size_t{indices[i]} * stride, stride);
      }
  }
}

// One copy of `stride` bytes per index, after one pass that finds the largest index.
uint8_t* Gather(const uint8_t* ram, uint64_t ramSize, uint32_t base, uint32_t stride,
                const uint32_t* indices, uint32_t count) {
  uint32_t largest = 0;
  for (uint32_t i = 0; i < count; ++i) largest = indices[i] > largest ? indices[i] : largest;
  if (ramSize < uint64_t{stride} * (uint64_t{largest} + 1) + base) return nullptr;
  uint8_t* out = static_cast<uint8_t*>(std::malloc(size_t{count} * stride));
  if (out == nullptr) return nullptr;
  GatherAny(out, ram + base, stride, indices, count);
  return out;
}

uint8_t* Convert(const PgraphState& g, const uint8_t* vertices, uint32_t stride, uint32_t count) {
  auto* out =
      static_cast<Nv2aDecodedVertex*>(std::malloc(size_t{count} * sizeof(Nv2aDecodedVertex)));
  if (out == nullptr) return nullptr;
  const PgraphTextureStage& stage0 = g.stages[0];
  const bool linear = nv2a_IsLinearFormat((stage0.format >> 8) & 0xFF);
  const uint32_t width = stage0.imageRect >> 16;
  const uint32_t height = stage0.imageRect & 0xFFFF;
  for (uint32_t i = 0; i < count; ++i) {
    nv2a_DecodeVertex(&out[i], vertices + size_t{i} * stride, stride, linear, width, height);
  }
  return reinterpret_cast<uint8_t*>(out);
}

// Quads become two triangles each and a line loop gets its first vertex again at the end; other
// primitives are drawn as they are (null with *count unchanged).
uint8_t* Expand(uint32_t mode, const uint8_t* vertices, uint32_t stride, uint32_t* count,
                bool* failed) {
  *failed = false;
  if (mode != 8 && mode != 3) return nullptr;
  const uint32_t outCount = nv2a_ExpandedVertexCount(mode, *count);
  uint8_t* out = static_cast<uint8_t*>(std::malloc(size_t{outCount} * stride));
  if (out == nullptr) {
    *failed = true;
    return nullptr;
  }
  if (mode == 8) {
    for (uint32_t j = 0; j < outCount; ++j) {
      std::memcpy(out + size_t{j} * stride,
                  vertices + size_t{nv2a_ExpandedSourceVertex(mode, j, *count)} * stride, stride);
    }
  } else {
    std::memcpy(out, vertices, size_t{*count} * stride);
    std::memcpy(out + size_t{*count} * stride, vertices, stride);
  }
  *count = outCount;
  return out;
}

}  // namespace

void nv2a_DrawVertexData() {
  PgraphState& g = nv2a_Pgraph;
  const Nv2aState* state = nv2a_GetState();
  HostD3DDevice* device = d3d8_GetHostDevice();
  if (state == nullptr || device == nullptr || state->vramBase == nullptr) return;
  const VertexSource source = ChooseSource(g);
  const uint32_t stride = source.stride;
  if (stride == 0) return;
  const bool indexed = g.elementCount != 0;
  const uint32_t count = indexed ? g.elementCount : g.drawArraysCount;
  const uint32_t first = indexed ? 0 : g.drawArraysStart;
  const uint32_t hostType = g.hostPrimitive;
  const uint32_t mode = g.primitiveMode;
  if (count < (hostType == 2 || hostType == 3 ? 2u : 3u)) return;
  const uint32_t primitives = PrimitiveCount(mode, hostType, count);
  if (primitives != 0 && nv2a_CullsEveryTriangle(hostType, primitives)) return;

  const uint64_t ramSize = state->vramSize;
  const uint8_t* vertices = nullptr;
  uint8_t* gathered = nullptr;
  if (g.inlineData != 0) {
    if (uint64_t{g.inlineWordCount} * 4 < uint64_t{count} * stride) return;
    vertices = reinterpret_cast<const uint8_t*>(g.inlineBuffer);
  } else if (indexed) {
    gathered = Gather(state->vramBase, ramSize, source.base, stride, g.elements, count);
    if (gathered == nullptr) return;
    vertices = gathered;
  } else {
    if (ramSize < uint64_t{count} * stride + uint64_t{first} * stride + source.base) return;
    vertices = state->vramBase + source.base + size_t{first} * stride;
  }
  if (primitives == 0) {
    std::free(gathered);
    return;
  }

  const bool sky = count == kSkyVertices;
  Nv2aDrawBinding draw{};
  draw.kind = Nv2aDrawKind::kArray;
  draw.depthEnable = nv2a_RepairArrayDepthEnable(g.depthTestEnable, source.base, count);
  nv2a_BindDrawTargets(&draw);
  if (sky) nv2a_ScanSkyVertices();
  nv2a_ApplyDrawStates(device, &draw, sky);

  // Under a vertex program the hardware reads every enabled array at its own address and
  // stride; arrays outside the interleaved vertex are packed with it into one host stream.
  Nv2aPackedArrays arrays{};
  uint8_t* packed = nullptr;
  const uint32_t* indices = indexed ? g.elements : nullptr;
  if ((g.transformMode & 3) == 2 && g.inlineData == 0 &&
      PlanArrays(g, source, LargestVertex(indices, first, count), ramSize, &arrays)) {
    packed = PackArrays(arrays, state->vramBase, indices, first, count);
    if (packed == nullptr) {
      std::free(gathered);
      return;
    }
    nv2a_SetVertexProgramPackedArrays(&arrays);
  }
  draw.programHandle = nv2a_UpdateVertexProgram(source.base, stride);
  nv2a_SetVertexProgramPackedArrays(nullptr);
  const uint8_t* hostVertices = vertices;
  uint32_t hostStride = stride;
  uint8_t* converted = nullptr;
  if (draw.programHandle != 0) {
    draw.vertexShader = draw.programHandle;
    if (packed != nullptr) {
      hostVertices = packed;
      hostStride = arrays.stride;
    }
  } else {
    converted = Convert(g, vertices, stride, count);
    if (converted == nullptr) {
      std::free(packed);
      std::free(gathered);
      return;
    }
    hostVertices = converted;
    hostStride = sizeof(Nv2aDecodedVertex);
    draw.vertexShader = kConvertedFvf;
  }
  device->ops->SetVertexShader(device, draw.vertexShader);
  uint32_t hostCount = count;
  bool expandFailed = false;
  uint8_t* expanded = Expand(mode, hostVertices, hostStride, &hostCount, &expandFailed);
  if (expandFailed) {
    std::free(converted);
    std::free(packed);
    std::free(gathered);
    return;
  }
  if (expanded != nullptr) hostVertices = expanded;

  nv2a_ApplyDrawStages(device, &draw, sky);
  Nv2aDrawTrace trace{};
  trace.kind = Nv2aDrawKind::kArray;
  trace.guestVertices = count;
  trace.first = first;
  trace.base = source.base;
  trace.guestData = vertices;
  trace.guestStride = stride;
  trace.hostVertices = hostVertices;
  trace.hostStride = hostStride;
  trace.hostVertexCount = hostCount;
  trace.primitiveCount = primitives;
  trace.hostPrimitive = hostType;
  trace.programHandle = draw.programHandle;
  trace.vertexShader = draw.vertexShader;
  trace.depthEnable = draw.depthEnable;
  trace.indexed = indexed;
  trace.textured = draw.stages[0].view != nullptr || draw.stages[0].texture != nullptr;
  nv2a_TraceDrawBefore(trace);
  device->ops->BeginScene(device);
  device->ops->DrawPrimitiveUP(device, hostType, primitives, hostVertices, hostStride);
  nv2a_FinishDraw(&draw);
  nv2a_NoteResolve("array");
  nv2a_CaptureDrawAfter(trace);
  g.counters.draws += 1;
  g.counters.vertices += count;
  nv2a_TraceDrawAfter(trace);
  std::free(expanded);
  std::free(converted);
  std::free(packed);
  std::free(gathered);
}
