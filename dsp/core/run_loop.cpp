// The driver of execution: dsp_Run runs compiled blocks against a cycle budget, dsp_Step runs
// one instruction through the single-instruction cache, and after every block or step the
// post-instruction work serves hardware loops, REP and interrupts.
#include <cstdint>
#include <cstdio>

#include "dsp/core/core.h"

namespace {

constexpr uint32_t kWordMask = 0xFFFFFF;
constexpr uint32_t kSrLoop = 1u << 15;     // LF
constexpr uint32_t kSrForever = 1u << 16;  // FV
constexpr uint32_t kIdle = 0xFFFF;

uint32_t& Reg(DspCore* core, uint32_t code) {
  return core->regs[code];
}

// The carried budget never wraps: a huge budget or a huge overrun stops at the i32 limits.
int32_t Saturate(int64_t value) {
  if (value < INT32_MIN) return INT32_MIN;
  if (value > INT32_MAX) return INT32_MAX;
  return int32_t(value);
}

// The SR interrupt mask I1:I0.
int8_t InterruptMask(const DspCore* core) {
  return int8_t((core->regs[DSP_REG_SR] >> 8) & 3);
}

bool AnyPending(const DspCore* core) {
  return (core->pending[0] | core->pending[1]) != 0;
}

bool IsPending(const DspCore* core, uint32_t source) {
  return (core->pending[source >> 6] >> (source & 63)) & 1;
}

// A pending source whose priority reaches the mask (disabled sources, 0xFF, never do).
bool QualifyingPending(const DspCore* core) {
  const int8_t mask = InterruptMask(core);
  for (uint32_t source = 0; source < 128; ++source) {
    if (IsPending(core, source) && int8_t(core->irq_priority[source]) >= mask) return true;
  }
  return false;
}

// Step g of the run loop, also the last step of the single-step path's post-instruction work.
// Nested loops may end on the same address: when the inner one is left there, the enclosing
// one has reached its end as well, as it has when an inline inner loop leaves its block there.
void DoLoopEnd(DspCore* core) {
  uint32_t& sr = Reg(core, DSP_REG_SR);
  while ((sr & kSrLoop) && core->pc == ((Reg(core, DSP_REG_LA) + 1) & kWordMask)) {
    const uint32_t old_lc = Reg(core, DSP_REG_LC);
    Reg(core, DSP_REG_LC) = (old_lc - 1) & kWordMask;
    if ((sr & kSrForever) || old_lc != 1) {
      core->pc = Reg(core, DSP_REG_SSH) & kWordMask;
      return;
    }
    const uint64_t flags = dsp_StackPop(core);
    const uint32_t ssl = uint32_t(flags >> 32);
    sr = (sr & ~(kSrLoop | kSrForever)) | (ssl & (kSrLoop | kSrForever));
    const uint64_t loop = dsp_StackPop(core);
    Reg(core, DSP_REG_LA) = uint32_t(loop) & kWordMask;
    Reg(core, DSP_REG_LC) = uint32_t(loop >> 32) & kWordMask;
  }
}

// BSR, BScc, JSR, JScc in every form and BSCLR, BSSET, JSCLR, JSSET.
bool IsSubroutineCall(uint32_t kind) {
  return kind == 28 || kind == 29 || kind == 32 || (kind >= 33 && kind <= 35) ||
         (kind >= 41 && kind <= 44) || (kind >= 75 && kind <= 84) || (kind >= 95 && kind <= 104);
}

// A subroutine call at the vector makes the interrupt a long one: the interrupted pc and SR
// are pushed and SR takes the interrupt's mask level.
void ExamineVectorWord(DspCore* core) {
  const DecodedInstruction instruction =
      decode_instruction(dsp_ReadWord(core, DSP_SPACE_P, core->pc));
  if (!IsSubroutineCall(instruction.kind) || core->irq_state == 2) return;
  core->irq_state = 2;
  uint32_t& sr = Reg(core, DSP_REG_SR);
  dsp_StackPush(core, core->irq_return_pc & kWordMask, 1, sr);
  sr &= ~(0x300u | 0xC00u | kSrLoop | (1u << 17));
  sr |= uint32_t(core->irq_level & 3) << 8;
}

// Both vector words ran without leaving the vector: back to the interrupted pc. A long
// interrupt whose call at the vector was not taken gives back what its test pushed.
void FastReturn(DspCore* core) {
  if (core->irq_state == 2) {
    const uint64_t pushed = dsp_StackPop(core);
    Reg(core, DSP_REG_SR) = uint32_t(pushed >> 32) & 0xFBEFFF;
    core->irq_state = 1;
  }
  core->pc = core->irq_return_pc & kWordMask;
}

void Arbitrate(DspCore* core) {
  if (!AnyPending(core)) return;
  const int8_t mask = InterruptMask(core);
  int winner = -1;
  int best = -1;
  for (uint32_t source = 0; source < 128; ++source) {
    if (!IsPending(core, source)) continue;
    const int8_t priority = int8_t(core->irq_priority[source]);
    if (priority == 3) {
      winner = int(source);
      break;
    }
    if (priority >= mask && priority > best) {
      best = priority;
      winner = int(source);
    }
  }
  if (winner < 0) return;
  const uint32_t source = uint32_t(winner);
  core->pending[source >> 6] &= ~(uint64_t(1) << (source & 63));
  core->irq_vector = ((Reg(core, DSP_REG_VBA) & 0xFFFF00) + 2 * source) & kWordMask;
  core->irq_countdown = 5;
  core->irq_state = 1;
  const uint32_t level = uint32_t(core->irq_priority[source]) + 1;
  core->irq_level = uint8_t(level < 3 ? level : 3);
}

void ServiceInterrupts(DspCore* core) {
  if (core->rep_active) return;
  if (core->irq_state != 0) {
    const uint32_t vector = core->irq_vector & kWordMask;
    switch (core->irq_countdown) {
      case 5:
        core->irq_countdown = 4;
        return;
      case 4:
        core->irq_return_pc = core->pc;
        core->pc = vector;
        ExamineVectorWord(core);
        core->irq_countdown = 3;
        return;
      case 3:
        if (core->pc == ((vector + 1) & kWordMask)) {
          ExamineVectorWord(core);
          core->irq_countdown = 2;
        } else if (core->pc == ((vector + 2) & kWordMask)) {
          // The first vector word was a two-word instruction: the fast interrupt is over.
          FastReturn(core);
          core->irq_countdown = 1;
        } else {
          core->irq_countdown = 2;
        }
        return;
      case 2:
        if (core->pc == ((vector + 2) & kWordMask)) FastReturn(core);
        core->irq_countdown = 1;
        return;
      case 1:
        core->irq_countdown = 0;
        return;
      default:
        core->irq_vector = kIdle;
        core->irq_return_pc = kIdle;
        core->irq_state = 0;
        core->irq_countdown = 0;
        break;
    }
  }
  Arbitrate(core);
}

struct ModeWarning {
  uint32_t bit;
  uint32_t omr;  // 0: the mode bit is in SR
  uint32_t mode;
  const char* text;
};

constexpr ModeWarning kModeWarnings[] = {
    {1, 0, 1u << 13, "WARNING: DSP56300 16-bit compatibility mode (SC, SR bit 13) enabled at PC=$"},
    {2, 0, 1u << 17, "WARNING: DSP56300 16-bit arithmetic mode (SA, SR bit 17) enabled at PC=$"},
    {4, 0, 1u << 14,
     "WARNING: DSP56300 double-precision multiply mode (DM, SR bit 14) enabled at PC=$"},
    {8, 1, 1u << 7, "WARNING: DSP56300 memory switch mode (MS, OMR bit 7) enabled at PC=$"},
};

void WarnUnsupportedModes(DspCore* core) {
  for (const ModeWarning& warning : kModeWarnings) {
    const uint32_t bits = warning.omr ? Reg(core, DSP_REG_OMR) : Reg(core, DSP_REG_SR);
    if (!(bits & warning.mode) || (core->mode_warned & warning.bit)) continue;
    core->mode_warned |= warning.bit;
    std::fprintf(stderr, "%s%06X - not implemented\n", warning.text, core->pc & kWordMask);
    std::fflush(stderr);
  }
}

void PostInstruction(DspCore* core) {
  WarnUnsupportedModes(core);
  if (core->rep_active) {
    uint32_t& lc = Reg(core, DSP_REG_LC);
    if (core->rep_first) {
      if (lc == 0) lc = 0x10000;
      core->rep_first = 0;
    } else {
      const uint32_t old_lc = lc;
      lc = (lc - 1) & kWordMask;
      if (old_lc == 1) {
        core->rep_active = 0;
        lc = Reg(core, DSP_REG_SAVED_LC) & kWordMask;
      } else {
        core->pc_advance = 0;
      }
    }
  }
  core->pc = (core->pc + core->pc_advance) & kWordMask;
  DoLoopEnd(core);
}

uint32_t StepOnce(DspHandle* handle) {
  DspCore* core = &handle->core;
  const uint32_t word = dsp_ReadWord(core, DSP_SPACE_P, core->pc);
  const uint32_t next_word = dsp_ReadWord(core, DSP_SPACE_P, (core->pc + 1) & kWordMask);
  uint32_t length = 1;
  const DspCompiledFunction function =
      dsp_InstructionFor(handle->engine, core, core->pc, word, next_word, &length);
  core->pc_advance = length;
  const uint32_t cycles = uint32_t(function(core));
  PostInstruction(core);
  ServiceInterrupts(core);
  core->cycles += cycles;
  return cycles;
}

DspCore* CoreOf(DspHandle* handle) {
  if (!handle) dsp_Fatal("DSP handle must not be null");
  return &handle->core;
}

}  // namespace

extern "C" {

void dsp_Run(DspHandle* handle, int32_t cycles) {
  DspCore* core = CoreOf(handle);
  dsp_KeepCodeBounded(handle->engine);
  // A halted core takes no credit: the budget of a call while halted is not kept.
  if (core->halt) return;
  core->budget_carry = Saturate(int64_t(core->budget_carry) + cycles);
  if (core->budget_carry <= 0) return;
  for (;;) {
    if (core->run_state == 1) {
      // WAIT ends on a qualifying interrupt, or when an interrupt sequence is already under way
      // (the service after the WAIT took the interrupt that was pending).
      if (core->irq_state != 0 || (AnyPending(core) && QualifyingPending(core))) {
        core->run_state = 0;
      } else {
        core->budget_carry = 0;
        return;
      }
    }
    if (core->run_state == 2) {
      core->budget_carry = 0;
      return;
    }
    if (core->irq_state != 0 || core->pc >= core->p_size || core->rep_active) {
      core->budget_carry = Saturate(int64_t(core->budget_carry) - StepOnce(handle));
    } else {
      const uint32_t stop = (Reg(core, DSP_REG_SR) & kSrLoop)
                                ? ((Reg(core, DSP_REG_LA) + 1) & kWordMask)
                                : 0xFFFFFFFFu;
      const DspCompiledFunction block = dsp_BlockFor(handle->engine, core, core->pc, stop);
      const int32_t used = block(core);
      core->halt_latch = 0;
      core->cycles += uint32_t(used);
      core->budget_carry = Saturate(int64_t(core->budget_carry) - used);
      DoLoopEnd(core);
      ServiceInterrupts(core);
    }
    if (core->halt) {
      // Credit left when the host halts the core is not carried into the next frame.
      if (core->budget_carry > 0) core->budget_carry = 0;
      return;
    }
    if (core->budget_carry <= 0) return;
  }
}

uint32_t dsp_Step(DspHandle* handle) {
  CoreOf(handle);
  dsp_KeepCodeBounded(handle->engine);
  return StepOnce(handle);
}

}  // extern "C"
