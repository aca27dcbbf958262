// Stand-ins for the texture side the draws call until textures and render targets as textures
// are here: nothing is uploaded and no host surface or depth copy stands for a texture, so every
// enabled stage is bound with no texture.
#include "runtime/nv2a/nv2a_internal.h"

HostTexture* nv2a_PrepareStageTexture(HostD3DDevice*, uint32_t) {
  return nullptr;
}

PgraphZetaSurface* nv2a_MatchDepthSamplePass(uint32_t, uint32_t, const char**) {
  return nullptr;
}

ID3D11ShaderResourceView* nv2a_GetDepthCopyView(PgraphZetaSurface*) {
  return nullptr;
}

bool nv2a_SurfaceMatchesTexture(const PgraphSurface*, uint32_t, uint32_t, uint32_t, uint32_t) {
  return false;
}

ID3D11ShaderResourceView* nv2a_CopyTargetForSampling(PgraphSurface*, ID3D11Texture2D** texture) {
  if (texture != nullptr) *texture = nullptr;
  return nullptr;
}

ID3D11ShaderResourceView* nv2a_SurfaceAsTexture(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  return nullptr;
}

uint32_t nv2a_TextureLevelCount(uint32_t format, uint32_t formatByte, uint32_t control0) {
  if (nv2a_IsLinearFormat(formatByte)) return 1;
  const uint32_t field = (format >> 16) & 0xF;
  uint32_t levels = field == 0 ? 1 : field;
  const uint32_t logWidth = (format >> 20) & 0xF;
  const uint32_t logHeight = (format >> 24) & 0xF;
  const uint32_t bySize = (logWidth > logHeight ? logWidth : logHeight) + 1;
  const uint32_t byClamp = ((control0 >> 6) & 0xFFF) + 1;
  if (bySize < levels) levels = bySize;
  if (byClamp < levels) levels = byClamp;
  return levels;
}

void nv2a_TrackStencilWrites() {}
