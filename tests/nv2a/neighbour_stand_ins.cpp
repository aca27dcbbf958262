// What the core's crash report reaches in the hooks folder, for this test program: the
// front-end probe dump (no probe exists here).
#include "runtime/core/core.h"

void hook_FrontendPostLuaDump() {}
