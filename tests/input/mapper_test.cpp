// The keyboard-and-mouse mapper through port 0's real poll: scenarios of a few polls each (the
// game's situation, keys held by SendInput on a window in front, the scripted pad) and the pad
// state the game receives; and the mapper's conversions and latch rule as tables.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/bench/testbench.h"
#include "tests/input/neighbour_doubles.h"

namespace {

// These index the first dimension of the binding table, which holds one set of rows per device.
constexpr int kKeyboard = 0, kGamepad = 1;
constexpr uint32_t kOverlayMenuSub = 5;
constexpr int kFireAction = 15;  // ON FOOT FIRE: the right trigger

// A keyboard layout in the shape of the defaults: Space confirms menus and jumps, W and S walk and
// move through menus, G confirms in the PDA and presses X on foot, the wheel zooms the scope and
// switches weapons.
void LoadTestBindings() {
  ControlBindingTable& table = *input_Bindings();
  // Everything starts unbound, so a key has an effect in a test only if it is bound below or by
  // the test itself.
  for (auto& device : table.values) {
    for (auto& row : device) {
      for (uint16_t& value : row) value = kBindingUnbound;
    }
  }
  uint16_t(&keys)[kBindingRowCount][kBindingActionCount] = table.values[kKeyboard];
  keys[kRowMenus][0] = 'W';
  keys[kRowMenus][1] = 'S';
  keys[kRowMenus][4] = VK_RETURN;
  keys[kRowMenus][8] = VK_SPACE;
  keys[kRowOnFoot][19] = 'W';
  keys[kRowOnFoot][18] = 'S';
  keys[kRowOnFoot][8] = VK_SPACE;
  keys[kRowOnFoot][10] = 'G';
  keys[kRowOnFoot][12] = 'E';
  keys[kRowOnFoot][13] = 'Q';
  keys[kRowOnFoot][0] = '1';
  keys[kRowOnFoot][1] = '2';
  keys[kRowPda][8] = 'G';
  keys[kRowSniperZoom][24] = kBindingWheelUp;
  keys[kRowSniperZoom][12] = kBindingWheelUp;  // SWITCH WEAPON on the same wheel
  for (int row : {int(kRowOnFoot), int(kRowMenus), int(kRowSniperZoom), int(kRowPda)}) {
    // The gamepad rows map action n to pad input n, so the pad passes straight through until a
    // scenario changes a binding. Actions from 24 up stay unbound.
    for (uint16_t action = 0; action < 24; ++action) table.values[kGamepad][row][action] = action;
  }
  // The mapper declines while this is 0, and the built-in key map would answer in its place.
  input_Context.controlsLoaded = 1;
  input_SetKeyboardMouseMapper(&input_MapKeyboardMouse);
}

// The default value is an idle pad, so the helpers below set only what a poll should produce.
struct Expect {
  uint16_t buttons = 0;
  uint8_t analog[8] = {};
  int16_t thumbLY = 0;
};
Expect Buttons(uint16_t buttons) {
  Expect e;
  e.buttons = buttons;
  return e;
}
Expect Analog(int slot, uint8_t value, int16_t thumbLY = 0) {
  Expect e;
  e.analog[slot] = value;
  e.thumbLY = thumbLY;
  return e;
}
Expect Walk(int16_t thumbLY) {
  Expect e;
  e.thumbLY = thumbLY;
  return e;
}

// One step of a scenario: the game's situation, the input held and the pad state it must give. The
// two last fields have defaults, so most rows can leave them out.
struct Poll {
  uint32_t screenState, controlState, subMode;
  std::set<WORD> keys;  // held during this poll
  WORD padButtons;      // the scripted XInput pad's buttons (0 with no trigger: no pad)
  BYTE padRightTrigger;
  Expect expect;
  int startOnly = 0;
  int32_t wheelNotches = 0;  // turned before this poll
};

// The setup is a plain function pointer, so only lambdas without captures fit. It is null where
// the test bindings are used as they are.
struct Scenario {
  const char* name;
  void (*setup)();
  std::vector<Poll> polls;
};

constexpr uint32_t kHud = kStateGameplayHud;

class InputMapperTest : public testing::Test {
 protected:
  void SetUp() override {
    kvtest::ResetInput();
    window_ = kvtest::MakeForegroundWindow(L"input mapper");
    ASSERT_NE(window_, nullptr);
    ASSERT_EQ(GetForegroundWindow(), window_);
    input_SetMainWindow(window_);
    LoadTestBindings();
  }
  void TearDown() override {
    // Keys are let go while the window still exists, so none stays down for the next test.
    Hold({});
    kvtest::ResetInput();
    DestroyWindow(window_);
    kvtest::PumpMessages();
  }
  void Hold(const std::set<WORD>& keys) { keys_.Hold(keys); }
  // Keys, pad, wheel and game context are all in place before the single poll at the end. The
  // poll's expected state is not compared here; callers pass the result to Check.
  PadState Run(const Poll& poll) {
    Hold(poll.keys);
    kvtest::ScriptedXInput& pad = kvtest::XInputScript();
    // Port 0 is reported as absent when the row asks for neither a button nor a trigger, which
    // leaves the keyboard alone.
    const bool padUsed = poll.padButtons != 0 || poll.padRightTrigger != 0;
    pad.result[0] = padUsed ? 0 : 1167;
    pad.state[0] = XINPUT_STATE{};
    // A new number for each poll makes the scripted pad look updated every time.
    pad.state[0].dwPacketNumber = ++packet_;
    pad.state[0].Gamepad.wButtons = poll.padButtons;
    pad.state[0].Gamepad.bRightTrigger = poll.padRightTrigger;
    if (poll.wheelNotches != 0) input_AddWheelNotches(poll.wheelNotches);
    input_UpdateGameContext(kScreenGameplay, poll.screenState, poll.controlState, 1);
    input_SetControlSubMode(poll.subMode);
    input_SetStartOnlyState(poll.startOnly);
    PadState state{};
    EXPECT_EQ(input_GetPadState(0, &state, 0), 0u);
    return state;
  }
  kvtest::ForegroundTurn turn_;
  HWND window_ = nullptr;
  kvtest::HeldKeys keys_;
  DWORD packet_ = 0;
};

void Check(const PadState& state, const Expect& expect, const std::string& where) {
  EXPECT_EQ(state.buttons, expect.buttons) << where;
  for (int slot = 0; slot < 8; ++slot) {
    EXPECT_EQ(state.analog[slot], expect.analog[slot]) << where << " analog " << slot;
  }
  EXPECT_EQ(state.thumbLY, expect.thumbLY) << where;
  // The expected record has no sideways value, since the left stick must stay centred on this axis
  // in every poll checked here.
  EXPECT_EQ(state.thumbLX, 0) << where;
}

TEST_F(InputMapperTest, Scenarios) {
  const WORD padA = 0x1000;
  // Control state 4 is on foot, or a menu when the overlay sub mode is set; 10 is the sniper scope
  // and 12 the PDA. The poll order matters, because a held key is latched when the situation
  // changes. Space confirms in the first poll, is silent in the second, is released in the third
  // and jumps in the fourth, while W is movement and passes throughout.
  const Scenario scenarios[] = {
      {"Space leaving a menu does not jump until released; W keeps walking",
       nullptr,
       {
           {kHud, 4, kOverlayMenuSub, {VK_SPACE, 'W'}, 0, 0, [] {
              Expect e = Buttons(kPadDpadUp);
              e.analog[kPadA] = 255;
              return e;
            }()},
           {kHud, 4, 0, {VK_SPACE, 'W'}, 0, 0, Walk(32767)},
           {kHud, 4, 0, {'W'}, 0, 0, Walk(32767)},
           {kHud, 4, 0, {VK_SPACE, 'W'}, 0, 0, Analog(kPadA, 255, 32767)},
       }},
      {"W and S together in a menu give no vertical move",
       nullptr,
       {
           {kHud, 4, kOverlayMenuSub, {'W', 'S'}, 0, 0, Expect{}},
           {kHud, 4, kOverlayMenuSub, {'S'}, 0, 0, Buttons(kPadDpadDown)},
       }},
      {"free camera: Space presses A, E, Q, 1 and 2 do nothing",
       [] { kvtest::Neighbours().freeCamEnabled = 1; },
       {
           {kHud, 4, 0, {VK_SPACE}, 0, 0, Analog(kPadA, 255)},
           {kHud, 4, 0, {'E'}, 0, 0, Expect{}},
           {kHud, 4, 0, {'Q'}, 0, 0, Expect{}},
           {kHud, 4, 0, {'1'}, 0, 0, Expect{}},
           {kHud, 4, 0, {'2'}, 0, 0, Expect{}},
           {kHud, 4, 0, {'W'}, 0, 0, Walk(32767)},
       }},
      {"shared inputs off: FIRE on A swapped with RELOAD on the right trigger",
       [] {
         // The table goes from action to pad input: 8 is A and 15 the right trigger. With the
         // swap, pressing A drives action 15 and gives a right trigger of 255, and a trigger at
         // 100 drives action 8 and gives A at 100.
         input_Bindings()->values[kGamepad][kRowOnFoot][kFireAction] = 8;
         input_Bindings()->values[kGamepad][kRowOnFoot][8] = kFireAction;
       },
       {
           {kHud, 4, 0, {}, padA, 0, Analog(kPadRightTrigger, 255)},
           {kHud, 4, 0, {}, 0, 100, Analog(kPadA, 100)},
       }},
      {"sniper context 9: the wheel on ZOOM IN zooms, the same wheel on SWITCH WEAPON is silent",
       nullptr,
       {
           {kHud, 10, 0, {}, 0, 0, Walk(32767), 0, 1},
           {kHud, 10, 0, {}, 0, 0, Expect{}},
       }},
      {"PDA CONFIRM held while leaving the PDA stays silent on foot until released",
       nullptr,
       {
           {kHud, 12, 0, {'G'}, 0, 0, Analog(kPadA, 255)},
           {kHud, 4, 0, {'G'}, 0, 0, Expect{}},
           {kHud, 4, 0, {}, 0, 0, Expect{}},
           {kHud, 4, 0, {'G'}, 0, 0, Analog(kPadX, 255)},
       }},
      {"confirm-only screen: only MENUS CONFIRM; start-only: only START",
       nullptr,
       {
           {kStateConfirm, 4, 0, {'W'}, 0, 0, Expect{}},
           {kStateConfirm, 4, 0, {VK_SPACE}, 0, 0, Analog(kPadA, 255)},
           {kHud, 4, 0, {VK_SPACE}, 0, 0, Buttons(kPadStart), 1},
           {kHud, 4, 0, {'W'}, 0, 0, Expect{}, 1},
       }},
  };
  for (const Scenario& scenario : scenarios) {
    // Each scenario starts afresh. The main window and the bindings are set again after the reset,
    // and setup comes last so that its changes to the bindings are not overwritten.
    kvtest::ResetInput();
    input_SetMainWindow(window_);
    LoadTestBindings();
    if (scenario.setup != nullptr) scenario.setup();
    // Lets go of whatever the last poll of the scenario before was holding.
    Hold({});
    int index = 0;
    for (const Poll& poll : scenario.polls) {
      const PadState state = Run(poll);
      Check(state, poll.expect, std::string(scenario.name) + " poll " + std::to_string(index++));
    }
  }
}

TEST_F(InputMapperTest, WheelZoomSetsTheZoomDirectionOncePerNotch) {
  input_AddWheelNotches(1);
  const PadState zoomed = Run({kHud, 10, 0, {}, 0, 0, Walk(32767)});
  Check(zoomed, Walk(32767), "zoom notch");
  EXPECT_EQ(input_Mapper.wheelZoomDirection, 1.0f);
  // Cleared by hand, so that a second write during the next poll would be seen.
  input_Mapper.wheelZoomDirection = 0.0f;
  Run({kHud, 10, 0, {}, 0, 0, Expect{}});  // the notch's release poll
  EXPECT_EQ(input_Mapper.wheelZoomDirection, 0.0f);
  // On foot the same wheel is SWITCH WEAPON's and not silenced.
  input_Bindings()->values[kKeyboard][kRowOnFoot][12] = kBindingWheelUp;
  // On foot the notch drives action 12. Inputs from 8 up are the analog slots, so this is slot 12
  // - 8 = 4, the black button.
  input_AddWheelNotches(1);
  Check(Run({kHud, 4, 0, {}, 0, 0, Expect{}}), Analog(kPadBlack, 255), "on foot wheel");
}

TEST_F(InputMapperTest, WindowBehindOthersKeepsThePadAndDropsTheKeyboard) {
  HWND other = kvtest::MakeForegroundWindow(L"input mapper other");
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(GetForegroundWindow(), other);
  // The other window belongs to this same process, so it is the main window being behind that
  // silences the keyboard. A could come from Space or from the pad; the stick staying at 0 despite
  // W shows that the keys were dropped.
  const PadState state = Run({kHud, 4, 0, {'W', VK_SPACE}, 0x1000, 0, Expect{}});
  Check(state, Analog(kPadA, 255), "in the background");
  DestroyWindow(other);
}

TEST_F(InputMapperTest, ToolsWindowEmptiesBothPassesAndDeclinesWithoutARow) {
  // W and the pad's A are both held, so an idle result shows that neither pass gets through.
  kvtest::Neighbours().windowVisible = 1;
  Check(Run({kHud, 4, 0, {'W'}, 0x1000, 0, Expect{}}), Expect{}, "tools window");
  kvtest::Neighbours().windowVisible = 0;
  // No binding row: the mapper declines and the built-in map answers (W walks, Z presses A).
  PadState state{};
  // This context has no binding row. A return of 0 is how the mapper declines, for the keyboard
  // pass (1) as well as the gamepad pass (0).
  input_UpdateGameContext(0, 0, 0, 1);
  EXPECT_EQ(input_MapKeyboardMouse(&state, 1), 0);
  EXPECT_EQ(input_MapKeyboardMouse(&state, 0), 0);
  // Not loaded: declines everywhere.
  input_Context.controlsLoaded = 0;
  // A situation that does have a binding row is put back, so the unloaded controls are the reason
  // for declining here.
  input_UpdateGameContext(kScreenGameplay, kHud, 4, 1);
  EXPECT_EQ(input_MapKeyboardMouse(&state, 1), 0);
  EXPECT_EQ(input_MapKeyboardMouse(nullptr, 1), 0);
}

TEST(InputMapperConversions, LevelsAndPadStateRoundTrip) {
  PadState state{};
  state.packet = 77;
  state.buttons = kPadDpadUp | kPadBack | kPadRightThumb;
  // Gives the slots different values from 0 to 252, so swapped slots would show.
  for (int slot = 0; slot < 8; ++slot) state.analog[slot] = static_cast<uint8_t>(slot * 36);
  state.thumbLX = -32768;
  state.thumbLY = 32767;
  state.thumbRX = -12345;
  state.thumbRY = 1;
  float levels[kPadLevelCount];
  // Levels 0 to 7 are the digital buttons and 8 to 15 the analog bytes. From 16 on, each stick
  // axis has a negative and a positive level, so a left stick pushed fully left gives 1 at 16 and
  // 0 at 17.
  input_PadStateToLevels(&state, levels);
  EXPECT_EQ(levels[0], 1.0f);
  EXPECT_EQ(levels[1], 0.0f);
  EXPECT_EQ(levels[5], 1.0f);
  EXPECT_EQ(levels[7], 1.0f);
  EXPECT_FLOAT_EQ(levels[8 + 7], 252.0f / 255.0f);
  EXPECT_EQ(levels[16], 1.0f);  // -32768 saturates at -1
  EXPECT_EQ(levels[17], 0.0f);
  EXPECT_EQ(levels[19], 1.0f);
  PadState back{};
  back.packet = 5;
  input_LevelsToPadState(&back, levels);
  EXPECT_EQ(back.packet, 5u);  // untouched
  EXPECT_EQ(back.buttons, state.buttons);
  EXPECT_EQ(std::memcmp(back.analog, state.analog, 8), 0);
  // The round trip is exact but for this end: -32768 saturates to -1 and comes back as -32767.
  EXPECT_EQ(back.thumbLX, -32767);
  EXPECT_EQ(back.thumbLY, 32767);
  EXPECT_EQ(back.thumbRX, -12345);
  EXPECT_EQ(back.thumbRY, 1);
  // A button level at 0.25 is not pressed; above it is.
  float edge[kPadLevelCount] = {};
  edge[2] = 0.25f;
  edge[3] = 0.26f;
  input_LevelsToPadState(&back, edge);
  EXPECT_EQ(back.buttons, kPadDpadRight);
  // Bindings above 23 give nothing in the gamepad pass.
  uint16_t row[26];
  // Reverses the mapping so that a direct copy would fail: action 0 reads level 23 and action 23
  // reads level 0. Action 4 then gets 24, the first value past the range.
  for (uint16_t i = 0; i < 26; ++i) row[i] = static_cast<uint16_t>(23 - (i % 24));
  row[4] = 24;
  row[5] = kBindingUnbound;
  float mapped[kPadLevelCount];
  input_MapPadLevels(levels, row, mapped);
  EXPECT_EQ(mapped[0], levels[23]);
  EXPECT_EQ(mapped[4], 0.0f);
  EXPECT_EQ(mapped[5], 0.0f);
  EXPECT_EQ(mapped[23], levels[0]);
}

TEST(InputMapperLatches, WhatAHeldInputMayStillDrive) {
  // There is no fixture here, so the test clears the input state itself.
  kvtest::ResetInput();
  struct Row {
    int keyboard;
    int32_t row, action;
    uint32_t value;
    uint8_t latch;
    int allowed;
  };
  const Row rows[] = {
      {1, 3, 8, 'A', 0, 1},             // free
      {1, 3, 8, 'A', 1, 0},             // a button stays silent
      {1, 3, 19, 'A', 1, 1},            // movement passes
      {1, 0, 8, 'A', 1, 1},             // helicopter throttle
      {1, 1, 10, 'A', 1, 1},            // car brake
      {1, 2, 8, 'A', 1, 0},             // not in the tank
      {1, 4, 24, 'A', 1, 1},            // zoom passes
      {1, 12, 19, 'A', 1, 0},           // rows above 4
      {1, 11, 8, 'A', 1, 0},            // PDA: a latch from elsewhere
      {1, 11, 8, 'A', 2, 1},            // PDA: its own latch
      {1, 11, 20, 'A', 1, 1},           // PDA sticks
      {1, 11, 16, 'A', 1, 1},           // from the first of them
      {1, 11, 15, 'A', 1, 0},           // not the action before
      {1, 11, 23, 'A', 1, 1},
      {1, 11, 24, 'A', 1, 0},
      {1, 3, 8, 258, 0, 0},             // outside the values
      {0, 3, 8, 8, 1, 0},               // the gamepad's own latches
      {0, 3, 8, 8, 0, 1},
  };
  for (const Row& row : rows) {
    // Clears the latches, so only the one this row sets can influence the answer.
    std::memset(&input_Mapper, 0, sizeof input_Mapper);
    // The latch array has one entry per possible value for each device, keyboard first. A value
    // such as 258 lies outside it and must not be written, but it is still passed to the check,
    // which has to refuse it.
    if (row.value < kLatchValues) input_Mapper.latch[row.keyboard ? 0 : 1][row.value] = row.latch;
    EXPECT_EQ(input_LatchAllowsAction(row.keyboard, row.row, row.action, row.value), row.allowed)
        << row.keyboard << " " << row.row << " " << row.action << " " << row.value;
  }
}

TEST(InputMapperKeys, BindingValuesAndTheWheel) {
  kvtest::ResetInput();
  // The notch is set directly, without a poll, and its sign decides which of the two wheel
  // bindings counts as down.
  input_Context.wheelNotch = 1;
  EXPECT_EQ(input_IsBindingDown(kBindingWheelUp), 1);
  EXPECT_EQ(input_IsBindingDown(kBindingWheelDown), 0);
  input_Context.wheelNotch = -1;
  EXPECT_EQ(input_IsBindingDown(kBindingWheelUp), 0);
  EXPECT_EQ(input_IsBindingDown(kBindingWheelDown), 1);
  EXPECT_EQ(input_IsBindingDown(0), 0);
  EXPECT_EQ(input_IsBindingDown(258), 0);
  EXPECT_EQ(input_IsBindingDown(kBindingUnbound), 0);
  // No fixture cleans up after this test, so a notch left here would still be set for the next
  // one.
  input_Context.wheelNotch = 0;
}

}  // namespace
