// The place where input work still to come plugs in: the controls page, which answers as if it
// were closed.
#include "runtime/input/input_internal.h"

// ---- Controls page ----

int input_ControlsPageOpen() {
  return 0;
}
// The page as it opens: the keyboard and mouse, ON FOOT.
void input_ControlsPageSelection(int* device, int* row) {
  *device = 0;
  *row = kRowOnFoot;
}

