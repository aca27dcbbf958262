// The setup window's place in the program. Its drawing, artwork and message loop come with the
// window itself; until then the artwork never loads, so every road that needs the window ends
// on its failure road (the preview exits 5, the window road shows the artwork message and
// exits 1).
#include "setup/setup.h"

bool setup_LoadArtwork() {
  return false;
}

void setup_ReleaseArtwork() {}

bool setup_RenderStatePng(int state, int width, int height, const std::wstring& path) {
  return false;
}

HWND setup_CreateWindow(HINSTANCE instance) {
  return nullptr;
}

int setup_RunWindowLoop() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

void setup_RefreshWindow() {
  if (g_setupFolders.window != nullptr) InvalidateRect(g_setupFolders.window, nullptr, FALSE);
}
