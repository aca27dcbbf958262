// The image blit and the haze passes on the real host device (Direct3D 11 under Wine on Xvfb):
// a copy within one surface reads the picture as it was before the blit, the bound target and
// pixel-shader slots 0-3 come back as they were, the destination is marked as drawn by the host,
// only the first 32 blits are traced; the haze intermediates are made and their resolves run.
#include <windows.h>

#include <d3d11.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/d3d/d3d_harness.h"
#include "tests/fixtures/colour_entry.h"
#include "tests/fixtures/gpu_memory.h"

namespace {

using ::testing::HasSubstr;

constexpr uint32_t kEdge = 8;
constexpr uint32_t kSurface = 0x100000;
constexpr uint32_t kDma = 0x1000;

// Owns its three COM references and releases them at scope end. Hand it on by pointer, since a
// copy would release the same objects again.
struct HostTarget {
  ID3D11Texture2D* texture = nullptr;
  ID3D11RenderTargetView* target = nullptr;
  ID3D11ShaderResourceView* view = nullptr;
  ~HostTarget() {
    // The null checks let a target that was only partly made be cleaned up too.
    if (view != nullptr) view->Release();
    if (target != nullptr) target->Release();
    if (texture != nullptr) texture->Release();
  }
};

// Stops at the first step that fails and leaves what was made in *out for its destructor. *out
// must be empty on entry, as its pointers are overwritten without a release.
bool MakeTarget(const uint32_t* pixels, HostTarget* out, uint32_t width = kEdge,
                uint32_t height = kEdge) {
  ID3D11Device* device = d3d8_GetDevice();
  if (device == nullptr) return false;
  D3D11_TEXTURE2D_DESC d{};
  d.Width = width;
  d.Height = height;
  d.MipLevels = d.ArraySize = 1;
  // In this format a little-endian word reads as 0xAARRGGBB, so 0xFF00FF00 is opaque green and
  // 0xFFFF0000 opaque red.
  d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  d.SampleDesc.Count = 1;
  d.Usage = D3D11_USAGE_DEFAULT;
  // Each target may be drawn to, sampled or both, so one helper serves every role in these tests.
  d.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  const D3D11_SUBRESOURCE_DATA data{pixels, width * 4, 0};
  return SUCCEEDED(device->CreateTexture2D(&d, &data, &out->texture)) &&
         SUCCEEDED(device->CreateRenderTargetView(out->texture, nullptr, &out->target)) &&
         SUCCEEDED(device->CreateShaderResourceView(out->texture, nullptr, &out->view));
}

// A copy within one 8 x 8 surface of format 10 at kSurface, through one DMA object.
void ArrangeBlit(const kvtest::GpuMemory& gpu) {
  // Drops entries left by other tests, so a lookup can only find what this test adds.
  nv2a_Surfaces = PgraphSurfaces{};
  // -1 means no surface is pending; the zero left by the reset would be a valid index.
  nv2a_Surfaces.pendingScanout = -1;
  gpu.WriteDmaObject(kDma, 0x3D, 0, 0x03FFFFFF);
  Nv2aState* s = gpu.State();
  s->surfaces2dObject = s->blitSurfacesObject = 0x2000;
  s->surfaces2dSourceDma = s->surfaces2dDestinationDma = kDma;
  s->surfaces2dColorFormat = 10;
  s->surfaces2dSourcePitch = s->surfaces2dDestinationPitch = kEdge * 4;
  // Equal offsets, pitches and DMA objects make source and destination the same surface.
  s->surfaces2dSourceOffset = s->surfaces2dDestinationOffset = kSurface;
  s->blitOperation = 3;
}

// Needs a real host device and the guest memory. A failed assertion in SetUp keeps the test body
// from running.
class DeviceBlit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(device_.Result())) << "no host device";
    ASSERT_TRUE(gpu_.Ready());
    ArrangeBlit(gpu_);
  }
  // The test's own textures are already released here, so the table must not keep entries that
  // point to them.
  void TearDown() override { nv2a_Surfaces = PgraphSurfaces{}; }

  kvtest::GpuMemory gpu_;
  d3dtest::Device device_;
};

TEST_F(DeviceBlit, ACopyOntoItselfReadsThePictureBeforeTheBlit) {
  uint32_t pattern[kEdge * kEdge];
  // The largest product, 63 * 0x030507 = 0xBE3CB9, stays below the alpha byte. All 64 pixels are
  // opaque and different, so any misplaced one shows.
  for (uint32_t i = 0; i < kEdge * kEdge; ++i) pattern[i] = 0xFF000000u | (i * 0x030507u);
  HostTarget surface, bound, stage;
  ASSERT_TRUE(MakeTarget(pattern, &surface));
  ASSERT_TRUE(MakeTarget(pattern, &bound));
  ASSERT_TRUE(MakeTarget(pattern, &stage));
  PgraphSurface& e = nv2a_Surfaces.color[3];
  e = kvtest::ColourEntry(kSurface, kEdge * 4, kEdge, kEdge, 1, surface.texture);
  // Set to a nonzero value so that its clearing by the blit can be seen.
  e.depthAliasSerial = 9;
  nv2a_Surfaces.writeSerial = 40;
  nv2a_Surfaces.frameGeneration = 7;
  // Names the entry that the blit writes, color[3].
  nv2a_Surfaces.pendingScanout = 3;

  ID3D11DeviceContext* context = d3d8_GetContext();
  context->OMSetRenderTargets(1, &bound.target, nullptr);
  // Slot 1 is left empty on purpose: an empty slot must come back empty, not holding a view the
  // blit used.
  ID3D11ShaderResourceView* slots[4] = {stage.view, nullptr, stage.view, stage.view};
  context->PSSetShaderResources(0, 4, slots);

  // Six columns two to the right: each reads the columns as they were, not the shifted ones.
  Nv2aState* s = gpu_.State();
  s->blitPointIn = 0;
  // x is in the low half and y in the high half, as in the size below: this is column 2, row 0.
  s->blitPointOut = 2;
  // Six columns from column 2 end exactly at the right edge, 2 + 6 = 8.
  s->blitSize = 6 | (kEdge << 16);
  ::testing::internal::CaptureStderr();
  nv2a_ImageBlit();
  const std::string trace = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(trace, HasSubstr("[PGRAPH-IMAGE-BLIT] draw=1 result=gpu-copy op=3 format=10"));
  EXPECT_THAT(trace, HasSubstr("size=6x8 serial=41 hr=00000000"));

  const std::vector<uint8_t> bytes =
      d3dtest::ReadTexture(surface.texture, 0, kEdge * 4, kEdge);
  // Guards the copy below, which takes its length from the bytes read.
  ASSERT_EQ(bytes.size(), sizeof pattern);
  std::vector<uint32_t> after(kEdge * kEdge);
  std::memcpy(after.data(), bytes.data(), bytes.size());
  for (uint32_t y = 0; y < kEdge; ++y) {
    for (uint32_t x = 0; x < kEdge; ++x) {
      // Column 4 must hold old column 2. An in-place copy from left to right would have
      // overwritten column 2 with column 0 first, and column 4 would then show column 0.
      const uint32_t expected = x < 2 ? pattern[y * kEdge + x] : pattern[y * kEdge + x - 2];
      EXPECT_EQ(after[y * kEdge + x], expected) << x << "," << y;
    }
  }

  ID3D11RenderTargetView* target = nullptr;
  ID3D11DepthStencilView* depth = nullptr;
  // The getters add a reference to each object they return, so each is released after its
  // comparison, here and for the slots below.
  context->OMGetRenderTargets(1, &target, &depth);
  EXPECT_EQ(target, bound.target);
  EXPECT_EQ(depth, nullptr);
  if (target != nullptr) target->Release();
  ID3D11ShaderResourceView* now[4] = {};
  context->PSGetShaderResources(0, 4, now);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(now[i], slots[i]) << i;
    if (now[i] != nullptr) now[i]->Release();
  }
  // Unbinds everything, so the context holds no references when the targets go out of scope.
  context->OMSetRenderTargets(0, nullptr, nullptr);
  ID3D11ShaderResourceView* none[4] = {};
  context->PSSetShaderResources(0, 4, none);

  EXPECT_EQ(e.drawn, 1);
  // One blit raises the serial by one, from 40 to 41, and stamps the entry with it.
  EXPECT_EQ(e.writeSerial, 41u);
  // Taken from the current frameGeneration.
  EXPECT_EQ(e.drawGeneration, 7u);
  EXPECT_EQ(e.depthAliasSerial, 0u);
  EXPECT_NE(nv2a_Surfaces.pendingSince, 0u);
}

// The trace keeps to the process's first blits, whichever tests ran before: they are counted
// in a child of their own.
KV_CHILD_CASE(FortyEmptyBlits) {
  d3dtest::Device device;
  kvtest::GpuMemory gpu;
  // A code of its own for failed set-up, apart from 0 for a finished run.
  if (FAILED(device.Result()) || !gpu.Ready()) return 100;
  ArrangeBlit(gpu);
  // With no area there is nothing to copy, but the call still counts towards the trace.
  gpu.State()->blitSize = 0;
  // Eight more than the limit, so a trace without a limit would give 40 lines.
  for (int i = 0; i < 40; ++i) nv2a_ImageBlit();
  return 0;
}

TEST(DeviceBlitTrace, OnlyTheFirst32BlitsAreTraced) {
  const kvtest::ChildResult child = kvtest::RunChild("FortyEmptyBlits");
  ASSERT_TRUE(child.started);
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  uint32_t lines = 0;
  for (const std::string& line : kvtest::Lines(child.standardError)) {
    // find() == 0 demands the text at the very start of the line.
    if (line.find("[PGRAPH-IMAGE-BLIT] draw=1 result=empty") == 0) ++lines;
  }
  EXPECT_EQ(lines, 32u);
}

// Takes void* because the downsample chain keeps its textures untyped. Callers check the size
// before indexing, since a failed read may give fewer pixels.
std::vector<uint32_t> ReadPixels(void* texture, uint32_t width, uint32_t height) {
  const std::vector<uint8_t> bytes =
      d3dtest::ReadTexture(static_cast<ID3D11Texture2D*>(texture), 0, width * 4, height);
  std::vector<uint32_t> pixels(bytes.size() / 4);
  std::memcpy(pixels.data(), bytes.data(), pixels.size() * 4);
  return pixels;
}

TEST(DeviceHaze, IntermediatesAreMadeAndTheResolvesRun) {
  d3dtest::Device device;
  ASSERT_TRUE(SUCCEEDED(device.Result())) << "no host device";
  // Starts without intermediates, so those checked below were made by this test on this device.
  nv2a_ReleaseDownsampleChain();
  const std::vector<uint32_t> green(1280 * 960, 0xFF00FF00u);
  HostTarget scene, half;
  ASSERT_TRUE(MakeTarget(green.data(), &scene, 1280, 960));
  const std::vector<uint32_t> black(640 * 480, 0xFF000000u);
  ASSERT_TRUE(MakeTarget(black.data(), &half, 640, 480));
  // The entry is 640 x 480 at scale 2, which matches the 1280 x 960 texture. The pitch stays at
  // the unscaled 640 * 4 = 2560.
  PgraphSurface source = kvtest::ColourEntry(0x100000, 2560, 640, 480, 2, scene.texture);
  // Borrowed from scene, which stays the owner and releases it.
  source.shaderView = scene.view;
  PgraphSurface target = kvtest::ColourEntry(0x200000, 1280, 320, 240, 2, half.texture);
  target.renderTargetView = half.target;

  // The blur reads intermediate 0 and draws into intermediate 1.
  const Nv2aHazePlan plan{Nv2aHazePass::kBlur, 0, 1};
  ID3D11ShaderResourceView* view = nullptr;
  ASSERT_TRUE(nv2a_BeginHazeDraw(plan, source, &view));
  // A reference to the global chain, so the later checks see what the end of the blur and the
  // release change in it.
  const Nv2aDownsampleChain& chain = nv2a_DownsampleChain;
  EXPECT_EQ(view, chain.shaderView[0]);
  // Intermediate 0 has the source's unscaled size; the other two have half of it each way.
  const uint32_t sizes[3][2] = {{640, 480}, {320, 240}, {320, 240}};
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_NE(chain.texture[i], nullptr);
    ASSERT_NE(chain.renderTargetView[i], nullptr);
    ASSERT_NE(chain.shaderView[i], nullptr);
    D3D11_TEXTURE2D_DESC d{};
    static_cast<ID3D11Texture2D*>(chain.texture[i])->GetDesc(&d);
    EXPECT_EQ(d.Width, sizes[i][0]);
    EXPECT_EQ(d.Height, sizes[i][1]);
    // 87 is DXGI_FORMAT_B8G8R8A8_UNORM, the format of the test's own targets.
    EXPECT_EQ(static_cast<uint32_t>(d.Format), 87u);
    // Render target (0x20) and shader resource (0x8): each is drawn to and then sampled.
    EXPECT_EQ(d.BindFlags, 0x28u);
  }
  // The source was scaled into intermediate 0.
  const std::vector<uint32_t> native = ReadPixels(chain.texture[0], 640, 480);
  ASSERT_EQ(native.size(), 640u * 480);
  // The first, middle and last pixels show that the whole area was covered. The scene is one flat
  // colour, so filtering cannot change it.
  EXPECT_EQ(native[0], 0xFF00FF00u);
  EXPECT_EQ(native[640 * 240 + 320], 0xFF00FF00u);
  EXPECT_EQ(native.back(), 0xFF00FF00u);

  // What the blur drew into intermediate 1 is scaled into the game's surface.
  const float red[4] = {1, 0, 0, 1};
  // The clear stands for the blur's draw. Red differs from both the green scene and the black
  // surface, so it can only have come from intermediate 1.
  d3d8_GetContext()->ClearRenderTargetView(
      static_cast<ID3D11RenderTargetView*>(chain.renderTargetView[1]), red);
  // Scales the 320 x 240 intermediate up to the surface's 640 x 480 texture.
  nv2a_EndHazeBlur(plan, target, nullptr);
  EXPECT_EQ(chain.hazeIndex, 1u);
  const std::vector<uint32_t> result = ReadPixels(half.texture, 640, 480);
  ASSERT_EQ(result.size(), 640u * 480);
  EXPECT_EQ(result[0], 0xFFFF0000u);
  EXPECT_EQ(result[640 * 479 + 639], 0xFFFF0000u);
  d3d8_GetContext()->OMSetRenderTargets(0, nullptr, nullptr);
  nv2a_ReleaseDownsampleChain();
  EXPECT_EQ(chain.texture[0], nullptr);
}

}  // namespace
