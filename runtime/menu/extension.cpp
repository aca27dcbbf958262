// The front-end menu extension: host entries inserted into the game's main and pause menu, the
// take-over of the generic submenu a host entry opens (its items replaced by host items until the
// front end leaves it), and the answers the game's menu code asks for while it draws and
// navigates a host page. Host items live in the guest arena; every guest address is checked
// against its range first, and a failed allocation leaves the game's menu as it was.
#include <windows.h>

#include <cstring>
#include <iterator>

#include "runtime/core/core.h"
#include "runtime/input/input.h"
#include "runtime/menu/menu.h"
#include "runtime/options/options.h"

namespace {

// Adds host entries to the game's menus and fills a generic submenu with a host page while it is
// open. menu_OnMenuChange drives this: it puts back a page being left, builds the one the selected
// entry opens, and inserts entries according to the menu's id. menu_BuildPage saves the guest
// menu's contents in this one record and Restore writes them back, so a single menu can be taken
// over at a time. The input, layout and highlight functions consult the same record to tell a host
// page from the game's own menus.
MenuExtensionState extension{};

constexpr MenuItemId kControlsPageItems[11] = {
    0x564C0001, 0x564C0002, 0x564C0003, 0x564C0004, 0x564C0005, 0x564C0006,
    0x564C0007, 0x564C0008, 0x564C0009, 0x564C000A, 0x564C000B};
constexpr MenuItemId kAcknowledgementsPageItems[16] = {
    0x564B5000, 0x564B5001, 0x564B5002, 0x564B5003, 0x564B5004, 0x564B5005,
    0x564B5006, 0x564B5007, 0x564B5008, 0x564B5009, 0x564B500A, 0x564B500B,
    0x564B500C, 0x564B500D, 0x564B500E, 0x564B500F};
// The acknowledgements page keeps its last line selected.
constexpr uint32_t kAcknowledgementsSelection = 15;

// count must not exceed kGuestMenuMaxItems, because only that many slots are saved and later
// restored.
struct PageLayout {
  const MenuItemId* items;
  uint32_t count;
  uint32_t menuId;
};
// Indexed directly by page number, so the order has to agree with the kMenuPage constants that
// menu_BuildPage compares against.
constexpr PageLayout kPages[3] = {
    {kOptionsPageItems, 15, kMenuItemVelkoOptions},
    {kControlsPageItems, 11, kMenuItemControlsFirst},
    {kAcknowledgementsPageItems, 16, kMenuItemAcknowledgements},
};

// Checks the start address only, with both ends included. The limit passed as last has to leave
// room for the fields accessed beyond that address.
bool InRange(uint32_t address, uint32_t last) {
  return address >= kGuestMenuFirst && address <= last;
}
bool ValidMenu(uint32_t menu) {
  return InRange(menu, kGuestMenuLast);
}
bool ValidItem(uint32_t item) {
  return InRange(item, kGuestMenuItemLast);
}

uint32_t Read(uint32_t address) {
  return guest_ReadU32(address);
}
void Write(uint32_t address, uint32_t value) {
  guest_WriteU32(address, value);
}
// The bits are copied with memcpy because reading an integer through a float pointer would break
// the aliasing rules.
float ReadF32(uint32_t address) {
  const uint32_t bits = Read(address);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}
void WriteF32(uint32_t address, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  Write(address, bits);
}

// Slots are consecutive 4-byte guest pointers, so index 3 lies 12 bytes after the first. The index
// is not checked here.
uint32_t ItemSlot(uint32_t menu, uint32_t index) {
  return menu + kGuestMenuItems + 4 * index;
}

// The item count of a menu the extension may walk; a count above 16 means "leave it alone".
bool WalkableCount(uint32_t menu, uint32_t* count) {
  *count = Read(menu + kGuestMenuCount);
  return *count <= kGuestMenuMaxItems;
}

// A 20-byte item of the game's item class; 0 when the arena is full.
uint32_t MakeItem(uint32_t id, int32_t style) {
  const uint32_t item = xbox_ArenaAllocLocked(kGuestMenuItemBytes);
  if (item == 0 || !ValidItem(item)) {
    // An address outside the item range would be refused by every later ValidItem check, so the
    // block is given back and the call counts as failed.
    if (item != 0) xbox_ArenaFreeLocked(item);
    return 0;
  }
  Write(item, kGuestItemClass);
  Write(item + kGuestItemId, id);
  Write(item + kGuestItemStyle, static_cast<uint32_t>(style));
  Write(item + kGuestItemZero, 0);
  Write(item + kGuestItemTail, kGuestItemTailValue);
  return item;
}

// Each entry is cleared after it is freed, so a second call frees nothing twice.
void FreeHostItems() {
  for (uint32_t& item : extension.host_items) {
    if (item != 0) xbox_ArenaFreeLocked(item);
    item = 0;
  }
}

// Puts the taken-over menu back as the game made it, frees the page's items, drops what the
// page left pending and goes idle.
void Restore(uint32_t menu) {
  options_ResetPending();
  if (extension.controls_page != 0) input_CloseControlsMenu();
  // The game's pointers go back into all slots before the host items are freed; otherwise the menu
  // would briefly refer to released memory.
  for (uint32_t i = 0; i < kGuestMenuMaxItems; ++i) Write(ItemSlot(menu, i), extension.saved_items[i]);
  Write(menu + kGuestMenuCount, extension.saved_count);
  Write(menu + kGuestMenuSelection, extension.saved_selection);
  Write(menu + kGuestMenuId, extension.saved_menu_id);
  *guest_HostAddress(menu + kGuestMenuFlag) = extension.saved_flag;
  FreeHostItems();
  // Comes last, because the saved values and the item list above are read from this record.
  extension = MenuExtensionState{};
}

bool TakenOver(uint32_t menu) {
  return extension.active != 0 && menu == extension.menu && ValidMenu(menu);
}

// Answers 2 for the back entry, 1 when a value changed or the options were applied, and 0
// otherwise. Left steps an option by -1; right and select both step it by +1.
int OptionsPageInput(uint32_t menu, uint32_t input, uint32_t pressed) {
  const uint32_t id = menu_ItemIdAt(menu, Read(menu + kGuestMenuSelection));
  if (pressed != 1) return 0;
  if (input == kMenuInputLeft || input == kMenuInputRight) {
    return options_MenuItemChange(id, input == kMenuInputLeft ? -1 : 1) != 0 ? 1 : 0;
  }
  if (input != kMenuInputSelect) return 0;
  if (id == kMenuItemGameBack) return 2;
  if (id == kMenuItemApply) {
    options_Apply();
    return 1;
  }
  return options_MenuItemChange(id, 1) != 0 ? 1 : 0;
}

int ControlsPageInput(uint32_t menu, uint32_t input, uint32_t pressed) {
  const int before = input_ControlsMenuItemCount();
  const int result =
      input_ControlsMenuInput(Read(menu + kGuestMenuSelection), input, pressed);
  const int after = input_ControlsMenuItemCount();
  // A changed count means the controls list was replaced. The selection returns to 0, since the
  // old index could lie past the end of a shorter list. The page filled only 11 slots, so the new
  // count has to stay within them.
  if (after != before) {
    Write(menu + kGuestMenuCount, static_cast<uint32_t>(after));
    Write(menu + kGuestMenuSelection, 0);
  }
  return result;
}

}  // namespace

MenuExtensionState* menu_State() {
  return &extension;
}

// Returns 0 for a bad menu, an oversized count, an index past the end or a bad item pointer, so
// callers can compare ids without checks of their own.
uint32_t menu_ItemIdAt(uint32_t menu, uint32_t index) {
  if (!ValidMenu(menu)) return 0;
  uint32_t count = 0;
  if (!WalkableCount(menu, &count) || index >= count) return 0;
  const uint32_t item = Read(ItemSlot(menu, index));
  return ValidItem(item) ? Read(item + kGuestItemId) : 0;
}

void menu_InsertItem(uint32_t menu, uint32_t id, uint32_t beforeId) {
  if (!ValidMenu(menu)) return;
  uint32_t count = 0;
  if (!WalkableCount(menu, &count)) return;
  uint32_t position = count;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t present = menu_ItemIdAt(menu, i);
    // An entry already present ends the call, so entering the same menu again does not add it
    // twice.
    if (present == id) return;
    if (beforeId != 0 && present == beforeId) position = i;
  }
  // Tested after the loop and before the allocation: a full menu has no slot for another item, and
  // nothing has to be undone.
  if (count == kGuestMenuMaxItems) return;
  const uint32_t item = MakeItem(id, kGuestItemStyleInserted);
  if (item == 0) return;
  // Moves from the end downward so that no pointer is overwritten before it is copied. With 4
  // items and position 2, slot 3 goes to 4 and slot 2 to 3, which frees slot 2. When beforeId is 0
  // or not found, position equals count and nothing moves.
  for (uint32_t i = count; i > position; --i) Write(ItemSlot(menu, i), Read(ItemSlot(menu, i - 1)));
  Write(ItemSlot(menu, position), item);
  Write(menu + kGuestMenuCount, count + 1);
}

void menu_BuildPage(uint32_t menu, int32_t page) {
  if (extension.active != 0 || !ValidMenu(menu) || page < 0 ||
      page >= static_cast<int32_t>(std::size(kPages))) {
    return;
  }
  const PageLayout& layout = kPages[page];
  // Everything is gathered in a local record first. The guest menu and the active state change
  // only once all items exist.
  MenuExtensionState taken{};
  taken.menu = menu;
  // All 16 slots are saved whatever the count says, since a page may overwrite slots beyond the
  // game's own items.
  for (uint32_t i = 0; i < kGuestMenuMaxItems; ++i) taken.saved_items[i] = Read(ItemSlot(menu, i));
  taken.saved_count = Read(menu + kGuestMenuCount);
  taken.saved_selection = Read(menu + kGuestMenuSelection);
  taken.saved_menu_id = Read(menu + kGuestMenuId);
  taken.saved_flag = *guest_HostAddress(menu + kGuestMenuFlag);
  for (uint32_t i = 0; i < layout.count; ++i) {
    taken.host_items[i] = MakeItem(layout.items[i], kGuestItemStylePage);
    if (taken.host_items[i] == 0) {
      // Frees only the items made before the failure. The menu has not been written yet, so it
      // needs no repair.
      for (uint32_t made = 0; made < i; ++made) xbox_ArenaFreeLocked(taken.host_items[made]);
      extension = MenuExtensionState{};
      return;
    }
  }
  extension = taken;
  for (uint32_t i = 0; i < layout.count; ++i) Write(ItemSlot(menu, i), extension.host_items[i]);
  Write(menu + kGuestMenuCount, layout.count);
  Write(menu + kGuestMenuSelection,
        page == kMenuPageAcknowledgements ? kAcknowledgementsSelection : 0);
  Write(menu + kGuestMenuId, layout.menuId);
  *guest_HostAddress(menu + kGuestMenuFlag) = 1;
  options_ResetPending();
  extension.controls_page = page == kMenuPageControls ? 1 : 0;
  extension.acknowledgements_page = page == kMenuPageAcknowledgements ? 1 : 0;
  extension.active = 1;
  if (page == kMenuPageControls) {
    input_OpenControlsMenu();
    // The controls list has its own length, known once it is open, and that replaces the table's
    // count written above.
    Write(menu + kGuestMenuCount, static_cast<uint32_t>(input_ControlsMenuItemCount()));
  }
}

void menu_OnMenuChange(uint32_t owner, uint32_t newMenu) {
  // The range has to reach through the 4-byte current-menu field, not just the start of the owner.
  if (!guest_IsPointerRange(owner, uint64_t{kGuestOwnerCurrentMenu} + 4)) return;
  const uint32_t current = Read(owner + kGuestOwnerCurrentMenu);
  const bool currentValid = ValidMenu(current);
  // Read before Restore, which puts the old selection back and frees the host items; afterwards
  // the chosen entry could no longer be identified.
  const uint32_t selected =
      currentValid ? menu_ItemIdAt(current, Read(current + kGuestMenuSelection)) : 0;
  // A change to the same menu is not a departure, so the host page stays in place.
  if (extension.active != 0 && extension.menu == current && newMenu != current && currentValid) {
    Restore(current);
  }
  if (!ValidMenu(newMenu)) return;
  const uint32_t newId = Read(newMenu + kGuestMenuId);
  const bool opensPage = selected == kMenuItemVelkoOptions ||
                         selected == kMenuItemAcknowledgements ||
                         selected == kGuestItemControlsLabel;
  // The selected entry alone is not enough: the menu being entered must also have one of the two
  // generic ids, or its contents are left alone.
  if (opensPage && (newId == kGuestMenuGeneric || newId == kGuestMenuGenericOther)) {
    menu_BuildPage(newMenu, selected == kMenuItemAcknowledgements ? kMenuPageAcknowledgements
                            : selected == kGuestItemControlsLabel ? kMenuPageControls
                                                                  : kMenuPageOptions);
  }
  uint32_t count = 0;
  if (WalkableCount(newMenu, &count)) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t item = Read(ItemSlot(newMenu, i));
      if (ValidItem(item) && Read(item + kGuestItemId) == kGuestItemControlsLabel) {
        Write(item + kGuestItemStyle, static_cast<uint32_t>(kGuestItemStyleInserted));
      }
    }
  }
  // Read again because menu_BuildPage may have just replaced the id. A menu turned into a host
  // page is then judged by its new id.
  const uint32_t menuId = Read(newMenu + kGuestMenuId);
  if (menuId == kGuestMenuMain) {
    // Both this entry and the next go directly before the same anchor, so the order becomes
    // controls, options, anchor. The two after them pass 0 and are appended at the end.
    menu_InsertItem(newMenu, kGuestItemControlsLabel, kGuestMenuGeneric);
    menu_InsertItem(newMenu, kMenuItemVelkoOptions, kGuestMenuGeneric);
    menu_InsertItem(newMenu, kMenuItemAcknowledgements, 0);
    menu_InsertItem(newMenu, kMenuItemQuitToDesktop, 0);
  } else if (menuId == kGuestMenuFrontEnd) {
    menu_InsertItem(newMenu, kMenuItemVelkoOptions, kGuestItemFrontEndAnchor);
  }
}

int menu_HandleInput(uint32_t menu, uint32_t input, uint32_t pressed) {
  // Handled before the TakenOver test, because the quit entry sits in the game's own main menu and
  // not on a host page.
  if (ValidMenu(menu) && Read(menu + kGuestMenuId) == kGuestMenuMain &&
      menu_ItemIdAt(menu, Read(menu + kGuestMenuSelection)) == kMenuItemQuitToDesktop &&
      input == kMenuInputSelect && pressed == 1) {
    // The message pump that takes the quit message ends the process with this code.
    PostQuitMessage(0);
    return 1;
  }
  if (!TakenOver(menu)) return 0;
  if (extension.acknowledgements_page != 0) {
    // Rewritten on every input, so navigation cannot move the selection away from the last line.
    Write(menu + kGuestMenuSelection, kAcknowledgementsSelection);
    // A pressed select answers 2, like the back entry of the options page. Back answers 0, and all
    // other input answers 1.
    if (input == kMenuInputSelect) return pressed == 1 ? 2 : 1;
    return input == kMenuInputBack ? 0 : 1;
  }
  if (extension.controls_page != 0) return ControlsPageInput(menu, input, pressed);
  return OptionsPageInput(menu, input, pressed);
}

void menu_LayoutItems(uint32_t menu, uint32_t layout) {
  if (!TakenOver(menu) || !InRange(layout, kGuestLayoutLast)) return;
  const uint32_t count = Read(menu + kGuestMenuCount);
  // The layout must be a list with exactly this menu's count; otherwise its position array may
  // belong to another menu. The limit of 16 also bounds the writes below.
  if (Read(layout + kGuestLayoutKind) != kGuestLayoutKindList ||
      Read(layout + kGuestLayoutCount) != count || count > kGuestMenuMaxItems) {
    return;
  }
  const float spacing = ReadF32(layout + kGuestLayoutSpacing);
  // Writes one position more than there are items: 3 items with a spacing of 20 give 0, 20, 40 and
  // 60.
  for (uint32_t i = 0; i <= count; ++i) {
    WriteF32(layout + kGuestLayoutY + 4 * i, static_cast<float>(i) * spacing);
  }
}

// The controls texts are asked first and the options texts only when those have none. An id
// unknown to both leaves the buffer unchanged.
void menu_WriteItemText(uint32_t id, uint32_t buffer) {
  const char* text = input_ControlsMenuItemText(id);
  if (text == nullptr) text = options_MenuItemText(id);
  if (text != nullptr) menu_WriteText(text, buffer);
}

void menu_WriteText(const char* text, uint32_t buffer) {
  if (text == nullptr || !InRange(buffer, kGuestTextBufferLast)) return;
  size_t length = std::strlen(text);
  // Longer text is cut, and the terminator follows the last copied character, so the buffer needs
  // kMenuTextMaxCharacters + 1 bytes.
  if (length > kMenuTextMaxCharacters) length = kMenuTextMaxCharacters;
  uint8_t* out = guest_HostAddress(buffer);
  std::memcpy(out, text, length);
  out[length] = 0;
}

int menu_AcknowledgementsActive() {
  return extension.active != 0 && extension.acknowledgements_page != 0 ? 1 : 0;
}

void menu_AcknowledgementsHighlight(uint32_t object, uint32_t index, uint32_t selected) {
  // The permanently selected last line, index 15, is excluded. The id comparison confirms that the
  // object really shows this acknowledgement line at that index.
  if (menu_AcknowledgementsActive() == 0 || index >= kAcknowledgementsSelection ||
      !InRange(object, kGuestLayoutLast) ||
      Read(object + kGuestHighlightObjectIds + 4 * index) != kMenuItemAcknowledgementLine + index) {
    return;
  }
  // As the game's own highlight does it: each call scales both values again.
  WriteF32(kGuestHighlightScaleA, ReadF32(kGuestHighlightScaleA) * kHighlightScale);
  WriteF32(kGuestHighlightScaleB, ReadF32(kGuestHighlightScaleB) * kHighlightScale);
  if (selected == 0) return;
  Write(kGuestHighlightColour, kHighlightColourValue);
  const uint32_t target = Read(kGuestHighlightTarget);
  // The target is a pointer read from guest memory, so it is range-checked before the colour is
  // stored 12 bytes into it.
  if (InRange(target, kGuestHighlightTargetLast)) Write(target + 12, kHighlightColourValue);
}
