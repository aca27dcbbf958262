// A stand-in for the front-end probe dump of the hooks, which the core's call-history dump calls
// (installed by the fixture module's start). It prints one marker line so tests can see where the
// call history dump calls it. (The pusher's progress and the put-register capture that the
// diagnostics read are the core's own records.)
#include <cstdio>

#include "runtime/core/core.h"

void hook_FrontendPostLuaDump() {
  std::fprintf(stderr, "[FRONTEND-POST-LUA-DUMP] stand-in\n");
}
