// Pipeline state: description builders over the emulated states, blend and cull seen in
// pixels, the cache limit of 1024 and the depth clip switch returning its cached object.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "runtime/d3d/d3d.h"
#include "tests/d3d/draw_fixture.h"

namespace {

using d3dtest::Rgba;
using d3dtest::Vertex;

// Both arrays start at zero and are indexed by state number, so a test sets just the states it
// cares about. Zero is often not a valid value, which lets the tests see a builder's fallback as
// well.
struct States {
  int32_t rs[256] = {};
  int32_t st[32] = {};
};

TEST(StateDescriptions, BlendFactorsAndOperations) {
  States s;
  s.rs[19] = 2;
  s.rs[20] = 0;
  // Five bits go in and four are expected in the write mask: 0x1F becomes 0xF, one bit per
  // channel.
  s.rs[168] = 0x1F;
  D3D11_BLEND_DESC d = d3d8_BuildBlendDesc(s.rs);
  EXPECT_FALSE(d.RenderTarget[0].BlendEnable);
  EXPECT_EQ(d.RenderTarget[0].SrcBlend, D3D11_BLEND_ONE);
  EXPECT_EQ(d.RenderTarget[0].DestBlend, D3D11_BLEND_ONE);  // 0 falls to the default
  EXPECT_EQ(d.RenderTarget[0].RenderTargetWriteMask, 0xF);
  EXPECT_EQ(d.RenderTarget[0].BlendOp, D3D11_BLEND_OP_ADD);
  // With IndependentBlendEnable off, D3D11 reads target 0 alone, so the other seven stay zeroed.
  for (int i = 1; i < 8; ++i) EXPECT_EQ(d.RenderTarget[i].SrcBlend, 0);
  s.rs[27] = 1;
  s.rs[19] = 3;   // source colour
  s.rs[20] = 10;  // inverse destination colour
  s.rs[171] = 4;
  d = d3d8_BuildBlendDesc(s.rs);
  EXPECT_TRUE(d.RenderTarget[0].BlendEnable);
  EXPECT_EQ(d.RenderTarget[0].SrcBlend, D3D11_BLEND_SRC_COLOR);
  // D3D11 accepts no colour factors in the alpha slots, so each colour factor needs its alpha
  // counterpart there: SRC_COLOR becomes SRC_ALPHA and INV_DEST_COLOR becomes INV_DEST_ALPHA.
  EXPECT_EQ(d.RenderTarget[0].SrcBlendAlpha, D3D11_BLEND_SRC_ALPHA);
  EXPECT_EQ(d.RenderTarget[0].DestBlendAlpha, D3D11_BLEND_INV_DEST_ALPHA);
  EXPECT_EQ(d.RenderTarget[0].BlendOp, D3D11_BLEND_OP_MIN);
  EXPECT_EQ(d.RenderTarget[0].BlendOpAlpha, D3D11_BLEND_OP_MIN);
  // Operation 6 and factor 12 must fall back to ADD and ONE, just as the zeros did above.
  s.rs[171] = 6;
  s.rs[19] = 12;
  d = d3d8_BuildBlendDesc(s.rs);
  EXPECT_EQ(d.RenderTarget[0].BlendOp, D3D11_BLEND_OP_ADD);
  EXPECT_EQ(d.RenderTarget[0].SrcBlend, D3D11_BLEND_ONE);
}

TEST(StateDescriptions, DepthStencilAndRasterizer) {
  States s;
  s.rs[7] = 1;
  s.rs[23] = 0;
  s.rs[52] = 1;
  // D3D11 stencil masks are 8 bits wide, so 0x1F0 keeps its low byte, 0xF0.
  s.rs[58] = 0x1F0;
  s.rs[59] = 0x0F;
  s.rs[53] = 3;
  // 9 is one past the last stencil operation, 8 (DECR), and is expected to give KEEP.
  s.rs[54] = 9;
  s.rs[55] = 8;
  s.rs[56] = 6;
  D3D11_DEPTH_STENCIL_DESC d = d3d8_BuildDepthStencilDesc(s.rs);
  EXPECT_TRUE(d.DepthEnable);
  EXPECT_EQ(d.DepthWriteMask, D3D11_DEPTH_WRITE_MASK_ZERO);
  EXPECT_EQ(d.DepthFunc, D3D11_COMPARISON_LESS_EQUAL);  // ZFUNC 0
  EXPECT_EQ(d.StencilReadMask, 0xF0);
  EXPECT_EQ(d.StencilWriteMask, 0x0F);
  EXPECT_EQ(d.FrontFace.StencilFailOp, D3D11_STENCIL_OP_REPLACE);
  EXPECT_EQ(d.FrontFace.StencilDepthFailOp, D3D11_STENCIL_OP_KEEP);
  EXPECT_EQ(d.FrontFace.StencilPassOp, D3D11_STENCIL_OP_DECR);
  EXPECT_EQ(d.FrontFace.StencilFunc, D3D11_COMPARISON_NOT_EQUAL);
  // The emulated states hold one set of stencil operations, which has to serve both faces. The
  // struct is four enums without padding, so comparing bytes is sound.
  EXPECT_EQ(std::memcmp(&d.FrontFace, &d.BackFace, sizeof d.BackFace), 0);

  // Fill mode 1 means points, which D3D11 cannot fill with; wireframe stands in for it.
  s.rs[8] = 1;
  s.rs[22] = 2;
  D3D11_RASTERIZER_DESC r = d3d8_BuildRasterizerDesc(s.rs, false, true, true);
  EXPECT_EQ(r.FillMode, D3D11_FILL_WIREFRAME);
  EXPECT_EQ(r.CullMode, D3D11_CULL_FRONT);
  EXPECT_FALSE(r.FrontCounterClockwise);
  EXPECT_FALSE(r.DepthClipEnable);
  EXPECT_TRUE(r.ScissorEnable);
  EXPECT_TRUE(r.AntialiasedLineEnable);
  s.rs[8] = 3;
  // Cull mode 0 is not a valid value and must act like the usual 3, culling counter-clockwise
  // triangles.
  s.rs[22] = 0;
  r = d3d8_BuildRasterizerDesc(s.rs, true, false, false);
  EXPECT_EQ(r.FillMode, D3D11_FILL_SOLID);
  EXPECT_EQ(r.CullMode, D3D11_CULL_BACK);
}

TEST(StateDescriptions, Samplers) {
  // D3D11 packs linear mip into bit 0, linear mag into bit 2 and linear min into bit 4, so mag 2,
  // min 1, mip 2 gives 0x4 + 0x1 = 0x5. A mag or min of 3 gives full anisotropic, 0x55. The switch
  // raises min 2 to 0x55 with 16 samples but leaves min 1 alone. The unset anisotropy state, 0,
  // must come out as 1.
  struct Case {
    int32_t mag, min, mip;
    bool aniso;
    uint32_t filter, maxAnisotropy;
  } cases[] = {
      {2, 1, 2, false, 0x5, 1},  {1, 3, 0, false, 0x55, 1}, {2, 2, 1, false, 0x14, 1},
      {1, 2, 0, true, 0x55, 16}, {2, 1, 2, true, 0x5, 1},   {3, 1, 0, false, 0x55, 1},
  };
  for (const Case& c : cases) {
    States s;
    s.st[16] = c.mag;
    s.st[17] = c.min;
    s.st[18] = c.mip;
    D3D11_SAMPLER_DESC d = d3d8_BuildSamplerDesc(s.st, c.aniso);
    EXPECT_EQ(static_cast<uint32_t>(d.Filter), c.filter) << c.mag << c.min << c.mip << c.aniso;
    EXPECT_EQ(d.MaxAnisotropy, c.maxAnisotropy);
  }
  States s;
  // Float states travel as their bit pattern. A bias of 40 is beyond the D3D11 limit of 15.99 and
  // is expected to become 0, not the limit; -1.5 further down is in range and kept.
  s.st[19] = std::bit_cast<int32_t>(40.0f);
  s.st[13] = 3;
  s.st[14] = 7;
  // The colour is packed as ARGB while BorderColor is ordered RGBA: red 0xFF lands in element 0 as
  // 1.0 and alpha 0x80 in element 3 as 128/255.
  s.st[15] = static_cast<int32_t>(0x80FF0000u);
  s.st[18] = 0;
  s.st[20] = 2;
  s.st[21] = 4;
  D3D11_SAMPLER_DESC d = d3d8_BuildSamplerDesc(s.st, false);
  EXPECT_EQ(d.MipLODBias, 0.0f);
  EXPECT_EQ(d.AddressU, D3D11_TEXTURE_ADDRESS_CLAMP);
  EXPECT_EQ(d.AddressV, D3D11_TEXTURE_ADDRESS_WRAP);
  EXPECT_EQ(d.AddressW, D3D11_TEXTURE_ADDRESS_WRAP);
  EXPECT_EQ(d.BorderColor[0], 1.0f);
  EXPECT_NEAR(d.BorderColor[3], 128.0f / 255.0f, 1e-6);
  EXPECT_EQ(d.MinLOD, 2.0f);  // MIPFILTER 0 with MAXMIPLEVEL 2: level 2 alone
  EXPECT_EQ(d.MaxLOD, 2.0f);
  EXPECT_EQ(d.MaxAnisotropy, 4u);
  EXPECT_EQ(d.ComparisonFunc, D3D11_COMPARISON_NEVER);
  s.st[18] = 2;
  s.st[19] = std::bit_cast<int32_t>(-1.5f);
  d = d3d8_BuildSamplerDesc(s.st, false);
  // With a mip filter set, the upper end opens to the largest float, so the whole chain below can
  // be used.
  EXPECT_EQ(d.MaxLOD, 3.4028235e38f);
  EXPECT_EQ(d.MipLODBias, -1.5f);
}

class StateTest : public d3dtest::DrawFixture {
 protected:
  // Draws a right triangle with 20-pixel legs and its corner at (x, y). With y pointing down this
  // order is clockwise; swapping the last two vertices reverses the winding without moving the
  // shape.
  void Triangle(float x, float y, uint32_t rgba, bool clockwise = true) {
    Vertex v[3] = {At(x, y, rgba), At(x + 20, y, rgba), At(x, y + 20, rgba)};
    if (!clockwise) std::swap(v[1], v[2]);
    ASSERT_EQ(ops_->DrawPrimitiveUP(host_, 4, 1, v, d3dtest::kStride), S_OK);
  }
  // OMGetBlendState adds a reference, and it passes to the caller. The cache test needs this to
  // keep the uncached object alive after the runtime lets go of it.
  ID3D11BlendState* BoundBlend() {
    ID3D11BlendState* blend = nullptr;
    float factor[4];
    UINT mask;
    d3d8_GetContext()->OMGetBlendState(&blend, factor, &mask);
    return blend;
  }
};

TEST_F(StateTest, BlendAndCullInPixels) {
  Triangle(4, 4, Rgba(0, 0, 255));
  ops_->SetRenderState(host_, 27, 1);
  ops_->SetRenderState(host_, 19, 5);  // source alpha
  ops_->SetRenderState(host_, 20, 6);  // inverse source alpha
  // Alpha 128 over opaque blue gives red 255 * 128 / 255 = 128 and blue 255 * 127 / 255 = 127. Red
  // is the low byte of a pixel; the tolerance allows for rounding.
  Triangle(4, 4, Rgba(255, 0, 0, 128));
  uint32_t mixed = PixelAt(6, 6);
  EXPECT_NEAR(static_cast<int>(mixed & 0xFF), 128, 2);
  EXPECT_NEAR(static_cast<int>((mixed >> 16) & 0xFF), 127, 2);

  ops_->SetRenderState(host_, 27, 0);
  Triangle(36, 4, Rgba(0, 255, 0), false);  // counter-clockwise: culled by CULLMODE 3
  EXPECT_EQ(PixelAt(38, 6), 0xFF000000u);
  ops_->SetRenderState(host_, 22, 1);
  Triangle(36, 4, Rgba(0, 255, 0), false);
  EXPECT_EQ(PixelAt(38, 6), Rgba(0, 255, 0));
  ops_->SetRenderState(host_, 22, 2);  // cull front: clockwise culled
  Triangle(4, 36, Rgba(255, 255, 255));
  EXPECT_EQ(PixelAt(6, 38), 0xFF000000u);
  ops_->SetRenderState(host_, 168, 0x1);  // red only
  // Culling goes off again, or the clockwise triangle below would vanish and the mask would go
  // untested.
  ops_->SetRenderState(host_, 22, 1);
  Triangle(36, 36, Rgba(255, 255, 255));
  // Only red is written over the black clear (alpha stays as cleared).
  EXPECT_EQ(PixelAt(38, 38), 0xFF0000FFu);
}

TEST_F(StateTest, TheBlendCacheHolds1024AndReleasesTheUncachedOne) {
  // All three corners coincide, so nothing is rasterized; the draws serve only to have the blend
  // state looked up.
  Vertex v[3] = {At(0, 0, 0), At(0, 0, 0), At(0, 0, 0)};
  uint32_t distinct = 0;
  // Distinct descriptions from blend enable, write mask, operation and the two factors.
  for (int32_t enable = 0; enable < 2 && distinct < 1025; ++enable)
    for (int32_t mask = 0; mask < 16 && distinct < 1025; ++mask)
      for (int32_t op = 1; op <= 5 && distinct < 1025; ++op)
        for (int32_t src = 1; src <= 11 && distinct < 1025; ++src) {
          // Ten factors remain, so blending off yields 16 masks * 5 operations * 10 = 800
          // descriptions, and blending on supplies the last 225.
          if (src == 2) continue;
          ops_->SetRenderState(host_, 27, enable);
          ops_->SetRenderState(host_, 168, mask);
          ops_->SetRenderState(host_, 171, op);
          ops_->SetRenderState(host_, 19, src);
          ASSERT_EQ(ops_->DrawPrimitiveUP(host_, 4, 1, v, d3dtest::kStride), S_OK);
          ++distinct;
        }
  ASSERT_EQ(distinct, 1025u);
  EXPECT_EQ(d3d8_StateCacheSizes().blend, 1024u);
  // Each of them was created once.
  EXPECT_EQ(d3d8_StateCacheSizes().blendCreated, 1025u);
  ID3D11BlendState* uncached = BoundBlend();
  ASSERT_NE(uncached, nullptr);
  // Back to a cached description: the uncached object is let go.
  ops_->SetRenderState(host_, 27, 0);
  // Along with blending off, these values repeat the loop's first combination, which was stored
  // while the cache had room.
  ops_->SetRenderState(host_, 168, 0);
  ops_->SetRenderState(host_, 171, 1);
  ops_->SetRenderState(host_, 19, 1);
  ASSERT_EQ(ops_->DrawPrimitiveUP(host_, 4, 1, v, d3dtest::kStride), S_OK);
  EXPECT_EQ(d3d8_StateCacheSizes().blend, 1024u);
  EXPECT_NE(BoundBlend(), uncached);
  // Release returns the references left. Zero proves that the test held the last one, so neither
  // the runtime nor the context still keeps the object.
  EXPECT_EQ(uncached->Release(), 0u);
  EXPECT_EQ(d3d8_StateCacheSizes().blendCreated, 1025u);
  // Cached descriptions are never created again.
  ops_->SetRenderState(host_, 27, 1);
  // Only the enable flag changed, which makes this the loop's 801st combination, also among the
  // stored 1024.
  ASSERT_EQ(ops_->DrawPrimitiveUP(host_, 4, 1, v, d3dtest::kStride), S_OK);
  EXPECT_EQ(d3d8_StateCacheSizes().blendCreated, 1025u);
}

TEST_F(StateTest, DepthClipOffAndOnReturnsTheCachedRasterizer) {
  Vertex v[3] = {At(0, 0, 0), At(0, 0, 0), At(0, 0, 0)};
  // The reference is dropped at once, so the pointer is good for comparing, or for use while the
  // state is still bound.
  auto bound = [] {
    ID3D11RasterizerState* r = nullptr;
    d3d8_GetContext()->RSGetState(&r);
    if (r != nullptr) r->Release();
    return r;
  };
  ASSERT_EQ(ops_->DrawPrimitiveUP(host_, 4, 1, v, d3dtest::kStride), S_OK);
  ID3D11RasterizerState* first = bound();
  ASSERT_NE(first, nullptr);
  d3d8_SetDepthClipDisabled(1);
  ops_->DrawPrimitiveUP(host_, 4, 1, v, d3dtest::kStride);
  ID3D11RasterizerState* off = bound();
  D3D11_RASTERIZER_DESC desc;
  off->GetDesc(&desc);
  EXPECT_FALSE(desc.DepthClipEnable);
  d3d8_SetDepthClipDisabled(0);
  ops_->DrawPrimitiveUP(host_, 4, 1, v, d3dtest::kStride);
  EXPECT_EQ(bound(), first);
  // The counts are read before the scissor is enabled, because ScissorEnable is part of the
  // description and would call for another object.
  EXPECT_EQ(d3d8_StateCacheSizes().rasterizer, 2u);
  EXPECT_EQ(d3d8_StateCacheSizes().rasterizerCreated, 2u);
  // Scissor: the rectangle applies at the next draw.
  d3d8_SetScissorRect(1, 0, 0, 16, 16);
  // With 128-pixel legs the triangle covers both sampled points, so only the 16-pixel scissor can
  // keep (20, 8) black.
  Vertex big[3] = {At(0, 0, Rgba(9, 9, 9)), At(128, 0, Rgba(9, 9, 9)), At(0, 128, Rgba(9, 9, 9))};
  ops_->DrawPrimitiveUP(host_, 4, 1, big, d3dtest::kStride);
  EXPECT_EQ(PixelAt(8, 8), Rgba(9, 9, 9));
  EXPECT_EQ(PixelAt(20, 8), 0xFF000000u);
  d3d8_SetScissorRect(0, 0, 0, 0, 0);
  // Any nonzero argument is reported back as 1.
  EXPECT_EQ(d3d8_SetAnisotropic16x(5), 1);
  EXPECT_EQ(d3d8_SetAnisotropic16x(0), 0);
}

}  // namespace
