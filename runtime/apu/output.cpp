// The host audio output. No back end is opened yet: the processor runs silent.
#include "runtime/apu/apu_internal.h"

void audio_Init(MCPXAPUState*) {}

bool audio_XAudio2Active() {
  return false;
}

void audio_ShutdownXAudio2() {}

void audio_CloseWaveOut(MCPXAPUState*) {}
