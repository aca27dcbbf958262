#include "tests/nv2a/recording_textures.h"

#include <new>

namespace nv2atest {

namespace {

RecordingTextures* g_active = nullptr;

struct MemoryTexture : HostTexture {
  std::vector<std::vector<uint8_t>> levelBytes;
};

uint32_t LevelPitch(uint32_t format, uint32_t width) {
  if (format == 0x0C) return (width + 3) / 4 * 8;
  if (format == 0x0E || format == 0x0F) return (width + 3) / 4 * 16;
  return width * 4;
}
uint32_t LevelRows(uint32_t format, uint32_t height) {
  return format == 0x0C || format == 0x0E || format == 0x0F ? (height + 3) / 4 : height;
}

ULONG AddRef(HostTexture* self) {
  return static_cast<ULONG>(InterlockedIncrement(&self->refs));
}
ULONG Release(HostTexture* self) {
  const LONG left = InterlockedDecrement(&self->refs);
  if (RecordingTextures* active = RecordingTextures::Active()) ++active->releases;
  if (left == 0) {
    if (RecordingTextures* active = RecordingTextures::Active()) --active->live;
    delete static_cast<MemoryTexture*>(self);
  }
  return static_cast<ULONG>(left);
}
HRESULT Lock(HostTexture* self, uint32_t level, HostTextureLockedRect* out, const RECT*,
             uint32_t) {
  RecordingTextures* active = RecordingTextures::Active();
  if (active != nullptr) ++active->locks;
  if ((active != nullptr && active->failLock) || level >= self->levels || self->locked)
    return kD3dFail;
  auto* t = static_cast<MemoryTexture*>(self);
  out->Pitch = static_cast<int32_t>(self->pitches[level]);
  out->pBits = t->levelBytes[level].data();
  self->locked = 1;
  self->lockedLevel = level;
  return S_OK;
}
HRESULT Unlock(HostTexture* self, uint32_t level) {
  if (RecordingTextures* active = RecordingTextures::Active()) ++active->unlocks;
  if (!self->locked || self->lockedLevel != level) return kD3dFail;
  self->locked = 0;
  return S_OK;
}
HRESULT NoResult(HostTexture*) {
  return S_OK;
}
const HostTextureOps kOps = {nullptr, AddRef, Release, nullptr, NoResult, NoResult, NoResult,
                             nullptr, nullptr, nullptr, NoResult, Lock,    Unlock};

HRESULT CreateTexture(HostD3DDevice*, uint32_t width, uint32_t height, uint32_t levels, uint32_t,
                      uint32_t format, HostTexture** out) {
  RecordingTextures* active = RecordingTextures::Active();
  *out = nullptr;
  if (active == nullptr) return kD3dFail;
  ++active->creates;
  if (active->failCreate) return kD3dOutOfMemory;
  auto* t = new (std::nothrow) MemoryTexture{};
  if (t == nullptr) return kD3dOutOfMemory;
  t->ops = &kOps;
  t->refs = 1;
  t->width = width;
  t->height = height;
  t->levels = levels == 0 ? 1 : levels;
  t->format = format;
  uint32_t w = width, h = height;
  for (uint32_t i = 0; i < t->levels && i < kD3d8MaxLevels; ++i) {
    t->pitches[i] = LevelPitch(format, w);
    t->levelBytes.emplace_back(size_t{t->pitches[i]} * LevelRows(format, h), 0xEE);
    w = w > 1 ? w / 2 : 1;
    h = h > 1 ? h / 2 : 1;
  }
  ++active->live;
  *out = t;
  return S_OK;
}

}  // namespace

RecordingTextures::RecordingTextures() : ops_(*recording_.Device()->ops), device_{&ops_} {
  ops_.CreateTexture = CreateTexture;
  g_active = this;
}

RecordingTextures::~RecordingTextures() {
  if (g_active == this) g_active = nullptr;
}

RecordingTextures* RecordingTextures::Active() {
  return g_active;
}

const std::vector<uint8_t>& RecordingTextures::Level(const HostTexture* texture, uint32_t level) {
  return static_cast<const MemoryTexture*>(texture)->levelBytes[level];
}

uint32_t RecordingTextures::Pitch(const HostTexture* texture, uint32_t level) {
  return texture->pitches[level];
}

}  // namespace nv2atest
