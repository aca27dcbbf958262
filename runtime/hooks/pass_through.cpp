// The hooks whose own behaviour is not built yet. Each keeps the retail behaviour: a value
// replacement gives the value back, a branch decision lets the retail path run, an observer does
// nothing.
#include "runtime/hooks/hooks.h"
#include "runtime/input/input.h"

// ---- Display, HUD and camera-option hooks ----


// ---- Menu, front-end and input hooks ----


// ---- Test automation drivers ----


// ---- Retail movie hooks ----


// ---- Voice fallback and HQ audio hooks ----


// ---- Movie decoder dumps and counters ----


