// Tests of the address register update under each modifier: linear, modulo, multiple
// wrap-around and reverse carry.
#include <gtest/gtest.h>

#include "tests/dsp/core/dsp_fixture.h"

namespace {

// One update of R3: mask is the core's address mask, and m, n and r are loaded into M3, N3 and R3
// before the call. The step is given twice, as the signed delta and as N with subtract_n, because
// the modifiers differ in which one they use.
struct Case {
  const char* what;
  uint32_t mask;
  uint32_t m;
  uint32_t n;
  uint32_t r;
  int32_t delta;
  uint32_t expected;
  uint32_t subtract_n = 0;  // the (Rn)-Nn form
};

// The modulo rows pin a single correction by M + 1, not a full reduction: with M = 7, 0x24 + 12 is
// 0x30, past the buffer end 0x27, and taking off 8 once gives 0x28, outside the buffer. A step
// that is a multiple of the block size is not corrected, so 0x20 + 16 stays 0x30.
TEST(DspUpdateAddress, EachModifierMovesTheRegisterAsTheInstructionSetSays) {
  const Case cases[] = {
      {"linear wraps at the mask", 0xFFFF, 0xFFFF, 0, 0xFFFF, 1, 0},
      {"linear backwards", 0xFFFFFF, 0xFFFFFF, 0, 5, -6, 0xFFFFFF},
      {"linear by a large step", 0xFFFFFF, 0xFFFFFF, 0, 0x10, 0x100, 0x110},
      {"modulo 16 up past the end", 0xFFFFFF, 15, 0, 0x1F, 1, 0x10},
      {"modulo 16 down past the start", 0xFFFFFF, 15, 0, 0x10, -1, 0x1F},
      {"modulo 16 inside the buffer", 0xFFFFFF, 15, 0, 0x15, 2, 0x17},
      {"modulo 16 up onto the upper address", 0xFFFFFF, 15, 0, 0x1E, 1, 0x1F},
      {"modulo 16 down onto the base", 0xFFFFFF, 15, 0, 0x11, -1, 0x10},
      {"modulo 16 by 3 across the end", 0xFFFFFF, 15, 0, 0x1E, 3, 0x11},
      {"modulo 8 jumps two blocks by 16", 0xFFFFFF, 7, 0, 0x20, 16, 0x30},
      {"modulo 8 wraps a step of 12 once", 0xFFFFFF, 7, 0, 0x24, 12, 0x28},
      {"modulo 16 jumps a buffer up", 0xFFFFFF, 15, 0, 0x13, 16, 0x23},
      {"modulo 16 jumps a buffer down", 0xFFFFFF, 15, 0, 0x13, -16, 0x03},
      {"modulo 10 up past the end", 0xFFFFFF, 9, 0, 0x19, 1, 0x10},
      {"modulo 10 down past the start", 0xFFFFFF, 9, 0, 0x10, -1, 0x19},
      // A jump needs a multiple of the 2^k block (16 for modulo 10), not of M + 1.
      {"modulo 10 by its size goes once round up", 0xFFFFFF, 9, 0, 0x12, 10, 0x12},
      {"modulo 10 by its size goes once round down", 0xFFFFFF, 9, 0, 0x12, -10, 0x12},
      {"modulo 10 jumps a block up by 16", 0xFFFFFF, 9, 0, 0x12, 16, 0x22},
      {"modulo 10 jumps two blocks down by 32", 0xFFFFFF, 9, 0, 0x32, -32, 0x12},
      {"modulo 5 by -5 stays in the buffer", 0xFFFFFF, 4, 0, 2, -5, 2},
      {"modulo 5 jumps a block by 8", 0xFFFFFF, 4, 0, 2, 8, 10},
      {"modulo 5 jumps a block down by -8", 0xFFFFFF, 4, 0, 0x0A, -8, 2},
      {"modulo keeps the mask", 0xFFFF, 15, 0, 0xFFFF, 1, 0xFFF0},
      {"multiple wrap-around", 0xFFFFFF, 0x800F, 0, 0x123F, 1, 0x1230},
      {"multiple wrap-around down", 0xFFFFFF, 0x800F, 0, 0x1230, -1, 0x123F},
      {"reverse carry by N = 0 leaves R", 0xFFFF, 0, 0, 0x1234, 1, 0x1234},
      {"reverse carry ignores the step", 0xFFFFFF, 0, 8, 0, -5, 8},
      {"reverse carry subtracts N = 8 from 0", 0xFFFFFF, 0, 8, 0, -8, 0xF, 1},
      {"reverse carry adds N = 6, the carry running down", 0xFFFFFF, 0, 6, 0x125, 6, 0x120},
      {"reverse carry subtracts N = 6", 0xFFFFFF, 0, 6, 0x120, -6, 0x125, 1},
      {"reverse carry adds N = 3", 0xFFFFFF, 0, 3, 0x43, 3, 0x41},
      {"reverse carry subtracts N = 3", 0xFFFFFF, 0, 3, 0x41, -3, 0x43, 1},
      {"reverse carry adds N = 10 in 16 bits", 0xFFFF, 0, 0xA, 0xF00C, 10, 0xF001},
      {"reverse carry subtracts N = 10 in 16 bits", 0xFFFF, 0, 0xA, 0xF001, -10, 0xF00C, 1},
      {"reverse carry by the top bit of 16 carries downwards", 0xFFFF, 0, 0x8000, 0x8001, 1,
       0x4001},
      {"modifier 0x800000 leaves R", 0xFFFFFF, 0x800000, 0, 0x1234, 1, 0x1234},
      {"modifier 0xFFFFFE leaves R", 0xFFFFFF, 0xFFFFFE, 0, 0x1234, 1, 0x1234},
  };
  for (const Case& c : cases) {
    // A new core per row keeps the registers of one modifier from reaching the next row.
    dsptest::Handle dsp = dsptest::BareCore(c.mask);
    DspCore& core = dsp->core;
    core.regs[DSP_REG_M0 + 3] = c.m;
    core.regs[DSP_REG_N0 + 3] = c.n;
    core.regs[DSP_REG_R0 + 3] = c.r;
    // Reverse carry takes its amount from N3 and its direction from subtract_n. For R = 0x125 and
    // N = 6 the carry out of bit 2 moves to bit 1 and then to bit 0, which clears all three and
    // leaves 0x120.
    dsp_UpdateAddress(&core, 3, c.delta, c.subtract_n);
    EXPECT_EQ(core.regs[DSP_REG_R0 + 3], c.expected) << c.what;
    // R2 was not loaded, so a nonzero value here means the update wrote to a neighbouring
    // register.
    EXPECT_EQ(core.regs[DSP_REG_R0 + 2], 0u) << c.what;
  }
}

TEST(DspUpdateAddress, ReverseCarryWalksTheBitReversedSequence) {
  dsptest::Handle dsp = dsptest::BareCore();
  DspCore& core = dsp->core;
  core.regs[DSP_REG_M0] = 0;
  // N = 8 is the top bit of the low four, so a carry running downwards stays in bits 3 to 0 and
  // the 0x120 above them must not change.
  core.regs[DSP_REG_N0] = 8;  // k = 4
  core.regs[DSP_REG_R0] = 0x120;
  // From 0 the first add gives 8; the next clears bit 3 and carries into bit 2, giving 4. Sixteen
  // steps visit each four-bit value once and end at 0.
  const uint32_t expected[] = {8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15, 0};
  for (uint32_t value : expected) {
    dsp_UpdateAddress(&core, 0, 8, 0);
    EXPECT_EQ(core.regs[DSP_REG_R0], 0x120 | value);
  }
  // (Rn)-Nn walks the same sequence backwards.
  for (int i = 14; i >= -1; --i) {
    dsp_UpdateAddress(&core, 0, -8, 1);
    // The forward walk ended on expected[15], so the first step back lands on expected[14]; i = -1
    // stands for the start value 0 that precedes expected[0].
    EXPECT_EQ(core.regs[DSP_REG_R0], 0x120 | (i < 0 ? 0 : expected[i]));
  }
}

}  // namespace
