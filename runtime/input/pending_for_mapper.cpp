// Stand-ins for the control bindings and the scripted test input until they land here: an empty
// binding table and settings that tests may fill, the lookup's rule over it, and no scripted file.
#include "runtime/input/input_internal.h"

namespace {
ControlBindingTable bindings{};
ControlsSettings settings{1, 5, 0, 1, 0};
}  // namespace

ControlBindingTable* input_Bindings() {
  return &bindings;
}
ControlsSettings* input_ControlsSettings() {
  return &settings;
}
uint16_t input_BindingLookup(int device, int context, uint32_t action) {
  if (device < 0 || device >= kBindingDevices || action >= kBindingActionCount) {
    return kBindingUnbound;
  }
  const int32_t row = input_BindingRow(context);
  if (row < 0 || row >= kBindingRowCount || !input_RowOffersAction(context, action)) {
    return kBindingUnbound;
  }
  const uint16_t value = bindings.values[device][row][action];
  if (value == kBindingFixed && row == kRowMenus) return bindings.values[device][kRowOnFoot][action];
  return value;
}

int input_TestKeyHeld(uint32_t) {
  return 0;
}
int input_TestKeysActive() {
  return 0;
}
void input_TestTakeScriptedMouse(int32_t* dx, int32_t* dy) {
  if (dx != nullptr) *dx = 0;
  if (dy != nullptr) *dy = 0;
}
