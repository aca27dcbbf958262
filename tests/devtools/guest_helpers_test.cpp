// The template, group, attribute and ray helpers over synthetic guest memory and the fixture's
// recording stubs at the retail addresses: the layout of each guest call (ECX, arguments, ESP
// below the scratch address), the range tests of every guest pointer, and the answer when a
// guest function is missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/devtools/dev_test_support.h"

namespace {

using kvfixture::DevCall;
using kvfixture::DevWorldCalls;
using kvtest::DevWorldGuest;
using kvtest::HiddenFunction;

// Tests place their guest buffers above this address, while arguments and return addresses go
// below it, so a call's stack never overlaps its data.
constexpr uint32_t kScratch = 0x880000;

// ESP at the entry of a callee with `count` arguments placed below the scratch address.
constexpr uint32_t EntryEsp(uint32_t count) {
  // The extra word is the return address, which ESP points at on entry. With two arguments, ESP is
  // 0x880000 - 12 = 0x87FFF4.
  return kScratch - 4 * (count + 1);
}

TEST(FindLoadedTemplate, SearchesOnlyWithinTheTableLimits) {
  DevWorldGuest guest;
  ASSERT_TRUE(guest.Ready());
  guest.AddLoadedModel(0x1111, 0x900000);
  guest.AddLoadedModel(0x2222, 0x910000);
  guest.AddLoadedModel(0x2222, 0x920000);   // the first match counts
  // The row itself is found, but an address only 12 bytes below the end of guest memory at
  // 0x4000000 is rejected, so the lookup gives 0.
  guest.AddLoadedModel(0x3333, 0x3FFFFF4);  // an object address past 0x3FFFFF0
  EXPECT_EQ(devtools_FindLoadedTemplate(0x1111), 0x900000u);
  EXPECT_EQ(devtools_FindLoadedTemplate(0x2222), 0x910000u);
  EXPECT_EQ(devtools_FindLoadedTemplate(0x3333), 0u);
  EXPECT_EQ(devtools_FindLoadedTemplate(0x4444), 0u);
  EXPECT_EQ(devtools_FindLoadedTemplate(0), 0u);

  struct Case {
    const char* what;
    uint32_t count, hashes, objects;
    // Expected object address, or 0 where the limits reject the table.
    uint32_t found;
  };
  // 8192 rows of 4 bytes take 0x8000 bytes, so an array at 0x3FF8000 ends exactly at 0x4000000 and
  // is accepted, while one starting a word higher is rejected. Arrays starting below 0x10000 are
  // rejected even with 4 rows.
  const Case cases[] = {
      {"8192 rows", 8192, 0x700000, 0x710000, 0x910000},
      {"8193 rows", 8193, 0x700000, 0x710000, 0},
      {"hash array ending at the top", 8192, 0x4000000 - 4 * 8192, 0x710000, 0x910000},
      {"hash array past the top", 8192, 0x4000000 - 4 * 8192 + 4, 0x710000, 0},
      {"object array past the top", 8192, 0x700000, 0x4000000 - 4 * 8191, 0},
      {"hash array in low memory", 4, 0xFFFF, 0x710000, 0},
      {"object array in low memory", 4, 0x700000, 0xFFFF, 0},
  };
  // Row 1 of the array ending at the top holds the hash too; shifted by one word past the top,
  // the same word is its row 0.
  guest.Memory().WriteU32(0x4000000 - 4 * 8192 + 4, 0x2222);
  // Only the three table words change between cases. The matching row stays in place, so with 8193
  // rows the 0 comes from the count being rejected, not from a failed search.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    guest.Memory().WriteU32(kvtest::kLoadedCountWord, c.count);
    guest.Memory().WriteU32(kvtest::kLoadedHashesWord, c.hashes);
    guest.Memory().WriteU32(kvtest::kLoadedObjectsWord, c.objects);
    EXPECT_EQ(devtools_FindLoadedTemplate(0x2222), c.found);
  }
}

TEST(SpawnAttribute, BuildsThePairAndAppendsIt) {
  DevWorldGuest guest;
  ASSERT_TRUE(guest.Ready());
  // The pair block takes 176 bytes: 16 before the first text, then two 80-byte text fields at +16
  // and +96. The list starts 512 bytes further on, clear of it.
  const uint32_t pair = kScratch + 1024, list = kScratch + 1536;
  EXPECT_EQ(devtools_SetSpawnAttribute(kScratch, pair, list, "dieuponhibernation", "true"), 1);
  const std::vector<DevCall> construct = DevWorldCalls(0x1EAFB0);
  const std::vector<DevCall> append = DevWorldCalls(0x1EB080);
  ASSERT_EQ(construct.size(), 1u);
  ASSERT_EQ(append.size(), 1u);
  // The constructor gets the pair in ECX and the addresses of the two texts copied into the same
  // block. The append then gets the list in ECX and the finished pair as its one argument.
  EXPECT_EQ(construct[0].ecx, pair);
  EXPECT_EQ(construct[0].arguments[0], pair + 16);
  EXPECT_EQ(construct[0].arguments[1], pair + 96);
  EXPECT_EQ(construct[0].esp, EntryEsp(2));
  EXPECT_EQ(append[0].ecx, list);
  EXPECT_EQ(append[0].arguments[0], pair);
  EXPECT_EQ(append[0].esp, EntryEsp(1));
  ASSERT_EQ(guest.World().lists.size(), 1u);
  EXPECT_EQ(guest.World().lists[0].second[0].first, "dieuponhibernation");
  EXPECT_EQ(guest.World().lists[0].second[0].second, "true");

  // Nothing written or called for texts that do not fit, buffers outside guest memory or a
  // missing function.
  const std::string long79(79, 'k'), long80(80, 'k');
  guest.World().calls.clear();
  // 79 characters and the NUL fill an 80-byte field exactly, so this is the longest text accepted.
  EXPECT_EQ(devtools_SetSpawnAttribute(kScratch, pair, list, long79.c_str(), long79.c_str()), 1);
  EXPECT_EQ(guest.World().calls.size(), 2u);
  guest.World().calls.clear();
  // A marker over the start of the first text. It must survive every rejected call below, which
  // shows that the checks come before any write.
  guest.Memory().WriteU32(pair + 16, 0x5A5A5A5A);
  EXPECT_EQ(devtools_SetSpawnAttribute(kScratch, pair, list, long80.c_str(), "v"), 0);
  EXPECT_EQ(devtools_SetSpawnAttribute(kScratch, pair, list, "k", long80.c_str()), 0);
  // One byte too high for the 176-byte block. The last call of this test uses the highest address
  // that fits.
  EXPECT_EQ(devtools_SetSpawnAttribute(kScratch, 0x4000000 - 175, list, "k", "v"), 0);
  EXPECT_EQ(devtools_SetSpawnAttribute(kScratch, 0xF000, list, "k", "v"), 0);
  EXPECT_EQ(devtools_SetSpawnAttribute(kScratch, pair, 0x3FFFFFC, "k", "v"), 0);
  EXPECT_EQ(devtools_SetSpawnAttribute(kScratch, pair, list, nullptr, "v"), 0);
  // Hiding just the append function must also stop the constructor call, so both functions have to
  // be looked up before either runs.
  for (uint32_t hidden : {0x1EAFB0u, 0x1EB080u}) {
    HiddenFunction hide(hidden);
    EXPECT_EQ(devtools_SetSpawnAttribute(kScratch, pair, list, "k", "v"), 0);
  }
  // Checked before the final successful call, which records calls of its own.
  EXPECT_TRUE(guest.World().calls.empty());
  EXPECT_EQ(guest.Memory().ReadU32(pair + 16), 0x5A5A5A5Au);
  EXPECT_EQ(devtools_SetSpawnAttribute(kScratch, 0x4000000 - 176, list, "k", "v"), 1);
}

int32_t g_spawnActiveSeen = -1;
// Runs on guest calls and samples the flag while the load or the completion is in progress. If
// both are called, the later sample is kept; -1 means neither was seen.
void SeeSpawnActive(uint32_t address) {
  if (address == 0x180AE0 || address == 0x17F490) g_spawnActiveSeen = devtools_SpawnActive();
}

TEST(LoadTemplateGroup, LoadsWithTheSpawnFlagAndCompletesPendingLoads) {
  DevWorldGuest guest;
  ASSERT_TRUE(guest.Ready());
  guest.World().observer = &SeeSpawnActive;
  for (uint8_t pending : {0, 1}) {
    SCOPED_TRACE(pending);
    guest.World().calls.clear();
    g_spawnActiveSeen = -1;
    // This byte tells the helper whether loads are pending: 0 must give no call to 0x17F490, and 1
    // exactly one.
    guest.Memory().At(0x413FC9)[0] = pending;
    devtools_SetSpawnActive(0);
    EXPECT_EQ(devtools_LoadTemplateGroup(kScratch, "template_humans"), 1);
    EXPECT_EQ(devtools_SpawnActive(), 0);
    EXPECT_EQ(g_spawnActiveSeen, 1);
    const std::vector<DevCall> loads = DevWorldCalls(0x180AE0);
    ASSERT_EQ(loads.size(), 1u);
    // The guest function receives the hash of the group name, not the text.
    EXPECT_EQ(loads[0].arguments[0], devtools_TemplateNameHash("template_humans"));
    EXPECT_EQ(loads[0].esp, EntryEsp(1));
    EXPECT_EQ(DevWorldCalls(0x17F490).size(), pending);
  }
  // The flag comes back as it was.
  devtools_SetSpawnActive(1);
  EXPECT_EQ(devtools_LoadTemplateGroup(kScratch, "template_weapons"), 1);
  EXPECT_EQ(devtools_SpawnActive(), 1);
  devtools_SetSpawnActive(0);

  guest.World().calls.clear();
  EXPECT_EQ(devtools_LoadTemplateGroup(kScratch, "template_misc"), 0);
  // Group names are matched with case, unlike the names given to devtools_FindTemplate.
  EXPECT_EQ(devtools_LoadTemplateGroup(kScratch, "Template_Humans"), 0);
  EXPECT_EQ(devtools_LoadTemplateGroup(kScratch, nullptr), 0);
  // The pending byte is still 1 from the loop. Without the completion function, even the load must
  // not start.
  for (uint32_t hidden : {0x180AE0u, 0x17F490u}) {
    HiddenFunction hide(hidden);
    EXPECT_EQ(devtools_LoadTemplateGroup(kScratch, "template_humans"), 0);
  }
  EXPECT_TRUE(guest.World().calls.empty());
}

TEST(FindTemplate, NeedsTheGeometryAttributeAndItsLoadedModel) {
  DevWorldGuest guest;
  ASSERT_TRUE(guest.Ready());
  const uint32_t tank = devtools_TemplateNameHash("template_allies_abrams");
  // The name's hash and the attribute 0x134603D7 lead to the value 0x2FD302A9, which must then be
  // found among the loaded models. Either step failing gives 0.
  guest.World().attributes.push_back({tank, 0x134603D7, 0x2FD302A9, 0});
  EXPECT_EQ(devtools_FindTemplate(kScratch, "template_allies_abrams"), 0);  // model not loaded
  guest.AddLoadedModel(0x2FD302A9, 0x930000);
  EXPECT_EQ(devtools_FindTemplate(kScratch, "template_allies_abrams"), 1);
  EXPECT_EQ(devtools_FindTemplate(kScratch, "Template_Allies_Abrams"), 1);  // the hash folds case
  EXPECT_EQ(devtools_FindTemplate(kScratch, "template_nk_type54"), 0);
  const std::vector<DevCall> reads = DevWorldCalls(0x1ED340);
  ASSERT_FALSE(reads.empty());
  // Calls are not cleared in this test, so the first read belongs to the lookup that failed: the
  // attribute is read before the model is searched for.
  EXPECT_EQ(reads[0].arguments[0], tank);
  EXPECT_EQ(reads[0].arguments[1], 0x134603D7u);
  EXPECT_EQ(reads[0].esp, EntryEsp(2));
  HiddenFunction hide(0x1ED340);
  EXPECT_EQ(devtools_FindTemplate(kScratch, "template_allies_abrams"), 0);
}

float SlopedGround(float x, float z) {
  // At x = 4 the ground is at 2 + 0.5 * 4 = 4, the height expected of the hit. z plays no part.
  return 2.0f + 0.5f * x;
}

TEST(GuestRayCast, QueriesTheSegmentAndReleasesItsResources) {
  DevWorldGuest guest;
  ASSERT_TRUE(guest.Ready());
  guest.World().terrain = &SlopedGround;
  // The block holds the start point at +0, the end point at +16 and the query at +32.
  const uint32_t block = kScratch + 512;
  const float from[3] = {4.0f, 20.0f, -3.0f}, to[3] = {4.0f, -80.0f, -3.0f};
  float hit[3] = {0, 0, 0};
  EXPECT_EQ(devtools_GuestRayCast(kScratch, block, from, to, hit), 1);
  EXPECT_FLOAT_EQ(hit[0], 4.0f);
  EXPECT_FLOAT_EQ(hit[1], 4.0f);
  EXPECT_FLOAT_EQ(hit[2], -3.0f);
  EXPECT_EQ(kvtest::ReadFloat(block + 4), 20.0f);
  EXPECT_EQ(kvtest::ReadFloat(block + 16 + 4), -80.0f);

  const std::vector<DevCall> setup = DevWorldCalls(0x187A0);
  const std::vector<DevCall> run = DevWorldCalls(0x12C650);
  const std::vector<DevCall> release = DevWorldCalls(0x12BE40);
  ASSERT_EQ(setup.size(), 1u);
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(setup[0].ecx, block + 32);
  EXPECT_EQ(setup[0].arguments[0], block);
  EXPECT_EQ(setup[0].arguments[1], block + 16);
  EXPECT_EQ(setup[0].esp, EntryEsp(2));
  // The query goes in as the first stack argument here, not in ECX as in the setup call.
  EXPECT_EQ(run[0].ecx, 0u);
  const uint32_t expected[5] = {block + 32, 2, 0x12F, 1, 1};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run[0].arguments[i], expected[i]) << i;
  EXPECT_EQ(run[0].esp, EntryEsp(5));
  // The two resources the query holds (at +4 and +12), each with ECX = the resource.
  ASSERT_EQ(release.size(), 2u);
  // The resource addresses are read back from the query after the cast, so this has to come before
  // another cast reuses the block.
  EXPECT_EQ(release[0].ecx, guest.Memory().ReadU32(block + 32 + 4));
  EXPECT_EQ(release[1].ecx, guest.Memory().ReadU32(block + 32 + 12));

  // A miss (the segment stays above ground) still releases; a null hit output is allowed.
  guest.World().calls.clear();
  // This segment runs from height 50 down to 30, well above the ground at 4.
  const float high[3] = {4.0f, 50.0f, -3.0f}, higher[3] = {4.0f, 30.0f, -3.0f};
  EXPECT_EQ(devtools_GuestRayCast(kScratch, block, high, higher, nullptr), 0);
  EXPECT_EQ(DevWorldCalls(0x12BE40).size(), 2u);
  EXPECT_EQ(devtools_GuestRayCast(kScratch, block, from, to, nullptr), 1);

  guest.World().calls.clear();
  // The block needs 192 bytes; this address leaves 191.
  EXPECT_EQ(devtools_GuestRayCast(kScratch, 0x4000000 - 191, from, to, hit), 0);
  // With only the query function hidden, setup must not run either.
  for (uint32_t hidden : {0x187A0u, 0x12C650u}) {
    HiddenFunction hide(hidden);
    EXPECT_EQ(devtools_GuestRayCast(kScratch, block, from, to, hit), 0);
  }
  EXPECT_TRUE(guest.World().calls.empty());
}

TEST(ActorObject, FollowsTheActorLinkOnlyWhenBothEndsAreValid) {
  DevWorldGuest guest;
  ASSERT_TRUE(guest.Ready());
  uint32_t actor = 0;
  const uint32_t player = guest.AddPlayer(&actor);
  EXPECT_EQ(devtools_ActorObject(player), actor);
  // The link is the word at +2456, so a player needs 0x99C readable bytes (2456 + 4). This address
  // leaves one byte fewer.
  EXPECT_EQ(devtools_ActorObject(0x4000000 - 0x99B), 0u);
  guest.Memory().WriteU32(player + 2456, 0x4000000 - 0x76B);
  EXPECT_EQ(devtools_ActorObject(player), 0u);
  // The actor must have 0x76C bytes below 0x4000000. This is the highest address accepted; the one
  // tried before it is a byte too high.
  guest.Memory().WriteU32(player + 2456, 0x4000000 - 0x76C);
  EXPECT_EQ(devtools_ActorObject(player), 0x4000000u - 0x76C);
  guest.Memory().WriteU32(player + 2456, 0xFFFF);
  EXPECT_EQ(devtools_ActorObject(player), 0u);
}

}  // namespace
