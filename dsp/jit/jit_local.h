// Private state of the code generator: the function IR the builder records, the SSA resolution
// that turns variables into block parameters, the register allocation and the code memory.
#pragma once

#include "dsp/jit/jit.h"

#include <cstdint>
#include <vector>

enum class JitOp : uint8_t {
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
  Load,
  Store,
  Call,
  UseVariable,     // resolved to a value by the SSA pass, emits nothing
  DefineVariable,  // records a definition, emits nothing
  Nop,             // resolved variable access or dropped instruction
  Jump,
  Branch,
  Return,
};

// Count of value operands in JitInstruction::operands for an operation (call and edge arguments
// live in the argument pool instead).
inline uint32_t dsp_JitOperandCount(JitOp op) {
  switch (op) {
    case JitOp::Add:
    case JitOp::Sub:
    case JitOp::Mul:
    case JitOp::And:
    case JitOp::Or:
    case JitOp::Xor:
    case JitOp::ShiftLeft:
    case JitOp::ShiftRightLogical:
    case JitOp::ShiftRightArithmetic:
    case JitOp::Compare:
    case JitOp::Store:
      return 2;
    case JitOp::Not:
    case JitOp::Neg:
    case JitOp::CountLeadingZeros:
    case JitOp::ZeroExtend:
    case JitOp::SignExtend:
    case JitOp::Truncate:
    case JitOp::Load:
    case JitOp::Branch:
      return 1;
    case JitOp::Select:
      return 3;
    default:
      return 0;  // Return is handled apart: its operand may be kJitNoValue
  }
}

// One edge of a terminator: target block and its arguments (a range of JitBuilder::arg_pool).
struct JitEdge {
  uint32_t block;
  uint32_t args_begin;
  uint32_t args_count;
};

struct JitInstruction {
  JitOp op;
  JitType type;          // result type (None when there is no result)
  uint8_t aux;           // condition of Compare, width of Load and Store, 1 on a Call that
                         // keeps the registers
  uint8_t fused;         // Compare folded into the following Branch
  JitValue result;       // kJitNoValue when there is none
  uint32_t operands[3];  // operands by kind; a variable id for UseVariable / DefineVariable
  int64_t immediate;     // constant bits, memory offset or call address
  uint32_t args_begin;   // Call: argument range in arg_pool; signature in call_signatures
  uint32_t args_count;
  uint32_t signature;
  JitEdge edges[2];         // Jump: edges[0]; Branch: then, else
  uint32_t kept_registers;  // Call that keeps the registers: the caller-saved ones it must save
};

enum class JitValueKind : uint8_t { Instruction, Param, Phi };

struct JitValueInfo {
  JitType type;
  JitValueKind kind;
  uint32_t block;        // defining block
  uint32_t instruction;  // defining instruction (for Instruction values)
  uint32_t alias;        // kJitNoValue, or the value this one stands for after SSA resolution
  uint32_t uses;         // use count after resolution
  bool is_const;
  uint64_t const_bits;
};

struct JitPredecessor {
  uint32_t block;
  uint32_t slot;  // which edge of the predecessor's terminator
};

struct JitBlockInfo {
  std::vector<uint32_t> instructions;
  std::vector<JitValue> params;  // explicit parameters, then the surviving merge parameters
  std::vector<JitValue> phis;    // merge parameters created by SSA resolution
  std::vector<JitPredecessor> preds;
  uint32_t explicit_params = 0;
  bool terminated = false;
  bool sealed = false;
  bool reachable = false;
  uint32_t order = 0;  // position in the linear order
  uint32_t start_position = 0;
  uint32_t end_position = 0;
};

struct JitPhiOperands {
  JitValue phi;
  uint32_t variable;
  uint32_t block;
  uint32_t operands_begin;  // one operand per predecessor of block, in phi_operand_pool
};

// Where a value lives while the function runs.
enum class JitLocationKind : uint8_t { None, Register, Slot, Constant };

struct JitLocation {
  JitLocationKind kind;
  uint8_t reg;    // register number 0-15 (x86-64 encoding)
  uint32_t slot;  // spill slot index
};

struct JitBuilder {
  JitSignature signature{};
  std::vector<JitInstruction> instructions;
  std::vector<JitValueInfo> values;
  std::vector<JitBlockInfo> blocks;
  uint32_t block_count = 0;  // blocks in use (the vector keeps older ones for their storage)
  std::vector<JitType> variables;
  std::vector<uint32_t> arg_pool;
  std::vector<JitSignature> call_signatures;
  uint32_t entry_block = kJitNoValue;
  uint32_t current_block = kJitNoValue;

  // SSA resolution and allocation scratch, kept for their storage.
  std::vector<uint32_t> linear_order;
  std::vector<uint32_t> block_var_out;
  std::vector<uint32_t> block_var_in;
  std::vector<JitPhiOperands> phi_records;
  std::vector<uint32_t> phi_operand_pool;
  std::vector<uint32_t> scratch;
  std::vector<JitLocation> locations;
  std::vector<uint32_t> interval_start;
  std::vector<uint32_t> interval_end;
  std::vector<uint32_t> call_positions;
  std::vector<uint32_t> keeping_call_positions;  // in order, with their instructions
  std::vector<uint32_t> keeping_call_instructions;
  std::vector<uint64_t> live_bits;
  std::vector<uint32_t> dense_index;
  std::vector<JitValue> dense_values;
  uint32_t spill_slots = 0;
  uint32_t callee_saved_used = 0;  // bit mask of registers
  uint32_t max_outgoing_bytes = 0;
  bool keeping_calls = false;  // some Call keeps the registers: the frame has their save area
};

// SSA resolution: reachability, linear order, variables to merge parameters, trivial merges
// removed, branch arguments completed, operands rewritten and dead pure instructions dropped.
void dsp_JitResolveSsa(JitBuilder* builder);
// Register allocation over the resolved function: fills locations, spill slot count, callee-saved
// registers used and the outgoing argument area.
void dsp_JitAllocateRegisters(JitBuilder* builder);
// Machine code of the allocated function, appended to code (position independent).
void dsp_JitEmitX64(const JitBuilder* builder, const JitCpuFeatures& features,
                    std::vector<uint8_t>* code);

// Code memory: chunks of pages obtained from the system, written while writable and then
// switched to executable.
struct JitCodeChunk {
  uint8_t* base;
  size_t size;
  size_t used;
  size_t protected_up_to;  // bytes from base that are executable (page multiple)
};

struct JitModule {
  JitCpuFeatures features{};
  std::vector<JitCodeChunk> chunks;
  std::vector<const void*> functions;  // per declared id: address once defined, else null
  std::vector<uint8_t> finalized;      // per declared id
  std::vector<uint8_t> code;           // emission buffer, reused
  size_t code_bytes = 0;
};

// Copies code into the module's memory (pages being written are made writable) and returns
// its address, 16-byte aligned.
uint8_t* dsp_JitCodeMemoryPlace(JitModule* module, const uint8_t* code, size_t size);
// Makes every written page of the module executable and not writable.
void dsp_JitCodeMemoryProtect(JitModule* module);
// Returns all chunks to the system.
void dsp_JitCodeMemoryRelease(JitModule* module);

// Registers of the host calling convention.
namespace jit_abi {
constexpr uint8_t kRax = 0, kRcx = 1, kRdx = 2, kRbx = 3, kRsp = 4, kRbp = 5, kRsi = 6, kRdi = 7;
constexpr uint8_t kR8 = 8, kR9 = 9, kR10 = 10, kR11 = 11, kR12 = 12, kR13 = 13, kR14 = 14,
                  kR15 = 15;
// rax and r11 are the emitter's scratch registers and are never allocated.
#ifdef _WIN32
constexpr uint8_t kArgRegs[] = {kRcx, kRdx, kR8, kR9};
constexpr uint32_t kShadowBytes = 32;
constexpr uint8_t kVolatileAllocatable[] = {kRcx, kRdx, kR8, kR9, kR10};
constexpr uint8_t kCalleeSavedAllocatable[] = {kRbx, kRbp, kRsi, kRdi, kR12, kR13, kR14, kR15};
#else
constexpr uint8_t kArgRegs[] = {kRdi, kRsi, kRdx, kRcx, kR8, kR9};
constexpr uint32_t kShadowBytes = 0;
constexpr uint8_t kVolatileAllocatable[] = {kRcx, kRdx, kRsi, kRdi, kR8, kR9, kR10};
constexpr uint8_t kCalleeSavedAllocatable[] = {kRbx, kRbp, kR12, kR13, kR14, kR15};
#endif
constexpr uint32_t kArgRegCount = sizeof kArgRegs;
}  // namespace jit_abi
