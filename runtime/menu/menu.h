// The front-end menu extension: the host's pages (options, controls, acknowledgements) and the
// QUIT TO DESKTOP entry inside the game's own front-end menus. The game's menu code keeps drawing
// and navigating; it asks here for texts, label ids and layout and offers every input here first.
// All of it runs on the main thread, inside the game's menu code and its hooks; every guest
// address is checked before use and an invalid one is skipped silently. This is the folder's
// contract with the others.
#pragma once

#include <cstdint>

// ---- The game's menu objects (offsets are the game's) ----

// The game's menu object.
inline constexpr uint32_t kGuestMenuItems = 0x04;      // u32[16]: guest addresses of the items
inline constexpr uint32_t kGuestMenuCount = 0x44;      // u32; a menu with more than 16 is left alone
inline constexpr uint32_t kGuestMenuSelection = 0x48;  // u32
inline constexpr uint32_t kGuestMenuId = 0x54;         // u32
inline constexpr uint32_t kGuestMenuFlag = 0x5C;       // u8; 1 while the host owns the menu
inline constexpr uint32_t kGuestMenuMaxItems = 16;
// A menu object is used only inside [kGuestMenuFirst, kGuestMenuLast], an item pointer only inside
// [kGuestMenuFirst, kGuestMenuItemLast].
inline constexpr uint32_t kGuestMenuFirst = 0x10000;
inline constexpr uint32_t kGuestMenuLast = 0x3FFFF80;
inline constexpr uint32_t kGuestMenuItemLast = 0x3FFFFEC;

// Menu ids of the game's.
inline constexpr uint32_t kGuestMenuMain = 0xB5196F2F;      // the main and pause menu
inline constexpr uint32_t kGuestMenuFrontEnd = 0x18447439;  // another front-end menu
inline constexpr uint32_t kGuestMenuGeneric = 0x941EE5E8;   // generic submenus a page takes over
inline constexpr uint32_t kGuestMenuGenericOther = 0xA20CA488;
// Item ids of the game's the extension places its entries by.
inline constexpr uint32_t kGuestItemControlsLabel = 0x8EAD97C8;
inline constexpr uint32_t kGuestItemFrontEndAnchor = 0x00DFD9AD;

// One item the host makes (20 bytes in the guest arena).
inline constexpr uint32_t kGuestMenuItemBytes = 20;
inline constexpr uint32_t kGuestItemClass = 0x2E9028;  // +0
inline constexpr uint32_t kGuestItemId = 0x04;         // +4 item id
inline constexpr uint32_t kGuestItemStyle = 0x08;      // +8 i32: -1 page item, 14 inserted
inline constexpr uint32_t kGuestItemZero = 0x0C;       // +12 u32 0
inline constexpr uint32_t kGuestItemTail = 0x10;       // +16 u32 kGuestItemTailValue
inline constexpr uint32_t kGuestItemTailValue = 0x82A09C0F;
inline constexpr int32_t kGuestItemStylePage = -1;
inline constexpr int32_t kGuestItemStyleInserted = 14;

// The front-end owner holds its current menu here.
inline constexpr uint32_t kGuestOwnerCurrentMenu = 0x3EB8;

// The paint routine's layout object.
inline constexpr uint32_t kGuestLayoutKind = 0x34;     // must be kGuestLayoutKindList
inline constexpr uint32_t kGuestLayoutCount = 0x3C;    // item count
inline constexpr uint32_t kGuestLayoutY = 0x80;        // f32 per item and one more
inline constexpr uint32_t kGuestLayoutSpacing = 0xC8;  // f32
inline constexpr uint32_t kGuestLayoutKindList = 3;
inline constexpr uint32_t kGuestLayoutLast = 0x3FFFF20;

// A text buffer of the game's takes at most this many characters and a NUL.
inline constexpr uint32_t kMenuTextMaxCharacters = 120;
inline constexpr uint32_t kGuestTextBufferLast = 0x3FFFF7F;

// The acknowledgements highlight's guest values.
inline constexpr uint32_t kGuestHighlightScaleA = 0x7AB5FC;  // f32
inline constexpr uint32_t kGuestHighlightScaleB = 0x7AB600;  // f32
inline constexpr uint32_t kGuestHighlightColour = 0x7AB5F0;  // u32
inline constexpr uint32_t kGuestHighlightTarget = 0x7AC818;  // u32 pointer; colour at +12
inline constexpr uint32_t kGuestHighlightTargetLast = 0x3FFFFE3;
inline constexpr uint32_t kGuestHighlightObjectIds = 0x40;  // u32 per line
inline constexpr uint32_t kHighlightColourValue = 0x80FFFFFF;
inline constexpr float kHighlightScale = 0.6f;

// Menu input as the game's menu code passes it.
inline constexpr uint32_t kMenuInputLeft = 2;
inline constexpr uint32_t kMenuInputRight = 3;
inline constexpr uint32_t kMenuInputBack = 4;
inline constexpr uint32_t kMenuInputSelect = 5;

// The host pages.
enum MenuPage : int32_t {
  kMenuPageOptions = 0,
  kMenuPageControls = 1,
  kMenuPageAcknowledgements = 2,
};

// Process-wide, all zero while idle.
struct MenuExtensionState {
  uint32_t menu;  // guest address of the taken-over menu
  uint32_t saved_items[16];
  uint32_t saved_count;
  uint32_t saved_selection;
  uint32_t saved_menu_id;
  uint8_t saved_flag;
  uint32_t host_items[16];  // guest addresses of the page's items
  uint32_t active;
  uint32_t controls_page;
  uint32_t acknowledgements_page;
};
MenuExtensionState* menu_State();

// At every change of the front end's current menu: puts a taken-over menu back when the front end
// leaves it, takes over the generic submenu a host entry opened, and inserts the host entries into
// the main and pause menu (never twice).
void menu_OnMenuChange(uint32_t owner, uint32_t newMenu);
// Takes over a menu with a page (MenuPage); nothing while a page is shown or for an invalid menu,
// and an arena failure leaves the menu as it was.
void menu_BuildPage(uint32_t menu, int32_t page);
// Adds one host item to a game menu before the last item with id `beforeId` (0, or none: at the
// end); nothing when the id is present already, the menu is full or the arena fails.
void menu_InsertItem(uint32_t menu, uint32_t id, uint32_t beforeId);
// The id of the menu's item `index`; 0 when the menu, the index or the item pointer is not valid.
uint32_t menu_ItemIdAt(uint32_t menu, uint32_t index);
// Menu input (2 left, 3 right, 4 back, 5 select; pressed 1 on the press): 0 not handled (the game
// handles it), 1 handled, 2 handled and the game leaves the page as for its back item.
int menu_HandleInput(uint32_t menu, uint32_t input, uint32_t pressed);
// The y positions of the taken-over menu's items in the paint routine's layout object.
void menu_LayoutItems(uint32_t menu, uint32_t layout);
// Writes a host item's text into the game's label buffer (at most 120 characters and a NUL);
// nothing for an id without a host text.
void menu_WriteItemText(uint32_t id, uint32_t buffer);
// Writes a text into a label buffer of the game's: at most 120 characters and a NUL; nothing for a
// buffer outside its range.
void menu_WriteText(const char* text, uint32_t buffer);
// 1 while the acknowledgements page is shown.
int menu_AcknowledgementsActive();
// The paint routine's highlight of an acknowledgements line.
void menu_AcknowledgementsHighlight(uint32_t object, uint32_t index, uint32_t selected);
