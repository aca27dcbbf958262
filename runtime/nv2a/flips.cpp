// The flip methods of the 3D class: the flip indices, the flip increment and the flip stall,
// which ends a frame and presents it (deferred while an anti-aliased target waits for its
// resolve, or straight from the guest framebuffer when nothing was drawn).
#include <cstdio>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

namespace {

// A flip increment steps one index round a ring, while a flip stall ends the frame. The stall
// either presents at once or, when the bound anti-aliased target is not the colour target, sets
// deferredFlip and leaves the presenting to a later stall. Open vertex blocks are closed before
// the scanout is presented, so their vertices belong to the frame being ended. The traces copy
// surface fields into a SurfaceNote and run on the state as it stands at that moment.
struct SurfaceNote {
  uint32_t offset, drawGeneration, antialias;
  int32_t format;
  uint32_t drawn;
};

// When no surface is found the note holds zeros and format -1, so the traces can print it without
// testing for null.
SurfaceNote Note(int32_t index) {
  const PgraphSurface* s = nv2a_ColorAt(index);
  if (s == nullptr) return {0, 0, 0, -1, 0};
  return {s->offset, s->drawGeneration, static_cast<uint32_t>(s->antialias), s->format,
          static_cast<uint32_t>(s->drawn)};
}

// Called after the step, so flip124 is printed with its new value.
void TraceIncrement() {
  if (nv2a_EnvSwitch("KESTRION_TRACE_FLIPS") == nullptr) return;
  const PgraphState& g = nv2a_Pgraph;
  const PgraphSurfaces& s = nv2a_Surfaces;
  const SurfaceNote bound = Note(s.boundColor);
  const SurfaceNote last = Note(s.lastDrawn);
  std::fprintf(stderr,
               "[PGRAPH-FLIP-INC] gen=%u bound=%08X/%u/%u last=%08X/%u/%u color=%08X "
               "flip=%u/%u/%u\n",
               s.frameGeneration, bound.offset, bound.drawGeneration, bound.antialias,
               last.offset, last.drawGeneration, last.antialias, g.colorOffset, g.flip120,
               g.flip124, g.flip128);
}

// Gives 0 while there is no device state; otherwise the address is cut to 27 bits.
uint32_t ScanoutStart() {
  const Nv2aState* state = nv2a_GetState();
  return state != nullptr ? static_cast<uint32_t>(state->scanoutStart & 0x7FFFFFF) : 0;
}

// Must run before the stall changes anything, since it reports the counters and surfaces as the
// stall found them.
void TraceStall(bool had) {
  const PgraphState& g = nv2a_Pgraph;
  const PgraphSurfaces& s = nv2a_Surfaces;
  const SurfaceNote bound = Note(s.boundColor);
  const SurfaceNote last = Note(s.lastDrawn);
  if (nv2a_EnvSwitch("KESTRION_TRACE_FLIPS") != nullptr) {
    std::fprintf(stderr,
                 "[PGRAPH-FLIP] gen=%u had=%d bound=%08X/%u/%d/%u last=%08X/%u/%u scanout=%08X "
                 "flip=%u/%u/%u color=%08X\n",
                 s.frameGeneration, had ? 1 : 0, bound.offset, bound.drawGeneration, bound.format,
                 bound.antialias, last.offset, last.drawGeneration, last.antialias,
                 ScanoutStart(), g.flip120, g.flip124, g.flip128, g.colorOffset);
  }
  Nv2aGameplayCapture& c = nv2a_GameplayCapture;
  // Independent of the flip switch above. The counter is both the printed index and the limit of
  // 96 lines.
  if (c.postPdaTrace && c.postPdaCounters[0] < 96) {
    const SurfaceNote pending = Note(s.pendingScanout);
    std::fprintf(stderr,
                 "[PGRAPH-POST-PDA-FLIP] index=%u gen=%u had=%d deferred=%d bound=%08X/%u/%d/%u "
                 "last=%08X/%u/%d/%u pending=%08X/%d/%u color=%08X scanout=%08X\n",
                 c.postPdaCounters[0], s.frameGeneration, had ? 1 : 0,
                 static_cast<int>(g.deferredFlip), bound.offset, bound.drawGeneration,
                 bound.format, bound.antialias, last.offset, last.drawGeneration, last.format,
                 last.antialias, pending.offset, static_cast<int>(pending.drawn),
                 pending.drawGeneration, g.colorOffset, ScanoutStart());
    ++c.postPdaCounters[0];
  }
}

// The site number is set first so that it is in place when the frame is presented; 1, 2 and 3 tell
// the paths of the stall apart.
void Present(int32_t site) {
  d3d8_SetPresentSite(site);
  d3d8_PresentFrame();
}

}  // namespace

void nv2a_KelvinFlipIncrement() {
  PgraphState& g = nv2a_Pgraph;
  // A ring length of 0 would divide by zero, so the index then stays put. With a length of 3 it
  // runs 0, 1, 2, 0.
  if (g.flip128 != 0) g.flip124 = (g.flip124 + 1) % g.flip128;
  TraceIncrement();
}

void nv2a_KelvinFlipStall() {
  PgraphState& g = nv2a_Pgraph;
  PgraphSurfaces& s = nv2a_Surfaces;
  TraceStall(g.drawnSinceFlip != 0);
  if (nv2a_ShowPendingScanout(true)) Present(1);
  // An earlier stall put this frame off; it is shown now, and the flags that held it are cleared.
  if (g.deferredFlip != 0) {
    nv2a_CloseOpenBlock();
    ++s.flipCounter;
    nv2a_PresentScanout();
    ++s.frameGeneration;
    g.deferredFlip = 0;
    g.drawnSinceFlip = 0;
    s.resolvedCandidate = -1;
    Present(2);
  }
  bool uploaded = false;
  if (g.drawnSinceFlip != 0) {
    const PgraphSurface* bound = nv2a_ColorAt(s.boundColor);
    // Both conditions are needed: a target without anti-aliasing, or one that already is the
    // colour target, has no resolve to wait for.
    if (bound != nullptr && bound->antialias != 0 && bound->offset != g.colorOffset) {
      // The anti-aliased target is shown once its resolve into the colour target happened.
      g.deferredFlip = 1;
      // Pending vertices still go into the deferred frame. Returning here leaves drawnSinceFlip
      // set and frameGeneration unchanged, since nothing has been presented yet.
      nv2a_CloseOpenBlock();
      ++s.flipCounter;
      return;
    }
  } else {
    // Nothing was drawn: the guest framebuffer itself is the picture.
    const Nv2aState* state = nv2a_GetState();
    const uint64_t pitchRegister = g.surfacePitch & 0xFFFF;
    // At least 2560 bytes, which is 640 pixels of 4 bytes; a smaller or zero register value is
    // raised to that.
    const uint64_t pitch = pitchRegister > 2560 ? pitchRegister : 2560;
    // The whole picture must lie inside guest memory: at the smallest pitch it takes 2560 * 480 =
    // 1228800 bytes from colorOffset. The sum is 64-bit, so a large offset cannot wrap and pass.
    if (state != nullptr && state->vramBase != nullptr &&
        pitch * 480 + g.colorOffset <= state->vramSize) {
      d3d8_UploadGuestFramebuffer(state->vramBase + g.colorOffset, static_cast<uint32_t>(pitch),
                                  640, 480);
      // Composed after the upload, so the new picture does not cover the overlay.
      nv2a_ComposePvideoOverlay(nullptr);
      uploaded = true;
    }
  }
  g.drawnSinceFlip = 0;
  nv2a_CloseOpenBlock();
  ++s.flipCounter;
  // An uploaded guest picture takes the place of the scanout surface. If the upload was not
  // possible, the scanout is presented even though nothing was drawn.
  if (!uploaded) nv2a_PresentScanout();
  s.resolvedCandidate = -1;
  Present(3);
  ++s.frameGeneration;
}
