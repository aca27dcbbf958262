// The XACT repairs over the game's cue wrapper table (0x863BEC) and active-source list (0x8657EC),
// the stop-subscription recovery, the audio failure reports, the HQ voice test's failure injection
// and the XACT traces (in children: their switch answers and counters live for the process).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/hooks/audio_tables.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/sites.h"
#include "tests/fixtures/preview_log_drain.h"
#include "tests/hooks/hook_test_support.h"
#include "tests/hooks/neighbour_doubles.h"

namespace {

// The tests lay wrappers, sources and cue words into guest memory through SoundTables, call a
// hook, and judge it by the words it changed, its return value, the guest EAX or the lines it
// wrote. The recovery tests follow a fixed order: lay the tables, report a failed registration so
// that the hook keeps its description, then ask for the record. The hook holds that description
// between calls, so a test that saves one clears it again or runs in a child. Child cases run
// hooks under given switches or with a log folder, and the parent compares their text.
constexpr uint32_t kEngine = 0x700000;
constexpr uint32_t kRecord = 0x710000;
constexpr uint32_t kCue = 0x720000;
constexpr uint32_t kBank = 0x730000;
constexpr uint32_t kDescription = 0x740000;
constexpr uint32_t kEngineRegistration = 0x750000;
constexpr uint32_t kBankWord = 0xBA;

uint32_t Wrapper(uint32_t i) {
  return kCueWrapperTable + kCueWrapperBytes * i;
}

// Guest sound tables: wrappers, the active-source list and one prepared cue waiting for its stop.
struct SoundTables {
  kvtest::GuestMemory memory;

  // Each entry is 8 bytes, the handle first and the wrapper's guest address second. Entries past
  // the new count keep their old words, so the count alone decides which are live.
  void SetSources(std::initializer_list<std::pair<uint32_t, uint32_t>> sources) const {
    uint32_t i = 0;
    for (const auto& [handle, wrapper] : sources) {
      memory.WriteU32(kActiveSourceList + 8 * i, handle);
      memory.WriteU32(kActiveSourceList + 8 * i + 4, wrapper);
      ++i;
    }
    memory.WriteU32(kActiveSourceCount, i);
  }
  // Words not written here, such as +16 and +24, keep what they held. The hash is always 0x4A5B,
  // so a test that needs another one overwrites +28 after this call.
  void SetWrapper(uint32_t wrapper, uint32_t state, uint32_t handle, uint32_t cue) const {
    memory.WriteU32(wrapper, state);
    memory.WriteU32(wrapper + 4, handle);
    memory.WriteU32(wrapper + 8, cue);
    memory.WriteU32(wrapper + 12, 3);  // source
    memory.WriteU32(wrapper + 20, kBank);
    memory.WriteU32(wrapper + 28, 0x4A5B);  // hash
  }
  // A playing wrapper 0 whose prepared cue wants a stop notification, and a lookup that failed.
  void LayRecovery() const {
    SetWrapper(Wrapper(0), 4, 0x51, kCue);
    SetSources({{0x51, Wrapper(0)}});
    memory.WriteU32(kBank + 8, kBankWord);
    memory.WriteU32(kCue + 20, kBankWord);
    *memory.At(kCue + 32) = 0x04;
    // Becomes word 2 of the recovered record, where the description itself holds 0.
    memory.WriteU32(kCue + 24, 0x0777);
    // The global holds the engine's address plus 8, while Recover passes the bare kEngine. A
    // global equal to kEngine is refused as another engine.
    memory.WriteU32(0x85C604, kEngine + 8);
    LayDescription(kDescription, 0x1616);
  }
  // Writes the 24 bytes of a stop description. The marker tells two descriptions apart in the
  // recovered record: 0x1616 for the saved one, 0x9999 for the engine's.
  void LayDescription(uint32_t at, uint32_t marker) const {
    const uint32_t words[6] = {0x40001, kBankWord, 0, kCue, marker, 0x2020};
    memory.Write(at, words, sizeof words);
  }
  uint32_t Recover() const {
    // The fill makes words the hook leaves alone visible; a success has to write all 40 bytes, the
    // zero words at the end included.
    std::memset(memory.At(kRecord), 0xEE, 40);
    return hook_AudioStopRecover(kEngine, 0, kRecord);
  }
};

TEST(AudioCueRetire, PlayingWrappersKeepTheirCue) {
  SoundTables t;
  ASSERT_TRUE(t.memory.Ready());
  // Wrapper 0 takes state 4 and the others take their own index, so states 1 to 3 are covered
  // beside a playing one. Wrapper 4 gets state 5 further down.
  for (uint32_t i = 0; i < 5; ++i) t.SetWrapper(Wrapper(i), i == 0 ? 4 : i, 0x60 + i, kCue);
  t.SetWrapper(Wrapper(5), 2, 0x65, kCue + 0x100);  // another cue
  t.SetWrapper(Wrapper(6), 2, 0x66, kCue);          // its list entry names another handle
  // A list entry has to agree with its wrapper: 0x99 does not match wrapper 6's own handle 0x66.
  // The last pair points 4 bytes into wrapper 7, so it names no wrapper start.
  t.SetSources({{0x60, Wrapper(0)},
                {0x61, Wrapper(1)},
                {0x62, Wrapper(2)},
                {0x63, Wrapper(3)},
                {0x64, Wrapper(4)},
                {0x65, Wrapper(5)},
                {0x99, Wrapper(6)},
                {0x67, Wrapper(7) + 4}});
  t.memory.WriteU32(Wrapper(4), 5);  // a state the repair does not know
  hook_AudioCueRetire(kCue);
  // States 1, 2 and 3 lose the cue. Wrapper 0 keeps it because it is playing, 4 for its unknown
  // state, 5 for its other cue and 6 for its handle.
  const uint32_t expected[7] = {kCue, 0, 0, 0, kCue, kCue + 0x100, kCue};
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(t.memory.ReadU32(Wrapper(i) + 8), expected[i]) << i;
  hook_AudioCueRetire(0);
  EXPECT_EQ(t.memory.ReadU32(Wrapper(0) + 8), kCue);
}

TEST(AudioStopRecover, ASavedRegistrationFillsTheRecordUntilASuccessClearsIt) {
  SoundTables t;
  ASSERT_TRUE(t.memory.Ready());
  t.LayRecovery();
  EXPECT_EQ(t.Recover(), 0u);  // nothing saved, no engine registration
  // A result with the top bit set is a failing HRESULT and makes the hook keep the description;
  // the 0 passed further down is a success.
  hook_AudioStopRegistrationFailure(Wrapper(0), kDescription, 0x80004005);
  ASSERT_EQ(t.Recover(), 1u);
  // Words 0, 1, 3, 4 and 5 come from the saved description, word 2 from the cue at +24, and the
  // last four are zeroed over the 0xEE fill.
  const uint32_t filled[10] = {0x40001, kBankWord, 0x0777, kCue, 0x1616, 0x2020, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(t.memory.At(kRecord), filled, 40), 0);
  // A registration that succeeds clears the saved one.
  hook_AudioStopRegistrationFailure(Wrapper(0), kDescription, 0);
  EXPECT_EQ(t.Recover(), 0u);
  hook_AudioStopRegistrationFailure(Wrapper(0), kDescription, 0x80004005);
  hook_AudioStopRecordClear(Wrapper(0) + 1);  // not a wrapper: nothing
  EXPECT_EQ(t.Recover(), 1u);
  hook_AudioStopRecordClear(Wrapper(0));
  EXPECT_EQ(t.Recover(), 0u);
  // A description of another type or cue is not saved.
  t.memory.WriteU32(kDescription, 0x40002);
  hook_AudioStopRegistrationFailure(Wrapper(0), kDescription, 0x80004005);
  EXPECT_EQ(t.Recover(), 0u);
  // Restores the type first, so that the cue word, 4 too high, is the one thing wrong with the
  // next description.
  t.LayDescription(kDescription, 0x1616);
  t.memory.WriteU32(kDescription + 12, kCue + 4);
  hook_AudioStopRegistrationFailure(Wrapper(0), kDescription, 0x80004005);
  EXPECT_EQ(t.Recover(), 0u);
}

TEST(AudioStopRecover, TheEnginesOwnRegistrationWins) {
  SoundTables t;
  ASSERT_TRUE(t.memory.Ready());
  t.LayRecovery();
  hook_AudioStopRegistrationFailure(Wrapper(0), kDescription, 0x80004005);
  // The cue's word at +36 points to the engine's registration, whose description starts 24 bytes
  // into it. Both sources are now present, and the marker shows which one was used.
  t.memory.WriteU32(kCue + 36, kEngineRegistration);
  t.LayDescription(kEngineRegistration + 24, 0x9999);
  ASSERT_EQ(t.Recover(), 1u);
  EXPECT_EQ(t.memory.ReadU32(kRecord + 16), 0x9999u);
  EXPECT_EQ(t.memory.ReadU32(kRecord + 8), 0x0777u);
  // Drops the saved registration, so a later test in the same process does not start with one.
  hook_AudioStopRecordClear(Wrapper(0));
}

TEST(AudioStopRecover, RefusesWithoutScanning) {
  // A row with address 0 writes no word and passes its flag instead.
  struct Row {
    const char* what;
    uint32_t address;
    uint32_t value;
    uint32_t flag;
  };
  const Row rows[] = {
      {"no sources", kActiveSourceCount, 0, 0},
      {"129 sources", kActiveSourceCount, 129, 0},
      {"another engine", 0x85C604, kEngine, 0},
      {"128 pending notifications", 0x865FF0, 128, 0},
      {"a set flag", 0, 0, 1},
      {"a finished cue", kCue + 44, 1, 0},
      {"a stopped wrapper", Wrapper(0), 3, 0},
      {"another bank", kBank + 8, 0xBB, 0},
  };
  SoundTables t;
  ASSERT_TRUE(t.memory.Ready());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    t.LayRecovery();
    // Saved while the tables still match; the row's word is written afterwards, so the change
    // meets the recovery and not the saving.
    hook_AudioStopRegistrationFailure(Wrapper(0), kDescription, 0x80004005);
    if (row.address != 0) t.memory.WriteU32(row.address, row.value);
    std::memset(t.memory.At(kRecord), 0xEE, 40);
    EXPECT_EQ(hook_AudioStopRecover(kEngine, row.flag, kRecord), 0u);
    // A refusal leaves the record alone: its first word still shows the fill.
    EXPECT_EQ(t.memory.ReadU32(kRecord), 0xEEEEEEEEu);
  }
  t.LayRecovery();
  EXPECT_EQ(hook_AudioStopRecover(0, 0, kRecord), 0u);
  EXPECT_EQ(hook_AudioStopRecover(kEngine, 0, 0x3FFFFE0), 0u);  // the record leaves guest RAM
  hook_AudioStopRecordClear(Wrapper(0));
}

KV_CHILD_CASE(HookStopRecoveryTestSwitches) {
  SoundTables t;
  t.LayRecovery();
  hook_AudioStopRegistrationFailure(Wrapper(0), kDescription, 0x80004005);
  // Taken before the cue gets an engine registration, so a success here can come from the saved
  // description alone. The call inside the printf has both sources.
  const uint32_t saved = t.Recover();
  t.memory.WriteU32(kCue + 36, kEngineRegistration);
  t.LayDescription(kEngineRegistration + 24, 0x9999);
  std::printf("saved=%u engine=%u\n", saved, t.Recover());
  return 0;
}

TEST(AudioStopRecover, TestSwitchesLeaveOnlyEngineRegistrations) {
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookStopRecoveryTestSwitches",
      {{"KESTRION_TEST_GAMEPAD_FILE", "x"}, {"KESTRION_TEST_NO_STOP_SUBSCRIPTION_RECOVERY", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_EQ(kvtest::PlainText(child.standardOutput), "saved=0 engine=1\n");
  // Control run: without the recovery switch the same child does use the saved registration, so
  // the 0 above is the switch's doing.
  const kvtest::ChildResult one =
      kvtest::RunChild("HookStopRecoveryTestSwitches", {{"KESTRION_TEST_GAMEPAD_FILE", "x"}});
  EXPECT_EQ(kvtest::PlainText(one.standardOutput), "saved=1 engine=1\n");
}

TEST(XactChecks, LiveSourcesAndArmedEvents) {
  SoundTables t;
  ASSERT_TRUE(t.memory.Ready());
  t.SetSources({{0x51, Wrapper(0)}, {0x52, Wrapper(1)}});
  EXPECT_EQ(hook_XactLowLevelCheck(0x52), 1u);
  EXPECT_EQ(hook_XactLowLevelCheck(0x53), 0u);
  EXPECT_EQ(hook_XactLowLevelCheck(0), 0u);
  // The entry of 0x52 is still in the list, but a count of 1 ends the search before it.
  t.memory.WriteU32(kActiveSourceCount, 1);
  EXPECT_EQ(hook_XactLowLevelCheck(0x52), 0u);
  // A count this large is refused outright, though 0x51 is the first entry.
  t.memory.WriteU32(kActiveSourceCount, 1025);
  EXPECT_EQ(hook_XactLowLevelCheck(0x51), 0u);

  // The block has two 32-byte entries with the handler at +20, the marker at +24 and the time at
  // +28. An entry is armed when the marker is 0xAAAA as a whole word (0x1AAAA fails), the handler
  // is not 0 and the time is not negative as a signed word: 0x7FFFFFFF passes, 0xFFFFFFFF does
  // not.
  struct Row {
    uint32_t entry;  // 0 or 32
    uint32_t marker, handler, time;
    uint32_t armed;
  };
  const Row rows[] = {
      {0, 0xAAAA, 0x1234, 0, 1},
      {32, 0xAAAA, 0x1234, 0x7FFFFFFF, 1},
      {0, 0xAAAA, 0x1234, 0xFFFFFFFF, 0},
      {32, 0xAAAB, 0x1234, 5, 0},
      {0, 0xAAAA, 0, 5, 0},
      {32, 0x1AAAA, 0x1234, 5, 0},
  };
  const uint32_t block = 0x600000;
  for (const Row& row : rows) {
    // Clears both entries, so that the row's own entry is the sole one that could be armed.
    std::memset(t.memory.At(block), 0, 64);
    t.memory.WriteU32(block + row.entry + 24, row.marker);
    t.memory.WriteU32(block + row.entry + 20, row.handler);
    t.memory.WriteU32(block + row.entry + 28, row.time);
    EXPECT_EQ(hook_XactSoundEventCheck(block), row.armed) << row.entry << " " << row.time;
  }
  // The block is 64 bytes long, so starting 63 bytes below the end of guest RAM it would run 1
  // byte past it.
  EXPECT_EQ(hook_XactSoundEventCheck(0x4000000 - 63), 0u);
  // The site passes the sound's event block (+64) and keeps the event only when armed.
  fixture_SiteState = FixtureSiteState{};
  guest_Context.esi = block - 64;
  // Arms entry 0, which the last row left zeroed.
  t.memory.WriteU32(block + 28, 0);
  t.memory.WriteU32(block + 24, 0xAAAA);
  t.memory.WriteU32(block + 20, 1);
  kvtest::FindSite("hook_XactSoundEventCheck", 0x2859AB)->run();
  EXPECT_EQ(fixture_SiteState.branch, 1u);
}

TEST(XactPlayTrace, TheHqVoiceTestFailsItsRecordedCueOnce) {
  SoundTables t;
  ASSERT_TRUE(t.memory.Ready());
  const uint32_t managed = 0x600000, config = 0x610000;
  // The hook compares the word at +4 of the configuration with hook_AudioFailManagedCue. The test
  // sets that variable itself; with the HQ voice switch at "managed", hook_HqVoiceFailTest stores
  // it from EBX.
  t.memory.WriteU32(config + 4, 0xC0DE);
  hook_AudioFailManagedCue = 0xC0DE;
  guest_Context.eax = 5;
  hook_XactPlayTrace(1, managed, config, 5);  // only at stage 2
  EXPECT_EQ(guest_Context.eax, 5u);
  // EAX carries the play's result, which becomes 0 here. The recorded cue is cleared with it, so
  // the next call leaves its 5 untouched.
  hook_XactPlayTrace(2, managed, config, 5);
  EXPECT_EQ(guest_Context.eax, 0u);
  EXPECT_EQ(hook_AudioFailManagedCue, 0u);
  guest_Context.eax = 5;
  hook_XactPlayTrace(2, managed, config, 5);
  EXPECT_EQ(guest_Context.eax, 5u);
}

using kvtest::TagLines;

// Drives both the hooks and the preview log in the child, so the ten-second window moves only when
// the case advances it, without waiting.
uint64_t testNow = 0;
uint64_t TestClock() {
  return testNow;
}

KV_CHILD_CASE(HookAudioFailureLog) {
  SoundTables t;
  wchar_t folder[1024];
  // The call returns 0 for a missing variable and a length above the buffer's when the value does
  // not fit. The exit codes 91, 92 and 93 tell the parent which step failed.
  const DWORD length = GetEnvironmentVariableW(L"KVTEST_LOG_FOLDER", folder, 1024);
  if (length == 0 || length >= 1024) return 91;
  testNow = 1000;
  hook_SetClock(&TestClock);
  host_SetPreviewLogClock(&TestClock);
  if (!host_PreviewLogStart(folder)) return 92;
  const uint32_t manager = 0x600000;
  t.memory.WriteU32(manager + 30052, 9);
  t.SetWrapper(Wrapper(0), 1, 0x51, kCue);
  t.SetWrapper(Wrapper(1), 1, 0x52, kCue);
  t.memory.WriteU32(Wrapper(1) + 28, 0x23F08077);
  // Of these 20 calls at time 1000, 16 are logged and 4 suppressed. Wrapper 1's hash passes the
  // full window, and its line reports the 4 and restarts that count.
  for (int i = 0; i < 20; ++i) hook_AudioPrepareFailure(manager, Wrapper(0), 0x80004005);
  hook_AudioPrepareFailure(manager, Wrapper(1), 0x80004006);
  // Time 10999 is still inside the window that began at 1000, so the next call is suppressed; at
  // 11000 the one after it is logged and reports 1.
  testNow += 9999;
  hook_AudioPrepareFailure(manager, Wrapper(0), 0x80004007);
  testNow += 1;
  hook_AudioPrepareFailure(manager, Wrapper(0), 0x80004008);
  // The retire and registration-failure lines.
  t.SetSources({{0x51, Wrapper(0)}});
  // Wrapper 1 holds the same cue in the same state but is not in the list, so a single retired
  // line is expected. The retire empties wrapper 0's cue, which LayRecovery puts back for the
  // calls after it.
  hook_AudioCueRetire(kCue);
  t.LayRecovery();
  hook_AudioStopRegistrationFailure(Wrapper(0), kDescription, 0x80004005);
  hook_AudioStopRecover(kEngine, 0, kRecord);
  return kvtest::StopPreviewLogWhenWritten(folder) ? 0 : 93;
}

TEST(AudioFailureLog, SixteenLinesInTenSecondsExceptExtractionCues) {
  kvtest::TempFolder folder;
  const kvtest::ChildResult child =
      kvtest::RunChild("HookAudioFailureLog", {{"KVTEST_LOG_FOLDER", kvtest::Utf8(folder.Path())}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string log = kvtest::PreviewLogText(folder.Path().c_str());
  const std::vector<std::string> lines = TagLines(log, "audio-prepare-failure");
  // 16 lines from the first window, 1 for the exempt hash and 1 from the new window. This has to
  // hold before indexes 16 and 17 are read.
  ASSERT_EQ(lines.size(), 18u) << log;
  EXPECT_EQ(lines[0],
            "result=80004005 cue=00004A5B handle=00000051 source=3 first_free=9 bank=00730000 "
            "bank_cue=0 suppressed=0");
  EXPECT_EQ(lines[16],
            "result=80004006 cue=23F08077 handle=00000052 source=3 first_free=9 bank=00730000 "
            "bank_cue=0 suppressed=4");
  // 9999 ms later the window is still full; at 10 s a new one starts.
  EXPECT_EQ(lines[17],
            "result=80004008 cue=00004A5B handle=00000051 source=3 first_free=9 bank=00730000 "
            "bank_cue=0 suppressed=1");
  EXPECT_EQ(TagLines(log, "audio-cue-lifetime"),
            (std::vector<std::string>{"retired prepared cue=00720000 wrapper=00863BEC "
                                      "handle=00000051 state=1 hash=00004A5B"}));
  EXPECT_EQ(TagLines(log, "audio-stop-registration-failure"),
            (std::vector<std::string>{"handle=00000051 cue=00720000 hash=00004A5B "
                                      "result=80004005"}));
  EXPECT_EQ(TagLines(log, "audio-stop-recovered"),
            (std::vector<std::string>{"handle=00000051 cue=00720000 hash=00004A5B source=3 "
                                      "flags=04"}));
}

KV_CHILD_CASE(HookXactTraces) {
  SoundTables t;
  const uint32_t manager = 0x600000;
  t.SetWrapper(Wrapper(0), 2, 0x51, kCue);
  t.memory.WriteU32(Wrapper(0) + 28, 0x03E4CB2A);
  const float length = 1.5f;
  t.memory.Write(Wrapper(0) + 40, &length, 4);
  t.memory.WriteU32(manager + 39424, 7);
  t.memory.WriteU32(manager + 39428, 8);
  hook_XactCueTrace(1, manager, Wrapper(0), 0);  // opens the allocation summary
  hook_XactAllocTrace(20, 0x1, 0x2, 0);
  hook_XactAllocTrace(20, 0x1, 0x2, 0);
  hook_XactAllocTrace(31, 0x1, 0x2, 0);
  hook_XactCueTrace(2, manager, Wrapper(0), 0x80004005);  // closes it
  // Comes after the summary has closed, so stage 20 stays at 2 there.
  hook_XactAllocTrace(20, 0x1, 0x2, 0);
  for (int i = 0; i < 40; ++i) hook_XactAllocTrace(60, 0x1, 0x2, 0x80000000);
  // The managed voice manager: two used slots, one of them due.
  const uint32_t voices = 0x800000;
  t.memory.WriteU32(0x690AC0, voices);
  // The low half is the pool size, 64, and the high half a 2, printed as pool=64/2. The 64 used
  // bytes begin at +4, which puts the first 80-byte slot at +68.
  t.memory.WriteU32(voices, 0x00020040);
  t.memory.WriteU32(voices + 5700, 3);
  for (const uint32_t i : {1u, 4u}) {
    *t.memory.At(voices + 4 + i) = 1;
    const uint32_t slot = voices + 68 + 80 * i;
    t.memory.WriteU32(slot + 56, 2);
    // Only a time below 0 counts as due: slot 1 at -0.5 does, slot 4 at 0 does not.
    const float remaining = i == 1 ? -0.5f : 0.0f;
    t.memory.Write(slot + 68, &remaining, 4);
  }
  hook_XactManagedTrace(3, 0x11, 0x03E4CB2A, 0x22);
  hook_XactManagedTrace(3, 0x11, 0x03E4CB2A, 0x22);  // the slot dump is once
  return 0;
}

TEST(XactTraces, CueAllocationSummaryAndManagedLines) {
  const kvtest::ChildResult off = kvtest::RunChild("HookXactTraces");
  EXPECT_EQ(kvtest::PlainText(off.standardError), "");
  const kvtest::ChildResult on =
      kvtest::RunChild("HookXactTraces", {{"KESTRION_TRACE_XACT_CUES", ""},
                                          {"KESTRION_TRACE_XACT_ALLOC_SUMMARY", ""},
                                          {"KESTRION_TRACE_XACT_ALLOCS", ""},
                                          {"KESTRION_TRACE_MUSIC", ""},
                                          {"KESTRION_TRACE_XACT_MANAGED_SLOTS", ""}});
  ASSERT_EQ(on.exitCode, 0u) << on.standardError;
  const std::vector<std::string> lines = kvtest::Lines(kvtest::PlainText(on.standardError));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "[XACT-CUE] stage=1 manager=00600000 cue=00863BEC result=00000000 state=2 "
            "handle=00000051 pCue=00720000 source=3 spatial=00000000 soundbank=00730000 "
            "bank-cue=0 hash=03E4CB2A category=0 length=1.5 delay=0 manual=0 retries=0 "
            "started=7 peak=8");
  // Gives lines.size() for an absent line, which the assertion below catches before the index is
  // used.
  auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  const auto summary = at("[XACT-ALLOC-SUMMARY] 20:2 31:1");
  ASSERT_LT(summary, static_cast<long>(lines.size()));
  EXPECT_EQ(lines[summary - 1].substr(0, 27), "[XACT-CUE] stage=2 manager=");
  EXPECT_EQ(lines[1],
            "[XACT-ALLOC] stage=20 count=1 owner=00000001 object=00000002 result=00000000");
  // Stage 60: the first 16 calls, then the powers of two.
  std::vector<std::string> sixty;
  for (const std::string& line : lines) {
    if (line.rfind("[XACT-ALLOC] stage=60 ", 0) == 0) sixty.push_back(line);
  }
  // The count in a line runs over all stages. Four calls came before stage 60, so its 32nd call,
  // the first power of two after 16, is printed as count=36; 16 + 1 lines make 17.
  ASSERT_EQ(sixty.size(), 17u);
  EXPECT_EQ(sixty[16],
            "[XACT-ALLOC] stage=60 count=36 owner=00000001 object=00000002 result=80000000");
  const std::string managed =
      "[XACT-MANAGED] stage=3 handle=00000011 cue=03E4CB2A value=00000022 "
      "map=0/00000000/00000000 default=00000000 manager=00800000 pool=64/2 next=3 active=2 "
      "states=0/0/2/0/0 due=1 loops=0";
  size_t managedLines = 0, slotLines = 0;
  for (const std::string& line : lines) {
    managedLines += line == managed;
    slotLines += line.rfind("  [XACT-MANAGED-SLOT] ", 0) == 0;
  }
  // Two trace calls print the managed line twice but list the two used slots once; a repeated dump
  // would give 4 slot lines.
  EXPECT_EQ(managedLines, 2u);
  EXPECT_EQ(slotLines, 2u);
}

KV_CHILD_CASE(HookXactSoundUpdate) {
  SoundTables t;
  const uint32_t event = 0x600000;
  t.memory.WriteU32(event + 84, 0x00070000);  // wave id 7 (u16 at +86)
  // Five updates of sound 0x123 with values 0 to 4, then one of 0x124 with 9, make the six lines
  // of an unfiltered run.
  for (uint32_t i = 0; i < 5; ++i) hook_XactSoundUpdateTrace(1, 0x123, event, i);
  hook_XactSoundUpdateTrace(1, 0x124, event, 9);
  return 0;
}

TEST(XactTraces, SoundUpdateLimitTargetAndWave) {
  struct Row {
    std::vector<kvtest::EnvChange> env;
    size_t lines;
  };
  // The limit "2x" is not a plain number and is ignored, so all 6 lines return. The target keeps
  // the one update of 0x124, and wave 8 matches nothing because the event has wave 7. The
  // after-fire row stays silent in a child that never calls hook_WeaponFireSoundTrace.
  const Row rows[] = {
      {{{"KESTRION_TRACE_XACT_SOUND_UPDATE", ""}}, 6},
      {{{"KESTRION_TRACE_XACT_SOUND_UPDATE", ""}, {"KESTRION_TRACE_XACT_SOUND_LIMIT", "2"}}, 2},
      {{{"KESTRION_TRACE_XACT_SOUND_UPDATE", ""}, {"KESTRION_TRACE_XACT_SOUND_LIMIT", "2x"}}, 6},
      {{{"KESTRION_TRACE_XACT_SOUND_UPDATE", ""}, {"KESTRION_TRACE_XACT_SOUND_TARGET", "0x124"}},
       1},
      {{{"KESTRION_TRACE_XACT_SOUND_UPDATE", ""}, {"KESTRION_TRACE_XACT_WAVE_ID", "8"}}, 0},
      {{{"KESTRION_TRACE_XACT_SOUND_UPDATE", ""}, {"KESTRION_TRACE_XACT_WAVE_ID", "7"}}, 6},
      {{{"KESTRION_TRACE_XACT_SOUND_UPDATE", ""}, {"KESTRION_TRACE_XACT_SOUND_AFTER_FIRE", ""}}, 0},
  };
  for (const Row& row : rows) {
    const kvtest::ChildResult child = kvtest::RunChild("HookXactSoundUpdate", row.env);
    ASSERT_EQ(child.exitCode, 0u) << child.standardError;
    const std::vector<std::string> lines = kvtest::Lines(kvtest::PlainText(child.standardError));
    EXPECT_EQ(lines.size(), row.lines) << child.standardError;
    // In the full runs the 0x124 update comes last, and n counts from 0, so it is n=5. The 76
    // characters compared end with the value; the rest of the line is left open.
    if (row.lines == 6) {
      EXPECT_EQ(lines[5].substr(0, 76),
                "[XACT-SOUND-UPDATE] n=5 stage=1 sound=00000124 event=00600000 value=00000009");
    }
  }
}

// The names are plain strings, so the compiler does not notice a renamed or added hook; the list
// has to be kept in step by hand.
TEST(XactSites, EveryHookHasARow) {
  const char* const hooks[] = {
      "hook_AudioCueRetire",      "hook_AudioStopRecordClear", "hook_AudioStopRegistrationFailure",
      "hook_AudioStopRecover",    "hook_XactLowLevelCheck",    "hook_XactSoundEventCheck",
      "hook_AudioPrepareFailure", "hook_XactPlayTrace",        "hook_XactAllocTrace",
      "hook_XactBanksTrace",      "hook_XactCueTrace",         "hook_XactLifetimeTrace",
      "hook_XactListTrace",       "hook_XactManagedTrace",     "hook_XactManagedStaleTrace",
      "hook_XactPropertiesTrace", "hook_XactSetupTrace",       "hook_XactSoundUpdateTrace",
      "hook_XactStreamTrace"};
  for (const char* hook : hooks) {
    EXPECT_TRUE(kvtest::HasSiteRow(hook)) << hook;
  }
}

}  // namespace
