// The test automation drivers: the scripted gamepad file, the data-pod and aircraft walks, and the
// gate road with its roadblock detour, driven through the toy world. Driver state lives for the
// process, so every switch set runs in a child of its own; a child reports a failed check on
// standard output and in its exit code.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/testbench.h"
#include "runtime/hooks/test_drive.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/recording_device.h"
#include "tests/hooks/driver_checks.h"
#include "tests/hooks/neighbour_doubles.h"
#include "tests/hooks/toy_world.h"

namespace {

using kvtest::ChildResult;
using kvtest::ToyWorld;

// Digital, analog and stick values are all non-zero, so a pad that a driver cleared, replaced or
// partly changed differs from this one.
PadState DevicePad() {
  PadState pad{};
  pad.packet = 41;
  pad.buttons = kPadStart;
  pad.analog[kPadB] = 77;
  pad.thumbLX = 1000;
  pad.thumbRY = -3000;
  return pad;
}

// Compares every byte, the packet number included, so an expected neutral pad needs its packet set
// before the comparison.
bool SamePad(const PadState& a, const PadState& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// ---- The gamepad file ----

KV_CHILD_CASE(GamepadFile) {
  kvtest::DriverChecks check;
  kvfixture::RecordingDevice device;
  // A std::string cannot be built from a null pointer, so this case must be started with the file
  // switch set, as its parent test does.
  const std::string path = std::getenv("KESTRION_TEST_GAMEPAD_FILE");
  // Each write replaces the whole file and closes it, so the next poll finds complete text and no
  // lines from an earlier step.
  const auto write = [&](const char* text) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(text, file);
    std::fclose(file);
  };
  const PadState devices = DevicePad();
  PadState pad = devices;

  // The fields are sequence, manual, hold in ms, digital bits, analog bits, four stick values and
  // the capture flag. Here digital 8 is d-pad right, analog 1 is A, and a hold of 0 lasts for one
  // poll.
  write("1 1 0 8 1 0 0 0 0 0\n");
  check.That(hook_TestGamepadFilePlay(&pad, 1000) == 1, "the file drives the pad");
  // The file replaces the devices' pad as a whole: B at 77, Start and both sticks must be gone,
  // not merged with the scripted buttons.
  check.That(pad.buttons == kPadDpadRight && pad.analog[kPadA] == 255 && pad.analog[kPadB] == 0 &&
                 pad.thumbLX == 0 && pad.thumbRY == 0,
             "d-pad right and A for the first poll");
  pad = devices;
  // The file still holds sequence 1, which has been played, so this poll must not press anything
  // again.
  hook_TestGamepadFilePlay(&pad, 1100);
  PadState neutral{};
  // The packet counts the polls that the file has driven, not the devices' 41, so the second poll
  // gives 2 and the third gives 3.
  neutral.packet = 2;
  check.That(SamePad(pad, neutral), "a neutral pad on the next poll");

  // Eleven fields, a repeated sequence and values out of range are skipped.
  write(
      "2 1 0 8 1 0 0 0 0 0 9\n1 1 0 4 0 0 0 0 0 0\n3 1 2001 0 0 0 0 0 0 0\n"
      "4 1 0 0 0 32768 0 0 0 0\n5 1 0 100 0 0 0 0 0 0\n");
  // Sequence 1 was already played, and 32768 is one above the largest signed 16-bit stick value.
  // Nothing of a rejected line may reach the pad, not even the fields that are in range.
  pad = devices;
  hook_TestGamepadFilePlay(&pad, 1200);
  neutral.packet = 3;
  check.That(SamePad(pad, neutral), "invalid lines leave the pad neutral");

  // A capture line held 500 ms: B held, the picture queued 700 ms after the read.
  write("6 1 500 0 2 0 0 0 0 1\n");
  // The line is read at 1300, so B is down up to the poll at 1700 and up at 1800 = 1300 + 500, and
  // the picture falls due at 2000 = 1300 + 700.
  for (uint64_t now = 1300; now <= 2000; now += 100) {
    pad = devices;
    hook_TestGamepadFilePlay(&pad, now);
    check.That((pad.analog[kPadB] == 255) == (now < 1800), "B held for 500 ms");
    const size_t captures = device.CallsNamed("d3d8_QueueNonPresentingCapture").size();
    // The count is checked on each poll, so a capture that comes early fails at once and not only
    // in the total.
    check.That(captures == (now >= 2000 ? 1u : 0u), "the capture falls due 700 ms after the read");
  }
  const auto captures = device.CallsNamed("d3d8_QueueNonPresentingCapture");
  check.That(captures.size() == 1 && std::string(captures[0]->vertices.begin(),
                                                 captures[0]->vertices.end()) == "shot-000006.bmp",
             "the capture is named with the six-digit sequence");

  // A line past 128 others is not read; a long line is read in pieces of 191 characters, each a
  // line of its own.
  std::string lines;
  // Lines that do not parse still count towards the limit, so 128 of them use it up and sequence 7
  // is left unread.
  for (int i = 0; i < 128; ++i) lines += "x\n";
  write((lines + "7 1 0 1 0 0 0 0 0 0\n").c_str());
  pad = devices;
  hook_TestGamepadFilePlay(&pad, 2100);
  // The devices' pad has Start down, so a button word of 0 shows that the file still owns the pad
  // while it has nothing to press.
  check.That(pad.buttons == 0, "the 129th line is not read");
  // The 191 spaces make up the first piece and hold no fields. The second piece begins exactly at
  // the 8 and parses as a full line with digital 1, d-pad up.
  write((std::string(191, ' ') + "8 1 0 1 0 0 0 0 0 0\n").c_str());
  pad = devices;
  hook_TestGamepadFilePlay(&pad, 2200);
  check.That(pad.buttons == kPadDpadUp, "the piece after 191 characters is a line");

  // Manual 0 hands the pad back to the devices.
  write("9 0 0 0 0 0 0 0 0 0\n");
  pad = devices;
  // A return of 0 tells the caller that the pad was not driven, and the pad must then be byte for
  // byte what it was, packet included.
  check.That(hook_TestGamepadFilePlay(&pad, 2300) == 0 && SamePad(pad, devices),
             "manual 0 gives the devices' pad back");
  return check.Failures();
}

TEST(HookTestDrivers, GamepadFileLinesDriveThePad) {
  kvtest::TempFolder folder;
  const ChildResult child = kvtest::RunChild(
      "GamepadFile", {{"KESTRION_TEST_GAMEPAD_FILE", kvtest::Utf8(folder.Join(L"pad.txt"))},
                      {"KESTRION_CAPTURE_TEST_GAMEPAD_PREFIX", "shot"}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardOutput;
  // Sequences 2 to 5 and 7 are missing from the expected text: a line that is rejected or lies
  // past the limit is not logged. Sequence 6 appears once although it was held over several polls.
  EXPECT_EQ(kvtest::PlainText(child.standardError),
            "[TEST-GAMEPAD] seq=1 manual=1 hold_ms=0 digital=08 analog=01 sticks=0,0,0,0\n"
            "[TEST-GAMEPAD] seq=6 manual=1 hold_ms=500 digital=00 analog=02 sticks=0,0,0,0\n"
            "[TEST-GAMEPAD] seq=8 manual=1 hold_ms=0 digital=01 analog=00 sticks=0,0,0,0\n"
            "[TEST-GAMEPAD] seq=9 manual=0 hold_ms=0 digital=00 analog=00 sticks=0,0,0,0\n");
}

KV_CHILD_CASE(GamepadFileMissing) {
  kvtest::DriverChecks check;
  const PadState devices = DevicePad();
  PadState pad = devices;
  for (uint64_t now = 0; now < 1000; now += 50) {
    // Each poll gets the same pad variable without a reset, so a change made by an earlier poll
    // would also show in the later ones.
    check.That(hook_TestGamepadFilePlay(&pad, now) == 0 && SamePad(pad, devices),
               "an unopenable file changes nothing");
  }
  return check.Failures();
}

TEST(HookTestDrivers, UnopenableGamepadFileChangesNothing) {
  kvtest::TempFolder folder;
  // The file is placed in a subfolder that is not created here, so opening it fails. The failure
  // must stay silent, as the empty error text below requires.
  const ChildResult child = kvtest::RunChild(
      "GamepadFileMissing",
      {{"KESTRION_TEST_GAMEPAD_FILE", kvtest::Utf8(folder.Join(L"absent\\pad.txt"))}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardOutput;
  EXPECT_EQ(child.standardError, "");
}

// ---- Every driver off ----

KV_CHILD_CASE(DriversOff) {
  kvtest::DriverChecks check;
  kvtest::GuestMemory memory;
  ToyWorld world(memory);
  world.PlaceVehicle(1548.0f, 1790.0f, -1.5707964f);
  world.Board();
  // The route state is filled in as if each stage had been reached, with targets, vehicle and both
  // done flags. That leaves the missing switches as the reason for the drivers to stay idle.
  TestRouteState& route = input_TestRouteState;
  route.player = ToyWorld::kPlayer;
  route.stoodUp = 1;
  for (uint32_t& target : route.targets) target = ToyWorld::kBouncer;
  route.vehicle = ToyWorld::kVehicle;
  route.aircraftDone = 1;
  route.hqReady = 1;
  const PadState devices = DevicePad();
  // A step of 997 ms drifts against whole seconds, so the polls over 200 seconds fall at many
  // different offsets within one.
  for (uint64_t now = 0; now < 200000; now += 997) {
    check.That(SamePad(kvtest::PollDrivers(devices, now), devices), "the pad stays the devices'");
  }
  kvtest::SetTestNow(0);
  PadState pad = devices;
  // The roadblock driver takes the vehicle as an argument and is called directly, with the clock
  // set back to the 0 that is passed in.
  check.That(
      hook_RoadblockOnFootTestDrive(&pad, 0, ToyWorld::kVehicle) == 0 && SamePad(pad, devices),
      "the roadblock driver is off");
  return check.Failures();
}

TEST(HookTestDrivers, WithoutSwitchesThePadIsUnchanged) {
  const ChildResult child = kvtest::RunChild("DriversOff");
  ASSERT_EQ(child.exitCode, 0u) << child.standardOutput;
  EXPECT_EQ(child.standardError, "");
}

// ---- The data-pod and aircraft walks ----

KV_CHILD_CASE(PdaRoute) {
  kvtest::DriverChecks check;
  kvtest::GuestMemory memory;
  ToyWorld world(memory);
  world.PlacePlayer(100.0f, 100.0f);
  // The pod lies 4 units along x and 3 along z from the player, a distance of 5, which gives the
  // stick values that the parent looks for.
  world.PlaceMarker(ToyWorld::kBouncer, 1, 104.0f, 103.0f);
  world.bouncerDoor = false;
  TestRouteState& route = input_TestRouteState;
  route.player = ToyWorld::kPlayer;
  route.targets[0] = ToyWorld::kBouncer;
  const PadState devices{};
  // The player and target are known already, so the stand-up flag is what holds the walk back.
  check.That(SamePad(kvtest::PollDrivers(devices, 0), devices), "nothing before the stand-up");
  route.stoodUp = 1;
  // Zero stands for "not pressed yet". That works because the player starts 5 units away and has
  // no reason to press Y at time 0.
  uint64_t firstY = 0, lastY = 0;
  for (uint64_t now = 0; now < 6000; now += 20) {
    const PadState pad = kvtest::PollDrivers(devices, now);
    if (pad.analog[kPadY] != 0) {
      if (firstY == 0) firstY = now;
      lastY = now;
    }
    // The pad is fed back into the world with the same 20 ms as the clock step, so the driver's
    // next reading shows the result of its own steering.
    world.Step(pad, 20);
  }
  const float dx = world.PlayerX() - 104.0f, dz = world.PlayerZ() - 103.0f;
  check.That(dx * dx + dz * dz <= 1.0f, "the player walked to the data pod");
  // Both the first and the last press must lie within one 300 ms window, so a second press later
  // in the six seconds would fail too.
  check.That(firstY != 0 && lastY - firstY < 300, "Y pressed for 300 ms on arrival");
  return check.Failures();
}

KV_CHILD_CASE(AircraftRoute) {
  kvtest::DriverChecks check;
  kvtest::GuestMemory memory;
  kvfixture::RecordingDevice device;
  ToyWorld world(memory);
  world.PlacePlayer(100.0f, 100.0f);
  world.PlaceVehicle(130.0f, 100.0f, 0.0f);
  TestRouteState& route = input_TestRouteState;
  route.player = ToyWorld::kPlayer;
  // The points follow the order of the target indexes: data pod, grenades, m4, cargo door and
  // Humvee. The last lies 2 units from the parked vehicle.
  const float targets[5][2] = {{103, 104}, {110, 104}, {110, 96}, {120, 100}, {128, 100}};
  for (uint32_t i = 0; i < 5; ++i) {
    // Each target gets an address of its own, 0x1000 apart and starting at the bouncer's, so the
    // driver can tell the markers apart.
    route.targets[i] = ToyWorld::kBouncer + 0x1000 * i;
    world.PlaceMarker(route.targets[i], i + 1, targets[i][0], targets[i][1]);
  }
  const PadState devices{};
  // All targets are in place for these five seconds; only the stand-up flag is missing, and the
  // pad must stay as it was.
  for (uint64_t now = 0; now < 5000; now += 50) {
    check.That(SamePad(kvtest::PollDrivers(devices, now), devices), "nothing before the stand-up");
  }
  route.stoodUp = 1;
  world.bouncerDoor = false;
  // The clock goes on from where the idle polls ended, so the driver does not see time run
  // backwards.
  uint64_t now = 5000;
  for (; now < 200000 && route.aircraftDone == 0; now += 20) {
    const PadState pad = kvtest::PollDrivers(devices, now);
    // The Humvee's hotspot takes the player in when Y is pressed beside it.
    const float dx = world.PlayerX() - targets[4][0], dz = world.PlayerZ() - targets[4][1];
    // The case itself does the boarding when Y is down within 1 unit of the last target, and that
    // poll boards instead of moving the player.
    if (pad.analog[kPadY] != 0 && dx * dx + dz * dz <= 1.0f) {
      world.Board();
    } else {
      world.Step(pad, 20);
    }
  }
  check.That(route.aircraftDone == 1 && route.vehicle == ToyWorld::kVehicle,
             "the route ends in the vehicle");
  // The 1234 is the delay that the parent sets in the environment, counted from the time the route
  // was finished.
  check.That(route.postAircraftCaptureMs == route.aircraftDoneMs + 1234,
             "the post-aircraft capture is scheduled");
  const auto captures = device.CallsNamed("d3d8_CaptureDraw");
  // Three capture paths are set, but the loop stops as soon as the route is done, so the
  // post-aircraft picture is scheduled and not yet taken.
  check.That(captures.size() == 2, "the cloud-gate and route captures");
  return check.Failures();
}

TEST(HookTestDrivers, WalksToTheDataPodAndThroughTheAircraftScene) {
  const ChildResult pdaChild = kvtest::RunChild("PdaRoute", {{"KESTRION_TEST_AUTO_PDA_ROUTE", ""}});
  ASSERT_EQ(pdaChild.exitCode, 0u) << pdaChild.standardOutput;
  const std::vector<std::string> pdaLines = kvtest::Lines(pdaChild.standardError);
  ASSERT_EQ(pdaLines.size(), 2u) << pdaChild.standardError;
  // A search with rfind at position 0 tests whether the line starts with this text. The offset
  // (4,3) over distance 5 gives 0.8 and 0.6, and with the camera facing (0,1) the sideways part
  // comes out negative, so the stick is (-0.8,0.6).
  EXPECT_EQ(pdaLines[0].rfind("[PDA-ROUTE] camera-relative walk player=(100,100) pda=(104,103) "
                              "distance=5 forward=(0,1) stick=(-0.8,0.6)",
                              0),
            0u)
      << pdaLines[0];
  EXPECT_EQ(pdaLines[1].rfind("[PDA-ROUTE] pickup Y", 0), 0u);

  const ChildResult child =
      kvtest::RunChild("AircraftRoute", {{"KESTRION_TEST_AUTO_AIRCRAFT_PICKUP_ROUTE", ""},
                                         {"KESTRION_CAPTURE_CLOUD_FLIGHT_GATE_PATH", "cloud.bmp"},
                                         {"KESTRION_CAPTURE_AIRCRAFT_ROUTE_PATH", "route.bmp"},
                                         {"KESTRION_CAPTURE_POST_AIRCRAFT_PATH", "post.bmp"},
                                         {"KESTRION_CAPTURE_POST_AIRCRAFT_DELAY_MS", "1234"}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardOutput;
  const std::string err = kvtest::PlainText(child.standardError);
  // Each target must have its own pickup line. These searches start from the beginning, so they do
  // not check the order.
  for (const char* target : {"pda", "grenades", "m4", "opencargodoor", "usehumvee"}) {
    EXPECT_NE(err.find(std::string("target=") + target + " pickup Y"), std::string::npos)
        << target << "\n"
        << err;
  }
  EXPECT_NE(err.find("[AIRCRAFT-ROUTE] pickup, door, and Humvee interactions completed stage=5 "
                     "vehicle=01100000\n"),
            std::string::npos)
      << err;
}

// ---- The gate road in the toy world ----

struct GateRun {
  // Kept between calls of Drive, so a case with several phases runs on one clock that only moves
  // forward.
  uint64_t now = 0;
  PadState last{};
};

// Sets the world up at the start of the road, the aircraft route done at 0.
void StartGateRoad(ToyWorld& world) {
  // The start lies about 15 units in z from the first waypoint, 1795 against 1779.954, on the same
  // x.
  world.PlaceVehicle(1548.554f, 1795.0f, -1.5707964f);
  world.Board();
  TestRouteState& route = input_TestRouteState;
  route.vehicle = ToyWorld::kVehicle;
  route.aircraftDone = 1;
  // The driver's start delay counts from this time, so a delay of 1000 ends when the test clock
  // shows 1000.
  route.aircraftDoneMs = 0;
}

// Polls every 33 ms until `until` says stop or the time runs out.
template <typename Until>
void Drive(ToyWorld& world, GateRun* run, uint64_t limitMs, Until until) {
  // The stop condition is tested before each poll, so once it holds the driver has not yet seen
  // the last step's position. The limit is a point on the test clock, not a length of time;
  // callers that want a length add it to run.now.
  for (; run->now < limitMs && !until(); run->now += 33) {
    run->last = kvtest::PollDrivers(PadState{}, run->now);
    world.Step(run->last, 33);
  }
}

// Measures on the ground plane only; height plays no part.
float DistanceTo(const ToyWorld& world, RoutePoint point) {
  const float dx = world.VehicleX() - point.x, dz = world.VehicleZ() - point.z;
  return std::sqrt(dx * dx + dz * dz);
}

KV_CHILD_CASE(GateRoadWhole) {
  kvtest::DriverChecks check;
  kvtest::GuestMemory memory;
  ToyWorld world(memory);
  StartGateRoad(world);
  GateRun run;
  // The delay after the aircraft route: the driver owns the pad and leaves it alone.
  for (; run.now < 1000; run.now += 100) {
    PadState pad = DevicePad();
    // A return of 1 with an untouched pad means that the driver has claimed the time and is
    // waiting. The world is not stepped during the delay, so the vehicle is still at the start
    // afterwards.
    check.That(hook_GateRouteTestDrive(&pad, run.now) == 1 && SamePad(pad, DevicePad()),
               "the driver owns the delay and leaves the pad");
  }
  const TestRouteState& route = input_TestRouteState;
  // The hand-off flag ends the drive; without it the run stops at 900 seconds and the check below
  // fails.
  Drive(world, &run, 900000, [&] { return route.hqReady != 0; });
  // Mode 0 marks a road driven to its end, as against mode 2, which the stuck test expects when
  // the last waypoint is blocked.
  check.That(route.hqReady == 1 && route.hqMode == 0, "the road ends in a hand-off with mode 0");
  check.That(route.stallWatchRequest == 1, "the start asks for the stall watchdog");
  return check.Failures();
}

TEST(HookTestDrivers, GateRoadHandsOverAfterAllSeventyStages) {
  const ChildResult child = kvtest::RunChild(
      "GateRoadWhole", {{"KESTRION_TEST_AUTO_DRIVE_GATE_ROUTE", ""},
                        {"KESTRION_TEST_AUTO_DRIVE_AFTER_AIRCRAFT_DELAY_MS", "1000"}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardOutput;
  const std::string err = kvtest::PlainText(child.standardError);
  // Stages count from 0, so 70 lines end at stage 69. An exact count also fails if a stage is
  // reported twice.
  EXPECT_EQ(kvtest::CountOf(err, "[GATE-ROUTE] reached stage="), 70u) << err;
  EXPECT_NE(err.find("[GATE-ROUTE] reached stage=69 "), std::string::npos);
  EXPECT_EQ(kvtest::CountOf(err, "[GATE-ROUTE] waiting for gate"), 4u);
  EXPECT_EQ(kvtest::CountOf(err, "ABORT"), 0u);
  // The started line must be the very first error text, so nothing may be logged during the delay
  // before it.
  EXPECT_EQ(err.rfind("[GATE-ROUTE] started vehicle=01100000 pos=(1548.554,1795) "
                      "target=(1548.554,1779.954)\n",
                      0),
            0u);
}

KV_CHILD_CASE(GateRoadStuck) {
  kvtest::DriverChecks check;
  kvtest::GuestMemory memory;
  ToyWorld world(memory);
  StartGateRoad(world);
  GateRun run;
  // Selects one branch per child run. The parent must set it, since a std::string cannot be built
  // from a null pointer.
  const std::string mode = std::getenv("KVTEST_GATE_MODE");
  const TestRouteState& route = input_TestRouteState;
  if (mode == "final") {
    // Drive to the last stage, then the way ahead is blocked.
    Drive(world, &run, 900000, [&] { return DistanceTo(world, hook_GateRoute[68]) < 3.0f; });
    world.frozen = true;
    // The limit is 60 seconds from now. The parent expects two recovery lines and then the
    // acceptance of the waypoint, which makes the three events.
    Drive(world, &run, run.now + 60000, [&] { return route.hqReady != 0; });
    check.That(route.hqReady == 1 && route.hqMode == 2, "three stuck events hand over with mode 2");
  } else if (mode == "stage39") {
    Drive(world, &run, 900000, [&] { return DistanceTo(world, hook_GateRoute[38]) < 4.0f; });
    // Drive stops before polling at the place it has just reached, so this extra poll lets the
    // driver see waypoint 38 and move on to stage 39 before the vehicle is moved by hand.
    run.last = kvtest::PollDrivers(PadState{}, run.now);
    world.frozen = true;
    // Only about 7.7 units from the waypoint at (1438,1122.39), but 1 unit east of it, and the
    // parent requires that this place is not reported as reached.
    world.PlaceVehicle(1439.0f, 1130.0f, 3.14159f);  // east of the waypoint: not yet
    kvtest::PollDrivers(PadState{}, run.now += 33);
    // This place is 438 units west and 11.61 units off in z, and it counts as reached. So the
    // stage ends by passing the waypoint's x within a band in z, not by being near. No step
    // follows, so the placed position is what the driver reads.
    world.PlaceVehicle(1000.0f, 1134.0f, 3.14159f);  // far west, within 12 in z
    kvtest::PollDrivers(PadState{}, run.now += 33);
  } else if (mode == "census") {
    // Parked by the reward point: the census lists the placed objects within 30 units, once.
    world.PlaceVehicle(1483.828f, 1173.829f, 0.0f);
    world.Board();
    world.frozen = true;
    // About 7.3 units from the vehicle, so inside the 30 that the census covers.
    world.PlaceMarker(0x1500000, 1, 1490.0f, 1170.0f);
    world.PlaceMarker(0x1500100, 2, 1520.0f, 1173.829f);  // 36 units away
    memory.WriteU32(0x1500200, 0x300000);                 // not a placed object's class
    memory.WriteU32(0x1500200 + 224, 0);
    // The stop condition is always false, so the driver is polled for the full two seconds, 61
    // times. The census must still give only its three lines.
    Drive(world, &run, 2000, [] { return false; });
  } else if (mode == "offroute") {
    // In z this is 1979.954 - 1779.954 = 200 units from the first waypoint. Being stuck this far
    // off ends in the off-route abort after five recoveries.
    world.PlaceVehicle(1548.554f, 1979.954f, -1.5707964f);
    world.frozen = true;
    Drive(world, &run, 900000, [&] { return false; });
  } else if (mode == "timeout") {
    // In z this is 60 units from the first waypoint, which is not off-route, so the stuck vehicle
    // has to run into the timeout instead.
    world.PlaceVehicle(1548.554f, 1839.954f, -1.5707964f);
    world.frozen = true;
    // The limit is 10 seconds longer than in the other branches, so the run goes on past 900
    // seconds for the timeout to show.
    Drive(world, &run, 910000, [&] { return false; });
  }
  return check.Failures();
}

TEST(HookTestDrivers, GateRoadStuckCasesAndTimeouts) {
  struct Case {
    const char* mode;
    std::vector<std::string> lines;  // in this order
    // Text that must not appear anywhere in the run; it tells apart endings that share their first
    // lines, such as off-route and timeout.
    const char* absent;
  };
  const Case cases[] = {
      {"final",
       {"[GATE-ROUTE] reached stage=68 ", "[GATE-ROUTE-RECOVERY] stage=69 ",
        "[GATE-ROUTE-RECOVERY] stage=69 ",
        "[GATE-ROUTE-RECOVERY] accepting blocked final test waypoint stage=69 "},
       "ABORT"},
      {"stage39",
       {"[GATE-ROUTE] reached stage=38 ",
        "[GATE-ROUTE] reached stage=39 vehicle=01100000 pos=(1000,1134) target=(1438,1122.39) "
        "distance=438.1538"},
       "pos=(1439,1130) target=(1438,1122.39) distance="},
      {"offroute",
       {"[GATE-ROUTE-RECOVERY] stage=0 ", "[GATE-ROUTE-RECOVERY] stage=0 ",
        "[GATE-ROUTE-RECOVERY] stage=0 ", "[GATE-ROUTE-RECOVERY] stage=0 ",
        "[GATE-ROUTE-RECOVERY] stage=0 ", "[GATE-ROUTE-ABORT] reason=off-route stage=0 "},
       "reason=timeout"},
      {"timeout",
       {"[GATE-ROUTE-RECOVERY] stage=0 ", "[GATE-ROUTE-ABORT] reason=timeout stage=0 "},
       "off-route"},
      {"census",
       {"[REWARD-VEHICLE-CENSUS] actor=01000000 vtable=002E32B8 pos=(1483.828,0,1173.829) ",
        "[REWARD-VEHICLE-CENSUS] actor=01100000 vtable=002D4000 pos=(1483.828,0,1173.829) hp=0 "
        "faction=00000000 spore=00000000 render=00000000 model=00000000\n"
        "[REWARD-VEHICLE-CENSUS] actor=01500000 vtable=002D5000 pos=(1490,0,1170) "},
       "actor=01500100"},
  };
  for (const Case& c : cases) {
    const ChildResult child = kvtest::RunChild(
        "GateRoadStuck", {{"KESTRION_TEST_AUTO_DRIVE_GATE_ROUTE", ""},
                          {"KESTRION_TEST_AUTO_DRIVE_AFTER_AIRCRAFT_DELAY_MS", "0"},
                          {"KESTRION_TRACE_VEHICLE_REWARD", ""},
                          {"KVTEST_GATE_MODE", c.mode}});
    ASSERT_EQ(child.exitCode, 0u) << c.mode << "\n" << child.standardOutput;
    const std::string err = kvtest::PlainText(child.standardError);
    size_t at = 0;
    for (const std::string& line : c.lines) {
      at = err.find(line, at);
      ASSERT_NE(at, std::string::npos) << c.mode << ": " << line << "\n" << err;
      // Moves past the start of the match, so a text listed twice must occur twice. Without it the
      // five equal off-route recoveries would all match the first one.
      ++at;
    }
    EXPECT_EQ(err.find(c.absent), std::string::npos) << c.mode;
    // The census switch is set in all the modes, so a count of 0 in the others shows that it needs
    // the vehicle near the reward point as well.
    EXPECT_EQ(kvtest::CountOf(err, "[REWARD-VEHICLE-CENSUS]"),
              std::string(c.mode) == "census" ? 3u : 0u);
  }
}

KV_CHILD_CASE(RoadblockOnFoot) {
  kvtest::DriverChecks check;
  kvtest::GuestMemory memory;
  ToyWorld world(memory);
  StartGateRoad(world);
  input_TestRouteState.playerAi = ToyWorld::kPlayerAi;
  GateRun run;
  // Stops once the player is on foot within 2.5 units of the fourth walk point, as 2.5 * 2.5 =
  // 6.25. The on-foot test keeps a vehicle passing that point from ending the drive early.
  Drive(world, &run, 400000, [&] {
    const float dx = world.PlayerX() - hook_RoadblockWalkRoute[3].x;
    const float dz = world.PlayerZ() - hook_RoadblockWalkRoute[3].z;
    return !world.InVehicle() && dx * dx + dz * dz <= 6.25f;
  });
  // Five more seconds let the driver finish the walk, run the firing probe and release control,
  // which are the last lines the parent looks for.
  Drive(world, &run, run.now + 5000, [&] { return false; });
  check.That(!world.InVehicle(), "the player left the vehicle");
  return check.Failures();
}

TEST(HookTestDrivers, RoadblockDriverBrakesExitsAndWalksRound) {
  const ChildResult child = kvtest::RunChild(
      "RoadblockOnFoot", {{"KESTRION_TEST_AUTO_DRIVE_GATE_ROUTE", ""},
                          {"KESTRION_TEST_AUTO_ROADBLOCK_ON_FOOT", ""},
                          {"KESTRION_TEST_AUTO_FIRE_AFTER_ROADBLOCK", ""},
                          {"KESTRION_TEST_AUTO_DRIVE_AFTER_AIRCRAFT_DELAY_MS", "0"}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardOutput;
  const std::string err = kvtest::PlainText(child.standardError);
  const char* const order[] = {
      "[ROADBLOCK-ON-FOOT] reached authored obstruction vehicle=01100000 ",
      "[ROADBLOCK-ON-FOOT] vehicle stopped at (",
      "[ROADBLOCK-ON-FOOT] exit-wait human=01000000 seat=01300000 rider-state=1 ",
      "[ROADBLOCK-ON-FOOT] control check human=01000000 ",
      "[ROADBLOCK-ON-FOOT] reached walk-stage=0 ",
      "[ROADBLOCK-ON-FOOT] reached walk-stage=1 ",
      "[ROADBLOCK-ON-FOOT] reached walk-stage=2 ",
      "[ROADBLOCK-ON-FOOT] reached walk-stage=3 ",
      "[ROADBLOCK-ON-FOOT] authored roadblock bypass complete human=01000000 ",
      "[ROADBLOCK-ON-FOOT] firing probe started human=01000000 ",
      "[ROADBLOCK-ON-FOOT] firing probe complete; releasing control to vehicle route\n"};
  size_t at = 0;
  // Each search starts at the previous match, so the lines must come in this order, though others
  // may stand between them. The texts all differ, so there is no need to step past a match.
  for (const char* line : order) {
    at = err.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << err;
  }
  // The walk must succeed on its planned points; reaching the end by way of an alternate waypoint
  // counts as a failure.
  EXPECT_EQ(kvtest::CountOf(err, "selecting alternate waypoint"), 0u);
}

}  // namespace
