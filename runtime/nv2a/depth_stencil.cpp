// The host depth texture of a zeta surface with its depth-stencil view and, for 24-bit depth
// with stencil, the two shader views that read its depth and its stencil.
#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

namespace {

// Creates the texture and its views as one unit: either the whole set for the kind is handed out,
// or what was made is released and the outputs stay null. Local pointers collect the objects, and
// the caller's pointers are filled after the last step succeeds. The Release helper accepts null,
// so the failure path need not know how far creation got.
template <typename T>
void Release(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

}  // namespace

// Returns 1 on success, when the caller owns a reference to each object it received. Kind 1 leaves
// both shader views null, which is no failure.
int nv2a_CreateDepthStencilTarget(ID3D11Device* device, uint32_t width, uint32_t height,
                                  uint32_t kind, const D3D11_SUBRESOURCE_DATA* initialData,
                                  ID3D11Texture2D** texture,
                                  ID3D11DepthStencilView** depthStencilView,
                                  ID3D11ShaderResourceView** depthView,
                                  ID3D11ShaderResourceView** stencilView) {
  if (device == nullptr || texture == nullptr || depthStencilView == nullptr ||
      depthView == nullptr || stencilView == nullptr) {
    return 0;
  }
  *texture = nullptr;
  *depthStencilView = nullptr;
  *depthView = nullptr;
  *stencilView = nullptr;
  const bool sampled = kind == 2;
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  // Typeless storage lets one texture be read as depth or stencil by the shader views and written
  // through the depth-stencil view. Kind 1 needs no second reading, so it is typed at once.
  desc.Format = kind == 1 ? DXGI_FORMAT_D16_UNORM : DXGI_FORMAT_R24G8_TYPELESS;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_DEPTH_STENCIL | (sampled ? D3D11_BIND_SHADER_RESOURCE : 0);
  ID3D11Texture2D* tex = nullptr;
  ID3D11DepthStencilView* dsv = nullptr;
  ID3D11ShaderResourceView* depth = nullptr;
  ID3D11ShaderResourceView* stencil = nullptr;
  bool ok = SUCCEEDED(device->CreateTexture2D(&desc, initialData, &tex)) && tex != nullptr;
  if (ok) {
    D3D11_DEPTH_STENCIL_VIEW_DESC view{};
    view.Format = kind == 1 ? DXGI_FORMAT_D16_UNORM : DXGI_FORMAT_D24_UNORM_S8_UINT;
    view.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
    ok = SUCCEEDED(device->CreateDepthStencilView(tex, &view, &dsv)) && dsv != nullptr;
  }
  if (ok && sampled) {
    D3D11_SHADER_RESOURCE_VIEW_DESC view{};
    view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    view.Texture2D.MostDetailedMip = 0;
    view.Texture2D.MipLevels = 1;
    view.Format = DXGI_FORMAT_R24_UNORM_X8_TYPELESS;
    ok = SUCCEEDED(device->CreateShaderResourceView(tex, &view, &depth)) && depth != nullptr;
    if (ok) {
      // The same description is reused with only the format changed, so both views cover the
      // single level.
      view.Format = DXGI_FORMAT_X24_TYPELESS_G8_UINT;
      ok = SUCCEEDED(device->CreateShaderResourceView(tex, &view, &stencil)) && stencil != nullptr;
    }
  }
  if (!ok) {
    Release(stencil);
    Release(depth);
    Release(dsv);
    Release(tex);
    return 0;
  }
  *texture = tex;
  *depthStencilView = dsv;
  *depthView = depth;
  *stencilView = stencil;
  return 1;
}
