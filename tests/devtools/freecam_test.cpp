// The free camera: its arithmetic, the view it writes into the game's camera update, the pad it
// takes, the world's speed, the streaming pass around the camera and its range test, all over the
// synthetic guest and called as translated code calls them; the test file runs in children.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/devtools/freecam_math.h"
#include "tests/devtools/dev_test_support.h"

namespace {

// The pad routine's state as the camera reads it (the Xbox pad layout).
struct TestPad {
  uint32_t packet;
  uint16_t buttons;
  uint8_t analog[8];
  int16_t leftX, leftY, rightX, rightY;
};
static_assert(sizeof(TestPad) == 24, "the pad routine's layout");

constexpr uint32_t kCamera = 0x600000;
constexpr uint32_t kMatrix = 0x601000;
constexpr uint32_t kCameraWord = 0xCA11AB1E;

// Mouse look and roll the test scripts through the input table.
float g_mouse[2] = {0, 0};
float g_roll = 0;
const DevToolsInputCalls kScriptedInput{nullptr,
                                        [](float* x, float* y) {
                                          *x = g_mouse[0];
                                          *y = g_mouse[1];
                                        },
                                        nullptr, [] { return g_roll; }};

// A guest in gameplay with a camera object, a frame time and the camera off.
class FreeCam : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.Ready());
    devtools_FreeCamSetEnabled(0);
    devtools_FreeCamUpdate(kCamera, kMatrix, 0.0f);  // forgets any pose
    devtools_FreeCamCapturePad(nullptr, 0, 0);       // and the pad an earlier test left
    devtools_SetInputCalls(&kScriptedInput);
    g_mouse[0] = g_mouse[1] = 0;
    g_roll = 0;
    guest_.Memory().WriteU32(kCamera + 0x24, kCameraWord);
    SetFrameTime(0.05f);
  }
  void TearDown() override {
    devtools_FreeCamSetEnabled(0);
    devtools_SetInputCalls(nullptr);
  }
  static void SetFrameTime(float seconds) { kvtest::WriteFloats(0x413F98, {seconds}); }
  static void WriteMatrix(const float m[16]) { std::memcpy(guest_HostAddress(kMatrix), m, 64); }
  static std::vector<float> ReadMatrix() {
    std::vector<float> m(16);
    std::memcpy(m.data(), guest_HostAddress(kMatrix), 64);
    return m;
  }
  // The view matrix of a pose, as the game would build it.
  static std::vector<float> PoseMatrix(float yaw, float pitch, float x, float y, float z) {
    FreeCamPose pose{{x, y, z}, yaw, pitch, 0.0f};
    std::vector<float> m(16);
    devtools_FreeCamWriteMatrix(pose, m.data());
    return m;
  }
  kvtest::DevWorldGuest guest_;
};

TEST(FreeCamMath, StickAxisHasADeadZoneAndReachesOne) {
  struct Case {
    int16_t raw;
    float value;
  };
  const Case cases[] = {{0, 0.0f},       {7864, 0.0f},    {-7864, 0.0f}, {32767, 1.0f},
                        {-32767, -1.0f}, {-32768, -1.0f}, {20316, 0.5f}, {-20316, -0.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_NEAR(devtools_StickAxis(c.raw), c.value, 1e-4f);
  }
  EXPECT_GT(devtools_StickAxis(7866), 0.0f);
}

TEST(FreeCamMath, TimeKeysAndTheOneFifthTickScaler) {
  struct Step {
    int key;
    int32_t mode;
  };
  int32_t mode = kFreeCamSpeedNormal, before = kFreeCamSpeedNormal;
  const Step steps[] = {
      {'2', kFreeCamSpeedFifth},  {'1', kFreeCamSpeedFrozen}, {'1', kFreeCamSpeedFifth},
      {'1', kFreeCamSpeedFrozen}, {'2', kFreeCamSpeedFifth},  {'1', kFreeCamSpeedFrozen},
      {'1', kFreeCamSpeedFifth},  {'2', kFreeCamSpeedNormal}, {'3', kFreeCamSpeedNormal},
      {'1', kFreeCamSpeedFrozen}, {'1', kFreeCamSpeedNormal}};
  for (const Step& s : steps) {
    devtools_FreeCamApplyTimeKey(s.key, &mode, &before);
    EXPECT_EQ(mode, s.mode) << static_cast<char>(s.key);
  }
  // One fifth of 3 ticks a frame: 0, 1, 0, 1, 1, then again; 15 ticks give 3.
  uint32_t remainder = 0, total = 0;
  std::vector<uint32_t> got;
  for (int i = 0; i < 10; ++i) {
    got.push_back(devtools_FreeCamWorldTicks(3, kFreeCamSpeedFifth, &remainder));
    total += got.back();
  }
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 0, 1, 1, 0, 1, 0, 1, 1}));
  EXPECT_EQ(total, 6u);
  EXPECT_EQ(devtools_FreeCamWorldTicks(7, kFreeCamSpeedFrozen, &remainder), 0u);
  EXPECT_EQ(devtools_FreeCamWorldTicks(7, kFreeCamSpeedNormal, &remainder), 7u);
  EXPECT_EQ(remainder, 0u);
  EXPECT_EQ(devtools_FreeCamWorldTicks(0xFFFFFFFF, kFreeCamSpeedFifth, &remainder), 858993459u);
}

TEST(FreeCamMath, MovementIsTwentyUnitsASecondEvenDiagonally) {
  struct Case {
    int16_t leftX, leftY;
    uint8_t upTrigger;
    uint16_t buttons;
    float distance;
  };
  const Case cases[] = {
      {32767, 0, 0, 0, 2.0f},         {0, 32767, 0, 0, 2.0f}, {32767, 32767, 0, 0, 2.0f},
      {-32768, -32768, 255, 0, 2.0f}, {0, 0, 255, 0, 2.0f},   {0, 0, 0, 0x40, 2.0f},
      {0, 0, 255, 0x40, 0.0f},        {20316, 0, 0, 0, 1.0f}, {7000, 7000, 0, 0, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.leftX << " " << c.leftY << " " << int(c.upTrigger));
    // Level, so that the world's up is square to the stick's plane.
    FreeCamPose pose{{1, 2, 3}, 0.3f, 0.0f, 0.0f};
    FreeCamInput input{};
    input.leftX = c.leftX;
    input.leftY = c.leftY;
    input.analog[0] = c.upTrigger;
    input.buttons = c.buttons;
    devtools_FreeCamAdvance(&pose, input, 0.1f);
    const float dx = pose.position[0] - 1, dy = pose.position[1] - 2, dz = pose.position[2] - 3;
    EXPECT_NEAR(std::sqrt(dx * dx + dy * dy + dz * dz), c.distance, 1e-4f);
  }
  // Forward on the stick moves along the look direction.
  FreeCamPose pose{{0, 0, 0}, 0.7f, 0.4f, 0.0f};
  FreeCamInput input{};
  input.leftY = 32767;
  devtools_FreeCamAdvance(&pose, input, 0.05f);
  float direction[3];
  devtools_FreeCamDirection(pose.yaw, pose.pitch, direction);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(pose.position[i], direction[i], 1e-5f);
}

TEST_F(FreeCam, AViewWithoutInputComesBackUnchanged) {
  struct Case {
    float yaw, pitch;
  };
  const Case cases[] = {{0, 0}, {1.0f, 0.5f}, {-2.5f, -1.2f}, {3.0f, 1.5f}, {-0.1f, 0.01f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.yaw << " " << c.pitch);
    devtools_FreeCamSetEnabled(0);
    devtools_FreeCamUpdate(kCamera, kMatrix, 0);
    const std::vector<float> m = PoseMatrix(c.yaw, c.pitch, 10, -20, 30.5f);
    WriteMatrix(m.data());
    EXPECT_EQ(devtools_FreeCamSetEnabled(1), 0);
    for (int frame = 0; frame < 3; ++frame) {
      devtools_FreeCamUpdate(kCamera, kMatrix, 0);
      const std::vector<float> out = ReadMatrix();
      for (int i = 0; i < 16; ++i) EXPECT_NEAR(out[i], m[i], 2e-6f) << "element " << i;
    }
    float position[3], direction[3];
    ASSERT_EQ(devtools_FreeCamView(position, direction), 1);
    EXPECT_FLOAT_EQ(position[0], 10);
    EXPECT_FLOAT_EQ(position[2], 30.5f);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(direction[i], -m[8 + i], 2e-6f);
  }
}

TEST_F(FreeCam, LookingStraightDownIsClampedOnTheFirstUpdate) {
  const float down[16] = {1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 5, 6, 7, 1};
  WriteMatrix(down);
  devtools_FreeCamSetEnabled(1);
  devtools_FreeCamUpdate(kCamera, kMatrix, 0);
  const std::vector<float> expected = PoseMatrix(0.0f, kFreeCamPitchLimit, 5, 6, 7);
  const std::vector<float> out = ReadMatrix();
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(out[i], expected[i], 2e-6f) << "element " << i;
  // A backward axis that is not finite takes no pose and leaves the matrix alone.
  devtools_FreeCamSetEnabled(0);
  devtools_FreeCamUpdate(kCamera, kMatrix, 0);
  float broken[16];
  std::memcpy(broken, down, sizeof broken);
  broken[9] = std::nanf("");
  WriteMatrix(broken);
  devtools_FreeCamSetEnabled(1);
  devtools_FreeCamUpdate(kCamera, kMatrix, 0);
  EXPECT_TRUE(std::isnan(ReadMatrix()[9]));
  EXPECT_EQ(devtools_FreeCamView(nullptr, nullptr), 0);
}

TEST_F(FreeCam, LookRollAndMovementFollowThePadMouseAndFrameTime) {
  WriteMatrix(PoseMatrix(0, 0, 0, 0, 0).data());
  devtools_FreeCamSetEnabled(1);
  TestPad pad{};
  pad.rightX = 32767;  // turns right: yaw falls by 2 t
  pad.leftY = 32767;   // forward
  pad.buttons = 0x10 | 0x01;
  pad.analog[6] = 200;
  devtools_FreeCamCapturePad(reinterpret_cast<PadState*>(&pad), 1, 0);
  EXPECT_EQ(pad.buttons, 0x10);  // START stays with the game
  EXPECT_EQ(pad.rightX, 0);
  EXPECT_EQ(pad.leftY, 0);
  EXPECT_EQ(pad.analog[6], 0);
  g_mouse[0] = 0.01f;
  g_mouse[1] = 0.02f;
  g_roll = 1.0f;
  SetFrameTime(0.5f);  // taken as 0.1
  devtools_FreeCamUpdate(kCamera, kMatrix, 0);
  FreeCamPose expected{{0, 0, 0}, 0, 0, 0};
  FreeCamInput input{};
  input.rightX = 32767;
  input.leftY = 32767;
  input.buttons = 0x11;
  input.analog[6] = 200;
  input.mouseX = 0.01f;
  input.mouseY = 0.02f;
  input.rollAxis = 1.0f;
  devtools_FreeCamAdvance(&expected, input, 0.1f);
  EXPECT_NEAR(expected.yaw, -0.21f, 1e-6f);
  EXPECT_NEAR(expected.pitch, 0.02f, 1e-6f);
  EXPECT_NEAR(expected.roll, 0.10471976f, 1e-6f);
  std::vector<float> want(16);
  devtools_FreeCamWriteMatrix(expected, want.data());
  const std::vector<float> out = ReadMatrix();
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(out[i], want[i], 1e-6f) << "element " << i;
  // Frame times that are not finite or negative move nothing.
  for (float t : {-1.0f, std::nanf(""), INFINITY}) {
    SetFrameTime(t);
    devtools_FreeCamUpdate(kCamera, kMatrix, 0);
    EXPECT_EQ(ReadMatrix()[12], out[12]);
  }
}

TEST_F(FreeCam, PadIsTakenOnlyWhileOnAndTaking) {
  struct Case {
    int enabled, take, keep;
    bool cleared, kept;
  };
  const Case cases[] = {{0, 1, 0, false, false},
                        {1, 0, 0, false, false},
                        {1, 1, 0, true, true},
                        {1, 1, 1, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.enabled << c.take << c.keep);
    devtools_FreeCamSetEnabled(c.enabled);
    TestPad pad{};
    pad.packet = 9;
    pad.buttons = 0xFF;
    pad.analog[0] = 255;
    pad.leftX = 32767;
    devtools_FreeCamCapturePad(reinterpret_cast<PadState*>(&pad), c.take, c.keep);
    EXPECT_EQ(pad.packet, 9u);
    EXPECT_EQ(pad.buttons, c.cleared ? 0x10 : 0xFF);
    EXPECT_EQ(pad.leftX, c.cleared ? 0 : 32767);
    EXPECT_EQ(pad.analog[0], c.cleared ? 0 : 255);
    // What was kept moves the camera: the left stick at full deflection for 0.05 s is 1 unit.
    if (c.enabled) {
      devtools_FreeCamSetEnabled(0);
      devtools_FreeCamUpdate(kCamera, kMatrix, 0);
      WriteMatrix(PoseMatrix(0, 0, 0, 0, 0).data());
      devtools_FreeCamSetEnabled(1);
      devtools_FreeCamCapturePad(reinterpret_cast<PadState*>(&pad), 0, 0);  // forgets
      TestPad again{};
      again.leftX = 32767;
      again.analog[0] = 255;
      again.buttons = 0xFF;
      devtools_FreeCamCapturePad(reinterpret_cast<PadState*>(&again), c.take, c.keep);
      devtools_FreeCamUpdate(kCamera, kMatrix, 0);
      float position[3];
      devtools_FreeCamView(position, nullptr);
      const float moved = std::sqrt(position[0] * position[0] + position[1] * position[1] +
                                    position[2] * position[2]);
      EXPECT_NEAR(moved, c.kept ? 1.0f : 0.0f, 1e-5f);
    }
  }
}

TEST_F(FreeCam, TheGameSwitchingCamerasTurnsItOff) {
  WriteMatrix(PoseMatrix(0.5f, 0, 1, 2, 3).data());
  devtools_FreeCamSetEnabled(1);
  devtools_FreeCamTimeKey('1');
  EXPECT_EQ(devtools_WorldTimeScale(), 0.0f);
  devtools_FreeCamUpdate(kCamera, kMatrix, 0);
  const std::vector<float> game = PoseMatrix(-1.0f, 0.3f, 9, 9, 9);
  WriteMatrix(game.data());
  guest_.Memory().WriteU32(kCamera + 0x24, kCameraWord + 1);
  devtools_FreeCamUpdate(kCamera, kMatrix, 0);
  EXPECT_EQ(devtools_FreeCamEnabled(), 0);
  EXPECT_EQ(devtools_WorldTimeScale(), 1.0f);
  EXPECT_EQ(ReadMatrix(), game);  // untouched
  // Switched on again, the pose is taken afresh from the new camera.
  devtools_FreeCamSetEnabled(1);
  devtools_FreeCamUpdate(kCamera, kMatrix, 0);
  float position[3];
  ASSERT_EQ(devtools_FreeCamView(position, nullptr), 1);
  EXPECT_FLOAT_EQ(position[0], 9);
}

TEST_F(FreeCam, BadPointersAndTheCameraOffLeaveTheMatrixAlone) {
  const std::vector<float> game = PoseMatrix(0.2f, 0.1f, 4, 5, 6);
  WriteMatrix(game.data());
  devtools_FreeCamUpdate(kCamera, kMatrix, 0);  // off
  EXPECT_EQ(ReadMatrix(), game);
  devtools_FreeCamSetEnabled(1);
  struct Case {
    uint32_t camera, matrix;
  };
  for (const Case c : {Case{0, kMatrix}, Case{0x3FFFF01, kMatrix}, Case{kCamera, 0xFFF0},
                       Case{kCamera, 0x3FFFFC1}}) {
    devtools_FreeCamUpdate(c.camera, c.matrix, 0);
    EXPECT_EQ(devtools_FreeCamView(nullptr, nullptr), 0);
  }
  EXPECT_EQ(ReadMatrix(), game);
}

TEST_F(FreeCam, WorldSpeedAppliesOnlyWhileOnAndGameplayEndsIt) {
  devtools_FreeCamTimeKey('2');  // off: nothing
  EXPECT_EQ(devtools_WorldTimeScale(), 1.0f);
  devtools_FreeCamSetEnabled(1);
  devtools_FreeCamTimeKey('2');
  EXPECT_FLOAT_EQ(devtools_WorldTimeScale(), 0.2f);
  std::vector<uint32_t> got;
  for (int i = 0; i < 5; ++i) got.push_back(devtools_FreeCamScaleTicks(3));
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 0, 1, 1}));
  EXPECT_EQ(devtools_FreeCamScaleTicks(3), 0u);
  // A new generation starts without the carried ticks.
  devtools_FreeCamSetEnabled(0);
  devtools_FreeCamSetEnabled(1);
  devtools_FreeCamTimeKey('2');
  EXPECT_EQ(devtools_FreeCamScaleTicks(3), 0u);
  EXPECT_EQ(devtools_FreeCamScaleTicks(2), 1u);
  devtools_FreeCamTimeKey('1');
  EXPECT_EQ(devtools_FreeCamScaleTicks(30), 0u);
  // Leaving gameplay turns the camera off and the world runs at its own speed.
  guest_.Memory().WriteU32(0x413F6C, 0);
  EXPECT_EQ(devtools_FreeCamScaleTicks(30), 30u);
  EXPECT_EQ(devtools_FreeCamEnabled(), 0);
  devtools_FreeCamSetEnabled(1);
  devtools_FreeCamPollTestFile(0x4249D707);
  EXPECT_EQ(devtools_FreeCamEnabled(), 1);
  devtools_FreeCamPollTestFile(0);
  EXPECT_EQ(devtools_FreeCamEnabled(), 0);
}

// ---- The streaming pass around the camera ----

constexpr uint32_t kRequested = 0x602000;
constexpr uint32_t kDirection = 0x602010;
constexpr uint32_t kObject = 0x603000;

// The camera on at (100, 0, 200) looking along -z, the game streaming around (0, 0, 0).
void StartCameraAt100And200() {
  std::vector<float> m(16);
  FreeCamPose pose{{100, 0, 200}, 0, 0, 0};
  devtools_FreeCamWriteMatrix(pose, m.data());
  std::memcpy(guest_HostAddress(kMatrix), m.data(), 64);
  devtools_FreeCamSetEnabled(1);
  devtools_FreeCamUpdate(kCamera, kMatrix, 0);
  kvtest::WriteFloats(kRequested, {0, 0, 0});
  kvtest::WriteFloats(kDirection, {0, 0, 1});
}

// Calls the streaming update as translated code does: return slot 0 and three arguments pushed.
uint32_t CallStreamingUpdate(uint32_t esp) {
  guest_Context.esp = esp - 16;
  guest_WriteU32(esp - 16, 0);
  guest_WriteU32(esp - 12, 0xA1);
  guest_WriteU32(esp - 8, kRequested);
  guest_WriteU32(esp - 4, kDirection);
  guest_Context.ecx = 0x63DCD0;
  sub_001EE610();
  return guest_Context.esp;
}

TEST_F(FreeCam, StreamingRunsTwiceAndReturnsPastItsArguments) {
  SetFrameTime(0);
  StartCameraAt100And200();
  kvfixture::DevWorldState().rangeObject = kObject;
  kvtest::WriteFloats(kObject + 8, {100, 0, 205});  // 5 units from the camera
  const int16_t nearRadius = 10, farRadius = 3;
  std::memcpy(guest_HostAddress(kObject + 0x2C), &nearRadius, 2);
  std::memcpy(guest_HostAddress(kObject + 0x2E), &farRadius, 2);
  kvtest::WriteFloats(0x2DC08C, {1.0f});
  kvtest::WriteFloats(0x2E4060, {1.0f});
  guest_Context.eax = 0xEAEA;
  guest_Context.ebx = 0x1111;
  guest_Context.esi = 0x2222;
  guest_Context.edi = 0x3333;
  guest_Context.ebp = 0x4444;
  const uint32_t esp = kvtest::kGuestStackTop - 0x100;
  EXPECT_EQ(CallStreamingUpdate(esp), esp);  // ESP at the entry + 16
  EXPECT_EQ(guest_Context.eax, 0xEAEAu);
  EXPECT_EQ(guest_Context.ebx, 0x1111u);
  EXPECT_EQ(guest_Context.esi, 0x2222u);
  EXPECT_EQ(guest_Context.edi, 0x3333u);
  EXPECT_EQ(guest_Context.ebp, 0x4444u);
  EXPECT_EQ(guest_Context.ecx, 0x63DCD0u);
  const std::vector<kvfixture::DevStreamingPass>& passes =
      kvfixture::DevWorldState().streamingPasses;
  ASSERT_EQ(passes.size(), 2u);  // the nested entries returned 0 and ran the bodies
  const uint32_t scratch = (esp - 16 - 0x4000) & ~15u;
  EXPECT_EQ(passes[0].arguments[1], kRequested);
  EXPECT_EQ(passes[0].passActive, 0u);
  EXPECT_EQ(passes[1].arguments[0], 0xA1u);
  EXPECT_EQ(passes[1].arguments[1], scratch + 256);
  EXPECT_EQ(passes[1].arguments[2], scratch + 272);
  EXPECT_EQ(passes[1].passActive, 1u);
  for (const auto& pass : passes) EXPECT_EQ(pass.ecx, 0x63DCD0u);
  EXPECT_FLOAT_EQ(passes[1].position[0], 100);
  EXPECT_FLOAT_EQ(passes[1].position[2], 200);
  EXPECT_FLOAT_EQ(passes[1].direction[2], -1);
  // Pass 1 measures against the camera (5 away: within 10 near, beyond 3 far); pass 2 against the
  // requested position (205 away).
  EXPECT_EQ(passes[0].nearInRange, 1u);
  EXPECT_EQ(passes[0].farInRange, 0u);
  EXPECT_EQ(passes[1].nearInRange, 0u);
  EXPECT_EQ(hook_FreeCameraPassActive(), 0u);
  EXPECT_EQ(hook_FreeCameraRangeCheck(kObject, 0), 0u);  // no pass runs
}

TEST_F(FreeCam, StreamingRunsNormallyWhenItCannotRunBothPasses) {
  SetFrameTime(0);
  const uint32_t esp = kvtest::kGuestStackTop - 0x100;
  struct Case {
    const char* what;
    void (*arrange)();
    uint32_t esp;
  };
  const Case cases[] = {
      {"camera off", [] { devtools_FreeCamSetEnabled(0); }, esp},
      {"stack below 0x20000", [] {}, 0x20000 + 8},
      {"position outside guest memory", [] { guest_WriteU32(0, 0); }, esp},
      {"position not finite",
       [] {
         kvtest::WriteFloats(kRequested, {std::nanf(""), 0, 0});
       },
       esp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvfixture::DevWorldState().streamingPasses.clear();
    StartCameraAt100And200();
    c.arrange();
    const uint32_t at = c.esp;
    guest_Context.esp = at - 16;
    guest_WriteU32(at - 16, 0);
    guest_WriteU32(at - 12, 1);
    guest_WriteU32(at - 8,
                   std::string(c.what) == "position outside guest memory" ? 0xFFF8 : kRequested);
    guest_WriteU32(at - 4, kDirection);
    EXPECT_EQ(hook_FreeCameraStreamingUpdate(0, 1, guest_ReadU32(at - 8), kDirection), 0u);
    EXPECT_EQ(guest_Context.esp, at - 16);
    EXPECT_TRUE(kvfixture::DevWorldState().streamingPasses.empty());
  }
  StartCameraAt100And200();
  kvtest::HiddenFunction hidden(0x1EE610);
  guest_Context.esp = esp - 16;
  EXPECT_EQ(hook_FreeCameraStreamingUpdate(0, 1, kRequested, kDirection), 0u);
}

TEST_F(FreeCam, RangeTestBoundaries) {
  SetFrameTime(0);
  StartCameraAt100And200();
  kvtest::WriteFloats(0x2DC08C, {2.0f});  // the near scale
  kvtest::WriteFloats(0x2E4060, {0.5f});  // the far scale
  struct Case {
    float x, z;      // object position (the camera is the other position in pass 1)
    int16_t radius;  // the near radius at +0x2C or the far one at +0x2E
    uint16_t flags;
    uint32_t farTest;
    uint32_t inRange;
  };
  const Case cases[] = {
      // near without bit 3: scale 0.5; r = 4 gives 8 = d2 at distance sqrt 8 (equal counts)
      {102, 202, 4, 0, 0, 1},
      {102, 202.01f, 4, 0, 0, 0},
      // near with bit 3: scale 2; 4 * 4 * 2 = 32 >= 8
      {102, 202, 2, 0x8, 0, 1},
      // far with bit 8: scale 0.5; equal does not count
      {102, 202, 4, 0x100, 1, 0},
      {102, 201.99f, 4, 0x100, 1, 1},
      // far without bit 8: scale 2
      {102, 202, 2, 0, 1, 0},
      {102, 202, 3, 0, 1, 1},
      {100, 200, -1, 0, 0, 1},  // a negative radius squared still counts at distance 0
  };
  // Pass 1 runs through the fixture, which calls the range test with the world's object.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " " << c.z << " " << c.radius << " " << c.flags);
    kvtest::WriteFloats(kObject + 8, {c.x, 0, c.z});
    std::memcpy(guest_HostAddress(kObject + (c.farTest ? 0x2E : 0x2C)), &c.radius, 2);
    std::memcpy(guest_HostAddress(kObject + 0x30), &c.flags, 2);
    kvfixture::DevWorldState().rangeObject = kObject;
    kvfixture::DevWorldState().streamingPasses.clear();
    CallStreamingUpdate(kvtest::kGuestStackTop - 0x100);
    ASSERT_EQ(kvfixture::DevWorldState().streamingPasses.size(), 2u);
    const auto& first = kvfixture::DevWorldState().streamingPasses[0];
    EXPECT_EQ(c.farTest ? first.farInRange : first.nearInRange, c.inRange);
  }
  // An object that does not fit 0x34 bytes of guest memory is never in range.
  kvfixture::DevWorldState().rangeObject = 0x3FFFFD0;
  kvfixture::DevWorldState().streamingPasses.clear();
  CallStreamingUpdate(kvtest::kGuestStackTop - 0x100);
  EXPECT_EQ(kvfixture::DevWorldState().streamingPasses[0].nearInRange, 0u);
}

// ---- The test file (children: its switches are read once) ----

uint64_t g_fileMs = 5000;

KV_CHILD_CASE(FreeCamTestFile) {
  kvtest::DevWorldGuest guest;
  if (!guest.Ready()) return 90;
  devtools_SetTickClock([] { return g_fileMs; });
  const char* path = std::getenv("KESTRION_TEST_FREECAM_FILE");
  if (path == nullptr) return 91;
  struct Step {
    const char* file;
    uint64_t advanceMs;
    int enabled;
  };
  const Step steps[] = {
      {"1 1 1 2 3 0.5 0.25\n", 100, 1},  // a pose
      {"2 0\n", 50, 1},                  // 50 ms later: not read
      {"2 0\n", 50, 0},                  // read
      {"-1 1\n", 100, 0},                // signed: ignored, later lines still count
      {"4294967296 1\n", 100, 0},        // beyond 32 bits
      {"3 2\n", 100, 0},                 // enabled must be 0 or 1
      {"3 1 nan 0 0 0 0\n", 100, 1},     // on, but no pose
      {"3 0\n", 100, 1},                 // an old sequence
      {"4\n", 100, 1},                   // one field
      {"4294967295 0 1 2 3 4 5\n", 100, 0},
  };
  for (const Step& s : steps) {
    if (!kvtest::WriteTextFile(path, s.file)) return 92;
    g_fileMs += s.advanceMs;
    devtools_FreeCamPollTestFile(0x4249D707);
    DEV_CHILD_CHECK(devtools_FreeCamEnabled() == s.enabled);
    if (devtools_FreeCamEnabled() != s.enabled) std::fprintf(stderr, "step %s\n", s.file);
  }
  return ::kvtest::g_childFailures;
}

KV_CHILD_CASE(FreeCamTestPose) {
  kvtest::DevWorldGuest guest;
  if (!guest.Ready()) return 90;
  const char* path = std::getenv("KESTRION_TEST_FREECAM_FILE");
  if (path == nullptr || !kvtest::WriteTextFile(path, "5 1 7 8 9 0.5 0.25\n")) return 91;
  devtools_FreeCamPollTestFile(0x4249D707);
  guest.Memory().WriteU32(kCamera + 0x24, 1);
  const float game[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::memcpy(guest_HostAddress(kMatrix), game, 64);
  devtools_FreeCamUpdate(kCamera, kMatrix, 0);
  float position[3], direction[3];
  DEV_CHILD_CHECK(devtools_FreeCamView(position, direction) == 1);
  DEV_CHILD_CHECK(position[0] == 7 && position[1] == 8 && position[2] == 9);
  float want[3];
  devtools_FreeCamDirection(0.5f, 0.25f, want);
  for (int i = 0; i < 3; ++i) DEV_CHILD_CHECK(std::fabs(direction[i] - want[i]) < 1e-6f);
  return ::kvtest::g_childFailures;
}

TEST(FreeCamTestFile, IsReadStrictlyAndLogsEachAcceptedLine) {
  kvtest::TempFolder folder;
  const std::string file = kvtest::Utf8(folder.Join(L"freecam.txt"));
  const kvtest::ChildResult child = kvtest::RunChild(
      "FreeCamTestFile",
      {{"KESTRION_TEST_ISOLATE_INPUT", "1"}, {"KESTRION_TEST_FREECAM_FILE", file}});
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0u) << child.standardError;
  std::vector<std::string> lines;
  for (const std::string& line : kvtest::Lines(child.standardError))
    if (line.rfind("[FREECAM-TEST]", 0) == 0) lines.push_back(line);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "[FREECAM-TEST] seq=1 enabled=1", "[FREECAM-TEST] seq=2 enabled=0",
                "[FREECAM-TEST] seq=3 enabled=1", "[FREECAM-TEST] seq=4294967295 enabled=0"}));
}

TEST(FreeCamTestFile, APoseLineReplacesTheGamesView) {
  kvtest::TempFolder folder;
  const std::string file = kvtest::Utf8(folder.Join(L"freecam.txt"));
  const kvtest::ChildResult with = kvtest::RunChild(
      "FreeCamTestPose",
      {{"KESTRION_TEST_ISOLATE_INPUT", "1"}, {"KESTRION_TEST_FREECAM_FILE", file}});
  ASSERT_TRUE(with.started);
  EXPECT_EQ(with.exitCode, 0u) << with.standardError;
  // Without the isolation switch the file is never read.
  const kvtest::ChildResult without = kvtest::RunChild(
      "FreeCamTestPose",
      {{"KESTRION_TEST_ISOLATE_INPUT", std::nullopt}, {"KESTRION_TEST_FREECAM_FILE", file}});
  ASSERT_TRUE(without.started);
  EXPECT_NE(without.exitCode, 0u);
}

}  // namespace
