// Guest interrupts, DPCs and APCs: the queues that the kernel services fill and the safe-point
// pumps that deliver them on the main thread, plus the per-thread and guest IRQL.
#include <cstdio>
#include <cstdlib>

#include "runtime/core/core.h"
#include "runtime/core/events_internal.h"

using namespace kv_events;

// Holds and delivers the guest's pending interrupts, DPCs and APCs, all kept in this one state
// object. Raising a line sets a bit in an atomic mask, while DPCs and APCs go into plain arrays
// without a lock. The safe points run the interrupt and DPC pumps: each pump saves the guest
// context, raises the IRQL, pushes arguments, calls the resolved routine and puts everything back.
// Interrupt delivery finishes by draining DPCs, and in-progress flags keep a pump from re-entering
// itself. APCs are only stored here and handed out by guest_TakeApc.
GuestEventState guest_EventState{};

namespace {

constexpr uint32_t kInterruptTraceCap = 64;
constexpr uint32_t kInterruptMismatchCap = 32;
constexpr uint32_t kDpcTraceCap = 64;
constexpr uint32_t kApcQueueReportCap = 12;
// Bounds one drain, so a DPC that queues itself again on every run cannot hold the pump forever.
// What remains stays queued for a later call.
constexpr uint32_t kDpcRunsPerDrain = 256;

// Guest DPC object fields.
constexpr uint32_t kDpcRoutine = 12;
constexpr uint32_t kDpcContext = 16;
constexpr uint32_t kDpcArgument1 = 20;
constexpr uint32_t kDpcArgument2 = 24;

// Each host thread has its own level, while the byte in guest memory is a single copy shared by
// all. The pumps therefore save and restore the two separately.
thread_local uint8_t threadIrql = 0;

void SetGuestIrqlByte(uint8_t level) {
  if (guest_Context.memoryBase != nullptr) Write8(kGuestIrqlAddress, level);
}

// Calls a resolved guest routine with the arguments already pushed and a 0 return slot.
// Returns the ESP it left behind; the caller restores the context.
uint32_t CallPushed(GuestFunction routine) {
  // The zero fills the slot where a return address would lie. The routine is expected to pop this
  // slot and its arguments, so a well-behaved one leaves ESP where it was before the first push.
  guest_Push(0);
  routine();
  return guest_Context.esp;
}

}  // namespace

// Resets the IRQL of the calling thread only, and leaves the IRQL byte in guest memory as it is.
void guest_ResetEventState() {
  GuestEventState& state = guest_EventState;
  state.pendingInterruptMask.store(0);
  for (GuestInterruptEntry& entry : state.interrupts) {
    entry.interruptObject = entry.serviceRoutine = entry.serviceContext = 0;
    entry.bus = entry.vector = 0;
    entry.irql = 0;
    entry.connected.store(0);
  }
  state.interruptCount = 0;
  state.deliveringInterrupts = 0;
  std::memset(state.dpcQueue, 0, sizeof(state.dpcQueue));
  state.dpcQueueLength = 0;
  state.dpcPending.store(0);
  state.drainingDpcs = 0;
  std::memset(state.timers, 0, sizeof(state.timers));
  state.earliestDueTime.store(0);
  state.timerDue.store(0);
  state.expiringTimers = 0;
  std::memset(state.apcRing, 0, sizeof(state.apcRing));
  state.apcReadIndex = state.apcWriteIndex = 0;
  state.interruptTraceLines = state.interruptMismatchLines = 0;
  state.dpcTraceLines = state.apcQueueReports = 0;
  state.hostTickCopy.store(0);
  threadIrql = 0;
}

bool guest_TraceInterruptsEnabled() {
  // Evaluated on the first call and then kept, so later changes to the environment have no effect.
  // Only the first character is tested: "1" turns tracing on, "0" and "01" leave it off.
  static const bool enabled = [] {
    const char* value = std::getenv("KESTRION_TRACE_INTERRUPTS");
    return value != nullptr && value[0] != '\0' && value[0] != '0';
  }();
  return enabled;
}

// ---- IRQL ----

uint8_t guest_ThreadIrql() {
  return threadIrql;
}

// Returns the old level so that the caller can put it back. Lowering the level delivers nothing by
// itself; held-back work waits for the next pump call.
uint8_t guest_SetIrql(uint8_t level) {
  const uint8_t previous = threadIrql;
  threadIrql = level;
  SetGuestIrqlByte(level);
  return previous;
}

uint8_t guest_GuestIrql() {
  return guest_Context.memoryBase != nullptr ? Read8(kGuestIrqlAddress) : 0;
}

// ---- Interrupt lines ----

void guest_RaiseInterruptLine(uint32_t line) {
  // The bound keeps the shift defined for a 32-bit value. The atomic OR lets lines be raised from
  // several threads without losing a bit.
  if (line < 32) guest_EventState.pendingInterruptMask.fetch_or(1u << line);
}

// Withdraws a line only while it is still in the mask; a delivery that has already taken the mask
// goes on with its own copy.
void guest_ClearInterruptLine(uint32_t line) {
  if (line < 32) guest_EventState.pendingInterruptMask.fetch_and(~(1u << line));
}

bool guest_DeliverInterrupts() {
  GuestEventState& state = guest_EventState;
  // An ISR may itself reach a safe point. The nested call returns here, and lines raised meanwhile
  // stay in the mask.
  if (state.deliveringInterrupts) return false;
  // Takes every pending line in one atomic step, so a line raised after this point is kept for the
  // next delivery and not lost.
  const uint32_t taken = state.pendingInterruptMask.exchange(0);
  if (taken == 0) return false;
  state.deliveringInterrupts = 1;
  const bool trace = guest_TraceInterruptsEnabled();
  bool called = false;
  for (uint32_t bus = 0; bus < 32; ++bus) {
    const uint32_t bit = 1u << bus;
    if ((taken & bit) == 0) continue;
    bool connected = false;
    // Does not stop at the first match, so several connected entries can share a bus and each is
    // called in table order.
    for (uint32_t i = 0; i < state.interruptCount && i < kGuestInterruptRows; ++i) {
      GuestInterruptEntry& entry = state.interrupts[i];
      if (entry.bus != bus || entry.connected.load() == 0) continue;
      connected = true;
      // An entry runs only when its level is above the current one: an entry of level 5 is held
      // back at level 5 and runs at level 4.
      if (guest_GuestIrql() >= entry.irql) {
        // Masked at the current level: it stays pending for a later safe point.
        state.pendingInterruptMask.fetch_or(bit);
        continue;
      }
      const GuestFunction routine = guest_ResolveRoutine(entry.serviceRoutine);
      if (routine == nullptr) {
        std::fprintf(stderr, "[GUEST-IRQ] unresolved ISR bus=%u routine=%08X\n", bus,
                     entry.serviceRoutine);
        continue;
      }
      GuestContextSnapshot saved;
      // Must come before the pushes, because saved.esp is both the value to restore and the
      // reference for the stack check. With ESP at 0x20000, three pushed words bring it to
      // 0x1FFF4, and a balanced routine returns it to 0x20000.
      guest_SaveContext(&saved);
      const uint8_t previousThread = threadIrql;
      const uint8_t previousGuest = guest_GuestIrql();
      threadIrql = entry.irql;
      SetGuestIrqlByte(entry.irql);
      guest_Push(entry.serviceContext);
      guest_Push(entry.interruptObject);
      const uint32_t endEsp = CallPushed(routine);
      // Read before the context is restored, which would overwrite the routine's result in EAX.
      const uint32_t handled = guest_Context.eax;
      threadIrql = previousThread;
      SetGuestIrqlByte(previousGuest);
      if (endEsp != saved.esp && state.interruptMismatchLines < kInterruptMismatchCap) {
        ++state.interruptMismatchLines;
        std::fprintf(stderr, "[GUEST-IRQ] ISR stack mismatch routine=%08X expected=%08X got=%08X\n",
                     entry.serviceRoutine, saved.esp, endEsp);
      }
      guest_RestoreContext(&saved);
      called = true;
      if (trace && state.interruptTraceLines < kInterruptTraceCap) {
        ++state.interruptTraceLines;
        std::fprintf(stderr, "[GUEST-IRQ] delivered bus=%u object=%08X isr=%08X handled=%u\n", bus,
                     entry.interruptObject, entry.serviceRoutine, handled);
      }
    }
    // The bit was already taken from the mask, so a line with no connected entry is dropped rather
    // than retried.
    if (!connected && trace && state.interruptTraceLines < kInterruptTraceCap) {
      ++state.interruptTraceLines;
      std::fprintf(stderr, "[GUEST-IRQ] no connected ISR for bus=%u\n", bus);
    }
  }
  // Has to be cleared before the call below, since guest_DeliverDpcs refuses to run while this
  // flag is set. The result reports only whether an ISR ran, not whether a DPC did.
  state.deliveringInterrupts = 0;
  guest_DeliverDpcs();
  return called;
}

// ---- DPCs ----

bool guest_QueueDpc(uint32_t dpc, uint32_t argument1, uint32_t argument2) {
  GuestEventState& state = guest_EventState;
  if (dpc == 0 || Read32(dpc + kDpcRoutine) == 0) return false;
  // A DPC can be queued only once. A repeated request returns false and the arguments of the first
  // one stand.
  for (uint32_t i = 0; i < state.dpcQueueLength; ++i) {
    if (state.dpcQueue[i].dpc == dpc) return false;
  }
  if (state.dpcQueueLength >= kGuestDpcQueueSize) {
    std::fprintf(stderr, "[GUEST-DPC] queue capacity exhausted dpc=%08X\n", dpc);
    return false;
  }
  state.dpcQueue[state.dpcQueueLength++] = GuestDpcEntry{dpc, argument1, argument2};
  // Written only after the entry is accepted, so a refused request leaves the guest object
  // unchanged.
  Write32(dpc + kDpcArgument1, argument1);
  Write32(dpc + kDpcArgument2, argument2);
  state.dpcPending.store(1);
  return true;
}

bool guest_RemoveQueuedDpc(uint32_t dpc) {
  GuestEventState& state = guest_EventState;
  bool found = false;
  for (uint32_t i = 0; i < state.dpcQueueLength; ++i) {
    if (state.dpcQueue[i].dpc != dpc) continue;
    // Closes the gap and keeps first-in, first-out order: removing index 1 of 3 moves 3 - 1 - 1 =
    // 1 entry. One match is enough, as the queue holds no duplicates.
    std::memmove(&state.dpcQueue[i], &state.dpcQueue[i + 1],
                 (state.dpcQueueLength - i - 1) * sizeof(GuestDpcEntry));
    --state.dpcQueueLength;
    found = true;
    break;
  }
  // Derived from the length on every call, so the flag falls to 0 when the last entry leaves.
  state.dpcPending.store(state.dpcQueueLength != 0 ? 1 : 0);
  return found;
}

bool guest_DeliverDpcs() {
  GuestEventState& state = guest_EventState;
  // DPCs wait until a running drain, interrupt delivery or timer expiry is over. An ISR that
  // queues a DPC thus sees it run after the ISR pass, not inside it.
  if (state.drainingDpcs || state.deliveringInterrupts || state.expiringTimers) return false;
  if (guest_GuestIrql() > 1) return false;
  state.drainingDpcs = 1;
  const bool trace = guest_TraceInterruptsEnabled();
  bool taken = false;
  for (uint32_t run = 0; run < kDpcRunsPerDrain && state.dpcQueueLength != 0; ++run) {
    // A copy is needed because the removal on the next line shifts the following entry into slot
    // 0. Removing it before the call lets the routine queue the same DPC again, at the end of the
    // queue.
    const GuestDpcEntry entry = state.dpcQueue[0];
    guest_RemoveQueuedDpc(entry.dpc);
    taken = true;
    const uint8_t previousThread = threadIrql;
    const uint8_t previousGuest = guest_GuestIrql();
    // At level 2, an interrupt reached from inside the routine is delivered only if its entry has
    // a level above 2.
    threadIrql = 2;
    SetGuestIrqlByte(2);
    // Fetched again at delivery, as guest code may have changed the object since it was queued. A
    // zero routine drops the entry without a call.
    const uint32_t routineAddress = Read32(entry.dpc + kDpcRoutine);
    if (routineAddress != 0) {
      Write32(entry.dpc + kDpcArgument1, entry.argument1);
      Write32(entry.dpc + kDpcArgument2, entry.argument2);
      const GuestFunction routine = guest_ResolveRoutine(routineAddress);
      if (routine == nullptr) {
        std::fprintf(stderr, "[GUEST-DPC] unresolved routine=%08X dpc=%08X\n", routineAddress,
                     entry.dpc);
      } else {
        const uint32_t context = Read32(entry.dpc + kDpcContext);
        GuestContextSnapshot saved;
        guest_SaveContext(&saved);
        // Pushed last to first, so the routine finds the DPC, its context, argument 1 and argument
        // 2 in that order above the return slot.
        guest_Push(entry.argument2);
        guest_Push(entry.argument1);
        guest_Push(context);
        guest_Push(entry.dpc);
        const uint32_t endEsp = CallPushed(routine);
        if (endEsp != saved.esp && trace) {
          std::fprintf(stderr, "[GUEST-DPC] stack mismatch routine=%08X expected=%08X got=%08X\n",
                       routineAddress, saved.esp, endEsp);
        }
        guest_RestoreContext(&saved);
        if (trace && state.dpcTraceLines < kDpcTraceCap) {
          ++state.dpcTraceLines;
          std::fprintf(stderr, "[GUEST-DPC] delivered dpc=%08X routine=%08X context=%08X\n",
                       entry.dpc, routineAddress, context);
        }
      }
    }
    threadIrql = previousThread;
    SetGuestIrqlByte(previousGuest);
  }
  state.drainingDpcs = 0;
  return taken;
}

// ---- APCs ----

bool guest_QueueApc(uint32_t routine, uint32_t context, uint32_t ioStatusBlock) {
  GuestEventState& state = guest_EventState;
  // One slot always stays empty, so that equal indices can only mean an empty ring. With 4 slots,
  // a read index of 0 and a write index of 3, the next index is 0 and the ring is full with three
  // entries.
  const uint32_t next = (state.apcWriteIndex + 1) % kGuestApcRingSize;
  if (next == state.apcReadIndex) {
    std::fprintf(stderr, "[GUEST-APC] queue full; dropping routine=%08X\n", routine);
    return false;
  }
  state.apcRing[state.apcWriteIndex] = GuestApcEntry{routine, context, ioStatusBlock};
  state.apcWriteIndex = next;
  if (state.apcQueueReports < kApcQueueReportCap) {
    ++state.apcQueueReports;
    std::fprintf(stderr, "[GUEST-APC] queued routine=%08X context=%08X iosb=%08X\n", routine,
                 context, ioStatusBlock);
  }
  return true;
}

bool guest_TakeApc(GuestApcEntry* apc) {
  GuestEventState& state = guest_EventState;
  if (state.apcReadIndex == state.apcWriteIndex) return false;
  // A null pointer discards the oldest entry without copying it out.
  if (apc != nullptr) *apc = state.apcRing[state.apcReadIndex];
  state.apcReadIndex = (state.apcReadIndex + 1) % kGuestApcRingSize;
  return true;
}

// ---- Safe points ----

void guest_SafePointInterrupts() {
  if (guest_InterruptsPending()) guest_DeliverInterrupts();
}

// Needed beside the interrupt safe point, which returns before any drain when no line is pending
// and so would leave DPCs queued by other means waiting.
void guest_SafePointDpcs() {
  if (guest_DpcsPending()) guest_DeliverDpcs();
}
