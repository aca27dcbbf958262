// Tests of the system stack: push and pop on the on-chip stack and with the stack extension,
// stack-error raising, and the SP and SSL writes of moves.
#include <gtest/gtest.h>

#include "tests/dsp/core/dsp_fixture.h"

namespace {

using dsptest::Handle;
using dsptest::MapBuilder;

constexpr uint32_t kSen = 1u << 20;

// Bit 1 of the first pending word marks a raised stack error. Tests that push or pop repeatedly on
// one core zero the word between steps, so that an earlier error is not counted again.
bool StackErrorPending(const DspCore& core) {
  return (core.pending[0] & 2) != 0;
}

// The pointer moves before the store, so the new entry lands in slot after & 15. A push from 0x0F
// carries into bit 4, the flag SE, and gives 0x10. The error is raised when SE goes from clear to
// set with the interrupt enabled: 0x2F to 0x30 raises it, 0x10 to 0x11 does not.
TEST(DspStackPush, OnChipPointerFlagsAndStackError) {
  struct Case {
    uint32_t sp;
    bool enabled;
    uint32_t after;
    bool raised;
  };
  const Case cases[] = {
      {0x00, true, 0x01, false},  {0x0E, true, 0x0F, false}, {0x0F, true, 0x10, true},
      {0x0F, false, 0x10, false}, {0x10, true, 0x11, false}, {0x2F, true, 0x30, true},
  };
  for (const Case& c : cases) {
    Handle dsp = dsptest::BareCore();
    DspCore& core = dsp->core;
    if (!c.enabled) core.irq_priority[1] = 0xFF;
    core.regs[DSP_REG_SP] = c.sp;
    // The top bytes 0xFF and 0xAA must be dropped, as entries are 24 bits wide. The 1 asks for the
    // SSL half to be written too.
    dsp_StackPush(&core, 0xFF123456, 1, 0xAA654321);
    EXPECT_EQ(core.regs[DSP_REG_SP], c.after) << std::hex << c.sp;
    EXPECT_EQ(StackErrorPending(core), c.raised) << std::hex << c.sp;
    EXPECT_EQ(core.ssh_stack[c.after & 15], 0x123456u);
    EXPECT_EQ(core.ssl_stack[c.after & 15], 0x654321u);
    EXPECT_EQ(core.regs[DSP_REG_SSH], 0x123456u);
    EXPECT_EQ(core.regs[DSP_REG_SSL], 0x654321u);
  }
}

// With the flag at 0 the argument 0x99 is ignored, but the SSL register must still follow the new
// top of stack, so it shows the old 0x777 of slot 3.
TEST(DspStackPush, WithoutTheSslWriteTheEntryKeepsItsLowHalf) {
  Handle dsp = dsptest::BareCore();
  DspCore& core = dsp->core;
  core.ssl_stack[3] = 0x777;
  core.regs[DSP_REG_SP] = 2;
  dsp_StackPush(&core, 0x55, 0, 0x99);
  EXPECT_EQ(core.ssh_stack[3], 0x55u);
  EXPECT_EQ(core.ssl_stack[3], 0x777u);
  EXPECT_EQ(core.regs[DSP_REG_SSL], 0x777u);
}

// The entry is read before the pointer moves: SP 0x05 returns slot 5, SSH in the low 32 bits and
// SSL in the high 32, then SP becomes 4 and the registers mirror slot 4. Going below slot 0 yields
// 0x3F, which is UF, SE and pointer 15 together.
TEST(DspStackPop, OnChipPointerFlagsAndStackError) {
  struct Case {
    uint32_t sp;
    uint32_t after;
    bool raised;
  };
  const Case cases[] = {
      {0x00, 0x3F, true},  // underflow sets SE and UF and leaves pointer 15
      {0x01, 0x00, false},
      {0x05, 0x04, false},
      {0x10, 0x3F, false},  // SE already set: nothing raised
  };
  for (const Case& c : cases) {
    Handle dsp = dsptest::BareCore();
    DspCore& core = dsp->core;
    for (uint32_t i = 0; i < 16; ++i) {
      core.ssh_stack[i] = 0x100 + i;
      core.ssl_stack[i] = 0x200 + i;
    }
    core.regs[DSP_REG_SP] = c.sp;
    uint64_t pair = dsp_StackPop(&core);
    uint32_t slot = c.sp & 15;
    EXPECT_EQ(pair, (0x100u + slot) | uint64_t(0x200u + slot) << 32) << std::hex << c.sp;
    EXPECT_EQ(core.regs[DSP_REG_SP], c.after) << std::hex << c.sp;
    EXPECT_EQ(StackErrorPending(core), c.raised) << std::hex << c.sp;
    EXPECT_EQ(core.regs[DSP_REG_SSH], 0x100u + (c.after & 15));
    EXPECT_EQ(core.regs[DSP_REG_SSL], 0x200u + (c.after & 15));
  }
}

TEST(DspStackPush, ExtensionOverflowCountsAndWraps) {
  Handle dsp = dsptest::BareCore();
  DspCore& core = dsp->core;
  core.regs[DSP_REG_OMR] |= kSen;
  core.regs[DSP_REG_SZ] = 0xFFFFFF;
  core.regs[DSP_REG_SP] = 0xFFFFFF;
  dsp_StackPush(&core, 1, 1, 2);
  EXPECT_EQ(core.regs[DSP_REG_SP], 0u);
  EXPECT_TRUE(core.regs[DSP_REG_OMR] & (1u << 18));
  EXPECT_TRUE(StackErrorPending(core));
  EXPECT_EQ(core.regs[DSP_REG_SC], 1u);

  // EOV already set: a second overflow raises nothing new.
  core.pending[0] = 0;
  // The wrapped push left SP at 0, so a size of 0 makes the next push start at the limit again.
  core.regs[DSP_REG_SZ] = 0;
  dsp_StackPush(&core, 3, 1, 4);
  EXPECT_EQ(core.regs[DSP_REG_SP], 1u);
  EXPECT_FALSE(StackErrorPending(core));
}

// With SC at 14 the on-chip part counts as full, so the push saves an old entry at EP, SSH then
// SSL, and moves EP up by two. SC stays at 14 because one entry left and one arrived. OMR bit 16
// chooses Y memory over X for the spill, and the other buffer must stay zero.
TEST(DspStackPush, FullOnChipStackSpillsTheOldestEntryToMemory) {
  struct Case {
    bool in_y;
  };
  for (Case c : {Case{false}, Case{true}}) {
    uint32_t x[8] = {};
    uint32_t y[8] = {};
    Handle dsp = MapBuilder()
                     .Buffer(DSP_SPACE_X, 0x100, 0x108, x)
                     .Buffer(DSP_SPACE_Y, 0x100, 0x108, y)
                     .Create();
    DspCore& core = dsp->core;
    core.regs[DSP_REG_OMR] |= kSen | (c.in_y ? 1u << 16 : 0);
    // This is well above SP, so the push spills without also overflowing the extended stack.
    core.regs[DSP_REG_SZ] = 0x1000;
    core.regs[DSP_REG_SP] = 20;
    core.regs[DSP_REG_SC] = 14;
    core.regs[DSP_REG_EP] = 0x100;
    core.ssh_stack[7] = 0xAAA;  // (old SP + 3) & 15: the oldest entry on chip
    core.ssl_stack[7] = 0xBBB;
    dsp_StackPush(&core, 0x11, 1, 0x22);
    uint32_t* memory = c.in_y ? y : x;
    uint32_t* other = c.in_y ? x : y;
    EXPECT_EQ(memory[0], 0xAAAu);
    EXPECT_EQ(memory[1], 0xBBBu);
    EXPECT_EQ(other[0] | other[1], 0u);
    EXPECT_EQ(core.regs[DSP_REG_EP], 0x102u);
    EXPECT_TRUE(core.regs[DSP_REG_OMR] & (1u << 19));
    EXPECT_EQ(core.regs[DSP_REG_SC], 14u);
    EXPECT_EQ(core.regs[DSP_REG_SP], 21u);
    EXPECT_EQ(core.ssh_stack[21 & 15], 0x11u);
  }
}

// One core serves the whole test, so each row sets SP, SC, EP and the target slot anew. A refill
// undoes a spill in reverse: with EP at 0x106, SSL comes from 0x105 and SSH from 0x104. For SP 9
// the entry goes to slot (9 + 14) & 15 = 7, just below the new top, and SC stays at 2 because one
// entry left and one came in. With SP 2 and SC 2 nothing lies deeper, so nothing is read.
TEST(DspStackPop, ExtensionUnderflowAndRefill) {
  uint32_t x[8] = {0, 0, 0, 0, 0x333, 0x444, 0, 0};
  Handle dsp = MapBuilder().Buffer(DSP_SPACE_X, 0x100, 0x108, x).Create();
  DspCore& core = dsp->core;
  core.regs[DSP_REG_OMR] |= kSen;

  core.regs[DSP_REG_SP] = 0;
  dsp_StackPop(&core);
  EXPECT_EQ(core.regs[DSP_REG_SP], 0xFFFFFFu);
  EXPECT_TRUE(core.regs[DSP_REG_OMR] & (1u << 17));
  EXPECT_TRUE(StackErrorPending(core));

  core.pending[0] = 0;
  core.regs[DSP_REG_SP] = 0;
  dsp_StackPop(&core);  // EUN already set
  EXPECT_FALSE(StackErrorPending(core));

  struct Case {
    uint32_t sp;
    uint32_t sc;
    uint32_t sc_after;
    bool refills;
  };
  const Case cases[] = {
      {9, 2, 2, true},
      {2, 2, 1, false},
      {9, 5, 4, false},
      {9, 0, 0, false},
  };
  for (const Case& c : cases) {
    core.regs[DSP_REG_SP] = c.sp;
    core.regs[DSP_REG_SC] = c.sc;
    core.regs[DSP_REG_EP] = 0x106;
    uint32_t slot = (c.sp + 14) & 15;
    core.ssh_stack[slot] = 0;
    core.ssl_stack[slot] = 0;
    dsp_StackPop(&core);
    EXPECT_EQ(core.regs[DSP_REG_SP], c.sp - 1);
    EXPECT_EQ(core.regs[DSP_REG_SC], c.sc_after) << c.sp << "/" << c.sc;
    EXPECT_EQ(core.regs[DSP_REG_EP], c.refills ? 0x104u : 0x106u);
    EXPECT_EQ(core.ssh_stack[slot], c.refills ? 0x333u : 0u);
    EXPECT_EQ(core.ssl_stack[slot], c.refills ? 0x444u : 0u);
  }
}

// Without the extension the value is cut to six bits, so 0x47 becomes 0x07, and writing 0x10
// raises the enabled error only if the old SP had neither SE nor UF set. With the extension all 24
// bits are pointer, so 0x10 is merely a depth and raises nothing. The mirrors reload from slot
// value & 15 either way.
TEST(DspStackPointerWrite, MasksRaisesAndMirrors) {
  struct Case {
    uint32_t omr;
    uint32_t old_sp;
    bool enabled;
    uint32_t value;
    uint32_t sp;
    bool raised;
  };
  const Case cases[] = {
      {0, 0x00, true, 0x10, 0x10, true},
      {0, 0x00, true, 0x47, 0x07, false},
      {0, 0x00, false, 0x10, 0x10, false},
      {0, 0x10, true, 0x30, 0x30, false},  // SE already set
      {0, 0x20, true, 0x10, 0x10, false},  // UF already set
      {kSen, 0x00, true, 0x123456, 0x123456, false},
      {kSen, 0x00, true, 0xFF000010, 0x000010, false},
  };
  for (const Case& c : cases) {
    Handle dsp = dsptest::BareCore();
    DspCore& core = dsp->core;
    for (uint32_t i = 0; i < 16; ++i) {
      core.ssh_stack[i] = 0x100 + i;
      core.ssl_stack[i] = 0x200 + i;
    }
    core.regs[DSP_REG_OMR] |= c.omr;
    core.regs[DSP_REG_SP] = c.old_sp;
    if (!c.enabled) core.irq_priority[1] = 0xFF;
    dsp_ApplyStackPointerWrite(&core, c.value);
    EXPECT_EQ(core.regs[DSP_REG_SP], c.sp) << std::hex << c.value;
    EXPECT_EQ(StackErrorPending(core), c.raised) << std::hex << c.value;
    EXPECT_EQ(core.regs[DSP_REG_SSH], 0x100u + (c.value & 15));
    EXPECT_EQ(core.regs[DSP_REG_SSL], 0x200u + (c.value & 15));
  }
}

TEST(DspSslWrite, SlotZeroHoldsNothingWithoutTheExtension) {
  struct Case {
    uint32_t omr;
    uint32_t sp;
    uint32_t stored;
  };
  const Case cases[] = {{0, 0x10, 0}, {0, 0x00, 0}, {0, 0x11, 0xABCDEF}, {kSen, 0x10, 0xABCDEF}};
  for (const Case& c : cases) {
    Handle dsp = dsptest::BareCore();
    DspCore& core = dsp->core;
    core.regs[DSP_REG_OMR] |= c.omr;
    core.regs[DSP_REG_SP] = c.sp;
    // A nonzero filler shows that slot 0 is overwritten with 0 rather than skipped.
    core.ssl_stack[c.sp & 15] = 0x999;
    dsp_ApplySslWrite(&core, 0xFFABCDEF);
    EXPECT_EQ(core.ssl_stack[c.sp & 15], c.stored) << std::hex << c.sp;
    EXPECT_EQ(core.regs[DSP_REG_SSL], c.stored);
  }
}

}  // namespace
