// The player, weapon and vehicle-exit traces: their slot tables, budgets, sample windows and the
// player-AI record they leave for the drivers. Each switch set runs in a child.
#include <gtest/gtest.h>

#include <string>

#include "bench/testbench.h"
#include "runtime/hooks/test_drive.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/sites.h"
#include "tests/hooks/driver_checks.h"
#include "tests/hooks/neighbour_doubles.h"
#include "tests/hooks/toy_world.h"

namespace {

using kvtest::ChildResult;

// Of three actors whose pointer later changes, only actors 0 and 5 hold a slot, so the parent
// expects two lines in all. A first sighting, a repeated value or an actor without a slot would
// add a line if the hook stopped skipping it.
KV_CHILD_CASE(AnimationSlots) {
  kvtest::GuestMemory memory;
  const auto actor = [](uint32_t i) { return 0x500000 + 0x1000 * i; };
  for (uint32_t i = 0; i < 65; ++i) {
    memory.WriteU32(actor(i) + 1948, 0x100);
    hook_HumanAnimPointerTrace(0, actor(i));  // first sightings: silent; the 65th has no slot
  }
  memory.WriteU32(actor(0) + 1948, 0x200);
  hook_HumanAnimPointerTrace(1, actor(0));
  hook_HumanAnimPointerTrace(1, actor(0));  // unchanged: silent
  // The value differs from the 0x100 stored before the first sighting, so an actor with a slot
  // would print here. Silence shows that a full table does not give up an older actor for a new
  // one.
  memory.WriteU32(actor(64) + 1948, 0x300);
  hook_HumanAnimPointerTrace(1, actor(64));  // still no slot
  // The catalogue row passes the actor in ESI.
  memory.WriteU32(actor(5) + 1948, 0x400);
  guest_Context.esi = actor(5);
  guest_Context.currentFunction = 0x538F0;
  // The row's address works out as 0x53930. The line it prints carries stage=3, which therefore
  // comes from the row and not from anything set here.
  kvtest::SiteRow("hook_HumanAnimPointerTrace", 0x538F0 + 0x10 + 0x10 * 3)->run();
  return 0;
}

TEST(HookPlayerTraces, AnimationPointerSlotsPrintOneLinePerChange) {
  const ChildResult child =
      kvtest::RunChild("AnimationSlots", {{"KESTRION_TRACE_HUMAN_ANIMATION_POINTER", ""}});
  ASSERT_EQ(child.exitCode, 0u);
  const std::vector<std::string> lines = kvtest::Lines(child.standardError);
  ASSERT_EQ(lines.size(), 2u) << child.standardError;
  EXPECT_EQ(lines[0],
            "[HUMAN-ANIM-POINTER] stage=1 actor=00500000 old=00000100 value=00000200 "
            "current=00000000 eax=00000000 ebx=00000000 ecx=00000000 edx=00000000 esi=00000000 "
            "edi=00000000 esp=008BFFF0");
  EXPECT_EQ(lines[1].rfind("[HUMAN-ANIM-POINTER] stage=3 actor=00505000 old=00000100 "
                           "value=00000400 current=000538F0 ",
                           0),
            0u);
}

// Spends the line budgets in order: one line for stage 0, 32 of 40 calls for the equipped item, 16
// of 40 after the model change, then 128 for an item that is not equipped. Each loop makes more
// calls than its budget allows.
KV_CHILD_CASE(WeaponBudgets) {
  kvtest::GuestMemory memory;
  constexpr uint32_t kOwner = 0x500000, kItem = 0x600000, kRenderable = 0x700000;
  memory.WriteU32(kOwner + 1952, kItem);
  memory.WriteU32(kOwner + 1976, 1);
  hook_WeaponItemTrace(0, kOwner, kItem, 0, kRenderable, 0);
  hook_WeaponItemTrace(0, kOwner, kItem, 0, kRenderable, 0);  // the same owner, item and count
  for (int i = 0; i < 40; ++i) hook_WeaponItemTrace(1, kOwner, kItem, 0, kRenderable, 0);
  memory.WriteU32(kRenderable + 28, 0x1234);  // the model changes at stage 2
  for (int i = 0; i < 40; ++i)
    hook_WeaponItemTrace(i == 0 ? 2 : 1, kOwner, kItem, 0, kRenderable, 0);
  hook_WeaponItemTrace(1, kOwner, 0x650000, 0, kRenderable, 0);  // not the equipped item
  hook_WeaponRenderTrace(0, kOwner, 1);
  for (int i = 0; i < 200; ++i) hook_WeaponItemTrace(1, kOwner, 0x650000, 0, kRenderable, 0);
  return 0;
}

TEST(HookPlayerTraces, WeaponItemBudgetsOf32And16And128) {
  const ChildResult child = kvtest::RunChild("WeaponBudgets", {{"KESTRION_TRACE_WEAPON_ITEM", ""}});
  ASSERT_EQ(child.exitCode, 0u);
  const std::string err = kvtest::PlainText(child.standardError);
  EXPECT_EQ(kvtest::CountOf(err, "[WEAPON-ITEM] "), 1u + 32u + 16u + 128u);
  EXPECT_EQ(kvtest::CountOf(err, "[WEAPON-ITEM] report=1 stage=0 "), 1u);
  EXPECT_EQ(kvtest::CountOf(err, " stage=2 "), 1u);
  // 1 + 32 + 16 + 128 = 177: the report number runs on across the budgets instead of restarting
  // with each.
  EXPECT_NE(err.find("[WEAPON-ITEM] report=177 stage=1 owner=00500000 count=1 equipped=00600000 "
                     "item=00650000 "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[WEAPON-RENDER] stage=0 owner=00500000 requested=1 enabled=0 count=1 "
                     "equipped=00600000 items=00000000/00000000/00000000/00000000/00000000\n"),
            std::string::npos);
}

KV_CHILD_CASE(PhysicsWindow) {
  kvtest::GuestMemory memory;
  kvtest::ToyWorld world(memory);
  constexpr uint32_t kPlayer = kvtest::ToyWorld::kPlayer;
  constexpr uint32_t kOverlap = 0x1500000, kArray = 0x1500400, kCollidable = 0x1500800;
  // The player's word at +920 leads to an object whose array address and entry count sit at +192
  // and +196. The single entry is the collidable, and its word at +24 comes out as type=7 in the
  // overlap line.
  memory.WriteU32(kPlayer + 920, kOverlap);
  memory.WriteU32(kOverlap + 192, kArray);
  memory.WriteU32(kOverlap + 196, 1);
  memory.WriteU32(kArray, kCollidable);
  memory.WriteU32(kCollidable + 24, 7);
  *memory.At(kPlayer + 1729) = 1;  // collision disabled by the opening scene
  // hook_HumanInteractionCapture takes no time, so the test clock must already stand at the loop's
  // first value when the stand-up opens the window.
  kvtest::SetTestNow(1000);
  hook_HumanInteractionCapture(1, kPlayer, 0, 0);
  hook_HumanInteractionCapture(2, kPlayer, 1, 0);  // the stand-up opens a 5000 ms window
  // The window covers 1000 to 6000 while the loop runs on to 8950, so the sample count also shows
  // that the window closes. Twenty samples in 5000 ms fit one every 250 ms, which puts the fifth
  // at 2000, when the physics turns active.
  for (uint64_t now = 1000; now < 9000; now += 50) {
    if (now == 2000) {
      *memory.At(kPlayer + 1729) = 0;
      *memory.At(kPlayer + 805) = 1;  // physics active again: the automatic walk is armed
    }
    hook_HumanPhysicsTrace(now);
  }
  return 0;
}

TEST(HookPlayerTraces, PhysicsWindowPrintsTwentySamples) {
  const ChildResult child =
      kvtest::RunChild("PhysicsWindow", {{"KESTRION_TRACE_HUMAN_COLLISION", ""},
                                         {"KESTRION_TRACE_HUMAN_PHYSICS", ""},
                                         {"KESTRION_TRACE_TEST_INPUT", "1"}});
  ASSERT_EQ(child.exitCode, 0u);
  const std::string err = kvtest::PlainText(child.standardError);
  EXPECT_EQ(kvtest::CountOf(err, "[HUMAN-PHYSICS] "), 20u) << err;
  EXPECT_NE(err.find("[HUMAN-PHYSICS] sample=20 actor=01000000 "), std::string::npos);
  // Overlaps are listed while the physics is active (from the fifth sample).
  EXPECT_EQ(kvtest::CountOf(err, "[HUMAN-OVERLAP] "), 16u);
  EXPECT_NE(err.find("[HUMAN-OVERLAP] sample=5 index=0 collidable=01500800 shape=00000000 "
                     "shape-vtable=00000000 motion=00000000 motion-pos=(0,0,0) unique=00000000 "
                     "type=7 filter=00000000 owner=00000000 owner-vtable=00000000\n"),
            std::string::npos)
      << err;
  // The physics stays active from 2000 on, yet the walk must be armed once and not on each later
  // call.
  EXPECT_EQ(kvtest::CountOf(err, "auto-move armed after stand-up"), 1u);
}

// Exit code 1 means here that the record was stored, not that the case failed; the parent expects
// 0 without the switch and 1 with it.
KV_CHILD_CASE(VehicleExit) {
  kvtest::GuestMemory memory;
  memory.WriteU32(0x500000 + 2456, 0x600000);
  memory.WriteU32(0x600000 + 1896, 0x700000);
  memory.WriteU32(0x700000 + 280, 3);
  hook_PlayerVehicleExitTrace(0, 0x500000);
  // The first call prints the field at +0xCD4 as expected-exit. For this address it would lie at
  // 0x40000D4, past the end of guest memory at 0x4000000. The call must neither print nor replace
  // the record stored before.
  hook_PlayerVehicleExitTrace(1, 0x3FFF400);  // the record runs off guest memory
  return static_cast<int>(input_TestRouteState.playerAi == 0x500000 ? 1 : 0);
}

TEST(HookPlayerTraces, PlayerAiRecordIsStoredOnlyUnderItsSwitch) {
  const ChildResult off = kvtest::RunChild("VehicleExit");
  EXPECT_EQ(off.exitCode, 0u);
  EXPECT_EQ(off.standardError, "");
  const ChildResult on =
      kvtest::RunChild("VehicleExit", {{"KESTRION_TRACE_PLAYER_VEHICLE_EXIT", ""}});
  EXPECT_EQ(on.exitCode, 1u);
  EXPECT_EQ(kvtest::PlainText(on.standardError),
            "[PLAYER-VEHICLE-EXIT] started ai=00500000 state=00000000 expected-exit=00500CD4 "
            "in-progress=0 human=00600000 seat=00700000 rider-state=3 exit-vehicle=00000000 "
            "driver=0 crawling=0\n");
}

}  // namespace
