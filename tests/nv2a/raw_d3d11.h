// A hardware Direct3D 11 device for tests that hand the surface caches real host textures
// while the recording device stands in for the host device.
#pragma once

#include <windows.h>
#include <d3d11.h>

namespace kvtest {

// A hardware Direct3D 11 device without a window (null members when none can be made).
struct RawD3D11 {
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  RawD3D11() {
    D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                      D3D11_SDK_VERSION, &device, nullptr, &context);
  }
  ~RawD3D11() {
    if (context != nullptr) context->Release();
    if (device != nullptr) device->Release();
  }
  RawD3D11(const RawD3D11&) = delete;
  RawD3D11& operator=(const RawD3D11&) = delete;
};

}  // namespace kvtest
