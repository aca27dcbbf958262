// Hardware loops: DO, DOR and REP compiled as loops of the generated code inside a block, and
// the run-time forms (every loop instruction on the single-instruction path, DO FOREVER, bodies
// that fail the inline test) that set up LA, LC, SR and the stack for the run loop. Both shapes
// keep the loop state exactly as the architecture defines it.
#include <cstddef>

#include "dsp/emit/emit.h"

namespace {

constexpr uint32_t kWordMask = 0xFFFFFF;
constexpr uint32_t kSrLoop = 0x8000;
constexpr uint32_t kSrForever = 0x10000;
constexpr uint32_t kMaxInlineInstructions = 64;
constexpr uint32_t kMaxInlineDepth = 8;

JitValue C32(EmitContext* ctx, uint32_t value) {
  return dsp_EmitConst32(ctx, value);
}

bool In(uint32_t kind, uint32_t first, uint32_t last) {
  return kind >= first && kind <= last;
}

bool IsCountedDo(uint32_t kind) {
  return In(kind, 105, 108) || In(kind, 110, 113);
}

bool IsRep(uint32_t kind) {
  return In(kind, 116, 119);
}

// The loop address of a DO (extension word) or DOR (relative to the DOR).
uint32_t LoopAddress(uint32_t kind, uint32_t pc, uint32_t extension) {
  const bool dor = In(kind, 110, 114);
  return (dor ? pc + extension : extension) & kWordMask;
}

DecodedInstruction DecodeAt(EmitContext* ctx, uint32_t address, uint32_t* extension) {
  DspCore* core = ctx->program_core;
  *extension = dsp_ReadWord(core, DSP_SPACE_P, (address + 1) & kWordMask);
  return decode_instruction(dsp_ReadWord(core, DSP_SPACE_P, address & kWordMask));
}

// Kinds refused in an inline body and after a REP alike: transfers of control, BRKcc,
// peripheral bit changes, bit-test branches, MOVEP, ILLEGAL, RTI, RTS, STOP and WAIT.
bool RefusedEverywhere(const DecodedInstruction& instruction) {
  const uint32_t kind = instruction.kind;
  return In(kind, 24, 44) || kind == 47 || kind == 48 || kind == 52 || kind == 53 || kind == 57 ||
         kind == 58 || In(kind, 65, 104) || In(kind, 128, 133) || kind == 152 || In(kind, 154, 157);
}

bool WritesP(const DecodedInstruction& instruction) {
  return (instruction.kind == 126 || instruction.kind == 127) && instruction.b3 == 0;
}

// The count of a DO, DOR or REP with an operand: memory at ea or aa, the immediate, or a
// register read as a move source (DO and DOR count SP + 1 for SP).
JitValue LoopCount(EmitContext* ctx, const DecodedInstruction& instruction, bool sp_plus_one) {
  JitBuilder* b = ctx->builder;
  const uint32_t form = IsRep(instruction.kind)   ? instruction.kind - 116
                        : instruction.kind >= 110 ? instruction.kind - 110
                                                  : instruction.kind - 105;
  const uint32_t space = instruction.d4 ? DSP_SPACE_Y : DSP_SPACE_X;
  switch (form) {
    case 0: {
      EffectiveAddress ea = dsp_EmitEffectiveAddress(ctx, instruction.b1, 0);
      return dsp_JitAnd(b, dsp_EmitReadOperand(ctx, space, ea), C32(ctx, kWordMask));
    }
    case 1:
      return dsp_EmitReadMemoryAt(ctx, space, instruction.b1 & 63);
    case 2:
      return C32(ctx, instruction.count);
    default: {
      JitValue value = dsp_EmitReadMoveSource(ctx, instruction.b1);
      if (sp_plus_one && instruction.b1 == DSP_REG_SP) value = dsp_JitAdd(b, value, C32(ctx, 1));
      return dsp_JitAnd(b, value, C32(ctx, kWordMask));
    }
  }
}

// The zero-count skip: with a count of 0 the loop is left at once and pc is LA + 1. Ends the
// skip path with the snapshot taken before the test and jumps to continuation; emission goes
// on with the counted path.
void EmitSkipEmptyLoop(EmitContext* ctx, JitValue count, uint32_t la, JitBlock continuation,
                       PathSnapshot* snapshot) {
  JitBuilder* b = ctx->builder;
  JitValue empty = dsp_JitCompare(b, JitCondition::Equal, count, C32(ctx, 0));
  JitBlock skip = dsp_JitCreateBlock(b);
  JitBlock counted = dsp_JitCreateBlock(b);
  dsp_JitBranch(b, empty, skip, nullptr, 0, counted, nullptr, 0);
  dsp_JitSwitchToBlock(b, skip);
  EmitState state;
  dsp_EmitSaveState(ctx, &state);
  dsp_EmitLoopExit(ctx);
  dsp_EmitStorePc(ctx, C32(ctx, la + 1));
  dsp_EmitSetPcAdvance(ctx, 0);
  dsp_EmitMaterializeFlags(ctx);
  dsp_EmitEndPath(ctx, snapshot);
  dsp_JitJump(b, continuation, nullptr, 0);
  // The counted path starts from the state before the test (flags, pending cycles).
  const PendingFlags flags = state.flags;
  ctx->flags = flags;
  ctx->pending_cycles = state.pending_cycles;
  dsp_JitSwitchToBlock(b, counted);
}

// The body of an inline loop, [start, la]: nested DO and DOR inline, REP with its instruction,
// everything else through the dispatcher. A body instruction that reached a callback range
// leaves the block when the host halted or P changed, and one that ends its block (TRAP)
// leaves it after itself; the loop state is then that of a run-time loop.
void EmitBody(EmitContext* ctx, uint32_t start, uint32_t la) {
  uint32_t a = start;
  while (a <= la) {
    uint32_t extension = 0;
    const DecodedInstruction instruction = DecodeAt(ctx, a, &extension);
    const uint32_t kind = instruction.kind;
    ctx->pc_written = false;
    ctx->ends_block = false;
    ctx->callback_access = false;
    uint32_t next = 0;
    if (IsCountedDo(kind)) {
      const uint32_t inner = LoopAddress(kind, a, extension);
      ctx->next_pc = inner + 1;
      dsp_EmitInlineDo(ctx, instruction, a, inner);
      next = inner + 1;
    } else if (IsRep(kind)) {
      next = dsp_EmitInlineRep(ctx, instruction, a);
    } else {
      next = a + instruction_length(instruction);
      ctx->next_pc = next;
      dsp_EmitDispatch(ctx, instruction, a, extension);
    }
    if (ctx->callback_access) dsp_EmitHaltCheck(ctx, next);
    if (ctx->ends_block) dsp_EmitSideExit(ctx, next);
    a = next;
  }
}

// Opens the loop's body: the preload point as the frame's load block, the body block, and the
// cache state the body is compiled from.
struct InlineLoop {
  JitBlock body;
  JitBlock exit;
  PathSnapshot start;
  uint32_t syncs;
  LoopResume resume;
};

void OpenBody(EmitContext* ctx, InlineLoop* loop, const LoopResume& resume) {
  JitBuilder* b = ctx->builder;
  loop->resume = resume;
  // The body starts with no pending flags, so every pass sees the same record.
  dsp_EmitMaterializeFlags(ctx);
  dsp_EmitFlushCycles(ctx);
  loop->body = dsp_JitCreateBlock(b);
  loop->exit = dsp_JitCreateBlock(b);
  JitBlock preload = dsp_EmitOpenFrame(ctx);
  dsp_JitJump(b, preload, nullptr, 0);
  dsp_JitSwitchToBlock(b, loop->body);
  dsp_EmitTakeSnapshot(ctx, &loop->start);
  loop->syncs = ctx->core_syncs;
  ++ctx->loop_depth;
}

// The back edge, then the preload code; emission goes on at the exit.
void CloseBody(EmitContext* ctx, InlineLoop* loop) {
  JitBuilder* b = ctx->builder;
  --ctx->loop_depth;
  dsp_EmitMaterializeFlags(ctx);
  dsp_EmitFlushCycles(ctx);
  // A body that relied on the core's copy of registers that were clean where it began (a
  // call out stores only what was dirty when it was compiled, a reload takes the core's
  // value) must find the cache as clean and as loaded on every later pass.
  const bool relies_on_core = ctx->core_syncs != loop->syncs;
  JitValue lc = dsp_EmitReadRegister(ctx, DSP_REG_LC);
  dsp_EmitWriteRegister(ctx, DSP_REG_LC, dsp_JitSub(b, lc, C32(ctx, 1)));
  if (relies_on_core) dsp_EmitReconcile(ctx, loop->start);
  dsp_EmitLoopBackEdge(ctx, loop->body, loop->exit, loop->resume);
  dsp_EmitCloseFrame(ctx, loop->body);
  dsp_JitSwitchToBlock(b, loop->exit);
}

}  // namespace

bool dsp_AllowedAfterRep(const DecodedInstruction& instruction) {
  // A REP after a REP is refused as well, and TRAPcc, whose taken trap would leave the block
  // in the middle of the repetition: such pairs run by single steps on both paths.
  return !RefusedEverywhere(instruction) && !In(instruction.kind, 105, 119) &&
         instruction.kind != 163 && !WritesP(instruction);
}

bool dsp_CanInlineLoop(EmitContext* ctx, uint32_t start, uint32_t la, uint32_t bound,
                       uint32_t depth) {
  const uint32_t p_end = ctx->p_size;
  if (depth > kMaxInlineDepth || p_end == 0) return false;
  if (la >= p_end || la >= bound || start > la) return false;
  uint32_t a = start;
  uint32_t n = 0;
  while (a <= la) {
    uint32_t extension = 0;
    const DecodedInstruction instruction = DecodeAt(ctx, a, &extension);
    const uint32_t kind = instruction.kind;
    if (IsCountedDo(kind)) {
      const uint32_t inner = LoopAddress(kind, a, extension);
      if (inner > la || !dsp_CanInlineLoop(ctx, a + 2, inner, la + 1, depth + 1)) return false;
      n += dsp_CountLoopInstructions(ctx, a + 2, inner) + 1;
      a = inner + 1;
    } else if (kind == 109 || kind == 114 || kind == 115) {
      return false;
    } else if (IsRep(kind)) {
      if (a + 1 >= p_end) return false;
      uint32_t repeated_extension = 0;
      const DecodedInstruction repeated = DecodeAt(ctx, a + 1, &repeated_extension);
      if (!dsp_AllowedAfterRep(repeated)) return false;
      a = a + 1 + instruction_length(repeated);
      if (a > la + 1) return false;
      n += 2;
    } else if (RefusedEverywhere(instruction) || WritesP(instruction)) {
      return false;
    } else {
      n += 1;
      a += instruction_length(instruction);
    }
    if (n > kMaxInlineInstructions) return false;
  }
  return a == la + 1 && n <= kMaxInlineInstructions;
}

uint32_t dsp_CountLoopInstructions(EmitContext* ctx, uint32_t start, uint32_t la) {
  uint32_t n = 0;
  uint32_t a = start;
  while (a <= la) {
    uint32_t extension = 0;
    const DecodedInstruction instruction = DecodeAt(ctx, a, &extension);
    const uint32_t kind = instruction.kind;
    if (IsCountedDo(kind) || kind == 109 || kind == 114) {
      const uint32_t inner = LoopAddress(kind, a, extension);
      if (inner < a + 2) return n + 1;  // a loop that ends before its body: nothing to count
      n += dsp_CountLoopInstructions(ctx, a + 2, inner) + 1;
      a = inner + 1;
    } else if (IsRep(kind)) {
      uint32_t repeated_extension = 0;
      a = a + 1 + instruction_length(DecodeAt(ctx, a + 1, &repeated_extension));
      n += 2;
    } else {
      n += 1;
      a += instruction_length(instruction);
    }
  }
  return n;
}

void dsp_EmitLoopEnter(EmitContext* ctx, JitValue la, JitValue count, uint32_t loop_start,
                       bool forever) {
  JitBuilder* b = ctx->builder;
  JitValue old_la = dsp_EmitReadRegister(ctx, DSP_REG_LA);
  JitValue old_lc = dsp_EmitReadRegister(ctx, DSP_REG_LC);
  dsp_EmitPushCall(ctx, old_la, old_lc);
  dsp_EmitWriteRegister(ctx, DSP_REG_LA, la);
  JitValue sr = dsp_EmitReadRegister(ctx, DSP_REG_SR);
  dsp_EmitPushCall(ctx, C32(ctx, loop_start & kWordMask), sr);
  JitValue looped = dsp_JitOr(b, sr, C32(ctx, forever ? kSrLoop | kSrForever : kSrLoop));
  if (!forever) looped = dsp_JitAnd(b, looped, C32(ctx, ~kSrForever));
  dsp_EmitWriteRegister(ctx, DSP_REG_SR, looped);
  dsp_EmitWriteRegister(ctx, DSP_REG_LC, count);
}

void dsp_EmitLoopExit(EmitContext* ctx) {
  JitBuilder* b = ctx->builder;
  JitValue flags = dsp_EmitPopPacked(ctx);
  JitValue ssl = dsp_JitTruncate(b, dsp_JitShiftRightLogical(b, flags, dsp_EmitConst64(ctx, 32)));
  JitValue sr = dsp_EmitReadRegister(ctx, DSP_REG_SR);
  JitValue kept = dsp_JitAnd(b, sr, C32(ctx, ~(kSrLoop | kSrForever)));
  JitValue restored = dsp_JitAnd(b, ssl, C32(ctx, kSrLoop | kSrForever));
  dsp_EmitWriteRegister(ctx, DSP_REG_SR, dsp_JitOr(b, kept, restored));
  JitValue loop = dsp_EmitPopPacked(ctx);
  dsp_EmitWriteRegister(ctx, DSP_REG_LA, dsp_JitTruncate(b, loop));
  dsp_EmitWriteRegister(
      ctx, DSP_REG_LC,
      dsp_JitTruncate(b, dsp_JitShiftRightLogical(b, loop, dsp_EmitConst64(ctx, 32))));
}

void dsp_EmitLoopBackEdge(EmitContext* ctx, JitBlock body, JitBlock exit,
                          const LoopResume& resume) {
  // LC was decremented by the caller (before the cache was reconciled); 0 ends the loop.
  JitBuilder* b = ctx->builder;
  JitValue lc = dsp_EmitReadRegister(ctx, DSP_REG_LC);
  JitValue done = dsp_JitCompare(b, JitCondition::Equal, lc, C32(ctx, 0));
  JitBlock again = dsp_JitCreateBlock(b);
  dsp_JitBranch(b, done, exit, nullptr, 0, again, nullptr, 0);
  // The budget: dsp_Run calls a block only while budget_carry is above 0 and takes the
  // function's cycles from it afterwards, so a loop leaves as soon as it has used it up. The
  // state it leaves is exactly that of the run-time loop between two passes (LC counted down,
  // LA, LF and the stack as the DO set them), so the next run goes on where this one stopped.
  dsp_JitSwitchToBlock(b, again);
  JitValue budget = dsp_EmitLoadCore(ctx, JitWidth::Bits32, offsetof(DspCore, budget_carry));
  JitValue spent = dsp_JitCompare(b, JitCondition::SignedGreaterEqual,
                                  dsp_JitUseVariable(b, ctx->cycles), budget);
  JitBlock leave = dsp_JitCreateBlock(b);
  dsp_JitBranch(b, spent, leave, nullptr, 0, body, nullptr, 0);
  dsp_JitSwitchToBlock(b, leave);
  if (resume.rep) {
    // LC holds the repetitions still to run and saved LC the count to restore after them:
    // the single-step repetition of the run loop takes over from here.
    dsp_EmitStoreCore(ctx, JitWidth::Bits8, C32(ctx, 1), offsetof(DspCore, rep_active));
    dsp_EmitStoreCore(ctx, JitWidth::Bits8, C32(ctx, 0), offsetof(DspCore, rep_first));
  }
  dsp_EmitSideExit(ctx, resume.pc);
}

void dsp_EmitInlineDo(EmitContext* ctx, const DecodedInstruction& instruction, uint32_t pc,
                      uint32_t la) {
  JitBuilder* b = ctx->builder;
  if (!IsCountedDo(instruction.kind)) dsp_Fatal("DSP emitter: not a DO instruction");
  dsp_EmitSetPcAdvance(ctx, 2);
  dsp_EmitAddCycles(ctx, 5);
  JitValue count = LoopCount(ctx, instruction, true);
  dsp_EmitLoopEnter(ctx, C32(ctx, la), count, pc + 2, false);
  dsp_EmitFlushCycles(ctx);
  // The skip path and the loop's exit meet at the continuation; what either stored is
  // reloaded after it.
  PathSnapshot snapshot;
  dsp_EmitMaterializeFlags(ctx);
  dsp_EmitTakeSnapshot(ctx, &snapshot);
  JitBlock continuation = dsp_JitCreateBlock(b);
  EmitSkipEmptyLoop(ctx, count, la, continuation, &snapshot);
  InlineLoop loop;
  OpenBody(ctx, &loop, {(pc + 2) & kWordMask, false});
  EmitBody(ctx, pc + 2, la);
  CloseBody(ctx, &loop);
  dsp_EmitLoopExit(ctx);
  dsp_EmitMaterializeFlags(ctx);
  dsp_EmitEndPath(ctx, &snapshot);
  dsp_JitJump(b, continuation, nullptr, 0);
  dsp_JitSwitchToBlock(b, continuation);
  dsp_EmitJoinPaths(ctx, snapshot);
}

uint32_t dsp_EmitInlineRep(EmitContext* ctx, const DecodedInstruction& instruction, uint32_t pc) {
  JitBuilder* b = ctx->builder;
  if (!IsRep(instruction.kind)) dsp_Fatal("DSP emitter: not a REP instruction");
  dsp_EmitWriteRegister(ctx, DSP_REG_SAVED_LC, dsp_EmitReadRegister(ctx, DSP_REG_LC));
  dsp_EmitAddCycles(ctx, 5);
  JitValue count = LoopCount(ctx, instruction, false);
  JitValue zero = dsp_JitCompare(b, JitCondition::Equal, count, C32(ctx, 0));
  dsp_EmitWriteRegister(ctx, DSP_REG_LC, dsp_JitSelect(b, zero, C32(ctx, 0x10000), count));
  uint32_t extension = 0;
  const DecodedInstruction repeated = DecodeAt(ctx, pc + 1, &extension);
  const uint32_t next = pc + 1 + instruction_length(repeated);
  InlineLoop loop;
  OpenBody(ctx, &loop, {(pc + 1) & kWordMask, true});
  ctx->next_pc = next;
  dsp_EmitDispatch(ctx, repeated, pc + 1, extension);
  CloseBody(ctx, &loop);
  dsp_EmitWriteRegister(ctx, DSP_REG_LC, dsp_EmitReadRegister(ctx, DSP_REG_SAVED_LC));
  return next;
}

void dsp_EmitDo(EmitContext* ctx, const DecodedInstruction& instruction, uint32_t pc,
                uint32_t extension) {
  JitBuilder* b = ctx->builder;
  dsp_EmitSetPcAdvance(ctx, 2);
  dsp_EmitAddCycles(ctx, 5);
  const uint32_t la = LoopAddress(instruction.kind, pc, extension);
  JitValue count = LoopCount(ctx, instruction, true);
  dsp_EmitLoopEnter(ctx, C32(ctx, la), count, pc + 2, false);
  PathSnapshot snapshot;
  dsp_EmitMaterializeFlags(ctx);
  dsp_EmitTakeSnapshot(ctx, &snapshot);
  JitBlock continuation = dsp_JitCreateBlock(b);
  EmitSkipEmptyLoop(ctx, count, la, continuation, &snapshot);
  dsp_EmitEndPath(ctx, &snapshot);
  dsp_JitJump(b, continuation, nullptr, 0);
  dsp_JitSwitchToBlock(b, continuation);
  dsp_EmitJoinPaths(ctx, snapshot);
  ctx->pc_written = true;
}

void dsp_EmitDoForever(EmitContext* ctx, uint32_t pc, uint32_t extension, bool dor) {
  dsp_EmitSetPcAdvance(ctx, 2);
  dsp_EmitAddCycles(ctx, dor ? 5 : 4);
  const uint32_t la = (dor ? pc + extension : extension) & kWordMask;
  JitValue lc = dsp_EmitReadRegister(ctx, DSP_REG_LC);
  dsp_EmitLoopEnter(ctx, C32(ctx, la), lc, pc + 2, true);
}

void dsp_EmitEnddo(EmitContext* ctx) {
  dsp_EmitSetPcAdvance(ctx, 1);
  dsp_EmitAddCycles(ctx, 1);
  dsp_EmitLoopExit(ctx);
}

void dsp_EmitBrkcc(EmitContext* ctx, uint32_t cc) {
  JitBuilder* b = ctx->builder;
  dsp_EmitAddCycles(ctx, 5);
  JitValue condition = dsp_EmitCondition(ctx, cc);
  // The taken path pops and writes SR: flags and the stack registers are settled first.
  dsp_EmitMaterializeFlags(ctx);
  dsp_EmitFlushStackRegisters(ctx);
  TwoWayBranch branch;
  dsp_EmitBranchOpen(ctx, condition, &branch);
  JitValue la = dsp_EmitReadRegister(ctx, DSP_REG_LA);
  dsp_EmitLoopExit(ctx);
  dsp_EmitStorePc(ctx, dsp_JitAdd(b, la, C32(ctx, 1)));
  dsp_EmitSetPcAdvance(ctx, 0);
  dsp_EmitMaterializeFlags(ctx);
  dsp_EmitMarkChangedInCore(&branch.snapshot, {DSP_REG_SP, DSP_REG_SSH, DSP_REG_SSL, DSP_REG_OMR});
  dsp_EmitBranchElse(ctx, &branch);
  dsp_EmitSetPcAdvance(ctx, 1);
  dsp_EmitBranchClose(ctx, &branch);
}

void dsp_EmitRep(EmitContext* ctx, const DecodedInstruction& instruction) {
  dsp_EmitSetPcAdvance(ctx, 1);
  dsp_EmitAddCycles(ctx, 5);
  JitValue count = LoopCount(ctx, instruction, false);
  dsp_EmitWriteRegister(ctx, DSP_REG_SAVED_LC, dsp_EmitReadRegister(ctx, DSP_REG_LC));
  dsp_EmitStoreCore(ctx, JitWidth::Bits8, C32(ctx, 1), offsetof(DspCore, rep_active));
  if (ctx->block_mode) {
    // A REP that ends a block (its instruction may not be repeated inside one): the block
    // does the run loop's step after the REP itself, and the run loop steps the repetitions.
    JitBuilder* b = ctx->builder;
    JitValue zero = dsp_JitCompare(b, JitCondition::Equal, count, C32(ctx, 0));
    dsp_EmitWriteRegister(ctx, DSP_REG_LC, dsp_JitSelect(b, zero, C32(ctx, 0x10000), count));
    dsp_EmitStoreCore(ctx, JitWidth::Bits8, C32(ctx, 0), offsetof(DspCore, rep_first));
    ctx->ends_block = true;
    return;
  }
  dsp_EmitStoreCore(ctx, JitWidth::Bits8, C32(ctx, 1), offsetof(DspCore, rep_first));
  dsp_EmitWriteRegister(ctx, DSP_REG_LC, count);
}
