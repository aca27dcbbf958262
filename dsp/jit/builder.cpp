// The function builder: records blocks, values and instructions of one function at a time. The
// recorded variables become SSA values when the function is defined (ssa.cpp).
#include "dsp/jit/jit_local.h"

#include <cstdio>
#include <cstdlib>
#include <new>

// Records one function at a time as flat lists of instructions, values and call or branch
// arguments that refer to each other by index. A caller starts with dsp_JitBegin, creates blocks,
// switches to one and emits into it; the emitters check operand types, then go through Append,
// which adds to the current block until a jump, branch or return closes it. Sealing a block
// forbids further branches to it. Misuse of the interface ends in dsp_JitFatal, which aborts the
// process, so the code after a check can rely on the condition and no error is returned to
// callers.
void dsp_JitFatal(const char* message) {
  std::fprintf(stderr, "DSP code generator: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

namespace {

// Compares with block_count rather than blocks.size(), because records left over from an earlier
// function stay in the array beyond the count.
JitBlockInfo& BlockAt(JitBuilder* builder, JitBlock block) {
  if (block >= builder->block_count) dsp_JitFatal("unknown block");
  return builder->blocks[block];
}

const JitValueInfo& ValueAt(const JitBuilder* builder, JitValue value) {
  if (value >= builder->values.size()) dsp_JitFatal("unknown value");
  return builder->values[value];
}

// The returned value number is the index in the values list, so numbers are dense and hold only
// until the next dsp_JitBegin. Adding an entry may move the list, so a reference from ValueAt must
// not be kept across this call.
JitValue NewValue(JitBuilder* builder, JitType type, JitValueKind kind, uint32_t block,
                  uint32_t instruction) {
  JitValueInfo info{};
  info.type = type;
  info.kind = kind;
  info.block = block;
  info.instruction = instruction;
  info.alias = kJitNoValue;
  builder->values.push_back(info);
  return static_cast<JitValue>(builder->values.size() - 1);
}

// Appends an instruction to the current block and gives it a result of the type (if any).
JitInstruction& Append(JitBuilder* builder, JitOp op, JitType type) {
  if (builder->current_block == kJitNoValue) dsp_JitFatal("no current block");
  JitBlockInfo& block = builder->blocks[builder->current_block];
  if (block.terminated) dsp_JitFatal("instruction after the block's terminator");
  const uint32_t index = static_cast<uint32_t>(builder->instructions.size());
  JitInstruction instruction{};
  instruction.op = op;
  instruction.type = type;
  // An instruction of type None keeps this marker as its result, which is how a store, a jump or a
  // call without a result reports that there is no value.
  instruction.result = kJitNoValue;
  instruction.signature = kJitNoValue;
  builder->instructions.push_back(instruction);
  // The block stores only the index. Blocks may be filled in turns, so a block's instructions need
  // not be adjacent in the global list, but their order within the block is kept here.
  block.instructions.push_back(index);
  JitInstruction& added = builder->instructions.back();
  if (type != JitType::None) {
    added.result =
        NewValue(builder, type, JitValueKind::Instruction, builder->current_block, index);
  }
  return added;
}

// Serves both as a type query and as a check; some callers ignore the result and call it only to
// reject an operand that is not I32 or I64.
JitType IntegerType(const JitBuilder* builder, JitValue value) {
  const JitType type = ValueAt(builder, value).type;
  if (type != JitType::I32 && type != JitType::I64) dsp_JitFatal("operand is not an integer");
  return type;
}

bool IsConstant(const JitBuilder* builder, JitValue value, uint64_t bits) {
  const JitValueInfo& info = ValueAt(builder, value);
  return info.is_const && info.const_bits == bits;
}

// May return one of its operands without recording an instruction, so a caller can't assume that
// the result is new or that the last instruction is this operation. The type check comes first and
// so also covers the folded cases.
JitValue Binary(JitBuilder* builder, JitOp op, JitValue a, JitValue b) {
  const JitType type = IntegerType(builder, a);
  if (IntegerType(builder, b) != type) dsp_JitFatal("operands of different types");
  // Identities give the other operand itself: x | 0, x ^ 0, x + 0, x - 0, x & all ones.
  const uint64_t ones = type == JitType::I32 ? 0xFFFFFFFFu : ~uint64_t(0);
  switch (op) {
    case JitOp::Or:
    case JitOp::Xor:
    case JitOp::Add:
      if (IsConstant(builder, b, 0)) return a;
      if (IsConstant(builder, a, 0)) return b;
      break;
    case JitOp::Sub:
      // Only the right operand is tested because subtraction does not commute: 0 - x is not x and
      // is recorded as an instruction.
      if (IsConstant(builder, b, 0)) return a;
      break;
    case JitOp::And:
      if (IsConstant(builder, b, ones)) return a;
      if (IsConstant(builder, a, ones)) return b;
      break;
    default:
      break;
  }
  JitInstruction& instruction = Append(builder, op, type);
  instruction.operands[0] = a;
  instruction.operands[1] = b;
  return instruction.result;
}

// Unlike Binary, the two operands may differ in width: the result takes the type of the shifted
// value, and the count only has to be an integer. An I64 shifted by an I32 count gives an I64.
JitValue Shift(JitBuilder* builder, JitOp op, JitValue a, JitValue b) {
  const JitType type = IntegerType(builder, a);
  IntegerType(builder, b);
  JitInstruction& instruction = Append(builder, op, type);
  instruction.operands[0] = a;
  instruction.operands[1] = b;
  return instruction.result;
}

// The result type is passed separately from the operand because the conversions change it; the
// operand's type has to be checked by the caller.
JitValue Unary(JitBuilder* builder, JitOp op, JitType type, JitValue a) {
  JitInstruction& instruction = Append(builder, op, type);
  instruction.operands[0] = a;
  return instruction.result;
}

// Copies a list of arguments into the pool and checks them against the target's parameters.
JitEdge MakeEdge(JitBuilder* builder, JitBlock target, const JitValue* args, uint32_t count) {
  JitBlockInfo& block = BlockAt(builder, target);
  if (target == builder->entry_block) dsp_JitFatal("the entry block cannot be a branch target");
  if (block.sealed) dsp_JitFatal("branch to a sealed block");
  if (count != block.explicit_params) dsp_JitFatal("argument count differs from block parameters");
  JitEdge edge{target, static_cast<uint32_t>(builder->arg_pool.size()), count};
  for (uint32_t i = 0; i < count; ++i) {
    if (ValueAt(builder, args[i]).type != builder->values[block.params[i]].type) {
      dsp_JitFatal("argument type differs from block parameter");
    }
    builder->arg_pool.push_back(args[i]);
  }
  return edge;
}

// Has to follow an Append, which has already verified that a current block exists. The block stays
// current, so the next Append fails until the caller switches to another one.
void Terminate(JitBuilder* builder) {
  builder->blocks[builder->current_block].terminated = true;
}

}  // namespace

JitBuilder* dsp_JitBuilderCreate() {
  JitBuilder* builder = new (std::nothrow) JitBuilder();
  if (!builder) dsp_JitFatal("out of memory creating the function builder");
  return builder;
}

void dsp_JitBuilderDestroy(JitBuilder* builder) {
  delete builder;
}

// Resets the builder for a new function; every block, value and variable number handed out before
// becomes meaningless. The signature is kept for the entry parameters and for checking returns.
void dsp_JitBegin(JitBuilder* builder, const JitSignature& signature) {
  if (signature.param_count > kJitMaxFunctionParams) dsp_JitFatal("too many function parameters");
  builder->signature = signature;
  builder->instructions.clear();
  builder->values.clear();
  // Clears the lists inside each used block but keeps the block records, so their storage can be
  // reused by the next function. The plain fields are reset later, in dsp_JitCreateBlock.
  for (uint32_t i = 0; i < builder->block_count; ++i) {
    JitBlockInfo& block = builder->blocks[i];
    block.instructions.clear();
    block.params.clear();
    block.phis.clear();
    block.preds.clear();
  }
  builder->block_count = 0;
  builder->variables.clear();
  builder->arg_pool.clear();
  builder->call_signatures.clear();
  builder->entry_block = kJitNoValue;
  builder->current_block = kJitNoValue;
}

size_t dsp_JitInstructionCount(const JitBuilder* builder) {
  return builder->instructions.size();
}

// Leaves out the variable bookkeeping and Nop entries. A define, a use, an add and a return are
// four instructions but two operations. Constants appear in neither count, as they are values
// without an instruction.
size_t dsp_JitOperationCount(const JitBuilder* builder) {
  size_t count = 0;
  for (const JitInstruction& instruction : builder->instructions) {
    count += instruction.op != JitOp::UseVariable && instruction.op != JitOp::DefineVariable &&
             instruction.op != JitOp::Nop;
  }
  return count;
}

JitBlock dsp_JitCreateBlock(JitBuilder* builder) {
  // Grows the array only when no record from an earlier function is free. A reused record already
  // has empty lists from dsp_JitBegin, so just the plain fields need resetting below.
  if (builder->block_count == builder->blocks.size()) builder->blocks.emplace_back();
  JitBlockInfo& block = builder->blocks[builder->block_count];
  block.explicit_params = 0;
  block.terminated = false;
  block.sealed = false;
  block.reachable = false;
  return builder->block_count++;
}

// Makes the block the function's entry, which can happen once per function. Since the block must
// have no parameters yet, block parameter i is function parameter i. From here on MakeEdge refuses
// branches to it.
void dsp_JitAppendFunctionParams(JitBuilder* builder, JitBlock block) {
  JitBlockInfo& info = BlockAt(builder, block);
  if (builder->entry_block != kJitNoValue) dsp_JitFatal("the function already has an entry block");
  if (info.explicit_params != 0) dsp_JitFatal("the entry block already has parameters");
  builder->entry_block = block;
  for (uint32_t i = 0; i < builder->signature.param_count; ++i) {
    dsp_JitAppendBlockParam(builder, block, builder->signature.params[i]);
  }
}

JitValue dsp_JitAppendBlockParam(JitBuilder* builder, JitBlock block, JitType type) {
  JitBlockInfo& info = BlockAt(builder, block);
  if (type != JitType::I32 && type != JitType::I64) dsp_JitFatal("block parameter type");
  // A parameter belongs to a block but has no defining instruction, hence the marker in the
  // instruction field.
  const JitValue value = NewValue(builder, type, JitValueKind::Param, block, kJitNoValue);
  info.params.push_back(value);
  info.explicit_params++;
  return value;
}

JitValue dsp_JitBlockParam(const JitBuilder* builder, JitBlock block, uint32_t index) {
  if (block >= builder->block_count) dsp_JitFatal("unknown block");
  const JitBlockInfo& info = builder->blocks[block];
  if (index >= info.explicit_params) dsp_JitFatal("unknown block parameter");
  return info.params[index];
}

// The previous block may be left unfinished and resumed later; only a block that already has its
// terminator is refused.
void dsp_JitSwitchToBlock(JitBuilder* builder, JitBlock block) {
  if (BlockAt(builder, block).terminated) dsp_JitFatal("switch to a block that is already filled");
  builder->current_block = block;
}

JitBlock dsp_JitCurrentBlock(const JitBuilder* builder) {
  return builder->current_block;
}

// Sealing limits incoming edges only: a sealed block can still be filled and can branch elsewhere.
// A loop header must stay unsealed until the jump back to it has been recorded.
void dsp_JitSealBlock(JitBuilder* builder, JitBlock block) {
  BlockAt(builder, block).sealed = true;
}

// Covers the blocks created so far; one created afterwards starts unsealed.
void dsp_JitSealAllBlocks(JitBuilder* builder) {
  for (uint32_t i = 0; i < builder->block_count; ++i) builder->blocks[i].sealed = true;
}

JitVariable dsp_JitDeclareVariable(JitBuilder* builder, JitType type) {
  if (type != JitType::I32 && type != JitType::I64) dsp_JitFatal("variable type");
  builder->variables.push_back(type);
  return static_cast<JitVariable>(builder->variables.size() - 1);
}

// Records the assignment as an instruction in the current block, so its position relative to the
// uses in that block is preserved.
void dsp_JitDefineVariable(JitBuilder* builder, JitVariable variable, JitValue value) {
  if (variable >= builder->variables.size()) dsp_JitFatal("unknown variable");
  if (ValueAt(builder, value).type != builder->variables[variable]) {
    dsp_JitFatal("value type differs from variable type");
  }
  JitInstruction& instruction = Append(builder, JitOp::DefineVariable, JitType::None);
  // This operand is a variable number, not a value number, so code that walks operands has to look
  // at the op first. The same holds for UseVariable.
  instruction.operands[0] = variable;
  instruction.operands[1] = value;
}

// Each use yields a fresh value number, even for the same variable twice in a row. Whether the
// variable has been defined is not checked here.
JitValue dsp_JitUseVariable(JitBuilder* builder, JitVariable variable) {
  if (variable >= builder->variables.size()) dsp_JitFatal("unknown variable");
  JitInstruction& instruction = Append(builder, JitOp::UseVariable, builder->variables[variable]);
  instruction.operands[0] = variable;
  return instruction.result;
}

JitType dsp_JitValueType(const JitBuilder* builder, JitValue value) {
  return ValueAt(builder, value).type;
}

JitValue dsp_JitConst(JitBuilder* builder, JitType type, uint64_t bits) {
  if (type != JitType::I32 && type != JitType::I64) dsp_JitFatal("constant type");
  // A constant has neither block nor instruction, so it can be created before any block is current
  // and is not tied to the block being filled.
  const JitValue value =
      NewValue(builder, type, JitValueKind::Instruction, kJitNoValue, kJitNoValue);
  builder->values[value].is_const = true;
  // Clearing the upper half gives each I32 constant a single representation, which IsConstant
  // depends on: -1 widened to 64 bits is stored as 0xFFFFFFFF.
  builder->values[value].const_bits = type == JitType::I32 ? (bits & 0xFFFFFFFFu) : bits;
  return value;
}

JitValue dsp_JitAdd(JitBuilder* b, JitValue x, JitValue y) {
  return Binary(b, JitOp::Add, x, y);
}
JitValue dsp_JitSub(JitBuilder* b, JitValue x, JitValue y) {
  return Binary(b, JitOp::Sub, x, y);
}
JitValue dsp_JitMul(JitBuilder* b, JitValue x, JitValue y) {
  return Binary(b, JitOp::Mul, x, y);
}
JitValue dsp_JitAnd(JitBuilder* b, JitValue x, JitValue y) {
  return Binary(b, JitOp::And, x, y);
}
JitValue dsp_JitOr(JitBuilder* b, JitValue x, JitValue y) {
  return Binary(b, JitOp::Or, x, y);
}
JitValue dsp_JitXor(JitBuilder* b, JitValue x, JitValue y) {
  return Binary(b, JitOp::Xor, x, y);
}

JitValue dsp_JitShiftLeft(JitBuilder* b, JitValue x, JitValue y) {
  return Shift(b, JitOp::ShiftLeft, x, y);
}
JitValue dsp_JitShiftRightLogical(JitBuilder* b, JitValue x, JitValue y) {
  return Shift(b, JitOp::ShiftRightLogical, x, y);
}
JitValue dsp_JitShiftRightArithmetic(JitBuilder* b, JitValue x, JitValue y) {
  return Shift(b, JitOp::ShiftRightArithmetic, x, y);
}

JitValue dsp_JitNot(JitBuilder* b, JitValue x) {
  return Unary(b, JitOp::Not, IntegerType(b, x), x);
}
JitValue dsp_JitNeg(JitBuilder* b, JitValue x) {
  return Unary(b, JitOp::Neg, IntegerType(b, x), x);
}
JitValue dsp_JitCountLeadingZeros(JitBuilder* b, JitValue x) {
  return Unary(b, JitOp::CountLeadingZeros, IntegerType(b, x), x);
}

// The result is I32 whatever the operand width, so comparing two I64 values still gives an I32.
// The condition travels in aux.
JitValue dsp_JitCompare(JitBuilder* b, JitCondition condition, JitValue x, JitValue y) {
  const JitType type = IntegerType(b, x);
  if (IntegerType(b, y) != type) dsp_JitFatal("operands of different types");
  if (static_cast<uint8_t>(condition) > static_cast<uint8_t>(JitCondition::UnsignedGreaterEqual)) {
    dsp_JitFatal("unknown condition");
  }
  JitInstruction& instruction = Append(b, JitOp::Compare, JitType::I32);
  instruction.aux = static_cast<uint8_t>(condition);
  instruction.operands[0] = x;
  instruction.operands[1] = y;
  return instruction.result;
}

JitValue dsp_JitSelect(JitBuilder* b, JitValue condition, JitValue x, JitValue y) {
  // The condition may be I32 or I64, independent of the type of the two choices, which must agree
  // with each other.
  IntegerType(b, condition);
  const JitType type = IntegerType(b, x);
  if (IntegerType(b, y) != type) dsp_JitFatal("operands of different types");
  JitInstruction& instruction = Append(b, JitOp::Select, type);
  instruction.operands[0] = condition;
  instruction.operands[1] = x;
  instruction.operands[2] = y;
  return instruction.result;
}

JitValue dsp_JitZeroExtend(JitBuilder* b, JitValue x) {
  if (IntegerType(b, x) != JitType::I32) dsp_JitFatal("zero extension of a value that is not i32");
  return Unary(b, JitOp::ZeroExtend, JitType::I64, x);
}
JitValue dsp_JitSignExtend(JitBuilder* b, JitValue x) {
  if (IntegerType(b, x) != JitType::I32) dsp_JitFatal("sign extension of a value that is not i32");
  return Unary(b, JitOp::SignExtend, JitType::I64, x);
}
JitValue dsp_JitTruncate(JitBuilder* b, JitValue x) {
  if (IntegerType(b, x) != JitType::I64) dsp_JitFatal("truncation of a value that is not i64");
  return Unary(b, JitOp::Truncate, JitType::I32, x);
}

// The 8-bit and 32-bit widths both produce an I32 and only the 64-bit width an I64; aux keeps the
// exact width, since the result type alone can't tell 8 from 32.
JitValue dsp_JitLoad(JitBuilder* b, JitWidth width, JitValue base, int32_t offset) {
  if (IntegerType(b, base) != JitType::I64) dsp_JitFatal("address is not i64");
  if (width != JitWidth::Bits8 && width != JitWidth::Bits32 && width != JitWidth::Bits64) {
    dsp_JitFatal("unknown memory width");
  }
  JitInstruction& instruction =
      Append(b, JitOp::Load, width == JitWidth::Bits64 ? JitType::I64 : JitType::I32);
  instruction.aux = static_cast<uint8_t>(width);
  instruction.operands[0] = base;
  instruction.immediate = offset;
  return instruction.result;
}

void dsp_JitStore(JitBuilder* b, JitWidth width, JitValue value, JitValue base, int32_t offset) {
  if (IntegerType(b, base) != JitType::I64) dsp_JitFatal("address is not i64");
  const JitType type = IntegerType(b, value);
  // A 64-bit store needs an I64 value, while the 8-bit and 32-bit stores accept either integer
  // type, so an I64 can be stored narrow without a truncation first.
  if (width == JitWidth::Bits64 ? type != JitType::I64
                                : (width != JitWidth::Bits8 && width != JitWidth::Bits32)) {
    dsp_JitFatal("store width does not fit the value");
  }
  JitInstruction& instruction = Append(b, JitOp::Store, JitType::None);
  instruction.aux = static_cast<uint8_t>(width);
  // The value comes first and the address second, whereas a load has its address in operand 0.
  instruction.operands[0] = value;
  instruction.operands[1] = base;
  instruction.immediate = offset;
}

// The arguments must match the signature in number and type, and all checks run before the pool or
// the signature list is changed. When the signature's result is None, the returned value is
// kJitNoValue.
JitValue dsp_JitCall(JitBuilder* b, const JitSignature& signature, uint64_t address,
                     const JitValue* args, uint32_t arg_count) {
  if (signature.param_count > kJitMaxCallArgs || arg_count != signature.param_count) {
    dsp_JitFatal("call arguments do not match the signature");
  }
  for (uint32_t i = 0; i < arg_count; ++i) {
    if (ValueAt(b, args[i]).type != signature.params[i]) {
      dsp_JitFatal("call argument type differs from the signature");
    }
  }
  if (signature.result != JitType::None && signature.result != JitType::I32 &&
      signature.result != JitType::I64) {
    dsp_JitFatal("call result type");
  }
  // The start index is taken before the insertion, so the instruction refers to its arguments as a
  // slice of the pool that branch edges also use.
  const uint32_t args_begin = static_cast<uint32_t>(b->arg_pool.size());
  b->arg_pool.insert(b->arg_pool.end(), args, args + arg_count);
  b->call_signatures.push_back(signature);
  JitInstruction& instruction = Append(b, JitOp::Call, signature.result);
  instruction.immediate = static_cast<int64_t>(address);
  instruction.args_begin = args_begin;
  instruction.args_count = arg_count;
  // The instruction refers to the stored copy by index, so the caller's signature object need not
  // outlive this call.
  instruction.signature = static_cast<uint32_t>(b->call_signatures.size() - 1);
  return instruction.result;
}

JitValue dsp_JitCallKeepingRegisters(JitBuilder* b, const JitSignature& signature, uint64_t address,
                                     const JitValue* args, uint32_t arg_count) {
  const JitValue result = dsp_JitCall(b, signature, address, args, arg_count);
  // Marks the call just recorded. This works because dsp_JitCall always appends the call as its
  // last instruction; anything appended after it there would receive the mark instead.
  b->instructions.back().aux = 1;
  return result;
}

void dsp_JitJump(JitBuilder* b, JitBlock target, const JitValue* args, uint32_t arg_count) {
  // The edge is built before the jump is appended, so a wrong target or argument list is reported
  // before the instruction exists.
  const JitEdge edge = MakeEdge(b, target, args, arg_count);
  JitInstruction& instruction = Append(b, JitOp::Jump, JitType::None);
  instruction.edges[0] = edge;
  Terminate(b);
}

// The condition may be of either integer width. Both targets may be the same block, because each
// edge has its own slice of arguments.
void dsp_JitBranch(JitBuilder* b, JitValue condition, JitBlock then_block,
                   const JitValue* then_args, uint32_t then_count, JitBlock else_block,
                   const JitValue* else_args, uint32_t else_count) {
  IntegerType(b, condition);
  const JitEdge then_edge = MakeEdge(b, then_block, then_args, then_count);
  const JitEdge else_edge = MakeEdge(b, else_block, else_args, else_count);
  JitInstruction& instruction = Append(b, JitOp::Branch, JitType::None);
  instruction.operands[0] = condition;
  instruction.edges[0] = then_edge;
  instruction.edges[1] = else_edge;
  Terminate(b);
}

void dsp_JitReturn(JitBuilder* b, JitValue value) {
  const JitType expected = b->signature.result;
  // kJitNoValue stands for a return without a value and is accepted only when the signature's
  // result is None. A real value always has an integer type, so passing one to such a function
  // fails the comparison as well.
  if (value == kJitNoValue ? expected != JitType::None : ValueAt(b, value).type != expected) {
    dsp_JitFatal("return value does not match the signature");
  }
  JitInstruction& instruction = Append(b, JitOp::Return, JitType::None);
  instruction.operands[0] = value;
  Terminate(b);
}
