// The control instructions that neither transfer control nor loop (NOP, RESET, STOP, WAIT,
// DEBUG, TRAP, TRAPcc, ILLEGAL and the program-cache forms), and the condition test that every
// conditional instruction uses.
#include <cstddef>

#include "dsp/emit/emit.h"

namespace {

constexpr uint32_t kSourceIllegal = 2;
constexpr uint32_t kSourceTrap = 4;

void StoreRunState(EmitContext* ctx, uint32_t state) {
  dsp_EmitStoreCore(ctx, JitWidth::Bits8, dsp_EmitConst32(ctx, state),
                    offsetof(DspCore, run_state));
}

}  // namespace

JitValue dsp_EmitCondition(EmitContext* ctx, uint32_t cc) {
  JitBuilder* b = ctx->builder;
  JitValue sr = dsp_JitZeroExtend(b, dsp_EmitReadRegister(ctx, DSP_REG_SR));
  auto bit = [&](uint32_t n) { return dsp_EmitBitOf(ctx, sr, n); };
  const JitValue one = dsp_EmitConst32(ctx, 1);
  JitValue test = kJitNoValue;
  switch (cc & 7) {
    case 0:  // CS
      test = bit(0);
      break;
    case 1:  // LT
      test = dsp_JitXor(b, bit(3), bit(1));
      break;
    case 2:  // EQ
      test = bit(2);
      break;
    case 3:  // MI
      test = bit(3);
      break;
    case 4: {  // NR: Z or (not U and not E)
      JitValue neither = dsp_JitAnd(b, dsp_JitXor(b, bit(4), one), dsp_JitXor(b, bit(5), one));
      test = dsp_JitOr(b, bit(2), neither);
      break;
    }
    case 5:  // ES
      test = bit(5);
      break;
    case 6:  // LS
      test = bit(6);
      break;
    default:  // LE: Z or (N xor V)
      test = dsp_JitOr(b, bit(2), dsp_JitXor(b, bit(3), bit(1)));
      break;
  }
  // cc 0-7 are the complements of cc 8-15.
  if (cc < 8) test = dsp_JitXor(b, test, one);
  return test;
}

void dsp_EmitNoOperation(EmitContext* ctx, uint32_t advance) {
  dsp_EmitSetPcAdvance(ctx, advance);
  dsp_EmitAddCycles(ctx, 1);
}

void dsp_EmitNop(EmitContext* ctx) {
  dsp_EmitNoOperation(ctx, 1);
}

void dsp_EmitReset(EmitContext* ctx) {
  // The emulated core has no peripherals of its own to reset.
  dsp_EmitSetPcAdvance(ctx, 1);
  dsp_EmitAddCycles(ctx, 7);
}

void dsp_EmitStop(EmitContext* ctx) {
  dsp_EmitSetPcAdvance(ctx, 1);
  dsp_EmitAddCycles(ctx, 10);
  StoreRunState(ctx, 2);
}

void dsp_EmitWait(EmitContext* ctx) {
  dsp_EmitSetPcAdvance(ctx, 1);
  dsp_EmitAddCycles(ctx, 10);
  StoreRunState(ctx, 1);
}

void dsp_EmitIllegal(EmitContext* ctx) {
  dsp_EmitSetPcAdvance(ctx, 1);
  dsp_EmitAddCycles(ctx, 5);
  dsp_EmitRaiseInterrupt(ctx, kSourceIllegal);
}

void dsp_EmitTrap(EmitContext* ctx) {
  dsp_EmitRaiseInterrupt(ctx, kSourceTrap);
  // The trap is taken by the service after the block: ending the block here takes it right
  // after the TRAP, as a single step does.
  ctx->ends_block = true;
}

void dsp_EmitTrapcc(EmitContext* ctx, uint32_t cc) {
  JitBuilder* b = ctx->builder;
  JitValue condition = dsp_EmitCondition(ctx, cc);
  PathSnapshot snapshot;
  dsp_EmitTakeSnapshot(ctx, &snapshot);
  JitBlock taken = dsp_JitCreateBlock(b);
  JitBlock fall = dsp_JitCreateBlock(b);
  JitBlock join = dsp_JitCreateBlock(b);
  dsp_JitBranch(b, condition, taken, nullptr, 0, fall, nullptr, 0);
  dsp_JitSwitchToBlock(b, taken);
  dsp_EmitRaiseInterrupt(ctx, kSourceTrap);
  if (ctx->block_mode) {
    // A taken trap leaves the block on a path of its own, so the trap follows at once.
    dsp_EmitSideExit(ctx, ctx->next_pc);
  } else {
    dsp_EmitEndPath(ctx, &snapshot);
    dsp_JitJump(b, join, nullptr, 0);
  }
  dsp_JitSwitchToBlock(b, fall);
  dsp_EmitEndPath(ctx, &snapshot);
  dsp_JitJump(b, join, nullptr, 0);
  dsp_JitSwitchToBlock(b, join);
  dsp_EmitJoinPaths(ctx, snapshot);
}
