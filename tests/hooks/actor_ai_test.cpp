// The actor-query clamp and filter over the game's result rows, the AI update's guards, restores
// and snapshots run through its catalogue sites, and the range gate. Counters, one-shot reports
// and switches are read once per process, so those cases run in children.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/testbench.h"
#include "runtime/hooks/hooks_internal.h"
#include "runtime/options/options.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/hooks/neighbour_doubles.h"
#include "tests/hooks/site_rows.h"

namespace {

constexpr uint32_t kRows = 0x378EF8;
constexpr uint32_t kRowBytes = 40;
constexpr uint32_t kAiObject = 0x900000;
constexpr uint32_t kAiClass = 0x2E0400;

// An actor at `address` whose class word is `classWord`, the item of row i pointing at it.
void LayRow(const kvtest::GuestMemory& memory, uint32_t i, uint32_t actor, uint32_t classWord) {
  const uint32_t item = 0xA00000 + 0x100 * i;
  memory.WriteU32(kRows + kRowBytes * i, item);
  memory.WriteU32(kRows + kRowBytes * i + 4, actor);
  memory.WriteU32(item, 0x2D0000 + i);
  memory.WriteU32(item + 164, actor);
  if (guest_IsPointerRange(actor, 4)) memory.WriteU32(actor, classWord);
}

// The count site after the query, then every row read by the reader's site: the actor each row
// keeps.
KV_CHILD_CASE(HookActorQueryRows) {
  kvtest::GuestMemory memory;
  LayRow(memory, 0, 0xB00000, 0x400000);  // class word one past the valid range
  LayRow(memory, 1, 0xB00100, 0x3FFFFF);
  LayRow(memory, 2, 0, 0);
  LayRow(memory, 3, 0x4000000, 0);  // outside guest memory
  LayRow(memory, 4, 0xB00200, 0x1FFFFF);
  guest_Context.eax = 0xFFFFFFFF;
  kvtest::SiteRow("hook_ActorQueryCountClamp", 0x1707A8).run();
  std::printf("count=%u", guest_Context.eax);
  guest_Context.eax = 128;
  kvtest::SiteRow("hook_ActorQueryCountClamp", 0x1707A8).run();
  std::printf(" %u", guest_Context.eax);
  for (uint32_t i = 0; i < 5; ++i) {
    guest_Context.ebx = i;
    guest_Context.edi = kRows + kRowBytes * i;
    guest_Context.esi = memory.ReadU32(kRows + kRowBytes * i + 4);
    kvtest::SiteRow("hook_ActorQueryFilter", 0x170780).run();
    std::printf(" row%u=%08X", i, guest_Context.esi);
  }
  // The query's own store goes through the filter into the row.
  guest_Context.edx = 0;
  guest_Context.esi = memory.ReadU32(kRows);
  guest_Context.edi = kRows;
  kvtest::SiteRow("hook_ActorQueryFilter", 0x12E250).run();
  std::printf(" stored=%08X", memory.ReadU32(kRows + 4));
  guest_Context.eax = 0xB00100;
  kvtest::SiteRow("hook_ActorQueryFilter", 0x8DEA0).run();
  std::printf(" returned=%08X", guest_Context.eax);
  // Clamps 3..130: reported up to 32, then at 64 and 128.
  for (int i = 0; i < 128; ++i) hook_ActorQueryCountClamp(0x1707A8, 129);
  return 0;
}

TEST(HookActorQuery, ClampAndFilterOverTheResultRows) {
  const kvtest::ChildResult child = kvtest::RunChild("HookActorQueryRows");
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_EQ(child.standardOutput,
            "count=128 128 row0=00000000 row1=00B00100 row2=00000000 row3=00000000 "
            "row4=00000000 stored=00000000 returned=00B00100");
  const std::vector<std::string> clamps =
      kvtest::LinesWith(child.standardError, "[ACTOR-QUERY-COUNT]");
  ASSERT_EQ(clamps.size(), 34u) << child.standardError;
  EXPECT_EQ(clamps[0],
            "[ACTOR-QUERY-COUNT] n=1 site=001707A8 count=FFFFFFFF clamped=00000080 eax=FFFFFFFF "
            "ecx=00000000 edx=00000000 esp=008BFFF0");
  EXPECT_EQ(clamps[31].substr(0, 24), "[ACTOR-QUERY-COUNT] n=32");
  EXPECT_EQ(clamps[32].substr(0, 24), "[ACTOR-QUERY-COUNT] n=64");
  EXPECT_EQ(clamps[33].substr(0, 25), "[ACTOR-QUERY-COUNT] n=128");
  const std::vector<std::string> drops =
      kvtest::LinesWith(child.standardError, "[ACTOR-QUERY-FILTER]");
  ASSERT_EQ(drops.size(), 4u);
  EXPECT_EQ(drops[0],
            "[ACTOR-QUERY-FILTER] n=1 result_index=0 item=00A00000 item_vtable=002D0000 "
            "actor=00B00000");
  EXPECT_EQ(drops[3],
            "[ACTOR-QUERY-FILTER] n=4 result_index=0 item=00A00000 item_vtable=002D0000 "
            "actor=00B00000");
}

// Seventeen dropped actors; the number of probes started.
KV_CHILD_CASE(HookActorQueryProbes) {
  kvtest::GuestMemory memory;
  memory.WriteU32(0xB00000, 0x400000);
  for (int i = 0; i < 17; ++i) hook_ActorQueryFilter(0, 0, 0xB00000);
  std::printf("probes=%u recorded=%d", hook_ActorQueryProbesStarted(),
              hook_ActorQueryProbeThread.load() != 0 ? 1 : 0);
  return 0;
}

TEST(HookActorQuery, OnlyAWholeDelayStartsProbesForTheFirstSixteenDrops) {
  struct Case {
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"1", "probes=16 recorded=1"},
      {"60000", "probes=16 recorded=1"},
      {"0", "probes=0 recorded=0"},
      {"60001", "probes=0 recorded=0"},
      {"15s", "probes=0 recorded=0"},
      {"", "probes=0 recorded=0"},
      {"-5", "probes=0 recorded=0"},
      {"00000000000000000000000000000000001", "probes=0 recorded=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const kvtest::ChildResult child = kvtest::RunChild(
        "HookActorQueryProbes", {{"KESTRION_TRACE_ACTOR_QUERY_STALL_MS", std::string(c.value)}});
    ASSERT_EQ(child.exitCode, 0u) << child.standardError;
    EXPECT_EQ(child.standardOutput, c.expected);
  }
  const kvtest::ChildResult unset =
      kvtest::RunChild("HookActorQueryProbes", {{"KESTRION_TRACE_ACTOR_QUERY_STALL_MS", {}}});
  EXPECT_EQ(unset.standardOutput, "probes=0 recorded=0");
}

// ---- The AI update through its sites ----

// Runs the AI update's sites on the object: the entry guard, the snapshot before the stimulus
// processing, the processing itself (`during`, which may scribble on registers and the object),
// the two restores and the exit guard. Prints "entry=<returned> exit=<branch>" (exit - when the
// entry guard left).
void RunAiUpdate(uint32_t object, void (*during)(uint32_t object)) {
  fixture_SiteState = FixtureSiteState{};
  guest_Context.esp = 0x8BFF00;
  guest_Context.ecx = object;
  kvtest::SiteRow("hook_AiVtableRepair", 0x6B150).run();
  if (fixture_SiteState.returned != 0) {
    std::printf("entry=1 exit=- ");
    return;
  }
  guest_Context.esi = object;
  guest_SaveContext(&fixture_SiteState.beforeCall);
  kvtest::SiteRow("hook_AiStimulusSnapshot", 0x6B150, 0).run();
  if (during != nullptr) during(object);
  kvtest::SiteRow("hook_AiCalleeSavedEspRestore", 0x6B150).run();
  kvtest::SiteRow("hook_AiCalleeSavedEsiRestore", 0x6B150).run();
  kvtest::SiteRow("hook_AiStimulusSnapshot", 0x6B150, 1).run();
  std::printf("entry=0 exit=%u esp=%08X esi=%08X ", fixture_SiteState.branch, guest_Context.esp,
              guest_Context.esi);
}

void LayAiObject(uint32_t object, uint32_t classWord, uint32_t depth) {
  std::memset(guest_HostAddress(object), 0, 1344);
  guest_WriteU32(object, classWord);
  guest_WriteU32(object + 1208, depth);
}

KV_CHILD_CASE(HookAiGuards) {
  kvtest::GuestMemory memory;
  // A depth word of 5 fails the exit guard; the class word out of range fails the entry guard.
  LayAiObject(kAiObject, kAiClass, 5);
  RunAiUpdate(kAiObject, nullptr);
  LayAiObject(kAiObject, 0x32FFF9, 0);
  RunAiUpdate(kAiObject, nullptr);
  // A processing that clobbers ESP and ESI and raises the depth: the restores give both back and
  // the exit guard stops the update.
  LayAiObject(kAiObject, kAiClass, 4);
  RunAiUpdate(kAiObject, [](uint32_t object) {
    guest_Context.esp += 8;
    guest_Context.esi = 0x1234;
    guest_WriteU32(object + 8, 0x77);
    guest_WriteU32(object + 1208, 9);
  });
  // A healthy update goes on.
  LayAiObject(kAiObject, kAiClass, 4);
  RunAiUpdate(kAiObject, nullptr);
  return 0;
}

TEST(HookAiUpdate, GuardsWithoutSwitchesLeaveSilently) {
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookAiGuards", {{"KESTRION_TRACE_AI_VTABLE", {}}, {"KESTRION_TEST_REPAIR_AI_VTABLE", {}}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_EQ(child.standardOutput,
            "entry=0 exit=0 esp=008BFF00 esi=00900000 entry=1 exit=- "
            "entry=0 exit=0 esp=008BFF00 esi=00900000 entry=0 exit=1 esp=008BFF00 esi=00900000 ");
  EXPECT_EQ(child.standardError, "");
}

TEST(HookAiUpdate, TheTraceSwitchShowsTheSnapshotDifferences) {
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookAiGuards", {{"KESTRION_TRACE_AI_VTABLE", "1"}, {"KESTRION_TEST_REPAIR_AI_VTABLE", {}}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_EQ(kvtest::PlainText(child.standardError),
            "[AI-STIMULUS-DIFF] object=00900000 changes=0 entry-vtable=002E0400 "
            "current-vtable=002E0400 expected-depth=5 current-depth=00000005 guard-exit=1\n"
            "[AI-VTABLE] invalid-entry site=0006B150 object=00900000 current=0032FFF9\n"
            "[AI-CALLEE-SAVED] ProcessStimuli ESP expected=008BFF00 actual=008BFF08 restored=1\n"
            "[AI-CALLEE-SAVED] ProcessStimuli ESI expected=00900000 actual=00001234 restored=1\n"
            "  [AI-STIMULUS-WRITE] +008 00000000 -> 00000077\n"
            "  [AI-STIMULUS-WRITE] +4B8 00000004 -> 00000009\n"
            "[AI-STIMULUS-DIFF] object=00900000 changes=2 entry-vtable=002E0400 "
            "current-vtable=002E0400 expected-depth=4 current-depth=00000009 guard-exit=1\n");
}

// The class word changes inside the update: reported at the later site, written back only under
// the repair switch.
KV_CHILD_CASE(HookAiClassChange) {
  kvtest::GuestMemory memory;
  LayAiObject(kAiObject, kAiClass, 0);
  fixture_SiteState = FixtureSiteState{};
  guest_Context.ecx = kAiObject;
  kvtest::SiteRow("hook_AiVtableRepair", 0x6B150).run();
  guest_Context.esi = kAiObject;
  guest_WriteU32(kAiObject, 0x2E0999);
  kvtest::SiteRow("hook_AiVtableRepair", 0x6B216).run();
  std::printf("after=%08X", guest_ReadU32(kAiObject));
  kvtest::SiteRow("hook_AiVtableRepair", 0x6B368).run();  // unchanged again, or still changed
  return 0;
}

TEST(HookAiUpdate, AChangedClassWordIsReportedAndRepairedOnlyUnderTheSwitch) {
  const kvtest::ChildResult plain =
      kvtest::RunChild("HookAiClassChange", {{"KESTRION_TEST_REPAIR_AI_VTABLE", {}}});
  ASSERT_EQ(plain.exitCode, 0u);
  EXPECT_EQ(plain.standardOutput, "after=002E0999");
  EXPECT_EQ(kvtest::PlainText(plain.standardError),
            "[AI-VTABLE] changed site=0006B216 object=00900000 entry=002E0400 current=002E0999 "
            "repair=0\n"
            "[AI-VTABLE] changed site=0006B368 object=00900000 entry=002E0400 current=002E0999 "
            "repair=0\n");
  const kvtest::ChildResult repaired =
      kvtest::RunChild("HookAiClassChange", {{"KESTRION_TEST_REPAIR_AI_VTABLE", "1"}});
  ASSERT_EQ(repaired.exitCode, 0u);
  EXPECT_EQ(repaired.standardOutput, "after=002E0400");
  EXPECT_EQ(kvtest::PlainText(repaired.standardError),
            "[AI-VTABLE] changed site=0006B216 object=00900000 entry=002E0400 current=002E0999 "
            "repair=1\n");
}

// 257 snapshots held at once: the last finds no slot, and the update still goes on.
KV_CHILD_CASE(HookAiSnapshotCapacity) {
  kvtest::GuestMemory memory;
  for (uint32_t i = 0; i < 256; ++i) {
    LayAiObject(0xC00000 + 0x600 * i, kAiClass, 0);
    hook_AiStimulusSnapshot(0, 0xC00000 + 0x600 * i, kAiClass, 0);
  }
  LayAiObject(kAiObject, kAiClass, 1);
  RunAiUpdate(kAiObject, nullptr);
  return 0;
}

TEST(HookAiUpdate, TheTwoHundredFiftySeventhSnapshotFindsNoSlot) {
  const kvtest::ChildResult child =
      kvtest::RunChild("HookAiSnapshotCapacity", {{"KESTRION_TRACE_AI_VTABLE", "1"}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_EQ(child.standardOutput, "entry=0 exit=1 esp=008BFF00 esi=00900000 ");
  EXPECT_EQ(kvtest::PlainText(child.standardError),
            "[AI-STIMULUS-DIFF] snapshot-capacity object=00900000\n");
}

// The stimulus processing's own restores: every site gives ESP back; the first mismatch of the
// run is reported once.
KV_CHILD_CASE(HookAiProcessStack) {
  kvtest::GuestMemory memory;
  const std::vector<const FixtureSite*> sites =
      kvtest::SiteRows("hook_AiProcessStackRestore", 0x69550);
  std::printf("sites=%zu", sites.size());
  for (const FixtureSite* site : sites) {
    fixture_SiteState.espBeforeCall = 0x8BFF00;
    guest_Context.esp = 0x8BFF0C;
    site->run();
    if (guest_Context.esp != 0x8BFF00) std::printf(" unrestored");
  }
  return 0;
}

TEST(HookAiUpdate, TheProcessingStackIsRestoredAtEverySiteAndReportedOnce) {
  const kvtest::ChildResult child = kvtest::RunChild("HookAiProcessStack");
  ASSERT_EQ(child.exitCode, 0u);
  EXPECT_EQ(child.standardOutput, "sites=43");
  EXPECT_EQ(kvtest::PlainText(child.standardError),
            "[AI-PROCESS-STACK] site=00069550 expected=008BFF00 actual=008BFF0C restored=1\n");
}

class HookAiRangeGate : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Ready());
    options_Load();
    savedOgBugs_ = options_State()->applied.ogBugs;
    // The AI object's first word leads to a, a's to b, whose first word is the traffic class.
    memory_.WriteU32(0x900000, 0x900100);
    memory_.WriteU32(0x900100, 0x900200);
    memory_.WriteU32(0x900200, 0x2E21A8);
    memory_.WriteU32(0x910000 + 228, hook_FloatBits(10.0f));
  }
  void TearDown() override { options_State()->applied.ogBugs = savedOgBugs_; }
  kvtest::GuestMemory memory_;
  int32_t savedOgBugs_ = 1;
};

TEST_F(HookAiRangeGate, OgBugsOnAlwaysAnswersInRange) {
  options_State()->applied.ogBugs = 1;
  EXPECT_EQ(hook_AiRangeGate(0x900000, 0x910000, hook_FloatBits(50.0f)), 1u);
  EXPECT_EQ(hook_AiRangeGate(0, 0, hook_FloatBits(NAN)), 1u);
}

TEST_F(HookAiRangeGate, OgBugsOffComparesTheHeightWithTheTarget) {
  options_State()->applied.ogBugs = 0;
  struct Case {
    uint32_t ai, target;
    float height;
    uint32_t expected;
  };
  const Case cases[] = {
      {0x900000, 0x910000, 11.0f, 1},  {0x900000, 0x910000, 8.95f, 1},
      {0x900000, 0x910000, 11.2f, 0},  {0x900000, 0x910000, NAN, 0},
      {0x900000, 0x3FFFF15, 10.0f, 0}, {0x8000, 0x910000, 10.0f, 0},
      {0x900100, 0x910000, 99.0f, 1},  // b's first word is not the traffic class
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.ai << " " << c.target << " " << c.height);
    EXPECT_EQ(hook_AiRangeGate(c.ai, c.target, hook_FloatBits(c.height)), c.expected);
  }
  // Through the site: AI object in EBX, target in EAX, the height at ESP + 28.
  guest_Context.esp = 0x8BFF00;
  guest_Context.ebx = 0x900000;
  guest_Context.eax = 0x910000;
  memory_.WriteU32(0x8BFF00 + 28, hook_FloatBits(30.0f));
  fixture_SiteState = FixtureSiteState{};
  kvtest::SiteRow("hook_AiRangeGate", 0x843F0).run();
  EXPECT_EQ(fixture_SiteState.branch, 0u);
  memory_.WriteU32(0x8BFF00 + 28, hook_FloatBits(10.5f));
  kvtest::SiteRow("hook_AiRangeGate", 0x843F0).run();
  EXPECT_EQ(fixture_SiteState.branch, 1u);
}

}  // namespace
