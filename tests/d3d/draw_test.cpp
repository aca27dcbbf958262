// Device slots and draws: the primitive table, fan and quad conversion, the upload ring, the
// stage colour operation rule, clears, and draws read back from the back buffer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <vector>

#include "bench/testbench.h"

#include "runtime/d3d/d3d.h"
#include "tests/d3d/draw_fixture.h"

namespace {

using d3dtest::Rgba;
using d3dtest::Vertex;
using ::testing::ElementsAre;

TEST(Primitives, TableOfTypesAndCounts) {
  // The vertex count for n primitives is n, 2n, n+1, 3n and n+2 for types 1 to 5, and 3n and 6n
  // for types 6 and 8 once turned into lists. With a count of 0 the strips still need 1 or 2
  // vertices and are accepted, while the lists come to 0 vertices and are refused.
  struct Case {
    uint32_t type, count;
    bool accepted;
    uint32_t vertices;
    D3D11_PRIMITIVE_TOPOLOGY topology;
  } cases[] = {
      {1, 5, true, 5, D3D11_PRIMITIVE_TOPOLOGY_POINTLIST},
      {2, 5, true, 10, D3D11_PRIMITIVE_TOPOLOGY_LINELIST},
      {3, 5, true, 6, D3D11_PRIMITIVE_TOPOLOGY_LINESTRIP},
      {4, 5, true, 15, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST},
      {5, 5, true, 7, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP},
      {6, 3, true, 9, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST},
      {8, 2, true, 12, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST},
      {3, 0, true, 1, D3D11_PRIMITIVE_TOPOLOGY_LINESTRIP},
      {5, 0, true, 2, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP},
      {4, 0, false, 0, {}},
      {6, 0, false, 0, {}},
      {8, 0, false, 0, {}},
      {0, 3, false, 0, {}},
      {7, 3, false, 0, {}},
      {9, 3, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " count " << c.count);
    HostPrimitive p{};
    ASSERT_EQ(d3d8_MapPrimitive(c.type, c.count, &p), c.accepted);
    // A refused primitive promises nothing about the contents of p, so they are not looked at.
    if (!c.accepted) continue;
    EXPECT_EQ(p.vertexCount, c.vertices);
    EXPECT_EQ(p.topology, c.topology);
    // D3D11 has no fan or quad topology here, so types 6 and 8 alone are rewritten as triangle
    // lists before the draw.
    EXPECT_EQ(p.converted, c.type == 6 || c.type == 8);
  }
}

TEST(Primitives, FanAndQuadConversionOrder) {
  // Each one-byte vertex holds its own index, so with a stride of 1 the converted bytes spell out
  // the order in which vertices were copied.
  uint8_t v[8];
  for (uint8_t i = 0; i < 8; ++i) v[i] = i;
  // The caller provides the room: three triangles of three vertices. Fan triangle i takes vertices
  // 0, i+1 and i+2.
  uint8_t fan[9];
  d3d8_ConvertToList(6, 3, v, 1, fan);
  EXPECT_THAT(fan, ElementsAre(0, 1, 2, 0, 2, 3, 0, 3, 4));
  // Six vertices for each quad. Quad q starts at vertex 4q and is split along the diagonal from
  // its first to its third corner, so the second one gives 4, 5, 6 and 4, 6, 7.
  uint8_t quads[12];
  d3d8_ConvertToList(8, 2, v, 1, quads);
  EXPECT_THAT(quads, ElementsAre(0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7));
}

TEST(UploadRing, PlacementWrapsAndStaysAligned) {
  HostRingPlacement p{};
  // The ring holds 0x400000 bytes. A request of exactly that size fits at offset 0 and leaves the
  // next offset at the very end.
  ASSERT_TRUE(d3d8_PlaceInRing(0, 0x400000, &p));
  EXPECT_EQ(p.offset, 0u);
  EXPECT_FALSE(p.discard);
  EXPECT_EQ(p.nextOffset, 0x400000u);
  // From offset 16 the same request would run past the end, so it is placed at 0 and the old
  // contents are discarded.
  ASSERT_TRUE(d3d8_PlaceInRing(16, 0x400000, &p));
  EXPECT_EQ(p.offset, 0u);
  EXPECT_TRUE(p.discard);
  // One byte more than the whole ring can never be placed, not even by wrapping, so the call
  // reports failure.
  EXPECT_FALSE(d3d8_PlaceInRing(0, 0x400001, &p));
  // 32 + 60 = 92, and the next offset is rounded up to 96 so that the following upload starts
  // aligned.
  ASSERT_TRUE(d3d8_PlaceInRing(32, 60, &p));
  EXPECT_EQ(p.offset, 32u);
  EXPECT_EQ(p.nextOffset, 96u);
  // 0x3FFFF0 + 16 is exactly 0x400000. Ending at the limit is still a fit and needs no discard.
  ASSERT_TRUE(d3d8_PlaceInRing(0x3FFFF0, 16, &p));
  EXPECT_FALSE(p.discard);
  // One byte more crosses the end. The upload moves to the start, and its 17 bytes round up to a
  // next offset of 32.
  ASSERT_TRUE(d3d8_PlaceInRing(0x3FFFF0, 17, &p));
  EXPECT_TRUE(p.discard);
  EXPECT_EQ(p.nextOffset, 32u);
}

using DrawTest = d3dtest::DrawFixture;

TEST_F(DrawTest, FiveVertexFanDrawsItsThreeTriangles) {
  const uint32_t red = Rgba(255, 0, 0);
  // Centre and four corners clockwise from the top left: the fan covers three quarters-ish of
  // the square; the triangle (V0, V4, V1) that would close it stays black.
  Vertex fan[5] = {At(32, 32, red), At(4, 4, red), At(60, 4, red), At(60, 60, red), At(4, 60, red)};
  ASSERT_EQ(ops_->DrawPrimitiveUP(host_, 6, 3, fan, d3dtest::kStride), S_OK);
  std::vector<uint32_t> pixels = device_.ReadColour();
  // Stops the test before the lookups below if the read-back did not return a full 64 x 64 image,
  // as Pixel does not check its index.
  ASSERT_EQ(pixels.size(), 64u * 64u);
  EXPECT_EQ(Pixel(pixels, 32, 10), red);          // (V0, V1, V2): top
  EXPECT_EQ(Pixel(pixels, 54, 32), red);          // (V0, V2, V3): right
  EXPECT_EQ(Pixel(pixels, 32, 54), red);          // (V0, V3, V4): bottom
  EXPECT_EQ(Pixel(pixels, 10, 32), 0xFF000000u);  // left: not part of the fan
  EXPECT_EQ(Pixel(pixels, 1, 1), 0xFF000000u);
}

TEST_F(DrawTest, TwoQuadsDrawOnTheirOwnPixels) {
  const uint32_t green = Rgba(0, 255, 0), blue = Rgba(0, 0, 255);
  // The second quad begins at vertex 4 and has its own colour, so a conversion that mixed the two
  // quads' vertices would show as wrong colours or stray pixels.
  Vertex quads[8] = {At(4, 4, green),  At(28, 4, green), At(28, 28, green), At(4, 28, green),
                     At(36, 36, blue), At(60, 36, blue), At(60, 60, blue),  At(36, 60, blue)};
  ASSERT_EQ(ops_->DrawPrimitiveUP(host_, 8, 2, quads, d3dtest::kStride), S_OK);
  std::vector<uint32_t> pixels = device_.ReadColour();
  // One pixel near each corner. (26, 6) lies in the first triangle of the quad and (6, 26) in the
  // second, so a missing half is noticed.
  for (uint32_t p :
       {Pixel(pixels, 6, 6), Pixel(pixels, 26, 26), Pixel(pixels, 26, 6), Pixel(pixels, 6, 26)})
    EXPECT_EQ(p, green);
  for (uint32_t p :
       {Pixel(pixels, 38, 38), Pixel(pixels, 58, 58), Pixel(pixels, 58, 38), Pixel(pixels, 38, 58)})
    EXPECT_EQ(p, blue);
  // The gap between the quads, which end at 28 and start at 36, must keep the clear colour.
  EXPECT_EQ(Pixel(pixels, 32, 32), 0xFF000000u);
  EXPECT_EQ(Pixel(pixels, 50, 10), 0xFF000000u);
}

TEST_F(DrawTest, DrawsAcrossTheRingsEndKeepTheirVertices) {
  // Each draw is 1.25 MiB: one real triangle at its own place, then degenerate padding; the
  // fourth draw wraps the ring and discards.
  const uint32_t count = (1310720 / d3dtest::kStride) / 3;
  // A vertex takes 20 bytes, so count is 21845 and a draw uploads 65535 vertices, or 1310700
  // bytes. Three such draws fit in the 4 MiB ring and a fourth does not.
  std::vector<Vertex> vertices(count * 3);
  for (int i = 0; i < 5; ++i) {
    // The red channel steps through 40, 80, 120, 160 and 200, so a triangle drawn with another
    // draw's vertices can be told apart.
    const uint32_t colour = Rgba(static_cast<uint8_t>(40 * (i + 1)), 0, 255);
    // The left edges are 4, 16, 28, 40 and 52. Each triangle is 10 wide, so neighbours stay 2
    // pixels apart and the last still fits in 64.
    const float x = 4.0f + 12.0f * static_cast<float>(i);
    // The array is reused for every draw. The padding vertices all share one point, so their
    // triangles have no area and cover no pixel.
    for (Vertex& v : vertices) v = At(0, 0, 0);
    vertices[0] = At(x, 4, colour);
    vertices[1] = At(x + 10, 4, colour);
    vertices[2] = At(x, 14, colour);
    ASSERT_EQ(ops_->DrawPrimitiveUP(host_, 4, count, vertices.data(), d3dtest::kStride), S_OK);
  }
  // Read back only after all five draws, so vertices lost when the ring wrapped would show up in
  // the earlier triangles.
  std::vector<uint32_t> pixels = device_.ReadColour();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Pixel(pixels, 6 + 12 * i, 6), Rgba(static_cast<uint8_t>(40 * (i + 1)), 0, 255)) << i;
}

TEST_F(DrawTest, RejectsBadDrawsAndFansWithoutRoomReadNothingPastTheVertices) {
  Vertex v[3] = {At(4, 4, 0), At(20, 4, 0), At(4, 20, 0)};
  // Each call breaks one rule: unknown type 7, unknown type 0, no primitives, no vertices, and a
  // stride of 0.
  EXPECT_EQ(ops_->DrawPrimitiveUP(host_, 7, 1, v, d3dtest::kStride), kD3dInvalidArgument);
  EXPECT_EQ(ops_->DrawPrimitiveUP(host_, 0, 1, v, d3dtest::kStride), kD3dInvalidArgument);
  EXPECT_EQ(ops_->DrawPrimitiveUP(host_, 4, 0, v, d3dtest::kStride), kD3dInvalidArgument);
  EXPECT_EQ(ops_->DrawPrimitiveUP(host_, 4, 1, nullptr, d3dtest::kStride), kD3dInvalidArgument);
  EXPECT_EQ(ops_->DrawPrimitiveUP(host_, 4, 1, v, 0), kD3dInvalidArgument);
  // 0x400001 bytes never fit.
  std::vector<uint8_t> big(0x400001 + 2);
  // Points with a stride of 1 make the primitive count equal to the byte count, which lands
  // exactly one byte over the ring's size.
  EXPECT_EQ(ops_->DrawPrimitiveUP(host_, 1, 0x400001, big.data(), 1), kD3dOutOfMemory);
  // A fan whose list form has no room fails before it reads: its three vertices sit right
  // before an inaccessible page.
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  auto* pages = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, 2 * info.dwPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(pages, nullptr);
  DWORD old;
  // VirtualProtect fails without a place to store the old protection, so old is passed although it
  // is not read afterwards.
  VirtualProtect(pages + info.dwPageSize, info.dwPageSize, PAGE_NOACCESS, &old);
  // The three vertices end exactly at the page boundary, so reading a fourth one would fault at
  // once.
  uint8_t* tail = pages + info.dwPageSize - 3 * d3dtest::kStride;
  std::memcpy(tail, v, sizeof v);
  // As a list this fan needs 0x100000 x 3 x 20 = 62914560 bytes, and the quads below twice that.
  // The size has to be refused before conversion starts, since only three vertices can be read.
  EXPECT_EQ(ops_->DrawPrimitiveUP(host_, 6, 0x100000, tail, d3dtest::kStride), kD3dOutOfMemory);
  EXPECT_EQ(ops_->DrawPrimitiveUP(host_, 8, 0x100000, tail, d3dtest::kStride), kD3dOutOfMemory);
  // MEM_RELEASE requires a size of 0 and frees both pages in one call.
  VirtualFree(pages, 0, MEM_RELEASE);
}

TEST_F(DrawTest, VertexAndIndexBufferDraws) {
  const uint32_t yellow = Rgba(255, 255, 0), cyan = Rgba(0, 255, 255);
  HostVertexBuffer* vb = nullptr;
  ASSERT_EQ(ops_->CreateVertexBuffer(host_, 6 * d3dtest::kStride, 0, 0, &vb), S_OK);
  uint8_t* bytes = nullptr;
  ASSERT_EQ(vb->ops->Lock(vb, 0, 0, &bytes, 0), S_OK);
  Vertex v[6] = {At(4, 4, yellow), At(28, 4, yellow), At(4, 28, yellow),
                 At(36, 36, cyan), At(60, 36, cyan),  At(36, 60, cyan)};
  std::memcpy(bytes, v, sizeof v);
  ASSERT_EQ(vb->ops->Unlock(vb), S_OK);
  ASSERT_EQ(ops_->SetStreamSource(host_, 0, vb, d3dtest::kStride), S_OK);
  // Draws vertices 0 to 2, the yellow triangle. The cyan one is left for the indexed draw.
  ASSERT_EQ(ops_->DrawPrimitive(host_, 4, 0, 1), S_OK);
  HostIndexBuffer* ib = nullptr;
  ASSERT_EQ(ops_->CreateIndexBuffer(host_, 6, 0, 101, &ib), S_OK);
  ASSERT_EQ(ib->ops->Lock(ib, 0, 0, &bytes, 0), S_OK);
  // Six bytes are three 16-bit indices, the width that goes with format 101 here; the wide array
  // further down goes with 102.
  const uint16_t indices[3] = {0, 1, 2};
  std::memcpy(bytes, indices, sizeof indices);
  ASSERT_EQ(ib->ops->Unlock(ib), S_OK);
  // The base of 3 is added to each index, so 0, 1, 2 fetch vertices 3, 4, 5. Without it the yellow
  // triangle would be drawn again and cyan would be missing.
  ASSERT_EQ(ops_->SetIndices(host_, ib, 3), S_OK);
  ASSERT_EQ(ops_->DrawIndexedPrimitive(host_, 4, 0, 3, 0, 1), S_OK);
  std::vector<uint32_t> pixels = device_.ReadColour();
  EXPECT_EQ(Pixel(pixels, 8, 8), yellow);
  EXPECT_EQ(Pixel(pixels, 40, 40), cyan);
  // Still black at this point, which is what makes the white pixel after the user-pointer draw
  // meaningful.
  EXPECT_EQ(Pixel(pixels, 40, 8), 0xFF000000u);

  // The user-pointer indexed draw, then the recorded buffers are bound again.
  const uint32_t white = Rgba(255, 255, 255);
  Vertex up[3] = {At(36, 4, white), At(60, 4, white), At(36, 28, white)};
  const uint32_t wide[3] = {0, 1, 2};
  ASSERT_EQ(ops_->DrawIndexedPrimitiveUP(host_, 4, 0, 3, 1, wide, 102, up, d3dtest::kStride), S_OK);
  EXPECT_EQ(ops_->DrawIndexedPrimitiveUP(host_, 4, 0, 3, 1, nullptr, 102, up, d3dtest::kStride),
            kD3dInvalidArgument);
  pixels = device_.ReadColour();
  EXPECT_EQ(Pixel(pixels, 40, 8), white);
  ID3D11Buffer* bound = nullptr;
  UINT stride = 0, offset = 0;
  // The user-pointer draw feeds the device from other memory, so the recorded stream has to be put
  // back afterwards. The getter adds a reference to the buffer it returns, hence the Release
  // below.
  d3d8_GetContext()->IAGetVertexBuffers(0, 1, &bound, &stride, &offset);
  EXPECT_EQ(bound, vb->buffer);
  EXPECT_EQ(stride, d3dtest::kStride);
  if (bound != nullptr) bound->Release();
  // Both buffers are unbound before their last references are given up, so the device is not left
  // pointing at them.
  ops_->SetStreamSource(host_, 0, nullptr, 0);
  ops_->SetIndices(host_, nullptr, 0);
  EXPECT_EQ(vb->ops->Release(vb), 0u);
  EXPECT_EQ(ib->ops->Release(ib), 0u);
}

TEST_F(DrawTest, ClearWithFlags6ClearsDepthAndStencilButNotColour) {
  ASSERT_EQ(ops_->Clear(host_, 0, nullptr, 1, 0xFFFF0000, 1.0f, 0), S_OK);
  // Flags 6 leave out the colour bit. The rectangle pointer is the bare number 16, so the call
  // must succeed without reading through it. Only the low byte of the stencil value is kept: 0x1A7
  // becomes 0xA7.
  ASSERT_EQ(ops_->Clear(host_, 1, reinterpret_cast<const void*>(16), 6, 0xFF00FF00, 0.25f, 0x1A7),
            S_OK);
  std::vector<uint32_t> pixels = device_.ReadColour();
  EXPECT_EQ(Pixel(pixels, 0, 0), Rgba(255, 0, 0));
  EXPECT_EQ(Pixel(pixels, 63, 63), Rgba(255, 0, 0));
  std::vector<uint8_t> stencil;
  std::vector<uint32_t> depth = device_.ReadDepth(&stencil);
  ASSERT_EQ(depth.size(), 64u * 64u);
  // Depth is read back as a 24-bit number, so 0.25 is about 4194304. The margin of 2 allows for
  // rounding.
  EXPECT_NEAR(static_cast<double>(depth[0]), 0.25 * 0xFFFFFF, 2.0);
  EXPECT_EQ(stencil[64 * 64 - 1], 0xA7);
}

TEST_F(DrawTest, SetTextureFollowsTheColourOperationRule) {
  HostTexture* texture = nullptr;
  ASSERT_EQ(ops_->CreateTexture(host_, 4, 4, 1, 0, 6, &texture), S_OK);
  uint32_t op = 0;
  // With operation 1 on the stage, binding a texture switches it to 4, and unbinding switches it
  // back to 1. An operation the program chose itself, such as the 2 on stage 1, is left as it is.
  ops_->SetTextureStageState(host_, 0, 1, 1);
  ASSERT_EQ(ops_->SetTexture(host_, 0, texture), S_OK);
  ops_->GetTextureStageState(host_, 0, 1, &op);
  EXPECT_EQ(op, 4u);
  ID3D11ShaderResourceView* view = nullptr;
  // The getter adds a reference to the view, which the Release below gives back.
  d3d8_GetContext()->PSGetShaderResources(0, 1, &view);
  EXPECT_EQ(view, texture->view);
  if (view != nullptr) view->Release();
  ASSERT_EQ(ops_->SetTexture(host_, 0, nullptr), S_OK);
  ops_->GetTextureStageState(host_, 0, 1, &op);
  EXPECT_EQ(op, 1u);
  ops_->SetTextureStageState(host_, 1, 1, 2);
  ASSERT_EQ(ops_->SetTexture(host_, 1, texture), S_OK);
  ops_->GetTextureStageState(host_, 1, 1, &op);
  EXPECT_EQ(op, 2u);
  // Stage 4 is outside the accepted range, and the call reports it rather than ignoring it.
  EXPECT_EQ(ops_->SetTexture(host_, 4, texture), kD3dInvalidArgument);
  ops_->SetTexture(host_, 1, nullptr);
  EXPECT_EQ(texture->ops->Release(texture), 0u);
}

TEST_F(DrawTest, StateSlotsStoreOnlyInRange) {
  uint32_t value = 0;
  // State 300 lies past the table of 256. The call still reports success but stores nothing.
  EXPECT_EQ(ops_->SetRenderState(host_, 300, 5), S_OK);
  EXPECT_EQ(ops_->SetRenderState(host_, 27, 1), S_OK);
  ops_->GetRenderState(host_, 27, &value);
  EXPECT_EQ(value, 1u);
  // A marker value: reading state 300 must leave the caller's variable alone, so 77 has to
  // survive.
  value = 77;
  ops_->GetRenderState(host_, 300, &value);
  EXPECT_EQ(value, 77u);
  D3D8Matrix m{};
  m.m[3][0] = 5.0f;
  ops_->SetTransform(host_, 17, &m);
  ops_->SetTransform(host_, 512, &m);
  EXPECT_EQ(d3d8_GetTransformMatrix(17)->m[3][0], 5.0f);
  D3D8Light light{};
  light.Range = 9.0f;
  ops_->SetLight(host_, 7, &light);
  // Lights 0 to 7 exist. Index 8 is dropped without an error, so its record reads as null and its
  // enable flag as 0.
  ops_->SetLight(host_, 8, &light);
  ops_->LightEnable(host_, 7, 1);
  EXPECT_EQ(d3d8_GetLightRecord(7)->Range, 9.0f);
  EXPECT_EQ(d3d8_GetLightRecord(8), nullptr);
  EXPECT_EQ(d3d8_GetLightEnable(7), 1);
  EXPECT_EQ(d3d8_GetLightEnable(8), 0);
  uint16_t ramp[3][256];
  uint16_t back[3][256];
  // A known pattern in the buffer shows that GetGammaRamp writes nothing while no ramp has been
  // set.
  std::memset(back, 0xAB, sizeof back);
  ops_->GetGammaRamp(host_, &back[0][0]);
  EXPECT_EQ(back[0][0], 0xABABu);  // nothing set yet
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i) ramp[c][i] = static_cast<uint16_t>(i * 257 + c);
  ops_->SetGammaRamp(host_, 0, &ramp[0][0]);
  ops_->GetGammaRamp(host_, &back[0][0]);
  EXPECT_EQ(std::memcmp(ramp, back, sizeof ramp), 0);
  // All six values differ, so two swapped fields would be caught in the host viewport. The null
  // viewport set next must leave these values in place.
  const D3D8Viewport viewport{1, 2, 30, 40, 0.25f, 0.75f};
  ops_->SetViewport(host_, &viewport);
  ops_->SetViewport(host_, nullptr);
  D3D11_VIEWPORT host{};
  UINT count = 1;
  d3d8_GetContext()->RSGetViewports(&count, &host);
  EXPECT_EQ(host.TopLeftX, 1.0f);
  EXPECT_EQ(host.TopLeftY, 2.0f);
  EXPECT_EQ(host.Width, 30.0f);
  EXPECT_EQ(host.Height, 40.0f);
  EXPECT_EQ(host.MinDepth, 0.25f);
  EXPECT_EQ(host.MaxDepth, 0.75f);
  ops_->BeginScene(host_);
  EXPECT_EQ(d3d8_State().inScene, 1);
  ops_->EndScene(host_);
  EXPECT_EQ(d3d8_State().inScene, 0);
}

TEST_F(DrawTest, UnusedSlotsKeepTheirPlaces) {
  using Slot = HRESULT (*)(HostD3DDevice*);
  // Views the table as a plain array of function pointers, so a slot number is a member's
  // position. Adding or removing a member shifts the ones after it and breaks these lists.
  const Slot* slots = reinterpret_cast<const Slot*>(ops_);
  for (uint32_t slot : {3u, 9u, 20u, 22u, 24u, 32u, 33u, 35u, 36u, 53u, 54u})
    EXPECT_EQ(slots[slot](host_), kD3dNotImplemented) << slot;
  for (uint32_t slot : {4u, 5u, 6u, 7u, 34u, 49u, 52u}) EXPECT_EQ(slots[slot](host_), S_OK) << slot;
  void* out = nullptr;
  EXPECT_EQ(ops_->QueryInterface(host_, nullptr, &out), kD3dNoInterface);
}

}  // namespace

namespace {

// True when a whole line of the captured output matches the pattern.
bool HasLine(const std::string& output, const char* pattern) {
  // The pattern must start at the beginning of the output or after a newline, and must be followed
  // by a newline with an optional carriage return. It is a regular expression, so literal brackets
  // have to be escaped.
  return std::regex_search(output, std::regex(std::string("(^|\n)") + pattern + "\r?\n"));
}

KV_CHILD_CASE(D3dTraceLines) {
  d3dtest::Device device;
  if (device.Result() != S_OK || !device.BindPassThrough()) return 2;
  const HostD3DDeviceOps& ops = device.Ops();
  HostD3DDevice* host = device.Host();
  // The statistics line counts these calls, so adding or removing one here changes the numbers the
  // parent expects. The vertices are all zero because only the count matters.
  ops.BeginScene(host);
  ops.Clear(host, 0, nullptr, 1, 0, 1.0f, 0);
  Vertex v[3] = {};
  ops.DrawPrimitiveUP(host, 4, 1, v, d3dtest::kStride);
  ops.DrawPrimitiveUP(host, 4, 1, v, d3dtest::kStride);
  ops.SetRenderState(host, 1, 1);
  ops.EndScene(host);
  ops.Present(host, nullptr, nullptr, nullptr, nullptr);
  uint16_t ramp[3][256];
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i) ramp[c][i] = static_cast<uint16_t>(i * 256 + c);
  ops.SetGammaRamp(host, 1, &ramp[0][0]);
  d3d8_TraceHostBlend(nullptr);
  std::fflush(stderr);
  return 0;
}

TEST(TraceLines, StatisticsGammaAndHostBlend) {
  kvtest::ChildResult r = kvtest::RunChild("D3dTraceLines", {{"KESTRION_TRACE_GAMMA", "1"}});
  ASSERT_EQ(r.exitCode, 0u) << r.standardError;
  // The first present reports: no report has been made yet.
  EXPECT_TRUE(HasLine(
      r.standardError,
      R"(  \[D3D\] [0-9.]+s: 1 present \([0-9.]+ fps\), 1 begin, 1 end, 1 clear, 2 draw, 0 xform, 1 rs, 0 tex)"))
      << r.standardError;
  // The usual 32-bit FNV-1a start value and prime. Each entry is hashed low byte first and then
  // high byte, so the result depends on the order of the channels too.
  uint32_t fnv = 0x811C9DC5u;
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i) {
      const uint16_t value = static_cast<uint16_t>(i * 256 + c);
      fnv = (fnv ^ (value & 0xFF)) * 16777619u;
      fnv = (fnv ^ (value >> 8)) * 16777619u;
    }
  char expected[160];
  // The red samples are entries 0, 16, 32, 64, 96, 128, 160, 192, 224 and 255, each times 256.
  // Green adds 1 to every entry, so it starts with 1 and 4097.
  std::snprintf(expected, sizeof expected,
                "D3D8: gamma[0] flags=00000001 fnv=%08X r={0,4096,8192,16384,24576,32768,40960,"
                "49152,57344,65280} g={1,4097,",
                fnv);
  EXPECT_THAT(r.standardError, testing::HasSubstr(expected));
  EXPECT_TRUE(HasLine(
      r.standardError,
      R"(\[D3D8-HOST-BLEND\] draw rs=0/2/1/0 bound=[0-9A-Fa-fx]+ desc=0/2/1 op=1 mask=0F sample=FFFFFFFF)"))
      << r.standardError;
}

}  // namespace

namespace {

KV_CHILD_CASE(D3dDrawPerf) {
  d3dtest::Device device;
  if (device.Result() != S_OK || !device.BindPassThrough()) return 2;
  Vertex v[3] = {};
  for (int i = 0; i < 2; ++i) {
    // The wait carries the second draw past the one-second mark, so that draw triggers a report
    // covering both.
    if (i == 1) Sleep(1100);
    device.Ops().DrawPrimitiveUP(device.Host(), 4, 1, v, d3dtest::kStride);
  }
  std::fflush(stderr);
  return 0;
}

TEST(TraceLines, DrawTimingSumsOverASecond) {
  kvtest::ChildResult r = kvtest::RunChild("D3dDrawPerf", {{"KESTRION_TRACE_D3D_DRAW_PERF", "1"}});
  ASSERT_EQ(r.exitCode, 0u) << r.standardError;
  // Two draws of three 20-byte vertices give 120 bytes. The interval pattern accepts 1000 to 1999
  // ms, which leaves room for a sleep that overruns its 1100 ms.
  EXPECT_TRUE(HasLine(
      r.standardError,
      R"(\[D3D-DRAW-PERF\] calls=2 bytes=120 upload_ms=[0-9.]+ vertex_ms=[0-9.]+ pixel_ms=[0-9.]+ state_ms=[0-9.]+ issue_ms=[0-9.]+ total_ms=[0-9.]+ interval_ms=1[0-9]{3})"))
      << r.standardError;
  // The same child without the switch must stay silent.
  kvtest::ChildResult off = kvtest::RunChild("D3dDrawPerf");
  EXPECT_THAT(off.standardError, testing::Not(testing::HasSubstr("D3D-DRAW-PERF")));
}

}  // namespace
