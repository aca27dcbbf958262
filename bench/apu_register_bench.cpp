// Figures of the audio processor's register window: one trapped store and one trapped load of a
// plain register cell (fault, exception handler, decoder, register, resume), against the same
// store and load through the register hooks' route, which needs no fault.
#include <windows.h>

#include <cstdio>

#include "bench/bench_clock.h"
#include "runtime/apu/apu.h"
#include "runtime/core/core.h"
#include "tests/fixtures/guest_memory.h"

namespace {

constexpr uint32_t kCell = kApuWindowBase + 0x1800;  // plain storage: no side effect

void BenchTrapped(const kvtest::GuestMemory& memory) {
  constexpr int kAccesses = 20000;
  volatile uint32_t* cell = memory.At<volatile uint32_t>(kCell);
  for (int i = 0; i < 1000; ++i) *cell = static_cast<uint32_t>(i);  // warm up
  double start = kvbench::Now();
  for (int i = 0; i < kAccesses; ++i) *cell = static_cast<uint32_t>(i);
  const double writeSeconds = kvbench::Now() - start;
  uint32_t sum = 0;
  start = kvbench::Now();
  for (int i = 0; i < kAccesses; ++i) sum += *cell;
  const double readSeconds = kvbench::Now() - start;
  std::printf("trapped register write: %.2f us (%d stores)\n", writeSeconds * 1e6 / kAccesses,
              kAccesses);
  std::printf("trapped register read: %.2f us (%d loads, sum %u)\n", readSeconds * 1e6 / kAccesses,
              kAccesses, sum);
}

void BenchHookRoute() {
  constexpr int kAccesses = 10000000;
  for (int i = 0; i < 100000; ++i) apu_WriteRegister32(kCell, static_cast<uint32_t>(i));
  double start = kvbench::Now();
  for (int i = 0; i < kAccesses; ++i) apu_WriteRegister32(kCell, static_cast<uint32_t>(i));
  const double writeSeconds = kvbench::Now() - start;
  uint32_t sum = 0;
  start = kvbench::Now();
  for (int i = 0; i < kAccesses; ++i) {
    uint32_t value = 0;
    apu_ReadRegister32(kCell, &value);
    sum += value;
  }
  const double readSeconds = kvbench::Now() - start;
  std::printf("apu_WriteRegister32: %.1f ns (%d stores)\n", writeSeconds * 1e9 / kAccesses,
              kAccesses);
  std::printf("apu_ReadRegister32: %.1f ns (%d loads, sum %u)\n", readSeconds * 1e9 / kAccesses,
              kAccesses, sum);
}

}  // namespace

int main() {
  kvtest::GuestMemory memory;
  if (!memory.Ready()) {
    std::fprintf(stderr, "no guest window\n");
    return 1;
  }
  MCPXAPUState* state = apu_Init(memory.Base());
  if (state == nullptr) return 1;
  apu_SetTrapTarget(state);
  host_InstallCrashHandler();
  BenchTrapped(memory);
  BenchHookRoute();
  host_RemoveCrashHandler();
  apu_SetTrapTarget(nullptr);
  apu_Shutdown(state);
  return 0;
}
