// Until the hooks know the game's camera object, it is never ready, so a refresh does nothing.
#include "runtime/hooks/hooks.h"

void hook_CameraProjectionRefresh() {}
