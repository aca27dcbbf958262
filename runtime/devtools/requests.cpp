// Developer tools: the request words the tools window posts and the game-thread hooks take, the
// mission table and scripts, the transition test file, and the state the developer hooks share.
// One producer and one consumer meet on each word through atomic exchange and compare-exchange,
// so a request is never lost or taken twice.
#include "runtime/devtools/devtools.h"
#include "runtime/devtools/devtools_internal.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace {

// Zero is a usable spawn word, so this slot has its own empty value; the boids, relations and
// travel slots use 0 for empty.
std::atomic<int32_t> spawnRequest{kDevSpawnNone};
std::atomic<int32_t> boidsRequest{0};
std::atomic<int32_t> relationsRequest{0};
std::atomic<int32_t> travelRequest{0};
std::atomic<int32_t> playerFlags{0};
std::atomic<int32_t> provinceState{0};
// These two are plain variables, unlike the slots above, so they must be used from one thread.
int32_t spawnActive = 0;
uint32_t lastSpawnedId = 0;

constexpr uint32_t kSquadSizes[] = {1, 4, 8, 12};
constexpr int32_t kLoadoutLimit = 16;
constexpr int32_t kCrewModeLimit = 2;
constexpr int32_t kCrewFactionLimit = 4;
// Bit 10, just above the ten-bit row number, tells a troop word from a vehicle word.
constexpr uint32_t kTroopBit = 0x400;
// Lies above the mission words, which end at 0x2FF, so both kinds can share the travel slot.
constexpr uint32_t kTravelWord = 0x400;

const char* const kFactionNames[kDevFactionCount] = {
    "Player / Kestrion", "North Korean",   "South Korean", "Russian Mafia",
    "Chinese",           "Allied Nations", "Civilian"};
const char* const kRelationNames[kDevRelationCount] = {"Hostile", "Unfriendly", "Neutral",
                                                       "Friendly"};
const char* const kMissionFactionIds[] = {"allies", "china", "mafia", "sk"};
// The Allied Nations tab differs by province; the other tabs offer 1..6 in both.
constexpr uint32_t kAlliedMissions[2][6] = {{1, 3, 4, 5, 6, 8}, {1, 3, 4, 2, 8, 0}};
const char* const kProvinceMaps[2] = {"sw", "nw"};

// The transition test file: named once, polled at most every 250 ms.
struct TransitionFile {
  bool started = false;
  std::string path;
  uint64_t lastPoll = 0;
  uint32_t highestSequence = 0;
};
TransitionFile transition;

// Searches the numbers the tab offers. A province or tab out of range has a count of 0 and so
// offers nothing, which lets callers use this as their bounds check before indexing the tables.
bool MissionOffered(uint32_t province, uint32_t tab, uint32_t number) {
  const uint32_t count = devtools_MissionCount(province, tab);
  for (uint32_t i = 0; i < count; ++i)
    if (devtools_MissionNumber(province, tab, i) == number) return true;
  return false;
}

// A compare-exchange from 0: a pending request is never overwritten.
bool PostIfEmpty(std::atomic<int32_t>& slot, uint32_t word) {
  // On failure the exchange overwrites expected, so it is a fresh local for each call.
  int32_t expected = 0;
  return slot.compare_exchange_strong(expected, static_cast<int32_t>(word));
}

// Reads the file name on the first call, then looks at the file at intervals and posts a word when
// its sequence number is higher than the last one seen.
void PollTransitionFile() {
  if (!transition.started) {
    transition.started = true;
    transition.path = devtools_IsolatedTestFile("KESTRION_TEST_TRANSITION_FILE");
  }
  if (transition.path.empty() || devtools_MenuEnabled() != 1) return;
  const uint64_t now = devtools_Milliseconds();
  // With a last poll at 1000, a call at 1249 returns here and one at 1250 reads the file.
  if (now - transition.lastPoll <= 249) return;
  transition.lastPoll = now;
  char text[256];
  if (!devtools_ReadTestFile(transition.path, text, sizeof text)) return;
  // "sequence word": a decimal sequence and a hexadecimal word, each fitting 32 bits; a line
  // whose numbers are signed, too long or malformed is ignored rather than read as 4294967295.
  const char* at = text;
  uint32_t sequence = 0, word = 0;
  if (!devtools_ReadDecimalToken(&at, &sequence) || !devtools_ReadHexToken(&at, &word)) return;
  // The file may stay in place: the same number is ignored on later polls. As the highest starts
  // at 0, the first usable sequence is 1.
  if (sequence <= transition.highestSequence) return;
  transition.highestSequence = sequence;
  PostIfEmpty(travelRequest, word);
}

}  // namespace

int32_t devtools_SpawnActive() {
  return spawnActive;
}
void devtools_SetSpawnActive(int32_t value) {
  spawnActive = value;
}
uint32_t devtools_LastSpawnedId() {
  return lastSpawnedId;
}
void devtools_SetLastSpawnedId(uint32_t id) {
  lastSpawnedId = id;
}

// Guest memory must exist before the two state words can be read, so that test comes first. The
// stack pointer must also lie in a plausible range, because the scratch area is derived from it.
bool devtools_InGameplay() {
  if (!devtools_GuestMemoryExists()) return false;
  const uint32_t esp = guest_Context.esp;
  return esp >= 0x20000 && esp <= 0x3FFFFFF &&
         guest_ReadU32(kDevGameplayWord) == kDevGameplayValue &&
         guest_ReadU32(kDevGameplayWord2) == kDevGameplayValue2;
}

uint32_t devtools_ScratchAddress() {
  // Takes room 0x4000 bytes below the guest stack pointer and rounds down to 16: 0x102345 gives
  // 0xFE340. The lowest stack pointer devtools_InGameplay accepts, 0x20000, gives 0x1C000.
  return (guest_Context.esp - 0x4000) & ~15u;
}

// ---- spawn_request ----

uint32_t devtools_TroopSpawnWord(uint32_t row, int32_t squadSelection, int32_t loadoutSelection) {
  const uint32_t squad =
      squadSelection >= 0 && squadSelection < 4 ? kSquadSizes[squadSelection] : kSquadSizes[0];
  const uint32_t loadout = loadoutSelection >= 0 && loadoutSelection <= kLoadoutLimit
                               ? static_cast<uint32_t>(loadoutSelection)
                               : 0;
  // Packs the row in bits 0 to 9, the troop bit, the squad size less one from bit 16 and the
  // loadout from bit 20. Row 5 with selection 2 (eight troops) and loadout 3 gives 0x370405.
  // Selections out of range have already fallen back to one troop and loadout 0.
  return (row & 0x3FF) | kTroopBit | (squad - 1) << 16 | loadout << 20;
}

uint32_t devtools_VehicleSpawnWord(uint32_t row, int32_t crewModeSelection,
                                   int32_t crewFactionSelection) {
  const uint32_t mode = crewModeSelection >= 0 && crewModeSelection <= kCrewModeLimit
                            ? static_cast<uint32_t>(crewModeSelection)
                            : 0;
  const uint32_t faction = crewFactionSelection >= 0 && crewFactionSelection <= kCrewFactionLimit
                               ? static_cast<uint32_t>(crewFactionSelection)
                               : 0;
  // Row 5 with crew faction 4 and crew mode 2 gives 0xA005. The faction's three bits end at 13,
  // right below the mode, and bit 10 stays clear to mark a vehicle.
  return (row & 0x3FF) | faction << 11 | mode << 14;
}

// Replaces whatever is in the slot and returns the earlier value, unlike the relations and travel
// posts, which refuse while a word is pending.
int32_t devtools_PostSpawnRequest(uint32_t word) {
  return spawnRequest.exchange(static_cast<int32_t>(word));
}

int devtools_TakeSpawnRequest(uint32_t* word) {
  const int32_t previous = spawnRequest.exchange(kDevSpawnNone);
  // Emptiness is tested by sign because word 0 is a real request: vehicle row 0 with the default
  // crew.
  if (previous < 0) return 0;
  if (word != nullptr) *word = static_cast<uint32_t>(previous);
  return 1;
}

// ---- boids_request and player_flags ----

int32_t devtools_RequestBoids() {
  return boidsRequest.exchange(1);
}
int32_t devtools_TakeBoidsRequest() {
  return boidsRequest.exchange(0);
}
void devtools_SetSpawnFlags(uint32_t flags) {
  playerFlags.exchange(static_cast<int32_t>(flags & 3));
}
uint32_t devtools_SpawnFlags() {
  int32_t expected = 0;
  // Works as an atomic read: if the flags are 0 it writes 0 back and expected stays 0, otherwise
  // the exchange fails and loads the current flags into expected.
  playerFlags.compare_exchange_strong(expected, 0);
  return static_cast<uint32_t>(expected);
}

// ---- relations_request ----

uint32_t devtools_RelationsWord(int32_t factionA, int32_t factionB, int32_t relation) {
  const int32_t factions = static_cast<int32_t>(kDevFactionCount);
  if (factionA < 0 || factionA >= factions || factionB < 0 || factionB >= factions ||
      factionA == factionB || relation < 0 || relation >= static_cast<int32_t>(kDevRelationCount))
    return 0;
  // Three bits for each faction, then the relation with 4 added. The added 4 sets bit 8, so a
  // valid word differs from 0, the value for refusal and for an empty slot. Factions 1 and 2 with
  // relation 3 give 0x1D1.
  return static_cast<uint32_t>(factionA) | static_cast<uint32_t>(factionB) << 3 |
         (static_cast<uint32_t>(relation) | 4) << 6;
}

// Returns 0 when the choice is invalid, the developer menu is off or an earlier relations request
// has not been taken yet.
int devtools_QueueRelations(int32_t factionA, int32_t factionB, int32_t relation) {
  const uint32_t word = devtools_RelationsWord(factionA, factionB, relation);
  if (word == 0 || devtools_MenuEnabled() != 1) return 0;
  return PostIfEmpty(relationsRequest, word) ? 1 : 0;
}

uint32_t devtools_TakeRelationsRequest() {
  return static_cast<uint32_t>(relationsRequest.exchange(0));
}

const char* devtools_FactionName(uint32_t index) {
  return index < kDevFactionCount ? kFactionNames[index] : nullptr;
}
const char* devtools_RelationName(uint32_t index) {
  return index < kDevRelationCount ? kRelationNames[index] : nullptr;
}

// ---- travel_request, missions and scripts ----

uint32_t devtools_MissionCount(uint32_t province, uint32_t tab) {
  if (province > 1 || tab > 3) return 0;
  // The Allied Nations row of province 1 has five missions; its sixth table entry is a filler 0
  // that must not be offered.
  return province == 1 && tab == 0 ? 5 : 6;
}

uint32_t devtools_MissionNumber(uint32_t province, uint32_t tab, uint32_t i) {
  if (i >= devtools_MissionCount(province, tab)) return 0;
  // The index is a place in the list, not a mission number: in province 1 tab 0, index 3 is
  // mission 2.
  return tab == 0 ? kAlliedMissions[province][i] : i + 1;
}

int devtools_MissionLabel(uint32_t province, uint32_t tab, uint32_t number, char* buffer,
                          size_t size) {
  if (buffer == nullptr || size == 0 || !MissionOffered(province, tab, number)) return 0;
  const char* suffix = "";
  if (tab == 0 && number == 4) suffix = province == 0 ? " - Ace of Clubs" : " - Ace of Hearts";
  if (tab == 0 && number == 8) suffix = province == 0 ? " - Ace of Diamonds" : " - Ace of Spades";
  const int written = std::snprintf(buffer, size, "Mission %u%s", number, suffix);
  // snprintf returns the length the full label needs, so a cut label gives 0. "Mission 4 - Ace of
  // Clubs" has 24 characters and needs a buffer of 25.
  return written > 0 && static_cast<size_t>(written) < size ? 1 : 0;
}

const char* devtools_MissionFactionId(uint32_t tab) {
  return tab < 4 ? kMissionFactionIds[tab] : nullptr;
}

// Checks the choice against the current province, so the same tab and number can be accepted in
// one province and refused in the other.
int devtools_QueueMissionStart(int32_t tab, int32_t number) {
  const int32_t province = devtools_ProvinceState();
  if (province < 0 || province > 1 || tab < 0 || tab >= 4 || number <= 0) return 0;
  if (!MissionOffered(static_cast<uint32_t>(province), static_cast<uint32_t>(tab),
                      static_cast<uint32_t>(number)) ||
      devtools_MenuEnabled() != 1)
    return 0;
  // The province is stored plus one, which keeps the word in 0x100 to 0x2FF: province 1, tab 2,
  // mission 3 gives 0x223. The highest number offered is 8, so four bits hold it.
  const uint32_t word = static_cast<uint32_t>(province + 1) << 8 | static_cast<uint32_t>(tab) << 4 |
                        static_cast<uint32_t>(number);
  return PostIfEmpty(travelRequest, word) ? 1 : 0;
}

// Refuses travel to the province already current, and any travel while the province state is
// negative.
int devtools_QueueTravel(int32_t targetProvince) {
  const int32_t province = devtools_ProvinceState();
  if (targetProvince < 0 || targetProvince >= 2 || province < 0 || targetProvince == province ||
      devtools_MenuEnabled() != 1)
    return 0;
  return PostIfEmpty(travelRequest, kTravelWord | static_cast<uint32_t>(targetProvince)) ? 1 : 0;
}

uint32_t devtools_TakeTravelRequest() {
  // Polling first lets a word from the test file be taken in this same call.
  PollTransitionFile();
  return static_cast<uint32_t>(travelRequest.exchange(0));
}

// Turns a taken word back into script text. The script checks the current map again when it runs,
// because the province may have changed since the word was queued.
int devtools_FormatTravelScript(uint32_t word, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  int written = -1;
  if (word == kTravelWord || word == (kTravelWord | 1)) {
    // Travel to the Southern province starts in the Northern one, and the other way round.
    written = std::snprintf(
        buffer, size,
        "assert(Utility_ReadStringFromScribbleMemory('SkipTo_Map')=='%s','Province changed; "
        "choose travel again') assert(not Utility_ReadNumberFromScribbleMemory('mission_accepted'),"
        "'Finish or cancel the current contract before province travel') "
        "assert(type(TeleportBetweenQuadrants)=='function','Province travel unavailable') "
        "TeleportBetweenQuadrants()",
        word == kTravelWord ? "nw" : "sw");
  } else if (word >= 0x100 && word <= 0x2FF) {
    const uint32_t province = (word >> 8) - 1;
    const uint32_t tab = (word >> 4) & 0xF;
    const uint32_t number = word & 0xF;
    // Words can also come from the test file, so the fields are checked again before they index
    // the tables: 0x2FF has tab 15 and is refused here.
    if (tab >= 4 || !MissionOffered(province, tab, number)) return 0;
    written = std::snprintf(
        buffer, size,
        "assert(Utility_ReadStringFromScribbleMemory('SkipTo_Map')=='%s','Province changed; "
        "choose the mission again') assert(type(DebugSkipToMission)=='function','Mission "
        "selection unavailable') DebugSkipToMission('%s',%u)",
        kProvinceMaps[province], kMissionFactionIds[tab], number);
  }
  // Covers an unknown word, where written is still -1, and a script that was cut. The buffer is
  // emptied so half a script cannot be run.
  if (written < 0 || static_cast<size_t>(written) >= size) {
    buffer[0] = '\0';
    return 0;
  }
  return 1;
}

// ---- province_state ----

int32_t devtools_ProvinceState() {
  return provinceState.load();
}
void devtools_SetProvinceState(int32_t state) {
  provinceState.exchange(state);
}
