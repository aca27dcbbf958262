// The recognised-scene rows of the draw pair's switch table: traces and captures of draws that
// look like one of the game's known scenes (clouds, rain, full-screen quads, flares, glow, sky).
// Each row reads the draw's facts and the translator state and reports; none of them changes a
// draw. Pictures go through the capture sinks, so a run without a window writes none.
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/nv2a/nv2a_internal.h"

// The hooks' game-state flags (each reader declares them again).
extern uint32_t RoadblockModelFlag;
extern uint32_t GameplayReachedFlag;

namespace {

// Shapes of the game's scenes.
constexpr uint32_t kModeLines = 2;
constexpr uint32_t kModeTriangleStrip = 6;
constexpr uint32_t kModeTriangleFan = 7;
constexpr uint32_t kModeQuads = 8;
constexpr uint32_t kCloudSheetVertices = 58;
constexpr uint32_t kCloudSheetStride = 24;  // position, colour, one coordinate pair
constexpr uint32_t kCloudColourOffset = 12;
constexpr uint32_t kCloudQuadVertices = 4;
constexpr uint32_t kOverlayVertices = 4;
constexpr uint32_t kOverlayStride = 20;  // transformed position and colour
constexpr uint32_t kOverlayColourOffset = 16;
constexpr uint32_t kDimmerColour = 0x20000000;
constexpr uint32_t kRoadblockMaxVertices = 64;
constexpr uint32_t kHumveeRepairVertices = 273;
constexpr uint32_t kProbeProgramStart = 64;
constexpr uint32_t kBlendOne = 1;
constexpr uint32_t kBlendSourceAlpha = 0x302;
constexpr uint32_t kDefaultLogicalWidth = 640;
constexpr uint32_t kDefaultLogicalHeight = 480;
constexpr uint32_t kProbeDepthMaxSize = 2048;
constexpr uint32_t kZetaDepth24 = 2;

// Caps of the rows.
constexpr uint32_t kCloudCap = 96;
constexpr uint32_t kRotorWashCap = 256;
constexpr uint32_t kRoadblockCap = 256;
constexpr uint32_t kRainCap = 8;
constexpr uint32_t kRainCaptureCap = 2;
constexpr uint32_t kFullscreenCap = 64;
constexpr uint32_t kDimmerCap = 16;
constexpr uint32_t kProbeCap = 128;
// Serves three rows: it limits the vertices listed for a probe, the vertices projected for the
// probe's depth rectangle, and the size of a flare that TraceSuspiciousFlare will look at. Raising
// it changes all of them.
constexpr uint32_t kProbeVertexLines = 64;
constexpr uint32_t kFlareCap = 32;
constexpr uint32_t kGlowDefault = 5;
constexpr uint32_t kGlowMax = 12;
constexpr uint32_t kListedVertices = 8;
constexpr uint32_t kListedWords = 8;

// Counters hold how many numbers each row has handed out and only grow during a run; Take compares
// them with the caps. The last two fields are different: they carry a decision from the before
// call to the after call of the same draw, so the two calls must come in pairs and in that order.
struct SceneRows {
  uint32_t cloudArray, cloudImmediate, rotorWash, roadblock;
  uint32_t rain, rainCaptures;
  uint32_t fullscreenImmediate, overlays, dimmers, fullscreenArrays;
  uint32_t probes, suspicious, suspiciousCaptures, composites, glows;
  // Between the before and after calls of one draw.
  int32_t overlayCapture;  // the overlay's number, -1 none
  // Set once the picture before a rain draw has been taken, so that the after call takes its
  // partner without testing the gates or the cap again.
  bool rainCaptureAfter;
};
// Value-initialisation leaves overlayCapture at 0, which is a valid overlay number.
// TraceFullscreen stores -1 at the start of its work on each draw, before CaptureOverlay reads the
// field.
SceneRows g_rows{};

// The next number of a capped row, or false once the cap is reached.
bool Take(uint32_t& counter, uint32_t cap, uint32_t* number = nullptr) {
  // Numbers start at 0, so a cap of 8 hands out 0 to 7. Callers put this test last in their
  // conditions, because a success uses up a number even if the caller then prints nothing. On
  // failure the caller's number is left as it was.
  if (counter >= cap) return false;
  if (number != nullptr) *number = counter;
  ++counter;
  return true;
}

// The same value is printed in the trace lines and compared with the minimum-draw switches, so a
// number read from a log can be used directly as such a minimum.
uint32_t DrawNumber() {
  return nv2a_Pgraph.counters.draws + 1;
}

// An unused slot counts as no target, so callers have one null test to make instead of checking
// inUse themselves.
const PgraphSurface* Bound() {
  const PgraphSurface* s = nv2a_ColorAt(nv2a_Surfaces.boundColor);
  return s != nullptr && s->inUse != 0 ? s : nullptr;
}

// The size is taken from the surface only when both sides are known; a surface with one zero side
// gets 640 by 480 as a whole. Neither result can be zero, which Spans relies on when it divides.
void LogicalSize(uint32_t* width, uint32_t* height) {
  const PgraphSurface* s = Bound();
  const bool known = s != nullptr && s->logicalWidth != 0 && s->logicalHeight != 0;
  *width = known ? s->logicalWidth : kDefaultLogicalWidth;
  *height = known ? s->logicalHeight : kDefaultLogicalHeight;
}

// Copied with memcpy because a vertex or texel address need not be aligned for a 32-bit load, and
// a pointer cast would also break the aliasing rules. There is no bounds check here: callers test
// the stride first.
uint32_t Word(const uint8_t* at) {
  uint32_t word;
  std::memcpy(&word, at, 4);
  return word;
}

float Float(const uint8_t* at) {
  float value;
  std::memcpy(&value, at, 4);
  return value;
}

// The index is widened to size_t before the multiplication, so the byte offset is not cut to 32
// bits on a 64-bit build.
const uint8_t* VertexAt(const Nv2aDrawTrace& t, uint32_t i) {
  return static_cast<const uint8_t*>(t.guestData) + size_t{i} * t.guestStride;
}

// The minimum stride is in bytes. It proves that a field lies inside each vertex, not that the
// buffer holds guestVertices of them; that count is taken from the trace as given.
bool HasVertices(const Nv2aDrawTrace& t, uint32_t minimumStride) {
  return t.guestData != nullptr && t.guestVertices != 0 && t.guestStride >= minimumStride;
}

// Screen-space x and y of every vertex (words 0 and 1 of both the packed immediate vertex and a
// transformed array vertex): min x, min y, max x, max y.
bool PositionBounds(const Nv2aDrawTrace& t, float box[4]) {
  if (!HasVertices(t, 8)) return false;
  // Starting from inverted infinities lets the first vertex set all four sides without a special
  // case.
  box[0] = box[1] = INFINITY;
  box[2] = box[3] = -INFINITY;
  for (uint32_t i = 0; i < t.guestVertices; ++i) {
    const float x = Float(VertexAt(t, i));
    const float y = Float(VertexAt(t, i) + 4);
    // One bad coordinate rejects the whole draw. The box may be partly filled by then, so callers
    // must not use it after false.
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    box[0] = std::fmin(box[0], x);
    box[1] = std::fmin(box[1], y);
    box[2] = std::fmax(box[2], x);
    box[3] = std::fmax(box[3], y);
  }
  return true;
}

// Both spans of the box against the logical size, as fractions.
void Spans(const float box[4], float* across, float* down) {
  // A box from 0 to 512 on a 640-wide target gives 0.8 across. Position is ignored, so a large
  // quad lying off the screen has the same spans as one that covers it.
  uint32_t width = 0, height = 0;
  LogicalSize(&width, &height);
  *across = (box[2] - box[0]) / static_cast<float>(width);
  *down = (box[3] - box[1]) / static_cast<float>(height);
}

bool SameWordAt(const Nv2aDrawTrace& t, uint32_t offset, uint32_t* word) {
  if (!HasVertices(t, offset + 4)) return false;
  *word = Word(VertexAt(t, 0) + offset);
  // A single vertex passes trivially. On a mismatch the first vertex's word has already been
  // stored, so the output means something only when the result is true.
  for (uint32_t i = 1; i < t.guestVertices; ++i) {
    if (Word(VertexAt(t, i) + offset) != *word) return false;
  }
  return true;
}

uint32_t Stage0Address() {
  return nv2a_StageTextureAddress(nv2a_Pgraph, 0);
}

// The colour surface stage 0 samples, when it is on.
const PgraphSurface* Stage0Source() {
  // A disabled stage can still hold an old address, so it is ruled out before the lookup. Null
  // therefore means either that the stage is off or that no colour surface was found for its
  // address.
  if (nv2a_Pgraph.stages[0].enabled == 0) return nullptr;
  return nv2a_FindColorSurface(Stage0Address());
}

void CaptureBound(const char* path) {
  const PgraphSurface* target = Bound();
  if (target != nullptr) nv2a_CaptureTextureBmp(target->texture, path);
}

// A capture of the bound target through the back buffer: with no path shown on screen too.
void ShowBound(const char* path) {
  const PgraphSurface* target = Bound();
  if (target != nullptr) nv2a_ShowSurfaceThroughBackBuffer(*target, path);
}

// An empty value counts as not set, so callers can treat a non-null result as text they can build
// a file name from.
const char* Prefix(const char* name) {
  const char* value = nv2a_EnvSwitch(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Writes no newline, so that a row can add fields of its own after it; the caller ends the line.
void PrintBlendDepth(const PgraphState& g) {
  std::fprintf(stderr, " blend=%d/%04X/%04X depth=%d/%d/%u", static_cast<int>(g.blendEnable),
               g.blendSourceFactor, g.blendDestinationFactor, static_cast<int>(g.depthTestEnable),
               static_cast<int>(g.depthWriteEnable), g.depthFunction);
}

// ---- clouds ----

// The cloud sheet: a strip of one colour whose rows meet through repeated positions.
bool IsCloudSheet(const Nv2aDrawTrace& t) {
  const PgraphState& g = nv2a_Pgraph;
  uint32_t colour = 0;
  if (g.primitiveMode != kModeTriangleStrip || t.guestVertices != kCloudSheetVertices ||
      t.guestStride != kCloudSheetStride || !SameWordAt(t, kCloudColourOffset, &colour)) {
    return false;
  }
  for (uint32_t i = 1; i < t.guestVertices; ++i) {
    // Twelve bytes are the three position floats, compared bit for bit, so 0.0 and -0.0 count as
    // different. One equal pair of neighbours anywhere in the strip is enough.
    if (std::memcmp(VertexAt(t, i - 1), VertexAt(t, i), 12) == 0) return true;
  }
  return false;
}

void TraceClouds(const Nv2aDrawTrace& t) {
  if (!nv2a_SwitchSet("KESTRION_TRACE_CLOUD_FLIGHT") || !nv2a_ArrayCaptureGateOpen()) return;
  const PgraphState& g = nv2a_Pgraph;
  uint32_t n = 0;
  if (t.kind == Nv2aDrawKind::kArray) {
    // The shape is tested before a number is taken, so other array draws do not eat into the cap.
    // It also guarantees the 24-byte stride that the reads below depend on.
    if (!IsCloudSheet(t) || !Take(g_rows.cloudArray, kCloudCap, &n)) return;
    std::fprintf(stderr,
                 "[PGRAPH-CLOUD-ARRAY] n=%u draw=%u base=%08X start=%u count=%u stride=%u "
                 "colour=%08X vsh=%08X target=%08X tex0=%08X",
                 n, DrawNumber(), t.base, t.first, t.guestVertices, t.guestStride,
                 Word(VertexAt(t, 0) + kCloudColourOffset), g.programHash,
                 nv2a_ColorTargetAddress(), Stage0Address());
    PrintBlendDepth(g);
    std::fputc('\n', stderr);
    for (uint32_t i = 0; i < t.guestVertices; ++i) {
      const uint8_t* v = VertexAt(t, i);
      std::fprintf(stderr, "  cloud-v%u pos=(%.3f, %.3f, %.3f) color=%08X uv=(%.4f, %.4f)\n", i,
                   Float(v), Float(v + 4), Float(v + 8), Word(v + 12), Float(v + 16),
                   Float(v + 20));
    }
    return;
  }
  // Immediate cloud pieces are known only by being untextured four-vertex strips, so other draws
  // of that shape are listed too. The stride test covers the whole packed vertex, because the
  // colour is read well past the position.
  if (g.primitiveMode != kModeTriangleStrip || t.guestVertices != kCloudQuadVertices ||
      g.stages[0].enabled != 0 || !HasVertices(t, kImmediateVertexWords * 4) ||
      !Take(g_rows.cloudImmediate, kCloudCap, &n)) {
    return;
  }
  std::fprintf(stderr, "[PGRAPH-CLOUD-IMM] n=%u draw=%u target=%08X vsh=%08X", n, DrawNumber(),
               nv2a_ColorTargetAddress(), g.programHash);
  PrintBlendDepth(g);
  std::fputc('\n', stderr);
  for (uint32_t i = 0; i < t.guestVertices; ++i) {
    const uint8_t* v = VertexAt(t, i);
    // Byte 40 is word 10 of the packed immediate vertex. Array vertices keep their colour
    // elsewhere, so this offset must not be shared with the array branch.
    std::fprintf(stderr, "  cloud-v%u pos=(%.1f, %.1f) color=%08X\n", i, Float(v), Float(v + 4),
                 Word(v + 40));
  }
}

// ---- rotor wash: the translucent passes drawn once gameplay is under way ----

void TraceRotorWash(const Nv2aDrawTrace& t) {
  const PgraphState& g = nv2a_Pgraph;
  uint32_t n = 0;
  // Blending on with depth writes off is the whole test. Neither the shape nor the texture is
  // checked, so any translucent draw of that kind uses up the row's 256 numbers once gameplay has
  // been reached.
  if (!nv2a_SwitchSet("KESTRION_TRACE_ROTOR_WASH") || GameplayReachedFlag == 0 ||
      g.blendEnable == 0 || g.depthWriteEnable != 0 || !Take(g_rows.rotorWash, kRotorWashCap, &n)) {
    return;
  }
  std::fprintf(stderr,
               "[PGRAPH-ROTOR-WASH] n=%u kind=%s draw=%u mode=%u count=%u base=%08X stride=%u "
               "vsh=%08X target=%08X tex0=%08X/%d",
               n, nv2a_DrawKindName(t.kind), DrawNumber(), g.primitiveMode, t.guestVertices,
               t.base, t.guestStride, g.programHash, nv2a_ColorTargetAddress(), Stage0Address(),
               static_cast<int>(g.stages[0].enabled));
  PrintBlendDepth(g);
  std::fputc('\n', stderr);
}

// ---- roadblock ----

void TraceRoadblock(const Nv2aDrawTrace& t) {
  const PgraphState& g = nv2a_Pgraph;
  uint32_t n = 0;
  if (!nv2a_SwitchSet("KESTRION_TRACE_ROADBLOCK_PGRAPH") || RoadblockModelFlag == 0 ||
      !t.indexed || t.guestVertices > kRoadblockMaxVertices ||
      !Take(g_rows.roadblock, kRoadblockCap, &n)) {
    return;
  }
  std::fprintf(stderr,
               "[ROADBLOCK-PGRAPH] n=%u draw=%u mode=%u count=%u base=%08X stride=%u vsh=%08X "
               "target=%08X tex0=%08X",
               n, DrawNumber(), g.primitiveMode, t.guestVertices, t.base, t.guestStride,
               g.programHash, nv2a_ColorTargetAddress(), Stage0Address());
  PrintBlendDepth(g);
  std::fputc('\n', stderr);
}

// ---- rain ----

// The movie marker is looked up in the process environment itself: it appears during the run.
bool MovieClosed() {
  // With no buffer and size 0, the call returns the size needed including the terminator, or 0
  // when the variable does not exist. A variable set to one character gives 2, so the test asks
  // for existence and ignores the value.
  return GetEnvironmentVariableA("KESTRION_RUNTIME_MOVIE_CLOSED", nullptr, 0) != 0;
}

bool RainGatesOpen(const Nv2aDrawTrace& t) {
  if (t.kind != Nv2aDrawKind::kArray || nv2a_Pgraph.primitiveMode != kModeLines) return false;
  // The default of 0 lets every draw through. The draw number is one above the counter, so a
  // minimum of 500 first admits the draw printed as 500.
  if (DrawNumber() < nv2a_SwitchNumber("KESTRION_TRACE_RAIN_DRAW_MIN", 0)) return false;
  return !nv2a_SwitchSet("KESTRION_TRACE_RAIN_AFTER_MOVIE") || MovieClosed();
}

void PrintRawVertices(const Nv2aDrawTrace& t) {
  if (!HasVertices(t, 4)) return;
  for (uint32_t i = 0; i < t.guestVertices && i < kListedVertices; ++i) {
    std::fprintf(stderr, "  raw%u=", i);
    // Only whole words are printed: a stride of 20 gives five per vertex, and a stride above 32 is
    // cut at eight.
    for (uint32_t w = 0; w < t.guestStride / 4 && w < kListedWords; ++w) {
      std::fprintf(stderr, "%s%08X", w == 0 ? "" : " ", Word(VertexAt(t, i) + 4 * w));
    }
    std::fputc('\n', stderr);
  }
}

void TraceRain(const Nv2aDrawTrace& t) {
  const PgraphState& g = nv2a_Pgraph;
  // The switch is tested again here because the caller also arrives when only the capture switch
  // is set; in that case the text row stays silent and uses no number.
  if (!nv2a_SwitchSet("KESTRION_TRACE_RAIN") || !Take(g_rows.rain, kRainCap)) return;
  std::fprintf(stderr,
               "[PGRAPH-RAIN] draw=%u gen=%u start=%u count=%u target=%08X stride=%u "
               "blend=%d/%04X/%04X depth=%d/%d/%u vsh=%08X/%u/%u comb=%08X tex=%08X\n",
               DrawNumber(), nv2a_Surfaces.frameGeneration, t.first, t.guestVertices,
               nv2a_ColorTargetAddress(), t.guestStride, static_cast<int>(g.blendEnable),
               g.blendSourceFactor, g.blendDestinationFactor, static_cast<int>(g.depthTestEnable),
               static_cast<int>(g.depthWriteEnable), g.depthFunction, g.programHash,
               g.programStart, g.transformMode, g.combinerControl, Stage0Address());
  for (uint32_t i = 0; i < 16; ++i) {
    const PgraphVertexArray& a = g.vertexArrays[i];
    // A zero in bits 4 to 7 leaves the slot out of the list. The stride is bits 8 to 15: a format
    // of 00001440 has 4 in the first field and 0x14, or 20 bytes, in the second.
    if (((a.format >> 4) & 0xF) == 0) continue;
    std::fprintf(stderr, "  array%u format=%08X offset=%08X stride=%u\n", i, a.format, a.offset,
                 (a.format >> 8) & 0xFF);
  }
  PrintRawVertices(t);
}

void CaptureRain(const char* phase) {
  std::fprintf(stderr, "[PGRAPH-RAIN-CAPTURE] %s draw=%u\n", phase, DrawNumber());
  // Flushed before the surface is shown, so the line is already in the log if showing the picture
  // stops the run.
  std::fflush(stderr);
  ShowBound(nullptr);
}

// ---- full-screen quads, coloured overlays and dimmers ----

bool FullscreenOn() {
  return nv2a_SwitchSet("KESTRION_TRACE_FULLSCREEN_IMMEDIATE") &&
         nv2a_GateFileOpen("KESTRION_TRACE_FULLSCREEN_IMMEDIATE_GATE_FILE");
}

void PrintFullscreenFields(const Nv2aDrawTrace& t, const float box[4]) {
  const PgraphState& g = nv2a_Pgraph;
  uint32_t width = 0, height = 0;
  LogicalSize(&width, &height);
  std::fprintf(stderr,
               " draw=%u mode=%u count=%u stride=%u rect=%.1f,%.1f,%.1f,%.1f logical=%ux%u "
               "target=%08X tex0=%08X/%d vsh=%08X",
               DrawNumber(), g.primitiveMode, t.guestVertices, t.guestStride, box[0], box[1],
               box[2], box[3], width, height, nv2a_ColorTargetAddress(), Stage0Address(),
               static_cast<int>(g.stages[0].enabled), g.programHash);
  PrintBlendDepth(g);
}

// What an array draw covering most of the screen is taken for. The three named kinds have separate
// counters, so many of one kind cannot use up the numbers of another.
enum class ArrayScreen { kNone, kOverlay, kDimmer, kFullscreen };

ArrayScreen ClassifyArray(const Nv2aDrawTrace& t, const float box[4], uint32_t* colour) {
  const PgraphState& g = nv2a_Pgraph;
  float across = 0, down = 0;
  Spans(box, &across, &down);
  // Both directions must reach 0.8 of the logical size: at 640 by 480 that is at least 512 across
  // and 384 down. A wide but low bar is dropped here.
  if (across < 0.8f || down < 0.8f) return ArrayScreen::kNone;
  const bool overlayShape = t.guestVertices == kOverlayVertices && t.guestStride == kOverlayStride;
  const bool sameColour = overlayShape && SameWordAt(t, kOverlayColourOffset, colour);
  // Tested before the overlay because a dimmer may also satisfy the overlay's conditions. This
  // order keeps the one fixed colour in its own row, whatever the blending, and without an overlay
  // capture.
  if (sameColour && *colour == kDimmerColour) return ArrayScreen::kDimmer;
  // An overlay must fit the target within five per cent: 608 to 672 across and 456 to 504 down at
  // 640 by 480. The same four vertices at 1.1 times the width fall through to the general
  // full-screen kind below.
  if (sameColour && g.blendEnable != 0 && g.stages[0].enabled == 0 && across >= 0.95f &&
      across <= 1.05f && down >= 0.95f && down <= 1.05f) {
    return ArrayScreen::kOverlay;
  }
  if (t.guestVertices >= 3 && t.guestVertices <= 8) return ArrayScreen::kFullscreen;
  return ArrayScreen::kNone;
}

void TraceFullscreen(const Nv2aDrawTrace& t) {
  // Cleared before any early return. Otherwise a draw that is not an overlay would be captured
  // under the number of an earlier one and overwrite its pictures.
  g_rows.overlayCapture = -1;
  float box[4];
  if (!FullscreenOn() || !PositionBounds(t, box)) return;
  const PgraphState& g = nv2a_Pgraph;
  uint32_t n = 0;
  if (t.kind == Nv2aDrawKind::kImmediate) {
    // A quad-mode draw may have any number of vertices, since several quads can tile the screen
    // together; a strip or fan must be exactly one quad.
    const bool quad = g.primitiveMode == kModeQuads ||
                      (t.guestVertices == 4 && (g.primitiveMode == kModeTriangleStrip ||
                                                g.primitiveMode == kModeTriangleFan));
    float across = 0, down = 0;
    Spans(box, &across, &down);
    if (!quad || across < 0.8f || down < 0.8f ||
        !Take(g_rows.fullscreenImmediate, kFullscreenCap, &n)) {
      return;
    }
    std::fprintf(stderr, "[PGRAPH-FULLSCREEN-IMM] n=%u", n);
    PrintFullscreenFields(t, box);
    std::fprintf(stderr, " colour=%08X\n", Word(VertexAt(t, 0) + 40));
    return;
  }
  uint32_t colour = 0;
  switch (ClassifyArray(t, box, &colour)) {
    case ArrayScreen::kOverlay:
      if (!Take(g_rows.overlays, kFullscreenCap, &n)) return;
      std::fprintf(stderr, "[PGRAPH-COLORED-OVERLAY] n=%u", n);
      PrintFullscreenFields(t, box);
      std::fprintf(stderr, " colour=%08X\n", colour);
      // Remembered so that the two pictures carry the same number as the log line just printed.
      g_rows.overlayCapture = static_cast<int32_t>(n);
      return;
    case ArrayScreen::kDimmer:
      if (!Take(g_rows.dimmers, kDimmerCap, &n)) return;
      std::fprintf(stderr, "[PGRAPH-DIMMER-ARRAY] n=%u", n);
      PrintFullscreenFields(t, box);
      std::fprintf(stderr, " colour=%08X\n", colour);
      return;
    case ArrayScreen::kFullscreen:
      if (!Take(g_rows.fullscreenArrays, kFullscreenCap, &n)) return;
      std::fprintf(stderr, "[PGRAPH-FULLSCREEN-ARRAY] n=%u", n);
      PrintFullscreenFields(t, box);
      std::fputc('\n', stderr);
      return;
    case ArrayScreen::kNone:
      return;
  }
}

// A traced coloured overlay's target before the draw and after it.
void CaptureOverlay(const char* phase) {
  const char* prefix = Prefix("KESTRION_CAPTURE_COLORED_OVERLAY_PREFIX");
  // A draw that was not traced as an overlay, or whose number was refused by the cap, has -1 here
  // and leaves no picture. With prefix "ov" and number 3 the files are ov-03-before.bmp and
  // ov-03-target.bmp.
  if (prefix == nullptr || g_rows.overlayCapture < 0) return;
  const uint32_t n = static_cast<uint32_t>(g_rows.overlayCapture);
  char path[kCapturePathLength];
  if (!nv2a_FormatCapturePath(path, sizeof path, "coloured overlay capture", "%s-%02u-%s.bmp",
                              prefix, n, phase)) {
    return;
  }
  CaptureBound(path);
  // Only the second picture is logged, giving one line for each pair.
  if (std::strcmp(phase, "target") == 0) {
    std::fprintf(stderr, "[PGRAPH-COLORED-OVERLAY-CAPTURE] draw=%u target=%08X path=%s\n",
                 DrawNumber(), nv2a_ColorTargetAddress(), path);
  }
}

// ---- flares: the probe pass and the additive composites ----

bool FlareDraw(const PgraphSurface** source, const PgraphSurface** target) {
  // Both outputs are written whatever the result, so IsProbePass can compare them after the call.
  // Bits 8 to 15 of the stage format select the texel format, which must be a linear one.
  const PgraphState& g = nv2a_Pgraph;
  *source = Stage0Source();
  *target = Bound();
  return g.combinerWritten != 0 && *source != nullptr && *target != nullptr &&
         nv2a_IsLinearFormat((g.stages[0].format >> 8) & 0xFF);
}

// The probe pass by its program, vertices, blending and colour mask. Its depth test is left
// open: a probe that tests against the scene's depth is the one worth reading back.
bool IsProbePass() {
  const PgraphState& g = nv2a_Pgraph;
  const PgraphSurface* source = nullptr;
  const PgraphSurface* target = nullptr;
  // Vertices as counted from the inline words: 32 words at a stride of 8 make 4. Requiring this to
  // equal the history count ties the recorded attributes to the packed vertices. A zero stride
  // gives 0 instead of dividing by zero.
  const uint32_t packed = g.inlineStride != 0 ? g.inlineWordCount / g.inlineStride : 0;
  return FlareDraw(&source, &target) && (g.transformMode & 3) == 2 &&
         g.programStart == kProbeProgramStart && packed == g.historyCount && g.blendEnable == 0 &&
         g.colorWriteMask == 0x01010101u && source != target;
}

bool IsAdditiveFlare() {
  const PgraphState& g = nv2a_Pgraph;
  const PgraphSurface* source = nullptr;
  const PgraphSurface* target = nullptr;
  // Source alpha with one adds the flare, weighted by its alpha, to what is already in the target.
  return FlareDraw(&source, &target) && g.blendEnable != 0 &&
         g.blendSourceFactor == kBlendSourceAlpha && g.blendDestinationFactor == kBlendOne;
}

// Passes the rectangle, depth and file into the readback callback and brings the summary back. It
// lives on TraceProbeDepth's stack and is read straight after nv2a_ReadHostTexture, so the
// callback has to finish within that call.
struct ProbeRead {
  int32_t rect[4];
  double probeDepth;
  FILE* csv;
  Nv2aProbeDepthSummary summary;
};

void ReadProbeDepth(const Nv2aTexelImage& image, void* context) {
  ProbeRead& read = *static_cast<ProbeRead*>(context);
  read.summary = nv2a_ProbeDepthOver(image, read.rect, read.probeDepth, read.csv);
}

void TraceProbeDepth(uint32_t n, const char* prefix) {
  const PgraphState& g = nv2a_Pgraph;
  const PgraphZetaSurface* zeta = nv2a_ZetaAt(nv2a_Surfaces.boundZeta);
  const PgraphSurface* target = Bound();
  // Run after the draw, so depth writes must be off: the texture then still holds the depth the
  // probe was tested against. The format must be the 24-bit one because the scaling and masking
  // below assume it, and the size limit bounds the readback.
  if (zeta == nullptr || zeta->inUse == 0 || zeta->texture == nullptr || target == nullptr ||
      g.depthTestEnable == 0 || g.depthWriteEnable != 0 || zeta->format != kZetaDepth24 ||
      zeta->physicalWidth > kProbeDepthMaxSize || zeta->physicalHeight > kProbeDepthMaxSize) {
    return;
  }
  float box[4], minW = 0, maxW = 0;
  const uint32_t rows = g.historyCount < kProbeVertexLines ? g.historyCount : kProbeVertexLines;
  if (nv2a_ProjectImmediateBounds(rows, &box[0], &box[1], &box[2], &box[3], &minW, &maxW) == 0) {
    return;
  }
  // The probe's bounds are logical pixels; the depth texture has the host's.
  const double sx = target->logicalWidth != 0
                        ? static_cast<double>(zeta->physicalWidth) / target->logicalWidth
                        : 1.0;
  const double sy = target->logicalHeight != 0
                        ? static_cast<double>(zeta->physicalHeight) / target->logicalHeight
                        : 1.0;
  ProbeRead read{};
  // Rounded outwards so that partly covered texels are included; right and bottom are exclusive.
  // With a scale of 2, a probe from 100.3 to 110.2 becomes 200.6 to 220.4 and reads columns 200 to
  // 220. Clipping to the texture is left to nv2a_ProbeDepthOver.
  read.rect[0] = static_cast<int32_t>(std::floor(box[0] * sx));
  read.rect[1] = static_cast<int32_t>(std::floor(box[1] * sy));
  read.rect[2] = static_cast<int32_t>(std::ceil(box[2] * sx));
  read.rect[3] = static_cast<int32_t>(std::ceil(box[3] * sy));
  // The first vertex's position stands for the whole probe, so one depth is compared with every
  // texel. It is z over w, or plain z when w is zero, scaled to the 24-bit range: 0.5 becomes
  // 8388607.5.
  const float* p = g.attributeHistory[0][0];
  const double probeZ = p[3] != 0.0f ? static_cast<double>(p[2]) / p[3] : p[2];
  read.probeDepth = probeZ * 16777215.0;
  char path[kCapturePathLength];
  if (nv2a_FormatCapturePath(path, sizeof path, "flare probe depth", "%s-%02u-depth.csv", prefix,
                             n)) {
    read.csv = std::fopen(path, "wb");
  }
  // The file is optional. If its path does not fit or it cannot be opened, the pointer stays null,
  // and the readback and the summary line still go ahead.
  if (read.csv != nullptr) std::fputs("x,y,scene_depth,probe_depth\n", read.csv);
  const long result = nv2a_ReadHostTexture(zeta->texture, &ReadProbeDepth, &read, nullptr);
  // Closed before the result is examined, so a failed readback does not leave the file open.
  if (read.csv != nullptr) std::fclose(read.csv);
  if (result != 0) {
    std::fprintf(stderr, "[FLARE-PROBE-DEPTH] n=%u readback-failed=%08lX\n", n,
                 static_cast<unsigned long>(result));
    return;
  }
  const Nv2aProbeDepthSummary& s = read.summary;
  std::fprintf(stderr,
               "[FLARE-PROBE-DEPTH] n=%u zeta=%08X rect=%d,%d,%d,%d probe_z=%.9g scene_z=%u..%u "
               "lequal=%u/%u func=%u\n",
               n, zeta->offset, read.rect[0], read.rect[1], read.rect[2], read.rect[3], probeZ,
               s.minDepth, s.maxDepth, s.lequal, s.texels, g.depthFunction);
}

void CaptureFlareProbe() {
  const char* prefix = Prefix("KESTRION_CAPTURE_FLARE_PROBE_PREFIX");
  uint32_t n = 0;
  // The cheap tests come first and Take last, so draws outside the gate or of another kind use no
  // number.
  if (prefix == nullptr || !nv2a_GateFileOpen("KESTRION_CAPTURE_FLARE_PROBE_GATE_FILE") ||
      DrawNumber() < nv2a_SwitchNumber("KESTRION_CAPTURE_DRAW_MIN", 0) || !IsProbePass() ||
      !Take(g_rows.probes, kProbeCap, &n)) {
    return;
  }
  const PgraphState& g = nv2a_Pgraph;
  char path[kCapturePathLength];
  const bool named = nv2a_FormatCapturePath(path, sizeof path, "flare probe capture",
                                            "%s-%02u-%08X.bmp", prefix, n,
                                            nv2a_ColorTargetAddress());
  // When the name does not fit, the picture is skipped but the line is still printed with an empty
  // path; the buffer must not be read in that case.
  if (named) CaptureBound(path);
  std::fprintf(stderr,
               "[FLARE-PROBE-PASS] n=%u draw=%u target=%08X source=%08X verts=%u vsh=%08X "
               "depth=%d/%d/%u path=%s\n",
               n, DrawNumber(), nv2a_ColorTargetAddress(), Stage0Address(), g.historyCount,
               g.programHash, static_cast<int>(g.depthTestEnable),
               static_cast<int>(g.depthWriteEnable), g.depthFunction, named ? path : "");
  for (uint32_t i = 0; i < g.historyCount && i < kProbeVertexLines; ++i) {
    const float* p = g.attributeHistory[i][0];
    std::fprintf(stderr, "  probe-v%u xyzw=%.3f,%.3f,%.3f,%.3f\n", i, p[0], p[1], p[2], p[3]);
  }
  TraceProbeDepth(n, prefix);
}

// Why an additive flare's projected bounds look wrong, or null when they do not.
const char* SuspiciousBounds(const float box[4], bool finite) {
  // Must come first, since the comparisons below mean nothing for bounds that could not be
  // projected.
  if (!finite) return "not-finite";
  uint32_t width = 0, height = 0;
  LogicalSize(&width, &height);
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  const float across = box[2] - box[0], down = box[3] - box[1];
  if (across > 0.8f * w || down > 0.8f * h) return "too-wide";
  // Far outside means a full screen away or more: at 640 wide, a box that ends left of -640 or
  // starts right of 1280. Flares just past the edge are accepted.
  if (box[2] < -w || box[0] > 2.0f * w || box[3] < -h || box[1] > 2.0f * h) return "far-outside";
  // The switch's value doubles as the smallest accepted span in pixels: 4 reports a flare narrower
  // or lower than 4. Unset, or not a number, it gives 0, which no ordered box can fall below.
  const char* value = nv2a_EnvSwitch("KESTRION_TRACE_SUSPICIOUS_FLARE_BOUNDS");
  const float smallest = value != nullptr ? std::strtof(value, nullptr) : 0.0f;
  if (across < smallest || down < smallest) return "too-small";
  return nullptr;
}

// The path is taken as a reference to an array so that sizeof gives its full length; a plain
// pointer would give the size of the pointer. It is left empty when the name does not fit, so the
// caller can still print it.
void CaptureFlareTarget(const char* prefix, uint32_t n, char (&path)[kCapturePathLength]) {
  path[0] = '\0';
  if (nv2a_FormatCapturePath(path, sizeof path, "flare capture", "%s-%02u-target-%08X.bmp",
                             prefix, n, nv2a_ColorTargetAddress())) {
    CaptureBound(path);
  }
}

void TraceSuspiciousFlare() {
  const bool traced = nv2a_SwitchSet("KESTRION_TRACE_SUSPICIOUS_FLARE_BOUNDS");
  const char* suspiciousPrefix = Prefix("KESTRION_CAPTURE_SUSPICIOUS_FLARE_PREFIX");
  const char* compositePrefix = Prefix("KESTRION_CAPTURE_FLARE_COMPOSITE_PREFIX");
  // The suspicious and composite rows have separate gate files, and either may be open without the
  // other. Both share the tests that follow, so composites too are captured only for flares with a
  // reason.
  const bool suspiciousOpen = (traced || suspiciousPrefix != nullptr) &&
                              nv2a_GateFileOpen("KESTRION_TRACE_SUSPICIOUS_FLARE_GATE_FILE");
  const bool compositeOpen =
      compositePrefix != nullptr && nv2a_GateFileOpen("KESTRION_CAPTURE_FLARE_COMPOSITE_GATE_FILE");
  if ((!suspiciousOpen && !compositeOpen) || !IsAdditiveFlare()) return;
  const PgraphState& g = nv2a_Pgraph;
  const uint32_t rows = g.historyCount;
  if (rows < 1 || rows > kProbeVertexLines) return;
  // Zeroed because a failed projection is still reported, as not-finite, and the line prints these
  // values.
  float box[4] = {0, 0, 0, 0}, minW = 0, maxW = 0;
  const bool finite =
      nv2a_ProjectImmediateBounds(rows, &box[0], &box[1], &box[2], &box[3], &minW, &maxW) != 0;
  const char* reason = SuspiciousBounds(box, finite);
  if (reason == nullptr) return;
  uint32_t n = 0;
  // The three blocks below reuse n, but each takes it from its own counter, so the number in a log
  // line and the one in a suspicious capture's file name can differ for the same flare.
  if (suspiciousOpen && traced && Take(g_rows.suspicious, kFlareCap, &n)) {
    std::fprintf(stderr,
                 "[FLARE-SUSPICIOUS] n=%u draw=%u reason=%s verts=%u bounds=%g,%g,%g,%g "
                 "w=%g..%g target=%08X source=%08X vsh=%08X\n",
                 n, DrawNumber(), reason, rows, box[0], box[1], box[2], box[3], minW, maxW,
                 nv2a_ColorTargetAddress(), Stage0Address(), g.programHash);
  }
  char path[kCapturePathLength];
  if (suspiciousOpen && suspiciousPrefix != nullptr &&
      Take(g_rows.suspiciousCaptures, kFlareCap, &n)) {
    CaptureFlareTarget(suspiciousPrefix, n, path);
  }
  if (compositeOpen && Take(g_rows.composites, kFlareCap, &n)) {
    CaptureFlareTarget(compositePrefix, n, path);
    std::fprintf(stderr,
                 "[FLARE-COMPOSITE] n=%u draw=%u reason=%s target=%08X source=%08X "
                 "shader=%08X path=%s\n",
                 n, DrawNumber(), reason, nv2a_ColorTargetAddress(), Stage0Address(),
                 g.textureShaderProgram, path);
    // Takes the five bits 10 to 14 of the shader word: 00000C00 gives 3.
    const Nv2aFlareProgram program{(g.textureShaderProgram >> 10) & 0x1F};
    nv2a_CaptureFlareSampleSource(compositePrefix, n, &program);
  }
}

// ---- glow ----

void CaptureGlow(const Nv2aDrawTrace& t) {
  const bool stagesListed = nv2a_SwitchSet("KESTRION_CAPTURE_GLOW_STAGES");
  const char* prefix = Prefix("KESTRION_CAPTURE_GLOW_PREFIX");
  if (!stagesListed && prefix == nullptr) return;
  const PgraphState& g = nv2a_Pgraph;
  const PgraphSurface* target = Bound();
  const PgraphSurface* source = Stage0Source();
  float box[4];
  if (target == nullptr || source == nullptr || !PositionBounds(t, box)) return;
  // One pixel of slack is allowed in each direction, so 639 by 479 still fills a 640 by 480
  // target.
  const bool full = box[2] - box[0] >= static_cast<float>(target->logicalWidth) - 1.0f &&
                    box[3] - box[1] >= static_cast<float>(target->logicalHeight) - 1.0f;
  const bool additive =
      g.blendEnable != 0 && g.blendSourceFactor == kBlendOne && g.blendDestinationFactor == kBlendOne;
  // A full-screen copy alone is not enough: the draw must also use stage 1 or 2, or add itself to
  // the target.
  if (!full || !(g.stages[1].enabled != 0 || g.stages[2].enabled != 0 || additive)) return;
  uint64_t count = nv2a_SwitchNumber("KESTRION_CAPTURE_GLOW_COUNT", kGlowDefault);
  // Limited while still 64 bits wide, so a huge value cannot wrap in the cast below. A count of 0
  // makes Take fail at once and turns the row off.
  if (count > kGlowMax) count = kGlowMax;
  uint32_t n = 0;
  if (!Take(g_rows.glows, static_cast<uint32_t>(count), &n)) return;
  char path[kCapturePathLength];
  const bool named = prefix != nullptr &&
                     nv2a_FormatCapturePath(path, sizeof path, "glow capture",
                                            "%s-%02u-target.bmp", prefix, n);
  if (named) CaptureBound(path);
  std::fprintf(stderr,
               "[PGRAPH-GLOW-CAPTURE] n=%u draw=%u target=%08X source=%08X stages=%d%d%d%d "
               "verts=%u path=%s",
               n, DrawNumber(), target->offset, source->offset,
               static_cast<int>(g.stages[0].enabled), static_cast<int>(g.stages[1].enabled),
               static_cast<int>(g.stages[2].enabled), static_cast<int>(g.stages[3].enabled),
               t.guestVertices, named ? path : "");
  PrintBlendDepth(g);
  std::fputc('\n', stderr);
  for (uint32_t i = 0; i < t.guestVertices && i < kListedVertices; ++i) {
    const uint8_t* v = VertexAt(t, i);
    std::fprintf(stderr, "  glow-v%u xy=%.1f,%.1f uv=%.3f,%.3f\n", i, Float(v), Float(v + 4),
                 Float(v + 8), Float(v + 12));
  }
  if (!stagesListed) return;
  for (uint32_t k = 0; k < 4; ++k) {
    const PgraphTextureStage& s = g.stages[k];
    std::fprintf(stderr, "  glow-stage%u enabled=%d address=%08X format=%08X rect=%08X\n", k,
                 static_cast<int>(s.enabled), nv2a_StageTextureAddress(g, k), s.format,
                 s.imageRect);
  }
}

// ---- vehicle repair, sky and splash ----

void CaptureHumveeRepair(const Nv2aDrawTrace& t) {
  const char* path = Prefix("KESTRION_CAPTURE_HUMVEE_REPAIR_PATH");
  if (path == nullptr || !nv2a_VehicleRepairCaptureArmed ||
      t.guestVertices != kHumveeRepairVertices) {
    return;
  }
  // Disarmed before the path is built, so each arming allows one attempt; a path that does not fit
  // is not tried again on every later matching draw.
  nv2a_VehicleRepairCaptureArmed = false;
  char bounded[kCapturePathLength];
  if (!nv2a_FormatCapturePath(bounded, sizeof bounded, "vehicle repair capture", "%s", path)) {
    return;
  }
  ShowBound(bounded);
  std::fprintf(stderr, "[PGRAPH-HUMVEE-REPAIR-CAPTURE] draw=%u path=%s\n", DrawNumber(), bounded);
}

// Switches are read once a process, so whether any row of the family can act is known after the
// first draw; without one the rows cost one test a draw.
bool FamilyOn() {
  static const bool on = nv2a_DrawSwitchFamilyOn(Nv2aSwitchFamily::kRecognisedScenes);
  return on;
}

}  // namespace

Nv2aProbeDepthSummary nv2a_ProbeDepthOver(const Nv2aTexelImage& image, const int32_t rect[4],
                                          double probeDepth, FILE* csv) {
  Nv2aProbeDepthSummary s{};
  // No image gives an all-zero summary, the same as a rectangle that misses the image.
  if (image.bits == nullptr || image.width == 0 || image.height == 0) return s;
  const int32_t w = static_cast<int32_t>(image.width), h = static_cast<int32_t>(image.height);
  // Clipped to the image, with right and bottom exclusive. A rectangle wholly outside leaves the
  // range empty, so the loops below do not run and nothing is read.
  const int32_t left = rect[0] < 0 ? 0 : rect[0], top = rect[1] < 0 ? 0 : rect[1];
  const int32_t right = rect[2] > w ? w : rect[2], bottom = rect[3] > h ? h : rect[3];
  // Starts at the largest 24-bit depth so that the first texel replaces it; it is put back to 0 at
  // the end if there was no texel.
  s.minDepth = 0xFFFFFF;
  for (int32_t y = top; y < bottom; ++y) {
    // Rows are stepped by the pitch, which may be larger than four bytes times the width.
    const uint8_t* row = image.bits + size_t(y) * image.rowPitch;
    for (int32_t x = left; x < right; ++x) {
      const uint32_t depth = nv2a_HostDepthWord(Word(row + size_t(x) * 4)) & 0xFFFFFF;
      s.minDepth = depth < s.minDepth ? depth : s.minDepth;
      s.maxDepth = depth > s.maxDepth ? depth : s.maxDepth;
      // Counts the texels where a less-or-equal test would pass, whatever function the draw really
      // used. A probe at 8388607.5 passes against 8388608 but not against 8388607.
      if (probeDepth <= static_cast<double>(depth)) ++s.lequal;
      ++s.texels;
      if (csv != nullptr) std::fprintf(csv, "%u,%u,%u,%.9g\n", x, y, depth, probeDepth);
    }
  }
  if (s.texels == 0) s.minDepth = 0;
  return s;
}

void nv2a_TraceSceneRowsBefore(const Nv2aDrawTrace& t) {
  if (!FamilyOn()) return;
  TraceClouds(t);
  TraceRotorWash(t);
  TraceFullscreen(t);
  // Cleared ahead of the return for other kinds, as TraceFullscreen does with the overlay number,
  // so no draw inherits a capture from the one before.
  g_rows.rainCaptureAfter = false;
  if (t.kind != Nv2aDrawKind::kArray) return;
  TraceRoadblock(t);
  const bool rainTraced = nv2a_SwitchSet("KESTRION_TRACE_RAIN");
  const bool rainCaptured = nv2a_SwitchSet("KESTRION_CAPTURE_RAIN");
  // Tracing and capturing are separate switches behind the same gates, with separate caps: eight
  // lines but two pairs of pictures.
  if ((rainTraced || rainCaptured) && RainGatesOpen(t)) {
    TraceRain(t);
    if (rainCaptured && Take(g_rows.rainCaptures, kRainCaptureCap)) {
      CaptureRain("before");
      g_rows.rainCaptureAfter = true;
    }
  }
  // Has to follow TraceFullscreen, which decides whether this draw is an overlay and gives it its
  // number.
  CaptureOverlay("before");
}

// Called once the draw is done, so the pictures taken here include it. Immediate draws go to the
// flare and glow rows and return; the others finish the pairs begun by the before call and then
// try the repair, sky and splash captures.
void nv2a_TraceSceneRowsAfter(const Nv2aDrawTrace& t) {
  if (!FamilyOn()) return;
  if (t.kind == Nv2aDrawKind::kImmediate) {
    CaptureFlareProbe();
    TraceSuspiciousFlare();
    CaptureGlow(t);
    std::fflush(stderr);
    return;
  }
  if (g_rows.rainCaptureAfter) {
    g_rows.rainCaptureAfter = false;
    CaptureRain("after");
  }
  CaptureOverlay("target");
  // The number belongs to one draw, so it is dropped as soon as the second picture has been dealt
  // with.
  g_rows.overlayCapture = -1;
  CaptureHumveeRepair(t);
  if (nv2a_IsSkyDraw(t.guestVertices) && nv2a_SwitchSet("KESTRION_CAPTURE_SKY_NOW")) {
    ShowBound(nullptr);
  }
  // Not limited by a cap or a shape: while the switch is set, each draw that gets this far
  // presents once.
  if (nv2a_SwitchSet("KESTRION_CAPTURE_SPLASH")) nv2a_PresentThroughSinks();
  std::fflush(stderr);
}

void nv2a_ResetSceneRowsForTest() {
  g_rows = SceneRows{};
  // Zero would mean overlay number 0, so none has to be set explicitly after the counters are
  // cleared.
  g_rows.overlayCapture = -1;
}
