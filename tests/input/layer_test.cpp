// The host input layer: the XInput pad in the Xbox layout, the merge with the keyboard source,
// stick saturation with its hysteresis, the last-device choice, suppression, capabilities and
// rumble, the switches and their cache; Wine's own XInput in child processes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/bench/testbench.h"
#include "tests/input/neighbour_doubles.h"

namespace {

using kvtest::XInputScript;

// Input state and the XInput script are process-wide, so they are reset before and after a test to
// keep one test's pad or latch out of the next.
class InputLayerTest : public testing::Test {
 protected:
  void SetUp() override { kvtest::ResetInput(); }
  void TearDown() override { kvtest::ResetInput(); }
};

// Scripts XInput's answer for one port. Result 0 is success, so the port counts as connected until
// a test sets another code such as 1167, XInput's "device not connected".
void ConnectPad(uint32_t port, WORD buttons, BYTE left, BYTE right, SHORT lx, SHORT ly, SHORT rx,
                SHORT ry, DWORD packet = 7) {
  XInputScript().result[port] = 0;
  XInputScript().state[port] = {packet, {buttons, left, right, lx, ly, rx, ry}};
}

// The mapper's keyboard pass gives these sticks; its gamepad pass leaves the state alone.
int16_t mapperSticks[4];
int StickMapper(PadState* state, int keyboardSource) {
  // Returning 0 declines the pass and leaves the caller's state as it was; returning 1 says the
  // state was filled in.
  if (keyboardSource == 0) return 0;
  *state = PadState{};
  state->thumbLX = mapperSticks[0];
  state->thumbLY = mapperSticks[1];
  state->thumbRX = mapperSticks[2];
  state->thumbRY = mapperSticks[3];
  state->buttons = kPadBack;
  state->analog[kPadX] = 200;
  return 1;
}

TEST_F(InputLayerTest, XInputPadReadsInTheXboxLayout) {
  // The three plain numbers are D-pad up, Start and the right thumb button, 0x01 + 0x10 + 0x80 =
  // 0x91, which keep their bits in the result.
  ConnectPad(1, 0x0001 | 0x0010 | 0x0080 | XINPUT_GAMEPAD_A | XINPUT_GAMEPAD_Y |
                    XINPUT_GAMEPAD_LEFT_SHOULDER | XINPUT_GAMEPAD_RIGHT_SHOULDER,
             12, 250, -100, 200, 3000, -4000, 41);
  PadState state{};
  ASSERT_EQ(input_GetPadStateForGame(1, &state), 0u);
  EXPECT_EQ(state.packet, 41u);
  EXPECT_EQ(state.buttons, 0x0091);  // the shoulders and face buttons leave the digital bits
  // Pressed face and shoulder buttons become full analog bytes: A in slot 0, Y in slot 3, the
  // shoulders in slots 4 and 5. The triggers keep their own values in slots 6 and 7.
  const uint8_t analog[8] = {255, 0, 0, 255, 255, 255, 12, 250};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(state.analog[i], analog[i]) << i;
  EXPECT_EQ(state.thumbLX, -100);
  EXPECT_EQ(state.thumbLY, 200);
  EXPECT_EQ(state.thumbRX, 3000);
  EXPECT_EQ(state.thumbRY, -4000);
  EXPECT_EQ(input_IsPortConnected(1), 1);
  // The pad goes away: the port is absent with XInput's code and a fresh latch.
  XInputScript().result[1] = 1167;
  EXPECT_EQ(input_GetPadStateForGame(1, &state), 1167u);
  EXPECT_EQ(input_IsPortConnected(1), 0);
  // Ports run from 0 to 3, so 4 is refused. A null state is refused even on port 0, where the
  // keyboard would otherwise answer with 0.
  EXPECT_EQ(input_GetPadStateForGame(4, &state), 1167u);
  EXPECT_EQ(input_GetPadStateForGame(0, nullptr), 1167u);
}

TEST_F(InputLayerTest, SticksSaturateAtTheRimWithHysteresis) {
  // The rows depend on their order, since the result for a position between 29500 and 30000
  // depends on the latch the row before left behind.
  struct Row {
    int16_t x, y;
    int16_t expectX, expectY;
    int32_t latchAfter;
  };
  // One stick moved along these positions in order, sharing one latch.
  const Row rows[] = {
      {21000, 21000, 21000, 21000, 0},  // m = 882,000,000 stays below 30000²
      {30000, 0, 32767, 0, 1},          // reaches the rim: latched and scaled
      {29600, 0, 32767, 0, 1},          // still latched above 29500
      {29400, 0, 29400, 0, 0},          // released below 29500
      {22000, 22000, 23170, 23170, 1},  // diagonal beyond 30000: scaled to length 32767
      {-22000, 22000, -23170, 23170, 1},
      {32767, 32767, 32767, 32767, 1},  // at or beyond 32767² nothing changes
      {0, 0, 0, 0, 0},
  };
  // Passed by address and carried through the loop. 29600 is scaled to 32767 only because 30000
  // latched it just before. For the diagonal, 22000 on both axes has length about 31113, and 22000
  // * 32767 / 31113 rounds to 23170.
  int32_t latch = 0;
  for (const Row& row : rows) {
    int16_t x = row.x, y = row.y;
    input_StickSaturate(&x, &y, &latch);
    EXPECT_EQ(x, row.expectX) << row.x << "," << row.y;
    EXPECT_EQ(y, row.expectY) << row.x << "," << row.y;
    EXPECT_EQ(latch, row.latchAfter) << row.x << "," << row.y;
  }
  // Halves round away from zero in both directions, and values outside the 16-bit range are
  // clamped instead of wrapping.
  EXPECT_EQ(input_RoundToInt16(2.5), 3);
  EXPECT_EQ(input_RoundToInt16(-2.5), -3);
  EXPECT_EQ(input_RoundToInt16(-2.4), -2);
  EXPECT_EQ(input_RoundToInt16(40000.0), 32767);
  EXPECT_EQ(input_RoundToInt16(-40000.0), -32768);
}

TEST_F(InputLayerTest, PadSticksSaturateButTheKeyboardAloneDoesNot) {
  input_SetKeyboardMouseMapper(&StickMapper);
  // The diagonal 22000, 22000 lies beyond the rim, so the result shows whether saturation ran:
  // 22000 means it did not, 23170 means it did.
  mapperSticks[0] = 22000, mapperSticks[1] = 22000, mapperSticks[2] = 0, mapperSticks[3] = 0;
  PadState state{};
  // No pad: port 0 is the keyboard source alone, as it gives it.
  ASSERT_EQ(input_GetPadStateForGame(0, &state), 0u);
  EXPECT_EQ(state.thumbLX, 22000);
  EXPECT_EQ(state.thumbLY, 22000);
  EXPECT_EQ(input_IsPortConnected(0), 1);
  // The keyboard stands in for a missing pad on port 0 alone; the other ports report that nothing
  // is connected.
  for (uint32_t port = 1; port < 4; ++port) {
    EXPECT_EQ(input_GetPadStateForGame(port, &state), 1167u) << port;
  }
  // With a pad the merged state saturates; the keyboard's sticks replace the pad's where not 0,
  // buttons OR and analog bytes take the larger.
  ConnectPad(0, XINPUT_GAMEPAD_A | 0x0001, 0, 0, 100, 200, 5000, 6000);
  mapperSticks[2] = 0, mapperSticks[3] = 0;
  ASSERT_EQ(input_GetPadStateForGame(0, &state), 0u);
  // The pad's 100 and 200 are gone, because the mapper's left stick is not 0 and replaces them
  // before the merged stick is scaled.
  EXPECT_EQ(state.thumbLX, 23170);
  EXPECT_EQ(state.thumbLY, 23170);
  // The mapper's right stick is 0, so the pad's values stay. Their length is about 7810, far
  // inside the rim, so they are not scaled either.
  EXPECT_EQ(state.thumbRX, 5000);
  EXPECT_EQ(state.thumbRY, 6000);
  // D-pad up comes from the pad and Back from the mapper. The pad's A is not here, because it
  // becomes an analog byte.
  EXPECT_EQ(state.buttons, kPadDpadUp | kPadBack);
  EXPECT_EQ(state.analog[kPadA], 255);
  EXPECT_EQ(state.analog[kPadX], 200);
  // The packet is the keyboard's, which counts every poll.
  const uint32_t packet = state.packet;
  // The pad's script is unchanged between the two polls, so the step of one cannot come from the
  // pad's own packet number.
  ASSERT_EQ(input_GetPadStateForGame(0, &state), 0u);
  EXPECT_EQ(state.packet, packet + 1);
}

TEST_F(InputLayerTest, LastDeviceFollowsRealUseNotALightTouch) {
  // Starting from the keyboard makes a switch to the pad visible.
  input_MarkKeyboardMouseUsed();
  ASSERT_EQ(input_LastInputDevice(), kInputDeviceKeyboard);
  PadState state{};
  ConnectPad(0, 0, 0, 0, 0, 0, 0, 0);
  ASSERT_EQ(input_GetPadStateForGame(0, &state), 0u);
  EXPECT_EQ(input_LastPadFamily(), 0);  // an Xbox pad was seen
  // A connected but idle pad is recorded as seen without becoming the device in use.
  EXPECT_EQ(input_LastInputDevice(), kInputDeviceKeyboard);
  // A trigger at 40 is too light to count as use, while 60 below is enough, so the limit lies
  // between the two.
  ConnectPad(0, 0, 40, 0, 0, 0, 0, 0);
  ASSERT_EQ(input_GetPadStateForGame(0, &state), 0u);
  EXPECT_EQ(input_LastInputDevice(), kInputDeviceKeyboard);
  ConnectPad(0, 0, 60, 0, 0, 0, 0, 0);
  ASSERT_EQ(input_GetPadStateForGame(0, &state), 0u);
  EXPECT_EQ(input_LastInputDevice(), kInputDeviceXInput);
}

TEST_F(InputLayerTest, ActivityTrackerRules) {
  // One tracker serves the whole sequence. It remembers earlier input, so each expectation depends
  // on the calls before it and the calls cannot be reordered.
  ActivityTracker tracker{};
  const uint8_t idle[8] = {};
  const int16_t centre[4] = {};
  EXPECT_EQ(input_DetectActivity(&tracker, 0, idle, centre), 0);
  EXPECT_EQ(input_DetectActivity(&tracker, 0x0010, idle, centre), 1);  // a new press
  EXPECT_EQ(input_DetectActivity(&tracker, 0x0010, idle, centre), 0);  // held
  uint8_t analog[8] = {};
  analog[6] = 100;
  EXPECT_EQ(input_DetectActivity(&tracker, 0, analog, centre), 1);
  analog[6] = 110;  // up by 10 only
  EXPECT_EQ(input_DetectActivity(&tracker, 0, analog, centre), 0);
  // The rise is measured from the 110 of the poll before, 127 - 110 = 17. A rise of 16 is still
  // too small, as the next step shows.
  analog[6] = 127;  // up by 17
  EXPECT_EQ(input_DetectActivity(&tracker, 0, analog, centre), 1);
  analog[6] = 143;  // up by exactly 16
  EXPECT_EQ(input_DetectActivity(&tracker, 0, analog, centre), 0);
  analog[6] = 160;  // up by 17 again
  EXPECT_EQ(input_DetectActivity(&tracker, 0, analog, centre), 1);
  int16_t sticks[4] = {8192, 0, 0, 0};  // inside the rest zone
  EXPECT_EQ(input_DetectActivity(&tracker, 0, analog, sticks), 0);
  sticks[0] = 9000;
  EXPECT_EQ(input_DetectActivity(&tracker, 0, analog, sticks), 1);
  sticks[0] = 10000;  // moved by 1000 from the remembered 9000
  EXPECT_EQ(input_DetectActivity(&tracker, 0, analog, sticks), 0);
  // A move that did not count leaves the remembered stick position alone. Measured from 10000 this
  // would be only 600, less than the 1000 that was just ignored; from 9000 it is 1600 and counts.
  sticks[0] = 10600;  // 1600 from 9000
  EXPECT_EQ(input_DetectActivity(&tracker, 0, analog, sticks), 1);
}

TEST_F(InputLayerTest, SuppressionShowsTheGameIdlePadsAndTheToolsTheRealOnes) {
  // Gives port 2 a button and a stick value to hide. The other ports have no pad, yet under
  // suppression they too must answer 0 with an idle state.
  ConnectPad(2, XINPUT_GAMEPAD_B, 0, 0, 1000, 0, 0, 0);
  input_SetKeyboardSuppressed(1);
  for (uint32_t port = 0; port < 4; ++port) {
    PadState state;
    // Filled with a pattern, so the comparison with zero proves that the poll writes the guest
    // bytes and does not merely leave them alone.
    std::memset(&state, 0xAB, sizeof state);
    ASSERT_EQ(input_GetPadStateForGame(port, &state), 0u) << port;
    const PadState zero{};
    EXPECT_EQ(std::memcmp(&state, &zero, kPadStateGuestBytes), 0) << port;
  }
  PadState real{};
  // This read goes past the suppression and shows the true ports, so port 2 has its B button and
  // port 3 is absent again.
  ASSERT_EQ(input_GetPadStateUnsuppressed(2, &real), 0u);
  EXPECT_EQ(real.analog[kPadB], 255);
  EXPECT_EQ(input_GetPadStateUnsuppressed(3, &real), 1167u);
  input_SetKeyboardSuppressed(0);
}

TEST_F(InputLayerTest, CapabilitiesAndRumbleFallBackToTheKeyboard) {
  PadCapabilities caps;
  XInputScript().capabilitiesResult[1] = 0;
  XInputScript().capabilities[1].Type = 1;
  XInputScript().capabilities[1].SubType = 7;
  XInputScript().capabilities[1].Flags = 0x0004;
  // These motor values must not reach the caller, whose remaining bytes are expected to be zero.
  XInputScript().capabilities[1].Vibration = {9, 9};
  // The pattern makes a byte that the call leaves unwritten show up as 0xEE.
  std::memset(&caps, 0xEE, sizeof caps);
  ASSERT_EQ(input_GetCapabilities(1, 0, &caps), 0u);
  EXPECT_EQ(caps.type, 1);
  EXPECT_EQ(caps.subtype, 7);
  EXPECT_EQ(caps.flags, 0x0004);
  for (uint8_t byte : caps.zero) EXPECT_EQ(byte, 0);
  std::memset(&caps, 0xEE, sizeof caps);
  ASSERT_EQ(input_GetCapabilities(0, 0, &caps), 0u);  // the keyboard's fixed record
  EXPECT_EQ(caps.type, 1);
  EXPECT_EQ(caps.subtype, 1);
  EXPECT_EQ(caps.flags, 0);
  // The fixed record belongs to port 0 alone. Port 2 has neither pad nor keyboard, port 4 does not
  // exist, and a null record is refused.
  EXPECT_EQ(input_GetCapabilities(2, 0, &caps), 1167u);
  EXPECT_EQ(input_GetCapabilities(4, 0, &caps), 1167u);
  EXPECT_EQ(input_GetCapabilities(0, 0, nullptr), 1167u);

  const uint16_t speeds[2] = {1000, 2000};
  XInputScript().rumbleResult[3] = 0;
  EXPECT_EQ(input_SetRumble(3, speeds), 0u);
  EXPECT_EQ(XInputScript().rumble[3].wLeftMotorSpeed, 1000);
  EXPECT_EQ(XInputScript().rumble[3].wRightMotorSpeed, 2000);
  EXPECT_EQ(input_SetRumble(0, speeds), 0u);     // a keyboard accepts rumble
  EXPECT_EQ(input_SetRumble(1, speeds), 1167u);  // XInput's own answer
  // XInput's error code is passed through unchanged on port 1, where there is no keyboard to
  // accept the rumble instead.
  XInputScript().rumbleResult[1] = 5;
  EXPECT_EQ(input_SetRumble(1, speeds), 5u);
  // The count must stay the same below: a bad port or null speeds are turned away before XInput is
  // called.
  const uint32_t calls = XInputScript().rumbleCalls;
  EXPECT_EQ(input_SetRumble(4, speeds), 1167u);
  EXPECT_EQ(input_SetRumble(0, nullptr), 1167u);
  EXPECT_EQ(XInputScript().rumbleCalls, calls);
}

TEST_F(InputLayerTest, SwitchReadsAreKeptPerThread) {
  _putenv_s("KESTRION_INPUT_CACHE_PROBE", "first");
  static const char name[] = "KESTRION_INPUT_CACHE_PROBE";
  std::string copy = name;  // another pointer with the same content finds the same slot
  EXPECT_STREQ(input_GetEnvCached(name), "first");
  // The variable changes after its first read, but the cached text is still returned, even for a
  // lookup through the copy's different pointer.
  _putenv_s("KESTRION_INPUT_CACHE_PROBE", "second");
  EXPECT_STREQ(input_GetEnvCached(copy.c_str()), "first");
  EXPECT_EQ(input_GetEnvCached("KESTRION_INPUT_CACHE_ABSENT"), nullptr);
  // Absence is cached as well: setting the variable after a failed read does not make it appear.
  _putenv_s("KESTRION_INPUT_CACHE_ABSENT", "1");
  EXPECT_EQ(input_GetEnvCached("KESTRION_INPUT_CACHE_ABSENT"), nullptr);
  EXPECT_EQ(input_GetEnvCached(nullptr), nullptr);
}

// ---- Switches read once per process and Wine's own XInput (no pad here) ----

KV_CHILD_CASE(InputWineXInputPorts) {
  input_Init();  // loads Wine's XInput from the system folder
  const InputXInputApi api = input_LoadSystemXInput();
  // Exit code 10 separates a missing XInput entry point from a wrong answer, which the parent
  // finds in the printed text.
  if (api.getState == nullptr || api.setState == nullptr || api.getCapabilities == nullptr) {
    return 10;
  }
  PadState state{};
  // Polled before the print, because the order in which arguments are evaluated is not fixed and
  // the stick value comes from this poll.
  uint32_t result = input_GetPadStateForGame(0, &state);
  std::printf("port0=%u connected=%d lx=%d\n", result, input_IsPortConnected(0), state.thumbLX);
  for (uint32_t port = 1; port < 4; ++port) {
    std::printf("port%u=%u connected=%d\n", port, input_GetPadStateForGame(port, &state),
                input_IsPortConnected(port));
  }
  PadCapabilities caps{};
  const uint16_t speeds[2] = {100, 100};
  const uint32_t caps0 = input_GetCapabilities(0, 0, &caps);
  std::printf("caps0=%u type=%u caps1=%u rumble0=%u rumble1=%u\n", caps0, caps.type,
              input_GetCapabilities(1, 0, &caps), input_SetRumble(0, speeds),
              input_SetRumble(1, speeds));
  return 0;
}

TEST(InputLayerProcess, WineXInputWithoutAPadLeavesPortZeroToTheKeyboard) {
  // Wine's XInput is loaded in the child, which keeps it apart from the scripted one in this
  // process. The answers come back as printed text.
  const kvtest::ChildResult run = kvtest::RunChild("InputWineXInputPorts");
  ASSERT_TRUE(run.started);
  ASSERT_EQ(run.exitCode, 0u) << run.standardError;
  EXPECT_NE(run.standardOutput.find("port0=0 connected=1 lx=0"), std::string::npos)
      << run.standardOutput;
  for (const char* line : {"port1=1167 connected=0", "port2=1167 connected=0",
                           "port3=1167 connected=0",
                           "caps0=0 type=1 caps1=1167 rumble0=0 rumble1=1167"}) {
    EXPECT_NE(run.standardOutput.find(line), std::string::npos) << run.standardOutput;
  }
}

// The switch is read once per process, so the parent starts a new child for each value. With the
// keyboard off and no pad, port 0 has no source left and answers 1167.
KV_CHILD_CASE(InputKeyboardSwitch) {
  kvtest::ResetInput();
  PadState state{};
  const uint32_t result = input_GetPadStateForGame(0, &state);
  std::printf("enabled=%d result=%u connected=%d\n", input_KeyboardEnabled(), result,
              input_IsPortConnected(0));
  return 0;
}

TEST(InputLayerProcess, DisableKeyboardSwitchValues) {
  struct Row {
    const char* value;
    const char* expected;
  };
  // The value is not read as yes or no: "no" disables the keyboard just as "1" does, while "0x"
  // leaves it on.
  const Row rows[] = {
      {"", "enabled=1 result=0 connected=1"},
      {"0x", "enabled=1 result=0 connected=1"},
      {"1", "enabled=0 result=1167 connected=0"},
      {"no", "enabled=0 result=1167 connected=0"},
  };
  for (const Row& row : rows) {
    const kvtest::ChildResult run =
        kvtest::RunChild("InputKeyboardSwitch", {{"KESTRION_DISABLE_KEYBOARD", row.value}});
    ASSERT_EQ(run.exitCode, 0u) << run.standardError;
    EXPECT_NE(run.standardOutput.find(row.expected), std::string::npos)
        << "'" << row.value << "': " << run.standardOutput;
  }
}

KV_CHILD_CASE(InputIsolatedPorts) {
  kvtest::ResetInput();
  XInputScript().result[1] = 0;  // a pad that isolation ignores
  PadState state{};
  PadCapabilities caps{};
  // Both rumble calls below must be answered without reaching XInput. Exit code 3 reports that one
  // got through.
  const uint16_t speeds[2] = {1, 1};
  std::printf("p0=%u p1=%u c0=%d c1=%d caps0=%u caps1=%u rumble0=%u rumble1=%u\n",
              input_GetPadStateForGame(0, &state), input_GetPadStateForGame(1, &state),
              input_IsPortConnected(0), input_IsPortConnected(1),
              input_GetCapabilities(0, 0, &caps), input_GetCapabilities(1, 0, &caps),
              input_SetRumble(0, speeds), input_SetRumble(1, speeds));
  return XInputScript().rumbleCalls == 0 ? 0 : 3;
}

TEST(InputLayerProcess, IsolationIgnoresPads) {
  // The child scripts a pad on port 1, so p1=1167 shows that isolation hides it, while port 0
  // still answers as the keyboard.
  const kvtest::ChildResult run =
      kvtest::RunChild("InputIsolatedPorts", {{"KESTRION_TEST_ISOLATE_INPUT", "1"}});
  ASSERT_EQ(run.exitCode, 0u) << run.standardError << run.standardOutput;
  EXPECT_NE(run.standardOutput.find(
                "p0=0 p1=1167 c0=1 c1=0 caps0=0 caps1=1167 rumble0=0 rumble1=1167"),
            std::string::npos)
      << run.standardOutput;
}

}  // namespace
