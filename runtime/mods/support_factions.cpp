// Support factions: support items, and the game's lists of them, gain the faction of their
// template and are available only while the player's standing with that faction is above the
// game's threshold. With faction support off every answer is the one of the retail game.
#include <cstring>

#include "runtime/mods/mods_internal.h"

namespace {

// The support list: items of 32 bytes at +408 with their count at +4496, entries of 12 bytes at
// +4500 with their count at +6036; at most 128 of each are looked at.
constexpr uint32_t kListItems = 408;
constexpr uint32_t kListItemBytes = 32;
constexpr uint32_t kListItemCount = 4496;
constexpr uint32_t kListEntries = 4500;
constexpr uint32_t kListEntryBytes = 12;
constexpr uint32_t kListEntryCount = 6036;
constexpr uint32_t kListLimit = 128;
// A support item's template hash.
constexpr uint32_t kItemTemplateHash = 420;
// The owner kind that the faction check applies to.
constexpr uint32_t kCheckedOwnerKind = 0x2E32B8;
// Faction standings: 32-byte rows by faction code, a float first; and the threshold float.
constexpr uint32_t kFactionStandings = 0x323358;
constexpr uint32_t kFactionStandingRowBytes = 32;
constexpr uint32_t kFactionThreshold = 0x2E6CE8;

// Whether the player's standing with a faction is strictly above the threshold; false when the
// game's table cannot be read.
bool FactionStandingHigh(int32_t code) {
  uint32_t standingBits = 0;
  uint32_t thresholdBits = 0;
  if (!mod_ReadGuestU32(kFactionStandings, static_cast<uint32_t>(code) * kFactionStandingRowBytes,
                        &standingBits) ||
      !mod_ReadGuestU32(kFactionThreshold, 0, &thresholdBits)) {
    return false;
  }
  float standing;
  float threshold;
  std::memcpy(&standing, &standingBits, 4);
  std::memcpy(&threshold, &thresholdBits, 4);
  return standing > threshold;
}

bool CountsAsFaction(int32_t code) {
  return code != kModFactionNone && code != kModFactionMafia;
}

// The faction code of an entry (0 for an index out of range); false when a guest word of the
// list could not be read.
bool EntryFaction(uint32_t list, uint32_t n, int32_t* code) {
  *code = kModFactionNone;
  uint32_t entryCount = 0;
  if (!mod_ReadGuestU32(list, kListEntryCount, &entryCount)) return false;
  if (static_cast<int32_t>(entryCount) <= 0 || n >= entryCount || n >= kListLimit) return true;
  uint32_t itemIndex = 0;
  uint32_t itemCount = 0;
  if (!mod_ReadGuestU32(list, kListEntries + n * kListEntryBytes, &itemIndex) ||
      !mod_ReadGuestU32(list, kListItemCount, &itemCount)) {
    return false;
  }
  if (static_cast<int32_t>(itemCount) <= 0 || itemIndex >= itemCount || itemIndex >= kListLimit) {
    return true;
  }
  uint32_t hash = 0;
  if (!mod_ReadGuestU32(list, kListItems + itemIndex * kListItemBytes, &hash)) return false;
  *code = mod_SupportFaction(hash);
  return true;
}

// The faction code of an item's template; false when the item's word could not be read.
bool ItemFaction(uint32_t item, int32_t* code) {
  uint32_t hash = 0;
  if (!mod_ReadGuestU32(item, kItemTemplateHash, &hash)) return false;
  *code = mod_SupportFaction(hash);
  return true;
}

}  // namespace

int32_t mod_SupportEntryFaction(uint32_t supportList, uint32_t entryIndex) {
  if (!mod_Config.factionSupport) return kModFactionNone;
  int32_t code = kModFactionNone;
  return EntryFaction(supportList, entryIndex, &code) ? code : kModFactionNone;
}

uint32_t mod_SupportEntryAvailable(uint32_t supportList, uint32_t entryIndex) {
  if (!mod_Config.factionSupport) return 1;
  int32_t code = kModFactionNone;
  if (!EntryFaction(supportList, entryIndex, &code)) return 1;
  if (code == kModFactionNone) code = kModFactionMafia;
  return FactionStandingHigh(code) ? 1 : 0;
}

uint32_t mod_SupportEntryHasFaction(uint32_t supportList, uint32_t entryIndex) {
  return CountsAsFaction(mod_SupportEntryFaction(supportList, entryIndex)) ? 1 : 0;
}

uint32_t mod_SupportListHasAvailableFaction(uint32_t supportList) {
  if (!mod_Config.factionSupport) return 0;
  uint32_t entryCount = 0;
  if (!mod_ReadGuestU32(supportList, kListEntryCount, &entryCount)) return 0;
  if (static_cast<int32_t>(entryCount) > static_cast<int32_t>(kListLimit)) return 0;
  const int32_t entries = static_cast<int32_t>(entryCount);
  for (int32_t n = 0; n < entries; ++n) {
    int32_t code = kModFactionNone;
    if (!EntryFaction(supportList, static_cast<uint32_t>(n), &code)) return 0;
    if (CountsAsFaction(code) && FactionStandingHigh(code)) return 1;
  }
  return 0;
}

uint32_t mod_SupportItemUsable(uint32_t item, uint32_t owner) {
  if (!mod_Config.factionSupport || item == 0) return 1;
  int32_t code = kModFactionNone;
  if (!ItemFaction(item, &code) || code == kModFactionNone || owner == 0) return 1;
  uint32_t ownerKind = 0;
  if (!mod_ReadGuestU32(owner, 0, &ownerKind) || ownerKind != kCheckedOwnerKind) return 1;
  return FactionStandingHigh(code) ? 1 : 0;
}

uint32_t mod_SupportItemHasFaction(uint32_t item) {
  if (!mod_Config.factionSupport || item == 0) return 0;
  int32_t code = kModFactionNone;
  return ItemFaction(item, &code) && CountsAsFaction(code) ? 1 : 0;
}
