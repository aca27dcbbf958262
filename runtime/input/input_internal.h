// The input folder's private declarations: what the SDL back end, the bindings and the scripted
// test input share inside the folder.
#pragma once

#include <cstdint>

#include "runtime/input/input.h"

// The millisecond clock of the input side (the system tick count unless a test sets another).
uint64_t input_NowMs();
using InputTickClock = uint64_t (*)();
void input_SetTickClock(InputTickClock clock);  // null: the system tick count

// The system tick count at input start-up; the scripted test input measures from it.
uint64_t input_StartTimeMs();

// The layer's switch reader (per-thread cache; null when the variable is absent) and the "on"
// rule: present, not empty, not starting with '0'.
const char* input_GetEnvCached(const char* name);
bool input_SwitchOn(const char* name);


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

// ---- Scripted test input ----

// Forgets every timetable value; input start-up calls it.
void input_TestResetState();
// The timetable's presses at their places in the port-0 keyboard source: the exact sequences and
// auto-start on the button word before it is stored, then auto-A, movie-skip B, auto-Y and
// auto-move once the keys and sticks are read. elapsedMs counts from input start-up.
void input_TestPressesBeforeButtons(PadState* state, uint16_t* buttons, uint64_t elapsedMs);
void input_TestPressesAfterKeys(PadState* state, uint64_t elapsedMs);
// The exact load-game sequence on a button word; 1 when it pressed anything.
int input_TestExactLoadSequence(PadState* state, uint16_t* buttons, uint64_t elapsedMs,
                                int singlePoll);
// The single-poll form of the exact load-game sequence on a port-0 state after its read.
int input_TestExactLoadPoll(PadState* state);
// Reads the scripted key and mouse files, each at most every 25 ms (from the context update).
void input_TestServeScriptFiles();
// 1 while the scripted key file holds vk down; 1 while it holds any key.
int input_TestKeyHeld(uint32_t vk);
int input_TestKeysActive();
// Takes (and clears) the scripted mouse counts; the clear drops them.
void input_TestTakeScriptedMouse(int32_t* dx, int32_t* dy);
void input_TestClearScriptedMouse();
// The post-aircraft hold after the aircraft route's driver finished; 1 when it drove the state.
int input_TestPostAircraftHold(PadState* state, uint64_t nowMs);
// A switch's whole number: decimal, or with any C prefix when anyBase; the fallback when the
// variable is absent, empty or has anything after the digits.
int64_t input_SwitchInteger(const char* name, int64_t fallback, bool anyBase = false);
