// The game-thread side of the mod features: the optional script API in every new Lua state of
// the game, mission scripts extended with the API's install line and the verified script with its
// repair, the per-frame throwable-C4 refresh, permadeath reset and follower update, and the
// arrival overrides after the chapter-1 ending movies and the south-west/north-west transition.
#include "runtime/hooks/hooks_internal.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/hooks/verified_script_repair.h"
#include "runtime/mods/mods.h"

// Index i belongs to entry i of kVerifiedScriptLengths: a hash is compared only after the script's
// length has matched the same entry, so the two tables must be changed together.
const uint32_t kVerifiedScriptHashes[2] = {0xBFF8E965, 0x3FD6DC51};

namespace {

// ---- Guest words ----
constexpr uint32_t kMainStateFirst = 0x413F6C;
constexpr uint32_t kMainStateSecond = 0x413F68;
constexpr uint32_t kMainStateInGameFirst = 0x4249D707;
constexpr uint32_t kMainStateInGameSecond = 0xC2CBD863;
constexpr uint32_t kBriefingActive = 0x403384;
constexpr uint32_t kMainLuaState = 0x3717BC;
constexpr uint32_t kMainLuaStateLast = 0x3FFFF60;
constexpr uint32_t kLuaStateBusy = 0x3717D6;
constexpr uint32_t kC4SecondRefreshGate = 0x3146B4;

// ---- The throwable-C4 refresh's game routines ----
constexpr uint32_t kFindObjectByName = 0x8ECE0;
constexpr uint32_t kPlayerObjectName = 0x660E4490;
constexpr uint32_t kRefreshTrackedC4 = 0x5B120;
constexpr uint32_t kRefreshWithoutC4 = 0x5CAF0;
constexpr uint32_t kPlayerObjectLast = 0x3FFFF00;

constexpr uint64_t kFollowerPeriodMs = 500;

// A script gets the install line only when its text holds both of these definitions, character for
// character.
constexpr std::string_view kMissionFailureFunction = "function mission_MissionFailure2()";
constexpr std::string_view kHeroKilledFunction = "function mission_HeroKilled2()";
// The leading newline keeps the statement off the script's last line, which may lack a newline or
// end in a comment. The `if` makes it do nothing when the function is not defined.
constexpr std::string_view kInstallLine =
    "\nif Velko_InstallMissionHooks then Velko_InstallMissionHooks() end\n";

constexpr char kResetToShell[] = "Utility_ResetToShell()";
constexpr char kUpdateFollowers[] = "if Velko_UpdateFollowers then Velko_UpdateFollowers() end";
constexpr char kPermadeathBoxCaption[] = "Permadeath save error";
constexpr char kPermadeathBoxText[] =
    "The last tracked save could not be removed. It may have been changed by another profile or "
    "be in use. No other save was deleted.";

// ---- Chapter and province returns ----
constexpr uint32_t kMovieEndedEvent = 0x4A5220AF;
constexpr uint32_t kChapterEndingMovies[] = {
    TemplateNameHash("CH1_C_UN"), TemplateNameHash("CH1_K_UN"), TemplateNameHash("CH1_C_CH"),
    TemplateNameHash("CH1_K_CH"), TemplateNameHash("CH1_C_RM"), TemplateNameHash("CH1_K_RM"),
    TemplateNameHash("CH1_C_SK"), TemplateNameHash("CH1_K_SK")};
constexpr uint32_t kHqRespawnLocation = TemplateNameHash("loc_hq-allies-respawn");
constexpr uint32_t kProvinceSouthWest = TemplateNameHash("sw");
constexpr uint32_t kProvinceNorthWest = TemplateNameHash("nw");
// Differs from 0, which means no override, and leaves hook_ChapterReturnTake as 0xFFFFFFFF.
constexpr int32_t kKeepAuthoredArrival = -1;

// 0 for none, kKeepAuthoredArrival, or a location hash stored as its signed bit pattern. Both
// return hooks clear it before judging their event, so an older override does not outlive a newer
// movie or province event.
int32_t arrivalOverride = 0;
bool aceReturnTestTaken = false;
HookSwitchAnswer isolateInput = -1;
HookSwitchAnswer aceReturnTest = -1;
uint64_t nextFollowerUpdateMs = 0;
// The tracked save was removed (or its removal failed and was shown) for the reset being retried:
// a retry only starts the return to the shell again.
bool shellReturnRetrying = false;

void SystemMessageBox(const char* caption, const char* text) {
  MessageBoxA(nullptr, text, caption, MB_OK | MB_ICONERROR);
}
HookMessageBox messageBox = SystemMessageBox;

// An unreadable byte comes back as 0xFF. Callers go on only when they read 0, so a bad address
// counts as "briefing active" or "Lua busy" and the work is put off.
uint8_t GuestByte(uint32_t address) {
  return guest_IsPointerRange(address, 1) ? *guest_HostAddress(address) : 0xFF;
}

bool InGame() {
  return hook_ReadGuestWord(kMainStateFirst) == kMainStateInGameFirst &&
         hook_ReadGuestWord(kMainStateSecond) == kMainStateInGameSecond;
}

// 32-bit FNV-1a: XOR first, then multiply, wrapping modulo 2^32. The cast to uint8_t matters,
// since a signed char of 0x80 or more would sign-extend and change the upper bits. The single byte
// "a" gives 0xE40C292C.
uint32_t Fnv1a32(const char* bytes, uint32_t length) {
  uint32_t hash = 0x811C9DC5u;
  for (uint32_t i = 0; i < length; ++i) {
    hash = (hash ^ static_cast<uint8_t>(bytes[i])) * 16777619u;
  }
  return hash;
}

// A host copy of `length` bytes followed by `tail` and a NUL; null when it cannot be allocated.
char* Appended(const char* text, uint32_t length, std::string_view tail, uint32_t* newLength) {
  // The total leaves out the NUL: 100 bytes of text plus the 67-byte install line report 167 in a
  // 168-byte block. The caller releases the block with std::free.
  const size_t total = size_t{length} + tail.size();
  if (total >= kGuestPointerEnd) return nullptr;
  char* copy = static_cast<char*>(std::malloc(total + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  std::memcpy(copy + length, tail.data(), tail.size());
  copy[total] = 0;
  *newLength = static_cast<uint32_t>(total);
  return copy;
}

void SetChapterReturn(uint32_t movieHash) {
  arrivalOverride = static_cast<int32_t>(kHqRespawnLocation);
  hook_Report("[CHAPTER-RETURN] Ace of Clubs -> AN HQ (movie=%08X)\n", movieHash);
}

// The game's own refresh of the player's throwable C4 once the tracking changed.
void RefreshThrowableC4() {
  // Each early return leaves the changed flag set, so the refresh is tried again on a later frame;
  // only the last line of the function clears it.
  if (mod_ThrowableC4Changed() == 0 || !InGame() || GuestByte(kBriefingActive) != 0) return;
  const uint32_t findArguments[] = {kPlayerObjectName};
  HookGuestResult found{};
  if (!hook_CallGuest({kFindObjectByName, 0, findArguments, 1, HookScratch::Large, nullptr, 0},
                      &found)) {
    return;
  }
  const uint32_t player = found.eax;
  // The lookup result is used as an object only if it lies in the guest range and its first word
  // is the player class.
  if (player < kGuestPointerFirst || player > kPlayerObjectLast ||
      guest_ReadU32(player) != kPlayerClassWord) {
    return;
  }
  if (mod_ThrowableC4Pending() != 0) {
    hook_CallGuest({kRefreshTrackedC4, player, nullptr, 0, HookScratch::Large, nullptr, 0}, nullptr);
  } else if (hook_ReadGuestWord(kC4SecondRefreshGate) == 0) {
    hook_CallGuest({kRefreshWithoutC4, player, nullptr, 0, HookScratch::Large, nullptr, 0}, nullptr);
  }
  mod_ThrowableC4ClearChanged();
}

}  // namespace

const char* hook_VerifiedScriptRepair() {
  return reinterpret_cast<const char*>(kVerifiedScriptRepairText);
}

// Null restores the system box. The previous box is returned so that a caller can put it back.
HookMessageBox hook_SetMessageBox(HookMessageBox box) {
  const HookMessageBox previous = messageBox;
  messageBox = box != nullptr ? box : SystemMessageBox;
  return previous;
}

// ---- Lua states and mission scripts ----

void hook_ModOptionalApiInstall(uint32_t luaState) {
  const char* text = mod_LuaConfigText();
  if (text == nullptr || text[0] == 0) return;
  if (guest_RunLuaText(luaState, text)) {
    hook_Report("[mod-compatibility] Optional gameplay API installed in Lua VM %08X.\n", luaState);
  } else {
    hook_Report("[mod-compatibility] Could not initialize the optional script API.\n");
  }
}

char* hook_VerifiedScriptAppend(const char* text, uint32_t length, uint32_t* newLength) {
  // Length is the cheap filter, so the hash is computed only for a candidate. A length match
  // settles which entry applies, and a wrong hash then ends the search with null.
  for (uint32_t i = 0; i < 2; ++i) {
    if (length != kVerifiedScriptLengths[i]) continue;
    if (Fnv1a32(text, length) != kVerifiedScriptHashes[i]) return nullptr;
    return Appended(text, length, hook_VerifiedScriptRepair(), newLength);
  }
  return nullptr;
}

uint32_t hook_MissionScriptLoad(uint32_t text, uint32_t length, uint32_t* newLength) {
  *newLength = length;
  // The sum is formed in 64 bits, so a large length cannot wrap past the end check. Returning 0
  // leaves *newLength at the original length.
  if (text < kGuestPointerFirst || uint64_t{text} + length > kGuestPointerEnd) return 0;
  const char* loaded = reinterpret_cast<const char*>(guest_HostAddress(text));

  uint32_t extendedLength = length;
  char* extended = hook_VerifiedScriptAppend(loaded, length, &extendedLength);
  const char* api = mod_LuaConfigText();
  if (api != nullptr && api[0] != 0 && length != 0) {
    const std::string_view script(loaded, length);
    if (script.find(kMissionFailureFunction) != std::string_view::npos &&
        script.find(kHeroKilledFunction) != std::string_view::npos) {
      // The install line goes after the repair when there is one, giving script, repair, install
      // line. If this second copy cannot be allocated, the repaired copy is still used.
      uint32_t installedLength = 0;
      char* installed = extended != nullptr
                            ? Appended(extended, extendedLength, kInstallLine, &installedLength)
                            : Appended(loaded, length, kInstallLine, &installedLength);
      if (installed != nullptr) {
        std::free(extended);
        extended = installed;
        extendedLength = installedLength;
      }
    }
  }
  if (extended == nullptr) return 0;
  // The loader parses the copy and then frees it; it owns the block from here on.
  const uint32_t copy = xbox_ArenaAllocLocked(extendedLength + 1);
  // When the arena has no room the function returns 0 with the original length still in
  // *newLength. On success the extra byte copied is the terminating NUL, which the length leaves
  // out.
  if (copy != 0) {
    std::memcpy(guest_HostAddress(copy), extended, size_t{extendedLength} + 1);
    *newLength = extendedLength;
  }
  std::free(extended);
  return copy;
}

// ---- The per-frame mod work ----

void hook_PermadeathResetToShell() {
  if (guest_LuaTextRunning() || xbox_GetMemoryBase() == nullptr) return;
  if (guest_Context.esp < 0x20000 || guest_Context.esp > 0x3FFFFFF) return;
  // Runs before the Lua state is examined, because the refresh calls game routines and does not
  // need that state.
  RefreshThrowableC4();

  const uint32_t state = hook_ReadGuestWord(kMainLuaState);
  if (state < kGuestPointerFirst || state > kMainLuaStateLast || GuestByte(kLuaStateBusy) != 0) {
    return;
  }
  // Suppose the shell script fails on the first frame: the save has been handled,
  // shellReturnRetrying becomes true and the request is raised again. The next frame skips the
  // removal, leaves `removed` true and so does not repeat the message box.
  if (mod_TakePermadeathReset()) {
    bool removed = true;
    const bool retry = shellReturnRetrying;
    if (!retry) removed = mod_PermadeathRemoveTrackedSave();
    shellReturnRetrying = !guest_RunLuaText(state, kResetToShell);
    if (shellReturnRetrying) mod_RequestPermadeathReset();
    if (!removed) messageBox(kPermadeathBoxCaption, kPermadeathBoxText);
    return;
  }
  const char* api = mod_LuaConfigText();
  if (api == nullptr || api[0] == 0 || !InGame()) return;
  const uint64_t now = hook_NowMs();
  if (now < nextFollowerUpdateMs) return;
  // Counted from now, not from the old deadline, so a slow frame causes no burst: an update at
  // 1000 allows the next from 1500, and if that comes at 1730 the one after waits until 2230.
  nextFollowerUpdateMs = now + kFollowerPeriodMs;
  guest_RunLuaText(state, kUpdateFollowers);
}

// ---- Arrivals ----

void hook_ChapterReturn(uint32_t movieHash, uint32_t eventHash) {
  arrivalOverride = 0;
  if (eventHash != kMovieEndedEvent) return;
  for (uint32_t movie : kChapterEndingMovies) {
    if (movie == movieHash) {
      SetChapterReturn(movieHash);
      return;
    }
  }
}

void hook_ProvinceReturn(uint32_t fromHash, uint32_t toHash) {
  arrivalOverride = 0;
  if ((fromHash == kProvinceSouthWest && toHash == kProvinceNorthWest) ||
      (fromHash == kProvinceNorthWest && toHash == kProvinceSouthWest)) {
    arrivalOverride = kKeepAuthoredArrival;
    hook_Report("[PROVINCE-RETURN] %08X -> %08X: retain authored arrival\n", fromHash, toHash);
  }
}

uint32_t hook_ChapterReturnTake() {
  if (!aceReturnTestTaken) {
    aceReturnTestTaken = true;
    // Tried on the first take only, and both switches must be present. It then replaces whatever
    // override the hooks had set.
    if (hook_SwitchPresent("KESTRION_TEST_ISOLATE_INPUT", &isolateInput) &&
        hook_SwitchPresent("KESTRION_TEST_ACE_RETURN", &aceReturnTest)) {
      SetChapterReturn(TemplateNameHash("CH1_C_UN"));
    }
  }
  // Reading and clearing together makes an override good for one arrival; the next take returns 0
  // unless a hook has set a new one.
  const int32_t taken = arrivalOverride;
  arrivalOverride = 0;
  return static_cast<uint32_t>(taken);
}
