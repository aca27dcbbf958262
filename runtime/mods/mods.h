// Mods: the settings of modcompatibility.ini (gameplay switches and their tables, the Lua
// configuration text handed to the game's scripts) and the gameplay switches that translated code
// asks for at its mod sites. This is the folder's contract with the others; generated code
// includes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// ---- Settings ----

// Capacities of the tables of modcompatibility.ini.
inline constexpr uint32_t kModHashedRows = 512;    // [SupportFactions], [ImpactStunAmmo]
inline constexpr uint32_t kModScriptRows = 256;    // [ThrowableC4], [VoicePacks]
inline constexpr uint32_t kModContractRows = 512;  // [PermanentContractFailure]
inline constexpr uint32_t kModSaveProfileBytes = 64;
// The Lua configuration text with its terminating NUL fits this many bytes.
inline constexpr uint32_t kModLuaTextBytes = 100000;

// Faction codes of [SupportFactions]; 0 means not listed, and 4 counts as no support faction.
enum ModFactionCode : int32_t {
  kModFactionNone = 0,
  kModFactionNk = 2,
  kModFactionSk = 3,
  kModFactionMafia = 4,
  kModFactionChina = 5,
  kModFactionAllies = 6,
  kModFactionCivilian = 7,
};

// One table row keyed by a TemplateNameHash.
struct ModHashRow {
  uint32_t hash;
  int32_t value;
};
// One [VoicePacks] row: a template's hash and the hash of the effect set it is given.
struct ModVoicePackRow {
  uint32_t templateHash;
  uint32_t effectSetHash;
};

// Process-global, all zero until mod_LoadCompatibility has run, read-only afterwards apart from
// the permadeath-reset flag. Rows are kept in file order and never share a hash.
struct ModCompatibilityConfig {
  uint32_t extendedGraphicsMemory;  // the five lenient [Mods] switches
  uint32_t expandedWorldProperties;
  uint32_t factionSupport;
  uint32_t impactStunAmmo;
  uint32_t extraGrenadeSlot;
  uint32_t throwableC4;  // the five strict [Mods] switches
  uint32_t customVoicePacks;
  uint32_t permadeath;
  uint32_t permanentContractFailure;           // only used while building the Lua text
  uint32_t exopsFollowers;                     // only used while building the Lua text
  ModHashRow supportFactions[kModHashedRows];  // value: faction code 2..7
  uint32_t supportFactionCount;
  ModHashRow impactStunAmmoTemplates[kModHashedRows];  // value: 0 or 1
  uint32_t impactStunAmmoCount;
  uint32_t throwableC4Hashes[kModScriptRows];
  uint8_t throwableC4Values[kModScriptRows];  // 0 or 1, parallel to the hashes
  uint32_t throwableC4Count;
  ModVoicePackRow voicePacks[kModScriptRows];
  uint32_t voicePackCount;
  char saveProfile[kModSaveProfileBytes];        // 0..62 lower-case characters, NUL-terminated
  std::atomic<uint32_t> permadeathResetPending;  // changed only by atomic exchange
};

extern ModCompatibilityConfig mod_Config;

// 32-bit FNV-1a over the bytes of a name, each byte ORed with 0x20 first (so ASCII letters match
// in either case); the key of the game's templates and of every modcompatibility.ini table.
inline constexpr uint32_t TemplateNameHash(std::string_view name) {
  uint32_t hash = 0x811C9DC5u;
  for (char c : name) {
    hash = (hash ^ (static_cast<uint8_t>(c) | 0x20u)) * 16777619u;
  }
  return hash;
}

// Not empty, not "." or "..", and only ASCII letters, digits, '_', '-' and '.'.
bool mod_IsValidTemplateName(std::string_view name);

// Reads modcompatibility.ini beside the program into mod_Config and the Lua text, then selects
// the guest RAM bank (xbox_SetExtendedBank). Returns only on success: an invalid file ends the
// process with exit code 86 after one line on standard error and a message box. No file: every
// feature off.
void mod_LoadCompatibility();

// The Lua configuration text (empty when neither contracts nor followers are on).
const char* mod_LuaConfigText();
// The permadeath save profile (empty when unset).
const char* mod_SaveProfile();

// ---- Accessors of the settings (no guest access) ----

// 0 or 1.
uint32_t mod_ExpandedWorldPropertiesEnabled();
uint32_t mod_ExtraGrenadeSlotEnabled();
uint32_t mod_FactionSupportEnabled();
uint32_t mod_ImpactStunAmmoEnabled();
// Faction code 2..7 of a template hash; 0 when faction support is off or the hash is not listed.
int32_t mod_SupportFaction(uint32_t templateHash);
// [ImpactStunAmmo] value 0 or 1 (0 when impact stun ammo is off or the hash is not listed).
uint32_t mod_ImpactStunAmmoValue(uint32_t templateHash);
// [ThrowableC4] value 0 or 1 (0 when not listed).
uint32_t mod_ThrowableC4Value(uint32_t templateHash);
// [VoicePacks] effect-set hash, or 0 when not listed.
uint32_t mod_VoicePackValue(uint32_t templateHash);

// ---- Gameplay switches called by translated code (guest addresses are u32) ----
// Every guest word is read or written only after guest_IsPointerRange passed; a failed check
// gives the function's neutral answer and writes nothing.

// Template hash of a game object (key 0x8D39BDE6 along at most 64 property blocks), or 0.
uint32_t mod_ObjectTemplateHash(uint32_t object);

// -1 not a throwable C4; 0 tracked and waiting; 1 triggered.
int32_t mod_ThrowableC4Track(uint32_t object);
// Stops tracking the object (nothing when it is not tracked).
void mod_ThrowableC4Untrack(uint32_t object);
// Event 0xDA313ED2 triggers every tracked charge; other events do nothing.
void mod_ThrowableC4OnEvent(uint32_t eventHash);
// 1 when any charge is tracked.
uint32_t mod_ThrowableC4Pending();
// The tracking-changed flag, and its clear.
uint32_t mod_ThrowableC4Changed();
void mod_ThrowableC4ClearChanged();
// The [ThrowableC4] value of the object's template.
uint32_t mod_IsThrowableC4(uint32_t object);
// 1 when impact stun ammo is on and the object's template is enabled.
uint32_t mod_IsImpactStunAmmo(uint32_t object);
// Rewrites the ammo record's fields for throwable C4 or impact stun; other records unchanged.
void mod_ApplyAmmoOverride(uint32_t ammoRecord);
// The [VoicePacks] effect set of the object's template, or `defaultEffectSet`.
uint32_t mod_VoicePackEffectSet(uint32_t object, uint32_t defaultEffectSet);

// Faction code of a support list's entry, or 0.
int32_t mod_SupportEntryFaction(uint32_t supportList, uint32_t entryIndex);
// 0 or 1 (1 when faction support is off).
uint32_t mod_SupportEntryAvailable(uint32_t supportList, uint32_t entryIndex);
uint32_t mod_SupportEntryHasFaction(uint32_t supportList, uint32_t entryIndex);
uint32_t mod_SupportListHasAvailableFaction(uint32_t supportList);
// 0 or 1 (1 for a null item and when faction support is off).
uint32_t mod_SupportItemUsable(uint32_t item, uint32_t owner);
uint32_t mod_SupportItemHasFaction(uint32_t item);

// Creates the player's three-slot block when the extra grenade slot is on.
void mod_ExtraGrenadeSlots(uint32_t player);
// Returns the player's block to XboxHeap (nothing when there is none).
void mod_ExtraGrenadeSlotsFree(uint32_t player);
// Guest address of the player's grenade slots: its block, else player + 1984.
uint32_t mod_GrenadeSlotAddress(uint32_t player);
// 3 with a block, else 2.
uint32_t mod_GrenadeSlotCount(uint32_t player);

// Guest address of world-property slot n of the pool in force (ends the process past it).
uint32_t mod_WorldPropertySlot(uint32_t slotIndex);
// Slot index of a slot address of the pool in force (ends the process outside it).
uint32_t mod_WorldPropertyIndex(uint32_t slotAddress);

// Gives a shop configuration of more than 512 lines its own line index.
void mod_ShopLineIndexReserve(uint32_t shop, uint32_t text, uint32_t length);
// Puts the shop configuration back on the retail index.
void mod_ShopLineIndexReset(uint32_t shop);

// ---- Permadeath saves ----
// The game's save container "Kestrion Saves": a 512-byte header, then 8 slots of 0xDE00 bytes.
inline constexpr uint32_t kSaveContainerHeaderBytes = 512;
inline constexpr uint32_t kSaveSlotBytes = 0xDE00;
inline constexpr uint32_t kSaveSlotCount = 8;
inline constexpr uint32_t kSaveContainerBytes =
    kSaveContainerHeaderBytes + kSaveSlotCount * kSaveSlotBytes;
inline constexpr uint32_t kPermadeathPathUnits = 260;
inline constexpr char kPermadeathMagic[8] = "KTPDSV1";

// "<profile>.latest-save" in "mod-state" of the save folder: the last slot written completely.
struct PermadeathRecord {
  char magic[8];                                 // "KTPDSV1" and a NUL
  uint16_t containerPath[kPermadeathPathUnits];  // UTF-16 relative to the save root, NUL-ended
  uint32_t slot;
  uint32_t slotCheck;           // header offset 4 + 4k
  uint64_t slotHeaderValue;     // header offset 36 + 8k
  uint8_t slotHeaderEntry[32];  // header offsets 100 + 32k .. 131 + 32k
  uint64_t slotHash;            // FNV-1a 64 of the slot's data
};
static_assert(sizeof(PermadeathRecord) == 584 && offsetof(PermadeathRecord, slot) == 528 &&
                  offsetof(PermadeathRecord, slotHeaderValue) == 536 &&
                  offsetof(PermadeathRecord, slotHeaderEntry) == 544 &&
                  offsetof(PermadeathRecord, slotHash) == 576,
              "the permadeath record file's layout");

// The game's checksum: FNV-1a 32 over sign-extended bytes.
uint32_t mod_SignedFnv1a32(const void* bytes, size_t count);
// Standard FNV-1a 64 over unsigned bytes.
uint64_t mod_Fnv1a64(const void* bytes, size_t count);
// A slot's check value from its 0xDE00 data bytes (three ranges' checksums XORed).
uint32_t mod_SaveSlotCheckValue(const void* slotData);

// With a save folder (UTF-8) and a save profile: creates "mod-state", switches tracking on and
// registers the two observers with the kernel's file layer. Otherwise nothing.
void mod_PermadeathInit(const char* saveFolder);
// True once tracking is on; the record file's path (empty while off).
bool mod_PermadeathTracking();
std::wstring mod_PermadeathRecordPath();
// Names an open file by its final path as GetFinalPathNameByHandleW does (characters written,
// the size needed, or 0). Replaceable where the host cannot name a long path by its handle (Wine
// answers ERROR_MORE_DATA past 260 characters); null restores the host's query.
using ModFinalPathQuery = unsigned long (*)(void* file, wchar_t* path, unsigned long capacity,
                                            unsigned long flags);
void mod_SetFinalPathQuery(ModFinalPathQuery query);
// The file layer's observers: after a successful write with its offset, after a successful
// close. A slot written whole and closed becomes the record; a save that cannot be recorded
// removes the record, so a death never removes an older slot.
void mod_PermadeathOnFileWrite(void* file, int64_t offset, const void* data, uint32_t bytes);
void mod_PermadeathOnFileClose(void* file);
// Sets the reset-pending flag when permadeath is on; takes (clears) it, true when it was set.
void mod_RequestPermadeathReset();
bool mod_TakePermadeathReset();
// Empties the recorded slot after checking container and record: true on success or when there
// is no record; false (container untouched) on any doubt.
bool mod_PermadeathRemoveTrackedSave();
// Replaces the target by a complete new file (written beside it, flushed, moved over it).
bool mod_PermadeathAtomicWrite(const std::wstring& target, const void* data, size_t size);
// Seeks to the start and reads exactly `size` bytes.
bool mod_ReadFileExact(void* handle, void* buffer, size_t size);
// The last component of a path.
std::wstring mod_PathFileName(const std::wstring& path);
// True for a "Kestrion Saves" file in a folder of the save root's "UserData", with no link on
// the way from the file up to and including the save root.
bool mod_IsSaveContainerFile(const std::wstring& path);
