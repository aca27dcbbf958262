// Runtime core: the guest CPU context and the conventions that translated code shares with the
// runtime, guest memory and its heaps, indirect-call resolution, guest events and safe points,
// the exception handler and the diagnostics. This is the folder's contract with the others.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Guest context
// ---------------------------------------------------------------------------------------------

// The whole state of the one guest CPU. Process-global, zero at start except where noted.
struct GuestContext {
  uint8_t* memoryBase;  // host address of guest address 0
  uint32_t eax, ecx, edx, esp, ebx, esi, edi;
  uint32_t currentFunction;           // guest address of the translated function entered last
  uint32_t entryTraceSwitch;          // ring, history and per-entry checks of the prologue
  uint32_t entryCountSwitch;          // counts function entries
  uint32_t entryCounter;
  uint32_t interruptSafePointSwitch;  // 1 unless KESTRION_DISABLE_IRQ_ENTRY_SAFEPOINT is set
  uint32_t indirectCallTraceSwitch;   // watched-target trace of indirect calls
  uint16_t x87StatusWord;             // only bit 0x20 (precision) is ever set
  uint32_t recentFunctions[64];       // last 64 entries, slot = count mod 64
  uint32_t recentFunctionCount;
  uint32_t callHistoryCount;          // entries with immediate repeats collapsed
  uint32_t callHistory[256];          // slot = count mod 256
  double x87[8];                      // the x87 stack, held as doubles
  int32_t x87Top;                     // a push decrements it and writes register (TOP & 7)
  uint32_t ebp;
  alignas(16) uint8_t xmm[8][16];
  uint64_t mm[8];
  uint16_t x87ControlWord;            // initial 0x027F; bits 10-11 are the rounding control
  uint32_t indirectCallRing[16];      // targets of the last 16 indirect calls
  uint32_t indirectCallRingCount;
  uint64_t indirectCallTotal;         // indirect calls ever made
};

extern GuestContext guest_Context;

// Host address of a guest address: memory base + address, for every 32-bit address.
inline uint8_t* guest_HostAddress(uint32_t guestAddress) {
  return guest_Context.memoryBase + guestAddress;
}

// ==== Guest context, calls, x87, switches, indirect calls (context section) ====

// ==== Guest memory layout, executable image, guest heaps (memory section) ====

// ==== Guest events, safe points, exception handler, host replacements (events section) ====

// ==== Preview log and diagnostics (log section) ====
