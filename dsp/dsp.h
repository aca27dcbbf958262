/* DSP56300 emulator library: runs DSP56300 cores over memory that the host lends. Plain records
 * and plain functions with unmangled names; the library keeps no global state and starts no
 * threads, and every entry point runs on its caller's thread. This is the library's contract
 * with its host. Violated preconditions and allocation failures end the process after a message
 * on standard error; no error code is ever returned. */
#ifndef KV_DSP_DSP_H
#define KV_DSP_DSP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One DSP56300 core with its memory map and its compiled code; opaque to the host. */
typedef struct DspHandle DspHandle;

/* Reads one word of a callback range; the library keeps the low 24 bits of the result. */
typedef uint32_t (*DspReadCallback)(void* context, uint32_t address);

/* Writes one word of a callback range; the value arrives already cut to 24 bits. */
typedef void (*DspWriteCallback)(void* context, uint32_t address, uint32_t value);

/* The space numbers of dsp_ReadMemory and dsp_WriteMemory; any other number is unmapped. */
typedef enum DspMemorySpace { DSP_SPACE_X = 0, DSP_SPACE_Y = 1, DSP_SPACE_P = 2 } DspMemorySpace;

/* The kind value that marks a callback range; every other value is a word-buffer range. */
#define DSP_MAP_CALLBACK 1u

/* One address range [first, end) of a memory space, backed by a host word array or callbacks.
 * Address a of a buffer range lives in buffer[a - first + word_offset]. The array and the
 * context must stay valid until dsp_Destroy; the entry itself is copied by dsp_Create. */
typedef struct DspMapEntry {
  uint32_t first;              /* first address of the range (inclusive) */
  uint32_t end;                /* end address (exclusive) */
  uint32_t kind;               /* DSP_MAP_CALLBACK, or any other value for a word buffer */
  uint32_t reserved_kind_slot; /* padding of the 8-byte slot; not read */
  union {
    uint32_t* buffer; /* buffer range: the host's array of 32-bit words */
    void* context;    /* callback range: passed to both callbacks */
  };
  union {
    uint32_t word_offset; /* buffer range: index of the element holding address first */
    DspReadCallback read; /* callback range: must not be null */
  };
  DspWriteCallback write; /* callback range: must not be null; not read for buffer ranges */
} DspMapEntry;

/* The memory map of a new core; read once by dsp_Create and not kept. A null entry pointer or
 * a zero count gives an empty list for that space. */
typedef struct DspConfig {
  const DspMapEntry* x_entries;
  uint32_t x_count;
  uint32_t reserved_x; /* upper half of the 64-bit count slot; must be zero */
  const DspMapEntry* y_entries;
  uint32_t y_count;
  uint32_t reserved_y;
  const DspMapEntry* p_entries;
  uint32_t p_count;
  uint32_t reserved_p;
  uint32_t address_mask; /* only the low 24 bits count; 0 means 0xFFFFFF */
  uint32_t reserved_mask;
} DspConfig;

/* The snapshot of dsp_GetState and dsp_SetState, 572 bytes, little-endian. Its byte layout is
 * stored as is in state dump files, so every offset is fixed. Padding is left untouched. */
typedef struct DspState {
  uint32_t pc;         /* 0x00 program counter (24 bits) */
  uint32_t pc_advance; /* 0x04 what the single-step path adds to pc after this instruction */
  uint8_t rep_first;   /* 0x08 set by a REP on the single-step path */
  uint8_t pad_09[3];
  uint32_t cycles;      /* 0x0C cycle counter, wraps at 2^32 */
  int32_t budget_carry; /* 0x10 cycle budget carried between runs */
  uint8_t pad_14[4];
  uint32_t pending[4];   /* 0x18 128 pending-interrupt bits, bit n = source n (two LE u64) */
  uint8_t irq_countdown; /* 0x28 countdown of the interrupt sequence (5..0) */
  uint8_t pad_29[3];
  uint32_t irq_vector;       /* 0x2C vector of the interrupt in progress; 0xFFFF idle */
  uint32_t irq_return_pc;    /* 0x30 pc to resume after a fast interrupt; 0xFFFF idle */
  uint8_t irq_state;         /* 0x34 0 none, 1 fast sequence, 2 long interrupt */
  uint8_t irq_priority[128]; /* 0x35 priority 0-3 of each source; 0xFF disabled */
  uint8_t irq_level;         /* 0xB5 mask level a long interrupt writes into SR */
  uint8_t pad_b6[2];
  uint8_t rep_active; /* 0xB8 1 while a REP repeats on the single-step path */
  uint8_t halt;       /* 0xB9 host halt flag */
  uint8_t run_state;  /* 0xBA 0 running, 1 WAIT, 2 STOP */
  uint8_t pad_bb;
  uint32_t regs[64];      /* 0xBC register file by DSP56300 register code */
  uint32_t ssh_stack[16]; /* 0x1BC SSH halves of the system stack */
  uint32_t ssl_stack[16]; /* 0x1FC SSL halves of the system stack */
} DspState;

/* A new core over the given map (null: nothing mapped), in the reset state, no compiled code. */
DspHandle* dsp_Create(const DspConfig* config);

/* Frees the core, its range lists and all compiled code; a null handle is accepted. */
void dsp_Destroy(DspHandle* handle);

/* Registers, interrupt state and counters back to reset; new P dirty state; code flushed.
 * The memory map and the address mask stay. */
void dsp_Reset(DspHandle* handle);

/* Drops every compiled block and cached instruction. */
void dsp_FlushCode(DspHandle* handle);

/* Runs compiled blocks until the budget (added to the carried budget) is spent, the core halts,
 * waits or stops. A block may overrun; the overrun is paid from the next call. A call while
 * halted does nothing and keeps no budget. */
void dsp_Run(DspHandle* handle, int32_t cycles);

/* Executes exactly one instruction (also while halted, waiting or stopped), with the loop,
 * REP and interrupt work that follows it; returns its cycles. */
uint32_t dsp_Step(DspHandle* handle);

/* One 24-bit word through the space's range list; 0 when unmapped or the space is unknown. */
uint32_t dsp_ReadMemory(DspHandle* handle, uint32_t space, uint32_t address);

/* Writes one word (cut to 24 bits) through the range list; dropped when unmapped. A P word that
 * changes marks its compiled code stale; the write reaches the range even when unchanged. */
void dsp_WriteMemory(DspHandle* handle, uint32_t space, uint32_t address, uint32_t value);

/* Copies the snapshot of the core out; padding bytes of *out are left as they were. */
void dsp_GetState(DspHandle* handle, DspState* out);

/* Loads a snapshot: every register is cut to its width (R, N and M to the address mask),
 * unknown irq_state and run_state values load as 0. Compiled code is kept. */
void dsp_SetState(DspHandle* handle, const DspState* state);

/* The cycle counter. */
uint32_t dsp_GetCycles(DspHandle* handle);

/* Sets the cycle counter. */
void dsp_SetCycles(DspHandle* handle, uint32_t cycles);

/* The host halt flag. */
uint8_t dsp_GetHalt(DspHandle* handle);

/* Sets the halt flag; a nonzero value also stops the running block after the current
 * instruction. May be called from inside this handle's callbacks. */
void dsp_SetHalt(DspHandle* handle, uint8_t halt);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* KV_DSP_DSP_H */
