// The state translation both draws perform: the target and zeta binding, depth, cull and blend
// states, the four texture stages with their sources (a depth view, a copy of the bound target,
// a host-rendered surface or an uploaded texture), the combiner program or fixed-function stage
// 0, and after the draw the release of per-draw views and the marking of target and zeta.
#include <algorithm>
#include <cstdio>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

namespace {

// Translates guest state into host render states, stage bindings and a combiner program. An
// Nv2aDrawBinding carries the depth choice, program handle and stage views through a draw:
// nv2a_BindDrawTargets, nv2a_ApplyDrawStates, nv2a_ApplyDrawStages and, after the host draw,
// nv2a_FinishDraw. The stages step picks a source for each stage and marks the views the draw
// owns; the finish step releases those and advances the write serials. The two flags here keep
// diagnostic notes to one each until the test reset clears them.
bool g_oddContextNoted = false;
bool g_polygonModesNoted = false;

void SetRenderState(HostD3DDevice* device, uint32_t state, uint32_t value) {
  device->ops->SetRenderState(device, state, value);
}
void SetStageState(HostD3DDevice* device, uint32_t stage, uint32_t type, uint32_t value) {
  device->ops->SetTextureStageState(device, stage, type, value);
}

uint32_t FormatByte(const PgraphTextureStage& stage) {
  return (stage.format >> 8) & 0xFF;
}

uint32_t CullMode(const PgraphState& g) {
  // Host mode 1 culls nothing. Culling both faces (0x408) has no host mode; it also maps to 1 so
  // that points and lines still appear, while nv2a_CullsEveryTriangle reports the triangle draws
  // to be skipped.
  if (g.cullEnable == 0 || g.cullFace == 0x408 || nv2a_DebugNoCull()) return 1;
  // Host mode 2 culls clockwise faces and 3 counter-clockwise ones. Culling back faces (0x405)
  // with counter-clockwise fronts (0x901) makes both tests true, so they are equal and give 2;
  // culling front faces instead gives 3.
  return 2 + ((g.cullFace == 0x405) != (g.frontFace == 0x901) ? 1 : 0);
}

// The host fill mode (render state 8): the edges for the line mode, filled otherwise. The host
// has one mode for both faces; where the guest's two differ the front face's is drawn.
uint32_t FillMode(const PgraphState& g) {
  if (g.frontPolygonMode != g.backPolygonMode && !g_polygonModesNoted) {
    g_polygonModesNoted = true;
    std::fprintf(stderr,
                 "[PGRAPH] front polygon mode %04X and back %04X differ: the front one is drawn\n",
                 g.frontPolygonMode, g.backPolygonMode);
  }
  return g.frontPolygonMode == 0x1B01 ? 2 : 3;
}

// The cases are OpenGL blend equation values and the results are Direct3D blend operations. A
// value not listed, such as 0x8006, becomes add.
uint32_t BlendOperation(uint32_t equation) {
  switch (equation) {
    case 0x8007:
      return 4;  // minimum
    case 0x8008:
      return 5;  // maximum
    case 0x800A:
      return 2;  // subtract
    case 0x800B:
    case 0xF005:
      return 3;  // reverse subtract
    default:
      return 1;  // add
  }
}

// Field values 3 and 5 share one host mode, and 0, 1, 6 and 7 fall through to wrap.
uint32_t AddressMode(uint32_t field) {
  switch (field) {
    case 2:
      return 2;  // mirror
    case 3:
    case 5:
      return 3;  // clamp
    case 4:
      return 4;  // border
    default:
      return 1;  // wrap
  }
}

// Formats without alpha compare their colour key on the colour bytes only.
uint32_t ColorKeyMask(uint32_t formatByte) {
  switch (formatByte) {
    case 0x03:
    case 0x07:
    case 0x1C:
    case 0x1E:
      return 0x00FFFFFF;
    default:
      return 0xFFFFFFFF;
  }
}

void StageScale(const PgraphTextureStage& stage, float* sx, float* sy) {
  *sx = *sy = 1.0f;
  // Only linear formats are addressed in texels and need a scale; the others keep 1. A texture 640
  // wide gives sx = 1/640, so texel 320 lands at 0.5. A zero size also keeps 1, which avoids
  // dividing by zero.
  if (!nv2a_IsLinearFormat(FormatByte(stage))) return;
  uint32_t width = 0, height = 0;
  nv2a_StageTextureSize(stage, &width, &height);
  if (width != 0) *sx = 1.0f / static_cast<float>(width);
  if (height != 0) *sy = 1.0f / static_cast<float>(height);
}

// The bound colour surface when it is the entry or shares its memory or host texture.
bool SamplesBoundTarget(const PgraphSurface* entry) {
  const PgraphSurfaces& s = nv2a_Surfaces;
  if (entry == nullptr || s.boundColor < 0) return false;
  const PgraphSurface& target = s.color[s.boundColor];
  // Direct3D 11 cannot read a texture while it is bound for drawing, so any overlap must be
  // caught: the same entry, the same guest offset, or the same host texture. Two null textures do
  // not count as shared.
  return &target == entry || target.offset == entry->offset ||
         (target.texture != nullptr && target.texture == entry->texture);
}

// Steps shared by both kinds once the depth views were asked: a copy of the bound target when
// the stage samples it, else the host surface at the texture address.
void ChooseSurfaceView(const PgraphState& g, uint32_t k, Nv2aStageBinding* b) {
  const PgraphTextureStage& stage = g.stages[k];
  const uint32_t address = nv2a_StageTextureAddress(g, k);
  // Looked up before the early return because the callers pass the entry on even when a depth view
  // was already chosen.
  b->entry = nv2a_FindColorSurface(address);
  // A depth view found by the caller wins over any colour surface.
  if (b->view != nullptr) return;
  if (b->entry != nullptr &&
      nv2a_SurfaceMatchesTexture(b->entry, stage.format, stage.imageRect, stage.control0,
                                 stage.control1) &&
      SamplesBoundTarget(b->entry)) {
    // The draw owns both the copy's view and its texture until nv2a_ReleaseStageBindings. If no
    // view comes back the function still returns, and the stage falls back to
    // nv2a_PrepareStageTexture.
    b->view = nv2a_CopyTargetForSampling(b->entry, &b->copyTexture);
    b->releaseView = b->view != nullptr;
    return;
  }
  b->view =
      nv2a_SurfaceAsTexture(address, stage.format, stage.imageRect, stage.control0, stage.control1);
  // Repeated so that the entry reflects the surface table as it stands after the call above.
  b->entry = nv2a_FindColorSurface(address);
}

// The array draw's depth texture: the bound zeta sampled as a single-level 0x3F texture of its
// own size while depth is tested but not written.
bool SamplesBoundZeta(const PgraphState& g, uint32_t k, PgraphZetaSurface** zeta) {
  const PgraphSurfaces& s = nv2a_Surfaces;
  if (s.boundZeta < 0 || s.boundColor < 0) return false;
  PgraphZetaSurface& z = nv2a_Surfaces.zeta[s.boundZeta];
  const PgraphSurface& target = s.color[s.boundColor];
  const PgraphTextureStage& stage = g.stages[k];
  const uint32_t address = nv2a_StageTextureAddress(g, k);
  // A zeta whose serial is 0 has had no recorded write, so there is no depth to sample.
  if (z.inUse == 0 || z.writeSerial == 0) return false;
  if (z.format != 2 || z.antialias != 0) return false;
  if (g.depthTestEnable == 0 || g.depthWriteEnable != 0) return false;
  if (address != z.offset || address == target.offset) return false;
  if (FormatByte(stage) != 0x3F || (stage.format & 4) != 0) return false;
  if (nv2a_TextureLevelCount(stage.format, 0x3F, stage.control0) > 1) return false;
  const uint32_t width = stage.imageRect >> 16;
  const uint32_t height = stage.imageRect & 0xFFFF;
  if (width != z.logicalWidth || height != z.logicalHeight) return false;
  // The stage's pitch is the upper half of control1, but no less than four bytes a texel. At width
  // 640 a field of 0 gives 2560 and a field of 4096 gives 4096; the result must equal the zeta's
  // pitch exactly.
  if (std::max(stage.control1 >> 16, 4 * width) != z.pitch) return false;
  *zeta = &z;
  return true;
}

// Tries the depth match first and a colour surface second. The reason, zeta and fromDepth results
// go back to the caller for its trace.
void ChooseImmediateView(HostD3DDevice*, const PgraphState& g, uint32_t k, Nv2aStageBinding* b,
                         const char** reason, PgraphZetaSurface** zeta, bool* fromDepth) {
  const uint32_t formatByte = FormatByte(g.stages[k]);
  *zeta = nv2a_MatchDepthSamplePass(k, formatByte, reason);
  if (*zeta != nullptr) {
    b->view = nv2a_GetDepthCopyView(*zeta);
    // Set only if a copy view was really obtained. A match without a view leaves both flags false,
    // and ChooseSurfaceView goes on to look for a colour source.
    b->releaseView = *fromDepth = b->view != nullptr;
  }
  ChooseSurfaceView(g, k, b);
  d3d8_SetCombinerTexScaleEnable(
      k, nv2a_ConvertedDepthSwap(Nv2aDrawKind::kImmediate, b->view != nullptr, *fromDepth, b->entry,
                                 formatByte));
}

// Works in the same order as ChooseImmediateView, but finds its depth source with SamplesBoundZeta
// and can lose its view to a debug switch at the end.
void ChooseArrayView(const PgraphState& g, uint32_t k, bool skyDraw, Nv2aStageBinding* b) {
  const uint32_t formatByte = FormatByte(g.stages[k]);
  PgraphZetaSurface* zeta = nullptr;
  bool fromDepth = false;
  if (SamplesBoundZeta(g, k, &zeta)) {
    b->view = nv2a_GetDepthCopyView(zeta);
    b->releaseView = fromDepth = b->view != nullptr;
  }
  ChooseSurfaceView(g, k, b);
  d3d8_SetCombinerTexScaleEnable(
      k, nv2a_ConvertedDepthSwap(Nv2aDrawKind::kArray, b->view != nullptr, fromDepth, b->entry,
                                 formatByte));
  if (b->view != nullptr && nv2a_DebugDropStageView(k, skyDraw)) {
    if (b->releaseView) {
      // The release function takes all four stages and unbinds by index, so the binding is placed
      // at its own slot k; the other three are empty and pass through untouched.
      Nv2aStageBinding dropped[4] = {};
      dropped[k] = *b;
      nv2a_ReleaseStageBindings(dropped);
    }
    // Clearing the binding stops nv2a_FinishDraw from releasing the same references again. With no
    // view left, nv2a_ApplyDrawStages prepares an ordinary texture for the stage.
    b->view = nullptr;
    b->releaseView = false;
    b->copyTexture = nullptr;
  }
}

// Address modes, border colour and filters of a stage that has something bound.
void ApplySampling(HostD3DDevice* device, const PgraphTextureStage& stage, uint32_t k) {
  // The low three bits give the u mode and bits 8-10 the v mode: 0x0103 clamps u and wraps v.
  SetStageState(device, k, 13, AddressMode(stage.address & 7));
  SetStageState(device, k, 14, AddressMode((stage.address >> 8) & 7));
  SetStageState(device, k, 15, stage.word1B24);
  nv2a_ApplyTextureFilter(device, k, stage.filter, stage.control0,
                          nv2a_IsLinearFormat(FormatByte(stage)));
}

// Stays 0 without a vertex program. The second rule overrides the first: for host primitive 5 with
// depth test, gate and precise depth all on, the result is 2, not 1. Beyond primitive 6 only mode
// 1 is possible.
uint32_t DepthMode(const PgraphState& g, const Nv2aDrawBinding& draw) {
  const uint32_t h = draw.programHandle;
  const uint32_t p = g.hostPrimitive;
  uint32_t mode = 0;
  if (h != 0 && g.depthTestEnable != 0 && nv2a_GuestDepthGateOpen() && p >= 4) mode = 1;
  if (h != 0 && p >= 4 && p <= 6 && nv2a_PreciseDepthEnabled()) mode = 2;
  return mode;
}

void BuildCombiner(const PgraphState& g, const Nv2aDrawBinding& draw, CombinerProgram* program) {
  d3d8_BuildCombinerProgram(
      g.combinerControl, g.combinerColorInputs, g.combinerAlphaInputs, g.combinerColorOutputs,
      g.combinerAlphaOutputs, g.finalCombinerInputs[0], g.finalCombinerInputs[1], g.combinerFactor0,
      g.combinerFactor1, g.finalCombinerConstants[0], g.finalCombinerConstants[1],
      g.textureShaderProgram, g.dotMapping, g.otherStageInput, program);
  // Depends on draw.programHandle, so the vertex program must be chosen before the stages are
  // applied.
  program->depthMode = DepthMode(g, draw);
  // Reads the modes from the program just built, so it must follow the build call.
  const Nv2aDepthSamplingProgram sampling{program->textureModes[1], program->textureModes[2],
                                          static_cast<uint32_t>(program->inputStages[2])};
  program->screenStage = nv2a_DetectDepthSamplingPass(sampling);
}

}  // namespace

const char* nv2a_DrawKindName(Nv2aDrawKind kind) {
  return kind == Nv2aDrawKind::kImmediate ? "immediate" : "array";
}

uint32_t nv2a_StageTextureAddress(const PgraphState& g, uint32_t stage) {
  const PgraphTextureStage& s = g.stages[stage];
  // Context field 1 names DMA A and 2 names DMA B, as drivers write them; 0 and 3 read
  // through A as the hardware does, traced once (KESTRION_TRACE_TEXTURE_DMA).
  const uint32_t context = s.format & 3;
  // The flag is set even if the trace switch is off, so the environment is asked at most once
  // until the test reset.
  if ((context == 0 || context == 3) && !g_oddContextNoted) {
    g_oddContextNoted = true;
    if (nv2a_EnvSwitch("KESTRION_TRACE_TEXTURE_DMA") != nullptr) {
      std::fprintf(stderr,
                   "[PGRAPH-TEXTURE-DMA] stage=%u format=%08X context field %u reads DMA A\n",
                   stage, s.format, context);
    }
  }
  const uint32_t base = context == 2 ? g.textureDmaB.base : g.textureDmaA.base;
  // The sum wraps within 128 MB: offset 0x7FFF000 plus base 0x2000 is 0x8001000, which becomes
  // 0x1000.
  return (s.offset + base) & 0x7FFFFFF;
}

// Clears both once-only flags, so the texture context note and the polygon mode note can each
// appear again.
void nv2a_ResetTextureContextNoteForTest() {
  g_oddContextNoted = false;
  g_polygonModesNoted = false;
}

// Host types from 4 up are triangles. A true result means the caller must skip the draw. It also
// adds to the culled counters, so ask once per draw and only with the final primitive count.
bool nv2a_CullsEveryTriangle(uint32_t hostPrimitive, uint32_t primitives) {
  PgraphState& g = nv2a_Pgraph;
  // Points and lines have no face and are drawn; the debug switch that turns culling off wins.
  if (hostPrimitive < 4 || g.cullEnable == 0 || g.cullFace != 0x408 || nv2a_DebugNoCull()) {
    return false;
  }
  ++g.culledDraws;
  g.culledTriangles += primitives;
  if (nv2a_TracePgraphDraws()) {
    std::fprintf(stderr,
                 "[PGRAPH-D3D11] Draw culled: %u triangles, front and back faces (%u draws, %u "
                 "triangles so far)\n",
                 primitives, g.culledDraws, g.culledTriangles);
  }
  return true;
}

void nv2a_StageTextureSize(const PgraphTextureStage& stage, uint32_t* width, uint32_t* height) {
  nv2a_TextureSizeOf(stage.format, stage.imageRect, width, height);
}

// The arguments have no effect on the result. Both view choosers pass the 0 on as the stage's
// scale enable, the same value nv2a_ApplyDrawStages sets beforehand.
uint32_t nv2a_ConvertedDepthSwap(Nv2aDrawKind, bool, bool, const PgraphSurface*, uint32_t) {
  // Packed depth has one byte order both ways (red depth bits 8-15, green 0-7, blue the stencil,
  // alpha 16-23): a converted view read as a 0x12 texture already holds the guest's bytes, so no
  // view swaps red and blue.
  return 0;
}

void nv2a_BindDrawTargets(Nv2aDrawBinding* draw) {
  // Expects depthEnable to be filled in already. The returned depth source is kept for
  // nv2a_FinishDraw, which records it on the colour target.
  draw->depthSource = nv2a_BindDrawSurfaces(draw->depthEnable != 0);
}

void nv2a_ApplyDrawStates(HostD3DDevice* device, Nv2aDrawBinding* draw, bool skyDraw) {
  const PgraphState& g = nv2a_Pgraph;
  const bool immediate = draw->kind == Nv2aDrawKind::kImmediate;
  if (!immediate) {
    // The shared render states come first for array draws and only after the cull and fill states
    // for immediate ones. Where two writes touch the same state the later one stands, so moving
    // either call can change the result.
    nv2a_ApplyDrawRenderStates(device);
    nv2a_DebugSkyScissor(skyDraw);
  }
  // Takes the draw's own depth choice, not the guest flag, so a caller can override the test for a
  // single draw.
  SetRenderState(device, 7, draw->depthEnable);
  SetRenderState(device, 23, g.depthFunction);
  SetRenderState(device, 14, g.depthWriteEnable);
  // Placed after the three depth states because it may switch them off again.
  nv2a_DebugDepthStates(device, draw->kind, skyDraw);
  // State 137 is fixed-function lighting; it is turned off so that vertex colours arrive as given.
  SetRenderState(device, 137, 0);
  SetRenderState(device, 22, CullMode(g));
  SetRenderState(device, 8, FillMode(g));
  if (immediate) nv2a_ApplyDrawRenderStates(device);
  SetRenderState(device, 27, g.blendEnable);
  SetRenderState(device, 19, nv2a_BlendFactorToHost(g.blendSourceFactor));
  SetRenderState(device, 20, nv2a_BlendFactorToHost(g.blendDestinationFactor));
  SetRenderState(device, 171, BlendOperation(g.blendEquation));
}

void nv2a_ApplyDrawStages(HostD3DDevice* device, Nv2aDrawBinding* draw, bool skyDraw) {
  const PgraphState& g = nv2a_Pgraph;
  const HostD3DDeviceOps& ops = *device->ops;
  const bool immediate = draw->kind == Nv2aDrawKind::kImmediate;
  float sx = 1.0f, sy = 1.0f;
  if (immediate) {
    StageScale(g.stages[0], &sx, &sy);
    d3d8_SetCombinerTexScale(0, sx, sy);
  }
  bool stage0Bound = false;
  for (uint32_t k = 0; k < 4; ++k) {
    const PgraphTextureStage& stage = g.stages[k];
    Nv2aStageBinding& b = draw->stages[k];
    // Overwrites the binding without releasing anything, so the views of an earlier draw must
    // already have gone through nv2a_FinishDraw.
    b = Nv2aStageBinding{};
    const bool enabled = ((stage.control0 >> 30) & 1) != 0;
    StageScale(stage, &sx, &sy);
    d3d8_SetCombinerTexScale(k, sx, sy);
    d3d8_SetCombinerTexScaleEnable(k, 0);
    // A disabled stage gets colour key mode 0, so a mode left in its control word has no effect.
    d3d8_SetCombinerColorKey(k, enabled ? stage.control0 & 3 : 0, g.colorKey[k],
                             ColorKeyMask(FormatByte(stage)));
    SetStageState(device, k, 26, (stage.control0 >> 2) & 1);
    const char* reason = "stage-disabled";
    PgraphZetaSurface* zeta = nullptr;
    bool fromDepth = false;
    if (enabled) {
      if (immediate) {
        ChooseImmediateView(device, g, k, &b, &reason, &zeta, &fromDepth);
      } else {
        ChooseArrayView(g, k, skyDraw, &b);
      }
    }
    ID3D11ShaderResourceView* haze = immediate ? nv2a_HazeStageView(k) : nullptr;
    // The haze view replaces the stage's own view for this draw only. The one in b.view is still
    // held and is released at the end if it is owned.
    ID3D11ShaderResourceView* view = haze != nullptr ? haze : b.view;
    bool bound = view != nullptr;
    if (bound) {
      // The device's texture slot is emptied before the view is set, so an earlier texture does
      // not stay bound beside it.
      ops.SetTexture(device, k, nullptr);
      d3d8_SetStageShaderResource(k, view);
    } else {
      // Reached when no surface, depth or haze view was found. A disabled stage binds null, and a
      // stage that ends up with nothing bound skips its sampling states.
      b.texture = enabled ? nv2a_PrepareStageTexture(device, k) : nullptr;
      ops.SetTexture(device, k, b.texture);
      bound = b.texture != nullptr;
    }
    if (bound) ApplySampling(device, stage, k);
    if (k == 0) stage0Bound = bound;
    if (immediate) nv2a_TraceSatelliteDepthDecision(k, FormatByte(stage), reason, zeta, fromDepth);
  }
  CombinerProgram program{};
  if (immediate) {
    if (g.combinerWritten != 0) {
      BuildCombiner(g, *draw, &program);
      program.passFlags = nv2a_FlareGridPassFlags();
      d3d8_SetCombinerProgram(&program);
      return;
    }
    d3d8_SetCombinerProgram(nullptr);
    d3d8_SetPixelShaderHandle(0);
    if (stage0Bound) {
      // Fixed-function stage 0 with a texture: colour is texture times diffuse (operation 4),
      // alpha comes from the texture alone (operation 2, first argument).
      SetStageState(device, 0, 1, 4);
      SetStageState(device, 0, 2, 2);
      SetStageState(device, 0, 3, 0);
      SetStageState(device, 0, 4, 2);
      SetStageState(device, 0, 5, 2);
    } else {
      // With no texture on stage 0, both colour and alpha are taken straight from the diffuse
      // value.
      SetStageState(device, 0, 1, 2);
      SetStageState(device, 0, 2, 0);
      SetStageState(device, 0, 4, 2);
      SetStageState(device, 0, 5, 0);
    }
    return;
  }
  if (stage0Bound) {
    const PgraphTextureStage& stage = g.stages[0];
    // Array draws use the same set-up as immediate ones, except that the debug switches supply the
    // colour operation.
    SetStageState(device, 0, 1, nv2a_DebugStage0ColorOperation());
    SetStageState(device, 0, 2, 2);
    SetStageState(device, 0, 3, 0);
    SetStageState(device, 0, 4, 2);
    SetStageState(device, 0, 5, 2);
    SetStageState(device, 0, 13, AddressMode(stage.address & 7));
    SetStageState(device, 0, 14, AddressMode((stage.address >> 8) & 7));
    nv2a_ApplyTextureFilter(device, 0, stage.filter, stage.control0,
                            nv2a_IsLinearFormat(FormatByte(stage)));
  }
  // The fixed-function states above are set in either case, so dropping the combiner program is
  // enough to fall back to them.
  if (g.combinerWritten != 0 && !nv2a_DebugBlocksCombiner()) {
    BuildCombiner(g, *draw, &program);
    d3d8_SetCombinerProgram(&program);
  } else {
    d3d8_SetCombinerProgram(nullptr);
  }
}

// Gives up what the draw owns and empties each slot, so a second call on the same bindings does
// nothing.
void nv2a_ReleaseStageBindings(Nv2aStageBinding (&stages)[4]) {
  for (uint32_t k = 0; k < 4; ++k) {
    Nv2aStageBinding& b = stages[k];
    // A view without releaseView is only borrowed and must not be released here. An owned one is
    // unbound first, so the stage does not keep a view whose reference is gone.
    if (b.releaseView && b.view != nullptr) {
      d3d8_SetStageShaderResource(k, nullptr);
      b.view->Release();
    }
    // Checked apart from the view, because a copy can exist even when no view of it was obtained.
    if (b.copyTexture != nullptr) b.copyTexture->Release();
    b = Nv2aStageBinding{};
  }
}

// Call once after the host draw, while its targets are still bound: the marks go to whatever
// surfaces the bound indices name now.
void nv2a_FinishDraw(Nv2aDrawBinding* draw) {
  PgraphState& g = nv2a_Pgraph;
  PgraphSurfaces& s = nv2a_Surfaces;
  nv2a_ReleaseStageBindings(draw->stages);
  g.drawnSinceFlip = 1;
  if (s.boundColor >= 0) {
    PgraphSurface& target = s.color[s.boundColor];
    target.drawn = 1;
    target.gpu = 1;
    target.drawGeneration = s.frameGeneration;
    // Colour and zeta writes share one counter, so a larger serial means a later write. From 41,
    // this target gets 42 and a zeta written by the same draw gets 43.
    target.writeSerial = ++s.writeSerial;
    nv2a_CapturePostPdaPendingWrite(nv2a_DrawKindName(draw->kind));
    // Drawing again into the surface that waits for scanout restarts its waiting time.
    if (s.pendingScanout == s.boundColor) s.pendingSince = nv2a_MicrosecondClock();
    const PgraphZetaSurface* source = draw->depthSource;
    // Records which depth surface went with this colour and at which serial, or zeros without one.
    // It is read before the zeta serial advances below, so this draw's own depth write is not
    // included.
    target.depthAliasOffset = source != nullptr ? source->offset : 0;
    target.depthAliasSerial = source != nullptr ? source->writeSerial : 0;
    s.lastDrawn = s.boundColor;
  }
  // The host writes depth only while the depth test is on, so both flags must be set before the
  // zeta counts as changed.
  if (s.boundZeta >= 0 && draw->depthEnable != 0 && g.depthWriteEnable != 0 &&
      nv2a_DebugZetaSerialAdvances()) {
    s.zeta[s.boundZeta].writeSerial = ++s.writeSerial;
  }
  nv2a_TrackStencilWrites();
}
