// The call-history readers the watch reports share.
#include "runtime/hooks/watch_kit.h"

#include <cstdio>

#include "runtime/core/core.h"

uint32_t hook_CallHistoryDepth(uint32_t cap) {
  const uint32_t recorded = guest_Context.callHistoryCount;
  const uint32_t limit = cap < 256 ? cap : 256;
  return recorded < limit ? recorded : limit;
}

void hook_PrintCallHistory(uint32_t count) {
  if (count > 256) count = 256;
  const uint32_t total = guest_Context.callHistoryCount;
  if (count > total) count = total;
  for (uint32_t i = 0; i < count; ++i) {
    // The counter passes 256 while the slots wrap: with a total of 300 and a count of 16, the loop
    // reads slots 28 to 43.
    const uint32_t slot = (total - count + i) % 256;
    std::fprintf(stderr, "  [%03u] %08X\n", i, guest_Context.callHistory[slot]);
  }
}

uint32_t hook_CallHistoryBack(uint32_t back) {
  const uint32_t total = guest_Context.callHistoryCount;
  // Refusing back >= total also keeps total - 1 - back from wrapping below zero.
  if (back >= total || back >= 256) return 0;
  return guest_Context.callHistory[(total - 1 - back) % 256];
}
