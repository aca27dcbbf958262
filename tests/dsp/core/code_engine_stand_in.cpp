// The code engine as the core tests see it: a record of what the core asked for. The test
// program links it in place of the library's engine, so the core is tested on its own.
#include "tests/dsp/core/dsp_fixture.h"

DspCodeEngine* dsp_CreateCodeEngine(uint32_t p_size, uint32_t address_mask) {
  return new DspCodeEngine{p_size, address_mask, 0};
}

void dsp_FlushCodeEngine(DspCodeEngine* engine) {
  engine->flushes += 1;
}

void dsp_DestroyCodeEngine(DspCodeEngine* engine) {
  delete engine;
}
