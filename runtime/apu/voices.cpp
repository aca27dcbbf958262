// The voice processor's side of the register window and its mixing workers. Voice methods and
// the workers do not exist yet: methods written into the window are ignored and voices would
// mix serially on the APU thread.
#include "runtime/apu/apu_internal.h"

void apu_VoiceWindowWrite(MCPXAPUState*, uint32_t, uint32_t) {}

uint32_t apu_VoiceMethodRead(MCPXAPUState*, uint32_t offset) {
  // The method FIFO always reports free space.
  return offset == 0x10 ? 0x80 : 0;
}

void apu_InitVoiceWorkers(MCPXAPUState* state) {
  state->worker_count = 0;
  state->workers = nullptr;
}

void apu_StopVoiceWorkers(MCPXAPUState* state) {
  state->worker_count = 0;
}

void apu_MixVoices(MCPXAPUState*, ApuMixbins*) {
  // No voice renders yet: the mixbins stay silent.
}
