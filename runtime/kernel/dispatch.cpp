// The kernel call dispatcher: every kernel call of translated code lands here through the
// thunk range. It runs the pending guest events, pops the return slot, calls the slot's
// bridge and pops the bridge's stdcall argument bytes, with the kernel-call traces and the
// boundary dump under their switches.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/core/core.h"
#include "runtime/kernel/bridge_helpers.h"
#include "runtime/kernel/kernel_internal.h"

namespace {

constexpr int32_t kTracedCalls = 200;
constexpr ULONGLONG kSummaryIntervalMs = 2000;

// KESTRION_TRACE_KERNEL_DUMP_AT: the call number whose dispatch ends the process (0 = off).
int64_t DumpAtCall() {
  static const int64_t value = [] {
    char text[64];
    if (!kv_kernel::ReadSwitch("KESTRION_TRACE_KERNEL_DUMP_AT", text, sizeof(text))) return 0LL;
    return static_cast<long long>(std::strtoll(text, nullptr, 0));
  }();
  return value;
}

// The boundary report: registers, then the call history and the recent-function ring, each
// oldest first.
[[noreturn]] void BoundaryDump(int32_t call, uint32_t ordinal, int32_t slot) {
  const GuestContext& c = guest_Context;
  const uint32_t historyShown = c.callHistoryCount < 256 ? c.callHistoryCount : 256;
  std::fprintf(stderr,
               "[KERNEL-BOUNDARY-TRACE] call=%d ordinal=%u slot=%d current=%08X eax=%08X "
               "ebx=%08X ecx=%08X edx=%08X esi=%08X edi=%08X ebp=%08X esp=%08X "
               "recent_index=%u count=%u\n",
               call, ordinal, slot, c.currentFunction, c.eax, c.ebx, c.ecx, c.edx, c.esi, c.edi,
               c.ebp, c.esp, c.callHistoryCount, historyShown);
  const uint32_t historyFirst = c.callHistoryCount - historyShown;
  for (uint32_t i = 0; i < historyShown; ++i) {
    std::fprintf(stderr, "  [K%03u] %08X\n", i, c.callHistory[(historyFirst + i) % 256]);
  }
  const uint32_t recentShown = c.recentFunctionCount < 64 ? c.recentFunctionCount : 64;
  std::fprintf(stderr, "[KERNEL-BOUNDARY-ALL-RECENT] recent_index=%u count=%u\n",
               c.recentFunctionCount, recentShown);
  const uint32_t recentFirst = c.recentFunctionCount - recentShown;
  for (uint32_t i = 0; i < recentShown; ++i) {
    std::fprintf(stderr, "  [R%02u] %08X\n", i, c.recentFunctions[(recentFirst + i) % 64]);
  }
  xbox_OrderlyExit(91);
}

// The trace lines of kernel-call tracing before the bridge runs.
void TraceCall(int32_t call, uint32_t ordinal, int32_t slot) {
  static ULONGLONG lastSummary = 0;
  static bool clockStarted = false;
  const ULONGLONG now = GetTickCount64();
  if (!clockStarted) {
    clockStarted = true;
    lastSummary = now;
  }
  if (call <= kTracedCalls) {
    std::fprintf(stderr, "  [KERNEL] #%d: ordinal %u (slot %d) esp=0x%08X\n", call, ordinal, slot,
                 guest_Context.esp);
  } else if (now - lastSummary >= kSummaryIntervalMs) {
    lastSummary = now;
    std::fprintf(stderr,
                 "  [KERNEL] summary: %d total calls, latest ordinal %u (slot %d) esp=0x%08X\n",
                 call, ordinal, slot, guest_Context.esp);
  }
  std::fflush(stderr);
}

}  // namespace

void xbox_KernelCallDispatch() {
  KernelThunkSlots& slots = xbox_ThunkSlots;
  const int32_t slot = xbox_KernelCurrentSlot;
  if (slot < 0 || slot >= static_cast<int32_t>(kKernelThunkSlotCount)) {
    std::fprintf(stderr, "  [KERNEL] bad slot %d\n", slot);
    std::fflush(stderr);
    guest_Context.esp += 4;
    guest_Context.eax = 0;
    return;
  }

  const int32_t call = ++slots.callCount;
  const uint32_t ordinal = slots.ordinal[slot];
  const KernelBridge bridge = slots.bridge[slot];

  const int64_t dumpAt = DumpAtCall();  // read on the first call, cached after
  if (dumpAt != 0 && call == dumpAt) BoundaryDump(call, ordinal, slot);

  const bool tracing = xbox_TraceKernelCallsEnabled();
  if (tracing) TraceCall(call, ordinal, slot);

  // The same three pumps the safe points run: interrupts (whatever the entry safe-point
  // switch says), due timers, queued DPCs.
  if (guest_InterruptsPending()) guest_DeliverInterrupts();
  if (guest_TimersDue()) guest_SafePointTimers();
  if (guest_DpcsPending()) guest_DeliverDpcs();

  guest_Context.esp += 4;  // the zero return slot; ESP now points at the first argument
  if (bridge) {
    kv_bridge::argumentsRead = 0;
    bridge();
  } else {
    if (!slots.warned[slot]) {
      slots.warned[slot] = 1;
      std::fprintf(stderr, "  [KERNEL] WARNING: no bridge for ordinal %u (slot %d), returning 0\n",
                   ordinal, slot);
      std::fflush(stderr);
    }
    guest_Context.eax = 0;
  }
  guest_Context.esp += slots.argumentBytes[slot];

  if (tracing && call <= kTracedCalls) {
    std::fprintf(stderr, "  [KERNEL] -> returned 0x%08X\n", guest_Context.eax);
    std::fflush(stderr);
  }
}
