// The object-list guards and watches: the notification cursor guards, the owner and target-list
// watches, the particle walk, the small-block pool shadow, the spore guard and the getter report.
// Their caps, tables and one-shot reports live for the process, so each case runs in a child.
#include <gtest/gtest.h>

#include <string>

#include "runtime/hooks/hooks_internal.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/sites.h"
#include "tests/hooks/neighbour_doubles.h"
#include "tests/hooks/watch_helpers.h"

namespace {

using kvtest::FindSite;

// The history is a ring of 256 entries and callHistoryCount is the running total. History(0x1000,
// 20) leaves 0x1000 to 0x1013, with 0x1013 the newest.
void History(uint32_t first, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) guest_Context.callHistory[i % 256] = first + i;
  guest_Context.callHistoryCount = count;
}

// A three-node ring A -> B -> C -> A; A's entry is 0.
constexpr uint32_t kA = 0x600000, kB = 0x600010, kC = 0x600020;
// A node has its next pointer at +0, the previous one at +4 and its entry at +8. The guards
// compare the links of the neighbours, so each change to the ring must set both sides.
void Link(const kvtest::GuestMemory& memory, uint32_t node, uint32_t next, uint32_t previous,
          uint32_t entry) {
  memory.WriteU32(node, next);
  memory.WriteU32(node + 4, previous);
  memory.WriteU32(node + 8, entry);
}

KV_CHILD_CASE(HookNotificationCursor) {
  kvtest::GuestMemory memory;
  Link(memory, kA, kB, kC, 0);
  Link(memory, kB, kC, kA, 0x610000);
  Link(memory, kC, kA, kB, 0x610100);
  if (hook_NotificationCursorGuard(kA) != kA) return 10;  // entry 0 is valid
  // At the site the cursor is passed in EAX and the guard's answer comes back there, so an intact
  // node leaves the register as it was.
  guest_Context.eax = kB;
  FindSite("hook_NotificationCursorGuard", 0x1FA0F0)->run();
  if (guest_Context.eax != kB) return 11;
  if (hook_NotificationCursorNext(kA, kB) != kB) return 12;
  // B's callback unlinks B: the pass goes on with the next node saved before the callback.
  memory.WriteU32(kA, kC);
  memory.WriteU32(kC + 4, kA);
  // B still points to A and C, but A's next is now C, so B is reported as no longer linked. The
  // pass continues all the same, because the saved node C is linked properly from both sides.
  if (hook_NotificationCursorNext(kB, kC) != kC) return 13;
  // A broken back link ends the loop.
  memory.WriteU32(kC + 4, 0x600F00);
  // A's next is C, but C's back link is 0x600F00 and not A. The guard answers 0, which ends the
  // loop.
  if (hook_NotificationCursorGuard(kA) != 0) return 14;
  for (uint32_t i = 0; i < 20; ++i) {
    // The address is not aligned to 4. The guard must refuse it without following links, and 20
    // calls run into the report cap.
    if (hook_NotificationCursorGuard(0x600002) != 0) return 15;
  }
  return 0;
}

TEST(HookObjectLists, NotificationCursorGuardsFollowOnlyLinkedNodes) {
  const kvtest::ChildResult child = kvtest::RunChild("HookNotificationCursor");
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(child.standardError);
  // The cap is 16 reports: one for B, one for A and 14 of the 20 misaligned calls.
  ASSERT_EQ(lines.size(), 16u) << child.standardError;
  EXPECT_EQ(lines[0],
            "[NOTIFICATION-CURSOR-GUARD] cursor=00600010 next=00600020 prev=00600000 "
            "next-prev=00600000 prev-next=00600020 entry=00610000 current=00000000 esp=008BFFF0");
  EXPECT_EQ(lines[1],
            "[NOTIFICATION-CURSOR-GUARD] cursor=00600000 next=00600020 prev=00600020 "
            "next-prev=00600F00 prev-next=00600000 entry=00000000 current=00000000 esp=008BFFF0");
  // All links read 0 although guest memory at 0x600002 holds other bytes, which shows that the
  // node was never read.
  EXPECT_EQ(lines[2],
            "[NOTIFICATION-CURSOR-GUARD] cursor=00600002 next=00000000 prev=00000000 "
            "next-prev=00000000 prev-next=00000000 entry=00000000 current=00000000 esp=008BFFF0");
}

KV_CHILD_CASE(HookOwnerWatchFixed) {
  kvtest::GuestMemory memory;
  // The watch reads its setting on this call, so it must come before the first owner check. A
  // setting that doesn't parse leaves the flag at 0 and the child exits with 10.
  hook_NotificationListWatch(0, kA, 0, 0);  // sets the watch up
  if (guest_EntryWatchArmed.notificationOwner != 1) return 10;
  memory.WriteU32(0x620000, 0x1234);
  // The value is 0x1234 and not the expected 0x630000. Without the rule that it must first match,
  // a watch would report memory that the game has not filled in yet.
  hook_NotificationOwnerWatch(0x11110);  // never held the expected value: not armed
  memory.WriteU32(0x620000, 0x630000);
  hook_NotificationOwnerWatch(0x22220);
  // The value still matches. This entry is remembered, so the report can say that the change fell
  // between 0x33330 and 0x44440.
  hook_NotificationOwnerWatch(0x33330);
  memory.WriteU32(0x620000, 0x630004);
  hook_NotificationOwnerWatch(0x44440);
  // After its one report the watch clears its flag, so later function entries no longer call for
  // it.
  if (guest_EntryWatchArmed.notificationOwner != 0) return 11;
  return 0;
}

TEST(HookObjectLists, FixedOwnerWatchArmsThenReportsTheFirstChange) {
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookOwnerWatchFixed", {{"KESTRION_WATCH_NOTIFICATION_OWNER", "620000:630000"}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(child.standardError);
  ASSERT_EQ(lines.size(), 2u) << child.standardError;
  EXPECT_EQ(lines[0],
            "[NOTIFICATION-OWNER-WATCH] armed address=00620000 expected=00630000 "
            "current=00022220");
  EXPECT_EQ(lines[1],
            "[NOTIFICATION-OWNER-WATCH] changed address=00620000 expected=00630000 "
            "value=00630004 previous=00033330 current=00044440 eax=00000000 ebx=00000000 "
            "ecx=00000000 edx=00000000 esi=00000000 edi=00000000 ebp=00000000 esp=008BFFF0");
  // The setting is an address and an expected value in hexadecimal, joined by a colon. Here the
  // second part is absent.
  const kvtest::ChildResult bad = kvtest::RunChild(
      "HookOwnerWatchFixed", {{"KESTRION_WATCH_NOTIFICATION_OWNER", "620000"}});
  EXPECT_EQ(bad.exitCode, 10u);
}

KV_CHILD_CASE(HookTargetList) {
  kvtest::GuestMemory memory;
  const uint32_t target = 0x640000, manager = 0x670000;
  // The target's own link record starts at +4: next at +4, previous at +8, then the object at +12
  // and the list at +16. The neighbours must therefore point to target + 4, not to target.
  memory.WriteU32(target, 0x2E1000);
  memory.WriteU32(target + 4, 0x650004);
  memory.WriteU32(target + 8, 0x660004);
  memory.WriteU32(target + 12, target);
  memory.WriteU32(target + 16, manager);
  memory.WriteU32(0x650008, target + 4);
  memory.WriteU32(0x660004, target + 4);
  guest_Context.currentFunction = 0x153D10;
  // The site takes the manager from ECX and the target from the first stack argument, at ESP + 4.
  guest_Context.ecx = manager;
  guest_Context.esp = 0x8BFF00;
  memory.WriteU32(0x8BFF04, target);
  FindSite("hook_TargetListArm", 0x153D10)->run();
  if (guest_EntryWatchArmed.targetList != 1) return 10;
  // This check finds the links whole and becomes the "previous" of the later report.
  hook_TargetListWatch(0x11110);
  memory.WriteU32(0x650008, 0);  // the next record's back link no longer names the target
  History(0x22200, 2);
  hook_TargetListWatch(0x22220);
  // The link is still broken, but a second report would push the line count in the parent beyond
  // 5.
  hook_TargetListWatch(0x33330);
  if (guest_Context.entryTraceSwitch != 1) return 11;
  return 0;
}

TEST(HookObjectLists, TargetListWatchReportsTheFirstBrokenLinkOnce) {
  const kvtest::ChildResult child =
      kvtest::RunChild("HookTargetList", {{"KESTRION_TRACE_TARGET_MANAGER", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(child.standardError);
  ASSERT_EQ(lines.size(), 5u) << child.standardError;
  EXPECT_EQ(lines[0],
            "[TARGET-LIST-ARM] slot=0 target=00640000 vtable=002E1000 manager=00670000 "
            "owner=00000000 owner-vtable=00000000 current=00153D10");
  // The "current" field shows 00153D10, which is guest_Context.currentFunction, while 0x22220 was
  // passed to the watch. Stage 4 is the check of the next record's back link.
  EXPECT_EQ(lines[1],
            "[TARGET-LIST-CORRUPT] reason=function-entry stage=4 manager=00670000 "
            "target=00640000 vtable=002E1000 next=00650004 prev=00660004 object=00640000 "
            "list=00670000 owner=00000000 previous=00011110 current=00153D10 eax=00000000 "
            "ebx=00000000 ecx=00670000 edx=00000000 esi=00000000 edi=00000000 ebp=00000000 "
            "esp=008BFF00");
  EXPECT_EQ(lines[2], "[TARGET-LIST-CORRUPT-RECENT] count=2");
  EXPECT_EQ(lines[4], "  [001] 00022201");
}

// The particle walk runs on every 16th entry: an intact list (its last node's payload is 0, its
// next pointer garbage) records the entry; a list of 4096 nodes without an end is a cycle.
KV_CHILD_CASE(HookParticleList) {
  kvtest::GuestMemory memory;
  const uint32_t first = 0x700000;
  memory.WriteU32(0x30DC94, first);
  memory.WriteU32(first, first + 16);
  // A node has its next pointer at +0 and its payload at +8. The second node's payload of 0 ends
  // the walk before its next pointer 0xFFFFFFFF is followed.
  memory.WriteU32(first + 8, 0x800000);
  memory.WriteU32(first + 16, 0xFFFFFFFF);
  memory.WriteU32(first + 24, 0);
  // The first call walks, and so do the 17th, 33rd and 49th. This one finds the list intact and is
  // remembered as the last good entry.
  hook_ParticleListWatch(0x11110);
  // These 4097 nodes never repeat an address. They are enough to exceed the walk's limit, which
  // the hook takes for a cycle.
  for (uint32_t n = 0; n <= 4096; ++n) {
    memory.WriteU32(first + 16 * n, first + 16 * (n + 1));
    memory.WriteU32(first + 16 * n + 8, 0x800000);
  }
  for (uint32_t i = 0; i < 15; ++i) hook_ParticleListWatch(0x22220);  // no walk
  hook_ParticleListWatch(0x33330);
  // These are calls 18 to 49, so two further walks meet the same list, and neither may report it
  // again.
  for (uint32_t i = 0; i < 32; ++i) hook_ParticleListWatch(0x44440);  // reported once only
  return 0;
}

TEST(HookObjectLists, ParticleWalkReportsACycle) {
  const kvtest::ChildResult child = kvtest::RunChild("HookParticleList");
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(child.standardError);
  ASSERT_EQ(lines.size(), 2u) << child.standardError;
  // 4096 steps of 16 bytes lead from 0x700000 to 0x710000, the node named here. The previous entry
  // is 0x11110, since the 15 calls with 0x22220 did no walk.
  EXPECT_EQ(lines[0],
            "[PARTICLE-LIST-CORRUPT] reason=cycle node=00710000 next=00000000 payload=00000000 "
            "previous=00011110 current=00033330 eax=00000000 ebx=00000000 ecx=00000000 "
            "edx=00000000 esi=00000000 edi=00000000 ebp=00000000 esp=008BFFF0");
  EXPECT_EQ(lines[1], "[PARTICLE-LIST-RECENT] count=0");
}

// The pool at 0x643928 with 16 blocks of 16 bytes from 0x700000.
constexpr uint32_t kPool = 0x643928, kBlocks = 0x700000;
// The fields are the first block, the end, the head of the free list at +8, two words that are
// both 16 here, and the free count at +20.
void Pool(const kvtest::GuestMemory& memory, uint32_t head, uint32_t freeCount) {
  memory.WriteU32(kPool, kBlocks);
  memory.WriteU32(kPool + 4, kBlocks + 16 * 16);
  memory.WriteU32(kPool + 8, head);
  memory.WriteU32(kPool + 12, 16);
  memory.WriteU32(kPool + 16, 16);
  memory.WriteU32(kPool + 20, freeCount);
}
// The hook runs on entry to the pool's functions, before they act. The pool is in ECX and the
// block to free at ESP + 4; an allocation, 0x1F66C0, has no such argument and passes 0.
void PoolCall(const kvtest::GuestMemory& memory, uint32_t function, uint32_t freedBlock) {
  guest_Context.ecx = kPool;
  guest_Context.esp = 0x8BFF00;
  memory.WriteU32(0x8BFF04, freedBlock);
  hook_SmallPoolOwnershipWatch(function);
}

// The pool's real functions don't run here, so the case has to write by hand what each would have
// done to the head, the links and the free count before the next call.
KV_CHILD_CASE(HookSmallPool) {
  kvtest::GuestMemory memory;
  const uint32_t b0 = kBlocks, b1 = kBlocks + 16, b2 = kBlocks + 32;
  // Allocate b0 (its free link is b1), then give it back: no report.
  memory.WriteU32(b0, b1);
  Pool(memory, b0, 2);
  History(0x1000, 20);
  // The shadow notes b0 as handed out, along with the call history at this moment. That history,
  // 0x1013 back to 0x1004, is the last-owner line of the later double free.
  PoolCall(memory, 0x1F66C0, 0);
  Pool(memory, b1, 1);
  // The head is b1 at this point, so b1 is the link that b0 will get. The shadow keeps it as the
  // expected value.
  PoolCall(memory, 0x1F6AB0, b0);
  memory.WriteU32(b0, b1);
  Pool(memory, b0, 2);
  // A second free of b0 by someone else: a double free naming the last owner.
  History(0x2000, 20);
  // b0 is already marked free, so this call is reported with expected=00700010, the link stored at
  // the first free.
  PoolCall(memory, 0x1F6AB0, b0);
  // b2 is freed, then its free link is overwritten before it is allocated again.
  PoolCall(memory, 0x1F6AB0, b2);
  memory.WriteU32(b2, b0);
  Pool(memory, b2, 3);
  // b2 was freed while the head was b0, so its link should still be 0x700000. kBlocks + 80 puts
  // 0x700050 there, which the next allocation reports.
  memory.WriteU32(b2, kBlocks + 80);
  PoolCall(memory, 0x1F66C0, 0);
  // An allocation from an empty pool is fine; a head outside the pool is not.
  Pool(memory, 0, 0);
  // Head and free count are both 0, so they agree and nothing is reported. In the next call the
  // count is 1 while the head lies outside the pool.
  PoolCall(memory, 0x1F66C0, 0);
  Pool(memory, 0x123, 1);
  PoolCall(memory, 0x1F66C0, 0);
  return 0;
}

TEST(HookObjectLists, SmallPoolShadowNamesDoubleFreesAndOverwrittenLinks) {
  const kvtest::ChildResult child =
      kvtest::RunChild("HookSmallPool", {{"KESTRION_TRACE_SMALL_POOL_OWNERSHIP", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(child.standardError);
  // The first two reports take three lines each: header, last owner and current history. A bad
  // head belongs to no known block, so the third has no last-owner line.
  ASSERT_EQ(lines.size(), 8u) << child.standardError;
  EXPECT_EQ(lines[0],
            "[SMALL-POOL-OWNERSHIP] reason=double-free fn=001F6AB0 block=00700000 head=00700000 "
            "next=00700010 free=2 count=16 expected=00700010 state=1 esp=008BFF00 ebx=00000000 "
            "esi=00000000 edi=00000000");
  EXPECT_EQ(lines[1],
            "  last-owner: 00001013 00001012 00001011 00001010 0000100F 0000100E 0000100D "
            "0000100C 0000100B 0000100A 00001009 00001008 00001007 00001006 00001005 00001004");
  EXPECT_EQ(lines[2].substr(0, 28), "  current: 00002013 00002012");
  EXPECT_EQ(lines[3].substr(0, 63),
            "[SMALL-POOL-OWNERSHIP] reason=free-link-overwritten fn=001F66C0");
  EXPECT_NE(lines[3].find("block=00700020 head=00700020 next=00700050 free=3 count=16 "
                          "expected=00700000 state=1"),
            std::string::npos)
      << lines[3];
  EXPECT_EQ(lines[6].substr(0, 63),
            "[SMALL-POOL-OWNERSHIP] reason=invalid-or-empty-head fn=001F66C0");
  EXPECT_EQ(lines[7].substr(0, 10), "  current:");
  const kvtest::ChildResult off = kvtest::RunChild("HookSmallPool");
  EXPECT_EQ(kvtest::PlainText(off.standardError), "");
}

KV_CHILD_CASE(HookSporeGuard) {
  kvtest::GuestMemory memory;
  struct Case {
    uint32_t pointer, expected;
  };
  // Pointers count from 0x10000 up to 0x3FFFFF0, the last with 16 bytes left below 0x4000000.
  // 0x3FFFFF4 leaves only 12. A null pointer is refused too, but without a report.
  const Case cases[] = {{0, 0}, {0x10000, 1}, {0x3FFFFF0, 1}, {0x3FFFFF4, 0}, {0x8000, 0}};
  for (const Case& c : cases) {
    if (hook_SporePpdGuard(0x1EC900, 0x3FFFFE0, c.pointer, 7) != c.expected) return 10;
  }
  // Through the site: spore ESI, pointer EAX, key EDI; the answer picks the path.
  memory.WriteU32(0x650000 + 40, 0xABCDEF01);
  *memory.At<uint16_t>(0x650000 + 48) = 0x1234;
  guest_Context.esi = 0x650000;
  guest_Context.eax = 0x4000000;
  guest_Context.edi = 9;
  History(0x5000, 30);
  FindSite("hook_SporePpdGuard", 0x1ECD0E)->run();
  // The refused pointer must lead to branch 0, the path that does not use it.
  if (fixture_SiteState.branch != 0) return 11;
  for (uint32_t i = 0; i < 20; ++i) hook_SporePpdGuard(0x1EC900, 0, 0x3FFFFF8, 0);
  return 0;
}

TEST(HookObjectLists, SporeGuardAcceptsOnlyGuestPropertyPointers) {
  const kvtest::ChildResult child = kvtest::RunChild("HookSporeGuard");
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(child.standardError);
  // The cap is 16 reports of two lines. Two come from the table, one from the site and 13 of the
  // 20 calls in the loop.
  ASSERT_EQ(lines.size(), 32u) << child.standardError;
  EXPECT_EQ(lines[0],
            "[SPORE-PPD-INVALID] site=001EC900 spore=03FFFFE0 ppd=03FFFFF4 key=00000007 "
            "flags=0000 guid=00000000 esp=008BFFF0");
  EXPECT_EQ(lines[1], "[SPORE-PPD-INVALID-RECENT]");
  EXPECT_EQ(lines[4],
            "[SPORE-PPD-INVALID] site=001ECD0E spore=00650000 ppd=04000000 key=00000009 "
            "flags=1234 guid=ABCDEF01 esp=008BFFF0");
  std::string recent = "[SPORE-PPD-INVALID-RECENT]";
  // The history holds 30 entries and the report shows the newest 24, oldest first: 0x5006 to
  // 0x501D.
  for (uint32_t i = 6; i < 30; ++i) {
    char word[16];
    std::snprintf(word, sizeof word, " %08X", 0x5000 + i);
    recent += word;
  }
  EXPECT_EQ(lines[5], recent);
}

KV_CHILD_CASE(HookGetterInvalid) {
  kvtest::GuestMemory memory;
  hook_ObjectGetterInvalidTrace(0x3EDC0, 0x600000, 0x11000);  // aligned: silent
  // Each address ends in binary 01 and so is not aligned to 4. The loop index is passed as the
  // return address, which lets the parent see which call was reported.
  for (uint32_t i = 0; i < 100; ++i) hook_ObjectGetterInvalidTrace(0x3EDC0, 0x600001 + i * 4, i);
  return 0;
}

TEST(HookObjectLists, GetterReportIsCappedAtFirstThirtyTwoThenPowersOfTwo) {
  const kvtest::ChildResult child = kvtest::RunChild("HookGetterInvalid");
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(child.standardError);
  ASSERT_EQ(lines.size(), 33u) << child.standardError;
  EXPECT_EQ(lines[0],
            "[OBJECT-GETTER-INVALID] site=0003EDC0 object=00600001 return=00000000 eax=00000000 "
            "esi=00000000 edi=00000000 esp=008BFFF0");
  // The 33rd line is the 64th report: i is 63, so the object is 0x600001 + 252 = 0x6000FD and the
  // return address 0x3F. The next power, 128, lies beyond the 100 calls.
  EXPECT_NE(lines[32].find("object=006000FD return=0000003F"), std::string::npos) << lines[32];
}

}  // namespace
