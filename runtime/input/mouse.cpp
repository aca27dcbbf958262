// Mouse motion for the game's camera and aim routines: raw motion gathered while the mouse is
// captured, the capture itself (clip, hidden cursor, its place given back), the wheel's notches,
// the F10 HUD hiding and the free camera's mouse and keys.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/devtools/devtools.h"
#include "runtime/input/input_internal.h"

// Turns mouse movement into aim, look and free-camera input. While the capture tick holds the
// cursor, raw records add their deltas to the counters in input_Mouse, and the axis routines drain
// them, so a movement is spent once by whichever routine takes it first. The two axes are drained
// separately, and the pending check looks without draining. In isolated runs the capture is
// refused and a scripted mouse file can supply the counts instead. Losing focus releases the
// capture and drops unspent counts and the wheel remainder.
RawMouseState input_Mouse{};

namespace {

constexpr uint32_t kAimZoomAxis = 0xD4F1922B;
constexpr uint32_t kAimHorizontalAxis = 0xEAA0CE27;
constexpr uint32_t kAimVerticalAxis = 0xE9A0CC94;
constexpr float kCountScale = 0.0004f;  // sensitivity 1 moves an axis by 0.0004 a count
constexpr int32_t kWheelUnitsPerNotch = 120;
constexpr uint32_t kRawRecordBytes = 48;
static_assert(sizeof(RAWINPUT) == kRawRecordBytes, "a mouse record of a 64-bit process");

// The HUD element that stays (the reticle's frame) and the kinds that F10 hides.
constexpr uint32_t kHudElementKept = 0x35CFB8;
constexpr uint32_t kHudHiddenKinds[] = {0x363F30, 0x363F80, 0x363FD0, 0x364028, 0x364080,
                                        0x3640D0, 0x364120, 0x364170, 0x3641C8, 0x364218,
                                        0x364268, 0x3642B8, 0x364360};

bool Isolated() {
  return input_IsolateInputEnabled() != 0;
}

// The controls' mouse options; before the controls are loaded the stand-in's defaults serve.
const ControlsSettings& Settings() {
  return *input_ControlsSettings();
}

// Whether the mouse drives the game's camera now (the common part of aim, look and pending).
bool MouseDrivesGame() {
  if (devtools_FreeCamEnabled()) return false;
  if (input_Mouse.captured == 0 && !input_ScriptedMouseActive()) return false;
  return input_Context.gameplayInput != 0 && !input_ControlsPageOpen() && Settings().mouseAim != 0;
}

// Takes the counts of one axis (0 horizontal, 1 vertical): the raw counts, or the scripted ones
// while a mouse file drives the mouse. The test input hands out both axes at once; the other axis
// waits here for its own routine.
int32_t TakeCounts(uint32_t axis) {
  if (input_ScriptedMouseActive()) {
    int32_t dx = 0, dy = 0;
    input_TestTakeScriptedMouse(&dx, &dy);
    // One call hands out both deltas, so both are added here before one slot is emptied. With dx=3
    // and dy=5, a horizontal call returns 3 and leaves 5 for the vertical call.
    input_Mouse.scriptedX += dx;
    input_Mouse.scriptedY += dy;
    int32_t& slot = axis == 0 ? input_Mouse.scriptedX : input_Mouse.scriptedY;
    const int32_t counts = slot;
    slot = 0;
    if (counts != 0) {
      std::fprintf(stderr, "[CONTROLS-TEST] consume axis=%u counts=%ld\n", axis,
                   static_cast<long>(counts));
      std::fflush(stderr);
    }
    return counts;
  }
  // The exchange reads and zeroes in one atomic step, so a delta added at the same moment lands
  // either in this result or in the next one.
  return (axis == 0 ? input_Mouse.countX : input_Mouse.countY).exchange(0);
}

float Clamp(float v, float low, float high) {
  return v < low ? low : v > high ? high : v;
}

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Unlike MouseDrivesGame this ignores the mouse-aim setting and the capture;
// input_TakeMouseLookDelta checks the capture itself.
bool FreeCamLooks() {
  return devtools_FreeCamEnabled() && input_Context.gameplayInput != 0 &&
         !input_ControlsPageOpen() && input_Context.overlayMenu == 0;
}

}  // namespace

int input_ScriptedMouseActive() {
  if (!Isolated()) return 0;
  const char* path = input_GetEnvCached("KESTRION_TEST_MOUSE_FILE");
  return path != nullptr && path[0] != '\0' ? 1 : 0;
}

int input_ScriptedKeysActive() {
  if (!Isolated()) return 0;
  const char* path = input_GetEnvCached("KESTRION_TEST_KEYS_FILE");
  return path != nullptr && path[0] != '\0' ? 1 : 0;
}

void input_ClearRawMouseCounts() {
  input_Mouse.countX.exchange(0);
  input_Mouse.countY.exchange(0);
}

int input_TakeRawInputRecord(const void* record, uint32_t size) {
  // The size must match exactly because the whole record is copied out below; the copy also frees
  // the caller from aligning its buffer for RAWINPUT.
  if (record == nullptr || size != kRawRecordBytes) return 0;
  RAWINPUT raw;
  std::memcpy(&raw, record, sizeof raw);
  if (raw.header.dwType != RIM_TYPEMOUSE || (raw.data.mouse.usFlags & MOUSE_MOVE_ABSOLUTE) != 0) {
    return 0;
  }
  const LONG dx = raw.data.mouse.lLastX, dy = raw.data.mouse.lLastY;
  // Once the keyboard is the last device a record has nothing to mark, and the window check (a
  // server call under Wine) is skipped.
  if ((dx != 0 || dy != 0) && input_LastInputDevice() != kInputDeviceKeyboard &&
      input_GameWindowActive() && !Isolated()) {
    input_MarkKeyboardMouseUsed();
  }
  // Deltas that arrive without the capture are dropped, yet the record still counts as handled and
  // returns 1.
  if (input_Mouse.captured != 0) {
    input_Mouse.countX.fetch_add(static_cast<int32_t>(dx));
    input_Mouse.countY.fetch_add(static_cast<int32_t>(dy));
  }
  return 1;
}

void input_AddWheelDelta(int32_t delta) {
  // The remainder carries partial notches between calls and keeps its sign. A remainder of 100
  // plus a delta of 50 gives 150: one notch, 30 kept. A sum of -150 gives -1 and keeps -30.
  const int32_t sum = input_Mouse.wheelRemainder.load() + delta;
  const int32_t notches = sum / kWheelUnitsPerNotch;  // toward zero
  input_Mouse.wheelRemainder.store(sum - kWheelUnitsPerNotch * notches);
  if (notches != 0) input_AddWheelNotches(notches);
}

void input_ForgetMouseOnFocusLoss() {
  input_ReleaseMouseCapture();
  input_DisarmRebindCapture();
  input_ClearWheel();
  input_Mouse.wheelRemainder.store(0);
}

void input_MouseCaptureTick() {
  HWND window = input_Context.mainWindow;
  // Re-evaluated on each tick, so opening a menu, the tools window or the controls page gives the
  // cursor back on the next tick. The free camera captures even with mouse aim turned off.
  const bool wanted = (Settings().mouseAim != 0 || devtools_FreeCamEnabled()) &&
                      input_Context.gameplayInput != 0 && input_GameWindowActive() &&
                      !devtools_WindowVisible() && !input_ControlsPageOpen() &&
                      input_Context.overlayMenu == 0 && !Isolated();
  RECT client{};
  if (!wanted || window == nullptr || !GetClientRect(window, &client) ||
      client.right <= client.left || client.bottom <= client.top) {
    input_ReleaseMouseCapture();
    return;
  }
  POINT topLeft{client.left, client.top}, bottomRight{client.right, client.bottom};
  ClientToScreen(window, &topLeft);
  ClientToScreen(window, &bottomRight);
  const RECT screen{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
  const bool fresh = input_Mouse.captured == 0;
  if (fresh) {
    // The position is saved before the clip below, which can move the cursor. The counts are
    // cleared before the flag is set, so movement from before the capture cannot turn the camera.
    if (!GetCursorPos(&input_Mouse.savedCursor)) input_Mouse.savedCursor = POINT{0, 0};
    input_ClearRawMouseCounts();
    input_Mouse.captured = 1;
  }
  // A failed clip stays captured; the next tick clips again.
  if (fresh || !SameRect(screen, input_Mouse.lastClip)) {
    input_Mouse.lastClip = ClipCursor(&screen) ? screen : RECT{};
  }
  if (fresh) SetCursor(nullptr);
}

// Does nothing to the cursor when no capture is held, but drains both counters either way. The
// return value is the discarded horizontal count; the vertical one is dropped unreported.
int32_t input_ReleaseMouseCapture() {
  if (input_Mouse.captured != 0) {
    ClipCursor(nullptr);
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    // The cursor is moved back only while the game's window is active, so a release caused by
    // switching away does not pull it out of another window.
    if (input_GameWindowActive()) {
      SetCursorPos(input_Mouse.savedCursor.x, input_Mouse.savedCursor.y);
    }
    input_Mouse.captured = 0;
    input_Mouse.lastClip = RECT{};
  }
  const int32_t discarded = input_Mouse.countX.exchange(0);
  input_Mouse.countY.exchange(0);
  return discarded;
}

float input_MouseAimAxis(uint32_t axisId, float value, float frameTime) {
  const int32_t context = input_Context.controlContext;
  const bool sniper = context == 4 || context == 9;
  // The wheel step is used up by the first non-zero zoom value and makes it four times as strong,
  // 0.25 becoming 1.0. A zero value leaves the step waiting. This stands before the
  // MouseDrivesGame test, so it works without mouse aim or a capture.
  if (axisId == kAimZoomAxis && input_Context.gameplayInput != 0 && !input_InMenuOverlay() &&
      !devtools_FreeCamEnabled() && sniper && input_Mapper.wheelZoomDirection != 0.0f &&
      value != 0.0f) {
    input_Mapper.wheelZoomDirection = 0.0f;
    return value * 4.0f;
  }
  // The frame time is a divisor below, so zero, negative, infinite and NaN values leave the axis
  // as it was. The counts are not drained here and stay for a later call.
  if (!MouseDrivesGame() || !std::isfinite(frameTime) || !(frameTime > 0.0f)) return value;
  uint32_t axis;
  if (axisId == kAimHorizontalAxis) {
    axis = 0;
  } else if (axisId == kAimVerticalAxis) {
    axis = 1;
  } else {
    return value;
  }
  // In context 0 the mouse adds to the horizontal axis alone; vertical counts are left undrained
  // for another routine.
  const bool aims = context == 2 || sniper || context == 10 || (context == 0 && axis == 0);
  if (!aims) return value;
  const int32_t counts = TakeCounts(axis);
  // Dividing by the frame time turns a distance into a stick-like rate, so the same hand speed
  // gives the same deflection at different frame rates. Sensitivity 5, 10 counts and a frame of
  // 1/60 s give 0.02 / 0.0333 = 0.6.
  float g = static_cast<float>(Settings().mouseSensitivity) * kCountScale *
            static_cast<float>(counts) / (2.0f * frameTime);
  if (axis == 1 && Settings().invertMouseY == 0) g = -g;
  g = Clamp(g, -1.0f, 1.0f);
  // The square root lifts small movements in the sniper contexts, 0.04 becoming 0.2, while 1 stays
  // 1. It is taken of the magnitude and the sign put back, since the root of a negative number is
  // NaN.
  if (sniper) g = std::copysign(std::sqrt(std::fabs(g)), g);
  // Stick and mouse together can pass the axis range, as 0.8 + 0.6 does, so the sum is clamped
  // again.
  return Clamp(value + g, -1.0f, 1.0f);
}

// Here the counts act as a distance: there is no frame time and no clamp. Sensitivity 5 and 10
// counts add 0.02. Any axis other than 0 is treated as vertical.
float input_MouseLookAxis(uint32_t axis, float value) {
  if (!MouseDrivesGame()) return value;
  const uint32_t which = axis == 0 ? 0 : 1;
  float term = static_cast<float>(Settings().mouseSensitivity) * kCountScale *
               static_cast<float>(TakeCounts(which));
  if (which == 1 && Settings().invertMouseY == 0) term = -term;
  return value + term;
}

int input_MouseMotionPending() {
  if (!MouseDrivesGame()) return 0;
  if (input_ScriptedMouseActive()) {
    // The scripted deltas must be stored after this peek, because taking them removes them from
    // the test input; TakeCounts finds them in the same slots later.
    int32_t dx = 0, dy = 0;
    input_TestTakeScriptedMouse(&dx, &dy);
    input_Mouse.scriptedX += dx;
    input_Mouse.scriptedY += dy;
    return input_Mouse.scriptedX != 0 || input_Mouse.scriptedY != 0 ? 1 : 0;
  }
  return input_Mouse.countX.load() != 0 || input_Mouse.countY.load() != 0 ? 1 : 0;
}

void input_HudToggleKey() {
  // A rebind in progress claims F10 first, so the key that cancels it does not also toggle the
  // HUD.
  const RebindStatus rebind = input_RebindStatus();
  if (rebind.pending != 0 || rebind.releaseWait != 0) {
    input_CancelRebindAwaitF10();
    return;
  }
  if (input_Context.gameplayScreen == 0 || devtools_WindowVisible()) return;
  const int32_t hidden = input_Mouse.hudHidden.load() == 0 ? 1 : 0;
  input_Mouse.hudHidden.store(hidden);
  std::fprintf(stderr, "[HUD] %s (F10)\n", hidden != 0 ? "hidden" : "visible");
  std::fflush(stderr);
}

int input_IsHudElementHidden(uint32_t element, uint32_t kind) {
  if (input_Mouse.hudHidden.load() == 0 || input_Context.gameplayInput == 0 ||
      input_InMenuOverlay() || element == kHudElementKept) {
    return 0;
  }
  for (uint32_t hiddenKind : kHudHiddenKinds) {
    if (kind == hiddenKind) return 1;
  }
  return 0;
}

// ---- The free camera ----

void input_FreeCamFilterPadState(PadState* state) {
  if (state == nullptr) return;
  const InputContextState& c = input_Context;
  if (!devtools_WindowVisible()) {
    const int gameplay = c.gameplayInput != 0 && c.overlayMenu == 0 && !input_ControlsPageOpen();
    devtools_FreeCamCapturePad(state, gameplay, 0);
    return;
  }
  // With the tools window open the free camera gets its own pad reading, or an empty one if keys
  // may not pass through, and the game's state is blanked apart from its packet number.
  PadState fresh{};
  if (input_FreeCamKeysThroughTools(0)) input_GetPadStateUnsuppressed(0, &fresh);
  devtools_FreeCamCapturePad(&fresh, c.gameplayInput != 0 && !input_InMenuOverlay(), 0);
  const uint32_t packet = state->packet;
  *state = PadState{};
  state->packet = packet;
}

void input_TakeMouseLookDelta(float* dx, float* dy) {
  float x = 0.0f, y = 0.0f;
  const bool looks = FreeCamLooks() && !devtools_WindowVisible() &&
                     (input_Mouse.captured != 0 || input_ScriptedMouseActive());
  if (looks) {
    const float scale = static_cast<float>(Settings().mouseSensitivity) * kCountScale;
    x = static_cast<float>(TakeCounts(0)) * scale;
    y = static_cast<float>(TakeCounts(1)) * scale;
    // The sign runs opposite to the aim and look routines: y is negated when the invert setting is
    // on, not when it is off.
    if (Settings().invertMouseY != 0) y = -y;
  }
  if (dx != nullptr) *dx = x;
  if (dy != nullptr) *dy = y;
}

int input_IsFreeCamControlKey(int vk) {
  if (vk == VK_SPACE || vk == 'E' || vk == 'Q') return 1;
  // Rejecting 0 before the table is searched keeps an entry holding 0 from matching.
  if (vk <= 0) return 0;
  const uint16_t* onFoot = input_Bindings()->values[0][kRowOnFoot];
  if (onFoot[6] == vk) return 1;
  for (int action = 16; action <= 23; ++action) {
    if (onFoot[action] == vk) return 1;
  }
  return 0;
}

float input_FreeCamVerticalAxis() {
  if (!FreeCamLooks()) return 0.0f;
  const bool throughTools = input_FreeCamKeysThroughTools(1) != 0;
  if (devtools_WindowVisible() && !throughTools) return 0.0f;
  const bool scripted = input_ScriptedKeysActive() != 0;
  if (!input_GameWindowActive() && !throughTools && !scripted) return 0.0f;
  // Scripted keys take precedence, then the physical keys read past the tools window, then the
  // game's own key state. Bit 0x8000 of GetAsyncKeyState means the key is down now. Q and E held
  // together cancel to 0.
  auto down = [&](int vk) {
    if (scripted) return input_TestKeyHeld(static_cast<uint32_t>(vk)) != 0;
    if (throughTools) return !Isolated() && (GetAsyncKeyState(vk) & 0x8000) != 0;
    return input_IsGameKeyDown(vk) != 0;
  };
  return (down('Q') ? 1.0f : 0.0f) - (down('E') ? 1.0f : 0.0f);
}
