// The 3D class (0x97) and the image blit class (0x9F) as dispatch sees them. The host side of
// both classes (state methods, draws, clears, flips and the blit into host surfaces) comes with
// the draw translation; until then the 3D class declines every method it is given (counting
// it) and the blit has nothing to draw into.
#include "runtime/nv2a/nv2a_internal.h"

bool nv2a_KelvinMethod(uint32_t, uint32_t, uint32_t) {
  PgraphState& g = nv2a_Pgraph;
  if (g.initialized == 0) return false;
  ++g.counters.methods;
  ++g.counters.declined;
  return false;
}

void nv2a_ImageBlit() {}
