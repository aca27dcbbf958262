// The controls page on a real window in front: the controls loaded from an ini in a temporary
// config root, the real mapper and window filter, keys pressed with SendInput, the scripted pad
// for the gamepad. The settings list, the rebind list's pages and texts, the rebind flow (capture,
// sharing rule, release wait, F10, Backspace, wheel), and saves read back from the file, failed
// saves included.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "runtime/devtools/devtools.h"
#include "runtime/input/input.h"
#include "runtime/input/input_internal.h"
#include "runtime/options/options.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/sites.h"
#include "tests/input/neighbour_doubles.h"

namespace {

// The device numbers are also the first index of the bindings table.
constexpr int kKeyboard = 0, kGamepad = 1;
constexpr uint32_t kPress = 1;
// These count the entries a press can go to, without the title. Text() counts the title as item 0,
// so entry 1, the sensitivity, has its text at item 2.
constexpr uint32_t kSettingsMouseAim = 0, kSettingsSensitivity = 1, kSettingsShared = 4,
                   kSettingsRebind = 5;
// Action numbers, as in the ini keys: kJump is saved as Action9. The two kMenus numbers belong to
// the MENUS row.
constexpr uint32_t kJump = 9, kFire = 15, kMenusUp = 0, kMenusConfirm = 8;

// The main window's order: the input filter first. Alt's release does not open the window menu.
LRESULT CALLBACK FilteredProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The low four bits of a system command are used by Windows itself, so they are masked before
  // the comparison. The window menu would run its own message loop and hold up the test.
  if (message == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_KEYMENU) return 0;
  const InputFilterResult filtered = input_WindowMessageFilter(window, message, wParam, lParam);
  if (filtered.handled) return filtered.result;
  return DefWindowProcW(window, message, wParam, lParam);
}

// A null text becomes a visible word, because a std::string must not be built from a null pointer.
std::string Text(uint32_t item) {
  const char* text = input_ControlsMenuItemText(kControlsMenuEntryId + item);
  return text == nullptr ? "<null>" : text;
}

// The temporary folder is new for each test, so a test starts without an ini of its own and may
// count on the default settings. The members are built before SetUp and destroyed after TearDown,
// so turn_ spans the window's whole life.
class InputControlsPage : public testing::Test {
 protected:
  void SetUp() override {
    kvtest::ResetInput();
    // The root is set before the load, and both unloads come first so that values from an earlier
    // test's folder do not stay in use.
    SetEnvironmentVariableW(L"KESTRION_CONFIG_ROOT", folder_.Path().c_str());
    options_Unload();
    input_ControlsUnload();
    window_ = kvtest::MakeForegroundWindow(L"controls page", &FilteredProcedure);
    ASSERT_NE(window_, nullptr);
    // SendInput delivers keys to the foreground window, so without this the key tests would type
    // into another program.
    ASSERT_EQ(GetForegroundWindow(), window_);
    input_ControlsLoad(window_);
    ASSERT_EQ(input_ControlsLoaded(), 1);
    input_OpenControlsMenu();
  }
  void TearDown() override {
    // Keys sent with SendInput stay down for the whole desktop until they are released, so this
    // comes first, while the window is still there.
    Hold({});
    input_CloseControlsMenu();
    KillTimer(window_, kControlsTimerId);
    DestroyWindow(window_);
    kvtest::PumpMessages();
    input_ControlsUnload();
    options_Unload();
    SetEnvironmentVariableW(L"KESTRION_CONFIG_ROOT", nullptr);
    kvtest::ResetInput();
  }

  void Hold(const std::set<WORD>& keys) { keys_.Hold(keys); }
  // One pad poll in the front end, with the scripted pad's right trigger (0: no pad).
  PadState Poll(BYTE rightTrigger = 0) {
    kvtest::ScriptedXInput& pad = kvtest::XInputScript();
    // 1167 is the Windows error for a device that is not connected; 0 is success.
    pad.result[0] = rightTrigger != 0 ? 0 : 1167;
    pad.state[0] = XINPUT_STATE{};
    // XInput callers may take an equal packet number as an unchanged state, so the number rises
    // with each poll.
    pad.state[0].dwPacketNumber = ++packet_;
    pad.state[0].Gamepad.bRightTrigger = rightTrigger;
    input_UpdateGameContext(kScreenFrontEnd[0], 0, 0, 1);
    input_SetControlSubMode(0);
    PadState state{};
    // This poll takes a held key into a waiting rebind and ends the release wait, so the tests
    // poll after changing the held keys. They look at its effects, not at the returned state.
    input_GetPadState(0, &state, 0);
    return state;
  }
  // The result is 1 for a handled press, 0 for one the page does not take, and 2 for confirming
  // BACK on the settings list.
  int Press(uint32_t index, uint32_t kind) { return input_ControlsMenuInput(index, kind, kPress); }

  // The rebind list of a device and a row, at the page that shows `action`; its item index.
  uint32_t ShowAction(int device, const char* rowName, uint32_t action) {
    // Entry 5 opens the list only from the settings list; with the rebind list already shown the
    // same number means another entry.
    if (input_RebindStatus().listShown == 0) {
      EXPECT_EQ(Press(kSettingsRebind, kMenuKindConfirm), 1);
    }
    // There are two devices, so one press on entry 0 is enough to reach the other.
    if (input_RebindStatus().shownDevice != device) Press(0, kMenuKindConfirm);
    // Right on entry 1 steps to the next row name. The bound stops the loop if the name never
    // appears, and the check below then reports it.
    for (int i = 0; i < 13 && Text(2) != std::string("CONTEXT: ") + rowName; ++i) {
      Press(1, kMenuKindRight);
    }
    EXPECT_EQ(Text(2), std::string("CONTEXT: ") + rowName);
    for (int page = 0; page < 8; ++page) {
      // Device and context take entries 0 and 1, so actions start at entry 2 and the page entry
      // follows the last of them: with four actions they are 2 to 5 and the page entry is 6. The
      // returned entry's text is at item + 1.
      for (int32_t at = 0; at < input_RowActionCount(); ++at) {
        if (input_RowActionAt(at) == static_cast<int32_t>(action)) return 2 + at;
      }
      Press(static_cast<uint32_t>(input_RowActionCount() + 2), kMenuKindRight);
    }
    ADD_FAILURE() << "action " << action << " not on the list";
    return 0;
  }
  // Gives a reference into the live table. Assigning through it changes the binding in memory
  // only; the file keeps its old value until the page saves.
  uint16_t& Binding(int device, int row, uint32_t action) {
    return input_Bindings()->values[device][row][action];
  }
  // Reads with the Windows profile reader instead of the controls' own parser, so a save is
  // checked independently. A missing key gives an empty string.
  std::string FileValue(const char* section, const char* key) {
    wchar_t text[64] = {};
    GetPrivateProfileStringW(kvtest::Wide(section).c_str(), kvtest::Wide(key).c_str(), L"", text,
                             64, folder_.Join(L"kestrion_velko.ini").c_str());
    return kvtest::Utf8(text);
  }
  // The entry toggles, so it is pressed only when the value differs. The settings list must be
  // shown. A failed ASSERT here leaves just this helper, not the test.
  void SetShared(int on) {
    if (input_ControlsSettings()->allowSharedInputs != on) {
      ASSERT_EQ(Press(kSettingsShared, kMenuKindConfirm), 1);
    }
  }

  kvtest::ForegroundTurn turn_;
  kvtest::TempFolder folder_;
  HWND window_ = nullptr;
  kvtest::HeldKeys keys_;
  DWORD packet_ = 0;
};

TEST_F(InputControlsPage, SettingsListChangesAndSavesEachValue) {
  ControlsSettings& s = *input_ControlsSettings();
  // 20 is the top of the range, so the first Right wraps to 1 and the Left after it wraps back to
  // 20. Confirm steps like Right: 20 to 1, then 1 to 2.
  s.mouseSensitivity = 20;
  struct Step {
    uint32_t index, kind;
    int result;
    uint32_t textItem;
    const char* text;
    const char* key;  // the [Controls] key saved, or null
    const char* saved;
  };
  // Read before the steps so that the expected texts hold for either default: with aim 1, the
  // first toggle shows OFF and saves 0.
  const int aim = s.mouseAim;
  // The order counts: a step starts from the value the one before it left. The switches pressed
  // once rely on the defaults, invert off, aim assist and shared inputs on.
  const Step steps[] = {
      {kSettingsSensitivity, kMenuKindRight, 1, 2, "MOUSE SENSITIVITY: 1", "MouseSensitivity", "1"},
      {kSettingsSensitivity, kMenuKindLeft, 1, 2, "MOUSE SENSITIVITY: 20", "MouseSensitivity",
       "20"},
      {kSettingsSensitivity, kMenuKindConfirm, 1, 2, "MOUSE SENSITIVITY: 1", "MouseSensitivity",
       "1"},
      {kSettingsSensitivity, kMenuKindConfirm, 1, 2, "MOUSE SENSITIVITY: 2", "MouseSensitivity",
       "2"},
      {kSettingsMouseAim, kMenuKindLeft, 1, 1, aim ? "MOUSE AIM: OFF" : "MOUSE AIM: ON",
       "MouseAim", aim ? "0" : "1"},
      {kSettingsMouseAim, kMenuKindRight, 1, 1, aim ? "MOUSE AIM: ON" : "MOUSE AIM: OFF",
       "MouseAim", aim ? "1" : "0"},
      {2, kMenuKindConfirm, 1, 3, "INVERT MOUSE Y: ON", "InvertMouseY", "1"},
      {3, kMenuKindLeft, 1, 4, "AIM ASSIST: OFF", "AimAssist", "0"},
      {kSettingsShared, kMenuKindRight, 1, 5, "ALLOW SHARED INPUTS: OFF", "AllowSharedInputs",
       "0"},
      {kSettingsShared, kMenuKindBack, 0, 5, "ALLOW SHARED INPUTS: OFF", nullptr, nullptr},
      {kSettingsRebind, kMenuKindLeft, 1, 6, "REBIND CONTROLS", nullptr, nullptr},
      {6, kMenuKindLeft, 1, 7, "BACK", nullptr, nullptr},
      {6, kMenuKindConfirm, 2, 11, "BACK", nullptr, nullptr},
      {6, 7, 0, 7, "BACK", nullptr, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    EXPECT_EQ(Press(step.index, step.kind), step.result);
    EXPECT_EQ(Text(step.textItem), step.text);
    // The file is read straight after the press, so a change must be saved at once and not when
    // the page closes.
    if (step.key != nullptr) {
      EXPECT_EQ(FileValue("Controls", step.key), step.saved);
    }
  }
  // A release is handled for the menu's kinds and not for the others.
  EXPECT_EQ(input_ControlsMenuInput(0, kMenuKindRight, 0), 1);
  EXPECT_EQ(input_ControlsMenuInput(0, 1, 0), 0);
  EXPECT_EQ(input_ControlsMenuItemCount(), 7);
  EXPECT_EQ(Text(0), "CONTROLS");
  EXPECT_EQ(Text(12), "<null>");
}

TEST_F(InputControlsPage, CarShowsItsEighteenActionsOnFivePages) {
  ShowAction(kKeyboard, "CAR", 16);
  // Four actions to a page: 4 + 4 + 4 + 4 + 2 = 18.
  const int expected[] = {4, 4, 4, 4, 2};
  for (int page = 0; page < 5; ++page) {
    SCOPED_TRACE(page);
    ASSERT_EQ(input_RowActionCount(), expected[page]);
    // The five further entries are device, context, page, reset and back.
    EXPECT_EQ(input_ControlsMenuItemCount(), expected[page] + 5);
    // One past the page's last action the answer is 26, which is no action of the row, even when
    // more pages follow.
    EXPECT_EQ(input_RowActionAt(expected[page]), 26);
    const uint32_t pageItem = static_cast<uint32_t>(expected[page] + 3);
    EXPECT_EQ(Text(pageItem), "PAGE: " + std::to_string(page + 1) + " / 5 (LEFT / RIGHT)");
    EXPECT_EQ(Text(pageItem + 1), "RESET THESE BINDS");
    EXPECT_EQ(Text(pageItem + 2), "BACK");
    // pageItem counts the title, so the entry to press is one lower. The last page is not left,
    // because the checks below need it.
    if (page < 4) Press(pageItem - 1, kMenuKindRight);
  }
  EXPECT_EQ(input_RowActionAt(0), 4);  // PAUSE and OPEN PDA close the list
  EXPECT_EQ(input_RowActionAt(1), 5);
  EXPECT_EQ(Text(3), "PAUSE");
  // Right on the last page wraps to the first; the wheel goes back a page for a notch up.
  Press(4, kMenuKindRight);
  // The page text moves with the number of actions shown: item 7 above, with four actions, and
  // item 5 on the last page, with two.
  EXPECT_EQ(Text(7), "PAGE: 1 / 5 (LEFT / RIGHT)");
  // The notch is in the high word of wParam. The filter is called directly, so the page has turned
  // when the call returns.
  input_WindowMessageFilter(window_, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), 0);
  EXPECT_EQ(Text(5), "PAGE: 5 / 5 (LEFT / RIGHT)");
  EXPECT_EQ(Text(1), "DEVICE: KEYBOARD / MOUSE");
  EXPECT_EQ(Press(0, kMenuKindLeft), 1);
  EXPECT_EQ(Text(1), "DEVICE: GAMEPAD");
}

TEST_F(InputControlsPage, RebindWithSharedInputsOffSwapsAndOnShares) {
  for (int shared : {0, 1}) {
    SCOPED_TRACE(shared);
    // The first round ends on the rebind list. Opening the menu again brings back the settings
    // list, which SetShared needs.
    input_OpenControlsMenu();
    SetShared(shared);
    const uint16_t jumpKey = 'H';
    Binding(kKeyboard, kRowOnFoot, kJump) = jumpKey;
    Binding(kKeyboard, kRowOnFoot, kFire) = 'K';
    const uint32_t item = ShowAction(kKeyboard, "ON FOOT", kJump);
    EXPECT_EQ(Text(item + 1), "JUMP");
    EXPECT_EQ(Press(item, kMenuKindConfirm), 1);
    EXPECT_EQ(Text(item + 1), "JUMP: PRESS INPUT (F10 CANCEL)");
    // While the entry waits for an input it shows a prompt text, so it reports no binding to draw.
    EXPECT_EQ(input_RebindItemBinding(kControlsMenuEntryId + item + 1, nullptr, nullptr), 0);
    Hold({'K'});
    Poll();
    EXPECT_EQ(input_RebindStatus().pending, 0);
    EXPECT_EQ(Binding(kKeyboard, kRowOnFoot, kJump), 'K');
    // JUMP had H and FIRE had K. With sharing off they trade, so FIRE gets H; with sharing on FIRE
    // keeps K and both have it.
    EXPECT_EQ(Binding(kKeyboard, kRowOnFoot, kFire), shared ? 'K' : jumpKey);
    // Section numbers are the row number + 1, so ON FOOT, row 3, is Keyboard.4. to_string turns
    // the character into its number, here 75.
    EXPECT_EQ(FileValue("Keyboard.4", "Action9"), std::to_string('K'));
    // In the second round FIRE was set to K only in memory while the file still had 72 from the
    // first. Reading 75 now shows that the save writes the row's other actions too.
    EXPECT_EQ(FileValue("Keyboard.4", "Action15"), std::to_string(shared ? 'K' : jumpKey));
    // The key just bound does not act on the page until it is released.
    EXPECT_EQ(Press(0, kMenuKindConfirm), 1);
    EXPECT_EQ(Text(1), "DEVICE: KEYBOARD / MOUSE");
    Hold({});
    Poll();
    EXPECT_EQ(input_RebindStatus().releaseWait, 0);
    // -1 is neither answer, so the 1 below must have been written by the call.
    int isKeyboard = -1;
    uint16_t value = 0;
    EXPECT_EQ(input_RebindItemBinding(kControlsMenuEntryId + item + 1, &isKeyboard, &value), 1);
    EXPECT_EQ(isKeyboard, 1);
    EXPECT_EQ(value, 'K');
  }
}

TEST_F(InputControlsPage, MenusConfirmOnTheUpKeyMovesItsOldKeyIntoUp) {
  SetShared(0);
  // UP holds the marker for a fixed key, not W itself; the lookup turns the marker into W. The
  // rebind must therefore compare resolved keys, or it would miss that W is taken.
  ASSERT_EQ(Binding(kKeyboard, kRowMenus, kMenusUp), kBindingFixed);
  ASSERT_EQ(input_BindingLookup(kKeyboard, kRowMenus, kMenusUp), 'W');
  const uint16_t confirmKey = Binding(kKeyboard, kRowMenus, kMenusConfirm);
  ASSERT_NE(confirmKey, 'W');
  const uint32_t item = ShowAction(kKeyboard, "MENUS", kMenusConfirm);
  EXPECT_EQ(Text(item + 1), "CONFIRM");
  Press(item, kMenuKindConfirm);
  Hold({'W'});
  Poll();
  EXPECT_EQ(Binding(kKeyboard, kRowMenus, kMenusConfirm), 'W');
  // The trade replaces UP's marker with a real key, which is then saved like a normal binding.
  EXPECT_EQ(Binding(kKeyboard, kRowMenus, kMenusUp), confirmKey);
  EXPECT_EQ(FileValue("Keyboard.13", "Action0"), std::to_string(confirmKey));
  EXPECT_EQ(FileValue("Keyboard.13", "Action8"), std::to_string('W'));
  // ON FOOT keeps W.
  EXPECT_EQ(Binding(kKeyboard, kRowOnFoot, 19), 'W');
}

TEST_F(InputControlsPage, BackspaceUnbindsAndThePageWaitsForItsRelease) {
  const uint32_t item = ShowAction(kKeyboard, "ON FOOT", kJump);
  Press(item, kMenuKindConfirm);
  Hold({VK_BACK});
  Poll();
  EXPECT_EQ(Binding(kKeyboard, kRowOnFoot, kJump), kBindingUnbound);
  EXPECT_EQ(Text(item + 1), "JUMP: UNBOUND");
  EXPECT_EQ(FileValue("Keyboard.4", "Action9"), "65535");
  EXPECT_EQ(input_RebindStatus().releaseWait, 1);
  // While Backspace is down the presses are answered as handled but do nothing, so the device
  // stays the keyboard however many polls pass.
  for (int i = 0; i < 3; ++i) {
    Poll();
    EXPECT_EQ(Press(0, kMenuKindConfirm), 1);
    EXPECT_EQ(Text(1), "DEVICE: KEYBOARD / MOUSE");
  }
  Hold({});
  Poll();
  EXPECT_EQ(input_RebindStatus().releaseWait, 0);
  // An unbound action shows no prompt; the gamepad's JUMP is still bound.
  EXPECT_EQ(input_RebindItemBinding(kControlsMenuEntryId + item + 1, nullptr, nullptr), 0);
  // The same press now acts, since the release ended the wait.
  EXPECT_EQ(Press(0, kMenuKindConfirm), 1);
  EXPECT_EQ(Text(1), "DEVICE: GAMEPAD");
  EXPECT_EQ(input_RebindItemBinding(kControlsMenuEntryId + item + 1, nullptr, nullptr), 1);
}

// The translated menu paint asks, at the label it paints, whether the row shows a binding: the
// answer lands in the paint's locals, which a row without one leaves as they were.
TEST_F(InputControlsPage, MenuPaintSiteGivesTheGuestTheRowsBinding) {
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  const FixtureSite* site = FixtureSiteAt(kFixtureInputSites, kFixtureInputSiteCount,
                                          0xE67E0 + 0x10, "input_RebindItemBinding");
  ASSERT_NE(site, nullptr);
  const uint32_t jumpItem = ShowAction(kKeyboard, "ON FOOT", kJump);
  // Looks for a second action on the same page, so that a bound and an unbound row can be asked
  // for without turning pages.
  int32_t other = -1;
  for (int32_t at = 0; at < input_RowActionCount() && other < 0; ++at) {
    if (input_RowActionAt(at) != static_cast<int32_t>(kJump)) other = at;
  }
  ASSERT_GE(other, 0);
  Binding(kKeyboard, kRowOnFoot, kJump) = 'H';
  Binding(kKeyboard, kRowOnFoot, static_cast<uint32_t>(input_RowActionAt(other))) = kBindingUnbound;
  const uint32_t jumpId = kControlsMenuEntryId + jumpItem + 1;
  // A pattern that is not a likely answer. The binding is written as 16 bits, so the upper half
  // stays: H gives 0xA5A50048.
  constexpr uint32_t kUntouched = 0xA5A5A5A5;
  struct Case {
    const char* name;
    bool gamepad;  // the gamepad's list shown
    uint32_t id;
    uint32_t eax, device, value;  // the words the guest finds at ESP + 0x24 and ESP + 0x28
  };
  const uint16_t padJump = input_BindingLookup(kGamepad, kRowOnFoot, kJump);
  const Case cases[] = {
      {"bound keyboard row", false, jumpId, 1, 1, 0xA5A50000u | 'H'},
      {"unbound row", false, kControlsMenuEntryId + 3 + static_cast<uint32_t>(other), 0,
       kUntouched, kUntouched},
      {"the device item", false, kControlsMenuEntryId + 1, 0, kUntouched, kUntouched},
      {"an options item", false, 0x564B0001, 0, kUntouched, kUntouched},
      {"no item", false, 0, 0, kUntouched, kUntouched},
      {"bound gamepad row", true, jumpId, 1, 0, 0xA5A50000u | padJump},
  };
  ASSERT_NE(padJump, kBindingUnbound);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is switched to the gamepad and not back, so the gamepad case has to be the last in
    // the table.
    if (c.gamepad && input_RebindStatus().shownDevice != kGamepad) {
      ASSERT_EQ(Press(0, kMenuKindConfirm), 1);
    }
    // The item id is the site's input on the guest stack. The two words after it are filled again
    // for each case, so an earlier answer cannot pass for a new one.
    guest_WriteU32(guest_Context.esp + 0x18, c.id);
    guest_WriteU32(guest_Context.esp + 0x24, kUntouched);
    guest_WriteU32(guest_Context.esp + 0x28, kUntouched);
    guest_Context.eax = 0xEEEEEEEE;
    site->run();
    EXPECT_EQ(guest_Context.eax, c.eax);
    EXPECT_EQ(guest_ReadU32(guest_Context.esp + 0x24), c.device);
    EXPECT_EQ(guest_ReadU32(guest_Context.esp + 0x28), c.value);
  }
}

TEST_F(InputControlsPage, KeysThatAreNeverCapturedAndF10Cancel) {
  const uint16_t jumpKey = Binding(kKeyboard, kRowOnFoot, kJump);
  const uint32_t item = ShowAction(kKeyboard, "ON FOOT", kJump);
  Press(item, kMenuKindConfirm);
  // F9 opens the tools window where the developer menu is on, which also ends the rebind.
  for (WORD key : {WORD(VK_F8), WORD(VK_F9), WORD(VK_F11), WORD(VK_MENU), WORD(VK_LWIN),
                   WORD(VK_RWIN)}) {
    SCOPED_TRACE(key);
    if (key == VK_F9 && devtools_MenuEnabled()) continue;
    // The rebind started above stays the same one for the whole loop: pressing and releasing these
    // keys neither binds nor ends it.
    Hold({key});
    Poll();
    Hold({});
    Poll();
    EXPECT_EQ(input_RebindStatus().pending, 1);
  }
  Hold({VK_F10});
  Poll();
  EXPECT_EQ(input_RebindStatus().pending, 0);
  EXPECT_EQ(input_RebindStatus().releaseWait, 1);
  // Cancelling leaves the old key in place, but F10 itself still has to be released before the
  // page takes presses.
  EXPECT_EQ(Binding(kKeyboard, kRowOnFoot, kJump), jumpKey);
  EXPECT_EQ(Text(item + 1), "JUMP");
  EXPECT_EQ(Press(0, kMenuKindConfirm), 1);
  EXPECT_EQ(Text(1), "DEVICE: KEYBOARD / MOUSE");
  Hold({});
  Poll();
  EXPECT_EQ(input_RebindStatus().releaseWait, 0);
  // A key held when the rebind starts is captured only after it was released.
  Hold({'J'});
  Press(item, kMenuKindConfirm);
  Poll();
  EXPECT_EQ(input_RebindStatus().pending, 1);
  // This poll sees J up, which makes the next press of J count.
  Hold({});
  Poll();
  Hold({'J'});
  Poll();
  EXPECT_EQ(Binding(kKeyboard, kRowOnFoot, kJump), 'J');
}

TEST_F(InputControlsPage, WheelNotchesBindTheWheel) {
  const uint32_t item = ShowAction(kKeyboard, "ON FOOT", kJump);
  for (auto [delta, value] : {std::pair{120, kBindingWheelUp}, std::pair{-120, kBindingWheelDown}}) {
    SCOPED_TRACE(delta);
    Press(item, kMenuKindConfirm);
    // SendMessageW runs the window procedure before it returns, so the binding is there without a
    // poll. The cast keeps -120 as the 16-bit word 0xFF88.
    SendMessageW(window_, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(delta)), 0);
    EXPECT_EQ(Binding(kKeyboard, kRowOnFoot, kJump), value);
    EXPECT_EQ(FileValue("Keyboard.4", "Action9"), std::to_string(value));
    Poll();
    // A notch has no key to release, so one poll is enough to leave no wait.
    EXPECT_EQ(input_RebindStatus().releaseWait, 0);
  }
}

TEST_F(InputControlsPage, TriggerRestingWhenTheRebindStartsIsCapturedOnlyAfterItsRelease) {
  const uint32_t item = ShowAction(kGamepad, "ON FOOT", kJump);
  Press(item, kMenuKindConfirm);
  struct Step {
    BYTE trigger;
    bool captured;
  };
  // 0.3 when the gamepad pass arms; above 0.65 while still held; released below 0.25; pressed.
  const Step steps[] = {{77, false}, {77, false}, {200, false}, {40, false}, {150, false},
                        {180, true}};
  // The trigger is a byte out of 255: 77 is 0.30, 200 is 0.78, 40 is 0.16, 150 is 0.59 and 180 is
  // 0.71. So 200 fails for want of a release and 150 because it is under 0.65.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.trigger);
    Poll(step.trigger);
    EXPECT_EQ(input_RebindStatus().pending, step.captured ? 0 : 1);
  }
  EXPECT_EQ(Binding(kGamepad, kRowOnFoot, kJump), kPadInputRightTrigger);
  EXPECT_EQ(FileValue("Gamepad.4", "Action9"), std::to_string(kPadInputRightTrigger));
  Poll(180);
  EXPECT_EQ(input_RebindStatus().releaseWait, 1);
  // 60 is 0.24, just under the 0.25 that counts as released; 180 above was still held.
  Poll(60);
  EXPECT_EQ(input_RebindStatus().releaseWait, 0);
}

TEST_F(InputControlsPage, ResetPutsTheRowBackToItsDefaults) {
  ShowAction(kKeyboard, "ON FOOT", kJump);
  Binding(kKeyboard, kRowOnFoot, kJump) = 'J';
  // Device, context and page come before it besides the actions, so with four actions reset is
  // entry 7 and back is entry 8.
  const uint32_t reset = static_cast<uint32_t>(input_RowActionCount() + 3);
  EXPECT_EQ(Text(reset + 1), "RESET THESE BINDS");
  // Left is answered as handled but must not reset; only Confirm does.
  EXPECT_EQ(Press(reset, kMenuKindLeft), 1);
  EXPECT_EQ(Binding(kKeyboard, kRowOnFoot, kJump), 'J');
  EXPECT_EQ(Press(reset, kMenuKindConfirm), 1);
  for (uint32_t action = 0; action < kBindingActionCount; ++action) {
    EXPECT_EQ(Binding(kKeyboard, kRowOnFoot, action), input_DefaultBindingV2(0, kRowOnFoot, action));
    EXPECT_EQ(FileValue("Keyboard.4", ("Action" + std::to_string(action)).c_str()),
              std::to_string(input_DefaultBindingV2(0, kRowOnFoot, action)));
  }
  EXPECT_EQ(Press(reset + 1, kMenuKindConfirm), 1);
  EXPECT_EQ(input_RebindStatus().listShown, 0);
  EXPECT_EQ(input_ControlsMenuItemCount(), 7);
}

TEST_F(InputControlsPage, FailedSavesAreShownUntilASaveSucceeds) {
  const std::wstring ini = folder_.Join(L"kestrion_velko.ini");
  ASSERT_TRUE(DeleteFileW(ini.c_str()));
  // A folder with the ini's name makes the saves fail, because no file can be written in its
  // place.
  ASSERT_TRUE(CreateDirectoryW(ini.c_str(), nullptr));
  const int aim = input_ControlsSettings()->mouseAim;
  const std::string aimText = aim ? "MOUSE AIM: OFF" : "MOUSE AIM: ON";
  EXPECT_EQ(Press(kSettingsMouseAim, kMenuKindConfirm), 1);
  // The setting changes in memory although the save failed; the mark only tells that the file
  // lacks it.
  EXPECT_EQ(input_ControlsSettings()->mouseAim, aim ? 0 : 1);
  EXPECT_EQ(Text(1), aimText + " (NOT SAVED)");
  // The mark belongs to the one setting that failed, not to the whole list.
  EXPECT_EQ(Text(2).find("(NOT SAVED)"), std::string::npos);

  const uint32_t item = ShowAction(kKeyboard, "ON FOOT", kJump);
  Press(item, kMenuKindConfirm);
  Hold({'J'});
  Poll();
  EXPECT_EQ(Binding(kKeyboard, kRowOnFoot, kJump), 'J');
  EXPECT_EQ(Text(item + 1), "JUMP (NOT SAVED)");
  Hold({});
  Poll();

  // With the file's place free again, the next save of the row and of the key clear the marks.
  ASSERT_TRUE(RemoveDirectoryW(ini.c_str()));
  Press(item, kMenuKindConfirm);
  Hold({'U'});
  Poll();
  EXPECT_EQ(Text(item + 1), "JUMP");
  EXPECT_EQ(FileValue("Keyboard.4", "Action9"), std::to_string('U'));
  Hold({});
  Poll();
  Press(static_cast<uint32_t>(input_RowActionCount() + 4), kMenuKindConfirm);  // back
  // Saving a binding does not clear the mark of a setting: the mark stays until that setting's own
  // save succeeds.
  EXPECT_EQ(Text(1), aimText + " (NOT SAVED)");
  Press(kSettingsMouseAim, kMenuKindConfirm);
  // The second press brings back the value the failed save had, so the text matches aimText again,
  // now without the mark.
  Press(kSettingsMouseAim, kMenuKindConfirm);
  EXPECT_EQ(Text(1), aimText);
  EXPECT_EQ(FileValue("Controls", "MouseAim"), aim ? "0" : "1");
}

}  // namespace
