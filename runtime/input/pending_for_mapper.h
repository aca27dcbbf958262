// Stand-ins for the control bindings, their settings and the scripted test input, which the mapper
// and the mouse read, until those land in this folder: the same names and records, nothing loaded,
// nothing scripted.
#pragma once

#include <cstdint>

inline constexpr int kBindingDevices = 2;  // 0 keyboard and mouse, 1 gamepad
inline constexpr uint16_t kBindingUnbound = 0xFFFF;
inline constexpr uint16_t kBindingFixed = 0xFFFE;  // MENUS actions 0..4: resolved through ON FOOT
inline constexpr uint16_t kBindingWheelUp = 256, kBindingWheelDown = 257;

struct ControlBindingTable {
  uint16_t values[kBindingDevices][kBindingRowCount][kBindingActionCount];
};
struct ControlsSettings {
  int32_t mouseAim;
  int32_t mouseSensitivity;  // 1..20
  int32_t invertMouseY;
  int32_t aimAssist;
  int32_t allowSharedInputs;
};
ControlBindingTable* input_Bindings();
ControlsSettings* input_ControlsSettings();
// The effective binding of an action in a context's row: 0xFFFF when the row does not offer it;
// MENUS' fixed entries resolve through ON FOOT.
uint16_t input_BindingLookup(int device, int context, uint32_t action);

int input_TestKeyHeld(uint32_t vk);
int input_TestKeysActive();
void input_TestTakeScriptedMouse(int32_t* dx, int32_t* dy);
