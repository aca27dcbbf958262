// Input, options and menus: the game's pad routines answered by the host, the host input layer that
// merges every device into one Xbox pad state per port, and the game control context the bindings
// and prompts follow. This is the folder's contract with the others.
#pragma once

#include <cstddef>
#include <cstdint>

#include <windows.h>
#include <xinput.h>

// ---------------------------------------------------------------------------------------------
// Pad state and devices
// ---------------------------------------------------------------------------------------------

// The host pad state in the Xbox pad layout (24 host bytes); the game's record receives bytes
// 0..21 exactly.
struct PadState {
  uint32_t packet;    // changes when the reported state may have changed
  uint16_t buttons;   // 0x0001 up, 0x0002 down, 0x0004 left, 0x0008 right, 0x0010 START,
                      // 0x0020 BACK, 0x0040 left stick press, 0x0080 right stick press
  uint8_t analog[8];  // A, B, X, Y, BLACK, WHITE, left trigger, right trigger (0..255)
  int16_t thumbLX, thumbLY, thumbRX, thumbRY;  // right and up positive
};
static_assert(offsetof(PadState, buttons) == 4 && offsetof(PadState, analog) == 6 &&
                  offsetof(PadState, thumbLX) == 14 && offsetof(PadState, thumbRY) == 20 &&
                  sizeof(PadState) == 24,
              "PadState follows the Xbox pad layout");
inline constexpr uint32_t kPadStateGuestBytes = 22;

// Digital bits of PadState::buttons and the slots of PadState::analog.
enum PadButtonBit : uint16_t {
  kPadDpadUp = 0x0001,
  kPadDpadDown = 0x0002,
  kPadDpadLeft = 0x0004,
  kPadDpadRight = 0x0008,
  kPadStart = 0x0010,
  kPadBack = 0x0020,
  kPadLeftThumb = 0x0040,
  kPadRightThumb = 0x0080,
};
enum PadAnalogSlot : uint32_t {
  kPadA,
  kPadB,
  kPadX,
  kPadY,
  kPadBlack,
  kPadWhite,
  kPadLeftTrigger,
  kPadRightTrigger,
};

// The kind of device the player used last (button prompts follow it).
enum InputDeviceKind : int32_t {
  kInputDeviceXInput = 0,          // "xinput"
  kInputDeviceSdlPlayStation = 1,  // "sdl-playstation"
  kInputDeviceKeyboard = 2,        // "keyboard"
};

// The capabilities the game's capability routine receives (26 bytes; the rest of its 28-byte
// record stays 0).
struct PadCapabilities {
  uint8_t type;
  uint8_t subtype;
  uint16_t flags;
  uint8_t zero[22];
};
static_assert(sizeof(PadCapabilities) == 26, "PadCapabilities is 26 bytes");

// Use tracking of one device for the last-device choice.
struct ActivityTracker {
  uint16_t buttons;
  uint8_t analog[8];
  int16_t sticks[4];  // LX, LY, RX, RY; 0 while the stick rests near the centre
};

// Windows error code of an absent port.
inline constexpr uint32_t kInputNotConnected = 1167;

// ---- The host layer (main thread; every result is a Windows error code) ----

// The merged state of a port; ignoreSuppression reads the real devices while the developer tools
// window has the keyboard.
uint32_t input_GetPadState(uint32_t port, PadState* out, int ignoreSuppression);
// What the game sees: an idle pad on every port while the tools window has the keyboard.
uint32_t input_GetPadStateForGame(uint32_t port, PadState* out);
// The real devices, also while the tools window has the keyboard.
uint32_t input_GetPadStateUnsuppressed(uint32_t port, PadState* out);
// Start-up: run exactly once, through the hooks' frame-callback install.
void input_Init();
// 1 when the game may open the port.
int input_IsPortConnected(uint32_t port);
uint32_t input_GetCapabilities(uint32_t port, uint32_t flags, PadCapabilities* out);
// speeds[0] left (low-frequency) motor, speeds[1] right (high-frequency) motor.
uint32_t input_SetRumble(uint32_t port, const uint16_t speeds[2]);

// The keyboard-and-mouse mapper: fills the state from the bindings and returns nonzero when it
// did; keyboardSource is 1 when the keyboard source asks and 0 for the gamepad pass of port 0.
using InputKeyboardMouseMapper = int (*)(PadState* state, int keyboardSource);
// Registers the mapper (null: none; the built-in key map serves port 0).
void input_SetKeyboardMouseMapper(InputKeyboardMouseMapper mapper);
// The developer tools window takes the keyboard (1) and gives it back (0); keys held when it
// gives it back stay unseen until released.
void input_SetKeyboardSuppressed(int on);
// Key predicates; a virtual key outside 1..255 is never down.
int input_IsKeyDown(int vk);
int input_IsGameKeyDown(int vk);
int input_IsKeyDownForeground(int vk);
void input_MarkKeyboardMouseUsed();
InputDeviceKind input_LastInputDevice();
// 0 Xbox pad, 1 PlayStation controller (0 until a pad was seen).
int input_LastPadFamily();
int input_IsolateInputEnabled();
int input_KeyboardEnabled();
// The port-0 keyboard source: the mapper when it answers, else the built-in key map; returns 1.
int input_KeyboardAndTestSource(PadState* out);

// Building blocks of the merge.
void input_StickSaturate(int16_t* x, int16_t* y, int32_t* latch);
int16_t input_RoundToInt16(double value);
// Nonzero when the device was really used since the tracker's last look; always updates it.
int input_DetectActivity(ActivityTracker* tracker, uint16_t buttons, const uint8_t analog[8],
                         const int16_t sticks[4]);

// The layer's switch reader: per thread, the first read of a name (by content) is kept, also an
// absent variable (null); never refreshed.
const char* input_GetEnvCached(const char* name);

// ---- Seams: the XInput functions and the millisecond clock ----

// The three XInput functions the layer uses; a null slot answers 1167.
struct InputXInputApi {
  DWORD(WINAPI* getState)(DWORD port, XINPUT_STATE* state);
  DWORD(WINAPI* setState)(DWORD port, XINPUT_VIBRATION* vibration);
  DWORD(WINAPI* getCapabilities)(DWORD port, DWORD flags, XINPUT_CAPABILITIES* capabilities);
};
// Replaces the XInput functions (null: back to the system's, loaded at start-up). A table set
// before input_Init is kept by it.
void input_SetXInputApi(const InputXInputApi* api);
// The system's XInput: xinput1_4.dll, else xinput9_1_0.dll, from the system folder only; an
// all-null table when neither loads.
InputXInputApi input_LoadSystemXInput();

// Milliseconds of the system tick count (GetTickCount64 unless replaced).
using InputTickClock = uint64_t (*)();
void input_SetTickClock(InputTickClock clock);  // null: the system tick count
uint64_t input_NowMs();
// The tick count when input_Init ran (the scripted input measures its delays from it).
uint64_t input_StartTimeMs();

// ---------------------------------------------------------------------------------------------
// The game's pad routines (called by their translated stubs; guest pointers are guest addresses)
// ---------------------------------------------------------------------------------------------

// The process-wide state of test automation: what the recorder hooks saw and how far the
// scripted drivers got; the hooks write it, the pad routine and the scripted input read it.
// All zero at start.
struct TestRouteState {
  uint32_t player;      // last human with the player class word seen by the collision hook
  uint32_t stoodUp;     // the player has stood up after the opening scene
  uint32_t targets[5];  // actors of the use actions pda, grenades, m4, opencargodoor, usehumvee
  uint32_t vehicle;     // the vehicle the gate driver drives
  uint32_t aircraftDone;
  uint64_t aircraftDoneMs;
  uint32_t hqReady;
  uint32_t hqMode;  // 0 route end, 1 on-foot hand-off, 2 blocked final waypoint, 3 south road
  uint64_t hqStartMs;
  uint32_t playerAi;               // the player-AI record, or 0
  uint32_t stallWatchRequest;      // asks the pad routine to arm the game-stall watchdog
  uint64_t postAircraftCaptureMs;  // the pad routine takes the capture, then clears it
};
extern TestRouteState input_TestRouteState;

// Deadlines the hooks arm and the pad routine serves, in ms of the system tick count (0 = none);
// the pad routine clears each one it has served.
struct PadDeadlineSlots {
  uint64_t autoAStopMs;       // stop the automatic A presses of the test input
  uint64_t standUpPresentMs;  // present one frame
  uint64_t gameCaptureMs;     // flip capture of the game, then present
};
extern PadDeadlineSlots input_PadDeadlines;

// What the pad routines call in the guest-site hooks: the one-time install (which starts input),
// the per-poll traces and captures, the test drivers and the game-stall watchdog. The start-up
// installs the hooks' functions; until then (and after input_SetPadHooks(nullptr)) every slot is
// an empty routine (drivers answer 0), and the watchdog is not armed.
struct InputPadHooks {
  void (*traceFrameCallbacksInstall)();
  void (*humanPhysicsTrace)(uint64_t nowMs);
  void (*cameraStateTrace)(uint64_t nowMs);
  void (*aircraftTargetsTrace)(uint64_t nowMs);
  void (*captureScheduledShots)(uint64_t nowMs);
  // Nonzero when the scripted gamepad file drove the state this poll.
  int32_t (*testGamepadFilePlay)(PadState* pad, uint64_t nowMs);
  void (*pdaRouteTestDrive)(PadState* pad, uint64_t nowMs);
  void (*aircraftRouteTestDrive)(PadState* pad, uint64_t nowMs);
  int32_t (*gateRouteTestDrive)(PadState* pad, uint64_t nowMs);
  int32_t (*alliedHqTestDrive)(PadState* pad, uint64_t nowMs);
  // The watchdog's thread procedure, given the threshold in ms; null: never armed.
  unsigned long(__stdcall* gameStallWatchdog)(void* thresholdMs);
};
// Installs the hooks' calls (copied; a null slot keeps the empty routine); null restores the
// empty ones. Main thread, before the game polls.
void input_SetPadHooks(const InputPadHooks* hooks);


uint32_t input_PadApiOpen(uint32_t port);
uint32_t input_PadApiGetCapabilities(uint32_t handle, uint32_t guestRecord);
uint32_t input_PadApiGetState(uint32_t handle, uint32_t guestRecord);
uint32_t input_PadApiSetState(uint32_t handle, uint32_t guestFeedback);
void input_PadApiInitDevices();
uint32_t input_PadApiGetDevices();
uint32_t input_PadApiGetDeviceChanges(uint32_t guestInsertions, uint32_t guestRemovals);
// The id of the thread that armed the game-stall watchdog (the game's main thread), 0 before.
uint32_t input_GameThreadId();

// ---------------------------------------------------------------------------------------------
// The game control context (refreshed once per pad poll)
// ---------------------------------------------------------------------------------------------

// Guest addresses of the values the pad-state routine hands over every poll.
inline constexpr uint32_t kGuestScreenId = 0x413F6C;
inline constexpr uint32_t kGuestScreenState = 0x413F68;
inline constexpr uint32_t kGuestControlState = 0x323ACC;
inline constexpr uint32_t kGuestControlSubMode = 0x323AD0;
inline constexpr uint32_t kGuestInputReady = 0x30EBA5;
inline constexpr uint32_t kGuestStartOnly = 0x413FBC;

// Screen ids and screen states the game writes.
inline constexpr uint32_t kScreenGameplay = 0x4249D707;
inline constexpr uint32_t kScreenFrontEnd[] = {0x11E1FC01, 0x59C00449, 0xAEF39CCF};
inline constexpr uint32_t kStateGameplayHud = 0xC2CBD863;
inline constexpr uint32_t kStateOverlay[] = {0x2D154491, 0x53ACCC57, 0x7084D38D,
                                             0x9F19476E, 0xA9A8BBBA, 0xB540BE88};
inline constexpr uint32_t kStateOverlayFreeCam = 0x7084D38D;  // keeps the free camera on
inline constexpr uint32_t kStateDialog[] = {0x65872ADE, 0xA11AED03, 0xA64B64FC, 0xF5A9EFA7};
inline constexpr uint32_t kStateSupport = 0xC739FD0F;
inline constexpr uint32_t kStateConfirm = 0xDDFB69D8;

// The binding rows.
enum BindingRow : int32_t {
  kRowHelicopter = 0,
  kRowCar = 1,
  kRowTank = 2,
  kRowOnFoot = 3,
  kRowSniperZoom = 4,
  kRowPda = 11,
  kRowMenus = 12,
  kBindingRowCount = 13,
};
inline constexpr int32_t kBindingActionCount = 26;

// The row a ControlContext selects: 4 and 9 -> 4, 5..8 -> 3, 10 -> 2, others their own.
int32_t input_BindingRow(int32_t context);
// 1 when the row that the context selects offers the action (0..25).
int input_RowOffersAction(int32_t context, int32_t action);
// The row's name on the controls page; null for the rows never shown (5..10) and outside 0..12.
const char* input_BindingRowName(int32_t row);

void input_UpdateGameContext(uint32_t screenId, uint32_t screenState, uint32_t controlState,
                             uint32_t inputReady);
void input_SetControlSubMode(uint32_t subMode);
void input_SetStartOnlyState(int flag);
void input_SetScopeActive(int flag);
int input_MatchesControlContext(uint32_t screenId, uint32_t screenState, uint32_t controlState,
                                uint32_t subMode);
int input_InMenuOverlay();
int input_InConfirmDialog();
int input_ConfirmDialogDeclineMode();
int input_AimHoldState();
int input_MenuDirectionsFromDpad();
int input_GameWindowActive();
int input_FreeCamKeysThroughTools(int checkFocus);

// The context's derived values, as the last poll left them.
int32_t input_ControlContext();  // control state - 1 for 1..12, else -1
int32_t input_CurrentRow();      // -1 when none
int32_t input_LastGameplayRow();
int input_GameplayInput();
int input_BindingsActive();
int input_ScopeActive();
int input_BackAsY();
// This poll's wheel notch: +1, -1 or 0 (every notch is one poll pressed, one released).
int32_t input_WheelNotch();
// Adds notches to the accumulator (window procedure; +up, -down).
void input_AddWheelNotches(int32_t notches);
// Forgets the accumulated and the pending notch (focus loss).
void input_ClearWheel();
// The main window the window-active predicate looks at.
void input_SetMainWindow(HWND window);

// ---------------------------------------------------------------------------------------------
// The main window's side
// ---------------------------------------------------------------------------------------------

// What the input filter did with a window message: when handled, the window procedure does not
// process it further.
struct InputFilterResult {
  bool handled;
  LRESULT result;
};
// Sees every message of the main window first (raw mouse input, wheel, cursor, focus loss, its
// timer and keys).
InputFilterResult input_WindowMessageFilter(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam);

// ---- The SDL game-controller back end (a PlayStation controller on port 0) ----

// The game-controller functions of SDL2, looked up by name in SDL2.dll, in this order. The first
// eleven are required; `gameControllerRumble` may be null.
struct SdlControllerApi {
  uint32_t (*wasInit)(uint32_t flags);
  int (*initSubSystem)(uint32_t flags);
  int (*numJoysticks)();
  int (*isGameController)(int joystickIndex);
  void* (*gameControllerOpen)(int joystickIndex);
  void (*gameControllerClose)(void* controller);
  int (*gameControllerGetType)(void* controller);
  int (*gameControllerGetAttached)(void* controller);
  void (*gameControllerUpdate)();
  uint8_t (*gameControllerGetButton)(void* controller, int button);
  int16_t (*gameControllerGetAxis)(void* controller, int axis);
  int (*gameControllerRumble)(void* controller, uint16_t low, uint16_t high, uint32_t durationMs);
};

// Loads SDL2.dll by its full path from the program's folder, else the system folder (never the
// working folder, PATH or a mod's folder), and opens the first PlayStation-type controller; leaves
// SDL off without a message when the library, a required function or the subsystem start is
// missing. A module of that name already loaded from anywhere else (by a plugin) is refused with
// one "[INPUT-SDL]" line. A later call tries again.
void input_SdlLoad();
// Keeps an attached port-0 controller, else closes it and opens the first PlayStation-type one.
void input_SdlOpenController();
// 0 with the controller's state in the Xbox layout, 1167 for ports other than 0, without SDL or
// without an attached controller (searched again at most once a second).
uint32_t input_SdlGetState(uint32_t port, PadState* out);
// 1 when SDL is loaded and the port's controller is open and attached.
int input_SdlPortAttached(uint32_t port);
// speeds[0] low-frequency, speeds[1] high-frequency motor, for one second: 0 when passed on (or
// when SDL has no rumble), 1167 without an attached controller or when SDL refuses.
uint32_t input_SdlRumble(uint32_t port, const uint16_t speeds[2]);

// ---- Control bindings and their file ----

// Pad inputs and actions share one numbering: producing action n means producing pad input n.
enum PadInput : uint32_t {
  kPadInputDpadUp, kPadInputDpadDown, kPadInputDpadLeft, kPadInputDpadRight,
  kPadInputStart, kPadInputBack, kPadInputLeftStickPress, kPadInputRightStickPress,
  kPadInputA, kPadInputB, kPadInputX, kPadInputY, kPadInputBlack, kPadInputWhite,
  kPadInputLeftTrigger, kPadInputRightTrigger,
  kPadInputLeftStickLeft, kPadInputLeftStickRight, kPadInputLeftStickDown, kPadInputLeftStickUp,
  kPadInputRightStickLeft, kPadInputRightStickRight, kPadInputRightStickDown, kPadInputRightStickUp,
};
inline constexpr int kBindingDevices = 2;  // 0 keyboard and mouse, 1 gamepad
inline constexpr uint16_t kBindingUnbound = 0xFFFF;
inline constexpr uint16_t kBindingFixed = 0xFFFE;  // MENUS actions 0..4: resolved through ON FOOT
inline constexpr uint16_t kBindingWheelUp = 256, kBindingWheelDown = 257;

// Keyboard values are virtual keys 1..255 (mouse buttons by their codes) or a wheel notch;
// gamepad values are PadInputs.
struct ControlBindingTable {
  uint16_t values[kBindingDevices][kBindingRowCount][kBindingActionCount];
};

// The [Controls] values.
struct ControlsSettings {
  int32_t mouseAim;
  int32_t mouseSensitivity;  // 1..20
  int32_t invertMouseY;
  int32_t aimAssist;
  int32_t allowSharedInputs;
};

// The process-wide binding table (all zero until the controls are loaded) and settings; the
// controls page edits them and saves through the writers below.
ControlBindingTable* input_Bindings();
ControlsSettings* input_ControlsSettings();
// 1 once input_ControlsLoad has run.
int input_ControlsLoaded();

// Loads the settings and bindings once (migrating older files), registers the mapper, raw mouse
// input and the 16 ms controls timer 22092; every call stores the window.
void input_ControlsLoad(HWND mainWindow);
// Forgets the loaded bindings and settings so that the next input_ControlsLoad reads the file
// again (the timer and raw input registrations stay).
void input_ControlsUnload();
// The window given to the last input_ControlsLoad.
HWND input_ControlsWindow();
inline constexpr UINT_PTR kControlsTimerId = 22092;

// The effective binding of an action in a context's row: 0xFFFF when the row does not offer it
// or any argument lies outside the table; MENUS' fixed entries resolve through ON FOOT.
uint16_t input_BindingLookup(int device, int context, uint32_t action);
// The controls page's name of an action in a row (0..4, 11); null where the row does not offer it,
// for MENUS and for the unnamed rows.
const char* input_BindingActionName(int row, uint32_t action);
// The two generations of defaults (the keyboard differs; 0xFFFF outside the table).
uint16_t input_DefaultBinding(int device, int row, uint32_t action);
uint16_t input_DefaultBindingV2(int device, int row, uint32_t action);
// Each writer writes "%d" into the ini and returns whether the key was written; a failure is
// reported on standard error and changes nothing else.
bool input_SaveBinding(int device, int row, uint32_t action);
bool input_SaveRowBindings();  // all 26 keys of the controls page's device and row
bool input_SaveControlValue(const char* section, const char* key, int value);
// The AimAssist setting (on before the controls are loaded).
int input_AimAssistEnabled();

// The row whose bindings a button prompt shows for an action (which it may replace), -1 for none.
// A device kind is an InputDeviceKind: 2 the keyboard table, 0 and 1 the gamepad table.
int input_PromptRowForAction(int deviceKind, int requestedRow, uint32_t* action);
int input_PromptActionAvailable(uint32_t action, int deviceKind);
uint16_t input_PromptBinding(uint32_t action, int deviceKind, int row);
// MENUS' action 15 binding of the kind's table (E or pad 15 before loading).
uint16_t input_SupportOptionBinding(int deviceKind);

// The keyboard layout's key at a scan code (0 when it has none); the version-1 defaults keep their
// physical places through it. Swapped by tests for layouts the host has no keymap of.
struct KeyboardLayout {
  UINT (*virtualKeyOfScanCode)(UINT scanCode);
};
void input_SetKeyboardLayout(const KeyboardLayout* layout);  // null: the system's layout

// ---- Scripted test input ----

// Called by the guest-site hooks at the game events the scripted presses wait for.
void input_TestArmAutoMoveAfterStandUp();
void input_TestArmAutoYAfterMovie();
void input_TestDisarmAutoY();
void input_TestStopAutoA();


// ---------------------------------------------------------------------------------------------
// Mouse motion, capture and the HUD key (main thread; the counts are atomics)
// ---------------------------------------------------------------------------------------------

// One WM_INPUT record as GetRawInputData returns it: a relative mouse record of exactly 48 bytes
// adds its motion while the mouse is captured; anything else is ignored. Returns 1 when taken.
int input_TakeRawInputRecord(const void* record, uint32_t size);
// The controls timer: captures the mouse for aiming while the game wants it, releases it when not.
void input_MouseCaptureTick();
// Ends the capture (clip, cursor and its place back) and discards both counts; returns the
// horizontal counts discarded.
int32_t input_ReleaseMouseCapture();
// The game's axis routine adds mouse aim to an axis value (frame time in seconds); the value comes
// back unchanged where the mouse does not aim.
float input_MouseAimAxis(uint32_t axisId, float value, float frameTime);
// The camera look routines add mouse motion to a look value (axis 0 horizontal, 1 vertical).
float input_MouseLookAxis(uint32_t axis, float value);
// 1 when mouse motion waits for the camera routines.
int input_MouseMotionPending();
// F10: cancels a rebind, or hides and shows the HUD on the gameplay screen.
void input_HudToggleKey();
// 1 when the HUD list routine skips the element (its guest address and the kind word at its +4).
int input_IsHudElementHidden(uint32_t element, uint32_t kind);

// ---- The free camera's input (developer tools) ----

// The mouse motion for the free camera, scaled by the sensitivity; 0 when it does not look.
void input_TakeMouseLookDelta(float* dx, float* dy);
// 1 for the keys the free camera takes while the tools window has the keyboard.
int input_IsFreeCamControlKey(int vk);
// Q up, E down: +1, 0 or -1.
float input_FreeCamVerticalAxis();

// ---------------------------------------------------------------------------------------------
// The keyboard-and-mouse mapper (main thread)
// ---------------------------------------------------------------------------------------------

// The mapper the controls register: 0 declines, 1 when the state was written.
int input_MapKeyboardMouse(PadState* state, int keyboardPass);
// 1 when a keyboard binding value (virtual key, 256 wheel up, 257 wheel down) is active now.
int input_IsBindingDown(uint32_t value);
// A pad level counts as pressed above this.
inline constexpr float kPadLevelPressed = 0.25f;
inline constexpr int kPadLevelCount = 24;
void input_PadStateToLevels(const PadState* state, float levels[kPadLevelCount]);
// Leaves packet as it is.
void input_LevelsToPadState(PadState* state, const float levels[kPadLevelCount]);
// The gamepad pass: each action's level is the pad level of its binding (0 above 23).
void input_MapPadLevels(const float padLevels[kPadLevelCount], const uint16_t rowBindings[26],
                        float levels[kPadLevelCount]);
// Whether a held-since-before input may drive the action in the row (1) or stays silent (0).
int input_LatchAllowsAction(int keyboardPass, int32_t row, int32_t action, uint32_t value);

// ---- The controls page and its rebind flow (main thread) ----

// The CONTROLS entry of the game's menus; the page's items are this id + 1 .. + 11.
inline constexpr uint32_t kControlsMenuEntryId = 0x564C0000;
// Menu input kinds as the menu extension passes them; an event of 1 is a press.
inline constexpr uint32_t kMenuKindLeft = 2, kMenuKindRight = 3, kMenuKindBack = 4,
                          kMenuKindConfirm = 5;

// Opens the settings list at page 0 with nothing pending, and releases the mouse.
void input_OpenControlsMenu();
// No rebind pending, no release wait, the page closed.
void input_CloseControlsMenu();
// 1 while the page is open (settings or rebind list).
int input_ControlsPageOpen();
// 7 on the settings list; the shown actions + 5 on the rebind list.
int input_ControlsMenuItemCount();
// The text of the CONTROLS entry or of a page item, valid until the next call; null for other ids.
// An item whose last save failed ends in " (NOT SAVED)" until a save of its key or row succeeds.
const char* input_ControlsMenuItemText(uint32_t id);
// Menu input on item `index`: 0 not handled (the game's menu handles it), 1 handled, 2 handled and
// the page asks to be left. All input is swallowed while a rebind or its release wait is pending.
int input_ControlsMenuInput(uint32_t index, uint32_t kind, uint32_t event);
// The actions the rebind list's current page shows (at most 4), and the one at a position of that
// page (26 when there is none).
int32_t input_RowActionCount();
int32_t input_RowActionAt(int32_t position);
// For a bound action item of the rebind list that is not being rebound: 1, with 1 in *isKeyboard
// for the keyboard (0 for the gamepad) and the effective binding in *value (null outputs are
// skipped); 0 for anything else.
int input_RebindItemBinding(uint32_t id, int* isKeyboard, uint16_t* value);
// Assigns a captured value (0xFFFF unbinds) to the action being rebound, swapping with the row's
// other actions unless shared inputs are allowed, saves the row and starts the release wait.
// Returns the device (0 keyboard, 1 gamepad).
int input_AssignBinding(uint16_t value);
// Arms the capture: inputs down now (keyboard) or above 0.25 (gamepad levels) are held back until
// released. F8 to F11, Alt, the Windows keys and the left and right Shift, Control and Alt codes
// are never captured.
void input_ArmRebindCapture(int device, const float padLevels[kPadLevelCount]);
// Back to the start: closed, keyboard and mouse, ON FOOT, nothing pending, no failed saves.
void input_ResetControlsPage();

// ---------------------------------------------------------------------------------------------
// Button prompts (main thread)
// ---------------------------------------------------------------------------------------------

// The built-in glyphs: 209 images of 64 x 64 pixels (0xAARRGGBB, rows from the top), each a
// sequence of runs of one colour that add up to exactly 4096 pixels.
struct PromptGlyphRun {
  uint16_t count;
  uint16_t zero;
  uint32_t colour;
};
struct PromptGlyphRecord {
  uint32_t firstRun;
  uint32_t runCount;
};
inline constexpr int kPromptGlyphCount = 209;
inline constexpr int kPromptPixels = 64 * 64;
inline constexpr uint32_t kPromptUnknownGlyph = 72;       // three question marks
inline constexpr uint32_t kPromptTransparentGlyph = 208;  // nothing drawn
inline constexpr uint32_t kPromptAssetCapacity = 1024;
// The game sees asset a as the texture id a - kPromptIdBias (32-bit wrap-around).
inline constexpr uint32_t kPromptIdBias = 0x26900000;
extern const PromptGlyphRecord kPromptGlyphIndex[kPromptGlyphCount];
extern const PromptGlyphRun kPromptGlyphRuns[];
extern const uint32_t kPromptGlyphRunCount;

// The guest prompt object that replaces a game's HUD region for the bound input (0: the game
// keeps its own) and writes its texture id to *outId.
uint32_t input_PromptRegionBinding(uint32_t region, uint32_t object, uint32_t* outId);
// The previous result when non-zero; else the prompt object of asset id + kPromptIdBias (0 when
// that asset has none or lies past the assets).
uint32_t input_PromptTextureSubstitute(uint32_t id, uint32_t previous);
// Fits the action 8 prompt's rectangle (four floats at a guest address) to its glyph's opaque box.
void input_FitActionPromptRect(uint32_t rect);
// The controls page's row whose binding its prompt shows (0: none).
void input_SetPromptOverride(uint32_t itemId);
uint32_t input_PromptOverride();
void input_SetPromptFlagA(uint32_t on);
void input_SetPromptFlagB(uint32_t on);
void input_SetPromptFlagC(uint32_t on);
// The device kind prompts follow: the test file's value in isolated test runs, else the last used.
int input_PromptDevice();
// A new buffer of 4096 pixels (free with input_FreePromptPixels), or null for a glyph past 208 or
// runs that do not add up to 4096 pixels.
uint32_t* input_DecodePromptGlyph(uint32_t glyph);
uint32_t* input_DecodePromptGlyphFrom(const PromptGlyphRecord* index, const PromptGlyphRun* runs,
                                      uint32_t runCount, uint32_t glyph);
void input_FreePromptPixels(uint32_t* pixels);
// The asset that shows a glyph at the HUD's stretch for the region (the glyph itself unstretched).
uint32_t input_PromptGlyphForRegion(uint32_t glyph, uint32_t region);
// The four-direction glyph or asset for actions a..a+3 (a = 0, 16 or 20).
uint32_t input_ComposeDirectionGlyph(uint32_t firstAction, int deviceKind);
// The glyph of a keyboard binding value (virtual key, 256 wheel up, 257 wheel down).
uint32_t input_KeyGlyph(uint32_t value);
// The glyph of a character a keyboard layout gives (glyph 72 when it has none).
uint32_t input_CharacterGlyph(uint32_t character);
// The glyph of a binding value for a device kind.
uint32_t input_BindingGlyph(uint32_t value, int deviceKind);
// The pixels of an asset (null before they are made).
const uint32_t* input_PromptAssetPixels(uint32_t asset);
// Back to the start: no assets, caches, flags or test state (their guest blocks stay).
void input_ResetPrompts();
// The 64 x 64 image squeezed to columns x rows, centred in a zeroed 64 x 64 image.
void input_SqueezePromptImage(const uint32_t* source, uint32_t columns, uint32_t rows,
                              uint32_t* out);

// The HUD's horizontal stretch, from the hooks above this folder (installed by the start-up; 1.0
// until then).
void input_SetHudAspectRatioSource(float (*source)());
// The GPU emulation's texture override table (1 when the pixels were registered), installed by
// the start-up; until then no prompt is replaced.
using PromptTextureOverride = int (*)(uint32_t guestAddress, uint32_t width, uint32_t height,
                                      const void* pixels);
void input_SetPromptTextureOverride(PromptTextureOverride route);
