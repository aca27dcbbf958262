// Render targets sampled as textures: a stage whose address is that of a surface the host drew
// samples the host texture (or a copy of the current target) instead of stale guest bytes, and
// the game's one full-screen pass that reads its depth buffer as colour is recognised.
#include <cstdio>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

uint32_t nv2a_DepthSamplePassTarget = 0x2980000;
uint32_t nv2a_DepthSamplePassSource = 0x1E34000;

namespace {

// The pitch is the upper half of control1, and it counts only when it exceeds a tightly packed
// row. A field of zero, or one too small for the width, falls back to width * texelBytes. For 640
// texels of 4 bytes, a field of 0 gives 2560 and a field of 4096 gives 4096.
uint32_t StagePitch(uint32_t control1, uint32_t width, uint32_t texelBytes) {
  const uint32_t field = control1 >> 16;
  return field > width * texelBytes ? field : width * texelBytes;
}

// Pairs a surface's format number with the texture codes that may read its host texture directly.
// A surface of format 4 passes for code 0x1E but not for 0x12, which belongs to format 8. A format
// without a case accepts no code, so such a surface fails nv2a_SurfaceMatchesTexture.
bool FormatAccepts(int32_t surfaceFormat, uint32_t code) {
  switch (surfaceFormat) {
    case 1:
      return code == 0x1C;
    case 3:
      return code == 0x11 || code == 0x05;
    case 4:
      return code == 0x1E || code == 0x07;
    case 8:
      return code == 0x06 || code == 0x12 || code == 0x3F || code == 0x41;
    default:
      return false;
  }
}

const PgraphSurface* BoundColor() {
  return nv2a_ColorAt(nv2a_Surfaces.boundColor);
}

// The bound target in entry, offset or host texture: sampling it would read the target.
bool SameAsBound(const PgraphSurface* surface) {
  const PgraphSurface* bound = BoundColor();
  // Two cache entries can share an offset or a host texture, so comparing pointers is not enough.
  // The bound texture is tested for null first, because two entries without a texture would
  // otherwise count as the same.
  return bound != nullptr && (bound == surface || bound->offset == surface->offset ||
                              (bound->texture != nullptr && bound->texture == surface->texture));
}

// Each trace has its own line budget and goes silent once it is spent, as the counters below are
// only ever raised.
constexpr uint32_t kRequestLines = 512;
constexpr uint32_t kRejectLines = 512;
constexpr uint32_t kDepthSampleLines = 32;
uint32_t g_requestLines = 0;
uint32_t g_rejectLines = 0;
uint32_t g_depthSampleLines = 0;

// The first in-use colour surface whose guest rows hold the address.
const PgraphSurface* ContainingSurface(uint32_t address) {
  for (const PgraphSurface& c : nv2a_Surfaces.color) {
    if (c.inUse == 0) continue;
    // With antialias 2 the guest keeps two rows for each logical row: 480 logical rows at pitch
    // 2560 cover 960 * 2560 bytes. The end is summed in 64 bits so that a surface near the top of
    // the address range does not wrap.
    const uint64_t rows = c.antialias == 2 ? uint64_t{c.logicalHeight} * 2 : c.logicalHeight;
    if (address >= c.offset && address < uint64_t{c.offset} + uint64_t{c.pitch} * rows) return &c;
  }
  return nullptr;
}

// "offset/WxH/aa/pitch/format/gpu/serial", or "none".
const char* Describe(const PgraphSurface* c, char* out, size_t size) {
  // The result is either a literal or the caller's own buffer, so the buffer must outlive the
  // string. Two descriptions in one print call need two buffers, as in TraceRequest.
  if (c == nullptr) return "none";
  std::snprintf(out, size, "%08X/%ux%u/aa=%d/pitch=%u/fmt=%d/gpu=%d/serial=%llu", c->offset,
                c->logicalWidth, c->logicalHeight, c->antialias, c->pitch, c->format, c->gpu,
                static_cast<unsigned long long>(c->writeSerial));
  return out;
}

void TraceRequest(uint32_t address, uint32_t format, uint32_t rect, const PgraphSurface* exact) {
  // The budget is tested before the gate, so a spent trace no longer looks up switches. The first
  // call to the gate also starts its delay clock.
  if (g_requestLines >= kRequestLines || !nv2a_SurfaceTraceGateOpen()) return;
  ++g_requestLines;
  uint32_t width, height;
  nv2a_TextureSizeOf(format, rect, &width, &height);
  char exactText[160], containingText[160];
  std::fprintf(stderr, "[PGRAPH-SURFACE-TEX] addr=%08X format=%08X size=%ux%u exact=%s containing=%s\n",
               address, format, width, height, Describe(exact, exactText, sizeof exactText),
               Describe(ContainingSurface(address), containingText, sizeof containingText));
}

void TraceReject(uint32_t address, const PgraphSurface& c, uint32_t format, uint32_t rect,
                 uint32_t control0, uint32_t control1) {
  if (g_rejectLines >= kRejectLines || !nv2a_SwitchSet("KESTRION_TRACE_SURFACE_TEXTURE_REJECTS"))
    return;
  ++g_rejectLines;
  const uint32_t code = (format >> 8) & 0xFF;
  uint32_t width, height;
  nv2a_TextureSizeOf(format, rect, &width, &height);
  // A pitch is worked out for linear formats and printed as 0 for the rest. Codes 0x24 and 0x25
  // count 2 bytes per texel and the other linear codes 4, the same rule as in
  // nv2a_SurfaceMatchesTexture, so the line shows the value that was compared.
  const uint32_t pitch =
      nv2a_IsLinearFormat(code) ? StagePitch(control1, width, code == 0x24 || code == 0x25 ? 2 : 4)
                                : 0;
  std::fprintf(stderr,
               "[PGRAPH-SURFACE-TEX-REJECT] addr=%08X surface=%08X %ux%u aa=%d pitch=%u "
               "resolve=%ux%u/%u fmt=%d gpu=%d texture=%08X code=%02X %ux%u pitch=%u levels=%u "
               "cube=%d\n",
               address, c.offset, c.logicalWidth, c.logicalHeight, c.antialias, c.pitch,
               c.resolveWidth, c.resolveHeight, c.resolvePitch, c.format, c.gpu, format, code,
               width, height, pitch, nv2a_TextureLevelCount(format, code, control0),
               (format & 4) != 0 ? 1 : 0);
}

}  // namespace

// Decides from geometry and format alone whether the surface's host texture can stand in for the
// guest texture. It does not ask whether the surface was drawn by the host or is bound now;
// nv2a_SurfaceAsTexture tests that separately. A null surface, a cube map and a texture with more
// than one level are turned down at once.
bool nv2a_SurfaceMatchesTexture(const PgraphSurface* surface, uint32_t format, uint32_t rect,
                                uint32_t control0, uint32_t control1) {
  // The format code is the second byte of the format word: 0x00011229 gives 0x12.
  const uint32_t code = (format >> 8) & 0xFF;
  if (surface == nullptr || (format & 4) != 0 ||
      nv2a_TextureLevelCount(format, code, control0) > 1)
    return false;
  uint32_t width, height;
  nv2a_TextureSizeOf(format, rect, &width, &height);
  const bool ownSize = nv2a_SurfaceGuestWidth(surface->logicalWidth, static_cast<uint32_t>(surface->antialias)) == width &&
                       nv2a_SurfaceGuestHeight(surface->logicalHeight, static_cast<uint32_t>(surface->antialias)) == height;
  // The texture may have the guest size of the surface itself or the size kept in its resolve
  // fields; one of the two is enough, but width and height must come from the same pair.
  const bool resolvedSize = surface->resolveWidth == width && surface->resolveHeight == height;
  if (!ownSize && !resolvedSize) return false;
  if (nv2a_IsLinearFormat(code)) {
    const uint32_t pitch = StagePitch(control1, width, code == 0x24 || code == 0x25 ? 2 : 4);
    // Either recorded pitch will do, whichever of the two sizes matched. Formats that are not
    // linear skip this test.
    if (pitch != surface->pitch && pitch != surface->resolvePitch) return false;
  }
  return FormatAccepts(surface->format, code);
}

// Looks up the colour and depth entries that start exactly at the address, brings the colour entry
// up to date from a newer depth buffer if it can, and then returns its view. Null means that no
// host surface serves the request: none starts there, it is the bound target, its gpu flag is
// clear, or it does not match. The view is the entry's own and gets no extra reference here.
ID3D11ShaderResourceView* nv2a_SurfaceAsTexture(uint32_t address, uint32_t format,
                                                uint32_t rect, uint32_t control0,
                                                uint32_t control1) {
  PgraphSurface* colour = nv2a_FindColorSurface(address);
  PgraphZetaSurface* zeta = nv2a_FindZetaSurface(address);
  // Both kinds of surface can exist at one address. The depth buffer is converted into the colour
  // texture when the colour entry is not marked gpu and has the older serial, say 40 against 57.
  // FormatAccepts allows code 0x12 for surface format 8 alone, so no other colour surface gets
  // this far.
  if (colour != nullptr && zeta != nullptr && colour->gpu == 0 &&
      colour->writeSerial < zeta->writeSerial && zeta->format == 2 &&
      colour->texture != nullptr && colour->renderTargetView != nullptr &&
      !SameAsBound(colour) &&
      nv2a_SurfaceMatchesTexture(colour, format, rect, control0, control1) &&
      ((format >> 8) & 0xFF) == 0x12) {
    uint32_t width, height;
    nv2a_TextureSizeOf(format, rect, &width, &height);
    // The texture must also agree with the depth buffer in guest size and in pitch at 4 bytes per
    // texel. The conversion is the last operand, so it runs only after every comparison has
    // passed, and if it fails the entry's flags and serials stay as they were.
    if (width == nv2a_SurfaceGuestWidth(zeta->logicalWidth, zeta->antialias) &&
        height == nv2a_SurfaceGuestHeight(zeta->logicalHeight, zeta->antialias) &&
        StagePitch(control1, width, 4) == zeta->pitch &&
        nv2a_SurfacePasses().convertDepthToPackedColor(
            static_cast<ID3D11Texture2D*>(zeta->texture),
            static_cast<ID3D11ShaderResourceView*>(zeta->depthView),
            static_cast<ID3D11ShaderResourceView*>(zeta->stencilView), zeta->physicalWidth,
            zeta->physicalHeight, nullptr,
            static_cast<ID3D11RenderTargetView*>(colour->renderTargetView),
            colour->physicalWidth, colour->physicalHeight, zeta->uniformStencil,
            zeta->stencilValue, zeta->stencilBits, 0)) {
      // The colour entry now counts as host-drawn, which lets it pass the gpu test further down.
      // It takes over the depth buffer's serial instead of a new one, so the two compare as
      // equally recent and the depth buffer's next write is again the newer one.
      colour->drawn = 1;
      colour->gpu = 1;
      colour->writeSerial = zeta->writeSerial;
      colour->depthAliasOffset = zeta->offset;
      colour->depthAliasSerial = zeta->writeSerial;
      zeta->aliasSerial = zeta->writeSerial;
      if (g_depthSampleLines < kDepthSampleLines && nv2a_SurfaceTraceGateOpen()) {
        ++g_depthSampleLines;
        std::fprintf(stderr,
                     "[PGRAPH-SURFACE-DEPTH-SAMPLE] zeta=%08X %ux%u -> color=%08X %ux%u "
                     "serial=%llu stencil=%s/%u bits=%02X\n",
                     zeta->offset, zeta->physicalWidth, zeta->physicalHeight, colour->offset,
                     colour->physicalWidth, colour->physicalHeight,
                     static_cast<unsigned long long>(zeta->writeSerial),
                     zeta->uniformStencil ? "uniform" : "variable", zeta->stencilValue,
                     zeta->stencilBits);
      }
    }
  }
  TraceRequest(address, format, rect, colour);
  if (colour == nullptr) return nullptr;
  // Direct3D 11 does not allow a resource to be a render target and a shader input at the same
  // time. This case leaves before TraceReject because it is not a mismatch:
  // nv2a_CopyTargetForSampling can supply a copy.
  if (colour->gpu != 0 && SameAsBound(colour)) return nullptr;  // served by the copy path
  if (colour->gpu == 0 || !nv2a_SurfaceMatchesTexture(colour, format, rect, control0, control1)) {
    TraceReject(address, *colour, format, rect, control0, control1);
    return nullptr;
  }
  return static_cast<ID3D11ShaderResourceView*>(colour->shaderView);
}

// Compares the current state with the one known pass, test by test, and returns the depth surface
// to sample or null. The text behind reason is set on every path and names the first test that
// failed, so the order of the tests decides what a trace reports; reason itself must not be null.
// Unlike nv2a_DetectDepthSamplingPass, this pass reads stage 0 and has its depth test off.
PgraphZetaSurface* nv2a_MatchDepthSamplePass(uint32_t stage, uint32_t formatByte,
                                             const char** reason) {
  const PgraphState& g = nv2a_Pgraph;
  const PgraphSurface* target = BoundColor();
  const uint32_t source = nv2a_StageTextureAddress(0);
  PgraphZetaSurface* zeta = nullptr;
  const PgraphTextureStage& s = g.stages[0];
  // The rectangle holds the width in the upper half and the height in the lower: 0x028001E0 is 640
  // by 480.
  const uint32_t width = s.imageRect >> 16, height = s.imageRect & 0xFFFF;
  auto fail = [&](const char* name) -> PgraphZetaSurface* {
    *reason = name;
    return nullptr;
  };
  if (stage != 0) return fail("stage");
  if (formatByte != 0x12) return fail("color-format");
  if (target == nullptr) return fail("target-missing");
  if (target->offset != nv2a_DepthSamplePassTarget) return fail("target-offset");
  if (source != nv2a_DepthSamplePassSource) return fail("source-offset");
  if (g.programHash != nv2a_DepthSamplingProgramHash) return fail("vertex-shader");
  if (g.primitiveMode != 8) return fail("primitive-mode");
  if (g.textureShaderProgram != 1) return fail("stage-program");
  if (g.otherStageInput != 0x210000) return fail("other-stage-input");
  if (g.dotMapping != 0) return fail("dot-mapping");
  if (g.blendEnable != 0) return fail("blend-enabled");
  if (g.depthTestEnable != 0) return fail("depth-enabled");
  zeta = nv2a_FindZetaSurface(source);
  if (zeta == nullptr) return fail("zeta-missing");
  if (zeta->inUse == 0) return fail("zeta-invalid");
  // Serials from nv2a_NextWriteSerial start at 1, so 0 marks a depth buffer with no recorded write
  // since its entry was made.
  if (zeta->writeSerial == 0) return fail("zeta-unwritten");
  if (zeta->format != 2) return fail("zeta-format");
  if (width != nv2a_SurfaceGuestWidth(zeta->logicalWidth, zeta->antialias))
    return fail("texture-width");
  if (height != nv2a_SurfaceGuestHeight(zeta->logicalHeight, zeta->antialias))
    return fail("texture-height");
  // Depth format 2, which was required above, has 4 bytes per pixel, hence the texel size here.
  if (StagePitch(s.control1, width, 4) != zeta->pitch) return fail("texture-pitch");
  *reason = "matched";
  return zeta;
}

// Makes a new texture holding what the bound target shows now, with a view on it. On success the
// caller owns one reference to the returned view and one to the texture in outTexture, and has to
// release both. Every call creates another copy.
ID3D11ShaderResourceView* nv2a_CopyTargetForSampling(PgraphSurface* surface,
                                                     ID3D11Texture2D** outTexture) {
  // Cleared before any test, so each failure below leaves the caller with a null texture.
  if (outTexture != nullptr) *outTexture = nullptr;
  ID3D11Device* device = d3d8_GetDevice();
  ID3D11DeviceContext* context = d3d8_GetContext();
  if (surface == nullptr || surface != BoundColor() || device == nullptr || context == nullptr ||
      outTexture == nullptr || surface->texture == nullptr)
    return nullptr;
  auto* source = static_cast<ID3D11Texture2D*>(surface->texture);
  D3D11_TEXTURE2D_DESC desc{};
  source->GetDesc(&desc);
  // CopyResource needs the same size, format, levels and sample count on both sides, so those
  // fields stay as read. Only the usage flags change: the copy is a plain shader input, neither a
  // target nor visible to the CPU.
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  desc.CPUAccessFlags = 0;
  desc.MiscFlags = 0;
  ID3D11Texture2D* copy = nullptr;
  if (FAILED(device->CreateTexture2D(&desc, nullptr, &copy)) || copy == nullptr) return nullptr;
  // The target is taken off the pipeline for the copy and put back afterwards. boundColor and
  // boundZeta are not changed meanwhile, so the rebinding below must restore what they name,
  // including the depth view.
  d3d8_BindRenderTarget(nullptr, nullptr, 0, 0);
  context->CopyResource(copy, source);
  const PgraphZetaSurface* zeta = nv2a_ZetaAt(nv2a_Surfaces.boundZeta);
  d3d8_BindRenderTarget(static_cast<ID3D11RenderTargetView*>(surface->renderTargetView),
                        zeta != nullptr
                            ? static_cast<ID3D11DepthStencilView*>(zeta->depthStencilView)
                            : nullptr,
                        surface->physicalWidth, surface->physicalHeight);
  // The bind takes the physical size and this call the logical one, in the same order as in
  // nv2a_BindHostTarget.
  d3d8_SetRenderTargetSize(surface->logicalWidth, surface->logicalHeight);
  ID3D11ShaderResourceView* view = nullptr;
  // The target is already bound again at this point, so a failure has only the copy to give back.
  if (FAILED(device->CreateShaderResourceView(copy, nullptr, &view)) || view == nullptr) {
    copy->Release();
    return nullptr;
  }
  *outTexture = copy;
  return view;
}
