// Developer tools: the file-driven test driver that posts spawn requests without the tools
// window (with its boarding and audio tests), and the inspection of the last spawned vehicle.
#include "runtime/devtools/devtools.h"
#include "runtime/devtools/devtools_internal.h"

#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t kPollMs = 100;
constexpr size_t kLineLimit = 255;
constexpr size_t kWordLimit = 159;
// Covers bits 0 to 24; the largest troop word, with loadout 16 in bits 20 to 24, stays below it.
constexpr uint32_t kRequestLimit = 0x1FFFFFF;

bool driverStarted = false;
std::string spawnFile;
uint64_t nextPoll = 0;
// Commands at or below this number have been handled, so the command file may stay in place
// between polls.
uint32_t highestSequence = 0;

uint64_t TickNow() {
  return devtools_Milliseconds();
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The one line of the command file: at most 255 characters and nothing after it.
bool ReadCommandLine(std::string* line) {
  FILE* file = std::fopen(spawnFile.c_str(), "rb");
  if (file == nullptr) return false;
  // Room beyond the limit lets the read show that a line is too long: 256 or 257 bytes read means
  // refusal, not a silent cut.
  char buffer[kLineLimit + 2];
  const size_t length = std::fread(buffer, 1, sizeof buffer, file);
  std::fclose(file);
  if (length == 0 || length > kLineLimit) return false;
  const void* newline = std::memchr(buffer, '\n', length);
  // A newline may be the last byte and nowhere else, which refuses a file with a second line.
  if (newline != nullptr && static_cast<const char*>(newline) != buffer + length - 1) return false;
  line->assign(buffer, length);
  return true;
}

// "sequence word" as the game's scanf reading took it: the sequence's digits, blanks, a word of
// at most 159 characters, then only blanks. The sequence must fit 32 bits.
bool ParseCommand(const std::string& line, uint32_t* sequence, std::string* word) {
  const char* text = line.c_str();
  size_t digits = 0;
  while (text[digits] >= '0' && text[digits] <= '9') ++digits;
  // With no leading digits the length is 0, which devtools_ParseDecimal refuses.
  if (!devtools_ParseDecimal(text, digits, sequence)) return false;
  // Blanks between the two parts are optional, so "12boids" is sequence 12 with the word "boids".
  size_t at = digits;
  while (IsBlank(text[at])) ++at;
  const size_t wordStart = at;
  while (text[at] != 0 && !IsBlank(text[at])) ++at;
  const size_t wordLength = at - wordStart;
  if (wordLength == 0 || wordLength > kWordLimit) return false;
  while (IsBlank(text[at])) ++at;
  if (text[at] != 0) return false;  // a third token
  word->assign(text + wordStart, wordLength);
  return true;
}

// Seats the player in the last spawned vehicle: it looks up both objects, searches the vehicle for
// its seat manager and calls the guest's attach on the first seat if that is empty.
void BoardingTest() {
  const uint32_t esp = guest_Context.esp;
  if (!devtools_GuestMemoryExists() || esp < 0x20001 || esp > 0x3FFFFFF ||
      guest_ReadU32(kDevGameplayWord) != kDevGameplayValue || devtools_LastSpawnedId() == 0 ||
      !devtools_HasGuestFunction(kDevObjectById) || !devtools_HasGuestFunction(kDevObjectByName)) {
    return;
  }
  // The guest calls below change the guest registers, so they are saved here and put back at the
  // end. The early return above comes before the save and needs no restore.
  GuestContextSnapshot snapshot;
  guest_SaveContext(&snapshot);
  const uint32_t scratch = devtools_ScratchAddress();
  const uint32_t actor = devtools_GuestCall(scratch, kDevObjectById, 0, {devtools_LastSpawnedId()});
  const uint32_t player = devtools_GuestCall(scratch, kDevObjectByName, 0, {kDevPlayerNameHash});
  const uint32_t human = devtools_ActorObject(player);
  // 0x2000 covers the whole span scanned below. The word at 0x768 must be 0 for the test to go on,
  // and the log line prints it again after the attach to show the outcome.
  if (guest_IsPointerRange(actor, 0x2000) && human != 0 && guest_ReadU32(human + 0x768) == 0) {
    for (uint32_t slot = actor + 768; slot < actor + 6144; slot += 4) {
      const uint32_t manager = guest_ReadU32(slot);
      // A slot is accepted when the structure it points to has the vehicle in its first word and
      // its own address in the word at 8. The range of 2250 bytes just takes in the seat count at
      // 2249.
      if (!guest_IsPointerRange(manager, 2250) || guest_ReadU32(manager) != actor ||
          guest_ReadU32(manager + 8) != manager) {
        continue;
      }
      const uint8_t seats = guest_HostAddress(manager)[2249];
      if (seats < 1 || seats > 7) continue;
      // The first seat starts at manager + 8 and holds its rider at 188, which is this word at
      // 196. An occupied seat is left alone, but the line is still logged.
      if (guest_ReadU32(manager + 196) == 0) {
        devtools_GuestCall(scratch, kDevSeatAttach, manager + 8, {human, 7, 1});
      }
      host_PreviewLog("hair-private-test",
                      "actor=%08X human=%08X manager=%08X seat=%08X attached=%08X", actor, human,
                      manager, manager + 8, guest_ReadU32(human + 0x768));
      // The first manager that matches ends the scan, so at most one attach is made.
      break;
    }
  }
  guest_RestoreContext(&snapshot);
}

void AudioTest(uint32_t cue) {
  const uint32_t esp = guest_Context.esp;
  if (!devtools_GuestMemoryExists() || esp <= 0x20000 || esp > 0x3FFFFFF ||
      guest_ReadU32(kDevGameplayWord) != kDevGameplayValue) {
    return;
  }
  GuestContextSnapshot snapshot;
  guest_SaveContext(&snapshot);
  // Needs no lookup test of its own: if the function is missing the call returns 0, and that is
  // what the log shows.
  const uint32_t managed = devtools_GuestCall(devtools_ScratchAddress(), kDevAudioCue, 0, {0, cue});
  host_PreviewLog("audio-private-test", "cue=%08X managed=%08X", cue, managed);
  guest_RestoreContext(&snapshot);
}

// The first row of a catalogue with exactly this template name, or -1.
int FindRow(const DevSpawnCatalogRow* (*row)(uint32_t), uint32_t count, const std::string& name) {
  for (uint32_t i = 0; i < count; ++i) {
    if (name == row(i)->templateName) return static_cast<int>(i);
  }
  return -1;
}

// Returns 1 with *out set when the word stands for a request that the caller must carry out, and 0
// when it was handled here or refused. Fixed words and prefixes are tried before the catalogues,
// so they win over a template of the same name.
int RunWord(uint32_t sequence, const std::string& word, uint32_t* out) {
  if (word == "boids") {
    devtools_RequestBoids();
    return 0;
  }
  if (word == "board-test") {
    BoardingTest();
    return 0;
  }
  if (word == "audio-yes" || word == "audio-lz") {
    AudioTest(word == "audio-yes" ? 0x23F08077u : 0xD24E4223u);
    return 0;
  }
  if (word == "inspect") {
    *out = kDevInspectionWord;
    return 1;
  }
  constexpr const char kRequest[] = "request:";
  // sizeof counts the terminator, so one is taken off: the prefix is 8 characters long.
  constexpr size_t kRequestLength = sizeof kRequest - 1;
  if (word.compare(0, kRequestLength, kRequest) == 0) {
    uint32_t number = 0;
    // "request:" with nothing after it has a length of 0 and is refused, as is a number over the
    // limit; "request:1029" gives 0x405, troop row 5.
    if (!devtools_ParseDecimal(word.c_str() + kRequestLength, word.size() - kRequestLength,
                               &number) ||
        number > kRequestLimit) {
      return 0;
    }
    *out = number;
    return 1;
  }
  constexpr const char kPolicy[] = "policy:";
  constexpr size_t kPolicyLength = sizeof kPolicy - 1;
  if (word.compare(0, kPolicyLength, kPolicy) == 0) {
    // Exactly one digit from 0 to 3 sets the flags. Anything else leaves them as they are, and the
    // line below still logs the current value.
    if (word.size() == kPolicyLength + 1 && word[kPolicyLength] >= '0' &&
        word[kPolicyLength] <= '3') {
      devtools_SetSpawnFlags(static_cast<uint32_t>(word[kPolicyLength] - '0'));
    }
    host_PreviewLog("dev-policy", "flags=%u", devtools_SpawnFlags());
    return 0;
  }
  // Troops are searched first, so a name in both catalogues spawns the troop. Row 5 becomes 0x405,
  // one troop with loadout 0.
  const int troop = FindRow(&devtools_TroopCatalogRow, devtools_TroopCatalogCount(), word);
  if (troop >= 0) {
    *out = static_cast<uint32_t>(troop) | 0x400;
    return 1;
  }
  // A bare row number is a full vehicle word, with crew mode and crew faction both 0.
  const int vehicle = FindRow(&devtools_VehicleCatalogRow, devtools_VehicleCatalogCount(), word);
  if (vehicle >= 0) {
    *out = static_cast<uint32_t>(vehicle);
    host_PreviewLog("dev-test-request", "sequence=%lu template=%s",
                    static_cast<unsigned long>(sequence), word.c_str());
    return 1;
  }
  host_PreviewLog("dev-test-request", "sequence=%lu rejected unknown template=%s",
                  static_cast<unsigned long>(sequence), word.c_str());
  return 0;
}

}  // namespace

// Called again and again, it reads the command file at most once per 100 ms and returns 1 when
// *out holds a new spawn word. Without the gamepad test switch it does nothing.
int devtools_TestDriverFrame(uint32_t* out) {
  if (out == nullptr || host_EnvSwitch("KESTRION_TEST_GAMEPAD_FILE") == nullptr) return 0;
  // The file name is looked up once, on the first call that gets here; a later change of the
  // switch has no effect.
  if (!driverStarted) {
    driverStarted = true;
    const char* name = host_EnvSwitch("KESTRION_TEST_SPAWN_FILE");
    if (name != nullptr && name[0] != 0) {
      spawnFile = name;
      host_PreviewLog("dev-test-enabled", "Spawn command file: %s", name);
    }
  }
  if (spawnFile.empty()) return 0;
  const uint64_t now = TickNow();
  if (now < nextPoll) return 0;
  nextPoll = now + kPollMs;

  std::string line;
  // ReadCommandLine refuses an empty file, so there is a first character to test. It must be a
  // digit, so leading blanks are refused.
  if (!ReadCommandLine(&line) || line[0] < '0' || line[0] > '9') return 0;
  uint32_t sequence = 0;
  std::string word;
  if (!ParseCommand(line, &sequence, &word)) return 0;
  if (sequence == 0 || sequence <= highestSequence) return 0;
  // Recorded before the word runs, so an unknown word also uses up its number and is not logged
  // again at each poll.
  highestSequence = sequence;
  return RunWord(sequence, word, out);
}

// Looks up the last spawned object and the player, logs the vehicle's entry actions and then its
// seats, and reports a one-line summary. The text set at the start stays when no entry actions can
// be asked for.
void devtools_InspectVehicle() {
  const char* text = "No spawned vehicle is currently available.";
  char summary[96];
  const uint32_t esp = guest_Context.esp;
  if (!devtools_GuestMemoryExists() || esp < 0x20000 || esp > 0x3FFFFFF ||
      !devtools_HasGuestFunction(kDevObjectById) || !devtools_HasGuestFunction(kDevObjectByName) ||
      devtools_LastSpawnedId() == 0 || !devtools_InGameplay()) {
    devtools_ReportSpawnResult(0, text);
    return;
  }
  GuestContextSnapshot snapshot;
  guest_SaveContext(&snapshot);
  const uint32_t scratch = devtools_ScratchAddress();
  const uint32_t id = devtools_LastSpawnedId();
  const uint32_t actor = devtools_GuestCall(scratch, kDevObjectById, 0, {id});
  const uint32_t player = devtools_GuestCall(scratch, kDevObjectByName, 0, {kDevPlayerNameHash});
  const uint32_t human = devtools_ActorObject(player);

  // The range test allows the later read at actor + 88, since a method is found only for an actor
  // that passed it.
  const uint32_t entryActions =
      guest_IsPointerRange(actor, 0x300) ? devtools_GuestMethod(actor, 372) : 0;
  if (human != 0 && entryActions != 0) {
    // The scratch area is shared out by hand: eight records of 24 bytes fill 512 to 703, well
    // clear of the seat position at 1536.
    const uint32_t records = scratch + 512;
    const uint32_t arguments[3] = {human, 8, records};
    // Called directly because devtools_GuestMethod has already made sure the function exists. The
    // 8 passed here matches the eight records read back below.
    const uint32_t count = guest_CallWithArgs(scratch, entryActions, actor, 3, arguments);
    std::snprintf(summary, sizeof summary,
                  "%u entry actions. Vehicle diagnostics written to the preview log.", count);
    text = summary;
    host_PreviewLog("dev-inspect", "guid=%08X actor=%08X player=%08X actions=%u model=%08X", id,
                    actor, human, count, guest_ReadU32(actor + 88));
    const float px = devtools_ReadFloat(human + 224);
    const float py = devtools_ReadFloat(human + 228);
    const float pz = devtools_ReadFloat(human + 232);
    // The count comes from the guest, so reading stops at eight records even if it is larger.
    for (uint32_t i = 0; i < count && i < 8; ++i) {
      const uint32_t record = records + 24 * i;
      // One line per record: the log's repeat filter would keep only the first.
      host_PreviewLogEvery(
          "dev-inspect",
          "action=%u flags=%08X pos=(%.4f,%.4f,%.4f) radius=%.4f player=(%.4f,%.4f,%.4f)", i,
          guest_ReadU32(record + 20), devtools_ReadFloat(record), devtools_ReadFloat(record + 4),
          devtools_ReadFloat(record + 8), devtools_ReadFloat(record + 12), px, py, pz);
    }
  }

  // The seat fields below belong to one kind of object, so its first word and the two links of its
  // seat manager at 2980 must match. 0x1470 is 5232, enough for the bytes at 5228 and 5229.
  if (guest_IsPointerRange(actor, 0x1470) && guest_ReadU32(actor) == 0x2E21A8 &&
      guest_ReadU32(actor + 2980) == actor && guest_ReadU32(actor + 2988) == actor + 2980) {
    const uint32_t available = devtools_GuestCall(scratch, kDevSeatAvailable, actor + 2980,
                                                  {actor + 224, 0, 0, devtools_FloatBits(10.0f)});
    // Only the low byte of the result is kept as the flag, so whatever the upper bytes hold cannot
    // make it look true.
    const int landed = devtools_GuestCall(scratch, kDevVehicleLanded, actor, {}) & 0xFF;
    const uint32_t riders = guest_HostAddress(actor + 5228)[0];
    const uint32_t seats = guest_HostAddress(actor + 5229)[0];
    host_PreviewLogEvery("dev-seats",
                         "actor=%08X landed=%d available_non_driver=%08X riders=%u max=%u", actor,
                         landed, available, riders, seats);
    for (uint32_t i = 0; i < seats && i < 7; ++i) {
      // Seats are 300 bytes apart from 2988 on, so the seventh begins at actor + 4788.
      const uint32_t seat = actor + 2988 + 300 * i;
      const uint32_t position = scratch + 1536;
      const int found =
          devtools_GuestCall(scratch, kDevSeatFindPosition, seat, {position, 0}) & 0xFF;
      const int clear = devtools_GuestCall(scratch, kDevSeatClear, seat, {1}) & 0xFF;
      // Zeros are logged when no position is found, because the scratch memory may still hold the
      // previous seat's.
      float x = 0, y = 0, z = 0;
      if (found != 0) {
        x = devtools_ReadFloat(position);
        y = devtools_ReadFloat(position + 4);
        z = devtools_ReadFloat(position + 8);
      }
      char tag[16];
      std::snprintf(tag, sizeof tag, "dev-seat-%u", i);
      host_PreviewLogEvery(
          tag, "seat=%08X type=%u rider=%08X dock=%08X found=%d clear=%d pos=(%.4f,%.4f,%.4f)",
          seat, guest_ReadU32(seat + 276), guest_ReadU32(seat + 188), guest_ReadU32(seat + 216),
          found, clear, x, y, z);
    }
  }
  // The registers go back before the report, so the window's handler runs with the guest state as
  // it was on entry. The summary is a local buffer, of which the report keeps its own copy.
  guest_RestoreContext(&snapshot);
  devtools_ReportSpawnResult(0, text);
}
