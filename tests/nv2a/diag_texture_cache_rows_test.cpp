// The texture cache's own diagnostic rows over real stage requests: the DDS, TGA and converted
// TGA dumps the upload writes (compared byte for byte with the guest bytes), the address filter
// and the 16-address lists, the texture trace's creation, bytes and source lines, and the
// once-a-second hashing figures. Each switch setting runs in a child process (switches are read
// once); what the device gets is the same with the rows on and off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/fixtures/gpu_memory.h"
#include "tests/nv2a/diag_fixture.h"
#include "tests/nv2a/recording_textures.h"
#include "tests/nv2a/texture_fixture.h"

namespace {

using kvdiag::CountOf;
using kvdiag::Exists;
using kvdiag::Lines;
using kvdiag::ReadAll;
using kvdiag::TgaHeader;
using ::testing::HasSubstr;
using ::testing::Not;
using nv2atest::Control0;
using nv2atest::Format;
using nv2atest::Pattern;
using nv2atest::Rect;
using nv2atest::RecordingTextures;
using nv2atest::SetStage;
using nv2atest::Swizzle;

constexpr uint32_t kDxt1 = 0x100000;     // 8 x 8, two rows of 4x4 blocks of 8 bytes
constexpr uint32_t kLinear = 0x200000;   // code 0x12, 4 x 3 at a pitch of 32
constexpr uint32_t kSwizzled = 0x300000; // code 0x06, 4 x 4
constexpr uint32_t kOther = 0x380000;    // code 0x1E, 4 x 4: no dump of its own kind
constexpr uint32_t kLinearPitch = 32;

// The guest bytes every run writes, so the parent can compare the files with them.
std::vector<uint8_t> Dxt1Bytes() { return Pattern(32, 3); }
std::vector<uint8_t> LinearBytes() { return Pattern(kLinearPitch * 3, 5); }
std::vector<uint8_t> SwizzledLinear() { return Pattern(64, 7); }

struct CacheRun {
  kvtest::GpuMemory gpu;
  RecordingTextures textures;

  CacheRun() {
    nv2a_ReleaseTextureCache();
    nv2a_Pgraph = PgraphState{};
    nv2a_Surfaces.frameGeneration = 1;
    nv2a_ResetTextureRowsForTest();
    nv2a_ResetDumpsForTest();
    const Nv2aGuestRam ram{gpu.Guest().Base(), kvtest::kGuestRamBytes};
    nv2a_SetDiagGuestRam(&ram);
  }
  ~CacheRun() {
    nv2a_ReleaseTextureCache();
    nv2a_SetDiagGuestRam(nullptr);
  }

  void Write(uint32_t address, const std::vector<uint8_t>& bytes) {
    gpu.Guest().Write(address, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  // Prints what the device was given, so two runs can be compared line for line.
  void Prepare(uint32_t stage) {
    HostTexture* texture = nv2a_PrepareStageTexture(textures.Device(), stage);
    if (texture == nullptr) {
      std::printf("stage%u none\n", stage);
      return;
    }
    const std::vector<uint8_t>& level = RecordingTextures::Level(texture, 0);
    std::printf("stage%u level=%08X\n", stage,
                nv2a_HashRowsFnv(level.data(), 0, 0, static_cast<uint32_t>(level.size()), 1));
  }
};

// Draw 1: a DXT1, a 0x12 and a swizzled texture, then the DXT1 again (the fast path). Draw 8:
// the 0x12 texture rewritten (uploaded again) and a 0x1E texture. Draw 9: the 0x12 texture.
KV_CHILD_CASE(Nv2aTextureCacheRowsRun) {
  CacheRun run;
  run.Write(kDxt1, Dxt1Bytes());
  run.Write(kLinear, LinearBytes());
  run.Write(kSwizzled, Swizzle(SwizzledLinear(), 4, 4, 4));
  run.Write(kOther, Pattern(64, 9));
  SetStage(0, kDxt1, Format(0x0C, 3, 3), Control0());
  SetStage(1, kLinear, Format(0x12, 0, 0), Control0(), kLinearPitch << 16, Rect(4, 3));
  SetStage(2, kSwizzled, Format(0x06, 2, 2), Control0());
  SetStage(3, kOther, Format(0x1E, 0, 0), Control0(), 16u << 16, Rect(4, 4));
  run.Prepare(0);
  run.Prepare(1);
  run.Prepare(2);
  run.Prepare(0);
  nv2a_Pgraph.counters.draws = 7;
  run.Write(kLinear, Pattern(kLinearPitch * 3, 11));
  run.Prepare(1);
  run.Prepare(3);
  nv2a_Pgraph.counters.draws = 8;
  run.Prepare(1);
  return 0;
}

// 20 textures of each dumped kind at distinct addresses.
KV_CHILD_CASE(Nv2aTextureCacheRowsCaps) {
  CacheRun run;
  for (uint32_t i = 0; i < 20; ++i) {
    const uint32_t step = i * 0x100;
    run.Write(kDxt1 + step, Pattern(32, i + 1));
    run.Write(kLinear + step, Pattern(48, i + 1));
    run.Write(kSwizzled + step, Pattern(64, i + 1));
    SetStage(0, kDxt1 + step, Format(0x0C, 3, 3), Control0());
    SetStage(1, kLinear + step, Format(0x12, 0, 0), Control0(), 16u << 16, Rect(4, 3));
    SetStage(2, kSwizzled + step, Format(0x06, 2, 2), Control0());
    for (uint32_t stage = 0; stage < 3; ++stage) run.Prepare(stage);
  }
  return 0;
}

// Two hashes and a fast hit, then hashes 999 ms and 1000 ms later; the performance counter stands
// still, so the hashes take no time.
KV_CHILD_CASE(Nv2aTextureCacheRowsPerf) {
  CacheRun run;
  kvtest::GpuTestClock clock;
  clock.SetFrequency(1000000);
  clock.SetTick(20000);
  run.Write(kDxt1, Dxt1Bytes());
  run.Write(kLinear, LinearBytes());
  SetStage(0, kDxt1, Format(0x0C, 3, 3), Control0());
  SetStage(1, kLinear, Format(0x12, 0, 0), Control0(), kLinearPitch << 16, Rect(4, 3));
  run.Prepare(0);
  run.Prepare(0);
  run.Prepare(1);
  clock.AdvanceMs(999);
  run.Prepare(1);  // within the second: counted, no line
  clock.AdvanceMs(1);
  run.Prepare(1);
  return 0;
}

kvtest::ChildResult RunCache(const char* name, const std::vector<kvtest::EnvChange>& set) {
  return kvdiag::RunSwitched(name,
                             {"KESTRION_TRACE_PGRAPH_TEXTURES", "KESTRION_TRACE_TEXTURE_PERF",
                              "KESTRION_DUMP_TEXTURE_PREFIX", "KESTRION_DUMP_TEXTURE_OFFSET",
                              "KESTRION_VALIDATE_STATIC_TEXTURES"},
                             set);
}

std::string Text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

void PutWord(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The DDS header written out field by field.
std::string DdsHeader(uint32_t width, uint32_t height, uint32_t linearSize, const char* fourCc) {
  std::string h = "DDS ";
  PutWord(h, 124);
  PutWord(h, 0x81007);
  PutWord(h, height);
  PutWord(h, width);
  PutWord(h, linearSize);
  PutWord(h, 0);  // depth
  PutWord(h, 1);  // levels
  for (int i = 0; i < 11; ++i) PutWord(h, 0);
  PutWord(h, 32);
  PutWord(h, 4);
  h.append(fourCc, 4);
  for (int i = 0; i < 5; ++i) PutWord(h, 0);
  PutWord(h, 0x1000);
  for (int i = 0; i < 4; ++i) PutWord(h, 0);
  return h;
}

std::string Hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

TEST(Nv2aTextureCacheRows, UploadDumpsHoldTheGuestBytesOncePerAddress) {
  kvtest::TempFolder folder;
  const std::string prefix = kvtest::Utf8(folder.Join(L"tex"));
  const kvtest::ChildResult child =
      RunCache("Nv2aTextureCacheRowsRun", {{"KESTRION_DUMP_TEXTURE_PREFIX", prefix}});
  const std::string err = Lines(child.standardError);
  EXPECT_THAT(err, HasSubstr("[PGRAPH-TEXTURE] dumped " + prefix + "-00100000.dds 8x8\n"));
  EXPECT_THAT(err, HasSubstr("[PGRAPH-TEXTURE] dumped " + prefix + "-00200000.tga 4x3\n"));
  EXPECT_THAT(err, HasSubstr("[PGRAPH-YUV] dumped converted frame " + prefix + "-0000.tga\n"));
  // Asked for again, uploaded again with new bytes, or of another kind: no further file.
  EXPECT_EQ(CountOf(err, "[PGRAPH-TEXTURE] dumped "), 2u);
  EXPECT_EQ(CountOf(err, "dumped converted frame "), 1u);
  EXPECT_FALSE(Exists(prefix + "-00380000.tga"));
  EXPECT_FALSE(Exists(prefix + "-0001.tga"));

  EXPECT_EQ(ReadAll(prefix + "-00100000.dds"), DdsHeader(8, 8, 32, "DXT1") + Text(Dxt1Bytes()));
  // The 0x12 rows without the pitch's padding, as first uploaded.
  const std::vector<uint8_t> linear = LinearBytes();
  std::string rows;
  for (uint32_t r = 0; r < 3; ++r) rows += Text(linear).substr(r * kLinearPitch, 16);
  EXPECT_EQ(ReadAll(prefix + "-00200000.tga"), TgaHeader(4, 3) + rows);
  // The swizzled texture converted back to rows: the picture before it was swizzled.
  EXPECT_EQ(ReadAll(prefix + "-0000.tga"), TgaHeader(4, 4) + Text(SwizzledLinear()));
}

TEST(Nv2aTextureCacheRows, OffsetSwitchDumpsOnlyThatAddress) {
  kvtest::TempFolder folder;
  const std::string prefix = kvtest::Utf8(folder.Join(L"one"));
  const kvtest::ChildResult child =
      RunCache("Nv2aTextureCacheRowsRun", {{"KESTRION_DUMP_TEXTURE_PREFIX", prefix},
                                           {"KESTRION_DUMP_TEXTURE_OFFSET", "80200000"}});
  const std::string err = Lines(child.standardError);
  EXPECT_EQ(CountOf(err, "dumped"), 1u);
  EXPECT_TRUE(Exists(prefix + "-00200000.tga"));
  EXPECT_FALSE(Exists(prefix + "-00100000.dds"));
  EXPECT_FALSE(Exists(prefix + "-0000.tga"));
}

TEST(Nv2aTextureCacheRows, EachDumpKindStopsAtSixteenAddresses) {
  kvtest::TempFolder folder;
  const std::string prefix = kvtest::Utf8(folder.Join(L"cap"));
  const kvtest::ChildResult child =
      RunCache("Nv2aTextureCacheRowsCaps", {{"KESTRION_DUMP_TEXTURE_PREFIX", prefix}});
  const std::string err = Lines(child.standardError);
  EXPECT_EQ(CountOf(err, ".dds 8x8\n"), 16u);
  EXPECT_EQ(CountOf(err, ".tga 4x3\n"), 16u);
  EXPECT_EQ(CountOf(err, "dumped converted frame "), 16u);
  EXPECT_TRUE(Exists(prefix + "-00100F00.dds"));
  EXPECT_FALSE(Exists(prefix + "-00101000.dds"));
  EXPECT_TRUE(Exists(prefix + "-00200F00.tga"));
  EXPECT_FALSE(Exists(prefix + "-00201000.tga"));
  EXPECT_TRUE(Exists(prefix + "-0015.tga"));
  EXPECT_FALSE(Exists(prefix + "-0016.tga"));
}

TEST(Nv2aTextureCacheRows, TextureTracePrintsCreationBytesAndOneSourceLine) {
  const kvtest::ChildResult child =
      RunCache("Nv2aTextureCacheRowsRun", {{"KESTRION_TRACE_PGRAPH_TEXTURES", "1"}});
  const std::string err = Lines(child.standardError);
  // One creation line a new texture, none for the fast hit or the re-upload.
  EXPECT_EQ(CountOf(err, "[PGRAPH-D3D11] Guest texture stage"), 5u);
  EXPECT_THAT(err, HasSubstr("[PGRAPH-D3D11] Guest texture stage0 created: off=00100000 fmt=0C "
                             "8x8 levels=1 cube=0 host="));
  EXPECT_THAT(err, HasSubstr("[PGRAPH-D3D11] Guest texture stage3 created: off=00380000 fmt=1E "
                             "4x4 levels=1 cube=0 host="));
  EXPECT_EQ(CountOf(err, " created: "), 4u);
  // The source sample: the first texture's first 16 bytes, once.
  const std::vector<uint8_t> dxt1 = Dxt1Bytes();
  std::string sample;
  for (size_t i = 0; i < 16; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", dxt1[i]);
    sample += hex;
  }
  EXPECT_THAT(err, HasSubstr("[PGRAPH-D3D11] Guest texture stage0 source: off=00100000 fmt=0C "
                             "8x8 levels=1 cube=0 bytes=" + sample + "\n"));
  EXPECT_EQ(CountOf(err, " source: "), 1u);
  // A bytes line for every request of draws 1 to 8 (the fast hit too), FNV of level 0's rows.
  EXPECT_EQ(CountOf(err, "[PGRAPH-D3D11] Texture stage0 bytes: draw=1 off=00100000 fmt=0C 8x8 "
                         "pitch=16 row_bytes=16 rows=2 fnv=" +
                             Hex8(nv2a_HashRowsFnv(dxt1.data(), 0, 16, 16, 2)) + "\n"),
            2u);
  const std::vector<uint8_t> rewritten = Pattern(kLinearPitch * 3, 11);
  EXPECT_THAT(err, HasSubstr("[PGRAPH-D3D11] Texture stage1 bytes: draw=8 off=00200000 fmt=12 "
                             "4x3 pitch=32 row_bytes=16 rows=3 fnv=" +
                             Hex8(nv2a_HashRowsFnv(rewritten.data(), 0, 32, 16, 3)) + "\n"));
  EXPECT_EQ(CountOf(err, "[PGRAPH-D3D11] Texture stage"), 6u);
  EXPECT_THAT(err, Not(HasSubstr("bytes: draw=9 ")));
}

TEST(Nv2aTextureCacheRows, PerfFiguresOnceTheIntervalPassed) {
  const kvtest::ChildResult child =
      RunCache("Nv2aTextureCacheRowsPerf", {{"KESTRION_TRACE_TEXTURE_PERF", "0"}});
  const std::string err = Lines(child.standardError);
  // Set at all counts as on, "0" too: four hashes of 32 + 3 x 48 bytes and one fast hit.
  EXPECT_THAT(err, HasSubstr("[PGRAPH-TEXTURE-PERF] hashes=4 bytes=176 hash_ms=0.000 "));
  EXPECT_THAT(err, HasSubstr(" fast_hits=1 interval_ms=1000 generation=1\n"));
  EXPECT_EQ(CountOf(err, "[PGRAPH-TEXTURE-PERF]"), 1u);
  EXPECT_THAT(err, Not(HasSubstr("hash_us=")));
}

TEST(Nv2aTextureCacheRows, DeviceGetsTheSameWithTheRowsOnAndOff) {
  kvtest::TempFolder folder;
  const std::string prefix = kvtest::Utf8(folder.Join(L"same"));
  const kvtest::ChildResult off = RunCache("Nv2aTextureCacheRowsRun", {});
  const kvtest::ChildResult on =
      RunCache("Nv2aTextureCacheRowsRun", {{"KESTRION_TRACE_PGRAPH_TEXTURES", "1"},
                                           {"KESTRION_TRACE_TEXTURE_PERF", "1"},
                                           {"KESTRION_DUMP_TEXTURE_PREFIX", prefix}});
  EXPECT_EQ(CountOf(Lines(off.standardOutput), "level="), 7u);
  EXPECT_EQ(Lines(on.standardOutput), Lines(off.standardOutput));
  const std::string quiet = Lines(off.standardError);
  for (const char* tag : {"[PGRAPH-D3D11]", "[PGRAPH-TEXTURE", "dumped"}) {
    EXPECT_THAT(quiet, Not(HasSubstr(tag)));
  }
}

}  // namespace
