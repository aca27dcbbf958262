// The capture and dump rows of the draw pair's switch table: pictures of chosen targets and raw
// vertex, constant and program dumps of chosen array draws.
#include "runtime/nv2a/nv2a_internal.h"

void nv2a_CaptureRowsBefore(const Nv2aDrawTrace&) {}
void nv2a_CaptureRowsAfter(const Nv2aDrawTrace&) {}
