// The places where input work still to come plugs in: the keyboard-and-mouse mapper and the
// window filter with the HUD key, the controls page and the free camera's end-of-poll filter. Each
// answers as if its device or page were not there: the mapper declines, the page is closed, the
// state passes through.
#include "runtime/input/input_internal.h"

// ---- The keyboard-and-mouse mapper and the main window's filter ----

InputFilterResult input_WindowMessageFilter(HWND, UINT, WPARAM, LPARAM) {
  return {false, 0};
}
int input_MapKeyboardMouse(PadState*, int) {
  return 0;
}
void input_HudToggleKey() {}
void input_ClearRawMouseCounts() {}

// ---- Controls page ----

int input_ControlsPageOpen() {
  return 0;
}
// The page as it opens: the keyboard and mouse, ON FOOT.
void input_ControlsPageSelection(int* device, int* row) {
  *device = 0;
  *row = kRowOnFoot;
}

// ---- Free camera's end-of-poll filter ----

void input_FreeCamFilterPadState(PadState*) {}
