// The game side's answers to the tools window's requests. They are kept as the last result until
// the window exists; from then on the window's handlers show them in its controls.
#include "runtime/devtools/devtools.h"
#include "runtime/devtools/devtools_internal.h"

#include <string>

namespace {

const DevToolsWindowReports* window = nullptr;
int32_t lastFlag = 0;
std::string lastText;

void Keep(int32_t flag, const char* text) {
  lastFlag = flag;
  lastText = text != nullptr ? text : "";
}

}  // namespace

void devtools_SetWindowReports(const DevToolsWindowReports* reports) {
  window = reports;
}

void devtools_ReportSpawnResult(int32_t success, const char* text) {
  Keep(success, text);
  if (window != nullptr) window->spawn(success, text);
}

void devtools_ReportRelationsResult(int32_t success, const char* text) {
  Keep(success, text);
  if (window != nullptr) window->relations(success, text);
}

void devtools_ReportTravelResult(int32_t hide, const char* text) {
  Keep(hide, text);
  if (window != nullptr) window->travel(hide, text);
}

void devtools_SetStatusText(const char* text) {
  lastText = text != nullptr ? text : "";
  if (window != nullptr) window->status(text != nullptr ? text : "");
}

const char* devtools_LastSpawnResult(int32_t* success) {
  if (success != nullptr) *success = lastFlag;
  return lastText.c_str();
}
