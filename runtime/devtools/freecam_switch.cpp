// The free camera's switch and the input it takes from the pad routine and the keys.
#include "runtime/devtools/devtools.h"

int devtools_FreeCamEnabled() {
  return 0;
}
int devtools_FreeCamSetEnabled(int) {
  return 0;
}
void devtools_FreeCamTimeKey(int) {}
void devtools_FreeCamPollTestFile(uint32_t) {}
void devtools_FreeCamCapturePad(PadState*, int, int) {}
