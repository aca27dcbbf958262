// The camera hooks: the ray guards held to their buffers, the direction repair, the sampler the
// collision trace fills, the camera-mode schedule and the state trace's window.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/testbench.h"
#include "runtime/hooks/capture_schedule.h"
#include "runtime/hooks/hooks_internal.h"
#include "runtime/nv2a/nv2a.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/sites.h"
#include "tests/hooks/neighbour_doubles.h"
#include "tests/hooks/site_helpers.h"

namespace {

using kvtest::ReadF32;
using kvtest::WriteF32;
// Counts occurrences in the whole captured text, not in a list of lines.
constexpr auto Count = kvtest::CountIn;

// ---- Ray guards ----

constexpr uint32_t kRay = 0x700004;

// Drives the ray guard through its site row the way guest code does, with the buffer in esi and
// the count in eax. Entries are 136 bytes long and the capacity word sits 4 bytes before the
// first, which puts it at 0x700000 for kRay.
class RayGuardTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Ready());
    fixture_SiteState = FixtureSiteState{};
    // A known stack address, because the argument line prints the frame and six words read from
    // the stack.
    guest_Context.esp = 0x8BFE00;
  }
  // A buffer at `ray` with `capacity` before it and its first `initialised` entries holding boxes.
  void Buffer(uint32_t ray, uint32_t capacity, uint32_t initialised) {
    memory_.WriteU32(ray - 4, capacity);
    // Only the first entries are written and nothing is cleared after them. A test that reuses a
    // buffer with fewer boxes has to wipe it first, or old boxes still count as initialised.
    for (uint32_t i = 0; i < initialised; ++i) {
      // Each minimum lies below its maximum, so the box passes as initialised. The upper z grows
      // with the index, which makes every box different.
      const float box[6] = {-1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f + i};
      // The 24 bytes at offset 112 are the last of the entry: 112 + 24 = 136.
      memory_.Write(ray + 136 * i + 112, box, 24);
    }
  }
  // Returns the count the guard leaves in eax, and hands back what it wrote to standard error. The
  // capture has to be ended on each call, as a second one cannot start while the first is open.
  uint32_t Guard(uint32_t ray, uint32_t count, std::string* err) {
    guest_Context.esi = ray;
    guest_Context.eax = count;
    testing::internal::CaptureStderr();
    kvtest::SiteRowAt("hook_CameraRayGuard", 0x12C650)->run();
    *err = testing::internal::GetCapturedStderr();
    return guest_Context.eax;
  }
  kvtest::GuestMemory memory_;
};

TEST_F(RayGuardTest, TheCountNeverRunsPastTheBuffer) {
  struct Case {
    const char* what;
    uint32_t ray, capacity, initialised, count, expected;
    size_t guardLines;
  };
  // Each row has a buffer of its own, 0x10000 apart, so boxes from one row cannot count in
  // another. Counts up to 1024 pass untouched, even with only ten boxes laid; above that the
  // result is the number of good entries within the capacity, and a capacity of 0 or above 4096
  // gives 0. In the last row 0xFFFC = 65,532 bytes are left up to 0x4000000, and 65,532 / 136
  // leaves room for 481 whole entries.
  const Case cases[] = {
      {"ten of 64 initialised", kRay, 64, 10, 5000, 10, 1},
      {"none initialised", kRay + 0x10000, 64, 0, 5000, 0, 1},
      {"capacity beyond 4096", kRay + 0x20000, 5000, 3, 5000, 0, 1},
      {"capacity 0", kRay + 0x30000, 0, 3, 5000, 0, 1},
      {"capacity bounds the count", kRay + 0x40000, 4, 8, 2000, 4, 1},
      {"1024 untouched", kRay + 0x50000, 64, 10, 1024, 1024, 0},
      // 4096 entries would reach past guest RAM: only the 481 inside it count.
      {"at the top of RAM", 0x3FF0004, 4096, 481, 5000, 481, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Buffer(c.ray, c.capacity, c.initialised);
    std::string err;
    EXPECT_EQ(Guard(c.ray, c.count, &err), c.expected);
    EXPECT_EQ(Count(err, "[CAMERA-RAY-GUARD] "), c.guardLines);
    // The argument line depends on the count alone, so it appears even when the result is 0.
    EXPECT_EQ(Count(err, "[CAMERA-RAY-ARGS] "), c.count > 1024 ? 1u : 0u);
  }
  std::string err;
  Buffer(kRay, 64, 10);
  // Pins the full wording once. The raw count is printed in hex, 5000 as 00001388, while the
  // capacity and the entry counts are decimal. The site is 0 because no call-site guard ran just
  // before.
  EXPECT_EQ(Guard(kRay, 5000, &err), 10u);
  EXPECT_EQ(kvtest::PlainText(err),
            "[CAMERA-RAY-GUARD] site=00000000 ray=00700004 raw=00001388 capacity=64 "
            "initialized=10 using=10\n"
            "[CAMERA-RAY-ARGS] ray=00700004 flags=00000000 include=00000000 count=00001388 "
            "frame=008BFE00 stack=00000000,00000000,00000000,00000000,00000000,00000000\n");
}

TEST_F(RayGuardTest, EntryTestsStopTheCountAtTheFirstUninitialisedEntry) {
  Buffer(kRay, 64, 10);
  // Three ways for an entry to count as uninitialised. The NaN row matters because a NaN compares
  // false with everything, so a test for minimum above maximum alone would let it through.
  const struct {
    const char* what;
    float box[6];
  } spoilers[] = {
      {"all zero", {0, 0, 0, 0, 0, 0}},
      {"min above max", {2, -1, -1, 1, 1, 1}},
      {"NaN", {NAN, -1, -1, 1, 1, 1}},
  };
  for (const auto& s : spoilers) {
    // Entry 4 is spoilt while 5 to 9 stay good, so a result of 4 shows that the walk stops at the
    // first bad entry and does not count the good ones after it. Each spoiler overwrites the one
    // before.
    memory_.Write(kRay + 136 * 4 + 112, s.box, 24);
    std::string err;
    EXPECT_EQ(Guard(kRay, 3000, &err), 4u) << s.what;
  }
}

// The call-site guard runs ahead of the ray guard and leaves its address for it. The ray guard
// prints that address once and then goes back to 0.
TEST_F(RayGuardTest, CallSitesUseTheirCapacityAndRememberTheSite) {
  struct Case {
    uint32_t site, capacity, initialised, count, expected;
  };
  const Case cases[] = {
      {0x69A44, 64, 20, 5000, 15},  // this caller's buffer holds 15
      {0x69A44, 64, 0, 5000, 0},      {0x156454, 64, 20, 5000, 20},
      {0x156454, 0, 5, 5000, 0},     // no capacity, nothing to walk
      {0x156454, 9000, 5, 5000, 0},  // an absurd capacity
      {0x156454, 64, 20, 1024, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << c.site << " " << std::dec << c.capacity << " " << c.initialised);
    Buffer(kRay, c.capacity, 0);
    // Wipes all 64 entries, because the rows share one buffer. Without this the second row would
    // still find the 20 boxes of the first and get 15 where it expects 0.
    std::memset(memory_.At(kRay), 0, 136 * 64);
    Buffer(kRay, c.capacity, c.initialised);
    guest_Context.esi = kRay;
    guest_Context.eax = c.count;
    // The caller keeps a second copy of the count on its stack at esp + 0x10. The guard has to
    // lower both, or the caller would go on with the old one.
    memory_.WriteU32(guest_Context.esp + 0x10, c.count);
    testing::internal::CaptureStderr();
    kvtest::SiteRowAt("hook_CameraRayCallsiteGuard", c.site)->run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(guest_Context.eax, c.expected);
    EXPECT_EQ(memory_.ReadU32(guest_Context.esp + 0x10), c.expected);
    // The guard writes its own line only above 1024. The site is remembered either way, as the
    // last row shows with its count left at 1024.
    EXPECT_EQ(Count(err, "[CAMERA-RAY-CALLSITE] "), c.count > 1024 ? 1u : 0u);
    // The next ray guard names the site once, then forgets it.
    Buffer(kRay + 0x10000, 64, 1);
    std::string guard;
    // 2000 is above the ray guard's limit of 1024, which is needed to get a line that names the
    // site at all.
    Guard(kRay + 0x10000, 2000, &guard);
    char site[32];
    std::snprintf(site, sizeof site, "site=%08X ", c.site);
    EXPECT_EQ(Count(guard, site), 1u);
    // A second run with no call-site guard in between must fall back to site 0, so an old address
    // cannot be blamed for a later call.
    Guard(kRay + 0x10000, 2000, &guard);
    EXPECT_EQ(Count(guard, "site=00000000 "), 1u);
  }
}

// ---- Direction repair ----

constexpr uint32_t kController = 0x720000;
// The anchor for the other inputs: the noise-free direction lies 36 bytes after it, the tilt 0x34
// before it and the yaw 0x18 before it.
constexpr uint32_t kDirection = 0x730100;

class DirectionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Ready());
    // The hook works only on an object whose first word is 0x2E6FD4. A later test puts 0x2E6FD0
    // there and expects the direction to stay as it was.
    memory_.WriteU32(kController, 0x2E6FD4);
  }
  void Set(const float raw[3], const float noiseFree[3], float tilt, float yaw) {
    memory_.Write(kDirection, raw, 12);
    memory_.Write(kDirection + 36, noiseFree, 12);
    WriteF32(memory_, kDirection - 0x34, tilt);
    WriteF32(memory_, kDirection - 0x18, yaw);
  }
  void Output(float out[3]) const { std::memcpy(out, memory_.At(kDirection), 12); }
  kvtest::GuestMemory memory_;
};

TEST_F(DirectionTest, TheDirectionIsRebuiltFromTheCameraAngles) {
  struct Case {
    const char* what;
    float raw[3], noiseFree[3];
    // The angles give the direction (sin yaw * cos tilt, -sin tilt, cos yaw * cos tilt). With both
    // at 0 that is (0, 0, 1); with tilt 0.5 and yaw 1 it is about (0.738, -0.479, 0.474).
    float tilt, yaw;
    float expected[3];
  };
  // Makes the raw direction of the last row unit length. Its noise-free direction is zero and so
  // unusable, which leaves the angles to decide the result.
  const float third = 1.0f / std::sqrt(3.0f);
  // raw (0.6, 0, 0.8), free (0, 0, 1): agree 1, r = (0.6, 0, 0.8) - (0, 0, 1) + (0, 0, 1).
  const Case cases[] = {
      {"NaN tilt, raw of length 2", {0, 2, 0}, {0, 0, 1}, NAN, 0.0f, {0, 1, 0}},
      {"angles agree with the noise-free direction",
       {0.6f, 0, 0.8f},
       {0, 0, 2},
       0.0f,
       0.0f,
       {0.6f, 0, 0.8f}},
      {"noise-free direction disagrees", {1, 1, 1}, {1, 0, 0}, 0.0f, 0.0f, {0, 0, 1}},
      {"raw unusable", {0, 0, 0}, {0, 0, 1}, 0.0f, 0.0f, {0, 0, 1}},
      {"tilt and yaw",
       {third, third, third},
       {0, 0, 0},
       0.5f,
       1.0f,
       {std::sin(1.0f) * std::cos(0.5f), -std::sin(0.5f), std::cos(1.0f) * std::cos(0.5f)}},
  };
  // The rows cover the order of choice. A NaN angle leaves only the raw direction, scaled to unit
  // length, so (0, 2, 0) becomes (0, 1, 0). A noise-free direction at right angles to the
  // camera's, or an unusable raw one, gives the direction of the angles.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Set(c.raw, c.noiseFree, c.tilt, c.yaw);
    guest_Context.esi = kController;
    // The site finds the direction at esp + 64, so the stack pointer is placed that far below it.
    guest_Context.esp = kDirection - 64;
    kvtest::SiteRowAt("hook_CameraDirectionRepair", 0x9D840)->run();
    float out[3];
    Output(out);
    // The results come from square roots, sines and cosines in single precision, so they are
    // compared with a tolerance.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-6f) << i;
  }
}

TEST_F(DirectionTest, NothingIsWrittenWithoutAUsableInputOrController) {
  const float zero[3] = {0, 0, 0};
  const float raw[3] = {0, 3, 0};
  Set(zero, zero, NAN, 0.0f);  // no raw direction, no angles
  hook_CameraDirectionRepair(kController, kDirection);
  float out[3];
  Output(out);
  // A NaN written here would fail as well, since NaN is not equal to 0.
  EXPECT_EQ(out[1], 0.0f);
  Set(raw, zero, 0.0f, 0.0f);
  memory_.WriteU32(kController, 0x2E6FD0);  // not a camera controller
  hook_CameraDirectionRepair(kController, kDirection);
  Output(out);
  // Still 3 and not scaled to 1, so the hook left the vector alone. With the right first word the
  // zero angles would have given (0, 0, 1).
  EXPECT_EQ(out[1], 3.0f);
  // The valid first word is put back so that only the address can be the reason for refusing the
  // next call.
  memory_.WriteU32(kController, 0x2E6FD4);
  hook_CameraDirectionRepair(kController, 0x100F0);  // its angles would lie below guest RAM
  EXPECT_EQ(memory_.ReadU32(0x100F0), 0u);
}

// ---- Sampler, mode schedule and state trace ----

TEST(HookCameraSampler, TheCollisionSiteSavesTheArmedControllersResult) {
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  WinchCameraSampler& sampler = guest_WinchCameraSampler;
  // The sampler belongs to the whole process, so its state is saved here and put back at the end
  // for the tests that follow. The checks in between do not leave the test early, so the restore
  // is reached.
  const WinchCameraSampler saved = sampler;
  const float result[3] = {1.0f, 2.0f, 3.0f};
  memory.Write(0x740000, result, 12);
  // The first row meets all three conditions: armed, the right site, and the controller the
  // sampler was armed for. Each of the others breaks exactly one.
  const struct {
    uint32_t armed, site, controller, expectedSaved;
  } cases[] = {{1, kWinchCameraSite, kController, 1},
               {0, kWinchCameraSite, kController, 0},
               {1, 0x9EAD3, kController, 0},
               {1, kWinchCameraSite, kController + 4, 0}};
  for (const auto& c : cases) {
    // Starts each row empty, so a result saved by an earlier row cannot pass for this one's.
    sampler = WinchCameraSampler{};
    sampler.armed = c.armed;
    sampler.controller = kController;
    guest_Context.esi = c.controller;
    guest_Context.eax = 0x740000;
    hook_CameraCollisionTrace(c.site, c.controller, 0x740000);
    EXPECT_EQ(sampler.saved, c.expectedSaved);
    EXPECT_EQ(sampler.result[2], c.expectedSaved != 0 ? 3.0f : 0.0f);
  }
  sampler = saved;
}

// A clock that stands still makes the scheduled times exact sums: 100000 + 250 for the return
// shot, and 100000 to 105000 for the window.
uint64_t FixedClock() {
  return 100000;
}

// Runs in a child because the schedule, the stand-up flag and the clock are process-wide, and so
// that the parent can run it with and without the switches.
KV_CHILD_CASE(HookCameraMode) {
  kvtest::GuestMemory memory;
  hook_SetClock(&FixedClock);
  constexpr uint32_t kCamera = 0x750000;
  constexpr uint32_t kTarget = 0x751000;
  constexpr uint32_t kState = 0x752000;
  // The yaw is reached in two steps, from the camera to its target at offset 56 and from there to
  // 0x10C. The 1.25 put there is the value to be restored.
  memory.WriteU32(kCamera + 56, kTarget);
  WriteF32(memory, kTarget + 0x10C, 1.25f);
  // The restore writes through this global pointer, into another object than the one the yaw was
  // read from.
  memory.WriteU32(0x414120, kState);
  guest_Context.esp = 0x8BFE00;
  guest_Context.ecx = kCamera;
  // Before the stand-up nothing is scheduled; after it the cinematic setter starts the
  // interaction and the other one ends it.
  hook_CameraModeTrace(0x977B0);
  std::printf("before=%llu\n",
              static_cast<unsigned long long>(hook_CaptureSchedule.interactionShotMs));
  StandUpFlag = 1;
  // Ending an interaction that has not started must schedule nothing, though the call still writes
  // its mode line.
  hook_CameraModeTrace(0x976E0);  // no interaction yet: nothing
  hook_CameraModeTrace(0x977B0);
  hook_CameraModeTrace(0x977B0);  // stage 1 already
  hook_CameraModeTrace(0x976E0);
  hook_CameraYawRestore(0x976E0);
  // The saved yaw is spent by the first restore, so this call must not write a second experiment
  // line.
  hook_CameraYawRestore(0x976E0);  // used once
  float yaw[3];
  // Reads one float more than the restore writes. The yaw goes to 0x10C and 0x110, and the third
  // value stays 0 to show that nothing was written past them.
  std::memcpy(yaw, memory.At(kState + 0x10C), 12);
  const HookCaptureSchedule& s = hook_CaptureSchedule;
  std::printf("interaction=%llu return=%llu window=%llu..%llu yaw=%g,%g,%g\n",
              static_cast<unsigned long long>(s.interactionShotMs),
              static_cast<unsigned long long>(s.cameraReturnShotMs),
              static_cast<unsigned long long>(s.cameraTransition.startMs),
              static_cast<unsigned long long>(s.cameraTransition.endMs),
              static_cast<double>(yaw[0]), static_cast<double>(yaw[1]),
              static_cast<double>(yaw[2]));
  return 0;
}

TEST(HookCameraMode, TheInteractionSchedulesItsShotsAndTheYawExperiment) {
  const kvtest::ChildResult child =
      kvtest::RunChild("HookCameraMode", {{"KESTRION_TRACE_CAMERA_MODE", "1"},
                                          {"KESTRION_CAPTURE_INTERACTION_PATH", "shot.bmp"},
                                          {"KESTRION_CAPTURE_CAMERA_RETURN_PATH", "return.bmp"},
                                          {"KESTRION_CAPTURE_CAMERA_RETURN_DELAY_MS", "250"},
                                          {"KESTRION_TEST_RESTORE_PRE_PDA_YAW", "1"}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_EQ(kvtest::PlainText(child.standardOutput),
            "before=0\ninteraction=100500 return=100250 window=100000..105000 yaw=1.25,1.25,0\n");
  // All five calls are traced, including those that change nothing in the schedule; three of them
  // come from the cinematic setter.
  EXPECT_EQ(Count(child.standardError, "[CAMERA-MODE] "), 5u);
  EXPECT_EQ(Count(child.standardError, "mode=CINEMATIC setter=000977B0 camera=00750000 "), 3u);
  EXPECT_EQ(
      Count(child.standardError, "[CAMERA-YAW-EXPERIMENT] restored pre-interaction yaw 1.25\n"),
      1u);

  // Without the switches the same calls schedule no shots, open no window, leave the yaw at 0 and
  // write nothing.
  const kvtest::ChildResult quiet = kvtest::RunChild("HookCameraMode");
  ASSERT_EQ(quiet.exitCode, 0u) << quiet.standardError;
  EXPECT_EQ(kvtest::PlainText(quiet.standardOutput),
            "before=0\ninteraction=0 return=0 window=0..0 yaw=0,0,0\n");
  EXPECT_EQ(quiet.standardError, "");
}

TEST(HookCameraState, TheStateTraceWritesWhileItsWindowIsOpen) {
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  // A reference to the process-wide window. The trace closes it by setting its end to 0, so no
  // open window is left for other tests.
  HookTraceWindow& window = hook_CaptureSchedule.cameraTransition;
  window = {1000, 6000, 0};
  testing::internal::CaptureStderr();
  hook_CameraStateTrace(999);   // not yet
  hook_CameraStateTrace(1000);  // sample 1
  // The end time still belongs to the window: 6000 gives a sample and 6001 closes it without one.
  hook_CameraStateTrace(6000);  // sample 2
  hook_CameraStateTrace(6001);  // closes the window
  hook_CameraStateTrace(6002);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(err, "[CAMERA-FRAME-STATS] sample=1 "), 1u);
  EXPECT_EQ(Count(err, "[CAMERA-FRAME-STATS] sample=2 "), 1u);
  EXPECT_EQ(Count(err, "[CAMERA-FRAME-STATS] "), 2u);
  EXPECT_EQ(Count(err, "[CAMERA-TRANSITION] sample="), 2u);
  EXPECT_EQ(Count(err, "[CAMERA-RECENTER] "), 0u);  // no player camera state
  EXPECT_EQ(window.endMs, 0u);
}

}  // namespace

namespace {

TEST(HookSites, EveryDisplayCameraAndRenderHookHasARow) {
  const char* const hooks[] = {"hook_HudAspectPush",
                               "hook_HudAspectPop",
                               "hook_HudLineScale",
                               "hook_HudAspectRatio",
                               "hook_HudAnchorRecord",
                               "hook_CameraDrawDistanceScale",
                               "options_AspectAdjustedFov",
                               "options_AspectProjectionValue",
                               "hook_CameraFovApply",
                               "hook_CameraProjectionRefresh",
                               "options_TakeWorldLoadObjectDistance",
                               "hook_FrameStep60Gate",
                               "hook_MotionStepCorrection",
                               "hook_FrameFractionCarry",
                               "hook_TurbulenceDampingFix",
                               "hook_TurretRollStability",
                               "hook_RendererRecoveryTest",
                               "hook_RendererRecovery",
                               "hook_TraceFrameCallbacksInstall",
                               "hook_CameraTraceFrameTick",
                               "hook_VehicleFramesRecord",
                               "hook_GuestIdTableLookup",
                               "hook_CameraRayGuard",
                               "hook_CameraRayCallsiteGuard",
                               "hook_CameraRayCandidateTrace",
                               "hook_CameraRayShapeTrace",
                               "hook_CameraDirectionRepair",
                               "hook_CameraCollisionTrace",
                               "hook_CameraCollisionPreTrace",
                               "hook_CameraCollisionPostTrace",
                               "hook_CameraCollisionQueryTrace",
                               "hook_CameraModeTrace",
                               "hook_CameraYawRestore",
                               "hook_CameraTiltLoopAbiTrace",
                               "hook_VehicleRecenterStepTrace",
                               "hook_CameraStateTrace",
                               "hook_StaticLightRefresh",
                               "hook_HairOrder",
                               "hook_TextureBindInvalid",
                               "hook_RenderQueueAbiTrace",
                               "hook_RoadblockModelTrace",
                               "hook_RoadblockPrimitiveTrace",
                               "hook_BrushTextureTrace",
                               "hook_D3dConstantSourceTrace",
                               "hook_D3dVertexShaderDirectTrace",
                               "hook_D3dStreamSourceTrace",
                               "hook_D3dVertexShaderRecordTrace",
                               "hook_D3dSyncTrace",
                               "hook_HumveeRenderItemTrace",
                               "hook_SatelliteColorTrace",
                               "hook_ScreenDimmerTrace",
                               "hook_ScreenFlashSetTrace",
                               "hook_WorldComposedTrace",
                               "hook_WorldXfrmTrace",
                               "hook_RoadblockModelFilter",
                               "hook_RoadblockActorCensus"};
  for (const char* hook : hooks) {
    bool found = false;
    for (uint32_t i = 0; i < kFixtureSiteCount && !found; ++i) {
      // Making one side a std::string compares the text; two plain char pointers would be compared
      // by address.
      found = kFixtureSites[i].hook == std::string(hook);
    }
    // A missing row does not stop the loop, so one run names every hook that lacks one.
    EXPECT_TRUE(found) << hook;
  }
  // The collision trace's four sites and the satellite trace's four.
  uint32_t collision = 0;
  uint32_t satellite = 0;
  // A separate pass over all the rows, because the search above stops at the first match and
  // cannot tell how many a hook has.
  for (uint32_t i = 0; i < kFixtureSiteCount; ++i) {
    collision += kFixtureSites[i].hook == std::string("hook_CameraCollisionTrace");
    satellite += kFixtureSites[i].hook == std::string("hook_SatelliteColorTrace");
  }
  EXPECT_EQ(collision, 4u);
  EXPECT_EQ(satellite, 4u);
}

}  // namespace
