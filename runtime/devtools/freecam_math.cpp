// The free camera's arithmetic (see freecam_math.h); single precision as the game's view is.
#include "runtime/devtools/freecam_math.h"

#include <algorithm>
#include <cmath>

namespace {

// Turns stick, mouse and key values into camera motion and world ticks, keeping no state outside
// the caller's records. An advance updates the angles first and then moves along the axes built
// from them, and the same axes fill the matrix written back. Reading a pose from a matrix and
// building the axes must share one angle convention, or the view would jump when the camera takes
// over.
constexpr float kTwoPi = 6.28318530717958647692f;
constexpr float kDeadZone = 0.24f;

}  // namespace

float devtools_StickAxis(int16_t raw) {
  const float v = static_cast<float>(raw) / 32767.0f;
  const float magnitude = std::fabs(v);
  if (magnitude <= kDeadZone) return 0.0f;
  // The output starts from 0 at the dead zone's edge, so there is no jump there: raw 16384 is v
  // 0.5 and gives 0.26 / 0.76 = 0.34. The limit catches raw -32768, whose magnitude is just over
  // 1.
  const float shaped = std::min(1.0f, (magnitude - kDeadZone) / (1.0f - kDeadZone));
  return v < 0.0f ? -shaped : shaped;
}

bool devtools_FreeCamPoseFromMatrix(const float matrix[16], FreeCamPose* pose) {
  const float bx = matrix[8], by = matrix[9], bz = matrix[10];
  if (!std::isfinite(by)) return false;
  pose->position[0] = matrix[12];
  pose->position[1] = matrix[13];
  pose->position[2] = matrix[14];
  // The clamp keeps a rounded value such as 1.0000001 from making asin return NaN.
  pose->pitch = std::asin(std::clamp(by, -1.0f, 1.0f));
  pose->yaw = std::atan2(bx, bz);
  pose->roll = 0.0f;
  return true;
}

void devtools_FreeCamBasis(float yaw, float pitch, float roll, float right[3], float up[3],
                           float backward[3]) {
  const float sy = std::sin(yaw), cy = std::cos(yaw);
  const float sp = std::sin(pitch), cp = std::cos(pitch);
  const float sr = std::sin(roll), cr = std::cos(roll);
  right[0] = cr * cy - sr * sy * sp;
  right[1] = sr * cp;
  right[2] = -sr * cy * sp - cr * sy;
  up[0] = -cr * sy * sp - sr * cy;
  up[1] = cr * cp;
  up[2] = -cr * cy * sp + sr * sy;
  backward[0] = cp * sy;
  backward[1] = sp;
  backward[2] = cp * cy;
}

void devtools_FreeCamDirection(float yaw, float pitch, float direction[3]) {
  direction[0] = -std::sin(yaw) * std::cos(pitch);
  direction[1] = -std::sin(pitch);
  direction[2] = -std::cos(yaw) * std::cos(pitch);
}

void devtools_FreeCamAdvance(FreeCamPose* pose, const FreeCamInput& input, float t) {
  pose->yaw -= kFreeCamLookRate * t * devtools_StickAxis(input.rightX) + input.mouseX;
  pose->pitch =
      pose->pitch - kFreeCamLookRate * t * devtools_StickAxis(input.rightY) + input.mouseY;
  pose->pitch = std::clamp(pose->pitch, -kFreeCamPitchLimit, kFreeCamPitchLimit);
  pose->yaw = std::remainder(pose->yaw, kTwoPi);
  pose->roll = std::remainder(pose->roll + input.rollAxis * kFreeCamRollRate * t, kTwoPi);

  float right[3], up[3], backward[3];
  devtools_FreeCamBasis(pose->yaw, pose->pitch, pose->roll, right, up, backward);
  float a = devtools_StickAxis(input.leftX);
  float f = devtools_StickAxis(input.leftY);
  // Up comes from analog[0] and down from button 0x40, so both held fully cancel: 255 / 255 - 1 =
  // 0.
  float u = input.analog[0] / 255.0f - ((input.buttons & 0x40) != 0 ? 1.0f : 0.0f);
  // Diagonal movement is no faster than straight movement.
  const float length = std::sqrt(a * a + u * u + f * f);
  if (length > 1.0f) {
    a /= length;
    u /= length;
    f /= length;
  }
  const float step = kFreeCamSpeed * t;
  // The vertical input acts on world y, not on the camera's up axis, so it stays vertical when the
  // view is tilted.
  for (int i = 0; i < 3; ++i)
    pose->position[i] += step * (a * right[i] - f * backward[i] + (i == 1 ? u : 0.0f));
}

void devtools_FreeCamWriteMatrix(const FreeCamPose& pose, float matrix[16]) {
  float right[3], up[3], backward[3];
  devtools_FreeCamBasis(pose.yaw, pose.pitch, pose.roll, right, up, backward);
  const float* rows[3] = {right, up, backward};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) matrix[4 * r + c] = rows[r][c];
    matrix[4 * r + 3] = 0.0f;
  }
  matrix[12] = pose.position[0];
  matrix[13] = pose.position[1];
  matrix[14] = pose.position[2];
  matrix[15] = 1.0f;
}

float devtools_FreeCamFrameSeconds(float raw) {
  if (!std::isfinite(raw) || raw < 0.0f) return 0.0f;
  return std::min(raw, kFreeCamFrameLimit);
}

void devtools_FreeCamApplyTimeKey(int key, int32_t* mode, int32_t* modeBeforeFreeze) {
  // From one fifth, '1' freezes and a second '1' returns to one fifth; '2' while frozen goes to
  // one fifth, not to normal.
  if (key == '1') {
    if (*mode == kFreeCamSpeedFrozen) {
      *mode = *modeBeforeFreeze;
    } else {
      *modeBeforeFreeze = *mode;
      *mode = kFreeCamSpeedFrozen;
    }
  } else if (key == '2') {
    *modeBeforeFreeze = kFreeCamSpeedNormal;
    *mode = *mode == kFreeCamSpeedFifth ? kFreeCamSpeedNormal : kFreeCamSpeedFifth;
  }
}

uint32_t devtools_FreeCamWorldTicks(uint32_t ticks, int32_t mode, uint32_t* remainder) {
  if (mode == kFreeCamSpeedFrozen) return 0;
  if (mode == kFreeCamSpeedFifth) {
    // Carrying the remainder loses no ticks: from remainder 0, five calls of 16 return 3, 3, 3, 3
    // and 4, together 16 for 80. The 64-bit sum cannot wrap.
    const uint64_t sum = uint64_t{ticks} + *remainder;
    *remainder = static_cast<uint32_t>(sum % 5);
    return static_cast<uint32_t>(sum / 5);
  }
  *remainder = 0;
  return ticks;
}
