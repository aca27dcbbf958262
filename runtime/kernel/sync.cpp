// Events and waits. The guest has one thread, so its dispatcher objects have no host
// counterpart: signalling them changes nothing and waiting on them never blocks. Host events
// made for the guest live behind kernel handles. The native export table's host events,
// mutants, semaphores and waits live here too.
#include <windows.h>

#include <cstdio>

#include "runtime/core/core.h"
#include "runtime/kernel/bridge_helpers.h"
#include "runtime/kernel/kernel_internal.h"
#include "runtime/kernel/services_internal.h"

using kv_bridge::Argument;
using kv_bridge::SetResult;

namespace {

// Guest calls and native calls take separate paths here. The guest's signal and wait bridges touch
// no host object and answer with a constant, while its event creation goes through NtCreateEvent
// and then stores the host event behind a kernel handle. The native functions use Win32 handles
// directly as their object pointers. The wait variants share HostWait, which converts the timeout
// with HostTimeout and the Win32 answer with WaitResult. The create functions pass ownership of
// the new handle to the caller, and no native function here closes one.
constexpr int64_t kTicksPerMs = 10000;

// The host wait time of a kernel timeout: none = infinite, 0 = 0, negative = relative (at
// least 1 ms), positive = the rest of an absolute system time (at least 0).
DWORD HostTimeout(const int64_t* timeout) {
  // Timeouts count 100 ns ticks, 10000 to the millisecond. A null pointer means no time limit,
  // which differs from a pointer to 0, a poll that returns at once.
  if (timeout == nullptr) return INFINITE;
  const int64_t value = *timeout;
  if (value == 0) return 0;
  uint64_t milliseconds = 0;
  if (value < 0) {
    // Adding 1 before negating and again afterwards avoids overflow for the smallest int64_t,
    // which has no positive counterpart. For one second, -10000000 becomes 9999999, then 10000000,
    // then 1000 ms.
    milliseconds = (static_cast<uint64_t>(-(value + 1)) + 1) / kTicksPerMs;
    // A short relative wait must not become a poll: -5000 ticks is half a millisecond, divides to
    // 0 and is raised to 1.
    if (milliseconds == 0) milliseconds = 1;
  } else {
    const int64_t now = xbox_SystemTime();
    // A deadline that has already passed gives 0. The comparison also keeps the subtraction from
    // going negative before the unsigned cast.
    milliseconds = value > now ? static_cast<uint64_t>(value - now) / kTicksPerMs : 0;
  }
  // INFINITE is the largest DWORD, so a very long finite wait is capped one below it, about 49.7
  // days. Without the cap it could turn endless or be cut to a short wait by the cast.
  return milliseconds >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(milliseconds);
}

// Success is the index of the object that ended the wait: with count 3, a result of WAIT_OBJECT_0
// + 2 returns 2. No lower bound is tested because WAIT_OBJECT_0 is 0 and DWORD is unsigned.
uint32_t WaitResult(DWORD result, DWORD count) {
  if (result < WAIT_OBJECT_0 + count) return result - WAIT_OBJECT_0;
  // The index is dropped here; an abandoned mutex reports the same status wherever it stands in
  // the list.
  if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + count) return kStatusAbandoned;
  if (result == WAIT_IO_COMPLETION) return kStatusAlerted;
  if (result == WAIT_TIMEOUT) return kStatusTimeout;
  // WAIT_FAILED, for example from a bad handle, ends up here.
  return kStatusUnsuccessful;
}

uint32_t HostWait(uint32_t count, void* const* handles, bool waitAll, bool alertable,
                  const int64_t* timeout) {
  // The upper limit (64 in Win32) also protects the fixed array below, so this test must stay
  // ahead of the copy.
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) return kStatusUnsuccessful;
  HANDLE list[MAXIMUM_WAIT_OBJECTS] = {};
  for (uint32_t i = 0; i < count; ++i) list[i] = static_cast<HANDLE>(handles[i]);
  const DWORD result = WaitForMultipleObjectsEx(count, list, waitAll ? TRUE : FALSE,
                                                HostTimeout(timeout), alertable ? TRUE : FALSE);
  return WaitResult(result, count);
}

}  // namespace

// The attributes are not read, so the event has no name and is reached only through its handle.
uint32_t NtCreateEvent(void** eventHandle, const XboxObjectAttributes* attributes,
                       uint32_t eventType, uint8_t initialState) {
  if (eventHandle == nullptr) return kStatusInvalidParameter;
  // Type 0 is a notification (manual-reset) event, type 1 a synchronization (auto-reset) one.
  HANDLE event =
      CreateEventW(nullptr, eventType == 0 ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr);
  if (event == nullptr) {
    *eventHandle = nullptr;
    // GetLastError() is evaluated as an argument, before the log function runs, so logging cannot
    // change the code that is printed.
    xbox_KernelLog(kKernelLogError, "SYNC", "NtCreateEvent: CreateEventW failed (error %u)",
                   static_cast<unsigned>(GetLastError()));
    return kStatusInsufficientResources;
  }
  *eventHandle = event;
  xbox_KernelLog(kKernelLogDebug, "SYNC", "NtCreateEvent: handle=%p, type=%s, initial=%d",
                 static_cast<void*>(event), eventType == 0 ? "notification" : "synchronization",
                 initialState ? 1 : 0);
  return kStatusSuccess;
}

// increment and wait have no Win32 counterpart in SetEvent and are ignored.
uint32_t xbox_EventSignal(void* event, int32_t increment, uint8_t wait) {
  if (!SetEvent(static_cast<HANDLE>(event))) {
    xbox_KernelLog(kKernelLogError, "SYNC", "KeSetEvent: SetEvent failed (error %u)",
                   static_cast<unsigned>(GetLastError()));
    return kStatusInvalidHandle;
  }
  return kStatusSuccess;
}

uint32_t NtSetEvent(void* event, int32_t* previousState) {
  // SetEvent does not tell the earlier state, so the caller gets a constant 0, stored even if the
  // call then fails.
  if (previousState) *previousState = 0;
  if (!SetEvent(static_cast<HANDLE>(event))) {
    xbox_KernelLog(kKernelLogError, "SYNC", "NtSetEvent: SetEvent failed (error %u)",
                   static_cast<unsigned>(GetLastError()));
    return kStatusInvalidHandle;
  }
  return kStatusSuccess;
}

uint32_t NtClearEvent(void* event) {
  if (!ResetEvent(static_cast<HANDLE>(event))) {
    xbox_KernelLog(kKernelLogError, "SYNC", "NtClearEvent: ResetEvent failed (error %u)",
                   static_cast<unsigned>(GetLastError()));
    return kStatusInvalidHandle;
  }
  return kStatusSuccess;
}

// With initialOwner set, the calling thread owns the mutex at once and is the one that must
// release it.
uint32_t NtCreateMutant(void** mutantHandle, const XboxObjectAttributes* attributes,
                        uint8_t initialOwner) {
  if (mutantHandle == nullptr) return kStatusInvalidParameter;
  HANDLE mutex = CreateMutexW(nullptr, initialOwner ? TRUE : FALSE, nullptr);
  *mutantHandle = mutex;
  if (mutex == nullptr) {
    xbox_KernelLog(kKernelLogError, "SYNC", "NtCreateMutant: CreateMutexW failed (error %u)",
                   static_cast<unsigned>(GetLastError()));
    return kStatusInsufficientResources;
  }
  return kStatusSuccess;
}

uint32_t NtCreateSemaphore(void** semaphoreHandle, const XboxObjectAttributes* attributes,
                           int32_t initialCount, int32_t maximumCount) {
  if (semaphoreHandle == nullptr) return kStatusInvalidParameter;
  // Win32 rejects a negative initial count, a maximum below 1 and an initial count above the
  // maximum; such arguments come back as insufficient resources with a null handle.
  HANDLE semaphore = CreateSemaphoreW(nullptr, initialCount, maximumCount, nullptr);
  *semaphoreHandle = semaphore;
  if (semaphore == nullptr) {
    xbox_KernelLog(kKernelLogError, "SYNC", "NtCreateSemaphore: CreateSemaphoreW failed (error %u)",
                   static_cast<unsigned>(GetLastError()));
    return kStatusInsufficientResources;
  }
  return kStatusSuccess;
}

uint32_t NtReleaseMutant(void* mutant, int32_t* previousCount) {
  if (previousCount) *previousCount = 0;
  if (!ReleaseMutex(static_cast<HANDLE>(mutant))) {
    // Kept in a local because the status below depends on it, and the log call in between may
    // replace the thread's last error.
    const DWORD error = GetLastError();
    xbox_KernelLog(kKernelLogError, "SYNC", "NtReleaseMutant: ReleaseMutex failed (error %u)",
                   static_cast<unsigned>(error));
    // A valid mutex held by another thread, or by none, is told apart from a bad handle.
    return error == ERROR_NOT_OWNER ? kStatusMutantNotOwned : kStatusInvalidHandle;
  }
  return kStatusSuccess;
}

uint32_t NtReleaseSemaphore(void* semaphore, int32_t releaseCount, int32_t* previousCount) {
  // Receives the count in a local, so previousCount is written only after a successful release.
  LONG previous = 0;
  // A release that would pass the semaphore's maximum fails as a whole, leaves the count unchanged
  // and reports an invalid handle here.
  if (!ReleaseSemaphore(static_cast<HANDLE>(semaphore), releaseCount, &previous)) {
    xbox_KernelLog(kKernelLogError, "SYNC",
                   "NtReleaseSemaphore: ReleaseSemaphore failed (error %u)",
                   static_cast<unsigned>(GetLastError()));
    return kStatusInvalidHandle;
  }
  if (previousCount) *previousCount = previous;
  return kStatusSuccess;
}

// waitType 0 waits for all objects, any other value for the first one. Reason, mode and wait
// blocks are not used.
uint32_t xbox_WaitMultiple(uint32_t count, void* const* objects, uint32_t waitType,
                           uint32_t waitReason, uint32_t waitMode, uint8_t alertable,
                           const int64_t* timeout, void* waitBlocks) {
  return HostWait(count, objects, waitType == 0, alertable != 0, timeout);
}

// The object is taken to be a Win32 handle, which fits xbox_ObjectFromHandle returning the handle
// unchanged. The address of the parameter serves as a list of one.
uint32_t xbox_WaitSingle(void* object, uint32_t waitReason, uint32_t waitMode, uint8_t alertable,
                         const int64_t* timeout) {
  return HostWait(1, &object, true, alertable != 0, timeout);
}

uint32_t xbox_HandleWait(void* handle, uint8_t alertable, const int64_t* timeout) {
  return HostWait(1, &handle, true, alertable != 0, timeout);
}

uint32_t xbox_HandleWaitAlertable(void* handle, uint32_t waitMode, uint8_t alertable,
                                  const int64_t* timeout) {
  return HostWait(1, &handle, true, alertable != 0, timeout);
}

uint32_t xbox_HandlesWaitMultiple(uint32_t count, void* const* handles, uint32_t waitType,
                                  uint32_t waitMode, uint8_t alertable, const int64_t* timeout) {
  return HostWait(count, handles, waitType == 0, alertable != 0, timeout);
}

// The handle itself serves as the object. No reference is added and objectType is not checked, so
// the result is valid only as long as the handle stays open.
uint32_t xbox_ObjectFromHandle(void* handle, void* objectType, void** object) {
  if (object == nullptr) return kStatusInvalidParameter;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    *object = nullptr;
    return kStatusInvalidHandle;
  }
  *object = handle;
  return kStatusSuccess;
}

// ---- Bridges ----

// NtCreateEvent (handle pointer, object attributes, event type, initial state): a host event
// behind a kernel handle.
void xbox_BridgeCreateEvent() {
  const uint32_t handlePointer = Argument(0);
  const uint32_t type = Argument(2);
  const uint32_t initial = Argument(3);
  void* event = nullptr;
  // Comparing with 0 comes before the narrowing: a guest value of 0x100 would become 0 if it were
  // cast directly, and the event would start unsignalled.
  uint32_t status = NtCreateEvent(&event, nullptr, type, static_cast<uint8_t>(initial != 0));
  if (status == kStatusSuccess) {
    // A failed insert has closed the event already; the guest must not believe it has one.
    status = xbox_HandleInsert(handlePointer, event);
  }
  // Reads the handle back from guest memory for the trace line only. After a failure it shows
  // whatever word the guest has there.
  uint32_t handle = 0;
  if (handlePointer != 0) kv_bridge::CopyFromGuest(&handle, handlePointer, 4);
  std::fprintf(stderr,
               "  [BRIDGE] NtCreateEvent: handle_ptr=0x%08X type=%u init=%u -> status=0x%08X "
               "handle=0x%08X\n",
               handlePointer, type, initial, status, handle);
  std::fflush(stderr);
  SetResult(status);
}

// Event signal (event, increment, wait): guest events have no host counterpart.
void xbox_BridgeEventSignal() {
  SetResult(0);
}

// Wait on a guest object (object, reason, mode, alertable, timeout pointer): the guest's one
// thread could never be woken by anybody, so the wait ends at once, unsuccessfully.
void xbox_BridgeWaitSingle() {
  // The arguments, timeout included, are not read.
  SetResult(kStatusUnsuccessful);
}
