// Gameplay draw captures: the two gates, the target filter, the selection of one draw among a
// frame's draws (by index, vertex base, shadow quad, canvas blend or program), the stencil line,
// the before and after pictures and the dump files of the chosen draw's vertices and state.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/nv2a/nv2a_internal.h"

extern uint32_t GameplayReachedFlag;  // written by the hooks when gameplay is reached

Nv2aGameplayDrawCapture nv2a_GameplayDraws{0, 0, false, false, false, 0, {}, 0, 0, {}, -1, false, 0};

namespace {

constexpr uint32_t kConstantBytes = 192 * 16;
constexpr uint32_t kProgramBytes = 136 * 16;
constexpr uint32_t kStateSummaryConstants = 48;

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
  return std::fclose(file) == 0 && written;
}

// P + suffix into out, skipped with one line when it does not fit.
bool DumpPath(char* out, size_t size, const char* base, const char* suffix) {
  return nv2a_FormatCapturePath(out, size, "gameplay dump", "%s%s", base, suffix);
}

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
  const uint64_t pitch = (stage.control1 >> 16) != 0 ? (stage.control1 >> 16) : uint64_t{width} * 4;
  const uint64_t bytes = pitch * height;
  const uint32_t address = nv2a_StageTextureAddress(nv2a_Pgraph, 0);
  const Nv2aGuestRam ram = nv2a_DiagGuestRam();
  if (ram.base == nullptr || bytes == 0 || uint64_t{address} + bytes > ram.size) return;
  char path[kCapturePathLength];
  if (DumpPath(path, sizeof path, base, ".texture0.bin")) {
    WriteBytes(path, ram.base + address, static_cast<size_t>(bytes));
  }
}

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
               g.polygonOffsetPoint, g.polygonOffsetLine, g.polygonOffsetFill,
               g.polygonOffsetBias, g.polygonOffsetScale, g.surfaceFormat);
  if (detailed) {
    nv2a_PrintDrawStateSummary(out);
    std::fprintf(out, "final_factor=%08X/%08X\n", g.finalCombinerConstants[0],
                 g.finalCombinerConstants[1]);
    for (uint32_t i = 0; i < 8; ++i) {
      std::fprintf(out, "factor%u=%08X/%08X\n", i, g.combinerFactor0[i], g.combinerFactor1[i]);
    }
  }
  for (uint32_t i = 0; i < 4; ++i) {
    const PgraphTextureStage& s = g.stages[i];
    std::fprintf(out,
                 "tex%u enabled=%d offset=%08X resolved=%08X format=%08X control0=%08X "
                 "control1=%08X rect=%08X address=%08X filter=%08X\n",
                 i, static_cast<int>(s.enabled != 0), s.offset, nv2a_StageTextureAddress(nv2a_Pgraph, i),
                 s.format, s.control0, s.control1, s.imageRect, s.address, s.filter);
  }
  for (uint32_t i = 0; i < 16; ++i) {
    const PgraphVertexArray& a = g.vertexArrays[i];
    const uint32_t dmaBase = a.dmaSelect != 0 ? g.vertexDmaB.base : g.vertexDmaA.base;
    std::fprintf(out, "array%u format=%08X offset=%08X resolved=%08X\n", i, a.format, a.offset,
                 (dmaBase + a.offset) & 0x7FFFFFF);
  }
  for (uint32_t i = 0; i < kStateSummaryConstants; ++i) {
    uint32_t words[4];
    std::memcpy(words, g.constants[i], sizeof words);
    std::fprintf(out, "constant%u=%08X,%08X,%08X,%08X\n", i, words[0], words[1], words[2],
                 words[3]);
  }
  // The constant-write ring, oldest first.
  const PgraphConstantWrite* order[64];
  uint32_t held = 0;
  for (const PgraphConstantWrite& write : g.constantRing) {
    if (write.sequence != 0) order[held++] = &write;
  }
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

void WriteDumpFiles(const char* base, const char* kind, uint32_t index, uint32_t vertexCount,
                    uint32_t vertexBase, const void* vertexData, uint32_t stride, bool detailed,
                    bool geometryOnly) {
  const PgraphState& g = nv2a_Pgraph;
  char path[kCapturePathLength];
  // A file that cannot be written is skipped; the others are still written.
  WriteBytes(base, vertexData, static_cast<size_t>(vertexCount) * stride);
  if (DumpPath(path, sizeof path, base, ".constants.bin")) {
    WriteBytes(path, g.constants, kConstantBytes);
  }
  if (DumpPath(path, sizeof path, base, ".program.bin")) {
    WriteBytes(path, g.program, kProgramBytes);
  }
  if (!geometryOnly) WriteTextureZero(base);
  if (DumpPath(path, sizeof path, base, ".state.txt")) {
    WriteStateFile(path, kind, index, vertexCount, vertexBase, stride, detailed);
  }
  std::fprintf(stderr, "[PGRAPH-GAMEPLAY-DRAW-DUMP] index=%u path=%s count=%u stride=%u\n",
               index, base, vertexCount, stride);
}

}  // namespace

static_assert(sizeof(PgraphState::constants) == kConstantBytes);
static_assert(sizeof(PgraphState::program) == kProgramBytes);

bool nv2a_DrawCaptureGateOpen() {
  Nv2aGameplayDrawCapture& c = nv2a_GameplayDraws;
  if (c.drawGateRequired < 0) c.drawGateRequired = Set("KESTRION_CAPTURE_DRAW_GATE_REQUIRED") ? 1 : 0;
  if (c.drawGateRequired == 0 && GameplayReachedFlag != 0) return true;
  if (c.drawGateOpened) return true;
  const char* gate = nv2a_EnvSwitch("KESTRION_CAPTURE_DRAW_GATE_FILE");
  if (gate == nullptr || gate[0] == '\0') return false;
  c.drawGateOpened = nv2a_ProbeFile(gate, nullptr);
  return c.drawGateOpened;
}

bool nv2a_ArrayCaptureGateOpen() {
  const char* gate = nv2a_EnvSwitch("KESTRION_CAPTURE_ARRAY_GATE_FILE");
  return gate == nullptr || nv2a_ProbeFile(gate, nullptr);
}

bool nv2a_GameplayCaptureTargetMatches() {
  const int32_t bound = nv2a_Surfaces.boundColor;
  if (bound < 0 || bound >= static_cast<int32_t>(kColorSurfaceCount)) return false;
  if (Set("KESTRION_CAPTURE_GAMEPLAY_ALL_TARGETS")) return true;
  if (Set("KESTRION_CAPTURE_GAMEPLAY_ANY_TARGET")) {
    const PgraphSurface& surface = nv2a_Surfaces.color[bound];
    return surface.logicalWidth == 640 && surface.logicalHeight == 480;
  }
  return nv2a_ColorTargetAddress() == kMainColorBuffer;
}

void nv2a_CountGameplayClear() {
  Nv2aGameplayDrawCapture& c = nv2a_GameplayDraws;
  ++c.clearNumber;
  c.captureIndex = 0;
  c.active = c.clearNumber == Number("KESTRION_CAPTURE_GAMEPLAY_DRAW_FRAME", 5);
}

void nv2a_NoteGameplayClear(uint32_t parameter) {
  if (!Set("KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_PREFIX") &&
      !Set("KESTRION_CAPTURE_GAMEPLAY_CLEAR_PREFIX") &&
      !Set("KESTRION_CAPTURE_GAMEPLAY_DRAW_PREFIX") && !Set("KESTRION_TRACE_GAMEPLAY_DRAWS")) {
    return;
  }
  if (!nv2a_DrawCaptureGateOpen() || !nv2a_GameplayCaptureTargetMatches()) return;
  nv2a_CountGameplayClear();
  const Nv2aGameplayDrawCapture& c = nv2a_GameplayDraws;
  std::fprintf(stderr,
               "[PGRAPH-GAMEPLAY-SERIES-CLEAR] index=%u draw=%u param=%08X array_active=%d "
               "draw_active=%d\n",
               c.clearNumber, nv2a_Pgraph.counters.draws, parameter,
               nv2a_GameplayCapture.seriesActive[0] != 0 ? 1 : 0, c.active ? 1 : 0);
  std::fflush(stderr);
}

void nv2a_CaptureGameplayDraw(const char* kind, uint32_t vertexCount, uint32_t vertexBase,
                              const void* vertexData, uint32_t stride, bool combinerChanged) {
  (void)combinerChanged;
  Nv2aGameplayDrawCapture& c = nv2a_GameplayDraws;
  const PgraphState& g = nv2a_Pgraph;
  c.afterRequest = false;

  const bool shadow = Set("KESTRION_CAPTURE_SHADOW_QUAD");
  const bool canvas = Set("KESTRION_CAPTURE_CANVAS_MASK");
  const bool shader = Set("KESTRION_CAPTURE_SHADER_HASH");
  const char* prefix = nv2a_EnvSwitch("KESTRION_CAPTURE_GAMEPLAY_DRAW_PREFIX");
  const bool trace = Set("KESTRION_TRACE_GAMEPLAY_DRAWS");
  if (prefix == nullptr && !trace) return;
  const bool oneShotMode = shadow || canvas || shader;
  if (oneShotMode) {
    if (c.oneShot || !nv2a_DrawCaptureGateOpen()) return;
  } else if (!c.active) {
    return;
  }
  if (!nv2a_GameplayCaptureTargetMatches()) return;

  const uint32_t index = c.captureIndex++;
  if (trace && !shadow) {
    std::fprintf(stderr,
                 "[PGRAPH-GAMEPLAY-DRAW-TRACE] clear=%u index=%u draw=%u kind=%s prim=%u "
                 "count=%u base=%08X stride=%u vsh=%08X tex0=%08X\n",
                 c.clearNumber, index, g.counters.draws + 1, kind, g.primitiveMode, vertexCount,
                 vertexBase, stride, g.programHash, nv2a_StageTextureAddress(nv2a_Pgraph, 0));
  }
  if (prefix == nullptr) return;

  bool selected = false;
  if (shadow) {
    if (IsShadowQuad(vertexCount)) {
      ++c.shadowOrdinal;
      selected = c.shadowOrdinal == Number("KESTRION_CAPTURE_SHADOW_ORDINAL", 1);
    }
  } else if (canvas) {
    selected = g.blendEnable != 0 && g.blendSourceFactor == 0x304 &&
               g.blendDestinationFactor == 0x305;
  } else if (shader) {
    const uint32_t hash =
        static_cast<uint32_t>(Number("KESTRION_CAPTURE_SHADER_HASH", 0, 16));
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
    ++c.shaderOrdinal;
    selected = c.shaderOrdinal == Number("KESTRION_CAPTURE_SHADER_ORDINAL", 8);
  } else if (Set("KESTRION_CAPTURE_GAMEPLAY_DRAW_EXACT_BASE")) {
    selected = vertexBase == Number("KESTRION_CAPTURE_GAMEPLAY_DRAW_EXACT_BASE", 0, 0);
  } else if (Set("KESTRION_CAPTURE_GAMEPLAY_DRAW_EXACT")) {
    selected = index == Number("KESTRION_CAPTURE_GAMEPLAY_DRAW_EXACT", 0);
  } else {
    uint64_t every = Number("KESTRION_CAPTURE_GAMEPLAY_DRAW_STRIDE", 50);
    if (every == 0) every = 1;
    selected = index >= Number("KESTRION_CAPTURE_GAMEPLAY_DRAW_MIN", 0) &&
               index <= Number("KESTRION_CAPTURE_GAMEPLAY_DRAW_LIMIT", 500) && index % every == 0;
  }
  if (!selected) return;

  if (oneShotMode) c.oneShot = true;
  float clipLow = 0.0f, clipHigh = 0.0f;
  std::memcpy(&clipLow, &g.clipMin, 4);
  std::memcpy(&clipHigh, &g.clipMax, 4);
  std::fprintf(stderr,
               "[PGRAPH-CAPTURE-STENCIL] index=%u enable=%d func=%u ref=%u mask=%08X write=%08X "
               "ops=%u/%u/%u zcontrol=%08X clip=%g/%g\n",
               index, static_cast<int>(g.stencilTestEnable), g.stencilFunction,
               g.stencilReference, g.stencilFunctionMask, g.stencilWriteMask, g.stencilOpFail,
               g.stencilOpDepthFail, g.stencilOpPass, g.zMinMaxControl,
               static_cast<double>(clipLow), static_cast<double>(clipHigh));
  std::fflush(stderr);

  const bool geometryOnly = Set("KESTRION_CAPTURE_GAMEPLAY_GEOMETRY_ONLY");
  const PgraphSurface& target = nv2a_Surfaces.color[nv2a_Surfaces.boundColor];
  const int32_t zeta = nv2a_Surfaces.boundZeta;
  void* zetaTexture = zeta >= 0 && zeta < static_cast<int32_t>(kZetaSurfaceCount)
                          ? nv2a_Surfaces.zeta[zeta].texture
                          : nullptr;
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
      const PgraphSurface* source = nv2a_FindColorSurface(nv2a_StageTextureAddress(nv2a_Pgraph, 0));
      if (source != nullptr) nv2a_DumpTextureRaw(source->texture, "canvas-source", index);
    }
    nv2a_TraceDepthBuffer(index);
    if (!nv2a_BlitSurfaceToBackBuffer(target)) return;
    // Both names must fit before either is used, so a capture is never half made.
    if (!nv2a_FormatCapturePath(beforePath, sizeof beforePath, "gameplay capture",
                                "%s-%04u-before.bmp", prefix, index) ||
        !nv2a_FormatCapturePath(c.afterPath, sizeof c.afterPath, "gameplay capture",
                                "%s-%04u-after-target.bmp", prefix, index)) {
      return;
    }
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
  if (canvas || shader || geometryOnly) {
    dump = nv2a_FormatCapturePath(base, sizeof base, "gameplay dump", "%s-%04u.bin", prefix, index);
  } else if (const char* dumpPath = nv2a_EnvSwitch("KESTRION_CAPTURE_GAMEPLAY_DRAW_DUMP_PATH")) {
    const bool chosen =
        (Set("KESTRION_CAPTURE_GAMEPLAY_DRAW_DUMP_INDEX") &&
         index == Number("KESTRION_CAPTURE_GAMEPLAY_DRAW_DUMP_INDEX", 0)) ||
        (Set("KESTRION_CAPTURE_GAMEPLAY_DRAW_DUMP_BASE") &&
         vertexBase == Number("KESTRION_CAPTURE_GAMEPLAY_DRAW_DUMP_BASE", 0, 0));
    dump = chosen && nv2a_FormatCapturePath(base, sizeof base, "gameplay dump", "%s", dumpPath);
  }
  if (dump && vertexData != nullptr && stride != 0) {
    WriteDumpFiles(base, kind, index, vertexCount, vertexBase, vertexData, stride,
                   canvas || shader, geometryOnly);
  }
  const Nv2aCaptureSinks& sinks = nv2a_GetCaptureSinks();
  if (!geometryOnly && beforePath[0] != '\0' && sinks.captureBackBuffer != nullptr) {
    sinks.captureBackBuffer(beforePath);
  }
  std::fflush(stderr);
}

void nv2a_FinishGameplayDraw(const char* kind) {
  Nv2aGameplayDrawCapture& c = nv2a_GameplayDraws;
  if (!c.afterRequest) return;
  c.afterRequest = false;
  const int32_t bound = nv2a_Surfaces.boundColor;
  if (bound < 0 || bound >= static_cast<int32_t>(kColorSurfaceCount)) return;
  nv2a_CaptureTextureBmp(nv2a_Surfaces.color[bound].texture, c.afterPath);
  std::fprintf(stderr,
               "[PGRAPH-GAMEPLAY-DRAW-AFTER] index=%u kind=%s draw=%u target=%08X path=%s\n",
               c.afterIndex, kind, nv2a_Pgraph.counters.draws, nv2a_ColorTargetAddress(),
               c.afterPath);
  std::fflush(stderr);
}

void nv2a_PrintDrawStateSummary(FILE* stream) {
  if (stream == nullptr) return;
  const PgraphState& g = nv2a_Pgraph;
  std::fprintf(stream,
               "draw=%u vsh=%08X mode=%u combiner=%08X stage_program=%08X other_stage=%08X "
               "final=%08X/%08X\n",
               g.counters.draws, g.programHash, g.primitiveMode, g.combinerControl,
               g.textureShaderProgram, g.otherStageInput, g.finalCombinerInputs[0],
               g.finalCombinerInputs[1]);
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
    const uint32_t bytes = type == 0 || type == 4 ? 4 : type == 1 || type == 5 ? components * 2
                                                                               : components * 4;
    if (components != 0) inlineOffset += (bytes + 3) & ~3u;
  }
  for (uint32_t i = 0; i < 4; ++i) {
    const PgraphTextureStage& s = g.stages[i];
    std::fprintf(stream,
                 "[PGRAPH-CAPTURE-ARRAY-TEX] stage=%u enabled=%d offset=%08X format=%08X "
                 "rect=%08X control0=%08X control1=%08X address=%08X filter=%08X\n",
                 i, static_cast<int>(s.enabled != 0), s.offset, s.format, s.imageRect,
                 s.control0, s.control1, s.address, s.filter);
  }
  for (uint32_t i = 0; i < 8; ++i) {
    std::fprintf(stream, "combiner%u color=%08X/%08X alpha=%08X/%08X\n", i,
                 g.combinerColorInputs[i], g.combinerColorOutputs[i], g.combinerAlphaInputs[i],
                 g.combinerAlphaOutputs[i]);
  }
}

namespace {

struct DepthTrace {
  uint32_t index;
  uint32_t control0;
};

void ReportDepth(const Nv2aTexelImage& image, void* context) {
  const DepthTrace* trace = static_cast<const DepthTrace*>(context);
  uint32_t low = 0xFFFFFF, high = 0, touched = 0, stencil = 0;
  double sum = 0.0;
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.bits + static_cast<size_t>(y) * image.rowPitch;
    for (uint32_t x = 0; x < image.width; ++x) {
      uint32_t texel;
      std::memcpy(&texel, row + 4 * x, 4);
      const uint32_t depth = texel & 0xFFFFFF;
      low = std::min(low, depth);
      high = std::max(high, depth);
      sum += depth;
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
  static constexpr uint32_t kSamples[5][2] = {
      {300, 180}, {320, 200}, {340, 220}, {360, 240}, {380, 260}};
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
  if (!Set("KESTRION_CAPTURE_GAMEPLAY_DRAW_DEPTH_TRACE") && !Set("KESTRION_CAPTURE_SHADOW_QUAD")) {
    return;
  }
  const int32_t bound = nv2a_Surfaces.boundZeta;
  if (bound < 0 || bound >= static_cast<int32_t>(kZetaSurfaceCount)) return;
  const PgraphZetaSurface& zeta = nv2a_Surfaces.zeta[bound];
  if (zeta.texture == nullptr || zeta.format != 2) return;
  DepthTrace trace{index, nv2a_Pgraph.controlWord0};
  bool created = false;
  const long result = nv2a_ReadHostTexture(zeta.texture, &ReportDepth, &trace, &created);
  if (result != 0) {
    std::fprintf(stderr, "[PGRAPH-DEPTH-TRACE] index=%u %s=%08lX\n", index,
                 created ? "map_failed" : "create_failed", static_cast<unsigned long>(result));
  }
  std::fflush(stderr);
}

void nv2a_ResetGameplayDrawCapture() {
  Nv2aGameplayDrawCapture& c = nv2a_GameplayDraws;
  c.clearNumber = 0;
  c.captureIndex = 0;
  c.active = false;
  c.afterRequest = false;
  c.postPdaWrites = 0;
}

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
  nv2a_CaptureTextureBmp(surface.texture, path);
}

void nv2a_ResetDiagnosticsForTest() {
  nv2a_GameplayDraws = Nv2aGameplayDrawCapture{};
  nv2a_GameplayDraws.drawGateRequired = -1;
  nv2a_ResetDumpsForTest();
  nv2a_ResetTracesForTest();
  nv2a_ResetSatelliteForTest();
}
