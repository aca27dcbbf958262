// Draw-time fixed-function state: the render states the 3D class stored, the scissor from the
// surface and window clips, line smoothing, depth clipping, the polygon offset of the combiner
// constants, and the filter states of a texture stage. Nothing here keeps state apart from the
// trace counters.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

namespace {

uint32_t g_polygonOffsetLines = 0;
uint32_t g_convolutionReported[4] = {};  // per stage: a bit per kernel already reported

void SetRenderState(HostD3DDevice* device, uint32_t state, uint32_t value) {
  device->ops->SetRenderState(device, state, value);
}

// The host's colour write bits (red 0, green 1, blue 2, alpha 3) from one enable per byte.
uint32_t ColorWriteBits(uint32_t mask) {
  return ((mask >> 16) & 1) | (((mask >> 8) & 1) << 1) | ((mask & 1) << 2) |
         (((mask >> 24) & 1) << 3);
}

// Infinite or NaN: the exponent field is all ones.
bool NotFinite(uint32_t bits) {
  return (bits & 0x7F800000u) == 0x7F800000u;
}

// One scissor edge from logical to physical pixels; an edge past what the host's rectangle
// holds stays at its largest value instead of wrapping negative.
int32_t ScissorEdge(uint64_t edge) {
  return edge > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(edge);
}
int32_t ScaleDown(uint64_t value, uint64_t physical, uint64_t logical) {
  return ScissorEdge(value * physical / logical);
}
int32_t ScaleUp(uint64_t value, uint64_t physical, uint64_t logical) {
  return ScissorEdge((value * physical + logical - 1) / logical);
}

uint32_t ScaleExtent(uint32_t clipSize, uint32_t clipOrigin, uint32_t fallback) {
  const uint32_t size = (clipSize == 0 ? fallback : clipSize) + clipOrigin;
  return size == 0 || size > 4096 ? fallback : size;
}

struct MinifyRow {
  uint32_t minify;  // 1 point, 2 linear
  uint32_t mip;     // 0 none, 1 point, 2 linear (non-linear textures only)
};
// Minification modes 1..6; every other mode (convolution 7 among them) is linear without mips.
constexpr MinifyRow kMinifyModes[7] = {
    {2, 0},  // 0
    {1, 0},  // 1
    {2, 0},  // 2
    {1, 1},  // 3
    {2, 1},  // 4
    {1, 2},  // 5
    {2, 2},  // 6
};

}  // namespace

void nv2a_ApplyDrawRenderStates(HostD3DDevice* device) {
  const PgraphState& g = nv2a_Pgraph;
  SetRenderState(device, 168, ColorWriteBits(g.colorWriteMask));
  SetRenderState(device, 15, g.alphaTestEnable);
  SetRenderState(device, 25, g.alphaFunction);
  SetRenderState(device, 24, g.alphaReference);
  SetRenderState(device, 28, g.fogEnable);
  SetRenderState(device, 34, g.fogColor);
  SetRenderState(device, 52, g.stencilTestEnable);
  SetRenderState(device, 56, g.stencilFunction);
  SetRenderState(device, 57, g.stencilReference);
  SetRenderState(device, 58, g.stencilFunctionMask);
  SetRenderState(device, 59, (g.controlWord0Bit0 & 1) != 0 ? g.stencilWriteMask : 0);
  SetRenderState(device, 53, g.stencilOpFail);
  SetRenderState(device, 54, g.stencilOpDepthFail);
  SetRenderState(device, 55, g.stencilOpPass);
  nv2a_ApplyWindowClip();
  d3d8_SetLineSmooth(g.lineSmooth != 0 ? 1 : 0);
  d3d8_SetDepthClipDisabled((g.zMinMaxControl & 0xF0) == 0x10 ? 1 : 0);
  nv2a_ApplyPolygonOffset();
}

void nv2a_ApplyWindowClip() {
  const PgraphState& g = nv2a_Pgraph;
  uint32_t x0 = g.surfaceClipHorizontal & 0xFFFF;
  uint32_t y0 = g.surfaceClipVertical & 0xFFFF;
  const uint32_t w = g.surfaceClipHorizontal >> 16;
  const uint32_t h = g.surfaceClipVertical >> 16;
  if (nv2a_EnvSwitch("KESTRION_DEBUG_DISABLE_WINDOW_CLIP") != nullptr || w == 0 || h == 0) {
    d3d8_SetScissorRect(0, 0, 0, 0, 0);
    return;
  }
  uint32_t x1 = x0 + w;
  uint32_t y1 = y0 + h;
  if (g.windowClipHorizontalWritten != 0 && g.windowClipVerticalWritten != 0 &&
      g.windowClipType == 0) {
    const uint32_t horizontal = g.windowClipHorizontal[0];
    const uint32_t vertical = g.windowClipVertical[0];
    x0 = std::max(x0, horizontal & 0xFFF);
    x1 = std::min(x1, ((horizontal >> 16) & 0xFFF) + 1);
    y0 = std::max(y0, vertical & 0xFFF);
    y1 = std::min(y1, ((vertical >> 16) & 0xFFF) + 1);
  }
  // A window that misses the surface clip leaves an empty rectangle, never a negative one.
  const uint32_t right = std::max(x1, x0);
  const uint32_t bottom = std::max(y1, y0);
  uint64_t physicalWidth = 1, physicalHeight = 1, logicalWidth = 1, logicalHeight = 1;
  const PgraphSurfaces& s = nv2a_Surfaces;
  if (s.boundColor >= 0 && s.boundColor < static_cast<int32_t>(kColorSurfaceCount)) {
    const PgraphSurface& target = s.color[s.boundColor];
    if (target.physicalWidth != 0 && target.physicalHeight != 0 && target.logicalWidth != 0 &&
        target.logicalHeight != 0) {
      physicalWidth = target.physicalWidth;
      physicalHeight = target.physicalHeight;
      logicalWidth = target.logicalWidth;
      logicalHeight = target.logicalHeight;
    }
  }
  d3d8_SetScissorRect(1, ScaleDown(x0, physicalWidth, logicalWidth),
                      ScaleDown(y0, physicalHeight, logicalHeight),
                      ScaleUp(right, physicalWidth, logicalWidth),
                      ScaleUp(bottom, physicalHeight, logicalHeight));
}

void nv2a_ApplyPolygonOffset() {
  const PgraphState& g = nv2a_Pgraph;
  bool offsetEnable = false;
  if (g.primitiveMode >= 5) {
    switch (g.frontPolygonMode) {
      case 0:
      case 0x1B02:
        offsetEnable = g.polygonOffsetFill != 0;
        break;
      case 0x1B00:
        offsetEnable = g.polygonOffsetPoint != 0;
        break;
      case 0x1B01:
        offsetEnable = g.polygonOffsetLine != 0;
        break;
      default:
        break;
    }
  }
  const uint32_t biasBits = g.polygonOffsetBias;
  const uint32_t factorBits = g.polygonOffsetScale;
  const float bias = std::bit_cast<float>(biasBits);
  const float factor = std::bit_cast<float>(factorBits);
  const bool enable = offsetEnable && !NotFinite(biasBits) && !NotFinite(factorBits) &&
                      (bias != 0.0f || factor != 0.0f);
  const uint32_t width =
      ScaleExtent(g.surfaceClipHorizontal >> 16, g.surfaceClipHorizontal & 0xFFFF, 640);
  const uint32_t height =
      ScaleExtent(g.surfaceClipVertical >> 16, g.surfaceClipVertical & 0xFFFF, 480);
  uint64_t scaledWidth = (uint64_t{width} * g.internalWidth + 639) / 640;
  uint64_t scaledHeight = (uint64_t{height} * g.internalHeight + 479) / 480;
  const uint32_t antialias = (g.surfaceFormat >> 12) & 0xF;
  if (antialias == 1 || antialias == 2) scaledWidth *= 2;
  if (antialias == 2) scaledHeight *= 2;
  const uint32_t depthFormat = (g.surfaceFormat >> 4) & 0xF;
  const float units =
      depthFormat == 1 ? static_cast<float>(bias / 65535.0) : static_cast<float>(bias / 16777215.0);
  const float scaleX = static_cast<float>(scaledWidth) / static_cast<float>(width);
  const float scaleY = static_cast<float>(scaledHeight) / static_cast<float>(height);
  d3d8_SetCombinerPolygonOffset(enable ? 1 : 0, units, factor, scaleX, scaleY);
  if (enable && nv2a_EnvSwitch("KESTRION_TRACE_POLYGON_OFFSET") != nullptr &&
      g_polygonOffsetLines++ < 96) {
    std::fprintf(stderr, "[PGRAPH-POLYGON-OFFSET] mode=%u bias=%g factor=%g zeta=%u scale=%g,%g\n",
                 g.primitiveMode, bias, factor, depthFormat, scaleX, scaleY);
    std::fflush(stderr);
  }
}

void nv2a_ApplyTextureFilter(HostD3DDevice* device, uint32_t stage, uint32_t filter,
                             uint32_t control0, bool linear) {
  const uint32_t mode = (filter >> 16) & 0x3F;
  if (mode == 7 && stage < 4 && nv2a_EnvSwitch("KESTRION_TRACE_TEXTURE_PERF") != nullptr) {
    const uint32_t kernel = (filter >> 13) & 7;
    if ((g_convolutionReported[stage] & (1u << kernel)) == 0) {
      g_convolutionReported[stage] |= 1u << kernel;
      std::fprintf(stderr,
                   "[convolution-request] stage=%u kernel=%u filter=%08X control0=%08X "
                   "linear=%d\n",
                   stage, kernel, filter, control0, linear ? 1 : 0);
      std::fflush(stderr);
    }
  }
  const MinifyRow row = mode < 7 ? kMinifyModes[mode] : MinifyRow{2, 0};
  uint32_t minify = row.minify;
  const uint32_t mip = linear ? 0 : row.mip;
  const uint32_t anisotropy = 1u << ((control0 >> 4) & 3);
  if (anisotropy > 1 && minify == 2) minify = 3;
  const uint32_t magnify = ((filter >> 24) & 0xF) == 1 ? 1 : 2;
  // The 13-bit LOD bias is signed fixed point with 8 fraction bits.
  const int32_t biasField = static_cast<int32_t>((filter & 0x1FFF) << 19) >> 19;
  const float bias = static_cast<float>(biasField) / 256.0f;
  // The LOD clamp is fixed point 4.8 as well; the host sampler takes a whole level number.
  const uint32_t maxLevel = linear ? 0 : ((control0 >> 18) & 0xFFF) >> 8;
  const HostD3DDeviceOps& ops = *device->ops;
  ops.SetTextureStageState(device, stage, 16, magnify);
  ops.SetTextureStageState(device, stage, 17, minify);
  ops.SetTextureStageState(device, stage, 18, mip);
  ops.SetTextureStageState(device, stage, 19, std::bit_cast<uint32_t>(bias));
  ops.SetTextureStageState(device, stage, 21, anisotropy);
  ops.SetTextureStageState(device, stage, 20, maxLevel);
}

void nv2a_ResetFixedFunctionTracesForTest() {
  g_polygonOffsetLines = 0;
  for (uint32_t& mask : g_convolutionReported) mask = 0;
}
