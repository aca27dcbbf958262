// Developer tools: the one millisecond clock that the test-file polls, the tools window and the
// overlay's redraw read; tests install their own.
#include "runtime/devtools/devtools.h"

#include <windows.h>

#include <atomic>

namespace {

uint64_t SystemMilliseconds() {
  return GetTickCount64();
}

std::atomic<DevTickClock> installed{nullptr};

}  // namespace

void devtools_SetMillisecondClock(uint64_t (*tickMs)()) {
  installed.store(tickMs);
}

DevTickClock devtools_SetTickClock(DevTickClock clock) {
  return installed.exchange(clock);
}

uint64_t devtools_Milliseconds() {
  const DevTickClock clock = installed.load();
  return clock != nullptr ? clock() : SystemMilliseconds();
}
