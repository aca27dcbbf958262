// The indirect-call and stack-collapse traces. Their one-shot flags and counters live for the
// process, so each case runs in a child of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bench/testbench.h"
#include "runtime/hooks/hooks_internal.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/hooks/neighbour_doubles.h"

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Resumes one character past each match, so overlapping matches count as well.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Three collapses with different targets in one process, so that only a one-shot per run, not one
// per target, gives a single line.
KV_CHILD_CASE(HookIcallCollapse) {
  for (uint32_t i = 0; i < 3; ++i) {
    hook_IcallStackCollapseReport(0x11140 + i, "sub_000110C0", 77, 0x8BFF00, 0x8000, 0x8BFF40);
  }
  return 0;
}

TEST(HookTraces, IndirectCallCollapseIsReportedOncePerRun) {
  const kvtest::ChildResult child = kvtest::RunChild("HookIcallCollapse");
  ASSERT_EQ(child.exitCode, 0u);
  // Compares the whole error output, so a second report would fail the test as surely as a wrong
  // first one.
  EXPECT_EQ(kvtest::PlainText(child.standardError),
            "[ICALL-STACK-COLLAPSE] target=00011140 caller=sub_000110C0:77 expected=008BFF00 "
            "actual=00008000 ebp=008BFF40\n");
}

KV_CHILD_CASE(HookEntryCollapse) {
  kvtest::GuestMemory memory;
  const char* entries = std::getenv("KVTEST_RING_ENTRIES");
  // The parent passes the number of entries through the environment, which lets one child case
  // serve both a short history and a wrapped one.
  const uint32_t count = entries != nullptr ? static_cast<uint32_t>(std::atoi(entries)) : 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The ring has 64 slots. With 100 entries, numbers 64 to 99 overwrite slots 0 to 35, and the
    // newest, 99, sits in slot 99 % 64 = 35.
    guest_Context.recentFunctions[i % 64] = 0x10000 + i;
  }
  // The count is the running total and is not wrapped; the report has to reduce it to a slot
  // itself.
  guest_Context.recentFunctionCount = count;
  guest_Context.esp = 0xFFF0;
  guest_Context.eax = 1;
  hook_StackCollapseReport(0x22964A);
  // A second collapse in another function must stay silent; the exact line counts in the test
  // would show it.
  hook_StackCollapseReport(0x22964B);
  return 0;
}

TEST(HookTraces, EntryCollapseListsUpToSixteenRecentEntries) {
  const kvtest::ChildResult five =
      kvtest::RunChild("HookEntryCollapse", {{"KVTEST_RING_ENTRIES", "5"}});
  ASSERT_EQ(five.exitCode, 0u);
  const std::vector<std::string> lines = kvtest::Lines(five.standardError);
  // One header and five entries: a history shorter than sixteen is listed only as far as it was
  // filled.
  ASSERT_EQ(lines.size(), 6u) << five.standardError;
  EXPECT_EQ(lines[0],
            "[STACK-COLLAPSE] first low-stack function=0022964A esp=0000FFF0 ebp=00000000 "
            "eax=00000001 ebx=00000000 ecx=00000000 edx=00000000 esi=00000000 edi=00000000 "
            "recent_index=5");
  EXPECT_EQ(lines[1], "  stack-collapse-recent[-0]=00010004");
  EXPECT_EQ(lines[5], "  stack-collapse-recent[-4]=00010000");

  const kvtest::ChildResult hundred =
      kvtest::RunChild("HookEntryCollapse", {{"KVTEST_RING_ENTRIES", "100"}});
  const std::vector<std::string> many = kvtest::Lines(hundred.standardError);
  // One header and sixteen entries. The newest is 0x10000 + 99 = 0x10063 and the last is 0x10000 +
  // 84 = 0x10054, read from slots 35 and 20.
  ASSERT_EQ(many.size(), 17u) << hundred.standardError;
  EXPECT_EQ(many[1], "  stack-collapse-recent[-0]=00010063");
  EXPECT_EQ(many[16], "  stack-collapse-recent[-15]=00010054");
}

KV_CHILD_CASE(HookNonvolatile) {
  // All equal: nothing. EBX changed: one line per event, 64 at most.
  hook_IcallNonvolatileTrace(0x4E2E2, 1, 1, 2, 2, 3, 3, 4, 4, 0x8BFF00, 0x8BFF00);
  for (int i = 0; i < 70; ++i) {
    hook_IcallNonvolatileTrace(0x4E43D, 1, 9, 2, 2, 3, 3, 4, 4, 0x8BFF00, 0x8BFF04);
  }
  return 0;
}

// Runs the same child without and with the switch: the first run must write nothing at all.
TEST(HookTraces, NonvolatileTraceWritesOnlyChangedRegisters) {
  const kvtest::ChildResult off = kvtest::RunChild("HookNonvolatile");
  EXPECT_EQ(kvtest::PlainText(off.standardError), "");
  const kvtest::ChildResult on =
      kvtest::RunChild("HookNonvolatile", {{"KESTRION_TRACE_ICALL_NONVOLATILE", ""}});
  const std::vector<std::string> lines = kvtest::Lines(on.standardError);
  // 70 changed events are cut to 64 lines. The first line names site 0004E43D, so the earlier call
  // with equal registers left none.
  ASSERT_EQ(lines.size(), 64u);
  EXPECT_EQ(lines[0],
            "[ICALL-NONVOLATILE] site=0004E43D ebx=00000009/00000001 esi=00000002/00000002 "
            "edi=00000003/00000003 ebp=00000004/00000004 esp=008BFF04/008BFF00 eax=00000000 "
            "ecx=00000000 edx=00000000");
}

KV_CHILD_CASE(HookWatchedTargets) {
  kvtest::GuestMemory memory;
  memory.WriteU32(0x400000, 0x2E32B8);
  // The object comes from ECX and its first word is printed as the vtable, so both must be set
  // before the call.
  guest_Context.ecx = 0x400000;
  guest_Context.currentFunction = 0x1234;
  hook_IndirectCallTrace(0x2376FC, "sub_00011000", 12, 0x8BFF00, 0x8BFF40, 0x8BFF10);
  guest_Context.ecx = 0x8000;  // unreadable object: its words print as 0
  hook_IndirectCallTrace(0x43A60, nullptr, 13, 0x8BFF00, 0x8BFF40, 0x8BFF10);
  // A scene pair whose left member is not an object.
  memory.WriteU32(0x8BFF04, 0x500000);
  memory.WriteU32(0x500000, 0x20);
  memory.WriteU32(0x500004, 0x600000);
  hook_IndirectCallTrace(0x1C8990, "sub_00011040", 14, 0x8BFF00, 0x8BFF40, 0x8BFF10);
  // Render objects below 0x300000 print the history, newest first.
  guest_Context.ecx = 0x280000;
  // Two different objects are needed to show the order: the second call must list 00290000 ahead
  // of 00280000.
  hook_IndirectCallTrace(0x20DAF0, "sub_00011040", 15, 0x8BFF00, 0x8BFF40, 0x8BFF10);
  guest_Context.ecx = 0x290000;
  hook_IndirectCallTrace(0x20DAF0, "sub_00011040", 15, 0x8BFF00, 0x8BFF40, 0x8BFF10);
  // 300 calls pass the limit of 256 target lines on their own, whatever the calls above have used
  // up.
  for (uint32_t i = 0; i < 300; ++i) {
    hook_IndirectCallTrace(0x190B70, "sub_00011040", 16, 0x8BFF00, 0x8BFF40, 0x8BFF10);
  }
  return 0;
}

TEST(HookTraces, WatchedTargetLines) {
  const kvtest::ChildResult child = kvtest::RunChild("HookWatchedTargets");
  ASSERT_EQ(child.exitCode, 0u) << kvtest::PlainText(child.standardError);
  const std::string err = kvtest::PlainText(child.standardError);
  // Searches for parts of the output, since several traces write to the same stream.
  EXPECT_NE(err.find("[GUEST-PURECALL] caller=sub_00011000:12 object=00400000 vtable=002E32B8 "
                     "current=00001234 esp=008BFF00 saved=008BFF10 eax=00000000 ebx=00000000 "
                     "ecx=00400000 edx=00000000 esi=00000000 edi=00000000 ebp=00000000\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[TRANSITION-RESET-ICALL] caller=<unknown>:13 object=00008000 "
                     "vtable=00000000 embedded=00000000 esp=008BFF00 saved=008BFF10\n"),
            std::string::npos);
  EXPECT_NE(err.find("[SCENE-PAIR-ICALL] caller=sub_00011040:14 object=00008000 pair=00500000 "
                     "left=00000020 right=00600000"),
            std::string::npos);
  // The expected text spans the line break, so the history must come directly before the method
  // line it belongs to.
  EXPECT_NE(err.find("[RENDER-OBJECT-HISTORY] 00290000 00280000\n[RENDER-METHOD-CALL] "
                     "target=0020DAF0"),
            std::string::npos);
  EXPECT_EQ(Count(err, "[TARGET-CALL]"), 256u);
  EXPECT_NE(err.find("[TARGET-CALL] target=002376FC caller=sub_00011000:12 esp=008BFF00 "
                     "ebp=008BFF40 saved_esp=008BFF10\n"),
            std::string::npos);
}

}  // namespace
