// Test programs for the code generator: a small recorded form of a function that the tests
// write once and then both compile through the builder and run on a reference interpreter, which
// keeps variables as plain storage (no SSA) so that the two are independent.
#pragma once

#include "dsp/jit/jit.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace jittest {

enum class Op : uint8_t {
  Add,
  Sub,
  Mul,
  And,
  Or,
  Xor,
  ShiftLeft,
  ShiftRightLogical,
  ShiftRightArithmetic,
  Not,
  Neg,
  CountLeadingZeros,
  Compare,
  Select,
  ZeroExtend,
  SignExtend,
  Truncate,
  Const,
  Load,
  Store,
  Call,
  Use,
  Define,
  Jump,
  Branch,
  Return,
};

struct Instruction {
  Op op;
  JitType type = JitType::None;  // result type
  JitCondition condition = JitCondition::Equal;
  JitWidth width = JitWidth::Bits32;
  int a = -1, b = -1, c = -1;  // operand values (or variable for Use / Define)
  uint64_t bits = 0;           // constant, memory offset
  int result = -1;
  int target = -1, target2 = -1;
  std::vector<int> args, args2;  // edge or call arguments
  int routine = -1;              // index into Routines()
  bool keeping = false;          // a call that keeps the registers
};

struct Block {
  std::vector<int> params;  // value ids
  std::vector<Instruction> instructions;
};

// A host routine that compiled code may call, with a way for the interpreter to call it too.
struct Routine {
  const char* name;
  uint64_t address;
  JitSignature signature;
  uint64_t (*invoke)(const uint64_t* args);
};

// The routines every test program can call (signatures from no arguments up to 16).
const std::vector<Routine>& Routines();

struct Program {
  JitSignature signature{};
  std::vector<JitType> value_types;
  std::vector<JitType> variables;
  std::vector<Block> blocks;    // block 0 is the entry; its params are the function's
  std::vector<int> fill_order;  // order in which blocks are handed to the builder (empty: 0..n)

  // Writing helpers; every value-producing one returns the new value id.
  int NewBlock();
  int Param(int block, JitType type);
  void SetBlock(int block) { current = block; }
  int Const(JitType type, uint64_t bits);
  int Binary(Op op, int a, int b);
  int Unary(Op op, int a);
  int Compare(JitCondition condition, int a, int b);
  int Select(int condition, int a, int b);
  int Load(JitWidth width, int base, int32_t offset);
  void Store(JitWidth width, int value, int base, int32_t offset);
  int Call(int routine, const std::vector<int>& args, bool keeping = false);
  int Variable(JitType type);
  int Use(int variable);
  void Define(int variable, int value);
  void Jump(int target, const std::vector<int>& args = {});
  void Branch(int condition, int then_block, const std::vector<int>& then_args, int else_block,
              const std::vector<int>& else_args);
  void Return(int value);

  int current = 0;

 private:
  int NewValue(JitType type);
  Instruction& Add(Op op, JitType type);
};

// A program whose entry block has the signature's parameters.
Program NewProgram(const JitSignature& signature);

// A signature from a list of parameter types and a result type.
JitSignature Signature(std::initializer_list<JitType> params, JitType result);

// Compiles the program in its own module function; the module must be finalized before use.
uint32_t Compile(const Program& program, JitModule* module, JitBuilder* builder);

// Runs the program on the interpreter; memory is what a pointer parameter points to (the
// interpreter and compiled code get separate copies of the same bytes from the caller).
uint64_t Interpret(const Program& program, const std::vector<uint64_t>& args);

// Calls a compiled function of up to four integer parameters with the program's signature.
uint64_t CallCompiled(const void* function, const JitSignature& signature,
                      const std::vector<uint64_t>& args);

// A random program from a seed: blocks with loops and joins, variables crossing them, memory
// accesses through its first parameter (a pointer to kScratchBytes bytes), calls and enough live
// values to run out of registers.
constexpr uint32_t kScratchBytes = 256;
Program RandomProgram(uint32_t seed);

// The feature sets every comparison runs under: what the host has, and nothing at all (so that
// the fallback patterns without LZCNT and BMI2 run on every host).
std::vector<JitCpuFeatures> FeatureSets();

// Compiles the program (once per feature set, each in a fresh module) and expects the compiled
// result to equal the interpreter's for every argument list. With memory_param the first
// argument is replaced by a pointer to kScratchBytes bytes filled with a pattern (a separate copy
// for each side), and the two copies must also be equal afterwards.
void ExpectMatchesInterpreter(const Program& program,
                              const std::vector<std::vector<uint64_t>>& arg_sets,
                              bool memory_param);

// A program compiled alone in its own module, ready to call.
class CompiledProgram {
 public:
  CompiledProgram(const Program& program, const JitCpuFeatures& features);
  explicit CompiledProgram(const Program& program);
  ~CompiledProgram();
  CompiledProgram(const CompiledProgram&) = delete;
  CompiledProgram& operator=(const CompiledProgram&) = delete;
  uint64_t Run(const std::vector<uint64_t>& args) const;
  JitModule* module() const { return module_; }

 private:
  JitModule* module_;
  JitBuilder* builder_;
  const void* function_;
  JitSignature signature_;
};

}  // namespace jittest
