/*
 * Gives tests a host device whose textures are plain memory and counts what is done to them. The
 * constructor copies the recording device's function table, puts its own CreateTexture in the copy
 * and registers the instance in a global. Textures made this way get a table whose Release,
 * LockRect and UnlockRect find their counters through that global.
 */
#include "tests/nv2a/recording_textures.h"

namespace nv2atest {

namespace {

RecordingTextures* g_active = nullptr;

ULONG Release(HostTexture* self) {
  const LONG left = InterlockedDecrement(&self->refs);
  // Counts each call, while live drops only with the last reference.
  if (RecordingTextures* active = RecordingTextures::Active()) ++active->releases;
  if (left == 0) {
    if (RecordingTextures* active = RecordingTextures::Active()) --active->live;
    kvfixture::FreeMemoryTexture(self);
  }
  return static_cast<ULONG>(left);
}
HRESULT Lock(HostTexture* self, uint32_t level, HostTextureLockedRect* out, const RECT* rect,
             uint32_t flags) {
  RecordingTextures* active = RecordingTextures::Active();
  if (active != nullptr) ++active->locks;
  // The lock is already counted here, so a refused one still shows in locks.
  if (active != nullptr && active->failLock) return kD3dFail;
  return kvfixture::MemoryTextureOps().LockRect(self, level, out, rect, flags);
}
HRESULT Unlock(HostTexture* self, uint32_t level) {
  if (RecordingTextures* active = RecordingTextures::Active()) ++active->unlocks;
  return kvfixture::MemoryTextureOps().UnlockRect(self, level);
}
HostTextureOps CountingOps() {
  HostTextureOps ops = kvfixture::MemoryTextureOps();
  ops.Release = Release;
  ops.LockRect = Lock;
  ops.UnlockRect = Unlock;
  return ops;
}
const HostTextureOps kOps = CountingOps();

HRESULT CreateTexture(HostD3DDevice*, uint32_t width, uint32_t height, uint32_t levels, uint32_t,
                      uint32_t format, HostTexture** out) {
  RecordingTextures* active = RecordingTextures::Active();
  *out = nullptr;
  if (active == nullptr) return kD3dFail;
  ++active->creates;
  if (active->failCreate) return kD3dOutOfMemory;
  *out = kvfixture::MakeMemoryTexture(width, height, levels, format, &kOps);
  if (*out == nullptr) return kD3dOutOfMemory;
  ++active->live;
  return S_OK;
}

}  // namespace

// Relies on member order: recording_ must exist before ops_ copies its table.
RecordingTextures::RecordingTextures() : ops_(*recording_.Device()->ops), device_{&ops_} {
  ops_.CreateTexture = CreateTexture;
  g_active = this;
}

RecordingTextures::~RecordingTextures() {
  // With A built before B, destroying A leaves B active; destroying B then leaves none, not A.
  if (g_active == this) g_active = nullptr;
}

RecordingTextures* RecordingTextures::Active() {
  return g_active;
}

const std::vector<uint8_t>& RecordingTextures::Level(const HostTexture* texture, uint32_t level) {
  return kvfixture::MemoryTextureLevel(texture, level);
}

uint32_t RecordingTextures::Pitch(const HostTexture* texture, uint32_t level) {
  return texture->pitches[level];
}

}  // namespace nv2atest
