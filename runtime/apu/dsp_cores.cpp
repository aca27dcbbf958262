// The GP and EP DSP cores on the DSP library. The cores are not created yet: the DSP stage always
// takes its fallback (the speaker downmix), the memory windows of both cores read 0 and drop
// writes, and there is nothing to boot, read or destroy.
#include "runtime/apu/apu_internal.h"

void apu_InitDsp(MCPXAPUState* state) {
  state->gp_core = nullptr;
  state->ep_core = nullptr;
  state->gp_active = 0;
  state->ep_active = 0;
  state->output_mode = 0;
}

void apu_DestroyDspCores(MCPXAPUState* state) {
  state->gp_core = nullptr;
  state->ep_core = nullptr;
}

void apu_DspResetControl(ApuDspCore*, uint32_t, uint32_t) {}

uint32_t apu_DspRead(ApuDspCore*, char, uint32_t) {
  return 0;
}

void apu_DspWrite(ApuDspCore*, char, uint32_t, uint32_t) {}
