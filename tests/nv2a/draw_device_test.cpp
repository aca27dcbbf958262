// The draws on the real host device (Direct3D 11 under Wine, the fixed-function shaders from
// the project's compiler): an immediate triangle with a diffuse colour and a vertex-array strip
// from guest RAM under a window clip land in the guest's colour surface where the guest put them;
// small scenes read back as the console's GPU draws them (vertex arrays at their own addresses
// and strides, culling of both faces, the line polygon mode, the texture DMA context, a BEGIN
// inside an open block, a texture code outside the format table).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/nv2a/nv2a_internal.h"
#include "tests/d3d/d3d_harness.h"
#include "tests/d3d/vsh_assembler.h"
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

constexpr uint32_t kColours = 0x180000;
constexpr uint32_t kTexels = 0x200000;
const uint32_t kClear = d3dtest::Rgba(0, 0, 255);

// Scenes compared with what the console's GPU draws: the colour surface bound and cleared to
// blue first, and a few ways of drawing into it.
class HardwareScene : public DeviceDraw {
 protected:
  void SetUp() override {
    DeviceDraw::SetUp();
    nv2a_BindDrawSurfaces(false);
    ASSERT_EQ(device_.Ops().Clear(device_.Host(), 0, nullptr, 1, 0xFF0000FF, 1.0f, 0), S_OK);
  }

  // A BEGIN through the class's own handler (a block left open is closed first).
  void Begin(uint32_t mode) {
    nv2a_Pgraph.beginEndOpen = 0;
    nv2a_KelvinBeginEnd(mode);
  }
  // A run of converted vertices (x, y, z, rhw, u, v) from guest RAM drawn as `mode`.
  void DrawRun(uint32_t mode, const std::vector<float>& vertices) {
    gpu_.Guest().Write(kStripBase, vertices.data(), static_cast<uint32_t>(vertices.size() * 4));
    nv2a_SetVertexStream(0, kStripBase, 24);
    Begin(mode);
    nv2a_Pgraph.drawArraysCount = static_cast<uint32_t>(vertices.size() / 6);
    nv2a_FlushDraw();
  }
  // The program "oPos = v0, oD0 = v3": where the vertex lands and the colour it carries come
  // straight from attributes 0 and 3.
  void UsePositionColourProgram() {
    using namespace vshtest;
    const std::vector<uint32_t> words =
        Assemble({Mac(1, V(0)).Out(kOPos, kXYZW), Mac(1, V(3)).Out(kOD0, kXYZW)});
    PgraphState& g = nv2a_Pgraph;
    g.transformMode = 2;
    g.programStart = 0;
    std::memcpy(g.program, words.data(), words.size() * 4);
    g.programUnchanged = 0;
    for (PgraphVertexArray& array : g.vertexArrays) array = PgraphVertexArray{0, 2, 0};
  }
};

// Positions and colours in two arrays, each with its own stride, and a colour array of stride 0
// (one value for every vertex): the triangles take the arrays' colours, not white and not the
// inline value.
TEST_F(HardwareScene, EachVertexArrayIsReadAtItsOwnAddressAndStride) {
  UsePositionColourProgram();
  PgraphState& g = nv2a_Pgraph;
  g.immediate[3][0] = g.immediate[3][1] = g.immediate[3][2] = g.immediate[3][3] = 1.0f;  // white
  // Two triangles, left and right halves, positions as four floats 16 bytes apart.
  const float positions[6][4] = {{0, 0, 0, 1},  {30, 0, 0, 1},  {0, 64, 0, 1},
                                 {34, 0, 0, 1}, {64, 0, 0, 1},  {64, 64, 0, 1}};
  gpu_.Guest().Write(kStripBase, positions, sizeof positions);
  // Colours, blue first, 8 bytes apart: red for the first triangle, green for the second.
  const uint32_t colours[12] = {0xFFFF0000, 0, 0xFFFF0000, 0, 0xFFFF0000, 0,
                                0xFF00FF00, 0, 0xFF00FF00, 0, 0xFF00FF00, 0};
  gpu_.Guest().Write(kColours, colours, sizeof colours);
  g.vertexArrays[0] = PgraphVertexArray{kStripBase, (16u << 8) | 0x42, 0};
  g.vertexArrays[3] = PgraphVertexArray{kColours, (8u << 8) | 0x40, 0};
  Begin(5);
  g.drawArraysCount = 6;
  nv2a_FlushDraw();
  std::vector<uint32_t> pixels = device_.ReadColour();
  ASSERT_EQ(pixels.size(), kSize * kSize);
  EXPECT_EQ(At(pixels, 5, 20), d3dtest::Rgba(255, 0, 0));
  EXPECT_EQ(At(pixels, 58, 20), d3dtest::Rgba(0, 255, 0));
  EXPECT_EQ(At(pixels, 32, 60), kClear);

  // The same triangles drawn through an index list (2, 1, 0 reversed) and a colour of stride 0.
  const uint32_t yellow = 0xFFFFFF00;
  gpu_.Guest().Write(kColours + 0x100, &yellow, 4);
  g.vertexArrays[3] = PgraphVertexArray{kColours + 0x100, 0x40, 0};
  Begin(5);
  for (uint32_t index : {2u, 1u, 0u}) g.elements[g.elementCount++] = index;
  nv2a_FlushDraw();
  pixels = device_.ReadColour();
  EXPECT_EQ(At(pixels, 5, 20), d3dtest::Rgba(255, 255, 0));
  EXPECT_EQ(At(pixels, 58, 20), d3dtest::Rgba(0, 255, 0));  // not drawn again
}

// Culling front and back faces draws no triangle; a line list under the same state draws.
TEST_F(HardwareScene, CullingBothFacesDrawsNoTriangleButLines) {
  PgraphState& g = nv2a_Pgraph;
  g.cullEnable = 1;
  g.cullFace = 0x408;
  DrawRun(5, {0, 0, 0, 1, 0, 0, 64, 0, 0, 1, 0, 0, 0, 64, 0, 1, 0, 0});
  Begin(5);
  Pack(0, 0, 0xFFFF0000);
  Pack(64, 0, 0xFFFF0000);
  Pack(64, 64, 0xFFFF0000);
  nv2a_FlushDraw();
  DrawRun(2, {0, 40.5f, 0, 1, 0, 0, 64, 40.5f, 0, 1, 0, 0});
  const std::vector<uint32_t> pixels = device_.ReadColour();
  EXPECT_EQ(At(pixels, 10, 10), kClear);
  EXPECT_EQ(At(pixels, 50, 20), kClear);
  EXPECT_EQ(At(pixels, 20, 40), d3dtest::Rgba(255, 255, 255));  // the line
  EXPECT_EQ(g.culledDraws, 2u);
  EXPECT_EQ(g.culledTriangles, 2u);
  EXPECT_EQ(g.counters.draws, 1u);
}

// The line polygon mode draws a triangle's edges only.
TEST_F(HardwareScene, LinePolygonModeDrawsTheEdges) {
  PgraphState& g = nv2a_Pgraph;
  g.frontPolygonMode = g.backPolygonMode = 0x1B01;
  DrawRun(5, {8.5f, 8.5f, 0, 1, 0, 0, 56.5f, 8.5f, 0, 1, 0, 0, 8.5f, 56.5f, 0, 1, 0, 0});
  std::vector<uint32_t> pixels = device_.ReadColour();
  EXPECT_EQ(At(pixels, 20, 20), kClear);                        // inside: not filled
  EXPECT_EQ(At(pixels, 30, 8), d3dtest::Rgba(255, 255, 255));   // the top edge
  EXPECT_EQ(At(pixels, 8, 30), d3dtest::Rgba(255, 255, 255));   // the left edge
  // Back to fill: the inside is drawn.
  g.frontPolygonMode = g.backPolygonMode = 0x1B02;
  DrawRun(5, {8.5f, 8.5f, 0, 1, 0, 0, 56.5f, 8.5f, 0, 1, 0, 0, 8.5f, 56.5f, 0, 1, 0, 0});
  pixels = device_.ReadColour();
  EXPECT_EQ(At(pixels, 20, 20), d3dtest::Rgba(255, 255, 255));
}

// Context field 1 of the texture format reads through DMA A and 2 through DMA B: a quad of the
// linear texture shows the texels of the context the field names.
TEST_F(HardwareScene, TextureContextFieldSelectsItsDma) {
  PgraphState& g = nv2a_Pgraph;
  g.textureDmaA = PgraphDmaBinding{0, kTexels};
  g.textureDmaB = PgraphDmaBinding{0, kTexels + 0x10000};
  const std::vector<uint32_t> red(16, 0xFFFF0000), green(16, 0xFF00FF00);
  gpu_.Guest().Write(kTexels, red.data(), 64);
  gpu_.Guest().Write(kTexels + 0x10000, green.data(), 64);
  const std::vector<float> quad = {0, 0, 0, 1, 0, 0,  64, 0, 0, 1, 4, 0,
                                   0, 64, 0, 1, 0, 4, 64, 64, 0, 1, 4, 4};
  struct Case {
    uint32_t context;
    uint32_t colour;
  };
  for (const Case c : {Case{1, d3dtest::Rgba(255, 0, 0)}, Case{2, d3dtest::Rgba(0, 255, 0)},
                       Case{0, d3dtest::Rgba(255, 0, 0)}, Case{3, d3dtest::Rgba(255, 0, 0)}}) {
    PgraphTextureStage& stage = g.stages[0];
    stage.offset = 0;
    stage.format = (0x12u << 8) | c.context;
    stage.control0 = 1u << 30;
    stage.enabled = 1;
    stage.imageRect = (4u << 16) | 4u;
    stage.control1 = 16u << 16;
    stage.filter = (1u << 24) | (1u << 16);  // point
    DrawRun(6, quad);
    const std::vector<uint32_t> pixels = device_.ReadColour();
    EXPECT_EQ(At(pixels, 32, 32), c.colour) << c.context;
  }
}

// A BEGIN inside an open block starts nothing: both triangles of the block are drawn at END.
TEST_F(HardwareScene, BeginInsideAnOpenBlockKeepsItsVertices) {
  Begin(5);
  Pack(0, 0, 0xFFFF0000);
  Pack(30, 0, 0xFFFF0000);
  Pack(0, 64, 0xFFFF0000);
  nv2a_KelvinBeginEnd(5);  // while open
  Pack(34, 0, 0xFF00FF00);
  Pack(64, 0, 0xFF00FF00);
  Pack(64, 64, 0xFF00FF00);
  nv2a_KelvinBeginEnd(0);
  const std::vector<uint32_t> pixels = device_.ReadColour();
  EXPECT_EQ(At(pixels, 5, 20), d3dtest::Rgba(255, 0, 0));
  EXPECT_EQ(At(pixels, 58, 20), d3dtest::Rgba(0, 255, 0));
  EXPECT_EQ(nv2a_Pgraph.counters.draws, 1u);
}

// A texture code outside the format table samples nothing: the quad still covers the target,
// the code is named once and every refusal counted.
TEST_F(HardwareScene, UnsupportedTextureCodeIsNamedOnceAndCounted) {
  PgraphState& g = nv2a_Pgraph;
  g.textureDmaA = PgraphDmaBinding{0, kTexels};
  PgraphTextureStage& stage = g.stages[0];
  stage.format = (0x11u << 8) | 1 | (2u << 20) | (2u << 24);
  stage.control0 = 1u << 30;
  stage.enabled = 1;
  const std::vector<float> quad = {0, 0, 0, 1, 0, 0,  64, 0, 0, 1, 1, 0,
                                   0, 64, 0, 1, 0, 1, 64, 64, 0, 1, 1, 1};
  const uint64_t before = nv2a_TextureCacheCounters.unsupportedFormats;
  ::testing::internal::CaptureStderr();
  DrawRun(6, quad);
  DrawRun(6, quad);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line = "[PGRAPH-TEXFMT] unsupported format 0x11 stage 0\n";
  ASSERT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind(line));
  EXPECT_EQ(nv2a_TextureCacheCounters.unsupportedFormats - before, 2u);
  EXPECT_EQ(g.counters.draws, 2u);
  const std::vector<uint32_t> pixels = device_.ReadColour();
  EXPECT_NE(At(pixels, 32, 32), kClear);  // the quad was drawn, without its texels
}

}  // namespace
