// What the test automation drivers share: guest object fields, the pad writes, the throttled
// lines, the route tables and the camera-relative walk. Main thread only.
#pragma once

#include "runtime/hooks/capture_schedule.h"
#include "runtime/hooks/hooks_internal.h"

#include <cstring>

// Guest objects the drivers read (offsets into placed game objects).
inline constexpr uint32_t kActorNameHash = 4;
inline constexpr uint32_t kActorX = 224;
inline constexpr uint32_t kActorY = 228;
inline constexpr uint32_t kActorZ = 232;
inline constexpr uint32_t kActorExtent = 236;  // through z
inline constexpr uint32_t kHumanRiderSeat = 1896;
inline constexpr uint32_t kSeatRiderState = 280;
inline constexpr uint32_t kPlayerAiHuman = 2456;
inline constexpr uint32_t kVehicleRightX = 176;
inline constexpr uint32_t kVehicleRightZ = 184;
inline constexpr uint32_t kVehicleForwardX = 208;
inline constexpr uint32_t kVehicleForwardZ = 216;
inline constexpr uint32_t kVehicleExtent =
    0x1000;  // the window the gate and roadblock drivers test
inline constexpr uint32_t kGuestCameraPointer = 0x414104;
inline constexpr uint32_t kCameraX = 64;
inline constexpr uint32_t kCameraY = 68;
inline constexpr uint32_t kCameraZ = 72;
inline constexpr uint32_t kCameraExtent = 76;  // through z
inline constexpr uint32_t kGuestMainState = 0x413F6C;
inline constexpr uint32_t kGuestSubState = 0x413F68;

// A point of a route, in world units.
struct RoutePoint {
  float x, z;
};
extern const RoutePoint hook_GateRoute[70];
extern const RoutePoint hook_RoadblockWalkRoute[4];

// A position counts when its exponent bits are not all ones.
inline bool hook_FiniteBits(uint32_t bits) {
  return (bits & 0x7F800000u) != 0x7F800000u;
}
inline bool hook_FiniteGuestF32(uint32_t address) {
  return hook_FiniteBits(guest_ReadU32(address));
}
// x and z of a placed object (the caller has checked its window).
inline RoutePoint hook_ActorXz(uint32_t actor) {
  return {hook_ReadGuestFloat(actor + kActorX), hook_ReadGuestFloat(actor + kActorZ)};
}
inline bool hook_ActorXzFinite(uint32_t actor) {
  return hook_FiniteGuestF32(actor + kActorX) && hook_FiniteGuestF32(actor + kActorZ);
}

inline float hook_Distance2(RoutePoint a, RoutePoint b) {
  const float dx = b.x - a.x, dz = b.z - a.z;
  return dx * dx + dz * dz;
}
float hook_Distance(RoutePoint a, RoutePoint b);

// Pad writes: a full press of an analog button, and a stick from unit deflections.
inline void hook_PadPress(PadState* pad, uint32_t slot, uint8_t value = 255) {
  pad->analog[slot] = value;
}
inline void hook_PadStick(PadState* pad, float x, float y) {
  pad->thumbLX = static_cast<int16_t>(static_cast<int32_t>(x * 32767.0f));
  pad->thumbLY = static_cast<int16_t>(static_cast<int32_t>(y * 32767.0f));
}

// A line printed at most once per period: due on its first use, then when the period has passed.
struct HookThrottle {
  bool used;
  uint64_t lastMs;
};
inline bool hook_ThrottleDue(HookThrottle* throttle, uint64_t now, uint64_t periodMs) {
  if (throttle->used && now - throttle->lastMs < periodMs) return false;
  throttle->used = true;
  throttle->lastMs = now;
  return true;
}

// The GPU emulation's flags and capture reset as the start-up installed them.
const HookGpuServices& hook_Gpu();

// Captures to a switch's path, taken only when the value is non-empty.
void hook_CaptureToSwitch(const char* name);
// The presence reading, on every call (the core's pointer-keyed cache makes it cheap).
inline bool hook_Present(const char* name) {
  return host_EnvSwitch(name) != nullptr;
}
// The value when present and non-empty, else null.
const char* hook_NonEmptySwitch(const char* name);

// The camera object when its fields through z lie in guest memory, else 0.
uint32_t hook_CameraObject();
// The camera-relative walk from p to t: the stick that points at the target in the camera's
// frame. False (no stick) when the camera is missing or sits on the player.
bool hook_CameraWalkStick(RoutePoint p, RoutePoint t, float* stickX, float* stickY);
// The walk written into the pad; returns whether a stick was written.
bool hook_CameraWalk(PadState* pad, RoutePoint p, RoutePoint t);

// The player human of the roadblock and headquarters drivers: the player-AI record's human when it
// is a player, else the player finder's answer.
uint32_t hook_DriverPlayerHuman();

// One command of the test gamepad file.
struct TestGamepadCommand {
  uint32_t sequence, manual, holdMs, digital, analog;
  int32_t sticks[4];
  uint32_t capture;
};
// Reads the file once: the first valid line (exactly ten fields within their ranges) whose
// sequence is above `lastSequence`, among its first 128 pieces of at most 191 characters. False
// when the file cannot be opened or holds no such line.
bool hook_ReadGamepadFile(const char* path, uint32_t lastSequence, TestGamepadCommand* out);

// The first placed object from 0x800000 whose name hash matches and whose class word lies in
// 0x2D0000..0x2F0000, or 0.
uint32_t hook_MarkerScan(uint32_t nameHash);

