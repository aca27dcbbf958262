// The controls page: its settings list and rebind list (texts, item counts and menu input), and
// the rebind flow the mapper and the window filter drive: start, capture of the next new input,
// assignment with the sharing rule, the wait for that input's release and the F10 cancel. Every
// change is saved at once; a save that fails keeps the change in memory and is shown on its item
// until a later save of that key or row succeeds.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "runtime/input/input_internal.h"

namespace {

// These two values index the device dimension of the binding table and of unsavedActions, so they
// have to stay 0 and 1.
constexpr int kKeyboard = 0, kGamepad = 1;
constexpr int kActionsPerPage = 4;
constexpr int kSettingsItemCount = 7;
constexpr int kNoAction = -1;
// Lies well above kPadLevelPressed (0.25): a trigger at 0.4 is not captured, one at 0.7 is. Levels
// between the two neither capture nor clear a held mark, so a stick that rests slightly off centre
// does not bind itself.
constexpr float kCaptureLevel = 0.65f;

enum PageState : int32_t { kClosed = 0, kSettingsList = 1, kRebindList = 2 };

// A rebind passes through two phases: rebindAction holds the action while an input is awaited,
// then releaseWait is 1 until the taken input is up. Menu input is swallowed in both.
struct ControlsMenuState {
  int32_t page = kClosed;
  int32_t shownDevice = kKeyboard;
  int32_t selectedRow = kRowOnFoot;
  int32_t pageIndex = 0;
  int32_t rebindAction = kNoAction;
  int32_t captureArmed = 0;
  uint8_t held[256] = {};  // a virtual key, or a PadInput, that was down when the capture armed
  int32_t releaseWait = 0;
  // A virtual key or a PadInput, depending on releaseDevice, which can differ from shownDevice.
  uint32_t releaseValue = 0;
  int32_t releaseDevice = kKeyboard;
  // Saves that failed and have not succeeded since: the settings keys (bit = settings index) and
  // the actions of each device's rows.
  uint32_t unsavedSettings = 0;
  // One bit per action; the 26 actions fit the 32-bit mask.
  uint32_t unsavedActions[kBindingDevices][kBindingRowCount] = {};
};
ControlsMenuState page;

// Shared by all formatted items, so a returned text is overwritten by the next Format call and has
// to be used or copied before that.
char itemText[128];

// ---- Action orders ----

constexpr int32_t kMenusOrder[] = {0, 1, 2, 3, 8, 11, 15, 9, 4, 10};
constexpr int32_t kSniperOrder[] = {24, 25, 23, 22, 20, 21, 15, 8, 7, 6, 12, 13, 2, 3, 4, 5};
constexpr int32_t kRowOrder[] = {19, 18, 16, 17, 23, 22, 20, 21, 15, 14, 8, 9, 10,
                                 11, 12, 13, 6,  7,  0,  1,  2,  3,  4,  5,  24, 25};

struct ActionOrder {
  int32_t actions[kBindingActionCount];
  int32_t count;
};

// Rebuilds the row's display order on each call. MENUS and the sniper row take their lists whole;
// the other rows keep the entries of kRowOrder that the row offers. kRowOrder names each of the 26
// actions once, so even an unfiltered row would just fill the array.
ActionOrder OrderOf(int32_t row) {
  ActionOrder order{};
  auto take = [&](const int32_t* list, size_t size, bool filter) {
    for (size_t i = 0; i < size; ++i) {
      if (!filter || input_BindingRowOffers(row, static_cast<uint32_t>(list[i]))) {
        order.actions[order.count++] = list[i];
      }
    }
  };
  if (row == kRowMenus) {
    take(kMenusOrder, std::size(kMenusOrder), false);
  } else if (row == kRowSniperZoom) {
    take(kSniperOrder, std::size(kSniperOrder), false);
  } else {
    take(kRowOrder, std::size(kRowOrder), true);
  }
  return order;
}

int32_t PageCount(const ActionOrder& order) {
  // Rounds up, so a partly filled last page counts: the 10 MENUS actions give (10 + 3) / 4 = 3
  // pages.
  return (order.count + kActionsPerPage - 1) / kActionsPerPage;
}

// The actions the current page shows.
int32_t PageActionCount(const ActionOrder& order) {
  // With 10 actions, page index 2 leaves 10 - 8 = 2 items. An index past the end gives a negative
  // rest, which counts as no items.
  const int32_t rest = order.count - kActionsPerPage * page.pageIndex;
  return rest < 0 ? 0 : rest < kActionsPerPage ? rest : kActionsPerPage;
}

bool RowShown(int32_t row) {
  return input_BindingRowName(row) != nullptr;
}

// ---- Texts ----

const char* MenusActionName(int32_t action) {
  switch (action) {
    case 0: return "UP";
    case 1: return "DOWN";
    case 2: return "LEFT";
    case 3: return "RIGHT";
    case 8: return "CONFIRM";
    case 9: return "BACK";
    case 10: return "SECONDARY / DELETE SAVE";
    case 11: return "DECLINE SIDE MISSION";
    case 15: return "SELECT SUPPORT OPTION";
    // Action 4 is the one entry of kMenusOrder without a case of its own.
    default: return "PAUSE";
  }
}

const char* ActionName(int32_t row, int32_t action) {
  if (row == kRowMenus) return MenusActionName(action);
  const char* name = input_BindingActionName(row, static_cast<uint32_t>(action));
  // The name goes into a %s conversion, which must not receive a null pointer.
  return name != nullptr ? name : "";
}

const char* OnOff(int32_t value) {
  return value != 0 ? "ON" : "OFF";
}

constexpr char kNotSaved[] = " (NOT SAVED)";

// Formats into the page's one buffer, cut to fit, with the unsaved mark when a save failed.
const char* Format(bool unsaved, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(itemText, sizeof itemText, format, args);
  va_end(args);
  // A negative result is a formatting error and gets no mark. After a cut text the buffer still
  // ends in a terminator, so at least one byte remains for the second call and the mark is
  // shortened instead of overrunning.
  if (unsaved && written >= 0) {
    const size_t used = std::strlen(itemText);
    std::snprintf(itemText + used, sizeof itemText - used, "%s", kNotSaved);
  }
  return itemText;
}

bool SettingUnsaved(int index) {
  return ((page.unsavedSettings >> index) & 1u) != 0;
}
bool ActionUnsaved(int device, int32_t row, int32_t action) {
  return ((page.unsavedActions[device][row] >> action) & 1u) != 0;
}

// The index is the offset from the entry id and starts at 1, while SettingsInput counts the same
// items from 0. The unsaved bits follow the zero-based count, so item 2 here is bit 1 and case 1
// there.
const char* SettingsText(uint32_t index) {
  const ControlsSettings& s = *input_ControlsSettings();
  switch (index) {
    case 1: return Format(SettingUnsaved(0), "MOUSE AIM: %s", OnOff(s.mouseAim));
    case 2: return Format(SettingUnsaved(1), "MOUSE SENSITIVITY: %d", s.mouseSensitivity);
    case 3: return Format(SettingUnsaved(2), "INVERT MOUSE Y: %s", OnOff(s.invertMouseY));
    case 4: return Format(SettingUnsaved(3), "AIM ASSIST: %s", OnOff(s.aimAssist));
    case 5:
      return Format(SettingUnsaved(4), "ALLOW SHARED INPUTS: %s", OnOff(s.allowSharedInputs));
    case 6: return "REBIND CONTROLS";
    default: return "BACK";
  }
}

// Items run from 1: device, context, the n actions of the current page, page, reset and back.
// RebindInput uses the same layout counted from 0, so both have to change together, along with the
// + 5 in the item count.
const char* RebindText(uint32_t index) {
  const ActionOrder order = OrderOf(page.selectedRow);
  const int32_t n = PageActionCount(order);
  const int32_t item = static_cast<int32_t>(index);
  if (item == 1) {
    return Format(false, "DEVICE: %s",
                  page.shownDevice == kKeyboard ? "KEYBOARD / MOUSE" : "GAMEPAD");
  }
  if (item == 2) return Format(false, "CONTEXT: %s", input_BindingRowName(page.selectedRow));
  if (item >= 3 && item <= n + 2) {
    // Item 3 is the page's first action: on page index 1 it reads actions[4 * 1 + 3 - 3], the
    // fifth of the row.
    const int32_t action = order.actions[kActionsPerPage * page.pageIndex + item - 3];
    const char* name = ActionName(page.selectedRow, action);
    const bool unsaved = ActionUnsaved(page.shownDevice, page.selectedRow, action);
    if (action == page.rebindAction) {
      return Format(unsaved, "%s: %s", name, "PRESS INPUT (F10 CANCEL)");
    }
    const uint16_t value = input_Bindings()->values[page.shownDevice][page.selectedRow][action];
    if (value == kBindingUnbound) return Format(unsaved, "%s: %s", name, "UNBOUND");
    // A bound action gives only its name here; input_RebindItemBinding hands out the device and
    // value separately.
    return Format(unsaved, "%s%s", name, "");
  }
  if (item == n + 3) {
    return Format(false, "PAGE: %d / %u (LEFT / RIGHT)", page.pageIndex + 1,
                  static_cast<unsigned>(PageCount(order)));
  }
  if (item == n + 4) return "RESET THESE BINDS";
  return "BACK";
}

// ---- Saving ----

constexpr const char* kSettingKeys[5] = {"MouseAim", "MouseSensitivity", "InvertMouseY",
                                         "AimAssist", "AllowSharedInputs"};

// The index selects both the ini key and the unsaved bit, so kSettingKeys has to keep the order of
// the settings items.
void SaveSetting(int index, int value) {
  const bool saved = input_SaveControlValue("Controls", kSettingKeys[index], value);
  if (saved) {
    page.unsavedSettings &= ~(1u << index);
  } else {
    page.unsavedSettings |= 1u << index;
  }
}

// Saves the shown row; `changed` are the actions this change touched, marked when it failed.
void SaveShownRow(uint32_t changed) {
  uint32_t& unsaved = page.unsavedActions[page.shownDevice][page.selectedRow];
  // The writer takes no arguments and saves the row the page shows, so shownDevice and selectedRow
  // must still name the changed row. It writes all 26 keys, which is why one success clears the
  // marks of earlier failures too.
  if (input_SaveRowBindings()) {
    unsaved = 0;
  } else {
    unsaved |= changed;
  }
}

// ---- Input on the page ----

void ToggleSetting(int index, int32_t* value) {
  *value = *value != 0 ? 0 : 1;
  SaveSetting(index, *value);
}

int SettingsInput(uint32_t index, uint32_t kind, int direction) {
  ControlsSettings& s = *input_ControlsSettings();
  switch (index) {
    case 0: ToggleSetting(0, &s.mouseAim); break;
    case 1: {
      int32_t next = s.mouseSensitivity + direction;
      // Wraps at both ends of 1..20: 20 + 1 = 21 becomes 1, and 1 - 1 = 0 becomes 20. Confirm
      // arrives with direction 1 and so steps up.
      next = next < 1 ? 20 : next > 20 ? 1 : next;
      s.mouseSensitivity = next;
      SaveSetting(1, next);
      break;
    }
    case 2: ToggleSetting(2, &s.invertMouseY); break;
    case 3: ToggleSetting(3, &s.aimAssist); break;
    case 4: ToggleSetting(4, &s.allowSharedInputs); break;
    case 5:
      if (kind == kMenuKindConfirm) {
        page.page = kRebindList;
        page.pageIndex = 0;
      }
      break;
    case 6:
      // Only asks the caller to leave; the page state stays open until input_CloseControlsMenu
      // runs.
      if (kind == kMenuKindConfirm) return 2;
      break;
    default: break;
  }
  return 1;
}

// The % operator keeps the sign of the value, so -1 with 3 pages gives -1 and is lifted to 2. A
// count of 0 returns early because dividing by it is undefined.
int32_t Wrap(int32_t value, int32_t count) {
  if (count <= 0) return 0;
  const int32_t r = value % count;
  return r < 0 ? r + count : r;
}

void StartRebind(int32_t action) {
  page.rebindAction = action;
  page.captureArmed = 0;
  // The gamepad arms at the mapper's next gamepad pass, with the pad levels of that pass.
  if (page.shownDevice == kKeyboard) input_ArmRebindCapture(kKeyboard, nullptr);
}

void ResetShownRow() {
  uint16_t* values = input_Bindings()->values[page.shownDevice][page.selectedRow];
  for (uint32_t action = 0; action < kBindingActionCount; ++action) {
    values[action] = input_DefaultBindingV2(page.shownDevice, page.selectedRow, action);
  }
  // Each action may have changed: (1 << 26) - 1 sets bits 0 to 25.
  SaveShownRow((1u << kBindingActionCount) - 1);
}

int RebindInput(uint32_t index, uint32_t kind, int direction) {
  const ActionOrder order = OrderOf(page.selectedRow);
  const int32_t n = PageActionCount(order);
  const int32_t item = static_cast<int32_t>(index);
  const bool confirm = kind == kMenuKindConfirm;
  if (item == 0) {
    // The page index can stay, because the order of actions depends on the row alone.
    page.shownDevice = page.shownDevice == kKeyboard ? kGamepad : kKeyboard;
  } else if (item == 1) {
    int32_t row = page.selectedRow;
    // Steps over the rows without a name, so going right from row 4 lands on 11. The direction
    // must be 1 or -1; with 0 the row would never advance.
    do {
      row = Wrap(row + direction, kBindingRowCount);
    } while (!RowShown(row));
    page.selectedRow = row;
    // Rows differ in their number of pages, so the old index could lie past the new row's end.
    page.pageIndex = 0;
  } else if (item >= 2 && item <= n + 1) {
    if (confirm) StartRebind(order.actions[kActionsPerPage * page.pageIndex + item - 2]);
  } else if (item == n + 2) {
    page.pageIndex = Wrap(page.pageIndex + direction, PageCount(order));
  } else if (item == n + 3) {
    if (confirm) ResetShownRow();
  } else if (item == n + 4) {
    if (confirm) {
      page.page = kSettingsList;
      page.pageIndex = 0;
    }
  }
  return 1;
}

// ---- Capture ----

bool NeverCaptured(uint32_t vk) {
  return vk == VK_MENU || vk == VK_LWIN || vk == VK_RWIN || (vk >= VK_F8 && vk <= VK_F11) ||
         (vk >= VK_LSHIFT && vk <= VK_RMENU);
}

// Takes the first key in code order that is down without a held mark. A key held since arming
// loses its mark once it is seen up, and its next press counts. Wheel values 256 and 257 lie
// outside the scan.
void KeyboardCapture() {
  for (uint32_t vk = 1; vk <= 255; ++vk) {
    if (NeverCaptured(vk)) continue;
    if (input_IsBindingDown(vk) == 0) {
      page.held[vk] = 0;
      continue;
    }
    if (page.held[vk] != 0) continue;
    // Backspace is the unbind key here, so this capture never stores it as a binding.
    input_AssignBinding(vk == VK_BACK ? kBindingUnbound : static_cast<uint16_t>(vk));
    return;
  }
}

void GamepadCapture(const float padLevels[kPadLevelCount]) {
  for (uint32_t input = 0; input < kPadLevelCount; ++input) {
    const float level = padLevels[input];
    if (level <= kPadLevelPressed) {
      page.held[input] = 0;
      continue;
    }
    if (page.held[input] == 0 && level > kCaptureLevel) {
      input_AssignBinding(static_cast<uint16_t>(input));
      return;
    }
  }
}

bool AwaitedInputUp(const float padLevels[kPadLevelCount]) {
  if (page.releaseDevice == kKeyboard) return input_IsBindingDown(page.releaseValue) == 0;
  // A value outside the pad levels counts as released, which avoids reading past the array and
  // waiting forever.
  return page.releaseValue >= kPadLevelCount || padLevels[page.releaseValue] <= kPadLevelPressed;
}

}  // namespace

// ---- The page ----

void input_OpenControlsMenu() {
  page.page = kSettingsList;
  page.pageIndex = 0;
  page.releaseWait = 0;
  page.rebindAction = kNoAction;
  page.captureArmed = 0;
  input_ReleaseMouseCapture();
}

void input_CloseControlsMenu() {
  page.rebindAction = kNoAction;
  page.captureArmed = 0;
  page.page = kClosed;
  page.releaseWait = 0;
}

int input_ControlsMenuItemCount() {
  if (page.page != kRebindList) return kSettingsItemCount;
  return PageActionCount(OrderOf(page.selectedRow)) + 5;
}

const char* input_ControlsMenuItemText(uint32_t id) {
  if (id == kControlsMenuEntryId) return page.page == kRebindList ? "REBIND CONTROLS" : "CONTROLS";
  if (id < kControlsMenuEntryId + 1 || id > kControlsMenuEntryId + 11) return nullptr;
  const uint32_t index = id - kControlsMenuEntryId;
  return page.page == kRebindList ? RebindText(index) : SettingsText(index);
}

int input_ControlsMenuInput(uint32_t index, uint32_t kind, uint32_t event) {
  // Without this, the press being captured, or the one just assigned, would also operate the menu.
  if (page.rebindAction != kNoAction || page.releaseWait != 0) return 1;
  // Events other than a press are consumed for the kinds above 1, and left to the game's menu for
  // 0 and 1.
  if (event != 1) return kind > 1 ? 1 : 0;
  if (kind == kMenuKindBack) {
    // On the settings list Back is left to the game's menu; on the rebind list it goes up one
    // level.
    if (page.page != kRebindList) return 0;
    page.page = kSettingsList;
    page.pageIndex = 0;
    return 1;
  }
  if (kind != kMenuKindLeft && kind != kMenuKindRight && kind != kMenuKindConfirm) return 0;
  const int direction = kind == kMenuKindLeft ? -1 : 1;
  if (page.page == kRebindList) return RebindInput(index, kind, direction);
  return SettingsInput(index, kind, direction);
}

int32_t input_RowActionCount() {
  return PageActionCount(OrderOf(page.selectedRow));
}

int32_t input_RowActionAt(int32_t position) {
  const ActionOrder order = OrderOf(page.selectedRow);
  // The answer for no action is 26, one past the last action, so callers must compare before using
  // it as an index.
  if (position < 0 || position >= PageActionCount(order)) return kBindingActionCount;
  return order.actions[kActionsPerPage * page.pageIndex + position];
}

int input_RebindItemBinding(uint32_t id, int* isKeyboard, uint16_t* value) {
  if (page.page != kRebindList || id < kControlsMenuEntryId + 3) return 0;
  const int32_t action = input_RowActionAt(static_cast<int32_t>(id - kControlsMenuEntryId - 3));
  if (action >= kBindingActionCount || action == page.rebindAction) return 0;
  // The lookup gives the effective value, so a fixed MENUS entry comes out as its ON FOOT binding
  // and not as 0xFFFE.
  const uint16_t binding =
      input_BindingLookup(page.shownDevice, page.selectedRow, static_cast<uint32_t>(action));
  if (binding == kBindingUnbound) return 0;
  if (isKeyboard != nullptr) *isKeyboard = page.shownDevice == kKeyboard ? 1 : 0;
  if (value != nullptr) *value = binding;
  return 1;
}

// ---- The rebind flow ----

void input_ArmRebindCapture(int device, const float padLevels[kPadLevelCount]) {
  // Marks of an earlier capture, perhaps from the other device, use the same slots and would block
  // inputs that are not down now.
  std::memset(page.held, 0, sizeof page.held);
  if (device == kKeyboard) {
    for (uint32_t vk = 1; vk <= 255; ++vk) {
      if (!NeverCaptured(vk) && input_IsBindingDown(vk) != 0) page.held[vk] = 1;
    }
  } else if (padLevels != nullptr) {
    for (uint32_t input = 0; input < kPadLevelCount; ++input) {
      if (padLevels[input] > kPadLevelPressed) page.held[input] = 1;
    }
  }
  page.captureArmed = 1;
}

int input_AssignBinding(uint16_t value) {
  const int device = page.shownDevice;
  const int32_t row = page.selectedRow;
  const int32_t action = page.rebindAction;
  if (action == kNoAction) return device;
  uint16_t* values = input_Bindings()->values[device][row];
  uint32_t changed = 1u << action;
  // Unbinding skips the sharing rule, so several actions can be unbound at the same time.
  if (value != kBindingUnbound && input_ControlsSettings()->allowSharedInputs == 0) {
    const uint16_t old = input_BindingLookup(device, row, static_cast<uint32_t>(action));
    const ActionOrder order = OrderOf(row);
    for (int32_t i = 0; i < order.count; ++i) {
      const int32_t other = order.actions[i];
      if (other == action) continue;
      if (input_BindingLookup(device, row, static_cast<uint32_t>(other)) != value) continue;
      // Each other action with the same effective value gets the old one. If action 8 has E and
      // action 9 has Q, pressing Q for 8 leaves 9 with E. If 8 was unbound, 9 becomes unbound.
      values[other] = old;
      changed |= 1u << other;
    }
  }
  values[action] = value;
  SaveShownRow(changed);
  page.rebindAction = kNoAction;
  page.captureArmed = 0;
  page.releaseWait = 1;
  // An unbind is taken to come from Backspace, so the wait watches that key on the keyboard even
  // when the gamepad list is shown.
  page.releaseDevice = value == kBindingUnbound ? kKeyboard : device;
  page.releaseValue = value == kBindingUnbound ? VK_BACK : value;
  return device;
}

RebindStatus input_RebindStatus() {
  RebindStatus status;
  status.pending = page.rebindAction != kNoAction ? 1 : 0;
  status.releaseWait = page.releaseWait;
  status.listShown = page.page == kRebindList ? 1 : 0;
  status.shownDevice = page.shownDevice;
  status.captureArmed = page.captureArmed;
  return status;
}

// The rebind itself stays pending; the next capture pass arms again with the inputs down at that
// time.
void input_DisarmRebindCapture() {
  page.captureArmed = 0;
}

// Leaves the binding as it was and lets menu input through at once, unlike the F10 variant below,
// which first waits for that key to come up.
void input_CancelRebind() {
  page.rebindAction = kNoAction;
  page.captureArmed = 0;
  page.releaseWait = 0;
}

void input_CancelRebindAwaitF10() {
  page.rebindAction = kNoAction;
  page.captureArmed = 0;
  page.releaseWait = 1;
  page.releaseDevice = kKeyboard;
  page.releaseValue = VK_F10;
}

void input_RebindCapture(int device, const float padLevels[kPadLevelCount]) {
  if (page.rebindAction == kNoAction || device != page.shownDevice) return;
  // Late arming marks the pad inputs already pressed in this pass, so the button that confirmed
  // the item has to be released before it can be bound.
  if (page.captureArmed == 0) input_ArmRebindCapture(device, padLevels);
  if (device == kKeyboard) {
    KeyboardCapture();
  } else if (padLevels != nullptr) {
    GamepadCapture(padLevels);
  }
}

void input_RebindReleaseWait(int device, const float padLevels[kPadLevelCount]) {
  if (page.releaseWait == 0 || device != page.releaseDevice) return;
  // Without levels the release cannot be judged, so the wait goes on.
  if (device == kGamepad && padLevels == nullptr) return;
  if (AwaitedInputUp(padLevels)) page.releaseWait = 0;
}

void input_ControlsPageWheel(int32_t delta) {
  if (page.page != kRebindList) return;
  const ActionOrder order = OrderOf(page.selectedRow);
  // Scrolling up goes to the previous page, and both directions wrap around.
  page.pageIndex = Wrap(page.pageIndex + (delta > 0 ? -1 : 1), PageCount(order));
}

int input_ControlsPageOpen() {
  return page.page != kClosed ? 1 : 0;
}

void input_ControlsPageSelection(int* device, int* row) {
  *device = page.shownDevice;
  *row = page.selectedRow;
}

void input_ResetControlsPage() {
  page = ControlsMenuState{};
}
