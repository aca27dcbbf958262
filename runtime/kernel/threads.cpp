// System threads: the guest's threads run inline on the main thread when they are created (the
// first one is the game's main routine and lasts the whole run), termination only reports, and
// yield gives up the host time slice. The native export table's host threads live here too.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "runtime/core/core.h"
#include "runtime/kernel/bridge_helpers.h"
#include "runtime/kernel/kernel_internal.h"
#include "runtime/kernel/services_internal.h"

using kv_bridge::Argument;
using kv_bridge::SetResult;

namespace kv_services {

// Defines the state shared by the kernel services and runs threads in two ways. A guest create
// call is counted, given its handle and success result, and then runs the start routine to its end
// before returning, so the creator continues only after the new thread has finished. The first
// counted call is treated as the main thread, and later ones as workers whose register changes are
// undone. The native functions start real Windows threads instead, passing the routine and its
// contexts through a heap block that HostThreadEntry frees.
KernelServiceState state{};

// The comparison with "0" is exact, so values such as "00" or "false" count as on.
bool SwitchOn(const char* name) {
  char value[64];
  if (!kv_kernel::ReadSwitch(name, value, sizeof(value))) return false;
  return value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// Only ESP is put back. The other registers stay as the routine left them, which the main thread's
// report of EAX relies on.
uint32_t CallGuestBalanced(GuestFunction routine, const uint32_t* arguments, uint32_t count) {
  const uint32_t before = guest_Context.esp;
  kv_bridge::CallGuest(routine, arguments, count);
  const uint32_t after = guest_Context.esp;
  guest_Context.esp = before;
  return after;
}

}  // namespace kv_services

using kv_services::state;

uint32_t xbox_SystemThreadCount() {
  return state.systemThreadCount;
}

// Assigning a fresh object restores the declared defaults, so widescreen returns to -1 and not 0.
// The thread count returns to 0 as well, which makes the next guest create call the main thread
// again.
void xbox_ResetKernelServices() {
  state = kv_services::KernelServiceState{};
}

// ---- Bridges ----

// PsCreateSystemThreadEx (handle pointer, extension size, stack size, TLS size, thread id
// pointer, start context 1, start context 2, create suspended, debugger thread, routine).
void xbox_BridgeCreateSystemThread() {
  const uint32_t handlePointer = Argument(0);
  const uint32_t context1 = Argument(5);
  const uint32_t context2 = Argument(6);
  const uint32_t routineAddress = Argument(9);

  // The local copy matters: the main routine creates further threads while it runs, which raises
  // the shared counter, but this call must keep its own number. Calls with a missing or unknown
  // routine are counted too.
  const uint32_t count = ++state.systemThreadCount;
  std::fprintf(stderr,
               "  [KERNEL] PsCreateSystemThreadEx #%d: routine=0x%08X ctx1=0x%08X ctx2=0x%08X\n",
               static_cast<int>(count), routineAddress, context1, context2);
  std::fflush(stderr);
  // Handle and result are set before the routine starts, because the routine may run for the whole
  // game and may read the handle meanwhile. Each guest thread gets the same constant handle.
  kv_bridge::WriteOut32(handlePointer, kSystemThreadHandle);
  SetResult(kStatusSuccess);
  // Without a routine the call still succeeds; nothing is run.
  if (routineAddress == 0) return;

  GuestFunction routine = guest_FunctionTableLookup(routineAddress);
  // The override lookup is a fallback, asked only when the function table has no entry for the
  // address.
  if (routine == nullptr) routine = guest_OverrideLookup(routineAddress);
  if (routine == nullptr) {
    std::fprintf(stderr,
                 "  [KERNEL] PsCreateSystemThreadEx: start routine 0x%08X not found in dispatch!\n",
                 routineAddress);
    std::fflush(stderr);
    return;
  }

  const uint32_t arguments[2] = {context1, context2};
  if (count == 1) {
    // The first call ever is the game's main thread: it returns only when the game's main
    // routine returns. Whatever the routine released, the stack is where it was before the
    // pushes afterwards.
    kv_services::CallGuestBalanced(routine, arguments, 2);
    std::fprintf(stderr, "  [KERNEL] PsCreateSystemThreadEx: main thread returned (g_eax=0x%08X)\n",
                 guest_Context.eax);
    std::fflush(stderr);
  } else {
    // A worker runs to its end inside the call; the caller's registers survive it.
    GuestContextSnapshot saved;
    // Must be taken before the pushes below, so that restoring it also removes them.
    guest_SaveContext(&saved);
    std::fprintf(stderr, "  [KERNEL] PsCreateSystemThreadEx: running worker 0x%08X (ctx=0x%08X)\n",
                 routineAddress, context1);
    std::fflush(stderr);
    // Pushed last to first, so context1 ends up nearer the top of the stack, as stdcall expects.
    for (uint32_t i = 2; i > 0; --i) guest_Push(arguments[i - 1]);
    // Fills the return address slot: the worker finds 0 at ESP, context1 at ESP+4 and context2 at
    // ESP+8. The routine is called as a host function and comes back by a host return.
    guest_Push(0);
    // Gives the worker a frame base at its own stack top instead of the creator's frame.
    guest_Context.ebp = guest_Context.esp;
    routine();
    std::fprintf(stderr, "  [KERNEL] PsCreateSystemThreadEx: worker returned\n");
    std::fflush(stderr);
    // Also resets the stack, so it does not matter how many argument bytes the worker released.
    guest_RestoreContext(&saved);
  }
  // Set again because the routine, or the kernel services it called, may have replaced the result
  // stored earlier.
  SetResult(kStatusSuccess);
}

// PsTerminateSystemThread (status): the inline thread simply returns.
void xbox_BridgeTerminateSystemThread() {
  // Nothing is unwound: guest code after this call goes on running, and the thread ends only when
  // its start routine returns. The status is handed back as the call's result.
  const uint32_t status = Argument(0);
  std::fprintf(stderr, "  [KERNEL] PsTerminateSystemThread: status=0x%08X\n", status);
  std::fflush(stderr);
  SetResult(status);
}

// Yield: the host thread's time slice.
void xbox_BridgeYieldThread() {
  // Whether another thread was ready to run is ignored; the guest gets 0 either way.
  SwitchToThread();
  SetResult(0);
}

// ---- Host threads of the native export table ----

namespace {

// CreateThread passes a single pointer, so the routine and both contexts travel in one heap block.
// The creator owns it until CreateThread succeeds, after that the new thread does.
struct HostThreadStart {
  XboxSystemRoutine routine;
  void* context1;
  void* context2;
};

DWORD WINAPI HostThreadEntry(void* parameter) {
  HostThreadStart start = *static_cast<HostThreadStart*>(parameter);
  // Freed before the routine is called, since the routine may end the thread through
  // PsTerminateSystemThread and not come back. The values live on in the local copy.
  HeapFree(GetProcessHeap(), 0, parameter);
  const DWORD id = GetCurrentThreadId();
  xbox_KernelLog(kKernelLogDebug, "THREAD", "Thread %u starting at %p", static_cast<unsigned>(id),
                 reinterpret_cast<void*>(start.routine));
  start.routine(start.context1, start.context2);
  xbox_KernelLog(kKernelLogDebug, "THREAD", "Thread %u returned normally",
                 static_cast<unsigned>(id));
  // The exit code is 0 when the routine returns; another code requires PsTerminateSystemThread.
  return 0;
}

// Host priorities that report as themselves; everything else reports as 0.
int ReportedPriority(int hostPriority) {
  switch (hostPriority) {
    case 1:
    case 2:
    case 15:
    case -15:
    case -2:
    case -1:
      return hostPriority;
    // This also covers the error value of GetThreadPriority, so a bad handle reads as normal
    // priority.
    default:
      return 0;
  }
}

// Maps any increment to one of the named Win32 levels. -15 and below give -15, -14 to -2 give -2,
// -1 to 2 stay as they are, and 3 and above give 15.
int HostPriorityForIncrement(int32_t increment) {
  if (increment < -14) return -15;
  if (increment <= -2) return -2;
  if (increment == 0 || increment == 1 || increment == -1) return increment;
  if (increment == 2) return 2;
  return 15;
}

}  // namespace

// extensionSize, tlsSize and debuggerThread are ignored. On success the caller owns the thread
// handle.
uint32_t PsCreateSystemThreadEx(void** threadHandle, uint32_t extensionSize, uint32_t stackSize,
                                uint32_t tlsSize, uint32_t* threadId, void* startContext1,
                                void* startContext2, uint8_t createSuspended,
                                uint8_t debuggerThread, XboxSystemRoutine routine) {
  if (threadHandle == nullptr || routine == nullptr) return kStatusInvalidParameter;
  auto* start =
      static_cast<HostThreadStart*>(HeapAlloc(GetProcessHeap(), 0, sizeof(HostThreadStart)));
  if (start == nullptr) return kStatusNoMemory;
  *start = HostThreadStart{routine, startContext1, startContext2};
  DWORD id = 0;
  // A stack size of 0 becomes 64 KB instead of the executable's default. Unless created suspended,
  // the thread may run and free the start block before this call returns, so the block must not be
  // touched after success.
  HANDLE thread = CreateThread(nullptr, stackSize != 0 ? stackSize : 64 * 1024, &HostThreadEntry,
                               start, createSuspended ? CREATE_SUSPENDED : 0, &id);
  if (thread == nullptr) {
    // Read before HeapFree, which could replace the last error. No thread received the block, so
    // it is freed here.
    const DWORD error = GetLastError();
    HeapFree(GetProcessHeap(), 0, start);
    xbox_KernelLog(kKernelLogError, "THREAD",
                   "PsCreateSystemThreadEx: CreateThread failed (error %u)",
                   static_cast<unsigned>(error));
    return kStatusInsufficientResources;
  }
  *threadHandle = thread;
  if (threadId) *threadId = id;
  xbox_KernelLog(kKernelLogInfo, "THREAD",
                 "PsCreateSystemThreadEx: created thread %u (handle=%p, routine=%p, suspended=%d)",
                 static_cast<unsigned>(id), thread, reinterpret_cast<void*>(routine),
                 createSuspended ? 1 : 0);
  return kStatusSuccess;
}

void PsTerminateSystemThread(uint32_t status) {
  xbox_KernelLog(kKernelLogDebug, "THREAD",
                 "PsTerminateSystemThread: thread %u exiting with status 0x%08X",
                 static_cast<unsigned>(GetCurrentThreadId()), status);
  // Ends the calling thread and does not return, so the log line has to come first. Destructors of
  // objects still on this thread's stack do not run.
  ExitThread(status);
}

namespace {
// Does nothing by design: the delivery itself ends an alertable wait with WAIT_IO_COMPLETION,
// which the wait functions report as kStatusAlerted.
void CALLBACK EmptyApc(ULONG_PTR) {}
}  // namespace

// Takes effect only in an alertable wait. If the target is not in one, the APC stays queued and
// ends its next alertable wait.
uint32_t KeAlertThread(void* thread) {
  if (QueueUserAPC(&EmptyApc, static_cast<HANDLE>(thread), 0) == 0) {
    xbox_KernelLog(kKernelLogWarn, "THREAD", "KeAlertThread: QueueUserAPC failed (error %u)",
                   static_cast<unsigned>(GetLastError()));
    return kStatusUnsuccessful;
  }
  return kStatusSuccess;
}

int32_t xbox_ThreadBasePriorityQuery(void* thread) {
  return ReportedPriority(GetThreadPriority(static_cast<HANDLE>(thread)));
}

int32_t KeSetBasePriorityThread(void* thread, int32_t increment) {
  // Read before the change, since it is the return value. It is the mapped host level, not the
  // earlier increment: after a successful call with 5, the next call returns 15.
  const int previous = ReportedPriority(GetThreadPriority(static_cast<HANDLE>(thread)));
  const int host = HostPriorityForIncrement(increment);
  SetThreadPriority(static_cast<HANDLE>(thread), host);
  xbox_KernelLog(kKernelLogDebug, "THREAD",
                 "KeSetBasePriorityThread: thread=%p, increment=%d (win32=%d), prev=%d", thread,
                 static_cast<int>(increment), host, previous);
  return previous;
}

uint32_t NtDuplicateObject(void* sourceHandle, void** targetHandle, uint32_t options) {
  HANDLE target = nullptr;
  // Only the two low option bits are passed on: 1 closes the source handle and 2 copies its access
  // rights. The requested access of 0 counts only when bit 2 is clear.
  if (!DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(sourceHandle), GetCurrentProcess(),
                       &target, 0, FALSE, options & 3)) {
    xbox_KernelLog(kKernelLogError, "THREAD",
                   "NtDuplicateObject: DuplicateHandle failed (error %u)",
                   static_cast<unsigned>(GetLastError()));
    return kStatusUnsuccessful;
  }
  if (targetHandle) *targetHandle = target;
  xbox_KernelLog(kKernelLogDebug, "THREAD", "NtDuplicateObject: %p -> %p", sourceHandle, target);
  return kStatusSuccess;
}

uint32_t NtResumeThread(void* thread, uint32_t* previousSuspendCount) {
  const DWORD previous = ResumeThread(static_cast<HANDLE>(thread));
  // ResumeThread returns the count before the call and -1 on failure. A previous count of 1 means
  // the thread now runs; a higher one means it is still suspended.
  if (previous == static_cast<DWORD>(-1)) {
    xbox_KernelLog(kKernelLogError, "THREAD", "NtResumeThread: ResumeThread failed (error %u)",
                   static_cast<unsigned>(GetLastError()));
    return kStatusUnsuccessful;
  }
  if (previousSuspendCount) *previousSuspendCount = previous;
  xbox_KernelLog(kKernelLogDebug, "THREAD", "NtResumeThread: thread=%p, prev=%u", thread,
                 static_cast<unsigned>(previous));
  return kStatusSuccess;
}

// Suspensions add up, so each successful call needs its own NtResumeThread. A previous count of 0
// means the thread was running until now.
uint32_t NtSuspendThread(void* thread, uint32_t* previousSuspendCount) {
  const DWORD previous = SuspendThread(static_cast<HANDLE>(thread));
  if (previous == static_cast<DWORD>(-1)) {
    xbox_KernelLog(kKernelLogError, "THREAD", "NtSuspendThread: SuspendThread failed (error %u)",
                   static_cast<unsigned>(GetLastError()));
    return kStatusUnsuccessful;
  }
  if (previousSuspendCount) *previousSuspendCount = previous;
  xbox_KernelLog(kKernelLogDebug, "THREAD", "NtSuspendThread: thread=%p, prev=%u", thread,
                 static_cast<unsigned>(previous));
  return kStatusSuccess;
}
