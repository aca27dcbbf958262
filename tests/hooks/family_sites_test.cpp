// The catalogue rows of the actor and AI, cargo-seat, traffic and vehicle, and developer command
// hooks: every hook has its sites, in the numbers the game's functions call them; and the actor
// and AI traces write their lines under their switches.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "bench/testbench.h"
#include "runtime/hooks/hooks_internal.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/hooks/neighbour_doubles.h"
#include "tests/hooks/site_rows.h"

namespace {

// Checks the site catalogue by counting rows for each hook name, then runs single traces in child
// processes and compares their standard error with the exact text. A child case builds the guest
// registers, stack and objects that a hook reads, and its calls include ones that must print
// nothing, so a missing line is as much a part of the result as a printed one. Several traces keep
// state between calls, such as an expected object, a base stack or the last printed time, so the
// calls in a child case depend on their order.
TEST(HookFamilySites, EveryHookHasItsSites) {
  std::map<std::string, uint32_t> rows;
  for (uint32_t i = 0; i < kFixtureSiteCount; ++i) rows[kFixtureSites[i].hook] += 1;
  const std::pair<const char*, uint32_t> expected[] = {
      {"hook_ActorDispatchTrace", 1},
      {"hook_ActorInitTrace", 3},
      {"hook_ActorQueryCountClamp", 1},
      {"hook_ActorQueryFilter", 3},
      {"hook_AiBaseInitTrace", 4},
      {"hook_AiCallAbiTrace", 31},
      {"hook_AiRangeGate", 2},
      {"hook_AiInitStackTrace", 13},
      {"hook_AiRayCountWatch", 3},
      {"hook_AiCalleeSavedEspRestore", 1},
      {"hook_AiCalleeSavedEsiRestore", 1},
      {"hook_AiProcessStackRestore", 43},
      {"hook_AiStimulusSnapshot", 2},
      {"hook_AiVtableRepair", 3},
      {"hook_CargoSeatAnimSelect", 1},
      {"hook_CargoSeatEnter", 1},
      {"hook_CargoBoardingType", 1},
      {"hook_CargoSeatStateSet", 1},
      {"hook_CargoSeatPoseCheck", 1},
      {"hook_CargoSeatExitRun", 1},
      {"hook_CargoSeatQuery", 1},
      {"hook_CargoRiderAttach", 1},
      {"hook_CargoSeatAnimHash", 1},
      {"hook_CargoSeatEntryAnimHash", 1},
      {"hook_CargoSeatIsSeated", 1},
      {"hook_CargoSeatOccupantCheck", 1},
      {"hook_TrafficWorldStop", 1},
      {"hook_TrafficRandomPathCap", 1},
      {"hook_TrafficAttachTrace", 11},
      {"hook_TrafficDetachTrace", 2},
      {"hook_TrafficReleaseTrace", 2},
      {"hook_TrafficSpawnTrace", 4},
      {"hook_TrafficZoneFilter", 1},
      {"hook_TrafficUpdateTrace", 1},
      {"hook_VehicleAudioStateTrace", 1},
      {"hook_VehicleRewardTrace", 5},
      {"hook_VehicleWheelActorTrace", 1},
      {"hook_DevCommandsFrame", 1},
      {"hook_DevRelationsRun", 1},
      {"hook_DevMissionCommandRun", 1},
      {"hook_DevUntargetableCheck", 3},
      {"hook_DevSpawnActive", 2},
  };
  for (const auto& [hook, count] : expected) EXPECT_EQ(rows[hook], count) << hook;
}

KV_CHILD_CASE(HookUpdateTraceLine) {
  kvtest::GuestMemory memory;
  guest_Context.esp = 0x8BFF00;
  // The manager is passed in ecx, and its path count is at +101204.
  guest_Context.ecx = 0x1000000;
  memory.WriteU32(0x1000000 + 101204, 3);
  // Read from esp+4 on: the first three are the camera position, the last three the previous one.
  const float floats[6] = {1, 2, 3, 4, 5, 6};
  memory.Write(0x8BFF04, floats, sizeof floats);
  // The site reads the squared distance from the top of the x87 stack and leaves it there, so one
  // push serves every later run.
  guest_X87Push(12345.5);
  kvtest::SiteRow("hook_TrafficUpdateTrace", 0x16CAA0).run();
  // At this distance no refill is reported, so the later runs are silent except for the heartbeat.
  guest_X87Register() = 99.0;
  // These are updates 2 to 1801. The heartbeat comes at update 1800, and one more run shows that
  // it does not repeat at once. Its refill value is still 1, from the first update.
  for (int i = 0; i < 1800; ++i) kvtest::SiteRow("hook_TrafficUpdateTrace", 0x16CAA0).run();
  return 0;
}

TEST(HookFamilySites, TheUpdateTraceReportsRefillsAndAHeartbeat) {
  const kvtest::ChildResult child =
      kvtest::RunChild("HookUpdateTraceLine", {{"KESTRION_TRACE_TRAFFIC_SPAWN", "1"}});
  ASSERT_EQ(child.exitCode, 0u);
  EXPECT_EQ(kvtest::PlainText(child.standardError),
            "[TRAFFIC-UPDATE] update=1 refill=1 manager=01000000 distance_sq=12345.5 "
            "camera=(1,2,3) previous=(4,5,6) paths=3\n"
            "[TRAFFIC-UPDATE] update=1800 refill=1 manager=01000000 distance_sq=99 heartbeat=1 "
            "paths=3\n");
}

// Each actor and AI trace once with a line and once without.
KV_CHILD_CASE(HookActorAiTraces) {
  kvtest::GuestMemory memory;
  // These two words turn up as the first stack words in the lines for stack 008BFF00, which shows
  // that the traces read guest memory.
  memory.WriteU32(0x8BFF00, 0x11);
  memory.WriteU32(0x8BFF04, 0x22);
  memory.WriteU32(0x900000, 0x2E6000);
  memory.WriteU32(0x900000 + 0x5A0, 0x5A05A0);
  hook_ActorDispatchTrace(0x173B00, 0x123, 0x900000, 0x8BFF00);  // a valid object: nothing
  // The object address is not valid, so a line is due. Its stack pointer is 8 bytes below the end
  // of guest RAM, too close for four words, and the words are printed as zero.
  hook_ActorDispatchTrace(0x173B00, 0x123, 0x8000, 0x3FFFFF8);
  // Stage 1 comes first because its object becomes the expected one. The stage 0 call after it
  // passes another object and still prints expected=00900000.
  hook_ActorInitTrace(1, 0x900000, 7, 8);
  hook_ActorInitTrace(0, 0x3FFF900, 7, 8);
  hook_AiBaseInitTrace(2, 0x900000, 1, 2, 0x8BFF00);
  // The ABI trace compares these registers with the values it is given as arguments. The registers
  // are the actual side of the line, the arguments the expected side.
  guest_Context.esp = 0x8BFF00;
  guest_Context.esi = 0x10;
  guest_Context.edi = 0x20;
  hook_AiCallAbiTrace(0x6C420, 0x8BFF00, 0x10, 0x20);  // all kept: nothing
  // Only esi differs, 0x10 against the expected 0x11, and that alone is enough for a line.
  hook_AiCallAbiTrace(0x6C420, 0x8BFF00, 0x11, 0x20);
  // Stage 0 records the owner and its stack pointer as the base for later stages. Stage 5 is 16
  // bytes lower and prints delta=-16.
  hook_AiInitStackTrace(0, 0x900000, 0x8BFF00, 1, 2);
  hook_AiInitStackTrace(5, 0x900000, 0x8BFEF0, 3, 4);
  hook_AiInitStackTrace(6, 0x901000, 0x8BFEF0, 3, 4);  // another owner: nothing
  hook_AiRayCountWatch(0x699F9, 15, 0x8BFF00);         // within 15: nothing
  // One above the limit of 15, so the raw count is reported.
  hook_AiRayCountWatch(0x69A23, 16, 0x8BFF00);
  return 0;
}

TEST(HookActorAiTraces, EachTraceWritesItsLineUnderItsSwitch) {
  const kvtest::ChildResult child =
      kvtest::RunChild("HookActorAiTraces", {{"KESTRION_TRACE_ACTOR_DISPATCH", "1"},
                                             {"KESTRION_TRACE_ACTOR_INIT", "1"},
                                             {"KESTRION_TRACE_AI_BASE_INIT", "1"},
                                             {"KESTRION_TRACE_AI_UPDATE_STACK", "1"},
                                             {"KESTRION_TRACE_AI_INIT_STACK", "1"}});
  ASSERT_EQ(child.exitCode, 0u);
  // The lines must come in the order of the calls, with nothing between them; an extra line from a
  // call meant to be silent fails the comparison too.
  EXPECT_EQ(kvtest::PlainText(child.standardError),
            "[ACTOR-DISPATCH] invalid caller=00173B00 manager=00000123 object=00008000 "
            "stack=03FFFFF8 stack_words=00000000,00000000,00000000,00000000\n"
            "[ACTOR-INIT] stage=1 object=00900000 expected=00900000 vtable=002E6000 "
            "member5A0=005A05A0 arg1=00000007 arg2=00000008\n"
            "[ACTOR-INIT] stage=0 object=03FFF900 expected=00900000 vtable=00000000 "
            "member5A0=00000000 arg1=00000007 arg2=00000008\n"
            "[AI-BASE-INIT] stage=2 owner=00900000 value1=00000001 value2=00000002 stack=008BFF00 "
            "words=00000011,00000022,00000000,00000000\n"
            "[AI-CALL-ABI] site=0006C420 esp=008BFF00 expected=008BFF00 esi=00000010 "
            "expected=00000011 edi=00000020 expected=00000020 eax=00000000 ecx=00000000 "
            "edx=00000000 ebx=00000000\n"
            "[AI-INIT-STACK] stage=0 owner=00900000 stack=008BFF00 delta=0 esi=00000001 "
            "ebx=00000002 words=00000011,00000022,00000000,00000000\n"
            "[AI-INIT-STACK] stage=5 owner=00900000 stack=008BFEF0 delta=-16 esi=00000003 "
            "ebx=00000004 words=00000000,00000000,00000000,00000000\n"
            "[AI-RAY-COUNT-WATCH] site=00069A23 raw=00000010 stack=008BFF00\n");
  // Without the switches only the ray-count watch, which has none, writes.
  const kvtest::ChildResult quiet = kvtest::RunChild("HookActorAiTraces");
  EXPECT_EQ(kvtest::PlainText(quiet.standardError),
            "[AI-RAY-COUNT-WATCH] site=00069A23 raw=00000010 stack=008BFF00\n");
}

KV_CHILD_CASE(HookVehicleAudioRepeat) {
  kvtest::GuestMemory memory;
  // Static, because hook_SetClock takes a plain function pointer and a lambda that captured a
  // local could not be converted to one.
  static uint64_t now = 5000;
  hook_SetClock([] { return now; });
  memory.WriteU32(0x900000 + 8, 0xDE7A11);
  memory.WriteU32(0x900000 + 232, 0xE1);
  hook_VehicleAudioStateTrace(0x900000);
  now += 999;
  hook_VehicleAudioStateTrace(0x900000);  // unchanged within a second: nothing
  // Exactly 1000 ms after the first line. The silent call at 999 ms did not restart the interval,
  // or this one would print nothing.
  now += 1;
  hook_VehicleAudioStateTrace(0x900000);  // unchanged after a second: again
  // The clock stands still here, so the third line can come only from the changed brake word.
  memory.WriteU32(0x900000 + 236, 0xB2);
  hook_VehicleAudioStateTrace(0x900000);  // changed: at once
  return 0;
}

TEST(HookVehicle, TheSameSoundStateIsPrintedAgainAfterASecond) {
  const kvtest::ChildResult child =
      kvtest::RunChild("HookVehicleAudioRepeat", {{"KESTRION_TRACE_VEHICLE_AUDIO_STATE", "1"}});
  ASSERT_EQ(child.exitCode, 0u);
  const std::vector<std::string> lines =
      kvtest::LinesWith(child.standardError, "[VEHICLE-AUDIO-STATE]");
  // Four calls give three lines; the one at 999 ms is missing.
  ASSERT_EQ(lines.size(), 3u) << child.standardError;
  EXPECT_EQ(lines[0].find("[VEHICLE-AUDIO-STATE] effect=00900000 effect-set=00000000 "
                          "detail-set=00DE7A11 lod=0 ignition=0 car=00000000"),
            0u)
      << lines[0];
  // The engine value is unchanged from the first call, and the brake value is the word written
  // just before the last one.
  EXPECT_NE(lines[2].find("engine=000000E1 brake=000000B2"), std::string::npos) << lines[2];
}

}  // namespace
