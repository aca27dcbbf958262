// The device tests' harness: a hidden window, the device made through the factory, pass-through
// shaders for position + colour vertices, and staging read-back of the back buffer and depth.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/d3d/d3d.h"

namespace d3dtest {

// One test vertex: a pretransformed position (pixels, z, rhw) and a Direct3D colour 0xAARRGGBB,
// the layout of FVF 0x044.
struct Vertex {
  float x, y, z, w;
  uint32_t argb;
};
constexpr uint32_t kStride = sizeof(Vertex);
constexpr uint32_t kPassThroughFvf = 0x044;

// A colour as the back buffer holds it, 0xAABBGGRR (R8G8B8A8 in memory).
inline uint32_t Rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  return r | (g << 8) | (b << 16) | (static_cast<uint32_t>(a) << 24);
}
// The Direct3D colour 0xAARRGGBB of such a colour.
inline uint32_t ToArgb(uint32_t rgba) {
  return (rgba & 0xFF00FF00u) | ((rgba & 0xFF) << 16) | ((rgba >> 16) & 0xFF);
}

// A hidden window of its own class; destroyed with the object.
class HiddenWindow {
 public:
  HiddenWindow(uint32_t width = 64, uint32_t height = 64);
  ~HiddenWindow();
  HWND Handle() const { return window_; }

 private:
  HWND window_ = nullptr;
};

// Compiles HLSL through the device's compile service; empty with the message in `error` when it
// fails.
std::vector<uint8_t> Compile(const std::string& text, const char* profile, std::string* error);

// A created device over a hidden window, released at the end of its scope.
class Device {
 public:
  explicit Device(uint32_t width = 64, uint32_t height = 64,
                  HostPresentParameters* params = nullptr);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  HRESULT Result() const { return result_; }
  HostD3DDevice* Host() const { return device_; }
  const HostD3DDeviceOps& Ops() const { return *device_->ops; }
  HWND Window() const { return window_.Handle(); }

  // Binds the pass-through vertex and pixel shaders and their input layout, and sets the
  // device's vertex shader to FVF 0x044 so that draws run the fixed-function programs on
  // Vertex records.
  bool BindPassThrough();
  // The current render target's pixels as 0xAABBGGRR, row by row.
  std::vector<uint32_t> ReadColour();
  // The back buffer's depth values (24-bit) and stencil bytes.
  std::vector<uint32_t> ReadDepth(std::vector<uint8_t>* stencil = nullptr);
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }

 private:
  HiddenWindow window_;
  uint32_t width_, height_;
  HostD3DDevice* device_ = nullptr;
  HRESULT result_ = E_FAIL;
  ID3D11VertexShader* vs_ = nullptr;
  ID3D11PixelShader* ps_ = nullptr;
  ID3D11InputLayout* layout_ = nullptr;
};

// Reads a texture's subresource through a staging copy (row pitch of `rowBytes`).
std::vector<uint8_t> ReadTexture(ID3D11Texture2D* texture, uint32_t subresource, uint32_t rowBytes,
                                 uint32_t rows);

}  // namespace d3dtest
