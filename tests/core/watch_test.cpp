// Hardware watches: arming conditions, the handling of a hit (attributed by the address that
// debug register 0 names) and the exit codes 225..229, each scenario in a child process because
// switches are read once and fatal hits end the process. A last case checks whether this host
// delivers real debug-register hits at all.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/testbench.h"
#include "runtime/core/core.h"
#include "runtime/core/diagnostics_internal.h"
#include "tests/core/diagnostics_test_support.h"
#include "tests/fixtures/guest_memory.h"

namespace {

using kvtest::ChildVariable;
using kvtest::Normalised;

using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kRva = 0x1234;  // the host instruction of the synthetic hits

// A hit of debug register 0 on a guest word, as the exception handler passes it on.
void Hit(const kvtest::GuestMemory& memory, uint32_t guestAddress) {
  CONTEXT context{};
  // The handler gets a host address, so the guest address is added to the base of guest memory.
  // Bit 0 of Dr6 marks debug register 0 as the one that triggered.
  context.Dr0 = reinterpret_cast<uint64_t>(memory.Base()) + guestAddress;
  context.Dr6 = 1;
  // Building Rip from the module base makes the reported rva 1234 wherever the executable is
  // loaded.
  context.Rip = reinterpret_cast<uint64_t>(GetModuleHandleW(nullptr)) + kRva;
  host_HandleWatchHit(&context);
}

// Arming really writes this thread's debug registers; the scenarios switch them off again so
// that only the synthetic hits above reach the watch logic.
// Like the arming itself, this writes the context from a second thread while this one stands
// still (a thread's own debug registers cannot be set reliably from inside it).
void DisarmDebugRegisters() {
  // The id is taken here because inside the helper the same call would name the helper itself.
  const DWORD self = GetCurrentThreadId();
  std::thread helper([self] {
    HANDLE thread =
        OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, self);
    if (thread == nullptr) return;
    // SuspendThread reports failure as -1. Only a successful suspension is paired with
    // ResumeThread below; the caller could not return from join without it.
    if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
      CONTEXT context{};
      // Restricting the flags to the debug registers keeps the write below from touching the
      // suspended thread's other registers.
      context.ContextFlags = CONTEXT_DEBUG_REGISTERS;
      if (GetThreadContext(thread, &context)) {
        // Zero in Dr7 disables all four breakpoints, so the addresses left in Dr0 to Dr3 have no
        // effect.
        context.Dr7 = 0;
        context.Dr6 = 0;
        SetThreadContext(thread, &context);
      }
      ResumeThread(thread);
    }
    CloseHandle(thread);
  });
  helper.join();
}

// The guest writes a word, and the watch sees the write.
void WriteAndHit(const kvtest::GuestMemory& memory, uint32_t guestAddress, uint32_t value) {
  // Disarming must precede the write, or the real breakpoint could report it as well as the
  // synthetic hit. The write must precede the hit, because the context carries only an address and
  // the handler has to read the new value from memory.
  DisarmDebugRegisters();
  memory.WriteU32(guestAddress, value);
  Hit(memory, guestAddress);
}

// These values reappear in the expected text: the general registers in kTail, ebp as seh_ebp,
// currentFunction as the current function, and the one recent function in kDumps. Change them
// together.
void SetGuestRegisters() {
  guest_Context.eax = 0xA0;
  guest_Context.ebx = 0xB0;
  guest_Context.ecx = 0xC0;
  guest_Context.edx = 0xD0;
  guest_Context.esi = 0x51;
  guest_Context.edi = 0xD1;
  guest_Context.esp = 0x8BFF00;
  guest_Context.ebp = 0x8BFF80;
  guest_Context.currentFunction = 0x123450;
  guest_Context.recentFunctionCount = 1;
  guest_Context.recentFunctions[0] = 0x22964A;
}

constexpr uint32_t kPool = 0x100000;
constexpr uint32_t kHavokRecord = 0x200000;
// Arming takes the record's address but watches the word 8 bytes in, so watch addresses and hits
// are 8 above the address passed.
constexpr uint32_t kHavokWord = kHavokRecord + 8;
constexpr uint32_t kRedscene = 0x180000;
constexpr uint32_t kGlobalPointer = 0x643844;

// One scenario per child, named by KVTEST_WATCH_SCENARIO. Returns 0 when the process survived.
KV_CHILD_CASE(WatchScenario) {
  const std::string scenarioText = ChildVariable("KVTEST_WATCH_SCENARIO");
  const std::string& scenario = scenarioText;
  kvtest::GuestMemory memory;
  if (!memory.Ready()) return 90;
  SetGuestRegisters();

  if (scenario == "transition-over-limit" || scenario == "transition-at-limit") {
    // The value present at arming becomes the old value of the first hit, here old=5. The limit is
    // 32: writing 32 is only reported, while 33 also dumps the functions and exits with 228.
    memory.WriteU32(kPool, 5);
    host_ArmTransitionPoolWatch(kPool);
    WriteAndHit(memory, kPool, scenario == "transition-over-limit" ? 33 : 32);
  } else if (scenario == "transition-without-switch") {
    // Without its switch the call arms nothing, which the zero address in the output shows.
    host_ArmTransitionPoolWatch(kPool);
    std::printf("armed=%08X\n", host_WatchState.transitionAddress.load());
  } else if (scenario == "pointer-fixed") {
    host_ArmStartupPointerWatch();
    WriteAndHit(memory, kGlobalPointer, 0x1234);
    WriteAndHit(memory, kGlobalPointer, 0xFFFFFFFF);
  } else if (scenario == "pointer-from-switch") {
    host_ArmStartupPointerWatch();
    // The address is the last whole word below 0x4000000. The value that is fatal at the fixed
    // pointer is only remembered here, because the address came from a switch.
    WriteAndHit(memory, 0x3FFFFFC, 0xFFFFFFFF);
    std::printf("pointer=%08X last=%08X\n", host_WatchState.pointerAddress.load(),
                host_WatchState.pointerLast.load());
  } else if (scenario == "pointer-parse") {
    host_ArmStartupPointerWatch();
    std::printf("pointer=%08X from_switch=%u\n", host_WatchState.pointerAddress.load(),
                host_WatchState.pointerFromSwitch.load());
  } else if (scenario == "havok-underflow") {
    // Both words must be in place before arming: the current value becomes the floor and the word
    // at 12 is printed as the free count.
    memory.WriteU32(kHavokWord, 0x300000);
    memory.WriteU32(kHavokRecord + 12, 77);
    host_ArmHavokStackWatch(kHavokRecord);
    // Values at or above the floor are added to the history, so these two writes are the two
    // entries dumped when the third falls to 0x2FFFF0 and ends the process with 226.
    WriteAndHit(memory, kHavokWord, 0x300010);
    WriteAndHit(memory, kHavokWord, 0x300020);
    WriteAndHit(memory, kHavokWord, 0x2FFFF0);  // below the floor
  } else if (scenario == "havok-lifecycle") {
    memory.WriteU32(kHavokWord, 0x300000);
    host_ArmHavokStackWatch(kHavokRecord);
    // Zero is far below the floor of 0x300000 and would count as an underflow; the current
    // function is what identifies it as a clear.
    guest_Context.currentFunction = kHavokClearFunction;
    WriteAndHit(memory, kHavokWord, 0);  // the game's own clear routine
    WriteAndHit(memory, kHavokWord, 0);  // still cleared: nothing
    guest_Context.currentFunction = 0x123450;
    // After a clear the next nonzero value sets the floor, even though 0x250000 is below the old
    // one. The history then counts only the step to 0x250040, hence history=1.
    WriteAndHit(memory, kHavokWord, 0x250000);  // the new floor
    WriteAndHit(memory, kHavokWord, 0x250040);
    // This has to be printed before the last write, which ends the process.
    std::printf("floor=%08X history=%u\n", host_WatchState.havokFloor.load(),
                host_WatchState.havokHistoryCount);
    WriteAndHit(memory, kHavokWord, 0x24FFFC);  // below the new floor
  } else if (scenario == "havok-arming") {
    host_ArmHavokStackWatch(0x3FFFFEC);  // no room for the record
    std::printf("after_invalid=%08X\n", host_WatchState.havokAddress.load());
    // From here 0x18 bytes remain up to 0x4000000, which is enough; the refused address above
    // leaves 0x14. The armed address printed is 0x3FFFFE8 + 8 = 0x3FFFFF0.
    host_ArmHavokStackWatch(0x3FFFFE8);
    host_ArmHavokStackWatch(kHavokRecord);  // only the first valid call arms
    std::printf("armed=%08X\n", host_WatchState.havokAddress.load());
  } else if (scenario == "redscene") {
    host_ArmRedsceneWatch(kRedscene);
    host_ArmRedsceneWatch(kRedscene + 0x100);  // once, without the slot switch
    WriteAndHit(memory, kRedscene, 0x42);
  } else if (scenario == "allocator") {
    // Nothing is armed in this scenario. A hit on this fixed word is still recognised while no
    // red-scene address is set, and it exits with 225.
    WriteAndHit(memory, kAllocatorWatchAddress, 0x43);
  } else if (scenario == "redscene-slot") {
    host_ArmRedsceneWatch(kRedscene);
    // In slot mode these values, 0x17FFF0 and 0x17FFE0, are reported as valid and the watch goes
    // on, where the plain watch ends at the first hit.
    WriteAndHit(memory, kRedscene, kRedscene - 16);
    WriteAndHit(memory, kRedscene, kRedscene - 32);
    WriteAndHit(memory, kRedscene, 0);        // releases the slot
    WriteAndHit(memory, kRedscene, 0x55);     // ignored now
    host_ArmRedsceneWatch(kRedscene + 0x40);  // slot mode re-arms
    std::printf("rearmed=%08X slot=%u\n", host_WatchState.redsceneAddress.load(),
                host_WatchState.redsceneSlotMode.load());
    WriteAndHit(memory, kRedscene + 0x40, 0x56);  // invalid in slot mode
  } else if (scenario == "redscene-out-of-range") {
    // Both are refused: a word at 0x3FFFFFE would cross the end of guest memory, and 0x8000 lies
    // below 0x10000.
    host_ArmRedsceneWatch(0x3FFFFFE);
    host_ArmRedsceneWatch(0x8000);
    std::printf("armed=%08X\n", host_WatchState.redsceneAddress.load());
  } else if (scenario == "attribution-pointer" || scenario == "attribution-pool") {
    // The pool watch armed first, the pointer watch last: DR0 decides which one was hit.
    memory.WriteU32(kPool, 5);
    host_ArmTransitionPoolWatch(kPool);
    host_ArmStartupPointerWatch();
    // One call after both armings is enough. The words are then written directly, because both
    // must hold fatal values before the single hit chooses between them.
    DisarmDebugRegisters();
    memory.WriteU32(kPool, 40);
    memory.WriteU32(kGlobalPointer, 0xFFFFFFFF);
    Hit(memory, scenario == "attribution-pointer" ? kGlobalPointer : kPool);
  } else if (scenario == "attribution-havok") {
    memory.WriteU32(kHavokWord, 0x300000);
    host_ArmHavokStackWatch(kHavokRecord);
    host_ArmRedsceneWatch(kRedscene);
    // The value is above the floor of 0x300000, so it only enters the history, and the process
    // survives to print it.
    WriteAndHit(memory, kHavokWord, 0x300004);  // a Havok write, not a red-scene hit
    std::printf("history=%u\n", host_WatchState.havokHistoryCount);
  } else if (scenario == "unmatched-hits") {
    // Hits on words that no watch names end nothing, with or without a red-scene watch.
    WriteAndHit(memory, 0x190000, 0x44);
    host_ArmRedsceneWatch(kRedscene);
    WriteAndHit(memory, kAllocatorWatchAddress, 0x45);  // the fixed word only stands in unarmed
    // The address must match exactly; a hit one word past the armed address is ignored.
    WriteAndHit(memory, kRedscene + 4, 0x46);
    std::printf("survived\n");
    WriteAndHit(memory, kRedscene, 0x47);  // the armed word still ends the process
  } else if (scenario == "reset-check") {
    // The check uses the same limit as the watch: 32 is reported and survived, 100 is reported and
    // ends the process with 229. Without the switch all three calls stay silent.
    memory.WriteU32(kPool, 32);
    host_CheckTransitionPoolReset(kPool);
    memory.WriteU32(kPool, 100);
    host_CheckTransitionPoolReset(0x3FFFFFE);  // outside guest memory: nothing
    host_CheckTransitionPoolReset(kPool);
  } else {
    return 91;
  }
  std::fflush(stdout);
  return 0;
}

// The name is also the value handed to the child, so one scenario can be listed twice with
// different switches, as reset-check is.
struct Scenario {
  const char* name;
  std::vector<kvtest::EnvChange> env;
  uint32_t exitCode;
  std::vector<std::string> expected;  // lines or fragments of standard error, in order
  std::vector<std::string> absent;    // fragments that must not appear
  std::string standardOutput;
};

// Checks that each expected fragment appears, in order, in the output.
void ExpectInOrder(const std::string& output, const std::vector<std::string>& fragments) {
  size_t at = 0;
  for (const std::string& fragment : fragments) {
    // The search resumes after the previous match, so other text may lie between fragments. After
    // a miss the position stays put and the later fragments are still checked.
    size_t found = output.find(fragment, at);
    EXPECT_NE(found, std::string::npos) << "missing (in order): " << fragment << "\n" << output;
    if (found != std::string::npos) at = found + fragment.size();
  }
}

void RunScenarios(const std::vector<Scenario>& scenarios) {
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    std::vector<kvtest::EnvChange> env = s.env;
    // The scenario name is added to a copy, leaving the table's own list of switches unchanged.
    env.push_back({"KVTEST_WATCH_SCENARIO", s.name});
    kvtest::ChildResult child = kvtest::RunChild("WatchScenario", env);
    // A failed assertion returns from this function, so the remaining scenarios are not run when a
    // child cannot start.
    ASSERT_TRUE(child.started);
    EXPECT_EQ(child.exitCode, s.exitCode) << child.standardError;
    const std::string standardError = Normalised(child.standardError);
    ExpectInOrder(standardError, s.expected);
    for (const std::string& fragment : s.absent) {
      EXPECT_THAT(standardError, Not(HasSubstr(fragment)));
    }
    // Standard output is compared whole, unlike standard error, so an empty string demands that
    // the child printed nothing.
    EXPECT_EQ(Normalised(child.standardOutput), s.standardOutput);
  }
}

// This must match SetGuestRegisters and the order in which the runtime prints the registers.
const char kTail[] =
    "eax=000000A0 ebx=000000B0 ecx=000000C0 edx=000000D0 esi=00000051 edi=000000D1 esp=008BFF00";
const char kDumps[] = "[RECENT FUNCS] count=1\n  [00] 0x0022964A\n";
const char kHistoryDump[] = "[RECENT GAME FUNCS] count=0\n";

// The transition entries bracket the limit from both sides, and the absent dump in the second
// proves that 32 is not treated as fatal. Exit code 228 belongs to a watched write and 229 to the
// explicit check.
TEST(Watches, TransitionPoolWatchAndResetCheck) {
  const kvtest::EnvChange poolSwitch{"KESTRION_TRACE_TRANSITION_POOL_COUNT", "1"};
  RunScenarios({
      {"transition-over-limit",
       {poolSwitch},
       228,
       {"[TRANSITION-POOL-WATCH] armed guest=00100000 count=5\n",
        std::string(
            "[TRANSITION-POOL-WATCH] guest=00100000 old=5 value=33 rva=1234 func=00123450 ") +
            kTail + "\n",
        kDumps, kHistoryDump},
       {},
       ""},
      {"transition-at-limit",
       {poolSwitch},
       0,
       {"[TRANSITION-POOL-WATCH] guest=00100000 old=5 value=32 rva=1234"},
       {"[RECENT FUNCS]"},
       ""},
      {"transition-without-switch", {}, 0, {}, {"TRANSITION-POOL"}, "armed=00000000\n"},
      {"reset-check",
       {poolSwitch},
       229,
       {"[TRANSITION-POOL-RESET] guest=00100000 count=32 current=00123450\n",
        "[TRANSITION-POOL-RESET] guest=00100000 count=100 current=00123450\n", kDumps,
        kHistoryDump},
       {"guest=03FFFFFE"},
       ""},
      {"reset-check", {}, 0, {}, {"TRANSITION-POOL-RESET"}, ""},
  });
}

// Both children write 0xFFFFFFFF to the watched word; only where the address came from decides
// between exit code 227 and survival.
TEST(Watches, PointerWatchEndsOnlyForTheFixedAddress) {
  RunScenarios({
      {"pointer-fixed",
       {{"KESTRION_TRACE_GLOBAL_POINTER_WATCH", "1"}},
       227,
       {kDumps, kHistoryDump},
       {},
       ""},
      {"pointer-from-switch",
       {{"KESTRION_TRACE_POINTER_WATCH_VA", "0x3FFFFFC"}},
       0,
       {},
       {},
       "pointer=03FFFFFC last=FFFFFFFF\n"},
  });
}

TEST(Watches, PointerWatchAddressSwitchIsValidated) {
  struct Case {
    const char* value;
    const char* pointer;  // armed address, or "00000000" when rejected
  };
  // Numbers follow C notation, so 0200000 is octal for 65536. The rejected ones are misaligned,
  // out of range, or carry a stray character, space or sign. The last would become the valid
  // 0x10000 if cut to 32 bits, so the range check must see the full value.
  const Case cases[] = {
      {"0x3FFFFFC", "03FFFFFC"},      {"65536", "00010000"},
      {"0200000", "00010000"},        {"0x10002", "00000000"},
      {"0x4000000", "00000000"},      {"0xFFFC", "00000000"},
      {"0x10000z", "00000000"},       {"0x", "00000000"},
      {" 0x10000", "00000000"},       {"-65536", "00000000"},
      {"0x100000010000", "00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("value '") + c.value + "'");
    const bool rejected = std::strcmp(c.pointer, "00000000") == 0;
    // The fixed-address switch is on as well, so the zero expected for a rejected value also shows
    // that the watch does not fall back to the fixed pointer.
    kvtest::ChildResult child =
        kvtest::RunChild("WatchScenario", {{"KVTEST_WATCH_SCENARIO", "pointer-parse"},
                                           {"KESTRION_TRACE_POINTER_WATCH_VA", c.value},
                                           {"KESTRION_TRACE_GLOBAL_POINTER_WATCH", "1"}});
    ASSERT_EQ(child.exitCode, 0u) << child.standardError;
    EXPECT_EQ(
        Normalised(child.standardOutput),
        std::string("pointer=") + c.pointer + " from_switch=" + (rejected ? "0" : "1") + "\n");
    EXPECT_EQ(Normalised(child.standardError),
              rejected ? "[GLOBAL-POINTER-WATCH] rejected invalid guest address\n" : "");
  }
}

// The first scenario checks that the fatal report gives the floor and the last accepted value,
// then the history in order. The second checks that a clear replaces the floor, and the third
// which record addresses can be armed.
TEST(Watches, HavokStackWatch) {
  RunScenarios({
      {"havok-underflow",
       {},
       226,
       {"[HAVOK-STACK-WATCH] armed memory=00200000 current=00300000 free=77 native=",
        "[HAVOK-STACK-UNDERFLOW-WATCH] guest=00200008 rip=",
        std::string(" rva=1234 current_func=00123450 floor=00300000 old=00300020 value=002FFFF0 ") +
            kTail + " seh_ebp=008BFF80 dr6=1\n",
        "[HAVOK-STACK-WATCH-HISTORY] count=2\n",
        std::string("  [00] rva=1234 func=00123450 00300000->00300010 ") + kTail + "\n",
        std::string("  [01] rva=1234 func=00123450 00300010->00300020 ") + kTail + "\n", kDumps,
        kHistoryDump},
       {},
       ""},
      {"havok-lifecycle",
       {},
       226,
       {"[HAVOK-STACK-WATCH] lifecycle memset-zero current=00000000\n",
        "[HAVOK-STACK-WATCH] reinitialized current=00250000\n",
        "[HAVOK-STACK-UNDERFLOW-WATCH] guest=00200008",
        "floor=00250000 old=00250040 value=0024FFFC", "[HAVOK-STACK-WATCH-HISTORY] count=1\n"},
       {},
       "floor=00250000 history=1\n"},
      {"havok-arming",
       {},
       0,
       {"[HAVOK-STACK-WATCH] armed memory=03FFFFE8 current=00000000 free=0"},
       {"armed memory=00200000", "armed memory=03FFFFEC"},
       "after_invalid=00000000\narmed=03FFFFF0\n"},
  });
}

// Every fatal hit here exits with 225, so the log prefix is what separates the red-scene watch
// from the allocator word. The absent 00000055 proves that a released slot ignores writes until it
// is armed again.
TEST(Watches, RedsceneAndAllocatorWatches) {
  const kvtest::EnvChange slotSwitch{"KESTRION_COLLISION_WRITE_SLOT", "1"};
  RunScenarios({
      {"redscene",
       {},
       225,
       {"[REDSCENE-WATCH] armed guest=00180000 native=", "[REDSCENE-WATCH-HIT] guest=00180000 rip=",
        std::string(" rva=1234 current=00123450 old=00000000 value=00000042 ") + kTail +
            " seh_ebp=008BFF80 dr6=1\n",
        kDumps, kHistoryDump},
       {"armed guest=00180100"},
       ""},
      {"allocator",
       {},
       225,
       {"[ALLOCATOR-WATCH-HIT] guest=00FA67C8 rip=", "value=00000043", kDumps},
       {},
       ""},
      {"redscene-slot",
       {slotSwitch},
       225,
       {"[COLLISION-WATCH-VALID] guest=00180000 old=00000000 value=0017FFF0 rva=1234 "
        "func=00123450\n",
        "[COLLISION-WATCH-VALID] guest=00180000 old=0017FFF0 value=0017FFE0 rva=1234 "
        "func=00123450\n",
        "[COLLISION-WATCH-VALID] guest=00180000 old=0017FFE0 value=00000000 rva=1234 "
        "func=00123450\n",
        "[REDSCENE-WATCH] armed guest=00180040 native=", "[REDSCENE-WATCH-HIT] guest=00180040",
        "value=00000056", kDumps},
       {"value=00000055"},
       "rearmed=00180040 slot=1\n"},
      {"redscene-out-of-range", {}, 0, {}, {"REDSCENE-WATCH"}, "armed=00000000\n"},
  });
}

// The two pointer and pool scenarios share switches and memory contents and differ only in the
// address in Dr0, so different exit codes can come from nothing else.
TEST(Watches, HitBelongsToTheWatchThatDebugRegisterZeroNames) {
  const std::vector<kvtest::EnvChange> both = {{"KESTRION_TRACE_TRANSITION_POOL_COUNT", "1"},
                                               {"KESTRION_TRACE_GLOBAL_POINTER_WATCH", "1"}};
  RunScenarios({
      // The pool word holds 40 (over its limit) but the hit is on the pointer word.
      {"attribution-pointer", both, 227, {kDumps}, {"[TRANSITION-POOL-WATCH] guest="}, ""},
      {"attribution-pool",
       both,
       228,
       {"[TRANSITION-POOL-WATCH] guest=00100000 old=5 value=40"},
       {},
       ""},
      {"attribution-havok", {}, 0, {}, {"WATCH-HIT"}, "history=1\n"},
      {"unmatched-hits",
       {},
       225,
       {"[REDSCENE-WATCH] armed guest=00180000 native=", "[REDSCENE-WATCH-HIT] guest=00180000 rip=",
        "old=00000000 value=00000047 ", kDumps},
       {"ALLOCATOR-WATCH-HIT", "value=00000044", "value=00000045", "value=00000046"},
       "survived\n"},
  });
}

// ---- what this host gives for real debug registers ----

LONG CALLBACK ForwardWatchHits(EXCEPTION_POINTERS* exception) {
  // A data breakpoint arrives as a single-step exception, and bit 0 of Dr6 separates register 0
  // from an ordinary step. Anything else is passed to the next handler.
  if (exception->ExceptionRecord->ExceptionCode == EXCEPTION_SINGLE_STEP &&
      (exception->ContextRecord->Dr6 & 1) != 0) {
    host_HandleWatchHit(exception->ContextRecord);
    // The processor does not clear these status bits itself, so a stale bit could make a later
    // single step look like another hit.
    exception->ContextRecord->Dr6 = 0;
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

KV_CHILD_CASE(WatchRealDebugRegister) {
  kvtest::GuestMemory memory;
  if (!memory.Ready()) return 90;
  // Either the runtime's own exception handler or a bare forwarder passes the hit on.
  const std::string chain = ChildVariable("KVTEST_WATCH_CHAIN");
  const bool crashHandler = chain == "crash-handler";
  PVOID handler = nullptr;
  if (crashHandler) {
    // A failed installation gets its own code, 94, so the parent reports a failure and does not
    // take it for a host without debug registers.
    if (!host_InstallCrashHandler()) return 94;
  } else {
    // The nonzero first argument puts the forwarder ahead of the vectored handlers already
    // registered.
    handler = AddVectoredExceptionHandler(1, &ForwardWatchHits);
  }
  host_ArmStartupPointerWatch();
  CONTEXT context{};
  context.ContextFlags = CONTEXT_DEBUG_REGISTERS;
  GetThreadContext(GetCurrentThread(), &context);
  // This records whether arming reached the thread: Dr0 should hold the host address of the
  // pointer word, and Dr7 shows which breakpoints are enabled.
  std::printf("dr0_set=%d dr7=%llX\n",
              context.Dr0 == reinterpret_cast<uint64_t>(memory.Base()) + kGlobalPointer ? 1 : 0,
              static_cast<unsigned long long>(context.Dr7));
  // The next write is meant to end the process, so the line is flushed first for the parent to
  // find.
  std::fflush(stdout);
  *reinterpret_cast<volatile uint32_t*>(memory.At(kGlobalPointer)) = 0xFFFFFFFF;  // ends with 227
  // Control arrives here only if the write ended nothing; the child then cleans up and returns 0,
  // which the parent takes as no delivery.
  if (handler != nullptr) RemoveVectoredExceptionHandler(handler);
  if (crashHandler) host_RemoveCrashHandler();
  std::printf("no hit\n");
  return 0;
}

TEST(Watches, RealDebugRegisterHitEndsWith227WhenTheHostSupportsIt) {
  for (const char* chain : {"forwarder", "crash-handler"}) {
    SCOPED_TRACE(chain);
    kvtest::ChildResult child = kvtest::RunChild(
        "WatchRealDebugRegister",
        {{"KESTRION_TRACE_GLOBAL_POINTER_WATCH", "1"}, {"KVTEST_WATCH_CHAIN", chain}});
    ASSERT_TRUE(child.started);
    // Zero means the write passed unnoticed, so the test is skipped, not failed. The skip returns
    // from the whole test, so a later chain in the list is not tried. Codes 90 and 94 are not zero
    // and fail the comparison below.
    if (child.exitCode == 0) {
      GTEST_SKIP() << "debug registers are not delivered on this host: " << child.standardOutput;
    }
    EXPECT_EQ(child.exitCode, 227u) << child.standardOutput << child.standardError;
    EXPECT_THAT(child.standardOutput, HasSubstr("dr0_set=1"));
    EXPECT_THAT(child.standardError, HasSubstr("[RECENT FUNCS]"));
  }
}

}  // namespace
