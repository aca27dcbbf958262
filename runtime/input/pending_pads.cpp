// Stand-ins for the pad layer and the game control context that the bindings, the SDL back end
// and the scripted test input call, until the host input layer lands here: the clock, the switch
// reader, the row rule, the mapper registration and the context's values.
#include <windows.h>

#include <cstdlib>

#include "runtime/core/core.h"
#include "runtime/input/input_internal.h"

namespace {

// While this is null, input_NowMs reads the system tick count; once set, every time it hands out
// comes from the function instead.
InputTickClock clockOverride = nullptr;
uint64_t startTimeMs = 0;
KeyboardMouseMapper registeredMapper = nullptr;

constexpr uint32_t kGameplayScreen = 0x4249D707;
constexpr uint32_t kGameplayHud = 0xC2CBD863;
constexpr uint32_t kSupportState = 0xC739FD0F;
constexpr uint32_t kConfirmState = 0xDDFB69D8;
constexpr uint32_t kFrontEndScreens[] = {0x11E1FC01, 0x59C00449, 0xAEF39CCF};
constexpr uint32_t kOverlayStates[] = {0x2D154491, 0x53ACCC57, 0x7084D38D,
                                       0x9F19476E, 0xA9A8BBBA, 0xB540BE88};
constexpr uint32_t kDialogStates[] = {0x65872ADE, 0xA11AED03, 0xA64B64FC, 0xF5A9EFA7};

// The array length is deduced from the argument, so the id lists above can grow or shrink without
// a count to keep in step.
template <size_t N>
bool OneOf(uint32_t value, const uint32_t (&set)[N]) {
  for (uint32_t entry : set) {
    if (entry == value) return true;
  }
  return false;
}

// The raw ids of the last update, followed by the flags derived from them. A currentRow of -1
// means the control state has no binding row.
struct Context {
  uint32_t screenId = 0, screenState = 0, controlState = 0, subMode = 0;
  int32_t currentRow = -1, lastGameplayRow = 3;
  int32_t gameplayScreen = 0, frontEnd = 0, overlayScreen = 0, dialog = 0, dialogInput = 0;
  int32_t gameplayInput = 0, supportMenu = 0, overlayMenu = 0, backAsY = 0;
  int32_t startOnly = 0, scopeActive = 0;
};
Context context;

}  // namespace

uint64_t input_NowMs() {
  return clockOverride != nullptr ? clockOverride() : GetTickCount64();
}
void input_SetTickClock(InputTickClock clock) {
  clockOverride = clock;
}
uint64_t input_StartTimeMs() {
  return startTimeMs;
}

// The start time is taken through input_NowMs, so a clock override has to be installed before this
// call to be reflected in it.
void input_Init() {
  startTimeMs = input_NowMs();
  input_TestResetState();
  input_SdlLoad();
}

const char* input_GetEnvCached(const char* name) {
  return std::getenv(name);
}
// Only the first character decides: "1" and "yes" are on, while an unset name, an empty value, "0"
// and "01" are off.
bool input_SwitchOn(const char* name) {
  const char* value = input_GetEnvCached(name);
  return value != nullptr && value[0] != '\0' && value[0] != '0';
}

// Several contexts share a row: 4 and 9 use row 4, 5 to 8 use row 3, and 10 uses row 2. Other
// values, 11 among them, pass through unchanged.
int input_BindingRow(int context) {
  if (context == 4 || context == 9) return 4;
  if (context >= 5 && context <= 8) return 3;
  if (context == 10) return 2;
  return context;
}

void input_SetKeyboardMouseMapper(KeyboardMouseMapper mapper) {
  registeredMapper = mapper;
}
int input_MapKeyboardMouse(PadState*, int) {
  return 0;
}
void input_MarkKeyboardMouseUsed() {}

// The values are matched by position, so their order has to follow the members of
// InputContextView.
InputContextView input_ContextView() {
  return {static_cast<int32_t>(context.controlState), context.screenState, context.currentRow,
          context.lastGameplayRow, context.gameplayScreen, context.frontEnd,
          context.gameplayInput, context.backAsY, context.overlayMenu, context.startOnly,
          context.scopeActive};
}

void input_UpdateGameContext(uint32_t screenId, uint32_t screenState, uint32_t controlState,
                             uint32_t inputReady) {
  Context& c = context;
  c.screenId = screenId;
  c.screenState = screenState;
  c.controlState = controlState;
  // Control states count from 1 and contexts from 0: state 6 becomes context 5, which shares row
  // 3. States outside 1..12 have no context.
  const int controlContext =
      controlState >= 1 && controlState <= 12 ? static_cast<int>(controlState) - 1 : -1;
  // States 13 and 14 lie outside the context range and would get row -1 without this case.
  if (controlState == 9 || controlState == 13 || controlState == 14) {
    c.currentRow = 3;
  } else {
    c.currentRow = controlContext < 0 ? -1 : input_BindingRow(controlContext);
  }
  const bool gameplay = screenId == kGameplayScreen;
  if (gameplay && OneOf(screenState, kOverlayStates)) {
    c.overlayScreen = 1, c.gameplayScreen = 1, c.frontEnd = 0;
    c.supportMenu = c.overlayMenu = c.backAsY = 0;
  } else {
    // The last gameplay row is remembered only in the HUD state, and row 11 never replaces it, so
    // it survives overlays and states without a row.
    if (gameplay && screenState == kGameplayHud && c.currentRow >= 0 && c.currentRow != 11) {
      c.lastGameplayRow = c.currentRow;
    }
    // The support, overlay menu and back flags are cleared on every update;
    // input_SetControlSubMode has to run afterwards to set them again.
    c.overlayScreen = c.supportMenu = c.overlayMenu = c.backAsY = 0;
    c.gameplayScreen = gameplay ? 1 : 0;
    c.frontEnd = OneOf(screenId, kFrontEndScreens) ? 1 : 0;
  }
  // The dialog and overlay lists share no id, so a dialog never coincides with overlayScreen.
  c.dialog = gameplay && OneOf(screenState, kDialogStates) ? 1 : 0;
  c.dialogInput = c.dialog != 0 && controlState != 15 ? 1 : 0;
  c.gameplayInput = gameplay && (screenState == kGameplayHud || c.dialogInput != 0) &&
                            inputReady != 0 && c.currentRow >= 0 && controlState != 12
                        ? 1
                        : 0;
}

// Works from the screen and dialog flags of the last input_UpdateGameContext. supportMenu is
// settled first because the overlay test below reads it.
void input_SetControlSubMode(uint32_t subMode) {
  Context& c = context;
  c.subMode = subMode;
  c.supportMenu =
      c.gameplayScreen != 0 && (c.screenState == kSupportState || subMode == 1 || subMode == 2);
  if (c.gameplayScreen != 0 && (input_InConfirmDialog() != 0 || c.supportMenu != 0 ||
                                (subMode == 4 && c.dialogInput == 0) || subMode == 5)) {
    c.overlayMenu = 1;
    // Sub mode 4 opens the overlay menu but leaves the back flag off.
    c.backAsY = subMode != 4 ? 1 : 0;
  } else {
    c.overlayMenu = c.backAsY = 0;
  }
}
void input_SetStartOnlyState(int flag) {
  context.startOnly = flag;
}
void input_SetScopeActive(int flag) {
  context.scopeActive = flag;
}

// A dialog counts as a menu only while it takes no input, which is when the control state is 15.
int input_InMenuOverlay() {
  const Context& c = context;
  return c.overlayScreen != 0 || c.frontEnd != 0 || c.overlayMenu != 0 ||
         (c.dialog != 0 && c.dialogInput == 0) || input_ControlsPageOpen() != 0 ||
         c.startOnly != 0;
}
int input_InConfirmDialog() {
  const Context& c = context;
  if (c.screenId != kGameplayScreen || input_ControlsPageOpen() != 0 || c.frontEnd != 0 ||
      c.overlayScreen != 0 || c.startOnly != 0 || c.dialog != 0) {
    return 0;
  }
  if (c.screenState == kConfirmState) return 1;
  // Outside the confirm state itself, the dialog is recognised from two words of guest memory, and
  // only in the HUD or support state.
  return (c.screenState == kGameplayHud || c.screenState == kSupportState) &&
         guest_ReadU32(0x35FD5C) == 0x4140D8 && guest_ReadU32(0x35F7C8) < 3;
}
// The test against 3 matters only in the confirm state, as the other route into
// input_InConfirmDialog already requires a value below 3.
int input_ConfirmDialogDeclineMode() {
  return input_InConfirmDialog() != 0 && guest_ReadU32(0x35F7C8) != 3 &&
         guest_ReadU32(0x35FC4C) == 1;
}
int input_MenuDirectionsFromDpad() {
  const Context& c = context;
  return c.supportMenu != 0 && c.subMode == 1 &&
         (c.screenState == kGameplayHud || c.screenState == kSupportState) && c.currentRow >= 0 &&
         c.currentRow != 11 && input_ControlsPageOpen() == 0 && c.overlayScreen == 0 &&
         c.frontEnd == 0 && c.startOnly == 0 && c.dialog == 0;
}

int input_ControlsPageOpen() {
  return 0;
}
void input_HudToggleKey() {}

void input_ControlsPageSelection(int* device, int* row) {
  *device = 0;
  *row = kBindingRowOnFoot;
}
