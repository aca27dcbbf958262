// Input, options and menus: the host pad routines, devices, bindings and the options menu. This is
// the folder's contract with the others; it holds only what other folders reach so far.
#pragma once

#include <cstdint>

// The host pad state in the Xbox pad layout; the first 22 bytes are copied into guest memory after
// each poll.
struct PadState {
  uint32_t packetNumber;
  uint16_t buttons;   // 0x0001 up .. 0x0080 right thumb
  uint8_t analog[8];  // A, B, X, Y, black, white, left trigger, right trigger
  int16_t thumbLX, thumbLY, thumbRX, thumbRY;
};

// Input start-up: the test input state, the gamepad ports, the controller support and port 0 for
// the keyboard. Run once, through the hooks' frame-callback install.
void input_Init();

#include <windows.h>

// What the input filter did with a window message: when handled, the window procedure does not
// process it further.
struct InputFilterResult {
  bool handled;
  LRESULT result;
};
// Sees every message of the main window first (raw mouse input, wheel, cursor, focus loss, its
// timer and keys).
InputFilterResult input_WindowMessageFilter(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam);
// Loads the control bindings and sets up raw mouse input and the window timer for the window.
void input_ControlsLoad(HWND mainWindow);
