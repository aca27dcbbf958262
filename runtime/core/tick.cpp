// The kernel tick thread: every millisecond it writes the guest tick count and raises the
// timer-due flag; it never runs guest code and never takes a lock.
#include <windows.h>

#include <atomic>

#include "runtime/core/core.h"

unsigned long __stdcall host_KernelTickThread(void* stopFlag) {
  volatile LONG* stop = static_cast<volatile LONG*>(stopFlag);
  while (InterlockedCompareExchange(stop, 0, 0) != 1) {
    guest_KernelTick();
    Sleep(1);
  }
  return 0;
}
