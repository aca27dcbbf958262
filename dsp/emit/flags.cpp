// Deferred condition codes: data ALU emitters record what their flags need, and the code that
// computes them is emitted only where SR is read, before the limited accumulator read and at
// the end of the function. This file holds the record, the fold of every kind, the drop, and
// the small V, C and L operations and routine calls that the folds and the emitters share.
#include <cstddef>

#include "dsp/emit/emit.h"

namespace {

// SR bits 0-5 (C V Z N U E) that each kind sets; the others keep their values. V merged from
// the saturation flag counts as set, since it depends on the record.
constexpr uint8_t kChangedBits[12] = {0x3F, 0x3E, 0x3C, 0x3E, 0x3E, 0x3E,
                                      0x3E, 0x3F, 0x3F, 0x3E, 0x0F, 0x0E};

JitValue Const32(EmitContext* ctx, uint32_t value) {
  return dsp_EmitConst32(ctx, value);
}

// Bit 55 (or any bit) of a 64-bit value as an i32 0/1.
JitValue Bit(EmitContext* ctx, JitValue value, uint32_t n) {
  return dsp_EmitBitOf(ctx, value, n);
}

JitValue ReadSr(EmitContext* ctx) {
  return dsp_EmitReadRegister(ctx, DSP_REG_SR);
}

void WriteSr(EmitContext* ctx, JitValue sr) {
  dsp_EmitWriteRegister(ctx, DSP_REG_SR, sr);
}

void MergeSaturation(EmitContext* ctx, const PendingFlags& pending) {
  WriteSr(ctx, dsp_EmitSetOverflowLimit(ctx, ReadSr(ctx), pending.saturated));
}

// V of a + b = r (subtract clear) or of b - a = r, from the signs at bit 55. The sign tests
// are bitwise, so they run on the whole values and bit 55 is taken once.
JitValue OverflowOf(EmitContext* ctx, JitValue a, JitValue b_value, JitValue r, bool subtract) {
  JitBuilder* b = ctx->builder;
  JitValue signs = subtract ? dsp_JitAnd(b, dsp_JitXor(b, a, b_value), dsp_JitXor(b, r, b_value))
                            : dsp_JitAnd(b, dsp_JitXor(b, a, r), dsp_JitXor(b, b_value, r));
  return Bit(ctx, signs, 55);
}

// The L (0/1) a record would set when folded; kJitNoValue when its kind never sets L. Used
// for a record replaced unfolded, since L is sticky and no later fold may lose it.
JitValue LimitOf(EmitContext* ctx, const PendingFlags& pending) {
  JitBuilder* b = ctx->builder;
  switch (pending.kind) {
    case kFlagsArith:
    case kFlagsArithAdjust: {
      JitValue v =
          OverflowOf(ctx, pending.source, pending.destination, pending.raw, pending.subtract != 0);
      v = dsp_JitOr(b, v, pending.saturated);
      return pending.kind == kFlagsArithAdjust ? dsp_JitOr(b, v, pending.aux2) : v;
    }
    case kFlagsClearVSat:
    case kFlagsEunzSat:
      return pending.saturated;
    case kFlagsAddVSat:
    case kFlagsAddV: {
      JitValue v = OverflowOf(ctx, pending.source, pending.destination, pending.result, false);
      return pending.kind == kFlagsAddVSat ? dsp_JitOr(b, v, pending.saturated) : v;
    }
    case kFlagsFlagVSat:
      return dsp_JitOr(b, pending.source, pending.saturated);
    case kFlagsCompare:
      return OverflowOf(ctx, pending.source, pending.destination, pending.raw, true);
    default:
      return kJitNoValue;
  }
}

void ClearV(EmitContext* ctx) {
  WriteSr(ctx, dsp_JitAnd(ctx->builder, ReadSr(ctx), Const32(ctx, ~kSrOverflow)));
}

void FoldKind(EmitContext* ctx, const PendingFlags& pending);

}  // namespace

void dsp_EmitFlagsEunz(EmitContext* ctx, JitValue value) {
  dsp_EmitStoreSrIfDirty(ctx);
  dsp_EmitCall(ctx, reinterpret_cast<const void*>(&dsp_SetResultFlags),
               {JitType::I64, JitType::I64}, JitType::None, {ctx->core, value});
  dsp_EmitInvalidateRegister(ctx, DSP_REG_SR);
}

JitValue dsp_EmitSaturate(EmitContext* ctx, JitValue value) {
  // Inline form of dsp_SaturateResult: SM is no condition code bit, so SR is read without
  // folding the pending record.
  JitBuilder* b = ctx->builder;
  const uint8_t pending = ctx->flags.kind;
  ctx->flags.kind = kFlagsNone;
  JitValue sr = dsp_EmitReadRegister(ctx, DSP_REG_SR);
  ctx->flags.kind = pending;
  // SM is almost always clear: the clamp is computed on its own path, behind one test of SR.
  JitBlock saturating = dsp_JitCreateBlock(b);
  JitBlock plain = dsp_JitCreateBlock(b);
  JitBlock join = dsp_JitCreateBlock(b);
  JitValue result = dsp_JitAppendBlockParam(b, join, JitType::I64);
  JitValue enabled = dsp_JitAnd(b, sr, Const32(ctx, 1u << 20));
  dsp_JitBranch(b, enabled, saturating, nullptr, 0, plain, nullptr, 0);
  dsp_JitSwitchToBlock(b, plain);
  dsp_JitDefineVariable(b, ctx->saturation, Const32(ctx, 0));
  dsp_JitJump(b, join, &value, 1);

  // Bits 47, 48 and 55 at 0, 1 and 8: in range when all three equal the sign, that is when
  // they are all 0 after flipping them by it.
  dsp_JitSwitchToBlock(b, saturating);
  JitValue bits = dsp_JitAnd(
      b, dsp_JitTruncate(b, dsp_JitShiftRightLogical(b, value, dsp_EmitConst64(ctx, 47))),
      Const32(ctx, 0x103));
  JitValue sign = dsp_JitShiftRightLogical(b, bits, Const32(ctx, 8));
  JitValue clamp =
      dsp_JitCompare(b, JitCondition::NotEqual,
                     dsp_JitAnd(b, dsp_JitXor(b, bits, dsp_JitNeg(b, sign)), Const32(ctx, 0x103)),
                     Const32(ctx, 0));
  JitValue limit = dsp_JitSelect(b, sign, dsp_EmitConst64(ctx, 0xFF800000000000),
                                 dsp_EmitConst64(ctx, 0x007FFFFFFFFFFF));
  dsp_JitDefineVariable(b, ctx->saturation, clamp);
  JitValue saturated = dsp_JitSelect(b, clamp, limit, value);
  dsp_JitJump(b, join, &saturated, 1);
  dsp_JitSwitchToBlock(b, join);
  return result;
}

JitValue dsp_EmitSetOverflowLimit(EmitContext* ctx, JitValue sr, JitValue flag) {
  JitBuilder* b = ctx->builder;
  JitValue v = dsp_JitShiftLeft(b, flag, Const32(ctx, 1));
  JitValue l = dsp_JitShiftLeft(b, flag, Const32(ctx, 6));
  return dsp_JitOr(b, sr, dsp_JitOr(b, v, l));
}

void dsp_EmitAddOverflow(EmitContext* ctx, JitValue a, JitValue b_value, JitValue r) {
  JitBuilder* b = ctx->builder;
  JitValue v = OverflowOf(ctx, a, b_value, r, false);
  JitValue sr = dsp_JitAnd(b, ReadSr(ctx), Const32(ctx, ~kSrOverflow));
  WriteSr(ctx, dsp_EmitSetOverflowLimit(ctx, sr, v));
}

void dsp_EmitCarryOverflow(EmitContext* ctx, JitValue a, JitValue b_value, JitValue raw,
                           bool subtract) {
  JitBuilder* b = ctx->builder;
  JitValue carry = Bit(ctx, raw, 56);
  JitValue v = OverflowOf(ctx, a, b_value, raw, subtract);
  JitValue sr = dsp_JitAnd(b, ReadSr(ctx), Const32(ctx, ~(kSrCarry | kSrOverflow)));
  WriteSr(ctx, dsp_EmitSetOverflowLimit(ctx, dsp_JitOr(b, sr, carry), v));
}

void dsp_EmitMaterializeFlags(EmitContext* ctx) {
  PendingFlags pending = ctx->flags;
  if (pending.kind == kFlagsNone) return;
  // Cleared first, so that the SR reads made while folding do not fold again.
  ctx->flags.kind = kFlagsNone;
  JitBuilder* b = ctx->builder;
  JitValue limit = ctx->limit_used ? dsp_JitUseVariable(b, ctx->limit) : kJitNoValue;
  FoldKind(ctx, pending);
  if (limit != kJitNoValue) {
    JitValue sr = dsp_JitOr(b, ReadSr(ctx), dsp_JitShiftLeft(b, limit, Const32(ctx, 6)));
    WriteSr(ctx, sr);
    dsp_JitDefineVariable(b, ctx->limit, Const32(ctx, 0));
  }
}

namespace {

void FoldKind(EmitContext* ctx, const PendingFlags& pending) {
  JitBuilder* b = ctx->builder;
  switch (pending.kind) {
    case kFlagsArith:
    case kFlagsArithAdjust:
      dsp_EmitFlagsEunz(ctx, pending.result);
      dsp_EmitCarryOverflow(ctx, pending.source, pending.destination, pending.raw,
                            pending.subtract != 0);
      if (pending.kind == kFlagsArithAdjust) {
        JitValue sr = dsp_JitXor(b, ReadSr(ctx), pending.aux1);
        WriteSr(ctx, dsp_EmitSetOverflowLimit(ctx, sr, pending.aux2));
      }
      MergeSaturation(ctx, pending);
      return;
    case kFlagsClearV:
    case kFlagsClearVSat:
      dsp_EmitFlagsEunz(ctx, pending.result);
      ClearV(ctx);
      if (pending.kind == kFlagsClearVSat) MergeSaturation(ctx, pending);
      return;
    case kFlagsEunz:
      dsp_EmitFlagsEunz(ctx, pending.result);
      return;
    case kFlagsAddVSat:
    case kFlagsAddV:
      dsp_EmitFlagsEunz(ctx, pending.result);
      dsp_EmitAddOverflow(ctx, pending.source, pending.destination, pending.result);
      if (pending.kind == kFlagsAddVSat) MergeSaturation(ctx, pending);
      return;
    case kFlagsFlagVSat: {
      dsp_EmitFlagsEunz(ctx, pending.result);
      JitValue sr = dsp_JitAnd(b, ReadSr(ctx), Const32(ctx, ~kSrOverflow));
      WriteSr(ctx, dsp_EmitSetOverflowLimit(ctx, sr, pending.source));
      MergeSaturation(ctx, pending);
      return;
    }
    case kFlagsEunzSat:
      dsp_EmitFlagsEunz(ctx, pending.result);
      MergeSaturation(ctx, pending);
      return;
    case kFlagsCompare:
      dsp_EmitFlagsEunz(ctx, pending.result);
      dsp_EmitCarryOverflow(ctx, pending.source, pending.destination, pending.raw, true);
      return;
    case kFlagsBits: {
      // result: the new C; raw: the new N; source: the 24-bit value Z is taken from.
      JitValue sr = dsp_JitAnd(b, ReadSr(ctx), Const32(ctx, ~0xFu));
      JitValue n = dsp_JitShiftLeft(b, pending.raw, Const32(ctx, 3));
      JitValue z = dsp_JitShiftLeft(
          b, dsp_JitCompare(b, JitCondition::Equal, pending.source, Const32(ctx, 0)),
          Const32(ctx, 2));
      WriteSr(ctx, dsp_JitOr(b, dsp_JitOr(b, sr, pending.result), dsp_JitOr(b, n, z)));
      return;
    }
    case kFlagsLogic24: {
      JitValue sr = dsp_JitAnd(b, ReadSr(ctx), Const32(ctx, ~0xEu));
      JitValue n = dsp_JitShiftLeft(
          b,
          dsp_JitAnd(b, dsp_JitShiftRightLogical(b, pending.result, Const32(ctx, 23)),
                     Const32(ctx, 1)),
          Const32(ctx, 3));
      JitValue z = dsp_JitShiftLeft(
          b, dsp_JitCompare(b, JitCondition::Equal, pending.result, Const32(ctx, 0)),
          Const32(ctx, 2));
      WriteSr(ctx, dsp_JitOr(b, sr, dsp_JitOr(b, n, z)));
      return;
    }
    default:
      dsp_Fatal("DSP emitter: pending flag kind out of range");
  }
}

}  // namespace

void dsp_EmitDropFlags(EmitContext* ctx) {
  ctx->flags.kind = kFlagsNone;
  if (ctx->limit_used) dsp_JitDefineVariable(ctx->builder, ctx->limit, Const32(ctx, 0));
}

void dsp_EmitRecordFlags(EmitContext* ctx, const PendingFlags& flags) {
  JitBuilder* b = ctx->builder;
  const uint8_t pending = ctx->flags.kind;
  if (pending != kFlagsNone) {
    const uint8_t kept = uint8_t(0x3F & ~kChangedBits[flags.kind]);
    if (kept & kChangedBits[pending]) {
      dsp_EmitMaterializeFlags(ctx);
    } else {
      JitValue limit = LimitOf(ctx, ctx->flags);
      if (limit != kJitNoValue) {
        JitValue before = ctx->limit_used ? dsp_JitUseVariable(b, ctx->limit) : Const32(ctx, 0);
        dsp_JitDefineVariable(b, ctx->limit, dsp_JitOr(b, before, limit));
        ctx->limit_used = true;
      }
    }
  }
  ctx->flags = flags;
  ctx->flags.saturated = dsp_JitUseVariable(b, ctx->saturation);
}
