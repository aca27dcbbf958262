// The game-stall watchdog and the per-entry guest watch. A worker thread plays the game thread:
// it bumps the entry counter and then spins inside this program, so the report's host registers
// and first stack frame must lie in it. The watchdog runs until its process ends, so every case
// runs in a child.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/hooks/hooks_internal.h"
#include "runtime/hooks/stall_internal.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/hooks/neighbour_doubles.h"
#include "tests/hooks/watch_helpers.h"

namespace {

using kvtest::Count;

std::atomic<uint32_t> workerPhase{0};  // 0 spin, 1 make one entry and spin on, 2 end
// Set after the worker's second entry, so the main thread can start timing the second stall only
// once the counter has really moved.
std::atomic<uint32_t> workerBumped{0};
// A plain bool is enough: it is written before CreateThread starts the worker and only read
// afterwards.
bool holdStandardError = false;

#ifdef _MSC_VER
#define KV_TEST_NOINLINE __declspec(noinline)
#else
#define KV_TEST_NOINLINE __attribute__((noinline))
#endif

// Kept out of line and free of calls, so a thread suspended here has its instruction pointer in
// this program. Sleeping instead would stop it in a system library, and frame #00 would no longer
// name the test executable.
KV_TEST_NOINLINE void SpinInProgram() {
  while (workerPhase.load(std::memory_order_relaxed) == 0) {
  }
}

DWORD WINAPI Worker(void*) {
  ++guest_Context.entryCounter;
  // Holds the C runtime's lock on stderr for the whole stall. Another thread that prints through
  // stderr blocks until it is released, and would block forever if it had suspended this one and
  // waited to print before resuming it.
  if (holdStandardError) _lock_file(stderr);
  SpinInProgram();
  if (holdStandardError) _unlock_file(stderr);
  // Phase 2 skips this block, so scenarios with one stall go straight from 0 to 2. In the
  // two-stall scenario the main thread waits for workerBumped before it stores 2, so the worker
  // cannot miss phase 1.
  if (workerPhase.load() == 1) {
    ++guest_Context.entryCounter;
    workerBumped.store(1);
    while (workerPhase.load(std::memory_order_relaxed) == 1) {
    }
  }
  return 0;
}

// Starts the worker and the watchdog for it, lets the scenario run and ends the worker.
KV_CHILD_CASE(HookStallWatchdog) {
  kvtest::GuestMemory memory;
  const uint32_t threshold = static_cast<uint32_t>(std::atoi(std::getenv("KVTEST_THRESHOLD")));
  const char* scenario = std::getenv("KVTEST_SCENARIO");
  holdStandardError = std::strcmp(scenario, "hold-stderr") == 0;
  // Fills the call history with 0x11000 to 0x11004, which the report's recent list must print in
  // this order.
  for (uint32_t i = 0; i < 5; ++i) guest_Context.callHistory[i] = 0x11000 + i;
  guest_Context.callHistoryCount = 5;
  DWORD workerId = 0;
  HANDLE worker = CreateThread(nullptr, 0, &Worker, nullptr, 0, &workerId);
  if (worker == nullptr) return 3;
  // The worker's id is handed over before the watchdog thread exists, so the watchdog has it from
  // its first poll.
  hook_StallPrepare(workerId);
  // The thread parameter carries the threshold as a number, not as an address; widening through
  // uintptr_t keeps its value.
  HANDLE watchdog = CreateThread(nullptr, 0, &hook_GameStallWatchdog,
                                 reinterpret_cast<void*>(static_cast<uintptr_t>(threshold)), 0,
                                 nullptr);
  if (watchdog == nullptr) return 4;
  // Closing the handle does not end the thread; the watchdog goes on polling until the process
  // exits.
  CloseHandle(watchdog);
  // Long enough for the report even when a loaded machine delays the watchdog's polls well past
  // their interval: the report counts polls, not elapsed time, so a longer stall changes nothing.
  const DWORD stallMs = std::strcmp(scenario, "slow-poll") == 0 ? 3000 : 1500;
  Sleep(stallMs);
  if (std::strcmp(scenario, "twice") == 0) {
    // Moving to phase 1 causes exactly one more entry. The second full stall is timed from that
    // entry, not from the request for it.
    workerPhase.store(1);
    while (workerBumped.load() == 0) Sleep(1);
    Sleep(stallMs);
  }
  workerPhase.store(2);
  WaitForSingleObject(worker, INFINITE);
  CloseHandle(worker);
  // With the stderr lock held, the report can be written only after the worker has let go of it,
  // so this scenario allows 200 ms before the child exits instead of 20.
  Sleep(holdStandardError ? 200 : 20);
  std::fflush(stderr);
  return 0;
}

// Whether this platform lets one thread suspend another, read its context and find unwind data
// for the code it was stopped in; the reason when it does not.
std::string WalkCapability() {
  workerPhase.store(0);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, [](void*) -> DWORD {
    SpinInProgram();
    return 0;
  }, nullptr, 0, &id);
  if (thread == nullptr) return "threads cannot be created";
  // Gives the thread time to reach the spin loop; stopped earlier, the probe would look up thread
  // start-up code instead.
  Sleep(20);
  std::string reason;
  // On x64 GetThreadContext needs a CONTEXT aligned to 16 bytes. The control flag below is the one
  // that brings in Rip, which the lookup uses.
  alignas(16) CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
  if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
    reason = "SuspendThread fails";
  } else {
    if (!GetThreadContext(thread, &context)) {
      reason = "GetThreadContext fails";
    } else {
      DWORD64 base = 0;
      // Null means that no function table entry covers Rip. A stack walk from there has nothing to
      // unwind by, so this counts as a missing capability.
      if (RtlLookupFunctionEntry(context.Rip, &base, nullptr) == nullptr) {
        reason = "no unwind data for the suspended thread's code";
      }
    }
    // Must come before the wait below: a suspended thread never sees phase 2, and the wait has no
    // time limit.
    ResumeThread(thread);
  }
  workerPhase.store(2);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  workerPhase.store(0);
  return reason;
}

kvtest::ChildResult RunWatchdog(const char* threshold, const char* scenario) {
  // The child is a separate process and shares no globals with the test, so threshold and scenario
  // travel as environment variables.
  return kvtest::RunChild("HookStallWatchdog",
                          {{"KVTEST_THRESHOLD", threshold}, {"KVTEST_SCENARIO", scenario}}, L"",
                          20000);
}

class HookStallTest : public testing::Test {
 protected:
  void SetUp() override {
    // The probe runs in the parent before each test of this fixture. A skip in SetUp keeps the
    // test body from running, so no child is started.
    const std::string reason = WalkCapability();
    if (!reason.empty()) GTEST_SKIP() << "host stack walk unavailable: " << reason;
  }
};

TEST_F(HookStallTest, OneReportWithTheHostStateOfTheStalledThread) {
  const kvtest::ChildResult child = RunWatchdog("20", "spin");
  ASSERT_FALSE(child.timedOut);
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string err = kvtest::PlainText(child.standardError);
  // The stall lasts 1500 ms, or 75 thresholds, yet one report is expected: a stall is reported
  // when it crosses the threshold and not again while it lasts.
  EXPECT_EQ(Count(err, "[GAME-STALL-HOST] stalled_ms=20 tid="), 1u) << err;
  EXPECT_EQ(Count(err, "[GAME-STALL-GUEST] stalled_ms=20 "), 1u) << err;
  EXPECT_NE(err.find("[GAME-STALL-STACK]\n  #00 hooks_test.exe+0x"), std::string::npos) << err;
  EXPECT_NE(err.find("[GAME-STALL-RECENT] count=5\n  00011000 00011001 00011002 00011003 "
                     "00011004 \n"),
            std::string::npos)
      << err;
}

TEST_F(HookStallTest, PollIntervalFollowsTheThreshold) {
  const kvtest::ChildResult fast = RunWatchdog("100", "spin");
  EXPECT_EQ(Count(kvtest::PlainText(fast.standardError), "[GAME-STALL-HOST] stalled_ms=100 "), 1u)
      << fast.standardError;
  // One millisecond more changes the step: at 100 the report says 100, while at 101 it says 500,
  // the first coarse step past the threshold. The longer stall of this scenario leaves room for
  // slow polls.
  const kvtest::ChildResult slow = RunWatchdog("101", "slow-poll");
  EXPECT_EQ(Count(kvtest::PlainText(slow.standardError), "[GAME-STALL-HOST] stalled_ms=500 "), 1u)
      << slow.standardError;
}

TEST_F(HookStallTest, ProgressReportsComeEveryThresholdBesideTheOneStallReport) {
  const kvtest::ChildResult child =
      kvtest::RunChild("HookStallWatchdog",
                       {{"KVTEST_THRESHOLD", "20"},
                        {"KVTEST_SCENARIO", "spin"},
                        {"KESTRION_TRACE_GAME_PROGRESS", ""}},
                       L"", 20000);
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string err = kvtest::PlainText(child.standardError);
  // A lower bound, since the number of reports in 1500 ms depends on scheduling. The stall report
  // beside them must still come only once.
  EXPECT_GE(Count(err, "[GAME-PROGRESS-HOST] stalled_ms=20 "), 2u) << err;
  EXPECT_GE(Count(err, "[GAME-PROGRESS-STACK]\n  #00 "), 2u) << err;
  EXPECT_EQ(Count(err, "[GAME-STALL-HOST] "), 1u) << err;
}

TEST_F(HookStallTest, ASecondReportNeedsAnEntryFirst) {
  const kvtest::ChildResult child = RunWatchdog("20", "twice");
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_EQ(Count(kvtest::PlainText(child.standardError), "[GAME-STALL-HOST] "), 2u)
      << child.standardError;
}

TEST_F(HookStallTest, AThreadStalledHoldingTheStandardErrorLockGetsItsReportLater) {
  const kvtest::ChildResult child = RunWatchdog("20", "hold-stderr");
  ASSERT_FALSE(child.timedOut) << "the report hung on the suspended thread's lock";
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string err = kvtest::PlainText(child.standardError);
  EXPECT_EQ(Count(err, "[GAME-STALL-HOST] stalled_ms=20 "), 1u) << err;
  EXPECT_NE(err.find("  #00 hooks_test.exe+0x"), std::string::npos) << err;
}

KV_CHILD_CASE(HookGuestWatch) {
  kvtest::GuestMemory memory;
  for (uint32_t i = 0; i < 3; ++i) guest_Context.recentFunctions[i] = 0x11100 + i;
  guest_Context.recentFunctionCount = 3;
  memory.WriteU32(0x600000, 0x3F800000);
  hook_GuestWatchEntry(0x11110);
  // Prints nothing but is still remembered as the latest entry, so the next change names 0x22220
  // as the function it came after.
  hook_GuestWatchEntry(0x22220);  // unchanged: silent
  memory.WriteU32(0x600000, 0);
  hook_GuestWatchEntry(0x33330);
  // The small-pool watch is reached through the guest watch at its two entries.
  guest_Context.ecx = 0x643928;
  memory.WriteU32(0x643928, 0x700000);
  memory.WriteU32(0x643928 + 4, 0x700100);
  memory.WriteU32(0x643928 + 8, 0x123);
  memory.WriteU32(0x643928 + 12, 16);
  memory.WriteU32(0x643928 + 16, 16);
  memory.WriteU32(0x643928 + 20, 1);
  // The dword at 0x600000 is still zero, so this entry adds no guest watch line; only the pool
  // state set up through ECX is reported.
  hook_GuestWatchEntry(0x1F66C0);
  return 0;
}

TEST(HookGuestWatch, WatchedDwordChangesNameTheirFunctions) {
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookGuestWatch", {{"KESTRION_WATCH_GUEST_DWORD", "600000"},
                         {"KESTRION_TRACE_WATCH_RECENT", ""},
                         {"KESTRION_TRACE_TERRAIN_STATE", ""},
                         {"KESTRION_TRACE_SMALL_POOL_OWNERSHIP", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(child.standardError);
  ASSERT_EQ(lines.size(), 8u) << child.standardError;
  EXPECT_EQ(lines[0],
            "[TERRAIN-STATE] previous=00000000 next=00011110 old=FFFFFFFF new=00000000 active=0 "
            "eax=00000000 ecx=00000000 esp=008BFFF0");
  // There is no earlier value or entry on the first call, so the old value prints as FFFFFFFF and
  // the preceding function as zero.
  EXPECT_EQ(lines[1],
            "[GUEST WATCH] va=00600000 FFFFFFFF -> 3F800000 after=00000000 before=00011110 "
            "eax=00000000 ebx=00000000 ecx=00000000 edx=00000000 esi=00000000 edi=00000000 "
            "esp=008BFFF0");
  EXPECT_EQ(lines[2].substr(0, 77),
            "[GUEST WATCH] va=00600000 3F800000 -> 00000000 after=00022220 before=00033330");
  // Recent functions print newest first: [-0] is 0x11102, the last one stored, and [-2] is
  // 0x11100. They follow the second change only.
  EXPECT_EQ(lines[3], "  watch-recent[-0]=00011102");
  EXPECT_EQ(lines[5], "  watch-recent[-2]=00011100");
  EXPECT_EQ(lines[6].substr(0, 63),
            "[SMALL-POOL-OWNERSHIP] reason=invalid-or-empty-head fn=001F66C0");
}

}  // namespace
