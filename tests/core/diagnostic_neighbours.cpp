// Stand-ins for what the core's diagnostics read from other folders: the pusher's progress and
// the put-register capture of the GPU bridge, and the front-end probe dump of the hooks. The
// probe dump prints one marker line so tests can see where the call history dump calls it.
#include <cstdio>

#include "runtime/core/core.h"

PfifoProgress nv2a_PfifoProgress{};
MmioPutCapture nv2a_MmioPutCapture{};

void hook_FrontendPostLuaDump() {
  std::fprintf(stderr, "[FRONTEND-POST-LUA-DUMP] stand-in\n");
}
