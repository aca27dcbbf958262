// The small functions through which the options change the game's own behaviour: HUD squeeze,
// camera field of view and projection, NPC wake-up and detail, and the OGBugs repairs with the
// blend repair's state. Single precision throughout, as the game's own arithmetic is.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "runtime/core/core.h"
#include "runtime/options/options.h"

namespace {

// Shared by the blend and scale repairs: options_OgBugsSetBlendInput stores the input,
// options_OgBugsBlendFix turns it into a factor, and options_OgBugsScaleFix applies that factor,
// so they have to run in that order for a block to get the current step.
OptionsBlendRepair blendRepair;

constexpr float kDegreesToRadians = 0.017453292f;
// Half of the 55-degree field of view the game's camera is made for, in radians.
constexpr float kReferenceHalfFov = 0.47996554f;
constexpr int kReferenceFovDegrees = 55;
constexpr uint32_t kNpcClass = 5;

// At 16:9 this gives (9 x 4) / (16 x 3) = 0.75.
float HudSqueeze() {
  int numerator = 4;
  int denominator = 3;
  options_AspectRatioFraction(&numerator, &denominator);
  return (static_cast<float>(denominator) * 4.0f) / (static_cast<float>(numerator) * 3.0f);
}

// At 16:9 with centre 256, x = 0 moves to 64 and x = 256 stays. A squeeze of exactly 1.0 returns x
// itself, since subtracting and re-adding the centre could round it.
float SqueezeAround(float x, float centre) {
  const float squeeze = HudSqueeze();
  return squeeze != 1.0f ? (x - centre) * squeeze + centre : x;
}

float WakeFactor() {
  return kOptionsWakeFactors[options_NpcWakeDistance()];
}

float NpcDrawFactor() {
  return kOptionsNpcDrawFactors[options_NpcDrawDistance()];
}

bool RepairsOn() {
  return options_OgBugs() == 0;
}

// Does no range check of its own; the caller has to pass the address through guest_IsPointerRange
// first.
uint32_t ReadGuestWord(uint32_t address) {
  uint32_t value;
  std::memcpy(&value, guest_HostAddress(address), sizeof(value));
  return value;
}

void WriteGuestWord(uint32_t address, uint32_t value) {
  std::memcpy(guest_HostAddress(address), &value, sizeof(value));
}

bool IsBlendWord(uint32_t word) {
  return word == 0 || word == kOgBugsBlendMark;
}

// Keeps the input, the last id and the target. Clearing blend_started is enough, because the next
// valid step then chooses its target afresh, and a factor of 1.0 turns the scale repair into a
// no-op.
void ResetBlend() {
  blendRepair.blend_factor = 1.0f;
  blendRepair.blend_started = 0;
}

}  // namespace

float options_HudScaleX(float x) {
  return HudSqueeze() * x;
}
float options_HudScaleXAroundCentre(float x) {
  return SqueezeAround(x, 256.0f);
}
float options_HudScaleXAround(float x, float centre) {
  return SqueezeAround(x, centre);
}

// At 16:9 a width of 0.6 becomes 0.8, while 0.9 would become 1.2 and is held at 1.0.
float options_AspectWidthFactor(float width) {
  if (width <= 0.0f) return width;
  const float widened = width * kOptionsWidthFactors[options_AspectRatio()];
  return widened < 1.0f ? widened : 1.0f;
}

// Scales the tangent of the half angle, not the angle, so the picture's extent grows by one ratio
// for every input. With the option at 70, an input of 55 degrees comes out as 70.
float options_ConvertFov(float fov) {
  const int degrees = options_Fov();
  if (degrees == kReferenceFovDegrees) return fov;
  const float wanted = std::tan(static_cast<float>(degrees) * kDegreesToRadians * 0.5f);
  return 2.0f * std::atan(wanted / std::tan(kReferenceHalfFov) * std::tan(fov * 0.5f));
}

// Keeps tan(fov / 2) x projection constant while the projection changes to the target. For 90
// degrees, a projection of 0.764 and the 16:9 target 0.573, the tangent grows from 1 to 1.333 and
// the result is about 106 degrees.
float options_AspectAdjustedFov(float fov, float projection) {
  const int aspect = options_AspectRatio();
  const float target = aspect == 0 ? projection : kOptionsProjectionValues[aspect];
  if (target <= 0.0f || projection <= 0.0f) return fov;
  return 2.0f * std::atan(std::tan(fov * 0.5f) * projection / target);
}

float options_AspectProjectionValue(float projection) {
  const int aspect = options_AspectRatio();
  return aspect == 0 ? projection : kOptionsProjectionValues[aspect];
}

// The input is already squared, so the factor goes in twice: with factor 1.5, 100 becomes 225.
float options_NpcWakeDistanceSquared(float distanceSquared) {
  const float factor = WakeFactor();
  return (factor * distanceSquared) * factor;
}
float options_NpcWakeDistanceInverse(float distance) {
  return distance / WakeFactor();
}

float options_NpcDrawDistanceScale(float distance) {
  return distance * NpcDrawFactor();
}
float options_NpcDrawDistanceForClass(float distance, uint32_t objectClass) {
  return objectClass == kNpcClass ? distance * NpcDrawFactor() : distance;
}
uint32_t options_NpcLodForcesHigh(uint32_t objectClass) {
  return objectClass == kNpcClass && options_NpcLod() == 1 ? 1u : 0u;
}
uint32_t options_NpcLodLevelRemap(uint32_t level) {
  return level == 2 ? 1u : level;
}

uint32_t options_OgBugsChooseSize(uint32_t first, uint32_t second) {
  const bool shortPair = first == kOgBugsShortRecordFirst && second == kOgBugsShortRecordSecond;
  return shortPair && RepairsOn() ? 460u : 464u;
}
uint32_t options_OgBugsGate(uint32_t value) {
  return options_OgBugs() == 1 ? value : 0u;
}
uint32_t options_OgBugsSwapId(uint32_t id) {
  return id == kOgBugsWrongId && RepairsOn() ? kOgBugsRightId : id;
}

OptionsBlendRepair* options_BlendRepairState() {
  return &blendRepair;
}
// Unlike ResetBlend, this also clears the stored input and the remembered id, input and target.
void options_ResetBlendRepair() {
  blendRepair = OptionsBlendRepair{};
}
void options_OgBugsSetBlendInput(float input) {
  blendRepair.blend_input = input;
}

void options_OgBugsBlendFix(uint32_t idWord, uint32_t otherIdWord) {
  OptionsBlendRepair& s = blendRepair;
  // The words are the game's, so they follow the pointer rule like every guest pointer; a pair
  // that fails it is treated as a pair the repair does not know.
  const bool inRange = guest_IsPointerRange(idWord, sizeof(uint32_t)) &&
                       guest_IsPointerRange(otherIdWord, sizeof(uint32_t));
  // A NaN input is outside 0..1 as well.
  const bool inputInRange = s.blend_input >= 0.0f && s.blend_input <= 1.0f;
  // This has to come before the guest reads below, which do not check their addresses.
  if (!RepairsOn() || !inputInRange || !inRange) {
    ResetBlend();
    return;
  }
  const uint32_t id = ReadGuestWord(idWord);
  const uint32_t otherId = ReadGuestWord(otherIdWord);
  if (!IsBlendWord(id) || !IsBlendWord(otherId)) {
    ResetBlend();
    return;
  }
  // A fresh blend starts from full when the other word is set, and from nothing when it is zero.
  if (s.blend_started == 0) {
    s.blend_target = otherId != 0 ? 1.0f : 0.0f;
  } else if (id != s.blend_last_id || s.blend_input > s.blend_last_input + 0.00001f) {
    // A changed id word or a rising input begins a new blend from the factor reached so far. At
    // input 1.0 the formula below yields exactly the target, so the factor does not jump.
    s.blend_target = s.blend_factor;
  }
  // Remembers the word as read, before the mark is written: a 0 marked below and left alone by the
  // game counts as changed on the next call.
  s.blend_last_id = id;
  s.blend_last_input = s.blend_input;
  s.blend_started = 1;
  // As the input falls from 1 to 0, a nonzero id moves the factor from the target to 1, and a zero
  // id moves it from the target to 0. With target 0.5 and input 0.25 that is 0.75 + 0.125 = 0.875,
  // or 0.125 for a zero id.
  s.blend_factor = (id != 0 ? 1.0f - s.blend_input : 0.0f) + s.blend_input * s.blend_target;
  // With both words zero and nothing left to fade, the words stay zero, so the pair is not taken
  // for an active one next time.
  if (id == 0 && otherId == 0 && s.blend_factor <= 0.0f) return;
  WriteGuestWord(otherIdWord, kOgBugsBlendMark);
  WriteGuestWord(idWord, kOgBugsBlendMark);
}

// Scales the block in place, so a second call on the same data compounds: a factor of 0.5 leaves a
// quarter.
void options_OgBugsScaleFix(uint32_t block) {
  if (!RepairsOn() || blendRepair.blend_factor == 1.0f) return;
  if (!guest_IsPointerRange(block, kOgBugsScaleBlockBytes)) return;
  for (uint32_t group = 0; group < 9; ++group) {
    // Group 0 gives byte offset 12 and group 8 gives 140, the last float of the 144 bytes checked
    // above.
    const uint32_t address = block + (3 + 4 * group) * 4;
    float value;
    std::memcpy(&value, guest_HostAddress(address), sizeof(value));
    value = blendRepair.blend_factor * value;
    std::memcpy(guest_HostAddress(address), &value, sizeof(value));
  }
}
