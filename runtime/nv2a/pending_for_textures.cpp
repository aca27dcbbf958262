// Surface-cache lookups and the depth-stencil target creation the texture and aliasing code
// calls, until the surface caches bring their own.
#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

// Both lookups scan their cache array in order and return a borrowed pointer to the first in-use
// entry whose offset is exactly the one asked for, or null; an address past the start of a surface
// does not match it. The depth-stencil creation is independent of them: it builds the texture and
// its views in locals and hands them out only once each needed step has succeeded. A caller that
// passes valid pointers therefore gets either a complete set and 1, or nulls and 0.
PgraphSurface* nv2a_FindColorSurface(uint32_t offset) {
  for (PgraphSurface& entry : nv2a_Surfaces.color)
    if (entry.inUse != 0 && entry.offset == offset) return &entry;
  return nullptr;
}

PgraphZetaSurface* nv2a_FindZetaSurface(uint32_t offset) {
  for (PgraphZetaSurface& entry : nv2a_Surfaces.zeta)
    if (entry.inUse != 0 && entry.offset == offset) return &entry;
  return nullptr;
}

int nv2a_CreateDepthStencilTarget(ID3D11Device* device, uint32_t width, uint32_t height,
                                  uint32_t kind, const D3D11_SUBRESOURCE_DATA* initial,
                                  ID3D11Texture2D** texture,
                                  ID3D11DepthStencilView** depthStencilView,
                                  ID3D11ShaderResourceView** depthView,
                                  ID3D11ShaderResourceView** stencilView) {
  if (device == nullptr || texture == nullptr || depthStencilView == nullptr ||
      depthView == nullptr || stencilView == nullptr)
    return 0;
  *texture = nullptr;
  *depthStencilView = nullptr;
  *depthView = *stencilView = nullptr;
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  // The 24-bit texture is typeless because the depth view and the two shader views read the same
  // memory under different formats, which D3D11 allows only on a typeless resource.
  desc.Format = kind == 1 ? DXGI_FORMAT_D16_UNORM : DXGI_FORMAT_R24G8_TYPELESS;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_DEPTH_STENCIL | (kind == 2 ? D3D11_BIND_SHADER_RESOURCE : 0);
  ID3D11Texture2D* made = nullptr;
  ID3D11DepthStencilView* dsv = nullptr;
  ID3D11ShaderResourceView* views[2] = {};
  bool ok = SUCCEEDED(device->CreateTexture2D(&desc, initial, &made)) && made != nullptr;
  if (ok) {
    D3D11_DEPTH_STENCIL_VIEW_DESC view{};
    view.Format = kind == 1 ? DXGI_FORMAT_D16_UNORM : DXGI_FORMAT_D24_UNORM_S8_UINT;
    view.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
    ok = SUCCEEDED(device->CreateDepthStencilView(made, &view, &dsv)) && dsv != nullptr;
  }
  // For a kind other than 2 both shader views stay null although the call still returns 1.
  if (ok && kind == 2) {
    const DXGI_FORMAT formats[2] = {DXGI_FORMAT_R24_UNORM_X8_TYPELESS,
                                    DXGI_FORMAT_X24_TYPELESS_G8_UINT};
    for (int i = 0; ok && i < 2; ++i) {
      D3D11_SHADER_RESOURCE_VIEW_DESC view{};
      view.Format = formats[i];
      view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
      view.Texture2D.MipLevels = 1;
      ok = SUCCEEDED(device->CreateShaderResourceView(made, &view, &views[i])) &&
           views[i] != nullptr;
    }
  }
  // A step that was not reached leaves its pointer null, so this one path cleans up after a
  // failure at any point.
  if (!ok) {
    for (int i = 1; i >= 0; --i)
      if (views[i] != nullptr) views[i]->Release();
    if (dsv != nullptr) dsv->Release();
    if (made != nullptr) made->Release();
    return 0;
  }
  *texture = made;
  *depthStencilView = dsv;
  *depthView = views[0];
  *stencilView = views[1];
  return 1;
}
