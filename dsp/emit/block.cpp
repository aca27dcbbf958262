// The frame of every compiled function: set-up, the block driver that chooses the instructions
// of a block and where it ends, the dispatcher that hands each instruction to its family, the
// exits, and the emissions of calls into the core's routines.
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "dsp/emit/emit.h"

namespace {

constexpr uint32_t kWordMask = 0xFFFFFF;

JitSignature Signature(std::initializer_list<JitType> params, JitType result) {
  // The braces zero the structure, which the loop needs because it uses param_count as its running
  // index.
  JitSignature signature{};
  for (JitType type : params) signature.params[signature.param_count++] = type;
  signature.result = result;
  return signature;
}

JitValue CallRoutine(EmitContext* ctx, const void* routine, const JitSignature& signature,
                     std::initializer_list<JitValue> args, bool off_path = false) {
  // The list is copied without a bound check, so a call may have at most kJitMaxCallArgs
  // arguments, in the order of the signature's types.
  JitValue list[kJitMaxCallArgs];
  uint32_t count = 0;
  for (JitValue arg : args) list[count++] = arg;
  const uint64_t address = reinterpret_cast<uint64_t>(routine);
  return off_path ? dsp_JitCallKeepingRegisters(ctx->builder, signature, address, list, count)
                  : dsp_JitCall(ctx->builder, signature, address, list, count);
}

// The registers written out before, and reloaded after, a push or a packed pop; values cached
// across such a call could be stale.
constexpr uint32_t kStackRegisters[4] = {DSP_REG_SP, DSP_REG_SSH, DSP_REG_SSL, DSP_REG_OMR};

void InvalidateStackRegisters(EmitContext* ctx) {
  for (uint32_t code : kStackRegisters) dsp_EmitInvalidateRegister(ctx, code);
}

// The code of every exit: flags folded, registers and pc_advance stored, cycles returned.
void EmitExitCode(EmitContext* ctx) {
  // Folding the flags changes the cached SR, so it has to come before the registers are stored.
  // The pending cycles are likewise added before the counter is read for the return value.
  dsp_EmitMaterializeFlags(ctx);
  dsp_EmitFlushAll(ctx);
  dsp_EmitFlushCycles(ctx);
  dsp_JitReturn(ctx->builder, dsp_JitUseVariable(ctx->builder, ctx->cycles));
}

bool In(uint32_t kind, uint32_t first, uint32_t last) {
  return kind >= first && kind <= last;
}

// Kinds after which the block ends: branches, jumps, calls and returns, BRKcc, ENDDO,
// ILLEGAL, STOP and WAIT.
bool EndsBlock(uint32_t kind) {
  // The DO kinds are absent because dsp_EmitBlock handles them on its own: a loop that can be
  // inlined lets the block go on.
  return In(kind, 24, 44) || In(kind, 65, 104) || kind == 115 || kind == 152 || kind == 154 ||
         kind == 155 || kind == 156 || kind == 157;
}

// Kinds that may reach a peripheral: bit changes on pp or qq and every MOVEP form.
bool ReachesPeripheral(uint32_t kind) {
  return kind == 47 || kind == 48 || kind == 52 || kind == 53 || kind == 57 || kind == 58 ||
         In(kind, 128, 133);
}

// A MOVEM or MOVEP that writes P memory (direction bit W clear).
bool WritesP(const DecodedInstruction& instruction) {
  // After such a write the block has to stop, since the words following it were compiled from what
  // P held before.
  uint32_t kind = instruction.kind;
  return (kind == 126 || kind == 127 || kind == 130 || kind == 132) && instruction.b3 == 0;
}

bool IsCountedLoop(uint32_t kind) {
  // Kinds 109 and 114, the endless loops, are left out: they have no count and are not inlined.
  return In(kind, 105, 108) || In(kind, 110, 113);
}

}  // namespace

JitValue dsp_EmitCall(EmitContext* ctx, const void* routine, std::initializer_list<JitType> params,
                      JitType result, std::initializer_list<JitValue> args) {
  return CallRoutine(ctx, routine, Signature(params, result), args);
}

JitValue dsp_EmitCallOffPath(EmitContext* ctx, const void* routine,
                             std::initializer_list<JitType> params, JitType result,
                             std::initializer_list<JitValue> args) {
  return CallRoutine(ctx, routine, Signature(params, result), args, true);
}

void dsp_EmitStoreSrIfDirty(EmitContext* ctx) {
  // Flags that are still pending are not folded here; a caller that needs them in the core must
  // materialise them first.
  if (!ctx->cache.dirty[DSP_REG_SR]) return;
  ++ctx->core_syncs;
  dsp_EmitStoreCore(ctx, JitWidth::Bits32,
                    dsp_JitUseVariable(ctx->builder, ctx->cache.variable[DSP_REG_SR]),
                    offsetof(DspCore, regs) + 4 * DSP_REG_SR);
  ctx->cache.dirty[DSP_REG_SR] = 0;
}

JitValue dsp_EmitConst32(EmitContext* ctx, uint32_t value) {
  return dsp_JitConst(ctx->builder, JitType::I32, value);
}

JitValue dsp_EmitConst64(EmitContext* ctx, uint64_t value) {
  return dsp_JitConst(ctx->builder, JitType::I64, value);
}

JitValue dsp_EmitLoadCore(EmitContext* ctx, JitWidth width, size_t offset) {
  // The base is the core pointer passed to the compiled function at run time, not the core that is
  // read while compiling.
  return dsp_JitLoad(ctx->builder, width, ctx->core, int32_t(offset));
}

void dsp_EmitStoreCore(EmitContext* ctx, JitWidth width, JitValue value, size_t offset) {
  dsp_JitStore(ctx->builder, width, value, ctx->core, int32_t(offset));
}

void dsp_EmitSetUp(EmitContext* ctx, JitBuilder* builder, JitType pointer_type, DspCore* core) {
  ctx->builder = builder;
  ctx->program_core = core;
  ctx->pointer_type = pointer_type;
  ctx->spaces = core->spaces;
  ctx->address_mask = core->address_mask;
  ctx->p_size = core->p_size;
  ctx->pending_cycles = 0;
  std::memset(&ctx->flags, 0, sizeof ctx->flags);
  ctx->flags.kind = kFlagsNone;
  ctx->block_mode = false;
  ctx->pc_written = false;
  ctx->ends_block = false;
  ctx->callback_access = false;
  ctx->generation_used = false;
  ctx->next_pc = 0;
  ctx->core_syncs = 0;
  ctx->loop_depth = 0;

  JitBlock entry = dsp_JitCreateBlock(builder);
  dsp_JitAppendFunctionParams(builder, entry);
  dsp_JitSwitchToBlock(builder, entry);
  // The entry block has no predecessors, so it can be sealed at once.
  dsp_JitSealBlock(builder, entry);
  ctx->core = dsp_JitBlockParam(builder, entry, 0);
  const JitValue zero = dsp_EmitConst32(ctx, 0);
  ctx->cycles = dsp_JitDeclareVariable(builder, JitType::I32);
  ctx->pc_advance = dsp_JitDeclareVariable(builder, JitType::I32);
  ctx->saturation = dsp_JitDeclareVariable(builder, JitType::I32);
  ctx->generation = dsp_JitDeclareVariable(builder, JitType::I32);
  ctx->limit = dsp_JitDeclareVariable(builder, JitType::I32);
  ctx->called_out = dsp_JitDeclareVariable(builder, JitType::I32);
  ctx->limit_used = false;
  // Each variable gets a value in the entry block, so a use on any later path finds a definition.
  dsp_JitDefineVariable(builder, ctx->cycles, zero);
  dsp_JitDefineVariable(builder, ctx->pc_advance, zero);
  dsp_JitDefineVariable(builder, ctx->saturation, zero);
  dsp_JitDefineVariable(builder, ctx->generation, zero);
  dsp_JitDefineVariable(builder, ctx->limit, zero);
  // The first halt check of a function looks at the core whatever ran before it.
  dsp_JitDefineVariable(builder, ctx->called_out, dsp_EmitConst32(ctx, 1));
  dsp_EmitCacheSetUp(ctx);

  CacheFrame frame;
  std::memset(&frame, 0, sizeof frame);
  // Which registers the function uses is not known yet. The entry jumps to this empty block, the
  // body is emitted behind it, and dsp_EmitFinish comes back at the end to fill in the loads that
  // turned out to be needed.
  frame.load_block = dsp_JitCreateBlock(builder);
  dsp_JitJump(builder, frame.load_block, nullptr, 0);
  ctx->frames.clear();
  ctx->frames.push_back(frame);
  ctx->body_block = dsp_JitCreateBlock(builder);
  dsp_JitSwitchToBlock(builder, ctx->body_block);
}

void dsp_EmitFinish(EmitContext* ctx) {
  JitBuilder* b = ctx->builder;
  // The exit code is emitted before the frame is read, so registers that it touches are counted
  // among the used ones as well.
  EmitExitCode(ctx);
  if (ctx->frames.size() != 1) dsp_Fatal("DSP emitter: a nested cache frame was left open");
  CacheFrame frame = ctx->frames.back();
  ctx->frames.pop_back();
  dsp_JitSwitchToBlock(b, frame.load_block);
  for (uint32_t code = 0; code < 64; ++code) {
    // Registers the function did not use cost no load, and codes without a variable have nothing
    // to load into.
    if (!frame.used[code] || !ctx->cache.has_variable[code]) continue;
    dsp_JitDefineVariable(
        b, ctx->cache.variable[code],
        dsp_EmitLoadCore(ctx, JitWidth::Bits32, offsetof(DspCore, regs) + 4 * size_t(code)));
  }
  for (uint32_t acc = 0; acc < 2; ++acc) {
    if (frame.acc_used[acc]) dsp_EmitLoadAccumulator(ctx, acc);
  }
  // This is the program generation at entry, the value against which the halt checks compare later
  // ones. It is loaded only if such a check was emitted.
  if (ctx->generation_used) {
    dsp_JitDefineVariable(b, ctx->generation,
                          dsp_EmitLoadCore(ctx, JitWidth::Bits32, offsetof(DspCore, p_generation)));
  }
  dsp_JitJump(b, ctx->body_block, nullptr, 0);
  // Sealing waits until the end because every jump between the blocks must be known by then.
  dsp_JitSealAllBlocks(b);
}

void dsp_EmitSetPcAdvance(EmitContext* ctx, uint32_t advance) {
  dsp_JitDefineVariable(ctx->builder, ctx->pc_advance, dsp_EmitConst32(ctx, advance));
}

void dsp_EmitAddCycles(EmitContext* ctx, uint32_t cycles) {
  // Cycles are summed while emitting and turn into a single addition at the next flush, so a
  // straight run of instructions does not pay one addition each.
  ctx->pending_cycles += cycles;
}

void dsp_EmitFlushCycles(EmitContext* ctx) {
  // A flush has to happen before control splits if both sides are to count the same cycles; with
  // nothing pending it emits no code.
  if (ctx->pending_cycles == 0) return;
  JitBuilder* b = ctx->builder;
  dsp_JitDefineVariable(
      b, ctx->cycles,
      dsp_JitAdd(b, dsp_JitUseVariable(b, ctx->cycles), dsp_EmitConst32(ctx, ctx->pending_cycles)));
  ctx->pending_cycles = 0;
}

void dsp_EmitStorePc(EmitContext* ctx, JitValue value) {
  JitValue masked = dsp_JitAnd(ctx->builder, value, dsp_EmitConst32(ctx, kWordMask));
  dsp_EmitStoreCore(ctx, JitWidth::Bits32, masked, offsetof(DspCore, pc));
  // The mark tells dsp_EmitBlock that the core's pc may hold a target different from the following
  // address.
  ctx->pc_written = true;
}

void dsp_EmitSaveState(const EmitContext* ctx, EmitState* state) {
  // These three describe what is cached or postponed at this point of the code. The frames and the
  // marks of the current instruction are not part of the snapshot.
  state->cache = ctx->cache;
  state->flags = ctx->flags;
  state->pending_cycles = ctx->pending_cycles;
}

void dsp_EmitRestoreState(EmitContext* ctx, const EmitState& state) {
  ctx->cache = state.cache;
  ctx->flags = state.flags;
  ctx->pending_cycles = state.pending_cycles;
}

void dsp_EmitSideExit(EmitContext* ctx, uint32_t next) {
  // The exit folds flags and stores registers on its own path only; the code after it goes on
  // from the same cache flags, pending flags and pending cycles. Frame flags are kept: a use or
  // a forced reload noted here is also right for the code that goes on.
  EmitState state;
  dsp_EmitSaveState(ctx, &state);
  // The pc is stored directly and not through dsp_EmitStorePc, which would set pc_written and
  // mislead the code that goes on after this exit.
  dsp_EmitStoreCore(ctx, JitWidth::Bits32, dsp_EmitConst32(ctx, next & kWordMask),
                    offsetof(DspCore, pc));
  // This ends in a return, so the caller must switch to another block before it emits more.
  EmitExitCode(ctx);
  dsp_EmitRestoreState(ctx, state);
}

void dsp_EmitHaltCheck(EmitContext* ctx, uint32_t next) {
  JitBuilder* b = ctx->builder;
  // The flush stands before the branch, so the cycles so far are counted on the path that skips
  // the look as well as on the one that leaves.
  dsp_EmitFlushCycles(ctx);
  ctx->generation_used = true;
  // Only a callback or a tracked write can have set the latch or changed P: the core is
  // looked at only after one of them ran, which an access that hit a buffer never does.
  JitBlock look = dsp_JitCreateBlock(b);
  JitBlock unchanged = dsp_JitCreateBlock(b);
  dsp_JitBranch(b, dsp_JitUseVariable(b, ctx->called_out), look, nullptr, 0, unchanged, nullptr, 0);
  dsp_JitSwitchToBlock(b, look);
  // The mark is cleared before the look: the next check then skips the loads unless something has
  // called out again in between.
  dsp_JitDefineVariable(b, ctx->called_out, dsp_EmitConst32(ctx, 0));
  JitValue latch = dsp_EmitLoadCore(ctx, JitWidth::Bits8, offsetof(DspCore, halt_latch));
  JitValue generation = dsp_EmitLoadCore(ctx, JitWidth::Bits32, offsetof(DspCore, p_generation));
  JitValue changed =
      dsp_JitCompare(b, JitCondition::NotEqual, generation, dsp_JitUseVariable(b, ctx->generation));
  // Either reason leads to the exit: a set latch, or a generation that differs from the one at
  // entry, meaning that this code may no longer match program memory.
  JitValue stop = dsp_JitOr(b, latch, changed);
  JitBlock exit = dsp_JitCreateBlock(b);
  JitBlock go_on = dsp_JitCreateBlock(b);
  dsp_JitBranch(b, stop, exit, nullptr, 0, go_on, nullptr, 0);
  dsp_JitSwitchToBlock(b, exit);
  dsp_EmitSideExit(ctx, next);
  dsp_JitSwitchToBlock(b, go_on);
  // After an uneventful look the path joins the one that skipped it. dsp_EmitSideExit has restored
  // the emitter's state, so the code from here on fits both.
  dsp_JitJump(b, unchanged, nullptr, 0);
  dsp_JitSwitchToBlock(b, unchanged);
}

void dsp_EmitPushCall(EmitContext* ctx, JitValue ssh, JitValue ssl) {
  // The routine works on the core, so the cached stack registers are written out before the call
  // and dropped after it. Other registers stay cached.
  dsp_EmitFlushStackRegisters(ctx);
  CallRoutine(ctx, reinterpret_cast<const void*>(&dsp_StackPush),
              Signature({JitType::I64, JitType::I32, JitType::I32, JitType::I32}, JitType::None),
              {ctx->core, ssh, dsp_EmitConst32(ctx, 1), ssl});
  InvalidateStackRegisters(ctx);
}

// The pair comes back in one i64 with SSH in the low half and SSL in the high half, as
// dsp_EmitPopPair unpacks it.
JitValue dsp_EmitPopPacked(EmitContext* ctx) {
  dsp_EmitFlushStackRegisters(ctx);
  JitValue pair = CallRoutine(ctx, reinterpret_cast<const void*>(&dsp_StackPop),
                              Signature({JitType::I64}, JitType::I64), {ctx->core});
  InvalidateStackRegisters(ctx);
  return pair;
}

void dsp_EmitPopPair(EmitContext* ctx, JitValue* ssh, JitValue* ssl) {
  JitBuilder* b = ctx->builder;
  // Unlike the packed form, this writes back and drops the whole register cache, so every register
  // used later is loaded afresh.
  dsp_EmitFlushRegisters(ctx);
  JitValue pair = CallRoutine(ctx, reinterpret_cast<const void*>(&dsp_StackPop),
                              Signature({JitType::I64}, JitType::I64), {ctx->core});
  dsp_EmitInvalidateAll(ctx);
  *ssh = dsp_JitTruncate(b, pair);
  *ssl = dsp_JitTruncate(b, dsp_JitShiftRightLogical(b, pair, dsp_EmitConst64(ctx, 32)));
}

void dsp_EmitRoutineCall(EmitContext* ctx, void (*routine)(DspCore*, uint32_t), JitValue value) {
  dsp_EmitFlushRegisters(ctx);
  CallRoutine(ctx, reinterpret_cast<const void*>(routine),
              Signature({JitType::I64, JitType::I32}, JitType::None), {ctx->core, value});
  // The routine may have set the latch or changed P, so the next halt check must look at the core.
  dsp_JitDefineVariable(ctx->builder, ctx->called_out, dsp_EmitConst32(ctx, 1));
  dsp_EmitInvalidateAll(ctx);
}

JitValue dsp_EmitLimitedAccumulatorRead(EmitContext* ctx, uint32_t accumulator) {
  // The routine works with the SR in the core, so the flags are folded first and the SR stored
  // second. The cached SR is dropped after the call in case the routine changed it.
  dsp_EmitMaterializeFlags(ctx);
  dsp_EmitStoreSrIfDirty(ctx);
  // The routine reads the accumulator from the core; the variable stays current.
  dsp_EmitStoreAccumulator(ctx, accumulator);
  // The store above made the core copy current, so no further write-back is due.
  ctx->cache.acc_dirty[accumulator] = 0;
  ++ctx->core_syncs;
  JitValue result = CallRoutine(ctx, reinterpret_cast<const void*>(&dsp_ReadAccumulatorLimited),
                                Signature({JitType::I64, JitType::I32}, JitType::I32),
                                {ctx->core, dsp_EmitConst32(ctx, accumulator)});
  dsp_EmitInvalidateRegister(ctx, DSP_REG_SR);
  return result;
}

JitBlock dsp_EmitOpenFrame(EmitContext* ctx) {
  CacheFrame frame;
  std::memset(&frame, 0, sizeof frame);
  // The block is created but not entered; the caller jumps to the returned block, and
  // dsp_EmitCloseFrame fills it once the uses inside the frame are known.
  frame.load_block = dsp_JitCreateBlock(ctx->builder);
  ctx->frames.push_back(frame);
  return frame.load_block;
}

void dsp_EmitCloseFrame(EmitContext* ctx, JitBlock code_block) {
  JitBuilder* b = ctx->builder;
  // The outermost frame belongs to dsp_EmitFinish and must not be closed here.
  if (ctx->frames.size() < 2) dsp_Fatal("DSP emitter: frame closed with no enclosing frame");
  CacheFrame frame = ctx->frames.back();
  ctx->frames.pop_back();
  CacheFrame& outer = ctx->frames.back();
  dsp_JitSwitchToBlock(b, frame.load_block);
  for (uint32_t code = 0; code < 64; ++code) {
    if (!frame.used[code] || !ctx->cache.has_variable[code]) continue;
    // If the enclosing code has dropped its copy, the register is loaded here, at the edge of the
    // frame. Otherwise the need is passed outwards and the load ends up in a block further out,
    // for example before a loop instead of in it.
    if (outer.must_load[code]) {
      dsp_JitDefineVariable(
          b, ctx->cache.variable[code],
          dsp_EmitLoadCore(ctx, JitWidth::Bits32, offsetof(DspCore, regs) + 4 * size_t(code)));
    } else {
      outer.used[code] = 1;
    }
  }
  for (uint32_t acc = 0; acc < 2; ++acc) {
    if (!frame.acc_used[acc]) continue;
    if (outer.acc_must_load[acc]) {
      dsp_EmitLoadAccumulator(ctx, acc);
    } else {
      outer.acc_used[acc] = 1;
    }
  }
  dsp_JitJump(b, code_block, nullptr, 0);
}

JitValue dsp_EmitBitOf(EmitContext* ctx, JitValue value, uint32_t n) {
  JitBuilder* b = ctx->builder;
  // The value must be an i64 and n below 64; the result is an i32 of 0 or 1, ready to be combined
  // with SR bits.
  JitValue shifted = dsp_JitShiftRightLogical(b, value, dsp_EmitConst64(ctx, n));
  return dsp_JitAnd(b, dsp_JitTruncate(b, shifted), dsp_EmitConst32(ctx, 1));
}

void dsp_EmitRaiseInterrupt(EmitContext* ctx, uint32_t source) {
  JitBuilder* b = ctx->builder;
  JitValue pending = dsp_EmitLoadCore(ctx, JitWidth::Bits64, offsetof(DspCore, pending));
  // One bit stands for each source, so source must be below 64, and raising a source that is
  // already pending changes nothing.
  JitValue raised = dsp_JitOr(b, pending, dsp_EmitConst64(ctx, uint64_t(1) << source));
  dsp_EmitStoreCore(ctx, JitWidth::Bits64, raised, offsetof(DspCore, pending));
}

void dsp_EmitDispatch(EmitContext* ctx, const DecodedInstruction& instruction, uint32_t pc,
                      uint32_t next_word) {
  const uint32_t kind = instruction.kind;
  // Kind 36, BRKcc, lies inside this range but has its own emitter in the switch below.
  if (In(kind, 24, 35) || In(kind, 37, 44)) {
    dsp_EmitBranch(ctx, instruction, pc, next_word);
    return;
  }
  if (In(kind, 65, 104)) {
    dsp_EmitBitTestKind(ctx, instruction, pc, next_word);
    return;
  }
  if (kind == kInstructionParallel || In(kind, 120, 133) || In(kind, 143, 146) || kind == 171 ||
      kind == 175 || kind == 177) {
    dsp_EmitMove(ctx, instruction, pc, next_word);
    return;
  }
  // The data instructions report whether they took the kind; the switch sees what is left over.
  if (dsp_EmitDataInstruction(ctx, instruction, next_word)) return;
  switch (kind) {
    case 149:
      dsp_EmitNop(ctx);
      return;
    case 36:
      dsp_EmitBrkcc(ctx, instruction.b1);
      return;
    case 105:
    case 106:
    case 107:
    case 108:
    case 110:
    case 111:
    case 112:
    case 113:
      dsp_EmitDo(ctx, instruction, pc, next_word);
      return;
    case 109:
    case 114:
      dsp_EmitDoForever(ctx, pc, next_word, kind == 114);
      return;
    case 115:
      dsp_EmitEnddo(ctx);
      return;
    case 116:
    case 117:
    case 118:
    case 119:
      dsp_EmitRep(ctx, instruction);
      return;
    case 154:
      dsp_EmitRti(ctx);
      return;
    case 155:
      dsp_EmitRts(ctx);
      return;
    case 152:
      dsp_EmitIllegal(ctx);
      return;
    case 153:
      dsp_EmitReset(ctx);
      return;
    case 156:
      dsp_EmitStop(ctx);
      return;
    case 157:
      dsp_EmitWait(ctx);
      return;
    case 160:  // debug
    case 172:  // pflush
    case 173:  // pflushun
    case 174:  // pfree
      dsp_EmitNoOperation(ctx, 1);
      return;
    case 161:  // debugcc: the condition is not evaluated
      dsp_EmitSetPcAdvance(ctx, 1);
      dsp_EmitAddCycles(ctx, 5);
      return;
    case 162:
      // Length and cycles are set before the trap is emitted, so its code starts from finished
      // accounts.
      dsp_EmitSetPcAdvance(ctx, 1);
      dsp_EmitAddCycles(ctx, 9);
      dsp_EmitTrap(ctx);
      return;
    case 163:
      dsp_EmitSetPcAdvance(ctx, 1);
      dsp_EmitAddCycles(ctx, 9);
      dsp_EmitTrapcc(ctx, instruction.b1);
      return;
    case 176:  // plockr xxxx
    case 178:  // punlockr xxxx
      dsp_EmitSetPcAdvance(ctx, 2);
      dsp_EmitAddCycles(ctx, 4);
      return;
    case 179:
    // An undecodable word is stepped over as one word with two cycles, so compilation goes on
    // behind it.
    case kInstructionUndecodable:
      dsp_EmitSetPcAdvance(ctx, 1);
      dsp_EmitAddCycles(ctx, 2);
      return;
    default:
      // Every kind the decoder gives has its emitter above.
      dsp_Fatal("DSP emitter: instruction kind out of range");
  }
}

uint32_t dsp_EmitBlock(EmitContext* ctx, uint32_t start, uint32_t budget, uint32_t stop) {
  JitBuilder* b = ctx->builder;
  ctx->block_mode = true;
  const uint32_t p_end = ctx->p_size;
  uint32_t address = start;
  // No instruction exists beyond the end of P: the block just stores its start as the pc and
  // returns it, which tells the caller that nothing was compiled.
  if (address >= p_end) {
    dsp_EmitStoreCore(ctx, JitWidth::Bits32, dsp_EmitConst32(ctx, start & kWordMask),
                      offsetof(DspCore, pc));
    return start;
  }
  // The program words are read through the core's map at compile time (read callbacks of P
  // ranges are called).
  DspCore* core = ctx->program_core;
  uint32_t count = 0;
  bool dispatched_end = false;  // ended right after an instruction of the dispatcher
  uint32_t next = address;
  for (;;) {
    const uint32_t word = dsp_ReadWord(core, DSP_SPACE_P, address);
    // The word after the current one is read in advance since it may be an extension word or the
    // target of a REP; the mask wraps the address at the top of the space.
    const uint32_t next_word = dsp_ReadWord(core, DSP_SPACE_P, (address + 1) & kWordMask);
    const DecodedInstruction instruction = decode_instruction(word);
    next = address + instruction_length(instruction);
    // These marks describe one instruction and would otherwise carry over from the one before.
    ctx->pc_written = false;
    ctx->ends_block = false;
    ctx->callback_access = false;
    ctx->next_pc = next;
    const uint32_t kind = instruction.kind;
    bool inline_code = false;
    if (IsCountedLoop(kind)) {
      // Kinds up to 108 hold the loop's last address itself, the others its distance from the DO:
      // at 0x100 with a word of 0x20 the loop ends at 0x120.
      const uint32_t la = kind <= 108 ? next_word : (address + next_word) & kWordMask;
      if (dsp_CanInlineLoop(ctx, address + 2, la, stop, 0)) {
        dsp_EmitInlineDo(ctx, instruction, address, la);
        next = la + 1;
        // The whole body and the DO count towards the budget at once, so an inlined loop can carry
        // the block past it; the budget is tested between instructions and not within them.
        count += dsp_CountLoopInstructions(ctx, address + 2, la) + 1;
        inline_code = true;
      } else {
        dsp_EmitDispatch(ctx, instruction, address, next_word);
        dispatched_end = true;
        break;
      }
    } else if (kind == 109 || kind == 114) {
      dsp_EmitDispatch(ctx, instruction, address, next_word);
      dispatched_end = true;
      break;
    } else if (In(kind, 116, 119)) {
      const DecodedInstruction repeated = decode_instruction(next_word);
      if (address + 1 >= p_end || !dsp_AllowedAfterRep(repeated)) {
        // The pair runs by single steps: the block ends before the REP, or, when the REP
        // comes first, right after it with the repetition set up for the run loop.
        if (count > 0) {
          // The block then hands back the address of the REP, and the next run starts with it.
          next = address;
          break;
        }
        dsp_EmitDispatch(ctx, instruction, address, next_word);
        dispatched_end = true;
        break;
      }
      next = dsp_EmitInlineRep(ctx, instruction, address);
      count += 2;
      inline_code = true;
      // The check follows the whole repetition, with the address after the pair as the place to
      // resume.
      if (ctx->callback_access) dsp_EmitHaltCheck(ctx, next);
      if (ctx->ends_block) break;
    } else {
      dsp_EmitDispatch(ctx, instruction, address, next_word);
    }
    if (!inline_code) {
      // A peripheral access or callback may have requested a halt or changed the program, so the
      // check comes before the next instruction is compiled behind it.
      if (ReachesPeripheral(kind) || ctx->callback_access) dsp_EmitHaltCheck(ctx, next);
      if (EndsBlock(kind) || ctx->ends_block || WritesP(instruction) || next >= stop) {
        dispatched_end = true;
        break;
      }
      count += 1;
    } else if (next >= stop) {
      break;
    }
    // The end of P stops the block as well, so the loop does not go on to compile an address
    // beyond it.
    if (count >= budget || next >= p_end) break;
    address = next;
  }

  // The pc the block hands back: what the last instruction stored when it wrote pc itself
  // (pc_advance 0), else the address after it.
  JitValue pc_value = dsp_EmitConst32(ctx, next & kWordMask);
  if (dispatched_end && ctx->pc_written) {
    // A conditional branch can write pc on one path and not on the other, so the choice is made at
    // run time: an advance of 0 takes the stored pc, any other value the address after the
    // instruction.
    JitValue advance = dsp_JitUseVariable(b, ctx->pc_advance);
    JitValue stored = dsp_EmitLoadCore(ctx, JitWidth::Bits32, offsetof(DspCore, pc));
    JitValue wrote = dsp_JitCompare(b, JitCondition::Equal, advance, dsp_EmitConst32(ctx, 0));
    pc_value = dsp_JitSelect(b, wrote, stored, pc_value);
  }
  dsp_EmitStorePc(ctx, pc_value);
  return next;
}
