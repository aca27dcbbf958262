// The voice-callback queue over the fixture script-callback routine (0x113A50) with owners whose
// Lua VM is at +28, and the HQ guard over the PreBriefing records at 0x371BB8 and the managed
// voice manager at *0x690AC0. Tests that use switches run in children.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/hooks/audio_tables.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/sites.h"
#include "tests/fixtures/module/voice_routines.h"
#include "tests/hooks/hook_test_support.h"
#include "tests/hooks/neighbour_doubles.h"

namespace {

constexpr uint32_t kOwnerA = 0x500000, kOwnerB = 0x500100;
constexpr uint32_t kVmA = 0x5100, kVmB = 0x5200;
constexpr uint32_t kNameA = 0x520000, kNameB = 0x520100, kNamePre = 0x520200, kCue = 0x520300;
constexpr uint32_t kHandle = 0x77;
constexpr uint32_t kVoices = 0x800000;
constexpr uint32_t kSlot = kVoices + 68 + 80 * 2;

using kvtest::FindSite;

class VoiceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Ready());
    fixture_SiteState = FixtureSiteState{};
    hook_HqGuardState = HqGuardState{};
    memory_.WriteU32(kOwnerA + 28, kVmA);
    memory_.WriteU32(kOwnerB + 28, kVmB);
    memory_.Write(kNameA, "OnA", 4);
    memory_.Write(kNameB, "OnB", 4);
    memory_.Write(kNamePre, "PreBriefing", 12);
    memory_.Write(kCue, "sks.bousks01", 13);
    guest_Context.esp = 0x8BFF00;
  }
  FixtureVoiceRecord* Record() const { return memory_.At<FixtureVoiceRecord>(kFixtureVoiceRecord); }
  // The voice-complete handler's call of the script-callback routine, replaced by the defer site:
  // the argument and the return slot are on the stack; both are gone afterwards.
  void VoiceEnds(uint32_t owner, uint32_t name) {
    const uint32_t esp = guest_Context.esp;
    guest_Push(name);
    guest_Push(0);
    guest_Context.ecx = owner;
    FindSite("hook_VoiceFallbackDefer", 0x11EA30)->run();
    EXPECT_EQ(guest_Context.esp, esp);
  }
  // A script call: its entry keeps the sequence number, its exit passes the status in EAX.
  uint32_t EnterScript() {
    FindSite("hook_VoiceFallbackEnter", 0x1135E0)->run();
    return fixture_SiteState.kept[0];
  }
  void LeaveScript(uint32_t kept, uint32_t status) {
    fixture_SiteState.kept[0] = kept;
    guest_Context.eax = status;
    FindSite("hook_VoiceFallbackDispatch", 0x1135E0)->run();
  }
  std::string Calls() const {
    std::string calls;
    for (uint32_t i = 0; i < Record()->callbackCalls && i < 8; ++i) {
      calls += std::string(Record()->names[i]) + "@" + std::to_string(Record()->owners[i]) + " ";
    }
    return calls;
  }
  kvtest::GuestMemory memory_;
};

TEST_F(VoiceTest, CallbacksOutsideAScriptCallRunAtOnce) {
  Record()->result = 0x1234;
  VoiceEnds(kOwnerA, kNameA);
  EXPECT_EQ(guest_Context.eax, 0x1234u);
  EXPECT_EQ(Calls(), "OnA@" + std::to_string(kOwnerA) + " ");
  // An owner without a VM or an empty name is not deferred either.
  const uint32_t outer = EnterScript();
  memory_.WriteU32(kOwnerB + 28, 0);
  VoiceEnds(kOwnerB, kNameB);
  memory_.Write(kNameA, "", 1);
  VoiceEnds(kOwnerA, kNameA);
  EXPECT_EQ(Record()->callbackCalls, 3u);
  LeaveScript(outer, 0);
  EXPECT_EQ(Record()->callbackCalls, 3u);
}

TEST_F(VoiceTest, DeferredCallbacksRunInOrderAfterTheOutermostCall) {
  const uint32_t outer = EnterScript();
  VoiceEnds(kOwnerA, kNameA);
  VoiceEnds(kOwnerB, kNameB);
  EXPECT_EQ(guest_Context.eax, 0u);
  const uint32_t inner = EnterScript();
  LeaveScript(inner, 0);
  EXPECT_EQ(Record()->callbackCalls, 0u);
  guest_Context.esi = 0x5E5E;
  LeaveScript(outer, 0);
  EXPECT_EQ(Calls(), "OnA@" + std::to_string(kOwnerA) + " OnB@" + std::to_string(kOwnerB) + " ");
  // Each ran on a scratch stack below the caller's; the context is as it was.
  EXPECT_LT(Record()->callbackEsp, 0x8BFF00u);
  EXPECT_EQ(guest_Context.esp, 0x8BFF00u);
  EXPECT_EQ(guest_Context.esi, 0x5E5Eu);
  LeaveScript(outer, 0);  // an unbalanced exit at depth 0 changes nothing
  EXPECT_EQ(Record()->callbackCalls, 2u);
}

TEST_F(VoiceTest, AFailedCallDropsOnlyItsOwnCallbacks) {
  const uint32_t outer = EnterScript();
  VoiceEnds(kOwnerA, kNameA);
  const uint32_t inner = EnterScript();
  VoiceEnds(kOwnerB, kNameB);
  LeaveScript(inner, 2);  // a failed inner call
  LeaveScript(outer, 0);
  EXPECT_EQ(Calls(), "OnA@" + std::to_string(kOwnerA) + " ");
}

TEST_F(VoiceTest, CancelAndAChangedVmFreeWithoutRunning) {
  const uint32_t outer = EnterScript();
  VoiceEnds(kOwnerA, kNameA);
  VoiceEnds(kOwnerB, kNameB);
  VoiceEnds(kOwnerA, kNameA);
  guest_Context.ecx = kOwnerA;
  FindSite("hook_VoiceFallbackCancel", 0x1138F0)->run();
  LeaveScript(outer, 0);
  EXPECT_EQ(Calls(), "OnB@" + std::to_string(kOwnerB) + " ");

  const uint32_t again = EnterScript();
  VoiceEnds(kOwnerA, kNameA);
  memory_.WriteU32(kOwnerA + 28, 0x9999);  // the owner's VM was replaced
  LeaveScript(again, 0);
  EXPECT_EQ(Record()->callbackCalls, 1u);
  // The queue is empty: a later call dispatches nothing.
  memory_.WriteU32(kOwnerA + 28, kVmA);
  LeaveScript(EnterScript(), 0);
  EXPECT_EQ(Record()->callbackCalls, 1u);
}

// The HQ welcome voice: one PreBriefing record for the handle, the owner in normal play, and a
// managed voice slot (2 of 4) playing it.
class HqGuardTest : public VoiceTest {
 protected:
  void SetUp() override {
    VoiceTest::SetUp();
    memory_.WriteU32(0x371BB0, 1);
    memory_.WriteU32(0x371D58, kHandle);
    memory_.WriteU32(0x371D5C, 0x371BB8);
    memory_.WriteU32(0x371BB8, kOwnerA);
    memory_.Write(0x371BBC, "PreBriefing", 12);
    memory_.WriteU32(0x323ACC, 15);
    memory_.WriteU32(0x403384, 0);  // no briefing yet
    memory_.WriteU32(0x403385, 0);
    memory_.WriteU32(0x690AC0, kVoices);
    memory_.WriteU32(kVoices, 4);
    *memory_.At(kVoices + 4 + 2) = 1;
    memory_.WriteU32(kSlot + 4, kHandle);
    memory_.WriteU32(kSlot + 56, 2);
    memory_.WriteU32(kSlot + 76, 0x11EA00);
  }
  void Request() { hook_HqEntryVoiceRequest(kVmA, kHandle, kCue, kNamePre); }
  void Guard() { FindSite("hook_HqGuardRecover", 0x111D90)->run(); }
};

TEST_F(HqGuardTest, ARetiredWelcomeVoiceRunsItsCallbackOnce) {
  Request();
  EXPECT_EQ(hook_HqGuardState.voiceHandle, kHandle);
  EXPECT_EQ(hook_HqGuardState.owner, kOwnerA);
  Guard();  // still playing: the request stays
  EXPECT_EQ(Record()->callbackCalls, 0u);
  EXPECT_EQ(hook_HqGuardState.voiceHandle, kHandle);
  memory_.WriteU32(kSlot + 56, 4);
  guest_Context.ebx = 0xB0B0;
  Guard();
  EXPECT_EQ(Calls(), "PreBriefing@" + std::to_string(kOwnerA) + " ");
  EXPECT_EQ(Record()->releaseCalls, 1u);
  EXPECT_EQ(Record()->releasedHandle, kHandle);
  EXPECT_EQ(memory_.ReadU32(kSlot + 76), 0u);
  EXPECT_EQ(hook_HqGuardState.voiceHandle, 0u);
  EXPECT_EQ(guest_Context.esp, 0x8BFF00u);
  EXPECT_EQ(guest_Context.ebx, 0xB0B0u);
  Guard();
  EXPECT_EQ(Record()->callbackCalls, 1u);
}

TEST_F(HqGuardTest, RequestsNeedNormalPlayAndEndWhenTheCallbackIsSeen) {
  struct Row {
    const char* what;
    uint32_t address;
    uint32_t value;
  };
  const Row rows[] = {
      {"control state 14", 0x323ACC, 14},
      {"briefing active", 0x403384, 1},
      {"another VM", kOwnerA + 28, kVmB},
      {"five records", 0x371BB0, 5},
      {"a record off its boundary", 0x371D5C, 0x371BB8 + 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    memory_.WriteU32(row.address, row.value);
    Request();
    EXPECT_EQ(hook_HqGuardState.voiceHandle, 0u);
  }
  SetUp();
  hook_HqEntryVoiceRequest(kVmA, kHandle, kCue, kNameA);  // another callback
  EXPECT_EQ(hook_HqGuardState.voiceHandle, 0u);
  // The callback seen through the script-callback routine for the recorded VM: no recovery.
  Request();
  guest_Context.ecx = kOwnerA;
  guest_Push(kNamePre);
  guest_Push(0);
  guest_Context.eax = 6;
  FindSite("hook_HqScriptCallbackTrack", 0x113A50)->run();
  EXPECT_EQ(hook_HqGuardState.voiceHandle, 0u);
  // Cancelling the owner drops its request; without a slot the voice counts as retired.
  guest_Context.esp = 0x8BFF00;
  Request();
  hook_VoiceFallbackCancel(kOwnerA);
  EXPECT_EQ(hook_HqGuardState.voiceHandle, 0u);
  Request();
  *memory_.At(kVoices + 4 + 2) = 0;
  Guard();
  EXPECT_EQ(Record()->callbackCalls, 1u);
  // A request made invalid (the owner changed VM) is cleared without a callback.
  Request();
  memory_.WriteU32(kOwnerA + 28, kVmB);
  Guard();
  EXPECT_EQ(hook_HqGuardState.voiceHandle, 0u);
  EXPECT_EQ(Record()->callbackCalls, 1u);
}

TEST_F(HqGuardTest, AFailedBriefingWaitsForItsScriptAndNeedsTheGameRoutines) {
  // The HQ object failed in "EnterBriefing": the briefing is active with its canvas up.
  auto layBriefing = [&] {
    memory_.WriteU32(0x403384, 1);
    memory_.WriteU32(0x403378, kOwnerA);
    memory_.WriteU32(kOwnerA + 40, 0x21C08419);
    memory_.WriteU32(0x403370, 0x5CE0);
    *memory_.At(0x403430) = 1;
    *memory_.At(0x4034AC) = 255;
    memory_.Write(0x403644, "EnterBriefing", 14);
    hook_HqGuardState.recoveryObject = kOwnerA;
    hook_HqGuardState.recoveryVm = kVmA;
    hook_HqGuardState.recoveryScene = 0x5CE0;
  };
  layBriefing();
  Guard();  // the script has not finished: the candidate stays
  EXPECT_EQ(hook_HqGuardState.recoveryObject, kOwnerA);
  // Finished, but the fixture has no scene routine (0x121BD0): the candidate ends, nothing runs.
  *memory_.At(0x403385) = 1;
  Guard();
  EXPECT_EQ(hook_HqGuardState.recoveryObject, 0u);
  EXPECT_EQ(Record()->callbackCalls, 0u);
  // Another fade state clears the candidate at once.
  layBriefing();
  *memory_.At(0x403385) = 0;
  *memory_.At(0x4034AC) = 254;
  Guard();
  EXPECT_EQ(hook_HqGuardState.recoveryObject, 0u);
  // Inside a script call the guard waits.
  layBriefing();
  const uint32_t outer = EnterScript();
  Guard();
  EXPECT_EQ(hook_HqGuardState.recoveryObject, kOwnerA);
  LeaveScript(outer, 0);
  EXPECT_EQ(guest_Context.esp, 0x8BFF00u);
}

TEST_F(HqGuardTest, Lookups) {
  EXPECT_EQ(hook_HqPreBriefingLookup(kHandle), 0x371BB8u);
  EXPECT_EQ(hook_HqPreBriefingLookup(0), 0u);
  EXPECT_EQ(hook_HqPreBriefingLookup(kHandle + 1), 0u);
  memory_.Write(0x371BBC, "PreBriefinG", 12);
  EXPECT_EQ(hook_HqPreBriefingLookup(kHandle), 0u);
  EXPECT_EQ(hook_HqVoiceSlotLookup(kHandle), kSlot);
  EXPECT_EQ(hook_HqVoiceSlotLookup(kHandle + 1), 0u);
  memory_.WriteU32(kVoices, 65);
  EXPECT_EQ(hook_HqVoiceSlotLookup(kHandle), 0xFFFFFFFFu);
  memory_.WriteU32(0x690AC0, 0x3FFFF00);
  EXPECT_EQ(hook_HqVoiceSlotLookup(kHandle), 0xFFFFFFFFu);
}

KV_CHILD_CASE(HookHqFailureTests) {
  kvtest::GuestMemory memory;
  memory.Write(0x520000, "sks.bousks0Z", 13);
  memory.Write(0x520100, "sks.bousk", 10);
  guest_Context.ebx = 0xCAFE;
  const uint32_t welcome = hook_HqVoiceFailTest(0x520000);
  const uint32_t other = hook_HqVoiceFailTest(0x520100);
  std::printf("welcome=%u other=%u managed=%08X\n", welcome, other, hook_AudioFailManagedCue);
  return 0;
}

TEST(HqVoiceFailTest, ManagedRecordsTheCueAnyOtherValueFailsThePlay) {
  struct Row {
    std::vector<kvtest::EnvChange> env;
    const char* expected;
  };
  const Row rows[] = {
      {{{"KESTRION_TEST_GAMEPAD_FILE", "x"}, {"KESTRION_TEST_FAIL_HQ_VOICE", "managed"}},
       "welcome=0 other=0 managed=0000CAFE\n"},
      {{{"KESTRION_TEST_GAMEPAD_FILE", "x"}, {"KESTRION_TEST_FAIL_HQ_VOICE", "1"}},
       "welcome=1 other=0 managed=00000000\n"},
      {{{"KESTRION_TEST_FAIL_HQ_VOICE", "1"}}, "welcome=0 other=0 managed=00000000\n"},
  };
  for (const Row& row : rows) {
    const kvtest::ChildResult child = kvtest::RunChild("HookHqFailureTests", row.env);
    ASSERT_EQ(child.exitCode, 0u) << child.standardError;
    EXPECT_EQ(kvtest::PlainText(child.standardOutput), row.expected);
  }
}

KV_CHILD_CASE(HookHqHeapTest) {
  kvtest::GuestMemory memory;
  memory.Write(0x520200, "PreBriefing", 12);
  const uint32_t outer = hook_VoiceFallbackEnter();
  hook_HqEntryVoiceRequest(0x5100, 0x77, 0, 0x520200);
  const uint32_t during = HqGuardHeapTestFlag;
  hook_VoiceFallbackDispatch(outer, 1);
  hook_WeaponFireSoundTrace(0, 1, 2, 3, 4, 5, 6);
  std::printf("during=%u after=%u fire=%u\n", during, HqGuardHeapTestFlag,
              hook_AudioWeaponFireSeen);
  return 0;
}

TEST(HqGuardHeapTest, TheTitleHeapFlagLastsUntilTheScriptCallReturns) {
  const kvtest::ChildResult child =
      kvtest::RunChild("HookHqHeapTest", {{"KESTRION_TEST_GAMEPAD_FILE", "x"},
                                          {"KESTRION_TEST_HQ_GUARD_FAILURE", "heap"},
                                          {"KESTRION_TRACE_WEAPON_FIRE_SOUND", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_EQ(kvtest::PlainText(child.standardOutput), "during=1 after=0 fire=1\n");
  EXPECT_EQ(kvtest::PlainText(child.standardError),
            "[WEAPON-FIRE-SOUND] stage=0 effect=00000001 detail=00000002 weapon=00000003 "
            "cue-result=00000004 handle=00000005 stack=00000006\n");
}

KV_CHILD_CASE(HookHqGuardFailures) {
  kvtest::GuestMemory memory;
  // A recorded welcome voice playing in managed slot 0 on sound handle 0x51.
  memory.WriteU32(0x371BB0, 1);
  memory.WriteU32(0x371D58, 0x77);
  memory.WriteU32(0x371D5C, 0x371BB8);
  memory.WriteU32(0x371BB8, 0x500000);
  memory.Write(0x371BBC, "PreBriefing", 12);
  memory.Write(0x520200, "PreBriefing", 12);
  memory.WriteU32(0x500000 + 28, 0x5100);
  memory.WriteU32(0x323ACC, 15);
  memory.WriteU32(0x690AC0, 0x800000);
  memory.WriteU32(0x800000, 1);
  *memory.At(0x800004) = 1;
  memory.WriteU32(0x800000 + 68 + 4, 0x77);
  memory.WriteU32(0x800000 + 68 + 8, 0x51);
  hook_HqEntryVoiceRequest(0x5100, 0x77, 0, 0x520200);
  // Wrapper 3 plays the slot's sound with prepared cue 0x720000.
  const uint32_t wrapper = kCueWrapperTable + 3 * kCueWrapperBytes;
  memory.WriteU32(wrapper, 2);
  memory.WriteU32(wrapper + 4, 0x51);
  memory.WriteU32(wrapper + 8, 0x720000);
  const uint32_t failed = hook_HqGuardStopRegistrationTest(0x720000);
  const uint32_t other = hook_HqGuardStopRegistrationTest(0x720100);
  const auto* record = memory.At<FixtureVoiceRecord>(kFixtureVoiceRecord);
  // The briefing phase's init failure: the word 16 bytes below the VM's stack top becomes 0.
  memory.WriteU32(0x403378, 0x500000);
  memory.WriteU32(0x500000 + 40, 0x21C08419);
  memory.WriteU32(0x5A0000 + 8, 0x600040);  // the briefing VM's stack top
  memory.WriteU32(0x600030, 0xABCD);
  hook_HqBriefingScriptPhase(1, 0x5A0000);
  const uint32_t afterReturn = memory.ReadU32(0x600030);
  hook_HqBriefingScriptPhase(0, 0x5A0000);
  const uint32_t afterBegin = memory.ReadU32(0x600030);
  memory.WriteU32(0x600030, 0xABCD);
  hook_HqBriefingScriptPhase(0, 0x5A0000);  // once per process
  std::printf("failed=%u other=%u stops=%u slot=%08X flag=%u init=%04X/%04X/%04X\n", failed, other,
              record->stopCalls, record->stopSlot, record->stopFlag, afterReturn, afterBegin,
              memory.ReadU32(0x600030));
  return 0;
}

TEST(HqGuardFailures, StopRegistrationStoppedVoiceAndInitFailure) {
  const kvtest::ChildResult stop = kvtest::RunChild(
      "HookHqGuardFailures", {{"KESTRION_TEST_GAMEPAD_FILE", "x"},
                              {"KESTRION_TEST_HQ_GUARD_FAILURE", "stop-registration"},
                              {"KESTRION_TEST_FAIL_HQ_INIT", "1"}});
  ASSERT_EQ(stop.exitCode, 0u) << stop.standardError;
  EXPECT_EQ(kvtest::PlainText(stop.standardOutput),
            "failed=1 other=0 stops=0 slot=00000000 flag=0 init=ABCD/0000/ABCD\n");
  const kvtest::ChildResult stopped = kvtest::RunChild(
      "HookHqGuardFailures",
      {{"KESTRION_TEST_GAMEPAD_FILE", "x"}, {"KESTRION_TEST_HQ_GUARD_FAILURE", "stopped"}});
  ASSERT_EQ(stopped.exitCode, 0u) << stopped.standardError;
  EXPECT_EQ(kvtest::PlainText(stopped.standardOutput),
            "failed=0 other=0 stops=1 slot=00800044 flag=1 init=ABCD/ABCD/ABCD\n");
}

TEST(VoiceSites, EveryHookHasARow) {
  const char* const hooks[] = {"hook_VoiceFallbackEnter",    "hook_VoiceFallbackDispatch",
                               "hook_VoiceFallbackDefer",    "hook_VoiceFallbackCancel",
                               "hook_HqEntryVoiceRequest",   "hook_HqScriptCallbackTrack",
                               "hook_HqBriefingScriptPhase", "hook_HqGuardRecover",
                               "hook_HqStateDump",           "hook_HqGuardAudioDump",
                               "hook_HqPreBriefingLookup",   "hook_HqVoiceSlotLookup",
                               "hook_HqVoiceFailTest",       "hook_HqGuardStopRegistrationTest",
                               "hook_WeaponFireSoundTrace"};
  for (const char* hook : hooks) {
    EXPECT_TRUE(kvtest::HasSiteRow(hook)) << hook;
  }
}

}  // namespace
