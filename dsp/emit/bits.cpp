// The bit instructions BCLR, BSET, BCHG and BTST in their five operand forms, the logical
// immediates on D1, ORI and ANDI on SR and OMR, the multi-bit LSL and LSR, and the bit-field
// instructions EXTRACT, EXTRACTU, INSERT, MERGE and CLB.
#include "dsp/emit/emit.h"

namespace {

constexpr auto& C32 = dsp_EmitConst32;
constexpr auto& C64 = dsp_EmitConst64;
constexpr auto& Mask56 = dsp_EmitMask56;
constexpr auto& Record = dsp_FlagRecord;
constexpr auto& Begin = dsp_EmitBegin;

constexpr uint32_t kWordMask = 0xFFFFFF;
constexpr uint32_t kModeAbsolute = 6;

// SR with the bits of clear replaced by set (an i32 already in place).
void ReplaceSrBits(EmitContext* ctx, uint32_t clear, JitValue set) {
  JitBuilder* b = ctx->builder;
  JitValue sr = dsp_JitAnd(b, dsp_EmitReadRegister(ctx, DSP_REG_SR), C32(ctx, ~clear));
  // Without a value the bits are merely cleared. Bits of set outside clear would mix with what SR
  // already holds, so callers pass values confined to the cleared bits.
  if (set != kJitNoValue) sr = dsp_JitOr(b, sr, set);
  dsp_EmitWriteRegister(ctx, DSP_REG_SR, sr);
}

// Read-modify-write of a memory operand: C from the old bit, the new word written back.
void BitOpMemory(EmitContext* ctx, uint32_t space, const EffectiveAddress& ea, uint32_t n,
                 uint32_t operation) {
  JitValue old = dsp_EmitReadOperand(ctx, space, ea);
  dsp_EmitSetCarryFromBit(ctx, old, n);
  JitValue updated = kJitNoValue;
  // For BTST there is no new value and the write is skipped altogether, so testing a bit causes no
  // store to the operand.
  if (dsp_EmitBitOpValue(ctx, old, n, operation, &updated)) {
    dsp_EmitWriteOperand(ctx, space, ea, updated);
  }
}

void BitOpConstant(EmitContext* ctx, uint32_t space, uint32_t address, uint32_t n,
                   uint32_t operation) {
  Begin(ctx, 1, 2);
  // The address is known while emitting, so it is given both as an emitted constant and as a plain
  // number.
  const EffectiveAddress ea{C32(ctx, address), false, true, address};
  BitOpMemory(ctx, space, ea, n, operation);
}

// The D1 word of an accumulator and an i64 form of a 24-bit value.
uint32_t MiddleCode(uint32_t d) {
  // This relies on the code of B1 following that of A1.
  return DSP_REG_A1 + (d & 1);
}

JitValue Wide(EmitContext* ctx, JitValue word) {
  JitBuilder* b = ctx->builder;
  return dsp_JitAnd(b, dsp_JitZeroExtend(b, word), C64(ctx, kWordMask));
}

// LSL and LSR of D1 by a count of 0-63 (i64): counts of 24 and more leave 0 with C clear.
void EmitLogicalShift(EmitContext* ctx, uint32_t d, JitValue count, bool left) {
  JitBuilder* b = ctx->builder;
  const uint32_t code = MiddleCode(d);
  JitValue x = Wide(ctx, dsp_EmitReadRegister(ctx, code));
  JitValue r = kJitNoValue, carry = kJitNoValue;
  if (left) {
    // The 64-bit shift keeps the bits that leave the word, so C can be picked from bit 24
    // afterwards. A count of 24 gives a zero word with C still equal to bit 0 of the operand; from
    // 25 on both are 0.
    JitValue moved = dsp_JitShiftLeft(b, x, count);
    r = dsp_JitAnd(b, moved, C64(ctx, kWordMask));
    carry = dsp_JitShiftRightLogical(b, moved, C64(ctx, 24));  // bit 24 - count
  } else {
    r = dsp_JitShiftRightLogical(b, x, count);
    // Doubling first leaves bit count - 1 at the bottom after the shift, and a zero for a count of
    // 0. A count of 24 yields bit 23, larger ones yield 0.
    carry = dsp_JitShiftRightLogical(b, dsp_JitShiftLeft(b, x, C64(ctx, 1)), count);
  }
  JitValue c = dsp_JitAnd(b, dsp_JitTruncate(b, carry), C32(ctx, 1));
  // C goes directly into SR, while the flags that depend on the result are recorded as pending
  // below.
  ReplaceSrBits(ctx, kSrCarry, c);
  JitValue word = dsp_JitTruncate(b, r);
  dsp_EmitWriteRegister(ctx, code, word);
  dsp_EmitRecordFlags(ctx, Record(kFlagsLogic24, word));
}

// The low 6 bits of a control field, as an i64.
JitValue Field6(EmitContext* ctx, JitValue control, uint32_t shift) {
  JitBuilder* b = ctx->builder;
  JitValue field =
      dsp_JitAnd(b, dsp_JitShiftRightLogical(b, control, C32(ctx, shift)), C32(ctx, 63));
  return dsp_JitZeroExtend(b, field);
}

// The field of EXTRACT and INSERT from a control word (register S1 or the extension): width
// (bits 12-17), offset (bits 0-5) and (1 << width) - 1, all i64; the instruction's length and
// cycles are set.
struct BitField {
  // The mask is not limited to the accumulator: the width may be up to 63, so users of the field
  // cut their results to 56 bits.
  JitValue width, offset, mask;
};

BitField BeginBitField(EmitContext* ctx, bool register_form, uint32_t s1, uint32_t extension) {
  JitBuilder* b = ctx->builder;
  Begin(ctx, register_form ? 1 : 2, register_form ? 1 : 2);
  // The control word comes from a register at run time or is a constant from the extension word;
  // the code after this treats both alike, so even constant fields go through emitted shifts.
  JitValue control = register_form ? dsp_EmitReadRegister(ctx, s1) : C32(ctx, extension);
  BitField field;
  field.width = Field6(ctx, control, 12);
  field.offset = Field6(ctx, control, 0);
  // A width of 3 gives 7 and a width of 0 gives 0, an empty field. The largest width, 63, still
  // leaves bit 63 clear, and the sign test in the signed EXTRACT depends on that.
  field.mask = dsp_JitSub(b, dsp_JitShiftLeft(b, C64(ctx, 1), field.width), C64(ctx, 1));
  return field;
}

}  // namespace

bool dsp_EmitBitOpValue(EmitContext* ctx, JitValue value, uint32_t n, uint32_t operation,
                        JitValue* updated) {
  JitBuilder* b = ctx->builder;
  // Masking n keeps the C++ shift defined for a 32-bit operand.
  const uint32_t mask = 1u << (n & 31);
  switch (operation) {
    case 0:
      *updated = dsp_JitAnd(b, value, C32(ctx, ~mask));
      return true;
    case 1:
      *updated = dsp_JitOr(b, value, C32(ctx, mask));
      return true;
    case 2:
      *updated = dsp_JitXor(b, value, C32(ctx, mask));
      return true;
    // Any other operation is a pure test: the caller gets false and must not use the value.
    default:
      *updated = kJitNoValue;
      return false;
  }
}

void dsp_EmitSetCarryFromBit(EmitContext* ctx, JitValue value, uint32_t n) {
  JitBuilder* b = ctx->builder;
  // The bit is taken from the value passed in, so callers hand over the operand as it was before
  // the change.
  JitValue bit = dsp_JitAnd(b, dsp_JitShiftRightLogical(b, value, C32(ctx, n & 31)), C32(ctx, 1));
  ReplaceSrBits(ctx, kSrCarry, bit);
}

void dsp_EmitBitOpEa(EmitContext* ctx, uint32_t space, uint32_t ea, uint32_t n, uint32_t operation,
                     uint32_t extension) {
  // Mode 6 takes its address from the extension word, which makes the instruction two words long;
  // the cycle count is the same for every mode.
  Begin(ctx, ((ea >> 3) & 7) == kModeAbsolute ? 2 : 1, 2);
  EffectiveAddress address = dsp_EmitEffectiveAddress(ctx, ea, extension);
  // An immediate mode names the absolute address in its extension word.
  address.immediate = false;
  BitOpMemory(ctx, space, address, n, operation);
}

void dsp_EmitBitOpAbsolute(EmitContext* ctx, uint32_t space, uint32_t aa, uint32_t n,
                           uint32_t operation) {
  // Six bits address the first 64 words of the space.
  BitOpConstant(ctx, space, aa & 63, n, operation);
}

void dsp_EmitBitOpPeripheral(EmitContext* ctx, uint32_t space, uint32_t pp, uint32_t n,
                             uint32_t operation) {
  // The range is the last 64 words of the address space: a pp of 0x3F gives 0xFFFFFF.
  BitOpConstant(ctx, space, 0xFFFFC0 + (pp & 63), n, operation);
}

void dsp_EmitBitOpShortPeripheral(EmitContext* ctx, uint32_t space, uint32_t qq, uint32_t n,
                                  uint32_t operation) {
  // The range lies directly below that of the pp form, from 0xFFFF80 to 0xFFFFBF.
  BitOpConstant(ctx, space, 0xFFFF80 + (qq & 63), n, operation);
}

void dsp_EmitBitOpRegister(EmitContext* ctx, uint32_t code, uint32_t n, uint32_t operation) {
  Begin(ctx, 1, 2);
  // A and B are whole accumulators, not register-file words: they are read as a move source
  // (the limited word) and written back as a move destination.
  const bool accumulator = code == DSP_REG_A || code == DSP_REG_B;
  JitValue old = accumulator ? dsp_EmitReadMoveSource(ctx, code) : dsp_EmitReadRegister(ctx, code);
  JitValue updated = kJitNoValue;
  const bool writes = dsp_EmitBitOpValue(ctx, old, n, operation, &updated);
  // Setting C from the old bit would overwrite part of the result when SR itself is the operand,
  // hence the early return. BTST on SR writes nothing and goes on to set C in the usual way.
  if (code == DSP_REG_SR && writes) {
    // SR keeps exactly what the operation wrote, its C included.
    dsp_EmitWriteRegister(ctx, code, updated);
    return;
  }
  if (writes) {
    if (accumulator) {
      dsp_EmitWriteMoveDestination(ctx, code, updated);
    } else {
      dsp_EmitWriteRegister(ctx, code, updated);
    }
  }
  // The value read at the start is used, so C shows the bit before the operation although the
  // register has already been written.
  dsp_EmitSetCarryFromBit(ctx, old, n);
}

void dsp_EmitLogicImmediate(EmitContext* ctx, uint32_t d, uint32_t immediate, uint32_t length,
                            uint32_t operation) {
  JitBuilder* b = ctx->builder;
  Begin(ctx, length, length);
  const uint32_t code = MiddleCode(d);
  JitValue x = dsp_EmitReadRegister(ctx, code);
  JitValue operand = C32(ctx, immediate & kWordMask);
  // Operation 0 is AND, 1 is OR and everything else exclusive OR. The middle word alone is read
  // and written, so the other parts of the accumulator stay as they were.
  JitValue r = operation == 0   ? dsp_JitAnd(b, x, operand)
               : operation == 1 ? dsp_JitOr(b, x, operand)
                                : dsp_JitXor(b, x, operand);
  dsp_EmitWriteRegister(ctx, code, r);
  dsp_EmitRecordFlags(ctx, Record(kFlagsLogic24, r));
}

void dsp_EmitLslImmediate(EmitContext* ctx, uint32_t count, uint32_t d) {
  Begin(ctx, 1, 1);
  // The immediate field has five bits, so counts end at 31; the register forms take six.
  EmitLogicalShift(ctx, d, C64(ctx, count & 31), true);
}

void dsp_EmitLsrImmediate(EmitContext* ctx, uint32_t count, uint32_t d) {
  Begin(ctx, 1, 1);
  EmitLogicalShift(ctx, d, C64(ctx, count & 31), false);
}

void dsp_EmitLslRegister(EmitContext* ctx, uint32_t code, uint32_t d) {
  Begin(ctx, 1, 1);
  EmitLogicalShift(ctx, d, Field6(ctx, dsp_EmitReadRegister(ctx, code), 0), true);
}

void dsp_EmitLsrRegister(EmitContext* ctx, uint32_t code, uint32_t d) {
  Begin(ctx, 1, 1);
  EmitLogicalShift(ctx, d, Field6(ctx, dsp_EmitReadRegister(ctx, code), 0), false);
}

namespace {

void EmitImmediateToControl(EmitContext* ctx, uint32_t immediate, uint32_t ee, bool is_or) {
  JitBuilder* b = ctx->builder;
  Begin(ctx, 1, 3);
  // Values 0 and 1 of ee select SR, 2 and 3 select OMR. Within each, 0 and 3 mean bits 8-15 and 1
  // and 2 mean bits 0-7.
  const uint32_t code = ee < 2 ? DSP_REG_SR : DSP_REG_OMR;
  const uint32_t shift = (ee == 0 || ee == 3) ? 8 : 0;
  const uint32_t placed = (immediate & 0xFF) << shift;
  JitValue value = dsp_EmitReadRegister(ctx, code);
  // For AND, the bits outside the chosen byte are set in the operand so that they survive. An
  // immediate of 0xFC with ee = 0 gives the operand 0xFFFFFCFF, which clears bits 8 and 9 of SR.
  value = is_or ? dsp_JitOr(b, value, C32(ctx, placed))
                : dsp_JitAnd(b, value, C32(ctx, placed | ~(0xFFu << shift)));
  dsp_EmitWriteRegister(ctx, code, dsp_JitAnd(b, value, C32(ctx, kWordMask)));
}

}  // namespace

void dsp_EmitOri(EmitContext* ctx, uint32_t immediate, uint32_t ee) {
  EmitImmediateToControl(ctx, immediate, ee & 3, true);
}

void dsp_EmitAndi(EmitContext* ctx, uint32_t immediate, uint32_t ee) {
  EmitImmediateToControl(ctx, immediate, ee & 3, false);
}

void dsp_EmitExtract(EmitContext* ctx, bool register_form, uint32_t s1, uint32_t s2, uint32_t d,
                     uint32_t extension, bool is_unsigned) {
  JitBuilder* b = ctx->builder;
  const BitField field = BeginBitField(ctx, register_form, s1, extension);
  const JitValue width = field.width, offset = field.offset, mask = field.mask;
  // The field is brought down to bit 0 and cut to its width: width 4 and offset 8 take 0xF from an
  // accumulator of 0xF00. An offset beyond bit 55 reads zeros.
  JitValue v =
      dsp_JitAnd(b, dsp_JitShiftRightLogical(b, dsp_EmitReadAccumulator(ctx, s2), offset), mask);
  if (!is_unsigned) {
    // The top bit of the field (bit width - 1; a width of 0 reads bit 63, which is 0).
    JitValue top = dsp_JitShiftRightLogical(b, v, dsp_JitSub(b, width, C64(ctx, 1)));
    JitValue negative = dsp_JitAnd(b, top, C64(ctx, 1));
    // The exclusive OR gives the accumulator bits above the field, which are filled with ones for
    // a negative field: 0xF with a width of 4 becomes 56 ones. For widths above 56 it also sets
    // bits beyond the accumulator, which Mask56 removes below.
    JitValue filled = dsp_JitOr(b, v, dsp_JitXor(b, mask, C64(ctx, kAccumulatorMask)));
    v = dsp_JitSelect(b, negative, filled, v);
  }
  v = Mask56(ctx, v);
  dsp_EmitWriteAccumulator(ctx, d, v);
  ReplaceSrBits(ctx, kSrCarry | kSrOverflow, kJitNoValue);
  dsp_EmitRecordFlags(ctx, Record(kFlagsEunz, v));
}

void dsp_EmitInsert(EmitContext* ctx, bool register_form, uint32_t s1, uint32_t s2, uint32_t d,
                    uint32_t extension) {
  JitBuilder* b = ctx->builder;
  const BitField field = BeginBitField(ctx, register_form, s1, extension);
  const JitValue offset = field.offset, mask = field.mask;
  // The source is a single word, so a field wider than 24 bits receives zeros in its upper part.
  JitValue v = Wide(ctx, dsp_EmitReadRegister(ctx, s2));
  JitValue old = dsp_EmitReadAccumulator(ctx, d);
  // The target field is cleared before the new bits are OR-ed in. With width 4, offset 8 and a
  // source of 5, bits 8-11 are cleared and 0x500 is placed there.
  JitValue kept = dsp_JitAnd(b, old, dsp_JitNot(b, dsp_JitShiftLeft(b, mask, offset)));
  JitValue placed = dsp_JitShiftLeft(b, dsp_JitAnd(b, v, mask), offset);
  // Offset plus width may reach past bit 55; the mask cuts off what would lie outside the
  // accumulator.
  JitValue r = Mask56(ctx, dsp_JitOr(b, kept, placed));
  dsp_EmitWriteAccumulator(ctx, d, r);
  ReplaceSrBits(ctx, kSrCarry | kSrOverflow, kJitNoValue);
  dsp_EmitRecordFlags(ctx, Record(kFlagsEunz, r));
}

void dsp_EmitMerge(EmitContext* ctx, uint32_t code, uint32_t d) {
  JitBuilder* b = ctx->builder;
  Begin(ctx, 1, 1);
  JitValue s = dsp_JitAnd(b, dsp_EmitReadRegister(ctx, code), C32(ctx, 0xFFF));
  JitValue old = dsp_EmitReadAccumulator(ctx, d);
  JitValue low = dsp_JitAnd(b, dsp_EmitAccumulatorPart(ctx, old, 1), C32(ctx, 0xFFF));
  // The low 12 bits of the source become the upper half of the word and the lower half stays: a
  // source of 0x000123 with a middle word of 0x456789 gives 0x123789.
  JitValue r = dsp_JitOr(b, dsp_JitShiftLeft(b, s, C32(ctx, 12)), low);
  // Just bits 24-47 are replaced; the parts above and below them are carried over from the old
  // value.
  JitValue cleared = dsp_JitAnd(b, old, C64(ctx, ~(uint64_t(kWordMask) << 24)));
  JitValue placed = dsp_JitShiftLeft(b, Wide(ctx, r), C64(ctx, 24));
  dsp_EmitWriteAccumulator(ctx, d, dsp_JitOr(b, cleared, placed));
  dsp_EmitRecordFlags(ctx, Record(kFlagsLogic24, r));
}

void dsp_EmitClb(EmitContext* ctx, uint32_t s, uint32_t d) {
  JitBuilder* b = ctx->builder;
  Begin(ctx, 1, 1);
  JitValue value = dsp_EmitReadAccumulator(ctx, s);
  JitValue negative = dsp_EmitBitOf(ctx, value, 55);
  // A negative value is inverted, so that its leading ones can be counted as leading zeros by the
  // same code.
  JitValue x = dsp_JitSelect(b, negative, dsp_JitXor(b, value, C64(ctx, kAccumulatorMask)), value);
  // Bit 55 is moved to bit 63, otherwise the eight unused bits on top would be counted too.
  JitValue zeros = dsp_JitCountLeadingZeros(b, dsp_JitShiftLeft(b, x, C64(ctx, 8)));
  JitValue n = dsp_JitTruncate(b, zeros);
  // With all bits of x zero the count covers the low bits freed by the shift as well; the limit of
  // 56 is the accumulator's width.
  n = dsp_JitSelect(b, dsp_JitCompare(b, JitCondition::UnsignedGreater, n, C32(ctx, 56)),
                    C32(ctx, 56), n);
  // A normalised value has nine equal leading bits and gives 0. With bit 44 as the highest one
  // there are 11 zeros, so the result is -2, or 0xFFFFFE, which NORMF takes as a left shift by 2.
  JitValue count = dsp_JitAnd(b, dsp_JitSub(b, C32(ctx, 9), n), C32(ctx, kWordMask));
  // A zero accumulator would otherwise yield 9 - 56 = -47; it is given 0 instead. An accumulator
  // of all ones does yield -47, or 0xFFFFD1.
  JitValue r = dsp_JitSelect(b, dsp_JitCompare(b, JitCondition::Equal, value, C64(ctx, 0)),
                             C32(ctx, 0), count);
  dsp_EmitWriteAccumulator(ctx, d, dsp_EmitWordToAccumulator(ctx, r));
  dsp_EmitRecordFlags(ctx, Record(kFlagsLogic24, r));
}
