// The mod, permadeath and chapter-return hooks: the optional API in a Lua state through the real
// Lua runner, mission scripts with and without the API (the verified script gets its repair
// first), the loader's ownership of the copies, the per-frame reset and follower update under the
// test clock, and the arrival overrides.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/hooks/hooks_internal.h"
#include "runtime/mods/mods.h"
#include "tests/fixtures/module/fixture_module.h"
#include "tests/fixtures/module/sites.h"
#include "tests/hooks/guest_layout.h"
#include "tests/hooks/neighbour_doubles.h"
#include "tests/hooks/verified_script.h"

namespace {

constexpr uint32_t kState = 0x640000;  // a fixture Lua state in free guest RAM
// LoadOutcome and the loader runs copy a script here without a terminator, so the length passed
// along is the sole mark of its end.
constexpr uint32_t kText = 0x650000;
constexpr uint32_t kStackTop = 0x8BF000;  // the stack StartHookGuest sets
constexpr uint32_t kMainLuaState = 0x3717BC;
// The count takes in the newline at each end: 65 characters of Lua plus 2.
// VerifiedScriptsAreKnownByTheirLengthAndHash compares it with the text, so a reworded line needs
// a new number here.
constexpr uint32_t kInstallLineLength = 67;

const char kInstallLine[] = "\nif Velko_InstallMissionHooks then Velko_InstallMissionHooks() end\n";

// The runtime's guest layout with a zeroed fixture Lua state and the settings given.
bool StartGuest(const char* ini) {
  // The layout has to be up before the state can be reached through guest_HostAddress. Zeroing the
  // state then starts its counters at 0 and leaves callStatus at 0, the value with which these
  // tests let a call succeed.
  if (!kvtest::StartHookGuest(ini)) return false;
  std::memset(guest_HostAddress(kState), 0, sizeof(FixtureLuaState));
  return true;
}

// What a child printed after the memory layout's own report.
std::string Results(const kvtest::ChildResult& child) {
  const std::string text = kvtest::PlainText(child.standardOutput);
  const std::string marker = "xbox_MemoryLayoutInit: complete\n";
  const size_t at = text.find(marker);
  // Without the marker the whole text comes back, so a failed comparison shows everything the
  // child printed.
  return at == std::string::npos ? text : text.substr(at + marker.size());
}
// The same for standard error after the arena's first report.
std::string ResultLines(const kvtest::ChildResult& child) {
  const std::string text = kvtest::PlainText(child.standardError);
  const size_t heap = text.find("[VELKO HEAP]");
  if (heap == std::string::npos) return text;
  const size_t end = text.find('\n', heap);
  // Output ahead of the report is kept as well, so a hook line printed early still counts in the
  // comparison.
  return text.substr(0, heap) + text.substr(end + 1);
}

FixtureLuaState* State() {
  // The pointer leads straight into guest RAM: a test sees the counters and text stored there by
  // the fixture's Lua functions, and what it writes to callStatus decides how the next call ends.
  return reinterpret_cast<FixtureLuaState*>(guest_HostAddress(kState));
}

constexpr char kFollowersIni[] = "[Mods]\nexops_followers=1\n";
constexpr char kPermadeathIni[] =
    "[Mods]\npermadeath=1\nexops_followers=1\n[Permadeath]\nsave_profile=hooks\n";

// ---- The optional API ----

KV_CHILD_CASE(HookModApiInstall) {
  // The presence of the variable selects the settings; its value is not looked at. The other run
  // has a [Mods] section without keys.
  const bool on = std::getenv("KV_TEST_API_ON") != nullptr;
  if (!StartGuest(on ? kFollowersIni : "[Mods]\n")) return 2;
  hook_ModOptionalApiInstall(kState);
  const FixtureLuaState* state = State();
  // This is printed before the second install, so loads and calls count the first one alone.
  std::printf("loads=%u calls=%u length=%s chunk=%s\n", state->loadCalls, state->callCalls,
              state->textLength == std::strlen(mod_LuaConfigText()) ? "api" : "other",
              state->chunkName);
  // The second install takes the failing path. It leaves no trace on standard output; the parent
  // sees it as the second line on standard error.
  State()->callStatus = 2;  // the text fails to run
  hook_ModOptionalApiInstall(kState);
  std::fflush(stdout);
  return 0;
}

TEST(HookModApi, EveryNewLuaStateGetsTheApiWhenTheSettingsHaveOne) {
  const kvtest::ChildResult on =
      kvtest::RunChildInTempFolder("HookModApiInstall", {{"KV_TEST_API_ON", "1"}});
  ASSERT_EQ(on.exitCode, 0u) << on.standardError;
  EXPECT_EQ(Results(on),
            "loads=1 calls=1 length=api chunk=mod compatibility\n");
  EXPECT_EQ(ResultLines(on),
            "[mod-compatibility] Optional gameplay API installed in Lua VM 00640000.\n"
            "[mod-compatibility] Could not initialize the optional script API.\n");
  const kvtest::ChildResult off = kvtest::RunChildInTempFolder("HookModApiInstall");
  ASSERT_EQ(off.exitCode, 0u) << off.standardError;
  // Nothing was loaded, yet the length reads "api": the zeroed state has textLength 0, and the
  // configuration text is empty when no setting asks for the API, so 0 equals 0.
  EXPECT_EQ(Results(off), "loads=0 calls=0 length=api chunk=\n");
  EXPECT_EQ(ResultLines(off), "");
}

// ---- Mission scripts ----

// One load through the hook: what it returned, as "unchanged" or the tail after the original
// text ("+install", "+repair+install", "+repair"), with the new length checked.
std::string LoadOutcome(const std::string& script) {
  std::memcpy(guest_HostAddress(kText), script.data(), script.size());
  // The start value can't be a real length, so it shows up as "bad length" if the hook returns 0
  // without storing the original length.
  uint32_t newLength = 0xFFFFFFFF;
  const uint32_t copy =
      hook_MissionScriptLoad(kText, static_cast<uint32_t>(script.size()), &newLength);
  if (copy == 0) return newLength == script.size() ? "unchanged" : "unchanged, bad length";
  // The string must be built before the block is freed. The caller owns the copy and has to give
  // it back to the arena, which the full-arena case and the record count below rely on.
  const std::string loaded(reinterpret_cast<const char*>(guest_HostAddress(copy)), newLength);
  xbox_ArenaFreeLocked(copy);
  if (loaded.compare(0, script.size(), script) != 0) return "original text lost";
  std::string tail = loaded.substr(script.size());
  std::string outcome;
  const std::string repair = hook_VerifiedScriptRepair();
  // The repair is looked for first because it must stand directly after the script, with the
  // install line behind it. In the reverse order neither the repair nor the bare install line
  // would match and the outcome would be "+other".
  if (tail.compare(0, repair.size(), repair) == 0) {
    outcome += "+repair";
    tail.erase(0, repair.size());
  }
  if (tail == kInstallLine) {
    outcome += "+install";
    tail.clear();
  }
  return tail.empty() ? outcome : outcome + "+other";
}

KV_CHILD_CASE(HookMissionScripts) {
  const bool on = std::getenv("KV_TEST_API_ON") != nullptr;
  if (!StartGuest(on ? kFollowersIni : "[Mods]\n")) return 2;
  std::string changed = kvtest::SyntheticVerifiedScript(24492);
  // Flipping one bit keeps the length at 24492, so only the hash can tell this script from the
  // verified one. It still defines both mission functions and therefore still gets the install
  // line.
  changed[500] ^= 1;  // in the comment lines
  // The order matters: cases[0] and cases[4] are picked by index further down, and the parent
  // expects the printed lines in this order.
  const struct {
    const char* name;
    std::string script;
  } cases[] = {
      {"both functions",
       "function mission_MissionFailure2()\nend\nfunction mission_HeroKilled2()\nend\n"},
      {"failure only", "function mission_MissionFailure2()\nend\n"},
      {"hero only", "function mission_HeroKilled2()\nend\n"},
      {"empty", ""},
      {"verified", kvtest::SyntheticVerifiedScript(24492)},
      {"verified, other length", kvtest::SyntheticVerifiedScript(24493)},
      {"one byte changed", changed},
      {"another length", kvtest::SyntheticVerifiedScript(24494)},
  };
  for (const auto& c : cases) std::printf("%s: %s\n", c.name, LoadOutcome(c.script).c_str());

  // A text that runs past guest RAM is not looked at.
  uint32_t newLength = 0;
  // 0x3FFFFF0 + 0x20 is 0x4000010, 16 bytes beyond 64 MB. The hook must return 0 and still hand
  // back the length it was given, 32.
  const uint32_t pastRam = hook_MissionScriptLoad(0x3FFFFF0, 0x20, &newLength);
  std::printf("past RAM: %u %u\n", pastRam, newLength);
  // A full arena: the text loads unchanged.
  std::vector<uint32_t> blocks;
  // Each size is taken until it fails, then halved, from 16 MB down to 16 bytes. Starting large
  // keeps the number of blocks small, and going down to 16 leaves no gap into which a copy would
  // fit.
  for (uint32_t size = 0x1000000; size >= 16; size /= 2) {
    for (uint32_t block = xbox_ArenaAllocLocked(size); block != 0;
         block = xbox_ArenaAllocLocked(size)) {
      blocks.push_back(block);
    }
  }
  std::printf("full arena: %s\n", LoadOutcome(cases[0].script).c_str());
  // The blocks have to go back before the loader runs, which need room for their copies, and
  // before the records are counted.
  for (uint32_t block : blocks) xbox_ArenaFreeLocked(block);

  // 100 loads through the game's loader leave no block behind, and the loader parses the copy.
  const uint32_t recordsBefore = xbox_ArenaRecordCount();
  // The verified script is used because it is changed under both settings: with the API it gets
  // repair and install line, without it the repair alone. So both runs expect 100 replacements.
  const std::string& script = cases[4].script;
  std::memcpy(guest_HostAddress(kText), script.data(), script.size());
  uint32_t lengths = 0;
  for (int i = 0; i < 100; ++i) {
    // The arguments are the Lua state, the text, its length and a 0. The call enters the fixture's
    // loader as guest code would, so the hook on it makes the copy and also has to release it.
    const uint32_t arguments[] = {kState, kText, static_cast<uint32_t>(script.size()), 0};
    guest_CallWithArgs(kStackTop, kFixtureLuaScriptLoader, 0, 4, arguments);
    // Both the length and the address must differ: the parser then saw the longer copy and not the
    // text at kText. The bool adds 1 for each such load.
    lengths += State()->textLength != script.size() && State()->textAddress != kText;
  }
  // The difference is taken as signed, so that a block freed twice would show as a negative number
  // and not as a huge one.
  std::printf("loader: replaced %u of 100, records %d\n", lengths,
              static_cast<int>(xbox_ArenaRecordCount()) - static_cast<int>(recordsBefore));
  std::fflush(stdout);
  return 0;
}

TEST(HookMissionScript, ScriptsGetTheInstallLineAndTheVerifiedOneItsRepair) {
  const kvtest::ChildResult on =
      kvtest::RunChildInTempFolder("HookMissionScripts", {{"KV_TEST_API_ON", "1"}});
  ASSERT_EQ(on.exitCode, 0u) << on.standardError;
  EXPECT_EQ(Results(on),
            "both functions: +install\n"
            "failure only: unchanged\n"
            "hero only: unchanged\n"
            "empty: unchanged\n"
            "verified: +repair+install\n"
            "verified, other length: +repair+install\n"
            "one byte changed: +install\n"
            "another length: +install\n"
            "past RAM: 0 32\n"
            "full arena: unchanged\n"
            "loader: replaced 100 of 100, records 0\n");
  // The settings govern the install line only. The repair is appended in both runs, which is why
  // the two verified lengths differ from the other scripts here.
  const kvtest::ChildResult off = kvtest::RunChildInTempFolder("HookMissionScripts");
  ASSERT_EQ(off.exitCode, 0u) << off.standardError;
  EXPECT_EQ(Results(off),
            "both functions: unchanged\n"
            "failure only: unchanged\n"
            "hero only: unchanged\n"
            "empty: unchanged\n"
            "verified: +repair\n"
            "verified, other length: +repair\n"
            "one byte changed: unchanged\n"
            "another length: unchanged\n"
            "past RAM: 0 32\n"
            "full arena: unchanged\n"
            "loader: replaced 100 of 100, records 0\n");
}

TEST(HookMissionScript, VerifiedScriptsAreKnownByTheirLengthAndHash) {
  const std::string repair = hook_VerifiedScriptRepair();
  EXPECT_GT(repair.size(), 4000u);
  EXPECT_EQ(repair[0], '\n') << "the repair must not continue the script's last line";
  for (uint32_t length : kVerifiedScriptLengths) {
    // The synthetic script is made for each accepted length, so that it matches the hash check as
    // well as the length check.
    const std::string script = kvtest::SyntheticVerifiedScript(length);
    uint32_t newLength = 0;
    // This variant works on host memory: the result comes from the C heap and is released with
    // std::free, unlike the arena copy from hook_MissionScriptLoad.
    char* extended = hook_VerifiedScriptAppend(script.data(), length, &newLength);
    ASSERT_NE(extended, nullptr) << length;
    EXPECT_EQ(newLength, length + repair.size());
    EXPECT_EQ(std::string(extended, newLength), script + repair);
    std::free(extended);
  }
  EXPECT_EQ(kInstallLineLength, std::strlen(kInstallLine));
}

// ---- The per-frame reset and followers ----

uint64_t nowMs = 0;
// Time moves only when a case assigns nowMs, so the follower interval can be tested to the
// millisecond without waiting.
uint64_t TestClock() {
  return nowMs;
}
uint32_t boxes = 0;
// It stands in for the real message box, which would block the child. The text goes to standard
// error, out of the compared output; Frame prints the count instead.
void CountBox(const char* caption, const char* text) {
  ++boxes;
  std::fprintf(stderr, "box: %s: %.47s\n", caption, text);
}

// One frame: what ran in the main Lua state ("-" for nothing) and the boxes so far.
void Frame(const char* name) {
  FixtureLuaState* state = State();
  // The state keeps the last text it loaded, so the text alone can't tell whether this frame ran
  // anything. A raised loadCalls does.
  const uint32_t loads = state->loadCalls;
  hook_PermadeathResetToShell();
  std::printf("%s: %s boxes=%u\n", name, state->loadCalls == loads ? "-" : state->text, boxes);
}

KV_CHILD_CASE(HookPermadeathFrames) {
  if (!StartGuest(kPermadeathIni)) return 2;
  hook_SetClock(TestClock);
  hook_SetMessageBox(CountBox);
  // Without this call the removal of the profile fails, and that failure is what raises the box.
  // With it the same frames run and no box appears.
  if (std::getenv("KV_TEST_TRACKING") != nullptr) mod_PermadeathInit(".");
  // The follower update needs these two words as they are here; clearing the one at 0x413F68 later
  // makes the hook treat the game as not running.
  guest_WriteU32(0x413F6C, 0x4249D707);
  guest_WriteU32(0x413F68, 0xC2CBD863);

  nowMs = 1000;
  // The request comes before a main state exists. It must stay pending through the first frame,
  // without a box, and be served in the second.
  mod_RequestPermadeathReset();
  Frame("no main state");
  guest_WriteU32(kMainLuaState, kState);
  Frame("main state");
  // The clock still reads 1000, the time of the reset, and the first follower update runs at once.
  // The next is due 500 ms later: 1400 is too early, 1500 is exactly on time.
  Frame("after the reset");
  nowMs = 1400;
  Frame("400 ms on");
  nowMs = 1500;
  Frame("500 ms on");
  guest_WriteU32(0x413F68, 0);
  // 1500 ms have passed since the last update, so only the cleared word can hold it back.
  nowMs = 3000;
  Frame("not in game");
  guest_WriteU32(0x413F68, 0xC2CBD863);
  // The return to the shell fails once: retried next frame, without a second removal.
  State()->callStatus = 2;
  mod_RequestPermadeathReset();
  // The return text is loaded but its call ends with status 2. The removal has been tried by then,
  // so this frame raises the second box.
  Frame("failing return");
  State()->callStatus = 0;
  // The same text runs again while the box count stays at 2: the retry repeats the return, not the
  // removal.
  Frame("retried return");
  Frame("followers again");
  *guest_HostAddress(0x3717D6) = 1;
  mod_RequestPermadeathReset();
  // The update is 6000 ms overdue and a reset is pending, so the "-" of this frame can come only
  // from the byte set at 0x3717D6.
  nowMs = 9000;
  Frame("state busy");
  *guest_HostAddress(0x3717D6) = 0;
  Frame("state free");
  std::fflush(stdout);
  return 0;
}

TEST(HookPermadeath, ResetWaitsForTheMainStateAndShowsItsBoxOncePerRequest) {
  // The fixture keeps 47 characters of a text. The reset line has 22 and fits; the follower line
  // has 57, hence the %.47s in the expected output.
  const char* const reset = "Utility_ResetToShell()";
  const char* const followers = "if Velko_UpdateFollowers then Velko_UpdateFollowers() end";
  for (bool tracking : {false, true}) {
    SCOPED_TRACE(tracking);
    std::vector<kvtest::EnvChange> env;
    if (tracking) env.push_back({"KV_TEST_TRACKING", "1"});
    const kvtest::ChildResult child = kvtest::RunChildInTempFolder("HookPermadeathFrames", env);
    ASSERT_EQ(child.exitCode, 0u) << child.standardError;
    // Without tracking the removal fails, and the box shows once per reset request.
    const uint32_t first = tracking ? 0 : 1;
    const uint32_t second = tracking ? 0 : 2;
    const uint32_t third = tracking ? 0 : 3;
    char expected[2048];
    // Frames that print "-" take just a box count from the argument list, the others a text and a
    // count. This is why some counts stand twice in a row.
    std::snprintf(expected, sizeof expected,
                  "no main state: - boxes=0\n"
                  "main state: %.47s boxes=%u\n"
                  "after the reset: %.47s boxes=%u\n"
                  "400 ms on: - boxes=%u\n"
                  "500 ms on: %.47s boxes=%u\n"
                  "not in game: - boxes=%u\n"
                  "failing return: %.47s boxes=%u\n"
                  "retried return: %.47s boxes=%u\n"
                  "followers again: %.47s boxes=%u\n"
                  "state busy: - boxes=%u\n"
                  "state free: %.47s boxes=%u\n",
                  reset, first, followers, first, first, followers, first, first, reset, second,
                  reset, second, followers, second, second, reset, third);
    EXPECT_EQ(Results(child), expected);
  }
}

// ---- Arrivals ----

TEST(HookChapterReturn, OverridesLastUntilTheNextArrival) {
  const uint32_t hq = TemplateNameHash("loc_hq-allies-respawn");
  hook_ChapterReturnTake();  // the test switches are read on the first call; they are absent
  struct Case {
    const char* name;
    // A lambda without captures converts to a plain function pointer, so each case can carry its
    // own setup.
    void (*set)();
    uint32_t taken;
  };
  // An arrival at the headquarters needs both a known movie and the event 0x4A5220AF. 0xFFFFFFFF
  // stands for keeping the authored arrival, 0 for no override. The lower-case name must match
  // too, so the hash ignores case.
  const Case cases[] = {
      {"CH1_K_SK", [] { hook_ChapterReturn(TemplateNameHash("CH1_K_SK"), 0x4A5220AF); }, hq},
      {"ch1_c_un in lower case", [] { hook_ChapterReturn(TemplateNameHash("ch1_c_un"), 0x4A5220AF); },
       hq},
      {"another event", [] { hook_ChapterReturn(TemplateNameHash("CH1_K_SK"), 0x1234); }, 0},
      {"another movie", [] { hook_ChapterReturn(TemplateNameHash("CH2_K_SK"), 0x4A5220AF); }, 0},
      {"sw to nw", [] { hook_ProvinceReturn(TemplateNameHash("sw"), TemplateNameHash("nw")); },
       0xFFFFFFFF},
      {"nw to sw", [] { hook_ProvinceReturn(TemplateNameHash("nw"), TemplateNameHash("sw")); },
       0xFFFFFFFF},
      {"sw to sw", [] { hook_ProvinceReturn(TemplateNameHash("sw"), TemplateNameHash("sw")); }, 0},
      {"a province after a movie",
       [] {
         hook_ChapterReturn(TemplateNameHash("CH1_K_SK"), 0x4A5220AF);
         // The pair sw and se has no override of its own, and the 0 expected here shows that a
         // province return also drops the one left by the movie.
         hook_ProvinceReturn(TemplateNameHash("sw"), TemplateNameHash("se"));
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture starts before the setup because the lines are written when the override is set,
    // and ends before the next case so that the lines don't mix.
    testing::internal::CaptureStderr();
    c.set();
    EXPECT_EQ(hook_ChapterReturnTake(), c.taken);
    EXPECT_EQ(hook_ChapterReturnTake(), 0u) << "the override is taken once";
    const std::string lines = kvtest::PlainText(testing::internal::GetCapturedStderr());
    if (c.taken == hq) {
      char line[96];
      // The line is built from the upper-case name even for the lower-case case; both hash to the
      // same movie number.
      std::snprintf(line, sizeof line, "[CHAPTER-RETURN] Ace of Clubs -> AN HQ (movie=%08X)\n",
                    TemplateNameHash(c.name[0] == 'C' ? "CH1_K_SK" : "CH1_C_UN"));
      EXPECT_EQ(lines, line);
    } else if (c.taken == 0xFFFFFFFF) {
      EXPECT_NE(lines.find(": retain authored arrival\n"), std::string::npos) << lines;
    } else if (std::string(c.name) != "a province after a movie") {
      // The case left out has logged the headquarters line for its movie before the province
      // return cancelled it, so its output is not empty.
      EXPECT_EQ(lines, "");
    }
  }
}

KV_CHILD_CASE(HookAceReturnTest) {
  // The switches are read on the first call in a process, so this needs a child of its own. The
  // second call shows that the arrival they set is used up.
  const uint32_t first = hook_ChapterReturnTake();
  const uint32_t second = hook_ChapterReturnTake();
  std::printf("%08X %08X\n", first, second);
  std::fflush(stdout);
  return 0;
}

TEST(HookChapterReturn, TestSwitchesSetTheFirstArrival) {
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookAceReturnTest",
      {{"KESTRION_TEST_ISOLATE_INPUT", "1"}, {"KESTRION_TEST_ACE_RETURN", "1"}});
  ASSERT_EQ(child.exitCode, 0u);
  char expected[32];
  std::snprintf(expected, sizeof expected, "%08X 00000000\n",
                TemplateNameHash("loc_hq-allies-respawn"));
  EXPECT_EQ(kvtest::PlainText(child.standardOutput), expected);
  char line[96];
  // The switches act as if the movie CH1_C_UN had ended, so the log names its hash.
  std::snprintf(line, sizeof line, "[CHAPTER-RETURN] Ace of Clubs -> AN HQ (movie=%08X)\n",
                TemplateNameHash("CH1_C_UN"));
  EXPECT_EQ(kvtest::PlainText(child.standardError), line);
  // One switch alone does nothing.
  const kvtest::ChildResult one =
      kvtest::RunChild("HookAceReturnTest", {{"KESTRION_TEST_ACE_RETURN", "1"}});
  EXPECT_EQ(kvtest::PlainText(one.standardOutput), "00000000 00000000\n");
}

}  // namespace
