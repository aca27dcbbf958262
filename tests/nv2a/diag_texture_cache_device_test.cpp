// The texture cache's diagnostic rows for cube maps on a real Direct3D 11 device (the recording
// device makes no cube textures): the creation and cube-upload lines of the texture trace, and
// face 0 of a swizzled and of a block-compressed cube dumped as the guest holds it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/d3d/d3d_harness.h"
#include "tests/fixtures/gpu_memory.h"
#include "tests/nv2a/diag_fixture.h"
#include "tests/nv2a/texture_fixture.h"

namespace {

using kvdiag::CountOf;
using kvdiag::Lines;
using kvdiag::ReadAll;
using ::testing::HasSubstr;
using nv2atest::Control0;
using nv2atest::Format;
using nv2atest::Pattern;
using nv2atest::SetStage;

constexpr uint32_t kSwizzledCube = 0x30000;  // 4 x 4 faces of one level, 128 bytes apart
constexpr uint32_t kBlockCube = 0x40000;     // 8 x 8 DXT1 faces of two levels, 128 bytes apart

std::vector<uint8_t> SwizzledFace(uint32_t face) { return Pattern(64, 30 + face); }
std::vector<uint8_t> BlockFaces() { return Pattern(6 * 128, 40); }

KV_CHILD_CASE(Nv2aTextureCacheCubeRows) {
  d3dtest::Device device;
  kvtest::GpuMemory gpu;
  if (device.Result() != S_OK || !gpu.Ready()) return 2;
  const Nv2aGuestRam ram{gpu.Guest().Base(), kvtest::kGuestRamBytes};
  nv2a_SetDiagGuestRam(&ram);
  nv2a_Pgraph = PgraphState{};
  nv2a_Surfaces.frameGeneration = 1;
  for (uint32_t face = 0; face < 6; ++face) {
    const std::vector<uint8_t> swizzled = nv2atest::Swizzle(SwizzledFace(face), 4, 4, 4);
    gpu.Guest().Write(kSwizzledCube + face * 128, swizzled.data(), 64);
  }
  const std::vector<uint8_t> blocks = BlockFaces();
  gpu.Guest().Write(kBlockCube, blocks.data(), static_cast<uint32_t>(blocks.size()));
  SetStage(0, kSwizzledCube, Format(0x06, 2, 2, 1, true), Control0());
  const bool swizzled = nv2a_PrepareStageTexture(device.Host(), 0) != nullptr;
  SetStage(0, kBlockCube, Format(0x0C, 3, 3, 2, true), Control0());
  const bool compressed = nv2a_PrepareStageTexture(device.Host(), 0) != nullptr;
  nv2a_ReleaseTextureCache();
  nv2a_SetDiagGuestRam(nullptr);
  return swizzled && compressed ? 0 : 3;
}

TEST(Nv2aTextureCacheDeviceRows, CubeMapsTraceTheirUploadAndDumpFaceZero) {
  kvtest::TempFolder folder;
  const std::string prefix = kvtest::Utf8(folder.Join(L"cube"));
  const kvtest::ChildResult child =
      kvtest::RunChild("Nv2aTextureCacheCubeRows", {{"KESTRION_TRACE_PGRAPH_TEXTURES", "1"},
                                                    {"KESTRION_DUMP_TEXTURE_PREFIX", prefix},
                                                    {"KESTRION_DUMP_TEXTURE_OFFSET", {}}});
  const std::string err = Lines(child.standardError);
  ASSERT_EQ(child.exitCode, 0u) << err;
  EXPECT_THAT(err, HasSubstr("[PGRAPH-D3D11] Guest texture stage0 created: off=00030000 fmt=06 "
                             "4x4 levels=1 cube=1 host="));
  EXPECT_THAT(err, HasSubstr("[PGRAPH-D3D11] Guest texture stage0 cube upload: off=00030000 "
                             "fmt=06 edge=4 levels=1 face_stride=128 ok\n"));
  EXPECT_THAT(err, HasSubstr("[PGRAPH-D3D11] Guest texture stage0 cube upload: off=00040000 "
                             "fmt=0C edge=8 levels=2 face_stride=128 ok\n"));
  EXPECT_EQ(CountOf(err, " cube upload: "), 2u);
  // Face 0 converted back to rows, and face 0's top level as DDS.
  const std::vector<uint8_t> face0 = SwizzledFace(0);
  const std::string tga = ReadAll(prefix + "-0000.tga");
  ASSERT_EQ(tga.size(), 18u + 64u);
  EXPECT_EQ(tga.substr(18), std::string(face0.begin(), face0.end()));
  const std::vector<uint8_t> blocks = BlockFaces();
  const std::string dds = ReadAll(prefix + "-00040000.dds");
  ASSERT_EQ(dds.size(), 128u + 32u);
  EXPECT_EQ(dds.substr(84, 4), "DXT1");
  EXPECT_EQ(dds.substr(128), std::string(blocks.begin(), blocks.begin() + 32));
}

}  // namespace
