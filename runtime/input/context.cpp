// The game control context: what the game is doing (walking, flying, a menu, a confirm dialog),
// derived once per pad poll from the game's own screen and control values, for the bindings, the
// mouse and the prompts; and the wheel notches turned into one press per poll.
#include "runtime/devtools/devtools.h"
#include "runtime/input/input_internal.h"

// Holds the one shared input state and the rules that fill and query it. input_UpdateGameContext
// stores the raw screen and control values, derives the row and the screen flags from them, and
// takes a wheel notch. input_SetControlSubMode must follow it, because the update clears the menu
// flags and only the sub mode call sets them again. The query functions then combine the stored
// flags, and the confirm dialog checks also read guest memory at the time of the call.
InputContextState input_Context{};

namespace {

// Runs during static initialization, after input_Context above it, so -1 means "no context, no
// row" before the first update.
const bool contextDefaults = [] {
  input_Context.controlContext = -1;
  input_Context.currentRow = -1;
  input_Context.lastGameplayRow = kRowOnFoot;
  return true;
}();

// Three of these are guest addresses read through GuestWord; kConfirmOwnerValue is what the owner
// word must hold for the dialog to count as open.
constexpr uint32_t kGuestConfirmOwner = 0x35FD5C;
constexpr uint32_t kConfirmOwnerValue = 0x4140D8;
constexpr uint32_t kGuestConfirmStage = 0x35F7C8;
constexpr uint32_t kGuestConfirmDecline = 0x35FC4C;

template <size_t N>
bool OneOf(uint32_t value, const uint32_t (&set)[N]) {
  for (uint32_t entry : set) {
    if (entry == value) return true;
  }
  return false;
}

// A guest word of the game's confirm dialog; 0 where guest memory is not there.
uint32_t GuestWord(uint32_t address) {
  if (guest_Context.memoryBase == nullptr || !guest_IsPointerRange(address, 4)) return 0;
  return guest_ReadU32(address);
}

// A notch lasts one poll and is followed by a poll at 0, so that consecutive notches stay separate
// presses. With 3 accumulated, polls give 1, 0, 1, 0, 1, 0.
void TakeWheelNotch(InputContextState& c) {
  if (c.notchDelivered != 0) {
    c.wheelNotch = 0;
    c.notchDelivered = 0;
    return;
  }
  // The exchange empties the accumulator and the rest is added back, so notches added from
  // elsewhere in between are kept: 3 becomes 0, then 2 plus whatever arrived.
  const int32_t n = c.wheelAccumulator.exchange(0);
  if (n > 0) {
    c.wheelNotch = 1;
    c.wheelAccumulator.fetch_add(n - 1);
  } else if (n < 0) {
    c.wheelNotch = -1;
    c.wheelAccumulator.fetch_add(n + 1);
  } else {
    c.wheelNotch = 0;
    return;
  }
  c.notchDelivered = 1;
  ++c.deliveredNotches;
}

}  // namespace

void input_UpdateGameContext(uint32_t screenId, uint32_t screenState, uint32_t controlState,
                             uint32_t inputReady) {
  InputContextState& c = input_Context;
  c.screenId = screenId;
  c.screenState = screenState;
  c.controlState = controlState;
  devtools_FreeCamPollTestFile(screenId);

  // States 1 to 12 become contexts 0 to 11; 0 and anything above 12 give -1.
  c.controlContext = controlState >= 1 && controlState <= 12 ? static_cast<int32_t>(controlState) - 1 : -1;
  // 13 and 14 have no control context but still get a row, so currentRow can be valid while
  // controlContext is -1.
  if (controlState == 9 || controlState == 13 || controlState == 14) {
    c.currentRow = kRowOnFoot;
  } else {
    c.currentRow = c.controlContext < 0 ? -1 : input_BindingRow(c.controlContext);
  }

  const bool gameplay = screenId == kScreenGameplay;
  if (gameplay && OneOf(screenState, kStateOverlay)) {
    c.overlayScreen = 1;
    c.gameplayScreen = 1;
    c.frontEnd = 0;
    c.supportMenu = c.overlayMenu = c.backAsY = 0;
  } else {
    // Only the HUD state updates the remembered row, so it survives menus, dialogs and overlays.
    if (gameplay && screenState == kStateGameplayHud && c.currentRow >= 0 &&
        c.currentRow != kRowPda) {
      c.lastGameplayRow = c.currentRow;
    }
    c.overlayScreen = 0;
    c.supportMenu = c.overlayMenu = c.backAsY = 0;
    c.gameplayScreen = gameplay ? 1 : 0;
    c.frontEnd = OneOf(screenId, kScreenFrontEnd) ? 1 : 0;
  }

  c.dialog = gameplay && OneOf(screenState, kStateDialog) ? 1 : 0;
  // Control state 15 marks a dialog that takes no gameplay input; input_InMenuOverlay counts only
  // that kind as a menu.
  c.dialogInput = c.dialog != 0 && controlState != 15 ? 1 : 0;

  if (gameplay && screenState != kStateGameplayHud && screenState != kStateOverlayFreeCam) {
    devtools_FreeCamSetEnabled(0);
  }

  c.gameplayInput = gameplay && (screenState == kStateGameplayHud || c.dialogInput != 0) &&
                            inputReady != 0 && c.currentRow >= 0 && controlState != 12
                        ? 1
                        : 0;
  // Control state 12 is barred from gameplayInput but keeps the bindings active on the gameplay
  // screen, even when inputReady is 0.
  c.bindingsActive = c.gameplayInput != 0 || (gameplay && controlState == 12) ? 1 : 0;

  TakeWheelNotch(c);
  input_TestServeScriptFiles();
  if (c.gameplayInput == 0 || input_ControlsPageOpen()) input_TestClearScriptedMouse();
}

void input_SetControlSubMode(uint32_t subMode) {
  InputContextState& c = input_Context;
  c.subMode = subMode;
  const bool gameplay = c.screenId == kScreenGameplay;
  // Uses the screen values stored by the last input_UpdateGameContext, so calling this first would
  // judge the new sub mode against the old screen.
  c.supportMenu = gameplay && (c.screenState == kStateSupport || subMode == 1 || subMode == 2) ? 1 : 0;
  if (gameplay && (input_InConfirmDialog() || c.supportMenu != 0 ||
                   (subMode == 4 && c.dialogInput == 0) || subMode == 5)) {
    c.overlayMenu = 1;
    // Sub mode 4 is the exception: with a confirm dialog open it gives overlayMenu 1 but backAsY
    // 0.
    c.backAsY = subMode != 4 ? 1 : 0;
    input_ClearRawMouseCounts();
  } else {
    c.overlayMenu = 0;
    c.backAsY = 0;
  }
}

// The flag stays until the next call, as the update does not reset it; while nonzero it counts as
// a menu overlay and rules out the confirm dialog.
void input_SetStartOnlyState(int flag) {
  input_Context.startOnly = flag;
}

void input_SetScopeActive(int flag) {
  input_Context.scopeActive = flag;
}

int input_InMenuOverlay() {
  const InputContextState& c = input_Context;
  return c.overlayScreen != 0 || c.frontEnd != 0 || c.overlayMenu != 0 ||
                 (c.dialog != 0 && c.dialogInput == 0) || input_ControlsPageOpen() ||
                 c.startOnly != 0
             ? 1
             : 0;
}

int input_InConfirmDialog() {
  const InputContextState& c = input_Context;
  if (c.screenId != kScreenGameplay || input_ControlsPageOpen()) return 0;
  if (c.frontEnd != 0 || c.overlayScreen != 0 || c.startOnly != 0 || c.dialog != 0) return 0;
  if (c.screenState == kStateConfirm) return 1;
  // Without guest memory both words read 0: that passes the stage test, but fails the owner test,
  // so no dialog is reported.
  return (c.screenState == kStateGameplayHud || c.screenState == kStateSupport) &&
                 GuestWord(kGuestConfirmOwner) == kConfirmOwnerValue &&
                 GuestWord(kGuestConfirmStage) < 3
             ? 1
             : 0;
}

int input_ConfirmDialogDeclineMode() {
  // The stage test matters only in kStateConfirm, since the other way into the dialog already
  // requires a stage below 3.
  return input_InConfirmDialog() && GuestWord(kGuestConfirmStage) != 3 &&
                 GuestWord(kGuestConfirmDecline) == 1
             ? 1
             : 0;
}

int input_AimHoldState() {
  const InputContextState& c = input_Context;
  return c.gameplayInput != 0 && !input_InMenuOverlay() && c.controlState == 7 &&
                 c.screenState == kStateGameplayHud && (c.subMode == 0 || c.subMode == 3) &&
                 !devtools_FreeCamEnabled()
             ? 1
             : 0;
}

// input_SetControlSubMode raises overlayMenu along with supportMenu, so input_InMenuOverlay would
// be true here; the other overlay conditions are tested one by one instead.
int input_MenuDirectionsFromDpad() {
  const InputContextState& c = input_Context;
  return c.supportMenu != 0 && c.subMode == 1 &&
                 (c.screenState == kStateGameplayHud || c.screenState == kStateSupport) &&
                 c.currentRow >= 0 && c.currentRow != kRowPda && !input_ControlsPageOpen() &&
                 c.overlayScreen == 0 && c.frontEnd == 0 && c.startOnly == 0 && c.dialog == 0
             ? 1
             : 0;
}

int input_GameWindowActive() {
  HWND window = input_Context.mainWindow;
  return window != nullptr && IsWindow(window) && GetForegroundWindow() == window &&
                 !IsIconic(window)
             ? 1
             : 0;
}

int input_FreeCamKeysThroughTools(int checkFocus) {
  return devtools_FreeCamEnabled() && input_Context.gameplayInput != 0 && !input_InMenuOverlay() &&
                 devtools_FreeCamKeysActive(checkFocus)
             ? 1
             : 0;
}

// Until controls are loaded everything matches. After that the screen and control values must
// equal the stored ones, and an open confirm dialog matches nothing.
int input_MatchesControlContext(uint32_t screenId, uint32_t screenState, uint32_t controlState,
                                uint32_t subMode) {
  const InputContextState& c = input_Context;
  if (c.controlsLoaded == 0) return 1;
  if (input_InConfirmDialog()) return 0;
  if (screenId != c.screenId || screenState != c.screenState || controlState != c.controlState) {
    return 0;
  }
  if (subMode == c.subMode) return 1;
  const bool aimStates = controlState == 6 || controlState == 7;
  // Sub modes 0 and 3 are interchangeable in control states 6 and 7 only: asking for 3 while 0 is
  // stored matches in state 7 but not in state 5.
  const bool looseSub = (subMode == 0 || subMode == 3) && (c.subMode == 0 || c.subMode == 3);
  return aimStates && looseSub ? 1 : 0;
}

int32_t input_ControlContext() {
  return input_Context.controlContext;
}
int32_t input_CurrentRow() {
  return input_Context.currentRow;
}
int32_t input_LastGameplayRow() {
  return input_Context.lastGameplayRow;
}
int input_GameplayInput() {
  return input_Context.gameplayInput;
}
int input_BindingsActive() {
  return input_Context.bindingsActive;
}
int input_ScopeActive() {
  return input_Context.scopeActive;
}
int input_BackAsY() {
  return input_Context.backAsY;
}
int32_t input_WheelNotch() {
  return input_Context.wheelNotch;
}

void input_AddWheelNotches(int32_t notches) {
  input_Context.wheelAccumulator.fetch_add(notches);
}

// Also drops the pending release poll, so a notch added afterwards is delivered on the very next
// poll.
void input_ClearWheel() {
  InputContextState& c = input_Context;
  c.wheelAccumulator.exchange(0);
  c.wheelNotch = 0;
  c.notchDelivered = 0;
}

void input_SetMainWindow(HWND window) {
  input_Context.mainWindow = window;
}
