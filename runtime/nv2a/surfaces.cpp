// The translator's host-device side of the surface caches: binding host targets, releasing host
// objects and re-creating surfaces at a new internal resolution. Without a host device every
// binding is a no-op, nothing was created that could be released, and a migration fails at
// once, so the resolution and the surfaces stay as they are.
#include <unknwn.h>

#include "runtime/nv2a/nv2a_internal.h"

bool nv2a_HostDeviceReady() {
  return false;
}

void nv2a_BindHostTarget(int32_t, int32_t) {}

void nv2a_ReleaseHostObject(void* object) {
  // Every host object the translator keeps untyped is a Direct3D 11 interface.
  if (object != nullptr) static_cast<IUnknown*>(object)->Release();
}

void nv2a_ReleaseDownsampleChain() {}

void nv2a_DeleteTranslatorVertexShader() {}

void nv2a_ReleaseMigrationTargets(Nv2aMigrationRow* rows) {
  for (uint32_t i = 0; i < kColorSurfaceCount; ++i) {
    nv2a_ReleaseHostObject(rows[i].shaderView);
    nv2a_ReleaseHostObject(rows[i].renderTargetView);
    nv2a_ReleaseHostObject(rows[i].texture);
    rows[i] = Nv2aMigrationRow{};
  }
}

bool nv2a_MigrateSurfaces(uint32_t, uint32_t, Nv2aMigrationRow*) {
  // Without a Direct3D 11 device the migration fails at once, without a message.
  return nv2a_HostDeviceReady();
}

bool nv2a_ShowPendingScanout(bool) {
  // No surface is ever drawn without a host device, so no scanout is pending.
  return false;
}
