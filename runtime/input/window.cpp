// The input layer's side of the main window. Until bindings and raw mouse input exist, the filter
// handles nothing and there is nothing to load.
#include "runtime/input/input.h"

InputFilterResult input_WindowMessageFilter(HWND, UINT, WPARAM, LPARAM) {
  return {false, 0};
}
void input_ControlsLoad(HWND) {}
