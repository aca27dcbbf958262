// The moments the capture hooks schedule, and the trace windows they open: single slots in ms of
// the hooks' clock (0 = none); a new schedule replaces a pending one. The camera-mode trace fills
// the interaction and camera-return shots and the camera-transition window; the scheduled-shot
// hook takes the shots when they fall due.
#pragma once

#include <cstdint>

struct HookTraceWindow {
  uint64_t startMs;  // the camera-transition window; the next sample for the human-physics one
  uint64_t endMs;
  uint32_t samples;
};
struct HookCaptureSchedule {
  uint64_t interactionShotMs;
  uint64_t cameraReturnShotMs;
  HookTraceWindow cameraTransition;
  HookTraceWindow humanPhysics;
};
extern HookCaptureSchedule hook_CaptureSchedule;
