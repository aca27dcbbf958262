// Kernel timers and DPCs. Guest timers and DPCs live in the core's guest event state and fire at
// safe points and kernel calls; due times run on the monotonic event clock there, so a change
// of the wall clock neither fires nor stalls a timer. The native export table's host timers
// (a shared timer queue) and host DPCs (the thread pool) live here too.
#include <windows.h>

#include <atomic>
#include <cstring>

#include "runtime/core/core.h"
#include "runtime/kernel/bridge_helpers.h"
#include "runtime/kernel/kernel_internal.h"
#include "runtime/kernel/services_internal.h"

using kv_bridge::Argument;
using kv_bridge::SetResult;

namespace {

constexpr uint32_t kTimerObjectBytes = 40;
constexpr uint32_t kDpcObjectBytes = 32;
constexpr uint16_t kDpcObjectType = 19;
constexpr uint8_t kTimerObjectType = 8;  // + 1 for a synchronization timer

int64_t DueTimeArgument(uint32_t lowIndex) {
  const uint64_t low = Argument(lowIndex);
  const uint64_t high = Argument(lowIndex + 1);
  return static_cast<int64_t>((high << 32) | low);
}

// Arms a guest timer; false (nothing armed) for a timer object outside guest memory. A DPC
// object outside guest memory is not attached: expiry could never read it.
bool ArmGuestTimer(uint32_t timer, int64_t dueTime, uint32_t periodMs, uint32_t dpc) {
  if (timer != 0 && !kv_bridge::GuestWritable(timer, kTimerObjectBytes)) return false;
  if (dpc != 0 && !kv_bridge::GuestWritable(dpc, kDpcObjectBytes)) dpc = 0;
  return guest_InsertTimer(timer, dueTime, periodMs, dpc);
}

}  // namespace

// ---- Bridges ----

// KeInitializeTimerEx (timer, type): a cleared timer object of the type, without a row.
void xbox_BridgeInitializeTimer() {
  const uint32_t timer = Argument(0);
  const uint32_t type = Argument(1);
  SetResult(0);
  if (timer == 0 || !kv_bridge::GuestWritable(timer, kTimerObjectBytes)) return;
  if (GuestTimerEntry* row = guest_FindTimer(timer)) *row = GuestTimerEntry{};
  std::memset(guest_HostAddress(timer), 0, kTimerObjectBytes);
  kv_bridge::Write8(timer, static_cast<uint8_t>(kTimerObjectType + (type & 1)));
  kv_bridge::Write8(timer + 1, 0);
  guest_RefreshTimerDeadline();
}

// xbox_TimerArm (timer, due time low, due time high, DPC): a one-shot timer.
void xbox_BridgeTimerArm() {
  const uint32_t timer = Argument(0);
  const int64_t due = DueTimeArgument(1);
  const uint32_t dpc = Argument(3);
  SetResult(ArmGuestTimer(timer, due, 0, dpc) ? 1 : 0);
}

// KeSetTimerEx (timer, due time low, due time high, period in ms, DPC).
void xbox_BridgeSetTimer() {
  const uint32_t timer = Argument(0);
  const int64_t due = DueTimeArgument(1);
  const uint32_t period = Argument(3);
  const uint32_t dpc = Argument(4);
  SetResult(ArmGuestTimer(timer, due, period, dpc) ? 1 : 0);
}

// KeCancelTimer (timer): 1 when it was active; its row stops and the object is not inserted.
void xbox_BridgeCancelTimer() {
  const uint32_t timer = Argument(0);
  GuestTimerEntry* row = guest_FindTimer(timer);
  const uint32_t wasActive = row != nullptr && row->active != 0 ? 1 : 0;
  if (row != nullptr) {
    row->periodMs = 0;
    row->active = 0;
    row->dpc = 0;
  }
  if (timer != 0 && kv_bridge::GuestWritable(timer, 4)) kv_bridge::Write8(timer + 3, 0);
  guest_RefreshTimerDeadline();
  SetResult(wasActive);
}

// KeInitializeDpc (DPC, routine, context).
void xbox_BridgeInitializeDpc() {
  const uint32_t dpc = Argument(0);
  const uint32_t routine = Argument(1);
  const uint32_t context = Argument(2);
  SetResult(0);
  if (dpc == 0 || !kv_bridge::GuestWritable(dpc, kDpcObjectBytes)) return;
  std::memset(guest_HostAddress(dpc), 0, kDpcObjectBytes);
  kv_bridge::Write16(dpc, kDpcObjectType);
  kv_bridge::Write32(dpc + 12, routine);
  kv_bridge::Write32(dpc + 16, context);
}

// KeInsertQueueDpc (DPC, argument 1, argument 2): 1 when it was queued.
void xbox_BridgeInsertQueueDpc() {
  const uint32_t dpc = Argument(0);
  const uint32_t argument1 = Argument(1);
  const uint32_t argument2 = Argument(2);
  const bool usable = dpc != 0 && kv_bridge::GuestWritable(dpc, kDpcObjectBytes);
  SetResult(usable && guest_QueueDpc(dpc, argument1, argument2) ? 1 : 0);
}

// xbox_DpcDequeue (DPC): 1 when it was queued and is removed.
void xbox_BridgeDpcDequeue() {
  SetResult(guest_RemoveQueuedDpc(Argument(0)) ? 1 : 0);
}

// ---- Host timers and DPCs of the native export table ----

namespace {

HANDLE timerQueue = nullptr;
SRWLOCK timerQueueLock = SRWLOCK_INIT;

HANDLE TimerQueue() {
  AcquireSRWLockExclusive(&timerQueueLock);
  if (timerQueue == nullptr) {
    timerQueue = CreateTimerQueue();
    if (timerQueue == nullptr) {
      xbox_KernelLog(kKernelLogError, "SYNC", "Failed to create timer queue (error %u)",
                     static_cast<unsigned>(GetLastError()));
    }
  }
  HANDLE queue = timerQueue;
  ReleaseSRWLockExclusive(&timerQueueLock);
  return queue;
}

void RunHostDpc(XboxHostDpc* dpc) {
  if (dpc == nullptr || dpc->routine == nullptr) return;
  xbox_KernelLog(kKernelLogTrace, "SYNC", "Timer DPC firing: routine=%p",
                 reinterpret_cast<void*>(dpc->routine));
  dpc->routine(dpc, dpc->context, dpc->argument1, dpc->argument2);
}

void CALLBACK HostTimerFired(void* parameter, BOOLEAN) {
  auto* timer = static_cast<XboxHostTimer*>(parameter);
  if (timer->event) SetEvent(static_cast<HANDLE>(timer->event));
  RunHostDpc(timer->dpc);
  if (timer->period == 0) std::atomic_ref<uint8_t>(timer->inserted).store(0);
}

// Stops the host timer of a record and waits for a running callback (not from inside it).
void StopHostTimer(XboxHostTimer* timer) {
  if (timer->hostTimer == nullptr) return;
  DeleteTimerQueueTimer(TimerQueue(), static_cast<HANDLE>(timer->hostTimer), INVALID_HANDLE_VALUE);
  timer->hostTimer = nullptr;
}

void CALLBACK HostDpcWork(PTP_CALLBACK_INSTANCE, void* parameter) {
  RunHostDpc(static_cast<XboxHostDpc*>(parameter));
}

}  // namespace

void KeInitializeTimerEx(XboxHostTimer* timer, uint32_t type) {
  if (timer == nullptr) return;
  StopHostTimer(timer);
  if (timer->event) CloseHandle(static_cast<HANDLE>(timer->event));
  *timer = XboxHostTimer{};
  timer->event = CreateEventW(nullptr, type == 0 ? TRUE : FALSE, FALSE, nullptr);
}

uint8_t KeSetTimerEx(XboxHostTimer* timer, int64_t dueTime, int32_t periodMs, XboxHostDpc* dpc) {
  if (timer == nullptr) return 0;
  HANDLE queue = TimerQueue();
  if (queue == nullptr) return 0;
  const uint8_t wasInserted = timer->inserted;
  StopHostTimer(timer);
  if (timer->event) ResetEvent(static_cast<HANDLE>(timer->event));
  uint64_t dueMs = 0;
  if (dueTime < 0) {
    dueMs = (static_cast<uint64_t>(-(dueTime + 1)) + 1) / 10000;
    if (dueMs == 0) dueMs = 1;
  } else {
    const int64_t now = xbox_SystemTime();
    dueMs = dueTime > now ? static_cast<uint64_t>(dueTime - now) / 10000 : 0;
  }
  if (dueMs > 0xFFFFFFFEu) dueMs = 0xFFFFFFFEu;
  timer->dpc = dpc;
  timer->period = periodMs > 0 ? periodMs : 0;
  timer->inserted = 1;
  HANDLE hostTimer = nullptr;
  if (!CreateTimerQueueTimer(&hostTimer, queue, &HostTimerFired, timer, static_cast<DWORD>(dueMs),
                             static_cast<DWORD>(timer->period), WT_EXECUTEDEFAULT)) {
    timer->inserted = 0;
    xbox_KernelLog(kKernelLogError, "SYNC", "KeSetTimerEx: CreateTimerQueueTimer failed (error %u)",
                   static_cast<unsigned>(GetLastError()));
    return wasInserted;
  }
  timer->hostTimer = hostTimer;
  return wasInserted;
}

uint8_t xbox_TimerArm(XboxHostTimer* timer, int64_t dueTime, XboxHostDpc* dpc) {
  return KeSetTimerEx(timer, dueTime, 0, dpc);
}

uint8_t KeCancelTimer(XboxHostTimer* timer) {
  if (timer == nullptr) return 0;
  const uint8_t wasInserted = timer->inserted;
  StopHostTimer(timer);
  timer->inserted = 0;
  return wasInserted;
}

void KeInitializeDpc(XboxHostDpc* dpc, XboxHostDpcRoutine routine, void* context) {
  if (dpc == nullptr) return;
  *dpc = XboxHostDpc{routine, context, nullptr, nullptr};
}

uint8_t KeInsertQueueDpc(XboxHostDpc* dpc, void* argument1, void* argument2) {
  if (dpc == nullptr || dpc->routine == nullptr) return 0;
  dpc->argument1 = argument1;
  dpc->argument2 = argument2;
  if (!TrySubmitThreadpoolCallback(&HostDpcWork, dpc, nullptr)) {
    xbox_KernelLog(kKernelLogWarn, "SYNC",
                   "KeInsertQueueDpc: threadpool submit failed, executing synchronously");
    RunHostDpc(dpc);
  }
  return 1;
}
