// Diagnostics of the road from a resolve to the screen: which candidates a flip saw, the
// resolves that made a surface the pending scanout, and the pending scanout when it is finally
// shown, with the pictures of each. Nothing here changes what is presented.
#include <cstdio>
#include <cstring>

#include "runtime/nv2a/nv2a_internal.h"

// Logs and captures surfaces on their way to the display, reading nv2a_Surfaces without altering
// it. Resolves, present choices and pending scanouts each have a trace function, and
// nv2a_CapturePendingScanout asks the capture sinks for the picture. The post-PDA traces share
// nv2a_GameplayCapture: its postPdaTrace flag turns them on, and separate counters there bound
// each kind of line. The other traces depend on environment switches and on the counters kept
// below.
extern uint32_t GameplayReachedFlag;  // written by the hooks when gameplay is reached

namespace {

constexpr uint32_t kPresentLines = 5000;
constexpr uint32_t kPostPdaResolves = 16;
constexpr uint32_t kPostPdaPresents = 96;
constexpr uint32_t kPostPdaScanouts = 96;
// Bounds for the watched address. The upper one is 0x4000000 minus 4, so a four-byte read at the
// limit ends exactly at 0x4000000.
constexpr uint64_t kGuestDwordLow = 0x10000;
constexpr uint64_t kGuestDwordHigh = 0x3FFFFFC;

// Three values: -1 until the switch is read, then 0 or 1 for the rest of the run.
int32_t g_tracePresent = -1;  // not read yet
uint32_t g_presentLines = 0;
uint32_t g_gameplayScanouts = 0;  // shown pending scanouts since gameplay was reached
bool g_gameplayScanoutCaptured = false;

struct Fields {
  uint32_t offset;
  int32_t drawn;
  uint32_t generation;
};

Fields Of(const PgraphSurface* s) {
  // Accepts null and unused entries and gives zeros for both, so the traces can print any
  // candidate without testing it first. A zero offset in a line may therefore mean no surface.
  if (s == nullptr || s->inUse == 0) return {0, 0, 0};
  return {s->offset, s->drawn, s->drawGeneration};
}

uint32_t CrtcStart() {
  // Gives 0 when there is no state yet; otherwise the low 27 bits of the scanout start.
  const Nv2aState* state = nv2a_GetState();
  return state != nullptr ? static_cast<uint32_t>(state->scanoutStart & 0x7FFFFFF) : 0;
}

unsigned long long AgeMs(uint64_t since) {
  const uint64_t now = nv2a_MicrosecondClock();
  // Turns microseconds into whole milliseconds, rounding down: 1999 gives 1. A start time at or
  // ahead of the clock gives 0, where the unsigned subtraction would otherwise wrap to a huge age.
  return static_cast<unsigned long long>(now > since ? (now - since) / 1000 : 0);
}

// The guest word the scanout trace watches; false when the switch names no address in range or
// the word lies outside guest RAM.
bool GuestDword(uint32_t* address, uint32_t* value) {
  const char* text = nv2a_EnvSwitch("KESTRION_TRACE_SCANOUT_GUEST_DWORD");
  if (text == nullptr || text[0] == '\0') return false;
  const uint64_t va = nv2a_SwitchNumber("KESTRION_TRACE_SCANOUT_GUEST_DWORD", 0, 16);
  // The number is read as hexadecimal and checked as 64 bits before it is narrowed, so an
  // oversized value is refused instead of being cut down to a valid one. A result of 0 fails the
  // lower bound.
  if (va < kGuestDwordLow || va > kGuestDwordHigh) return false;
  const Nv2aGuestRam ram = nv2a_DiagGuestRam();
  // The fixed range alone is not enough, as guest RAM may be smaller; all four bytes must lie
  // inside it. Both outputs are written only after every test has passed.
  if (ram.base == nullptr || va + 4 > ram.size) return false;
  std::memcpy(value, ram.base + va, 4);
  *address = static_cast<uint32_t>(va);
  return true;
}

}  // namespace

bool nv2a_TracePgraphPresent() {
  // The switch is looked up once and remembered, so this stays cheap at each flip and later
  // changes to the switch have no effect.
  if (g_tracePresent < 0) g_tracePresent = nv2a_SwitchOn("KESTRION_TRACE_PGRAPH_PRESENT") ? 1 : 0;
  return g_tracePresent == 1;
}

// Reports the surfaces a flip could choose from. Two independent lines may come out, each with its
// own switch and limit, so one running out does not silence the other.
void nv2a_TracePresentChoice(uint32_t start, const PgraphSurface* scan, const PgraphSurface* color,
                             bool forced) {
  Nv2aGameplayCapture& c = nv2a_GameplayCapture;
  const bool presentLine = nv2a_TracePgraphPresent() && g_presentLines < kPresentLines;
  const bool postPdaLine = c.postPdaTrace && c.postPdaCounters[1] < kPostPdaPresents;
  // Leaves before any surface is looked up when neither line is due, which is the usual case with
  // tracing off.
  if (!presentLine && !postPdaLine) return;
  const PgraphSurfaces& s = nv2a_Surfaces;
  const Fields a = Of(scan);
  const Fields resolved = Of(nv2a_ColorAt(s.resolvedCandidate));
  const Fields last = Of(nv2a_ColorAt(s.lastDrawn));
  const Fields bound = Of(nv2a_ColorAt(s.boundColor));
  if (presentLine) {
    ++g_presentLines;
    std::fprintf(stderr,
                 "[PGRAPH-PRESENT] gen=%u scanout=%08X scan=%08X/%u/%u resolved=%08X/%u "
                 "drawn=%08X/%u bound=%08X/%u\n",
                 s.frameGeneration, start, a.offset, static_cast<uint32_t>(a.drawn), a.generation,
                 resolved.offset, resolved.generation, last.offset, last.generation, bound.offset,
                 bound.generation);
  }
  if (!postPdaLine) return;
  const Fields target = Of(color);
  const Fields pending = Of(nv2a_ColorAt(s.pendingScanout));
  std::fprintf(stderr,
               "[PGRAPH-POST-PDA-PRESENT] index=%u gen=%u scanout=%08X scan=%08X/%d/%u forced=%d "
               "color=%08X/%d/%u resolved=%08X/%d/%u last=%08X/%d/%u pending=%08X\n",
               c.postPdaCounters[1], s.frameGeneration, start, a.offset, a.drawn, a.generation,
               forced ? 1 : 0, target.offset, target.drawn, target.generation, resolved.offset,
               resolved.drawn, resolved.generation, last.offset, last.drawn, last.generation,
               pending.offset);
  // Raised after printing, so indices run from 0 to 95 and slot 1 of the counters belongs to this
  // line alone; slot 2 counts the scanout lines.
  ++c.postPdaCounters[1];
}

// Logs a resolve from one surface to another and can save both. Up to 16 are reported, counted
// whether or not pictures were asked for.
void nv2a_TraceResolve(const char* kind, const PgraphSurface& source, const PgraphSurface& target) {
  Nv2aGameplayCapture& c = nv2a_GameplayCapture;
  if (!c.postPdaTrace || c.postPdaResolves >= kPostPdaResolves) return;
  const uint32_t index = c.postPdaResolves++;
  const PgraphSurfaces& s = nv2a_Surfaces;
  const PgraphState& g = nv2a_Pgraph;
  // Compares table indices, so candidate=1 means the flip's resolved candidate is this very
  // target, not just a surface with the same offset.
  const bool candidate = s.resolvedCandidate == nv2a_ColorIndex(&target);
  std::fprintf(stderr,
               "[PGRAPH-POST-PDA-RESOLVE] index=%u kind=%s draw=%u gen=%u source=%08X %ux%u "
               "target=%08X %ux%u logical=%ux%u resolve=%ux%u/%u candidate=%d deferred=%d "
               "pending=%08X\n",
               index, kind != nullptr ? kind : "unknown", g.counters.draws, s.frameGeneration,
               source.offset, source.physicalWidth, source.physicalHeight, target.offset,
               target.physicalWidth, target.physicalHeight, target.logicalWidth,
               target.logicalHeight, target.resolveWidth, target.resolveHeight,
               target.resolvePitch, candidate ? 1 : 0, static_cast<int>(g.deferredFlip),
               Of(nv2a_ColorAt(s.pendingScanout)).offset);
  std::fflush(stderr);
  const char* prefix = nv2a_EnvSwitch("KESTRION_CAPTURE_POST_PDA_RESOLVE_PREFIX");
  if (prefix == nullptr || prefix[0] == '\0') return;
  char targetPath[kCapturePathLength];
  char sourcePath[kCapturePathLength];
  // Both paths are built before either capture starts, so a name that cannot be formed skips the
  // pair instead of leaving a lone picture.
  if (!nv2a_FormatCapturePath(targetPath, sizeof targetPath, "post-PDA resolve",
                              "%s-%02u-target.bmp", prefix, index) ||
      !nv2a_FormatCapturePath(sourcePath, sizeof sourcePath, "post-PDA resolve",
                              "%s-%02u-source.bmp", prefix, index)) {
    return;
  }
  nv2a_CaptureTextureBmp(target.texture, targetPath);
  nv2a_CaptureTextureBmp(source.texture, sourcePath);
}

// Writes up to two reports on the pending surface: a post-PDA line limited to 96, and a line
// without a limit when either scanout switch is set.
void nv2a_TracePendingScanout(const PgraphSurface& pending, bool force) {
  const PgraphSurfaces& s = nv2a_Surfaces;
  Nv2aGameplayCapture& c = nv2a_GameplayCapture;
  if (c.postPdaTrace && c.postPdaCounters[2] < kPostPdaScanouts) {
    std::fprintf(stderr,
                 "[PGRAPH-POST-PDA-SCANOUT] index=%u force=%d gen=%u surface=%08X size=%ux%u "
                 "drawn=%d drawgen=%u write=%llu age=%llu color=%08X scanout=%08X\n",
                 c.postPdaCounters[2], force ? 1 : 0, s.frameGeneration, pending.offset,
                 pending.physicalWidth, pending.physicalHeight, pending.drawn,
                 pending.drawGeneration, static_cast<unsigned long long>(pending.writeSerial),
                 AgeMs(s.pendingSince), nv2a_Pgraph.colorOffset, CrtcStart());
    ++c.postPdaCounters[2];
  }
  if (!nv2a_SwitchSet("KESTRION_TRACE_SCANOUT_SURFACE") &&
      !nv2a_SwitchSet("KESTRION_TRACE_SCANOUT_GUEST_DWORD")) {
    return;
  }
  // Read once and printed on both lines below, so the guest word can be matched to its surface
  // line by tick.
  const unsigned long long tick = static_cast<unsigned long long>(nv2a_ClockTickCount());
  std::fprintf(stderr,
               "[PGRAPH-SCANOUT] tick=%llu gen=%u surface=%08X size=%ux%u logical=%ux%u aa=%u "
               "drawn=%d drawgen=%u write=%llu age=%llu\n",
               tick, s.frameGeneration, pending.offset, pending.physicalWidth,
               pending.physicalHeight, pending.logicalWidth, pending.logicalHeight,
               static_cast<uint32_t>(pending.antialias), pending.drawn, pending.drawGeneration,
               static_cast<unsigned long long>(pending.writeSerial), AgeMs(s.pendingSince));
  uint32_t va = 0;
  uint32_t value = 0;
  // Prints nothing more when only the surface switch is set or the address is refused; the surface
  // line above stands on its own.
  if (GuestDword(&va, &value)) {
    std::fprintf(stderr, "[PGRAPH-SCANOUT-GUEST] tick=%llu va=%08lX value=%08X\n", tick,
                 static_cast<unsigned long>(va), value);
  }
}

// Requests pictures of the pending scanout. The post-PDA request passes a path of its own, while
// the service and gameplay requests are merged into one call with a null path.
void nv2a_CapturePendingScanout() {
  const Nv2aCaptureSinks& sinks = nv2a_GetCaptureSinks();
  Nv2aGameplayCapture& c = nv2a_GameplayCapture;
  const char* path = nv2a_EnvSwitch("KESTRION_CAPTURE_POST_PDA_SCANOUT_PATH");
  if (c.postPdaTrace && !c.postPdaScanoutCaptured && path != nullptr && path[0] != '\0') {
    // Set before the path is formatted, so the attempt is made once a run even if formatting fails
    // or no sink is installed.
    c.postPdaScanoutCaptured = true;
    char bounded[kCapturePathLength];
    if (nv2a_FormatCapturePath(bounded, sizeof bounded, "post-PDA scanout", "%s", path) &&
        sinks.captureBackBuffer != nullptr) {
      sinks.captureBackBuffer(bounded);
    }
  }
  // This switch asks for a capture at every call, while the gameplay switch below asks for a
  // single one.
  bool present = nv2a_SwitchSet("KESTRION_CAPTURE_SERVICE_SCANOUT");
  if (nv2a_SwitchSet("KESTRION_CAPTURE_GAMEPLAY_SERVICE_SCANOUT") && GameplayReachedFlag != 0 &&
      !g_gameplayScanoutCaptured) {
    uint64_t wanted = nv2a_SwitchNumber("KESTRION_CAPTURE_GAMEPLAY_SCANOUT_INDEX", 1, 10);
    // The index counts from 1, so 0 is taken as the first scanout; without this the comparison
    // below would not match in normal counting.
    if (wanted == 0) wanted = 1;
    // Counts only calls made after gameplay was reached, with the switch set and no capture yet.
    // With an index of 3, the first two calls pass by and the third captures and ends the
    // counting.
    if (++g_gameplayScanouts == wanted) {
      g_gameplayScanoutCaptured = true;
      present = true;
    }
  }
  // One capturing present serves both rows when they ask for the same scanout.
  if (present && sinks.captureBackBuffer != nullptr) sinks.captureBackBuffer(nullptr);
}
