// The delay service, the only place where the game gives time away: it sleeps in slices of at
// most 16 ms and runs the host service callback around every slice, so the display keeps being
// served while the game waits. An alertable delay first delivers one queued guest APC instead.
// The busy-wait stall and the I/O completion dispatch live here too.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "runtime/core/core.h"
#include "runtime/kernel/bridge_helpers.h"
#include "runtime/kernel/kernel_internal.h"
#include "runtime/kernel/services_internal.h"

using kv_bridge::Argument;
using kv_bridge::SetResult;
using kv_services::state;

namespace {

constexpr uint32_t kSliceMs = 16;
constexpr int64_t kTicksPerMs = 10000;
constexpr uint32_t kDeliveredReports = 24;
constexpr uint32_t kDelayTraceDefaultLimit = 1024;

XboxDelayServiceCallback serviceCallback = nullptr;

double HostNowMs() {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER value;
    return QueryPerformanceFrequency(&value) && value.QuadPart > 0 ? value.QuadPart : 0;
  }();
  if (frequency == 0) return static_cast<double>(GetTickCount64());
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency);
}

bool HostSleepMs(uint32_t milliseconds, bool alertable) {
  return SleepEx(milliseconds, alertable ? TRUE : FALSE) == WAIT_IO_COMPLETION;
}

const XboxDelayClock hostDelayClock{&HostNowMs, &xbox_SystemTime, &HostSleepMs};
const XboxDelayClock* delayClock = &hostDelayClock;

// KESTRION_TRACE_DELAYS: how many delays are traced (0 = off).
uint32_t DelayTraceLimit() {
  static const uint32_t limit = [] {
    if (!kv_kernel::ReadSwitch("KESTRION_TRACE_DELAYS", nullptr, 0)) return 0u;
    char text[64];
    if (kv_kernel::ReadSwitch("KESTRION_TRACE_DELAY_DUMP_AT", text, sizeof(text))) {
      const unsigned long value = std::strtoul(text, nullptr, 0);
      if (value != 0) return static_cast<uint32_t>(value);
    }
    return kDelayTraceDefaultLimit;
  }();
  return limit;
}

void TraceDelay(uint32_t mode, uint32_t alertable, uint32_t intervalAddress) {
  const uint32_t limit = DelayTraceLimit();
  if (limit == 0 || state.delaysTraced >= limit) return;
  ++state.delaysTraced;
  long long interval = 0;
  if (kv_bridge::CopyFromGuest(&interval, intervalAddress, 8)) {
  }
  // The loaders' fields of the game that the long form adds are not part of this line.
  std::fprintf(stderr,
               "[DELAY-TRACE] #%u func=%08X esp=%08X ebp=%08X mode=%u alert=%u interval=%lld\n",
               state.delaysTraced, guest_Context.currentFunction, guest_Context.esp,
               guest_Context.ebp, mode, alertable, interval);
  std::fflush(stderr);
}

// Runs the oldest queued guest APC (routine sees context, status block, 0); false when none.
bool DeliverOneApc() {
  GuestApcEntry apc;
  if (!guest_TakeApc(&apc)) return false;
  const GuestFunction routine = guest_ResolveRoutine(apc.routine);
  if (routine == nullptr) {
    std::fprintf(stderr, "[GUEST-APC] unresolved routine=%08X\n", apc.routine);
    std::fflush(stderr);
    return true;
  }
  GuestContextSnapshot saved;
  guest_SaveContext(&saved);
  const uint32_t arguments[3] = {apc.context, apc.ioStatusBlock, 0};
  kv_bridge::CallGuest(routine, arguments, 3);
  if (guest_Context.esp != saved.esp) {
    std::fprintf(stderr, "[GUEST-APC] stack mismatch routine=%08X expected=%08X got=%08X\n",
                 apc.routine, saved.esp, guest_Context.esp);
  }
  guest_RestoreContext(&saved);
  if (state.apcDeliveries < kDeliveredReports) {
    ++state.apcDeliveries;
    std::fprintf(stderr, "[GUEST-APC] delivered routine=%08X\n", apc.routine);
  }
  std::fflush(stderr);
  return true;
}

}  // namespace

void xbox_SetDelayServiceCallback(XboxDelayServiceCallback callback) {
  serviceCallback = callback;
}

void xbox_SetDelayClock(const XboxDelayClock* clock) {
  delayClock = clock != nullptr ? clock : &hostDelayClock;
}

uint32_t xbox_DelayWithHostService(uint32_t milliseconds, bool alertable) {
  const XboxDelayClock& clock = *delayClock;
  const double start = clock.nowMs();
  for (;;) {
    if (serviceCallback) serviceCallback();
    const double elapsed = clock.nowMs() - start;
    if (elapsed >= static_cast<double>(milliseconds)) return kStatusSuccess;
    const double remaining = static_cast<double>(milliseconds) - elapsed;
    uint32_t slice = kSliceMs;
    if (remaining < kSliceMs) {
      slice = static_cast<uint32_t>(remaining);  // whole milliseconds, at least one
      if (slice == 0) slice = 1;
    }
    const bool apcRan = clock.sleepMs(slice, alertable);
    if (serviceCallback) serviceCallback();
    if (alertable && apcRan) return kStatusAlerted;
  }
}

uint32_t xbox_DelayThread(bool alertable, const int64_t* interval) {
  if (interval == nullptr) return kStatusInvalidParameter;
  const int64_t value = *interval;
  uint64_t milliseconds = 1;
  if (value < 0) {
    // -value without overflow for the most negative interval.
    const uint64_t magnitude = static_cast<uint64_t>(-(value + 1)) + 1;
    milliseconds = magnitude / kTicksPerMs;
    if (milliseconds == 0) milliseconds = 1;
  } else if (value > 0) {
    const int64_t now = delayClock->systemTime();
    if (value <= now) return kStatusSuccess;
    milliseconds = static_cast<uint64_t>(value - now) / kTicksPerMs;
  }
  const uint64_t longest = std::numeric_limits<uint32_t>::max();
  return xbox_DelayWithHostService(
      static_cast<uint32_t>(milliseconds > longest ? longest : milliseconds), alertable);
}

// ---- Bridges ----

// Delay (wait mode, alertable, interval pointer): one queued guest APC when alertable, else
// the delay service.
void xbox_BridgeDelayThread() {
  const uint32_t mode = Argument(0);
  const uint32_t alertable = Argument(1);
  const uint32_t intervalAddress = Argument(2);
  TraceDelay(mode, alertable, intervalAddress);
  if (alertable != 0 && DeliverOneApc()) {
    SetResult(kStatusAlerted);  // no time passes: one alertable delay delivers one APC
    return;
  }
  int64_t interval = 0;
  const bool readable =
      intervalAddress != 0 && kv_bridge::CopyFromGuest(&interval, intervalAddress, 8);
  SetResult(xbox_DelayThread(alertable != 0, readable ? &interval : nullptr));
}

// Stall (microseconds): a busy wait on the host performance counter.
void xbox_BridgeStallMicroseconds() {
  const uint32_t microseconds = Argument(0);
  LARGE_INTEGER frequency, start, now;
  if (microseconds != 0 && QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0) {
    QueryPerformanceCounter(&start);
    const long double wanted =
        static_cast<long double>(microseconds) * frequency.QuadPart / 1000000.0L;
    do {
      YieldProcessor();
      QueryPerformanceCounter(&now);
    } while (static_cast<long double>(now.QuadPart - start.QuadPart) < wanted);
  }
  SetResult(0);
}

// I/O completion dispatch (routine, status block, unused): calls the guest completion routine
// with (error code, information, status block); the guest context is not saved around it.
void xbox_BridgeIoCompletionApcDispatch() {
  const uint32_t routineAddress = Argument(0);
  const uint32_t statusBlock = Argument(1);
  uint32_t errorCode = xbox_StatusToErrorCode(kStatusInvalidParameter);
  uint32_t information = 0;
  uint32_t block[2] = {0, 0};
  if (statusBlock != 0 && kv_bridge::CopyFromGuest(block, statusBlock, 8)) {
    const uint32_t status = block[0];
    information = block[1];
    errorCode = (status & 0x80000000u) == 0 ? 0 : xbox_StatusToErrorCode(status);
  }
  SetResult(0);
  GuestFunction routine = guest_OverrideLookup(routineAddress);
  if (routine == nullptr) routine = guest_FunctionTableLookup(routineAddress);
  if (routine == nullptr) {
    std::fprintf(stderr, "[GUEST-APC] unresolved I/O completion routine=%08X\n", routineAddress);
    std::fflush(stderr);
    return;
  }
  const uint32_t arguments[3] = {errorCode, information, statusBlock};
  const uint32_t before = guest_Context.esp;
  const uint32_t after = kv_services::CallGuestBalanced(routine, arguments, 3);
  if (after != before) {
    std::fprintf(stderr,
                 "[GUEST-APC] completion stack mismatch routine=%08X expected=%08X got=%08X\n",
                 routineAddress, before, after);
    std::fflush(stderr);
  }
  SetResult(0);
}
