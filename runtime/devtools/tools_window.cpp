// The tools window, the free camera and the frame-time overlay as the main window reaches them.
// Until the window exists nothing opens: the camera stays the game's and no overlay is drawn.
#include "runtime/devtools/devtools.h"

void devtools_SetMainWindow(void*, DevToolsBookmarkCallback) {}
void devtools_SetVisibilityCallback(DevToolsVisibilityCallback) {}
void devtools_InstallFpsOverlay() {}
void devtools_ToggleFreeCam() {}
void devtools_OpenWindow() {}
int devtools_FreeCamEnabled() {
  return 0;
}
int devtools_WindowVisible() {
  return 0;
}
void devtools_FreeCamSetEnabled(int) {}
int devtools_FreeCamKeysActive(int) {
  return 0;
}
void devtools_FreeCamTimeKey(int) {}
void devtools_FreeCamPollTestFile(uint32_t) {}
void devtools_FreeCamCapturePad(PadState*, int, int) {}
