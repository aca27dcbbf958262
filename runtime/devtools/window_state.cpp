// What input asks of the tools window: whether it is shown, and whether the free camera's keys
// reach the camera while it has the keyboard.
#include "runtime/devtools/devtools.h"
#include "runtime/devtools/devtools_internal.h"

#include <windows.h>

namespace {

// Both handles start null and change only through devtools_SetWindowHandles. The queries below
// read null as "no such window" and answer 0.
void* toolsWindow = nullptr;
void* gameWindow = nullptr;

bool FocusInTextControl(HWND game) {
  GUITHREADINFO info{};
  // GetGUIThreadInfo fails unless cbSize is set before the call.
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(game, nullptr), &info) ||
      info.hwndFocus == nullptr)
    return false;
  wchar_t name[32] = {};
  GetClassNameW(info.hwndFocus, name, 32);
  // ComboLBox is the window class of a combo box's list, so typing in an open drop-down counts as
  // text entry. A plain list box isn't matched, and the camera keys keep working there.
  return lstrcmpiW(name, L"Edit") == 0 || lstrcmpiW(name, L"ComboBox") == 0 ||
         lstrcmpiW(name, L"ComboLBox") == 0;
}

}  // namespace

void* devtools_ToolsWindowHandle() {
  return toolsWindow;
}
void* devtools_GameWindowHandle() {
  return gameWindow;
}
void devtools_SetWindowHandles(void* tools, void* game) {
  toolsWindow = tools;
  gameWindow = game;
}

int devtools_WindowVisible() {
  HWND window = static_cast<HWND>(devtools_ToolsWindowHandle());
  return window != nullptr && IsWindowVisible(window) ? 1 : 0;
}

int devtools_FreeCamKeysActive(int checkFocus) {
  HWND tools = static_cast<HWND>(devtools_ToolsWindowHandle());
  HWND game = static_cast<HWND>(devtools_GameWindowHandle());
  if (tools == nullptr || !IsWindowVisible(tools) || !devtools_FreeCamEnabled() ||
      game == nullptr || IsIconic(game))
    return 0;
  HWND foreground = GetForegroundWindow();
  if (foreground != game && foreground != tools) return 0;
  // Runs last, after the foreground test. With checkFocus 0, the keys stay active even while a
  // text control has the focus.
  if (checkFocus != 0 && FocusInTextControl(game)) return 0;
  return 1;
}
