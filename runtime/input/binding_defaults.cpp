// The default bindings as data: the gamepad defaults and the two generations of keyboard defaults
// (version 1 keeps its keys at their physical places through the keyboard layout).
#include <windows.h>

#include "runtime/input/input_internal.h"

namespace {

// One row per action 0..23: the version-1 scan code (0 = the key itself), the version-1 key, and
// the version-2 keys of the ON FOOT (also SNIPER ZOOM and rows 5..9), HELICOPTER, CAR, TANK (also
// row 10) and PDA rows.
struct KeyboardDefaultRow {
  uint8_t v1Scan;
  uint16_t v1Key;
  uint16_t onFoot, helicopter, car, tank, pda;
};
constexpr uint16_t kUp = 0x26, kDown = 0x28, kLeft = 0x25, kRight = 0x27, kEnter = 0x0D,
                   kEscape = 0x1B, kTab = 0x09, kSpace = 0x20, kShift = 0x10, kControl = 0x11,
                   kLeftControl = 0xA2, kDelete = 0x2E, kLeftButton = 0x01, kRightButton = 0x02,
                   kMiddleButton = 0x04, kXButton1 = 0x05, kXButton2 = 0x06;
constexpr KeyboardDefaultRow kKeyboardDefaults[24] = {
    {0x00, kUp, kXButton2, 'F', kUp, kUp, kUp},
    {0x00, kDown, kXButton1, 'V', kDown, kDown, kDown},
    {0x00, kLeft, kLeft, kLeft, kLeft, kLeft, kLeft},
    {0x00, kRight, kRight, kRight, kRight, kRight, kRight},
    {0x00, kEnter, kEscape, kEscape, kEscape, kEscape, kEnter},
    {0x00, kEscape, kTab, kTab, kTab, kTab, kTab},
    {0x31, 'N', kLeftControl, kLeftControl, kLeftControl, kLeftControl, 'N'},
    {0x32, 'M', 'Q', 'Q', 'Q', 'Q', 'M'},
    {0x2C, 'Z', 'R', kSpace, 'W', 'Z', kSpace},
    {0x2D, 'X', kSpace, kMiddleButton, kMiddleButton, kMiddleButton, 'X'},
    {0x2E, 'C', kMiddleButton, 'R', 'S', 'C', 'C'},
    {0x2F, 'V', 'E', 'E', 'E', 'E', 'R'},
    {0x00, kShift, kBindingWheelUp, kBindingWheelUp, kRightButton, kBindingWheelUp, kShift},
    {0x00, kControl, kBindingWheelDown, kXButton1, kXButton1, kXButton1, kControl},
    {0x10, 'Q', kRightButton, kXButton2, kXButton2, kXButton2, 'Q'},
    {0x12, 'E', kLeftButton, kLeftButton, kSpace, kLeftButton, 'E'},
    {0x1E, 'A', 'A', 'A', 'A', 'A', 'A'},
    {0x20, 'D', 'D', 'D', 'D', 'D', 'D'},
    {0x1F, 'S', 'S', 'S', 'S', 'S', 'S'},
    {0x11, 'W', 'W', 'W', 'W', 'W', 'W'},
    {0x24, 'J', 'J', 'J', 'J', 'J', 'J'},
    {0x26, 'L', 'L', 'L', 'L', 'L', 'L'},
    {0x25, 'K', 'K', 'K', 'K', 'K', 'K'},
    {0x17, 'I', 'I', 'I', 'I', 'I', 'I'},
};

// MENUS of the keyboard: actions 0..3 fixed, then these; 11 and 15 of version 1 are the ON FOOT
// defaults of the same action (kOnFootDefault).
constexpr uint16_t kOnFootDefault = 0xFFFD;
struct MenuDefault {
  uint32_t action;
  uint16_t v1, v2;
};
constexpr MenuDefault kKeyboardMenuDefaults[] = {
    {8, kEnter, kSpace}, {9, kEscape, 'R'}, {10, kDelete, kDelete},
    {11, kOnFootDefault, 'R'}, {15, kOnFootDefault, 'E'},
};
// MENUS of the gamepad: 0..3 fixed, these bound to the pad input of their own number.
constexpr uint32_t kGamepadMenuActions[] = {4, 8, 9, 10, 11, 15};

const KeyboardLayout kSystemLayout = {
    [](UINT scanCode) { return MapVirtualKeyW(scanCode, MAPVK_VSC_TO_VK_EX); }};
const KeyboardLayout* layout = &kSystemLayout;

bool InTable(int device, int row, uint32_t action) {
  return device >= 0 && device < kBindingDevices && row >= 0 && row < kBindingRowCount &&
         action < static_cast<uint32_t>(kBindingActionCount);
}

uint16_t GamepadDefault(int row, uint32_t action) {
  if (row == kRowMenus) {
    if (action <= 3) return kBindingFixed;
    for (uint32_t bound : kGamepadMenuActions) {
      if (bound == action) return static_cast<uint16_t>(action);
    }
    return kBindingUnbound;
  }
  if (action == 24) return kPadInputLeftStickUp;
  if (action == 25) return kPadInputLeftStickDown;
  return static_cast<uint16_t>(action);
}

uint16_t KeyboardVersion1Key(uint32_t action) {
  const KeyboardDefaultRow& row = kKeyboardDefaults[action];
  if (row.v1Scan != 0) {
    const UINT key = layout->virtualKeyOfScanCode(row.v1Scan);
    if (key >= 1 && key <= 255) return static_cast<uint16_t>(key);
  }
  return row.v1Key;
}

uint16_t KeyboardMenuDefault(uint32_t action, int version) {
  if (action <= 3) return kBindingFixed;
  for (const MenuDefault& entry : kKeyboardMenuDefaults) {
    if (entry.action != action) continue;
    const uint16_t key = version >= 2 ? entry.v2 : entry.v1;
    return key == kOnFootDefault ? KeyboardVersion1Key(action) : key;
  }
  return kBindingUnbound;
}

uint16_t KeyboardVersion2Key(int row, uint32_t action) {
  const KeyboardDefaultRow& keys = kKeyboardDefaults[action];
  switch (row) {
    case kRowHelicopter: return keys.helicopter;
    case kRowCar: return keys.car;
    case kRowTank: case 10: return keys.tank;
    case kRowPda: return keys.pda;
    default: return keys.onFoot;
  }
}

uint16_t KeyboardDefault(int row, uint32_t action, int version) {
  if (row == kRowMenus) return KeyboardMenuDefault(action, version);
  if (action == 24) return kBindingWheelUp;
  if (action == 25) return kBindingWheelDown;
  return version >= 2 ? KeyboardVersion2Key(row, action) : KeyboardVersion1Key(action);
}

}  // namespace

uint16_t input_BindingDefaultOfVersion(int device, int row, uint32_t action, int keyboardVersion) {
  if (!InTable(device, row, action)) return kBindingUnbound;
  return device == 1 ? GamepadDefault(row, action) : KeyboardDefault(row, action, keyboardVersion);
}

bool input_BindingRowOffers(int row, uint32_t action) {
  // Rows 5..10 are never used themselves: as contexts they would fold onto other rows.
  if (row < 0 || (row >= 5 && row <= 10) || action >= static_cast<uint32_t>(kBindingActionCount)) {
    return false;
  }
  return input_RowOffersAction(row, static_cast<int32_t>(action)) != 0;
}

uint16_t input_DefaultBinding(int device, int row, uint32_t action) {
  return input_BindingDefaultOfVersion(device, row, action, 1);
}
uint16_t input_DefaultBindingV2(int device, int row, uint32_t action) {
  return input_BindingDefaultOfVersion(device, row, action, 2);
}

void input_SetKeyboardLayout(const KeyboardLayout* replacement) {
  layout = replacement != nullptr ? replacement : &kSystemLayout;
}
