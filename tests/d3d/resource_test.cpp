// Host buffers and textures: the format table and level geometry, lock rules, unswizzling, and
// uploads read back from the device (swizzled, linear, BC1 levels and a cube face).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bench/testbench.h"
#include "runtime/d3d/d3d.h"
#include "tests/d3d/d3d_harness.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks how guest texture formats and level sizes map to host ones, and how buffers and textures
// are locked and filled. The format, geometry and unswizzle tests call plain functions and need no
// device; the ResourceTest cases create resources on a real one. There, data goes into a locked
// level or straight into a cube face, is uploaded on unlock or by the update call, and is read
// back from the device texture for comparison. Sizes, pitches and texel orders are written out as
// literals or computed by a separate reference, so the code under test is not compared with
// itself.
TEST(TextureFormats, TableBitsAndStorage) {
  // One row for a guest format number. The bits are per texel for block formats too: an 8-byte BC1
  // block covers 16 texels, which gives 4.
  struct Case {
    uint32_t format;
    DXGI_FORMAT dxgi;
    uint32_t bits;
    HostTextureStorage storage;
  } cases[] = {
      {0, DXGI_FORMAT_R8_UNORM, 8, HostTextureStorage::kSwizzled},
      {1, DXGI_FORMAT_R8G8_UNORM, 16, HostTextureStorage::kSwizzled},
      {3, DXGI_FORMAT_B5G5R5A1_UNORM, 16, HostTextureStorage::kSwizzled},
      {4, DXGI_FORMAT_B4G4R4A4_UNORM, 16, HostTextureStorage::kSwizzled},
      {5, DXGI_FORMAT_B5G6R5_UNORM, 16, HostTextureStorage::kSwizzled},
      {6, DXGI_FORMAT_B8G8R8A8_UNORM, 32, HostTextureStorage::kSwizzled},
      {7, DXGI_FORMAT_B8G8R8X8_UNORM, 32, HostTextureStorage::kSwizzled},
      {11, DXGI_FORMAT_R8_UNORM, 8, HostTextureStorage::kSwizzled},
      {12, DXGI_FORMAT_BC1_UNORM, 4, HostTextureStorage::kBlock},
      {14, DXGI_FORMAT_BC2_UNORM, 8, HostTextureStorage::kBlock},
      {15, DXGI_FORMAT_BC3_UNORM, 8, HostTextureStorage::kBlock},
      {16, DXGI_FORMAT_B5G5R5A1_UNORM, 16, HostTextureStorage::kLinear},
      {17, DXGI_FORMAT_B5G6R5_UNORM, 16, HostTextureStorage::kLinear},
      {18, DXGI_FORMAT_B8G8R8A8_UNORM, 32, HostTextureStorage::kLinear},
      {19, DXGI_FORMAT_A8_UNORM, 8, HostTextureStorage::kSwizzled},
      {29, DXGI_FORMAT_B4G4R4A4_UNORM, 16, HostTextureStorage::kLinear},
      {30, DXGI_FORMAT_B8G8R8X8_UNORM, 32, HostTextureStorage::kLinear},
      {42, DXGI_FORMAT_D24_UNORM_S8_UINT, 32, HostTextureStorage::kLinear},
      {44, DXGI_FORMAT_D16_UNORM, 16, HostTextureStorage::kLinear},
      {101, DXGI_FORMAT_R16_UINT, 16, HostTextureStorage::kLinear},
      {102, DXGI_FORMAT_R32_UINT, 32, HostTextureStorage::kLinear},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    DXGI_FORMAT dxgi{};
    EXPECT_TRUE(d3d8_MapTextureFormat(c.format, &dxgi));
    EXPECT_EQ(dxgi, c.dxgi);
    EXPECT_EQ(d3d8_FormatBitsPerPixel(c.format), c.bits);
    EXPECT_EQ(d3d8_TextureStorage(c.format), c.storage);
  }
  DXGI_FORMAT dxgi{};
  // An unknown format returns false but still fills in a usable fallback, and the 32 bits reported
  // for it match that fallback.
  EXPECT_FALSE(d3d8_MapTextureFormat(9, &dxgi));
  EXPECT_EQ(dxgi, DXGI_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(d3d8_FormatBitsPerPixel(9), 32u);
}

TEST(TextureFormats, LevelGeometry) {
  // Blocks are rounded up: 30 texels need 8 blocks of 4, so a BC1 row is 8 * 8 = 64 bytes and
  // there are 8 block rows.
  HostLevelGeometry g = d3d8_LevelGeometry(12, 30, 30, 0);
  EXPECT_EQ(g.pitch, 64u);
  EXPECT_EQ(g.rows, 8u);
  // Level 2 of 8 x 8 is 2 x 2, which still takes one whole 16-byte block.
  g = d3d8_LevelGeometry(15, 8, 8, 2);
  EXPECT_EQ(g.pitch, 16u);
  EXPECT_EQ(g.rows, 1u);
  // Level 1 is 8 x 2, so a row is 8 * 2 = 16 bytes.
  g = d3d8_LevelGeometry(1, 16, 4, 1);  // R8G8: two bytes a texel
  EXPECT_EQ(g.pitch, 16u);
  EXPECT_EQ(g.rows, 2u);
  // 64 >> 7 would be 0; a side does not go below 1. The pitch is 2 texels of 4 bytes.
  g = d3d8_LevelGeometry(6, 256, 64, 7);
  EXPECT_EQ(g.width, 2u);
  EXPECT_EQ(g.height, 1u);
  EXPECT_EQ(g.pitch, 8u);
}

TEST(Unswizzle, FourByTwoAndUnits) {
  uint8_t swizzled[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  uint8_t linear[8];
  // In a 4 x 2 level the index bits are, from the lowest, x bit 0, y bit 0, x bit 1. Texel (2, 0)
  // thus comes from index 4 and (0, 1) from index 2.
  d3d8_Unswizzle(swizzled, linear, 4, 2, 1);
  EXPECT_THAT(linear, ElementsAre(0, 1, 4, 5, 2, 3, 6, 7));
  uint16_t wide[8], out[8];
  // Both bytes of unit i hold i, so a copy that split a two-byte unit would show up.
  for (uint16_t i = 0; i < 8; ++i) wide[i] = static_cast<uint16_t>(0x100 * i + i);
  d3d8_Unswizzle(reinterpret_cast<uint8_t*>(wide), reinterpret_cast<uint8_t*>(out), 4, 2, 2);
  EXPECT_EQ(out[4], wide[2]);
  EXPECT_EQ(out[7], wide[7]);
  // 3 x 3 reaches swizzled indices past its nine texels: those read as zero, nothing outside
  // the level is read.
  std::vector<uint8_t> nine(9, 0xEE);
  uint8_t nineOut[9];
  // Texel (2, 2) has swizzled index 12, past the last valid index 8, so it comes out as 0 and not
  // 0xEE.
  d3d8_Unswizzle(nine.data(), nineOut, 3, 3, 1);
  EXPECT_EQ(nineOut[0], 0xEE);
  EXPECT_EQ(nineOut[8], 0);
}

// The swizzled index of (x, y) by the rule itself: bit positions from the lowest go to x and y
// in turn while each still has bits, and x's and y's bits are deposited into them.
uint32_t ReferenceIndex(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  uint32_t index = 0, bit = 0;
  // A side takes part while g is below it, so the longer side gets the remaining high bits. For
  // (5, 1) in 8 x 2: x bit 0 sets 1, y bit 0 sets 2, x bit 1 is clear, x bit 2 sets 8, and the
  // index is 11.
  for (uint32_t g = 1, xi = 0, yi = 0; g < w || g < h; g <<= 1) {
    if (g < w) index |= ((x >> xi++) & 1u) << bit++;
    if (g < h) index |= ((y >> yi++) & 1u) << bit++;
  }
  return index;
}

TEST(Unswizzle, MatchesTheRuleForEveryShapeAndUnit) {
  // Powers of two, square, wide, tall and one texel thin, so that either axis gets to run out of
  // bits first.
  const uint32_t shapes[][2] = {{1, 1},  {1, 8},  {8, 1},   {2, 2},   {4, 2},
                                {2, 16}, {32, 4}, {64, 64}, {128, 2}, {16, 256}};
  for (const auto& shape : shapes) {
    const uint32_t w = shape[0], h = shape[1];
    for (uint32_t unit : {1u, 2u, 4u}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " unit " << unit);
      std::vector<uint8_t> swizzled(static_cast<size_t>(w) * h * unit), linear(swizzled.size());
      // The i / 251 term keeps the pattern from repeating after 256 bytes: byte 0 is 0 but byte
      // 256 is 1. A texel fetched from 256 bytes away is therefore noticed.
      for (size_t i = 0; i < swizzled.size(); ++i)
        swizzled[i] = static_cast<uint8_t>(i * 7 + i / 251);
      d3d8_Unswizzle(swizzled.data(), linear.data(), w, h, unit);
      // Mismatches are counted so that a broken shape gives one failure, not one per texel.
      size_t wrong = 0;
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
          wrong += std::memcmp(&linear[(static_cast<size_t>(y) * w + x) * unit],
                               &swizzled[static_cast<size_t>(ReferenceIndex(x, y, w, h)) * unit],
                               unit) != 0;
      EXPECT_EQ(wrong, 0u);
    }
  }
}

// Gives a test its own device. A fatal failure in SetUp makes GoogleTest skip the body, so the
// tests use device_ without checking it again.
class ResourceTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(device_.Result(), S_OK); }
  d3dtest::Device device_;
};

TEST_F(ResourceTest, LevelsAndUnknownFormat) {
  HostTexture* t = nullptr;
  // A level count of 0 yields a single level here, even though 256 x 64 has room for more.
  ASSERT_EQ(d3d8_CreateTexture(256, 64, 0, 0, 6, &t), S_OK);
  EXPECT_EQ(t->ops->GetLevelCount(t), 1u);
  EXPECT_EQ(t->ops->GetType(t), 5u);
  t->ops->Release(t);
  // A request for 20 levels is cut to 16, so 15 is the last valid level. Its sides are held at 1 x
  // 1.
  ASSERT_EQ(d3d8_CreateTexture(256, 64, 20, 0, 6, &t), S_OK);
  EXPECT_EQ(t->ops->GetLevelCount(t), 16u);
  HostSurfaceDesc desc{};
  ASSERT_EQ(t->ops->GetLevelDesc(t, 15, &desc), S_OK);
  EXPECT_EQ(desc.Width, 1u);
  EXPECT_EQ(desc.Height, 1u);
  // The description reports the guest format number, not the DXGI format it was mapped to.
  EXPECT_EQ(desc.Format, 6u);
  EXPECT_EQ(t->ops->GetLevelDesc(t, 16, &desc), kD3dInvalidArgument);
  EXPECT_EQ(t->ops->GetLevelDesc(t, 0, nullptr), kD3dInvalidArgument);
  EXPECT_EQ(t->ops->Release(t), 0u);
  EXPECT_EQ(d3d8_CreateTexture(4, 4, 1, 0, 6, nullptr), kD3dInvalidArgument);
}

// Runs in a child process so that the parent can read what it prints to standard error. The name
// must match the string given to RunChild, and the exit codes 2 and 3 tell which step failed.
KV_CHILD_CASE(D3dUnknownFormat) {
  d3dtest::Device device;
  HostTexture* t = nullptr;
  if (d3d8_CreateTexture(8, 8, 1, 0, 9, &t) != S_OK) return 2;
  // The pitch shows that the fallback is really used for storage: 8 texels of 4 bytes make 32.
  if (t->dxgiFormat != DXGI_FORMAT_R8G8B8A8_UNORM || t->pitches[0] != 32) return 3;
  t->ops->Release(t);
  return 0;
}

TEST(TextureFormats, Format9UsesR8G8B8A8AndSaysSo) {
  kvtest::ChildResult r = kvtest::RunChild("D3dUnknownFormat");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_THAT(r.standardError, HasSubstr("D3D8: Unknown format 0x9, using R8G8B8A8"));
}

TEST_F(ResourceTest, LockRules) {
  HostTexture* t = nullptr;
  ASSERT_EQ(d3d8_CreateTexture(8, 8, 2, 0, 6, &t), S_OK);
  HostTextureLockedRect rect{};
  ASSERT_EQ(t->ops->LockRect(t, 0, &rect, nullptr, 0), S_OK);
  EXPECT_EQ(rect.Pitch, 32);
  HostTextureLockedRect second{};
  // A texture has one lock at a time: level 1 is refused while level 0 is held.
  EXPECT_EQ(t->ops->LockRect(t, 1, &second, nullptr, 0), kD3dFail);
  // Unlocking a level that is not the locked one fails and leaves the lock on level 0 in place, as
  // the next line shows.
  EXPECT_EQ(t->ops->UnlockRect(t, 1), kD3dFail);
  EXPECT_EQ(t->ops->UnlockRect(t, 0), S_OK);
  EXPECT_EQ(t->ops->UnlockRect(t, 0), kD3dFail);
  EXPECT_EQ(t->ops->LockRect(t, 2, &second, nullptr, 0), kD3dInvalidArgument);
  EXPECT_EQ(t->ops->LockRect(t, 0, nullptr, nullptr, 0), kD3dInvalidArgument);
  // The sizes fit level 0, with 8 rows of 32 bytes making 256, yet the update is refused for this
  // texture, which is not a cube.
  EXPECT_EQ(d3d8_UpdateTextureLevel(t, 0, 0, rect.pBits, 32, 256), kD3dInvalidArgument);
  t->ops->Release(t);

  HostVertexBuffer* vb = nullptr;
  ASSERT_EQ(d3d8_CreateVertexBuffer(64, 0, 0, &vb), S_OK);
  EXPECT_EQ(vb->ops->GetType(vb), 3u);
  // Preset to a non-null value so that the checks can tell a cleared pointer from an untouched
  // one.
  uint8_t* p = reinterpret_cast<uint8_t*>(1);
  // A range past the length hands out nothing.
  EXPECT_EQ(vb->ops->Lock(vb, 64, 0, &p, 0), kD3dInvalidArgument);
  EXPECT_EQ(p, nullptr);
  p = reinterpret_cast<uint8_t*>(1);
  // 32 + 33 is one byte past the length of 64.
  EXPECT_EQ(vb->ops->Lock(vb, 32, 33, &p, 0), kD3dInvalidArgument);
  EXPECT_EQ(p, nullptr);
  // In 32 bits this offset plus size wraps round to 0x10, which would look in range; the lock must
  // still be refused.
  EXPECT_EQ(vb->ops->Lock(vb, 0xFFFFFFF0u, 0x20, &p, 0), kD3dInvalidArgument);
  // 32 + 32 ends exactly at the length and is allowed. The pointer leads into the buffer's own
  // copy at the given offset.
  ASSERT_EQ(vb->ops->Lock(vb, 32, 32, &p, 0), S_OK);
  EXPECT_EQ(p, vb->copy + 32);
  // The range is fine, but the buffer is already locked, hence the different error code.
  EXPECT_EQ(vb->ops->Lock(vb, 0, 0, &p, 0), kD3dFail);
  EXPECT_EQ(vb->ops->Unlock(vb), S_OK);
  EXPECT_EQ(vb->ops->Unlock(vb), kD3dFail);
  EXPECT_EQ(vb->ops->Lock(vb, 0, 0, nullptr, 0), kD3dInvalidArgument);
  HostD3DDevice* owner = nullptr;
  vb->ops->GetDevice(vb, &owner);
  EXPECT_EQ(owner, device_.Host());
  EXPECT_EQ(vb->ops->AddRef(vb), 2u);
  EXPECT_EQ(vb->ops->Release(vb), 1u);
  EXPECT_EQ(vb->ops->Release(vb), 0u);
  HostIndexBuffer* ib = nullptr;
  ASSERT_EQ(d3d8_CreateIndexBuffer(12, 0, 102, &ib), S_OK);
  EXPECT_EQ(ib->ops->GetType(ib), 4u);
  ib->ops->Release(ib);
}

// Fills a level with one memcpy and uploads it through the unlock. The bytes must be packed at the
// level's pitch and not exceed its size, since rows are not copied one by one. A failed ASSERT
// leaves this helper but not the test that called it.
void Upload(HostTexture* t, uint32_t level, const std::vector<uint8_t>& bytes) {
  HostTextureLockedRect rect{};
  ASSERT_EQ(t->ops->LockRect(t, level, &rect, nullptr, 0), S_OK);
  std::memcpy(rect.pBits, bytes.data(), bytes.size());
  ASSERT_EQ(t->ops->UnlockRect(t, level), S_OK);
}

TEST_F(ResourceTest, SwizzledAndLinearUploadsReadBackLinear) {
  // 4 x 2 of 32-bit texels: the swizzled copy's texel i holds value i.
  std::vector<uint8_t> bytes(32);
  for (uint32_t i = 0; i < 8; ++i) std::memcpy(&bytes[4 * i], &i, 4);
  HostTexture* swizzled = nullptr;
  ASSERT_EQ(d3d8_CreateTexture(4, 2, 1, 0, 6, &swizzled), S_OK);
  Upload(swizzled, 0, bytes);
  std::vector<uint8_t> back = d3dtest::ReadTexture(swizzled->texture, 0, 16, 2);
  std::vector<uint32_t> texels(8);
  std::memcpy(texels.data(), back.data(), 32);
  // The device texture is linear: its first row takes swizzled texels 0, 1, 4, 5 and its second 2,
  // 3, 6, 7.
  EXPECT_THAT(texels, ElementsAre(0, 1, 4, 5, 2, 3, 6, 7));
  swizzled->ops->Release(swizzled);

  HostTexture* linear = nullptr;
  // Format 18 has the same DXGI format as 6 but linear storage, so the same bytes must come back
  // in their original order.
  ASSERT_EQ(d3d8_CreateTexture(4, 2, 1, 0, 18, &linear), S_OK);
  Upload(linear, 0, bytes);
  back = d3dtest::ReadTexture(linear->texture, 0, 16, 2);
  EXPECT_EQ(back, bytes);
  linear->ops->Release(linear);

  // R8G8: two bytes a texel, swizzled by two-byte units.
  HostTexture* pairs = nullptr;
  ASSERT_EQ(d3d8_CreateTexture(4, 2, 1, 0, 1, &pairs), S_OK);
  EXPECT_EQ(pairs->pitches[0], 8u);
  std::vector<uint8_t> pairBytes(16);
  for (uint8_t i = 0; i < 16; ++i) pairBytes[i] = i;
  Upload(pairs, 0, pairBytes);
  back = d3dtest::ReadTexture(pairs->texture, 0, 8, 2);
  // The two bytes of a texel stay together: the third texel of row 0 is swizzled texel 4, bytes 8
  // and 9.
  EXPECT_THAT(back, ElementsAre(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15));
  pairs->ops->Release(pairs);
}

TEST_F(ResourceTest, Bc1LevelsUploadAsTheyAre) {
  HostTexture* t = nullptr;
  ASSERT_EQ(d3d8_CreateTexture(8, 8, 3, 0, 12, &t), S_OK);
  // Level 0 is two 8-byte blocks wide; 4 x 4 and 2 x 2 take one block each, so the pitch stops
  // shrinking at 8.
  EXPECT_EQ(t->pitches[0], 16u);
  EXPECT_EQ(t->pitches[1], 8u);
  EXPECT_EQ(t->pitches[2], 8u);
  std::vector<std::vector<uint8_t>> levels = {std::vector<uint8_t>(32), std::vector<uint8_t>(8),
                                              std::vector<uint8_t>(8)};
  // The levels start at 0, 17 and 34, so data sent to the wrong level would not match.
  for (size_t l = 0; l < levels.size(); ++l)
    for (size_t i = 0; i < levels[l].size(); ++i) levels[l][i] = static_cast<uint8_t>(17 * l + i);
  for (uint32_t l = 0; l < 3; ++l) Upload(t, l, levels[l]);
  EXPECT_EQ(d3dtest::ReadTexture(t->texture, 0, 16, 2), levels[0]);
  EXPECT_EQ(d3dtest::ReadTexture(t->texture, 1, 8, 1), levels[1]);
  EXPECT_EQ(d3dtest::ReadTexture(t->texture, 2, 8, 1), levels[2]);
  t->ops->Release(t);
}

TEST_F(ResourceTest, CubeFaceLevelUpload) {
  HostTexture* cube = nullptr;
  ASSERT_EQ(d3d8_CreateCubeTexture(4, 2, 0, 18, 0, &cube), S_OK);
  EXPECT_EQ(cube->cube, 1);
  std::vector<uint8_t> face(4 * 4 * 4);
  for (size_t i = 0; i < face.size(); ++i) face[i] = static_cast<uint8_t>(i * 3);
  std::vector<uint8_t> small(2 * 2 * 4, 0x5A);
  ASSERT_EQ(d3d8_UpdateTextureLevel(cube, 3, 0, face.data(), 16, 64), S_OK);
  ASSERT_EQ(d3d8_UpdateTextureLevel(cube, 5, 1, small.data(), 8, 16), S_OK);
  // Faces run from 0 to 5 and this cube has levels 0 and 1, so face 6, level 2 and a null source
  // are each refused.
  EXPECT_EQ(d3d8_UpdateTextureLevel(cube, 6, 0, face.data(), 16, 64), kD3dInvalidArgument);
  EXPECT_EQ(d3d8_UpdateTextureLevel(cube, 0, 2, face.data(), 16, 64), kD3dInvalidArgument);
  EXPECT_EQ(d3d8_UpdateTextureLevel(cube, 0, 0, nullptr, 16, 64), kD3dInvalidArgument);
  // D3D11 numbers subresources as level + face * level count: face 3 level 0 is 6, and face 5
  // level 1 is 11, the last of 12.
  EXPECT_EQ(d3dtest::ReadTexture(cube->texture, 0 + 3 * 2, 16, 4), face);
  EXPECT_EQ(d3dtest::ReadTexture(cube->texture, 1 + 5 * 2, 8, 2), small);
  EXPECT_EQ(cube->ops->Release(cube), 0u);
}

}  // namespace
