// The core of the DSP library, private to the library: the architectural state of one DSP56300
// core with its host-lent memory map, the memory and stack routines that the run loop and
// compiled code share, and the routines that compiled code calls for mode-dependent work.
// Compiled code receives a DspCore pointer and reaches its fields at constant offsets, so the
// record is plain data (standard layout) and everything it points to is allocated at create.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "dsp/decode/decode.h"
#include "dsp/dsp.h"

// One converted map entry. A range with a read callback is a callback range; any other is a
// word-buffer range over buffer[address - first + word_offset].
struct DspRange {
  DspReadCallback read;    // null for a buffer range
  DspWriteCallback write;  // callback range only
  uint32_t* buffer;        // buffer range only
  void* context;           // callback range only
  uint32_t word_offset;    // buffer range only
  uint32_t first;          // inclusive
  uint32_t end;            // exclusive; a range with end <= first holds no address
  uint32_t aliases_p;      // X or Y buffer range whose words are also P words of a P buffer range
};

// One space's ranges in entry order; the first match wins.
struct DspRangeList {
  DspRange* ranges;
  uint32_t count;
};

// The three spaces by DspMemorySpace number.
constexpr uint32_t kDspSpaceCount = 3;

// Interrupt sources the library raises itself.
constexpr uint32_t kDspSourceStackError = 1;

// SR bits.
constexpr uint32_t kSrCarry = 1u << 0;
constexpr uint32_t kSrOverflow = 1u << 1;
constexpr uint32_t kSrZero = 1u << 2;
constexpr uint32_t kSrNegative = 1u << 3;
constexpr uint32_t kSrUnnormalized = 1u << 4;
constexpr uint32_t kSrExtension = 1u << 5;
constexpr uint32_t kSrLimit = 1u << 6;
constexpr uint32_t kSrScaling = 1u << 7;
constexpr uint32_t kSrScaleDown = 1u << 10;   // S0
constexpr uint32_t kSrScaleUp = 1u << 11;     // S1
constexpr uint32_t kSrSaturation = 1u << 20;  // SM
constexpr uint32_t kSrRounding = 1u << 21;    // RM: 1 two's-complement, 0 convergent
constexpr uint32_t kSrReset = 0xC00300;

// OMR bits.
constexpr uint32_t kOmrStackInY = 1u << 16;        // XYS
constexpr uint32_t kOmrStackUnderflow = 1u << 17;  // EUN
constexpr uint32_t kOmrStackOverflow = 1u << 18;   // EOV
constexpr uint32_t kOmrStackSpilled = 1u << 19;    // WRP
constexpr uint32_t kOmrStackExtension = 1u << 20;  // SEN
constexpr uint32_t kOmrReset = 0x300;

// SP bits without the stack extension.
constexpr uint32_t kSpPointer = 0x0F;
constexpr uint32_t kSpStackError = 0x10;  // SE
constexpr uint32_t kSpUnderflow = 0x20;   // UF

// The architectural state of one core and its memory map, in the order compiled code and the
// state snapshot rely on.
struct DspCore {
  uint64_t* p_dirty;            // one bit per P address below p_size
  uint32_t p_dirty_words;       // u64 words of p_dirty
  uint32_t p_generation;        // bumped (wrapping) by every tracked P write that changes a word
  uint32_t* p_word_generation;  // per P address below p_size: p_generation of its last change
  DspRangeList spaces[kDspSpaceCount];  // X, Y, P
  uint8_t irq_priority[128];            // 0-3, 0xFF disabled
  uint64_t pending[2];                  // bit n = source n
  uint32_t irq_vector;
  uint32_t irq_return_pc;
  uint8_t irq_countdown;
  uint8_t irq_level;
  uint8_t irq_state;
  uint32_t regs[64];  // by register code, right-aligned, upper bits zero
  uint32_t ssh_stack[16];
  uint32_t ssl_stack[16];
  uint32_t pc;
  uint32_t pc_advance;
  uint32_t cycles;
  int32_t budget_carry;
  uint32_t address_mask;  // never 0
  uint32_t mode_warned;   // one-time warning bits: 1 SC, 2 SA, 4 DM, 8 MS
  uint8_t rep_active;
  uint8_t rep_first;
  uint8_t halt;
  uint8_t halt_latch;
  uint8_t run_state;
  uint8_t code_stale;  // p_generation wrapped: every block is compiled again before it runs
  uint32_t p_size;     // highest end of the P ranges at create; sizes p_dirty and the block table
};

static_assert(std::is_standard_layout_v<DspCore>, "compiled code addresses DspCore by offsets");

// The code engine of a handle: the code module, the block table of p_size entries and the
// single-instruction cache. It lives with the code generator of the library.
struct DspCodeEngine;

// A new engine with an empty block table of p_size entries and an empty cache.
DspCodeEngine* dsp_CreateCodeEngine(uint32_t p_size, uint32_t address_mask);

// Drops every compiled block and cached instruction.
void dsp_FlushCodeEngine(DspCodeEngine* engine);

// Releases the engine and all its code memory; null accepted.
void dsp_DestroyCodeEngine(DspCodeEngine* engine);

// Compiled code: takes the core, returns the DSP cycles it consumed.
using DspCompiledFunction = int32_t (*)(DspCore*);

// One entry of the block table, per P address below p_size.
struct DspBlockEntry {
  DspCompiledFunction function;  // null when nothing is compiled here
  uint32_t end;                  // address after the block's last instruction
  uint32_t generation;           // p_generation when compiled or last found clean
  uint32_t code_bytes;           // machine code of the function
};

// The block that starts at pc (below p_size), compiled afresh when it is missing, would run
// past stop, or holds a P word changed since its generation. Clears the dirty bits it covers.
DspCompiledFunction dsp_BlockFor(DspCodeEngine* engine, DspCore* core, uint32_t pc, uint32_t stop);

// The function of the one instruction (word, next_word) at pc from the single-instruction
// cache, compiled on a miss; length gets the instruction's length in words.
DspCompiledFunction dsp_InstructionFor(DspCodeEngine* engine, DspCore* core, uint32_t pc,
                                       uint32_t word, uint32_t next_word, uint32_t* length);

// Flushes all code when the code of dropped blocks or of the single-instruction cache has
// passed the engine's limit; the run loop calls it when dsp_Run or dsp_Step is entered.
void dsp_KeepCodeBounded(DspCodeEngine* engine);

// What the engine has done since it was created; the tests' window into it.
struct DspEngineStatistics {
  uint64_t block_compiles;
  uint64_t instruction_compiles;
  uint64_t flushes;
  uint32_t cache_entries;   // single-instruction cache entries
  uint64_t code_bytes;      // machine code in the current module
  uint64_t orphaned_bytes;  // code of dropped blocks still in the module
};
DspEngineStatistics dsp_GetEngineStatistics(const DspCodeEngine* engine);

// The bound of dsp_KeepCodeBounded in bytes (16 MiB unless set).
void dsp_SetCodeLimit(DspCodeEngine* engine, uint64_t bytes);

// What the host holds: the core and its code engine.
struct DspHandle {
  DspCore core;
  DspCodeEngine* engine;
};

// Ends the process after writing the message and a line end to standard error.
[[noreturn]] void dsp_Fatal(const char* message);

// ---------------------------------------------------------------------------------------------
// Memory map
// ---------------------------------------------------------------------------------------------

// Converts the config's entries into the core's range lists, sets the address mask and p_size
// and finds X/Y buffer ranges whose storage is also P storage. Ends the process for a callback
// entry without a read or write callback.
void dsp_BuildMemoryMap(DspCore* core, const DspConfig* config);

// Frees the range lists and the dirty bitmap.
void dsp_FreeMemoryMap(DspCore* core);

// A new, all-clear P dirty bitmap of p_size bits and generation 0.
void dsp_ResetDirtyState(DspCore* core);

// One 24-bit word of a space; 0 when unmapped or the space number is not X, Y or P.
uint32_t dsp_ReadWord(DspCore* core, uint32_t space, uint32_t address);

// Writes one word (cut to 24 bits) without tracking; dropped when unmapped.
void dsp_WriteWord(DspCore* core, uint32_t space, uint32_t address, uint32_t value);

// The tracked write of the host interface and of compiled code: the word always reaches its
// range; when a P word changes (directly, or through an X/Y buffer that shares P storage) its
// dirty bit is set and the generation bumped.
void dsp_WriteTracked(DspCore* core, uint32_t space, uint32_t address, uint32_t value);

// True when any dirty bit in [first, min(end, p_size)) is set.
bool dsp_PDirtyTest(const DspCore* core, uint32_t first, uint32_t end);

// Clears the dirty bits of [first, min(end, p_size)).
void dsp_PDirtyClear(DspCore* core, uint32_t first, uint32_t end);

// ---------------------------------------------------------------------------------------------
// Core state
// ---------------------------------------------------------------------------------------------

// The reset state of registers, interrupts, counters and flags (the map stays, code is not
// touched; the caller flushes).
void dsp_ResetCoreState(DspCore* core);

// The width mask of a register code for a write into the register file (0 for codes that
// hold nothing); R, N and M follow the address mask and SP the stack extension.
uint32_t dsp_RegisterWriteMask(const DspCore* core, uint32_t code);

// Sets `pending` bit 1 when the stack-error source is enabled.
void dsp_RaiseStackError(DspCore* core);

// ---------------------------------------------------------------------------------------------
// Routines that compiled code calls (the core pointer first)
// ---------------------------------------------------------------------------------------------

// Pushes (ssh, ssl) onto the system stack; with write_ssl zero the new entry keeps its SSL half.
void dsp_StackPush(DspCore* core, uint32_t ssh, uint32_t write_ssl, uint32_t ssl);

// Pops the top entry and returns it packed as SSH | SSL << 32.
uint64_t dsp_StackPop(DspCore* core);

// Updates Rn by delta under the modifier Mn (linear, modulo, multiple wrap-around, reverse carry).
// Reverse carry does not use delta: Rn moves by Nn added with the carry running from the top
// address bit down, or subtracted so when subtract_n is set (the (Rn)-Nn form).
void dsp_UpdateAddress(DspCore* core, uint32_t n, int32_t delta, uint32_t subtract_n);

// The limited 24-bit read of accumulator A (0) or B (1) under the scaling mode, with the
// in-range flag in bit 24; sets SR L when limited and SR S by the scaling bits.
uint32_t dsp_ReadAccumulatorLimited(DspCore* core, uint32_t accumulator);

// SP := value with its stack-error side effects; the SSH and SSL mirrors follow.
void dsp_ApplyStackPointerWrite(DspCore* core, uint32_t value);

// SSL := value in the current stack slot (slot 0 holds nothing without the extension).
void dsp_ApplySslWrite(DspCore* core, uint32_t value);

// Sets SR E, U, N and Z afresh from a 56-bit result; no other SR bit changes.
void dsp_SetResultFlags(DspCore* core, uint64_t value);

// The value saturated when SR SM is set and bits 55, 48 and 47 differ; bit 56 flags it.
uint64_t dsp_SaturateResult(DspCore* core, uint64_t value);

// The 56-bit value rounded at the position of the scaling mode, convergent or two's-complement.
uint64_t dsp_RoundResult(DspCore* core, uint64_t value);
