// The prologue every translated function runs on entry, shared by the translated module and the
// hand-written fixtures: safe points, the current-function store, the per-entry watches, the
// entry counter and the entry trace. Each optional step costs one test of a flag word.
#pragma once

#include "runtime/core/core.h"

// Entry trace ranges: the call history keeps only functions below this address, and the
// front-end probe runs only in functions of this range.
inline constexpr uint32_t kGuestHistoryLimit = 0x280000;
inline constexpr uint32_t kGuestFrontendProbeFirst = 0x1D0000;
inline constexpr uint32_t kGuestFrontendProbeLast = 0x1EFFFF;
// Guest ESP below this at a function entry counts as a collapsed stack.
inline constexpr uint32_t kGuestStackFloor = 0x10000;

// The entry trace of one function entry (the prologue calls it only while the entry-trace switch
// is on): the recent-function ring, the call history (functions below 0x280000, an immediate
// repeat collapsed), the stack-collapse report, the guest-value watch and, for functions in
// 0x1D0000..0x1EFFFF, the front-end probe (guest_HookCalls).
void guest_PrologueEntryTrace(uint32_t functionAddress);

// The prologue is expanded into every translated function: its fast path is a handful of flag
// tests, so it is always inlined; the entry trace stays out of line.
#if defined(_MSC_VER)
#define KV_PROLOGUE_INLINE __forceinline
#else
#define KV_PROLOGUE_INLINE inline __attribute__((always_inline))
#endif

// The entry sequence of the translated function at guest `FunctionAddress`. `EntryTraceExtra`
// is the one additional entry-trace call a few functions make after the guest-value watch: a
// function taking the guest address, or one without arguments.
template <uint32_t FunctionAddress, auto EntryTraceExtra = nullptr>
KV_PROLOGUE_INLINE void guest_Prologue() {
  GuestContext& context = guest_Context;
  // Safe points, in the order interrupts, timers, DPCs.
  if (guest_InterruptsPending() && context.interruptSafePointSwitch != 0) {
    guest_SafePointInterrupts();
  }
  if (guest_TimersDue()) guest_SafePointTimers();
  if (guest_DpcsPending()) guest_SafePointDpcs();

  context.currentFunction = FunctionAddress;

  // The watches are off but for a diagnostic session: their calls stay out of the straight path.
  const GuestEntryWatchFlags& watches = guest_EntryWatchArmed;
  if (watches.notificationOwner != 0) [[unlikely]] {
    guest_HookCalls.notificationOwnerWatch(FunctionAddress);
  }
  if (watches.collisionPoll != 0) [[unlikely]] {
    guest_HookCalls.collisionPollWatch(FunctionAddress);
  }
  if (watches.targetList != 0) [[unlikely]] {
    guest_HookCalls.targetListWatch(FunctionAddress);
  }
  if (watches.particleList != 0) [[unlikely]] {
    guest_HookCalls.particleListWatch(FunctionAddress);
  }

  if (context.entryCountSwitch != 0) ++context.entryCounter;

  if (context.entryTraceSwitch != 0) {
    guest_PrologueEntryTrace(FunctionAddress);
    // The extra calls of the few functions that have one lie outside the front-end probe's
    // range, so following the whole trace keeps them right after the guest-value watch.
    if constexpr (requires { EntryTraceExtra(FunctionAddress); }) {
      static_assert(FunctionAddress < kGuestFrontendProbeFirst ||
                    FunctionAddress > kGuestFrontendProbeLast);
      EntryTraceExtra(FunctionAddress);
    } else if constexpr (requires { EntryTraceExtra(); }) {
      static_assert(FunctionAddress < kGuestFrontendProbeFirst ||
                    FunctionAddress > kGuestFrontendProbeLast);
      EntryTraceExtra();
    }
  }
}

// The indirect call of translated code: computes nothing itself; `target` is the guest address
// the instruction computed after the pushes and the 0 return slot. Evaluates to true when a
// host function ran. Expands to guest_IndirectCall with the call site's line number.
#define KV_GUEST_INDIRECT_CALL(target, espBeforeCall, callerName) \
  guest_IndirectCall((target), (espBeforeCall), (callerName), static_cast<uint32_t>(__LINE__))
