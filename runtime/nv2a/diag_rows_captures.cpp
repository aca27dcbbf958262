// The capture and dump rows of the draw pair's switch table: pictures of chosen targets and raw
// vertex, constant and program dumps of chosen array draws, and the gameplay array series.
#include <cstdio>
#include <cstring>

#include "runtime/nv2a/nv2a_internal.h"

// Takes pictures and raw dumps of array draws that switches select, from one entry point for
// before the draw and one for after it. Each capture tests its switches and filters against the
// draw trace and the shared register state, logs a line to standard error, then writes its output.
// The single-shot captures are held back by latches in g_rows, while the series keeps its progress
// in nv2a_GameplayCapture. Draws of another kind are ignored by both entry points.
extern uint32_t GameplayReachedFlag;  // written by the hooks when gameplay is reached

namespace {

constexpr uint64_t kSeriesPictures = 64;  // pictures a series takes without a limit switch

// One latch for each single-shot capture. No code here clears them, so each capture fires at most
// once per run, on the first draw that passes its filters.
struct CaptureRows {
  bool arrayDumped;
  bool beforeTaken;
  bool afterTaken;
  bool targetTaken;
};
CaptureRows g_rows{};

bool Set(const char* name) {
  return nv2a_SwitchSet(name);
}

uint64_t Number(const char* name, uint64_t fallback, int radix = 10) {
  return nv2a_SwitchNumber(name, fallback, radix);
}

// A filter that is unset passes; a set one must equal the value.
bool Matches(const char* name, uint64_t value, int radix = 10) {
  // The fallback of 0 only matters for a switch that is set, because an unset one has already
  // passed. The radix has to suit the way the switch is written: addresses and hashes are passed
  // with 16, counts and draw numbers with the default 10.
  return !Set(name) || Number(name, 0, radix) == value;
}

// Returns null when the bound index is negative or past the colour surface table, so callers must
// test the result before reading sizes or showing the surface.
const PgraphSurface* BoundColor() {
  const int32_t bound = nv2a_Surfaces.boundColor;
  if (bound < 0 || bound >= static_cast<int32_t>(kColorSurfaceCount)) return nullptr;
  return &nv2a_Surfaces.color[bound];
}

// The draw filters the two vertex-program captures share.
bool DrawFiltersMatch(const Nv2aDrawTrace& t) {
  // All five filters must hold together. With only a stride of 32 and a count of 4 set, any array
  // draw with those two values passes, whatever its start, base or draw number.
  return Matches("KESTRION_CAPTURE_ARRAY_STRIDE", t.guestStride) &&
         Matches("KESTRION_CAPTURE_ARRAY_DRAW", nv2a_Pgraph.counters.draws) &&
         Matches("KESTRION_CAPTURE_ARRAY_START", t.first) &&
         Matches("KESTRION_CAPTURE_ARRAY_COUNT", t.guestVertices) &&
         Matches("KESTRION_CAPTURE_ARRAY_BASE", t.base, 16);
}

// The dump files of an array draw under base P: P, P".constants.bin", P".program.bin" and
// P".state.txt" with the state summary, which also goes to standard error.
void DumpArrayDraw(const char* base, const Nv2aDrawTrace& t) {
  const PgraphState& g = nv2a_Pgraph;
  nv2a_WriteDrawDumpFiles(base, t.guestData, t.guestVertices, t.guestStride);
  char path[kCapturePathLength];
  // A path that can't be formatted or a file that can't be opened skips only the state file; the
  // summary still goes to standard error.
  if (nv2a_FormatCapturePath(path, sizeof path, "array dump", "%s.state.txt", base)) {
    if (FILE* state = std::fopen(path, "wb")) {
      std::fprintf(state, "stride=%u count=%u start=%u program=%u/%u\n", t.guestStride,
                   t.guestVertices, t.first, g.programStart, g.programCursor);
      nv2a_PrintDrawStateSummary(state);
      std::fclose(state);
    }
  }
  std::fprintf(stderr, "[PGRAPH-CAPTURE-ARRAY-DUMP] path=%s stride=%u count=%u program=%u/%u\n",
               base, t.guestStride, t.guestVertices, g.programStart, g.programCursor);
  nv2a_PrintDrawStateSummary(stderr);
  std::fflush(stderr);
}

void DumpArrayVertices(const Nv2aDrawTrace& t) {
  const char* path = nv2a_EnvSwitch("KESTRION_DUMP_ARRAY_PATH");
  if (path == nullptr || path[0] == '\0' || g_rows.arrayDumped || t.guestData == nullptr ||
      !Matches("KESTRION_CAPTURE_ARRAY_BASE", t.base, 16)) {
    return;
  }
  // Latched before the file is opened, so a failed open also uses up the single attempt.
  g_rows.arrayDumped = true;
  if (FILE* file = std::fopen(path, "wb")) {
    // Widening the vertex count first makes the product a size_t, rather than a 32-bit
    // multiplication that could wrap before fwrite sees it.
    std::fwrite(t.guestData, 1, size_t{t.guestVertices} * t.guestStride, file);
    std::fclose(file);
  }
  std::fprintf(stderr, "[PGRAPH-DUMP-ARRAY] path=%s base=%08X stride=%u count=%u\n", path, t.base,
               t.guestStride, t.guestVertices);
  std::fflush(stderr);
}

// The picture and the dump share one latch and one set of filters, and either path is enough to
// arm them. The first matching draw uses the latch even when there is no bound target or no guest
// data, in which case that output is skipped.
void CaptureBeforeProgram(const Nv2aDrawTrace& t) {
  const char* picture = nv2a_EnvSwitch("KESTRION_CAPTURE_ARRAY_VSH_BEFORE_PATH");
  const char* dump = nv2a_EnvSwitch("KESTRION_CAPTURE_ARRAY_DUMP_PATH");
  if ((picture == nullptr && dump == nullptr) || g_rows.beforeTaken ||
      !Matches("KESTRION_CAPTURE_ARRAY_VSH_BEFORE_HASH", nv2a_Pgraph.programHash, 16) ||
      !DrawFiltersMatch(t)) {
    return;
  }
  g_rows.beforeTaken = true;
  const PgraphSurface* target = BoundColor();
  if (picture != nullptr && picture[0] != '\0' && target != nullptr) {
    std::fprintf(stderr,
                 "[PGRAPH-CAPTURE-VSH-BEFORE] draw=%u target=%08X vsh=%08X start=%u count=%u "
                 "%ux%u\n",
                 nv2a_Pgraph.counters.draws, nv2a_ColorTargetAddress(), nv2a_Pgraph.programHash,
                 t.first, t.guestVertices, target->physicalWidth, target->physicalHeight);
    std::fflush(stderr);
    nv2a_ShowSurfaceThroughBackBuffer(*target, picture);
  }
  if (dump != nullptr && dump[0] != '\0' && t.guestData != nullptr) DumpArrayDraw(dump, t);
}

// A missing target is tested before the latch is set, so a matching draw without a bound colour
// surface leaves the capture armed for a later one.
void CaptureAfterProgram(const Nv2aDrawTrace& t) {
  const char* picture = nv2a_EnvSwitch("KESTRION_CAPTURE_ARRAY_VSH_AFTER_PATH");
  const PgraphSurface* target = BoundColor();
  if (picture == nullptr || picture[0] == '\0' || g_rows.afterTaken || target == nullptr ||
      !Matches("KESTRION_CAPTURE_ARRAY_VSH_HASH", nv2a_Pgraph.programHash, 16) ||
      !DrawFiltersMatch(t)) {
    return;
  }
  g_rows.afterTaken = true;
  std::fprintf(stderr,
               "[PGRAPH-CAPTURE-VSH] draw=%u target=%08X vsh=%08X start=%u count=%u %ux%u "
               "path=%s\n",
               nv2a_Pgraph.counters.draws, nv2a_ColorTargetAddress(), nv2a_Pgraph.programHash,
               t.first, t.guestVertices, target->physicalWidth, target->physicalHeight, picture);
  std::fflush(stderr);
  nv2a_ShowSurfaceThroughBackBuffer(*target, picture);
}

// Selects by target address instead of by vertex program, so the address switch is required here
// and not an optional filter.
void CaptureArrayTarget() {
  const PgraphSurface* target = BoundColor();
  const uint32_t draws = nv2a_Pgraph.counters.draws;
  if (!Set("KESTRION_CAPTURE_ARRAY_TARGET") || g_rows.targetTaken || target == nullptr ||
      nv2a_ColorTargetAddress() != Number("KESTRION_CAPTURE_ARRAY_TARGET", 0, 16) ||
      !Matches("KESTRION_CAPTURE_ARRAY_DRAW", draws) ||
      !Matches("KESTRION_CAPTURE_ARRAY_SURFACE_DRAW", draws - target->createdDraw) ||
      (Set("KESTRION_CAPTURE_ARRAY_GAMEPLAY") && GameplayReachedFlag == 0)) {
    return;
  }
  g_rows.targetTaken = true;
  std::fprintf(stderr, "[PGRAPH-CAPTURE] array draw=%u target=%08X %ux%u\n", draws,
               nv2a_ColorTargetAddress(), target->physicalWidth, target->physicalHeight);
  std::fflush(stderr);
  nv2a_ShowSurfaceThroughBackBuffer(*target, nullptr);  // captured as it is presented
}

// The array draws into the main colour buffer while the counted clear armed the series.
void CaptureSeries(const Nv2aDrawTrace& t) {
  Nv2aGameplayCapture& c = nv2a_GameplayCapture;
  const char* prefix = nv2a_EnvSwitch("KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_PREFIX");
  const PgraphSurface* target = BoundColor();
  if (prefix == nullptr || prefix[0] == '\0' || c.seriesActive[0] == 0 || target == nullptr ||
      nv2a_ColorTargetAddress() != kMainColorBuffer) {
    return;
  }
  // Numbers every array draw that reaches this point, selected or not, starting from the counter's
  // current value. The number is used for selection and in the file names, so changing the stride
  // or limit doesn't renumber the draws.
  const uint32_t array = c.seriesCounters[0]++;
  bool selected;
  if (Set("KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_EXACT")) {
    // An exact number replaces both the stride and the limit, so the picture is taken even when
    // the limit has been reached.
    selected = array == Number("KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_EXACT", 0);
  } else {
    uint64_t every = Number("KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_STRIDE", 1);
    // A stride of zero would divide by zero in the remainder below, so it is treated as 1, which
    // selects each array.
    if (every == 0) every = 1;
    // With a stride of 4, a limit of 2 and both counters starting at 0, arrays 0 and 4 are taken;
    // array 8 fits the stride but finds two pictures already counted.
    selected = array % every == 0 &&
               c.seriesCounters[1] <
                   Number("KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_LIMIT", kSeriesPictures);
  }
  if (!selected) return;
  char path[kCapturePathLength];
  if (!nv2a_FormatCapturePath(path, sizeof path, "array series", "%s-%04u.bmp", prefix, array)) {
    return;
  }
  // Counted only once the path has been formatted, so a path that fails doesn't use up part of the
  // limit.
  ++c.seriesCounters[1];
  const PgraphState& g = nv2a_Pgraph;
  std::fprintf(stderr,
               "[PGRAPH-GAMEPLAY-ARRAY-SERIES] clear=%u array=%u draw=%u count=%u base=%08X "
               "vsh=%08X tex=%08X/%08X path=%s\n",
               nv2a_GameplayDraws.clearNumber, array, g.counters.draws + 1, t.guestVertices, t.base,
               g.programHash, nv2a_StageTextureAddress(g, 0), g.stages[0].format, path);
  std::fflush(stderr);
  nv2a_ShowSurfaceThroughBackBuffer(*target, path);
  const char* dump = nv2a_EnvSwitch("KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_DUMP_PATH");
  char base[kCapturePathLength];
  if (dump != nullptr && dump[0] != '\0' && t.guestData != nullptr &&
      nv2a_FormatCapturePath(base, sizeof base, "array series dump", "%s-%04u.bin", dump, array)) {
    DumpArrayDraw(base, t);
  }
}

}  // namespace

// Must be called ahead of the draw for the "before" picture to show the target without it. The two
// captures have separate latches, so one draw can trigger both.
void nv2a_CaptureRowsBefore(const Nv2aDrawTrace& t) {
  if (t.kind != Nv2aDrawKind::kArray) return;
  DumpArrayVertices(t);
  CaptureBeforeProgram(t);
}

// Belongs after the draw, so that the pictures include its result. The three captures are
// independent and may all fire on the same draw.
void nv2a_CaptureRowsAfter(const Nv2aDrawTrace& t) {
  if (t.kind != Nv2aDrawKind::kArray) return;
  CaptureAfterProgram(t);
  CaptureArrayTarget();
  CaptureSeries(t);
}
