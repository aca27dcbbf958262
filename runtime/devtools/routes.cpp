// Developer tools: the calls up into input that the start-up installs, so that includes keep
// pointing down. Until then the slots are empty routines.
#include "runtime/devtools/devtools.h"

namespace {

void NoSuppress(int) {}
void NoLook(float* x, float* y) {
  if (x != nullptr) *x = 0.0f;
  if (y != nullptr) *y = 0.0f;
}
int NoControlKey(int) {
  return 0;
}
float NoAxis() {
  return 0.0f;
}

const DevToolsInputCalls kEmpty{&NoSuppress, &NoLook, &NoControlKey, &NoAxis};
DevToolsInputCalls installed = kEmpty;

}  // namespace

void devtools_SetInputCalls(const DevToolsInputCalls* calls) {
  installed = kEmpty;
  if (calls == nullptr) return;
  if (calls->setKeyboardSuppressed != nullptr)
    installed.setKeyboardSuppressed = calls->setKeyboardSuppressed;
  if (calls->takeMouseLookDelta != nullptr)
    installed.takeMouseLookDelta = calls->takeMouseLookDelta;
  if (calls->isFreeCamControlKey != nullptr)
    installed.isFreeCamControlKey = calls->isFreeCamControlKey;
  if (calls->freeCamVerticalAxis != nullptr)
    installed.freeCamVerticalAxis = calls->freeCamVerticalAxis;
}

const DevToolsInputCalls& devtools_InputCalls() {
  return installed;
}
