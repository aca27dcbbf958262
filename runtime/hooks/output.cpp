// The output kit of the traces: sample caps, one-shot reports, standard-error lines and the
// millisecond clock, plus the guest-text printer several traces share.
#include "runtime/hooks/hooks_internal.h"

#include <windows.h>

#include <cstdio>

namespace {

// Decides how often a trace may speak, writes its text to standard error and tells it the time.
// The clock pointer here is the one piece of shared state: null means the system tick count, and
// hook_SetClock hands back the old pointer so that a caller can restore it.
std::atomic<HostMillisecondClock> hookClock{nullptr};

}  // namespace

bool hook_TakeSample(uint32_t* counter, uint32_t cap) {
  const uint32_t before = *counter;
  // Stopping at the maximum keeps a wrapped counter from opening the cap again.
  if (before != UINT32_MAX) *counter = before + 1;
  return before < cap;
}

bool hook_TakeSample64(uint64_t* counter, uint64_t cap) {
  const uint64_t before = *counter;
  if (before != UINT64_MAX) *counter = before + 1;
  return before < cap;
}

bool hook_FirstOrPowerOfTwo(uint64_t n, uint64_t first) {
  // With first = 4 this accepts 1 to 4, then 8, 16, 32 and so on.
  return n != 0 && (n <= first || (n & (n - 1)) == 0);
}

bool hook_OneShot(std::atomic<uint32_t>* flag) {
  uint32_t expected = 0;
  return flag->compare_exchange_strong(expected, 1);
}

void hook_Report(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::fflush(stderr);
}

uint64_t hook_NowMs() {
  const HostMillisecondClock clock = hookClock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : GetTickCount64();
}

HostMillisecondClock hook_SetClock(HostMillisecondClock clock) {
  return hookClock.exchange(clock);
}

void hook_PrintGuestText(uint32_t text) {
  if (!guest_IsPointerRange(text, 1)) {
    std::fputs("<invalid>", stderr);
    return;
  }
  const uint32_t available = static_cast<uint32_t>(kGuestPointerEnd - text);
  // Ten bytes before the guest end the limit is 10, and an unterminated text there gets no dots.
  const uint32_t limit = available < 96 ? available : 96;
  char printed[97];
  uint32_t n = 0;
  bool terminated = false;
  for (; n < limit; ++n) {
    const unsigned char c = *guest_HostAddress(text + n);
    if (c == 0) {
      terminated = true;
      break;
    }
    printed[n] = (c >= ' ' && c <= '~') ? static_cast<char>(c) : '.';
  }
  printed[n] = '\0';
  std::fputs(printed, stderr);
  if (!terminated && n == 96) std::fputs("...", stderr);
}
