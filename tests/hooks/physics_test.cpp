// The physics hooks: the callback-list guard, the entity-removal watch with its preview-log lines
// and its dump text, and the cast chain that arms the box-feature, iterative and linear-cast
// traces. Their caps, ring and armed flag live for the process, so the counting cases run in
// children.
#include <gtest/gtest.h>

#include <string>

#include "runtime/hooks/hooks_internal.h"
#include "runtime/hooks/report_text.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/sites.h"
#include "tests/fixtures/preview_log_drain.h"
#include "tests/hooks/neighbour_doubles.h"
#include "tests/hooks/watch_helpers.h"

namespace {

using kvtest::Count;
using kvtest::FindSite;

KV_CHILD_CASE(HookCallbackLists) {
  kvtest::GuestMemory memory;
  const uint32_t owner = 0x600000, array = 0x610000;
  memory.WriteU32(owner, 0x2D2000);
  memory.WriteU32(owner + 8, 0x620000);
  memory.WriteU32(array, 0x630000);
  memory.WriteU32(array + 4, 0x1234);
  memory.WriteU32(0x630000, 0x2D3000);
  struct Case {
    uint32_t owner, array, count, expected;
  };
  const Case cases[] = {
      {owner, array, 4096, 4096},   // the most a list may hold
      {owner, array, 4097, 0},      // valid=1/1/0
      {0x3FFFF34, array, 2, 0},     // owner past its range: valid=0/1/1
      {owner, 0x3FFFFF0, 3, 0},     // three entries do not fit below the end: valid=1/0/1
      {owner, 0, 0, 0},             // an empty list is valid
  };
  for (const Case& c : cases) {
    if (hook_HavokCallbackListTrace(c.owner, c.array, c.count, 0x640000, 0x8BFF00) != c.expected) {
      return 10;
    }
  }
  // Through the site: the owner in EDI, its array and count at +192/+196; the loop index in ESI
  // starts at count - 1 (and at -1 for a skipped list).
  memory.WriteU32(owner + 192, array);
  memory.WriteU32(owner + 196, 3);
  guest_Context.edi = owner;
  guest_Context.eax = 0x650000;
  memory.WriteU32(0x650000 + 204, 0x660000);
  const FixtureSite* site = FindSite("hook_HavokCallbackListTrace", 0x1C6B00);
  site->run();
  if (guest_Context.esi != 2) return 11;
  memory.WriteU32(owner + 196, 5000);
  site->run();
  if (guest_Context.esi != 0xFFFFFFFF) return 12;
  for (uint32_t i = 0; i < 100; ++i) hook_HavokCallbackListTrace(0x20, 0, 0, 0, 0);
  return 0;
}

TEST(HookPhysics, CallbackListGuardSkipsCorruptListsAndCapsItsLines) {
  const kvtest::ChildResult child = kvtest::RunChild("HookCallbackLists");
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(child.standardError);
  EXPECT_EQ(lines[0],
            "[HAVOK-CALLBACK-LIST] owner=00600000 vtable=002D2000 source=00620000 array=00610000 "
            "count=4097 context=00640000 stack=008BFF00 valid=1/1/0 entries=00630000:002D3000:"
            "00001234,00000000:00000000:00000000,00000000:00000000:00000000,00000000:00000000:"
            "00000000");
  EXPECT_EQ(lines[1],
            "[HAVOK-CALLBACK-LIST] owner=03FFFF34 vtable=00000000 source=00000000 array=00610000 "
            "count=2 context=00640000 stack=008BFF00 valid=0/1/1 entries=00630000:002D3000:"
            "00001234,00000000:00000000:00000000");
  EXPECT_NE(lines[2].find("count=3 context=00640000 stack=008BFF00 valid=1/0/1 entries="),
            std::string::npos);
  // Five invalid lists before the loop, then 100 more: 32 and then the 64th are written.
  EXPECT_EQ(lines.size(), 4u + 28u + 1u) << child.standardError;
  const kvtest::ChildResult traced =
      kvtest::RunChild("HookCallbackLists", {{"KESTRION_TRACE_HAVOK_CALLBACKS", ""}});
  EXPECT_EQ(Count(kvtest::PlainText(traced.standardError), "valid=1/1/1"), 3u);
}

uint64_t fakeNow = 1000;
uint64_t FakeClock() {
  return fakeNow;
}

KV_CHILD_CASE(HookEntityRemoval) {
  kvtest::GuestMemory memory;
  if (!host_PreviewLogStart(L"preview")) return 3;
  host_SetPreviewLogClock(&FakeClock);
  const uint32_t entity = 0x600000;
  memory.WriteU32(entity, 0x2D4000);
  memory.WriteU32(entity + 128, 0x610000);  // array 0: 2 of 4, sane
  memory.WriteU32(entity + 132, 2);
  memory.WriteU32(entity + 136, 0x80000004);
  hook_HavokEntityRemovalWatch(0, entity, 0x700000, 0x8BFF00);  // sane: history only
  memory.WriteU32(entity + 132, 5);                             // array 0 now exceeds capacity
  memory.WriteU32(entity + 144, 1);                             // array 1: data 0, size 1
  for (uint32_t i = 0; i < 5; ++i) {
    fakeNow += 2000;  // past the log's one-second repeat window
    hook_HavokEntityRemovalWatch(0, entity, 0x700000, 0x8BFF00);
  }
  fakeNow += 2000;
  host_SetPreviewLogClock(nullptr);
  kvtest::StopPreviewLogWhenWritten(L"preview");
  return 0;
}

TEST(HookPhysics, EntityRemovalWatchLogsFourInvalidRemovals) {
  kvtest::TempFolder folder;
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookEntityRemoval", {{"KESTRION_DISABLE_PREVIEW_LOGS", std::nullopt}}, folder.Path());
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string log = kvtest::PreviewLogText(folder.Join(L"preview").c_str());
  EXPECT_EQ(Count(log, "HAVOK-ENTITY-REMOVAL"), 4u) << log;
  EXPECT_NE(log.find("invalid=3 stage=0 entity=00600000 world=00700000 history=2"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("history=5"), std::string::npos);
  EXPECT_EQ(log.find("history=6"), std::string::npos);
}

TEST(HookPhysics, RemovalDumpStopsAtTheLastWholeLine) {
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  for (uint32_t i = 0; i < 3; ++i) hook_HavokEntityRemovalWatch(0, 0x600000, 0x700000, 0x8BFF00);
  char text[16384];
  const uint32_t whole = hook_HavokRemovalDumpText(text, sizeof text, 0x600000, 0x8BFF00);
  const std::string full(text, whole);
  EXPECT_EQ(Count(full, "[HAVOK-ENTITY-OBJECT] "), 13u);
  EXPECT_EQ(Count(full, "[HAVOK-ENTITY-STACK] "), 4u);
  EXPECT_GE(Count(full, "[HAVOK-ENTITY-HISTORY] "), 3u);
  EXPECT_NE(full.find("[HAVOK-ENTITY-OBJECT] 005FFFF0: 00000000 00000000 00000000 00000000\n"),
            std::string::npos);
  // A smaller limit keeps whole lines only.
  const uint32_t cut = hook_HavokRemovalDumpText(text, 200, 0x600000, 0x8BFF00);
  const std::string part(text, cut);
  ASSERT_FALSE(part.empty());
  EXPECT_LT(cut, 200u);
  EXPECT_EQ(part.back(), '\n');
  EXPECT_EQ(full.compare(0, cut, part), 0);
  EXPECT_GE(full.find('\n', cut) + 1, 200u);  // the next line and the terminator would not fit
  // A dump whose start lies below guest memory is left out.
  const uint32_t low = hook_HavokRemovalDumpText(text, sizeof text, 0x8000, 0x8BFF00);
  EXPECT_EQ(std::string(text, low).find("[HAVOK-ENTITY-OBJECT]"), std::string::npos);
}

KV_CHILD_CASE(HookCastChain) {
  kvtest::GuestMemory memory;
  const uint32_t moppCast = 0x600000, linearCast = 0x610000;
  memory.WriteU32(moppCast, 0x2F110C);
  memory.WriteU32(linearCast, 0x2F70FC);
  hook_HavokBoxFeatureTrace(1, 0x620000, 0x8BFE00, 0x8BFE90, 0x8BFE14, 0x8BFE50);  // not armed
  hook_HavokLinearCastTrace(40, 0x630000, 0x640000, 0x650000, linearCast, 0, 0x1A87C0);
  hook_MoppVmHitTrace(30, 0x660000, 1, 1, 0, 0, 0x1A87C0, moppCast, 0);  // stage 30: no arming
  hook_MoppVmHitTrace(31, 0x660000, 1, 1, 0, 0, 0x1A87C0, moppCast, 0);
  hook_HavokBoxFeatureTrace(1, 0x620000, 0x8BFE00, 0x8BFE90, 0x8BFE14, 0x8BFE50);
  hook_HavokIterativeTrace(0x670000, 0x670000, 0x650000, 0x680000, 0x690000, 0);
  hook_HavokLinearCastTrace(41, 0x630000, 0x640000, 0x650000, linearCast, 0, 0x1A87C0);
  hook_HavokBoxFeatureTrace(1, 0x620000, 0x8BFE00, 0x8BFE90, 0x8BFE14, 0x8BFE50);
  hook_HavokLinearCastTrace(41, 0x630000, 0x640000, 0x650000, linearCast, 0, 0x1A87C0);
  return 0;
}

TEST(HookPhysics, CastChainTracesOnlyBetweenItsHitAndItsEnd) {
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookCastChain", {{"KESTRION_TRACE_MOPP_VM_HITS", ""},
                        {"KESTRION_TRACE_HAVOK_BOX_FEATURE", ""},
                        {"KESTRION_TRACE_HAVOK_LINEAR_CAST", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string err = kvtest::PlainText(child.standardError);
  EXPECT_EQ(Count(err, "[MOPP-VM-HIT]"), 2u) << err;
  EXPECT_EQ(Count(err, "[HAVOK-BOX-FEATURE] "), 1u) << err;
  EXPECT_EQ(Count(err, "[HAVOK-BOX-FEATURE-OUT] report=0"), 1u) << err;
  EXPECT_EQ(Count(err, "[HAVOK-ITERATIVE] report=0"), 1u) << err;
  // A body without a parent ends its chain after one line.
  EXPECT_EQ(Count(err, "[HAVOK-BODY-CHAIN] "), 2u) << err;
  EXPECT_EQ(Count(err, "[HAVOK-LINEAR-CAST] "), 1u) << err;
  EXPECT_NE(err.find("[HAVOK-LINEAR-CAST] report=0 stage=41 body-a=00630000 body-b=00640000 "
                     "input=00650000 target=001A87C0 cast=00610000 "
                     "cast-data=(002F70FC,00000000,00000000,00000000) start=00000000 "
                     "start-data=(00000000,00000000,00000000,00000000)\n"),
            std::string::npos)
      << err;
}

}  // namespace
