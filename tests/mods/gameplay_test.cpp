// The gameplay switches over guest memory laid out from the XBE fixture with the real XboxHeap:
// hand-built objects, property chains, support lists, ammo records and shop configurations;
// the faction standings and the retail pools at their guest addresses; bad pointers answered
// neutrally with guest memory unchanged; and the exits of exhausted pools (in child processes).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/kernel/kernel.h"
#include "runtime/mods/mods_internal.h"
#include "tests/fixtures/xbe_builder.h"

namespace {

constexpr uint32_t kTemplateHashKey = 0x8D39BDE6;
constexpr uint32_t kStandings = 0x323358;
constexpr uint32_t kThreshold = 0x2E6CE8;
constexpr uint32_t kRetailPool = 0x4434E0;
constexpr uint32_t kRetailShopIndex = 0x641F30;
constexpr uint32_t kC4Event = 0xDA313ED2;
constexpr char kExitVariable[] = "KV_MODS_TEST_EXIT";

// Guest memory from the fixture image, with its heap.
bool MapGuestMemory() {
  static const std::vector<uint8_t> image = kvtest::StandardXbe();
  xbox_SetExtendedBank(false);
  return xbox_MemoryLayoutInit(image.data(), image.size());
}

void W32(uint32_t address, uint32_t value) {
  guest_WriteU32(address, value);
}
uint32_t R32(uint32_t address) {
  return guest_ReadU32(address);
}
void WFloat(uint32_t address, float value) {
  std::memcpy(guest_HostAddress(address), &value, 4);
}

// A property block at `block`: parent, signed 16-bit count, rows (key, value) at `rows`.
void Block(uint32_t block, uint32_t parent, int16_t count, uint32_t rows,
           const std::vector<std::pair<uint32_t, uint32_t>>& entries = {}) {
  W32(block, parent);
  W32(block + 4, static_cast<uint16_t>(count));
  W32(block + 8, rows);
  for (size_t i = 0; i < entries.size(); ++i) {
    W32(rows + static_cast<uint32_t>(i) * 8, entries[i].first);
    W32(rows + static_cast<uint32_t>(i) * 8 + 4, entries[i].second);
  }
}

// An object with a descriptor whose property chain starts at `firstBlock`.
void Object(uint32_t object, uint32_t descriptor, uint32_t firstBlock) {
  W32(object + 8, descriptor);
  W32(descriptor + 4, firstBlock);
}

// A one-block object whose template hash is `hash`.
void ObjectWithTemplate(uint32_t object, uint32_t hash) {
  Object(object, object + 0x40, object + 0x80);
  Block(object + 0x80, 0, 3, object + 0xC0,
        {{0x00000010, 7}, {kTemplateHashKey, hash}, {0xF0000000, 9}});
}

// Ends the process from the child: fills XboxHeap, then asks for more.
void ExhaustHeap() {
  for (uint32_t size = 0x1000000; size >= 16; size /= 2) {
    while (xbox_HeapAllocDefault(size, 16) != 0) {
    }
  }
}

KV_CHILD_CASE(GameplayExit) {
  if (!MapGuestMemory()) return 3;
  const std::string which = std::getenv(kExitVariable) != nullptr ? std::getenv(kExitVariable) : "";
  if (which == "grenades") {
    mod_Config.extraGrenadeSlot = 1;
    ExhaustHeap();
    mod_ExtraGrenadeSlots(0x100000);
  } else if (which == "pool") {
    mod_Config.expandedWorldProperties = 1;
    ExhaustHeap();
    mod_WorldPropertySlot(0);
  } else if (which == "shop") {
    std::string text(600, '\n');
    std::memcpy(guest_HostAddress(0x700000), text.data(), text.size());
    ExhaustHeap();
    mod_ShopLineIndexReserve(0x600000, 0x700000, static_cast<uint32_t>(text.size()));
  } else if (which == "retail slot") {
    mod_WorldPropertySlot(40000);
  } else if (which == "expanded slot") {
    mod_Config.expandedWorldProperties = 1;
    mod_WorldPropertySlot(262144);
  } else if (which == "below pool") {
    mod_WorldPropertyIndex(kRetailPool - 8);
  } else if (which == "misaligned") {
    mod_WorldPropertyIndex(kRetailPool + 12);
  } else if (which == "past pool") {
    mod_WorldPropertyIndex(kRetailPool + 40000 * 8);
  } else if (which == "both ammo kinds") {
    mod_Config.throwableC4Hashes[0] = TemplateNameHash("shell");
    mod_Config.throwableC4Values[0] = 1;
    mod_Config.throwableC4Count = 1;
    mod_Config.impactStunAmmo = 1;
    mod_Config.impactStunAmmoTemplates[0] = {TemplateNameHash("shell"), 1};
    mod_Config.impactStunAmmoCount = 1;
    ObjectWithTemplate(0x100000, TemplateNameHash("shell"));
    mod_ApplyAmmoOverride(0x100000);
  }
  return 0;
}

class GameplayTest : public testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStdout();
    mapped_ = MapGuestMemory();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(mapped_) << xbox_GetMemoryLayoutError();
    mod_ResetForTests();
  }
  void TearDown() override {
    mod_ResetForTests();
    testing::internal::CaptureStdout();
    xbox_MemoryLayoutShutdown();
    testing::internal::GetCapturedStdout();
  }
  void SetFactions(const std::vector<ModHashRow>& rows) {
    mod_Config.factionSupport = 1;
    for (const ModHashRow& row : rows) {
      mod_Config.supportFactions[mod_Config.supportFactionCount++] = row;
    }
  }
  bool mapped_ = false;
};

TEST_F(GameplayTest, TemplateHashFollowsTheParentChainFor64Blocks) {
  // Three blocks: rows without the key, no rows (count 0, then -1 with a wild row pointer), and
  // the key among sorted rows.
  Object(0x100000, 0x100040, 0x101000);
  Block(0x101000, 0x102000, 2, 0x101100, {{1, 11}, {0x90000000, 12}});
  Block(0x102000, 0x103000, 0, 0x3FFFFFF0);
  Block(0x103000, 0, 4, 0x103100,
        {{0x00000005, 1}, {0x7FFFFFFF, 2}, {kTemplateHashKey, 0xABCD1234}, {0xFFFFFFFF, 3}});
  EXPECT_EQ(mod_ObjectTemplateHash(0x100000), 0xABCD1234u);
  Block(0x102000, 0x103000, -1, 0xFFFFFFF0);
  EXPECT_EQ(mod_ObjectTemplateHash(0x100000), 0xABCD1234u);
  // A chain without the key, and a descriptor of 0.
  Block(0x103000, 0, 1, 0x103100, {{0x00000005, 1}});
  EXPECT_EQ(mod_ObjectTemplateHash(0x100000), 0u);
  W32(0x100008, 0);
  EXPECT_EQ(mod_ObjectTemplateHash(0x100000), 0u);

  // A chain of 65 blocks: the key in the 64th is found, in the 65th it is not looked at.
  const uint32_t first = 0x110000;
  for (uint32_t i = 0; i < 65; ++i) {
    const uint32_t block = first + i * 0x100;
    Block(block, i + 1 < 65 ? block + 0x100 : 0, 1, block + 0x20, {{0x1000 + i, i}});
  }
  Object(0x100000, 0x100040, first);
  Block(first + 63 * 0x100, first + 64 * 0x100, 1, first + 63 * 0x100 + 0x20,
        {{kTemplateHashKey, 64}});
  EXPECT_EQ(mod_ObjectTemplateHash(0x100000), 64u);
  Block(first + 63 * 0x100, first + 64 * 0x100, 1, first + 63 * 0x100 + 0x20, {{0x2000, 0}});
  Block(first + 64 * 0x100, 0, 1, first + 64 * 0x100 + 0x20, {{kTemplateHashKey, 65}});
  EXPECT_EQ(mod_ObjectTemplateHash(0x100000), 0u);
  // A block that is its own parent ends after 64 visits.
  Block(first, first, 1, first + 0x20, {{0x3000, 0}});
  EXPECT_EQ(mod_ObjectTemplateHash(0x100000), 0u);
}

TEST_F(GameplayTest, BadPointersAnswerNeutrallyAndWriteNothing) {
  mod_Config.impactStunAmmo = 1;
  mod_Config.impactStunAmmoTemplates[0] = {TemplateNameHash("shell"), 1};
  mod_Config.impactStunAmmoCount = 1;
  mod_Config.extraGrenadeSlot = 1;
  SetFactions({{TemplateNameHash("tank"), 2}});
  // Standings under which a readable item of faction 2 would be refused.
  WFloat(kStandings + 2 * 32, -1.0f);
  WFloat(kThreshold, 0.0f);
  W32(0x140000 + 420, TemplateNameHash("tank"));
  const uint32_t top = 0x4000000;
  // Structures whose words lie past the end of guest memory or below 0x10000.
  W32(0x120000 + 8, top - 2);           // descriptor +4 past the end
  Object(0x121000, 0x121040, top - 8);  // block header past the end
  Object(0x122000, 0x122040, 0x122100);
  Block(0x122100, 0, 4, top - 16);  // rows run 16 bytes past the end
  Object(0x123000, 0x123040, 0x123100);
  Block(0x123100, 0, 0x7FFF, top - 0x3FFF0);                   // 0x7FFF rows do not fit
  Object(0x124000, 0xFFFF, 0);                                 // descriptor below guest memory
  ObjectWithTemplate(top - 0x100, TemplateNameHash("shell"));  // its last fields would not fit
  // Addresses that are no structure at all, and objects whose chains leave guest memory.
  const uint32_t badAddresses[] = {0, 0xFFFF, 0xFFFFFFF8, top - 8, top - 11, top - 20};
  const uint32_t badChains[] = {0x120000, 0x121000, 0x122000, 0x123000, 0x124000};
  std::memset(guest_HostAddress(0x700000), '\n', 1200);  // a shop text of 1,202 lines
  const std::vector<uint8_t> before(guest_HostAddress(0), guest_HostAddress(0) + top);
  for (uint32_t object : badAddresses) {
    SCOPED_TRACE(object);
    EXPECT_EQ(mod_SupportEntryFaction(object, 0), 0);
    EXPECT_EQ(mod_SupportEntryAvailable(object, 0), 1u);
    EXPECT_EQ(mod_SupportEntryHasFaction(object, 0), 0u);
    EXPECT_EQ(mod_SupportListHasAvailableFaction(object), 0u);
    EXPECT_EQ(mod_SupportItemHasFaction(object), 0u);
    EXPECT_EQ(mod_SupportItemUsable(object, 0x130000), 1u);
    EXPECT_EQ(mod_SupportItemUsable(0x140000, object), 1u);
    mod_ShopLineIndexReset(object);
    mod_ShopLineIndexReserve(object, 0x700000, 1200);
    mod_ExtraGrenadeSlots(object);
    EXPECT_EQ(mod_GrenadeSlotCount(object), 2u);
  }
  for (const uint32_t* list : {std::begin(badAddresses), std::begin(badChains)}) {
    const size_t count =
        list == std::begin(badAddresses) ? std::size(badAddresses) : std::size(badChains);
    for (size_t i = 0; i < count; ++i) {
      const uint32_t object = list[i];
      SCOPED_TRACE(object);
      EXPECT_EQ(mod_ObjectTemplateHash(object), 0u);
      EXPECT_EQ(mod_IsImpactStunAmmo(object), 0u);
      EXPECT_EQ(mod_ThrowableC4Track(object), -1);
      EXPECT_EQ(mod_VoicePackEffectSet(object, 0x55), 0x55u);
      mod_ApplyAmmoOverride(object);
    }
  }
  // Texts that run past the end, and an ammo record whose last fields would.
  mod_ShopLineIndexReserve(0x600000, top - 100, 101);
  mod_ShopLineIndexReserve(0x600000, 0xFFFFFF00, 0x200);
  mod_ShopLineIndexReserve(0x600000, 0x700000, 0xFFFFFFFF);
  mod_ApplyAmmoOverride(top - 0x100);
  EXPECT_TRUE(std::memcmp(before.data(), guest_HostAddress(0), top) == 0);
}

TEST_F(GameplayTest, SupportFactionsFollowStandings) {
  const uint32_t list = 0x500000;
  const uint32_t tank = TemplateNameHash("tank");  // nk (2), standing high
  const uint32_t heli = TemplateNameHash("heli");  // sk (3), standing low
  const uint32_t car = TemplateNameHash("car");    // mafia (4): no support faction
  const uint32_t other = TemplateNameHash("other");
  const uint32_t items[] = {tank, heli, car, other};
  for (uint32_t i = 0; i < 4; ++i) W32(list + 408 + i * 32, items[i]);
  W32(list + 4496, 4);
  for (uint32_t n = 0; n < 6; ++n) W32(list + 4500 + n * 12, n < 4 ? n : 200 + n);
  W32(list + 6036, 6);
  for (int32_t code = 0; code < 8; ++code) WFloat(kStandings + code * 32, code == 2 ? 5.0f : 0.5f);
  WFloat(kThreshold, 1.0f);

  // Off: the retail answers.
  for (uint32_t n = 0; n < 6; ++n) {
    EXPECT_EQ(mod_SupportEntryAvailable(list, n), 1u);
    EXPECT_EQ(mod_SupportEntryHasFaction(list, n), 0u);
    EXPECT_EQ(mod_SupportEntryFaction(list, n), 0);
  }
  EXPECT_EQ(mod_SupportListHasAvailableFaction(list), 0u);
  W32(0x130000, 0x2E32B8);
  W32(0x140000 + 420, tank);
  EXPECT_EQ(mod_SupportItemUsable(0x140000, 0x130000), 1u);
  EXPECT_EQ(mod_SupportItemHasFaction(0x140000), 0u);

  SetFactions({{tank, 2}, {heli, 3}, {car, 4}});
  struct Row {
    uint32_t n;
    int32_t faction;
    uint32_t available;
    uint32_t hasFaction;
  };
  const Row rows[] = {
      {0, 2, 1, 1}, {1, 3, 0, 1},   {2, 4, 0, 0}, {3, 0, 0, 0},  // unlisted counts as 4
      {4, 0, 0, 0}, {5, 0, 0, 0},                                // item index past the items
      {6, 0, 0, 0}, {128, 0, 0, 0},                              // past the entries
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.n);
    EXPECT_EQ(mod_SupportEntryFaction(list, row.n), row.faction);
    EXPECT_EQ(mod_SupportEntryAvailable(list, row.n), row.available);
    EXPECT_EQ(mod_SupportEntryHasFaction(list, row.n), row.hasFaction);
  }
  EXPECT_EQ(mod_SupportListHasAvailableFaction(list), 1u);
  // The standing must be strictly above the threshold.
  WFloat(kStandings + 2 * 32, 1.0f);
  EXPECT_EQ(mod_SupportEntryAvailable(list, 0), 0u);
  EXPECT_EQ(mod_SupportListHasAvailableFaction(list), 0u);
  WFloat(kStandings + 4 * 32, 2.0f);  // mafia's standing decides for unlisted entries
  EXPECT_EQ(mod_SupportEntryAvailable(list, 3), 1u);
  EXPECT_EQ(mod_SupportListHasAvailableFaction(list), 0u);  // but mafia is no support faction
  WFloat(kStandings + 2 * 32, 5.0f);
  // Entry and item counts of 0 or less, an entry index of 128, more than 128 entries.
  W32(list + 6036, 0);
  EXPECT_EQ(mod_SupportEntryFaction(list, 0), 0);
  EXPECT_EQ(mod_SupportListHasAvailableFaction(list), 0u);
  W32(list + 6036, 0xFFFFFFFF);
  EXPECT_EQ(mod_SupportEntryFaction(list, 0), 0);
  EXPECT_EQ(mod_SupportListHasAvailableFaction(list), 0u);
  W32(list + 6036, 200);
  W32(list + 4500 + 128 * 12, 0);
  EXPECT_EQ(mod_SupportEntryFaction(list, 128), 0);
  EXPECT_EQ(mod_SupportListHasAvailableFaction(list), 0u);
  W32(list + 6036, 128);
  EXPECT_EQ(mod_SupportListHasAvailableFaction(list), 1u);
  W32(list + 6036, 6);
  W32(list + 4496, 0xFFFFFFFF);
  EXPECT_EQ(mod_SupportEntryFaction(list, 0), 0);
  W32(list + 4496, 4);

  // Items: the owner kind decides whether the standing applies.
  EXPECT_EQ(mod_SupportItemUsable(0, 0x130000), 1u);
  EXPECT_EQ(mod_SupportItemUsable(0x140000, 0x130000), 1u);
  EXPECT_EQ(mod_SupportItemHasFaction(0x140000), 1u);
  W32(0x140000 + 420, heli);
  EXPECT_EQ(mod_SupportItemUsable(0x140000, 0x130000), 0u);
  EXPECT_EQ(mod_SupportItemUsable(0x140000, 0), 1u);
  W32(0x130000, 0x2E32B4);
  EXPECT_EQ(mod_SupportItemUsable(0x140000, 0x130000), 1u);
  W32(0x140000 + 420, car);
  EXPECT_EQ(mod_SupportItemHasFaction(0x140000), 0u);
  W32(0x140000 + 420, other);
  EXPECT_EQ(mod_SupportItemHasFaction(0x140000), 0u);
}

TEST_F(GameplayTest, SupportListsLookAtTheirFirst128ItemsOnly) {
  const uint32_t list = 0x500000;
  const uint32_t tank = TemplateNameHash("tank");  // nk (2), standing high
  // 200 items; entries name the items 126, 127 and 128, all tanks. Item 128's word lies where
  // the first entry's unused second word is.
  for (uint32_t item = 126; item <= 128; ++item) W32(list + 408 + item * 32, tank);
  W32(list + 4496, 200);
  for (uint32_t n = 0; n < 3; ++n) W32(list + 4500 + n * 12, 126 + n);
  W32(list + 6036, 3);
  WFloat(kStandings + 2 * 32, 5.0f);
  WFloat(kStandings + 4 * 32, 0.5f);
  WFloat(kThreshold, 1.0f);
  SetFactions({{tank, 2}});
  struct Row {
    uint32_t n;
    int32_t faction;
    uint32_t available;
    uint32_t hasFaction;
  };
  const Row rows[] = {{0, 2, 1, 1}, {1, 2, 1, 1}, {2, 0, 0, 0}};  // item 128 is not looked at
  for (const Row& row : rows) {
    SCOPED_TRACE(row.n);
    EXPECT_EQ(mod_SupportEntryFaction(list, row.n), row.faction);
    EXPECT_EQ(mod_SupportEntryAvailable(list, row.n), row.available);
    EXPECT_EQ(mod_SupportEntryHasFaction(list, row.n), row.hasFaction);
  }
  // Only the entry naming item 128 holds a faction: the list offers none.
  W32(list + 4500, 128);
  W32(list + 4512, 128);
  EXPECT_EQ(mod_SupportListHasAvailableFaction(list), 0u);
  W32(list + 4512, 127);
  EXPECT_EQ(mod_SupportListHasAvailableFaction(list), 1u);
}

TEST_F(GameplayTest, ThrowableC4TracksUntilItsEventAndAmmoIsRewritten) {
  const uint32_t c4 = TemplateNameHash("c4_pack");
  const uint32_t stun = TemplateNameHash("shell");
  mod_Config.throwableC4Hashes[0] = c4;
  mod_Config.throwableC4Values[0] = 1;
  mod_Config.throwableC4Hashes[1] = TemplateNameHash("c4_old");
  mod_Config.throwableC4Values[1] = 0;
  mod_Config.throwableC4Count = 2;
  ObjectWithTemplate(0x100000, c4);
  ObjectWithTemplate(0x101000, TemplateNameHash("c4_old"));
  ObjectWithTemplate(0x102000, c4);

  EXPECT_EQ(mod_IsThrowableC4(0x100000), 1u);
  EXPECT_EQ(mod_IsThrowableC4(0x101000), 0u);
  EXPECT_EQ(mod_ThrowableC4Track(0x101000), -1);
  EXPECT_EQ(mod_ThrowableC4Pending(), 0u);
  EXPECT_EQ(mod_ThrowableC4Track(0x100000), 0);
  EXPECT_EQ(mod_ThrowableC4Changed(), 1u);
  mod_ThrowableC4ClearChanged();
  EXPECT_EQ(mod_ThrowableC4Track(0x100000), 0);
  EXPECT_EQ(mod_ThrowableC4Changed(), 0u);
  mod_ThrowableC4OnEvent(kC4Event ^ 1);
  EXPECT_EQ(mod_ThrowableC4Track(0x100000), 0);
  mod_ThrowableC4OnEvent(kC4Event);
  EXPECT_EQ(mod_ThrowableC4Track(0x100000), 1);
  EXPECT_EQ(mod_ThrowableC4Track(0x102000), 0);  // thrown after the event: waits
  EXPECT_EQ(mod_ThrowableC4Pending(), 1u);
  mod_ThrowableC4Untrack(0x100000);
  EXPECT_EQ(mod_ThrowableC4Changed(), 1u);
  mod_ThrowableC4Untrack(0x102000);
  mod_ThrowableC4ClearChanged();
  mod_ThrowableC4Untrack(0x102000);
  EXPECT_EQ(mod_ThrowableC4Changed(), 0u);
  EXPECT_EQ(mod_ThrowableC4Pending(), 0u);
  EXPECT_EQ(mod_ThrowableC4Track(0x100000), 0);  // tracked afresh

  // The ammo override: throwable C4, then impact stun, then an ordinary record.
  auto fillRecord = [](uint32_t record) {
    for (uint32_t offset = 360; offset < 424; offset += 4)
      W32(record + offset, 0x11110000 + offset);
  };
  fillRecord(0x100000);
  mod_ApplyAmmoOverride(0x100000);
  EXPECT_EQ(R32(0x100000 + 416), 0x25124F2Du);
  EXPECT_EQ(R32(0x100000 + 420), 0x25124F2Du);
  EXPECT_EQ(R32(0x100000 + 372), 0x11110000u + 372);
  ObjectWithTemplate(0x103000, stun);
  fillRecord(0x103000);
  mod_ApplyAmmoOverride(0x103000);  // impact stun is off
  EXPECT_EQ(R32(0x103000 + 416), 0x11110000u + 416);
  EXPECT_EQ(mod_IsImpactStunAmmo(0x103000), 0u);
  mod_Config.impactStunAmmo = 1;
  mod_Config.impactStunAmmoTemplates[0] = {stun, 1};
  mod_Config.impactStunAmmoCount = 1;
  EXPECT_EQ(mod_IsImpactStunAmmo(0x103000), 1u);
  mod_ApplyAmmoOverride(0x103000);
  for (uint32_t offset = 360; offset < 424; offset += 4) {
    uint32_t expected = 0x11110000 + offset;
    if (offset == 372 || offset == 376 || offset == 380 || offset == 384 || offset == 396 ||
        offset == 400) {
      expected = 0;
    }
    if (offset == 416 || offset == 420) expected = 0xECA96359;
    EXPECT_EQ(R32(0x103000 + offset), expected) << offset;
  }

  // Voice packs.
  mod_Config.voicePacks[0] = {stun, 0x77777777};
  mod_Config.voicePackCount = 1;
  EXPECT_EQ(mod_VoicePackEffectSet(0x103000, 5), 0x77777777u);
  EXPECT_EQ(mod_VoicePackEffectSet(0x101000, 5), 5u);
}

TEST_F(GameplayTest, ExtraGrenadeSlotKeepsTheGrenadesHeld) {
  const uint32_t player = 0x150000;
  W32(player + 1984, 0xAAAA0001);
  W32(player + 1988, 0xBBBB0002);
  mod_ExtraGrenadeSlots(player);  // off
  EXPECT_EQ(mod_GrenadeSlotAddress(player), player + 1984);
  EXPECT_EQ(mod_GrenadeSlotCount(player), 2u);

  mod_Config.extraGrenadeSlot = 1;
  mod_ExtraGrenadeSlots(player);
  const uint32_t block = mod_GrenadeSlotAddress(player);
  EXPECT_NE(block, player + 1984);
  EXPECT_EQ(block % 16, 0u);
  EXPECT_GE(xbox_HeapBlockSize(block), 12u);
  EXPECT_EQ(mod_GrenadeSlotCount(player), 3u);
  EXPECT_EQ(R32(block), 0xAAAA0001u);
  EXPECT_EQ(R32(block + 4), 0xBBBB0002u);
  EXPECT_EQ(R32(block + 8), 0u);
  W32(block + 8, 0xCCCC0003);
  mod_ExtraGrenadeSlots(player);  // a second call keeps the block
  EXPECT_EQ(mod_GrenadeSlotAddress(player), block);
  EXPECT_EQ(R32(block + 8), 0xCCCC0003u);
  EXPECT_EQ(mod_GrenadeSlotCount(player + 4), 2u);

  mod_ExtraGrenadeSlotsFree(player);
  EXPECT_EQ(xbox_HeapBlockSize(block), 0u);
  EXPECT_EQ(mod_GrenadeSlotAddress(player), player + 1984);
  EXPECT_EQ(mod_GrenadeSlotCount(player), 2u);
  mod_ExtraGrenadeSlotsFree(player);  // nothing left to free
}

TEST_F(GameplayTest, WorldPropertyPools) {
  EXPECT_EQ(mod_WorldPropertySlot(0), kRetailPool);
  EXPECT_EQ(mod_WorldPropertySlot(39999), kRetailPool + 39999 * 8);
  EXPECT_EQ(mod_WorldPropertyIndex(kRetailPool + 39999 * 8), 39999u);
  EXPECT_EQ(mod_WorldPropertyIndex(kRetailPool), 0u);

  mod_Config.expandedWorldProperties = 1;
  testing::internal::CaptureStderr();
  const uint32_t pool = mod_WorldPropertySlot(0);
  EXPECT_EQ(mod_WorldPropertySlot(262143), pool + 262143 * 8);
  const std::string announced = testing::internal::GetCapturedStderr();
  char line[80];
  std::snprintf(line, sizeof line, "[WORLD-PROPERTIES] mod pool=%08X capacity=262144\n", pool);
  EXPECT_EQ(announced, line);
  EXPECT_EQ(pool % 16, 0u);
  EXPECT_GE(xbox_HeapBlockSize(pool), 0x200000u);
  EXPECT_EQ(mod_WorldPropertyIndex(pool + 262143 * 8), 262143u);
}

TEST_F(GameplayTest, ShopLineIndexFor513LinesAndBack) {
  const uint32_t shop = 0x600000;
  const uint32_t text = 0x700000;
  W32(shop + 16, 512);
  W32(shop + 20, kRetailShopIndex);
  auto reserve = [&](const std::string& bytes) {
    std::memcpy(guest_HostAddress(text), bytes.data(), bytes.size());
    mod_ShopLineIndexReserve(shop, text, static_cast<uint32_t>(bytes.size()));
  };
  reserve(std::string(510, '\n') + "x");
  EXPECT_EQ(R32(shop + 16), 512u);
  EXPECT_EQ(R32(shop + 20), kRetailShopIndex);
  reserve("");
  mod_ShopLineIndexReserve(shop, text, 0);
  EXPECT_EQ(R32(shop + 20), kRetailShopIndex);

  const uint32_t probe = xbox_HeapAllocDefault(16, 16);  // where the heap's free space begins
  xbox_HeapFree(probe);
  reserve(std::string(511, '\n'));
  EXPECT_EQ(R32(shop + 16), 513u);
  const uint32_t first = R32(shop + 20);
  EXPECT_GE(xbox_HeapBlockSize(first), 513u * 8);
  // CR LF pairs count twice; a second reserve returns the first index before taking its own.
  std::string pairs;
  for (int i = 0; i < 400; ++i) pairs += "line\r\n";
  reserve(pairs);
  EXPECT_EQ(R32(shop + 16), 802u);
  EXPECT_GE(xbox_HeapBlockSize(R32(shop + 20)), 802u * 8);
  mod_ShopLineIndexReset(shop);
  EXPECT_EQ(R32(shop + 16), 512u);
  EXPECT_EQ(R32(shop + 20), kRetailShopIndex);
  // Nothing of either index is left in the heap.
  const uint32_t after = xbox_HeapAllocDefault(16, 16);
  EXPECT_EQ(after, probe);
  xbox_HeapFree(after);
  mod_ShopLineIndexReset(shop);  // the retail index is not the heap's
  EXPECT_EQ(R32(shop + 20), kRetailShopIndex);
}

TEST(GameplayExits, EndWith86AndTheirLine) {
  const std::map<std::string, std::string> rows = {
      {"grenades", "[MOD-COMPATIBILITY] Cannot allocate player grenade slots"},
      {"pool", "[WORLD-PROPERTIES] cannot allocate mod property pool: 262144 (0x00040000)"},
      {"shop", "[SHOP] Cannot allocate configuration line index"},
      {"retail slot", "[WORLD-PROPERTIES] property index exceeds capacity: 40000 (0x00009C40)"},
      {"below pool", "[WORLD-PROPERTIES] property write outside pool: 4469976 (0x004434D8)"},
      {"misaligned", "[WORLD-PROPERTIES] property write outside pool: 4469996 (0x004434EC)"},
      {"past pool", "[WORLD-PROPERTIES] property index exceeds capacity: 40000 (0x00009C40)"},
      {"both ammo kinds",
       "[mod-compatibility] An ammo template cannot be both impact stun and throwable C4."},
  };
  for (const auto& [name, line] : rows) {
    SCOPED_TRACE(name);
    const kvtest::ChildResult run =
        kvtest::RunChild("GameplayExit", {{kExitVariable, name}, {kModQuietExitSwitch, "1"}});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, kModExitCode) << run.standardError;
    // The exhausted heap reports itself first; the line that ends the run comes last.
    const std::vector<std::string> lines = kvtest::Lines(run.standardError);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), line);
  }
  // The expanded pool's capacity ends the same way (after its announcement).
  const kvtest::ChildResult run = kvtest::RunChild(
      "GameplayExit", {{kExitVariable, "expanded slot"}, {kModQuietExitSwitch, "1"}});
  EXPECT_EQ(run.exitCode, kModExitCode);
  const std::vector<std::string> lines = kvtest::Lines(run.standardError);
  ASSERT_EQ(lines.size(), 2u) << run.standardError;
  EXPECT_EQ(lines[0].substr(0, 29), "[WORLD-PROPERTIES] mod pool=0");
  EXPECT_EQ(lines[1], "[WORLD-PROPERTIES] property index exceeds capacity: 262144 (0x00040000)");
}

}  // namespace
