// Collision agents and their dispatcher watches, the broadphase and pair checks and the animation
// gate. The caps, the slot table and the one-shot report live for the process, so the cases that
// count run in children of their own.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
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

constexpr uint32_t kAgent = 0x500000;
constexpr uint32_t kAgentClass = 0x2F30F4;

void WriteFloat(const kvtest::GuestMemory& memory, uint32_t address, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  memory.WriteU32(address, bits);
}

KV_CHILD_CASE(HookDispatchStates) {
  kvtest::GuestMemory memory;
  memory.WriteU32(kAgent, kAgentClass);
  guest_Context.currentFunction = 0x16D000;
  struct Case {
    uint32_t agent, state, expected;
  };
  const Case cases[] = {
      {kAgent, kAgent + 24, kAgent + 24},  // an embedded sub-object passes unchanged
      {kAgent, kAgent, kAgent},
      {kAgent, kAgent + 32, 0},        // rejected with a line
      {kAgent, 0, 0},                  // nothing to dispatch: silent
      {0x600000, 0x600040, 0},         // not a collision agent: silent
      {0x3FFFFE0, 0x3FFFFE4, 0},       // past the agent range: silent
  };
  for (const Case& c : cases) {
    if (hook_CollisionDispatchReject(c.agent, c.state) != c.expected) return 10;
  }
  // Through the site: the agent in ESI, its state at +32, the result in EAX.
  memory.WriteU32(kAgent + 32, kAgent + 8);
  guest_Context.esi = kAgent;
  FindSite("hook_CollisionDispatchReject", 0x16D000)->run();
  if (guest_Context.eax != kAgent + 8) return 11;
  for (uint32_t i = 0; i < 20; ++i) hook_CollisionDispatchReject(kAgent, 0x700000 + i);
  return 0;
}

TEST(HookCollision, DispatchStatesAcceptedRejectedAndCapped) {
  const kvtest::ChildResult child = kvtest::RunChild("HookDispatchStates");
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(child.standardError);
  ASSERT_EQ(lines.size(), 16u) << child.standardError;
  EXPECT_EQ(lines[0],
            "[COLLISION-DISPATCH-REJECT] object=00500000 state=00500020 current=0016D000");
  EXPECT_EQ(lines[15],
            "[COLLISION-DISPATCH-REJECT] object=00500000 state=0070000E current=0016D000");
}

// The animation record's layers: {hash, phase} at +6496/+6472 (first) and +9396/+9372 (second).
struct GateCase {
  const char* name;
  uint32_t layerSelect;  // the word at record + 10472
  uint32_t firstHash, secondHash;
  float firstPhase, secondPhase;
  uint32_t busy;  // the word at actor + 1716
  uint32_t expected;
};

void PrintTo(const GateCase& c, std::ostream* out) {
  *out << c.name;
}

class HookAnimGateTest : public testing::TestWithParam<GateCase> {};

constexpr uint32_t kActor = 0x520000, kArgument = 0x530000, kRecord = 0x540000;

void BuildGate(const kvtest::GuestMemory& memory, const GateCase& c) {
  memory.WriteU32(kActor + 4, 0x660E4490);
  memory.WriteU32(kActor + 1712, kRecord);
  memory.WriteU32(kActor + 1716, c.busy);
  *memory.At(kArgument + 1721) = 1;
  memory.WriteU32(kRecord + 10472, c.layerSelect);
  memory.WriteU32(kRecord + 6496, c.firstHash);
  memory.WriteU32(kRecord + 9396, c.secondHash);
  WriteFloat(memory, kRecord + 6472, c.firstPhase);
  WriteFloat(memory, kRecord + 9372, c.secondPhase);
}

TEST_P(HookAnimGateTest, GateFollowsTheActiveLayer) {
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  const GateCase& c = GetParam();
  BuildGate(memory, c);
  EXPECT_EQ(hook_AnimPhaseGate(kActor, kArgument), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HookAnimGateTest,
    testing::Values(GateCase{"PhaseZero", 0, 0xD0993B47, 0, 0.0f, 0.0f, 0, 1},
                    GateCase{"PhaseOne", 0, 0xD0993B47, 0, 1.0f, 0.0f, 0, 0},
                    GateCase{"PhaseNegative", 0, 0xDA4F821B, 0, -0.25f, 0.0f, 0, 0},
                    GateCase{"SecondLayer", 1, 0, 0xDA4F821B, 2.0f, 0.5f, 0, 1},
                    GateCase{"SelectTwoKeepsFirst", 2, 0xD0993B47, 0xDA4F821B, 0.5f, 5.0f, 0, 1},
                    GateCase{"SelectTwoFirstWrongHash", 2, 0x12345678, 0xDA4F821B, 0.5f, 0.5f,
                             0, 0},
                    GateCase{"Busy", 0, 0xD0993B47, 0, 0.5f, 0.0f, 1, 0}),
    [](const testing::TestParamInfo<GateCase>& row) { return std::string(row.param.name); });

uint32_t methodCalls = 0;
uint32_t methodObject = 0;
void RecordMethod() {
  ++methodCalls;
  methodObject = guest_Context.ecx;
  guest_Return(0);
}

TEST(HookCollision, GateSiteMakesTheMethodCallOnlyWhenOpen) {
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  BuildGate(memory, GateCase{"", 0, 0xD0993B47, 0, 0.25f, 0.0f, 0, 1});
  memory.WriteU32(kActor, 0x2D1000);           // the actor's method table
  memory.WriteU32(0x2D1000 + 820, 0x11000);    // its method at +820
  static const GuestFunctionRow rows[] = {{0x11000, 0, &RecordMethod}};
  static const GuestFunctionTableRows table{rows, 1};
  guest_SetFunctionTable(&table);
  methodCalls = 0;
  const FixtureSite* site = FindSite("hook_AnimPhaseGate", 0x4CFA0);
  ASSERT_NE(site, nullptr);
  for (const uint32_t phaseOne : {0u, 1u}) {
    WriteFloat(memory, kRecord + 6472, phaseOne ? 1.0f : 0.25f);
    guest_Context.ecx = kActor;
    guest_Context.esp = 0x8BFF00;
    memory.WriteU32(0x8BFF04, kArgument);
    site->run();
    EXPECT_EQ(guest_Context.esp, 0x8BFF00u);
  }
  guest_SetFunctionTable(&GuestFunctionTable);
  EXPECT_EQ(methodCalls, 1u);
  EXPECT_EQ(methodObject, kActor);
}

// Stage 9 tracks the agent, the setter (10, 11) moves its expected dispatcher, polls record the
// entries that saw it intact, and the first changed dispatcher is reported once and repaired; a
// second agent corrupted afterwards is neither reported nor repaired.
KV_CHILD_CASE(HookDispatcherWatch) {
  kvtest::GuestMemory memory;
  const uint32_t second = kAgent + 0x1000;
  for (const uint32_t agent : {kAgent, second}) {
    memory.WriteU32(agent, kAgentClass);
    memory.WriteU32(agent + 32, agent + 8);
    guest_Context.ecx = agent;
    guest_Context.currentFunction = 0x16CB80;
    FindSite("hook_CollisionAgentTrace", 0x16CB80)->run();  // stage 9: the value stored
  }
  if (guest_EntryWatchArmed.collisionPoll != 1) return 10;
  hook_CollisionPollWatch(0x11110);
  hook_CollisionAgentTrace(10, kAgent, kAgent + 16, 0);  // before the setter: still intact
  memory.WriteU32(kAgent + 32, kAgent + 16);
  hook_CollisionAgentTrace(11, kAgent, kAgent + 16, 0);
  hook_CollisionPollWatch(0x22220);
  for (uint32_t i = 0; i < 3; ++i) {
    guest_Context.callHistory[i] = 0x33300 + i;
  }
  guest_Context.callHistoryCount = 3;
  memory.WriteU32(kAgent + 32, 0x12345678);  // some code overwrites the dispatcher
  hook_CollisionPollWatch(0x33330);
  if (memory.ReadU32(kAgent + 32) != kAgent + 16) return 11;  // repaired
  if (guest_Context.entryTraceSwitch != 1) return 12;
  memory.WriteU32(second + 32, 0x0BADBAD0);
  for (uint32_t i = 0; i < 8; ++i) hook_CollisionPollWatch(0x44440);
  hook_CollisionAgentTrace(10, second, 0, 0);  // pre-setter mismatch: counted only
  if (memory.ReadU32(second + 32) != 0x0BADBAD0) return 13;
  return 0;
}

TEST(HookCollision, DispatcherWatchReportsAndRepairsOnce) {
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookDispatcherWatch",
      {{"KESTRION_TRACE_COLLISION_AGENT", ""}, {"KESTRION_COLLISION_POLL_WATCH", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string err = kvtest::PlainText(child.standardError);
  EXPECT_EQ(Count(err, "[COLLISION-DISPATCHER-CORRUPT]"), 1u) << err;
  EXPECT_NE(err.find("[COLLISION-DISPATCHER-CORRUPT] reason=function-entry object=00500000 "
                     "slot=0 vtable=002F30F4 expected=00500010 actual=12345678 previous=00022220 "
                     "current=00033330 "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[COLLISION-DISPATCHER-RECENT] count=3\n  [000] 00033300\n  [001] 00033301\n"
                     "  [002] 00033302\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[COLLISION-DISPATCHER-WRITE-WATCH] armed=00500020 restored=00500010 "
                     "count=2\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(Count(err, "[COLLISION-AGENT] stage="), 5u) << err;  // the first 12 calls print
}

TEST(HookCollision, DispatcherWatchIsOffWithoutItsSwitch) {
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookDispatcherWatch", {{"KESTRION_COLLISION_POLL_WATCH", ""}});
  EXPECT_EQ(child.exitCode, 10u);
  EXPECT_EQ(kvtest::PlainText(child.standardError), "");
}

// A broadphase whose node array runs to the very end of guest memory with a count past it: each
// node is checked on its own, so the walk stops at the end instead of reading past it, and the
// one node whose axis entries disagree is named.
KV_CHILD_CASE(HookBroadphaseEdge) {
  kvtest::GuestMemory memory;
  const uint32_t context = 0x560000, axis = 0x570000;
  const uint32_t nodes = 0x3FFFFC0;  // nodes 0..3 fit; the count claims 1000
  memory.WriteU32(context + 64, nodes);
  memory.WriteU32(context + 68, 1000);
  for (uint32_t a = 0; a < 3; ++a) {
    memory.WriteU32(context + 76 + 12 * a, axis + 0x100 * a);
    memory.WriteU32(context + 80 + 12 * a, 16);
  }
  // Node n has endpoints 2n (low) and 2n + 1 (high) on every axis.
  const uint32_t lowOffsets[3] = {8, 0, 2}, highOffsets[3] = {10, 4, 6};
  for (uint32_t n = 1; n < 4; ++n) {
    const uint32_t node = nodes + 16 * n;
    for (uint32_t a = 0; a < 3; ++a) {
      const uint16_t low = static_cast<uint16_t>(2 * n), high = static_cast<uint16_t>(2 * n + 1);
      std::memcpy(memory.At(node + lowOffsets[a]), &low, 2);
      std::memcpy(memory.At(node + highOffsets[a]), &high, 2);
      memory.WriteU32(axis + 0x100 * a + 8 * n, n << 16);
      memory.WriteU32(axis + 0x100 * a + 8 * n + 4, (n << 16) | 1);
    }
  }
  memory.WriteU32(nodes + 16 * 2 + 12, 1);             // node 2 is not in use
  memory.WriteU32(axis + 0x100 * 2 + 8 * 2, 0x77770000);  // ... so its bad entry is not seen
  memory.WriteU32(axis + 0x100 * 1 + 8 * 3 + 4, 3 << 16);  // node 3, axis 1: high entry bit 0
  hook_BroadphaseInvariantTrace(context, 0x580000, 0x580004, 0x590000);
  return 0;
}

TEST(HookCollision, BroadphaseChecksEachNodeWithinGuestMemory) {
  const kvtest::ChildResult child =
      kvtest::RunChild("HookBroadphaseEdge", {{"KESTRION_TRACE_BROADPHASE_INVARIANTS", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(child.standardError);
  ASSERT_EQ(lines.size(), 1u) << child.standardError;
  EXPECT_EQ(lines[0],
            "[BROADPHASE-INVARIANT] iteration=0 context=00560000 cursor=00580000/00580004 "
            "aabb=00590000 object=00000000 update-node=4294967295 bad-node=3 axis=1 "
            "nodes=03FFFFC0 count=1000 axis-base=00570100 axis-count=16 min=6(00030000) "
            "max=7(00030000) fields=00060006,00070007,00070006,00000000");
}

KV_CHILD_CASE(HookPlayerTransform) {
  kvtest::GuestMemory memory;
  const uint32_t actor = 0x5A0000;
  memory.WriteU32(actor, kPlayerClassWord);
  memory.WriteU32(actor + 1900, 0x5B0000);
  WriteFloat(memory, actor + 224, 1.5f);
  WriteFloat(memory, actor + 176, -1.0f);
  input_TestRouteState.player = actor;
  for (uint32_t i = 0; i < 241; ++i) hook_BroadphaseInvariantTrace(0, 0, 0, 0);
  input_TestRouteState.player = 0x3FFF900;  // past its reach: nothing more
  for (uint32_t i = 0; i < 240; ++i) hook_BroadphaseInvariantTrace(0, 0, 0, 0);
  return 0;
}

TEST(HookCollision, PlayerTransformSamplesEvery120thPass) {
  const kvtest::ChildResult child =
      kvtest::RunChild("HookPlayerTransform", {{"KESTRION_TRACE_PLAYER_TRANSFORM", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(child.standardError);
  ASSERT_EQ(lines.size(), 4u) << child.standardError;
  EXPECT_EQ(lines[0],
            "[PLAYER-LAYOUT] actor=005A0000 vtable=002E32B8 obstacle=005B0000 "
            "stored-matrix=005A00B0");
  EXPECT_EQ(lines[1],
            "[PLAYER-TRANSFORM] sample=0 actor=005A0000 obstacle=005B0000 pos=(1.5,0,0) "
            "basis0=(-1,0,0)");
  EXPECT_EQ(lines[3].substr(0, 29), "[PLAYER-TRANSFORM] sample=2 a");
}

// Pair arrays: every pair is tested, so an array that reaches the end of guest memory ends the
// walk there; a bad member is named with its neighbours and the recent entries.
KV_CHILD_CASE(HookPairSort) {
  kvtest::GuestMemory memory;
  for (uint32_t i = 0; i < 2; ++i) {
    memory.WriteU32(0x3FFFFF0 + 8 * i, 0x600000);
    memory.WriteU32(0x3FFFFF4 + 8 * i, 0x600010);
  }
  hook_PairSortCorruptionTrace(0x3FFFFF0, 1000, 0x8BFF00);  // intact up to the end: silent
  for (uint32_t i = 0; i < 6; ++i) {
    memory.WriteU32(0x610000 + 8 * i, 0x600000);
    memory.WriteU32(0x610004 + 8 * i, 0x600010);
  }
  memory.WriteU32(0x600004, 0xABCD);
  memory.WriteU32(0x610004 + 8 * 4, 0x20);  // pair 4's right member
  guest_Context.recentFunctions[0] = 0x230790;
  guest_Context.recentFunctionCount = 1;
  hook_PairSortCorruptionTrace(0x610000, 6, 0x8BFF00);
  return 0;
}

TEST(HookCollision, PairSortChecksEachPair) {
  const kvtest::ChildResult child = kvtest::RunChild("HookPairSort");
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(child.standardError);
  ASSERT_EQ(lines.size(), 7u) << child.standardError;
  EXPECT_EQ(lines[0],
            "[PAIR-SORT-CORRUPTION] base=00610000 count=6 index=4 left=00600000 right=00000020 "
            "stack=008BFF00 esp=008BFFF0");
  EXPECT_EQ(lines[1], "  pair[1]=00600000(key=0000ABCD)/00600010(key=00000000)");
  EXPECT_EQ(lines[4], "  pair[4]=00600000(key=0000ABCD)/00000020(key=FFFFFFFF)");
  EXPECT_EQ(lines[5], "  pair[5]=00600000(key=0000ABCD)/00600010(key=00000000)");
  EXPECT_EQ(lines[6], "  pair-source[0]=00230790");
}

}  // namespace
