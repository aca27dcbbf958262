// The window and filter rows of the draw pair's switch table: traces of chosen draws, chosen by
// draw number, target, source, vertex base, texture offset or program.
#include "runtime/nv2a/nv2a_internal.h"

void nv2a_TraceFilterRowsBefore(const Nv2aDrawTrace&) {}
void nv2a_TraceFilterRowsAfter(const Nv2aDrawTrace&) {}
