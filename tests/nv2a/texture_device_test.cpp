// Texture upload on a real Direct3D 11 device: for every guest code, what the upload writes per
// level is exactly the host texture's level (pitch x rows), the host texture holds the converted
// texels, and cube maps reach all six faces through the cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/d3d/d3d_harness.h"
#include "tests/fixtures/gpu_memory.h"
#include "tests/nv2a/texture_fixture.h"

namespace {

using nv2atest::Control0;
using nv2atest::Format;
using nv2atest::Rect;
using nv2atest::SetStage;

// Same global state as the cache needs elsewhere, but with a real device. TearDown empties the
// cache before device_ is destroyed, because cached textures belong to that device.
class DeviceTextures : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(device_.Result(), S_OK);
    ASSERT_TRUE(gpu_.Ready());
    nv2a_Pgraph = PgraphState{};
    nv2a_ReleaseTextureCache();
    nv2a_Surfaces.frameGeneration = 1;
  }
  void TearDown() override { nv2a_ReleaseTextureCache(); }
  d3dtest::Device device_;
  kvtest::GpuMemory gpu_;
};

TEST_F(DeviceTextures, UploadWritesExactlyEveryHostLevel) {
  // Codes built with Format carry their size as powers of two, while the raw codes take it from
  // rect. The upper half of control1 is the guest pitch: 40 for the 6x3 case, whose rows hold only
  // 24 bytes of texels, so the upload has to skip the rest.
  struct Case {
    uint32_t format, control1, rect;
  } cases[] = {
      {Format(0x06, 3, 2, 3), 0, 0},        {Format(0x07, 2, 3, 2), 0, 0},
      {Format(0x0C, 3, 3, 4), 0, 0},        {Format(0x0E, 4, 2, 2), 0, 0},
      {Format(0x0F, 2, 2, 1), 0, 0},        {0x1200, 40u << 16, Rect(6, 3)},
      {Format(0x17, 2, 1, 2), 0, 0},        {0x1E00, 0, Rect(5, 2)},
      {0x2400, 0, Rect(6, 2)},              {0x2500, 0, Rect(4, 3)},
      {Format(0x28, 3, 1, 2), 0, 0},        {0x3F00, 0, Rect(3, 3)},
  };
  const std::vector<uint8_t> guest = nv2atest::Pattern(4096, 11);
  gpu_.Guest().Write(0x10000, guest.data(), 4096);
  for (const Case& c : cases) {
    SCOPED_TRACE("format " + std::to_string(c.format));
    SetStage(0, 0x10000, c.format, Control0(), c.control1, c.rect);
    TextureLayout layout{};
    ASSERT_TRUE(nv2a_DecodeStageTexture(0, &layout));
    HostTexture* texture = nullptr;
    // Created directly and not through the cache, so the copies can be filled before the upload
    // and the test itself has to release the texture at the end of the round.
    ASSERT_EQ(d3d8_CreateTexture(layout.width, layout.height, layout.levels, 0, layout.hostFormat,
                                 &texture),
              S_OK);
    // Has to hold before the loop below, which indexes pitches and copies by the layout's levels.
    ASSERT_EQ(texture->levels, layout.levels);
    for (uint32_t level = 0; level < layout.levels; ++level) {
      const HostLevelGeometry g =
          d3d8_LevelGeometry(layout.hostFormat, layout.width, layout.height, level);
      // The upload's row size, the texture's own pitch and the computed geometry must agree; a
      // larger row size would run past the copy, a smaller one would leave bytes unwritten.
      EXPECT_EQ(nv2a_HostRowBytes(layout, level), texture->pitches[level]) << "level " << level;
      EXPECT_EQ(nv2a_HostRowBytes(layout, level), g.pitch) << "level " << level;
      // The 0xEE fill marks bytes that the upload hasn't reached.
      std::memset(texture->copies[level], 0xEE, size_t{g.pitch} * g.rows);
    }
    ASSERT_TRUE(nv2a_UploadTexture(texture, layout, gpu_.Guest().Base()));
    // The last row of the last level was written: the upload covered pitch x rows.
    const uint32_t last = layout.levels - 1;
    const HostLevelGeometry g =
        d3d8_LevelGeometry(layout.hostFormat, layout.width, layout.height, last);
    const uint8_t* lastRow = texture->copies[last] + size_t{g.pitch} * (g.rows - 1);
    bool untouched = true;
    // A single changed byte is enough, since converted texels may themselves contain 0xEE.
    for (uint32_t i = 0; i < g.pitch; ++i) untouched = untouched && lastRow[i] == 0xEE;
    EXPECT_FALSE(untouched);
    // The device's level holds what the copy holds (an X8 channel reads back as it likes).
    std::vector<uint8_t> readBack = d3dtest::ReadTexture(texture->texture, last, g.pitch, g.rows);
    std::vector<uint8_t> copy(texture->copies[last],
                              texture->copies[last] + size_t{g.pitch} * g.rows);
    // Clears every fourth byte on both sides, so that only the three colour channels are compared.
    if (layout.hostFormat == 0x1E) {
      for (size_t i = 3; i < copy.size(); i += 4) copy[i] = readBack[i] = 0;
    }
    EXPECT_EQ(readBack, copy);
    texture->ops->Release(texture);
  }
}

TEST_F(DeviceTextures, SwizzledTextureThroughTheCacheReachesTheDevice) {
  // 8x4 texels of four bytes. Guest memory gets the swizzled order, so reading back the linear
  // pattern proves that the cache undid it; the 32 passed below is the row size, 8 * 4.
  std::vector<uint8_t> linear = nv2atest::Pattern(8 * 4 * 4, 21);
  const std::vector<uint8_t> swizzled = nv2atest::Swizzle(linear, 8, 4, 4);
  gpu_.Guest().Write(0x20000, swizzled.data(), static_cast<uint32_t>(swizzled.size()));
  SetStage(1, 0x20000, Format(0x06, 3, 2), Control0());
  HostTexture* texture = nv2a_PrepareStageTexture(device_.Host(), 1);
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture->dxgiFormat, DXGI_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(d3dtest::ReadTexture(texture->texture, 0, 32, 4), linear);
}

TEST_F(DeviceTextures, CubeFacesAreUploadedOneByOne) {
  // Swizzled 4x4 faces of one level (64 bytes, stride 128) and DXT1 8x8 faces of two levels.
  std::vector<std::vector<uint8_t>> faces;
  // Each face has its own pattern seed, so faces that were swapped or uploaded twice would show.
  // The faces start 128 bytes apart although each fills only 64.
  for (uint32_t face = 0; face < 6; ++face) {
    faces.push_back(nv2atest::Pattern(64, 30 + face));
    const std::vector<uint8_t> swizzled = nv2atest::Swizzle(faces.back(), 4, 4, 4);
    gpu_.Guest().Write(0x30000 + face * 128, swizzled.data(), 64);
  }
  SetStage(0, 0x30000, Format(0x06, 2, 2, 1, true), Control0());
  HostTexture* cube = nv2a_PrepareStageTexture(device_.Host(), 0);
  ASSERT_NE(cube, nullptr);
  EXPECT_TRUE(cube->cube);
  // With one level per face, the subresource number is the face number.
  for (uint32_t face = 0; face < 6; ++face)
    EXPECT_EQ(d3dtest::ReadTexture(cube->texture, face, 16, 4), faces[face]) << face;

  // Each 128-byte stride holds 32 bytes for 8x8, 8 bytes for 4x4 and 88 bytes of padding, which
  // mustn't end up in a level.
  const std::vector<uint8_t> blocks = nv2atest::Pattern(6 * 128, 40);
  gpu_.Guest().Write(0x40000, blocks.data(), static_cast<uint32_t>(blocks.size()));
  SetStage(0, 0x40000, Format(0x0C, 3, 3, 2, true), Control0());
  TextureLayout layout{};
  ASSERT_TRUE(nv2a_DecodeStageTexture(0, &layout));
  EXPECT_EQ(layout.faceStride, 128u);  // 32 + 8 bytes rounded up
  HostTexture* compressed = nv2a_PrepareStageTexture(device_.Host(), 0);
  ASSERT_NE(compressed, nullptr);
  for (uint32_t face = 0; face < 6; ++face) {
    const auto begin = blocks.begin() + face * 128;
    // Direct3D numbers subresources as face times level count plus level, so face 3 has its 8x8
    // level at 6 and its 4x4 level at 7. The 8x8 level is two block rows of 16 bytes.
    EXPECT_EQ(d3dtest::ReadTexture(compressed->texture, face * 2, 16, 2),
              std::vector<uint8_t>(begin, begin + 32))
        << face;
    EXPECT_EQ(d3dtest::ReadTexture(compressed->texture, face * 2 + 1, 8, 1),
              std::vector<uint8_t>(begin + 32, begin + 40))
        << face;
  }
  // Linear codes cannot be cubes: no texture.
  SetStage(0, 0x40000, 0x1200 | 4, Control0(), 0, Rect(4, 4));
  EXPECT_EQ(nv2a_PrepareStageTexture(device_.Host(), 0), nullptr);
}

}  // namespace
