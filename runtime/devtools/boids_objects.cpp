// Developer tools: the seagull objects of the flock and the boids frame hook that moves them.
// Birds are always reached through devtools_BoidObject, so a freed or reused guest object is
// never called through a stale method table.
#include "runtime/devtools/devtools.h"
#include "runtime/devtools/devtools_internal.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kBirdClass = 0x2E0468;
constexpr uint32_t kBirdObjectBytes = 0x300;
constexpr uint32_t kBirdSeed = 0xB01D51;
// Bird i starts its own animation stream at kAnimationSeed + i * kAnimationSeedStride, so the
// birds do not flap in step.
constexpr uint32_t kAnimationSeed = 0x854736FA;
constexpr uint32_t kAnimationSeedStride = 0x11ABCC23;
constexpr const char* kOutdoorText =
    "Boids require an active outdoor province. Resume gameplay and try again.";
constexpr const char* kPlayerText =
    "Player position is unavailable. Resume gameplay and try again.";

struct BirdObject {
  uint32_t id;        // render node id; 0 when none
  uint32_t nameHash;  // of "velko_boid_NN"
  uint32_t record;    // animation state record as last seen
  float savedSpeed;   // the record's own playback speed
  float flapTimer;
  float glideTimer;
  float lastPhase;
  uint32_t animationRandom;
};

BirdObject birdObjects[kBoidCount];
bool flockActive = false;
bool frameBusy = false;
uint32_t lastWorld = 0;

constexpr uint32_t kBoidFunctions[] = {
    kDevObjectById,      kDevTemplateAttribute, kDevGroupLoader,
    kDevCompleteLoads,   kDevAttributeListInit, kDevAttributeConstruct,
    kDevAttributeAppend, kDevCreateObject,      kDevObjectByName,
};

uint32_t Hash(const char* text) {
  return devtools_TemplateNameHash(text);
}

// The flock's generator again, but on the bird's own state, so animation draws never change the
// flight paths.
float NextUniform(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return static_cast<float>(*state >> 8) / 16777216.0f;
}

bool IsOutdoor(uint32_t world) {
  return world == kDevSouthernProvince || world == kDevNorthernProvince;
}

bool SeagullReady(uint32_t scratch) {
  return devtools_FindLoadedTemplate(Hash("global_seagull")) != 0 &&
         devtools_GuestCall(scratch, kDevTemplateAttribute, 0,
                            {Hash("template_seagull"), kDevGeometryFileHash}) != 0;
}

// Undoes a partial spawn: devtools_RemoveBoids destroys the birds whose ids were already recorded
// and clears the entries, and the 0 becomes the result of devtools_SpawnBoids.
int FailSpawn(uint32_t scratch, const char* format, uint32_t bird) {
  host_PreviewLog("boids", format, bird);
  devtools_RemoveBoids(scratch);
  return 0;
}

// Flap and glide through the flight animation's phase and speed.
void Animate(uint32_t i, uint32_t object, float dt) {
  BirdObject& bird = birdObjects[i];
  const uint32_t controller = guest_ReadU32(object + 0x11C);
  if (!guest_IsPointerRange(controller, 0x50) || guest_ReadU32(controller + 4) != 1) return;
  const uint32_t record = guest_ReadU32(controller + 8);
  if (!guest_IsPointerRange(record, 0xB50)) return;
  const float phase = devtools_ReadFloat(record + 0xB20);
  const float speed = devtools_ReadFloat(record + 0xB3C);
  const bool phaseUsable = std::isfinite(phase) && phase >= 0.0f && phase <= 1.0f;
  // A record not seen before: its speed is saved before a glide overwrites it with 0, since that
  // is what flapping restores. A speed of zero or less, or an unusable phase, leaves the bird
  // alone until a later frame.
  if (record != bird.record) {
    if (!phaseUsable || !std::isfinite(speed) || speed <= 0.0f) return;
    bird.savedSpeed = speed;
    bird.record = record;
    bird.animationRandom = kAnimationSeed + i * kAnimationSeedStride;
    bird.lastPhase = phase;
    bird.glideTimer = 0.0f;
    bird.flapTimer = 2.0f + 4.0f * (static_cast<float>(bird.animationRandom >> 8) / 16777216.0f);
  }
  if (std::isfinite(dt) && phaseUsable) {
    const float m = dt < 0.25f ? dt : 0.25f;
    if (bird.glideTimer > 0.0f) {
      bird.glideTimer = bird.glideTimer - m > 0.0f ? bird.glideTimer - m : 0.0f;
      if (bird.glideTimer == 0.0f)
        bird.flapTimer = 3.0f + 3.0f * NextUniform(&bird.animationRandom);
    } else {
      bird.flapTimer = bird.flapTimer - m > 0.0f ? bird.flapTimer - m : 0.0f;
      // A glide starts as the phase passes 0.25, so the wings freeze close to where they already
      // are. Going from 0.22 to 0.27 starts one; 0.9 to 0.3 also does, as the cycle wrapped and
      // passed 0.25; 0.3 to 0.4 waits for the next cycle.
      if (bird.flapTimer == 0.0f && phase >= 0.25f &&
          (bird.lastPhase < 0.25f || bird.lastPhase > phase)) {
        bird.glideTimer = 4.0f + 4.0f * NextUniform(&bird.animationRandom);
      }
    }
    // While gliding, the phase is written as 0.25 below, so the same value is remembered here;
    // otherwise an older phase could look like a fresh crossing when flapping resumes.
    bird.lastPhase = bird.glideTimer > 0.0f ? 0.25f : phase;
  }
  if (bird.glideTimer > 0.0f) {
    devtools_WriteFloat(record + 0xB3C, 0.0f);
    devtools_WriteFloat(record + 0xB20, 0.25f);
  } else {
    devtools_WriteFloat(record + 0xB3C, bird.savedSpeed);
  }
}

// Turns the bird along its flight direction and moves it to its simulated position.
void Pose(uint32_t scratch, uint32_t i, uint32_t object) {
  const BoidBird& bird = devtools_BoidsFlock()->birds[i];
  const float vx = bird.velocity[0], vz = bird.velocity[2];
  const float n = std::sqrt(vx * vx + vz * vz);
  // Near zero speed there is no heading and the division could fail, so the object keeps the
  // direction it had.
  if (n > 0.01f) {
    // Three rows of four floats. Flying along +z gives (-1,0,0), (0,1,0), (0,0,-1): the third row
    // points backwards. It lands at object + 0xD0, the same offset at which PlayerPlacement reads
    // the player's actor and negates the values.
    const float rows[12] = {-vz / n, 0, vx / n, 0, 0, 1, 0, 0, -vx / n, 0, -vz / n, 0};
    std::memcpy(guest_HostAddress(object + 176), rows, sizeof rows);
  }
  const uint32_t position = scratch + 256;
  for (int c = 0; c < 3; ++c) devtools_WriteFloat(position + 4 * c, bird.position[c]);
  const uint32_t move = devtools_GuestMethod(object, 100);
  if (move != 0) {
    const uint32_t arguments[1] = {position};
    guest_CallWithArgs(scratch, move, object, 1, arguments);
  }
  devtools_ClearNodeHiddenBits(guest_ReadU32(object + 8));
}

// The player's position and horizontal forward; false when the player cannot be placed.
bool PlayerPlacement(uint32_t scratch, float position[3], float forward[3]) {
  const uint32_t player = devtools_GuestCall(scratch, kDevObjectByName, 0, {kDevPlayerNameHash});
  const uint32_t actor = devtools_ActorObject(player);
  if (actor == 0) return false;
  const uint32_t method = devtools_GuestMethod(actor, 0x34);
  if (method == 0) return false;
  const uint32_t arguments[1] = {scratch + 256};
  guest_CallWithArgs(scratch, method, actor, 1, arguments);
  for (int c = 0; c < 3; ++c) position[c] = devtools_ReadFloat(scratch + 256 + 4 * c);
  forward[0] = -devtools_ReadFloat(actor + 0xD0);
  forward[1] = 0.0f;
  forward[2] = -devtools_ReadFloat(actor + 0xD8);
  for (int c = 0; c < 3; ++c) {
    if (!std::isfinite(position[c]) || !std::isfinite(forward[c])) return false;
  }
  return true;
}

}  // namespace

int devtools_BoidsActive() {
  return flockActive ? 1 : 0;
}

uint32_t devtools_BoidObject(uint32_t scratch, uint32_t i) {
  if (i >= kBoidCount || birdObjects[i].id == 0) return 0;
  const uint32_t object = devtools_GuestCall(scratch, kDevObjectById, 0, {birdObjects[i].id});
  // The range test comes first so the two reads stay inside the object. Class and name hash must
  // both match, since an id may by now belong to something else; any mismatch counts as no bird.
  if (!guest_IsPointerRange(object, kBirdObjectBytes) || guest_ReadU32(object) != kBirdClass ||
      guest_ReadU32(object + 4) != birdObjects[i].nameHash) {
    return 0;
  }
  return object;
}

// Looks up each bird while its id is still stored, calls its destroy method, then clears the entry
// even when nothing was found. For cleared entries no guest call is made, so repeating the removal
// is harmless.
void devtools_RemoveBoids(uint32_t scratch) {
  for (uint32_t i = 0; i < kBoidCount; ++i) {
    const uint32_t object = devtools_BoidObject(scratch, i);
    const uint32_t destroy = object != 0 ? devtools_GuestMethod(object, 16) : 0;
    if (destroy != 0) {
      const uint32_t arguments[1] = {0};
      guest_CallWithArgs(scratch, destroy, object, 1, arguments);
    }
    birdObjects[i] = BirdObject{};
  }
  flockActive = false;
}

int devtools_SpawnBoids(uint32_t scratch, const float position[3], const float forward[3]) {
  uint32_t geometry = 0;
  if (devtools_FindLoadedTemplate(Hash("global_seagull")) != 0) {
    geometry = devtools_GuestCall(scratch, kDevTemplateAttribute, 0,
                                  {Hash("template_seagull"), kDevGeometryFileHash});
  }
  // The group is loaded only when the geometry attribute could not be found, and SeagullReady then
  // repeats both checks, as the load may not have worked.
  if (geometry == 0) devtools_LoadAnyTemplateGroup(scratch, "template_misc");
  if (!SeagullReady(scratch)) {
    host_PreviewLog("boids", "Seagull assets unavailable; spawn cancelled");
    return 0;
  }

  // Only x and z count. Forward (3, 0, 4) gives n = 5 and the direction (0.6, 0.8), so the centre
  // lies 15 and 20 units away and 3 up; a forward with almost no horizontal part falls back to +z.
  const float n = std::sqrt(forward[0] * forward[0] + forward[2] * forward[2]);
  const float dx = n > 0.01f ? forward[0] / n : 0.0f;
  const float dz = n > 0.01f ? forward[2] / n : 1.0f;
  const float centre[3] = {position[0] + 25.0f * dx, position[1] + 3.0f, position[2] + 25.0f * dz};
  BoidFlock* flock = devtools_BoidsFlock();
  devtools_BoidsInit(flock, centre, kBirdSeed);

  // Parts of one scratch block: the vector argument of Pose at 256, the matrix at 320 to 383, the
  // name at 512, then the attribute pair and list. They must not overlap, as the create call is
  // given matrix, name and list together.
  const uint32_t pair = scratch + 1024, list = scratch + 1536;
  const uint32_t matrix = scratch + 320, nameAddress = scratch + 512;
  for (uint32_t i = 0; i < kBoidCount; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "velko_boid_%02u", i);
    birdObjects[i] = BirdObject{};
    birdObjects[i].nameHash = Hash(name);
    devtools_GuestCall(scratch, kDevAttributeListInit, list, {0});
    devtools_SetSpawnAttribute(scratch, pair, list, "objecttype", "static");
    devtools_SetSpawnAttribute(scratch, pair, list, "geometryfile", "global_seagull");
    devtools_SetSpawnAttribute(scratch, pair, list, "dieuponhibernation", "true");
    devtools_SetSpawnAttribute(scratch, pair, list, "name", name);
    const float* p = flock->birds[i].position;
    const float placement[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, p[0], p[1], p[2], 1};
    std::memcpy(guest_HostAddress(matrix), placement, sizeof placement);
    devtools_WriteText(nameAddress, name);
    const uint32_t object =
        devtools_GuestCall(scratch, kDevCreateObject, kDevCreatorObject,
                           {Hash("template_seagull"), nameAddress, matrix, list, 0});
    const uint32_t node =
        guest_IsPointerRange(object, kBirdObjectBytes) ? guest_ReadU32(object + 8) : 0;
    if (node == 0 || guest_ReadU32(object) != kBirdClass || !guest_IsPointerRange(node, 0x34)) {
      return FailSpawn(scratch, "Spawn failed at bird %u", i);
    }
    // Recorded before the animation is started, so a failure further down can find and destroy
    // this bird too.
    birdObjects[i].id = guest_ReadU32(node + 40);
    devtools_ClearNodeHiddenBits(node);
    const uint32_t start = devtools_GuestMethod(object, 300);
    const uint32_t arguments[3] = {Hash("global_seagull_fly"), 10, 1};
    if (start == 0 || guest_CallWithArgs(scratch, start, object, 3, arguments) == 0) {
      return FailSpawn(scratch, "Seagull animation unavailable", i);
    }
    const uint32_t controller = guest_ReadU32(object + 284);
    if (!guest_IsPointerRange(controller, 0x50)) {
      return FailSpawn(scratch, "Seagull animation controller unavailable", i);
    }
    guest_HostAddress(controller + 48)[0] = 0;
  }
  // Set after the last bird has passed its checks, so the frame hook never animates a partial
  // flock.
  flockActive = true;
  host_PreviewLog("boids", "Created %u birds at %.1f,%.1f,%.1f", kBoidCount, centre[0], centre[1],
                  centre[2]);
  return 1;
}

void hook_BoidsFrame(float frameSeconds, uint32_t secondArgument) {
  if (frameBusy) return;
  // Taking the request comes after the busy test, so a nested entry cannot use it up. Each later
  // return, and the end of the hook, reports a result when there was a request.
  const bool request = devtools_TakeBoidsRequest() != 0;
  if (!request && !flockActive) return;
  if (!devtools_InGameplay()) {
    if (request) devtools_ReportSpawnResult(0, kOutdoorText);
    return;
  }
  // A time outside 0 to 1 s, or not a number, counts as 0: the flock then neither advances,
  // animates nor moves.
  const float dt = std::isfinite(frameSeconds) && frameSeconds >= 0.0f && frameSeconds <= 1.0f
                       ? frameSeconds
                       : 0.0f;
  for (uint32_t address : kBoidFunctions) {
    if (!devtools_HasGuestFunction(address)) {
      if (request) devtools_ReportSpawnResult(0, "Boid creation functions are unavailable.");
      return;
    }
  }

  // The calls into the guest may disturb its context, so it is saved here and put back at the end.
  // A return added in between would skip that and also leave frameBusy set, which stops the hook
  // for good.
  GuestContextSnapshot snapshot;
  guest_SaveContext(&snapshot);
  frameBusy = true;
  const uint32_t scratch = devtools_ScratchAddress();
  const char* result = nullptr;
  int32_t created = 0;
  const uint32_t world = guest_ReadU32(kDevCurrentWorld);
  if (world != lastWorld) {
    devtools_RemoveBoids(scratch);
    lastWorld = world;
  }
  if (!IsOutdoor(world)) {
    devtools_RemoveBoids(scratch);
    result = kOutdoorText;
  } else {
    // Bird 0 stands for the flock: when it is gone, the rest are removed as well. Other missing
    // birds are skipped one at a time in the loop below.
    if (flockActive && devtools_BoidObject(scratch, 0) == 0) devtools_RemoveBoids(scratch);
    if (request) {
      float position[3], forward[3];
      if (!PlayerPlacement(scratch, position, forward)) {
        result = kPlayerText;
      } else {
        // The old birds go first, because spawning resets the entries that hold their ids and
        // gives the new birds the same names.
        devtools_RemoveBoids(scratch);
        created = devtools_SpawnBoids(scratch, position, forward);
        result = created != 0
                     ? "Created 15 birds near the player. Click again to replace the flock."
                     : "Could not create the flock. See the preview log for details.";
      }
    }
  }

  if (flockActive) {
    const uint32_t steps = devtools_BoidsAdvance(devtools_BoidsFlock(), dt);
    for (uint32_t i = 0; i < kBoidCount; ++i) {
      const uint32_t object = devtools_BoidObject(scratch, i);
      if (object == 0) continue;
      if (dt > 0.0f) Animate(i, object, dt);
      // Animation runs on frame time, but positions change only with a simulation step, so a frame
      // shorter than 1/30 s may leave the bird where it is.
      if (steps > 0) Pose(scratch, i, object);
    }
  }
  frameBusy = false;
  guest_RestoreContext(&snapshot);
  if (request) devtools_ReportSpawnResult(created, result);
}
