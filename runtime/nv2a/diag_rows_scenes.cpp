// The recognised-scene rows of the draw pair's switch table: traces and captures of draws that
// look like one of the game's known scenes (clouds, rain, full-screen quads, flares, glow, sky).
#include "runtime/nv2a/nv2a_internal.h"

void nv2a_TraceSceneRowsBefore(const Nv2aDrawTrace&) {}
void nv2a_TraceSceneRowsAfter(const Nv2aDrawTrace&) {}
