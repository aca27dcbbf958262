// The emitter of the DSP library: turns decoded DSP56300 instructions into one function of the
// code generator, either a block of up to 128 instructions or a single instruction. This is the
// folder's contract with the code engine (dsp/jit) and between its own modules: the block frame
// (set-up, block driver, dispatcher, finish, exits), the register cache, the deferred condition
// codes and the instruction families.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "dsp/core/core.h"
#include "dsp/decode/decode.h"
#include "dsp/jit/jit.h"

// Accumulator numbers of the whole-accumulator operations.
constexpr uint32_t kAccumulatorA = 0;
constexpr uint32_t kAccumulatorB = 1;

// The pending condition codes: what the last flag-setting instruction needs to compute them
// (kinds 0-11 as the data ALU emitters record them; kFlagsNone when nothing is pending).
constexpr uint8_t kFlagsNone = 12;
struct PendingFlags {
  uint8_t kind;
  uint8_t subtract;
  JitValue result;
  JitValue source;
  JitValue destination;
  JitValue raw;
  JitValue aux1;
  JitValue aux2;
  JitValue saturated;  // the saturation flag when recorded (the recording instruction's clamp)
};

// The register cache's flags of one nested part of a function (the function itself, a DO or
// REP body). used: read before the frame produced it, so it must be available where the frame
// begins; must_load: a read that finds the register not loaded loads it there.
struct CacheFrame {
  uint8_t used[64];
  uint8_t must_load[64];
  JitBlock load_block;
  uint8_t acc_used[2];
  uint8_t acc_must_load[2];
};

// The cache flags at an internal branch, and what each path had to store.
struct PathSnapshot {
  uint8_t dirty[64];
  uint8_t acc_dirty[2];
  uint8_t loaded[64];
  uint8_t acc_loaded[2];
  uint8_t stored[64];
  uint8_t acc_stored[2];
};

struct RegisterCache {
  uint8_t has_variable[64];
  JitVariable variable[64];
  uint8_t dirty[64];
  uint8_t loaded[64];
  JitVariable acc_variable[2];
  uint8_t acc_dirty[2];
  uint8_t acc_loaded[2];
};

// Everything the cache and the pending flags hold at one emission point; a side exit saves it
// and restores it so that the code that goes on keeps its dirty registers and flags.
struct EmitState {
  RegisterCache cache;
  CacheFrame frame;
  PendingFlags flags;
  uint32_t pending_cycles;
};

// The emitter's state while one function is compiled.
struct EmitContext {
  JitBuilder* builder;
  JitType pointer_type;
  JitValue core;            // the function's parameter
  JitVariable cycles;       // i32, the function's result
  JitVariable pc_advance;   // i32, stored into the core at every exit
  JitVariable saturation;   // i32, bit 56 of the last saturation result
  JitVariable generation;   // i32, p_generation at function entry (loaded only when used)
  JitVariable limit;        // i32, L of records replaced before they were folded (sticky L)
  JitVariable called_out;   // i32, 1 at entry and once a callback, a tracked write or a routine
                            // may have run since the last halt check (only they set halt_latch
                            // or change P while the function runs)
  bool limit_used;          // limit may be nonzero somewhere in the function
  uint32_t pending_cycles;  // cycles emitted since the last flush into the cycle variable
  PendingFlags flags;
  RegisterCache cache;
  std::vector<CacheFrame> frames;  // the top one is current
  JitBlock body_block;
  DspCore* program_core;       // read for program words at compile time, never by generated code
  const DspRangeList* spaces;  // X, Y, P
  uint32_t address_mask;
  uint32_t p_size;

  // Block-driver state of the instruction being emitted.
  bool block_mode;       // a block (true) or a single instruction (false)
  bool pc_written;       // the instruction stored pc itself (pc_advance may be 0)
  bool ends_block;       // the instruction ends its block whatever its kind says
  bool callback_access;  // it reached a callback range known at compile time
  bool generation_used;  // the entry generation must be loaded
  uint32_t next_pc;      // the address after the instruction
  // Counts the emissions that rely on the core's copy of a register that is not dirty (stores,
  // write-backs, reloads, invalidations). A loop body that leaves it unchanged keeps every
  // register in its variable, so its back edge needs no reconciling.
  uint32_t core_syncs;
  uint32_t loop_depth;  // inline loops open around the instruction being emitted
};

// ---- Block frame (block.cpp) -----------------------------------------------------------------

// Starts a function in the builder (signature already set): variables, entry, load and body
// blocks, the function's own cache frame.
void dsp_EmitSetUp(EmitContext* ctx, JitBuilder* builder, JitType pointer_type, DspCore* core);
// Compiles up to budget instructions from start; the block stops before stop. Returns the end
// address (after the last instruction compiled).
uint32_t dsp_EmitBlock(EmitContext* ctx, uint32_t start, uint32_t budget, uint32_t stop);
// Emits one instruction through its family emitter.
void dsp_EmitDispatch(EmitContext* ctx, const DecodedInstruction& instruction, uint32_t pc,
                      uint32_t next_word);
// Completes the function: fold flags, store dirty registers and pc_advance, return cycles,
// fill the load block.
void dsp_EmitFinish(EmitContext* ctx);

// Operations for the family emitters.
void dsp_EmitSetPcAdvance(EmitContext* ctx, uint32_t advance);
void dsp_EmitAddCycles(EmitContext* ctx, uint32_t cycles);
void dsp_EmitFlushCycles(EmitContext* ctx);
// Stores value & 0xFFFFFF into the core's pc; the block end then takes it when pc_advance is 0.
void dsp_EmitStorePc(EmitContext* ctx, JitValue value);
// Leaves the function at once with pc = next: flags folded, dirty registers stored, cycles
// returned. The emission state is kept for the code that follows (a path of its own).
void dsp_EmitSideExit(EmitContext* ctx, uint32_t next);
// After a peripheral access: leaves the block with pc = next when the halt latch is set or a
// callback changed P memory.
void dsp_EmitHaltCheck(EmitContext* ctx, uint32_t next);
// Subroutine-call and loop-entry push of (ssh, ssl) with the narrow stack write-back.
void dsp_EmitPushCall(EmitContext* ctx, JitValue ssh, JitValue ssl);
// Pop with the narrow write-back; the result is SSH | SSL << 32 (i64).
JitValue dsp_EmitPopPacked(EmitContext* ctx);
// Pop as a full call out; gives SSH and SSL.
void dsp_EmitPopPair(EmitContext* ctx, JitValue* ssh, JitValue* ssl);
// A call out of a core routine (core, u32 value) without result.
void dsp_EmitRoutineCall(EmitContext* ctx, void (*routine)(DspCore*, uint32_t), JitValue value);
// dsp_ReadAccumulatorLimited of A or B: value in bits 0-23, in-range flag in bit 24.
JitValue dsp_EmitLimitedAccumulatorRead(EmitContext* ctx, uint32_t accumulator);
// Opens a nested cache frame (DO and REP bodies); its load block is returned.
JitBlock dsp_EmitOpenFrame(EmitContext* ctx);
// Closes the current nested frame and jumps from its load block to code_block; the caller then
// switches to the block where emission goes on.
void dsp_EmitCloseFrame(EmitContext* ctx, JitBlock code_block);
// (value >> n) & 1 of a 64-bit value, as an i32.
JitValue dsp_EmitBitOf(EmitContext* ctx, JitValue value, uint32_t n);
// Sets bit source (0-63) of the core's low pending word.
void dsp_EmitRaiseInterrupt(EmitContext* ctx, uint32_t source);
// Saves and restores the whole emission state around code of a path of its own.
void dsp_EmitSaveState(const EmitContext* ctx, EmitState* state);
void dsp_EmitRestoreState(EmitContext* ctx, const EmitState& state);

// Small builder shorthands.
JitValue dsp_EmitConst32(EmitContext* ctx, uint32_t value);
JitValue dsp_EmitConst64(EmitContext* ctx, uint64_t value);
JitValue dsp_EmitLoadCore(EmitContext* ctx, JitWidth width, size_t offset);
void dsp_EmitStoreCore(EmitContext* ctx, JitWidth width, JitValue value, size_t offset);

// ---- Register cache (regs.cpp) ---------------------------------------------------------------

// True for the 36 register codes that live in variables.
bool dsp_IsCachedRegister(uint32_t code);
// Creates the variables of the cached registers and accumulators (defined as 0).
void dsp_EmitCacheSetUp(EmitContext* ctx);
JitValue dsp_EmitReadRegister(EmitContext* ctx, uint32_t code);
void dsp_EmitWriteRegister(EmitContext* ctx, uint32_t code, JitValue value);
// The whole accumulator (i64, 56 bits) and its write.
JitValue dsp_EmitReadAccumulator(EmitContext* ctx, uint32_t accumulator);
void dsp_EmitWriteAccumulator(EmitContext* ctx, uint32_t accumulator, JitValue value);
void dsp_EmitLoadAccumulator(EmitContext* ctx, uint32_t accumulator);
void dsp_EmitStoreAccumulator(EmitContext* ctx, uint32_t accumulator);
JitValue dsp_EmitComposeAccumulator(EmitContext* ctx, JitValue a2, JitValue a1, JitValue a0);
// Part 0 (bits 0-23), 1 (bits 24-47) or 2 (bits 48-55) of a 56-bit value, as an i32.
JitValue dsp_EmitAccumulatorPart(EmitContext* ctx, JitValue value, uint32_t part);
JitValue dsp_EmitWordToAccumulator(EmitContext* ctx, JitValue word);
JitValue dsp_EmitPairToAccumulator(EmitContext* ctx, uint32_t high_code, uint32_t low_code);
void dsp_EmitWriteAccumulator10(EmitContext* ctx, uint32_t accumulator, JitValue high,
                                JitValue low);
// Write-backs: before a call out, at the end of the function, of the stack registers.
void dsp_EmitFlushRegisters(EmitContext* ctx);
void dsp_EmitFlushAll(EmitContext* ctx);
void dsp_EmitFlushStackRegisters(EmitContext* ctx);
// After a call out: every cached register is reloaded at its next use.
void dsp_EmitInvalidateAll(EmitContext* ctx);
// A call out on one path of a branch, leaving the cache flags as they are: before it every
// dirty register is stored (it stays dirty), after it every loaded register is loaded again
// from the core. After the join, dsp_EmitMustLoadUnloaded makes later reads of registers not
// loaded take the core's value.
void dsp_EmitWriteBackForCall(EmitContext* ctx);
void dsp_EmitReloadAfterCall(EmitContext* ctx);
void dsp_EmitMustLoadUnloaded(EmitContext* ctx);
// After a routine that changes only one register in the core (SR).
void dsp_EmitInvalidateRegister(EmitContext* ctx, uint32_t code);
// Internal branches: snapshot before, end each path, join after.
void dsp_EmitTakeSnapshot(EmitContext* ctx, PathSnapshot* snapshot);
// Makes the cache as clean and as loaded as target (a snapshot taken where a loop body begins)
// and loads the registers the current frame reads before producing them: what is dirty here
// and not there is stored, what is loaded there (or used by the frame) and not here is loaded.
void dsp_EmitReconcile(EmitContext* ctx, const PathSnapshot& target);
// Registers a routine on one path changed in the core: the join reloads them.
void dsp_EmitMarkChangedInCore(PathSnapshot* snapshot, std::initializer_list<uint32_t> codes);
void dsp_EmitEndPath(EmitContext* ctx, PathSnapshot* snapshot);
void dsp_EmitJoinPaths(EmitContext* ctx, const PathSnapshot& snapshot);
// Move views.
JitValue dsp_EmitReadMoveSource(EmitContext* ctx, uint32_t code);
void dsp_EmitWriteMoveDestination(EmitContext* ctx, uint32_t code, JitValue value);
void dsp_EmitReadLongPair(EmitContext* ctx, uint32_t lll, JitValue* x_word, JitValue* y_word);
void dsp_EmitWriteLongPair(EmitContext* ctx, uint32_t lll, JitValue x_word, JitValue y_word);
void dsp_EmitReadLimitedPair(EmitContext* ctx, uint32_t accumulator, JitValue* high, JitValue* low);

// ---- Deferred condition codes (flags.cpp) ----------------------------------------------------

// Folds the pending condition codes into SR (nothing when none are pending).
void dsp_EmitMaterializeFlags(EmitContext* ctx);
// Drops the pending condition codes (SR is being replaced).
void dsp_EmitDropFlags(EmitContext* ctx);
// Replaces the pending record; a kind that keeps condition code bits which the pending record
// would change folds that record first, so the kept bits are the previous instruction's.
void dsp_EmitRecordFlags(EmitContext* ctx, const PendingFlags& flags);
// E, U, N and Z of a 56-bit value into the core's SR (SR is reloaded at its next use).
void dsp_EmitFlagsEunz(EmitContext* ctx, JitValue value);
// Arithmetic saturation of a 56-bit value under SR SM; the saturation flag follows the outcome.
JitValue dsp_EmitSaturate(EmitContext* ctx, JitValue value);
// sr OR (flag << 1) OR (flag << 6): V and L from a 0/1 value.
JitValue dsp_EmitSetOverflowLimit(EmitContext* ctx, JitValue sr, JitValue flag);
// V (and L) of a + b = r written into SR; C is kept.
void dsp_EmitAddOverflow(EmitContext* ctx, JitValue a, JitValue b, JitValue r);
// C from bit 56 of raw and V (and L) of a + b, or of b - a when subtract, written into SR.
void dsp_EmitCarryOverflow(EmitContext* ctx, JitValue a, JitValue b, JitValue raw, bool subtract);

// The pending-flag kinds.
constexpr uint8_t kFlagsArith = 0;
constexpr uint8_t kFlagsClearV = 1;
constexpr uint8_t kFlagsEunz = 2;
constexpr uint8_t kFlagsClearVSat = 3;
constexpr uint8_t kFlagsAddVSat = 4;
constexpr uint8_t kFlagsFlagVSat = 5;
constexpr uint8_t kFlagsEunzSat = 6;
constexpr uint8_t kFlagsCompare = 7;
constexpr uint8_t kFlagsArithAdjust = 8;
constexpr uint8_t kFlagsAddV = 9;
constexpr uint8_t kFlagsBits = 10;
constexpr uint8_t kFlagsLogic24 = 11;

// A call of a host routine with the core pointer among args as the caller places it.
JitValue dsp_EmitCall(EmitContext* ctx, const void* routine, std::initializer_list<JitType> params,
                      JitType result, std::initializer_list<JitValue> args);
// The same for a call on a path of its own (a modifier's address update, a callback), which
// leaves every value in its host register: the common path around it keeps all registers.
JitValue dsp_EmitCallOffPath(EmitContext* ctx, const void* routine,
                             std::initializer_list<JitType> params, JitType result,
                             std::initializer_list<JitValue> args);
// Stores SR into the core when the cache holds it dirty (before a routine that reads SR).
void dsp_EmitStoreSrIfDirty(EmitContext* ctx);

// ---- Parallel data ALU (alu.cpp) -------------------------------------------------------------

constexpr uint64_t kAccumulatorMask = (uint64_t(1) << 56) - 1;

// The data ALU operation of a parallel instruction (kinds 0 and 40 emit nothing).
void dsp_EmitParallelAlu(EmitContext* ctx, const ParallelAluOp& op);
// True when the operation writes accumulator (0 A, 1 B), decided from the operation alone.
bool dsp_AluWritesAccumulator(const ParallelAluOp& op, uint32_t accumulator);
// D +/- operand: written and saturated when write is set (records arith), else a compare
// (records compare, which never merges the saturation flag).
void dsp_EmitAccumulate(EmitContext* ctx, JitValue operand, uint32_t d, bool subtract, bool write);
// x >> 1 with bit 55 kept, and the 56-bit magnitude.
JitValue dsp_EmitShiftRightOne(EmitContext* ctx, JitValue x);
JitValue dsp_EmitMagnitude(EmitContext* ctx, JitValue x);
// The fractional product of two 24-bit data registers in accumulator form, negated when asked.
JitValue dsp_EmitProduct(EmitContext* ctx, uint32_t s1, uint32_t s2, bool negate);
// dsp_RoundResult of a 56-bit value (SR stored first when dirty).
JitValue dsp_EmitRoundCall(EmitContext* ctx, JitValue x);

// ---- Address generation and memory access (memory.cpp) ---------------------------------------

// An evaluated effective address: a run-time value, also known at compile time for the
// absolute and immediate forms; immediate: the value is the data itself.
struct EffectiveAddress {
  JitValue address;
  bool immediate;
  bool constant;
  uint32_t constant_address;
};
EffectiveAddress dsp_EmitEffectiveAddress(EmitContext* ctx, uint32_t ea, uint32_t extension);
// Rn advanced by step under Mn: inline when Mn is linear, dsp_UpdateAddress otherwise;
// subtract_n marks the (Rn)-Nn form, which reverse carry subtracts rather than adds.
void dsp_EmitUpdateAddressRegister(EmitContext* ctx, uint32_t n, JitValue step, bool subtract_n);
JitValue dsp_EmitReadMemory(EmitContext* ctx, uint32_t space, JitValue address);
void dsp_EmitWriteMemory(EmitContext* ctx, uint32_t space, JitValue address, JitValue value);
JitValue dsp_EmitReadMemoryAt(EmitContext* ctx, uint32_t space, uint32_t address);
void dsp_EmitWriteMemoryAt(EmitContext* ctx, uint32_t space, uint32_t address, JitValue value);
// The word of an operand: the immediate itself, or memory at the (compile-time when known)
// address; and the write of one.
JitValue dsp_EmitReadOperand(EmitContext* ctx, uint32_t space, const EffectiveAddress& ea);
void dsp_EmitWriteOperand(EmitContext* ctx, uint32_t space, const EffectiveAddress& ea,
                          JitValue value);

// ---- Moves (moves.cpp) -----------------------------------------------------------------------

// Emits a move instruction (kinds 0, 120-133, 143-146, 171) and plock/punlock ea (175, 177).
void dsp_EmitMove(EmitContext* ctx, const DecodedInstruction& instruction, uint32_t pc,
                  uint32_t extension);

// A pending record of kind with its result, the other slots empty; value AND M56; the
// instruction's pc_advance and cycles (alu.cpp).
PendingFlags dsp_FlagRecord(uint8_t kind, JitValue result);
JitValue dsp_EmitMask56(EmitContext* ctx, JitValue value);
void dsp_EmitBegin(EmitContext* ctx, uint32_t words, uint32_t cycles);

// ---- Multiplies and arithmetic without a move (arith.cpp) ------------------------------------

// MPY, MPYR, MAC, MACR S,#n,D.
void dsp_EmitMpyShifted(EmitContext* ctx, const DecodedInstruction& instruction);
// MPYI, MPYRI, MACI, MACRI #xxxx,S,D (the immediate is the extension word).
void dsp_EmitMpyImmediate(EmitContext* ctx, const DecodedInstruction& instruction,
                          uint32_t extension);
void dsp_EmitDmac(EmitContext* ctx, const DecodedInstruction& instruction);
void dsp_EmitMacMixed(EmitContext* ctx, const DecodedInstruction& instruction);
void dsp_EmitMpyMixed(EmitContext* ctx, const DecodedInstruction& instruction);
// ADD, SUB and CMP with #xx or #xxxx (kinds 1-6).
void dsp_EmitImmediateArithmetic(EmitContext* ctx, const DecodedInstruction& instruction,
                                 uint32_t extension);
void dsp_EmitIncDec(EmitContext* ctx, uint32_t d, bool decrement);
// ASL and ASR by #ii or by bits 0-5 of a register.
void dsp_EmitShiftImmediate(EmitContext* ctx, const DecodedInstruction& instruction, bool left);
void dsp_EmitShiftRegister(EmitContext* ctx, const DecodedInstruction& instruction, bool left);
void dsp_EmitDiv(EmitContext* ctx, const DecodedInstruction& instruction);
void dsp_EmitCmpu(EmitContext* ctx, const DecodedInstruction& instruction);
void dsp_EmitNorm(EmitContext* ctx, const DecodedInstruction& instruction);
void dsp_EmitNormf(EmitContext* ctx, uint64_t source, uint32_t d);
// Tcc: the transfers on a path of their own under the internal-branch protocol.
void dsp_EmitTcc(EmitContext* ctx, const DecodedInstruction& instruction);

// ---- Bit and bit-field instructions (bits.cpp) -----------------------------------------------

// Operations: 0 BCLR, 1 BSET, 2 BCHG, 3 BTST. C always takes bit n as it was.
void dsp_EmitBitOpEa(EmitContext* ctx, uint32_t space, uint32_t ea, uint32_t n, uint32_t operation,
                     uint32_t extension);
void dsp_EmitBitOpAbsolute(EmitContext* ctx, uint32_t space, uint32_t aa, uint32_t n,
                           uint32_t operation);
void dsp_EmitBitOpPeripheral(EmitContext* ctx, uint32_t space, uint32_t pp, uint32_t n,
                             uint32_t operation);
void dsp_EmitBitOpShortPeripheral(EmitContext* ctx, uint32_t space, uint32_t qq, uint32_t n,
                                  uint32_t operation);
void dsp_EmitBitOpRegister(EmitContext* ctx, uint32_t code, uint32_t n, uint32_t operation);
// The new word of an operation (false for BTST, which writes nothing).
bool dsp_EmitBitOpValue(EmitContext* ctx, JitValue value, uint32_t n, uint32_t operation,
                        JitValue* updated);
// SR's C := bit n of value.
void dsp_EmitSetCarryFromBit(EmitContext* ctx, JitValue value, uint32_t n);
// AND (0), OR (1), EOR (2) of D1 with an immediate; length 1 or 2 words.
void dsp_EmitLogicImmediate(EmitContext* ctx, uint32_t d, uint32_t immediate, uint32_t length,
                            uint32_t operation);
void dsp_EmitLslImmediate(EmitContext* ctx, uint32_t count, uint32_t d);
void dsp_EmitLsrImmediate(EmitContext* ctx, uint32_t count, uint32_t d);
void dsp_EmitLslRegister(EmitContext* ctx, uint32_t code, uint32_t d);
void dsp_EmitLsrRegister(EmitContext* ctx, uint32_t code, uint32_t d);
// EE: 0 MR, 1 CCR, 2 COM, 3 EOM.
void dsp_EmitOri(EmitContext* ctx, uint32_t immediate, uint32_t ee);
void dsp_EmitAndi(EmitContext* ctx, uint32_t immediate, uint32_t ee);
void dsp_EmitExtract(EmitContext* ctx, bool register_form, uint32_t s1, uint32_t s2, uint32_t d,
                     uint32_t extension, bool is_unsigned);
void dsp_EmitInsert(EmitContext* ctx, bool register_form, uint32_t s1, uint32_t s2, uint32_t d,
                    uint32_t extension);
void dsp_EmitMerge(EmitContext* ctx, uint32_t code, uint32_t d);
void dsp_EmitClb(EmitContext* ctx, uint32_t s, uint32_t d);

// Emits the data ALU, bit and bit-field instructions without a move (data.cpp); false when
// the kind is not one of them.
bool dsp_EmitDataInstruction(EmitContext* ctx, const DecodedInstruction& instruction,
                             uint32_t next_word);

// ---- Control instructions (control.cpp) ------------------------------------------------------

// 1 when condition cc (0-15) holds on SR, else 0 (i32).
JitValue dsp_EmitCondition(EmitContext* ctx, uint32_t cc);
void dsp_EmitNop(EmitContext* ctx);
void dsp_EmitReset(EmitContext* ctx);
void dsp_EmitStop(EmitContext* ctx);
void dsp_EmitWait(EmitContext* ctx);
void dsp_EmitIllegal(EmitContext* ctx);
void dsp_EmitTrap(EmitContext* ctx);
void dsp_EmitTrapcc(EmitContext* ctx, uint32_t cc);
void dsp_EmitNoOperation(EmitContext* ctx, uint32_t advance);

// ---- Branches, jumps, calls and returns (branches.cpp) ---------------------------------------

// A two-way branch on an i32 condition whose paths meet again: Open emits the branch and goes
// on with the taken path, Else ends it and goes on with the fall path, Close ends that and
// joins (what either path stored is reloaded after the join).
struct TwoWayBranch {
  PathSnapshot snapshot;
  JitBlock fall;
  JitBlock join;
};
void dsp_EmitBranchOpen(EmitContext* ctx, JitValue condition, TwoWayBranch* branch);
void dsp_EmitBranchElse(EmitContext* ctx, TwoWayBranch* branch);
void dsp_EmitBranchClose(EmitContext* ctx, TwoWayBranch* branch);

// Bcc, BRA, BSR, BScc, Jcc, JMP, JSR, JScc in every target form (kinds 24-35, 37-44).
void dsp_EmitBranch(EmitContext* ctx, const DecodedInstruction& instruction, uint32_t pc,
                    uint32_t extension);
// The operand of a bit-test branch: memory at ea, aa, pp or qq of X or Y, or a register.
enum class BitTestSource : uint8_t { Ea, Absolute, Peripheral, PeripheralQ, Register };
struct BitTestOperand {
  BitTestSource source;
  uint32_t space;
  uint32_t field;  // ea field, short address or register code
};
// variant: 0 jump, 1 jump to subroutine, 2 branch, 3 branch to subroutine.
void dsp_EmitBitTestBranch(EmitContext* ctx, const BitTestOperand& operand, uint32_t bit,
                           uint32_t target_word, bool set, uint32_t variant, uint32_t pc);
// The bit-test kinds 65-104 through dsp_EmitBitTestBranch.
void dsp_EmitBitTestKind(EmitContext* ctx, const DecodedInstruction& instruction, uint32_t pc,
                         uint32_t extension);
void dsp_EmitRts(EmitContext* ctx);
void dsp_EmitRti(EmitContext* ctx);
// IFcc (update false) and IFcc.U (update true) around the data ALU operation of the word.
void dsp_EmitIfcc(EmitContext* ctx, uint32_t word, const ParallelAluOp& op, bool update);

// ---- Hardware loops (loops.cpp) --------------------------------------------------------------

// Kinds that may not follow a REP (the pair then runs by single steps) and may not stand in an
// inline loop body.
bool dsp_AllowedAfterRep(const DecodedInstruction& instruction);
// Compile-time analysis of a DO or DOR body [start, la]: whether it compiles inline inside a
// block bounded by bound, and how many instructions it counts.
bool dsp_CanInlineLoop(EmitContext* ctx, uint32_t start, uint32_t la, uint32_t bound,
                       uint32_t depth);
uint32_t dsp_CountLoopInstructions(EmitContext* ctx, uint32_t start, uint32_t la);
// Compiles the DO or DOR at pc with its body [pc + 2, la] inline.
void dsp_EmitInlineDo(EmitContext* ctx, const DecodedInstruction& instruction, uint32_t pc,
                      uint32_t la);
// Compiles the REP at pc with the instruction it repeats; returns the address after that
// instruction.
uint32_t dsp_EmitInlineRep(EmitContext* ctx, const DecodedInstruction& instruction, uint32_t pc);
// The run-time forms: DO and DOR with a count (kinds 105-108, 110-113), DO and DOR FOREVER,
// ENDDO, BRKcc and REP (116-119), which set up the loop state for the run loop.
void dsp_EmitDo(EmitContext* ctx, const DecodedInstruction& instruction, uint32_t pc,
                uint32_t extension);
void dsp_EmitDoForever(EmitContext* ctx, uint32_t pc, uint32_t extension, bool dor);
void dsp_EmitEnddo(EmitContext* ctx);
void dsp_EmitBrkcc(EmitContext* ctx, uint32_t cc);
void dsp_EmitRep(EmitContext* ctx, const DecodedInstruction& instruction);
// The shared steps.
void dsp_EmitLoopEnter(EmitContext* ctx, JitValue la, JitValue count, uint32_t loop_start,
                       bool forever);
void dsp_EmitLoopExit(EmitContext* ctx);
// Where an inline loop that has spent the run's budget hands over to the run loop: a DO at its
// loop start (it goes on as a run-time loop), a REP at its repeated instruction (it goes on by
// single steps with rep_active set).
struct LoopResume {
  uint32_t pc;
  bool rep;
};
// LC (already decremented) of 0 goes to exit; otherwise, once the cycles of the function reach
// the core's budget_carry, the function returns with the loop state of the run-time loop at
// resume, and else the next pass starts at body.
void dsp_EmitLoopBackEdge(EmitContext* ctx, JitBlock body, JitBlock exit, const LoopResume& resume);
