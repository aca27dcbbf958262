// The fixed-function programs in pixels (stage operations, lighting, fog, alpha test and texel
// kill), the FVF layouts and their cache, the geometry passes' failure road and the matrix
// helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tests/d3d/d3d_harness.h"

namespace {

using d3dtest::Rgba;

// Index 0 is the lowest byte, so 0 to 3 mean red, green, blue and alpha in the 0xAABBGGRR colours
// read back from the target.
uint32_t Channel(uint32_t rgba, int index) {
  return (rgba >> (8 * index)) & 0xFF;
}

// Compares channel by channel, because a small rounding difference in one channel would be a huge
// one in the packed number.
void ExpectNear(uint32_t actual, uint32_t expected, int tolerance = 2) {
  for (int c = 0; c < 4; ++c)
    EXPECT_NEAR(static_cast<int>(Channel(actual, c)), static_cast<int>(Channel(expected, c)),
                tolerance)
        << "channel " << c << " actual " << std::hex << actual << " expected " << expected;
}

// Unlike the draw fixture, this one binds no pass-through shaders, so draws go through the
// fixed-function programs picked by the FVF. The target is only 4 x 4, which is enough because the
// quads cover all of it.
class FfpTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(device_.Result(), S_OK);
    ops_ = &device_.Ops();
    host_ = device_.Host();
    ASSERT_EQ(ops_->Clear(host_, 0, nullptr, 7, 0xFF000000, 1.0f, 0), S_OK);
  }
  // A pretransformed quad (FVF 0x044) over the whole 4 x 4 target.
  void DrawQuad(uint32_t argb) {
    // Set on each call because several tests switch to another FVF between quads.
    ops_->SetVertexShader(host_, 0x044);
    d3dtest::Vertex v[4] = {{0, 0, 0.5f, 1, argb}, {4, 0, 0.5f, 1, argb},
                            {4, 4, 0.5f, 1, argb}, {0, 4, 0.5f, 1, argb}};
    ASSERT_EQ(ops_->DrawPrimitiveUP(host_, 8, 1, v, d3dtest::kStride), S_OK);
  }
  // Row 2, column 1 of the four-pixel rows, one of the four middle pixels and away from the quad's
  // outer edges.
  uint32_t Centre() { return device_.ReadColour()[2 * 4 + 1]; }

  d3dtest::Device device_{4, 4};
  const HostD3DDeviceOps* ops_ = nullptr;
  HostD3DDevice* host_ = nullptr;
};

TEST(FfpLayout, Fvf142PlacesPositionColourAndOneTextureSet) {
  D3D11_INPUT_ELEMENT_DESC e[8];
  // The element count stays at 8 whatever the FVF holds. Parts the FVF lacks are still listed,
  // with offset 0. For 0x142 the position takes 12 bytes, the colour follows at 12 and the texture
  // set at 16.
  ASSERT_EQ(d3d8_FfpLayoutElements(0x142, e), 8u);
  EXPECT_STREQ(e[0].SemanticName, "POSITION");
  EXPECT_EQ(e[0].Format, DXGI_FORMAT_R32G32B32_FLOAT);
  EXPECT_EQ(e[0].AlignedByteOffset, 0u);
  EXPECT_EQ(e[1].AlignedByteOffset, 0u);  // no normal
  EXPECT_STREQ(e[2].SemanticName, "COLOR");
  EXPECT_EQ(e[2].AlignedByteOffset, 12u);
  EXPECT_EQ(e[3].SemanticIndex, 1u);
  EXPECT_EQ(e[3].AlignedByteOffset, 0u);
  EXPECT_EQ(e[4].AlignedByteOffset, 16u);
  for (int i = 5; i < 8; ++i) EXPECT_EQ(e[i].AlignedByteOffset, 0u) << i;
  // The offsets are running sums: a four-float position ends at 16, the normal at 28, the two
  // colours at 32 and 36, and the first texture set at 44.
  ASSERT_EQ(d3d8_FfpLayoutElements(0x2D4, e), 8u);  // pretransformed, normal, both colours, two sets
  EXPECT_EQ(e[0].Format, DXGI_FORMAT_R32G32B32A32_FLOAT);
  EXPECT_EQ(e[1].AlignedByteOffset, 16u);
  EXPECT_EQ(e[2].AlignedByteOffset, 28u);
  EXPECT_EQ(e[3].AlignedByteOffset, 32u);
  EXPECT_EQ(e[4].AlignedByteOffset, 36u);
  EXPECT_EQ(e[5].AlignedByteOffset, 44u);
}

TEST_F(FfpTest, LayoutsPastTheCacheAreReleasedAfterTheirDraw) {
  // Only the high bits differ between these values, yet each one takes an entry of its own, so the
  // cache is exactly full afterwards.
  for (uint32_t i = 0; i < kD3d8FfpLayoutCacheEntries; ++i)
    EXPECT_NE(d3d8_FfpInputLayout(0x002 | (i << 16)), nullptr);
  EXPECT_EQ(d3d8_FfpLayoutCacheCount(), kD3d8FfpLayoutCacheEntries);
  // No entry is free for this FVF, so its layout is made outside the cache and lives only as long
  // as it is in use.
  d3d8_BindFfpShaders(0x842);
  ID3D11InputLayout* first = nullptr;
  // The getter adds a reference, which keeps the object valid for the final Release that counts
  // the remaining owners.
  d3d8_GetContext()->IAGetInputLayout(&first);
  ASSERT_NE(first, nullptr);
  d3d8_BindFfpShaders(0x942);
  d3d8_BindFfpShaders(0x142);
  // The device let go of the first uncached layout once later draws bound theirs: only this
  // test's reference is left.
  EXPECT_EQ(first->Release(), 0u);
  // The uncached layouts neither grew the cache nor pushed anything out of the count.
  EXPECT_EQ(d3d8_FfpLayoutCacheCount(), kD3d8FfpLayoutCacheEntries);
}

TEST_F(FfpTest, ConstantBuffersUploadOnlyWhenTheirContentsChange) {
  ops_->SetTextureStageState(host_, 0, 1, 2);  // colour: the first argument
  ops_->SetTextureStageState(host_, 0, 2, 3);  // ... the texture factor
  ops_->SetTextureStageState(host_, 0, 4, 2);  // alpha: the factor's too
  ops_->SetTextureStageState(host_, 0, 5, 3);
  // The factor is packed as ARGB, so 0xFF204080 is red 0x20, green 0x40 and blue 0x80.
  ops_->SetRenderState(host_, 60, 0xFF204080);
  DrawQuad(0xFF00FF00);
  ExpectNear(Centre(), Rgba(0x20, 0x40, 0x80));
  // The base is taken after a first draw, since that draw uploads whatever the state set above has
  // changed.
  const uint64_t settled = d3d8_FfpConstantUploads();
  for (int draw = 0; draw < 3; ++draw) DrawQuad(0xFF00FF00);
  EXPECT_EQ(d3d8_FfpConstantUploads(), settled);
  // A changed factor uploads the pixel constants alone, and the draw shows the new factor.
  ops_->SetRenderState(host_, 60, 0xFF802010);
  DrawQuad(0xFF00FF00);
  EXPECT_EQ(d3d8_FfpConstantUploads(), settled + 1);
  ExpectNear(Centre(), Rgba(0x80, 0x20, 0x10));
  // Back to the first factor: an upload again, not the stale image of an older draw.
  ops_->SetRenderState(host_, 60, 0xFF204080);
  DrawQuad(0xFF00FF00);
  // The comparison is with the last upload, not with older ones, so returning to an earlier factor
  // costs another upload.
  EXPECT_EQ(d3d8_FfpConstantUploads(), settled + 2);
  ExpectNear(Centre(), Rgba(0x20, 0x40, 0x80));
  // The ambient colour lives in the lighting constants; the transform's stay.
  ops_->SetRenderState(host_, 139, 0xFF101010);
  DrawQuad(0xFF00FF00);
  EXPECT_EQ(d3d8_FfpConstantUploads(), settled + 3);
  // A different FVF changes the transform's flags.
  d3d8_BindFfpShaders(0x042);
  EXPECT_EQ(d3d8_FfpConstantUploads(), settled + 4);
}

TEST_F(FfpTest, AGreenQuadFillsTheTarget) {
  ops_->SetTexture(host_, 0, nullptr);
  DrawQuad(0xFF00FF00);
  // All 16 pixels are compared exactly, so a quad that misses an edge row or column fails. The
  // channels are only 0 or 255, so no tolerance is needed.
  EXPECT_EQ(device_.ReadColour(), std::vector<uint32_t>(16, Rgba(0, 255, 0)));
}

TEST_F(FfpTest, StageOperationsOnTheTextureFactorAndDiffuse) {
  const uint32_t diffuse = 0x80C86432;  // A 128, R 200, G 100, B 50
  const uint32_t factor = 0xFF408020;   // R 64, G 128, B 32
  ops_->SetRenderState(host_, 60, factor);
  const float d[3] = {200 / 255.0f, 100 / 255.0f, 50 / 255.0f};
  const float t[3] = {64 / 255.0f, 128 / 255.0f, 32 / 255.0f};
  auto colour = [](float r, float g, float b) {
    auto byte = [](float v) {
      // Clamps before rounding, as the stage result saturates. For the sum, red is 64 + 200 and
      // ends at 255; for the difference, 64 - 200 ends at 0.
      return static_cast<uint8_t>(std::lround(std::fmin(std::fmax(v, 0.0f), 1.0f) * 255.0f));
    };
    return Rgba(byte(r), byte(g), byte(b), 255);
  };
  struct Case {
    uint32_t op, arg1;
    uint32_t expected;
  };
  // The diffuse alpha, used as the weight by operation 12. Red becomes 200 + (64 - 200) x 128 /
  // 255, about 132.
  const float a = 128 / 255.0f;
  // Argument 0x13 is the factor's complement, so red 64 turns into 191. Operation 99 is unknown
  // and must give the same product as operation 4.
  const Case kCases[] = {
      {2, 3, colour(t[0], t[1], t[2])},
      {3, 3, colour(d[0], d[1], d[2])},
      {4, 3, colour(t[0] * d[0], t[1] * d[1], t[2] * d[2])},
      {5, 3, colour(2 * t[0] * d[0], 2 * t[1] * d[1], 2 * t[2] * d[2])},
      {7, 3, colour(t[0] + d[0], t[1] + d[1], t[2] + d[2])},
      {10, 3, colour(t[0] - d[0], t[1] - d[1], t[2] - d[2])},
      {12, 3, colour(d[0] + (t[0] - d[0]) * a, d[1] + (t[1] - d[1]) * a, d[2] + (t[2] - d[2]) * a)},
      {2, 0x13, colour(1 - t[0], 1 - t[1], 1 - t[2])},
      {99, 3, colour(t[0] * d[0], t[1] * d[1], t[2] * d[2])},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "op " << c.op << " arg " << c.arg1);
    ops_->SetTextureStageState(host_, 0, 1, c.op);
    ops_->SetTextureStageState(host_, 0, 2, c.arg1);
    // Argument 1 is the current colour, which at stage 0 is the diffuse, so the second operand is
    // the vertex colour in all cases.
    ops_->SetTextureStageState(host_, 0, 3, 1);
    ops_->SetTextureStageState(host_, 0, 4, 2);  // alpha: the factor's
    ops_->SetTextureStageState(host_, 0, 5, 3);
    DrawQuad(diffuse);
    ExpectNear(Centre(), c.expected);
  }
}

TEST_F(FfpTest, ADirectionalLightShadesByTheAngleToTheNormal) {
  // XYZ, normal, diffuse; identity matrices keep positions in clip space.
  struct LitVertex {
    // Three floats of position, three of normal and a packed colour make 28 bytes, matching FVF
    // 0x052. The draw passes this size as the stride.
    float x, y, z, nx, ny, nz;
    uint32_t colour;
  };
  ops_->SetTexture(host_, 0, nullptr);
  ops_->SetRenderState(host_, 137, 1);
  ops_->SetRenderState(host_, 22, 1);  // no culling
  D3D8Material material{};
  // Only red is reflected, and the vertex colour is 0, so the red in the result can come only from
  // the material and the light.
  material.Diffuse = {1, 0, 0, 1};
  ops_->SetMaterial(host_, &material);
  D3D8Light light{};
  light.Type = 3;
  light.Diffuse = {1, 1, 1, 1};
  for (float angle : {0.0f, 60.0f}) {
    SCOPED_TRACE(angle);
    float radians = angle * 3.14159265f / 180.0f;
    // The light travels towards +z and the normals point to -z, so the brightness is the cosine of
    // the angle: 255 at 0 degrees and about 128 at 60.
    light.Direction = {std::sin(radians), 0, std::cos(radians)};
    ops_->SetLight(host_, 0, &light);
    ops_->LightEnable(host_, 0, 1);
    ops_->SetVertexShader(host_, 0x052);
    LitVertex v[4] = {{-1, 1, 0.5f, 0, 0, -1, 0}, {1, 1, 0.5f, 0, 0, -1, 0},
                      {1, -1, 0.5f, 0, 0, -1, 0}, {-1, -1, 0.5f, 0, 0, -1, 0}};
    ASSERT_EQ(ops_->DrawPrimitiveUP(host_, 8, 1, v, sizeof(LitVertex)), S_OK);
    uint8_t red = static_cast<uint8_t>(std::lround(std::cos(radians) * 255.0f));
    ExpectNear(Centre(), Rgba(red, 0, 0, 255));
  }
}

TEST_F(FfpTest, LinearFogBlendsTowardsTheFogColour) {
  struct PlainVertex {
    float x, y, z;
    uint32_t colour;
  };
  ops_->SetTexture(host_, 0, nullptr);
  ops_->SetRenderState(host_, 22, 1);
  ops_->SetRenderState(host_, 28, 1);
  ops_->SetRenderState(host_, 35, 3);
  ops_->SetRenderState(host_, 34, 0x0000FF00);
  // Render states are 32-bit integers, so a float is handed over as its bit pattern. A plain
  // conversion would turn 10.0 into the integer 10.
  auto bits = [](float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
  };
  ops_->SetVertexShader(host_, 0x042);
  PlainVertex v[4] = {{-1, 1, 0.5f, 0xFFFF0000},
                      {1, 1, 0.5f, 0xFFFF0000},
                      {1, -1, 0.5f, 0xFFFF0000},
                      {-1, -1, 0.5f, 0xFFFF0000}};
  // Every vertex lies within 2 of the eye: fog from 10 to 20 leaves the colour, fog ending at 0
  // replaces it.
  ops_->SetRenderState(host_, 36, bits(10.0f));
  // The fog factor is (end - distance) / (end - start). At distance 2 it is (20 - 2) / 10 = 1.8,
  // which is clamped to 1 and keeps the red.
  ops_->SetRenderState(host_, 37, bits(20.0f));
  ASSERT_EQ(ops_->DrawPrimitiveUP(host_, 8, 1, v, sizeof(PlainVertex)), S_OK);
  ExpectNear(Centre(), Rgba(255, 0, 0));
  ops_->SetRenderState(host_, 36, bits(-10.0f));
  // Now the factor is (0 - distance) / 10, which is never above 0, so the green fog replaces the
  // colour completely.
  ops_->SetRenderState(host_, 37, bits(0.0f));
  ASSERT_EQ(ops_->DrawPrimitiveUP(host_, 8, 1, v, sizeof(PlainVertex)), S_OK);
  ExpectNear(Centre(), Rgba(0, 255, 0));
}

TEST_F(FfpTest, AlphaTestAndTexelKillDiscard) {
  ops_->SetTexture(host_, 0, nullptr);
  ops_->SetRenderState(host_, 15, 1);
  ops_->SetRenderState(host_, 25, 5);  // greater
  // The quad's alpha is 0x80 = 128. Against a reference of 128 the test "greater" fails and the
  // target stays black; against 127 it passes.
  ops_->SetRenderState(host_, 24, 128);
  DrawQuad(0x80FFFFFF);
  EXPECT_EQ(Centre(), Rgba(0, 0, 0));
  ops_->SetRenderState(host_, 24, 127);
  DrawQuad(0x80FFFFFF);
  EXPECT_EQ(Channel(Centre(), 0), 255u);
  // Switched off so that only the texel kill can discard pixels in the second half.
  ops_->SetRenderState(host_, 15, 0);

  // A texture whose texels have alpha 0: with the stage's kill switch nothing is drawn.
  ASSERT_EQ(ops_->Clear(host_, 0, nullptr, 1, 0xFF0000FF, 1.0f, 0), S_OK);
  HostTexture* texture = nullptr;
  ASSERT_EQ(ops_->CreateTexture(host_, 4, 4, 1, 0, 6, &texture), S_OK);
  HostTextureLockedRect locked{};
  ASSERT_EQ(texture->ops->LockRect(texture, 0, &locked, nullptr, 0), S_OK);
  // A row holds 16 bytes of texels, but rows are Pitch bytes apart, which may be more, so each
  // row's address is worked out from the pitch.
  for (int y = 0; y < 4; ++y) std::memset(static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch,
                                          0x40, 16);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) static_cast<uint8_t*>(locked.pBits)[y * locked.Pitch + x * 4 + 3] = 0;
  texture->ops->UnlockRect(texture, 0);
  ops_->SetTexture(host_, 0, texture);
  ops_->SetTextureStageState(host_, 0, 26, 1);
  DrawQuad(0xFFFFFFFF);
  EXPECT_EQ(Centre(), Rgba(0, 0, 255));
  // The same draw with the kill switch off must change the pixel, which shows that the switch and
  // not the texture itself held the colour back.
  ops_->SetTextureStageState(host_, 0, 26, 0);
  DrawQuad(0xFFFFFFFF);
  EXPECT_NE(Centre(), Rgba(0, 0, 255));
  // Unbound before the test gives up its reference, so the stage does not keep a texture that is
  // going away.
  ops_->SetTexture(host_, 0, nullptr);
  texture->ops->Release(texture);
}

TEST_F(FfpTest, GeometryPassesStayOffWithoutAWideLineOrAGeometryCompiler) {
  ID3D11Device* device = d3d8_GetDevice();
  ID3D11DeviceContext* context = d3d8_GetContext();
  HostScaledLinesState lines{};
  // A width of 1 needs no geometry pass. The state stays inactive, and the matching End still has
  // to accept it.
  d3d8_BeginScaledLines(device, context, 1.0f, &lines);
  EXPECT_FALSE(lines.active);
  d3d8_EndScaledLines(&lines);
  HostTriangleDepthState depth{};
  // A width of 0 turns this pass off in the same way.
  d3d8_BeginTriangleDepth(device, context, 0, 480, &depth);
  EXPECT_FALSE(depth.active);
  d3d8_BeginScaledLines(device, context, 3.0f, &lines);
  d3d8_BeginTriangleDepth(device, context, 640, 480, &depth);
  if (d3d8_UnderWine()) {
    // The compatibility compiler has no geometry shaders: both passes take their failure road
    // and the draw goes on without them.
    EXPECT_FALSE(lines.active);
    EXPECT_FALSE(depth.active);
    ID3D11GeometryShader* gs = nullptr;
    context->GSGetShader(&gs, nullptr, nullptr);
    EXPECT_EQ(gs, nullptr);
    if (gs != nullptr) gs->Release();
  } else {
    EXPECT_TRUE(lines.active);
    EXPECT_TRUE(depth.active);
  }
  // The passes end in the reverse order of their start, and afterwards no geometry shader may be
  // left on the context.
  d3d8_EndTriangleDepth(&depth);
  d3d8_EndScaledLines(&lines);
  EXPECT_FALSE(lines.active);
  ID3D11GeometryShader* gs = nullptr;
  context->GSGetShader(&gs, nullptr, nullptr);
  EXPECT_EQ(gs, nullptr);
  if (gs != nullptr) gs->Release();
}

TEST(Matrices, InverseProductAndTheSingularTranspose) {
  // The determinant is 2 x 4 x 1 = 8, so the matrix can be inverted, and its product with the
  // inverse must be the identity up to float rounding.
  D3D8Matrix m{{{2, 0, 0, 0}, {0, 4, 0, 0}, {1, 2, 1, 0}, {3, 5, 7, 1}}};
  D3D8Matrix inverse, product;
  d3d8_MatrixInverse(&inverse, &m);
  d3d8_MatrixMultiply(&product, &m, &inverse);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(product.m[i][j], i == j ? 1.0f : 0.0f, 1e-5f);
  // The second row is twice the first, so no inverse exists. The function then returns the
  // transpose instead of reporting an error.
  D3D8Matrix singular{{{1, 2, 3, 4}, {2, 4, 6, 8}, {0, 1, 0, 1}, {5, 6, 7, 8}}};
  d3d8_MatrixInverse(&inverse, &singular);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(inverse.m[i][j], singular.m[j][i]);
  // Two matrices that do not commute. Here a times b gives 1 x 1 + 2 x 3 = 7 in the first cell,
  // while the other order would give 1.
  D3D8Matrix a{{{1, 2, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  D3D8Matrix b{{{1, 0, 0, 0}, {3, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  d3d8_MatrixMultiply(&product, &a, &b);
  EXPECT_EQ(product.m[0][0], 7.0f);
  EXPECT_EQ(product.m[0][1], 2.0f);
  EXPECT_EQ(product.m[1][0], 3.0f);
}

TEST_F(FfpTest, ConstantsFollowTheRecordedState) {
  ops_->SetRenderState(host_, 28, 1);
  ops_->SetRenderState(host_, 34, 0x00336699);
  ops_->SetRenderState(host_, 15, 1);
  ops_->SetRenderState(host_, 24, 0x1FF);
  ops_->SetRenderState(host_, 25, 6);
  ops_->SetTextureStageState(host_, 2, 26, 1);
  // The block is 176 bytes, which is the 44 words it is copied into.
  uint8_t pixel[176];
  d3d8_FillPixelConstants(pixel);
  uint32_t words[44];
  std::memcpy(words, pixel, sizeof words);
  EXPECT_EQ(words[8], 0xFFu);  // AlphaRef: the low byte
  EXPECT_EQ(words[9], 6u);
  // Three switches were turned on above and three bits are expected, 1 + 2 + 32.
  EXPECT_EQ(words[10], 0x1u | 0x2u | (1u << 5));
  // Each stage takes four words: colour operation, two arguments and alpha operation. Stage 0
  // starts at word 12 and stage 1 at 16.
  EXPECT_EQ(words[12], 4u);   // stage 0 colour operation default
  EXPECT_EQ(words[15], 2u);   // stage 0 alpha operation default
  EXPECT_EQ(words[16], 1u);   // stage 1 off
  EXPECT_EQ(words[13], 2u);   // arguments never set: texture, then current
  EXPECT_EQ(words[14], 1u);
  EXPECT_EQ(words[28], 2u);
  // Once its operation is set, an argument of 0 is the diffuse colour, not "never set".
  ops_->SetTextureStageState(host_, 0, 1, 2);
  ops_->SetTextureStageState(host_, 0, 2, 0);
  ops_->SetTextureStageState(host_, 0, 4, 2);
  ops_->SetTextureStageState(host_, 0, 5, 0);
  // The earlier bytes are a snapshot, so the block must be filled again to pick up the new stage
  // states.
  d3d8_FillPixelConstants(pixel);
  std::memcpy(words, pixel, sizeof words);
  EXPECT_EQ(words[12], 2u);
  EXPECT_EQ(words[13], 0u);
  EXPECT_EQ(words[14], 0u);
  EXPECT_EQ(words[15], 2u);
  EXPECT_EQ(words[28], 0u);
  float fog[4];
  std::memcpy(fog, pixel + 16, 16);
  // 0x33 / 255 is 0.2. The fog alpha is 1 although the top byte of the state is 0.
  EXPECT_FLOAT_EQ(fog[0], 0x33 / 255.0f);
  EXPECT_FLOAT_EQ(fog[3], 1.0f);
  uint8_t transform[240];
  d3d8_FillTransformConstants(0x044, transform);
  uint32_t flags;
  // The flags sit at byte 200, directly after the two floats of the screen size at 192.
  std::memcpy(&flags, transform + 200, 4);
  EXPECT_EQ(flags, 0x3u);
  float screen[2];
  std::memcpy(screen, transform + 192, 8);
  EXPECT_EQ(screen[0], 4.0f);
}

}  // namespace
