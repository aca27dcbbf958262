// Hardware loops in compiled blocks: the inline test of DO and DOR bodies and the inline forms
// of DO, DOR and REP that the block driver asks for. No loop is compiled inline yet: a DO or
// DOR goes to the dispatcher and ends its block, and a REP names its missing family.
#include "dsp/emit/emit.h"

bool dsp_LoopInlineAccepted(EmitContext* ctx, uint32_t first, uint32_t last,
                            uint32_t* instructions) {
  (void)ctx;
  (void)first;
  (void)last;
  *instructions = 0;
  return false;
}

void dsp_EmitInlineLoop(EmitContext* ctx, const DecodedInstruction& instruction, uint32_t pc,
                        uint32_t next_word, uint32_t last) {
  (void)ctx;
  (void)pc;
  (void)next_word;
  (void)last;
  dsp_EmitNotBuilt(instruction);
}

uint32_t dsp_EmitInlineRepeat(EmitContext* ctx, const DecodedInstruction& instruction, uint32_t pc,
                              uint32_t next_word) {
  (void)ctx;
  (void)pc;
  (void)next_word;
  dsp_EmitNotBuilt(instruction);
}
