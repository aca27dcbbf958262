// The free camera on the game's side: the view it writes into the game's camera update, the
// world's ticks at the chosen speed, and the second streaming pass around the camera that keeps
// the world around it loaded. All of it runs on the main thread inside translated code.
#include "runtime/devtools/devtools.h"
#include "runtime/devtools/devtools_internal.h"

#include <cmath>
#include <cstring>

namespace {

// Takes over the game's view and clock while the free camera is on. devtools_FreeCamUpdate reads
// the game's view matrix as a starting pose, then moves that pose by the kept input and writes it
// over the matrix. The generation counter ties the captured pose and the tick remainder to one
// switching-on, so leftovers of an earlier one are not used. For streaming, the hook runs the
// game's update twice and sets streamingPass around each run, which tells the range check whose
// position to test.
constexpr uint32_t kStreamingUpdate = 0x1EE610;
constexpr uint32_t kNearScaleFloat = 0x2DC08C;
constexpr uint32_t kFarScaleFloat = 0x2E4060;
constexpr uint32_t kCameraObjectBytes = 0x100;
constexpr uint32_t kViewMatrixBytes = 0x40;
constexpr uint32_t kCameraWordOffset = 0x24;
constexpr uint32_t kRangeObjectBytes = 0x34;

FreeCamState g_state;

bool Finite3(const float v[3]) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

void ReadFloats(uint32_t address, float* out, uint32_t count) {
  std::memcpy(out, guest_HostAddress(address), 4 * count);
}
void WriteFloats(uint32_t address, const float* values, uint32_t count) {
  std::memcpy(guest_HostAddress(address), values, 4 * count);
}

int16_t GuestS16(uint32_t address) {
  int16_t value;
  std::memcpy(&value, guest_HostAddress(address), 2);
  return value;
}
uint16_t GuestU16(uint32_t address) {
  uint16_t value;
  std::memcpy(&value, guest_HostAddress(address), 2);
  return value;
}

}  // namespace

FreeCamState& devtools_FreeCam() {
  return g_state;
}

void devtools_FreeCamTurnOff() {
  g_state.speedMode.store(kFreeCamSpeedNormal);
  g_state.modeBeforeFreeze = kFreeCamSpeedNormal;
  // The exchange moves the generation only on a real change from on to off, so repeated calls
  // outside gameplay leave it alone.
  if (g_state.enabled.exchange(0) != 0) g_state.generation.fetch_add(1);
  g_state.captured = 0;
  g_state.pad = FreeCamPad{};
}

float devtools_WorldTimeScale() {
  if (g_state.enabled.load() == 0) return 1.0f;
  switch (g_state.speedMode.load()) {
    case kFreeCamSpeedFrozen:
      return 0.0f;
    case kFreeCamSpeedFifth:
      return 0.2f;
    default:
      return 1.0f;
  }
}

int devtools_FreeCamView(float position[3], float direction[3]) {
  // A pose from an earlier generation is stale: after off and on again this returns 0 until
  // devtools_FreeCamUpdate has captured a new one.
  if (g_state.enabled.load() == 0 || g_state.captured == 0 ||
      g_state.capturedGeneration != g_state.generation.load() || !Finite3(g_state.pose.position))
    return 0;
  if (position != nullptr)
    std::memcpy(position, g_state.pose.position, sizeof g_state.pose.position);
  if (direction != nullptr)
    devtools_FreeCamDirection(g_state.pose.yaw, g_state.pose.pitch, direction);
  return 1;
}

void devtools_FreeCamUpdate(uint32_t cameraObject, uint32_t viewMatrix, float) {
  if (g_state.enabled.load() == 0) {
    g_state.captured = 0;
    return;
  }
  if (!devtools_GuestMemoryExists() || !guest_IsPointerRange(cameraObject, kCameraObjectBytes) ||
      !guest_IsPointerRange(viewMatrix, kViewMatrixBytes))
    return;
  const uint32_t cameraWord = guest_ReadU32(cameraObject + kCameraWordOffset);
  const int32_t generation = g_state.generation.load();
  float matrix[16];
  if (g_state.captured != 0 && g_state.capturedGeneration == generation) {
    if (cameraWord != g_state.capturedCameraWord) {
      // The game switched cameras (a cut scene, a vehicle): hand the view back to it.
      devtools_FreeCamTurnOff();
      return;
    }
  } else {
    // The game's matrix is read only on this path; afterwards the kept pose is the source of the
    // view. If the matrix is unusable, the game's view stays and the next update tries again.
    ReadFloats(viewMatrix, matrix, 16);
    if (!devtools_FreeCamPoseFromMatrix(matrix, &g_state.pose)) return;
    g_state.capturedCameraWord = cameraWord;
    g_state.capturedGeneration = generation;
    g_state.captured = 1;
  }
  // Applied after the capture, which would otherwise overwrite it, and used once; this update's
  // input then moves on from it.
  if (g_state.testPosePending != 0) {
    std::memcpy(g_state.pose.position, g_state.testPose, 3 * sizeof(float));
    g_state.pose.yaw = g_state.testPose[3];
    g_state.pose.pitch = g_state.testPose[4];
    g_state.pose.roll = 0.0f;
    g_state.testPosePending = 0;
  }
  const float seconds = devtools_FreeCamFrameSeconds(devtools_ReadFloat(kDevFrameTimeFloat));
  const DevToolsInputCalls& input = devtools_InputCalls();
  FreeCamInput in{};
  in.buttons = g_state.pad.buttons;
  std::memcpy(in.analog, g_state.pad.analog, sizeof in.analog);
  in.leftX = g_state.pad.leftX;
  in.leftY = g_state.pad.leftY;
  in.rightX = g_state.pad.rightX;
  in.rightY = g_state.pad.rightY;
  input.takeMouseLookDelta(&in.mouseX, &in.mouseY);
  in.rollAxis = input.freeCamVerticalAxis();
  devtools_FreeCamAdvance(&g_state.pose, in, seconds);
  devtools_FreeCamWriteMatrix(g_state.pose, matrix);
  WriteFloats(viewMatrix, matrix, 16);
}

uint32_t devtools_FreeCamScaleTicks(uint32_t ticks) {
  // Leaving gameplay turns the camera off before the mode is read, so this very call already
  // returns normal ticks, and the changed generation drops the remainder.
  if (devtools_GuestMemoryExists() && guest_ReadU32(kDevGameplayWord) != kDevGameplayValue)
    devtools_FreeCamTurnOff();
  const int32_t generation = g_state.generation.load();
  if (generation != g_state.tickGeneration) {
    g_state.tickRemainder = 0;
    g_state.tickGeneration = generation;
  }
  const int32_t mode = g_state.enabled.load() != 0 ? g_state.speedMode.load() : kFreeCamSpeedNormal;
  return devtools_FreeCamWorldTicks(ticks, mode, &g_state.tickRemainder);
}

uint32_t hook_FreeCameraStreamingUpdate(uint32_t ecx, uint32_t argument1, uint32_t position,
                                        uint32_t direction) {
  // A nonzero pass means this is one of the two nested calls made below; returning 0 keeps the
  // hook from nesting again.
  if (g_state.streamingPass != 0 || !devtools_GuestMemoryExists()) return 0;
  const uint32_t esp = guest_Context.esp;
  if (esp < 0x20000 || esp > 0x3FFFFFF || !guest_IsPointerRange(position, 12) ||
      !guest_IsPointerRange(direction, 12))
    return 0;
  float cameraPosition[3], cameraDirection[3];
  if (devtools_FreeCamView(cameraPosition, cameraDirection) == 0) return 0;
  float requested[3];
  ReadFloats(position, requested, 3);
  if (!Finite3(requested) || !devtools_HasGuestFunction(kStreamingUpdate)) return 0;
  // The range check may read either position during the passes, so both must be set before the
  // first call.
  std::memcpy(g_state.passPositions[0], requested, sizeof requested);
  std::memcpy(g_state.passPositions[1], cameraPosition, sizeof cameraPosition);

  GuestContextSnapshot snapshot;
  guest_SaveContext(&snapshot);
  // The scratch area lies 0x4000 bytes below the guest stack, aligned to 16: esp 0x20008 gives
  // 0x1C000. The nested stack grows down from scratch, so the vectors at +256 and +272 stay clear
  // of it.
  const uint32_t scratch = (esp - 0x4000) & ~15u;
  WriteFloats(scratch + 256, cameraPosition, 3);
  WriteFloats(scratch + 272, cameraDirection, 3);
  g_state.streamingPass = 1;
  devtools_GuestCall(scratch, kStreamingUpdate, ecx, {argument1, position, direction});
  g_state.streamingPass = 2;
  devtools_GuestCall(scratch, kStreamingUpdate, ecx, {argument1, scratch + 256, scratch + 272});
  g_state.streamingPass = 0;
  // The nested calls change guest registers, so the saved context comes back first; only then is
  // esp moved past 4 bytes of return slot and 12 of arguments.
  guest_RestoreContext(&snapshot);
  // The function pops its return slot and three arguments itself; it now returns at once.
  guest_Context.esp += 16;
  return 1;
}

uint32_t hook_FreeCameraRangeCheck(uint32_t object, uint32_t farTest) {
  const int32_t pass = g_state.streamingPass;
  if (pass == 0 || !guest_IsPointerRange(object, kRangeObjectBytes)) return 0;
  // Pass 1 runs around the requested position, so the other one is the camera's; pass 2 the
  // other way round.
  const float* other = g_state.passPositions[pass == 1 ? 1 : 0];
  // Distance is measured on x and z only, so height plays no part, and squares are compared to
  // avoid a root.
  const float dx = other[0] - devtools_ReadFloat(object + 8);
  const float dz = other[2] - devtools_ReadFloat(object + 16);
  const float distance2 = dx * dx + dz * dz;
  const uint16_t flags = GuestU16(object + 0x30);
  // The two tests differ in more than the radius: bit 0x100 picks the far scale here, while bit
  // 0x8 below picks the near one, and the limit is strict here but inclusive below. With r = 10, a
  // scale of 1 and distance2 = 100, this test gives 0 and the other 1.
  if (farTest != 0) {
    const float r = GuestS16(object + 0x2E);
    const float scale = devtools_ReadFloat((flags & 0x100) != 0 ? kFarScaleFloat : kNearScaleFloat);
    return r * r * scale > distance2 ? 1 : 0;
  }
  const float r = GuestS16(object + 0x2C);
  const float scale = devtools_ReadFloat((flags & 0x8) != 0 ? kNearScaleFloat : kFarScaleFloat);
  return r * r * scale >= distance2 ? 1 : 0;
}

// Reports the camera's pass only; during pass 1 it is 0 although the doubled update is already
// running.
uint32_t hook_FreeCameraPassActive() {
  return g_state.streamingPass == 2 ? 1 : 0;
}
