// Input, options and menus: the host pad routines, devices, bindings and the options menu. This is
// the folder's contract with the others; it holds only what other folders reach so far.
#pragma once

#include <cstdint>

// The host pad state in the Xbox pad layout; the first 22 bytes are copied into guest memory after
// each poll.
struct PadState {
  uint32_t packetNumber;
  uint16_t buttons;   // 0x0001 up .. 0x0080 right thumb
  uint8_t analog[8];  // A, B, X, Y, black, white, left trigger, right trigger
  int16_t thumbLX, thumbLY, thumbRX, thumbRY;
};

// Input start-up: the test input state, the gamepad ports, the controller support and port 0 for
// the keyboard. Run once, through the hooks' frame-callback install.
void input_Init();

#include <windows.h>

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

// Loads SDL2.dll from the program's folder or the system folder only (never the working folder or
// PATH) and opens the first PlayStation-type controller; leaves SDL off without a message when the
// library, a required function or the subsystem start is missing. A later call tries again.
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
inline constexpr int kBindingRows = 13;
inline constexpr int kBindingActions = 26;  // 24 ZOOM IN and 25 ZOOM OUT exist in SNIPER ZOOM only
inline constexpr int kBindingRowHelicopter = 0, kBindingRowCar = 1, kBindingRowTank = 2,
                     kBindingRowOnFoot = 3, kBindingRowSniperZoom = 4, kBindingRowPda = 11,
                     kBindingRowMenus = 12;
inline constexpr uint16_t kBindingUnbound = 0xFFFF;
inline constexpr uint16_t kBindingFixed = 0xFFFE;  // MENUS actions 0..4: resolved through ON FOOT
inline constexpr uint16_t kBindingWheelUp = 256, kBindingWheelDown = 257;

// Keyboard values are virtual keys 1..255 (mouse buttons by their codes) or a wheel notch;
// gamepad values are PadInputs.
struct ControlBindingTable {
  uint16_t values[kBindingDevices][kBindingRows][kBindingActions];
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
// 1 when the context's row offers the action (24 and 25 only in SNIPER ZOOM).
int input_RowOffersAction(int context, uint32_t action);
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
