// Depth-stencil targets on a real Direct3D 11 device: the texture format and views of each zeta
// kind, initial depth-stencil words read back, and a device double whose views fail in turn, so
// that every failure leaves four null outputs and nothing alive.
#include <windows.h>
#include <d3d11.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/nv2a/nv2a_internal.h"
#include "tests/nv2a/kelvin_fixture.h"

namespace {

using kvtest::RawD3D11;

// Forwards the three creations the depth targets use to a real device and fails the n-th
// creation of one kind; it keeps one reference of everything made so the test can see what is
// still alive. Every other method is unused here.
class FailingDevice : public ID3D11Device {
 public:
  // The kind selects which creation is counted and made to fail; the other two pass straight
  // through to the real device.
  enum class Kind { kTexture, kDepthStencilView, kShaderView };
  // failAt counts from 1, so 0 would never fail. The real device is borrowed without a reference
  // and must outlive the double.
  FailingDevice(ID3D11Device* real, Kind kind, int failAt)
      : real_(real), kind_(kind), failAt_(failAt) {}
  // Gives back the double's own references. LiveReferences has to be asked before this, while the
  // objects are still held.
  ~FailingDevice() {
    for (IUnknown* made : made_) made->Release();
  }
  // References the objects made still have beyond the double's own.
  ULONG LiveReferences() const {
    ULONG live = 0;
    for (IUnknown* made : made_) {
      // COM has no call that reads a count, so it is raised and lowered again, and Release returns
      // what remains. With one reference left outside, the count goes from 2 to 3 and back to 2;
      // taking off the double's own leaves 1.
      made->AddRef();
      live += made->Release() - 1;
    }
    return live;
  }
  // Only successful creations are counted, which tells how far the function got before the
  // failure.
  size_t Made() const { return made_.size(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The double lives on the stack, so its lifetime does not follow a count. Release must not
  // delete it, and both calls return a constant.
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                                            const D3D11_SUBRESOURCE_DATA* data,
                                            ID3D11Texture2D** out) override {
    // The failure returns before the real device is called, so the output pointer is not written.
    // A null seen there afterwards must have been put there by the function under test.
    if (Fail(Kind::kTexture)) return E_OUTOFMEMORY;
    return Keep(real_->CreateTexture2D(desc, data, out), out);
  }
  HRESULT STDMETHODCALLTYPE CreateDepthStencilView(ID3D11Resource* resource,
                                                   const D3D11_DEPTH_STENCIL_VIEW_DESC* desc,
                                                   ID3D11DepthStencilView** out) override {
    if (Fail(Kind::kDepthStencilView)) return E_INVALIDARG;
    return Keep(real_->CreateDepthStencilView(resource, desc, out), out);
  }
  HRESULT STDMETHODCALLTYPE CreateShaderResourceView(ID3D11Resource* resource,
                                                     const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                                     ID3D11ShaderResourceView** out) override {
    // The depth view and the stencil view both come through here, so failAt 1 stops the first and
    // 2 the second.
    if (Fail(Kind::kShaderView)) return E_INVALIDARG;
    return Keep(real_->CreateShaderResourceView(resource, desc, out), out);
  }

  // The stubs from here on exist because the interface's methods are pure virtual and the class
  // could not be instantiated without them. A target function that began to use one of the
  // creations would get E_NOTIMPL.
  HRESULT STDMETHODCALLTYPE CreateBuffer(const D3D11_BUFFER_DESC*, const D3D11_SUBRESOURCE_DATA*,
                                         ID3D11Buffer**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateTexture1D(const D3D11_TEXTURE1D_DESC*,
                                            const D3D11_SUBRESOURCE_DATA*,
                                            ID3D11Texture1D**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateTexture3D(const D3D11_TEXTURE3D_DESC*,
                                            const D3D11_SUBRESOURCE_DATA*,
                                            ID3D11Texture3D**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateUnorderedAccessView(ID3D11Resource*,
                                                      const D3D11_UNORDERED_ACCESS_VIEW_DESC*,
                                                      ID3D11UnorderedAccessView**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateRenderTargetView(ID3D11Resource*,
                                                   const D3D11_RENDER_TARGET_VIEW_DESC*,
                                                   ID3D11RenderTargetView**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC*, UINT, const void*,
                                              SIZE_T, ID3D11InputLayout**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateVertexShader(const void*, SIZE_T, ID3D11ClassLinkage*,
                                               ID3D11VertexShader**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateGeometryShader(const void*, SIZE_T, ID3D11ClassLinkage*,
                                                 ID3D11GeometryShader**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateGeometryShaderWithStreamOutput(
      const void*, SIZE_T, const D3D11_SO_DECLARATION_ENTRY*, UINT, const UINT*, UINT, UINT,
      ID3D11ClassLinkage*, ID3D11GeometryShader**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreatePixelShader(const void*, SIZE_T, ID3D11ClassLinkage*,
                                              ID3D11PixelShader**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateHullShader(const void*, SIZE_T, ID3D11ClassLinkage*,
                                             ID3D11HullShader**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateDomainShader(const void*, SIZE_T, ID3D11ClassLinkage*,
                                               ID3D11DomainShader**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateComputeShader(const void*, SIZE_T, ID3D11ClassLinkage*,
                                                ID3D11ComputeShader**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateClassLinkage(ID3D11ClassLinkage**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateBlendState(const D3D11_BLEND_DESC*,
                                             ID3D11BlendState**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC*,
                                                    ID3D11DepthStencilState**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateRasterizerState(const D3D11_RASTERIZER_DESC*,
                                                  ID3D11RasterizerState**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateSamplerState(const D3D11_SAMPLER_DESC*,
                                               ID3D11SamplerState**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateQuery(const D3D11_QUERY_DESC*, ID3D11Query**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreatePredicate(const D3D11_QUERY_DESC*, ID3D11Predicate**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateCounter(const D3D11_COUNTER_DESC*, ID3D11Counter**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateDeferredContext(UINT, ID3D11DeviceContext**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE OpenSharedResource(HANDLE, REFIID, void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CheckFormatSupport(DXGI_FORMAT, UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CheckMultisampleQualityLevels(DXGI_FORMAT, UINT, UINT*) override {
    return E_NOTIMPL;
  }
  void STDMETHODCALLTYPE CheckCounterInfo(D3D11_COUNTER_INFO*) override {}
  HRESULT STDMETHODCALLTYPE CheckCounter(const D3D11_COUNTER_DESC*, D3D11_COUNTER_TYPE*, UINT*,
                                         LPSTR, UINT*, LPSTR, UINT*, LPSTR, UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CheckFeatureSupport(D3D11_FEATURE, void*, UINT) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override {
    return E_NOTIMPL;
  }
  D3D_FEATURE_LEVEL STDMETHODCALLTYPE GetFeatureLevel() override { return real_->GetFeatureLevel(); }
  UINT STDMETHODCALLTYPE GetCreationFlags() override { return 0; }
  HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason() override { return S_OK; }
  // Writes null instead of leaving the caller's pointer unset. No reference is handed out, so
  // there is none to release.
  void STDMETHODCALLTYPE GetImmediateContext(ID3D11DeviceContext** out) override { *out = nullptr; }
  HRESULT STDMETHODCALLTYPE SetExceptionMode(UINT) override { return E_NOTIMPL; }
  UINT STDMETHODCALLTYPE GetExceptionMode() override { return 0; }

 private:
  // Creations of other kinds return early and are not counted. For kShaderView with failAt 2, the
  // texture and the depth-stencil view pass uncounted, the first shader view makes the count 1,
  // and the second makes it 2 and fails. The test is for equality, so later calls would succeed
  // again.
  bool Fail(Kind kind) {
    if (kind != kind_) return false;
    return ++calls_ == failAt_;
  }
  // Takes a second reference to each new object, so that it still exists for counting after the
  // function has released its own. Failed results pass through unchanged and nothing is kept.
  template <typename T>
  HRESULT Keep(HRESULT hr, T** out) {
    if (SUCCEEDED(hr) && *out != nullptr) {
      (*out)->AddRef();
      made_.push_back(*out);
    }
    return hr;
  }
  ID3D11Device* real_;
  Kind kind_;
  int failAt_;
  int calls_ = 0;
  // Owns one reference to each entry until the destructor runs.
  std::vector<IUnknown*> made_;
};

// The outputs start at address 1, which is neither null nor an object. A test can thus tell an
// output that was cleared from one that was never touched.
struct Outputs {
  ID3D11Texture2D* texture = reinterpret_cast<ID3D11Texture2D*>(1);  // overwritten on entry
  ID3D11DepthStencilView* dsv = reinterpret_cast<ID3D11DepthStencilView*>(1);
  ID3D11ShaderResourceView* depth = reinterpret_cast<ID3D11ShaderResourceView*>(1);
  ID3D11ShaderResourceView* stencil = reinterpret_cast<ID3D11ShaderResourceView*>(1);
  bool AllNull() const {
    return texture == nullptr && dsv == nullptr && depth == nullptr && stencil == nullptr;
  }
  // Must not be called while an output still holds the starting value 1, since that would be a
  // call through an invalid pointer. Setting the pointers to null afterwards makes a second call
  // harmless.
  void Release() {
    for (IUnknown* p : std::initializer_list<IUnknown*>{texture, dsv, depth, stencil}) {
      if (p != nullptr) p->Release();
    }
    texture = nullptr;
    dsv = nullptr;
    depth = nullptr;
    stencil = nullptr;
  }
};

class DepthStencilTargets : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so the tests can use the
  // device without checking it.
  void SetUp() override { ASSERT_NE(d3d11.device, nullptr) << "no Direct3D 11 device"; }
  // Every target is 8 texels wide and 4 high. The result is 1 on success and 0 on failure.
  int Create(ID3D11Device* device, uint32_t kind, Outputs* out,
             const D3D11_SUBRESOURCE_DATA* data = nullptr) {
    return nv2a_CreateDepthStencilTarget(device, 8, 4, kind, data, &out->texture, &out->dsv,
                                         &out->depth, &out->stencil);
  }
  RawD3D11 d3d11;
};

TEST_F(DepthStencilTargets, EachKindGetsItsFormatAndViews) {
  struct Case {
    uint32_t kind;
    // The typeless format lets one texture be seen through several typed views: as depth-stencil
    // for drawing and, for kind 2, as separate depth and stencil for shaders. Kind 1 has a typed
    // format because it gets no shader views.
    DXGI_FORMAT texture;
    UINT bind;
    DXGI_FORMAT view;
    bool shaderViews;
  };
  const Case cases[] = {
      {1, DXGI_FORMAT_D16_UNORM, D3D11_BIND_DEPTH_STENCIL, DXGI_FORMAT_D16_UNORM, false},
      {2, DXGI_FORMAT_R24G8_TYPELESS, D3D11_BIND_DEPTH_STENCIL | D3D11_BIND_SHADER_RESOURCE,
       DXGI_FORMAT_D24_UNORM_S8_UINT, true},
      {0, DXGI_FORMAT_R24G8_TYPELESS, D3D11_BIND_DEPTH_STENCIL, DXGI_FORMAT_D24_UNORM_S8_UINT,
       false},
      {3, DXGI_FORMAT_R24G8_TYPELESS, D3D11_BIND_DEPTH_STENCIL, DXGI_FORMAT_D24_UNORM_S8_UINT,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind);
    Outputs out;
    // This has to be a fatal check, because the lines below call through the outputs.
    ASSERT_EQ(Create(d3d11.device, c.kind, &out), 1);
    D3D11_TEXTURE2D_DESC desc{};
    out.texture->GetDesc(&desc);
    EXPECT_EQ(desc.Format, c.texture);
    EXPECT_EQ(desc.BindFlags, c.bind);
    EXPECT_EQ(desc.Width, 8u);
    EXPECT_EQ(desc.MipLevels, 1u);
    EXPECT_EQ(desc.Usage, D3D11_USAGE_DEFAULT);
    D3D11_DEPTH_STENCIL_VIEW_DESC view{};
    out.dsv->GetDesc(&view);
    EXPECT_EQ(view.Format, c.view);
    EXPECT_EQ(out.depth != nullptr, c.shaderViews);
    EXPECT_EQ(out.stencil != nullptr, c.shaderViews);
    if (c.shaderViews) {
      // Depth and stencil share the same 32-bit texel but need two views: one exposes the 24 depth
      // bits as a normalised value, the other the 8 stencil bits as an integer.
      D3D11_SHADER_RESOURCE_VIEW_DESC depth{}, stencil{};
      out.depth->GetDesc(&depth);
      out.stencil->GetDesc(&stencil);
      EXPECT_EQ(depth.Format, DXGI_FORMAT_R24_UNORM_X8_TYPELESS);
      EXPECT_EQ(stencil.Format, DXGI_FORMAT_X24_TYPELESS_G8_UINT);
    }
    out.Release();
  }
  Outputs untouched;
  // A null device is refused before the outputs are cleared, unlike a creation that fails later,
  // which leaves them null.
  EXPECT_EQ(Create(nullptr, 2, &untouched), 0);
  EXPECT_EQ(untouched.texture, reinterpret_cast<ID3D11Texture2D*>(1));  // outputs untouched
  // A missing output pointer, here the one for the depth-stencil view, is refused with 0 as well.
  EXPECT_EQ(nv2a_CreateDepthStencilTarget(d3d11.device, 8, 4, 2, nullptr, &untouched.texture,
                                          nullptr, &untouched.depth, &untouched.stencil),
            0);
}

TEST_F(DepthStencilTargets, InitialWordsReadBackAsDepthAndStencil) {
  // Host depth words: depth in bits 0-23, stencil in bits 24-31: depth 1.0, stencil 5.
  std::vector<uint32_t> words(8 * 4, 0x05FFFFFF);
  // Index 9 is 1 x 8 + 1, the second texel of the second row. A wrong source pitch would move it
  // elsewhere.
  words[9] = 0x02800000;  // one texel at depth 0.5, stencil 2
  // The row pitch is in bytes: 8 texels of 4 bytes make 32.
  D3D11_SUBRESOURCE_DATA data{words.data(), 8 * 4, 0};
  Outputs out;
  ASSERT_EQ(Create(d3d11.device, 2, &out, &data), 1);
  D3D11_TEXTURE2D_DESC desc{};
  out.texture->GetDesc(&desc);
  // The processor cannot map a default-usage texture, so the content goes through a staging copy.
  // The description is reused because CopyResource needs the same size and a compatible format; a
  // staging texture must have no bind flags.
  desc.Usage = D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  ID3D11Texture2D* staging = nullptr;
  ASSERT_TRUE(SUCCEEDED(d3d11.device->CreateTexture2D(&desc, nullptr, &staging)));
  d3d11.context->CopyResource(staging, out.texture);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  ASSERT_TRUE(SUCCEEDED(d3d11.context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped)));
  const auto* row0 = static_cast<const uint32_t*>(mapped.pData);
  // The driver may pad rows beyond 32 bytes, so the second row is found with the RowPitch it
  // reports, added to a byte pointer.
  const auto* row1 = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(mapped.pData) +
                                                       mapped.RowPitch);
  EXPECT_EQ(row0[0] & 0xFFFFFF, 0xFFFFFFu);  // depth 1.0
  EXPECT_EQ(row0[0] >> 24, 5u);
  // 0x800000 out of 0xFFFFFF is about 0.5. The exact bits are compared, so the upload must not
  // round.
  EXPECT_EQ(row1[1] & 0xFFFFFF, 0x800000u);
  EXPECT_EQ(row1[1] >> 24, 2u);
  d3d11.context->Unmap(staging, 0);
  staging->Release();
  out.Release();
}

TEST_F(DepthStencilTargets, EveryFailingStepLeavesFourNullsAndNothingAlive) {
  struct Case {
    FailingDevice::Kind kind;
    int failAt;
    // Creation runs in the order texture, depth-stencil view, depth view, stencil view, so this is
    // also the number of objects the function has to clean up.
    size_t madeBeforeFailure;
  };
  const Case cases[] = {
      {FailingDevice::Kind::kTexture, 1, 0},
      {FailingDevice::Kind::kDepthStencilView, 1, 1},
      {FailingDevice::Kind::kShaderView, 1, 2},  // the depth view
      {FailingDevice::Kind::kShaderView, 2, 3},  // the stencil view
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "failure " << static_cast<int>(c.kind) << "/" << c.failAt);
    // A new double for each case starts its count at 0 and holds only that case's objects.
    FailingDevice device(d3d11.device, c.kind, c.failAt);
    Outputs out;
    // Kind 2 is needed because it is the one kind that creates shader views; with another the last
    // two failures would never happen.
    EXPECT_EQ(Create(&device, 2, &out), 0);
    EXPECT_TRUE(out.AllNull());
    // Confirms that the failure struck at the intended step. Without it, a function that gave up
    // earlier would pass the other checks too.
    EXPECT_EQ(device.Made(), c.madeBeforeFailure);
    EXPECT_EQ(device.LiveReferences(), 0u);  // everything made was released
  }
}

}  // namespace
