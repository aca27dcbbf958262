// Until the translator exists there is no surface to render at another size and no haze to
// draw: the settings have nowhere to go.
#include "runtime/nv2a/nv2a.h"

void nv2a_SetHazeMode(int) {}
void nv2a_SetInternalResolution(uint32_t, uint32_t) {}
