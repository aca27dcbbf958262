// The input folder's private state: the host layer's process-wide values, the game control
// context, and the controls page's side that the mapper and the window filter drive.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/input/input.h"

// ---- Host layer state (main thread; the values other threads touch are atomics) ----

struct InputLayerState {
  std::atomic<int32_t> portPresent[4];
  uint32_t lastPacket[4];  // the XInput pad's last packet per port
  // The keyboard source's own count: were it to count on from the pad's packet, an idle pad would
  // give the same packet every poll and the game would skip the keyboard's changes.
  uint32_t keyboardPacket;
  int32_t saturationLatch[4][2];  // left, right stick
  std::atomic<int32_t> lastInputDevice;
  std::atomic<int32_t> lastPadFamily;  // -1 until the first pad is seen
  std::atomic<int32_t> keyboardSuppressed;
  std::atomic<int32_t> keyLatch[4];  // F9, Escape, Enter, left mouse button
  InputKeyboardMouseMapper mapper;
  ActivityTracker xinputTracker;
  ActivityTracker sdlTracker;
  uint64_t startTimeMs;
  // Trace state.
  uint32_t forcedKeyboardTraced;
  uint32_t sdlActiveTraced;
  int16_t axesMinLX, axesMaxLX, axesMinLY, axesMaxLY;
  uint64_t lastAxesTraceMs;
};
extern InputLayerState input_Layer;

// The keys whose presses that closed the tools window the game must not see.
inline constexpr int kLatchedKeys[4] = {VK_F9, VK_ESCAPE, VK_RETURN, VK_LBUTTON};

// The XInput functions in use (the loaded or the injected table).
const InputXInputApi& input_XInput();
// Loads the system's XInput unless a table was injected.
void input_EnsureXInput();

// 1 when the foreground window belongs to this process (one look, reused for every key of a poll).
int input_ForegroundIsOurs();
// input_IsGameKeyDown with the foreground answer already taken.
int input_IsGameKeyDownWhenOurs(int vk, int foregroundOurs);

// A layer switch is on when the variable exists, is not empty and does not start with '0'.
int input_SwitchOn(const char* name);
// A layer switch that only needs to exist.
int input_SwitchSet(const char* name);
// A number in any base prefix (strtoul base 0); the fallback when absent or empty.
uint64_t input_SwitchNumber(const char* value, uint64_t fallback);
// A switch's whole number: decimal, or with any C prefix when anyBase; the fallback when the
// variable is absent, empty or has anything after the digits.
int64_t input_SwitchInteger(const char* name, int64_t fallback, bool anyBase = false);

// ---- Game control context ----

struct InputContextState {
  uint32_t screenId, screenState, controlState, subMode;
  int32_t controlContext;
  int32_t currentRow;
  int32_t lastGameplayRow;
  int32_t gameplayScreen, frontEnd, overlayScreen, dialog, dialogInput;
  int32_t gameplayInput, bindingsActive;
  int32_t supportMenu, overlayMenu, backAsY;
  int32_t startOnly, scopeActive;
  int32_t wheelNotch, notchDelivered;
  std::atomic<int32_t> wheelAccumulator;
  uint32_t deliveredNotches;
  HWND mainWindow;
  int32_t controlsLoaded;  // set once the bindings are loaded
};
extern InputContextState input_Context;

// ---- Mouse (mouse.cpp; the window filter and the game's routines meet here) ----

struct RawMouseState {
  std::atomic<int32_t> countX, countY;  // raw motion summed while captured
  std::atomic<int32_t> wheelRemainder;  // -119..119 wheel units not yet a notch
  int32_t captured;
  POINT savedCursor;  // where the cursor was when the capture began
  RECT lastClip;      // screen coordinates
  std::atomic<int32_t> hudHidden;
  // Scripted counts taken from the test input and not yet consumed, per axis.
  int32_t scriptedX, scriptedY;
};
extern RawMouseState input_Mouse;

// Adds a wheel delta (120 a notch) to the remainder and the whole notches to the accumulator.
void input_AddWheelDelta(int32_t delta);
// Focus loss: the capture, the pending capture of a rebind and every wheel value go.
void input_ForgetMouseOnFocusLoss();
// 1 while a scripted mouse file drives the mouse.
int input_ScriptedMouseActive();
// 1 while a scripted key file drives the keys.
int input_ScriptedKeysActive();

// ---- The mapper's held-input latches (mapper.cpp) ----

inline constexpr int kLatchValues = 258;  // keyboard 0..257, gamepad 0..23 used
struct MapperState {
  uint8_t latch[2][kLatchValues];  // [0] keyboard, [1] gamepad: 0 free, 1 held, 2 held since PDA
  int32_t aimHold[2];
  float wheelZoomDirection;        // +1 ZOOM IN, -1 ZOOM OUT, 0
  uint32_t wheelZoomNotchUsed;     // the delivered-notch count the direction last took
};
extern MapperState input_Mapper;

// ---- The controls page's rebind flow as the mapper and the window filter drive it
// (controls_page.cpp) ----

struct RebindStatus {
  int32_t pending;       // an action waits for its new input
  int32_t releaseWait;   // the input just assigned must be released first
  int32_t listShown;     // the rebind list of the page is shown
  int32_t shownDevice;   // 0 keyboard, 1 gamepad
  int32_t captureArmed;  // the held inputs are known; the next new one is captured
};
RebindStatus input_RebindStatus();
// Disarms the capture of a pending rebind (it re-arms on the next pass).
void input_DisarmRebindCapture();
// Cancels a pending rebind and the release wait.
void input_CancelRebind();
// F10 during a rebind: cancels it and waits for F10's release on the keyboard.
void input_CancelRebindAwaitF10();
// One pass of the capture for the device (arming first); pad levels for the gamepad.
void input_RebindCapture(int device, const float padLevels[kPadLevelCount]);
// One pass of the release wait for the device: it ends when the awaited input is up.
void input_RebindReleaseWait(int device, const float padLevels[kPadLevelCount]);
// The wheel on the rebind list: back a page for a positive delta, forward otherwise.
void input_ControlsPageWheel(int32_t delta);

// The device and row the controls page shows (input_SaveRowBindings writes them).
void input_ControlsPageSelection(int* device, int* row);

// ---- Mouse counts and the free camera's filter (mouse.cpp) ----

// Forgets the raw counts the window filter gathered.
void input_ClearRawMouseCounts();
// The end-of-poll filter of port 0: hands the state to the free camera and empties it while the
// tools window is visible (mouse.cpp).
void input_FreeCamFilterPadState(PadState* state);

// ---- Bindings ----

// The defaults of a keyboard generation (1 or 2; the gamepad has one); 0xFFFF outside the table.
uint16_t input_BindingDefaultOfVersion(int device, int row, uint32_t action, int keyboardVersion);
// Whether a row (not a context: rows 5..10 offer nothing) offers an action.
bool input_BindingRowOffers(int row, uint32_t action);
// Takes the isolation flag and the scripted file paths at the loading of the controls.
void input_TestTakeControlsSwitches();

// ---- One read of the controls' ini file (controls_ini.cpp) ----

// The sections of an ini file that a reader asked for, read once from the file's bytes the way
// the platform's profile reader reads them: UTF-16 (either order) or UTF-8 after their byte-order
// marks, the ANSI code page otherwise; CR, LF or both end a line; blanks (space, tab, VT, FF) around
// names and values do not count; ';' starts a comment line; "[name]" ends at the line's last ']';
// only the first section of a name counts; a NUL ends a name or value.
struct ControlsIniEntry {
  std::wstring name;
  std::wstring value;
  bool hasValue;  // the line had an '='
};
struct ControlsIniSection {
  std::wstring name;
  std::vector<ControlsIniEntry> entries;  // every line of the section, in file order
};
struct ControlsIniFile {
  std::vector<ControlsIniSection> sections;
};

// Reads BYTES, keeping the first section of each name in WANTED (names compare without case).
void input_ParseControlsIni(std::string_view bytes, const std::vector<std::wstring>& wanted,
                            ControlsIniFile* file);
// What GetPrivateProfileSectionW gives for SECTION: its "name=value" lines (a line without '='
// as its name), each ended by a NUL, a NUL after the last; a section longer than CAPACITY - 2
// characters is cut there, ends in two NULs and reports CAPACITY - 2. CAPACITY is at least 2; a
// section not read (missing, or not asked for) gives 0.
unsigned long input_ControlsIniSectionText(const ControlsIniFile& file, const wchar_t* section,
                                           wchar_t* out, unsigned long capacity);
// What GetPrivateProfileStringW gives for KEY in SECTION: the first line of that key's value,
// without one pair of enclosing quotes (" or '), cut to CAPACITY - 1 characters; FALLBACK (with no
// trailing blanks) when the section or key is missing or that first line has no '='. CAPACITY is
// at least 1. Returns the characters copied.
unsigned long input_ControlsIniString(const ControlsIniFile& file, const wchar_t* section,
                                      const wchar_t* key, const wchar_t* fallback, wchar_t* out,
                                      unsigned long capacity);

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
