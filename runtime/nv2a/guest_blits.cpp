// What keeps guest memory and the flip logic in step with host rendering: a screen-aligned
// textured quad is copied into the colour surface in guest memory, a depth clear is written into
// the zeta buffer there, and a draw that samples a larger surface into the bound one is noted as
// a resolve (which completes a flip deferred until then). Every guest range is checked in 64
// bits, so no sum of guest values can wrap past the end of guest memory.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/nv2a/nv2a_internal.h"

namespace {

// Both ranges are half-open, so ranges that merely touch do not overlap: for 0x1000-0x2000 and
// 0x2000-0x3000 the test 0x2000 < 0x2000 fails and the result is false.
bool Overlap(uint64_t a, uint64_t aEnd, uint64_t b, uint64_t bEnd) {
  return a < bEnd && b < aEnd;
}

uint32_t g_resolveLines = 0;

}  // namespace

// Reads vertices of 13 floats whose first two are x and y in surface pixels. Each condition that
// is not met returns before the first write, so the surface receives either the complete quad or
// nothing.
void nv2a_MirrorImmediateQuad(const float* vertices, uint32_t count) {
  const PgraphState& g = nv2a_Pgraph;
  const Nv2aState* state = nv2a_GetState();
  const PgraphTextureStage& stage = g.stages[0];
  const uint32_t textureAddress = nv2a_StageTextureAddress(g, 0);
  if (vertices == nullptr || g.primitiveMode != 8 || count < 4 || g.blendEnable != 0 ||
      stage.enabled == 0 || state == nullptr || state->vramBase == nullptr ||
      g.colorOffset == 0 || g.colorOffset == textureAddress) {
    return;
  }
  const uint32_t code = (stage.format >> 8) & 0xFF;
  if (code != 0x12 && code != 0x1E && code != 0x3F) return;
  const uint32_t texW = stage.imageRect >> 16;
  const uint32_t texH = stage.imageRect & 0xFFFF;
  if (texW == 0 || texH == 0) return;
  // A stored pitch smaller than a packed row is replaced by texW * 4, so 640 texels give at least
  // 2560 bytes per source row.
  const uint64_t texPitch =
      (stage.control1 >> 16) > uint64_t{texW} * 4 ? (stage.control1 >> 16) : uint64_t{texW} * 4;
  const uint32_t clipX = g.surfaceClipHorizontal & 0xFFFF;
  const uint32_t clipW = g.surfaceClipHorizontal >> 16;
  const uint32_t clipY = g.surfaceClipVertical & 0xFFFF;
  const uint32_t clipH = g.surfaceClipVertical >> 16;
  if (clipW == 0 || clipH == 0) return;
  float minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
  for (uint32_t i = 0; i < count; ++i) {
    const float x = vertices[13 * i];
    const float y = vertices[13 * i + 1];
    // A NaN fails both comparisons below and would leave the bounds untouched, so it has to be
    // caught here.
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    minX = x < minX ? x : minX;
    maxX = x > maxX ? x : maxX;
    minY = y < minY ? y : minY;
    maxY = y > maxY ? y : maxY;
  }
  if (minX < static_cast<float>(clipX) || maxX > static_cast<float>(clipX + clipW) ||
      minY < static_cast<float>(clipY) || maxY > static_cast<float>(clipY + clipH)) {
    return;
  }
  if (!(minX < maxX) || !(minY < maxY)) return;
  // Origin and size are rounded separately, halves upwards: x from 10.5 to 20.4 gives x0 = 11 and
  // w = trunc(9.9 + 0.5) = 10.
  const double fx0 = std::trunc(static_cast<double>(minX) + 0.5);
  const double fy0 = std::trunc(static_cast<double>(minY) + 0.5);
  const double fw = std::trunc(static_cast<double>(maxX) - minX + 0.5);
  const double fh = std::trunc(static_cast<double>(maxY) - minY + 0.5);
  // The range is tested while the values are still doubles, because converting a negative or far
  // too large double to uint64_t is undefined.
  if (fw < 1 || fw > 4096 || fh < 1 || fh > 4096 || fx0 < 0 || fy0 < 0) return;
  const uint64_t x0 = static_cast<uint64_t>(fx0);
  const uint64_t y0 = static_cast<uint64_t>(fy0);
  const uint64_t w = static_cast<uint64_t>(fw);
  const uint64_t h = static_cast<uint64_t>(fh);
  const uint64_t pitch = g.surfacePitch & 0xFFFF;
  // Rounding can push a quad past the clip it passed above: x from 0.5 to 640 in a clip of 0 to
  // 640 becomes x0 = 1 and w = 640, which ends at 641 and is refused.
  if (pitch < (x0 + w) * 4 || x0 + w > uint64_t{clipX} + clipW || y0 + h > uint64_t{clipY} + clipH) {
    return;
  }
  const uint64_t ram = state->vramSize;
  const uint64_t sourceEnd = uint64_t{textureAddress} + texH * texPitch;
  const uint64_t destinationEnd = uint64_t{g.colorOffset} + (y0 + h) * pitch;
  if (sourceEnd > ram || destinationEnd > ram) return;
  const uint8_t* source = state->vramBase + textureAddress;
  uint8_t* destination = state->vramBase + g.colorOffset;
  // Whole rows go through memcpy, which needs disjoint ranges; a scaled quad or overlapping ranges
  // take the texel loop instead.
  if (w == texW && h == texH &&
      !Overlap(textureAddress, sourceEnd, g.colorOffset, destinationEnd)) {
    for (uint64_t j = 0; j < h; ++j) {
      std::memcpy(destination + (y0 + j) * pitch + x0 * 4, source + j * texPitch, w * 4);
    }
  } else {
    // Nearest texel, four bytes at a time (also right for overlapping ranges read ahead).
    for (uint64_t y = 0; y < h; ++y) {
      // The division rounds down, which keeps the index below texH: with texH = 2 and h = 4 the
      // rows read are 0, 0, 1, 1.
      const uint8_t* row = source + (y * texH / h) * texPitch;
      uint8_t* out = destination + (y0 + y) * pitch + x0 * 4;
      for (uint64_t x = 0; x < w; ++x) std::memmove(out + x * 4, row + (x * texW / w) * 4, 4);
    }
  }
  if (nv2a_EnvSwitch("KESTRION_TRACE_IMMEDIATE") != nullptr) {
    uint32_t first = 0;
    std::memcpy(&first, destination, 4);
    std::fprintf(stderr, "[PGRAPH-BLIT] %08X %ux%u pitch=%u -> %08X %ux%u pitch=%u first=%08X\n",
                 textureAddress, texW, texH, static_cast<uint32_t>(texPitch), g.colorOffset,
                 static_cast<uint32_t>(w), static_cast<uint32_t>(h), static_cast<uint32_t>(pitch),
                 first);
  }
}

void nv2a_ClearZetaInGuest(uint32_t flags) {
  const PgraphState& g = nv2a_Pgraph;
  const Nv2aState* state = nv2a_GetState();
  if ((flags & 1) == 0 || state == nullptr || state->vramBase == nullptr) return;
  const uint32_t format = (g.surfaceFormat >> 4) & 0xF;
  const uint32_t antialias = (g.surfaceFormat >> 12) & 0xF;
  const uint64_t bpp = format == 2 ? 4 : 2;
  const uint64_t pitch = g.surfacePitch >> 16;
  // A pitch below one pixel would make pitch / bpp - 1 wrap to a huge column number further down.
  if (pitch < bpp) return;
  uint64_t x1 = g.clearRectHorizontal & 0xFFF;
  uint64_t x2 = (g.clearRectHorizontal >> 16) & 0xFFF;
  uint64_t y1 = g.clearRectVertical & 0xFFF;
  uint64_t y2 = (g.clearRectVertical >> 16) & 0xFFF;
  const uint64_t ram = state->vramSize;
  if (x1 > x2 || y1 > y2 || g.zetaOffset >= ram) return;
  const uint64_t clipX = g.surfaceClipHorizontal & 0xFFFF;
  const uint64_t clipW = g.surfaceClipHorizontal >> 16;
  const uint64_t clipY = g.surfaceClipVertical & 0xFFFF;
  const uint64_t clipH = g.surfaceClipVertical >> 16;
  // A nonzero clip size keeps the subtractions below from wrapping, and a start before the far
  // edges keeps x1 <= x2 and y1 <= y2 once those edges are applied.
  if (clipW == 0 || clipH == 0 || x1 >= clipX + clipW || y1 >= clipY + clipH) return;
  if (x2 > clipX + clipW - 1) x2 = clipX + clipW - 1;
  if (y2 > clipY + clipH - 1) y2 = clipY + clipH - 1;
  if (antialias == 1 || antialias == 2) {
    x1 *= 2;
    // Both edges are inclusive, so the last column doubles and gains one: columns 10 to 19 become
    // 20 to 39.
    x2 = 2 * x2 + 1;
  }
  if (antialias == 2) {
    y1 *= 2;
    y2 = 2 * y2 + 1;
  }
  // Keeps a row from running into the next one: a pitch of 2560 with 4-byte values allows columns
  // up to 639.
  if (x2 > pitch / bpp - 1) x2 = pitch / bpp - 1;
  // The clamps can leave nothing to clear: then nothing is written.
  if (x1 > x2 || y1 > y2) return;
  if (g.zetaOffset + y2 * pitch + (x2 + 1) * bpp > ram) return;
  uint8_t* base = state->vramBase + g.zetaOffset;
  const uint32_t value = g.zetaClearValue;
  // Two-byte formats take the low 16 bits of the clear value.
  const uint16_t half = static_cast<uint16_t>(value);
  for (uint64_t y = y1; y <= y2; ++y) {
    uint8_t* row = base + y * pitch;
    for (uint64_t x = x1; x <= x2; ++x) {
      if (bpp == 4) {
        std::memcpy(row + 4 * x, &value, 4);
      } else {
        std::memcpy(row + 2 * x, &half, 2);
      }
    }
  }
  if (nv2a_EnvSwitch("KESTRION_TRACE_COMBINER") != nullptr) {
    std::fprintf(stderr, "[PGRAPH-ZETA] clear off=%08X pitch=%u rect=%u,%u-%u,%u fmt=%u value=%08X\n",
                 g.zetaOffset, static_cast<uint32_t>(pitch), static_cast<uint32_t>(x1),
                 static_cast<uint32_t>(y1), static_cast<uint32_t>(x2), static_cast<uint32_t>(y2),
                 format, value);
  }
}

void nv2a_NoteResolve(const char* kind) {
  PgraphState& g = nv2a_Pgraph;
  PgraphSurfaces& s = nv2a_Surfaces;
  PgraphSurface* source = nv2a_FindColorSurface(nv2a_StageTextureAddress(g, 0));
  PgraphSurface* target = nv2a_ColorAt(s.boundColor);
  if (source == nullptr || target == nullptr || target->inUse == 0 || source == target ||
      source->drawn == 0) {
    return;
  }
  // A resolve needs a source that is larger in at least one physical dimension; a draw from a
  // surface of equal or smaller size changes no state here.
  if (source->physicalWidth <= target->physicalWidth &&
      source->physicalHeight <= target->physicalHeight) {
    return;
  }
  const uint32_t antialias = static_cast<uint32_t>(source->antialias);
  target->resolveWidth = nv2a_SurfaceGuestWidth(source->logicalWidth, antialias);
  target->resolveHeight = nv2a_SurfaceGuestHeight(source->logicalHeight, antialias);
  target->resolvePitch = source->pitch;
  const int32_t targetIndex = nv2a_ColorIndex(target);
  if (target->logicalWidth >= 640 && target->logicalHeight >= 480) s.resolvedCandidate = targetIndex;
  nv2a_TraceResolve(kind, *source, *target);
  if (g_resolveLines < 20) {
    ++g_resolveLines;
    std::fprintf(stderr, "[PGRAPH-SURFACE] resolve %08X %ux%u -> %08X %ux%u\n", source->offset,
                 source->physicalWidth, source->physicalHeight, target->offset,
                 target->physicalWidth, target->physicalHeight);
  }
  // The waiting flip is completed with the target as the surface to scan out. The candidate set
  // above is consumed by this, so it goes back to -1 and cannot serve a later flip as well.
  if (g.deferredFlip != 0) {
    ++s.frameGeneration;
    s.pendingScanout = targetIndex;
    g.deferredFlip = 0;
    g.drawnSinceFlip = 0;
    s.resolvedCandidate = -1;
    s.pendingSince = nv2a_MicrosecondClock();
  }
}
