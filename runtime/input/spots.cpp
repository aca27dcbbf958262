// The places where input work still to come plugs in: the PlayStation controller through SDL, the
// loading of the bindings, the scripted test input and the controls page. Each answers as if its
// device, file or page were not there: no controller, nothing loaded, nothing scripted, the page
// closed.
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

// ---- Loading the bindings ----

// The window is kept for the window-active predicate; the bindings themselves are not loaded.
void input_ControlsLoad(HWND mainWindow) {
  input_SetMainWindow(mainWindow);
}

// ---- Controls page ----

int input_ControlsPageOpen() {
  return 0;
}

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
