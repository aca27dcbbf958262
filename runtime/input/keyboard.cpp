// The keyboard side of the host layer: key predicates with the foreground rule and the latches
// that keep the key which closed the developer tools window from the game, the suppression flag,
// and port 0's keyboard source (the registered mapper, else the built-in key map).
#include "runtime/input/input_internal.h"

namespace {

// One row of the built-in key map: a digital bit, or an analog slot set to 255.
struct KeyButtonRow {
  int vk;
  uint16_t button;
  int analogSlot;  // -1 for a digital row
};
constexpr KeyButtonRow kKeyButtons[] = {
    {VK_UP, kPadDpadUp, -1},       {VK_DOWN, kPadDpadDown, -1},
    {VK_LEFT, kPadDpadLeft, -1},   {VK_RIGHT, kPadDpadRight, -1},
    {VK_RETURN, kPadStart, -1},    {VK_ESCAPE, kPadBack, -1},
    {'Z', 0, kPadA},               {'X', 0, kPadB},
    {'C', 0, kPadX},               {'V', 0, kPadY},
    {VK_SHIFT, 0, kPadBlack},      {VK_CONTROL, 0, kPadWhite},
    {'Q', 0, kPadLeftTrigger},     {'E', 0, kPadRightTrigger},
};

// A stick axis: the positive key wins when both are down.
struct KeyAxisRow {
  int positiveVk;
  int negativeVk;
  int16_t PadState::*axis;
};
constexpr KeyAxisRow kKeyAxes[] = {
    {'D', 'A', &PadState::thumbLX},
    {'W', 'S', &PadState::thumbLY},
    {'L', 'J', &PadState::thumbRX},
    {'I', 'K', &PadState::thumbRY},
};

bool AsyncDown(int vk) {
  return GetAsyncKeyState(vk) < 0;
}

int LatchIndex(int vk) {
  for (int i = 0; i < 4; ++i) {
    if (kLatchedKeys[i] == vk) return i;
  }
  return -1;
}

}  // namespace

int input_IsKeyDown(int vk) {
  if (vk < 1 || vk > 255) return 0;
  if (input_IsolateInputEnabled() || input_Layer.keyboardSuppressed.load() != 0) return 0;
  return AsyncDown(vk) ? 1 : 0;
}

int input_IsGameKeyDown(int vk) {
  if (!input_IsKeyDown(vk)) return 0;
  const int latch = LatchIndex(vk);
  return latch >= 0 && input_Layer.keyLatch[latch].load() != 0 ? 0 : 1;
}

int input_ForegroundIsOurs() {
  HWND foreground = GetForegroundWindow();
  if (foreground == nullptr) return 0;
  DWORD owner = 0;
  GetWindowThreadProcessId(foreground, &owner);
  return owner == GetCurrentProcessId() ? 1 : 0;
}

int input_IsGameKeyDownWhenOurs(int vk, int foregroundOurs) {
  return foregroundOurs != 0 && input_IsGameKeyDown(vk) ? 1 : 0;
}

int input_IsKeyDownForeground(int vk) {
  if (vk < 1 || vk > 255) return 0;
  return input_IsGameKeyDownWhenOurs(vk, input_ForegroundIsOurs());
}

void input_SetKeyboardSuppressed(int on) {
  InputLayerState& layer = input_Layer;
  if (on != 0) {
    layer.keyboardSuppressed.store(1);
    return;
  }
  const bool isolated = input_IsolateInputEnabled() != 0;
  for (int i = 0; i < 4; ++i) {
    layer.keyLatch[i].store(!isolated && AsyncDown(kLatchedKeys[i]) ? 1 : 0);
  }
  layer.keyboardSuppressed.store(0);
}

void input_SetKeyboardMouseMapper(InputKeyboardMouseMapper mapper) {
  input_Layer.mapper = mapper;
}

int input_KeyboardAndTestSource(PadState* out) {
  InputLayerState& layer = input_Layer;
  if (layer.mapper != nullptr &&
      (!input_IsolateInputEnabled() || input_SwitchSet("KESTRION_TEST_KEYS_FILE")) &&
      layer.mapper(out, 1) != 0) {
    out->packet = ++layer.keyboardPacket;
    return 1;
  }
  *out = PadState{};
  out->packet = ++layer.keyboardPacket;
  const uint64_t elapsed = input_NowMs() - layer.startTimeMs;
  // One look at the foreground window for the whole map: it costs more than all the keys.
  const int ours = input_ForegroundIsOurs();
  uint16_t buttons = 0;
  for (const KeyButtonRow& row : kKeyButtons) {
    if (row.analogSlot < 0 && input_IsGameKeyDownWhenOurs(row.vk, ours)) buttons |= row.button;
  }
  input_TestPressesBeforeButtons(&buttons, elapsed);
  out->buttons = buttons;
  for (const KeyButtonRow& row : kKeyButtons) {
    if (row.analogSlot >= 0 && input_IsGameKeyDownWhenOurs(row.vk, ours)) {
      out->analog[row.analogSlot] = 255;
    }
  }
  for (const KeyAxisRow& row : kKeyAxes) {
    if (input_IsGameKeyDownWhenOurs(row.positiveVk, ours)) {
      out->*row.axis = 32767;
    } else if (input_IsGameKeyDownWhenOurs(row.negativeVk, ours)) {
      out->*row.axis = -32767;
    }
  }
  input_TestPressesAfterKeys(out, elapsed);
  return 1;
}
