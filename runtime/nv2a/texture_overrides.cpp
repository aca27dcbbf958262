// Host textures of the registered override images: made on first use from the caller's pixels,
// with further levels box-filtered from the one above, and kept in the override row.
#include <cstring>
#include <memory>
#include <new>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

namespace {

// Turns the pixels of an override row into a host texture on demand. A lookup finds the row by
// guest address and, on the first hit with a device, builds the texture one level at a time: lock,
// copy row by row, unlock. The finished pointer stays in the shared override table until the
// release call drops it and clears the slot. Rows hold only a pointer to tightly packed pixels of
// four bytes each, so that memory must still be readable whenever a lookup may build the texture.
bool FillLevel(HostTexture* texture, uint32_t level, const uint8_t* pixels, uint32_t width,
               uint32_t height) {
  HostTextureLockedRect locked{};
  if (FAILED(texture->ops->LockRect(texture, level, &locked, nullptr, 0)) ||
      locked.pBits == nullptr)
    return false;
  const size_t rowBytes = size_t{width} * 4;
  // The pitch may exceed the packed row, which is why rows are copied singly; a smaller or
  // negative one cannot hold them, and the level must be unlocked before giving up.
  if (locked.Pitch < 0 || static_cast<size_t>(locked.Pitch) < rowBytes) {
    texture->ops->UnlockRect(texture, level);
    return false;
  }
  auto* out = static_cast<uint8_t*>(locked.pBits);
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(out + size_t{y} * static_cast<size_t>(locked.Pitch), pixels + y * rowBytes,
                rowBytes);
  texture->ops->UnlockRect(texture, level);
  return true;
}

// One 2x2 box-filter step; source coordinates clamp to the last column and row.
void BoxFilter(uint8_t* out, const uint8_t* in, uint32_t width, uint32_t height,
               uint32_t outWidth, uint32_t outHeight) {
  for (uint32_t y = 0; y < outHeight; ++y) {
    // Since the output side is half the input, the clamp matters only for a side of 1: a 4x1 level
    // reads row 0 twice.
    const uint32_t y0 = 2 * y < height ? 2 * y : height - 1;
    const uint32_t y1 = 2 * y + 1 < height ? 2 * y + 1 : height - 1;
    for (uint32_t x = 0; x < outWidth; ++x) {
      const uint32_t x0 = 2 * x < width ? 2 * x : width - 1;
      const uint32_t x1 = 2 * x + 1 < width ? 2 * x + 1 : width - 1;
      const uint8_t* a = in + (size_t{y0} * width + x0) * 4;
      const uint8_t* b = in + (size_t{y0} * width + x1) * 4;
      const uint8_t* c = in + (size_t{y1} * width + x0) * 4;
      const uint8_t* d = in + (size_t{y1} * width + x1) * 4;
      uint8_t* o = out + (size_t{y} * outWidth + x) * 4;
      // Adding 2 rounds to nearest: 1, 1, 0, 0 gives 4 >> 2 = 1, where plain truncation would give
      // 0.
      for (int i = 0; i < 4; ++i) o[i] = static_cast<uint8_t>((a[i] + b[i] + c[i] + d[i] + 2) >> 2);
    }
  }
}

HostTexture* MakeOverrideTexture(HostD3DDevice* device, const TextureOverrideRow& row) {
  HostTexture* texture = nullptr;
  const uint32_t levels = row.levels == 0 ? 1 : row.levels;
  if (FAILED(device->ops->CreateTexture(device, row.width, row.height, levels, 0, 0x12,
                                        &texture)) ||
      texture == nullptr)
    return nullptr;
  const auto* pixels = static_cast<const uint8_t*>(row.pixels);
  bool ok = FillLevel(texture, 0, pixels, row.width, row.height);
  if (ok && levels > 1) {
    const size_t bytes = size_t{row.width} * row.height * 4;
    // Both buffers have the size of level 0, which suffices because no later level is larger.
    std::unique_ptr<uint8_t[]> current(new (std::nothrow) uint8_t[bytes]);
    std::unique_ptr<uint8_t[]> next(new (std::nothrow) uint8_t[bytes]);
    ok = current && next;
    if (ok) std::memcpy(current.get(), pixels, bytes);
    uint32_t width = row.width, height = row.height;
    for (uint32_t level = 1; ok && level < levels; ++level) {
      const uint32_t outWidth = width / 2 > 0 ? width / 2 : 1;
      const uint32_t outHeight = height / 2 > 0 ? height / 2 : 1;
      BoxFilter(next.get(), current.get(), width, height, outWidth, outHeight);
      ok = FillLevel(texture, level, next.get(), outWidth, outHeight);
      // The level just written becomes the source of the next one.
      current.swap(next);
      width = outWidth;
      height = outHeight;
    }
  }
  // A texture with only some levels filled is never handed out.
  if (!ok) {
    texture->ops->Release(texture);
    return nullptr;
  }
  return texture;
}

}  // namespace

HostTexture* nv2a_LookupTextureOverride(HostD3DDevice* device, uint32_t address, bool* matched) {
  TextureOverrideTable& table = nv2a_MutableTextureOverrides();
  for (uint32_t i = 0; i < table.count; ++i) {
    TextureOverrideRow& row = table.rows[i];
    if (row.guestAddress != address) continue;
    *matched = true;
    // The match is already reported here, so null with *matched true means a registered address
    // without a texture.
    if (device == nullptr) return nullptr;
    // A failed build leaves the slot null, so the next lookup tries again.
    if (row.texture == nullptr) row.texture = MakeOverrideTexture(device, row);
    return static_cast<HostTexture*>(row.texture);
  }
  *matched = false;
  return nullptr;
}

void nv2a_ReleaseTextureOverrides() {
  TextureOverrideTable& table = nv2a_MutableTextureOverrides();
  for (uint32_t i = 0; i < table.count; ++i) {
    if (auto* texture = static_cast<HostTexture*>(table.rows[i].texture))
      texture->ops->Release(texture);
    table.rows[i].texture = nullptr;
  }
}
