// Depth and colour aliasing: a colour surface and a zeta surface at one guest address are two
// host textures, kept consistent where the game relies on the shared bytes. Colour becomes depth
// when a colour surface is bound as zeta, depth becomes packed colour when it is read as colour,
// stencil writes are followed, and host depth is written back into guest memory on request.
//
// Packed colour has one byte order both ways: a host colour texel (r, g, b, a) holds depth bits
// 8-15, 0-7, the stencil and depth bits 16-23, which is the guest zeta word read as a guest
// colour texel and drawn by the host.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

namespace {

// Takes the pointer by reference so the caller's own variable becomes null. A second call on the
// same variable then does nothing, which lets cleanup run on objects that were partly created.
template <typename T>
void ReleaseAndClear(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

const Nv2aSurfacePasses kDefaultPasses = {sizeof(Nv2aSurfacePasses), 1,
                                          d3d8_ConvertPackedColorToDepth,
                                          d3d8_ConvertDepthToPackedColor};
// Not null at any time: nv2a_SetSurfacePasses swaps null for the default table, so
// nv2a_SurfacePasses can dereference it without a test.
const Nv2aSurfacePasses* g_passes = &kDefaultPasses;

// Counts of the trace lines and captures made so far. Each is compared with a fixed limit before
// more output, so that work repeated frame after frame cannot flood stderr.
uint32_t g_gpuCopyReports = 0;
uint32_t g_invalidateReports = 0;
uint32_t g_gpuColourReports = 0;
uint32_t g_cpuColourReports = 0;
uint32_t g_candidateReports = 0;
uint32_t g_stencilHistograms = 0;
uint32_t g_aliasCaptures = 0;
constexpr uint32_t kColourAliasReports = 128;
constexpr uint32_t kCandidateReports = 64;
constexpr uint32_t kStencilHistograms = 4;
constexpr uint32_t kAliasCaptures = 3;

bool AliasTraceOn() {
  return nv2a_SwitchSet("KESTRION_TRACE_SURFACE_ALIASES");
}
// The colour-to-zeta lines also wait for the surface-texture gate.
bool ColourAliasLinesOn() {
  return AliasTraceOn() && nv2a_SurfaceTraceGateOpen();
}

// The colour surface about to become depth, shown on the back buffer and captured with a
// present, so what the game drew can be seen beside what the zeta then holds.
void CaptureColourAlias(const PgraphSurface& colour) {
  // The count is tested first, so once the three captures are used up the switch is no longer
  // looked up.
  if (g_aliasCaptures >= kAliasCaptures || !nv2a_SwitchSet("KESTRION_CAPTURE_DEPTH_ALIASES"))
    return;
  const Nv2aCaptureSinks& sinks = nv2a_GetCaptureSinks();
  // A missing or failing blit returns before g_aliasCaptures is raised, so a failed try does not
  // use up one of the captures.
  if (sinks.blitToBackBuffer == nullptr ||
      sinks.blitToBackBuffer(colour.texture, colour.shaderView, colour.physicalWidth,
                             colour.physicalHeight) == 0)
    return;
  std::fprintf(stderr, "[PGRAPH-SURFACE-ALIAS-CAPTURE] ordinal=%u color=%08X serial=%llu\n",
               g_aliasCaptures++, colour.offset,
               static_cast<unsigned long long>(colour.writeSerial));
  std::fflush(stderr);
  if (sinks.captureBackBuffer != nullptr) sinks.captureBackBuffer(nullptr);
}

// Which stencil values the resampled words of a zeta-to-zeta copy hold, and how often.
void ReportStencilHistogram(const PgraphZetaSurface& source, const PgraphZetaSurface& destination,
                            const uint32_t* words, size_t count) {
  if (g_stencilHistograms >= kStencilHistograms ||
      !nv2a_SwitchSet("KESTRION_TRACE_DEPTH_ALIAS_STENCIL"))
    return;
  ++g_stencilHistograms;
  uint32_t counts[256] = {};
  // Host depth words carry the stencil in the top byte, so 0x5A123456 counts towards value 0x5A.
  for (size_t i = 0; i < count; ++i) ++counts[words[i] >> 24];
  char part[128];
  std::snprintf(part, sizeof part, "[PGRAPH-DEPTH-ALIAS-STENCIL] source=%08X dest=%08X %ux%u values=",
                source.offset, destination.offset, destination.physicalWidth,
                destination.physicalHeight);
  // The line grows in a string because up to 256 values may follow the header, while `part` holds
  // just one piece at a time. Values 0 (300 times) and 128 (20 times) give "0:300,128:20
  // unique=2".
  std::string line = part;
  uint32_t unique = 0;
  for (uint32_t value = 0; value < 256; ++value) {
    if (counts[value] == 0) continue;
    std::snprintf(part, sizeof part, "%s%u:%u", unique == 0 ? "" : ",", value, counts[value]);
    line += part;
    ++unique;
  }
  std::snprintf(part, sizeof part, " unique=%u\n", unique);
  line += part;
  std::fputs(line.c_str(), stderr);
}

// One colour texture with a view for writing it and a view for sampling it. The struct has no
// destructor: g_scratch holds its references until nv2a_ReleaseDepthCopyScratch drops them, and
// the size is kept to tell when the texture no longer fits the bound target.
struct DepthCopyScratch {
  ID3D11Texture2D* texture;
  ID3D11RenderTargetView* renderTargetView;
  ID3D11ShaderResourceView* shaderView;
  uint32_t width, height;
};
DepthCopyScratch g_scratch{};

bool HostReady() {
  return d3d8_GetDevice() != nullptr && d3d8_GetContext() != nullptr;
}

// The null test comes first so that a missing surface counts as unbound even while boundColor is
// -1. Callers can therefore pass the result of a failed lookup directly.
bool IsBoundColor(const PgraphSurface* surface) {
  return surface != nullptr && nv2a_Surfaces.boundColor == nv2a_ColorIndex(surface);
}
bool IsBoundZeta(const PgraphZetaSurface* surface) {
  return surface != nullptr && nv2a_Surfaces.boundZeta == nv2a_ZetaIndex(surface);
}

// A surface about to be written or read by a pass must not stay bound as a target.
void BindBackBuffer() {
  // Direct3D 11 does not let a resource be an output and a shader input at once. The recorded
  // indices are reset together with the host binding; if they kept their old values, IsBoundColor
  // and IsBoundZeta would go on reporting surfaces that the host no longer has bound.
  nv2a_BindHostTarget(-1, -1);
  nv2a_Surfaces.boundColor = -1;
  nv2a_Surfaces.boundZeta = -1;
}

// A mapped staging copy of level 0 of a texture; empty when any step failed (`failure` tells
// which).
class StagingCopy {
 public:
  // Runs create, copy and map in that order and stops at the first failure, leaving its code in
  // result_. The constructor cannot return an error, so callers must test Mapped() before they use
  // Row().
  explicit StagingCopy(ID3D11Texture2D* source) {
    ID3D11Device* device = d3d8_GetDevice();
    context_ = d3d8_GetContext();
    if (source == nullptr || device == nullptr || context_ == nullptr) {
      result_ = kD3dFail;
      return;
    }
    D3D11_TEXTURE2D_DESC desc{};
    source->GetDesc(&desc);
    format_ = desc.Format;
    width_ = desc.Width;
    height_ = desc.Height;
    // Size and format stay those of the source, as the copy needs them to match. The rest is
    // changed to what a staging texture demands: one level, one slice, one sample, no bind flags
    // and CPU read access.
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.SampleDesc.Count = 1;
    desc.SampleDesc.Quality = 0;
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    result_ = device->CreateTexture2D(&desc, nullptr, &staging_);
    if (FAILED(result_) || staging_ == nullptr) {
      // A success code with a null texture is turned into a failure, so Result() does not report
      // success for a copy that was not made.
      if (SUCCEEDED(result_)) result_ = kD3dFail;
      return;
    }
    created_ = true;
    // The whole subresource is copied with a null box at the origin, because Direct3D 11 does not
    // allow partial copies of depth-stencil textures.
    context_->CopySubresourceRegion(staging_, 0, 0, 0, 0, source, 0, nullptr);
    // Mapping for read without a do-not-wait flag blocks until the GPU has finished the copy. That
    // stall is the cost of each CPU path that uses this class.
    result_ = context_->Map(staging_, 0, D3D11_MAP_READ, 0, &mapped_);
    if (SUCCEEDED(result_) && mapped_.pData == nullptr) result_ = kD3dFail;
    mappedOk_ = SUCCEEDED(result_);
  }
  // Unmap comes before the release, and just when the map succeeded. Row pointers die with the
  // object, so callers must be done with them before it leaves scope.
  ~StagingCopy() {
    if (mappedOk_) context_->Unmap(staging_, 0);
    ReleaseAndClear(staging_);
  }
  // A copied object would unmap and release the same staging texture a second time.
  StagingCopy(const StagingCopy&) = delete;
  StagingCopy& operator=(const StagingCopy&) = delete;

  bool Created() const { return created_; }
  bool Mapped() const { return mappedOk_; }
  HRESULT Result() const { return result_; }
  // Steps by the driver's RowPitch, which may be larger than the texels of a row, so rows must not
  // be assumed to lie next to each other. Valid only while Mapped() is true, and y must be below
  // Height().
  const uint8_t* Row(uint32_t y) const {
    return static_cast<const uint8_t*>(mapped_.pData) + size_t{y} * mapped_.RowPitch;
  }
  DXGI_FORMAT Format() const { return format_; }
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }

 private:
  ID3D11DeviceContext* context_ = nullptr;
  ID3D11Texture2D* staging_ = nullptr;
  D3D11_MAPPED_SUBRESOURCE mapped_{};
  DXGI_FORMAT format_ = DXGI_FORMAT_UNKNOWN;
  uint32_t width_ = 0, height_ = 0;
  HRESULT result_ = S_OK;
  // Stays true when the later map fails, which lets nv2a_CopyZetaThroughColor tell a failed create
  // from a failed map in its message.
  bool created_ = false;
  bool mappedOk_ = false;
};

// Nearest neighbour with rounding, clamped to the last row or column.
uint32_t RoundedSource(uint32_t i, uint32_t source, uint32_t destination) {
  // Both sizes must be non-zero, which nv2a_CopyZetaThroughColor checks before it gets here. Going
  // from 4 to 8, i = 1 gives (4 + 4) / 8 = 1, and i = 7 gives (28 + 4) / 8 = 4, which is clamped
  // to 3. The product is taken in 64 bits so large sizes cannot wrap.
  const uint32_t at =
      static_cast<uint32_t>((uint64_t{i} * source + destination / 2) / destination);
  return at < source ? at : source - 1;
}

// Keeps stencilBits a superset of the bits that may be set somewhere in the zeta's stencil. Bits
// are added and not taken away here; a load or a conversion sets the field afresh.
void AddStencilWrites(PgraphZetaSurface& zeta, uint32_t operation, uint8_t reference,
                      uint8_t mask) {
  switch (operation) {
    case 3:
      // Replace can set no bits but those of the reference that the mask lets through: mask 0x0F
      // with reference 0x83 adds 0x03.
      zeta.stencilBits |= static_cast<uint8_t>(mask & reference);
      break;
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
      // Increment, decrement and invert depend on the stored value, so any bit under the mask may
      // end up set. Keep and zero reach the default case because they cannot set a new bit.
      zeta.stencilBits |= mask;
      break;
    default:
      break;
  }
}

// A 24-bit depth target's four objects as one value.
struct DepthTarget {
  // There is no destructor on purpose of ownership: nv2a_LoadZetaWords hands the four pointers
  // over to a zeta, while a temporary target such as the probe has to call Release() itself.
  ID3D11Texture2D* texture = nullptr;
  ID3D11DepthStencilView* depthStencilView = nullptr;
  ID3D11ShaderResourceView* depthView = nullptr;
  ID3D11ShaderResourceView* stencilView = nullptr;
  bool Create(ID3D11Device* device, uint32_t width, uint32_t height,
              const D3D11_SUBRESOURCE_DATA* initial) {
    return nv2a_CreateDepthStencilTarget(device, width, height, 2, initial, &texture,
                                         &depthStencilView, &depthView, &stencilView) != 0;
  }
  void Release() {
    ReleaseAndClear(stencilView);
    ReleaseAndClear(depthView);
    ReleaseAndClear(depthStencilView);
    ReleaseAndClear(texture);
  }
};

// How this platform lays out D24S8 texels in memory, initial data and staging copies alike:
// Direct3D's order (depth bits 0-23, stencil 24-31), or, on Wine's OpenGL road, which hands the
// texels through unconverted, depth in bits 8-31 and stencil in 0-7. Found once by clearing a
// 1x1 texture to known values.
enum class DepthWordLayout { kUnknown, kDirect3D, kStencilLow };
DepthWordLayout g_depthLayout = DepthWordLayout::kUnknown;

// Returns Direct3D's order without storing it when there is no device or the probe cannot be
// created, so a later call tries again. Once the probe has been made, the answer is kept for the
// rest of the run.
DepthWordLayout NativeLayout() {
  if (g_depthLayout != DepthWordLayout::kUnknown) return g_depthLayout;
  ID3D11Device* device = d3d8_GetDevice();
  ID3D11DeviceContext* context = d3d8_GetContext();
  if (device == nullptr || context == nullptr) return DepthWordLayout::kDirect3D;
  DepthTarget probe;
  if (!probe.Create(device, 1, 1, nullptr)) return DepthWordLayout::kDirect3D;
  // Dividing by 16777215, the largest 24-bit value, makes the stored depth come out as 0x123456.
  // With stencil 0x5A the texel reads 0x5A123456 in Direct3D's order and 0x1234565A with the
  // stencil low, so the two cannot be confused.
  context->ClearDepthStencilView(probe.depthStencilView, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL,
                                 static_cast<float>(0x123456 / 16777215.0), 0x5A);
  uint32_t texel = 0;
  {
    // The inner block ends the staging copy, unmapping and releasing it, before the probe texture
    // is released.
    StagingCopy staging(probe.texture);
    if (staging.Mapped()) std::memcpy(&texel, staging.Row(0), 4);
  }
  probe.Release();
  // Just the exact stencil-low word selects that layout; whatever else was read counts as
  // Direct3D's order.
  g_depthLayout =
      texel == 0x1234565Au ? DepthWordLayout::kStencilLow : DepthWordLayout::kDirect3D;
  return g_depthLayout;
}

// Host words in the platform's layout for initial data; null when they are already, or when no
// buffer could be had (then `failed`).
std::unique_ptr<uint32_t[]> NativeWords(const uint32_t* words, uint32_t rowBytes,
                                        uint32_t width, uint32_t height, bool* failed) {
  *failed = false;
  // Null here means the caller's words can be used as they are. `failed` stays false, which is how
  // the caller tells this from a failed allocation.
  if (NativeLayout() == DepthWordLayout::kDirect3D) return nullptr;
  std::unique_ptr<uint32_t[]> native(new (std::nothrow) uint32_t[size_t{width} * height]);
  if (!native) {
    *failed = true;
    return nullptr;
  }
  for (uint32_t y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(
        reinterpret_cast<const uint8_t*>(words) + size_t{y} * rowBytes);
    // The result is packed tightly at width words a row, whatever rowBytes was, so the caller has
    // to change its pitch along with the pointer.
    for (uint32_t x = 0; x < width; ++x) native[size_t{y} * width + x] = nv2a_NativeDepthWord(row[x]);
  }
  return native;
}

}  // namespace

// Host words keep depth in bits 0-23 and stencil in 24-31 throughout this code. For the
// stencil-low layout the word is rotated left by 8: 0x5A123456 becomes 0x1234565A. The first call
// may run the layout probe, which needs the device.
uint32_t nv2a_NativeDepthWord(uint32_t hostWord) {
  if (NativeLayout() == DepthWordLayout::kDirect3D) return hostWord;
  return (hostWord << 8) | (hostWord >> 24);
}

// The inverse rotation, applied to texels read from a staging copy: 0x1234565A becomes 0x5A123456
// again.
uint32_t nv2a_HostDepthWord(uint32_t nativeWord) {
  if (NativeLayout() == DepthWordLayout::kDirect3D) return nativeWord;
  return (nativeWord >> 8) | (nativeWord << 24);
}

// Keeps the pointer and does not copy the table, so the caller's table must outlive its use here.
// Null brings the default passes back.
void nv2a_SetSurfacePasses(const Nv2aSurfacePasses* passes) {
  g_passes = passes != nullptr ? passes : &kDefaultPasses;
}

const Nv2aSurfacePasses& nv2a_SurfacePasses() {
  return *g_passes;
}

// Puts the channels back where the host word wants them: blue is the stencil, alpha depth bits
// 16-23, red 8-15 and green 0-7. The texel 34 56 5A 12 (hex, r to a) gives 0x5A123456.
uint32_t nv2a_PackedColorToHostDepth(const uint8_t texel[4]) {
  return (uint32_t{texel[2]} << 24) | (uint32_t{texel[3]} << 16) | (uint32_t{texel[0]} << 8) |
         texel[1];
}

// Exact inverse of nv2a_PackedColorToHostDepth, so a word that goes through colour and back is
// unchanged. The two must be edited together, and in step with the byte order used by the GPU
// passes.
void nv2a_HostDepthToPackedColor(uint32_t word, uint8_t texel[4]) {
  texel[0] = static_cast<uint8_t>(word >> 8);
  texel[1] = static_cast<uint8_t>(word);
  texel[2] = static_cast<uint8_t>(word >> 24);
  texel[3] = static_cast<uint8_t>(word >> 16);
}

// colourPitch is in bytes and applies to the input alone; the output is packed at width words a
// row. With a height of 1 the pitch has no effect, which is how nv2a_AliasColorToZeta calls it.
void nv2a_PackedColorRowsToDepth(uint32_t* words, const uint8_t* colour, uint32_t colourPitch,
                                 uint32_t width, uint32_t height) {
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = colour + size_t{y} * colourPitch;
    uint32_t* out = words + size_t{y} * width;
    for (uint32_t x = 0; x < width; ++x) out[x] = nv2a_PackedColorToHostDepth(row + 4 * x);
  }
}

// Both buffers are tightly packed, so one running index serves them: colour needs width * height *
// 4 bytes.
void nv2a_DepthRowsToPackedColor(uint8_t* colour, const uint32_t* words, uint32_t width,
                                 uint32_t height) {
  const size_t count = size_t{width} * height;
  for (size_t i = 0; i < count; ++i) nv2a_HostDepthToPackedColor(words[i], colour + 4 * i);
}

// Works out what the operation would store, merges it through the write mask and compares it with
// the present value. With value 0x03, replace by 0xF3 preserves it under mask 0x0F, since the low
// bits agree, but not under mask 0xFF, where 0xF3 would be stored.
bool nv2a_StencilOpPreserves(uint32_t operation, uint8_t value, uint8_t reference,
                             uint8_t mask) {
  uint32_t next;
  switch (operation) {
    case 2:
      next = 0;
      break;
    case 3:
      next = reference;
      break;
    case 4:
      // Cases 4 and 5 saturate, so 255 and 0 stay put, while 7 and 8 wrap. That difference decides
      // whether a surface at either end of the range can still count as uniform.
      next = value < 255 ? value + 1u : 255u;
      break;
    case 5:
      next = value > 0 ? value - 1u : 0u;
      break;
    case 6:
      next = ~uint32_t{value} & 0xFF;
      break;
    case 7:
      next = (value + 1u) & 0xFF;
      break;
    case 8:
      // For value 0 the unsigned subtraction wraps and the mask leaves 255.
      next = (value - 1u) & 0xFF;
      break;
    default:
      next = value;
      break;
  }
  // Bits outside the mask come from the old value, so just a change under the mask can make the
  // comparison fail.
  return ((mask & next) | (value & ~uint32_t{mask} & 0xFF)) == value;
}

// Updates the CPU's knowledge of the bound zeta's stencil from the current register state, without
// reading the texture. The conversions rely on it: uniformStencil says one value fills the
// surface, and stencilBits bounds the bits that may occur otherwise.
void nv2a_TrackStencilWrites() {
  const PgraphState& g = nv2a_Pgraph;
  PgraphZetaSurface* bound = nv2a_ZetaAt(nv2a_Surfaces.boundZeta);
  if (bound == nullptr) return;
  PgraphZetaSurface& zeta = *bound;
  const uint8_t mask = static_cast<uint8_t>(g.stencilWriteMask);
  if (zeta.inUse == 0 || zeta.format != 2 || g.stencilTestEnable == 0 ||
      g.controlWord0Bit0 == 0 || mask == 0)
    return;
  const uint8_t reference = static_cast<uint8_t>(g.stencilReference);
  const uint32_t operations[3] = {g.stencilOpFail, g.stencilOpDepthFail, g.stencilOpPass};
  // Which pixels fail stencil, fail depth or pass is not known on the CPU, so all three operations
  // must preserve the value before the surface may stay uniform. A surface that is not uniform
  // skips this and has its possible bits widened.
  if (zeta.uniformStencil != 0) {
    bool preserved = true;
    for (uint32_t op : operations)
      preserved = preserved && nv2a_StencilOpPreserves(op, zeta.stencilValue, reference, mask);
    if (preserved) return;
  }
  if (zeta.uniformStencil != 0 && nv2a_EnvSwitch("KESTRION_TRACE_DEPTH_ALIAS_STENCIL") != nullptr &&
      g_invalidateReports < 16) {
    ++g_invalidateReports;
    std::fprintf(stderr, "[PGRAPH-DEPTH-ALIAS-INVALIDATE] value=%u ref=%u mask=%02X ops=%u/%u/%u\n",
                 zeta.stencilValue, reference, mask, operations[0], operations[1], operations[2]);
  }
  // Runs for the three operations before the flag is cleared, so stencilBits covers the old value
  // as well as what the new operations can write.
  for (uint32_t op : operations) AddStencilWrites(zeta, op, reference, mask);
  zeta.uniformStencil = 0;
}

// Replaces the zeta's contents with host-order words and rebuilds its stencil record from them.
// Returns 1 on success; on 0 the old texture, views and stencil fields are left as they were.
// rowBytes may exceed the row's texels, but must not be smaller.
int nv2a_LoadZetaWords(PgraphZetaSurface* zeta, const uint32_t* words, uint32_t rowBytes) {
  ID3D11Device* device = d3d8_GetDevice();
  ID3D11DeviceContext* context = d3d8_GetContext();
  if (zeta == nullptr || words == nullptr || zeta->format != 2 || device == nullptr ||
      context == nullptr || zeta->depthStencilView == nullptr || zeta->physicalWidth == 0 ||
      zeta->physicalHeight == 0 || rowBytes < zeta->physicalWidth * 4)
    return 0;
  const uint32_t width = zeta->physicalWidth, height = zeta->physicalHeight;
  // The first word is the reference for both tests. Words equal in stencil but not in depth still
  // give a uniform stencil, though they cannot take the clear path. Stencils 0x01 and 0x80 give
  // stencilBits 0x81.
  const uint32_t w0 = words[0];
  const uint8_t s0 = static_cast<uint8_t>(w0 >> 24);
  bool allEqual = true, stencilUniform = true;
  uint8_t stencilBits = 0;
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t* row = reinterpret_cast<const uint32_t*>(
        reinterpret_cast<const uint8_t*>(words) + size_t{y} * rowBytes);
    for (uint32_t x = 0; x < width; ++x) {
      allEqual = allEqual && row[x] == w0;
      const uint8_t stencil = static_cast<uint8_t>(row[x] >> 24);
      stencilUniform = stencilUniform && stencil == s0;
      stencilBits |= stencil;
    }
  }
  // One value throughout can be written by a clear, which keeps the existing texture and views and
  // needs no upload. Pointers to the old texture stay valid on this path alone.
  if ((width == 1 && height == 1) || allEqual) {
    // Maps the 24-bit depth to 0..1, with 0xFFFFFF giving exactly 1.0.
    const float d0 = static_cast<float>((w0 & 0xFFFFFF) / 16777215.0);
    context->ClearDepthStencilView(static_cast<ID3D11DepthStencilView*>(zeta->depthStencilView),
                                   D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, d0, s0);
    zeta->uniformStencil = 1;
  } else {
    // Direct3D 11 does not allow UpdateSubresource on a depth-stencil texture, so mixed contents
    // go in as the initial data of a new one.
    bool failed = false;
    const std::unique_ptr<uint32_t[]> native = NativeWords(words, rowBytes, width, height, &failed);
    if (failed) return 0;
    // Pointer and pitch are chosen together: converted words are tightly packed, the caller's own
    // words keep rowBytes.
    D3D11_SUBRESOURCE_DATA initial{native ? native.get() : words,
                                   native ? width * 4 : rowBytes, 0};
    DepthTarget made;
    // The new target is complete before the old objects are released, so a failure here still
    // leaves the zeta usable.
    if (!made.Create(device, width, height, &initial)) {
      std::fprintf(stderr, "[PGRAPH-SURFACE-ALIAS] depth upload failed hr=%08lX\n",
                   static_cast<unsigned long>(kD3dFail));
      return 0;
    }
    // The zeta takes over the references in `made`, which has no destructor to drop them. Anything
    // that still holds the old host pointers without a reference must fetch them again, and
    // callers unbind the zeta first.
    nv2a_ReleaseHostObject(zeta->stencilView);
    nv2a_ReleaseHostObject(zeta->depthView);
    nv2a_ReleaseHostObject(zeta->depthStencilView);
    nv2a_ReleaseHostObject(zeta->texture);
    zeta->texture = made.texture;
    zeta->depthStencilView = made.depthStencilView;
    zeta->depthView = made.depthView;
    zeta->stencilView = made.stencilView;
    zeta->uniformStencil = stencilUniform ? 1 : 0;
  }
  // Just the first texel's stencil; it speaks for the whole surface only when uniformStencil is
  // set.
  zeta->stencilValue = s0;
  zeta->stencilBits = stencilBits;
  return 1;
}

// Copies depth and stencil from one zeta to another, resampling when sizes differ, and refreshes a
// colour surface of matching size at the destination address. The GPU pass is tried first where
// that colour can be rendered to; otherwise, or when the pass declines, the words travel through a
// staging copy. Returns 1 once the destination holds the copy.
int nv2a_CopyZetaThroughColor(PgraphZetaSurface* source, PgraphZetaSurface* destination) {
  if (source == nullptr || destination == nullptr || source == destination ||
      source->format != 2 || destination->format != 2 || source->physicalWidth == 0 ||
      source->physicalHeight == 0 || destination->physicalWidth == 0 ||
      destination->physicalHeight == 0 || !HostReady())
    return 0;
  PgraphSurface* colour = nv2a_FindColorSurface(destination->offset);
  // Source, destination and colour are read or written below, so none of them may remain bound.
  // IsBoundColor accepts the null that a failed lookup gives.
  if (IsBoundZeta(source) || IsBoundZeta(destination) || IsBoundColor(colour)) BindBackBuffer();
  const uint32_t width = destination->physicalWidth, height = destination->physicalHeight;
  const bool colourMatches = colour != nullptr && colour->texture != nullptr &&
                             colour->physicalWidth == width && colour->physicalHeight == height;
  // Records which zeta, at which write serial, the colour now mirrors. nv2a_AliasColorToZeta uses
  // the pair to go back to the exact depth. Call it just where colourMatches holds, since it
  // dereferences `colour`.
  auto noteColour = [&]() {
    colour->depthAliasOffset = source->offset;
    colour->depthAliasSerial = source->writeSerial;
    colour->resolveWidth = colour->resolveHeight = colour->resolvePitch = 0;
  };
  if (colourMatches && colour->renderTargetView != nullptr) {
    // Tells the pass that the destination is already filled with the source's stencilValue.
    // Whether the source itself is uniform goes along as a separate argument.
    const int32_t sameStencil = destination->uniformStencil != 0 &&
                                destination->stencilValue == source->stencilValue;
    if (nv2a_SurfacePasses().convertDepthToPackedColor(
            static_cast<ID3D11Texture2D*>(source->texture),
            static_cast<ID3D11ShaderResourceView*>(source->depthView),
            static_cast<ID3D11ShaderResourceView*>(source->stencilView), source->physicalWidth,
            source->physicalHeight, static_cast<ID3D11DepthStencilView*>(destination->depthStencilView),
            static_cast<ID3D11RenderTargetView*>(colour->renderTargetView), width, height,
            source->uniformStencil, source->stencilValue, source->stencilBits, sameStencil)) {
      // The stencil travelled with the depth, so its record is copied too; a stale one would
      // mislead the next conversion.
      destination->uniformStencil = source->uniformStencil;
      destination->stencilValue = source->stencilValue;
      destination->stencilBits = source->stencilBits;
      noteColour();
      if (g_gpuCopyReports < 8) {
        ++g_gpuCopyReports;
        std::fprintf(stderr,
                     "[PGRAPH-SURFACE-ALIAS] GPU zeta %08X %ux%u -> packed color/zeta %08X "
                     "%ux%u stencil=%s/%u\n",
                     source->offset, source->physicalWidth, source->physicalHeight,
                     destination->offset, width, height,
                     source->uniformStencil ? "uniform" : "variable", source->stencilValue);
      }
      return 1;
    }
  }
  StagingCopy staging(static_cast<ID3D11Texture2D*>(source->texture));
  if (!staging.Created() || !staging.Mapped()) {
    std::fprintf(stderr,
                 staging.Created() ? "[PGRAPH-SURFACE-ALIAS] depth staging map failed hr=%08lX\n"
                                   : "[PGRAPH-SURFACE-ALIAS] depth staging create failed hr=%08lX\n",
                 static_cast<unsigned long>(staging.Result()));
    return 0;
  }
  std::unique_ptr<uint32_t[]> words(new (std::nothrow) uint32_t[size_t{width} * height]);
  if (!words) return 0;
  const uint32_t sourceWidth = source->physicalWidth, sourceHeight = source->physicalHeight;
  for (uint32_t y = 0; y < height; ++y) {
    // Rows and columns both use RoundedSource, so a copy between equal sizes takes each texel from
    // its own place. The texels are brought into host order at once, as the histogram, the packing
    // and the load below expect it.
    const auto* row = reinterpret_cast<const uint32_t*>(
        staging.Row(RoundedSource(y, sourceHeight, height)));
    for (uint32_t x = 0; x < width; ++x)
      words[size_t{y} * width + x] = nv2a_HostDepthWord(row[RoundedSource(x, sourceWidth, width)]);
  }
  ReportStencilHistogram(*source, *destination, words.get(), size_t{width} * height);
  if (colourMatches) {
    // If this buffer cannot be had, the colour surface and its alias note stay untouched while the
    // zeta is still loaded.
    std::unique_ptr<uint8_t[]> packed(new (std::nothrow) uint8_t[size_t{width} * height * 4]);
    if (packed) {
      if (IsBoundColor(colour)) BindBackBuffer();
      nv2a_DepthRowsToPackedColor(packed.get(), words.get(), width, height);
      d3d8_GetContext()->UpdateSubresource(static_cast<ID3D11Texture2D*>(colour->texture), 0,
                                           nullptr, packed.get(), width * 4, 0);
      noteColour();
    }
  }
  return nv2a_LoadZetaWords(destination, words.get(), width * 4);
}

// Brings a zeta up to date with the colour surface at its address. It tries three ways in turn: a
// copy from the zeta that the colour came from, the GPU pass, and a CPU conversion. aliasSerial is
// set just after one succeeds, so a failed attempt is made again at the next call.
void nv2a_AliasColorToZeta(PgraphZetaSurface* zeta) {
  if (zeta == nullptr || zeta->format != 2 || !HostReady()) return;
  PgraphSurface* colour = nv2a_FindColorSurface(zeta->offset);
  // A colour write is taken over once: when its serial equals aliasSerial there is nothing new.
  // Sizes must match as the conversions here do not resample.
  if (colour == nullptr || colour->gpu == 0 || colour->writeSerial == 0 ||
      colour->writeSerial == zeta->aliasSerial || colour->physicalWidth != zeta->physicalWidth ||
      colour->physicalHeight != zeta->physicalHeight)
    return;
  // Colour that was itself converted from a zeta that has not changed since is that zeta's
  // depth: copying it keeps the depth exact.
  if (colour->depthAliasOffset != 0 && colour->depthAliasSerial != 0) {
    // If the colour was made from a zeta at serial 7, that zeta must still be at 7; at 8 its depth
    // has moved on and the colour's own bytes are used. When the origin is this same zeta, the
    // copy returns 0 and the code goes on to the conversion.
    PgraphZetaSurface* origin = nv2a_FindZetaSurface(colour->depthAliasOffset);
    if (origin != nullptr && origin->writeSerial == colour->depthAliasSerial &&
        nv2a_CopyZetaThroughColor(origin, zeta)) {
      zeta->aliasSerial = colour->writeSerial;
      return;
    }
  }
  CaptureColourAlias(*colour);
  if (IsBoundColor(colour) || IsBoundZeta(zeta)) BindBackBuffer();
  if (nv2a_SurfacePasses().convertPackedColorToDepth(
          static_cast<ID3D11ShaderResourceView*>(colour->shaderView),
          static_cast<ID3D11DepthStencilView*>(zeta->depthStencilView), zeta->physicalWidth,
          zeta->physicalHeight)) {
    // The stencil came out of the colour's blue channel on the GPU, so the CPU does not know its
    // values. Not uniform with all bits possible is the one record that holds for any contents.
    zeta->uniformStencil = 0;
    zeta->stencilBits = 0xFF;
    zeta->aliasSerial = colour->writeSerial;
    if (g_gpuColourReports < kColourAliasReports && ColourAliasLinesOn()) {
      ++g_gpuColourReports;
      std::fprintf(stderr, "[PGRAPH-SURFACE-ALIAS] GPU color %08X %ux%u serial=%llu -> zeta %08X\n",
                   colour->offset, colour->physicalWidth, colour->physicalHeight,
                   static_cast<unsigned long long>(colour->writeSerial), zeta->offset);
    }
    return;
  }
  StagingCopy staging(static_cast<ID3D11Texture2D*>(colour->texture));
  if (!staging.Mapped()) return;
  const uint32_t width = zeta->physicalWidth, height = zeta->physicalHeight;
  std::unique_ptr<uint32_t[]> words(new (std::nothrow) uint32_t[size_t{width} * height]);
  if (!words) return;
  // Converts row by row because the staging copy has its own pitch, while the words must be
  // tightly packed for the load.
  for (uint32_t y = 0; y < height; ++y)
    nv2a_PackedColorRowsToDepth(words.get() + size_t{y} * width, staging.Row(y), 0, width, 1);
  // Kept just to compare: nv2a_LoadZetaWords keeps the texture when it clears and swaps it when it
  // uploads, which is what the trace line reports.
  const void* const texture = zeta->texture;
  if (!nv2a_LoadZetaWords(zeta, words.get(), width * 4)) return;
  zeta->aliasSerial = colour->writeSerial;
  if (g_cpuColourReports < kColourAliasReports && ColourAliasLinesOn()) {
    ++g_cpuColourReports;
    std::fprintf(stderr,
                 "[PGRAPH-SURFACE-ALIAS] color %08X %ux%u serial=%llu -> zeta %08X %s "
                 "stencil=%s/%u bits=%02X\n",
                 colour->offset, width, height,
                 static_cast<unsigned long long>(colour->writeSerial), zeta->offset,
                 zeta->texture == texture ? "cleared" : "uploaded",
                 zeta->uniformStencil ? "uniform" : "variable", zeta->stencilValue,
                 zeta->stencilBits);
  }
}

// Writes the host depth into guest memory at the zeta's address, in the guest's size, pitch and
// word order. Returns 1 also when there is nothing to do, so 0 means that newer host contents
// could not be written back.
int nv2a_DownloadZeta(PgraphZetaSurface* zeta) {
  if (zeta == nullptr || zeta->inUse == 0 || zeta->texture == nullptr ||
      zeta->writeSerial == 0 || zeta->writeSerial == zeta->downloadedSerial)
    return 1;
  const Nv2aState* state = nv2a_GetState();
  if (state == nullptr || state->vramBase == nullptr || !HostReady()) return 0;
  const uint32_t guestWidth = nv2a_SurfaceGuestWidth(zeta->logicalWidth, zeta->antialias);
  const uint32_t guestHeight = nv2a_SurfaceGuestHeight(zeta->logicalHeight, zeta->antialias);
  const uint32_t guestBytes = zeta->format == 2 ? 4 : 2;
  // The last row is counted with its full pitch, and the sum is made in 64 bits so that a large
  // offset or pitch cannot wrap past the test. No guest byte is written before this check.
  if (guestWidth == 0 || guestHeight == 0 || zeta->pitch < guestWidth * guestBytes ||
      uint64_t{zeta->offset} + uint64_t{guestHeight} * zeta->pitch > state->vramSize)
    return 0;
  StagingCopy staging(static_cast<ID3D11Texture2D*>(zeta->texture));
  if (!staging.Mapped() || staging.Width() == 0 || staging.Height() == 0) return 0;
  // Size and format are taken from the real texture, not from the zeta's fields, because they
  // decide how the mapped bytes must be read.
  const uint32_t hostWidth = staging.Width(), hostHeight = staging.Height();
  const bool hostSixteen = staging.Format() == DXGI_FORMAT_D16_UNORM ||
                           staging.Format() == DXGI_FORMAT_R16_TYPELESS;
  for (uint32_t i = 0; i < guestHeight; ++i) {
    // Picks the host row by rounding down, unlike RoundedSource: with 960 host rows for 480 guest
    // rows, guest row 10 reads host row 20.
    uint32_t hostRow = static_cast<uint32_t>(uint64_t{i} * hostHeight / guestHeight);
    if (hostRow >= hostHeight) hostRow = hostHeight - 1;
    const uint8_t* in = staging.Row(hostRow);
    uint8_t* out = state->vramBase + zeta->offset + size_t{i} * zeta->pitch;
    for (uint32_t j = 0; j < guestWidth; ++j) {
      uint32_t hostColumn = static_cast<uint32_t>(uint64_t{j} * hostWidth / guestWidth);
      if (hostColumn >= hostWidth) hostColumn = hostWidth - 1;
      if (hostSixteen) {
        uint16_t texel;
        std::memcpy(&texel, in + size_t{hostColumn} * 2, 2);
        if (zeta->format == 2) {
          // The 16 bits become the top of the guest's depth, so 0xABCD is stored as 0xABCD0000
          // with the lower depth byte and the stencil zero.
          const uint32_t word = uint32_t{texel} << 16;
          std::memcpy(out + size_t{j} * 4, &word, 4);
        } else {
          std::memcpy(out + size_t{j} * 2, &texel, 2);
        }
      } else {
        uint32_t native;
        std::memcpy(&native, in + size_t{hostColumn} * 4, 4);
        // Undoes the platform's layout first, so both guest formats below can start from one known
        // order.
        const uint32_t host = nv2a_HostDepthWord(native);
        if (zeta->format == 2) {
          // The guest keeps depth in bits 8-31 and stencil in 0-7: host 0x5A123456 is written as
          // 0x1234565A.
          const uint32_t guest = (host << 8) | (host >> 24);
          std::memcpy(out + size_t{j} * 4, &guest, 4);
        } else {
          // A 16-bit guest zeta kept in a 24-bit host texture gets the depth's top 16 bits.
          const uint16_t guest = static_cast<uint16_t>((host & 0xFFFFFF) >> 8);
          std::memcpy(out + size_t{j} * 2, &guest, 2);
        }
      }
    }
  }
  // Set after the last row, so an early return leaves the zeta marked as not yet downloaded.
  zeta->downloadedSerial = zeta->writeSerial;
  if (nv2a_SurfaceTraceGateOpen())
    std::fprintf(stderr, "[PGRAPH-SURFACE-DOWNLOAD] zeta off=%08X guest=%ux%u host=%ux%u serial=%llu\n",
                 zeta->offset, guestWidth, guestHeight, hostWidth, hostHeight,
                 static_cast<unsigned long long>(zeta->writeSerial));
  return 1;
}

// Looks for a texture stage that samples a zeta's memory as colour in what the state shows to be a
// plain copy. Stages are tried from 0 to 3 and the first fit wins; null means no stage qualifies.
PgraphZetaSurface* nv2a_FindDepthCopySource(PgraphSurface* colourTarget) {
  const PgraphState& g = nv2a_Pgraph;
  for (uint32_t stage = 0; stage < 4; ++stage) {
    const PgraphTextureStage& s = g.stages[stage];
    const uint32_t code = (s.format >> 8) & 0xFF;
    if ((s.control0 & (1u << 30)) == 0 || (s.format & 4) != 0 ||
        nv2a_TextureLevelCount(s.format, code, s.control0) > 1)
      continue;
    const uint32_t address = nv2a_StageTextureAddress(stage);
    PgraphZetaSurface* zeta = nv2a_FindZetaSurface(address);
    // A zeta at the colour target's own address is passed over, since the draw would be writing
    // the memory it reads.
    if (zeta == nullptr || zeta->inUse == 0 || zeta->writeSerial == 0 || zeta->format != 2 ||
        (colourTarget != nullptr && zeta->offset == colourTarget->offset))
      continue;
    uint32_t width, height;
    nv2a_StageTextureSize(stage, &width, &height);
    const uint32_t pitchField = s.control1 >> 16;
    // The pitch field counts when it is larger than a packed row: width 640 with a field of 0
    // gives 2560 bytes.
    const uint32_t pitch = pitchField > width * 4 ? pitchField : width * 4;
    // The texture must cover the zeta exactly in guest size and pitch, as the conversion takes the
    // whole surface and not a part. Blending or depth testing rules the draw out, because the
    // result would then depend on more than the sampled texels.
    if (width != nv2a_SurfaceGuestWidth(zeta->logicalWidth, zeta->antialias) ||
        height != nv2a_SurfaceGuestHeight(zeta->logicalHeight, zeta->antialias) || code != 0x12 ||
        pitch != zeta->pitch || g.blendEnable != 0 || g.depthTestEnable != 0)
      continue;
    const bool trace = AliasTraceOn();
    if (trace && g_candidateReports < kCandidateReports) {
      ++g_candidateReports;
      std::fprintf(stderr,
                   "[PGRAPH-DEPTH-COPY-CANDIDATE] stage=%u zeta=%08X %ux%u aa=%u pitch=%u "
                   "serial=%llu target=%08X\n",
                   stage, zeta->offset, width, height, zeta->antialias, zeta->pitch,
                   static_cast<unsigned long long>(zeta->writeSerial),
                   colourTarget != nullptr ? colourTarget->offset : 0xFFFFFFFFu);
    }
    // A colour surface the host drew at that address, and which the stage can read as it is,
    // holds newer contents than the zeta.
    const PgraphSurface* colour = nv2a_FindColorSurface(address);
    if (colour != nullptr && colour->gpu != 0 &&
        nv2a_SurfaceMatchesTexture(colour, s.format, s.imageRect, s.control0, s.control1)) {
      if (trace) {
        std::fprintf(stderr,
                     "[PGRAPH-DEPTH-COPY-COLOR-WINS] stage=%u color=%08X serial=%llu zeta=%08X "
                     "serial=%llu\n",
                     stage, colour->offset, static_cast<unsigned long long>(colour->writeSerial),
                     zeta->offset, static_cast<unsigned long long>(zeta->writeSerial));
      }
      // Moves on to the next stage, which may still sample another zeta.
      continue;
    }
    return zeta;
  }
  return nullptr;
}

// Converts the zeta into the scratch texture at the size of the bound colour target and returns a
// view of it with an added reference, which the caller must release. A later call at the same size
// overwrites that same texture, so the view shows the most recent conversion. Null means no
// target, no device or a failed step.
ID3D11ShaderResourceView* nv2a_GetDepthCopyView(PgraphZetaSurface* zeta) {
  ID3D11Device* device = d3d8_GetDevice();
  const PgraphSurface* bound = nv2a_ColorAt(nv2a_Surfaces.boundColor);
  if (device == nullptr || zeta == nullptr || bound == nullptr) return nullptr;
  const PgraphSurface& target = *bound;
  if (target.physicalWidth == 0 || target.physicalHeight == 0) return nullptr;
  // The scratch has to match the target's size exactly; a change of size drops it and the block
  // below makes it anew.
  if (g_scratch.texture != nullptr &&
      (g_scratch.width != target.physicalWidth || g_scratch.height != target.physicalHeight))
    nv2a_ReleaseDepthCopyScratch();
  if (g_scratch.texture == nullptr) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = target.physicalWidth;
    desc.Height = target.physicalHeight;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
    HRESULT hr = device->CreateTexture2D(&desc, nullptr, &g_scratch.texture);
    // Each step runs just when the one before it succeeded, so the failure branch sees the first
    // error. It then releases whatever was made, leaving no half-built scratch for the next call
    // to find.
    if (SUCCEEDED(hr))
      hr = device->CreateRenderTargetView(g_scratch.texture, nullptr, &g_scratch.renderTargetView);
    if (SUCCEEDED(hr))
      hr = device->CreateShaderResourceView(g_scratch.texture, nullptr, &g_scratch.shaderView);
    if (FAILED(hr)) {
      std::fprintf(stderr, "[PGRAPH-SATELLITE-DEPTH] scratch create failed hr=%08lX\n",
                   static_cast<unsigned long>(hr));
      nv2a_ReleaseDepthCopyScratch();
      return nullptr;
    }
    g_scratch.width = target.physicalWidth;
    g_scratch.height = target.physicalHeight;
  }
  // No depth target is passed, so the pass writes packed colour alone.
  if (!nv2a_SurfacePasses().convertDepthToPackedColor(
          static_cast<ID3D11Texture2D*>(zeta->texture),
          static_cast<ID3D11ShaderResourceView*>(zeta->depthView),
          static_cast<ID3D11ShaderResourceView*>(zeta->stencilView), zeta->physicalWidth,
          zeta->physicalHeight, nullptr, g_scratch.renderTargetView, g_scratch.width,
          g_scratch.height, zeta->uniformStencil, zeta->stencilValue, zeta->stencilBits, 0))
    return nullptr;
  // The scratch keeps its own reference, so the caller's release does not destroy the view.
  g_scratch.shaderView->AddRef();
  return g_scratch.shaderView;
}

// Borrowed pointer with no reference added; null while no scratch exists.
void* nv2a_DepthCopyScratchTexture() {
  return g_scratch.texture;
}

// Drops the pointers without calling Release, unlike nv2a_ReleaseDepthCopyScratch. It fits where
// the objects are not to be touched, since any references held here are not given back.
void nv2a_ForgetDepthCopyScratchForTest() {
  g_scratch.shaderView = nullptr;
  g_scratch.renderTargetView = nullptr;
  g_scratch.texture = nullptr;
  g_scratch.width = g_scratch.height = 0;
}

// Works on an empty or partly built scratch too. A view handed out earlier by
// nv2a_GetDepthCopyView lives on through its own reference, and a Direct3D view keeps its texture
// alive.
void nv2a_ReleaseDepthCopyScratch() {
  ReleaseAndClear(g_scratch.shaderView);
  ReleaseAndClear(g_scratch.renderTargetView);
  ReleaseAndClear(g_scratch.texture);
  g_scratch.width = g_scratch.height = 0;
}
