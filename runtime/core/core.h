// Runtime core: the guest CPU context and the conventions that translated code shares with the
// runtime, guest memory and its heaps, indirect-call resolution, guest events and safe points,
// the exception handler and the diagnostics. This is the folder's contract with the others.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Guest context
// ---------------------------------------------------------------------------------------------

// The whole state of the one guest CPU. Process-global, zero at start except where noted.
struct GuestContext {
  uint8_t* memoryBase;  // host address of guest address 0
  uint32_t eax, ecx, edx, esp, ebx, esi, edi;
  uint32_t currentFunction;   // guest address of the translated function entered last
  uint32_t entryTraceSwitch;  // ring, history and per-entry checks of the prologue
  uint32_t entryCountSwitch;  // counts function entries
  uint32_t entryCounter;
  uint32_t interruptSafePointSwitch;  // 1 unless KESTRION_DISABLE_IRQ_ENTRY_SAFEPOINT is set
  uint32_t indirectCallTraceSwitch;   // watched-target trace of indirect calls
  uint16_t x87StatusWord;             // only bit 0x20 (precision) is ever set
  uint32_t recentFunctions[64];       // last 64 entries, slot = count mod 64
  uint32_t recentFunctionCount;
  uint32_t callHistoryCount;  // entries with immediate repeats collapsed
  uint32_t callHistory[256];  // slot = count mod 256
  double x87[8];              // the x87 stack, held as doubles
  int32_t x87Top;             // a push decrements it and writes register (TOP & 7)
  uint32_t ebp;
  alignas(16) uint8_t xmm[8][16];
  uint64_t mm[8];
  uint16_t x87ControlWord;        // initial 0x027F; bits 10-11 are the rounding control
  uint32_t indirectCallRing[16];  // targets of the last 16 indirect calls
  uint32_t indirectCallRingCount;
  uint64_t indirectCallTotal;  // indirect calls ever made
};

extern GuestContext guest_Context;

// Host address of a guest address: memory base + address, for every 32-bit address.
inline uint8_t* guest_HostAddress(uint32_t guestAddress) {
  return guest_Context.memoryBase + guestAddress;
}

// The guest pointer rule: valid guest pointers lie in 0x10000..0x3FFFFFF, and `bytes` bytes
// from `address` must end at or below 0x4000000 (the sum taken in 64 bits). Every service,
// report and trace that follows a guest pointer checks it with this.
inline constexpr uint32_t kGuestPointerFirst = 0x10000;
inline constexpr uint64_t kGuestPointerEnd = 0x4000000;
inline bool guest_IsPointerRange(uint32_t address, uint64_t bytes) {
  return address >= kGuestPointerFirst && uint64_t{address} + bytes <= kGuestPointerEnd;
}

// ==== Guest context, calls, x87, switches, indirect calls (context section) ====

#include <cstring>

// A translated function, or a host function that stands in for one: no host arguments, no
// host result; it works on guest_Context and guest memory.
using GuestFunction = void (*)();

// The state a host caller saves before it runs guest code and restores afterwards.
struct GuestContextSnapshot {
  uint32_t eax, ecx, edx, esp, ebx, esi, edi, ebp;
  double x87[8];
  uint32_t x87Top;
  uint16_t x87ControlWord;
  uint16_t x87StatusWord;
  uint8_t xmm[8][16];
  uint64_t mm[8];
  uint32_t currentFunction;
};
static_assert(offsetof(GuestContextSnapshot, x87) == 32);
static_assert(offsetof(GuestContextSnapshot, xmm) == 104);
static_assert(offsetof(GuestContextSnapshot, currentFunction) + 4 == 300,
              "the snapshot carries 300 bytes of guest state");

// Copies every snapshot field from guest_Context into the snapshot.
void guest_SaveContext(GuestContextSnapshot* snapshot);
// Copies them back into guest_Context, ESP and the current function included.
void guest_RestoreContext(const GuestContextSnapshot* snapshot);

// Sets the trace and safe-point switches of guest_Context (and the particle-list watch flag)
// from the start-up switches, by presence. host_Main calls it once before the entry point.
void guest_ReadContextSwitches();

// ---- Guest stack, calls and returns (the conventions translated code follows) ----

// The 32-bit guest word at guest address `address`.
inline uint32_t guest_ReadU32(uint32_t address) {
  uint32_t value;
  std::memcpy(&value, guest_HostAddress(address), 4);
  return value;
}
// Stores a 32-bit guest word at guest address `address`.
inline void guest_WriteU32(uint32_t address, uint32_t value) {
  std::memcpy(guest_HostAddress(address), &value, 4);
}
// A push as the guest pushes: ESP - 4, then the value is stored at the new ESP.
inline void guest_Push(uint32_t value) {
  guest_Context.esp -= 4;
  guest_WriteU32(guest_Context.esp, value);
}
// The stack word at ESP + offset (inside a callee the first argument is at offset 4).
inline uint32_t guest_StackU32(uint32_t offset) {
  return guest_ReadU32(guest_Context.esp + offset);
}
// A direct call: pushes the 0 return slot and runs the callee. No guest return address exists.
inline void guest_DirectCall(GuestFunction callee) {
  guest_Push(0);
  callee();
}
// The return of a callee that releases `argumentBytes`: ESP + 4 + argumentBytes.
inline void guest_Return(uint32_t argumentBytes = 0) {
  guest_Context.esp += 4 + argumentBytes;
}

// ---- The x87 stack (doubles; the register of the top is TOP & 7) ----

// Register ST(depth): register (TOP + depth) & 7.
inline double& guest_X87Register(uint32_t depth = 0) {
  return guest_Context.x87[(static_cast<uint32_t>(guest_Context.x87Top) + depth) & 7];
}
// A push decrements TOP and writes the register of the new top.
inline void guest_X87Push(double value) {
  guest_Context.x87Top = static_cast<int32_t>(static_cast<uint32_t>(guest_Context.x87Top) - 1);
  guest_X87Register() = value;
}
// A pop reads the register of the top and increments TOP.
inline double guest_X87Pop() {
  const double value = guest_X87Register();
  guest_Context.x87Top = static_cast<int32_t>(static_cast<uint32_t>(guest_Context.x87Top) + 1);
  return value;
}

// The x87 store-integer conversion under the rounding control of the control word; sets status
// bit 0x20 when the value was not integral (or is NaN); 0x80000000 when out of range or NaN.
int32_t guest_X87FistInt32(double value);
// The x87 round-to-integral under the rounding control; sets status bit 0x20 as above.
double guest_X87Frndint(double value);

// ---- Host-to-guest calls ----

// Calls the translated function of `guestAddress` (found in GuestFunctionTable) with `count`
// 32-bit arguments on a stack at `stackTop` (first argument at ESP + 4) and ECX = `ecx`;
// returns guest EAX and leaves ESP = stackTop. Nothing else is saved. An address without a
// table row calls nothing and returns 0 (EAX = 0).
uint32_t guest_CallWithArgs(uint32_t stackTop, uint32_t guestAddress, uint32_t ecx, uint32_t count,
                            const uint32_t* arguments);

// Runs a Lua text in the game's Lua state `luaState` (guest address) under the chunk name
// "mod compatibility"; true when it loaded and ran without error. False at once when nested,
// for a state outside 0x10000..0x3FFFF60, ESP outside 0x20000..0x3FFFFFF or a function table
// without the game's four Lua entry points; false when the arena has no room for the text.
// Leaves the guest context as it found it.
bool guest_RunLuaText(uint32_t luaState, const char* text);
// True while guest_RunLuaText runs (host code that the Lua text reaches can tell it is nested).
bool guest_LuaTextRunning();

// ---- Switches ----

// The environment value of a switch as this thread first read it through this name pointer
// (a string literal); never refreshed; an absent variable stays absent. Null name -> null.
const char* host_EnvSwitch(const char* name);

// ---- The guest function table (supplied by the translated module, kv_generated) ----

// One row: the guest address of a function start and its host function.
struct GuestFunctionRow {
  uint32_t guestAddress;
  uint32_t zero;
  GuestFunction hostFunction;
};
static_assert(sizeof(GuestFunctionRow) == 8 + sizeof(GuestFunction));

// The module's rows, sorted by ascending guest address, and their number.
struct GuestFunctionTableRows {
  const GuestFunctionRow* rows;
  uint32_t rowCount;
};
// Defined by the translated module; read-only. The core never names it: the program hands it
// over with guest_SetFunctionTable.
extern const GuestFunctionTableRows GuestFunctionTable;
// Installs the module's table (kept by pointer; rows sorted ascending) and builds its index;
// null installs an empty table. Main thread, before guest code runs; until then every lookup of
// the second stage finds nothing.
void guest_SetFunctionTable(const GuestFunctionTableRows* table);

// Bisection search of sorted rows for an exact function start; null when absent.
GuestFunction guest_FunctionTableSearch(const GuestFunctionRow* rows, uint32_t rowCount,
                                        uint32_t guestAddress);

// A bucket index over sorted rows: the span from the first to the last guest address is cut
// into at most 4096 buckets of 2^shift bytes, each keeping the first row at or above its start,
// so that a search bisects only the few rows of one bucket.
inline constexpr uint32_t kGuestFunctionIndexBuckets = 4096;
struct GuestFunctionIndex {
  uint32_t firstAddress;
  uint32_t shift;
  uint32_t bucketCount;                               // 0 for no rows
  uint32_t firstRow[kGuestFunctionIndexBuckets + 1];  // firstRow[bucketCount] = row count
};
// Builds the index of sorted rows.
void guest_BuildFunctionIndex(const GuestFunctionRow* rows, uint32_t rowCount,
                              GuestFunctionIndex* index);
// The same answer as guest_FunctionTableSearch over the rows the index was built from.
GuestFunction guest_FunctionIndexSearch(const GuestFunctionIndex& index,
                                        const GuestFunctionRow* rows, uint32_t guestAddress);

// ---- Indirect calls: the three stages ----

// Stage 1: the host replacement that takes precedence at this guest address, or null.
GuestFunction guest_OverrideLookup(uint32_t guestAddress);
// Stage 2: the host function of an exact function start in GuestFunctionTable, or null: a
// bisection of the rows of the address's bucket (the table's index is built on first use).
GuestFunction guest_FunctionTableLookup(uint32_t guestAddress);

// Slot chosen by the thunk-range stage (0 at start); the kernel call dispatcher reads it.
extern int32_t xbox_KernelCurrentSlot;
// Stage 3, the kernel thunk range (0xFE000000 + 4 x slot, slots 0..377): for
// 0xFE000000..0xFE0005E7 stores the slot ((address - 0xFE000000) / 4) in xbox_KernelCurrentSlot
// and returns the installed kernel dispatcher (guest_SetKernelDispatcher); null for any other
// address or while none is installed.
GuestFunction xbox_ResolveThunkAddress(uint32_t guestAddress);

// The three stages in order: the first non-null result, or null.
GuestFunction guest_ResolveRoutine(uint32_t guestAddress);

// The direct rows: replacements whose GuestFunctionTable row must point straight at them so
// that direct calls of translated code reach them too (21 addresses). The number of direct
// addresses whose row among the sorted `rows` is missing or points at another function.
uint32_t guest_CountDirectRowMismatches(const GuestFunctionRow* rows, uint32_t rowCount);
// guest_CountDirectRowMismatches over the module's GuestFunctionTable; 0 for a sound module.
uint32_t guest_CheckDirectRows();

// One indirect call of translated code, after the arguments and the 0 return slot were pushed:
// trace of the watched targets, ring and total, the skip of 0x400000..0xFDFFFFFF, the three
// stages, EBX/ESI/EDI kept for the caller and the stack-collapse report. When nothing runs, ESP
// goes back to `espBeforeCall`, EAX = 0 and the result is false (an indirect jump that ends its
// function then returns). `callerName` is "sub_" and the caller's guest address (8 upper-case
// hexadecimal digits); `line` numbers the call site in the generated source.
bool guest_IndirectCall(uint32_t target, uint32_t espBeforeCall, const char* callerName,
                        uint32_t line);
// Indirect calls that ran nothing (skipped or resolved nowhere), and the distinct targets among
// them. Each distinct target is reported once on standard error ("[ICALL] unresolved target
// ...") and in the preview log (tag "icall"), the first 256 of them; past those a call is only
// counted (the target count stays at 256).
uint64_t guest_UnresolvedIndirectCalls();
uint32_t guest_UnresolvedIndirectTargets();

// ---- What the core calls in the folders above it ----

// The prologue's watch flags: each watch runs at every function entry while its word is
// non-zero. The guest-site hooks own and set them; the core sets the particle-list one for
// KESTRION_TRACE_PARTICLE_LIST. One record, so that the prologue reaches all four from one
// address.
struct GuestEntryWatchFlags {
  uint32_t notificationOwner;
  uint32_t collisionPoll;
  uint32_t targetList;
  uint32_t particleList;
};
extern GuestEntryWatchFlags guest_EntryWatchArmed;

// The guest-site hooks the prologue, the entry trace, the indirect call, the Lua runner, the
// crash report and the state dumps call. The start-up installs the hooks' functions; until then
// (and after guest_SetHookCalls(nullptr)) every slot is an empty routine, never null, so a caller
// needs no test of its own and the prologue's fast path stays one flag test per watch.
struct GuestHookCalls {
  // The per-entry watches, each given the entered function's guest address.
  void (*notificationOwnerWatch)(uint32_t functionAddress);
  void (*collisionPollWatch)(uint32_t functionAddress);
  void (*targetListWatch)(uint32_t functionAddress);
  void (*particleListWatch)(uint32_t functionAddress);
  // One-shot report of a function entered with guest ESP below 0x10000.
  void (*stackCollapseReport)(uint32_t functionAddress);
  // Compares watched guest values between consecutive function entries.
  void (*guestWatchEntry)(uint32_t functionAddress);
  // Progress probe at entries of guest functions 0x1D0000..0x1EFFFF.
  void (*frontendPostLuaProbe)(uint32_t functionAddress);
  // Dumps the front-end probe's ring; printed before the call history.
  void (*frontendPostLuaDump)();
  // Reports an indirect call to one of the watched targets.
  void (*indirectCallTrace)(uint32_t target, const char* callerName, uint32_t line, uint32_t esp,
                            uint32_t ebp, uint32_t espBeforeCall);
  // One-shot report of a guest stack that fell below 0x10000 across an indirect call.
  void (*icallStackCollapseReport)(uint32_t target, const char* callerName, uint32_t line,
                                   uint32_t expectedEsp, uint32_t actualEsp, uint32_t ebp);
  // Writes the "lua-error" line of a failed load or call of a Lua text.
  void (*luaErrorReport)(uint32_t luaState, uint32_t status, uint32_t chunkName);
  // The crash report's steps: the ring of recent Lua call returns, then an empty routine.
  void (*luaPoscallRingDumpAtExit)();
  void (*noOp)();
};
// The installed calls (read by the inline prologue; write them only through guest_SetHookCalls).
extern GuestHookCalls guest_HookCalls;
// Installs the hooks' calls (copied; a null slot keeps the empty routine); null restores the
// empty routines. Main thread, before guest code runs.
void guest_SetHookCalls(const GuestHookCalls* calls);

// The kernel call dispatcher that the thunk-range stage of indirect calls hands a kernel call to
// (runs the current slot's bridge with the guest stack as the call left it). Installed by the
// start-up; until then, or after null, the thunk range resolves to nothing.
void guest_SetKernelDispatcher(GuestFunction dispatcher);

// Guest address of the game's heap handle, the arena host code allocates from.
inline constexpr uint32_t kGameHeapHandleAddress = 0x4409AC;
// Allocates `size` bytes of the game's guest heap arena (handle at kGameHeapHandleAddress) under
// the arena's exclusive lock; 0 when full or before guest memory exists.
uint32_t xbox_ArenaAllocLocked(uint32_t size);
// Frees an arena block under the arena's exclusive lock; nothing before guest memory exists.
void xbox_ArenaFreeLocked(uint32_t address);

// ==== Guest memory layout, executable image, guest heaps (memory section) ====

// Guest memory is one 32-bit address space in a 4 GiB window of the host: RAM (64 MiB, or
// 128 MiB with the extended bank) at the window's base, mirrors of it above, the KSEG0 alias
// mapped on demand, two special pages; the rest of the window stays reserved and faults.

// Selects the 128 MiB bank; ignored once guest RAM is mapped.
void xbox_SetExtendedBank(bool enabled);
// Maps guest memory and loads the whole default.xbe image into it; false with the error text
// of xbox_GetMemoryLayoutError (and the thread's last error) when it could not.
bool xbox_MemoryLayoutInit(const uint8_t* image, size_t imageSize);
// Unmaps and frees everything the set-up placed; a later set-up may map guest memory again.
void xbox_MemoryLayoutShutdown();
// The executable's kernel thunk table as the last image load found it: its guest address (0 when
// the image has none in range) and its entries up to the first zero (at most 378). The start-up
// hands it to the kernel bridge.
struct XbeThunkTable {
  uint32_t address;
  uint32_t count;
};
XbeThunkTable xbox_LoadedThunkTable();
// Maps the 64 KiB KSEG0 alias view that covers a guest offset in 0x80000000..0xBFFFFFFF;
// true when it is mapped now or was already; false outside KSEG0 or before set-up. The slots
// of the fence page (0x80000000) and the kernel page (0x80010000) keep those pages and are no
// RAM alias: the rest of such a slot is committed zero-filled, and the result is true.
bool xbox_MapKseg0Alias(uint32_t guestOffset);
// The last set-up failure ("" when none).
const char* xbox_GetMemoryLayoutError();
// The page-file mapping of guest RAM (a HANDLE), null before set-up.
void* xbox_GetMemoryMapping();
// Host pointer of guest address 0; null while guest RAM is not mapped.
uint8_t* xbox_GetMemoryBase();
// The published memory offset: the host base as an integer, 0 while not mapped.
uintptr_t xbox_GetMemoryOffset();
// 0x8000000 with the extended bank, else 0x4000000.
uint32_t xbox_GuestRamSize();
// 0x4000000 when guest memory is mapped with the extended bank, else 0.
uint32_t xbox_ExtendedBankBytes();
// Maps a view of guest RAM (physical offset, 64 KiB multiples) over a reserved span of the
// window that starts at guestAddress and is exactly `size` long (the GPU aperture at
// 0xF0000000 is one); the host address, or null.
uint8_t* xbox_GuestWindowMapView(uint32_t guestAddress, uint32_t size, uint32_t physicalOffset);
// Commits zero-filled read/write pages inside one reserved span of the window; the host
// address, or null when the range is not inside one reserved span.
uint8_t* xbox_GuestWindowCommit(uint32_t guestAddress, uint32_t size);

// ---- XboxHeap: the kernel-side heap over guest 0x8C0000..0x3FFFFFF ----

// A zeroed block of at least `size` bytes at a multiple of `alignment` (a power of two; 0 and
// other values below 4 mean 4); class 1 takes pages from the top, class 0 space from the
// bottom. 0 when it does not fit or the alignment is not a power of two.
uint32_t xbox_HeapAlloc(uint32_t size, uint32_t alignment, uint32_t allocationClass);
// xbox_HeapAlloc with class 0.
uint32_t xbox_HeapAllocDefault(uint32_t size, uint32_t alignment);
// Whole pages from the top: 0 for a size of 0 or above 0xFFFFF000.
uint32_t xbox_HeapAllocPages(uint32_t size, uint32_t alignment);
// Frees a block (KSEG0 addresses are reduced to RAM offsets); an untracked address is ignored
// with a "free ignored" line.
void xbox_HeapFree(uint32_t address);
// The size of the live block at that address; 0 when untracked.
uint32_t xbox_HeapBlockSize(uint32_t address);
// The requested length of the live block at that address; 0 when untracked.
uint32_t xbox_HeapBlockInfo(uint32_t address);

// ---- GuestHeapArena: the game's heap, its first MiB at 0x8C1000, growing through XboxHeap ----

// Flags of the arena calls.
inline constexpr uint32_t kArenaZeroMemory = 0x8;    // zero the new bytes
inline constexpr uint32_t kArenaInPlaceOnly = 0x10;  // resize: never move the block

// First-fit block of the size rounded up to 16 (16 for 0); 0 when nothing fits. Takes no lock.
uint32_t xbox_ArenaAlloc(uint32_t gameHeap, uint32_t flags, uint32_t size);
// 1 when the block was freed (or was 0), 0 when the arena does not know it. Takes no lock.
uint32_t xbox_ArenaFree(uint32_t address);
// Grows, shrinks or moves a block (address 0 allocates); 0 when it could not (the old block
// then stays). Takes the exclusive arena lock itself.
uint32_t xbox_ArenaResize(uint32_t gameHeap, uint32_t flags, uint32_t address, uint32_t size);
// The arena's SRW lock: exclusive around allocate and free, shared for queries. Never held
// while guest code runs.
void xbox_ArenaLockExclusive();
void xbox_ArenaUnlockExclusive();
void xbox_ArenaLockShared();
void xbox_ArenaUnlockShared();
// The rounded length of the live arena block at that address, 0 when the arena does not know
// it; takes the shared lock itself.
uint32_t xbox_ArenaTrackedLength(uint32_t address);
// Number of arena records in use.
uint32_t xbox_ArenaRecordCount();
// The game heap handle recorded by the first arena call; 0 before it.
uint32_t xbox_ArenaGameHeap();
// The Lua allocator's allocation: the arena under its lock, else the game's main pool; 0 when
// neither serves it.
uint32_t xbox_ArenaLuaAlloc(uint32_t gameHeap, uint32_t size);
// Frees a block of xbox_ArenaLuaAlloc, whichever allocator gave it.
void xbox_ArenaLuaFree(uint32_t address);

// ---- The game's main pool, for allocations the arena cannot serve ----

// One block that the main pool handed out for a user, kept in that user's host list.
struct MainPoolFallbackNode {
  uint32_t guestAddress;
  MainPoolFallbackNode* next;
};
struct MainPoolFallbackList {
  MainPoolFallbackNode* head;
};
// Takes `bytes` from the game's main pool (pool object at guest 0x645984) through its own
// allocation routine, when the pool and the guest stack look sound; 0 otherwise. The guest
// context is left as it was.
uint32_t guest_MainPoolFallbackAlloc(uint32_t bytes, MainPoolFallbackList* list, const char* tag);
// Gives a block on the list back through the pool's free routine; 1 when the list held it.
uint32_t guest_MainPoolFallbackFree(uint32_t address, MainPoolFallbackList* list);

// The HQ-guard heap test flag: set and cleared by the guest-site hooks; while it is non-zero the
// Lua allocator bypasses the arena. Kept here, beside its reader.
extern uint32_t HqGuardHeapTestFlag;

// ==== Guest events, safe points, exception handler, host replacements (events section) ====

#include <atomic>

// Guest interrupts, timers, DPCs and APCs are queued here and delivered only at safe points:
// the prologue of every translated function and every kernel call. Other host threads only
// raise and clear interrupt lines, set the timer-due flag and write the guest tick word.

// One interrupt object of the guest (filled by the interrupt services of the kernel).
struct GuestInterruptEntry {
  uint32_t interruptObject;  // guest address of the interrupt object
  uint32_t serviceRoutine;   // guest address of its service routine
  uint32_t serviceContext;
  uint32_t bus;  // bus interrupt level = the interrupt line
  uint32_t vector;
  uint8_t irql;
  std::atomic<uint32_t> connected;  // 1 while connected; read by delivery
};

// One queued DPC: the guest DPC object and its two system arguments.
struct GuestDpcEntry {
  uint32_t dpc;
  uint32_t argument1;
  uint32_t argument2;
};

// One guest timer. Due times are kept on the monotonic event clock (100 ns units), so a change
// of the wall clock neither fires nor stalls timers; the guest object receives system time.
struct GuestTimerEntry {
  uint32_t timer;     // guest address of the timer object; 0 = free
  uint32_t dpc;       // guest DPC queued on expiry; 0 = none
  int64_t dueTime;    // event-clock time of the next expiry
  uint32_t periodMs;  // 0 = one-shot
  uint32_t active;
};

// One queued guest APC (I/O completion), run by alertable delays.
struct GuestApcEntry {
  uint32_t routine;
  uint32_t context;
  uint32_t ioStatusBlock;
};

// Capacities of the event state, and the guest words the event code writes.
inline constexpr uint32_t kGuestInterruptRows = 16;
inline constexpr uint32_t kGuestDpcQueueSize = 256;
inline constexpr uint32_t kGuestTimerRows = 64;
inline constexpr uint32_t kGuestApcRingSize = 64;             // 63 usable slots
inline constexpr uint32_t kGuestIrqlAddress = 0x24;           // IRQL byte of the control block
inline constexpr uint32_t kGuestTickCountAddress = 0x87E020;  // tick word of the kernel data block

// The process-wide event state. Main thread only, except the atomics named below.
struct GuestEventState {
  std::atomic<uint32_t> pendingInterruptMask;  // bit n = line n pending; any thread
  GuestInterruptEntry interrupts[kGuestInterruptRows];
  uint32_t interruptCount;
  uint32_t deliveringInterrupts;
  GuestDpcEntry dpcQueue[kGuestDpcQueueSize];  // head is entry 0
  uint32_t dpcQueueLength;
  std::atomic<uint32_t> dpcPending;  // 1 while the queue is not empty
  uint32_t drainingDpcs;
  GuestTimerEntry timers[kGuestTimerRows];
  std::atomic<int64_t> earliestDueTime;  // smallest active due time, 0 when none
  std::atomic<uint32_t> timerDue;        // set by the tick thread once it has passed
  uint32_t expiringTimers;
  GuestApcEntry apcRing[kGuestApcRingSize];
  uint32_t apcReadIndex;
  uint32_t apcWriteIndex;
  uint32_t interruptTraceLines;  // "[GUEST-IRQ]" lines printed
  uint32_t interruptMismatchLines;
  uint32_t dpcTraceLines;              // "[GUEST-DPC]" lines printed
  uint32_t apcQueueReports;            // "[GUEST-APC] queued" lines printed
  std::atomic<uint32_t> hostTickCopy;  // last tick count written to the guest
};

extern GuestEventState guest_EventState;

// The prologue's flag tests: one relaxed load each.
inline bool guest_InterruptsPending() {
  return guest_EventState.pendingInterruptMask.load(std::memory_order_relaxed) != 0;
}
inline bool guest_TimersDue() {
  return guest_EventState.timerDue.load(std::memory_order_relaxed) != 0;
}
inline bool guest_DpcsPending() {
  return guest_EventState.dpcPending.load(std::memory_order_relaxed) != 0;
}

// Empties every queue and table and clears every flag (start-up and tests).
void guest_ResetEventState();

// Marks interrupt line n pending / not pending; lines of 32 and above are ignored. Any thread.
void guest_RaiseInterruptLine(uint32_t line);
void guest_ClearInterruptLine(uint32_t line);

// Queues a DPC with its system arguments; false for a null DPC, a DPC without routine, one
// already queued, or a full queue.
bool guest_QueueDpc(uint32_t dpc, uint32_t argument1, uint32_t argument2);
// Removes the first queued entry of that DPC; false when it was not queued.
bool guest_RemoveQueuedDpc(uint32_t dpc);

// Arms (or re-arms) a guest timer: due < 0 relative, > 0 absolute system time, 0 now (100 ns
// units); period in ms, 0 = one-shot. Returns whether it was already active (false also for a
// null timer or a full table).
bool guest_InsertTimer(uint32_t timer, int64_t dueTime, uint32_t periodMs, uint32_t dpc);
// The timer's row, or null when the timer has none.
GuestTimerEntry* guest_FindTimer(uint32_t timer);
// Computes the earliest due time again from the active rows.
void guest_RefreshTimerDeadline();

// Queues an APC; false (and a report) when the ring holds 63 entries.
bool guest_QueueApc(uint32_t routine, uint32_t context, uint32_t ioStatusBlock);
// Takes the oldest queued APC; false when the ring is empty.
bool guest_TakeApc(GuestApcEntry* apc);

// The safe-point pumps, called by the prologue (in this order) and by the kernel dispatcher.
void guest_SafePointInterrupts();
void guest_SafePointTimers();
void guest_SafePointDpcs();
// Delivers pending interrupt lines to connected service routines (then DPCs); true when any
// routine was called. Returns at once when nested.
bool guest_DeliverInterrupts();
// Runs queued DPCs (at most 256); true when any entry was taken. Returns at once when nested,
// during interrupt delivery or timer expiry, or when the guest IRQL is above 1.
bool guest_DeliverDpcs();

// Writes the host tick count to the guest and sets the timer-due flag once the earliest due
// time has passed. Called by the tick thread every millisecond.
void guest_KernelTick();
// The tick thread: calls guest_KernelTick every millisecond until *stopFlag reads 1.
unsigned long __stdcall host_KernelTickThread(void* stopFlag);

// True when KESTRION_TRACE_INTERRUPTS is set, not empty and does not start with '0' (read once).
bool guest_TraceInterruptsEnabled();

// IRQL: each host thread keeps its own level (0 at start); the guest's copy is the byte at
// guest 0x24. guest_SetIrql writes both and returns the previous per-thread level.
uint8_t guest_ThreadIrql();
uint8_t guest_SetIrql(uint8_t level);
// The guest's IRQL byte (0 while guest memory is not mapped).
uint8_t guest_GuestIrql();

// The clock of guest events: a monotonic time for due times, the wall clock for the guest's
// absolute times, and the millisecond tick count. Swappable so timers can be driven in tests.
struct GuestEventClock {
  int64_t (*monotonicTime)();  // 100 ns units, never goes back, always >= 1
  int64_t (*systemTime)();     // 100 ns units since 1601 (may jump)
  uint32_t (*tickCount)();     // host milliseconds
};
// Installs a clock (null restores the host clock).
void guest_SetEventClock(const GuestEventClock* clock);
// The host clock: performance counter, system file time, tick count.
const GuestEventClock& guest_HostEventClock();

// ---- The vectored exception handler ----
struct _CONTEXT;
struct _EXCEPTION_POINTERS;

// Emulates one faulting access to a register window (decodes the instruction, performs it,
// advances the context); true when it did so.
using GuestWindowTrap = bool (*)(_CONTEXT* context, void* faultAddress, uint32_t guestOffset,
                                 bool isWrite);
// Commits a zero-filled page for a fault in 0xF0000000..0xFCFFFFFF; true to run it again.
using GuestPageCommit = bool (*)(void* faultAddress, uint32_t guestOffset);

// The owners of the faulting guest windows; an empty slot leaves its faults to the crash report.
struct GuestFaultOwners {
  GuestWindowTrap nv2aHandleMmioFault;  // 0xFD000000..0xFDFFFFFF (GPU registers)
  GuestWindowTrap apuMmioTrap;          // 0xFE800000..0xFE87FFFF (APU)
  GuestWindowTrap apuAc97MmioTrap;      // 0xFEC00000..0xFEC00FFF (AC97)
  GuestPageCommit nv2aCommitGuestPage;  // 0xF0000000..0xFCFFFFFF (GPU apertures)
};
// Replaces the fault owners (the GPU and audio bridges register theirs at start-up).
void host_SetFaultOwners(const GuestFaultOwners& owners);
// The registered fault owners.
GuestFaultOwners host_GetFaultOwners();

// The vectored exception handler: resumes emulated window faults and watch hits (-1), reports
// every other fault and passes it on (0).
long __stdcall host_CrashHandler(_EXCEPTION_POINTERS* exception);
// Puts host_CrashHandler first in the process's handler chain; false when that failed.
bool host_InstallCrashHandler();
// Removes it again (tests; the runtime keeps it for the whole process).
void host_RemoveCrashHandler();

// ---- The register-window access decoder (every trapped hardware window uses it) ----

// One register window as the decoder sees it: read and write operations on an opaque target.
// Values travel as 64 bits together with the access size (1, 2, 4 or 8 bytes); each window takes
// from them what its registers hold.
struct MmioWindowOps {
  void* target;
  uint64_t (*read)(void* target, uint32_t offset, uint32_t size);
  void (*write)(void* target, uint32_t offset, uint64_t value, uint32_t size);
};
// Emulates the faulting instruction at the context's instruction pointer against the window at
// `offset` (MOV loads and stores, MOV of immediates, MOVZX, OR, AND, CMP and TEST with a memory
// operand), writes registers and flags as the processor would and advances past the
// instruction. False, with the context untouched, for any other instruction; the caller reports.
bool host_EmulateMmioAccess(_CONTEXT* context, uint32_t offset, const MmioWindowOps& window);
// Bytes of a memory operand from its ModRM byte on: ModRM, the SIB byte and the displacement
// (a mod-0 SIB with base 5 carries a 32-bit displacement); 1 for a register operand.
uint32_t host_ModrmLength(const uint8_t* modrm);
// The 64-bit field of general register n & 15 in the context (0 RAX, 1 RCX, 2 RDX, 3 RBX, 4 RSP,
// 5 RBP, 6 RSI, 7 RDI, 8-15 R8-R15).
uint64_t* host_ContextRegisterSlot(_CONTEXT* context, uint32_t n);

// ---- Host replacements of guest functions ----
// Each follows the conventions of translated code (arguments from the guest stack, results in
// EAX or on the x87 stack, ESP raised by 4 + the released bytes); guest_OverrideLookup finds them.
void guest_OverrideVec3Normalize();
void guest_OverrideVoiceCompleteCallback();
void guest_OverrideLuaRealloc();
void guest_OverrideLuaStringReader();
void guest_OverrideAt1DD580();
void guest_OverrideLuaStringChainRepair();
void guest_OverrideLuaPatchCall();
void guest_OverrideAt1E91ED();
void guest_OverrideSin();
void guest_OverrideCos();
void guest_OverrideSinCos();
void guest_OverrideGetHeldValue();
void guest_OverrideSetHeldValue();
void guest_OverrideArenaAlloc();
void guest_OverrideArenaFree();
void guest_OverrideArenaResize();
void guest_OverrideXGVec3TransformCoord();
void guest_OverrideXGVec3TransformNormal();
void guest_OverrideXGMatrixMultiply();
void guest_OverrideMatrixTranspose();
void guest_OverrideXGMatrixScaling();
void guest_OverrideXGMatrixRotationY();
void guest_OverrideQuaternionToMatrix();
void guest_OverrideQuaternionNormalize();
void guest_OverrideBlockCopyTail();
void guest_OverrideArenaBlockSize();
void guest_OverrideVirtualCallTrampoline();
void guest_OverrideAt2A1810();
void guest_OverrideAt2A19F0();
void guest_OverrideStreamScramble();
void guest_OverrideAt2A7A8C();

// The quantised sine and cosine of the game (8192 steps per turn).
float guest_QuantisedSin(float angle);
float guest_QuantisedCos(float angle);

// Numeric routines of the guest-site hooks.
// Makes a motion step of length dt behave like steps of 1/60 s; non-zero when it left
// everything unchanged because an input was unusable.
int guest_CorrectMotionStep(float dt, const float direction[3], const float start[3], float end[3],
                            float velocity[3]);
// The turret angle after dt seconds, eased in 1/30 s sub-steps when the inputs allow.
float guest_SmoothTurretAngle(float target, float current, float y, float x, float dt);

// The guest site of the camera collision step whose results the winch-camera sampler follows.
inline constexpr uint32_t kWinchCameraSite = 0x9E1D5;

// The winch-camera sampler: the camera-collision hooks arm it for one camera update (the
// pre-trace) and save that update's result position (the collision trace);
// guest_WinchCameraCollisionSample folds the update's collision length into it. Main thread only.
struct WinchCameraSampler {
  uint32_t armed;          // armed by the pre-trace for the current camera update
  uint32_t saved;          // the collision trace has copied this update's result position
  uint32_t controller;     // guest address of the tracked camera controller
  uint32_t armingEdi;      // guest EDI at arming: the object the camera follows
  uint32_t armingEax;      // guest EAX at arming: that object's own obstacle
  float desired[3];        // the controller's desired position at arming
  float result[3];         // the saved result position
  float minimumCollision;  // range of the collision lengths since the last report
  float maximumCollision;
  uint32_t sampleCount;   // samples since the last report (0: the next one starts the range)
  uint64_t lastReportMs;  // preview-log clock time of the last "winch-camera" line, 0 for none
  uint64_t windowEndMs;   // end of the 2-second window the pre-trace keeps open
};
// The sampler record (the camera-collision hooks arm and fill it).
extern WinchCameraSampler guest_WinchCameraSampler;

// One collision sample of the camera update at `site` for the controller `state`, with the guest
// 3-vectors `focus` and `direction` and the collision length: at kWinchCameraSite, while the
// sampler is armed and saved for that controller and the vectors are guest addresses, counts it
// into the range and, at most once a second, writes the "winch-camera" preview-log line and
// starts a new count. Anything else changes nothing.
void guest_WinchCameraCollisionSample(uint32_t site, uint32_t state, uint32_t focus,
                                      uint32_t direction, float collision);

// ==== Preview log and diagnostics (log section) ====
#include <cstdarg>

// The session preview log: producers on any thread hand lines to a ring without blocking; a
// writer thread drains it into rotating files "<session>-NNNN.log" in the log folder.

// Starts the preview log in a folder (created when missing); false when it is switched off
// (KESTRION_DISABLE_PREVIEW_LOGS), the folder is null, longer than 180 characters, a directory
// link or cannot be created, or the writer cannot start. Once a writer has existed in the
// process no second session starts: the result is then whether the log is active.
bool host_PreviewLogStart(const wchar_t* folder);
// Writes the "clean shutdown" line, drains the ring and ends the writer (waits at most 2 s).
// Safe to call when the log never started; registered as an exit handler.
void host_PreviewLogStop();
// True while lines are accepted.
bool host_PreviewLogActive();
// One line under a tag; a repeat of the same format within 1 s is dropped (except for the
// privileged tags "session", "renderer-recovery" and "USER-MARKER*"); never blocks.
void host_PreviewLog(const char* tag, const char* format, ...);
// host_PreviewLog with an argument list.
void host_PreviewLogV(const char* tag, const char* format, va_list arguments);
// One line without the repeat check (the rate limit of 64 lines a second still applies).
void host_PreviewLogEvery(const char* tag, const char* format, ...);
// The common path of the three above. Lines of privileged tags wait briefly for the ring
// instead of being dropped; every other line is dropped when the ring is busy or full.
void host_PreviewLogAppend(const char* tag, const char* format, va_list arguments,
                           bool deduplicate);
// Keeps a text of at most 16,383 characters that a crash record appends (null clears it).
void host_PreviewLogPostText(const char* text);
// Writes the crash record straight into the session's crash file ("-9999.log"); takes no lock,
// safe inside the exception handler; nothing when there is no crash file.
void host_PreviewLogCrashRecord(uint32_t exceptionCode, uint64_t hostInstruction,
                                uint32_t guestFunction, uint32_t eax, uint32_t ecx, uint32_t edx,
                                uint32_t esp);
// Lines refused since the writer last reported them (lock busy, ring full, rate, repeat).
long host_PreviewLogDroppedCount();

// The millisecond clock of the preview log (its line times, repeat window, rate window and the
// writer's 5 s report). Null restores the host tick count; returns the previous clock.
using HostMillisecondClock = uint64_t (*)();
HostMillisecondClock host_SetPreviewLogClock(HostMillisecondClock clock);
// The preview log's millisecond clock now (the installed clock, else the host tick count).
uint64_t host_PreviewLogTime();

// A SHA-256 computation fed in pieces (BCrypt underneath).
struct HostSha256 {
  void* algorithm;
  void* hash;
  bool ok;
};
// Starts a computation; false when the platform's provider is unavailable.
bool host_Sha256Begin(HostSha256* state);
// Adds bytes; false once any step has failed.
bool host_Sha256Add(HostSha256* state, const void* bytes, size_t byteCount);
// Writes the 32-byte digest and releases the computation on every path; false on any failure.
bool host_Sha256Finish(HostSha256* state, uint8_t digest[32]);

// SHA-256 of a whole file as 64 upper-case hexadecimal digits and a terminating zero; false
// (and "unavailable") when the file cannot be read or hashed.
bool host_FileSha256(const wchar_t* path, char hex[65]);
// host_FileSha256 of the program's own executable file.
bool host_ExecutableSha256(char hex[65]);

// ---- Diagnostic watches (hardware data-write watch on one guest word, debug register 0) ----

// Arms the pointer watch on a 4-aligned guest word in 0x10000..0x3FFFFFC; a later value of
// 0xFFFFFFFF ends the process with 227. Nothing for another address or without guest memory.
void host_ArmPointerWatch(uint32_t guestAddress);
// Start-up: arms the pointer watch from KESTRION_TRACE_POINTER_WATCH_VA (validated, never
// ending the process) or, without it, on guest 0x643844 under KESTRION_TRACE_GLOBAL_POINTER_WATCH.
void host_ArmStartupPointerWatch();
// Arms the Havok-stack watch on the word at record + 8 (record in 0x10000..0x3FFFFE8), once per
// process; an underflow of that stack ends the process with 226.
void host_ArmHavokStackWatch(uint32_t record);
// Arms the red-scene watch (once, or again on every call under KESTRION_COLLISION_WRITE_SLOT);
// a hit ends the process with 225 unless slot mode accepts the value.
void host_ArmRedsceneWatch(uint32_t guestAddress);
// Arms the transition-pool watch under KESTRION_TRACE_TRANSITION_POOL_COUNT, once; a count
// above 32 ends the process with 228.
void host_ArmTransitionPoolWatch(uint32_t guestAddress);
// Reports a reset of the transition pool under KESTRION_TRACE_TRANSITION_POOL_COUNT; a count
// of 33 or more ends the process with 229.
void host_CheckTransitionPoolReset(uint32_t guestAddress);
// Handles a hit of debug register 0 on the faulting thread (host_CrashHandler calls it for a
// single step with DR6 bit 0); the hit belongs to the watch whose address DR0 names. May end the
// process with 225..228; otherwise returns and the caller clears DR6 and resumes.
void host_HandleWatchHit(_CONTEXT* context);
// The short-lived thread that writes DR0/DR6/DR7 of the requesting thread while it is
// suspended; the parameter is the arming request. Always signals the request's event.
unsigned long __stdcall host_PointerWatchArmThread(void* request);
// Remembers the guest address of one asset request (the game's asset-request routine, while the
// entry trace is on) for the recent-asset dump.
void host_NoteAssetRequest(uint32_t request);

// ---- Trace watchdog ----

// Start-up: under KESTRION_TRACE_TIMEOUT_MS (a non-zero decimal) records the calling thread as
// the main thread and starts the watchdog; returns its thread handle, null when not started.
void* host_StartTraceWatchdog();
// The watchdog: sleeps the given milliseconds, then reports the host and guest state once to
// standard error (the main thread is suspended only while its registers are read).
unsigned long host_TraceWatchdogThread(uint32_t milliseconds);

// ---- State dumps (standard error) ----

// The recent-function ring, oldest first (at most 64 entries).
void host_DumpRecentFunctions();
// The front-end probe's ring, then the call history, oldest first (at most 256 entries).
void host_DumpRecentGameFunctions();
// The unique recent asset requests with their states.
void host_DumpRecentAssets();
// The pending list of a loader object (the first 12 objects in detail for "MODEL").
void host_DumpModelPending(const char* name, uint32_t manager);
// The game's stream manager, its active request and its files.
void host_DumpStreamManager();

// ---- Records other folders write; the watchdog and the dumps read them ----

// The pusher's progress (written by runtime/nv2a): stage 0 idle, 1 reading command words, 2 in a method.
// Relaxed atomics: written on the main thread, read without a lock by the watchdog (a snapshot
// may mix fields of two moments, never a torn field).
struct PfifoProgress {
  std::atomic<uint32_t> stage;
  std::atomic<uint32_t> submission;
  std::atomic<uint32_t> get;
  std::atomic<uint32_t> put;
  std::atomic<uint32_t> word;
  std::atomic<uint32_t> subchannel;
  std::atomic<uint32_t> method;
};
extern PfifoProgress nv2a_PfifoProgress;
// The last trapped store to the USER put register (written by runtime/nv2a), relaxed atomics as
// above.
struct MmioPutCapture {
  std::atomic<uint64_t> hits;
  std::atomic<void*> ripBefore;
  std::atomic<void*> ripAfter;
  std::atomic<uint32_t> value;
};
extern MmioPutCapture nv2a_MmioPutCapture;

// ==== Start-up and shutdown of the runtime (startup section) ====

// The constants that the start-up (runtime/host) and the lower folders share.

// Guest address of the translated entry point and the guest ESP it starts with.
inline constexpr uint32_t kGuestEntryPoint = 0x22964A;
inline constexpr uint32_t kGuestEntryEsp = 0x8BFFF0;
// Host paths of the start-up state hold at most this many characters with the terminator.
inline constexpr uint32_t kStartupPathCapacity = 260;

// The start-up's functions are declared in runtime/host/host.h.
