// The draw flush and the two draws against the recording device: the path choice, the
// immediate draw's plans, vertex layouts, normalisation and vertex-program rows; inline arrays,
// element lists and runs from synthetic guest RAM whose vertices encode their index, the RAM
// bound, the converted vertices and the expansions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/nv2a/draw_fixture.h"

namespace {

using kvtest::Bits;
using kvtest::FloatAt;
using kvtest::WordAt;

class ImmediateDraw : public kvtest::DrawFixture {
 protected:
  // n packed vertices numbered by their position: x = 10 i, y = 10 i + 1, colour 0xFF000000 | i.
  void PackNumbered(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      const float pairs[8] = {1.0f * i, 2.0f * i, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f};
      PackVertex(10.0f * i, 10.0f * i + 1, 0xFF000000u | i, pairs);
    }
  }
  // The source vertex of a 52-byte host vertex (its x / 10).
  static uint32_t SourceOf(const std::vector<uint8_t>& vertices, uint32_t j) {
    return static_cast<uint32_t>(FloatAt(vertices, j * 52) / 10.0f);
  }
};

TEST_F(ImmediateDraw, QuadsSplitIntoTrianglesAndDropTheRest) {
  Begin(8);
  PackNumbered(7);
  nv2a_FlushDraw();
  const auto* draw = OnlyDraw();
  ASSERT_NE(draw, nullptr);
  EXPECT_EQ(draw->arguments[0], 4u);  // triangle list
  EXPECT_EQ(draw->arguments[1], 2u);
  EXPECT_EQ(draw->arguments[3], 52u);
  ASSERT_EQ(draw->vertices.size(), 6u * 52);
  const uint32_t expected[6] = {0, 1, 2, 0, 2, 3};
  for (uint32_t j = 0; j < 6; ++j) EXPECT_EQ(SourceOf(draw->vertices, j), expected[j]) << j;
  // The transformed layout: x, y, z 0, 1/w 1, diffuse, then the four pairs in order.
  const std::vector<uint8_t>& v = draw->vertices;
  EXPECT_EQ(FloatAt(v, 52 + 4), 11.0f);
  EXPECT_EQ(FloatAt(v, 52 + 8), 0.0f);
  EXPECT_EQ(FloatAt(v, 52 + 12), 1.0f);
  EXPECT_EQ(WordAt(v, 52 + 16), 0xFF000001u);
  EXPECT_EQ(FloatAt(v, 52 + 20), 1.0f);
  EXPECT_EQ(FloatAt(v, 52 + 24), 2.0f);
  EXPECT_EQ(FloatAt(v, 52 + 48), 8.0f);
  const auto shaders = Calls("SetVertexShader");
  ASSERT_EQ(shaders.size(), 1u);
  EXPECT_EQ(shaders[0]->arguments[0], 0x344u);
  PgraphFrameCounters counters{};
  nv2a_GetFrameCounters(&counters);
  EXPECT_EQ(counters.draws, 1u);
  EXPECT_EQ(counters.vertices, 7u);  // guest vertices, not host vertices
  // BeginScene comes right before the draw.
  const auto& calls = device_.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_STREQ(calls[calls.size() - 2].name, "BeginScene");
  EXPECT_STREQ(calls.back().name, "DrawPrimitiveUP");
}

TEST_F(ImmediateDraw, LineLoopBecomesAClosedStrip) {
  Begin(3);
  PackNumbered(4);
  nv2a_FlushDraw();
  const auto* draw = OnlyDraw();
  ASSERT_NE(draw, nullptr);
  EXPECT_EQ(draw->arguments[0], 3u);  // line strip
  EXPECT_EQ(draw->arguments[1], 4u);
  ASSERT_EQ(draw->vertices.size(), 5u * 52);
  for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(SourceOf(draw->vertices, j), j);
  EXPECT_EQ(SourceOf(draw->vertices, 4), 0u);
}

TEST_F(ImmediateDraw, TooFewVerticesDrawNothing) {
  struct Case {
    uint32_t mode, vertices;
  };
  for (const Case c : {Case{5, 2}, Case{2, 1}, Case{6, 2}, Case{3, 1}}) {
    Begin(c.mode);
    PackNumbered(c.vertices);
    nv2a_FlushDraw();
    EXPECT_TRUE(Calls("DrawPrimitiveUP").empty()) << c.mode;
    EXPECT_TRUE(Calls("SetRenderState").empty()) << c.mode;
    PgraphFrameCounters counters{};
    nv2a_GetFrameCounters(&counters);
    EXPECT_EQ(counters.draws, 0u);
    EXPECT_EQ(counters.vertices, 0u);
  }
  // Other plans: strips and fans of n give n - 2, lists of lines n / 2.
  struct Plan {
    uint32_t mode, vertices, type, primitives;
  };
  for (const Plan p : {Plan{6, 5, 5, 3}, Plan{7, 4, 6, 2}, Plan{2, 5, 2, 2}, Plan{1, 3, 1, 3},
                       Plan{4, 3, 3, 2}, Plan{5, 7, 4, 2}}) {
    device_.ClearCalls();
    Begin(p.mode);
    PackNumbered(p.vertices);
    nv2a_FlushDraw();
    const auto* draw = OnlyDraw();
    ASSERT_NE(draw, nullptr) << p.mode;
    EXPECT_EQ(draw->arguments[0], p.type) << p.mode;
    EXPECT_EQ(draw->arguments[1], p.primitives) << p.mode;
  }
}

TEST_F(ImmediateDraw, AttributeRowsOnlyWhenHistoryMatchesThePackedCount) {
  LoadProgram(0, 0xAB);
  Begin(5);
  PackNumbered(3);
  RecordHistory(3);
  nv2a_FlushDraw();
  auto* draw = OnlyDraw();
  ASSERT_NE(draw, nullptr);
  EXPECT_EQ(draw->arguments[3], 256u);
  ASSERT_EQ(draw->vertices.size(), 3u * 256);
  EXPECT_EQ(FloatAt(draw->vertices, 256 + 16 * 2 + 4), 109.0f);  // row 1, slot 2, y
  auto shaders = Calls("SetVertexShader");
  ASSERT_EQ(shaders.size(), 1u);
  EXPECT_EQ(shaders[0]->arguments[0], G().programHandle);
  EXPECT_NE(G().programHandle, 0u);
  // The immediate layout declares every attribute as four floats at 16 x i.
  const auto layouts = Calls("d3d8_SetVshVertexLayout");
  ASSERT_EQ(layouts.size(), 1u);
  EXPECT_EQ(layouts[0]->arguments[5], 2u);        // format of attribute 5
  EXPECT_EQ(layouts[0]->arguments[16 + 5], 80u);  // its offset
  EXPECT_EQ(layouts[0]->arguments[32 + 5], 4u);   // its components

  // One row short: the packed vertices under the fixed-function code.
  device_.ClearCalls();
  Begin(5);
  PackNumbered(3);
  RecordHistory(2);
  nv2a_FlushDraw();
  draw = OnlyDraw();
  ASSERT_NE(draw, nullptr);
  EXPECT_EQ(draw->arguments[3], 52u);
  shaders = Calls("SetVertexShader");
  ASSERT_EQ(shaders.size(), 1u);
  EXPECT_EQ(shaders[0]->arguments[0], 0x344u);
  EXPECT_TRUE(Calls("d3d8_SetVshVertexLayout").empty());
}

TEST_F(ImmediateDraw, LinearCoordinatesAreNormalisedWithoutCombiners) {
  SetStage(1, 0x12, 256, 128, /*enabled=*/false);  // enabled or not does not matter
  const float pairs[8] = {0, 0, 128.0f, 64.0f, 0, 0, 0, 0};
  Begin(5);
  for (int i = 0; i < 3; ++i) PackVertex(0, 0, 0, pairs);
  nv2a_FlushDraw();
  auto* draw = OnlyDraw();
  ASSERT_NE(draw, nullptr);
  EXPECT_EQ(FloatAt(draw->vertices, 28), 0.5f);
  EXPECT_EQ(FloatAt(draw->vertices, 32), 0.5f);

  G().combinerWritten = 1;
  device_.ClearCalls();
  Begin(5);
  for (int i = 0; i < 3; ++i) PackVertex(0, 0, 0, pairs);
  nv2a_FlushDraw();
  draw = OnlyDraw();
  ASSERT_NE(draw, nullptr);
  EXPECT_EQ(FloatAt(draw->vertices, 28), 128.0f);
  EXPECT_EQ(FloatAt(draw->vertices, 32), 64.0f);
}

TEST_F(ImmediateDraw, NoHostDeviceDrawsNothingAndKeepsTheCounters) {
  Begin(5);
  PackNumbered(3);
  {
    // A second recording device takes the active slot; once it is gone none is active.
    kvfixture::RecordingDevice other;
  }
  nv2a_FlushDraw();
  PgraphFrameCounters counters{};
  nv2a_GetFrameCounters(&counters);
  EXPECT_EQ(counters.draws, 0u);
  EXPECT_EQ(counters.vertices, 0u);
}

// ---- Vertex arrays ----

constexpr uint32_t kBase = 0x100000;

class ArrayDraw : public kvtest::DrawFixture {
 protected:
  // Vertices at `base` of `stride` bytes; word k of vertex i holds 1000 i + k as a float.
  void WriteNumbered(uint32_t base, uint32_t stride, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      for (uint32_t k = 0; k < stride / 4; ++k) {
        const float value = static_cast<float>(1000 * i + k);
        gpu_.Guest().Write(base + i * stride + 4 * k, &value, 4);
      }
    }
  }
  void Stream(uint32_t base, uint32_t stride) { nv2a_SetVertexStream(0, base, stride); }
  void Run(uint32_t mode, uint32_t first, uint32_t count) {
    Begin(mode);
    G().drawArraysStart = first;
    G().drawArraysCount = count;
  }
};

TEST_F(ArrayDraw, InlineArrayLayoutAndConvertedVertices) {
  // Attribute 0: three floats; attribute 3: four bytes. Offsets 0 and 12, stride 16.
  G().vertexArrays[0].format = 0x32;
  G().vertexArrays[3].format = 0x40;
  Begin(5);
  G().inlineData = 1;
  for (uint32_t w = 0; w < 100; ++w) G().inlineBuffer[w] = Bits(static_cast<float>(w));
  G().inlineWordCount = 100;
  nv2a_FlushDraw();
  EXPECT_EQ(G().inlineLayout[0], 0u);
  EXPECT_EQ(G().inlineLayout[3], 12u);
  EXPECT_EQ(G().inlineArrayStride, 16u);
  EXPECT_EQ(G().inlineWordCount, 0u);
  EXPECT_EQ(G().drawArraysCount, 25u);
  const auto* draw = OnlyDraw();
  ASSERT_NE(draw, nullptr);
  EXPECT_EQ(draw->arguments[1], 8u);   // 25 / 3 triangles
  EXPECT_EQ(draw->arguments[3], 28u);  // converted
  // Converted vertex 1: x, y, z, w from words 4..7, diffuse white, no coordinates (stride 16).
  EXPECT_EQ(FloatAt(draw->vertices, 28 + 0), 4.0f);
  EXPECT_EQ(FloatAt(draw->vertices, 28 + 12), 7.0f);
  EXPECT_EQ(WordAt(draw->vertices, 28 + 16), 0xFFFFFFFFu);
  EXPECT_EQ(FloatAt(draw->vertices, 28 + 20), 0.0f);
  const auto shaders = Calls("SetVertexShader");
  ASSERT_EQ(shaders.size(), 1u);
  EXPECT_EQ(shaders[0]->arguments[0], 0x144u);
  PgraphFrameCounters counters{};
  nv2a_GetFrameCounters(&counters);
  EXPECT_EQ(counters.vertices, 25u);
}

TEST_F(ArrayDraw, InlineArrayOfAnUnsizedTypeDrawsNothing) {
  for (uint32_t type : {3u, 7u, 15u}) {
    G().vertexArrays[0].format = 0x32;
    G().vertexArrays[2].format = 0x20 | type;
    Begin(5);
    G().inlineData = 1;
    G().inlineWordCount = 60;
    nv2a_FlushDraw();
    EXPECT_EQ(G().inlineWordCount, 0u) << type;
    EXPECT_TRUE(Calls("DrawPrimitiveUP").empty()) << type;
  }
}

TEST_F(ArrayDraw, ElementListGathersWholeVerticesByIndex) {
  WriteNumbered(kBase, 24, 8);
  Stream(kBase, 24);
  LoadProgram(0, 0x11);  // under a program the gathered bytes are drawn as they are
  Begin(5);
  for (uint32_t index : {0u, 5u, 2u}) G().elements[G().elementCount++] = index;
  nv2a_FlushDraw();
  const auto* draw = OnlyDraw();
  ASSERT_NE(draw, nullptr);
  EXPECT_EQ(draw->arguments[3], 24u);
  ASSERT_EQ(draw->vertices.size(), 72u);
  const uint8_t* ram = gpu_.Guest().Base();
  EXPECT_EQ(0, std::memcmp(draw->vertices.data(), ram + kBase, 24));
  EXPECT_EQ(0, std::memcmp(draw->vertices.data() + 24, ram + kBase + 120, 24));
  EXPECT_EQ(0, std::memcmp(draw->vertices.data() + 48, ram + kBase + 48, 24));

  // An index whose vertex ends past the end of guest RAM draws nothing.
  device_.ClearCalls();
  Begin(5);
  const uint32_t beyond = (kvtest::kGuestRamBytes - kBase) / 24;
  for (uint32_t index : {0u, beyond, 2u}) G().elements[G().elementCount++] = index;
  nv2a_FlushDraw();
  EXPECT_TRUE(Calls("DrawPrimitiveUP").empty());
  EXPECT_TRUE(Calls("SetRenderState").empty());
}

TEST_F(ArrayDraw, RunEndingAtTheEndOfRamIsDrawnOneBytePastIsNot) {
  const uint32_t base = kvtest::kGuestRamBytes - 3 * 24;
  Stream(base, 24);
  Run(5, 0, 3);
  nv2a_FlushDraw();
  EXPECT_NE(OnlyDraw(), nullptr);
  device_.ClearCalls();
  Stream(base + 1, 24);
  Run(5, 0, 3);
  nv2a_FlushDraw();
  EXPECT_TRUE(Calls("DrawPrimitiveUP").empty());
  // The first vertex counts too: a run starting one vertex later no longer fits.
  Stream(base - 24, 24);
  Run(5, 1, 3);
  nv2a_FlushDraw();
  EXPECT_NE(OnlyDraw(), nullptr);
  device_.ClearCalls();
  Run(5, 2, 3);
  nv2a_FlushDraw();
  EXPECT_TRUE(Calls("DrawPrimitiveUP").empty());
  PgraphFrameCounters counters{};
  nv2a_GetFrameCounters(&counters);
  EXPECT_EQ(counters.draws, 2u);
}

TEST_F(ArrayDraw, ConvertedVerticesByStride) {
  struct Case {
    uint32_t stride;
    float u, v, w;
  };
  for (const Case c : {Case{24, 4.0f, 5.0f, 3.0f}, Case{20, 4.0f, 0.0f, 3.0f},
                       Case{16, 0.0f, 0.0f, 3.0f}, Case{12, 0.0f, 0.0f, 1.0f}}) {
    device_.ClearCalls();
    WriteNumbered(kBase, c.stride, 3);
    Stream(kBase, c.stride);
    Run(5, 0, 3);
    nv2a_FlushDraw();
    const auto* draw = OnlyDraw();
    ASSERT_NE(draw, nullptr) << c.stride;
    // Vertex 2: x = 2000, then the stride decides what is there.
    EXPECT_EQ(FloatAt(draw->vertices, 56 + 0), 2000.0f) << c.stride;
    EXPECT_EQ(FloatAt(draw->vertices, 56 + 12), c.w == 1.0f ? 1.0f : 2000.0f + c.w) << c.stride;
    EXPECT_EQ(WordAt(draw->vertices, 56 + 16), 0xFFFFFFFFu);
    EXPECT_EQ(FloatAt(draw->vertices, 56 + 20), c.u == 0 ? 0.0f : 2000.0f + c.u) << c.stride;
    EXPECT_EQ(FloatAt(draw->vertices, 56 + 24), c.v == 0 ? 0.0f : 2000.0f + c.v) << c.stride;
  }
}

TEST_F(ArrayDraw, StageZeroLinearCoordinatesAreNormalised) {
  const float vertex[6] = {0, 0, 0, 1, 320.0f, 240.0f};
  for (uint32_t i = 0; i < 3; ++i) gpu_.Guest().Write(kBase + 24 * i, vertex, 24);
  Stream(kBase, 24);
  SetStage(0, 0x12, 640, 480);
  Run(5, 0, 3);
  nv2a_FlushDraw();
  auto* draw = OnlyDraw();
  ASSERT_NE(draw, nullptr);
  EXPECT_EQ(FloatAt(draw->vertices, 20), 0.5f);
  EXPECT_EQ(FloatAt(draw->vertices, 24), 0.5f);
  device_.ClearCalls();
  SetStage(0, 0x06, 640, 480);  // swizzled
  Run(5, 0, 3);
  nv2a_FlushDraw();
  draw = OnlyDraw();
  ASSERT_NE(draw, nullptr);
  EXPECT_EQ(FloatAt(draw->vertices, 20), 320.0f);
  EXPECT_EQ(FloatAt(draw->vertices, 24), 240.0f);
}

TEST_F(ArrayDraw, QuadsLineLoopsAndPoints) {
  WriteNumbered(kBase, 24, 8);
  Stream(kBase, 24);
  Run(8, 0, 3);
  nv2a_FlushDraw();
  EXPECT_TRUE(Calls("DrawPrimitiveUP").empty());
  Run(8, 0, 8);
  nv2a_FlushDraw();
  auto* draw = OnlyDraw();
  ASSERT_NE(draw, nullptr);
  EXPECT_EQ(draw->arguments[0], 4u);
  EXPECT_EQ(draw->arguments[1], 4u);
  ASSERT_EQ(draw->vertices.size(), 12u * 28);
  const uint32_t expected[12] = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
  for (uint32_t j = 0; j < 12; ++j) {
    EXPECT_EQ(FloatAt(draw->vertices, 28 * j), 1000.0f * expected[j]) << j;
  }
  device_.ClearCalls();
  Run(3, 0, 4);
  nv2a_FlushDraw();
  draw = OnlyDraw();
  ASSERT_NE(draw, nullptr);
  EXPECT_EQ(draw->arguments[0], 3u);
  EXPECT_EQ(draw->arguments[1], 4u);
  ASSERT_EQ(draw->vertices.size(), 5u * 28);
  EXPECT_EQ(FloatAt(draw->vertices, 4 * 28), 0.0f);
  EXPECT_EQ(FloatAt(draw->vertices, 3 * 28), 3000.0f);
  // A point list is never drawn by the array path.
  device_.ClearCalls();
  Run(1, 0, 8);
  nv2a_FlushDraw();
  EXPECT_TRUE(Calls("DrawPrimitiveUP").empty());
  PgraphFrameCounters counters{};
  nv2a_GetFrameCounters(&counters);
  EXPECT_EQ(counters.draws, 2u);
  EXPECT_EQ(counters.vertices, 12u);
}

TEST_F(ArrayDraw, ProgramAttributeZeroGivesBaseAndStride) {
  const uint32_t attributeBase = 0x200000;
  WriteNumbered(attributeBase, 28, 3);
  WriteNumbered(kBase, 24, 3);
  Stream(kBase, 24);
  G().vertexDmaA.base = 0x180000;
  G().vertexArrays[0] = PgraphVertexArray{attributeBase - 0x180000, 0x1C22, 0};
  LoadProgram(0, 0x22);
  Run(5, 0, 3);
  nv2a_FlushDraw();
  const auto* draw = OnlyDraw();
  ASSERT_NE(draw, nullptr);
  EXPECT_EQ(draw->arguments[3], 28u);
  ASSERT_EQ(draw->vertices.size(), 84u);
  EXPECT_EQ(0, std::memcmp(draw->vertices.data(), gpu_.Guest().Base() + attributeBase, 84));
  // Attribute 0 takes part in the layout at offset 0 as two floats.
  const auto layouts = Calls("d3d8_SetVshVertexLayout");
  ASSERT_EQ(layouts.size(), 1u);
  EXPECT_EQ(layouts[0]->arguments[0], 16u);
  EXPECT_EQ(layouts[0]->arguments[16], 0u);
  EXPECT_EQ(layouts[0]->arguments[32], 2u);
}

TEST_F(ArrayDraw, NothingPendingDrawsNothing) {
  Begin(5);
  nv2a_FlushDraw();
  EXPECT_TRUE(device_.Calls().empty());
  // A stride of 0 draws nothing either.
  Stream(kBase, 0);
  Run(5, 0, 3);
  nv2a_FlushDraw();
  EXPECT_TRUE(device_.Calls().empty());
}

// Under a program every enabled array is read at its own address and stride: arrays outside
// attribute 0's vertex are packed with it, one packed vertex per drawn vertex, in attribute
// order at the sizes their host formats read; a stride of 0 repeats one element; an array that
// would end beyond guest RAM is left to its inline value. The layout names the packed set.
TEST_F(ArrayDraw, SeparateArraysArePackedVertexByVertex) {
  constexpr uint32_t kColour = 0x140000, kNormal = 0x150000, kFixed = 0x160000;
  WriteNumbered(kBase, 16, 4);
  for (uint32_t i = 0; i < 4; ++i) {
    gpu_.Guest().WriteU32(kColour + 4 * i, 0xAA000000u + i);
    const int16_t normal[3] = {static_cast<int16_t>(10 * i), static_cast<int16_t>(10 * i + 1),
                               static_cast<int16_t>(10 * i + 2)};
    gpu_.Guest().Write(kNormal + 6 * i, normal, 6);
  }
  const float fixed[2] = {0.25f, 0.75f};
  gpu_.Guest().Write(kFixed, fixed, 8);
  PgraphState& g = G();
  g.vertexArrays[0] = PgraphVertexArray{kBase, (16u << 8) | 0x42, 0};    // float4
  g.vertexArrays[2] = PgraphVertexArray{kNormal, (6u << 8) | 0x31, 0};   // short3, normalised
  g.vertexArrays[3] = PgraphVertexArray{kColour, (4u << 8) | 0x40, 0};   // packed bytes
  g.vertexArrays[5] = PgraphVertexArray{kFixed, 0x22, 0};                // float2, stride 0
  g.vertexArrays[7] = PgraphVertexArray{0x3FFFFF0, (16u << 8) | 0x42, 0};  // past the end
  LoadProgram(0, 0x33);
  Run(5, 1, 3);
  nv2a_FlushDraw();
  const auto* draw = OnlyDraw();
  ASSERT_NE(draw, nullptr);
  constexpr uint32_t kPacked = 16 + 8 + 4 + 8;
  EXPECT_EQ(draw->arguments[3], kPacked);
  ASSERT_EQ(draw->vertices.size(), 3u * kPacked);
  for (uint32_t j = 0; j < 3; ++j) {
    SCOPED_TRACE(j);
    const uint32_t i = j + 1;  // the run starts at vertex 1
    const uint8_t* v = draw->vertices.data() + j * kPacked;
    EXPECT_EQ(0, std::memcmp(v, gpu_.Guest().Base() + kBase + 16 * i, 16));
    EXPECT_EQ(0, std::memcmp(v + 16, gpu_.Guest().Base() + kNormal + 6 * i, 6));
    EXPECT_EQ(v[22], 0u);
    EXPECT_EQ(v[23], 0u);
    EXPECT_EQ(WordAt(draw->vertices, j * kPacked + 24), 0xAA000000u + i);
    EXPECT_EQ(FloatAt(draw->vertices, j * kPacked + 28), 0.25f);
    EXPECT_EQ(FloatAt(draw->vertices, j * kPacked + 32), 0.75f);
  }
  const auto layouts = Calls("d3d8_SetVshVertexLayout");
  ASSERT_EQ(layouts.size(), 1u);
  const std::vector<uint64_t>& layout = layouts[0]->arguments;
  const uint64_t formats[8] = {2, 0, 13, 28, 0, 16, 0, 0};
  const uint64_t offsets[8] = {0, 0, 16, 24, 0, 28, 0, 0};
  const uint64_t components[8] = {4, 0, 3, 4, 0, 2, 0, 0};
  for (uint32_t a = 0; a < 8; ++a) {
    EXPECT_EQ(layout[a], formats[a]) << a;
    EXPECT_EQ(layout[16 + a], offsets[a]) << a;
    EXPECT_EQ(layout[32 + a], components[a]) << a;
  }
  EXPECT_EQ(layout[48], 1u << 3);  // the packed bytes are stored blue first

  // All arrays inside attribute 0's vertex at its stride: drawn from guest RAM as they are.
  device_.ClearCalls();
  for (PgraphVertexArray& array : g.vertexArrays) array = PgraphVertexArray{};
  WriteNumbered(kBase, 24, 4);
  g.vertexArrays[0] = PgraphVertexArray{kBase, (24u << 8) | 0x42, 0};
  g.vertexArrays[3] = PgraphVertexArray{kBase + 16, (24u << 8) | 0x40, 0};
  Run(5, 0, 3);
  nv2a_FlushDraw();
  draw = OnlyDraw();
  ASSERT_NE(draw, nullptr);
  EXPECT_EQ(draw->arguments[3], 24u);
  EXPECT_EQ(0, std::memcmp(draw->vertices.data(), gpu_.Guest().Base() + kBase, 72));
  EXPECT_EQ(Calls("d3d8_SetVshVertexLayout")[0]->arguments[16 + 3], 16u);
}

}  // namespace
