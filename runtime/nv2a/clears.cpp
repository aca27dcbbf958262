// The surface clear of the 3D class and the binding of the surfaces named by the surface
// registers as host render targets, which clears and draws both need.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

namespace {

// Turns a clear of the 3D class into host clears and keeps the surface records in step with what
// the host targets now hold. Clears and draws both go through nv2a_BindSurfaces, which works out
// host sizes from the surface registers, gets the colour and zeta entries and stores their slots
// in nv2a_Surfaces. Later steps find the target through those slots, so binding has to come first.
// A clear then announces itself to the gameplay captures, clears the host target, marks the colour
// entry as written and lets the captures finish.
float FromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

struct DepthStencil {
  float depth;
  uint32_t stencil;
};

// The clear's depth and stencil from the zeta clear value, by zeta kind and float-depth bit.
DepthStencil ClearDepth(const PgraphState& g) {
  const uint32_t z = g.zetaClearValue;
  const uint32_t kind = (g.surfaceFormat >> 4) & 0xF;
  const bool floatDepth = (g.controlWord0 >> 12) & 1;
  // The 16-bit kind carries no stencil, so it reports 0. As an integer, 0xFFFF gives 65535 / 65535
  // = 1.0.
  if (kind == 1) {
    const uint32_t d = z & 0xFFFF;
    if (!floatDepth) return {static_cast<float>(d) / 65535.0f, 0};
    // The float form rebuilds a 32-bit float by rebasing the exponent: 0xFFFF + 0x78000 = 0x87FFF,
    // shifted left by 11 is 0x43FFF800, which is 511.9375 and so scales to 1.0. Zero needs its own
    // case because the rebasing would turn it into a small positive number.
    return {d == 0 ? 0.0f : FromBits((d + 0x78000) << 11) / 511.9375f, 0};
  }
  if (kind == 2) {
    // Depth sits in the upper 24 bits and stencil in the low 8, so a clear value of 0xFFFFFF00
    // gives integer depth 1.0 and stencil 0.
    const uint32_t d = z >> 8;
    const uint32_t stencil = z & 0xFF;
    if (!floatDepth) return {static_cast<float>(d) / 16777215.0f, stencil};
    return {d == 0 ? 0.0f : FromBits(d << 7) / 1e30f, stencil};
  }
  return {1.0f, 0};
}

// The masked colour clear of the clear rectangle on the bound colour surface, in host pixels.
void MaskedColorClear(const PgraphState& g, const PgraphSurface& surface, uint32_t parameter,
                      uint32_t mask) {
  const uint64_t hostW = surface.physicalWidth;
  const uint64_t hostH = surface.physicalHeight;
  const uint64_t w = surface.logicalWidth != 0 ? surface.logicalWidth : hostW;
  const uint64_t h = surface.logicalHeight != 0 ? surface.logicalHeight : hostH;
  // Both ends of the rectangle are inclusive and counted in logical pixels: the low half of each
  // register is the first pixel, the high half the last.
  uint64_t x0 = g.clearRectHorizontal & 0xFFF;
  uint64_t x1 = (g.clearRectHorizontal >> 16) & 0xFFF;
  uint64_t y0 = g.clearRectVertical & 0xFFF;
  uint64_t y1 = (g.clearRectVertical >> 16) & 0xFFF;
  if (x0 > x1 || y0 > y1) {  // the whole surface
    x0 = y0 = 0;
    x1 = w - 1;
    y1 = h - 1;
  }
  // A zero size makes the w - 1 or h - 1 above wrap round, but this return drops the result before
  // it is used and before the divisions by w and h.
  if (w == 0 || h == 0) return;
  if (x1 > w - 1) x1 = w - 1;
  if (y1 > h - 1) y1 = h - 1;
  const uint64_t left = x0 * hostW / w;
  const uint64_t top = y0 * hostH / h;
  // The start rounds down and the end rounds up, so a partly covered host pixel is included. With
  // w 640 and hostW 960, logical pixel 1 spans 1.5 to 3.0 on the host: left is 1 and right is (2 *
  // 960 + 639) / 640 = 3, an exclusive end.
  uint64_t right = ((x1 + 1) * hostW + w - 1) / w;
  uint64_t bottom = ((y1 + 1) * hostH + h - 1) / h;
  if (right > hostW) right = hostW;
  if (bottom > hostH) bottom = hostH;
  if (d3d8_MaskedClear(g.clearColor, mask, static_cast<int32_t>(left), static_cast<int32_t>(top),
                       static_cast<int32_t>(right), static_cast<int32_t>(bottom)) == 0) {
    std::fprintf(stderr, "[PGRAPH] masked color clear failed: param=%08X mask=%X surface=%08X\n",
                 parameter, mask, surface.offset);
  }
  const PgraphSurfaces& s = nv2a_Surfaces;
  if (nv2a_GameplayCapture.postPdaTrace && s.pendingScanout == nv2a_ColorIndex(&surface)) {
    std::fprintf(stderr,
                 "[PGRAPH-POST-PDA-MASKED-CLEAR] param=%08X mask=%X color=%08X rect=%u,%u-%u,%u "
                 "surface=%08X\n",
                 parameter, mask, g.clearColor, static_cast<uint32_t>(left),
                 static_cast<uint32_t>(top), static_cast<uint32_t>(right),
                 static_cast<uint32_t>(bottom), surface.offset);
  }
}

// A debug repair for a gameplay frame whose picture starts from stale colour: at the chosen
// counted clear of the main colour buffer the whole target is first cleared to opaque black.
void ForceGameplayColorClear(HostD3DDevice* device) {
  const Nv2aGameplayDrawCapture& c = nv2a_GameplayDraws;
  // clearCounted is set by nv2a_NoteGameplayClear, so this must run after that call and before
  // nv2a_FinishGameplayClear resets it.
  if (!c.clearCounted) return;
  const uint64_t frame =
      nv2a_SwitchNumber("KESTRION_DEBUG_GAMEPLAY_FORCE_COLOR_CLEAR_FRAME", 0, 10);
  if (frame == 0 || frame != c.clearNumber || nv2a_ColorTargetAddress() != kMainColorBuffer) {
    return;
  }
  std::fprintf(stderr, "[PGRAPH-GAMEPLAY-FORCE-COLOR-CLEAR] index=%u draw=%u\n", c.clearNumber,
               nv2a_Pgraph.counters.draws);
  std::fflush(stderr);
  // Flag 1 selects colour alone, so the depth and stencil arguments have no effect. The guest's
  // own clear still follows.
  device->ops->Clear(device, 0, nullptr, 1, 0xFF000000u, 1.0f, 0);
}

}  // namespace

// Parameter bit 0 asks for depth, bit 1 for stencil and bits 4 to 7 name the colour channels. 0xF3
// becomes one host clear with flags 7, while 0x73 clears three channels through MaskedColorClear
// and passes flags 6 for the rest.
void nv2a_KelvinClear(uint32_t parameter) {
  PgraphState& g = nv2a_Pgraph;
  PgraphSurfaces& s = nv2a_Surfaces;
  if (HostD3DDevice* device = d3d8_GetHostDevice()) {
    const uint32_t mask = (parameter >> 4) & 0xF;
    uint32_t flags = mask == 15 ? 1 : 0;
    if ((parameter & 1) != 0) flags |= 2;
    if ((parameter & 2) != 0) flags |= 4;
    const DepthStencil ds = ClearDepth(g);
    // The captures below compare the bound target with their filters, so the surfaces must be
    // bound before they are told of the clear.
    nv2a_BindSurfaces((parameter & 3) != 0);
    nv2a_NoteGameplayClear(parameter);
    ForceGameplayColorClear(device);
    PgraphSurface* bound = nv2a_ColorAt(s.boundColor);
    if (mask != 0 && mask != 15 && bound != nullptr) MaskedColorClear(g, *bound, parameter, mask);
    device->ops->Clear(device, 0, nullptr, flags, g.clearColor, ds.depth, ds.stencil);
    PgraphZetaSurface* zeta = nv2a_ZetaAt(s.boundZeta);
    // Format 2 is the kind with stencil. After this clear its stencil is recorded as one uniform
    // value.
    if ((parameter & 2) != 0 && zeta != nullptr && zeta->format == 2) {
      zeta->uniformStencil = 1;
      zeta->stencilValue = static_cast<uint8_t>(ds.stencil);
      zeta->stencilBits = static_cast<uint8_t>(ds.stencil);
    }
    if (mask != 0 && bound != nullptr) {
      bound->drawn = 1;
      bound->gpu = 1;
      bound->drawGeneration = s.frameGeneration;
      // The serial is taken before the capture call, which prints it, and after the host clear, so
      // the picture shows the cleared surface.
      bound->writeSerial = nv2a_NextWriteSerial();
      nv2a_CapturePostPdaPendingWrite("clear");
      if (s.pendingScanout == nv2a_ColorIndex(bound)) s.pendingSince = nv2a_MicrosecondClock();
      // New colour contents end any link to a depth surface that this entry was standing in for,
      // and the recorded resolve size goes with it.
      bound->depthAliasOffset = 0;
      bound->depthAliasSerial = 0;
      bound->resolveWidth = bound->resolveHeight = bound->resolvePitch = 0;
      s.lastDrawn = nv2a_ColorIndex(bound);
    }
    if ((parameter & 1) != 0) {
      g.lastClearedZetaOffset = g.zetaOffset;
      g.lastClearedZetaValid = 1;
      nv2a_RecordHostDepth();
    }
    nv2a_FinishGameplayClear(parameter);
  }
  nv2a_ClearZetaInGuest(parameter);
  ++g.counters.clears;
}

void nv2a_BindSurfaces(bool depthWanted) {
  const PgraphState& g = nv2a_Pgraph;
  PgraphSurfaces& s = nv2a_Surfaces;
  // The high half is the size and the low half the origin, and their sum is the extent the surface
  // must cover. Size 640 at origin 16 gives 656; a zero size counts as 640, and a sum above 4096
  // falls back to 640.
  uint32_t w = (g.surfaceClipHorizontal >> 16 != 0 ? g.surfaceClipHorizontal >> 16 : 640) +
               (g.surfaceClipHorizontal & 0xFFFF);
  if (w == 0 || w > 4096) w = 640;
  uint32_t h = (g.surfaceClipVertical >> 16 != 0 ? g.surfaceClipVertical >> 16 : 480) +
               (g.surfaceClipVertical & 0xFFFF);
  if (h == 0 || h > 4096) h = 480;
  // Scales from the 640 by 480 base and rounds up so no edge pixel is lost: width 321 at internal
  // width 960 is 481.5 and becomes 482.
  uint32_t hostW = static_cast<uint32_t>((uint64_t{w} * g.internalWidth + 639) / 640);
  uint32_t hostH = static_cast<uint32_t>((uint64_t{h} * g.internalHeight + 479) / 480);
  const int32_t antialias = static_cast<int32_t>((g.surfaceFormat >> 12) & 0xF);
  // Mode 1 doubles the host width alone, mode 2 doubles both directions.
  if (antialias == 1 || antialias == 2) hostW *= 2;
  if (antialias == 2) hostH *= 2;
  PgraphSurface* color =
      nv2a_GetColorSurface(g.colorOffset, g.surfacePitch & 0xFFFF,
                           static_cast<int32_t>(g.surfaceFormat & 0xF), antialias, w, h, hostW,
                           hostH);
  if (color == nullptr) {
    d3d8_BindRenderTarget(nullptr, nullptr, 0, 0);
    // Storing -1 makes the next successful call differ from the recorded slots and therefore bind
    // again.
    s.boundColor = -1;
    s.boundZeta = -1;
    return;
  }
  PgraphZetaSurface* zeta = nullptr;
  if (depthWanted) {
    zeta = nv2a_GetZetaSurface(color->physicalWidth, color->physicalHeight, color->logicalWidth,
                               color->logicalHeight);
    if (zeta != nullptr) nv2a_AliasColorToZeta(zeta);
    // Making the zeta surface can evict or replace entries; the colour entry stays valid.
  }
  const int32_t colorIndex = nv2a_ColorIndex(color);
  const int32_t zetaIndex = nv2a_ZetaIndex(zeta);
  if (colorIndex != s.boundColor || zetaIndex != s.boundZeta) {
    d3d8_BindRenderTarget(static_cast<ID3D11RenderTargetView*>(color->renderTargetView),
                          zeta != nullptr ? static_cast<ID3D11DepthStencilView*>(zeta->depthStencilView)
                                          : nullptr,
                          color->physicalWidth, color->physicalHeight);
    s.boundColor = colorIndex;
    s.boundZeta = zetaIndex;
  }
  d3d8_SetRenderTargetSize(color->logicalWidth, color->logicalHeight);
}

PgraphZetaSurface* nv2a_BindDrawSurfaces(bool depthWanted) {
  const PgraphState& g = nv2a_Pgraph;
  PgraphSurface* entry = nv2a_FindColorSurface(g.colorOffset);
  PgraphZetaSurface* source = nullptr;
  if (entry != nullptr) {
    // Looked up before binding, since nv2a_BindSurfaces may create or replace entries.
    source = nv2a_FindDepthCopySource(entry);
    if (source == nullptr) {
      entry->depthAliasOffset = 0;
      entry->depthAliasSerial = 0;
    }
  }
  // A stencil test needs the zeta surface even when the caller wants no depth.
  nv2a_BindSurfaces(depthWanted || g.stencilTestEnable != 0);
  PgraphSurface* bound = nv2a_ColorAt(nv2a_Surfaces.boundColor);
  // The earlier answer holds only for the entry it was asked for. If binding produced another
  // entry, the lookup is repeated for that one.
  if (bound == entry) return source;
  return bound != nullptr ? nv2a_FindDepthCopySource(bound) : nullptr;
}
