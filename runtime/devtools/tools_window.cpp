// The tools window and the free camera as the main window reaches them.
// Until the window exists nothing opens and the camera stays the game's.
#include "runtime/devtools/devtools.h"

void devtools_SetMainWindow(void*, DevToolsBookmarkCallback) {}
void devtools_SetVisibilityCallback(DevToolsVisibilityCallback) {}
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
// The free camera is never on here, so the world runs at its own speed.
float devtools_WorldTimeScale() {
  return 1.0f;
}
