// Control transfers: branches, jumps and subroutine calls in every target form, the bit-test
// branches, RTS and RTI, and the IFcc prefix. A conditional transfer compiles both outcomes
// with a two-way branch whose paths meet again before the block's single exit.
#include <cstddef>

#include "dsp/emit/emit.h"

namespace {

constexpr uint32_t kWordMask = 0xFFFFFF;
constexpr uint32_t kSrWriteMask = 0xFBEFFF;

JitValue C32(EmitContext* ctx, uint32_t value) {
  return dsp_EmitConst32(ctx, value);
}

enum class TargetForm : uint8_t {
  ShortDisplacement,
  LongDisplacement,
  Register,
  ShortAbsolute,
  Ea
};

struct BranchForm {
  uint8_t kind;
  uint8_t cycles;
  TargetForm target;
  bool subroutine;
  bool conditional;
};

constexpr BranchForm kBranchForms[] = {
    {24, 4, TargetForm::ShortDisplacement, false, true},   // bcc xxx
    {25, 5, TargetForm::LongDisplacement, false, true},    // bcc xxxx
    {26, 4, TargetForm::ShortDisplacement, false, false},  // bra xxx
    {27, 4, TargetForm::LongDisplacement, false, false},   // bra xxxx
    {28, 4, TargetForm::ShortDisplacement, true, false},   // bsr xxx
    {29, 5, TargetForm::LongDisplacement, true, false},    // bsr xxxx
    {30, 4, TargetForm::Register, false, true},            // bcc Rn
    {31, 4, TargetForm::Register, false, false},           // bra Rn
    {32, 4, TargetForm::Register, true, false},            // bsr Rn
    {33, 4, TargetForm::ShortDisplacement, true, true},    // bscc xxx
    {34, 5, TargetForm::LongDisplacement, true, true},     // bscc xxxx
    {35, 4, TargetForm::Register, true, true},             // bscc Rn
    {37, 4, TargetForm::ShortAbsolute, false, true},       // jcc xxx
    {38, 4, TargetForm::Ea, false, true},                  // jcc ea
    {39, 3, TargetForm::ShortAbsolute, false, false},      // jmp xxx
    {40, 3, TargetForm::Ea, false, false},                 // jmp ea
    {41, 4, TargetForm::ShortAbsolute, true, true},        // jscc xxx
    {42, 4, TargetForm::Ea, true, true},                   // jscc ea
    {43, 3, TargetForm::ShortAbsolute, true, false},       // jsr xxx
    {44, 3, TargetForm::Ea, true, false},                  // jsr ea
};

// A target known at compile time, or pc + Rn read where the transfer is taken, or a value.
struct Target {
  bool register_form;
  uint32_t constant;  // the constant, or pc for the register form
  uint32_t n;
  JitValue value;
};

JitValue TargetValue(EmitContext* ctx, const Target& target) {
  if (target.register_form) {
    JitValue r = dsp_EmitReadRegister(ctx, DSP_REG_R0 + target.n);
    return dsp_JitAdd(ctx->builder, r, C32(ctx, target.constant));
  }
  if (target.value != kJitNoValue) return target.value;
  return C32(ctx, target.constant & kWordMask);
}

JitValue LongInterrupt(EmitContext* ctx) {
  JitValue state = dsp_EmitLoadCore(ctx, JitWidth::Bits8, offsetof(DspCore, irq_state));
  return dsp_JitCompare(ctx->builder, JitCondition::Equal, state, C32(ctx, 2));
}

void MarkStackChanged(PathSnapshot* snapshot) {
  dsp_EmitMarkChangedInCore(snapshot, {DSP_REG_SP, DSP_REG_SSH, DSP_REG_SSL, DSP_REG_OMR});
}

// Before a two-way branch one of whose paths calls a stack routine: the pending flags and
// the stack registers are settled on the common path, so neither path leaves them differently.
void SettleForStackPath(EmitContext* ctx) {
  dsp_EmitMaterializeFlags(ctx);
  dsp_EmitFlushStackRegisters(ctx);
}

// The subroutine-call push: a long interrupt whose sequencer pushed already takes the call's
// push as done. Settled on the common path first (SettleForStackPath).
void EmitCallPush(EmitContext* ctx, uint32_t return_address) {
  TwoWayBranch branch;
  dsp_EmitBranchOpen(ctx, LongInterrupt(ctx), &branch);
  dsp_EmitStoreCore(ctx, JitWidth::Bits8, C32(ctx, 1), offsetof(DspCore, irq_state));
  dsp_EmitBranchElse(ctx, &branch);
  JitValue sr = dsp_EmitReadRegister(ctx, DSP_REG_SR);
  dsp_EmitPushCall(ctx, C32(ctx, return_address & kWordMask), sr);
  MarkStackChanged(&branch.snapshot);
  dsp_EmitBranchClose(ctx, &branch);
}

// The not-taken path of a subroutine form: a long interrupt whose call at the vector is not
// taken gives back what the sequencer pushed and goes on as a fast interrupt.
void EmitUntakenCall(EmitContext* ctx) {
  JitBuilder* b = ctx->builder;
  TwoWayBranch branch;
  dsp_EmitBranchOpen(ctx, LongInterrupt(ctx), &branch);
  JitValue pair = dsp_EmitPopPacked(ctx);
  JitValue ssl = dsp_JitTruncate(b, dsp_JitShiftRightLogical(b, pair, dsp_EmitConst64(ctx, 32)));
  dsp_EmitStoreCore(ctx, JitWidth::Bits32, dsp_JitAnd(b, ssl, C32(ctx, kSrWriteMask)),
                    offsetof(DspCore, regs) + 4 * size_t(DSP_REG_SR));
  dsp_EmitStoreCore(ctx, JitWidth::Bits8, C32(ctx, 1), offsetof(DspCore, irq_state));
  MarkStackChanged(&branch.snapshot);
  dsp_EmitMarkChangedInCore(&branch.snapshot, {DSP_REG_SR});
  dsp_EmitBranchElse(ctx, &branch);
  dsp_EmitBranchClose(ctx, &branch);
}

// Steps 4-7 of a conditional transfer, after the condition.
void EmitConditionalTransfer(EmitContext* ctx, JitValue condition, const Target& target,
                             bool subroutine, uint32_t return_address, uint32_t fall_advance) {
  if (subroutine) {
    SettleForStackPath(ctx);
    // SR is read by the push and restored by the untaken call: stored on the common path.
    dsp_EmitStoreSrIfDirty(ctx);
  }
  TwoWayBranch branch;
  dsp_EmitBranchOpen(ctx, condition, &branch);
  if (subroutine) EmitCallPush(ctx, return_address);
  dsp_EmitStorePc(ctx, TargetValue(ctx, target));
  dsp_EmitSetPcAdvance(ctx, 0);
  if (subroutine) MarkStackChanged(&branch.snapshot);
  dsp_EmitBranchElse(ctx, &branch);
  if (subroutine) {
    EmitUntakenCall(ctx);
    dsp_EmitMarkChangedInCore(&branch.snapshot, {DSP_REG_SR});
  }
  dsp_EmitSetPcAdvance(ctx, fall_advance);
  dsp_EmitBranchClose(ctx, &branch);
}

void EmitUnconditionalTransfer(EmitContext* ctx, const Target& target, bool subroutine,
                               uint32_t return_address) {
  dsp_EmitSetPcAdvance(ctx, 0);
  if (subroutine) {
    SettleForStackPath(ctx);
    EmitCallPush(ctx, return_address);
  }
  dsp_EmitStorePc(ctx, TargetValue(ctx, target));
}

}  // namespace

void dsp_EmitBranchOpen(EmitContext* ctx, JitValue condition, TwoWayBranch* branch) {
  JitBuilder* b = ctx->builder;
  dsp_EmitTakeSnapshot(ctx, &branch->snapshot);
  JitBlock taken = dsp_JitCreateBlock(b);
  branch->fall = dsp_JitCreateBlock(b);
  branch->join = dsp_JitCreateBlock(b);
  dsp_JitBranch(b, condition, taken, nullptr, 0, branch->fall, nullptr, 0);
  dsp_JitSwitchToBlock(b, taken);
}

void dsp_EmitBranchElse(EmitContext* ctx, TwoWayBranch* branch) {
  dsp_EmitEndPath(ctx, &branch->snapshot);
  dsp_JitJump(ctx->builder, branch->join, nullptr, 0);
  dsp_JitSwitchToBlock(ctx->builder, branch->fall);
}

void dsp_EmitBranchClose(EmitContext* ctx, TwoWayBranch* branch) {
  dsp_EmitEndPath(ctx, &branch->snapshot);
  dsp_JitJump(ctx->builder, branch->join, nullptr, 0);
  dsp_JitSwitchToBlock(ctx->builder, branch->join);
  dsp_EmitJoinPaths(ctx, branch->snapshot);
}

void dsp_EmitBranch(EmitContext* ctx, const DecodedInstruction& instruction, uint32_t pc,
                    uint32_t extension) {
  const BranchForm* form = nullptr;
  for (const BranchForm& candidate : kBranchForms) {
    if (candidate.kind == instruction.kind) form = &candidate;
  }
  if (!form) dsp_Fatal("DSP emitter: not a branch, jump or call");
  const uint32_t kind = instruction.kind;
  const uint32_t length = instruction_length(instruction);
  uint32_t cc = instruction.b1;
  if (kind == 30 || kind == 35 || kind == 38 || kind == 42) cc = instruction.b2;
  dsp_EmitAddCycles(ctx, form->cycles);

  Target target{false, 0, 0, kJitNoValue};
  switch (form->target) {
    case TargetForm::ShortDisplacement:
      target.constant = pc + instruction.d4;
      break;
    case TargetForm::LongDisplacement:
      target.constant = pc + extension;
      break;
    case TargetForm::Register:
      target.register_form = true;
      target.constant = pc;
      target.n = instruction.b1 & 7;
      break;
    case TargetForm::ShortAbsolute:
      target.constant = instruction.d4;
      break;
    case TargetForm::Ea: {
      // The address-register update happens whatever the condition.
      EffectiveAddress ea = dsp_EmitEffectiveAddress(ctx, instruction.b1, extension);
      target.value = ea.address;
      break;
    }
  }
  // The long displacements and the absolute ea mode take a second word.
  const uint32_t return_address = pc + length;
  if (!form->conditional) {
    EmitUnconditionalTransfer(ctx, target, form->subroutine, return_address);
    return;
  }
  JitValue condition = dsp_EmitCondition(ctx, cc);
  EmitConditionalTransfer(ctx, condition, target, form->subroutine, return_address, length);
}

void dsp_EmitBitTestBranch(EmitContext* ctx, const BitTestOperand& operand, uint32_t bit,
                           uint32_t target_word, bool set, uint32_t variant, uint32_t pc) {
  JitBuilder* b = ctx->builder;
  const bool branch = variant >= 2;
  const bool subroutine = variant == 1 || variant == 3;
  dsp_EmitAddCycles(ctx, branch ? 5 : 4);
  // The operand is read before the test, so a read callback sees it either way.
  JitValue value = kJitNoValue;
  switch (operand.source) {
    case BitTestSource::Ea: {
      EffectiveAddress ea = dsp_EmitEffectiveAddress(ctx, operand.field, 0);
      value = dsp_EmitReadOperand(ctx, operand.space, ea);
      break;
    }
    case BitTestSource::Absolute:
      value = dsp_EmitReadMemoryAt(ctx, operand.space, operand.field & 63);
      break;
    case BitTestSource::Peripheral:
      value = dsp_EmitReadMemoryAt(ctx, operand.space, 0xFFFFC0 + (operand.field & 63));
      break;
    case BitTestSource::PeripheralQ:
      value = dsp_EmitReadMemoryAt(ctx, operand.space, 0xFFFF80 + (operand.field & 63));
      break;
    case BitTestSource::Register:
      // SSH as the operand pops the stack for every bit-test form, jumps and branches alike.
      value = dsp_EmitReadMoveSource(ctx, operand.field);
      break;
  }
  JitValue tested = C32(ctx, 0);
  if (bit < 24) tested = dsp_JitAnd(b, value, C32(ctx, 1u << bit));
  JitValue condition =
      dsp_JitCompare(b, set ? JitCondition::NotEqual : JitCondition::Equal, tested, C32(ctx, 0));
  Target target{false, branch ? pc + target_word : target_word, 0, kJitNoValue};
  EmitConditionalTransfer(ctx, condition, target, subroutine, pc + 2, 2);
}

void dsp_EmitBitTestKind(EmitContext* ctx, const DecodedInstruction& instruction, uint32_t pc,
                         uint32_t extension) {
  // Kinds 65-104: brclr, brset, bsclr, bsset, jclr, jset, jsclr, jsset, five operand forms each.
  const uint32_t index = instruction.kind - 65;
  const uint32_t group = index / 5;
  static constexpr uint8_t kVariant[8] = {2, 2, 3, 3, 0, 0, 1, 1};
  static constexpr BitTestSource kSource[5] = {BitTestSource::Ea, BitTestSource::Absolute,
                                               BitTestSource::Peripheral,
                                               BitTestSource::PeripheralQ, BitTestSource::Register};
  BitTestOperand operand{kSource[index % 5], instruction.d4 ? DSP_SPACE_Y : DSP_SPACE_X,
                         instruction.b1};
  dsp_EmitBitTestBranch(ctx, operand, instruction.b2, extension, (group & 1) != 0, kVariant[group],
                        pc);
}

namespace {

JitValue EmitReturn(EmitContext* ctx) {
  JitBuilder* b = ctx->builder;
  dsp_EmitSetPcAdvance(ctx, 0);
  dsp_EmitAddCycles(ctx, 3);
  JitValue pair = dsp_EmitPopPacked(ctx);
  dsp_EmitStorePc(ctx, dsp_JitTruncate(b, pair));
  return dsp_JitTruncate(b, dsp_JitShiftRightLogical(b, pair, dsp_EmitConst64(ctx, 32)));
}

}  // namespace

void dsp_EmitRts(EmitContext* ctx) {
  EmitReturn(ctx);
}

void dsp_EmitRti(EmitContext* ctx) {
  JitValue ssl = EmitReturn(ctx);
  dsp_EmitWriteRegister(ctx, DSP_REG_SR, ssl);
}

void dsp_EmitIfcc(EmitContext* ctx, uint32_t word, const ParallelAluOp& op, bool update) {
  JitBuilder* b = ctx->builder;
  // The condition is that of SR before the operation.
  JitValue condition = dsp_EmitCondition(ctx, (word >> 8) & 15);
  JitValue sr_before = dsp_EmitReadRegister(ctx, DSP_REG_SR);
  JitValue a_before = dsp_EmitReadAccumulator(ctx, kAccumulatorA);
  JitValue b_before = dsp_EmitReadAccumulator(ctx, kAccumulatorB);
  dsp_EmitParallelAlu(ctx, op);
  JitValue a_after = dsp_EmitReadAccumulator(ctx, kAccumulatorA);
  JitValue b_after = dsp_EmitReadAccumulator(ctx, kAccumulatorB);
  JitValue sr = sr_before;
  if (update) sr = dsp_JitSelect(b, condition, dsp_EmitReadRegister(ctx, DSP_REG_SR), sr_before);
  dsp_EmitWriteRegister(ctx, DSP_REG_SR, sr);
  dsp_EmitWriteAccumulator(ctx, kAccumulatorA, dsp_JitSelect(b, condition, a_after, a_before));
  dsp_EmitWriteAccumulator(ctx, kAccumulatorB, dsp_JitSelect(b, condition, b_after, b_before));
}
