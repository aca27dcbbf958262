// The scene collection, spatial query and pose traversal hooks. Their samples, watches and depth
// live for the process, so each case runs in a child of its own.
#include <gtest/gtest.h>

#include <string>

#include "runtime/hooks/hooks_internal.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/sites.h"
#include "tests/hooks/neighbour_doubles.h"
#include "tests/hooks/watch_helpers.h"

namespace {

using kvtest::Count;
using kvtest::FindSite;

// Runs the filter first through its expanded guest site and then by direct call. The exit codes 10
// and 11 tell the parent test which half failed, since a child cannot report through the parent's
// assertions.
KV_CHILD_CASE(HookSceneFilter) {
  kvtest::GuestMemory memory;
  memory.WriteU32(0x600000, 0x2C0000);  // an item whose class word lies in the guest code
  memory.WriteU32(0x600100, 0x400000);  // one whose class word does not
  const FixtureSite* site = FindSite("hook_RedsceneItemFilter", 0x224030);
  struct Case {
    uint32_t item, esi, skipped;
  };
  // Item 0x600000 passes and stays in ESI; the others leave ESI zero and set the skipped flag. The
  // last address is inside guest memory, but a four-byte class word at 0x3FFFFFE would run past
  // the end at 0x4000000.
  const Case cases[] = {{0x600000, 0x600000, 0}, {0, 0, 1}, {0x600100, 0, 1}, {0x3FFFFFE, 0, 1}};
  for (const Case& c : cases) {
    guest_Context.esi = c.item;
    site->run();
    if (guest_Context.esi != c.esi || fixture_SiteState.skipped != c.skipped) return 10;
  }
  // The null item above is not counted, so the two other rejected items are n=1 and n=2 and this
  // loop covers n=3 to n=100.
  for (uint32_t i = 0; i < 98; ++i) {
    if (hook_RedsceneItemFilter(0x610000, i, 0x600100, i) != 0) return 11;
  }
  return 0;
}

TEST(HookScene, ItemFilterDropsItemsOutsideTheCodeAndSamplesItsLines) {
  const kvtest::ChildResult child = kvtest::RunChild("HookSceneFilter");
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(child.standardError);
  ASSERT_EQ(lines.size(), 33u) << child.standardError;  // 1..32 and 64 of 100
  EXPECT_EQ(lines[0],
            "[REDSCENE-ITEM-FILTER] n=1 level=00000000 source_index=0 result_index=0 "
            "item=00600100");
  // Call i has n = i + 3, so n=64 belongs to index 61. It is the 33rd and last line: 32 from the
  // opening run, then one sample.
  EXPECT_EQ(lines[32],
            "[REDSCENE-ITEM-FILTER] n=64 level=00610000 source_index=61 result_index=61 "
            "item=00600100");
}

// The result write arms the slot watch once, for the first valid item from the watched source
// index; invalid items print every time; the presort scans each entry within guest memory.
KV_CHILD_CASE(HookSceneWrite) {
  kvtest::GuestMemory memory;
  const uint32_t items = 0x620000, results = 0x630000;
  memory.WriteU32(0x692218, 0x640000);  // spheres
  memory.WriteU32(0x692218 + 4, items);
  memory.WriteU32(0x85C5A4, results);
  // Both calls use source index 1891, the default watched one. Its slot is 0x620000 + 1891 * 4 =
  // 0x621D8C, and the second call must not arm it again.
  hook_RedsceneTrace(8, 0x650000, 1891, 0x600000, 0);
  hook_RedsceneTrace(8, 0x650000, 1891, 0x600010, 1);
  // Address 0x20 is reported as an invalid item. The two calls differ in source index and result
  // index, which shows that the report is not limited to the watched index or to one occurrence.
  hook_RedsceneTrace(8, 0x650000, 5, 0x20, 2);
  hook_RedsceneTrace(8, 0x650000, 6, 0x20, 3);
  // A presort whose array reaches the end of guest memory.
  memory.WriteU32(0x3FFFFF8, 0x600000);
  memory.WriteU32(0x3FFFFFC, 0x600000);
  // The count claims ten entries, but only those at 0x3FFFFF8 and 0x3FFFFFC fit; a third would
  // start at 0x4000000. The scan has to stop there, so the parent expects invalid=2 beside
  // count=10.
  hook_RedsceneTrace(7, 0x692218, 0, 0x3FFFFF8, 10);
  return 0;
}

TEST(HookScene, ResultWriteArmsItsWatchOnceAndReportsInvalidItems) {
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookSceneWrite",
      {{"KESTRION_TRACE_REDSCENE_WRITE_WATCH", ""}, {"KESTRION_TRACE_REDSCENE", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string err = kvtest::PlainText(child.standardError);
  EXPECT_EQ(Count(err, "[REDSCENE-WATCH] armed guest=00621D8C"), 1u) << err;
  EXPECT_EQ(Count(err, "[REDSCENE-WRITE]"), 2u) << err;
  // The source field is the slot address, not the item: 0x620000 + 6 * 4 = 0x620018. The sphere
  // prints as zeros because the case writes only the array's address and none of its contents.
  EXPECT_NE(err.find("[REDSCENE-WRITE] result=00630000 result_index=3 item=00000020 "
                     "level=00650000 source_index=6 source=00620018 items=00620000 "
                     "spheres=00640000 sphere=(00000000,00000000,00000000,00000000) invalid=1\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[REDSCENE-PRESORT] n=1 result=03FFFFF8 distances=00000000 count=10 "
                     "invalid=2 mismatch=4294967295 shadow=00630000/4\n  presort[0]=00600000 "
                     "distance=00000000\n"),
            std::string::npos)
      << err;
  // The index "5x" must not be read as 5. The watch still arms at 0x621D8C, the slot of index
  // 1891, so text with trailing characters leaves the default in force.
  const kvtest::ChildResult other = kvtest::RunChild(
      "HookSceneWrite", {{"KESTRION_TRACE_REDSCENE_WRITE_WATCH", ""},
                         {"KESTRION_TRACE_REDSCENE_WRITE_INDEX", "5x"}});
  EXPECT_EQ(Count(kvtest::PlainText(other.standardError), "[REDSCENE-WATCH] armed guest=00621D8C"),
            1u);
}

KV_CHILD_CASE(HookSpaceQuery) {
  kvtest::GuestMemory memory;
  // Balanced pairs bring the depth back to zero each time while using up the limit on printed
  // outer begins. Without the matching ends, the later depth=1 and depth=2 expectations would not
  // hold.
  for (uint32_t i = 0; i < 260; ++i) {
    hook_RedspaceQueryTrace(0, 0x600000, 0x610000, 8, 0);
    hook_RedspaceQueryTrace(1, 0x600000, 0x610000, 0, 0);
  }
  memory.WriteU32(0x610000, 0x620000);
  memory.WriteU32(0x610004, 0x3FFF004);
  hook_RedspaceQueryTrace(0, 0x600000, 0x610000, 8, 0);  // the 261st begin: silent
  hook_RedspaceQueryTrace(0, 0x600100, 0x610000, 8, 0);  // nested: printed
  // The inner query ends before the outer one, because the depth is process state and follows call
  // order. The inner end covers two entries; the outer end covers only the first, so the bad
  // second entry must not show up there.
  hook_RedspaceQueryTrace(1, 0x600100, 0x610000, 2, 2);
  hook_RedspaceQueryTrace(1, 0x600000, 0x610000, 1, 1);
  return 0;
}

TEST(HookScene, SpaceQueryPrintsNestedBeginsAndNamesTheFirstBadEntry) {
  const kvtest::ChildResult child =
      kvtest::RunChild("HookSpaceQuery", {{"KESTRION_TRACE_REDSPACE_QUERY", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string err = kvtest::PlainText(child.standardError);
  // 256 begins from the loop plus the nested one. Ends have no such limit: 260 from the loop and
  // two more make 262.
  EXPECT_EQ(Count(err, "] begin "), 257u);
  EXPECT_EQ(Count(err, "] end "), 262u);
  EXPECT_NE(err.find(" depth=2 owner=00600100 result=00610000 max=8 "), std::string::npos);
  EXPECT_NE(err.find(" depth=2 owner=00600100 result=00610000 count=2 saved=2 "
                     "first-bad=1:03FFF004 "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" depth=1 owner=00600000 result=00610000 count=1 saved=1 "
                     "first-bad=none/0:00000000 "),
            std::string::npos)
      << err;
}

KV_CHILD_CASE(HookRedpose) {
  kvtest::GuestMemory memory;
  guest_Context.callHistory[0] = 0x204420;
  guest_Context.callHistoryCount = 1;
  const FixtureSite* site = FindSite("hook_RedposeStackReport", 0x204420);
  guest_Context.esp = 0x8BFF00;
  guest_Context.eax = 7;
  // The site acts as a guest return: EAX becomes 0 and ESP rises by four, past the return address.
  // This run is also sample 1, so the loop's first call is sample 2 and 40 calls are made in
  // total.
  site->run();
  if (guest_Context.eax != 0 || guest_Context.esp != 0x8BFF04) return 10;
  for (uint32_t i = 1; i < 40; ++i) hook_RedposeStackReport(0x600000, 0x610000, 256, i);
  return 0;
}

TEST(HookScene, PoseReportSamplesThirtyTwoWithRecentEntriesForEight) {
  const kvtest::ChildResult child = kvtest::RunChild("HookRedpose");
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(child.standardError);
  // With one entry in the call history, each of the first eight samples takes two lines, 16 in
  // all. Samples 9 to 32 take one line each, which gives 40 lines, with sample 9 at index 16 and
  // sample 32 at index 39.
  ASSERT_EQ(lines.size(), 40u) << child.standardError;
  EXPECT_EQ(lines[1], "[REDPOSE-STACK] recent[1] 00204420");
  EXPECT_EQ(lines[16].substr(0, 33), "[REDPOSE-STACK] sample=9 pose=006");
  EXPECT_EQ(lines[17].substr(0, 34), "[REDPOSE-STACK] sample=10 pose=006");
  EXPECT_EQ(lines[39].substr(0, 34), "[REDPOSE-STACK] sample=32 pose=006");
}

}  // namespace
