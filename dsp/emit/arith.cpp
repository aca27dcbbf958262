// The data ALU instructions without a parallel move: the multiplies by a power of two, by an
// immediate and of mixed signs, DMAC, the immediate add, subtract and compare, INC, DEC, the
// multi-bit arithmetic shifts, DIV, CMPU, NORM, NORMF and Tcc. Shift amounts are run-time
// values even in the immediate forms, so one piece of code covers both; every shift is built
// so that amounts of 56-63 need no special case.
#include "dsp/emit/emit.h"

namespace {

constexpr auto& C32 = dsp_EmitConst32;
constexpr auto& C64 = dsp_EmitConst64;
constexpr auto& Mask56 = dsp_EmitMask56;
constexpr auto& Record = dsp_FlagRecord;
constexpr auto& Begin = dsp_EmitBegin;

// Bits 0-47, the part of an accumulator below its top byte; CMPU compares nothing above it.
constexpr uint64_t kLow48 = (uint64_t(1) << 48) - 1;

// A 56-bit accumulator value sign-extended to 64 bits.
JitValue SignExtend56(EmitContext* ctx, JitValue value) {
  JitBuilder* b = ctx->builder;
  // Bit 55 is first moved up to bit 63, so the arithmetic shift back copies it into bits 56-63:
  // 0x80000000000000 becomes 0xFF80000000000000. Whatever stood above bit 55 is dropped on the
  // way.
  return dsp_JitShiftRightArithmetic(b, dsp_JitShiftLeft(b, value, C64(ctx, 8)), C64(ctx, 8));
}

// A 24-bit word extended to 64 bits, signed or not.
JitValue Extend24(EmitContext* ctx, JitValue word, bool is_signed) {
  JitBuilder* b = ctx->builder;
  // The mask makes the result independent of bits 24-31 of the incoming i32.
  if (!is_signed) return dsp_JitAnd(b, dsp_JitZeroExtend(b, word), C64(ctx, 0xFFFFFF));
  // Bit 23 goes to bit 31 so that the 32-to-64-bit extension sees it as the sign; the shift by 8
  // then restores the scale. 0x800000 becomes 0x80000000, then 0xFFFFFFFF80000000, then
  // 0xFFFFFFFFFF800000, which is -2^23.
  JitValue top = dsp_JitShiftLeft(b, word, C32(ctx, 8));
  return dsp_JitShiftRightArithmetic(b, dsp_JitSignExtend(b, top), C64(ctx, 8));
}

JitValue Register64(EmitContext* ctx, uint64_t code, bool is_signed) {
  return Extend24(ctx, dsp_EmitReadRegister(ctx, uint32_t(code)), is_signed);
}

// The fractional product of two extended operands, negated when asked, in 56 bits.
JitValue Fractional(EmitContext* ctx, JitValue s1, JitValue s2, bool negate) {
  JitBuilder* b = ctx->builder;
  // Doubling drops the second sign bit of a fraction product and lines it up with the accumulator,
  // where 1.0 is 2^47. 0x400000 times 0x400000 is 2^44, doubled 2^45, so 0.5 times 0.5 gives 0.25.
  // Even two unsigned 24-bit operands stay below 2^49, so nothing is lost in 64 bits.
  JitValue p = dsp_JitShiftLeft(b, dsp_JitMul(b, s1, s2), C64(ctx, 1));
  // Negation comes before the mask: the 64-bit difference has ones in bits 56-63, which must be
  // cut for the value to be a 56-bit one.
  if (negate) p = dsp_JitSub(b, C64(ctx, 0), p);
  return Mask56(ctx, p);
}

// MPY/MPYR (operation 0, 1) or MAC/MACR (2, 3) of a ready product.
void FinishMultiply(EmitContext* ctx, JitValue p, uint32_t d, uint32_t operation) {
  JitBuilder* b = ctx->builder;
  const bool round = (operation & 1) != 0;
  if (operation < 2) {
    // Rounding comes before saturation, since rounding up can itself push the value out of range.
    // The value written is also the one recorded for the flags, unlike in the accumulating path
    // below.
    JitValue r = dsp_EmitSaturate(ctx, round ? dsp_EmitRoundCall(ctx, p) : p);
    dsp_EmitWriteAccumulator(ctx, d, r);
    dsp_EmitRecordFlags(ctx, Record(kFlagsClearVSat, r));
    return;
  }
  // The accumulator is read before it is overwritten because the pending flags need the addend of
  // this addition as well as its result.
  JitValue old = dsp_EmitReadAccumulator(ctx, d);
  JitValue sum = Mask56(ctx, dsp_JitAdd(b, old, p));
  if (round) sum = dsp_EmitRoundCall(ctx, sum);
  dsp_EmitWriteAccumulator(ctx, d, dsp_EmitSaturate(ctx, sum));
  // The flags are recorded from the sum before saturation, while D receives the saturated value.
  // The two operands go with the record so that the overflow of the addition can be worked out
  // when the flags are folded.
  PendingFlags flags = Record(kFlagsAddVSat, sum);
  flags.source = p;
  flags.destination = old;
  dsp_EmitRecordFlags(ctx, flags);
}

// SR with C and V replaced (L set too when V is), written back.
void WriteCarryOverflow(EmitContext* ctx, JitValue carry, JitValue overflow) {
  JitBuilder* b = ctx->builder;
  JitValue sr =
      dsp_JitAnd(b, dsp_EmitReadRegister(ctx, DSP_REG_SR), C32(ctx, ~(kSrCarry | kSrOverflow)));
  // The carry is OR-ed in without a shift, so callers must pass an i32 that is exactly 0 or 1.
  sr = dsp_JitOr(b, sr, carry);
  // ASR passes no overflow value: V then stays cleared by the mask above and L keeps its old
  // state.
  if (overflow != kJitNoValue) sr = dsp_EmitSetOverflowLimit(ctx, sr, overflow);
  dsp_EmitWriteRegister(ctx, DSP_REG_SR, sr);
}

// 1 when the bits of v (sign-extended) from bit 55 - k to 55 are not all equal, for 0 <= k
// <= 55, as an i32.
JitValue TopBitsDiffer(EmitContext* ctx, JitValue wide, JitValue k) {
  JitBuilder* b = ctx->builder;
  // The shift leaves the top k + 1 bits. With k above 55 the amount would go negative, which is
  // why callers clamp k to 55 first. For k = 0 just the sign is left and the answer is 0.
  JitValue amount = dsp_JitSub(b, C64(ctx, 55), k);
  JitValue top = dsp_JitShiftRightArithmetic(b, wide, amount);
  // top is 0 or -1 exactly when the bits agree: top + 1 is then 1 or 0.
  return dsp_JitCompare(b, JitCondition::UnsignedGreater, dsp_JitAdd(b, top, C64(ctx, 1)),
                        C64(ctx, 1));
}

// ASL and ASR of S2 into D by an amount of 0-63 (i64).
void EmitArithmeticShift(EmitContext* ctx, uint32_t s2, uint32_t d, JitValue m, bool left) {
  JitBuilder* b = ctx->builder;
  // S2 is read in full before D is written, so the two may be the same accumulator.
  JitValue s = dsp_EmitReadAccumulator(ctx, s2);
  JitValue shifted = kJitNoValue, carry = kJitNoValue, overflow = kJitNoValue;
  if (left) {
    JitValue moved = dsp_JitShiftLeft(b, s, m);
    shifted = Mask56(ctx, moved);
    // Bit 56 - m of s lands on bit 56: 0 for m = 0 and for m above 56.
    carry = dsp_JitTruncate(
        b, dsp_JitAnd(b, dsp_JitShiftRightLogical(b, moved, C64(ctx, 56)), C64(ctx, 1)));
    // Amounts of 56 and more shift everything out: any bit set was lost.
    JitValue large = dsp_JitCompare(b, JitCondition::UnsignedGreaterEqual, m, C64(ctx, 56));
    // Both arms of the select below are computed in the emitted code, so the window must be legal
    // even when its result is thrown away; 55 is the largest legal one.
    JitValue window = dsp_JitSelect(b, large, C64(ctx, 55), m);
    // V means that the sign changed at some point of the shift. With bit 54 alone set and m = 1,
    // the top two bits are 01, so they differ and V is 1; with both set they agree and V is 0.
    overflow = dsp_JitSelect(b, large, dsp_JitCompare(b, JitCondition::NotEqual, s, C64(ctx, 0)),
                             TopBitsDiffer(ctx, SignExtend56(ctx, s), window));
  } else {
    JitValue wide = SignExtend56(ctx, s);
    shifted = Mask56(ctx, dsp_JitShiftRightArithmetic(b, wide, m));
    // The last bit shifted out: bit m - 1, the sign beyond bit 55, nothing for m = 0.
    JitValue before = dsp_JitShiftRightArithmetic(b, dsp_JitShiftLeft(b, wide, C64(ctx, 1)), m);
    // The extra doubling puts a zero below bit 0, so a shift by m leaves bit m - 1 at the bottom:
    // m = 1 yields bit 0 of S2, and m = 0 yields the added zero. Sign extension keeps the doubling
    // from losing the sign.
    carry = dsp_JitTruncate(b, dsp_JitAnd(b, before, C64(ctx, 1)));
  }
  // C and V are known from the shift itself and go straight into SR; the record made below from r
  // leaves the remaining work to the later folding of flags.
  WriteCarryOverflow(ctx, carry, overflow);
  JitValue r = dsp_EmitSaturate(ctx, shifted);
  dsp_EmitWriteAccumulator(ctx, d, r);
  dsp_EmitRecordFlags(ctx, Record(kFlagsEunzSat, r));
}

JitValue ShiftAmountOf(EmitContext* ctx, uint64_t code) {
  JitBuilder* b = ctx->builder;
  JitValue word = dsp_EmitReadRegister(ctx, uint32_t(code));
  // Six bits are kept, so a register holding 64 shifts by 0, and the 64-bit shifts get an amount
  // within their range.
  return dsp_JitZeroExtend(b, dsp_JitAnd(b, word, C32(ctx, 63)));
}

// The 56-bit form of a 24-bit immediate (sign in bits 48-55).
uint64_t LongImmediate(uint32_t word) {
  uint64_t value = uint64_t(word & 0xFFFFFF) << 24;
  // Filling bits 48-55 gives a negative immediate its sign in the accumulator: 0x800000 becomes
  // 0xFF800000000000, while 0x400000 stays 0x00400000000000.
  if (word & 0x800000) value |= uint64_t(0xFF) << 48;
  return value;
}

void EmitDiv(EmitContext* ctx, uint64_t source, uint32_t d) {
  JitBuilder* b = ctx->builder;
  JitValue old = dsp_EmitReadAccumulator(ctx, d);
  JitValue s = dsp_EmitReadRegister(ctx, uint32_t(source));
  JitValue sign_d = dsp_EmitBitOf(ctx, old, 55);
  // One step of a non-restoring division: the divisor is added when its sign (bit 23) differs from
  // that of D and subtracted when the signs agree, which pulls the remainder towards zero.
  JitValue differ = dsp_JitXor(
      b, sign_d, dsp_JitAnd(b, dsp_JitShiftRightLogical(b, s, C32(ctx, 23)), C32(ctx, 1)));
  JitValue e = Mask56(ctx, dsp_JitShiftLeft(b, old, C64(ctx, 1)));
  JitValue p = dsp_EmitWordToAccumulator(ctx, s);
  JitValue q = Mask56(ctx, dsp_JitSelect(b, differ, dsp_JitAdd(b, e, p), dsp_JitSub(b, e, p)));
  JitValue sr = dsp_EmitReadRegister(ctx, DSP_REG_SR);
  // The carry of the previous step enters as the next quotient bit at bit 0, which the doubling
  // left empty. SR therefore has to be read before the new carry replaces it.
  q = dsp_JitOr(b, q, dsp_JitZeroExtend(b, dsp_JitAnd(b, sr, C32(ctx, kSrCarry))));
  dsp_EmitWriteAccumulator(ctx, d, q);
  // The new quotient bit is the inverse of the remainder's sign. With D holding 0x200000 in bits
  // 24-47 and a divisor of 0x400000, the doubled value minus the divisor is 0, so C becomes 1.
  JitValue carry = dsp_JitXor(b, dsp_EmitBitOf(ctx, q, 55), C32(ctx, 1));
  // V reports that doubling D changed its sign, taken from e before the divisor was added or
  // subtracted.
  JitValue overflow = dsp_JitXor(b, sign_d, dsp_EmitBitOf(ctx, e, 55));
  sr = dsp_JitOr(b, dsp_JitAnd(b, sr, C32(ctx, ~(kSrCarry | kSrOverflow))), carry);
  dsp_EmitWriteRegister(ctx, DSP_REG_SR, dsp_EmitSetOverflowLimit(ctx, sr, overflow));
}

void EmitCmpu(EmitContext* ctx, uint64_t source, uint32_t d) {
  JitBuilder* b = ctx->builder;
  JitValue a = dsp_JitAnd(b, dsp_EmitReadAccumulator(ctx, d), C64(ctx, kLow48));
  JitValue other = kJitNoValue;
  if (source == DSP_REG_A || source == DSP_REG_B) {
    other =
        dsp_JitAnd(b, dsp_EmitReadAccumulator(ctx, uint32_t(source) - DSP_REG_A), C64(ctx, kLow48));
  } else {
    // A plain register is aligned with bits 24-47 without sign extension, so 0x800000 counts as a
    // large positive number.
    other = dsp_JitShiftLeft(b, Register64(ctx, source, false), C64(ctx, 24));
  }
  JitValue w = dsp_JitSub(b, a, other);
  // Both operands are below 2^48, so a negative difference has ones in all of bits 48-63 and bit
  // 48 is the borrow: 1 minus 2 is -1 and sets it.
  JitValue borrow = dsp_EmitBitOf(ctx, w, 48);
  JitValue zero =
      dsp_JitCompare(b, JitCondition::Equal, dsp_JitAnd(b, w, C64(ctx, kLow48)), C64(ctx, 0));
  JitValue sr = dsp_JitAnd(b, dsp_EmitReadRegister(ctx, DSP_REG_SR),
                           C32(ctx, ~(kSrCarry | kSrOverflow | kSrZero | kSrNegative)));
  sr = dsp_JitOr(b, sr, borrow);
  sr = dsp_JitOr(b, sr, dsp_JitShiftLeft(b, zero, C32(ctx, 2)));
  // Bit 55 of the 64-bit difference equals bit 48 here, so N follows the borrow. V was cleared by
  // the mask above and is not set again.
  sr = dsp_JitOr(b, sr, dsp_JitShiftLeft(b, dsp_EmitBitOf(ctx, w, 55), C32(ctx, 3)));
  dsp_EmitWriteRegister(ctx, DSP_REG_SR, sr);
}

void EmitNorm(EmitContext* ctx, uint32_t n, uint32_t d) {
  JitBuilder* b = ctx->builder;
  // The E, U and Z left by earlier instructions decide what this step does, so SR is read before
  // the new flags are recorded.
  JitValue sr = dsp_EmitReadRegister(ctx, DSP_REG_SR);
  auto flag = [&](uint32_t bit) {
    return dsp_JitCompare(b, JitCondition::NotEqual, dsp_JitAnd(b, sr, C32(ctx, bit)), C32(ctx, 0));
  };
  JitValue right = flag(kSrExtension);
  // E has priority and shifts right. A left shift needs E clear, U set and Z clear; the test of Z
  // keeps a zero value from being shifted without end by repeated steps.
  JitValue left =
      dsp_JitAnd(b, dsp_JitXor(b, right, C32(ctx, 1)),
                 dsp_JitAnd(b, flag(kSrUnnormalized), dsp_JitXor(b, flag(kSrZero), C32(ctx, 1))));
  JitValue value = dsp_EmitReadAccumulator(ctx, d);
  JitValue doubled = Mask56(ctx, dsp_JitShiftLeft(b, value, C64(ctx, 1)));
  JitValue halved = dsp_EmitShiftRightOne(ctx, value);
  JitValue chosen = dsp_JitSelect(b, right, halved, dsp_JitSelect(b, left, doubled, value));
  JitValue r = dsp_EmitSaturate(ctx, chosen);
  dsp_EmitWriteAccumulator(ctx, d, r);
  const uint32_t rn = DSP_REG_R0 + (n & 7);
  // The register counts the shifts as an exponent: +1 for a halving, -1 for a doubling, 0 when D
  // is left alone.
  JitValue step = dsp_JitSelect(b, right, C32(ctx, 1),
                                dsp_JitSelect(b, left, C32(ctx, 0xFFFFFFFFu), C32(ctx, 0)));
  JitValue address = dsp_JitAdd(b, dsp_EmitReadRegister(ctx, rn), step);
  // The mask wraps the sum to the address width, so stepping down from 0 gives the highest
  // address.
  dsp_EmitWriteRegister(ctx, rn, dsp_JitAnd(b, address, C32(ctx, ctx->address_mask)));
  PendingFlags flags = Record(kFlagsFlagVSat, r);
  // Overflow is possible on a doubling alone, when bit 55 changes; the record takes this
  // ready-made bit in its source field.
  flags.source = dsp_JitAnd(
      b, left, dsp_JitXor(b, dsp_EmitBitOf(ctx, value, 55), dsp_EmitBitOf(ctx, doubled, 55)));
  dsp_EmitRecordFlags(ctx, flags);
}

}  // namespace

void dsp_EmitMpyShifted(EmitContext* ctx, const DecodedInstruction& instruction) {
  JitBuilder* b = ctx->builder;
  Begin(ctx, 1, 1);
  const uint32_t n = instruction.b1 & 31;
  JitValue s = Register64(ctx, instruction.q8, true);
  // The word times 2^-n in accumulator position, without the doubling of Fractional: 0x400000 with
  // n = 1 is shifted left by 23 to 2^45. Above 24 the shift turns right and low bits fall off.
  JitValue p = n <= 24 ? dsp_JitShiftLeft(b, s, C64(ctx, 24 - n))
                       : dsp_JitShiftRightArithmetic(b, s, C64(ctx, n - 24));
  // Negation follows the shift, so dropped bits were already rounded downwards: a word of -1 with
  // n = 25 stays -1 and becomes 1, while a word of 1 gives 0.
  if (instruction.b4) p = dsp_JitSub(b, C64(ctx, 0), p);
  FinishMultiply(ctx, Mask56(ctx, p), instruction.b3, instruction.b2 & 3);
}

void dsp_EmitMpyImmediate(EmitContext* ctx, const DecodedInstruction& instruction,
                          uint32_t extension) {
  Begin(ctx, 2, 2);
  JitValue immediate = Extend24(ctx, C32(ctx, extension & 0xFFFFFF), true);
  JitValue p =
      Fractional(ctx, immediate, Register64(ctx, instruction.q8, true), instruction.b1 != 0);
  // Kinds 135 to 138 become the operations 0 to 3 of FinishMultiply.
  FinishMultiply(ctx, p, instruction.b2, uint32_t(instruction.kind - 135));
}

void dsp_EmitDmac(EmitContext* ctx, const DecodedInstruction& instruction) {
  JitBuilder* b = ctx->builder;
  Begin(ctx, 1, 1);
  const uint32_t mode = instruction.b1;
  const uint32_t d = instruction.b3;
  // Mode bit 0 makes the first operand unsigned and bit 1 the second, as the lower words of
  // multi-word numbers require.
  JitValue p = Fractional(ctx, Register64(ctx, instruction.q8, (mode & 1) == 0),
                          Register64(ctx, instruction.q16, (mode & 2) == 0), instruction.b2 != 0);
  // The old value moves down one word with its sign before the product is added, so the low 24
  // bits of D are gone; they have to be saved beforehand if they are needed.
  JitValue a = dsp_JitShiftRightArithmetic(b, SignExtend56(ctx, dsp_EmitReadAccumulator(ctx, d)),
                                           C64(ctx, 24));
  JitValue s = Mask56(ctx, dsp_JitAdd(b, a, p));
  // Saturation is applied when both operands are signed; the partial sums of the other modes are
  // stored as they are.
  if (mode == 0) {
    JitValue r = dsp_EmitSaturate(ctx, s);
    dsp_EmitWriteAccumulator(ctx, d, r);
    dsp_EmitRecordFlags(ctx, Record(kFlagsClearVSat, r));
  } else {
    dsp_EmitWriteAccumulator(ctx, d, s);
    dsp_EmitRecordFlags(ctx, Record(kFlagsClearV, s));
  }
}

void dsp_EmitMacMixed(EmitContext* ctx, const DecodedInstruction& instruction) {
  JitBuilder* b = ctx->builder;
  Begin(ctx, 1, 1);
  const uint32_t d = instruction.b3;
  // The second operand is taken as unsigned in both variants; b1 decides about the first. The sum
  // below is written without saturation.
  JitValue p = Fractional(ctx, Register64(ctx, instruction.q8, instruction.b1 == 0),
                          Register64(ctx, instruction.q16, false), instruction.b2 != 0);
  JitValue old = dsp_EmitReadAccumulator(ctx, d);
  JitValue s = Mask56(ctx, dsp_JitAdd(b, old, p));
  dsp_EmitWriteAccumulator(ctx, d, s);
  PendingFlags flags = Record(kFlagsAddV, s);
  flags.source = p;
  flags.destination = old;
  dsp_EmitRecordFlags(ctx, flags);
}

void dsp_EmitMpyMixed(EmitContext* ctx, const DecodedInstruction& instruction) {
  Begin(ctx, 1, 1);
  JitValue p = Fractional(ctx, Register64(ctx, instruction.q8, instruction.b1 == 0),
                          Register64(ctx, instruction.q16, false), instruction.b2 != 0);
  dsp_EmitWriteAccumulator(ctx, instruction.b3, p);
  dsp_EmitRecordFlags(ctx, Record(kFlagsClearV, p));
}

void dsp_EmitImmediateArithmetic(EmitContext* ctx, const DecodedInstruction& instruction,
                                 uint32_t extension) {
  // Kinds below 3 add, 3 and 4 subtract, 5 and 6 compare.
  const uint32_t kind = instruction.kind;
  const bool long_form = kind == 2 || kind == 4 || kind == 6;
  Begin(ctx, long_form ? 2 : 1, long_form ? 2 : 1);
  // The short immediate is unsigned and lands in bits 24-47; the long one carries its sign into
  // bits 48-55.
  const uint64_t value = long_form ? LongImmediate(extension) : uint64_t(instruction.b1) << 24;
  const uint32_t d = long_form ? instruction.b1 : instruction.b2;
  // CMP writes nothing and so records the compare kind: no stale clamp reaches V and L.
  dsp_EmitAccumulate(ctx, C64(ctx, value), d, kind >= 3, kind <= 4);
}

void dsp_EmitIncDec(EmitContext* ctx, uint32_t d, bool decrement) {
  Begin(ctx, 1, 1);
  // The 1 is added at bit 0 of the whole accumulator, not at its middle word.
  dsp_EmitAccumulate(ctx, C64(ctx, 1), d, decrement, true);
}

void dsp_EmitShiftImmediate(EmitContext* ctx, const DecodedInstruction& instruction, bool left) {
  Begin(ctx, 1, 1);
  EmitArithmeticShift(ctx, instruction.b2, instruction.b3, C64(ctx, instruction.b1 & 63), left);
}

void dsp_EmitShiftRegister(EmitContext* ctx, const DecodedInstruction& instruction, bool left) {
  Begin(ctx, 1, 1);
  EmitArithmeticShift(ctx, instruction.b1, instruction.b2, ShiftAmountOf(ctx, instruction.q8),
                      left);
}

void dsp_EmitDiv(EmitContext* ctx, const DecodedInstruction& instruction) {
  Begin(ctx, 1, 1);
  EmitDiv(ctx, instruction.q8, instruction.b1);
}

void dsp_EmitCmpu(EmitContext* ctx, const DecodedInstruction& instruction) {
  Begin(ctx, 1, 1);
  EmitCmpu(ctx, instruction.q8, instruction.b1);
}

void dsp_EmitNorm(EmitContext* ctx, const DecodedInstruction& instruction) {
  Begin(ctx, 1, 5);
  EmitNorm(ctx, instruction.b1, instruction.b2);
}

void dsp_EmitNormf(EmitContext* ctx, uint64_t source, uint32_t d) {
  JitBuilder* b = ctx->builder;
  Begin(ctx, 1, 1);
  JitValue s = dsp_EmitReadRegister(ctx, uint32_t(source));
  JitValue value = dsp_EmitReadAccumulator(ctx, d);
  JitValue negative = dsp_JitAnd(b, dsp_JitShiftRightLogical(b, s, C32(ctx, 23)), C32(ctx, 1));
  // The sign of the control word gives the direction and its magnitude the count: 0xFFFFFE negates
  // to 2 after the mask and shifts left by 2. 0x800000 keeps its magnitude of 2^23 and falls under
  // the large counts.
  JitValue magnitude = dsp_JitAnd(b, dsp_JitSelect(b, negative, dsp_JitSub(b, C32(ctx, 0), s), s),
                                  C32(ctx, 0xFFFFFF));
  // The whole magnitude counts: 56 and more shift everything out (clamped to 63, which the
  // shifts of 64-bit values take as they are).
  JitValue wide_count = dsp_JitZeroExtend(b, magnitude);
  JitValue large = dsp_JitCompare(b, JitCondition::UnsignedGreaterEqual, wide_count, C64(ctx, 56));
  JitValue k = dsp_JitSelect(b, large, C64(ctx, 63), wide_count);
  JitValue wide = SignExtend56(ctx, value);
  JitValue left_value = Mask56(ctx, dsp_JitShiftLeft(b, value, k));
  JitValue right_value = Mask56(ctx, dsp_JitShiftRightArithmetic(b, wide, k));
  JitValue window = dsp_JitSelect(b, large, C64(ctx, 55), k);
  JitValue lost =
      dsp_JitSelect(b, large, dsp_JitCompare(b, JitCondition::NotEqual, value, C64(ctx, 0)),
                    TopBitsDiffer(ctx, wide, window));
  JitValue r = dsp_EmitSaturate(ctx, dsp_JitSelect(b, negative, left_value, right_value));
  dsp_EmitWriteAccumulator(ctx, d, r);
  PendingFlags flags = Record(kFlagsFlagVSat, r);
  // A right shift cannot overflow, so the bits found lost count for the left direction only.
  flags.source = dsp_JitAnd(b, negative, lost);
  dsp_EmitRecordFlags(ctx, flags);
}

void dsp_EmitTcc(EmitContext* ctx, const DecodedInstruction& instruction) {
  Begin(ctx, 1, 1);
  JitValue condition = dsp_EmitCondition(ctx, instruction.b1);
  TwoWayBranch branch;
  dsp_EmitBranchOpen(ctx, condition, &branch);
  // Both sources are read before either destination is written.
  JitValue data = kJitNoValue, address = kJitNoValue;
  // A nonzero q8 asks for the accumulator transfer and a nonzero b2 for the address register
  // transfer; either may be absent.
  if (instruction.q8) {
    const uint32_t s1 = uint32_t(instruction.q16);
    data = s1 == DSP_REG_A || s1 == DSP_REG_B
               ? dsp_EmitReadAccumulator(ctx, s1 - DSP_REG_A)
               : dsp_EmitWordToAccumulator(ctx, dsp_EmitReadRegister(ctx, s1));
  }
  if (instruction.b2) address = dsp_EmitReadRegister(ctx, DSP_REG_R0 + instruction.b3);
  if (instruction.q8) {
    dsp_EmitWriteAccumulator(ctx, uint32_t(instruction.q24) - DSP_REG_A, data);
  }
  if (instruction.b2) dsp_EmitWriteRegister(ctx, DSP_REG_R0 + instruction.b4, address);
  // The other path is empty: with the condition false no register changes. No flags are recorded
  // on either path.
  dsp_EmitBranchElse(ctx, &branch);
  dsp_EmitBranchClose(ctx, &branch);
}
