// The 3D class (0x97): the handler's general rules, the state methods as rows of one table and
// their diagnostics. The methods that start work (draws, clears, flips) are routed to their own
// files; immediate vertices are emitted by immediate.cpp.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

namespace {

// What a row does with its parameter.
enum class Op : uint8_t {
  kIgnore,         // accepted, no effect
  kStore,          // the raw word
  kBool,           // parameter nonzero
  kByte,           // p & 0xFF
  kCompare,        // 0x200-0x207 become (p & 7) + 1; others leave the field alone
  kDma,            // DMA object at the parameter: instance and base & 0x7FFFFFF
  kColorOffset,    // (p + colour DMA base) & 0x7FFFFFF
  kZetaOffset,     // (p + zeta DMA base) & 0x7FFFFFF
  kControl0,       // the word and its bit 0
  kFogColor,       // bytes 0 and 2 exchanged
  kClipFill,       // window clip entry i and every entry after it
  kDepthEnable,    // bool with the enable ring
  kBlendEquation,  // raw with trace and capture
  kClipRange,      // raw with the z-clip trace
  kCullFace,       // 0x404, 0x405, 0x408 only
  kFrontFace,      // 0x900, 0x901 only
  kStencilOp,      // translated to the host's operation
  kProgram,        // transform program word
  kConstant,       // transform constant component
  kPosition,       // attribute 0 component; component 3 emits
  kTexCoord9,      // attribute 9 x or y
  // Bits 0 to 30 are the offset and bit 31 selects the DMA object.
  kArrayOffset,
  kArrayFormat,
  kAttr2F,         // 0x1880
  kAttr2S,         // 0x1900
  kAttr4UB,        // 0x1940
  kAttr4S,         // 0x1980
  kAttr4F,         // 0x1A00
  // The stored word, with its bit 30 also kept as the stage's enabled field.
  kStageControl0,
  kStageFilter,
  kStageMovie,     // stored stage word of the movie trace (offset, format, control 1, rect)
  kColorKey,
  kZControl,
  // Declined from 136 upwards.
  kProgramCursor,
  // Declined from 136 upwards; a different start also clears programUnchanged.
  kProgramStart,
  // Declined from 192 upwards, and recorded in the constant ring when accepted.
  kConstantCursor,
  kSurfaceMethod,  // stored with the surface-method trace (format, pitch)
  kWork,           // draws, clears and flips
};

// Row flags.
constexpr uint8_t kCombiner = 1;    // sets the combiner-written flag
// These three pick the environment switch and the tag TraceDma uses; they have no effect on what
// is stored.
constexpr uint8_t kTexDma = 2;      // DMA trace families
constexpr uint8_t kVertexDma = 4;
constexpr uint8_t kSurfaceDma = 8;

// One row covers the methods first, first + step and so on up to and including last. The n-th of
// them writes the field that lies n * fieldWords words after the named one, so rows spanning
// several methods depend on the order of members in PgraphState.
struct StateRow {
  uint16_t first;
  uint16_t last;
  uint16_t step;        // bytes between the methods of the row
  uint16_t fieldWords;  // words between the fields the row's methods write
  Op op;
  uint8_t flags;
  uint32_t field;  // byte offset into PgraphState (unused by some ops)
};

#define KV_FIELD(name) static_cast<uint32_t>(offsetof(PgraphState, name))

// Moves a stage row from a member of one stage to the same member of the next, which holds as long
// as the structure is a whole number of 32-bit words.
constexpr uint16_t kStageWords = sizeof(PgraphTextureStage) / 4;

// Every method the class accepts; anything else is declined.
constexpr StateRow kRows[] = {
    {0x100, 0x100, 4, 1, Op::kIgnore, 0, 0},
    {0x110, 0x110, 4, 1, Op::kIgnore, 0, 0},
    {0x120, 0x130, 4, 1, Op::kWork, 0, 0},
    {0x180, 0x180, 4, 1, Op::kIgnore, 0, 0},
    {0x184, 0x188, 4, 2, Op::kDma, kTexDma, KV_FIELD(textureDmaA)},
    {0x194, 0x198, 4, 2, Op::kDma, kSurfaceDma, KV_FIELD(colorDma)},
    {0x19C, 0x1A0, 4, 2, Op::kDma, kVertexDma, KV_FIELD(vertexDmaA)},
    {0x1E0, 0x1E0, 4, 1, Op::kIgnore, 0, 0},
    {0x200, 0x204, 4, 1, Op::kStore, 0, KV_FIELD(surfaceClipHorizontal)},
    {0x208, 0x20C, 4, 1, Op::kSurfaceMethod, 0, KV_FIELD(surfaceFormat)},
    {0x210, 0x210, 4, 1, Op::kColorOffset, 0, KV_FIELD(colorOffset)},
    {0x214, 0x214, 4, 1, Op::kZetaOffset, 0, KV_FIELD(zetaOffset)},
    {0x260, 0x27C, 4, 1, Op::kStore, kCombiner, KV_FIELD(combinerAlphaInputs)},
    {0x288, 0x28C, 4, 1, Op::kStore, kCombiner, KV_FIELD(finalCombinerInputs)},
    {0x290, 0x290, 4, 1, Op::kControl0, 0, KV_FIELD(controlWord0)},
    {0x294, 0x294, 4, 1, Op::kStore, 0, KV_FIELD(word294)},
    {0x29C, 0x29C, 4, 1, Op::kStore, 0, KV_FIELD(word29C)},
    {0x2A0, 0x2A0, 4, 1, Op::kStore, 0, KV_FIELD(word2A0)},
    {0x2A4, 0x2A4, 4, 1, Op::kBool, 0, KV_FIELD(fogEnable)},
    {0x2A8, 0x2A8, 4, 1, Op::kFogColor, 0, KV_FIELD(fogColor)},
    {0x2B4, 0x2B4, 4, 1, Op::kStore, 0, KV_FIELD(windowClipType)},
    {0x2C0, 0x2DC, 4, 1, Op::kClipFill, 0, KV_FIELD(windowClipHorizontal)},
    {0x2E0, 0x2FC, 4, 1, Op::kClipFill, 0, KV_FIELD(windowClipVertical)},
    {0x300, 0x300, 4, 1, Op::kBool, 0, KV_FIELD(alphaTestEnable)},
    {0x304, 0x304, 4, 1, Op::kBool, 0, KV_FIELD(blendEnable)},
    {0x308, 0x308, 4, 1, Op::kBool, 0, KV_FIELD(cullEnable)},
    {0x30C, 0x30C, 4, 1, Op::kDepthEnable, 0, KV_FIELD(depthTestEnable)},
    {0x310, 0x310, 4, 1, Op::kStore, 0, KV_FIELD(word310)},
    {0x314, 0x314, 4, 1, Op::kStore, 0, KV_FIELD(word314)},
    {0x318, 0x318, 4, 1, Op::kStore, 0, KV_FIELD(pointParameterEnable)},
    {0x31C, 0x31C, 4, 1, Op::kStore, 0, KV_FIELD(pointSmooth)},
    {0x320, 0x320, 4, 1, Op::kStore, 0, KV_FIELD(lineSmooth)},
    {0x32C, 0x32C, 4, 1, Op::kBool, 0, KV_FIELD(stencilTestEnable)},
    {0x330, 0x330, 4, 1, Op::kStore, 0, KV_FIELD(polygonOffsetPoint)},
    {0x334, 0x334, 4, 1, Op::kStore, 0, KV_FIELD(polygonOffsetLine)},
    {0x338, 0x338, 4, 1, Op::kStore, 0, KV_FIELD(polygonOffsetFill)},
    {0x33C, 0x33C, 4, 1, Op::kCompare, 0, KV_FIELD(alphaFunction)},
    {0x340, 0x340, 4, 1, Op::kByte, 0, KV_FIELD(alphaReference)},
    {0x344, 0x344, 4, 1, Op::kStore, 0, KV_FIELD(blendSourceFactor)},
    {0x348, 0x348, 4, 1, Op::kStore, 0, KV_FIELD(blendDestinationFactor)},
    {0x350, 0x350, 4, 1, Op::kBlendEquation, 0, KV_FIELD(blendEquation)},
    {0x354, 0x354, 4, 1, Op::kCompare, 0, KV_FIELD(depthFunction)},
    {0x358, 0x358, 4, 1, Op::kStore, 0, KV_FIELD(colorWriteMask)},
    {0x35C, 0x35C, 4, 1, Op::kBool, 0, KV_FIELD(depthWriteEnable)},
    {0x360, 0x360, 4, 1, Op::kByte, 0, KV_FIELD(stencilWriteMask)},
    {0x364, 0x364, 4, 1, Op::kCompare, 0, KV_FIELD(stencilFunction)},
    {0x368, 0x368, 4, 1, Op::kByte, 0, KV_FIELD(stencilReference)},
    {0x36C, 0x36C, 4, 1, Op::kByte, 0, KV_FIELD(stencilFunctionMask)},
    {0x370, 0x370, 4, 1, Op::kStencilOp, 0, KV_FIELD(stencilOpFail)},
    {0x374, 0x374, 4, 1, Op::kStencilOp, 0, KV_FIELD(stencilOpDepthFail)},
    {0x378, 0x378, 4, 1, Op::kStencilOp, 0, KV_FIELD(stencilOpPass)},
    {0x37C, 0x37C, 4, 1, Op::kIgnore, 0, 0},
    {0x384, 0x384, 4, 1, Op::kStore, 0, KV_FIELD(polygonOffsetScale)},
    {0x388, 0x388, 4, 1, Op::kStore, 0, KV_FIELD(polygonOffsetBias)},
    {0x38C, 0x38C, 4, 1, Op::kStore, 0, KV_FIELD(frontPolygonMode)},
    {0x390, 0x390, 4, 1, Op::kStore, 0, KV_FIELD(backPolygonMode)},
    {0x394, 0x394, 4, 1, Op::kClipRange, 0, KV_FIELD(clipMin)},
    {0x398, 0x398, 4, 1, Op::kClipRange, 0, KV_FIELD(clipMax)},
    {0x39C, 0x39C, 4, 1, Op::kCullFace, 0, KV_FIELD(cullFace)},
    {0x3A0, 0x3A0, 4, 1, Op::kFrontFace, 0, KV_FIELD(frontFace)},
    {0x43C, 0x43C, 4, 1, Op::kStore, 0, KV_FIELD(pointSize)},
    {0x9FC, 0x9FC, 4, 1, Op::kStore, 0, KV_FIELD(word9FC)},
    {0xA20, 0xA2C, 4, 1, Op::kStore, 0, KV_FIELD(viewportOffset)},
    {0xA30, 0xA4C, 4, 1, Op::kStore, 0, KV_FIELD(pointParameters)},
    {0xA60, 0xA7C, 4, 1, Op::kStore, kCombiner, KV_FIELD(combinerFactor0)},
    {0xA80, 0xA9C, 4, 1, Op::kStore, kCombiner, KV_FIELD(combinerFactor1)},
    {0xAA0, 0xABC, 4, 1, Op::kStore, kCombiner, KV_FIELD(combinerAlphaOutputs)},
    {0xAC0, 0xADC, 4, 1, Op::kStore, kCombiner, KV_FIELD(combinerColorInputs)},
    {0xAE0, 0xAEC, 4, 1, Op::kColorKey, 0, KV_FIELD(colorKey)},
    {0xAF0, 0xAFC, 4, 1, Op::kStore, 0, KV_FIELD(viewportScale)},
    {0xB00, 0xB7C, 4, 1, Op::kProgram, 0, 0},
    {0xB80, 0xBFC, 4, 1, Op::kConstant, 0, 0},
    {0xE00, 0xFFC, 4, 1, Op::kIgnore, 0, 0},
    {0x1518, 0x1524, 4, 1, Op::kPosition, 0, 0},
    {0x1590, 0x1594, 4, 1, Op::kTexCoord9, 0, 0},
    {0x1680, 0x171C, 4, 1, Op::kIgnore, 0, 0},
    {0x1720, 0x175C, 4, 1, Op::kArrayOffset, 0, 0},
    {0x1760, 0x179C, 4, 1, Op::kArrayFormat, 0, 0},
    {0x17FC, 0x17FC, 4, 1, Op::kWork, 0, 0},
    {0x1800, 0x1800, 4, 1, Op::kWork, 0, 0},
    {0x1808, 0x1808, 4, 1, Op::kWork, 0, 0},
    {0x1810, 0x1810, 4, 1, Op::kWork, 0, 0},
    {0x1818, 0x1818, 4, 1, Op::kWork, 0, 0},
    {0x181C, 0x1824, 4, 1, Op::kStore, 0, KV_FIELD(eyeVector)},
    {0x1880, 0x18FC, 4, 1, Op::kAttr2F, 0, 0},
    {0x1900, 0x193C, 4, 1, Op::kAttr2S, 0, 0},
    {0x1940, 0x197C, 4, 1, Op::kAttr4UB, 0, 0},
    {0x1980, 0x19FC, 4, 1, Op::kAttr4S, 0, 0},
    {0x1A00, 0x1AFC, 4, 1, Op::kAttr4F, 0, 0},
    {0x1B00, 0x1BC0, 0x40, kStageWords, Op::kStageMovie, 0, KV_FIELD(stages[0].offset)},
    {0x1B04, 0x1BC4, 0x40, kStageWords, Op::kStageMovie, 0, KV_FIELD(stages[0].format)},
    {0x1B08, 0x1BC8, 0x40, kStageWords, Op::kStore, 0, KV_FIELD(stages[0].address)},
    {0x1B0C, 0x1BCC, 0x40, kStageWords, Op::kStageControl0, 0, KV_FIELD(stages[0].control0)},
    {0x1B10, 0x1BD0, 0x40, kStageWords, Op::kStageMovie, 0, KV_FIELD(stages[0].control1)},
    {0x1B14, 0x1BD4, 0x40, kStageWords, Op::kStageFilter, 0, KV_FIELD(stages[0].filter)},
    {0x1B18, 0x1BD8, 0x40, kStageWords, Op::kIgnore, 0, 0},
    {0x1B1C, 0x1BDC, 0x40, kStageWords, Op::kStageMovie, 0, KV_FIELD(stages[0].imageRect)},
    {0x1B20, 0x1BE0, 0x40, kStageWords, Op::kIgnore, 0, 0},
    {0x1B24, 0x1BE4, 0x40, kStageWords, Op::kStore, 0, KV_FIELD(stages[0].word1B24)},
    {0x1B28, 0x1B3C, 4, 1, Op::kIgnore, 0, 0},
    {0x1B68, 0x1B7C, 4, 1, Op::kIgnore, 0, 0},
    {0x1BA8, 0x1BBC, 4, 1, Op::kIgnore, 0, 0},
    {0x1BE8, 0x1BFC, 4, 1, Op::kIgnore, 0, 0},
    {0x1D60, 0x1E9C, 4, 1, Op::kIgnore, 0, 0},  // the rows below take precedence
    {0x1D78, 0x1D78, 4, 1, Op::kZControl, 0, KV_FIELD(zMinMaxControl)},
    {0x1D8C, 0x1D9C, 4, 1, Op::kWork, 0, 0},
    {0x1E20, 0x1E24, 4, 1, Op::kStore, kCombiner, KV_FIELD(finalCombinerConstants)},
    {0x1E40, 0x1E5C, 4, 1, Op::kStore, kCombiner, KV_FIELD(combinerColorOutputs)},
    {0x1E60, 0x1E60, 4, 1, Op::kStore, kCombiner, KV_FIELD(combinerControl)},
    {0x1E70, 0x1E70, 4, 1, Op::kStore, kCombiner, KV_FIELD(textureShaderProgram)},
    {0x1E74, 0x1E74, 4, 1, Op::kStore, kCombiner, KV_FIELD(dotMapping)},
    {0x1E78, 0x1E78, 4, 1, Op::kStore, kCombiner, KV_FIELD(otherStageInput)},
    {0x1E94, 0x1E94, 4, 1, Op::kStore, 0, KV_FIELD(transformMode)},
    {0x1E9C, 0x1E9C, 4, 1, Op::kProgramCursor, 0, 0},
    {0x1EA0, 0x1EA0, 4, 1, Op::kProgramStart, 0, 0},
    {0x1EA4, 0x1EA4, 4, 1, Op::kConstantCursor, 0, 0},
};
#undef KV_FIELD

constexpr uint32_t kMethodSlots = 0x2000 / 4;
constexpr uint8_t kNoRow = 0xFF;
// Keeps every row number below the marker for an empty slot, so a row can never be mistaken for a
// missing one.
static_assert(sizeof kRows / sizeof kRows[0] < kNoRow);

// Method slot -> row; later rows take precedence over the broad ignored ranges.
struct RowIndex {
  uint8_t row[kMethodSlots];
  constexpr RowIndex() : row{} {
    for (uint8_t& r : row) r = kNoRow;
    for (uint32_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i) {
      // Rows are entered in table order and overwrite earlier ones: slot 0x1D78 first gets the
      // ignored range 0x1D60-0x1E9C and then the kZControl row. Moving the broad range below the
      // specific rows would silence them.
      for (uint32_t m = kRows[i].first; m <= kRows[i].last; m += kRows[i].step) {
        row[m / 4] = static_cast<uint8_t>(i);
      }
    }
  }
};
// Built at compile time, so a lookup is valid even before any dynamic initialisation has run.
constexpr RowIndex kIndex{};

// Steps are powers of two, so a row's index is a shift, not a division, on every method.
constexpr bool StepsArePowersOfTwo() {
  for (const StateRow& row : kRows) {
    if (!std::has_single_bit(uint32_t{row.step})) return false;
  }
  return true;
}
static_assert(StepsArePowersOfTwo());

uint32_t RowIndexOf(const StateRow& row, uint32_t method) {
  // Needs a method that belongs to the row. For 0x1B80 in the row starting at 0x1B00 with step
  // 0x40, 0x80 >> 6 gives stage 2.
  return (method - row.first) >> std::countr_zero(uint32_t{row.step});
}

// The row's offset counts bytes while the advance counts words, so the base is added before the
// cast and the index after it. The DMA rows advance two words per method: 0x188 lands one binding,
// an instance and a base, after textureDmaA.
uint32_t* Field(PgraphState& g, const StateRow& row, uint32_t method) {
  const uint32_t index = RowIndexOf(row, method);
  return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(&g) + row.field) +
         index * row.fieldWords;
}

float AsFloat(uint32_t bits) {
  // Copies the bits instead of converting the number, which leaves NaN patterns and negative zero
  // intact and avoids an aliasing violation.
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

float SignedHalf(uint32_t bits) {
  // The low 16 bits are taken as a signed number and are not normalised: 0xFFFF becomes -1.0 and
  // 0x7FFF becomes 32767.0.
  return static_cast<float>(static_cast<int16_t>(bits & 0xFFFF));
}

// ---- Diagnostics ----

struct TraceState {
  uint32_t surfaceLines = 0;  // shared by the surface DMA and surface method lines
  uint32_t colorKeyLines = 0;
  uint32_t colorKeyModeLines = 0;
  uint32_t filterLines = 0;
  int32_t filterAfter = -2;  // -2: not read; -1: off
  // Draw number from which filter lines are printed; 0 unless a switch sets it.
  uint64_t filterFrom = 0;
  bool blendCaptureDone = false;
  int32_t anyOn = -1;  // -1: not read; whether any switch of the traces below is set
};
TraceState g_trace;

bool On(const char* name) {
  return nv2a_EnvSwitch(name) != nullptr;
}

// Every switch a trace of the state methods reads: with none set, the common path tests one
// cached flag per method and no switch.
constexpr const char* kTraceSwitches[] = {
    "KESTRION_TRACE_TEXTURE_DMA",        "KESTRION_TRACE_VERTEX_DMA",
    "KESTRION_TRACE_SURFACE_DMA",        "KESTRION_TRACE_SURFACE_METHODS",
    "KESTRION_TRACE_VERTEX_ARRAY_METHODS", "KESTRION_TRACE_DEPTH_METHODS",
    "KESTRION_TRACE_BLEND_EQUATION",     "KESTRION_CAPTURE_BLEND_EQUATION_PATH",
    "KESTRION_TRACE_COLOR_KEY",          "KESTRION_TRACE_TEXTURE_FILTERS",
    "KESTRION_TRACE_VSH_CONSTANTS",      "KESTRION_TRACE_SPLASH_VSH",
    "KESTRION_TRACE_MOVIE_PGRAPH",
};

// Reads all switches once and keeps a single answer, so setting a switch later has no effect on
// this flag until g_trace is reset. It decides only whether tracing is considered; each trace
// still tests its own switch.
bool ReadTraceSwitches() {
  g_trace.anyOn = 0;
  for (const char* name : kTraceSwitches) {
    if (On(name)) g_trace.anyOn = 1;
  }
  return g_trace.anyOn == 1;
}

inline bool Traces() {
  // The unread state is negative, so the switches are read on the first call and each later call
  // costs at most two comparisons.
  return g_trace.anyOn > 0 || (g_trace.anyOn < 0 && ReadTraceSwitches());
}

void TraceDma(const StateRow& row, uint32_t method, uint32_t instance, const Nv2aDmaObject& dma) {
  if (!Traces()) return;
  const char* tag = nullptr;
  if ((row.flags & kTexDma) != 0 && On("KESTRION_TRACE_TEXTURE_DMA")) {
    tag = "[PGRAPH-TEXTURE-DMA]";
  } else if ((row.flags & kVertexDma) != 0 && On("KESTRION_TRACE_VERTEX_DMA")) {
    tag = "[PGRAPH-VERTEX-DMA]";
  } else if ((row.flags & kSurfaceDma) != 0 && On("KESTRION_TRACE_SURFACE_DMA") &&
             nv2a_SurfaceTraceGateOpen() && g_trace.surfaceLines < 1024) {
    // Counted only when the line will really be printed, since the budget is shared with the
    // surface method lines.
    ++g_trace.surfaceLines;
    tag = "[PGRAPH-SURFACE-DMA]";
  }
  if (tag == nullptr) return;
  std::fprintf(stderr, "%s method=%04X instance=%08X class=%u target=%u base=%08X limit=%08X\n",
               tag, method, instance, dma.objectClass, dma.target,
               static_cast<uint32_t>(dma.base), dma.limit);
}

// A true result has already spent one of the 1024 shared lines, so a caller must print after it
// and must not call it twice for one line.
bool SurfaceMethodTraceOn() {
  if (!On("KESTRION_TRACE_SURFACE_METHODS") || !nv2a_SurfaceTraceGateOpen()) return false;
  if (g_trace.surfaceLines >= 1024) return false;
  ++g_trace.surfaceLines;
  return true;
}

uint32_t BoundOffset() {
  const PgraphSurface* bound = nv2a_ColorAt(nv2a_Surfaces.boundColor);
  return bound != nullptr ? bound->offset : 0;
}

void TraceSurfaceMethod(const char* name, uint32_t before, uint32_t after) {
  if (!Traces()) return;
  if (!SurfaceMethodTraceOn()) return;
  const PgraphState& g = nv2a_Pgraph;
  std::fprintf(stderr,
               "[PGRAPH-SURFACE-METHOD] draw=%u %s %08X -> %08X color=%08X bound=%08X\n",
               g.counters.draws, name, before, after, g.colorOffset, BoundOffset());
}

// Takes the old offset as an argument but reads the new one from the state, so it has to be called
// after the store.
void TraceColorOffset(uint32_t before) {
  if (!Traces()) return;
  if (!SurfaceMethodTraceOn()) return;
  const PgraphState& g = nv2a_Pgraph;
  const PgraphSurface* bound = nv2a_ColorAt(nv2a_Surfaces.boundColor);
  std::fprintf(stderr,
               "[PGRAPH-SURFACE-METHOD] draw=%u COLOR %08X -> %08X fmt=%08X pitch=%08X "
               "bound=%08X/%u/%d\n",
               g.counters.draws, before, g.colorOffset, g.surfaceFormat, g.surfacePitch,
               bound != nullptr ? bound->offset : 0, bound != nullptr ? bound->pitch : 0,
               bound != nullptr ? bound->format : -1);
}

// Set by nv2a_KelvinMethod before a row is applied; the array traces read it instead of having it
// passed through each handler.
uint32_t g_subchannel = 0;  // of the method being handled, for the traces

void TraceArray(uint32_t index, uint32_t value, uint32_t raw, bool format) {
  if (!Traces()) return;
  if (!On("KESTRION_TRACE_VERTEX_ARRAY_METHODS")) return;
  const uint32_t draw = nv2a_Pgraph.counters.draws;
  // The first 100000 draws are left out of this trace.
  if (draw < 100000) return;
  const int sub = static_cast<int>(g_subchannel);
  if (format) {
    // The format word is split into bits 0-3, bits 4-7 and the rest: 0x1832 prints type 2, size 3
    // and stride 24.
    std::fprintf(stderr,
                 "[PGRAPH-ARRAY-METHOD] draw=%u sub=%d FORMAT[%u]=%08X type=%u size=%u "
                 "stride=%u\n",
                 draw, sub, index, value, value & 0xF, (value >> 4) & 0xF, value >> 8);
  } else {
    std::fprintf(stderr, "[PGRAPH-ARRAY-METHOD] draw=%u sub=%d OFFSET[%u]=%08X raw=%08X\n", draw,
                 sub, index, value, raw);
  }
}

void TraceZClip(const char* name, uint32_t value) {
  if (!Traces()) return;
  if (!nv2a_DepthTraceActive()) return;
  std::fprintf(stderr, "[PGRAPH-ZCLIP-METHOD] draw=%u %s=%08X (%g)\n",
               nv2a_Pgraph.counters.draws, name, value, static_cast<double>(AsFloat(value)));
}

void BlendEquationDiagnostics(uint32_t value) {
  if (!Traces()) return;
  const PgraphState& g = nv2a_Pgraph;
  if (On("KESTRION_TRACE_BLEND_EQUATION")) {
    std::fprintf(stderr, "[PGRAPH-BLEND-EQUATION] draw=%u value=%08X\n", g.counters.draws, value);
  }
  const char* path = nv2a_EnvSwitch("KESTRION_CAPTURE_BLEND_EQUATION_PATH");
  // A capture needs a path, this one equation value and more than 10000 draws so far.
  if (path == nullptr || path[0] == '\0' || value != 0x800B || g.counters.draws <= 10000) return;
  if (g_trace.blendCaptureDone) return;
  const char* gate = nv2a_EnvSwitch("KESTRION_CAPTURE_BLEND_EQUATION_GATE_FILE");
  if (gate != nullptr && gate[0] != '\0') {
    const DWORD attributes = GetFileAttributesA(gate);
    // Returns without marking the capture as done, so a later matching write looks for the file
    // again. Once the file exists the capture is queued a single time.
    if (attributes == INVALID_FILE_ATTRIBUTES) return;  // a missing gate file suppresses it
    g_trace.blendCaptureDone = true;
    d3d8_QueueNonPresentingCapture(path);
    return;
  }
  // Without a gate file the done flag is not set here, so each further matching write arms the
  // capture again.
  d3d8_ArmFlipCapture(path);
}

void TraceColorKey(uint32_t stage, uint32_t color) {
  if (!Traces()) return;
  if (!On("KESTRION_TRACE_COLOR_KEY") || g_trace.colorKeyLines >= 64) return;
  ++g_trace.colorKeyLines;
  std::fprintf(stderr, "[PGRAPH-COLORKEY] draw=%u stage=%u color=%08X\n",
               nv2a_Pgraph.counters.draws, stage, color);
}

void TraceColorKeyMode(uint32_t stage, uint32_t control0) {
  if (!Traces()) return;
  // A stage whose two mode bits are zero prints nothing and uses none of the separate budget of
  // 128 lines.
  if ((control0 & 3) == 0) return;
  if (!On("KESTRION_TRACE_COLOR_KEY") || g_trace.colorKeyModeLines >= 128) return;
  ++g_trace.colorKeyModeLines;
  std::fprintf(stderr, "[PGRAPH-COLORKEY] draw=%u stage=%d mode=%u control0=%08X color=%08X\n",
               nv2a_Pgraph.counters.draws, static_cast<int>(stage), control0 & 3, control0,
               nv2a_Pgraph.colorKey[stage]);
}

void TraceFilter(uint32_t stage) {
  if (!Traces()) return;
  // Both filter switches are read on the first call that gets this far and kept from then on.
  if (g_trace.filterAfter == -2) {
    g_trace.filterAfter = On("KESTRION_TRACE_TEXTURE_FILTERS") ? 0 : -1;
    const char* after = nv2a_EnvSwitch("KESTRION_TRACE_TEXTURE_FILTERS_AFTER_DRAW");
    // Base 0 accepts decimal as well as 0x-prefixed numbers; text without a number gives 0 and so
    // traces from the first draw.
    if (after != nullptr) g_trace.filterFrom = std::strtoull(after, nullptr, 0);
  }
  if (g_trace.filterAfter < 0 || g_trace.filterLines >= 256) return;
  const PgraphState& g = nv2a_Pgraph;
  if (g.counters.draws < g_trace.filterFrom) return;
  ++g_trace.filterLines;
  const PgraphTextureStage& s = g.stages[stage];
  // The low 13 bits are a signed number. When bit 12 is set, 0x2000 is subtracted: 0x1FFF becomes
  // 8191 - 8192 = -1 and 0x1000 becomes -4096.
  int32_t bias = static_cast<int32_t>(s.filter & 0x1FFF);
  if ((bias & 0x1000) != 0) bias -= 0x2000;
  std::fprintf(stderr,
               "[PGRAPH-TEXFILTER] draw=%llu stage=%d raw=%08X min=%u mag=%u bias=%d off=%08X "
               "fmt=%08X ctl0=%08X addr=%08X rect=%08X\n",
               static_cast<unsigned long long>(g.counters.draws), static_cast<int>(stage),
               s.filter, (s.filter >> 16) & 0x3F, (s.filter >> 24) & 0xF, bias, s.offset,
               s.format, s.control0, s.address, s.imageRect);
}

// The argument is the word's position within PgraphTextureStage, so the cases must follow the
// order of its members. A null result tells StageWord to leave the movie trace alone.
const char* StageWordName(uint32_t word) {
  switch (word) {
    case 0:
      return "offset";
    case 1:
      return "format";
    case 3:
      return "control0";
    case 4:
      return "control1";
    case 6:
      return "image_rect";
    default:
      return nullptr;
  }
}

bool ConstantTraced(uint32_t index) {
  if (!Traces()) return false;
  // Constants 16 to 42 are traced for the whole run, while the second switch covers constants 0 to
  // 3 during the first eight draws.
  if (On("KESTRION_TRACE_VSH_CONSTANTS") && index >= 16 && index <= 42) return true;
  return On("KESTRION_TRACE_SPLASH_VSH") && index <= 3 && nv2a_Pgraph.counters.draws < 8;
}

void TraceConstantLoad(uint32_t cursor) {
  if (!Traces()) return;
  const bool any = On("KESTRION_TRACE_VSH_CONSTANTS") ||
                   (On("KESTRION_TRACE_SPLASH_VSH") && nv2a_Pgraph.counters.draws < 8);
  if (!any) return;
  std::fprintf(stderr, "[PGRAPH-VSH-C] draw=%u load=%u\n", nv2a_Pgraph.counters.draws, cursor);
}

// ---- Method groups ----

void StoreDma(PgraphState& g, const StateRow& row, uint32_t method, uint32_t parameter) {
  const Nv2aState* state = nv2a_GetState();
  // Starts out zeroed, so without a device state the instance is still stored while its base
  // becomes 0.
  Nv2aDmaObject dma{};
  if (state != nullptr) dma = nv2a_ReadDmaObject(state, parameter);
  // The row's field is the first word of an instance and base pair, which is why the DMA rows use
  // a fieldWords of 2.
  auto* binding = reinterpret_cast<PgraphDmaBinding*>(Field(g, row, method));
  binding->instance = parameter;
  // The base is resolved now and kept within 27 bits. Offsets that were computed from an earlier
  // base are not recomputed here.
  binding->base = static_cast<uint32_t>(dma.base) & 0x7FFFFFF;
  TraceDma(row, method, parameter, dma);
}

void RecordConstantWrite(PgraphState& g, uint32_t method, uint32_t value, uint32_t before,
                         uint32_t after, uint32_t component, uint32_t load) {
  // The ring holds the last 64 writes and overwrites the oldest; the unreduced sequence number
  // stored in each entry shows the order after it has gone round.
  PgraphConstantWrite& w = g.constantRing[g.constantSequence % 64];
  w = PgraphConstantWrite{g.constantSequence, g.counters.draws, method, value, before, after,
                          component, load};
  ++g.constantSequence;
}

// The cursor selects the instruction and method bits 2 and 3 select one of its four words, so
// 0xB00 and 0xB10 both write word 0. Writing word 3 completes the instruction and advances the
// cursor.
bool ProgramWord(PgraphState& g, uint32_t method, uint32_t parameter) {
  // After the last instruction the cursor stands at 136, and further words are declined until it
  // is loaded again.
  if (g.programCursor >= 136) return false;
  const uint32_t word = (method >> 2) & 3;
  uint32_t& slot = g.program[g.programCursor][word];
  // The flag is cleared only when a word really differs, so uploading an identical program again
  // leaves it as it was.
  if (slot != parameter) g.programUnchanged = 0;
  slot = parameter;
  if (word == 3) ++g.programCursor;
  return true;
}

bool ConstantComponent(PgraphState& g, uint32_t method, uint32_t parameter) {
  const uint32_t component = (method >> 2) & 3;
  const uint32_t before = g.constantCursor;
  // Writing the fourth component moves on to the next constant; writing the others stays on the
  // same one. A cursor already past the end does not move.
  const uint32_t after = before < 192 && component == 3 ? before + 1 : before;
  // Recorded ahead of the range test, so the ring also shows writes that are then declined.
  RecordConstantWrite(g, method, parameter, before, after, component, 0);
  if (before >= 192) return false;
  float& value = g.constants[before][component];
  // Compares bits, not numbers: 0.0 and -0.0 count as a change, while rewriting the same NaN does
  // not, which a float comparison would get wrong both ways.
  if (std::memcmp(&value, &parameter, 4) != 0) g.constantChanged[before] = 1;
  std::memcpy(&value, &parameter, 4);
  if (ConstantTraced(before)) {
    std::fprintf(stderr, "[PGRAPH-VSH-C] draw=%u c%u.%c=%08X (%.9g) method=%04X\n",
                 g.counters.draws, before, "xyzw"[component], parameter,
                 static_cast<double>(AsFloat(parameter)), method);
  }
  g.constantCursor = after;
  return true;
}

void SetAttribute(PgraphState& g, uint32_t slot, uint32_t component, float value) {
  g.immediate[slot][component] = value;
}

// Texture-coordinate base after a write to an attribute slot by the non-byte forms.
void NoteTexCoordSlot(PgraphState& g, uint32_t slot) {
  if (slot >= 4 && slot <= 7) g.textureCoordinateBase = 4;
  if (slot >= 9 && slot <= 12) g.textureCoordinateBase = 9;
}

void Attribute2F(PgraphState& g, uint32_t method, uint32_t parameter) {
  // Two methods per slot: 0x188C gives index 3, which is slot 1, component 1.
  const uint32_t index = (method - 0x1880) / 4;
  const uint32_t slot = index >> 1;
  SetAttribute(g, slot, index & 1, AsFloat(parameter));
  // Both halves of the pair reset z to 0 and w to 1, so values left by an earlier four-component
  // write do not survive.
  SetAttribute(g, slot, 2, 0.0f);
  SetAttribute(g, slot, 3, 1.0f);
  NoteTexCoordSlot(g, slot);
  // The y of slot 0 completes a position, so x and the other attributes must be written before it
  // to be part of the vertex.
  if (slot == 0 && (index & 1) == 1) nv2a_EmitImmediateVertex();
}

void Attribute2S(PgraphState& g, uint32_t method, uint32_t parameter) {
  const uint32_t slot = (method - 0x1900) / 4;
  // Both components arrive in one word, x in the low half and y in the high half, so a write to
  // slot 0 emits at once.
  SetAttribute(g, slot, 0, SignedHalf(parameter));
  SetAttribute(g, slot, 1, SignedHalf(parameter >> 16));
  SetAttribute(g, slot, 2, 0.0f);
  SetAttribute(g, slot, 3, 1.0f);
  NoteTexCoordSlot(g, slot);
  if (slot == 0) nv2a_EmitImmediateVertex();
}

void Attribute4UB(PgraphState& g, uint32_t method, uint32_t parameter) {
  const uint32_t slot = (method - 0x1940) / 4;
  // The raw word is kept beside the floats because the emitted vertex carries slot 3 in packed
  // form.
  g.immediatePacked[slot] = parameter;
  // The lowest byte becomes component 0, scaled so that 255 gives 1.0. This form neither emits a
  // vertex, even for slot 0, nor changes the texture coordinate base.
  for (uint32_t c = 0; c < 4; ++c) {
    SetAttribute(g, slot, c, static_cast<float>((parameter >> (8 * c)) & 0xFF) / 255.0f);
  }
}

void Attribute4S(PgraphState& g, uint32_t method, uint32_t parameter) {
  // Each slot takes two words of two components: 0x198C gives index 3, which is slot 1 and its
  // second half, components 2 and 3.
  const uint32_t index = (method - 0x1980) / 4;
  const uint32_t slot = index >> 1;
  const uint32_t half = index & 1;
  SetAttribute(g, slot, 2 * half, SignedHalf(parameter));
  SetAttribute(g, slot, 2 * half + 1, SignedHalf(parameter >> 16));
  NoteTexCoordSlot(g, slot);
  // The second word of slot 0 holds z and w and therefore ends the vertex.
  if (slot == 0 && half == 1) nv2a_EmitImmediateVertex();
}

void Attribute4F(PgraphState& g, uint32_t method, uint32_t parameter) {
  // Four methods per slot: 0x1A1C gives index 7, which is slot 1, component 3. Writing component 3
  // of slot 0 emits the vertex.
  const uint32_t index = (method - 0x1A00) / 4;
  const uint32_t slot = index >> 2;
  SetAttribute(g, slot, index & 3, AsFloat(parameter));
  NoteTexCoordSlot(g, slot);
  if (slot == 0 && (index & 3) == 3) nv2a_EmitImmediateVertex();
}

void StageWord(PgraphState& g, const StateRow& row, uint32_t method, uint32_t parameter) {
  const uint32_t stage = RowIndexOf(row, method);
  uint32_t* field = Field(g, row, method);
  *field = parameter;
  // The stage rows name a member of stages[0], so this is the member's position within a stage and
  // is the same for all four stages.
  const uint32_t word = (row.field - static_cast<uint32_t>(offsetof(PgraphState, stages))) / 4;
  if (row.op == Op::kStageControl0) {
    // Kept apart from the word so that code such as nv2a_MirrorImmediateQuad can test the stage
    // without decoding it.
    g.stages[stage].enabled = (parameter >> 30) & 1;
    TraceColorKeyMode(stage, parameter);
  } else if (row.op == Op::kStageFilter) {
    TraceFilter(stage);
  }
  if (!Traces()) return;
  if (const char* name = StageWordName(word)) nv2a_TraceMovieMethod(name, stage, parameter);
}

// Some of these methods merely store a value that a later one uses: the clear values and rectangle
// must be written before 0x1D94, because the clear works from the state as it is at that moment.
// Each method of the kWork rows has a case here.
void Work(uint32_t method, uint32_t parameter) {
  PgraphState& g = nv2a_Pgraph;
  switch (method) {
    case 0x120:
      g.flip120 = parameter;
      break;
    case 0x124:
      g.flip124 = parameter;
      break;
    case 0x128:
      g.flip128 = parameter;
      break;
    case 0x12C:
      nv2a_KelvinFlipIncrement();
      break;
    case 0x130:
      nv2a_KelvinFlipStall();
      break;
    case 0x17FC:
      nv2a_KelvinBeginEnd(parameter);
      break;
    case 0x1800:
      nv2a_KelvinIndices16(parameter);
      break;
    case 0x1808:
      nv2a_KelvinIndex32(parameter);
      break;
    case 0x1810:
      nv2a_KelvinDrawArrays(parameter);
      break;
    case 0x1818:
      nv2a_KelvinInlineArray(parameter);
      break;
    case 0x1D8C:
      g.zetaClearValue = parameter;
      break;
    case 0x1D90:
      g.clearColor = parameter;
      break;
    case 0x1D94:
      nv2a_KelvinClear(parameter);
      break;
    case 0x1D98:
      g.clearRectHorizontal = parameter;
      break;
    case 0x1D9C:
      g.clearRectVertical = parameter;
      break;
    default:
      break;
  }
}

// One accepted method; false declines it.
bool Apply(PgraphState& g, const StateRow& row, uint32_t method, uint32_t p) {
  switch (row.op) {
    case Op::kIgnore:
      return true;
    case Op::kStore:
      std::memcpy(Field(g, row, method), &p, 4);  // some fields hold float bits
      return true;
    case Op::kBool:
      *Field(g, row, method) = p != 0 ? 1 : 0;
      return true;
    case Op::kByte:
      *Field(g, row, method) = p & 0xFF;
      return true;
    case Op::kCompare:
      // Gives values 1 to 8: 0x200 becomes 1 and 0x203 becomes 4, while 0x208 changes nothing.
      if (p >= 0x200 && p <= 0x207) *Field(g, row, method) = (p & 7) + 1;
      return true;
    case Op::kDma:
      StoreDma(g, row, method, p);
      return true;
    case Op::kSurfaceMethod: {
      uint32_t* field = Field(g, row, method);
      const uint32_t before = *field;
      *field = p;
      TraceSurfaceMethod(method == 0x208 ? "FORMAT" : "PITCH", before, p);
      return true;
    }
    case Op::kColorOffset: {
      const uint32_t before = g.colorOffset;
      // Resolved with the colour DMA base in force now: 0x100000 with base 0x2000000 gives
      // 0x2100000. A later change of the base takes effect only when this method is written again.
      g.colorOffset = (p + g.colorDma.base) & 0x7FFFFFF;
      TraceColorOffset(before);
      return true;
    }
    case Op::kZetaOffset:
      g.zetaOffset = (p + g.zetaDma.base) & 0x7FFFFFF;
      return true;
    case Op::kControl0:
      g.controlWord0 = p;
      g.controlWord0Bit0 = p & 1;
      return true;
    case Op::kFogColor:
      // Bytes 1 and 3 stay in place: 0x11223344 becomes 0x11443322.
      g.fogColor = ((p >> 16) & 0xFF) | ((p & 0xFF) << 16) | (p & 0xFF00FF00);
      return true;
    case Op::kClipFill: {
      const bool horizontal = method < 0x2E0;
      const uint32_t first = (method - row.first) / 4;
      uint32_t* entries = horizontal ? g.windowClipHorizontal : g.windowClipVertical;
      // Writing entry 2 also sets entries 3 to 7, so separate rectangles have to be written in
      // ascending order; writing entry 0 last would replace them all.
      for (uint32_t i = first; i < 8; ++i) entries[i] = p;
      (horizontal ? g.windowClipHorizontalWritten : g.windowClipVerticalWritten) = 1;
      return true;
    }
    case Op::kDepthEnable: {
      g.depthTestEnable = p != 0 ? 1 : 0;
      // The last eight writes are kept with their draw number and the raw parameter, whereas the
      // field above holds just 0 or 1.
      uint32_t* slot = g.depthEnableRing[g.depthEnableWrites % 8];
      slot[0] = g.counters.draws;
      slot[1] = p;
      ++g.depthEnableWrites;
      if (Traces() && nv2a_DepthTraceActive()) {
        std::fprintf(stderr, "[PGRAPH-DEPTH-METHOD] draw=%u enable=%08X\n", g.counters.draws, p);
        std::fflush(stderr);
      }
      return true;
    }
    case Op::kBlendEquation:
      g.blendEquation = p;
      BlendEquationDiagnostics(p);
      return true;
    case Op::kClipRange:
      *Field(g, row, method) = p;
      TraceZClip(method == 0x394 ? "min" : "max", p);
      return true;
    case Op::kCullFace:
      // Any other value is accepted but leaves the previous face selected.
      if (p == 0x404 || p == 0x405 || p == 0x408) g.cullFace = p;
      return true;
    case Op::kFrontFace:
      if (p == 0x900 || p == 0x901) g.frontFace = p;
      return true;
    case Op::kStencilOp:
      *Field(g, row, method) = nv2a_StencilOpToHost(p);
      return true;
    case Op::kProgram:
      return ProgramWord(g, method, p);
    case Op::kConstant:
      return ConstantComponent(g, method, p);
    case Op::kPosition: {
      const uint32_t component = (method - 0x1518) / 4;
      SetAttribute(g, 0, component, AsFloat(p));
      // Component 3 ends the vertex whatever was written before; components not written since the
      // last vertex keep their values.
      if (component == 3) nv2a_EmitImmediateVertex();
      return true;
    }
    case Op::kTexCoord9:
      // Either coordinate also resets the last two components of slot 9 to 0 and 1 and makes slot
      // 9 the first texture coordinate.
      SetAttribute(g, 9, (method - 0x1590) / 4, AsFloat(p));
      SetAttribute(g, 9, 2, 0.0f);
      SetAttribute(g, 9, 3, 1.0f);
      g.textureCoordinateBase = 9;
      return true;
    case Op::kArrayOffset: {
      const uint32_t index = (method - 0x1720) / 4;
      // For 0x80001000 the offset is 0x1000 and the DMA selection is 1.
      g.vertexArrays[index].offset = p & 0x7FFFFFFF;
      g.vertexArrays[index].dmaSelect = p >> 31;
      TraceArray(index, p & 0x7FFFFFFF, p, false);
      return true;
    }
    case Op::kArrayFormat: {
      const uint32_t index = (method - 0x1760) / 4;
      g.vertexArrays[index].format = p;
      TraceArray(index, p, p, true);
      return true;
    }
    case Op::kAttr2F:
      Attribute2F(g, method, p);
      return true;
    case Op::kAttr2S:
      Attribute2S(g, method, p);
      return true;
    case Op::kAttr4UB:
      Attribute4UB(g, method, p);
      return true;
    case Op::kAttr4S:
      Attribute4S(g, method, p);
      return true;
    case Op::kAttr4F:
      Attribute4F(g, method, p);
      return true;
    case Op::kStageControl0:
    case Op::kStageFilter:
    case Op::kStageMovie:
      StageWord(g, row, method, p);
      return true;
    case Op::kColorKey: {
      const uint32_t stage = (method - 0xAE0) / 4;
      g.colorKey[stage] = p;
      TraceColorKey(stage, p);
      return true;
    }
    case Op::kZControl:
      g.zMinMaxControl = p;
      if (Traces() && nv2a_DepthTraceActive()) {
        std::fprintf(stderr, "[PGRAPH-ZCLIP-METHOD] draw=%u control=%08X mode=%u\n",
                     g.counters.draws, p, (p >> 4) & 0xF);
      }
      return true;
    case Op::kProgramCursor:
      if (p >= 136) return false;
      g.programCursor = p;
      return true;
    case Op::kProgramStart:
      if (p >= 136) return false;
      // Has to be compared before the store below; loading the same start again leaves the flag
      // alone.
      if (p != g.programStart) g.programUnchanged = 0;
      g.programStart = p;
      return true;
    case Op::kConstantCursor:
      if (p >= 192) return false;
      // Must come before the assignment, since it records the old cursor as well. The final 1
      // marks a cursor load, while component writes pass 0. Unlike those, a load that is out of
      // range leaves no entry.
      RecordConstantWrite(g, method, p, g.constantCursor, p, 0, 1);
      g.constantCursor = p;
      TraceConstantLoad(p);
      return true;
    case Op::kWork:
      Work(method, p);
      return true;
  }
  // Reached only by an operation without a case above, which is then counted as declined.
  return false;
}

}  // namespace

void nv2a_ResetKelvinTracesForTest() {
  g_trace = TraceState{};
}

bool nv2a_KelvinMethod(uint32_t subchannel, uint32_t method, uint32_t parameter) {
  PgraphState& g = nv2a_Pgraph;
  // Before initialisation a method is refused without being counted at all.
  if (g.initialized == 0) return false;
  ++g.counters.methods;
  g_subchannel = subchannel;
  // The range and alignment tests guard the table access: a method from 0x2000 upwards would read
  // past the index, and an unaligned one would fall into its neighbour's slot.
  const uint8_t index = method < 0x2000 && (method & 3) == 0 ? kIndex.row[method / 4] : kNoRow;
  bool handled = false;
  if (index != kNoRow) {
    const StateRow& row = kRows[index];
    handled = Apply(g, row, method, parameter);
    // Set after the row has been applied and only if it was accepted; rewriting a combiner
    // register with the same value sets it too.
    if (handled && (row.flags & kCombiner) != 0) g.combinerWritten = 1;
  }
  // Counts methods without a row as well as those whose row refused the parameter; both are also
  // part of the methods count above.
  if (!handled) ++g.counters.declined;
  return handled;
}
