// Scanout selection and presentation: which colour surface a flip shows (the CRTC start when
// it was drawn this frame, else the resolved candidate, the colour target or the last drawn
// surface), the pending scanout of a deferred flip shown at the next flip or by the host
// service road after 50 ms, and the PVIDEO step scale.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

namespace {

// Measured on nv2a_MicrosecondClock from pendingSince.
constexpr uint64_t kPendingAgeMicroseconds = 50000;

uint32_t g_presentLines = 0;

bool Drawn(const PgraphSurface* s) {
  return s != nullptr && s->inUse != 0 && s->drawn != 0;
}

// Stricter than Drawn: the last draw must also belong to the frame now being built, so a picture
// left from an earlier frame does not count.
bool Current(const PgraphSurface* s) {
  return Drawn(s) && s->drawGeneration == nv2a_Surfaces.frameGeneration;
}

bool BlitToBackBuffer(const PgraphSurface& s) {
  return d3d8_BlitToBackBuffer(static_cast<ID3D11Texture2D*>(s.texture),
                               static_cast<ID3D11ShaderResourceView*>(s.shaderView),
                               s.physicalWidth, s.physicalHeight) != 0;
}

}  // namespace

int nv2a_PresentScanout() {
  PgraphSurfaces& s = nv2a_Surfaces;
  const Nv2aState* state = nv2a_GetState();
  // Keeps the low 27 bits so that the address compares with surface offsets: 0x83E00000 becomes
  // 0x03E00000.
  const uint32_t start = state != nullptr ? static_cast<uint32_t>(state->scanoutStart & 0x7FFFFFF)
                                          : 0;
  PgraphSurface* a = state != nullptr ? nv2a_FindColorSurface(start) : nullptr;
  PgraphSurface* b = nv2a_FindColorSurface(nv2a_Pgraph.colorOffset);
  bool forced = false;
  const char* debug = nv2a_EnvSwitch("KESTRION_DEBUG_PRESENT_SURFACE");
  if (debug != nullptr && debug[0] != '\0') {
    const uint32_t offset = static_cast<uint32_t>(std::strtoul(debug, nullptr, 16)) & 0x7FFFFFF;
    PgraphSurface* named = nv2a_FindColorSurface(offset);
    // The named surface wins over every other choice, even if it was last drawn in an earlier
    // frame. If it is unknown or undrawn, the switch has no effect and the normal order applies.
    if (Drawn(named)) {
      a = named;
      forced = true;
    }
  }
  nv2a_TracePresentChoice(start, a, b, forced);
  PgraphSurface* chosen = nullptr;
  if (forced || Current(a)) {
    chosen = a;
  } else if (PgraphSurface* resolved = nv2a_ColorAt(s.resolvedCandidate); Current(resolved)) {
    // The colour target needs only to have been drawn at some time, while the other candidates
    // must be from this frame. It can therefore repeat an older picture, and it is tried before
    // the last drawn surface.
    chosen = resolved;
  } else if (Drawn(b)) {
    chosen = b;
  } else if (PgraphSurface* last = nv2a_ColorAt(s.lastDrawn); Current(last)) {
    chosen = last;
  }
  // Returns 0 when there is no candidate or the blit fails, in both cases without composing the
  // overlay.
  if (chosen == nullptr || !BlitToBackBuffer(*chosen)) return 0;
  nv2a_ComposePvideoOverlay(chosen);
  if (nv2a_TracePgraphDraws()) {
    // Prints the first 20 flips and then one in 300.
    if (g_presentLines < 20 || g_presentLines % 300 == 0) {
      std::fprintf(stderr, "[PGRAPH-SURFACE] flip scanout=%08X source=%08X %ux%u\n", start,
                   chosen->offset, chosen->physicalWidth, chosen->physicalHeight);
    }
    ++g_presentLines;
  }
  return 1;
}

bool nv2a_ShowPendingScanout(bool force) {
  PgraphSurfaces& s = nv2a_Surfaces;
  PgraphSurface* pending = nv2a_ColorAt(s.pendingScanout);
  if (pending == nullptr || pending->inUse == 0) return false;
  // A forced call skips the age test; otherwise the surface has to wait its full 50000
  // microseconds.
  if (!force && nv2a_MicrosecondClock() - s.pendingSince < kPendingAgeMicroseconds) return false;
  nv2a_TracePendingScanout(*pending, force);
  if (!BlitToBackBuffer(*pending)) return false;  // stays pending
  nv2a_ComposePvideoOverlay(pending);
  nv2a_CapturePendingScanout();
  // Cleared only after a successful blit, so each pending surface is shown once.
  s.pendingScanout = -1;
  return true;
}

float nv2a_PvideoStepScale(uint32_t step, uint32_t size) {
  if (size == 0) return 1.0f;
  // The step is a fixed-point number with 20 fraction bits, so 1048576 is 1.0. The distance from
  // first to last sample is rounded, and 1 is added to count both ends. For size 640, a step of
  // 1048576 gives 640 / 640 = 1.0, and 524288 gives 321 / 640, about 0.502.
  const double scaled = std::floor(static_cast<double>(size - 1) * step / 1048576.0 + 0.5) + 1.0;
  return static_cast<float>(scaled / size);
}
