// The camera hooks: the two repairs every run needs (the ray query's hit count held to its
// buffer, the look direction rebuilt from the camera's angles), the winch-camera sampler's arming,
// and behind switches the collision, ray, mode and transition traces, two camera experiments and
// the per-frame camera state trace.
#include "runtime/hooks/hooks_internal.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/d3d/d3d.h"
#include "runtime/hooks/capture_schedule.h"
#include "runtime/hooks/guest_values.h"
#include "runtime/nv2a/nv2a.h"


namespace {

constexpr uint32_t kCameraWord = 0x414104;
constexpr uint32_t kControllerWord = 0x41410C;
constexpr uint32_t kPlayerCameraWord = 0x414120;
constexpr uint32_t kControllerClass = 0x2E6FD4;
constexpr uint32_t kCinematicSetter = 0x977B0;
constexpr uint32_t kOtherSetter = 0x976E0;

// ---- Ray hit buffers ----

constexpr uint32_t kRayEntryBytes = 136;
// A count up to and including 1024 is passed through untouched; a larger one is a candidate for
// rebuilding from the buffer.
constexpr uint32_t kRayCountLimit = 1024;
constexpr uint32_t kRayCapacityLimit = 4096;
// At this call site the capacity is taken as 15 entries instead of from the word before the
// buffer.
constexpr uint32_t kFixedCapacitySite = 0x69A44;
constexpr uint32_t kFixedCapacity = 15;

// Left by hook_CameraRayCallsiteGuard for the next hook_CameraRayGuard, which takes it for its log
// line and clears it.
uint32_t rememberedSite = 0;
// Set while the latest ray passed the distance test in hook_CameraRayGuard; the candidate and
// shape traces are silent otherwise.
uint32_t nearRay = 0;
uint32_t raySequence = 0;
uint32_t rayCandidates = 0;
HookSwitchAnswer traceRayAll = -1;
HookSwitchAnswer traceCollision = -1;

bool TraceCollision() {
  return hook_SwitchPresent("KESTRION_TRACE_CAMERA_COLLISION", &traceCollision);
}

// The ray lies in guest memory with its capacity word before it.
bool RayUsable(uint32_t ray) {
  // The lower bound keeps ray - 4 from wrapping below zero. The range of 140 bytes takes in the
  // capacity word and one whole entry.
  return ray >= 0x10004 && guest_IsPointerRange(ray - 4, kRayEntryBytes + 4);
}

// Judges an entry by its bounding box, the last 24 bytes of its 136: all six floats finite, not
// all zero, and each minimum no greater than its maximum. A point box such as (1,2,3)-(1,2,3)
// counts; an all-zero one does not. The caller must have range-checked the entry.
bool EntryInitialised(uint32_t entry) {
  float box[6];
  std::memcpy(box, guest_HostAddress(entry + 112), 24);
  bool allZero = true;
  for (float v : box) {
    if (!std::isfinite(v)) return false;
    allZero = allZero && v == 0.0f;
  }
  return !allZero && box[0] <= box[3] && box[1] <= box[4] && box[2] <= box[5];
}

// Initialised entries from the start of the buffer, at most `capacity`, and only as far as guest
// RAM holds them.
uint32_t CountInitialised(uint32_t buffer, uint32_t capacity) {
  uint32_t n = 0;
  while (n < capacity) {
    // Computed in 64 bits so that a buffer near the top of the address space cannot wrap round to
    // a low, readable address.
    const uint64_t entry = uint64_t{buffer} + uint64_t{kRayEntryBytes} * n;
    if (entry > UINT32_MAX || !guest_IsPointerRange(static_cast<uint32_t>(entry), kRayEntryBytes) ||
        !EntryInitialised(static_cast<uint32_t>(entry))) {
      // Counting stops at the first bad entry, since the game walks from the start: with entries 0
      // and 1 good, 2 zeroed and 3 good, the answer is 2.
      break;
    }
    ++n;
  }
  return n;
}

// On failure `out` keeps its old contents, so callers that ignore the answer zero the vector
// first.
bool ReadVec3(uint32_t address, float out[3]) {
  if (!guest_IsPointerRange(address, 12)) return false;
  hook_GuestVec3(address, out);
  return true;
}

// The recorded player (the collision hook's human) with its position, when readable.
bool PlayerPosition(uint32_t* player, float position[3]) {
  *player = input_TestRouteState.player;
  return *player != 0 && ReadVec3(*player + 224, position);
}

bool ActiveController(uint32_t* controller) {
  *controller = hook_ReadGuestWord(kControllerWord);
  // Callers such as hook_CameraCollisionTrace go on to read fields up to +0x158 without a range
  // check of their own, so they depend on this test.
  return hook_HasClassWord(*controller, kControllerClass, 0x184);
}

// Samples 1..first, then every 15th up to cap.
bool EarlyOrFifteenth(uint32_t* counter, uint32_t first, uint32_t cap) {
  if (*counter >= cap) return false;
  // With first 32 and cap 300 the calls that print are 1 to 32, then 45, 60 and so on to 300: 50
  // lines in all. Calls past the cap leave the counter alone.
  const uint32_t n = ++*counter;
  return n <= first || n % 15 == 0;
}

double D(float v) {
  return static_cast<double>(v);
}

// ---- Direction repair ----

uint32_t directionLines = 0;

bool Normalise(const float in[3], float out[3]) {
  const float length2 = in[0] * in[0] + in[1] * in[1] + in[2] * in[2];
  // The negated comparison also refuses NaN, and a square that overflowed to infinity fails
  // isfinite. Vectors shorter than about 1e-6 are refused, and `out` is then left unwritten.
  if (!std::isfinite(length2) || !(length2 > 1e-12f)) return false;
  const float length = std::sqrt(length2);
  for (int i = 0; i < 3; ++i) out[i] = in[i] / length;
  return true;
}

// ---- Collision traces and experiments ----

uint32_t collisionSamples = 0;
uint32_t preSamples = 0;
uint32_t postSamples = 0;
uint32_t querySamples = 0;
uint32_t insetLines = 0;
// These three tie a collision call to its post trace. The result is kept as a guest address, so
// the post trace sees whatever lies there by then.
uint32_t lastCollisionSite = 0;
uint32_t lastCollisionController = 0;
uint32_t lastCollisionResult = 0;
HookSwitchAnswer insetExperiment = -1;
HookSwitchAnswer queryAll = -1;

// ---- Camera mode ----

uint32_t captureStage = 0;  // 0 none, 1 interaction started, 2 interaction ended
uint32_t savedYawValid = 0;
float savedYaw = 0.0f;
uint32_t modeSequence = 0;
HookSwitchAnswer traceMode = -1;
HookSwitchAnswer traceTransition = -1;
HookSwitchAnswer yawExperiment = -1;
HookSwitchValue returnDelay{};
uint32_t tiltLoopLines = 0;
uint32_t recenterLines = 0;

// ---- Camera state trace ----

PgraphFrameCounters previousCounters{};

}  // namespace

// ---- Ray guards ----

uint32_t hook_CameraRayGuard(uint32_t ray, uint32_t flags, uint32_t includeMask, uint32_t hitCount,
                             uint32_t frame) {
  // Taken and cleared at once, so that a ray without a call-site note of its own is logged with
  // site 0 and not with the previous one.
  const uint32_t site = rememberedSite;
  rememberedSite = 0;
  uint32_t count = hitCount;
  bool repaired = false;
  if (hitCount > kRayCountLimit && RayUsable(ray)) {
    // The game walks `count` entries of the buffer: never give it more than the buffer holds. A
    // capacity outside 1..4096 or no initialised entry leaves nothing to walk.
    const uint32_t capacity = guest_ReadU32(ray - 4);
    const bool sane = capacity >= 1 && capacity <= kRayCapacityLimit;
    // A raw count of 0xFFFFFFFF over a capacity of 15, with three good entries from the start,
    // becomes 3.
    const uint32_t initialised = sane ? CountInitialised(ray, capacity) : 0;
    count = initialised;
    repaired = true;
    hook_Report(
        "[CAMERA-RAY-GUARD] site=%08X ray=%08X raw=%08X capacity=%u initialized=%u using=%u\n",
        site, ray, hitCount, capacity, initialised, count);
  }
  // Reset before the distance test below, so a far ray cannot inherit the near mark, and the limit
  // of 12 candidates starts afresh for each ray.
  nearRay = 0;
  rayCandidates = 0;

  // A count above the limit logs its arguments even with the switch off; the line shows the raw
  // count as it came in.
  if (repaired || hitCount > kRayCountLimit ||
      hook_SwitchPresent("KESTRION_TRACE_CAMERA_RAY_ALL", &traceRayAll)) {
    uint32_t words[6] = {};
    if (guest_IsPointerRange(frame, 24)) {
      for (uint32_t i = 0; i < 6; ++i) words[i] = guest_ReadU32(frame + 4 * i);
    }
    hook_Report(
        "[CAMERA-RAY-ARGS] ray=%08X flags=%08X include=%08X count=%08X frame=%08X "
        "stack=%08X,%08X,%08X,%08X,%08X,%08X\n",
        ray, flags, includeMask, hitCount, frame, words[0], words[1], words[2], words[3], words[4],
        words[5]);
  }

  uint32_t controller;
  uint32_t player;
  float position[3];
  if (TraceCollision() && ActiveController(&controller) && PlayerPosition(&player, position) &&
      guest_IsPointerRange(ray, kRayEntryBytes)) {
    float start[3];
    float end[3];
    hook_GuestVec3(ray + 88, start);
    hook_GuestVec3(ray + 100, end);
    float d1 = 0.0f;
    float d2 = 0.0f;
    for (int i = 0; i < 3; ++i) {
      d1 += (start[i] - position[i]) * (start[i] - position[i]);
      d2 += (end[i] - position[i]) * (end[i] - position[i]);
    }
    // The distances are squared, so 100 means both ends lie within 10 units of the player. An end
    // offset by (6,0,8) gives 36 + 64 = 100 and still passes.
    if (std::isfinite(d1) && std::isfinite(d2) && d1 <= 100.0f && d2 <= 100.0f) {
      nearRay = 1;
      const uint32_t sequence = ++raySequence;
      // hook_CameraRayCandidateTrace and hook_CameraRayShapeTrace repeat this rule of 64, then
      // every 15th; change all three together, or their lines lose the ray they belong to.
      if (sequence <= 64 || sequence % 15 == 0) {
        float box[6];
        std::memcpy(box, guest_HostAddress(ray + 112), 24);
        hook_Report(
            "[CAMERA-RAY-BEGIN] seq=%u ray=%08X flags=%08X include=%08X "
            "start=(%.7g,%.7g,%.7g) end=(%.7g,%.7g,%.7g) aabb=(%.7g,%.7g,%.7g)-(%.7g,%.7g,%.7g)\n",
            sequence, ray, flags, includeMask, D(start[0]), D(start[1]), D(start[2]), D(end[0]),
            D(end[1]), D(end[2]), D(box[0]), D(box[1]), D(box[2]), D(box[3]), D(box[4]), D(box[5]));
      }
    }
  }
  return count;
}

// Checks the count on the caller's side, and notes the site for the ray guard even when the count
// needs no repair.
uint32_t hook_CameraRayCallsiteGuard(uint32_t site, uint32_t ray, uint32_t hitCount,
                                     uint32_t stackWord) {
  rememberedSite = site;
  if (hitCount <= kRayCountLimit || !RayUsable(ray)) return hitCount;
  const uint32_t capacity = site == kFixedCapacitySite ? kFixedCapacity : guest_ReadU32(ray - 4);
  const uint32_t initialised = capacity <= kRayCapacityLimit ? CountInitialised(ray, capacity) : 0;
  // As at the ray query itself, the count never runs past the buffer: no initialised entry or an
  // absurd capacity gives 0.
  const uint32_t count = initialised;
  hook_Report(
      "[CAMERA-RAY-CALLSITE] site=%08X ray=%08X raw=%08X capacity=%u initialized=%u using=%u "
      "stack=%08X\n",
      site, ray, hitCount, capacity, initialised, count, stackWord);
  return count;
}

void hook_CameraRayCandidateTrace(uint32_t candidateHandle) {
  if (nearRay == 0 || (raySequence > 64 && raySequence % 15 != 0)) return;
  const uint32_t candidate = ++rayCandidates;
  if (candidate > 12) return;
  // The handle lies 16 bytes into the collidable. From here a chain of pointers is followed,
  // collidable to obstacle to actor; a link outside guest RAM reads as 0, so a broken chain does
  // not stop the trace.
  const uint32_t collidable = candidateHandle - 16;
  const uint32_t type = hook_ReadGuestWord(candidateHandle + 8);
  const uint32_t obstacle = hook_ReadGuestWord(collidable + 32, 36);
  const uint32_t layer = hook_ReadGuestWord(collidable + 28) & 0x1F;
  const uint32_t shape = hook_ReadGuestWord(collidable);
  const uint32_t shapeClass = hook_ReadGuestWord(shape);
  const uint32_t obstacleFlags = hook_ReadGuestWord(obstacle + 176);
  const uint32_t actor = hook_ReadGuestWord(obstacle + 164);
  float position[3] = {};
  ReadVec3(actor + 224, position);
  hook_Report(
      "[CAMERA-RAY-CANDIDATE] seq=%u candidate=%u handle=%08X type=%u collidable=%08X "
      "obstacle=%08X flags=%08X layer=%u shape=%08X/%08X cast=%08X actor=%08X@(%.7g,%.7g,%.7g)\n",
      raySequence, candidate, candidateHandle, type, collidable, obstacle, obstacleFlags, layer,
      shape, shapeClass, hook_ReadGuestWord(collidable + 4), actor, D(position[0]), D(position[1]),
      D(position[2]));
}

void hook_CameraRayShapeTrace(uint32_t collidable, uint32_t resultByte, uint32_t hitRecord,
                              uint32_t shape) {
  if (nearRay == 0 || (raySequence > 64 && raySequence % 15 != 0)) return;
  float normal[3] = {};
  float fraction = -1.0f;
  uint32_t root = 0;
  if (guest_IsPointerRange(hitRecord, 36)) {
    hook_GuestVec3(hitRecord, normal);
    fraction = hook_ReadGuestFloat(hitRecord + 20);
    root = guest_ReadU32(hitRecord + 32);
  }
  const uint32_t result = guest_IsPointerRange(resultByte, 1) ? *guest_HostAddress(resultByte) : 0;
  hook_Report(
      "[CAMERA-RAY-SHAPE] seq=%u collidable=%08X shape=%08X result=%u fraction=%.7g root=%08X "
      "normal=(%.7g,%.7g,%.7g)\n",
      raySequence, collidable, shape, result, D(fraction), root, D(normal[0]), D(normal[1]),
      D(normal[2]));
}

// ---- Direction repair ----

void hook_CameraDirectionRepair(uint32_t cameraController, uint32_t direction) {
  if (!hook_HasClassWord(cameraController, kControllerClass, 4)) return;
  // One unsigned comparison checks both ends: it accepts 0x10100 to 0x3FFFFD0, and smaller
  // addresses wrap to large differences and fail. At the top, the 12 bytes read at +36 end at
  // 0x4000000; at the bottom, the angle at -0x34 is still above 0x10000.
  if (direction - 0x10100u > 0x3FEFED0u) return;
  float raw[3];
  float n[3];
  hook_GuestVec3(direction, raw);
  const bool rawUsable = Normalise(raw, n);
  float noiseFree[3];
  float freeUnit[3] = {};
  hook_GuestVec3(direction + 36, noiseFree);
  const bool freeUsable = Normalise(noiseFree, freeUnit);
  const float tilt = hook_ReadGuestFloat(direction - 0x34);
  const float yaw = hook_ReadGuestFloat(direction - 0x18);

  float output[3];
  // Outside the -1 to 1 that a dot product of unit vectors can have, so a logged -2 means no
  // comparison was made.
  float agreement = -2.0f;
  // Without usable angles the fallback is the game's own vector at unit length; if that cannot be
  // normalised either, guest memory is left as it was.
  if (!std::isfinite(tilt) || !std::isfinite(yaw)) {
    if (!rawUsable) return;
    std::memcpy(output, n, sizeof output);
  } else {
    // A unit vector by construction, with +z at zero angles: a yaw of a quarter turn gives
    // (1,0,0), and a tilt of a quarter turn gives (0,-1,0), so positive tilt lowers y.
    const float a[3] = {std::sin(yaw) * std::cos(tilt), -std::sin(tilt),
                        std::cos(yaw) * std::cos(tilt)};
    std::memcpy(output, a, sizeof output);
    if (rawUsable && freeUsable) {
      agreement = a[0] * freeUnit[0] + a[1] * freeUnit[1] + a[2] * freeUnit[2];
      // The two vectors must agree within about 26 degrees, since cos 25.8 is 0.9. Otherwise the
      // angles are used alone.
      if (agreement > 0.9f) {
        float r[3];
        // Keeps the offset between the raw vector and the one at +36 and moves it onto the rebuilt
        // one: raw (0.1,0,0.995) against (0,0,1), with angles giving (0,0,1), comes back as
        // (0.1,0,0.995).
        for (int i = 0; i < 3; ++i) r[i] = n[i] - freeUnit[i] + a[i];
        if (!Normalise(r, output)) std::memcpy(output, r, sizeof output);
      }
    }
  }
  if (TraceCollision() && StandUpFlag != 0 && hook_TakeSample(&directionLines, 256)) {
    hook_Report(
        "[CAMERA-DIRECTION] raw=(%.7g,%.7g,%.7g) noise-free=(%.7g,%.7g,%.7g) tilt=%.7g yaw=%.7g "
        "agree=%.7g repaired=(%.7g,%.7g,%.7g)\n",
        D(raw[0]), D(raw[1]), D(raw[2]), D(freeUnit[0]), D(freeUnit[1]), D(freeUnit[2]), D(tilt),
        D(yaw), D(agreement), D(output[0]), D(output[1]), D(output[2]));
  }
  // The repaired vector replaces the raw one in guest memory whether or not anything is traced.
  hook_SetGuestVec3(direction, output);
}

// ---- Collision traces, the sampler and the inset experiment ----

void hook_CameraCollisionTrace(uint32_t site, uint32_t controller, uint32_t resultPosition) {
  WinchCameraSampler& sampler = guest_WinchCameraSampler;
  if (site == kWinchCameraSite && sampler.armed != 0 && sampler.controller == controller &&
      guest_IsPointerRange(resultPosition, 12)) {
    hook_GuestVec3(resultPosition, sampler.result);
    sampler.saved = 1;
  }

  uint32_t active;
  uint32_t player;
  float position[3];
  if (hook_SwitchPresent("KESTRION_TEST_POST_PDA_CAMERA_INSET", &insetExperiment) &&
      captureStage == 2 && ActiveController(&active) && PlayerPosition(&player, position) &&
      guest_IsPointerRange(resultPosition, 12)) {
    float result[3];
    hook_GuestVec3(resultPosition, result);
    // Aims at a point 1.85 above the player's position, not at the position itself.
    const float v[3] = {position[0] - result[0], position[1] + 1.85f - result[1],
                        position[2] - result[2]};
    const float length2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    const char* text = host_EnvSwitch("KESTRION_TEST_POST_PDA_CAMERA_INSET_DISTANCE");
    // Unset or empty means 0.45. Text that is not a number becomes 0 through strtof, and the inset
    // > 0 test then leaves the camera where it is.
    const float inset = text != nullptr && text[0] != '\0' ? std::strtof(text, nullptr) : 0.45f;
    if (std::isfinite(length2) && length2 > 1e-6f && std::isfinite(inset) && inset > 0.0f) {
      // A camera 4.5 units from that point with an inset of 0.45 gets scale 0.1 and moves a tenth
      // of the way.
      const float scale = inset / std::sqrt(length2);
      const float moved[3] = {result[0] + scale * v[0], result[1] + scale * v[1],
                              result[2] + scale * v[2]};
      // Unlike the traces, this changes the game's result; the collision line further down reads
      // the position again and so shows the moved one.
      hook_SetGuestVec3(resultPosition, moved);
      if (hook_TakeSample(&insetLines, 12)) {
        hook_Report(
            "[CAMERA-INSET-EXPERIMENT] site=%08X original=(%.7g,%.7g,%.7g) "
            "inset=(%.7g,%.7g,%.7g)\n",
            site, D(result[0]), D(result[1]), D(result[2]), D(moved[0]), D(moved[1]), D(moved[2]));
      }
    }
  }

  if (!TraceCollision() || !ActiveController(&active) || active != controller) return;
  // Stored before the sampling test, so a post trace can be paired even when this call prints no
  // line.
  lastCollisionSite = site;
  lastCollisionController = controller;
  lastCollisionResult = resultPosition;
  if (!EarlyOrFifteenth(&collisionSamples, 32, 300)) return;
  float result[3] = {};
  float desired[3] = {};
  float red[3] = {};
  ReadVec3(resultPosition, result);
  ReadVec3(controller + 0x40, desired);
  ReadVec3(hook_ReadGuestWord(kCameraWord) + 0x40, red);
  player = input_TestRouteState.player;
  position[0] = position[1] = position[2] = 0.0f;
  if (player != 0) ReadVec3(player + 224, position);
  hook_Report(
      "[CAMERA-COLLISION] sample=%u site=%08X state=%08X result=(%.7g,%.7g,%.7g) "
      "desired=(%.7g,%.7g,%.7g) red=(%.7g,%.7g,%.7g) actor=%08X:(%.7g,%.7g,%.7g) stick=%.7g "
      "min=%.7g mode=%08X guid=%08X\n",
      collisionSamples, site, controller, D(result[0]), D(result[1]), D(result[2]), D(desired[0]),
      D(desired[1]), D(desired[2]), D(red[0]), D(red[1]), D(red[2]), player, D(position[0]),
      D(position[1]), D(position[2]), D(hook_ReadGuestFloat(controller + 0xF8)),
      D(hook_ReadGuestFloat(controller + 0xFC)), guest_ReadU32(controller + 0x158),
      guest_ReadU32(controller + 0x60));
}

void hook_CameraCollisionPreTrace(uint32_t controller, uint32_t desiredPosition,
                                  uint32_t direction) {
  WinchCameraSampler& sampler = guest_WinchCameraSampler;
  // Disarmed on every call, so an arming lasts at most until the next pre call and a stale one
  // cannot catch a later result.
  sampler.armed = 0;
  if (host_PreviewLogActive() && hook_HasClassWord(controller, kControllerClass, 0x184) &&
      guest_IsPointerRange(desiredPosition, 12)) {
    const uint64_t now = host_PreviewLogTime();
    // While the float at +0x180 is positive the window is pushed to two seconds from now, so
    // arming goes on for 2000 ms after it last was.
    if (hook_ReadGuestFloat(controller + 0x180) > 0.0f) {
      sampler.windowEndMs = now + 2000;
    } else if (sampler.windowEndMs != 0 && now > sampler.windowEndMs) {
      sampler.windowEndMs = 0;
      sampler.sampleCount = 0;
    }
    if (sampler.windowEndMs != 0) {
      // Compared before the controller is stored below; the order matters, because afterwards the
      // two would be equal.
      if (sampler.controller != controller) {
        sampler.sampleCount = 0;
        sampler.lastReportMs = 0;
      }
      sampler.controller = controller;
      sampler.armingEdi = guest_Context.edi;
      sampler.armingEax = guest_Context.eax;
      hook_GuestVec3(desiredPosition, sampler.desired);
      sampler.saved = 0;
      sampler.armed = 1;
    }
  }
  uint32_t player;
  float position[3];
  float dir[3];
  // The sample counter comes last in the condition, so calls with unreadable inputs do not use up
  // samples.
  if (!TraceCollision() || !PlayerPosition(&player, position) || !ReadVec3(direction, dir) ||
      !EarlyOrFifteenth(&preSamples, 32, 300)) {
    return;
  }
  float camera[3] = {};
  ReadVec3(desiredPosition, camera);
  // Height is dropped to compare headings: 1 means the direction points at the player in plan, -1
  // away. A dot of 0 can also mean that one of the two vectors was too short to normalise.
  float toActor[3] = {position[0] - camera[0], 0.0f, position[2] - camera[2]};
  float flat[3] = {dir[0], 0.0f, dir[2]};
  float a[3] = {};
  float b[3] = {};
  const float dot = Normalise(toActor, a) && Normalise(flat, b) ? a[0] * b[0] + a[2] * b[2] : 0.0f;
  hook_Report(
      "[CAMERA-COLLISION-PRE] sample=%u camera=(%.7g,%.7g,%.7g) actor=(%.7g,%.7g,%.7g) "
      "dir=(%.7g,%.7g,%.7g) horizontal-dot=%.7g\n",
      preSamples, D(camera[0]), D(camera[1]), D(camera[2]), D(position[0]), D(position[1]),
      D(position[2]), D(dir[0]), D(dir[1]), D(dir[2]), D(dot));
}

void hook_CameraCollisionPostTrace(uint32_t site, uint32_t controller, uint32_t focus,
                                   uint32_t direction, float newLength) {
  // Runs before the switch is tested, so the sampler gets its data with tracing off.
  guest_WinchCameraCollisionSample(site, controller, focus, direction, newLength);
  float f[3];
  float d[3];
  if (!TraceCollision() || site != lastCollisionSite || controller != lastCollisionController ||
      !ReadVec3(focus, f) || !ReadVec3(direction, d) || !EarlyOrFifteenth(&postSamples, 32, 300)) {
    return;
  }
  float hit[3] = {};
  ReadVec3(lastCollisionResult, hit);
  const float stick =
      guest_IsPointerRange(controller, 0xFC) ? hook_ReadGuestFloat(controller + 0xF8) : 0.0f;
  // The position that the new length gives along the direction: focus (0,2,0), direction (0,0,1)
  // and length 3 give (0,2,3).
  const float output[3] = {f[0] + d[0] * newLength, f[1] + d[1] * newLength,
                           f[2] + d[2] * newLength};
  hook_Report(
      "[CAMERA-COLLISION-POST] sample=%u site=%08X focus=(%.7g,%.7g,%.7g) dir=(%.7g,%.7g,%.7g) "
      "hit=(%.7g,%.7g,%.7g) newlen=%.7g stick=%.7g output=(%.7g,%.7g,%.7g)\n",
      postSamples, site, D(f[0]), D(f[1]), D(f[2]), D(d[0]), D(d[1]), D(d[2]), D(hit[0]), D(hit[1]),
      D(hit[2]), D(newLength), D(stick), D(output[0]), D(output[1]), D(output[2]));
}

void hook_CameraCollisionQueryTrace(uint32_t stage, uint32_t hitCount, uint32_t query) {
  uint32_t controller;
  uint32_t player;
  float position[3];
  if (!TraceCollision() || !ActiveController(&controller) || !PlayerPosition(&player, position) ||
      !guest_IsPointerRange(query, 56)) {
    return;
  }
  if (hook_SwitchPresent("KESTRION_TRACE_CAMERA_QUERY_ALL", &queryAll)) {
    ++querySamples;
  } else if (!EarlyOrFifteenth(&querySamples, 96, 900)) {
    return;
  }
  float camera[3] = {};
  ReadVec3(controller + 0x40, camera);
  float nearPlane = 0.0f;
  float half[3] = {};
  float look[3] = {};
  // The near distance, half extents and look vector are read from the query in stage 2 alone; in
  // other stages they print as zeros.
  if (stage == 2) {
    nearPlane = hook_ReadGuestFloat(query + 12);
    hook_GuestVec3(query + 16, half);
    hook_GuestVec3(query + 44, look);
  }
  float hitPosition[3];
  float hitNormal[3];
  hook_GuestVec3(0x378EE0, hitPosition);
  hook_GuestVec3(0x378EEC, hitNormal);
  hook_Report(
      "[CAMERA-COLLISION-QUERY] sample=%u stage=%u hits=%d camera=(%.7g,%.7g,%.7g) "
      "actor=(%.7g,%.7g,%.7g) near=%.7g half=(%.7g,%.7g,%.7g) look=(%.7g,%.7g,%.7g) "
      "collision-pos=(%.7g,%.7g,%.7g) collision-normal=(%.7g,%.7g,%.7g) obstacle=%08X "
      "hit-actor=%08X t=%.7g\n",
      querySamples, stage, static_cast<int32_t>(hitCount), D(camera[0]), D(camera[1]), D(camera[2]),
      D(position[0]), D(position[1]), D(position[2]), D(nearPlane), D(half[0]), D(half[1]),
      D(half[2]), D(look[0]), D(look[1]), D(look[2]), D(hitPosition[0]), D(hitPosition[1]),
      D(hitPosition[2]), D(hitNormal[0]), D(hitNormal[1]), D(hitNormal[2]), guest_ReadU32(0x378EF8),
      guest_ReadU32(0x378EFC), D(hook_ReadGuestFloat(0x378F00)));
}

// ---- Camera mode, yaw experiment and small ABI traces ----

void hook_CameraModeTrace(uint32_t setter) {
  const uint32_t camera = guest_Context.ecx;
  const bool cinematic = setter == kCinematicSetter;
  const uint32_t esp = guest_Context.esp;
  if (hook_SwitchPresent("KESTRION_TRACE_CAMERA_MODE", &traceMode)) {
    const bool readable = guest_IsPointerRange(camera, 0x58);
    const uint32_t current = readable ? guest_ReadU32(camera + 36) : 0;
    // The two setters have their targets in different words: +48 for the cinematic one, +56 for
    // the other.
    const uint32_t target = readable ? guest_ReadU32(camera + (cinematic ? 48 : 56)) : 0;
    const uint32_t lock = readable ? *guest_HostAddress(camera + 84) : 0;
    const bool stack = guest_IsPointerRange(esp, 8);
    const float transition = stack ? hook_ReadGuestFloat(esp + 4) : 0.0f;
    hook_Report(
        "[CAMERA-MODE] seq=%u mode=%s setter=%08X camera=%08X current=%08X target=%08X "
        "transition=%.7g lock=%u standup=%u esp=%08X return=%08X\n",
        ++modeSequence, cinematic ? "CINEMATIC" : "FOLLOW", setter, camera, current, target,
        D(transition), lock, StandUpFlag, esp, stack ? guest_ReadU32(esp) : 0);
  }
  if (StandUpFlag == 0) return;
  const uint64_t now = hook_NowMs();
  if (hook_SwitchPresent("KESTRION_TRACE_CAMERA_TRANSITION", &traceTransition) ||
      hook_SwitchPresent("KESTRION_TRACE_CAMERA_MODE", &traceMode)) {
    // Opens the five-second window in which hook_CameraStateTrace prints. Another setter call
    // restarts it and sets the sample count back to 0.
    hook_CaptureSchedule.cameraTransition = {now, now + 5000, 0};
  }
  // captureStage moves from 0 to 1 to 2 and does not go back, so the captures cover the first
  // interaction of a run and its end.
  if (cinematic && captureStage == 0) {
    const uint32_t target = hook_ReadGuestWord(camera + 56, 60);
    if (guest_IsPointerRange(target, 0x114)) {
      // Kept for hook_CameraYawRestore. It comes from the follow target at +56, although this
      // branch runs in the cinematic setter.
      savedYaw = hook_ReadGuestFloat(target + 0x10C);
      savedYawValid = 1;
    }
    if (const char* path = host_EnvSwitch("KESTRION_CAPTURE_PRE_INTERACTION_PATH")) {
      d3d8_CaptureDraw(path);
    }
    if (const char* path = host_EnvSwitch("KESTRION_CAPTURE_CAMERA_MODE_PATH")) {
      d3d8_ArmFlipCapture(path);
    }
    if (host_EnvSwitch("KESTRION_CAPTURE_INTERACTION_PATH") != nullptr) {
      hook_CaptureSchedule.interactionShotMs = now + 500;
    }
    captureStage = 1;
  } else if (!cinematic && captureStage == 1) {
    if (host_EnvSwitch("KESTRION_CAPTURE_POST_PDA_DRAW_PREFIX") != nullptr) {
      nv2a_ResetGameplayCapture();
    }
    if (host_EnvSwitch("KESTRION_CAPTURE_CAMERA_RETURN_PATH") != nullptr) {
      hook_CaptureSchedule.cameraReturnShotMs =
          now +
          hook_SwitchNumberOnce("KESTRION_CAPTURE_CAMERA_RETURN_DELAY_MS", 1000, &returnDelay);
    }
    // Stage 2 also lets the inset experiment in hook_CameraCollisionTrace begin.
    captureStage = 2;
  }
}

void hook_CameraYawRestore(uint32_t function) {
  if (function != kOtherSetter ||
      !hook_SwitchPresent("KESTRION_TEST_RESTORE_PRE_PDA_YAW", &yawExperiment) ||
      savedYawValid == 0) {
    return;
  }
  const uint32_t state = hook_ReadGuestWord(kPlayerCameraWord);
  // Returns with the saved yaw still valid, so a later call can try again.
  if (!guest_IsPointerRange(state, 0x118)) return;
  hook_SetGuestF32(state + 0x10C, savedYaw);
  // The neighbouring word gets the same yaw, and +0x114, which hook_CameraStateTrace logs as
  // delta-yaw, becomes 0.
  hook_SetGuestF32(state + 0x110, savedYaw);
  hook_SetGuestF32(state + 0x114, 0.0f);
  hook_Report("[CAMERA-YAW-EXPERIMENT] restored pre-interaction yaw %.7g\n", D(savedYaw));
  savedYawValid = 0;
}

void hook_CameraTiltLoopAbiTrace(uint32_t site, uint32_t expectedEdi, uint32_t currentEdi,
                                 uint32_t expectedEsp, uint32_t currentEsp) {
  // Quiet while both registers match, so just the mismatches draw on the 16 lines. No switch gates
  // this trace.
  if (expectedEdi == currentEdi && expectedEsp == currentEsp) return;
  if (!hook_TakeSample(&tiltLoopLines, 16)) return;
  hook_Report(
      "[CAMERA-TILT-LOOP-ABI] site=%08X expected_edi=%08X current_edi=%08X expected_esp=%08X "
      "current_esp=%08X\n",
      site, expectedEdi, currentEdi, expectedEsp, currentEsp);
}

void hook_VehicleRecenterStepTrace(uint32_t cameraState, float maximumStep, float rawAngle,
                                   float step) {
  if (!hook_SwitchPresent("KESTRION_TRACE_CAMERA_TRANSITION", &traceTransition) ||
      !guest_IsPointerRange(cameraState, 0x160) || !hook_TakeSample(&recenterLines, 1024)) {
    return;
  }
  // Marks a step under 0.005 while the raw angle is still at least 0.005: raw 0.3 with step 0.004
  // gives 1, raw 0.004 with the same step gives 0. A maximum step of 0 or less gives 0.
  const uint32_t premature =
      maximumStep > 0.0f && std::fabs(step) < 0.005f && std::fabs(rawAngle) >= 0.005f ? 1 : 0;
  hook_Report(
      "[VEHICLE-RECENTER-STEP] sample=%u tick=%llu state=%08X mode=%08X max-step=%.9g "
      "raw-angle=%.9g step=%.9g soft=%u legacy-premature=%u\n",
      recenterLines, static_cast<unsigned long long>(hook_NowMs()), cameraState,
      guest_ReadU32(cameraState + 0x158), D(maximumStep), D(rawAngle), D(step),
      *guest_HostAddress(cameraState + 0x15C), premature);
}

// ---- The per-frame camera state ----

void hook_CameraStateTrace(uint64_t nowMs) {
  PgraphFrameCounters counters{};
  nv2a_GetFrameCounters(&counters);
  const PgraphFrameCounters previous = previousCounters;
  // Updated on each call, before the window test, so the first sample of a window shows one call's
  // worth of draws and not all those since the last window.
  previousCounters = counters;
  HookTraceWindow& window = hook_CaptureSchedule.cameraTransition;
  if (window.endMs == 0 || nowMs < window.startMs) return;
  if (nowMs > window.endMs) {
    window = HookTraceWindow{};
    return;
  }
  const uint32_t sample = ++window.samples;
  const uint32_t state = hook_ReadGuestWord(kPlayerCameraWord);
  const bool stateValid = guest_IsPointerRange(state, 0x1AC);
  if (stateValid) {
    float old[3];
    hook_GuestVec3(state + 0x11C, old);
    hook_Report(
        "[CAMERA-RECENTER] mode=%08X soft=%u auto=%u yaw=%.7g delta-yaw=%.7g tilt=%.7g "
        "delta-tilt=%.7g old-pos=(%.7g,%.7g,%.7g) free-yaw=%.7g free-in=%.7g\n",
        guest_ReadU32(state + 0x158), *guest_HostAddress(state + 0x15C),
        *guest_HostAddress(state + 0x15D), D(hook_ReadGuestFloat(state + 0x10C)),
        D(hook_ReadGuestFloat(state + 0x114)), D(hook_ReadGuestFloat(state + 0x100)),
        D(hook_ReadGuestFloat(state + 0x108)), D(old[0]), D(old[1]), D(old[2]),
        D(hook_ReadGuestFloat(state + 0x1A4)), D(hook_ReadGuestFloat(state + 0x1A8)));
  }
  hook_Report("[CAMERA-FRAME-STATS] sample=%u draws=%u vertices=%u clears=%u totals=%u/%u/%u\n",
              sample, counters.draws - previous.draws, counters.vertices - previous.vertices,
              counters.clears - previous.clears, counters.draws, counters.vertices,
              counters.clears);

  const uint32_t camera = hook_ReadGuestWord(kCameraWord);
  uint32_t controller = hook_ReadGuestWord(kControllerWord);
  const bool controllerValid = guest_IsPointerRange(controller, 0x184);
  uint32_t followed = 0;
  if (controllerValid) hook_GuestIdTableLookup(guest_ReadU32(controller + 0x60), &followed);
  float cameraPosition[3] = {};
  float frustum[7] = {};
  if (guest_IsPointerRange(camera, 0xC0)) {
    hook_GuestVec3(camera + 0x40, cameraPosition);
    std::memcpy(frustum, guest_HostAddress(camera + 0xA0), sizeof frustum);
  }
  float desired[3] = {};
  if (controllerValid) hook_GuestVec3(controller + 0x40, desired);
  uint32_t player;
  float playerPosition[3] = {};
  const bool playerValid = PlayerPosition(&player, playerPosition);
  hook_Report(
      "[CAMERA-TRANSITION] sample=%u camera=%08X controller=%08X/%08X state=%08X/%08X "
      "followed=%08X/%08X blend=%.7g/%.7g lock=%u pos=(%.7g,%.7g,%.7g) "
      "frustum=(%.7g,%.7g,%.7g,%.7g,%.7g,%.7g,%.7g) desired=(%.7g,%.7g,%.7g) "
      "actor=(%.7g,%.7g,%.7g)\n",
      sample, camera, controller, controllerValid ? guest_ReadU32(controller) : 0, state,
      stateValid ? guest_ReadU32(state + 0x158) : 0, followed,
      guest_IsPointerRange(followed, 0x15C) ? guest_ReadU32(followed + 0x158) : 0,
      D(hook_ReadGuestFloat(0x414134)), D(hook_ReadGuestFloat(0x414138)), *guest_HostAddress(0x41413C),
      D(cameraPosition[0]), D(cameraPosition[1]), D(cameraPosition[2]), D(frustum[0]),
      D(frustum[1]), D(frustum[2]), D(frustum[3]), D(frustum[4]), D(frustum[5]), D(frustum[6]),
      D(desired[0]), D(desired[1]), D(desired[2]), D(playerPosition[0]), D(playerPosition[1]),
      D(playerPosition[2]));

  if (!stateValid || !playerValid || !guest_IsPointerRange(player, 0xF0)) return;
  float actorZ[3];
  // This is +0xD0, the third 16-byte row of the block at +0xB0; the position that PlayerPosition
  // reads at +0xE0 is the fourth. The 0xF0 range above covers both.
  hook_GuestVec3(player + 0xB0 + 32, actorZ);
  const float rel[3] = {cameraPosition[0] - playerPosition[0],
                        cameraPosition[1] - playerPosition[1],
                        cameraPosition[2] - playerPosition[2]};
  // The sign of the dot product tells the camera's side of the player: positive means the side the
  // actor's z row points to, negative the opposite one.
  hook_Report(
      "[CAMERA-PLACEMENT] sample=%u stick=%.7g/%.7g tilt=%.7g yaw=%.7g actor-z=(%.7g,%.7g,%.7g) "
      "rel=(%.7g,%.7g,%.7g) rel-dot-actor-z=%.7g\n",
      sample, D(controllerValid ? hook_ReadGuestFloat(controller + 0xF8) : 0.0f),
      D(controllerValid ? hook_ReadGuestFloat(controller + 0xFC) : 0.0f), D(hook_ReadGuestFloat(state + 0x100)),
      D(hook_ReadGuestFloat(state + 0x10C)), D(actorZ[0]), D(actorZ[1]), D(actorZ[2]), D(rel[0]),
      D(rel[1]), D(rel[2]), D(rel[0] * actorZ[0] + rel[1] * actorZ[1] + rel[2] * actorZ[2]));
  if (!guest_IsPointerRange(camera, 0x50)) return;
  float redZ[3];
  hook_GuestVec3(camera + 0x30, redZ);
  float toActor[3] = {-rel[0], -rel[1], -rel[2]};
  float unit[3] = {};
  // If the two positions coincide, Normalise fails, `unit` stays zero and the dot product comes
  // out as 0.
  Normalise(toActor, unit);
  // With a unit z row, 1 means it points straight at the player and -1 straight away; the line
  // prints the negated value as well.
  const float dot = redZ[0] * unit[0] + redZ[1] * unit[1] + redZ[2] * unit[2];
  hook_Report(
      "[CAMERA-ORIENTATION] sample=%u red-z=(%.7g,%.7g,%.7g) to-actor=(%.7g,%.7g,%.7g) "
      "dot-z=%.7g dot-minus-z=%.7g\n",
      sample, D(redZ[0]), D(redZ[1]), D(redZ[2]), D(unit[0]), D(unit[1]), D(unit[2]), D(dot),
      D(-dot));
}
