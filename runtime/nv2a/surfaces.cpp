// The surface caches: 32 colour and 16 zeta surfaces, each a host texture standing for a guest
// surface named by its address, with their creation, reuse, replacement and release, the zero
// backing of new zeta buffers in guest memory, the host render-target binding of entries and
// the re-creation of every colour surface at a new internal resolution.
#include <cstdio>
#include <cstring>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

Nv2aDownsampleChain nv2a_DownsampleChain{};

namespace {

// Takes the pointer by reference and nulls it, so a failed creation can release all its objects
// whether or not each was made.
template <typename T>
void Release(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

template <typename T>
T* As(void* object) {
  return static_cast<T*>(object);
}

// Binds the back buffer and forgets both bound entries.
void BindBackBuffer() {
  // Needed before a bound entry is released, or the device would go on drawing to a surface the
  // cache no longer knows. Both indices become -1, which nv2a_ColorAt and nv2a_ZetaAt turn into
  // null.
  PgraphSurfaces& s = nv2a_Surfaces;
  d3d8_BindRenderTarget(nullptr, nullptr, 0, 0);
  s.boundColor = -1;
  s.boundZeta = -1;
}

// The two overloads let the Claim template release either kind of entry by the same name.
void ReleaseEntry(PgraphSurface* entry) {
  nv2a_ReleaseColorSurface(entry);
}
void ReleaseEntry(PgraphZetaSurface* entry) {
  nv2a_ReleaseZetaSurface(entry);
}

// The slot for a request: the in-use entry at the offset, reused as it is (`*reused`) when it is
// at least as large and of the same pitch, format and anti-aliasing, else released (the back
// buffer bound first when it is the bound entry); without one, the first free slot, or null
// when all are in use (entries are never evicted to make room).
template <typename Entry, size_t N, typename Format, typename Antialias>
Entry* Claim(Entry (&cache)[N], Entry* existing, int32_t bound, uint32_t physicalWidth,
             uint32_t physicalHeight, uint32_t pitch, Format format, Antialias antialias,
             bool* reused) {
  if (existing != nullptr) {
    // Larger is good enough, smaller is not: a 1280 by 960 entry serves a 640 by 480 request, but
    // the reverse replaces it. A reused entry keeps its recorded sizes, the logical ones included.
    if (existing->physicalWidth >= physicalWidth && existing->physicalHeight >= physicalHeight &&
        existing->pitch == pitch && existing->format == format &&
        existing->antialias == antialias) {
      *reused = true;
      return existing;
    }
    // The pointer difference gives the entry's index in the cache, the same numbering that bound
    // uses.
    if (bound == static_cast<int32_t>(existing - cache)) BindBackBuffer();
    ReleaseEntry(existing);
    // The emptied slot is handed back directly, so the replacement sits at the same index and the
    // offset is not held twice.
    return existing;
  }
  for (Entry& candidate : cache) {
    if (candidate.inUse == 0) return &candidate;
  }
  return nullptr;
}

// A new entry: everything zero but the surface it stands for.
template <typename Entry, typename Format, typename Antialias>
void Describe(Entry* entry, uint32_t offset, uint32_t pitch, Format format, Antialias antialias,
              uint32_t physicalWidth, uint32_t physicalHeight, uint32_t logicalWidth,
              uint32_t logicalHeight) {
  *entry = Entry{};
  // Assigning an empty entry also clears its object pointers and inUse. Callers must therefore
  // call this first, then store the host objects, and set inUse at the end.
  entry->offset = offset;
  entry->pitch = pitch;
  entry->format = format;
  entry->antialias = antialias;
  entry->physicalWidth = physicalWidth;
  entry->physicalHeight = physicalHeight;
  entry->logicalWidth = logicalWidth;
  entry->logicalHeight = logicalHeight;
}

// Format 2 has 4 bytes per pixel and any other value is taken as 2.
uint32_t ZetaBytesPerPixel(uint32_t format) {
  return format == 2 ? 4 : 2;
}

}  // namespace

bool nv2a_HostDeviceReady() {
  return d3d8_GetDevice() != nullptr;
}

// The entry must lie inside the colour array, since the index is a pointer difference. Null gives
// -1, the same value that stands for no surface in boundColor, lastDrawn and the other index
// fields.
int32_t nv2a_ColorIndex(const PgraphSurface* entry) {
  return entry != nullptr ? static_cast<int32_t>(entry - nv2a_Surfaces.color) : -1;
}
PgraphSurface* nv2a_ColorAt(int32_t index) {
  // Any index outside the array, -1 included, gives null. The entry may still be a free slot, so
  // callers that need a live surface test inUse.
  return index >= 0 && index < static_cast<int32_t>(kColorSurfaceCount) ? &nv2a_Surfaces.color[index]
                                                                        : nullptr;
}
int32_t nv2a_ZetaIndex(const PgraphZetaSurface* entry) {
  return entry != nullptr ? static_cast<int32_t>(entry - nv2a_Surfaces.zeta) : -1;
}
PgraphZetaSurface* nv2a_ZetaAt(int32_t index) {
  return index >= 0 && index < static_cast<int32_t>(kZetaSurfaceCount) ? &nv2a_Surfaces.zeta[index]
                                                                       : nullptr;
}

// Colour and depth surfaces draw from one counter, which is what makes their serials comparable
// across the two caches. Counting up before returning makes the first serial 1 and leaves 0 for
// "not written".
uint64_t nv2a_NextWriteSerial() {
  return ++nv2a_Surfaces.writeSerial;
}

// Binds the host objects of the given entries but does not touch boundColor or boundZeta, which
// remain the caller's task. Without a live colour entry it binds the back buffer and ignores the
// depth index; a colour entry without a live depth entry is bound with no depth view.
void nv2a_BindHostTarget(int32_t color, int32_t zeta) {
  PgraphSurface* entry = nv2a_ColorAt(color);
  if (entry == nullptr || entry->inUse == 0) {
    d3d8_BindRenderTarget(nullptr, nullptr, 0, 0);
    return;
  }
  PgraphZetaSurface* depth = nv2a_ZetaAt(zeta);
  ID3D11DepthStencilView* dsv =
      depth != nullptr && depth->inUse != 0 ? As<ID3D11DepthStencilView>(depth->depthStencilView)
                                            : nullptr;
  // The viewport side gets two sizes: the physical one of the host texture here, then the logical
  // one that the guest works in.
  d3d8_BindRenderTarget(As<ID3D11RenderTargetView>(entry->renderTargetView), dsv,
                        entry->physicalWidth, entry->physicalHeight);
  d3d8_SetRenderTargetSize(entry->logicalWidth, entry->logicalHeight);
}

void nv2a_ReleaseHostObject(void* object) {
  // The entries hold their objects as void pointers. Each Direct3D 11 interface derives from
  // IUnknown, so one Release serves textures and views alike.
  if (object != nullptr) static_cast<IUnknown*>(object)->Release();
}

// Matches the exact start address, not an address within the surface. The inUse test is needed
// because a free slot is zeroed and would otherwise match offset 0.
PgraphSurface* nv2a_FindColorSurface(uint32_t offset) {
  for (PgraphSurface& entry : nv2a_Surfaces.color) {
    if (entry.inUse != 0 && entry.offset == offset) return &entry;
  }
  return nullptr;
}

PgraphZetaSurface* nv2a_FindZetaSurface(uint32_t offset) {
  for (PgraphZetaSurface& entry : nv2a_Surfaces.zeta) {
    if (entry.inUse != 0 && entry.offset == offset) return &entry;
  }
  return nullptr;
}

void nv2a_ReleaseColorSurface(PgraphSurface* entry) {
  if (entry == nullptr) return;
  PgraphSurfaces& s = nv2a_Surfaces;
  const int32_t index = nv2a_ColorIndex(entry);
  // These indices are dropped first because the slot may soon hold another surface, and a flip
  // would then show the wrong one. boundColor is not reset here: whoever releases a bound entry
  // has to bind the back buffer before, as Claim does.
  if (s.lastDrawn == index) s.lastDrawn = -1;
  if (s.resolvedCandidate == index) s.resolvedCandidate = -1;
  if (s.pendingScanout == index) s.pendingScanout = -1;
  nv2a_ReleaseHostObject(entry->shaderView);
  nv2a_ReleaseHostObject(entry->renderTargetView);
  nv2a_ReleaseHostObject(entry->texture);
  *entry = PgraphSurface{};
}

// Drops the host objects and zeroes the slot. As with colour surfaces, boundZeta is left alone, so
// a bound entry must be unbound first.
void nv2a_ReleaseZetaSurface(PgraphZetaSurface* entry) {
  if (entry == nullptr) return;
  nv2a_ReleaseHostObject(entry->stencilView);
  nv2a_ReleaseHostObject(entry->depthView);
  nv2a_ReleaseHostObject(entry->depthStencilView);
  nv2a_ReleaseHostObject(entry->texture);
  *entry = PgraphZetaSurface{};
}

// Returns the cached surface for the offset or creates one. Null means no device, no free slot or
// a failed creation. A new texture gets no initial contents here; its drawn and gpu flags start at
// zero, so it is not taken for a drawn picture.
PgraphSurface* nv2a_GetColorSurface(uint32_t offset, uint32_t pitch, int32_t format,
                                    int32_t antialias, uint32_t logicalWidth,
                                    uint32_t logicalHeight, uint32_t physicalWidth,
                                    uint32_t physicalHeight) {
  ID3D11Device* device = d3d8_GetDevice();
  if (device == nullptr) return nullptr;
  PgraphSurfaces& s = nv2a_Surfaces;
  bool reused = false;
  PgraphSurface* entry =
      Claim(s.color, nv2a_FindColorSurface(offset), s.boundColor, physicalWidth, physicalHeight,
            pitch, format, antialias, &reused);
  // A reused entry goes back unchanged, and a null entry means that all 32 slots are taken.
  if (reused || entry == nullptr) return entry;
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = physicalWidth;
  desc.Height = physicalHeight;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  // The host texture has this one format whatever the guest format is. The guest format is only
  // recorded in the entry, where FormatAccepts and Claim compare it.
  desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  ID3D11Texture2D* texture = nullptr;
  ID3D11RenderTargetView* rtv = nullptr;
  ID3D11ShaderResourceView* srv = nullptr;
  HRESULT hr = device->CreateTexture2D(&desc, nullptr, &texture);
  // A call that succeeds but yields no object is turned into a failure, so each later step can
  // rely on the object before it.
  if (SUCCEEDED(hr) && texture == nullptr) hr = kD3dFail;
  if (SUCCEEDED(hr)) hr = device->CreateRenderTargetView(texture, nullptr, &rtv);
  if (SUCCEEDED(hr) && rtv == nullptr) hr = kD3dFail;
  if (SUCCEEDED(hr)) hr = device->CreateShaderResourceView(texture, nullptr, &srv);
  if (SUCCEEDED(hr) && srv == nullptr) hr = kD3dFail;
  if (FAILED(hr)) {
    std::fprintf(stderr, "[PGRAPH-SURFACE] color create failed hr=%08lX\n",
                 static_cast<unsigned long>(hr));
    Release(srv);
    Release(rtv);
    Release(texture);
    // The slot may be one that Claim has just emptied. Releasing it again leaves it zeroed and
    // free for the next request.
    nv2a_ReleaseColorSurface(entry);
    return nullptr;
  }
  // Must come before the three pointers are stored, because it resets the whole entry.
  Describe(entry, offset, pitch, format, antialias, physicalWidth, physicalHeight, logicalWidth,
           logicalHeight);
  entry->texture = texture;
  entry->renderTargetView = rtv;
  entry->shaderView = srv;
  entry->createdDraw = nv2a_Pgraph.counters.draws;
  entry->inUse = 1;
  std::fprintf(stderr,
               "[PGRAPH-SURFACE] color create off=%08X pitch=%u physical=%ux%u logical=%ux%u "
               "fmt=%u aa=%u draw=%u\n",
               offset, pitch, physicalWidth, physicalHeight, logicalWidth, logicalHeight,
               static_cast<uint32_t>(format), static_cast<uint32_t>(antialias),
               nv2a_Pgraph.counters.draws);
  return entry;
}

// Takes address, pitch, format and anti-aliasing from the current register state and only the
// sizes from the caller. Creating a buffer also replaces a colour surface at the same address and
// may fill the guest memory behind it.
PgraphZetaSurface* nv2a_GetZetaSurface(uint32_t physicalWidth, uint32_t physicalHeight,
                                       uint32_t logicalWidth, uint32_t logicalHeight) {
  ID3D11Device* device = d3d8_GetDevice();
  const PgraphState& g = nv2a_Pgraph;
  // Format and anti-aliasing are 4-bit fields of the surface format word: 0x1128 gives format 2
  // and antialias 1. The depth pitch is the upper half of the pitch word.
  const uint32_t format = (g.surfaceFormat >> 4) & 0xF;
  const uint32_t antialias = (g.surfaceFormat >> 12) & 0xF;
  const uint32_t offset = g.zetaOffset;
  const uint32_t pitch = g.surfacePitch >> 16;
  // Format 0 or offset 0 is treated as having no depth buffer, and the cache is not touched.
  if (device == nullptr || format == 0 || offset == 0) return nullptr;
  PgraphSurfaces& s = nv2a_Surfaces;
  bool reused = false;
  PgraphZetaSurface* entry =
      Claim(s.zeta, nv2a_FindZetaSurface(offset), s.boundZeta, physicalWidth, physicalHeight, pitch,
            format, antialias, &reused);
  if (reused || entry == nullptr) return entry;
  // An old colour surface at this address is stale once the memory serves as depth. When the
  // current colour target has the same offset as the depth buffer, it is kept and the two entries
  // live side by side.
  if (offset != g.colorOffset) {
    if (PgraphSurface* color = nv2a_FindColorSurface(offset)) {
      // The back buffer is bound when the surface to be released is the bound one, and also
      // whenever a depth buffer is bound, so the pair is given up together.
      if (s.boundColor == nv2a_ColorIndex(color) || s.boundZeta >= 0) BindBackBuffer();
      std::fprintf(stderr, "[PGRAPH-SURFACE-EVICT] color off=%08X replaced-by=zeta color-target=%08X\n",
                   offset, g.colorOffset);
      nv2a_ReleaseColorSurface(color);
    }
  }
  ID3D11Texture2D* texture = nullptr;
  ID3D11DepthStencilView* dsv = nullptr;
  ID3D11ShaderResourceView* depthView = nullptr;
  ID3D11ShaderResourceView* stencilView = nullptr;
  if (nv2a_CreateDepthStencilTarget(device, physicalWidth, physicalHeight, format, nullptr,
                                    &texture, &dsv, &depthView, &stencilView) == 0) {
    std::fprintf(stderr, "[PGRAPH-SURFACE] depth create failed hr=%08lX\n", 0x80004005ul);
    nv2a_ReleaseZetaSurface(entry);
    return nullptr;
  }
  if (ID3D11DeviceContext* context = d3d8_GetContext()) {
    // A new buffer starts at the far depth 1.0 and stencil 0. Only format 2 has stencil bits, so
    // the stencil flag is left out for the others.
    const UINT flags = format == 2 ? D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL : D3D11_CLEAR_DEPTH;
    context->ClearDepthStencilView(dsv, flags, 1.0f, 0);
  }
  const uint32_t guestWidth =
      nv2a_SurfaceGuestWidth(logicalWidth, static_cast<uint32_t>(antialias));
  const uint32_t guestHeight =
      nv2a_SurfaceGuestHeight(logicalHeight, static_cast<uint32_t>(antialias));
  // The fill works on guest memory and so takes guest sizes, which include the anti-aliasing
  // factor, not the physical size of the host texture.
  nv2a_FillZetaBacking(guestWidth, guestHeight, pitch, format);
  Describe(entry, offset, pitch, format, antialias, physicalWidth, physicalHeight, logicalWidth,
           logicalHeight);
  entry->texture = texture;
  entry->depthStencilView = dsv;
  entry->depthView = depthView;
  entry->stencilView = stencilView;
  // After the clear, the stencil holds 0 everywhere, and Describe has set stencilValue to 0 as
  // well. The flag records that this single value describes the whole buffer, which the
  // depth-to-colour conversion is told.
  entry->uniformStencil = format == 2 ? 1 : 0;
  entry->inUse = 1;
  std::fprintf(stderr, "[PGRAPH-SURFACE] depth create off=%08X pitch=%u %ux%u fmt=%u\n", offset,
               pitch, physicalWidth, physicalHeight, format);
  return entry;
}

// Writes the clear value into the guest's depth memory when that memory is still entirely zero. It
// returns without writing if the video memory is unavailable, a size is zero, the rows do not fit
// the pitch, or the buffer would run past the end of memory.
void nv2a_FillZetaBacking(uint32_t width, uint32_t height, uint32_t pitch, uint32_t format) {
  const Nv2aState* state = nv2a_GetState();
  if (state == nullptr || state->vramBase == nullptr || width == 0 || height == 0) return;
  const uint64_t rowBytes = uint64_t{width} * ZetaBytesPerPixel(format);
  // A pitch below the row length would make the rows overlap.
  if (pitch < rowBytes) return;
  const uint64_t offset = nv2a_Pgraph.zetaOffset;
  // Summed in 64 bits: a large pitch or offset cannot wrap past the check.
  if (offset + uint64_t{pitch} * (height - 1) + rowBytes > state->vramSize) return;
  uint8_t* base = state->vramBase + offset;
  // The whole buffer is checked before the first write, so it is filled completely or not at all.
  // Bytes between the end of a row and the next pitch step are neither checked nor written.
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = base + uint64_t{y} * pitch;
    for (uint64_t x = 0; x < rowBytes; ++x) {
      if (row[x] != 0) return;  // the guest wrote something: leave it
    }
  }
  const uint32_t value = nv2a_Pgraph.zetaClearValue;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = base + uint64_t{y} * pitch;
    if (format == 2) {
      // Copied byte-wise, since the offset comes from a register and need not be a multiple of 4.
      for (uint32_t x = 0; x < width; ++x) std::memcpy(row + 4 * uint64_t{x}, &value, 4);
    } else {
      // A 16-bit buffer takes the low half of the clear value: 0x1234FFFF is written as 0xFFFF.
      const uint16_t half = static_cast<uint16_t>(value);
      for (uint32_t x = 0; x < width; ++x) std::memcpy(row + 2 * uint64_t{x}, &half, 2);
    }
  }
  std::fprintf(stderr, "[PGRAPH-ZETA] initialized zero backing off=%08X value=%08X\n",
               static_cast<uint32_t>(offset), value);
}

void nv2a_ReleaseMigrationTargets(Nv2aMigrationRow* rows) {
  // Walks one row per colour slot, so the array must have kColorSurfaceCount rows, and those not
  // filled must hold null pointers. Each row is zeroed afterwards, which makes a second call
  // harmless.
  for (uint32_t i = 0; i < kColorSurfaceCount; ++i) {
    nv2a_ReleaseHostObject(rows[i].shaderView);
    nv2a_ReleaseHostObject(rows[i].renderTargetView);
    nv2a_ReleaseHostObject(rows[i].texture);
    rows[i] = Nv2aMigrationRow{};
  }
}

void nv2a_ReleaseDownsampleChain() {
  Nv2aDownsampleChain& chain = nv2a_DownsampleChain;
  // Each of the three steps has its own texture and views. The chain is zeroed after the loop, so
  // no released pointer remains in it.
  for (uint32_t i = 0; i < 3; ++i) {
    nv2a_ReleaseHostObject(chain.shaderView[i]);
    nv2a_ReleaseHostObject(chain.renderTargetView[i]);
    nv2a_ReleaseHostObject(chain.texture[i]);
  }
  chain = Nv2aDownsampleChain{};
}

// Prepares a resized copy of each colour surface in rows, where row i belongs to slot i. The cache
// itself is only read, so after a failure the old surfaces are all still in place. A row left
// untouched means that its slot is free or already has the right size, so rows must arrive zeroed.
bool nv2a_MigrateSurfaces(uint32_t width, uint32_t height, Nv2aMigrationRow* rows) {
  ID3D11Device* device = d3d8_GetDevice();
  if (device == nullptr) return false;  // no message
  HRESULT last = kD3dFail;
  for (uint32_t i = 0; i < kColorSurfaceCount; ++i) {
    const PgraphSurface& entry = nv2a_Surfaces.color[i];
    if (entry.inUse == 0) continue;
    bool ok = entry.texture != nullptr && entry.renderTargetView != nullptr &&
              entry.shaderView != nullptr;
    uint32_t w = 0;
    uint32_t h = 0;
    if (ok) {
      nv2a_MigratedPhysicalSize(entry, width, height, &w, &h);
      if (w == entry.physicalWidth && h == entry.physicalHeight) continue;
      D3D11_TEXTURE2D_DESC desc{};
      // Starting from the old description keeps format and bind flags the same; only the size
      // differs.
      As<ID3D11Texture2D>(entry.texture)->GetDesc(&desc);
      desc.Width = w;
      desc.Height = h;
      ID3D11Texture2D* texture = nullptr;
      ID3D11RenderTargetView* rtv = nullptr;
      ID3D11ShaderResourceView* srv = nullptr;
      last = device->CreateTexture2D(&desc, nullptr, &texture);
      if (SUCCEEDED(last)) last = device->CreateRenderTargetView(texture, nullptr, &rtv);
      if (SUCCEEDED(last)) last = device->CreateShaderResourceView(texture, nullptr, &srv);
      // Stored before the result is judged, so that the cleanup below also finds the objects of a
      // half-finished surface.
      rows[i] = Nv2aMigrationRow{texture, rtv, srv, w, h};
      ok = SUCCEEDED(last) && texture != nullptr && rtv != nullptr && srv != nullptr;
      if (ok) {
        // Draws the old picture into the new target at the new size. A failure here counts like a
        // failed creation, because the new texture would lack the old contents.
        ok = d3d8_ResolveSurface(As<ID3D11ShaderResourceView>(entry.shaderView), rtv, w, h) != 0;
        if (!ok) last = kD3dFail;
      } else if (SUCCEEDED(last)) {
        last = kD3dFail;
      }
    }
    if (!ok) {
      std::fprintf(stderr,
                   "[PGRAPH-D3D11] internal resolution migration failed at surface %u (hr=%08lX)\n",
                   i, static_cast<unsigned long>(last));
      // One failed surface cancels the whole migration, including the rows finished before it.
      nv2a_ReleaseMigrationTargets(rows);
      return false;
    }
  }
  return true;
}
