// The display hooks: the widescreen HUD's scope stack and prompt stretch, the camera options at
// the game's projection routine, the frame-rate repairs of the game's per-frame arithmetic, the
// recovery of a failed graphics-device creation and the one-time install of the presentation
// callbacks with the vehicle frame recorder they feed.
#include "runtime/hooks/hooks_internal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/d3d/d3d.h"
#include "runtime/hooks/guest_values.h"
#include "runtime/options/options.h"

namespace {

// ---- HUD ----

// The game's 2D stream words: vertices of 20 bytes (x first), quads of 28 bytes with their left
// and right edges as signed 16-bit values at +16 and +20.
constexpr uint32_t kStreamVertexBase = 0x7AC800;
// Vertices are tracked by address (start and next), quads by base and count. Push and pop have to
// treat the two differently for that reason.
constexpr uint32_t kStreamVertexNext = 0x7AC804;
constexpr uint32_t kStreamQuadBase = 0x7AC810;
constexpr uint32_t kStreamQuadCount = 0x7AC814;
constexpr uint32_t kVertexBytes = 20;
constexpr uint32_t kQuadBytes = 28;
// In bytes: 0x37000 is 225280, room for 11264 vertices of 20 bytes.
constexpr uint32_t kStreamVertexLimit = 0x37000;
constexpr uint32_t kStreamQuadLimit = 2500;

// Deeper pushes are still counted but keep no scope, so their pops stay matched.
constexpr uint32_t kHudScopeEntries = 16;
constexpr uint32_t kHudAnchorEntries = 128;
constexpr uint32_t kHudDrawMethod = 0x20AB50;  // the class method at +24 every element must have
constexpr uint32_t kHudAnchorFirst = 0x35C000;
constexpr uint32_t kHudAnchorLast = 0x363EFF;

constexpr uint32_t kListedElements[] = {0x342F80, 0x342FAC, 0x34300C, 0x34303C,
                                        0x343068, 0x3430AC, 0x3433CC};
constexpr uint32_t kListedStyle = 0x342F30;
constexpr uint32_t kSpecialElement = 0x35CDC8;
constexpr uint32_t kSpecialClass = 0x2EC264;
constexpr uint32_t kSpecialStyle = 0x364170;
constexpr uint32_t kPlainClass = 0x2F55A0;
constexpr uint32_t kAnchoredStyles[] = {0x363FD0, 0x364028, 0x364218, 0x364268};
// Indexed by alignment % 3, the horizontal part of the alignment number.
constexpr uint32_t kAnchorAlignmentFloats[] = {0x3015B4, 0x3015BC, 0x3015C0};

// Taken at the push and used at the pop: where both streams stood, and the centre and factor for
// what is drawn in between. With active at 0 the pop changes nothing.
struct HudScope {
  uint32_t vertexStart;
  uint32_t vertexBase;
  uint32_t quadStart;
  uint32_t quadBase;
  float centreX;
  float squeeze;
  uint32_t active;
  uint32_t keepEdges;
};

// Links an element to the x it was aligned to, together with the element's own x at that time, so
// that a later move can be added.
struct HudAnchor {
  uint32_t element;  // 0 = free
  uint32_t classWord;
  float anchorX;
  float recordedX;
};
static_assert(sizeof(HudAnchor) == 16);

HudScope hudScopes[kHudScopeEntries];
uint32_t hudDepth = 0;
HudAnchor hudAnchors[kHudAnchorEntries];

bool IsListed(uint32_t element) {
  for (uint32_t listed : kListedElements) {
    if (listed == element) return true;
  }
  return false;
}

bool IsAnchoredStyle(uint32_t style) {
  for (uint32_t anchored : kAnchoredStyles) {
    if (anchored == style) return true;
  }
  return false;
}

bool InAnchorRange(uint32_t element) {
  return element >= kHudAnchorFirst && element <= kHudAnchorLast;
}

// The element's anchor entry, or null (a free entry ends the search: entries are never cleared).
HudAnchor* FindAnchor(uint32_t element) {
  for (HudAnchor& anchor : hudAnchors) {
    if (anchor.element == 0) return nullptr;
    if (anchor.element == element) return &anchor;
  }
  return nullptr;
}

// The factor that narrows 4:3 content for the chosen aspect ratio. For 16:9 it is 36 / 48 = 0.75,
// for 4:3 it is 1.
float AppliedSqueeze() {
  int width = 4;
  int height = 3;
  options_AspectRatioFraction(&width, &height);
  return static_cast<float>(height * 4) / static_cast<float>(width * 3);
}

// ---- Frame-rate repairs ----

struct FrameGateState {
  uint32_t lastObject;
  // The update number the next call must bring; a gap means the stored remainder no longer belongs
  // to the sequence.
  uint32_t expectedUpdate;
  double time;
  // Step amounts collected since the last time the gate opened.
  double value;
  uint32_t parity;
};
FrameGateState frameGate{};
// A single remainder shared by all callers of hook_FrameFractionCarry.
double fractionCarry = 0.0;
HookSwitchAnswer turbulenceFixOff = -1;
HookSwitchAnswer turretStabilityOff = -1;

constexpr uint32_t kTurretClass = 0x2E70E4;

// ---- Camera ----

constexpr uint32_t kGameCamera = 0x6437B4;  // the live game camera
constexpr uint32_t kGameCameraClass = 0x300DC4;
constexpr uint32_t kCameraProjection = 0x1F8F10;
constexpr uint32_t kWidescreenFlag = 0x6437D0;  // byte
constexpr uint32_t kDefaultFov = 0x300DC8;      // the class's default field of view and aspect
constexpr uint32_t kDefaultAspect = 0x300DCC;

// The extent of 0x100 bytes also covers the read at +0xA0 that the callers make afterwards.
bool IsGameCamera(uint32_t camera) {
  return hook_HasClassWord(camera, kGameCameraClass, 0x100);
}

// ---- Renderer recovery ----

uint32_t rendererTestFired = 0;

// ---- Presentation callbacks and the vehicle frame recorder ----

struct VehicleFrameRecord {
  uint64_t totalPresents;
  uint64_t presentTime;
  uint64_t frequency;
  uint32_t word4140CC;
  uint32_t controller;
  uint32_t followId;
  uint32_t followed;
  uint32_t mode;
  uint32_t word413FA0;
  uint32_t controllerF8;
  uint32_t presentSite;
  uint8_t followedMatrix[64];
  uint8_t controllerMatrix[64];
  uint8_t cameraMatrix[64];
};
// 24 bytes of 64-bit values, 32 of words and 192 of matrices, with no padding.
static_assert(sizeof(VehicleFrameRecord) == 248);
// Must stay a power of two, because the recorder masks its running count with this number minus 1.
constexpr uint32_t kVehicleFrameRing = 4096;

uint32_t callbacksInstalled = 0;
VehicleFrameRecord* vehicleFrames = nullptr;
uint32_t vehicleFrameCount = 0;

constexpr uint32_t kCameraControllerWord = 0x41410C;
constexpr uint32_t kCameraControllerClass = 0x2E6FD4;
constexpr uint32_t kCameraWord = 0x414104;
constexpr uint32_t kIdTableKeys = 0x624070;
constexpr uint32_t kIdTableValues = 0x614070;
constexpr uint32_t kIdTableSlots = 16384;

}  // namespace

// ---- HUD ----

void hook_HudAspectPush(uint32_t element) {
  // The depth goes up before any test, so each push has its pop even when the element is refused.
  // All refusals below simply return and leave the cleared scope inactive.
  const uint32_t depth = hudDepth;
  if (hudDepth != UINT32_MAX) ++hudDepth;
  if (depth >= kHudScopeEntries) return;
  HudScope& scope = hudScopes[depth];
  // Wipes what an earlier element left at this depth; without it an early return could leave an
  // old active scope for the pop.
  scope = HudScope{};

  const uint32_t classWord = hook_ReadGuestWord(element);
  const bool listed = IsListed(element);
  const bool special = element == kSpecialElement && classWord == kSpecialClass &&
                       hook_ReadGuestWord(element + 0x2C) == 0;
  const bool plain = hook_HasClassWord(element, kPlainClass, 0x31);
  const HudAnchor* anchor = InAnchorRange(element) ? FindAnchor(element) : nullptr;
  // Whatever is not listed, special or plain needs a recorded anchor. The class word must still
  // match as well, or the entry describes an object that has since been replaced at this address.
  const bool anchored = !listed && !special && !plain;
  if (anchored &&
      (anchor == nullptr || !guest_IsPointerRange(element, 4) || anchor->classWord != classWord)) {
    return;
  }

  const uint32_t style = hook_ReadGuestWord(element + 4);
  // Covers the style floats at +0x3C and +0x48 that are read further down.
  if (!guest_IsPointerRange(style, 0x50)) return;
  if (listed && style != kListedStyle) return;
  if (!listed && special && style != kSpecialStyle) return;
  if (anchored && !IsAnchoredStyle(style)) return;
  if (hook_ReadGuestWord(classWord + 24, 4, 0) != kHudDrawMethod) return;

  const float squeeze = AppliedSqueeze();
  // At 4:3 there is nothing to squeeze. Listed elements still open a scope with factor 1, because
  // hook_HudLineScale works only inside an active one.
  if (squeeze == 1.0f && !listed) return;
  scope.squeeze = squeeze;
  scope.keepEdges = special ? 1 : 0;
  if (listed || special) {
    // The middle of the 640-unit wide screen.
    scope.centreX = 320.0f;
  } else {
    if (!guest_IsPointerRange(element, 0x20)) return;
    float x = hook_ReadGuestFloat(element + 0x1C);
    // Moves the anchor along with the element: recorded at 100 with anchor 120 and now at 110, it
    // gives 130.
    if (anchored) x = x + anchor->anchorX - anchor->recordedX;
    scope.centreX =
        (x + hook_ReadGuestFloat(style + 0x48)) * hook_ReadGuestFloat(style + 0x3C) + hook_ReadGuestFloat(0x7AB5C8);
  }
  scope.vertexStart = guest_ReadU32(kStreamVertexNext);
  scope.vertexBase = guest_ReadU32(kStreamVertexBase);
  scope.quadStart = guest_ReadU32(kStreamQuadCount);
  scope.quadBase = guest_ReadU32(kStreamQuadBase);
  // Set last, after all tests. A centre that is not finite would spoil every vertex, and a start
  // below the base would make the pop's length meaningless.
  scope.active =
      std::isfinite(scope.centreX) && scope.vertexBase != 0 && scope.vertexStart >= scope.vertexBase
          ? 1
          : 0;
}

// Squeezes what was added to both streams since the matching push. It must run before the game
// draws or restarts the streams; if a base has changed or a position went back, nothing is
// written.
void hook_HudAspectPop() {
  if (hudDepth == 0) return;
  --hudDepth;
  if (hudDepth >= kHudScopeEntries) return;
  const HudScope& scope = hudScopes[hudDepth];
  if (scope.active == 0) return;

  const uint32_t vertexBase = guest_ReadU32(kStreamVertexBase);
  const uint32_t vertexNext = guest_ReadU32(kStreamVertexNext);
  const uint32_t quadBase = guest_ReadU32(kStreamQuadBase);
  const uint32_t quadCount = guest_ReadU32(kStreamQuadCount);
  if (vertexBase != scope.vertexBase || vertexNext < scope.vertexStart ||
      vertexNext - vertexBase > kStreamVertexLimit ||
      (vertexNext - scope.vertexStart) % kVertexBytes != 0 || quadBase != scope.quadBase ||
      quadCount < scope.quadStart || quadCount > kStreamQuadLimit) {
    return;
  }
  // The limits above do not keep a stream placed near the top of guest memory inside it: what
  // was drawn since the push must lie in guest RAM, else nothing is written.
  const uint64_t vertexBytes = vertexNext - scope.vertexStart;
  // Computed in 64 bits, so that a large base or count cannot wrap round to a low address that
  // passes the range test.
  const uint64_t quadFirst = uint64_t{quadBase} + uint64_t{kQuadBytes} * scope.quadStart;
  const uint64_t quadBytes = uint64_t{kQuadBytes} * (quadCount - scope.quadStart);
  if (vertexBytes != 0 && !guest_IsPointerRange(scope.vertexStart, vertexBytes)) return;
  if (quadBytes != 0 && (quadFirst > UINT32_MAX ||
                         !guest_IsPointerRange(static_cast<uint32_t>(quadFirst), quadBytes))) {
    return;
  }

  const float centre = scope.centreX;
  const float squeeze = scope.squeeze;
  for (uint32_t vertex = scope.vertexStart; vertex < vertexNext; vertex += kVertexBytes) {
    const float x = hook_ReadGuestFloat(vertex);
    // The special element keeps vertices at or beyond the screen edges, so its full-width parts
    // still reach both sides while the rest is squeezed.
    if (scope.keepEdges != 0 && (x <= 0.0f || x >= 639.5f)) continue;
    // With centre 320 and factor 0.75, x = 0 goes to 80 and x = 640 to 560; the centre itself
    // stays in place.
    hook_SetGuestF32(vertex, (x - centre) * squeeze + centre);
  }
  for (uint64_t quad = quadFirst; quad < quadFirst + quadBytes; quad += kQuadBytes) {
    const uint32_t at = static_cast<uint32_t>(quad);
    int16_t left;
    int16_t right;
    std::memcpy(&left, guest_HostAddress(at + 16), 2);
    std::memcpy(&right, guest_HostAddress(at + 20), 2);
    // A quad that spans the whole screen is left alone, whatever the element.
    if (left <= 0 && right >= 640) continue;
    // Rounds outwards so that the quad does not lose a column. With centre 320 and factor 0.75,
    // edges 101 and 203 become 155.75 and 232.25 and are stored as 155 and 233.
    left = static_cast<int16_t>(std::floor((static_cast<float>(left) - centre) * squeeze + centre));
    right =
        static_cast<int16_t>(std::ceil((static_cast<float>(right) - centre) * squeeze + centre));
    std::memcpy(guest_HostAddress(at + 16), &left, 2);
    std::memcpy(guest_HostAddress(at + 20), &right, 2);
  }
}

float hook_HudLineScale(float width, float first, float second) {
  // Uses the innermost scope. Beyond the recorded depth there is none to ask, so the line keeps
  // its width.
  if (hudDepth == 0 || hudDepth > kHudScopeEntries) return 1.0f;
  const HudScope& scope = hudScopes[hudDepth - 1];
  if (scope.active == 0) return 1.0f;
  int renderWidth = 640;
  int renderHeight = 480;
  options_InternalRenderSize(&renderWidth, &renderHeight);
  const float squeezed = first * scope.squeeze;
  // The line's thickness in render pixels after the squeeze. With width 1, first 1, second 0,
  // factor 0.75 and a height of 480 it is 0.75, so the result is 1.333 and the line becomes one
  // pixel thick again. Zero and NaN give 1.
  const float v = std::sqrt(squeezed * squeezed + second * second) * std::fabs(width) *
                  static_cast<float>(renderHeight) / 480.0f;
  return v > 0.0f && v < 1.0f ? 1.0f / v : 1.0f;
}

float hook_HudAspectRatio() {
  // The depth can exceed the array, so the search is limited to the recorded scopes.
  const uint32_t open = hudDepth < kHudScopeEntries ? hudDepth : kHudScopeEntries;
  for (uint32_t i = 0; i < open; ++i) {
    // The scope's pop will squeeze the content already; a second correction here would apply the
    // ratio twice.
    if (hudScopes[i].active != 0) return 1.0f;
  }
  int width = 0;
  int height = 0;
  options_AspectRatioFraction(&width, &height);
  if (width == 0 || height == 0) return 1.0f;
  // The inverse of AppliedSqueeze: 48 / 36 = 1.333 for 16:9.
  return static_cast<float>(width * 3) / static_cast<float>(height * 4);
}

void hook_HudAnchorRecord(uint32_t element, float x, uint32_t alignment) {
  if (alignment > 8 || !InAnchorRange(element)) return;
  HudAnchor* entry = nullptr;
  for (HudAnchor& anchor : hudAnchors) {
    // Entries fill from the front and are not released, so the first free one proves that the
    // element is not stored further on. When all 128 are taken, new elements are ignored.
    if (anchor.element == element || anchor.element == 0) {
      entry = &anchor;
      break;
    }
  }
  if (entry == nullptr) return;
  // Claimed before the style is tested. A new entry with an unfit style keeps class word 0 until a
  // later call finds a fitting one.
  entry->element = element;
  if (!IsAnchoredStyle(guest_ReadU32(element + 4))) return;
  entry->classWord = guest_ReadU32(element);
  // Alignment 7 gives 7 % 3 = 1, the second float.
  entry->anchorX = x + hook_ReadGuestFloat(kAnchorAlignmentFloats[alignment % 3]);
  entry->recordedX = hook_ReadGuestFloat(element + 0x1C);
}

// ---- Camera options ----

float hook_CameraDrawDistanceScale(uint32_t camera, float distance) {
  // The exact comparison is meant: only the camera's own stored distance is scaled, and other
  // values pass through unchanged.
  if (!IsGameCamera(camera) || distance != hook_ReadGuestFloat(camera + 0xA0)) return distance;
  return distance * options_ObjectDistanceScale();
}

float hook_CameraFovApply(uint32_t camera, float fov) {
  return IsGameCamera(camera) ? options_ConvertFov(fov) : fov;
}

void hook_CameraProjectionRefresh() {
  if (guest_Context.memoryBase == nullptr || guest_Context.esp < 0x10020) return;
  *guest_HostAddress(kWidescreenFlag) = options_AspectRatio() != 0 ? 1 : 0;
  // The widescreen flag is already written at this point, so it follows the option even when no
  // camera is live yet.
  const uint32_t camera = guest_ReadU32(kGameCamera);
  if (!IsGameCamera(camera) || guest_FunctionTableLookup(kCameraProjection) == nullptr) return;
  // Starts from the class defaults, not from the camera's current values, so repeated refreshes do
  // not add up.
  const float fov =
      options_AspectAdjustedFov(hook_ReadGuestFloat(kDefaultFov), hook_ReadGuestFloat(kDefaultAspect));
  const float aspect = options_AspectProjectionValue(hook_ReadGuestFloat(kDefaultAspect));
  // The order is the routine's argument order, with floats as bit patterns. The distance is passed
  // unscaled and so still equals the camera's own value, which is what
  // hook_CameraDrawDistanceScale tests for.
  const uint32_t arguments[] = {hook_FloatBits(0.2f), guest_ReadU32(camera + 0xA0), hook_FloatBits(fov),
                                hook_FloatBits(aspect)};
  const HookGuestCall call{kCameraProjection, camera, arguments, 4, HookScratch::None, nullptr, 0};
  if (!hook_CallGuest(call, nullptr)) return;
  hook_Report(
      "[VELKO-OPTIONS] refreshed retail camera projection camera=%08X fov=%.6f aspect=%.6f\n",
      camera, static_cast<double>(fov), static_cast<double>(aspect));
}

// ---- Frame-rate repairs ----

float hook_FrameStep60Gate(uint32_t object, uint32_t updateNumber, float frameTime, float step,
                           uint32_t* ranFlag) {
  *ranFlag = 0;
  // Collects time and step until at least one sixtieth of a second is complete, then hands out the
  // whole collected step at once. Until then the result is 0 and *ranFlag stays 0.
  FrameGateState& gate = frameGate;
  // There is one state for all objects, so another object or a missed update number starts again
  // from zero.
  if (object != gate.lastObject || updateNumber != gate.expectedUpdate) {
    gate.parity = 0;
    gate.lastObject = object;
    gate.time = 0.0;
    gate.value = 0.0;
  }
  gate.expectedUpdate = updateNumber + 1;
  // A bad input also discards what was collected, so it cannot leak into later frames.
  if (!std::isfinite(frameTime) || !std::isfinite(step) || frameTime < 0.0f || step < 0.0f) {
    gate.time = 0.0;
    gate.value = 0.0;
    return 0.0f;
  }
  const double t = gate.time + frameTime;
  const double s = gate.value + step;
  gate.time = t;
  gate.value = s;
  // The small addition absorbs rounding: two frames of 1/120 s must count as a full sixtieth even
  // if their sum falls a hair short.
  const double n = std::floor(t / (1.0 / 60.0) + 0.000001);
  if (n < 1.0) return 0.0f;
  const double left = t - n / 60.0;
  // That same tolerance can make the remainder slightly negative, hence the clamp.
  gate.time = left > 0.0 ? left : 0.0;
  gate.value = 0.0;
  // At one sixtieth per call the flag alternates 1, 0, 1, 0, which is 30 times a second. A call
  // that covers two or more sixtieths sets it regardless of parity.
  if (n >= 2.0 || gate.parity == 0) *ranFlag = 1;
  // An odd count flips the parity and an even one leaves it. fmod is used because n is a double
  // and may exceed the integer range.
  gate.parity ^= static_cast<uint32_t>(std::fmod(n, 2.0));
  return static_cast<float>(s);
}

void hook_MotionStepCorrection(uint32_t object, float dt, uint32_t position, uint32_t velocity) {
  // The 0xF0 bytes end exactly after the vector at +0xE4, the last part of the object read here.
  if (!guest_IsPointerRange(object, 0xF0) || !guest_IsPointerRange(position, 12) ||
      !guest_IsPointerRange(velocity, 12)) {
    return;
  }
  const uint8_t* bytes = guest_HostAddress(object);
  if (bytes[0xA4] == 0 || bytes[0x61] == 0 || bytes[0x63] == 0 || bytes[0x62] != 0 ||
      bytes[0x60] != 0) {
    return;
  }
  // Written as a negated comparison so that a NaN on either side also returns.
  if (!(hook_ReadGuestFloat(0x30E8D0) > hook_ReadGuestFloat(object + 0xD0))) return;
  if (hook_ReadGuestFloat(object + 0xC0) != 0.0f || hook_ReadGuestFloat(object + 0xC4) != 0.0f ||
      hook_ReadGuestFloat(object + 0xC8) != 0.0f) {
    return;
  }
  float direction[3];
  float start[3];
  float end[3];
  float speed[3];
  hook_GuestVec3(object + 0xCC, direction);
  hook_GuestVec3(object + 0xE4, start);
  hook_GuestVec3(position, end);
  hook_GuestVec3(velocity, speed);
  // Works on host copies; only the end position and the velocity go back to the guest, the object
  // itself is not written.
  guest_CorrectMotionStep(dt, direction, start, end, speed);
  hook_SetGuestVec3(position, end);
  hook_SetGuestVec3(velocity, speed);
}

// Returns whole numbers and saves the fraction for the next call: 0.4 three times gives 0, 0, 1
// and leaves about 0.2, so small per-frame amounts are not lost.
double hook_FrameFractionCarry(double value) {
  // Negative, non-finite or larger than a signed 32-bit integer: the value passes through
  // unchanged and the saved fraction is dropped.
  if (!std::isfinite(value) || value < 0.0 || value > 2147483647.0) {
    fractionCarry = 0.0;
    return value;
  }
  const double sum = fractionCarry + value;
  const double whole = std::floor(sum);
  fractionCarry = sum - whole;
  return whole;
}

float hook_TurbulenceDampingFix(float timeStep) {
  if (hook_SwitchPresent("KESTRION_DISABLE_TURBULENCE_DAMPING_FIX", &turbulenceFixOff)) {
    return timeStep;
  }
  constexpr float kThirtieth = 0.033333335f;
  // Positive steps shorter than 1/30 s are raised to it, so 1/60 becomes 1/30. Zero, negative and
  // longer steps stay as they are.
  return timeStep > 0.0f && timeStep < kThirtieth ? kThirtieth : timeStep;
}

float hook_TurretRollStability(uint32_t object, float target, float current, float dt) {
  if (!hook_SwitchPresent("KESTRION_DISABLE_TURRET_ROLL_STABILITY", &turretStabilityOff) &&
      guest_Context.memoryBase != nullptr && hook_HasClassWord(object, kTurretClass, 0x30)) {
    return guest_SmoothTurretAngle(target, current, hook_ReadGuestFloat(object + 0x14),
                                   hook_ReadGuestFloat(object + 0x24), dt);
  }
  // The plain path for other objects or with the fix switched off. dt = 0.016 moves 20 percent of
  // the way to the target; from 0.08 on the blend is limited to 1 and lands on it without
  // overshooting.
  double blend = static_cast<double>(dt) * 12.5;
  blend = blend < 0.0 ? 0.0 : (blend > 1.0 ? 1.0 : blend);
  return static_cast<float>(static_cast<double>(current) +
                            (static_cast<double>(target) - current) * blend);
}

// ---- Renderer recovery ----

uint32_t hook_RendererRecoveryTest(uint32_t multisampleType) {
  // Fires at most once per run, so a retry after the simulated failure can go through.
  if (rendererTestFired != 0 || multisampleType == 17) return 0;
  if (host_EnvSwitch("VOVODEDUV_TEST_RENDERER_OOM_ONCE") == nullptr) return 0;
  const char* wanted = host_EnvSwitch("VOVODEDUV_TEST_RENDERER_OOM_MULTISAMPLE");
  if (wanted != nullptr && hook_ParseSwitchNumber(wanted, 0) != multisampleType) return 0;
  const char* gate = host_EnvSwitch("VOVODEDUV_TEST_RENDERER_OOM_GATE");
  // While the gate file is missing the test stays armed, and a later call can still fire it.
  if (gate != nullptr) {
    std::FILE* file = std::fopen(gate, "rb");
    if (file == nullptr) return 0;
    std::fclose(file);
  }
  rendererTestFired = 1;
  hook_Report("[RENDERER-RECOVERY] TEST injected allocation failure before CreateDevice\n");
  return 1;
}

void hook_RendererRecovery(uint32_t hresult, uint32_t stage) {
  host_PreviewLog("renderer-recovery", "stage=%u HRESULT=%08X", stage, hresult);
  if (stage == 1) {
    hook_Report(
        "[RENDERER-RECOVERY] CreateDevice allocation failure %08X; retrying retail non-AA mode\n",
        hresult);
  } else if (stage == 2) {
    hook_Report("[RENDERER-RECOVERY] non-AA CreateDevice result=%08X\n", hresult);
  } else if (stage == 3) {
    hook_Report(
        "[RENDERER-RECOVERY] Cannot create graphics device (HRESULT=%08X); refusing null-device "
        "rendering\n",
        hresult);
    // Stage 3 ends the process. A result of 0 is replaced by E_FAIL, so that the exit code does
    // not look like success.
    std::exit(static_cast<int>(hresult != 0 ? hresult : 0x80004005u));
  }
}

// ---- Presentation callbacks ----

void hook_TraceFrameCallbacksInstall() {
  if (callbacksInstalled != 0) return;
  input_Init();
  if (host_EnvSwitch("KESTRION_TRACE_VEHICLE_FRAMES") != nullptr) {
    // 4096 records of 248 bytes, about 1 MB, allocated only when the trace is on. If that fails
    // the callback is not set and the run goes on without the trace.
    vehicleFrames = static_cast<VehicleFrameRecord*>(
        std::calloc(kVehicleFrameRing, sizeof(VehicleFrameRecord)));
    if (vehicleFrames != nullptr) d3d8_SetPresentTimingCallback(hook_VehicleFramesRecord);
  }
  // The three traces share one tick, which also takes the scheduled shots.
  if (host_EnvSwitch("KESTRION_TRACE_CAMERA_TRANSITION") != nullptr ||
      host_EnvSwitch("KESTRION_TRACE_CAMERA_MODE") != nullptr ||
      host_EnvSwitch("KESTRION_TRACE_AIRCRAFT_TARGETS") != nullptr) {
    d3d8_SetFrameCallback(hook_CameraTraceFrameTick);
  }
  callbacksInstalled = 1;
}

void hook_CameraTraceFrameTick() {
  // One clock reading for all three calls, so their times agree within a frame.
  const uint64_t now = hook_NowMs();
  hook_CameraStateTrace(now);
  hook_AircraftTargetsTrace(now);
  hook_CaptureScheduledShots(now);
}

void hook_VehicleFramesRecord(uint64_t totalPresents, int64_t presentTime, int64_t frequency) {
  if (vehicleFrames == nullptr) return;
  const uint32_t controller = hook_ReadGuestWord(kCameraControllerWord);
  // The extent covers the word at +0x158, the furthest one read from the controller.
  if (!hook_HasClassWord(controller, kCameraControllerClass, 0x15C)) return;
  uint32_t followed = 0;
  // The returned word is not needed here. An unknown id leaves followed at 0, and the range test
  // below decides.
  hook_GuestIdTableLookup(guest_ReadU32(controller + 0x60), &followed);
  if (!guest_IsPointerRange(followed, 0xF0)) return;
  const uint32_t camera = hook_ReadGuestWord(kCameraWord);
  if (!guest_IsPointerRange(camera, 0x50)) return;

  // The count keeps running and the mask picks the slot: record 4096 overwrites slot 0. Frames
  // refused above do not advance it, so the ring has no empty entries.
  VehicleFrameRecord& record = vehicleFrames[vehicleFrameCount & (kVehicleFrameRing - 1)];
  record.totalPresents = totalPresents;
  record.presentTime = static_cast<uint64_t>(presentTime);
  record.frequency = static_cast<uint64_t>(frequency);
  record.word4140CC = guest_ReadU32(0x4140CC);
  record.controller = controller;
  record.followId = guest_ReadU32(controller + 0x60);
  record.followed = followed;
  record.mode = guest_ReadU32(controller + 0x158);
  record.word413FA0 = guest_ReadU32(0x413FA0);
  record.controllerF8 = guest_ReadU32(controller + 0xF8);
  record.presentSite = static_cast<uint32_t>(d3d8_GetPresentSite());
  std::memcpy(record.followedMatrix, guest_HostAddress(followed + 0xB0), 64);
  std::memcpy(record.controllerMatrix, guest_HostAddress(controller + 0x10), 64);
  std::memcpy(record.cameraMatrix, guest_HostAddress(camera + 0x10), 64);
  ++vehicleFrameCount;
}

uint32_t hook_GuestIdTableLookup(uint32_t id, uint32_t* object) {
  *object = 0;
  // The low 14 bits give the first slot and a collision moves on by one: id 0x4001 starts at slot
  // 1 and tries slot 2 next. A zero key ends the search, so id 0 is not found.
  uint32_t slot = id & (kIdTableSlots - 1);
  // The limit keeps a completely full table from being searched forever.
  for (uint32_t probe = 0; probe < kIdTableSlots; ++probe) {
    const uint32_t key = guest_ReadU32(kIdTableKeys + 4 * slot);
    if (key == 0) return 0;
    if (key == id) {
      *object = guest_ReadU32(kIdTableValues + 4 * slot);
      // *object can be set while the result is 0, namely when the address fails the range test, so
      // callers have to check it themselves.
      return guest_IsPointerRange(*object, 40) ? guest_ReadU32(*object + 36) : 0;
    }
    slot = (slot + 1) & (kIdTableSlots - 1);
  }
  return 0;
}
