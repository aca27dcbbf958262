// The process-wide guest CPU context, the snapshots host code takes around guest calls, the entry
// trace of the prologue, and the start-up switches that turn traces and safe points on or off.
#include "runtime/core/core.h"
#include "runtime/core/prologue.h"

#include <cstring>

namespace {

// Zero except the interrupt safe point (on) and the x87 control word (its power-on value).
constexpr GuestContext StartContext() {
  GuestContext context{};
  // Safe points are on even before guest_ReadContextSwitches has run.
  context.interruptSafePointSwitch = 1;
  context.x87ControlWord = 0x027F;
  return context;
}

}  // namespace

// Initialised at compile time, so constructors of other globals already see these values. The null
// memory base tells the locked arena calls that guest memory does not exist yet.
constinit GuestContext guest_Context = StartContext();

// Leaves out the memory base, switches, rings and counters, so traces carry on across a host-made
// guest call.
void guest_SaveContext(GuestContextSnapshot* snapshot) {
  const GuestContext& context = guest_Context;
  snapshot->eax = context.eax;
  snapshot->ecx = context.ecx;
  snapshot->edx = context.edx;
  snapshot->esp = context.esp;
  snapshot->ebx = context.ebx;
  snapshot->esi = context.esi;
  snapshot->edi = context.edi;
  snapshot->ebp = context.ebp;
  // All eight registers travel with TOP, because ST(n) is register (TOP + n) & 7 and means nothing
  // without it.
  std::memcpy(snapshot->x87, context.x87, sizeof snapshot->x87);
  snapshot->x87Top = static_cast<uint32_t>(context.x87Top);
  snapshot->x87ControlWord = context.x87ControlWord;
  snapshot->x87StatusWord = context.x87StatusWord;
  std::memcpy(snapshot->xmm, context.xmm, sizeof snapshot->xmm);
  std::memcpy(snapshot->mm, context.mm, sizeof snapshot->mm);
  snapshot->currentFunction = context.currentFunction;
}

// Resetting ESP drops whatever the guest call left pushed; guest memory it wrote stays changed.
void guest_RestoreContext(const GuestContextSnapshot* snapshot) {
  GuestContext& context = guest_Context;
  context.eax = snapshot->eax;
  context.ecx = snapshot->ecx;
  context.edx = snapshot->edx;
  context.esp = snapshot->esp;
  context.ebx = snapshot->ebx;
  context.esi = snapshot->esi;
  context.edi = snapshot->edi;
  context.ebp = snapshot->ebp;
  std::memcpy(context.x87, snapshot->x87, sizeof context.x87);
  context.x87Top = static_cast<int32_t>(snapshot->x87Top);
  context.x87ControlWord = snapshot->x87ControlWord;
  context.x87StatusWord = snapshot->x87StatusWord;
  std::memcpy(context.xmm, snapshot->xmm, sizeof context.xmm);
  std::memcpy(context.mm, snapshot->mm, sizeof context.mm);
  context.currentFunction = snapshot->currentFunction;
}

void guest_PrologueEntryTrace(uint32_t functionAddress) {
  GuestContext& context = guest_Context;
  // The 65th entry overwrites slot 0. The counter itself may wrap at 2^32, a multiple of 64,
  // without disturbing the slot order.
  context.recentFunctions[context.recentFunctionCount & 63] = functionAddress;
  ++context.recentFunctionCount;
  if (functionAddress < kGuestHistoryLimit) {
    const uint32_t count = context.callHistoryCount;
    // Only immediate repeats collapse: entries A, A, B, A are kept as A, B, A. The count test
    // keeps the first entry from being compared with a slot not yet written.
    if (count == 0 || context.callHistory[(count - 1) & 255] != functionAddress) {
      context.callHistory[count & 255] = functionAddress;
      context.callHistoryCount = count + 1;
    }
  }
  const GuestHookCalls& hooks = guest_HookCalls;
  // Tested at each traced entry; limiting the output is left to the hook.
  if (context.esp < kGuestStackFloor) hooks.stackCollapseReport(functionAddress);
  hooks.guestWatchEntry(functionAddress);
  if (functionAddress >= kGuestFrontendProbeFirst && functionAddress <= kGuestFrontendProbeLast) {
    hooks.frontendPostLuaProbe(functionAddress);
  }
}

namespace {

// Presence alone counts, so a switch set to 0 is still on.
bool SwitchPresent(const char* name) {
  return host_EnvSwitch(name) != nullptr;
}

}  // namespace

void guest_ReadContextSwitches() {
  GuestContext& context = guest_Context;
  const bool particleList = SwitchPresent("KESTRION_TRACE_PARTICLE_LIST");
  const bool velkoEntries = SwitchPresent("KESTRION_TRACE_VELKO_ENTRIES");

  // The particle-list trace needs the entry trace as well as its own watch flag below.
  if (velkoEntries || SwitchPresent("KESTRION_TRACK_VELKO_ENTRIES") || particleList) {
    context.entryTraceSwitch = 1;
  }
  // Written either way, unlike the trace switches, which are only ever raised here.
  context.interruptSafePointSwitch = SwitchPresent("KESTRION_DISABLE_IRQ_ENTRY_SAFEPOINT") ? 0 : 1;
  if (particleList) guest_EntryWatchArmed.particleList = 1;
  // The entries trace turns on indirect-call tracing too; the other names here leave the entry
  // trace alone.
  if (velkoEntries || SwitchPresent("KESTRION_TRACE_TARGET_CALLS") ||
      SwitchPresent("KESTRION_TRACE_UPDATE_ICALL") ||
      SwitchPresent("KESTRION_TRACE_TRANSITION_POOL_COUNT") ||
      SwitchPresent("KESTRION_TRACE_REDSCENE_WRITE_WATCH")) {
    context.indirectCallTraceSwitch = 1;
  }
}
