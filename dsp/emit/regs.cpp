// The register cache of compiled code: DSP registers live in builder variables for the whole
// function, loaded once where first read and stored once where written, with write-backs at
// call outs, internal branches and exits so that the core's register file is right wherever
// control leaves the generated code.
#include <cstddef>
#include <cstring>

#include "dsp/emit/emit.h"

namespace {

// The cached registers in the fixed order of every scan.
constexpr uint8_t kCachedOrder[36] = {
    DSP_REG_SR, 4,          5,           6,           7,           16,
    17,         18,         19,          20,          21,          22,
    23,         24,         25,          26,          27,          28,
    29,         30,         31,          32,          33,          34,
    35,         36,         37,          38,          39,          DSP_REG_LC,
    DSP_REG_LA, DSP_REG_SP, DSP_REG_SSH, DSP_REG_SSL, DSP_REG_OMR, DSP_REG_SAVED_LC};

// The registers that dsp_EmitFlushStackRegisters writes out, a subset of the cached ones.
constexpr uint32_t kStackRegisters[4] = {DSP_REG_SP, DSP_REG_SSH, DSP_REG_SSL, DSP_REG_OMR};
// An accumulator is held in one 64-bit value: part 0 in bits 0-23, part 1 in bits 24-47 and part 2
// in bits 48-55. Bits 56-63 are kept zero.
constexpr uint64_t kMask56 = (uint64_t(1) << 56) - 1;
constexpr uint32_t kNoMask = 0xFFFFFFFFu;

// Each register takes 4 bytes in the core, so code 5 lies 20 bytes into regs.
size_t RegisterOffset(uint32_t code) {
  return offsetof(DspCore, regs) + 4 * size_t(code);
}

// Runs at compile time, before a code is used as an index into the cache arrays or as an offset
// into the core.
void CheckCode(uint32_t code) {
  if (code > 63) dsp_Fatal("DSP emitter: register code above 63");
}

CacheFrame& Top(EmitContext* ctx) {
  if (ctx->frames.empty()) dsp_Fatal("DSP emitter: register access with no cache frame");
  return ctx->frames.back();
}

JitValue Use(EmitContext* ctx, JitVariable variable) {
  return dsp_JitUseVariable(ctx->builder, variable);
}

// The accumulator (0 A, 1 B) a part code 8-13 belongs to, and which part it is.
uint32_t AccumulatorOfPart(uint32_t code) {
  return (code - DSP_REG_A0) & 1;
}
// The extension parts lie between the low and the high parts in code order, so codes 8-9 are part
// 0, 10-11 part 2 and 12-13 part 1.
uint32_t PartOf(uint32_t code) {
  if (code <= DSP_REG_B0) return 0;
  if (code <= DSP_REG_B2) return 2;
  return 1;
}

// Makes the accumulator's variable hold its current value at this point.
void MakeAvailable(EmitContext* ctx, uint32_t accumulator) {
  RegisterCache& cache = ctx->cache;
  if (cache.acc_loaded[accumulator]) return;
  CacheFrame& frame = Top(ctx);
  if (frame.acc_must_load[accumulator]) {
    dsp_EmitLoadAccumulator(ctx, accumulator);
  } else {
    frame.acc_used[accumulator] = 1;
  }
  cache.acc_loaded[accumulator] = 1;
}

// The static write mask of a register code; kNoMask when nothing is masked. SP is handled
// apart (its width follows the stack extension).
uint32_t StaticWriteMask(const EmitContext* ctx, uint32_t code) {
  // Register code 0 keeps no bits, so whatever is written to it becomes 0.
  if (code == 0) return 0;
  if ((code >= 4 && code <= 9) || (code >= 12 && code <= 15)) return 0xFFFFFF;
  if (code == DSP_REG_A2 || code == DSP_REG_B2) return 0xFF;
  // The width of the R, N and M registers comes from the context, so it is fixed per compilation
  // and not decided in generated code.
  if (code >= DSP_REG_R0 && code < DSP_REG_M0 + 8) return ctx->address_mask;
  switch (code) {
    case DSP_REG_EP:
    case DSP_REG_SAVED_LC:
    case DSP_REG_SZ:
    case DSP_REG_SSH:
    case DSP_REG_SSL:
    case DSP_REG_LA:
    case DSP_REG_LC:
      return 0xFFFFFF;
    case DSP_REG_VBA:
      return 0xFFFF00;
    case DSP_REG_SC:
      return 0x1F;
    case DSP_REG_SR:
      // Bits 12 and 18 are forced to zero on a write; for OMR below it is bit 5.
      return 0xFBEFFF;
    case DSP_REG_OMR:
      return 0xFFFFDF;
    default:
      return kNoMask;
  }
}

JitValue MaskValue(EmitContext* ctx, uint32_t code, JitValue value) {
  JitBuilder* b = ctx->builder;
  if (code == DSP_REG_SP) {
    // SP is a 6-bit pointer with flags, or a 24-bit counter under the stack extension.
    JitValue omr = dsp_EmitReadRegister(ctx, DSP_REG_OMR);
    JitValue extension = dsp_JitAnd(b, omr, dsp_EmitConst32(ctx, kOmrStackExtension));
    JitValue mask =
        dsp_JitSelect(b, extension, dsp_EmitConst32(ctx, 0xFFFFFF), dsp_EmitConst32(ctx, 0x3F));
    return dsp_JitAnd(b, value, mask);
  }
  uint32_t mask = StaticWriteMask(ctx, code);
  if (mask == kNoMask) return value;
  return dsp_JitAnd(b, value, dsp_EmitConst32(ctx, mask));
}

// Leaves the dirty flag alone. Callers decide whether to clear it, and dsp_EmitWriteBackForCall
// depends on it staying set.
void StoreCached(EmitContext* ctx, uint32_t code) {
  dsp_EmitStoreCore(ctx, JitWidth::Bits32, Use(ctx, ctx->cache.variable[code]),
                    RegisterOffset(code));
}

// Masks before widening, so stray bits above 23 cannot leak into the neighbouring field when the
// value is shifted and combined.
JitValue ZeroExtend24(EmitContext* ctx, JitValue word) {
  JitBuilder* b = ctx->builder;
  return dsp_JitZeroExtend(b, dsp_JitAnd(b, word, dsp_EmitConst32(ctx, 0xFFFFFF)));
}

}  // namespace

bool dsp_IsCachedRegister(uint32_t code) {
  for (uint8_t cached : kCachedOrder) {
    if (cached == code) return true;
  }
  return false;
}

void dsp_EmitCacheSetUp(EmitContext* ctx) {
  JitBuilder* b = ctx->builder;
  RegisterCache& cache = ctx->cache;
  // Clears every loaded and dirty flag, so it must come before has_variable is filled in.
  std::memset(&cache, 0, sizeof cache);
  const JitValue zero32 = dsp_EmitConst32(ctx, 0);
  for (uint8_t code : kCachedOrder) {
    cache.has_variable[code] = 1;
    cache.variable[code] = dsp_JitDeclareVariable(b, JitType::I32);
    // The zero only gives each variable a definition that reaches every later use. It is not the
    // register's value, which is why loaded stays 0 and a first read still goes through the frame.
    dsp_JitDefineVariable(b, cache.variable[code], zero32);
  }
  const JitValue zero64 = dsp_EmitConst64(ctx, 0);
  for (uint32_t acc = 0; acc < 2; ++acc) {
    cache.acc_variable[acc] = dsp_JitDeclareVariable(b, JitType::I64);
    dsp_JitDefineVariable(b, cache.acc_variable[acc], zero64);
  }
}

JitValue dsp_EmitReadRegister(EmitContext* ctx, uint32_t code) {
  CheckCode(code);
  RegisterCache& cache = ctx->cache;
  // Condition flags can be pending outside the SR variable, so they are folded in before SR is
  // handed out.
  if (code == DSP_REG_SR) dsp_EmitMaterializeFlags(ctx);
  if (cache.has_variable[code]) {
    if (!cache.loaded[code]) {
      CacheFrame& frame = Top(ctx);
      // Same scheme as MakeAvailable. must_load means the core copy may have changed inside the
      // frame, so the load has to happen at this point; otherwise the use is recorded and no load
      // is emitted.
      if (frame.must_load[code]) {
        dsp_JitDefineVariable(ctx->builder, cache.variable[code],
                              dsp_EmitLoadCore(ctx, JitWidth::Bits32, RegisterOffset(code)));
      } else {
        frame.used[code] = 1;
      }
      cache.loaded[code] = 1;
    }
    return Use(ctx, cache.variable[code]);
  }
  if (code >= DSP_REG_A0 && code <= DSP_REG_B1) {
    uint32_t acc = AccumulatorOfPart(code);
    MakeAvailable(ctx, acc);
    return dsp_EmitAccumulatorPart(ctx, Use(ctx, cache.acc_variable[acc]), PartOf(code));
  }
  // A whole accumulator has 56 bits and no single 32-bit value. dsp_EmitReadMoveSource gives the
  // limited word instead.
  if (code == DSP_REG_A || code == DSP_REG_B) {
    dsp_Fatal("DSP emitter: whole accumulators are read through the move views");
  }
  // Registers without a variable go to the core on each access, so they need no flush or
  // invalidation.
  return dsp_EmitLoadCore(ctx, JitWidth::Bits32, RegisterOffset(code));
}

void dsp_EmitWriteRegister(EmitContext* ctx, uint32_t code, JitValue value) {
  CheckCode(code);
  JitBuilder* b = ctx->builder;
  RegisterCache& cache = ctx->cache;
  // A complete new SR replaces the pending flags. Keeping them would let a later read overwrite
  // the value written here.
  if (code == DSP_REG_SR) dsp_EmitDropFlags(ctx);
  if (code == DSP_REG_A || code == DSP_REG_B) {
    dsp_Fatal("DSP emitter: whole accumulators are written through the move views");
  }
  value = MaskValue(ctx, code, value);
  if (cache.has_variable[code]) {
    // The whole register is replaced, so no earlier load is needed and the frame is not marked as
    // using it.
    dsp_JitDefineVariable(b, cache.variable[code], value);
    cache.dirty[code] = 1;
    cache.loaded[code] = 1;
    return;
  }
  if (code >= DSP_REG_A0 && code <= DSP_REG_B1) {
    uint32_t acc = AccumulatorOfPart(code);
    // Writing one part keeps the other two, so the current accumulator must be in the variable
    // first.
    MakeAvailable(ctx, acc);
    JitValue whole = Use(ctx, cache.acc_variable[acc]);
    uint32_t part = PartOf(code);
    uint32_t shift = part * 24;
    // For A1 the shift is 24 and the field covers bits 24-47; for A2 the shift is 48 and only 8
    // bits are replaced. The value was already cut to that width by MaskValue, so it cannot spill
    // into another part.
    uint64_t field = (part == 2 ? uint64_t(0xFF) : uint64_t(0xFFFFFF)) << shift;
    JitValue kept = dsp_JitAnd(b, whole, dsp_EmitConst64(ctx, kMask56 & ~field));
    JitValue placed = dsp_JitShiftLeft(b, dsp_JitZeroExtend(b, value), dsp_EmitConst64(ctx, shift));
    dsp_JitDefineVariable(b, cache.acc_variable[acc], dsp_JitOr(b, kept, placed));
    cache.acc_dirty[acc] = 1;
    cache.acc_loaded[acc] = 1;
    return;
  }
  dsp_EmitStoreCore(ctx, JitWidth::Bits32, value, RegisterOffset(code));
}

JitValue dsp_EmitReadAccumulator(EmitContext* ctx, uint32_t accumulator) {
  MakeAvailable(ctx, accumulator);
  return Use(ctx, ctx->cache.acc_variable[accumulator]);
}

// The value is stored unmasked, so callers must pass one with bits 56-63 clear. No prior load is
// needed, since all parts are replaced.
void dsp_EmitWriteAccumulator(EmitContext* ctx, uint32_t accumulator, JitValue value) {
  dsp_JitDefineVariable(ctx->builder, ctx->cache.acc_variable[accumulator], value);
  ctx->cache.acc_dirty[accumulator] = 1;
  ctx->cache.acc_loaded[accumulator] = 1;
}

// Emits the load only. Setting acc_loaded is left to the caller.
void dsp_EmitLoadAccumulator(EmitContext* ctx, uint32_t accumulator) {
  JitValue a0 = dsp_EmitLoadCore(ctx, JitWidth::Bits32, RegisterOffset(DSP_REG_A0 + accumulator));
  JitValue a1 = dsp_EmitLoadCore(ctx, JitWidth::Bits32, RegisterOffset(DSP_REG_A1 + accumulator));
  JitValue a2 = dsp_EmitLoadCore(ctx, JitWidth::Bits32, RegisterOffset(DSP_REG_A2 + accumulator));
  dsp_JitDefineVariable(ctx->builder, ctx->cache.acc_variable[accumulator],
                        dsp_EmitComposeAccumulator(ctx, a2, a1, a0));
}

void dsp_EmitStoreAccumulator(EmitContext* ctx, uint32_t accumulator) {
  // Going through the read function means an accumulator that is not yet available is fetched
  // first. The dirty flag is not changed here.
  JitValue value = dsp_EmitReadAccumulator(ctx, accumulator);
  for (uint32_t part = 0; part < 3; ++part) {
    static constexpr uint8_t kPartCode[3] = {DSP_REG_A0, DSP_REG_A1, DSP_REG_A2};
    dsp_EmitStoreCore(ctx, JitWidth::Bits32, dsp_EmitAccumulatorPart(ctx, value, part),
                      RegisterOffset(kPartCode[part] + accumulator));
  }
}

// The parts are combined with OR and not masked, so a0 and a1 must fit 24 bits and a2 8 bits. A2 =
// 0xFF, A1 = 0x800000 and A0 = 1 give 0xFF800000000001.
JitValue dsp_EmitComposeAccumulator(EmitContext* ctx, JitValue a2, JitValue a1, JitValue a0) {
  JitBuilder* b = ctx->builder;
  JitValue high = dsp_JitShiftLeft(b, dsp_JitZeroExtend(b, a2), dsp_EmitConst64(ctx, 48));
  JitValue middle = dsp_JitShiftLeft(b, dsp_JitZeroExtend(b, a1), dsp_EmitConst64(ctx, 24));
  return dsp_JitOr(b, dsp_JitOr(b, high, middle), dsp_JitZeroExtend(b, a0));
}

JitValue dsp_EmitAccumulatorPart(EmitContext* ctx, JitValue value, uint32_t part) {
  JitBuilder* b = ctx->builder;
  // Shifts of 0, 24 or 48 bring the part to the bottom. The mask then removes the parts above it,
  // which the truncation to 32 bits does not fully do.
  JitValue shifted = dsp_JitShiftRightLogical(b, value, dsp_EmitConst64(ctx, 24 * part));
  return dsp_JitAnd(b, dsp_JitTruncate(b, shifted),
                    dsp_EmitConst32(ctx, part == 2 ? 0xFF : 0xFFFFFF));
}

// A word written to a whole accumulator lands in A1, clears A0 and fills A2 with its sign:
// 0x800000 becomes 0xFF800000000000 and 0x400000 becomes 0x00400000000000.
JitValue dsp_EmitWordToAccumulator(EmitContext* ctx, JitValue word) {
  JitBuilder* b = ctx->builder;
  // Bit 23 of the word to the top of an i32, sign-extended to 64 bits and moved to bit 47.
  JitValue top = dsp_JitShiftLeft(b, word, dsp_EmitConst32(ctx, 8));
  JitValue extended = dsp_JitShiftLeft(b, dsp_JitSignExtend(b, top), dsp_EmitConst64(ctx, 16));
  return dsp_JitAnd(b, extended, dsp_EmitConst64(ctx, kMask56));
}

JitValue dsp_EmitPairToAccumulator(EmitContext* ctx, uint32_t high_code, uint32_t low_code) {
  JitBuilder* b = ctx->builder;
  JitValue high = ZeroExtend24(ctx, dsp_EmitReadRegister(ctx, high_code));
  JitValue low = ZeroExtend24(ctx, dsp_EmitReadRegister(ctx, low_code));
  // The high word is placed with its sign at bit 63, so the arithmetic shift back by 16 both
  // positions the pair and sign-extends it. High 0x800000 with low 1 ends as 0xFF800000000001
  // after the mask.
  JitValue pair = dsp_JitOr(b, dsp_JitShiftLeft(b, high, dsp_EmitConst64(ctx, 40)),
                            dsp_JitShiftLeft(b, low, dsp_EmitConst64(ctx, 16)));
  JitValue extended = dsp_JitShiftRightArithmetic(b, pair, dsp_EmitConst64(ctx, 16));
  return dsp_JitAnd(b, extended, dsp_EmitConst64(ctx, kMask56));
}

void dsp_EmitWriteAccumulator10(EmitContext* ctx, uint32_t accumulator, JitValue high,
                                JitValue low) {
  JitBuilder* b = ctx->builder;
  JitValue whole = dsp_EmitReadAccumulator(ctx, accumulator);
  // Bits 48-55 survive, so A2 keeps its old value. This is the difference from the sign-extending
  // write in cases 4 and 5 of dsp_EmitWriteLongPair.
  JitValue kept = dsp_JitAnd(b, whole, dsp_EmitConst64(ctx, uint64_t(0xFF) << 48));
  JitValue middle = dsp_JitShiftLeft(b, ZeroExtend24(ctx, high), dsp_EmitConst64(ctx, 24));
  dsp_EmitWriteAccumulator(ctx, accumulator,
                           dsp_JitOr(b, kept, dsp_JitOr(b, middle, ZeroExtend24(ctx, low))));
}

void dsp_EmitFlushRegisters(EmitContext* ctx) {
  // Counted while compiling, so it tells how many synchronising points were emitted, not how often
  // they run.
  ++ctx->core_syncs;
  RegisterCache& cache = ctx->cache;
  for (uint8_t code : kCachedOrder) {
    if (!cache.dirty[code]) continue;
    StoreCached(ctx, code);
    // The register becomes clean but stays loaded, so later reads still use the variable without a
    // new load.
    cache.dirty[code] = 0;
  }
  for (uint32_t acc = 0; acc < 2; ++acc) {
    if (!cache.acc_dirty[acc]) continue;
    dsp_EmitStoreAccumulator(ctx, acc);
    cache.acc_dirty[acc] = 0;
  }
}

// Stores without clearing the dirty flags. That holds even when the call sits on a path that runs
// only sometimes, because a later flush stores the value again on every path.
void dsp_EmitWriteBackForCall(EmitContext* ctx) {
  ++ctx->core_syncs;
  RegisterCache& cache = ctx->cache;
  for (uint8_t code : kCachedOrder) {
    if (cache.dirty[code]) StoreCached(ctx, code);
  }
  for (uint32_t acc = 0; acc < 2; ++acc) {
    if (cache.acc_dirty[acc]) dsp_EmitStoreAccumulator(ctx, acc);
  }
}

// Refreshes only what is already loaded, so changes made by the callee are picked up.
// dsp_EmitWriteBackForCall must have run before the call, or this would replace unsaved values
// with old ones from the core.
void dsp_EmitReloadAfterCall(EmitContext* ctx) {
  ++ctx->core_syncs;
  RegisterCache& cache = ctx->cache;
  for (uint8_t code : kCachedOrder) {
    if (!cache.loaded[code]) continue;
    dsp_JitDefineVariable(ctx->builder, cache.variable[code],
                          dsp_EmitLoadCore(ctx, JitWidth::Bits32, RegisterOffset(code)));
  }
  for (uint32_t acc = 0; acc < 2; ++acc) {
    if (cache.acc_loaded[acc]) dsp_EmitLoadAccumulator(ctx, acc);
  }
}

// Registers not read so far could otherwise be taken from the frame's start. Once the core may
// have changed in between, that value would be stale, so their first read from here on must emit
// its load in place.
void dsp_EmitMustLoadUnloaded(EmitContext* ctx) {
  ++ctx->core_syncs;
  RegisterCache& cache = ctx->cache;
  CacheFrame& frame = Top(ctx);
  for (uint8_t code : kCachedOrder) {
    if (!cache.loaded[code]) frame.must_load[code] = 1;
  }
  for (uint32_t acc = 0; acc < 2; ++acc) {
    if (!cache.acc_loaded[acc]) frame.acc_must_load[acc] = 1;
  }
}

void dsp_EmitFlushAll(EmitContext* ctx) {
  dsp_EmitFlushRegisters(ctx);
  // pc_advance has its own variable outside the cached order, so the register flush does not cover
  // it.
  dsp_EmitStoreCore(ctx, JitWidth::Bits32, Use(ctx, ctx->pc_advance),
                    offsetof(DspCore, pc_advance));
}

void dsp_EmitFlushStackRegisters(EmitContext* ctx) {
  ++ctx->core_syncs;
  for (uint32_t code : kStackRegisters) {
    if (!ctx->cache.dirty[code]) continue;
    StoreCached(ctx, code);
    ctx->cache.dirty[code] = 0;
  }
}

// Drops the cached state without storing it, so unsaved values are lost unless a flush came first.
// Every later read loads from the core again.
void dsp_EmitInvalidateAll(EmitContext* ctx) {
  ++ctx->core_syncs;
  RegisterCache& cache = ctx->cache;
  CacheFrame& frame = Top(ctx);
  for (uint8_t code : kCachedOrder) {
    cache.dirty[code] = 0;
    cache.loaded[code] = 0;
    frame.must_load[code] = 1;
  }
  for (uint32_t acc = 0; acc < 2; ++acc) {
    cache.acc_dirty[acc] = 0;
    cache.acc_loaded[acc] = 0;
    frame.acc_must_load[acc] = 1;
  }
}

void dsp_EmitInvalidateRegister(EmitContext* ctx, uint32_t code) {
  ++ctx->core_syncs;
  CheckCode(code);
  // Uncached registers are read from the core each time, so nothing has to be dropped. Accumulator
  // part codes also end here, leaving the accumulator variables as they are.
  if (!ctx->cache.has_variable[code]) return;
  ctx->cache.dirty[code] = 0;
  ctx->cache.loaded[code] = 0;
  Top(ctx).must_load[code] = 1;
}

// Records the flags before code splits into paths, not the values. The stored arrays start empty
// and gather, over all paths ended against this snapshot, what was written to the core.
void dsp_EmitTakeSnapshot(EmitContext* ctx, PathSnapshot* snapshot) {
  const RegisterCache& cache = ctx->cache;
  std::memcpy(snapshot->dirty, cache.dirty, sizeof snapshot->dirty);
  std::memcpy(snapshot->acc_dirty, cache.acc_dirty, sizeof snapshot->acc_dirty);
  std::memcpy(snapshot->loaded, cache.loaded, sizeof snapshot->loaded);
  std::memcpy(snapshot->acc_loaded, cache.acc_loaded, sizeof snapshot->acc_loaded);
  std::memset(snapshot->stored, 0, sizeof snapshot->stored);
  std::memset(snapshot->acc_stored, 0, sizeof snapshot->acc_stored);
}

void dsp_EmitEndPath(EmitContext* ctx, PathSnapshot* snapshot) {
  ++ctx->core_syncs;
  RegisterCache& cache = ctx->cache;
  for (uint8_t code : kCachedOrder) {
    // A register that first became dirty on this path must be stored now, because the restored
    // flags below will call it clean. One that was already dirty before the split stays dirty and
    // is stored later.
    if (cache.dirty[code] && !snapshot->dirty[code]) {
      StoreCached(ctx, code);
      snapshot->stored[code] = 1;
    }
  }
  for (uint32_t acc = 0; acc < 2; ++acc) {
    if (cache.acc_dirty[acc] && !snapshot->acc_dirty[acc]) {
      dsp_EmitStoreAccumulator(ctx, acc);
      snapshot->acc_stored[acc] = 1;
    }
  }
  // The next path starts from the state at the split. A load emitted on this path alone does not
  // count after it, since the other path never ran it.
  std::memcpy(cache.dirty, snapshot->dirty, sizeof cache.dirty);
  std::memcpy(cache.acc_dirty, snapshot->acc_dirty, sizeof cache.acc_dirty);
  std::memcpy(cache.loaded, snapshot->loaded, sizeof cache.loaded);
  std::memcpy(cache.acc_loaded, snapshot->acc_loaded, sizeof cache.acc_loaded);
}

// Call after the paths have ended. If register 4 was clean before the split and written on one
// path, that path stored it; dropping the variable here makes the next read load from the core,
// which is right whichever path ran.
void dsp_EmitJoinPaths(EmitContext* ctx, const PathSnapshot& snapshot) {
  RegisterCache& cache = ctx->cache;
  CacheFrame& frame = Top(ctx);
  for (uint8_t code : kCachedOrder) {
    if (!snapshot.stored[code]) continue;
    cache.loaded[code] = 0;
    frame.must_load[code] = 1;
  }
  for (uint32_t acc = 0; acc < 2; ++acc) {
    if (!snapshot.acc_stored[acc]) continue;
    cache.acc_loaded[acc] = 0;
    frame.acc_must_load[acc] = 1;
  }
}

// Brings the current state to the one assumed at the target before control goes there. What the
// target considers clean is stored, and what it considers loaded is loaded.
void dsp_EmitReconcile(EmitContext* ctx, const PathSnapshot& target) {
  RegisterCache& cache = ctx->cache;
  const CacheFrame& frame = Top(ctx);
  for (uint8_t code : kCachedOrder) {
    if (cache.dirty[code] && !target.dirty[code]) {
      StoreCached(ctx, code);
      cache.dirty[code] = 0;
    }
    // Registers marked used in the frame were read without a load of their own, so their variables
    // must be valid too, even if the target's snapshot does not list them as loaded.
    if ((target.loaded[code] || frame.used[code]) && !cache.loaded[code]) {
      dsp_JitDefineVariable(ctx->builder, cache.variable[code],
                            dsp_EmitLoadCore(ctx, JitWidth::Bits32, RegisterOffset(code)));
      cache.loaded[code] = 1;
    }
  }
  for (uint32_t acc = 0; acc < 2; ++acc) {
    if (cache.acc_dirty[acc] && !target.acc_dirty[acc]) {
      dsp_EmitStoreAccumulator(ctx, acc);
      cache.acc_dirty[acc] = 0;
    }
    if ((target.acc_loaded[acc] || frame.acc_used[acc]) && !cache.acc_loaded[acc]) {
      dsp_EmitLoadAccumulator(ctx, acc);
      cache.acc_loaded[acc] = 1;
    }
  }
}

// Emits nothing. It notes registers that code on one path changed directly in the core, so that
// dsp_EmitJoinPaths forgets their variables. Accumulators are not covered.
void dsp_EmitMarkChangedInCore(PathSnapshot* snapshot, std::initializer_list<uint32_t> codes) {
  for (uint32_t code : codes) {
    CheckCode(code);
    snapshot->stored[code] = 1;
  }
}

JitValue dsp_EmitReadMoveSource(EmitContext* ctx, uint32_t code) {
  if (code == DSP_REG_A || code == DSP_REG_B) {
    JitValue limited = dsp_EmitLimitedAccumulatorRead(ctx, code - DSP_REG_A);
    // The limited read carries a marker in bit 24, which dsp_EmitReadLimitedPair tests, so it is
    // removed to leave a plain 24-bit word.
    return dsp_JitAnd(ctx->builder, limited, dsp_EmitConst32(ctx, 0xFFFFFF));
  }
  // Reading SSH pops a stack entry, so this function has a side effect and must be called once per
  // source operand.
  if (code == DSP_REG_SSH) {
    JitValue ssh = kJitNoValue, ssl = kJitNoValue;
    dsp_EmitPopPair(ctx, &ssh, &ssl);
    return ssh;
  }
  return dsp_EmitReadRegister(ctx, code);
}

namespace {

// Gives the push the core and value parameters that dsp_EmitRoutineCall is used with for the SP
// and SSL writes.
void PushKeepingSsl(DspCore* core, uint32_t value) {
  dsp_StackPush(core, value, 0, 0);
}

}  // namespace

void dsp_EmitWriteMoveDestination(EmitContext* ctx, uint32_t code, JitValue value) {
  switch (code) {
    case DSP_REG_A:
    case DSP_REG_B:
      dsp_EmitWriteAccumulator(ctx, code - DSP_REG_A, dsp_EmitWordToAccumulator(ctx, value));
      return;
    case DSP_REG_SP:
      // SP, SSL and SSH go through routines because a move to them acts on the stack as well. A
      // write to SSH is a push, the counterpart of the pop in dsp_EmitReadMoveSource.
      dsp_EmitRoutineCall(ctx, &dsp_ApplyStackPointerWrite, value);
      return;
    case DSP_REG_SSL:
      dsp_EmitRoutineCall(ctx, &dsp_ApplySslWrite, value);
      return;
    case DSP_REG_SSH:
      dsp_EmitRoutineCall(ctx, &PushKeepingSsl, value);
      return;
    default:
      dsp_EmitWriteRegister(ctx, code, value);
      return;
  }
}

void dsp_EmitReadLimitedPair(EmitContext* ctx, uint32_t accumulator, JitValue* high,
                             JitValue* low) {
  JitBuilder* b = ctx->builder;
  JitValue limited = dsp_EmitLimitedAccumulatorRead(ctx, accumulator);
  *high = dsp_JitAnd(b, limited, dsp_EmitConst32(ctx, 0xFFFFFF));
  // Bit 24 of the limited read is set when the accumulator fitted and no limiting took place; then
  // A0 is the true low word.
  JitValue in_range = dsp_JitAnd(b, limited, dsp_EmitConst32(ctx, 1u << 24));
  JitValue negative = dsp_JitAnd(b, *high, dsp_EmitConst32(ctx, 0x800000));
  // A limited value needs a low word matching the extreme: 0x7FFFFF goes with 0xFFFFFF, and
  // 0x800000 with 0. The sign is taken from the limited high word.
  JitValue limit_low =
      dsp_JitSelect(b, negative, dsp_EmitConst32(ctx, 0), dsp_EmitConst32(ctx, 0xFFFFFF));
  JitValue a0 = dsp_EmitReadRegister(ctx, DSP_REG_A0 + accumulator);
  *low = dsp_JitSelect(b, in_range, a0, limit_low);
}

void dsp_EmitReadLongPair(EmitContext* ctx, uint32_t lll, JitValue* x_word, JitValue* y_word) {
  JitValue ignored = kJitNoValue;
  switch (lll & 7) {
    // The A10 and B10 forms read the parts raw, without limiting, whereas 4 and 5 limit the
    // accumulator as one 48-bit value.
    case 0:
    case 1:
      *x_word = dsp_EmitReadRegister(ctx, DSP_REG_A1 + (lll & 1));
      *y_word = dsp_EmitReadRegister(ctx, DSP_REG_A0 + (lll & 1));
      return;
    case 2:
      *x_word = dsp_EmitReadRegister(ctx, DSP_REG_X1);
      *y_word = dsp_EmitReadRegister(ctx, DSP_REG_X0);
      return;
    case 3:
      *x_word = dsp_EmitReadRegister(ctx, DSP_REG_Y1);
      *y_word = dsp_EmitReadRegister(ctx, DSP_REG_Y0);
      return;
    case 4:
    case 5:
      dsp_EmitReadLimitedPair(ctx, lll - 4, x_word, y_word);
      return;
    // Each accumulator is limited to a word on its own and the low words are thrown away. Code 7
    // is the same with the two swapped.
    case 6:
      dsp_EmitReadLimitedPair(ctx, kAccumulatorA, x_word, &ignored);
      dsp_EmitReadLimitedPair(ctx, kAccumulatorB, y_word, &ignored);
      return;
    default:
      dsp_EmitReadLimitedPair(ctx, kAccumulatorB, x_word, &ignored);
      dsp_EmitReadLimitedPair(ctx, kAccumulatorA, y_word, &ignored);
      return;
  }
}

void dsp_EmitWriteLongPair(EmitContext* ctx, uint32_t lll, JitValue x_word, JitValue y_word) {
  JitBuilder* b = ctx->builder;
  switch (lll & 7) {
    case 0:
    case 1:
      dsp_EmitWriteAccumulator10(ctx, lll & 1, x_word, y_word);
      return;
    case 2:
      dsp_EmitWriteRegister(ctx, DSP_REG_X1, x_word);
      dsp_EmitWriteRegister(ctx, DSP_REG_X0, y_word);
      return;
    case 3:
      dsp_EmitWriteRegister(ctx, DSP_REG_Y1, x_word);
      dsp_EmitWriteRegister(ctx, DSP_REG_Y0, y_word);
      return;
    case 4:
    case 5: {
      // A2 follows the sign of the high word; A1:A0 take the pair.
      JitValue high = dsp_EmitWordToAccumulator(ctx, x_word);
      // The extended high word has zeros in bits 0-23, so OR is enough to put the low word in
      // place.
      JitValue with_low = dsp_JitOr(b, high, ZeroExtend24(ctx, y_word));
      dsp_EmitWriteAccumulator(ctx, lll - 4, with_low);
      return;
    }
    // Both accumulators are replaced completely: each takes the sign of its own word in the top
    // part and zero in the low part.
    case 6:
      dsp_EmitWriteAccumulator(ctx, kAccumulatorA, dsp_EmitWordToAccumulator(ctx, x_word));
      dsp_EmitWriteAccumulator(ctx, kAccumulatorB, dsp_EmitWordToAccumulator(ctx, y_word));
      return;
    default:
      dsp_EmitWriteAccumulator(ctx, kAccumulatorB, dsp_EmitWordToAccumulator(ctx, x_word));
      dsp_EmitWriteAccumulator(ctx, kAccumulatorA, dsp_EmitWordToAccumulator(ctx, y_word));
      return;
  }
}
