// The guest context: snapshots, the stack and call conventions, the prologue of translated code
// and the start-up switches.
#include "runtime/core/core.h"
#include "runtime/core/prologue.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/hook_recorder.h"
#include "tests/fixtures/module/fixture_module.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

// Fills every field of the context with a distinct pattern.
void FillContext(uint32_t seed) {
  // Covers the registers, the x87, MMX and SSE state and the current function. Counters, switches
  // and trace rings keep their values, so a test can set those separately.
  GuestContext& c = guest_Context;
  c.eax = seed + 1;
  c.ecx = seed + 2;
  c.edx = seed + 3;
  c.esp = seed + 4;
  c.ebx = seed + 5;
  c.esi = seed + 6;
  c.edi = seed + 7;
  c.ebp = seed + 8;
  for (int i = 0; i < 8; ++i) {
    c.x87[i] = seed + i * 0.25;
    c.mm[i] = (uint64_t{seed} << 32) | static_cast<uint32_t>(i);
    // The cast keeps the low byte. i * 16 + j runs from 0 to 127, so the 128 bytes of one fill all
    // differ, and the seeds 1000 (low byte 0xE8) and 2000 (0xD0) put different bytes in each
    // place.
    for (int j = 0; j < 16; ++j) c.xmm[i][j] = static_cast<uint8_t>(seed + i * 16 + j);
  }
  c.x87Top = -static_cast<int32_t>(seed % 5);
  c.x87ControlWord = static_cast<uint16_t>(seed + 9);
  c.x87StatusWord = static_cast<uint16_t>(seed + 10);
  c.currentFunction = seed + 11;
}

TEST(GuestContextSnapshot, RestoreBringsBackEverySavedField) {
  kvtest::GuestMemory memory;
  FillContext(1000);
  GuestContextSnapshot snapshot;
  guest_SaveContext(&snapshot);
  // A plain copy of the whole context is the reference, so the checks do not depend on how the
  // snapshot stores its fields.
  const GuestContext saved = guest_Context;

  FillContext(2000);
  guest_Context.entryCounter = 77;  // not part of the snapshot
  guest_Context.recentFunctionCount = 5;
  guest_RestoreContext(&snapshot);

  const GuestContext& c = guest_Context;
  EXPECT_EQ(c.eax, saved.eax);
  EXPECT_EQ(c.ecx, saved.ecx);
  EXPECT_EQ(c.edx, saved.edx);
  EXPECT_EQ(c.esp, saved.esp);
  EXPECT_EQ(c.ebx, saved.ebx);
  EXPECT_EQ(c.esi, saved.esi);
  EXPECT_EQ(c.edi, saved.edi);
  EXPECT_EQ(c.ebp, saved.ebp);
  EXPECT_EQ(0, std::memcmp(c.x87, saved.x87, sizeof c.x87));
  EXPECT_EQ(0, std::memcmp(c.xmm, saved.xmm, sizeof c.xmm));
  EXPECT_EQ(0, std::memcmp(c.mm, saved.mm, sizeof c.mm));
  EXPECT_EQ(c.x87Top, saved.x87Top);
  EXPECT_EQ(c.x87ControlWord, saved.x87ControlWord);
  EXPECT_EQ(c.x87StatusWord, saved.x87StatusWord);
  EXPECT_EQ(c.currentFunction, saved.currentFunction);
  // Fields outside the snapshot keep what the guest did meanwhile.
  EXPECT_EQ(c.entryCounter, 77u);
  EXPECT_EQ(c.recentFunctionCount, 5u);
}

TEST(GuestContextStart, SafePointOnAndControlWordAtPowerOnValue) {
  kvtest::GuestMemory memory;
  EXPECT_EQ(guest_Context.interruptSafePointSwitch, 1u);
  EXPECT_EQ(guest_Context.x87ControlWord, 0x027F);
  EXPECT_EQ(guest_Context.x87StatusWord, 0);
  EXPECT_EQ(guest_Context.entryTraceSwitch, 0u);
  EXPECT_EQ(guest_Context.indirectCallTraceSwitch, 0u);
}

TEST(GuestStack, PushStoresBelowAndCallsReleaseTheirBytes) {
  kvtest::GuestMemory memory;
  const uint32_t top = 0x200000;
  guest_Context.esp = top;
  guest_Push(0x11223344);
  EXPECT_EQ(guest_Context.esp, top - 4);
  EXPECT_EQ(memory.ReadU32(top - 4), 0x11223344u);
  EXPECT_EQ(*memory.At(top - 4), 0x44);  // little-endian
  EXPECT_EQ(guest_StackU32(0), 0x11223344u);

  // A stdcall callee with two arguments releases the return slot and 8 bytes.
  guest_Push(7);
  guest_Push(5);
  // The two pushes put ESP at top - 12 and the call puts its return slot at top - 16. The callee
  // gives back 4 + 8 bytes, which ends at top - 4 with the first pushed word still in place.
  guest_DirectCall(&sub_00011000);
  EXPECT_EQ(guest_Context.eax, 12u);
  EXPECT_EQ(guest_Context.esp, top - 4);
  // A cdecl callee releases only the return slot; the caller pops its arguments.
  guest_Push(7);
  guest_Push(5);
  guest_DirectCall(&sub_00011040);
  EXPECT_EQ(guest_Context.eax, 13u);
  // ESP ends 8 bytes lower than after the stdcall callee, because both arguments are still on the
  // stack and nothing here pops them.
  EXPECT_EQ(guest_Context.esp, top - 12);
  EXPECT_EQ(memory.ReadU32(top - 16), 0u) << "the return slot below the arguments is 0";
}

// ---- The prologue ----

class Prologue : public testing::Test {
 protected:
  // A stack pointer this high raises no collapse report, so the hook lists hold only what a test
  // turns on. The value 0xFFFC, set in the first test below, does raise one.
  void SetUp() override { guest_Context.esp = 0x100000; }
  kvtest::GuestMemory memory_;
};

void ArmAllWatches() {
  guest_EntryWatchArmed.notificationOwner = 1;
  guest_EntryWatchArmed.collisionPoll = 1;
  guest_EntryWatchArmed.targetList = 1;
  guest_EntryWatchArmed.particleList = 1;
}

// The prologue takes its extra call as a template argument, a bare function address that carries
// no state, so the recorders write to this global. It outlives a single test and has to be cleared
// before use.
std::vector<std::string> extraTraceCalls;
void RecordExtraWithAddress(uint32_t address) {
  extraTraceCalls.push_back("with " + std::to_string(address));
}
void RecordExtraWithout() {
  extraTraceCalls.push_back("without");
}

// At 0x1D0000 both address-dependent steps apply, the call history and the frontend probe, so one
// entry reaches every step checked here. The hook list is compared as a whole: a changed order
// fails just as a missing call does.
TEST_F(Prologue, AllStepsRunInOrderWithTheirArguments) {
  ArmAllWatches();
  guest_Context.entryTraceSwitch = 1;
  guest_Context.entryCountSwitch = 1;
  guest_Context.esp = 0xFFFC;  // below the stack floor
  guest_Prologue<0x1D0000>();

  const std::vector<kvtest::HookCall> expected = {{"NotificationOwnerWatch", {0x1D0000}, ""},
                                                  {"CollisionPollWatch", {0x1D0000}, ""},
                                                  {"TargetListWatch", {0x1D0000}, ""},
                                                  {"ParticleListWatch", {0x1D0000}, ""},
                                                  {"StackCollapseReport", {0x1D0000, 0xFFFC}, ""},
                                                  {"GuestWatchEntry", {0x1D0000}, ""},
                                                  {"FrontendPostLuaProbe", {0x1D0000}, ""}};
  EXPECT_EQ(kvtest::HookCalls(), expected);
  EXPECT_EQ(guest_Context.currentFunction, 0x1D0000u);
  EXPECT_EQ(guest_Context.entryCounter, 1u);
  EXPECT_EQ(guest_Context.recentFunctionCount, 1u);
  EXPECT_EQ(guest_Context.recentFunctions[0], 0x1D0000u);
  EXPECT_EQ(guest_Context.callHistoryCount, 1u);
  EXPECT_EQ(guest_Context.callHistory[0], 0x1D0000u);
}

TEST_F(Prologue, WithEverythingOffOnlyTheCurrentFunctionChanges) {
  guest_Prologue<0x11000>();
  EXPECT_TRUE(kvtest::HookCalls().empty());
  EXPECT_EQ(guest_Context.currentFunction, 0x11000u);
  EXPECT_EQ(guest_Context.entryCounter, 0u);
  EXPECT_EQ(guest_Context.recentFunctionCount, 0u);
  EXPECT_EQ(guest_Context.callHistoryCount, 0u);
}

TEST_F(Prologue, EachWatchRunsOnlyWhileItsFlagIsSet) {
  guest_EntryWatchArmed.collisionPoll = 1;
  // A watch is armed by any nonzero value, not just by 1.
  guest_EntryWatchArmed.particleList = 7;
  guest_Context.entryCountSwitch = 1;
  guest_Prologue<0x11000>();
  EXPECT_EQ(kvtest::HookNames(), (Names{"CollisionPollWatch", "ParticleListWatch"}));
  EXPECT_EQ(guest_Context.entryCounter, 1u);
  EXPECT_EQ(guest_Context.recentFunctionCount, 0u) << "the entry trace is still off";
}

// The two address-dependent steps of the entry trace at the edges of their ranges.
template <uint32_t Address>
void EnterTraced(bool* history, bool* probe) {
  // The recorder and the history count start empty for each address, so a count of 1 means that
  // this entry was added and the names belong to it alone. The results go out through pointers
  // because ASSERT_FALSE needs a function that returns void.
  kvtest::ResetHookRecorder();
  guest_Context.callHistoryCount = 0;
  guest_Context.entryTraceSwitch = 1;
  guest_Prologue<Address>();
  *history = guest_Context.callHistoryCount == 1;
  const Names names = kvtest::HookNames();
  ASSERT_FALSE(names.empty()) << std::hex << Address;
  *probe = names.back() == "FrontendPostLuaProbe";
  EXPECT_EQ(names.front(), "GuestWatchEntry") << std::hex << Address;
}

// The rows stand at the range edges. The history takes addresses below 0x280000, so 0x27FFFF is in
// and 0x280000 is out; the probe runs from 0x1D0000 up to and including 0x1EFFFF.
TEST_F(Prologue, HistoryAndFrontendProbeFollowTheFunctionAddress) {
  struct Row {
    uint32_t address;
    // The address is a template argument and cannot be passed in by the loop, so each row carries
    // the instantiation for its own address.
    void (*enter)(bool*, bool*);
    bool history;
    bool probe;
  };
  const Row rows[] = {
      {0x11000, &EnterTraced<0x11000>, true, false},
      {0x1CFFFF, &EnterTraced<0x1CFFFF>, true, false},
      {0x1D0000, &EnterTraced<0x1D0000>, true, true},
      {0x1EFFFF, &EnterTraced<0x1EFFFF>, true, true},
      {0x1F0000, &EnterTraced<0x1F0000>, true, false},
      {0x27FFFF, &EnterTraced<0x27FFFF>, true, false},
      {0x280000, &EnterTraced<0x280000>, false, false},
      {0x2DBC98, &EnterTraced<0x2DBC98>, false, false},
  };
  for (const Row& row : rows) {
    bool history = false;
    bool probe = false;
    row.enter(&history, &probe);
    EXPECT_EQ(history, row.history) << std::hex << row.address;
    EXPECT_EQ(probe, row.probe) << std::hex << row.address;
    // This count is not reset between rows, so the newest entry is found at (count - 1) & 63,
    // which is slot 7 after the eighth row. The ring also takes the addresses that the history
    // leaves out.
    EXPECT_EQ(guest_Context.recentFunctions[(guest_Context.recentFunctionCount - 1) & 63],
              row.address);
  }
}

TEST_F(Prologue, SameFunctionTwiceAddsTwoRingEntriesAndOneHistoryEntry) {
  guest_Context.entryTraceSwitch = 1;
  guest_Prologue<0x11100>();
  guest_Prologue<0x11100>();
  EXPECT_EQ(guest_Context.recentFunctionCount, 2u);
  EXPECT_EQ(guest_Context.recentFunctions[0], 0x11100u);
  EXPECT_EQ(guest_Context.recentFunctions[1], 0x11100u);
  EXPECT_EQ(guest_Context.callHistoryCount, 1u);

  // Only a repeat of the newest history entry is collapsed. 0x11100 returns after 0x11000 and
  // therefore gets an entry of its own, the third.
  guest_Prologue<0x11000>();
  guest_Prologue<0x11100>();
  EXPECT_EQ(guest_Context.callHistoryCount, 3u);
  EXPECT_EQ(guest_Context.callHistory[1], 0x11000u);
  EXPECT_EQ(guest_Context.callHistory[2], 0x11100u);
}

TEST_F(Prologue, RingAndHistoryWrapAtTheirSizes) {
  guest_Context.entryTraceSwitch = 1;
  guest_Context.recentFunctionCount = 64;  // the next entry goes to slot 0
  // The counts are running totals, not slot numbers. At 256 the newest history entry is in slot
  // 255 and the next goes to slot 0, where 0x11040 lands and raises the total to 257.
  guest_Context.callHistoryCount = 256;
  guest_Context.callHistory[255] = 0x11000;  // the newest entry: a repeat is collapsed
  guest_Prologue<0x11000>();
  EXPECT_EQ(guest_Context.recentFunctions[0], 0x11000u);
  EXPECT_EQ(guest_Context.recentFunctionCount, 65u);
  EXPECT_EQ(guest_Context.callHistoryCount, 256u);
  guest_Prologue<0x11040>();
  EXPECT_EQ(guest_Context.callHistory[0], 0x11040u);
  EXPECT_EQ(guest_Context.callHistoryCount, 257u);
}

TEST_F(Prologue, ExtraEntryTraceCallComesAfterTheGuestWatch) {
  extraTraceCalls.clear();
  // Both addresses in this test lie outside the frontend probe's range, so the guest watch is the
  // only hook in the list at the end.
  guest_Prologue<0x222A10, &RecordExtraWithout>();
  EXPECT_TRUE(extraTraceCalls.empty()) << "only while the entry trace is on";

  guest_Context.entryTraceSwitch = 1;
  guest_Prologue<0x222A10, &RecordExtraWithout>();
  guest_Prologue<0x209100, &RecordExtraWithAddress>();
  // The prologue accepts an extra function with or without an address parameter. The one with it
  // receives the entered address, so 0x209100 is recorded as decimal 2134272.
  EXPECT_EQ(extraTraceCalls, (Names{"without", "with " + std::to_string(0x209100)}));
  EXPECT_EQ(kvtest::HookNames(), (Names{"GuestWatchEntry", "GuestWatchEntry"}));
}

// Safe points: timers and DPCs are pumped at every entry; pending interrupts only while the
// interrupt safe point is on.
struct SafePointCase {
  uint32_t safePointSwitch;
  bool interruptStillPending;
};
void PrintTo(const SafePointCase& c, std::ostream* out) {
  *out << "switch " << c.safePointSwitch;
}

class PrologueSafePoints : public testing::TestWithParam<SafePointCase> {
 protected:
  kvtest::GuestMemory memory_;
};

// A DPC, a timer and an interrupt are all made due before one single entry. That separates what
// the switch controls, the interrupt, from what is handled with either setting.
TEST_P(PrologueSafePoints, InterruptsOnlyWithTheSwitchTimersAndDpcsAlways) {
  const SafePointCase& c = GetParam();
  guest_Context.interruptSafePointSwitch = c.safePointSwitch;
  // The trace writes guest functions to the ring as they are entered, which makes the order of the
  // DPC routine and the interrupted entry visible.
  guest_Context.entryTraceSwitch = 1;
  guest_Context.esp = 0x100000;

  constexpr uint32_t kDpc = 0x300000;  // routine at +12, context at +16
  memory_.WriteU32(kDpc + 12, kFixtureIncrementStdcall);
  ASSERT_TRUE(guest_QueueDpc(kDpc, 1, 2));
  constexpr uint32_t kTimer = 0x300100;
  guest_InsertTimer(kTimer, 0, 0, 0);  // due now
  guest_RaiseInterruptLine(3);         // no service routine is connected

  guest_Prologue<0x11000>();

  EXPECT_EQ(guest_EventState.pendingInterruptMask.load() != 0, c.interruptStillPending);
  EXPECT_EQ(memory_.ReadU32(kTimer + 4), 1u) << "the timer expired at the entry";
  EXPECT_EQ(guest_EventState.dpcPending.load(), 0u);
  // The DPC's routine ran first, inside the safe point, then the entry was recorded.
  ASSERT_EQ(guest_Context.recentFunctionCount, 2u);
  EXPECT_EQ(guest_Context.recentFunctions[0], kFixtureIncrementStdcall);
  EXPECT_EQ(guest_Context.recentFunctions[1], 0x11000u);
  // The DPC routine passes through a prologue too, as its ring entry shows. The outer function
  // must still be the current one afterwards, and ESP must be back where it was.
  EXPECT_EQ(guest_Context.currentFunction, 0x11000u);
  EXPECT_EQ(guest_Context.esp, 0x100000u);
}

INSTANTIATE_TEST_SUITE_P(Switch, PrologueSafePoints,
                         testing::Values(SafePointCase{1, false}, SafePointCase{0, true}));

// ---- Start-up switches (read once per process: each setting runs in its own child) ----

KV_CHILD_CASE(ReadContextSwitches) {
  // Zeroed so that a 1 printed for these fields comes from the call below. The interrupt safe
  // point is not preset: the rows expect 1 unless its variable turns it off.
  guest_Context.entryTraceSwitch = 0;
  guest_Context.indirectCallTraceSwitch = 0;
  guest_EntryWatchArmed.particleList = 0;
  guest_ReadContextSwitches();
  // The test compares this line as a whole, so a change to its wording or order has to be made in
  // every SwitchCase row as well.
  std::printf("entry=%u safepoint=%u particle=%u icall=%u\n", guest_Context.entryTraceSwitch,
              guest_Context.interruptSafePointSwitch, guest_EntryWatchArmed.particleList,
              guest_Context.indirectCallTraceSwitch);
  return 0;
}

struct SwitchCase {
  const char* variable;  // null: none set
  const char* value;
  const char* expected;
};
// The first row has no variable, and streaming a null character pointer is undefined behaviour.
void PrintTo(const SwitchCase& c, std::ostream* out) {
  *out << (c.variable != nullptr ? c.variable : "none");
}

class ContextSwitches : public testing::TestWithParam<SwitchCase> {};

TEST_P(ContextSwitches, SetByPresenceOfTheirVariables) {
  const SwitchCase& c = GetParam();
  // A variable has to be listed here to reach the child at all. The ones not under test are
  // removed, so settings of the calling shell cannot change the result.
  const char* all[] = {
      "KESTRION_TRACE_VELKO_ENTRIES",         "KESTRION_TRACK_VELKO_ENTRIES",
      "KESTRION_TRACE_PARTICLE_LIST",         "KESTRION_DISABLE_IRQ_ENTRY_SAFEPOINT",
      "KESTRION_TRACE_TARGET_CALLS",          "KESTRION_TRACE_UPDATE_ICALL",
      "KESTRION_TRACE_TRANSITION_POOL_COUNT", "KESTRION_TRACE_REDSCENE_WRITE_WATCH"};
  std::vector<kvtest::EnvChange> env;
  for (const char* name : all) {
    if (c.variable != nullptr && std::strcmp(name, c.variable) == 0) {
      env.emplace_back(name, std::string(c.value));
    } else {
      env.emplace_back(name, std::nullopt);
    }
  }
  // The name must match the KV_CHILD_CASE above. An unknown name makes the child exit with 250,
  // which the exit code check catches.
  const kvtest::ChildResult result = kvtest::RunChild("ReadContextSwitches", env);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(kvtest::Lines(result.standardOutput), (Names{c.expected}));
}

// Presence alone counts: the value "0" still turns the particle trace on and the safe point off.
// The switches also overlap: the particle variable brings the entry trace with it,
// KESTRION_TRACE_VELKO_ENTRIES sets both entry and indirect call traces, and
// KESTRION_TRACK_VELKO_ENTRIES sets the entry trace alone.
INSTANTIATE_TEST_SUITE_P(
    Variables, ContextSwitches,
    testing::Values(
        SwitchCase{nullptr, nullptr, "entry=0 safepoint=1 particle=0 icall=0"},
        SwitchCase{"KESTRION_TRACE_VELKO_ENTRIES", "1", "entry=1 safepoint=1 particle=0 icall=1"},
        SwitchCase{"KESTRION_TRACK_VELKO_ENTRIES", "1", "entry=1 safepoint=1 particle=0 icall=0"},
        SwitchCase{"KESTRION_TRACE_PARTICLE_LIST", "0", "entry=1 safepoint=1 particle=1 icall=0"},
        SwitchCase{"KESTRION_DISABLE_IRQ_ENTRY_SAFEPOINT", "0",
                   "entry=0 safepoint=0 particle=0 icall=0"},
        SwitchCase{"KESTRION_TRACE_TARGET_CALLS", "1", "entry=0 safepoint=1 particle=0 icall=1"},
        SwitchCase{"KESTRION_TRACE_UPDATE_ICALL", "yes", "entry=0 safepoint=1 particle=0 icall=1"},
        SwitchCase{"KESTRION_TRACE_TRANSITION_POOL_COUNT", "1",
                   "entry=0 safepoint=1 particle=0 icall=1"},
        SwitchCase{"KESTRION_TRACE_REDSCENE_WRITE_WATCH", "1",
                   "entry=0 safepoint=1 particle=0 icall=1"}));

}  // namespace
