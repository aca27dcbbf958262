// The translator on the real host device (Direct3D 11 under Wine on Xvfb, shaders from the
// project's compatibility compiler): a full clear and a masked clear of a colour surface shown
// by the scanout present, read back from the back buffer; and the migration of an anti-aliased
// surface to a new internal resolution, with its rollback when a creation fails.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/d3d/d3d_harness.h"
#include "tests/fixtures/gpu_memory.h"

namespace {

using ::testing::HasSubstr;

constexpr uint32_t kColor = 0x800000;
constexpr uint32_t kBuffer = 0x200000;

// A GPU over synthetic guest memory with the 3D object bound on subchannel 0, a translator
// started on the real device, and the methods pushed through the pusher.
class DeviceTranslator : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(device.Result())) << "no host device";
    ASSERT_TRUE(gpu.Ready());
    nv2a_SetMethodHandlers(nullptr);
    nv2a_TranslatorShutdown();
    nv2a_SetInternalResolution(640, 480);
    nv2a_TranslatorInit();
    gpu.SetRamht(0x10, 0);
    gpu.SetPushBuffer(0x1000, kBuffer, 0x100000);
    gpu.WriteObject(0x2000, {0x97, 0, 0, 0});
    ASSERT_TRUE(gpu.InsertRamht(0xBEEF0600, 0x2000));
    Method(0, {0xBEEF0600});
  }
  void TearDown() override { nv2a_TranslatorShutdown(); }
  void Method(uint32_t method, std::initializer_list<uint32_t> parameters) {
    kvtest::PushBuffer buffer;
    buffer.Method(0, method, parameters);
    buffer.WriteTo(gpu.Guest(), kBuffer + cursor_);
    cursor_ += buffer.Offset();
    nv2a_MmioWrite(gpu.State(), kNv2aUserPut, cursor_, 4);
  }
  // The colour surface registers: clip, format 8 with the anti-aliasing mode, pitch, offset.
  void ColorSurface(uint32_t antialias) {
    Method(0x200, {640u << 16, 480u << 16, 8 | (antialias << 12), 2560, kColor});
  }
  std::vector<uint32_t> ReadSurface(const PgraphSurface& s) {
    const std::vector<uint8_t> bytes = d3dtest::ReadTexture(
        static_cast<ID3D11Texture2D*>(s.texture), 0, s.physicalWidth * 4, s.physicalHeight);
    std::vector<uint32_t> pixels(bytes.size() / 4);
    std::memcpy(pixels.data(), bytes.data(), pixels.size() * 4);
    return pixels;
  }

  d3dtest::Device device{640, 480};
  kvtest::GpuMemory gpu;

 private:
  uint32_t cursor_ = 0;
};

TEST_F(DeviceTranslator, ClearsReachTheBackBufferThroughTheScanout) {
  ColorSurface(0);
  Method(0x1D90, {0xFF102030});  // A R G B
  Method(0x1D94, {0xF0});        // all colour channels
  // Red only, over the left half: x 0..319.
  Method(0x1D90, {0x80C0D0E0});
  Method(0x1D98, {319u << 16});
  Method(0x1D9C, {479u << 16});
  Method(0x1D94, {0x10});
  const PgraphSurface* surface = nv2a_FindColorSurface(kColor);
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(surface->drawn, 1);
  ASSERT_EQ(nv2a_PresentScanout(), 1);
  const std::vector<uint32_t> pixels = device.ReadColour();
  ASSERT_EQ(pixels.size(), 640u * 480u);
  const uint32_t kept = d3dtest::Rgba(0x10, 0x20, 0x30, 0xFF);
  const uint32_t red = d3dtest::Rgba(0xC0, 0x20, 0x30, 0xFF);
  uint32_t wrong = 0;
  for (uint32_t y = 0; y < 480; ++y) {
    for (uint32_t x = 0; x < 640; ++x) {
      if (pixels[y * 640 + x] != (x < 320 ? red : kept) && wrong++ < 4) {
        ADD_FAILURE() << x << "," << y << " = " << std::hex << pixels[y * 640 + x];
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST_F(DeviceTranslator, MigrationScalesSurfacesAndRollsBackAFailure) {
  ColorSurface(2);
  Method(0x1D90, {0xFF4080C0});
  Method(0x1D94, {0xF0});
  PgraphSurface* surface = nv2a_FindColorSurface(kColor);
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(surface->physicalWidth, 1280u);
  EXPECT_EQ(surface->physicalHeight, 960u);

  nv2a_SetInternalResolution(1280, 960);
  EXPECT_EQ(surface->physicalWidth, 2560u);
  EXPECT_EQ(surface->physicalHeight, 1920u);
  D3D11_TEXTURE2D_DESC desc{};
  static_cast<ID3D11Texture2D*>(surface->texture)->GetDesc(&desc);
  EXPECT_EQ(desc.Width, 2560u);
  EXPECT_EQ(desc.Height, 1920u);
  const std::vector<uint32_t> scaled = ReadSurface(*surface);
  const uint32_t colour = d3dtest::Rgba(0x40, 0x80, 0xC0, 0xFF);
  EXPECT_EQ(scaled.front(), colour);
  EXPECT_EQ(scaled[1919 * 2560 + 2559], colour);
  EXPECT_EQ(scaled[960 * 2560 + 1280], colour);

  // 16384 x 16384 would need a texture of 32768 x 32768: the creation fails, nothing changes.
  ColorSurface(2);
  nv2a_BindSurfaces(false);
  void* texture = surface->texture;
  ::testing::internal::CaptureStderr();
  nv2a_SetInternalResolution(16384, 16384);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[PGRAPH-D3D11] internal resolution migration failed at surface"));
  uint32_t w = 0, h = 0;
  nv2a_GetInternalResolution(&w, &h);
  EXPECT_EQ(w, 1280u);
  EXPECT_EQ(h, 960u);
  EXPECT_EQ(surface->texture, texture);
  EXPECT_EQ(surface->physicalWidth, 2560u);
  EXPECT_EQ(nv2a_Surfaces.boundColor, nv2a_ColorIndex(surface));  // rebound
  EXPECT_EQ(d3d8_State().boundWidth, 2560u);
  EXPECT_EQ(ReadSurface(*surface)[5], colour);

  // A restart begins at the native size again, not at the size the last run reached.
  nv2a_TranslatorShutdown();
  nv2a_TranslatorInit();
  nv2a_GetInternalResolution(&w, &h);
  EXPECT_EQ(w, 640u);
  EXPECT_EQ(h, 480u);
  ColorSurface(0);
  Method(0x1D94, {0xF0});
  surface = nv2a_FindColorSurface(kColor);
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(surface->physicalWidth, 640u);
  EXPECT_EQ(surface->physicalHeight, 480u);
}

}  // namespace
