// The move instructions: the parallel instruction (a data ALU operation with its move),
// displacement moves, MOVEC, MOVEM, MOVEP, LUA, LRA and VSL. Move sources are read before the
// data ALU operation and destinations written after it, so a move carries the values of the
// start of the instruction; every choice that depends only on the word is made here, at
// compile time.
#include "dsp/emit/emit.h"

namespace {

constexpr uint32_t kWordMask = 0xFFFFFF;
// The mode is bits 3-5 of an ea field, so fields 0x30 to 0x37 are mode 6, where the extension word
// belongs to the operand.
constexpr uint32_t kModeAbsolute = 6;

// The count must stay below 32, because 1u << 32 is undefined. Bits(0x21C500, 13, 5) gives 0x10E &
// 0x1F = 14.
uint32_t Bits(uint32_t word, uint32_t low, uint32_t count) {
  return (word >> low) & ((1u << count) - 1);
}

JitValue C32(EmitContext* ctx, uint32_t value) {
  return dsp_EmitConst32(ctx, value);
}

// pc_advance and cycles of a form whose ea field may take the extension word.
void Begin(EmitContext* ctx, uint32_t ea, uint32_t cycles, uint32_t words = 1) {
  // Mode 6 gives an advance of 2 whatever the words argument says. For parallel instructions this
  // replaces the advance of 1 set by EmitParallelInstruction, so it has to run after it.
  dsp_EmitSetPcAdvance(ctx, ((ea >> 3) & 7) == kModeAbsolute ? 2 : words);
  dsp_EmitAddCycles(ctx, cycles);
}

// For forms whose length does not depend on an ea field; the caller counts the extension word in
// words itself.
void BeginFixed(EmitContext* ctx, uint32_t words, uint32_t cycles) {
  dsp_EmitSetPcAdvance(ctx, words);
  dsp_EmitAddCycles(ctx, cycles);
}

// The address is carried twice, as a builder value and as a plain number, with the flag between
// them telling that the number is known at compile time. Displaced leaves that flag clear.
EffectiveAddress ConstantAddress(EmitContext* ctx, uint32_t address) {
  return EffectiveAddress{C32(ctx, address & kWordMask), false, true, address & kWordMask};
}

// The 7-bit displacement fields, signed from bit 6.
uint32_t SignedSeven(uint32_t value) {
  // Moving bit 6 up to bit 31 and shifting back arithmetically copies the sign and drops higher
  // bits: 0x7F becomes 0xFFFFFFFF (-1) and 0x40 becomes 0xFFFFFFC0 (-64). The result is 32 bits
  // wide, so callers mask the sum to 24 bits.
  return uint32_t(int32_t(value << 25) >> 25);
}

// Class II: A or B to X:ea / Y:ea while X0 or Y0 goes into it. When the data ALU operation
// writes that accumulator its result wins, decided from the operation alone.
void EmitClassTwo(EmitContext* ctx, uint32_t word, const ParallelAluOp& op, uint32_t extension) {
  const uint32_t ea_field = Bits(word, 8, 6);
  const uint32_t acc = Bits(word, 16, 1);
  const bool y = Bits(word, 15, 1) != 0;
  Begin(ctx, ea_field, 0);
  EffectiveAddress ea = dsp_EmitEffectiveAddress(ctx, ea_field, extension);
  // The accumulator goes through the move view, which limits it to a 24-bit word, while X0 and Y0
  // need no limiting and are read directly.
  JitValue s = dsp_EmitReadMoveSource(ctx, DSP_REG_A + acc);
  JitValue v = dsp_EmitReadRegister(ctx, y ? DSP_REG_Y0 : DSP_REG_X0);
  dsp_EmitParallelAlu(ctx, op);
  dsp_EmitWriteOperand(ctx, y ? DSP_SPACE_Y : DSP_SPACE_X, ea, s);
  // The move would otherwise be emitted last and replace the ALU result. The store to memory above
  // happens in either case.
  if (!dsp_AluWritesAccumulator(op, acc)) dsp_EmitWriteMoveDestination(ctx, DSP_REG_A + acc, v);
}

// Class I: X:R (bit 14 clear) or R:Y.
void EmitClassOne(EmitContext* ctx, uint32_t word, const ParallelAluOp& op, uint32_t extension) {
  // Field values 0 and 1 pick the data registers of the bank, 2 and 3 the whole accumulators,
  // which the move view functions then limit or sign-extend.
  static constexpr uint8_t kXRegister[4] = {DSP_REG_X0, DSP_REG_X1, DSP_REG_A, DSP_REG_B};
  static constexpr uint8_t kYRegister[4] = {DSP_REG_Y0, DSP_REG_Y1, DSP_REG_A, DSP_REG_B};
  const bool ry = Bits(word, 14, 1) != 0;
  const bool to_register = Bits(word, 15, 1) != 0;
  const uint32_t ea_field = Bits(word, 8, 6);
  const uint32_t space = ry ? DSP_SPACE_Y : DSP_SPACE_X;
  const uint32_t memory_register = ry ? kYRegister[Bits(word, 16, 2)] : kXRegister[Bits(word, 18, 2)];
  const uint32_t acc = ry ? Bits(word, 19, 1) : Bits(word, 17, 1);
  // The second move always goes from an accumulator to a data register of the bank opposite to the
  // memory side, so the two destinations of one instruction can never be the same register. The
  // sum relies on X0, X1 and Y0, Y1 having adjacent codes.
  const uint32_t data_register =
      ry ? DSP_REG_X0 + Bits(word, 18, 1) : DSP_REG_Y0 + Bits(word, 16, 1);
  Begin(ctx, ea_field, 0);
  EffectiveAddress ea = dsp_EmitEffectiveAddress(ctx, ea_field, extension);
  JitValue m = to_register ? dsp_EmitReadOperand(ctx, space, ea)
                           : dsp_EmitReadMoveSource(ctx, memory_register);
  JitValue s = dsp_EmitReadMoveSource(ctx, DSP_REG_A + acc);
  dsp_EmitParallelAlu(ctx, op);
  if (to_register) {
    dsp_EmitWriteMoveDestination(ctx, memory_register, m);
  } else {
    dsp_EmitWriteOperand(ctx, space, ea, m);
  }
  dsp_EmitWriteRegister(ctx, data_register, s);
}

// The tests run from the narrowest encodings to the widest, and each later branch relies on the
// earlier ones having taken their words. Moving the register move branch up would swallow the
// no-move, IFcc and address update forms.
void EmitClassGroupTwo(EmitContext* ctx, const DecodedInstruction& instruction) {
  const uint32_t word = instruction.d4;
  const ParallelAluOp& op = instruction.alu;
  if ((word & 0xFFFF00) == 0x200000) {
    dsp_EmitParallelAlu(ctx, op);
  } else if (word >= 0x202000 && word < 0x204000) {
    // The operation is handed over instead of being emitted here, because whether it takes effect
    // depends on the condition. Words from 0x203000 up pass true for the last argument.
    dsp_EmitIfcc(ctx, word, op, word >= 0x203000);
  } else if (word >= 0x204000 && word < 0x206000) {
    // Only the update of the address register is wanted, so the returned address is dropped. Five
    // bits limit the mode to 0-3, so mode 6 cannot occur and 0 is enough as the extension.
    dsp_EmitEffectiveAddress(ctx, Bits(word, 8, 5), 0);
    dsp_EmitParallelAlu(ctx, op);
  } else if (word < 0x240000) {
    // Source code in bits 13-17, destination code in bits 8-12: 0x21C500 moves register 14 to
    // register 5.
    JitValue v = dsp_EmitReadMoveSource(ctx, Bits(word, 13, 5));
    dsp_EmitParallelAlu(ctx, op);
    dsp_EmitWriteMoveDestination(ctx, Bits(word, 8, 5), v);
  } else {
    const uint32_t code = Bits(word, 16, 5);
    const uint32_t immediate = Bits(word, 8, 8);
    // Data registers and whole accumulators take the byte as a fraction in the top 8 bits, other
    // registers as a small integer. Word 0x248000 puts 0x800000 in register 4, while 0x308000
    // would put 0x000080 in register 16.
    const bool high = (code >= DSP_REG_X0 && code <= DSP_REG_Y1) || code == DSP_REG_A ||
                      code == DSP_REG_B;
    JitValue v = C32(ctx, high ? immediate << 16 : immediate);
    dsp_EmitParallelAlu(ctx, op);
    dsp_EmitWriteMoveDestination(ctx, code, v);
  }
}

// The address of a class 4 or 5 move: a full effective address (bit 14 set) or the absolute
// short address aa.
EffectiveAddress MoveAddress(EmitContext* ctx, uint32_t word, uint32_t extension) {
  // The short address is 0 to 0x3F and sits in the word itself, so Begin is skipped and the
  // advance of 1 set earlier stays.
  if (!Bits(word, 14, 1)) return ConstantAddress(ctx, Bits(word, 8, 6));
  const uint32_t ea_field = Bits(word, 8, 6);
  Begin(ctx, ea_field, 0);
  return dsp_EmitEffectiveAddress(ctx, ea_field, extension);
}

// Class 4 with bit 18 clear: L: moves. An immediate-data mode reads X and Y at the value, as
// if it were an address (the instruction set has no immediate L: form).
void EmitLongMove(EmitContext* ctx, uint32_t word, const ParallelAluOp& op, uint32_t extension) {
  // The three bits are split around bit 18: bit 19 set with bits 16-17 equal to 2 gives lll = 6,
  // the pair of A and B. The same numbering is used by dsp_EmitReadLongPair and
  // dsp_EmitWriteLongPair.
  const uint32_t lll = Bits(word, 19, 1) << 2 | Bits(word, 16, 2);
  const bool to_register = Bits(word, 15, 1) != 0;
  EffectiveAddress ea = MoveAddress(ctx, word, extension);
  ea.immediate = false;
  if (to_register) {
    JitValue x = dsp_EmitReadOperand(ctx, DSP_SPACE_X, ea);
    JitValue y = dsp_EmitReadOperand(ctx, DSP_SPACE_Y, ea);
    dsp_EmitParallelAlu(ctx, op);
    dsp_EmitWriteLongPair(ctx, lll, x, y);
  } else {
    JitValue x = kJitNoValue, y = kJitNoValue;
    dsp_EmitReadLongPair(ctx, lll, &x, &y);
    dsp_EmitParallelAlu(ctx, op);
    dsp_EmitWriteOperand(ctx, DSP_SPACE_X, ea, x);
    dsp_EmitWriteOperand(ctx, DSP_SPACE_Y, ea, y);
  }
}

// X: or Y: memory move of a parallel instruction.
void EmitParallelMemoryMove(EmitContext* ctx, uint32_t word, const ParallelAluOp& op,
                            uint32_t extension) {
  // The register code is split around the space bit. A top byte of 0x56 gives 1 << 3 | 6 = 14 in
  // X, and 0x5E gives the same register in Y. Bit 19 is used directly as the space number.
  const uint32_t code = Bits(word, 20, 2) << 3 | Bits(word, 16, 3);
  const uint32_t space = Bits(word, 19, 1);
  const bool to_register = Bits(word, 15, 1) != 0;
  EffectiveAddress ea = MoveAddress(ctx, word, extension);
  if (to_register) {
    JitValue v = dsp_EmitReadOperand(ctx, space, ea);
    dsp_EmitParallelAlu(ctx, op);
    dsp_EmitWriteMoveDestination(ctx, code, v);
  } else {
    JitValue v = dsp_EmitReadMoveSource(ctx, code);
    dsp_EmitParallelAlu(ctx, op);
    dsp_EmitWriteOperand(ctx, space, ea, v);
  }
}

// XY moves: the Y side always uses the other register bank.
void EmitXyMove(EmitContext* ctx, uint32_t word, const ParallelAluOp& op) {
  static constexpr uint8_t kXyMode[4] = {4, 1, 2, 3};  // (Rn), (Rn)+Nn, (Rn)-, (Rn)+
  static constexpr uint8_t kXRegister[4] = {DSP_REG_X0, DSP_REG_X1, DSP_REG_A, DSP_REG_B};
  static constexpr uint8_t kYRegister[4] = {DSP_REG_Y0, DSP_REG_Y1, DSP_REG_A, DSP_REG_B};
  const uint32_t x_n = Bits(word, 8, 3);
  // Bit 10 is the top bit of x_n, and its inverse becomes the top bit of y_n. With x_n = 5 the Y
  // side gets R0 to R3, with x_n = 2 it gets R4 to R7. The two address updates therefore never
  // touch the same register.
  const uint32_t y_n = Bits(word, 13, 2) + (Bits(word, 10, 1) ? 0 : 4);
  // The table yields modes 1 to 4 only, so neither side takes an extension word or immediate data.
  // That is why the extension is 0 and memory is read directly below instead of through
  // dsp_EmitReadOperand.
  const uint32_t x_ea = uint32_t(kXyMode[Bits(word, 11, 2)]) << 3 | x_n;
  const uint32_t y_ea = uint32_t(kXyMode[Bits(word, 20, 2)]) << 3 | y_n;
  const bool x_read = Bits(word, 15, 1) != 0;
  const bool y_read = Bits(word, 22, 1) != 0;
  const uint32_t x_register = kXRegister[Bits(word, 18, 2)];
  const uint32_t y_register = kYRegister[Bits(word, 16, 2)];
  EffectiveAddress xa = dsp_EmitEffectiveAddress(ctx, x_ea, 0);
  EffectiveAddress ya = dsp_EmitEffectiveAddress(ctx, y_ea, 0);
  JitValue x = x_read ? dsp_EmitReadMemory(ctx, DSP_SPACE_X, xa.address)
                      : dsp_EmitReadMoveSource(ctx, x_register);
  JitValue y = y_read ? dsp_EmitReadMemory(ctx, DSP_SPACE_Y, ya.address)
                      : dsp_EmitReadMoveSource(ctx, y_register);
  dsp_EmitParallelAlu(ctx, op);
  // The X side finishes before the Y side. If both fields name the same accumulator as
  // destination, the Y value is written last and stays.
  if (x_read) {
    dsp_EmitWriteMoveDestination(ctx, x_register, x);
  } else {
    dsp_EmitWriteMemory(ctx, DSP_SPACE_X, xa.address, x);
  }
  if (y_read) {
    dsp_EmitWriteMoveDestination(ctx, y_register, y);
  } else {
    dsp_EmitWriteMemory(ctx, DSP_SPACE_Y, ya.address, y);
  }
}

void EmitParallelInstruction(EmitContext* ctx, const DecodedInstruction& instruction,
                             uint32_t extension) {
  const uint32_t word = instruction.d4;
  const ParallelAluOp& op = instruction.alu;
  // One word and one cycle are the default for every class. Classes with a full ea field call
  // Begin later, which may raise the advance to 2 and adds no cycles.
  dsp_EmitSetPcAdvance(ctx, 1);
  dsp_EmitAddCycles(ctx, 1);
  switch (instruction.b1) {
    case 0:
      EmitClassTwo(ctx, word, op, extension);
      return;
    case 1:
      EmitClassOne(ctx, word, op, extension);
      return;
    case 2:
      EmitClassGroupTwo(ctx, instruction);
      return;
    case 3:
      dsp_EmitParallelAlu(ctx, op);
      // The byte is written unshifted, unlike the immediate form in EmitClassGroupTwo: 0x80
      // arrives as 0x000080.
      dsp_EmitWriteMoveDestination(ctx, Bits(word, 16, 5), C32(ctx, Bits(word, 8, 8)));
      return;
    case 4:
      // Bit 18 separates the L: forms from the single moves; in class 5 it is simply part of the
      // register code.
      if (Bits(word, 18, 1) == 0) {
        EmitLongMove(ctx, word, op, extension);
      } else {
        EmitParallelMemoryMove(ctx, word, op, extension);
      }
      return;
    case 5:
      EmitParallelMemoryMove(ctx, word, op, extension);
      return;
    default:
      EmitXyMove(ctx, word, op);
      return;
  }
}

// Register <-> memory at an address; to_register: memory (or immediate) into the register.
void MoveRegisterMemory(EmitContext* ctx, uint32_t code, uint32_t space,
                        const EffectiveAddress& ea, bool to_register) {
  if (to_register) {
    dsp_EmitWriteMoveDestination(ctx, code, dsp_EmitReadOperand(ctx, space, ea));
  } else {
    dsp_EmitWriteOperand(ctx, space, ea, dsp_EmitReadMoveSource(ctx, code));
  }
}

// The decoded bit is itself the space number. Any other value stops compilation, so a wrong field
// cannot silently select a different memory.
uint32_t SpaceOf(uint32_t bit) {
  if (bit > 1) dsp_Fatal("DSP emitter: memory space bit out of range");
  return bit;
}

// Rn + a displacement, no modifier.
EffectiveAddress Displaced(EmitContext* ctx, uint32_t n, uint32_t displacement) {
  JitBuilder* b = ctx->builder;
  JitValue address = dsp_JitAnd(
      b, dsp_JitAdd(b, dsp_EmitReadRegister(ctx, DSP_REG_R0 + n), C32(ctx, displacement)),
      C32(ctx, kWordMask));
  return EffectiveAddress{address, false, false, 0};
}

// The peripheral side of MOVEP (pp or qq) and the other side, in direction W.
void MovePeripheral(EmitContext* ctx, uint32_t space, uint32_t peripheral, bool to_peripheral,
                    uint32_t other_space, const EffectiveAddress& other) {
  if (to_peripheral) {
    dsp_EmitWriteMemoryAt(ctx, space, peripheral, dsp_EmitReadOperand(ctx, other_space, other));
  } else {
    dsp_EmitWriteOperand(ctx, other_space, other, dsp_EmitReadMemoryAt(ctx, space, peripheral));
  }
}

void MovePeripheralRegister(EmitContext* ctx, uint32_t space, uint32_t peripheral,
                            uint32_t code, bool to_peripheral) {
  if (to_peripheral) {
    dsp_EmitWriteMemoryAt(ctx, space, peripheral, dsp_EmitReadMoveSource(ctx, code));
  } else {
    dsp_EmitWriteMoveDestination(ctx, code, dsp_EmitReadMemoryAt(ctx, space, peripheral));
  }
}

// LUA needs the updated address without changing Rn. The normal address code is emitted, the new
// Rn is captured, and the old one is put back.
void EmitLua(EmitContext* ctx, const DecodedInstruction& instruction) {
  const uint32_t n = instruction.b1 & 7;
  const uint32_t r_code = DSP_REG_R0 + n;
  BeginFixed(ctx, 1, 3);
  JitValue old = dsp_EmitReadRegister(ctx, r_code);
  dsp_EmitEffectiveAddress(ctx, instruction.b1, 0);
  JitValue updated = dsp_EmitReadRegister(ctx, r_code);
  // The old value must be restored before the destination is written. When the destination is Rn
  // itself, the later write then leaves the updated value in place.
  dsp_EmitWriteRegister(ctx, r_code, old);
  const uint32_t d = instruction.b2;
  // Codes 0-7 select R0-R7 and 8 and up the N registers, so 9 is N1.
  dsp_EmitWriteRegister(ctx, d < 8 ? DSP_REG_R0 + d : DSP_REG_N0 + (d - 8), updated);
}

void EmitVsl(EmitContext* ctx, const DecodedInstruction& instruction, uint32_t extension) {
  JitBuilder* b = ctx->builder;
  Begin(ctx, instruction.b1, 1);
  EffectiveAddress ea = dsp_EmitEffectiveAddress(ctx, instruction.b1, extension);
  JitValue value = dsp_EmitReadAccumulator(ctx, instruction.b3 & 1);
  JitValue high = dsp_EmitAccumulatorPart(ctx, value, 1);
  JitValue low = dsp_EmitAccumulatorPart(ctx, value, 0);
  // Only the low word is shifted, with the instruction's bit entering at the bottom and bit 23
  // dropping out: 0x800001 with a 1 gives 0x000003. The high word is stored as it is, and the
  // accumulator is not written back.
  JitValue shifted = dsp_JitAnd(
      b, dsp_JitOr(b, dsp_JitShiftLeft(b, low, C32(ctx, 1)), C32(ctx, instruction.b2 & 1)),
      C32(ctx, kWordMask));
  dsp_EmitWriteOperand(ctx, DSP_SPACE_X, ea, high);
  dsp_EmitWriteOperand(ctx, DSP_SPACE_Y, ea, shifted);
}

}  // namespace

void dsp_EmitMove(EmitContext* ctx, const DecodedInstruction& instruction, uint32_t pc,
                  uint32_t extension) {
  JitBuilder* b = ctx->builder;
  const DecodedInstruction& in = instruction;
  // Most kinds keep the direction in b3, but not all: kind 121 has it in b4 and uses b3 for the
  // register, and for kinds 144 and 171 b3 picks a register or accumulator. Check the kind's own
  // field use before relying on w.
  const bool w = in.b3 != 0;
  switch (in.kind) {
    case kInstructionParallel:
      EmitParallelInstruction(ctx, in, extension);
      return;
    // The extension word is the displacement here, so the length is always 2.
    case 120:
      BeginFixed(ctx, 2, 3);
      MoveRegisterMemory(ctx, in.b2, SpaceOf(in.d4), Displaced(ctx, in.b1, extension), w);
      return;
    case 121:
      BeginFixed(ctx, 1, 2);
      MoveRegisterMemory(ctx, in.b3, SpaceOf(in.d8), Displaced(ctx, in.b2, SignedSeven(in.b1)),
                         in.b4 != 0);
      return;
    case 122: {
      Begin(ctx, in.b1, 1);
      EffectiveAddress ea = dsp_EmitEffectiveAddress(ctx, in.b1, extension);
      MoveRegisterMemory(ctx, in.b2, SpaceOf(in.d4), ea, w);
      return;
    }
    case 123:
      BeginFixed(ctx, 1, 1);
      MoveRegisterMemory(ctx, in.b2, SpaceOf(in.d4), ConstantAddress(ctx, in.b1), w);
      return;
    case 124:
      // Both operands use the move views, so SSH pops or pushes the stack and whole accumulators
      // are limited or sign-extended. Direction swaps the roles of b1 and b2.
      BeginFixed(ctx, 1, 1);
      if (w) {
        dsp_EmitWriteMoveDestination(ctx, in.b2, dsp_EmitReadMoveSource(ctx, in.b1));
      } else {
        dsp_EmitWriteMoveDestination(ctx, in.b1, dsp_EmitReadMoveSource(ctx, in.b2));
      }
      return;
    case 125:
      BeginFixed(ctx, 1, 1);
      dsp_EmitWriteMoveDestination(ctx, in.b2, C32(ctx, in.b1));
      return;
    case 126: {
      Begin(ctx, in.b1, 6);
      EffectiveAddress ea = dsp_EmitEffectiveAddress(ctx, in.b1, extension);
      MoveRegisterMemory(ctx, in.b2, DSP_SPACE_P, ea, w);
      return;
    }
    case 127:
      BeginFixed(ctx, 1, 6);
      MoveRegisterMemory(ctx, in.b2, DSP_SPACE_P, ConstantAddress(ctx, in.b1), w);
      return;
    case 128:
    case 129: {
      Begin(ctx, in.b2, 2);
      EffectiveAddress ea = dsp_EmitEffectiveAddress(ctx, in.b2, extension);
      // The two kinds differ only in the base of the peripheral window: offset 5 is 0xFFFFC5 for
      // 128 and 0xFFFF85 for 129. Begin looks at the ea of the other operand, since the peripheral
      // side never needs an extension word.
      const uint32_t base = in.kind == 128 ? 0xFFFFC0 : 0xFFFF80;
      MovePeripheral(ctx, SpaceOf(in.d4), base + in.b1, w, SpaceOf(in.d8), ea);
      return;
    }
    case 130:
    case 132: {
      Begin(ctx, in.b2, 6);
      EffectiveAddress ea = dsp_EmitEffectiveAddress(ctx, in.b2, extension);
      const uint32_t base = in.kind == 130 ? 0xFFFFC0 : 0xFFFF80;
      MovePeripheral(ctx, SpaceOf(in.d4), base + in.b1, w, DSP_SPACE_P, ea);
      return;
    }
    case 131:
    case 133:
      BeginFixed(ctx, 1, 1);
      MovePeripheralRegister(ctx, SpaceOf(in.d4), (in.kind == 131 ? 0xFFFFC0 : 0xFFFF80) + in.b1,
                             in.b2, w);
      return;
    case 143:
      EmitLua(ctx, in);
      return;
    // The displacement is signed, so 0x7F yields Rn - 1, wrapped to 24 bits. Rn changes only if it
    // is also the destination, and b4 chooses between the N and R registers.
    case 144: {
      BeginFixed(ctx, 1, 3);
      JitValue r = dsp_EmitReadRegister(ctx, DSP_REG_R0 + (in.b2 & 7));
      JitValue sum = dsp_JitAnd(b, dsp_JitAdd(b, r, C32(ctx, SignedSeven(in.b1))),
                                C32(ctx, kWordMask));
      dsp_EmitWriteRegister(ctx, (in.b4 ? DSP_REG_N0 : DSP_REG_R0) + (in.b3 & 7), sum);
      return;
    }
    case 145: {
      BeginFixed(ctx, 1, 3);
      JitValue r = dsp_EmitReadRegister(ctx, DSP_REG_R0 + (in.b1 & 7));
      // The instruction's own pc is a compile-time constant, but Rn is not, so the sum has to be
      // computed in generated code.
      dsp_EmitWriteMoveDestination(
          ctx, in.b2, dsp_JitAnd(b, dsp_JitAdd(b, r, C32(ctx, pc)), C32(ctx, kWordMask)));
      return;
    }
    case 146:
      BeginFixed(ctx, 2, 3);
      // Here both terms are known, so the target is a constant: pc 0x000100 with extension
      // 0xFFFFF0 gives 0x0000F0.
      dsp_EmitWriteMoveDestination(ctx, in.b1, C32(ctx, (pc + extension) & kWordMask));
      return;
    case 171:
      EmitVsl(ctx, in, extension);
      return;
    // No data is moved by these kinds. The address is still emitted because it may update its
    // register.
    case 175:
    case 177:
      Begin(ctx, in.b1, 2);
      dsp_EmitEffectiveAddress(ctx, in.b1, extension);
      return;
    default:
      dsp_Fatal("DSP emitter: not a move kind");
  }
}
