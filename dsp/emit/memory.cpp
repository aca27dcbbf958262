// Address generation and memory access in compiled code: the MMMRRR effective-address modes,
// the address-register update (inline when linear, the core's routine under a modifier), and
// reads and writes of X, Y and P through the memory map, with the ranges baked in as constants.
// The register cache is written back and invalidated around an access only when the space can
// reach a callback or storage shared with P.
#include <bit>
#include <cstddef>

#include "dsp/emit/emit.h"

namespace {

constexpr uint32_t kWordMask = 0xFFFFFF;

JitValue C32(EmitContext* ctx, uint32_t value) {
  return dsp_EmitConst32(ctx, value);
}

const DspRangeList& Ranges(EmitContext* ctx, uint32_t space) {
  if (space >= kDspSpaceCount) dsp_Fatal("DSP emitter: memory space out of range");
  return ctx->spaces[space];
}

bool HoldsAddresses(const DspRange& range) {
  return range.end > range.first;
}

bool HasCallbackRange(EmitContext* ctx, uint32_t space) {
  const DspRangeList& list = Ranges(ctx, space);
  for (uint32_t i = 0; i < list.count; ++i) {
    if (list.ranges[i].read && HoldsAddresses(list.ranges[i])) return true;
  }
  return false;
}

bool HasPAlias(EmitContext* ctx, uint32_t space) {
  const DspRangeList& list = Ranges(ctx, space);
  for (uint32_t i = 0; i < list.count; ++i) {
    if (list.ranges[i].aliases_p) return true;
  }
  return false;
}

const DspRange* RangeAt(EmitContext* ctx, uint32_t space, uint32_t address) {
  const DspRangeList& list = Ranges(ctx, space);
  for (uint32_t i = 0; i < list.count; ++i) {
    const DspRange& range = list.ranges[i];
    if (range.first <= address && address < range.end) return &range;
  }
  return nullptr;
}

JitValue PointerConstant(EmitContext* ctx, const void* pointer) {
  return dsp_JitConst(ctx->builder, ctx->pointer_type, reinterpret_cast<uint64_t>(pointer));
}

// Before and after code that may call out: registers written back, then reloaded at next use;
// the block driver checks the halt latch and P changes after the instruction.
void BeginCallOut(EmitContext* ctx) {
  dsp_EmitFlushRegisters(ctx);
  ctx->callback_access = true;
}

void EndCallOut(EmitContext* ctx) {
  dsp_JitDefineVariable(ctx->builder, ctx->called_out, C32(ctx, 1));
  dsp_EmitInvalidateAll(ctx);
}

void RangeTest(EmitContext* ctx, JitValue address, const DspRange& range, JitBlock hit,
               JitBlock miss) {
  JitBuilder* b = ctx->builder;
  JitValue inside = dsp_JitCompare(b, JitCondition::UnsignedLess, address, C32(ctx, range.end));
  if (range.first != 0) {
    inside = dsp_JitAnd(
        b, inside,
        dsp_JitCompare(b, JitCondition::UnsignedGreaterEqual, address, C32(ctx, range.first)));
  }
  dsp_JitBranch(b, inside, hit, nullptr, 0, miss, nullptr, 0);
}

JitValue BufferAddress(EmitContext* ctx, const DspRange& range, JitValue address) {
  JitBuilder* b = ctx->builder;
  JitValue index = address;
  if (range.word_offset != range.first) {
    index = dsp_JitAdd(b, index, C32(ctx, range.word_offset - range.first));
  }
  JitValue bytes = dsp_JitShiftLeft(b, dsp_JitZeroExtend(b, index), dsp_EmitConst64(ctx, 2));
  return dsp_JitAdd(b, PointerConstant(ctx, range.buffer), bytes);
}

JitValue CallRead(EmitContext* ctx, const DspRange& range, JitValue address) {
  return dsp_EmitCallOffPath(ctx, reinterpret_cast<const void*>(range.read),
                             {JitType::I64, JitType::I32}, JitType::I32,
                             {PointerConstant(ctx, range.context), address});
}

void CallWrite(EmitContext* ctx, const DspRange& range, JitValue address, JitValue value) {
  dsp_EmitCallOffPath(ctx, reinterpret_cast<const void*>(range.write),
                      {JitType::I64, JitType::I32, JitType::I32}, JitType::None,
                      {PointerConstant(ctx, range.context), address, value});
}

// The tracked write: P words, and X/Y words whose storage is also P storage.
void CallTracked(EmitContext* ctx, uint32_t space, JitValue address, JitValue value) {
  BeginCallOut(ctx);
  dsp_EmitCall(ctx, reinterpret_cast<const void*>(&dsp_WriteTracked),
               {JitType::I64, JitType::I32, JitType::I32, JitType::I32}, JitType::None,
               {ctx->core, C32(ctx, space), address, value});
  EndCallOut(ctx);
}

// Nn as a signed number of the address width.
JitValue SignedOffset(EmitContext* ctx, uint32_t n) {
  JitBuilder* b = ctx->builder;
  const uint32_t spare = uint32_t(std::countl_zero(ctx->address_mask));
  JitValue offset = dsp_EmitReadRegister(ctx, DSP_REG_N0 + n);
  if (spare == 0) return offset;
  return dsp_JitShiftRightArithmetic(b, dsp_JitShiftLeft(b, offset, C32(ctx, spare)),
                                     C32(ctx, spare));
}

}  // namespace

void dsp_EmitUpdateAddressRegister(EmitContext* ctx, uint32_t n, JitValue step, bool subtract_n) {
  if (n > 7) dsp_Fatal("DSP emitter: address register index above 7");
  JitBuilder* b = ctx->builder;
  const uint32_t r_code = DSP_REG_R0 + n;
  JitValue modifier = dsp_EmitReadRegister(ctx, DSP_REG_M0 + n);
  JitValue r = dsp_EmitReadRegister(ctx, r_code);
  JitValue linear = dsp_JitCompare(b, JitCondition::Equal, modifier, C32(ctx, ctx->address_mask));
  JitBlock inline_path = dsp_JitCreateBlock(b);
  JitBlock routine_path = dsp_JitCreateBlock(b);
  JitBlock join = dsp_JitCreateBlock(b);
  dsp_JitBranch(b, linear, inline_path, nullptr, 0, routine_path, nullptr, 0);

  // Only Rn differs between the paths, so it is the only register the join has to merge:
  // the linear path keeps everything in variables; the routine path writes back what the
  // routine reads (Rn, Nn, Mn) and reloads Rn after it. The other cache flags hold on both.
  dsp_JitSwitchToBlock(b, inline_path);
  dsp_JitDefineVariable(b, ctx->cache.variable[r_code],
                        dsp_JitAnd(b, dsp_JitAdd(b, r, step), C32(ctx, ctx->address_mask)));
  dsp_JitJump(b, join, nullptr, 0);

  dsp_JitSwitchToBlock(b, routine_path);
  ++ctx->core_syncs;
  for (uint32_t code : {r_code, DSP_REG_N0 + n, DSP_REG_M0 + n}) {
    if (!ctx->cache.dirty[code]) continue;
    dsp_EmitStoreCore(ctx, JitWidth::Bits32, dsp_JitUseVariable(b, ctx->cache.variable[code]),
                      offsetof(DspCore, regs) + 4 * size_t(code));
  }
  dsp_EmitCallOffPath(ctx, reinterpret_cast<const void*>(&dsp_UpdateAddress),
                      {JitType::I64, JitType::I32, JitType::I32, JitType::I32}, JitType::None,
                      {ctx->core, C32(ctx, n), step, C32(ctx, subtract_n ? 1 : 0)});
  dsp_JitDefineVariable(
      b, ctx->cache.variable[r_code],
      dsp_EmitLoadCore(ctx, JitWidth::Bits32, offsetof(DspCore, regs) + 4 * size_t(r_code)));
  dsp_JitJump(b, join, nullptr, 0);

  dsp_JitSwitchToBlock(b, join);
  ctx->cache.loaded[r_code] = 1;
  ctx->cache.dirty[r_code] = 1;
}

EffectiveAddress dsp_EmitEffectiveAddress(EmitContext* ctx, uint32_t ea, uint32_t extension) {
  JitBuilder* b = ctx->builder;
  const uint32_t mode = (ea >> 3) & 7;
  const uint32_t n = ea & 7;
  const uint32_t r_code = DSP_REG_R0 + n;
  EffectiveAddress out{kJitNoValue, false, false, 0};
  switch (mode) {
    case 0:
    case 1: {
      out.address = dsp_EmitReadRegister(ctx, r_code);
      JitValue offset = SignedOffset(ctx, n);
      if (mode == 0) offset = dsp_JitNeg(b, offset);
      dsp_EmitUpdateAddressRegister(ctx, n, offset, mode == 0);
      break;
    }
    case 2:
    case 3:
      out.address = dsp_EmitReadRegister(ctx, r_code);
      dsp_EmitUpdateAddressRegister(ctx, n, C32(ctx, mode == 2 ? 0xFFFFFFFFu : 1), false);
      break;
    case 4:
      out.address = dsp_EmitReadRegister(ctx, r_code);
      break;
    case 5: {
      JitValue old = dsp_EmitReadRegister(ctx, r_code);
      dsp_EmitUpdateAddressRegister(ctx, n, SignedOffset(ctx, n), false);
      out.address = dsp_EmitReadRegister(ctx, r_code);
      dsp_EmitWriteRegister(ctx, r_code, old);
      dsp_EmitAddCycles(ctx, 1);
      break;
    }
    case 6:
      out.constant = true;
      out.constant_address = extension & kWordMask;
      out.immediate = (n & 4) != 0;
      out.address = C32(ctx, out.constant_address);
      dsp_EmitAddCycles(ctx, 1);
      break;
    default:
      dsp_EmitUpdateAddressRegister(ctx, n, C32(ctx, 0xFFFFFFFFu), false);
      out.address = dsp_EmitReadRegister(ctx, r_code);
      dsp_EmitAddCycles(ctx, 1);
      break;
  }
  return out;
}

namespace {

// The chain of range tests of a run-time access in list order (the first range that holds
// the address wins); hit(range) emits the access into its block, which then jumps to join
// with the arguments it returns. The last miss jumps to join with miss_args.
template <typename Hit>
void EmitRangeChain(EmitContext* ctx, uint32_t space, JitValue address, JitBlock join,
                    const JitValue* miss_args, uint32_t arg_count, Hit hit) {
  JitBuilder* b = ctx->builder;
  const DspRangeList& list = Ranges(ctx, space);
  for (uint32_t i = 0; i < list.count; ++i) {
    const DspRange& range = list.ranges[i];
    if (!HoldsAddresses(range)) continue;
    JitBlock hit_block = dsp_JitCreateBlock(b);
    JitBlock miss = dsp_JitCreateBlock(b);
    RangeTest(ctx, address, range, hit_block, miss);
    dsp_JitSwitchToBlock(b, hit_block);
    JitValue value = hit(range);
    dsp_JitJump(b, join, &value, arg_count);
    dsp_JitSwitchToBlock(b, miss);
  }
  dsp_JitJump(b, join, miss_args, arg_count);
  dsp_JitSwitchToBlock(b, join);
}

}  // namespace

// The callbacks of a run-time access are called on their own paths: only those paths write
// the registers back and load them again, so an access that hits a buffer keeps every
// register in its variable.
JitValue dsp_EmitReadMemory(EmitContext* ctx, uint32_t space, JitValue address) {
  JitBuilder* b = ctx->builder;
  const bool calls = HasCallbackRange(ctx, space);
  if (calls) ctx->callback_access = true;
  JitBlock join = dsp_JitCreateBlock(b);
  JitValue word = dsp_JitAppendBlockParam(b, join, JitType::I32);
  const JitValue zero = C32(ctx, 0);
  EmitRangeChain(ctx, space, address, join, &zero, 1, [&](const DspRange& range) {
    if (!range.read) {
      return dsp_JitLoad(b, JitWidth::Bits32, BufferAddress(ctx, range, address), 0);
    }
    dsp_EmitWriteBackForCall(ctx);
    JitValue value = CallRead(ctx, range, address);
    dsp_EmitReloadAfterCall(ctx);
    dsp_JitDefineVariable(b, ctx->called_out, C32(ctx, 1));
    return value;
  });
  if (calls) dsp_EmitMustLoadUnloaded(ctx);
  return dsp_JitAnd(b, word, C32(ctx, kWordMask));
}

void dsp_EmitWriteMemory(EmitContext* ctx, uint32_t space, JitValue address, JitValue value) {
  JitBuilder* b = ctx->builder;
  value = dsp_JitAnd(b, value, C32(ctx, kWordMask));
  if (space == DSP_SPACE_P || HasPAlias(ctx, space)) {
    CallTracked(ctx, space, address, value);
    return;
  }
  const bool calls = HasCallbackRange(ctx, space);
  if (calls) ctx->callback_access = true;
  JitBlock join = dsp_JitCreateBlock(b);
  EmitRangeChain(ctx, space, address, join, nullptr, 0, [&](const DspRange& range) {
    if (range.read) {
      dsp_EmitWriteBackForCall(ctx);
      CallWrite(ctx, range, address, value);
      dsp_EmitReloadAfterCall(ctx);
      dsp_JitDefineVariable(b, ctx->called_out, C32(ctx, 1));
    } else {
      dsp_JitStore(b, JitWidth::Bits32, value, BufferAddress(ctx, range, address), 0);
    }
    return kJitNoValue;
  });
  if (calls) dsp_EmitMustLoadUnloaded(ctx);
}

JitValue dsp_EmitReadMemoryAt(EmitContext* ctx, uint32_t space, uint32_t address) {
  JitBuilder* b = ctx->builder;
  address &= kWordMask;
  const DspRange* range = RangeAt(ctx, space, address);
  if (!range) return C32(ctx, 0);
  if (range->read) {
    BeginCallOut(ctx);
    JitValue word = CallRead(ctx, *range, C32(ctx, address));
    EndCallOut(ctx);
    return dsp_JitAnd(b, word, C32(ctx, kWordMask));
  }
  const uint64_t index = uint64_t(address) - range->first + range->word_offset;
  JitValue word = dsp_JitLoad(b, JitWidth::Bits32, PointerConstant(ctx, range->buffer + index), 0);
  return dsp_JitAnd(b, word, C32(ctx, kWordMask));
}

void dsp_EmitWriteMemoryAt(EmitContext* ctx, uint32_t space, uint32_t address, JitValue value) {
  JitBuilder* b = ctx->builder;
  address &= kWordMask;
  value = dsp_JitAnd(b, value, C32(ctx, kWordMask));
  const DspRange* range = RangeAt(ctx, space, address);
  if (space == DSP_SPACE_P || (range && range->aliases_p)) {
    // P words are tracked even in no range (below p_size the dirty mark still matters).
    CallTracked(ctx, space, C32(ctx, address), value);
    return;
  }
  if (!range) return;
  if (range->read) {
    BeginCallOut(ctx);
    CallWrite(ctx, *range, C32(ctx, address), value);
    EndCallOut(ctx);
    return;
  }
  const uint64_t index = uint64_t(address) - range->first + range->word_offset;
  dsp_JitStore(b, JitWidth::Bits32, value, PointerConstant(ctx, range->buffer + index), 0);
}

JitValue dsp_EmitReadOperand(EmitContext* ctx, uint32_t space, const EffectiveAddress& ea) {
  if (ea.immediate) return ea.address;
  if (ea.constant) return dsp_EmitReadMemoryAt(ctx, space, ea.constant_address);
  return dsp_EmitReadMemory(ctx, space, ea.address);
}

void dsp_EmitWriteOperand(EmitContext* ctx, uint32_t space, const EffectiveAddress& ea,
                          JitValue value) {
  if (ea.constant) {
    dsp_EmitWriteMemoryAt(ctx, space, ea.constant_address, value);
  } else {
    dsp_EmitWriteMemory(ctx, space, ea.address, value);
  }
}
