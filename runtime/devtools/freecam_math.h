// The free camera's arithmetic: pose from and to the game's view matrix, look, roll, movement,
// stick shaping, time keys and the tick scaler. Plain functions over plain records, without the
// platform, so they run and are measured anywhere.
#pragma once

#include <cstdint>

inline constexpr float kFreeCamPitchLimit = 1.553343f;
inline constexpr float kFreeCamRollRate = 1.0471976f;  // 60 degrees a second
inline constexpr float kFreeCamLookRate = 2.0f;        // radians a second at full stick
inline constexpr float kFreeCamSpeed = 20.0f;          // world units a second
inline constexpr float kFreeCamFrameLimit = 0.1f;      // longest frame time taken

struct FreeCamPose {
  float position[3];
  float yaw, pitch, roll;
};

// What one camera update takes in: the pad fields kept from the last poll, the mouse look in
// radians and the roll axis (Q minus E).
struct FreeCamInput {
  uint16_t buttons;
  uint8_t analog[8];
  int16_t leftX, leftY, rightX, rightY;
  float mouseX, mouseY;
  float rollAxis;
};

// World speed modes.
inline constexpr int32_t kFreeCamSpeedNormal = 0;
inline constexpr int32_t kFreeCamSpeedFrozen = 1;
inline constexpr int32_t kFreeCamSpeedFifth = 2;

// v = raw / 32767 with a dead zone of 0.24, rescaled to reach 1 at full deflection.
float devtools_StickAxis(int16_t raw);
// The pose of a row-major view matrix (row 2 the backward axis, row 3 the position); false and
// nothing changed when the backward axis's y is not finite.
bool devtools_FreeCamPoseFromMatrix(const float matrix[16], FreeCamPose* pose);
// The right, up and backward axes of a pose's angles.
void devtools_FreeCamBasis(float yaw, float pitch, float roll, float right[3], float up[3],
                           float backward[3]);
// The look direction (the negated backward axis without roll).
void devtools_FreeCamDirection(float yaw, float pitch, float direction[3]);
// One update of `seconds` (already limited to 0..0.1): look and roll, then movement.
void devtools_FreeCamAdvance(FreeCamPose* pose, const FreeCamInput& input, float seconds);
// Writes the pose as a view matrix (fourth column 0, 0, 0, 1).
void devtools_FreeCamWriteMatrix(const FreeCamPose& pose, float matrix[16]);
// The frame time the camera uses: 0 when not finite or negative, at most 0.1.
float devtools_FreeCamFrameSeconds(float raw);
// The time keys: '1' freezes (remembering the mode) or returns to the remembered mode; '2' forgets
// it and switches between normal and one fifth. Other keys change nothing.
void devtools_FreeCamApplyTimeKey(int key, int32_t* mode, int32_t* modeBeforeFreeze);
// Ticks for the world at a speed mode; one fifth carries the remainder between calls.
uint32_t devtools_FreeCamWorldTicks(uint32_t ticks, int32_t mode, uint32_t* remainder);
