// The switches that follow a game object's template: the template hash of an object, throwable C4
// with its tracking list, impact stun ammo and the ammo override, voice packs, and the
// accessors of the settings' tables. Main thread only, inside translated code.
#include <initializer_list>
#include <new>

#include "runtime/mods/mods_internal.h"

namespace {

// The property key whose value is an object's template hash.
constexpr uint32_t kTemplateHashKey = 0x8D39BDE6;
// Property blocks followed along the parent chain.
constexpr uint32_t kTemplateChainBlocks = 64;
// The event that detonates every tracked charge.
constexpr uint32_t kC4DetonationEvent = 0xDA313ED2;
// Mode words of the ammo record.
constexpr uint32_t kThrowableC4Mode = 0x25124F2D;
constexpr uint32_t kImpactStunMode = 0xECA96359;
// The ammo record reaches up to its mode word at +420.
constexpr uint32_t kAmmoRecordBytes = 424;

// The list owns its nodes. An object's guest address is its identity here, and triggered goes from
// 0 to 1 and stays there until the node is removed.
struct ThrowableC4Node {
  uint32_t object;
  uint32_t triggered;
  ThrowableC4Node* next;
};
ThrowableC4Node* throwableC4List = nullptr;  // newest first
// Raised when a node is added or removed, but not when charges are merely triggered.
uint32_t throwableC4Changed = 0;

// Linear search in which the first match wins, so rows need no order. The result 0 stands both for
// an absent hash and for a row that stores 0.
int32_t HashRowValue(const ModHashRow* rows, uint32_t count, uint32_t hash) {
  for (uint32_t i = 0; i < count; ++i) {
    if (rows[i].hash == hash) return rows[i].value;
  }
  return 0;
}

// The value of `key` among a block's rows sorted by unsigned key; false when absent.
bool SearchRows(uint32_t rows, uint32_t count, uint32_t key, uint32_t* value) {
  uint32_t low = 0;
  uint32_t high = count;
  while (low < high) {
    // The candidates are the half-open range from low to high. With 5 rows and a key in the last
    // one, middle is 2, low becomes 3, and the next middle, 4, hits.
    const uint32_t middle = low + (high - low) / 2;
    const uint32_t rowKey = guest_ReadU32(rows + middle * 8);
    if (rowKey == key) {
      *value = guest_ReadU32(rows + middle * 8 + 4);
      return true;
    }
    // The comparison must stay unsigned: kTemplateHashKey has its top bit set and would sort
    // before small keys if it were compared as signed.
    if (rowKey < key) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return false;
}

}  // namespace

uint32_t mod_ExpandedWorldPropertiesEnabled() {
  return mod_Config.expandedWorldProperties;
}
uint32_t mod_ExtraGrenadeSlotEnabled() {
  return mod_Config.extraGrenadeSlot;
}
uint32_t mod_FactionSupportEnabled() {
  return mod_Config.factionSupport;
}
uint32_t mod_ImpactStunAmmoEnabled() {
  return mod_Config.impactStunAmmo;
}

int32_t mod_SupportFaction(uint32_t templateHash) {
  if (!mod_Config.factionSupport) return kModFactionNone;
  return HashRowValue(mod_Config.supportFactions, mod_Config.supportFactionCount, templateHash);
}

uint32_t mod_ImpactStunAmmoValue(uint32_t templateHash) {
  if (!mod_Config.impactStunAmmo) return 0;
  return static_cast<uint32_t>(HashRowValue(mod_Config.impactStunAmmoTemplates,
                                            mod_Config.impactStunAmmoCount, templateHash));
}

// There is no switch to test here; an empty table answers 0 for every hash.
uint32_t mod_ThrowableC4Value(uint32_t templateHash) {
  for (uint32_t i = 0; i < mod_Config.throwableC4Count; ++i) {
    if (mod_Config.throwableC4Hashes[i] == templateHash) return mod_Config.throwableC4Values[i];
  }
  return 0;
}

uint32_t mod_VoicePackValue(uint32_t templateHash) {
  for (uint32_t i = 0; i < mod_Config.voicePackCount; ++i) {
    if (mod_Config.voicePacks[i].templateHash == templateHash) {
      return mod_Config.voicePacks[i].effectSetHash;
    }
  }
  return 0;
}

// Goes from the object's word at +8 to a descriptor and from its word at +4 to the first property
// block, then up the parents. The nearest block that holds the key wins, so a child's value hides
// its parent's. Failed reads and a missing key both give 0.
uint32_t mod_ObjectTemplateHash(uint32_t object) {
  uint32_t descriptor = 0;
  if (!mod_ReadGuestU32(object, 8, &descriptor) || descriptor == 0) return 0;
  uint32_t block = 0;
  if (!mod_ReadGuestU32(descriptor, 4, &block)) return 0;
  // The limit also ends the walk when the parent links form a loop.
  for (uint32_t visited = 0; visited < kTemplateChainBlocks && block != 0; ++visited) {
    // Parent at +0, signed 16-bit row count at +4, rows at +8.
    const uint32_t header = mod_GuestField(block, 0, 12);
    if (header == 0) return 0;
    // Only the low half of the word is the count. 0xFFFF becomes -1, so that block's rows are
    // skipped while its parent is still followed.
    const int16_t count = static_cast<int16_t>(guest_ReadU32(header + 4) & 0xFFFF);
    if (count > 0) {
      const uint32_t rows = guest_ReadU32(header + 8);
      // The whole row range is checked once here because SearchRows does no range checks itself.
      if (!guest_IsPointerRange(rows, uint64_t{8} * static_cast<uint32_t>(count))) return 0;
      uint32_t value = 0;
      if (SearchRows(rows, static_cast<uint32_t>(count), kTemplateHashKey, &value)) return value;
    }
    block = guest_ReadU32(header);
  }
  return 0;
}

// Returns -1 for an object that is not throwable C4, 0 for a tracked charge still waiting and 1
// once the detonation event has marked it. Repeated calls for one object do not add a second node.
int32_t mod_ThrowableC4Track(uint32_t object) {
  if (mod_ThrowableC4Value(mod_ObjectTemplateHash(object)) == 0) return -1;
  for (const ThrowableC4Node* node = throwableC4List; node != nullptr; node = node->next) {
    if (node->object == object) return static_cast<int32_t>(node->triggered);
  }
  auto* node = new (std::nothrow) ThrowableC4Node{object, 0, throwableC4List};
  if (node == nullptr) mod_CompatFatal("Could not track throwable C4.");
  throwableC4List = node;
  throwableC4Changed = 1;
  return 0;
}

void mod_ThrowableC4Untrack(uint32_t object) {
  // Walking the links rather than the nodes lets the head be removed in the same way as any later
  // node.
  for (ThrowableC4Node** link = &throwableC4List; *link != nullptr; link = &(*link)->next) {
    if ((*link)->object == object) {
      ThrowableC4Node* node = *link;
      *link = node->next;
      delete node;
      throwableC4Changed = 1;
      return;
    }
  }
}

// Marks the charges tracked at this moment and leaves them in the list; one tracked after the
// event starts at 0 again.
void mod_ThrowableC4OnEvent(uint32_t eventHash) {
  if (eventHash != kC4DetonationEvent) return;
  for (ThrowableC4Node* node = throwableC4List; node != nullptr; node = node->next) {
    node->triggered = 1;
  }
}

uint32_t mod_ThrowableC4Pending() {
  return throwableC4List != nullptr ? 1 : 0;
}

uint32_t mod_ThrowableC4Changed() {
  return throwableC4Changed;
}

void mod_ThrowableC4ClearChanged() {
  throwableC4Changed = 0;
}

// Returns the table's value as it stands, which need not be 1.
uint32_t mod_IsThrowableC4(uint32_t object) {
  return mod_ThrowableC4Value(mod_ObjectTemplateHash(object));
}

uint32_t mod_IsImpactStunAmmo(uint32_t object) {
  if (!mod_Config.impactStunAmmo) return 0;
  return mod_ImpactStunAmmoValue(mod_ObjectTemplateHash(object)) == 1 ? 1 : 0;
}

void mod_ApplyAmmoOverride(uint32_t ammoRecord) {
  // Covers the record through the word at +420, so every offset written below lies inside the
  // checked range.
  const uint32_t record = mod_GuestField(ammoRecord, 0, kAmmoRecordBytes);
  if (record == 0) return;
  const uint32_t hash = mod_ObjectTemplateHash(record);
  const bool impactStun = mod_Config.impactStunAmmo && mod_ImpactStunAmmoValue(hash) == 1;
  if (mod_ThrowableC4Value(hash) == 1) {
    // The conflict has to be caught before any write, since both kinds use the mode words at +416
    // and +420.
    if (impactStun)
      mod_CompatFatal("An ammo template cannot be both impact stun and throwable C4.");
    guest_WriteU32(record + 420, kThrowableC4Mode);
    guest_WriteU32(record + 416, kThrowableC4Mode);
  } else if (impactStun) {
    for (uint32_t offset : {376u, 372u, 384u, 380u, 400u, 396u}) guest_WriteU32(record + offset, 0);
    guest_WriteU32(record + 416, kImpactStunMode);
    guest_WriteU32(record + 420, kImpactStunMode);
  }
}

uint32_t mod_VoicePackEffectSet(uint32_t object, uint32_t defaultEffectSet) {
  const uint32_t effectSet = mod_VoicePackValue(mod_ObjectTemplateHash(object));
  return effectSet != 0 ? effectSet : defaultEffectSet;
}

// Frees every node and also drops the changed flag, so nothing from before the reset is reported
// afterwards.
void mod_ResetThrowableC4Tracking() {
  while (throwableC4List != nullptr) {
    ThrowableC4Node* node = throwableC4List;
    throwableC4List = node->next;
    delete node;
  }
  throwableC4Changed = 0;
}
