// The draw pair's diagnostic points: the traces and captures before and after each draw. None of
// them changes what is drawn; until the trace families are called from here each point reports
// nothing.
#include "runtime/nv2a/nv2a_internal.h"

void nv2a_TraceDrawBefore(const Nv2aDrawTrace&) {}

void nv2a_CaptureDrawAfter(const Nv2aDrawTrace&) {}

void nv2a_TraceDrawAfter(const Nv2aDrawTrace&) {}
