// Stand-ins of the voice processor's trace lines and of the binaural filter. The traces have no
// switches yet and print nothing; the binaural filter is not built, so voices keep no target
// and HRTF stays disabled (the renderer never calls the filter while it is).
#include "runtime/apu/apu_internal.h"

void apu_TraceVoiceOn(MCPXAPUState*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void apu_TracePitch(MCPXAPUState*, uint32_t, uint32_t) {}
void apu_TraceHeadroom(uint32_t, uint32_t) {}
void apu_TraceHrtfTarget(uint32_t, uint32_t, uint32_t) {}
void apu_TraceHrtfTable(MCPXAPUState*, uint32_t) {}
void apu_TraceHrtfVoice(MCPXAPUState*, uint32_t, float, float[kApuFrameSamples][2]) {}
void apu_TraceSsl(MCPXAPUState*, const char*, uint32_t, int32_t, int32_t, uint32_t, uint32_t,
                  uint32_t, uint32_t) {}
void apu_TraceEnvelope(MCPXAPUState*, const char*, uint32_t) {}
void apu_TraceStarvation(MCPXAPUState*, uint32_t, int32_t) {}
void apu_TraceVoiceEnergy(uint32_t, double, double, float) {}
void apu_TraceMpChain(MCPXAPUState*, uint32_t, uint32_t) {}

void apu_HrtfSetTarget(MCPXAPUState*, uint32_t, uint32_t) {}
void apu_HrtfFilter(MCPXAPUState*, uint32_t, float[kApuFrameSamples][2]) {}

// The streams' dump has no streams to write until the diagnostics exist.
void apu_DumpStreams() {}
