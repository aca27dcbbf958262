// Blend, depth-stencil, rasterizer and sampler objects built from the emulated state at draw
// time, each distinct description created once and kept in a cache of its kind.
#include <cstdio>
#include <cstring>

#include "runtime/d3d/d3d.h"

namespace {

// Turns the emulated render and stage state arrays into Direct3D 11 state objects and binds them
// to the context. On each apply, a builder translates the raw integers into a description, Resolve
// matches it against the current object, then the cache, and only then asks the device for a new
// one. Switches kept outside the arrays, such as depth clip and scissor, feed the same builders.
// Objects normally belong to a cache, but once that is full the current slot owns its object
// alone. Shutdown therefore has to empty both the slots and the caches.
template <typename Desc, typename Object>
struct StateCache {
  struct Entry {
    Desc desc;
    Object* object;
  };
  Entry entries[kD3d8StateCacheEntries];
  uint32_t count = 0;
  uint32_t created = 0;

  // Compares raw bytes, padding included, which is why the builders zero the whole description
  // before filling it. The scan is linear, and Resolve reaches it only when the description
  // differs from the current one or the slot was invalidated.
  Object* Find(const Desc& desc) const {
    for (uint32_t i = 0; i < count; ++i)
      if (std::memcmp(&entries[i].desc, &desc, sizeof desc) == 0) return entries[i].object;
    return nullptr;
  }
  // Drops the cache's own references. A Current slot may still point at one of these objects, so
  // its slot must be forgotten as well.
  void Clear() {
    for (uint32_t i = 0; i < count; ++i) entries[i].object->Release();
    count = 0;
    created = 0;
  }
};

// The current object of one kind (or of one sampler stage).
template <typename Desc, typename Object>
struct Current {
  Object* object = nullptr;
  Desc last{};
  // False means last must not be trusted: nothing has been resolved yet, a switch changed, or the
  // latest creation failed while object still holds the earlier one.
  bool valid = false;
  // True when the cache was full at creation, so this slot holds the only reference kept here and
  // must release it.
  bool uncached = false;

  void Forget() {
    if (uncached && object != nullptr) object->Release();
    object = nullptr;
    valid = false;
    uncached = false;
  }
};

StateCache<D3D11_BLEND_DESC, ID3D11BlendState> g_blendCache;
StateCache<D3D11_DEPTH_STENCIL_DESC, ID3D11DepthStencilState> g_depthCache;
StateCache<D3D11_RASTERIZER_DESC, ID3D11RasterizerState> g_rasterCache;
StateCache<D3D11_SAMPLER_DESC, ID3D11SamplerState> g_samplerCache;
Current<D3D11_BLEND_DESC, ID3D11BlendState> g_blend;
Current<D3D11_DEPTH_STENCIL_DESC, ID3D11DepthStencilState> g_depth;
Current<D3D11_RASTERIZER_DESC, ID3D11RasterizerState> g_raster;
// The four stages have separate slots but share one cache, so stages with equal descriptions use
// the same cached object.
Current<D3D11_SAMPLER_DESC, ID3D11SamplerState> g_samplers[4];

bool g_depthClip = true;
bool g_lineSmooth = false;
bool g_scissor = false;
D3D11_RECT g_scissorRect{};
bool g_anisotropic16x = false;

HRESULT Create(ID3D11Device* device, const D3D11_BLEND_DESC& d, ID3D11BlendState** out) {
  return device->CreateBlendState(&d, out);
}
HRESULT Create(ID3D11Device* device, const D3D11_DEPTH_STENCIL_DESC& d,
               ID3D11DepthStencilState** out) {
  return device->CreateDepthStencilState(&d, out);
}
HRESULT Create(ID3D11Device* device, const D3D11_RASTERIZER_DESC& d, ID3D11RasterizerState** out) {
  return device->CreateRasterizerState(&d, out);
}
HRESULT Create(ID3D11Device* device, const D3D11_SAMPLER_DESC& d, ID3D11SamplerState** out) {
  return device->CreateSamplerState(&d, out);
}

void ReportFailure(HRESULT hr, const D3D11_BLEND_DESC& d) {
  const D3D11_RENDER_TARGET_BLEND_DESC& rt = d.RenderTarget[0];
  std::fprintf(stderr,
               "D3D8: CreateBlendState failed: 0x%08lX enable=%u src=%u/%u dst=%u/%u op=%u "
               "write=%02X\n",
               static_cast<unsigned long>(hr), static_cast<unsigned>(rt.BlendEnable),
               static_cast<unsigned>(rt.SrcBlend), static_cast<unsigned>(rt.SrcBlendAlpha),
               static_cast<unsigned>(rt.DestBlend), static_cast<unsigned>(rt.DestBlendAlpha),
               static_cast<unsigned>(rt.BlendOp), static_cast<unsigned>(rt.RenderTargetWriteMask));
}
void ReportFailure(HRESULT hr, const D3D11_DEPTH_STENCIL_DESC&) {
  std::fprintf(stderr, "D3D8: CreateDepthStencilState failed: 0x%08lX\n",
               static_cast<unsigned long>(hr));
}
void ReportFailure(HRESULT hr, const D3D11_RASTERIZER_DESC&) {
  std::fprintf(stderr, "D3D8: CreateRasterizerState failed: 0x%08lX\n",
               static_cast<unsigned long>(hr));
}
// Sampler failures are silent; the caller sees only that the slot is no longer valid.
void ReportFailure(HRESULT, const D3D11_SAMPLER_DESC&) {}

// Finds or creates the object for a description. Returns what to bind: the new current object,
// or after a failed creation the previous object when it is still held in the cache (else
// null, and the context keeps its binding).
template <typename Desc, typename Object>
Object* Resolve(const Desc& desc, Current<Desc, Object>& current, StateCache<Desc, Object>& cache) {
  if (current.valid && current.object != nullptr &&
      std::memcmp(&current.last, &desc, sizeof desc) == 0)
    return current.object;
  // An uncached object is released just below, so it can't serve as the fallback if creation
  // fails.
  Object* previous = current.uncached ? nullptr : current.object;
  if (current.uncached && current.object != nullptr) {
    // The context holds its own reference to a bound state object, so this release doesn't pull it
    // from under the pipeline.
    current.object->Release();
    current.object = nullptr;
    current.uncached = false;
  }
  if (Object* hit = cache.Find(desc)) {
    current.object = hit;
    current.last = desc;
    current.valid = true;
    return hit;
  }
  current.last = desc;
  current.valid = true;
  Object* created = nullptr;
  ID3D11Device* device = d3d8_GetDevice();
  // A missing device takes the same failure path as a rejected description.
  HRESULT hr = device != nullptr ? Create(device, desc, &created) : kD3dFail;
  if (FAILED(hr) || created == nullptr) {
    // last already holds the failed description, so leaving valid set would make the next call
    // accept the previous object as a match. Clearing it makes the next call try again.
    current.valid = false;
    ReportFailure(hr, desc);
    current.object = previous;
    return previous;
  }
  ++cache.created;
  current.object = created;
  // With the cache full, the object lives only until this slot needs another description;
  // returning to it later creates it anew. That is why created can grow beyond count.
  if (cache.count < kD3d8StateCacheEntries) {
    cache.entries[cache.count++] = {desc, created};
  } else {
    current.uncached = true;
  }
  return created;
}

// The accepted numbers agree with D3D11_BLEND and pass through by cast. Value 2 is ONE already, so
// it shares the default with unknown values.
D3D11_BLEND ColourFactor(int32_t value) {
  switch (value) {
    case 1:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
      return static_cast<D3D11_BLEND>(value);
    default:
      return D3D11_BLEND_ONE;
  }
}
// Direct3D 11 rejects colour factors in the alpha slots, so each is replaced by its alpha
// counterpart: 9, destination colour, becomes DEST_ALPHA. Value 11, saturated source alpha, falls
// to ONE, which is its factor for the alpha channel.
D3D11_BLEND AlphaFactor(int32_t value) {
  switch (value) {
    case 1:
      return D3D11_BLEND_ZERO;
    case 3:
    case 5:
      return D3D11_BLEND_SRC_ALPHA;
    case 4:
    case 6:
      return D3D11_BLEND_INV_SRC_ALPHA;
    case 7:
    case 9:
      return D3D11_BLEND_DEST_ALPHA;
    case 8:
    case 10:
      return D3D11_BLEND_INV_DEST_ALPHA;
    default:
      return D3D11_BLEND_ONE;
  }
}
// Value 4 is LESS_EQUAL itself, so it needs no case of its own; out-of-range values get the same
// result.
D3D11_COMPARISON_FUNC Comparison(int32_t value) {
  switch (value) {
    case 1:
    case 2:
    case 3:
    case 5:
    case 6:
    case 7:
    case 8:
      return static_cast<D3D11_COMPARISON_FUNC>(value);
    default:
      return D3D11_COMPARISON_LESS_EQUAL;
  }
}
D3D11_STENCIL_OP StencilOp(int32_t value) {
  return value >= 2 && value <= 8 ? static_cast<D3D11_STENCIL_OP>(value) : D3D11_STENCIL_OP_KEEP;
}
D3D11_TEXTURE_ADDRESS_MODE Address(int32_t value) {
  return value >= 2 && value <= 5 ? static_cast<D3D11_TEXTURE_ADDRESS_MODE>(value)
                                  : D3D11_TEXTURE_ADDRESS_WRAP;
}

// Some states carry a float's bit pattern in an integer slot; copying the bytes reinterprets it
// without a numeric conversion or an aliasing violation.
float AsFloat(int32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

D3D11_BLEND_DESC d3d8_BuildBlendDesc(const int32_t* rs) {
  D3D11_BLEND_DESC desc;
  // Clears padding and the unused render targets too, so equal states give equal bytes for the
  // cache comparison.
  std::memset(&desc, 0, sizeof desc);
  D3D11_RENDER_TARGET_BLEND_DESC& rt = desc.RenderTarget[0];
  rt.BlendEnable = rs[27] != 0;
  rt.SrcBlend = ColourFactor(rs[19]);
  rt.DestBlend = ColourFactor(rs[20]);
  int32_t op = rs[171];
  rt.BlendOp = op >= 2 && op <= 5 ? static_cast<D3D11_BLEND_OP>(op) : D3D11_BLEND_OP_ADD;
  rt.BlendOpAlpha = rt.BlendOp;
  rt.SrcBlendAlpha = AlphaFactor(rs[19]);
  rt.DestBlendAlpha = AlphaFactor(rs[20]);
  rt.RenderTargetWriteMask = static_cast<UINT8>(rs[168] & 0xF);
  return desc;
}

D3D11_DEPTH_STENCIL_DESC d3d8_BuildDepthStencilDesc(const int32_t* rs) {
  D3D11_DEPTH_STENCIL_DESC desc;
  std::memset(&desc, 0, sizeof desc);
  desc.DepthEnable = rs[7] != 0;
  desc.DepthWriteMask = rs[14] != 0 ? D3D11_DEPTH_WRITE_MASK_ALL : D3D11_DEPTH_WRITE_MASK_ZERO;
  desc.DepthFunc = Comparison(rs[23]);
  desc.StencilEnable = rs[52] != 0;
  desc.StencilReadMask = static_cast<UINT8>(rs[58] & 0xFF);
  desc.StencilWriteMask = static_cast<UINT8>(rs[59] & 0xFF);
  desc.FrontFace.StencilFailOp = StencilOp(rs[53]);
  desc.FrontFace.StencilDepthFailOp = StencilOp(rs[54]);
  desc.FrontFace.StencilPassOp = StencilOp(rs[55]);
  desc.FrontFace.StencilFunc = Comparison(rs[56]);
  // One set of stencil states drives both faces, so the winding of a triangle doesn't change its
  // stencil result.
  desc.BackFace = desc.FrontFace;
  return desc;
}

D3D11_RASTERIZER_DESC d3d8_BuildRasterizerDesc(const int32_t* rs, bool depthClip, bool scissor,
                                               bool lineSmooth) {
  D3D11_RASTERIZER_DESC desc;
  std::memset(&desc, 0, sizeof desc);
  // Direct3D 11 has no point fill, so value 1 is drawn as wireframe along with 2.
  desc.FillMode = rs[8] == 1 || rs[8] == 2 ? D3D11_FILL_WIREFRAME : D3D11_FILL_SOLID;
  // Clockwise triangles count as front faces here, so 2 culls clockwise ones and any value other
  // than 1 or 2 culls counter-clockwise ones.
  desc.CullMode = rs[22] == 1 ? D3D11_CULL_NONE : rs[22] == 2 ? D3D11_CULL_FRONT : D3D11_CULL_BACK;
  desc.FrontCounterClockwise = FALSE;
  desc.DepthClipEnable = depthClip;
  desc.ScissorEnable = scissor;
  desc.AntialiasedLineEnable = lineSmooth;
  return desc;
}

D3D11_SAMPLER_DESC d3d8_BuildSamplerDesc(const int32_t* st, bool anisotropic16x) {
  D3D11_SAMPLER_DESC desc;
  std::memset(&desc, 0, sizeof desc);
  int32_t mag = st[16], min = st[17], mip = st[18];
  uint32_t filter;
  if (mag == 3 || min == 3) {
    filter = D3D11_FILTER_ANISOTROPIC;
  } else {
    // The filter enum is built from bits: 0x10 for linear minification, 0x4 for magnification and
    // 0x1 for mips. With min 2, mag 2 and mip 1 the result is 0x14, linear within a level and
    // point between levels.
    filter = (min == 2 || min == 3 ? 0x10u : 0u) | (mag == 2 || mag == 3 ? 0x4u : 0u) |
             (mip == 2 ? 0x1u : 0u);
  }
  // The override leaves samplers with point minification as they are.
  if (anisotropic16x && min != 1) filter = D3D11_FILTER_ANISOTROPIC;
  desc.Filter = static_cast<D3D11_FILTER>(filter);
  desc.AddressU = Address(st[13]);
  desc.AddressV = Address(st[14]);
  desc.AddressW = D3D11_TEXTURE_ADDRESS_WRAP;
  float bias = AsFloat(st[19]);
  // The range test also fails for NaN, so a bias that isn't a usable number becomes 0.
  desc.MipLODBias = bias >= -32.0f && bias <= 32.0f ? bias : 0.0f;
  desc.MaxAnisotropy = st[21] != 0 ? static_cast<UINT>(st[21]) : 1;
  if (anisotropic16x && filter == D3D11_FILTER_ANISOTROPIC) desc.MaxAnisotropy = 16;
  desc.ComparisonFunc = D3D11_COMPARISON_NEVER;
  uint32_t border = static_cast<uint32_t>(st[15]);
  // The packed colour has alpha in the top byte, while the description wants red first: 0x80FF0000
  // gives 1, 0, 0 and about 0.5.
  desc.BorderColor[0] = static_cast<float>((border >> 16) & 0xFF) / 255.0f;
  desc.BorderColor[1] = static_cast<float>((border >> 8) & 0xFF) / 255.0f;
  desc.BorderColor[2] = static_cast<float>(border & 0xFF) / 255.0f;
  desc.BorderColor[3] = static_cast<float>(border >> 24) / 255.0f;
  // MAXMIPLEVEL is a level number: the most detailed level sampling may use.
  desc.MinLOD = static_cast<float>(st[20]);
  // With mip filtering off, both limits coincide and sampling stays on one level: st[20] of 2 pins
  // it to level 2.
  desc.MaxLOD = mip != 0 ? 3.4028235e38f : desc.MinLOD;
  return desc;
}

// Does nothing without a context. A null result from Resolve skips the bind, so the context keeps
// its earlier state.
void d3d8_ApplyPipelineState() {
  ID3D11DeviceContext* context = d3d8_GetContext();
  if (context == nullptr) return;
  const int32_t* rs = d3d8_GetRenderStates();
  ID3D11BlendState* blend = Resolve(d3d8_BuildBlendDesc(rs), g_blend, g_blendCache);
  ID3D11DepthStencilState* depth = Resolve(d3d8_BuildDepthStencilDesc(rs), g_depth, g_depthCache);
  ID3D11RasterizerState* raster = Resolve(
      d3d8_BuildRasterizerDesc(rs, g_depthClip, g_scissor, g_lineSmooth), g_raster, g_rasterCache);
  static const float kFactor[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  if (blend != nullptr) context->OMSetBlendState(blend, kFactor, 0xFFFFFFFF);
  // The stencil reference is passed at bind time and isn't part of the description, so changing it
  // needs no new object.
  if (depth != nullptr) context->OMSetDepthStencilState(depth, static_cast<UINT>(rs[57]));
  if (raster != nullptr) context->RSSetState(raster);
  if (g_scissor) context->RSSetScissorRects(1, &g_scissorRect);
  for (uint32_t stage = 0; stage < 4; ++stage) {
    ID3D11SamplerState* sampler =
        Resolve(d3d8_BuildSamplerDesc(d3d8_GetStageStates(stage), g_anisotropic16x),
                g_samplers[stage], g_samplerCache);
    // Resolve may return the previous sampler after a failure; the valid test then skips rebinding
    // it.
    if (sampler != nullptr && g_samplers[stage].valid) context->PSSetSamplers(stage, 1, &sampler);
  }
}

void d3d8_SetDepthClipDisabled(int32_t disabled) {
  bool enable = disabled == 0;
  if (enable != g_depthClip) g_raster.valid = false;
  g_depthClip = enable;
}

void d3d8_SetLineSmooth(int32_t on) {
  bool enable = on != 0;
  if (enable != g_lineSmooth) g_raster.valid = false;
  g_lineSmooth = enable;
}

// The raster slot needs no invalidation, because the scissor flag is part of the description
// Resolve compares. The rectangle isn't, so it is set again on every apply while scissoring is on.
void d3d8_SetScissorRect(int32_t enable, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  g_scissor = enable != 0;
  g_scissorRect = {left, top, right, bottom};
}

// A change forgets all stage slots, so the next apply looks up or creates samplers under the new
// setting, with no earlier sampler to fall back on. Cached ones stay for switching back.
int32_t d3d8_SetAnisotropic16x(int32_t on) {
  bool enable = on != 0;
  if (enable != g_anisotropic16x)
    for (auto& sampler : g_samplers) sampler.Forget();
  g_anisotropic16x = enable;
  return enable ? 1 : 0;
}

// Forget releases the uncached objects and Clear the cached ones, so each reference is dropped
// once. The emptied slots also can't return a released object if state is applied again.
void d3d8_PipelineStateShutdown() {
  g_blend.Forget();
  g_depth.Forget();
  g_raster.Forget();
  for (auto& sampler : g_samplers) sampler.Forget();
  g_blendCache.Clear();
  g_depthCache.Clear();
  g_rasterCache.Clear();
  g_samplerCache.Clear();
}

// Prints the emulated blend values beside what the context really has bound, so a mismatch shows
// up. With no blend object bound, the description fields print as zeros.
void d3d8_TraceHostBlend(const char* name) {
  ID3D11DeviceContext* context = d3d8_GetContext();
  if (context == nullptr) return;
  const int32_t* rs = d3d8_GetRenderStates();
  ID3D11BlendState* bound = nullptr;
  float factor[4];
  UINT sampleMask = 0;
  context->OMGetBlendState(&bound, factor, &sampleMask);
  D3D11_BLEND_DESC desc;
  std::memset(&desc, 0, sizeof desc);
  if (bound != nullptr) bound->GetDesc(&desc);
  const D3D11_RENDER_TARGET_BLEND_DESC& rt = desc.RenderTarget[0];
  std::fprintf(stderr,
               "[D3D8-HOST-BLEND] %s rs=%u/%u/%u/%u bound=%p desc=%u/%u/%u op=%u mask=%02X "
               "sample=%08X\n",
               name != nullptr ? name : "draw", static_cast<unsigned>(rs[27]),
               static_cast<unsigned>(rs[19]), static_cast<unsigned>(rs[20]),
               static_cast<unsigned>(rs[171]), static_cast<void*>(bound),
               static_cast<unsigned>(rt.BlendEnable), static_cast<unsigned>(rt.SrcBlend),
               static_cast<unsigned>(rt.DestBlend), static_cast<unsigned>(rt.BlendOp),
               static_cast<unsigned>(rt.RenderTargetWriteMask), sampleMask);
  // OMGetBlendState added a reference to the object it returned.
  if (bound != nullptr) bound->Release();
}

// The four current cache sizes come first, then the four creation totals, in the same order of
// kinds.
HostStateCacheSizes d3d8_StateCacheSizes() {
  return {g_blendCache.count,    g_depthCache.count,    g_rasterCache.count,
          g_samplerCache.count,  g_blendCache.created,  g_depthCache.created,
          g_rasterCache.created, g_samplerCache.created};
}
