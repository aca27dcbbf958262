// The controls page's rebind flow as the mapper and the window filter reach it. The page is not
// built yet: no rebind is ever pending, no release wait runs and the rebind list is never shown,
// so every step here has nothing to do.
#include "runtime/input/input_internal.h"

RebindStatus input_RebindStatus() {
  return RebindStatus{};
}
void input_DisarmRebindCapture() {}
void input_CancelRebind() {}
void input_CancelRebindAwaitF10() {}
int input_AssignBinding(uint16_t) {
  return 0;
}
void input_RebindCapture(int, const float*) {}
void input_RebindReleaseWait(int, const float*) {}
void input_ControlsPageWheel(int32_t) {}
