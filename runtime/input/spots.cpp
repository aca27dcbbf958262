// The places where input work still to come plugs in: the PlayStation controller through SDL, the
// bindings with the keyboard-and-mouse mapper and the window filter, the scripted test input, the
// controls page and the free camera's end-of-poll filter. Each answers as if its device, file or
// page were not there: no controller, nothing loaded, nothing scripted, the page closed, the state
// passed through.
#include "runtime/input/input_internal.h"

// ---- PlayStation controller through SDL ----

void input_SdlLoad() {}
uint32_t input_SdlGetState(uint32_t, PadState*) {
  return kInputNotConnected;
}
int input_SdlPortAttached(uint32_t) {
  return 0;
}
uint32_t input_SdlRumble(uint32_t, const uint16_t*) {
  return kInputNotConnected;
}

// ---- Bindings, the mapper and the main window's filter ----

InputFilterResult input_WindowMessageFilter(HWND, UINT, WPARAM, LPARAM) {
  return {false, 0};
}
// The window is kept for the window-active predicate; the bindings themselves are not loaded.
void input_ControlsLoad(HWND mainWindow) {
  input_SetMainWindow(mainWindow);
}
void input_ClearRawMouseCounts() {}

// ---- Controls page ----

int input_ControlsPageOpen() {
  return 0;
}

// ---- Free camera's end-of-poll filter ----

void input_FreeCamFilterPadState(PadState*) {}

// ---- Scripted test input ----

void input_TestResetState() {}
void input_TestServeScriptFiles() {}
void input_TestClearScriptedMouse() {}
void input_TestStopAutoA() {}
int input_TestExactLoadPoll(PadState*) {
  return 0;
}
int input_TestPostAircraftHold(PadState*, uint64_t) {
  return 0;
}
void input_TestPressesBeforeButtons(uint16_t*, uint64_t) {}
void input_TestPressesAfterKeys(PadState*, uint64_t) {}
