// The keyboard-and-mouse mapper: the bindings of the game's current situation turned into Xbox pad
// inputs, in a gamepad pass over the merged pad state and a keyboard pass over keys, buttons and
// wheel notches. Inputs held across a change of situation stay latched until released, so a key
// that left a menu does not act in the game.
#include <cstring>

#include "runtime/devtools/devtools.h"
#include "runtime/input/input_internal.h"

// Rewrites a pad state in place through the binding tables, while input_Mapper carries latches,
// aim flags and the last used zoom notch from pass to pass. input_MapKeyboardMouse frees latches
// whose input is up, deals with the tools window and rebinding, then lets the confirm dialog, the
// menu overlay or the gameplay row fill an array of levels, which is packed back into the pad
// state. Latches are freed before levels are read, so an input found up no longer blocks anything
// in that pass. A result of 0 tells the caller that the mapper declined.
MapperState input_Mapper{};

namespace {

// Table indices, which run opposite to the keyboardPass flag: the keyboard pass has flag 1 but
// index 0.
constexpr int kKeyboard = 0, kGamepad = 1;
constexpr int32_t kActionAim = 7;
constexpr int32_t kActionConfirm = 8, kActionBack = 9, kActionDecline = 11, kActionSupport = 15;
// Zoom actions have bindings but no level of their own; SniperZoom writes them to the stick levels
// 18 and 19.
constexpr int32_t kActionZoomIn = 24, kActionZoomOut = 25;
constexpr int kLevelStart = 4, kLevelA = 8, kLevelY = 11, kLevelSupport = 15;
constexpr int kLevelStickDown = 18, kLevelStickUp = 19;
constexpr int32_t kMenuActions[] = {0, 1, 2, 3, 8, 11, 15, 9, 4, 10};
// The keys that drive the free camera rather than the game.
constexpr uint16_t kFreeCamKeys[] = {VK_SPACE, '1', '2', 'E', 'Q'};

// One pass's view of its device: the pad levels of the gamepad pass, or the keys of the keyboard
// pass, each read at most once a pass and only when asked (a key read costs about a microsecond,
// and a pass asks for few beyond the row's own and the latched ones).
constexpr int8_t kKeyUnread = -1;
// The cache also keeps a pass consistent: a key that changes halfway through gives the same answer
// to each action bound to it.
struct Pass {
  int device;
  int keyboard;
  float pad[kPadLevelCount];
  int8_t down[kLatchValues];
};

bool KeyDown(Pass& pass, uint32_t value) {
  if (value >= kLatchValues) return false;
  if (pass.down[value] == kKeyUnread) {
    pass.down[value] = static_cast<int8_t>(input_IsBindingDown(value));
  }
  return pass.down[value] != 0;
}

bool Pressed(float level) {
  return level > kPadLevelPressed;
}

// The level of an input value on the pass's device; a value outside the device reads as unbound.
float InputLevel(Pass& pass, uint32_t value) {
  // Keyboard inputs give 0 or 1, while pad inputs keep their analog level.
  if (pass.keyboard) return KeyDown(pass, value) ? 1.0f : 0.0f;
  return value < kPadLevelCount ? pass.pad[value] : 0.0f;
}

uint8_t* Latch(const Pass& pass, uint32_t value) {
  return value < kLatchValues ? &input_Mapper.latch[pass.device][value] : nullptr;
}
// Mark 1 is set by menus and dialogs, mark 2 by the PDA row. The latch holds until
// input_MapKeyboardMouse sees the input up.
void LatchIfPressed(const Pass& pass, uint32_t value, float level, uint8_t mark = 1) {
  uint8_t* latch = Latch(pass, value);
  if (latch != nullptr && Pressed(level)) *latch = mark;
}

void Empty(PadState* state) {
  *state = PadState{};
}

float Larger(float a, float b) {
  return a > b ? a : b;
}

// The actions whose latch of 1 still lets them through: movement and aim in the vehicle and foot
// rows, throttle and brake of the helicopter and the car, and the sticks of the PDA.
bool LatchExempt(int32_t row, int32_t action) {
  // Without these exemptions, a direction held while a menu closes would stop the player until it
  // was pressed again.
  if (row == kRowPda) return action >= 16 && action <= 23;
  if (row < 0 || row > kRowSniperZoom) return false;
  if (action >= 16 && action <= 23) return true;
  return (row == kRowHelicopter || row == kRowCar) && (action == 8 || action == 10);
}

// Latches whatever is held, bound or not, so nothing pressed during the dialog acts after it
// closes. The confirm and decline levels are read without asking the latches.
void ConfirmOnly(Pass& pass, float levels[kPadLevelCount]) {
  if (pass.keyboard) {
    for (uint32_t value = 1; value < kLatchValues; ++value) {
      if (KeyDown(pass, value)) input_Mapper.latch[kKeyboard][value] = 1;
    }
  } else {
    for (uint32_t value = 0; value < kPadLevelCount; ++value) {
      LatchIfPressed(pass, value, pass.pad[value]);
    }
  }
  const uint16_t* menus = input_Bindings()->values[pass.device][kRowMenus];
  levels[kLevelA] = InputLevel(pass, menus[kActionConfirm]);
  if (input_ConfirmDialogDeclineMode()) levels[kLevelY] = InputLevel(pass, menus[kActionDecline]);
}

bool SupportMenuUp() {
  const InputContextState& c = input_Context;
  return c.supportMenu != 0 && !input_ControlsPageOpen() && c.overlayScreen == 0 &&
         c.frontEnd == 0 && c.startOnly == 0;
}

void MenuOverlay(Pass& pass, float levels[kPadLevelCount]) {
  const bool support = SupportMenuUp();
  const uint16_t* menus = input_Bindings()->values[pass.device][kRowMenus];
  const uint16_t* onFoot = input_Bindings()->values[pass.device][kRowOnFoot];
  for (int32_t action : kMenuActions) {
    // Decline is not offered in this overlay, and the support action counts just while the support
    // menu is up.
    if (action == kActionDecline || (action == kActionSupport && !support)) continue;
    const uint16_t value = input_BindingLookup(pass.device, kRowMenus, action);
    levels[action] = InputLevel(pass, value);
    LatchIfPressed(pass, value, levels[action]);
    // Where the menu direction is fixed, the on-foot binding for the same direction works beside
    // it. Both inputs get latched, so neither moves the player once the menu closes.
    if (action <= 3 && menus[action] == kBindingFixed) {
      const float foot = InputLevel(pass, onFoot[action]);
      LatchIfPressed(pass, onFoot[action], foot);
      levels[action] = Larger(levels[action], foot);
    }
  }
  if (input_MenuDirectionsFromDpad()) {
    const int32_t row = input_Context.currentRow;
    for (int32_t action = 16; action <= 23; ++action) {
      const uint16_t value = input_BindingLookup(pass.device, row, action);
      levels[action] = InputLevel(pass, value);
      LatchIfPressed(pass, value, levels[action]);
    }
  }
  if (support) {
    // The support input acts as A here, and its own level is cleared so that one press does not
    // send two inputs.
    levels[kLevelA] = Larger(levels[kLevelA], levels[kLevelSupport]);
    levels[kLevelSupport] = 0.0f;
  }
  for (int pair = 0; pair < 4; pair += 2) {
    // Opposite directions held together cancel: up with down, left with right.
    if (levels[pair] > 0.5f && levels[pair + 1] > 0.5f) levels[pair] = levels[pair + 1] = 0.0f;
  }
  if (input_Context.backAsY != 0) {
    // Moves Back to the Y level and clears the old one. This comes before the start-only step,
    // which wipes both.
    levels[kLevelY] = levels[kActionBack];
    levels[kActionBack] = 0.0f;
  }
  if (input_Context.startOnly != 0) {
    // Start or A both become Start, and the rest is dropped. The start level is saved before the
    // memset; levels is a pointer here, so the size is spelled out.
    const float start = Larger(levels[kLevelStart], levels[kLevelA]);
    std::memset(levels, 0, sizeof(float) * kPadLevelCount);
    levels[kLevelStart] = start;
  }
}

// The keyboard level of a gameplay action, honouring its latch.
float KeyboardActionLevel(Pass& pass, int32_t row, int32_t action, uint16_t value) {
  if (value >= kLatchValues) return 0.0f;
  // An input still held from an earlier situation stays silent unless this row and action let it
  // through.
  if (input_Mapper.latch[kKeyboard][value] != 0 &&
      !input_LatchAllowsAction(1, row, action, value)) {
    return 0.0f;
  }
  // Scripted keys and the free camera go through input_IsBindingDown, which has its own source for
  // them. Values from 256 up must go that way too, since input_IsKeyDown answers 0 for them.
  const bool direct = input_ScriptedKeysActive() || input_FreeCamKeysThroughTools(1);
  if (direct || value >= 256 || !LatchExempt(row, action)) return InputLevel(pass, value);
  // Movement keeps going through the host layer's key latches (a held W after the tools window).
  return input_IsKeyDown(static_cast<int>(value)) ? 1.0f : 0.0f;
}

// Sends zoom as the left stick's vertical axis, so the row's own values for that axis are cleared
// first.
void SniperZoom(Pass& pass, const uint16_t* rowValues, float levels[kPadLevelCount]) {
  levels[kLevelStickDown] = levels[kLevelStickUp] = 0.0f;
  if (input_Context.controlContext == 4) levels[13] = 0.0f;
  struct Zoom {
    int32_t action;
    int level;
    float direction;
  };
  constexpr Zoom kZooms[] = {{kActionZoomIn, kLevelStickUp, 1.0f},
                             {kActionZoomOut, kLevelStickDown, -1.0f}};
  for (const Zoom& zoom : kZooms) {
    const uint16_t value = input_BindingLookup(pass.device, kRowSniperZoom, zoom.action);
    const float level = InputLevel(pass, value);
    const bool wheel = pass.keyboard && (value == kBindingWheelUp || value == kBindingWheelDown);
    if (wheel) {
      // The wheel zooms here and does nothing else of the row.
      for (int32_t action = 0; action < kPadLevelCount; ++action) {
        if (rowValues[action] == value) levels[action] = 0.0f;
      }
      const uint32_t notch = input_Context.deliveredNotches;
      // Several passes can see the same wheel notch. Remembering the delivered count makes one
      // notch set the zoom direction once.
      if (Pressed(level) && notch != input_Mapper.wheelZoomNotchUsed) {
        input_Mapper.wheelZoomNotchUsed = notch;
        input_Mapper.wheelZoomDirection = zoom.direction;
      }
    }
    levels[zoom.level] = level;
  }
}

// Lets the input bound to the menus' Back act as aim while it is held. It takes that input away
// from the row's other actions, so one press does not trigger two things.
void AimHold(Pass& pass, int32_t row, const uint16_t* rowValues,
             float levels[kPadLevelCount]) {
  const uint16_t value = input_BindingLookup(pass.device, kRowMenus, kActionBack);
  const float level = InputLevel(pass, value);
  int32_t& flag = input_Mapper.aimHold[pass.device];
  if (!Pressed(level)) {
    flag = 0;
    return;
  }
  // Just the start of the hold asks the latch. The code below latches the input itself, so without
  // the flag the next pass would refuse its own hold. An input carried over from a menu is refused
  // until released.
  if (flag == 0 && !input_LatchAllowsAction(pass.keyboard, row, kActionAim, value)) return;
  flag = 1;
  LatchIfPressed(pass, value, level);
  for (int32_t action = 0; action < kPadLevelCount; ++action) {
    if (action != kActionAim && rowValues[action] == value) levels[action] = 0.0f;
  }
  levels[kActionAim] = Larger(levels[kActionAim], level);
}

// Returns false when the mapper declines (no active binding row).
bool Gameplay(Pass& pass, PadState* state, float levels[kPadLevelCount]) {
  const int32_t current = input_Context.currentRow;
  if (input_Context.bindingsActive == 0 || current < 0) return false;
  const bool freeCam = devtools_FreeCamEnabled() != 0;
  // The free camera uses the on-foot bindings whatever the current row is.
  const int32_t row = freeCam ? kRowOnFoot : current;
  const uint16_t* rowValues = input_Bindings()->values[pass.device][row];
  if (pass.keyboard) {
    // input_LevelsToPadState does not write the packet, so the keyboard pass starts from an empty
    // state. The gamepad pass keeps the pads' packet.
    Empty(state);
    for (int32_t action = 0; action < kPadLevelCount; ++action) {
      levels[action] = KeyboardActionLevel(pass, row, action, rowValues[action]);
    }
    if (freeCam) {
      for (int32_t action = 0; action < kPadLevelCount; ++action) {
        for (uint16_t key : kFreeCamKeys) {
          if (rowValues[action] == key) levels[action] = 0.0f;
        }
      }
      // The loop above silenced Space wherever it was bound; here it comes back as A, replacing
      // whatever the row gave that level.
      levels[kLevelA] = InputLevel(pass, VK_SPACE);
    }
  } else {
    input_MapPadLevels(pass.pad, rowValues, levels);
    for (int32_t action = 0; action < kPadLevelCount; ++action) {
      const uint16_t value = rowValues[action];
      if (value < kPadLevelCount && input_Mapper.latch[kGamepad][value] != 0 &&
          !input_LatchAllowsAction(0, row, action, value)) {
        levels[action] = 0.0f;
      }
    }
  }
  for (int32_t action = 0; action < kPadLevelCount; ++action) {
    // Filtered before the zoom and aim steps, so levels those steps set are not removed by it.
    if (!input_RowOffersAction(row, action)) levels[action] = 0.0f;
  }
  const int32_t context = input_Context.controlContext;
  if ((context == 4 || context == 9) && !freeCam) SniperZoom(pass, rowValues, levels);
  if (input_AimHoldState()) AimHold(pass, row, rowValues, levels);
  if (current == kRowPda) {
    for (int32_t action = 0; action < kPadLevelCount; ++action) {
      // Mark 2 keeps the input working inside the PDA but holds it back in the next row until
      // released, apart from the exempt actions.
      LatchIfPressed(pass, rowValues[action], levels[action], 2);
    }
  }
  return true;
}

}  // namespace

// The order decides the source: wheel notches, then scripted keys, which skip the isolation test
// here, then the free camera's direct key read, and last the host layer with its suppression and
// latches.
int input_IsBindingDown(uint32_t value) {
  if (value == kBindingWheelUp) return input_Context.wheelNotch == 1 ? 1 : 0;
  if (value == kBindingWheelDown) return input_Context.wheelNotch == -1 ? 1 : 0;
  if (value == 0 || value > 255) return 0;
  if (input_ScriptedKeysActive()) return input_TestKeyHeld(value);
  if (input_FreeCamKeysThroughTools(1)) {
    // The high bit means down now; the low bit, a press since an earlier call, is masked out.
    return !input_IsolateInputEnabled() && (GetAsyncKeyState(static_cast<int>(value)) & 0x8000)
               ? 1
               : 0;
  }
  return input_IsGameKeyDown(static_cast<int>(value));
}

// Levels 0 to 7 are button bits, 8 to 15 analog values, and 16 to 23 stick halves with the
// negative side first. LX at -16384 gives about 0.5 in level 16 and 0 in level 17.
void input_PadStateToLevels(const PadState* state, float levels[kPadLevelCount]) {
  for (int i = 0; i < 8; ++i) levels[i] = (state->buttons >> i) & 1u ? 1.0f : 0.0f;
  for (int k = 0; k < 8; ++k) levels[8 + k] = static_cast<float>(state->analog[k]) / 255.0f;
  const int16_t sticks[4] = {state->thumbLX, state->thumbLY, state->thumbRX, state->thumbRY};
  for (int s = 0; s < 4; ++s) {
    float v = static_cast<float>(sticks[s]) / 32767.0f;
    // -32768 divided by 32767 falls just below -1.
    if (v < -1.0f) v = -1.0f;
    levels[16 + 2 * s] = v < 0.0f ? -v : 0.0f;
    levels[17 + 2 * s] = v > 0.0f ? v : 0.0f;
  }
}

// The way back from levels to a pad. Opposite stick halves subtract, so two full ones give 0.
// Values are clamped before the casts, which cut the fraction: a level of 0.5 becomes 127 in an
// analog slot.
void input_LevelsToPadState(PadState* state, const float levels[kPadLevelCount]) {
  uint16_t buttons = 0;
  for (int i = 0; i < 8; ++i) {
    if (Pressed(levels[i])) buttons = static_cast<uint16_t>(buttons | (1u << i));
  }
  state->buttons = buttons;
  for (int k = 0; k < 8; ++k) {
    float level = levels[8 + k];
    level = level < 0.0f ? 0.0f : level > 1.0f ? 1.0f : level;
    state->analog[k] = static_cast<uint8_t>(level * 255.0f);
  }
  int16_t* sticks[4] = {&state->thumbLX, &state->thumbLY, &state->thumbRX, &state->thumbRY};
  for (int s = 0; s < 4; ++s) {
    float v = levels[17 + 2 * s] - levels[16 + 2 * s];
    v = v < -1.0f ? -1.0f : v > 1.0f ? 1.0f : v;
    *sticks[s] = static_cast<int16_t>(v * 32767.0f);
  }
}

// Each binding names the pad input to read: a 9 stored for action 8 makes input 9 drive level 8.
// The two level arrays must be separate, or later actions would read levels already replaced.
void input_MapPadLevels(const float padLevels[kPadLevelCount], const uint16_t rowBindings[26],
                        float levels[kPadLevelCount]) {
  for (int action = 0; action < kPadLevelCount; ++action) {
    const uint16_t value = rowBindings[action];
    levels[action] = value < kPadLevelCount ? padLevels[value] : 0.0f;
  }
}

int input_LatchAllowsAction(int keyboardPass, int32_t row, int32_t action, uint32_t value) {
  if (value >= kLatchValues) return 0;
  const uint8_t latch = input_Mapper.latch[keyboardPass ? kKeyboard : kGamepad][value];
  if (latch == 0) return 1;
  // In the PDA, mark 2 is the row's own latch and passes; mark 1 came from elsewhere and blocks
  // all but the stick actions.
  if (row == kRowPda) return latch == 2 || (action >= 16 && action <= 23) ? 1 : 0;
  if (action == kActionZoomIn || action == kActionZoomOut) return 1;
  return LatchExempt(row, action) ? 1 : 0;
}

// Returns 1 when state holds the answer, even a neutral one, and 0 when it declines. The
// difference matters to the keyboard source, which falls back to its built-in key map on 0.
int input_MapKeyboardMouse(PadState* state, int keyboardPass) {
  if (state == nullptr || input_Context.controlsLoaded == 0) return 0;
  if (!input_AimHoldState()) input_Mapper.aimHold[kKeyboard] = input_Mapper.aimHold[kGamepad] = 0;
  const int keyboard = keyboardPass != 0 ? 1 : 0;
  // While the tools window is up the game gets a neutral pad, unless the free camera keys are let
  // through.
  if (devtools_WindowVisible() && !input_FreeCamKeysThroughTools(keyboard)) {
    input_DisarmRebindCapture();
    Empty(state);
    return 1;
  }
  Pass pass;
  pass.device = keyboard ? kKeyboard : kGamepad;
  pass.keyboard = keyboard;
  std::memset(pass.pad, 0, sizeof pass.pad);
  // memset fills bytes, which works for kKeyUnread because each entry is a single byte.
  std::memset(pass.down, kKeyUnread, sizeof pass.down);
  const RebindStatus rebind = input_RebindStatus();
  const bool rebinding = rebind.pending != 0 || rebind.releaseWait != 0;
  const bool available = input_GameWindowActive() || input_FreeCamKeysThroughTools(keyboard) ||
                         input_ScriptedKeysActive();
  if (available) {
    if (keyboard) {
      // Only a latched value needs a look to be released.
      for (uint32_t value = 0; value < kLatchValues; ++value) {
        uint8_t& latch = input_Mapper.latch[kKeyboard][value];
        if (latch != 0 && !KeyDown(pass, value)) latch = 0;
      }
      if (rebinding && KeyDown(pass, VK_F10)) {
        input_HudToggleKey();
        Empty(state);
        return 1;
      }
    } else {
      input_PadStateToLevels(state, pass.pad);
      for (uint32_t value = 0; value < kPadLevelCount; ++value) {
        // A latch ends once its level is no longer above the pressed threshold, so a half-released
        // trigger can keep it.
        if (!Pressed(pass.pad[value])) input_Mapper.latch[kGamepad][value] = 0;
      }
    }
  } else if (keyboard || rebinding) {
    Empty(state);
    return 1;
  } else {
    // Pads keep driving the game while its window is in the background.
    input_PadStateToLevels(state, pass.pad);
  }
  if (rebind.releaseWait != 0) {
    input_RebindReleaseWait(pass.device, pass.pad);
    Empty(state);
    return 1;
  }
  if (rebind.pending != 0) {
    // Just the device shown on the page may supply the new binding, but both passes stay neutral
    // so the captured press does not reach the game.
    if (rebind.shownDevice == pass.device) input_RebindCapture(pass.device, pass.pad);
    Empty(state);
    return 1;
  }
  float levels[kPadLevelCount] = {};
  // The dialog goes before the menu and the menu before gameplay, so the topmost one takes the
  // input. Levels begin at zero, and whatever the chosen branch does not set stays released.
  if (input_InConfirmDialog()) {
    ConfirmOnly(pass, levels);
  } else if (input_InMenuOverlay()) {
    MenuOverlay(pass, levels);
  } else if (!Gameplay(pass, state, levels)) {
    return 0;
  }
  input_LevelsToPadState(state, levels);
  return 1;
}
