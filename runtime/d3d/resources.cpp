// Host vertex and index buffers and textures: a system-memory copy in the guest's layout beside
// each Direct3D 11 resource, locks that hand out the copy, and uploads that unswizzle.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "runtime/d3d/d3d.h"

namespace {

// Creates buffers and textures, hands out their system-memory copy on lock and sends that copy to
// the GPU on unlock. Creation fills in an operations table, through which lock, unlock and release
// are then reached, and starts the object with one reference; the last release frees the GPU
// objects and the copy together. Texture copies keep the guest's texel order, so unlocking a
// swizzled format first rearranges the level into rows. The format table and the level geometry
// decide sizes for creation, lock and upload alike, so those three must keep using the same
// helpers. An unlock without a device context succeeds and leaves `uploadPending` set.
struct FormatRow {
  uint32_t format;
  DXGI_FORMAT dxgi;
  uint32_t bits;  // the DXGI format's bits per texel (blocks: per texel of the block)
};
// Searched from the top. Several guest codes share one DXGI format: 6 and 18 differ only in the
// storage that d3d8_TextureStorage reports.
constexpr FormatRow kFormats[] = {
    {0, DXGI_FORMAT_R8_UNORM, 8},         {11, DXGI_FORMAT_R8_UNORM, 8},
    {1, DXGI_FORMAT_R8G8_UNORM, 16},      {3, DXGI_FORMAT_B5G5R5A1_UNORM, 16},
    {16, DXGI_FORMAT_B5G5R5A1_UNORM, 16}, {4, DXGI_FORMAT_B4G4R4A4_UNORM, 16},
    {29, DXGI_FORMAT_B4G4R4A4_UNORM, 16}, {5, DXGI_FORMAT_B5G6R5_UNORM, 16},
    {17, DXGI_FORMAT_B5G6R5_UNORM, 16},   {6, DXGI_FORMAT_B8G8R8A8_UNORM, 32},
    {18, DXGI_FORMAT_B8G8R8A8_UNORM, 32}, {7, DXGI_FORMAT_B8G8R8X8_UNORM, 32},
    {30, DXGI_FORMAT_B8G8R8X8_UNORM, 32}, {12, DXGI_FORMAT_BC1_UNORM, 4},
    {14, DXGI_FORMAT_BC2_UNORM, 8},       {15, DXGI_FORMAT_BC3_UNORM, 8},
    {19, DXGI_FORMAT_A8_UNORM, 8},        {42, DXGI_FORMAT_D24_UNORM_S8_UINT, 32},
    {44, DXGI_FORMAT_D16_UNORM, 16},      {101, DXGI_FORMAT_R16_UINT, 16},
    {102, DXGI_FORMAT_R32_UINT, 32},
};

// Null means unknown. d3d8_MapTextureFormat and d3d8_FormatBitsPerPixel then fall back to R8G8B8A8
// and 32 bits, which must stay in agreement or the pitches would not fit the texture.
const FormatRow* FindFormat(uint32_t format) {
  for (const FormatRow& row : kFormats)
    if (row.format == format) return &row;
  return nullptr;
}

// These codes map to BC1, BC2 and BC3, whose pitch and rows are counted in 4x4 blocks instead of
// texels.
bool IsBlock(uint32_t format) {
  return format == 12 || format == 14 || format == 15;
}

// ---- buffers ----

ULONG ResourceAddRef(HostVertexBuffer* self) {
  return static_cast<ULONG>(InterlockedIncrement(&self->refs));
}
// At zero the GPU buffer, the copy and the object go, in that order. The count is returned from a
// local because `self` no longer exists by then.
ULONG BufferRelease(HostVertexBuffer* self) {
  LONG left = InterlockedDecrement(&self->refs);
  if (left == 0) {
    if (self->buffer != nullptr) self->buffer->Release();
    std::free(self->copy);
    delete self;
  }
  return static_cast<ULONG>(left);
}
// Operations every resource table shares, whatever the resource.
template <typename Resource>
HRESULT ResourceGetDevice(Resource*, HostD3DDevice** out) {
  if (out != nullptr) *out = d3d8_GetHostDevice();
  return S_OK;
}
// Answers success without doing anything, for table entries that have no effect here.
template <typename Resource>
HRESULT ResourceZero(Resource*) {
  return S_OK;
}
template <typename Resource>
HRESULT ResourceNotImplemented(Resource*) {
  return kD3dNotImplemented;
}
// The tables hold plain function pointers, so the templates are instantiated here under one name
// per resource kind.
constexpr auto BufferGetDevice = &ResourceGetDevice<HostVertexBuffer>;
constexpr auto BufferZero = &ResourceZero<HostVertexBuffer>;
constexpr auto BufferNotImplemented = &ResourceNotImplemented<HostVertexBuffer>;
uint32_t VertexBufferType(HostVertexBuffer*) {
  return 3;
}
// Index buffers share the vertex buffer functions; this type number is the only entry in which the
// two tables differ.
uint32_t IndexBufferType(HostVertexBuffer*) {
  return 4;
}

// Hands out a pointer into the copy. The end of the range is summed in 64 bits: offset 16 with
// size 0xFFFFFFF8 would wrap to 8 in 32 bits and pass. A size of zero passes and still yields the
// pointer at the offset. The last argument is ignored.
HRESULT BufferLock(HostVertexBuffer* self, uint32_t offset, uint32_t size, uint8_t** out,
                   uint32_t) {
  if (out == nullptr) return kD3dInvalidArgument;
  // A range outside the copy hands out nothing.
  if (offset >= self->length || static_cast<uint64_t>(offset) + size > self->length) {
    *out = nullptr;
    return kD3dInvalidArgument;
  }
  // One lock at a time: a second one fails and leaves `*out` untouched.
  if (self->locked) return kD3dFail;
  *out = self->copy + offset;
  self->locked = 1;
  return S_OK;
}

HRESULT BufferUnlock(HostVertexBuffer* self) {
  if (!self->locked) return kD3dFail;
  self->locked = 0;
  // Set before the upload and cleared only after it, so the mark stays when there is no context to
  // upload with.
  self->uploadPending = 1;
  ID3D11DeviceContext* context = d3d8_GetContext();
  if (context != nullptr && self->buffer != nullptr) {
    // The whole copy is sent, whatever range was locked; for a buffer, the null box means all of
    // it and the pitches have no meaning.
    context->UpdateSubresource(self->buffer, 0, nullptr, self->copy, self->length, 0);
    self->uploadPending = 0;
  }
  return S_OK;
}

// Entries must follow the field order of HostBufferOps. Several have the same signature, so a
// swapped pair would compile and call the wrong function.
const HostBufferOps kVertexBufferOps = {d3d8_QueryInterfaceNotSupported,
                                        ResourceAddRef,
                                        BufferRelease,
                                        BufferGetDevice,
                                        BufferZero,
                                        BufferZero,
                                        BufferZero,
                                        VertexBufferType,
                                        BufferLock,
                                        BufferUnlock,
                                        BufferNotImplemented};
const HostBufferOps kIndexBufferOps = {d3d8_QueryInterfaceNotSupported,
                                       ResourceAddRef,
                                       BufferRelease,
                                       BufferGetDevice,
                                       BufferZero,
                                       BufferZero,
                                       BufferZero,
                                       IndexBufferType,
                                       BufferLock,
                                       BufferUnlock,
                                       BufferNotImplemented};

// Fills an object that the caller allocated and still owns. On failure the copy is already freed
// but the object is not, so the caller must delete it directly and not go through BufferRelease.
HRESULT CreateBuffer(uint32_t length, uint32_t usage, uint32_t format, UINT bind,
                     const HostBufferOps* ops, HostVertexBuffer* object) {
  object->ops = ops;
  object->refs = 1;
  object->length = length;
  object->usage = usage;
  object->format = format;
  // Zeroed, so bytes never written upload as zero. At least one byte is requested, so that null
  // can only mean out of memory.
  object->copy = static_cast<uint8_t*>(std::calloc(length != 0 ? length : 1, 1));
  if (object->copy == nullptr) return kD3dOutOfMemory;
  ID3D11Device* device = d3d8_GetDevice();
  if (device == nullptr) {
    std::free(object->copy);
    return kD3dFail;
  }
  D3D11_BUFFER_DESC desc{};
  desc.ByteWidth = length;
  // Default usage is what allows UpdateSubresource in BufferUnlock; the buffer gets its contents
  // from the first unlock, as no initial data is passed.
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = bind;
  HRESULT hr = device->CreateBuffer(&desc, nullptr, &object->buffer);
  if (FAILED(hr)) {
    std::free(object->copy);
    return hr;
  }
  return S_OK;
}

// ---- textures ----

ULONG TextureAddRef(HostTexture* self) {
  return static_cast<ULONG>(InterlockedIncrement(&self->refs));
}
// Also takes a half-built texture from a failed creation: the object starts zeroed, so parts not
// yet made are null and are skipped, and free accepts null.
void FreeTexture(HostTexture* self) {
  if (self->view != nullptr) self->view->Release();
  if (self->texture != nullptr) self->texture->Release();
  for (uint32_t i = 0; i < kD3d8MaxLevels; ++i) std::free(self->copies[i]);
  delete self;
}
ULONG TextureRelease(HostTexture* self) {
  LONG left = InterlockedDecrement(&self->refs);
  if (left == 0) FreeTexture(self);
  return static_cast<ULONG>(left);
}
constexpr auto TextureGetDevice = &ResourceGetDevice<HostTexture>;
constexpr auto TextureZero = &ResourceZero<HostTexture>;
constexpr auto TextureNotImplemented = &ResourceNotImplemented<HostTexture>;
uint32_t TextureType(HostTexture*) {
  return 5;
}
uint32_t TextureLevelCount(HostTexture* self) {
  return self->levels;
}

HRESULT TextureGetLevelDesc(HostTexture* self, uint32_t level, HostSurfaceDesc* out) {
  if (out == nullptr || level >= self->levels) return kD3dInvalidArgument;
  std::memset(out, 0, sizeof *out);
  out->Format = self->format;
  out->Pool = 0;
  // Sizes halve per level but stop at 1: level 5 of a 64x16 texture is 2x1, because 16 >> 5 is 0.
  out->Width = self->width >> level != 0 ? self->width >> level : 1;
  out->Height = self->height >> level != 0 ? self->height >> level : 1;
  return S_OK;
}

// Locks a whole level; the rectangle and the flags are ignored. The pitch given out is that of the
// copy, which for swizzled formats is not a distance between rows of texels.
HRESULT TextureLockRect(HostTexture* self, uint32_t level, HostTextureLockedRect* out, const RECT*,
                        uint32_t) {
  if (out == nullptr || level >= self->levels || level > 15 || self->copies[level] == nullptr)
    return kD3dInvalidArgument;
  if (self->locked) return kD3dFail;
  out->Pitch = static_cast<int32_t>(self->pitches[level]);
  out->pBits = self->copies[level];
  // One flag covers the whole texture, so a second level cannot be locked until the first is
  // unlocked; the level is remembered so that the unlock can be checked against it.
  self->locked = 1;
  self->lockedLevel = level;
  return S_OK;
}

HRESULT TextureUnlockRect(HostTexture* self, uint32_t level) {
  // Unlocking a level other than the locked one fails and keeps the lock.
  if (level >= self->levels || level > 15 || !self->locked || self->lockedLevel != level)
    return kD3dFail;
  self->locked = 0;
  self->uploadPending = 1;
  ID3D11DeviceContext* context = d3d8_GetContext();
  // Without a context or texture the unlock still succeeds, with the data kept in the copy and
  // marked as pending.
  if (context == nullptr || self->texture == nullptr) return S_OK;
  HostLevelGeometry g = d3d8_LevelGeometry(self->format, self->width, self->height, level);
  const uint8_t* source = self->copies[level];
  std::unique_ptr<uint8_t[]> linear;
  // Block and linear copies already have the row order that Direct3D expects and are uploaded
  // directly; only swizzled ones need a temporary.
  if (d3d8_TextureStorage(self->format) == HostTextureStorage::kSwizzled) {
    uint32_t texelBytes = d3d8_FormatBitsPerPixel(self->format) / 8;
    linear.reset(new (std::nothrow) uint8_t[static_cast<size_t>(g.pitch) * g.rows]);
    if (linear) {
      d3d8_Unswizzle(source, linear.get(), g.width, g.height, texelBytes);
      source = linear.get();
    }
  }
  // The level is used as the subresource index, which for a cube means its first face;
  // d3d8_UpdateTextureLevel reaches the others.
  context->UpdateSubresource(self->texture, level, nullptr, source, g.pitch, g.pitch * g.rows);
  self->uploadPending = 0;
  return S_OK;
}

// The order must follow the fields of HostTextureOps; the three TextureZero entries answer success
// and do nothing.
const HostTextureOps kTextureOps = {d3d8_QueryInterfaceNotSupported,
                                    TextureAddRef,
                                    TextureRelease,
                                    TextureGetDevice,
                                    TextureZero,
                                    TextureZero,
                                    TextureZero,
                                    TextureType,
                                    TextureLevelCount,
                                    TextureGetLevelDesc,
                                    TextureNotImplemented,
                                    TextureLockRect,
                                    TextureUnlockRect};

}  // namespace

namespace {

// Copies a power-of-two level row by row. The texel size is a template argument so that the copies
// have a constant length. `xs` gives the swizzled offset of each column and `yMask` the bits that
// belong to y.
template <size_t kBytes>
void CopyRows(const uint8_t* swizzled, uint8_t* linear, uint32_t width, uint32_t height,
              const uint32_t* xs, uint32_t yMask, bool pairs) {
  uint32_t yOffset = 0;
  for (uint32_t y = 0; y < height; ++y) {
    // Adding xs[x] to the row's base equals OR-ing the two offsets, because the x and y masks
    // share no bit.
    const uint8_t* base = swizzled + static_cast<size_t>(yOffset) * kBytes;
    uint8_t* row = linear + static_cast<size_t>(y) * width * kBytes;
    if (pairs) {
      // Two neighbours are copied at once. This needs an even width, which a power of two from 2
      // upwards has.
      for (uint32_t x = 0; x < width; x += 2)
        std::memcpy(row + x * kBytes, base + static_cast<size_t>(xs[x]) * kBytes, 2 * kBytes);
    } else {
      for (uint32_t x = 0; x < width; ++x)
        std::memcpy(row + x * kBytes, base + static_cast<size_t>(xs[x]) * kBytes, kBytes);
    }
    // In a 4x4 level yMask is binary 1010, so the rows start at 0, 2, 8 and 10; with columns at 0,
    // 1, 4 and 5, row 1 reads texels 2, 3, 6 and 7.
    yOffset = ((yOffset | ~yMask) + 1) & yMask;
  }
}

void UnswizzleRows(const uint8_t* swizzled, uint8_t* linear, uint32_t width, uint32_t height,
                   uint32_t texelBytes, const uint32_t* xs, uint32_t yMask) {
  // The width is tested first because a table for a single column has no second entry.
  bool pairs = width >= 2 && xs[1] == 1;
  switch (texelBytes) {
    case 4:
      CopyRows<4>(swizzled, linear, width, height, xs, yMask, pairs);
      break;
    case 2:
      CopyRows<2>(swizzled, linear, width, height, xs, yMask, pairs);
      break;
    // One byte per texel; d3d8_Unswizzle passes sizes other than 4 and 2 here as well.
    default:
      CopyRows<1>(swizzled, linear, width, height, xs, yMask, pairs);
      break;
  }
}

}  // namespace

// Writes a usable format even when it returns false, so a caller may warn and carry on. `out` must
// not be null.
bool d3d8_MapTextureFormat(uint32_t format, DXGI_FORMAT* out) {
  const FormatRow* row = FindFormat(format);
  *out = row != nullptr ? row->dxgi : DXGI_FORMAT_R8G8B8A8_UNORM;
  return row != nullptr;
}

uint32_t d3d8_FormatBitsPerPixel(uint32_t format) {
  const FormatRow* row = FindFormat(format);
  return row != nullptr ? row->bits : 32;
}

// Codes not listed, unknown ones included, count as swizzled. A format missing from this list
// would therefore have its rows rearranged on upload.
HostTextureStorage d3d8_TextureStorage(uint32_t format) {
  if (IsBlock(format)) return HostTextureStorage::kBlock;
  switch (format) {
    case 16:
    case 17:
    case 18:
    case 29:
    case 30:
    case 42:
    case 43:
    case 44:
    case 45:
    case 101:
    case 102:
      return HostTextureStorage::kLinear;
    default:
      return HostTextureStorage::kSwizzled;
  }
}

HostLevelGeometry d3d8_LevelGeometry(uint32_t format, uint32_t width, uint32_t height,
                                     uint32_t level) {
  HostLevelGeometry g;
  g.width = (width >> level) != 0 ? width >> level : 1;
  g.height = (height >> level) != 0 ? height >> level : 1;
  if (IsBlock(format)) {
    // Partial blocks round up: a 10x10 level of format 12 has (10 + 3) / 4 = 3 blocks across, so a
    // pitch of 24 bytes and 3 rows. Even a 1x1 level takes one whole block.
    g.pitch = (g.width + 3) / 4 * (format == 12 ? 8 : 16);
    g.rows = (g.height + 3) / 4;
  } else {
    // Multiplied before the division, so the bit count need not be a whole number of bytes.
    g.pitch = g.width * d3d8_FormatBitsPerPixel(format) / 8;
    g.rows = g.height;
  }
  return g;
}

void d3d8_Unswizzle(const uint8_t* swizzled, uint8_t* linear, uint32_t width, uint32_t height,
                    uint32_t texelBytes) {
  // Bit positions alternate between x and y from the lowest while both still have bits.
  uint32_t xMask = 0, yMask = 0, bit = 1;
  // For 8x2 the first step gives x bit 0 and y bit 1, then only x still has bits and takes 2 and
  // 3: xMask is binary 1101 and yMask 0010.
  for (uint32_t g = 1; g < width || g < height; g <<= 1) {
    if (g < width) {
      xMask |= bit;
      bit <<= 1;
    }
    if (g < height) {
      yMask |= bit;
      bit <<= 1;
    }
  }
  // The x offset of the next texel is ((offset | ~mask) + 1) & mask: counting through the
  // mask's bits only.
  auto next = [](uint32_t offset, uint32_t mask) { return ((offset | ~mask) + 1) & mask; };
  bool powerOfTwo = (width & (width - 1)) == 0 && (height & (height - 1)) == 0;
  if (!powerOfTwo) {
    // Other sizes reach indices past the level's texels: those read as zero.
    size_t texels = static_cast<size_t>(width) * height;
    uint32_t yOffset = 0;
    for (uint32_t y = 0; y < height; ++y, yOffset = next(yOffset, yMask)) {
      uint32_t xOffset = 0;
      uint8_t* row = linear + static_cast<size_t>(y) * width * texelBytes;
      for (uint32_t x = 0; x < width; ++x, xOffset = next(xOffset, xMask)) {
        size_t index = xOffset | yOffset;
        // In a 3x2 level the last texel lies at x offset 4 | y offset 2 = 6, but the level holds
        // only texels 0 to 5. Without this test the read would run past the copy.
        if (index < texels)
          std::memcpy(row + x * texelBytes, swizzled + index * texelBytes, texelBytes);
        else
          std::memset(row + x * texelBytes, 0, texelBytes);
      }
    }
    return;
  }
  // Power-of-two levels: the x offsets of a row are the same for every row, so they come from
  // a table; even and odd x are neighbours in the swizzled order when the level is at least two
  // texels high, so texels go in pairs.
  std::unique_ptr<uint32_t[]> xs(new (std::nothrow) uint32_t[width]);
  // If the table cannot be allocated, the offsets are counted anew for each row; the result is the
  // same, only without the paired copies.
  if (!xs) {
    uint32_t yOffset = 0;
    for (uint32_t y = 0; y < height; ++y, yOffset = next(yOffset, yMask)) {
      uint32_t xOffset = 0;
      uint8_t* row = linear + static_cast<size_t>(y) * width * texelBytes;
      for (uint32_t x = 0; x < width; ++x, xOffset = next(xOffset, xMask))
        std::memcpy(row + x * texelBytes, swizzled + (xOffset | yOffset) * size_t{texelBytes},
                    texelBytes);
    }
    return;
  }
  // For a mask of binary 0101 the offsets run 0, 1, 4, 5: the carry jumps over bits that belong to
  // y.
  for (uint32_t x = 0, xOffset = 0; x < width; ++x, xOffset = next(xOffset, xMask)) xs[x] = xOffset;
  UnswizzleRows(swizzled, linear, width, height, texelBytes, xs.get(), yMask);
}

namespace {

// Serves both buffer kinds. `*out` is written only on success, and the caller then holds the
// single reference.
template <typename Buffer>
HRESULT NewBuffer(uint32_t length, uint32_t usage, uint32_t format, UINT bind,
                  const HostBufferOps* ops, Buffer** out) {
  if (out == nullptr) return kD3dInvalidArgument;
  auto* object = new (std::nothrow) Buffer{};
  if (object == nullptr) return kD3dOutOfMemory;
  HRESULT hr = CreateBuffer(length, usage, format, bind, ops, object);
  if (FAILED(hr)) {
    // A plain delete is enough because CreateBuffer has already freed the copy on its failure
    // paths.
    delete object;
    return hr;
  }
  *out = object;
  return S_OK;
}

}  // namespace

HRESULT d3d8_CreateVertexBuffer(uint32_t length, uint32_t usage, uint32_t fvf,
                                HostVertexBuffer** out) {
  // The vertex format code is stored in the object's `format` field, where an index buffer keeps
  // its index format.
  return NewBuffer(length, usage, fvf, D3D11_BIND_VERTEX_BUFFER, &kVertexBufferOps, out);
}

HRESULT d3d8_CreateIndexBuffer(uint32_t length, uint32_t usage, uint32_t format,
                               HostIndexBuffer** out) {
  return NewBuffer(length, usage, format, D3D11_BIND_INDEX_BUFFER, &kIndexBufferOps, out);
}

HRESULT d3d8_CreateTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage,
                           uint32_t format, HostTexture** out) {
  return d3d8_CreateTextureEx(width, height, levels, usage, format, false, out);
}

// A cube is a square texture with six faces. The unnamed argument is ignored.
HRESULT d3d8_CreateCubeTexture(uint32_t edge, uint32_t levels, uint32_t usage, uint32_t format,
                               uint32_t, HostTexture** out) {
  return d3d8_CreateTextureEx(edge, edge, levels, usage, format, true, out);
}

// Builds the copies first, then the texture, then its view. A failure at one of these steps frees
// what exists so far through FreeTexture and leaves `*out` unwritten.
HRESULT d3d8_CreateTextureEx(uint32_t width, uint32_t height, uint32_t levels, uint32_t,
                             uint32_t format, bool cube, HostTexture** out) {
  if (out == nullptr) return kD3dInvalidArgument;
  auto* t = new (std::nothrow) HostTexture{};
  if (t == nullptr) return kD3dOutOfMemory;
  t->ops = &kTextureOps;
  // An unknown format is reported but not refused; the texture is made with the fallback format.
  if (!d3d8_MapTextureFormat(format, &t->dxgiFormat))
    std::fprintf(stderr, "D3D8: Unknown format 0x%X, using R8G8B8A8\n", format);
  t->width = width;
  t->height = height;
  // Zero levels give one level, not a full chain, and larger requests are cut to what the
  // per-level arrays hold.
  t->levels = levels == 0 ? 1 : (levels > kD3d8MaxLevels ? kD3d8MaxLevels : levels);
  t->format = format;
  t->cube = cube ? 1 : 0;
  for (uint32_t i = 0; i < t->levels; ++i) {
    HostLevelGeometry g = d3d8_LevelGeometry(format, width, height, i);
    t->pitches[i] = g.pitch;
    // One zeroed copy per level, also for a cube, whose copies hold a single face.
    t->copies[i] = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(g.pitch) * g.rows, 1));
    if (t->copies[i] == nullptr) {
      FreeTexture(t);
      return kD3dOutOfMemory;
    }
  }
  ID3D11Device* device = d3d8_GetDevice();
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = t->levels;
  // Direct3D 11 sees a cube as an array of six square slices carrying the cube flag set below.
  desc.ArraySize = cube ? 6 : 1;
  desc.Format = t->dxgiFormat;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  desc.MiscFlags = cube ? D3D11_RESOURCE_MISC_TEXTURECUBE : 0;
  // A missing device takes the same failure path as a refused texture, so `device` is known to be
  // non-null from the view creation on.
  HRESULT hr = device != nullptr ? device->CreateTexture2D(&desc, nullptr, &t->texture) : kD3dFail;
  if (FAILED(hr)) {
    std::fprintf(stderr, "D3D8: CreateTexture2D failed: 0x%08lX (fmt=%d %ux%u)\n",
                 static_cast<unsigned long>(hr), static_cast<int>(format), width, height);
    // Makes sure that FreeTexture does not release a texture that was never created.
    t->texture = nullptr;
    FreeTexture(t);
    return hr;
  }
  D3D11_SHADER_RESOURCE_VIEW_DESC view{};
  view.Format = t->dxgiFormat;
  if (cube) {
    view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURECUBE;
    view.TextureCube.MostDetailedMip = 0;
    // The view covers the full set of levels, so sampling can reach each level that an unlock
    // fills.
    view.TextureCube.MipLevels = t->levels;
  } else {
    view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    view.Texture2D.MostDetailedMip = 0;
    view.Texture2D.MipLevels = t->levels;
  }
  hr = device->CreateShaderResourceView(t->texture, &view, &t->view);
  if (FAILED(hr)) {
    t->view = nullptr;
    FreeTexture(t);
    return hr;
  }
  // Set only once everything exists; the failure paths above free the object directly and do not
  // look at the count.
  t->refs = 1;
  *out = t;
  return S_OK;
}

// Uploads one face and level of a cube straight from the caller's data, which must already be in
// row order. The system-memory copy is not updated, so a later lock of that level shows its old
// contents and the unlock uploads those to the first face.
HRESULT d3d8_UpdateTextureLevel(HostTexture* texture, uint32_t face, uint32_t level,
                                const void* data, uint32_t rowPitch, uint32_t slicePitch) {
  ID3D11DeviceContext* context = d3d8_GetContext();
  if (texture == nullptr || !texture->cube || texture->texture == nullptr || context == nullptr ||
      data == nullptr || face >= 6 || level >= texture->levels)
    return kD3dInvalidArgument;
  // Subresources run through the levels of one face before the next: level 1 of face 2 with 4
  // levels is 1 + 2 * 4 = 9.
  context->UpdateSubresource(texture->texture, level + face * texture->levels, nullptr, data,
                             rowPitch, slicePitch);
  texture->uploadPending = 0;
  return S_OK;
}
