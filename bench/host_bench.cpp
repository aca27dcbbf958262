// Figures of the composition root's hot calls: one host service tick with nothing ready (no
// scanout due, no swap chain, preview log off, present timing off) over a synthetic guest, and
// the options accessors once loaded. Prints the median of five runs.
#include <cstdio>

#include "bench/bench_clock.h"
#include "runtime/host/host.h"
#include "runtime/options/options.h"
#include "tests/fixtures/guest_memory.h"

namespace {

volatile uint32_t sink = 0;

template <typename Call>
double NanosecondsPerCall(uint32_t calls, Call call) {
  return kvbench::MedianSecondsPerCall(calls, call, sink) * 1e9;
}

}  // namespace

int main() {
  kvtest::GuestMemory memory;
  if (!memory.Ready()) return 1;
  const double tick = NanosecondsPerCall(1000000, [](uint32_t) {
    host_HostServiceTick();
    return 1u;
  });
  std::printf("host service tick, nothing ready: %.1f ns per call\n", tick);

  options_Load();
  const double fpsCap = NanosecondsPerCall(
      10000000, [](uint32_t) { return static_cast<uint32_t>(options_FpsCapValue()); });
  std::printf("options_FpsCapValue: %.2f ns per call\n", fpsCap);
  const double size = NanosecondsPerCall(10000000, [](uint32_t) {
    int width = 0, height = 0;
    options_InternalRenderSize(&width, &height);
    return static_cast<uint32_t>(width + height);
  });
  std::printf("options_InternalRenderSize: %.2f ns per call\n", size);
  return 0;
}
