// The recorder and capture hooks of the scripted tests: action targets, the stand-up, the gameplay
// capture gate, the scheduled shots and the aircraft-targets line. Their one-shot flags live for
// the process, so each switch set runs in a child; captures are the recording device's calls.
#include <gtest/gtest.h>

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

// Flattens each recorded call to its name, a space and its payload bytes read as text, in call
// order. A capture of standup.bmp becomes "d3d8_ArmFlipCapture standup.bmp", so one vector
// comparison checks order, count and path.
std::vector<std::string> CaptureCalls(const kvfixture::RecordingDevice& device) {
  std::vector<std::string> calls;
  for (const kvfixture::RecordedCall& call : device.Calls()) {
    calls.push_back(std::string(call.name) + " " +
                    std::string(call.vertices.begin(), call.vertices.end()));
  }
  return calls;
}

TEST(HookCaptures, ActionNamesRecordTheirTargetsOnlyWhenTheyEndThere) {
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  struct Case {
    const char* text;
    int target;  // index into the targets, -1 for none
  };
  const Case cases[] = {{"getdatapod", 0},   {"getgrenades", 1},
                        {"getm4", 2},        {"opencargodoor", 3},
                        {"usehumvee", 4},    {"getdatapo", -1},
                        {"getdatapodx", -1}, {"usehumvee2", -1},
                        {"get", -1},         {"", -1}};
  for (const Case& c : cases) {
    // The route state is shared by the whole process, so it is cleared for each name; a target
    // left from the row before would otherwise count as a match.
    input_TestRouteState = TestRouteState{};
    // The extra byte writes the terminator, which is what makes "getdatapod" end there and also
    // cuts off what a longer name left behind in memory.
    memory.Write(0x300000, c.text, static_cast<uint32_t>(std::strlen(c.text) + 1));
    hook_BriefingActCapture(2, 0x300100, 0x300000, 0, 0x500000);
    for (int i = 0; i < 5; ++i) {
      // All five targets are checked, so a name that sets the wrong index fails as well as one
      // that sets none.
      EXPECT_EQ(input_TestRouteState.targets[i], i == c.target ? 0x500000u : 0u) << c.text;
    }
  }
  // Another stage, a name at the very end of guest memory, or one that runs off it: nothing.
  input_TestRouteState = TestRouteState{};
  memory.Write(0x300000, "getm4", 6);
  hook_BriefingActCapture(1, 0, 0x300000, 0, 0x500000);
  // The five characters fill the last bytes below 0x4000000, since 0x3FFFFFB + 5 = 0x4000000,
  // which leaves no room for a terminator.
  memory.Write(0x3FFFFFB, "getm4", 5);
  hook_BriefingActCapture(2, 0, 0x3FFFFFB, 0, 0x500000);
  EXPECT_EQ(input_TestRouteState.targets[2], 0u);
  // The catalogue row passes the name from the stack and the actor in ECX.
  guest_Context.esp = 0x8BFF00;
  // The name's address lies 8 bytes above ESP: 0x8BFF00 + 8 = 0x8BFF08. The actor is 0x600000 this
  // time, so the target found below can only come from this run of the row.
  memory.WriteU32(0x8BFF08, 0x300000);
  guest_Context.ecx = 0x600000;
  memory.Write(0x300000, "getm4", 6);
  kvtest::SiteRow("hook_BriefingActCapture", 0x176190)->run();
  EXPECT_EQ(input_TestRouteState.targets[2], 0x600000u);
  // This test runs in the parent process, so the state is cleared for the tests that follow.
  input_TestRouteState = TestRouteState{};
}

// Plays the interaction hook with the collision flag on, off and on again. Only the last call may
// count as a stand-up, because it alone follows a call with the flag off.
KV_CHILD_CASE(StandUp) {
  kvtest::DriverChecks check;
  kvtest::GuestMemory memory;
  kvfixture::RecordingDevice device;
  kvtest::SetTestNow(1000);
  memory.WriteU32(0x500000, kPlayerClassWord);
  memory.WriteU32(0x500000 + 1900, 0x600000);
  const TestRouteState& route = input_TestRouteState;
  hook_HumanInteractionCapture(2, 0x500000, 1, 0x600000);
  check.That(route.stoodUp == 0 && GameplayCaptureGate == 0, "a stand-up first sets nothing");
  check.That(route.player == 0x500000, "the player is recorded");
  // The entry row: the human in ECX, the flag in AL, the obstacle at +1900.
  guest_Context.ecx = 0x500000;
  // The low byte of 0x1200 is zero, so AL says off although EAX as a whole is not zero.
  guest_Context.eax = 0x1200;
  kvtest::SiteRow("hook_HumanInteractionCapture", 0x52130)->run();
  hook_HumanInteractionCapture(1, 0x500000, 0, 0x600000);
  kvtest::SetTestNow(2000);
  hook_HumanInteractionCapture(2, 0x500000, 1, 0x600000);
  check.That(route.stoodUp == 1, "the stand-up after the collision was switched off");
  // Both deadlines count from the clock at the second stand-up: 2000 + 3000 = 5000 here, and 2000
  // + 5000 = 7000 for the end of the physics window.
  check.That(input_PadDeadlines.standUpPresentMs == 5000, "a frame is presented 3000 ms later");
  check.That(hook_CaptureSchedule.humanPhysics.endMs == 7000, "the physics window opens");
  const std::vector<std::string> calls = CaptureCalls(device);
  // The first call had the flag on too, so a count of one shows that it armed no capture.
  check.That(calls.size() == 1 && calls[0] == "d3d8_ArmFlipCapture standup.bmp",
             "one stand-up capture");
  return check.Failures();
}

TEST(HookCaptures, StandUpCountsOnlyAfterTheCollisionWasSwitchedOff) {
  const ChildResult child =
      kvtest::RunChild("StandUp", {{"KESTRION_TRACE_HUMAN_COLLISION", ""},
                                   {"KESTRION_TRACE_HUMAN_PHYSICS", ""},
                                   {"KESTRION_CAPTURE_STANDUP_PATH", "standup.bmp"}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardOutput;
  // The whole error text is compared. Four hook runs leave three lines, so the catalogue row and
  // the direct call after it account for one line between them. The vtable value is the class word
  // written at the actor's first address.
  EXPECT_EQ(kvtest::PlainText(child.standardError),
            "[HUMAN-COLLISION] seq=1 stage=2 actor=00500000 enable=1 obstacle=00600000 "
            "rider-seat=00000000 vtable=002E32B8 stored-pos=(0,0,0)\n"
            "[HUMAN-COLLISION] seq=2 stage=1 actor=00500000 enable=0 obstacle=00600000 "
            "rider-seat=00000000 vtable=002E32B8 stored-pos=(0,0,0)\n"
            "[HUMAN-COLLISION] seq=3 stage=2 actor=00500000 enable=1 obstacle=00600000 "
            "rider-seat=00000000 vtable=002E32B8 stored-pos=(0,0,0)\n");
}

KV_CHILD_CASE(CaptureGate) {
  kvtest::DriverChecks check;
  kvtest::GuestMemory memory;
  kvtest::SetTestNow(100);
  // The child reads the switch that the parent may have set, so one body holds the expectations of
  // both runs.
  const bool afterUse = std::getenv("KESTRION_CAPTURE_GAMEPLAY_AFTER_USE_ONLY") != nullptr;
  hook_MainStateCapture(0x4249D707, 0x12345678);
  check.That(GameplayCaptureGate == 0, "another sub-state leaves the gate shut");
  hook_MainStateCapture(0x4249D707, 0xC2CBD863);
  // With the after-use switch set, reaching gameplay is not enough and the gate stays 0 until the
  // prompt script runs.
  check.That(GameplayCaptureGate == (afterUse ? 0u : 1u), "gameplay opens the gate");
  // Set to 1 beforehand, so that the clearing by the prompt, and the lack of it for another
  // script, can be seen.
  guest_Context.entryTraceSwitch = 1;
  hook_ScriptUseTest(0x116BA0);
  check.That(guest_Context.entryTraceSwitch == 1, "another script does nothing");
  // The script is run twice, yet the parent expects one "prompt ready" line, so the second run
  // must stay silent.
  hook_ScriptUseTest(0x11AAD0);
  hook_ScriptUseTest(0x11AAD0);
  check.That(GameplayCaptureGate == 1, "the Stand Up prompt opens the gate");
  check.That(guest_Context.entryTraceSwitch == 0, "the prompt switches the entry trace off");
  return check.Failures();
}

TEST(HookCaptures, GameplayCaptureGateWithAndWithoutTheAfterUseSwitch) {
  for (const bool afterUse : {false, true}) {
    std::vector<kvtest::EnvChange> env = {{"KESTRION_TEST_AUTO_Y_AFTER_USE_ONLY", ""}};
    if (afterUse) env.push_back({"KESTRION_CAPTURE_GAMEPLAY_AFTER_USE_ONLY", ""});
    const ChildResult child = kvtest::RunChild("CaptureGate", env);
    ASSERT_EQ(child.exitCode, 0u) << afterUse << "\n" << child.standardOutput;
    EXPECT_EQ(kvtest::PlainText(child.standardError), "[SCRIPT-USE-TRACE] Stand Up prompt ready\n");
  }
}

// The clock stands at 1000 while the shots are scheduled, which puts them at 1250 for the
// interaction, 1400 for the camera and 1700 for the game.
KV_CHILD_CASE(ScheduledCaptures) {
  kvtest::DriverChecks check;
  kvtest::GuestMemory memory;
  kvfixture::RecordingDevice device;
  input_TestRouteState.stoodUp = 1;
  kvtest::SetTestNow(1000);
  hook_HumanInteractionCapture(1, 0, 0, 0);  // the interaction shot, 250 ms later
  hook_CaptureSchedule.cameraReturnShotMs = 1400;
  hook_MainStateCapture(0x4249D707, 0xC2CBD863);  // the game capture, 700 ms later
  hook_MainStateCapture(0x4249D707, 0xC2CBD863);  // taken once
  hook_MainStateCapture(0x59C00449, 0xC2CBD863);  // the shell capture at once
  check.That(input_PadDeadlines.gameCaptureMs == 1700, "the game capture is scheduled");
  // Polls at 50 ms steps land on 1250 and 1400 exactly. The loop ends at 1500, before the game
  // capture at 1700, which is why game.bmp is missing from the expected list.
  for (uint64_t now = 1000; now <= 1500; now += 50) hook_CaptureScheduledShots(now);
  const std::vector<std::string> expected = {
      "d3d8_CaptureDraw shell.bmp", "d3d8_ArmFlipCapture shell.bmp",
      "d3d8_CaptureDraw interaction.bmp", "d3d8_CaptureDraw camera.bmp"};
  // Equality over eleven polls also shows that no shot is taken a second time once it is due.
  check.That(CaptureCalls(device) == expected, "the captures in their order");
  return check.Failures();
}

TEST(HookCaptures, ScheduledShotsAreTakenWhenDueInOrder) {
  const ChildResult child = kvtest::RunChild(
      "ScheduledCaptures", {{"KESTRION_TRACE_CAMERA_TRANSITION", ""},
                            {"KESTRION_CAPTURE_INTERACTION_PATH", "interaction.bmp"},
                            {"KESTRION_CAPTURE_INTERACTION_DELAY_MS", "250"},
                            {"KESTRION_CAPTURE_CAMERA_RETURN_PATH", "camera.bmp"},
                            {"KESTRION_CAPTURE_POST_PDA_STEADY_DRAW_PREFIX", "steady"},
                            {"KESTRION_CAPTURE_GAME_PATH", "game.bmp"},
                            {"KESTRION_CAPTURE_GAME_DELAY_MS", "700"},
                            {"KESTRION_CAPTURE_SHELL_PLAY_PATH", "shell.bmp"}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardOutput;
  EXPECT_EQ(kvtest::PlainText(child.standardError), "[PGRAPH-GAMEPLAY-CAPTURE-RESET]\n");
}

KV_CHILD_CASE(AircraftTargets) {
  kvtest::GuestMemory memory;
  kvtest::ToyWorld world(memory);
  world.PlacePlayer(10.0f, 20.0f);
  TestRouteState& route = input_TestRouteState;
  route.player = kvtest::ToyWorld::kPlayer;
  // This actor is recorded directly as target 0, with no named object behind it, so the line
  // prints 00000000 for the object and then the actor.
  route.targets[0] = 0x1500000;
  world.PlaceMarker(0x1500000, 1, 1.0f, 2.0f);
  // The m4 is named in the game's table: its named object stands for another actor.
  const uint32_t slot = 0x9756800E & 0x3FFF;
  memory.WriteU32(0x624070 + 4 * slot, 0xAAAA);  // another key first
  memory.WriteU32(0x624070 + 4 * (slot + 1), 0x9756800E);
  memory.WriteU32(0x614070 + 4 * (slot + 1), 0x1600000);
  // The named object holds its actor at +36, so the line shows 01600000 as the object and 01700000
  // as the actor whose position is printed.
  memory.WriteU32(0x1600000 + 36, 0x1700000);
  world.PlaceMarker(0x1700000, 2, 5.0f, 6.0f);
  hook_AircraftTargetsTrace(0);  // before the stand-up: nothing
  route.stoodUp = 1;
  // There are 300 polls over 3000 ms, and at two lines a second they may give only six lines.
  for (uint64_t now = 0; now < 3000; now += 10) hook_AircraftTargetsTrace(now);
  return 0;
}

TEST(HookCaptures, AircraftTargetsLineAtMostTwiceASecond) {
  const ChildResult child =
      kvtest::RunChild("AircraftTargets", {{"KESTRION_TRACE_AIRCRAFT_TARGETS", ""}});
  ASSERT_EQ(child.exitCode, 0u);
  const std::vector<std::string> lines = kvtest::Lines(child.standardError);
  ASSERT_EQ(lines.size(), 6u) << child.standardError;
  // The grenades have neither a recorded target nor a named object here, so their object, actor
  // and position all print as zero.
  EXPECT_EQ(lines[0],
            "[AIRCRAFT-TARGETS] player=01000000@(10,0,20) camera=004140E8/01200000@(10,0,14) "
            "pda=EC0F9DB6/00000000/01500000@(1,0,2) m4=9756800E/01600000/01700000@(5,0,6) "
            "grenades=E316060C/00000000/00000000@(0,0,0)");
}

}  // namespace

namespace {

// The services table takes a plain function pointer, which cannot carry state, so the count lives
// outside the test.
uint32_t resets = 0;
void CountReset() {
  ++resets;
}

TEST(HookCaptures, GpuServicesTableRoutesTheFlagsAndTheReset) {
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  uint32_t gate = 0, interior = 0;
  const HookGpuServices local{&gate, &interior, &CountReset};
  hook_SetGpuServices(&local);
  hook_MainStateCapture(0x4249D707, 0xC2CBD863);
  // The shot is due at 1 and the poll comes at 5, so it is due when the reset count is checked.
  hook_CaptureSchedule.cameraReturnShotMs = 1;
  hook_CaptureScheduledShots(5);  // no reset without its switch
  EXPECT_EQ(gate, 1u);
  EXPECT_EQ(resets, 0u);
  hook_SetGpuServices(nullptr);  // the hooks' own words: the emulation's flag stays as it was
  // The value is compared with itself before and after, since earlier tests in this process may
  // have left the gate open.
  const uint32_t before = GameplayCaptureGate;
  hook_MainStateCapture(0x4249D707, 0xC2CBD863);
  EXPECT_EQ(GameplayCaptureGate, before);
  // Puts the emulation's flags and reset back in place, so later tests do not go on writing to
  // this test's words.
  const HookGpuServices real{&GameplayCaptureGate, &HqInteriorFlag, nv2a_ResetGameplayCapture};
  hook_SetGpuServices(&real);
}

}  // namespace
