// Captures and scripted tests: the recorder hooks that feed the test drivers (the action targets,
// the player and its stand-up after the opening scene), the gameplay capture gate, the scripted
// key presses at their game events, and the screenshots and position lines taken on every poll.
#include <cstdio>

#include "runtime/apu/apu.h"
#include "runtime/d3d/d3d.h"
#include "runtime/hooks/test_drive.h"

// Turns game events into test state, captures and trace lines. The event hooks store what they
// learn in input_TestRouteState and arm flip captures or deadlines, while
// hook_CaptureScheduledShots and hook_AircraftTargetsTrace are given the current time and act once
// a deadline has passed. hook_HumanInteractionCapture has to see collision disabled before it
// accepts a stand-up, and the aircraft trace stays silent until that stand-up is recorded.
// One-shot flags in captures keep repeated events from arming the same capture or input again.
HookCaptureSchedule hook_CaptureSchedule{};

namespace {

constexpr uint32_t kGuestSceneGuid = 0x403370;
constexpr uint32_t kGuestNameKeys = 0x624070;
constexpr uint32_t kGuestNameObjects = 0x614070;
constexpr uint32_t kNameSlots = 16384;
constexpr uint32_t kMainGameplay = 0x4249D707;
constexpr uint32_t kSubGameplay = 0xC2CBD863;
constexpr uint32_t kMainShellPlay = 0x59C00449;
constexpr uint32_t kStandUpPromptScript = 0x11AAD0;

// The five use actions and the targets they name, in the order of TestRouteState::targets.
struct ActionTarget {
  const char* action;
  uint32_t target;  // index into TestRouteState::targets
};
// The stored index, not the row position, selects the slot: "getm4" comes second but writes
// targets[2], and "getgrenades" writes targets[1].
constexpr ActionTarget kActionTargets[] = {
    {"getdatapod", 0}, {"getm4", 2}, {"getgrenades", 1}, {"opencargodoor", 3}, {"usehumvee", 4}};

struct CaptureHookState {
  bool collisionDisabledSeen;
  bool autoYArmed;
  bool standUpTaken;
  bool lineRemembered;
  uint32_t lastHuman, lastEnable, lastObstacle;
  uint32_t lineCount;
  bool gameCaptureTaken, shellCaptureTaken;
  bool standUpPromptTaken;
  bool targetsTraced;
  uint64_t targetsNextMs;
};
CaptureHookState captures;

// The guest text at `text` equals `expected` and ends right after it, all within guest memory.
bool GuestTextIs(uint32_t text, const char* expected) {
  const size_t length = std::strlen(expected);
  // The extra byte covers the terminator: "getm4" needs 6 readable bytes, and the sixth must be
  // zero, so longer text with the same beginning does not match.
  if (!guest_IsPointerRange(text, length + 1)) return false;
  const uint8_t* host = guest_HostAddress(text);
  return std::memcmp(host, expected, length) == 0 && host[length] == 0;
}

// An actor whose range is not valid prints as (0,0,0), so zeros do not prove a position.
void PrintActorPosition(uint32_t actor, uint32_t extent) {
  float x = 0, y = 0, z = 0;
  if (guest_IsPointerRange(actor, extent)) {
    x = hook_ReadGuestFloat(actor + kActorX);
    y = hook_ReadGuestFloat(actor + kActorY);
    z = hook_ReadGuestFloat(actor + kActorZ);
  }
  std::fprintf(stderr, "(%.7g,%.7g,%.7g)", static_cast<double>(x), static_cast<double>(y),
               static_cast<double>(z));
}

}  // namespace

void hook_BriefingActCapture(uint32_t stage, uint32_t templateText, uint32_t actionText,
                             uint32_t hardpoint, uint32_t actor) {
  // The actor is recorded before the trace switches are tested, so the targets are filled even
  // with tracing off. A later actor for the same action replaces the earlier one.
  if (stage == 2 && guest_IsPointerRange(actionText, 1)) {
    for (const ActionTarget& row : kActionTargets) {
      if (GuestTextIs(actionText, row.action)) {
        input_TestRouteState.targets[row.target] = actor;
        break;
      }
    }
  }
  if (!hook_Present("KESTRION_TRACE_INPUT") && !hook_Present("KESTRION_TRACE_AIRCRAFT_TARGETS")) {
    return;
  }
  const bool valid = guest_IsPointerRange(actor, kActorExtent);
  std::fprintf(stderr, "[BRIEFING-ACT] stage=%u template=", stage);
  hook_PrintGuestText(templateText);
  std::fputs(" name=", stderr);
  hook_PrintGuestText(actionText);
  std::fprintf(stderr, " hardpoint=%08X actor=%08X scene_guid=%08X vtable=%08X pos=", hardpoint,
               actor, guest_ReadU32(kGuestSceneGuid), valid ? guest_ReadU32(actor) : 0u);
  PrintActorPosition(actor, kActorExtent);
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

void hook_HumanInteractionCapture(uint32_t stage, uint32_t human, uint32_t enable,
                                  uint32_t obstacle) {
  CaptureHookState& c = captures;
  TestRouteState& route = input_TestRouteState;
  HookCaptureSchedule& schedule = hook_CaptureSchedule;
  const uint64_t now = hook_NowMs();
  const bool valid = guest_IsPointerRange(human, 0x800);
  // Only an object whose first word is kPlayerClassWord becomes the route's player; other humans
  // still take part in the collision and trace steps below.
  if (valid && guest_ReadU32(human) == kPlayerClassWord) {
    if (stage == 1 && enable == 0 && !c.autoYArmed &&
        hook_Present("KESTRION_TEST_AUTO_Y_AFTER_COLLISION_DISABLED")) {
      c.autoYArmed = true;
      input_TestArmAutoYAfterMovie();
    }
    route.player = human;
  }
  if (stage == 1 && enable == 0) {
    c.collisionDisabledSeen = true;
    if (hook_Present("KESTRION_TRACE_CAMERA_TRANSITION")) {
      schedule.cameraTransition = {now, now + 60000, 0};
      // stoodUp is set further down, so this shot is scheduled only by a disable that comes after
      // an earlier call recorded the stand-up. With a delay of 250 it falls due 250 ms from now.
      if (route.stoodUp != 0 && hook_Present("KESTRION_CAPTURE_INTERACTION_PATH")) {
        schedule.interactionShotMs =
            now + hook_SwitchNumber("KESTRION_CAPTURE_INTERACTION_DELAY_MS", 0);
      }
    }
  }
  // Stage 2 with enable set counts as the stand-up only after a disable was seen, so an enable
  // that comes first is ignored.
  const bool standUp = stage == 2 && enable != 0 && c.collisionDisabledSeen;
  if (standUp) {
    route.stoodUp = 1;
    if (hook_Present("KESTRION_TEST_AUTO_Y_STOP_AFTER_STANDUP")) input_TestDisarmAutoY();
    if (hook_Present("KESTRION_CAPTURE_GAMEPLAY_AFTER_USE_ONLY"))
      *hook_Gpu().gameplayCaptureGate = 1;
  }
  // This switch gates more than the trace line: the stand-up capture, the automatic move and the
  // physics trace window below also need it. What comes above works without it.
  if (!hook_Present("KESTRION_TRACE_HUMAN_COLLISION")) return;
  if (standUp && !c.standUpTaken) {
    c.standUpTaken = true;
    if (const char* path = hook_NonEmptySwitch("KESTRION_CAPTURE_STANDUP_PATH")) {
      d3d8_ArmFlipCapture(path);
      input_PadDeadlines.standUpPresentMs = now + 3000;
    }
    const bool autoMove = hook_Present("KESTRION_TEST_AUTO_MOVE_AFTER_STANDUP");
    if (autoMove) input_TestArmAutoMoveAfterStandUp();
    if (autoMove || hook_Present("KESTRION_TRACE_HUMAN_PHYSICS")) {
      schedule.humanPhysics = {now, now + 5000, 0};
    }
    // Replaces the 60-second window a disable may have opened with one that ends 5 seconds from
    // now.
    if (hook_Present("KESTRION_TRACE_CAMERA_TRANSITION")) {
      schedule.cameraTransition = {now, now + 5000, 0};
    }
  }
  // Only stage 1 repeats are dropped, and only against the line printed last; stage 2 always
  // reaches the report. lineCount therefore numbers printed lines, not calls.
  if (stage == 1 && c.lineRemembered && human == c.lastHuman && enable == c.lastEnable &&
      obstacle == c.lastObstacle) {
    return;
  }
  c.lineRemembered = true;
  c.lastHuman = human;
  c.lastEnable = enable;
  c.lastObstacle = obstacle;
  ++c.lineCount;
  float x = 0, y = 0, z = 0;
  if (valid) {
    x = hook_ReadGuestFloat(human + kActorX);
    y = hook_ReadGuestFloat(human + kActorY);
    z = hook_ReadGuestFloat(human + kActorZ);
  }
  hook_Report(
      "[HUMAN-COLLISION] seq=%u stage=%u actor=%08X enable=%u obstacle=%08X "
      "rider-seat=%08X vtable=%08X stored-pos=(%.7g,%.7g,%.7g)\n",
      c.lineCount, stage, human, enable != 0 ? 1u : 0u, obstacle,
      valid ? guest_ReadU32(human + kHumanRiderSeat) : 0u, valid ? guest_ReadU32(human) : 0u,
      static_cast<double>(x), static_cast<double>(y), static_cast<double>(z));
}

void hook_MainStateCapture(uint32_t mainState, uint32_t subState) {
  CaptureHookState& c = captures;
  const uint64_t now = hook_NowMs();
  if (const char* stop = hook_NonEmptySwitch("KESTRION_TEST_AUTO_A_STOP_MAIN_STATE")) {
    if (hook_ParseSwitchNumber(stop, 0) == mainState) hook_AutoAStop();
  }
  const bool gameplay = mainState == kMainGameplay && subState == kSubGameplay;
  // With the switch set, the gate is left to the stand-up and the stand-up prompt, which open it
  // in the other hooks.
  if (gameplay && !hook_Present("KESTRION_CAPTURE_GAMEPLAY_AFTER_USE_ONLY")) {
    *hook_Gpu().gameplayCaptureGate = 1;
  }
  if (gameplay && !c.gameCaptureTaken) {
    if (const char* path = host_EnvSwitch("KESTRION_CAPTURE_GAME_PATH")) {
      // Marked as taken only once a path is found. Without a delay the capture is armed at once;
      // with 1500 only a deadline 1500 ms ahead is stored, and the path is not kept with it.
      c.gameCaptureTaken = true;
      const uint64_t delay = hook_SwitchNumber("KESTRION_CAPTURE_GAME_DELAY_MS", 0);
      if (delay != 0) {
        input_PadDeadlines.gameCaptureMs = now + delay;
      } else {
        d3d8_ArmFlipCapture(path);
      }
    }
  }
  if (!c.shellCaptureTaken && mainState == kMainShellPlay && subState == kSubGameplay) {
    if (const char* path = hook_NonEmptySwitch("KESTRION_CAPTURE_SHELL_PLAY_PATH")) {
      c.shellCaptureTaken = true;
      d3d8_CaptureDraw(path);
      d3d8_ArmFlipCapture(path);
    }
  }
  if (hook_Present("KESTRION_TRACE_STATE")) {
    hook_Report("Retail main state: tick=%lu old=%08X/%08X new=%08X/%08X\n",
                static_cast<unsigned long>(static_cast<uint32_t>(now)),
                guest_ReadU32(kGuestMainState), guest_ReadU32(kGuestSubState), mainState, subState);
  }
}

void hook_ScriptUseTest(uint32_t functionAddress) {
  CaptureHookState& c = captures;
  if (functionAddress != kStandUpPromptScript || c.standUpPromptTaken ||
      !hook_Present("KESTRION_TEST_AUTO_Y_AFTER_USE_ONLY")) {
    return;
  }
  c.standUpPromptTaken = true;
  if (hook_Present("KESTRION_CAPTURE_GAMEPLAY_AFTER_USE_ONLY")) *hook_Gpu().gameplayCaptureGate = 1;
  input_TestArmAutoYAfterMovie();
  hook_Report("[SCRIPT-USE-TRACE] Stand Up prompt ready\n");
  if (const char* path = hook_NonEmptySwitch("KESTRION_CAPTURE_STANDUP_PROMPT_PATH")) {
    d3d8_ArmFlipCapture(path);
  }
  if (hook_Present("KESTRION_TRACE_APU_VOICES") ||
      hook_Present("KESTRION_TRACE_APU_ROUTE_STAGES")) {
    apu_DumpStreams();
  }
  if (!hook_Present("KESTRION_KEEP_VELKO_ENTRY_TRACE_AFTER_USE")) {
    guest_Context.entryTraceSwitch = 0;
  }
}

void hook_CaptureScheduledShots(uint64_t nowMs) {
  HookCaptureSchedule& schedule = hook_CaptureSchedule;
  // Zero means nothing is scheduled, and clearing the time afterwards makes each deadline yield
  // one capture. The comparison accepts a late call.
  if (schedule.interactionShotMs != 0 && nowMs >= schedule.interactionShotMs) {
    hook_CaptureToSwitch("KESTRION_CAPTURE_INTERACTION_PATH");
    schedule.interactionShotMs = 0;
  }
  if (schedule.cameraReturnShotMs != 0 && nowMs >= schedule.cameraReturnShotMs) {
    if (hook_Present("KESTRION_CAPTURE_POST_PDA_STEADY_DRAW_PREFIX"))
      hook_Gpu().resetGameplayCapture();
    hook_CaptureToSwitch("KESTRION_CAPTURE_CAMERA_RETURN_PATH");
    schedule.cameraReturnShotMs = 0;
  }
}

void hook_AircraftTargetsTrace(uint64_t nowMs) {
  CaptureHookState& c = captures;
  const TestRouteState& route = input_TestRouteState;
  if (!hook_Present("KESTRION_TRACE_AIRCRAFT_TARGETS") || route.stoodUp == 0) return;
  // Limits the trace to one line per 500 ms; the first call after the stand-up prints at once.
  if (c.targetsTraced && nowMs < c.targetsNextMs) return;
  c.targetsTraced = true;
  c.targetsNextMs = nowMs + 500;
  std::fprintf(stderr, "[AIRCRAFT-TARGETS] player=%08X@", route.player);
  PrintActorPosition(route.player, kActorExtent);
  const uint32_t camera = guest_ReadU32(kGuestCameraPointer);
  const bool cameraValid = guest_IsPointerRange(camera, kCameraExtent);
  std::fprintf(stderr, " camera=%08X/%08X@(%.7g,%.7g,%.7g)", 0x004140E8u, camera,
               static_cast<double>(cameraValid ? hook_ReadGuestFloat(camera + kCameraX) : 0.0f),
               static_cast<double>(cameraValid ? hook_ReadGuestFloat(camera + kCameraY) : 0.0f),
               static_cast<double>(cameraValid ? hook_ReadGuestFloat(camera + kCameraZ) : 0.0f));
  hook_AircraftTargetPrint("pda", 0xEC0F9DB6, route.targets[0]);
  hook_AircraftTargetPrint("m4", 0x9756800E, route.targets[2]);
  hook_AircraftTargetPrint("grenades", 0xE316060C, route.targets[1]);
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

// Looks the hash up in the guest's name table by linear probing. 0xEC0F9DB6 masked with 0x3FFF
// starts at slot 0x1DB6, and each collision moves one slot on, wrapping from 0x3FFF to 0.
void hook_AircraftTargetPrint(const char* name, uint32_t hash, uint32_t actor) {
  uint32_t object = 0;
  uint32_t slot = hash & (kNameSlots - 1);
  for (uint32_t probes = 0; probes < kNameSlots; ++probes) {
    const uint32_t key = guest_ReadU32(kGuestNameKeys + 4 * slot);
    if (key == hash) {
      object = guest_ReadU32(kGuestNameObjects + 4 * slot);
      break;
    }
    // A zero key marks an empty slot, so the hash is absent and object stays 0. The probe limit
    // ends the loop if the table is full.
    if (key == 0) break;
    slot = (slot + 1) & (kNameSlots - 1);
  }
  // A nonzero word at offset 36 of the object replaces the actor passed in, and 40 bytes is just
  // enough to cover that word. If nothing replaces it, the caller's actor is printed.
  if (guest_IsPointerRange(object, 40)) {
    const uint32_t standsFor = guest_ReadU32(object + 36);
    if (standsFor != 0) actor = standsFor;
  }
  std::fprintf(stderr, " %s=%08X/%08X/%08X@", name, hash, object, actor);
  PrintActorPosition(actor, kActorExtent);
}
