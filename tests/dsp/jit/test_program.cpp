// Recorded test programs: writing helpers, compilation through the builder, the reference
// interpreter, the host routines they call and the random program generator.
#include "dsp/jit/test_program.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace jittest {
namespace {

// A test program is recorded once as blocks of plain instructions and then given two meanings:
// Compile replays it into the JIT builder, and Interpret executes it step by step as the
// reference. ExpectMatchesInterpreter runs both on equal copies of scratch memory and compares
// results and bytes. Values are numbers that index value_types, and the interpreter keeps each
// result cut to its type, so an i32 is held with a zero upper half. Calls go through the Routines
// table, whose rows serve the compiled code by address and the interpreter by lambda. Generator
// writes random programs with the same recording helpers.
uint64_t Mask(JitType type, uint64_t bits) {
  return type == JitType::I32 ? (bits & 0xFFFFFFFFu) : bits;
}

// Anything that is not I32 counts as 64, None included, so Width(type) - 1 can be used as a shift
// mask whatever the instruction.
int Width(JitType type) {
  return type == JitType::I32 ? 32 : 64;
}

// Sign-extends from the type's own top bit: 0xFFFFFFFF is -1 as i32 and 4294967295 as i64.
int64_t Signed(JitType type, uint64_t bits) {
  return type == JitType::I32
             ? static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(bits)))
             : static_cast<int64_t>(bits);
}

// ---- Host routines ---------------------------------------------------------------------------

uint64_t NoArguments() {
  return 0x1234567890ABCDEFull;
}
uint32_t OneWord(uint32_t x) {
  return x * 3u + 1u;
}
uint64_t TwoLongs(uint64_t a, uint64_t b) {
  // Multiplication binds first, so this is (a * 31) ^ b and the arguments are not interchangeable:
  // (1, 2) gives 29 and (2, 1) gives 63.
  return a * 31u ^ b;
}
uint32_t SixWords(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f) {
  // A different weight for each argument makes a swapped or lost one visible. Six integers fill
  // the argument registers of the System V x86-64 convention; under the Windows x64 convention the
  // last two travel on the stack.
  return a + 2u * b + 3u * c + 5u * d + 7u * e + 11u * f;
}
uint64_t EightLongs(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f,
                    uint64_t g, uint64_t h) {
  uint64_t hash = 1469598103934665603ull;
  // The result depends on the order of the arguments as well as their values, because each step
  // multiplies what came before. With eight arguments some are passed on the stack in either
  // x86-64 convention.
  for (const uint64_t v : {a, b, c, d, e, f, g, h}) hash = (hash ^ v) * 1099511628211ull;
  return hash;
}
uint64_t TenMixed(uint32_t a, uint64_t b, uint32_t c, uint64_t d, uint32_t e, uint64_t f,
                  uint32_t g, uint64_t h, uint32_t i, uint64_t j) {
  uint64_t hash = 7;
  // The 32-bit parameters are zero-extended as they enter the array, so their upper halves
  // contribute nothing, while 64-bit ones count in full. Alternating the two widths checks that
  // each argument is passed at its own size.
  const uint64_t values[] = {a, b, c, d, e, f, g, h, i, j};
  for (const uint64_t v : values) hash = hash * 1000003u + v;
  return hash;
}
uint64_t SixteenMixed(uint64_t a0, uint32_t a1, uint64_t a2, uint32_t a3, uint64_t a4, uint32_t a5,
                      uint64_t a6, uint32_t a7, uint64_t a8, uint32_t a9, uint64_t a10,
                      uint32_t a11, uint64_t a12, uint32_t a13, uint64_t a14, uint32_t a15) {
  const uint64_t values[] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15};
  uint64_t hash = 0;
  // The weights are the odd numbers 1 to 31, so exchanging two unequal arguments generally changes
  // the sum.
  for (int k = 0; k < 16; ++k) hash += values[k] * static_cast<uint64_t>(2 * k + 1);
  return hash;
}
void StoreWord(uint64_t memory, uint32_t index, uint32_t value) {
  const uint32_t word = value ^ 0x5A5A5A5Au;
  // The modulo keeps an arbitrary index inside the first 256 bytes: index 65 writes at byte 4.
  // memcpy avoids assuming anything about the alignment of the address.
  std::memcpy(reinterpret_cast<uint8_t*>(memory) + (index % 64u) * 4u, &word, 4);
}
uint32_t ReadWords(uint64_t memory) {
  uint32_t a = 0, b = 0;
  std::memcpy(&a, reinterpret_cast<uint8_t*>(memory) + 16, 4);
  std::memcpy(&b, reinterpret_cast<uint8_t*>(memory) + 20, 4);
  // Reads bytes 16 to 23 as two words. Shifting the second one makes the two words play different
  // parts in the result.
  return a ^ (b << 1);
}
int32_t NegativeWord(uint64_t a) {
  // The result lies between -65536 and -1, so its sign bit is set for any input. That makes a
  // difference visible if the caller treats the upper half of the return register as part of the
  // i32.
  return -static_cast<int32_t>(a & 0xFFFF) - 1;
}

uint64_t A(const uint64_t* v, int i) {
  return v[i];
}
// The interpreter keeps arguments in 64-bit slots; this narrows one to the 32-bit parameter the
// routine declares.
uint32_t W(const uint64_t* v, int i) {
  return static_cast<uint32_t>(v[i]);
}

}  // namespace

JitSignature Signature(std::initializer_list<JitType> params, JitType result) {
  // The zeroed struct matters because param_count is the write position in the loop below.
  JitSignature signature{};
  for (const JitType type : params) signature.params[signature.param_count++] = type;
  signature.result = result;
  return signature;
}

// A routine's position here is the number recorded in a Call. The generator relies on 7 and 8
// being StoreWord and ReadWords, the two that take a memory pointer, so a new row must not shift
// them. In each row the address, the signature and the lambda have to describe the same function.
const std::vector<Routine>& Routines() {
  constexpr JitType I = JitType::I32, L = JitType::I64, N = JitType::None;
  static const std::vector<Routine> routines = {
      {"NoArguments", reinterpret_cast<uint64_t>(&NoArguments), Signature({}, L),
       [](const uint64_t*) -> uint64_t { return NoArguments(); }},
      {"OneWord", reinterpret_cast<uint64_t>(&OneWord), Signature({I}, I),
       [](const uint64_t* v) -> uint64_t { return OneWord(W(v, 0)); }},
      {"TwoLongs", reinterpret_cast<uint64_t>(&TwoLongs), Signature({L, L}, L),
       [](const uint64_t* v) -> uint64_t { return TwoLongs(A(v, 0), A(v, 1)); }},
      {"SixWords", reinterpret_cast<uint64_t>(&SixWords), Signature({I, I, I, I, I, I}, I),
       [](const uint64_t* v) -> uint64_t {
         return SixWords(W(v, 0), W(v, 1), W(v, 2), W(v, 3), W(v, 4), W(v, 5));
       }},
      {"EightLongs", reinterpret_cast<uint64_t>(&EightLongs),
       Signature({L, L, L, L, L, L, L, L}, L),
       [](const uint64_t* v) -> uint64_t {
         return EightLongs(A(v, 0), A(v, 1), A(v, 2), A(v, 3), A(v, 4), A(v, 5), A(v, 6), A(v, 7));
       }},
      {"TenMixed", reinterpret_cast<uint64_t>(&TenMixed),
       Signature({I, L, I, L, I, L, I, L, I, L}, L),
       [](const uint64_t* v) -> uint64_t {
         return TenMixed(W(v, 0), A(v, 1), W(v, 2), A(v, 3), W(v, 4), A(v, 5), W(v, 6), A(v, 7),
                         W(v, 8), A(v, 9));
       }},
      {"SixteenMixed", reinterpret_cast<uint64_t>(&SixteenMixed),
       Signature({L, I, L, I, L, I, L, I, L, I, L, I, L, I, L, I}, L),
       [](const uint64_t* v) -> uint64_t {
         return SixteenMixed(A(v, 0), W(v, 1), A(v, 2), W(v, 3), A(v, 4), W(v, 5), A(v, 6), W(v, 7),
                             A(v, 8), W(v, 9), A(v, 10), W(v, 11), A(v, 12), W(v, 13), A(v, 14),
                             W(v, 15));
       }},
      {"StoreWord", reinterpret_cast<uint64_t>(&StoreWord), Signature({L, I, I}, N),
       [](const uint64_t* v) -> uint64_t {
         StoreWord(A(v, 0), W(v, 1), W(v, 2));
         return 0;
       }},
      {"ReadWords", reinterpret_cast<uint64_t>(&ReadWords), Signature({L}, I),
       [](const uint64_t* v) -> uint64_t { return ReadWords(A(v, 0)); }},
      {"NegativeWord", reinterpret_cast<uint64_t>(&NegativeWord), Signature({L}, I),
       [](const uint64_t* v) -> uint64_t { return static_cast<uint32_t>(NegativeWord(A(v, 0))); }},
  };
  return routines;
}

// ---- Writing ---------------------------------------------------------------------------------

Program NewProgram(const JitSignature& signature) {
  Program program;
  program.signature = signature;
  program.NewBlock();
  // The parameters are the first values created, so in a new program they get the numbers 0, 1, 2
  // and so on in signature order.
  for (uint32_t i = 0; i < signature.param_count; ++i) program.Param(0, signature.params[i]);
  return program;
}

// Parameters and instruction results share one numbering, and a number is not reused, so its type
// stays fixed for the whole program.
int Program::NewValue(JitType type) {
  value_types.push_back(type);
  return static_cast<int>(value_types.size() - 1);
}

Instruction& Program::Add(Op op, JitType type) {
  Instruction instruction;
  instruction.op = op;
  instruction.type = type;
  // Instructions of type None, such as stores and jumps, take no value number and keep the default
  // result.
  if (type != JitType::None) instruction.result = NewValue(type);
  blocks[current].instructions.push_back(instruction);
  // The reference points into the block's instruction list, so the caller must fill in the fields
  // before recording another instruction, which could move the list.
  return blocks[current].instructions.back();
}

// Only adds the block. Recording continues where it was until SetBlock is called, so forward
// targets can be created before the branch that needs them.
int Program::NewBlock() {
  blocks.emplace_back();
  return static_cast<int>(blocks.size() - 1);
}

// The order of these calls is the order in which jumps to the block must pass their arguments.
int Program::Param(int block, JitType type) {
  const int value = NewValue(type);
  blocks[block].params.push_back(value);
  return value;
}

int Program::Const(JitType type, uint64_t bits) {
  Instruction& instruction = Add(Op::Const, type);
  // Constants are stored cut to their type, so 0x100000000 recorded as I32 becomes 0 for both the
  // compiler and the interpreter.
  instruction.bits = Mask(type, bits);
  return instruction.result;
}

int Program::Binary(Op op, int a, int b) {
  // The left operand sets the result type. The right one is not consulted, which lets a shift take
  // a count of the other type.
  Instruction& instruction = Add(op, value_types[a]);
  instruction.a = a;
  instruction.b = b;
  return instruction.result;
}

int Program::Unary(Op op, int a) {
  JitType type = value_types[a];
  // The extensions and Truncate have a fixed result type; the other unary operations,
  // CountLeadingZeros among them, keep the type of their operand.
  if (op == Op::ZeroExtend || op == Op::SignExtend) type = JitType::I64;
  if (op == Op::Truncate) type = JitType::I32;
  Instruction& instruction = Add(op, type);
  instruction.a = a;
  return instruction.result;
}

int Program::Compare(JitCondition condition, int a, int b) {
  // The result is an i32 holding 0 or 1 even when the operands are i64, so code that needs the
  // operand type must look it up from the operand.
  Instruction& instruction = Add(Op::Compare, JitType::I32);
  instruction.condition = condition;
  instruction.a = a;
  instruction.b = b;
  return instruction.result;
}

int Program::Select(int condition, int a, int b) {
  Instruction& instruction = Add(Op::Select, value_types[a]);
  // The fields move by one here: field a holds the condition and b and c the two arms, which is
  // how Compile and Interpret read them back.
  instruction.a = condition;
  instruction.b = a;
  instruction.c = b;
  return instruction.result;
}

int Program::Load(JitWidth width, int base, int32_t offset) {
  // A byte or 32-bit load yields an i32; a byte fills the low 8 bits and the rest is zero.
  Instruction& instruction = Add(Op::Load, width == JitWidth::Bits64 ? JitType::I64 : JitType::I32);
  instruction.width = width;
  instruction.a = base;
  // Sign extension lets a negative offset work as a plain 64-bit addition: -8 becomes
  // 0xFFFFFFFFFFFFFFF8, and adding it wraps to base - 8.
  instruction.bits = static_cast<uint64_t>(static_cast<int64_t>(offset));
  return instruction.result;
}

void Program::Store(JitWidth width, int value, int base, int32_t offset) {
  Instruction& instruction = Add(Op::Store, JitType::None);
  instruction.width = width;
  instruction.a = value;
  // Unlike Load, where field a is the base, a store has its value in a and its base in b.
  instruction.b = base;
  instruction.bits = static_cast<uint64_t>(static_cast<int64_t>(offset));
}

int Program::Call(int routine, const std::vector<int>& args, bool keeping) {
  // For a routine that returns nothing the type is None, so the returned number is the default one
  // and must not be used as a value.
  Instruction& instruction = Add(Op::Call, Routines()[routine].signature.result);
  instruction.routine = routine;
  instruction.args = args;
  instruction.keeping = keeping;
  return instruction.result;
}

int Program::Variable(JitType type) {
  variables.push_back(type);
  return static_cast<int>(variables.size() - 1);
}

int Program::Use(int variable) {
  Instruction& instruction = Add(Op::Use, variables[variable]);
  // Field a holds a variable number here, not a value number. Compile and Interpret both exclude
  // Use and Define before they look a up among the values.
  instruction.a = variable;
  return instruction.result;
}

void Program::Define(int variable, int value) {
  Instruction& instruction = Add(Op::Define, JitType::None);
  instruction.a = variable;
  instruction.b = value;
}

void Program::Jump(int target, const std::vector<int>& args) {
  Instruction& instruction = Add(Op::Jump, JitType::None);
  // The arguments are matched by position with the target block's parameters.
  instruction.target = target;
  instruction.args = args;
}

void Program::Branch(int condition, int then_block, const std::vector<int>& then_args,
                     int else_block, const std::vector<int>& else_args) {
  Instruction& instruction = Add(Op::Branch, JitType::None);
  instruction.a = condition;
  instruction.target = then_block;
  instruction.args = then_args;
  instruction.target2 = else_block;
  instruction.args2 = else_args;
}

void Program::Return(int value) {
  Instruction& instruction = Add(Op::Return, JitType::None);
  instruction.a = value;
}

// ---- Compilation -----------------------------------------------------------------------------

uint32_t Compile(const Program& program, JitModule* module, JitBuilder* builder) {
  dsp_JitBegin(builder, program.signature);
  // Maps this program's value numbers to the builder's handles. An entry is filled when its
  // parameter is declared or its instruction is emitted.
  std::vector<JitValue> values(program.value_types.size(), kJitNoValue);
  std::vector<JitBlock> blocks;
  // All blocks exist before any is filled, so a jump can name a block that comes later.
  for (size_t b = 0; b < program.blocks.size(); ++b) blocks.push_back(dsp_JitCreateBlock(builder));
  // The entry block takes its parameters from the signature; the other blocks get theirs one by
  // one below, before any instruction refers to them.
  dsp_JitAppendFunctionParams(builder, blocks[0]);
  for (size_t i = 0; i < program.blocks[0].params.size(); ++i) {
    values[program.blocks[0].params[i]] =
        dsp_JitBlockParam(builder, blocks[0], static_cast<uint32_t>(i));
  }
  for (size_t b = 1; b < program.blocks.size(); ++b) {
    for (const int param : program.blocks[b].params) {
      values[param] = dsp_JitAppendBlockParam(builder, blocks[b], program.value_types[param]);
    }
  }
  std::vector<JitVariable> variables;
  for (const JitType type : program.variables)
    variables.push_back(dsp_JitDeclareVariable(builder, type));
  // A program may ask for its blocks to be filled in another order. Operands are looked up as they
  // are emitted, so a block that uses a value directly has to come after the one that computes it.
  std::vector<int> order = program.fill_order;
  if (order.empty()) {
    for (size_t b = 0; b < program.blocks.size(); ++b) order.push_back(static_cast<int>(b));
  }
  auto list = [&values](const std::vector<int>& ids) {
    std::vector<JitValue> out;
    for (const int id : ids) out.push_back(values[id]);
    return out;
  };
  for (const int b : order) {
    dsp_JitSwitchToBlock(builder, blocks[b]);
    for (const Instruction& in : program.blocks[b].instructions) {
      JitValue r = kJitNoValue;
      // Use and Define keep a variable number in field a; reading it as a value would fetch an
      // unrelated handle or run past the table.
      const JitValue a =
          in.a >= 0 && in.op != Op::Use && in.op != Op::Define ? values[in.a] : kJitNoValue;
      const JitValue bv = in.b >= 0 ? values[in.b] : kJitNoValue;
      const JitValue cv = in.c >= 0 ? values[in.c] : kJitNoValue;
      switch (in.op) {
        case Op::Add:
          r = dsp_JitAdd(builder, a, bv);
          break;
        case Op::Sub:
          r = dsp_JitSub(builder, a, bv);
          break;
        case Op::Mul:
          r = dsp_JitMul(builder, a, bv);
          break;
        case Op::And:
          r = dsp_JitAnd(builder, a, bv);
          break;
        case Op::Or:
          r = dsp_JitOr(builder, a, bv);
          break;
        case Op::Xor:
          r = dsp_JitXor(builder, a, bv);
          break;
        case Op::ShiftLeft:
          r = dsp_JitShiftLeft(builder, a, bv);
          break;
        case Op::ShiftRightLogical:
          r = dsp_JitShiftRightLogical(builder, a, bv);
          break;
        case Op::ShiftRightArithmetic:
          r = dsp_JitShiftRightArithmetic(builder, a, bv);
          break;
        case Op::Not:
          r = dsp_JitNot(builder, a);
          break;
        case Op::Neg:
          r = dsp_JitNeg(builder, a);
          break;
        case Op::CountLeadingZeros:
          r = dsp_JitCountLeadingZeros(builder, a);
          break;
        case Op::Compare:
          r = dsp_JitCompare(builder, in.condition, a, bv);
          break;
        case Op::Select:
          r = dsp_JitSelect(builder, a, bv, cv);
          break;
        case Op::ZeroExtend:
          r = dsp_JitZeroExtend(builder, a);
          break;
        case Op::SignExtend:
          r = dsp_JitSignExtend(builder, a);
          break;
        case Op::Truncate:
          r = dsp_JitTruncate(builder, a);
          break;
        case Op::Const:
          r = dsp_JitConst(builder, in.type, in.bits);
          break;
        case Op::Load:
          r = dsp_JitLoad(builder, in.width, a,
                          static_cast<int32_t>(static_cast<int64_t>(in.bits)));
          break;
        case Op::Store:
          dsp_JitStore(builder, in.width, a, bv,
                       static_cast<int32_t>(static_cast<int64_t>(in.bits)));
          break;
        case Op::Call: {
          const Routine& routine = Routines()[in.routine];
          const std::vector<JitValue> args = list(in.args);
          // Both forms pass the same signature, address and arguments, so the recorded flag
          // changes how the call treats registers and not what it computes.
          r = in.keeping
                  ? dsp_JitCallKeepingRegisters(builder, routine.signature, routine.address,
                                                args.data(), static_cast<uint32_t>(args.size()))
                  : dsp_JitCall(builder, routine.signature, routine.address, args.data(),
                                static_cast<uint32_t>(args.size()));
          break;
        }
        case Op::Use:
          r = dsp_JitUseVariable(builder, variables[in.a]);
          break;
        case Op::Define:
          dsp_JitDefineVariable(builder, variables[in.a], bv);
          break;
        case Op::Jump: {
          const std::vector<JitValue> args = list(in.args);
          dsp_JitJump(builder, blocks[in.target], args.data(), static_cast<uint32_t>(args.size()));
          break;
        }
        case Op::Branch: {
          const std::vector<JitValue> then_args = list(in.args);
          const std::vector<JitValue> else_args = list(in.args2);
          dsp_JitBranch(builder, a, blocks[in.target], then_args.data(),
                        static_cast<uint32_t>(then_args.size()), blocks[in.target2],
                        else_args.data(), static_cast<uint32_t>(else_args.size()));
          break;
        }
        case Op::Return:
          dsp_JitReturn(builder, a);
          break;
      }
      // Recording the handle right away makes it available to the rest of this block and to blocks
      // filled later.
      if (in.result >= 0) values[in.result] = r;
    }
  }
  // Sealing waits until all blocks are filled, because a loop header gets its back edge from a
  // block filled after it, and variables read in the header depend on knowing all its
  // predecessors.
  dsp_JitSealAllBlocks(builder);
  const uint32_t function = dsp_JitDeclareFunction(module);
  dsp_JitDefineFunction(module, function, builder);
  return function;
}

// Arguments are passed as full 64-bit integers whatever the signature says, so an I32 parameter
// arrives with the upper half the test chose.
uint64_t CallCompiled(const void* function, const JitSignature& signature,
                      const std::vector<uint64_t>& args) {
  using F0 = uint64_t (*)();
  using F1 = uint64_t (*)(uint64_t);
  using F2 = uint64_t (*)(uint64_t, uint64_t);
  using F3 = uint64_t (*)(uint64_t, uint64_t, uint64_t);
  using F4 = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t);
  uint64_t a[4] = {0, 0, 0, 0};
  // Up to four arguments are taken, and missing ones are passed as 0.
  for (size_t i = 0; i < args.size() && i < 4; ++i) a[i] = args[i];
  uint64_t result = 0;
  switch (signature.param_count) {
    case 0:
      result = reinterpret_cast<F0>(function)();
      break;
    case 1:
      result = reinterpret_cast<F1>(function)(a[0]);
      break;
    case 2:
      result = reinterpret_cast<F2>(function)(a[0], a[1]);
      break;
    case 3:
      result = reinterpret_cast<F3>(function)(a[0], a[1], a[2]);
      break;
    default:
      result = reinterpret_cast<F4>(function)(a[0], a[1], a[2], a[3]);
      break;
  }
  // The calling conventions leave the upper half of the register undefined for a 32-bit result, so
  // it is removed before the comparison.
  return signature.result == JitType::I32 ? (result & 0xFFFFFFFFu) : result;
}

// ---- Interpretation --------------------------------------------------------------------------

uint64_t Interpret(const Program& program, const std::vector<uint64_t>& args) {
  std::vector<uint64_t> values(program.value_types.size(), 0);
  // A variable that is read before it is defined gives 0, and the compiled program is held to the
  // same answer.
  std::vector<uint64_t> variables(program.variables.size(), 0);
  for (size_t i = 0; i < program.blocks[0].params.size(); ++i) {
    const int param = program.blocks[0].params[i];
    values[param] = Mask(program.value_types[param], args[i]);
  }
  int block = 0;
  uint64_t steps = 0;
  auto enter = [&](int target, const std::vector<int>& edge_args) {
    std::vector<uint64_t> incoming;
    // The arguments are all read before any parameter is written, because they may be parameters
    // of the same block. With parameters (1, 2), a jump passing them swapped must give (2, 1);
    // writing one at a time would give (2, 2).
    for (const int id : edge_args) incoming.push_back(values[id]);
    for (size_t i = 0; i < incoming.size(); ++i)
      values[program.blocks[target].params[i]] = incoming[i];
    block = target;
  };
  for (;;) {
    bool moved = false;
    for (const Instruction& in : program.blocks[block].instructions) {
      // A program stuck in a loop ends as a test failure instead of hanging the run.
      if (++steps > 50000000) {
        ADD_FAILURE() << "interpreter step limit";
        return 0;
      }
      const JitType type = in.type;
      const uint64_t a = in.a >= 0 && in.op != Op::Use && in.op != Op::Define ? values[in.a] : 0;
      const uint64_t b = in.b >= 0 ? values[in.b] : 0;
      const uint64_t c = in.c >= 0 ? values[in.c] : 0;
      // A Compare has type I32 whatever it compares, so the width for its signed view has to come
      // from the operand.
      const JitType operand_type = in.a >= 0 && in.op != Op::Use && in.op != Op::Define
                                       ? program.value_types[in.a]
                                       : JitType::None;
      uint64_t r = 0;
      // Takes the count modulo the width of the shifted value: 33 acts as 1 on an i32 and stays 33
      // on an i64. It also keeps the C++ shifts below within range.
      const int shift = static_cast<int>(b & static_cast<uint64_t>(Width(type) - 1));
      switch (in.op) {
        case Op::Add:
          r = a + b;
          break;
        case Op::Sub:
          r = a - b;
          break;
        case Op::Mul:
          r = a * b;
          break;
        case Op::And:
          r = a & b;
          break;
        case Op::Or:
          r = a | b;
          break;
        case Op::Xor:
          r = a ^ b;
          break;
        case Op::ShiftLeft:
          r = a << shift;
          break;
        case Op::ShiftRightLogical:
          r = a >> shift;
          break;
        case Op::ShiftRightArithmetic:
          // Shifting the signed view copies the type's own sign bit. An i32 of 0x80000000 shifted
          // by 4 ends as 0xF8000000 after the cut at the end of the loop.
          r = static_cast<uint64_t>(Signed(type, a) >> shift);
          break;
        case Op::Not:
          r = ~a;
          break;
        case Op::Neg:
          r = 0 - a;
          break;
        case Op::CountLeadingZeros: {
          int count = 0;
          // Starting at the type's top bit gives 31 for an i32 of 1, and the full width for zero.
          for (int bit = Width(type) - 1; bit >= 0 && ((a >> bit) & 1) == 0; --bit) ++count;
          r = static_cast<uint64_t>(count);
          break;
        }
        case Op::Compare: {
          const int64_t sa = Signed(operand_type, a), sb = Signed(operand_type, b);
          bool outcome = false;
          switch (in.condition) {
            case JitCondition::Equal:
              outcome = a == b;
              break;
            case JitCondition::NotEqual:
              outcome = a != b;
              break;
            case JitCondition::SignedLess:
              outcome = sa < sb;
              break;
            case JitCondition::SignedLessEqual:
              outcome = sa <= sb;
              break;
            case JitCondition::SignedGreater:
              outcome = sa > sb;
              break;
            case JitCondition::SignedGreaterEqual:
              outcome = sa >= sb;
              break;
            case JitCondition::UnsignedLess:
              outcome = a < b;
              break;
            case JitCondition::UnsignedLessEqual:
              outcome = a <= b;
              break;
            case JitCondition::UnsignedGreater:
              outcome = a > b;
              break;
            case JitCondition::UnsignedGreaterEqual:
              outcome = a >= b;
              break;
          }
          r = outcome ? 1 : 0;
          break;
        }
        case Op::Select:
          r = a != 0 ? b : c;
          break;
        case Op::ZeroExtend:
          // Nothing to do: an i32 is already stored with a zero upper half.
          r = a;
          break;
        case Op::SignExtend:
          r = static_cast<uint64_t>(Signed(JitType::I32, a));
          break;
        case Op::Truncate:
          // The instruction's type is I32, so the common cut after the switch drops the upper
          // half.
          r = a;
          break;
        case Op::Const:
          r = in.bits;
          break;
        case Op::Load: {
          const uint8_t* address = reinterpret_cast<const uint8_t*>(a + in.bits);
          uint64_t word = 0;
          // The width's numeric value is its size in bytes. Copying into a zeroed word leaves the
          // remaining bytes zero, which on a little-endian machine is a zero-extended load.
          std::memcpy(&word, address, static_cast<size_t>(in.width));
          r = word;
          break;
        }
        case Op::Store: {
          uint8_t* address = reinterpret_cast<uint8_t*>(b + in.bits);
          // Copies the low bytes of the value, again counting on little-endian order, so a byte
          // store of 0x1FF writes 0xFF.
          std::memcpy(address, &a, static_cast<size_t>(in.width));
          break;
        }
        case Op::Call: {
          const Routine& routine = Routines()[in.routine];
          // Slots beyond the recorded arguments stay 0. The routine's lambda picks out the ones it
          // needs and narrows the 32-bit ones.
          uint64_t call_args[kJitMaxCallArgs] = {};
          for (size_t i = 0; i < in.args.size(); ++i) call_args[i] = values[in.args[i]];
          r = routine.invoke(call_args);
          break;
        }
        case Op::Use:
          r = variables[in.a];
          break;
        case Op::Define:
          variables[in.a] = b;
          break;
        case Op::Jump:
          enter(in.target, in.args);
          moved = true;
          break;
        case Op::Branch:
          if (a != 0) {
            enter(in.target, in.args);
          } else {
            enter(in.target2, in.args2);
          }
          moved = true;
          break;
        case Op::Return:
          return in.a >= 0 ? a : 0;
      }
      // The current block has changed, so the rest of the old block's list must not run.
      if (moved) break;
      // The one place where results are cut to their type. The cases above may leave high bits
      // behind, as ~a does for an i32, and later operations count on finding them gone.
      if (in.result >= 0) values[in.result] = Mask(type, r);
    }
    if (!moved) {
      ADD_FAILURE() << "block without terminator";
      return 0;
    }
  }
}

// ---- Random programs -------------------------------------------------------------------------

namespace {

// Writes one random program while tracking which values may be used at the current point. Values
// computed inside an arm or a loop body are forgotten when it ends, since they are not defined on
// every path that follows; variables, memory and join parameters carry results out.
class Generator {
 public:
  explicit Generator(uint32_t seed) : random_(seed) {}

  Program Run() {
    constexpr JitType I = JitType::I32, L = JitType::I64;
    program_ = NewProgram(Signature({L, L, I, I}, L));
    // The memory address is deliberately not in available_: the interpreter and the compiled code
    // get different buffers, so a result computed from the address would differ without any error.
    memory_ = program_.blocks[0].params[0];
    available_ = {program_.blocks[0].params[1], program_.blocks[0].params[2],
                  program_.blocks[0].params[3]};
    // Between 2 and 7 variables, of random types.
    const int count = 2 + Pick(6);
    for (int i = 0; i < count; ++i) user_variables_.push_back(program_.Variable(Pick(2) ? I : L));
    // Variables start with parameter values in half of the programs (others read 0 at first).
    if (Pick(2)) {
      for (const int variable : user_variables_)
        program_.Define(variable, Of(program_.variables[variable]));
    }
    Region(3);
    // Everything still available is summed so that it all stays live until the end.
    int sum = program_.Const(L, 0);
    // Of draws from available_ alone, and by now it holds just values defined on the path to this
    // point, so each can be read here.
    for (const int value : available_) sum = program_.Binary(Op::Add, sum, Long(value));
    for (const int variable : user_variables_)
      sum = program_.Binary(Op::Xor, sum, Long(program_.Use(variable)));
    program_.Return(sum);
    return program_;
  }

 private:
  // Gives 0 to n - 1, so n must be positive.
  int Pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }

  int Long(int value) {
    return program_.value_types[value] == JitType::I64 ? value
                                                       : program_.Unary(Op::ZeroExtend, value);
  }

  // An available value of the type, or a fresh constant.
  int Of(JitType type) {
    std::vector<int> candidates;
    for (const int value : available_) {
      if (program_.value_types[value] == type) candidates.push_back(value);
    }
    // About one pick in eight is a constant even when values are at hand, so operations also meet
    // constant operands.
    if (candidates.empty() || Pick(8) == 0) return program_.Const(type, Interesting());
    return candidates[Pick(static_cast<int>(candidates.size()))];
  }

  uint64_t Interesting() {
    static const uint64_t table[] = {0,
                                     1,
                                     2,
                                     31,
                                     32,
                                     33,
                                     63,
                                     64,
                                     65,
                                     0x7FFFFFFF,
                                     0x80000000,
                                     0xFFFFFFFF,
                                     0x100000000ull,
                                     0x8000000000000000ull,
                                     0xFFFFFFFFFFFFFFFFull,
                                     0x123456789ull};
    // Half of the constants come from the edge table and half are two 32-bit draws joined into 64
    // bits. Const cuts them for I32, so some table entries turn into 0 or 0xFFFFFFFF there.
    if (Pick(2)) return table[Pick(static_cast<int>(sizeof table / sizeof table[0]))];
    return (static_cast<uint64_t>(random_()) << 32) | random_();
  }

  JitType AnyType() { return Pick(2) ? JitType::I32 : JitType::I64; }

  void Keep(int value) { available_.push_back(value); }

  void Operation() {
    const JitType type = AnyType();
    switch (Pick(16)) {
      case 0:
      case 1:
      case 2: {
        static const Op ops[] = {Op::Add, Op::Sub, Op::Mul, Op::And, Op::Or, Op::Xor};
        Keep(program_.Binary(ops[Pick(6)], Of(type), Of(type)));
        break;
      }
      case 3: {
        static const Op ops[] = {Op::ShiftLeft, Op::ShiftRightLogical, Op::ShiftRightArithmetic};
        // The count's type is drawn separately, so an i32 may be shifted by an i64 and the other
        // way round.
        Keep(program_.Binary(ops[Pick(3)], Of(type), Of(AnyType())));
        break;
      }
      case 4: {
        static const Op ops[] = {Op::Not, Op::Neg, Op::CountLeadingZeros};
        Keep(program_.Unary(ops[Pick(3)], Of(type)));
        break;
      }
      case 5:
        // The ten conditions are numbered 0 to 9.
        Keep(program_.Compare(static_cast<JitCondition>(Pick(10)), Of(type), Of(type)));
        break;
      case 6:
        Keep(program_.Select(Of(AnyType()), Of(type), Of(type)));
        break;
      case 7: {
        static const Op ops[] = {Op::ZeroExtend, Op::SignExtend};
        Keep(Pick(2) ? program_.Unary(ops[Pick(2)], Of(JitType::I32))
                     : program_.Unary(Op::Truncate, Of(JitType::I64)));
        break;
      }
      case 8: {
        static const JitWidth widths[] = {JitWidth::Bits8, JitWidth::Bits32, JitWidth::Bits64};
        const JitWidth width = widths[Pick(3)];
        // Offsets are multiples of 8 and the last is kScratchBytes - 8, so even a 64-bit access
        // ends inside the buffer.
        const int offset = Pick(static_cast<int>(kScratchBytes / 8)) * 8;
        Keep(program_.Load(width, memory_, offset));
        break;
      }
      case 9: {
        static const JitWidth widths[] = {JitWidth::Bits8, JitWidth::Bits32, JitWidth::Bits64};
        const JitWidth width = widths[Pick(3)];
        const int offset = Pick(static_cast<int>(kScratchBytes / 8)) * 8;
        program_.Store(width, Of(width == JitWidth::Bits64 ? JitType::I64 : JitType::I32), memory_,
                       offset);
        break;
      }
      case 10: {
        // A computed address inside the scratch memory, 32 bits wide.
        const int index =
            program_.Binary(Op::And, Of(JitType::I64), program_.Const(JitType::I64, 0xF8));
        // Not passed to Keep, for the same reason the memory parameter is left out: its value
        // depends on where the buffer lies.
        const int address = program_.Binary(Op::Add, memory_, index);
        if (Pick(2)) {
          Keep(program_.Load(JitWidth::Bits32, address, 4));
        } else {
          program_.Store(JitWidth::Bits32, Of(JitType::I32), address, 0);
        }
        break;
      }
      case 11: {
        const int routine = Pick(static_cast<int>(Routines().size()));
        const JitSignature& signature = Routines()[routine].signature;
        std::vector<int> args;
        for (uint32_t i = 0; i < signature.param_count; ++i)
          args.push_back(Of(signature.params[i]));
        // StoreWord and ReadWords dereference their first argument, so the random value drawn for
        // it is replaced by the scratch address.
        if (routine == 7 || routine == 8) args[0] = memory_;
        // Half the calls keep the registers, chosen without drawing on the random stream.
        const bool keeping = ((routine + (args.empty() ? 0 : args[0])) & 1) != 0;
        const int result = program_.Call(routine, args, keeping);
        if (result >= 0) Keep(result);
        break;
      }
      case 12:
      case 13: {
        const int variable = user_variables_[Pick(static_cast<int>(user_variables_.size()))];
        // Variable definitions may sit in one arm or inside a loop, so later uses have to merge
        // values from several paths.
        program_.Define(variable, Of(program_.variables[variable]));
        break;
      }
      default: {
        const int variable = user_variables_[Pick(static_cast<int>(user_variables_.size()))];
        Keep(program_.Use(variable));
        break;
      }
    }
  }

  void Straight() {
    const int count = 1 + Pick(12);
    for (int i = 0; i < count; ++i) Operation();
  }

  void IfElse(int depth) {
    const int condition = Of(AnyType());
    const JitType join_type = AnyType();
    const int then_block = program_.NewBlock();
    const int else_block = program_.NewBlock();
    const int join = program_.NewBlock();
    // The join's parameter is created before either arm is written, so both jumps can supply it.
    const int join_param = program_.Param(join, join_type);
    program_.Branch(condition, then_block, {}, else_block, {});
    const size_t keep = available_.size();
    program_.SetBlock(then_block);
    Region(depth - 1);
    // The nested region may have ended in a different block from the one it started in; the jump
    // closes whichever block is current.
    program_.Jump(join, {Of(join_type)});
    // Drops what the first arm computed, because the second arm and the join can be reached
    // without running it.
    available_.resize(keep);
    program_.SetBlock(else_block);
    Region(depth - 1);
    program_.Jump(join, {Of(join_type)});
    available_.resize(keep);
    program_.SetBlock(join);
    Keep(join_param);
  }

  // A counted loop: the count is either a header parameter or a variable.
  void Loop(int depth) {
    const int header = program_.NewBlock();
    const int body = program_.NewBlock();
    const int exit = program_.NewBlock();
    // Zero to three trips. With 0 the header goes straight to the exit and the body does not run.
    const uint64_t trips = static_cast<uint64_t>(Pick(4));
    const bool by_param = Pick(2) != 0;
    int counter_variable = -1;
    int counter_param = -1;
    if (by_param) {
      counter_param = program_.Param(header, JitType::I32);
      program_.Jump(header, {program_.Const(JitType::I32, trips)});
    } else {
      // This variable is not added to user_variables_, so random code cannot redefine the counter
      // and the loop is sure to end.
      counter_variable = program_.Variable(JitType::I32);
      program_.Define(counter_variable, program_.Const(JitType::I32, trips));
      program_.Jump(header);
    }
    program_.SetBlock(header);
    const int count = by_param ? counter_param : program_.Use(counter_variable);
    const int zero = program_.Const(JitType::I32, 0);
    // The test comes before the body. With 2 trips the header sees 2, 1 and 0, and leaves on the
    // third visit.
    program_.Branch(program_.Compare(JitCondition::NotEqual, count, zero), body, {}, exit, {});
    const size_t keep = available_.size();
    program_.SetBlock(body);
    // Computed before the nested region and used after it, so this value stays live across
    // everything the body does.
    const int next = program_.Binary(Op::Sub, count, program_.Const(JitType::I32, 1));
    Region(depth - 1);
    if (by_param) {
      program_.Jump(header, {next});
    } else {
      program_.Define(counter_variable, next);
      program_.Jump(header);
    }
    // Body values are undefined at the exit when the loop makes no trip, so they are forgotten.
    available_.resize(keep);
    program_.SetBlock(exit);
  }

  void Region(int depth) {
    const int parts = 1 + Pick(4);
    for (int i = 0; i < parts; ++i) {
      // At depth 0 only straight code is written, which ends the recursion. Starting from 3, loops
      // nest at most three deep, so an innermost body runs at most 27 times for one run of the
      // outermost loop.
      const int kind = depth > 0 ? Pick(4) : 0;
      if (kind == 0 || kind == 1) {
        Straight();
      } else if (kind == 2) {
        IfElse(depth);
      } else {
        Loop(depth);
      }
    }
  }

  std::mt19937 random_;
  Program program_;
  int memory_ = -1;
  std::vector<int> available_;
  std::vector<int> user_variables_;
};

}  // namespace

Program RandomProgram(uint32_t seed) {
  return Generator(seed).Run();
}

std::vector<JitCpuFeatures> FeatureSets() {
  // The second set is value-initialised rather than detected, so programs are also compiled
  // without relying on what this machine reports.
  return {dsp_JitDetectCpuFeatures(), JitCpuFeatures{}};
}

CompiledProgram::CompiledProgram(const Program& program, const JitCpuFeatures& features)
    : module_(dsp_JitModuleCreateWithFeatures(features)),
      builder_(dsp_JitBuilderCreate()),
      signature_(program.signature) {
  // The order is fixed: the function is defined in the module, the module is finalized, and after
  // that its address can be asked for.
  const uint32_t function = Compile(program, module_, builder_);
  dsp_JitFinalizeDefinitions(module_);
  function_ = dsp_JitFunctionAddress(module_, function);
}

CompiledProgram::CompiledProgram(const Program& program)
    : CompiledProgram(program, dsp_JitDetectCpuFeatures()) {}

// The function's address came from the module, so Run must not be called once this has run.
CompiledProgram::~CompiledProgram() {
  dsp_JitBuilderDestroy(builder_);
  dsp_JitModuleDestroy(module_);
}

uint64_t CompiledProgram::Run(const std::vector<uint64_t>& args) const {
  return CallCompiled(function_, signature_, args);
}

void ExpectMatchesInterpreter(const Program& program,
                              const std::vector<std::vector<uint64_t>>& arg_sets,
                              bool memory_param) {
  for (const JitCpuFeatures& features : FeatureSets()) {
    // One compilation per feature set serves all argument sets, so the compiled code must not keep
    // state between runs.
    CompiledProgram compiled(program, features);
    for (size_t set = 0; set < arg_sets.size(); ++set) {
      std::vector<uint8_t> reference_memory(kScratchBytes), compiled_memory(kScratchBytes);
      for (uint32_t i = 0; i < kScratchBytes; ++i) {
        // Both buffers start with the same pattern, which varies with position and set: byte 1 of
        // set 2 is 37 + 22 + 5 = 64. A load from a wrong offset is then likely to return a
        // different value.
        reference_memory[i] = compiled_memory[i] = static_cast<uint8_t>(i * 37u + set * 11u + 5u);
      }
      std::vector<uint64_t> reference_args = arg_sets[set];
      std::vector<uint64_t> compiled_args = arg_sets[set];
      if (memory_param) {
        // The first argument of each set is overwritten here, so callers that pass true put a
        // placeholder there.
        reference_args[0] = reinterpret_cast<uint64_t>(reference_memory.data());
        compiled_args[0] = reinterpret_cast<uint64_t>(compiled_memory.data());
      }
      const uint64_t expected = Interpret(program, reference_args);
      const uint64_t actual = compiled.Run(compiled_args);
      EXPECT_EQ(actual, expected) << "argument set " << set << ", lzcnt " << features.lzcnt
                                  << ", bmi2 " << features.bmi2;
      if (memory_param) {
        // Catches stores that went to the wrong place or had the wrong width even if the program
        // did not load those bytes again.
        EXPECT_EQ(compiled_memory, reference_memory) << "argument set " << set;
      }
    }
  }
}

}  // namespace jittest
