// The front-end menu extension. Until the pages are wired in, every entry point leaves the game's
// menus as the game made them.
#include "runtime/menu/menu.h"

namespace {
MenuExtensionState extension{};
}  // namespace

MenuExtensionState* menu_State() {
  return &extension;
}
void menu_OnMenuChange(uint32_t, uint32_t) {}
void menu_BuildPage(uint32_t, int32_t) {}
void menu_InsertItem(uint32_t, uint32_t, uint32_t) {}
uint32_t menu_ItemIdAt(uint32_t, uint32_t) {
  return 0;
}
int menu_HandleInput(uint32_t, uint32_t, uint32_t) {
  return 0;
}
void menu_LayoutItems(uint32_t, uint32_t) {}
void menu_WriteItemText(uint32_t, uint32_t) {}
int menu_AcknowledgementsActive() {
  return 0;
}
void menu_AcknowledgementsHighlight(uint32_t, uint32_t, uint32_t) {}
