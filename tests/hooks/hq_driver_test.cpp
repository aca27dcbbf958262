// The headquarters driver in the toy world: the hand-over from the gate road, the walk to the
// bouncer by each route, the waypoint file, the stuck walk and the interior flag. Each switch set
// runs in a child.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/testbench.h"
#include "runtime/hooks/test_drive.h"
#include "runtime/nv2a/nv2a.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/site_code.h"
#include "tests/fixtures/recording_device.h"
#include "tests/hooks/driver_checks.h"
#include "tests/hooks/neighbour_doubles.h"
#include "tests/hooks/toy_world.h"

namespace {

using kvtest::ChildResult;
using kvtest::ToyWorld;

constexpr uint32_t kBouncerHash = 0x9A21CF9F;

// Polls every 33 ms, stepping the world, until `until` holds or the time runs out.
template <typename Until>
uint64_t Run(ToyWorld& world, uint64_t now, uint64_t limitMs, Until until) {
  // The limit is a point on the clock that now runs on, not a duration. The returned time lets a
  // later call carry on from there, so the drivers never see time go back.
  for (; now < limitMs && !until(); now += 33) {
    // The drivers start from a neutral pad on every poll, so whatever moves the world is their own
    // input.
    world.Step(kvtest::PollDrivers(PadState{}, now), 33);
  }
  return now;
}

void WriteFile(const char* path, const char* text) {
  // Mode "w" replaces the whole content, so a second write to the waypoint file leaves nothing of
  // the first.
  std::FILE* file = std::fopen(path, "w");
  std::fputs(text, file);
  std::fclose(file);
}

// Every line of `order` appears in `text`, in that order.
KV_CHILD_CASE(HqWholeChain) {
  kvtest::DriverChecks check;
  kvtest::GuestMemory memory;
  ToyWorld world(memory);
  world.PlaceMarker(ToyWorld::kBouncer, kBouncerHash, 1489.324f, 836.714f);
  world.PlaceVehicle(1548.554f, 1795.0f, -1.5707964f);
  world.Board();
  // The route state is what the drivers hand to each other. The case fills in the vehicle and
  // marks the aircraft part as done, so the gate road can begin at once.
  TestRouteState& route = input_TestRouteState;
  route.vehicle = ToyWorld::kVehicle;
  route.aircraftDone = 1;
  // The 1200000 ms are toy time in steps of 33 ms, at most 36364 polls, and the run ends early
  // once the interior flag is up.
  Run(world, 0, 1200000, [&] { return HqInteriorFlag != 0; });
  // Mode 1 is the hand-over on foot at the checkpoint; the blocked-vehicle case below starts in
  // mode 2 instead.
  check.That(route.hqMode == 1, "the checkpoint hands over on foot");
  check.That(HqInteriorFlag == 1, "the interior phase raises the flag");
  return check.Failures();
}

TEST(HookHqDriver, GateRoadHandsOverAndTheDriverReachesTheBouncer) {
  const ChildResult child =
      kvtest::RunChild("HqWholeChain", {{"KESTRION_TEST_AUTO_DRIVE_GATE_ROUTE", ""},
                                        {"KESTRION_TEST_AUTO_ENTER_ALLIED_HQ", ""},
                                        {"KESTRION_TEST_AUTO_DRIVE_AFTER_AIRCRAFT_DELAY_MS", "0"}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardOutput;
  const std::string err = kvtest::PlainText(child.standardError);
  // The pieces must appear in this order: the end of the gate road, the hand-over, the bouncer
  // being found, the walk and then the interior.
  EXPECT_TRUE(kvtest::InOrder(
      err, {"[GATE-ROUTE] reached stage=34 ",
            "[GATE-ROUTE] checkpoint on-foot handoff vehicle=01100000 ",
            "[ALLIED-HQ] live bouncer=02000000 vtable=002D5000 "
            "pos=(1489.324,0,836.714)\n",
            "[ALLIED-HQ] exit pulse complete; walking to authored bouncer marker\n",
            "[ALLIED-HQ] reached walk stage=0 ", "[ALLIED-HQ] reached walk stage=38 ",
            "[ALLIED-HQ] interior transition detected human=01000000 pos=(200,200) "}));
  // Stages 0 to 38 are 39 stages, so an equal count means that none was skipped or reported twice.
  EXPECT_EQ(kvtest::CountOf(err, "[ALLIED-HQ] reached walk stage="), 39u);
  EXPECT_EQ(kvtest::CountOf(err, "ABORT"), 0u);
}

KV_CHILD_CASE(HqFallbackWalk) {
  kvtest::DriverChecks check;
  kvtest::GuestMemory memory;
  ToyWorld world(memory);
  world.PlaceMarker(ToyWorld::kBouncer, kBouncerHash, 1489.324f, 836.714f);
  // Left blocked short of the last gate-road waypoint.
  world.PlaceVehicle(1421.873f, 842.766f, 0.0f);
  world.Board();
  world.frozen = true;
  // The parent must set KVTEST_EXIT_X for this case; it decides on which side of the blocked
  // vehicle the player gets out.
  world.exitOffsetX = static_cast<float>(std::atof(std::getenv("KVTEST_EXIT_X")));
  TestRouteState& route = input_TestRouteState;
  route.vehicle = ToyWorld::kVehicle;
  // These fields stand in for the gate road's hand-over, which does not run here. The start time
  // equals the first poll's time, so the driver's delays count from the start of the run.
  route.hqReady = 1;
  route.hqMode = 2;
  route.hqStartMs = 1000;
  Run(world, 1000, 400000, [&] { return HqInteriorFlag != 0; });
  check.That(HqInteriorFlag == 1, "the walk ends inside");
  return check.Failures();
}

TEST(HookHqDriver, BlockedFinalWaypointWalkStartsAtTheCheckpointSide) {
  struct Case {
    const char* exitX;
    const char* firstStage;
  };
  // The fallback first picks stage 27, and the exit side may then correct it. An offset of 2 moves
  // the start on to stage 29, while -40 leaves it at 27.
  for (const Case& c : {Case{"2", "29"}, Case{"-40", "27"}}) {
    const ChildResult child = kvtest::RunChild(
        "HqFallbackWalk", {{"KESTRION_TEST_AUTO_ENTER_ALLIED_HQ", ""}, {"KVTEST_EXIT_X", c.exitX}});
    ASSERT_EQ(child.exitCode, 0u) << child.standardOutput;
    const std::string err = kvtest::PlainText(child.standardError);
    // The stage chosen for the exit side must also be the first one reached, and both starts must
    // end at the same last stage, 38.
    EXPECT_TRUE(kvtest::InOrder(
        err, {"[ALLIED-HQ] vehicle fallback begins walk mode=2 stage=27\n",
              "[ALLIED-HQ] checkpoint exit side selected pos=(",
              std::string("walk-stage=") + c.firstStage + "\n",
              std::string("[ALLIED-HQ] reached walk stage=") + c.firstStage + " ",
              "[ALLIED-HQ] reached walk stage=38 ", "[ALLIED-HQ] interior transition detected "}))
        << c.exitX;
  }
}

// Mode 0: the approach route, the waypoint file, a stuck walk and its restart.
KV_CHILD_CASE(HqWaypoints) {
  kvtest::DriverChecks check;
  kvtest::GuestMemory memory;
  kvfixture::RecordingDevice device;
  ToyWorld world(memory);
  world.PlaceMarker(ToyWorld::kBouncer, kBouncerHash, 1489.324f, 836.714f);
  world.PlacePlayer(1452.0f, 880.0f);
  const char* file = std::getenv("KESTRION_TEST_HQ_WAYPOINT_FILE");
  // The file exists but is empty at first, so the walk begins with the driver's own target,
  // (1452,865), as the abort line shows.
  WriteFile(file, "");
  TestRouteState& route = input_TestRouteState;
  // This poll comes before hqReady is set, when the driver must leave the interior flag down.
  kvtest::PollDrivers(PadState{}, 0);
  check.That(HqInteriorFlag == 0, "no flag before the hand-over");
  route.hqReady = 1;
  route.hqStartMs = 1000;
  // The player cannot move while the driver pushes the stick, which brings on the walk-stuck
  // abort.
  world.playerFrozen = true;
  // The condition never holds, so the run lasts the full 39 seconds. That leaves time for the
  // abort and for any repeated capture, which the count of 1 rules out.
  uint64_t now = Run(world, 1000, 40000, [] { return false; });
  check.That(device.CallsNamed("d3d8_CaptureDraw").size() == 1, "the walk-abort capture");
  // Each line gives a sequence number, a walk stage and a target x and z. The first restarts the
  // stopped walk at stage 0 with (1452,870); the second waits until the walk gets to stage 3.
  WriteFile(file, "6 0 1452 870\n5 3 1430 850\n");
  world.playerFrozen = false;
  now = Run(world, now, 200000, [&] { return HqInteriorFlag != 0; });
  check.That(HqInteriorFlag == 1, "the interior raises the flag");
  // The flag follows the interior phase: it stays up while the driver waits there.
  Run(world, now, now + 2000, [] { return false; });
  check.That(HqInteriorFlag == 1, "the flag stays up in the interior phase");
  return check.Failures();
}

TEST(HookHqDriver, WaypointFileReplacesSingleTargetsAndRestartsAStoppedWalk) {
  kvtest::TempFolder folder;
  const ChildResult child = kvtest::RunChild(
      "HqWaypoints", {{"KESTRION_TEST_AUTO_ENTER_ALLIED_HQ", ""},
                      {"KESTRION_TEST_HQ_WAYPOINT_FILE", kvtest::Utf8(folder.Join(L"hq.txt"))},
                      {"KESTRION_CAPTURE_ALLIED_HQ_WALK_ABORT_PATH", "abort.bmp"}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardOutput;
  const std::string err = kvtest::PlainText(child.standardError);
  // The order proves the restart: stage 0 is reached only after the abort and the new waypoint.
  // Sequence 5 is taken after 6, so a lower number is not refused.
  EXPECT_TRUE(kvtest::InOrder(
      err, {"[ALLIED-HQ] settled exterior captured after ",
            "[ALLIED-HQ] exit pulse complete; walking to authored bouncer marker\n",
            "[ALLIED-HQ-ABORT] reason=walk-stuck stage=0 human=01000000 pos=(1452,880) "
            "target=(1452,865)\n",
            "[ALLIED-HQ] diagnostic waypoint sequence=6 stage=0 target=(1452,870)\n",
            "[ALLIED-HQ] reached walk stage=0 human=01000000 ",
            "[ALLIED-HQ] diagnostic waypoint sequence=5 stage=3 target=(1430,850)\n",
            "[ALLIED-HQ] reached walk stage=3 human=01000000 ", "[ALLIED-HQ] reached walk stage=6 ",
            "[ALLIED-HQ] interior transition detected "}));
  // The distance is measured to the target from the file, so the waypoint really steers the walk
  // and is not just announced.
  EXPECT_NE(err.find("target=(1430,850) distance="), std::string::npos);
  // The waypoint is announced once, although the walk to it takes many polls.
  EXPECT_EQ(kvtest::CountOf(err, "diagnostic waypoint sequence=5 "), 1u);
  // The one abort is the stuck walk provoked by the case; after the restart there must be no
  // other.
  EXPECT_EQ(kvtest::CountOf(err, "ABORT"), 1u);
}

// After the bouncer: the briefing's starter, the Two-Clubs walk, the fight and the support menu.
// The test plays the game's part: the starter takes the player outside, a bash near the target
// subdues it, the d-pad opens the support menu and Y closes it.
KV_CHILD_CASE(HqTwoClubs) {
  kvtest::DriverChecks check;
  kvtest::GuestMemory memory;
  ToyWorld world(memory);
  constexpr uint32_t kStarter = 0x2000400, kClubs2 = 0x2000800;
  world.PlaceMarker(ToyWorld::kBouncer, kBouncerHash, 1489.324f, 836.714f);
  world.PlaceMarker(kStarter, 0x7D454737, 205.0f, 200.0f);
  world.PlaceMarker(kClubs2, 0x3A69C438, 1596.0f, 722.0f);
  world.PlacePlayer(1452.0f, 880.0f);
  memory.WriteU32(0x413F6C, 0x4249D707);
  // This word tells which screen is open. The loop below switches it between this value and
  // 0xC739FD0F, which stands for the open support menu.
  memory.WriteU32(0x413F68, 0xC2CBD863);
  TestRouteState& route = input_TestRouteState;
  route.hqReady = 1;
  bool outside = false, subdued = false;
  // The loop has no early end, so it goes on polling after the support menu has closed, and an
  // abort at that point would still reach the log.
  for (uint64_t now = 0; now < 1500000; now += 33) {
    const PadState pad = kvtest::PollDrivers(PadState{}, now);
    const float sx = world.PlayerX() - 205.0f, sz = world.PlayerZ() - 200.0f;
    // The starter reacts only to Y pressed within 1.3 units of it, as 1.3 squared is 1.69. The
    // outside flag makes it work once.
    if (!outside && pad.analog[kPadY] != 0 && sx * sx + sz * sz <= 1.69f) {
      outside = true;
      world.PlacePlayer(1489.0f, 826.0f);
      // The pad of this poll was made for the interior, so the world is not stepped with it after
      // the player has been moved outside.
      continue;
    }
    const float cx = world.PlayerX() - 1596.0f, cz = world.PlayerZ() - 722.0f;
    // A bash counts within 2 units of the target, as the squared distance must be below 4. It sets
    // the target's subdued byte, which the driver has to notice by itself.
    if (!subdued && pad.analog[kPadX] != 0 && cx * cx + cz * cz < 4.0f) {
      subdued = true;
      *memory.At(kClubs2 + 1721) = 1;
    }
    if ((pad.buttons & kPadDpadDown) != 0) memory.WriteU32(0x413F68, 0xC739FD0F);
    // Y also works the starter, so it closes the menu only while the menu word says that it is
    // open.
    if (pad.analog[kPadY] != 0 && memory.ReadU32(0x413F68) == 0xC739FD0F) {
      memory.WriteU32(0x413F68, 0xC2CBD863);
    }
    world.Step(pad, 33);
  }
  // Without this check, a driver that never got as far as the starter or the fight could pass
  // unnoticed in the child.
  check.That(outside && subdued, "the starter was used and the target subdued");
  check.That(HqInteriorFlag == 0, "the flag is down again outside");
  return check.Failures();
}

TEST(HookHqDriver, BriefingTwoClubsFightAndSupportMenu) {
  const ChildResult child = kvtest::RunChild(
      "HqTwoClubs",
      {{"KESTRION_TEST_AUTO_ENTER_ALLIED_HQ", ""}, {"KESTRION_TEST_AUTO_TWO_CLUBS", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardOutput;
  const std::string err = kvtest::PlainText(child.standardError);
  // The lines follow the stages of the mission: out through the starter, along route stages 0 to
  // 19, the bash, the subdued flag and the menu. A stage done too early breaks the order.
  EXPECT_TRUE(kvtest::InOrder(
      err, {"[ALLIED-HQ] interior transition detected ", "[ALLIED-HQ] requesting stand-up via Y\n",
            "[ALLIED-HQ] returned to exterior after starter Y use; mission transition observed ",
            "[TWO-CLUBS] reached route stage=0 ", "[TWO-CLUBS] reached route stage=19 ",
            "[TWO-CLUBS] entered source CardEncRunners02X recognition region\n",
            "[TWO-CLUBS] bash range player=01000000 ",
            "[TWO-CLUBS] retail subdued flag observed; player=01000000 clubs2=02000800 ",
            "[TWO-CLUBS] retail support menu opened after D-pad input; ",
            "[TWO-CLUBS] retail support menu opened and closed through normal input; extraction "
            "and verification NOT YET TESTED\n"}));
  EXPECT_EQ(kvtest::CountOf(err, "ABORT"), 0u);
}

// Without a player object the driver asks the finder on every poll; a miss holds for a while, so
// a poll costs no memory scan, and the player is found once the hold has passed.
KV_CHILD_CASE(HqWithoutPlayer) {
  kvtest::DriverChecks check;
  kvtest::GuestMemory memory;
  ToyWorld world(memory);
  world.PlacePlayer(1452.0f, 880.0f);
  // Clearing the class word makes the object unrecognisable as a player, so each search of the
  // finder is a miss.
  memory.WriteU32(ToyWorld::kPlayer, 0);
  TestRouteState& route = input_TestRouteState;
  route.hqReady = 1;
  route.hqStartMs = 0;
  uint64_t now = 0;
  // The polls run from 0 to 5973 ms and leave now at 6006. The world is not stepped, so only the
  // drivers' own timers move on.
  for (; now < 6000; now += 33) kvtest::PollDrivers(PadState{}, now);  // out of the vehicle
  memory.WriteU32(ToyWorld::kPlayer, kPlayerClassWord);
  // The player is back, but this poll at 6006 ms comes too soon after the last miss, so the driver
  // must still leave the stick centred.
  PadState pad = kvtest::PollDrivers(PadState{}, now);
  check.That(pad.thumbLX == 0 && pad.thumbLY == 0, "a recent miss is not rescanned");
  // At 6306 ms a hold begun at 5973 ms or before has run out, so the search finds the player and
  // the walk pushes the stick.
  pad = kvtest::PollDrivers(PadState{}, now + 300);
  check.That(pad.thumbLY != 0, "the player is found once the hold has passed");
  return check.Failures();
}

TEST(HookHqDriver, PollingWithoutAPlayerHoldsTheMiss) {
  const ChildResult child =
      kvtest::RunChild("HqWithoutPlayer", {{"KESTRION_TEST_AUTO_ENTER_ALLIED_HQ", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardOutput;
  // The driver also reports the missing player, with zeros for the object and its class word.
  EXPECT_NE(kvtest::PlainText(child.standardError)
                .find("[ALLIED-HQ-INVALID] phase=1 human=00000000 vtable=00000000\n"),
            std::string::npos);
}

// The catalogue rows of the pad-routine calls pass the pad being built and the poll's time.
KV_CHILD_CASE(DriverRows) {
  kvtest::DriverChecks check;
  kvtest::GuestMemory memory;
  const std::string path = std::getenv("KESTRION_TEST_GAMEPAD_FILE");
  WriteFile(path.c_str(), "1 1 0 8 1 0 0 0 0 0\n");
  PadState pad{};
  // A stick value planted beforehand: it must be 0 at the end, which shows that the file's row
  // wrote to this very pad.
  pad.thumbLX = 5;
  // A row's run() takes no arguments, so the pad and the time reach it through this shared poll
  // record, which must be filled before the first row runs.
  kvsite::poll.pad = &pad;
  kvsite::poll.nowMs = 100;
  const char* const drivers[] = {"hook_TestGamepadFilePlay", "hook_PdaRouteTestDrive",
                                 "hook_AircraftRouteTestDrive", "hook_GateRouteTestDrive",
                                 "hook_AlliedHqTestDrive"};
  for (const char* hook : drivers) {
    bool found = false;
    for (uint32_t i = 0; i < kFixtureSiteCount; ++i) {
      // Building a std::string makes this a comparison of the text; two plain char pointers would
      // be compared by address.
      if (kFixtureSites[i].hook != std::string(hook)) continue;
      // Rows called from the pad routine have kind 12. A hook without a row leaves found false,
      // and the check then fails under that hook's name.
      found = kFixtureSites[i].kind == 12;
      kFixtureSites[i].run();
    }
    check.That(found, hook);
  }
  // The pad is checked after all five rows have run. The parent switches on only the gamepad file,
  // so the other four must leave its result as it is.
  check.That(pad.buttons == kPadDpadRight && pad.analog[kPadA] == 255 && pad.thumbLX == 0,
             "the gamepad-file row drove the pad");
  return check.Failures();
}

TEST(HookHqDriver, PadRoutineRowsPassThePadAndTheTime) {
  kvtest::TempFolder folder;
  const ChildResult child = kvtest::RunChild(
      "DriverRows", {{"KESTRION_TEST_GAMEPAD_FILE", kvtest::Utf8(folder.Join(L"pad.txt"))}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardOutput;
}

}  // namespace

namespace {

// The pad hooks are plain function pointers, which cannot carry a captured variable, so the count
// is kept in a global.
uint32_t headquartersCalls = 0;
// A result of 1 tells the pad routine that the gate driver owns this poll.
int32_t GateOwnsThePoll(PadState*, uint64_t) {
  return 1;
}
int32_t CountHeadquarters(PadState*, uint64_t) {
  ++headquartersCalls;
  return 0;
}

TEST(HookHqDriver, PadRoutineSkipsTheHeadquartersDriverWhileTheGateDriverOwnsThePoll) {
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  // The changes go into a copy of the hook table, so the original can be installed again at the
  // end.
  InputPadHooks hooks = *hook_PadHooks();
  hooks.gateRouteTestDrive = &GateOwnsThePoll;
  hooks.alliedHqTestDrive = &CountHeadquarters;
  hooks.gameStallWatchdog = nullptr;
  input_SetPadHooks(&hooks);
  // Zeroed just before the first poll, so the counts of 0 and then 1 come from the two polls below
  // alone.
  headquartersCalls = 0;
  input_PadApiGetState(1, 0x300000);
  EXPECT_EQ(headquartersCalls, 0u);
  hooks.gateRouteTestDrive = nullptr;  // the empty routine: the gate driver answers 0
  // The changed table has to be handed over again before the second poll, which must then reach
  // the headquarters driver.
  input_SetPadHooks(&hooks);
  input_PadApiGetState(1, 0x300000);
  EXPECT_EQ(headquartersCalls, 1u);
  // The pad hooks hold for the whole process, so later cases would keep calling the two doubles
  // without this. The EXPECT checks above do not leave the test, so the line is reached even when
  // they fail.
  input_SetPadHooks(hook_PadHooks());
}

}  // namespace

namespace {

TEST(HookHqDriver, EveryDriverCaptureAndTraceHookHasACatalogueRow) {
  const char* const hooks[] = {
      "hook_TestGamepadFilePlay",     "hook_PdaRouteTestDrive",    "hook_AircraftRouteTestDrive",
      "hook_AircraftRouteCapture",    "hook_GateRouteTestDrive",   "hook_RoadblockOnFootTestDrive",
      "hook_AlliedHqTestDrive",       "hook_HqWaypointOverride",   "hook_BriefingActCapture",
      "hook_HumanInteractionCapture", "hook_MainStateCapture",     "hook_ScriptUseTest",
      "hook_CaptureScheduledShots",   "hook_AircraftTargetsTrace", "hook_AircraftTargetPrint",
      "hook_HumanAnimPointerTrace",   "hook_PlayerFireAnimTrace",  "hook_PlayerFirePlayTrace",
      "hook_PlayerWeaponUpdateTrace", "hook_HumanHeadTrace",       "hook_HumanJumpTrace",
      "hook_HumanMoveStateTrace",     "hook_HumanPhysicsTrace",    "hook_WeaponItemTrace",
      "hook_WeaponRenderTrace",       "hook_PlayerLoadoutTrace",   "hook_PlayerUpdateLifetimeTrace",
      "hook_PlayerVehicleExitTrace",  "hook_GateAiTrace",          "hook_GateMotionTrace",
      "hook_ExtractionFlightTrace",   "hook_ExtractionUseTrace",   "hook_FindCulpritTrace"};
  for (const char* hook : hooks) {
    uint32_t rows = 0;
    // Each comparison adds 0 or 1, so rows ends as the number of sites that call the hook.
    for (uint32_t i = 0; i < kFixtureSiteCount; ++i)
      rows += kFixtureSites[i].hook == std::string(hook);
    // One row is enough here, since a hook may serve several sites; the failure message names the
    // hook that has none.
    EXPECT_GE(rows, 1u) << hook;
  }
  // One row per stage site: the loadout trace's seventeen and the script hook's five entries.
  uint32_t loadout = 0, scripts = 0;
  for (uint32_t i = 0; i < kFixtureSiteCount; ++i) {
    // These two hooks are counted exactly, because losing one of several rows would still pass the
    // test for at least one.
    loadout += kFixtureSites[i].hook == std::string("hook_PlayerLoadoutTrace");
    scripts += kFixtureSites[i].hook == std::string("hook_ScriptUseTest");
  }
  EXPECT_EQ(loadout, 17u);
  EXPECT_EQ(scripts, 5u);
}

}  // namespace
