/*
 * Gives the tests a working device and copies what it drew back into plain vectors. A Device first
 * makes its hidden window, then asks the factory for a device on it and keeps the HRESULT, which a
 * test should check before using anything else. BindPassThrough prepares drawing; ReadColour and
 * ReadDepth fetch the results through ReadTexture. These helpers reach D3D11 through the runtime's
 * global accessors and not through the object's own pointer, so they act on whatever device the
 * runtime holds at that moment. Compile needs no Device.
 */
#include "tests/d3d/d3d_harness.h"

#include <cstring>

namespace d3dtest {

namespace {

const wchar_t kClass[] = L"KestrionD3DTestWindow";

void RegisterClassOnce() {
  // The static's initializer runs once per process; registering the same class name again would
  // fail. The result is dropped because a failure shows up later as a null window.
  static bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    return RegisterClassExW(&wc) != 0;
  }();
  (void)registered;
}

// The POSITION and COLOR semantics must match the element list in BindPassThrough, or the input
// layout cannot be created.
const char kPassThroughVs[] = R"(
struct VsIn { float4 pos : POSITION; float4 col : COLOR; };
struct VsOut { float4 pos : SV_Position; float4 col : COLOR; };
VsOut main(VsIn v) { VsOut o; o.pos = v.pos; o.col = v.col; return o; }
)";
const char kPassThroughPs[] = R"(
float4 main(float4 pos : SV_Position, float4 col : COLOR) : SV_Target { return col; }
)";

}  // namespace

HiddenWindow::HiddenWindow(uint32_t width, uint32_t height) {
  RegisterClassOnce();
  // Without WS_VISIBLE or a ShowWindow call the window stays hidden. The size is the outer one,
  // frame included, so the client area is smaller than width x height.
  window_ = CreateWindowExW(0, kClass, L"d3d test", WS_OVERLAPPEDWINDOW, 0, 0,
                            static_cast<int>(width), static_cast<int>(height), nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
}

HiddenWindow::~HiddenWindow() {
  if (window_ != nullptr) DestroyWindow(window_);
}

std::vector<uint8_t> Compile(const std::string& text, const char* profile, std::string* error) {
  ID3DBlob* code = nullptr;
  ID3DBlob* errors = nullptr;
  HRESULT hr = d3d8_CompileHlsl(text.data(), text.size(), "test", nullptr, nullptr, "main", profile,
                                0, 0, &code, &errors);
  std::vector<uint8_t> bytes;
  // Compilers may also return messages, such as warnings, with a successful result, so callers
  // must judge failure by the empty vector and not by the error text.
  if (errors != nullptr) {
    if (error != nullptr)
      error->assign(static_cast<const char*>(errors->GetBufferPointer()), errors->GetBufferSize());
    errors->Release();
  }
  // Code is copied out only on success. A failure without any message still leaves a text: E_FAIL,
  // for example, becomes "HRESULT 2147500037".
  if (SUCCEEDED(hr) && code != nullptr) {
    const auto* p = static_cast<const uint8_t*>(code->GetBufferPointer());
    bytes.assign(p, p + code->GetBufferSize());
  } else if (error != nullptr && error->empty()) {
    *error = "HRESULT " + std::to_string(static_cast<unsigned long>(hr));
  }
  if (code != nullptr) code->Release();
  return bytes;
}

Device::Device(uint32_t width, uint32_t height, HostPresentParameters* params)
    : window_(width, height), width_(width), height_(height) {
  HostPresentParameters local{};
  local.BackBufferWidth = width;
  local.BackBufferHeight = height;
  local.BackBufferFormat = 6;
  local.BackBufferCount = 1;
  local.SwapEffect = 1;
  local.DeviceWindow = window_.Handle();
  local.Windowed = 1;
  local.EnableAutoDepthStencil = 1;
  local.AutoDepthStencilFormat = 42;
  // With the caller's parameters, width and height size only the window, and the defaults above
  // are ignored.
  HostPresentParameters* used = params != nullptr ? params : &local;
  HostD3D8* factory = d3d8_Direct3DCreate();
  result_ = factory->ops->CreateDevice(factory, 0, 1, window_.Handle(), 0, used, &device_);
  if (FAILED(result_)) device_ = nullptr;
  // The back buffer may differ from the constructor's arguments here, and the read-backs size
  // their rows by width_ and height_, so both are taken from the runtime's state.
  if (params != nullptr) {
    width_ = d3d8_State().backBufferWidth;
    height_ = d3d8_State().backBufferHeight;
  }
}

// The D3D11 objects go before the device. The window is a member and is destroyed after this body,
// so it outlasts the device that presents to it.
Device::~Device() {
  if (layout_ != nullptr) layout_->Release();
  if (vs_ != nullptr) vs_->Release();
  if (ps_ != nullptr) ps_->Release();
  if (device_ != nullptr) device_->ops->Release(device_);
}

bool Device::BindPassThrough() {
  ID3D11Device* device = d3d8_GetDevice();
  if (device == nullptr) return false;
  std::string error;
  std::vector<uint8_t> vs = Compile(kPassThroughVs, "vs_5_0", &error);
  std::vector<uint8_t> ps = Compile(kPassThroughPs, "ps_5_0", &error);
  if (vs.empty() || ps.empty()) return false;
  // Objects from an earlier call are kept and only bound again. After a failure halfway, those
  // already made stay in the members for the next call or the destructor.
  if (vs_ == nullptr && FAILED(device->CreateVertexShader(vs.data(), vs.size(), nullptr, &vs_)))
    return false;
  if (ps_ == nullptr && FAILED(device->CreatePixelShader(ps.data(), ps.size(), nullptr, &ps_)))
    return false;
  // Four floats fill bytes 0 to 15 and the colour follows at 16, matching Vertex with its 20-byte
  // stride.
  const D3D11_INPUT_ELEMENT_DESC elements[] = {
      {"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
      {"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0},
  };
  if (layout_ == nullptr &&
      FAILED(device->CreateInputLayout(elements, 2, vs.data(), vs.size(), &layout_)))
    return false;
  ID3D11DeviceContext* context = d3d8_GetContext();
  context->VSSetShader(vs_, nullptr, 0);
  context->PSSetShader(ps_, nullptr, 0);
  context->IASetInputLayout(layout_);
  // Draws take the fixed-function road: pretransformed positions with a diffuse colour (the
  // Vertex layout), stage 0 off so the colour passes unchanged.
  device_->ops->SetVertexShader(device_, kPassThroughFvf);
  device_->ops->SetTextureStageState(device_, 0, 1, 1);
  return true;
}

std::vector<uint8_t> ReadTexture(ID3D11Texture2D* texture, uint32_t subresource, uint32_t rowBytes,
                                 uint32_t rows) {
  std::vector<uint8_t> bytes;
  ID3D11Device* device = d3d8_GetDevice();
  ID3D11DeviceContext* context = d3d8_GetContext();
  if (texture == nullptr || device == nullptr) return bytes;
  // The whole resource goes through one staging copy, so block formats and small levels need
  // no staging texture of their own shape.
  D3D11_TEXTURE2D_DESC desc;
  // CopyResource needs the same size, format and mip levels on both sides, so the description is
  // taken over, and only what a staging texture may not have is changed.
  texture->GetDesc(&desc);
  desc.Usage = D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  desc.MiscFlags = 0;
  ID3D11Texture2D* staging = nullptr;
  if (FAILED(device->CreateTexture2D(&desc, nullptr, &staging))) return bytes;
  context->CopyResource(staging, texture);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (SUCCEEDED(context->Map(staging, subresource, D3D11_MAP_READ, 0, &mapped))) {
    bytes.resize(static_cast<size_t>(rowBytes) * rows);
    // Rows are copied singly because the driver may pad them: with rowBytes 256 and a RowPitch of
    // 512, row 3 is read at 1536 and written at 768. For block formats, rows counts rows of
    // blocks.
    for (uint32_t y = 0; y < rows; ++y)
      std::memcpy(
          bytes.data() + static_cast<size_t>(y) * rowBytes,
          static_cast<const uint8_t*>(mapped.pData) + static_cast<size_t>(y) * mapped.RowPitch,
          rowBytes);
    context->Unmap(staging, subresource);
  }
  staging->Release();
  return bytes;
}

std::vector<uint32_t> Device::ReadColour() {
  std::vector<uint32_t> pixels;
  ID3D11RenderTargetView* view = d3d8_State().currentRtv;
  if (view == nullptr) return pixels;
  ID3D11Resource* resource = nullptr;
  view->GetResource(&resource);
  ID3D11Texture2D* texture = nullptr;
  resource->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&texture));
  // GetResource and QueryInterface each added a reference, so both are released; the view belongs
  // to the runtime's state and is not.
  resource->Release();
  std::vector<uint8_t> bytes = ReadTexture(texture, 0, width_ * 4, height_);
  texture->Release();
  pixels.resize(bytes.size() / 4);
  if (!bytes.empty()) std::memcpy(pixels.data(), bytes.data(), bytes.size());
  return pixels;
}

std::vector<uint32_t> Device::ReadDepth(std::vector<uint8_t>* stencil) {
  // Without a depth texture this is empty, and so are the returned depths and the stencil vector.
  std::vector<uint8_t> bytes = ReadTexture(d3d8_State().depthTexture, 0, width_ * 4, height_);
  std::vector<uint32_t> depth(bytes.size() / 4);
  if (stencil != nullptr) stencil->resize(depth.size());
  for (size_t i = 0; i < depth.size(); ++i) {
    uint32_t texel;
    std::memcpy(&texel, bytes.data() + 4 * i, 4);
    // Wine's staging copy of D24_UNORM_S8_UINT keeps OpenGL's layout: depth in the high 24 bits.
    bool wine = d3d8_UnderWine();
    // Depth 0x123456 with stencil 0x78 arrives as 0x12345678 under Wine and as 0x78123456
    // elsewhere; both branches give 0x123456.
    depth[i] = wine ? texel >> 8 : texel & 0xFFFFFF;
    if (stencil != nullptr) (*stencil)[i] = static_cast<uint8_t>(wine ? texel : texel >> 24);
  }
  return depth;
}

}  // namespace d3dtest
