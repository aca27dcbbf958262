// Counters one hook family keeps and another family's traces wait for.
#pragma once

#include <cstdint>

// Menu label lines written so far (the menu paint trace adds one a line); the 2D brush texture
// trace stays quiet until there is one.
extern uint64_t hook_MenuLabelLineCount;
