// The input folder's private declarations: what the SDL back end, the bindings and the scripted
// test input share inside the folder.
#pragma once

#include <cstdint>

#include "runtime/input/input.h"

// The millisecond clock of the input side (the system tick count unless a test sets another).
uint64_t input_NowMs();
using InputClock = uint64_t (*)();
void input_SetClock(InputClock clock);  // null: the system tick count

// The system tick count at input start-up; the scripted test input measures from it.
uint64_t input_StartTimeMs();

// The layer's switch reader (per-thread cache; null when the variable is absent) and the "on"
// rule: present, not empty, not starting with '0'.
const char* input_GetEnvCached(const char* name);
bool input_SwitchOn(const char* name);

// A switch's number: decimal (or any C prefix when anyBase), the default when the variable is
// absent, empty, or has anything after the digits.
int64_t input_SwitchNumber(const char* name, int64_t fallback, bool anyBase = false);

// The binding row of a control context: 4 and 9 row 4, 5..8 row 3, 10 row 2, others themselves.
int input_BindingRow(int context);

// The mapper the host layer calls for port 0 and its registration.
using KeyboardMouseMapper = int (*)(PadState* state, int keyboardSource);
void input_SetKeyboardMouseMapper(KeyboardMouseMapper mapper);
int input_MapKeyboardMouse(PadState* state, int keyboardSource);
void input_MarkKeyboardMouseUsed();

// What the game control context knows (updated once per poll).
struct InputContextView {
  int32_t controlState;
  uint32_t screenState;
  int32_t currentRow;
  int32_t lastGameplayRow;
  int32_t gameplayScreen;
  int32_t frontEnd;
  int32_t gameplayInput;
  int32_t backAsY;
  int32_t overlayMenu;
  int32_t startOnly;
  int32_t scopeActive;
};
InputContextView input_ContextView();
void input_UpdateGameContext(uint32_t screenId, uint32_t screenState, uint32_t controlState,
                             uint32_t inputReady);
void input_SetControlSubMode(uint32_t subMode);
void input_SetStartOnlyState(int flag);
void input_SetScopeActive(int flag);
int input_InMenuOverlay();
int input_InConfirmDialog();
int input_ConfirmDialogDeclineMode();
int input_MenuDirectionsFromDpad();

// The controls page (1 while it is open) and the HUD toggle of the F10 key.
int input_ControlsPageOpen();
void input_HudToggleKey();

// The defaults of a keyboard generation (1 or 2; the gamepad has one); 0xFFFF outside the table.
uint16_t input_BindingDefaultOfVersion(int device, int row, uint32_t action, int keyboardVersion);
// Whether a row (not a context) offers an action.
bool input_BindingRowOffers(int row, uint32_t action);
// The controls page's shown device and row, which input_SaveRowBindings writes.
void input_ControlsPageSelection(int* device, int* row);
// Takes the isolation flag and the scripted file paths at the loading of the controls.
void input_TestTakeControlsSwitches();
