// Deferred condition codes: data ALU emitters record what their flags need, and the code that
// computes them is emitted only where SR is read, before the limited accumulator read and at
// the end of the function. This file holds the fold and the drop that the register cache and
// the block frame call.
#include <cstdio>

#include "dsp/emit/emit.h"

void dsp_EmitMaterializeFlags(EmitContext* ctx) {
  PendingFlags pending = ctx->flags;
  if (pending.kind == kFlagsNone) return;
  // Cleared first, so that the SR reads made while folding do not fold again.
  ctx->flags.kind = kFlagsNone;
  // No emitter of this library records a kind yet; the data ALU families bring their folds.
  char message[96];
  std::snprintf(message, sizeof message, "DSP emitter: pending flag kind %u has no fold",
                unsigned(pending.kind));
  dsp_Fatal(message);
}

void dsp_EmitDropFlags(EmitContext* ctx) {
  ctx->flags.kind = kFlagsNone;
}
