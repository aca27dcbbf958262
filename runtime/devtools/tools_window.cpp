// The tools window and the free camera as the main window reaches them.
// Until the window exists nothing opens and the camera stays the game's.
#include "runtime/devtools/devtools.h"

#include <string>

namespace {

int32_t lastResultSuccess = 0;
std::string lastResultText;

void KeepResult(int32_t flag, const char* text) {
  lastResultSuccess = flag;
  lastResultText = text != nullptr ? text : "";
}

}  // namespace

void devtools_ReportSpawnResult(int32_t success, const char* text) {
  KeepResult(success, text);
}
void devtools_ReportRelationsResult(int32_t success, const char* text) {
  KeepResult(success, text);
}
void devtools_ReportTravelResult(int32_t hide, const char* text) {
  KeepResult(hide, text);
}
void devtools_SetStatusText(const char* text) {
  lastResultText = text != nullptr ? text : "";
}
const char* devtools_LastSpawnResult(int32_t* success) {
  if (success != nullptr) *success = lastResultSuccess;
  return lastResultText.c_str();
}

void devtools_SetMainWindow(void*, DevToolsBookmarkCallback) {}
void devtools_SetVisibilityCallback(DevToolsVisibilityCallback) {}
int devtools_ToggleFreeCam() {
  return 0;
}
void devtools_OpenWindow() {}
