// Surface passes read back from the real device: masked clear, resolve, the letterboxed blit,
// the guest framebuffer upload, overlay and video composition and the packed depth conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/bench/testbench.h"
#include "tests/d3d/d3d_harness.h"

namespace {

using d3dtest::Rgba;

// Owns the COM references MakeColour or a test stores in it, and drops the ones that are set in
// reverse order of creation. Null members are skipped, so a Target without an rtv, like the video
// test's background, is fine. The tests declare it after the Device, so it is destroyed first and
// lets go of its views while the device object still exists.
struct Target {
  ID3D11Texture2D* texture = nullptr;
  ID3D11RenderTargetView* rtv = nullptr;
  ID3D11ShaderResourceView* srv = nullptr;
  ~Target() {
    if (srv) srv->Release();
    if (rtv) rtv->Release();
    if (texture) texture->Release();
  }
};

// A colour texture filled with one 0xAABBGGRR value, with render-target and resource views.
void MakeColour(Target* t, uint32_t width, uint32_t height, uint32_t rgba,
                DXGI_FORMAT format = DXGI_FORMAT_R8G8B8A8_UNORM) {
  // One mip, one slice and one sample, because the initial data below describes a single
  // subresource.
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  // One 32-bit word per texel, so the row pitch handed over below is width * 4 bytes. A format
  // passed in must therefore also take 4 bytes per texel.
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height, rgba);
  D3D11_SUBRESOURCE_DATA init{pixels.data(), width * 4, 0};
  ID3D11Device* device = d3d8_GetDevice();
  // An ASSERT that fails returns from this helper and not from the test calling it. gtest needs a
  // void function for that, which is why the result goes out through t.
  ASSERT_EQ(device->CreateTexture2D(&desc, &init, &t->texture), S_OK);
  ASSERT_EQ(device->CreateRenderTargetView(t->texture, nullptr, &t->rtv), S_OK);
  ASSERT_EQ(device->CreateShaderResourceView(t->texture, nullptr, &t->srv), S_OK);
}

// Reads whole rows without padding and repacks every 4 bytes into one word, so pixel (x, y) sits
// at y * width + x.
std::vector<uint32_t> Pixels(ID3D11Texture2D* texture, uint32_t width, uint32_t height) {
  std::vector<uint8_t> bytes = d3dtest::ReadTexture(texture, 0, width * 4, height);
  std::vector<uint32_t> pixels(bytes.size() / 4);
  // An empty read gives an empty vector, and the copy is skipped because data() may then be null.
  if (!bytes.empty()) std::memcpy(pixels.data(), bytes.data(), bytes.size());
  return pixels;
}

// Reads what the swap chain holds, not what is currently bound, so the result does not depend on
// the render target a pass leaves behind.
std::vector<uint32_t> BackBuffer() {
  HostDeviceState& s = d3d8_State();
  ID3D11Texture2D* buffer = nullptr;
  // GetBuffer adds a reference. It has to be released after the read, since ResizeBuffers fails
  // while somebody still holds a back buffer.
  s.swapChain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&buffer));
  std::vector<uint32_t> pixels = Pixels(buffer, s.backBufferWidth, s.backBufferHeight);
  buffer->Release();
  return pixels;
}

// Index 0 is the lowest byte, red, and 3 is alpha: for 0xFF7F00C8, index 0 gives 0xC8 and index 2
// gives 0x7F.
uint32_t Channel(uint32_t rgba, int index) {
  return (rgba >> (8 * index)) & 0xFF;
}

// Compares channel by channel with a tolerance of 2, for results that went through blending and
// may round differently between drivers. The checks are non-fatal, so one call can report several
// channels.
void ExpectNear(uint32_t actual, uint32_t expected, const char* where) {
  for (int c = 0; c < 4; ++c)
    EXPECT_NEAR(static_cast<int>(Channel(actual, c)), static_cast<int>(Channel(expected, c)), 2)
        << where << " channel " << c << " actual " << std::hex << actual;
}

// The wider side gets the bars. 4:3 in 1920x1080 is 1080 * 4 / 3 = 1440 wide, which leaves (1920 -
// 1440) / 2 = 240 on the left. 16:9 in 1280x1024 is 1280 * 9 / 16 = 720 high, with (1024 - 720) /
// 2 = 152 above.
TEST(Letterbox, WideAndTallBackBuffers) {
  HostLetterbox box = d3d8_Letterbox(1920, 1080, 4, 3);
  EXPECT_EQ(box.x, 240.0f);
  EXPECT_EQ(box.width, 1440.0f);
  EXPECT_EQ(box.height, 1080.0f);
  box = d3d8_Letterbox(1920, 1080, 16, 9);
  EXPECT_EQ(box.x, 0.0f);
  EXPECT_EQ(box.width, 1920.0f);
  box = d3d8_Letterbox(1280, 1024, 16, 9);
  EXPECT_EQ(box.y, 152.0f);
  EXPECT_EQ(box.height, 720.0f);
  box = d3d8_Letterbox(641, 480, 4, 3);
  // The picture is 640 wide in 641, and the odd pixel is split evenly: the box is not rounded to
  // whole pixels.
  EXPECT_EQ(box.x, 0.5f);
}

TEST(SurfacePasses, MaskedClearWritesOnlyTheMaskedChannelsOfItsRectangle) {
  d3dtest::Device device(8, 8);
  ASSERT_EQ(device.Result(), S_OK);
  const HostD3DDeviceOps& ops = device.Ops();
  // The pass runs under the default depth test against the bound depth buffer.
  ASSERT_EQ(ops.Clear(device.Host(), 0, nullptr, 7, 0x280A141E, 1.0f, 0), S_OK);
  // The clear colour is A, R, G, B from the top byte down: 0x28, 0x0A, 0x14, 0x1E is alpha 40, red
  // 10, green 20, blue 30. Four different values show which channel a later write touched.
  const uint32_t before = Rgba(10, 20, 30, 40);
  EXPECT_EQ(device.ReadColour()[0], before);
  // The three refused calls are an empty channel mask, a rectangle with left equal to right (4 and
  // 4) and one whose bottom 2 lies above its top 5. The last four arguments are edges, not a
  // position and a size.
  EXPECT_EQ(d3d8_MaskedClear(0xFF808080, 0, 0, 0, 8, 8), 0);
  EXPECT_EQ(d3d8_MaskedClear(0xFF808080, 1, 4, 0, 4, 8), 0);
  EXPECT_EQ(d3d8_MaskedClear(0xFF808080, 1, 0, 5, 8, 2), 0);
  // Comparing the full 64 pixels shows that a refused clear drew nothing at all.
  EXPECT_EQ(device.ReadColour(), std::vector<uint32_t>(64, before));
  // Mask 1 selects red, so 10 becomes 128 while green, blue and alpha keep their old values. The
  // rectangle is the left half, columns 0 to 3.
  ASSERT_EQ(d3d8_MaskedClear(0xFF808080, 1, 0, 0, 4, 8), 1);
  std::vector<uint32_t> pixels = device.ReadColour();
  EXPECT_EQ(pixels[0], Rgba(128, 20, 30, 40));
  // The last row and last column of the rectangle are still inside, while column 4, its right
  // edge, is outside.
  EXPECT_EQ(pixels[7 * 8 + 3], Rgba(128, 20, 30, 40));
  EXPECT_EQ(pixels[4], before);
  // The pass puts back the viewport it replaced.
  D3D11_VIEWPORT viewport{};
  // The count goes in as the room in the array and comes back as the number of viewports bound.
  UINT count = 1;
  d3d8_GetContext()->RSGetViewports(&count, &viewport);
  EXPECT_EQ(viewport.Width, 8.0f);
}

TEST(SurfacePasses, ResolveCopiesWithOpaqueAlphaAndRebindsTheCurrentTargets) {
  d3dtest::Device device(16, 16);
  ASSERT_EQ(device.Result(), S_OK);
  Target source, target;
  // The source alpha of 20 differs from the expected 255, so a plain copy of the texture would
  // fail the comparison.
  MakeColour(&source, 16, 16, Rgba(50, 100, 150, 20));
  MakeColour(&target, 16, 16, 0);
  EXPECT_EQ(d3d8_ResolveSurface(nullptr, target.rtv, 16, 16), 0);
  ASSERT_EQ(d3d8_ResolveSurface(source.srv, target.rtv, 16, 16), 1);
  EXPECT_EQ(Pixels(target.texture, 16, 16), std::vector<uint32_t>(256, Rgba(50, 100, 150, 255)));
  // OMGetRenderTargets adds a reference to the view it returns, which is why it is released after
  // the comparison.
  ID3D11RenderTargetView* bound = nullptr;
  d3d8_GetContext()->OMGetRenderTargets(1, &bound, nullptr);
  EXPECT_EQ(bound, d3d8_State().currentRtv);
  if (bound != nullptr) bound->Release();
}

TEST(SurfacePasses, A4By3BlitIntoA16By9BackBufferLeavesBlackBars) {
  d3dtest::Device device(64, 36);
  ASSERT_EQ(device.Result(), S_OK);
  d3d8_SetDisplayAspect(4, 3);
  // White first, so the black found in the bars later must have been painted by the blit.
  ASSERT_EQ(device.Ops().Clear(device.Host(), 0, nullptr, 1, 0xFFFFFFFF, 1.0f, 0), S_OK);
  Target source;
  MakeColour(&source, 48, 36, Rgba(0, 200, 0));
  ASSERT_EQ(d3d8_BlitToBackBuffer(source.texture, source.srv, 48, 36), 1);
  std::vector<uint32_t> pixels = BackBuffer();
  const uint32_t black = Rgba(0, 0, 0);
  // A 4:3 picture in 64x36 is 48 wide, with bars of (64 - 48) / 2 = 8 columns. Columns 2 and 61
  // lie in the bars; 9 and 54 lie one column inside the picture, which covers 8 to 55.
  EXPECT_EQ(pixels[18 * 64 + 2], black);
  EXPECT_EQ(pixels[18 * 64 + 61], black);
  EXPECT_EQ(pixels[18 * 64 + 9], Rgba(0, 200, 0));
  EXPECT_EQ(pixels[18 * 64 + 54], Rgba(0, 200, 0));
  EXPECT_EQ(d3d8_BlitToBackBuffer(nullptr, source.srv, 48, 36), 0);
}

TEST(SurfacePasses, GuestFramebufferUploadDropsAnAllBlackFrameAndShowsOthers) {
  d3dtest::Device device(16, 16);
  ASSERT_EQ(device.Result(), S_OK);
  // A square aspect on a square back buffer leaves no bars, so the whole buffer can be compared
  // with one colour.
  d3d8_SetDisplayAspect(1, 1);
  ASSERT_EQ(device.Ops().Clear(device.Host(), 0, nullptr, 1, 0xFF0000FF, 1.0f, 0), S_OK);
  std::vector<uint32_t> guest(16 * 16, 0);
  d3d8_UploadGuestFramebuffer(guest.data(), 16 * 4, 16, 16);
  // The frame of zeros was dropped, and the blue from the clear is still there.
  EXPECT_EQ(BackBuffer(), std::vector<uint32_t>(256, Rgba(0, 0, 255)));
  // Guest pixels are B, G, R, X: 0x00RRGGBB.
  for (uint32_t& p : guest) p = 0x7F102030;
  // A pitch of 60 bytes is shorter than a row of 16 * 4 = 64, so this upload is refused and the
  // picture stays blue.
  d3d8_UploadGuestFramebuffer(guest.data(), 15 * 4, 16, 16);
  EXPECT_EQ(BackBuffer(), std::vector<uint32_t>(256, Rgba(0, 0, 255)));
  d3d8_UploadGuestFramebuffer(guest.data(), 16 * 4, 16, 16);
  // 0x7F102030 gives red 0x10, green 0x20, blue 0x30. The top byte 0x7F is not used as alpha: the
  // result is opaque.
  EXPECT_EQ(BackBuffer(), std::vector<uint32_t>(256, Rgba(0x10, 0x20, 0x30)));
  // Puts 4:3 back, because the aspect is set by a free function and could otherwise carry over
  // into a later test.
  d3d8_SetDisplayAspect(4, 3);
}

TEST(SurfacePasses, OverlayImageIsBlendedAtItsPlaceInTheReferenceSpace) {
  d3dtest::Device device(1920, 1080);
  ASSERT_EQ(device.Result(), S_OK);
  d3d8_SetDisplayAspect(16, 9);
  ASSERT_EQ(device.Ops().Clear(device.Host(), 0, nullptr, 1, 0xFF0000FF, 1.0f, 0), S_OK);
  // B, G, R, A bytes: red 200 at half alpha, premultiplied.
  std::vector<uint32_t> image(360 * 128, 0x80C80000);
  EXPECT_EQ(d3d8_DrawOverlayImage(nullptr, 360, 128, 12, 12, 960, 540), 0);
  // The position 12, 12 is given in a 960x540 space. The back buffer is twice that, so the image
  // starts at 24, 24 and its 360x128 pixels cover 720x256: columns 24 to 743 and rows 24 to 279.
  ASSERT_EQ(d3d8_DrawOverlayImage(image.data(), 360, 128, 12, 12, 960, 540), 1);
  std::vector<uint32_t> pixels = BackBuffer();
  auto at = [&](uint32_t x, uint32_t y) { return pixels[y * 1920 + x]; };
  // Premultiplied blending adds the source to the background scaled by 1 - alpha. Red stays 200,
  // and blue is 255 * (1 - 128 / 255) = 127.
  const uint32_t blended = Rgba(200, 0, 127);
  // Alpha is forced to 255 on both sides, which leaves it out of the comparison.
  ExpectNear(at(24, 24) | 0xFF000000, blended | 0xFF000000, "top left");
  ExpectNear(at(743, 279) | 0xFF000000, blended | 0xFF000000, "bottom right");
  // The neighbours just outside the left, right and bottom edges must still hold the clear colour
  // exactly.
  EXPECT_EQ(at(23, 24), Rgba(0, 0, 255));
  EXPECT_EQ(at(744, 100), Rgba(0, 0, 255));
  EXPECT_EQ(at(100, 280), Rgba(0, 0, 255));
  d3d8_SetDisplayAspect(4, 3);
}

TEST(SurfacePasses, VideoShowsOnlyWhereTheBackgroundHoldsTheColourKey) {
  d3dtest::Device device(64, 48);
  ASSERT_EQ(device.Result(), S_OK);
  d3d8_SetDisplayAspect(4, 3);
  ASSERT_EQ(device.Ops().Clear(device.Host(), 0, nullptr, 1, 0xFF0000FF, 1.0f, 0), S_OK);
  // Background: the key colour (R 255, G 0, B 255) on the left half only.
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = 64;
  desc.Height = 48;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.SampleDesc.Count = 1;
  // Built by hand because MakeColour can fill a texture with one colour only. The pass just
  // samples it, so no render-target view is made.
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  std::vector<uint32_t> background(64 * 48);
  for (uint32_t y = 0; y < 48; ++y)
    for (uint32_t x = 0; x < 64; ++x)
      background[y * 64 + x] = x < 32 ? Rgba(255, 0, 255) : Rgba(1, 2, 3);
  D3D11_SUBRESOURCE_DATA init{background.data(), 64 * 4, 0};
  Target bg;
  ASSERT_EQ(d3d8_GetDevice()->CreateTexture2D(&desc, &init, &bg.texture), S_OK);
  ASSERT_EQ(d3d8_GetDevice()->CreateShaderResourceView(bg.texture, nullptr, &bg.srv), S_OK);
  std::vector<uint32_t> video(16 * 16, 0xFF00FF00);  // B, G, R, A: opaque green
  // With the colour key on and no background view to test it against, the call returns 0.
  EXPECT_EQ(d3d8_ComposeVideoOverlay(video.data(), 16, 16, 64, 0, 0, 1, 1, 0, 0, 64, 48, 64, 48,
                                     nullptr, 0, 0, 1, 0xFF00FF),
            0);
  // The scale factors are the 16x16 source over the 64x48 destination: 16 / 64 = 0.25 and 16 / 48
  // = 1 / 3. The 64 after the source size is its pitch, 16 * 4 bytes.
  ASSERT_EQ(d3d8_ComposeVideoOverlay(video.data(), 16, 16, 64, 0, 0, 0.25f, 1.0f / 3, 0, 0, 64,
                                     48, 64, 48, bg.srv, 64, 48, 1, 0xFF00FF),
            1);
  std::vector<uint32_t> pixels = BackBuffer();
  EXPECT_EQ(pixels[20 * 64 + 10], Rgba(0, 255, 0));
  // Column 50 keeps the blue clear colour, not the background's (1, 2, 3): the background decides
  // where video shows but is not drawn itself.
  EXPECT_EQ(pixels[20 * 64 + 50], Rgba(0, 0, 255));
}

// A D24S8 surface with a depth view and, from its typeless format, a resource texture.
struct DepthSurface {
  ID3D11Texture2D* texture = nullptr;
  ID3D11DepthStencilView* dsv = nullptr;
  // gtest's ASSERT macros cannot be used in a constructor, so a failed creation shows as a null
  // texture or dsv instead.
  explicit DepthSurface(uint32_t size) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = desc.Height = size;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    // The typeless format lets one texture serve both as depth buffer and as shader input. Each
    // view then names its own typed format.
    desc.Format = DXGI_FORMAT_R24G8_TYPELESS;
    desc.SampleDesc.Count = 1;
    desc.BindFlags = D3D11_BIND_DEPTH_STENCIL | D3D11_BIND_SHADER_RESOURCE;
    d3d8_GetDevice()->CreateTexture2D(&desc, nullptr, &texture);
    D3D11_DEPTH_STENCIL_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_D24_UNORM_S8_UINT;
    view.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
    if (texture != nullptr) d3d8_GetDevice()->CreateDepthStencilView(texture, &view, &dsv);
  }
  ~DepthSurface() {
    if (dsv) dsv->Release();
    if (texture) texture->Release();
  }
  // (depth bits, stencil) of the first texel.
  std::pair<uint32_t, uint32_t> First() {
    std::vector<uint8_t> bytes = d3dtest::ReadTexture(texture, 0, 4, 1);
    uint32_t texel = 0;
    std::memcpy(&texel, bytes.data(), 4);
    // Wine's staging copy keeps OpenGL's layout: depth in the high 24 bits.
    if (d3d8_UnderWine()) return {texel >> 8, texel & 0xFF};
    // Direct3D's own layout is the reverse: depth in the low 24 bits, stencil in the top 8.
    return {texel & 0xFFFFFF, texel >> 24};
  }
};

TEST(PackedDepth, DepthAndStencilSurviveTheRoundTripThroughPackedColourOnEachVariant) {
  d3dtest::Device device(16, 16);
  ASSERT_EQ(device.Result(), S_OK);
  // Divided by 16777215, the largest 24-bit value, this is a depth of about 0.3, which the clear
  // converts back to the same 24 bits. The check on First() proves that before any conversion
  // runs.
  const uint32_t bits = 0x4CCCCC;
  DepthSurface source(16);
  ASSERT_NE(source.dsv, nullptr);
  d3d8_GetContext()->ClearDepthStencilView(source.dsv, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL,
                                           bits / 16777215.0f, 0xA5);
  ASSERT_EQ(source.First(), std::make_pair(bits, 0xA5u));
  // Uniform (no target depth view), then the variant chosen with one.
  for (bool withDepthTarget : {false, true}) {
    SCOPED_TRACE(withDepthTarget ? "with a target depth view" : "uniform");
    Target colour;
    MakeColour(&colour, 16, 16, 0);
    // Made in both rounds but passed on only in the second, where the pass has to write depth and
    // stencil along with the colour.
    DepthSurface aliasDepth(16);
    ASSERT_EQ(d3d8_ConvertDepthToPackedColor(source.texture, nullptr, nullptr, 16, 16,
                                             withDepthTarget ? aliasDepth.dsv : nullptr,
                                             colour.rtv, 16, 16, 0, 0, 0xFF, 0),
              1);
    // G the low byte, R the middle, A the high, B the stencil.
    EXPECT_EQ(Pixels(colour.texture, 16, 16)[0], Rgba(0xCC, 0xCC, 0xA5, 0x4C));
    if (withDepthTarget) {
      EXPECT_EQ(aliasDepth.First(), std::make_pair(bits, 0xA5u));
    }
    // A fresh surface for the way back, so its depth and stencil can come only from the packed
    // colour.
    DepthSurface back(16);
    ASSERT_EQ(d3d8_ConvertPackedColorToDepth(colour.srv, back.dsv, 16, 16), 1);
    EXPECT_EQ(back.First(), std::make_pair(bits, 0xA5u));
  }
  EXPECT_EQ(d3d8_ConvertPackedColorToDepth(nullptr, source.dsv, 16, 16), 0);
}

TEST(PackedDepth, TheStencilBitConversionDrawsOnePassPerPossibleBit) {
  d3dtest::Device device(16, 16);
  ASSERT_EQ(device.Result(), S_OK);
  DepthSurface source(16);
  d3d8_GetContext()->ClearDepthStencilView(source.dsv, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL,
                                           0.5f, 0xA5);
  Target colour;
  MakeColour(&colour, 8, 8, 0);
  DepthSurface target(8);
  // The mask 0x05 has two bits set, which means two stencil passes. The stencil 0xA5 is 1010 0101
  // in binary, and masked with 0000 0101 it leaves 0x05. The source is also twice the target's
  // size here.
  ASSERT_EQ(d3d8_ConvertDepthToPackedColor(source.texture, nullptr, nullptr, 16, 16, target.dsv,
                                           colour.rtv, 8, 8, 0, 0, 0x05, 0),
            1);
  // GTEST_SKIP returns from the test, so the two checks below run under Wine alone.
  if (!d3d8_UnderWine()) GTEST_SKIP() << "the exact variant draws no stencil passes";
  EXPECT_EQ(d3d8_LastStencilPassCount(), 2u);
  EXPECT_EQ(target.First().second, 0x05u);
}

// Runs in a process of its own, so its stderr holds just this case's messages and no earlier test
// has set up the pipelines. It exits with 2 when there is no device, 3 when a conversion fails and
// 0 when both succeed.
KV_CHILD_CASE(D3dPackedConversionRoads) {
  d3dtest::Device device(8, 8);
  if (device.Result() != S_OK) return 2;
  Target colour;
  MakeColour(&colour, 8, 8, 0);
  DepthSurface target(8);
  int first = d3d8_ConvertPackedColorToDepth(colour.srv, target.dsv, 8, 8);
  // The second conversion is there to show that the report lines are not printed again.
  int second = d3d8_ConvertPackedColorToDepth(colour.srv, target.dsv, 8, 8);
  std::fflush(stderr);
  return first == 1 && second == 1 ? 0 : 3;
}

// Searches the child's log. Under Wine both the unsupported and the fallback line must be there
// once: the second find starts one character after the first hit and has to come up empty.
TEST(PackedDepth, EachPipelineIsTriedOnceAndReportsItsRoad) {
  kvtest::ChildResult result = kvtest::RunChild("D3dPackedConversionRoads");
  ASSERT_TRUE(result.started);
  ASSERT_EQ(result.exitCode, 0u) << result.standardError;
  const std::string& err = result.standardError;
  const char kUnsupported[] =
      "D3D8: GPU packed-color/depth alias conversion unsupported; retaining CPU fallback";
  const char kFallback[] = "D3D8: exact GPU packed-color/depth stencil-bit fallback enabled";
  const char kExact[] = "D3D8: GPU packed-color/depth alias conversion enabled";
  if (d3d8_UnderWine()) {
    // The compatibility compiler has no SV_StencilRef and llvmpipe reports none either.
    size_t at = err.find(kUnsupported);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(kUnsupported, at + 1), std::string::npos);
    at = err.find(kFallback);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(kFallback, at + 1), std::string::npos);
  } else {
    EXPECT_NE(err.find(kExact), std::string::npos) << err;
  }
}

}  // namespace
