// The 3D class (0x97) as dispatch sees it. Its host side (state methods, draws, clears and
// flips) comes with the draw translation; until then it declines every method it is given,
// counting it.
#include "runtime/nv2a/nv2a_internal.h"

bool nv2a_KelvinMethod(uint32_t, uint32_t, uint32_t) {
  PgraphState& g = nv2a_Pgraph;
  if (g.initialized == 0) return false;
  ++g.counters.methods;
  ++g.counters.declined;
  return false;
}


void nv2a_FlushDraw() {
  // No method opens a BEGIN_END block while the 3D class declines them all.
  nv2a_Pgraph.beginEndOpen = 0;
}
