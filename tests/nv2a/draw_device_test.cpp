// The draws on the real host device (Direct3D 11 under Wine, the fixed-function shaders from
// the project's compiler): an immediate triangle with a diffuse colour and a vertex-array strip
// from guest RAM under a window clip land in the guest's colour surface where the guest put them.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/nv2a/nv2a_internal.h"
#include "tests/d3d/d3d_harness.h"
#include "tests/fixtures/gpu_memory.h"

namespace {

constexpr uint32_t kSize = 64;
constexpr uint32_t kStripBase = 0x100000;

uint32_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

class DeviceDraw : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gpu_.Ready());
    ASSERT_EQ(device_.Result(), S_OK);
    nv2a_TranslatorShutdown();
    nv2a_TranslatorInit();
    PgraphState& g = nv2a_Pgraph;
    g.surfaceClipHorizontal = kSize << 16;
    g.surfaceClipVertical = kSize << 16;
    g.depthTestEnable = 0;
    g.depthWriteEnable = 0;
    g.cullEnable = 0;
  }
  void TearDown() override { nv2a_TranslatorShutdown(); }

  void Open(uint32_t mode, uint32_t hostType) {
    PgraphState& g = nv2a_Pgraph;
    g.beginEndOpen = 1;
    g.primitiveMode = mode;
    g.hostPrimitive = hostType;
    g.inlineData = 0;
    g.inlineWordCount = 0;
    g.historyCount = 0;
    g.elementCount = 0;
    g.drawArraysStart = g.drawArraysCount = 0;
  }

  void Pack(float x, float y, uint32_t diffuse) {
    PgraphState& g = nv2a_Pgraph;
    uint32_t* v = g.inlineBuffer + g.inlineWordCount;
    std::memset(v, 0, 11 * 4);
    v[0] = Bits(x);
    v[1] = Bits(y);
    v[10] = diffuse;
    g.inlineWordCount += 11;
  }

  uint32_t At(const std::vector<uint32_t>& pixels, uint32_t x, uint32_t y) const {
    return pixels[y * kSize + x];
  }

  kvtest::GpuMemory gpu_;
  d3dtest::Device device_{kSize, kSize};
};

TEST_F(DeviceDraw, ImmediateTriangleAndClippedStripLandWhereTheGuestPutThem) {
  const HostD3DDeviceOps& ops = device_.Ops();
  HostD3DDevice* host = device_.Host();
  // The draws bind the colour surface of the surface registers; it is cleared to blue first.
  nv2a_BindDrawSurfaces(false);
  ASSERT_EQ(ops.Clear(host, 0, nullptr, 1, 0xFF0000FF, 1.0f, 0), S_OK);

  Open(5, 4);                    // a triangle list
  Pack(8.0f, 8.0f, 0xFFFF0000);  // red, as the guest packs its diffuse colour
  Pack(56.0f, 8.0f, 0xFFFF0000);
  Pack(32.0f, 56.0f, 0xFFFF0000);
  nv2a_FlushDraw();

  // A full-target strip of converted vertices (white) under a window clip of 40..55 both ways.
  const float strip[4][6] = {
      {0, 0, 0, 1, 0, 0}, {64, 0, 0, 1, 0, 0}, {0, 64, 0, 1, 0, 0}, {64, 64, 0, 1, 0, 0}};
  gpu_.Guest().Write(kStripBase, strip, sizeof strip);
  nv2a_SetVertexStream(0, kStripBase, 24);
  PgraphState& g = nv2a_Pgraph;
  g.windowClipType = 0;
  g.windowClipHorizontal[0] = (55u << 16) | 40u;
  g.windowClipVertical[0] = (55u << 16) | 40u;
  g.windowClipHorizontalWritten = g.windowClipVerticalWritten = 1;
  Open(6, 5);  // a triangle strip
  g.drawArraysCount = 4;
  nv2a_FlushDraw();

  PgraphFrameCounters counters{};
  nv2a_GetFrameCounters(&counters);
  EXPECT_EQ(counters.draws, 2u);
  const PgraphSurfaces& s = nv2a_Surfaces;
  ASSERT_GE(s.boundColor, 0);
  EXPECT_EQ(s.color[s.boundColor].drawn, 1);
  EXPECT_EQ(s.lastDrawn, s.boundColor);
  const std::vector<uint32_t> pixels = device_.ReadColour();
  ASSERT_EQ(pixels.size(), kSize * kSize);
  EXPECT_EQ(At(pixels, 32, 24), d3dtest::Rgba(255, 0, 0));      // the triangle's centroid
  EXPECT_EQ(At(pixels, 48, 48), d3dtest::Rgba(255, 255, 255));  // the strip inside the scissor
  EXPECT_EQ(At(pixels, 40, 40), d3dtest::Rgba(255, 255, 255));
  EXPECT_EQ(At(pixels, 55, 55), d3dtest::Rgba(255, 255, 255));
  EXPECT_EQ(At(pixels, 39, 48), d3dtest::Rgba(0, 0, 255));  // outside the scissor: the clear
  EXPECT_EQ(At(pixels, 56, 48), d3dtest::Rgba(0, 0, 255));
  EXPECT_EQ(At(pixels, 48, 60), d3dtest::Rgba(0, 0, 255));
  EXPECT_EQ(At(pixels, 4, 60), d3dtest::Rgba(0, 0, 255));
  EXPECT_EQ(At(pixels, 12, 50), d3dtest::Rgba(0, 0, 255));  // beside the triangle
}

}  // namespace
