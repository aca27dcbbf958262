// Private state of the thread, synchronisation, delay, memory, video, settings, time and
// runtime-library services: the values the bridges keep between calls and the helpers they
// share for calling guest routines.
#pragma once

#include <cstdint>

#include "runtime/core/core.h"
#include "runtime/kernel/kernel.h"

namespace kv_services {

// Values kept between kernel calls (main thread only), reset by xbox_ResetKernelServices.
struct KernelServiceState {
  uint32_t systemThreadCount = 0;  // PsCreateSystemThreadEx calls
  uint32_t lastBusLevel = 0;       // last bus level given to HalGetInterruptVector
  uint32_t apcDeliveries = 0;      // "[GUEST-APC] delivered" lines printed
  uint32_t delaysTraced = 0;       // "[DELAY-TRACE]" lines printed
  uint32_t storedDisplayAddress = 0;
  uint32_t displayMode = 0;
  uint32_t fieldToggle = 0;
  int32_t widescreen = -1;  // -1 = never set
  uint32_t raiseExceptionReports = 0;
  uint32_t unwindReports = 0;
};
extern KernelServiceState state;

// True when the environment variable exists, is not empty and is not "0".
bool SwitchOn(const char* name);

// Calls a resolved guest routine with stdcall arguments and puts ESP back where it was before
// the pushes; returns the ESP the routine left behind (for the stack-mismatch reports).
uint32_t CallGuestBalanced(GuestFunction routine, const uint32_t* arguments, uint32_t count);

// The guest address of the caller of the running kernel service (the current guest function).
inline uint32_t CurrentGuestFunction() {
  return guest_Context.currentFunction;
}

}  // namespace kv_services
