// Render-target binding and the full-screen surface passes: masked clear, resolve, the
// letterboxed blit to the back buffer, the guest framebuffer upload, image and video composition
// and the conversions between depth-stencil surfaces and the same bytes seen as packed colour.
// Every pass draws one full-screen triangle and puts back the context state it changes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/d3d/d3d.h"

namespace {

// Runs the fixed full-screen passes on the shared device state. Each pass makes sure its shaders
// and states exist, creating them on first use and keeping them in that state, then saves the
// context, draws one triangle whose area is set by the viewport, and restores. The resolve vertex
// shader serves the passes here, so the resolve pipeline has to exist before a pass draws. Depth
// conversions choose between a shader that writes stencil directly and a slower route that builds
// the stencil one bit per draw. Passes that change the render targets bind the earlier ones again
// or, when blitting, leave the back buffer bound.
HostDeviceState& S() {
  return d3d8_State();
}

template <typename T>
void ReleaseAndClear(T*& object) {
  if (object != nullptr) {
    object->Release();
    object = nullptr;
  }
}

// Builds a triangle from the vertex number alone, so no vertex buffer is needed. Ids 0, 1 and 2
// give uv (0,0), (2,0) and (0,2), which become positions (-1,1), (3,1) and (-1,-3). The triangle
// overshoots the viewport, and the part inside it has uv running from 0 to 1.
const char kResolveVs[] = R"(
struct VsOut { float4 pos : SV_Position; float2 uv : TEXCOORD0; };
VsOut main(uint id : SV_VertexID) {
  VsOut o;
  float2 uv = float2((id << 1) & 2, id & 2);
  o.pos = float4(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0, 0.0, 1.0);
  o.uv = uv;
  return o;
}
)";

// Alpha is forced to 1, so whatever the source surface kept in its alpha channel does not reach
// the target.
const char kResolvePs[] = R"(
Texture2D source : register(t0);
SamplerState smp : register(s0);
float4 main(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target {
  return float4(source.Sample(smp, uv).rgb, 1.0);
}
)";

const char kMaskedClearPs[] = R"(
cbuffer ClearConstants : register(b0) { float4 clear_color; };
float4 main(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target { return clear_color; }
)";

// With the key on, the video shows only where the background equals the key colour. Both are
// rounded to whole bytes first, so float error cannot break the match, and the background is read
// with Load because filtering would blend neighbouring texels and miss the key. Alpha takes no
// part in the comparison.
const char kPvideoPs[] = R"(
cbuffer PvideoConstants : register(b0) {
  float4 source_uv; float4 background_pixels; float4 color_key; float4 background_size;
};
Texture2D video : register(t0);
Texture2D background : register(t1);
SamplerState smp : register(s0);
float4 main(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target {
  if (color_key.w > 0.5) {
    int2 p = int2(background_pixels.xy + uv * background_pixels.zw);
    p = clamp(p, int2(0, 0), int2(background_size.xy) - 1);
    int3 b = int3(round(saturate(background.Load(int3(p, 0)).rgb) * 255.0));
    int3 k = int3(round(saturate(color_key.rgb) * 255.0));
    if (b.x != k.x || b.y != k.y || b.z != k.z) discard;
  }
  return video.Sample(smp, source_uv.xy + uv * source_uv.zw);
}
)";

// The packed view of a 24-bit depth with 8-bit stencil, both ways: G the low depth byte, R the
// middle, A the high, B the stencil (the guest's B, G, R, A view of its zeta word).
const char kPackedCommon[] = R"(
Texture2D<float4> packed : register(t0);
uint4 PackedBytes(float4 pos) {
  return uint4(round(saturate(packed.Load(int3(int2(pos.xy), 0))) * 255.0));
}
uint PackedDepthBits(uint4 v) { return v.g | (v.r << 8) | (v.a << 16); }
)";

// Writes depth and stencil in one draw, which needs a device that accepts a stencil reference from
// the pixel shader. A depth of 0x123456 arrives as G = 0x56, R = 0x34, A = 0x12 and is put
// together again before the division by 2^24 - 1.
const char kPackedToDepthPs[] = R"(
struct PsOut { float depth : SV_Depth; uint stencil : SV_StencilRef; };
PsOut main(float4 pos : SV_Position) {
  uint4 v = PackedBytes(pos);
  PsOut o;
  o.depth = PackedDepthBits(v) / 16777215.0;
  o.stencil = v.b;
  return o;
}
)";

// Depth alone, for devices without shader-written stencil; the stencil bits follow in separate
// draws.
const char kPackedToDepthFallbackPs[] = R"(
float main(float4 pos : SV_Position) : SV_Depth {
  return PackedDepthBits(PackedBytes(pos)) / 16777215.0;
}
)";

// Compiled once per bit. Pixels lacking the bit are discarded, so the stencil state writes its
// reference bit just where the source has it.
const char kPackedStencilBitPs[] = R"(
void main(float4 pos : SV_Position) {
  if ((PackedBytes(pos).b & STENCIL_BIT) == 0) discard;
}
)";

// SourceTexel scales by nearest texel in integers, with alias_dims holding source size then target
// size. From 640 to 1280 wide, target column 3 reads (3 * 640 + 640) / 1280 = 2; column 1279 would
// read 640, so min holds it at 639. With equal sizes the mapping is one to one.
const char kAliasCommon[] = R"(
cbuffer AliasConstants : register(b0) { uint4 alias_dims; };
Texture2D<float> depthSource : register(t0);
Texture2D<uint2> stencilSource : register(t1);
int3 SourceTexel(float4 pos) {
  uint2 d = uint2(pos.xy);
  uint2 s = min((d * alias_dims.xy + alias_dims.zw / 2) / alias_dims.zw, alias_dims.xy - 1);
  return int3(s, 0);
}
uint DepthBits(int3 t) { return (uint)round(saturate(depthSource.Load(t)) * 16777215.0); }
float4 PackedColour(uint zb, uint s) {
  return float4((zb >> 8) & 255, zb & 255, s, (zb >> 16) & 255) / 255.0;
}
)";

// Colour and depth are both made from the same 24-bit integer, so the two target surfaces describe
// the same value after the conversion.
const char kDepthAliasPs[] = R"(
struct PsOut { float4 colour : SV_Target; float depth : SV_Depth; uint stencil : SV_StencilRef; };
PsOut main(float4 pos : SV_Position) {
  int3 t = SourceTexel(pos);
  uint zb = DepthBits(t);
  uint s = stencilSource.Load(t).g & 255;
  PsOut o;
  o.colour = PackedColour(zb, s);
  o.depth = zb / 16777215.0;
  o.stencil = s;
  return o;
}
)";

// The stencil still reaches the colour target here; what is left out is the write to the target's
// stencil plane, which the caller handles by a clear, by keeping it, or by bit passes.
const char kDepthAliasUniformPs[] = R"(
struct PsOut { float4 colour : SV_Target; float depth : SV_Depth; };
PsOut main(float4 pos : SV_Position) {
  int3 t = SourceTexel(pos);
  uint zb = DepthBits(t);
  PsOut o;
  o.colour = PackedColour(zb, stencilSource.Load(t).g & 255);
  o.depth = zb / 16777215.0;
  return o;
}
)";

const char kDepthAliasStencilBitPs[] = R"(
void main(float4 pos : SV_Position) {
  if ((stencilSource.Load(SourceTexel(pos)).g & STENCIL_BIT) == 0) discard;
}
)";

// Compiles through the shader cache and creates the shader on the device. The failure text is a
// printf format and must hold exactly one %s, which receives the compiler's message. Both blobs
// are released on success and on failure.
HRESULT CompilePs(const std::string& text, const char* name, const D3D_SHADER_MACRO* defines,
                  const char* failure, ID3D11PixelShader** out) {
  ID3DBlob* code = nullptr;
  ID3DBlob* errors = nullptr;
  uint64_t key = 0;
  HRESULT hr = d3d8_CompileHlslCached("pass", text.data(), text.size(), name, defines, "main",
                                      "ps_5_0", &code, &errors, &key);
  // Success without bytecode is turned into a failure, since the branch below reads through the
  // blob.
  if (SUCCEEDED(hr) && code == nullptr) hr = kD3dFail;
  if (FAILED(hr)) {
    std::fprintf(stderr, failure,
                 errors != nullptr && errors->GetBufferSize() > 0
                     ? static_cast<const char*>(errors->GetBufferPointer())
                     : "unknown");
  } else {
    hr = S().device->CreatePixelShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr,
                                       out);
    if (FAILED(hr)) d3d8_ShaderCacheDelete("pass", key);  // compiled afresh next time
  }
  if (code != nullptr) code->Release();
  if (errors != nullptr) errors->Release();
  return hr;
}

// Eight shaders of one text with STENCIL_BIT = 1, 2, ... 128.
bool CompileStencilBitShaders(const std::string& text, const char* nameFormat,
                              const char* failure, ID3D11PixelShader* (&out)[8]) {
  // Stops at the first failure and leaves the shaders made so far in the array; both callers
  // release the whole array in that case.
  for (uint32_t i = 0; i < 8; ++i) {
    char name[64], value[8];
    // The name format takes the bit index, the macro takes the bit's value: index 5 gives
    // STENCIL_BIT = 32.
    std::snprintf(name, sizeof name, nameFormat, i);
    std::snprintf(value, sizeof value, "%u", 1u << i);
    const D3D_SHADER_MACRO defines[] = {{"STENCIL_BIT", value}, {nullptr, nullptr}};
    if (FAILED(CompilePs(text, name, defines, failure, &out[i]))) return false;
  }
  return true;
}

// Direct3D 11 wants constant-buffer sizes in multiples of 16 bytes; the callers use 16 and 64.
// Default usage lets UpdateSubresource refill the buffer before a draw.
HRESULT ConstantBuffer(UINT bytes, ID3D11Buffer** out) {
  D3D11_BUFFER_DESC desc{};
  desc.ByteWidth = bytes;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
  return S().device->CreateBuffer(&desc, nullptr, out);
}

// Depth testing stays enabled with an always-passing comparison, because Direct3D writes no depth
// when DepthEnable is off. With stencil on, REPLACE stores the reference value, or the value the
// shader supplies through SV_StencilRef.
D3D11_DEPTH_STENCIL_DESC DepthAlways(bool stencil) {
  D3D11_DEPTH_STENCIL_DESC d{};
  d.DepthEnable = TRUE;
  d.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ALL;
  d.DepthFunc = D3D11_COMPARISON_ALWAYS;
  D3D11_DEPTH_STENCILOP_DESC face{D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP,
                                  D3D11_STENCIL_OP_REPLACE, D3D11_COMPARISON_ALWAYS};
  d.StencilEnable = stencil;
  d.StencilReadMask = 0xFF;
  d.StencilWriteMask = 0xFF;
  d.FrontFace = d.BackFace = face;
  return d;
}

// Restricts the write to one stencil bit and turns depth off, so eight draws can build a full byte
// without disturbing each other's bits or the depth already written.
D3D11_DEPTH_STENCIL_DESC StencilBit(uint32_t bit) {
  D3D11_DEPTH_STENCIL_DESC d = DepthAlways(true);
  d.DepthEnable = FALSE;
  d.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ZERO;
  d.StencilWriteMask = static_cast<UINT8>(1u << bit);
  return d;
}

// The context state a pass changes, kept and put back.
struct SavedPipeline {
  ID3D11DeviceContext* context = nullptr;
  ID3D11VertexShader* vs = nullptr;
  ID3D11GeometryShader* gs = nullptr;
  ID3D11PixelShader* ps = nullptr;
  ID3D11Buffer* psConstants = nullptr;
  ID3D11InputLayout* layout = nullptr;
  D3D11_PRIMITIVE_TOPOLOGY topology{};
  ID3D11RasterizerState* rasterizer = nullptr;
  // Goes in as the capacity of the array and comes back from RSGetViewports as the number of
  // viewports really bound.
  UINT viewportCount = D3D11_VIEWPORT_AND_SCISSORRECT_OBJECT_COUNT_PER_PIPELINE;
  D3D11_VIEWPORT viewports[D3D11_VIEWPORT_AND_SCISSORRECT_OBJECT_COUNT_PER_PIPELINE]{};
  ID3D11BlendState* blend = nullptr;
  float blendFactor[4]{};
  UINT sampleMask = 0;
  ID3D11DepthStencilState* depthStencil = nullptr;
  UINT stencilRef = 0;
  ID3D11ShaderResourceView* views[2]{};
  ID3D11SamplerState* sampler = nullptr;

  // The Get calls add a reference to each object they return, which keeps those objects alive
  // during the pass and obliges the destructor to release them. Render targets are not among the
  // saved state, so a pass that changes them has to bind them again itself.
  explicit SavedPipeline(ID3D11DeviceContext* c) : context(c) {
    c->VSGetShader(&vs, nullptr, nullptr);
    c->GSGetShader(&gs, nullptr, nullptr);
    c->PSGetShader(&ps, nullptr, nullptr);
    c->PSGetConstantBuffers(0, 1, &psConstants);
    c->IAGetInputLayout(&layout);
    c->IAGetPrimitiveTopology(&topology);
    c->RSGetState(&rasterizer);
    c->RSGetViewports(&viewportCount, viewports);
    c->OMGetBlendState(&blend, blendFactor, &sampleMask);
    c->OMGetDepthStencilState(&depthStencil, &stencilRef);
    c->PSGetShaderResources(0, 2, views);
    c->PSGetSamplers(0, 1, &sampler);
  }
  // Hands the saved objects back to the context before dropping the references taken in the
  // constructor. It runs at the end of the enclosing scope, so state set inside that scope is
  // overwritten while state set after it stays.
  ~SavedPipeline() {
    context->VSSetShader(vs, nullptr, 0);
    context->GSSetShader(gs, nullptr, 0);
    context->PSSetShader(ps, nullptr, 0);
    context->PSSetConstantBuffers(0, 1, &psConstants);
    context->IASetInputLayout(layout);
    context->IASetPrimitiveTopology(topology);
    context->RSSetState(rasterizer);
    if (viewportCount > 0) context->RSSetViewports(viewportCount, viewports);
    context->OMSetBlendState(blend, blendFactor, sampleMask);
    context->OMSetDepthStencilState(depthStencil, stencilRef);
    context->PSSetSamplers(0, 1, &sampler);
    ReleaseAndClear(vs);
    ReleaseAndClear(gs);
    ReleaseAndClear(ps);
    ReleaseAndClear(psConstants);
    ReleaseAndClear(layout);
    ReleaseAndClear(rasterizer);
    ReleaseAndClear(blend);
    ReleaseAndClear(depthStencil);
    ReleaseAndClear(views[0]);
    ReleaseAndClear(views[1]);
    ReleaseAndClear(sampler);
  }
};

// Takes at most 4 slots. Clearing a slot matters before its texture becomes a render target,
// because Direct3D 11 does not allow one resource to be read and written at the same time.
void UnbindStageViews(ID3D11DeviceContext* c, UINT count) {
  ID3D11ShaderResourceView* none[4] = {};
  c->PSSetShaderResources(0, count, none);
}

void SetViewport(ID3D11DeviceContext* c, float x, float y, float w, float h) {
  D3D11_VIEWPORT viewport{x, y, w, h, 0.0f, 1.0f};
  c->RSSetViewports(1, &viewport);
}

// Binds the resolve vertex shader with no input layout, a triangle list and no geometry stage.
void BindFullScreen(ID3D11DeviceContext* c, ID3D11PixelShader* ps) {
  c->IASetInputLayout(nullptr);
  c->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  // resolveVs comes from d3d8_EnsureResolvePipeline, so a caller must have had success from that
  // function before binding.
  c->VSSetShader(S().resolveVs, nullptr, 0);
  c->GSSetShader(nullptr, nullptr, 0);
  c->PSSetShader(ps, nullptr, 0);
}

// Takes the targets from the device state rather than from the context, so it also works after a
// pass has detached them.
void RebindCurrentTargets(ID3D11DeviceContext* c) {
  HostDeviceState& s = S();
  c->OMSetRenderTargets(1, &s.currentRtv, s.currentDsv);
}

// Uses the size given when the target was bound, not targetWidth and targetHeight, which
// d3d8_SetRenderTargetSize can change on their own.
void BoundViewport(ID3D11DeviceContext* c) {
  SetViewport(c, 0, 0, static_cast<float>(S().boundWidth), static_cast<float>(S().boundHeight));
}

// Creates whichever part is missing, so a call after a partial failure continues where the last
// one stopped.
bool EnsureMaskedClear() {
  HostDeviceState& s = S();
  if (s.maskedClearPs != nullptr && s.maskedClearConstants != nullptr) return true;
  static bool announced = false;
  if (!announced) {
    announced = true;
    std::fprintf(stderr, "D3D8: Compiling fixed masked-clear pipeline\n");
  }
  if (!d3d8_EnsureResolvePipeline()) return false;
  if (s.maskedClearPs == nullptr &&
      FAILED(CompilePs(kMaskedClearPs, "nv2a_masked_clear_ps", nullptr,
                       "D3D8: masked-clear PS compile failed: %s\n", &s.maskedClearPs)))
    return false;
  return s.maskedClearConstants != nullptr || SUCCEEDED(ConstantBuffer(16, &s.maskedClearConstants));
}

// The channel write mask is part of a blend state, so there is one cached state per mask value.
// The mask indexes the array directly and must already be within 0 to 15; d3d8_MaskedClear cuts it
// down first.
bool EnsureMaskBlend(uint32_t mask) {
  HostDeviceState& s = S();
  if (s.maskedClearBlend[mask] != nullptr) return true;
  D3D11_BLEND_DESC desc{};
  desc.RenderTarget[0].BlendEnable = FALSE;
  desc.RenderTarget[0].SrcBlend = desc.RenderTarget[0].SrcBlendAlpha = D3D11_BLEND_ONE;
  desc.RenderTarget[0].DestBlend = desc.RenderTarget[0].DestBlendAlpha = D3D11_BLEND_ZERO;
  desc.RenderTarget[0].BlendOp = desc.RenderTarget[0].BlendOpAlpha = D3D11_BLEND_OP_ADD;
  // Bits 1, 2, 4 and 8 are red, green, blue and alpha in Direct3D, so mask 7 writes the colour and
  // leaves alpha alone.
  desc.RenderTarget[0].RenderTargetWriteMask = static_cast<UINT8>(mask);
  return SUCCEEDED(s.device->CreateBlendState(&desc, &s.maskedClearBlend[mask]));
}

// GetBuffer adds a reference that the caller has to release; one left over would make a later
// ResizeBuffers fail.
ID3D11Texture2D* BackBufferTexture() {
  ID3D11Texture2D* buffer = nullptr;
  if (S().swapChain == nullptr ||
      FAILED(S().swapChain->GetBuffer(0, __uuidof(ID3D11Texture2D),
                                      reinterpret_cast<void**>(&buffer))))
    return nullptr;
  return buffer;
}

// A one-level, single-sample default-usage texture description.
D3D11_TEXTURE2D_DESC TextureDesc(uint32_t width, uint32_t height, DXGI_FORMAT format, UINT bind) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = bind;
  return desc;
}

// Prepares shader, constants and a texture of exactly the image size. The texture is kept while
// the size stays the same and is otherwise replaced, so alternating between two sizes creates a
// new one on each call.
bool EnsurePvideo(uint32_t width, uint32_t height) {
  HostDeviceState& s = S();
  if (!d3d8_EnsureResolvePipeline()) return false;
  if (s.pvideoPs == nullptr &&
      FAILED(CompilePs(kPvideoPs, "nv2a_pvideo_ps", nullptr, "D3D8: PVIDEO PS compile failed: %s\n",
                       &s.pvideoPs)))
    return false;
  if (s.pvideoConstants == nullptr && FAILED(ConstantBuffer(64, &s.pvideoConstants))) return false;
  if (s.pvideoTexture != nullptr && s.pvideoWidth == width && s.pvideoHeight == height)
    return true;
  ReleaseAndClear(s.pvideoView);
  ReleaseAndClear(s.pvideoTexture);
  D3D11_TEXTURE2D_DESC desc =
      TextureDesc(width, height, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE);
  if (FAILED(s.device->CreateTexture2D(&desc, nullptr, &s.pvideoTexture)) ||
      FAILED(s.device->CreateShaderResourceView(s.pvideoTexture, nullptr, &s.pvideoView))) {
    // With the texture null, the size check above cannot match, so the next call tries again.
    ReleaseAndClear(s.pvideoTexture);
    return false;
  }
  s.pvideoWidth = width;
  s.pvideoHeight = height;
  return true;
}

// One image to put on the back buffer. The source offset is in image texels, the scale is texels
// per destination unit, and the destination is measured in a virtual space that is stretched over
// the letterboxed picture.
struct Composition {
  const void* pixels;
  uint32_t width, height, pitch;
  float sourceX, sourceY, scaleX, scaleY;
  int32_t destX, destY;
  uint32_t destWidth, destHeight, spaceWidth, spaceHeight;
  ID3D11ShaderResourceView* background;
  uint32_t backgroundWidth, backgroundHeight;
  bool colourKeyEnable;
  uint32_t colourKey;
  bool blend;
};

// Shared body of the overlay image and the video overlay. It uploads the pixels, expresses the
// rectangles as shader constants and a viewport, and draws on the back buffer. It returns 0 before
// changing any binding if an input or resource is missing.
int Compose(const Composition& k) {
  HostDeviceState& s = S();
  // The row size is computed in 64 bits, so a very large width cannot wrap round and pass as a
  // small pitch.
  if (k.pixels == nullptr || k.pitch < static_cast<uint64_t>(k.width) * 4 || k.width == 0 ||
      k.height == 0 || k.destWidth == 0 || k.destHeight == 0 || k.spaceWidth == 0 ||
      k.spaceHeight == 0 || s.context == nullptr || s.swapChain == nullptr ||
      s.backBufferRtv == nullptr)
    return 0;
  // The shader compares against the background, so a colour key without a background of known size
  // is refused.
  if (k.colourKeyEnable &&
      (k.background == nullptr || k.backgroundWidth == 0 || k.backgroundHeight == 0))
    return 0;
  if (k.blend && s.overlayBlend == nullptr) {
    D3D11_BLEND_DESC desc{};
    D3D11_RENDER_TARGET_BLEND_DESC& rt = desc.RenderTarget[0];
    rt.BlendEnable = TRUE;
    // The source factor is ONE, so the image must carry colours already multiplied by alpha. A
    // source of 0.25 with alpha 0.5 over 0.8 gives 0.25 + 0.5 * 0.8 = 0.65.
    rt.SrcBlend = rt.SrcBlendAlpha = D3D11_BLEND_ONE;
    rt.DestBlend = rt.DestBlendAlpha = D3D11_BLEND_INV_SRC_ALPHA;
    rt.BlendOp = rt.BlendOpAlpha = D3D11_BLEND_OP_ADD;
    rt.RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
    if (FAILED(s.device->CreateBlendState(&desc, &s.overlayBlend))) return 0;
  }
  if (!EnsurePvideo(k.width, k.height)) return 0;
  ID3D11DeviceContext* c = s.context;
  c->UpdateSubresource(s.pvideoTexture, 0, nullptr, k.pixels, k.pitch, 0);
  float bgW = static_cast<float>(k.backgroundWidth), bgH = static_cast<float>(k.backgroundHeight);
  float dW = static_cast<float>(k.destWidth), dH = static_cast<float>(k.destHeight);
  float sW = static_cast<float>(k.spaceWidth), sH = static_cast<float>(k.spaceHeight);
  float dX = static_cast<float>(k.destX), dY = static_cast<float>(k.destY);
  // The order follows the cbuffer in the shader: source rectangle, background rectangle, key with
  // its switch in w, background size. With a 320-wide image, a 640-wide destination and a scale of
  // 0.5, the u span is 640 * 0.5 / 320 = 1, the whole image. A destX of 160 in a 640-wide space
  // starts at pixel 320 of a 1280-wide background.
  float constants[16] = {k.sourceX / k.width,
                         k.sourceY / k.height,
                         dW * k.scaleX / k.width,
                         dH * k.scaleY / k.height,
                         dX * bgW / sW,
                         dY * bgH / sH,
                         bgW * dW / sW,
                         bgH * dH / sH,
                         ((k.colourKey >> 16) & 0xFF) / 255.0f,
                         ((k.colourKey >> 8) & 0xFF) / 255.0f,
                         (k.colourKey & 0xFF) / 255.0f,
                         k.colourKeyEnable ? 1.0f : 0.0f,
                         bgW,
                         bgH,
                         0.0f,
                         0.0f};
  c->UpdateSubresource(s.pvideoConstants, 0, nullptr, constants, 0, 0);
  uint32_t numerator, denominator;
  d3d8_GetDisplayAspect(&numerator, &denominator);
  HostLetterbox box = d3d8_Letterbox(s.backBufferWidth, s.backBufferHeight, numerator, denominator);
  {
    SavedPipeline saved(c);
    // The back buffer replaces the current target before the background view is bound. If the
    // background is that same target, Direct3D would otherwise bind null in its place.
    c->OMSetRenderTargets(1, &s.backBufferRtv, nullptr);
    c->OMSetBlendState(k.blend ? s.overlayBlend : nullptr, nullptr, 0xFFFFFFFF);
    c->OMSetDepthStencilState(nullptr, 0);
    c->RSSetState(nullptr);
    // Maps the virtual space into the picture area, not the whole window. With a 1920x1080 back
    // buffer at 4:3 the box is 1440 wide at x = 240, so destX 64 in a 640-wide space lands at 64 *
    // 1440 / 640 + 240 = 384.
    SetViewport(c, dX * box.width / sW + box.x, dY * box.height / sH + box.y,
                dW * box.width / sW, dH * box.height / sH);
    BindFullScreen(c, s.pvideoPs);
    c->PSSetConstantBuffers(0, 1, &s.pvideoConstants);
    ID3D11ShaderResourceView* views[2] = {s.pvideoView, k.background};
    c->PSSetShaderResources(0, 2, views);
    c->PSSetSamplers(0, 1, &s.resolveSampler);
    c->Draw(3, 0);
    // The views go first because the background can belong to the target that is bound again on
    // the next line.
    UnbindStageViews(c, 2);
    RebindCurrentTargets(c);
  }
  return 1;
}

// Tries once per device state: the flag is set before the work, so an unsupported device or a
// failed compile gives a quick false from then on. After success the shader and its state both
// exist.
bool EnsureExactPacked() {
  HostDeviceState& s = S();
  if (s.packedToDepthAttempted) return s.packedToDepthPs != nullptr && s.packedToDepthState;
  s.packedToDepthAttempted = 1;
  D3D11_FEATURE_DATA_D3D11_OPTIONS2 options{};
  if (FAILED(s.device->CheckFeatureSupport(D3D11_FEATURE_D3D11_OPTIONS2, &options,
                                           sizeof options)) ||
      !options.PSSpecifiedStencilRefSupported) {
    std::fprintf(stderr,
                 "D3D8: GPU packed-color/depth alias conversion unsupported; retaining CPU "
                 "fallback\n");
    return false;
  }
  if (!d3d8_EnsureResolvePipeline() ||
      FAILED(CompilePs(std::string(kPackedCommon) + kPackedToDepthPs,
                       "nv2a_packed_color_depth_ps", nullptr,
                       "D3D8: packed-color/depth PS compile failed: %s\n", &s.packedToDepthPs))) {
    // A null shader is how later calls recognise the failed attempt.
    ReleaseAndClear(s.packedToDepthPs);
    return false;
  }
  D3D11_DEPTH_STENCIL_DESC desc = DepthAlways(true);
  if (FAILED(s.device->CreateDepthStencilState(&desc, &s.packedToDepthState))) {
    ReleaseAndClear(s.packedToDepthPs);
    return false;
  }
  std::fprintf(stderr, "D3D8: GPU packed-color/depth alias conversion enabled\n");
  return true;
}

void ReleasePackedFallback() {
  HostDeviceState& s = S();
  ReleaseAndClear(s.fallbackDepthPs);
  ReleaseAndClear(s.fallbackDepthState);
  for (int i = 0; i < 8; ++i) {
    ReleaseAndClear(s.stencilBitPs[i]);
    ReleaseAndClear(s.stencilBitState[i]);
  }
}

// Fills empty entries only and may stop part-way; the callers then release the complete set.
bool CreateStencilBitStates(ID3D11DepthStencilState* (&out)[8]) {
  for (uint32_t i = 0; i < 8; ++i) {
    D3D11_DEPTH_STENCIL_DESC desc = StencilBit(i);
    if (out[i] == nullptr && FAILED(S().device->CreateDepthStencilState(&desc, &out[i])))
      return false;
  }
  return true;
}

// The route for devices that cannot write stencil from a shader: one depth shader plus eight bit
// shaders with matching states. It is all or nothing, and like the exact route it is attempted
// once, so a non-null depth shader proves that the whole set is there.
bool EnsurePackedFallback() {
  HostDeviceState& s = S();
  if (s.fallbackAttempted) return s.fallbackDepthPs != nullptr;
  s.fallbackAttempted = 1;
  D3D11_DEPTH_STENCIL_DESC depthOnly = DepthAlways(false);
  bool ok = d3d8_EnsureResolvePipeline() &&
            SUCCEEDED(CompilePs(std::string(kPackedCommon) + kPackedToDepthFallbackPs,
                                "nv2a_packed_color_depth_fallback_ps", nullptr,
                                "D3D8: packed-color depth fallback PS compile failed: %s\n",
                                &s.fallbackDepthPs)) &&
            SUCCEEDED(s.device->CreateDepthStencilState(&depthOnly, &s.fallbackDepthState)) &&
            CompileStencilBitShaders(std::string(kPackedCommon) + kPackedStencilBitPs,
                                     "nv2a_packed_color_stencil_bit_%u_ps",
                                     "D3D8: packed-color stencil-bit PS compile failed: %s\n",
                                     s.stencilBitPs) &&
            CreateStencilBitStates(s.stencilBitState);
  if (!ok) {
    ReleasePackedFallback();
    return false;
  }
  std::fprintf(stderr, "D3D8: exact GPU packed-color/depth stencil-bit fallback enabled\n");
  return true;
}

// kUniform writes depth and colour and leaves the target's stencil to a clear or as it was. kExact
// writes all three in one draw. kStencilBit starts with the uniform draw and adds one draw per
// stencil bit.
enum class AliasVariant { kNone, kUniform, kExact, kStencilBit };

bool EnsureAliasConstants() {
  return S().aliasConstants != nullptr || SUCCEEDED(ConstantBuffer(16, &S().aliasConstants));
}

// Has no attempted flag, so a part that failed to build is tried again on the next call while
// finished parts are kept.
bool EnsureUniformAlias() {
  HostDeviceState& s = S();
  if (s.uniformDepthAliasPs != nullptr && s.uniformDepthAliasState != nullptr &&
      s.aliasConstants != nullptr)
    return true;
  if (!d3d8_EnsureResolvePipeline()) return false;
  if (s.uniformDepthAliasPs == nullptr &&
      FAILED(CompilePs(std::string(kAliasCommon) + kDepthAliasUniformPs,
                       "nv2a_depth_alias_uniform_ps", nullptr,
                       "D3D8: uniform-stencil depth-alias PS compile failed: %s\n",
                       &s.uniformDepthAliasPs)))
    return false;
  D3D11_DEPTH_STENCIL_DESC depthOnly = DepthAlways(false);
  if (s.uniformDepthAliasState == nullptr &&
      FAILED(s.device->CreateDepthStencilState(&depthOnly, &s.uniformDepthAliasState)))
    return false;
  if (!EnsureAliasConstants()) return false;
  static bool announced = false;
  if (!announced) {
    announced = true;
    std::fprintf(stderr, "D3D8: GPU uniform-stencil scaled depth-alias conversion enabled\n");
  }
  return true;
}

// EnsureExactPacked supplies both the check for shader-written stencil and packedToDepthState,
// which the exact conversion uses for its draw.
bool EnsureExactAlias() {
  HostDeviceState& s = S();
  if (!EnsureExactPacked()) return false;
  if (s.depthAliasPs != nullptr && s.aliasConstants != nullptr) return true;
  if (s.depthAliasPs == nullptr &&
      FAILED(CompilePs(std::string(kAliasCommon) + kDepthAliasPs, "nv2a_depth_alias_ps", nullptr,
                       "D3D8: depth-alias PS compile failed: %s\n", &s.depthAliasPs)))
    return false;
  if (!EnsureAliasConstants()) return false;
  std::fprintf(stderr, "D3D8: GPU scaled depth-alias conversion enabled\n");
  return true;
}

bool EnsureStencilBitAlias() {
  HostDeviceState& s = S();
  // The bit route begins with the uniform shader and depth state, so those have to be ready as
  // well.
  if (!EnsureUniformAlias()) return false;
  // Testing the last entry is enough: both arrays are filled from index 0 upwards, and a failure
  // empties them completely.
  if (s.depthAliasStencilBitPs[7] != nullptr && s.depthAliasStencilBitState[7] != nullptr)
    return true;
  bool ok = CompileStencilBitShaders(std::string(kAliasCommon) + kDepthAliasStencilBitPs,
                                     "nv2a_depth_alias_stencil_bit_%u_ps",
                                     "D3D8: depth-alias stencil-bit PS compile failed: %s\n",
                                     s.depthAliasStencilBitPs) &&
            CreateStencilBitStates(s.depthAliasStencilBitState);
  if (!ok) {
    for (int i = 0; i < 8; ++i) {
      ReleaseAndClear(s.depthAliasStencilBitPs[i]);
      ReleaseAndClear(s.depthAliasStencilBitState[i]);
    }
    return false;
  }
  static bool announced = false;
  if (!announced) {
    announced = true;
    std::fprintf(stderr, "D3D8: GPU stencil-bit scaled depth-alias conversion enabled\n");
  }
  return true;
}

// Makes a readable copy of a depth surface for callers that have no shader views of it. The copy
// is refreshed on each call, and the texture is reused while the size is unchanged. CopyResource
// needs equal dimensions and a compatible format, so width and height must be those of the source.
bool EnsureScratchDepth(ID3D11Texture2D* source, uint32_t width, uint32_t height) {
  HostDeviceState& s = S();
  if (s.scratchColour != nullptr && s.scratchWidth == width && s.scratchHeight == height) {
    S().context->CopyResource(s.scratchColour, source);
    return true;
  }
  ReleaseAndClear(s.scratchViews[0]);
  ReleaseAndClear(s.scratchViews[1]);
  ReleaseAndClear(s.scratchColour);
  // Zeroed before the attempt, so a failed creation leaves no size that could pass for a usable
  // texture.
  s.scratchWidth = s.scratchHeight = 0;
  D3D11_TEXTURE2D_DESC desc =
      TextureDesc(width, height, DXGI_FORMAT_R24G8_TYPELESS, D3D11_BIND_SHADER_RESOURCE);
  // One typeless texture gets two views: depth as a normalised float and stencil as an integer in
  // the green channel, which is why the shaders read .g for stencil.
  D3D11_SHADER_RESOURCE_VIEW_DESC view{};
  view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
  view.Texture2D.MipLevels = 1;
  bool ok = SUCCEEDED(s.device->CreateTexture2D(&desc, nullptr, &s.scratchColour));
  view.Format = DXGI_FORMAT_R24_UNORM_X8_TYPELESS;
  ok = ok && SUCCEEDED(s.device->CreateShaderResourceView(s.scratchColour, &view,
                                                          &s.scratchViews[0]));
  view.Format = DXGI_FORMAT_X24_TYPELESS_G8_UINT;
  ok = ok && SUCCEEDED(s.device->CreateShaderResourceView(s.scratchColour, &view,
                                                          &s.scratchViews[1]));
  if (!ok) {
    ReleaseAndClear(s.scratchViews[0]);
    ReleaseAndClear(s.scratchViews[1]);
    ReleaseAndClear(s.scratchColour);
    return false;
  }
  s.scratchWidth = width;
  s.scratchHeight = height;
  S().context->CopyResource(s.scratchColour, source);
  return true;
}

// Starts at 4:3. The setter refuses zeros, so neither value becomes 0 and the letterbox
// calculation has a valid ratio to work with.
uint32_t g_aspectNumerator = 4, g_aspectDenominator = 3;
// Grows to the largest frame seen and is not shrunk, which saves an allocation per frame.
std::vector<uint8_t> g_uploadScratch;
uint32_t g_uploadsReported = 0;
uint32_t g_aliasBitsTraced = 0;
uint32_t g_lastStencilPasses = 0;

}  // namespace

// Fits the largest centred picture of the given ratio into the area. At 4:3, 1920x1080 is too
// wide: the picture is 1080 * 4 / 3 = 1440 wide with bars of 240 at the sides. 1280x1024 is too
// tall: the picture is 1280 * 3 / 4 = 960 high with bars of 32 above and below.
HostLetterbox d3d8_Letterbox(uint32_t width, uint32_t height, uint32_t numerator,
                             uint32_t denominator) {
  HostLetterbox box{};
  // A ratio with a zero in it fills the whole area and avoids a division by zero.
  if (numerator == 0 || denominator == 0) return {0.0f, 0.0f, static_cast<float>(width),
                                                  static_cast<float>(height)};
  uint64_t w = width, h = height;
  // Compares width / height with the ratio by cross-multiplying, which needs no rounding; the
  // 64-bit operands keep the products from overflowing. An exact match takes the else branch and
  // gets no bars.
  if (w * denominator > h * numerator) {
    uint64_t picture = h * numerator / denominator;
    box = {static_cast<float>(w - picture) * 0.5f, 0.0f, static_cast<float>(picture),
           static_cast<float>(h)};
  } else {
    uint64_t picture = w * denominator / numerator;
    box = {0.0f, static_cast<float>(h - picture) * 0.5f, static_cast<float>(w),
           static_cast<float>(picture)};
  }
  return box;
}

// Counts the bit draws of the latest conversion that used the stencil-bit route with a depth
// target; the other routes leave the number as it was.
uint32_t d3d8_LastStencilPassCount() {
  return g_lastStencilPasses;
}

// A pair with a zero in it is dropped whole, so the previous ratio stays in force.
void d3d8_SetDisplayAspect(uint32_t numerator, uint32_t denominator) {
  if (numerator == 0 || denominator == 0) return;
  g_aspectNumerator = numerator;
  g_aspectDenominator = denominator;
}

void d3d8_GetDisplayAspect(uint32_t* numerator, uint32_t* denominator) {
  if (numerator != nullptr) *numerator = g_aspectNumerator;
  if (denominator != nullptr) *denominator = g_aspectDenominator;
}

// Builds the vertex shader, copy shader and linear clamping sampler shared by the passes. Returns
// 1 at once when they exist. A failure releases all three, so there is never a partly built set,
// and a later call starts over.
int d3d8_EnsureResolvePipeline() {
  HostDeviceState& s = S();
  if (s.resolveVs != nullptr && s.resolvePs != nullptr && s.resolveSampler != nullptr) return 1;
  if (s.device == nullptr) return 0;
  std::fprintf(stderr, "D3D8: Compiling fixed resolve pipeline\n");
  ID3DBlob* code = nullptr;
  ID3DBlob* errors = nullptr;
  uint64_t key = 0;
  // The minus 1 leaves the terminating zero of the string out of the shader text.
  HRESULT hr = d3d8_CompileHlslCached("pass", kResolveVs, sizeof kResolveVs - 1, "nv2a_resolve_vs",
                                      nullptr, "main", "vs_5_0", &code, &errors, &key);
  if (SUCCEEDED(hr) && code != nullptr) {
    hr = s.device->CreateVertexShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr,
                                      &s.resolveVs);
    if (FAILED(hr)) d3d8_ShaderCacheDelete("pass", key);  // compiled afresh next time
  } else {
    std::fprintf(stderr, "D3D8: resolve VS compile failed: %s\n",
                 errors != nullptr && errors->GetBufferSize() > 0
                     ? static_cast<const char*>(errors->GetBufferPointer())
                     : "unknown");
    if (SUCCEEDED(hr)) hr = kD3dFail;
  }
  if (code != nullptr) code->Release();
  if (errors != nullptr) errors->Release();
  if (SUCCEEDED(hr))
    hr = CompilePs(kResolvePs, "nv2a_resolve_ps", nullptr, "D3D8: resolve PS compile failed: %s\n",
                   &s.resolvePs);
  if (SUCCEEDED(hr)) {
    D3D11_SAMPLER_DESC desc{};
    desc.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
    desc.AddressU = desc.AddressV = desc.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    // The largest float puts no upper limit on the mip level.
    desc.MaxLOD = 3.4028235e38f;
    hr = s.device->CreateSamplerState(&desc, &s.resolveSampler);
  }
  if (FAILED(hr)) {
    ReleaseAndClear(s.resolveVs);
    ReleaseAndClear(s.resolvePs);
    ReleaseAndClear(s.resolveSampler);
    return 0;
  }
  return 1;
}

// Makes a target current in both the context and the device state. A null colour view selects the
// back buffer, and then the depth view and size passed in are ignored, which is why callers can
// give zeros. The state keeps plain pointers without adding references, so the owner must rebind
// or clear them before releasing a view.
void d3d8_BindRenderTarget(ID3D11RenderTargetView* rtv, ID3D11DepthStencilView* dsv,
                           uint32_t width, uint32_t height) {
  HostDeviceState& s = S();
  if (s.context == nullptr) return;
  if (rtv == nullptr) {
    rtv = s.backBufferRtv;
    dsv = s.backBufferDsv;
    width = s.backBufferWidth;
    height = s.backBufferHeight;
  }
  // The new target may still be bound as a texture from an earlier draw, so the four stages are
  // cleared first.
  UnbindStageViews(s.context, 4);
  s.context->OMSetRenderTargets(1, &rtv, dsv);
  s.currentRtv = rtv;
  s.currentDsv = dsv;
  // Both sizes start equal; d3d8_SetRenderTargetSize may later change the target size, while the
  // bound size keeps describing the real viewport.
  s.targetWidth = s.boundWidth = width;
  s.targetHeight = s.boundHeight = height;
  SetViewport(s.context, 0, 0, static_cast<float>(width), static_cast<float>(height));
}

// A zero leaves that dimension alone. The viewport is not touched.
void d3d8_SetRenderTargetSize(uint32_t width, uint32_t height) {
  if (width != 0) S().targetWidth = width;
  if (height != 0) S().targetHeight = height;
}

void d3d8_SetStageShaderResource(uint32_t stage, ID3D11ShaderResourceView* view) {
  HostDeviceState& s = S();
  if (stage >= 4 || s.context == nullptr) return;
  s.context->PSSetShaderResources(stage, 1, &view);
  if (view != nullptr && s.stageStates[stage][1] == 1) s.stageStates[stage][1] = 4;
}

// Clears a rectangle of the current target with a per-channel mask, which ClearRenderTargetView
// cannot do, by drawing. Right and bottom are exclusive, and an empty rectangle or mask returns 0.
// The render target is not changed, so nothing has to be bound again afterwards.
int d3d8_MaskedClear(uint32_t colour, uint32_t mask, int32_t left, int32_t top, int32_t right,
                     int32_t bottom) {
  HostDeviceState& s = S();
  mask &= 0xF;
  if (s.context == nullptr || s.currentRtv == nullptr || left >= right || top >= bottom ||
      mask == 0)
    return 0;
  if (!EnsureMaskedClear() || !EnsureMaskBlend(mask)) return 0;
  ID3D11DeviceContext* c = s.context;
  // The colour is packed as alpha, red, green, blue from the top byte down: 0x80FF0000 becomes red
  // 1, green 0, blue 0, alpha 128 / 255.
  float rgba[4] = {((colour >> 16) & 0xFF) / 255.0f, ((colour >> 8) & 0xFF) / 255.0f,
                   (colour & 0xFF) / 255.0f, (colour >> 24) / 255.0f};
  c->UpdateSubresource(s.maskedClearConstants, 0, nullptr, rgba, 0, 0);
  SavedPipeline saved(c);
  // The default rasterizer state has no scissor test, so the viewport alone limits the cleared
  // area.
  c->RSSetState(nullptr);
  SetViewport(c, static_cast<float>(left), static_cast<float>(top),
              static_cast<float>(right - left), static_cast<float>(bottom - top));
  BindFullScreen(c, s.maskedClearPs);
  c->PSSetConstantBuffers(0, 1, &s.maskedClearConstants);
  c->OMSetBlendState(s.maskedClearBlend[mask], nullptr, 0xFFFFFFFF);
  c->OMSetDepthStencilState(nullptr, 0);
  c->Draw(3, 0);
  return 1;
}

// Copies a surface into a target of the given size, with linear filtering when the sizes differ
// and alpha set to 1. Afterwards the current targets are bound again with a viewport over their
// full bound size.
int d3d8_ResolveSurface(ID3D11ShaderResourceView* source, ID3D11RenderTargetView* target,
                        uint32_t width, uint32_t height) {
  HostDeviceState& s = S();
  if (source == nullptr || target == nullptr || width == 0 || height == 0 ||
      s.context == nullptr || !d3d8_EnsureResolvePipeline())
    return 0;
  ID3D11DeviceContext* c = s.context;
  {
    SavedPipeline saved(c);
    // Targets and texture slots are both emptied first, because the source may be the current
    // target and the new target may still sit in a texture slot.
    c->OMSetRenderTargets(0, nullptr, nullptr);
    UnbindStageViews(c, 4);
    c->OMSetRenderTargets(1, &target, nullptr);
    c->OMSetBlendState(nullptr, nullptr, 0xFFFFFFFF);
    c->OMSetDepthStencilState(nullptr, 0);
    c->RSSetState(nullptr);
    SetViewport(c, 0, 0, static_cast<float>(width), static_cast<float>(height));
    BindFullScreen(c, s.resolvePs);
    c->PSSetShaderResources(0, 1, &source);
    c->PSSetSamplers(0, 1, &s.resolveSampler);
    c->Draw(3, 0);
    // The source has to leave its slot before the current targets return, since it may be one of
    // them.
    UnbindStageViews(c, 4);
  }
  RebindCurrentTargets(c);
  // Comes after the saved state is restored and so replaces the earlier viewport; inside the block
  // it would be undone.
  BoundViewport(c);
  return 1;
}

// Puts a picture on the back buffer in the display aspect. If size and aspect match exactly it is
// a plain copy; otherwise the back buffer is cleared to black and the picture is drawn into the
// letterbox. On success the back buffer stays bound without depth, and currentRtv is not changed.
int d3d8_BlitToBackBuffer(ID3D11Texture2D* sourceTexture, ID3D11ShaderResourceView* sourceView,
                          uint32_t width, uint32_t height) {
  HostDeviceState& s = S();
  if (sourceTexture == nullptr || sourceView == nullptr || s.context == nullptr) return 0;
  ID3D11Texture2D* backBuffer = BackBufferTexture();
  if (backBuffer == nullptr) return 0;
  ID3D11DeviceContext* c = s.context;
  c->OMSetRenderTargets(0, nullptr, nullptr);
  HostLetterbox box = d3d8_Letterbox(s.backBufferWidth, s.backBufferHeight, g_aspectNumerator,
                                     g_aspectDenominator);
  // CopyResource cannot scale or add bars, so the copy is allowed only if the source has the back
  // buffer's size and the letterbox covers all of it.
  bool whole = width == s.backBufferWidth && height == s.backBufferHeight && box.x == 0.0f &&
               box.y == 0.0f && box.width == static_cast<float>(s.backBufferWidth) &&
               box.height == static_cast<float>(s.backBufferHeight);
  int result = 1;
  if (whole) {
    c->CopyResource(backBuffer, sourceTexture);
    c->OMSetRenderTargets(1, &s.backBufferRtv, nullptr);
  } else if (!d3d8_EnsureResolvePipeline()) {
    result = 0;
  } else {
    {
      SavedPipeline saved(c);
      c->OMSetRenderTargets(1, &s.backBufferRtv, nullptr);
      const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
      // The clear ignores the viewport, so it also blackens the bars that the draw will not cover.
      c->ClearRenderTargetView(s.backBufferRtv, black);
      c->OMSetBlendState(nullptr, nullptr, 0xFFFFFFFF);
      c->OMSetDepthStencilState(nullptr, 0);
      c->RSSetState(nullptr);
      SetViewport(c, box.x, box.y, box.width, box.height);
      BindFullScreen(c, s.resolvePs);
      c->PSSetShaderResources(0, 1, &sourceView);
      c->PSSetSamplers(0, 1, &s.resolveSampler);
      c->Draw(3, 0);
      UnbindStageViews(c, 1);
    }
  }
  // Returns the reference from GetBuffer on each of the three branches above.
  backBuffer->Release();
  if (result) BoundViewport(c);
  return result;
}

// Converts a 32-bit guest frame to the device's channel order, uploads it and blits it. Bad input,
// a black frame or a failed texture creation returns early and leaves the back buffer as it was.
void d3d8_UploadGuestFramebuffer(const void* pixels, uint32_t pitch, uint32_t width,
                                 uint32_t height) {
  HostDeviceState& s = S();
  // The size limit keeps the buffer to 16384 * 16384 * 4 bytes, which is 2^30, and the 64-bit
  // pitch check makes sure each row really holds width pixels.
  if (pixels == nullptr || s.swapChain == nullptr || s.device == nullptr || s.context == nullptr ||
      width == 0 || height == 0 || width > 16384 || height > 16384 ||
      pitch < static_cast<uint64_t>(width) * 4)
    return;
  size_t bytes = static_cast<size_t>(width) * height * 4;
  if (g_uploadScratch.size() < bytes) g_uploadScratch.resize(bytes);
  uint32_t nonBlack = 0;
  const auto* in = static_cast<const uint8_t*>(pixels);
  uint8_t* out = g_uploadScratch.data();
  for (uint32_t y = 0; y < height; ++y) {
    // Input rows are a pitch apart while the output is packed tight, so any padding at the row
    // ends is skipped.
    const uint8_t* row = in + static_cast<size_t>(y) * pitch;
    for (uint32_t x = 0; x < width; ++x, out += 4) {
      const uint8_t* p = row + static_cast<size_t>(x) * 4;
      // Bytes 0 and 2 trade places, turning blue-first pixels into the red-first layout of the
      // texture, and alpha is set to opaque.
      out[0] = p[2];
      out[1] = p[1];
      out[2] = p[0];
      out[3] = 255;
      if (p[0] | p[1] | p[2]) ++nonBlack;
    }
  }
  // A frame that is entirely black is the guest clearing before its first picture.
  if (nonBlack == 0) return;
  D3D11_TEXTURE2D_DESC desc{};
  // The texture itself is asked for its size, so no separate copy of it can fall out of step.
  if (s.guestFramebufferTexture != nullptr) s.guestFramebufferTexture->GetDesc(&desc);
  if (s.guestFramebufferTexture == nullptr || desc.Width != width || desc.Height != height) {
    ReleaseAndClear(s.guestFramebufferView);
    ReleaseAndClear(s.guestFramebufferTexture);
    desc = TextureDesc(width, height, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE);
    if (FAILED(s.device->CreateTexture2D(&desc, nullptr, &s.guestFramebufferTexture)) ||
        FAILED(s.device->CreateShaderResourceView(s.guestFramebufferTexture, nullptr,
                                                  &s.guestFramebufferView))) {
      ReleaseAndClear(s.guestFramebufferTexture);
      return;
    }
  }
  s.context->UpdateSubresource(s.guestFramebufferTexture, 0, nullptr, g_uploadScratch.data(),
                               width * 4, 0);
  // Reports the first five uploads and then stays quiet, as this runs per frame.
  if (g_uploadsReported < 5) {
    ++g_uploadsReported;
    std::fprintf(stderr, "D3D8: Uploaded Xbox framebuffer %ux%u pitch=%u pixels=%u\n", width,
                 height, pitch, nonBlack);
  }
  d3d8_BlitToBackBuffer(s.guestFramebufferTexture, s.guestFramebufferView, width, height);
}

// Draws the image at one texel per unit of the given space, with tightly packed rows and blending
// on. The colours must already be multiplied by alpha.
int d3d8_DrawOverlayImage(const void* pixels, uint32_t width, uint32_t height, int32_t x,
                          int32_t y, uint32_t spaceWidth, uint32_t spaceHeight) {
  return Compose({pixels, width, height, width * 4, 0.0f, 0.0f, 1.0f, 1.0f, x, y, width, height,
                  spaceWidth, spaceHeight, nullptr, 0, 0, false, 0, true});
}

// Draws without blending, so the video replaces what is under it, except where the colour key
// rejects a pixel. Pitch and scale come from the caller, so padded rows and stretched pictures
// work.
int d3d8_ComposeVideoOverlay(const void* pixels, uint32_t width, uint32_t height, uint32_t pitch,
                             float sourceX, float sourceY, float scaleX, float scaleY,
                             int32_t destX, int32_t destY, uint32_t destWidth,
                             uint32_t destHeight, uint32_t spaceWidth, uint32_t spaceHeight,
                             ID3D11ShaderResourceView* background, uint32_t backgroundWidth,
                             uint32_t backgroundHeight, int32_t colourKeyEnable,
                             uint32_t colourKey) {
  return Compose({pixels, width, height, pitch, sourceX, sourceY, scaleX, scaleY, destX, destY,
                  destWidth, destHeight, spaceWidth, spaceHeight, background, backgroundWidth,
                  backgroundHeight, colourKeyEnable != 0, colourKey, false});
}

// Writes a packed colour surface into a depth-stencil target, texel for texel with no scaling. It
// prefers the single-draw route and otherwise uses one depth draw and eight stencil draws. Returns
// 0 before touching the context if neither can be built.
int d3d8_ConvertPackedColorToDepth(ID3D11ShaderResourceView* source,
                                   ID3D11DepthStencilView* target, uint32_t width,
                                   uint32_t height) {
  HostDeviceState& s = S();
  if (source == nullptr || target == nullptr || width == 0 || height == 0 ||
      s.context == nullptr)
    return 0;
  bool exact = EnsureExactPacked();
  if (!exact && !EnsurePackedFallback()) return 0;
  ID3D11DeviceContext* c = s.context;
  SavedPipeline saved(c);
  ID3D11RenderTargetView* savedRtv = nullptr;
  ID3D11DepthStencilView* savedDsv = nullptr;
  // These references keep the earlier targets alive until they are bound again; both are released
  // at the end.
  c->OMGetRenderTargets(1, &savedRtv, &savedDsv);
  UnbindStageViews(c, 1);
  c->OMSetRenderTargets(0, nullptr, nullptr);
  // The bit draws can set bits but not remove them, so the stencil has to start at 0. The exact
  // shader writes the complete byte and needs no clear.
  if (!exact) c->ClearDepthStencilView(target, D3D11_CLEAR_STENCIL, 1.0f, 0);
  c->OMSetRenderTargets(0, nullptr, target);
  c->OMSetBlendState(nullptr, nullptr, 0xFFFFFFFF);
  c->RSSetState(nullptr);
  c->OMSetDepthStencilState(exact ? s.packedToDepthState : s.fallbackDepthState, 0);
  SetViewport(c, 0, 0, static_cast<float>(width), static_cast<float>(height));
  BindFullScreen(c, exact ? s.packedToDepthPs : s.fallbackDepthPs);
  c->PSSetShaderResources(0, 1, &source);
  c->Draw(3, 0);
  if (!exact) {
    // A stencil of 0x81 passes the shaders for bits 0 and 7, which write 1 and 128; the other six
    // discard the pixel. The depth from the first draw stays, because these states have depth
    // writes off.
    for (uint32_t i = 0; i < 8; ++i) {
      c->OMSetDepthStencilState(s.stencilBitState[i], 1u << i);
      c->PSSetShader(s.stencilBitPs[i], nullptr, 0);
      c->Draw(3, 0);
    }
  }
  UnbindStageViews(c, 1);
  c->OMSetRenderTargets(1, &savedRtv, savedDsv);
  ReleaseAndClear(savedRtv);
  ReleaseAndClear(savedDsv);
  return 1;
}

// Writes a depth-stencil surface as packed colour, scaled to the target size, and fills a matching
// depth-stencil target too if one is given. uniformStencil and keepStencil matter only on the
// uniform route, stencilBits only on the stencil-bit route.
int d3d8_ConvertDepthToPackedColor(ID3D11Texture2D* sourceDepth,
                                   ID3D11ShaderResourceView* sourceDepthView,
                                   ID3D11ShaderResourceView* sourceStencilView,
                                   uint32_t sourceWidth, uint32_t sourceHeight,
                                   ID3D11DepthStencilView* targetDsv,
                                   ID3D11RenderTargetView* targetRtv, uint32_t targetWidth,
                                   uint32_t targetHeight, int32_t forceUniform,
                                   uint32_t uniformStencil, uint32_t stencilBits,
                                   int32_t keepStencil) {
  HostDeviceState& s = S();
  if (sourceDepth == nullptr || sourceWidth == 0 || sourceHeight == 0 || targetRtv == nullptr ||
      targetWidth == 0 || targetHeight == 0 || s.context == nullptr)
    return 0;
  AliasVariant variant = AliasVariant::kNone;
  // Without a depth target, or if the caller forces one stencil value, the uniform route is enough
  // and needs no special support. Otherwise the exact route is tried before the bit route, as it
  // needs a single draw. If the uniform route cannot be built, the other two still get their turn.
  if ((targetDsv == nullptr || forceUniform) && EnsureUniformAlias())
    variant = AliasVariant::kUniform;
  else if (EnsureExactAlias())
    variant = AliasVariant::kExact;
  else if (EnsureStencilBitAlias())
    variant = AliasVariant::kStencilBit;
  if (variant == AliasVariant::kNone) return 0;
  ID3D11DeviceContext* c = s.context;
  // If either view is missing, both come from the scratch copy, so depth and stencil are read from
  // the same texture.
  if (sourceDepthView == nullptr || sourceStencilView == nullptr) {
    if (!EnsureScratchDepth(sourceDepth, sourceWidth, sourceHeight)) return 0;
    sourceDepthView = s.scratchViews[0];
    sourceStencilView = s.scratchViews[1];
  }
  uint32_t dims[4] = {sourceWidth, sourceHeight, targetWidth, targetHeight};
  c->UpdateSubresource(s.aliasConstants, 0, nullptr, dims, 0, 0);
  SavedPipeline saved(c);
  ID3D11RenderTargetView* savedRtv = nullptr;
  ID3D11DepthStencilView* savedDsv = nullptr;
  c->OMGetRenderTargets(1, &savedRtv, &savedDsv);
  UnbindStageViews(c, 2);
  c->OMSetRenderTargets(0, nullptr, nullptr);
  if (targetDsv != nullptr) {
    // The uniform route sets the target's stencil here, because its draw does not write any. With
    // keepStencil the old contents survive. The bit route starts from 0 so that its draws can add
    // bits.
    if (variant == AliasVariant::kUniform && !keepStencil)
      c->ClearDepthStencilView(targetDsv, D3D11_CLEAR_STENCIL, 1.0f,
                               static_cast<UINT8>(uniformStencil));
    else if (variant == AliasVariant::kStencilBit)
      c->ClearDepthStencilView(targetDsv, D3D11_CLEAR_STENCIL, 1.0f, 0);
  }
  c->OMSetRenderTargets(1, &targetRtv, targetDsv);
  c->OMSetBlendState(nullptr, nullptr, 0xFFFFFFFF);
  // The bit route shares the depth-only state with the uniform route, so the first draw leaves the
  // freshly cleared stencil alone.
  if (targetDsv != nullptr)
    c->OMSetDepthStencilState(
        variant == AliasVariant::kExact ? s.packedToDepthState : s.uniformDepthAliasState, 0);
  else
    c->OMSetDepthStencilState(nullptr, 0);
  c->RSSetState(nullptr);
  SetViewport(c, 0, 0, static_cast<float>(targetWidth), static_cast<float>(targetHeight));
  BindFullScreen(c, variant == AliasVariant::kExact ? s.depthAliasPs : s.uniformDepthAliasPs);
  c->PSSetConstantBuffers(0, 1, &s.aliasConstants);
  ID3D11ShaderResourceView* views[2] = {sourceDepthView, sourceStencilView};
  c->PSSetShaderResources(0, 2, views);
  c->Draw(3, 0);
  if (variant == AliasVariant::kStencilBit && targetDsv != nullptr) {
    // The bit shaders have no colour output, so the finished colour target is taken off and the
    // depth target stays.
    c->OMSetRenderTargets(0, nullptr, targetDsv);
    uint32_t passes = 0;
    for (uint32_t i = 0; i < 8; ++i) {
      // Skips bits the caller says cannot occur, which saves draws: stencilBits 0x05 runs two
      // passes, for 1 and 4. A source bit missing from the mask stays 0 in the target.
      if (!(stencilBits & (1u << i))) continue;
      c->OMSetDepthStencilState(s.depthAliasStencilBitState[i], 1u << i);
      c->PSSetShader(s.depthAliasStencilBitPs[i], nullptr, 0);
      c->Draw(3, 0);
      ++passes;
    }
    g_lastStencilPasses = passes;
    // Traces at most 64 conversions, and only while the switch is present.
    if (d3d8_EnvSwitch("KESTRION_TRACE_DEPTH_ALIAS_STENCIL") != nullptr &&
        g_aliasBitsTraced < 64) {
      ++g_aliasBitsTraced;
      std::fprintf(stderr, "[D3D-DEPTH-ALIAS-BITS] possible=%02X passes=%u size=%ux%u->%ux%u\n",
                   stencilBits & 0xFF, passes, sourceWidth, sourceHeight, targetWidth,
                   targetHeight);
    }
  }
  // The source views leave their slots before the earlier targets return, as the source may be the
  // earlier depth target.
  UnbindStageViews(c, 2);
  c->OMSetRenderTargets(1, &savedRtv, savedDsv);
  ReleaseAndClear(savedRtv);
  ReleaseAndClear(savedDsv);
  return 1;
}
