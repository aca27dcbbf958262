// x86-64 machine code for an allocated function, encoded through xbyak into a plain buffer. The
// code is position independent (relative jumps inside, host routines called through rax), so it
// is copied into code memory afterwards. rax and r11 are the scratch registers of every pattern.
#include "dsp/jit/jit_local.h"

#include <xbyak/xbyak.h>

#include <algorithm>
#include <bit>
#include <new>
#include <string>
#include <utility>

namespace {

using Xbyak::Address;
using Xbyak::Label;
using Xbyak::Operand;
using Xbyak::Reg;
using Xbyak::Reg32;
using Xbyak::Reg64;

// Turns the register-allocated blocks of a JitBuilder into x86-64 bytes. dsp_JitEmitX64 runs an
// Emitter over a buffer and starts again with a larger one when the code does not fit. Run writes
// the prologue, then walks linear_order and sends each instruction to its pattern, which reads the
// operand locations and leaves the result through Finish. Values that cross a block edge, a call
// or the function entry are queued in moves_ and placed by ParallelMove. A fused compare waits in
// pending_compare_ until the branch emits it and tests the flags directly.
bool FitsInt32(uint64_t bits) {
  const int64_t value = static_cast<int64_t>(bits);
  return value >= INT32_MIN && value <= INT32_MAX;
}

// A place that a move reads or writes: a register, a stack location or a constant.
struct Place {
  // The kind decides which other field counts: reg for Register, disp (a byte offset from rsp) for
  // Memory, bits for Constant. operator== compares just that field, because ParallelMove needs
  // equality to mean the same storage.
  enum Kind : uint8_t { Register, Memory, Constant } kind;
  uint8_t reg;
  uint32_t disp;
  uint64_t bits;
  bool operator==(const Place& other) const {
    if (kind != other.kind) return false;
    if (kind == Register) return reg == other.reg;
    if (kind == Memory) return disp == other.disp;
    return bits == other.bits;
  }
};

struct Move {
  Place dst;
  Place src;
};

// Gives the condition that has the same answer once the operands change places: a < b becomes b >
// a. Equal and NotEqual do not depend on the order and come back as they are.
JitCondition Swapped(JitCondition condition) {
  switch (condition) {
    case JitCondition::SignedLess:
      return JitCondition::SignedGreater;
    case JitCondition::SignedLessEqual:
      return JitCondition::SignedGreaterEqual;
    case JitCondition::SignedGreater:
      return JitCondition::SignedLess;
    case JitCondition::SignedGreaterEqual:
      return JitCondition::SignedLessEqual;
    case JitCondition::UnsignedLess:
      return JitCondition::UnsignedGreater;
    case JitCondition::UnsignedLessEqual:
      return JitCondition::UnsignedGreaterEqual;
    case JitCondition::UnsignedGreater:
      return JitCondition::UnsignedLess;
    case JitCondition::UnsignedGreaterEqual:
      return JitCondition::UnsignedLessEqual;
    default:
      return condition;
  }
}

// Gives the condition that holds exactly when the given one does not, with the operands in place:
// a < b becomes a >= b. Unlike Swapped, it also exchanges Equal and NotEqual.
JitCondition Negated(JitCondition condition) {
  switch (condition) {
    case JitCondition::Equal:
      return JitCondition::NotEqual;
    case JitCondition::NotEqual:
      return JitCondition::Equal;
    case JitCondition::SignedLess:
      return JitCondition::SignedGreaterEqual;
    case JitCondition::SignedLessEqual:
      return JitCondition::SignedGreater;
    case JitCondition::SignedGreater:
      return JitCondition::SignedLessEqual;
    case JitCondition::SignedGreaterEqual:
      return JitCondition::SignedLess;
    case JitCondition::UnsignedLess:
      return JitCondition::UnsignedGreaterEqual;
    case JitCondition::UnsignedLessEqual:
      return JitCondition::UnsignedGreater;
    case JitCondition::UnsignedGreater:
      return JitCondition::UnsignedLessEqual;
    case JitCondition::UnsignedGreaterEqual:
      return JitCondition::UnsignedLess;
  }
  return condition;
}

class Emitter : public Xbyak::CodeGenerator {
 public:
  Emitter(size_t size, uint8_t* buffer, const JitBuilder* builder, const JitCpuFeatures& features)
      : Xbyak::CodeGenerator(size, buffer), builder_(builder), features_(features) {
    // Jumps without an explicit type get a 32-bit distance. A forward jump is written before its
    // target is known, and a short one reaches only 127 bytes ahead.
    setDefaultJmpNEAR(true);
  }

  void Run() {
    labels_.clear();
    labels_.resize(builder_->block_count);
    Prologue();
    const std::vector<uint32_t>& order = builder_->linear_order;
    for (size_t i = 0; i < order.size(); ++i) {
      const uint32_t block = order[i];
      // Has to be set before the block's instructions are emitted, because JumpTo leaves out a
      // jump to the block that follows. The last block has no follower, so its jumps are all
      // written.
      next_block_ = i + 1 < order.size() ? order[i + 1] : kJitNoValue;
      L(labels_[block]);
      const std::vector<uint32_t>& list = builder_->blocks[block].instructions;
      for (const uint32_t index : list) Instruction(builder_->instructions[index]);
    }
  }

 private:
  // The allocator must not give r11 or rax to a value, since the patterns overwrite both without
  // saving them. A pattern that needs two work registers keeps the value in r11 and uses rax for a
  // constant, an address or a saved register.
  static constexpr int kScratch = jit_abi::kR11;  // work register of the patterns
  static constexpr int kTemp = jit_abi::kRax;     // second scratch: constants, addresses, saves

  bool Wide(JitValue value) const { return builder_->values[value].type == JitType::I64; }
  const JitLocation& Loc(JitValue value) const { return builder_->locations[value]; }
  uint64_t Bits(JitValue value) const { return builder_->values[value].const_bits; }
  bool IsConst(JitValue value) const { return builder_->values[value].is_const; }
  // Spill slots lie above the outgoing call area, eight bytes each: with outgoing_ 32, slot 2 is
  // at rsp + 48. The offsets hold only after Prologue has lowered rsp, and rsp must stay put until
  // Epilogue.
  uint32_t SlotDisp(uint32_t slot) const { return outgoing_ + 8 * slot; }

  static Reg R(int idx, bool wide) { return wide ? Reg(Reg64(idx)) : Reg(Reg32(idx)); }
  Address M(uint32_t disp, bool wide) { return wide ? qword[rsp + disp] : dword[rsp + disp]; }

  Place PlaceOf(JitValue value) const {
    const JitLocation& loc = Loc(value);
    if (loc.kind == JitLocationKind::Constant) return Place{Place::Constant, 0, 0, Bits(value)};
    if (loc.kind == JitLocationKind::Register) return Place{Place::Register, loc.reg, 0, 0};
    return Place{Place::Memory, 0, SlotDisp(loc.slot), 0};
  }

  // Register the value is in, or -1.
  int RegOf(JitValue value) const {
    const JitLocation& loc = Loc(value);
    return loc.kind == JitLocationKind::Register ? loc.reg : -1;
  }

  void MoveImmediate(int reg, uint64_t bits, bool wide) {
    // A write to a 32-bit register clears the upper half, so a 64-bit constant up to 0xFFFFFFFF
    // can take the shorter move. Zero must not become an xor here, because Select calls this
    // between its test and its cmov.
    if (!wide || bits <= 0xFFFFFFFFu) {
      mov(Reg32(reg), static_cast<uint32_t>(bits));
    } else {
      mov(Reg64(reg), bits);
    }
  }

  // Loads a value into a register at the given width.
  void LoadTo(int reg, JitValue value, bool wide) {
    const JitLocation& loc = Loc(value);
    switch (loc.kind) {
      case JitLocationKind::Constant:
        MoveImmediate(reg, Bits(value), wide);
        break;
      case JitLocationKind::Register:
        // Nothing is written when the value already is in reg, even for a 32-bit load, so the
        // upper half can still hold old bits. ZeroExtend and Truncate therefore do not use LoadTo
        // for a value in a register.
        if (loc.reg != reg) mov(R(reg, wide), R(loc.reg, wide));
        break;
      case JitLocationKind::Slot:
        mov(R(reg, wide), M(SlotDisp(loc.slot), wide));
        break;
      case JitLocationKind::None:
        dsp_JitFatal("operand without a location");
    }
  }

  // Register a result is computed in: its own, or the scratch register when it is spilled.
  int ResultReg(JitValue result) const {
    // A pattern that computes in this register has to end with Finish, or a spilled result stays
    // in r11 and is lost.
    const int reg = RegOf(result);
    return reg >= 0 ? reg : kScratch;
  }

  // Stores a result computed in reg into its location (nothing when it already is there).
  void Finish(JitValue result, int reg) {
    const JitLocation& loc = Loc(result);
    if (loc.kind == JitLocationKind::Register) {
      if (loc.reg != reg) mov(Reg64(loc.reg), Reg64(reg));
    } else if (loc.kind == JitLocationKind::Slot) {
      mov(qword[rsp + SlotDisp(loc.slot)], Reg64(reg));
    }
  }

  // An operand usable as the right side of an ALU instruction: register or memory; constants
  // that do not fit an immediate go through the temp register.
  const Operand& RightOperand(JitValue value, bool wide, Address* memory_out, Reg* reg_out) {
    // The function returns a reference to one of the caller's two objects, so they have to live
    // until the instruction is emitted. A constant of any size is loaded into rax here; callers
    // that can use an immediate ask ImmediateFits first.
    const JitLocation& loc = Loc(value);
    if (loc.kind == JitLocationKind::Register) {
      *reg_out = R(loc.reg, wide);
      return *reg_out;
    }
    if (loc.kind == JitLocationKind::Slot) {
      *memory_out = M(SlotDisp(loc.slot), wide);
      return *memory_out;
    }
    MoveImmediate(kTemp, Bits(value), wide);
    *reg_out = R(kTemp, wide);
    return *reg_out;
  }

  bool ImmediateFits(JitValue value, bool wide) const {
    // A 64-bit instruction sign-extends its 32-bit immediate: -1 fits, but 0x80000000 would turn
    // into 0xFFFFFFFF80000000. At 32 bits nothing is extended, so each constant fits.
    return IsConst(value) && (!wide || FitsInt32(Bits(value)));
  }

  void Alu(JitOp op, const Reg& dst, const Operand& src) {
    switch (op) {
      case JitOp::Add:
        add(dst, src);
        break;
      case JitOp::Sub:
        sub(dst, src);
        break;
      case JitOp::And:
        and_(dst, src);
        break;
      case JitOp::Or:
        or_(dst, src);
        break;
      case JitOp::Xor:
        xor_(dst, src);
        break;
      case JitOp::Mul:
        imul(dst, src);
        break;
      default:
        dsp_JitFatal("not an arithmetic operation");
    }
  }

  void AluImmediate(JitOp op, const Reg& dst, uint32_t imm) {
    switch (op) {
      case JitOp::Add:
        add(dst, imm);
        break;
      case JitOp::Sub:
        sub(dst, imm);
        break;
      case JitOp::And:
        and_(dst, imm);
        break;
      case JitOp::Or:
        or_(dst, imm);
        break;
      case JitOp::Xor:
        xor_(dst, imm);
        break;
      case JitOp::Mul:
        // imul takes an immediate only in its three-operand form, so the destination is given
        // again as the source.
        imul(dst, dst, static_cast<int>(imm));
        break;
      default:
        dsp_JitFatal("not an arithmetic operation");
    }
  }

  void Binary(const JitInstruction& instruction) {
    const JitValue result = instruction.result;
    const bool wide = Wide(result);
    JitValue a = instruction.operands[0];
    JitValue b = instruction.operands[1];
    const int dst = ResultReg(result);
    const bool commutative = instruction.op != JitOp::Sub;
    // Swaps so that the operand already in the destination comes first and a constant comes
    // second, where it can be an immediate. For r = x + r this gives add r, x without a copy. Sub
    // depends on the order and is left alone.
    if (commutative && (RegOf(b) == dst || IsConst(a)) && RegOf(a) != dst) std::swap(a, b);
    // Still possible for Sub, or when both operands share the destination. Loading a there first
    // would destroy b before it is read.
    if (RegOf(b) == dst) {
      // b lives in the destination: compute in the scratch register first.
      LoadTo(kScratch, a, wide);
      Alu(instruction.op, R(kScratch, wide), R(dst, wide));
      Finish(result, kScratch);
      return;
    }
    LoadTo(dst, a, wide);
    // The last test finds an unbroken run of ones from bit 0: 0x00FFFFFFFFFFFFFF plus 1 shares no
    // bit with it. Masks of up to 31 bits fit an immediate, and so does all ones, which is -1;
    // those take the next case.
    if (wide && instruction.op == JitOp::And && IsConst(b) && !FitsInt32(Bits(b)) &&
        (Bits(b) & (Bits(b) + 1)) == 0) {
      // A mask of the low 32 to 63 bits (the 56-bit accumulators): a shift pair, or a 32-bit
      // move, in place of a 64-bit constant and an and.
      const int kept = std::popcount(Bits(b));
      if (kept == 32) {
        mov(Reg32(dst), Reg32(dst));
      } else {
        // For the 56-bit mask, kept is 56, and shifting left and then right by 8 clears the top 8
        // bits.
        shl(Reg64(dst), 64 - kept);
        shr(Reg64(dst), 64 - kept);
      }
    } else if (ImmediateFits(b, wide)) {
      AluImmediate(instruction.op, R(dst, wide), static_cast<uint32_t>(Bits(b)));
    } else {
      Address memory = dword[rsp];
      Reg reg;
      Alu(instruction.op, R(dst, wide), RightOperand(b, wide, &memory, &reg));
    }
    Finish(result, dst);
  }

  void ShiftByConstant(JitOp op, const Reg& dst, int amount) {
    switch (op) {
      case JitOp::ShiftLeft:
        shl(dst, amount);
        break;
      case JitOp::ShiftRightLogical:
        shr(dst, amount);
        break;
      default:
        sar(dst, amount);
        break;
    }
  }

  void Shift(const JitInstruction& instruction) {
    const JitValue result = instruction.result;
    const bool wide = Wide(result);
    const JitValue a = instruction.operands[0];
    const JitValue b = instruction.operands[1];
    const int mask = wide ? 63 : 31;
    if (IsConst(b)) {
      const int dst = ResultReg(result);
      LoadTo(dst, a, wide);
      // Cuts the amount as the processor does, to 5 bits at 32-bit width and 6 bits at 64: a
      // 32-bit shift by 33 shifts by 1. Constant amounts and amounts in a register thus give the
      // same result.
      const int amount = static_cast<int>(Bits(b) & static_cast<uint64_t>(mask));
      if (amount != 0) ShiftByConstant(instruction.op, R(dst, wide), amount);
      Finish(result, dst);
      return;
    }
    if (features_.bmi2) {
      const int dst = ResultReg(result);
      int amount_reg = RegOf(b);
      // A spilled amount goes to rax and a spilled value to r11, so both can be spilled at once.
      // The three-operand shifts read both sources before they write, so the result may share a
      // register with either.
      if (amount_reg < 0) {
        LoadTo(kTemp, b, false);
        amount_reg = kTemp;
      }
      int source = RegOf(a);
      if (source < 0) {
        LoadTo(kScratch, a, wide);
        source = kScratch;
      }
      const Xbyak::Reg32e s = wide ? Xbyak::Reg32e(Reg64(source)) : Xbyak::Reg32e(Reg32(source));
      const Xbyak::Reg32e d = wide ? Xbyak::Reg32e(Reg64(dst)) : Xbyak::Reg32e(Reg32(dst));
      const Xbyak::Reg32e n =
          wide ? Xbyak::Reg32e(Reg64(amount_reg)) : Xbyak::Reg32e(Reg32(amount_reg));
      switch (instruction.op) {
        case JitOp::ShiftLeft:
          shlx(d, s, n);
          break;
        case JitOp::ShiftRightLogical:
          shrx(d, s, n);
          break;
        default:
          sarx(d, s, n);
          break;
      }
      Finish(result, dst);
      return;
    }
    // Without BMI2 the amount must be in cl: rcx is saved in rax around the shift.
    LoadTo(kScratch, a, wide);
    mov(rax, rcx);
    if (RegOf(b) == jit_abi::kRcx) {
      // the amount is already in ecx
    } else {
      LoadTo(jit_abi::kRcx, b, false);
    }
    const Reg work = R(kScratch, wide);
    switch (instruction.op) {
      case JitOp::ShiftLeft:
        shl(work, cl);
        break;
      case JitOp::ShiftRightLogical:
        shr(work, cl);
        break;
      default:
        sar(work, cl);
        break;
    }
    // rcx is restored before Finish: when the result lives in rcx, the other order would overwrite
    // it with the old value.
    mov(rcx, rax);
    Finish(result, kScratch);
  }

  void Unary(const JitInstruction& instruction) {
    const JitValue result = instruction.result;
    const JitValue a = instruction.operands[0];
    const int dst = ResultReg(result);
    switch (instruction.op) {
      case JitOp::Not:
      case JitOp::Neg: {
        const bool wide = Wide(result);
        LoadTo(dst, a, wide);
        if (instruction.op == JitOp::Not) {
          not_(R(dst, wide));
        } else {
          neg(R(dst, wide));
        }
        break;
      }
      case JitOp::ZeroExtend:
      case JitOp::Truncate: {
        // Always a 32-bit move, even within one register: it clears the upper half, which an
        // i32 parameter of the function may hold garbage in.
        const JitLocation& loc = Loc(a);
        if (loc.kind == JitLocationKind::Register) {
          mov(Reg32(dst), Reg32(loc.reg));
        } else {
          LoadTo(dst, a, false);
        }
        break;
      }
      case JitOp::SignExtend: {
        const JitLocation& loc = Loc(a);
        if (loc.kind == JitLocationKind::Register) {
          movsxd(Reg64(dst), Reg32(loc.reg));
        } else if (loc.kind == JitLocationKind::Slot) {
          movsxd(Reg64(dst), dword[rsp + SlotDisp(loc.slot)]);
        } else {
          // A constant is extended here and not at run time: 0xFFFFFFFF becomes
          // 0xFFFFFFFFFFFFFFFF, while 0x7FFFFFFF keeps its value.
          mov(Reg64(dst), static_cast<uint64_t>(static_cast<int64_t>(
                              static_cast<int32_t>(static_cast<uint32_t>(Bits(a))))));
        }
        break;
      }
      default:
        dsp_JitFatal("not a unary operation");
    }
    Finish(result, dst);
  }

  void CountLeadingZeros(const JitInstruction& instruction) {
    const JitValue result = instruction.result;
    const JitValue a = instruction.operands[0];
    const bool wide = Wide(result);
    const int width = wide ? 64 : 32;
    const int dst = ResultReg(result);
    Address memory = dword[rsp];
    Reg reg;
    if (features_.lzcnt) {
      lzcnt(R(dst, wide), RightOperand(a, wide, &memory, &reg));
      Finish(result, dst);
      return;
    }
    // bsr gives the index of the highest set bit; (width - 1) ^ index is the count, and a zero
    // operand (zero flag set) takes 2 * width - 1, which gives width.
    const Operand& source = RightOperand(a, wide, &memory, &reg);
    bsr(R(kScratch, wide), source);
    // At 32 bits, operand 1 has index 0 and gives 31 ^ 0 = 31; operand 0 gives 63 ^ 31 = 32. This
    // move has to come after bsr, as a constant operand sits in rax, and it keeps the zero flag
    // for cmovz.
    mov(eax, 2 * width - 1);
    cmovz(R(kScratch, wide), R(kTemp, wide));
    xor_(R(kScratch, wide), width - 1);
    Finish(result, kScratch);
  }

  // Emits cmp for a compare; returns the condition to test (swapped when the operands were).
  JitCondition CompareFlags(const JitInstruction& instruction) {
    JitValue a = instruction.operands[0];
    JitValue b = instruction.operands[1];
    JitCondition condition = static_cast<JitCondition>(instruction.aux);
    const bool wide = Wide(a);
    // cmp takes an immediate only on the right, so a constant on the left changes sides: 5 < x is
    // tested as x > 5. Two constants keep their order, and the left one is loaded into r11.
    if (IsConst(a) && !IsConst(b)) {
      std::swap(a, b);
      condition = Swapped(condition);
    }
    const JitLocation& la = Loc(a);
    Reg left;
    Address left_memory = dword[rsp];
    bool left_is_memory = false;
    // cmp allows one memory operand. A slot on the left is therefore compared in place unless the
    // right side is a slot too; then the left goes to r11.
    if (la.kind == JitLocationKind::Register) {
      left = R(la.reg, wide);
    } else if (la.kind == JitLocationKind::Slot && !(Loc(b).kind == JitLocationKind::Slot)) {
      left_memory = M(SlotDisp(la.slot), wide);
      left_is_memory = true;
    } else {
      LoadTo(kScratch, a, wide);
      left = R(kScratch, wide);
    }
    const Operand& left_operand = left_is_memory ? static_cast<const Operand&>(left_memory)
                                                 : static_cast<const Operand&>(left);
    if (ImmediateFits(b, wide)) {
      cmp(left_operand, static_cast<uint32_t>(Bits(b)));
    } else {
      const JitLocation& lb = Loc(b);
      if (lb.kind == JitLocationKind::Register) {
        cmp(left_operand, R(lb.reg, wide));
      } else if (lb.kind == JitLocationKind::Slot) {
        cmp(left, M(SlotDisp(lb.slot), wide));  // left is a register here
      } else {
        MoveImmediate(kTemp, Bits(b), wide);
        cmp(left_operand, R(kTemp, wide));
      }
    }
    return condition;
  }

  void SetCondition(JitCondition condition, const Operand& op) {
    switch (condition) {
      case JitCondition::Equal:
        sete(op);
        break;
      case JitCondition::NotEqual:
        setne(op);
        break;
      case JitCondition::SignedLess:
        setl(op);
        break;
      case JitCondition::SignedLessEqual:
        setle(op);
        break;
      case JitCondition::SignedGreater:
        setg(op);
        break;
      case JitCondition::SignedGreaterEqual:
        setge(op);
        break;
      case JitCondition::UnsignedLess:
        setb(op);
        break;
      case JitCondition::UnsignedLessEqual:
        setbe(op);
        break;
      case JitCondition::UnsignedGreater:
        seta(op);
        break;
      case JitCondition::UnsignedGreaterEqual:
        setae(op);
        break;
    }
  }

  void JumpIf(JitCondition condition, const Label& label) {
    switch (condition) {
      case JitCondition::Equal:
        je(label, T_NEAR);
        break;
      case JitCondition::NotEqual:
        jne(label, T_NEAR);
        break;
      case JitCondition::SignedLess:
        jl(label, T_NEAR);
        break;
      case JitCondition::SignedLessEqual:
        jle(label, T_NEAR);
        break;
      case JitCondition::SignedGreater:
        jg(label, T_NEAR);
        break;
      case JitCondition::SignedGreaterEqual:
        jge(label, T_NEAR);
        break;
      case JitCondition::UnsignedLess:
        jb(label, T_NEAR);
        break;
      case JitCondition::UnsignedLessEqual:
        jbe(label, T_NEAR);
        break;
      case JitCondition::UnsignedGreater:
        ja(label, T_NEAR);
        break;
      case JitCondition::UnsignedGreaterEqual:
        jae(label, T_NEAR);
        break;
    }
  }

  void Compare(const JitInstruction& instruction) {
    if (instruction.fused) return;  // the branch after it emits the compare
    const JitValue result = instruction.result;
    const JitCondition condition = CompareFlags(instruction);
    // setcc writes a single byte, so the movzx after it is needed to make the result a full 0 or
    // 1.
    SetCondition(condition, r11b);
    const int dst = ResultReg(result);
    movzx(Reg32(dst), r11b);
    Finish(result, dst);
  }

  // Sets the flags for "condition value is nonzero"; false when the value is a constant, whose
  // answer is returned in constant_true instead.
  bool TestNonZero(JitValue condition, bool* constant_true) {
    const bool wide = Wide(condition);
    const JitLocation& loc = Loc(condition);
    if (loc.kind == JitLocationKind::Constant) {
      *constant_true = (wide ? Bits(condition) : (Bits(condition) & 0xFFFFFFFFu)) != 0;
      return false;
    }
    if (loc.kind == JitLocationKind::Register) {
      test(R(loc.reg, wide), R(loc.reg, wide));
    } else {
      cmp(M(SlotDisp(loc.slot), wide), 0);
    }
    return true;
  }

  void Select(const JitInstruction& instruction) {
    const JitValue result = instruction.result;
    const bool wide = Wide(result);
    const JitValue condition = instruction.operands[0];
    const JitValue a = instruction.operands[1];
    const JitValue b = instruction.operands[2];
    bool constant_true = false;
    // Starts with b and replaces it by a when the condition holds. The work stays in r11 until the
    // end, so the result register may be the one that holds a or the condition; writing it earlier
    // would destroy an operand still to be read.
    LoadTo(kScratch, b, wide);
    if (!TestNonZero(condition, &constant_true)) {
      if (constant_true) LoadTo(kScratch, a, wide);
      Finish(result, kScratch);
      return;
    }
    Address memory = dword[rsp];
    Reg reg;
    const JitLocation& la = Loc(a);
    if (la.kind == JitLocationKind::Constant) {
      MoveImmediate(kTemp, Bits(a), wide);  // mov leaves the flags alone
      cmovne(R(kScratch, wide), R(kTemp, wide));
    } else {
      cmovne(R(kScratch, wide), RightOperand(a, wide, &memory, &reg));
    }
    Finish(result, kScratch);
  }

  // The address base + offset as a memory operand of the width.
  Address MemoryOperand(JitValue base, int64_t offset, JitWidth width) {
    // May emit a load into rax, so the returned operand has to be used before anything else writes
    // rax.
    const JitLocation& loc = Loc(base);
    Reg64 reg(kTemp);
    int64_t disp = offset;
    if (loc.kind == JitLocationKind::Register) {
      reg = Reg64(loc.reg);
    } else if (loc.kind == JitLocationKind::Slot) {
      mov(rax, qword[rsp + SlotDisp(loc.slot)]);
    } else {
      // A constant base is added to the offset here, which leaves the whole address in rax and no
      // displacement.
      mov(rax, Bits(base) + static_cast<uint64_t>(offset));
      disp = 0;
    }
    const int32_t d = static_cast<int32_t>(disp);
    switch (width) {
      case JitWidth::Bits8:
        return byte[reg + d];
      case JitWidth::Bits32:
        return dword[reg + d];
      default:
        return qword[reg + d];
    }
  }

  void Load(const JitInstruction& instruction) {
    const JitValue result = instruction.result;
    const JitWidth width = static_cast<JitWidth>(instruction.aux);
    const int dst = ResultReg(result);
    const Address address = MemoryOperand(instruction.operands[0], instruction.immediate, width);
    // The 8-bit and 32-bit loads write a 32-bit register, which clears the upper half, so the
    // result is zero-extended to 64 bits. The destination may be the base register, as the address
    // is read before it is written.
    switch (width) {
      case JitWidth::Bits8:
        movzx(Reg32(dst), address);
        break;
      case JitWidth::Bits32:
        mov(Reg32(dst), address);
        break;
      default:
        mov(Reg64(dst), address);
        break;
    }
    Finish(result, dst);
  }

  void Store(const JitInstruction& instruction) {
    const JitValue value = instruction.operands[0];
    const JitWidth width = static_cast<JitWidth>(instruction.aux);
    // Stays -1 when the value is a constant that can be stored as an immediate. Otherwise a value
    // that is not in a register goes to r11 and not rax, because MemoryOperand may need rax for
    // the base.
    int source = -1;
    if (!IsConst(value)) {
      source = RegOf(value);
      if (source < 0) {
        LoadTo(kScratch, value, width == JitWidth::Bits64);
        source = kScratch;
      }
    } else if (width == JitWidth::Bits64 && !FitsInt32(Bits(value))) {
      MoveImmediate(kScratch, Bits(value), true);
      source = kScratch;
    }
    const Address address = MemoryOperand(instruction.operands[1], instruction.immediate, width);
    if (source >= 0) {
      switch (width) {
        case JitWidth::Bits8:
          mov(address, Reg32(source).cvt8());
          break;
        case JitWidth::Bits32:
          mov(address, Reg32(source));
          break;
        default:
          mov(address, Reg64(source));
          break;
      }
      return;
    }
    const uint64_t bits = Bits(value);
    switch (width) {
      case JitWidth::Bits8:
        mov(address, static_cast<uint32_t>(bits & 0xFF));
        break;
      case JitWidth::Bits32:
        mov(address, static_cast<uint32_t>(bits));
        break;
      default:
        mov(address, bits);
        break;  // fits a sign-extended imm32 (checked above)
    }
  }

  // ---- Parallel moves ------------------------------------------------------------------------

  void EmitMove(const Move& move) {
    // Moves copy all 64 bits whatever the type. mov cannot go from memory to memory or put a full
    // 64-bit constant in memory, so those cases pass through rax. No pending move may therefore
    // have its source or destination in rax.
    const Place& dst = move.dst;
    const Place& src = move.src;
    if (dst.kind == Place::Register) {
      if (src.kind == Place::Register) {
        mov(Reg64(dst.reg), Reg64(src.reg));
      } else if (src.kind == Place::Memory) {
        mov(Reg64(dst.reg), qword[rsp + src.disp]);
      } else {
        MoveImmediate(dst.reg, src.bits, true);
      }
      return;
    }
    if (src.kind == Place::Register) {
      mov(qword[rsp + dst.disp], Reg64(src.reg));
    } else if (src.kind == Place::Memory) {
      mov(rax, qword[rsp + src.disp]);
      mov(qword[rsp + dst.disp], rax);
    } else if (FitsInt32(src.bits)) {
      mov(qword[rsp + dst.disp], src.bits);
    } else {
      mov(rax, src.bits);
      mov(qword[rsp + dst.disp], rax);
    }
  }

  // Performs all moves as if at once: a move goes when no other pending move still reads its
  // destination; a cycle is broken by saving one destination's old value in r11.
  void ParallelMove() {
    std::vector<Move>& moves = moves_;
    for (size_t i = 0; i < moves.size();) {
      if (moves[i].dst == moves[i].src) {
        // The last move fills the gap, so i stays where it is to look at that one next. The order
        // of the list carries no meaning.
        moves[i] = moves.back();
        moves.pop_back();
      } else {
        ++i;
      }
    }
    while (!moves.empty()) {
      bool progress = false;
      for (size_t i = 0; i < moves.size(); ++i) {
        bool read = false;
        for (size_t j = 0; j < moves.size(); ++j) {
          // Writing the destination now would lose a value that move j still needs. A constant
          // source never blocks, since a destination is a register or memory.
          if (j != i && moves[j].src == moves[i].dst) {
            read = true;
            break;
          }
        }
        if (read) continue;
        EmitMove(moves[i]);
        moves.erase(moves.begin() + static_cast<std::ptrdiff_t>(i));
        progress = true;
        break;
      }
      if (progress) continue;
      // With distinct destinations, each move left here belongs to a cycle. For rcx = rdx and rdx
      // = rcx, the old rcx is copied to r11 and the second move becomes rdx = r11; then rcx = rdx
      // can go. That cycle is finished before another is broken, so r11 is free again by then.
      const Place saved = moves[0].dst;
      const Place scratch{Place::Register, static_cast<uint8_t>(kScratch), 0, 0};
      EmitMove(Move{scratch, saved});
      for (Move& move : moves) {
        if (move.src == saved) move.src = scratch;
      }
    }
  }

  // Writes the parameters of the target block from the arguments of the edge. They have to move as
  // if at once, because an argument may sit in the place of another parameter. A parameter without
  // a location gets no move.
  void EdgeMoves(const JitEdge& edge) {
    moves_.clear();
    const JitBlockInfo& target = builder_->blocks[edge.block];
    for (uint32_t i = 0; i < edge.args_count; ++i) {
      const JitValue param = target.params[i];
      if (Loc(param).kind == JitLocationKind::None) continue;
      moves_.push_back(Move{PlaceOf(param), PlaceOf(builder_->arg_pool[edge.args_begin + i])});
    }
    ParallelMove();
  }

  // ---- Calls, frame, control flow ------------------------------------------------------------

  void Call(const JitInstruction& instruction) {
    const JitSignature& signature = builder_->call_signatures[instruction.signature];
    moves_.clear();
    for (uint32_t i = 0; i < instruction.args_count; ++i) {
      const JitValue arg = builder_->arg_pool[instruction.args_begin + i];
      Place dst{};
      if (i < jit_abi::kArgRegCount) {
        dst = Place{Place::Register, jit_abi::kArgRegs[i], 0, 0};
      } else {
        // Further arguments go to the bottom of the frame, the first at rsp + kShadowBytes and
        // each next one eight bytes higher. max_outgoing_bytes has to cover them, or they would
        // overwrite the spill slots.
        dst = Place{Place::Memory, 0, jit_abi::kShadowBytes + 8 * (i - jit_abi::kArgRegCount), 0};
      }
      moves_.push_back(Move{dst, PlaceOf(arg)});
    }
    // A call that keeps the registers saves the caller-saved ones in the frame's save area
    // first (the argument moves may overwrite them) and restores them after, all but the one
    // that receives the result.
    const bool keeping = instruction.aux != 0;
    if (keeping) {
      uint32_t offset = save_area_;
      for (const uint8_t reg : jit_abi::kVolatileAllocatable) {
        if (instruction.kept_registers & (1u << reg)) mov(qword[rsp + offset], Reg64(reg));
        // The offset also moves on for a register that is not saved, so each has a fixed place and
        // the restore loop below finds it by the same count.
        offset += 8;
      }
    }
    ParallelMove();
    // rax is loaded after the argument moves, since they may pass values through it. The absolute
    // 64-bit address keeps the call valid wherever the code is copied.
    mov(rax, static_cast<uint64_t>(instruction.immediate));
    call(rax);
    const bool has_result =
        instruction.result != kJitNoValue && Loc(instruction.result).kind != JitLocationKind::None;
    if (keeping) {
      const int result_reg = has_result && Loc(instruction.result).kind == JitLocationKind::Register
                                 ? Loc(instruction.result).reg
                                 : -1;
      uint32_t offset = save_area_;
      for (const uint8_t reg : jit_abi::kVolatileAllocatable) {
        if (reg != result_reg && (instruction.kept_registers & (1u << reg))) {
          mov(Reg64(reg), qword[rsp + offset]);
        }
        offset += 8;
      }
    }
    if (has_result) {
      if (signature.result == JitType::I32) mov(eax, eax);  // the upper half is undefined
      // The result waits in rax during the restores and goes to its own location last.
      Finish(instruction.result, kTemp);
    }
  }

  void Prologue() {
    pushed_.clear();
    for (const uint8_t reg : jit_abi::kCalleeSavedAllocatable) {
      if (builder_->callee_saved_used & (1u << reg)) pushed_.push_back(reg);
    }
    for (const uint8_t reg : pushed_) push(Reg64(reg));
    outgoing_ = builder_->max_outgoing_bytes;
    // From rsp upwards the frame holds outgoing arguments, spill slots, the save area if there is
    // one, and padding; the pushed registers lie above. SlotDisp and Call take their offsets from
    // this order.
    frame_ = outgoing_ + 8 * builder_->spill_slots;
    save_area_ = frame_;
    if (builder_->keeping_calls) frame_ += 8 * sizeof jit_abi::kVolatileAllocatable;
    // The return address puts rsp 8 bytes off a multiple of 16 at entry, and calls need it
    // aligned. With 3 pushes and a 40-byte frame the sum is 8 + 24 + 40 = 72, so 8 bytes are
    // added.
    if ((8 + 8 * pushed_.size() + frame_) % 16 != 0) frame_ += 8;
    // A frame of 10000 bytes is read at 4096, 8192 and 10000 bytes below rsp before rsp moves. The
    // reads can use rax because no parameter arrives in it.
    if (frame_ >= 4096) {
      // Touch every page of the frame from the top down so that a guarded stack grows in order.
      for (uint32_t offset = 4096; offset < frame_; offset += 4096) {
        mov(rax, qword[rsp - static_cast<int32_t>(offset)]);
      }
      mov(rax, qword[rsp - static_cast<int32_t>(frame_)]);
    }
    if (frame_ != 0) sub(rsp, frame_);
    const JitBlockInfo& entry = builder_->blocks[builder_->entry_block];
    moves_.clear();
    // Parameters are taken from the argument registers alone, so param_count may not exceed their
    // number. They move as if at once, since one parameter's place may be the register another
    // arrives in.
    for (uint32_t i = 0; i < builder_->signature.param_count; ++i) {
      const JitValue param = entry.params[i];
      if (Loc(param).kind == JitLocationKind::None) continue;
      moves_.push_back(Move{PlaceOf(param), Place{Place::Register, jit_abi::kArgRegs[i], 0, 0}});
    }
    ParallelMove();
  }

  void Epilogue() {
    // Undoes Prologue in reverse order. The return value is already in rax, which neither the add
    // nor the pops touch.
    if (frame_ != 0) add(rsp, frame_);
    for (size_t i = pushed_.size(); i-- > 0;) pop(Reg64(pushed_[i]));
    ret();
  }

  void JumpTo(uint32_t block) {
    // Leaving the jump out is right only when nothing more is written before the next block's
    // label, so JumpTo has to be the last step of a pattern.
    if (block != next_block_) jmp(labels_[block], T_NEAR);
  }

  void Branch(const JitInstruction& instruction, const JitInstruction* fused_compare) {
    const JitEdge& then_edge = instruction.edges[0];
    const JitEdge& else_edge = instruction.edges[1];
    JitCondition condition = JitCondition::NotEqual;
    if (fused_compare) {
      // The returned condition must be used in place of the compare's own, as the operands may
      // have been swapped.
      condition = CompareFlags(*fused_compare);
    } else {
      bool constant_true = false;
      if (!TestNonZero(instruction.operands[0], &constant_true)) {
        const JitEdge& taken = constant_true ? then_edge : else_edge;
        EdgeMoves(taken);
        JumpTo(taken.block);
        return;
      }
    }
    // The moves of an edge may run only when that edge is taken. An edge without arguments has
    // none, so the conditional jump can go straight to its block and the other edge's moves
    // follow. When the then block comes next, this case is passed over so that the code can fall
    // into it.
    if (then_edge.args_count == 0 && then_edge.block != next_block_) {
      JumpIf(condition, labels_[then_edge.block]);
      EdgeMoves(else_edge);
      JumpTo(else_edge.block);
    } else if (else_edge.args_count == 0) {
      JumpIf(Negated(condition), labels_[else_edge.block]);
      EdgeMoves(then_edge);
      JumpTo(then_edge.block);
    } else {
      // Reached when the else edge has arguments and the then edge either has some too or leads to
      // the next block. The else path needs its jump even to the next block, because the then path
      // is written behind it.
      Label then_path;
      JumpIf(condition, then_path);
      EdgeMoves(else_edge);
      jmp(labels_[else_edge.block], T_NEAR);
      L(then_path);
      EdgeMoves(then_edge);
      JumpTo(then_edge.block);
    }
  }

  void Instruction(const JitInstruction& instruction) {
    switch (instruction.op) {
      case JitOp::Nop:
      case JitOp::UseVariable:
      case JitOp::DefineVariable:
        break;
      case JitOp::Add:
      case JitOp::Sub:
      case JitOp::Mul:
      case JitOp::And:
      case JitOp::Or:
      case JitOp::Xor:
        Binary(instruction);
        break;
      case JitOp::ShiftLeft:
      case JitOp::ShiftRightLogical:
      case JitOp::ShiftRightArithmetic:
        Shift(instruction);
        break;
      case JitOp::Not:
      case JitOp::Neg:
      case JitOp::ZeroExtend:
      case JitOp::SignExtend:
      case JitOp::Truncate:
        Unary(instruction);
        break;
      case JitOp::CountLeadingZeros:
        CountLeadingZeros(instruction);
        break;
      case JitOp::Compare:
        Compare(instruction);
        // The return after this skips the reset at the end, which would clear the compare just
        // stored.
        if (instruction.fused) pending_compare_ = &instruction;
        return;
      case JitOp::Select:
        Select(instruction);
        break;
      case JitOp::Load:
        Load(instruction);
        break;
      case JitOp::Store:
        Store(instruction);
        break;
      case JitOp::Call:
        Call(instruction);
        break;
      case JitOp::Jump:
        EdgeMoves(instruction.edges[0]);
        JumpTo(instruction.edges[0].block);
        break;
      case JitOp::Branch: {
        const JitInstruction* fused = pending_compare_;
        pending_compare_ = nullptr;
        // The stored compare counts only if this branch tests its result; otherwise the condition
        // is read from its own location.
        Branch(instruction, fused && fused->result == instruction.operands[0] ? fused : nullptr);
        return;
      }
      case JitOp::Return:
        if (instruction.operands[0] != kJitNoValue) {
          // Loaded before Epilogue, while a spilled value can still be reached from rsp.
          LoadTo(kTemp, instruction.operands[0], Wide(instruction.operands[0]));
        }
        Epilogue();
        break;
    }
    // A stored compare is emitted at the branch, from its operands' locations as they are there.
    // An instruction in between could have overwritten them, so the compare is dropped. A Nop
    // emits nothing and keeps it.
    if (instruction.op != JitOp::Nop) pending_compare_ = nullptr;
  }

  const JitBuilder* builder_;
  JitCpuFeatures features_;
  std::vector<Label> labels_;
  // Filled by EdgeMoves, Call and Prologue, and emptied by ParallelMove, which works on it in
  // place.
  std::vector<Move> moves_;
  std::vector<uint8_t> pushed_;
  uint32_t outgoing_ = 0;
  uint32_t frame_ = 0;
  uint32_t save_area_ = 0;  // the caller-saved registers around a call that keeps them
  uint32_t next_block_ = kJitNoValue;
  const JitInstruction* pending_compare_ = nullptr;
};

}  // namespace

void dsp_JitEmitX64(const JitBuilder* builder, const JitCpuFeatures& features,
                    std::vector<uint8_t>* code) {
  // A first guess: 100 instructions start with 8896 bytes. It does not have to be enough, since
  // the loop doubles it.
  size_t size = 4096 + 48 * builder->instructions.size();
  for (;;) {
    code->resize(size);
    try {
      // Each try uses a new Emitter, so no label or pending compare is left from the last one. The
      // address is read after resize, which may have moved the buffer.
      Emitter emitter(size, code->data(), builder, features);
      emitter.Run();
      code->resize(emitter.getSize());
      return;
    } catch (const Xbyak::Error& error) {
      // Only a full buffer is worth another try; a different error would come back the same. The
      // limit ends the doubling once a buffer of more than 1 GiB has been too small.
      if (static_cast<int>(error) != Xbyak::ERR_CODE_IS_TOO_BIG || size > (size_t{1} << 30)) {
        std::string message = "x86-64 encoding failed: ";
        message += error.what();
        dsp_JitFatal(message.c_str());
      }
      size *= 2;
    } catch (const std::bad_alloc&) {
      dsp_JitFatal("out of memory encoding machine code");
    }
  }
}
