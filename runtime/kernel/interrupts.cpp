// Interrupt objects and IRQL. The game's interrupt objects are rows of the core's interrupt
// table, delivered at safe points when their bus line is pending; synchronising with a service
// routine raises the emulated IRQL around a guest call. The native export table's host
// interrupt records live here too.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "runtime/core/core.h"
#include "runtime/kernel/bridge_helpers.h"
#include "runtime/kernel/kernel_internal.h"
#include "runtime/kernel/services_internal.h"

using kv_bridge::Argument;
using kv_bridge::SetResult;
using kv_services::state;

namespace {

constexpr uint32_t kHighestBusLevel = 27;
constexpr uint32_t kVectorBase = 48;

GuestInterruptEntry* FindInterrupt(uint32_t object) {
  GuestEventState& events = guest_EventState;
  const uint32_t count = std::min(events.interruptCount, kGuestInterruptRows);
  for (uint32_t i = 0; i < count; ++i) {
    if (events.interrupts[i].interruptObject == object) return &events.interrupts[i];
  }
  return nullptr;
}

}  // namespace

// ---- Bridges ----

// HalGetInterruptVector (bus level, IRQL pointer): vector = level + 48 and IRQL 27 - level for
// levels up to 27; vector 0 above.
void xbox_BridgeGetInterruptVector() {
  const uint32_t bus = Argument(0);
  const uint32_t irqlPointer = Argument(1);
  state.lastBusLevel = bus;
  uint32_t vector = 0;
  uint32_t irql = 0;
  if (bus <= kHighestBusLevel) {
    vector = bus + kVectorBase;
    irql = kHighestBusLevel - bus;
    const uint8_t irqlByte = static_cast<uint8_t>(irql);
    if (irqlPointer != 0 && kv_bridge::CopyToGuest(irqlPointer, &irqlByte, 1)) {
    }
  }
  if (guest_TraceInterruptsEnabled()) {
    std::fprintf(stderr,
                 "[GUEST-IRQ] HalGetInterruptVector bus=%u vector=%u irql=%u irql_va=%08X\n", bus,
                 vector, irql, irqlPointer);
    std::fflush(stderr);
  }
  SetResult(vector);
}

// KeInitializeInterrupt (interrupt, service routine, context, vector, IRQL, mode, share): the
// object's row (reused, or appended while fewer than 16 exist); guest memory is not written.
void xbox_BridgeInitializeInterrupt() {
  const uint32_t object = Argument(0);
  const uint32_t routine = Argument(1);
  const uint32_t context = Argument(2);
  const uint32_t vector = Argument(3);
  const uint32_t irql = Argument(4);
  const uint32_t mode = Argument(5);
  const uint32_t share = Argument(6);
  GuestEventState& events = guest_EventState;
  GuestInterruptEntry* row = FindInterrupt(object);
  if (row == nullptr && events.interruptCount < kGuestInterruptRows) {
    row = &events.interrupts[events.interruptCount++];
  }
  if (row != nullptr) {
    row->connected.store(0);
    row->interruptObject = object;
    row->serviceRoutine = routine;
    row->serviceContext = context;
    row->bus = state.lastBusLevel;
    row->vector = vector;
    row->irql = static_cast<uint8_t>(irql);
  }
  if (guest_TraceInterruptsEnabled()) {
    std::fprintf(stderr,
                 "[GUEST-IRQ] KeInitializeInterrupt bus=%u object=%08X isr=%08X context=%08X "
                 "vector=%u irql=%u mode=%u share=%u\n",
                 state.lastBusLevel, object, routine, context, vector, irql & 0xFF, mode, share);
    std::fflush(stderr);
  }
  SetResult(0);
}

// KeConnectInterrupt (interrupt): 1 when the object has a row, now connected.
void xbox_BridgeConnectInterrupt() {
  const uint32_t object = Argument(0);
  GuestInterruptEntry* row = FindInterrupt(object);
  if (row != nullptr) row->connected.exchange(1);
  if (guest_TraceInterruptsEnabled()) {
    std::fprintf(stderr, "[GUEST-IRQ] KeConnectInterrupt object=%08X found=%u\n", object,
                 row != nullptr ? 1u : 0u);
    std::fflush(stderr);
  }
  SetResult(row != nullptr ? 1 : 0);
}

// KeDisconnectInterrupt (interrupt): 1 when it was connected.
void xbox_BridgeDisconnectInterrupt() {
  GuestInterruptEntry* row = FindInterrupt(Argument(0));
  SetResult(row != nullptr && row->connected.exchange(0) != 0 ? 1 : 0);
}

// xbox_RunSynchronizedWithIsr (interrupt, routine, context): runs the guest routine at the
// highest IRQL of the guest byte and the object's rows; EAX is what the routine left. The
// stack comes back to where it was before the pushes, as on every other guest-call path.
void xbox_BridgeRunSynchronizedWithIsr() {
  const uint32_t object = Argument(0);
  const uint32_t routineAddress = Argument(1);
  const uint32_t context = Argument(2);
  const GuestFunction routine = guest_ResolveRoutine(routineAddress);
  if (routine == nullptr) {
    std::fprintf(stderr, "[GUEST-IRQ] unresolved synchronize routine=%08X\n", routineAddress);
    std::fflush(stderr);
    SetResult(0);
    return;
  }
  const uint8_t previousGuest = guest_GuestIrql();
  uint8_t level = previousGuest;
  GuestEventState& events = guest_EventState;
  const uint32_t count = std::min(events.interruptCount, kGuestInterruptRows);
  for (uint32_t i = 0; i < count; ++i) {
    if (events.interrupts[i].interruptObject == object) {
      level = std::max(level, events.interrupts[i].irql);
    }
  }
  guest_SetIrql(level);
  const uint32_t before = guest_Context.esp;
  const uint32_t after = kv_services::CallGuestBalanced(routine, &context, 1);
  guest_SetIrql(previousGuest);
  if (after != before && guest_TraceInterruptsEnabled()) {
    std::fprintf(stderr,
                 "[GUEST-IRQ] synchronize stack mismatch routine=%08X expected=%08X got=%08X\n",
                 routineAddress, before, after);
    std::fflush(stderr);
  }
}

// xbox_IrqlRaiseToDispatch: IRQL 2; EAX = the previous per-thread IRQL.
void xbox_BridgeIrqlRaiseToDispatch() {
  SetResult(guest_SetIrql(2));
}

// KfRaiseIrql (new level in CL): EAX = the previous per-thread IRQL.
void xbox_BridgeRaiseIrql() {
  const uint8_t level = static_cast<uint8_t>(guest_Context.ecx & 0xFF);
  const uint8_t previous = guest_ThreadIrql();
  if (level < previous) {
    xbox_KernelLog(kKernelLogWarn, "HAL",
                   "KfRaiseIrql: attempt to lower IRQL from %d to %d (use KfLowerIrql)", previous,
                   level);
  }
  SetResult(guest_SetIrql(level));
}

// KfLowerIrql (new level in CL): EAX = 0.
void xbox_BridgeLowerIrql() {
  const uint8_t level = static_cast<uint8_t>(guest_Context.ecx & 0xFF);
  const uint8_t previous = guest_ThreadIrql();
  if (level > previous) {
    xbox_KernelLog(kKernelLogWarn, "HAL",
                   "KfLowerIrql: attempt to raise IRQL from %d to %d (use KfRaiseIrql)", previous,
                   level);
  }
  guest_SetIrql(level);
  SetResult(0);
}

// ---- Host interrupt records of the native export table ----

void KeInitializeInterrupt(XboxHostInterrupt* interrupt, XboxHostServiceRoutine routine,
                           void* context, uint32_t vector, uint8_t irql, uint32_t mode,
                           uint8_t share) {
  if (interrupt == nullptr) return;
  interrupt->routine = routine;
  interrupt->context = context;
  interrupt->irql = irql;
  interrupt->connected = 0;
  xbox_KernelLog(kKernelLogDebug, "HAL", "KeInitializeInterrupt: interrupt=%p vector=%u irql=%u",
                 static_cast<void*>(interrupt), vector, irql);
}

uint8_t KeConnectInterrupt(XboxHostInterrupt* interrupt) {
  if (interrupt == nullptr) return 0;
  interrupt->connected = 1;
  xbox_KernelLog(kKernelLogDebug, "HAL", "KeConnectInterrupt: interrupt=%p",
                 static_cast<void*>(interrupt));
  return 1;
}

uint8_t KeDisconnectInterrupt(XboxHostInterrupt* interrupt) {
  if (interrupt == nullptr) return 0;
  const uint8_t previous = interrupt->connected;
  interrupt->connected = 0;
  xbox_KernelLog(kKernelLogDebug, "HAL", "KeDisconnectInterrupt: interrupt=%p (was %u)",
                 static_cast<void*>(interrupt), previous);
  return previous;
}

uint8_t xbox_RunSynchronizedWithIsr(XboxHostInterrupt* interrupt,
                                    XboxHostSynchronizeRoutine routine, void* context) {
  return routine != nullptr ? routine(context) : 0;
}
