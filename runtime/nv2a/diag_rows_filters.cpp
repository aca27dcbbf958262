// The window and filter rows of the draw pair's switch table: traces of chosen draws, chosen by
// draw number, target, source, vertex base, texture offset or program.
//
// Draw numbers are the numbers the draws receive (the draw count + 1), as the counting lines
// print them. The switches are read once, on the first draw, into one set of filters; a draw
// with none of them set costs one test.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

// Both flags are only read here, and just as zero or nonzero: the first holds back the host depth
// row until gameplay, the second holds back the vertex-program rows when
// KESTRION_TRACE_VSH_STATE_AFTER_STANDUP is set.
extern uint32_t GameplayReachedFlag;  // written by the hooks when gameplay is reached
extern uint32_t StandUpFlag;          // written by the hooks when the character stood up

namespace {

// The caps limit samples over the whole run, not per frame. Their counters live in g_samples, so a
// row that has reached its cap stays silent until nv2a_ResetFilterRowsForTest clears them.
constexpr uint32_t kTargetTraceCap = 16;
constexpr uint32_t kTargetAfterCap = 16;
constexpr uint32_t kTextureOffsetCap = 256;
constexpr uint32_t kTextureOffsetDetailed = 9;  // samples that list arrays and vertices
constexpr uint32_t kInlineArrayCap = 128;
constexpr uint32_t kSplashDraws = 8;
constexpr uint32_t kLargeDrawCap = 16;
constexpr uint32_t kLargeDrawDefault = 100;  // the vertex-count floor for a value below 2
constexpr uint32_t kVshStateCap = 16;
// The draw table's row lists just these first constants, while the program update's trace lists
// all kProgramConstants of them.
constexpr uint32_t kVshStateConstants = 32;
constexpr uint32_t kVshProgramStateCap = 16;
constexpr uint32_t kProgramConstants = 192;
constexpr uint32_t kCombinerStages = 8;
constexpr uint32_t kListedRawVertices = 6;
constexpr uint32_t kListedRawWords = 16;  // words shown of one raw vertex
constexpr uint32_t kListedTargetTextures = 3;
constexpr uint32_t kListedTargetVertices = 6;
constexpr double kCoverFraction = 0.9;
// The game's font draws: first vertex and count of the draw whose program is listed.
constexpr uint32_t kFontDrawFirst = 404;
constexpr uint32_t kFontDrawCount = 46;
// Keeps the low 27 bits. Switch values and guest addresses are both cut with it, so 0x81234000 and
// 0x01234000 name the same place.
constexpr uint32_t kAddressMask = 0x7FFFFFF;
constexpr uint32_t kQuads = 8;
constexpr uint32_t kBlendZero = 0, kBlendSourceAlpha = 0x302;

// A hexadecimal address switch: whether it is set and its value (27 bits).
struct AddressFilter {
  // An unset filter lets each value through Matches, so a row that must stay off without its
  // switch has to test this field itself.
  bool set;
  uint32_t value;
};

// Every switch of the family, read once.
struct Filters {
  // True when at least one switch that can start a row by itself is set. A new row must add its
  // switch to the expression in ReadFilters, or the draw hooks return before reaching it.
  bool any;
  // Array window.
  bool arrayWindow, arraySurfaceWindow;
  // The counts are lengths in draws, and a length of zero traces nothing even though the switch is
  // set.
  uint64_t arrayWindowCount, arrayDrawMin, arraySurfaceCount;
  AddressFilter arrayTarget;
  // Immediate window and the target/source trace.
  bool immediateWindow;
  // drawMin is shared by the immediate window, the target/source trace and the after-draw capture,
  // so setting it moves the start of all three.
  uint64_t immediateWindowCount, drawMin;
  AddressFilter drawTarget, drawSource;
  // Null means that the target trace prints its text but writes no picture of the source surface.
  const char* sourcePrefix;
  const char* targetAfterPrefix;
  // The full-target capture.
  AddressFilter captureTarget;
  // Separate from drawMin above: the full-target capture has its own first draw, and its count
  // limits captures taken rather than draws passed.
  uint64_t captureDrawMin, captureDrawCount;
  // Array filters.
  AddressFilter hostDepthBase;
  AddressFilter textureOffset;
  AddressFilter hostBlendBase;
  bool hostBlendImmediate;
  // The hash selects the program and the base only narrows that choice. A base given without a
  // hash selects nothing.
  AddressFilter vshHash, vshBase;
  bool vshAfterStandUp;
  bool combiner, inlineArray, skyState, splashVsh, immediateLine;
  bool largeDraws;
  // The smallest vertex count that is listed, already corrected by ReadFilters, so it is at least
  // 2 once the switches are read.
  uint64_t largeDrawFloor;
};

// What has been printed so far, kept apart from the filters so that a test can clear it without
// reading the switches again. Each row owns one counter or flag and raises it only after its
// filters have passed, so rejected draws use up no samples.
struct Samples {
  uint32_t targetTraces, targetAfter, targetCaptures;
  uint32_t textureOffset, inlineArray, largeDraws, vshState, vshProgramState;
  bool combinerDone, skyStateDone;
};

Filters g_filters{};
bool g_filtersRead = false;
Samples g_samples{};

// Reads the switch as base 16 and masks it here, once, because Matches masks only the draw's side
// of the comparison. An unmasked filter value with high bits would never match.
AddressFilter Address(const char* name) {
  if (!nv2a_SwitchSet(name)) return {false, 0};
  return {true, static_cast<uint32_t>(nv2a_SwitchNumber(name, 0, 16)) & kAddressMask};
}

// A hexadecimal switch compared in full (program hashes).
AddressFilter Word(const char* name) {
  if (!nv2a_SwitchSet(name)) return {false, 0};
  // No mask here: a hash uses all 32 bits, and cutting it to 27 would let different programs
  // match. For the same reason callers compare it with == and not through Matches.
  return {true, static_cast<uint32_t>(nv2a_SwitchNumber(name, 0, 16))};
}

// Passes when the filter is unset, so optional filters can be chained with && and each one only
// narrows the choice. The filter's value must already be masked, as Address leaves it.
bool Matches(const AddressFilter& filter, uint32_t value) {
  return !filter.set || filter.value == (value & kAddressMask);
}

// Fills g_filters on the first call and hands back the same object afterwards, so a change to the
// environment later in the run has no effect on these fields.
const Filters& ReadFilters() {
  if (g_filtersRead) return g_filters;
  g_filtersRead = true;
  Filters& f = g_filters;
  f.arrayWindow = nv2a_SwitchSet("KESTRION_TRACE_ARRAY_WINDOW");
  f.arrayWindowCount = nv2a_SwitchNumber("KESTRION_TRACE_ARRAY_WINDOW", 0);
  f.arrayDrawMin = nv2a_SwitchNumber("KESTRION_TRACE_ARRAY_DRAW_MIN", 0);
  f.arraySurfaceWindow = nv2a_SwitchSet("KESTRION_TRACE_ARRAY_SURFACE_WINDOW");
  f.arraySurfaceCount = nv2a_SwitchNumber("KESTRION_TRACE_ARRAY_SURFACE_WINDOW", 0);
  f.arrayTarget = Address("KESTRION_TRACE_ARRAY_TARGET");
  f.immediateWindow = nv2a_SwitchSet("KESTRION_TRACE_IMMEDIATE_WINDOW");
  f.immediateWindowCount = nv2a_SwitchNumber("KESTRION_TRACE_IMMEDIATE_WINDOW", 0);
  f.drawMin = nv2a_SwitchNumber("KESTRION_TRACE_DRAW_MIN", 0);
  f.drawTarget = Address("KESTRION_TRACE_DRAW_TARGET");
  f.drawSource = Address("KESTRION_TRACE_DRAW_SOURCE");
  f.sourcePrefix = nv2a_EnvSwitch("KESTRION_CAPTURE_DRAW_SOURCE_PREFIX");
  f.targetAfterPrefix = nv2a_EnvSwitch("KESTRION_CAPTURE_DRAW_TARGET_AFTER_PREFIX");
  f.captureTarget = Address("KESTRION_CAPTURE_DRAW_TARGET");
  f.captureDrawMin = nv2a_SwitchNumber("KESTRION_CAPTURE_DRAW_MIN", 0);
  // Defaults to 1, so naming just the target captures a single draw.
  f.captureDrawCount = nv2a_SwitchNumber("KESTRION_CAPTURE_DRAW_COUNT", 1);
  f.hostDepthBase = Address("KESTRION_TRACE_HOST_DEPTH_BASE");
  f.textureOffset = Address("KESTRION_TRACE_TEXTURE_OFFSET");
  f.hostBlendBase = Address("KESTRION_TRACE_HOST_BLEND_BASE");
  f.hostBlendImmediate = nv2a_SwitchSet("KESTRION_TRACE_HOST_BLEND_IMMEDIATE");
  f.vshHash = Word("KESTRION_TRACE_VSH_STATE_HASH");
  f.vshBase = Address("KESTRION_TRACE_VSH_STATE_BASE");
  f.vshAfterStandUp = nv2a_SwitchSet("KESTRION_TRACE_VSH_STATE_AFTER_STANDUP");
  f.combiner = nv2a_SwitchSet("KESTRION_TRACE_COMBINER");
  f.inlineArray = nv2a_SwitchSet("KESTRION_TRACE_INLINE_ARRAY");
  f.skyState = nv2a_SwitchSet("KESTRION_TRACE_SKY_STATE");
  f.splashVsh = nv2a_SwitchSet("KESTRION_TRACE_SPLASH_VSH");
  f.immediateLine = nv2a_SwitchSet("KESTRION_TRACE_IMMEDIATE");
  f.largeDraws = nv2a_SwitchSet("KESTRION_TRACE_ARRAY_VERTICES");
  // A plain on value such as 1 would list nearly each draw, so values 0 and 1 become 100, while 2
  // and above are taken as the floor itself.
  const uint64_t floor = nv2a_SwitchNumber("KESTRION_TRACE_ARRAY_VERTICES", 0);
  f.largeDrawFloor = floor < 2 ? kLargeDrawDefault : floor;
  // Switches that only narrow or extend a row (the target of the array window, the first draws,
  // the source prefix, the program base and the stand-up condition) are left out, since they print
  // nothing by themselves.
  f.any = f.arrayWindow || f.arraySurfaceWindow || f.immediateWindow || f.drawTarget.set ||
          f.drawSource.set || f.targetAfterPrefix != nullptr || f.captureTarget.set ||
          f.hostDepthBase.set || f.textureOffset.set || f.hostBlendBase.set ||
          f.hostBlendImmediate || f.vshHash.set || f.combiner || f.inlineArray || f.skyState ||
          f.splashVsh || f.immediateLine || f.largeDraws;
  return f;
}

// The number the draw under way receives.
uint32_t DrawNumber() {
  // Holds only while the draw is not yet counted. Both the before and the after rows use it, so
  // raising counters.draws ahead of nv2a_TraceFilterRowsAfter would shift its numbers by one.
  return nv2a_Pgraph.counters.draws + 1;
}

}  // namespace

// Tells whether a draw lies in the half-open window [first, first + count) and gives its place in
// it. With first 100 and count 2, draws 100 and 101 pass as relative 0 and 1. With first 0 and
// count 3, draws 1 to 3 pass. relative may be null and is left untouched on a miss.
bool nv2a_DrawInWindow(uint32_t draw, uint64_t first, uint64_t count, uint32_t* relative) {
  // The window begins at the first draw (draw 1) when no later first draw is given.
  const uint64_t start = first < 1 ? 1 : first;
  // The lower bound is tested first because the subtraction is unsigned and would wrap for an
  // earlier draw. Comparing the distance with count also avoids computing first + count, which
  // could overflow for a very large count.
  if (draw < start || draw - start >= count) return false;
  if (relative != nullptr) *relative = static_cast<uint32_t>(draw - start);
  return true;
}

namespace {

// Returns the surface bound as color target, or null when the index is negative or past the table.
// The pointer leads into nv2a_Surfaces and is not the caller's to free; callers must handle null.
const PgraphSurface* BoundColor() {
  const int32_t bound = nv2a_Surfaces.boundColor;
  if (bound < 0 || bound >= static_cast<int32_t>(kColorSurfaceCount)) return nullptr;
  return &nv2a_Surfaces.color[bound];
}

uint32_t VertexArrayAddress(const PgraphState& g, uint32_t i) {
  const PgraphDmaBinding& dma = g.vertexArrays[i].dmaSelect != 0 ? g.vertexDmaB : g.vertexDmaA;
  // The sum wraps at 27 bits: offset 0x07FFFFF0 with base 0x20 gives 0x00000010.
  return (g.vertexArrays[i].offset + dma.base) & kAddressMask;
}

void PrintCombinerStages(const PgraphState& g, uint32_t stages) {
  // The fixed bound of 8 keeps the index inside the combiner registers even if a caller asks for
  // more stages.
  for (uint32_t i = 0; i < stages && i < 8; ++i) {
    std::fprintf(stderr, "  stage%u color=%08X/%08X alpha=%08X/%08X factor=%08X/%08X\n", i,
                 g.combinerColorInputs[i], g.combinerColorOutputs[i], g.combinerAlphaInputs[i],
                 g.combinerAlphaOutputs[i], g.combinerFactor0[i], g.combinerFactor1[i]);
  }
}

void PrintCombinerWords(const PgraphState& g) {
  std::fprintf(stderr,
               "  comb control=%08X texmodes=%08X final=%08X/%08X color0=%08X/%08X "
               "alpha0=%08X/%08X\n",
               g.combinerControl, g.textureShaderProgram, g.finalCombinerInputs[0],
               g.finalCombinerInputs[1], g.combinerColorInputs[0], g.combinerColorOutputs[0],
               g.combinerAlphaInputs[0], g.combinerAlphaOutputs[0]);
}

// The vertex arrays with a size, or all sixteen.
void PrintArrays(const PgraphState& g, bool all = false) {
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t format = g.vertexArrays[i].format;
    // Bits 4 to 7 of the format hold the component count, and zero means the array is not in use.
    // A format ending in 0x32 has three components; one ending in 0x02 is skipped unless all are
    // wanted.
    if (!all && ((format >> 4) & 0xF) == 0) continue;
    std::fprintf(stderr, "  array%u off=%08X fmt=%08X\n", i, VertexArrayAddress(g, i), format);
  }
}

void PrintTextureStage(const PgraphState& g, uint32_t k) {
  const PgraphTextureStage& s = g.stages[k];
  std::fprintf(stderr, "  tex%u addr=%08X fmt=%08X rect=%08X ctl0=%08X ctl1=%08X\n", k,
               nv2a_StageTextureAddress(g, k), s.format, s.imageRect, s.control0, s.control1);
}

void PrintConstants(const float (*constants)[4], uint32_t count) {
  for (uint32_t c = 0; c < count; ++c) {
    const float* v = constants[c];
    std::fprintf(stderr, "  c%02u=(%.6g, %.6g, %.6g, %.6g)\n", c, v[0], v[1], v[2], v[3]);
  }
}

// Raw words of the first vertices the draw located (at most 16 words of each).
void PrintRawVertices(const char* tag, const Nv2aDrawTrace& t, uint32_t limit) {
  const uint8_t* data = static_cast<const uint8_t*>(t.guestData);
  if (data == nullptr || t.guestStride < 4) return;
  // A stride of 44 bytes shows 11 words, and one of 80 shows 16 of its 20. Bytes past the last
  // whole word are not shown.
  const uint32_t words = t.guestStride / 4 < kListedRawWords ? t.guestStride / 4 : kListedRawWords;
  for (uint32_t i = 0; i < t.guestVertices && i < limit; ++i) {
    std::fprintf(stderr, "  [%s %u] raw=", tag, i);
    for (uint32_t w = 0; w < words; ++w) {
      uint32_t word;
      // Steps by the full stride, not by the words shown, so shortened vertices still start in the
      // right place. The copy through memcpy keeps the read valid when the data or stride is not
      // aligned to four bytes.
      std::memcpy(&word, data + size_t{i} * t.guestStride + size_t{w} * 4, 4);
      std::fprintf(stderr, "%s%08X", w == 0 ? "" : " ", word);
    }
    std::fputc('\n', stderr);
  }
}

// Lists the program from its start slot up to and including the instruction that carries the end
// bit, or to the last of the 136 slots if none does. Then it lists the constants.
void PrintProgramAndConstants(const PgraphState& g) {
  std::fprintf(stderr, "  font shader microcode:\n");
  for (uint32_t slot = g.programStart; slot < 136; ++slot) {
    const uint32_t* w = g.program[slot];
    std::fprintf(stderr, "    [%03u] %08X %08X %08X %08X\n", slot, w[0], w[1], w[2], w[3]);
    if ((w[3] & 1) != 0) break;  // the last-instruction bit
  }
  for (uint32_t c = 0; c < 192; ++c) {
    const float* v = g.constants[c];
    // Constants that are zero in all four parts are left out to keep the list short, so a number
    // missing from the output means zero.
    if (v[0] == 0.0f && v[1] == 0.0f && v[2] == 0.0f && v[3] == 0.0f) continue;
    std::fprintf(stderr, "    c%u=(%.6g, %.6g, %.6g, %.6g)\n", c, v[0], v[1], v[2], v[3]);
  }
}

// ---- array rows ----

void ArrayWindow(const Filters& f, const PgraphState& g, const Nv2aDrawTrace& t) {
  if (!f.arrayWindow && !f.arraySurfaceWindow) return;
  // Without KESTRION_TRACE_ARRAY_TARGET this passes for each target.
  if (!Matches(f.arrayTarget, nv2a_ColorTargetAddress())) return;
  const uint32_t draw = DrawNumber();
  uint32_t relative = 0;
  // When both windows are set a draw must lie in both, and the relative number printed is then the
  // one from the surface window below.
  if (f.arrayWindow && !nv2a_DrawInWindow(draw, f.arrayDrawMin, f.arrayWindowCount, &relative)) {
    return;
  }
  if (f.arraySurfaceWindow) {
    const PgraphSurface* surface = BoundColor();
    // A surface stamped with a later draw count than the present one is rejected, as the unsigned
    // subtraction below would wrap to a huge distance.
    if (surface == nullptr || g.counters.draws < surface->createdDraw) return;
    // Counts from the draws finished when the surface was created. For createdDraw 500 and a
    // window of 4, draws 501 to 504 are traced with relative 0 to 3.
    const uint32_t since = g.counters.draws - surface->createdDraw;
    if (since >= f.arraySurfaceCount) return;
    relative = since;
  }
  std::fprintf(
      stderr,
      "[PGRAPH-ARRAY-WINDOW] draw=%u relative=%u mode=%u prim=%d start=%u count=%u "
      "depth=%d/%d/%u/host%d stencil=%d/%u/%02X/%02X blend=%d/%04X/%04X/%04X "
      "cull=%d/%04X/%04X mask=%08X base=%08X stride=%u vsh=%08X/%08X "
      "array0=%08X/%08X array3=%08X/%08X array4=%08X/%08X comb=%08X/%08X/%08X "
      "tex0=%08X/%08X/%08X tex1=%08X/%08X\n",
      draw, relative, g.primitiveMode, static_cast<int>(t.hostPrimitive), t.first, t.guestVertices,
      static_cast<int>(g.depthTestEnable), static_cast<int>(g.depthWriteEnable), g.depthFunction,
      static_cast<int>(t.depthEnable), static_cast<int>(g.stencilTestEnable), g.stencilFunction,
      g.stencilReference, g.stencilWriteMask, static_cast<int>(g.blendEnable), g.blendSourceFactor,
      g.blendDestinationFactor, g.blendEquation, static_cast<int>(g.cullEnable), g.cullFace,
      g.frontFace, g.colorWriteMask, t.base, t.guestStride, g.programHash, t.vertexShader,
      VertexArrayAddress(g, 0), g.vertexArrays[0].format, VertexArrayAddress(g, 3),
      g.vertexArrays[3].format, VertexArrayAddress(g, 4), g.vertexArrays[4].format,
      g.combinerControl, g.combinerColorInputs[0], g.finalCombinerInputs[0],
      nv2a_StageTextureAddress(g, 0), g.stages[0].format, g.stages[0].control0,
      nv2a_StageTextureAddress(g, 1), g.stages[1].format);
}

void HostDepthBase(const Filters& f, const PgraphState& g, const Nv2aDrawTrace& t) {
  // The set test is needed besides Matches, which would accept each base when the switch is
  // absent.
  if (!f.hostDepthBase.set || GameplayReachedFlag == 0 || !Matches(f.hostDepthBase, t.base)) {
    return;
  }
  const PgraphSurface* surface = BoundColor();
  // The shadow quad whose strip the depth restore waits for: four quad vertices, depth off,
  // stencil on, blending zero / source alpha.
  const bool shadowQuad = g.primitiveMode == kQuads && t.guestVertices == 4 &&
                          g.depthTestEnable == 0 && g.stencilTestEnable != 0 &&
                          g.blendEnable != 0 && g.blendSourceFactor == kBlendZero &&
                          g.blendDestinationFactor == kBlendSourceAlpha;
  std::fprintf(stderr,
               "[PGRAPH-HOST-DEPTH-BASE] draw=%u base=%08X guest=%d host=%d write=%d func=%u "
               "shadow=%d restore-window=%d surface=%08X/%08X\n",
               DrawNumber(), t.base, static_cast<int>(g.depthTestEnable),
               static_cast<int>(t.depthEnable), static_cast<int>(g.depthWriteEnable),
               g.depthFunction, shadowQuad ? 1 : 0, nv2a_ShadowRestoreOpen() ? 1 : 0,
               surface != nullptr ? surface->offset : 0,
               (g.zetaOffset + g.zetaDma.base) & kAddressMask);
}

void TextureOffset(const Filters& f, const PgraphState& g, const Nv2aDrawTrace& t) {
  if (!f.textureOffset.set || g_samples.textureOffset >= kTextureOffsetCap) return;
  // Compares the offset register of stage 0 as the guest wrote it, whereas the draw source filter
  // uses the result of nv2a_StageTextureAddress. The line below prints the same offset, so a value
  // can be copied from it into the switch.
  if ((g.stages[0].offset & kAddressMask) != f.textureOffset.value) return;
  const uint32_t sample = g_samples.textureOffset++;
  const PgraphTextureStage& s = g.stages[0];
  std::fprintf(stderr,
               "[PGRAPH-TEXTURE-TARGET] sample=%u draw=%u offset=%08X fmt=%08X ctl0=%08X "
               "ctl1=%08X rect=%08X target=%08X base=%08X stride=%u start=%u count=%u "
               "vsh=%08X\n",
               sample, DrawNumber(), s.offset, s.format, s.control0, s.control1, s.imageRect,
               nv2a_ColorTargetAddress(), t.base, t.guestStride, t.first, t.guestVertices,
               g.programHash);
  // The font draw is recognised only by its first vertex and count. It gets the full listing even
  // after the first nine samples, but still within the cap of 256.
  const bool font = t.first == kFontDrawFirst && t.guestVertices == kFontDrawCount;
  if (sample < kTextureOffsetDetailed || font) {
    PrintArrays(g);
    PrintRawVertices("texture", t, kListedRawVertices);
  }
  if (font) PrintProgramAndConstants(g);
}

void Combiner(const Filters& f, const PgraphState& g, const Nv2aDrawTrace& t) {
  // One sample per run, and the flag is raised only on a sky draw, so earlier draws of other kinds
  // do not use it up.
  if (!f.combiner || g_samples.combinerDone || !nv2a_IsSkyDraw(t.guestVertices)) return;
  g_samples.combinerDone = true;
  std::fprintf(stderr,
               "[PGRAPH-COMB] control=%08X texmodes=%08X other=%08X dot=%08X final=%08X/%08X "
               "fc=%08X/%08X alpha=%d\n",
               g.combinerControl, g.textureShaderProgram, g.otherStageInput, g.dotMapping,
               g.finalCombinerInputs[0], g.finalCombinerInputs[1], g.finalCombinerConstants[0],
               g.finalCombinerConstants[1], static_cast<int>(g.alphaTestEnable));
  PrintCombinerStages(g, 4);
}

void InlineArray(const Filters& f, const PgraphState& g, const Nv2aDrawTrace& t) {
  // Only draws whose vertices came inline are listed; a zero inlineData means the draw read them
  // from arrays.
  if (!f.inlineArray || g.inlineData == 0 || g_samples.inlineArray >= kInlineArrayCap) return;
  ++g_samples.inlineArray;
  std::fprintf(stderr,
               "[PGRAPH-INLINE-ARRAY] draw=%u mode=%u words=%u stride=%u count=%u submitted=%u "
               "prims=%u vsh=%08X\n",
               DrawNumber(), g.primitiveMode, g.inlineWordCount, g.inlineArrayStride,
               t.guestVertices, t.hostVertexCount, t.primitiveCount, t.vertexShader);
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t format = g.vertexArrays[i].format;
    // The low four bits of the format are the type and the next four the count, so a format ending
    // in 0x32 prints type=2 count=3. Attributes with no components take no room in the inline
    // vertex and are skipped.
    const uint32_t components = (format >> 4) & 0xF;
    if (components == 0) continue;
    std::fprintf(stderr, "  attr%u fmt=%08X type=%u count=%u off=%u dxgi=%u\n", i, format,
                 format & 0xF, components, g.inlineLayout[i], nv2a_AttributeFormat(format));
  }
}

void SkyState(const Filters& f, const PgraphState& g, const Nv2aDrawTrace& t) {
  // Has its own flag, so this row and the combiner row can both report the same sky draw when both
  // switches are set.
  if (!f.skyState || g_samples.skyStateDone || !nv2a_IsSkyDraw(t.guestVertices)) return;
  g_samples.skyStateDone = true;
  std::fprintf(
      stderr,
      "[PGRAPH-SKY-STATE] draw=%u target=%08X depth=%d/%d/%u/host%d cull=%d/%04X "
      "blend=%d/%04X/%04X alpha=%d/%u/%02X fog=%d/%08X mask=%08X vsh=%08X base=%08X "
      "stride=%u tex0=%08X/%08X/%d tex1=%08X/%08X/%d tex2=%08X/%08X/%d comb=%08X\n",
      DrawNumber(), nv2a_ColorTargetAddress(), static_cast<int>(g.depthTestEnable),
      static_cast<int>(g.depthWriteEnable), g.depthFunction, static_cast<int>(t.depthEnable),
      static_cast<int>(g.cullEnable), g.cullFace, static_cast<int>(g.blendEnable),
      g.blendSourceFactor, g.blendDestinationFactor, static_cast<int>(g.alphaTestEnable),
      g.alphaFunction, g.alphaReference, static_cast<int>(g.fogEnable), g.fogColor,
      g.colorWriteMask, g.programHash, t.base, t.guestStride, nv2a_StageTextureAddress(g, 0),
      g.stages[0].format, static_cast<int>(g.stages[0].enabled), nv2a_StageTextureAddress(g, 1),
      g.stages[1].format, static_cast<int>(g.stages[1].enabled), nv2a_StageTextureAddress(g, 2),
      g.stages[2].format, static_cast<int>(g.stages[2].enabled), g.combinerControl);
}

void SplashVsh(const Filters& f, const PgraphState& g, const Nv2aDrawTrace& t) {
  // Compares the finished count, so draws 1 to 8 are the ones listed. This depends on the draw
  // number alone and needs no sample counter.
  if (!f.splashVsh || g.counters.draws >= kSplashDraws) return;
  std::fprintf(stderr,
               "[PGRAPH-SPLASH-VSH] next=%u mode=%08X start=%u base=%08X stride=%u fvf=%08X\n",
               DrawNumber(), g.transformMode, t.first, t.base, t.guestStride, t.vertexShader);
}

void LargeDraws(const Filters& f, const PgraphState& g, const Nv2aDrawTrace& t) {
  // The floor is inclusive: with a floor of 100 a draw of exactly 100 vertices is listed.
  if (!f.largeDraws || t.guestVertices < f.largeDrawFloor ||
      g_samples.largeDraws >= kLargeDrawCap) {
    return;
  }
  ++g_samples.largeDraws;
  std::fprintf(stderr,
               "  [large] draw=%u count=%u start=%u base=%08X stride=%u mode=%u vsh=%08X "
               "target=%08X\n",
               DrawNumber(), t.guestVertices, t.first, t.base, t.guestStride, g.primitiveMode,
               g.programHash, nv2a_ColorTargetAddress());
  PrintRawVertices("large", t, kListedRawVertices);
}

// The program (and base) the vertex-state switches name, after the stand-up when asked; the draw
// table's row and the program update's trace select the same draws.
bool VshSelected(const Filters& f, uint32_t programHash, uint32_t base) {
  // The hash must be set and equal in all 32 bits. The base goes through Matches, so leaving it
  // unset accepts the program with any base.
  if (!f.vshHash.set || programHash != f.vshHash.value || !Matches(f.vshBase, base)) return false;
  return !f.vshAfterStandUp || StandUpFlag != 0;
}

void VshState(const Filters& f, const PgraphState& g, const Nv2aDrawTrace& t) {
  // The cap is tested before the selection and counted apart from vshProgramState, so each of the
  // two traces can give its 16 samples.
  if (g_samples.vshState >= kVshStateCap || !VshSelected(f, g.programHash, t.base)) return;
  const uint32_t sample = g_samples.vshState++;
  std::fprintf(stderr,
               "[PGRAPH-VSH-STATE] sample=%u draw=%u hash=%08X base=%08X stride=%u count=%u "
               "target=%08X comb=%08X tex0=%08X\n",
               sample, DrawNumber(), g.programHash, t.base, t.guestStride, t.guestVertices,
               nv2a_ColorTargetAddress(), g.combinerControl, nv2a_StageTextureAddress(g, 0));
  PrintConstants(g.constants, kVshStateConstants);
}

// ---- immediate rows ----

void ImmediateWindow(const Filters& f, const PgraphState& g, const Nv2aDrawTrace& t) {
  uint32_t relative = 0;
  if (!f.immediateWindow ||
      !nv2a_DrawInWindow(DrawNumber(), f.drawMin, f.immediateWindowCount, &relative)) {
    return;
  }
  std::fprintf(stderr,
               "[PGRAPH-IMM-WINDOW] draw=%u relative=%u mode=%u prim=%d verts=%u target=%08X "
               "depth=%d/%d/%u stencil=%d/%u/%02X blend=%d/%04X/%04X cull=%d/%04X mask=%08X "
               "vsh=%08X comb=%08X/%08X tex0=%08X/%08X\n",
               DrawNumber(), relative, g.primitiveMode, static_cast<int>(t.hostPrimitive),
               t.guestVertices, nv2a_ColorTargetAddress(), static_cast<int>(g.depthTestEnable),
               static_cast<int>(g.depthWriteEnable), g.depthFunction,
               static_cast<int>(g.stencilTestEnable), g.stencilFunction, g.stencilReference,
               static_cast<int>(g.blendEnable), g.blendSourceFactor, g.blendDestinationFactor,
               static_cast<int>(g.cullEnable), g.cullFace, g.colorWriteMask, t.vertexShader,
               g.combinerControl, g.combinerColorInputs[0], nv2a_StageTextureAddress(g, 0),
               g.stages[0].format);
}

// The target/source filter of the immediate target trace and the after-draw capture.
bool TargetFiltersPass(const Filters& f, const PgraphState& g) {
  return DrawNumber() >= f.drawMin && Matches(f.drawTarget, nv2a_ColorTargetAddress()) &&
         Matches(f.drawSource, nv2a_StageTextureAddress(g, 0));
}

void ImmediateTarget(const Filters& f, const PgraphState& g, const Nv2aDrawTrace& t) {
  // At least one of the two addresses must be given; drawMin alone does not start this trace.
  if ((!f.drawTarget.set && !f.drawSource.set) || g_samples.targetTraces >= kTargetTraceCap ||
      !TargetFiltersPass(f, g)) {
    return;
  }
  const uint32_t sample = g_samples.targetTraces++;
  const PgraphSurface* target = BoundColor();
  // The bound surface may be null here. The row still prints, with a host size of 0x0, because the
  // guest address and the vertices are useful without it.
  const uint32_t address = nv2a_ColorTargetAddress();
  std::fprintf(stderr,
               "[PGRAPH-IMM-TARGET] draw=%u target=%08X host=%ux%u clip=%08X/%08X verts=%u "
               "stride=%u\n",
               DrawNumber(), address, target != nullptr ? target->physicalWidth : 0,
               target != nullptr ? target->physicalHeight : 0, g.surfaceClipHorizontal,
               g.surfaceClipVertical, t.guestVertices, t.guestStride);
  PrintCombinerWords(g);
  for (uint32_t k = 0; k < kListedTargetTextures; ++k) {
    if (g.stages[k].enabled != 0) PrintTextureStage(g, k);
  }
  const uint32_t* packed = static_cast<const uint32_t*>(t.guestData);
  const uint32_t words = t.guestStride / 4;
  // The listing reads word 10 as the color, so a vertex needs at least 11 words, which is a stride
  // of 44 bytes. Shorter layouts are not listed.
  if (packed != nullptr && words >= 11) {
    for (uint32_t i = 0; i < t.guestVertices && i < kListedTargetVertices; ++i) {
      const uint32_t* v = packed + size_t{i} * words;
      // The words are float bit patterns, so they are reinterpreted with bit_cast; a normal
      // conversion would print the integer value of the bits.
      std::fprintf(stderr, "  v%u pos=(%.1f, %.1f) uv=(%.3f, %.3f) color=%08X\n", i,
                   std::bit_cast<float>(v[0]), std::bit_cast<float>(v[1]), std::bit_cast<float>(v[2]), std::bit_cast<float>(v[3]),
                   v[10]);
    }
  }
  const uint32_t source = nv2a_StageTextureAddress(g, 0);
  // The texture can be captured only if its address belongs to a known color surface, that is, if
  // an earlier pass rendered it. This runs before the draw, so the picture shows what the draw is
  // about to sample.
  const PgraphSurface* surface = nv2a_FindColorSurface(source);
  char path[kCapturePathLength];
  if (f.sourcePrefix != nullptr && surface != nullptr &&
      nv2a_FormatCapturePath(path, sizeof path, "draw source", "%s-%u-source-%08X.bmp",
                             f.sourcePrefix, sample, source)) {
    nv2a_CaptureTextureBmp(surface->texture, path);
  }
}

void ImmediateTargetAfter(const Filters& f, const PgraphState& g) {
  // Unlike the trace before the draw, this needs no address: with the prefix alone it captures the
  // first 16 immediate draws from drawMin on.
  if (f.targetAfterPrefix == nullptr || g_samples.targetAfter >= kTargetAfterCap ||
      !TargetFiltersPass(f, g)) {
    return;
  }
  const PgraphSurface* target = BoundColor();
  // Returns before the counter is raised, so a draw without a bound target uses up no sample. The
  // before trace counts such draws, so equal sample numbers in the two sets of files need not mean
  // the same draw.
  if (target == nullptr) return;
  const uint32_t sample = g_samples.targetAfter++;
  char path[kCapturePathLength];
  if (nv2a_FormatCapturePath(path, sizeof path, "draw target", "%s-%u-target-%08X.bmp",
                             f.targetAfterPrefix, sample, nv2a_ColorTargetAddress())) {
    nv2a_CaptureTextureBmp(target->texture, path);
  }
}

}  // namespace

// Measures the bounding box of the vertices and asks for at least nine tenths of the target in
// both directions. Words 0 and 1 of each vertex are read as x and y floats in target pixels. For a
// 640x480 target the box must span 576 by 432.
bool nv2a_VerticesCoverTarget(const Nv2aDrawTrace& t, uint32_t width, uint32_t height) {
  const uint32_t* packed = static_cast<const uint32_t*>(t.guestData);
  const uint32_t words = t.guestStride / 4;
  // Without data, vertices, a size or room for x and y there is nothing to measure, and the answer
  // is no. The zero sizes matter because any box would reach nine tenths of nothing.
  if (packed == nullptr || words < 2 || t.guestVertices == 0 || width == 0 || height == 0) {
    return false;
  }
  // Starting from opposite infinities makes the first vertex set all four limits.
  float minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
  for (uint32_t i = 0; i < t.guestVertices; ++i) {
    const float x = std::bit_cast<float>(packed[size_t{i} * words]);
    const float y = std::bit_cast<float>(packed[size_t{i} * words + 1]);
    // One infinite coordinate would stretch the box to cover each target, and a NaN would slip
    // through the comparisons below unnoticed, so either one rejects the whole draw.
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    minX = x < minX ? x : minX;
    maxX = x > maxX ? x : maxX;
    minY = y < minY ? y : minY;
    maxY = y > maxY ? y : maxY;
  }
  // Widening to double before subtracting keeps two large floats of opposite sign from overflowing
  // to infinity.
  return double{maxX} - minX >= kCoverFraction * width &&
         double{maxY} - minY >= kCoverFraction * height;
}

namespace {

// Shows the target right after an immediate draw that fills nearly all of it, such as a
// full-screen pass. It runs from the after hook because the draw's own result must already be in
// the surface.
void CaptureFullTarget(const Filters& f, const PgraphState& g, const Nv2aDrawTrace& t) {
  if (!f.captureTarget.set || g_samples.targetCaptures >= f.captureDrawCount) return;
  const uint32_t address = nv2a_ColorTargetAddress();
  const PgraphSurface* target = BoundColor();
  // The null test comes before the size test, which reads the surface's physical size.
  if (address != f.captureTarget.value || target == nullptr || DrawNumber() < f.captureDrawMin ||
      !nv2a_VerticesCoverTarget(t, target->physicalWidth, target->physicalHeight)) {
    return;
  }
  // Counted before the copy is tried, so a failed copy still uses up one of the captureDrawCount
  // captures.
  const uint32_t ordinal = g_samples.targetCaptures++;
  std::fprintf(stderr, "[PGRAPH-DRAW-TARGET-CAPTURE] ordinal=%u draw=%u target=%08X source=%08X\n",
               ordinal, DrawNumber(), address, nv2a_StageTextureAddress(g, 0));
  std::fflush(stderr);
  // Shown on screen through the capturing present; a failed copy skips both.
  nv2a_ShowSurfaceThroughBackBuffer(*target, nullptr);
}

void ImmediateLine(const Filters& f, const PgraphState& g, const Nv2aDrawTrace& t) {
  // This row has no cap and no other filter: with the switch set it prints one line for each
  // immediate draw.
  if (!f.immediateLine) return;
  const PgraphTextureStage& s = g.stages[0];
  std::fprintf(stderr,
               "[PGRAPH-IMM] mode=%u verts=%u color=%08X zeta=%08X surface_fmt=%08X pitch=%08X "
               "tex0=%08X fmt=%08X ctl1=%08X rect=%08X\n",
               g.primitiveMode, t.guestVertices, g.colorOffset, g.zetaOffset, g.surfaceFormat,
               g.surfacePitch, s.offset, s.format, s.control1, s.imageRect);
}

// The host's blend state as the draw leaves it bound.
bool HostBlendTraced(const Filters& f, const Nv2aDrawTrace& t) {
  // Array draws are chosen by vertex base. The set test comes first because an unset filter would
  // match all of them.
  if (t.kind == Nv2aDrawKind::kArray)
    return f.hostBlendBase.set && Matches(f.hostBlendBase, t.base);
  // Immediate draws have no base to choose by, so they are limited to an active gameplay draw
  // trace whose capture target matches.
  return f.hostBlendImmediate && nv2a_SwitchSet("KESTRION_TRACE_GAMEPLAY_DRAWS") &&
         nv2a_GameplayDraws.active && nv2a_GameplayCaptureTargetMatches();
}

}  // namespace

// Called before a draw is issued and counted, with the draw's trace record. Rows are independent,
// so one draw may print several of them, in the order written here.
void nv2a_TraceFilterRowsBefore(const Nv2aDrawTrace& t) {
  const Filters& f = ReadFilters();
  if (!f.any) return;
  const PgraphState& g = nv2a_Pgraph;
  if (t.kind == Nv2aDrawKind::kArray) {
    ArrayWindow(f, g, t);
    HostDepthBase(f, g, t);
    TextureOffset(f, g, t);
    Combiner(f, g, t);
    InlineArray(f, g, t);
    SkyState(f, g, t);
    SplashVsh(f, g, t);
    LargeDraws(f, g, t);
    VshState(f, g, t);
  } else {
    ImmediateLine(f, g, t);
    ImmediateWindow(f, g, t);
    ImmediateTarget(f, g, t);
  }
  // One flush after the rows sends out their text before the host blend trace starts, so that the
  // rows come first in the output.
  std::fflush(stderr);
  if (HostBlendTraced(f, t)) d3d8_TraceHostBlend(nv2a_DrawKindName(t.kind));
}

void nv2a_TraceFilterRowsAfter(const Nv2aDrawTrace& t) {
  const Filters& f = ReadFilters();
  // Array draws have no rows after the draw, so they leave here.
  if (!f.any || t.kind != Nv2aDrawKind::kImmediate) return;
  const PgraphState& g = nv2a_Pgraph;
  ImmediateTargetAfter(f, g);
  CaptureFullTarget(f, g, t);
}

// Serves the program update, where no draw record exists yet, so the base and the constants come
// from the caller. constants must hold at least 192 rows of four floats, since all of them are
// printed, and they are used in place of those in the device state.
void nv2a_TraceVertexProgramState(uint32_t base, const float (*constants)[4]) {
  const Filters& f = ReadFilters();
  const PgraphState& g = nv2a_Pgraph;
  // f.any need not be tested, because VshSelected rejects each program while no hash is set.
  if (g_samples.vshProgramState >= kVshProgramStateCap || !VshSelected(f, g.programHash, base)) {
    return;
  }
  std::fprintf(stderr,
               "[PGRAPH-VSH-PROGRAM-STATE] sample=%u draw=%u hash=%08X target=%08X comb=%08X "
               "stage=%08X final=%08X/%08X\n",
               g_samples.vshProgramState++, DrawNumber(), g.programHash, nv2a_ColorTargetAddress(),
               g.combinerControl, g.textureShaderProgram, g.finalCombinerInputs[0],
               g.finalCombinerInputs[1]);
  PrintConstants(constants, kProgramConstants);
  // All sixteen arrays are listed here, unused ones included, to give the complete state for the
  // chosen program.
  PrintArrays(g, true);
  PrintCombinerStages(g, kCombinerStages);
  for (uint32_t k = 0; k < 4; ++k) PrintTextureStage(g, k);
  std::fprintf(stderr, "  final inputs=%08X/%08X constants=%08X/%08X\n",
               g.finalCombinerInputs[0], g.finalCombinerInputs[1], g.finalCombinerConstants[0],
               g.finalCombinerConstants[1]);
  std::fflush(stderr);
}

void nv2a_ResetFilterRowsForTest() {
  // Clears the counters and done flags only. The filters stay as first read, so a test cannot
  // switch to other settings through this call.
  g_samples = Samples{};
}
