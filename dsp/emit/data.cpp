// The dispatch of the data ALU, bit and bit-field instructions that carry no move to their
// emitters, by decoded kind.
#include "dsp/emit/emit.h"

// Routes one decoded instruction by its kind to the emitter that generates its code, unpacking the
// operand fields of the record in the order that emitter expects. The regular block of bit
// operations is split by arithmetic on the kind, and the remaining kinds go through a switch. The
// result tells the caller whether the kind was handled; on false nothing has been emitted and ctx
// is untouched. next_word reaches just the emitters whose forms can use an extension word.
bool dsp_EmitDataInstruction(EmitContext* ctx, const DecodedInstruction& in, uint32_t next_word) {
  const uint32_t kind = in.kind;
  if (kind >= 45 && kind <= 64) {
    // Five forms per instruction, in the order BCHG, BCLR, BSET, BTST.
    static constexpr uint32_t kOperation[4] = {2, 0, 1, 3};
    // The quotient picks the instruction and the remainder its operand form: kind 52 gives 7, so 7
    // / 5 = 1 selects operation 0 (BCLR) and 7 % 5 = 2 the peripheral form.
    const uint32_t operation = kOperation[(kind - 45) / 5];
    const uint32_t space = in.d4 ? DSP_SPACE_Y : DSP_SPACE_X;
    switch ((kind - 45) % 5) {
      case 0:
        dsp_EmitBitOpEa(ctx, space, in.b1, in.b2, operation, next_word);
        break;
      case 1:
        dsp_EmitBitOpAbsolute(ctx, space, in.b1, in.b2, operation);
        break;
      case 2:
        dsp_EmitBitOpPeripheral(ctx, space, in.b1, in.b2, operation);
        break;
      case 3:
        dsp_EmitBitOpShortPeripheral(ctx, space, in.b1, in.b2, operation);
        break;
      // Remainder 4 is the register form: b1 is a register code, so the space chosen above is not
      // used.
      default:
        dsp_EmitBitOpRegister(ctx, in.b1, in.b2, operation);
        break;
    }
    return true;
  }
  switch (kind) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      dsp_EmitImmediateArithmetic(ctx, in, next_word);
      return true;
    case 7:
      dsp_EmitCmpu(ctx, in);
      return true;
    case 8:   // and #xx
    case 11:  // or #xx
    case 12:  // eor #xx
      // The short form holds the immediate in b1 and D in b2; the long form below has D in b1,
      // because its immediate is the extension word.
      dsp_EmitLogicImmediate(ctx, in.b2, in.b1, 1, kind == 8 ? 0 : kind == 11 ? 1 : 2);
      return true;
    case 9:   // and #xxxx
    case 10:  // or #xxxx
    case 13:  // eor #xxxx
      dsp_EmitLogicImmediate(ctx, in.b1, next_word, 2, kind == 9 ? 0 : kind == 10 ? 1 : 2);
      return true;
    case 14:
      dsp_EmitAndi(ctx, in.b1, in.b2);
      return true;
    case 15:
      dsp_EmitOri(ctx, in.b1, in.b2);
      return true;
    case 16:
    case 17:
      dsp_EmitShiftImmediate(ctx, in, kind == 16);
      return true;
    case 18:
      dsp_EmitLslImmediate(ctx, in.b1, in.b2);
      return true;
    case 19:
      dsp_EmitLsrImmediate(ctx, in.b1, in.b2);
      return true;
    case 20:
    case 21:
      dsp_EmitShiftRegister(ctx, in, kind == 20);
      return true;
    case 22:
      dsp_EmitLslRegister(ctx, uint32_t(in.q8), in.b1);
      return true;
    case 23:
      dsp_EmitLsrRegister(ctx, uint32_t(in.q8), in.b1);
      return true;
    case 134:
      dsp_EmitMpyShifted(ctx, in);
      return true;
    case 135:
    case 136:
    case 137:
    case 138:
      dsp_EmitMpyImmediate(ctx, in, next_word);
      return true;
    case 139:
      dsp_EmitDmac(ctx, in);
      return true;
    case 140:
      dsp_EmitMacMixed(ctx, in);
      return true;
    case 141:
      dsp_EmitMpyMixed(ctx, in);
      return true;
    case 142:
      dsp_EmitDiv(ctx, in);
      return true;
    case 147:
      dsp_EmitNorm(ctx, in);
      return true;
    case 148:
      dsp_EmitTcc(ctx, in);
      return true;
    case 150:
    case 151:
      // The flag means decrement, so 150 decrements and 151 increments.
      dsp_EmitIncDec(ctx, in.b1, kind == 150);
      return true;
    case 158:
      dsp_EmitClb(ctx, in.b1, in.b2);
      return true;
    case 159:
      dsp_EmitNormf(ctx, in.q8, in.b1);
      return true;
    case 164:
      dsp_EmitMerge(ctx, uint32_t(in.q8), in.b1);
      return true;
    case 165:
    case 167:
      dsp_EmitExtract(ctx, true, uint32_t(in.q8), in.b1, in.b2, 0, kind == 167);
      return true;
    case 166:
    case 168:
      // Without a register for the first source, s1 is passed as 0 and the extension word is
      // passed instead.
      dsp_EmitExtract(ctx, false, 0, in.b1, in.b2, next_word, kind == 168);
      return true;
    case 169:
      dsp_EmitInsert(ctx, true, uint32_t(in.q8), uint32_t(in.q16), in.b1, 0);
      return true;
    case 170:
      // q8 is the second source here, whereas in the register form above it is the first and q16
      // the second.
      dsp_EmitInsert(ctx, false, 0, uint32_t(in.q8), in.b1, next_word);
      return true;
    // Gaps in the numbering land here too, such as 143-146, which dsp_EmitMove handles.
    default:
      return false;
  }
}
