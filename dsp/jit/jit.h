// The DSP library's code generator for x86-64: an SSA function builder (blocks, block parameters,
// variables merged at joins and loop back edges), a single-pass register allocator and emission
// into executable memory owned by a code module. Library-internal; the emitter builds on it.
#pragma once

#include <cstddef>
#include <cstdint>

// Types of values. Pointers are 64-bit integers (kJitPointerType).
enum class JitType : uint8_t { None = 0, I32 = 1, I64 = 2 };
constexpr JitType kJitPointerType = JitType::I64;

// Conditions of dsp_JitCompare.
enum class JitCondition : uint8_t {
  Equal,
  NotEqual,
  SignedLess,
  SignedLessEqual,
  SignedGreater,
  SignedGreaterEqual,
  UnsignedLess,
  UnsignedLessEqual,
  UnsignedGreater,
  UnsignedGreaterEqual,
};

// Widths of memory accesses. 8- and 32-bit loads give an i32 (zero-extended), 64-bit an i64.
enum class JitWidth : uint8_t { Bits8 = 1, Bits32 = 4, Bits64 = 8 };

using JitValue = uint32_t;     // a value of the function being built
using JitBlock = uint32_t;     // a block of the function being built
using JitVariable = uint32_t;  // a variable (a mutable name that the builder turns into SSA)
constexpr JitValue kJitNoValue = 0xFFFFFFFFu;

constexpr uint32_t kJitMaxFunctionParams = 4;  // parameters of a built function
constexpr uint32_t kJitMaxCallArgs = 16;       // arguments of a call of a host routine

// A signature: parameter types in order and a result type (None for no result).
struct JitSignature {
  uint32_t param_count;
  JitType params[kJitMaxCallArgs];
  JitType result;
};

// Host processor features that the emitter uses when present (it has a pattern without each).
struct JitCpuFeatures {
  bool lzcnt;  // LZCNT (count of leading zeros, defined for 0)
  bool bmi2;   // SHLX, SHRX, SARX (shifts by any register, no need of cl)
};

struct JitBuilder;
struct JitModule;

// ---- Host processor --------------------------------------------------------------------------

// The features of the processor this code runs on (CPUID); the same answer every call.
JitCpuFeatures dsp_JitDetectCpuFeatures();

// ---- Code module -----------------------------------------------------------------------------

// A new module whose code uses the detected features; ends the process when it cannot be made.
JitModule* dsp_JitModuleCreate();
// A new module that uses only the given features (each one also present on the host).
JitModule* dsp_JitModuleCreateWithFeatures(const JitCpuFeatures& features);
// Releases all code of the module at once; null is accepted.
void dsp_JitModuleDestroy(JitModule* module);
// A new anonymous, module-local function id; its body comes from dsp_JitDefineFunction.
uint32_t dsp_JitDeclareFunction(JitModule* module);
// Compiles the builder's function into the module under the declared id and clears the builder
// for the next function; the code is executable only after dsp_JitFinalizeDefinitions, and no
// code of the module may run between a define and the next finalize (the page the new code
// shares with earlier functions is writable, not executable, in between).
void dsp_JitDefineFunction(JitModule* module, uint32_t function, JitBuilder* builder);
// Makes every function defined so far executable (write access to their pages is dropped).
void dsp_JitFinalizeDefinitions(JitModule* module);
// The entry address of a defined and finalized function (its signature is the builder's).
const void* dsp_JitFunctionAddress(const JitModule* module, uint32_t function);
// Bytes of machine code placed in the module so far.
size_t dsp_JitModuleCodeBytes(const JitModule* module);
// Bytes of executable memory the module holds from the system (released with the module).
size_t dsp_JitModuleReservedBytes(const JitModule* module);

// ---- Function builder ------------------------------------------------------------------------
// Every function ends the process with a message when it is misused (unknown ids, operand types
// that do not match, instructions after a block's terminator); there are no error results.

// A reusable building context; its storage is kept from one function to the next.
JitBuilder* dsp_JitBuilderCreate();
// Frees a building context; null is accepted.
void dsp_JitBuilderDestroy(JitBuilder* builder);
// Starts a new function of the signature (at most kJitMaxFunctionParams parameters), dropping
// whatever the builder held.
void dsp_JitBegin(JitBuilder* builder, const JitSignature& signature);
// Count of IR instructions added since dsp_JitBegin (variable uses and definitions included).
size_t dsp_JitInstructionCount(const JitBuilder* builder);
// Count of those IR instructions that are operations (variable uses and definitions, which
// emit nothing themselves, left out).
size_t dsp_JitOperationCount(const JitBuilder* builder);

// A new, empty block.
JitBlock dsp_JitCreateBlock(JitBuilder* builder);
// Makes the block the function's entry and gives it the function's parameters as its parameters;
// the entry block is never a branch target.
void dsp_JitAppendFunctionParams(JitBuilder* builder, JitBlock block);
// Adds a parameter to a block; every branch to the block passes one argument for it.
JitValue dsp_JitAppendBlockParam(JitBuilder* builder, JitBlock block, JitType type);
// The index-th explicit parameter of a block.
JitValue dsp_JitBlockParam(const JitBuilder* builder, JitBlock block, uint32_t index);
// Later instructions go to the end of this block (which must not have its terminator yet).
void dsp_JitSwitchToBlock(JitBuilder* builder, JitBlock block);
// The block instructions currently go to.
JitBlock dsp_JitCurrentBlock(const JitBuilder* builder);
// Declares that every branch to the block exists; a later branch to it ends the process.
void dsp_JitSealBlock(JitBuilder* builder, JitBlock block);
// Seals every block.
void dsp_JitSealAllBlocks(JitBuilder* builder);

// A new variable of the type. A use reads the last definition on every path that reaches it
// (merged at joins and loop headers); a use with no definition on some path reads 0 there.
JitVariable dsp_JitDeclareVariable(JitBuilder* builder, JitType type);
// Gives the variable a value from this point of the current block on.
void dsp_JitDefineVariable(JitBuilder* builder, JitVariable variable, JitValue value);
// The variable's value at this point of the current block.
JitValue dsp_JitUseVariable(JitBuilder* builder, JitVariable variable);

// The type of a value.
JitType dsp_JitValueType(const JitBuilder* builder, JitValue value);

// Integer constant (an i32 takes the low 32 bits of bits).
JitValue dsp_JitConst(JitBuilder* builder, JitType type, uint64_t bits);
// Two's-complement arithmetic and bitwise operations on two values of the same type; results
// wrap at the type's width.
JitValue dsp_JitAdd(JitBuilder* builder, JitValue a, JitValue b);
JitValue dsp_JitSub(JitBuilder* builder, JitValue a, JitValue b);
JitValue dsp_JitMul(JitBuilder* builder, JitValue a, JitValue b);
JitValue dsp_JitAnd(JitBuilder* builder, JitValue a, JitValue b);
JitValue dsp_JitOr(JitBuilder* builder, JitValue a, JitValue b);
JitValue dsp_JitXor(JitBuilder* builder, JitValue a, JitValue b);
// Shifts of a by b (any integer type) modulo a's width; the result has a's type.
JitValue dsp_JitShiftLeft(JitBuilder* builder, JitValue a, JitValue b);
JitValue dsp_JitShiftRightLogical(JitBuilder* builder, JitValue a, JitValue b);
JitValue dsp_JitShiftRightArithmetic(JitBuilder* builder, JitValue a, JitValue b);
// Bitwise complement and two's-complement negation.
JitValue dsp_JitNot(JitBuilder* builder, JitValue a);
JitValue dsp_JitNeg(JitBuilder* builder, JitValue a);
// Count of leading zero bits; the width of the type for 0.
JitValue dsp_JitCountLeadingZeros(JitBuilder* builder, JitValue a);
// 1 or 0 as an i32: the condition applied to two values of the same type.
JitValue dsp_JitCompare(JitBuilder* builder, JitCondition condition, JitValue a, JitValue b);
// a when condition (any integer type) is nonzero, else b; a and b of the same type.
JitValue dsp_JitSelect(JitBuilder* builder, JitValue condition, JitValue a, JitValue b);
// i32 -> i64 with zero or sign extension; i64 -> i32 keeping the low 32 bits.
JitValue dsp_JitZeroExtend(JitBuilder* builder, JitValue a);
JitValue dsp_JitSignExtend(JitBuilder* builder, JitValue a);
JitValue dsp_JitTruncate(JitBuilder* builder, JitValue a);

// Load from address base + offset (base an i64); 8 and 32 bits give an i32 zero-extended.
JitValue dsp_JitLoad(JitBuilder* builder, JitWidth width, JitValue base, int32_t offset);
// Stores the low width bits of value at base + offset (an i64 value for 64 bits).
void dsp_JitStore(JitBuilder* builder, JitWidth width, JitValue value, JitValue base,
                  int32_t offset);
// Calls the host routine at a constant address with the declared signature (the platform's C
// calling convention); returns its result, or kJitNoValue when it has none.
JitValue dsp_JitCall(JitBuilder* builder, const JitSignature& signature, uint64_t address,
                     const JitValue* args, uint32_t arg_count);
// The same call, after which every value keeps the register it had: the code saves the
// caller-saved registers around it, so values live across it need no callee-saved register.
// For calls off the common path, whose cost then does not weigh on the rest of the function.
JitValue dsp_JitCallKeepingRegisters(JitBuilder* builder, const JitSignature& signature,
                                     uint64_t address, const JitValue* args, uint32_t arg_count);

// Terminators: each ends the current block.
void dsp_JitJump(JitBuilder* builder, JitBlock target, const JitValue* args, uint32_t arg_count);
// To then_block when condition (any integer type) is nonzero, else to else_block.
void dsp_JitBranch(JitBuilder* builder, JitValue condition, JitBlock then_block,
                   const JitValue* then_args, uint32_t then_count, JitBlock else_block,
                   const JitValue* else_args, uint32_t else_count);
// Returns value (kJitNoValue for a function without result).
void dsp_JitReturn(JitBuilder* builder, JitValue value);

// Ends the process after writing "DSP code generator: <message>" to standard error.
[[noreturn]] void dsp_JitFatal(const char* message);
