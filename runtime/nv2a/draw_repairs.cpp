// The draw repairs' points in the state translation: the native-resolution haze passes, the
// shadow-quad restore of host depth, the forced depth base, the flare-grid pass flags and the
// draw pair's debug switches. Each point gathers what the rules need from the translator state
// and the surface caches; the rules themselves decide.
#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

namespace {

// The haze pass of the immediate draw under way: planned after the target binding, undone
// after the host draw.
Nv2aHazePlan g_haze{Nv2aHazePass::kOrdinary, 0, 0};
// Set only together with a non-ordinary g_haze and cleared with it. Nothing here calls Release on
// it.
ID3D11ShaderResourceView* g_hazeView = nullptr;

bool StageEnabled(const PgraphState& g, uint32_t stage) {
  return ((g.stages[stage].control0 >> 30) & 1) != 0;
}

// A negative or out-of-range index counts as no target and gives null, which callers must expect.
// Otherwise the result points into the live surface table, not to a copy.
PgraphSurface* BoundColor() {
  const PgraphSurfaces& s = nv2a_Surfaces;
  if (s.boundColor < 0 || s.boundColor >= static_cast<int32_t>(kColorSurfaceCount)) return nullptr;
  return &nv2a_Surfaces.color[s.boundColor];
}

// The colour surface stage 0 samples (stage 0 on), as both the haze and the flare rules see it.
PgraphSurface* Stage0Source(const PgraphState& g) {
  if (!StageEnabled(g, 0)) return nullptr;
  return nv2a_FindColorSurface(nv2a_StageTextureAddress(g, 0));
}

// Counts as ImmediateDraw does: a partial vertex is dropped and a zero stride gives 0 instead of a
// division by zero.
uint32_t PackedVertices(const PgraphState& g) {
  return g.inlineStride != 0 ? g.inlineWordCount / g.inlineStride : 0;
}

}  // namespace

// Needs the draw's target already bound and must run before the stages are applied. The plan is
// reset first, so every early return leaves an ordinary pass in which the stages use their own
// views.
void nv2a_BeginHazePass() {
  const PgraphState& g = nv2a_Pgraph;
  g_haze = Nv2aHazePlan{Nv2aHazePass::kOrdinary, 0, 0};
  g_hazeView = nullptr;
  Nv2aHazeFacts f{};
  f.primitiveVertices = PackedVertices(g);
  f.historyRows = g.historyCount;
  // Rows 0 and 2 are opposite corners when four vertices run round a quad. With fewer than three
  // rows the corners stay zero, and historyRows tells the rule so.
  if (g.historyCount >= 3) {
    f.x0 = g.attributeHistory[0][0][0];
    f.y0 = g.attributeHistory[0][0][1];
    f.x2 = g.attributeHistory[2][0][0];
    f.y2 = g.attributeHistory[2][0][1];
  }
  f.source = Stage0Source(g);
  f.target = BoundColor();
  f.depthTest = g.depthTestEnable != 0;
  f.blend = g.blendEnable != 0;
  for (uint32_t k = 0; k < 4; ++k) f.stageEnabled[k] = StageEnabled(g, k);
  for (uint32_t k = 0; k < 3; ++k) f.stageAddress[k] = nv2a_StageTextureAddress(g, k);
  f.blendSource = g.blendSourceFactor;
  f.blendDestination = g.blendDestinationFactor;
  const Nv2aHazePlan plan = nv2a_PlanHazePass(f, nv2a_GetHazeMode());
  if (plan.pass == Nv2aHazePass::kOrdinary || f.source == nullptr) return;
  ID3D11ShaderResourceView* view = nullptr;
  // The plan is stored only once a view exists. Otherwise nv2a_EndHazePass would finish a blur
  // that never began.
  if (!nv2a_BeginHazeDraw(plan, *f.source, &view) || view == nullptr) return;
  g_haze = plan;
  g_hazeView = view;
}

// A blur feeds one view to stages 0, 1 and 2, a composite to stage 0 alone. Null tells
// nv2a_ApplyDrawStages to keep the view it chose itself.
ID3D11ShaderResourceView* nv2a_HazeStageView(uint32_t stage) {
  switch (g_haze.pass) {
    case Nv2aHazePass::kBlur:
      return stage <= 2 ? g_hazeView : nullptr;
    case Nv2aHazePass::kComposite:
      return stage == 0 ? g_hazeView : nullptr;
    default:
      return nullptr;
  }
}

void nv2a_EndHazePass() {
  // Copied before the reset, because the closing step still needs the plan while the globals must
  // be ordinary again on every path out.
  const Nv2aHazePlan plan = g_haze;
  g_haze = Nv2aHazePlan{Nv2aHazePass::kOrdinary, 0, 0};
  g_hazeView = nullptr;
  const PgraphSurface* target = BoundColor();
  // Only a blur has closing work; a composite ends with the reset above.
  if (plan.pass != Nv2aHazePass::kBlur || target == nullptr) return;
  const PgraphSurfaces& s = nv2a_Surfaces;
  // An index outside the zeta table gives a null view, so a blur without a bound zeta still
  // reaches its closing step.
  ID3D11DepthStencilView* zeta =
      s.boundZeta >= 0 && s.boundZeta < static_cast<int32_t>(kZetaSurfaceCount)
          ? static_cast<ID3D11DepthStencilView*>(s.zeta[s.boundZeta].depthStencilView)
          : nullptr;
  nv2a_EndHazeBlur(plan, *target, zeta);
}

// Gathers the facts of an array draw and returns the rule's answer unchanged. The depthEnable
// passed in is the value the rule starts from; the guest's own test flag goes in separately as a
// fact.
uint32_t nv2a_RepairArrayDepthEnable(uint32_t depthEnable, uint32_t vertexBase,
                                     uint32_t vertexCount) {
  const PgraphState& g = nv2a_Pgraph;
  Nv2aArrayDepthFacts f{};
  f.primitiveMode = g.primitiveMode;
  f.vertexCount = vertexCount;
  f.vertexBase = vertexBase;
  f.colorAddress = nv2a_ColorTargetAddress();
  f.depthTest = g.depthTestEnable != 0;
  f.stencilTest = g.stencilTestEnable != 0;
  f.blend = g.blendEnable != 0;
  f.depthWrite = g.depthWriteEnable != 0;
  f.blendSource = g.blendSourceFactor;
  f.blendDestination = g.blendDestinationFactor;
  f.depthFunction = g.depthFunction;
  return nv2a_RepairedArrayDepth(f, depthEnable);
}

// Must run after the draw has set its depth states, since it overrides them: state 7 is the depth
// test and state 14 the depth write. The sky switch affects array draws only and leaves state 14
// alone.
void nv2a_DebugDepthStates(HostD3DDevice* device, Nv2aDrawKind kind, bool skyDraw) {
  const Nv2aDebugSwitches s = nv2a_DebugSwitches();
  if (s.noDepth) {
    device->ops->SetRenderState(device, 7, 0);
    device->ops->SetRenderState(device, 14, 0);
  }
  if (kind == Nv2aDrawKind::kArray && skyDraw && s.skyNoDepth) {
    device->ops->SetRenderState(device, 7, 0);
  }
}

bool nv2a_DebugNoCull() {
  return nv2a_DebugSwitches().noCull;
}

void nv2a_DebugSkyScissor(bool skyDraw) {
  if (skyDraw && nv2a_DebugSwitches().skyNoScissor) d3d8_SetScissorRect(0, 0, 0, 0, 0);
}

bool nv2a_DebugDropStageView(uint32_t stage, bool skyDraw) {
  return stage == 1 && skyDraw && nv2a_DebugSwitches().skyStage1Vram;
}

uint32_t nv2a_DebugStage0ColorOperation() {
  return nv2a_DebugStage0Operation(nv2a_DebugSwitches());
}

bool nv2a_DebugBlocksCombiner() {
  const Nv2aDebugSwitches s = nv2a_DebugSwitches();
  return s.textureOnly || s.diffuseOnly;
}

// With noDepth on, nv2a_DebugDepthStates turns depth writes off, so nv2a_FinishDraw must not mark
// the zeta as newly written.
bool nv2a_DebugZetaSerialAdvances() {
  return !nv2a_DebugSwitches().noDepth;
}

// Asked for by immediate draws that run a combiner program; the result becomes the program's
// passFlags. The source is null when stage 0 is off or no colour surface lies at its address.
uint32_t nv2a_FlareGridPassFlags() {
  const PgraphState& g = nv2a_Pgraph;
  Nv2aFlareFacts f{};
  f.source = Stage0Source(g);
  f.target = BoundColor();
  f.linearStage0 = nv2a_IsLinearFormat((g.stages[0].format >> 8) & 0xFF);
  f.transformMode = g.transformMode & 3;
  f.programStart = g.programStart;
  f.packedVertices = PackedVertices(g);
  f.historyRows = g.historyCount;
  f.depthTest = g.depthTestEnable != 0;
  f.blend = g.blendEnable != 0;
  f.colorMask = g.colorWriteMask;
  f.blendSource = g.blendSourceFactor;
  f.blendDestination = g.blendDestinationFactor;
  return nv2a_FlareGridFlags(f);
}
