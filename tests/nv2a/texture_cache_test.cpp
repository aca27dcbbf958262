// The texture cache on a device whose textures are plain memory: the fast path within one frame
// generation, hashing across generations, re-upload on changed bytes only, eviction of the least
// recently used entry, overrides, creation and upload failures, the shutdown release and the
// content hash against an independent implementation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/fixtures/gpu_memory.h"
#include "tests/nv2a/recording_textures.h"
#include "tests/nv2a/texture_fixture.h"

namespace {

using kvtest::GpuMemory;
using nv2atest::Control0;
using nv2atest::Format;
using nv2atest::Rect;
using nv2atest::RecordingTextures;
using nv2atest::SetStage;
using ::testing::HasSubstr;

// The hash written from its description alone, one byte at a time.
uint64_t ReferenceHash(const std::vector<std::vector<uint8_t>>& rows) {
  // The count n must stay between 1 and 63, since with 0 the right shift would be by 64, which C++
  // leaves undefined. The callers here pass 23 and 27.
  auto rotl = [](uint64_t v, unsigned n) { return (v << n) | (v >> (64 - n)); };
  // Builds the word with the byte at the lowest address as its least significant, so the result
  // doesn't depend on host byte order or alignment. The caller must make sure that at + 8 fits in
  // the row.
  auto word = [](const std::vector<uint8_t>& row, size_t at) {
    uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | row[at + i];
    return w;
  };
  uint64_t h = 0x9E3779B185EBCA87ull;
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::vector<uint8_t>& row = rows[r];
    const size_t n = row.size();
    size_t j = 0;
    // A row is consumed in three widths: 32-byte blocks, then 8-byte words, then single bytes.
    // With 100 bytes, three blocks take 96, no word fits and four bytes are left; with 31, the
    // blocks are skipped and three words and seven bytes remain. The lanes start from the running
    // h, so each row's result depends on the rows before it.
    if (n >= 32) {
      uint64_t lanes[4] = {h, h ^ 0xC2B2AE3D27D4EB4Full, h ^ 0x165667B19E3779F9ull,
                           h ^ 0x85EBCA77C2B2AE63ull};
      while (j + 32 <= n) {
        for (int k = 0; k < 4; ++k)
          lanes[k] = rotl(lanes[k] ^ (word(row, j + 8 * k) * 0x9E3779B185EBCA87ull), 27) *
                     0xC2B2AE3D27D4EB4Full;
        j += 32;
      }
      for (uint64_t lane : lanes) h = rotl(h ^ lane, 23) * 0x9E3779B185EBCA87ull + 0x165667B19E3779F9ull;
    }
    while (j + 8 <= n) {
      uint64_t k = word(row, j);
      k ^= k >> 33;
      k *= 0xFF51AFD7ED558CCDull;
      k ^= k >> 33;
      h = rotl(k ^ h, 27) * 5 + 0x52DCE729;
      j += 8;
    }
    for (; j < n; ++j) h = (h ^ row[j]) * 0x100000001B3ull;
    // Row number and length go in after the bytes, so a row without bytes still counts from the
    // second row on. Row 0 with length 0 XORs in 0 and leaves h as it was, while row 1 flips bit
    // 32.
    h ^= (static_cast<uint64_t>(r) << 32) + n;
  }
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

TEST(TextureHash, MatchesTheIndependentImplementation) {
  const std::vector<uint8_t> memory = nv2atest::Pattern(4096, 3);
  // The lengths cover each path and the borders between them: 0 none, 7 tail only, 31 words and
  // tail, 32 one block exactly, 40 block and word, 64 two blocks, 100 blocks and tail.
  for (uint32_t rowBytes : {0u, 7u, 31u, 32u, 40u, 64u, 100u}) {
    for (uint32_t rows : {1u, 3u}) {
      // The pitch is larger than the longest row, so bytes between rows must be left out of the
      // hash, and the odd address makes the word reads unaligned. The furthest byte needed lies
      // before 37 + 2 * 160 + 100 = 457, well inside the 4096.
      const uint32_t pitch = 160, address = 37;
      std::vector<std::vector<uint8_t>> copy;
      for (uint32_t r = 0; r < rows; ++r)
        copy.emplace_back(memory.begin() + address + r * pitch,
                          memory.begin() + address + r * pitch + rowBytes);
      EXPECT_EQ(nv2a_HashTextureRows(memory.data(), address, pitch, rowBytes, rows),
                ReferenceHash(copy))
          << rowBytes << " bytes x " << rows;
    }
  }
  // No rows at all is the finalised seed.
  EXPECT_EQ(nv2a_HashTextureRows(memory.data(), 0, 0, 16, 0), ReferenceHash({}));
  // One byte changed anywhere changes the hash.
  std::vector<uint8_t> changed = memory;
  // Start 37, one pitch of 160, then offset 39: the last byte of the second 40-byte row, which the
  // 8-byte step reads after the single block.
  changed[37 + 160 + 39] ^= 1;
  EXPECT_NE(nv2a_HashTextureRows(memory.data(), 37, 160, 40, 2),
            nv2a_HashTextureRows(changed.data(), 37, 160, 40, 2));
}

// Gives each test an empty cache, zeroed registers and counters, and generation 1. The cache is
// global and holds textures created through device_, so TearDown has to empty it while device_
// still exists; members are destroyed only afterwards.
class TextureCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gpu_.Ready());
    nv2a_ReleaseTextureCache();
    nv2a_Pgraph = PgraphState{};
    // Surfaces that earlier tests left hold host objects of devices that are gone: the
    // translator's shutdown would release them.
    PgraphSurfaces& s = nv2a_Surfaces;
    s = PgraphSurfaces{};
    // Must follow the assignment above, which leaves these indices at 0 instead of -1.
    s.boundColor = s.boundZeta = s.lastDrawn = s.resolvedCandidate = s.pendingScanout = -1;
    s.frameGeneration = 1;
    nv2a_TextureCacheCounters = TextureCacheStats{};
  }
  void TearDown() override { nv2a_ReleaseTextureCache(); }

  HostTexture* Prepare(uint32_t stage) { return nv2a_PrepareStageTexture(device_.Device(), stage); }

  GpuMemory gpu_;
  RecordingTextures device_;
};

// Uses a swizzled texture of 4x4 texels (the sizes in Format are powers of two) at four bytes
// each, 64 bytes in all. The counters tell which path a request took, as the returned pointer
// stays the same throughout.
TEST_F(TextureCache, StaticTextureKeepsTheFastPathWithinOneGeneration) {
  const std::vector<uint8_t> texels = nv2atest::Pattern(64, 5);
  gpu_.Guest().Write(0x10000, texels.data(), 64);
  SetStage(0, 0x10000, Format(0x06, 2, 2), Control0());
  HostTexture* first = Prepare(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(nv2a_TextureCacheCounters.hashes, 1u);
  EXPECT_EQ(nv2a_TextureCacheCounters.uploads, 1u);
  EXPECT_EQ(Prepare(0), first);
  EXPECT_EQ(Prepare(0), first);
  EXPECT_EQ(nv2a_TextureCacheCounters.hashes, 1u);
  EXPECT_EQ(nv2a_TextureCacheCounters.fastHits, 2u);

  // The guest rewrites the texels in place: the next generation hashes once and re-uploads.
  gpu_.Guest().Write(0x10000, nv2atest::Pattern(64, 6).data(), 64);
  // Still generation 1, so the rewritten bytes go unnoticed and the old upload is served. The fast
  // path relies on this: guest changes to a swizzled texture show only once frameGeneration moves.
  EXPECT_EQ(Prepare(0), first);
  EXPECT_EQ(nv2a_TextureCacheCounters.hashes, 1u);
  // Stepping the generation forces one hash. Its result differs, so the texels are uploaded again
  // into the same host texture, and the second request is fast once more.
  ++nv2a_Surfaces.frameGeneration;
  EXPECT_EQ(Prepare(0), first);
  EXPECT_EQ(Prepare(0), first);
  EXPECT_EQ(nv2a_TextureCacheCounters.hashes, 2u);
  EXPECT_EQ(nv2a_TextureCacheCounters.uploads, 2u);
  const std::vector<uint8_t> swizzled = nv2atest::Pattern(64, 6);
  std::vector<uint8_t> linear(64);
  nv2a_UnswizzleTexels(linear.data(), swizzled.data(), 4, 4, 4);
  EXPECT_EQ(RecordingTextures::Level(first, 0), linear);

  // Another stage in the same generation shares the entry and its fast path.
  SetStage(2, 0x10000, Format(0x06, 2, 2), Control0());
  // The hash count stays at 2 because the check already made for stage 0 in this generation also
  // holds for stage 2. The single create at the end shows that the changed bytes didn't cost a new
  // host texture either.
  EXPECT_EQ(Prepare(2), first);
  EXPECT_EQ(nv2a_TextureCacheCounters.hashes, 2u);
  EXPECT_EQ(nv2a_StageBindings[0].texture, first);
  EXPECT_EQ(nv2a_StageBindings[2].texture, first);
  EXPECT_EQ(nv2a_StageBindings[2].address, 0x10000u);
  EXPECT_EQ(device_.creates, 1u);
}

// Linear textures have no fast path: both requests in one generation hash, but the equal result
// saves the second upload. The 4x2 size comes from the rect argument, not from the format word.
TEST_F(TextureCache, LinearTextureIsHashedEveryTimeAndUploadedOnChange) {
  gpu_.Guest().Write(0x20000, nv2atest::Pattern(32, 1).data(), 32);
  SetStage(1, 0x20000, 0x1200, Control0(), 0, Rect(4, 2));
  HostTexture* texture = Prepare(1);
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(Prepare(1), texture);
  EXPECT_EQ(nv2a_TextureCacheCounters.hashes, 2u);
  EXPECT_EQ(nv2a_TextureCacheCounters.uploads, 1u);
  EXPECT_EQ(nv2a_StageBindings[1].valid, 1u);
  const uint64_t firstHash = nv2a_StageBindings[1].lastHash;

  const std::vector<uint8_t> next = nv2atest::Pattern(32, 2);
  gpu_.Guest().Write(0x20000, next.data(), 32);
  // The generation hasn't moved, yet the new bytes are picked up, unlike in the swizzled case. The
  // level then equals the guest bytes directly, as linear rows need no reordering.
  EXPECT_EQ(Prepare(1), texture);
  EXPECT_EQ(nv2a_TextureCacheCounters.uploads, 2u);
  EXPECT_NE(nv2a_StageBindings[1].lastHash, firstHash);
  EXPECT_EQ(RecordingTextures::Level(texture, 0), next);
}

TEST_F(TextureCache, TheTwoHundredFiftySeventhTextureEvictsTheLeastRecentlyUsed) {
  std::vector<HostTexture*> textures;
  for (uint32_t i = 0; i < kTextureCacheEntries; ++i) {
    // Addresses 0x100 apart keep the 64-byte textures from overlapping and give each its own
    // entry, filling the cache exactly.
    SetStage(0, 0x100000 + i * 0x100, Format(0x06, 2, 2), Control0());
    textures.push_back(Prepare(0));
    ASSERT_NE(textures.back(), nullptr);
  }
  // Touch the first texture again: the second is now the oldest.
  SetStage(0, 0x100000, Format(0x06, 2, 2), Control0());
  // This request falls in the same generation, so it is a fast hit, and that path too has to
  // refresh the entry's age. Otherwise the first texture would be the one evicted below.
  EXPECT_EQ(Prepare(0), textures[0]);
  EXPECT_EQ(device_.live, kTextureCacheEntries);
  EXPECT_EQ(device_.releases, 0u);

  SetStage(0, 0x200000, Format(0x06, 2, 2), Control0());
  HostTexture* newest = Prepare(0);
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(device_.releases, 1u);
  EXPECT_EQ(device_.live, kTextureCacheEntries);
  uint32_t holdingSecond = 0, holdingFirst = 0;
  // Searches by guest address, as the slot isn't fixed by the test: 0x100100 was the second
  // texture and has to be gone, 0x100000 was touched and has to remain exactly once.
  for (const TextureCacheEntry& entry : nv2a_TextureCache) {
    holdingSecond += entry.address == 0x100100 ? 1 : 0;
    holdingFirst += entry.address == 0x100000 ? 1 : 0;
  }
  EXPECT_EQ(holdingSecond, 0u);
  EXPECT_EQ(holdingFirst, 1u);

  nv2a_ReleaseTextureCache();
  EXPECT_EQ(device_.live, 0u);
  EXPECT_EQ(nv2a_StageBindings[0].texture, nullptr);
}

// The override is matched by guest address before the format code matters, so code 0x11 leaves no
// message on stderr and guest memory is never hashed.
TEST_F(TextureCache, OverrideWinsOverAnUnsupportedCode) {
  static const uint8_t pixels[4 * 4 * 4] = {1, 2, 3, 4};
  ASSERT_EQ(nv2a_RegisterTextureOverride(0x00340000, 4, 4, pixels), 1);
  SetStage(3, 0x00340000, Format(0x11, 2, 2), Control0());
  ::testing::internal::CaptureStderr();
  HostTexture* texture = Prepare(3);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(RecordingTextures::Level(texture, 0)[3], 4);
  EXPECT_EQ(nv2a_TextureCacheCounters.hashes, 0u);
  // Without a device the override row still answers: no texture, and no guest upload either.
  EXPECT_EQ(nv2a_PrepareStageTexture(nullptr, 3), nullptr);
  // TearDown empties only the cache; the override's host texture is held apart from it and has to
  // be released here, while device_ is alive.
  nv2a_ReleaseTextureOverrides();
  // A disabled stage asks nothing.
  SetStage(3, 0x00340000, Format(0x11, 2, 2), 0);
  EXPECT_EQ(Prepare(3), nullptr);
}

TEST_F(TextureCache, CreationFailureClearsTheEntryAndReports) {
  SetStage(0, 0x30000, Format(0x0C, 3, 2, 2), Control0());
  device_.failCreate = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Prepare(0), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[PGRAPH-D3D11] Guest texture stage0 create failed: hr=0x8007000E off=00030000 "
            "fmt=0C 8x4 levels=2 cube=0\n");
  // A failed create must leave no address behind, or a later request could match an entry without
  // a texture. The retry below then creates afresh from the same registers.
  for (const TextureCacheEntry& entry : nv2a_TextureCache) EXPECT_EQ(entry.address, 0u);
  device_.failCreate = false;
  EXPECT_NE(Prepare(0), nullptr);
}

// A failed lock keeps the host texture but must not mark the contents as current. So each failing
// request hashes again within the same generation, with creates staying at 1; the third request
// uploads and only the fourth is fast, leaving hashes at 3.
TEST_F(TextureCache, FailedUploadIsTriedAgainAtTheNextRequest) {
  SetStage(0, 0x40000, Format(0x06, 1, 1), Control0());
  device_.failLock = true;
  EXPECT_EQ(Prepare(0), nullptr);
  EXPECT_EQ(Prepare(0), nullptr);
  EXPECT_EQ(device_.creates, 1u);
  EXPECT_EQ(nv2a_TextureCacheCounters.hashes, 2u);
  device_.failLock = false;
  HostTexture* texture = Prepare(0);
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(nv2a_TextureCacheCounters.uploads, 1u);
  EXPECT_EQ(Prepare(0), texture);
  EXPECT_EQ(nv2a_TextureCacheCounters.hashes, 3u);
}

TEST_F(TextureCache, MultiLevelTextureHashesAllItsBytes) {
  SetStage(0, 0x50000, Format(0x0C, 3, 3, 4), Control0());
  ASSERT_NE(Prepare(0), nullptr);
  // Code 0x0C stores 8 bytes per 4x4 block, and levels below 4x4 still take a whole block: 8x8
  // gives 32, then 4x4, 2x2 and 1x1 give 8 each, 56 in total.
  EXPECT_EQ(nv2a_TextureCacheCounters.hashedBytes, 56u);
  // A change in the last level is seen at the next generation.
  gpu_.Guest().WriteU32(0x50000 + 52, 0xFFFFFFFF);
  ++nv2a_Surfaces.frameGeneration;
  ASSERT_NE(Prepare(0), nullptr);
  EXPECT_EQ(nv2a_TextureCacheCounters.uploads, 2u);
}

TEST_F(TextureCache, TranslatorShutdownReleasesEveryTexture) {
  nv2a_TranslatorInit();
  static const uint8_t pixels[16] = {};
  ASSERT_EQ(nv2a_RegisterTextureOverride(0x00350000, 2, 2, pixels), 1);
  bool matched = false;
  // Registration takes no device; this lookup is what makes the host texture, so that shutdown has
  // one to release.
  ASSERT_NE(nv2a_LookupTextureOverride(device_.Device(), 0x00350000, &matched), nullptr);
  for (uint32_t stage = 0; stage < 4; ++stage) {
    SetStage(stage, 0x60000 + stage * 0x1000, Format(0x06, 2, 2), Control0());
    ASSERT_NE(Prepare(stage), nullptr);
  }
  // Four cached stage textures and the override's one.
  EXPECT_EQ(device_.live, 5u);
  ::testing::internal::CaptureStdout();
  nv2a_TranslatorShutdown();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(device_.live, 0u);
  for (const StageTextureBinding& binding : nv2a_StageBindings) {
    EXPECT_EQ(binding.texture, nullptr);
    EXPECT_EQ(binding.valid, 0u);
  }
  // The row itself outlives shutdown and only its texture is dropped. The last row is the one
  // registered above, since earlier tests in the process may have added others.
  EXPECT_EQ(nv2a_GetTextureOverrides().rows[nv2a_GetTextureOverrides().count - 1].texture,
            nullptr);
}

// Returns the hash count as the exit code. The parent expects 3 or 1, so 2 is free to signal a
// missing texture. No fixture runs here, hence the generation set by hand.
KV_CHILD_CASE(TextureCacheValidateStatic) {
  GpuMemory gpu;
  RecordingTextures device;
  nv2a_Surfaces.frameGeneration = 1;
  SetStage(0, 0x10000, Format(0x06, 2, 2), Control0());
  for (int i = 0; i < 3; ++i)
    if (nv2a_PrepareStageTexture(device.Device(), 0) == nullptr) return 2;
  return static_cast<int>(nv2a_TextureCacheCounters.hashes);
}

// The clock is fixed before the first request, which opens the interval at tick 5000. Stage 0
// hashes once and then hits twice; stage 1 is linear and hashes on both requests up to tick 6000,
// giving 3 hashes of 64 bytes, or 192.
KV_CHILD_CASE(TextureCachePerfTrace) {
  GpuMemory gpu;
  kvtest::GpuTestClock clock;
  clock.SetFrequency(1000000);
  clock.SetCounter(5000000);
  clock.SetTick(5000);
  RecordingTextures device;
  nv2a_Surfaces.frameGeneration = 1;
  SetStage(0, 0x10000, Format(0x06, 2, 2), Control0());
  SetStage(1, 0x20000, 0x1200, Control0(), 0, Rect(4, 4));
  for (int i = 0; i < 3; ++i) nv2a_PrepareStageTexture(device.Device(), 0);
  nv2a_PrepareStageTexture(device.Device(), 1);
  clock.AdvanceMs(1000);
  nv2a_PrepareStageTexture(device.Device(), 1);  // counted, then reported with the rest
  clock.AdvanceMs(500);
  nv2a_PrepareStageTexture(device.Device(), 1);  // within the second: no report
  return 0;
}

TEST(TextureCacheSwitch, PerfLineOnceASecond) {
  const kvtest::ChildResult child =
      kvtest::RunChild("TextureCachePerfTrace", {{"KESTRION_TRACE_TEXTURE_PERF", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  std::vector<std::string> perf;
  for (const std::string& line : kvtest::Lines(child.standardError))
    if (line.rfind("[PGRAPH-TEXTURE-PERF]", 0) == 0) perf.push_back(line);
  // One line only: the request 500 ms after the report is still inside the next interval.
  ASSERT_EQ(perf.size(), 1u) << child.standardError;
  // The performance counter stands still, so the hashes took no time.
  EXPECT_EQ(perf[0], "[PGRAPH-TEXTURE-PERF] hashes=3 bytes=192 hash_ms=0.000 fast_hits=2 "
                     "interval_ms=1000 generation=1");
}

// Three requests in one generation: with the switch set each one hashes, without it only the first
// does.
TEST(TextureCacheSwitch, ValidateStaticTexturesHashesEveryRequest) {
  const kvtest::ChildResult child =
      kvtest::RunChild("TextureCacheValidateStatic", {{"KESTRION_VALIDATE_STATIC_TEXTURES", "1"}});
  EXPECT_EQ(child.exitCode, 3u) << child.standardError;
  const kvtest::ChildResult plain =
      kvtest::RunChild("TextureCacheValidateStatic", {{"KESTRION_VALIDATE_STATIC_TEXTURES", {}}});
  EXPECT_EQ(plain.exitCode, 1u) << plain.standardError;
}

}  // namespace
