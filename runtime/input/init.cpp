// Input start-up. There are no input devices yet, so there is nothing to probe or reset.
#include "runtime/input/input.h"

void input_Init() {}
