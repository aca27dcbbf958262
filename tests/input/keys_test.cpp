// Keys on a real window under Wine: keys sent with SendInput reach the built-in key map only while
// a window of this process is in front, and a key held while the tools window gives the keyboard
// back stays unseen until it is released.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tests/bench/testbench.h"
#include "tests/input/neighbour_doubles.h"

namespace {

void Pump() {
  kvtest::PumpMessages();
}

HWND MakeWindow(const wchar_t* title) {
  return kvtest::MakeForegroundWindow(title);
}

// The foreground turn is a member, so it is taken before SetUp makes the window and given back
// only after TearDown has destroyed it.
class InputKeysTest : public testing::Test {
 protected:
  void SetUp() override {
    kvtest::ResetInput();
    window_ = MakeWindow(L"input keys");
    ASSERT_NE(window_, nullptr);
    // SendInput delivers to whatever window is in front, so without this check the keys would go
    // elsewhere and the later failures would mislead.
    ASSERT_EQ(GetForegroundWindow(), window_);
  }
  void TearDown() override {
    DestroyWindow(window_);
    Pump();
    kvtest::ResetInput();
  }
  kvtest::ForegroundTurn turn_;
  HWND window_ = nullptr;
};

// One key and the single thing it drives: a digital button, an analog byte or a stick axis given
// as a member pointer. The fields a row does not use hold 0, -1 or nullptr.
struct KeyRow {
  WORD vk;
  uint16_t buttons;
  int analogSlot;  // -1: none
  int16_t PadState::*axis;
  int16_t axisValue;
};

TEST_F(InputKeysTest, BuiltInKeyMap) {
  const KeyRow rows[] = {
      {VK_UP, kPadDpadUp, -1, nullptr, 0},       {VK_DOWN, kPadDpadDown, -1, nullptr, 0},
      {VK_LEFT, kPadDpadLeft, -1, nullptr, 0},   {VK_RIGHT, kPadDpadRight, -1, nullptr, 0},
      {VK_RETURN, kPadStart, -1, nullptr, 0},    {VK_ESCAPE, kPadBack, -1, nullptr, 0},
      {'Z', 0, kPadA, nullptr, 0},               {'X', 0, kPadB, nullptr, 0},
      {'C', 0, kPadX, nullptr, 0},               {'V', 0, kPadY, nullptr, 0},
      {VK_SHIFT, 0, kPadBlack, nullptr, 0},      {VK_CONTROL, 0, kPadWhite, nullptr, 0},
      {'Q', 0, kPadLeftTrigger, nullptr, 0},     {'E', 0, kPadRightTrigger, nullptr, 0},
      {'D', 0, -1, &PadState::thumbLX, 32767},   {'A', 0, -1, &PadState::thumbLX, -32767},
      {'W', 0, -1, &PadState::thumbLY, 32767},   {'S', 0, -1, &PadState::thumbLY, -32767},
      {'L', 0, -1, &PadState::thumbRX, 32767},   {'J', 0, -1, &PadState::thumbRX, -32767},
      {'I', 0, -1, &PadState::thumbRY, 32767},   {'K', 0, -1, &PadState::thumbRY, -32767},
  };
  for (const KeyRow& row : rows) {
    kvtest::SendKey(row.vk, true);
    PadState state{};
    EXPECT_EQ(input_KeyboardAndTestSource(&state), 1);
    PadState expected{};
    // The packet number is copied from the result, so it cannot decide the comparison. The other
    // fields must match exactly, so a key that also moved something else fails its row.
    expected.packet = state.packet;
    expected.buttons = row.buttons;
    if (row.analogSlot >= 0) expected.analog[row.analogSlot] = 255;
    if (row.axis != nullptr) expected.*row.axis = row.axisValue;
    EXPECT_EQ(std::memcmp(&state, &expected, kPadStateGuestBytes), 0)
        << "key " << row.vk << " buttons " << state.buttons << " lx " << state.thumbLX;
    // Released before the next row, which expects its own key alone.
    kvtest::SendKey(row.vk, false);
  }
  // Both keys of an axis: the positive one wins.
  kvtest::SendKey('A', true);
  // A is still down here. The expected 32767 is D's full value, not the sum with A's -32767, which
  // would be 0.
  kvtest::SendKey('D', true);
  PadState state{};
  input_KeyboardAndTestSource(&state);
  EXPECT_EQ(state.thumbLX, 32767);
  kvtest::SendKey('D', false);
  kvtest::SendKey('A', false);
}

TEST_F(InputKeysTest, EnterHeldAsTheToolsGiveTheKeyboardBackStaysUnseen) {
  // The order matters: Enter goes down and is polled while the keyboard is suppressed, and
  // suppression ends with the key still held.
  input_SetKeyboardSuppressed(1);
  kvtest::SendKey(VK_RETURN, true);
  PadState state{};
  EXPECT_EQ(input_GetPadStateForGame(0, &state), 0u);
  EXPECT_EQ(state.buttons, 0);
  input_SetKeyboardSuppressed(0);
  ASSERT_EQ(input_GetPadStateForGame(0, &state), 0u);
  EXPECT_EQ(state.buttons & kPadStart, 0);  // still held: latched
  // The plain query reports the physical key, while the game query also honours the latch, so the
  // two differ for a held key.
  EXPECT_EQ(input_IsKeyDown(VK_RETURN), 1);
  EXPECT_EQ(input_IsGameKeyDown(VK_RETURN), 0);
  kvtest::SendKey(VK_RETURN, false);
  ASSERT_EQ(input_GetPadStateForGame(0, &state), 0u);  // this poll releases the latch
  kvtest::SendKey(VK_RETURN, true);
  ASSERT_EQ(input_GetPadStateForGame(0, &state), 0u);
  EXPECT_EQ(state.buttons & kPadStart, kPadStart);
  kvtest::SendKey(VK_RETURN, false);
  // 0 and 256 lie just outside the key codes 1 to 255 and read as not down.
  EXPECT_EQ(input_IsKeyDown(0), 0);
  EXPECT_EQ(input_IsKeyDown(256), 0);
}

// Holds a window of another process in front for a few seconds.
KV_CHILD_CASE(InputForegroundHolder) {
  HWND window = MakeWindow(L"input other process");
  // Exit code 2 tells the parent that the window never came to the front.
  if (window == nullptr || GetForegroundWindow() != window) return 2;
  const ULONGLONG end = GetTickCount64() + 4000;
  while (GetTickCount64() < end) {
    Pump();
    Sleep(10);
  }
  DestroyWindow(window);
  return 0;
}

TEST_F(InputKeysTest, AnotherProcessWindowInFrontHidesTheKeys) {
  kvtest::ChildResult holder;
  // RunChild returns the child's result, so it blocks until the child ends and needs a thread of
  // its own. The result is read only after the join.
  std::thread other([&holder] { holder = kvtest::RunChild("InputForegroundHolder"); });
  DWORD owner = GetCurrentProcessId();
  for (int i = 0; i < 400 && owner == GetCurrentProcessId(); ++i) {
    Pump();
    Sleep(10);
    GetWindowThreadProcessId(GetForegroundWindow(), &owner);
  }
  // The outcome is kept and asserted after the join, because a failed ASSERT returns at once and
  // destroying a joinable thread ends the program.
  const bool otherInFront = owner != GetCurrentProcessId();
  if (otherInFront) {
    kvtest::SendKey('Z', true);
    PadState state{};
    input_KeyboardAndTestSource(&state);
    EXPECT_EQ(state.analog[kPadA], 0);
    EXPECT_EQ(input_IsKeyDown('Z'), 1);  // the key is down, only not for the game
    EXPECT_EQ(input_IsKeyDownForeground('Z'), 0);
    kvtest::SendKey('Z', false);
  }
  other.join();
  ASSERT_TRUE(otherInFront) << holder.exitCode << holder.standardError;
  EXPECT_EQ(holder.exitCode, 0u);
}

}  // namespace
