// Gameplay draw captures: the two gates, the target filter, the selection of one draw among a
// frame's draws (by index, vertex base, shadow quad, canvas blend or program), the stencil line,
// the before and after pictures and the dump files of the chosen draw's vertices and state.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

// Picks draws and clears out of running gameplay and writes pictures, raw buffers and state text
// for them. Counted clears divide the stream into frames: nv2a_NoteGameplayClear numbers a clear
// and decides whether the draws after it are candidates. nv2a_CaptureGameplayDraw runs before each
// draw, applies the selection and leaves a request that nv2a_FinishGameplayDraw answers once the
// draw is done. The progress of all this lives in nv2a_GameplayDraws, while separate capped traces
// keep their own counts. Most failures skip one output and leave rendering alone.
extern uint32_t GameplayReachedFlag;  // written by the hooks when gameplay is reached
extern uint32_t HqInteriorFlag;       // written by the hooks inside the Allied HQ

// The values are positional, so their order has to follow the fields of the struct; moving a field
// there shifts the start values here.
Nv2aGameplayDrawCapture nv2a_GameplayDraws{0, 0, false, false, false, 0, {},
                                           0, 0, {},    -1,    false, 0, false};
Nv2aGameplayPrograms nv2a_GameplayPrograms{};

// Rebuilds the combiner program from the current registers and returns what the HLSL generator
// returns, which CombinerHlsl takes as a text length when it is positive.
int nv2a_CombinerHlslText(char* buffer, size_t size) {
  const PgraphState& g = nv2a_Pgraph;
  CombinerProgram program{};
  d3d8_BuildCombinerProgram(
      g.combinerControl, g.combinerColorInputs, g.combinerAlphaInputs, g.combinerColorOutputs,
      g.combinerAlphaOutputs, g.finalCombinerInputs[0], g.finalCombinerInputs[1], g.combinerFactor0,
      g.combinerFactor1, g.finalCombinerConstants[0], g.finalCombinerConstants[1],
      g.textureShaderProgram, g.dotMapping, g.otherStageInput, &program);
  return d3d8_GenerateCombinerHlsl(program, buffer, size);
}

namespace {

// 192 constants of 16 bytes make 3072 bytes, and 136 program slots of 16 bytes make 2176. The
// static assertions further down tie both to the state's arrays.
constexpr uint32_t kConstantBytes = 192 * 16;
constexpr uint32_t kProgramBytes = 136 * 16;
constexpr uint32_t kStateSummaryConstants = 48;
constexpr size_t kStateFileHlslBytes = 64 * 1024;
constexpr size_t kHqCombinerHlslBytes = 16 * 1024;

bool Set(const char* name) {
  return nv2a_SwitchSet(name);
}

uint64_t Number(const char* name, uint64_t fallback, int radix = 10) {
  return nv2a_SwitchNumber(name, fallback, radix);
}

bool WriteBytes(const char* path, const void* bytes, size_t size) {
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes, 1, size, file) == size;
  // Closing comes first so the handle is freed after a failed write too; a failed close also
  // counts as failure because buffered data may be lost there.
  return std::fclose(file) == 0 && written;
}

// P + suffix into out, skipped with one line when it does not fit.
bool DumpPath(char* out, size_t size, const char* base, const char* suffix) {
  return nv2a_FormatCapturePath(out, size, "gameplay dump", "%s%s", base, suffix);
}

// The combiner text in at most `limit` bytes; empty when it does not fit.
std::string CombinerHlsl(size_t limit) {
  std::string text(limit, '\0');
  const int length = nv2a_CombinerHlslText(text.data(), text.size());
  // A result of zero or less becomes an empty string, so callers have one failure test.
  text.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return text;
}

// Recognises the quad by its state: four vertices, depth test off, stencil test on, and blending
// with source factor 0 and destination factor 0x302. No address or program is compared.
bool IsShadowQuad(uint32_t vertexCount) {
  const PgraphState& g = nv2a_Pgraph;
  return vertexCount == 4 && g.depthTestEnable == 0 && g.stencilTestEnable != 0 &&
         g.blendEnable != 0 && g.blendSourceFactor == 0 && g.blendDestinationFactor == 0x302;
}

void WriteTextureZero(const char* base) {
  const PgraphState& g = nv2a_Pgraph;
  const PgraphTextureStage& stage = g.stages[0];
  if (stage.enabled == 0) return;
  uint32_t width = 0, height = 0;
  nv2a_StageTextureSize(nv2a_Pgraph.stages[0], &width, &height);
  // The pitch comes from the high half of control1. When that is zero, rows are taken as tightly
  // packed 4-byte texels: 256 by 128 then gives pitch 1024 and 131072 bytes.
  const uint64_t pitch = (stage.control1 >> 16) != 0 ? (stage.control1 >> 16) : uint64_t{width} * 4;
  const uint64_t bytes = pitch * height;
  const uint32_t address = nv2a_StageTextureAddress(nv2a_Pgraph, 0);
  const Nv2aGuestRam ram = nv2a_DiagGuestRam();
  // The end is computed in 64 bits and checked before guest memory is read. An empty or outlying
  // texture is left out without a message.
  if (ram.base == nullptr || bytes == 0 || uint64_t{address} + bytes > ram.size) return;
  char path[kCapturePathLength];
  if (DumpPath(path, sizeof path, base, ".texture0.bin")) {
    WriteBytes(path, ram.base + address, static_cast<size_t>(bytes));
  }
}

// Writes the register state as text, top to bottom in a fixed order. The draw number is draws + 1
// because this runs before the draw is counted. The detailed form adds the stage summary, the
// factors and the combiner source.
void WriteStateFile(const char* path, const char* kind, uint32_t index, uint32_t vertexCount,
                    uint32_t vertexBase, uint32_t stride, bool detailed) {
  FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return;
  const PgraphState& g = nv2a_Pgraph;
  std::fprintf(out,
               "clear=%u index=%u draw=%u kind=%s prim=%u count=%u base=%08X stride=%u vsh=%08X "
               "mode=%08X program=%u/%u\n",
               nv2a_GameplayDraws.clearNumber, index, g.counters.draws + 1, kind, g.primitiveMode,
               vertexCount, vertexBase, stride, g.programHash, g.transformMode, g.programStart,
               g.programCursor);
  std::fprintf(out,
               "surface=%08X zeta=%08X depth=%d/%d/%u blend=%d/%04X/%04X alpha=%d/%u cull=%08X "
               "front=%08X color_mask=%08X\n",
               g.colorOffset, g.zetaOffset, static_cast<int>(g.depthTestEnable),
               static_cast<int>(g.depthWriteEnable), g.depthFunction,
               static_cast<int>(g.blendEnable), g.blendSourceFactor, g.blendDestinationFactor,
               static_cast<int>(g.alphaTestEnable), g.alphaFunction, g.cullEnable, g.frontFace,
               g.colorWriteMask);
  std::fprintf(out,
               "polygon_offset point=%u line=%u fill=%u bias=%08X factor=%08X "
               "surface_format=%08X\n",
               g.polygonOffsetPoint, g.polygonOffsetLine, g.polygonOffsetFill, g.polygonOffsetBias,
               g.polygonOffsetScale, g.surfaceFormat);
  if (detailed) {
    nv2a_PrintDrawStateSummary(out);
    std::fprintf(out, "final_factor=%08X/%08X\n", g.finalCombinerConstants[0],
                 g.finalCombinerConstants[1]);
    for (uint32_t i = 0; i < 8; ++i) {
      std::fprintf(out, "factor%u=%08X/%08X\n", i, g.combinerFactor0[i], g.combinerFactor1[i]);
    }
    // The source is the one large part, so it is bounded; if it does not fit, this section is
    // empty and the rest still follows.
    const std::string hlsl = CombinerHlsl(kStateFileHlslBytes);
    std::fwrite(hlsl.data(), 1, hlsl.size(), out);
    // Keeps the next line from being joined to the shader text when the generator ends without a
    // newline.
    if (!hlsl.empty() && hlsl.back() != '\n') std::fputc('\n', out);
  }
  // The depth-enable ring, oldest first: the last line is the latest write.
  for (uint32_t i = 0; i < 8; ++i) {
    // The slot to be written next holds the oldest entry. After 10 writes the loop starts at slot
    // 2 and ends at slot 1; before the ring has filled, unwritten slots come first.
    const uint32_t* entry = g.depthEnableRing[(g.depthEnableWrites + i) % 8];
    std::fprintf(out, "depth_history%u draw=%u value=%08X\n", i, entry[0], entry[1]);
  }
  for (uint32_t i = 0; i < 4; ++i) {
    const PgraphTextureStage& s = g.stages[i];
    std::fprintf(out,
                 "tex%u enabled=%d offset=%08X resolved=%08X format=%08X control0=%08X "
                 "control1=%08X rect=%08X address=%08X filter=%08X\n",
                 i, static_cast<int>(s.enabled != 0), s.offset,
                 nv2a_StageTextureAddress(nv2a_Pgraph, i), s.format, s.control0, s.control1,
                 s.imageRect, s.address, s.filter);
  }
  for (uint32_t i = 0; i < 16; ++i) {
    const PgraphVertexArray& a = g.vertexArrays[i];
    // Each array chooses one of two DMA bases. The resolved address is base plus offset, cut to 27
    // bits.
    const uint32_t dmaBase = a.dmaSelect != 0 ? g.vertexDmaB.base : g.vertexDmaA.base;
    std::fprintf(out, "array%u format=%08X offset=%08X resolved=%08X\n", i, a.format, a.offset,
                 (dmaBase + a.offset) & 0x7FFFFFF);
  }
  for (uint32_t i = 0; i < kStateSummaryConstants; ++i) {
    uint32_t words[4];
    // Copied as raw words so the text keeps the exact bits, including those of NaN and negative
    // zero.
    std::memcpy(words, g.constants[i], sizeof words);
    std::fprintf(out, "constant%u=%08X,%08X,%08X,%08X\n", i, words[0], words[1], words[2],
                 words[3]);
  }
  // The constant-write ring, oldest first.
  const PgraphConstantWrite* order[64];
  // Counts the pointers put into order, which has room for 64, so the constant ring must not hold
  // more entries than that.
  uint32_t held = 0;
  for (const PgraphConstantWrite& write : g.constantRing) {
    // Sequence 0 marks a slot that was not written yet.
    if (write.sequence != 0) order[held++] = &write;
  }
  // Sorting by serial number restores the write order without needing to know where the ring last
  // wrapped.
  std::sort(order, order + held, [](const PgraphConstantWrite* a, const PgraphConstantWrite* b) {
    return a->sequence < b->sequence;
  });
  for (uint32_t i = 0; i < held; ++i) {
    const PgraphConstantWrite& w = *order[i];
    std::fprintf(out,
                 "constant_history serial=%u draw=%u kind=%s method=%04X param=%08X "
                 "load_before=%u constant=%u component=%u\n",
                 w.sequence, w.drawCount, w.loadFlag != 0 ? "load" : "write", w.method, w.value,
                 w.cursorBefore, w.cursorAfter, w.component);
  }
  std::fclose(out);
}

// The immediate draw's attribute rows, one 256-byte row a vertex, when they are this draw's.
void WriteAttributeRows(const char* base, const char* kind, uint32_t vertexCount) {
  const PgraphState& g = nv2a_Pgraph;
  // The history belongs to this draw only if the draw was immediate and the row count equals its
  // vertex count. A count above the array's size is refused because it would read past the end.
  if (std::strcmp(kind, "immediate") != 0 || vertexCount != g.historyCount ||
      vertexCount > kAttributeHistoryRows) {
    return;
  }
  char path[kCapturePathLength];
  if (DumpPath(path, sizeof path, base, ".attributes.bin")) {
    WriteBytes(path, g.attributeHistory, size_t{vertexCount} * sizeof g.attributeHistory[0]);
  }
}

// Puts all files of one draw side by side: base holds the vertices and each other name is base
// plus a suffix. The geometry-only mode leaves out texture 0, and a name that is too long skips
// just its own file.
void WriteDumpFiles(const char* base, const char* kind, uint32_t index, uint32_t vertexCount,
                    uint32_t vertexBase, const void* vertexData, uint32_t stride, bool detailed,
                    bool geometryOnly) {
  char path[kCapturePathLength];
  nv2a_WriteDrawDumpFiles(base, vertexData, vertexCount, stride);
  WriteAttributeRows(base, kind, vertexCount);
  if (!geometryOnly) WriteTextureZero(base);
  if (DumpPath(path, sizeof path, base, ".state.txt")) {
    WriteStateFile(path, kind, index, vertexCount, vertexBase, stride, detailed);
  }
  std::fprintf(stderr, "[PGRAPH-GAMEPLAY-DRAW-DUMP] index=%u path=%s count=%u stride=%u\n", index,
               base, vertexCount, stride);
}

// ---- traces that do not select ----

// The game's vehicle and its wheels (guest addresses and vertex counts of its models).
constexpr uint32_t kWheelTexture = 0x286F580;
constexpr uint32_t kVehicleBodyBase = 0x248A380;
constexpr uint32_t kVehicleBodyVertices = 341;
constexpr uint32_t kFrontWheelBase = 0x2468F00;
constexpr uint32_t kFrontWheelVertices = 297;
constexpr uint32_t kRearWheelBase = 0x26D2E80;
constexpr uint32_t kRearWheelVertices = 303;
// Start and inclusive span of the vertex addresses treated as body parts: 0x246F000 to 0x248BFFF.
constexpr uint32_t kBodyPartsBase = 0x246F000;
constexpr uint32_t kBodyPartsSpan = 0x1CFFF;
constexpr uint32_t kBodySampleCounts[] = {191, 263, 273, 478, 514};
// Indices of the constants recorded for wheels and bodies. TraceVehicleBody takes the fourth
// component of the first three as the position.
constexpr uint32_t kTransformConstants[] = {4, 5, 6, 23, 24, 25};
constexpr uint32_t kPartWindow = 32;  // draws before a body draw whose parts it lists

// Each cap limits how many entries its trace prints, so a switch left on does not flood the log.
constexpr uint32_t kHqLightingCap = 768;
constexpr uint32_t kHqSkinnedCap = 96;
constexpr uint32_t kVehicleBodyCap = 16;
constexpr uint32_t kHumveeSampleCap = 64;

// One drawn wheel: draw number + 1, clear number, vertex base, vertex count, texture 0, then the
// six transform constants' words.
struct VehiclePart {
  // Five leading words and six constants of four words: 5 + 6 * 4 = 29.
  uint32_t words[29];
};

// State of the traces that run on every draw, whether or not one is selected. The parts array is a
// ring: partWrites keeps rising and picks the slot, while partsHeld stops at 16.
struct SelectionFreeTraces {
  uint32_t hqLighting = 0;
  uint32_t hqSkinned = 0;
  uint32_t vehicleBodies = 0;
  uint32_t humveeSamples = 0;
  VehiclePart parts[16] = {};
  uint32_t partWrites = 0;
  uint32_t partsHeld = 0;
};
SelectionFreeTraces g_freeTraces;

// A hash of 0 stands for a program that is not known, so it must not match a draw whose own hash
// is 0.
bool IsProgram(uint32_t hash) {
  return hash != 0 && nv2a_Pgraph.programHash == hash;
}

bool OnMainTarget() {
  // The slot is checked here as well as the address, so a leftover address without a bound surface
  // does not count as the main target.
  const int32_t bound = nv2a_Surfaces.boundColor;
  return GameplayReachedFlag != 0 && bound >= 0 &&
         bound < static_cast<int32_t>(kColorSurfaceCount) &&
         nv2a_ColorTargetAddress() == kMainColorBuffer;
}

void PrintConstant(uint32_t index) {
  const float* c = nv2a_Pgraph.constants[index];
  std::fprintf(stderr, " c%u=%.4f,%.4f,%.4f,%.4f", index, static_cast<double>(c[0]),
               static_cast<double>(c[1]), static_cast<double>(c[2]), static_cast<double>(c[3]));
}

// Prints the first count entries of the list and ends the line. Three gives constants 4 to 6, six
// adds 23 to 25.
void PrintTransformConstants(uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) PrintConstant(kTransformConstants[i]);
  std::fputc('\n', stderr);
}

// Prints one line for each sample up to the cap, and for the first sample also the vertices,
// constants and combiner setup. The combiner source goes to a file if a path is set.
void TraceHqSkinned(uint32_t vertexCount, uint32_t vertexBase, const void* vertexData,
                    uint32_t stride) {
  SelectionFreeTraces& t = g_freeTraces;
  const PgraphState& g = nv2a_Pgraph;
  if (t.hqSkinned >= kHqSkinnedCap) return;
  std::fprintf(stderr, "[PGRAPH-HQ-SKINNED] n=%u draw=%u base=%08X count=%u", t.hqSkinned,
               g.counters.draws + 1, vertexBase, vertexCount);
  static const char* const kLightRows[4] = {"light0_color", "light0_pos", "light1_color",
                                            "light1_pos"};
  for (uint32_t i = 0; i < 4; ++i) {
    // The light rows are constants 7 to 10.
    const float* c = g.constants[7 + i];
    std::fprintf(stderr, " %s=%.4f,%.4f,%.4f,%.4f", kLightRows[i], static_cast<double>(c[0]),
                 static_cast<double>(c[1]), static_cast<double>(c[2]), static_cast<double>(c[3]));
  }
  std::fprintf(stderr, " attrs=%08X,%08X,%08X,%08X,%08X\n", g.vertexArrays[0].format,
               g.vertexArrays[1].format, g.vertexArrays[2].format, g.vertexArrays[3].format,
               g.vertexArrays[4].format);
  // The increment happens on every call, so just the first sample can pass. If that one has no
  // vertex data or a stride below the 20 bytes read per vertex, the details are not printed for
  // later samples either.
  if (t.hqSkinned++ != 0 || vertexData == nullptr || stride < 20) return;
  const uint8_t* bytes = static_cast<const uint8_t*>(vertexData);
  for (uint32_t v = 0; v < vertexCount && v < 8; ++v) {
    uint32_t words[5];
    std::memcpy(words, bytes + size_t{v} * stride, sizeof words);
    std::fprintf(stderr, "  [PGRAPH-HQ-VERTEX] v%u words=%08X,%08X,%08X,%08X,%08X\n", v, words[0],
                 words[1], words[2], words[3], words[4]);
  }
  for (uint32_t i = 0; i < 48; ++i) {
    std::fprintf(stderr, "  [PGRAPH-HQ-CONSTANT]");
    PrintConstant(i);
    std::fputc('\n', stderr);
  }
  std::fprintf(stderr, "  [PGRAPH-HQ-COMBINER] control=%08X final=%08X/%08X stage_program=%08X\n",
               g.combinerControl, g.finalCombinerInputs[0], g.finalCombinerInputs[1],
               g.textureShaderProgram);
  for (uint32_t i = 0; i < 4; ++i) {
    std::fprintf(stderr, "  [PGRAPH-HQ-COMBINER] stage%u color=%08X/%08X alpha=%08X/%08X\n", i,
                 g.combinerColorInputs[i], g.combinerColorOutputs[i], g.combinerAlphaInputs[i],
                 g.combinerAlphaOutputs[i]);
  }
  const char* path = nv2a_EnvSwitch("KESTRION_DUMP_HQ_COMBINER_PATH");
  if (path == nullptr || path[0] == '\0') return;
  const std::string hlsl = CombinerHlsl(kHqCombinerHlslBytes);
  // Reached from the first sample alone, so the file is written at most once and holds that draw's
  // combiner.
  if (!hlsl.empty() && WriteBytes(path, hlsl.data(), hlsl.size())) {
    std::fprintf(stderr, "  [PGRAPH-HQ-COMBINER] wrote=%s\n", path);
  }
}

void RecordVehiclePart(uint32_t vertexCount, uint32_t vertexBase) {
  SelectionFreeTraces& t = g_freeTraces;
  const PgraphState& g = nv2a_Pgraph;
  // Takes the slot of the oldest entry once 16 are held. The loop below fills words 5 to 28, four
  // for each constant, as raw bits.
  VehiclePart& part = t.parts[t.partWrites++ % 16];
  part.words[0] = g.counters.draws + 1;
  part.words[1] = nv2a_GameplayDraws.clearNumber;
  part.words[2] = vertexBase;
  part.words[3] = vertexCount;
  part.words[4] = nv2a_StageTextureAddress(g, 0);
  for (uint32_t i = 0; i < 6; ++i) {
    std::memcpy(&part.words[5 + 4 * i], g.constants[kTransformConstants[i]], 16);
  }
  if (t.partsHeld < 16) ++t.partsHeld;
}

// Prints the body's position and then the wheels drawn shortly before it, so the two can be
// compared within one frame.
void TraceVehicleBody() {
  SelectionFreeTraces& t = g_freeTraces;
  const PgraphState& g = nv2a_Pgraph;
  if (t.vehicleBodies >= kVehicleBodyCap) return;
  const uint32_t draw = g.counters.draws + 1;
  std::fprintf(stderr, "[PGRAPH-VEHICLE-BODY] n=%u draw=%u clear=%u position=%.4f,%.4f,%.4f\n",
               t.vehicleBodies++, draw, nv2a_GameplayDraws.clearNumber,
               static_cast<double>(g.constants[4][3]), static_cast<double>(g.constants[5][3]),
               static_cast<double>(g.constants[6][3]));
  for (uint32_t i = 0; i < t.partsHeld; ++i) {
    // Oldest first.
    const VehiclePart& part = t.parts[(t.partWrites - t.partsHeld + i) % 16];
    // A part with a higher number than this draw is skipped first, because the unsigned
    // subtraction would wrap. For draw 100 the window keeps parts 68 to 100.
    if (part.words[0] > draw || draw - part.words[0] > kPartWindow) continue;
    std::fprintf(stderr, "[PGRAPH-VEHICLE-PART] draw=%u clear=%u base=%08X count=%u tex=%08X",
                 part.words[0], part.words[1], part.words[2], part.words[3], part.words[4]);
    for (uint32_t c = 0; c < 6; ++c) {
      float v[4];
      std::memcpy(v, &part.words[5 + 4 * c], sizeof v);
      std::fprintf(stderr, " c%u=%.4f,%.4f,%.4f,%.4f", kTransformConstants[c],
                   static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]),
                   static_cast<double>(v[3]));
    }
    std::fputc('\n', stderr);
  }
}

void TraceVehicleWheels(uint32_t vertexCount, uint32_t vertexBase) {
  const PgraphState& g = nv2a_Pgraph;
  const Nv2aGameplayPrograms& programs = nv2a_GameplayPrograms;
  if (IsProgram(programs.vehicleWheel)) {
    // Parts are recorded by program and texture, whatever their vertex base, for a later body draw
    // to list. The line printed below is narrower and wants the exact base and count of one of the
    // two wheel models.
    if (nv2a_StageTextureAddress(g, 0) == kWheelTexture) RecordVehiclePart(vertexCount, vertexBase);
    if ((vertexBase == kFrontWheelBase && vertexCount == kFrontWheelVertices) ||
        (vertexBase == kRearWheelBase && vertexCount == kRearWheelVertices)) {
      std::fprintf(stderr, "[PGRAPH-HUMVEE-WHEEL-XFORM] draw=%u base=%08X count=%u",
                   g.counters.draws + 1, vertexBase, vertexCount);
      PrintTransformConstants(6);
    }
  }
  if (IsProgram(programs.vehicleBody) && vertexBase == kVehicleBodyBase &&
      vertexCount == kVehicleBodyVertices) {
    TraceVehicleBody();
  }
}

void TraceHumveeSamples(uint32_t vertexCount, uint32_t vertexBase) {
  SelectionFreeTraces& t = g_freeTraces;
  // Body pieces are recognised by vertex count alone, so another model with the same program and
  // count is sampled too. The cap is tested before the search.
  if (!IsProgram(nv2a_GameplayPrograms.vehicleBody) || t.humveeSamples >= kHumveeSampleCap ||
      std::find(std::begin(kBodySampleCounts), std::end(kBodySampleCounts), vertexCount) ==
          std::end(kBodySampleCounts)) {
    return;
  }
  std::fprintf(stderr, "[PGRAPH-HUMVEE-XFORM] sample=%u draw=%u base=%08X count=%u",
               t.humveeSamples++, nv2a_Pgraph.counters.draws + 1, vertexBase, vertexCount);
  PrintTransformConstants(6);
}

void TraceBeforeSelection(uint32_t vertexCount, uint32_t vertexBase, const void* vertexData,
                          uint32_t stride) {
  SelectionFreeTraces& t = g_freeTraces;
  const PgraphState& g = nv2a_Pgraph;
  // The lighting line and the skinned trace have separate caps: once the first is used up, skinned
  // draws are still printed.
  if (HqInteriorFlag != 0 && Set("KESTRION_TRACE_HQ_LIGHTING")) {
    if (t.hqLighting < kHqLightingCap) {
      std::fprintf(stderr, "[PGRAPH-HQ-LIGHTING] n=%u draw=%u vsh=%08X count=%u", t.hqLighting++,
                   g.counters.draws + 1, g.programHash, vertexCount);
      static const char* const kRows[4] = {"material", "light_dir", "ambient", "diffuse"};
      for (uint32_t i = 0; i < 4; ++i) {
        const float* c = g.constants[i];
        std::fprintf(stderr, " %s=%.4f,%.4f,%.4f,%.4f", kRows[i], static_cast<double>(c[0]),
                     static_cast<double>(c[1]), static_cast<double>(c[2]),
                     static_cast<double>(c[3]));
      }
      std::fputc('\n', stderr);
    }
    if (IsProgram(nv2a_GameplayPrograms.skinnedCharacter)) {
      TraceHqSkinned(vertexCount, vertexBase, vertexData, stride);
    }
  }
  // The switches are read first, and the target is examined only when one of them is on.
  const bool wheels = Set("KESTRION_TRACE_HUMVEE_WHEEL_XFORMS");
  const bool samples = Set("KESTRION_TRACE_HUMVEE_XFORMS");
  if ((wheels || samples) && OnMainTarget()) {
    if (wheels) TraceVehicleWheels(vertexCount, vertexBase);
    if (samples) TraceHumveeSamples(vertexCount, vertexBase);
  }
  std::fflush(stderr);
}

}  // namespace

// The dumps write these arrays as raw bytes with fixed sizes. If a field changes its size, the
// build stops here instead of producing files with another layout.
static_assert(sizeof(PgraphState::constants) == kConstantBytes);
static_assert(sizeof(PgraphState::program) == kProgramBytes);
static_assert(sizeof(PgraphState::attributeHistory[0]) == 256);

// Base itself becomes the vertex file, and the constants and program go next to it with their
// suffixes. The vertex size is count times stride, so vertexData must really hold that many bytes.
void nv2a_WriteDrawDumpFiles(const char* base, const void* vertexData, uint32_t vertexCount,
                             uint32_t stride) {
  const PgraphState& g = nv2a_Pgraph;
  char path[kCapturePathLength];
  // A file that cannot be written is skipped; the others are still written.
  if (vertexData != nullptr) WriteBytes(base, vertexData, size_t{vertexCount} * stride);
  // Always the full constant array, not just what the program reads.
  if (DumpPath(path, sizeof path, base, ".constants.bin")) {
    WriteBytes(path, g.constants, kConstantBytes);
  }
  if (DumpPath(path, sizeof path, base, ".program.bin")) {
    WriteBytes(path, g.program, kProgramBytes);
  }
}

// Opens in one of two ways: gameplay has been reached and no gate file is required, or the gate
// file has been found. The second way is remembered, so deleting the file later does not close the
// gate.
bool nv2a_DrawCaptureGateOpen() {
  Nv2aGameplayDrawCapture& c = nv2a_GameplayDraws;
  // A negative value means the switch has not been read yet. It is read once and kept, so later
  // changes to the switch have no effect.
  if (c.drawGateRequired < 0)
    c.drawGateRequired = Set("KESTRION_CAPTURE_DRAW_GATE_REQUIRED") ? 1 : 0;
  if (c.drawGateRequired == 0 && GameplayReachedFlag != 0) return true;
  if (c.drawGateOpened) return true;
  const char* gate = nv2a_EnvSwitch("KESTRION_CAPTURE_DRAW_GATE_FILE");
  // Without a file name there is nothing to wait for, so the gate stays shut.
  if (gate == nullptr || gate[0] == '\0') return false;
  c.drawGateOpened = nv2a_ProbeFile(gate, nullptr);
  return c.drawGateOpened;
}

// Unlike the draw gate, this one is open when no file is named, and it probes again on every call,
// so removing the file closes it.
bool nv2a_ArrayCaptureGateOpen() {
  const char* gate = nv2a_EnvSwitch("KESTRION_CAPTURE_ARRAY_GATE_FILE");
  return gate == nullptr || nv2a_ProbeFile(gate, nullptr);
}

bool nv2a_GameplayCaptureTargetMatches() {
  const int32_t bound = nv2a_Surfaces.boundColor;
  // Callers index the colour array with this slot after a true result, so the range test must come
  // before the filters.
  if (bound < 0 || bound >= static_cast<int32_t>(kColorSurfaceCount)) return false;
  if (Set("KESTRION_CAPTURE_GAMEPLAY_ALL_TARGETS")) return true;
  if (Set("KESTRION_CAPTURE_GAMEPLAY_ANY_TARGET")) {
    // Accepts any surface with a logical size of 640 by 480, whatever its address or host scale.
    const PgraphSurface& surface = nv2a_Surfaces.color[bound];
    return surface.logicalWidth == 640 && surface.logicalHeight == 480;
  }
  return nv2a_ColorTargetAddress() == kMainColorBuffer;
}

// Starts a new capture frame: the draw index goes back to zero and the two frame choices are made
// anew. Each flag therefore holds from its chosen clear to the next counted one.
void nv2a_CountGameplayClear(uint32_t parameter) {
  Nv2aGameplayDrawCapture& c = nv2a_GameplayDraws;
  Nv2aGameplayCapture& series = nv2a_GameplayCapture;
  ++c.clearNumber;
  series.clearIndex = c.clearNumber;
  c.captureIndex = 0;
  // Defaults to the fifth counted clear for draws; the array series below defaults to the first.
  bool drawFrame = c.clearNumber == Number("KESTRION_CAPTURE_GAMEPLAY_DRAW_FRAME", 5);
  bool seriesFrame = c.clearNumber == Number("KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_FRAME", 1);
  if (Set("KESTRION_CAPTURE_GAMEPLAY_DEPTH_CLEAR")) {
    // The first depth clear starts both instead of the chosen frames.
    drawFrame = seriesFrame = (parameter & 1) != 0 && series.depthClearCaptured == 0;
    // Marks the one depth clear as used. On the next counted clear both flags become false, which
    // ends the capture after a single frame.
    if (drawFrame) series.depthClearCaptured = 1;
  }
  c.active = drawFrame;
  series.seriesActive[0] = seriesFrame ? 1 : 0;
  if (seriesFrame) {
    // Reset only when a series begins, so the totals of a finished series stay readable.
    series.seriesCounters[0] = 0;  // array draws of the series
    series.seriesCounters[1] = 0;  // pictures taken
  }
}

namespace {

// The clear-prefix capture at the chosen counted clear: the bound surface shown on the back
// buffer and written to "%s-%02u-<phase>.bmp", before or after the clear as the phase asks.
void CaptureClear(uint32_t parameter, bool after) {
  const char* prefix = nv2a_EnvSwitch("KESTRION_CAPTURE_GAMEPLAY_CLEAR_PREFIX");
  if (prefix == nullptr || prefix[0] == '\0') return;
  const char* phase = nv2a_EnvSwitch("KESTRION_CAPTURE_GAMEPLAY_CLEAR_PHASE");
  // Any phase other than the word "after", including none, means before. The function is called on
  // both sides of the clear and acts on one of them.
  const bool afterPhase = phase != nullptr && std::strcmp(phase, "after") == 0;
  const uint32_t index = nv2a_GameplayDraws.clearNumber;
  const int32_t bound = nv2a_Surfaces.boundColor;
  // The exact clear number defaults to 1. The slot range belongs to this test because the surface
  // is taken from the array by that slot below.
  if (afterPhase != after || index != Number("KESTRION_CAPTURE_GAMEPLAY_CLEAR_EXACT", 1) ||
      GameplayReachedFlag == 0 || nv2a_ColorTargetAddress() != kMainColorBuffer || bound < 0 ||
      bound >= static_cast<int32_t>(kColorSurfaceCount)) {
    return;
  }
  const char* name = after ? "after" : "before";
  char path[kCapturePathLength];
  if (!nv2a_FormatCapturePath(path, sizeof path, "gameplay clear capture", "%s-%02u-%s.bmp", prefix,
                              index, name)) {
    return;
  }
  std::fprintf(stderr,
               "[PGRAPH-GAMEPLAY-CLEAR-CAPTURE] index=%u phase=%s draw=%u param=%08X path=%s\n",
               index, name, nv2a_Pgraph.counters.draws, parameter, path);
  std::fflush(stderr);
  // Flushing the log before this call keeps the announcement even if the capture does not come
  // back.
  nv2a_ShowSurfaceThroughBackBuffer(nv2a_Surfaces.color[bound], path);
}

}  // namespace

// Called after the surfaces are bound and before the host clear, so the target filter sees the
// right surface and the before picture shows the old contents.
void nv2a_NoteGameplayClear(uint32_t parameter) {
  Nv2aGameplayDrawCapture& c = nv2a_GameplayDraws;
  // Reset first, so that an early return leaves no mark from an earlier clear for
  // nv2a_FinishGameplayClear or the forced colour clear.
  c.clearCounted = false;
  // Clears are counted only while a capture or trace needs the numbers; the numbering starts with
  // the first clear that also passes the gate and the target filter.
  if (!Set("KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_PREFIX") &&
      !Set("KESTRION_CAPTURE_GAMEPLAY_CLEAR_PREFIX") &&
      !Set("KESTRION_CAPTURE_GAMEPLAY_DRAW_PREFIX") && !Set("KESTRION_TRACE_GAMEPLAY_DRAWS")) {
    return;
  }
  if (!nv2a_DrawCaptureGateOpen() || !nv2a_GameplayCaptureTargetMatches()) return;
  nv2a_CountGameplayClear(parameter);
  c.clearCounted = true;
  std::fprintf(stderr,
               "[PGRAPH-GAMEPLAY-SERIES-CLEAR] index=%u draw=%u param=%08X array_active=%d "
               "draw_active=%d\n",
               c.clearNumber, nv2a_Pgraph.counters.draws, parameter,
               nv2a_GameplayCapture.seriesActive[0] != 0 ? 1 : 0, c.active ? 1 : 0);
  std::fflush(stderr);
  CaptureClear(parameter, false);
}

void nv2a_FinishGameplayClear(uint32_t parameter) {
  if (!nv2a_GameplayDraws.clearCounted) return;
  // Taken back at once, so a second call without a new counted clear does nothing.
  nv2a_GameplayDraws.clearCounted = false;
  CaptureClear(parameter, true);
}

// Runs before the draw is issued: it traces, selects, copies the target to the back buffer and
// writes the dump files. The order of the returns matters, since each one decides which counters
// have already moved on.
void nv2a_CaptureGameplayDraw(const char* kind, uint32_t vertexCount, uint32_t vertexBase,
                              const void* vertexData, uint32_t stride, bool combinerChanged) {
  (void)combinerChanged;
  Nv2aGameplayDrawCapture& c = nv2a_GameplayDraws;
  const PgraphState& g = nv2a_Pgraph;
  // Drops a request left by a draw that was not finished, which would otherwise give its picture
  // to this draw.
  c.afterRequest = false;
  // Placed before any return so that these traces work without a capture prefix and outside the
  // chosen frame.
  TraceBeforeSelection(vertexCount, vertexBase, vertexData, stride);

  const bool shadow = Set("KESTRION_CAPTURE_SHADOW_QUAD");
  const bool canvas = Set("KESTRION_CAPTURE_CANVAS_MASK");
  const bool shader = Set("KESTRION_CAPTURE_SHADER_HASH");
  const char* prefix = nv2a_EnvSwitch("KESTRION_CAPTURE_GAMEPLAY_DRAW_PREFIX");
  const bool trace = Set("KESTRION_TRACE_GAMEPLAY_DRAWS");
  if (prefix == nullptr && !trace) return;
  // The one-shot modes look for a single draw at any time after the gate opens. The other modes
  // work only within the frame that a counted clear made active.
  const bool oneShotMode = shadow || canvas || shader;
  if (oneShotMode) {
    if (c.oneShot || !nv2a_DrawCaptureGateOpen()) return;
  } else if (!c.active) {
    return;
  }
  if (!nv2a_GameplayCaptureTargetMatches()) return;

  // Every draw that reaches this point takes an index, selected or not, so the numbers in the
  // trace can be used directly in the index switches.
  const uint32_t index = c.captureIndex++;
  if (trace && !shadow) {
    std::fprintf(stderr,
                 "[PGRAPH-GAMEPLAY-DRAW-TRACE] clear=%u index=%u draw=%u kind=%s prim=%u "
                 "count=%u base=%08X stride=%u vsh=%08X tex0=%08X\n",
                 c.clearNumber, index, g.counters.draws + 1, kind, g.primitiveMode, vertexCount,
                 vertexBase, stride, g.programHash, nv2a_StageTextureAddress(nv2a_Pgraph, 0));
    // The lower bound is tested first so the unsigned subtraction cannot wrap.
    if (IsProgram(nv2a_GameplayPrograms.vehicleBody) && vertexBase >= kBodyPartsBase &&
        vertexBase - kBodyPartsBase <= kBodyPartsSpan) {
      std::fprintf(stderr, "[PGRAPH-HUMVEE-XFORM] index=%u draw=%u base=%08X count=%u", index,
                   g.counters.draws + 1, vertexBase, vertexCount);
      PrintTransformConstants(3);
    }
  }
  std::fflush(stderr);
  // With tracing alone there is no name to write to, so the selection counters below stay
  // untouched.
  if (prefix == nullptr) return;

  bool selected = false;
  if (shadow) {
    // The ordinal counts matching quads and not draws; the default of 1 takes the first one.
    if (IsShadowQuad(vertexCount)) {
      ++c.shadowOrdinal;
      selected = c.shadowOrdinal == Number("KESTRION_CAPTURE_SHADOW_ORDINAL", 1);
    }
  } else if (canvas) {
    selected =
        g.blendEnable != 0 && g.blendSourceFactor == 0x304 && g.blendDestinationFactor == 0x305;
  } else if (shader) {
    const uint32_t hash = static_cast<uint32_t>(Number("KESTRION_CAPTURE_SHADER_HASH", 0, 16));
    // One line for each vertex count of the wanted program, to help choose a count for the switch
    // below. The limit of 1024 keeps the index inside shapeSeen.
    if (g.programHash == hash && vertexCount < 1024 && c.shapeSeen[vertexCount] == 0) {
      c.shapeSeen[vertexCount] = 1;
      std::fprintf(stderr,
                   "[PGRAPH-SHADER-SHAPE] hash=%08X vertices=%u stride=%u prim=%u base=%08X\n",
                   hash, vertexCount, stride, g.primitiveMode, vertexBase);
    }
    if (g.programHash != hash) return;
    if (Set("KESTRION_CAPTURE_SHADER_VERTICES") &&
        vertexCount != Number("KESTRION_CAPTURE_SHADER_VERTICES", 0)) {
      return;
    }
    // Counted after the vertex filter, so the ordinal refers to draws that pass both tests. By
    // default the eighth is taken.
    ++c.shaderOrdinal;
    selected = c.shaderOrdinal == Number("KESTRION_CAPTURE_SHADER_ORDINAL", 8);
  } else if (Set("KESTRION_CAPTURE_GAMEPLAY_DRAW_EXACT_BASE")) {
    selected = vertexBase == Number("KESTRION_CAPTURE_GAMEPLAY_DRAW_EXACT_BASE", 0, 0);
  } else if (Set("KESTRION_CAPTURE_GAMEPLAY_DRAW_EXACT")) {
    selected = index == Number("KESTRION_CAPTURE_GAMEPLAY_DRAW_EXACT", 0);
  } else {
    uint64_t every = Number("KESTRION_CAPTURE_GAMEPLAY_DRAW_STRIDE", 50);
    // A stride of zero would divide by zero in the remainder below, so it is treated as every
    // draw.
    if (every == 0) every = 1;
    // With the defaults, the indices 0, 50, 100 and so on up to 500 are selected, eleven draws at
    // most.
    selected = index >= Number("KESTRION_CAPTURE_GAMEPLAY_DRAW_MIN", 0) &&
               index <= Number("KESTRION_CAPTURE_GAMEPLAY_DRAW_LIMIT", 500) && index % every == 0;
  }
  if (!selected) return;

  // Spent as soon as a draw is chosen, so a failure in the steps below is not retried with a later
  // draw.
  if (oneShotMode) c.oneShot = true;
  float clipLow = 0.0f, clipHigh = 0.0f;
  // The registers hold float bits, which are copied instead of converted so that the line shows
  // the real values.
  std::memcpy(&clipLow, &g.clipMin, 4);
  std::memcpy(&clipHigh, &g.clipMax, 4);
  std::fprintf(stderr,
               "[PGRAPH-CAPTURE-STENCIL] index=%u enable=%d func=%u ref=%u mask=%08X write=%08X "
               "ops=%u/%u/%u zcontrol=%08X clip=%g/%g\n",
               index, static_cast<int>(g.stencilTestEnable), g.stencilFunction, g.stencilReference,
               g.stencilFunctionMask, g.stencilWriteMask, g.stencilOpFail, g.stencilOpDepthFail,
               g.stencilOpPass, g.zMinMaxControl, static_cast<double>(clipLow),
               static_cast<double>(clipHigh));
  std::fflush(stderr);

  const bool geometryOnly = Set("KESTRION_CAPTURE_GAMEPLAY_GEOMETRY_ONLY");
  // The slot is in range because nv2a_GameplayCaptureTargetMatches returned true above and nothing
  // has been rebound since. No such test covers the zeta slot, hence the check below.
  const PgraphSurface& target = nv2a_Surfaces.color[nv2a_Surfaces.boundColor];
  const int32_t zeta = nv2a_Surfaces.boundZeta;
  void* zetaTexture = zeta >= 0 && zeta < static_cast<int32_t>(kZetaSurfaceCount)
                          ? nv2a_Surfaces.zeta[zeta].texture
                          : nullptr;
  // Stays empty in geometry-only mode, and the end of the function reads that as no back-buffer
  // picture to take.
  char beforePath[kCapturePathLength] = {};
  if (!geometryOnly) {
    char path[kCapturePathLength];
    if (shadow) {
      nv2a_DumpTextureRaw(zetaTexture, "shadow-stencil", index);
      nv2a_DumpTextureRaw(target.texture, "shadow-color", index);
    } else if (canvas) {
      if (nv2a_FormatCapturePath(path, sizeof path, "gameplay capture", "%s-%04u-before-target.bmp",
                                 prefix, index)) {
        nv2a_CaptureTextureBmp(target.texture, path);
      }
      nv2a_DumpTextureRaw(target.texture, "canvas-mask", index);
      // Texture 0 of the canvas draw may itself be a rendered surface; if its address belongs to
      // one, that host texture is dumped as well.
      const PgraphSurface* source = nv2a_FindColorSurface(nv2a_StageTextureAddress(nv2a_Pgraph, 0));
      if (source != nullptr) nv2a_DumpTextureRaw(source->texture, "canvas-source", index);
    }
    nv2a_TraceDepthBuffer(index);
    // Puts the target's contents before the draw on the back buffer. If that fails, no picture or
    // dump file is made for this draw.
    if (!nv2a_BlitSurfaceToBackBuffer(target)) return;
    // Both names must fit before either is used, so a capture is never half made.
    if (!nv2a_FormatCapturePath(beforePath, sizeof beforePath, "gameplay capture",
                                "%s-%04u-before.bmp", prefix, index) ||
        !nv2a_FormatCapturePath(c.afterPath, sizeof c.afterPath, "gameplay capture",
                                "%s-%04u-after-target.bmp", prefix, index)) {
      return;
    }
    // Hands the second half to nv2a_FinishGameplayDraw, together with the index and the path
    // already formatted above.
    c.afterRequest = true;
    c.afterIndex = index;
    std::fprintf(stderr,
                 "[PGRAPH-GAMEPLAY-DRAW-CAPTURE] index=%u clear=%u draw=%u kind=%s count=%u "
                 "base=%08X vsh=%08X target=%08X before=%s\n",
                 index, c.clearNumber, g.counters.draws + 1, kind, vertexCount, vertexBase,
                 g.programHash, nv2a_ColorTargetAddress(), beforePath);
  } else if (shadow && IsShadowQuad(vertexCount)) {
    nv2a_DumpTextureRaw(zetaTexture, "geometry-shadow-stencil", index);
    nv2a_DumpTextureRaw(target.texture, "geometry-shadow-color", index);
  }

  char base[kCapturePathLength];
  bool dump = false;
  // These modes dump every draw they select under a numbered name. Otherwise a dump needs its own
  // path and a matching index or vertex base.
  if (canvas || shader || geometryOnly) {
    dump = nv2a_FormatCapturePath(base, sizeof base, "gameplay dump", "%s-%04u.bin", prefix, index);
  } else if (const char* dumpPath = nv2a_EnvSwitch("KESTRION_CAPTURE_GAMEPLAY_DRAW_DUMP_PATH")) {
    const bool chosen = (Set("KESTRION_CAPTURE_GAMEPLAY_DRAW_DUMP_INDEX") &&
                         index == Number("KESTRION_CAPTURE_GAMEPLAY_DRAW_DUMP_INDEX", 0)) ||
                        (Set("KESTRION_CAPTURE_GAMEPLAY_DRAW_DUMP_BASE") &&
                         vertexBase == Number("KESTRION_CAPTURE_GAMEPLAY_DRAW_DUMP_BASE", 0, 0));
    dump = chosen && nv2a_FormatCapturePath(base, sizeof base, "gameplay dump", "%s", dumpPath);
  }
  // Without vertex data or a stride, no file of the set is written, not even the state text.
  if (dump && vertexData != nullptr && stride != 0) {
    WriteDumpFiles(base, kind, index, vertexCount, vertexBase, vertexData, stride, canvas || shader,
                   geometryOnly);
  }
  const Nv2aCaptureSinks& sinks = nv2a_GetCaptureSinks();
  // Taken last, from the back buffer filled by the blit above. Without an installed sink this
  // picture is skipped, but the after picture is still made.
  if (!geometryOnly && beforePath[0] != '\0' && sinks.captureBackBuffer != nullptr) {
    sinks.captureBackBuffer(beforePath);
  }
  std::fflush(stderr);
}

// Must follow the draw, so the picture contains its result. The request is cleared before anything
// can return, which gives one picture for each request.
void nv2a_FinishGameplayDraw(const char* kind) {
  Nv2aGameplayDrawCapture& c = nv2a_GameplayDraws;
  if (!c.afterRequest) return;
  c.afterRequest = false;
  const int32_t bound = nv2a_Surfaces.boundColor;
  // Checked again, as the binding may have changed since the request was made.
  if (bound < 0 || bound >= static_cast<int32_t>(kColorSurfaceCount)) return;
  nv2a_CaptureTextureBmp(nv2a_Surfaces.color[bound].texture, c.afterPath);
  std::fprintf(
      stderr, "[PGRAPH-GAMEPLAY-DRAW-AFTER] index=%u kind=%s draw=%u target=%08X path=%s\n",
      c.afterIndex, kind, nv2a_Pgraph.counters.draws, nv2a_ColorTargetAddress(), c.afterPath);
  std::fflush(stderr);
}

// Describes the registers as they are now. It prints draws without adding one, so inside a state
// file this number is one lower than the draw in the heading.
void nv2a_PrintDrawStateSummary(FILE* stream) {
  if (stream == nullptr) return;
  const PgraphState& g = nv2a_Pgraph;
  std::fprintf(stream,
               "draw=%u vsh=%08X mode=%u combiner=%08X stage_program=%08X other_stage=%08X "
               "final=%08X/%08X\n",
               g.counters.draws, g.programHash, g.primitiveMode, g.combinerControl,
               g.textureShaderProgram, g.otherStageInput, g.finalCombinerInputs[0],
               g.finalCombinerInputs[1]);
  // Running offset of each attribute in an inline vertex, printed before the attribute's own size
  // is added.
  uint32_t inlineOffset = 0;
  for (uint32_t slot = 0; slot < 16; ++slot) {
    const PgraphVertexArray& a = g.vertexArrays[slot];
    const uint32_t dmaBase = a.dmaSelect != 0 ? g.vertexDmaB.base : g.vertexDmaA.base;
    std::fprintf(stream, "[PGRAPH-CAPTURE-ARRAY-ATTR] slot=%u format=%08X offset=%08X inline=%u\n",
                 slot, a.format, (dmaBase + a.offset) & 0x7FFFFFF, inlineOffset);
    // Format word: bits 0-3 type, 4-7 components, 8-15 stride; the inline vertex packs each
    // used attribute's components as 4-byte words.
    const uint32_t components = (a.format >> 4) & 0xF;
    const uint32_t type = a.format & 0xF;
    // Types 0 and 4 take 4 bytes in all, types 1 and 5 take 2 bytes a component and the others 4.
    // Three components of type 1 are 6 bytes and round up to 8, while three of type 2 are 12.
    const uint32_t bytes = type == 0 || type == 4   ? 4
                           : type == 1 || type == 5 ? components * 2
                                                    : components * 4;
    // An attribute without components takes no room, even if its type would give 4 bytes.
    if (components != 0) inlineOffset += (bytes + 3) & ~3u;
  }
  for (uint32_t i = 0; i < 4; ++i) {
    const PgraphTextureStage& s = g.stages[i];
    std::fprintf(stream,
                 "[PGRAPH-CAPTURE-ARRAY-TEX] stage=%u enabled=%d offset=%08X format=%08X "
                 "rect=%08X control0=%08X control1=%08X address=%08X filter=%08X\n",
                 i, static_cast<int>(s.enabled != 0), s.offset, s.format, s.imageRect, s.control0,
                 s.control1, s.address, s.filter);
  }
  for (uint32_t i = 0; i < 8; ++i) {
    std::fprintf(stream, "combiner%u color=%08X/%08X alpha=%08X/%08X\n", i,
                 g.combinerColorInputs[i], g.combinerColorOutputs[i], g.combinerAlphaInputs[i],
                 g.combinerAlphaOutputs[i]);
  }
}

namespace {

// Passed through the untyped context pointer of nv2a_ReadHostTexture; ReportDepth has to cast to
// this same type.
struct DepthTrace {
  uint32_t index;
  uint32_t control0;
};

void ReportDepth(const Nv2aTexelImage& image, void* context) {
  const DepthTrace* trace = static_cast<const DepthTrace*>(context);
  // The minimum starts at the largest 24-bit value and the maximum at zero, so the first texel
  // sets both.
  uint32_t low = 0xFFFFFF, high = 0, touched = 0, stencil = 0;
  double sum = 0.0;
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.bits + static_cast<size_t>(y) * image.rowPitch;
    for (uint32_t x = 0; x < image.width; ++x) {
      uint32_t texel;
      std::memcpy(&texel, row + 4 * x, 4);
      // The low 24 bits are depth and the top 8 are stencil, the layout of the format-2 texture.
      // Other formats are turned away by nv2a_TraceDepthBuffer.
      const uint32_t depth = texel & 0xFFFFFF;
      low = std::min(low, depth);
      high = std::max(high, depth);
      sum += depth;
      // Counts texels nearer than the greatest depth, so after a clear to 1.0 it shows how much
      // has been drawn.
      if (depth < 0xFFFFFF) ++touched;
      if ((texel >> 24) != 0) ++stencil;
    }
  }
  const uint64_t texels = uint64_t{image.width} * image.height;
  std::fprintf(stderr,
               "[PGRAPH-DEPTH-TRACE] index=%u control0=%08X size=%ux%u min=%06X max=%06X "
               "avg=%.3f touched=%u stencil_nonzero=%u samples=",
               trace->index, trace->control0, image.width, image.height, low, high,
               texels != 0 ? sum / static_cast<double>(texels) : 0.0, touched, stencil);
  // Fixed positions in host texels, not scaled with the internal resolution, so at a higher
  // resolution they lie nearer the top left.
  static constexpr uint32_t kSamples[5][2] = {
      {300, 180}, {320, 200}, {340, 220}, {360, 240}, {380, 260}};
  // An empty image is skipped because width - 1 would wrap. In a 320-wide image, x 360 is moved to
  // 319.
  for (uint32_t i = 0; i < 5 && image.width != 0 && image.height != 0; ++i) {
    const uint32_t x = std::min(kSamples[i][0], image.width - 1);
    const uint32_t y = std::min(kSamples[i][1], image.height - 1);
    uint32_t texel;
    std::memcpy(&texel, image.bits + static_cast<size_t>(y) * image.rowPitch + 4 * x, 4);
    std::fprintf(stderr, "%s%u,%u:%06X", i == 0 ? "" : ",", x, y, texel & 0xFFFFFF);
  }
  std::fprintf(stderr, "\n");
}

}  // namespace

void nv2a_TraceDepthBuffer(uint32_t index) {
  // The shadow-quad capture implies the depth trace, without its own switch.
  if (!Set("KESTRION_CAPTURE_GAMEPLAY_DRAW_DEPTH_TRACE") && !Set("KESTRION_CAPTURE_SHADOW_QUAD")) {
    return;
  }
  const int32_t bound = nv2a_Surfaces.boundZeta;
  if (bound < 0 || bound >= static_cast<int32_t>(kZetaSurfaceCount)) return;
  const PgraphZetaSurface& zeta = nv2a_Surfaces.zeta[bound];
  // Format 2 is the layout that ReportDepth decodes, with 24 bits of depth and 8 of stencil in
  // each texel.
  if (zeta.texture == nullptr || zeta.format != 2) return;
  DepthTrace trace{index, nv2a_Pgraph.controlWord0};
  bool created = false;
  const long result = nv2a_ReadHostTexture(zeta.texture, &ReportDepth, &trace, &created);
  if (result != 0) {
    // The created flag tells which step failed: false means no staging texture was made, true
    // means it could not be mapped.
    std::fprintf(stderr, "[PGRAPH-DEPTH-TRACE] index=%u %s=%08lX\n", index,
                 created ? "map_failed" : "create_failed", static_cast<unsigned long>(result));
  }
  std::fflush(stderr);
}

// Starts the clear and draw numbering again and allows new vehicle samples and pending-write
// pictures. The one-shot mark, the ordinals, the shape list and an opened gate are kept, so a
// one-shot capture is not repeated.
void nv2a_ResetGameplayDrawCapture() {
  Nv2aGameplayDrawCapture& c = nv2a_GameplayDraws;
  c.clearNumber = 0;
  c.captureIndex = 0;
  c.active = false;
  c.afterRequest = false;
  c.postPdaWrites = 0;
  g_freeTraces.humveeSamples = 0;
}

// Pictures each write to the colour surface that is waiting for scanout, up to 64 in all. It must
// be called after the write and after the surface has its new serial, since both appear in the
// output.
void nv2a_CapturePostPdaPendingWrite(const char* kind) {
  Nv2aGameplayDrawCapture& c = nv2a_GameplayDraws;
  const PgraphSurfaces& surfaces = nv2a_Surfaces;
  const char* prefix = nv2a_EnvSwitch("KESTRION_CAPTURE_POST_PDA_PENDING_PREFIX");
  const int32_t bound = surfaces.boundColor;
  if (!nv2a_GameplayCapture.postPdaTrace || prefix == nullptr || c.postPdaWrites >= 64 ||
      bound < 0 || bound >= static_cast<int32_t>(kColorSurfaceCount) ||
      surfaces.pendingScanout != bound) {
    return;
  }
  const char* named = kind != nullptr ? kind : "draw";
  // The number is used up even if the name does not fit, so the sequence in the files can have
  // gaps.
  const uint32_t number = c.postPdaWrites++;
  char path[kCapturePathLength];
  if (!nv2a_FormatCapturePath(path, sizeof path, "post-PDA capture", "%s-%02u-%s.bmp", prefix,
                              number, named)) {
    return;
  }
  const PgraphState& g = nv2a_Pgraph;
  const PgraphSurface& surface = surfaces.color[bound];
  std::fprintf(stderr,
               "[PGRAPH-POST-PDA-PENDING-WRITE] index=%u kind=%s draw=%u surface=%08X write=%llu "
               "prim=%d mode=%u vsh=%08X blend=%d/%04X/%04X depth=%d/%d/%u alpha=%d/%u "
               "tex0=%08X/%08X path=%s\n",
               number, named, g.counters.draws, surface.offset,
               static_cast<unsigned long long>(surface.writeSerial),
               static_cast<int>(g.hostPrimitive), g.primitiveMode, g.programHash,
               static_cast<int>(g.blendEnable), g.blendSourceFactor, g.blendDestinationFactor,
               static_cast<int>(g.depthTestEnable), static_cast<int>(g.depthWriteEnable),
               g.depthFunction, static_cast<int>(g.alphaTestEnable), g.alphaFunction,
               nv2a_StageTextureAddress(nv2a_Pgraph, 0), g.stages[0].format, path);
  std::fflush(stderr);
  // The texture is read directly and not through the back buffer, so what is shown there is left
  // alone.
  nv2a_CaptureTextureBmp(surface.texture, path);
}
