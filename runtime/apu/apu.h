// The MCPX audio processor: its state record with the APU thread, the register window with the
// interrupt it drives on guest line 5, the trap bridge of the APU and AC97 windows and the AC97
// codec's registers. This is the folder's contract with the others.
#pragma once

#include <cstdint>

struct _CONTEXT;

// The audio processor's state (opaque outside this folder).
struct MCPXAPUState;
// The AC97 codec's register file (opaque outside this folder).
struct Ac97Registers;

// Guest addresses of the two trapped windows and their sizes.
inline constexpr uint32_t kApuWindowBase = 0xFE800000;
inline constexpr uint32_t kApuWindowBytes = 0x80000;
inline constexpr uint32_t kAc97WindowBase = 0xFEC00000;
inline constexpr uint32_t kAc97WindowBytes = 0x1000;

// ---- Life cycle ----

// Creates the state over guest memory at `guestRam` and starts the APU thread, parked until the
// start hand-shake has ended; null when the record cannot be allocated or the thread cannot
// start (then nothing of it is left behind). Main thread.
MCPXAPUState* apu_Init(uint8_t* guestRam);
// Stops and joins the APU thread, releases everything apu_Init acquired and frees the state; the
// current instance is cleared before the record goes. A null state is ignored. Main thread.
void apu_Shutdown(MCPXAPUState* state);
// The instance apu_Init created last, null before and after it (diagnostics read it).
MCPXAPUState* apu_CurrentInstance();

// The instance the window traps and register hooks serve, and the exception handler's owners of
// both windows: installs apu_MmioTrap and apu_Ac97MmioTrap (keeping the other owners) and
// stores the target; null leaves the APU window unserved while AC97 is still served.
void apu_SetTrapTarget(MCPXAPUState* state);
MCPXAPUState* apu_TrapTarget();

// ---- Diagnostics ----

// One "[APU-PROGRESS]" line of where the current instance's frame stands (read without the
// lock), or "[APU-PROGRESS] unavailable" without an instance. Any thread.
void apu_PrintProgress();
// One "[APU-STREAM-DUMP]" line of the current instance (under its lock) and one line per stream
// or active voice, or "[APU-STREAM-DUMP] unavailable" without an instance. Any thread but the
// APU thread.
void apu_DumpStreams();

// ---- Register window (offsets 0x00000-0x7FFFF of the APU window) ----

// Reads `size` bytes at a window offset; a null state reads 0.
uint64_t apu_RegRead(MCPXAPUState* state, uint32_t offset, uint32_t size);
// Writes `size` bytes at a window offset with the register's side effect; null is ignored.
void apu_RegWrite(MCPXAPUState* state, uint32_t offset, uint64_t value, uint32_t size);
// Re-evaluates the interrupt: ISTS bit 0 and guest line 5 follow IEN and the ISTS sources.
// Any thread; evaluations never interleave, so the line always ends as ISTS bit 0 says.
void apu_UpdateIrq(MCPXAPUState* state);

// ---- Trap bridge ----

// Exception-handler owners of the APU and AC97 windows: decode and carry out the faulting
// instruction at the guest address, advance the context and return true; false (nothing done)
// beyond the window, for an unknown instruction, or for the APU window without a trap target.
bool apu_MmioTrap(_CONTEXT* context, void* faultAddress, uint32_t guestAddress, bool isWrite);
bool apu_Ac97MmioTrap(_CONTEXT* context, void* faultAddress, uint32_t guestAddress, bool isWrite);
// The register hooks' route: a 4-aligned guest address of the APU window through the trap
// target; false without a target, a null `out`, beyond 0xFE87FFFC or unaligned.
bool apu_ReadRegister32(uint32_t guestAddress, uint32_t* out);
bool apu_WriteRegister32(uint32_t guestAddress, uint32_t value);

// ---- AC97 codec registers ----

// The process's AC97 register file.
Ac97Registers* apu_Ac97Record();
// Puts the process's AC97 registers to their power-on values (codec ready, 48000 Hz).
void apu_Ac97Reset();
// Reads and writes `size` bytes at an AC97 window offset (0x000-0xFFF) with the codec's rules.
uint64_t apu_Ac97Read(Ac97Registers* record, uint32_t offset, uint32_t size);
void apu_Ac97Write(Ac97Registers* record, uint32_t offset, uint64_t value, uint32_t size);

