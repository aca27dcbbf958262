// The main window's messages through the input filter on a real window under Wine: device use,
// focus loss, F9, the time keys, Backspace, the controls timer, F10 and the HUD, the wheel's
// notches; raw mouse records and real raw motion; the capture's clip and cursor; mouse aim and
// look on the game's axes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/sites.h"
#include "tests/input/neighbour_doubles.h"

namespace {

constexpr uint32_t kOnFootControl = 4;  // control state 4: context 3, ON FOOT
// The screen's far corner, off every test window: a pointer left over a window of another test
// program takes that window's first key under Xvfb.
POINT Outside() {
  return POINT{GetSystemMetrics(SM_CXSCREEN) - 2, GetSystemMetrics(SM_CYSCREEN) - 2};
}

LRESULT CALLBACK FilteredProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  const InputFilterResult filtered = input_WindowMessageFilter(window, message, wParam, lParam);
  if (filtered.handled) return filtered.result;
  return DefWindowProcW(window, message, wParam, lParam);
}

void Gameplay(uint32_t controlState = kOnFootControl, uint32_t subMode = 0) {
  input_UpdateGameContext(kScreenGameplay, kStateGameplayHud, controlState, 1);
  input_SetControlSubMode(subMode);
  input_SetStartOnlyState(0);
}

// Wine ends a cursor clip (a pointer grab on its display) through this thread's messages: they
// are pumped for a moment so that the next test program finds the display free.
void SettleDesktop() {
  const ULONGLONG end = GetTickCount64() + 150;
  while (GetTickCount64() < end) {
    kvtest::PumpMessages();
    Sleep(5);
  }
}

InputFilterResult Filter(UINT message, WPARAM wParam, LPARAM lParam = 0) {
  return input_WindowMessageFilter(input_Context.mainWindow, message, wParam, lParam);
}

WPARAM WheelParam(int16_t delta) {
  return MAKEWPARAM(0, static_cast<uint16_t>(delta));
}

std::vector<unsigned char> MouseRecord(LONG dx, LONG dy, USHORT flags = MOUSE_MOVE_RELATIVE,
                                       DWORD type = RIM_TYPEMOUSE) {
  RAWINPUT raw{};
  raw.header.dwType = type;
  raw.header.dwSize = sizeof raw;
  raw.data.mouse.usFlags = flags;
  raw.data.mouse.lLastX = dx;
  raw.data.mouse.lLastY = dy;
  std::vector<unsigned char> bytes(sizeof raw);
  std::memcpy(bytes.data(), &raw, sizeof raw);
  return bytes;
}

class InputMouseTest : public testing::Test {
 protected:
  void SetUp() override {
    kvtest::ResetInput();
    SetCursorPos(Outside().x, Outside().y);
    window_ = kvtest::MakeForegroundWindow(L"input mouse", &FilteredProcedure);
    ASSERT_NE(window_, nullptr);
    ASSERT_EQ(GetForegroundWindow(), window_);
    input_SetMainWindow(window_);
    Gameplay();
  }
  void TearDown() override {
    kvtest::ResetInput();
    ClipCursor(nullptr);
    SettleDesktop();
    DestroyWindow(window_);
    kvtest::PumpMessages();
  }
  kvtest::ForegroundTurn turn_;
  HWND window_ = nullptr;
};

TEST_F(InputMouseTest, KeyAndButtonMessagesMarkTheKeyboardAsUsedButNotRepeats) {
  struct Row {
    UINT message;
    LPARAM lParam;
    InputDeviceKind expected;
  };
  const Row rows[] = {
      {WM_KEYDOWN, LPARAM(1) << 30, kInputDeviceXInput},  // auto-repeat
      {WM_KEYUP, 0, kInputDeviceXInput},
      {WM_MOUSEMOVE, 0, kInputDeviceXInput},
      {WM_KEYDOWN, 0, kInputDeviceKeyboard},
      {WM_SYSKEYDOWN, 0, kInputDeviceKeyboard},
      {WM_LBUTTONDOWN, 0, kInputDeviceKeyboard},
      {WM_RBUTTONDOWN, 0, kInputDeviceKeyboard},
      {WM_MBUTTONDOWN, 0, kInputDeviceKeyboard},
      {WM_XBUTTONDOWN, 0, kInputDeviceKeyboard},
  };
  for (const Row& row : rows) {
    input_Layer.lastInputDevice.store(kInputDeviceXInput);
    Filter(row.message, 'G', row.lParam);
    EXPECT_EQ(input_LastInputDevice(), row.expected) << row.message;
  }
}

TEST_F(InputMouseTest, WheelNotchesKeepTheirRemainderAndFocusLossForgetsThem) {
  const int16_t deltas[] = {60, 60, -30};
  const int32_t notches[] = {0, 1, 1};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Filter(WM_MOUSEWHEEL, WheelParam(deltas[i])).handled);
    EXPECT_EQ(input_Context.wheelAccumulator.load(), notches[i]) << i;
  }
  EXPECT_EQ(input_Mouse.wheelRemainder.load(), -30);
  // Downward notches and whole notches at once, truncated toward zero.
  Filter(WM_MOUSEWHEEL, WheelParam(-300));
  EXPECT_EQ(input_Context.wheelAccumulator.load(), 1 - 2);
  EXPECT_EQ(input_Mouse.wheelRemainder.load(), -90);

  for (UINT loss : {UINT(WM_KILLFOCUS), UINT(WM_ACTIVATEAPP), UINT(WM_DESTROY)}) {
    Filter(WM_MOUSEWHEEL, WheelParam(170));
    input_UpdateGameContext(kScreenGameplay, kStateGameplayHud, kOnFootControl, 1);
    EXPECT_FALSE(Filter(loss, 0).handled);
    EXPECT_EQ(input_Context.wheelAccumulator.load(), 0) << loss;
    EXPECT_EQ(input_Mouse.wheelRemainder.load(), 0) << loss;
    EXPECT_EQ(input_WheelNotch(), 0) << loss;
  }
  // WM_ACTIVATEAPP with a window coming to the front is no loss.
  Filter(WM_MOUSEWHEEL, WheelParam(240));
  Filter(WM_ACTIVATEAPP, 1);
  EXPECT_EQ(input_Context.wheelAccumulator.load(), 2);

  // The tools window in front keeps the wheel from the game; the wheel is still taken.
  kvtest::Neighbours().windowVisible = 1;
  EXPECT_TRUE(Filter(WM_MOUSEWHEEL, WheelParam(120)).handled);
  EXPECT_EQ(input_Context.wheelAccumulator.load(), 2);
}

TEST_F(InputMouseTest, WheelOfAWindowBehindOthersIsLeftToTheWindow) {
  HWND other = kvtest::MakeForegroundWindow(L"input other window");
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(GetForegroundWindow(), other);
  EXPECT_FALSE(Filter(WM_MOUSEWHEEL, WheelParam(120)).handled);
  EXPECT_EQ(input_Context.wheelAccumulator.load(), 0);
  DestroyWindow(other);
  input_SetMainWindow(nullptr);
  EXPECT_FALSE(Filter(WM_MOUSEWHEEL, WheelParam(120)).handled);
}

TEST_F(InputMouseTest, KeysTheFilterTakesAndLeaves) {
  // Backspace belongs to the game while no rebind waits; the cursor is the window's while the
  // mouse is free.
  EXPECT_FALSE(Filter(WM_KEYDOWN, VK_BACK).handled);
  EXPECT_FALSE(Filter(WM_SETCURSOR, 0, MAKELPARAM(HTCLIENT, WM_MOUSEMOVE)).handled);
  // The controls timer is taken; another timer is the window's.
  EXPECT_TRUE(Filter(WM_TIMER, kControlsTimerId).handled);
  EXPECT_EQ(input_Mouse.captured, 1);
  EXPECT_FALSE(Filter(WM_TIMER, kControlsTimerId + 1).handled);
  input_ReleaseMouseCapture();
  // F10 never reaches the window menu, whichever of its messages arrives.
  for (UINT message : {UINT(WM_KEYDOWN), UINT(WM_SYSKEYDOWN), UINT(WM_KEYUP), UINT(WM_SYSKEYUP)}) {
    EXPECT_TRUE(Filter(message, VK_F10, LPARAM(1) << 30).handled) << message;
  }
  EXPECT_EQ(input_Mouse.hudHidden.load(), 0);  // repeats and releases do not toggle
  // Other keys and messages pass.
  EXPECT_FALSE(Filter(WM_KEYDOWN, 'W').handled);
  EXPECT_FALSE(Filter(WM_PAINT, 0).handled);
}

TEST_F(InputMouseTest, FreeCameraTimeKeysWhileTheGameTakesInput) {
  kvtest::Neighbours().freeCamEnabled = 1;
  EXPECT_TRUE(Filter(WM_KEYDOWN, '1').handled);
  EXPECT_TRUE(Filter(WM_KEYDOWN, '1', LPARAM(1) << 30).handled);  // repeat: taken, no call
  EXPECT_TRUE(Filter(WM_KEYUP, '1').handled);
  EXPECT_TRUE(Filter(WM_KEYDOWN, '2').handled);
  EXPECT_EQ(kvtest::Neighbours().timeKeys, (std::vector<int>{'1', '2'}));
  // An overlay menu, or the camera off: the keys are the game's.
  Gameplay(kOnFootControl, 5);
  EXPECT_FALSE(Filter(WM_KEYDOWN, '1').handled);
  Gameplay();
  kvtest::Neighbours().freeCamEnabled = 0;
  EXPECT_FALSE(Filter(WM_KEYDOWN, '2').handled);
  // Another window in front: not taken.
  kvtest::Neighbours().freeCamEnabled = 1;
  HWND other = kvtest::MakeForegroundWindow(L"input other window");
  ASSERT_EQ(GetForegroundWindow(), other);
  EXPECT_FALSE(Filter(WM_KEYDOWN, '1').handled);
  DestroyWindow(other);
  EXPECT_EQ(kvtest::Neighbours().timeKeys.size(), 2u);
}

TEST_F(InputMouseTest, RawRecordsCountOnlyWhileCapturedAndOnlyRelativeMouseRecords) {
  const std::vector<unsigned char> move = MouseRecord(7, -3);
  input_Layer.lastInputDevice.store(kInputDeviceXInput);
  EXPECT_EQ(input_TakeRawInputRecord(move.data(), 48), 1);
  EXPECT_EQ(input_Mouse.countX.load(), 0);  // not captured
  EXPECT_EQ(input_LastInputDevice(), kInputDeviceKeyboard);
  input_Mouse.captured = 1;
  EXPECT_EQ(input_TakeRawInputRecord(move.data(), 48), 1);
  EXPECT_EQ(input_TakeRawInputRecord(move.data(), 48), 1);
  EXPECT_EQ(input_Mouse.countX.load(), 14);
  EXPECT_EQ(input_Mouse.countY.load(), -6);
  // Absolute motion, a keyboard record, a short or long record, no record: ignored.
  const std::vector<unsigned char> absolute = MouseRecord(30000, 30000, MOUSE_MOVE_ABSOLUTE);
  const std::vector<unsigned char> keyboard = MouseRecord(5, 5, 0, RIM_TYPEKEYBOARD);
  EXPECT_EQ(input_TakeRawInputRecord(absolute.data(), 48), 0);
  EXPECT_EQ(input_TakeRawInputRecord(keyboard.data(), 48), 0);
  EXPECT_EQ(input_TakeRawInputRecord(move.data(), 40), 0);
  std::vector<unsigned char> longer = move;
  longer.resize(56);
  EXPECT_EQ(input_TakeRawInputRecord(longer.data(), 56), 0);
  EXPECT_EQ(input_TakeRawInputRecord(nullptr, 48), 0);
  EXPECT_EQ(input_Mouse.countX.load(), 14);
  EXPECT_EQ(input_Mouse.countY.load(), -6);
  // The release discards both counts and reports the horizontal ones.
  EXPECT_EQ(input_ReleaseMouseCapture(), 14);
  EXPECT_EQ(input_Mouse.countY.load(), 0);
}

TEST_F(InputMouseTest, RealRawMotionReachesTheCountsAtItsOwnSize) {
  // Pointer acceleration doubles small moves under Wine's default; raw counts follow the
  // device, so the test turns it off and gives the old values back afterwards.
  int previous[3] = {};
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETMOUSE, 0, previous, 0));
  int off[3] = {0, 0, 0};
  SystemParametersInfoW(SPI_SETMOUSE, 0, off, 0);
  RAWINPUTDEVICE device{0x01, 0x02, 0, window_};
  ASSERT_TRUE(RegisterRawInputDevices(&device, 1, sizeof device));
  input_Mouse.captured = 1;
  INPUT move{};
  move.type = INPUT_MOUSE;
  move.mi.dx = 7;
  move.mi.dy = 0;
  move.mi.dwFlags = MOUSEEVENTF_MOVE;
  ASSERT_EQ(SendInput(1, &move, sizeof move), 1u);
  const bool arrived = kvtest::Eventually([] {
    kvtest::PumpMessages();
    return input_Mouse.countX.load() != 0;
  });
  SystemParametersInfoW(SPI_SETMOUSE, 0, previous, 0);
  device.dwFlags = RIDEV_REMOVE;
  device.hwndTarget = nullptr;
  RegisterRawInputDevices(&device, 1, sizeof device);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(input_Mouse.countX.load(), 7);
  EXPECT_EQ(input_Mouse.countY.load(), 0);
}

TEST_F(InputMouseTest, CaptureClipsToTheClientAreaAndFocusLossGivesTheCursorBack) {
  ASSERT_TRUE(SetCursorPos(Outside().x, Outside().y));
  input_Mouse.countX.store(99);
  input_MouseCaptureTick();
  ASSERT_EQ(input_Mouse.captured, 1);
  EXPECT_EQ(input_Mouse.countX.load(), 0);  // a new capture starts from nothing
  RECT client{};
  GetClientRect(window_, &client);
  POINT corner{0, 0}, opposite{client.right, client.bottom};
  ClientToScreen(window_, &corner);
  ClientToScreen(window_, &opposite);
  RECT clip{};
  ASSERT_TRUE(GetClipCursor(&clip));
  EXPECT_EQ(clip.left, corner.x);
  EXPECT_EQ(clip.top, corner.y);
  EXPECT_EQ(clip.right, opposite.x);
  EXPECT_EQ(clip.bottom, opposite.y);
  SetCursorPos(0, 0);
  POINT at{};
  GetCursorPos(&at);
  EXPECT_EQ(at.x, corner.x);
  EXPECT_EQ(at.y, corner.y);
  // The cursor is hidden over the client area while captured.
  const InputFilterResult cursor = Filter(WM_SETCURSOR, 0, MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
  EXPECT_TRUE(cursor.handled);
  EXPECT_EQ(cursor.result, 1);
  EXPECT_EQ(GetCursor(), nullptr);
  EXPECT_FALSE(Filter(WM_SETCURSOR, 0, MAKELPARAM(HTCAPTION, WM_MOUSEMOVE)).handled);

  EXPECT_FALSE(Filter(WM_ACTIVATEAPP, 0).handled);
  EXPECT_EQ(input_Mouse.captured, 0);
  ASSERT_TRUE(GetClipCursor(&clip));
  EXPECT_EQ(clip.left, GetSystemMetrics(SM_XVIRTUALSCREEN));
  EXPECT_EQ(clip.right - clip.left, GetSystemMetrics(SM_CXVIRTUALSCREEN));
  GetCursorPos(&at);
  EXPECT_EQ(at.x, Outside().x);
  EXPECT_EQ(at.y, Outside().y);
}

TEST_F(InputMouseTest, CaptureOnlyWhileTheGameAimsWithTheMouse) {
  struct Row {
    const char* what;
    void (*set)();
  };
  const Row rows[] = {
      {"overlay menu", [] { Gameplay(kOnFootControl, 5); }},
      {"MouseAim off", [] { input_ControlsSettings()->mouseAim = 0; }},
      {"tools window", [] { kvtest::Neighbours().windowVisible = 1; }},
      {"no gameplay input", [] { input_UpdateGameContext(kScreenGameplay, kStateGameplayHud, 4, 0); }},
  };
  for (const Row& row : rows) {
    Gameplay();
    input_ControlsSettings()->mouseAim = 1;
    kvtest::Neighbours().windowVisible = 0;
    input_MouseCaptureTick();
    ASSERT_EQ(input_Mouse.captured, 1) << row.what;
    row.set();
    input_Mouse.countX.store(5);
    input_MouseCaptureTick();
    EXPECT_EQ(input_Mouse.captured, 0) << row.what;
    EXPECT_EQ(input_Mouse.countX.load(), 0) << row.what;
  }
  // The free camera looks with the mouse even with MouseAim off.
  Gameplay();
  kvtest::Neighbours().windowVisible = 0;
  input_ControlsSettings()->mouseAim = 0;
  kvtest::Neighbours().freeCamEnabled = 1;
  input_MouseCaptureTick();
  EXPECT_EQ(input_Mouse.captured, 1);
  // The timer message drives the same tick through the window procedure.
  kvtest::Neighbours().freeCamEnabled = 0;
  SendMessageW(window_, WM_TIMER, kControlsTimerId, 0);
  EXPECT_EQ(input_Mouse.captured, 0);
}

TEST_F(InputMouseTest, AimAxisFollowsCountsSensitivityAndFrameTime) {
  constexpr uint32_t kHorizontal = 0xEAA0CE27, kVertical = 0xE9A0CC94, kZoom = 0xD4F1922B;
  const float sixtieth = 1.0f / 60.0f;
  input_Mouse.captured = 1;
  struct Row {
    uint32_t controlState;  // context + 1
    uint32_t axis;
    int32_t counts;
    int invert;
    float value, expected;
  };
  const float root = std::sqrt(0.6f);
  const Row rows[] = {
      {3, kHorizontal, 10, 0, 0.0f, 0.6f},      // context 2
      {10, kHorizontal, 10, 0, 0.0f, root},     // context 9: square root near the centre
      {10, kHorizontal, -10, 0, 0.0f, -root},
      {3, kHorizontal, 10, 0, 0.9f, 1.0f},      // the sum is clamped
      {3, kHorizontal, 1000, 0, -0.5f, 0.5f},   // g is clamped before the sum
      {3, kVertical, 10, 0, 0.0f, -0.6f},       // moving down looks down
      {3, kVertical, 10, 1, 0.0f, 0.6f},
      {1, kHorizontal, 10, 0, 0.1f, 0.7f},      // context 0 aims sideways only
      {1, kVertical, 10, 0, 0.1f, 0.1f},
      {4, kHorizontal, 10, 0, 0.1f, 0.1f},      // context 3: the game's own aim
      {3, 0x12345678, 10, 0, 0.1f, 0.1f},       // not an aim axis
  };
  for (const Row& row : rows) {
    Gameplay(row.controlState);
    input_ControlsSettings()->invertMouseY = row.invert;
    (row.axis == kVertical ? input_Mouse.countY : input_Mouse.countX).store(row.counts);
    EXPECT_NEAR(input_MouseAimAxis(row.axis, row.value, sixtieth), row.expected, 1e-5f)
        << row.controlState << " " << row.axis << " " << row.counts;
    input_ClearRawMouseCounts();
  }
  // A frame time that is not a positive number leaves the value and the counts alone.
  Gameplay(3);
  input_ControlsSettings()->invertMouseY = 0;
  for (float frame : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(),
                      std::numeric_limits<float>::infinity()}) {
    input_Mouse.countX.store(10);
    EXPECT_EQ(input_MouseAimAxis(kHorizontal, 0.25f, frame), 0.25f) << frame;
    EXPECT_EQ(input_Mouse.countX.load(), 10) << frame;
  }
  // Counts are used once.
  EXPECT_NEAR(input_MouseAimAxis(kHorizontal, 0.0f, sixtieth), 0.6f, 1e-5f);
  EXPECT_EQ(input_MouseAimAxis(kHorizontal, 0.0f, sixtieth), 0.0f);
  // Not captured, MouseAim off, the free camera on: unchanged.
  input_Mouse.countX.store(10);
  input_Mouse.captured = 0;
  EXPECT_EQ(input_MouseAimAxis(kHorizontal, 0.0f, sixtieth), 0.0f);
  input_Mouse.captured = 1;
  input_ControlsSettings()->mouseAim = 0;
  EXPECT_EQ(input_MouseAimAxis(kHorizontal, 0.0f, sixtieth), 0.0f);
  input_ControlsSettings()->mouseAim = 1;
  kvtest::Neighbours().freeCamEnabled = 1;
  EXPECT_EQ(input_MouseAimAxis(kHorizontal, 0.0f, sixtieth), 0.0f);
  kvtest::Neighbours().freeCamEnabled = 0;

  // The wheel's zoom step: four times the zoom value once, in the sniper contexts only.
  Gameplay(5);  // context 4
  input_Mapper.wheelZoomDirection = 1.0f;
  EXPECT_EQ(input_MouseAimAxis(kZoom, 0.5f, sixtieth), 2.0f);
  EXPECT_EQ(input_MouseAimAxis(kZoom, 0.5f, sixtieth), 0.5f);
  Gameplay(3);
  input_Mapper.wheelZoomDirection = -1.0f;
  EXPECT_EQ(input_MouseAimAxis(kZoom, 0.5f, sixtieth), 0.5f);
  EXPECT_EQ(input_Mapper.wheelZoomDirection, -1.0f);
}

TEST_F(InputMouseTest, LookAxisAndPendingMotion) {
  input_Mouse.captured = 1;
  input_ControlsSettings()->mouseSensitivity = 10;
  EXPECT_EQ(input_MouseMotionPending(), 0);
  input_Mouse.countX.store(50);
  input_Mouse.countY.store(50);
  EXPECT_EQ(input_MouseMotionPending(), 1);
  EXPECT_NEAR(input_MouseLookAxis(0, 0.1f), 0.3f, 1e-5f);
  EXPECT_EQ(input_MouseMotionPending(), 1);
  EXPECT_NEAR(input_MouseLookAxis(1, 0.0f), -0.2f, 1e-5f);
  EXPECT_EQ(input_MouseMotionPending(), 0);
  input_ControlsSettings()->invertMouseY = 1;
  input_Mouse.countY.store(50);
  EXPECT_NEAR(input_MouseLookAxis(1, 0.0f), 0.2f, 1e-5f);
  // No clamp on look values.
  input_Mouse.countX.store(1000);
  EXPECT_NEAR(input_MouseLookAxis(0, 0.5f), 4.5f, 1e-4f);
  // The controls page open, or no gameplay input: unchanged and nothing pending.
  input_Mouse.countX.store(50);
  input_UpdateGameContext(kScreenGameplay, kStateGameplayHud, kOnFootControl, 0);
  EXPECT_EQ(input_MouseLookAxis(0, 0.1f), 0.1f);
  EXPECT_EQ(input_MouseMotionPending(), 0);
  EXPECT_EQ(input_Mouse.countX.load(), 50);
}

TEST_F(InputMouseTest, FreeCameraTakesTheMouseLookAndItsVerticalKeys) {
  input_Mouse.captured = 1;
  input_ControlsSettings()->mouseSensitivity = 10;
  input_Mouse.countX.store(50);
  input_Mouse.countY.store(-25);
  float dx = 1, dy = 1;
  input_TakeMouseLookDelta(&dx, &dy);
  EXPECT_EQ(dx, 0.0f);  // the free camera is off
  EXPECT_EQ(dy, 0.0f);
  kvtest::Neighbours().freeCamEnabled = 1;
  kvtest::Neighbours().freeCamKeysThrough = 0;
  input_TakeMouseLookDelta(&dx, &dy);
  EXPECT_NEAR(dx, 0.2f, 1e-6f);
  EXPECT_NEAR(dy, -0.1f, 1e-6f);
  EXPECT_EQ(input_Mouse.countX.load(), 0);

  EXPECT_EQ(input_FreeCamVerticalAxis(), 0.0f);
  kvtest::SendKey('Q', true);
  EXPECT_EQ(input_FreeCamVerticalAxis(), 1.0f);
  kvtest::SendKey('E', true);
  EXPECT_EQ(input_FreeCamVerticalAxis(), 0.0f);
  kvtest::SendKey('Q', false);
  EXPECT_EQ(input_FreeCamVerticalAxis(), -1.0f);
  kvtest::SendKey('E', false);

  // The keys the camera takes: Space, E, Q and the ON FOOT movement and look keys and action 6.
  input_Bindings()->values[0][kRowOnFoot][19] = 'W';
  input_Bindings()->values[0][kRowOnFoot][6] = 'C';
  input_Bindings()->values[0][kRowOnFoot][8] = 'F';
  for (int vk : {int(VK_SPACE), int('E'), int('Q'), int('W'), int('C')}) {
    EXPECT_EQ(input_IsFreeCamControlKey(vk), 1) << vk;
  }
  EXPECT_EQ(input_IsFreeCamControlKey('F'), 0);
  EXPECT_EQ(input_IsFreeCamControlKey(0), 0);
}

TEST_F(InputMouseTest, EndOfPollFilterHandsThePadToTheFreeCamera) {
  PadState state{};
  state.packet = 9;
  state.thumbRX = 1000;
  input_FreeCamFilterPadState(&state);
  EXPECT_EQ(state.thumbRX, 1000);  // the double keeps the state as it is
  EXPECT_EQ(kvtest::Neighbours().lastCaptured.thumbRX, 1000);
  ASSERT_EQ(kvtest::Neighbours().capturedGameplay.size(), 1u);
  EXPECT_EQ(kvtest::Neighbours().capturedGameplay[0], 1);
  // The tools window in front: the game's state is emptied except its packet.
  kvtest::Neighbours().windowVisible = 1;
  input_FreeCamFilterPadState(&state);
  EXPECT_EQ(state.packet, 9u);
  EXPECT_EQ(state.thumbRX, 0);
  EXPECT_EQ(kvtest::Neighbours().lastCaptured.thumbRX, 0);  // keys not let through: empty
}

TEST_F(InputMouseTest, HudElementsHiddenByKindWhileTheGameplayHudShows) {
  input_Mouse.hudHidden.store(1);
  struct Row {
    uint32_t element, kind;
    int hidden;
  };
  const Row rows[] = {
      {0x400000, 0x363F30, 1}, {0x400000, 0x364360, 1}, {0x400000, 0x3642B8, 1},
      {0x400000, 0x364300, 0}, {0x400000, 0x363F31, 0}, {0x35CFB8, 0x363F30, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(input_IsHudElementHidden(row.element, row.kind), row.hidden)
        << std::hex << row.element << " " << row.kind;
  }
  Gameplay(kOnFootControl, 5);  // an overlay menu shows everything
  EXPECT_EQ(input_IsHudElementHidden(0x400000, 0x363F30), 0);
  input_UpdateGameContext(kScreenGameplay, kStateGameplayHud, kOnFootControl, 0);
  input_SetControlSubMode(0);
  EXPECT_EQ(input_IsHudElementHidden(0x400000, 0x363F30), 0);
  Gameplay();
  input_Mouse.hudHidden.store(0);
  EXPECT_EQ(input_IsHudElementHidden(0x400000, 0x363F30), 0);
}

const FixtureSite& InputSite(uint32_t site) {
  for (uint32_t i = 0; i < kFixtureInputSiteCount; ++i) {
    if (kFixtureInputSites[i].site == site) return kFixtureInputSites[i];
  }
  ADD_FAILURE() << std::hex << site;
  return kFixtureInputSites[0];
}

// Runs every row at a site in the catalogue's order, as the translated routine does.
void RunSite(uint32_t site) {
  for (uint32_t i = 0; i < kFixtureInputSiteCount; ++i) {
    if (kFixtureInputSites[i].site == site) kFixtureInputSites[i].run();
  }
}
const FixtureSite& InputRow(uint32_t site, const char* hook) {
  for (uint32_t i = 0; i < kFixtureInputSiteCount; ++i) {
    const FixtureSite& row = kFixtureInputSites[i];
    if (row.site == site && std::strcmp(row.hook, hook) == 0) return row;
  }
  ADD_FAILURE() << std::hex << site << " " << hook;
  return kFixtureInputSites[0];
}

float StackFloat(uint32_t offset) {
  const uint32_t bits = guest_StackU32(offset);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}
uint32_t FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

TEST_F(InputMouseTest, GameRoutinesReachTheMouseThroughTheirSites) {
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  input_Mouse.captured = 1;
  Gameplay(3);  // context 2
  memory.WriteU32(0x413FA0, FloatBits(1.0f / 60.0f));
  // The axis routine: (return, axis id, value); the value's slot receives the aimed value.
  input_Mouse.countX.store(10);
  guest_Push(FloatBits(0.1f));
  guest_Push(0xEAA0CE27);
  guest_Push(0);
  // The gate compares the game's context words with what the last poll saw: a control state
  // that changed since keeps the mouse out of the axis.
  memory.WriteU32(kGuestScreenId, kScreenGameplay);
  memory.WriteU32(kGuestScreenState, kStateGameplayHud);
  memory.WriteU32(kGuestControlState, 4);
  memory.WriteU32(kGuestControlSubMode, 0);
  input_Context.controlsLoaded = 1;
  RunSite(0xA3AD0);
  EXPECT_EQ(fixture_SiteState.branch, 0u);
  EXPECT_EQ(StackFloat(8), 0.1f);
  EXPECT_EQ(input_Mouse.countX.load(), 10);
  memory.WriteU32(kGuestControlState, 3);
  RunSite(0xA3AD0);
  EXPECT_EQ(fixture_SiteState.branch, 1u);
  EXPECT_NEAR(StackFloat(8), 0.7f, 1e-5f);
  // The look routines: (return, value); 0x8FB30 looks vertically.
  input_ControlsSettings()->mouseSensitivity = 10;
  input_Mouse.countX.store(50);
  input_Mouse.countY.store(50);
  guest_Context.esp += 12;
  guest_Push(FloatBits(0.0f));
  guest_Push(0);
  InputSite(0x8FE40).run();
  EXPECT_NEAR(StackFloat(4), 0.2f, 1e-5f);
  EXPECT_EQ(input_Mouse.countY.load(), 50);
  fixture_SiteState.branch = 0;
  InputSite(0x90180).run();
  EXPECT_EQ(fixture_SiteState.branch, 1u);
  memory.WriteU32(guest_Context.esp + 4, FloatBits(0.0f));
  InputSite(0x8FB30).run();
  EXPECT_NEAR(StackFloat(4), -0.2f, 1e-5f);
  InputSite(0x90300).run();
  EXPECT_EQ(fixture_SiteState.branch, 0u);
  // The aim code's aim-assist question follows the setting.
  for (int on : {0, 1}) {
    input_ControlsSettings()->aimAssist = on;
    for (uint32_t site : {0x8FB30u, 0x90300u}) {
      fixture_SiteState.branch = 7;
      InputRow(site, "input_AimAssistEnabled").run();
      EXPECT_EQ(fixture_SiteState.branch, static_cast<uint32_t>(on)) << std::hex << site;
    }
  }
  // The scope routine's first argument opens and closes the scope view.
  for (uint32_t flag : {1u, 0u}) {
    guest_Push(flag);
    guest_Push(0);
    InputSite(0x100890).run();
    EXPECT_EQ(input_ScopeActive(), static_cast<int>(flag));
    guest_Context.esp += 8;
  }
  guest_Context.esp += 8;
  // The HUD list: ESI the element, its kind at +4.
  input_Mouse.hudHidden.store(1);
  memory.WriteU32(0x300004, 0x363F30);
  guest_Context.esi = 0x300000;
  InputSite(0x20B810).run();
  EXPECT_EQ(fixture_SiteState.branch, 1u);
  memory.WriteU32(0x300004, 0x1234);
  InputSite(0x20B810).run();
  EXPECT_EQ(fixture_SiteState.branch, 0u);
}

// F10 on the gameplay HUD through the real window procedure, in a child for its report lines.
KV_CHILD_CASE(InputHudToggleByF10) {
  kvtest::ResetInput();
  HWND window = kvtest::MakeForegroundWindow(L"input hud", &FilteredProcedure);
  if (window == nullptr || GetForegroundWindow() != window) return 2;
  input_SetMainWindow(window);
  Gameplay();
  SendMessageW(window, WM_KEYDOWN, VK_F10, 0);
  const int afterFirst = input_Mouse.hudHidden.load();
  SendMessageW(window, WM_KEYDOWN, VK_F10, LPARAM(1) << 30);  // repeat
  SendMessageW(window, WM_KEYUP, VK_F10, 0);
  SendMessageW(window, WM_SYSKEYDOWN, VK_F10, 0);
  const int afterSecond = input_Mouse.hudHidden.load();
  // Off the gameplay screen, or with the tools window in front, nothing toggles.
  input_UpdateGameContext(0x59C00449, 0, 0, 1);
  SendMessageW(window, WM_KEYDOWN, VK_F10, 0);
  Gameplay();
  kvtest::Neighbours().windowVisible = 1;
  SendMessageW(window, WM_KEYDOWN, VK_F10, 0);
  DestroyWindow(window);
  return afterFirst == 1 && afterSecond == 0 && input_Mouse.hudHidden.load() == 0 ? 0 : 3;
}

TEST(InputHudToggle, F10HidesAndShowsTheHudWithItsReport) {
  kvtest::ForegroundTurn turn;
  const kvtest::ChildResult child = kvtest::RunChild("InputHudToggleByF10");
  EXPECT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_EQ(kvtest::Lines(child.standardError),
            (std::vector<std::string>{"[HUD] hidden (F10)", "[HUD] visible (F10)"}));
}

// F9 with the developer menu on (developer.ini in the config folder): the mouse goes before the
// tools window opens, and the window still sees the key.
KV_CHILD_CASE(InputF9ReleasesTheMouse) {
  kvtest::ResetInput();
  SetCursorPos(Outside().x, Outside().y);
  HWND window = kvtest::MakeForegroundWindow(L"input f9", &FilteredProcedure);
  if (window == nullptr || GetForegroundWindow() != window) return 2;
  input_SetMainWindow(window);
  Gameplay();
  input_MouseCaptureTick();
  if (input_Mouse.captured != 1) return 3;
  const InputFilterResult result = input_WindowMessageFilter(window, WM_KEYDOWN, VK_F9, 0);
  const int released = input_Mouse.captured == 0 ? 1 : 0;
  input_ReleaseMouseCapture();
  SettleDesktop();
  DestroyWindow(window);
  if (result.handled) return 4;
  return released == 1 ? 0 : 5;
}

TEST(InputF9, ReleasesTheMouseOnlyWithTheDeveloperMenu) {
  kvtest::ForegroundTurn turn;
  kvtest::TempFolder config;
  const std::vector<kvtest::EnvChange> env = {{"KESTRION_CONFIG_ROOT", kvtest::Utf8(config.Path())}};
  ASSERT_TRUE(config.WriteFile(L"developer.ini", "[Developer]\r\ndeveloper_menu=1\r\n"));
  const kvtest::ChildResult on = kvtest::RunChild("InputF9ReleasesTheMouse", env);
  EXPECT_EQ(on.exitCode, 0u) << on.standardError;
  ASSERT_TRUE(config.WriteFile(L"developer.ini", "[Developer]\r\ndeveloper_menu=0\r\n"));
  const kvtest::ChildResult off = kvtest::RunChild("InputF9ReleasesTheMouse", env);
  EXPECT_EQ(off.exitCode, 5u) << off.standardError;  // still captured
}

}  // namespace
