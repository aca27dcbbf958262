// The input layer's side of the main window. Until raw mouse input and the window keys exist, the
// filter handles nothing.
#include "runtime/input/input.h"

InputFilterResult input_WindowMessageFilter(HWND, UINT, WPARAM, LPARAM) {
  return {false, 0};
}
