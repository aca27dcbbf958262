// What input asks of the tools window: whether it is shown, and whether the free camera's keys
// reach the camera through it.
#include "runtime/devtools/devtools.h"

int devtools_WindowVisible() {
  return 0;
}
int devtools_FreeCamKeysActive(int) {
  return 0;
}
