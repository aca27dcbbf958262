// The test automation drivers the pad routine calls on every poll: the scripted gamepad file, the
// data-pod and aircraft walks, the gate road with its roadblock detour on foot. Each is off unless
// its switch is present; off, it returns at once and leaves the pad as the devices gave it.
#include <cmath>
#include <cstdio>

#include "runtime/apu/apu.h"
#include "runtime/d3d/d3d.h"
#include "runtime/hooks/test_drive.h"

namespace {

// ---- The scripted gamepad file ----

struct GamepadFileState {
  int32_t path = -1;  // -1 unread, 0 off, 1 on
  // Kept from the first poll on; later changes to the switch are not picked up.
  const char* file = nullptr;
  bool readOnce = false;
  uint64_t lastReadMs = 0;
  // Starts at 0 and a command must exceed it, so a line with sequence 0 is not played.
  uint32_t lastSequence = 0;
  bool haveCommand = false;
  TestGamepadCommand command{};
  uint64_t releaseMs = 0;
  bool oneShot = false;
  // Zero means that no capture is pending.
  uint64_t captureMs = 0;
  uint32_t captureSequence = 0;
  uint32_t drivenPolls = 0;
};
GamepadFileState gamepad;

// A line holds exactly ten fields within their ranges.
bool ParseGamepadLine(const char* line, TestGamepadCommand* out) {
  TestGamepadCommand c{};
  char extra = 0;
  // The last conversion catches an eleventh field. The space before it skips the newline, so a
  // normal line stops at ten conversions and trailing text gives eleven. The two button masks are
  // read as hexadecimal: in "5 1 200 10 81 0 0 0 0 0" digital is 0x10 and analog is 0x81.
  const int fields = std::sscanf(line, "%u %u %u %x %x %d %d %d %d %u %c", &c.sequence, &c.manual,
                                 &c.holdMs, &c.digital, &c.analog, &c.sticks[0], &c.sticks[1],
                                 &c.sticks[2], &c.sticks[3], &c.capture, &extra);
  if (fields != 10) return false;
  // A minus sign passes the unsigned conversion by wrapping, so "-1" arrives as 4294967295 and is
  // refused by these upper limits.
  if (c.sequence > 0x7FFFFFFF || c.manual > 1 || c.holdMs > 2000 || c.digital > 0xFF ||
      c.analog > 0xFF || c.capture > 1) {
    return false;
  }
  // Keeps the later casts to 16-bit thumb values exact.
  for (int32_t stick : c.sticks) {
    if (stick < -32768 || stick > 32767) return false;
  }
  *out = c;
  return true;
}

}  // namespace

bool hook_ReadGamepadFile(const char* path, uint32_t lastSequence, TestGamepadCommand* out) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  char piece[192];
  bool found = false;
  // A line longer than the buffer comes back in several pieces, and each piece is parsed as a line
  // of its own and counts towards the limit.
  for (int lines = 0; lines < 128 && std::fgets(piece, sizeof piece, file) != nullptr; ++lines) {
    TestGamepadCommand command;
    if (ParseGamepadLine(piece, &command) && command.sequence > lastSequence) {
      *out = command;
      found = true;
      break;
    }
  }
  std::fclose(file);
  return found;
}

namespace {

// ---- Walks to the data pod and through the aircraft scene ----

constexpr uint32_t kPlayerExtent = kActorExtent;  // 0x10000..0x3FFFF14

struct PdaRouteState {
  bool done, walkPrinted, pickupPrinted;
  // Valid once arrived is set.
  uint64_t arrivalMs;
  bool arrived;
};
PdaRouteState pda;

// Indexed by the aircraft stage, in the same order as the route's targets; used for the report
// lines.
constexpr const char* kAircraftTargetNames[5] = {"pda", "grenades", "m4", "opencargodoor",
                                                 "usehumvee"};

struct AircraftRouteState {
  // 0 to 4 pick the target being walked to, and 5 means the vehicle was found and the route is
  // finished.
  uint32_t stage;
  bool aborted;
  bool arrived;
  uint64_t arrivalMs;
  // Set after a stage's button presses are over; until nextStageMs the driver then waits before
  // moving on.
  bool nextSet;
  uint64_t nextStageMs;
  bool walkPrinted, pickupPrinted;
  bool firingPrinted;
  bool humveeCaptureArmed;
};
AircraftRouteState aircraft;

// ---- The gate road ----

struct GateRouteState {
  // Index into hook_GateRoute. It must stay below 70, because the driver reads the table without a
  // check of its own.
  uint32_t stage;
  bool done;
  bool started;
  uint64_t startMs;
  HookThrottle invalidLine, waitLine, driveLine;
  // Zero when the vehicle is not being held at the gate.
  uint64_t gateWaitMs;
  // The stage the progress reference belongs to; -1 forces a new reference on the next poll.
  int32_t lastStage = -1;
  // The distance to the waypoint at the last real progress, with the place and time it was
  // measured. The stuck test compares against these.
  float referenceDistance;
  RoutePoint referencePosition;
  uint64_t referenceMs;
  // Cleared when a blocked waypoint is skipped, not when one is reached, so it adds up over the
  // stages in between.
  uint32_t stuckCount;
  bool stuckCaptured;
  // A nonzero forwardEndMs marks a recovery in progress: reverse until the first time, then
  // forward until the second.
  uint64_t reverseEndMs, forwardEndMs;
  bool rewardCensusDone;
};
GateRouteState gate;

struct RoadblockState {
  // 0 waiting for the vehicle to come near, 1 braking, 2 getting out, 3 walking and what follows
  // it.
  uint32_t state;
  uint64_t stateMs;
  RoutePoint remembered;
  uint64_t lastCompareMs, lastMoveMs;
  HookThrottle brakingLine, exitLine, waitLine, walkLine;
  bool referenceSet;
  RoutePoint reference;
  uint64_t referenceMs;
  // Index into the four walking points; 4 means the walk is over.
  uint32_t walkStage;
  bool controlChecked;
  bool bypassDone;
  uint64_t completionMs;
  bool firingPrinted, firingDonePrinted;
};
RoadblockState roadblock;

// Passes control to the headquarters stage through the shared route state. Setting gate.done in
// the same step makes the gate driver return 0 from the next poll on, so the two do not both
// steer.
void HandOff(uint32_t mode, uint64_t now) {
  TestRouteState& route = input_TestRouteState;
  route.hqMode = mode;
  route.hqReady = 1;
  route.hqStartMs = now;
  gate.done = true;
}

void RewardCensus(uint32_t vehicle) {
  constexpr RoutePoint kRewardPoint{1483.828f, 1173.829f};
  if (gate.rewardCensusDone || !hook_Present("KESTRION_TRACE_VEHICLE_REWARD")) return;
  // Squared distance: the vehicle must be within 35 units of the point. The actors listed below
  // must be within 30.
  if (hook_Distance2(hook_ActorXz(vehicle), kRewardPoint) > 1225.0f) return;
  // Set before the scan, since walking all of guest memory is too slow to repeat on each poll.
  gate.rewardCensusDone = true;
  const uint8_t* base = guest_HostAddress(0);
  // The upper bound leaves room for the 236 bytes through z below 0x4000000.
  for (uint32_t actor = 0x10000; actor <= 0x3FFFF14; actor += 16) {
    uint32_t classWord;
    std::memcpy(&classWord, base + actor, 4);
    if (classWord < 0x2D0000 || classWord > 0x2F0000) continue;
    // Memory that happens to hold a fitting class word may not be an object, so positions that are
    // not finite are dropped before any distance is taken.
    if (!hook_FiniteGuestF32(actor + kActorX) || !hook_FiniteGuestF32(actor + kActorY) ||
        !hook_FiniteGuestF32(actor + kActorZ)) {
      continue;
    }
    if (hook_Distance2(hook_ActorXz(actor), {1483.828f, 1173.829f}) > 900.0f) continue;
    const uint32_t hpBits = hook_ReadGuestWord(actor + 152);
    float hp;
    std::memcpy(&hp, &hpBits, 4);
    hook_Report(
        "[REWARD-VEHICLE-CENSUS] actor=%08X vtable=%08X pos=(%.7g,%.7g,%.7g) hp=%.7g "
        "faction=%08X spore=%08X render=%08X model=%08X\n",
        actor, classWord, static_cast<double>(hook_ReadGuestFloat(actor + kActorX)),
        static_cast<double>(hook_ReadGuestFloat(actor + kActorY)),
        static_cast<double>(hook_ReadGuestFloat(actor + kActorZ)), static_cast<double>(hp),
        hook_ReadGuestWord(actor + 244), hook_ReadGuestWord(actor + 56),
        hook_ReadGuestWord(actor + 60), hook_ReadGuestWord(actor + 88));
  }
}

// How close counts as reached. Stages without a case of their own, such as 20 or 50, use the wide
// radius of 15; stage 14 and stages 61 to 69 need 4.
float ArrivalRadius(uint32_t stage) {
  if ((stage >= 1 && stage <= 3) || stage == 40) return 7.0f;
  if (stage == 14 || (stage >= 61 && stage <= 69)) return 4.0f;
  if (stage == 0 || (stage >= 35 && stage <= 39) || stage == 41) return 5.0f;
  return 15.0f;
}

// A NaN fails both comparisons and comes back unchanged, so inputs have to be checked earlier.
float Clamp(float value, float low, float high) {
  return value < low ? low : (value > high ? high : value);
}

}  // namespace

int32_t hook_TestGamepadFilePlay(PadState* pad, uint64_t now) {
  GamepadFileState& g = gamepad;
  if (g.path < 0) {
    g.file = hook_NonEmptySwitch("KESTRION_TEST_GAMEPAD_FILE");
    g.path = g.file != nullptr ? 1 : 0;
  }
  if (g.path == 0) return 0;
  // Polls come far more often than the file changes, so it is opened at most once per 100 ms. A
  // newer command replaces the running one at once, even if its hold time is not over.
  if (!g.readOnce || now - g.lastReadMs >= 100) {
    g.readOnce = true;
    g.lastReadMs = now;
    TestGamepadCommand c;
    if (hook_ReadGamepadFile(g.file, g.lastSequence, &c)) {
      g.lastSequence = c.sequence;
      g.command = c;
      g.haveCommand = true;
      g.releaseMs = now + c.holdMs;
      // With a hold time of 0 the release time is already reached, so this flag gives the command
      // exactly one poll of input.
      g.oneShot = c.manual == 1 && c.holdMs == 0;
      // The capture waits 200 ms past the release. A command read at 1000 with a hold of 500
      // releases at 1500 and captures at 1700. A newer command without a capture cancels a pending
      // one.
      g.captureMs = c.manual == 1 && c.capture == 1 ? now + c.holdMs + 200 : 0;
      g.captureSequence = c.sequence;
      hook_Report(
          "[TEST-GAMEPAD] seq=%u manual=%u hold_ms=%u digital=%02X analog=%02X "
          "sticks=%d,%d,%d,%d\n",
          c.sequence, c.manual, c.holdMs, c.digital, c.analog, c.sticks[0], c.sticks[1],
          c.sticks[2], c.sticks[3]);
    }
  }
  // A command with manual 0 gives the pad back to the devices.
  if (!g.haveCommand || g.command.manual == 0) return 0;
  // Device input is wiped first so that it can't mix with the script. After the release the pad
  // therefore stays neutral, and remains so until another command arrives.
  pad->buttons = 0;
  std::memset(pad->analog, 0, sizeof pad->analog);
  pad->thumbLX = pad->thumbLY = pad->thumbRX = pad->thumbRY = 0;
  // The packet number has to change on each driven poll, so it comes from a counter of its own.
  pad->packet = ++g.drivenPolls;
  if (g.oneShot || now < g.releaseMs) {
    pad->buttons = static_cast<uint16_t>(g.command.digital);
    // Each mask bit is a full press of the analog button with that index: 0x81 presses slots 0 and
    // 7.
    for (uint32_t bit = 0; bit < 8; ++bit) {
      if ((g.command.analog >> bit) & 1u) pad->analog[bit] = 255;
    }
    pad->thumbLX = static_cast<int16_t>(g.command.sticks[0]);
    pad->thumbLY = static_cast<int16_t>(g.command.sticks[1]);
    pad->thumbRX = static_cast<int16_t>(g.command.sticks[2]);
    pad->thumbRY = static_cast<int16_t>(g.command.sticks[3]);
    g.oneShot = false;
  }
  if (g.captureMs != 0 && now >= g.captureMs) {
    if (const char* prefix = hook_NonEmptySwitch("KESTRION_CAPTURE_TEST_GAMEPAD_PREFIX")) {
      char path[1024];
      const int n = std::snprintf(path, sizeof path, "%s-%06u.bmp", prefix, g.captureSequence);
      // A result of 1024 or more means the path was cut short, so no capture is queued under a
      // wrong name.
      if (n >= 1 && n <= 1023) d3d8_QueueNonPresentingCapture(path);
    }
    // Cleared even when no path was usable, so a command gets one attempt.
    g.captureMs = 0;
  }
  return 1;
}

void hook_PdaRouteTestDrive(PadState* pad, uint64_t now) {
  const TestRouteState& route = input_TestRouteState;
  // Nothing happens until the route state says the player has stood up, since the player and
  // target addresses are read from it.
  if (!hook_Present("KESTRION_TEST_AUTO_PDA_ROUTE") || pda.done || route.stoodUp == 0) return;
  const uint32_t player = route.player;
  const uint32_t target = route.targets[0];
  if (!guest_IsPointerRange(player, kPlayerExtent) ||
      !guest_IsPointerRange(target, kPlayerExtent)) {
    return;
  }
  const RoutePoint p = hook_ActorXz(player);
  const RoutePoint t = hook_ActorXz(target);
  const float d2 = hook_Distance2(p, t);
  // Squared, so the pickup distance is one unit.
  if (d2 > 1.0f) {
    float sx = 0.0f, sy = 0.0f;
    if (!hook_CameraWalkStick(p, t, &sx, &sy)) return;
    hook_PadStick(pad, sx, sy);
    // Reached only after the stick was computed, which proves that the camera exists and that the
    // length divided by below is not zero.
    if (!pda.walkPrinted) {
      pda.walkPrinted = true;
      const uint32_t camera = hook_CameraObject();
      const float fx = p.x - hook_ReadGuestFloat(camera + kCameraX);
      const float fz = p.z - hook_ReadGuestFloat(camera + kCameraZ);
      const float length = std::sqrt(fx * fx + fz * fz);
      hook_Report(
          "[PDA-ROUTE] camera-relative walk player=(%.7g,%.7g) pda=(%.7g,%.7g) "
          "distance=%.7g forward=(%.7g,%.7g) stick=(%.7g,%.7g)\n",
          static_cast<double>(p.x), static_cast<double>(p.z), static_cast<double>(t.x),
          static_cast<double>(t.z), static_cast<double>(std::sqrt(d2)),
          static_cast<double>(fx / length), static_cast<double>(fz / length),
          static_cast<double>(sx), static_cast<double>(sy));
    }
    return;
  }
  pad->thumbLX = pad->thumbLY = 0;
  // The clock starts at the first arrival and is not restarted. If the player drifts out of range
  // the walk resumes, but the time keeps counting.
  if (!pda.arrived) {
    pda.arrived = true;
    pda.arrivalMs = now;
  }
  const uint64_t e = now - pda.arrivalMs;
  // Y is down for the first 300 ms and then up until 600 ms, so the game sees a complete press and
  // release before the driver stops.
  if (e < 300) {
    hook_PadPress(pad, kPadY);
    if (!pda.pickupPrinted) {
      pda.pickupPrinted = true;
      hook_Report("[PDA-ROUTE] pickup Y player=(%.7g,%.7g) pda=(%.7g,%.7g) distance=%.7g\n",
                  static_cast<double>(p.x), static_cast<double>(p.z), static_cast<double>(t.x),
                  static_cast<double>(t.z), static_cast<double>(std::sqrt(d2)));
    }
  }
  if (e >= 600) pda.done = true;
}

void hook_AircraftRouteTestDrive(PadState* pad, uint64_t now) {
  TestRouteState& route = input_TestRouteState;
  AircraftRouteState& a = aircraft;
  if (!hook_Present("KESTRION_TEST_AUTO_AIRCRAFT_PICKUP_ROUTE") || route.stoodUp == 0 ||
      a.stage > 4 || a.aborted) {
    return;
  }
  // Remembered because the stage may advance further down; the tighter arrival radius of stage 4
  // then applies from the following poll.
  const uint32_t stageAtStart = a.stage;
  // Looked for before anything else: once the player has a vehicle the goal is met, whether the
  // driver was still walking or already pressing Y.
  if (a.stage == 4) {
    const uint32_t vehicle = hook_PlayerVehicleFind();
    if (guest_IsPointerRange(vehicle, 0x1100)) {
      route.vehicle = vehicle;
      a.stage = 5;
      hook_AircraftRouteCapture(now, 5);
      return;
    }
  }
  const uint32_t player = route.player;
  if (!guest_IsPointerRange(player, kPlayerExtent)) return;
  if (a.nextSet) {
    if (now < a.nextStageMs) {
      // Fires during the last 3000 ms of the 4500 ms pause, so from 1500 ms after the pause began
      // until the next stage.
      if (a.stage == 2 && hook_Present("KESTRION_TEST_AUTO_FIRE_AFTER_AIRCRAFT_RIFLE") &&
          a.nextStageMs - now <= 3000) {
        hook_PadPress(pad, kPadRightTrigger);
        if (!a.firingPrinted) {
          a.firingPrinted = true;
          hook_Report("[AIRCRAFT-ROUTE] post-rifle firing probe started\n");
        }
      }
      return;
    }
    ++a.stage;
    if (hook_Present("KESTRION_TRACE_APU_ROUTE_STAGES")) {
      hook_Report("[AIRCRAFT-ROUTE] APU snapshot after stage %u\n", a.stage);
      apu_DumpStreams();
    }
    // The per-stage flags must be cleared together. A leftover arrived would start the button
    // presses at the new target without walking there.
    a.arrived = false;
    a.nextSet = false;
    a.walkPrinted = a.pickupPrinted = false;
    if (a.stage > 4) {
      hook_AircraftRouteCapture(now, a.stage);
      return;
    }
  }
  const uint32_t target = route.targets[a.stage];
  if (!guest_IsPointerRange(target, kPlayerExtent)) return;
  if (a.arrived) {
    const uint64_t e = now - a.arrivalMs;
    // The three pickups get one press of Y, and 4500 ms pass before the next walk.
    if (a.stage <= 2) {
      if (e < 300) hook_PadPress(pad, kPadY);
      if (e >= 600) {
        a.nextSet = true;
        a.nextStageMs = now + 4500;
      }
    } else if (a.stage == 3) {
      // Repeats a 300 ms press every 1500 ms: 3100 ms after arrival the remainder is 100, so Y is
      // down, and at 3400 ms it is up. This runs for 12 seconds, or eight rounds.
      if (e % 1500 < 300) hook_PadPress(pad, kPadY);
      if (e >= 12000) {
        a.nextSet = true;
        a.nextStageMs = now + 8000;
      }
    } else {
      // Armed once, at the first poll after arrival, so that the capture covers the change into
      // the vehicle.
      if (!a.humveeCaptureArmed) {
        a.humveeCaptureArmed = true;
        if (const char* prefix = hook_NonEmptySwitch("KESTRION_CAPTURE_HUMVEE_TRANSITION_PREFIX")) {
          d3d8_ArmTimedCapture(prefix, 100, 256);
        }
      }
      if (e % 1500 < 300) hook_PadPress(pad, kPadY);
      // Stage 4 has no pause of its own; it ends when a vehicle is found or with this limit of 90
      // seconds. An abort leaves aircraftDone unset, and the gate route does not start.
      if (e >= 90000) {
        hook_Report(
            "[AIRCRAFT-ROUTE-ABORT] stage=4 reason=Humvee handoff-timeout player=%08X "
            "hotspot=%08X vehicle=%08X\n",
            player, target, hook_PlayerVehicleFind());
        hook_CaptureToSwitch("KESTRION_CAPTURE_AIRCRAFT_ROUTE_ABORT_PATH");
        a.aborted = true;
      }
    }
    return;
  }
  const RoutePoint p = hook_ActorXz(player);
  const RoutePoint t = hook_ActorXz(target);
  const float d2 = hook_Distance2(p, t);
  // Squared distances: 0.9 units for the vehicle, 1 unit for the other targets.
  if (d2 <= (stageAtStart == 4 ? 0.81f : 1.0f)) {
    pad->thumbLX = pad->thumbLY = 0;
    a.arrived = true;
    a.arrivalMs = now;
    // The press starts in the arrival poll itself and is carried on by the branch above.
    hook_PadPress(pad, kPadY);
    if (!a.pickupPrinted) {
      a.pickupPrinted = true;
      hook_Report(
          "[AIRCRAFT-ROUTE] stage=%u target=%s pickup Y player=(%.7g,%.7g) "
          "distance=%.7g\n",
          a.stage, kAircraftTargetNames[a.stage], static_cast<double>(p.x),
          static_cast<double>(p.z), static_cast<double>(std::sqrt(d2)));
      if (a.stage == 3) hook_CaptureToSwitch("KESTRION_CAPTURE_CLOUD_FLIGHT_GATE_PATH");
    }
    return;
  }
  float sx = 0.0f, sy = 0.0f;
  if (!hook_CameraWalkStick(p, t, &sx, &sy)) return;
  hook_PadStick(pad, sx, sy);
  if (!a.walkPrinted) {
    a.walkPrinted = true;
    const uint32_t camera = hook_CameraObject();
    const float cx = hook_ReadGuestFloat(camera + kCameraX), cz = hook_ReadGuestFloat(camera + kCameraZ);
    const float distance = std::sqrt(d2);
    const float fx = p.x - cx, fz = p.z - cz;
    const float length = std::sqrt(fx * fx + fz * fz);
    hook_Report(
        "[AIRCRAFT-ROUTE] stage=%u target=%s walk player=(%.7g,%.7g) target=(%.7g,%.7g) "
        "distance=%.7g camera=(%.7g,%.7g) forward=(%.7g,%.7g) desired=(%.7g,%.7g) "
        "stick=(%.7g,%.7g)\n",
        a.stage, kAircraftTargetNames[a.stage], static_cast<double>(p.x), static_cast<double>(p.z),
        static_cast<double>(t.x), static_cast<double>(t.z), static_cast<double>(distance),
        static_cast<double>(cx), static_cast<double>(cz), static_cast<double>(fx / length),
        static_cast<double>(fz / length), static_cast<double>((t.x - p.x) / distance),
        static_cast<double>((t.z - p.z) / distance), static_cast<double>(sx),
        static_cast<double>(sy));
  }
}

void hook_AircraftRouteCapture(uint64_t now, uint32_t stage) {
  TestRouteState& route = input_TestRouteState;
  hook_Report(
      "[AIRCRAFT-ROUTE] pickup, door, and Humvee interactions completed stage=%u "
      "vehicle=%08X\n",
      stage, route.vehicle);
  // This flag and its time release the gate route, which counts its starting delay from here.
  route.aircraftDone = 1;
  route.aircraftDoneMs = now;
  if (hook_Present("KESTRION_CAPTURE_POST_AIRCRAFT_DRAW_PREFIX")) hook_Gpu().resetGameplayCapture();
  if (hook_Present("KESTRION_TRACE_HAVOK_STACK_WATCH")) {
    host_ArmHavokStackWatch(guest_ReadU32(0x4409AC));
  }
  hook_CaptureToSwitch("KESTRION_CAPTURE_AIRCRAFT_ROUTE_PATH");
  if (hook_Present("KESTRION_CAPTURE_POST_AIRCRAFT_PATH")) {
    route.postAircraftCaptureMs =
        now + hook_SwitchNumber("KESTRION_CAPTURE_POST_AIRCRAFT_DELAY_MS", 45000);
  }
}

// Returns 0 when the route is off, finished or not yet due to begin, and 1 when this poll belongs
// to it, including polls that leave the pad as it is. The checks run in order from whether a
// vehicle exists to how to steer it, and each early return skips the driving below.
int32_t hook_GateRouteTestDrive(PadState* pad, uint64_t now) {
  TestRouteState& route = input_TestRouteState;
  GateRouteState& g = gate;
  if (!hook_Present("KESTRION_TEST_AUTO_DRIVE_GATE_ROUTE") || g.done || route.aircraftDone == 0) {
    return 0;
  }
  const uint64_t delay =
      hook_SwitchNumber("KESTRION_TEST_AUTO_DRIVE_AFTER_AIRCRAFT_DELAY_MS", 50000);
  if (now - route.aircraftDoneMs < delay) return 1;
  const uint32_t vehicle = route.vehicle;
  if (!guest_IsPointerRange(vehicle, kVehicleExtent)) {
    // The subtraction can't wrap, because the delay has passed by now. A is tapped for 300 ms in
    // every 1500 ms while there is no usable vehicle.
    const bool press = (now - route.aircraftDoneMs - delay) % 1500 < 300;
    if (press) hook_PadPress(pad, kPadA);
    if (hook_ThrottleDue(&g.invalidLine, now, 1000)) {
      hook_Report("[GATE-ROUTE-INVALID] stage=%u reason=actor actor=%08X tutorial-A=%u\n", g.stage,
                  vehicle, press ? 1u : 0u);
    }
    return 1;
  }
  // A NaN position would make every distance test false: no waypoint would be reached and no
  // progress seen.
  if (!hook_ActorXzFinite(vehicle)) {
    if (hook_ThrottleDue(&g.invalidLine, now, 1000)) {
      hook_Report(
          "[GATE-ROUTE-INVALID] stage=%u reason=position actor=%08X vtable=%08X "
          "pos_bits=%08X/%08X\n",
          g.stage, vehicle, guest_ReadU32(vehicle), guest_ReadU32(vehicle + kActorX),
          guest_ReadU32(vehicle + kActorZ));
    }
    return 1;
  }
  const RoutePoint p = hook_ActorXz(vehicle);
  if (!g.started) {
    g.started = true;
    g.startMs = now;
    // Requested once, with the first valid position, so the wait before the start is not counted
    // as a stall.
    route.stallWatchRequest = 1;
    hook_Report("[GATE-ROUTE] started vehicle=%08X pos=(%.7g,%.7g) target=(%.7g,%.7g)\n", vehicle,
                static_cast<double>(p.x), static_cast<double>(p.z),
                static_cast<double>(hook_GateRoute[0].x), static_cast<double>(hook_GateRoute[0].z));
  }
  // Fifteen minutes for the whole route, including time spent on foot. This ends the route without
  // a handoff.
  if (now - g.startMs >= 900000) {
    hook_Report(
        "[GATE-ROUTE-ABORT] reason=timeout stage=%u vehicle=%08X pos=(%.7g,%.7g) "
        "elapsed=%llu\n",
        g.stage, vehicle, static_cast<double>(p.x), static_cast<double>(p.z),
        static_cast<unsigned long long>(now - g.startMs));
    g.done = true;
    hook_PadPress(pad, kPadX);
    return 1;
  }
  if (hook_Present("KESTRION_TRACE_ROADBLOCK_ACTORS") &&
      hook_Distance2(p, {1595.198f, 1505.167f}) <= 2025.0f) {
    hook_RoadblockActorCensus();
  }
  RewardCensus(vehicle);
  // While the player is on foot this call owns the pad, so waypoints and the stuck test below must
  // not run.
  if (hook_RoadblockOnFootTestDrive(pad, now, vehicle) != 0) return 1;
  // X brakes the vehicle and the steering is centred until the wait is over.
  if (g.gateWaitMs != 0 && now < g.gateWaitMs) {
    hook_PadPress(pad, kPadX);
    pad->thumbLX = 0;
    if (hook_ThrottleDue(&g.waitLine, now, 1000)) {
      hook_Report("[GATE-ROUTE] waiting for gate vehicle=%08X pos=(%.7g,%.7g) remaining=%llu\n",
                  vehicle, static_cast<double>(p.x), static_cast<double>(p.z),
                  static_cast<unsigned long long>(g.gateWaitMs - now));
    }
    return 1;
  }
  g.gateWaitMs = 0;
  // Either switch ends the drive at stage 35, before its waypoint is approached, and the rest
  // continues on foot as mode 1.
  if (g.stage == 35 && (hook_Present("KESTRION_TEST_AUTO_TWO_CLUBS") ||
                        hook_Present("KESTRION_TEST_AUTO_ENTER_ALLIED_HQ"))) {
    HandOff(1, now);
    hook_Report("[GATE-ROUTE] checkpoint on-foot handoff vehicle=%08X pos=(%.7g,%.7g)\n", vehicle,
                static_cast<double>(p.x), static_cast<double>(p.z));
    return 1;
  }
  const RoutePoint t = hook_GateRoute[g.stage];
  const float distance = hook_Distance(p, t);
  // Standing exactly on the waypoint gives a zero direction instead of a division by zero.
  const float ux = distance > 0.0f ? (t.x - p.x) / distance : 0.0f;
  const float uz = distance > 0.0f ? (t.z - p.z) / distance : 0.0f;
  // A distance to the previous waypoint says nothing about this one, so the progress reference
  // starts anew with each stage.
  if (static_cast<int32_t>(g.stage) != g.lastStage) {
    g.lastStage = static_cast<int32_t>(g.stage);
    g.referenceDistance = distance;
    g.referencePosition = p;
    g.referenceMs = now;
  }
  // Stage 39 also counts once its x has been passed within 12 units in z. At (1430,1130) the
  // distance to (1438,1122.39) is about 11, outside the radius of 5, yet the point is reached;
  // otherwise the vehicle would have to turn back for it.
  const bool reached = distance < ArrivalRadius(g.stage) ||
                       (g.stage == 39 && p.x <= t.x && std::fabs(p.z - t.z) <= 12.0f);
  if (reached) {
    hook_Report(
        "[GATE-ROUTE] reached stage=%u vehicle=%08X pos=(%.7g,%.7g) target=(%.7g,%.7g) "
        "distance=%.7g\n",
        g.stage, vehicle, static_cast<double>(p.x), static_cast<double>(p.z),
        static_cast<double>(t.x), static_cast<double>(t.z), static_cast<double>(distance));
    switch (g.stage) {
      case 0:
        g.stage = 1;
        hook_CaptureToSwitch("KESTRION_CAPTURE_GATE_APPROACH_PATH");
        break;
      case 1:
        g.stage = 2;
        // Holds the vehicle for 3.5 seconds before it heads for the third waypoint.
        g.gateWaitMs = now + 3500;
        break;
      case 2:
        g.stage = 3;
        hook_CaptureToSwitch("KESTRION_CAPTURE_BEYOND_GATE_PATH");
        break;
      case 3:
        g.stage = 4;
        hook_CaptureToSwitch("KESTRION_CAPTURE_GATE_ROUTE_DONE_PATH");
        break;
      case 69:
        hook_CaptureToSwitch("KESTRION_CAPTURE_AUTHORED_NORTH_ROUTE_PATH");
        // Stage 69 is the last table entry, so the stage is not raised. The mode already in the
        // route state is passed on unchanged.
        HandOff(route.hqMode, now);
        break;
      default:
        ++g.stage;
        break;
    }
    return 1;
  }
  const uint32_t orientation[4] = {
      guest_ReadU32(vehicle + kVehicleRightX), guest_ReadU32(vehicle + kVehicleRightZ),
      guest_ReadU32(vehicle + kVehicleForwardX), guest_ReadU32(vehicle + kVehicleForwardZ)};
  // The raw bits are tested before the vectors are used, because a NaN would pass through the
  // clamp and into the cast to a thumb value.
  for (uint32_t bits : orientation) {
    if (hook_FiniteBits(bits)) continue;
    if (hook_ThrottleDue(&g.invalidLine, now, 1000)) {
      hook_Report(
          "[GATE-ROUTE-INVALID] stage=%u reason=orientation actor=%08X "
          "matrix_bits=%08X/%08X/%08X/%08X\n",
          g.stage, vehicle, orientation[0], orientation[1], orientation[2], orientation[3]);
    }
    return 1;
  }
  const float rightX = hook_ReadGuestFloat(vehicle + kVehicleRightX);
  const float rightZ = hook_ReadGuestFloat(vehicle + kVehicleRightZ);
  // The part of the target direction along the vehicle's right vector: positive to the right, near
  // zero when it lies straight ahead or behind.
  const float side = rightZ * uz + rightX * ux;
  // Steering reaches full lock before the target is square to the side: a side of 0.2 gives 0.45,
  // and anything beyond about 0.44 is clamped to 1.
  float steer = Clamp(2.25f * side, -1.0f, 1.0f);

  // Progress must exceed one unit, so jitter does not hide a blocked vehicle. From a reference of
  // 20, a distance of 19.5 changes nothing and 18.9 starts the three seconds again.
  if (distance < g.referenceDistance - 1.0f) {
    g.referenceDistance = distance;
    g.referencePosition = p;
    g.referenceMs = now;
  } else if (g.forwardEndMs == 0 && now - g.referenceMs >= 3000) {
    ++g.stuckCount;
    if (!g.stuckCaptured) {
      g.stuckCaptured = true;
      hook_CaptureToSwitch("KESTRION_CAPTURE_GATE_ROUTE_STUCK_PATH");
    }
    const uint32_t stage = g.stage;
    // The last waypoint can't be skipped, so from the third stuck count on, being within 50 units
    // is accepted as arrival and handed off as mode 2.
    if (g.stuckCount > 2 && stage == 69 && distance <= 50.0f) {
      hook_Report(
          "[GATE-ROUTE-RECOVERY] accepting blocked final test waypoint stage=%u "
          "vehicle=%08X pos=(%.7g,%.7g) distance=%.7g\n",
          stage, vehicle, static_cast<double>(p.x), static_cast<double>(p.z),
          static_cast<double>(distance));
      hook_CaptureToSwitch("KESTRION_CAPTURE_AUTHORED_NORTH_ROUTE_PATH");
      HandOff(2, now);
      return 1;
    }
    // At this stage one stuck count is enough, provided the vehicle is inside this rectangle; the
    // handoff is then mode 3.
    if (g.stuckCount >= 1 && stage == 63 && p.x >= 1340.0f && p.x <= 1405.0f && p.z >= 815.0f &&
        p.z <= 845.0f) {
      hook_Report(
          "[GATE-ROUTE-RECOVERY] accepting south-road test handoff stage=%u "
          "vehicle=%08X pos=(%.7g,%.7g)\n",
          stage, vehicle, static_cast<double>(p.x), static_cast<double>(p.z));
      HandOff(3, now);
      return 1;
    }
    // Stages 35 to 41 are not skipped and have to be driven. The last condition keeps the stage
    // inside the table.
    if (g.stuckCount > 2 && (stage < 35 || stage > 41) &&
        distance <= (stage <= 3 ? 50.0f : 35.0f) && stage + 1 < 70) {
      hook_Report(
          "[GATE-ROUTE-RECOVERY] skipping blocked test waypoint stage=%u vehicle=%08X "
          "pos=(%.7g,%.7g)\n",
          stage, vehicle, static_cast<double>(p.x), static_cast<double>(p.z));
      ++g.stage;
      g.referenceDistance = 0.0f;
      g.referencePosition = p;
      g.referenceMs = now;
      g.stuckCount = 0;
      // Makes the next poll measure its reference against the new waypoint, replacing the zero
      // distance set above.
      g.lastStage = -1;
      return 1;
    }
    // Reverses for 3.5 seconds and then drives forward for as long. The route is given up when the
    // sixth count or a later one comes more than 100 units from the waypoint.
    if (g.stuckCount < 6 || distance <= 100.0f) {
      g.reverseEndMs = now + 3500;
      g.forwardEndMs = now + 7000;
      hook_Report(
          "[GATE-ROUTE-RECOVERY] stage=%u vehicle=%08X pos=(%.7g,%.7g) "
          "target=(%.7g,%.7g)\n",
          stage, vehicle, static_cast<double>(p.x), static_cast<double>(p.z),
          static_cast<double>(t.x), static_cast<double>(t.z));
    } else {
      hook_Report(
          "[GATE-ROUTE-ABORT] reason=off-route stage=%u vehicle=%08X pos=(%.7g,%.7g) "
          "target=(%.7g,%.7g) distance=%.7g\n",
          stage, vehicle, static_cast<double>(p.x), static_cast<double>(p.z),
          static_cast<double>(t.x), static_cast<double>(t.z), static_cast<double>(distance));
      g.done = true;
      hook_PadPress(pad, kPadX);
      return 1;
    }
  }
  if (g.forwardEndMs != 0) {
    if (now < g.forwardEndMs) {
      // Reversing on the opposite lock swings the nose towards the target, and driving forward on
      // the matching lock continues the turn. For a target to the right, the lock is -1 in reverse
      // and then 1.
      const float s = side < 0.0f ? -1.0f : 1.0f;
      float lock;
      if (now < g.reverseEndMs) {
        hook_PadPress(pad, kPadX);
        lock = -s;
      } else {
        hook_PadPress(pad, kPadA);
        lock = s;
      }
      pad->thumbLX = static_cast<int16_t>(static_cast<int32_t>(lock * 32767.0f));
      return 1;
    }
    // The manoeuvre may have moved the vehicle away from the target, so progress is measured from
    // here and its duration is not taken for being stuck.
    g.referenceDistance = distance;
    g.referencePosition = p;
    g.referenceMs = now;
    g.reverseEndMs = g.forwardEndMs = 0;
  }
  // The stored forward vector is negated, so that a dot near 1 means the target is ahead.
  const float facingX = -hook_ReadGuestFloat(vehicle + kVehicleForwardX);
  const float facingZ = -hook_ReadGuestFloat(vehicle + kVehicleForwardZ);
  const float dot = facingX * ux + facingZ * uz;
  const uint32_t stage = g.stage;
  // At these stages, when the heading is within about 10 degrees of the target, steering is
  // limited to 0.3 so that full throttle does not make the vehicle weave.
  if ((stage == 38 || stage == 39 || stage >= 64) && dot >= 0.985f) {
    hook_PadPress(pad, kPadA);
    steer = Clamp(steer, -0.3f, 0.3f);
  } else if (stage <= 3) {
    hook_PadPress(pad, kPadA);
  } else if (dot < 0.15f) {
    hook_PadPress(pad, kPadX, 200);
    steer = -steer;
  } else if (std::fabs(steer) > 0.65f) {
    hook_PadPress(pad, kPadA, 180);
  } else {
    hook_PadPress(pad, kPadA);
  }
  pad->thumbLX = static_cast<int16_t>(static_cast<int32_t>(steer * 32767.0f));
  if (hook_ThrottleDue(&g.driveLine, now, 500)) {
    hook_Report(
        "[GATE-ROUTE] stage=%u vehicle=%08X pos=(%.7g,%.7g) target=(%.7g,%.7g) "
        "distance=%.7g forward=(%.7g,%.7g) dot=(%.7g,%.7g) steer=%.7g\n",
        stage, vehicle, static_cast<double>(p.x), static_cast<double>(p.z),
        static_cast<double>(t.x), static_cast<double>(t.z), static_cast<double>(distance),
        static_cast<double>(facingX), static_cast<double>(facingZ), static_cast<double>(dot),
        static_cast<double>(side), static_cast<double>(steer));
  }
  return 1;
}

// Returns 1 while it owns the pad and 0 when the vehicle route may drive, both before the
// roadblock is near and after the walk is done.
int32_t hook_RoadblockOnFootTestDrive(PadState* pad, uint64_t now, uint32_t vehicle) {
  RoadblockState& r = roadblock;
  if (!hook_Present("KESTRION_TEST_AUTO_ROADBLOCK_ON_FOOT") ||
      !guest_IsPointerRange(vehicle, kVehicleExtent) || !hook_ActorXzFinite(vehicle)) {
    return 0;
  }
  const RoutePoint v = hook_ActorXz(vehicle);
  const auto enter = [&](uint32_t state) {
    r.state = state;
    r.stateMs = now;
  };
  if (r.state == 0) {
    // Starts within 100 units of the obstruction. The same poll goes on into the braking state.
    if (hook_Distance2(v, {1595.198f, 1491.332f}) > 10000.0f) return 0;
    r.remembered = v;
    r.lastCompareMs = r.lastMoveMs = now;
    enter(1);
    hook_Report(
        "[ROADBLOCK-ON-FOOT] reached authored obstruction vehicle=%08X pos=(%.7g,%.7g); "
        "braking before exit\n",
        vehicle, static_cast<double>(v.x), static_cast<double>(v.z));
  }
  // Removes device input from here on; states that write no stick leave the player or vehicle
  // without steering.
  pad->thumbLX = pad->thumbLY = 0;
  if (r.state == 1) {
    hook_PadPress(pad, kPadX);
    if (now - r.lastCompareMs >= 100) {
      const float moved2 = hook_Distance2(r.remembered, v);
      r.remembered = v;
      r.lastCompareMs = now;
      // At most 0.1 units moved since the last comparison, at least 100 ms earlier, counts as
      // standing still. Leaving a moving vehicle is avoided this way.
      if (moved2 <= 0.01f) {
        enter(2);
        hook_Report(
            "[ROADBLOCK-ON-FOOT] vehicle stopped at (%.7g,%.7g); brake released, exit Y "
            "pulse started\n",
            static_cast<double>(v.x), static_cast<double>(v.z));
        return 1;
      }
      r.lastMoveMs = now;
    }
    // Goes on to the exit after 12 seconds even if the vehicle still creeps.
    if (now - r.stateMs >= 12000) {
      enter(2);
      hook_Report("[ROADBLOCK-ON-FOOT] vehicle stopped at (%.7g,%.7g); exit Y pulse started\n",
                  static_cast<double>(v.x), static_cast<double>(v.z));
      return 1;
    }
    if (hook_ThrottleDue(&r.brakingLine, now, 1000)) {
      hook_Report("[ROADBLOCK-ON-FOOT] braking vehicle=%08X pos=(%.7g,%.7g) stationary-ms=%llu\n",
                  vehicle, static_cast<double>(v.x), static_cast<double>(v.z),
                  static_cast<unsigned long long>(now - r.lastMoveMs));
    }
    return 1;
  }
  if (r.state == 2) {
    const uint64_t e = now - r.stateMs;
    // One 300 ms press of Y, then no input until 3 seconds have passed, which leaves time for
    // getting out.
    if (e < 300) hook_PadPress(pad, kPadY);
    if (hook_ThrottleDue(&r.exitLine, now, 500)) {
      const uint32_t human = hook_DriverPlayerHuman();
      const uint32_t seat = hook_ReadGuestWord(human + kHumanRiderSeat);
      const uint32_t riderState = hook_ReadGuestWord(seat + kSeatRiderState);
      hook_Report(
          "[ROADBLOCK-ON-FOOT] exit-wait human=%08X seat=%08X rider-state=%u "
          "vehicle-pos=(%.7g,%.7g)\n",
          human, seat, riderState, static_cast<double>(v.x), static_cast<double>(v.z));
    }
    if (e >= 3000) enter(3);
    return 1;
  }
  const uint32_t human = hook_DriverPlayerHuman();
  const uint32_t camera = hook_CameraObject();
  // The walk needs both objects, so the state is kept and tried again on the next poll.
  if (!guest_IsPointerRange(human, kActorExtent) || camera == 0) {
    if (hook_ThrottleDue(&r.waitLine, now, 1000)) {
      hook_Report("[ROADBLOCK-ON-FOOT] waiting for human/camera human=%08X red-camera=%08X\n",
                  human, guest_ReadU32(kGuestCameraPointer));
    }
    return 1;
  }
  if (!hook_ActorXzFinite(human)) return 1;
  const RoutePoint h = hook_ActorXz(human);
  // Moving more than half a unit restarts the six seconds. The last point is not skipped, so the
  // walk can end only by reaching it.
  if (!r.referenceSet || hook_Distance2(h, r.reference) > 0.25f) {
    r.referenceSet = true;
    r.reference = h;
    r.referenceMs = now;
  } else if (now - r.referenceMs >= 6000 && r.walkStage + 1 < 4) {
    hook_Report(
        "[ROADBLOCK-ON-FOOT] stuck at walk-stage=%u pos=(%.7g,%.7g); selecting "
        "alternate waypoint\n",
        r.walkStage, static_cast<double>(h.x), static_cast<double>(h.z));
    ++r.walkStage;
    r.referenceMs = now;
  }
  // Checked once, half a second after the walking state began, to record whether the player really
  // stands outside.
  if (!r.controlChecked && now - r.stateMs >= 500) {
    r.controlChecked = true;
    hook_Report(
        "[ROADBLOCK-ON-FOOT] control check human=%08X human-pos=(%.7g,%.7g) "
        "vehicle-pos=(%.7g,%.7g)\n",
        human, static_cast<double>(h.x), static_cast<double>(h.z), static_cast<double>(v.x),
        static_cast<double>(v.z));
    hook_CaptureToSwitch("KESTRION_CAPTURE_ROADBLOCK_EXIT_PATH");
  }
  // Later polls come through here too, since the state stays at 3. Without the firing switch this
  // returns 0 and the vehicle route resumes.
  if (r.walkStage > 3) {
    if (!r.bypassDone) {
      r.bypassDone = true;
      r.completionMs = now;
      hook_Report(
          "[ROADBLOCK-ON-FOOT] authored roadblock bypass complete human=%08X "
          "pos=(%.7g,%.7g)\n",
          human, static_cast<double>(h.x), static_cast<double>(h.z));
      hook_CaptureToSwitch("KESTRION_CAPTURE_ROADBLOCK_BYPASS_PATH");
    }
    if (!hook_Present("KESTRION_TEST_AUTO_FIRE_AFTER_ROADBLOCK")) return 0;
    // Nothing for one second, the trigger for three, then control goes back to the vehicle route.
    const uint64_t e = now - r.completionMs;
    if (e < 1000) return 1;
    if (e < 4000) {
      hook_PadPress(pad, kPadRightTrigger);
      if (!r.firingPrinted) {
        r.firingPrinted = true;
        hook_Report("[ROADBLOCK-ON-FOOT] firing probe started human=%08X pos=(%.7g,%.7g)\n", human,
                    static_cast<double>(h.x), static_cast<double>(h.z));
      }
      return 1;
    }
    if (!r.firingDonePrinted) {
      r.firingDonePrinted = true;
      hook_Report(
          "[ROADBLOCK-ON-FOOT] firing probe complete; releasing control to vehicle "
          "route\n");
    }
    return 0;
  }
  // The branch above has returned for every stage past 3, so the index is in range.
  const RoutePoint t = hook_RoadblockWalkRoute[r.walkStage];
  const float distance = hook_Distance(h, t);
  if (distance <= 2.5f) {
    hook_Report(
        "[ROADBLOCK-ON-FOOT] reached walk-stage=%u human=(%.7g,%.7g) "
        "target=(%.7g,%.7g)\n",
        r.walkStage, static_cast<double>(h.x), static_cast<double>(h.z), static_cast<double>(t.x),
        static_cast<double>(t.z));
    ++r.walkStage;
    return 1;
  }
  // The result can be ignored: without a stick the zeroes written earlier stay, and the player
  // stands still for this poll.
  hook_CameraWalk(pad, h, t);
  if (hook_ThrottleDue(&r.walkLine, now, 1000)) {
    hook_Report(
        "[ROADBLOCK-ON-FOOT] walk-stage=%u human=(%.7g,%.7g) target=(%.7g,%.7g) "
        "distance=%.7g vehicle=(%.7g,%.7g) camera=(%.7g,%.7g) stick=(%d,%d)\n",
        r.walkStage, static_cast<double>(h.x), static_cast<double>(h.z), static_cast<double>(t.x),
        static_cast<double>(t.z), static_cast<double>(distance), static_cast<double>(v.x),
        static_cast<double>(v.z), static_cast<double>(hook_ReadGuestFloat(camera + kCameraX)),
        static_cast<double>(hook_ReadGuestFloat(camera + kCameraZ)), pad->thumbLX, pad->thumbLY);
  }
  return 1;
}
