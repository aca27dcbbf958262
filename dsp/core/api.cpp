// The library's C interface: creating and destroying cores, reset and flush, memory access
// through the range lists, the state snapshot, the cycle counter and the halt flag.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "dsp/core/core.h"

// The snapshot is stored byte for byte in state dump files.
static_assert(sizeof(DspState) == 572, "DspState layout");
// Inserting or resizing a field shifts everything after it and trips one of these checks. The end
// adds up as well: ssl_stack starts at 0x1FC (508) and its 16 words take 64 bytes, which gives
// 572.
static_assert(offsetof(DspState, pc_advance) == 0x04);
static_assert(offsetof(DspState, rep_first) == 0x08);
static_assert(offsetof(DspState, cycles) == 0x0C);
static_assert(offsetof(DspState, budget_carry) == 0x10);
// The two 64-bit pending masks are held as four 32-bit words, filling 0x18 up to irq_countdown at
// 0x28.
static_assert(offsetof(DspState, pending) == 0x18);
static_assert(offsetof(DspState, irq_countdown) == 0x28);
static_assert(offsetof(DspState, irq_vector) == 0x2C);
static_assert(offsetof(DspState, irq_return_pc) == 0x30);
static_assert(offsetof(DspState, irq_state) == 0x34);
static_assert(offsetof(DspState, irq_priority) == 0x35);
static_assert(offsetof(DspState, irq_level) == 0xB5);
static_assert(offsetof(DspState, rep_active) == 0xB8);
static_assert(offsetof(DspState, halt) == 0xB9);
static_assert(offsetof(DspState, run_state) == 0xBA);
static_assert(offsetof(DspState, regs) == 0xBC);
static_assert(offsetof(DspState, ssh_stack) == 0x1BC);
static_assert(offsetof(DspState, ssl_stack) == 0x1FC);

// The config and entry records keep their 64-bit slots.
static_assert(sizeof(void*) != 8 || sizeof(DspMapEntry) == 40, "DspMapEntry layout");
// Where pointers are not 8 bytes wide the first operand is true and the check passes, so these
// offsets bind 64-bit builds only.
static_assert(sizeof(void*) != 8 || offsetof(DspMapEntry, buffer) == 16);
static_assert(sizeof(void*) != 8 || offsetof(DspMapEntry, word_offset) == 24);
static_assert(sizeof(void*) != 8 || offsetof(DspMapEntry, write) == 32);
static_assert(sizeof(void*) != 8 || sizeof(DspConfig) == 56, "DspConfig layout");
static_assert(sizeof(void*) != 8 || offsetof(DspConfig, y_entries) == 16);
static_assert(sizeof(void*) != 8 || offsetof(DspConfig, p_entries) == 32);
static_assert(sizeof(void*) != 8 || offsetof(DspConfig, address_mask) == 48);

namespace {

// dsp_Fatal does not return, so callers can use the result without a check of their own. The
// pointer refers into the handle and is valid only as long as the handle is.
DspCore* CoreOf(DspHandle* handle) {
  if (!handle) dsp_Fatal("DSP handle must not be null");
  return &handle->core;
}

}  // namespace

extern "C" {

// The order matters: the memory map yields the p_size and address mask that the engine is created
// with, and the engine must exist before dsp_Reset flushes it. calloc leaves every field zero
// until then. The caller owns the handle until dsp_Destroy.
DspHandle* dsp_Create(const DspConfig* config) {
  DspHandle* handle = static_cast<DspHandle*>(std::calloc(1, sizeof(DspHandle)));
  if (!handle) dsp_Fatal("DSP core: out of memory");
  DspCore* core = &handle->core;
  dsp_BuildMemoryMap(core, config);
  handle->engine = dsp_CreateCodeEngine(core->p_size, core->address_mask);
  dsp_Reset(handle);
  return handle;
}

// Unlike the other entry points, this one accepts null. The handle is freed last because the
// engine pointer and the core's map are both reached through it.
void dsp_Destroy(DspHandle* handle) {
  if (!handle) return;
  dsp_DestroyCodeEngine(handle->engine);
  dsp_FreeMemoryMap(&handle->core);
  std::free(handle);
}

// The flush belongs to the reset: the dirty state returns to generation 0, so blocks stamped with
// earlier generations must not survive it. The memory map stays as it was built.
void dsp_Reset(DspHandle* handle) {
  DspCore* core = CoreOf(handle);
  dsp_ResetCoreState(core);
  dsp_ResetDirtyState(core);
  dsp_FlushCode(handle);
}

void dsp_FlushCode(DspHandle* handle) {
  // Called only for its null check, before the handle is dereferenced below.
  CoreOf(handle);
  dsp_FlushCodeEngine(handle->engine);
}

uint32_t dsp_ReadMemory(DspHandle* handle, uint32_t space, uint32_t address) {
  return dsp_ReadWord(CoreOf(handle), space, address);
}

void dsp_WriteMemory(DspHandle* handle, uint32_t space, uint32_t address, uint32_t value) {
  // The tracked write is used so that a host change to a P word marks the code compiled from it as
  // out of date.
  dsp_WriteTracked(CoreOf(handle), space, address, value);
}

// The snapshot holds registers, stacks, interrupt state and counters. Memory contents, the address
// mask, the dirty state and halt_latch are not part of it, so a host that wants to restore a whole
// machine must save memory separately.
void dsp_GetState(DspHandle* handle, DspState* out) {
  const DspCore* core = CoreOf(handle);
  if (!out) dsp_Fatal("DSP state must not be null");
  out->pc = core->pc;
  out->pc_advance = core->pc_advance;
  out->rep_first = core->rep_first;
  out->cycles = core->cycles;
  out->budget_carry = core->budget_carry;
  for (uint32_t i = 0; i < 2; ++i) {
    // The low half goes first, so source n is bit n % 32 of word n / 32: source 70 is bit 6 of
    // core->pending[1] and lands in bit 6 of out->pending[2].
    out->pending[2 * i] = uint32_t(core->pending[i]);
    out->pending[2 * i + 1] = uint32_t(core->pending[i] >> 32);
  }
  out->irq_countdown = core->irq_countdown;
  out->irq_vector = core->irq_vector;
  out->irq_return_pc = core->irq_return_pc;
  out->irq_state = core->irq_state;
  std::memcpy(out->irq_priority, core->irq_priority, sizeof(out->irq_priority));
  out->irq_level = core->irq_level;
  out->rep_active = core->rep_active;
  out->halt = core->halt;
  out->run_state = core->run_state;
  std::memcpy(out->regs, core->regs, sizeof(out->regs));
  std::memcpy(out->ssh_stack, core->ssh_stack, sizeof(out->ssh_stack));
  std::memcpy(out->ssl_stack, core->ssl_stack, sizeof(out->ssl_stack));
}

// Loads a snapshot field by field, cutting values that the core could not hold itself. It neither
// writes memory nor flushes code, so compiled blocks stay in place.
void dsp_SetState(DspHandle* handle, const DspState* state) {
  DspCore* core = CoreOf(handle);
  if (!state) dsp_Fatal("DSP state must not be null");
  core->pc = state->pc;
  core->pc_advance = state->pc_advance;
  core->rep_first = state->rep_first;
  core->cycles = state->cycles;
  core->budget_carry = state->budget_carry;
  for (uint32_t i = 0; i < 2; ++i) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    core->pending[i] = uint64_t(state->pending[2 * i]) | uint64_t(state->pending[2 * i + 1]) << 32;
  }
  core->irq_countdown = state->irq_countdown;
  core->irq_vector = state->irq_vector;
  core->irq_return_pc = state->irq_return_pc;
  // Only 0, 1 and 2 are accepted; any other value, such as 7, is loaded as 0. run_state below
  // follows the same rule.
  core->irq_state = (state->irq_state == 1 || state->irq_state == 2) ? state->irq_state : 0;
  std::memcpy(core->irq_priority, state->irq_priority, sizeof(core->irq_priority));
  core->irq_level = state->irq_level;
  core->rep_active = state->rep_active;
  core->halt = state->halt;
  core->run_state = (state->run_state == 1 || state->run_state == 2) ? state->run_state : 0;

  // Each register keeps its width (an accumulator stays a 56-bit value, SP follows the stack
  // extension of the loaded OMR), so compiled code may rely on clear upper bits.
  core->regs[DSP_REG_OMR] = state->regs[DSP_REG_OMR] & 0xFFFFFF;
  // OMR has to be in the core before this loop, because the mask for SP is worked out from the
  // core's own OMR and would otherwise follow the previous one. Codes that hold nothing have mask
  // 0 and are cleared.
  for (uint32_t code = 0; code < 64; ++code) {
    core->regs[code] = state->regs[code] & dsp_RegisterWriteMask(core, code);
  }
  for (uint32_t i = 0; i < 16; ++i) {
    core->ssh_stack[i] = state->ssh_stack[i] & 0xFFFFFF;
    core->ssl_stack[i] = state->ssl_stack[i] & 0xFFFFFF;
  }
}

uint32_t dsp_GetCycles(DspHandle* handle) {
  return CoreOf(handle)->cycles;
}

void dsp_SetCycles(DspHandle* handle, uint32_t cycles) {
  CoreOf(handle)->cycles = cycles;
}

uint8_t dsp_GetHalt(DspHandle* handle) {
  return CoreOf(handle)->halt;
}

void dsp_SetHalt(DspHandle* handle, uint8_t halt) {
  DspCore* core = CoreOf(handle);
  core->halt = halt;
  // The latch is only ever set here: clearing halt leaves it at 1, so a halt that was requested
  // and then withdrawn still leaves its mark.
  if (halt) core->halt_latch = 1;
}

}  // extern "C"
