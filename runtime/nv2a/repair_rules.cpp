// The draw repairs that make particular passes of the game look as they do on the console above
// the native 640 x 480, and the draw pair's debug switches: the native-resolution haze passes
// with their three intermediates, the shadow-quad restore of host depth, the forced depth base,
// the flare-grid pass flags and the switch table. The draws hand over what they know of the
// draw; the rules decide, and every failure leaves an ordinary draw.
#include <cmath>
#include <cstdlib>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

namespace {

// Recognises certain draws by their state alone and tells the caller how to alter them. A haze
// draw goes through three steps in order: the plan picks a pass and its intermediates, the begin
// step prepares the input and binds a blur's small target, and the end step copies the blur back
// and records it for the next plan. The depth repair likewise carries state from one draw to the
// next, so draws must be presented in the order they are issued. The flare flags and debug choices
// depend on the current draw and the switches.
constexpr uint32_t kSkyVertices = 528;
constexpr uint32_t kNativeWidth = 640, kNativeHeight = 480;
constexpr uint32_t kHalfWidth = 320, kHalfHeight = 240;
constexpr uint32_t kIntermediateFormat = 87;  // B8G8R8A8 unsigned normalised
constexpr uint32_t kIntermediateBindFlags = 0x28;  // shader resource and render target
constexpr uint32_t kBlendZero = 0, kBlendOne = 1, kBlendSourceAlpha = 0x302;
constexpr uint32_t kQuads = 8, kTriangleStrip = 6, kLessOrEqual = 4;
constexpr uint32_t kProbeProgramStart = 64;

constexpr const char* kNoDepth = "KESTRION_DEBUG_NO_DEPTH";
constexpr const char* kNoCull = "KESTRION_DEBUG_NO_CULL";
constexpr const char* kSkyNoDepth = "KESTRION_DEBUG_SKY_NO_DEPTH";
constexpr const char* kSkyNoScissor = "KESTRION_DEBUG_SKY_NO_SCISSOR";
constexpr const char* kSkyStage1Vram = "KESTRION_DEBUG_SKY_STAGE1_VRAM";
constexpr const char* kTextureOnly = "KESTRION_DEBUG_TEXTURE_ONLY";
constexpr const char* kDiffuseOnly = "KESTRION_DEBUG_DIFFUSE_ONLY";
constexpr const char* kForceDepthBase = "KESTRION_DEBUG_FORCE_DEPTH_BASE";
constexpr const char* kDisableFlareGrid = "KESTRION_DISABLE_FLARE_GRID";

// The surface and serial the last blur pass wrote; the chain is trusted only while that surface
// still carries the serial.
uint32_t g_hazeAddress = 0;
uint64_t g_hazeSerial = 0;

// Open from a shadow quad until a draw uses another colour surface or turns the depth test on; the
// address is the surface the quad drew to.
bool g_shadowRestore = false;
uint32_t g_shadowAddress = 0;

bool SwitchSet(const char* name) {
  return nv2a_EnvSwitch(name) != nullptr;
}

// Compares two opposite corners with the target's logical size. The absolute value accepts
// mirrored quads, and each side may be off by one: a width of 639 to 641 passes for 640.
bool SpansLogicalSize(const Nv2aHazeFacts& f) {
  const float width = static_cast<float>(f.target->logicalWidth);
  const float height = static_cast<float>(f.target->logicalHeight);
  return std::fabs(std::fabs(f.x2 - f.x0) - width) <= 1.0f &&
         std::fabs(std::fabs(f.y2 - f.y0) - height) <= 1.0f;
}

bool HasLogicalSize(const PgraphSurface& s, uint32_t width, uint32_t height) {
  return s.logicalWidth == width && s.logicalHeight == height;
}

Nv2aHazePass PassKind(const Nv2aHazeFacts& f) {
  const bool sameTexture =
      f.stageAddress[0] == f.stageAddress[1] && f.stageAddress[1] == f.stageAddress[2];
  // A blur is an unblended draw to a half-size target that samples one texture through stages 0 to
  // 2; a composite adds a single texture onto a native-size target. Stages 0 and 3 are checked by
  // the planner before this is called.
  if (HasLogicalSize(*f.target, kHalfWidth, kHalfHeight) && !f.blend && f.stageEnabled[1] &&
      f.stageEnabled[2] && sameTexture) {
    return Nv2aHazePass::kBlur;
  }
  if (HasLogicalSize(*f.target, kNativeWidth, kNativeHeight) && !f.stageEnabled[1] &&
      !f.stageEnabled[2] && f.blend && f.blendSource == kBlendOne &&
      f.blendDestination == kBlendOne) {
    return Nv2aHazePass::kComposite;
  }
  return Nv2aHazePass::kOrdinary;
}

bool CreateIntermediates(ID3D11Device* device) {
  Nv2aDownsampleChain& c = nv2a_DownsampleChain;
  for (uint32_t i = 0; i < 3; ++i) {
    // A slot counts as complete once it has a texture, so after a failure the caller has to
    // release the chain; otherwise a slot lacking its views would be skipped next time.
    if (c.texture[i] != nullptr) continue;
    D3D11_TEXTURE2D_DESC d{};
    d.Width = i == 0 ? kNativeWidth : kHalfWidth;
    d.Height = i == 0 ? kNativeHeight : kHalfHeight;
    d.MipLevels = d.ArraySize = 1;
    d.Format = static_cast<DXGI_FORMAT>(kIntermediateFormat);
    d.SampleDesc.Count = 1;
    d.Usage = D3D11_USAGE_DEFAULT;
    d.BindFlags = kIntermediateBindFlags;
    ID3D11Texture2D* texture = nullptr;
    ID3D11RenderTargetView* target = nullptr;
    ID3D11ShaderResourceView* view = nullptr;
    const bool made = SUCCEEDED(device->CreateTexture2D(&d, nullptr, &texture)) &&
                      SUCCEEDED(device->CreateRenderTargetView(texture, nullptr, &target)) &&
                      SUCCEEDED(device->CreateShaderResourceView(texture, nullptr, &view));
    // The pointers are stored even when a step failed, so that releasing the chain also frees what
    // was made for the unfinished slot.
    c.texture[i] = texture;
    c.renderTargetView[i] = target;
    c.shaderView[i] = view;
    if (!made) return false;
  }
  return true;
}

}  // namespace

Nv2aHazePlan nv2a_PlanHazePass(const Nv2aHazeFacts& f, int32_t hazeMode) {
  Nv2aDownsampleChain& c = nv2a_DownsampleChain;
  if (!nv2a_HazeDataValid) {
    // A haze mode change ends any chain.
    c.hazeIndex = 0;
    nv2a_HazeDataValid = true;
  }
  const Nv2aHazePlan ordinary{Nv2aHazePass::kOrdinary, 0, 0};
  // The null tests stand before any use of the surfaces. Any fact that does not fit gives the
  // ordinary plan, which leaves the recorded chain as it is.
  if (hazeMode != 1 || f.primitiveVertices != 4 || f.historyRows != 4 || !f.stageEnabled[0] ||
      f.source == nullptr || f.target == nullptr || f.depthTest || f.stageEnabled[3]) {
    return ordinary;
  }
  const PgraphSurface& target = *f.target;
  // A target stored at its logical size is not scaled up, so there is nothing to repair.
  if (target.physicalWidth == target.logicalWidth && target.physicalHeight == target.logicalHeight)
    return ordinary;
  if (!SpansLogicalSize(f)) return ordinary;
  const Nv2aHazePass pass = PassKind(f);
  if (pass == Nv2aHazePass::kOrdinary) return ordinary;

  uint32_t source = 0;
  // The chain continues only if this draw samples the surface the last blur wrote and nothing has
  // written to it since. Otherwise a blur may start a new chain from a native-size source, while a
  // composite has nothing to read and stays ordinary.
  if (c.hazeIndex != 0 && f.source->offset == g_hazeAddress &&
      f.source->writeSerial == g_hazeSerial) {
    source = c.hazeIndex;
  } else if (pass != Nv2aHazePass::kBlur ||
             !HasLogicalSize(*f.source, kNativeWidth, kNativeHeight)) {
    return ordinary;
  }
  // Blurs alternate between intermediates 1 and 2, so a pass never samples the one it draws to:
  // the first goes 0 to 1, the next 1 to 2, then 2 to 1. A composite keeps its own target, and its
  // destination of 0 is unused.
  return {pass, source, pass == Nv2aHazePass::kBlur ? (source == 1 ? 2u : 1u) : 0u};
}

bool nv2a_BeginHazeDraw(const Nv2aHazePlan& plan, const PgraphSurface& source,
                        ID3D11ShaderResourceView** view) {
  *view = nullptr;
  if (plan.pass == Nv2aHazePass::kOrdinary) return false;
  ID3D11Device* device = d3d8_GetDevice();
  if (device == nullptr) return false;
  if (!CreateIntermediates(device)) {
    nv2a_ReleaseDownsampleChain();
    return false;
  }
  Nv2aDownsampleChain& c = nv2a_DownsampleChain;
  // Source 0 means the chain starts here, so the scaled-up surface is first reduced to 640 x 480.
  // Later passes find their input in the intermediate left by the blur before.
  if (plan.source == 0 &&
      d3d8_ResolveSurface(static_cast<ID3D11ShaderResourceView*>(source.shaderView),
                          static_cast<ID3D11RenderTargetView*>(c.renderTargetView[0]),
                          kNativeWidth, kNativeHeight) == 0) {
    return false;
  }
  *view = static_cast<ID3D11ShaderResourceView*>(c.shaderView[plan.source]);
  if (plan.pass == Nv2aHazePass::kBlur) {
    // The small target is bound after every step that can fail, so a false return never leaves it
    // bound. The composite skips this and draws to the target already in place.
    d3d8_BindRenderTarget(static_cast<ID3D11RenderTargetView*>(c.renderTargetView[plan.destination]),
                          nullptr, kHalfWidth, kHalfHeight);
    d3d8_SetRenderTargetSize(kHalfWidth, kHalfHeight);
  }
  return true;
}

void nv2a_EndHazeBlur(const Nv2aHazePlan& plan, const PgraphSurface& target,
                      ID3D11DepthStencilView* zeta) {
  // Call this only after the begin step returned true for the same plan; it checks just the pass
  // and would otherwise copy an intermediate that was not drawn.
  if (plan.pass != Nv2aHazePass::kBlur) return;
  Nv2aDownsampleChain& c = nv2a_DownsampleChain;
  ID3D11RenderTargetView* targetView = static_cast<ID3D11RenderTargetView*>(target.renderTargetView);
  // The blur was drawn at 320 x 240, so it is stretched back over the guest's own target, keeping
  // that surface current for other readers. The target and its depth view are then bound again for
  // the draws that follow.
  d3d8_ResolveSurface(static_cast<ID3D11ShaderResourceView*>(c.shaderView[plan.destination]),
                      targetView, target.physicalWidth, target.physicalHeight);
  d3d8_BindRenderTarget(targetView, zeta, target.physicalWidth, target.physicalHeight);
  d3d8_SetRenderTargetSize(target.logicalWidth, target.logicalHeight);
  c.hazeIndex = plan.destination;
  g_hazeAddress = target.offset;
  // The serial the post-draw marking then gives the target.
  g_hazeSerial = nv2a_Surfaces.writeSerial + 1;
}

uint32_t nv2a_RepairedArrayDepth(const Nv2aArrayDepthFacts& f, uint32_t depthEnable) {
  // The open restore is handled before the test for a new shadow quad, so a quad affects later
  // draws and not itself. A quad on another surface closes the old restore here and opens one for
  // its own address below.
  if (g_shadowRestore) {
    if (f.colorAddress != g_shadowAddress || f.depthTest) {
      g_shadowRestore = false;
    } else if (f.primitiveMode == kTriangleStrip && !f.stencilTest && f.depthWrite &&
               f.depthFunction == kLessOrEqual) {
      depthEnable = 1;
    }
  }
  const bool shadowQuad = f.primitiveMode == kQuads && f.vertexCount == 4 && !f.depthTest &&
                          f.stencilTest && f.blend && f.blendSource == kBlendZero &&
                          f.blendDestination == kBlendSourceAlpha;
  if (shadowQuad) {
    g_shadowAddress = f.colorAddress;
    g_shadowRestore = true;
  }
  // The forced base is independent of the shadow state and, like it, can turn depth on but never
  // off. The text is read as hexadecimal, so 1A0 matches a vertex base of 0x1A0.
  if (const char* base = nv2a_EnvSwitch(kForceDepthBase)) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(base, &end, 16);
    // Only a whole hexadecimal number names a base; an empty or malformed value names none.
    if (end != base && *end == '\0' && value == f.vertexBase) depthEnable = 1;
  }
  return depthEnable;
}

bool nv2a_ShadowRestoreOpen() {
  return g_shadowRestore;
}

void nv2a_ResetShadowRestoreForTest() {
  g_shadowRestore = false;
  g_shadowAddress = 0;
}

uint32_t nv2a_FlareGridFlags(const Nv2aFlareFacts& f) {
  if (SwitchSet(kDisableFlareGrid)) return 0;
  if (f.source == nullptr || f.target == nullptr || !f.linearStage0) return 0;
  uint32_t flags = 0;
  // The probe draw is tested first and needs every condition, including no blending, so it cannot
  // overlap with the additive draws that get 1.
  if (f.transformMode == 2 && f.programStart == kProbeProgramStart &&
      f.packedVertices == f.historyRows && !f.depthTest && !f.blend &&
      f.colorMask == 0x01010101u && f.source != f.target) {
    flags = 3;
  } else if (f.blend && f.blendSource == kBlendSourceAlpha && f.blendDestination == kBlendOne) {
    flags = 1;
  }
  if (flags != 0) {
    const PgraphSurface& t = *f.target;
    // The ratio turns physical pixels into logical ones: 640 logical over 1920 physical gives a
    // third. A zero physical size falls back to 1 instead of dividing by zero. It is set only for
    // draws with flags, so others leave the previous ratio in place.
    const float x = t.physicalWidth != 0 ? static_cast<float>(t.logicalWidth) / t.physicalWidth : 1;
    const float y =
        t.physicalHeight != 0 ? static_cast<float>(t.logicalHeight) / t.physicalHeight : 1;
    d3d8_SetCombinerFlareGridRatio(x, y);
  }
  return flags;
}

Nv2aDebugSwitches nv2a_DebugSwitches() {
  Nv2aDebugSwitches s{};
  s.noDepth = SwitchSet(kNoDepth);
  s.noCull = SwitchSet(kNoCull);
  s.skyNoDepth = SwitchSet(kSkyNoDepth);
  s.skyNoScissor = SwitchSet(kSkyNoScissor);
  s.skyStage1Vram = SwitchSet(kSkyStage1Vram);
  s.textureOnly = SwitchSet(kTextureOnly);
  s.diffuseOnly = SwitchSet(kDiffuseOnly);
  return s;
}

bool nv2a_IsSkyDraw(uint32_t vertexCount) {
  // The vertex count alone decides, so a change to how the sky is drawn or counted has to be
  // matched in the constant.
  return vertexCount == kSkyVertices;
}

uint32_t nv2a_DebugStage0Operation(const Nv2aDebugSwitches& switches) {
  // Texture-only wins when both switches are set; 4 is the result with neither.
  if (switches.textureOnly) return 2;
  if (switches.diffuseOnly) return 3;
  return 4;
}
