// The free camera's world speed.
#include "runtime/devtools/devtools.h"

// The free camera is never on here, so the world runs at its own speed.
float devtools_WorldTimeScale() {
  return 1.0f;
}
