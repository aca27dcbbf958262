// The data ALU operation of a parallel instruction, and the building blocks (accumulate,
// halving, magnitude, fractional product, rounding call) that the other data ALU families
// reuse. Accumulators are 56-bit values in 64-bit variables; sums are formed before the 56-bit
// mask so that bit 56 is the carry or borrow.
#include "dsp/emit/emit.h"

namespace {

// Used as a mask for the sign and as a value: 0x80000000000000 is the most negative accumulator,
// the one number that is its own 56-bit negation.
constexpr uint64_t kSignBit = uint64_t(1) << 55;

JitValue C32(EmitContext* ctx, uint32_t value) {
  return dsp_EmitConst32(ctx, value);
}

JitValue C64(EmitContext* ctx, uint64_t value) {
  return dsp_EmitConst64(ctx, value);
}

JitValue Mask56(EmitContext* ctx, JitValue value) {
  return dsp_EmitMask56(ctx, value);
}

// Only bit 0 of d counts: 0 selects A and 1 selects B, here as in SetAcc.
JitValue Acc(EmitContext* ctx, uint32_t d) {
  return dsp_EmitReadAccumulator(ctx, d & 1);
}

void SetAcc(EmitContext* ctx, uint32_t d, JitValue value) {
  dsp_EmitWriteAccumulator(ctx, d & 1, value);
}

JitValue Sign(EmitContext* ctx, JitValue value) {
  return dsp_EmitBitOf(ctx, value, 55);
}

// Fills in only the kind and the result; each caller adds the operands its kind of record needs,
// and the other slots stay kJitNoValue.
PendingFlags Record(uint8_t kind, JitValue result) {
  return dsp_FlagRecord(kind, result);
}

// The 24-bit register in 56-bit form (the middle part, sign above).
JitValue WordForm(EmitContext* ctx, uint64_t code) {
  return dsp_EmitWordToAccumulator(ctx, dsp_EmitReadRegister(ctx, uint32_t(code)));
}

// Yields 0 or 1 as a 32-bit value, because the carry is bit 0 of SR. Callers rely on that: they
// add it to a sum or shift it into a word without normalising it.
JitValue SrCarry(EmitContext* ctx) {
  JitBuilder* b = ctx->builder;
  return dsp_JitAnd(b, dsp_EmitReadRegister(ctx, DSP_REG_SR), C32(ctx, kSrCarry));
}

// D ← (D halved, or doubled) ± S, saturated; ADDR, SUBR, ADDL, SUBL.
void EmitScaledAccumulate(EmitContext* ctx, JitValue operand, uint32_t d, bool subtract,
                          bool doubled) {
  JitBuilder* b = ctx->builder;
  JitValue old = Acc(ctx, d);
  // The halved or doubled D, not D itself, is the left operand of the sum. With D = 4 and S = 3,
  // ADDR forms 2 + 3 = 5 and ADDL forms 8 + 3 = 11.
  JitValue t = doubled ? Mask56(ctx, dsp_JitShiftLeft(b, old, C64(ctx, 1)))
                       : dsp_EmitShiftRightOne(ctx, old);
  JitValue raw = subtract ? dsp_JitSub(b, t, operand) : dsp_JitAdd(b, t, operand);
  JitValue r = dsp_EmitSaturate(ctx, Mask56(ctx, raw));
  SetAcc(ctx, d, r);
  PendingFlags flags = Record(doubled ? kFlagsArithAdjust : kFlagsArith, r);
  flags.subtract = subtract;
  flags.source = operand;
  // The record has to describe the sum that was really formed, so its destination is the scaled t,
  // while raw keeps the bits above 55 that the mask drops.
  flags.destination = t;
  flags.raw = raw;
  if (doubled) {
    // The doubling can overflow before the sum does, and t no longer shows it. aux1 is the bit
    // shifted out, aux2 tells whether the sign changed: for an old value of 0x40000000000000, aux1
    // is 0 and aux2 is 1.
    flags.aux1 = Sign(ctx, old);
    flags.aux2 = dsp_JitXor(b, Sign(ctx, old), Sign(ctx, t));
  }
  dsp_EmitRecordFlags(ctx, flags);
}

// ADC and SBC: the carry joins the sum, the record keeps the operand without it.
void EmitCarryAccumulate(EmitContext* ctx, const ParallelAluOp& op, bool subtract) {
  JitBuilder* b = ctx->builder;
  JitValue s = dsp_EmitPairToAccumulator(ctx, uint32_t(op.reg1), uint32_t(op.reg2));
  // SR is a 32-bit value and the sum is 64 bits wide, so the carry is widened first. For SBC with
  // D = 0, S = 0 and carry 1, raw is all ones: bit 56 shows the borrow and the masked result is
  // 0xFFFFFFFFFFFFFF.
  JitValue carry = dsp_JitZeroExtend(b, SrCarry(ctx));
  JitValue old = Acc(ctx, op.a);
  JitValue raw = subtract ? dsp_JitSub(b, dsp_JitSub(b, old, s), carry)
                          : dsp_JitAdd(b, dsp_JitAdd(b, old, s), carry);
  JitValue r = dsp_EmitSaturate(ctx, Mask56(ctx, raw));
  SetAcc(ctx, op.a, r);
  PendingFlags flags = Record(kFlagsArith, r);
  flags.subtract = subtract;
  flags.source = s;
  flags.destination = old;
  flags.raw = raw;
  dsp_EmitRecordFlags(ctx, flags);
}

// CMPM: mag(destination) - mag(source), nothing written.
void EmitMagnitudeCompare(EmitContext* ctx, JitValue source, JitValue destination) {
  JitBuilder* b = ctx->builder;
  JitValue a = dsp_EmitMagnitude(ctx, source);
  JitValue d = dsp_EmitMagnitude(ctx, destination);
  // Both magnitudes are non-negative, so bit 56 of the difference is a plain unsigned borrow. A
  // source of -5 against a destination of 3 gives 3 - 5 = -2, with bit 56 set.
  JitValue raw = dsp_JitSub(b, d, a);
  PendingFlags flags = Record(kFlagsCompare, Mask56(ctx, raw));
  flags.subtract = 1;
  flags.source = a;
  flags.destination = d;
  flags.raw = raw;
  dsp_EmitRecordFlags(ctx, flags);
}

// MAX and MAXM: B ← A when B - A (of the magnitudes for MAXM) is negative or zero.
void EmitMax(EmitContext* ctx, bool magnitude) {
  JitBuilder* b = ctx->builder;
  JitValue a = Acc(ctx, kAccumulatorA);
  JitValue bv = Acc(ctx, kAccumulatorB);
  JitValue t = magnitude ? dsp_JitSub(b, dsp_EmitMagnitude(ctx, bv), dsp_EmitMagnitude(ctx, a))
                         : dsp_JitSub(b, bv, a);
  // The mask must come before the tests: Sign looks at bit 55, and the comparison with zero must
  // not see borrow bits above it.
  t = Mask56(ctx, t);
  // Is 1 or 0, never a wider mask, since it is also turned into the carry below. A = 5, B = 3
  // gives t = -2 and transfer 1; A = 3, B = 5 gives t = 2 and transfer 0. Equal values count as a
  // transfer.
  JitValue transfer =
      dsp_JitOr(b, Sign(ctx, t), dsp_JitCompare(b, JitCondition::Equal, t, C64(ctx, 0)));
  // B is written on both paths; without a transfer it gets its own old value back, which avoids a
  // branch in the emitted code.
  SetAcc(ctx, kAccumulatorB, dsp_JitSelect(b, transfer, a, bv));
  JitValue sr = dsp_EmitReadRegister(ctx, DSP_REG_SR);
  // Moves V from bit 1 to bit 6, the place of L, so an overflow already standing in SR is latched
  // there. It is ORed in, so an L that is set stays set.
  JitValue v_to_l = dsp_JitShiftLeft(b, dsp_JitAnd(b, sr, C32(ctx, kSrOverflow)), C32(ctx, 5));
  sr = dsp_JitOr(b, dsp_JitAnd(b, sr, C32(ctx, ~kSrCarry)), v_to_l);
  // C is the inverse of the transfer: clear when B took the value of A, set when B was kept.
  sr = dsp_JitOr(b, sr, dsp_JitXor(b, transfer, C32(ctx, 1)));
  dsp_EmitWriteRegister(ctx, DSP_REG_SR, sr);
}

// RND: inline rounding at the scaling mode's position (S1 wins over S0).
void EmitRound(EmitContext* ctx, uint32_t d) {
  JitBuilder* b = ctx->builder;
  JitValue sr = dsp_EmitReadRegister(ctx, DSP_REG_SR);
  JitValue value = Acc(ctx, d);
  // A clear rounding bit selects convergent rounding, where ties go to even; a set bit leaves ties
  // rounded upwards.
  JitValue convergent =
      dsp_JitCompare(b, JitCondition::Equal, dsp_JitAnd(b, sr, C32(ctx, kSrRounding)), C32(ctx, 0));
  // Rounds so that position is the lowest bit kept. Half a unit is added; if the bits below are
  // then all zero, the value lay exactly halfway, and clearing bit position makes the result even.
  // At position 24, 0x2800000 (2.5 units) becomes 0x3000000, is a tie and ends as 0x2000000;
  // without convergent rounding it stays 0x3000000. The bits below are cut off in either case.
  auto candidate = [&](uint32_t position) {
    const uint64_t below = (uint64_t(1) << position) - 1;
    JitValue s = Mask56(ctx, dsp_JitAdd(b, value, C64(ctx, uint64_t(1) << (position - 1))));
    JitValue tie = dsp_JitAnd(
        b, convergent,
        dsp_JitCompare(b, JitCondition::Equal, dsp_JitAnd(b, s, C64(ctx, below)), C64(ctx, 0)));
    JitValue even = dsp_JitAnd(b, s, C64(ctx, ~(uint64_t(1) << position)));
    return dsp_JitAnd(b, dsp_JitSelect(b, tie, even, s), C64(ctx, ~below));
  };
  // The scaling mode is known only when the emitted code runs, so all three candidates are
  // computed and SR picks one.
  JitValue none = candidate(24);
  JitValue down = candidate(25);
  JitValue up = candidate(23);
  JitValue chosen =
      dsp_JitSelect(b, dsp_JitAnd(b, sr, C32(ctx, kSrScaleUp)), up,
                    dsp_JitSelect(b, dsp_JitAnd(b, sr, C32(ctx, kSrScaleDown)), down, none));
  JitValue r = dsp_EmitSaturate(ctx, chosen);
  SetAcc(ctx, d, r);
  PendingFlags flags = Record(kFlagsFlagVSat, r);
  // Adding half a unit can only raise the value, so a non-negative input with a negative result
  // means that rounding carried into bit 55. This one bit is handed over as the ready-made
  // overflow.
  flags.source = dsp_JitAnd(b, dsp_JitXor(b, Sign(ctx, value), C32(ctx, 1)), Sign(ctx, r));
  dsp_EmitRecordFlags(ctx, flags);
}

// ASR and ASL by one: C and V into SR at once, E U N Z of the saturated result pending.
void EmitShiftOne(EmitContext* ctx, uint32_t d, bool left) {
  JitBuilder* b = ctx->builder;
  JitValue value = Acc(ctx, d);
  // C and V are cleared first because the new ones are ORed in. ASR computes no V, so for it V
  // simply stays 0.
  JitValue sr =
      dsp_JitAnd(b, dsp_EmitReadRegister(ctx, DSP_REG_SR), C32(ctx, ~(kSrCarry | kSrOverflow)));
  JitValue shifted = kJitNoValue;
  if (left) {
    JitValue carry = Sign(ctx, value);
    // Doubling changes the sign exactly when bits 55 and 54 differ, so V is taken from the
    // unshifted value.
    JitValue v = dsp_JitXor(b, carry, dsp_EmitBitOf(ctx, value, 54));
    sr = dsp_EmitSetOverflowLimit(ctx, dsp_JitOr(b, sr, carry), v);
    shifted = Mask56(ctx, dsp_JitShiftLeft(b, value, C64(ctx, 1)));
  } else {
    sr = dsp_JitOr(b, sr, dsp_EmitBitOf(ctx, value, 0));
    shifted = dsp_EmitShiftRightOne(ctx, value);
  }
  dsp_EmitWriteRegister(ctx, DSP_REG_SR, sr);
  JitValue r = dsp_EmitSaturate(ctx, shifted);
  SetAcc(ctx, d, r);
  dsp_EmitRecordFlags(ctx, Record(kFlagsEunzSat, r));
}

// LSR, LSL, ROR, ROL on the middle part.
void EmitMiddleShift(EmitContext* ctx, uint32_t d, bool left, bool rotate) {
  JitBuilder* b = ctx->builder;
  // Works only while the register code of B1 directly follows that of A1. The extension and low
  // parts of the accumulator are not touched.
  const uint32_t code = DSP_REG_A1 + (d & 1);
  JitValue x = dsp_EmitReadRegister(ctx, code);
  JitValue carry_in = rotate ? SrCarry(ctx) : C32(ctx, 0);
  JitValue n = kJitNoValue, carry = kJitNoValue, negative = kJitNoValue;
  if (left) {
    // The OR puts the carry into the freed bit 0 and the mask drops the bit pushed out at 24. ROL
    // of 0x800001 with carry 1 gives 0x000003 and a new carry of 1.
    n = dsp_JitAnd(b, dsp_JitOr(b, dsp_JitShiftLeft(b, x, C32(ctx, 1)), carry_in),
                   C32(ctx, 0xFFFFFF));
    carry = dsp_JitAnd(b, dsp_JitShiftRightLogical(b, x, C32(ctx, 23)), C32(ctx, 1));
    negative = dsp_JitAnd(b, dsp_JitShiftRightLogical(b, n, C32(ctx, 23)), C32(ctx, 1));
  } else {
    // No mask is needed: a 24-bit word shifted right reaches bit 22 at most, and the incoming
    // carry fills bit 23. That is also why the carry in serves as the negative flag.
    n = dsp_JitOr(b, dsp_JitShiftRightLogical(b, x, C32(ctx, 1)),
                  dsp_JitShiftLeft(b, carry_in, C32(ctx, 23)));
    carry = dsp_JitAnd(b, x, C32(ctx, 1));
    negative = carry_in;
  }
  dsp_EmitWriteRegister(ctx, code, n);
  // This kind uses the slots differently: the result is the carry out, the source is the new word
  // and raw is the negative flag.
  PendingFlags flags = Record(kFlagsBits, carry);
  flags.source = n;
  flags.destination = C32(ctx, 1);
  flags.raw = negative;
  dsp_EmitRecordFlags(ctx, flags);
}

// AND, OR, EOR (source a register) and NOT (source kJitNoValue) on the middle part.
void EmitLogic(EmitContext* ctx, uint32_t d, uint32_t operation, JitValue source) {
  JitBuilder* b = ctx->builder;
  const uint32_t code = DSP_REG_A1 + (d & 1);
  JitValue x = dsp_EmitReadRegister(ctx, code);
  JitValue n = kJitNoValue;
  // The cases are the operation numbers of dsp_EmitParallelAlu. NOT arrives as 15 and takes the
  // default, the one path that must not touch source, since it is kJitNoValue there.
  switch (operation) {
    case 30:
      n = dsp_JitOr(b, x, source);
      break;
    case 31:
      n = dsp_JitXor(b, x, source);
      break;
    case 34:
      n = dsp_JitAnd(b, x, source);
      break;
    default:
      n = dsp_JitXor(b, x, C32(ctx, 0xFFFFFF));
      break;
  }
  n = dsp_JitAnd(b, n, C32(ctx, 0xFFFFFF));
  dsp_EmitWriteRegister(ctx, code, n);
  dsp_EmitRecordFlags(ctx, Record(kFlagsLogic24, n));
}

// ABS and NEG.
void EmitNegate(EmitContext* ctx, uint32_t d, bool absolute) {
  JitBuilder* b = ctx->builder;
  JitValue value = Acc(ctx, d);
  // 0x80000000000000 has no positive counterpart in 56 bits and comes out of the subtraction
  // unchanged.
  JitValue negated = Mask56(ctx, dsp_JitSub(b, C64(ctx, 0), value));
  JitValue chosen = absolute ? dsp_JitSelect(b, Sign(ctx, value), negated, value) : negated;
  JitValue r = dsp_EmitSaturate(ctx, chosen);
  SetAcc(ctx, d, r);
  PendingFlags flags = Record(kFlagsFlagVSat, r);
  // Both expressions are 1 just for 0x80000000000000. ABS finds it by a sign that is set before
  // and after negation, NEG by direct comparison.
  flags.source = absolute ? dsp_JitAnd(b, Sign(ctx, value), Sign(ctx, negated))
                          : dsp_JitCompare(b, JitCondition::Equal, value, C64(ctx, kSignBit));
  dsp_EmitRecordFlags(ctx, flags);
}

// MPY, MPYR, MAC, MACR. The condition codes of all four describe the value stored in D.
void EmitMultiply(EmitContext* ctx, const ParallelAluOp& op) {
  JitBuilder* b = ctx->builder;
  // For these operations op.a is not an accumulator but the sign of the product, and op.b names D.
  JitValue p = dsp_EmitProduct(ctx, uint32_t(op.reg1), uint32_t(op.reg2), op.a != 0);
  // The order of the numbers matters: 36 is MPY, 37 MPYR, 38 MAC and 39 MACR, so 38 and up
  // accumulate and the odd ones round.
  const bool accumulate = op.op >= 38;
  const bool round = op.op == 37 || op.op == 39;
  if (!accumulate) {
    JitValue r = dsp_EmitSaturate(ctx, round ? dsp_EmitRoundCall(ctx, p) : p);
    SetAcc(ctx, op.b, r);
    dsp_EmitRecordFlags(ctx, Record(kFlagsClearVSat, r));
    return;
  }
  JitValue old = Acc(ctx, op.b);
  JitValue sum = Mask56(ctx, dsp_JitAdd(b, old, p));
  // Rounding is applied once, to the finished sum and not to the product, and before saturation.
  if (round) sum = dsp_EmitRoundCall(ctx, sum);
  JitValue r = dsp_EmitSaturate(ctx, sum);
  SetAcc(ctx, op.b, r);
  PendingFlags flags = Record(kFlagsAddVSat, r);
  // The record keeps the product and the old D from before rounding, while its result is the
  // rounded and saturated value that was stored.
  flags.source = p;
  flags.destination = old;
  dsp_EmitRecordFlags(ctx, flags);
}

}  // namespace

// Starts a record with every value slot at kJitNoValue and the remaining fields zero, so subtract
// is off unless a caller sets it.
PendingFlags dsp_FlagRecord(uint8_t kind, JitValue result) {
  PendingFlags flags{};
  flags.kind = kind;
  flags.result = result;
  flags.source = flags.destination = flags.raw = flags.aux1 = flags.aux2 = kJitNoValue;
  return flags;
}

JitValue dsp_EmitMask56(EmitContext* ctx, JitValue value) {
  return dsp_JitAnd(ctx->builder, value, dsp_EmitConst64(ctx, kAccumulatorMask));
}

void dsp_EmitBegin(EmitContext* ctx, uint32_t words, uint32_t cycles) {
  dsp_EmitSetPcAdvance(ctx, words);
  dsp_EmitAddCycles(ctx, cycles);
}

// Halves a 56-bit value with its sign kept. Bits 56 to 63 are clear, so a 64-bit arithmetic shift
// would bring in zeros; the old bit 55 is therefore ORed back. 0x80000000000002 becomes
// 0xC0000000000001.
JitValue dsp_EmitShiftRightOne(EmitContext* ctx, JitValue x) {
  JitBuilder* b = ctx->builder;
  return dsp_JitOr(b, dsp_JitShiftRightLogical(b, x, C64(ctx, 1)),
                   dsp_JitAnd(b, x, C64(ctx, kSignBit)));
}

// The result is to be read as unsigned: the most negative value maps to itself, which is then 2^55
// with bit 55 set.
JitValue dsp_EmitMagnitude(EmitContext* ctx, JitValue x) {
  JitBuilder* b = ctx->builder;
  return dsp_JitSelect(b, Sign(ctx, x), Mask56(ctx, dsp_JitSub(b, C64(ctx, 0), x)), x);
}

JitValue dsp_EmitProduct(EmitContext* ctx, uint32_t s1, uint32_t s2, bool negate) {
  JitBuilder* b = ctx->builder;
  auto extend = [&](uint32_t code) {
    // Shifting left by 8 moves the sign from bit 23 to bit 31, where the widening to 64 bits picks
    // it up; the arithmetic shift then brings the number back to its place.
    JitValue top = dsp_JitShiftLeft(b, dsp_EmitReadRegister(ctx, code), C32(ctx, 8));
    return dsp_JitShiftRightArithmetic(b, dsp_JitSignExtend(b, top), C64(ctx, 8));
  };
  // The product of two fractions with 23 fractional bits has 46; doubling gives 47, which lines it
  // up with the accumulator. 0x400000 times itself (0.5 * 0.5) gives 2^45, or 0x200000 in the
  // middle part, which is 0.25. 0x800000 times itself gives 2^47, or +1.0, which fits thanks to
  // the extension part.
  JitValue product = dsp_JitShiftLeft(b, dsp_JitMul(b, extend(s1), extend(s2)), C64(ctx, 1));
  if (negate) product = dsp_JitSub(b, C64(ctx, 0), product);
  return Mask56(ctx, product);
}

JitValue dsp_EmitRoundCall(EmitContext* ctx, JitValue x) {
  // The called function gets just the core and the value, so an SR that the emitted code has
  // changed must be back in the core before the call.
  dsp_EmitStoreSrIfDirty(ctx);
  return dsp_EmitCall(ctx, reinterpret_cast<const void*>(&dsp_RoundResult),
                      {JitType::I64, JitType::I64}, JitType::I64, {ctx->core, x});
}

// Serves ADD, SUB and CMP: D plus or minus the operand, with write false for a compare. The record
// gets the operand, the old D and the unmasked sum, so a compare of D = 1 with 2 still shows its
// borrow in bit 56.
void dsp_EmitAccumulate(EmitContext* ctx, JitValue operand, uint32_t d, bool subtract, bool write) {
  JitBuilder* b = ctx->builder;
  JitValue old = Acc(ctx, d);
  JitValue raw = subtract ? dsp_JitSub(b, old, operand) : dsp_JitAdd(b, old, operand);
  JitValue r = Mask56(ctx, raw);
  if (write) {
    r = dsp_EmitSaturate(ctx, r);
    SetAcc(ctx, d, r);
  }
  // A compare stores nothing and saturates nothing, so it records a kind that leaves the
  // saturation flag of an earlier clamp out of V and L.
  PendingFlags flags = Record(write ? kFlagsArith : kFlagsCompare, r);
  flags.subtract = subtract;
  flags.source = operand;
  flags.destination = old;
  flags.raw = raw;
  dsp_EmitRecordFlags(ctx, flags);
}

// Must agree with the destinations used in dsp_EmitParallelAlu: an operation that changes its
// target there has to move here too. Numbers outside the known range fall into the default instead
// of ending the process.
bool dsp_AluWritesAccumulator(const ParallelAluOp& op, uint32_t accumulator) {
  switch (op.op) {
    case 0:
    case 3:
    case 4:
    case 6:
    case 33:
    case 35:
    case kAluUndefined:
      return false;
    case 1:
    case 2:
    case 5:
    case 7:
    case 9:
    case 11:
    case 14:
    case 36:
    case 37:
    case 38:
    case 39:
      return op.b == accumulator;
    // MAX and MAXM count as writing B even when B keeps its value, because the choice is made only
    // at run time.
    case 12:
    case 13:
      return accumulator == kAccumulatorB;
    default:
      return op.a == accumulator;
  }
}

void dsp_EmitParallelAlu(EmitContext* ctx, const ParallelAluOp& op) {
  JitBuilder* b = ctx->builder;
  switch (op.op) {
    case 0:
    case kAluUndefined:
      return;
    case 1:  // TFR S,D: no flags, the pending record stays
      SetAcc(ctx, op.b, Acc(ctx, op.a));
      return;
    case 2:
      EmitScaledAccumulate(ctx, Acc(ctx, op.a), op.b, false, false);
      return;
    case 3:
      dsp_EmitRecordFlags(ctx, Record(kFlagsClearV, Acc(ctx, op.a)));
      return;
    case 4:
      dsp_EmitAccumulate(ctx, Acc(ctx, op.a), op.b, true, false);
      return;
    case 5:
      EmitScaledAccumulate(ctx, Acc(ctx, op.a), op.b, true, false);
      return;
    case 6:
      EmitMagnitudeCompare(ctx, Acc(ctx, op.a), Acc(ctx, op.b));
      return;
    case 7:
      dsp_EmitAccumulate(ctx, Acc(ctx, op.a), op.b, false, true);
      return;
    case 8:
      EmitRound(ctx, op.a);
      return;
    case 9:
      EmitScaledAccumulate(ctx, Acc(ctx, op.a), op.b, false, true);
      return;
    case 10: {
      SetAcc(ctx, op.a, C64(ctx, 0));
      // The flags of a zero result are known in advance, so SR is written directly: V, N and E
      // (bits 1, 3 and 5) are cleared, Z and U (bits 2 and 4) set. C and L keep their values.
      JitValue sr = dsp_JitAnd(b, dsp_EmitReadRegister(ctx, DSP_REG_SR), C32(ctx, ~0x2Au));
      dsp_EmitWriteRegister(ctx, DSP_REG_SR, dsp_JitOr(b, sr, C32(ctx, 0x14)));
      return;
    }
    case 11:
      dsp_EmitAccumulate(ctx, Acc(ctx, op.a), op.b, true, true);
      return;
    case 12:
    case 13:
      EmitMax(ctx, op.op == 13);
      return;
    case 14:
      EmitScaledAccumulate(ctx, Acc(ctx, op.a), op.b, true, true);
      return;
    case 15:
      EmitLogic(ctx, op.a, 15, kJitNoValue);
      return;
    case 16:
    case 18:
      dsp_EmitAccumulate(ctx, dsp_EmitPairToAccumulator(ctx, uint32_t(op.reg1), uint32_t(op.reg2)),
                         op.a, op.op == 18, true);
      return;
    case 17:
    case 19:
      EmitCarryAccumulate(ctx, op, op.op == 19);
      return;
    case 20:
    case 24:
      EmitShiftOne(ctx, op.a, op.op == 24);
      return;
    case 21:
    case 25:
      EmitMiddleShift(ctx, op.a, op.op == 25, false);
      return;
    case 23:
    case 27:
      EmitMiddleShift(ctx, op.a, op.op == 27, true);
      return;
    case 22:
    case 26:
      EmitNegate(ctx, op.a, op.op == 22);
      return;
    case 28:
    case 32:
      dsp_EmitAccumulate(ctx, WordForm(ctx, op.reg1), op.a, op.op == 32, true);
      return;
    case 29:
      // Like the transfer between accumulators, this changes no flags and makes no record.
      SetAcc(ctx, op.a, WordForm(ctx, op.reg1));
      return;
    case 30:
    case 31:
    case 34:
      EmitLogic(ctx, op.a, op.op, dsp_EmitReadRegister(ctx, uint32_t(op.reg1)));
      return;
    case 33:
      dsp_EmitAccumulate(ctx, WordForm(ctx, op.reg1), op.a, true, false);
      return;
    case 35:
      EmitMagnitudeCompare(ctx, WordForm(ctx, op.reg1), Acc(ctx, op.a));
      return;
    case 36:
    case 37:
    case 38:
    case 39:
      EmitMultiply(ctx, op);
      return;
    default:
      // Reached while code is being emitted, not when it runs; an unknown number ends the process.
      dsp_Fatal("DSP emitter: data ALU operation out of range");
  }
}
