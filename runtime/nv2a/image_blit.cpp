// The image blit of class 0x9F between the surfaces that class 0x62 describes. Only a straight
// copy between two surfaces the translator holds as host textures is carried out, as a host
// texture copy; every other blit is refused with the reason of its trace line and leaves guest
// memory and host surfaces untouched.
#include <cstdio>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

namespace {

// Once this many lines are out, only blits chosen for capture are still traced.
constexpr uint32_t kTracedBlits = 32;
constexpr uint32_t kCapturedBlitsPerEpoch = 2;
constexpr uint32_t kPixelBytes = 4;

uint32_t g_traced = 0;
uint32_t g_captureEpoch = 0;
// Captures taken in g_captureEpoch; CaptureIndex sets it back to zero when the epoch changes.
uint32_t g_capturedInEpoch = 0;

uint32_t Low16(uint32_t value) {
  return value & 0xFFFF;
}
uint32_t High16(uint32_t value) {
  return value >> 16;
}

// The guest offset a DMA object and an offset within it name; false when the object does not
// map or maps below VRAM.
bool MapAddress(const Nv2aState* s, uint32_t instance, uint32_t offset, uint64_t* limit,
                uint64_t* address) {
  const uint8_t* mapped = nv2a_MapDmaObject(s, instance, limit);
  // A mapping below vramBase would make the pointer difference negative and, after the cast, a
  // huge address.
  if (mapped == nullptr || mapped < s->vramBase) return false;
  *address = static_cast<uint64_t>(mapped - s->vramBase) + offset;
  return true;
}

// The bytes a rectangle of 4-byte pixels touches from the start of its surface, in 64 bits so
// that no register value can wrap it back into range.
uint64_t Span(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t pitch) {
  // The last row counts only up to the right edge of the rectangle: 640x480 at 0,0 with a pitch of
  // 2560 spans 2560 + 2560 * 479 = 1228800 bytes. The height must be at least 1, which
  // nv2a_PlanImageBlit ensures by refusing empty blits first.
  return (uint64_t{x} + width) * kPixelBytes + uint64_t{pitch} * (uint64_t{y} + height - 1);
}

// The surface's logical size as its host texture covers it (anti-aliased surfaces are wider,
// and mode 2 taller, than the guest asked for).
void CoveredSize(const PgraphSurface& surface, uint32_t* width, uint32_t* height) {
  *width = nv2a_SurfaceGuestWidth(surface.logicalWidth, static_cast<uint32_t>(surface.antialias));
  *height =
      nv2a_SurfaceGuestHeight(surface.logicalHeight, static_cast<uint32_t>(surface.antialias));
}

// Points and sizes are packed words with x or width in the low half and y or height in the high
// half. The result is in texels of the host texture, and false means the rectangle leaves the
// surface.
bool HostRect(const PgraphSurface& surface, uint32_t point, uint32_t size, Nv2aRect* out) {
  uint32_t width = 0, height = 0;
  CoveredSize(surface, &width, &height);
  return nv2a_SurfaceRect(Low16(point), High16(point), Low16(size), High16(size), width, height,
                          surface.physicalWidth, surface.physicalHeight, out);
}

// A colour entry for zeta-backed memory that the game copies a colour surface into.
PgraphSurface* ColourEntryOverZeta(const Nv2aState* s, const PgraphSurface* source,
                                   uint32_t address) {
  // The source has to hold host-rendered colour of the same layout the blit names; a surface that
  // stands for packed depth does not qualify.
  if (source == nullptr || source->gpu == 0 || source->depthAliasOffset != 0 ||
      source->format != 8 || source->pitch != s->surfaces2dSourcePitch) {
    return nullptr;
  }
  const PgraphZetaSurface* zeta = nv2a_FindZetaSurface(address);
  if (zeta == nullptr || zeta->antialias != 0 || zeta->format != 2 ||
      zeta->pitch != s->surfaces2dDestinationPitch) {
    return nullptr;
  }
  // The entry takes over the logical and physical size of the zeta surface, so both cover the same
  // guest memory at the same host scale.
  return nv2a_GetColorSurface(address, s->surfaces2dDestinationPitch, 8, 0, zeta->logicalWidth,
                              zeta->logicalHeight, zeta->physicalWidth, zeta->physicalHeight);
}

// Saved pipeline bindings that a copy must not disturb.
struct SavedBindings {
  ID3D11RenderTargetView* target = nullptr;
  ID3D11DepthStencilView* depth = nullptr;
  ID3D11ShaderResourceView* stages[4] = {};
};

// The two Get calls add a reference to each view they return, and those references keep the views
// alive while they are unbound. Unbinding ensures that neither texture of the copy is still bound
// as a target or as one of these four shader inputs.
void SaveAndUnbind(ID3D11DeviceContext* context, SavedBindings* saved) {
  context->OMGetRenderTargets(1, &saved->target, &saved->depth);
  context->PSGetShaderResources(0, 4, saved->stages);
  ID3D11ShaderResourceView* none[4] = {};
  context->OMSetRenderTargets(0, nullptr, nullptr);
  context->PSSetShaderResources(0, 4, none);
}

// Binds first and releases afterwards, so a view is never dropped before the context holds it
// again. It uses up the references SaveAndUnbind took, so each save must be followed by exactly
// one restore.
void RestoreBindings(ID3D11DeviceContext* context, SavedBindings* saved) {
  context->OMSetRenderTargets(saved->target != nullptr ? 1 : 0, &saved->target, saved->depth);
  context->PSSetShaderResources(0, 4, saved->stages);
  if (saved->target != nullptr) saved->target->Release();
  if (saved->depth != nullptr) saved->depth->Release();
  for (ID3D11ShaderResourceView*& view : saved->stages) {
    if (view != nullptr) view->Release();
  }
}

// The two blits of each gate epoch that the satellite captures keep, or -1.
int CaptureIndex() {
  if (!nv2a_PollSatelliteGate()) return -1;
  const uint32_t epoch = nv2a_SatelliteGateEpoch();
  if (epoch != g_captureEpoch) {
    g_captureEpoch = epoch;
    g_capturedInEpoch = 0;
  }
  if (g_capturedInEpoch >= kCapturedBlitsPerEpoch || epoch == 0) return -1;
  // Epoch 1 yields indices 0 and 1, epoch 2 yields 2 and 3. The factor 2 equals
  // kCapturedBlitsPerEpoch and must change with it, or epochs would share indices. Epoch 0 is
  // refused above because epoch - 1 would wrap.
  return static_cast<int>(g_capturedInEpoch++ + 2 * (epoch - 1));
}

void Trace(const Nv2aState* s, const char* result, const Nv2aBlitPlan& plan, bool captured,
           long hr) {
  // A captured blit is printed even after the budget is spent, so each dump has a matching line.
  if (g_traced >= kTracedBlits && !captured) return;
  if (g_traced < kTracedBlits) ++g_traced;
  // A blit refused before its destination was looked up has no surface here and reports serial 0.
  const uint64_t serial = plan.destination != nullptr ? plan.destination->writeSerial : 0;
  std::fprintf(stderr,
               "[PGRAPH-IMAGE-BLIT] draw=%u result=%s op=%u format=%u context=%08X/%08X "
               "source=%08X/%08X dest=%08X/%08X pitch=%u/%u in=%u,%u out=%u,%u size=%ux%u "
               "serial=%llu hr=%08lX\n",
               nv2a_Pgraph.counters.draws + 1, result, s->blitOperation, s->surfaces2dColorFormat,
               s->blitSurfacesObject, s->surfaces2dObject, s->surfaces2dSourceOffset,
               plan.sourceAddress, s->surfaces2dDestinationOffset, plan.destinationAddress,
               s->surfaces2dSourcePitch, s->surfaces2dDestinationPitch, Low16(s->blitPointIn),
               High16(s->blitPointIn), Low16(s->blitPointOut), High16(s->blitPointOut),
               Low16(s->blitSize), High16(s->blitSize), static_cast<unsigned long long>(serial),
               static_cast<unsigned long>(hr));
  std::fflush(stderr);
}

// The host copy of the planned rectangles; the reason when it cannot be made.
const char* CopyRect(ID3D11Device* device, ID3D11DeviceContext* context, const Nv2aBlitPlan& plan,
                     long* hr) {
  ID3D11Texture2D* source = static_cast<ID3D11Texture2D*>(plan.source->texture);
  ID3D11Texture2D* destination = static_cast<ID3D11Texture2D*>(plan.destination->texture);
  ID3D11Texture2D* snapshot = nullptr;
  // Direct3D leaves a copy between overlapping regions of one subresource undefined, so the source
  // is duplicated first and the copy reads the duplicate.
  if (source == destination) {
    // A copy within one texture reads the picture as it was before the blit.
    D3D11_TEXTURE2D_DESC description{};
    source->GetDesc(&description);
    // The duplicate is used for copying alone and needs no bind or misc flags; size and format
    // stay as they are because CopyResource requires them to match.
    description.BindFlags = 0;
    description.MiscFlags = 0;
    *hr = device->CreateTexture2D(&description, nullptr, &snapshot);
    // Nothing has been unbound at this point, so returning early leaves the pipeline as it was.
    if (FAILED(*hr) || snapshot == nullptr) return "snapshot-create";
    context->CopyResource(snapshot, source);
    source = snapshot;
  }
  SavedBindings saved;
  SaveAndUnbind(context, &saved);
  // The box is half-open, and a 2D texture has a depth of one slice, hence front 0 and back 1.
  const D3D11_BOX box{plan.sourceRect.left, plan.sourceRect.top, 0, plan.sourceRect.right,
                      plan.sourceRect.bottom, 1};
  context->CopySubresourceRegion(destination, 0, plan.destinationRect.left,
                                 plan.destinationRect.top, 0, source, 0, &box);
  RestoreBindings(context, &saved);
  if (snapshot != nullptr) snapshot->Release();
  return nullptr;
}

// Records the copy as if it were a draw into the surface: it now holds host content of this frame
// under a new write serial, and any link to packed depth is dropped because the texels were
// replaced. The pointer must lie in surfaces.color, since its index is computed by subtraction.
void MarkDestination(PgraphSurface* destination) {
  PgraphSurfaces& surfaces = nv2a_Surfaces;
  destination->drawn = 1;
  destination->gpu = 1;
  destination->drawGeneration = surfaces.frameGeneration;
  destination->writeSerial = nv2a_NextWriteSerial();
  destination->depthAliasOffset = 0;
  destination->depthAliasSerial = 0;
  if (surfaces.pendingScanout == static_cast<int32_t>(destination - surfaces.color)) {
    surfaces.pendingSince = nv2a_MicrosecondClock();
  }
}

}  // namespace

bool nv2a_SurfaceRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                      uint32_t logicalWidth, uint32_t logicalHeight, uint32_t physicalWidth,
                      uint32_t physicalHeight, Nv2aRect* out) {
  // Testing x and y against the logical size first keeps the two subtractions from wrapping, and
  // comparing the remainder with the size avoids a sum that could overflow.
  if (out == nullptr || width == 0 || height == 0 || logicalWidth == 0 || logicalHeight == 0 ||
      physicalWidth == 0 || physicalHeight == 0 || x >= logicalWidth || y >= logicalHeight ||
      logicalWidth - x < width || logicalHeight - y < height) {
    return false;
  }
  // Scales by physical / logical and rounds down: x = 10 and width 5 on a surface 640 wide held at
  // 1280 gives columns 20 to 30, the right one exclusive.
  out->left = static_cast<uint32_t>(uint64_t{x} * physicalWidth / logicalWidth);
  out->top = static_cast<uint32_t>(uint64_t{y} * physicalHeight / logicalHeight);
  out->right = static_cast<uint32_t>((uint64_t{x} + width) * physicalWidth / logicalWidth);
  out->bottom = static_cast<uint32_t>((uint64_t{y} + height) * physicalHeight / logicalHeight);
  // A surface held smaller than its logical size can round a rectangle away: one pixel at x = 0
  // from 640 to 320 gives 0 to 0, which is refused.
  return out->left < out->right && out->top < out->bottom;
}

// Returns nullptr when the copy can be made and otherwise the reason. After a refusal the plan is
// filled only as far as the checks got, which is enough for the trace but not for a copy.
const char* nv2a_PlanImageBlit(const Nv2aState* s, Nv2aBlitPlan* plan) {
  *plan = Nv2aBlitPlan{};
  const uint32_t width = Low16(s->blitSize), height = High16(s->blitSize);
  const uint32_t inX = Low16(s->blitPointIn), inY = High16(s->blitPointIn);
  const uint32_t outX = Low16(s->blitPointOut), outY = High16(s->blitPointOut);
  if (width == 0 || height == 0) return "empty";
  if (s->blitSurfacesObject != s->surfaces2dObject) return "context-mismatch";
  if (s->blitOperation != 3) return "operation";
  if (s->surfaces2dColorFormat != 10 && s->surfaces2dColorFormat != 11) return "format";

  uint64_t sourceLimit = 0, destinationLimit = 0, sourceAddress = 0, destinationAddress = 0;
  if (!MapAddress(s, s->surfaces2dSourceDma, s->surfaces2dSourceOffset, &sourceLimit,
                  &sourceAddress) ||
      !MapAddress(s, s->surfaces2dDestinationDma, s->surfaces2dDestinationOffset,
                  &destinationLimit, &destinationAddress)) {
    return "dma";
  }
  // The narrowing is harmless to the checks below because they use the 64-bit values; the surface
  // lookups come after those checks.
  plan->sourceAddress = static_cast<uint32_t>(sourceAddress);
  plan->destinationAddress = static_cast<uint32_t>(destinationAddress);
  if (s->surfaces2dSourcePitch < (uint64_t{inX} + width) * kPixelBytes ||
      s->surfaces2dDestinationPitch < (uint64_t{outX} + width) * kPixelBytes) {
    return "pitch";
  }
  const uint64_t sourceSpan = Span(inX, inY, width, height, s->surfaces2dSourcePitch);
  const uint64_t destinationSpan = Span(outX, outY, width, height, s->surfaces2dDestinationPitch);
  const uint64_t vramSize = *s->vramSizeCopy;
  // Two separate limits apply: offset plus span against the DMA object, and mapped address plus
  // span against all of VRAM.
  if (sourceSpan + s->surfaces2dSourceOffset > sourceLimit ||
      destinationSpan + s->surfaces2dDestinationOffset > destinationLimit ||
      sourceAddress + sourceSpan > vramSize || destinationAddress + destinationSpan > vramSize) {
    return "dma-bounds";
  }

  plan->source = nv2a_FindColorSurface(plan->sourceAddress);
  plan->destination = nv2a_FindColorSurface(plan->destinationAddress);
  if (plan->destination == nullptr) {
    plan->destination = ColourEntryOverZeta(s, plan->source, plan->destinationAddress);
  }
  const PgraphSurface* source = plan->source;
  const PgraphSurface* destination = plan->destination;
  if (source == nullptr || destination == nullptr || source->gpu == 0 ||
      source->texture == nullptr || destination->texture == nullptr) {
    return "gpu-surface-missing";
  }
  if (source->depthAliasOffset != 0) return "source-is-packed-depth";
  if (source->format != destination->format || source->pitch != s->surfaces2dSourcePitch ||
      destination->pitch != s->surfaces2dDestinationPitch) {
    return "surface-format-or-pitch";
  }
  // The host copy cannot scale, so both rectangles must come out equally large. A width of 100 on
  // a surface held at twice its size is 200 texels and does not fit one held at 100.
  if (!HostRect(*source, s->blitPointIn, s->blitSize, &plan->sourceRect) ||
      !HostRect(*destination, s->blitPointOut, s->blitSize, &plan->destinationRect) ||
      plan->sourceRect.right - plan->sourceRect.left !=
          plan->destinationRect.right - plan->destinationRect.left ||
      plan->sourceRect.bottom - plan->sourceRect.top !=
          plan->destinationRect.bottom - plan->destinationRect.top) {
    return "surface-bounds-or-scale";
  }
  return nullptr;
}

void nv2a_ResetImageBlitTracesForTest() {
  // The capture epoch and its count are left alone; this restores just the line budget.
  g_traced = 0;
}

void nv2a_ImageBlit() {
  const Nv2aState* s = nv2a_GetState();
  ID3D11Device* device = d3d8_GetDevice();
  ID3D11DeviceContext* context = d3d8_GetContext();
  if (s == nullptr || device == nullptr || context == nullptr) return;

  Nv2aBlitPlan plan;
  const char* refused = nv2a_PlanImageBlit(s, &plan);
  if (refused != nullptr) {
    Trace(s, refused, plan, false, 0);
    return;
  }
  const int capture = CaptureIndex();
  // The destination has to be dumped before CopyRect overwrites it; the dump after the copy uses
  // the same index so that the three belong together.
  if (capture >= 0) {
    nv2a_DumpTextureRaw(plan.source->texture, "blit-source", capture);
    nv2a_DumpTextureRaw(plan.destination->texture, "blit-dest-pre", capture);
  }
  long hr = 0;
  const char* failed = CopyRect(device, context, plan, &hr);
  if (failed != nullptr) {
    Trace(s, failed, plan, capture >= 0, hr);
    return;
  }
  if (capture >= 0) nv2a_DumpTextureRaw(plan.destination->texture, "blit-dest-post", capture);
  // Runs after a successful copy only, and before the trace so that the printed serial is the new
  // one.
  MarkDestination(plan.destination);
  Trace(s, "gpu-copy", plan, capture >= 0, hr);
}
